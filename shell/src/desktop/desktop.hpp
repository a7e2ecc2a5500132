// What the core asks of the window system, and the callbacks the window system makes into
// the core. The GTK backend implements it for the real shell; a recording fake for tests.
#pragma once

#include "base/core.hpp"

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "lumexa/bundle_config.hpp"

namespace lumexa {

enum class RunEvent { Ready, Reopen, ExitRequested, Exit };

enum class WindowEvent { CloseRequested, Other };

enum class PageLoadEvent { Started, Finished };

// A page's event channel, handed over by the page in a command's arguments. The shell
// pushes compact JSON texts through it; false means the page can no longer be reached.
class PageChannel {
public:
    virtual ~PageChannel() = default;
    virtual bool send(const std::string& json) = 0;
};

// One command call from a page, as the bridge received it.
struct PageInvoke {
    std::string command;
    // The arguments as the page sent them: a JSON object text.
    std::string args_json;
    // The address of the document the window had committed when the call arrived (never
    // that of a load still under way), and its window.
    std::string page_url;
    std::string window_label;
    // Turns a channel reference found in the arguments into a channel of that page.
    std::function<std::shared_ptr<PageChannel>(std::uint64_t channel_id)> channel;
};

// Which document a navigation is for. WebKitGTK 4.1 asks the same question for the window's
// page and for every frame in it and does not say which; its backend says Unknown then, and
// asks again once a response or a commit names the document.
enum class NavigationFrame { Main, Sub, Unknown };

// Who asked for a navigation: the window's load of the address the shell itself asked for
// last (with create_window or navigate_window), that load asked for again by the backend after
// the page cancelled it before it committed, one of the shell's loads that a later request
// replaced before the window got to decide it, the page, or the page the window is leaving
// while the shell's own load has not committed yet.
enum class NavigationStarter { Shell, ShellAgain, SupersededShell, Page, OutgoingPage };

// One navigation in a window, as the backend saw it.
struct NavigationRequest {
    std::string_view url;
    // The address of the document the window has committed, empty before the first: the
    // page a frame belongs to.
    std::string_view document_url;
    NavigationFrame frame = NavigationFrame::Unknown;
    // Started by the user (a click, a key), not by a page's script on its own.
    bool user_gesture = false;
    // Sends a body (a form's post), which the system opener could not send on.
    bool has_body = false;
    NavigationStarter starter = NavigationStarter::Page;
};

// The answer to a navigation. A navigation whose document is not known yet, and which the
// window's page and a frame would be answered differently for, goes on until the backend
// knows the document and asks again: its response (of the window's page or of a frame), a
// commit of the window's page, or its failure.
enum class NavigationVerdict { Allow, Refuse, AskAgainWithFrame };

// The answer to the page: a JSON value on success, an error text otherwise.
using InvokeAnswer = Result<std::string>;

// The application menu, as plain data; the backend maps the predefined kinds to the
// window system's own actions.
struct MenuItem {
    enum class Kind {
        Custom,
        Separator,
        About,
        Hide,
        HideOthers,
        ShowAll,
        Undo,
        Redo,
        Cut,
        Copy,
        Paste,
        SelectAll,
        Minimize,
        Zoom,
        CloseWindow
    };
    Kind kind;
    std::string text;
    std::string id;           // custom items only
    std::string accelerator;  // custom items only, e.g. "CmdOrCtrl+Q"
};
struct Submenu {
    std::string title;
    std::vector<MenuItem> items;
    bool window_menu = false;
};
struct MenuModel {
    std::vector<Submenu> submenus;
};

// A native message dialog. The first button is the ok button.
struct MessageDialog {
    std::string title;
    std::string message;
    std::vector<std::string> buttons;
    // The button that Return presses: a position in `buttons`.
    std::size_t default_button = 0;
    // The window it is modal for, when that window exists.
    std::optional<std::string> parent;
};

// Called at most once, with the text of the pressed button, or none when the dialog was
// closed without one. A dialog that could not be shown drops the callback uncalled.
using DialogAnswer = std::function<void(std::optional<std::string>)>;

// How the system opener (or a reveal in the file manager) ended: a failure when it could not
// be started or ended badly.
using OpenerDone = std::function<void(Result<void>)>;

// A page of the shell's own page scheme, as the backend sends it.
struct PageContent {
    std::string mime_type;
    std::string body;
    // Sent as the page's Content-Security-Policy header.
    std::string csp;
};

// What a window-system backend needs of the application's configuration, handed to it when
// it is made.
struct DesktopSettings {
    // The application identifier: the single-instance name, and the name of its folders.
    std::string identifier;
    // What the About panel names.
    std::string product_name;
    std::string version;
    // The window icon, 32 x 32, four bytes a pixel, in compiled-in memory; any other size
    // leaves the window system's default.
    std::span<const unsigned char> icon_rgba;
    // The same icon at other sizes, PNG files in compiled-in memory.
    std::vector<std::span<const unsigned char>> icon_pngs;
    // The page at a path of the page scheme, none when there is no such page. Called on the
    // main thread.
    std::function<std::optional<PageContent>(std::string_view path)> serve_page;
};

// The core's side: everything the backend calls. All calls arrive on the main thread,
// except second_launch, which may arrive anywhere.
class DesktopEvents {
public:
    virtual ~DesktopEvents() = default;
    // The set-up hook; a failure aborts the launch.
    virtual Result<void> setup() = 0;
    virtual void run_event(RunEvent event) = 0;
    virtual void second_launch(std::vector<std::string> args, std::string cwd) = 0;
    // Returns true when the close must be prevented.
    virtual bool window_event(std::string_view label, WindowEvent event) = 0;

    virtual void menu_event(std::string_view id) = 0;
    // Whether a navigation of the window, or of a frame in it, goes on.
    virtual NavigationVerdict decide_navigation(std::string_view label, const NavigationRequest& request) = 0;
    // A page asked for a new window; none is ever created.
    virtual void new_window_requested(std::string_view label, std::string_view url) = 0;
    virtual void page_load(std::string_view label, PageLoadEvent event, std::string_view url) = 0;
    // Where a download goes; none refuses it.
    virtual std::optional<std::filesystem::path> download_requested(std::string_view url,
                                                                    const std::filesystem::path& proposed) = 0;
    virtual void download_finished(std::string_view url, std::optional<std::filesystem::path> file, bool success) = 0;
    // A page command; an error text for a refused, malformed or unknown call.
    virtual InvokeAnswer invoke(const PageInvoke& call) = 0;
};

class Desktop {
public:
    virtual ~Desktop() = default;

    // Builds the application from the compiled-in configuration (single instance, window
    // state, icon, page scheme). Called once, before run_loop.
    virtual Result<void> build() = 0;
    // Runs the event loop until the application exits; returns the exit status.
    virtual int run_loop(DesktopEvents& events) = 0;

    // Folders of the user and of the application identifier.
    virtual Result<std::filesystem::path> home_dir() = 0;
    virtual Result<std::filesystem::path> log_dir() = 0;
    virtual Result<std::filesystem::path> app_support_dir() = 0;
    virtual Result<std::filesystem::path> download_dir() = 0;
    virtual std::filesystem::path temp_dir() = 0;
    // The folder the system keeps for this user's runtime files, when it names one.
    virtual std::optional<std::filesystem::path> runtime_dir() = 0;
    virtual Result<std::filesystem::path> executable_path() = 0;

    // The scheme that serves the embedded pages, e.g. "lumexa" for lumexa://localhost/.
    virtual std::string_view page_scheme() const = 0;

    // Windows. Creation and the show request happen on the main thread at set-up; the
    // other operations are requests that may come from any thread and are carried out on
    // the event loop.
    virtual Result<void> create_window(const bundle::WindowEntry& entry, std::string_view url) = 0;
    virtual bool window_exists(std::string_view label) = 0;
    virtual Result<void> show_window(std::string_view label) = 0;
    virtual Result<void> hide_window(std::string_view label) = 0;
    virtual Result<void> unminimize_window(std::string_view label) = 0;
    virtual Result<void> focus_window(std::string_view label) = 0;

    // Hands work to the main loop; safe from any thread.
    virtual void post_main(std::function<void()> work) = 0;
    // Ends the event loop; the Exit event follows.
    virtual void request_exit(int status) = 0;

    // Loads an address in the window; from any thread (queued off the main thread).
    virtual Result<void> navigate_window(std::string_view label, std::string_view url) = 0;
    // Installs the application menu, replacing the default one. Main thread.
    virtual Result<void> install_menu(const MenuModel& menu) = 0;
    // Hands a web or mail address to the system's opener and returns at once, never waiting
    // for it. `done` (may be empty) is called once on the main loop: with the failure when
    // the opener cannot be started, otherwise with how it ended.
    virtual void open_external(std::string_view url, OpenerDone done) = 0;
    // Asks the file manager to show the file selected and returns at once, never waiting for
    // it; when the file manager cannot, the file's folder goes to the system's opener. The
    // path is absolute and canonical. `done` (may be empty) is called once on the main loop:
    // with the failure when neither could be asked or the opener ended badly.
    virtual void reveal_file(const std::filesystem::path& file, OpenerDone done) = 0;
    // Puts the dialog up on the event loop and returns at once; from any thread.
    virtual void show_message_dialog(MessageDialog dialog, DialogAnswer answer) = 0;
};

}  // namespace lumexa
