/*
 * Copies an album or a song from one library to another on disk, and lists or sends an album's
 * songs for download. copyRoute checks the caller and the target, then copyAlbum or copySong finds
 * the source rows in the database and has copyFrom check them. New folders go through handOver,
 * which fills a staging folder and then moves it into the target's copy folder; a song whose album
 * is already there goes straight into that album's folder. downloadRoute works apart from these,
 * on the caller's current library.
 */
#include "copies.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>

#include "catalogue.h"
#include "content.h"
#include "files.h"
#include "jobs.h"
#include "libraries.h"
#include "log.h"
#include "settings.h"
#include "text.h"

namespace groovance::copies {

namespace {

struct CopyBody {
    std::string To;
    std::string SongID;
    std::string AlbumID;
    static constexpr auto jsonFields() {
        return std::tuple{json::field("To", &CopyBody::To), json::field("SongID", &CopyBody::SongID),
                          json::field("AlbumID", &CopyBody::AlbumID)};
    }
};

struct Ok {
    bool ok = true;
    static constexpr auto jsonFields() { return std::tuple{json::field("ok", &Ok::ok)}; }
};

struct Files {
    std::vector<std::string> files;
    static constexpr auto jsonFields() { return std::tuple{json::field("files", &Files::files)}; }
};

constexpr std::size_t kNameBytes = 255;

// A song's file rows as copyFrom reads them: file path, library path, album, album artist; the
// caller adds the condition that selects them.
constexpr std::string_view kFileRows =
    "select mf.path, l.path, mf.album, mf.album_artist from media_file mf join library l on l.id = mf.library_id "
    "where mf.missing = 0 and ";

// For a path without a slash, both helpers return the whole path: rfind gives npos, and npos + 1
// wraps to 0 in nameOf.
std::string folderOf(const std::string& path) { return path.substr(0, path.rfind('/')); }
std::string nameOf(const std::string& path) { return path.substr(path.rfind('/') + 1); }

Error alreadyIn(const Library& target) { return Error{.status = 409, .message = "Already in " + target.name + "'s crate"}; }

// Copies a folder's tree into `into`: hidden entries are left out, and so is anything that is
// neither a folder nor a regular file (a pipe would never end).
Result<> copyTree(const std::string& from, const std::string& into) {
    TRY(files::makeDirs(into));
    for (const auto& e : TRY(files::listDir(from))) {
        if (e.name.starts_with(".")) continue;
        const std::string src = from + "/" + e.name, dst = into + "/" + e.name;
        if (e.dir) {
            TRY(copyTree(src, dst));
            continue;
        }
        // An entry whose details cannot be read is passed over, but a failed copy ends the whole
        // tree with its error. What was copied so far stays in place for handOver to remove.
        auto info = files::info(src);
        if (info && info->regular) TRY(files::copyFile(src, dst));
    }
    return {};
}

// A file descriptor closed on every way out, the download's exceptions included.
struct OpenFile {
    // -1 means there is nothing to close. The object must not be copied, or the same descriptor
    // would be closed twice.
    int fd = -1;
    ~OpenFile() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

// Builds "artist - title (stamp)". The 120 character limit alone is not enough: 120 characters of
// three bytes take 360 bytes. Only the base is shortened, so the stamp stays whole and must be
// short enough to fit by itself.
std::string handOverName(std::string_view artist, std::string_view title, std::string_view stamp) {
    std::string base(text::firstChars(std::string(artist) + " - " + std::string(title), 120));
    const std::string suffix = " (" + std::string(stamp) + ")";
    // A file name holds at most 255 bytes: cut the name at a character boundary to fit.
    while (base.size() + suffix.size() > kNameBytes) {
        // Takes a multi-byte character off whole: for one of three bytes, this removes the last
        // byte, the inner loop the middle one and the final test the lead byte.
        base.pop_back();
        while (!base.empty() && (static_cast<unsigned char>(base.back()) & 0xC0) == 0x80) base.pop_back();
        if (!base.empty() && static_cast<unsigned char>(base.back()) >= 0xC0) base.pop_back();
    }
    std::string name = base + suffix;
    // Each replacement swaps one byte for one byte, so the length limit still holds. Bytes of
    // multi-byte characters are 0x80 or above and match none of these.
    for (char& ch : name) {
        const auto u = static_cast<unsigned char>(ch);
        if (u < 0x20 || std::string_view("\\/:*?\"<>|").find(ch) != std::string_view::npos) ch = '_';
    }
    // The import side passes over hidden folders: one would never be filed.
    if (name.starts_with(".")) name[0] = '_';
    return name;
}

// The comparison is exact, so the extension must come in lower case and without its dot.
std::string_view audioType(std::string_view ext) {
    static const std::pair<std::string_view, std::string_view> kTypes[] = {
        {"mp3", "audio/mpeg"}, {"flac", "audio/flac"}, {"m4a", "audio/mp4"},
        {"ogg", "audio/ogg"},  {"opus", "audio/ogg"},  {"wav", "audio/wav"},
    };
    for (auto& [e, type] : kTypes)
        if (e == ext) return type;
    return "application/octet-stream";
}

// Returns the source library's root, against which the callers resolve their paths. rows must not
// be empty, because the first row decides the root and all rows are then checked against it.
Result<std::string> copyFrom(const std::vector<db::Row>& rows, const Library& target) {
    const std::string root = text::clean(rows.front().at(1));
    if (!libraries::libraryAt(root)) return fail(400, "Not a Groovance library");
    for (const auto& row : rows)
        if (!text::inside(text::under(root, row.at(0)), root)) return fail(400, "path outside the library");
    if (root == target.music) return fail(409, "It is already in that crate");
    return root;
}

Result<> handOver(std::string_view artist, std::string_view title, const Library& target,
                  const std::function<Result<>(const std::string&)>& fill) {
    const std::string folder = settings().staging + "/_copying-" + jobs::newID();
    TRY(files::makeDirs(folder));
    // Runs on success too, when the folder has already been moved away, so the result of the
    // removal is ignored.
    struct Cleanup {
        const std::string& folder;
        ~Cleanup() { (void)files::removeAll(folder); }
    } cleanup{folder};
    // The target is not touched until fill has succeeded, so a failed copy leaves no partial album
    // there.
    TRY(fill(folder));
    TRY(files::makeDirs(target.copy));
    return files::renameFile(folder, target.copy + "/" + handOverName(artist, title, jobs::stamp()));
}

Result<> copyAlbum(std::string_view albumId, const Library& target) {
    auto rows = TRY(db::navidrome(std::string(kFileRows) + "mf.album_id = ?", albumId));
    auto album = TRY(db::navidrome("select name, album_artist from album where id = ?", albumId));
    if (rows.empty() || album.empty()) return fail(404, "That album is not in the library");
    const std::string root = TRY(copyFrom(rows, target));
    const std::string& name = album[0].at(0);
    const std::string& artist = album[0].at(1);
    if (!libraries::libraryFolder(artist, name, target).empty()) return std::unexpected(alreadyIn(target));
    std::vector<std::string> folders;
    for (const auto& row : rows) {
        std::string folder = folderOf(text::under(root, row.at(0)));
        // A song lying directly in the root is refused, since copying its folder would copy the
        // whole library.
        if (folder == root) return fail(400, "path outside the library");
        if (std::ranges::find(folders, folder) == folders.end()) folders.push_back(std::move(folder));
    }
    TRY(handOver(artist, name, target, [&](const std::string& into) -> Result<> {
        // A single source folder is copied without an extra level. Songs in Album/CD1 and
        // Album/CD2 give sub-folders CD1 and CD2.
        if (folders.size() == 1) return copyTree(folders.front(), into);
        // One sub-folder per source folder, as for the discs of an album.
        for (const auto& f : folders) TRY(copyTree(f, into + "/" + nameOf(f)));
        return {};
    }));
    logf("copy album: {} - {} -> {}", artist, name, target.key);
    return {};
}

Result<> copySong(std::string_view songId, const Library& target) {
    auto rows = TRY(db::navidrome(std::string(kFileRows) + "mf.id = ?", songId));
    if (rows.empty()) return fail(404, "That song is not in the library");
    rows.resize(1);
    const std::string root = TRY(copyFrom(rows, target));
    const std::string source = text::under(root, rows[0].at(0));
    const std::string& album = rows[0].at(2);
    const std::string& artist = rows[0].at(3);
    logf("send song: {} -> {}", nameOf(source), target.key);
    // An empty result means the target lacks this album, and the song then arrives in a new folder
    // of its own.
    const std::string folder = libraries::libraryFolder(artist, album, target);
    if (folder.empty()) {
        return handOver(artist, album, target, [&](const std::string& into) {
            return files::copyFile(source, into + "/" + nameOf(source));
        });
    }
    const std::string destination = folder + "/" + nameOf(source);
    if (files::lexists(destination)) return std::unexpected(alreadyIn(target));
    // This check relies on the wording of copyFile's error, so the two must change together.
    auto copied = files::copyFile(source, destination);
    // Made by someone else in the meantime: the same answer as when it was there before.
    if (!copied && files::exists(destination) && copied.error().message.ends_with("file exists"))
        return std::unexpected(alreadyIn(target));
    return copied;
}

Result<Answer> copyRoute(Call& c) {
    if (!c.who.all) return fail(403, "Only the owner can copy between libraries");
    CopyBody body;
    TRY(readBody(c.r, body));
    const Library* target = libraries::libNamed(body.To);
    if (!target) return fail(400, "No such library");
    // SongID wins when the body holds both ids.
    if (!body.SongID.empty()) TRY(copySong(body.SongID, *target));
    else TRY(copyAlbum(body.AlbumID, *target));
    return Answer(Ok{});
}

Result<Answer> downloadRoute(Call& c) {
    const std::string& id = c.path[1];
    auto album = TRY(catalogue::getAlbum(CatID{id}));
    const std::string folder = libraries::libraryFolder(album.artist.name, album.title, *c.l);
    if (folder.empty()) return fail(404, "This album is not in the library");
    // The number in a download link is a position in this list, so listing and download must
    // filter and order the names alike.
    std::vector<std::string> songs;
    for (auto& name : libraries::audioNames(folder))
        if (!name.starts_with(".")) songs.push_back(std::move(name));
    if (c.path[2].empty()) {
        Files list;
        for (std::size_t i = 0; i < songs.size(); ++i) list.files.push_back("/dl/album/" + id + "/" + std::to_string(i));
        return Answer(list);
    }
    std::size_t n = 0;
    std::from_chars(c.path[2].data(), c.path[2].data() + c.path[2].size(), n);
    if (n >= songs.size()) return fail(404, "No such song");
    const std::string& name = songs[n];
    const std::string path = folder + "/" + name;
    OpenFile file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (file.fd < 0) return std::unexpected(files::osError("open", path, errno));
    struct stat st {};
    if (::fstat(file.fd, &st) != 0) return std::unexpected(files::osError("stat", path, errno));
    const std::string ext = text::extOf(name);
    c.w.headers.set("Content-Type", audioType(ext));
    // The plain filename is an ASCII fallback; filename* carries the real name, percent-encoded as
    // UTF-8.
    c.w.headers.set("Content-Disposition",
                    "attachment; filename=\"song." + ext + "\"; filename*=UTF-8''" + text::uriPart(name));
    http::serveFile(c.r, c.w, file.fd, st.st_size);
    // The response is already written, so this special error tells the caller not to send another.
    return std::unexpected(answeredAlready());
}

}  // namespace groovance::copies
