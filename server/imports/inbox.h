// The Import folder: album folders dropped there, listed with a guess of artist and album, copied
// into a job on the owner's word, and moved to "_Imported" once the songs reached the library.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "server/catalogue/catalogue.h"
#include "server/core/call.h"
#include "server/imports/jobs.h"

namespace groovance::inbox {

// One audio file of the Import folder: its path relative to the Import folder, and the name it
// gets in the job's stage folder.
struct InboxFile {
    std::string from;
    std::string name;
};

// One listed folder (relative to the Import folder, "" for the top level) and its audio files.
struct InboxFolder {
    std::string folder;
    std::vector<InboxFile> files;
};

// One item of GET /api/inbox.
struct Item {
    std::string folder;  // relative path, "" for the top level
    std::string name;    // the folder's last element, or "Loose songs"
    std::int64_t count = 0;
    std::string artist;  // the matcher's guess, "" when none
    std::string album;
    bool busy = false;   // an active job imports this folder

    static constexpr auto jsonFields() {
        return std::tuple{json::field("folder", &Item::folder), json::field("name", &Item::name),
                          json::field("count", &Item::count),   json::field("artist", &Item::artist),
                          json::field("album", &Item::album),   json::field("busy", &Item::busy)};
    }
};

// The audio files directly in `folder` (relative; "" for the top level), in name order: regular
// files only (no links), not hidden.
[[nodiscard]] std::vector<InboxFile> inboxAudio(const std::string& folder);

// The folders holding audio, this one first, down to four levels below the Import folder.
// Subfolders in natural order; "_Imported", hidden folders and links are never entered. Disc
// folders (CD1, Disc 2, …) of a folder below the top are merged into it, their files named
// "<disc number>-<name>".
[[nodiscard]] std::vector<InboxFolder> inboxFolders(const std::string& folder = "", int depth = 0);

// The first 200 folders with their guesses, which are cached by file list under the state lock;
// the matcher ("inspect") runs only for a folder whose files changed. REQUIRES: state lock not held.
[[nodiscard]] std::vector<Item> inboxList();

// Whether an active job imports this folder. REQUIRES: state lock held.
[[nodiscard]] bool importingFolder(const std::string& folder);

// Starts a job for the folder's files: 404 "That folder is no longer in Import" when no listed
// folder has this path, 409 "Already importing that folder", or the failure of starting the album.
// The files are then copied on a task of their own and matched.
[[nodiscard]] Result<jobs::Job> importInbox(const std::string& folder, const CatID& albumId, const Library& library);

// The copy task of importInbox: copies the files into the live job's stage folder one by one
// (never overwriting), then matches them with matching::finishJob. A copy failure fails the job
// and drops its files; a job that left "downloading" meanwhile gets no more files and is not
// matched. REQUIRES: state lock not held.
void copyFiles(const std::shared_ptr<jobs::Job>& live, const std::vector<InboxFile>& files);

// GET /api/inbox: the items, or an empty list for a caller who does not manage every library.
[[nodiscard]] Result<Answer> listRoute(Call& c);
// POST /api/inbox {folder, albumId}: 403 "Only the owner can use the Import folder" for a caller
// who does not manage every library.
[[nodiscard]] Result<Answer> importRoute(Call& c);

// After a job from the Import folder reached the library: its used files go to "_Imported" (or
// "_Imported/<job id>" when the path is taken; nothing is overwritten), and folders left with
// nothing but ".DS_Store" are removed, up to (never including) the Import folder. Paths that would
// lead outside the Import folder are skipped. Failures are logged. Does nothing for a job that did
// not come from the Import folder.
void inboxDone(const jobs::Job& job);

}  // namespace groovance::inbox
