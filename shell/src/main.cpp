// The process entry.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/log.hpp"
#include "base/process.hpp"
#include "base/text.hpp"
#include "desktop/gtk/gtk_desktop.hpp"
#include "entry/run.hpp"
#include "record/config.hpp"
#include "record/log.hpp"

namespace {

// A closed standard stream would let the next file opened take its number, and a later
// write meant for the stream would land in that file.
void reopen_closed_standard_streams() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        int opened = open("/dev/null", O_RDWR);
        if (opened < 0) continue;
        if (opened != fd) {
            dup2(opened, fd);
            close(opened);
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    reopen_closed_standard_streams();
    // A write to a closed pipe or stream, or past the file-size limit, must fail with an
    // error, not end the process.
    lumexa::proc::ignore_write_failure_signals();
    lumexa::proc::reap_inherited_children();
    // Every helper a child leaves behind stays this process's descendant, to be ended with
    // the rest; the ended ones are collected here, and so are the user's programs the shell
    // adopts, which are never ended here.
    (void)lumexa::proc::become_subreaper();
    lumexa::proc::start_orphan_reaper();

    // A launch while the shell runs (a dock's or a terminal's, through the desktop entry's Exec
    // line) only hands its command line over: it learns so before it builds anything else.
    lumexa::DesktopSettings identity;
    identity.identifier = std::string(lumexa::bundle::identifier);
    lumexa::GtkDesktop desktop(std::move(identity));
    auto remote = desktop.register_instance();
    if (!remote) {
        std::fprintf(stderr, "lumexa: %s\n", remote.error().c_str());
        return 1;
    }
    if (*remote) return desktop.forward_launch();

    lumexa::AppContext context = lumexa::build_context_on_thread(lumexa::embedded_asset_table());
#ifdef LUMEXA_TRIAL_PUBKEY
    // A trial build trusts the key made where it was built, and may be pointed at a local
    // update server; a release build has neither.
    context.config.updater.pubkey = LUMEXA_TRIAL_PUBKEY;
    if (const char* endpoint = std::getenv("LUMEXA_TRIAL_UPDATER_ENDPOINT"); endpoint != nullptr && *endpoint != 0)
        context.config.updater.endpoint = endpoint;
#endif
#ifdef LUMEXA_TRIAL_VERSION
    lumexa::set_shell_version(context, LUMEXA_TRIAL_VERSION);
#endif
    desktop.configure(lumexa::desktop_settings(context));
    lumexa::RunEnd end = lumexa::run_app(desktop, context);
    if (end.build_error) {
        std::fprintf(stderr, "lumexa: %s\n", end.build_error->c_str());
        return end.status;
    }
    // An installed update: the Exit steps have stopped the children and flushed the log, so
    // the new release can take over this process.
    if (end.restart) {
        // A process the session bus started as a service waits for an activation that will
        // not come again; the new release starts as an ordinary launch and sets itself up.
        std::vector<char*> args;
        for (int i = 0; i < argc; ++i)
            if (i == 0 || std::string_view(argv[i]) != "--gapplication-service") args.push_back(argv[i]);
        args.push_back(nullptr);
        std::string why = lumexa::proc::replace_process(*end.restart, static_cast<int>(args.size()) - 1, args.data());
        LOG_ERROR("lumexa", "shell.restart_failed path={} error={}", lumexa::path_text(*end.restart), why);
        lumexa::shell_logger_flush();
        std::fprintf(stderr, "lumexa: the new release could not be started: %s\n", why.c_str());
        return 1;
    }
    // The exit steps are done and the log is flushed. Ending here skips the library teardown
    // that exit() would run (OpenSSL frees its locks at exit) while the runtime's threads, the
    // HTTP engine's among them, may still be inside those libraries.
    std::fflush(nullptr);
    std::_Exit(end.status);
}
