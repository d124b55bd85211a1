// What the start daemon does with what ended starters leave: their own
// log files are appended to the starters' log (which rotates like every
// log) and removed, also at start-up for starters that ended while no
// daemon ran; and the directories of steps that no status file names any
// more are removed at start-up and at the end. A starter's log that comes
// late is waited for a little; none is read through a link.
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "LogCapture.h"
#include "StartdTestTools.h"
#include "starters/ExecuteDir.h"
#include "starters/StarterLogs.h"

namespace {

using startdtest::exists;
using startdtest::read_file;

void write_file(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::trunc) << text;
}

// A pid that no process has now: a child's, once reaped.
int ended_pid() {
    const pid_t p = ::fork();
    if (p == 0) ::_exit(0);
    int status = 0;
    ::waitpid(p, &status, 0);
    return static_cast<int>(p);
}

struct TempDir : startdtest::ScratchDir {
    TempDir() : ScratchDir("/tmp/wq_starterlogs_") {}
};

using StarterLogs = TempDir;

TEST_F(StarterLogs, AnEndedStartersFilesAreAppendedOldFirstAndRemoved) {
    const std::string log = dir + "/StarterLog";
    write_file(log, "before\n");
    write_file(log + ".41.old", "old lines\n");
    write_file(log + ".41", "new lines\n");
    write_file(log + ".42", "another starter\n");
    EXPECT_EQ(startd::merge_starter_log(log.c_str(), 41, 0), 2);
    EXPECT_EQ(read_file(log), "before\nold lines\nnew lines\n");
    EXPECT_FALSE(exists(log + ".41"));
    EXPECT_FALSE(exists(log + ".41.old"));
    EXPECT_TRUE(exists(log + ".42"));
    // Nothing left of that starter: nothing to do.
    EXPECT_EQ(startd::merge_starter_log(log.c_str(), 41, 0), 0);
    EXPECT_EQ(startd::merge_starter_log("", 42, 0), 0);
    EXPECT_EQ(startd::merge_starter_log(log.c_str(), 0, 0), 0);
}

TEST_F(StarterLogs, TheStartersLogRotatesAtItsLimitWithOneOldCopy) {
    const std::string log = dir + "/StarterLog";
    for (int pid = 51; pid <= 53; ++pid) write_file(log + "." + std::to_string(pid), std::string(600, 'a' + pid - 51));
    for (int pid = 51; pid <= 53; ++pid) EXPECT_EQ(startd::merge_starter_log(log.c_str(), pid, 1000), 1);
    // 600 bytes each against 1000: every merge after the first rotates.
    EXPECT_EQ(read_file(log), std::string(600, 'c'));
    EXPECT_EQ(read_file(log + ".old"), std::string(600, 'b'));
}

TEST_F(StarterLogs, AtStartUpOnlyTheLogsOfStartersThatNoLongerRunAreMerged) {
    const std::string log = dir + "/StarterLog";
    const int gone = ended_pid();
    const int me = static_cast<int>(::getpid());
    write_file(log + "." + std::to_string(gone), "ended\n");
    write_file(log + "." + std::to_string(me) + ".old", "still running\n");
    write_file(log + ".old", "the starters' log's own old copy\n");
    write_file(log + ".x12", "not a starter's\n");
    write_file(dir + "/Other.12", "not a starter's\n");
    std::vector<int> pids = startd::starter_log_pids(log.c_str());
    std::sort(pids.begin(), pids.end());
    std::vector<int> want = {gone, me};
    std::sort(want.begin(), want.end());
    EXPECT_EQ(pids, want);
    EXPECT_EQ(startd::merge_ended_starter_logs(log.c_str(), 0), 1);
    EXPECT_EQ(read_file(log), "ended\n");
    EXPECT_FALSE(exists(log + "." + std::to_string(gone)));
    EXPECT_TRUE(exists(log + "." + std::to_string(me) + ".old"));
    EXPECT_TRUE(exists(log + ".x12"));
    EXPECT_TRUE(exists(dir + "/Other.12"));
}

TEST_F(StarterLogs, ALogThatComesLateIsMergedByALaterLookOneThatNeverComesIsGivenUp) {
    const std::string log = dir + "/StarterLog";
    write_file(log, "");
    {
        LogCapture capture(D_ALWAYS | D_STARTD);
        // Written while the merge looks: 150 ms after the first look.
        std::thread late([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(150));
            write_file(log + ".61.tmp", "late lines\n");
            ::rename((log + ".61.tmp").c_str(), (log + ".61").c_str());
        });
        EXPECT_EQ(startd::merge_starter_log(log.c_str(), 61, 0, 10, 100), 1);
        late.join();
        EXPECT_EQ(read_file(log), "late lines\n");
        // The ".old" file is looked for once.
        EXPECT_EQ(
            capture.count("Log file " + log + ".61.old does not exist, cannot merge with " + log + ". Retry count = 0"),
            1);
        EXPECT_GE(capture.count("Log file " + log + ".61 does not exist"), 1);
    }
    LogCapture capture(D_ALWAYS | D_STARTD);
    EXPECT_EQ(startd::merge_starter_log(log.c_str(), 62, 0, 10, 1), 0);
    for (int look = 0; look < 10; ++look)
        EXPECT_EQ(capture.count("Log file " + log + ".62 does not exist, cannot merge with " + log +
                                ". Retry count = " + std::to_string(look)),
                  1)
            << look;
    EXPECT_EQ(capture.count("Retry count = 10"), 0);
    EXPECT_EQ(read_file(log), "late lines\n");
}

TEST_F(StarterLogs, NoLinkOrPipeIsReadInPlaceOfAStartersLog) {
    const std::string log = dir + "/StarterLog";
    write_file(log, "");
    write_file(dir + "/secret", "not a log\n");
    ASSERT_EQ(::symlink((dir + "/secret").c_str(), (log + ".71").c_str()), 0);
    ASSERT_EQ(::mkfifo((log + ".72").c_str(), 0600), 0);
    EXPECT_EQ(startd::merge_starter_log(log.c_str(), 71, 0, 1, 0), 0);
    // A pipe with no writer would hold a reader that waits: it is not read.
    EXPECT_EQ(startd::merge_starter_log(log.c_str(), 72, 0, 1, 0), 0);
    EXPECT_EQ(read_file(log), "");
    EXPECT_EQ(read_file(dir + "/secret"), "not a log\n");
    EXPECT_TRUE(exists(log + ".71"));
}

ino_t inode_of(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

std::vector<std::string> names_in(const std::string& dir) {
    std::vector<std::string> out;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (dirent* e = ::readdir(d))
            if (e->d_name[0] != '.' || (std::string(e->d_name) != "." && std::string(e->d_name) != ".."))
                out.push_back(e->d_name);
        ::closedir(d);
    }
    std::sort(out.begin(), out.end());
    return out;
}

TEST_F(StarterLogs, AMergedLogIsEmptiedAndBecomesTheNextStartersOwn) {
    const std::string log = dir + "/StarterLog";
    write_file(log + ".81", "first starter\n");
    const ino_t first = inode_of(log + ".81");
    EXPECT_EQ(startd::merge_starter_log(log.c_str(), 81, 0), 1);
    EXPECT_EQ(read_file(log), "first starter\n");
    EXPECT_FALSE(exists(log + ".81"));
    EXPECT_EQ(startd::spare_starter_logs(log.c_str()), 1);
    // Nothing named like a starter's log is left: the spare is hidden.
    for (const std::string& name : names_in(dir)) EXPECT_NE(name.rfind("StarterLog.", 0), 0u) << name;
    // The next starter finds it in place, empty: the same inode.
    startd::place_starter_log(log.c_str(), 82);
    EXPECT_EQ(startd::spare_starter_logs(log.c_str()), 0);
    EXPECT_EQ(inode_of(log + ".82"), first);
    EXPECT_EQ(read_file(log + ".82"), "");
    // What it writes is merged like any starter's.
    write_file(log + ".82", "second starter\n");
    EXPECT_EQ(startd::merge_starter_log(log.c_str(), 82, 0), 1);
    EXPECT_EQ(read_file(log), "first starter\nsecond starter\n");
    EXPECT_EQ(startd::spare_starter_logs(log.c_str()), 1);
    startd::place_starter_log(log.c_str(), 83);
    EXPECT_EQ(inode_of(log + ".83"), first);
    // None kept: a starter makes its own.
    startd::place_starter_log(log.c_str(), 84);
    EXPECT_FALSE(exists(log + ".84"));
}

TEST_F(StarterLogs, AStarterThatMadeItsOwnLogKeepsItAndTheSpareWaits) {
    const std::string log = dir + "/StarterLog";
    write_file(log + ".91", "ended\n");
    EXPECT_EQ(startd::merge_starter_log(log.c_str(), 91, 0), 1);
    write_file(log + ".92", "already writing\n");
    startd::place_starter_log(log.c_str(), 92);
    EXPECT_EQ(read_file(log + ".92"), "already writing\n");
    EXPECT_EQ(startd::spare_starter_logs(log.c_str()), 1);
}

TEST_F(StarterLogs, AtMostSixtyFourSparesAreKeptAndOnlyRegularFilesOfTheirOwn) {
    const std::string log = dir + "/StarterLog";
    for (int pid = 100; pid < 170; ++pid) write_file(log + "." + std::to_string(pid), "x\n");
    // A log with a second name is merged but never handed on.
    ASSERT_EQ(::link((log + ".100").c_str(), (dir + "/other-name").c_str()), 0);
    for (int pid = 100; pid < 170; ++pid) EXPECT_EQ(startd::merge_starter_log(log.c_str(), pid, 0), 1) << pid;
    EXPECT_EQ(startd::spare_starter_logs(log.c_str()), 64);
    EXPECT_EQ(read_file(dir + "/other-name"), "x\n");
    int hidden = 0;
    for (const std::string& name : names_in(dir)) {
        EXPECT_NE(name.rfind("StarterLog.", 0), 0u) << name;
        if (name.rfind(".StarterLog.spare.", 0) == 0) ++hidden;
    }
    EXPECT_EQ(hidden, 64);
}

TEST_F(StarterLogs, AtStartUpTheSparesOfAnEarlierDaemonGoAndItsOwnStay) {
    const std::string log = dir + "/StarterLog";
    write_file(log + ".95", "ended\n");
    EXPECT_EQ(startd::merge_starter_log(log.c_str(), 95, 0), 1);
    write_file(dir + "/.StarterLog.spare.1.7", "");
    ASSERT_EQ(::symlink((dir + "/secret").c_str(), (dir + "/.StarterLog.spare.1.8").c_str()), 0);
    write_file(dir + "/secret", "not a log\n");
    startd::merge_ended_starter_logs(log.c_str(), 0);
    EXPECT_FALSE(exists(dir + "/.StarterLog.spare.1.7"));
    EXPECT_FALSE(exists(dir + "/.StarterLog.spare.1.8"));
    EXPECT_EQ(read_file(dir + "/secret"), "not a log\n");
    EXPECT_EQ(startd::spare_starter_logs(log.c_str()), 1);
    startd::place_starter_log(log.c_str(), 96);
    EXPECT_TRUE(exists(log + ".96"));
}

using StrayDirectories = TempDir;

TEST_F(StrayDirectories, OnlyStepDirectoriesThatNoStatusFileNamesGo) {
    struct Entry {
        const char* name;
        bool directory;
        bool stays;
    };
    const Entry entries[] = {
        {"node1.1.0", true, true},   // its status file is there: the step still runs
        {"node1.2.0", true, false},  // ended
        {"node1.3.0", true, true},   // asked to be kept
        {"terminated", true, true},  // not a step's
        {"notastep", true, true},    // not a step's
        {"node1.4.0", false, true},  // a file, not a directory
        {"job_status.node1.1.0", false, true},
    };
    for (const Entry& e : entries) {
        const std::string path = dir + "/" + e.name;
        if (e.directory) {
            ASSERT_EQ(::mkdir(path.c_str(), 0700), 0) << path;
            write_file(path + "/out", "x\n");
        } else {
            write_file(path, "x\n");
        }
    }
    // Made since the time given (by a step that has just arrived): kept.
    const long now = static_cast<long>(::time(nullptr));
    EXPECT_EQ(startd::remove_stray_step_directories(dir.c_str(), now - 3600, {"node1.3.0"}), 0);
    EXPECT_TRUE(exists(dir + "/node1.2.0"));
    EXPECT_EQ(startd::remove_stray_step_directories(dir.c_str(), now + 5, {"node1.3.0"}), 1);
    for (const Entry& e : entries) EXPECT_EQ(exists(dir + "/" + e.name), e.stays) << e.name;
    EXPECT_EQ(startd::remove_stray_step_directories((dir + "/missing").c_str(), 0), 0);
}

}  // namespace
