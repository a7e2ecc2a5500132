/*
 * Keeps link texts in an ordered map keyed by the joined place, with a count of link places per
 * path hash that lets a walk reject most candidate places without building their names.
 */
#include "base/link_map.hpp"

#include <utility>

namespace lumexa {

void LinkMap::add(const std::vector<std::string>& at, std::string target) {
    // The count rises only on insertion, so replacing the text of an existing link does not count
    // its hash twice.
    if (links_.insert_or_assign(key(at), std::move(target)).second) ++hashes_[hash_of(at)];
}

void LinkMap::remove(const std::vector<std::string>& at) {
    if (links_.erase(key(at)) == 0) return;
    auto found = hashes_.find(hash_of(at));
    // An entry is erased when its count reaches zero, so a hash present in hashes_ always has at
    // least one link.
    if (found != hashes_.end() && --found->second == 0) hashes_.erase(found);
}

const std::string* LinkMap::find(const std::vector<std::string>& at) const { return find(at, hash_of(at)); }

bool LinkMap::stays_inside(const std::vector<std::string>& at, std::string_view target) const {
    if (at.empty()) return false;
    // A link's text is resolved from the folder that holds it, which is its place minus the last
    // component.
    std::vector<std::string> folder(at.begin(), at.end() - 1);
    std::size_t hops = 0;
    return resolve(folder, target, hops).has_value();
}

bool LinkMap::all_inside() const {
    for (const auto& [place, target] : links_) {
        if (!stays_inside(split(place), target)) return false;
    }
    return true;
}

std::uint64_t LinkMap::extend(std::uint64_t hash, std::string_view part) {
    return (hash ^ std::hash<std::string_view>{}(part)) * 0x100000001b3ull + 0x9e3779b97f4a7c15ull;
}

std::uint64_t LinkMap::hash_of(const std::vector<std::string>& at) {
    // This seed has to match the first entry resolve starts its prefix hashes with, or no walked
    // prefix would ever match a stored hash.
    std::uint64_t hash = 0xcbf29ce484222325ull;
    for (const auto& part : at) hash = extend(hash, part);
    return hash;
}

const std::string* LinkMap::find(const std::vector<std::string>& at, std::uint64_t hash) const {
    // A missing hash answers without building the key; a present one still compares the full key,
    // so hash collisions cannot give a wrong link.
    if (!hashes_.contains(hash)) return nullptr;
    auto found = links_.find(key(at));
    return found == links_.end() ? nullptr : &found->second;
}

std::optional<std::vector<std::string>> LinkMap::resolve(std::vector<std::string> from, std::string_view target,
                                                         std::size_t& hops) const {
    // An empty or absolute text never counts as inside.
    if (target.empty() || target.front() == '/') return std::nullopt;
    // The hash of each prefix of `from`: hashes.back() is that of the whole.
    std::vector<std::uint64_t> hashes{0xcbf29ce484222325ull};
    auto rehash = [&] {
        hashes.resize(1);
        for (const auto& part : from) hashes.push_back(extend(hashes.back(), part));
    };
    rehash();
    std::size_t start = 0;
    while (start <= target.size()) {
        auto end = target.find('/', start);
        if (end == std::string_view::npos) end = target.size();
        auto part = target.substr(start, end - start);
        start = end + 1;
        if (part.empty() || part == ".") continue;
        // Climbing above the folder's root gives none. For example, with a link l1 to ".", the
        // text "l1/.." resolves l1 to the root, and the ".." then fails here.
        if (part == "..") {
            if (from.empty()) return std::nullopt;
            from.pop_back();
            hashes.pop_back();
            continue;
        }
        from.emplace_back(part);
        hashes.push_back(extend(hashes.back(), part));
        const std::string* link = find(from, hashes.back());
        if (link == nullptr) continue;
        // The kernel's own bound on links followed in one lookup.
        if (++hops > 40) return std::nullopt;
        from.pop_back();
        auto through = resolve(from, *link, hops);
        if (!through) return std::nullopt;
        from = std::move(*through);
        // The followed path replaces from entirely, so every prefix hash is rebuilt before the
        // walk goes on.
        rehash();
    }
    return from;
}

std::string LinkMap::key(const std::vector<std::string>& at) {
    std::string out;
    for (const auto& part : at) {
        if (!out.empty()) out += '/';
        out += part;
    }
    return out;
}

std::vector<std::string> LinkMap::split(const std::string& place) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start <= place.size()) {
        auto end = place.find('/', start);
        if (end == std::string::npos) end = place.size();
        parts.emplace_back(place.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

}  // namespace lumexa
