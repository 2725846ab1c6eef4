// A tool run as a child process by a test, its standard output read through a pipe: line by line
// with bounded waits, and the whole of it kept for failure messages. A child still running at the
// end is killed.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

extern char** environ;

namespace varn::testing {

class ChildProcess {
public:
    ChildProcess() = default;
    ~ChildProcess() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (fd_ >= 0) close(fd_);
    }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // args[0] is the program's path.
    bool Start(std::vector<std::string> args) {
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        int fds[2];
        if (pipe(fds) != 0) return false;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
        posix_spawn_file_actions_addclose(&fa, fds[0]);
        const int rc = posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        close(fds[1]);
        fd_ = fds[0];
        if (rc != 0) pid_ = -1;
        return rc == 0;
    }

    // The next line of output; false when none came within the time or the output ended.
    bool ReadLine(std::string& line, std::chrono::milliseconds timeout) {
        const auto end = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            const size_t nl = out_.find('\n', consumed_);
            if (nl != std::string::npos) {
                line = out_.substr(consumed_, nl - consumed_);
                consumed_ = nl + 1;
                return true;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0 || Read(static_cast<int>(left.count())) <= 0) return false;
        }
    }

    // The exit code (128 + the signal for a killed child) once it has ended within the time, with
    // the rest of its output read; -1 otherwise.
    int Wait(std::chrono::milliseconds timeout) {
        const auto end = std::chrono::steady_clock::now() + timeout;
        while (pid_ > 0) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                fcntl(fd_, F_SETFL, O_NONBLOCK);
                char buf[4096];
                ssize_t n;
                while ((n = read(fd_, buf, sizeof buf)) > 0) out_.append(buf, static_cast<size_t>(n));
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            if (std::chrono::steady_clock::now() >= end) return -1;
            Read(20);
        }
        return -1;
    }

    // Everything it has printed so far.
    const std::string& Output() {
        Read(0);
        return out_;
    }
    pid_t Pid() const { return pid_; }

private:
    // One read of what is there within timeoutMs: the bytes read, 0 at the end of the output or
    // when nothing came, -1 on a failure.
    ssize_t Read(int timeoutMs) {
        if (fd_ < 0) return -1;
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, timeoutMs) <= 0) return 0;
        char buf[4096];
        const ssize_t n = read(fd_, buf, sizeof buf);
        if (n > 0) out_.append(buf, static_cast<size_t>(n));
        return n;
    }

    pid_t pid_ = -1;
    int fd_ = -1;
    std::string out_;
    size_t consumed_ = 0;
};

}  // namespace varn::testing
