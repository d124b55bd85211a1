// The tracker program of a step, run as root would run it for a job owner:
// it runs as the owner (as root only for root's own job), from an argument vector (an
// argument with blanks and a semicolon arrives as one text, nothing runs
// it through a shell), with a clean environment; its error output reaches
// the daemon's log.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "LogCapture.h"
#include "core/KxDaemon.h"
#include "core/ScheddJob.h"
#include "core/ScheddStep.h"
#include "proc/Process.h"
#include "proc/UserCred.h"
#include "records/Credential.h"
#include "records/Job.h"
#include "records/Step.h"

namespace {

int tool(std::vector<String> argv) {
    Process p;
    SpawnOptions o;
    o.path = argv[0];
    o.argv = std::move(argv);
    if (p.spawn(o) != 0) return -1;
    int st = p.wait();
    return st >= 0 && WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

std::string slurp(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class LifeTracker : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "needs root";
        std::random_device rd;
        user_ = "wqtr" + std::to_string(getpid() % 100000) + std::to_string(rd() % 1000);
        char tmpl[] = "/tmp/wqtracker.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        ASSERT_EQ(chmod(dir_.c_str(), 0777), 0);
        home_ = dir_ + "/home";
        ASSERT_EQ(mkdir(home_.c_str(), 0755), 0);
        ASSERT_EQ(tool({"/usr/sbin/useradd", "-M", "-N", "-d", home_.c_str(), "-s", "/bin/sh", user_.c_str()}), 0);
        haveUser_ = true;
        ASSERT_EQ(lookupUser(user_.c_str(), who_), 0);
        program_ = dir_ + "/tracker";
        std::ofstream(program_)
            << "#!/bin/sh\n"
               "{ id -u; echo \"$#\"; for a in \"$@\"; do echo \"[$a]\"; done; env; echo \"cwd=$(pwd)\"; } > "
            << dir_
            << "/out\n"
               "echo tracked >&2\n";
        ASSERT_EQ(chmod(program_.c_str(), 0755), 0);
    }
    void TearDown() override {
        if (haveUser_) {
            EXPECT_EQ(tool({"/usr/sbin/userdel", user_.c_str()}), 0);
        }
        if (!dir_.empty()) std::filesystem::remove_all(dir_);
    }
    std::string user_, dir_, home_, program_;
    bool haveUser_ = false;
    UserIdentity who_;
};

TEST_F(LifeTracker, RunsAsTheOwnerWithItsArgumentsWholeAndACleanEnvironment) {
    KxDaemon daemon;
    auto* kx = static_cast<KxJob*>(KxJob::createKxJob());
    kx->get_ref("test");
    kx->setScheddHost("host.tr");
    kx->setNumber(3);
    kx->setCredential(new Credential(user_.c_str(), who_.uid, "", who_.gid));
    auto* s = new Step;
    s->setNumber(0);
    s->tracker = program_.c_str();
    s->trackerArgs = "a b; touch " + String(dir_.c_str()) + "/shell";
    s->completionCode = 256;
    kx->addStep(s);
    auto* ss = new ScheddStep(s);
    ss->get_stepRef("test");
    ::setenv("WQ_TRACKER_SECRET", "leaked", 1);
    LogCapture log(D_ALWAYS | D_SCHEDD);
    daemon.trackerProcess(ss, Step::COMPLETED);
    ::unsetenv("WQ_TRACKER_SECRET");
    const std::string out = slurp(dir_ + "/out");
    EXPECT_EQ(out.rfind(std::to_string(who_.uid) + "\n4\n", 0), 0u) << out;
    EXPECT_NE(out.find("[host.tr.3.0]\n[a b; touch " + dir_ + "/shell]\n[Completed]\n[256]\n"), std::string::npos)
        << out;
    EXPECT_FALSE(std::filesystem::exists(dir_ + "/shell"));
    EXPECT_EQ(out.find("WQ_TRACKER_SECRET"), std::string::npos) << out;
    // The owner's login environment, in the owner's home.
    for (const std::string& line : {"HOME=" + home_, "USER=" + user_, "LOGNAME=" + user_, std::string("SHELL=/bin/sh"),
                                    std::string("PATH=/usr/sbin:/usr/bin:/sbin:/bin"), "cwd=" + home_})
        EXPECT_NE(out.find("\n" + line + "\n"), std::string::npos) << line << "\n" << out;
    EXPECT_EQ(log.count("Output from monitor program:"), 1);
    EXPECT_EQ(log.count("tracked"), 1);
    ss->rel_stepRef("test");
    kx->rel_ref("test");
}

// Whom the tracker runs as, by the job's credential: root's own job as
// root; a credential that names root for another uid, an owner this
// machine does not know and a program that cannot be executed run
// nothing, and the child's reason is in the log after the program's
// output line.
TEST_F(LifeTracker, TheOwnerDecidesWhoRunsTheProgram) {
    struct Case {
        const char* name;
        const char* user;
        uid_t uid;
        bool runs;
        std::string logged;
    };
    const std::vector<Case> cases = {
        {"root's job", "root", 0, true, ""},
        {"root named by a user", "root", who_.uid, false, "Error: cannot set user to root. errno = 1"},
        {"unknown owner", "wqtrnosuchuser", 4242, false, "Error: cannot set user to wqtrnosuchuser. errno = 2"},
        {"no such program", "", who_.uid, false, "Error: exec of monitor process failed. errno = 2"},
    };
    int number = 4;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(dir_ + "/out");
        KxDaemon daemon;
        auto* kx = static_cast<KxJob*>(KxJob::createKxJob());
        kx->get_ref("test");
        kx->setScheddHost("host.tr");
        kx->setNumber(number++);
        const std::string user = *c.user ? c.user : user_;
        kx->setCredential(new Credential(user.c_str(), c.uid, "", 0));
        auto* s = new Step;
        s->setNumber(0);
        s->tracker = *c.user ? program_.c_str() : (dir_ + "/missing").c_str();
        kx->addStep(s);
        auto* ss = new ScheddStep(s);
        ss->get_stepRef("test");
        LogCapture log(D_ALWAYS | D_SCHEDD);
        daemon.trackerProcess(ss, Step::RUNNING);
        const std::string out = slurp(dir_ + "/out");
        if (c.runs) {
            EXPECT_EQ(out.rfind("0\n4\n", 0), 0u) << out;
        } else {
            EXPECT_TRUE(out.empty()) << out;
            EXPECT_EQ(log.count("Output from monitor program:"), 1);
            EXPECT_EQ(log.count(c.logged), 1) << c.logged;
        }
        ss->rel_stepRef("test");
        kx->rel_ref("test");
    }
}

}  // namespace
