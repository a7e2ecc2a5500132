// What every harness program shares: the shell built around the real GTK backend with its
// driving thread, the steps that reach the main loop from that thread, polls with a deadline,
// and named scenarios that report "PASS <name>" or "FAIL <name>: <reason>".
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "record/app.hpp"
#include "record/config.hpp"
#include "desktop/gtk/gtk_desktop.hpp"
#include "entry/run.hpp"

#include "harness_events.hpp"
#include "support/poll.hpp"

namespace lumexa::testing {

struct Failure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

inline std::string env_or_empty(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

inline std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::stringstream s(text);
    for (std::string line; std::getline(s, line);) out.push_back(line);
    return out;
}

// One line to the driving script, at once.
inline void say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

// A child process of the harness (a stand-in file manager), ended when dropped.
class Child {
public:
    explicit Child(std::vector<std::string> argv) : argv_(std::move(argv)) {
        // Made before the fork: the child of a threaded process may only exec.
        std::vector<char*> args;
        for (auto& a : argv_) args.push_back(a.data());
        args.push_back(nullptr);
        pid_ = fork();
        if (pid_ == 0) {
            execv(args[0], args.data());
            _exit(127);
        }
    }
    ~Child() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            int status = 0;
            waitpid(pid_, &status, 0);
        }
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

private:
    std::vector<std::string> argv_;
    pid_t pid_ = -1;
};

class HarnessBase {
public:
    HarnessBase(GtkDesktop& desktop, App& app) : desktop_(desktop), app_(app) {}
    int failures() const { return failures_; }

protected:
    // Runs `work` on the main loop and gives its result; a main loop that does not answer
    // within 30 s is a failure.
    template <class F>
    auto on_main(F work) -> decltype(work()) {
        using T = decltype(work());
        auto done = std::make_shared<std::promise<T>>();
        auto result = done->get_future();
        desktop_.post_main([work = std::move(work), done]() mutable {
            try {
                if constexpr (std::is_void_v<T>) {
                    work();
                    done->set_value();
                } else {
                    done->set_value(work());
                }
            } catch (...) {
                done->set_exception(std::current_exception());
            }
        });
        if (result.wait_for(std::chrono::seconds(30)) != std::future_status::ready)
            throw Failure("the main loop did not answer within 30s");
        return result.get();
    }

    void wait_until(std::chrono::seconds limit, const std::string& what, const std::function<bool()>& done) {
        if (!eventually(done, limit, std::chrono::milliseconds(50)))
            throw Failure("no " + what + " within " + std::to_string(limit.count()) + "s");
    }

    static void check(bool ok, const std::string& what) {
        if (!ok) throw Failure(what);
    }

    void scenario(const char* name, const std::function<void()>& body) {
        try {
            body();
            say(std::string("PASS ") + name);
        } catch (const std::exception& e) {
            ++failures_;
            say(std::string("FAIL ") + name + ": " + e.what());
        }
    }

    GtkDesktop& desktop_;
    App& app_;
    int failures_ = 0;
};

// Builds the backend and the shell as run() does, lets `prepare` adjust them, runs the event
// loop with the harness's run() on the driving thread once the shell is ready, and prints
// "EXIT <status>". Exits 0 when every scenario passed and the loop ended with status 0.
template <class Harness>
int run_harness(const char* name, const std::function<void(App&, Harness&, HarnessEvents&)>& prepare = {}) {
    AppContext context = build_context_on_thread(embedded_asset_table());
    GtkDesktop desktop(desktop_settings(context));
    if (auto built = desktop.build(); !built) {
        std::fprintf(stderr, "%s: %s\n", name, built.error().c_str());
        return 1;
    }
    // As run() keeps them: alive until the process ends, for tasks that still hold them.
    auto* app = new App(desktop, context);
    auto* shell_events = new ShellEvents(*app);
    Harness harness(desktop, *app);
    HarnessEvents events(*shell_events, [&harness] { harness.run(); });
    if (prepare) prepare(*app, harness, events);
    const int status = desktop.run_loop(events);
    events.join();
    say("EXIT " + std::to_string(status));
    return harness.failures() == 0 ? status : 1;
}

}  // namespace lumexa::testing
