// Writing a received body to its ".part" file: the file that removes itself unless the upload
// landed, and the writer thread that writes chunks while the next ones arrive.
#pragma once

#include <unistd.h>

#include <array>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/files.h"

namespace groovance::uploads::spool {

// A body is received and written in pieces of this size.
inline constexpr std::size_t kChunk = 1 << 20;

// Closes a descriptor and removes the ".part" file unless the upload landed.
struct PartFile {
    std::string path;
    int fd = -1;
    bool keep = false;
    PartFile(std::string p, int f) : path(std::move(p)), fd(f) {}
    PartFile(const PartFile&) = delete;
    PartFile& operator=(const PartFile&) = delete;
    ~PartFile() {
        if (fd >= 0) ::close(fd);
        if (!keep) (void)files::remove(path);  // best effort: a refused file leaves no ".part"
    }
};

// Writes all of `data` to `fd`; the failure names `path` ("write <path>: ...").
[[nodiscard]] Result<> writeAll(int fd, const char* data, std::size_t size, const std::string& path);

// Writes a body's chunks on a thread of its own, in order, while the next ones arrive: receiving
// and writing each copy every byte, and overlapped they take about half the time. Holds at most
// kSlots chunks of kChunk bytes, whatever the file's size.
class Spooler {
  public:
    Spooler(int fd, const std::string& path) : fd_(fd), path_(path) {
        for (auto& slot : slots_) {
            slot = std::make_unique_for_overwrite<char[]>(kChunk);
            free_.push_back(slot.get());
        }
        thread_ = std::thread([this] { run(); });
    }
    Spooler(const Spooler&) = delete;
    Spooler& operator=(const Spooler&) = delete;
    // Leaves what is not written yet unwritten.
    ~Spooler() {
        {
            std::lock_guard lock(mutex_);
            abandoned_ = true;
        }
        (void)finish();
    }
    // A free chunk of kChunk bytes, once the writer has one; null once a write failed.
    [[nodiscard]] char* next() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return failed_ || !free_.empty(); });
        if (failed_) return nullptr;
        char* chunk = free_.back();
        free_.pop_back();
        return chunk;
    }
    void put(char* chunk, std::size_t size) {
        {
            std::lock_guard lock(mutex_);
            full_.emplace_back(chunk, size);
        }
        changed_.notify_all();
    }
    // Waits until every chunk put is written; the first write failure.
    [[nodiscard]] Result<> finish() {
        {
            std::lock_guard lock(mutex_);
            ending_ = true;
        }
        changed_.notify_all();
        if (thread_.joinable()) thread_.join();
        if (failed_) return std::unexpected(*failed_);
        return {};
    }

  private:
    void run() {
        std::unique_lock lock(mutex_);
        for (;;) {
            changed_.wait(lock, [this] { return ending_ || !full_.empty(); });
            if (full_.empty() || abandoned_ || failed_) return;
            auto [chunk, size] = full_.front();
            full_.pop_front();
            lock.unlock();
            auto wrote = writeAll(fd_, chunk, size, path_);
            lock.lock();
            if (!wrote) failed_ = wrote.error();
            free_.push_back(chunk);
            changed_.notify_all();
        }
    }
    static constexpr std::size_t kSlots = 3;
    const int fd_;
    const std::string path_;
    std::array<std::unique_ptr<char[]>, kSlots> slots_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<char*> free_;
    std::deque<std::pair<char*, std::size_t>> full_;
    std::optional<Error> failed_;
    bool ending_ = false;
    bool abandoned_ = false;
    std::thread thread_;
};

}  // namespace groovance::uploads::spool
