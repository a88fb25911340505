/*
 * Loads the libraries file and answers whether and where an album has a folder, by two routes.
 * indexLibrary reads the artist and album folders into a shared map, which inLibrary consults
 * under a read lock without touching the disk; libraryFolder searches the disk itself, helped by
 * the music folder listing that musicListing keeps. Both compare titles through TitleMatch, but
 * libraryFolder also looks into artist folders whose key merely begins with the artist's.
 * loadLibraries has to run first, and as it empties the index, indexLibrary must follow before
 * inLibrary can find anything.
 */
#include "server/music/libraries.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <unordered_map>

#include "base/files.h"
#include "base/text.h"

namespace groovance::libraries {

namespace {

struct LibrariesFile {
    std::map<std::string, Library> libraries;
    std::map<std::string, Person> users;

    static constexpr auto jsonFields() {
        return std::tuple{json::field("Libraries", &LibrariesFile::libraries),
                          json::field("Users", &LibrariesFile::users)};
    }
};

// Set once by loadLibraries before any request, read-only afterwards: no lock.
struct Loaded {
    std::vector<Library> list;
    std::map<std::string, Person> people;
};

Loaded& loaded() {
    static Loaded l;
    return l;
}

using ArtistMap = std::unordered_map<std::string, std::vector<std::string>>;

// Album folder names by library and by the plain key of their artist folder. Lookups hold the lock
// shared; replacing or clearing a map needs it exclusively.
struct Index {
    std::shared_mutex lock;
    std::unordered_map<std::string, ArtistMap> byLibrary;  // library key to its artist folders
};

Index& index() {
    static Index i;
    return i;
}

struct Entry {
    std::string name;
    unsigned char type;  // d_type: DT_UNKNOWN when the file system does not say
};

// A folder's entries in name order; whatever could be read before an error.
std::vector<Entry> entries(const std::string& folder) {
    std::vector<Entry> out;
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) return out;
    while (dirent* e = ::readdir(dir)) {
        std::string_view name = e->d_name;
        if (name == "." || name == "..") continue;
        // The name is copied because the next readdir call may overwrite the entry it points into.
        out.push_back(Entry{.name = std::string(name), .type = e->d_type});
    }
    ::closedir(dir);
    // readdir promises no order; sorting makes the first match in libraryFolder the same on each
    // run.
    std::sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
    return out;
}

// files::isDir without a stat call when the folder listing already told the type; links are followed.
bool entryIsDir(const std::string& folder, const Entry& e) {
    if (e.type == DT_DIR) return true;
    // Only a link or an unreported type leaves the question open; a plain file is turned down
    // without a stat.
    if (e.type != DT_LNK && e.type != DT_UNKNOWN) return false;
    return files::isDir(folder + "/" + e.name);
}

// oldName(name) for a name whose plain key is already known: the same key unless filing is "apple".
std::string oldKey(const Library& library, std::string_view name, const std::string& plainKey) {
    return library.filing == "apple" ? library.oldName(name) : plainKey;
}

// The title side of isAlbum, worked out once for the many folders one call compares it with.
// matches(folder) is sameAlbum(folder, title) || plain(folder) == oldName(title).
class TitleMatch {
public:
    TitleMatch(std::string_view title, const Library& library)
        : title_(title),
          plain_(text::plain(title)),
          old_(oldKey(library, title, plain_)),
          core_(text::coreTitle(title)) {}

    bool matches(std::string_view folder) const {
        std::string key = text::plain(folder);
        // Names that both reduce to an empty key would pass as equal in the next test whatever
        // they were, so they are compared by another rule.
        if (key.empty() && plain_.empty()) return text::unspelledSame(folder, title_);
        if (key == plain_ || key == old_) return true;
        if (text::coreTitle(folder) != core_) return false;
        // The title's version words are worked out at the first folder whose core title agrees,
        // then kept for later folders. This writes to the object inside a const method, so one
        // TitleMatch must not be shared between threads.
        if (!words_) {
            words_ = text::versionWords(title_);
            std::sort(words_->begin(), words_->end());
        }
        auto words = text::versionWords(folder);
        // Both lists are sorted, so the order of the words does not matter, but a word missing,
        // added or repeated on one side does.
        std::sort(words.begin(), words.end());
        return words == *words_;
    }

private:
    // Only a view: the caller's title must outlive this object.
    std::string_view title_;
    // Members are initialised in declaration order and old_ is made from plain_, so plain_ must
    // stay ahead of it.
    std::string plain_, old_, core_;
    mutable std::optional<std::vector<std::string>> words_;
};

// With the word "abc", the key "abc band" passes; "abcd" fails for want of the blank, and "abc"
// itself fails because the key must be longer.
bool startsWithWord(std::string_view key, std::string_view word) {
    return key.size() > word.size() && key.starts_with(word) && key[word.size()] == ' ';
}

// A music folder's names with their plain keys. Reading and keying 10,000 artist folders costs
// milliseconds, so the listing is kept while the folder's modification time stays the same. It
// is trusted only when that time was over two seconds old when the folder was read: a change
// made in the same clock tick as an earlier one would otherwise go unseen.
struct Listing {
    std::int64_t mtime = 0;
    // Inode and device expose another folder put at the same path, even one with an equal
    // modification time.
    ino_t ino = 0;
    dev_t dev = 0;
    bool settled = false;
    std::vector<std::pair<std::string, std::string>> keyed;  // name, plain(name); in name order
};

std::shared_ptr<const Listing> musicListing(const std::string& music);

constexpr std::string_view kAudioExtensions[] = {"flac", "mp3", "m4a", "aac", "ogg",
                                                 "opus", "wav", "aiff", "aif", "alac"};

}  // namespace

std::string Library::oldName(std::string_view name) const {
    if (filing != "apple") return text::plain(name);
    // NFC and trimming come before the cut: an "e" with a separate accent counts as one of the 40
    // characters, and leading blanks use up none of them.
    std::string safe = text::safeChars(text::nfc(name));
    return text::plain(text::firstChars(text::trimSpace(safe), 40));
}

bool Library::isAlbum(std::string_view folder, std::string_view title) const {
    return TitleMatch(title, *this).matches(folder);
}

Result<> loadLibraries(const std::string& path) {
    std::string content = TRY(files::readFile(path));
    LibrariesFile file;
    TRY(json::decode(content, file));

    std::vector<Library> list;
    list.reserve(file.libraries.size());
    for (auto& [key, library] : file.libraries) {
        library.key = key;
        // libraryAt compares this path exactly, and folder paths are built by adding "/" and a
        // name to it.
        library.music = text::clean(library.music);
        list.push_back(std::move(library));
    }
    // When just one of the two is "main" it goes first, otherwise the keys decide: "zoe", "main",
    // "ann" become "main", "ann", "zoe".
    std::sort(list.begin(), list.end(), [](const Library& a, const Library& b) {
        bool am = a.key == "main", bm = b.key == "main";
        if (am != bm) return am;
        return a.key < b.key;
    });
    // After the sort a main library can only be at the front. This is the last check that can
    // fail, so nothing loaded has been touched before it.
    if (list.empty() || list.front().key != "main") return failure(path + " has no main library");

    auto& l = loaded();
    // Replacing the list ends the life of the old entries, and with them pointers and references
    // handed out by libraryAt, libNamed and mainLibrary.
    l.list = std::move(list);
    l.people = std::move(file.users);
    std::unique_lock lock(index().lock);
    index().byLibrary.clear();
    return {};
}

const std::vector<Library>& libraryList() { return loaded().list; }

const Library& mainLibrary() {
    static const Library none;
    const auto& list = loaded().list;
    return list.empty() ? none : list.front();
}

const Library* libraryAt(std::string_view music) {
    for (const auto& library : loaded().list)
        if (library.music == music) return &library;
    return nullptr;
}

const Library* libNamed(std::string_view key) {
    for (const auto& library : loaded().list)
        if (library.key == key) return &library;
    return nullptr;
}

const std::map<std::string, Person>& people() { return loaded().people; }

const Person* personNamed(std::string_view user) {
    const auto& people = loaded().people;
    if (auto it = people.find(std::string(user)); it != people.end()) return &it->second;
    // The owner may write "Bob" for the account "bob": the music server signs either in.
    for (const auto& [name, person] : people)
        if (json::keyEquals(name, user)) return &person;
    return nullptr;
}

namespace {

std::int64_t nanos(const timespec& t) { return std::int64_t(t.tv_sec) * 1'000'000'000 + t.tv_nsec; }

std::shared_ptr<const Listing> musicListing(const std::string& music) {
    static std::mutex lock;
    // Created once and never destroyed, so a thread still running while the process exits does not
    // meet a dead map.
    static auto& kept = *new std::unordered_map<std::string, std::shared_ptr<const Listing>>;
    struct stat st {};
    // The stat comes before the reading. If the folder changes in between, the listing is filed
    // under the older time, and the next call sees a different one and reads again.
    const bool known = ::stat(music.c_str(), &st) == 0;
    if (known) {
        std::lock_guard hold(lock);
        auto it = kept.find(music);
        if (it != kept.end() && it->second->settled && it->second->mtime == nanos(st.st_mtim) &&
            it->second->ino == st.st_ino && it->second->dev == st.st_dev)
            return it->second;
    }
    timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    auto fresh = std::make_shared<Listing>();
    for (auto& e : entries(music)) {
        // The key has to be made before the name is moved away on the next line.
        std::string key = text::plain(e.name);
        fresh->keyed.emplace_back(std::move(e.name), std::move(key));
    }
    if (known) {
        fresh->mtime = nanos(st.st_mtim);
        fresh->ino = st.st_ino;
        fresh->dev = st.st_dev;
        // A folder changed 1.5 seconds ago gives 1,500,000,000, so its listing is used for this
        // call but read anew on the next. A time in the future gives a negative number and is not
        // settled either.
        fresh->settled = nanos(now) - fresh->mtime > 2'000'000'000;
        // The lock covers the map alone, not the slow reading above. Two threads may therefore
        // read the same folder at once; the later one's listing stays, and the earlier caller
        // keeps its own through the shared pointer.
        std::lock_guard hold(lock);
        kept[music] = fresh;
    }
    return fresh;
}

}  // namespace

std::vector<std::string> names(const std::string& folder) {
    std::vector<std::string> out;
    for (auto& e : entries(folder)) out.push_back(std::move(e.name));
    return out;
}

bool isAudio(std::string_view name) {
    std::string ext = text::extOf(name);
    return std::find(std::begin(kAudioExtensions), std::end(kAudioExtensions), ext) != std::end(kAudioExtensions);
}

bool isCoverPicture(std::string_view name) {
    static constexpr std::string_view kStems[] = {"cover", "folder", "front"};
    static constexpr std::string_view kPictures[] = {"jpg", "jpeg", "png", "webp", "gif", "bmp"};
    const std::string ext = text::extOf(name);
    if (ext.empty() || std::ranges::find(kPictures, ext) == std::end(kPictures)) return false;
    // The extra 1 is the dot: "Cover.JPG" has 9 characters, less 3 and 1 leaves the first 5,
    // "cover".
    const std::string stem = text::lower(name.substr(0, name.size() - ext.size() - 1));
    return std::ranges::find(kStems, stem) != std::end(kStems);
}

std::vector<std::string> audioNames(const std::string& folder) {
    std::vector<std::string> out = names(folder);
    std::erase_if(out, [](const std::string& name) { return !isAudio(name); });
    return out;
}

void indexLibrary() {
    for (const auto& library : libraryList()) {
        ArtistMap fresh;
        for (const auto& artist : entries(library.music)) {
            if (artist.name.starts_with('.')) continue;
            if (!entryIsDir(library.music, artist)) continue;
            std::string artistFolder = library.music + "/" + artist.name;
            // Artist folders with the same plain key pool their albums in one list. An artist
            // without albums still gets an empty list, which inLibrary treats as no artist.
            auto& albums = fresh[text::plain(artist.name)];
            for (auto& album : entries(artistFolder))
                if (entryIsDir(artistFolder, album)) albums.push_back(std::move(album.name));
        }
        ArtistMap old;
        {
            std::unique_lock lock(index().lock);
            // Two swaps take the old map out and put the new one in without copying, so readers
            // wait only briefly. On the first run the old map is simply empty.
            old.swap(index().byLibrary[library.key]);
            index().byLibrary[library.key].swap(fresh);
        }
        // The old map is freed here, outside the lock.
    }
}

bool inLibrary(std::string_view artist, std::string_view title, const Library& library) {
    const std::string byPlain = text::plain(artist);
    const std::string byOld = oldKey(library, artist, byPlain);
    // Most artists asked about have no folder at all: the title's keys are made only when needed.
    std::optional<TitleMatch> want;

    std::shared_lock lock(index().lock);
    const auto& byLibrary = index().byLibrary;
    auto lib = byLibrary.find(library.key);
    if (lib == byLibrary.end()) return false;
    auto holds = [&](const std::string& artistKey) {
        auto it = lib->second.find(artistKey);
        if (it == lib->second.end() || it->second.empty()) return false;
        if (!want) want.emplace(title, library);
        return std::any_of(it->second.begin(), it->second.end(),
                           [&](const std::string& folder) { return want->matches(folder); });
    };
    if (holds(byPlain)) return true;
    // Outside the "apple" scheme both keys are equal, and a second search would only repeat the
    // first.
    return byOld != byPlain && holds(byOld);
}

std::string libraryFolder(std::string_view artist, std::string_view title, const Library& library) {
    const std::string a = text::plain(artist);
    const std::string b = oldKey(library, artist, a);
    const TitleMatch want(title, library);
    const auto listing = musicListing(library.music);
    for (const auto& [name, c] : listing->keyed) {
        // The prefix test uses the plain key only; the shortened key has to match in full.
        if (c != a && c != b && !startsWithWord(c, a)) continue;
        std::string candidate = library.music + "/" + name;
        // Neither level is checked for being a folder here: names() gives nothing for a plain
        // file. The first match in byte order of the artist folders, then of their entries, wins.
        for (const auto& sub : names(candidate))
            if (want.matches(sub)) return candidate + "/" + sub;
    }
    return "";
}

}  // namespace groovance::libraries
