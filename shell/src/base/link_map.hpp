// The symbolic links of a folder being unpacked, by their place inside it ("a/b"), with their
// texts. A link's text alone says little: "l1/.." climbs out when l1 is itself a link to ".",
// so every link is followed through the ones before it, as the kernel would.
#pragma once

#include "base/core.hpp"

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace lumexa {

// A walk looks each place up by a hash it extends one component at a time, and builds the
// place's name only where a link may be, so it takes time in proportion to the text it walks.
class LinkMap {
public:
    // `at`: the link's place as components inside the folder, none of them "", "." or "..".
    void add(const std::vector<std::string>& at, std::string target);
    // Something else took the place: a file or a folder is no link.
    void remove(const std::vector<std::string>& at);
    const std::string* find(const std::vector<std::string>& at) const;
    // Whether a link at `at` with this text leads somewhere inside the folder, through every
    // link known.
    bool stays_inside(const std::vector<std::string>& at, std::string_view target) const;
    // Every link once more, now that all of them are known: a later link can change where
    // an earlier one leads.
    bool all_inside() const;

private:
    static std::uint64_t extend(std::uint64_t hash, std::string_view part);
    static std::uint64_t hash_of(const std::vector<std::string>& at);
    const std::string* find(const std::vector<std::string>& at, std::uint64_t hash) const;
    // Where `target` leads from the folder `from`, as components inside the folder; none
    // when it leaves the folder or goes round in circles.
    std::optional<std::vector<std::string>> resolve(std::vector<std::string> from, std::string_view target,
                                                    std::size_t& hops) const;
    static std::string key(const std::vector<std::string>& at);
    static std::vector<std::string> split(const std::string& place);

    std::map<std::string, std::string> links_;
    // How many links have a place of each hash.
    std::unordered_map<std::uint64_t, std::size_t> hashes_;
};

}  // namespace lumexa
