// The songs a delete request targets, as Navidrome's database lists them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace groovance::deletes {

// One song file of a target as Navidrome lists it: its id and its path relative to the library.
struct ndFile {
    std::string id;
    std::string rel;
};
// The songs of a "song", "album" or "artist" in the library whose music folder is root, not
// marked missing. Failure: "unknown kind", or the database's.
[[nodiscard]] Result<std::vector<ndFile>> ndFiles(std::string_view kind, std::string_view target,
                                                  const std::string& root);
// True when Navidrome still lists any of these songs, or cannot be asked.
[[nodiscard]] bool stillThere(const std::vector<std::string>& ids);

}  // namespace groovance::deletes
