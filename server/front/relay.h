// The Navidrome relay: narrow header lists both ways, text compressed on the fly, audio streamed.
#pragma once

#include <chrono>
#include <string>

#include "base/error.h"
#include "base/serve.h"

namespace groovance::relay {

// Builds the relay once. Fails when NAVIDROME_URL cannot be parsed as a URL.
[[nodiscard]] Result<http::Handler> navidromeProxy();

// A song's length from Navidrome's database: 0 when unknown, at most six hours.
[[nodiscard]] std::chrono::seconds songLength(const std::string& songID);

}  // namespace groovance::relay
