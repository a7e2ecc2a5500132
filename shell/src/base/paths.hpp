// The user's folders and the application's own folders, found by the XDG base-directory
// rules. Pure lookups: nothing is created here.
#pragma once

#include "base/core.hpp"

#include "base/fd.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lumexa::paths {

// Where the lookups read the environment and the user's passwd entry; tests hand in
// their own so that no test depends on the machine's account or variables.
struct Sources {
    std::function<std::optional<std::string>(const char* name)> env;
    std::function<std::optional<std::string>()> passwd_home;
};

// The process environment and the passwd entry of the real user id.
Sources system_sources();

// HOME when set and not empty, else the home folder of the passwd entry.
Result<std::filesystem::path> home_dir(const Sources& sources);

// The folder an XDG variable names when it is set to an absolute path; otherwise the
// home folder joined with the fallback (a relative value is invalid by the XDG rules).
Result<std::filesystem::path> xdg_dir(const Sources& sources, const char* variable,
                                      const std::filesystem::path& fallback_in_home);

// $XDG_STATE_HOME (default ~/.local/state) joined with the identifier.
Result<std::filesystem::path> log_dir(const Sources& sources, std::string_view identifier);
// $XDG_DATA_HOME (default ~/.local/share) joined with the identifier.
Result<std::filesystem::path> app_support_dir(const Sources& sources, std::string_view identifier);

// TMPDIR when set and not empty, else "/tmp".
std::filesystem::path temp_dir(const Sources& sources);

// XDG_RUNTIME_DIR when it names an absolute path: the folder the system keeps for this user alone.
std::optional<std::filesystem::path> runtime_dir(const Sources& sources);

// Where the work folder of the identifier may go, in the order to try: the temporary folder
// when TMPDIR names one (anything but "/tmp"), the runtime folder the system keeps for this
// user, then `shared_temp` ("/tmp"). In a folder that every user may share the name carries the
// user id.
std::vector<std::filesystem::path> work_dir_places(const std::filesystem::path& temp,
                                                   const std::optional<std::filesystem::path>& runtime,
                                                   std::string_view identifier, unsigned uid,
                                                   const std::filesystem::path& shared_temp = "/tmp");

// Why the open folder must not hold files that are checked and then run: it belongs to someone
// else, or someone else may write to it. Success when it is this user's alone.
Result<void> check_private_folder(int folder_fd);

// A new file `name` in the folder, open for reading and writing, that only this user can reach
// and nobody else ever held open: the folder is checked through the descriptor it is opened
// with (never through a path a link could redirect), and an old entry of that name, a link
// included, is removed rather than reused.
Result<proc::Fd> create_private_file(const std::filesystem::path& folder, const std::string& name);

// A new file in the folder that has no name there: made unnamed where the file system can
// (O_TMPFILE), otherwise made under a fresh name "<prefix>XXXXXX" and removed at once. Open
// for reading and writing, 0600, never reached through a name again, so it is this process's
// alone even in a folder others may write to.
Result<proc::Fd> create_unnamed_file(const std::filesystem::path& folder, std::string_view prefix);

// Where a folder's files are kept: in memory (tmpfs, ramfs), and how many bytes this user may
// still write there.
struct FolderRoom {
    bool in_memory = false;
    std::uint64_t free_bytes = 0;
};
Result<FolderRoom> folder_room(const std::filesystem::path& folder);

// Creates the folder (0700, missing parents 0777) or takes the one that is there, and checks that
// it is this user's alone; a folder of this user's own that others may write to is made 0700. An
// entry of that name left by someone else, or a link, is not touched: a folder of this user's
// beside it ("<name>-XXXXXX") is used instead, the one made the last time such a name was taken
// when it is still there, so that no other user can block this one. A file in the way is
// refused. Gives the folder used.
Result<std::filesystem::path> make_private_folder(const std::filesystem::path& folder);

// The first of the places that make_private_folder can make in a folder no other user can
// change the way to (each folder from the root down, links resolved, owned by this user or root
// and writable by nobody else unless sticky), or an error that names each place tried and why
// it failed. Gives the folder with the links on the way resolved.
Result<std::filesystem::path> make_work_folder(const std::vector<std::filesystem::path>& places);

// The permission bits a file or folder made with `requested` gets under the process's umask,
// read without changing it (umask() would, for every thread at once).
unsigned creation_mode(unsigned requested);

// The running executable, as the kernel names it.
Result<std::filesystem::path> executable_path();

}  // namespace lumexa::paths
