// Figures for the text rules and the library index: names per second through plain, index lookups
// (hits and misses) against 10,000 artists with 5 albums each, and rebuilding the index of 10,000
// artist folders with 2 albums each.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "base/text.h"
#include "server/music/libraries.h"

namespace {

namespace fs = std::filesystem;
using namespace groovance;

// 16 first words and 14 second words give 224 pairs, after which artistName repeats a pair under
// another number.
const std::vector<std::string> kFirst = {"The", "Sigur", "Beyoncé", "Mötley", "Björk", "Daft", "Los", "Café",
                                         "Black", "Señor", "Red", "Zoë", "Blue", "Hüsker", "Golden", "Straße"};
const std::vector<std::string> kSecond = {"Rós", "Punk", "Crüe", "Tacvba", "Sabbath", "Dü", "Knowles", "Keys",
                                          "Orchestra", "Quartet", "& The Band", "Ensemble", "Coconut", "Tree"};
const std::vector<std::string> kAlbums = {"Greatest Hits (Remastered 2011)", "Live at Wembley",
                                          "Ágætis byrjun", "Abbey Road [Deluxe Edition]", "Dr. Feelgood (2019 Remaster)"};

// The first word changes with each i and the second after every 16, so 17 gives "Sigur Punk 17".
// The number at the end keeps all names distinct, and so the artist folders too. The lookups
// rebuild folder names from i alone, so this must stay a pure function of i.
std::string artistName(int i) {
    return kFirst[i % kFirst.size()] + " " + kSecond[(i / kFirst.size()) % kSecond.size()] + " " + std::to_string(i);
}

// 1,000 artist names and 1,000 titles make 2,000 names, as many as the ASCII and accented sets
// hold.
std::vector<std::string> mixedNames() {
    std::vector<std::string> names;
    for (int i = 0; i < 1000; ++i) names.push_back(artistName(i));
    for (int i = 0; i < 1000; ++i) names.push_back(kAlbums[i % kAlbums.size()]);
    return names;
}

// One iteration runs the whole list through plain. The byte total is summed before the timed loop,
// and both rates are scaled by the number of iterations.
void runPlain(benchmark::State& state, const std::vector<std::string>& names) {
    std::size_t bytes = 0;
    for (const auto& n : names) bytes += n.size();
    for (auto _ : state) {
        // Keeps the compiler from dropping a call whose result is not used.
        for (const auto& n : names) benchmark::DoNotOptimize(text::plain(n));
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * names.size()));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

void PlainMixed(benchmark::State& state) { runPlain(state, mixedNames()); }
void PlainASCII(benchmark::State& state) {
    std::vector<std::string> names;
    for (int i = 0; i < 2000; ++i) names.push_back("Artist Name " + std::to_string(i) + " & Friends (Live)");
    runPlain(state, names);
}
void PlainAccented(benchmark::State& state) {
    std::vector<std::string> names;
    for (int i = 0; i < 2000; ++i) names.push_back("Ágætis Björk Mötley Zoë " + std::to_string(i));
    runPlain(state, names);
}

// One pair shares its title and differs in the version note, the other differs in the title
// itself. An iteration makes both comparisons, hence two items.
void SameAlbumNotes(benchmark::State& state) {
    for (auto _ : state) {
        benchmark::DoNotOptimize(text::sameAlbum("Abbey Road (Remastered 2009)", "Abbey Road [Deluxe Edition]"));
        benchmark::DoNotOptimize(text::sameAlbum("Abbey Road", "Let It Be (Live)"));
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * 2));
}

// The scratch trees, built once before the benchmarks run.
struct Trees {
    // Empty until main has made the scratch folder, so nothing may use these paths before then.
    std::string root;
    std::string lookupFile;  // 10,000 artists x 5 albums
    std::string indexFile;   // 10,000 artists x 2 albums
};
Trees trees;

// The stream is a temporary that closes at the end of its statement, so the file is complete when
// the path is returned.
std::string writeLibraries(const std::string& name, const std::string& music) {
    std::string path = trees.root + "/" + name;
    std::ofstream(path) << R"({"Libraries": {"main": {"name": "Main", "music": ")" + music + R"("}}})";
    return path;
}

// Artist i gets the titles from position i on, wrapping after the fifth: with two albums, artist 4
// gets the fifth and the first. albums must be at least 1, since creating an album folder is what
// creates the artist folder, and at most 5, or titles would repeat.
void buildTree(const std::string& music, int artists, int albums) {
    for (int i = 0; i < artists; ++i) {
        fs::path artist = fs::path(music) / artistName(i);
        for (int j = 0; j < albums; ++j) fs::create_directories(artist / kAlbums[(i + j) % kAlbums.size()]);
        std::ofstream(artist / "artist.jpg") << "";
    }
}

// Ends the process on failure, since the figures would otherwise describe the wrong library.
void load(const std::string& file) {
    if (!libraries::loadLibraries(file)) {
        std::fprintf(stderr, "cannot load %s\n", file.c_str());
        std::exit(1);
    }
}

void InLibraryHit(benchmark::State& state) {
    // The loaded library is shared by the benchmarks and IndexLibrary loads a smaller one, so each
    // lookup benchmark loads and indexes its own before timing starts.
    load(trees.lookupFile);
    libraries::indexLibrary();
    const auto& main = libraries::mainLibrary();
    // A fixed seed gives the same 1,000 queries on each run, so figures can be compared.
    std::mt19937 rng(1);
    std::vector<std::pair<std::string, std::string>> queries;
    for (int k = 0; k < 1000; ++k) {
        // The lookup tree holds artists 0 to 9,999, so the artist drawn has a folder. Its five
        // albums cover all the titles, so the title picked below is there too: i = 3 picks the
        // third, "Ágætis byrjun".
        int i = static_cast<int>(rng() % 10000);
        // Catalogue spellings differ from the folders: no accents, other version notes.
        std::string title = kAlbums[(i + 4) % kAlbums.size()];
        // Odd queries carry a note that no folder has, even ones keep the folder's title.
        if (k % 2) title = text::coreTitle(title) + " (Deluxe)";
        queries.emplace_back(text::plain(artistName(i)), title);
    }
    std::size_t found = 0;
    for (auto _ : state)
        for (const auto& [artist, title] : queries) found += libraries::inLibrary(artist, title, main);
    // A share of the queries, so 1 means that all were found. The two miss benchmarks report a
    // plain total instead, where 0 means that none was.
    state.counters["found"] = static_cast<double>(found) / static_cast<double>(state.iterations() * queries.size());
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * queries.size()));
}

// The artist is found but the album is not, so the lookup cannot stop at the artist.
void InLibraryMissKnownArtist(benchmark::State& state) {
    load(trees.lookupFile);
    libraries::indexLibrary();
    const auto& main = libraries::mainLibrary();
    std::vector<std::string> artists;
    // The highest number is 999 * 7 = 6,993, below 10,000, so all these artists have folders.
    for (int k = 0; k < 1000; ++k) artists.push_back(artistName(k * 7));
    std::size_t found = 0;
    for (auto _ : state)
        for (const auto& artist : artists) found += libraries::inLibrary(artist, "Some Other Album (Live)", main);
    state.counters["found"] = static_cast<double>(found);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * artists.size()));
}

// The title is one the tree holds, apart from its note, so the miss is due to the artist.
void InLibraryMissUnknownArtist(benchmark::State& state) {
    load(trees.lookupFile);
    libraries::indexLibrary();
    const auto& main = libraries::mainLibrary();
    std::vector<std::string> artists;
    for (int k = 0; k < 1000; ++k) artists.push_back("Nobody Known " + std::to_string(k));
    std::size_t found = 0;
    for (auto _ : state)
        for (const auto& artist : artists) found += libraries::inLibrary(artist, "Greatest Hits", main);
    state.counters["found"] = static_cast<double>(found);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * artists.size()));
}

void IndexLibrary(benchmark::State& state) {
    // Loading stays outside the timed loop, which measures rebuilding the index alone.
    load(trees.indexFile);
    for (auto _ : state) libraries::indexLibrary();
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * 10000));  // artist folders
}

}  // namespace

// These lines register the functions before main starts, while trees is still empty. The bodies
// run from RunSpecifiedBenchmarks, once main has filled it.
BENCHMARK(PlainMixed);
BENCHMARK(PlainASCII);
BENCHMARK(PlainAccented);
BENCHMARK(SameAlbumNotes);
BENCHMARK(InLibraryHit);
BENCHMARK(InLibraryMissKnownArtist);
BENCHMARK(InLibraryMissUnknownArtist);
BENCHMARK(IndexLibrary)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    // Initialize has taken out the flags it knows. Stopping at a leftover one here avoids building
    // 20,000 artist folders first.
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

    std::string pattern = (fs::temp_directory_path() / "text_bench.XXXXXX").string();
    // mkdtemp writes the real name into pattern, so root is copied from it afterwards.
    if (!::mkdtemp(pattern.data())) return 1;
    trees.root = pattern;
    std::fprintf(stderr, "building the music trees in %s ...\n", trees.root.c_str());
    buildTree(trees.root + "/lookup", 10000, 5);
    buildTree(trees.root + "/index", 10000, 2);
    trees.lookupFile = writeLibraries("lookup.json", trees.root + "/lookup");
    trees.indexFile = writeLibraries("index.json", trees.root + "/index");

    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // The benchmarks read the trees and library files while they run, so the folder goes last.
    fs::remove_all(trees.root);
    return 0;
}
