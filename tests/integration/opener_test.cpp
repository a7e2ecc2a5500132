// What the platform hands to the desktop's opener (`xdg-open URL`, as an assistant tool's
// login does) is the user's: with the shell's own xdg-open first on the platform's PATH, the
// browser the desktop's opener starts outlives every way the platform's processes are ended,
// while the platform's own helpers are still ended.
#include <chrono>
#include <fstream>
#include <functional>
#include <ostream>
#include <string>

#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/process.hpp"
#include "children/shutdown.hpp"
#include "fixtures/child_checks.hpp"

namespace lumexa {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::exit_of;
using testing::LineLog;
using testing::run;
using testing::start;

struct WayOut {
    std::string name;
    // Ends the service and what it left, the way the shell does on this way out.
    std::function<void(Supervisor&, const ChildHandle&)> end;
};

void PrintTo(const WayOut& way, std::ostream* out) { *out << way.name; }

class OpenerTest : public testing::ChildTest, public ::testing::WithParamInterface<WayOut> {
protected:
    void SetUp() override {
        ChildTest::SetUp();
        std::filesystem::create_directories(bin());
        // The desktop's opener, as xdg-open is: it starts the browser in a session of its own
        // and exits; the browser writes down its id.
        std::ofstream(bin() / "xdg-open") << "#!/bin/sh\n"
                                             "setsid -f /bin/sh -c 'echo $$ >\"$0\"; exec sleep 120' '"
                                          << browser_file().native() << "' </dev/null >/dev/null 2>&1\n";
        ::chmod((bin() / "xdg-open").c_str(), 0755);
    }
    void TearDown() override {
        // The user closes the browser.
        if (browser_ > 0) {
            ::kill(browser_, SIGKILL);
            EXPECT_TRUE(eventually([&] { return testing::process_ended(browser_); }));
        }
        ChildTest::TearDown();
    }

    std::filesystem::path bin() const { return dir_.path() / "bin"; }
    std::filesystem::path browser_file() const { return dir_.path() / "browser"; }

    // A service whose platform opens a login page, and leaves a helper of its own behind in a
    // session of its own; it stops once its input closes.
    CommandSpec service() const {
        CommandSpec spec = testing::sh_spec(
            "xdg-open https://example.com/login; setsid sleep 120 & echo helper $!; "
            "echo ready; cat >/dev/null; exit 0",
            ChildKind::serve);
        spec.env.set = {{"PATH", fmt::format("{}/opener:{}:/usr/bin:/bin", LUMEXA_BUILD_DIR, bin().native())}};
        return spec;
    }

    pid_t browser() {
        (void)eventually([&] {
            std::ifstream in(browser_file());
            return static_cast<bool>(in >> browser_);
        });
        return browser_;
    }

    testing::TempDir dir_;
    pid_t browser_ = -1;
};

TEST_P(OpenerTest, TheBrowserThePlatformOpenedOutlivesItsEnd) {
    LineLog lines;
    auto handle = start(children, service(), lines.handler());
    ASSERT_TRUE(handle);
    ASSERT_TRUE(lines.wait_for_prefix("ready"));
    const auto said = lines.wait_for_prefix("helper ");
    ASSERT_TRUE(said);
    const pid_t helper = std::stoi(said->substr(7));
    ASSERT_GT(browser(), 0) << "the desktop's opener started no browser";

    GetParam().end(children, *handle);

    EXPECT_TRUE(eventually([&] { return testing::process_ended(helper); })) << "the platform's helper still runs";
    EXPECT_TRUE(proc::still_running(static_cast<std::uint32_t>(browser_))) << "the browser was ended";
}

INSTANTIATE_TEST_SUITE_P(WaysOut, OpenerTest,
                         ::testing::Values(WayOut{"TreeKill",
                                                  [](Supervisor& children, const ChildHandle& service) {
                                                      stop_child(children, service.id);
                                                      (void)exit_of(service);
                                                      // Its helper, handed to the shell, goes with the next sweep.
                                                      run(shutdown_children(children, 5000ms));
                                                  }},
                                           WayOut{"Quit",
                                                  [](Supervisor& children, const ChildHandle& service) {
                                                      run(shutdown_children(children, 5000ms));
                                                      EXPECT_EQ(exit_of(service), 0);
                                                  }},
                                           WayOut{"QuitAfterTheServiceWasKilled",
                                                  [](Supervisor& children, const ChildHandle& service) {
                                                      ::kill(static_cast<pid_t>(*service.pid), SIGKILL);
                                                      (void)exit_of(service);
                                                      run(shutdown_children(children, 5000ms));
                                                  }}),
                         [](const ::testing::TestParamInfo<WayOut>& info) { return info.param.name; });

}  // namespace
}  // namespace lumexa
