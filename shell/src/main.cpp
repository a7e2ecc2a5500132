// The process entry.
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

#include "app/config.hpp"
#include "app/lib.hpp"
#include "desktop/gtk/gtk_desktop.hpp"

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

int main() {
    reopen_closed_standard_streams();
    // A write to a closed pipe or stream must fail with an error, not end the process.
    std::signal(SIGPIPE, SIG_IGN);

    lumexa::AppContext context = lumexa::build_context_on_thread(lumexa::embedded_asset_table());
    lumexa::GtkDesktop desktop(context);
    return lumexa::run(desktop, context);
}
