/*
 * Stands in for the window system in tests: each request is logged as a text in calls_, windows
 * are plain records in a map, and work posted for the main loop waits in a queue until drain_main
 * runs it. One mutex guards the log, windows, queue, menu, exit status and dialogs; posted work,
 * dialog answers and auto-answer rules run outside it, so they may call back in. Fields such as
 * fail_navigate or auto_answer let a test make calls fail or dialogs answer themselves.
 */
#include "desktop/fake/fake_desktop.hpp"

#include <fmt/format.h>

namespace lumexa {

// Lays every folder under one root, with logs and support data in a subfolder named by the bundle
// identifier.
void FakeDesktop::use_root(const std::filesystem::path& root) {
    home = root / "home";
    logs = root / "state" / std::string(bundle::identifier);
    support = root / "data" / std::string(bundle::identifier);
    downloads = root / "home" / "Downloads";
    temp = root / "tmp";
}

int FakeDesktop::run_loop(DesktopEvents& events) {
    // A failed setup returns 1 with neither the Ready nor the Exit event sent.
    if (auto ok = events.setup(); !ok) return 1;
    events.run_event(RunEvent::Ready);
    // Runs until the queue is empty, including work that posted work adds; request_exit does not
    // stop it, and its status is only read afterwards.
    drain_main();
    events.run_event(RunEvent::Exit);
    return exit_status_.value_or(0);
}

Result<std::filesystem::path> FakeDesktop::executable_path() {
    // A test's own executable path wins; otherwise the /proc/self/exe link is read.
    if (executable) return *executable;
    std::error_code ec;
    auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return std::unexpected(ec.message());
    return p;
}

void FakeDesktop::record(std::string call) {
    std::lock_guard lock(lock_);
    calls_.push_back(std::move(call));
}

Result<void> FakeDesktop::create_window(const bundle::WindowEntry& entry, std::string_view url) {
    // Logged before the failure check, so a failing call still shows in calls().
    record(fmt::format("create {} {}", entry.label, url));
    if (fail_create_window) return std::unexpected(*fail_create_window);
    std::lock_guard lock(lock_);
    // A second window with the same label replaces the first record, its two other flags false.
    windows_[std::string(entry.label)] =
        Window{std::string(entry.label), std::string(url), entry.visible, false, false};
    return {};
}

bool FakeDesktop::window_exists(std::string_view label) {
    std::lock_guard lock(lock_);
    return windows_.contains(label);
}

namespace {
// The caller holds the lock; an unknown label gives "no window <label>" and f is not run.
template <class F>
Result<void> with_window(std::map<std::string, FakeDesktop::Window, std::less<>>& windows, std::string_view label,
                         F f) {
    auto it = windows.find(label);
    if (it == windows.end()) return std::unexpected(fmt::format("no window {}", label));
    f(it->second);
    return {};
}
}  // namespace

Result<void> FakeDesktop::show_window(std::string_view label) {
    record(fmt::format("show {}", label));
    std::lock_guard lock(lock_);
    return with_window(windows_, label, [](Window& w) { w.visible = true; });
}

Result<void> FakeDesktop::hide_window(std::string_view label) {
    record(fmt::format("hide {}", label));
    std::lock_guard lock(lock_);
    return with_window(windows_, label, [](Window& w) {
        w.visible = false;
        // Hiding a window also takes its focus away.
        w.focused = false;
    });
}

Result<void> FakeDesktop::unminimize_window(std::string_view label) {
    record(fmt::format("unminimize {}", label));
    std::lock_guard lock(lock_);
    return with_window(windows_, label, [](Window& w) { w.minimized = false; });
}

Result<void> FakeDesktop::focus_window(std::string_view label) {
    record(fmt::format("focus {}", label));
    std::lock_guard lock(lock_);
    return with_window(windows_, label, [](Window& w) { w.focused = true; });
}

void FakeDesktop::post_main(std::function<void()> work) {
    std::lock_guard lock(lock_);
    posted_.push_back(std::move(work));
}

void FakeDesktop::request_exit(int status) {
    record(fmt::format("exit {}", status));
    std::lock_guard lock(lock_);
    exit_status_ = status;
}

Result<void> FakeDesktop::navigate_window(std::string_view label, std::string_view url) {
    // The hook runs before the lock is taken, so it may call back into the fake.
    if (on_navigate) on_navigate(label, url);
    record(fmt::format("navigate {} {}", label, url));
    if (fail_navigate) return std::unexpected(*fail_navigate);
    std::lock_guard lock(lock_);
    return with_window(windows_, label, [&](Window& w) { w.url = std::string(url); });
}

Result<void> FakeDesktop::install_menu(const MenuModel& menu) {
    record("menu");
    if (fail_menu) return std::unexpected(*fail_menu);
    std::lock_guard lock(lock_);
    menu_ = menu;
    return {};
}

void FakeDesktop::open_external(std::string_view url, OpenerDone done) {
    record(fmt::format("open {}", url));
    Result<void> outcome;
    // Success unless fail_open is set; done runs at once on the caller's thread, not through the
    // queue as in reveal_file.
    if (fail_open) outcome = std::unexpected(*fail_open);
    if (done) done(std::move(outcome));
}

void FakeDesktop::reveal_file(const std::filesystem::path& file, OpenerDone done) {
    record(fmt::format("reveal {}", file.string()));
    Result<void> outcome;
    if (fail_reveal) outcome = std::unexpected(*fail_reveal);
    // done only runs when drain_main reaches this posted work.
    if (done) post_main([done = std::move(done), outcome = std::move(outcome)] { done(outcome); });
}

void FakeDesktop::show_message_dialog(MessageDialog dialog, DialogAnswer answer) {
    record(fmt::format("dialog {}", dialog.message));
    std::function<std::optional<std::string>(const MessageDialog&)> rule;
    {
        std::lock_guard lock(lock_);
        shown_dialogs_.push_back(dialog);
        // The rule is copied under the lock and called outside it.
        rule = auto_answer;
        if (!rule) {
            // With no rule the dialog waits, oldest first, for answer_dialog or drop_dialog.
            open_dialogs_.emplace_back(std::move(dialog), std::move(answer));
            return;
        }
    }
    // The dialog was copied into shown_dialogs_, not moved, so it is still whole here.
    if (answer) answer(rule(dialog));
}

std::vector<MessageDialog> FakeDesktop::open_dialogs() {
    std::lock_guard lock(lock_);
    std::vector<MessageDialog> out;
    for (const auto& [dialog, answer] : open_dialogs_) out.push_back(dialog);
    return out;
}

std::vector<MessageDialog> FakeDesktop::shown_dialogs() {
    std::lock_guard lock(lock_);
    return shown_dialogs_;
}

bool FakeDesktop::answer_dialog(std::optional<std::string> button) {
    DialogAnswer answer;
    {
        std::lock_guard lock(lock_);
        // Answers the oldest open dialog; false when none is open.
        if (open_dialogs_.empty()) return false;
        answer = std::move(open_dialogs_.front().second);
        open_dialogs_.pop_front();
    }
    // Outside the lock: the answer wakes a task that may call back into the desktop.
    if (answer) answer(std::move(button));
    return true;
}

bool FakeDesktop::drop_dialog() {
    DialogAnswer answer;
    {
        std::lock_guard lock(lock_);
        if (open_dialogs_.empty()) return false;
        answer = std::move(open_dialogs_.front().second);
        open_dialogs_.pop_front();
    }
    return true;  // the callback is destroyed here, uncalled
}

std::optional<MenuModel> FakeDesktop::menu() {
    std::lock_guard lock(lock_);
    return menu_;
}

std::size_t FakeDesktop::drain_main() {
    std::size_t n = 0;
    for (;;) {
        std::function<void()> work;
        {
            std::lock_guard lock(lock_);
            // Returns how many posted items ran.
            if (posted_.empty()) return n;
            work = std::move(posted_.front());
            posted_.pop_front();
        }
        // Run outside the lock, so the work can post more, which this same loop then runs.
        work();
        ++n;
    }
}

std::optional<FakeDesktop::Window> FakeDesktop::window(std::string_view label) {
    std::lock_guard lock(lock_);
    auto it = windows_.find(label);
    if (it == windows_.end()) return std::nullopt;
    return it->second;
}

std::vector<std::string> FakeDesktop::calls() {
    std::lock_guard lock(lock_);
    return calls_;
}

std::optional<int> FakeDesktop::exit_requested() {
    std::lock_guard lock(lock_);
    return exit_status_;
}

}  // namespace lumexa
