// Another process that keeps a file's lock (a second shell stopped with Ctrl+Z, a stuck
// network home) until the object goes.
#pragma once

#include <csignal>
#include <string>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/poll.hpp"

namespace lumexa::testing {

class LockHolder {
public:
    explicit LockHolder(const std::string& lock_file) : file_(lock_file) {
        pid_ = ::fork();
        if (pid_ == 0) {
            ::setpgid(0, 0);  // so that the whole holder is ended at the end
            ::execl("/usr/bin/flock", "flock", lock_file.c_str(), "sleep", "120", static_cast<char*>(nullptr));
            ::_exit(127);
        }
    }
    ~LockHolder() { release(); }
    LockHolder(const LockHolder&) = delete;
    LockHolder& operator=(const LockHolder&) = delete;

    // Held once a try of our own is refused.
    bool held() const {
        return pid_ > 0 && eventually([&] {
                   const int fd = ::open(file_.c_str(), O_RDWR | O_CLOEXEC);
                   const bool refused = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) != 0;
                   if (fd >= 0) ::close(fd);
                   return refused;
               });
    }

    // Lets go: the holder and its lock are gone on return.
    void release() {
        if (pid_ <= 0) return;
        ::kill(-pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    std::string file_;
    pid_t pid_ = -1;
};

}  // namespace lumexa::testing
