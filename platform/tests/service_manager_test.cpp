// Units in a temporary folder, systemctl replaced by a recorder (and, for the runner itself, real
// child processes).
#include "platform/service_manager.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "platform/cp1251.h"
#include "platform/files.h"
#include "platform/tests/test_folder.h"

using namespace varn;
using namespace varn::platform;

namespace {

// Stands in for systemctl: it notes each command line and answers 0, or 4 for the chosen verb,
// without starting a process.
struct Recorder : CommandRunner {
    // Belongs to the test and must outlive the recorder. The manager owns the recorder, so the
    // list has to be kept outside it to be read afterwards.
    std::vector<std::string>* calls;
    std::string failVerb;  // this verb answers exit status 4
    explicit Recorder(std::vector<std::string>* c, std::string fail = {}) : calls(c), failVerb(std::move(fail)) {}
    // The arguments are joined with single blanks, so the record does not show where one argument
    // ends. A failing verb is recorded too, and the error object is left untouched, so any text in
    // it comes from the manager.
    int Run(const std::vector<std::string>& argv, ServiceError*) override {
        std::string line;
        for (const auto& a : argv) line += (line.empty() ? "" : " ") + a;
        calls->push_back(line);
        return argv.size() > 1 && argv[1] == failVerb ? 4 : 0;
    }
};

ServiceDefinition Definition(const std::string& name = "VARNRoruduzuvUdivozu3") {
    return {name, "VARN Roruduzuv Udivozu [instance number 3]", "VARN Roruduzuv Udivozu.",
            {"/opt/varn/RoruduzuvUdivozu", "-s", "3"}, true};
}

class Units : public ::testing::Test {
protected:
    // Each call makes a new manager, but all of them in a test share its folder and its list of
    // calls.
    std::unique_ptr<ServiceManager> Manager(std::string failVerb = {}) {
        return std::make_unique<ServiceManager>(dir.path(), "/bin/systemctl",
                                                std::make_unique<Recorder>(&calls, std::move(failVerb)));
    }
    varn::testing::TempFolder dir;
    std::vector<std::string> calls;
};

TEST_F(Units, CreateWritesTheUnitReloadsAndEnables) {
    auto m = Manager();
    ServiceError e;
    ASSERT_TRUE(m->Create(Definition(), &e)) << e.Text;
    // Compared as a whole, so a line added to the unit or moved in it fails here.
    EXPECT_EQ(ReadWholeFile(dir / "VARNRoruduzuvUdivozu3.service").value_or(""),
              "# VARN Roruduzuv Udivozu [instance number 3]\n"
              "[Unit]\n"
              "Description=VARN Roruduzuv Udivozu.\n"
              "\n[Service]\n"
              "Type=notify\n"
              "ExecStart=/opt/varn/RoruduzuvUdivozu -s 3\n"
              "Restart=on-failure\n"
              "\n[Install]\n"
              "WantedBy=multi-user.target\n");
    // The reload comes before the enabling, and both orders and arguments are part of the
    // comparison.
    EXPECT_EQ(calls, (std::vector<std::string>{"/bin/systemctl daemon-reload",
                                               "/bin/systemctl enable VARNRoruduzuvUdivozu3.service"}));
    EXPECT_TRUE(m->Exists("VARNRoruduzuvUdivozu3"));
    // Only the unit is left in the folder.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

TEST_F(Units, AnExistingUnitIsError1073AndStaysAsItWas) {
    // The name is taken by any file of that name, whatever it holds. The empty list of calls below
    // shows that the refusal comes before systemctl is asked.
    ASSERT_TRUE(ReplaceFile(dir / "VARNRoruduzuvUdivozu3.service", "old"));
    ServiceError e;
    EXPECT_FALSE(Manager()->Create(Definition(), &e));
    EXPECT_EQ(e.Code, kErrorServiceExists);
    EXPECT_EQ(e.Text, "The specified service already exists.");
    EXPECT_EQ(ReadWholeFile(dir / "VARNRoruduzuvUdivozu3.service"), "old");
    EXPECT_TRUE(calls.empty());
}

TEST_F(Units, ARefusedEnableTakesTheUnitBack) {
    ServiceError e;
    // By the time enabling fails, the unit is already written and loaded. Create has to remove the
    // file and reload once more, and still report the first failure, with the exit status as its
    // code.
    EXPECT_FALSE(Manager("enable")->Create(Definition(), &e));
    EXPECT_EQ(e.Code, 4);
    EXPECT_EQ(e.Text, "systemctl enable VARNRoruduzuvUdivozu3.service failed with exit status 4");
    EXPECT_FALSE(FileExists(dir / "VARNRoruduzuvUdivozu3.service"));
    EXPECT_EQ(calls.back(), "/bin/systemctl daemon-reload");
}

TEST_F(Units, DeleteDisablesRemovesAndReloads) {
    auto m = Manager();
    ServiceError e;
    // Without a unit file, Delete and Start fail from the manager's own look into the folder, and
    // systemctl is not called.
    EXPECT_FALSE(m->Delete("VARNRoruduzuvUdivozu3", &e));
    EXPECT_EQ(e.Code, kErrorServiceDoesNotExist);
    EXPECT_EQ(e.Text, "The specified service does not exist as an installed service.");
    EXPECT_FALSE(m->Start("VARNRoruduzuvUdivozu3", &e));
    EXPECT_EQ(e.Code, kErrorServiceDoesNotExist);
    EXPECT_TRUE(calls.empty());

    ASSERT_TRUE(m->Create(Definition(), &e));
    // Drops the reload and the enabling made by Create, so that the list below starts with start.
    calls.clear();
    EXPECT_TRUE(m->Start("VARNRoruduzuvUdivozu3", &e));
    EXPECT_TRUE(m->Stop("VARNRoruduzuvUdivozu3", &e));
    EXPECT_TRUE(m->Delete("VARNRoruduzuvUdivozu3", &e));
    EXPECT_EQ(calls, (std::vector<std::string>{"/bin/systemctl start VARNRoruduzuvUdivozu3.service",
                                               "/bin/systemctl stop VARNRoruduzuvUdivozu3.service",
                                               "/bin/systemctl disable VARNRoruduzuvUdivozu3.service",
                                               "/bin/systemctl daemon-reload"}));
    // The recorder touches no files, so it was the manager that removed the unit.
    EXPECT_FALSE(m->Exists("VARNRoruduzuvUdivozu3"));
}

// The folder gets an entry of its own because a call that also removes empty folders would succeed
// on a bare one.
TEST_F(Units, DeleteFailsWhenTheUnitCannotBeRemoved) {
    // A folder in the unit's place cannot be unlinked: that is a failure, not a success.
    std::filesystem::create_directories(dir / "VARNRoruduzuvUdivozu3.service/x");
    ServiceError e;
    EXPECT_FALSE(Manager()->Delete("VARNRoruduzuvUdivozu3", &e));
    // The code is the system's and may differ, so it is only required not to be zero.
    EXPECT_NE(e.Code, 0);
    EXPECT_FALSE(e.Text.empty());
}

TEST_F(Units, NamesAndProgramsThatCouldLeaveTheFolderAreRefused) {
    auto m = Manager();
    // The name becomes part of a file name and of a command line. That rules out the empty name,
    // slashes, blanks and line breaks, and Create, Delete and Exists must agree on it.
    for (const char* name : {"", "../x", "a/b", "a b", "a.service\nx"}) {
        SCOPED_TRACE(name);
        ServiceError e;
        EXPECT_FALSE(m->Create(Definition(name), &e));
        EXPECT_FALSE(m->Delete(name, &e));
        EXPECT_FALSE(m->Exists(name));
    }
    ServiceDefinition relative = Definition();
    // The program must be given by its full path; a bare name is refused before anything is run.
    relative.CommandLine[0] = "RoruduzuvUdivozu";
    ServiceError e;
    EXPECT_FALSE(m->Create(relative, &e));
    EXPECT_TRUE(calls.empty());
}

// Plain words stay bare; an argument with a special character, or an empty one, gets quotes.
// systemd expands % and $ even within them, so both are doubled, and a line break becomes \x0a, or
// the rest of the argument would be read as a setting of its own.
TEST(UnitText, ExecStartQuotesWhatSystemdWouldRead) {
    struct Case {
        std::vector<std::string> argv;
        const char* text;
    } cases[] = {
        {{"/opt/varn/RoruduzuvUdivozu", "-s", "0"}, "/opt/varn/RoruduzuvUdivozu -s 0"},
        {{"/opt/my varn/R", "-s", "1"}, "\"/opt/my varn/R\" -s 1"},
        {{"/opt/100%/R"}, "\"/opt/100%%/R\""},
        {{"/opt/$HOME/R"}, "\"/opt/$$HOME/R\""},
        {{"/opt/a\"b\\c/R"}, "\"/opt/a\\\"b\\\\c/R\""},
        {{"/opt/a\nExecStartPre=/bin/evil/R"}, "\"/opt/a\\x0aExecStartPre=/bin/evil/R\""},
        {{"/opt/a;b/R", ""}, "\"/opt/a;b/R\" \"\""},
    };
    for (const auto& c : cases) EXPECT_EQ(ExecStartText(c.argv), c.text);
}

TEST(UnitText, TextsAreOneUtf8LineEach) {
    ServiceDefinition d = Definition();
    // The name is converted from CP1251 to UTF-8, and its line break turns into a blank, which
    // keeps X=1 inside the comment line.
    d.DisplayName = std::string("Служба"_cp1251) + "\nX=1";
    // The two characters \r\n become two blanks, so [Service] stays part of the description and
    // opens no section.
    d.Description = "100% sure\r\n[Service]";
    std::string text = UnitFileText(d);
    EXPECT_NE(text.find("# Служба X=1\n"), std::string::npos) << text;
    EXPECT_NE(text.find("Description=100%% sure  [Service]\n"), std::string::npos) << text;
    // Without automatic start there is no [Install] section.
    d.AutomaticStart = false;
    EXPECT_EQ(UnitFileText(d).find("[Install]"), std::string::npos);
}

TEST(ServiceManagerOpen, TheEnvironmentNamesTheStandIns) {
    varn::testing::TempFolder dir;
    // The variable may be set where the tests run, and the default folder shows only without it.
    // Open is called anew after each change so that it sees the current value.
    unsetenv(kUnitFolderVariable);
    EXPECT_EQ(ServiceManager::Open()->UnitPath("X"), std::string(kDefaultUnitFolder) + "/X.service");
    setenv(kUnitFolderVariable, dir.path().c_str(), 1);
    EXPECT_EQ(ServiceManager::Open()->UnitPath("X"), dir / "X.service");
    unsetenv(kUnitFolderVariable);
}

TEST(ProcessRunner, ArgumentsReachTheProgramAsTheyAreWithoutAShell) {
    varn::testing::TempFolder dir;
    auto runner = MakeProcessRunner();
    ServiceError e;
    std::string out = dir / "args";
    // If a shell expanded this argument, the file x would appear; its absence is checked below.
    std::string touch = "$(touch " + dir / "x" + ");";
    // With sh -c the first argument after the script is $0, here the output file, and the others
    // are "$@". printf repeats its format for each of them, so the bars show the borders between
    // arguments. The exit status 3 comes back as the result.
    EXPECT_EQ(runner->Run({"/bin/sh", "-c", "printf '%s|' \"$@\" > \"$0\"; exit 3", out, "a b", touch, "'"}, &e), 3);
    EXPECT_EQ(ReadWholeFile(out), "a b|" + touch + "|'|");
    EXPECT_FALSE(FileExists(dir / "x"));

    // A program that cannot be started gives -1, apart from the exit statuses of one that ran, and
    // the error holds the errno value and the name.
    EXPECT_EQ(runner->Run({dir / "missing"}, &e), -1);
    EXPECT_EQ(e.Code, ENOENT);
    EXPECT_NE(e.Text.find("missing"), std::string::npos);
}

}  // namespace
