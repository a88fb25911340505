/*
 * Reads a delete target's songs from Navidrome's database as ids and library-relative paths, and
 * later asks that database whether the same ids are still listed. The first answer feeds the
 * removal, the second is polled once the files are gone.
 */
#include "server/deletions/targets.h"

#include "base/text.h"
#include "server/core/settings.h"
#include "server/music/db.h"

namespace groovance::deletes {

namespace {

// The column that selects a target's songs.
const char* columnFor(std::string_view kind) {
    // The answer is spliced into the SQL text, so it must stay one of these fixed names; the
    // target itself is bound.
    if (kind == "song") return "id";
    if (kind == "album") return "album_id";
    if (kind == "artist") return "album_artist_id";
    return nullptr;
}

}  // namespace

Result<std::vector<ndFile>> ndFiles(std::string_view kind, std::string_view target, const std::string& root) {
    const char* column = columnFor(kind);
    if (!column) return failure("unknown kind");
    const std::string sql = std::string("select mf.id, mf.path, l.path from media_file mf join library l "
                                        "on l.id = mf.library_id where mf.missing = 0 and mf.") +
                            column + " = ?";
    auto rows = TRY(db::navidrome(sql, target));
    std::vector<ndFile> out;
    for (auto& row : rows)
        if (row.size() == 3 && text::clean(row[2]) == root) out.push_back({.id = row[0], .rel = row[1]});
    return out;
}

bool stillThere(const std::vector<std::string>& ids) {
    auto db = db::openDB(settings().navidromeDB, db::Mode::read);
    if (!db) return true;
    for (const auto& id : ids) {
        // A failed query counts as still listed, so false means each id was looked up and not
        // found.
        auto rows = db->query("select 1 from media_file where id = ? and missing = 0", id);
        if (!rows || !rows->empty()) return true;
    }
    return false;
}

}  // namespace groovance::deletes
