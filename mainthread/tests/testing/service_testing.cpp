/*
 * Runs the link tests' surroundings: a simulated central server as a child process, a captured log
 * to wait on, and a throwaway program folder with its settings file. A test starts the simulator
 * first, because its port is known only once the child has printed it, then writes that port into
 * the settings from which the main thread is set up. From there the test follows progress through
 * log lines, which arrive under a lock and wake the waiting test. The simulator's exit code,
 * output and record file show afterwards what went over the link.
 */
#include "service_testing.h"

#include <algorithm>
#include <asio.hpp>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/profile.h"

namespace varn::testing {

namespace {
// The process id keeps parallel test processes apart and the counter keeps calls within one
// process apart: "sim" in process 412 gives "sim.412.0", then "sim.412.1".
std::string UniqueName(const std::string& name) {
    static std::atomic<int> n{0};
    return name + "." + std::to_string(getpid()) + "." + std::to_string(n++);
}
}  // namespace

// Binding to port 0 lets the system choose. The acceptor closes on return, so the port is only
// likely to be free later; StartListening retries for that reason.
uint16_t FreePort() {
    asio::io_context io;
    asio::ip::tcp::acceptor a(io, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    return a.local_endpoint().port();
}

// The socket is bound but never listens, so connections to the port are refused, while holding it
// keeps other programs from being given the same number.
RefusingPort::RefusingPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n) != 0)
        throw std::runtime_error("no loopback port to hold");
    port_ = ntohs(a.sin_port);
}

RefusingPort::~RefusingPort() {
    if (fd_ >= 0) ::close(fd_);
}

CentralSim::~CentralSim() {
    std::error_code ec;
    if (!scriptFile_.empty()) std::filesystem::remove(scriptFile_, ec);
    if (!recordFile_.empty()) std::filesystem::remove(recordFile_, ec);
}

bool CentralSim::Start(std::string_view script, const std::vector<std::string>& extraArgs, bool withControl) {
    const std::string base = std::string(VARN_TEST_BINARY_DIR) + "/" + UniqueName("sim");
    scriptFile_ = base + ".sim";
    recordFile_ = base + ".rec";
    // The temporary stream closes at the end of this statement, so the script is complete on disk
    // before the child starts.
    std::ofstream(scriptFile_, std::ios::binary) << script;
    std::vector<std::string> all{std::string(VARN_DIST_DIR) + "/tools/central-sim", "-p", "0", "-r", recordFile_};
    if (withControl) all.insert(all.end(), {"-c", "0"});
    all.insert(all.end(), extraArgs.begin(), extraArgs.end());
    all.insert(all.end(), {"-s", scriptFile_});
    if (!child_.Start(std::move(all))) return false;
    std::string line;
    // The 10 seconds apply to each line, not to the whole start. Both ports were requested as 0,
    // so the printed lines are the only source of the real numbers.
    while (child_.ReadLine(line, 10s)) {
        if (line.rfind("LISTENING ", 0) == 0) port_ = static_cast<uint16_t>(std::stoi(line.substr(10)));
        if (line.rfind("CONTROL ", 0) == 0) controlPort_ = static_cast<uint16_t>(std::stoi(line.substr(8)));
        if (port_ && (controlPort_ || !withControl)) return true;
    }
    return false;
}

// A failure comes back as text beginning with "ERROR ", so a test comparing the answer with "OK"
// shows the reason instead of ending in an exception.
std::string CentralSim::Control(std::string_view line) {
    try {
        asio::io_context io;
        asio::ip::tcp::socket s(io);
        s.connect(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), controlPort_));
        std::string text(line);
        text += '\n';
        asio::write(s, asio::buffer(text));
        asio::streambuf buf;
        asio::read_until(s, buf, '\n');
        std::string answer;
        std::istream in(&buf);
        std::getline(in, answer);
        return answer;
    } catch (const std::exception& e) {
        return std::string("ERROR ") + e.what();
    }
}

int CentralSim::Wait(std::chrono::milliseconds timeout) { return child_.Wait(timeout); }

int CentralSim::Quit(std::chrono::milliseconds timeout) {
    Control("quit");
    return Wait(timeout);
}

std::string CentralSim::Output() { return child_.Output(); }

std::string CentralSim::Record() const {
    std::ifstream in(recordFile_, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void LogCapture::SendLogLine(std::string_view text, int32_t) {
    {
        std::lock_guard g(lock_);
        lines_.emplace_back(text);
    }
    changed_.notify_all();
}

// Counts matching lines, not occurrences, and includes lines captured before the call, so an event
// that has already happened satisfies the wait at once.
bool LogCapture::WaitForCount(std::string_view text, size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock g(lock_);
    return changed_.wait_for(g, timeout, [&] {
        size_t n = 0;
        for (const auto& l : lines_) n += l.find(text) != std::string::npos;
        return n >= count;
    });
}

bool LogCapture::WaitFor(std::string_view text, std::chrono::milliseconds timeout) {
    return WaitForCount(text, 1, timeout);
}

size_t LogCapture::Count(std::string_view text) {
    std::lock_guard g(lock_);
    size_t n = 0;
    for (const auto& l : lines_) n += l.find(text) != std::string::npos;
    return n;
}

std::vector<std::string> LogCapture::Lines() {
    std::lock_guard g(lock_);
    return lines_;
}

std::string LogCapture::All() {
    std::string all;
    for (const auto& l : Lines()) all += l + "\n";
    return all;
}

TestProgramFolder::TestProgramFolder(const std::string& name) {
    folder_ = std::string(VARN_TEST_BINARY_DIR) + "/" + UniqueName(name) + "/";
    std::filesystem::remove_all(folder_);
    std::filesystem::create_directories(folder_);
}

TestProgramFolder::~TestProgramFolder() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(folder_, ec);
}

void TestProgramFolder::WriteServers(const std::string& primary, const std::string& reserve) {
    platform::WriteProfileString(SettingsFile(), "Server", "Name", primary);
    platform::WriteProfileString(SettingsFile(), "Server", "ReservServerWS", reserve);
    // An empty reserve address also switches the reserve server off.
    platform::WriteProfileInt(SettingsFile(), "Server", "UseReserveServer", reserve.empty() ? 0 : 1);
}

MainThreadSetup TestProgramFolder::Setup(ConfigClientsLogOutput* log, const std::string& primary,
                                          const std::string& reserve, int configPort) {
    WriteServers(primary, reserve);
    platform::WriteProfileInt(SettingsFile(), "Common", "ConfigIPPort", configPort ? configPort : FreePort());
    MainThreadSetup s;
    s.ProgramFolder = folder_;
    s.SettingsFileName = SettingsFile();
    s.ClientTransportLibrary = std::string(VARN_DIST_DIR) + "/cl_varn_transport.so";
    s.ConfigServerLibrary = std::string(VARN_DIST_DIR) + "/srv_VARN_TPKT_Transport.so";
    s.ClientsLogOutput = log;
    return s;
}

bool TestProgramFolder::StartListening(std::unique_ptr<TRoruduzuvUdivozuMainThread>& thread, LogCapture& log,
                                       const std::function<std::unique_ptr<TRoruduzuvUdivozuMainThread>()>& make) {
    const std::string starting = "[CFGServer] Starting config server on port ";
    // Starts already in the log are discounted: with two of them, attempt 1 waits for the third
    // line and attempt 2 for the fourth. This needs make to cause one such line per call.
    const size_t before = log.Count(starting);
    for (size_t attempt = 1; attempt <= 5; ++attempt) {
        if (attempt > 1) platform::WriteProfileInt(SettingsFile(), "Common", "ConfigIPPort", FreePort());
        thread = make();
        if (!log.WaitForCount(starting, before + attempt)) return false;
        const std::vector<std::string> lines = log.Lines();
        const auto last = std::find_if(lines.rbegin(), lines.rend(),
                                       [&](const std::string& l) { return l.find(starting) != std::string::npos; });
        if (last->size() >= 4 && last->compare(last->size() - 4, 4, ": OK") == 0) return true;
        // The failed thread is stopped and joined before the next one is made. After five failures
        // the caller is left with a null pointer, whereas a timeout above leaves the thread in
        // place.
        thread->Terminate();
        thread->WaitFor();
        thread.reset();
    }
    return false;
}

}  // namespace varn::testing
