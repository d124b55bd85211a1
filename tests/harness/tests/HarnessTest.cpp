// The harness with real processes: munged, programs waited for by their
// output and stopped, command runs, a failing test's report (through a
// child run of this binary), and the test peer against wq_test_daemon over
// TCP, a Unix socket, and as the server the daemon calls.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>

#include "Cluster.h"
#include "net/Auth.h"
#include "trans/TransAction.h"

using namespace wqtest;
namespace fs = std::filesystem;

namespace {

ClusterSpec two_machines() {
    ClusterSpec s;
    s.machine("node1", "127.0.0.2", "true").machine("node2", "127.0.0.3");
    return s;
}

// The word after "key=" in a line ("tcp=9605" -> "9605").
std::string field_of(const std::string& line, const std::string& key) {
    // The added space lets a key at the start of the line match and keeps a key from matching the
    // tail of a longer one. For "tcp=9605" the padded text matches at 0, the value starts at 0 + 3
    // + 2 = 5, and "9605" comes back. With no later space, find gives npos and the huge count is
    // cut at the end of the text. A missing key gives an empty string.
    std::string padded = " " + line;
    size_t at = padded.find(" " + key + "=");
    if (at == std::string::npos) return std::string();
    size_t start = at + key.size() + 2;
    return padded.substr(start, padded.find(' ', start) - start);
}

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

}  // namespace

TEST(Harness, MungedStartsAndAnswers) {
    Cluster c(two_machines());
    ASSERT_TRUE(c.ok()) << c.error();
    WQ_START_MUNGE(c);
    ASSERT_TRUE(c.munged() && c.munged()->running());
    // The framework's own client reaches it through the socket the
    // programs are given.
    wq::auth_set_munge_socket(String(c.mungeSocket().c_str()));
    String why;
    EXPECT_EQ(wq::auth_check_munged(&why), 0) << why.c_str();
    // Starting it again is a no-op; stopping ends it.
    EXPECT_EQ(c.startMunge(), Cluster::MungeState::Started);
    c.stopAll();
    // The munged object can still be asked after stopAll(); only its process has ended.
    EXPECT_FALSE(c.munged()->running());
    EXPECT_NE(wq::auth_check_munged(&why), 0);
    // The socket path was set outside the cluster object, so it is reset here rather than left
    // naming a stopped munged for later tests in this process.
    wq::auth_set_munge_socket(String());
}

TEST(Harness, AProcessIsWaitedForByItsOutputAndStopped) {
    Cluster c(two_machines());
    // Port 0 lets the kernel choose a free port, so the test has to learn it from the "listening"
    // line.
    ASSERT_TRUE(c.ok()) << c.error();
    // The peer as a server that never gets its client.
    Process* p = c.startPeer("node2", "listen 127.0.0.3 0 auth=none\n", "server");
    ASSERT_TRUE(p);
    std::string line;
    ASSERT_TRUE(LogWatch(p->stdoutPath()).waitFor("listening", Ms(10000), p, &line));
    // The port is the last word of the line, so the text after the last space is parsed.
    int port = std::stoi(line.substr(line.rfind(' ') + 1));
    ASSERT_TRUE(wait_for_port("127.0.0.3", port, Ms(10000), p));
    // A wait that is expected to fail uses up its whole time, hence the short 50 ms.
    EXPECT_FALSE(wait_for_port("127.0.0.2", port, Ms(50), p));  // bound to its own machine only
    EXPECT_TRUE(p->running());
    // Starts as the opposite of the expected answer, so the check below passes only if stop()
    // writes it.
    bool forced = true;
    ExitStatus s = p->stop(Ms(10000), &forced);
    EXPECT_TRUE(s.killedBy(SIGTERM)) << s.text();
    EXPECT_FALSE(forced);
    EXPECT_FALSE(p->signal(SIGTERM));  // it has ended
}

TEST(Harness, AProcessThatIgnoresSigtermIsKilledWithItsChildren) {
    Cluster c(two_machines());
    ASSERT_TRUE(c.ok()) << c.error();
    // An ignored signal stays ignored across fork and exec, so the sleep ignores SIGTERM as well
    // as the shell. The shell prints the sleep's pid, and "wait" keeps it alive until it is
    // killed.
    Process* p = c.start("node1", {"/bin/sh", "-c", "trap '' TERM; sleep 600 & echo child=$!; wait"}, "stubborn");
    ASSERT_TRUE(p);
    std::string line;
    ASSERT_TRUE(LogWatch(p->stdoutPath()).waitFor("child=", Ms(10000), p, &line));
    pid_t child = std::stoi(field_of(line, "child"));
    bool forced = false;
    // The grace time is certain to run out here, so it is kept short; after it, stop() has to turn
    // to SIGKILL.
    ExitStatus s = p->stop(Ms(200), &forced);
    EXPECT_TRUE(forced);
    EXPECT_TRUE(s.killedBy(SIGKILL)) << s.text();
    // The child was in the group: it is gone (or a zombie waiting for init).
    auto deadline = std::chrono::steady_clock::now() + scaled(Ms(5000));
    bool gone = false;
    while (!gone && std::chrono::steady_clock::now() < deadline) {
        // The stat text reads "pid (name) state ...". The name may itself hold a parenthesis, so
        // the last ")" is sought and the state is two characters on: in "123 (sleep) Z 1" the ")"
        // is at 10 and the Z at 12. Empty text is taken to mean that the process no longer exists.
        std::string stat = read_file("/proc/" + std::to_string(child) + "/stat");
        size_t paren = stat.rfind(')');
        gone = stat.empty() || (paren != std::string::npos && stat.compare(paren + 2, 1, "Z") == 0);
        if (!gone) std::this_thread::sleep_for(Ms(5));
    }
    EXPECT_TRUE(gone) << "pid " << child;
}

TEST(Harness, CommandsRunToTheirEndWithOutputAndStatus) {
    Cluster c(two_machines());
    ASSERT_TRUE(c.ok()) << c.error();
    // code, out and err are compared only for a program that starts and ends in time; the -1 in
    // the last two rows is never looked at.
    struct Case {
        const char* name;
        std::vector<std::string> argv;
        std::string input;
        Ms timeout;
        bool started, timedOut;
        int code;
        std::string out, err;
    } cases[] = {
        {"exit status",
         {"/bin/sh", "-c", "echo out; echo err >&2; exit 3"},
         "",
         Ms(10000),
         true,
         false,
         3,
         "out\n",
         "err\n"},
        {"standard input", {"cat"}, "one\ntwo\n", Ms(10000), true, false, 0, "one\ntwo\n", ""},
        {"environment",
         {"/bin/sh", "-c", "echo $WAVEQ_MACHINE $WAVEQ_CONFIG"},
         "",
         Ms(10000),
         true,
         false,
         0,
         "node2 " + c.configPath() + "\n",
         ""},
        {"deadline", {"sleep", "600"}, "", Ms(200), true, true, -1, "", ""},
        {"no such program", {"/nonexistent/program"}, "", Ms(1000), false, false, -1, "", ""},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        // Each case runs as node2, which is the name the environment row expects to see in
        // WAVEQ_MACHINE.
        RunResult r = c.run("node2", k.argv, k.timeout, k.input);
        EXPECT_EQ(r.started, k.started) << r.describe();
        EXPECT_EQ(r.timedOut, k.timedOut) << r.describe();
        // A program that never started has no exit status to check, so the error text is checked
        // instead and the rest is skipped.
        if (!k.started) {
            EXPECT_TRUE(contains(r.error, "No such file or directory")) << r.error;
            continue;
        }
        if (k.timedOut) {
            EXPECT_TRUE(r.status.killedBy(SIGKILL)) << r.status.text();
            continue;
        }
        EXPECT_TRUE(r.status.exitedWith(k.code)) << r.describe();
        EXPECT_EQ(r.out, k.out);
        EXPECT_EQ(r.err, k.err);
    }
}

TEST(Harness, AWaitEndsAsSoonAsTheWatchedProcessEnds) {
    Cluster c(two_machines());
    ASSERT_TRUE(c.ok()) << c.error();
    // The program prints something other than the awaited word and then ends, so "ready" can never
    // appear.
    Process* p = c.start("node1", {"/bin/sh", "-c", "echo starting; exit 4"}, "quitter");
    ASSERT_TRUE(p);
    auto t0 = std::chrono::steady_clock::now();
    ::testing::AssertionResult r = LogWatch(p->stdoutPath()).waitFor("ready", Ms(60000), p);
    EXPECT_FALSE(r);
    // The wait was given 60 s; returning in under 20 s shows that the end of the process cut it
    // short, with room for a slow host.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(20));
    EXPECT_TRUE(contains(r.message(), "node1.quitter ended (exit 4)")) << r.message();
    // The message also carries what the process did print, which is what a reader needs to see why
    // it ended.
    EXPECT_TRUE(contains(r.message(), "starting")) << r.message();
    ::testing::AssertionResult port = c.waitForPort("node1", Port::ScheddStream, p, Ms(60000));
    // Waiting for a port follows the same rule: an ended process ends the wait, although the limit
    // is again 60 s.
    EXPECT_FALSE(port);
    EXPECT_TRUE(contains(port.message(), "ended (exit 4)")) << port.message();
    ASSERT_TRUE(p->wait(Ms(1000)));
    EXPECT_TRUE(p->status()->exitedWith(4));
}

// Run only as the child of the test below: a test that fails on purpose.
TEST(HarnessChild, DISABLED_FailsOnPurpose) {
    // The disabled-tests flag can also be given by hand. Without the variable the test skips, so
    // such a run does not fail on purpose.
    const char* mark = std::getenv("WQ_HARNESS_CHILD_MARK");
    if (!mark) GTEST_SKIP() << "only run by Harness.AFailingTestKeepsItsDirectoryAndPrintsItsLogs";
    Cluster c(two_machines());
    ASSERT_TRUE(c.ok()) << c.error();
    // The temporary stream is flushed and closed at the end of this statement, so the parent can
    // read the directory name however the rest of the test goes.
    std::ofstream(mark) << c.dir();
    Process* p = c.startPeer("node1", "print child peer was here\nlisten 127.0.0.2 0 auth=none\n", "server");
    ASSERT_TRUE(p);
    ASSERT_TRUE(LogWatch(p->stdoutPath()).waitFor("listening", Ms(10000), p));
    // No startd runs here. The text is written straight to where its log would be, so the report
    // must pick it up from the log's path.
    std::ofstream(c.logPath("node2", Daemon::Startd)) << "a daemon's last words\n";
    // The failure is recorded while the cluster still exists, so the cluster's destructor runs in
    // a test already marked as failed.
    ADD_FAILURE() << "failing on purpose";
}

TEST(Harness, AFailingTestKeepsItsDirectoryAndPrintsItsLogs) {
    // mkstemp replaces the X's in place, so this must be a writable array. Only the name is
    // wanted: the descriptor is closed and the child writes the file by path.
    char tmpl[] = "/tmp/wqmark.XXXXXX";
    int fd = ::mkstemp(tmpl);
    ASSERT_GE(fd, 0);
    ::close(fd);
    SpawnOptions o;
    // The child is this same binary, found through /proc/self/exe, so it does not matter how or
    // from where the test was started.
    o.argv = {fs::read_symlink("/proc/self/exe").string(), "--gtest_also_run_disabled_tests",
              "--gtest_filter=HarnessChild.DISABLED_FailsOnPurpose"};
    // Nothing of this run's own settings reaches the child: neither its
    // GoogleTest output files nor a request to keep directories.
    for (const std::string& e : inherited_environment(""))
        if (e.rfind("GTEST_", 0) != 0 && e.rfind("WQ_KEEP_TEST_DIRS=", 0) != 0 &&
            e.rfind("WQ_HARNESS_CHILD_MARK=", 0) != 0)
            o.env.push_back(e);
    // Added after the filtered copy, which drops an inherited value of the same name, so the child
    // sees just this one.
    o.env.push_back(std::string("WQ_HARNESS_CHILD_MARK=") + tmpl);
    RunResult r = run_program(o, Ms(60000));
    // Must be read before the file is unlinked on the next line.
    std::string dir = read_file(tmpl);
    ::unlink(tmpl);
    ASSERT_TRUE(r.started) << r.error;
    // GoogleTest's main run returns 1 when a test fails, so 1 is the right ending here; a crash or
    // a skipped test would give something else.
    EXPECT_TRUE(r.status.exitedWith(1)) << r.describe();
    // Later checks build paths from this name, and with an empty one they would look in the root
    // directory.
    ASSERT_FALSE(dir.empty()) << r.describe();
    std::string all = r.out + r.err;
    EXPECT_TRUE(contains(all, "HarnessChild.DISABLED_FailsOnPurpose failed; its directory is kept: " + dir)) << all;
    EXPECT_TRUE(contains(all, "child peer was here")) << all;
    // Written to node2's startd log, while the line before came from the peer's output: the report
    // has to include both kinds of file.
    EXPECT_TRUE(contains(all, "a daemon's last words")) << all;
    EXPECT_TRUE(contains(all, "process node1.server (pid ")) << all;
    // Kept, with its files; and the peer it started was stopped.
    EXPECT_TRUE(fs::exists(dir + "/Waveq_config"));
    EXPECT_TRUE(fs::exists(dir + "/machines/node2/log/StartLog"));
    std::string peerOut = read_file(dir + "/out/node1.server.out");
    EXPECT_TRUE(contains(peerOut, "listening 127.0.0.2 ")) << peerOut;
    EXPECT_TRUE(contains(all, "node1.server (pid")) << all;
    // The directory was kept on purpose, so this test removes it. The "wq." check stops remove_all
    // from being run on a path that does not look like a cluster's directory.
    if (fs::path(dir).filename().string().rfind("wq.", 0) == 0) fs::remove_all(dir);
}

#ifdef WQ_TEST_DAEMON

// wq_test_daemon on node1; the peer plays node2 (a configured machine) and
// talks to it the way every program does.
class PeerAndDaemon : public ::testing::Test {
protected:
    // The order matters: the extra setting must be in the files before the daemon starts and reads
    // them, and munged must be up before peers prove who they are. A fatal failure here makes
    // GoogleTest skip the test's body, so the tests can use the members unchecked.
    void SetUp() override {
        cluster_ = std::make_unique<Cluster>(two_machines());
        Cluster& c = *cluster_;
        ASSERT_TRUE(c.ok()) << c.error();
        // With $(host) as node1 this must name the same file that log() and the waitForLog calls
        // read.
        c.spec().set("TESTDAEMON_LOG", c.dir() + "/machines/$(host)/log/TestDaemonLog");
        ASSERT_TRUE(c.writeFiles());
        WQ_START_MUNGE(c);
        // The test daemon borrows the schedd's stream port, which lets waitForPort below be asked
        // for it by name.
        port_ = c.port(Port::ScheddStream);
        unixPath_ = c.dirs("node1").comm + "/td_sun";
        daemon_ = c.start(
            "node1", {WQ_TEST_DAEMON, "-f", "-c", c.dirs("node1").comm, "-p", std::to_string(port_), "-u", unixPath_},
            "testdaemon");
        ASSERT_TRUE(daemon_);
        std::string ready;
        // The READY line is kept because the daemon reports in it the machine and port it took,
        // and these are compared with what it was given.
        ASSERT_TRUE(LogWatch(daemon_->stdoutPath()).waitFor("READY", Ms(20000), daemon_, &ready));
        EXPECT_EQ(field_of(ready, "machine"), "node1");
        EXPECT_EQ(field_of(ready, "tcp"), std::to_string(port_));
        ASSERT_TRUE(c.waitForPort("node1", Port::ScheddStream, daemon_));
    }

    std::string log() const { return read_file(cluster_->dirs("node1").log + "/TestDaemonLog"); }

    // Built in SetUp rather than in a constructor, because the ASSERT macros can only be used in
    // functions returning void.
    std::unique_ptr<Cluster> cluster_;
    // Obtained from cluster_ and not deleted here; it is to be used only while the cluster exists.
    Process* daemon_ = nullptr;
    int port_ = 0;
    std::string unixPath_;
};

TEST_F(PeerAndDaemon, OverTcpFromAConfiguredMachine) {
    Cluster& c = *cluster_;
    RunResult r = c.runPeer("node2", "connect 127.0.0.2 " + std::to_string(port_) + " from=127.0.0.3\n" +
                                         "send 75\nint 41\nend\nexpect int 41\n"
                                         "send 33\nend\nread int\nread int\nexpect string \"node2\"\neot\n");
    ASSERT_TRUE(r.status.ok()) << r.describe();
    EXPECT_TRUE(contains(r.out, "connected 127.0.0.2 " + std::to_string(port_) + " auth=munge\nint 41\n")) << r.out;
    EXPECT_TRUE(contains(r.out, "int " + std::to_string(::geteuid()) + "\nint " + std::to_string(::getegid()) +
                                    "\nstring \"node2\"\ndone\n"))
        << r.out;
    // The reply can reach the peer before the log line is on disk, so the log is waited for rather
    // than read once.
    EXPECT_TRUE(c.waitForLog(c.dirs("node1").log + "/TestDaemonLog", "TestDaemon: Ping 41 from node2", daemon_));
}

TEST_F(PeerAndDaemon, OverAUnixSocketWithPeerCredentials) {
    Cluster& c = *cluster_;
    // No address is given to bind to here. The "auth=peercred" checked below shows that the socket
    // itself vouched for the uid, and code 33 must then report that same uid.
    RunResult r = c.runPeer("node2", "connect-unix " + unixPath_ + "\nsend 75\nint 7\nend\nexpect int 7\n" +
                                         "send 33\nend\nexpect int " + std::to_string(::geteuid()) + "\neot\n");
    ASSERT_TRUE(r.status.ok()) << r.describe();
    EXPECT_TRUE(contains(r.out, "connected unix " + unixPath_ + " auth=peercred\nint 7\n")) << r.out;
}

TEST_F(PeerAndDaemon, AsTheServerTheDaemonCalls) {
    Cluster& c = *cluster_;
    // The peer listens as node2; the daemon's relay connects to it from
    // node1's address, proves its uid with MUNGE and asks who it is.
    Process* server = c.startPeer("node2",
                                  "listen 127.0.0.3 0\nexpect-header 33\nreply int 1\nreply int 2\n"
                                  "reply string \"peer-as-node2\"\nreply end\nexpect-header 0\nexpect-eof\n",
                                  "relay-target");
    ASSERT_TRUE(server);
    // The listening line has to be seen first, since the port it names goes into the request that
    // makes the daemon connect.
    std::string line;
    ASSERT_TRUE(LogWatch(server->stdoutPath()).waitFor("listening", Ms(10000), server, &line));
    std::string port = line.substr(line.rfind(' ') + 1);
    // Code 37 carries the address and port to call. The daemon asks the listening peer with code
    // 33, gets 1, 2 and "peer-as-node2", and passes 1 and the name back to this client.
    RunResult r = c.runPeer("node2", "connect 127.0.0.2 " + std::to_string(port_) + " from=127.0.0.3\n" +
                                         "send 37\nstring \"127.0.0.3\"\nint " + port +
                                         "\nend\nexpect int 1\nexpect string \"peer-as-node2\"\neot\n");
    ASSERT_TRUE(r.status.ok()) << r.describe();
    // Waiting for the server's end before reading its output means that the script has run through
    // and its last lines are there.
    ASSERT_TRUE(server->wait(Ms(10000))) << server->output();
    EXPECT_TRUE(server->status()->ok()) << server->errors();
    std::string out = server->output();
    // The address shows that the daemon called out from node1's own address and not from whichever
    // loopback address the system would choose.
    EXPECT_TRUE(contains(out, "accepted method=munge uid=" + std::to_string(::geteuid()) +
                                  " gid=" + std::to_string(::getegid()) + " address=127.0.0.2\n"))
        << out;
    EXPECT_TRUE(contains(out, "header code=33 name=")) << out;
    EXPECT_TRUE(contains(out, " version=" + std::to_string(wq::kProtocolVersion))) << out;
}

TEST_F(PeerAndDaemon, AnUnconfiguredAddressGetsOnlyTheValidationFailure) {
    Cluster& c = *cluster_;
    // The opening is accepted (the uid is proven), but no handler runs.
    RunResult r =
        c.runPeer("", "connect 127.0.0.2 " + std::to_string(port_) + " from=127.0.0.9\n" + "send 33\nend\neot\n");
    EXPECT_TRUE(r.status.ok()) << r.describe();
    // This wait must come before the check below: once the refusal is logged the request has been
    // dealt with, so a missing handler line means that the handler did not run.
    EXPECT_TRUE(c.waitForLog(c.dirs("node1").log + "/TestDaemonLog", "validateFailure for code 33", daemon_));
    EXPECT_FALSE(contains(log(), "WhoAmI: peer uid")) << log();
}

TEST_F(PeerAndDaemon, TheDaemonLeavesOnSigtermAndTheHarnessSeesIt) {
    Cluster& c = *cluster_;
    // Sent with signal() rather than stop(), so no forced kill can follow and the status is the
    // daemon's own.
    ASSERT_TRUE(daemon_->signal(SIGTERM));
    auto s = daemon_->wait(scaled(Ms(20000)));
    ASSERT_TRUE(s);
    // Exit status 0, and not death by SIGTERM, shows that the daemon caught the signal and left by
    // itself.
    EXPECT_TRUE(s->exitedWith(0)) << s->text();
    EXPECT_TRUE(c.waitForLog(c.dirs("node1").log + "/TestDaemonLog", "SIGTERM handled", daemon_));
}

#else

// Takes the fixture's name, so a build without the daemon reports a skip instead of silently
// having no such tests.
TEST(PeerAndDaemon, NeedsTheTestDaemon) {
    GTEST_SKIP() << "wq_test_daemon is not part of this build";
}

#endif

// ---- what children leave behind, conditions, daemons started until ready ----

namespace {

// Signal 0 delivers nothing and only checks the pid. An error other than ESRCH, such as EPERM,
// still means that the process exists. A zombie counts as alive too, so a false answer means that
// it was also reaped.
bool alive(pid_t pid) {
    return ::kill(pid, 0) == 0 || errno != ESRCH;
}

bool has(const std::vector<pid_t>& list, pid_t pid) {
    return std::find(list.begin(), list.end(), pid) != list.end();
}

}  // namespace

// A detached grandchild (its own session, its parent gone) is handed to the
// test process, and the cluster's end kills and reaps it.
TEST(Harness, AGrandchildLeftBehindDoesNotOutliveTheCluster) {
    // Declared outside the block because the last checks run after the cluster is destroyed.
    pid_t left = -1;
    {
        Cluster c(two_machines());
        ASSERT_TRUE(c.ok()) << c.error();
        // setsid takes the sleep out of the shell's session and process group, so a kill sent to
        // that group would miss it. The redirections keep it from holding the shell's output open,
        // and the shell ends at once after printing the pid.
        Process* p =
            c.start("node1", {"/bin/sh", "-c", "setsid sleep 300 </dev/null >/dev/null 2>&1 & echo $!"}, "leaver");
        ASSERT_TRUE(p);
        auto end = p->wait(scaled(Ms(10000)));
        ASSERT_TRUE(end && end->ok());
        left = std::stoi(p->output());
        ASSERT_GT(left, 0);
        EXPECT_TRUE(become_subreaper());
        // The kernel hands the sleep over only when its parent ends, so it is waited for and shown
        // to be alive before the cleanup is tested.
        ASSERT_TRUE(c.waitFor([&] { return has(orphans(), left); }, Ms(10000), "the sleep handed to the test"));
        EXPECT_TRUE(alive(left));
        // Called explicitly, before the destructor, so that orphansKilled() can still be read.
        c.stopAll();
        EXPECT_TRUE(has(c.orphansKilled(), left));
    }
    EXPECT_FALSE(alive(left));
    EXPECT_FALSE(has(orphans(), left));
}

TEST(Harness, WaitForAConditionEndsWhenItHoldsTimesOutOrSeesTheWatchedProcessEnd) {
    Cluster c(two_machines());
    ASSERT_TRUE(c.ok()) << c.error();
    // Counts the calls: the condition holds on the third look, and the count of 3 afterwards shows
    // that it was not asked again once true.
    int looks = 0;
    EXPECT_TRUE(c.waitFor([&] { return ++looks >= 3; }, Ms(5000)));
    EXPECT_EQ(looks, 3);
    ::testing::AssertionResult late = c.waitFor([] { return false; }, Ms(50), "the impossible");
    EXPECT_FALSE(late);
    EXPECT_TRUE(contains(late.message(), "the impossible did not come true within")) << late.message();
    Process* p = c.start("node1", {"/bin/true"}, "short");
    ASSERT_TRUE(p);
    ::testing::AssertionResult gone = c.waitFor([] { return false; }, Ms(20000), "a line", p);
    EXPECT_FALSE(gone);
    EXPECT_TRUE(contains(gone.message(), "before node1.short ended (exit 0)")) << gone.message();
}

TEST(Harness, StartAndWaitTakesTheDaemonsProgramBannerAndPortsFromItsTable) {
    const DaemonTraits& s = daemon_traits(Daemon::Schedd);
    EXPECT_EQ(s.program, "bin/Waveq_schedd");
    EXPECT_EQ(s.banner, "**          WAVEQ_SCHEDD STARTING UP          **");
    // Vectors are compared in order, so the stream port has to come first in the table as well.
    EXPECT_EQ(s.ports, (std::vector<Port>{Port::ScheddStream, Port::ScheddStatus}));
    EXPECT_EQ(daemon_traits(Daemon::Negotiator).ports,
              (std::vector<Port>{Port::NegotiatorStream, Port::NegotiatorCollector}));
    EXPECT_EQ(daemon_traits(Daemon::Startd).ports, (std::vector<Port>{Port::StartdStream, Port::StartdDgram}));
    EXPECT_EQ(daemon_traits(Daemon::Master).ports, (std::vector<Port>{Port::MasterStream, Port::MasterDgram}));
    EXPECT_TRUE(daemon_traits(Daemon::Kbdd).ports.empty());
    EXPECT_EQ(daemon_traits(Daemon::Kbdd).banner, "***          WAVEQ_KBDD STARTING UP          ***");
}

TEST(Harness, StartAndWaitGivesTheReadyDaemonOrSaysWhyNotWithItsLog) {
    ClusterSpec spec;
    // The spool override applies to node2 alone, so the same cluster has one schedd that can start
    // and one that cannot.
    spec.machine("node1", "127.0.0.2", "true").machine("node2", "127.0.0.3", "", {{"SPOOL", "/nonexistent/spool"}});
    Cluster c(spec);
    ASSERT_TRUE(c.ok()) << c.error();
    WQ_START_MUNGE(c);
    std::string why;
    Process* s = c.startAndWait("node1", Daemon::Schedd, nullptr, &why);
    ASSERT_TRUE(s) << why;
    EXPECT_TRUE(s->running());
    // Tried once with no wait: startAndWait has to return only when the ports already accept.
    EXPECT_TRUE(port_accepts("127.0.0.2", c.port(Port::ScheddStatus)));

    // One that ends during its start: the reason and its log.
    EXPECT_FALSE(c.startAndWait("node2", Daemon::Schedd, nullptr, &why));
    EXPECT_TRUE(contains(why, "Waveq_schedd on node2 is not ready")) << why;
    // This text comes from the daemon's own log, so it shows that the reason given includes the
    // log and not just the fact of the failure.
    EXPECT_TRUE(contains(why, "Cannot create reservation queue")) << why;

    // A program the build does not have yet.
    if (::access((build_dir() + "/bin/Waveq_negotiator").c_str(), X_OK) != 0) {
        EXPECT_FALSE(c.startAndWait("node1", Daemon::Negotiator, nullptr, &why));
        EXPECT_TRUE(contains(why, "there is no program")) << why;
    }
}
