// A new master finds the daemons an ended master left by the port they
// listen on and stops only its own kind of them: root's, running the
// configured program, with no live master as parent. The process table is
// a fixture under a root of its own; the stop runs against real children.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "LeftDaemons.h"

namespace {

// Builds a small process table in a temporary directory and runs the master's search for left-over
// daemons against it. SetUp writes socket tables whose rows end in an inode, and process
// directories whose fd links name the same inodes, so a port leads to an inode and the inode to a
// pid. The first two tests hand that root to the lookup and to the left-over check. The last needs
// no fixture: it forks real children and times how they are stopped.
struct FakeProc : ::testing::Test {
    std::string root;
    void SetUp() override {
        char tmpl[] = "/tmp/wq_leftdaemons_XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        root = tmpl;
        mkdirs("proc/net");
        // 127.0.0.2:9605 and *:9606 listen, 127.0.0.3:9605 listens too, and a
        // connection from port 9607 is no listener.
        write("proc/net/tcp",
              "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
              "   0: 0200007F:2585 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 1001 1\n"
              "   1: 00000000:2586 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 1002 1\n"
              "   2: 0300007F:2585 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 1003 1\n"
              "   3: 0200007F:2587 0200007F:2585 01 00000000:00000000 00:00000000 00000000     0        0 1004 1\n");
        // Ports are in hex: 2588 is 9608. This wildcard listener exists only in the IPv6 table, so
        // finding its holder, pid 103, proves that table is read too.
        write("proc/net/tcp6",
              "  sl  local_address                         remote_address                        st tx_queue "
              "rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
              "   0: 00000000000000000000000000000000:2588 00000000000000000000000000000000:0000 0A 00000000:00000000 "
              "00:00000000 00000000     0        0 1005 1\n");
        write("bin/Waveq_schedd", "");
        write("bin/Waveq_master", "");
        write("bin/other", "");
        // Pids 100 to 103 hold one listening inode each. Pid 103 also holds 1004, the connected
        // socket, which must not make it the listener of port 9607.
        process(100, 1, 0, "bin/Waveq_schedd", {"socket:[1001]", "/dev/null"});
        process(101, 1, 0, "bin/Waveq_schedd", {"socket:[1002]"});
        process(102, 1, 0, "bin/Waveq_schedd", {"socket:[1003]"});
        process(103, 1, 0, "bin/Waveq_schedd", {"socket:[1004]", "socket:[1005]"});
        // Pids 200 to 204 serve the left-over check: a running master, its child, a daemon of uid
        // 1000, a root process of another program, and 204, which meets every condition.
        process(200, 1, 0, "bin/Waveq_master", {});
        process(201, 200, 0, "bin/Waveq_schedd", {});
        process(202, 1, 1000, "bin/Waveq_schedd", {});
        process(203, 1, 0, "bin/other", {});
        process(204, 1, 0, "bin/Waveq_schedd", {});
    }
    void TearDown() override {
        const pid_t p = ::fork();
        if (p == 0) {
            ::execl("/bin/rm", "rm", "-rf", root.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        int status = 0;
        ::waitpid(p, &status, 0);
    }
    // Makes every directory on the path in turn: "proc/100/fd" gives proc, proc/100 and
    // proc/100/fd. The result of mkdir is ignored because earlier calls may have made the upper
    // levels.
    void mkdirs(const std::string& rel) {
        std::string path = root;
        size_t at = 0;
        while (at != std::string::npos) {
            const size_t next = rel.find('/', at);
            path = root + "/" + rel.substr(0, next);
            ::mkdir(path.c_str(), 0755);
            // npos must be kept as it is: npos + 1 wraps to 0 and the loop would start over
            // without end.
            at = next == std::string::npos ? next : next + 1;
        }
    }
    // The stream is a temporary, so the file is flushed and closed when the statement ends and can
    // be read at once.
    void write(const std::string& rel, const std::string& text) {
        const size_t slash = rel.rfind('/');
        if (slash != std::string::npos) mkdirs(rel.substr(0, slash));
        std::ofstream(root + "/" + rel) << text;
    }
    void process(int pid, int ppid, int uid, const std::string& exe, const std::vector<std::string>& fds) {
        const std::string dir = "proc/" + std::to_string(pid);
        mkdirs(dir + "/fd");
        write(dir + "/status", "Name:\tx\nPPid:\t" + std::to_string(ppid) + "\nUid:\t" + std::to_string(uid) + "\t" +
                                   std::to_string(uid) + "\t" + std::to_string(uid) + "\t" + std::to_string(uid) +
                                   "\n");
        // The target is absolute and below root, so the tests must name programs as root +
        // "/bin/..." for the link to match.
        ASSERT_EQ(::symlink((root + "/" + exe).c_str(), (root + "/" + dir + "/exe").c_str()), 0);
        // The link text is all that counts: "socket:[1001]" names no file, and the link is left
        // dangling as the kernel's own form has no path either.
        for (size_t i = 0; i < fds.size(); ++i)
            ASSERT_EQ(::symlink(fds[i].c_str(), (root + "/" + dir + "/fd/" + std::to_string(i)).c_str()), 0);
    }
};

TEST_F(FakeProc, TheListenerOfAPortIsFoundByTheSocketItHolds) {
    struct Case {
        const char* address;
        int port;
        std::vector<pid_t> pids;
    };
    for (const Case& c : {Case{"127.0.0.2", 9605, {100}}, Case{"127.0.0.3", 9605, {102}}, Case{"", 9605, {}},
                          Case{"127.0.0.2", 9606, {101}}, Case{"127.0.0.2", 9607, {}}, Case{"127.0.0.2", 9608, {103}},
                          Case{"127.0.0.2", 0, {}}}) {
        std::vector<pid_t> got = master::listener_pids(root.c_str(), c.address, c.port);
        std::sort(got.begin(), got.end());
        EXPECT_EQ(got, c.pids) << c.address << ":" << c.port;
    }
}

TEST_F(FakeProc, OnlyRootsDaemonOfTheConfiguredProgramWithoutALiveMasterIsLeftOver) {
    const std::string schedd = root + "/bin/Waveq_schedd";
    const std::string masterExe = root + "/bin/Waveq_master";
    struct Case {
        int pid;
        bool left;
        const char* why;
    };
    // Each refused pid fails for a different reason, and the reported text must contain the given
    // words. For 203 only "not " is compared, as the rest may vary with the temporary root.
    for (const Case& c : {Case{204, true, ""}, Case{201, false, "its master (pid 200) still runs"},
                          Case{202, false, "it runs as uid 1000, not 0"}, Case{203, false, "not "},
                          Case{999, false, "it is not in the process table"}}) {
        String why;
        EXPECT_EQ(master::left_by_ended_master(root.c_str(), c.pid, schedd.c_str(), 0, masterExe.c_str(), &why), c.left)
            << c.pid;
        EXPECT_NE(std::string(why.c_str()).find(c.why), std::string::npos) << c.pid << ": " << why.c_str();
    }
    // Another program configured: the same process is not it.
    EXPECT_FALSE(master::left_by_ended_master(root.c_str(), 204, (root + "/bin/other").c_str(), 0, masterExe.c_str()));
}

TEST(LeftDaemonStop, AnOrderlyDaemonEndsOnSigtermOneThatIgnoresItIsKilled) {
    for (bool ignores : {false, true}) {
        const pid_t p = ::fork();
        ASSERT_GE(p, 0);
        if (p == 0) {
            ::setpgid(0, 0);
            // An ignored SIGTERM is discarded by the kernel, so only SIGKILL can end this child.
            if (ignores) ::signal(SIGTERM, SIG_IGN);
            for (;;) ::pause();
        }
        // Until the child is in its group and has its disposition.
        for (int i = 0; i < 200 && ::getpgid(p) != p; ++i) ::usleep(5000);
        ::usleep(50000);
        const auto t0 = std::chrono::steady_clock::now();
        // The child is not reaped yet, so once dead it remains a zombie. The stop must still
        // report success and leave the exit status for the waitpid below.
        EXPECT_TRUE(master::stop_left_daemon(p, 500)) << ignores;
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
        int status = 0;
        ASSERT_EQ(::waitpid(p, &status, 0), p);
        ASSERT_TRUE(WIFSIGNALED(status));
        EXPECT_EQ(WTERMSIG(status), ignores ? SIGKILL : SIGTERM);
        if (ignores) {
            // The grace period is 500 ms; the bound of 450 leaves some slack while still proving
            // that SIGKILL did not come at once.
            EXPECT_GE(ms.count(), 450);
        }
    }
    // Pids 1 and 0 must be refused: kill() takes 0 as the caller's own process group, and -1, the
    // group form of 1, as every process it may signal.
    EXPECT_FALSE(master::stop_left_daemon(1, 10));
    EXPECT_FALSE(master::stop_left_daemon(0, 10));
}

}  // namespace
