// The libraries file, each library's folders, and the in-memory index of the album folders on disk.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace groovance::libraries {

// One library of the libraries file: a music folder, one folder per artist, and its queue folders.
struct Library {
    std::string key;       // the libraries-file map key; not a JSON field
    std::string name;      // display name, used in messages
    std::string music;     // cleaned on load; the library's path in the music server
    bool apple = false;    // the Music app's media folder: never created by the server
    std::string filing;    // "apple": the Music app's naming scheme; anything else the import side's
    std::string beetsDb;
    std::string beetsLog;
    std::string ready;     // queue folder for matched album imports
    std::string asis;      // queue folder for imports taken as they are
    std::string fill;      // queue folder for songs completing an album already there
    std::string copy;      // queue folder for albums and songs copied from another library
    std::string add;       // queue folder for loose files added by the owner

    // A folder key as this library's filing scheme would write the name: plain(name), or for the
    // "apple" scheme plain of the NFC name with forbidden characters as "_", trimmed, cut to 40
    // characters.
    std::string oldName(std::string_view name) const;

    // True when the album folder name stands for the album title in this library.
    bool isAlbum(std::string_view folder, std::string_view title) const;

    static constexpr auto jsonFields() {
        return std::tuple{json::field("name", &Library::name),         json::field("music", &Library::music),
                          json::field("apple", &Library::apple),       json::field("filing", &Library::filing),
                          json::field("beetsDb", &Library::beetsDb),   json::field("beetsLog", &Library::beetsLog),
                          json::field("ready", &Library::ready),       json::field("asis", &Library::asis),
                          json::field("fill", &Library::fill),         json::field("copy", &Library::copy),
                          json::field("add", &Library::add)};
    }
};

// One person's rights: their own library and what they may do.
struct Person {
    std::string lib;        // key of the person's own library
    bool all = false;       // sees and manages every library (the owner)
    bool wishOnly = false;  // may only wish for albums, not import

    static constexpr auto jsonFields() {
        return std::tuple{json::field("lib", &Person::lib), json::field("all", &Person::all),
                          json::field("wishOnly", &Person::wishOnly)};
    }
};

// Reads the libraries file at path and replaces the loaded libraries and people; empties the
// index. Fails with the read error ("open <path>: ..."), the decoder's error, or
// "<path> has no main library"; nothing is replaced then.
// REQUIRES: no other thread uses the libraries (start-up, or a test).
[[nodiscard]] Result<> loadLibraries(const std::string& path);

// The loaded libraries: "main" first, then by key in byte order. Read-only after start-up.
const std::vector<Library>& libraryList();

// The library with key "main". REQUIRES: loadLibraries succeeded.
const Library& mainLibrary();

// The library whose music folder is exactly this cleaned path, or nullptr.
const Library* libraryAt(std::string_view music);
// The library with this key, or nullptr.
const Library* libNamed(std::string_view key);

// User name (the music server's account name) to Person, the names as the libraries file spells them.
const std::map<std::string, Person>& people();

// The people-map entry for a music-server user name, or nullptr. Names are compared as the music
// server compares them: ASCII letters without regard to case, every other byte exactly; an entry
// spelt exactly as `user` wins over one that differs only in case.
const Person* personNamed(std::string_view user);

// The names of a folder's entries in byte order; what could be read of an unreadable folder,
// usually nothing.
std::vector<std::string> names(const std::string& folder);

// True when the name's extension is one of the audio extensions.
bool isAudio(std::string_view name);

// True for the picture files Navidrome takes for an album's cover ("cover", "folder" or "front"
// as jpg, jpeg, png, webp, gif or bmp, in any letter case).
bool isCoverPicture(std::string_view name);

// names(folder) that are audio file names, hidden ones included.
std::vector<std::string> audioNames(const std::string& folder);

// Rebuilds the index of every library from disk. The disk is read without the index lock; each
// library's new map is swapped in under the write lock, so readers never see a half-built map.
void indexLibrary();

// True when the index holds a folder for the album in the library's folder of that artist. No
// disk access; false for a library not indexed yet.
bool inLibrary(std::string_view artist, std::string_view title, const Library& library);

// The full path of the album's folder in the library, read from disk (a band folder whose key
// starts with the artist's key and a blank is searched too); "" when there is none.
std::string libraryFolder(std::string_view artist, std::string_view title, const Library& library);

}  // namespace groovance::libraries
