// The tracker program of a step, run as root would run it for a job owner:
// it runs as the owner (never as root), from an argument vector (an
// argument with blanks and a semicolon arrives as one text, nothing runs
// it through a shell), with a clean environment; its error output reaches
// the daemon's log.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "KxDaemon.h"
#include "LogCapture.h"
#include "ScheddJob.h"
#include "ScheddStep.h"
#include "util/Credential.h"
#include "util/Job.h"
#include "util/Process.h"
#include "util/Step.h"
#include "util/UserCred.h"

namespace {

// Creates a throwaway account and a small shell script in a fresh /tmp directory, then hands a
// step that names the script to KxDaemon::trackerProcess. The script writes its user id,
// arguments, environment and directory to a file named out, and the tests judge the run by that
// file and by the captured log. SetUp needs root, and TearDown takes back only what SetUp got as
// far as making. The helper here runs useradd and userdel and gives their exit status, or -1 if
// the spawn fails or the child does not end by exiting.
int tool(std::vector<String> argv) {
    Process p;
    SpawnOptions o;
    o.path = argv[0];
    o.argv = std::move(argv);
    if (p.spawn(o) != 0) return -1;
    int st = p.wait();
    return st >= 0 && WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// A file that is missing reads as an empty string, so a tracker that never ran shows up as failed
// text checks.
std::string slurp(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class LifeTracker : public ::testing::Test {
protected:
    void SetUp() override {
        // TearDown still runs after a skip; haveUser_ is then false and dir_ empty, so it does
        // nothing.
        if (geteuid() != 0) GTEST_SKIP() << "needs root";
        std::random_device rd;
        user_ = "wqtr" + std::to_string(getpid() % 100000) + std::to_string(rd() % 1000);
        char tmpl[] = "/tmp/wqtracker.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        // mkdtemp gives mode 0700, in which the new account could neither reach the script nor
        // create out.
        ASSERT_EQ(chmod(dir_.c_str(), 0777), 0);
        home_ = dir_ + "/home";
        ASSERT_EQ(mkdir(home_.c_str(), 0755), 0);
        ASSERT_EQ(tool({"/usr/sbin/useradd", "-M", "-N", "-d", home_.c_str(), "-s", "/bin/sh", user_.c_str()}), 0);
        // Set only once useradd has succeeded, so that TearDown never calls userdel for an account
        // that was not made.
        haveUser_ = true;
        ASSERT_EQ(lookupUser(user_.c_str(), who_), 0);
        program_ = dir_ + "/tracker";
        // The temporary stream closes at the end of this statement, so the script is complete
        // before it is run.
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
    // If a shell split this text, the part after the semicolon would create the file shell, whose
    // absence is checked below.
    s->trackerArgs = "a b; touch " + String(dir_.c_str()) + "/shell";
    s->completionCode = 256;
    kx->addStep(s);
    auto* ss = new ScheddStep(s);
    ss->get_stepRef("test");
    ::setenv("WQ_TRACKER_SECRET", "leaked", 1);
    LogCapture log(D_ALWAYS | D_SCHEDD);
    // The output is read straight after this call with no wait, so the test relies on the program
    // having ended by then.
    daemon.trackerProcess(ss, Step::COMPLETED);
    ::unsetenv("WQ_TRACKER_SECRET");
    const std::string out = slurp(dir_ + "/out");
    // rfind from position 0 matches only at the start: for uid 1001 the file must begin with 1001,
    // then the argument count 4.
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

TEST_F(LifeTracker, AJobOwnedByRootRunsNothing) {
    KxDaemon daemon;
    auto* kx = static_cast<KxJob*>(KxJob::createKxJob());
    kx->get_ref("test");
    kx->setScheddHost("host.tr");
    kx->setNumber(4);
    kx->setCredential(new Credential("root", 0, "root", 0));
    auto* s = new Step;
    s->setNumber(0);
    s->tracker = program_.c_str();
    kx->addStep(s);
    auto* ss = new ScheddStep(s);
    ss->get_stepRef("test");
    daemon.trackerProcess(ss, Step::RUNNING);
    // The script's redirection is what creates out, so its absence shows the script did not run.
    EXPECT_FALSE(std::filesystem::exists(dir_ + "/out"));
    ss->rel_stepRef("test");
    kx->rel_ref("test");
}

}  // namespace
