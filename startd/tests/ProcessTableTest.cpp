// The process table over fixture "/proc" trees: the command name between
// the first "(" and the last ")", torn and vanished processes left out of
// the sample without failing it, a starter's tree summed, and the samples
// of the starters' trees that pass over what is known to lie outside them,
// or, where the kernel lists each thread's children, read those trees only.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "starters/ProcessTable.h"

namespace {

struct FakeProc {
    std::string root;
    FakeProc() {
        char tmpl[] = "/tmp/wqproctab.XXXXXX";
        root = ::mkdtemp(tmpl);
        ::mkdir((root + "/proc").c_str(), 0755);
    }
    ~FakeProc() { std::system(("rm -rf " + root).c_str()); }
    // A process that ended and a new one with its pid: a new entry. The
    // old one is moved aside, not removed, so that the new one cannot get
    // its inode number (procfs does not give one out again soon).
    void reuse(const std::string& name, const std::string& stat) {
        ::rename((root + "/proc/" + name).c_str(), (root + "/proc/old" + name).c_str());
        entry(name, stat);
    }
    void entry(const std::string& name, const std::string& stat) {
        const std::string dir = root + "/proc/" + name;
        ::mkdir(dir.c_str(), 0755);
        if (!stat.empty()) std::ofstream(dir + "/stat") << stat;
    }
    // The list of the children thread `tid` of process `pid` made.
    void children(int pid, int tid, const std::string& list) {
        const std::string dir = root + "/proc/" + std::to_string(pid) + "/task";
        ::mkdir(dir.c_str(), 0755);
        ::mkdir((dir + "/" + std::to_string(tid)).c_str(), 0755);
        std::ofstream(dir + "/" + std::to_string(tid) + "/children") << list;
    }
    // A stat line: pid, name, state, parent, user and system ticks, the
    // children's ticks; the other fields 0, 52 in all.
    static std::string line(int pid, const std::string& comm, char state, int ppid, long ut, long st, long cut = 0,
                            long cst = 0, int fields = 52) {
        std::string s = std::to_string(pid) + " (" + comm + ") " + state + " " + std::to_string(ppid);
        for (int i = 4; i < fields; ++i) {
            long v = 0;
            if (i == 9) v = 7;  // minor faults
            if (i == 13) v = ut;
            if (i == 14) v = st;
            if (i == 15) v = cut;
            if (i == 16) v = cst;
            s += " " + std::to_string(v);
        }
        return s + "\n";
    }
};

long usec(const struct timeval& t) {
    return t.tv_sec * 1000000L + t.tv_usec;
}

TEST(ProcessTable, NamesWithBlanksAndParenthesesDoNotShiftTheFields) {
    struct Case {
        std::string comm;
        std::string expect;
    };
    for (const Case& c : {Case{"bash", "bash"}, Case{"a b c", "a b c"}, Case{"x) (y", "x) (y"}, Case{"((", "(("},
                          Case{"a-very-long-command-name", "a-very-long-com"}}) {
        ProcInfo p;
        ASSERT_TRUE(ProcessTable::parseStat(FakeProc::line(42, c.comm, 'R', 7, 250, 30), p)) << c.comm;
        EXPECT_EQ(p.pid, 42) << c.comm;
        EXPECT_EQ(p.comm, c.expect);
        EXPECT_EQ(p.state, 'R') << c.comm;
        EXPECT_EQ(p.ppid, 7) << c.comm;
        EXPECT_EQ(p.utime, 250) << c.comm;
        EXPECT_EQ(p.stime, 30) << c.comm;
        EXPECT_EQ(p.minflt, 7u) << c.comm;
    }
}

TEST(ProcessTable, TornLinesAreRefused) {
    ProcInfo p;
    EXPECT_FALSE(ProcessTable::parseStat("", p));
    EXPECT_FALSE(ProcessTable::parseStat("12 (no end R 1 0", p));
    // 40 items: one short.
    EXPECT_FALSE(ProcessTable::parseStat(FakeProc::line(12, "x", 'S', 1, 0, 0, 0, 0, 40), p));
    EXPECT_TRUE(ProcessTable::parseStat(FakeProc::line(12, "x", 'S', 1, 0, 0, 0, 0, 41), p));
}

TEST(ProcessTable, ZombiesAndTheKernelHaveTheirNames) {
    ProcInfo z;
    ASSERT_TRUE(ProcessTable::parseStat(FakeProc::line(9, "gone", 'Z', 1, 0, 0), z));
    EXPECT_EQ(z.name(), "*zombie*");
    ProcInfo k;
    ASSERT_TRUE(ProcessTable::parseStat(FakeProc::line(0, "sched", 'S', 0, 0, 0), k));
    EXPECT_EQ(k.name(), "*kernel*");
}

TEST(ProcessTable, TicksBecomeSecondsAndMicroseconds) {
    struct timeval t = ProcessTable::ticks(250, 100);
    EXPECT_EQ(t.tv_sec, 2);
    EXPECT_EQ(t.tv_usec, 500000);
}

TEST(ProcessTable, AVanishedOrTornProcessIsLeftOutAndTheSampleGoesOn) {
    FakeProc f;
    f.entry("1", FakeProc::line(1, "init", 'S', 0, 1, 1));
    f.entry("22", "");                                         // vanished: no stat file
    f.entry("23", "23 (torn");                                 // torn mid-write
    f.entry("self", FakeProc::line(5, "self", 'S', 1, 0, 0));  // not a pid
    f.entry(".24", FakeProc::line(24, "dotted", 'S', 1, 0, 0));
    ProcessTable t(f.root.c_str());
    ASSERT_TRUE(t.walk_tree());
    EXPECT_EQ(t.sample().size(), 2u);
    EXPECT_EQ(t.skipped(), 2);
    ProcessTable missing("/nonexistent-root");
    EXPECT_FALSE(missing.walk_tree());
}

TEST(ProcessTable, AStartersTreeIsSummedAndOthersAreNot) {
    const long clk = ::sysconf(_SC_CLK_TCK);
    FakeProc f;
    // Starter 10 (its ended children used 5 ticks); its child 11 with a
    // child 12 of its own; 13 belongs to another tree.
    f.entry("10", FakeProc::line(10, "Waveq_starter", 'S', 1, 3, 1, 4, 1));
    f.entry("11", FakeProc::line(11, "job (main)", 'R', 10, 2 * clk, clk, clk, 0));
    f.entry("12", FakeProc::line(12, "worker", 'R', 11, clk, 0));
    f.entry("13", FakeProc::line(13, "other", 'R', 1, 100 * clk, 0));
    ProcessTable t(f.root.c_str());
    ASSERT_TRUE(t.walk_tree());
    Rusage starter;
    Rusage job;
    t.collect_job_usage(10, starter, job);
    EXPECT_EQ(usec(starter.usage.ru_utime), usec(ProcessTable::ticks(3, clk)));
    // The starter's ended children (4 + 1 ticks), 11 (3 s, and its ended
    // child's 1 s) and 12 (1 s); 13 not.
    const long want = usec(ProcessTable::ticks(4, clk)) + usec(ProcessTable::ticks(1, clk)) + 5000000L;
    EXPECT_EQ(usec(job.usage.ru_utime) + usec(job.usage.ru_stime), want);
    Rusage none_s;
    Rusage none_j;
    t.collect_job_usage(999, none_s, none_j);
    EXPECT_EQ(usec(none_j.usage.ru_utime), 0);
}

long jobUsec(const ProcessTable& t, int starter) {
    Rusage s;
    Rusage j;
    t.collect_job_usage(starter, s, j);
    return usec(j.usage.ru_utime) + usec(j.usage.ru_stime);
}

// The start daemon 5 below the master 4 below init; starter 10 below the
// daemon; 20 and 21 elsewhere on the machine.
void machine(FakeProc& f, long clk) {
    f.entry("1", FakeProc::line(1, "init", 'S', 0, 1, 1));
    f.entry("4", FakeProc::line(4, "Waveq_master", 'S', 1, 0, 0));
    f.entry("5", FakeProc::line(5, "Waveq_startd", 'S', 4, 0, 0));
    f.entry("10", FakeProc::line(10, "Waveq_starter", 'S', 5, 0, 0));
    f.entry("11", FakeProc::line(11, "job", 'R', 10, clk, 0));
    f.entry("20", FakeProc::line(20, "build", 'R', 1, 50 * clk, 0));
    f.entry("21", FakeProc::line(21, "cc1plus", 'R', 20, 9 * clk, 0));
}

TEST(ProcessTable, TheTreesSampleReadsWhatIsOutsideOnlyOnce) {
    const long clk = ::sysconf(_SC_CLK_TCK);
    FakeProc f;
    machine(f, clk);
    ProcessTable t(f.root.c_str());
    const std::vector<int> roots{5, 10};
    ASSERT_TRUE(t.walk_trees(roots));
    EXPECT_EQ(t.sample().size(), 7u);
    EXPECT_EQ(t.passed(), 0);
    EXPECT_EQ(jobUsec(t, 10), 1000000L);
    // Init, the master and the two outside processes are passed over;
    // the daemon, the starter and its task are read again, and a new
    // task below the starter, and a new process below the build, are read.
    f.entry("12", FakeProc::line(12, "worker", 'R', 11, 2 * clk, 0));
    f.entry("22", FakeProc::line(22, "as", 'R', 21, clk, 0));
    f.entry("11", FakeProc::line(11, "job", 'R', 10, 3 * clk, 0));
    ASSERT_TRUE(t.walk_trees(roots));
    EXPECT_EQ(t.passed(), 4);
    EXPECT_EQ(t.sample().size(), 5u);
    EXPECT_EQ(jobUsec(t, 10), 5000000L);
    // The new outside process is known from now on.
    ASSERT_TRUE(t.walk_trees(roots));
    EXPECT_EQ(t.passed(), 5);
    EXPECT_EQ(jobUsec(t, 10), 5000000L);
}

TEST(ProcessTable, TheTreesSampleSumsWhatTheWholeSampleSums) {
    const long clk = ::sysconf(_SC_CLK_TCK);
    FakeProc f;
    machine(f, clk);
    ProcessTable t(f.root.c_str());
    const std::vector<int> roots{5, 10};
    ASSERT_TRUE(t.walk_trees(roots));
    // An outside process ends and its pid comes back below the starter:
    // a new entry is read, never passed over.
    f.reuse("21", FakeProc::line(21, "reused", 'R', 11, 4 * clk, 0));
    // The task's child leaves the tree (its parent ended, init took it):
    // no longer the step's, as in a whole sample.
    f.entry("13", FakeProc::line(13, "daemonised", 'S', 11, 2 * clk, 0));
    ASSERT_TRUE(t.walk_trees(roots));
    EXPECT_EQ(jobUsec(t, 10), 7000000L);
    f.entry("13", FakeProc::line(13, "daemonised", 'S', 1, 2 * clk, 0));
    ASSERT_TRUE(t.walk_trees(roots));
    EXPECT_EQ(jobUsec(t, 10), 5000000L);
    ProcessTable whole(f.root.c_str());
    ASSERT_TRUE(whole.walk_tree());
    EXPECT_EQ(whole.passed(), 0);
    EXPECT_EQ(jobUsec(whole, 10), 5000000L);
}

TEST(ProcessTable, AStarterTakenBackAfterARestartIsReadWithItsTree) {
    const long clk = ::sysconf(_SC_CLK_TCK);
    FakeProc f;
    machine(f, clk);
    // Starter 30 outlived the last daemon; init took it, with its task.
    f.entry("30", FakeProc::line(30, "Waveq_starter", 'S', 1, 0, 0));
    f.entry("31", FakeProc::line(31, "job", 'R', 30, 6 * clk, 0));
    ProcessTable t(f.root.c_str());
    ASSERT_TRUE(t.walk_trees({5}));
    ASSERT_TRUE(t.walk_trees({5}));
    EXPECT_EQ(jobUsec(t, 30), 0);
    // Its step is rebuilt: a root known outside reads everything again.
    ASSERT_TRUE(t.walk_trees({5, 30}));
    EXPECT_EQ(t.passed(), 0);
    EXPECT_EQ(jobUsec(t, 30), 6000000L);
    ASSERT_TRUE(t.walk_trees({5, 30}));
    EXPECT_EQ(jobUsec(t, 30), 6000000L);
    EXPECT_GT(t.passed(), 0);
}

TEST(ProcessTable, WithChildrenListsOnlyTheTreesAreRead) {
    const long clk = ::sysconf(_SC_CLK_TCK);
    FakeProc f;
    machine(f, clk);
    // The daemon's second thread started the starter; the starter's task
    // 11 has a child 12 made by its main thread; 20's line is torn, which
    // a read of it would count.
    f.entry("12", FakeProc::line(12, "worker", 'R', 11, 2 * clk, 0));
    f.entry("20", "20 (build) R");
    for (int pid : {1, 4, 20, 21}) f.children(pid, pid, "");
    f.children(5, 5, "");
    f.children(5, 6, "10 ");
    f.children(10, 10, "11 ");
    f.children(11, 11, "12 ");
    f.children(12, 12, "");
    ProcessTable t(f.root.c_str());
    ASSERT_TRUE(t.walk_trees({5, 10}));
    std::vector<int> pids;
    for (const ProcInfo& p : t.sample()) pids.push_back(p.pid);
    std::sort(pids.begin(), pids.end());
    EXPECT_EQ(pids, (std::vector<int>{5, 10, 11, 12}));
    EXPECT_EQ(t.skipped(), 0);
    EXPECT_EQ(jobUsec(t, 10), 3000000L);
    // The daemon's own lists are not read: what lies below it is found
    // through the starters, its other roots.
    f.children(5, 6, "10 14 ");
    f.entry("14", FakeProc::line(14, "Waveq_starter", 'S', 5, 0, 0));
    ASSERT_TRUE(t.walk_trees({5, 10}, 5));
    pids.clear();
    for (const ProcInfo& p : t.sample()) pids.push_back(p.pid);
    std::sort(pids.begin(), pids.end());
    EXPECT_EQ(pids, (std::vector<int>{5, 10, 11, 12}));
    EXPECT_EQ(jobUsec(t, 10), 3000000L);
    ASSERT_TRUE(t.walk_trees({5, 10}));
    EXPECT_EQ(t.sample().size(), 5u);
    // A listed child that has ended is left out; the sample goes on.
    f.children(11, 11, "12 13 ");
    ASSERT_TRUE(t.walk_trees({5, 10}));
    EXPECT_EQ(t.skipped(), 1);
    EXPECT_EQ(jobUsec(t, 10), 3000000L);
}

// The thread count of a stat line: 0 when the fake line has none.
std::string with_threads(std::string line, int threads) {
    std::vector<std::string> w;
    const size_t close = line.rfind(')');
    std::string head = line.substr(0, close + 1);
    std::istringstream rest(line.substr(close + 1));
    for (std::string t; rest >> t;) w.push_back(t);
    w[17] = std::to_string(threads);  // field 19: after the state, numbered from 2
    for (const std::string& t : w) head += " " + t;
    return head + "\n";
}

// A process of one live thread is known by that thread's list alone; with
// more threads, or a main thread that ended (a zombie), every thread's.
TEST(ProcessTable, AProcessOfOneThreadIsReadByItsMainThreadsList) {
    const long clk = ::sysconf(_SC_CLK_TCK);
    FakeProc f;
    machine(f, clk);
    ProcInfo p;
    ASSERT_TRUE(ProcessTable::parseStat(with_threads(FakeProc::line(11, "job", 'R', 10, clk, 0), 3), p));
    EXPECT_EQ(p.threads, 3);
    f.entry("12", FakeProc::line(12, "worker", 'R', 11, 2 * clk, 0));
    f.entry("13", FakeProc::line(13, "helper", 'R', 11, 4 * clk, 0));
    f.children(5, 5, "10 ");
    f.children(10, 10, "11 ");
    f.children(11, 11, "12 ");
    f.children(11, 99, "13 ");
    f.children(12, 12, "");
    f.children(13, 13, "");
    auto sampled = [&] {
        ProcessTable t(f.root.c_str());
        EXPECT_TRUE(t.walk_trees({5, 10}, 5));
        std::vector<int> pids;
        for (const ProcInfo& q : t.sample()) pids.push_back(q.pid);
        std::sort(pids.begin(), pids.end());
        return pids;
    };
    // The line says one thread: thread 99's list is not read (a live
    // process would have no such thread).
    f.entry("11", with_threads(FakeProc::line(11, "job", 'R', 10, clk, 0), 1));
    EXPECT_EQ(sampled(), (std::vector<int>{5, 10, 11, 12}));
    f.entry("11", with_threads(FakeProc::line(11, "job", 'R', 10, clk, 0), 2));
    EXPECT_EQ(sampled(), (std::vector<int>{5, 10, 11, 12, 13}));
    f.entry("11", with_threads(FakeProc::line(11, "job", 'Z', 10, clk, 0), 1));
    EXPECT_EQ(sampled(), (std::vector<int>{5, 10, 11, 12, 13}));
}

TEST(ProcessTable, WithoutChildrenListsTheDirectoryIsRead) {
    const long clk = ::sysconf(_SC_CLK_TCK);
    FakeProc f;
    machine(f, clk);
    // A task directory without the children lists (an older kernel).
    ::mkdir((f.root + "/proc/5/task").c_str(), 0755);
    ::mkdir((f.root + "/proc/5/task/5").c_str(), 0755);
    ProcessTable t(f.root.c_str());
    ASSERT_TRUE(t.walk_trees({5, 10}));
    EXPECT_EQ(t.sample().size(), 7u);
    EXPECT_EQ(jobUsec(t, 10), 1000000L);
}

TEST(ProcessTable, TheTreeBelowThisProcessIsFoundInTheRealProcessDirectory) {
    int hold[2];
    int said[2];
    ASSERT_EQ(::pipe(hold), 0);
    ASSERT_EQ(::pipe(said), 0);
    // A child and its own child, both waiting until the pipe closes.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(hold[1]);
        const pid_t grandchild = ::fork();
        if (grandchild == 0) {
            char c;
            (void)!::read(hold[0], &c, 1);
            ::_exit(0);
        }
        (void)!::write(said[1], &grandchild, sizeof grandchild);
        char c;
        (void)!::read(hold[0], &c, 1);
        ::waitpid(grandchild, nullptr, 0);
        ::_exit(0);
    }
    ::close(hold[0]);
    ::close(said[1]);
    pid_t grandchild = -1;
    ASSERT_EQ(::read(said[0], &grandchild, sizeof grandchild), static_cast<ssize_t>(sizeof grandchild));
    ProcessTable t("/");
    const bool sampled = t.walk_trees({static_cast<int>(::getpid())});
    ::close(hold[1]);
    ::close(said[0]);
    ::waitpid(child, nullptr, 0);
    ASSERT_TRUE(sampled);
    std::vector<int> pids;
    for (const ProcInfo& p : t.sample()) pids.push_back(p.pid);
    EXPECT_NE(std::find(pids.begin(), pids.end(), static_cast<int>(::getpid())), pids.end());
    EXPECT_NE(std::find(pids.begin(), pids.end(), static_cast<int>(child)), pids.end());
    EXPECT_NE(std::find(pids.begin(), pids.end(), static_cast<int>(grandchild)), pids.end());
    // Init is outside this tree, on any kernel.
    EXPECT_EQ(std::find(pids.begin(), pids.end(), 1), pids.end());
}

}  // namespace
