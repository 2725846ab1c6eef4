#include "test_client.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/wire.h"

extern char** environ;

namespace simtest {

std::string Le32(int32_t v) {
    std::string s;
    varn::WireWriter(s).i32(v);
    return s;
}

std::string ServicePacket(std::string_view payload) {
    std::string out;
    varn::WireWriter w(out);
    w.u32(uint32_t(28 + payload.size())).u32(0x2000000A).u32(24).zeros(12).u32(uint32_t(payload.size() + 4));
    w.bytes(payload);
    return out;
}

TestClient::TestClient() = default;
TestClient::~TestClient() {
    asio::error_code ec;
    sock_.close(ec);
}

bool TestClient::connect(uint16_t port) {
    asio::error_code ec;
    sock_.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
    return !ec;
}

void TestClient::sendPayload(std::string_view payload) { sendRaw(varn::tpkt::frame(ServicePacket(payload))); }

void TestClient::sendRaw(std::string_view bytes) {
    asio::error_code ec;
    asio::write(sock_, asio::buffer(bytes.data(), bytes.size()), ec);
}

bool TestClient::pump(std::chrono::milliseconds timeout) {
    if (closed_) return false;
    char buf[65536];
    bool got = false;
    sock_.async_read_some(asio::buffer(buf), [&](const asio::error_code& ec, size_t n) {
        got = true;
        if (ec) {
            if (ec != asio::error::operation_aborted) closed_ = true;
            return;
        }
        bool ok = re_.feed(buf, n, [&](std::string_view f) {
            varn::WireReader r(f);
            uint32_t total = r.u32(), kind = r.u32(), off = r.u32();
            r.seek(off);
            uint32_t block = r.u32();
            if (total != f.size() || kind != 0x1000000A || off != 24 || block < 4 || off + block != f.size()) {
                problems.push_back(std::string(f));
                return;
            }
            ready_.emplace_back(f.substr(28));
        });
        if (!ok) closed_ = true;  // like the service's transport: a framing error ends the link
    });
    io_.restart();
    io_.run_for(timeout);
    if (!got) {
        sock_.cancel();
        io_.restart();
        io_.run();
    }
    return got && !closed_;
}

std::optional<std::string> TestClient::receive(std::chrono::milliseconds timeout) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (ready_.empty()) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0 || !pump(left)) break;
    }
    if (ready_.empty()) return std::nullopt;
    std::string p = std::move(ready_.front());
    ready_.erase(ready_.begin());
    return p;
}

std::optional<std::string> TestClient::receivePrefix(std::string_view prefix, std::chrono::milliseconds timeout) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (true) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        auto p = receive(left);
        if (!p) return std::nullopt;
        if (p->compare(0, prefix.size(), prefix) == 0) return p;
    }
}

bool TestClient::waitClosed(std::chrono::milliseconds timeout) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (!closed_) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pump(left);
    }
    return closed_;
}

SimProcess::~SimProcess() {
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    if (outFd_ >= 0) close(outFd_);
}

bool SimProcess::start(const std::vector<std::string>& args) {
    std::string exe = std::string(VARN_DIST_DIR) + "/tools/central-sim";
    std::vector<std::string> all{exe, "-p", "0"};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    int fds[2];
    if (pipe(fds) != 0) return false;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    int rc = posix_spawn(&pid_, exe.c_str(), &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(fds[1]);
    outFd_ = fds[0];
    if (rc != 0) {
        pid_ = -1;
        return false;
    }
    std::string line;
    bool wantControl = std::find(args.begin(), args.end(), "--control-port") != args.end();
    while (readLine(line, 10s)) {
        if (line.rfind("LISTENING ", 0) == 0) port_ = uint16_t(std::stoi(line.substr(10)));
        if (line.rfind("CONTROL ", 0) == 0) controlPort_ = uint16_t(std::stoi(line.substr(8)));
        if (port_ && (!wantControl || controlPort_)) return true;
    }
    return false;
}

bool SimProcess::readLine(std::string& line, std::chrono::milliseconds timeout) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (true) {
        size_t nl = out_.find('\n');
        if (nl != std::string::npos) {
            line = out_.substr(0, nl);
            out_.erase(0, nl + 1);
            return true;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{outFd_, POLLIN, 0};
        if (poll(&p, 1, int(left.count())) <= 0) return false;
        char buf[4096];
        ssize_t n = read(outFd_, buf, sizeof buf);
        if (n <= 0) return false;
        out_.append(buf, size_t(n));
    }
}

int SimProcess::wait(std::chrono::milliseconds timeout) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (pid_ > 0) {
        int status = 0;
        pid_t r = waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            pid_ = -1;
            // Keep the rest of its output for the test's messages.
            char buf[4096];
            ssize_t n;
            fcntl(outFd_, F_SETFL, O_NONBLOCK);
            while ((n = read(outFd_, buf, sizeof buf)) > 0) out_.append(buf, size_t(n));
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        if (std::chrono::steady_clock::now() >= end) return -1;
        pollfd p{outFd_, POLLIN, 0};
        if (poll(&p, 1, 20) > 0) {
            char buf[4096];
            ssize_t n = read(outFd_, buf, sizeof buf);
            if (n > 0) out_.append(buf, size_t(n));
        }
    }
    return -1;
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::string TempPath(const std::string& name) {
    return std::string(VARN_TEST_BINARY_DIR) + "/" + name + "." + std::to_string(getpid());
}

}  // namespace simtest
