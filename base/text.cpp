/*
 * Turns names and titles into keys that can be compared, and cleans up file names, paths and URL
 * parts. Text is read one code point at a time through decode, which gives bad bytes a defined
 * value; the regex-based functions first pass their input through validView. plain feeds code
 * points to KeyWriter, and the title, album and artist functions compare or split its ASCII keys
 * after the patterns have cut brackets, dash tails or separators. The path functions work on bytes
 * alone, with clean doing the lexical work for under. The only state shared between calls is the
 * set of constant compiled patterns.
 */
#include "base/text.h"

#include <algorithm>
#include <array>
#include <cstdlib>

#include <utf8proc.h>

namespace groovance::text {

namespace {

// UTF-8 bytes after the first of a character have the form 10xxxxxx. The cast comes first because
// char may be signed.
bool isContinuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

constexpr char32_t kReplacement = 0xFFFD;

// Decodes the code point at s[i] and moves i past it. A byte that does not start a valid,
// shortest-form sequence gives U+FFFD and moves one byte, so no input can stall a loop.
char32_t decode(std::string_view s, std::size_t& i) {
    auto at = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = at(i);
    if (c < 0x80) {
        ++i;
        return c;
    }
    std::size_t need;
    // Limits for the second byte only. Narrowing them for certain lead bytes rejects overlong
    // forms, surrogates and values above U+10FFFF without checking the finished code point.
    unsigned char lo = 0x80, hi = 0xBF;
    char32_t cp;
    if (c >= 0xC2 && c <= 0xDF) {
        need = 1;
        cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        need = 2;
        cp = c & 0x0F;
        if (c == 0xE0) lo = 0xA0;       // overlong
        else if (c == 0xED) hi = 0x9F;  // surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
        need = 3;
        cp = c & 0x07;
        if (c == 0xF0) lo = 0x90;       // overlong
        else if (c == 0xF4) hi = 0x8F;  // above U+10FFFF
    } else {
        ++i;
        return kReplacement;
    }
    // The sequence would run past the end. With size 3, i = 1 and need = 2 the last index would be
    // 3, so only the lead byte is consumed and the next call starts on the byte after it.
    if (i + need >= s.size()) {
        ++i;
        return kReplacement;
    }
    for (std::size_t k = 1; k <= need; ++k) {
        unsigned char b = at(i + k);
        if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF)) {
            ++i;
            return kReplacement;
        }
        // Each continuation byte adds six bits: E2 82 AC starts as 0x02, becomes 0x82 and then
        // 0x20AC.
        cp = (cp << 6) | (b & 0x3F);
    }
    i += need + 1;
    return cp;
}

// Writes the shortest form and does not check cp, so callers must pass a real code point, as
// decode and lowerCode give. U+00E9 becomes C3 A9: 0xC0 | 3, then 0x80 | 0x29.
void encode(char32_t cp, std::string& out) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

bool isASCII(std::string_view s) {
    for (char c : s)
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    return true;
}

bool isValid(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        if (static_cast<unsigned char>(s[i]) < 0x80) {
            ++i;
            continue;
        }
        std::size_t from = i;
        // A genuine U+FFFD in the text is three bytes long, so the replacement value counts as an
        // error only when decode moved a single byte. valid makes the same distinction.
        if (decode(s, i) == kReplacement && i - from == 1) return false;
    }
    return true;
}

// s itself when it is valid UTF-8 (the usual case, no copy), else its repaired form in buf.
std::string_view validView(std::string_view s, std::string& buf) {
    // The result points into either s or buf, so both must outlive it and buf must not be changed
    // while it is in use.
    if (isValid(s)) return s;
    buf = valid(s);
    return buf;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Maps one code point to one code point; ASCII is answered without a table lookup.
char32_t lowerCode(char32_t cp) {
    if (cp < 0x80) return (cp >= 'A' && cp <= 'Z') ? cp + 32 : cp;
    return static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(cp)));
}

// Writes a comparison key: letters and digits as they come, any other character a pending
// separator that becomes one blank before the next letter (never at either end).
struct KeyWriter {
    std::string& out;
    // Set by separators and acted on only by the next letter, which is why a trailing separator
    // leaves nothing behind.
    bool gap = false;

    void letter(char c) {
        if (gap && !out.empty()) out.push_back(' ');
        gap = false;
        out.push_back(c);
    }
    void ascii(char32_t c) {
        if (c >= 'A' && c <= 'Z') c += 32;
        if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
            letter(static_cast<char>(c));
        } else if (c == '&') {
            // The gaps on both sides make "and" a word of its own even without blanks in the text:
            // "R&B" gives "r and b", the same key as "R and B".
            gap = true;
            letter('a');
            letter('n');
            letter('d');
            gap = true;
        } else {
            gap = true;
        }
    }
    void other(char32_t cp) {
        // The longest compatibility decomposition is 18 code points.
        std::array<utf8proc_int32_t, 32> parts;
        auto n = utf8proc_decompose_char(static_cast<utf8proc_int32_t>(cp), parts.data(), parts.size(),
                                         static_cast<utf8proc_option_t>(UTF8PROC_DECOMPOSE | UTF8PROC_COMPAT),
                                         nullptr);
        // utf8proc returns a negative value on error and the needed size when the buffer is too
        // small; in neither case may parts be read, so the character counts as a separator.
        if (n < 0 || static_cast<std::size_t>(n) > parts.size()) {
            gap = true;
            return;
        }
        for (utf8proc_ssize_t k = 0; k < n; ++k) {
            char32_t d = static_cast<char32_t>(parts[k]);
            // Skipped without setting gap, so a mark does not split its word: "é" becomes "e"
            // whether it arrives composed or as a letter and a mark.
            if (d >= 0x0300 && d <= 0x036F) continue;  // combining diacritical marks
            d = lowerCode(d);
            // A letter with no decomposition to ASCII separates instead of vanishing: "Bjørk"
            // gives "bj rk".
            if (d < 0x80) ascii(d);
            else gap = true;
        }
    }
};

// Used for trimming only. Unlike the patterns' idea of space, it does not include U+FEFF.
bool isSpace(char32_t cp) {
    switch (cp) {
        case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
        case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
        case 0x202F: case 0x205F: case 0x3000:
            return true;
        default:
            return cp >= 0x2000 && cp <= 0x200A;
    }
}

// The patterns, compiled once. [\s\v\p{Z}\x{feff}] is "space": ASCII white space, the vertical
// tab, every Unicode separator and the zero-width no-break space.
const RE2& bracketPart() {
    // The lazy .*? stops at the first closing bracket of either kind, so two bracketed parts are
    // removed separately and the text between them survives. The blanks before the bracket go with
    // it.
    static const RE2 re(R"([\s\v\p{Z}\x{feff}]*[(\[].*?[)\]])");
    return re;
}
const RE2& dashTail() {
    // Blanks are required on both sides, so the hyphen in "Jay-Z" is no tail. The match starts at
    // the first spaced dash, and the group holds everything after it: "B - C" for "A - B - C".
    static const RE2 re(R"([\s\v\p{Z}\x{feff}]+-[\s\v\p{Z}\x{feff}]+(.*)$)");
    return re;
}
const RE2& featuredPart() {
    // The \b after the keyword keeps "(Feathers)" and "(Without You)" from being taken for
    // credits.
    static const RE2 re(R"((?i)[(\[][\s\v\p{Z}\x{feff}]*(feat|ft|featuring|with)\b[^)\]]*[)\]])");
    return re;
}
const RE2& bracketInside() {
    // The group is the text between the brackets, which versionWords collects.
    static const RE2 re(R"([(\[]([^)\]]*)[)\]])");
    return re;
}
const RE2& creditSeparator() {
    static const RE2 re(
        // featuring before feat, and feat/ft as whole words: otherwise "featuring" splits after
        // "feat" and a name such as Feathers loses its first letters.
        R"((?i)[\s\v\p{Z}\x{feff}]*(?:,|&|\bfeaturing\b|\bfeat\b\.?|\bft\b\.?|\bx\b|\bwith\b)[\s\v\p{Z}\x{feff}]*)");
    return re;
}
const RE2& extension() {
    // The group cannot contain a dot and must reach the end, so it can only follow the last dot.
    static const RE2 re(R"((?i)\.([a-z0-9]+)$)");
    return re;
}

// Compared with words of a plain key, so entries must be lower-case ASCII without blanks. Adding a
// word makes sameAlbum treat titles that differ only by it as equal.
constexpr std::string_view kIgnoredWords[] = {
    "feat",  "ft",      "featuring", "with",  "remaster", "remastered", "explicit",
    "clean", "deluxe",  "edition",   "expanded", "bonus", "track",     "version",
    "album", "single",  "mono",      "stereo", "the",    "and",        "from"};

bool ignored(std::string_view word) {
    return std::find(std::begin(kIgnoredWords), std::end(kIgnoredWords), word) != std::end(kIgnoredWords);
}

// Cheap necessary conditions for the patterns, so most names never reach the regex engine.
bool hasBracket(std::string_view s) {
    for (char c : s)
        if (c == '(' || c == '[') return true;
    return false;
}

re2::StringPiece piece(std::string_view s) { return re2::StringPiece(s.data(), s.size()); }

// A difference of two lengths as an int, without wrapping on huge texts.
int lengthDiff(std::size_t a, std::size_t b) {
    // The cap is applied before the cast, so the sign stays right; in the other branch the capped
    // value can be negated without overflow.
    if (a >= b) return static_cast<int>(std::min<std::size_t>(a - b, 0x7FFFFFFF));
    return -static_cast<int>(std::min<std::size_t>(b - a, 0x7FFFFFFF));
}

}  // namespace

std::string valid(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        std::size_t from = i;
        char32_t cp = decode(s, i);
        // A bad byte grows from one byte to three, so the result can be longer than s; valid
        // sequences are copied unchanged.
        if (cp == kReplacement && i - from == 1) encode(kReplacement, out);
        else out.append(s.substr(from, i - from));
    }
    return out;
}

std::string lower(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            out.push_back(static_cast<char>((c >= 'A' && c <= 'Z') ? c + 32 : c));
            ++i;
        } else {
            // The encoded length may differ from the original, so offsets into s do not carry over
            // to the result. An invalid byte comes out as U+FFFD.
            encode(lowerCode(decode(s, i)), out);
        }
    }
    return out;
}

std::string nfc(std::string_view s) {
    // ASCII text is already in normal form C, so the library call can be skipped.
    if (isASCII(s)) return std::string(s);
    // utf8proc_map reports an error on invalid UTF-8, so the text is repaired first. Should the
    // call still fail, the repaired text is returned uncomposed.
    std::string v = valid(s);
    utf8proc_uint8_t* mapped = nullptr;
    auto n = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(v.data()), static_cast<utf8proc_ssize_t>(v.size()),
                          &mapped, static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE));
    if (n < 0) return v;
    std::string out(reinterpret_cast<const char*>(mapped), static_cast<std::size_t>(n));
    // utf8proc allocates the result with malloc, so it has to be released with free, after the
    // copy into out.
    std::free(mapped);
    return out;
}

std::string safeChars(std::string_view s) {
    std::string out(s);
    // Working byte by byte cannot damage a multi-byte character, since its bytes are all 0x80 or
    // above and the replaced ones are all ASCII.
    for (char& c : out) {
        unsigned char b = static_cast<unsigned char>(c);
        if (b < 0x20 || std::string_view(R"(\/:*?"<>|)").find(c) != std::string_view::npos) c = '_';
    }
    return out;
}

std::string_view trimSpace(std::string_view s) {
    // start == s.size() means that no other character than white space has been seen yet. A single
    // forward pass is enough: end moves past each non-space character, so it finally stands after
    // the last one.
    std::size_t start = s.size(), end = 0;
    for (std::size_t i = 0; i < s.size();) {
        std::size_t from = i;
        if (!isSpace(decode(s, i))) {
            if (start == s.size()) start = from;
            end = i;
        }
    }
    if (start == s.size()) return s.substr(0, 0);
    return s.substr(start, end - start);
}

std::string_view firstChars(std::string_view s, std::size_t n) {
    std::size_t i = 0;
    for (std::size_t count = 0; count < n && i < s.size(); ++count) decode(s, i);
    return s.substr(0, i);
}

std::string_view firstBytes(std::string_view s, std::size_t n) {
    // Past this check n is below s.size(), so s[n], the first byte cut off, can be read. For "é"
    // and n = 1 that byte is a continuation, and the result is empty.
    if (s.size() <= n) return s;
    // Back to the start of the character the cut falls in.
    while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
    return s.substr(0, n);
}

std::string_view lastBytes(std::string_view s, std::size_t n) {
    if (s.size() <= n) return s;
    // The cut moves forward to the next character start, so the result may be shorter than n bytes
    // but never longer.
    std::size_t from = s.size() - n;
    while (from < s.size() && isContinuation(s[from])) ++from;
    return s.substr(from);
}

std::string_view lastChars(std::string_view s, std::size_t n) {
    std::size_t count = text::charCount(s);
    // The loop below passes over a character together with all its continuation bytes, while
    // charCount counts a stray one by itself. The two agree only on valid text, hence the
    // precondition.
    if (count <= n) return s;
    std::size_t from = 0;
    for (std::size_t skip = count - n; skip > 0 && from < s.size(); --skip) {
        ++from;
        while (from < s.size() && isContinuation(s[from])) ++from;
    }
    return s.substr(from);
}

std::size_t charCount(std::string_view s) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < s.size(); ++count) decode(s, i);
    return count;
}

std::string plain(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    KeyWriter w{out};
    for (std::size_t i = 0; i < s.size();) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            // ASCII goes straight to the writer and everything else through decomposition:
            // "Beyoncé & JAY-Z" gives "beyonce and jay z".
            w.ascii(c);
            ++i;
        } else {
            w.other(decode(s, i));
        }
    }
    return out;
}

std::string coreTitle(std::string_view title) {
    std::string buf;
    // RE2 matches UTF-8 and edits the string in place, so it needs a repaired copy.
    std::string s(validView(title, buf));
    // Brackets go before the dash tail. In "Song (A - B) Part 2" the dash is then already gone and
    // "song part 2" remains; the other order would cut the title at "Song (A".
    if (hasBracket(s)) RE2::GlobalReplace(&s, bracketPart(), "");
    if (s.find('-') != std::string::npos) RE2::Replace(&s, dashTail(), "");
    std::string key = plain(s);
    if (!key.empty()) return key;
    // Reached by a title that is all brackets, such as "(Untitled)", which keeps the key
    // "untitled" instead of matching every other such title.
    return plain(title);
}

std::vector<std::string> versionWords(std::string_view title) {
    std::string buf;
    std::string s(validView(title, buf));
    std::string joined;
    if (hasBracket(s)) {
        // Credits must go before the brackets are collected, or the guest's name would count as
        // version words.
        RE2::GlobalReplace(&s, featuredPart(), "");
        re2::StringPiece rest = piece(s);
        re2::StringPiece inside;
        while (RE2::FindAndConsume(&rest, bracketInside(), &inside)) {
            joined.append(inside.data(), inside.size());
            // Keeps the last word of one bracket apart from the first word of the next or of the
            // dash tail.
            joined.push_back(' ');
        }
    }
    re2::StringPiece tail;
    if (s.find('-') != std::string::npos && RE2::PartialMatch(s, dashTail(), &tail))
        joined.append(tail.data(), tail.size());

    std::vector<std::string> words;
    // "Song (feat. Ann) [Live 1999] - Remastered 2011" arrives here as "Live 1999 Remastered 2011"
    // and leaves only "live": the numbers and "remastered" are dropped below.
    std::string key = plain(joined);
    std::string_view rest = key;
    while (!rest.empty()) {
        std::size_t blank = rest.find(' ');
        std::string_view word = rest.substr(0, blank);
        rest = blank == std::string_view::npos ? std::string_view{} : rest.substr(blank + 1);
        if (word.size() < 3) continue;  // keys are ASCII: bytes are characters
        if (std::all_of(word.begin(), word.end(), isDigit)) continue;
        if (ignored(word)) continue;
        // A bracket after a dash is collected twice, once by itself and once within the tail, so
        // "Song - Live (Acoustic)" would otherwise list "acoustic" twice.
        if (std::find(words.begin(), words.end(), word) != words.end()) continue;
        words.emplace_back(word);
    }
    return words;
}

// Composing first makes a letter with a separate mark equal to its one-code-point form; lower then
// maps the composed characters.
bool unspelledSame(std::string_view a, std::string_view b) { return lower(nfc(trimSpace(a))) == lower(nfc(trimSpace(b))); }

bool sameAlbum(std::string_view a, std::string_view b) {
    const std::string ka = plain(a), kb = plain(b);
    // Titles written only in letters outside a-z all have the empty key: compare their text.
    if (ka.empty() && kb.empty()) return unspelledSame(a, b);
    if (ka == kb) return true;
    // Both conditions must hold; the core titles are cheaper, so they go first.
    if (coreTitle(a) != coreTitle(b)) return false;
    // "Album (Deluxe Edition)" and "Album" both have no version words and are the same; "Album
    // (Live)" has "live" and is not. Sorting makes the order of the words irrelevant.
    auto wa = versionWords(a), wb = versionWords(b);
    if (wa.size() != wb.size()) return false;
    std::sort(wa.begin(), wa.end());
    std::sort(wb.begin(), wb.end());
    return wa == wb;
}

std::vector<std::string> artistNames(std::string_view credit) {
    std::string buf;
    std::string_view t = validView(credit, buf);
    std::vector<std::string> names;
    auto keep = [&](std::string_view part) {
        std::string key = plain(part);
        // Empty pieces, as between two adjacent separators, and names without a-z or 0-9 have an
        // empty key and are dropped here too.
        if (key.size() > 1 && key != "various artists") names.push_back(std::move(key));
    };
    re2::StringPiece text = piece(t);
    re2::StringPiece match;
    std::size_t pos = 0;
    // Match() sees the text before pos, so \b at a piece's start looks at the real neighbour.
    while (pos < t.size() && creditSeparator().Match(text, pos, t.size(), RE2::UNANCHORED, &match, 1)) {
        std::size_t start = static_cast<std::size_t>(match.data() - t.data());
        keep(t.substr(pos, start - pos));
        // The separator matches at least a comma, an "&" or a word, so pos moves forward on each
        // turn and the loop ends. "Ann feat. Bob, Cy" gives "ann", "bob" and, from the call after
        // the loop, "cy".
        pos = start + match.size();
    }
    keep(t.substr(std::min(pos, t.size())));
    return names;
}

std::string extOf(std::string_view name) {
    // Without a dot the pattern cannot match, so validation and regex are skipped.
    if (name.find('.') == std::string_view::npos) return "";
    std::string buf;
    std::string_view t = validView(name, buf);
    re2::StringPiece ext;
    if (!RE2::PartialMatch(piece(t), extension(), &ext)) return "";
    return lower(std::string_view(ext.data(), ext.size()));
}

std::string replaceFirst(const RE2& pattern, std::string_view s, std::string_view replacement) {
    std::string buf;
    std::string_view t = validView(s, buf);
    re2::StringPiece match;
    // Without a match the caller's bytes come back as they were, even invalid ones; after a match
    // the result is built from the repaired text.
    if (!pattern.Match(piece(t), 0, t.size(), RE2::UNANCHORED, &match, 1)) return std::string(s);
    std::size_t start = static_cast<std::size_t>(match.data() - t.data());
    std::string out;
    out.reserve(t.size() - match.size() + replacement.size());
    out.append(t.substr(0, start));
    out.append(replacement);
    out.append(t.substr(start + match.size()));
    return out;
}

std::string folderName(std::string_view s) {
    std::string buf;
    // Repair comes first, so the cut below counts whole characters, and slashes are replaced
    // before the dots are looked at: "../x" becomes "__x".
    std::string out = safeChars(validView(s, buf));
    std::size_t dots = out.find_first_not_of('.');
    // A name made only of dots is replaced whole, so "." and ".." become "_". An empty name stays
    // empty.
    if (dots == std::string::npos) dots = out.size();
    if (dots > 0) out.replace(0, dots, "_");
    out.resize(firstChars(out, 120).size());
    return out;
}

std::string clean(std::string_view path) {
    if (path.empty()) return ".";
    const bool rooted = path[0] == '/';
    const std::size_t n = path.size();
    std::string out;
    out.reserve(n);
    // out up to dotdot is fixed: the root slash, or the leading ".." elements of a relative path.
    // "../../a" keeps both, since dotdot moves to 2 and then to 5.
    std::size_t r = 0, dotdot = 0;  // dotdot: where ".." can no longer back up
    if (rooted) {
        out.push_back('/');
        r = dotdot = 1;
    }
    while (r < n) {
        if (path[r] == '/') {
            ++r;
        } else if (path[r] == '.' && (r + 1 == n || path[r + 1] == '/')) {
            ++r;
        } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || path[r + 2] == '/')) {
            // path[r + 1] was in range in the test above, because a dot at the very end is taken
            // by the branch before it.
            r += 2;
            if (out.size() > dotdot) {
                // Back up over the last element and the separator before it.
                std::size_t w = out.size() - 1;
                while (w > dotdot && out[w] != '/') --w;
                // For "a/b/../c" out shrinks from "a/b" to "a", and the next element makes it
                // "a/c". The separator goes too, because the next element writes its own.
                out.resize(w);
            } else if (!rooted) {
                if (!out.empty()) out.push_back('/');
                out += "..";
                dotdot = out.size();
            }
        } else {
            // No slash follows the root, which already ends in one, and none precedes the first
            // element of a relative path.
            if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out.push_back('/');
            for (; r < n && path[r] != '/'; ++r) out.push_back(path[r]);
        }
    }
    // Elements that cancel out, as in "a/..", leave nothing, which stands for the current folder.
    if (out.empty()) return ".";
    return out;
}

std::string parentOf(std::string_view path) {
    // A trailing slash counts as a separator here and in lastName: "/a/b/" gives "/a/b" and an
    // empty last name. Clean the path first if it may end in one.
    const auto slash = path.rfind('/');
    if (slash == std::string_view::npos) return "";
    if (slash == 0) return "/";
    return std::string(path.substr(0, slash));
}

std::string lastName(std::string_view path) {
    const auto slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

bool inside(std::string_view path, std::string_view folder) {
    // The size test comes first so that path[folder.size()] exists. The slash test keeps
    // "/music2/a" out of "/music". Both are compared as written, so folder must have no trailing
    // slash.
    return path.size() > folder.size() + 1 && path.starts_with(folder) && path[folder.size()] == '/';
}

std::string under(std::string_view root, std::string_view path) {
    if (!path.empty() && path[0] == '/') return clean(path);
    // Joined as path elements: an empty element adds nothing.
    if (root.empty() && path.empty()) return "";
    // Joining to an empty root would put a slash in front and turn a relative path into an
    // absolute one.
    if (root.empty()) return clean(path);
    if (path.empty()) return clean(root);
    std::string joined;
    joined.reserve(root.size() + 1 + path.size());
    joined.append(root).append("/").append(path);
    return clean(joined);
}

std::string uriPart(std::string_view s) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(s.size() * 3 / 2);
    for (char ch : s) {
        // As a signed char, a byte above 0x7F would give a negative index into kHex. Bytes are
        // encoded one by one without repair: "é" gives "%C3%A9".
        unsigned char c = static_cast<unsigned char>(ch);
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
            c == '.' || c == '~') {
            out.push_back(ch);
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0x0F]);
        }
    }
    return out;
}

std::string formPart(std::string_view s) {
    std::string out;
    out.reserve(s.size() * 3 / 2);
    const std::string escaped = uriPart(s);
    // uriPart escapes "%" itself, so each "%20" it writes was a blank.
    for (std::size_t i = 0; i < escaped.size(); ++i) {
        // A "%20" in the input arrives as "%2520" and stays so, and a literal "+" as "%2B", so
        // neither can be mistaken for a blank. compare stops at the end of the string.
        if (escaped.compare(i, 3, "%20") == 0) {
            out += '+';
            i += 2;
        } else {
            out += escaped[i];
        }
    }
    return out;
}

// The result is a three-way number, not a bool: a sort predicate must test it for being below
// zero. 0 does not mean identical text, since "Track 01" and "track 1" compare equal.
int naturalLess(std::string_view a, std::string_view b) {
    const std::string x = lower(a), y = lower(b);
    std::size_t i = 0, j = 0;
    while (true) {
        // When one text is a prefix of the other, the one with less left sorts first.
        if (i == x.size() || j == y.size()) return lengthDiff(x.size() - i, y.size() - j);
        if (isDigit(x[i]) && isDigit(y[j])) {
            std::size_t ie = i, je = j;
            while (ie < x.size() && isDigit(x[ie])) ++ie;
            while (je < y.size() && isDigit(y[je])) ++je;
            std::size_t iz = i, jz = j;
            while (iz < ie && x[iz] == '0') ++iz;
            while (jz < je && y[jz] == '0') ++jz;
            // Without leading zeros the longer run is the larger number, so "2" sorts before "10"
            // (1 - 2 = -1). Runs of equal length compare digit by digit, so no value is ever
            // converted and none can overflow.
            if (ie - iz != je - jz) return lengthDiff(ie - iz, je - jz);
            int c = x.compare(iz, ie - iz, y, jz, je - jz);
            if (c != 0) return c < 0 ? -1 : 1;
            i = ie;
            j = je;
            continue;
        }
        // Bytes are compared unsigned, which puts UTF-8 text in code point order.
        if (x[i] != y[j]) return static_cast<unsigned char>(x[i]) - static_cast<unsigned char>(y[j]);
        ++i;
        ++j;
    }
}

}  // namespace groovance::text
