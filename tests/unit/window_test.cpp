#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "record/window.hpp"
#include "support/shell_fixture.hpp"

namespace lumexa {
namespace {

TEST(OriginOf, DefaultPortsAndHostless) {
    const struct {
        const char* url;
        std::optional<Origin> origin;
    } cases[] = {
        {"http://127.0.0.1:8123/x", Origin{"http", "127.0.0.1", 8123}},
        {"http://127.0.0.1/", Origin{"http", "127.0.0.1", 80}},
        {"http://127.0.0.1:80/", Origin{"http", "127.0.0.1", 80}},
        {"HTTPS://Example.COM/a", Origin{"https", "example.com", 443}},
        {"wss://h/", Origin{"wss", "h", 443}},
        {"ftp://h/", Origin{"ftp", "h", 21}},
        {"lumexa://localhost/index.html", Origin{"lumexa", "localhost", std::nullopt}},
        {"http://[::1]:9/", Origin{"http", "[::1]", 9}},
        {"mailto:a@b.c", std::nullopt},
        {"data:text/plain,hi", std::nullopt},
        {"not a url", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(url_origin(std::string_view(c.url)), c.origin);
    }
}

// One table per gate state: the address, whether it passes, and whether it went to the
// system opener.
struct NavCase {
    const char* url;
    bool allowed;
    bool external;
    const char* log;
};

class Navigation : public testing::ShellTest {
protected:
    bool nav(std::string_view url) { return decide_navigation(app, url, false); }
    bool new_window(std::string_view url) { return decide_navigation(app, url, true); }
    std::vector<std::string> opened() {
        std::vector<std::string> out;
        for (auto& c : desktop.calls())
            if (c.starts_with("open ")) out.push_back(c.substr(5));
        return out;
    }
    void run_cases(std::initializer_list<NavCase> cases, bool new_window) {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.url);
            testing::clear_logs();
            auto before = desktop.calls().size();
            bool allowed = new_window ? decide_navigation(app, c.url, true) : decide_navigation(app, c.url, false);
            EXPECT_EQ(allowed, c.allowed);
            auto calls = desktop.calls();
            bool external = calls.size() > before && calls.back() == std::string("open ") + c.url;
            EXPECT_EQ(external, c.external);
            EXPECT_TRUE(testing::has_log("lumexa::window", c.log)) << "expected log " << c.log;
        }
    }
};

TEST_F(Navigation, OnTheSplashPage) {
    run_cases(
        {
            {"lumexa://localhost/index.html", true, false, "nav.allow scheme=lumexa host=localhost"},
            {"lumexa://localhost/index.html", false, false, "nav.denied scheme=lumexa"},
            {"http://127.0.0.1:8123/", false, true, "nav.external scheme=http"},
            {"mailto:team@example.com", false, true, "nav.external scheme=mailto"},
            {"file:///etc/passwd", false, false, "nav.denied scheme=file"},
            {"data:text/html,hi", false, false, "nav.denied scheme=data"},
            {"about:blank", false, false, "nav.denied scheme=about"},
            {"javascript:alert(1)", false, false, "nav.denied scheme=javascript"},
        },
        false);
}

TEST_F(Navigation, WhileTheServiceIsShown) {
    navigate_to_service(app, "http://127.0.0.1:8123/");
    run_cases(
        {
            {"http://127.0.0.1:8123/chat/1", true, false, "nav.allow scheme=http host=127.0.0.1"},
            {"http://127.0.0.1:8123/jobs", true, false, "nav.allow scheme=http host=127.0.0.1"},
            {"http://127.0.0.1:8124/", false, true, "nav.external scheme=http"},
            {"http://localhost:8123/", false, true, "nav.external scheme=http"},
            {"https://127.0.0.1:8123/", false, true, "nav.external scheme=https"},
            {"lumexa://localhost/index.html", false, false, "nav.denied scheme=lumexa"},
        },
        false);
    EXPECT_EQ(desktop.window("main")->url, "http://127.0.0.1:8123/");
}

// Links a browser follows as they are written: the service's own pages pass whatever
// their paths and queries hold.
TEST_F(Navigation, ServiceLinksWithCharactersRfc3986Refuses) {
    navigate_to_service(app, "http://127.0.0.1:8123/");
    run_cases(
        {
            {"http://127.0.0.1:8123/p/[x]", true, false, "nav.allow scheme=http host=127.0.0.1"},
            {"http://127.0.0.1:8123/list?ids[]=1", true, false, "nav.allow scheme=http host=127.0.0.1"},
            {"http://127.0.0.1:8123/search?q=a|b", true, false, "nav.allow scheme=http host=127.0.0.1"},
            {"http://127.0.0.1:8123/?x={1}", true, false, "nav.allow scheme=http host=127.0.0.1"},
            {"http://127.0.0.1:8123/?y=%zz", true, false, "nav.allow scheme=http host=127.0.0.1"},
            {"http://127.0.0.1:8123/a^b#{frag}", true, false, "nav.allow scheme=http host=127.0.0.1"},
            {"http://127.1:8123/chat", true, false, "nav.allow scheme=http host=127.0.0.1"},
        },
        false);
}

TEST_F(Navigation, NewWindowAddressesRfc3986RefusesAreOpenedExternally) {
    navigate_to_service(app, "http://127.0.0.1:8123/");
    run_cases(
        {
            {"https://example.com/a|b", false, true, "nav.external scheme=https"},
            {"https://example.com/?ids[]=1", false, true, "nav.external scheme=https"},
        },
        true);
    // What is handed on is the address as the parser writes it.
    EXPECT_FALSE(new_window("https://Example.COM/{x}"));
    EXPECT_EQ(opened().back(), "https://example.com/%7Bx%7D");
}

TEST_F(Navigation, DefaultPortIsTheSameOrigin) {
    navigate_to_service(app, "http://127.0.0.1/");
    EXPECT_TRUE(nav("http://127.0.0.1:80/x"));
}

TEST_F(Navigation, HomeAgainAfterNavigateHome) {
    EXPECT_TRUE(nav("lumexa://localhost/index.html"));  // the window's first load
    navigate_to_service(app, "http://127.0.0.1:8123/");
    EXPECT_TRUE(nav("http://127.0.0.1:8123/"));
    navigate_home(app);
    EXPECT_EQ(desktop.window("main")->url, "lumexa://localhost/index.html");
    EXPECT_FALSE(nav("http://127.0.0.1:8123/late"));  // the old service no longer passes
    EXPECT_THAT(opened(), ::testing::ElementsAre("http://127.0.0.1:8123/late"));
    EXPECT_TRUE(nav("lumexa://localhost/index.html"));
    EXPECT_FALSE(nav("lumexa://localhost/index.html"));
}

TEST_F(Navigation, NewWindowsAreNeverCreated) {
    navigate_to_service(app, "http://127.0.0.1:8123/");
    run_cases(
        {
            {"http://127.0.0.1:8123/other", false, true, "nav.external scheme=http"},
            {"https://example.com/", false, true, "nav.external scheme=https"},
            {"mailto:a@b.c", false, true, "nav.external scheme=mailto"},
            {"file:///tmp/x", false, false, "nav.denied scheme=file"},
            {"lumexa://localhost/index.html", false, false, "nav.denied scheme=lumexa"},
        },
        true);
    // A new-window request never touches the gate.
    EXPECT_TRUE(nav("http://127.0.0.1:8123/still"));
}

TEST_F(Navigation, AFailingOpenerIsLoggedAndTheWindowStays) {
    desktop.fail_open = "xdg-open exited with status 4";
    EXPECT_FALSE(nav("https://example.com/"));
    EXPECT_TRUE(testing::has_log("lumexa::window", "nav.external scheme=https"));
    EXPECT_TRUE(testing::has_log("lumexa::window", "nav.open_failed scheme=https error=xdg-open exited with status 4"));
}

TEST_F(Navigation, ToTheServiceReleasesTheSplashChannelFirst) {
    auto page = std::make_shared<testing::RecordingChannel>();
    splash_attach(shell().splash, page);
    navigate_to_service(app, "http://127.0.0.1:8123/");
    splash_set_status(shell().splash, "not for the service's pages");
    EXPECT_EQ(page->sent().size(), 1u);
    auto gate = nav_gate_now(app);
    EXPECT_EQ(gate.current, (Origin{"http", "127.0.0.1", 8123}));
    EXPECT_FALSE(gate.allow_home_once);
}

TEST_F(Navigation, AFailedNavigationIsLoggedAndTheGateKeepsItsState) {
    desktop.fail_navigate = "web view gone";
    navigate_to_service(app, "http://127.0.0.1:8123/");
    EXPECT_TRUE(testing::has_log("lumexa::window", "window.navigate_failed error=web view gone"));
    EXPECT_TRUE(nav_gate_now(app).current);
}

TEST_F(Navigation, TheFirstLoadOfTheSplashPagePassesAfterAFastStart) {
    // The service was ready before the window's first load was decided.
    navigate_to_service(app, "http://127.0.0.1:8123/");
    testing::clear_logs();
    EXPECT_TRUE(nav("lumexa://localhost/index.html"));
    EXPECT_TRUE(testing::has_log("lumexa::window", "nav.allow scheme=lumexa host=localhost"));
    EXPECT_FALSE(testing::has_log("lumexa::window", "nav.denied scheme=lumexa"));
    EXPECT_TRUE(nav("http://127.0.0.1:8123/"));
    // Only that first load: the service's page cannot bring the splash page back.
    EXPECT_FALSE(nav("lumexa://localhost/index.html"));
}

TEST_F(Navigation, OnceTheServiceIsShownTheFirstLoadIsOver) {
    navigate_to_service(app, "http://127.0.0.1:8123/");
    EXPECT_TRUE(nav("http://127.0.0.1:8123/"));
    EXPECT_FALSE(nav("lumexa://localhost/index.html"));
}

// Navigations as the backend reports them: who started each, and of which document it is
// when that is known.
class Frames : public Navigation {
protected:
    NavigationVerdict ask(std::string_view url, std::string_view document, bool gesture,
                          NavigationFrame which = NavigationFrame::Unknown,
                          NavigationStarter starter = NavigationStarter::Page) {
        return decide_navigation(
            app,
            NavigationRequest{
                .url = url, .document_url = document, .frame = which, .user_gesture = gesture, .starter = starter});
    }
    NavigationVerdict shell_load(std::string_view url, bool latest = true) {
        return ask(url, "", false, NavigationFrame::Main,
                   latest ? NavigationStarter::Shell : NavigationStarter::SupersededShell);
    }
    static constexpr std::string_view service_page = "http://127.0.0.1:8123/chat";
    static constexpr std::string_view home = "lumexa://localhost/index.html";
    static constexpr auto allow = NavigationVerdict::Allow;
    static constexpr auto refuse = NavigationVerdict::Refuse;
    static constexpr auto later = NavigationVerdict::AskAgainWithFrame;
};

TEST_F(Frames, BlankFramesOfTheServicesPagePass) {
    navigate_to_service(app, "http://127.0.0.1:8123/");
    testing::clear_logs();
    EXPECT_EQ(ask("about:srcdoc", service_page, false, NavigationFrame::Sub), allow);
    EXPECT_EQ(ask("about:blank", service_page, false, NavigationFrame::Sub), allow);
    EXPECT_FALSE(testing::has_log("lumexa::window", "nav.denied"));
    // Not under another page, nor as the window's own page.
    EXPECT_EQ(ask("about:srcdoc", "http://127.0.0.1:8124/", false), refuse);
    EXPECT_EQ(ask("about:blank", "", false), refuse);
    EXPECT_EQ(ask("about:config", service_page, false), refuse);
    EXPECT_TRUE(opened().empty());
}

// The service's page cannot blank the window: of an unknown document, a blank address waits
// until the document is known, which says nothing yet; as the window's own page it is refused.
TEST_F(Frames, ABlankAddressWaitsForItsDocument) {
    navigate_to_service(app, "http://127.0.0.1:8123/");
    testing::clear_logs();
    for (const char* blank : {"about:blank", "about:srcdoc"}) {
        SCOPED_TRACE(blank);
        EXPECT_EQ(ask(blank, service_page, false), later);
        EXPECT_EQ(ask(blank, service_page, true), later);
        EXPECT_TRUE(testing::logged().empty());
        EXPECT_EQ(ask(blank, service_page, false, NavigationFrame::Main), refuse);
        EXPECT_TRUE(testing::has_log("lumexa::window", "nav.denied scheme=about"));
        testing::clear_logs();
    }
}

TEST_F(Frames, BlankFramesOfTheSplashPageAreRefused) {
    EXPECT_TRUE(nav("lumexa://localhost/index.html"));
    EXPECT_EQ(ask("about:srcdoc", home, false), refuse);
    EXPECT_TRUE(testing::has_log("lumexa::window", "nav.denied scheme=about"));
}

TEST_F(Frames, ElsewhereOpensOnlyWhenTheUserAsked) {
    navigate_to_service(app, "http://127.0.0.1:8123/");
    testing::clear_logs();
    EXPECT_EQ(ask("https://example.com/embedded", service_page, false, NavigationFrame::Sub), refuse);
    EXPECT_TRUE(testing::has_log("lumexa::window", "nav.denied scheme=https"));
    EXPECT_TRUE(opened().empty());
    EXPECT_EQ(ask("https://example.com/clicked", service_page, true), refuse);
    EXPECT_THAT(opened(), ::testing::ElementsAre("https://example.com/clicked"));
    // The service's own frames pass either way.
    EXPECT_EQ(ask("http://127.0.0.1:8123/widget", service_page, false), allow);
}

// A navigation elsewhere that the service's page starts: the window cannot know in time
// whether it is the page's or a frame's, so only the user's own click, which sends no body,
// reaches the system opener; a script's move to a sign-in page, or a form posted there, is
// refused and opens nothing, of either document.
TEST_F(Frames, ThePagesOwnNavigationElsewhereOpensOnlyForTheUser) {
    navigate_to_service(app, "http://127.0.0.1:8123/");
    testing::clear_logs();
    for (auto which : {NavigationFrame::Unknown, NavigationFrame::Main, NavigationFrame::Sub}) {
        EXPECT_EQ(ask("https://example.com/login", service_page, false, which), refuse);
        EXPECT_EQ(decide_navigation(app, NavigationRequest{.url = "https://example.com/post",
                                                           .document_url = service_page,
                                                           .frame = which,
                                                           .user_gesture = true,
                                                           .has_body = true}),
                  refuse);
    }
    EXPECT_TRUE(opened().empty());
    EXPECT_TRUE(testing::has_log("lumexa::window", "nav.denied scheme=https"));
    EXPECT_EQ(ask("https://example.com/clicked", service_page, true, NavigationFrame::Main), refuse);
    EXPECT_THAT(opened(), ::testing::ElementsAre("https://example.com/clicked"));
}

// Once the service has gone, its page may reload, or be clicked, before the shell's load has
// begun: the dead address is nobody's to open, while a click elsewhere still is the user's.
// A service started again on the same address is the window's once more.
TEST_F(Frames, TheAddressOfAServiceThatWentIsNotOpened) {
    navigate_to_service(app, "http://127.0.0.1:8123/");
    navigate_home(app);
    testing::clear_logs();
    for (auto which : {NavigationFrame::Unknown, NavigationFrame::Main, NavigationFrame::Sub})
        for (bool gesture : {false, true})
            EXPECT_EQ(ask("http://127.0.0.1:8123/", service_page, gesture, which), refuse);
    EXPECT_TRUE(opened().empty());
    EXPECT_TRUE(testing::has_log("lumexa::window", "nav.denied scheme=http"));
    EXPECT_EQ(ask("https://example.com/clicked", service_page, true, NavigationFrame::Main), refuse);
    EXPECT_THAT(opened(), ::testing::ElementsAre("https://example.com/clicked"));
    navigate_to_service(app, "http://127.0.0.1:8123/");
    EXPECT_EQ(ask("http://127.0.0.1:8123/chat", service_page, false, NavigationFrame::Main), allow);
}

// While the shell's own load is on its way, whatever the outgoing page asks for is refused
// and opens nothing, its own service's pages and the user's clicks included.
TEST_F(Frames, TheOutgoingPageGetsNothing) {
    navigate_to_service(app, "http://127.0.0.1:8123/");
    navigate_home(app);
    testing::clear_logs();
    for (std::string_view url : {"http://127.0.0.1:8123/", "lumexa://localhost/index.html", "https://example.com/"})
        EXPECT_EQ(ask(url, service_page, true, NavigationFrame::Unknown, NavigationStarter::OutgoingPage), refuse);
    EXPECT_TRUE(opened().empty());
    EXPECT_TRUE(nav_gate_now(app).allow_home_once);
    EXPECT_TRUE(testing::has_log("lumexa::window", "nav.denied scheme=lumexa"));
}

// The shell's load asked for again after the outgoing page cancelled it goes where the gate
// says the window belongs, although its first try used the pass; nowhere else.
TEST_F(Frames, TheShellsLoadAskedForAgainGoesWhereTheGateSays) {
    auto again = [&](std::string_view url) {
        return ask(url, "", false, NavigationFrame::Main, NavigationStarter::ShellAgain);
    };
    navigate_to_service(app, "http://127.0.0.1:8123/");
    EXPECT_EQ(shell_load("http://127.0.0.1:8123/"), allow);
    navigate_home(app);
    EXPECT_EQ(shell_load(home), allow);
    EXPECT_EQ(again(home), allow);
    EXPECT_EQ(again(home), allow);
    EXPECT_EQ(again("http://127.0.0.1:8123/"), refuse);
    navigate_to_service(app, "http://127.0.0.1:8124/");
    EXPECT_EQ(again("http://127.0.0.1:8124/"), allow);
    EXPECT_EQ(again(home), refuse);
    EXPECT_EQ(again("https://example.com/"), refuse);
    EXPECT_TRUE(opened().empty());
}

// Only the shell's own load uses the pass: the page and its frames, even while the pass is
// armed and before that load is decided, are refused the shell's page and use nothing.
TEST_F(Frames, OnlyTheShellsOwnLoadUsesThePass) {
    EXPECT_EQ(shell_load(home), allow);
    navigate_to_service(app, "http://127.0.0.1:8123/");
    EXPECT_EQ(shell_load("http://127.0.0.1:8123/"), allow);
    navigate_home(app);
    for (auto which : {NavigationFrame::Unknown, NavigationFrame::Sub, NavigationFrame::Main}) {
        EXPECT_EQ(ask("lumexa://localhost/index.html?1", service_page, false, which), refuse);
        EXPECT_EQ(ask(home, service_page, true, which), refuse);
    }
    EXPECT_TRUE(nav_gate_now(app).allow_home_once);
    EXPECT_EQ(shell_load(home), allow);
    EXPECT_FALSE(nav_gate_now(app).allow_home_once);
    EXPECT_EQ(ask(home, home, false, NavigationFrame::Main), refuse);
}

// A service that stopped right after its ready line: WebKit asks about the window's first
// load, the load of the service and the load home in that order, after all three were asked
// for. The two replaced ones are refused, open nothing and leave the pass to the last.
TEST_F(Frames, AReplacedLoadNeverWinsOverALaterOne) {
    navigate_to_service(app, "http://127.0.0.1:8123/");
    navigate_home(app);
    testing::clear_logs();
    EXPECT_EQ(shell_load(home, false), refuse);
    EXPECT_EQ(shell_load("http://127.0.0.1:8123/", false), refuse);
    EXPECT_TRUE(opened().empty());
    EXPECT_TRUE(testing::has_log("lumexa::window", "nav.denied scheme=lumexa"));
    EXPECT_TRUE(testing::has_log("lumexa::window", "nav.denied scheme=http"));
    EXPECT_EQ(shell_load(home), allow);
    EXPECT_TRUE(testing::has_log("lumexa::window", "nav.allow scheme=lumexa host=localhost"));
    // A replaced load of the service while the service is shown is refused as well.
    navigate_to_service(app, "http://127.0.0.1:8124/");
    EXPECT_EQ(shell_load("http://127.0.0.1:8124/", false), refuse);
    EXPECT_EQ(shell_load("http://127.0.0.1:8124/"), allow);
}

TEST(PageLoad, ALoadWithoutAnAddressNamesNoOrigin) {
    testing::clear_logs();
    handle_page_load(PageLoadEvent::Started, "");
    ASSERT_EQ(testing::logged().size(), 1u);
    EXPECT_EQ(testing::logged().front().message, "window.page_load event=Started origin=-");
}

TEST(PageLoad, LogsSchemeAndHostOnly) {
    testing::clear_logs();
    handle_page_load(PageLoadEvent::Started, "http://127.0.0.1:8123/secret?token=1");
    handle_page_load(PageLoadEvent::Finished, "about:blank");
    EXPECT_TRUE(testing::has_log("lumexa::window", "window.page_load event=Started origin=http://127.0.0.1"));
    EXPECT_TRUE(testing::has_log("lumexa::window", "window.page_load event=Finished origin=about://-"));
}

}  // namespace
}  // namespace lumexa
