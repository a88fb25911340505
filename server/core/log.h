// The server's one log: UTC time, a blank, the message; to standard output and "groovance.log".
#pragma once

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

// "groovance.log" in the data folder.
std::string logFile();

// "YYYY/MM/DD HH:MM:SS " in local time, the prefix of fatal messages on standard error.
std::string localStamp();

}  // namespace groovance
