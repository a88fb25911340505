/*
 * Repeats write until the whole buffer is out, as one call may take only part of it.
 */
#include "server/imports/spool.h"

#include <cerrno>

namespace groovance::uploads::spool {

Result<> writeAll(int fd, const char* data, std::size_t size, const std::string& path) {
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            // Interrupted before any byte was written: try the same bytes again.
            if (errno == EINTR) continue;
            return std::unexpected(files::osError("write", path, errno));
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return {};
}

}  // namespace groovance::uploads::spool
