// The real GTK backend and the real core under a virtual X server, driven from here: the
// splash page and its bridge, pages of another origin, the window policies, the system
// opener, downloads and the menu. Most scenarios play the start-up's part
// (navigate_to_service, splash changes) from a worker thread, as the start-up task would;
// "service-ends" and "service-page-*" let the real start-up run the stand-in
// platform tool its script names (ORVANE_DESKTOP_CLI) and drive the page it shows.
//
// Environment (set by tests/e2e/bridge_test.sh):
//   LUMEXA_E2E_OPENER_RECORD  the file the fake xdg-open first on PATH appends its calls to;
//                             "<record>.status" holding a number makes it exit with it;
//                             "<record>.block" makes it run until that file goes, its pid
//                             in "<record>.pid"
//   LUMEXA_E2E_FILE_MANAGER   the fake file manager program
//   LUMEXA_E2E_DOWNLOAD_DIR   the download folder the environment names (or implies)
//   LUMEXA_E2E_ONLY           one scenario alone, in a setting its script made for it
//   ORVANE_FAKE_END_AFTER_READY_FILE  for "service-ends": the stand-in service's control file
//
// Prints "PASS <scenario>" or "FAIL <scenario>: <reason>" per scenario, then
// "READY_FOR_QUIT <window id>" and waits for the shell to be quit through its menu key.
// Exits 0 when every scenario passed and the shell ended cleanly.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

// Before the X11 headers, whose macros clash with its names.
#include <fmt/format.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include "record/config.hpp"
#include "record/app.hpp"
#include "record/log.hpp"
#include "record/shell.hpp"
#include "record/splash.hpp"
#include "record/window.hpp"
#include "desktop/gtk/gtk_desktop.hpp"
#include "desktop/gtk/native_window.hpp"
#include "entry/run.hpp"
#include "children/serve.hpp"

#include "harness_base.hpp"
#include "support/read_file.hpp"

namespace {

using namespace std::chrono_literals;
using lumexa::App;
using lumexa::GtkDesktop;
using nlohmann::json;

using lumexa::testing::Child;
using lumexa::testing::env_or_empty;
using lumexa::testing::Failure;
using lumexa::testing::lines_of;
using lumexa::testing::read_file;

std::vector<std::string> split_tabs(const std::string& line) {
    std::vector<std::string> out;
    std::string::size_type start = 0;
    for (;;) {
        auto tab = line.find('\t', start);
        out.push_back(line.substr(start, tab - start));
        if (tab == std::string::npos) return out;
        start = tab + 1;
    }
}

// A JavaScript string literal of any text.
std::string js_string(std::string_view text) { return json(std::string(text)).dump(); }

// The service stand-in: a real HTTP server on 127.0.0.1.
constexpr std::string_view service_page = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>service</title></head>
<body>
<p id="text">Service page text to select</p>
<textarea id="a">copy me</textarea>
<textarea id="b"></textarea>
<a id="report" href="/files/report.txt">report</a>
<a id="data" href="/files/data.bin">data</a>
<a id="stalled" href="/files/stalled.txt">stalled</a>
</body></html>
)HTML";
constexpr std::string_view report_body = "report body\n";
const std::string data_body = std::string("\x00\x01\x02 binary \xff", 13);

constexpr int same_name_count = 4;
std::string named_body(const std::string& name) { return "named " + name + "\n"; }

// Every byte but the unreserved ones as %XX, for a Content-Disposition filename*.
std::string percent_encoded(std::string_view text) {
    std::string out;
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~')
            out.push_back(static_cast<char>(c));
        else
            out += fmt::format("%{:02X}", c);
    }
    return out;
}
std::string same_name_body(const std::string& n) { return "download " + n + "\n"; }

class Service {
public:
    Service() {
        server_.Get("/", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(std::string(service_page), "text/html; charset=utf-8");
        });
        // Frames of every kind a real service page has: its own blank ones, another site's,
        // one whose script moves it to another site, and one with a link the user clicks.
        server_.Get("/frames", [this](const httplib::Request&, httplib::Response& res) {
            const std::string elsewhere = foreign();
            res.set_content(
                "<!doctype html><html><head><meta charset=\"utf-8\"><title>frames</title></head><body>"
                "<iframe id=\"links\" src=\"/linkframe\" style=\"position:fixed;left:0;top:0;"
                "width:400px;height:200px;border:0\"></iframe>"
                "<div style=\"margin-top:220px\">"
                "<iframe id=\"srcdoc\" srcdoc=\"<p id='t'>srcdoc text</p>\"></iframe>"
                "<iframe id=\"blank\" src=\"about:blank\"></iframe>"
                "<iframe id=\"foreign\" src=\"" +
                    elsewhere +
                    "/framed\"></iframe>"
                    "<iframe id=\"scripted\" srcdoc=\"<script>location.href='" +
                    elsewhere +
                    "/scripted'</script>\"></iframe>"
                    "</div></body></html>",
                "text/html; charset=utf-8");
        });
        server_.Get("/linkframe", [this](const httplib::Request&, httplib::Response& res) {
            res.set_content("<!doctype html><html><body style=\"margin:0\"><a id=\"go\" href=\"" + foreign() +
                                "/clicked\" style=\"display:block;width:100vw;height:100vh\">go</a></body></html>",
                            "text/html; charset=utf-8");
        });
        server_.Get("/elsewhere", [](const httplib::Request&, httplib::Response& res) {
            res.set_content("<!doctype html><title>elsewhere</title>", "text/html");
        });
        server_.Get("/files/report.txt", [](const httplib::Request&, httplib::Response& res) {
            res.set_header("Content-Disposition", "attachment; filename=\"report.txt\"");
            res.set_content(std::string(report_body), "text/plain");
        });
        server_.Get("/files/data.bin", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(data_body, "application/octet-stream");
        });
        // Trickles a byte at a time until the server stops, so the download is still running
        // when the harness makes it fail.
        server_.Get("/files/stalled.txt", [this](const httplib::Request&, httplib::Response& res) {
            res.set_header("Content-Disposition", "attachment; filename=\"stalled.txt\"");
            // Nothing for WebKit to wait for before it decides what the response is.
            res.set_header("X-Content-Type-Options", "nosniff");
            // Not a text type: the server would compress it and hold the bytes back.
            res.set_chunked_content_provider("application/octet-stream",
                                             [this](std::size_t offset, httplib::DataSink& sink) {
                                                 if (offset > 0) std::this_thread::sleep_for(20ms);
                                                 sink.write(".", 1);
                                                 return !stopping_.load();
                                             });
        });
        // A download that suggests the name it is asked for, in any script and of any length.
        server_.Get("/files/named", [](const httplib::Request& req, httplib::Response& res) {
            const std::string name = req.get_param_value("name");
            res.set_header("Content-Disposition", "attachment; filename*=UTF-8''" + percent_encoded(name));
            res.set_content(named_body(name), "application/octet-stream");
        });
        // Downloads that suggest one name: none is answered before all were asked for, so
        // that they are under way at once, as frames or quick clicks make them.
        server_.Get(R"(/files/same/(\d))", [this](const httplib::Request& req, httplib::Response& res) {
            {
                std::unique_lock lock(same_name_lock_);
                ++same_name_requests_;
                same_name_changed_.notify_all();
                same_name_changed_.wait_for(
                    lock, 20s, [this] { return same_name_requests_ >= same_name_count || stopping_.load(); });
            }
            res.set_header("Content-Disposition", "attachment; filename=\"same.txt\"");
            res.set_content(same_name_body(req.matches[1].str()), "application/octet-stream");
        });
        // Answers only once let go (or the server stops), so a load of it stays under way.
        server_.Get("/slow", [this](const httplib::Request&, httplib::Response& res) {
            std::unique_lock lock(same_name_lock_);
            same_name_changed_.wait_for(lock, 60s, [this] { return slow_released_ || stopping_.load(); });
            res.set_content("<!doctype html><title>slow</title>", "text/html");
        });
        // Bound and listening from here on: connections wait in the backlog until accepted.
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
    }
    ~Service() {
        {
            std::lock_guard lock(same_name_lock_);
            stopping_.store(true);
        }
        same_name_changed_.notify_all();
        server_.stop();
        if (thread_.joinable()) thread_.join();
    }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
    void release_slow() {
        {
            std::lock_guard lock(same_name_lock_);
            slow_released_ = true;
        }
        same_name_changed_.notify_all();
    }
    // The same server under another origin.
    std::string foreign() const { return "http://localhost:" + std::to_string(port_); }

private:
    httplib::Server server_;
    std::atomic<bool> stopping_{false};
    std::mutex same_name_lock_;
    std::condition_variable same_name_changed_;
    int same_name_requests_ = 0;
    bool slow_released_ = false;
    int port_ = 0;
    std::thread thread_;
};

// Another site, on the loopback name: it writes down every request that reaches it, with its
// method, path and body. Plain HTTP, so that no certificate can hide a request that was sent.
class Recorder {
public:
    Recorder() {
        server_.set_logger([this](const httplib::Request& req, const httplib::Response&) {
            std::lock_guard lock(lock_);
            seen_.push_back(req.method + " " + req.target + (req.body.empty() ? "" : " body=" + req.body));
        });
        server_.Get(".*",
                    [](const httplib::Request&, httplib::Response& res) { res.set_content("elsewhere", "text/html"); });
        server_.Post(
            ".*", [](const httplib::Request&, httplib::Response& res) { res.set_content("elsewhere", "text/html"); });
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
    }
    ~Recorder() {
        server_.stop();
        if (thread_.joinable()) thread_.join();
    }
    std::string base() const { return "http://localhost:" + std::to_string(port_); }
    std::vector<std::string> seen() {
        std::lock_guard lock(lock_);
        return seen_;
    }
    // For a failure: what it saw, or that it saw nothing.
    std::string seen_text() {
        std::string text;
        for (const auto& r : seen()) text += (text.empty() ? "" : "; ") + r;
        return text.empty() ? "nothing" : text;
    }

private:
    httplib::Server server_;
    std::mutex lock_;
    std::vector<std::string> seen_;
    int port_ = 0;
    std::thread thread_;
};

class Harness : public lumexa::testing::HarnessBase {
public:
    using HarnessBase::HarnessBase;
    void run();

private:
    std::unique_ptr<Service> service_;
    Recorder elsewhere_;

    // --- plumbing ----------------------------------------------------------------------

    // Runs `body` as an async function in "main"'s page; its result as JSON.
    json page(const std::string& body, std::chrono::seconds limit = 30s) {
        auto done = std::make_shared<std::promise<lumexa::Result<std::string>>>();
        auto result = done->get_future();
        desktop_.post_main([this, body, done] {
            desktop_.evaluate_script("main", body,
                                     [done](lumexa::Result<std::string> r) { done->set_value(std::move(r)); });
        });
        if (result.wait_for(limit) != std::future_status::ready)
            throw Failure("the page did not answer within " + std::to_string(limit.count()) + "s: " + body);
        auto answer = result.get();
        if (!answer) throw Failure("the page script failed: " + answer.error() + " in: " + body);
        return json::parse(*answer);
    }

    std::string log_text() {
        lumexa::shell_logger_flush();
        return read_file(app_.shell().log_path);
    }
    std::size_t log_count(std::string_view needle) {
        std::size_t n = 0;
        for (const auto& line : lines_of(log_text()))
            if (line.find(needle) != std::string::npos) ++n;
        return n;
    }
    void wait_log_count(std::string_view needle, std::size_t at_least) {
        wait_until(20s, "log line '" + std::string(needle) + "' (" + std::to_string(at_least) + ")",
                   [&] { return log_count(needle) >= at_least; });
    }

    // The fake opener's calls: argc, the three standard streams, then the arguments.
    std::vector<std::vector<std::string>> opener_calls() {
        std::vector<std::vector<std::string>> out;
        for (const auto& line : lines_of(read_file(env_or_empty("LUMEXA_E2E_OPENER_RECORD"))))
            out.push_back(split_tabs(line));
        return out;
    }
    // Waits for the opener's next call and checks it got exactly `argument` and nothing else.
    void expect_opened(std::size_t calls_before, const std::string& argument) {
        wait_until(20s, "xdg-open call with " + argument, [&] { return opener_calls().size() > calls_before; });
        auto calls = opener_calls();
        check(calls.size() == calls_before + 1,
              "xdg-open was called " + std::to_string(calls.size() - calls_before) + " times, expected once");
        const auto& call = calls.back();
        check(call.size() == 5 && call[0] == "1", "xdg-open did not get exactly one argument: " + call[0]);
        check(call[1] == "/dev/null" && call[2] == "/dev/null" && call[3] == "/dev/null",
              "xdg-open's standard streams are " + call[1] + " " + call[2] + " " + call[3] + ", expected /dev/null");
        check(call[4] == argument, "xdg-open got '" + call[4] + "', expected '" + argument + "'");
    }

    void set_opener_status(std::optional<int> status) {
        const std::string control = env_or_empty("LUMEXA_E2E_OPENER_RECORD") + ".status";
        if (status)
            std::ofstream(control) << *status << "\n";
        else
            std::filesystem::remove(control);
    }

    std::string page_url() { return page("return location.href;").get<std::string>(); }

    // Waits for "main" to show `url` fully loaded. Between documents a script may fail, or
    // its answer never come when it went to the outgoing page's process: each try is short.
    void wait_for_page(const std::string& url, const std::string& what) {
        wait_until(60s, what + " in main", [&] {
            try {
                return page("return location.href;", 5s) == url &&
                       page("return document.readyState;", 5s) == "complete";
            } catch (const Failure&) {
                return false;
            }
        });
    }

    std::size_t visible_toplevels() {
        return on_main([] {
            std::size_t n = 0;
            GList* all = gtk_window_list_toplevels();
            for (GList* l = all; l; l = l->next)
                if (gtk_window_get_window_type(GTK_WINDOW(l->data)) == GTK_WINDOW_TOPLEVEL &&
                    gtk_widget_get_visible(GTK_WIDGET(l->data)))
                    ++n;
            g_list_free(all);
            return n;
        });
    }

    bool main_visible() {
        return on_main([this] {
            auto* w = desktop_.native_window("main");
            return w != nullptr && gtk_widget_get_visible(GTK_WIDGET(w->window));
        });
    }

    // A real click of the mouse (so the page sees a user gesture) on the centre of an element.
    void click_element(const std::string& selector) {
        json rect = page(
            "const r = document.querySelector(" + js_string(selector) +
            ").getBoundingClientRect(); return [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)];");
        auto [xid, x, y] = on_main([this, rect] {
            auto* w = desktop_.native_window("main");
            int x = 0, y = 0;
            gtk_widget_translate_coordinates(GTK_WIDGET(w->view), GTK_WIDGET(w->window), rect[0].get<int>(),
                                             rect[1].get<int>(), &x, &y);
            return std::tuple(gdk_x11_window_get_xid(gtk_widget_get_window(GTK_WIDGET(w->window))), x, y);
        });
        const std::string command = "xdotool mousemove --window " + std::to_string(xid) + " " + std::to_string(x) +
                                    " " + std::to_string(y) + " click 1";
        check(std::system(command.c_str()) == 0, "'" + command + "' failed");
    }

    // Clicks a new link in the page (target given or not).
    void click_link(const std::string& href, const std::string& target = "") {
        page("const a = document.createElement('a'); a.href = " + js_string(href) + "; a.textContent = 'link';" +
             (target.empty() ? "" : " a.target = " + js_string(target) + ";") +
             " document.body.append(a); a.click(); a.remove(); return true;");
    }

    // The status line of the splash page, once it reads `text`.
    void expect_status(const std::string& text) {
        wait_until(20s, "#status reading " + js_string(text),
                   [&] { return page("return document.getElementById('status').textContent;") == json(text); });
    }

    // How many colours the window's web view shows on the screen, counted up to two: one for
    // a blank page. Read back from the X server as a screenshot program would, without
    // starting one: two programs a look were most of what a round cost on busy cores.
    int view_colours() {
        return on_main([this] {
            auto* w = desktop_.native_window("main");
            GtkAllocation area{};
            gtk_widget_get_allocation(GTK_WIDGET(w->view), &area);
            int left = 0, top = 0;
            gtk_widget_translate_coordinates(GTK_WIDGET(w->view), GTK_WIDGET(w->window), 0, 0, &left, &top);
            GdkPixbuf* shot = gdk_pixbuf_get_from_window(gtk_widget_get_window(GTK_WIDGET(w->window)), left, top,
                                                         area.width, area.height);
            if (shot == nullptr) return 0;
            const int channels = gdk_pixbuf_get_n_channels(shot), stride = gdk_pixbuf_get_rowstride(shot);
            const int width = gdk_pixbuf_get_width(shot), height = gdk_pixbuf_get_height(shot);
            const guchar* pixels = gdk_pixbuf_read_pixels(shot);
            int colours = width > 0 && height > 0 ? 1 : 0;
            for (int y = 0; y < height && colours < 2; ++y)
                for (int x = 0; x < width && colours < 2; ++x)
                    if (std::memcmp(pixels + y * stride + x * channels, pixels, 3) != 0) colours = 2;
            g_object_unref(shot);
            return colours;
        });
    }

    // "main" on the splash page, which shows that the service stopped with its retry button,
    // as the page says and as the screen shows.
    void expect_stopped_splash() {
        wait_until(30s, "the splash page showing 服务停了：点重试 with its retry button", [&] {
            try {
                return page(
                           "const p = document.getElementById('problem'), r = document.getElementById('retry');"
                           " return location.href === 'lumexa://localhost/index.html' &&"
                           " document.readyState === 'complete' && !p.hidden &&"
                           " document.getElementById('problem-text').textContent === '服务停了：点重试' &&"
                           " !r.hidden && r.getBoundingClientRect().width > 0;",
                           5s) == true;
            } catch (const Failure&) {
                return false;
            }
        });
        wait_until(20s, "a screenshot of the page with more than one colour", [&] { return view_colours() > 1; });
    }

    // The address of the service the start-up recorded, once there is one.
    std::string service_base() {
        std::string base;
        wait_until(60s, "a running service", [&] {
            auto service = lumexa::current_service(app_);
            if (service) base = std::string(service->url.buffer());
            return service.has_value();
        });
        return base;
    }

    // An address on 127.0.0.1 where nothing answers: a port that was free a moment ago.
    static std::string closed_address() {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        const bool bound = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                           ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0;
        if (fd >= 0) ::close(fd);
        if (!bound) throw Failure("no free port on 127.0.0.1");
        return "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port));
    }

    // Presses the splash page's retry button, as the user does.
    void retry() { click_element("#retry"); }

    void end_service() {
        auto service = lumexa::current_service(app_);
        check(service && service->pid, "no service to end");
        check(::kill(static_cast<pid_t>(*service->pid), SIGKILL) == 0, "the service could not be killed");
    }

    // --- scenarios -----------------------------------------------------------------------

    void splash_attaches();
    void snapshot_and_texts();
    void bad_invokes();
    void refused_navigations();
    void external_links();
    void opener_never_blocks();
    void new_windows();
    void foreign_origin();
    void downloads();
    void download_names();
    void menu();
    void frames();
    void outgoing_page();
    void cut_short_load();
    void fast_start();
    void fresh_home_downloads();
    void service_ends();
    void service_page_frames();
    void service_page_addresses();
    void keeps_navigating(const std::string& script, bool splash_reloads);
    void service_page_posts();
    void service_page_redirects();

    // An address of the service's own, from its base.
    static std::string service_path(const std::string& base, std::string_view path) {
        return (base.ends_with('/') ? base.substr(0, base.size() - 1) : base) + std::string(path);
    }
    // Writes a figure for the closing lines of the run.
    static void note_figure(const std::string& text) {
        std::printf("NOTE %s\n", text.c_str());
        std::fflush(stdout);
    }
    void expect_nothing_sent_elsewhere(std::size_t calls_before) {
        check(elsewhere_.seen().empty(), "the other site saw " + elsewhere_.seen_text());
        check(opener_calls().size() == calls_before,
              "the system opener was called " + std::to_string(opener_calls().size() - calls_before) + " times");
    }

public:
    void use_service(std::unique_ptr<Service> service) { service_ = std::move(service); }
    // One scenario alone, in a setting of its own: "fast-start", "fresh-home-downloads",
    // "service-ends", "service-page-frames", "service-page-addresses"; empty for all the others.
    static std::string only() { return env_or_empty("LUMEXA_E2E_ONLY"); }
};

void Harness::splash_attaches() {
    wait_log_count("INFO lumexa::commands splash.attach", 1);
    check(log_count("splash.attach") == 1, "splash.attach was logged more than once");
    check(page_url() == "lumexa://localhost/index.html", "main shows " + page_url());
    wait_until(20s, "a loaded splash page", [&] { return page("return document.readyState;") == "complete"; });
    check(page("return Object.keys(window.__LUMEXA__).sort();") == json::array({"Channel", "invoke"}),
          "window.__LUMEXA__ is not exactly {invoke, Channel}");
    check(page("return Object.isFrozen(window.__LUMEXA__) && typeof window.__LUMEXA__.invoke === 'function';") == true,
          "window.__LUMEXA__ is not a frozen object with an invoke function");
    check(
        page("return JSON.stringify(new window.__LUMEXA__.Channel()).startsWith('{\"__lumexa_channel__\":');") == true,
        "a channel does not serialize as a channel reference");
    // The page's security policy is in force (no eval), and the bridge works under it.
    check(page("try { eval('1'); return 'eval ran'; } catch (e) { return 'refused'; }") == "refused",
          "eval ran in the splash page: its content security policy is not in force");
    // The snapshot sent at attach was applied: the clock runs from it.
    wait_until(20s, "the clock text", [&] {
        return page("return document.getElementById('elapsed').textContent;").get<std::string>().starts_with("已用 ");
    });
}

void Harness::snapshot_and_texts() {
    auto& splash = app_.shell().splash;
    lumexa::splash_reset(splash, "正在打开 (snapshot)");
    expect_status("正在打开 (snapshot)");

    // Texts of the shell reach the page unchanged and are shown as text, never as markup.
    const std::vector<std::pair<const char*, std::string>> texts = {
        {"markup",
         "<b id=\"injected\">粗</b><img src=x onerror=\"window.__pwned=1\"><script>window.__pwned=2</script>"},
        {"quotes", "\"双引号\" 'single' \\ backslash `tick` ${x}"},
        {"line breaks", "line1\nline2\r\nline3\u2028line4\tend"},
        {"marks", "✓ ✗ ! … ↓ 正在"},
        {"empty", ""},
    };
    for (const auto& [name, text] : texts) {
        lumexa::splash_set_status(splash, text);
        try {
            expect_status(text);
        } catch (const Failure& f) {
            throw Failure(std::string(name) + ": " + f.what());
        }
        check(page("return document.getElementById('status').children.length;") == 0,
              std::string(name) + ": the status line holds elements");
    }
    check(page("return document.getElementById('injected') === null && window.__pwned === undefined;") == true,
          "a status text became markup");

    // A row and a problem with markup, through the real channel, shown as text.
    const std::string label = "<i>平台</i>";
    lumexa::splash_upsert_row(splash, {"…", label, "<u>下载中</u>"});
    lumexa::splash_upsert_row(splash, {"✓", label, "done \"ok\""});
    wait_until(20s, "the replaced row", [&] {
        return page(
                   "const r = document.querySelectorAll('#rows li'); return r.length === 1 && "
                   "r[0].querySelector('.note').textContent;") == "done \"ok\"";
    });
    check(page("return document.querySelector('#rows li .label').textContent;") == label, "the row label changed");
    lumexa::splash_set_problem(splash, lumexa::problem_retry("<a href='x'>出错</a>\n第二行"));
    wait_until(20s, "the problem box", [&] {
        return page(
                   "const p = document.getElementById('problem'); return !p.hidden && "
                   "document.getElementById('problem-text').textContent;") == "<a href='x'>出错</a>\n第二行";
    });
    check(page("return document.querySelectorAll('#problem-text *').length;") == 0, "the problem text holds elements");

    // A new snapshot clears rows and problem on the page.
    lumexa::splash_reset(splash, "正在打开");
    expect_status("正在打开");
    wait_until(20s, "the cleared page", [&] {
        return page(
                   "return document.querySelectorAll('#rows li').length === 0 && "
                   "document.getElementById('problem').hidden;") == true;
    });
}

void Harness::bad_invokes() {
    const std::size_t attaches = log_count("splash.attach");
    const std::size_t lines = lines_of(log_text()).size();
    struct Case {
        const char* name;
        std::string call;      // an expression giving a promise
        std::string expected;  // a part of the error text
    };
    const std::string post = "window.webkit.messageHandlers.lumexa.postMessage";
    const std::vector<Case> cases = {
        {"channel is a number", "window.__LUMEXA__.invoke('attach', { onEvent: 5 })", "onEvent"},
        {"no channel", "window.__LUMEXA__.invoke('attach', {})", "onEvent"},
        {"channel id is text", "window.__LUMEXA__.invoke('attach', { onEvent: { __lumexa_channel__: 'x' } })",
         "onEvent"},
        {"arguments not an object", "window.__LUMEXA__.invoke('attach', 7)", "arguments are not an object"},
        {"arguments an array", "window.__LUMEXA__.invoke('attach', [1])", "arguments are not an object"},
        {"unknown command", "window.__LUMEXA__.invoke('no_such_command', {})", "no_such_command"},
        {"command not text", "window.__LUMEXA__.invoke(17, {})", "names no command"},
        {"message not text", post + "(42)", "not a JSON text"},
        {"message not JSON", post + "('{not json')", "not valid JSON"},
        {"message an array", post + "('[1,2]')", "not an object"},
        {"message without cmd", post + "('{\"args\":{}}')", "names no command"},
        {"message without args", post + "('{\"cmd\":\"attach\"}')", "arguments are not an object"},
    };
    for (const auto& c : cases) {
        json outcome =
            page("try { await " + c.call +
                 "; return 'resolved'; } catch (e) { return 'rejected: ' + ((e && e.message) || String(e)); }");
        check(outcome.is_string() && outcome.get<std::string>().starts_with("rejected: ") &&
                  outcome.get<std::string>().find(c.expected) != std::string::npos,
              std::string(c.name) + ": expected a rejection naming '" + c.expected + "', got " + outcome.dump());
    }
    check(log_count("splash.attach") == attaches, "a bad call attached a channel");
    check(lines_of(log_text()).size() == lines, "a bad call wrote to the log");
    // The channel attached before is still the page's.
    lumexa::splash_set_status(app_.shell().splash, "still attached");
    expect_status("still attached");
}

void Harness::refused_navigations() {
    struct Case {
        const char* name;
        std::string script;  // empty: the shell itself navigates to `url`
        std::string url;
        std::string scheme;
    };
    const std::vector<Case> cases = {
        // A page's own navigation to a file address is stopped by WebKit before any policy is
        // asked (a local resource from a non-local page); the shell's request is not.
        {"shell to file", "", "file:///etc/hostname", "file"},
        {"page to data", "location.href = 'data:text/html,<p>x</p>'; return true;", "", "data"},
        {"page to about", "location.href = 'about:blank'; return true;", "", "about"},
        // The shell's own page passed once; loading it again needs navigate_home first.
        {"reload of the splash page", "location.reload(); return true;", "", "lumexa"},
    };
    for (const auto& c : cases) {
        const std::string line = "WARN lumexa::window nav.denied scheme=" + c.scheme;
        const std::size_t before = log_count(line);
        const std::size_t started = log_count("window.page_load event=Started");
        if (c.script.empty()) {
            auto navigated = on_main([&] { return desktop_.navigate_window("main", c.url); });
            check(navigated.has_value(), std::string(c.name) + ": the navigation request failed");
        } else {
            page(c.script);
        }
        try {
            wait_log_count(line, before + 1);
        } catch (const Failure& f) {
            throw Failure(std::string(c.name) + ": " + f.what());
        }
        check(page_url() == "lumexa://localhost/index.html", std::string(c.name) + ": main left the splash page");
        check(log_count("window.page_load event=Started") == started, std::string(c.name) + ": a page load started");
    }
    lumexa::splash_set_status(app_.shell().splash, "after refused navigations");
    expect_status("after refused navigations");
}

void Harness::external_links() {
    struct Case {
        const char* name;
        std::string url;
        std::string scheme;
    };
    const std::vector<Case> cases = {
        {"http", service_->base() + "/elsewhere?a=1", "http"},
        {"https", "https://example.com/docs?q=1", "https"},
        {"mailto", "mailto:help@example.com?subject=hi", "mailto"},
    };
    for (const auto& c : cases) {
        const std::size_t calls = opener_calls().size();
        const std::string line = "INFO lumexa::window nav.external scheme=" + c.scheme;
        const std::size_t before = log_count(line);
        click_link(c.url);
        try {
            expect_opened(calls, c.url);
            wait_log_count(line, before + 1);
        } catch (const Failure& f) {
            throw Failure(std::string(c.name) + ": " + f.what());
        }
        check(page_url() == "lumexa://localhost/index.html", std::string(c.name) + ": the link went into the window");
    }

    // A failing opener is logged with its status, and the window stays.
    set_opener_status(3);
    const std::size_t calls = opener_calls().size();
    click_link(service_->base() + "/fails");
    wait_log_count("WARN lumexa::window nav.open_failed scheme=http error=xdg-open exited with status 3", 1);
    set_opener_status(std::nullopt);
    check(opener_calls().size() == calls + 1, "the failing opener was not called once");
    check(page_url() == "lumexa://localhost/index.html", "main moved after the opener failed");
}

void Harness::opener_never_blocks() {
    const std::string record = env_or_empty("LUMEXA_E2E_OPENER_RECORD");
    std::filesystem::remove(record + ".pid");
    std::ofstream(record + ".block") << "1\n";
    const std::size_t calls = opener_calls().size();
    const std::string address = "https://example.com/a-browser-in-the-foreground";
    click_link(address);
    expect_opened(calls, address);
    wait_until(20s, "the running opener's pid", [&] { return !read_file(record + ".pid").empty(); });
    const std::string pid = lines_of(read_file(record + ".pid")).front();
    const std::filesystem::path proc = "/proc/" + pid;

    // The opener still runs, and the main loop answers the page and the splash channel: an
    // answer that waited for the opener would come only once it ended.
    lumexa::splash_set_status(app_.shell().splash, "while the browser runs");
    expect_status("while the browser runs");
    check(on_main([] { return true; }), "the main loop did not answer");
    check(std::filesystem::exists(proc), "the opener ended before the window answered");
    check(page_url() == "lumexa://localhost/index.html", "the link went into the window");

    // Once it ends it is reaped: no zombie is left behind.
    std::filesystem::remove(record + ".block");
    wait_until(20s, "the ended opener reaped", [&] { return !std::filesystem::exists(proc); });
    check(log_count("nav.open_failed") == 1, "an opener that ended well was logged as failed");
}

void Harness::new_windows() {
    const std::size_t windows = visible_toplevels();
    struct Case {
        const char* name;
        std::function<void()> request;
        std::optional<std::string> opened;   // the address handed to the opener, if any
        std::optional<std::string> refused;  // the scheme logged as refused, if any
    };
    const std::vector<Case> cases = {
        {"target=_blank web link", [&] { click_link("https://example.com/new", "_blank"); }, "https://example.com/new",
         std::nullopt},
        {"window.open web address from a click",
         [&] {
             page(
                 "const b = document.createElement('button'); b.id = 'popup'; b.textContent = 'popup';"
                 " Object.assign(b.style, { position: 'fixed', left: '0', top: '0', width: '200px', height: '80px',"
                 " zIndex: '99999' }); b.addEventListener('click', () => { window.open('https://example.com/popup');"
                 " b.remove(); }); document.body.append(b); return true;");
             click_element("#popup");
         },
         "https://example.com/popup", std::nullopt},
        {"window.open file address", [&] { page("window.open('file:///etc/passwd'); return true;"); }, std::nullopt,
         "file"},
        {"target=_blank own page", [&] { click_link("lumexa://localhost/index.html", "_blank"); }, std::nullopt,
         "lumexa"},
    };
    for (const auto& c : cases) {
        const std::size_t calls = opener_calls().size();
        const std::string refused_line = "WARN lumexa::window nav.denied scheme=" + c.refused.value_or("");
        const std::size_t refusals = log_count(refused_line);
        c.request();
        try {
            if (c.opened) expect_opened(calls, *c.opened);
            if (c.refused) {
                wait_log_count(refused_line, refusals + 1);
                check(opener_calls().size() == calls, "the opener was called");
            }
        } catch (const Failure& f) {
            throw Failure(std::string(c.name) + ": " + f.what());
        }
        check(visible_toplevels() == windows, std::string(c.name) + ": a window was created");
        check(page_url() == "lumexa://localhost/index.html", std::string(c.name) + ": main moved");
    }
}

void Harness::foreign_origin() {
    auto& shell = app_.shell();
    // A retryable problem and an existing log file: an admitted retry or open_log would
    // leave traces (a log line, a file-manager request).
    lumexa::splash_set_problem(shell.splash, lumexa::problem_retry("服务停了"));
    auto old_channel = shell.splash.with([](lumexa::SplashState& s) { return s.channel; });
    check(old_channel != nullptr, "no splash channel is attached");

    const std::string base = service_->base() + "/";
    lumexa::navigate_to_service(app_, base);
    wait_for_page(base, "the service page");
    wait_log_count("INFO lumexa::window window.page_load event=Finished origin=http://127.0.0.1", 1);

    check(page("return typeof window.__LUMEXA__ + ' ' + typeof window.__lumexa_deliver__;") == "undefined undefined",
          "the service page got the shell's bridge script");
    check(page("return typeof window.webkit.messageHandlers.lumexa.postMessage;") == "function",
          "the handler is not reachable, so the native refusal is not what is tested");

    const std::size_t command_lines = log_count("lumexa::commands");
    const std::size_t calls = opener_calls().size();
    for (const char* command : {"attach", "retry", "open_log", "open_webview2_download", "no_such_command"}) {
        json outcome = page(
            "try { await window.webkit.messageHandlers.lumexa.postMessage(JSON.stringify({ cmd: " + js_string(command) +
            ", args: { onEvent: { __lumexa_channel__: 1 } } })); return 'resolved'; }"
            " catch (e) { return 'rejected: ' + ((e && e.message) || String(e)); }");
        check(outcome.is_string() && outcome.get<std::string>().starts_with("rejected: "),
              std::string(command) + " from the service page: " + outcome.dump());
        check(outcome.get<std::string>().find("not allowed") != std::string::npos,
              std::string(command) + " was not refused by the access rule: " + outcome.dump());
    }
    check(log_count("lumexa::commands") == command_lines, "a refused command logged something");
    check(opener_calls().size() == calls, "a refused command ran the system opener");

    // The splash page's channel delivers nothing to the page that replaced it, even one that
    // sets up the delivery function itself.
    page(
        "window.captured = []; window.__lumexa_deliver__ = (id, m) => { window.captured.push(m); return true; };"
        " return true;");
    check(!old_channel->send("{\"kind\":\"status\",\"text\":\"leak\"}"),
          "the splash page's channel still accepts messages on the service page");
    lumexa::splash_set_status(shell.splash, "leak through the model");
    check(page("return window.captured.length;") == 0, "the service page received a splash message");
}

void Harness::downloads() {
    const std::filesystem::path folder = env_or_empty("LUMEXA_E2E_DOWNLOAD_DIR");
    auto backend_folder = desktop_.download_dir();
    check(backend_folder && *backend_folder == folder,
          "the backend's download folder is " + (backend_folder ? backend_folder->string() : backend_folder.error()) +
              ", expected the XDG one " + folder.string());
    std::filesystem::create_directories(folder);
    std::ofstream(folder / "report.txt") << "already here\n";
    const std::string canonical_folder = std::filesystem::canonical(folder).string();

    const std::string fm_record = env_or_empty("LUMEXA_E2E_OPENER_RECORD") + ".file-manager";
    std::unique_ptr<Child> file_manager;
    auto fm_lines = [&] { return lines_of(read_file(fm_record)); };

    struct Case {
        const char* name;
        const char* link;
        bool with_file_manager;
        std::string file;
        std::string body;
    };
    const std::vector<Case> cases = {
        {"attachment, name taken, folder opened", "report", false, "report (1).txt", std::string(report_body)},
        {"unshowable type, file manager", "data", true, "data.bin", data_body},
        {"attachment again, file manager", "report", true, "report (2).txt", std::string(report_body)},
    };
    for (const auto& c : cases) {
        try {
            if (c.with_file_manager && !file_manager) {
                file_manager = std::make_unique<Child>(
                    std::vector<std::string>{env_or_empty("LUMEXA_E2E_FILE_MANAGER"), fm_record});
                wait_until(20s, "the fake file manager on the bus", [&] {
                    auto l = fm_lines();
                    return !l.empty() && l.front() == "ready";
                });
            }
            const std::size_t calls = opener_calls().size();
            const std::size_t shown = fm_lines().size();
            const std::size_t started = log_count("download.start file=" + c.file);
            page("document.getElementById(" + js_string(c.link) + ").click(); return true;");
            wait_log_count("INFO lumexa::window download.start file=" + c.file, started + 1);
            const auto target = folder / c.file;
            if (c.with_file_manager) {
                wait_until(30s, "the file manager asked to show " + c.file, [&] { return fm_lines().size() > shown; });
                gchar* uri = g_filename_to_uri(std::filesystem::canonical(target).c_str(), nullptr, nullptr);
                const std::string expected = std::string("ShowItems\t") + uri + "\tstartup=";
                g_free(uri);
                check(fm_lines().back() == expected,
                      "the file manager got '" + fm_lines().back() + "', expected '" + expected + "'");
                check(opener_calls().size() == calls, "the opener ran although the file manager answered");
            } else {
                expect_opened(calls, canonical_folder);
            }
            check(read_file(target) == c.body, c.file + " does not hold the served bytes");
        } catch (const Failure& f) {
            throw Failure(std::string(c.name) + ": " + f.what());
        }
    }
    check(read_file(folder / "report.txt") == "already here\n", "an existing file was overwritten");

    // A download that fails while it runs (WebKit's own cancel, once its first data came):
    // reported once as failed, nothing shown.
    on_main([this] {
        g_signal_connect(webkit_web_view_get_context(desktop_.native_window("main")->view), "download-started",
                         G_CALLBACK(+[](WebKitWebContext*, WebKitDownload* download, gpointer) {
                             const char* uri = webkit_uri_request_get_uri(webkit_download_get_request(download));
                             if (uri == nullptr || !std::string_view(uri).ends_with("/files/stalled.txt")) return;
                             g_signal_connect(
                                 download, "received-data",
                                 G_CALLBACK(+[](WebKitDownload* d, guint64, gpointer) { webkit_download_cancel(d); }),
                                 nullptr);
                         }),
                         nullptr);
    });
    const std::size_t calls = opener_calls().size();
    const std::size_t shown = fm_lines().size();
    page("document.getElementById('stalled').click(); return true;");
    wait_log_count("WARN lumexa::window download.finished success=false", 1);
    page("return true;");  // one more round through the main loop
    check(log_count("download.finished success=false") == 1, "the failed download was reported more than once");
    check(opener_calls().size() == calls && fm_lines().size() == shown, "a failed download was shown");
    check(log_count("download.finished success=true") == 0, "a download was reported without its file");
    check(page_url() == service_->base() + "/", "main left the service page for a download");
}

// WebKit writes "<name>.wkdownload" before the name itself: a link planted there, or the
// user's own file of that name, must neither be written through nor lost, and a name too
// long for that suffix must still be downloaded.
void Harness::download_names() {
    const std::filesystem::path folder = env_or_empty("LUMEXA_E2E_DOWNLOAD_DIR");
    std::filesystem::create_directories(folder);
    const std::string canonical_folder = std::filesystem::canonical(folder).string();
    const std::filesystem::path outside = folder.parent_path() / "outside.txt";
    std::ofstream(outside) << "outside\n";
    std::filesystem::create_symlink(outside, folder / "x.txt.wkdownload");
    std::ofstream(folder / "reg.txt.wkdownload") << "mine\n";
    std::ofstream(folder / "reg.txt.wkdownload~") << "mine too\n";
    std::string chinese;
    for (int i = 0; i < 100; ++i) chinese += "\xe6\x8a\xa5";  // 报
    const std::string long_ascii = std::string(296, 'a') + ".txt";
    const std::string long_chinese = chinese + ".txt";

    struct Case {
        const char* what;
        std::string name;
        std::string file_start;  // the chosen name: its start and its extension
        std::string extension;
    };
    const std::vector<Case> cases = {
        {"a link at the partial name", "x.txt", "x (1).txt", ".txt"},
        {"the user's own partial files", "reg.txt", "reg (1).txt", ".txt"},
        {"300 bytes of ASCII", long_ascii, std::string(200, 'a'), ".txt"},
        {"300 bytes of Chinese", long_chinese, chinese.substr(0, 198), ".txt"},
    };
    // Every case runs, so that a failure names each one that went wrong.
    std::string failures;
    for (const auto& c : cases) {
        try {
            const std::size_t calls = opener_calls().size();
            const std::size_t failed = log_count("download.finished success=false");
            const std::size_t started = log_count("download.start file=");
            page("const a = document.createElement('a'); a.href = '/files/named?name=' + encodeURIComponent(" +
                 js_string(c.name) + "); document.body.append(a); a.click(); a.remove(); return true;");
            wait_until(30s, "the download of " + std::string(c.what) + " ended", [&] {
                return opener_calls().size() > calls || log_count("download.finished success=false") > failed;
            });
            check(log_count("download.finished success=false") == failed, "the download failed");
            check(log_count("download.start file=") == started + 1, "not one download started");
            std::string chosen;
            for (const auto& line : lines_of(log_text()))
                if (auto at = line.find("download.start file="); at != std::string::npos) chosen = line.substr(at + 20);
            expect_opened(calls, canonical_folder);
            check(read_file(folder / chosen) == named_body(c.name), chosen + " does not hold the served bytes");
            check(!std::filesystem::is_symlink(folder / chosen), chosen + " is a link");
            check(chosen.starts_with(c.file_start) && chosen.ends_with(c.extension) && chosen.size() + 11 <= 255,
                  "the download was named '" + chosen + "'");
        } catch (const Failure& f) {
            failures += std::string("; ") + c.what + ": " + f.what();
        }
    }
    check(failures.empty(), failures.empty() ? "" : failures.substr(2));
    check(read_file(outside) == "outside\n", "a file outside the download folder was written through a link");
    check(std::filesystem::is_symlink(folder / "x.txt.wkdownload") &&
              std::filesystem::read_symlink(folder / "x.txt.wkdownload") == outside,
          "the planted link was changed");
    check(!std::filesystem::exists(std::filesystem::symlink_status(folder / "x.txt")), "x.txt was made");
    check(read_file(folder / "reg.txt.wkdownload") == "mine\n" &&
              read_file(folder / "reg.txt.wkdownload~") == "mine too\n",
          "the user's own partial files were changed");
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        check(!entry.path().filename().string().starts_with(".lumexa-download-"),
              "a download's private folder was left behind: " + entry.path().string());
}

void Harness::menu() {
    struct Item {
        std::string label;
        std::string action;
        GVariant* target;
    };
    struct Menu {
        std::string title;
        std::vector<std::vector<Item>> sections;
    };
    // The menubar as GTK holds it.
    auto menus = on_main([this] {
        std::vector<Menu> out;
        GtkApplication* app = gtk_window_get_application(desktop_.native_window("main")->window);
        GMenuModel* bar = gtk_application_get_menubar(app);
        if (bar == nullptr) return out;
        auto text = [](GMenuModel* m, int i, const char* attribute) {
            gchar* value = nullptr;
            std::string s;
            if (g_menu_model_get_item_attribute(m, i, attribute, "s", &value)) s = value;
            g_free(value);
            return s;
        };
        for (int i = 0; i < g_menu_model_get_n_items(bar); ++i) {
            Menu menu{text(bar, i, G_MENU_ATTRIBUTE_LABEL), {}};
            GMenuModel* sub = g_menu_model_get_item_link(bar, i, G_MENU_LINK_SUBMENU);
            for (int s = 0; sub && s < g_menu_model_get_n_items(sub); ++s) {
                GMenuModel* section = g_menu_model_get_item_link(sub, s, G_MENU_LINK_SECTION);
                std::vector<Item> items;
                for (int k = 0; section && k < g_menu_model_get_n_items(section); ++k)
                    items.push_back(
                        {text(section, k, G_MENU_ATTRIBUTE_LABEL), text(section, k, G_MENU_ATTRIBUTE_ACTION),
                         g_menu_model_get_item_attribute_value(section, k, G_MENU_ATTRIBUTE_TARGET, nullptr)});
                if (section) g_object_unref(section);
                menu.sections.push_back(std::move(items));
            }
            if (sub) g_object_unref(sub);
            out.push_back(std::move(menu));
        }
        return out;
    });

    const std::vector<std::pair<std::string, std::vector<std::vector<std::string>>>> expected = {
        {"LUMEXA", {{"关于 LUMEXA"}, {"隐藏 LUMEXA", "隐藏其他", "全部显示"}, {"退出 LUMEXA"}}},
        {"编辑", {{"撤销", "重做"}, {"剪切", "拷贝", "粘贴", "全选"}}},
        {"窗口", {{"最小化", "缩放"}, {"关闭窗口"}}},
    };
    check(menus.size() == expected.size(), "the menubar has " + std::to_string(menus.size()) + " menus, expected 3");
    std::map<std::string, Item> by_label;
    for (std::size_t m = 0; m < menus.size(); ++m) {
        check(menus[m].title == expected[m].first, "menu " + std::to_string(m) + " is titled " + menus[m].title);
        check(menus[m].sections.size() == expected[m].second.size(),
              menus[m].title + " has another number of sections");
        for (std::size_t s = 0; s < menus[m].sections.size(); ++s) {
            check(menus[m].sections[s].size() == expected[m].second[s].size(),
                  menus[m].title + " section " + std::to_string(s) + " has another number of items");
            for (std::size_t i = 0; i < menus[m].sections[s].size(); ++i) {
                const Item& item = menus[m].sections[s][i];
                check(item.label == expected[m].second[s][i],
                      menus[m].title + " holds " + item.label + " where " + expected[m].second[s][i] + " belongs");
                check(item.action.starts_with("app."), item.label + " has no application action");
                by_label[item.label] = item;
            }
        }
    }
    // Every item's action exists; the quit item's is the one behind <Primary>q.
    GtkApplication* app =
        on_main([this] { return gtk_window_get_application(desktop_.native_window("main")->window); });
    on_main([&] {
        for (const auto& [label, item] : by_label)
            check(g_action_group_has_action(G_ACTION_GROUP(app), item.action.substr(4).c_str()),
                  label + " names the missing action " + item.action);
        gchar** actions = gtk_application_get_actions_for_accel(app, "<Primary>q");
        const Item& quit = by_label.at("退出 LUMEXA");
        gchar* detailed = g_action_print_detailed_name(quit.action.c_str(), quit.target);
        bool found = actions && actions[0] && std::string(actions[0]) == detailed && !actions[1];
        std::string got = actions && actions[0] ? actions[0] : "(none)";
        g_free(detailed);
        g_strfreev(actions);
        check(found, "<Primary>q activates " + got + ", not the quit item");
    });

    auto activate = [&](const std::string& label) {
        on_main([&] {
            const Item& item = by_label.at(label);
            g_action_group_activate_action(G_ACTION_GROUP(app), item.action.substr(4).c_str(), item.target);
        });
    };

    // Edit items act on the page: select all, then copy, paste and undo in a text field.
    page("document.getElementById('text').scrollIntoView(); return true;");
    activate("全选");
    wait_until(20s, "a selection after 全选", [&] {
        return page("return getSelection().toString();").get<std::string>().find("Service page text") !=
               std::string::npos;
    });
    page("const a = document.getElementById('a'); a.focus(); a.select(); return true;");
    activate("拷贝");
    page("document.getElementById('b').focus(); return true;");
    activate("粘贴");
    wait_until(20s, "the pasted text after 拷贝 and 粘贴",
               [&] { return page("return document.getElementById('b').value;") == "copy me"; });
    activate("撤销");
    wait_until(20s, "the paste undone after 撤销",
               [&] { return page("return document.getElementById('b').value;") == ""; });
    activate("重做");
    wait_until(20s, "the paste redone after 重做",
               [&] { return page("return document.getElementById('b').value;") == "copy me"; });
    page("const b = document.getElementById('b'); b.focus(); b.select(); return true;");
    activate("剪切");
    wait_until(20s, "the text cut after 剪切",
               [&] { return page("return document.getElementById('b').value;") == ""; });

    // Window items.
    activate("隐藏 LUMEXA");
    wait_until(20s, "main hidden after 隐藏", [&] { return !main_visible(); });
    activate("全部显示");
    wait_until(20s, "main shown after 全部显示", [&] { return main_visible(); });
    activate("隐藏其他");
    check(main_visible(), "隐藏其他 hid the shell's own window");
    activate("关闭窗口");
    wait_until(20s, "main hidden after 关闭窗口", [&] { return !main_visible(); });
    check(desktop_.window_exists("main"), "关闭窗口 destroyed the window instead of hiding it");
    activate("全部显示");
    wait_until(20s, "main shown again", [&] { return main_visible(); });

    activate("关于 LUMEXA");
    wait_until(20s, "the about panel", [&] {
        return on_main([] {
            bool found = false;
            GList* all = gtk_window_list_toplevels();
            for (GList* l = all; l; l = l->next)
                if (GTK_IS_ABOUT_DIALOG(l->data) && gtk_widget_get_visible(GTK_WIDGET(l->data))) {
                    auto* about = GTK_ABOUT_DIALOG(l->data);
                    found = std::string(gtk_about_dialog_get_program_name(about)) == "LUMEXA" &&
                            std::string(gtk_about_dialog_get_version(about)) == "1.9.0" &&
                            gtk_about_dialog_get_logo(about) != nullptr;
                    if (found) gtk_widget_destroy(GTK_WIDGET(l->data));
                }
            g_list_free(all);
            return found;
        });
    });
    for (auto& [label, item] : by_label)
        if (item.target) g_variant_unref(item.target);
}

void Harness::frames() {
    const std::string base = service_->base();
    const std::size_t calls = opener_calls().size();
    const std::size_t blank_refusals = log_count("nav.denied scheme=about");
    const std::size_t http_refusals = log_count("WARN lumexa::window nav.denied scheme=http");
    page("location.href = " + js_string(base + "/frames") + "; return true;");
    wait_for_page(base + "/frames", "the frames page");
    // The page's own blank frames load and show what they were given.
    wait_until(20s, "the srcdoc frame's text", [&] {
        return page(
                   "const d = document.getElementById('srcdoc').contentDocument;"
                   " const t = d && d.getElementById('t'); return t ? t.textContent : null;") == "srcdoc text";
    });
    check(page("const d = document.getElementById('blank').contentDocument; return d ? d.URL : null;") == "about:blank",
          "the about:blank frame holds no document of the page's own");
    check(log_count("nav.denied scheme=about") == blank_refusals, "a blank frame of the service's page was refused");
    // Another site framed, or a frame's script moving to one, is refused and starts nothing.
    wait_log_count("WARN lumexa::window nav.denied scheme=http", http_refusals + 2);
    check(opener_calls().size() == calls, "merely loading a page that frames another site started the system opener");

    // The user's click on a link in a frame goes to the system opener, and main stays.
    click_element("#links");
    expect_opened(calls, service_->foreign() + "/clicked");
    check(page_url() == base + "/frames", "main left the frames page");
}

void Harness::outgoing_page() {
    const std::size_t attaches = log_count("splash.attach");
    const std::size_t calls = opener_calls().size();
    // A service page that calls the bridge without pause, up to the moment it is replaced.
    page(
        "window.sent = 0; const h = window.webkit.messageHandlers.lumexa; const post = h.postMessage.bind(h);"
        " const flood = () => { for (let i = 0; i < 20; ++i) { window.sent++;"
        " post(JSON.stringify({ cmd: 'attach', args: { onEvent: { __lumexa_channel__: 1 } } })).catch(() => {});"
        " post(JSON.stringify({ cmd: 'open_log', args: {} })).catch(() => {}); }"
        " setTimeout(flood, 0); }; flood(); return true;");
    wait_until(20s, "the page's calls under way", [&] { return page("return window.sent;").get<long>() > 400; });
    lumexa::navigate_home(app_);
    wait_for_page("lumexa://localhost/index.html", "the splash page back");
    wait_log_count("INFO lumexa::commands splash.attach", attaches + 1);
    // Whatever the old page sent is through the main loop after a few round trips more.
    for (int i = 0; i < 20; ++i) page("return true;");
    const std::size_t admitted = log_count("splash.attach") - attaches - 1;
    check(admitted == 0, std::to_string(admitted) + " attach calls of the outgoing service page were admitted");
    check(opener_calls().size() == calls, "an open_log call of the outgoing service page was admitted");
}

// The service's page, still on its way when the shell sends the window home: the end of its load
// is logged under its own origin, not under the address the window goes to next.
void Harness::cut_short_load() {
    const std::string started_line = "window.page_load event=Started origin=http://127.0.0.1";
    const std::size_t started = log_count(started_line);
    lumexa::navigate_to_service(app_, service_->base() + "/slow");
    wait_log_count(started_line, started + 1);
    lumexa::navigate_home(app_);
    wait_for_page("lumexa://localhost/index.html", "the splash page back");
    service_->release_slow();
    const auto lines = lines_of(log_text());
    std::size_t seen = 0;
    auto it = std::find_if(lines.begin(), lines.end(), [&](const std::string& l) {
        return l.find(started_line) != std::string::npos && ++seen == started + 1;
    });
    it = std::find_if(it, lines.end(), [](const std::string& l) {
        return l.find("window.page_load event=Finished") != std::string::npos;
    });
    check(it != lines.end(), "the service page's load never ended");
    check(it->find("origin=http://127.0.0.1") != std::string::npos, "its end is logged as: " + *it);
}

void Harness::fast_start() {
    const std::string base = service_->base() + "/";
    wait_for_page(base, "the service page");
    check(log_count("nav.allow scheme=lumexa host=localhost") == 1, "the splash page's first load was not let through");
    check(log_count("nav.denied scheme=lumexa") == 0, "the splash page's first load was refused after a fast start");
    check(log_count("origin=://-") == 0, "a page load named an origin it does not have");
    // The splash page's load that the service's cut short ends under its own name: the
    // service's page has not even been let through then.
    const auto lines = lines_of(log_text());
    auto first = [&](std::string_view needle) {
        return std::find_if(lines.begin(), lines.end(),
                            [&](const std::string& l) { return l.find(needle) != std::string::npos; }) -
               lines.begin();
    };
    check(first("window.page_load event=Finished origin=http://127.0.0.1") > first("nav.allow scheme=http"),
          "a page load of the service's page ended before the service's page was let through");
}

void Harness::fresh_home_downloads() {
    // A fresh home names no download folder and has none: the shell's fallback is created.
    const std::filesystem::path folder = env_or_empty("LUMEXA_E2E_DOWNLOAD_DIR");
    check(!std::filesystem::exists(folder), folder.string() + " exists before the first download");
    auto backend_folder = desktop_.download_dir();
    check(backend_folder && *backend_folder == folder,
          "the backend's download folder is " + (backend_folder ? backend_folder->string() : backend_folder.error()) +
              ", expected " + folder.string());
    const std::string base = service_->base() + "/";
    lumexa::navigate_to_service(app_, base);
    wait_for_page(base, "the service page");

    std::size_t calls = opener_calls().size();
    page("document.getElementById('report').click(); return true;");
    wait_log_count("INFO lumexa::window download.start file=report.txt", 1);
    expect_opened(calls, std::filesystem::canonical(folder).string());
    check(read_file(folder / "report.txt") == report_body, "report.txt does not hold the served bytes");
    const mode_t mask = ::umask(0);
    ::umask(mask);
    check((std::filesystem::status(folder).permissions() & std::filesystem::perms::all) ==
              std::filesystem::perms(0755 & ~mask),
          "the download folder was not created with mode 0755");

    // Frames whose downloads suggest one name, all under way at once: each gets a name of
    // its own, and none fails.
    calls = opener_calls().size();
    page("for (let n = 1; n <= " + std::to_string(same_name_count) +
         "; ++n) {"
         " const f = document.createElement('iframe'); f.src = '/files/same/' + n; document.body.append(f); }"
         " return true;");
    wait_until(30s, "every same-name download shown", [&] {
        return opener_calls().size() >= calls + same_name_count || log_count("download.finished success=false") > 0;
    });
    check(log_count("download.finished success=false") == 0, "one of the same-name downloads failed");
    std::set<std::string> bodies, expected;
    for (int n = 1; n <= same_name_count; ++n) {
        const std::string name = n == 1 ? "same.txt" : "same (" + std::to_string(n - 1) + ").txt";
        check(log_count("download.start file=" + name) == 1, "not one download named " + name);
        bodies.insert(read_file(folder / name));
        expected.insert(same_name_body(std::to_string(n)));
    }
    check(bodies == expected, "the files do not hold the bodies of the downloads");
}

// The start-up's service ends a set time after its ready line (what the script wrote into the
// stand-in's control file: 0 ms, 100 ms or 1 s), ten times: the window always ends on the
// splash page with the problem and its retry button, which brings the service back. The
// start-up at launch is the first; each retry starts the next.
void Harness::service_ends() {
    const std::string control = env_or_empty("ORVANE_FAKE_END_AFTER_READY_FILE");
    check(!control.empty(), "ORVANE_FAKE_END_AFTER_READY_FILE is not set");
    std::string delay;
    std::getline(std::ifstream(control) >> std::ws, delay);
    check(!delay.empty(), "the control file names no delay");
    std::size_t starts = 0;
    for (int round = 0; round < 10; ++round) {
        try {
            if (starts > 0) retry();
            ++starts;
            wait_log_count("serve.ready url=", starts);
            wait_log_count("WARN lumexa::startup serve.died", starts);
            expect_stopped_splash();
        } catch (const Failure& f) {
            throw Failure("ending " + delay + " ms after the ready line, round " + std::to_string(round + 1) + ": " +
                          f.what());
        }
    }
    // A service that stays: the retry shows it.
    std::filesystem::remove(control);
    retry();
    wait_log_count("serve.ready url=", starts + 1);
    const std::string base = service_base();
    wait_for_page(base, "the service page after the last retry");
    check(view_colours() > 1, "the service page shows one colour");
}

// Frames of the shell's own page that the service's page adds without pause while the
// service is killed leave the window on the splash page, ten times.
void Harness::service_page_frames() {
    for (int round = 0; round < 10; ++round) {
        try {
            const std::string base = service_base();
            wait_for_page(base, "the service page");
            const std::size_t refused = log_count("nav.denied scheme=lumexa");
            const std::size_t died = log_count("WARN lumexa::startup serve.died");
            const std::size_t ready = log_count("serve.ready url=");
            page(
                "let n = 0; setInterval(() => { for (let i = 0; i < 5; ++i) { const f = "
                "document.createElement('iframe');"
                " f.src = 'lumexa://localhost/index.html?' + (++n); document.body.append(f); } }, 20); return true;");
            wait_until(20s, "the frames of the shell's page refused",
                       [&] { return log_count("nav.denied scheme=lumexa") >= refused + 50; });
            end_service();
            wait_log_count("WARN lumexa::startup serve.died", died + 1);
            expect_stopped_splash();
            retry();
            wait_log_count("serve.ready url=", ready + 1);
        } catch (const Failure& f) {
            throw Failure("frames, then the service killed, round " + std::to_string(round + 1) + ": " + f.what());
        }
    }
}

// A blank address of its own that the service's page gives the window is refused and the
// service's page stays, ten times each; a navigation elsewhere that it starts by itself goes
// to the system opener.
void Harness::service_page_addresses() {
    const std::string base = service_base();
    wait_for_page(base, "the service page");
    for (const char* blank : {"about:blank", "about:srcdoc"}) {
        for (int round = 0; round < 10; ++round) {
            try {
                const std::size_t refused = log_count("WARN lumexa::window nav.denied scheme=about");
                page("window.kept = " + std::to_string(round) +
                     "; setTimeout(() => { location.href = " + js_string(blank) + "; }, 0); return true;");
                wait_log_count("WARN lumexa::window nav.denied scheme=about", refused + 1);
                wait_for_page(base, "the service page kept");
                check(page("return document.querySelector('h1').textContent;") == "Orvane", "main shows another page");
                wait_until(20s, "a screenshot of the service page with more than one colour",
                           [&] { return view_colours() > 1; });
            } catch (const Failure& f) {
                throw Failure(std::string(blank) + ", round " + std::to_string(round + 1) + ": " + f.what());
            }
        }
    }

    // Elsewhere, answered or not, by the page's script alone: refused, nothing is sent and nothing
    // opened, and the service's page stays.
    const std::size_t calls = opener_calls().size();
    for (const std::string& address : {elsewhere_.base() + "/elsewhere?from=page", closed_address() + "/gone"}) {
        const std::size_t refused = log_count("WARN lumexa::window nav.denied scheme=http");
        page("setTimeout(() => { location.href = " + js_string(address) + "; }, 1500); return true;");
        wait_log_count("WARN lumexa::window nav.denied scheme=http", refused + 1);
        wait_for_page(base, "the service page kept after " + address);
        expect_nothing_sent_elsewhere(calls);
    }
}

// A service page that keeps navigating while its service is killed, or a splash page that keeps
// reloading while the retry starts the service: twenty rounds, and each ends where the shell
// sent the window, the splash page with its retry or the service's page, with nothing handed to
// the system opener and no request sent to another site.
void Harness::keeps_navigating(const std::string& script, bool splash_reloads) {
    const std::size_t calls = opener_calls().size();
    constexpr int rounds = 20;
    for (int round = 0; round < rounds; ++round) {
        try {
            const std::string base = service_base();
            wait_for_page(base, "the service page");
            if (!script.empty()) page(script);
            const std::size_t died = log_count("WARN lumexa::startup serve.died");
            const std::size_t ready = log_count("serve.ready url=");
            end_service();
            wait_log_count("WARN lumexa::startup serve.died", died + 1);
            expect_stopped_splash();
            if (splash_reloads) page("setInterval(() => location.reload(), 20); return true;");
            retry();
            wait_log_count("serve.ready url=", ready + 1);
            expect_nothing_sent_elsewhere(calls);
        } catch (const Failure& f) {
            throw Failure("round " + std::to_string(round + 1) + ": " + f.what());
        }
    }
    wait_for_page(service_base(), "the service page after the last retry");
    expect_nothing_sent_elsewhere(calls);
    note_figure("rounds=" + std::to_string(rounds) + " opener_calls=" + std::to_string(opener_calls().size() - calls) +
                " requests_elsewhere=" + std::to_string(elsewhere_.seen().size()) +
                " loads_again=" + std::to_string(log_count("window.load_again")) +
                " page_navigations_refused=" + std::to_string(log_count("nav.denied")));
}

// What the service's page sends to another site by itself, a form's body above all, never
// leaves the web view: it is refused before its request is made. The user's click on a link
// to it still goes to the system opener, and sends nothing either.
void Harness::service_page_posts() {
    const std::string base = service_base();
    wait_for_page(base, "the service page");
    const std::string elsewhere = elsewhere_.base();
    const std::string form =
        "const f = document.createElement('form'); f.method = 'post'; f.action = ACTION;"
        " const i = document.createElement('input'); i.name = 'secret'; i.value = 's3cret'; f.append(i);"
        " document.body.append(f); f.submit(); return true;";
    auto with_action = [&](const std::string& action) {
        std::string script = form;
        script.replace(script.find("ACTION"), 6, js_string(action));
        return script;
    };
    struct Case {
        const char* name;
        std::string script;
    };
    const std::vector<Case> cases = {
        {"a script's form post", with_action(elsewhere + "/post")},
        {"a form post the service redirects with 307",
         with_action(service_path(base, "/redirect?status=307&to=") + elsewhere + "/post307")},
        // Past the second for which WebKit lets a timer's script act for the user who caused it.
        {"a script's navigation",
         "setTimeout(() => { location.href = " + js_string(elsewhere + "/script") + "; }, 1500); return true;"},
        {"a script's navigation the service redirects",
         "setTimeout(() => { location.href = " +
             js_string(service_path(base, "/redirect?to=") + elsewhere + "/redirected") + "; }, 1500); return true;"},
    };
    const std::size_t calls = opener_calls().size();
    for (const auto& c : cases) {
        try {
            const std::size_t refused = log_count("WARN lumexa::window nav.denied scheme=http");
            page(c.script);
            wait_log_count("WARN lumexa::window nav.denied scheme=http", refused + 1);
            wait_for_page(base, "the service page kept");
            expect_nothing_sent_elsewhere(calls);
        } catch (const Failure& f) {
            throw Failure(std::string(c.name) + ": " + f.what());
        }
    }
    note_figure("page_started cases=" + std::to_string(cases.size()) +
                " requests_elsewhere=" + std::to_string(elsewhere_.seen().size()) +
                " opener_calls=" + std::to_string(opener_calls().size() - calls));
    // The user's own click.
    page("const a = document.createElement('a'); a.id = 'away'; a.href = " + js_string(elsewhere + "/clicked") +
         "; a.textContent = 'away'; a.style = 'display:block;font-size:40px'; document.body.prepend(a); return true;");
    click_element("#away");
    expect_opened(calls, elsewhere + "/clicked");
    wait_for_page(base, "the service page after the click");
    check(elsewhere_.seen().empty(), "the other site saw " + elsewhere_.seen_text());
}

// A redirect of the service's page to an address of another scheme is refused like a link to it,
// and the window keeps the service's page, drawn and working. (WebKit holds a redirect to a file
// as a load that never ends and tells nobody, so the shell cannot see that one.)
void Harness::service_page_redirects() {
    const std::string base = service_base();
    wait_for_page(base, "the service page");
    struct Case {
        const char* to;
        const char* scheme;
    };
    for (const Case& c :
         {Case{"data:text/html,%3Cp%3Ex%3C/p%3E", "data"}, Case{"about:blank", "about"}, Case{"data:,plain", "data"}}) {
        try {
            const std::string line = "WARN lumexa::window nav.denied scheme=" + std::string(c.scheme);
            const std::size_t refused = log_count(line);
            page("location.href = " + js_string(service_path(base, "/redirect?to=") + c.to) + "; return true;");
            wait_log_count(line, refused + 1);
            wait_for_page(base, "the service page kept");
            check(page("const r = await fetch('/health', {cache: 'no-store'}); return r.status;") == 200,
                  "the service page's requests fail");
            check(page("return document.querySelector('h1').textContent;") == "Orvane", "main shows another page");
            wait_until(20s, "a screenshot of the service page with more than one colour",
                       [&] { return view_colours() > 1; });
        } catch (const Failure& f) {
            throw Failure(std::string("a redirect to ") + c.to + ": " + f.what());
        }
    }
}

void Harness::run() {
    if (!service_) service_ = std::make_unique<Service>();
    if (!only().empty()) {
        if (only() == "fast-start")
            scenario("the first load of the splash page passes after a fast start", [&] { fast_start(); });
        else if (only() == "service-ends")
            scenario("a service that ends after its ready line leaves the splash page and its retry",
                     [&] { service_ends(); });
        else if (only() == "service-page-frames")
            scenario("frames of the shell's page cannot keep the window from the splash page",
                     [&] { service_page_frames(); });
        else if (only() == "service-page-addresses")
            scenario("the service's page cannot take the window away", [&] { service_page_addresses(); });
        else if (only() == "navigating-elsewhere")
            scenario("a service page that navigates elsewhere every 100 ms cannot keep the window", [&] {
                // From past the second in which WebKit lets a timer act for the user who caused it.
                keeps_navigating(
                    "let n = 0; setTimeout(() => setInterval(() => { location.href = " + js_string(elsewhere_.base()) +
                        " + '/timer?' + (++n); }, 100), 1100); return true;",
                    false);
            });
        else if (only() == "navigating-reloads")
            scenario("a service page that reloads every 20 ms once its fetches fail cannot keep the window", [&] {
                keeps_navigating(
                    "setInterval(() => fetch('/health', {cache: 'no-store'}).catch(() => location.reload()), 20);"
                    " return true;",
                    false);
            });
        else if (only() == "navigating-reloads-once")
            scenario("a service page that reloads once a second after its fetches fail cannot keep the window", [&] {
                keeps_navigating(
                    "const t = setInterval(() => fetch('/health', {cache: 'no-store'}).catch(() => {"
                    " clearInterval(t); setTimeout(() => location.reload(), 1000); }), 50); return true;",
                    false);
            });
        else if (only() == "splash-reloads")
            scenario("a splash page that reloads every 20 ms cannot keep the window from the service",
                     [&] { keeps_navigating("", true); });
        else if (only() == "service-page-posts")
            scenario("nothing the service's page sends elsewhere leaves the web view", [&] { service_page_posts(); });
        else if (only() == "service-page-redirects")
            scenario("a redirect of the service's page to another scheme is refused",
                     [&] { service_page_redirects(); });
        else if (only() == "fresh-home-downloads")
            scenario("downloads in a home without a Downloads folder", [&] { fresh_home_downloads(); });
        else
            scenario(("unknown scenario " + only()).c_str(),
                     [&] { throw Failure("LUMEXA_E2E_ONLY names no scenario"); });
        std::printf("SUMMARY %d failed\n", failures_);
        std::fflush(stdout);
        desktop_.request_exit(0);
        return;
    }
    scenario("splash page loads and attaches", [&] { splash_attaches(); });
    scenario("snapshot and shell texts shown as text", [&] { snapshot_and_texts(); });
    scenario("bad invokes are refused and change nothing", [&] { bad_invokes(); });
    scenario("navigations away from the splash page are refused", [&] { refused_navigations(); });
    scenario("web and mail links go to the system opener", [&] { external_links(); });
    scenario("the window goes on while the system opener runs", [&] { opener_never_blocks(); });
    scenario("no new window is ever created", [&] { new_windows(); });
    scenario("a page of another origin cannot invoke commands", [&] { foreign_origin(); });
    scenario("downloads land in the XDG download folder", [&] { downloads(); });
    scenario("downloads write nothing outside their folder and fit any name", [&] { download_names(); });
    scenario("the menu", [&] { menu(); });
    scenario("frames of the service's page", [&] { frames(); });
    scenario("no call of an outgoing page is admitted", [&] { outgoing_page(); });
    scenario("a load cut short is logged as its own page's", [&] { cut_short_load(); });

    std::string xid;
    try {
        xid = on_main([this] {
            auto* w = desktop_.native_window("main");
            gtk_window_present(w->window);
            return std::to_string(gdk_x11_window_get_xid(gtk_widget_get_window(GTK_WIDGET(w->window))));
        });
    } catch (const std::exception& e) {
        std::printf("FAIL the window for the quit key: %s\n", e.what());
        ++failures_;
    }
    std::printf("SUMMARY %d failed\n", failures_);
    std::printf("READY_FOR_QUIT %s\n", xid.c_str());
    std::fflush(stdout);
}

}  // namespace

int main() {
    std::signal(SIGPIPE, SIG_IGN);
    for (const char* name : {"LUMEXA_E2E_OPENER_RECORD", "LUMEXA_E2E_FILE_MANAGER", "LUMEXA_E2E_DOWNLOAD_DIR"}) {
        if (env_or_empty(name).empty()) {
            std::fprintf(stderr, "bridge harness: %s is not set\n", name);
            return 2;
        }
    }
    return lumexa::testing::run_harness<Harness>(
        "bridge harness", [](App& app, Harness& harness, lumexa::testing::HarnessEvents& events) {
            if (Harness::only() != "fast-start") return;
            // The service is ready before the window's first load is decided: the start-up's
            // navigate_to_service has run, from its own thread, by the time that decision comes.
            auto service = std::make_unique<Service>();
            const std::string base = service->base() + "/";
            harness.use_service(std::move(service));
            events.before_first_navigation = [&app, base] {
                std::thread([&app, base] { lumexa::navigate_to_service(app, base); }).join();
            };
        });
}
