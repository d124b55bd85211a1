// The site programs of multicluster work, run from an argument vector: the
// user mapper's results and texts, the cluster metric's answer and its
// failures, the account validation's arguments and verdicts, and a program
// that floods its standard error before it answers.
#include "cluster/SiteExits.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "LogCapture.h"

namespace fs = std::filesystem;

namespace {

// Writes small shell scripts into a private directory and has the wq::mc functions run them as
// site programs. Each script first records its arguments in a file beside it, then runs the body
// that a test gives it. A test can thus compare both directions: the arguments the program was
// given, and the result, output and message the caller got back. Programs that are missing, not
// executable or killed are covered as well.
class SiteExits : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/wq_exits_XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override { fs::remove_all(dir_); }
    // A program of the given shell body; its arguments go to "<name>.args".
    String program(const std::string& name, const std::string& body, mode_t mode = 0755) {
        const std::string p = dir_ + "/" + name;
        // The stream is a temporary, closed at the end of the statement. Linux refuses to execute
        // a file that is still open for writing, so the script must be closed before it is run.
        std::ofstream(p) << "#!/bin/sh\necho \"$@\" > " << p << ".args\n" << body << "\n";
        ::chmod(p.c_str(), mode);
        return String(p.c_str());
    }
    // Gives the first recorded line, or an empty string when the program did not run and left no
    // file.
    std::string args(const std::string& name) {
        std::ifstream f(dir_ + "/" + name + ".args");
        std::string l;
        std::getline(f, l);
        return l;
    }
    std::string dir_;
};

TEST_F(SiteExits, TheUserMapperResultsAndTexts) {
    struct Case {
        const char* body;
        int result;
        const char* mapped;
        const char* message;
    } cases[] = {
        {"printf 'local_ann\\nmore\\nlines\\n'; exit 0", 0, "local_ann", ""},
        {"echo whatever; exit 1", 1, "whatever", ""},
        {"exit 3", 3, "", "Did not receive mapped user name"},
        {"printf 'no_newline'; exit 0", 0, "no_newline", ""},
        {"kill -9 $$", 255, "", "Did not receive"},
    };
    // The counter gives each row its own script and argument file, so a row cannot pass on what an
    // earlier one recorded.
    int i = 0;
    for (const Case& c : cases) {
        const std::string name = "mapper" + std::to_string(i++);
        String mapped, message;
        // The exit status is returned as it is, 3 for "exit 3", and a program ended by a signal
        // gives 255.
        EXPECT_EQ(wq::mc::map_user(program(name, c.body), String("ann"), String("away"), nullptr, mapped, message),
                  c.result)
            << c.body;
        // The first output line is the mapped name, with or without a newline, and it is filled in
        // even when the program exits with 1.
        EXPECT_EQ(std::string(mapped.c_str()), c.mapped) << c.body;
        EXPECT_NE(std::string(message.c_str()).find(c.message), std::string::npos) << c.body << message.c_str();
        EXPECT_EQ(args(name), "ann away 1");
    }
    String mapped, message;
    EXPECT_EQ(
        wq::mc::map_user(String((dir_ + "/missing").c_str()), String("ann"), String("away"), nullptr, mapped, message),
        -1);
    EXPECT_NE(std::string(message.c_str()).find("Cannot access user mapper installation exit"), std::string::npos);
    // Error 2 is ENOENT: the file does not exist.
    EXPECT_NE(std::string(message.c_str()).find("errno=2"), std::string::npos) << message.c_str();
    EXPECT_EQ(
        wq::mc::map_user(program("plain", "exit 0", 0644), String("ann"), String("away"), nullptr, mapped, message),
        -1);  // not executable
}

TEST_F(SiteExits, TheClusterMetricAnswerAndItsFailures) {
    struct Case {
        const char* body;
        int result;
        const char* chosen;
        int exit;
    } cases[] = {
        {"echo c2; exit 0", 0, "c2", 0},
        {"printf c3; exit 0", 0, "c3", 0},
        {"echo c2; exit 1", -1, "c2", 1},
        {"exit 0", -1, "", 0},
        // Floods standard error before it answers: read together, no hang.
        {"head -c 300000 /dev/zero | tr '\\0' 'e' >&2; echo c1", 0, "c1", 0},
    };
    int i = 0;
    for (const Case& c : cases) {
        const std::string name = "metric" + std::to_string(i++);
        String chosen;
        // Starts at a value no row expects, so a call that leaves the code unset is noticed.
        int code = -2;
        // Success needs both exit status 0 and a name. "echo c2; exit 1" fails although c2 is
        // still handed back, and a silent "exit 0" fails with code 0. The 300000 bytes of the last
        // row are more than a default Linux pipe holds.
        EXPECT_EQ(wq::mc::cluster_metric(program(name, c.body), String("home.7"),
                                         {String("c1"), String("c2"), String("c3")}, nullptr, chosen, &code),
                  c.result)
            << c.body;
        EXPECT_EQ(std::string(chosen.c_str()), c.chosen) << c.body;
        EXPECT_EQ(code, c.exit) << c.body;
        // The program gets the job, the number of clusters and then their names, here three.
        EXPECT_EQ(args(name), "home.7 3 c1 c2 c3");
    }
    String chosen;
    int code = -2;
    EXPECT_EQ(wq::mc::cluster_metric(String("/nonexistent/metric"), String("home.7"), {}, nullptr, chosen, &code), -1);
    // A program that could not be started has no exit status, and the code becomes -1.
    EXPECT_EQ(code, -1);
}

TEST_F(SiteExits, TheAccountValidationArgumentsAndVerdicts) {
    // Valid when the account (argument 3) is among the rest, as wqacctval.
    const char* check = "acct=$3; shift 3; for a in \"$@\"; do [ \"$a\" = \"$acct\" ] && exit 0; done; exit 255";
    struct Case {
        const char* account;
        const char* list;
        int result;
        // The list is split at blanks into separate arguments, and an empty account or list is
        // passed as the word none. For a1 with an empty list the script compares a1 with none,
        // finds no match and exits with 255.
        const char* argsSeen;
        const char* message;
    } cases[] = {
        {"a2", "a1 a2 a3", 0, "ann staff a2 a1 a2 a3", ""},
        {"a9", "a1 a2", -1, "ann staff a9 a1 a2", "7831-081 Account number \"a9\" is not valid for user \"ann\""},
        {"", "a1", -1, "ann staff none a1", "\"none\""},
        {"a1", "", -1, "ann staff a1 none", "7831-081"},
        {"a5", "a1 a2 a3 a4 a5", 0, "ann staff a5 a1 a2 a3 a4 a5", ""},  // a long list is passed whole
    };
    int i = 0;
    for (const Case& c : cases) {
        const std::string name = "acct" + std::to_string(i++);
        String message;
        // Exit status 0 becomes 0, and the script's 255 becomes -1 with a message naming the
        // account and the user.
        EXPECT_EQ(wq::mc::validate_account("wqsubmit", program(name, check), String("ann"), String("staff"),
                                           String(c.account), String(c.list), nullptr, message),
                  c.result)
            << c.account;
        EXPECT_EQ(args(name), c.argsSeen);
        EXPECT_NE(std::string(message.c_str()).find(c.message), std::string::npos) << message.c_str();
    }
    String message;
    EXPECT_EQ(wq::mc::validate_account("wqmovejob", program("killed", "kill -9 $$"), String("ann"), String("staff"),
                                       String("a1"), String("a1"), nullptr, message),
              -1);  // ended by a signal: invalid
    // The message starts with the command name given as the first argument.
    EXPECT_NE(std::string(message.c_str()).find("wqmovejob: 7831-081"), std::string::npos) << message.c_str();
    // A program that cannot be started is also -1, but its text differs from that of an invalid
    // account.
    EXPECT_EQ(wq::mc::validate_account("wqsubmit", String("/nonexistent/acctval"), String("ann"), String("staff"),
                                       String("a1"), String("a1"), nullptr, message),
              -1);
    EXPECT_NE(std::string(message.c_str()).find("7831-036 Unable to to invoke /nonexistent/acctval, retcode = -1"),
              std::string::npos)
        << message.c_str();
}

}  // namespace
