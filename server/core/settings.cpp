/*
 * Creates the shared settings on first use, points the log at the data folder, and lets
 * environment variables replace the service credentials and endpoints.
 */
#include "server/core/settings.h"

#include <cstdlib>

#include "base/log.h"

namespace groovance {

Settings& settings() {
    // The server's log follows the data folder from the first use of the settings on.
    static Settings& s = []() -> Settings& {
        static Settings made;
        // Passes the function, not its result: calling logFile here would enter settings again
        // while its static is still being initialised.
        setLogFile(logFile);
        return made;
    }();
    return s;
}

std::string logFile() { return settings().data + "/groovance.log"; }

namespace {
void take(const char* name, std::string& into) {
    if (const char* v = std::getenv(name); v && *v) into = v;
}
}  // namespace

void readServiceSettings() {
    auto& s = settings();
    // A credential set to empty counts and turns its feature off; take ignores an empty value.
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
