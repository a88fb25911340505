/*
 * Matches wanted song titles against the audio files of an album's folder and marks each one as
 * held or missing. The folder and its names come from libraries, fileKey turns each name into a
 * comparison key, and the titles then claim files in turn. A claimed file is out of the running,
 * so the order of titles and of names decides who gets a contested one.
 */
#include "server/music/holdings.h"

#include <re2/re2.h>

#include "base/text.h"

namespace groovance::holdings {

namespace {

// A file's comparison key: no extension, no leading track number (with its disc prefix), plain.
std::string fileKey(std::string_view name) {
    static const RE2 extension(R"(\.[^.]+$)");
    static const RE2 number(R"(^(\d+-)?\d+[\s.-]+)");
    // The extension must go first: "99.mp3" becomes "99", which the number pattern leaves alone
    // for want of a separator, whereas stripping "99." first would leave "mp3".
    std::string s = text::replaceFirst(extension, name, "");
    s = text::replaceFirst(number, s, "");
    return text::plain(s);
}

}  // namespace

std::optional<Held> albumTracks(std::string_view artist, std::string_view title, const std::vector<std::string>& wanted,
                                const libraries::Library& library) {
    const std::string folder = libraries::libraryFolder(artist, title, library);
    if (folder.empty()) return std::nullopt;
    Held held;
    held.Dir = text::inside(folder, library.music) ? folder.substr(library.music.size() + 1) : folder;

    struct File {
        std::string key;
        bool mayBeCut = false;  // the Music app shortens long file names to 40 characters
        bool taken = false;
    };
    std::vector<File> files;
    for (const std::string& name : libraries::audioNames(folder)) {
        const std::size_t length = text::charCount(text::nfc(name));
        files.push_back({fileKey(name), library.filing == "apple" && length >= 38 && length <= 40});
    }

    held.State.reserve(wanted.size());
    for (const std::string& t : wanted) {
        std::string core = text::coreTitle(t);
        const std::string whole = text::plain(t);
        // A core of one character or none would be found inside nearly any key.
        if (text::charCount(core) < 2) core = whole;
        const std::vector<std::string> words = text::versionWords(t);
        bool found = false;
        for (File& f : files) {
            if (f.taken) continue;
            // A cut name has lost its end, so its key need only begin the title's.
            bool fits = f.mayBeCut && whole.starts_with(f.key);
            if (!fits && f.key.find(core) != std::string::npos) {
                fits = true;
                // Version words must all be in the key too, so a plain recording does not pass for
                // a special one.
                for (const std::string& w : words)
                    if (f.key.find(w) == std::string::npos) fits = false;
            }
            if (fits) {
                f.taken = found = true;
                break;
            }
        }
        held.State.emplace_back(found ? "have" : "missing");
        if (found) ++held.Have;
    }
    return held;
}

}  // namespace groovance::holdings
