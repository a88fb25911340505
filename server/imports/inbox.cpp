/*
 * Offers the music found in the Import folder as album folders and brings a chosen one in as a
 * job. A scan collects audio files per folder, with disc subfolders joined to their album, and the
 * listing adds a cached artist and album guess. An import creates a job, copies the files into its
 * stage on a thread of its own and passes it to matching::finishJob. Afterwards inboxDone moves
 * the originals that were used under "_Imported". Paths are kept relative to the Import folder,
 * and the guesses, the reservations and the job list are read and changed under the state lock.
 */
#include "server/imports/inbox.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <re2/re2.h>

#include "base/files.h"
#include "base/log.h"
#include "base/text.h"
#include "server/core/settings.h"
#include "server/imports/matching.h"
#include "server/imports/uploads.h"
#include "server/music/libraries.h"
#include "server/state/state.h"

namespace groovance::inbox {

namespace {

using jobs::Job;

// Limits the listing only; importInbox searches the whole scan.
constexpr std::size_t kListed = 200;
// A folder at this depth still lists its own files and those of its disc folders, but other
// subfolders are not entered.
constexpr int kDeepest = 4;
// The scan skips this name at each level, so files moved there are not offered again.
constexpr const char* kImported = "_Imported";

// A matcher guess and the file list it was made for.
struct Guess {
    // The relative paths of the files, joined by line breaks. A file added, removed or renamed
    // changes it and makes the guess outdated.
    std::string sig;
    std::string artist;
    std::string album;
};
// Folder path to its last guess. Guarded by the state lock.
std::map<std::string, Guess> guesses;
// Folders between the check and the job taking them, so two requests cannot both start one.
// Guarded by the state lock.
std::set<std::string> starting;

struct Inspected {
    std::string artist;
    std::string album;
    static constexpr auto jsonFields() {
        return std::tuple{json::field("artist", &Inspected::artist), json::field("album", &Inspected::album)};
    }
};

// An empty folder means the Import folder itself, so no slash is put in front and the path stays
// relative.
std::string join(const std::string& folder, const std::string& name) {
    return folder.empty() ? name : folder + "/" + name;
}

std::string absolute(const std::string& relative) {
    return relative.empty() ? settings().inbox : settings().inbox + "/" + relative;
}

// The first run of digits, kept as text: "CD 02" gives "02" and "Disc 1 of 2" gives "1". Without
// digits the result is empty.
std::string firstDigits(const std::string& s) {
    auto from = s.find_first_of("0123456789");
    if (from == std::string::npos) return "";
    auto to = s.find_first_not_of("0123456789", from);
    return s.substr(from, to == std::string::npos ? std::string::npos : to - from);
}

enum class Kind { file, folder, other };
struct Entry {
    std::string name;
    Kind kind;
};

// Entries in name order, by what they are themselves: a link is "other", never followed.
std::vector<Entry> entries(const std::string& path) {
    std::vector<Entry> out;
    DIR* dir = ::opendir(path.c_str());
    // A folder that cannot be opened looks the same as an empty one, so a caller to whom that
    // matters must check for itself.
    if (!dir) return out;
    while (dirent* d = ::readdir(dir)) {
        if (std::strcmp(d->d_name, ".") == 0 || std::strcmp(d->d_name, "..") == 0) continue;
        Kind kind = d->d_type == DT_REG ? Kind::file : d->d_type == DT_DIR ? Kind::folder : Kind::other;
        // Some file systems do not report a type while listing, so the entry is examined directly,
        // without following a link. If that fails too, it stays "other" and is left alone.
        if (d->d_type == DT_UNKNOWN) {
            struct stat st {};
            if (::fstatat(::dirfd(dir), d->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0)
                kind = S_ISREG(st.st_mode) ? Kind::file : S_ISDIR(st.st_mode) ? Kind::folder : Kind::other;
        }
        out.push_back(Entry{.name = d->d_name, .kind = kind});
    }
    ::closedir(dir);
    // readdir promises no order; sorting keeps the file list, and with it the signature of a
    // guess, the same between scans.
    std::sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
    return out;
}

const RE2& discFolder() {
    // "CD1", "disc 2" and "Disk-03 Live" match, while "Discography" and "CD1a" do not: a number
    // must follow and end at a word boundary.
    static const RE2 re(R"((?i)^(cd|disc|disk|disque|disco)\s*[-_.]?\s*\d+\b)");
    return re;
}

// A relative path from a stored job that stays inside the Import folder: no absolute path, no
// "." or ".." elements, nothing to clean away.
bool staysInside(const std::string& p) {
    // A zero byte would cut the path short once it is passed to the system as a C string.
    if (p.empty() || p.front() == '/' || p.find('\0') != std::string::npos) return false;
    if (text::clean(p) != p) return false;
    // For "a/b" the parts are "a" at 0 and "b" at 2. The loop also runs when `at` equals the size,
    // so a trailing slash shows up as an empty last part and is refused.
    for (std::size_t at = 0; at <= p.size();) {
        auto end = p.find('/', at);
        if (end == std::string::npos) end = p.size();
        std::string_view part(p.data() + at, end - at);
        if (part.empty() || part == "." || part == "..") return false;
        at = end + 1;
    }
    return true;
}

// The real folder is inside the real Import folder (no linked folder leads elsewhere).
bool reallyInside(const std::string& folder) {
    // Both sides are resolved, so an Import folder that is itself a link still compares correctly.
    // A path that does not resolve counts as outside.
    const std::string root = files::realPath(settings().inbox), real = files::realPath(folder);
    return !root.empty() && !real.empty() && (real == root || text::inside(real, root));
}

// Renames without ever replacing what is at `to`.
Result<> moveNoReplace(const std::string& from, const std::string& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
    // Only these two errors mean that the call or its flag is not supported. Others, including
    // EEXIST for a target already there, go back to the caller.
    if (errno != EINVAL && errno != ENOSYS) return std::unexpected(files::osError("rename", from, to, errno));
    // A file system without RENAME_NOREPLACE: check, then rename.
    if (files::lexists(to)) return std::unexpected(files::osError("rename", from, to, EEXIST));
    return files::renameFile(from, to);
}

// Removes the folder and its parents while they hold nothing but ".DS_Store", stopping below the
// Import folder.
void removeEmpty(std::string folder) {
    // "A/B" is followed by "A" and then by the empty path, which ends the loop before the Import
    // folder itself could be removed.
    while (!folder.empty()) {
        const std::string path = absolute(folder);
        // Opened only to see that it can be read, because entries() would report an unreadable
        // folder as empty.
        DIR* dir = ::opendir(path.c_str());
        if (!dir) return;
        ::closedir(dir);
        auto inside = entries(path);
        bool onlyStore = inside.empty() || (inside.size() == 1 && inside[0].name == ".DS_Store" && inside[0].kind == Kind::file);
        if (!onlyStore) return;
        // The system removes only empty folders, so the leftover file has to go first.
        if (!inside.empty())
            if (auto r = files::remove(path + "/.DS_Store"); !r) return;
        if (auto r = files::remove(path); !r) {
            logf("import folder {}", r.error().message);
            return;
        }
        folder = text::parentOf(folder);
    }
}

}  // namespace

std::vector<InboxFile> inboxAudio(const std::string& folder) {
    std::vector<InboxFile> out;
    for (const Entry& e : entries(absolute(folder))) {
        // Links and hidden files are left out along with files that are not audio.
        if (e.kind != Kind::file || e.name.starts_with(".") || !libraries::isAudio(e.name)) continue;
        out.push_back(InboxFile{.from = join(folder, e.name), .name = e.name});
    }
    return out;
}

// Returns this folder, if it has audio, followed by those below it. Files from disc folders are
// added to this entry instead of forming entries of their own.
std::vector<InboxFolder> inboxFolders(const std::string& folder, int depth) {
    InboxFolder here{.folder = folder, .files = inboxAudio(folder)};
    std::vector<std::string> subs;
    for (const Entry& e : entries(absolute(folder)))
        if (e.kind == Kind::folder && !e.name.starts_with(".") && e.name != kImported) subs.push_back(e.name);
    // Natural order puts "CD2" before "CD10", so the discs' files are appended in playing order.
    std::stable_sort(subs.begin(), subs.end(),
                     [](const std::string& a, const std::string& b) { return text::naturalLess(a, b) < 0; });
    std::vector<InboxFolder> below;
    for (const std::string& sub : subs) {
        const std::string path = join(folder, sub);
        // Directly under the Import folder there is no album to join, so a "CD1" there is treated
        // as an ordinary folder.
        if (!folder.empty() && RE2::PartialMatch(sub, discFolder())) {
            const std::string disc = firstDigits(sub);
            for (InboxFile f : inboxAudio(path)) {
                // The files of an album are copied into one stage folder, where "01 A.flac" from
                // two discs would collide. From "CD2" it becomes "2-01 A.flac"; `from` keeps the
                // real path.
                f.name = disc + "-" + f.name;
                here.files.push_back(std::move(f));
            }
        } else if (depth < kDeepest) {
            auto found = inboxFolders(path, depth + 1);
            below.insert(below.end(), std::make_move_iterator(found.begin()), std::make_move_iterator(found.end()));
        }
    }
    std::vector<InboxFolder> out;
    if (!here.files.empty()) out.push_back(std::move(here));
    out.insert(out.end(), std::make_move_iterator(below.begin()), std::make_move_iterator(below.end()));
    return out;
}

// Goes through the shared job list, so callers hold the state lock.
bool importingFolder(const std::string& folder) {
    for (const auto& j : jobs::list())
        if (j->active() && j->inbox && *j->inbox == folder) return true;
    return false;
}

std::vector<Item> inboxList() {
    auto found = inboxFolders();
    if (found.size() > kListed) found.resize(kListed);
    std::vector<Item> items;
    for (const InboxFolder& f : found) {
        std::string sig;
        for (const InboxFile& file : f.files) sig += (sig.empty() ? "" : "\n") + file.from;
        Guess g;
        {
            std::lock_guard lock(state::stateLock());
            if (auto it = guesses.find(f.folder); it != guesses.end()) g = it->second;
        }
        // The scan returns only folders with files, so sig is never empty here and a folder
        // without a stored guess always differs.
        if (g.sig != sig) {
            Inspected said;
            // A failing guess stays empty and is not tried again until the files change.
            if (!matching::matcher(said, "", {"inspect", absolute(text::parentOf(f.files.front().from))}))
                said = Inspected{};
            g = Guess{.sig = sig, .artist = said.artist, .album = said.album};
        }
        Item item{.folder = f.folder,
                  .name = f.folder.empty() ? "Loose songs" : text::lastName(f.folder),
                  .count = static_cast<std::int64_t>(f.files.size()),
                  .artist = g.artist,
                  .album = g.album};
        {
            std::lock_guard lock(state::stateLock());
            guesses[f.folder] = g;
            item.busy = importingFolder(f.folder);
        }
        items.push_back(std::move(item));
    }
    return items;
}

// Runs on the import's own thread. The job can be ended from elsewhere at any moment, so its state
// is checked before each file and again inside each change; once it is no longer "downloading",
// the copying stops without touching its note.
void copyFiles(const std::shared_ptr<Job>& live, const std::vector<InboxFile>& files) {
    std::string stage;
    {
        std::lock_guard lock(state::stateLock());
        stage = live->stage();
    }
    const std::size_t n = files.size();
    for (std::size_t i = 0; i < n; ++i) {
        {
            // A job the watcher ended meanwhile gets no more files.
            std::lock_guard lock(state::stateLock());
            if (live->state != "downloading") return;
        }
        // The copy itself is made without the lock, since a large file would otherwise hold up
        // whoever needs the state.
        auto copied = files::copyFile(absolute(files[i].from), stage + "/" + files[i].name);
        if (!copied) {
            // A job ended meanwhile (its folder dropped under the copy) keeps the note it got.
            bool mine = false;
            Job failed = jobs::change(live, [&](Job& j) {
                if (j.state != "downloading") return;
                mine = true;
                j.state = "failed";
                j.note = copied.error().message;
            });
            if (!mine) return;
            if (auto r = jobs::dropFiles(failed); !r) logf("import folder {}", r.error().message);
            return;
        }
        // A copy may outlast its job (the watcher ends one that stalls): the job keeps its note.
        bool receiving = false;
        (void)jobs::change(live, [&](Job& j) {
            if (j.state != "downloading") return;
            receiving = true;
            j.got = static_cast<std::int64_t>(i + 1);
            j.touched = state::now();
            // After the third of 12 files, i is 2 and the progress is 3 / 12 = 0.25.
            j.progress = static_cast<double>(i + 1) / static_cast<double>(n);
            j.note = fmt::format("Copying your files: {} of {}", i + 1, n);
        });
        if (!receiving) return;
    }
    bool receiving = false;
    (void)jobs::change(live, [&](Job& j) {
        if (j.state != "downloading") return;
        receiving = true;
        // The originals are recorded only once each file has been copied. inboxDone works from
        // this list, so an import that broke off moves nothing.
        j.inboxFiles.clear();
        for (const InboxFile& f : files) j.inboxFiles.push_back(f.from);
    });
    if (!receiving) return;
    if (auto r = matching::finishJob(live); !r) logf("import folder {}", r.error().message);
}

Result<Job> importInbox(const std::string& folder, const CatID& albumId, const Library& library) {
    // The requested folder is only compared with the names found by a fresh scan, so text that
    // does not name a listed folder ends in the 404 and is not used as a path.
    auto found = inboxFolders();
    auto entry = std::find_if(found.begin(), found.end(), [&](const InboxFolder& f) { return f.folder == folder; });
    if (entry == found.end()) return fail(404, "That folder is no longer in Import");
    {
        std::lock_guard lock(state::stateLock());
        // Check and reservation share one lock. Until the job carries its folder name, `starting`
        // is what turns a second request away.
        if (importingFolder(folder) || starting.contains(folder)) return fail(409, "Already importing that folder");
        starting.insert(folder);
    }
    // Gives the reservation back on each way out, including an early return when createJob fails.
    // On success the job already carries the folder by then, so importingFolder takes over without
    // a gap.
    struct Release {
        const std::string& folder;
        ~Release() {
            std::lock_guard lock(state::stateLock());
            starting.erase(folder);
        }
    } release{folder};

    Job made = TRY(uploads::createJob(albumId, std::nullopt, library));
    std::shared_ptr<Job> live;
    {
        // createJob returns a copy; the thread needs the shared job itself, which is looked up by
        // id.
        std::lock_guard lock(state::stateLock());
        for (const auto& j : jobs::list())
            if (j->id == made.id) live = j;
    }
    if (!live) return failure("import folder: the new job is gone");
    Job job = jobs::change(live, [&](Job& j) { j.inbox = folder; });
    // The thread outlives this call, so it holds its own share of the job and its own copy of the
    // file list.
    std::thread([live, files = entry->files] {
        try {
            copyFiles(live, files);
        } catch (const std::exception& e) {
            logf("import folder {}", e.what());
        }
    }).detach();
    return job;
}

Result<Answer> listRoute(Call& c) {
    // Callers without access to all libraries get an empty list rather than an error; only
    // starting an import is refused with 403.
    if (!c.who.all) return Answer(std::vector<Item>{});
    return Answer(inboxList());
}

Result<Answer> importRoute(Call& c) {
    if (!c.who.all) return fail(403, "Only the owner can use the Import folder");
    struct Body {
        std::string folder;
        CatID albumId;
        static constexpr auto jsonFields() {
            return std::tuple{json::field("folder", &Body::folder), json::field("albumId", &Body::albumId)};
        }
    } body;
    TRY(readBody(c.r, body));
    Job job = TRY(importInbox(body.folder, body.albumId, *c.l));
    return Answer(job.publicView());
}

// Moves the originals whose copies appear in the job's map and leaves the others in place. A
// problem with one file is logged and the loop goes on with the next.
void inboxDone(const Job& job) {
    if (!job.inbox) return;
    std::set<std::string> used;
    for (const jobs::Match& m : job.map) used.insert(m.file);
    for (const std::string& p : job.inboxFiles) {
        if (!staysInside(p)) {
            logf("import folder {}: not inside the Import folder", p);
            continue;
        }
        const std::string folder = text::parentOf(p);
        const std::string name = text::lastName(p);
        const std::string disc = firstDigits(text::lastName(folder));
        // The map holds stage names, so "Album/CD2/01 B.flac" is looked up as "01 B.flac" and as
        // "2-01 B.flac", the name the scan gave its copy.
        if (!used.contains(name) && (disc.empty() || !used.contains(disc + "-" + name))) continue;
        const std::string from = absolute(p);
        // staysInside judges only the text of the path; this check also catches a folder on the
        // way that is a link to somewhere else.
        if (!reallyInside(absolute(folder))) {
            logf("import folder {}: not inside the Import folder", p);
            continue;
        }
        std::string to = absolute(std::string(kImported) + "/" + p);
        // When an earlier import already left a file at that place, the job's id is put in
        // between: "_Imported/<id>/Album/01 A.flac".
        if (files::lexists(to)) to = absolute(std::string(kImported) + "/" + job.id + "/" + p);
        if (auto r = files::makeDirs(text::parentOf(to)); !r) {
            logf("import folder {}", r.error().message);
            continue;
        }
        if (auto r = moveNoReplace(from, to); !r) {
            logf("import folder {}", r.error().message);
            continue;
        }
        // Tried after each move, but it takes effect only when the last file has left; an emptied
        // "CD1" goes while its album stays as long as "CD2" still holds files.
        removeEmpty(folder);
    }
}

}  // namespace groovance::inbox
