/*
 * Runs the minisign command-line tool to make key pairs, sign files and verify signatures, leaving
 * every key, signature and log in the test's directory. Every run goes through run_minisign, which
 * starts the tool found on PATH with input from /dev/null and output and errors in one log file,
 * waits for it and reads the log back. run_or_throw turns a failed exit into an exception carrying
 * the command line and that log. Signatures are read back from the files the tool wrote, so a
 * missing file also ends in an exception.
 */
#include "minisign_keys.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "base/digest.hpp"
#include "base/file.hpp"

// Passed to posix_spawnp so the tool inherits the test's current environment, including any
// EnvOverride in force.
extern char** environ;

namespace lumexa::testing {
namespace {

// A file the tool wrote: one it did not write is its failure.
std::string written_by_tool(const std::filesystem::path& path) {
    auto bytes = read_whole(path);
    // Both levels of read_whole's result must hold a value; either one failing counts as the tool
    // not having written the file.
    if (!bytes || !*bytes) throw std::runtime_error("cannot read " + path.string());
    return std::move(**bytes);
}

void write_file(const std::filesystem::path& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

struct ToolRun {
    int status = -1;
    std::string output;  // standard output and error together
};

// The tool's own prompts and notes go to a log file next to the keys, read back for the
// failure message.
ToolRun run_minisign(const std::vector<std::string>& args, const std::filesystem::path& log) {
    // posix_spawnp wants mutable char pointers, so the arguments are copied into strings that
    // outlive the spawn; argv[0] is the program name and a null ends the list.
    std::vector<char*> argv;
    std::string program = "minisign";
    argv.push_back(program.data());
    std::vector<std::string> copies(args);
    for (auto& a : copies) argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Input from /dev/null means a tool that asks for a password fails instead of waiting on the
    // terminal.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // The dup2 comes after the log is opened on descriptor 1, so errors land in the same file as
    // the output.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, "minisign", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("cannot start minisign");
    int status = 0;
    // waitpid is retried when a signal interrupts it; any other failure throws.
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) throw std::runtime_error("waitpid on minisign failed");
    }
    return {status, written_by_tool(log)};
}

void run_or_throw(const std::vector<std::string>& args, const std::filesystem::path& log) {
    auto run = run_minisign(args, log);
    // A tool killed by a signal is a failure too, not only a non-zero exit code.
    if (!WIFEXITED(run.status) || WEXITSTATUS(run.status) != 0) {
        std::ostringstream msg;
        msg << "minisign";
        for (const auto& a : args) msg << ' ' << a;
        msg << " failed (status " << run.status << "): " << run.output;
        throw std::runtime_error(msg.str());
    }
}

}  // namespace

std::string MinisignKey::public_text() const { return written_by_tool(public_file); }

std::string MinisignKey::public_base64() const { return base64_encode(public_text()); }

MinisignKey make_minisign_key(const std::filesystem::path& dir, const std::string& name) {
    MinisignKey key{dir / (name + ".pub"), dir / (name + ".key")};
    // -G makes a key pair, -f lets it replace one already there and -W leaves the secret key
    // without a password.
    run_or_throw({"-G", "-f", "-W", "-p", key.public_file.string(), "-s", key.secret_file.string()},
                 dir / (name + ".log"));
    return key;
}

std::string minisign_sign_file(const MinisignKey& key, const std::filesystem::path& file,
                               const std::optional<std::string>& trusted_comment, SignMode mode) {
    // "dir/app.tar" signs to "dir/app.tar.minisig", the name the header promises.
    auto sig_file = std::filesystem::path(file.string() + ".minisig");
    std::vector<std::string> args{"-S", "-s", key.secret_file.string(), "-x", sig_file.string()};
    if (mode == SignMode::legacy) args.push_back("-l");
    if (trusted_comment) {
        args.push_back("-t");
        args.push_back(*trusted_comment);
    }
    args.push_back("-m");
    args.push_back(file.string());
    run_or_throw(args, file.string() + ".sign.log");
    return written_by_tool(sig_file);
}

std::string minisign_sign_bytes(const MinisignKey& key, const std::filesystem::path& dir, const std::string& name,
                                std::string_view bytes, const std::optional<std::string>& trusted_comment,
                                SignMode mode) {
    write_file(dir / name, bytes);
    return minisign_sign_file(key, dir / name, trusted_comment, mode);
}

bool minisign_tool_verifies(const MinisignKey& key, const std::filesystem::path& file,
                            std::string_view signature_text) {
    // A separate ".check.minisig" name keeps verification from overwriting the signature
    // minisign_sign_file left.
    auto sig_file = std::filesystem::path(file.string() + ".check.minisig");
    write_file(sig_file, signature_text);
    auto run = run_minisign({"-V", "-q", "-p", key.public_file.string(), "-x", sig_file.string(), "-m", file.string()},
                            file.string() + ".verify.log");
    // Unlike signing, a refusal here is an answer rather than an exception.
    return WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0;
}

}  // namespace lumexa::testing
