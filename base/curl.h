// The one curl client of every program: libcurl started once, the pool of open connections
// transfers share, a transfer run on it, and the one place a curl code becomes text.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

#include <curl/curl.h>

namespace groovance {

// A fresh easy handle, libcurl started first; nullptr when out of memory. The caller cleans it up.
[[nodiscard]] CURL* startEasy();

// Open connections kept between transfers: libcurl multi handles, each lent to one transfer at a
// time, each keeping at most `perCache` idle connections; at most `keep` of them are kept idle.
// Thread-safe.
class Connections {
public:
    Connections(std::size_t keep, long perCache);
    Connections(const Connections&) = delete;
    Connections& operator=(const Connections&) = delete;

    [[nodiscard]] CURLM* take();  // nullptr when out of memory
    void give(CURLM* multi);

private:
    std::mutex lock;
    std::vector<CURLM*> idle;
    std::size_t keep;
    long perCache;
};

// Runs `easy` to its end, as curl_easy_perform does, on a connection cache taken from `pool`.
// `easy` must come fresh from curl_easy_init and serve this one transfer: libcurl 7.88 keeps a
// pointer to the previous answer's last header in a handle (even across curl_easy_reset), and an
// answer whose first header line begins with a blank then frees it twice. Connections, which
// hold no such state, are what is reused.
[[nodiscard]] CURLcode perform(Connections& pool, CURL* easy);

// The text of a failed transfer: the handle's own message (`errorBuffer`, trailing line ends
// dropped) when it wrote one, else libcurl's text for the code.
[[nodiscard]] std::string curlCause(CURLcode code, const char* errorBuffer);

}  // namespace groovance
