// The task's start in the starter's memory (TaskLaunch): as root, with a
// user made for the test. The child takes the owner's ids, groups, umask,
// limits, directory and files, or names the step that failed; the launching
// process, and its other threads, keep their own identity throughout.
#include "TaskLaunch.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "TestTools.h"
#include "proc/UserCred.h"

using startertest::readFile;

namespace {

// The real, effective and saved uids of every thread of this process.
std::vector<std::string> threadUids() {
    std::vector<std::string> out;
    const std::string dir = "/proc/self/task";
    std::vector<std::string> tids;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (dirent* e = ::readdir(d))
            if (e->d_name[0] != '.') tids.push_back(e->d_name);
        ::closedir(d);
    }
    // readdir gives no fixed order, so the ids are sorted to let two snapshots of the same threads
    // compare equal.
    std::sort(tids.begin(), tids.end());
    for (const std::string& tid : tids) {
        // A thread that ends after the listing reads as empty text and adds no lines.
        std::istringstream in(readFile(dir + "/" + tid + "/status"));
        for (std::string line; std::getline(in, line);)
            if (line.rfind("Uid:", 0) == 0 || line.rfind("Groups:", 0) == 0) out.push_back(line);
    }
    return out;
}

// Gives each test a new user and a directory that user owns. plan() describes a launch meant to
// succeed, a test then changes the part it is about, and run() launches the plan and reaps the
// child.
class TaskLaunchTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "needs root: the child takes on a user made for the test";
        // The one extra group gives the user a supplementary group beside the primary, so the test
        // of `id -G` has more than one to look for.
        ASSERT_TRUE(owner_.make("wqtl", 1));
        ASSERT_EQ(lookupUser(owner_.name.c_str(), who_), 0);
        char tmpl[] = "/tmp/wqtlXXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        // mkdtemp makes the directory as root with mode 0700. Without the chown the child, once it
        // has the owner's ids, could neither enter it nor create "out" there.
        ASSERT_EQ(::chown(dir_.c_str(), who_.uid, who_.gid), 0);
    }
    void TearDown() override {
        // TearDown also runs after a skipped or failed SetUp, when dir_ may still be empty.
        if (!dir_.empty()) startertest::tool({"/bin/rm", "-rf", dir_});
    }

    // A plan that runs `script` with /bin/sh as the owner in the test
    // directory, its output to "out".
    TaskLaunch plan(const std::string& script) {
        TaskLaunch p;
        p.uid = who_.uid;
        p.gid = who_.gid;
        p.groups = who_.groups;
        p.umask = 027;
        p.directory = dir_.c_str();
        p.std[0].path = "/dev/null";
        p.std[0].flags = O_RDONLY;
        p.std[1].path = (dir_ + "/out").c_str();
        p.std[1].flags = O_WRONLY | O_CREAT | O_TRUNC;
        // std[2] is left unset here, so a test that turns this off fills in std[2] itself.
        p.errorToOutput = true;
        struct rlimit fsize;
        // 4096 * 1024 is 4194304 bytes, or 8192 blocks of 512, the figure the settings test
        // expects from `ulimit -f`.
        fsize.rlim_cur = fsize.rlim_max = 4096 * 1024;
        p.limits.push_back({RLIMIT_FSIZE, fsize});
        p.argv = {"/bin/sh", "-c", script.c_str()};
        p.env = {"PATH=/usr/bin:/bin", "TASKVAR=from the plan"};
        // The candidates are worked out from env at this point. A test that changes PATH
        // afterwards has to compute them again.
        p.programs = TaskLaunch::candidates("/bin/sh", p.env);
        return p;
    }

    // Launches `p` (sealed here) while another thread of this process runs;
    // the child's wait status.
    int run(TaskLaunch& p, pid_t* pid = nullptr) {
        // Tests finish all their changes to the plan before they call run().
        p.seal();
        std::atomic<bool> stop{false};
        std::thread other([&] {
            while (!stop) std::this_thread::yield();
        });
        // The second thread already exists here and is stopped only after the later snapshot, so
        // both snapshots list the same threads and any difference is a changed uid or group.
        const std::vector<std::string> before = threadUids();
        const pid_t child = TaskLaunch::launch(&p);
        // A failed launch must not return early: destroying `other` while it is still joinable
        // would terminate the test program.
        EXPECT_GT(child, 0) << std::strerror(errno);
        EXPECT_EQ(threadUids(), before);
        EXPECT_EQ(::geteuid(), 0u);
        stop = true;
        other.join();
        if (pid) *pid = child;
        // -1 does not satisfy WIFEXITED, so a launch that failed also fails the callers' status
        // checks.
        int st = -1;
        if (child > 0) {
            EXPECT_EQ(::waitpid(child, &st, 0), child);
        }
        return st;
    }

    // Destroyed after TearDown has run, so the user and its groups are removed once the directory
    // they own is gone.
    startertest::TestUser owner_;
    UserIdentity who_;
    std::string dir_;
};

}  // namespace

TEST_F(TaskLaunchTest, TheTaskRunsAsItsOwnerWithTheStepsSettings) {
    // Each command before ls prints one line, which the indexes below rely on; ls comes last
    // because its number of lines varies.
    TaskLaunch p = plan("id -u; id -g; id -G; umask; ulimit -f; pwd; echo \"$TASKVAR\"; ls /proc/self/fd");
    pid_t pid = -1;
    const int st = run(p, &pid);
    ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
    EXPECT_EQ(p.failed, TaskLaunch::kNone);
    std::istringstream in(readFile(dir_ + "/out"));
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    ASSERT_GE(lines.size(), 7u) << readFile(dir_ + "/out");
    EXPECT_EQ(lines[0], std::to_string(who_.uid));
    EXPECT_EQ(lines[1], std::to_string(who_.gid));
    for (gid_t g : who_.groups) EXPECT_NE(lines[2].find(std::to_string(g)), std::string::npos) << lines[2];
    EXPECT_EQ(lines[3], "0027");
    EXPECT_EQ(lines[4], "8192");  // ulimit -f counts 512-byte blocks
    EXPECT_EQ(lines[5], dir_);
    EXPECT_EQ(lines[6], "from the plan");
    // Only the three standard files (and the one ls reads) are open.
    EXPECT_LE(lines.size(), 7u + 4u) << readFile(dir_ + "/out");
    struct stat sb;
    ASSERT_EQ(::stat((dir_ + "/out").c_str(), &sb), 0);
    EXPECT_EQ(sb.st_uid, who_.uid);
    // The umask 027 takes nothing from 0600, so the expected mode is 0600 itself.
    EXPECT_EQ(sb.st_mode & 0777, 0600u & ~027u);
}

TEST_F(TaskLaunchTest, AProgramWithoutASlashIsFoundInTheTasksPath) {
    TaskLaunch p = plan("echo found");
    // The first two directories hold no sh, so the launch has to go past two failed candidates
    // before /bin/sh runs.
    p.env = {"PATH=/nonexistent:" + String(dir_.c_str()) + ":/bin"};
    p.argv[0] = "sh";
    p.programs = TaskLaunch::candidates("sh", p.env);
    const int st = run(p);
    ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
    EXPECT_EQ(readFile(dir_ + "/out"), "found\n");
}

// A standard file may be a descriptor of the launcher's (here a pipe it
// reads), in the launcher's own process group when asked.
TEST_F(TaskLaunchTest, AStandardFileMayBeADescriptorOfTheLaunchers) {
    int fds[2];
    // With O_CLOEXEC the pipe's original descriptors do not survive the exec, which the count of 4
    // below depends on.
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    TaskLaunch p = plan("echo via the pipe; ps -o pgid= -p $$; ls /proc/self/fd | wc -l");
    p.ownGroup = false;
    p.errorToOutput = false;
    p.std[1].fd = fds[1];
    p.std[2].path = "/dev/null";
    p.std[2].flags = O_WRONLY;
    const int st = run(p);
    ::close(fds[1]);
    std::string text;
    char buf[256];
    // The read ends at end of file, which needs the write end closed here first and the child
    // gone. As run() waits for the child before anything is read, the script's output has to fit
    // in the pipe's buffer.
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
    ::close(fds[0]);
    ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st << text;
    std::istringstream in(text);
    std::string line, pgid, count;
    std::getline(in, line);
    in >> pgid >> count;
    EXPECT_EQ(line, "via the pipe");
    EXPECT_EQ(pgid, std::to_string(::getpgrp()));
    // 0, 1, 2 and the directory ls reads.
    EXPECT_EQ(count, "4");
}

TEST_F(TaskLaunchTest, AFailedStepIsNamedAndTheChildEnds) {
    struct Case {
        const char* what;
        int step;
        int err;
    };
    // EACCES for stdin shows that the file is opened with the owner's ids, since root could read
    // it. The root case expects a plan with uid 0 to be refused at the exec step with EPERM.
    const Case cases[] = {
        {"program", TaskLaunch::kExec, ENOENT},  {"directory", TaskLaunch::kDirectory, ENOENT},
        {"stdout", TaskLaunch::kStdout, ENOENT}, {"stdin", TaskLaunch::kStdin, EACCES},
        {"root", TaskLaunch::kExec, EPERM},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new plan for each case, so that one case's change does not carry over to the next.
        TaskLaunch p = plan("echo should not run");
        const std::string what = c.what;
        // argv[0] stays "/bin/sh" here; the case fails because what is executed comes from
        // `programs`.
        if (what == "program") p.programs = TaskLaunch::candidates("/nonexistent/sh", p.env);
        if (what == "directory") p.directory = (dir_ + "/gone").c_str();
        // O_CREAT makes a missing file but not a missing directory, hence ENOENT.
        if (what == "stdout") p.std[1].path = (dir_ + "/gone/out").c_str();
        if (what == "stdin") {
            // A file the owner may not read, though root may.
            std::ofstream(dir_ + "/secret") << "x";
            ::chmod((dir_ + "/secret").c_str(), 0600);
            p.std[0].path = (dir_ + "/secret").c_str();
            p.std[1].path = "/dev/null";
        }
        if (what == "root") p.uid = p.gid = 0, p.groups = {0};
        const int st = run(p);
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 255) << st;
        EXPECT_EQ(p.failed, c.step);
        EXPECT_EQ(p.failedErrno, c.err);
    }
}

TEST(TaskLaunchCandidates, ThePathIsSearchedOnlyForABareName) {
    struct Case {
        const char* program;
        std::vector<String> env;
        std::vector<String> want;
    };
    // An empty PATH element means the current directory: "/a::/b" gives /a/sh, ./sh, /b/sh. The
    // bare name is tried last, a missing PATH leaves ./sh and sh, and of two PATH entries the
    // later one counts.
    const Case cases[] = {
        {"/bin/sh", {"PATH=/usr/bin"}, {"/bin/sh"}},
        {"./run", {"PATH=/usr/bin"}, {"./run"}},
        {"sh", {"PATH=/usr/bin:/bin"}, {"/usr/bin/sh", "/bin/sh", "sh"}},
        {"sh", {"PATH=/a::/b"}, {"/a/sh", "./sh", "/b/sh", "sh"}},
        {"sh", {"HOME=/h"}, {"./sh", "sh"}},
        {"sh", {"PATH=/first", "PATH=/last"}, {"/last/sh", "sh"}},
    };
    for (const Case& c : cases) EXPECT_EQ(TaskLaunch::candidates(c.program, c.env), c.want) << c.program;
}
