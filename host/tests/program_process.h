// The real executable run as a child process from a copy of the program folder in a temporary
// folder, with an environment of the test's choosing.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/files.h"
#include "platform/tests/ephemeral_port.h"
#include "platform/tests/test_folder.h"
#include "platform/tests/wait_for.h"

extern char** environ;

namespace varn::testing {


// A copy of the program folder: the executable and its libraries, without a settings file or
// logs that a run of the program in the build folder may have left there.
class ProgramFolder {
public:
    ProgramFolder() {
        for (const auto& e : std::filesystem::directory_iterator(VARN_DIST_DIR))
            if (e.is_regular_file() && e.path().extension() != ".ini")
                std::filesystem::copy_file(e.path(), dir / e.path().filename().string());
    }
    std::string path() const { return dir.path(); }
    std::string operator/(const std::string& name) const { return dir / name; }

    // Every line of the hourly log files (a run may straddle an hour).
    std::string LogContent() const {
        std::string all;
        if (!platform::FolderExists(dir / "Logs")) return all;
        for (const auto& e : std::filesystem::recursive_directory_iterator(dir / "Logs")) {
            std::string name = e.path().filename().string();
            if (e.is_regular_file() && name.size() > 3 && name.substr(2) == "_RoruduzuvUdivozu.log")
                all += platform::ReadWholeFile(e.path().string()).value_or("");
        }
        return all;
    }

    TempFolder dir;
};

// The environment variables that say who started a process, and the service-manager stand-ins.
inline const char* const kManagedVariables[] = {"NOTIFY_SOCKET", "INVOCATION_ID", "VARN_SYSTEMD_UNIT_DIR",
                                                "VARN_SYSTEMCTL"};

class Child {
public:
    // Starts folder's program with args in that folder; env adds to (or replaces in) ours, without
    // the managed variables unless env names them. Output goes to a file.
    Child(const ProgramFolder& folder, std::vector<std::string> args, std::map<std::string, std::string> env = {})
        : outPath_(folder / ("out_" + std::to_string(++Counter()) + ".txt")) {
        std::vector<std::string> envStrings;
        for (char** e = environ; *e; ++e) {
            std::string entry = *e;
            std::string name = entry.substr(0, entry.find('='));
            bool managed = env.count(name) > 0;
            for (const char* m : kManagedVariables) managed = managed || name == m;
            if (!managed) envStrings.push_back(entry);
        }
        for (const auto& [k, v] : env) envStrings.push_back(k + "=" + v);
        std::vector<char*> envp;
        for (auto& s : envStrings) envp.push_back(s.data());
        envp.push_back(nullptr);

        std::string program = folder / "RoruduzuvUdivozu";
        args.insert(args.begin(), program);
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addchdir_np(&actions, folder.path().c_str());
        posix_spawn_file_actions_addopen(&actions, 1, outPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~Child() {
        if (pid_ > 0 && !exitCode_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    bool started() const { return pid_ > 0; }
    void Signal(int signo) { kill(pid_, signo); }
    bool Exited() {
        if (exitCode_) return true;
        int status = 0;
        if (pid_ <= 0 || waitpid(pid_, &status, WNOHANG) != pid_) return false;
        exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return true;
    }
    // The exit code once the process has ended within the time-out; nothing otherwise.
    std::optional<int> Wait(std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
        WaitFor([&] { return Exited(); }, timeout);
        return exitCode_;
    }
    std::string Output() const { return platform::ReadWholeFile(outPath_).value_or(""); }

private:
    static int& Counter() {
        static int n = 0;
        return n;
    }
    std::string outPath_;
    pid_t pid_ = -1;
    std::optional<int> exitCode_;
};

// Runs the program to its end and gives its output (empty with a failure when it did not end).
inline std::string RunToEnd(const ProgramFolder& folder, std::vector<std::string> args,
                       std::map<std::string, std::string> env = {}, int* exitCode = nullptr) {
    Child child(folder, std::move(args), std::move(env));
    auto code = child.Wait();
    EXPECT_TRUE(code.has_value()) << "the program did not end";
    if (exitCode) *exitCode = code.value_or(-1);
    return child.Output();
}

inline bool CanConnect(uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    close(fd);
    return ok;
}

inline bool CanBind(uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    bool ok = bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    close(fd);
    return ok;
}

// An instance index whose default configuration port (24001 + index) is free now; below the
// system's ephemeral range, so outgoing connections do not take it meanwhile.
inline int FreeInstanceIndex() {
    std::mt19937 random(static_cast<unsigned>(getpid()) ^ static_cast<unsigned>(time(nullptr)));
    for (int attempt = 0; attempt < 200; ++attempt) {
        int index = 1000 + static_cast<int>(random() % 7000);
        if (CanBind(static_cast<uint16_t>(24001 + index))) return index;
    }
    return -1;
}

}  // namespace varn::testing
