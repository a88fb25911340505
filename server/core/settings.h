// Process-wide configuration: set once during start-up, read-only afterwards (no lock needed).
#pragma once

#include <string>

namespace groovance {

struct Settings {
    std::string code;       // GROOVANCE_CODE: static files under app/public, companion scripts
    std::string data;       // GROOVANCE_DATA: state files and the log
    std::string queue;      // GROOVANCE_QUEUE
    std::string staging;    // queue + "/staging"
    std::string inbox;      // GROOVANCE_INBOX: the Import folder
    std::string python;     // GROOVANCE_PYTHON
    std::string navidromeURL;  // NAVIDROME_URL
    std::string navidromeDB;   // NAVIDROME_DB
    std::string beetsLock;     // BEETS_LOCK
    std::string libraries;     // GROOVANCE_LIBRARIES
    std::string host = "127.0.0.1";
    std::string port = "5040";

    // Service credentials: empty turns the feature off. Never logged.
    std::string spotifyClientID;
    std::string spotifyClientSecret;
    std::string geniusToken;

    // Outside-service endpoints: build defaults, overridable from the environment.
    std::string deezerAPI = "https://api.deezer.com";
    std::string spotifyAPI = "https://api.spotify.com/v1";
    std::string spotifyTokenURL = "https://accounts.spotify.com/api/token";
    std::string lrclibAPI = "https://lrclib.net";
    std::string geniusAPI = "https://api.genius.com";
    std::string geniusWeb = "https://genius.com";
};

// The one instance. Written by start-up before any task starts; tests may fill it directly.
Settings& settings();

// "groovance.log" in the data folder: the server's log file.
std::string logFile();

// Reads the optional service variables and endpoint overrides (never checked).
void readServiceSettings();

}  // namespace groovance
