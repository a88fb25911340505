#include "server/people/wishes.h"

#include "base/files.h"
#include "base/log.h"
#include "server/core/settings.h"
#include "server/music/libraries.h"
#include "server/state/state.h"

namespace groovance::wishes {

namespace {

WishLists lists;

std::string wishesFile() { return settings().data + "/wishes.json"; }

struct WishBody {
    CatID AlbumID;
    std::optional<bool> On;
    std::optional<bool> Bought;
    static constexpr auto jsonFields() {
        return std::tuple{json::field("AlbumID", &WishBody::AlbumID), json::field("On", &WishBody::On),
                          json::field("Bought", &WishBody::Bought)};
    }
};

// REQUIRES: state lock held, so that two changes reach the file in the order they were made.
Result<> writeWishes() { return files::writeWhole(wishesFile(), json::encodeIndented(lists)); }

}  // namespace

WishLists& wishLists() { return lists; }

void restoreWishes() {
    WishLists restored;
    const state::Restored how = state::restoreFile(wishesFile(), restored);
    // An element that was no wish at all (edited by hand) has no album to show.
    for (auto& [key, wishes] : restored) std::erase_if(wishes, [](const Wish& w) { return w.id.text.empty(); });
    std::lock_guard lock(state::stateLock());
    lists = std::move(restored);
    // The file was set aside: without a new one the next start would lose every wish kept here.
    if (how == state::Restored::partly)
        if (auto r = writeWishes(); !r) logf("save {}", r.error().message);
}

std::vector<WishEntry> listWishes(const Library& library) {
    std::lock_guard lock(state::stateLock());
    std::vector<WishEntry> out;
    auto it = lists.find(library.key);
    if (it == lists.end()) return out;
    out.reserve(it->second.size());
    for (const Wish& w : it->second) {
        WishEntry e{w};
        e.inLibrary = libraries::inLibrary(w.artist, w.title, library);
        out.push_back(std::move(e));
    }
    return out;
}

std::vector<RequestEntry> listRequests() {
    std::lock_guard lock(state::stateLock());
    std::vector<RequestEntry> out;
    for (const Library& l : libraries::libraryList()) {
        auto it = lists.find(l.key);
        if (it == lists.end()) continue;
        for (const Wish& w : it->second) {
            if (w.bought == 0 || libraries::inLibrary(w.artist, w.title, l)) continue;
            RequestEntry e{w};
            e.lib = l.key;
            e.libName = l.name;
            out.push_back(std::move(e));
        }
    }
    return out;
}

Result<Changed> setWish(const CatID& id, std::optional<bool> on, std::optional<bool> bought, const Library& library) {
    const bool removing = on.has_value() && !*on;
    auto findIn = [](const std::vector<Wish>& list, const CatID& wanted) -> std::optional<std::size_t> {
        for (std::size_t i = 0; i < list.size(); ++i)
            if (list[i].id == wanted) return i;
        return std::nullopt;
    };
    bool known = false;
    {
        std::lock_guard lock(state::stateLock());
        auto it = lists.find(library.key);
        known = it != lists.end() && findIn(it->second, id).has_value();
    }
    Wish fresh;
    fresh.at = state::now();
    CatID key = id;
    if (!known && !removing) {
        // Asked without the lock: the catalogue may take seconds.
        auto album = TRY(catalogue::getAlbum(id));
        static_cast<catalogue::Slim&>(fresh) = catalogue::slim(album, "");
        key = fresh.id;  // the catalogue's own form of the id
    }

    std::lock_guard lock(state::stateLock());
    auto existing = lists.find(library.key);
    std::vector<Wish> copy = existing != lists.end() ? existing->second : std::vector<Wish>{};
    std::optional<Wish> kept;
    if (auto at = findIn(copy, key)) {
        kept = copy[*at];
        copy.erase(copy.begin() + static_cast<std::ptrdiff_t>(*at));
    } else if (!removing) {
        // Found at the first look, so nothing was fetched, and removed since.
        if (fresh.id.text.empty()) return fail(409, "That just changed, try again");
        kept = fresh;
    }
    if (!removing) {
        if (bought) kept->bought = *bought ? state::now() : 0;
        copy.insert(copy.begin(), *kept);
    }
    // Clearing what was never wished leaves the file as it was.
    if (existing != lists.end() || !copy.empty()) lists[library.key] = std::move(copy);
    Changed answer{.ok = true, .wished = !removing, .bought = !removing && kept->bought != 0};
    TRY(writeWishes());
    return answer;
}

Result<Answer> wishesRoute(Call& c) { return Answer(listWishes(*c.l)); }

Result<Answer> wishRoute(Call& c) {
    WishBody body;
    TRY(readBody(c.r, body));
    return Answer(TRY(setWish(body.AlbumID, body.On, body.Bought, *c.l)));
}

Result<Answer> requestsRoute(Call& c) {
    if (!c.who.all) return Answer(std::vector<RequestEntry>{});
    return Answer(listRequests());
}

}  // namespace groovance::wishes
