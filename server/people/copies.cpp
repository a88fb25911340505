#include "server/people/copies.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <mutex>
#include <set>

#include "base/content.h"
#include "base/files.h"
#include "base/log.h"
#include "base/text.h"
#include "server/catalogue/catalogue.h"
#include "server/core/settings.h"
#include "server/music/libraries.h"
#include "server/state/state.h"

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

// A song's file rows as copyFrom reads them: file path, library path, album, album artist; the
// caller adds the condition that selects them.
constexpr std::string_view kFileRows =
    "select mf.path, l.path, mf.album, mf.album_artist from media_file mf join library l on l.id = mf.library_id "
    "where mf.missing = 0 and ";

std::string folderOf(const std::string& path) { return path.substr(0, path.rfind('/')); }
std::string nameOf(const std::string& path) { return path.substr(path.rfind('/') + 1); }

Error alreadyIn(const Library& target) { return Error{.status = 409, .message = "Already in " + target.name + "'s crate"}; }

// The ids of the copies under way in this server.
struct LiveCopies {
    std::mutex lock;
    std::set<std::string, std::less<>> ids;
};
LiveCopies& liveCopies() {
    static LiveCopies live;
    return live;
}

// One copy's id, held while the copy runs: no two copies under way share one, so their folders
// and files never meet.
struct CopyID {
    std::string id;
    CopyID() {
        std::lock_guard lock(liveCopies().lock);
        do id = state::newID();
        while (!liveCopies().ids.insert(id).second);
    }
    CopyID(const CopyID&) = delete;
    CopyID& operator=(const CopyID&) = delete;
    ~CopyID() {
        std::lock_guard lock(liveCopies().lock);
        liveCopies().ids.erase(id);
    }
};

bool underWay(std::string_view id) {
    std::lock_guard lock(liveCopies().lock);
    return liveCopies().ids.contains(id);
}

// Removes the temporary files that copies killed midway left in an album folder: those whose id
// no copy under way holds.
void clearLeftovers(const std::string& folder) {
    auto entries = files::listDir(folder);
    if (!entries) return;  // the copy itself will tell what is wrong with the folder
    for (const auto& e : *entries)
        if (!e.dir && e.name.starts_with(kPartPrefix) && !underWay(std::string_view(e.name).substr(kPartPrefix.size())))
            (void)files::remove(folder + "/" + e.name);  // one left is only a hidden file
}

// Copies the album's songs that lie in `from` and its cover pictures there into `into`. Nothing
// else of the folder goes along: an album lying in its artist's folder shares it with the
// artist's other albums.
Result<> copySongsOf(const std::string& from, const std::vector<std::string>& songs, const std::string& into) {
    TRY(files::makeDirs(into));
    for (const auto& song : songs) {
        if (folderOf(song) != from) continue;
        // Only regular files: opening a pipe would never end. A song gone since is an error.
        if (auto info = files::info(song); info && !info->regular) continue;
        TRY(files::copyFile(song, into + "/" + nameOf(song)));
    }
    for (const auto& e : TRY(files::listDir(from))) {
        if (e.dir || !libraries::isCoverPicture(e.name)) continue;
        const std::string picture = from + "/" + e.name;
        auto info = files::info(picture);
        if (info && info->regular) TRY(files::copyFile(picture, into + "/" + e.name));
    }
    return {};
}

// A file descriptor closed on every way out, the download's exceptions included.
struct OpenFile {
    int fd = -1;
    ~OpenFile() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

std::string handOverName(std::string_view artist, std::string_view title, std::string_view id) {
    std::string base(text::firstChars(std::string(artist) + " - " + std::string(title), 120));
    const std::string suffix = " (" + std::string(id) + ")";
    // A file name holds at most 255 bytes: cut the name at a character boundary to fit.
    if (base.size() + suffix.size() > text::kNameBytes)
        base.resize(text::firstBytes(base, text::kNameBytes > suffix.size() ? text::kNameBytes - suffix.size() : 0).size());
    std::string name = base + suffix;
    for (char& ch : name) {
        const auto u = static_cast<unsigned char>(ch);
        if (u < 0x20 || std::string_view("\\/:*?\"<>|").find(ch) != std::string_view::npos) ch = '_';
    }
    // The import side passes over hidden folders: one would never be filed.
    if (name.starts_with(".")) name[0] = '_';
    return name;
}

std::string_view audioType(std::string_view ext) {
    static const std::pair<std::string_view, std::string_view> kTypes[] = {
        {"mp3", "audio/mpeg"}, {"flac", "audio/flac"}, {"m4a", "audio/mp4"},
        {"ogg", "audio/ogg"},  {"opus", "audio/ogg"},  {"wav", "audio/wav"},
    };
    for (auto& [e, type] : kTypes)
        if (e == ext) return type;
    return "application/octet-stream";
}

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
    const CopyID copy;
    const std::string folder = settings().staging + "/_copying-" + copy.id;
    TRY(files::makeDirs(folder));
    struct Cleanup {
        const std::string& folder;
        ~Cleanup() { (void)files::removeAll(folder); }
    } cleanup{folder};
    TRY(fill(folder));
    TRY(files::makeDirs(target.copy));
    // Named for the copy's id, so copies made at the same moment never meet; and never over a
    // folder already waiting there.
    return files::renameNew(folder, target.copy + "/" + handOverName(artist, title, copy.id));
}

Result<> copyAlbum(std::string_view albumId, const Library& target) {
    auto rows = TRY(db::navidrome(std::string(kFileRows) + "mf.album_id = ?", albumId));
    auto album = TRY(db::navidrome("select name, album_artist from album where id = ?", albumId));
    if (rows.empty() || album.empty()) return fail(404, "That album is not in the library");
    const std::string root = TRY(copyFrom(rows, target));
    const std::string& name = album[0].at(0);
    const std::string& artist = album[0].at(1);
    if (!libraries::libraryFolder(artist, name, target).empty()) return std::unexpected(alreadyIn(target));
    std::vector<std::string> songs, folders;
    for (const auto& row : rows) {
        std::string song = text::under(root, row.at(0));
        std::string folder = folderOf(song);
        if (folder == root) return fail(400, "path outside the library");
        if (std::ranges::find(folders, folder) == folders.end()) folders.push_back(std::move(folder));
        if (!nameOf(song).starts_with(".") && std::ranges::find(songs, song) == songs.end())
            songs.push_back(std::move(song));
    }
    TRY(handOver(artist, name, target, [&](const std::string& into) -> Result<> {
        if (folders.size() == 1) return copySongsOf(folders.front(), songs, into);
        // One sub-folder per source folder, as for the discs of an album.
        for (const auto& f : folders) TRY(copySongsOf(f, songs, into + "/" + nameOf(f)));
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
    const std::string folder = libraries::libraryFolder(artist, album, target);
    if (folder.empty()) {
        return handOver(artist, album, target, [&](const std::string& into) {
            return files::copyFile(source, into + "/" + nameOf(source));
        });
    }
    const std::string destination = folder + "/" + nameOf(source);
    if (files::lexists(destination)) return std::unexpected(alreadyIn(target));
    // Written whole under a hidden name, then renamed into place: the other person's library never
    // shows a half-written song, not even after a kill in the middle.
    const CopyID copy;
    clearLeftovers(folder);
    const std::string part = folder + "/" + std::string(kPartPrefix) + copy.id;
    TRY(files::copyFile(source, part));
    auto moved = files::renameNew(part, destination);
    if (moved) return {};
    (void)files::remove(part);  // a hidden file; the next copy into the folder clears it anyway
    // Made by someone else in the meantime: the same answer as when it was there before.
    if (files::lexists(destination)) return std::unexpected(alreadyIn(target));
    return moved;
}

Result<Answer> copyRoute(Call& c) {
    if (!c.who.all) return fail(403, "Only the owner can copy between libraries");
    CopyBody body;
    TRY(readBody(c.r, body));
    const Library* target = libraries::libNamed(body.To);
    if (!target) return fail(400, "No such library");
    if (!body.SongID.empty()) TRY(copySong(body.SongID, *target));
    else TRY(copyAlbum(body.AlbumID, *target));
    return Answer(Ok{});
}

Result<Answer> downloadRoute(Call& c) {
    const std::string& id = c.path[1];
    auto album = TRY(catalogue::getAlbum(CatID{id}));
    const std::string folder = libraries::libraryFolder(album.artist.name, album.title, *c.l);
    if (folder.empty()) return fail(404, "This album is not in the library");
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
    c.w.headers.set("Content-Disposition",
                    "attachment; filename=\"song." + ext + "\"; filename*=UTF-8''" + text::uriPart(name));
    http::serveFile(c.r, c.w, file.fd, st.st_size);
    return std::unexpected(answeredAlready());
}

}  // namespace groovance::copies
