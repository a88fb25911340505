/*
 * Sends each log line to standard output, then appends it to the file that the stored function
 * names, if any. One mutex guards both that function and the writes, so lines of different threads
 * do not mix. The file is opened and closed for each line.
 */
#include "base/log.h"

#include <fcntl.h>
#include <unistd.h>

#include <ctime>
#include <mutex>
#include <utility>

namespace groovance {

namespace {
std::mutex logLock;
// Never destroyed: a detached thread may log while the process exits. REQUIRES: logLock held.
std::function<std::string()>& logPlace() {
    static auto& where = *new std::function<std::string()>;
    return where;
}

void writeAll(int fd, std::string_view s) {
    while (!s.empty()) {
        // A write may take only part of the text; the loop goes on with the rest.
        ssize_t n = ::write(fd, s.data(), s.size());
        if (n <= 0) return;
        s.remove_prefix(static_cast<std::size_t>(n));
    }
}
}  // namespace

void setLogFile(std::function<std::string()> where) {
    std::lock_guard lock(logLock);
    logPlace() = std::move(where);
}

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
    // Runs with logLock held, which is not recursive: the function must not log or call setLogFile
    // itself.
    const std::string file = logPlace() ? logPlace()() : std::string();
    if (file.empty()) return;
    int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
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
