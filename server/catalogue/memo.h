// A bounded in-memory cache whose lookups say how old an entry they accept.
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

namespace groovance {

using memoClock = std::chrono::steady_clock;

template <class V>
struct memoItem {
    memoClock::time_point at;
    V v;
};

// A bounded in-memory cache. The lifetime is not stored: each lookup says how old an entry it
// accepts. Thread-safe; its lock is held only for the map operation.
template <class V>
class memo {
public:
    explicit memo(std::size_t limit) : limit(limit) {}

    // The clock of store times and ages. Replace it only before the cache is shared (tests do).
    memoClock::time_point (*now)() = &memoClock::now;

    // The value under `key` when less than `maxAge` has passed since it was stored. A stale entry
    // is not returned but stays until replaced or evicted.
    [[nodiscard]] std::optional<V> get(const std::string& key, memoClock::duration maxAge) {
        std::lock_guard hold(lock);
        auto it = items.find(key);
        if (it == items.end() || now() - it->second.at >= maxAge) return std::nullopt;
        return it->second.v;
    }

    // Stores `v` under `key` now, replacing any entry. Over the limit, exactly one entry goes:
    // the one stored longest ago.
    void put(const std::string& key, V v) {
        std::lock_guard hold(lock);
        auto [stored, fresh] = items.insert_or_assign(key, memoItem<V>{now(), std::move(v)});
        (void)fresh;
        if (items.size() <= limit) return;
        auto oldest = stored;
        for (auto it = items.begin(); it != items.end(); ++it)
            if (it->second.at < oldest->second.at) oldest = it;
        items.erase(oldest);
    }

    [[nodiscard]] std::size_t size() {
        std::lock_guard hold(lock);
        return items.size();
    }

    void clear() {
        std::lock_guard hold(lock);
        items.clear();
    }

private:
    std::mutex lock;
    std::unordered_map<std::string, memoItem<V>> items;
    std::size_t limit;
};

}  // namespace groovance
