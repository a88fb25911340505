// Carrying delete requests out: the songs Navidrome lists for a target, the files, the folders
// they leave empty, beets and Navidrome, and the delete runner that takes due requests in turn.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "server/deletions/deletes.h"
#include "server/deletions/targets.h"
#include "server/music/libraries.h"

namespace groovance::deletes {

// The absolute path of a song of the library at root. Failure "path outside the library: <rel>"
// unless root is a library's music folder and the path lies inside it.
[[nodiscard]] Result<std::string> libPath(const std::string& root, std::string_view rel);
// True when the folder can be listed and holds nothing but what a deletion may tidy away with its
// last song: cover pictures ("cover", "folder" or "front" .jpg, .jpeg, .png), the import side's
// "crate.json", "crate.failed" and "result.json", ".DS_Store", AppleDouble "._" files and empty
// folders. Any other file, a song of any format, a link to a folder, keeps the folder.
[[nodiscard]] bool noSongsIn(const std::string& folder);
// The ids of the beets items stored for each song path (relative to root), in the order given;
// none when the library has no beets database. Failure: the database's.
[[nodiscard]] Result<std::vector<std::vector<std::int64_t>>> beetsItemsOf(const std::vector<std::string>& rels,
                                                                          const std::string& root);
// Makes the beets database of the library at root forget the moved songs, and albums left
// without songs, in one transaction. Answers how many songs are forgotten: those it found, and
// the `known` ids (items found for these songs before, which an earlier run may have forgotten
// already), each once.
[[nodiscard]] Result<std::int64_t> beetsForget(const std::vector<std::string>& moved, const std::string& root,
                                               const std::vector<std::int64_t>& known = {});
// Runs `work` holding the import side's beets lock, waiting for it up to 30 minutes; the
// request's note tells the user after 1.5 seconds.
[[nodiscard]] Result<> withBeetsLock(const std::shared_ptr<Delete>& request, const std::function<Result<>()>& work);
// The removal itself, run holding the beets lock. Before anything goes, the request's plan (each
// song's path and its beets items) is written to "deletes.json"; a request that has a plan already
// (a run cut short) works from it and `songs` is not used. Then each planned file (to the Trash for
// a Music-app library; one already gone counts as removed, each file once in `moved`), the folders
// left without songs and then their parents left empty, then beets. The file's folder, links
// resolved, must lie inside the music folder; a link is removed itself, never what it leads to.
[[nodiscard]] Result<> removeSongs(const std::shared_ptr<Delete>& request, const Library& library,
                                   const std::vector<ndFile>& songs);
// Carries one request out: the files, the folders they leave empty, beets, Navidrome.
[[nodiscard]] Result<> run(const std::shared_ptr<Delete>& request);
// One pass of the runner: takes the next request that is due, if any, and carries it out.
// Answers whether there was one.
bool runNext();
// Removes finished requests older than 30 days; writes "deletes.json" when any went.
void prune();
// Starts the delete runner: prunes every six hours (first at once) and runs due requests one at a
// time, looking every 500 ms.
void runDeletes();

}  // namespace groovance::deletes
