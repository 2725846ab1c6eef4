// A PostgreSQL server of a test's own: Debian's initdb and pg_ctl (/usr/lib/postgresql/*/bin),
// a data folder and a socket folder inside the test's folder, a free port on 127.0.0.1, password
// logins over TCP (scram-sha-256) and trusted ones over the socket. As root it runs as "nobody"
// (the server refuses to run as root). Stopped with the object.
#pragma once

#include <libpq-fe.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/tests/child_process.h"
#include "platform/tests/ephemeral_port.h"

namespace varn::testing {

class PostgresServer {
public:
    static constexpr const char* kUser = "varn";

    // The folder of the newest installed server's programs, "" when there is none.
    static std::string Programs() {
        std::vector<std::string> found;
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator("/usr/lib/postgresql", ec))
            if (std::filesystem::exists(e.path() / "bin/pg_ctl")) found.push_back((e.path() / "bin/").string());
        std::sort(found.begin(), found.end(), [](const std::string& a, const std::string& b) {
            return a.size() != b.size() ? a.size() < b.size() : a < b;
        });
        return found.empty() ? "" : found.back();
    }

    ~PostgresServer() { Stop(); }

    // Makes the cluster in Folder (a folder of the test's own) with the login kUser/Password and
    // starts it; false with Why() when it cannot.
    bool Create(const std::string& folder, const std::string& password) {
        bin_ = Programs();
        if (bin_.empty()) return Fail("no PostgreSQL server installed (package postgresql)");
        root_ = folder + "pg";
        std::filesystem::create_directories(root_);
        // The test's folder is the root's alone; the server's user must reach its own folder in it.
        std::filesystem::permissions(folder, std::filesystem::perms::owner_all | std::filesystem::perms::others_exec |
                                                 std::filesystem::perms::group_exec);
        const std::string pwfile = root_ + "/pw";
        platform::ReplaceFile(pwfile, password + "\n");
        if (geteuid() == 0) {
            if (chown(root_.c_str(), 65534, 65534) != 0 || chown(pwfile.c_str(), 65534, 65534) != 0)
                return Fail("cannot hand the folder to nobody");
        }
        if (!RunTool({bin_ + "initdb", "-D", root_ + "/data", "-U", kUser, "--pwfile=" + pwfile, "--auth-local=trust",
                      "--auth-host=scram-sha-256", "-E", "UTF8", "--no-sync"}))
            return false;
        return Start();
    }

    // Starts (again) the cluster made by Create, on a free port (the same one when it had one).
    bool Start() {
        for (int attempt = 0; attempt < 5; ++attempt) {
            if (port_ == 0 || attempt > 0) port_ = EphemeralPort();
            if (RunTool({bin_ + "pg_ctl", "-D", root_ + "/data", "-l", root_ + "/server.log", "-w", "-t", "60", "-o",
                         "-p " + std::to_string(port_) + " -k " + root_ + " -c listen_addresses=127.0.0.1" +
                             " -c fsync=" + (fsync_ ? "on" : "off"),
                         "start"})) {
                running_ = true;
                return true;
            }
        }
        return false;
    }

    void Stop() {
        if (!running_) return;
        RunTool({bin_ + "pg_ctl", "-D", root_ + "/data", "-m", "fast", "-w", "-t", "60", "stop"});
        running_ = false;
    }

    // A statement through the socket as kUser; false with Why().
    bool Sql(const std::string& database, const std::string& sql) {
        const std::string info = "host=" + root_ + " port=" + std::to_string(port_) + " user=" + kUser +
                                 " dbname=" + database;
        PGconn* c = PQconnectdb(info.c_str());
        bool ok = PQstatus(c) == CONNECTION_OK;
        if (ok) {
            PGresult* r = PQexec(c, sql.c_str());
            ok = PQresultStatus(r) == PGRES_COMMAND_OK || PQresultStatus(r) == PGRES_TUPLES_OK;
            if (!ok) why_ = PQresultErrorMessage(r);
            PQclear(r);
        } else {
            why_ = PQerrorMessage(c);
        }
        PQfinish(c);
        return ok;
    }

    // One query's rows, fields joined by "|".
    std::vector<std::string> Query(const std::string& database, const std::string& sql) {
        const std::string info = "host=" + root_ + " port=" + std::to_string(port_) + " user=" + kUser +
                                 " dbname=" + database;
        std::vector<std::string> rows;
        PGconn* c = PQconnectdb(info.c_str());
        if (PQstatus(c) == CONNECTION_OK) {
            PGresult* r = PQexec(c, sql.c_str());
            for (int i = 0; PQresultStatus(r) == PGRES_TUPLES_OK && i < PQntuples(r); ++i) {
                std::string row;
                for (int j = 0; j < PQnfields(r); ++j)
                    row += (j ? "|" : "") + std::string(PQgetisnull(r, i, j) ? "NULL" : PQgetvalue(r, i, j));
                rows.push_back(row);
            }
            if (PQresultStatus(r) != PGRES_TUPLES_OK) rows.push_back(std::string("ERROR ") + PQresultErrorMessage(r));
            PQclear(r);
        }
        PQfinish(c);
        return rows;
    }

    // The address of a database over TCP, naming the user but not the password.
    std::string Url(const std::string& database) const {
        return "postgresql://" + std::string(kUser) + "@127.0.0.1:" + std::to_string(port_) + "/" + database;
    }
    uint16_t Port() const { return port_; }
    const std::string& Why() const { return why_; }
    void SetFsync(bool on) { fsync_ = on; }

private:
    bool Fail(const std::string& why) {
        why_ = why;
        return false;
    }
    // One of the server's programs, as nobody when we are root; bounded.
    bool RunTool(std::vector<std::string> args) {
        if (geteuid() == 0) args.insert(args.begin(), {"/usr/sbin/runuser", "-u", "nobody", "--"});
        ChildProcess p;
        if (!p.Start(args)) return Fail("cannot run " + args[0]);
        const int rc = p.Wait(std::chrono::seconds(120));
        if (rc == 0) return true;
        return Fail(args[args.size() - 1] + " failed (" + std::to_string(rc) + "): " + p.Output() +
                    platform::ReadWholeFile(root_ + "/server.log").value_or(""));
    }

    std::string bin_, root_, why_;
    uint16_t port_ = 0;
    bool running_ = false;
    bool fsync_ = false;
};

}  // namespace varn::testing
