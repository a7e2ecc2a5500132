// Starting the local service: the ready line, and start_service against the stand-in
// platform tool over real processes and real HTTP on 127.0.0.1.
#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include "base/http.hpp"
#include "base/url.hpp"
#include "children/serve.hpp"
#include "children/shutdown.hpp"
#include "fixtures/child_checks.hpp"
#include "support/shell_fixture.hpp"

namespace lumexa {
namespace {

using namespace std::chrono_literals;
using testing::ChildTest;
using testing::LineLog;
using testing::run;

// Short names for the two streams in the case tables below.
constexpr auto stdout_line = OutputStream::stdout_stream;
constexpr auto stderr_line = OutputStream::stderr_stream;

// ---------------------------------------------------------------------------------------
// The ready-line handler on its own.

struct Fed {
    std::optional<std::string> url;  // what reached start_service's end of the channel
    // Every line the handler forwarded to the next handler, in the order fed.
    std::vector<std::string> passed_on;
};

// Feeds the lines through a fresh handler, as the two readers would.
Fed feed(const std::vector<std::pair<OutputStream, std::string>>& lines) {
    // The oneshot carries at most one URL; the handler holds the sending end through the
    // ReadySlot, and the test keeps the receiving end.
    auto [sender, receiver] = rt::make_oneshot<boost::urls::url>();
    auto slot = std::make_shared<ReadySlot>(std::move(sender));
    LineLog next;
    LineHandler handler = ready_line_handler(slot, next.handler());
    // All lines are tagged as coming from the serve child, on the stream each case gives.
    for (const auto& [stream, line] : lines) handler(ChildKind::serve, stream, line);
    Fed fed;
    // try_take does not wait: the URL is empty when no line was accepted.
    if (auto url = receiver.try_take()) fed.url = std::string(url->buffer());
    for (const auto& line : next.lines()) fed.passed_on.push_back(line.text);
    return fed;
}

TEST(ReadyLine, AcceptsOnlyAnHttpAddressOnTheLoopbackWithAnExplicitPort) {
    struct Case {
        const char* name;
        OutputStream stream;
        std::string line;
        std::optional<std::string> url;
    };
    const std::string base = "http://127.0.0.1:8765/";
    // Accepted forms all come out as the base address with only the root path: the path, query,
    // fragment and text after a TAB are dropped, and the loopback may be written in the shortened,
    // hex, octal, single-number or trailing-dot forms. Host names, other addresses, a missing,
    // empty, default or out-of-range port, text after a space that follows the port, upper case,
    // https, leading spaces and standard error are all refused.
    const std::vector<Case> cases = {
        {"plain", stdout_line, "ok http://127.0.0.1:8765", base},
        {"path, query and text after a TAB", stdout_line, "ok http://127.0.0.1:8765/app?x=1\tPID 42", base},
        {"fragment dropped", stdout_line, "ok http://127.0.0.1:8765/a#b", base},
        {"trailing spaces", stdout_line, "ok http://127.0.0.1:8765   ", base},
        {"carriage return", stdout_line, "ok http://127.0.0.1:8765\r", base},
        {"no-break space", stdout_line, "ok http://127.0.0.1:8765\u00a0", base},
        {"spaces before the TAB", stdout_line, "ok http://127.0.0.1:8765 \t x", base},
        {"leading zeros in the port", stdout_line, "ok http://127.0.0.1:08765", base},
        {"highest port", stdout_line, "ok http://127.0.0.1:65535", "http://127.0.0.1:65535/"},
        {"query right after the port", stdout_line, "ok http://127.0.0.1:8765?ready=1", base},
        {"spaces inside the path", stdout_line, "ok http://127.0.0.1:8765/ is up", base},
        {"extra slashes before the host", stdout_line, "ok http:///127.0.0.1:8765", base},
        {"the loopback in two parts", stdout_line, "ok http://127.1:8765", base},
        {"the loopback with a hex part", stdout_line, "ok http://0x7f.0.0.1:8765", base},
        {"the loopback with an octal part", stdout_line, "ok http://0177.0.0.1:8765/", base},
        {"the loopback as one number", stdout_line, "ok http://2130706433:8765", base},
        {"the loopback with a final dot", stdout_line, "ok http://127.0.0.1.:8765", base},
        {"backslashes before the host", stdout_line, "ok http://\\127.0.0.1:8765", base},

        {"host name", stdout_line, "ok http://localhost:8765", std::nullopt},
        {"other loopback address", stdout_line, "ok http://127.0.0.2:8765", std::nullopt},
        {"IPv6 loopback", stdout_line, "ok http://[::1]:8765", std::nullopt},
        {"no port", stdout_line, "ok http://127.0.0.1/", std::nullopt},
        {"empty port", stdout_line, "ok http://127.0.0.1:/", std::nullopt},
        {"default port", stdout_line, "ok http://127.0.0.1:80/", std::nullopt},
        {"default port with a zero", stdout_line, "ok http://127.0.0.1:080", std::nullopt},
        {"port too large", stdout_line, "ok http://127.0.0.1:65536", std::nullopt},
        {"port not a number", stdout_line, "ok http://127.0.0.1:87x5", std::nullopt},
        {"text after the port", stdout_line, "ok http://127.0.0.1:8765 (ready)", std::nullopt},
        {"host cut short", stdout_line, "ok http://127.0.0:8765", std::nullopt},
        {"upper case", stdout_line, "OK http://127.0.0.1:8765", std::nullopt},
        {"https", stdout_line, "ok https://127.0.0.1:8765", std::nullopt},
        {"spaces before", stdout_line, "  ok http://127.0.0.1:8765", std::nullopt},
        {"standard error", stderr_line, "ok http://127.0.0.1:8765", std::nullopt},
        {"prefix only", stdout_line, "ok http://", std::nullopt},
        {"prefix cut short", stdout_line, "ok http:/", std::nullopt},
        {"TAB right after the prefix", stdout_line, "ok http://\t127.0.0.1:8765", std::nullopt},
        {"space inside", stdout_line, "ok http:// 127.0.0.1:8765", std::nullopt},
        {"an encoded NUL in the host", stdout_line, "ok http://127.0.0.1%00\xc3\xbc:8765", std::nullopt},
        {"an encoded NUL at the host's end", stdout_line, "ok http://127.0.0.1%00:8765", std::nullopt},
        {"empty line", stdout_line, "", std::nullopt},
    };
    // Each case goes through its own fresh handler, so the cases do not affect one another.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Fed fed = feed({{c.stream, c.line}});
        EXPECT_EQ(fed.url, c.url);
        // The line is passed on unchanged whether it was accepted or not.
        EXPECT_EQ(fed.passed_on, std::vector<std::string>{c.line});
    }
}

// The localhost line and the stderr line are refused, 3333 is the first accepted one, and 4444
// comes too late; all six lines still go on down the chain.
TEST(ReadyLine, TheFirstAcceptedLineWinsAndEveryLineIsPassedOn) {
    const std::vector<std::pair<OutputStream, std::string>> lines = {
        {stdout_line, "starting"},
        {stdout_line, "ok http://localhost:1111"},
        {stderr_line, "ok http://127.0.0.1:2222"},
        {stdout_line, "ok http://127.0.0.1:3333"},
        {stdout_line, "ok http://127.0.0.1:4444"},
        {stdout_line, "  ✓ serving"},
    };
    const Fed fed = feed(lines);
    EXPECT_EQ(fed.url, "http://127.0.0.1:3333/");
    ASSERT_EQ(fed.passed_on.size(), lines.size());
    for (std::size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(fed.passed_on[i], lines[i].second);
}

// A line of over a megabyte is still parsed through: the long path is dropped, and a megabyte of
// digits as the host is refused.
TEST(ReadyLine, HugeLinesAreReadToTheEnd) {
    const std::string long_path(1 << 20, 'p');
    EXPECT_EQ(feed({{stdout_line, "ok http://127.0.0.1:8765/" + long_path}}).url, "http://127.0.0.1:8765/");
    EXPECT_EQ(feed({{stdout_line, "ok http://" + std::string(1 << 20, '1')}}).url, std::nullopt);
}

// When the start has given up, its receiving end is gone; a ready line that comes after that is
// dropped, but it is still passed on.
TEST(ReadyLine, ALateLineAfterTheStartGaveUpIsDropped) {
    std::shared_ptr<ReadySlot> slot;
    {
        // The receiver is destroyed at the end of this block, as when start_service stops waiting.
        auto [sender, receiver] = rt::make_oneshot<boost::urls::url>();
        slot = std::make_shared<ReadySlot>(std::move(sender));
    }
    LineLog next;
    ready_line_handler(slot, next.handler())(ChildKind::serve, stdout_line, "ok http://127.0.0.1:8765");
    // After the send attempt, the slot holds no sender any more.
    EXPECT_FALSE(slot->with([](const auto& sender) { return sender.has_value(); }));
    EXPECT_EQ(next.size(), 1u);
}

// The not-ready text names 60 seconds whatever deadline was given; the silence test below gets the
// same text with a 5-second deadline.
TEST(ServeError, Texts) {
    EXPECT_EQ(ServeError::port_unusable().text(), "端口用不了");
    EXPECT_EQ(ServeError::exited_early(7).text(), "服务一起来就退了（退出码 7）");
    EXPECT_EQ(ServeError::exited_early(-1).text(), "服务一起来就退了（退出码 -1）");
    EXPECT_EQ(ServeError::exited_early(std::nullopt).text(), "服务一起来就被停了");
    EXPECT_EQ(ServeError::not_ready().text(), "服务 60 秒没起来");
    EXPECT_EQ(ServeError::spawn_failed({{}, "No such file or directory"}).text(),
              "服务起不来：No such file or directory");
}

// Index 4 is the value after --port, written in decimal; port 0 is passed through as it is.
TEST(ServeArgs, ThePortInDecimal) {
    EXPECT_EQ(serve_args(0),
              (std::vector<std::string>{"serve", "--host", "127.0.0.1", "--port", "0", "--until-stdin-closes"}));
    EXPECT_EQ(serve_args(8765)[4], "8765");
    EXPECT_EQ(serve_args(65535)[4], "65535");
}

// ---------------------------------------------------------------------------------------
// start_service with the stand-in tool.

// A socket listening on 127.0.0.1, which makes its port busy for as long as it lives.
class Listener {
public:
    // The address's port is left at zero, so bind takes any free port; getsockname then reads back
    // which port it got.
    Listener() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        // A failure records a test failure but still leaves an object; port_ then holds whatever
        // getsockname left in the address.
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), size) != 0 || ::listen(fd_, 4) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0)
            ADD_FAILURE() << "cannot listen on the loopback";
        // sin_port is in network byte order; ntohs turns it into a plain number.
        port_ = ntohs(address.sin_port);
    }
    ~Listener() { close(); }
    // Setting fd_ to -1 makes a second close, such as the one in the destructor, do nothing.
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    std::uint16_t port() const { return port_; }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

class StartServiceTest : public ChildTest {
protected:
    using Outcome = std::expected<ServiceRecord, ServeError>;

    // Port 0 lets the service choose its own port; the deadline bounds the wait for the ready
    // line.
    Outcome start(std::vector<std::pair<std::string, std::string>> fake, std::uint16_t port = 0,
                  std::chrono::milliseconds deadline = 10s) {
        ChildEnv env;
        env.set = std::move(fake);
        // The empty ChildEnv gets only the test's variables; every line the service prints also
        // goes to lines.
        return run(start_service(children, LUMEXA_ORVANE_FAKE, env, work.path(), port, lines.handler(), deadline));
    }

    // Closes the service's input, as the quit does, and gives its exit code.
    std::optional<std::int32_t> stop(const ServiceRecord& service) {
        // Builds a ChildRef from the record's fields, stops the child with a five-second grace,
        // then waits for its exit code.
        run(stop_gracefully(service.supervisor, ChildRef{service.id, service.pid, service.kind, service.status}, 5s));
        return run(wait_exit(service.status));
    }

    // Waits for the tool's line that reports its grandchild, and reads the number after the
    // 15-character prefix.
    std::optional<pid_t> grandchild() const {
        auto line = lines.wait_for_prefix("grandchild pid=");
        if (!line) return std::nullopt;
        return static_cast<pid_t>(std::stol(line->substr(15)));
    }

    testing::TempDir work;
    LineLog lines;
};

// Port 0 in the request, yet the URL carries the real port the service chose, so it cannot be
// zero.
TEST_F(StartServiceTest, ReadyOnAPortTheServiceChose) {
    auto service = start({});
    ASSERT_TRUE(service) << service.error().text();
    EXPECT_EQ(service->url.scheme(), "http");
    EXPECT_EQ(service->url.host(), "127.0.0.1");
    EXPECT_NE(service->url.port_number(), 0);
    EXPECT_EQ(service->url.path(), "/");
    ASSERT_TRUE(service->pid);
    EXPECT_EQ(service->kind, ChildKind::serve);
    EXPECT_FALSE(service->status.borrow().exited);
    // The ready log has the URL and the pid in this exact form.
    EXPECT_TRUE(testing::has_log("lumexa::serve",
                                 fmt::format("serve.ready url={} pid=Some({})", service->url.buffer(), *service->pid)));
    EXPECT_TRUE(testing::has_log("lumexa::supervise", "child.start kind=serve"));
    // The ready line went on down the chain like every other line.
    EXPECT_EQ(lines.wait_for_prefix("ok "), fmt::format("ok http://127.0.0.1:{}", service->url.port_number()));

    // The page is served under the base address.
    auto client = HttpClient::create({.user_agent = std::nullopt, .connect_timeout = 5s, .use_proxy = false});
    ASSERT_TRUE(client);
    // Fetching the base URL over real HTTP proves the URL points at the running service.
    auto page = run(http_get(**client, std::string(service->url.buffer()), {.timeout = 5s}));
    ASSERT_TRUE(page) << page.error().text;
    EXPECT_EQ(page->status, 200);
    EXPECT_NE(page->body.find("<html>"), std::string::npos);

    // It stays until its input is closed, and then ends by itself.
    EXPECT_EQ(stop(*service), 0);
}

TEST_F(StartServiceTest, TheHealthAnswerFollowsTheTurnsFile) {
    const auto turns = work.path() / "turns";
    std::ofstream(turns) << "2\n";
    auto service = start({{"ORVANE_FAKE_TURNS_FILE", turns.string()}});
    ASSERT_TRUE(service) << service.error().text();
    auto client = HttpClient::create({.user_agent = std::nullopt, .connect_timeout = 5s, .use_proxy = false});
    ASSERT_TRUE(client);
    auto health = [&] {
        // join_url adds /health to the base address.
        auto url = join_url(service->url, "/health");
        auto reply = run(http_get(**client, std::string(url->buffer()), {.timeout = 5s}));
        return reply ? reply->body : "error: " + reply.error().text;
    };
    EXPECT_EQ(health(), R"({"turns": 2})");
    std::ofstream(turns) << "0";
    EXPECT_EQ(health(), R"({"turns": 0})");
    EXPECT_EQ(stop(*service), 0);
}

// The probe closes at the end of the block, which frees the port just before the service is asked
// to use it.
TEST_F(StartServiceTest, ReadyOnTheGivenPortAfterItsOwnChatter) {
    std::uint16_t port;
    {
        Listener probe;  // a port that was free a moment ago
        port = probe.port();
    }
    // Three noise lines, a delay, and wrong ready lines on both streams all come before the real
    // one; none of them is accepted, so the URL has the given port.
    auto service = start({{"ORVANE_FAKE_CHATTY", "3"},
                          {"ORVANE_FAKE_DELAY_MS", "200"},
                          {"ORVANE_FAKE_PRINT", "ok http://localhost:1\nOK http://127.0.0.1:2\nok http://127.0.0.1/\n"},
                          {"ORVANE_FAKE_PRINT_ERR", "ok http://127.0.0.1:3\n"}},
                         port);
    ASSERT_TRUE(service) << service.error().text();
    EXPECT_EQ(std::string(service->url.buffer()), fmt::format("http://127.0.0.1:{}/", port));
    // The noise lines pass through to the next handler as well.
    EXPECT_TRUE(lines.wait_for_prefix("noise 2"));
    EXPECT_EQ(stop(*service), 0);
}

// A valid-looking line printed before the real one is accepted first, so the URL has port 4242
// even though the service listens on another port.
TEST_F(StartServiceTest, TheFirstReadyLineWinsOverTheRealOne) {
    auto service = start({{"ORVANE_FAKE_PRINT", "ok http://127.0.0.1:4242\n"}});
    ASSERT_TRUE(service) << service.error().text();
    EXPECT_EQ(std::string(service->url.buffer()), "http://127.0.0.1:4242/");
    // The service's own line still comes through to the next handler.
    EXPECT_TRUE(testing::eventually([&] { return lines.texts(stdout_line).size() == 2; }));
    EXPECT_NE(lines.texts(stdout_line).back(), "ok http://127.0.0.1:4242");
    EXPECT_EQ(stop(*service), 0);
}

// The tool exits with code 3 on a busy port, and start_service maps that to PortUnusable.
TEST_F(StartServiceTest, ABusyPortIsUnusable) {
    Listener busy;
    auto service = start({}, busy.port());
    ASSERT_FALSE(service);
    EXPECT_EQ(service.error().kind, ServeError::Kind::PortUnusable);
    EXPECT_TRUE(testing::has_log("lumexa::serve", "serve.exited_early code=Some(3)"));
    EXPECT_FALSE(testing::has_log("lumexa::serve", "serve.ready"));
}

// Any exit before a ready line fails the start, exit code 0 included; code 3 becomes PortUnusable
// with no code kept, and an abort has no code. Each case writes exactly one serve.* log line.
TEST_F(StartServiceTest, AnEndBeforeTheReadyLineIsAnEarlyExit) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> fake;
        ServeError::Kind kind;
        std::optional<std::int32_t> code;
        const char* log;
    };
    const std::vector<Case> cases = {
        {"exit code 7",
         {{"ORVANE_FAKE_EXIT", "7"}},
         ServeError::Kind::ExitedEarly,
         7,
         "serve.exited_early code=Some(7)"},
        {"exit code 0",
         {{"ORVANE_FAKE_EXIT", "0"}},
         ServeError::Kind::ExitedEarly,
         0,
         "serve.exited_early code=Some(0)"},
        {"exit code 3 is the port",
         {{"ORVANE_FAKE_EXIT", "3"}},
         ServeError::Kind::PortUnusable,
         std::nullopt,
         "serve.exited_early code=Some(3)"},
        {"bad ready lines, then exit",
         {{"ORVANE_FAKE_PRINT", "ok http://localhost:8765\nok http://127.0.0.1:80\n"}, {"ORVANE_FAKE_EXIT", "5"}},
         ServeError::Kind::ExitedEarly,
         5,
         "serve.exited_early code=Some(5)"},
        {"abort",
         {{"ORVANE_FAKE_CRASH", "1"}},
         ServeError::Kind::ExitedEarly,
         std::nullopt,
         "serve.exited_early code=None"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the log for each case, so the count of one serve.* line holds for that case
        // alone.
        testing::clear_logs();
        auto service = start(c.fake);
        ASSERT_FALSE(service);
        EXPECT_EQ(service.error().kind, c.kind);
        EXPECT_EQ(service.error().code, c.code);
        EXPECT_TRUE(testing::has_log("lumexa::serve", c.log));
        EXPECT_EQ(testing::count_logs("lumexa::serve", "serve."), 1u);
    }
}

TEST_F(StartServiceTest, ASignalBeforeTheReadyLineHasNoCode) {
    auto service = start({{"ORVANE_FAKE_CRASH", "1"}});
    ASSERT_FALSE(service);
    EXPECT_EQ(service.error().text(), "服务一起来就被停了");
}

TEST_F(StartServiceTest, TheExitCountsEvenWhileAGrandchildKeepsTheOutputOpen) {
    // Waiting for the output to end would wait for the grandchild, well past the deadline.
    auto service = start({{"ORVANE_FAKE_GRANDCHILD", "1"}, {"ORVANE_FAKE_EXIT", "9"}}, 0, 30s);
    ASSERT_FALSE(service);
    EXPECT_EQ(service.error().kind, ServeError::Kind::ExitedEarly);
    EXPECT_EQ(service.error().code, 9);
    // The grandchild outlives the failed start; its pid is read from the output so the test can
    // end it.
    auto pid = grandchild();
    ASSERT_TRUE(pid);
    ::kill(*pid, SIGKILL);
}

TEST_F(StartServiceTest, SilenceUntilTheDeadlineStopsTheWholeTree) {
    // The deadline leaves the tool time to start its grandchild even on a busy machine under a
    // sanitizer: a tree stopped before that has no grandchild to show.
    auto service = start({{"ORVANE_FAKE_SILENT", "1"}, {"ORVANE_FAKE_GRANDCHILD", "1"}}, 0, 5s);
    ASSERT_FALSE(service);
    EXPECT_EQ(service.error().kind, ServeError::Kind::NotReady);
    EXPECT_EQ(service.error().text(), "服务 60 秒没起来");
    EXPECT_EQ(testing::count_logs("lumexa::serve", "serve.not_ready_in_time pid=Some("), 1u);
    EXPECT_FALSE(testing::has_log("lumexa::serve", "serve.exited_early"));
    auto pid = grandchild();
    ASSERT_TRUE(pid);
    // The grandchild left the group and still went with the tree.
    EXPECT_TRUE(testing::eventually([&] { return testing::process_ended(*pid); }, testing::kill_guard));
}

TEST_F(StartServiceTest, ClosedOutputWithoutAnExitIsStoppedAtTheDeadline) {
    // The process closes its output but keeps running, so the start waits out the 500 ms deadline
    // and reports NotReady rather than an early exit.
    auto service = start({{"ORVANE_FAKE_CLOSE_OUTPUT", "1"}}, 0, 500ms);
    ASSERT_FALSE(service);
    EXPECT_EQ(service.error().kind, ServeError::Kind::NotReady);
    EXPECT_TRUE(testing::has_log("lumexa::serve", "serve.not_ready_in_time pid=Some("));
    EXPECT_FALSE(testing::has_log("lumexa::serve", "serve.exited_early"));
}

// A path that does not exist fails at spawn time: SpawnFailed, a spawn_failed log from the
// supervisor, and no serve.* log, since the service never ran.
TEST_F(StartServiceTest, AStartThatCannotHappen) {
    ChildEnv env;
    auto missing = run(start_service(children, work.path() / "no-orvane", env, work.path(), 0, {}, 1s));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, ServeError::Kind::SpawnFailed);
    EXPECT_TRUE(missing.error().text().starts_with("服务起不来："));
    EXPECT_TRUE(testing::has_log("lumexa::supervise", "child.spawn_failed kind=serve"));
    EXPECT_FALSE(testing::has_log("lumexa::serve", "serve."));

    // While the registry is quitting, it refuses new children; the flag is reset right after, so
    // only this one call is refused.
    children.set_quitting(true);
    auto refused = run(start_service(children, LUMEXA_ORVANE_FAKE, env, work.path(), 0, {}, 1s));
    children.set_quitting(false);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "服务起不来：外壳正在退出，不再起子进程");
}

// The record as the shell keeps it: every copy watches the same child.
class CurrentServiceTest : public testing::ShellTest {
protected:
    // As a child subreaper, this process gets its orphaned descendants reparented to it, so
    // leftovers stay in view; it is set before the shell's setup starts anything.
    void SetUp() override {
        ::prctl(PR_SET_CHILD_SUBREAPER, 1);
        ShellTest::SetUp();
    }
    void TearDown() override {
        // Waits until every child has left the registry, then checks that no process is left over.
        EXPECT_TRUE(testing::eventually([&] { return children_of(app).registered() == 0; }, testing::kill_guard));
        EXPECT_TRUE(testing::nothing_left_behind());
    }
};

TEST_F(CurrentServiceTest, CopiesShareTheWatchAndTheRegistry) {
    auto started = run(start_service(children_of(app), LUMEXA_ORVANE_FAKE, {}, root.path(), 0, {}, 10s));
    ASSERT_TRUE(started) << started.error().text();
    // Stores a shared copy of the started record in the shell's slot, as the start-up does.
    service_slot(app).with(
        [&](std::shared_ptr<const ServiceRecord>& s) { s = std::make_shared<const ServiceRecord>(*started); });

    auto first = current_service(app);
    auto second = current_service(app);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->url, started->url);
    EXPECT_EQ(first->pid, started->pid);
    EXPECT_EQ(first->id, started->id);
    EXPECT_EQ(first->kind, ChildKind::serve);
    // The copy's supervisor shares its registry with the shell's, so stopping through either one
    // acts on the same child.
    EXPECT_TRUE(first->supervisor.shares_registry(children_of(app)));

    run(stop_gracefully(children_of(app), ChildRef{first->id, first->pid, first->kind, first->status}, 5s));
    // Both copies see exit code 0 after a single stop: they watch the same status.
    EXPECT_EQ(run(wait_exit(first->status)), 0);
    EXPECT_EQ(run(wait_exit(second->status)), 0);
    // Stopping the child does not clear the stored record; only its owner does that.
    EXPECT_TRUE(current_service(app));  // the stored record stays until its owner clears it
}

}  // namespace
}  // namespace lumexa
