#include "base/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <gio/gio.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace groovance::files {

Error osError(std::string_view op, std::string_view path, int errnum) {
    // strerrordesc_np: thread-safe and never translated, so messages read the same everywhere.
    const char* text = strerrordesc_np(errnum);
    std::string cause = text ? text : "errno " + std::to_string(errnum);
    cause[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(cause[0])));
    std::string message;
    message.append(op).append(" ").append(path).append(": ").append(cause);
    return Error{.status = 0, .message = std::move(message)};
}

Error osError(std::string_view op, std::string_view from, std::string_view to, int errnum) {
    std::string both;
    both.append(from).append(" ").append(to);
    return osError(op, both, errnum);
}

namespace {

// The failure of the system call that just returned.
std::unexpected<Error> lastError(std::string_view op, std::string_view path) {
    return std::unexpected(osError(op, path, errno));
}

struct Fd {
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
    // Hands the descriptor over for a close whose outcome matters.
    int release() { return std::exchange(fd, -1); }
};

// 0, or the errno of the write that failed.
int writeAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return 0;
}

// Copies the rest of `in` to `out`: in the kernel where it can, else through a buffer.
Result<> copyBytes(int in, const std::string& src, int out, const std::string& dst) {
    bool copied = false;
    for (;;) {
        ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, 1 << 30, 0);
        if (n > 0) {
            copied = true;
            continue;
        }
        if (n == 0 && copied) return {};
        if (n < 0 && errno == EINTR) continue;
        // Unsupported here, or 0 at once (some file systems report nothing for files with data):
        // both offsets stand where the kernel stopped, so the plain copy carries on from there.
        break;
    }
    std::vector<char> buffer(128 * 1024);
    for (;;) {
        ssize_t n = ::read(in, buffer.data(), buffer.size());
        if (n == 0) return {};
        if (n < 0) {
            if (errno == EINTR) continue;
            return lastError("read", src);
        }
        if (int e = writeAll(out, buffer.data(), static_cast<std::size_t>(n)))
            return std::unexpected(osError("write", dst, e));
    }
}

// Removes `name` in the folder open as `parent` (`shown` is its path for messages), descending
// through descriptors opened with O_NOFOLLOW so a link is removed, never followed. Keeps going past
// failures; returns the first.
std::optional<Error> removeAt(int parent, const char* name, const std::string& shown) {
    if (::unlinkat(parent, name, 0) == 0 || errno == ENOENT) return std::nullopt;
    int unlinkErr = errno;
    struct stat st {};
    if (::fstatat(parent, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return std::nullopt;
        return osError("unlinkat", shown, unlinkErr);
    }
    if (!S_ISDIR(st.st_mode)) return osError("unlinkat", shown, unlinkErr);

    int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return std::nullopt;
        return osError("open", shown, errno);
    }
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
        int e = errno;
        ::close(fd);
        return osError("open", shown, e);
    }
    std::optional<Error> first;
    std::vector<std::string> names;
    for (;;) {
        errno = 0;
        dirent* d = ::readdir(dir);
        if (!d) {
            if (errno != 0) first = osError("readdirent", shown, errno);
            break;
        }
        if (std::strcmp(d->d_name, ".") != 0 && std::strcmp(d->d_name, "..") != 0) names.emplace_back(d->d_name);
    }
    for (const auto& n : names) {
        auto e = removeAt(::dirfd(dir), n.c_str(), shown + "/" + n);
        if (e && !first) first = std::move(e);
    }
    ::closedir(dir);
    if (::unlinkat(parent, name, AT_REMOVEDIR) != 0 && errno != ENOENT && !first)
        first = osError("unlinkat", shown, errno);
    return first;
}

}  // namespace

Result<> writeWhole(const std::string& path, std::string_view bytes) {
    const std::string tmp = path + ".tmp";
    Fd f(::open(tmp.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0644));
    if (f.fd < 0) return lastError("open", tmp);
    if (int e = writeAll(f.fd, bytes.data(), bytes.size())) return std::unexpected(osError("write", tmp, e));
    // On disk before the rename: a crash must not leave a short file under the real name.
    if (::fsync(f.fd) != 0) return lastError("sync", tmp);
    if (::close(f.release()) != 0) return lastError("close", tmp);
    if (::rename(tmp.c_str(), path.c_str()) != 0) return std::unexpected(osError("rename", tmp, path, errno));
    return {};
}

Result<> copyFile(const std::string& src, const std::string& dst) {
    Fd in(::open(src.c_str(), O_RDONLY | O_CLOEXEC));
    if (in.fd < 0) return lastError("open", src);
    // O_EXCL is what guarantees never overwriting, also against a racing creator.
    int out = ::open(dst.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0644);
    if (out < 0) return lastError("open", dst);

    Result<> copied;
    if (::ioctl(out, FICLONE, in.fd) != 0) copied = copyBytes(in.fd, src, out, dst);
    std::optional<Error> closeErr;
    if (::close(out) != 0) closeErr = osError("close", dst, errno);
    if (copied && !closeErr) return {};

    ::unlink(dst.c_str());  // a partial copy must not pass for the file
    std::string message;
    if (!copied) message = copied.error().message;
    if (closeErr) message += (message.empty() ? "" : "\n") + closeErr->message;
    return failure(std::move(message));
}

Result<> trash(const std::string& path) {
    g_autoptr(GFile) file = g_file_new_for_path(path.c_str());
    g_autoptr(GError) error = nullptr;
    if (g_file_trash(file, nullptr, &error)) return {};
    std::string reason = error && error->message && *error->message ? error->message : "no reason given";
    return failure("Could not move to the Trash: " + reason);
}

Result<std::string> readFile(const std::string& path) {
    Fd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (f.fd < 0) return lastError("open", path);
    std::string out;
    struct stat st {};
    if (::fstat(f.fd, &st) == 0 && st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
    char buffer[64 * 1024];
    for (;;) {
        ssize_t n = ::read(f.fd, buffer, sizeof buffer);
        if (n == 0) return out;
        if (n < 0) {
            if (errno == EINTR) continue;
            return lastError("read", path);
        }
        out.append(buffer, static_cast<std::size_t>(n));
    }
}

std::optional<Info> info(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return Info{.size = st.st_size,
                .modNanos = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec,
                .regular = S_ISREG(st.st_mode),
                .dir = S_ISDIR(st.st_mode)};
}

bool exists(const std::string& path) { return info(path).has_value(); }

bool lexists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

std::string realPath(const std::string& path) {
    char* real = ::realpath(path.c_str(), nullptr);
    if (!real) return {};
    std::string out(real);
    std::free(real);
    return out;
}

bool isDir(const std::string& path) {
    auto i = info(path);
    return i && i->dir;
}

bool canList(const std::string& path) {
    DIR* d = ::opendir(path.c_str());
    if (!d) return false;
    ::closedir(d);
    return true;
}

std::optional<std::int64_t> fileSize(const std::string& path) {
    auto i = info(path);
    if (!i || !i->regular) return std::nullopt;
    return i->size;
}

std::optional<std::int64_t> modTime(const std::string& path) {
    auto i = info(path);
    if (!i || !i->regular) return std::nullopt;
    return i->modNanos;
}

Result<std::vector<Entry>> listDir(const std::string& path) {
    DIR* dir = ::opendir(path.c_str());
    if (!dir) return lastError("open", path);
    std::vector<Entry> entries;
    int readErr = 0;
    for (;;) {
        errno = 0;
        dirent* d = ::readdir(dir);
        if (!d) {
            readErr = errno;
            break;
        }
        if (std::strcmp(d->d_name, ".") == 0 || std::strcmp(d->d_name, "..") == 0) continue;
        bool isFolder = d->d_type == DT_DIR;
        if (d->d_type == DT_UNKNOWN) {
            struct stat st {};
            isFolder = ::fstatat(::dirfd(dir), d->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
        }
        entries.push_back(Entry{.name = d->d_name, .dir = isFolder});
    }
    ::closedir(dir);
    if (readErr) return std::unexpected(osError("readdirent", path, readErr));
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
    return entries;
}

Result<> makeDirs(const std::string& path, mode_t mode) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return {};
        return std::unexpected(osError("mkdir", path, ENOTDIR));
    }
    auto end = path.find_last_not_of('/');
    auto slash = end == std::string::npos ? std::string::npos : path.rfind('/', end);
    if (slash != std::string::npos) {
        auto parentEnd = path.find_last_not_of('/', slash);
        if (parentEnd != std::string::npos) TRY(makeDirs(path.substr(0, parentEnd + 1), mode));
    }
    if (::mkdir(path.c_str(), mode) != 0) {
        int e = errno;
        // Made meanwhile by someone else: still success.
        if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
        return std::unexpected(osError("mkdir", path, e));
    }
    return {};
}

Result<> remove(const std::string& path) {
    if (::unlink(path.c_str()) == 0) return {};
    int e = errno;
    if (::rmdir(path.c_str()) == 0) return {};
    if (errno != ENOTDIR) e = errno;
    return std::unexpected(osError("remove", path, e));
}

Result<> removeAll(const std::string& path) {
    if (path.empty()) return {};
    if (auto e = removeAt(AT_FDCWD, path.c_str(), path)) return std::unexpected(std::move(*e));
    return {};
}

Result<> renameFile(const std::string& from, const std::string& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) return std::unexpected(osError("rename", from, to, errno));
    return {};
}

Result<> renameNew(const std::string& from, const std::string& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
    if (int e = errno; e != EINVAL && e != ENOSYS) return std::unexpected(osError("rename", from, to, e));
    // No RENAME_NOREPLACE here: a hard link never replaces either.
    if (::link(from.c_str(), to.c_str()) == 0) {
        (void)::unlink(from.c_str());  // the file is in place; a second name left over is harmless
        return {};
    }
    const int e = errno;
    struct stat st {};
    if (e != EPERM || ::lstat(from.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return std::unexpected(osError("rename", from, to, e));
    // A folder cannot be linked. A plain rename can only replace an empty folder, which holds
    // nothing to lose.
    if (::lstat(to.c_str(), &st) == 0) return std::unexpected(osError("rename", from, to, EEXIST));
    return renameFile(from, to);
}

void clearFolder(const std::string& path) {
    auto entries = listDir(path);
    if (!entries) return;  // nothing to clear, or nothing we may: either way not the caller's problem
    for (const auto& e : *entries) (void)removeAll(path + "/" + e.name);  // what stays is harmless
}

}  // namespace groovance::files
