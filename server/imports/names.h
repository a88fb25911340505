// Names of received files and folders made safe for the stage folder.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace groovance::uploads::names {

// What a file being received is called until it has landed: its name and this.
inline constexpr std::string_view kPart = ".part";

// A received file's name made safe as one file name: \ / : and controls become "_", a leading run
// of dots one "_", invalid UTF-8 bytes U+FFFD; the last 180 characters are kept, and fewer when
// the name and ".part" would not fit in 255 bytes.
[[nodiscard]] std::string cleanName(std::string_view name);

// The folders of an `add` job's file below its stage folder, from the client's `dir`: each part
// cleaned like a name, trimmed (a leading run of dots the trim bares becomes "_" too), at most 100
// characters and 255 bytes, the import side's file names ("crate.json", "crate.failed",
// "result.json", in any case) given a leading "_", empty parts dropped, the last four kept.
[[nodiscard]] std::vector<std::string> folderParts(std::string_view dir);

}  // namespace groovance::uploads::names
