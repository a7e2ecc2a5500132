/*
 * Checks active_turns, which asks a base address's service at /health and reads a non-negative
 * integer "turns" from the JSON body, or gives none. The HealthTest fixture runs a local httplib
 * service whose status and body the test sets through answer(), and it records every target asked
 * for. probe() blocks on the runtime with a direct, non-proxy client. The cases show that the
 * status code does not decide the result, the base address's own path is dropped, and a late,
 * cut-off or absent answer gives none.
 */
#include "children/health.hpp"

#include <atomic>
#include <chrono>
#include <future>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/runtime.hpp"
#include "support/https_server.hpp"
#include "support/poll.hpp"

namespace lumexa {
namespace {

using namespace std::chrono_literals;
using testing::RawConnection;
using testing::RawServer;
using testing::TestHttpServer;

// The local service as the probe sees it: whatever status and body the test sets, at /health
// only, and the paths that were asked for.
class HealthTest : public ::testing::Test {
protected:
    // Guards status, body and asked, which the server's thread and the test's thread both touch.
    std::mutex lock;
    int status = 200;
    std::string body;
    std::vector<std::string> asked;
    TestHttpServer service{[this](httplib::Server& s) {
        // Only /health is routed. A request to any other path gets the server's default answer and
        // is not recorded in asked.
        s.Get("/health", [this](const httplib::Request& q, httplib::Response& r) {
            std::lock_guard guard(lock);
            asked.push_back(q.target);
            r.status = status;
            r.set_content(body, "application/json");
        });
    }};
    // Dereferencing assumes creation succeeded. use_proxy is false, so the loopback service is
    // reached directly.
    std::shared_ptr<HttpClient> local =
        *HttpClient::create(HttpOptions{.user_agent = {}, .connect_timeout = {}, .use_proxy = false});

    void answer(int new_status, std::string new_body) {
        std::lock_guard guard(lock);
        status = new_status;
        body = std::move(new_body);
    }
    std::optional<std::uint64_t> probe(const std::string& base) { return rt::block_on(active_turns(*local, base)); }
};

// The status is ignored: 500 and 404 with a valid body still give the count. Whitespace and extra
// fields are accepted. The uint64 maximum passes, but one more overflows to none. Negative,
// fractional, exponent, string, null and bool values give none. So do a missing field, a
// non-object, trailing text, truncation, HTML and an empty body.
TEST_F(HealthTest, RepliesAsACountOrNone) {
    using namespace std::string_literals;
    struct Case {
        int status;
        std::string body;
        std::optional<std::uint64_t> turns;
    };
    const std::optional<std::uint64_t> none;
    const std::vector<Case> cases{
        {200, R"({"turns":0})", 0},
        {200, R"({"turns":3})", 3},
        {200, R"({"turns": 2})", 2},
        {500, R"({"turns": 2})", 2},
        {404, R"({"turns": 1})", 1},
        {200, R"({"version":"1.2","turns":0,"busy":{"a":[1,2,null]}})", 0},
        {200, " \n{\"turns\":7}\n ", 7},
        {200, R"({"turns":18446744073709551615})", std::numeric_limits<std::uint64_t>::max()},
        {200, R"({"turns":18446744073709551616})", none},
        {200, R"({"turns":-1})", none},
        {200, R"({"turns":1.0})", none},
        {200, R"({"turns":1e2})", none},
        {200, R"({"turns":"3"})", none},
        {200, R"({"turns":null})", none},
        {200, R"({"turns":true})", none},
        {200, R"({"running":3})", none},
        {200, R"({})", none},
        {200, R"([3])", none},
        {200, R"(3)", none},
        {200, R"({"turns":3} trailing)", none},
        {200, "{\"turns\":3}\0{]"s, none},
        {200, R"({"turns":3)", none},
        {500, "<html><body>Internal Server Error</body></html>", none},
        {200, "", none},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("status {} body {}", c.status, c.body));
        answer(c.status, c.body);
        EXPECT_EQ(probe(service.url("/")), c.turns);
    }
}

// The path, query and fragment of the base are all dropped. Every request lands on /health at the
// root, as the check of asked afterwards confirms.
TEST_F(HealthTest, AsksAtTheRootWhateverPathTheBaseHas) {
    answer(200, R"({"turns":4})");
    for (const auto& base :
         {service.url("/"), service.url(""), service.url("/app/page?x=1#top"), service.url("/deep/er/")}) {
        SCOPED_TRACE(base);
        EXPECT_EQ(probe(base), 4u);
    }
    std::lock_guard guard(lock);
    for (const auto& target : asked) EXPECT_EQ(target, "/health");
}

TEST_F(HealthTest, UnusableBaseAddressesGiveNone) {
    // A missing scheme, plain text, and host:port with no scheme all give none.
    for (const std::string base : {"", "not a url", "127.0.0.1:8765"}) EXPECT_EQ(probe(base), std::nullopt) << base;
}

TEST_F(HealthTest, SeveralProbesAtOnce) {
    answer(200, R"({"turns":5})");
    std::vector<std::future<std::optional<std::uint64_t>>> probes;
    // Four probes share one client at the same time.
    for (int i = 0; i < 4; ++i) probes.push_back(rt::spawn_future(active_turns(*local, service.url("/"))));
    for (auto& p : probes) EXPECT_EQ(p.get(), 5u);
}

// If the probe closes before hang_guard, the server marks hung_up and never answers. So a none
// result together with hung_up shows the probe gave up on its own limit, which is shorter than
// hang_guard.
TEST(HealthProbe, AServiceThatAnswersTooLateGivesNoneAfterTheLimit) {
    // Answers only after the hang guard, unless the probe hung up before: a probe without its
    // own limit would get the answer.
    std::atomic<bool> hung_up = false;
    RawServer slow([&](RawConnection& c) {
        if (c.read_head().empty()) return;
        if (c.wait_closed(testing::hang_guard)) {
            hung_up = true;
            return;
        }
        c.send("HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\n{\"turns\":1}");
    });
    auto local = *HttpClient::create(HttpOptions{.user_agent = {}, .connect_timeout = {}, .use_proxy = false});
    EXPECT_EQ(rt::block_on(active_turns(*local, slow.url("/"))), std::nullopt);
    EXPECT_TRUE(testing::eventually([&] { return hung_up.load(); }));
}

TEST(HealthProbe, ABodyCutOffMidWayGivesNone) {
    RawServer cut([](RawConnection& c) {
        if (c.read_head().empty()) return;
        // The head promises 40 bytes but only 10 arrive before the connection ends.
        c.send("HTTP/1.1 200 OK\r\nContent-Length: 40\r\n\r\n{\"turns\":1");
    });
    auto local = *HttpClient::create(HttpOptions{.user_agent = {}, .connect_timeout = {}, .use_proxy = false});
    EXPECT_EQ(rt::block_on(active_turns(*local, cut.url("/"))), std::nullopt);
}

TEST(HealthProbe, NothingListeningGivesNone) {
    auto local = *HttpClient::create(HttpOptions{.user_agent = {}, .connect_timeout = {}, .use_proxy = false});
    // A port with nothing listening gives a refused connection, which becomes none.
    EXPECT_EQ(rt::block_on(active_turns(*local, fmt::format("http://127.0.0.1:{}/", testing::dead_port()))),
              std::nullopt);
}

}  // namespace
}  // namespace lumexa
