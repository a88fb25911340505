#include "deletes.h"

#include <algorithm>
#include <mutex>

#include "files.h"
#include "jobs.h"
#include "libraries.h"
#include "log.h"
#include "settings.h"
#include "watcher.h"

namespace groovance::deletes {

namespace {

DeleteList deleteList;

}  // namespace

DeleteList& list() { return deleteList; }

std::string deletesFile() { return settings().data + "/deletes.json"; }

void saveDeletes() {
    std::lock_guard save(jobs::saveLock());
    std::string text;
    {
        std::lock_guard lock(jobs::stateLock());
        json::Value all = json::Value::array();
        for (const auto& d : deleteList) all.push_back(json::toValue(*d));
        text = json::dump(all);
    }
    if (auto r = files::writeWhole(deletesFile(), text); !r) logf("deletes save {}", r.error().message);
}

void loadDeletes() {
    std::vector<Delete> restored;
    bool partly = false;
    std::string text;
    if (jobs::readStateText(deletesFile(), text)) {
        Result<> decoded = json::decode(text, restored);
        if (!decoded) {
            // Set aside: the next save would otherwise overwrite the requests it still holds.
            logf("deletes.json: {}", decoded.error().message);
            if (auto r = files::renameFile(deletesFile(), deletesFile() + ".unreadable"); !r)
                logf("{}", r.error().message);
            partly = json::parse(text).has_value();
            if (!partly) restored.clear();
        }
    }
    const std::string& mainMusic = libraries::mainLibrary().music;
    DeleteList fresh;
    for (Delete& d : restored) {
        // An element that was no request at all (edited by hand) has nothing to run or undo.
        if (d.id.empty()) continue;
        // Interrupted: run again, at once (its runAt has passed).
        if (d.state == "working") d.state = "pending";
        if (d.root.empty()) d.root = mainMusic;
        fresh.push_back(std::make_shared<Delete>(std::move(d)));
    }
    {
        std::lock_guard lock(jobs::stateLock());
        deleteList = std::move(fresh);
    }
    // Without a new file the next start would lose every request kept here.
    if (partly) saveDeletes();
}

void libraryChanged() {
    libraries::indexLibrary();
    watcher::markDeleted();
}

std::vector<deleted> finished() {
    std::vector<deleted> out;
    for (const auto& d : deleteList) {
        if (d->state != "done") continue;
        out.push_back({.root = d->root, .at = std::max(d->doneAt, d->at), .moved = d->moved});
    }
    return out;
}

}  // namespace groovance::deletes
