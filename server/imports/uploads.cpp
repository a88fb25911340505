/*
 * Creates an album import job and receives its files, one request each, into the job's staging
 * folder. startImportRoute calls createJob, which keeps the songs the library lacks and lists a
 * "downloading" job; putFileRoute then finds that job through uploading, writes the body to a part
 * file, renames it into place and counts it. Job list and the sets `starting` and `receiving` are
 * shared between requests under the state lock. Catalogue lookups and body writes run outside that
 * lock, so an entry in one of the sets holds the album or file name meanwhile, until a Taken
 * removes it.
 */
#include "server/imports/uploads.h"

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <set>

#include <re2/re2.h>

#include "base/files.h"
#include "base/log.h"
#include "base/text.h"
#include "server/catalogue/catalogue.h"
#include "server/core/settings.h"
#include "server/imports/names.h"
#include "server/imports/spool.h"
#include "server/music/holdings.h"
#include "server/music/libraries.h"
#include "server/state/state.h"

namespace groovance::uploads {

using jobs::Job;

namespace {

// Both sets are guarded by the state lock.
std::set<std::string> starting;   // "<library key>:<catalogue id>" of creations under way
std::set<std::string> receiving;  // full destination paths of files being received

// The whole name must match, in any case: "Cover.JPEG" passes, "cover-1.jpg" does not.
bool isPicture(std::string_view name) {
    static const RE2 kPicture("(?i)^(cover|folder|front)\\.(jpe?g|png)$");
    return RE2::FullMatch(re2::StringPiece(name.data(), name.size()), kPicture);
}

// Takes a key out of a set under the state lock when it goes out of scope.
struct Taken {
    // Does not insert the key: the caller does that in the same locked block as its check, then
    // builds this after the block, since the destructor takes the lock itself. Copying is barred
    // because a second copy could erase a key that another request has claimed since.
    std::set<std::string>& set;
    std::string key;
    Taken(std::set<std::string>& s, std::string k) : set(s), key(std::move(k)) {}
    Taken(const Taken&) = delete;
    Taken& operator=(const Taken&) = delete;
    ~Taken() {
        std::lock_guard lock(state::stateLock());
        set.erase(key);
    }
};

// Free bytes for an unprivileged writer on the file system holding `path`.
[[nodiscard]] Result<std::uint64_t> freeSpace(const std::string& path) {
    struct statvfs fs{};
    if (::statvfs(path.c_str(), &fs) != 0) return std::unexpected(files::osError("statvfs", path, errno));
    // f_bavail counts blocks of f_frsize bytes, so 1000 blocks of 4096 are 4,096,000 bytes. Both
    // are widened first so that the product is computed in 64 bits.
    return static_cast<std::uint64_t>(fs.f_bavail) * static_cast<std::uint64_t>(fs.f_frsize);
}

// The body's stated length, when it states one that reads as a number.
std::optional<std::uint64_t> statedLength(const http::Request& r) {
    if (!r.hasHeader("Content-Length")) return std::nullopt;
    const std::string v = r.header("Content-Length");
    // Nineteen digits are at most 9,999,999,999,999,999,999, which fits in 64 bits, so the sum
    // below cannot overflow. Anything else than plain digits counts as no length stated, and
    // receive then skips its check for room.
    if (v.empty() || v.size() > 19) return std::nullopt;
    std::uint64_t n = 0;
    for (char c : v) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return n;
}

// Reads the request body, setting the live job's `touched` at most once a second while bytes
// arrive (the first read always does), so the watcher sees a slow upload is still alive.
struct Touching {
    http::Request& r;
    std::shared_ptr<Job> live;
    std::optional<std::chrono::steady_clock::time_point> last;
    // Set before the read, so it is true even if that read fails; drain uses it to tell whether
    // the body was ever asked for.
    bool used = false;

    [[nodiscard]] Result<std::size_t> read(char* into, std::size_t size) {
        used = true;
        // A failed read returns here and leaves `touched` as it was. `live` must be set by now,
        // which receive does before its first read.
        auto n = TRY(r.readSome(into, size));
        const auto t = std::chrono::steady_clock::now();
        if (!last || t - *last > std::chrono::seconds(1)) {
            last = t;
            std::lock_guard lock(state::stateLock());
            live->touched = state::now();
        }
        return n;
    }
};

// Receiving one file: everything but answering and draining.
[[nodiscard]] Result<Job> receive(Call& c, Touching& body) {
    // Checks that can refuse the file come ahead of the first read, so a refusal costs no
    // transfer. The steps after it are claim the name, check room, write the part file, rename,
    // count.
    auto [live, copy] = TRY(uploading(c.path.at(1), *c.l));
    body.live = live;
    const std::string name = names::cleanName(c.r.queryValue("name").value_or(""));
    const std::int64_t of = c.number("of");
    const bool add = copy.kind == "add";

    if (!libraries::isAudio(name) && !(add && isPicture(name))) {
        if (name.empty()) return fail(415, "That file is not a music file");
        return fail(415, name + " is not a music file");
    }

    std::string folder = copy.stage();
    if (add)
        for (const std::string& part : names::folderParts(c.r.queryValue("dir").value_or(""))) folder += "/" + part;

    std::string dest = folder + "/" + name;
    {
        std::lock_guard lock(state::stateLock());
        // An add job may bring equal names: if "01.flac" is taken, "disc 2/01.flac" is tried, then
        // "disc 3/01.flac", until one is free. The refusal below is thus left for album jobs.
        // Choosing and claiming share one hold of the lock, so two requests cannot settle on the
        // same path.
        if (add)
            for (int disc = 2; receiving.contains(dest) || files::exists(dest); ++disc)
                dest = fmt::format("{}/disc {}/{}", folder, disc, name);
        if (receiving.contains(dest) || files::exists(dest)) return fail(409, "Two files are called " + name);
        receiving.insert(dest);
    }
    // Declared ahead of `part`, so on every return the name stays claimed until `part` has been
    // destroyed.
    Taken taken{receiving, dest};

    // Asks for twice the stated length: a file of 400 MB needs 800 MB free. The doubling is done
    // in 128 bits because a length of 19 digits can exceed 64 bits when doubled.
    if (auto length = statedLength(c.r)) {
        const std::uint64_t room = TRY(freeSpace(settings().staging));
        if (static_cast<unsigned __int128>(room) < 2 * static_cast<unsigned __int128>(*length))
            return fail(507, "Not enough room on the music drive");
    }

    // Needed for sub-folders and "disc N"; an album's files go straight into the stage folder that
    // createJob made.
    if (add) TRY(files::makeDirs(dest.substr(0, dest.rfind('/'))));

    const std::string partPath = dest + std::string(names::kPart);
    // O_EXCL makes an existing part file an error instead of writing over it.
    const int fd = ::open(partPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return std::unexpected(files::osError("open", partPath, errno));
    spool::PartFile part{partPath, fd};

    {
        // The inner block ends the spooler's life before the descriptor it writes to is closed.
        spool::Spooler spool(part.fd, partPath);
        for (bool ended = false; !ended;) {
            char* chunk = spool.next();
            if (!chunk) break;  // a write failed: finish() tells which
            // Filled before it is written: fewer, larger writes.
            std::size_t filled = 0;
            // A read may return less than asked, so the chunk is topped up until full or until a
            // read of 0 marks the end. The last, shorter chunk is still handed over.
            while (filled < spool::kChunk) {
                const std::size_t n = TRY(body.read(chunk + filled, spool::kChunk - filled));
                if (n == 0) {
                    ended = true;
                    break;
                }
                filled += n;
            }
            spool.put(chunk, filled);
        }
        TRY(spool.finish());
    }
    // Takes the descriptor out of `part` first, so that it is not closed a second time. The result
    // is checked because some file systems report a failed write only on close.
    const int closing = std::exchange(part.fd, -1);
    if (::close(closing) != 0) return std::unexpected(files::osError("close", partPath, errno));
    // The final name appears only once the file is complete, and `keep` is set only after the
    // rename has worked.
    TRY(files::renameFile(partPath, dest));
    part.keep = true;

    Job after = jobs::change(live, [of](Job& j) {
        ++j.got;
        // With 3 received of 4 the progress is 0.75. An `of` of 0 or 1 divides by 1, and files
        // beyond the stated number stay at 1.0 while the note grows along: a fifth of 4 reads "5
        // of 5".
        const double divisor = of < 2 ? 1.0 : static_cast<double>(of);
        j.progress = std::min(1.0, static_cast<double>(j.got) / divisor);
        j.note = fmt::format("Copying your files: {} of {}", j.got, std::max(of, j.got));
    });
    return after.publicView();
}

// Reads what is left of the body and drops it. A client that waits for "100 Continue" before
// sending its body gets none after a refusal, so there is nothing to read.
void drain(http::Request& r, const Touching& body) {
    // Reading on after "Expect: 100-continue" would wait for a body the client is holding back,
    // unless a read has already begun. A read error ends the draining just like the end of the
    // body.
    if (!r.readSome) return;
    const std::string expect = r.header("Expect");
    if (!body.used && expect.size() == 12 && strncasecmp(expect.c_str(), "100-continue", 12) == 0) return;
    auto buffer = std::make_unique_for_overwrite<char[]>(spool::kChunk);
    for (;;) {
        auto n = r.readSome(buffer.get(), spool::kChunk);
        if (!n || *n == 0) return;
    }
}

}  // namespace

// No `tracks` means the whole album, while an empty list leaves nothing to import and gives 409.
Result<Job> createJob(const CatID& albumId, const std::optional<std::vector<std::int64_t>>& tracks,
                      const Library& library) {
    const std::string key = library.key + ":" + albumId.text;
    {
        // The album is busy if a creation is under way or a listed job is active. Check and claim
        // share one lock, so of two simultaneous requests one is refused.
        std::lock_guard lock(state::stateLock());
        bool busy = starting.contains(key);
        for (const auto& j : jobs::list())
            if (!busy && j->albumId == albumId && j->library().key == library.key && j->active()) busy = true;
        if (busy) return fail(409, "Already importing this album");
        starting.insert(key);
    }
    Taken taken{starting, key};

    const catalogue::Album a = TRY(catalogue::getAlbum(albumId));
    const auto n = static_cast<std::int64_t>(a.tracks.data.size());

    // Indexes out of range and repeats are dropped and the order is kept: with 3 tracks, [2, 2, 7,
    // 0] becomes [2, 0].
    std::vector<std::int64_t> want;
    if (!tracks)
        for (std::int64_t i = 0; i < n; ++i) want.push_back(i);
    else
        for (std::int64_t i : *tracks)
            if (i >= 0 && i < n && std::find(want.begin(), want.end(), i) == want.end()) want.push_back(i);

    std::vector<std::string> titles;
    titles.reserve(a.tracks.data.size());
    for (const auto& t : a.tracks.data) titles.push_back(t.title);
    const auto holding = holdings::albumTracks(a.artist.name, a.title, titles, library);
    // An album the library already holds makes this a "fill" job for the songs it lacks. A track
    // beyond the end of State counts as lacking.
    if (holding)
        std::erase_if(want, [&](std::int64_t i) {
            return static_cast<std::size_t>(i) < holding->State.size() && holding->State[i] == "have";
        });
    if (want.empty()) return fail(409, "The library already has those songs");

    Job job;
    job.id = state::newID();
    job.kind = holding ? "fill" : "album";
    if (holding) job.libDir = holding->Dir;
    job.lib = library.key;
    job.want = want;
    job.albumId = a.id.text.empty() ? albumId : a.id;
    job.title = a.title;
    job.artist = a.artist.name;
    job.cover = !a.cover_xl.empty() ? a.cover_xl : a.cover_big;
    job.coverSmall = a.cover_medium;
    job.year = a.year();
    job.state = "downloading";
    job.note = "Copying your files…";
    job.createdAt = job.touched = state::now();
    for (std::int64_t i : want) job.songs.push_back(a.tracks.data[static_cast<std::size_t>(i)].title);
    job.meta = catalogue::metaOf(a);
    if (!job.cover.empty()) job.meta->cover = job.cover;

    // Done before the job is listed, so an upload that finds the job also finds its folder, and a
    // failure here leaves no job behind.
    TRY(files::makeDirs(job.stage()));

    // Older jobs are copied out under the lock, and their files are deleted after it is released.
    // A failed deletion is just logged, as the new job already stands.
    std::vector<Job> replaced;
    {
        std::lock_guard lock(state::stateLock());
        jobs::JobList fresh;
        fresh.reserve(jobs::list().size() + 1);
        fresh.push_back(std::make_shared<Job>(job));
        for (const auto& j : jobs::list()) {
            // The album's own id may be spelled unlike the one asked for ("0900" and 900), which the
            // busy check did not see: a job still at work under it is kept with its files.
            const bool sameAlbum = j->albumId == albumId || (j->albumId == job.albumId && !j->active());
            if (sameAlbum && j->library().key == library.key)
                replaced.push_back(*j);
            else
                fresh.push_back(j);
        }
        jobs::list() = std::move(fresh);
    }
    jobs::saveSoon();
    for (const Job& old : replaced)
        if (auto r = jobs::dropFiles(old); !r) logf("import: old files: {}", r.error().message);
    return job;
}

// Returns the live job, for later changes under the lock, and a copy that can be read without it.
// An unknown id, another library's job and one no longer "downloading" get the same 404.
Result<std::pair<std::shared_ptr<Job>, Job>> uploading(const std::string& id, const Library& library) {
    std::lock_guard lock(state::stateLock());
    for (const auto& j : jobs::list())
        if (j->id == id && j->library().key == library.key && j->state == "downloading")
            return std::pair{j, *j};
    return fail(404, "That import is over: start it again");
}

Result<Answer> startImportRoute(Call& c) {
    struct Body {
        CatID albumId;
        std::optional<std::vector<std::int64_t>> tracks;
        static constexpr auto jsonFields() {
            return std::tuple{json::field("albumId", &Body::albumId), json::field("tracks", &Body::tracks)};
        }
    } body;
    TRY(readBody(c.r, body));
    const Job job = TRY(createJob(body.albumId, body.tracks, *c.l));
    return Answer(job.publicView());
}

// Answers before draining, so a refused client hears the reason without first sending the rest.
// The response is written here, hence answeredAlready() instead of an Answer.
Result<Answer> putFileRoute(Call& c) {
    Touching body{.r = c.r, .live = nullptr};
    auto got = receive(c, body);
    if (got) sendJSON(c.w, c.r, 200, json::encode(*got));
    else sendError(c.w, c.r, got.error());
    drain(c.r, body);
    return std::unexpected(answeredAlready());
}

}  // namespace groovance::uploads
