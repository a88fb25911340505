// A program's one log: UTC time, a blank, the message; to standard output and the log file.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace groovance {

// Writes one line under the log lock. Failures to open or write the log file are ignored.
void logLine(std::string_view message);

// fmt-style formatting; the system's %s/%d/%v formats map to {}.
template <class... A>
void logf(fmt::format_string<A...> format, A&&... args) {
    logLine(fmt::format(format, std::forward<A>(args)...));
}

// Names the log file; asked again for each line, so that the file may follow a folder that moves
// (tests move the server's data folder). Without one, or when it gives "", lines go to standard
// output only.
void setLogFile(std::function<std::string()> where);

// "YYYY/MM/DD HH:MM:SS " in local time, the prefix of fatal messages on standard error.
std::string localStamp();

}  // namespace groovance
