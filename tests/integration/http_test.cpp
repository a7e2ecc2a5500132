/*
 * Checks HttpClient with http_get and http_get_both against local plain, TLS and raw-socket
 * servers. The areas covered are certificate trust through SSL_CERT_FILE, status handling,
 * redirects, proxies from the environment, deadlines against stall limits, cancellation, chunk
 * streaming, caps on head and body, scheme-keeping redirects and transfer codings. The fixture
 * trusts the shared test CA and clears proxy variables before building a proxied and a direct
 * client. Tests that abort a transfer then wait for http_transfers_in_flight to return to its
 * starting value, showing that nothing was left running.
 */
#include "base/http.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/runtime.hpp"
#include "support/https_server.hpp"

namespace lumexa {
namespace {

using namespace std::chrono_literals;
using testing::EnvOverride;
using testing::RawConnection;
using testing::RawServer;
using testing::TestCa;
using testing::TestHttpServer;

// Throws on failure, so a fixture whose client cannot be built fails at construction instead of
// dereferencing an error.
std::shared_ptr<HttpClient> make_client(bool use_proxy) {
    auto client =
        HttpClient::create(HttpOptions{.user_agent = "lumexa-test", .connect_timeout = 5s, .use_proxy = use_proxy});
    if (!client) throw std::runtime_error(client.error());
    return *client;
}

// Blocks the test thread on the runtime until the request finishes.
std::expected<HttpResponse, HttpError> get(const HttpClient& client, std::string url, HttpRequestOptions options = {}) {
    return rt::block_on(http_get(client, std::move(url), std::move(options)));
}

// Produces the text printed with failed assertions, covering both success and error.
std::string describe(const std::expected<HttpResponse, HttpError>& got) {
    if (got) return fmt::format("status {} body of {} bytes", got->status, got->body.size());
    return fmt::format("error kind {} status {}: {}", static_cast<int>(got.error().kind), got.error().status,
                       got.error().text);
}

// Answers a request with headers and the first part of a body it promised to be longer,
// then waits for the client to give up; records whether it saw the close.
struct StallingServer {
    // Set only if the client closed within 10 minutes, so it shows that the client, not the
    // server, ended the transfer.
    std::atomic<bool> saw_close = false;
    // Sends 22 bytes of a body announced as 100000, then sends nothing more.
    RawServer server{[this](RawConnection& c) {
        if (c.read_head().empty()) return;
        c.send("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\nfirst part of the body");
        // Held until the client hangs up (or the server stops): only the client ends it.
        if (c.wait_closed(10min)) saw_close = true;
    }};
};

class HttpTest : public ::testing::Test {
protected:
    // Members are built in declaration order, so the trust file and the cleared proxy variables
    // are in place before make_client runs below.
    const TestCa& ca = TestCa::shared();
    EnvOverride trust{"SSL_CERT_FILE", ca.ca_file().string()};
    // The machine's own proxy settings must not leak into the tests.
    EnvOverride p1{"http_proxy", std::nullopt}, p2{"https_proxy", std::nullopt}, p3{"HTTPS_PROXY", std::nullopt},
        p4{"all_proxy", std::nullopt}, p5{"ALL_PROXY", std::nullopt}, p6{"no_proxy", std::nullopt},
        p7{"NO_PROXY", std::nullopt};
    std::shared_ptr<HttpClient> proxied = make_client(true);
    std::shared_ptr<HttpClient> direct = make_client(false);

    // /status/N answers with status N. /old takes two hops to /new, the second a 301. /loop
    // redirects to itself forever.
    static void routes(httplib::Server& s) {
        s.Get("/hello", [](const httplib::Request&, httplib::Response& r) { r.set_content("hello", "text/plain"); });
        s.Get(R"(/status/(\d+))", [](const httplib::Request& q, httplib::Response& r) {
            r.status = std::stoi(q.matches[1]);
            r.set_content(fmt::format("page for {}", r.status), "text/plain");
        });
        s.Get("/old", [](const httplib::Request&, httplib::Response& r) { r.set_redirect("/moved/once"); });
        s.Get("/moved/once", [](const httplib::Request&, httplib::Response& r) { r.set_redirect("/new", 301); });
        s.Get("/new", [](const httplib::Request&, httplib::Response& r) { r.set_content("new place", "text/plain"); });
        s.Get("/loop", [](const httplib::Request&, httplib::Response& r) { r.set_redirect("/loop"); });
    }

    // Waits up to 5 s and then returns the real count, so a mismatch shows up in the EXPECT_EQ.
    static std::size_t settled_in_flight(std::size_t expected) {
        testing::eventually([&] { return http_transfers_in_flight() == expected; }, 5s);
        return http_transfers_in_flight();
    }
};

TEST_F(HttpTest, HttpsWithTheTestCaTrustedThroughSslCertFile) {
    TestHttpServer server(routes, &ca);
    auto got = get(*proxied, server.url("/hello"));
    ASSERT_TRUE(got) << describe(got);
    EXPECT_EQ(got->status, 200);
    EXPECT_EQ(got->body, "hello");
    // url is the final address, which here is the one asked for.
    EXPECT_EQ(got->url, server.url("/hello"));
}

// Each override is undone at the end of its iteration. Both another CA's file and an unset
// SSL_CERT_FILE fail with the tls kind and a non-empty reason.
TEST_F(HttpTest, HttpsRefusedWhenTheCaIsNotTrusted) {
    TestHttpServer server(routes, &ca);
    TestCa other;
    struct Case {
        const char* name;
        std::optional<std::string> trust_file;
    };
    for (const auto& c : {Case{"another CA", other.ca_file().string()}, Case{"the system store", std::nullopt}}) {
        EnvOverride trust_override("SSL_CERT_FILE", c.trust_file);
        auto got = get(*direct, server.url("/hello"));
        ASSERT_FALSE(got) << c.name;
        EXPECT_EQ(got.error().kind, HttpErrorKind::tls) << c.name << ": " << got.error().text;
        EXPECT_FALSE(got.error().text.empty());
    }
}

// Without accept_any_status, 400 to 599 fail as status errors carrying the code. 204 and 300 count
// as results, and any status counts with accept_any_status set. The body is not checked for 204.
TEST_F(HttpTest, ErrorStatusesAndAcceptingAnyStatus) {
    TestHttpServer server(routes, &ca);
    struct Case {
        int status;
        bool accept_any;
        bool ok;
    };
    for (auto c : {Case{404, false, false}, Case{500, false, false}, Case{400, false, false}, Case{599, false, false},
                   Case{204, false, true}, Case{300, false, true}, Case{404, true, true}, Case{500, true, true}}) {
        auto got = get(*proxied, server.url(fmt::format("/status/{}", c.status)),
                       HttpRequestOptions{.timeout = {}, .accept_any_status = c.accept_any, .on_chunk = {}});
        SCOPED_TRACE(fmt::format("status {} accept_any {}", c.status, c.accept_any));
        ASSERT_EQ(got.has_value(), c.ok) << describe(got);
        if (c.ok) {
            EXPECT_EQ(got->status, c.status);
            if (c.status != 204) {
                EXPECT_EQ(got->body, fmt::format("page for {}", c.status));
            }
        } else {
            EXPECT_EQ(got.error().kind, HttpErrorKind::status);
            EXPECT_EQ(got.error().status, c.status);
        }
    }
}

// An error status must fail before on_chunk is ever called.
TEST_F(HttpTest, AnErrorPageIsNeverStreamed) {
    TestHttpServer server(routes, &ca);
    std::size_t pieces = 0;
    auto got = get(
        *proxied, server.url("/status/404"),
        HttpRequestOptions{.timeout = 5s, .accept_any_status = false, .on_chunk = [&](const HttpChunk&) { ++pieces; }});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().status, 404);
    EXPECT_EQ(pieces, 0u);
}

// After two hops the body and the url are those of /new. A redirect to itself ends as an error of
// kind other.
TEST_F(HttpTest, RedirectsAreFollowedAndLoopsEnd) {
    TestHttpServer server(routes, &ca);
    auto got = get(*proxied, server.url("/old"));
    ASSERT_TRUE(got) << describe(got);
    EXPECT_EQ(got->body, "new place");
    EXPECT_EQ(got->url, server.url("/new"));

    auto loop = get(*proxied, server.url("/loop"),
                    HttpRequestOptions{.timeout = 5s, .accept_any_status = false, .on_chunk = {}});
    ASSERT_FALSE(loop);
    EXPECT_EQ(loop.error().kind, HttpErrorKind::other) << loop.error().text;
}

TEST_F(HttpTest, NothingListeningIsAConnectError) {
    // A refused connection on the dead port is a connect error, not a time-out.
    auto got = get(*direct, fmt::format("http://127.0.0.1:{}/x", testing::dead_port()));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, HttpErrorKind::connect) << got.error().text;
}

// A 300 ms request deadline against a server that stalls mid-body. It must end as the timeout
// kind, close the connection and release the transfer.
TEST_F(HttpTest, TheDeadlineCutsAServerThatStallsMidBody) {
    const auto baseline = http_transfers_in_flight();
    StallingServer stalling;
    auto got = get(*direct, stalling.server.url("/big"),
                   HttpRequestOptions{.timeout = 300ms, .accept_any_status = false, .on_chunk = {}});
    ASSERT_FALSE(got);
    // Only the deadline ends a transfer as a timeout: the client's stall limit is far away.
    EXPECT_EQ(got.error().kind, HttpErrorKind::timeout) << got.error().text;
    EXPECT_TRUE(testing::eventually([&] { return stalling.saw_close.load(); }));
    EXPECT_EQ(settled_in_flight(baseline), baseline);
}

// No request timeout is set. rt::within drops the task after 300 ms, and dropping it must still
// close the connection and release the transfer.
TEST_F(HttpTest, ATaskThatStopsWaitingTakesItsTransferDown) {
    const auto baseline = http_transfers_in_flight();
    StallingServer stalling;
    std::vector<std::string> seen;
    auto raced = rt::block_on(rt::within(
        300ms,
        http_get(*direct, stalling.server.url("/big"),
                 HttpRequestOptions{.timeout = {}, .accept_any_status = false, .on_chunk = [&](const HttpChunk& chunk) {
                                        seen.emplace_back(chunk.data);
                                    }})));
    EXPECT_FALSE(raced.has_value());
    // The first part arrived before the wait was given up.
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.front().substr(0, 5), "first");
    EXPECT_TRUE(testing::eventually([&] { return stalling.saw_close.load(); }))
        << "the server never saw the connection closed";
    EXPECT_EQ(settled_in_flight(baseline), baseline);
}

// An exception from on_chunk comes out of block_on unchanged, and the transfer is still torn down.
TEST_F(HttpTest, AChunkHandlerThatThrowsEndsTheRequest) {
    const auto baseline = http_transfers_in_flight();
    StallingServer stalling;
    auto request = [&]() -> rt::Task<void> {
        (void)co_await http_get(
            *direct, stalling.server.url("/big"),
            HttpRequestOptions{.timeout = {}, .accept_any_status = false, .on_chunk = [](const HttpChunk&) {
                                   throw std::runtime_error("disk full");
                               }});
    };
    EXPECT_THROW(rt::block_on(request()), std::runtime_error);
    EXPECT_TRUE(testing::eventually([&] { return stalling.saw_close.load(); }));
    EXPECT_EQ(settled_in_flight(baseline), baseline);
}

TEST_F(HttpTest, StreamingWithAndWithoutAnnouncedLength) {
    std::string payload;
    // Lines of 9 bytes until the payload reaches 3,000,000 bytes. That takes 333,334 lines, or
    // 3,000,006 bytes.
    for (int i = 0; payload.size() < 3'000'000; ++i) payload += fmt::format("{:08d}\n", i);
    TestHttpServer server(
        [&](httplib::Server& s) {
            s.Get("/sized", [&](const httplib::Request&, httplib::Response& r) {
                r.set_content(payload, "application/octet-stream");
            });
            s.Get("/chunked", [&](const httplib::Request&, httplib::Response& r) {
                r.set_chunked_content_provider("application/octet-stream",
                                               [&](std::size_t offset, httplib::DataSink& sink) {
                                                   if (offset >= payload.size()) {
                                                       sink.done();
                                                       return true;
                                                   }
                                                   // Each call of the provider writes at most 64 KiB,
                                                   // starting at the offset already sent.
                                                   auto part = std::min<std::size_t>(65536, payload.size() - offset);
                                                   return sink.write(payload.data() + offset, part);
                                               });
            });
        },
        &ca);
    struct Case {
        const char* path;
        std::optional<std::uint64_t> total;
    };
    // /sized announces its length, so every chunk's total equals the payload size. /chunked
    // announces none, so total must stay empty.
    for (auto c : {Case{"/sized", payload.size()}, Case{"/chunked", std::nullopt}}) {
        SCOPED_TRACE(c.path);
        std::string assembled;
        std::size_t pieces = 0;
        bool counts_right = true;
        bool totals_right = true;
        auto got =
            get(*proxied, server.url(c.path),
                HttpRequestOptions{.timeout = 10s, .accept_any_status = false, .on_chunk = [&](const HttpChunk& chunk) {
                                       ++pieces;
                                       assembled.append(chunk.data);
                                       // received is cumulative: after each piece it must equal
                                       // the bytes assembled so far.
                                       counts_right = counts_right && chunk.received == assembled.size();
                                       totals_right = totals_right && chunk.total == c.total;
                                   }});
        ASSERT_TRUE(got) << describe(got);
        // When a chunk handler is given, the body is handed over in pieces and not also kept in
        // the response.
        EXPECT_TRUE(got->body.empty());
        EXPECT_GT(pieces, 1u);
        EXPECT_TRUE(assembled == payload) << "assembled " << assembled.size() << " of " << payload.size() << " bytes";
        EXPECT_TRUE(counts_right);
        EXPECT_TRUE(totals_right);
    }
}

TEST_F(HttpTest, ABodyCutShortIsAnError) {
    RawServer server([](RawConnection& c) {
        if (c.read_head().empty()) return;
        // 9 bytes sent against 50 announced, then the server closes.
        c.send("HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\nonly this");
    });
    // accept_any_status is on, so the status cannot be the reason for the failure.
    auto got =
        get(*direct, server.url("/cut"), HttpRequestOptions{.timeout = 5s, .accept_any_status = true, .on_chunk = {}});
    ASSERT_FALSE(got) << describe(got);
    EXPECT_EQ(got.error().kind, HttpErrorKind::other) << got.error().text;
}

// A forward proxy that answers every request itself and keeps the request lines it saw.
struct RecordingProxy {
    std::mutex lock;
    std::vector<std::string> request_lines;
    // Records only the request line, the part before the first CRLF. It answers every request
    // itself and closes, so no real destination is contacted.
    RawServer server{[this](RawConnection& c) {
        auto head = c.read_head();
        if (head.empty()) return;
        {
            std::lock_guard guard(lock);
            request_lines.push_back(head.substr(0, head.find("\r\n")));
        }
        c.send("HTTP/1.1 200 OK\r\nContent-Length: 7\r\nConnection: close\r\n\r\nproxied");
    }};
    std::vector<std::string> lines() {
        std::lock_guard guard(lock);
        return request_lines;
    }
};

// The proxied client sends the absolute-form request line for an .invalid host and also for
// loopback. The direct client ignores http_proxy, which the proxy's unchanged count of 2 shows.
TEST_F(HttpTest, OnlyAProxyClientTakesTheProxyFromTheEnvironment) {
    TestHttpServer server(routes);
    RecordingProxy proxy;
    EnvOverride via("http_proxy", fmt::format("http://127.0.0.1:{}", proxy.server.port()));

    auto through = get(*proxied, "http://lumexa-test.invalid/thing");
    ASSERT_TRUE(through) << describe(through);
    EXPECT_EQ(through->body, "proxied");
    // Loopback addresses go through the proxy too, so the direct client below is put to a
    // real test and not excused by a built-in exception.
    auto local_through = get(*proxied, server.url("/hello"));
    ASSERT_TRUE(local_through) << describe(local_through);
    EXPECT_EQ(local_through->body, "proxied");
    auto lines = proxy.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "GET http://lumexa-test.invalid/thing HTTP/1.1");
    EXPECT_EQ(lines[1], fmt::format("GET {} HTTP/1.1", server.url("/hello")));

    auto straight = get(*direct, server.url("/hello"));
    ASSERT_TRUE(straight) << describe(straight);
    EXPECT_EQ(straight->body, "hello");
    EXPECT_EQ(proxy.lines().size(), 2u);
}

TEST_F(HttpTest, ADeadProxyFailsOnlyTheProxyClient) {
    TestHttpServer server(routes, &ca);
    // A proxy on a dead port fails the proxied client with the connect kind. The direct client
    // still reaches the server.
    EnvOverride via("https_proxy", fmt::format("http://127.0.0.1:{}", testing::dead_port()));
    auto through = get(*proxied, server.url("/hello"));
    ASSERT_FALSE(through);
    EXPECT_EQ(through.error().kind, HttpErrorKind::connect) << through.error().text;
    auto straight = get(*direct, server.url("/hello"));
    ASSERT_TRUE(straight) << describe(straight);
    EXPECT_EQ(straight->body, "hello");
}

// Each handler waits up to 10 s until all 6 requests have arrived. If the requests were handled in
// turn, the first would give up and answer "alone". The 20 s request timeout is longer than that
// wait.
TEST_F(HttpTest, RequestsRunConcurrently) {
    constexpr int requests = 6;
    std::mutex lock;
    std::condition_variable all_there;
    int arrived = 0;
    // Each answer waits until every request has arrived; one at a time would never get there.
    TestHttpServer server(
        [&](httplib::Server& s) {
            s.Get(R"(/meet/(\d+))", [&](const httplib::Request& q, httplib::Response& r) {
                std::unique_lock guard(lock);
                ++arrived;
                all_there.notify_all();
                // notify_all after each arrival wakes the handlers already waiting so they can
                // check the count again.
                bool met = all_there.wait_for(guard, 10s, [&] { return arrived >= requests; });
                r.set_content(met ? fmt::format("met {}", q.matches[1].str()) : std::string("alone"), "text/plain");
            });
        },
        &ca);
    std::vector<std::future<std::expected<HttpResponse, HttpError>>> pending;
    for (int i = 0; i < requests; ++i)
        pending.push_back(
            rt::spawn_future(http_get(*proxied, server.url(fmt::format("/meet/{}", i)),
                                      HttpRequestOptions{.timeout = 20s, .accept_any_status = false, .on_chunk = {}})));
    for (int i = 0; i < requests; ++i) {
        auto got = pending[static_cast<std::size_t>(i)].get();
        ASSERT_TRUE(got) << describe(got);
        EXPECT_EQ(got->body, fmt::format("met {}", i));
    }
}

// http_get_both gives a pair of responses in the order the addresses were given.
TEST_F(HttpTest, BothAtOnce) {
    TestHttpServer server(routes, &ca);
    StallingServer stalling;
    const HttpRequestOptions limit{.timeout = 500ms, .accept_any_status = false, .on_chunk = {}};

    auto both = rt::block_on(http_get_both(*proxied, server.url("/hello"), server.url("/new"), limit));
    ASSERT_TRUE(both);
    EXPECT_EQ(both->first.body, "hello");
    EXPECT_EQ(both->second.body, "new place");

    // The second fails while the first still stalls: the failure is the result at once and
    // the stalled transfer is taken down. Nothing else could end that one: its client has no
    // stall limit, its deadline and the guard against a hang are minutes away.
    auto patient = HttpClient::create(HttpOptions{.user_agent = "lumexa-test",
                                                  .connect_timeout = 5s,
                                                  .use_proxy = false,
                                                  .stall_limit = std::nullopt,
                                                  .rate_floor = std::nullopt});
    ASSERT_TRUE(patient.has_value());
    auto failed = rt::block_on(rt::within(
        2min, http_get_both(**patient, stalling.server.url("/big"), server.url("/status/404"),
                            HttpRequestOptions{.timeout = 10min, .accept_any_status = false, .on_chunk = {}})));
    ASSERT_TRUE(failed.has_value()) << "the stalled transfer held back the failure of the other";
    ASSERT_FALSE(*failed);
    // index 1 names the second address as the one that failed.
    EXPECT_EQ(failed->error().index, 1u);
    EXPECT_EQ(failed->error().error.status, 404);
    EXPECT_TRUE(testing::eventually([&] { return stalling.saw_close.load(); }));

    // One deadline for both: the stalled one times out, the quick one is not the answer.
    auto late = rt::block_on(http_get_both(*direct, server.url("/hello"), stalling.server.url("/big"), limit));
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().index, 1u);
    EXPECT_EQ(late.error().error.kind, HttpErrorKind::timeout);
}

// A connection that went quiet for good ends after the client's stall limit, long before
// any deadline, and not as a timeout: the deadline is the caller's, the stall the line's.
TEST_F(HttpTest, AStalledTransferEndsAfterTheStallLimit) {
    // A 1 s stall limit and no request deadline. The silence after the first part must end the
    // transfer with the kind other and the exact reason text checked below.
    auto client = HttpClient::create(
        HttpOptions{.user_agent = "lumexa-test", .connect_timeout = 5s, .use_proxy = false, .stall_limit = 1s});
    ASSERT_TRUE(client.has_value());
    StallingServer stalling;
    auto got = get(**client, stalling.server.url("/big"));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, HttpErrorKind::other) << got.error().text;
    EXPECT_EQ(got.error().text, "1 秒没收到任何数据");
    EXPECT_TRUE(testing::eventually([&] { return stalling.saw_close.load(); }));
}

// A server that sends an endless head: stopped at the cap with a reason that says so.
TEST_F(HttpTest, AHeadPastItsCapIsRefused) {
    // Two shapes of a head that never ends: one 50 MiB header line, or 5000 lines of about 1 KB.
    // send returns false once the client hangs up, so the server stops writing.
    struct Case {
        const char* name;
        std::function<void(RawConnection&)> send;
    };
    const std::vector<Case> cases = {
        {"one line of 50 MiB",
         [](RawConnection& c) {
             c.send("HTTP/1.1 200 OK\r\nX-Big: ");
             const std::string block(1024 * 1024, 'a');
             for (int i = 0; i < 50; ++i)
                 if (!c.send(block)) return;
             c.send("\r\nContent-Length: 2\r\n\r\nok");
         }},
        {"many lines",
         [](RawConnection& c) {
             c.send("HTTP/1.1 200 OK\r\n");
             const std::string line = fmt::format("X-Many: {}\r\n", std::string(1000, 'b'));
             for (int i = 0; i < 5000; ++i)
                 if (!c.send(line)) return;
             c.send("Content-Length: 2\r\n\r\nok");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RawServer server([&](RawConnection& conn) {
            if (conn.read_head().empty()) return;
            c.send(conn);
            // Holds the connection open, so only the client's head cap can end the request.
            conn.wait_closed(10s);
        });
        auto got = get(*direct, server.url("/head"));
        ASSERT_FALSE(got) << describe(got);
        EXPECT_EQ(got.error().kind, HttpErrorKind::too_large) << got.error().text;
        EXPECT_EQ(got.error().text, "回答的头超过 64 KiB 的上限");
    }
}

// A body past the request's cap ends the request, whether streamed or collected, whether
// its length was announced or not.
TEST_F(HttpTest, ABodyPastItsCapIsRefused) {
    // /announced sends 300 KiB with a length. /endless sends 64 KiB blocks with no end.
    TestHttpServer server(
        [](httplib::Server& s) {
            s.Get("/announced", [](const httplib::Request&, httplib::Response& r) {
                r.set_content(std::string(300 * 1024, 'x'), "application/octet-stream");
            });
            s.Get("/endless", [](const httplib::Request&, httplib::Response& r) {
                r.set_chunked_content_provider("application/octet-stream", [](size_t, httplib::DataSink& sink) {
                    static const std::string block(64 * 1024, 'y');
                    return sink.write(block.data(), block.size());
                });
            });
        },
        &ca);
    for (const char* path : {"/announced", "/endless"}) {
        for (bool streamed : {false, true}) {
            SCOPED_TRACE(fmt::format("{} streamed {}", path, streamed));
            std::uint64_t taken = 0;
            // Fields left out keep their defaults: accept_any_status off and no chunk handler.
            HttpRequestOptions options{.timeout = 10s, .max_body = 256 * 1024};
            if (streamed) options.on_chunk = [&](const HttpChunk& chunk) { taken += chunk.data.size(); };
            auto got = get(*direct, server.url(path), std::move(options));
            ASSERT_FALSE(got) << describe(got);
            EXPECT_EQ(got.error().kind, HttpErrorKind::too_large) << got.error().text;
            EXPECT_EQ(got.error().text, "回答超过 256 KiB 的上限，没收完");
            // Even when streamed, no more than the 256 KiB cap is handed over.
            EXPECT_LE(taken, 256u * 1024);
        }
    }
    // At the cap exactly is fine.
    auto exact = get(*direct, server.url("/announced"), HttpRequestOptions{.timeout = 10s, .max_body = 300 * 1024});
    EXPECT_TRUE(exact) << describe(exact);
}

// Redirects keep the request's scheme: https never lands on plain http, and the local
// service's plain http is not sent anywhere else either.
TEST_F(HttpTest, ARedirectMayNotChangeTheScheme) {
    // The counters show that the redirect targets were never contacted by either client.
    std::atomic<int> plain_hits = 0, secure_hits = 0;
    TestHttpServer plain([&](httplib::Server& s) {
        s.Get("/plain", [&](const httplib::Request&, httplib::Response& r) {
            ++plain_hits;
            r.set_content("plain", "text/plain");
        });
    });
    TestHttpServer secure(
        [&](httplib::Server& s) {
            s.Get("/secure", [&](const httplib::Request&, httplib::Response& r) {
                ++secure_hits;
                r.set_content("secure", "text/plain");
            });
        },
        &ca);
    TestHttpServer secure_redirects(
        [&](httplib::Server& s) {
            s.Get("/to-plain",
                  [&](const httplib::Request&, httplib::Response& r) { r.set_redirect(plain.url("/plain")); });
        },
        &ca);
    TestHttpServer plain_redirects([&](httplib::Server& s) {
        s.Get("/to-secure",
              [&](const httplib::Request&, httplib::Response& r) { r.set_redirect(secure.url("/secure")); });
    });
    // The same rule is checked for both clients.
    for (auto* client : {proxied.get(), direct.get()}) {
        auto down = get(*client, secure_redirects.url("/to-plain"));
        ASSERT_FALSE(down) << describe(down);
        EXPECT_EQ(down.error().text, fmt::format("不跟转到 {} 的跳转：https 地址只跟 https", plain.url("/plain")));
        auto up = get(*client, plain_redirects.url("/to-secure"));
        ASSERT_FALSE(up) << describe(up);
        EXPECT_EQ(up.error().text, fmt::format("不跟转到 {} 的跳转：http 地址只跟 http", secure.url("/secure")));
    }
    EXPECT_EQ(plain_hits.load(), 0);
    EXPECT_EQ(secure_hits.load(), 0);
}

// No request asks for a transfer coding. One that comes all the same is refused with its head,
// streamed or not, before anything of the body is handed over: decoded, a small body could
// become gigabytes. A content coding is the body's own and comes as it was sent.
TEST_F(HttpTest, OnlyChunkedIsTakenAsATransferCoding) {
    // 25 fixed bytes, with the length given explicitly so the constructor keeps every byte.
    const std::string gzip_of_hello(
        "\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03\xcb\x48\xcd\xc9\xc9\x07\x00\x86\xa6\x10\x36\x05\x00\x00\x00", 25);
    struct Case {
        const char* name;
        std::string head;                    // the header lines about the coding
        std::optional<std::string> refused;  // the coding named in the reason; none: taken
    };
    // A coding other than chunked is refused, whether it comes in one header or in two lines and
    // in any letter case. The reason names the coding as it was sent, such as "Deflate". Chunked
    // alone, or a Content-Encoding, hands over the raw bytes unchanged.
    const std::vector<Case> cases = {
        {"gzip before chunked", "Transfer-Encoding: gzip, chunked\r\n", "gzip"},
        {"in two lines", "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n", "gzip"},
        {"upper case", "TRANSFER-ENCODING: Deflate , Chunked\r\n", "Deflate"},
        {"chunked alone", "Transfer-Encoding: chunked\r\n", std::nullopt},
        {"a content coding", "Content-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // One chunk of 0x19, which is 25 bytes, followed by the final zero-size chunk.
        const std::string chunk = fmt::format("{:x}\r\n{}\r\n0\r\n\r\n", gzip_of_hello.size(), gzip_of_hello);
        RawServer server{[&](RawConnection& connection) {
            if (connection.read_head().empty()) return;
            connection.send("HTTP/1.1 200 OK\r\n" + c.head + "Connection: close\r\n\r\n" + chunk);
        }};
        for (bool streamed : {false, true}) {
            SCOPED_TRACE(streamed ? "streamed" : "collected");
            std::string handed_over;
            HttpRequestOptions options{.timeout = 10s};
            if (streamed) options.on_chunk = [&](const HttpChunk& piece) { handed_over.append(piece.data); };
            auto got = get(*direct, server.url("/coded"), std::move(options));
            if (c.refused) {
                ASSERT_FALSE(got.has_value()) << describe(got);
                EXPECT_EQ(got.error().kind, HttpErrorKind::other);
                EXPECT_EQ(got.error().text, fmt::format("回答用了没要过的传输编码 \"{}\"，不收", *c.refused));
                // A refused coding must hand over nothing, even when the response is streamed.
                EXPECT_TRUE(handed_over.empty());
            } else {
                ASSERT_TRUE(got.has_value()) << describe(got);
                // Whether streamed or collected, the bytes arrive exactly as sent, with no
                // decoding.
                EXPECT_EQ(streamed ? handed_over : got->body, gzip_of_hello);
            }
        }
    }
}

}  // namespace
}  // namespace lumexa
