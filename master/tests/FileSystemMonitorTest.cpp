// The file-system monitors and thresholds through the measurement seam: a
// low value runs each threshold's low action once, a recovery its high
// action once; the Suspend threshold drains the daemons of the directories
// its file system holds and turns logging off and on again; directories on
// one file system share one monitor of each kind.
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "FileSystemMonitor.h"
#include "config/ConfigError.h"
#include "config/ConfigSnapshot.h"

namespace {

struct FakeMaster : ThreshholdActions {
    std::vector<std::string> calls;
    int logs = 1;
    void mail_to_admin(const String& subject, const String& text, int) override {
        calls.push_back(std::string("mail ") + subject.c_str());
        last = text.c_str();
    }
    void sendDrainCommand(int kind) override { calls.push_back("drain " + std::to_string(kind)); }
    void sendResumeCommand(int kind) override { calls.push_back("resume " + std::to_string(kind)); }
    int enableLogs(int on) override {
        calls.push_back("logs " + std::to_string(on));
        int was = logs;
        logs = on;
        return was;
    }
    void enableSavelogs(int on) override { calls.push_back("savelogs " + std::to_string(on)); }
    void enableAccounting(int on) override { calls.push_back("accounting " + std::to_string(on)); }
    void enableReservationAccounting(int on) override { calls.push_back("resacct " + std::to_string(on)); }
    void sigShutdown() override { calls.push_back("shutdown"); }
    std::string last;
};

// The measurement seam: free bytes (1-byte blocks) and inodes per path;
// paths under "/other" are another file system.
std::map<std::string, unsigned long long> g_free;
int fake_statfs(const char* path, FsStatus& out) {
    std::string p(path);
    out.blockSize = 1;
    out.freeBlocks = g_free[p.rfind("/other", 0) == 0 ? "other" : "main"];
    out.freeInodes = 1000000;
    out.fsid[0] = p.rfind("/other", 0) == 0 ? 2 : 1;
    return 0;
}

struct FsFixture : ::testing::Test {
    void SetUp() override {
        FileSystemMonitor::setStatfs(&fake_statfs);
        g_free = {{"main", 5000}, {"other", 5000}};
    }
    void TearDown() override { FileSystemMonitor::setStatfs(nullptr); }
    FakeMaster master;
};

TEST_F(FsFixture, ALowFileSystemRunsItsLowActionOnceAndItsHighActionOnceOnRecovery) {
    FsMonitorSettings s;
    s.minutes = 60;       // the test runs the checks itself
    s.size[1][0] = 1000;  // suspend below 1000, resume above 2000
    s.size[1][1] = 2000;
    s.log = "/var/log";
    s.spool = "/var/spool";
    s.execute = "/other/execute";
    s.size[0][0] = s.size[0][1] = -1;
    s.size[2][0] = s.size[2][1] = -1;
    for (auto& b : s.inode) b[0] = b[1] = -1;
    std::unique_ptr<FileSystemIntervalTimer> t(build_fs_monitors(s, master));
    ASSERT_NE(t, nullptr);
    // Two file systems: one size and one inode monitor each.
    ASSERT_EQ(t->monitors().size(), 4u);
    EXPECT_EQ(t->monitors()[0]->dirs().size(), 2u);
    EXPECT_TRUE(master.calls.empty());

    g_free["main"] = 500;
    t->work();
    t->work();  // still low: nothing more
    std::vector<std::string> low = {"drain 1", "mail Waveqor suspended", "logs 0"};
    EXPECT_EQ(master.calls, low);
    EXPECT_NE(master.last.find("has fallen below the specified lower Suspend threshhold of 1000 B"), std::string::npos)
        << master.last;
    EXPECT_NE(master.last.find("\nWaveqor logs are being stopped\nSchedd is being drained"), std::string::npos);

    master.calls.clear();
    g_free["main"] = 2000;  // at the bound: no action
    t->work();
    EXPECT_TRUE(master.calls.empty());
    g_free["main"] = 3000;
    t->work();
    t->work();
    std::vector<std::string> high = {"resume 1", "mail Waveqor resumed", "logs 1"};
    EXPECT_EQ(master.calls, high);

    // The other file system holds only the execute directory.
    master.calls.clear();
    g_free["other"] = 10;
    t->work();
    std::vector<std::string> other = {"drain 2", "mail Waveqor suspended"};
    EXPECT_EQ(master.calls, other);
}

TEST_F(FsFixture, ThresholdsFireOnStrictCrossingsWithHysteresis) {
    struct Case {
        long long low, high;
        std::vector<long long> values;
        std::string expected;  // L low action, H high action, . nothing
    };
    const Case cases[] = {
        {100, 200, {150, 90, 150, 210, 90}, ".L.HL"}, {100, 200, {100, 99, 200, 201}, ".L.H"},   {100, 200, {90}, "L"},
        {100, 200, {5000000000LL, 50}, ".L"},         {100, 50, {40, 60, 70, 120, 90}, "LH..L"},
    };
    struct Recorder : Threshhold {
        std::string* out;
        Recorder(long long l, long long h, ThreshholdActions& m, std::string* o)
            : Threshhold("x", "", l, h, m), out(o) {}
        void lowAction(const String&) override { *out += "L"; }
        void highAction(const String&) override { *out += "H"; }
    };
    for (const Case& c : cases) {
        std::string got;
        Recorder r(c.low, c.high, master, &got);
        for (long long v : c.values) {
            size_t before = got.size();
            r.check(v, String("d"));
            if (got.size() == before) got += ".";
        }
        EXPECT_EQ(got, c.expected) << c.low << " " << c.high;
    }
}

TEST_F(FsFixture, TerminateLogsWithLoggingOnRestoresItAndShutsDown) {
    master.logs = 0;
    TerminateThreshhold t("File System Size", "B", 100, 200, master);
    t.check(50, String("fs"));
    std::vector<std::string> want = {"logs 1", "logs 0", "mail Waveqor terminated", "shutdown"};
    EXPECT_EQ(master.calls, want);
    EXPECT_EQ(master.logs, 0);
}

}  // namespace

// Which directories are watched: saved logs only while log saving is on and
// SAVELOGS names them, the histories only where the schedule daemon runs and
// its accounting is on, the spool and execute directories where their daemon
// runs.
struct DirectoriesCase {
    const char* name;
    const char* machine;  // the machine stanza's lines
    FsMonitorSwitches on;
    const char* savelogs;
    const char* spool;
    const char* execute;
    const char* history;
    const char* reservationHistory;
};

class FsDirectories : public ::testing::TestWithParam<DirectoriesCase> {};

TEST_P(FsDirectories, FollowTheDaemonsAndTheSwitches) {
    const DirectoriesCase& c = GetParam();
    const std::string admin = std::string("node1: type = machine\n\tcentral_manager = true\n") + c.machine;
    ConfigErrors errors;
    auto snap = ConfigSnapshot::fromText(
        "SAVELOGS = /save\nLOG = /log\nSPOOL = /spool\nEXECUTE = /exec\nHISTORY = /hist/history\n"
        "RESERVATION_HISTORY = /rhist/reservation_history\n",
        admin, ReadOptions{}, errors);
    ASSERT_NE(snap, nullptr) << config_errors_text(errors).c_str();
    FsMonitorSettings f;
    fs_monitor_directories(snap->cluster(), snap->machineSettings("node1"), c.on, f);
    EXPECT_STREQ(f.log.c_str(), "/log");
    EXPECT_STREQ(f.savelogs.c_str(), c.savelogs);
    EXPECT_STREQ(f.spool.c_str(), c.spool);
    EXPECT_STREQ(f.execute.c_str(), c.execute);
    EXPECT_STREQ(f.history.c_str(), c.history);
    EXPECT_STREQ(f.reservationHistory.c_str(), c.reservationHistory);
}

constexpr FsMonitorSwitches kAllOn{true, true, true};

INSTANTIATE_TEST_SUITE_P(
    Cases, FsDirectories,
    ::testing::Values(
        DirectoriesCase{"AllOn", "", kAllOn, "/save", "/spool", "/exec", "/hist/", "/rhist/"},
        DirectoriesCase{"SavingOff", "", {false, true, true}, "", "/spool", "/exec", "/hist/", "/rhist/"},
        DirectoriesCase{"NoAccounting", "", {true, false, false}, "/save", "/spool", "/exec", "", ""},
        DirectoriesCase{"JobAccountingOnly", "", {true, true, false}, "/save", "/spool", "/exec", "/hist/", ""},
        DirectoriesCase{"ReservationsOnly", "", {true, false, true}, "/save", "/spool", "/exec", "", "/rhist/"},
        DirectoriesCase{"NoScheddHere", "\tSCHEDD_RUNS_HERE = false\n", kAllOn, "/save", "", "/exec", "", ""},
        DirectoriesCase{"NoStartdHere", "\tSTARTD_RUNS_HERE = false\n", kAllOn, "/save", "/spool", "", "/hist/",
                        "/rhist/"}),
    [](const ::testing::TestParamInfo<DirectoriesCase>& p) { return std::string(p.param.name); });
