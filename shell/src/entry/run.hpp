// The run of the application: the core's answers to the desktop's callbacks, the event
// loop, and the Exit steps.
#pragma once

#include "base/core.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "desktop/desktop.hpp"
#include "entry/downloads.hpp"
#include "record/app.hpp"

namespace lumexa {

// The core's answers to the desktop's callbacks.
class ShellEvents final : public DesktopEvents {
public:
    explicit ShellEvents(App& app) : app_(app) {}
    Result<void> setup() override;
    void run_event(RunEvent event) override;
    void second_launch(std::vector<std::string> args, std::string cwd) override;
    bool window_event(std::string_view label, WindowEvent event) override;
    void menu_event(std::string_view id) override;
    NavigationVerdict decide_navigation(std::string_view label, const NavigationRequest& request) override;
    void new_window_requested(std::string_view label, std::string_view url) override;
    void page_load(std::string_view label, PageLoadEvent event, std::string_view url) override;
    std::optional<std::filesystem::path> download_requested(std::string_view url,
                                                            const std::filesystem::path& proposed) override;
    void download_finished(std::string_view url, std::optional<std::filesystem::path> file, bool success) override;
    InvokeAnswer invoke(const PageInvoke& call) override;

private:
    App& app_;
    // The download hook's own map of "main".
    DownloadMap downloads_;
};

// How the event loop ended: its exit status, why the application could not be built (then
// the status is 1 and no loop ran), and the executable to start in place of the process when
// an installed update asked for a restart.
struct RunEnd {
    int status = 0;
    std::optional<std::string> build_error;
    std::optional<std::filesystem::path> restart;
};
RunEnd run_app(Desktop& desktop, const AppContext& context);

// The Exit steps: quitting set, children stopped (blocking the caller), log flushed.
void exit_steps(App& app);

}  // namespace lumexa
