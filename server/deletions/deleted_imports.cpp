#include "server/deletions/deleted_imports.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/files.h"
#include "base/text.h"
#include "server/deletions/deletes.h"
#include "server/imports/jobs.h"
#include "server/music/libraries.h"
#include "server/state/state.h"

namespace groovance::deletes {

namespace {

using jobs::Job;

// An album folder a finished deletion took songs from.
struct DeletedFolder {
    std::string root;  // cleaned music folder
    std::int64_t at = 0;
    std::string rel;   // relative to root, as the music server wrote it
    std::string nfcRel;
    std::string last;  // its last name
    std::string band;  // plain of its parent path
};

std::vector<DeletedFolder> deletedFolders(const std::vector<deleted>& done) {
    std::vector<DeletedFolder> out;
    std::map<std::pair<std::string, std::string>, std::size_t> seen;
    for (const auto& d : done) {
        const std::string root = text::clean(d.root);
        for (const std::string& moved : d.moved) {
            std::string path = text::clean(moved);
            // The music server may store a song's path absolute; inside the library it is the same file.
            if (path.starts_with('/')) {
                if (!path.starts_with(root + "/")) continue;
                path.erase(0, root.size() + 1);
            }
            const std::string folder = text::parentOf(path);
            // Only album folders inside the library are looked at.
            if (folder.empty() || folder == ".." || folder.starts_with("../")) continue;
            auto [it, fresh] = seen.try_emplace({root, folder}, out.size());
            if (!fresh) {
                out[it->second].at = std::max(out[it->second].at, d.at);
                continue;
            }
            out.push_back({.root = root, .at = d.at, .rel = folder, .nfcRel = text::nfc(folder), .last = text::lastName(folder),
                           .band = text::plain(text::parentOf(folder))});
        }
    }
    return out;
}

}  // namespace

void markDeleted() {
    std::vector<deleted> done;
    jobs::JobList all;
    {
        std::lock_guard lock(state::stateLock());
        done = finished();
        if (done.empty()) return;
        all = jobs::list();
    }
    const std::vector<DeletedFolder> folders = deletedFolders(done);
    if (folders.empty()) return;
    std::unordered_map<std::string, bool> songless;  // per album folder: holds no audio any more
    std::unordered_map<std::string, bool> present;   // per music folder: it can be read
    for (const auto& live : all) {
        Job copy;
        {
            std::lock_guard lock(state::stateLock());
            if (live->state != "in_library" && live->state != "needs_review") continue;
            copy = *live;
        }
        const Library& library = copy.library();
        // A music drive that is away holds no songs anywhere: that is no proof of a deletion.
        auto [drive, unseen] = present.try_emplace(library.music, false);
        if (unseen) drive->second = files::canList(library.music);
        if (!drive->second) continue;
        const bool fill = copy.kind == "fill";
        const std::string libDir = fill && copy.libDir ? text::nfc(text::clean(*copy.libDir)) : std::string();
        const std::vector<std::string> names = fill ? std::vector<std::string>() : text::artistNames(copy.artist);
        bool emptied = false;
        for (const DeletedFolder& f : folders) {
            if (f.root != library.music || f.at <= copy.doneAt) continue;
            if (fill) {
                if (!copy.libDir || libDir != f.nfcRel) continue;
            } else {
                // The artist test first: it is cheap, and most folders fail it.
                const bool artist = std::any_of(names.begin(), names.end(),
                                                [&](const std::string& n) { return f.band.find(n) != std::string::npos; });
                if (!artist || !text::sameAlbum(f.last, copy.title)) continue;
            }
            const std::string path = library.music + "/" + f.rel;
            auto [it, fresh] = songless.try_emplace(path, false);
            if (fresh) it->second = libraries::audioNames(path).empty();
            if (it->second) {
                emptied = true;
                break;
            }
        }
        if (!emptied) continue;
        jobs::change(live, [](Job& j) {
            if (j.state != "in_library" && j.state != "needs_review") return;
            j.state = "deleted";
            j.note = "Deleted from your library";
        });
    }
}

void libraryChanged() {
    libraries::indexLibrary();
    markDeleted();
}

}  // namespace groovance::deletes
