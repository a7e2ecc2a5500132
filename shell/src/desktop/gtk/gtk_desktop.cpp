#include "desktop/gtk/gtk_desktop.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <gdk/gdk.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <fmt/format.h>

#include "base/file.hpp"
#include "base/log.hpp"
#include "base/log_targets.hpp"
#include "base/paths.hpp"
#include "base/text.hpp"
#include "desktop/gtk/app_menu.hpp"
#include "desktop/gtk/glib_ptr.hpp"
#include "desktop/gtk/main_loop.hpp"
#include "desktop/gtk/message_dialog.hpp"
#include "desktop/gtk/native_window.hpp"
#include "desktop/gtk/page_bridge.hpp"
#include "desktop/gtk/page_scheme.hpp"
#include "desktop/gtk/system_opener.hpp"
#include "desktop/gtk/web_policies.hpp"
#include "desktop/gtk/window_state.hpp"

namespace lumexa {

namespace {

constexpr std::string_view window_state_file = ".window-state.json";
// Moves and resizes come in bursts; one write at the end of a burst is enough.
constexpr guint window_state_delay_ms = 500;

using Work = std::function<void()>;

gboolean run_posted_work(gpointer data) {
    try {
        (*static_cast<Work*>(data))();
    } catch (const std::exception& e) {
        LOG_ERROR(log_target::desktop, "main.work_failed error={}", e.what());
    } catch (...) {
        LOG_ERROR(log_target::desktop, "main.work_failed error={}", "unknown exception");
    }
    return G_SOURCE_REMOVE;
}

constexpr const char* native_key = "lumexa-native";

// The process's own arguments, which the single-instance machinery forwards to the
// running instance on a second launch.
std::vector<std::string> own_arguments() {
    const auto read = read_whole("/proc/self/cmdline");
    const std::string all = read && *read ? **read : std::string();
    std::vector<std::string> args;
    // Each argument ends in a NUL, so the piece after the last one is empty.
    for (auto piece : split_on(all, '\0')) args.emplace_back(piece);
    if (args.back().empty()) args.pop_back();
    if (args.empty()) args.emplace_back("lumexa");
    return args;
}

bool on_some_monitor(const WindowGeometry& g) {
    if (!g.x || !g.y) return false;
    GdkDisplay* display = gdk_display_get_default();
    if (display == nullptr) return false;
    // Enough of the window must show for the user to grab it.
    const int need_w = std::min(g.width, 64);
    const int need_h = std::min(g.height, 64);
    GdkRectangle rect{*g.x, *g.y, g.width, g.height};
    for (int i = 0, n = gdk_display_get_n_monitors(display); i < n; ++i) {
        GdkMonitor* monitor = gdk_display_get_monitor(display, i);
        if (monitor == nullptr) continue;
        GdkRectangle area;
        gdk_monitor_get_geometry(monitor, &area);
        GdkRectangle overlap;
        if (gdk_rectangle_intersect(&rect, &area, &overlap) && overlap.width >= need_w && overlap.height >= need_h)
            return true;
    }
    return false;
}

}  // namespace

// Always queued, never run on the caller's thread: g_main_context_invoke would run the
// work right there whenever the main thread does not hold the context at that moment
// (for example while it blocks in the exit steps), and GTK must only be touched from the
// main thread.
void queue_on_main(Work work) {
    auto* heap = new Work(std::move(work));
    GSourcePtr source(g_idle_source_new());
    g_source_set_priority(source.get(), G_PRIORITY_DEFAULT);
    g_source_set_callback(source.get(), run_posted_work, heap, [](gpointer p) { delete static_cast<Work*>(p); });
    g_source_attach(source.get(), nullptr);
}

NativeWindow* native_of(gpointer window_or_view) {
    if (window_or_view == nullptr || !G_IS_OBJECT(window_or_view)) return nullptr;
    return static_cast<NativeWindow*>(g_object_get_data(G_OBJECT(window_or_view), native_key));
}

void mark_native(gpointer window_or_view, NativeWindow* native) {
    g_object_set_data(G_OBJECT(window_or_view), native_key, native);
}

struct GtkDesktop::Impl {
    explicit Impl(DesktopSettings settings) : settings(std::move(settings)), main_thread(std::this_thread::get_id()) {}

    // Set once, before build, and read-only from then on.
    DesktopSettings settings;
    const std::thread::id main_thread;
    paths::Sources sources = paths::system_sources();

    GObjectPtr<GtkApplication> app;
    GObjectPtr<WebKitWebContext> web_context;
    bool built = false;
    DesktopEvents* events = nullptr;
    bool primary = false;
    bool setup_done = false;
    bool exit_requested = false;
    bool loop_ended = false;
    int status = 0;
    std::vector<guint> signal_sources;

    // Written on the main thread only; the lock lets other threads ask which exist.
    std::mutex windows_lock;
    std::map<std::string, std::unique_ptr<NativeWindow>, std::less<>> windows;

    std::optional<WindowStateStore> window_state;
    guint window_state_timer = 0;

    bool on_main() const { return std::this_thread::get_id() == main_thread; }

    NativeWindow* find(std::string_view label) {
        auto it = windows.find(label);
        return it == windows.end() ? nullptr : it->second.get();
    }

    std::vector<NativeWindow*> all_windows() {
        std::vector<NativeWindow*> out;
        for (auto& [label, w] : windows) out.push_back(w.get());
        return out;
    }

    // The window the user last worked in; the first one when GTK knows none.
    NativeWindow* active_window() {
        if (app != nullptr)
            if (NativeWindow* w = native_of(gtk_application_get_active_window(app.get()))) return w;
        return windows.empty() ? nullptr : windows.begin()->second.get();
    }

    // The window operations run here on the main thread, or are queued for it; a queued
    // request cannot report its outcome and counts as accepted.
    Result<void> on_window(std::string_view label, void (*operation)(NativeWindow&)) {
        if (!on_main()) {
            queue_on_main([this, label = std::string(label), operation] {
                if (NativeWindow* w = find(label)) operation(*w);
            });
            return {};
        }
        NativeWindow* w = find(label);
        if (w == nullptr) return std::unexpected(fmt::format("no window labelled {}", label));
        operation(*w);
        return {};
    }

    WindowStateStore* state_store() {
        if (window_state) return &*window_state;
        auto dir = paths::app_support_dir(sources, settings.identifier);
        if (!dir) return nullptr;
        window_state.emplace(*dir / window_state_file);
        window_state->load();
        return &*window_state;
    }

    void record_window_state(NativeWindow& w) {
        if (WindowStateStore* store = state_store()) store->put(w.label, w.geometry);
    }

    void save_window_state() {
        if (window_state_timer != 0) {
            g_source_remove(window_state_timer);
            window_state_timer = 0;
        }
        for (auto& [label, w] : windows) record_window_state(*w);
        if (window_state) window_state->save();
    }

    void schedule_window_state_save() {
        if (window_state_timer != 0) return;
        window_state_timer = g_timeout_add(
            window_state_delay_ms,
            [](gpointer data) -> gboolean {
                auto* self = static_cast<Impl*>(data);
                self->window_state_timer = 0;
                self->save_window_state();
                return G_SOURCE_REMOVE;
            },
            this);
    }

    void fail_setup(const std::string& error) {
        std::fprintf(stderr, "lumexa: %s\n", error.c_str());
        std::fflush(stderr);
        status = 1;
        exit_requested = true;
        g_application_quit(G_APPLICATION(app.get()));
    }

    void exit_now(int exit_status) {
        if (exit_requested || loop_ended) return;
        exit_requested = true;
        status = exit_status;
        if (events) guarded("exit_requested", [&] { events->run_event(RunEvent::ExitRequested); });
        g_application_quit(G_APPLICATION(app.get()));
    }

    // The connection to the display is gone: nothing can be shown or asked of the window
    // system again, and GDK's own answer is to end the process on the spot, children and
    // log left as they are. It is an exit request like the system's instead: the exit
    // steps stop the children and flush the log, then the process ends, without going
    // back to the loop, whose next look at the display would fail the same way.
    [[noreturn]] void end_without_display() {
        static std::atomic<std::thread::id> ending{};
        std::thread::id none{};
        if (!ending.compare_exchange_strong(none, std::this_thread::get_id())) {
            if (ending.load() == std::this_thread::get_id()) std::_Exit(1);
            for (;;) std::this_thread::sleep_for(std::chrono::hours(1));  // the first one ends it
        }
        if (loop_ended) std::_Exit(status);  // the exit steps have run already
        if (primary && events != nullptr) {
            if (!exit_requested) {
                exit_requested = true;
                guarded("exit_requested", [&] { events->run_event(RunEvent::ExitRequested); });
            }
            loop_ended = true;
            guarded("exit", [&] { events->run_event(RunEvent::Exit); });
        }
        std::fflush(nullptr);
        std::_Exit(1);
    }

    inline static Impl* display_owner = nullptr;

#ifdef GDK_WINDOWING_X11
    // Xlib ends the process when this returns, so it never does.
    static int on_lost_x_display(Display*) {
        if (display_owner != nullptr) display_owner->end_without_display();
        std::_Exit(1);
    }
#endif

    static void on_display_closed(GdkDisplay*, gboolean is_error, gpointer data) {
        if (is_error) static_cast<Impl*>(data)->end_without_display();
    }

    // The set-up runs once: on the first local command line, or, when the session bus started
    // this process as a service (a launcher's click with nothing running), which brings no
    // command line, on the first activation or as soon as the loop turns (see on_startup).
    int set_up_once() {
        if (setup_done) return 0;
        setup_done = true;
        Result<void> ready;
        try {
            if (events) ready = events->setup();
        } catch (const std::exception& e) {
            ready = std::unexpected(std::string(e.what()));
        } catch (...) {
            ready = std::unexpected(std::string("the set-up ended with an unknown exception"));
        }
        if (!ready) {
            fail_setup(ready.error());
            return 1;
        }
        if (events) guarded("ready", [&] { events->run_event(RunEvent::Ready); });
        return 0;
    }

    // The display opened and the GApplication made, not yet registered; once.
    Result<void> make_application();

    // Signal handlers.

    static void on_startup(GApplication* application, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        self->primary = true;
        // Hidden windows must not end the application.
        g_application_hold(application);
        // A request of the system to end the process is an ordinary exit request, so
        // that the exit steps run and stop the children.
        for (int signal_number : {SIGTERM, SIGINT, SIGHUP})
            self->signal_sources.push_back(g_unix_signal_add(
                signal_number,
                [](gpointer d) -> gboolean {
                    static_cast<Impl*>(d)->exit_now(0);
                    return G_SOURCE_CONTINUE;
                },
                self));
        // The bus starts the service for an Activate, but also for an Open or an
        // ActivateAction, which would never run the set-up: without it the process would stay,
        // windowless and silent, until the next Activate. So a service sets up in any case,
        // whichever call comes first.
        if ((g_application_get_flags(application) & G_APPLICATION_IS_SERVICE) != 0)
            g_idle_add(
                [](gpointer d) -> gboolean {
                    static_cast<Impl*>(d)->set_up_once();
                    return G_SOURCE_REMOVE;
                },
                self);
    }

    static void on_shutdown(GApplication*, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        self->save_window_state();
    }

    static int on_command_line(GApplication*, GApplicationCommandLine* command_line, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        if (g_application_command_line_get_is_remote(command_line)) {
            int argc = 0;
            GStrvPtr argv(g_application_command_line_get_arguments(command_line, &argc));
            std::vector<std::string> args(argv.get(), argv.get() + argc);
            const gchar* cwd = g_application_command_line_get_cwd(command_line);
            if (self->events)
                guarded("second_launch", [&] { self->events->second_launch(std::move(args), cwd ? cwd : ""); });
            // Docks and `gio launch` run the desktop entry's Exec line: on Linux a click on a
            // running shell arrives as a second launch as often as an activation, and means
            // the same, so it is a reopen as well.
            self->reopen();
            return 0;
        }
        return self->set_up_once();
    }

    void reopen() {
        if (setup_done && !exit_requested && events) guarded("reopen", [&] { events->run_event(RunEvent::Reopen); });
    }

    static void on_activate(GApplication*, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        if (!self->setup_done) {
            self->set_up_once();
            return;
        }
        self->reopen();
    }

    static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
        auto* w = static_cast<NativeWindow*>(data);
        Impl* self = static_cast<Impl*>(g_object_get_data(G_OBJECT(w->window), "lumexa-desktop"));
        if (self == nullptr || self->events == nullptr) return FALSE;
        // When the core fails to answer, the window stays: closing must never lose it.
        bool prevent = true;
        guarded("close_requested",
                [&] { prevent = self->events->window_event(w->label, WindowEvent::CloseRequested); });
        return prevent ? TRUE : FALSE;
    }

    static gboolean on_configure(GtkWidget*, GdkEventConfigure*, gpointer data) {
        auto* w = static_cast<NativeWindow*>(data);
        Impl* self = static_cast<Impl*>(g_object_get_data(G_OBJECT(w->window), "lumexa-desktop"));
        if (self == nullptr) return FALSE;
        if (!w->geometry.maximized && !w->fullscreen) {
            int width = 0, height = 0, x = 0, y = 0;
            gtk_window_get_size(w->window, &width, &height);
            gtk_window_get_position(w->window, &x, &y);
            if (width > 0 && height > 0) {
                w->geometry.width = width;
                w->geometry.height = height;
            }
            w->geometry.x = x;
            w->geometry.y = y;
        }
        self->schedule_window_state_save();
        return FALSE;
    }

    static gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
        auto* w = static_cast<NativeWindow*>(data);
        Impl* self = static_cast<Impl*>(g_object_get_data(G_OBJECT(w->window), "lumexa-desktop"));
        if (self == nullptr) return FALSE;
        const auto state = event->new_window_state;
        // A hidden window keeps the state it had when it was last shown.
        if (state & GDK_WINDOW_STATE_WITHDRAWN) return FALSE;
        w->geometry.maximized = (state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
        w->fullscreen = (state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
        self->schedule_window_state_save();
        return FALSE;
    }

    static void on_destroy(GtkWidget*, gpointer data) {
        auto* w = static_cast<NativeWindow*>(data);
        Impl* self = static_cast<Impl*>(g_object_get_data(G_OBJECT(w->window), "lumexa-desktop"));
        if (self == nullptr) return;
        self->record_window_state(*w);
        if (self->window_state) self->window_state->save();
        g_signal_handlers_disconnect_by_data(w->window, w);
        // Channels of this view's pages now report that their page is gone.
        w->page->alive.store(false);
        w->page->view = nullptr;
        if (w->view) {
            g_signal_handlers_disconnect_by_data(w->view, w);
            mark_native(w->view, nullptr);
        }
        if (w->content_manager) g_signal_handlers_disconnect_by_data(w->content_manager.get(), w);
        mark_native(w->window, nullptr);
        // Dropped once the lock is let go; its reference to the content manager goes with it.
        std::unique_ptr<NativeWindow> gone;
        {
            std::lock_guard lock(self->windows_lock);
            auto it = self->windows.find(w->label);
            if (it != self->windows.end()) {
                gone = std::move(it->second);
                self->windows.erase(it);
            }
        }
    }
};

GtkDesktop::GtkDesktop(DesktopSettings settings) : impl_(std::make_unique<Impl>(std::move(settings))) {}

GtkDesktop::~GtkDesktop() {
    if (Impl::display_owner == impl_.get()) Impl::display_owner = nullptr;
    for (guint id : impl_->signal_sources) g_source_remove(id);
    impl_->signal_sources.clear();
    if (impl_->window_state_timer != 0) g_source_remove(impl_->window_state_timer);
    impl_->app.reset();
}

namespace {

// Whether the session bus started this process as a service: GApplication learns it from
// the command line only when it runs, and registers it as such then.
bool started_as_service() {
    const auto args = own_arguments();
    return std::ranges::find(args, std::string("--gapplication-service")) != args.end();
}

// The web view's data (storage, HSTS, media keys) and cache under the application id, as the
// shell's own files are: named after the program, as WebKit names them by default, they would
// sit in folders a user takes for the application's and clears, beside the install's record.
GObjectPtr<WebKitWebContext> make_web_context(const paths::Sources& sources, const std::string& id) {
    auto data = paths::app_support_dir(sources, id);
    const std::string data_dir = data ? data->string() : std::string();
    const std::string cache_dir = (std::filesystem::path(g_get_user_cache_dir()) / id).string();
    GObjectPtr<WebKitWebsiteDataManager> manager(webkit_website_data_manager_new(
        "base-data-directory", data ? data_dir.c_str() : nullptr, "base-cache-directory", cache_dir.c_str(), nullptr));
    return GObjectPtr<WebKitWebContext>(webkit_web_context_new_with_website_data_manager(manager.get()));
}

// The window's icon at every size the bundle has, the raw 32 x 32 one first: a task switcher
// or a dock takes the size it shows instead of scaling the smallest up. A file that does not
// decode is left out.
void set_window_icons(const DesktopSettings& settings) {
    std::vector<GObjectPtr<GdkPixbuf>> icons;
    const auto& icon = settings.icon_rgba;
    if (icon.size() == 32u * 32u * 4u) {
        GBytesPtr bytes(g_bytes_new_static(icon.data(), icon.size()));
        icons.emplace_back(gdk_pixbuf_new_from_bytes(bytes.get(), GDK_COLORSPACE_RGB, TRUE, 8, 32, 32, 32 * 4));
    }
    for (const auto& png : settings.icon_pngs) {
        GObjectPtr<GdkPixbufLoader> loader(gdk_pixbuf_loader_new_with_type("png", nullptr));
        if (!loader || !gdk_pixbuf_loader_write(loader.get(), png.data(), png.size(), nullptr) ||
            !gdk_pixbuf_loader_close(loader.get(), nullptr))
            continue;
        GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader.get());
        if (pixbuf == nullptr) continue;
        // The raw icon stands for its size already.
        if (!icons.empty() && gdk_pixbuf_get_width(pixbuf) == 32) continue;
        icons.emplace_back(GDK_PIXBUF(g_object_ref(pixbuf)));
    }
    GListPtr list;
    for (auto it = icons.rbegin(); it != icons.rend(); ++it) list.reset(g_list_prepend(list.release(), it->get()));
    if (list) gtk_window_set_default_icon_list(list.get());
}

}  // namespace

Result<void> GtkDesktop::Impl::make_application() {
    if (app) return {};
    const std::string& id = settings.identifier;
    if (!g_application_id_is_valid(id.c_str()))
        return std::unexpected(fmt::format("{} is not a valid application identifier", id));
    // Done here rather than at start-up so that a missing display is a build failure
    // with a clear message instead of GTK aborting the process.
    if (!gtk_init_check(nullptr, nullptr))
        return std::unexpected(std::string("cannot open a display: GTK found no X11 or Wayland display"));
    // The class part of the windows' WM_CLASS, which the desktop entry's StartupWMClass names
    // whatever the executable is called; set after GTK's own start, which would replace it.
    gdk_set_program_class(id.c_str());
    // Set after GDK has opened the display, which installs its own handler then.
    display_owner = this;
    GdkDisplay* display = gdk_display_get_default();
#ifdef GDK_WINDOWING_X11
    if (GDK_IS_X11_DISPLAY(display)) XSetIOErrorHandler(on_lost_x_display);
#endif
    g_signal_connect(display, "closed", G_CALLBACK(on_display_closed), this);
    app.reset(gtk_application_new(id.c_str(), G_APPLICATION_HANDLES_COMMAND_LINE));
    if (app == nullptr) return std::unexpected(fmt::format("cannot create the application {}", id));
    g_signal_connect(app.get(), "startup", G_CALLBACK(on_startup), this);
    g_signal_connect(app.get(), "shutdown", G_CALLBACK(on_shutdown), this);
    g_signal_connect(app.get(), "command-line", G_CALLBACK(on_command_line), this);
    g_signal_connect(app.get(), "activate", G_CALLBACK(on_activate), this);
    return {};
}

Result<bool> GtkDesktop::register_instance() {
    Impl& d = *impl_;
    if (auto made = d.make_application(); !made) return std::unexpected(made.error());
    // The bus starts a service only while no instance runs; it registers as one when it runs.
    if (started_as_service()) return false;
    GErrorPtr error;
    if (!g_application_register(G_APPLICATION(d.app.get()), nullptr, out_arg(error)))
        return std::unexpected(fmt::format("cannot register the application: {}",
                                           error && error->message ? error->message : "unknown error"));
    return g_application_get_is_remote(G_APPLICATION(d.app.get())) != FALSE;
}

void GtkDesktop::configure(DesktopSettings settings) {
    settings.identifier = impl_->settings.identifier;
    impl_->settings = std::move(settings);
}

int GtkDesktop::forward_launch() {
    Impl& d = *impl_;
    std::vector<std::string> args = own_arguments();
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    return g_application_run(G_APPLICATION(d.app.get()), static_cast<int>(args.size()), argv.data());
}

Result<void> GtkDesktop::build() {
    Impl& d = *impl_;
    if (d.built) return std::unexpected(std::string("the application is already built"));
    if (auto made = d.make_application(); !made) return made;
    d.web_context = make_web_context(d.sources, d.settings.identifier);
    if (auto registered = register_page_scheme(d.settings, d.web_context.get()); !registered) return registered;
    attach_download_hooks(d.web_context.get());
    set_window_icons(d.settings);
    d.built = true;
    return {};
}

int GtkDesktop::run_loop(DesktopEvents& events) {
    Impl& d = *impl_;
    if (d.app == nullptr) {
        std::fputs("lumexa: the event loop was started before the application was built\n", stderr);
        return 1;
    }
    d.events = &events;
    std::vector<std::string> args = own_arguments();
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // Without a session bus GApplication runs as a lone, non-unique instance.
    int loop_status = g_application_run(G_APPLICATION(d.app.get()), static_cast<int>(args.size()), argv.data());
    d.loop_ended = true;
    // The signal sources stay for as long as this object: a session manager at logout and a
    // second Ctrl+C send another request while the exit steps run, and with the sources gone
    // it would end the process the default way, children still running. Nothing dispatches
    // them now, so a later request changes nothing; exec (the restart) resets the handlers.
    if (!d.primary) return loop_status;  // a second launch: the running instance answered
    d.save_window_state();
    guarded("exit", [&] { events.run_event(RunEvent::Exit); });
    return d.status;
}

Result<std::filesystem::path> GtkDesktop::home_dir() { return paths::home_dir(impl_->sources); }

Result<std::filesystem::path> GtkDesktop::log_dir() {
    return paths::log_dir(impl_->sources, impl_->settings.identifier);
}

Result<std::filesystem::path> GtkDesktop::app_support_dir() {
    return paths::app_support_dir(impl_->sources, impl_->settings.identifier);
}

Result<std::filesystem::path> GtkDesktop::download_dir() {
    if (const gchar* dir = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD); dir != nullptr && *dir != '\0')
        return std::filesystem::path(dir);
    auto home = home_dir();
    if (!home) return home;
    return *home / "Downloads";
}

std::filesystem::path GtkDesktop::temp_dir() { return paths::temp_dir(impl_->sources); }
std::optional<std::filesystem::path> GtkDesktop::runtime_dir() { return paths::runtime_dir(impl_->sources); }

Result<std::filesystem::path> GtkDesktop::executable_path() { return paths::executable_path(); }

std::string_view GtkDesktop::page_scheme() const { return page_scheme_name; }

Result<void> GtkDesktop::create_window(const bundle::WindowEntry& entry, std::string_view url) {
    Impl& d = *impl_;
    if (!d.on_main()) return std::unexpected(std::string("windows can only be created on the main thread"));
    if (d.app == nullptr || !d.primary) return std::unexpected(std::string("the application is not running"));
    if (d.find(entry.label) != nullptr)
        return std::unexpected(fmt::format("a window labelled {} already exists", entry.label));

    auto native = std::make_unique<NativeWindow>();
    native->label = std::string(entry.label);

    GtkWidget* window = gtk_application_window_new(d.app.get());
    if (window == nullptr) return std::unexpected(std::string("GTK could not create a window"));
    native->window = GTK_WINDOW(window);
    g_object_set_data(G_OBJECT(window), "lumexa-desktop", &d);
    gtk_window_set_title(native->window, std::string(entry.title).c_str());

    GdkGeometry hints{};
    hints.min_width = entry.min_width;
    hints.min_height = entry.min_height;
    gtk_window_set_geometry_hints(native->window, nullptr, &hints, GDK_HINT_MIN_SIZE);

    WindowGeometry geometry;
    geometry.width = entry.width;
    geometry.height = entry.height;
    if (WindowStateStore* store = d.state_store())
        if (auto saved = store->get(entry.label)) geometry = *saved;
    geometry.width = std::max(geometry.width, entry.min_width);
    geometry.height = std::max(geometry.height, entry.min_height);
    gtk_window_set_default_size(native->window, geometry.width, geometry.height);
    if (on_some_monitor(geometry))
        gtk_window_move(native->window, *geometry.x, *geometry.y);
    else
        geometry.x = geometry.y = std::nullopt;
    if (geometry.maximized) gtk_window_maximize(native->window);
    native->geometry = geometry;

    native->content_manager.reset(webkit_user_content_manager_new());
    // Floating: the window sinks the view when it takes it in.
    GtkWidget* view =
        GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", native->content_manager.get(),
                                "web-context", d.web_context.get(), nullptr));
    native->view = WEBKIT_WEB_VIEW(view);
    gtk_container_add(GTK_CONTAINER(window), view);
    gtk_widget_show(view);

    NativeWindow* w = native.get();
    w->events = d.events;
    mark_native(window, w);
    mark_native(view, w);
    attach_web_policies(*w);
    if (auto bridged = attach_page_bridge(*w); !bridged) {
        g_signal_handlers_disconnect_by_data(view, w);
        g_signal_handlers_disconnect_by_data(w->content_manager.get(), w);
        gtk_widget_destroy(window);
        return bridged;
    }
    g_signal_connect(window, "delete-event", G_CALLBACK(Impl::on_delete), w);
    g_signal_connect(window, "configure-event", G_CALLBACK(Impl::on_configure), w);
    g_signal_connect(window, "window-state-event", G_CALLBACK(Impl::on_window_state), w);
    g_signal_connect(window, "destroy", G_CALLBACK(Impl::on_destroy), w);
    {
        std::lock_guard lock(d.windows_lock);
        d.windows.emplace(native->label, std::move(native));
    }

    load_shell_address(*w, std::string(url));
    if (entry.visible) gtk_widget_show(window);
    return {};
}

bool GtkDesktop::window_exists(std::string_view label) {
    std::lock_guard lock(impl_->windows_lock);
    return impl_->windows.find(label) != impl_->windows.end();
}

Result<void> GtkDesktop::show_window(std::string_view label) {
    return impl_->on_window(label, [](NativeWindow& w) { gtk_widget_show(GTK_WIDGET(w.window)); });
}

Result<void> GtkDesktop::hide_window(std::string_view label) {
    return impl_->on_window(label, [](NativeWindow& w) { gtk_widget_hide(GTK_WIDGET(w.window)); });
}

Result<void> GtkDesktop::unminimize_window(std::string_view label) {
    return impl_->on_window(label, [](NativeWindow& w) { gtk_window_deiconify(w.window); });
}

Result<void> GtkDesktop::focus_window(std::string_view label) {
    return impl_->on_window(label, [](NativeWindow& w) {
        gtk_window_present_with_time(w.window, GDK_CURRENT_TIME);
        gtk_widget_grab_focus(GTK_WIDGET(w.view));
    });
}

void GtkDesktop::post_main(std::function<void()> work) { queue_on_main(std::move(work)); }

void GtkDesktop::request_exit(int status) {
    if (impl_->on_main()) {
        impl_->exit_now(status);
        return;
    }
    queue_on_main([d = impl_.get(), status] { d->exit_now(status); });
}

Result<void> GtkDesktop::navigate_window(std::string_view label, std::string_view url) {
    Impl& d = *impl_;
    auto navigate = [](NativeWindow& w, const std::string& address) { load_shell_address(w, address); };
    if (!d.on_main()) {
        queue_on_main([&d, navigate, label = std::string(label), address = std::string(url)] {
            if (NativeWindow* w = d.find(label)) navigate(*w, address);
        });
        return {};
    }
    NativeWindow* w = d.find(label);
    if (w == nullptr) return std::unexpected(fmt::format("no window labelled {}", label));
    navigate(*w, std::string(url));
    return {};
}

Result<void> GtkDesktop::install_menu(const MenuModel& menu) {
    Impl& d = *impl_;
    if (!d.on_main()) return std::unexpected(std::string("the menu can only be installed on the main thread"));
    MenuHost host{
        .custom =
            [&d](std::string_view id) {
                if (d.events) guarded("menu_event", [&] { d.events->menu_event(id); });
            },
        .windows = [&d] { return d.all_windows(); },
        .active = [&d] { return d.active_window(); },
        .product_name = d.settings.product_name,
        .version = d.settings.version,
    };
    return install_app_menu(d.app.get(), menu, std::move(host));
}

void GtkDesktop::open_external(std::string_view url, OpenerDone done) {
    auto shared = std::make_shared<OpenerDone>(std::move(done));
    auto started = start_system_opener(url, [shared](Result<void> ended) {
        if (*shared) (*shared)(std::move(ended));
    });
    if (!started && *shared) (*shared)(std::move(started));
}

void GtkDesktop::show_message_dialog(MessageDialog dialog, DialogAnswer answer) {
    // Always through the loop, even from the main thread: the caller may be inside a GTK
    // signal handler, and the dialog must not come up in the middle of it.
    queue_on_main([d = impl_.get(), dialog = std::move(dialog), answer = std::move(answer)]() mutable {
        // After the loop has ended nothing can be shown; the dropped callback reads as cancel.
        if (d->loop_ended || d->app == nullptr) return;
        GtkWindow* parent = nullptr;
        if (dialog.parent)
            if (NativeWindow* w = d->find(*dialog.parent))
                if (w->window != nullptr && gtk_widget_get_realized(GTK_WIDGET(w->window))) parent = w->window;
        present_message_dialog(parent, dialog, std::move(answer));
    });
}

void GtkDesktop::reveal_file(const std::filesystem::path& file, OpenerDone done) {
    GDBusConnection* bus = impl_->app ? g_application_get_dbus_connection(G_APPLICATION(impl_->app.get())) : nullptr;
    show_in_file_manager(bus, file, std::move(done));
}

void GtkDesktop::evaluate_script(std::string_view label, const std::string& script,
                                 std::function<void(Result<std::string>)> done) {
    NativeWindow* w = native_window(label);
    if (w == nullptr) {
        done(std::unexpected(fmt::format("no window labelled {} on this thread", label)));
        return;
    }
    auto* pending = new std::function<void(Result<std::string>)>(std::move(done));
    webkit_web_view_call_async_javascript_function(
        w->view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<std::function<void(Result<std::string>)>> callback(
                static_cast<std::function<void(Result<std::string>)>*>(data));
            GErrorPtr error;
            GObjectPtr<JSCValue> value(
                webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, out_arg(error)));
            if (!value) {
                std::string text = error ? error->message : "the script failed";
                (*callback)(std::unexpected(text));
                return;
            }
            std::string json = "null";
            if (!jsc_value_is_undefined(value.get())) {
                GCharPtr raw(jsc_value_to_json(value.get(), 0));
                if (raw) json = raw.get();
            }
            (*callback)(json);
        },
        pending);
}

NativeWindow* GtkDesktop::native_window(std::string_view label) {
    if (!impl_->on_main()) return nullptr;
    return impl_->find(label);
}

}  // namespace lumexa
