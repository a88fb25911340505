/*
 * Provides the process-wide locks, the clock and ids, and the file steps that restoreFile builds
 * on. That template calls readStateText first and turns to setAside only when the text fails to
 * decode.
 */
#include "server/state/state.h"

#include <sys/random.h>

#include <chrono>

#include "base/files.h"
#include "base/log.h"

namespace groovance::state {

namespace {

// Digits come out lowest first, so each is put in front: 71 is 1 * 36 + 35 and gives "1z". The do
// loop runs once even for 0, which gives "0".
std::string base36(std::uint64_t n) {
    static constexpr char digits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    std::string out;
    do {
        out.insert(out.begin(), digits[n % 36]);
        n /= 36;
    } while (n);
    return out;
}

}  // namespace

std::mutex& saveLock() {
    static std::mutex m;
    return m;
}

std::mutex& stateLock() {
    static std::mutex m;
    return m;
}

std::int64_t now() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::string stamp() { return base36(static_cast<std::uint64_t>(now())); }

std::string newID() {
    unsigned char bytes[3] = {};
    // getrandom may return fewer bytes than asked, or -1 when a signal interrupts it, so the loop
    // goes on until all three are filled.
    for (std::size_t got = 0; got < sizeof bytes;) {
        ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
        if (n > 0) got += static_cast<std::size_t>(n);
    }
    static constexpr char hex[] = "0123456789abcdef";
    std::string id = stamp();
    for (unsigned char b : bytes) {
        id += hex[b >> 4];
        id += hex[b & 15];
    }
    return id;
}

bool readStateText(const std::string& path, std::string& text) {
    auto got = files::readFile(path);
    if (!got) return false;
    text = std::move(*got);
    return true;
}

void setAside(const std::string& path, const Error& e, std::string_view label) {
    logf("{}: {}", label.empty() ? std::string_view(path) : label, e.message);
    // A failed rename is only logged; the caller carries on.
    if (auto r = files::renameFile(path, path + ".unreadable"); !r) logf("{}", r.error().message);
}

}  // namespace groovance::state
