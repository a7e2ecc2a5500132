// The file manager's reveal with the real GTK backend and the real core, against a stand-in
// file manager on the test's own session bus that answers when the test lets it: the window's
// main loop goes on (a heartbeat on it keeps beating) while the file manager holds its answer,
// the page command answers at once, a file manager that refuses has the folder opened instead,
// and a reveal that cannot happen at all is logged once, by its caller.
//
// Environment (set by tests/e2e/reveal_test.sh):
//   LUMEXA_E2E_OPENER_RECORD  the file the fake xdg-open first on PATH appends its calls to;
//                             "<record>.status" holding a number makes it exit with it
//   LUMEXA_E2E_FILE_MANAGER   the stand-in file manager program
//
// Prints "PASS <scenario>" or "FAIL <scenario>: <reason>" per scenario and "EXIT <status>".
// Exits 0 when every scenario passed and the shell ended cleanly.
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <glib.h>

#include "record/app.hpp"
#include "record/log.hpp"
#include "record/shell.hpp"
#include "entry/commands.hpp"
#include "entry/downloads.hpp"

#include "harness_base.hpp"
#include "support/read_file.hpp"

namespace {

using namespace std::chrono_literals;
using lumexa::App;
using lumexa::testing::Child;
using lumexa::testing::env_or_empty;
using lumexa::testing::Failure;
using lumexa::testing::lines_of;
using lumexa::testing::read_file;
namespace fs = std::filesystem;

std::string file_uri(const fs::path& file) {
    gchar* uri = g_filename_to_uri(fs::canonical(file).c_str(), nullptr, nullptr);
    std::string out = uri ? uri : "";
    g_free(uri);
    return out;
}

class Harness : public lumexa::testing::HarnessBase {
public:
    using HarnessBase::HarnessBase;

    void run() {
        try {
            start_heartbeat();
            scenario("the page command answers while the file manager holds its answer", [&] { held_open_log(); });
            scenario("a reveal's outcome waits for the file manager, the main loop does not", [&] { held_reveal(); });
            scenario("a file manager that refuses: the folder goes to the opener", [&] { refused(); });
            scenario("no file manager and a failing opener: the download's failure is logged once",
                     [&] { nothing_shows(); });
        } catch (const std::exception& e) {
            ++failures_;
            lumexa::testing::say(std::string("FAIL harness: ") + e.what());
        }
        file_manager_.reset();
        desktop_.request_exit(0);
    }

private:
    const std::string opener_record_ = env_or_empty("LUMEXA_E2E_OPENER_RECORD");
    const std::string record_ = opener_record_ + ".file-manager";
    std::unique_ptr<Child> file_manager_;
    // Counted by a source on the main loop every 10 ms: it stops while the loop waits.
    std::atomic<std::uint64_t> beats_{0};
    // Passed to each download_finished call and kept across scenarios.
    lumexa::DownloadMap downloads_;

    void start_heartbeat() {
        on_main([this] {
            // `&beats_` stays valid for the source's life: the harness lives in run_harness until
            // run_loop returns.
            g_timeout_add(
                10,
                [](gpointer data) -> gboolean {
                    ++*static_cast<std::atomic<std::uint64_t>*>(data);
                    return G_SOURCE_CONTINUE;
                },
                &beats_);
        });
    }

    // Waits for the heartbeat to go on `count` more times.
    void expect_beats(std::uint64_t count, const std::string& while_what) {
        // From a snapshot of 100 and a count of 20 the wait needs 120 beats, about 200 ms of the
        // main loop running meanwhile.
        const std::uint64_t from = beats_.load();
        wait_until(30s, std::to_string(count) + " heartbeats of the main loop " + while_what,
                   [&] { return beats_.load() >= from + count; });
    }

    void start_file_manager() {
        // Started once; later scenarios reuse the same process and record.
        if (file_manager_) return;
        // Removes an old record so a stale "ready" line cannot end the wait early.
        fs::remove(record_);
        file_manager_ =
            std::make_unique<Child>(std::vector<std::string>{env_or_empty("LUMEXA_E2E_FILE_MANAGER"), record_});
        wait_until(20s, "the stand-in file manager on the bus", [&] {
            auto l = lines_of(read_file(record_));
            return !l.empty() && l.front() == "ready";
        });
    }

    // The stand-in's ShowItems calls, each as "ShowItems<TAB>uri<TAB>startup=".
    std::vector<std::string> shown() {
        auto lines = lines_of(read_file(record_));
        // Dropping "ready" leaves only calls, so counts taken before an action index that action's
        // calls.
        std::erase(lines, std::string("ready"));
        return lines;
    }
    std::vector<std::string> answers() { return lines_of(read_file(record_ + ".answers")); }
    std::vector<std::string> opener_calls() { return lines_of(read_file(opener_record_)); }

    // Flushes first so lines the core has logged are in the file; each line containing the needle
    // counts once, so a short needle also counts longer messages that contain it.
    std::size_t log_count(const std::string& needle) {
        lumexa::shell_logger_flush();
        std::size_t n = 0;
        for (const auto& line : lines_of(read_file(app_.shell().log_path)))
            if (line.find(needle) != std::string::npos) ++n;
        return n;
    }

    static void set(const fs::path& flag, bool on) {
        if (on)
            std::ofstream(flag) << "1\n";
        else
            fs::remove(flag);
    }

    // A finished download in the user's download folder.
    fs::path downloaded(const std::string& name) {
        auto folder = desktop_.download_dir();
        check(folder.has_value(), "no download folder");
        fs::create_directories(*folder);
        const fs::path file = *folder / name;
        std::ofstream(file) << "downloaded\n";
        return file;
    }

    // open_log reveals the shell log and then install.log, so both must exist before the command
    // runs.
    void held_open_log() {
        start_file_manager();
        const fs::path log_file = app_.shell().log_path;
        const fs::path install_log = app_.shell().platform_home / "install.log";
        fs::create_directories(install_log.parent_path());
        std::ofstream(install_log) << "install\n";
        lumexa::shell_logger_flush();
        check(fs::exists(log_file), "there is no shell log to reveal");

        set(record_ + ".hold", true);
        // Baselines, so calls and answers from earlier scenarios do not count.
        const std::size_t calls = shown().size();
        const std::size_t opened = opener_calls().size();
        const std::size_t answered = answers().size();
        auto answer = on_main([this] {
            return lumexa::invoke_page_command(app_, lumexa::PageInvoke{.command = "open_log",
                                                                        .args_json = "{}",
                                                                        .page_url = "lumexa://localhost/index.html",
                                                                        .window_label = "main",
                                                                        .channel = nullptr});
        });
        check(answer && *answer == "null", "open_log answered " + (answer ? *answer : "the error " + answer.error()));
        wait_until(20s, "the file manager asked for both files", [&] { return shown().size() >= calls + 2; });
        expect_beats(20, "while the file manager holds its answers");
        // Neither an answer nor an opener call while held: the reveal waits for the file manager
        // instead of falling back.
        check(answers().size() == answered, "the stand-in answered while it was to hold its answer");
        check(opener_calls().size() == opened,
              "the folder went to the opener while the file manager was still to answer: the reveal waited for it");

        set(record_ + ".hold", false);
        wait_until(20s, "the file manager's two answers", [&] { return answers().size() >= answered + 2; });
        const auto lines = shown();
        check(lines.size() == calls + 2,
              "the file manager was asked " + std::to_string(lines.size() - calls) + " times, expected twice");
        // No startup id is sent, so each recorded call ends in "startup=".
        check(lines[calls] == "ShowItems\t" + file_uri(log_file) + "\tstartup=",
              "the first file shown is '" + lines[calls] + "', expected the shell's log");
        check(lines[calls + 1] == "ShowItems\t" + file_uri(install_log) + "\tstartup=",
              "the second file shown is '" + lines[calls + 1] + "', expected install.log");
    }

    // The desktop's own reveal, whose outcome the harness can wait for.
    void held_reveal() {
        start_file_manager();
        const fs::path file = downloaded("held.txt");
        set(record_ + ".hold", true);
        const std::size_t calls = shown().size();
        const std::size_t opened = opener_calls().size();
        // Shared so the promise lives as long as the callback the desktop keeps, whenever that
        // runs.
        auto outcome = std::make_shared<std::promise<lumexa::Result<void>>>();
        auto done = outcome->get_future();
        on_main([&] {
            desktop_.reveal_file(fs::canonical(file), [outcome](lumexa::Result<void> r) { outcome->set_value(r); });
        });
        wait_until(20s, "the file manager asked", [&] { return shown().size() > calls; });
        expect_beats(20, "while the file manager holds its answer");
        check(done.wait_for(0s) != std::future_status::ready, "the reveal ended before the file manager answered");

        set(record_ + ".hold", false);
        // Answering the held call must end the reveal with success and no opener call.
        check(done.wait_for(30s) == std::future_status::ready, "the reveal did not end once the file manager answered");
        auto result = done.get();
        check(result.has_value(), "the reveal failed: " + (result ? std::string() : result.error()));
        check(opener_calls().size() == opened, "the opener ran although the file manager answered");
    }

    void refused() {
        start_file_manager();
        const fs::path file = downloaded("refused.txt");
        set(record_ + ".refuse", true);
        const std::size_t opened = opener_calls().size();
        const std::size_t answered = answers().size();
        on_main([&] { lumexa::download_finished(app_, downloads_, "http://127.0.0.1/refused.txt", file, true); });
        wait_until(20s, "the file manager's refusal", [&] { return answers().size() > answered; });
        check(answers().back() == "ShowItems\trefused", "the stand-in answered '" + answers().back() + "'");
        wait_until(20s, "the opener asked for the folder", [&] { return opener_calls().size() > opened; });
        set(record_ + ".refuse", false);
        const std::string folder = fs::canonical(file).parent_path().string();
        // The opener's newest call must end with the download's canonical folder, not the file.
        check(opener_calls().back() == "1\t/dev/null\t/dev/null\t/dev/null\t" + folder,
              "the opener got '" + opener_calls().back() + "', expected the folder " + folder);
        // Zero across the whole log: none of the earlier scenarios logs this either, so any line
        // means a fallback that worked was logged as failed.
        check(log_count("download.reveal_failed") == 0, "a reveal that the opener made was logged as failed");
    }

    void nothing_shows() {
        file_manager_.reset();
        const fs::path file = downloaded("nowhere.txt");
        // The fake opener exits with 3 while this file exists.
        std::ofstream(opener_record_ + ".status") << "3\n";
        const std::size_t failed = log_count("download.reveal_failed");
        on_main([&] { lumexa::download_finished(app_, downloads_, "http://127.0.0.1/nowhere.txt", file, true); });
        // Waits for the warning itself, not only any line that names the event.
        wait_until(20s, "the failed reveal logged",
                   [&] { return log_count("WARN lumexa::window download.reveal_failed error=") > failed; });
        fs::remove(opener_record_ + ".status");
        // Exactly one more line than before: the failure is logged once, by the caller.
        check(log_count("download.reveal_failed") == failed + 1, "the failed reveal was logged more than once");
        check(log_count("download.reveal_failed error=the file manager could not show " +
                        fs::canonical(file).string()) == 1,
              "the logged failure does not name the file");
        // The opener's exit status appears once in the whole log.
        check(log_count("xdg-open exited with status 3") == 1, "the opener's failure was logged other than once");
    }
};

}  // namespace

int main() {
    // A write to a closed pipe then fails with an error instead of ending the process.
    std::signal(SIGPIPE, SIG_IGN);
    // Both paths are required; a missing one exits 2 before the shell is built.
    for (const char* name : {"LUMEXA_E2E_OPENER_RECORD", "LUMEXA_E2E_FILE_MANAGER"}) {
        if (env_or_empty(name).empty()) {
            std::fprintf(stderr, "reveal harness: %s is not set\n", name);
            return 2;
        }
    }
    // The lambda runs after the shell is built and before the loop starts, so the flag takes
    // effect at setup.
    return lumexa::testing::run_harness<Harness>("reveal harness",
                                                 [](App& app, Harness&, lumexa::testing::HarnessEvents&) {
                                                     // Only the reveal is under test: no start-up runs.
                                                     app.startup_at_setup = false;
                                                 });
}
