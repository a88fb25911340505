// Copies of albums and songs from one library into another person's, and song downloads.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "server/core/call.h"
#include "server/music/db.h"

namespace groovance::copies {

// The hidden name a song copied into an album folder has until it is whole: ".copying-<copy id>".
// One a killed copy left is no song and no file of the user's.
inline constexpr std::string_view kPartPrefix = ".copying-";

// Copies the album's songs, as Navidrome lists them, and their cover pictures into the target
// library through its copy queue.
[[nodiscard]] Result<> copyAlbum(std::string_view albumId, const Library& target);
// Copies one song: straight into the target's folder of its album when there is one (written under
// a hidden temporary name and renamed into place, never over a song already there), else through
// the copy queue.
[[nodiscard]] Result<> copySong(std::string_view songId, const Library& target);
// Checks Navidrome's file rows (file path, library path, ...) and answers the library folder they
// come from.
[[nodiscard]] Result<std::string> copyFrom(const std::vector<db::Row>& rows, const Library& target);
// Builds the copy in a fresh folder of the staging folder with `fill`, then renames it into the
// target's copy queue in one step, never over a folder waiting there. The folder is gone again on
// every way out.
[[nodiscard]] Result<> handOver(std::string_view artist, std::string_view title, const Library& target,
                                const std::function<Result<>(const std::string&)>& fill);
// The name the hand-over folder gets in the copy queue: "<artist> - <title> (<id>)" with the copy's
// id (no two copies under way share one), safe as one file name of at most 255 bytes.
[[nodiscard]] std::string handOverName(std::string_view artist, std::string_view title, std::string_view id);

// The content type of a song download, by its extension.
[[nodiscard]] std::string_view audioType(std::string_view ext);

[[nodiscard]] Result<Answer> copyRoute(Call& c);      // POST /api/copy
[[nodiscard]] Result<Answer> downloadRoute(Call& c);  // GET /dl/album/<id>[/<n>]

}  // namespace groovance::copies
