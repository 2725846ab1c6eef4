/*
 * Keeps services as systemd units. Create turns a definition into unit text, places it in the unit
 * folder and has systemctl reload and, for automatic start, enable it; Start, Stop and Delete then
 * work on that unit by name. Nothing is cached between calls: the unit file is the record of what
 * is installed, and Exists just looks for it. These operations pass a name through CheckName
 * before it becomes part of a path or a command. A false result carries details only when the
 * caller passed a ServiceError.
 */
#include "platform/service_manager.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "platform/cp1251.h"
#include "platform/files.h"

extern char** environ;

namespace varn::platform {

namespace {

// Blanks, quotes, backslashes, '%' and '$' must stay out of this set, since ExecStartText copies a
// word made only of these characters without quoting it.
bool IsPlainWordChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' || c == '.' ||
           c == '_' || c == '-' || c == '+' || c == ',' || c == ':' || c == '=' || c == '@';
}

// One line of unit text: CP1251 to UTF-8, line breaks and other control characters as blanks.
std::string UnitLineText(std::string_view text) {
    std::string utf8 = cp1251::ToUtf8(text);
    // The cast matters where char is signed: the UTF-8 byte 0xD0 would be negative, count as below
    // 0x20 and be blanked. A line break left in would begin a new line of the unit.
    for (char& c : utf8)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
    return utf8;
}

// A value of a unit setting where systemd expands specifiers.
std::string WithoutSpecifiers(std::string text) {
    std::string out;
    for (char c : text) {
        out.push_back(c);
        // systemd reads "%%" as one percent sign, so "50% load" is written as "50%% load".
        if (c == '%') out.push_back('%');
    }
    return out;
}

class ProcessRunner : public CommandRunner {
public:
    int Run(const std::vector<std::string>& argv, ServiceError* error) override {
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        pid_t pid = 0;
        int rc = posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ);
        if (rc != 0) {
            if (error) *error = {rc, argv[0] + ": " + SystemErrorText(rc)};
            return -1;
        }
        int status = 0;
        // A caught signal may interrupt the wait; giving up then would lose the exit status and
        // leave the child unreaped.
        while (waitpid(pid, &status, 0) < 0) {
            if (errno != EINTR) {
                if (error) *error = {errno, argv[0] + ": " + LastSystemErrorText()};
                return -1;
            }
        }
        if (WIFEXITED(status)) return WEXITSTATUS(status);
        // As in shells, death by signal 9 gives 137; the result is never 0 here, so Systemctl
        // counts it as a failure.
        return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    }
};

std::string Environment(const char* name, const char* fallback) {
    // secure_getenv yields null when the program runs with raised privileges, so the fallback
    // applies then; an empty value counts as unset too.
    const char* v = secure_getenv(name);
    return v && *v ? std::string(v) : std::string(fallback);
}

}  // namespace

std::unique_ptr<CommandRunner> MakeProcessRunner() { return std::make_unique<ProcessRunner>(); }

std::string ExecStartText(const std::vector<std::string>& argv) {
    std::string out;
    for (const std::string& word : argv) {
        if (!out.empty()) out.push_back(' ');
        // An empty word is not plain: it is written as "" and so keeps its place among the
        // arguments.
        bool plain = !word.empty();
        for (char c : word) plain = plain && IsPlainWordChar(c);
        if (plain) {
            out += word;
            continue;
        }
        out.push_back('"');
        for (char c : word) {
            unsigned char u = static_cast<unsigned char>(c);
            // Inside the quotes, the word a "b" 5% becomes "a \"b\" 5%%", and a line feed becomes
            // \x0a.
            if (c == '\\' || c == '"') {
                out.push_back('\\');
                out.push_back(c);
            } else if (c == '%' || c == '$') {
                out.push_back(c);
                out.push_back(c);
            } else if (u < 0x20 || u == 0x7f) {
                char buf[8];
                std::snprintf(buf, sizeof buf, "\\x%02x", u);
                out += buf;
            } else {
                out.push_back(c);
            }
        }
        out.push_back('"');
    }
    return out;
}

std::string UnitFileText(const ServiceDefinition& d) {
    std::string out;
    out += "# " + UnitLineText(d.DisplayName) + "\n";
    out += "[Unit]\n";
    out += "Description=" + WithoutSpecifiers(UnitLineText(d.Description)) + "\n";
    out += "\n[Service]\n";
    // systemd counts the start as done only once the service has reported READY=1, so the
    // systemctl call in Start waits for that report.
    out += "Type=notify\n";
    out += "ExecStart=" + ExecStartText(d.CommandLine) + "\n";
    // A crash ends the process with a non-zero status: the service comes back on its own.
    out += "Restart=on-failure\n";
    if (d.AutomaticStart) out += "\n[Install]\nWantedBy=multi-user.target\n";
    return out;
}

ServiceManager::ServiceManager(std::string unitFolder, std::string systemctl, std::unique_ptr<CommandRunner> runner)
    : unitFolder_(std::move(unitFolder)), systemctl_(std::move(systemctl)), runner_(std::move(runner)) {
    if (!unitFolder_.empty() && unitFolder_.back() != '/') unitFolder_.push_back('/');
}

std::unique_ptr<ServiceManager> ServiceManager::Open() {
    return std::make_unique<ServiceManager>(Environment(kUnitFolderVariable, kDefaultUnitFolder),
                                            Environment(kSystemctlVariable, kDefaultSystemctl), MakeProcessRunner());
}

std::string ServiceManager::UnitPath(std::string_view name) const {
    return unitFolder_ + std::string(name) + ".service";
}

bool ServiceManager::CheckName(std::string_view name, ServiceError* error) const {
    // 200 characters leave room in a 255-byte file name: the unit name and the temporary name in
    // Create each add 8, giving 208 at most.
    bool ok = !name.empty() && name.size() <= 200;
    for (char c : name)
        ok = ok && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-');
    if (!ok && error) *error = {EINVAL, "Invalid service name."};
    return ok;
}

bool ServiceManager::Exists(std::string_view name, ServiceError* error) const {
    if (!CheckName(name, error)) return false;
    struct stat st {};
    // lstat does not follow links, so a unit that is a symbolic link counts as installed even when
    // its target is gone.
    if (lstat(UnitPath(name).c_str(), &st) == 0) return true;
    if (error) *error = {kErrorServiceDoesNotExist, "The specified service does not exist as an installed service."};
    return false;
}

bool ServiceManager::Systemctl(std::vector<std::string> args, ServiceError* error) {
    args.insert(args.begin(), systemctl_);
    ServiceError runError;
    int status = runner_->Run(args, &runError);
    if (status == 0) return true;
    if (error) {
        // Below zero the runner's own error is passed on; otherwise Code is the exit status, and
        // the text leaves out the path in args[0], as in "systemctl enable x.service failed with
        // exit status 1".
        if (status < 0) {
            *error = runError;
        } else {
            std::string command;
            for (size_t i = 1; i < args.size(); ++i) command += (i > 1 ? " " : "") + args[i];
            *error = {status, "systemctl " + command + " failed with exit status " + std::to_string(status)};
        }
    }
    return false;
}

bool ServiceManager::Create(const ServiceDefinition& definition, ServiceError* error) {
    if (!CheckName(definition.Name, error)) return false;
    if (definition.CommandLine.empty() || definition.CommandLine[0].empty() || definition.CommandLine[0][0] != '/') {
        if (error) *error = {EINVAL, "The service's program must be given by its full path."};
        return false;
    }
    std::string path = UnitPath(definition.Name);
    std::string text = UnitFileText(definition);

    // Written beside the unit and linked into place: a half-written unit is never seen, and an
    // existing one is never overwritten.
    std::string temp = unitFolder_ + "." + definition.Name + ".XXXXXX";
    // mkstemp fills in the X's in place. The temporary file shares the unit folder because link
    // cannot cross file systems, and without the .service ending systemd does not take it for a
    // unit.
    int fd = mkstemp(temp.data());
    if (fd < 0) {
        if (error) *error = {errno, LastSystemErrorText()};
        return false;
    }
    bool written = fchmod(fd, 0644) == 0;
    for (size_t done = 0; written && done < text.size();) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) written = false;
        else done += static_cast<size_t>(n);
    }
    // The data must be on disk before the unit gets its name, or a power cut could leave an empty
    // unit.
    written = written && fsync(fd) == 0;
    int writeErrno = errno;
    close(fd);
    if (!written) {
        unlink(temp.c_str());
        if (error) *error = {writeErrno, SystemErrorText(writeErrno)};
        return false;
    }
    // link fails on an existing name, where rename would replace it. After success the file lives
    // on under path when the temporary name goes.
    int linked = link(temp.c_str(), path.c_str());
    int linkErrno = errno;
    unlink(temp.c_str());
    if (linked != 0) {
        if (error)
            *error = linkErrno == EEXIST ? ServiceError{kErrorServiceExists, "The specified service already exists."}
                                         : ServiceError{linkErrno, SystemErrorText(linkErrno)};
        return false;
    }

    std::string unit = definition.Name + ".service";
    if (!Systemctl({"daemon-reload"}, error) || (definition.AutomaticStart && !Systemctl({"enable", unit}, error))) {
        unlink(path.c_str());
        // The rollback passes no error object, so the caller still sees the failure that caused
        // it.
        Systemctl({"daemon-reload"}, nullptr);
        return false;
    }
    return true;
}

bool ServiceManager::Start(std::string_view name, ServiceError* error) {
    if (!Exists(name, error)) return false;
    return Systemctl({"start", std::string(name) + ".service"}, error);
}

bool ServiceManager::Stop(std::string_view name, ServiceError* error) {
    if (!CheckName(name, error)) return false;
    return Systemctl({"stop", std::string(name) + ".service"}, error);
}

bool ServiceManager::Delete(std::string_view name, ServiceError* error) {
    if (!Exists(name, error)) return false;
    std::string unit = std::string(name) + ".service";
    // Runs before the file is deleted, so that the links made by enable go before their target
    // does.
    Systemctl({"disable", unit}, nullptr);  // a unit that was never enabled is fine
    if (unlink(UnitPath(name).c_str()) != 0) {
        if (error) *error = {errno, LastSystemErrorText()};
        return false;
    }
    Systemctl({"daemon-reload"}, nullptr);
    return true;
}

}  // namespace varn::platform
