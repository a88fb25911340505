// Which songs an album folder holds: the rule the album page, the uploads and the watcher share.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/music/libraries.h"

namespace groovance::holdings {

// One album's state in one library.
struct Held {
    std::string Dir;                 // the album folder, relative to the library's music folder
    std::vector<std::string> State;  // per wanted title, in order: "have" or "missing"
    std::int64_t Have = 0;

    [[nodiscard]] std::int64_t missing() const { return static_cast<std::int64_t>(State.size()) - Have; }
};

// Which of the wanted titles the album's folder holds; nullopt when there is no folder. A file
// serves at most one title, taken in file order by the first title it fits.
[[nodiscard]] std::optional<Held> albumTracks(std::string_view artist, std::string_view title,
                                              const std::vector<std::string>& wanted, const libraries::Library& library);

}  // namespace groovance::holdings
