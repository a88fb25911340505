// File operations the server shares: whole writes, never-overwriting copies, the Trash, errno messages.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace groovance::files {

// The error for a failed system call, worded as "<op> <path>: <cause>", the cause being the
// lower-case system text ("open /x/y: no such file or directory"). The only reader of errno codes.
[[nodiscard]] Error osError(std::string_view op, std::string_view path, int errnum);
// Two-path form: "rename <from> <to>: <cause>".
[[nodiscard]] Error osError(std::string_view op, std::string_view from, std::string_view to, int errnum);

// Writes `bytes` to path + ".tmp" (mode 0644), flushes it to disk and renames it over `path`, so
// readers see the old or the new content, never part of either. The first error is returned; the
// temporary file is left behind after a failure.
[[nodiscard]] Result<> writeWhole(const std::string& path, std::string_view bytes);

// Copies one file (links as source followed), never overwriting: an existing destination fails with
// "open <dst>: file exists" and is left untouched. Clones copy-on-write where the file system can,
// else copies the bytes. A failed copy or close removes the destination and returns the errors,
// one per line.
[[nodiscard]] Result<> copyFile(const std::string& src, const std::string& dst);

// Moves a file or folder to the Trash. Failure: "Could not move to the Trash: <reason>", or
// "Could not move to the Trash: no reason given".
[[nodiscard]] Result<> trash(const std::string& path);

// The whole file. Failures: "open <path>: ...", "read <path>: ...".
[[nodiscard]] Result<std::string> readFile(const std::string& path);

// What stat (following links) says of a path; nullopt when it cannot be stat'ed.
struct Info {
    std::int64_t size = 0;
    std::int64_t modNanos = 0;  // modification time, nanoseconds since the Unix epoch
    bool regular = false;
    bool dir = false;
};
[[nodiscard]] std::optional<Info> info(const std::string& path);

// Whether anything is at the path (links followed: a dangling link is nothing).
[[nodiscard]] bool exists(const std::string& path);
// Whether anything is at the path itself (links not followed: a dangling link is something).
[[nodiscard]] bool lexists(const std::string& path);

// The absolute path with every link, "." and ".." resolved; "" when it cannot be resolved (errno
// then says why).
[[nodiscard]] std::string realPath(const std::string& path);

// Whether the path is a folder (links followed).
[[nodiscard]] bool isDir(const std::string& path);
// Whether the folder can be opened for listing (links followed): a drive that is away cannot.
[[nodiscard]] bool canList(const std::string& path);
// The size of a regular file (links followed); nullopt for anything else or nothing.
[[nodiscard]] std::optional<std::int64_t> fileSize(const std::string& path);
// The modification time of a regular file in nanoseconds since the epoch; nullopt otherwise.
[[nodiscard]] std::optional<std::int64_t> modTime(const std::string& path);

// One folder entry; `dir` is for the entry itself (a link to a folder is not a folder).
struct Entry {
    std::string name;
    bool dir = false;
};
// Every entry of a folder, hidden ones included, sorted by name. Failure: "open <path>: ...".
[[nodiscard]] Result<std::vector<Entry>> listDir(const std::string& path);

// Creates a folder and any missing parents (like mkdir -p); an existing folder is success.
// Failure: "mkdir <folder>: <cause>", naming the folder that could not be made.
[[nodiscard]] Result<> makeDirs(const std::string& path, mode_t mode = 0755);

// Removes a file, a link or an empty folder. Failure: "remove <path>: <cause>".
[[nodiscard]] Result<> remove(const std::string& path);

// Removes a path and everything under it, never following links; a missing path is success.
// Keeps going past failures and returns the first ("unlinkat <path>: ...", "open <path>: ...").
[[nodiscard]] Result<> removeAll(const std::string& path);

// Renames within one file system. Failure: "rename <from> <to>: <cause>".
[[nodiscard]] Result<> renameFile(const std::string& from, const std::string& to);

// Renames within one file system, never replacing: an existing `to` fails with
// "rename <from> <to>: file exists" and is left as it is. Where the file system cannot rename
// without replacing, a file is linked under the new name and its old name removed, and a folder is
// renamed only when nothing is at `to`.
[[nodiscard]] Result<> renameNew(const std::string& from, const std::string& to);

// Removes every entry in a folder, hidden ones included, keeping the folder; errors are ignored.
void clearFolder(const std::string& path);

}  // namespace groovance::files
