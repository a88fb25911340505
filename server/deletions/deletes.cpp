/*
 * Holds the delete requests in memory and keeps a JSON copy on disk. addDelete puts a pending
 * request at the front with a run time ahead, undoDelete can withdraw it until its run begins, and
 * loadDeletes restores the list at start. Changes to the list happen under the state lock and are
 * saved after it is released. The routes answer with copies made by publicOf, so no answer refers
 * to a live request.
 */
#include "server/deletions/deletes.h"

#include <algorithm>
#include <mutex>

#include "base/files.h"
#include "base/log.h"
#include "base/text.h"
#include "server/core/settings.h"
#include "server/deletions/targets.h"
#include "server/music/libraries.h"
#include "server/people/identity.h"
#include "server/state/state.h"

namespace groovance::deletes {

namespace {

DeleteList deleteList;

constexpr std::int64_t kGraceMillis = 8000;
constexpr std::size_t kListed = 100;

// Undo follows the library the request deletes from; one no library has any more is the owner's.
bool mayUndo(const Who& who, const Delete& d) {
    const Library* l = libraries::libraryAt(d.root);
    return l ? identity::mayDelete(who, l) : !who.user.empty() && who.all;
}

bool knownKind(std::string_view kind) { return kind == "song" || kind == "album" || kind == "artist"; }

}  // namespace

publicDelete publicOf(const Delete& d) {
    return publicDelete{.id = d.id, .kind = d.kind, .target = d.target, .name = d.name, .sub = d.sub,
                        .cover = d.cover, .state = d.state, .note = d.note, .at = d.at, .runAt = d.runAt,
                        .doneAt = d.doneAt, .count = d.count, .files = static_cast<std::int64_t>(d.moved.size())};
}

void set(const std::shared_ptr<Delete>& request, const std::function<void(Delete&)>& edit) {
    {
        std::lock_guard lock(state::stateLock());
        edit(*request);
    }
    // The state lock must be free here: writeDeletes takes the save lock and then the state lock,
    // so saving while holding it would reverse that order and could deadlock.
    saveDeletes();
}

Result<publicDelete> addDelete(const deleteRequest& body, const Who& who) {
    if (!knownKind(body.kind) || body.id.empty()) return fail(400, "nothing to delete");
    if (!identity::mayDelete(who, who.lib)) return fail(403, "Only the library owner can delete");
    const std::string& root = who.lib->music;
    // Looked up before the state lock is taken, so other tasks need not wait for it; a failed
    // lookup returns before the list is touched.
    auto songs = TRY(ndFiles(body.kind, body.id, root));
    publicDelete answer;
    {
        std::lock_guard lock(state::stateLock());
        // A repeated request gets the waiting one back. This comes before the empty check, because
        // a running deletion may already have removed the songs, and the repeat would then get a
        // 404.
        for (const auto& d : deleteList)
            if (d->waiting() && d->kind == body.kind && d->target == body.id && d->root == root) return publicOf(*d);
        // Must precede the next loop: all_of is true for an empty list, so a target without songs
        // would match the first waiting request.
        if (songs.empty()) return fail(404, "Already gone from the library");
        // One waiting request may already hold all the songs: with ids 1, 2 and 3 waiting, asking
        // for song 2 returns that request, while an album of 2 and 4 adds a new one.
        for (const auto& d : deleteList) {
            if (!d->waiting()) continue;
            const bool holdsAll = std::ranges::all_of(songs, [&](const ndFile& f) {
                return std::ranges::find(d->ids, f.id) != d->ids.end();
            });
            if (holdsAll) return publicOf(*d);
        }
        auto d = std::make_shared<Delete>();
        d->id = state::newID();
        d->kind = body.kind;
        d->target = body.id;
        d->name = std::string(text::firstChars(body.name, 200));
        d->sub = std::string(text::firstChars(body.sub, 200));
        d->cover = std::string(text::firstChars(body.cover, 100));
        d->state = "pending";
        d->at = state::now();
        // Two requests made at 1000 get 9000 and, through the loop below, 9001.
        d->runAt = d->at + kGraceMillis;
        d->count = static_cast<std::int64_t>(songs.size());
        for (const auto& f : songs) d->ids.push_back(f.id);
        d->root = root;
        d->creds = who.creds;
        // Requests run in the order they were made, each no sooner than its grace period allows.
        for (const auto& other : deleteList)
            if (other->waiting()) d->runAt = std::max(d->runAt, other->runAt + 1);
        deleteList.insert(deleteList.begin(), d);
        answer = publicOf(*d);
    }
    saveDeletes();
    return answer;
}

Result<publicDelete> undoDelete(std::string_view id, const Who& who) {
    publicDelete answer;
    {
        std::lock_guard lock(state::stateLock());
        // A request the caller may not undo gives the same 404 as an unknown id, so its existence
        // is not revealed.
        auto it = std::ranges::find_if(deleteList, [&](const auto& d) { return d->id == id && mayUndo(who, *d); });
        if (it == deleteList.end()) return fail(404, "not found");
        Delete& d = **it;
        // Pending again after a restart cut its run short: what went cannot come back.
        if (d.state == "working" || !d.plan.empty()) return fail(409, "Already deleting");
        if (d.state != "pending") return fail(409, "Too late to undo");
        d.state = "undone";
        d.doneAt = state::now();
        d.creds.reset();
        answer = publicOf(d);
    }
    saveDeletes();
    return answer;
}

std::vector<publicDelete> listDeletes(const Library& library) {
    std::vector<publicDelete> out;
    std::lock_guard lock(state::stateLock());
    for (const auto& d : deleteList) {
        if (out.size() == kListed) break;
        // Skipped before they are counted, so requests of other libraries do not use up the limit.
        if (d->state == "expired" || d->root != library.music) continue;
        out.push_back(publicOf(*d));
    }
    return out;
}

Result<Answer> deletesRoute(Call& c) { return Answer(listDeletes(*c.l)); }

Result<Answer> deleteRoute(Call& c) {
    deleteRequest body;
    TRY(readBody(c.r, body));
    return Answer(TRY(addDelete(body, c.who)));
}

Result<Answer> undoRoute(Call& c) { return Answer(TRY(undoDelete(c.path[1], c.who))); }

DeleteList& list() { return deleteList; }

std::string deletesFile() { return settings().data + "/deletes.json"; }

Result<> writeDeletes() {
    // Held from encoding to the end of the write, so a slower save cannot put an older list over a
    // newer one. The state lock covers only the encoding, so disk time does not block the list's
    // users.
    std::lock_guard save(state::saveLock());
    std::string text;
    {
        std::lock_guard lock(state::stateLock());
        json::Value all = json::Value::array();
        for (const auto& d : deleteList) all.push_back(json::toValue(*d));
        text = json::dump(all);
    }
    auto written = files::writeWhole(deletesFile(), text);
    if (!written) logf("deletes save {}", written.error().message);
    return written;
}

void saveDeletes() { (void)writeDeletes(); }  // logged; the list in memory stays valid

void loadDeletes() {
    std::vector<Delete> restored;
    // Set aside when unreadable: the next save would otherwise overwrite the requests it still holds.
    const state::Restored how = state::restoreFile(deletesFile(), restored, "deletes.json");
    const std::string& mainMusic = libraries::mainLibrary().music;
    DeleteList fresh;
    for (Delete& d : restored) {
        // An element that was no request at all (edited by hand) has nothing to run or undo.
        if (d.id.empty()) continue;
        // Interrupted: run again, at once (its runAt has passed).
        if (d.state == "working") d.state = "pending";
        // listDeletes compares roots, so a request left without one would not show up in its
        // library.
        if (d.root.empty()) d.root = mainMusic;
        fresh.push_back(std::make_shared<Delete>(std::move(d)));
    }
    {
        std::lock_guard lock(state::stateLock());
        deleteList = std::move(fresh);
    }
    // Without a new file the next start would lose every request kept here.
    if (how == state::Restored::partly) saveDeletes();
}

std::vector<deleted> finished() {
    std::vector<deleted> out;
    for (const auto& d : deleteList) {
        if (d->state != "done") continue;
        // doneAt is 0 until it is set, and the maximum then falls back to at: 0 and 5000 give
        // 5000.
        out.push_back({.root = d->root, .at = std::max(d->doneAt, d->at), .moved = d->moved});
    }
    return out;
}

}  // namespace groovance::deletes
