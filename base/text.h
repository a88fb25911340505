// The text rules by which two names are taken to mean the same thing, and helpers for file names, paths, URL parts and natural order.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <re2/re2.h>

// None of these functions keeps state or fails. Text is UTF-8; a byte that is not part of a valid
// UTF-8 sequence is read as U+FFFD, so it counts as a separator wherever letters are compared.
// Lengths in characters count code points.
namespace groovance::text {

// The comparison key of a name: compatibility-decomposed, diacritical marks dropped, lower-cased,
// "&" read as "and", and every run of anything but a-z and 0-9 made one blank, trimmed.
// Names written only in letters outside a-z (Cyrillic, Japanese, ...) give "".
std::string plain(std::string_view s);

// The comparison key of a title without its version notes: bracketed parts and everything from
// the first spaced dash removed; the key of the whole title when nothing would be left.
std::string coreTitle(std::string_view title);

// The words that tell versions of a title apart (Live, Acoustic, ...), in order of first
// occurrence, without repeats, featured-artist credits, pure numbers, words shorter than three
// letters and the ignored version words (remaster, deluxe, edition, ...).
std::vector<std::string> versionWords(std::string_view title);

// True when both titles name the same album: equal keys, or equal core titles and the same
// version words in any order.
// Titles whose keys are both empty (written only in letters outside a-z) are the same album
// only when their texts are equal but for case and surrounding blanks.
bool sameAlbum(std::string_view a, std::string_view b);
// The comparison sameAlbum makes when both keys are empty.
bool unspelledSame(std::string_view a, std::string_view b);

// The artist keys of an artist credit split at commas, "&", feat., ft., featuring, x and with;
// keys of one character and "various artists" are dropped. Order and repeats are kept.
std::vector<std::string> artistNames(std::string_view credit);

// The lower-case extension after the last dot when it is made of letters and digits only; else "".
std::string extOf(std::string_view name);

// s with the leftmost match of pattern replaced by replacement, taken literally (no group
// references); s unchanged without a match.
std::string replaceFirst(const RE2& pattern, std::string_view s, std::string_view replacement);

// s made safe as one file or folder name: characters a file system forbids become "_", a leading
// run of dots becomes one "_", and at most the first 120 characters are kept.
std::string folderName(std::string_view s);

// The path with redundant separators, "." and ".." elements resolved lexically and no trailing
// slash; "" gives "." and ".." above the root is dropped.
std::string clean(std::string_view path);

// The folder a path names its last element in: everything before the last "/", "/" for a name
// right under the root, "" when there is no "/".
std::string parentOf(std::string_view path);
// The last element of a path: everything after the last "/", all of it when there is none.
std::string lastName(std::string_view path);

// True when path lies inside folder: it begins with folder, a "/" and at least one more byte.
bool inside(std::string_view path, std::string_view folder);

// A path as stored by the music server made absolute: an absolute path cleaned, a relative one
// joined to root and cleaned.
std::string under(std::string_view root, std::string_view path);

// s percent-encoded for one part of a URL: every byte but ASCII letters, digits and "-_.~" as
// "%XX" in upper-case hex, blanks included ("%20", never "+").
std::string uriPart(std::string_view s);

// s escaped as a form value is written in a query: as uriPart, but blanks as "+".
std::string formPart(std::string_view s);

// Natural order, case-insensitive: negative when a sorts first, 0 when equal, positive when b
// sorts first. Digit runs compare by value, of any length, leading zeros ignored.
int naturalLess(std::string_view a, std::string_view b);

// ---- smaller helpers the rules above are made of ----

// s with every invalid UTF-8 byte replaced by U+FFFD.
std::string valid(std::string_view s);

// Unicode simple lower-casing, code point by code point.
std::string lower(std::string_view s);

// Unicode normal form C.
std::string nfc(std::string_view s);

// s with every character a file system forbids (\ / : * ? " < > | and controls below U+0020)
// replaced by "_".
std::string safeChars(std::string_view s);

// s without Unicode white space at either end.
std::string_view trimSpace(std::string_view s);

// At most the first n characters of s.
std::string_view firstChars(std::string_view s, std::size_t n);

// The most bytes one file or folder name may hold.
inline constexpr std::size_t kNameBytes = 255;

// At most the first n bytes of s, cut at a character boundary.
std::string_view firstBytes(std::string_view s, std::size_t n);

// At most the last n characters of valid UTF-8 text.
std::string_view lastChars(std::string_view s, std::size_t n);

// At most the last n bytes of valid UTF-8 text, cut at a character boundary.
std::string_view lastBytes(std::string_view s, std::size_t n);

// The number of characters (code points; an invalid byte counts as one).
std::size_t charCount(std::string_view s);

}  // namespace groovance::text
