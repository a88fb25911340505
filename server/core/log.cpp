/*
 * Builds each line in full, then writes it to standard output and the log file under one lock, so
 * lines from different threads do not mix.
 */
#include "server/core/log.h"

#include <fcntl.h>
#include <unistd.h>

#include <ctime>
#include <mutex>

#include "server/core/settings.h"

namespace groovance {

namespace {
std::mutex logLock;

void writeAll(int fd, std::string_view s) {
    while (!s.empty()) {
        // write may accept only part of the text, so the loop goes on with the rest; an error
        // drops what is left.
        ssize_t n = ::write(fd, s.data(), s.size());
        if (n <= 0) return;
        s.remove_prefix(static_cast<std::size_t>(n));
    }
}
}  // namespace

std::string logFile() { return settings().data + "/groovance.log"; }

void logLine(std::string_view message) {
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S ", &tm);
    std::string line = stamp;
    line += message;
    line += '\n';

    std::lock_guard lock(logLock);
    writeAll(STDOUT_FILENO, line);
    // Opened anew for each line, so a log file that was moved away is created again.
    int fd = ::open(logFile().c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return;
    writeAll(fd, line);
    ::close(fd);
}

std::string localStamp() {
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    localtime_r(&t, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &tm);
    return stamp;
}

}  // namespace groovance
