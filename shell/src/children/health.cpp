#include "children/health.hpp"

#include <array>

#include "base/json.hpp"
#include "base/url.hpp"

#include <boost/url/parse.hpp>

namespace lumexa {

std::optional<std::uint64_t> turns_from_health_body(std::string_view body) {
    // The record reader would also take an array in field order; a reply must be an object.
    auto first = body.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos || body[first] != '{') return std::nullopt;
    static constexpr std::array fields{json::Field{.name = "turns", .kind = json::Kind::u64, .required = false}};
    auto record = json::read_record(body, "Health", fields);
    if (!record) return std::nullopt;
    return json::take<std::uint64_t>(*record, 0);
}

rt::Task<std::optional<std::uint64_t>> active_turns(const HttpClient& client, std::string base_url) {
    // Any absolute address will do as a base, a fragment included.
    auto base = boost::urls::parse_uri(base_url);
    if (!base) co_return std::nullopt;
    auto address = join_url(boost::urls::url(*base), "/health");
    if (!address) co_return std::nullopt;
    auto reply =
        co_await http_get(client, std::string(address->buffer()),
                          HttpRequestOptions{.timeout = health_time_limit, .accept_any_status = true, .on_chunk = {}});
    if (!reply) co_return std::nullopt;
    co_return turns_from_health_body(reply->body);
}

}  // namespace lumexa
