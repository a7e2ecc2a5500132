// The real core's answers to the desktop's callbacks for a harness program, which starts
// its own driving thread once the shell is ready, as the start-up task would.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "entry/run.hpp"
#include "desktop/desktop.hpp"

namespace lumexa::testing {

class HarnessEvents final : public DesktopEvents {
public:
    HarnessEvents(ShellEvents& shell, std::function<void()> drive) : shell_(shell), drive_(std::move(drive)) {}
    ~HarnessEvents() override { join(); }

    Result<void> setup() override { return shell_.setup(); }
    void run_event(RunEvent event) override {
        shell_.run_event(event);
        if (event == RunEvent::Ready && !driver_.joinable()) driver_ = std::thread([this] { drive_(); });
    }
    void second_launch(std::vector<std::string> args, std::string cwd) override {
        shell_.second_launch(std::move(args), std::move(cwd));
    }
    bool window_event(std::string_view label, WindowEvent event) override { return shell_.window_event(label, event); }
    void menu_event(std::string_view id) override { shell_.menu_event(id); }
    NavigationVerdict decide_navigation(std::string_view label, const NavigationRequest& request) override {
        if (auto first = std::exchange(before_first_navigation, nullptr)) first();
        return shell_.decide_navigation(label, request);
    }
    void new_window_requested(std::string_view label, std::string_view url) override {
        shell_.new_window_requested(label, url);
    }
    void page_load(std::string_view label, PageLoadEvent event, std::string_view url) override {
        shell_.page_load(label, event, url);
    }
    std::optional<std::filesystem::path> download_requested(std::string_view url,
                                                            const std::filesystem::path& proposed) override {
        return shell_.download_requested(url, proposed);
    }
    void download_finished(std::string_view url, std::optional<std::filesystem::path> file, bool success) override {
        shell_.download_finished(url, std::move(file), success);
    }
    InvokeAnswer invoke(const PageInvoke& call) override { return shell_.invoke(call); }

    // Run once, on the main thread, before the first navigation is decided.
    std::function<void()> before_first_navigation;

    // Waits for the driving thread, if one was started.
    void join() {
        if (driver_.joinable()) driver_.join();
    }

private:
    ShellEvents& shell_;
    std::function<void()> drive_;
    std::thread driver_;
};

}  // namespace lumexa::testing
