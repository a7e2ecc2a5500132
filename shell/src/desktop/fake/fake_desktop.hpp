// A desktop that records what the core asks of it, for tests. Folders point wherever the
// test says; work posted to the main loop runs when the test drains it.
#pragma once

#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "desktop/desktop.hpp"

namespace lumexa {

class FakeDesktop final : public Desktop {
public:
    struct Window {
        std::string label;
        std::string url;
        bool visible = false;
        bool minimized = false;
        bool focused = false;
    };

    // Folder answers; an unexpected value makes the matching call fail.
    Result<std::filesystem::path> home = std::unexpected(std::string("no home folder"));
    Result<std::filesystem::path> logs = std::unexpected(std::string("no log folder"));
    Result<std::filesystem::path> support = std::unexpected(std::string("no application-support folder"));
    Result<std::filesystem::path> downloads = std::unexpected(std::string("no download folder"));
    std::filesystem::path temp = "/tmp";
    std::optional<std::filesystem::path> runtime;
    // The running executable's path as the desktop reports it; unset: the test binary's.
    std::optional<Result<std::filesystem::path>> executable;
    std::optional<std::string> fail_create_window;
    std::optional<std::string> fail_open;
    // A reveal's outcome comes through the main loop, as the file manager's answer would.
    std::optional<std::string> fail_reveal;
    std::optional<std::string> fail_navigate;
    std::optional<std::string> fail_menu;
    // Called first in every navigation, outside the desktop's lock, so that a test can hold
    // one back while another task goes ahead.
    std::function<void(std::string_view label, std::string_view url)> on_navigate;

    // Points every folder into one root, as a fresh user account would have them.
    void use_root(const std::filesystem::path& root);

    Result<void> build() override { return {}; }
    int run_loop(DesktopEvents& events) override;

    Result<std::filesystem::path> home_dir() override { return home; }
    Result<std::filesystem::path> log_dir() override { return logs; }
    Result<std::filesystem::path> app_support_dir() override { return support; }
    Result<std::filesystem::path> download_dir() override { return downloads; }
    std::filesystem::path temp_dir() override { return temp; }
    std::optional<std::filesystem::path> runtime_dir() override { return runtime; }
    Result<std::filesystem::path> executable_path() override;
    std::string_view page_scheme() const override { return "lumexa"; }

    Result<void> create_window(const bundle::WindowEntry& entry, std::string_view url) override;
    bool window_exists(std::string_view label) override;
    Result<void> show_window(std::string_view label) override;
    Result<void> hide_window(std::string_view label) override;
    Result<void> unminimize_window(std::string_view label) override;
    Result<void> focus_window(std::string_view label) override;

    void post_main(std::function<void()> work) override;
    void request_exit(int status) override;
    Result<void> navigate_window(std::string_view label, std::string_view url) override;
    Result<void> install_menu(const MenuModel& menu) override;
    void open_external(std::string_view url, OpenerDone done) override;
    void reveal_file(const std::filesystem::path& file, OpenerDone done) override;
    void show_message_dialog(MessageDialog dialog, DialogAnswer answer) override;

    // When set, every dialog is answered at once with what it gives; otherwise a dialog
    // stays open until the test answers it.
    std::function<std::optional<std::string>(const MessageDialog&)> auto_answer;
    // Dialogs shown and not answered yet, oldest first.
    std::vector<MessageDialog> open_dialogs();
    // Every dialog shown so far, answered or not.
    std::vector<MessageDialog> shown_dialogs();
    // Answers the oldest open dialog (none: closed without a button); false when none is open.
    bool answer_dialog(std::optional<std::string> button);
    // Drops the oldest open dialog's callback uncalled, as a backend that lost it would.
    bool drop_dialog();

    std::optional<MenuModel> menu();

    // Runs the work posted so far; gives how many ran.
    std::size_t drain_main();
    std::optional<Window> window(std::string_view label);
    // Every call, as "verb label" lines, in order.
    std::vector<std::string> calls();
    std::optional<int> exit_requested();

private:
    void record(std::string call);
    std::mutex lock_;
    std::map<std::string, Window, std::less<>> windows_;
    std::vector<std::string> calls_;
    std::deque<std::function<void()>> posted_;
    std::optional<int> exit_status_;
    std::optional<MenuModel> menu_;
    std::deque<std::pair<MessageDialog, DialogAnswer>> open_dialogs_;
    std::vector<MessageDialog> shown_dialogs_;
};

}  // namespace lumexa
