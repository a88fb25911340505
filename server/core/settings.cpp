#include "server/core/settings.h"

#include <cstdlib>

namespace groovance {

Settings& settings() {
    static Settings s;
    return s;
}

namespace {
void take(const char* name, std::string& into) {
    if (const char* v = std::getenv(name); v && *v) into = v;
}
}  // namespace

void readServiceSettings() {
    auto& s = settings();
    if (const char* v = std::getenv("SPOTIFY_CLIENT_ID")) s.spotifyClientID = v;
    if (const char* v = std::getenv("SPOTIFY_CLIENT_SECRET")) s.spotifyClientSecret = v;
    if (const char* v = std::getenv("GENIUS_ACCESS_TOKEN")) s.geniusToken = v;
    take("GROOVANCE_DEEZER_API", s.deezerAPI);
    take("GROOVANCE_SPOTIFY_API", s.spotifyAPI);
    take("GROOVANCE_SPOTIFY_TOKEN", s.spotifyTokenURL);
    take("GROOVANCE_LRCLIB_API", s.lrclibAPI);
    take("GROOVANCE_GENIUS_API", s.geniusAPI);
    take("GROOVANCE_GENIUS_WEB", s.geniusWeb);
}

}  // namespace groovance
