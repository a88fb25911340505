// The delete runner: due requests carried out one at a time, holding the import side's beets lock
// while files and the beets database change.
#include "server/deletions/removal.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <set>
#include <thread>

#include "base/files.h"
#include "base/log.h"
#include "base/text.h"
#include "server/core/settings.h"
#include "server/deletions/deleted_imports.h"
#include "server/deletions/deletes.h"
#include "server/deletions/targets.h"
#include "server/music/db.h"
#include "server/music/libraries.h"
#include "server/people/copies.h"
#include "server/people/identity.h"
#include "server/state/state.h"

namespace groovance::deletes {

namespace {

using namespace std::chrono_literals;

constexpr std::int64_t kKeptMillis = 2592000000;  // 30 days
constexpr auto kLockNote = 1500ms;
constexpr auto kLockLimit = 30min;
constexpr int kScanChecks = 30;
constexpr auto kScanPause = 2s;

// Where a song really lies: its folder with every link resolved, which must be inside the resolved
// music folder, and its own name, so that a link is removed itself and never what it leads to.
// "" when its folder is gone, and the song with it.
Result<std::string> realSongPath(const std::string& realRoot, std::string_view rel, const std::string& path) {
    const auto slash = path.rfind('/');
    const std::string name = path.substr(slash + 1);
    const std::string realFolder = files::realPath(path.substr(0, slash));
    if (realFolder.empty() && (errno == ENOENT || errno == ENOTDIR)) return std::string();
    if (realRoot.empty() || realFolder.empty() || name.empty() || name == "." || name == "..")
        return failure("path outside the library: " + std::string(rel));
    if (realFolder != realRoot && !text::inside(realFolder, realRoot))
        return failure("path outside the library: " + std::string(rel));
    return realFolder + "/" + name;
}

// Removes the folder when it is empty, then every parent left empty (an artist folder after its
// album's disc folders), up to the music folder; a folder that still holds anything stays.
void removeEmpty(std::string folder, const std::string& root) {
    while (text::inside(folder, root) && files::remove(folder)) folder = folder.substr(0, folder.rfind('/'));
}

// What a deletion may take away with the last song of a folder: cover pictures, the import side's
// markers, the Mac's own files and empty folders. Anything else is the user's, and songs in any
// format Navidrome plays are among it.
bool leftover(const std::string& folder, const files::Entry& e) {
    const std::string path = folder + "/" + e.name;
    if (e.dir) {
        auto inside = files::listDir(path);
        return inside && inside->empty();
    }
    if (files::isDir(path)) return false;  // a link to a folder: its contents are not ours to judge
    if (e.name == ".DS_Store" || e.name.starts_with("._") || e.name.starts_with(copies::kPartPrefix)) return true;
    for (const char* marker : {"crate.json", "crate.failed", "result.json"})
        if (e.name == marker) return true;
    return libraries::isCoverPicture(e.name);
}

// Empties and removes a folder the deletion left without songs, then its parent when that is now
// empty too. Only leftovers go, each looked at again; a Music-app folder that still holds
// anything of the user's is left alone.
void tidy(const std::string& folder, const std::string& root, bool apple) {
    auto entries = files::listDir(folder);
    if (!entries) return;
    if (apple && std::ranges::any_of(*entries, [](const files::Entry& e) { return e.name != ".DS_Store"; })) return;
    if (!std::ranges::all_of(*entries, [&](const files::Entry& e) { return leftover(folder, e); })) return;
    for (const auto& e : *entries) (void)files::remove(folder + "/" + e.name);
    removeEmpty(folder, root);
}

// The nearest folder above a song whose folder is gone, links resolved, when it lies inside the
// music folder: a run cut short while tidying may have left it empty. "" when there is none.
std::string survivingParent(const std::string& realRoot, const std::string& root, const std::string& path) {
    std::string up = path.substr(0, path.rfind('/'));
    while (text::inside(up, root) && !files::lexists(up)) up = up.substr(0, up.rfind('/'));
    if (!text::inside(up, root)) return "";
    const std::string real = files::realPath(up);
    if (real.empty() || !text::inside(real, realRoot) || !files::isDir(real)) return "";
    return real;
}

}  // namespace

Result<> removeSongs(const std::shared_ptr<Delete>& request, const Library& library, const std::vector<ndFile>& songs) {
    const std::string& root = request->root;
    const std::string realRoot = files::realPath(root);
    std::vector<planned> plan;
    {
        std::lock_guard lock(state::stateLock());
        plan = request->plan;
    }
    // Written down before the first file goes: once files are gone Navidrome stops listing them,
    // and a run cut short must still know what to finish and what beets is to forget.
    if (plan.empty() && !songs.empty()) {
        std::vector<std::string> rels;
        for (const auto& song : songs) rels.push_back(song.rel);
        auto items = TRY(beetsItemsOf(rels, root));
        for (std::size_t i = 0; i < rels.size(); ++i) plan.push_back({.rel = rels[i], .beets = std::move(items[i])});
        {
            std::lock_guard lock(state::stateLock());
            request->plan = plan;
        }
        TRY(writeDeletes());
    }
    std::vector<std::string> folders, parents;
    std::set<std::string> counted;
    {
        std::lock_guard lock(state::stateLock());
        counted.insert(request->moved.begin(), request->moved.end());
    }
    auto removeFiles = [&]() -> Result<> {
        for (const auto& song : plan) {
            const std::string path = TRY(libPath(root, song.rel));
            const std::string real = TRY(realSongPath(realRoot, song.rel, path));
            std::string folder = real.empty() ? std::string() : real.substr(0, real.rfind('/'));
            if (real.empty()) {
                std::string parent = survivingParent(realRoot, root, path);
                if (!parent.empty() && std::ranges::find(parents, parent) == parents.end()) parents.push_back(std::move(parent));
            }
            if (!real.empty() && files::lexists(real)) {
                if (library.apple) TRY(files::trash(real));
                else TRY(files::remove(real));
            }
            {
                // A file already gone was removed by a run cut short: it counts, once.
                std::lock_guard lock(state::stateLock());
                if (counted.insert(song.rel).second) request->moved.push_back(song.rel);
            }
            if (!folder.empty() && std::ranges::find(folders, folder) == folders.end()) folders.push_back(std::move(folder));
        }
        return {};
    };
    auto removed = removeFiles();
    // Even when a song stopped the removal, the ones already gone leave neither empty folders nor
    // beets entries behind: beets would take a new import of them for a duplicate.
    for (const auto& folder : folders)
        if (folder != realRoot && noSongsIn(folder)) tidy(folder, realRoot, library.apple);
    for (const auto& parent : parents) removeEmpty(parent, realRoot);
    std::vector<std::string> moved;
    std::vector<std::int64_t> known;
    {
        std::lock_guard lock(state::stateLock());
        moved = request->moved;
    }
    for (const auto& song : plan)
        if (counted.contains(song.rel)) known.insert(known.end(), song.beets.begin(), song.beets.end());
    auto forgot = beetsForget(moved, root, known);
    // A failed forget keeps the count an earlier run reached.
    set(request, [&](Delete& d) {
        if (forgot) d.beets = *forgot;
    });
    if (!removed) return removed;
    if (!forgot) return std::unexpected(forgot.error());
    return {};
}

namespace {

// The lock-waiting task and the runner meet here; whoever is last closes the file.
struct LockWait {
    std::mutex m;
    std::condition_variable cv;
    bool answered = false;
    bool abandoned = false;
    int err = 0;
    int fd = -1;
};

}  // namespace

Result<std::string> libPath(const std::string& root, std::string_view rel) {
    const std::string path = text::under(root, rel);
    if (!libraries::libraryAt(root) || !text::inside(path, root)) return failure("path outside the library: " + std::string(rel));
    return path;
}

bool noSongsIn(const std::string& folder) {
    auto entries = files::listDir(folder);
    return entries && std::ranges::all_of(*entries, [&](const files::Entry& e) { return leftover(folder, e); });
}

Result<std::vector<std::vector<std::int64_t>>> beetsItemsOf(const std::vector<std::string>& rels,
                                                            const std::string& root) {
    std::vector<std::vector<std::int64_t>> out(rels.size());
    const Library* library = libraries::libraryAt(root);
    if (!library || rels.empty() || !files::exists(library->beetsDb)) return out;
    auto db = TRY(db::openDB(library->beetsDb, db::Mode::read));
    for (std::size_t i = 0; i < rels.size(); ++i) {
        const db::Bytes asStored{rels[i]}, joined{text::under(root, rels[i])};
        for (const auto& item : TRY(db.query("select id from items where path = ? or path = ?", asStored, joined)))
            out[i].push_back(std::strtoll(item[0].c_str(), nullptr, 10));
    }
    return out;
}

Result<std::int64_t> beetsForget(const std::vector<std::string>& moved, const std::string& root,
                                 const std::vector<std::int64_t>& known) {
    const Library* library = libraries::libraryAt(root);
    if (!library || moved.empty() || !files::exists(library->beetsDb)) return 0;
    auto db = TRY(db::openDB(library->beetsDb, db::Mode::write));
    TRY(db.query("begin immediate"));
    auto forget = [&]() -> Result<std::int64_t> {
        std::set<std::int64_t> forgotten(known.begin(), known.end());
        std::vector<std::string> albums;
        for (const auto& rel : moved) {
            const db::Bytes asStored{rel}, joined{text::under(root, rel)};
            auto items = TRY(db.query("select id, album_id from items where path = ? or path = ?", asStored, joined));
            for (const auto& item : items) {
                TRY(db.query("delete from item_attributes where entity_id = ?", item[0]));
                TRY(db.query("delete from items where id = ?", item[0]));
                if (!item[1].empty() && std::ranges::find(albums, item[1]) == albums.end()) albums.push_back(item[1]);
                forgotten.insert(std::strtoll(item[0].c_str(), nullptr, 10));
            }
        }
        for (const auto& album : albums) {
            auto left = TRY(db.query("select 1 from items where album_id = ? limit 1", album));
            if (!left.empty()) continue;
            TRY(db.query("delete from album_attributes where entity_id = ?", album));
            TRY(db.query("delete from albums where id = ?", album));
        }
        TRY(db.query("commit"));
        return static_cast<std::int64_t>(forgotten.size());
    };
    auto count = forget();
    if (!count) (void)db.query("rollback");
    return count;
}

Result<> withBeetsLock(const std::shared_ptr<Delete>& request, const std::function<Result<>()>& work) {
    const std::string& path = settings().beetsLock;
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return std::unexpected(files::osError("open", path, errno));
    auto wait = std::make_shared<LockWait>();
    wait->fd = fd;
    std::thread([wait] {
        int r;
        do r = ::flock(wait->fd, LOCK_EX);
        while (r != 0 && errno == EINTR);
        const int err = r == 0 ? 0 : errno;
        std::lock_guard lock(wait->m);
        if (wait->abandoned) {
            ::close(wait->fd);  // releases the lock the runner no longer wants
            return;
        }
        wait->answered = true;
        wait->err = err;
        wait->cv.notify_all();
    }).detach();

    std::unique_lock lock(wait->m);
    const auto start = std::chrono::steady_clock::now();
    if (!wait->cv.wait_until(lock, start + kLockNote, [&] { return wait->answered; })) {
        lock.unlock();
        set(request, [](Delete& d) { d.note = "Waiting for the library import to finish"; });
        lock.lock();
        if (!wait->cv.wait_until(lock, start + kLockLimit, [&] { return wait->answered; })) {
            wait->abandoned = true;
            return failure("The library import kept the library busy for 30 min, try again later");
        }
    }
    const int err = wait->err;
    lock.unlock();
    if (err) {
        ::close(fd);
        return failure("could not lock the library: " + files::osError("flock", path, err).message);
    }
    set(request, [](Delete& d) { d.note.clear(); });
    auto result = work();
    ::close(fd);
    return result;
}

Result<> run(const std::shared_ptr<Delete>& request) {
    std::string root, kind, target;
    {
        std::lock_guard lock(state::stateLock());
        root = request->root;
        kind = request->kind;
        target = request->target;
    }
    const Library* library = libraries::libraryAt(root);
    if (!library) return failure("That library is not in use any more");
    if (!files::listDir(root)) return failure("The music drive is not connected");
    const auto songs = TRY(ndFiles(kind, target, root));
    set(request, [&](Delete& d) {
        for (const auto& s : songs)
            if (std::ranges::find(d.ids, s.id) == d.ids.end()) d.ids.push_back(s.id);
    });
    TRY(withBeetsLock(request, [&] { return removeSongs(request, *library, songs); }));

    std::optional<Creds> creds;
    std::vector<std::string> ids;
    {
        std::lock_guard lock(state::stateLock());
        creds = request->creds;
        ids = request->ids;
    }
    if (creds) (void)identity::subsonic(*creds, "startScan");
    bool listed = stillThere(ids);
    for (int i = 0; i < kScanChecks && listed; ++i) {
        std::this_thread::sleep_for(kScanPause);
        listed = stillThere(ids);
    }
    std::string name;
    std::size_t files = 0;
    std::int64_t beets = 0;
    set(request, [&](Delete& d) {
        d.state = "done";
        d.doneAt = state::now();
        d.note = listed ? "Navidrome will catch up at its next scan" : "";
        d.creds.reset();
        d.plan.clear();  // only a run cut short needs it; `moved` keeps what went
        name = d.name;
        files = d.moved.size();
        beets = d.beets;
    });
    logf("deleted {} {} {} files beets {}", kind, name, files, beets);
    return {};
}

bool runNext() {
    std::shared_ptr<Delete> next;
    {
        std::lock_guard lock(state::stateLock());
        const std::int64_t now = state::now();
        for (const auto& d : list())
            if (d->state == "pending" && d->runAt <= now && (!next || d->runAt < next->runAt)) next = d;
        if (!next) return false;
        next->state = "working";
        next->note.clear();
    }
    saveDeletes();
    if (auto r = run(next); !r) {
        std::string name;
        set(next, [&](Delete& d) {
            d.state = "failed";
            d.note = r.error().message;
            d.doneAt = state::now();
            d.creds.reset();
            d.plan.clear();
            name = d.name;
        });
        logf("delete failed {} {}", name, r.error().message);
    }
    libraryChanged();
    return true;
}

void prune() {
    bool removed = false;
    {
        std::lock_guard lock(state::stateLock());
        const std::int64_t now = state::now();
        auto old = [&](const std::shared_ptr<Delete>& d) {
            return !d->waiting() && std::max(d->doneAt, d->at) < now - kKeptMillis;
        };
        removed = std::erase_if(list(), old) > 0;
    }
    if (removed) saveDeletes();
}

void runDeletes() {
    std::thread([] {
        auto pruned = std::chrono::steady_clock::now();
        prune();
        for (;;) {
            if (std::chrono::steady_clock::now() - pruned >= 6h) {
                pruned = std::chrono::steady_clock::now();
                prune();
            }
            runNext();
            std::this_thread::sleep_for(500ms);
        }
    }).detach();
}

}  // namespace groovance::deletes
