// The shell's memory while it takes a large update: its peak resident size while it
// downloads, verifies and installs a signed 256 MiB archive from a distribution server on
// 127.0.0.1 (the required road: download row, signature, unpack, swap), against its peak
// before, once set up and idle; and the machine's shared memory (Shmem of /proc/meminfo:
// tmpfs pages among others), which a file kept in a memory folder fills without showing in
// the process's own size. The work folder is in a runtime folder on a tmpfs, as on a desktop
// without TMPDIR. Target: at most 64 MiB above idle, counted both ways. Shmem is the
// machine's: other programs that fill it meanwhile count too.
//
// The server, the key and the archive are made by other processes (the distribution tool,
// tar and gzip), so nothing but the shell's own work counts in this process's peak.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/runtime.hpp"
#include "children/shutdown.hpp"
#include "desktop/fake/fake_desktop.hpp"
#include "entry/setup.hpp"
#include "lifecycle/update.hpp"
#include "record/app.hpp"
#include "record/config.hpp"
#include "record/shell.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace lumexa;
using namespace std::chrono_literals;

constexpr std::uint64_t archive_payload = 256ull * 1024 * 1024;
constexpr std::uint64_t target_above_idle = 64ull * 1024 * 1024;

// VmHWM of this process, in bytes.
std::uint64_t peak_resident() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6)) * 1024;
    return 0;
}

std::string read_whole(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

bool run(const std::string& command) {
    if (std::system(command.c_str()) == 0) return true;
    std::fprintf(stderr, "update_memory_bench: failed: %s\n", command.c_str());
    return false;
}

// A release folder as an archive: the executable, the marker and 256 MiB that do not compress.
bool make_archive(const fs::path& stage, const fs::path& archive) {
    fs::create_directories(stage / "share");
    std::ofstream(stage / "lumexa") << "#!/bin/sh\necho 1.9.1\n";
    fs::permissions(stage / "lumexa", fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
    std::ofstream(stage / "com.quillmoor.lumexa.app") << "com.quillmoor.lumexa\n";
    return run(fmt::format("head -c {} /dev/urandom > '{}'", archive_payload, (stage / "share/blob.bin").string())) &&
           run(fmt::format("tar -C '{}' -cf - . | gzip -1 > '{}'", stage.string(), archive.string()));
}

// The distribution tool serving `root`, until the object goes.
class Server {
public:
    Server(const fs::path& root, const fs::path& ca_dir, const fs::path& port_file) {
        std::vector<std::string> args = {LUMEXA_DIST_TOOL, "serve",
                                         "--root",         root.string(),
                                         "--cert",         (ca_dir / "cert.pem").string(),
                                         "--key",          (ca_dir / "key.pem").string(),
                                         "--port-file",    port_file.string()};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
    }
    ~Server() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
    bool started() const { return pid_ > 0; }

private:
    pid_t pid_ = -1;
};

std::optional<std::string> wait_for_port(const fs::path& port_file) {
    for (int i = 0; i < 1000; ++i) {
        auto text = read_whole(port_file);
        if (!text.empty() && text.back() == '\n') return text.substr(0, text.size() - 1);
        std::this_thread::sleep_for(10ms);
    }
    return std::nullopt;
}

// Shmem of /proc/meminfo, in bytes.
std::uint64_t shared_memory() {
    std::ifstream meminfo("/proc/meminfo");
    std::string line;
    while (std::getline(meminfo, line))
        if (line.starts_with("Shmem:")) return std::stoull(line.substr(6)) * 1024;
    return 0;
}

// The highest Shmem seen while it lives, sampled every 20 ms.
class SharedMemoryPeak {
public:
    SharedMemoryPeak()
        : peak_(shared_memory()), thread_([this] {
              while (!stop_.load()) {
                  const std::uint64_t now = shared_memory();
                  if (now > peak_.load()) peak_.store(now);
                  std::this_thread::sleep_for(20ms);
              }
          }) {}
    ~SharedMemoryPeak() {
        stop_.store(true);
        thread_.join();
    }
    std::uint64_t peak() const { return peak_.load(); }

private:
    std::atomic<std::uint64_t> peak_;
    std::atomic<bool> stop_ = false;
    std::thread thread_;
};

double mib(std::uint64_t bytes) { return static_cast<double>(bytes) / (1024.0 * 1024.0); }

}  // namespace

int main() {
    char tmpl[] = "/tmp/lumexa-update-bench.XXXXXX";
    const fs::path root = ::mkdtemp(tmpl);
    const fs::path keys = root / "keys", dist = root / "dist", stage = root / "stage", app_dir = root / "app";
    fs::create_directories(dist / "desktop");
    const fs::path archive = dist / "desktop" / "lumexa.tar.gz";
    const std::string tool = LUMEXA_DIST_TOOL;
    if (!run(fmt::format("'{}' ca '{}' && '{}' keygen '{}'", tool, keys.string(), tool, keys.string())) ||
        !make_archive(stage, archive) ||
        !run(fmt::format("'{}' sign '{}' '{}' --comment version:1.9.1", tool, keys.string(), archive.string())))
        return 1;
    fs::remove_all(stage);
    fs::create_directories(app_dir);
    std::ofstream(app_dir / "lumexa") << "#!/bin/sh\necho 1.9.0\n";
    fs::permissions(app_dir / "lumexa", fs::perms::owner_all);
    std::ofstream(app_dir / "com.quillmoor.lumexa.app") << "com.quillmoor.lumexa\n";

    Server server(dist, keys, root / "port");
    auto port = server.started() ? wait_for_port(root / "port") : std::nullopt;
    if (!port) {
        std::fprintf(stderr, "update_memory_bench: the distribution server did not start\n");
        return 1;
    }
    const std::string base = fmt::format("https://127.0.0.1:{}/dist/desktop/", *port);
    std::ofstream(dist / "desktop" / "latest.json") << fmt::format(
        R"({{"version": "1.9.1", "platforms": {{"linux-x86_64": {{"url": "{}lumexa.tar.gz", "signature": "{}"}}}}}})",
        base, read_whole(archive.string() + ".sig"));

    ::setenv("SSL_CERT_FILE", (keys / "ca.pem").c_str(), 1);
    ::setenv("ORVANE_DIST", "https://127.0.0.1:9/unused/", 1);
    for (const char* proxy : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) ::unsetenv(proxy);
    const std::string endpoint = base + "latest.json";
    const std::string pubkey = read_whole(keys / "key.pub.b64");
    AppContext context = build_app_context(embedded_asset_table());
    context.config.updater.endpoint = endpoint;
    context.config.updater.pubkey = pubkey;
    set_shell_version(context, "1.9.0");

    // A runtime folder on a tmpfs, and no TMPDIR: the work folder is memory.
    char runtime_template[] = "/dev/shm/lumexa-update-bench-runtime.XXXXXX";
    const char* runtime = ::mkdtemp(runtime_template);
    if (runtime == nullptr) {
        std::fprintf(stderr, "update_memory_bench: no folder in /dev/shm\n");
        return 1;
    }
    int status = 1;
    {
        FakeDesktop desktop;
        desktop.use_root(root / "desktop");
        desktop.temp = "/tmp";
        desktop.runtime = fs::path(runtime);
        App app(desktop, context);
        app.startup_at_setup = false;
        if (!setup_shell(app)) return 1;
        app.set_running_executable(app_dir / "lumexa");
        // Idle, with the runtime, the client and TLS warm: one check of the description.
        auto checked = rt::block_on(check_desktop_update(app));
        if (!checked || !*checked) {
            std::fprintf(stderr, "update_memory_bench: no update offered\n");
            return 1;
        }
        const std::uint64_t idle = peak_resident();
        const std::uint64_t idle_shared = shared_memory();
        const auto started = std::chrono::steady_clock::now();
        std::expected<void, std::string> done;
        std::uint64_t busy_shared = 0;
        {
            SharedMemoryPeak sampler;
            done = rt::block_on(required_desktop_update(app));
            busy_shared = sampler.peak();
        }
        const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        const std::uint64_t busy = peak_resident();
        if (!done) {
            std::fprintf(stderr, "update_memory_bench: the update failed: %s\n", done.error().c_str());
        } else {
            const std::uint64_t above = busy > idle ? busy - idle : 0;
            std::printf("update of a %.0f MiB archive (%.1f s): peak resident memory\n", mib(fs::file_size(archive)),
                        took);
            std::printf("  idle peak                  %8.1f MiB\n", mib(idle));
            std::printf("  peak while updating        %8.1f MiB\n", mib(busy));
            std::printf("  above the idle peak        %8.1f MiB (target at most %.0f MiB)\n", mib(above),
                        mib(target_above_idle));
            const std::uint64_t shared_above = busy_shared > idle_shared ? busy_shared - idle_shared : 0;
            std::printf("shared memory (Shmem, the work folder on tmpfs at %s)\n", runtime);
            std::printf("  idle                       %8.1f MiB\n", mib(idle_shared));
            std::printf("  peak while updating        %8.1f MiB\n", mib(busy_shared));
            std::printf("  above idle                 %8.1f MiB (target at most %.0f MiB)\n", mib(shared_above),
                        mib(target_above_idle));
            status = above <= target_above_idle && shared_above <= target_above_idle ? 0 : 1;
        }
        auto shell = app.try_shell();
        rt::block_on(shutdown_children(children_of(app), 2s));
    }
    std::fflush(stdout);
    fs::remove_all(root);
    fs::remove_all(runtime);
    return status;
}
