// The real Waveq_negotiator through the harness: it starts, logs its banner
// and listens on its stream, collector and Unix-domain sockets; SIGHUP
// rereads (a class added to the administration file gets its record and a
// log line) and never stops it; SIGTERM and SIGINT end it with 0; a user
// who sends a code only daemons may send is refused by the framework
// before any handler runs, while root on a configured machine is not.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "Cluster.h"
#include "Process.h"
#include "fwork/NetProcess.h"

namespace {

using namespace wqtest;

constexpr const char* kMachine = "cm1";
constexpr const char* kAddress = "127.0.0.2";
constexpr const char* kNobody = "65534";

ClusterSpec cm_cluster() {
    ClusterSpec spec;
    spec.machine(kMachine, kAddress, "true", {{"NEGOTIATOR_DEBUG", "D_FULLDEBUG D_LOCKING"}});
    spec.stanza("small", "class", {{"maxjobs", "2"}});
    return spec;
}

std::string whole_file(const std::string& path) {
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

Process* start_cm(Cluster& c, LogWatch* log) {
    return c.startAndWait(kMachine, Daemon::Negotiator, log, nullptr, NEGOTIATOR_PATH);
}

TEST(Negotiator, StartsLogsItsSettingsAndBannerAndListensOnAllThreeSockets) {
    Cluster c(cm_cluster());
    ASSERT_TRUE(c.ok()) << c.error();
    WQ_START_MUNGE(c);
    LogWatch log(c.logPath(kMachine, Daemon::Negotiator));
    Process* p = start_cm(c, &log);
    ASSERT_NE(p, nullptr);
    // Both TCP ports listen (startAndWait); the Unix socket is there too.
    const std::string unix_path = c.dirs(kMachine).comm + "/" + NegotiatorUnixStreamFileName;
    EXPECT_TRUE(c.waitFor(
        [&] {
            struct stat st {};
            return ::stat(unix_path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
        },
        Ms(20000), "the Unix-domain socket " + unix_path, p));

    // The settings come before the banner, the configured class is filed.
    const std::string text = whole_file(c.logPath(kMachine, Daemon::Negotiator));
    const size_t banner = text.find("WAVEQ_NEGOTIATOR STARTING UP");
    ASSERT_NE(banner, std::string::npos) << text;
    for (const char* line :
         {"The Hold_and_Defer scheduler will be used.", "Min_CM_cycle_delay = 0", "CM Rescan Queue Interval = 90",
          "Negotiator Parallel Hold Interval = 300", "Class small of the administration file is known now."}) {
        const size_t at = text.find(line);
        EXPECT_NE(at, std::string::npos) << line;
        EXPECT_LT(at, banner) << line;
    }
    EXPECT_TRUE(c.stop(p).ok());
}

TEST(Negotiator, SighupRereadsAndFilesAClassAddedToTheAdministrationFile) {
    Cluster c(cm_cluster());
    ASSERT_TRUE(c.ok()) << c.error();
    WQ_START_MUNGE(c);
    LogWatch log(c.logPath(kMachine, Daemon::Negotiator));
    Process* p = start_cm(c, &log);
    ASSERT_NE(p, nullptr);

    c.spec().stanza("large", "class", {{"maxjobs", "4"}});
    ASSERT_TRUE(c.writeFiles());
    ASSERT_TRUE(p->signal(SIGHUP));
    EXPECT_TRUE(log.waitFor("Re reading config file", Ms(20000), p));
    EXPECT_TRUE(log.waitFor("cm::reconfig: Class large of the administration file is known now.", Ms(20000), p));
    EXPECT_TRUE(log.waitFor("The configuration is reread.", Ms(20000), p));
    // The class that was there already is not filed twice, and the daemon runs on.
    const std::string text = whole_file(c.logPath(kMachine, Daemon::Negotiator));
    EXPECT_EQ(text.find("cm::reconfig: Class small"), std::string::npos);
    EXPECT_TRUE(p->running());
    EXPECT_TRUE(port_accepts(kAddress, c.port(Port::NegotiatorStream)));
    EXPECT_TRUE(c.stop(p).ok());
}

class NegotiatorEnd : public ::testing::TestWithParam<std::pair<int, const char*>> {};

TEST_P(NegotiatorEnd, EndsInOrderWithStatusZero) {
    Cluster c(cm_cluster());
    ASSERT_TRUE(c.ok()) << c.error();
    WQ_START_MUNGE(c);
    LogWatch log(c.logPath(kMachine, Daemon::Negotiator));
    Process* p = start_cm(c, &log);
    ASSERT_NE(p, nullptr);
    ASSERT_TRUE(p->signal(GetParam().first));
    EXPECT_TRUE(log.waitFor(GetParam().second, Ms(20000)));
    EXPECT_TRUE(log.waitFor("Exiting with status 0.", Ms(20000)));
    std::optional<ExitStatus> end = p->wait(Ms(30000));
    ASSERT_TRUE(end.has_value());
    EXPECT_TRUE(end->ok()) << end->text();
}

INSTANTIATE_TEST_SUITE_P(Signals, NegotiatorEnd,
                         ::testing::Values(std::make_pair(SIGTERM, "Killed by SIGTERM"),
                                           std::make_pair(SIGINT, "Killed by SIGINT")));

// Sends JobNew from the machine's own address; a refused sender sees the
// connection end, an admitted one ends it itself.
std::string job_new_script(const Cluster& c, bool expectClosed) {
    std::string s = "connect " + std::string(kAddress) + " " + std::to_string(c.port(Port::NegotiatorStream)) +
                    " from=" + kAddress + "\nsend 7\nint 1\nend\n";
    return s + (expectClosed ? "expect-eof\n" : "eot\n");
}

// The peer program run as uid nobody over `text`, a script written to the
// cluster's output directory as <name>.script; it must run to its end.
void run_peer_as_nobody(Cluster& c, const std::string& name, const std::string& text, RunResult& out) {
    const std::string script = c.outDir() + "/" + name + ".script";
    FILE* f = std::fopen(script.c_str(), "w");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(std::fwrite(text.data(), 1, text.size(), f), text.size());
    std::fclose(f);
    ASSERT_EQ(::chmod(script.c_str(), 0644), 0);
    out = c.run(kMachine, {"setpriv", std::string("--reuid=") + kNobody, std::string("--regid=") + kNobody,
                           "--clear-groups", peer_program(), "-t", "10000", script});
    ASSERT_TRUE(out.status.ok()) << out.describe();
}

TEST(Negotiator, AUserSendingADaemonOnlyCodeIsRefusedBeforeAnyHandler) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run a peer as an unprivileged user";
    Cluster c(cm_cluster());
    ASSERT_TRUE(c.ok()) << c.error();
    WQ_START_MUNGE(c);
    LogWatch log(c.logPath(kMachine, Daemon::Negotiator));
    Process* p = start_cm(c, &log);
    ASSERT_NE(p, nullptr);

    RunResult user;
    ASSERT_NO_FATAL_FAILURE(run_peer_as_nobody(c, "user-jobnew", job_new_script(c, true), user));
    EXPECT_NE(user.out.find("eof"), std::string::npos) << user.describe();
    EXPECT_TRUE(log.waitFor("Transaction JobNew (code 7) from 127.0.0.2 (uid 65534) refused: only daemons may send it",
                            Ms(5000), p));

    // Root on the configured machine is a daemon: admitted, not refused.
    RunResult root = c.runPeer(kMachine, job_new_script(c, false));
    ASSERT_TRUE(root.status.ok()) << root.describe();
    EXPECT_TRUE(c.stop(p).ok());
    const std::string text = whole_file(c.logPath(kMachine, Daemon::Negotiator));
    EXPECT_EQ(text.find("(uid 0) refused"), std::string::npos) << text;
}

// A plain user may not declare machines down: CleanMach from uid nobody is
// refused before its handler runs, and no machine is checked.
TEST(Negotiator, AUsersCleanMachIsRefused) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run a peer as an unprivileged user";
    Cluster c(cm_cluster());
    ASSERT_TRUE(c.ok()) << c.error();
    WQ_START_MUNGE(c);
    LogWatch log(c.logPath(kMachine, Daemon::Negotiator));
    Process* p = start_cm(c, &log);
    ASSERT_NE(p, nullptr);

    const std::string script = "connect " + std::string(kAddress) + " " +
                               std::to_string(c.port(Port::NegotiatorStream)) + " from=" + kAddress +
                               "\nsend 21\nelem array string \"" + kMachine + "\"\nend\nexpect-eof\n";
    RunResult user;
    ASSERT_NO_FATAL_FAILURE(run_peer_as_nobody(c, "user-cleanmach", script, user));
    EXPECT_NE(user.out.find("eof"), std::string::npos) << user.describe();
    EXPECT_TRUE(log.waitFor("(code 21) from 127.0.0.2 (uid 65534) refused: only daemons may send it", Ms(5000), p));
    EXPECT_TRUE(c.stop(p).ok());
    const std::string text = whole_file(c.logPath(kMachine, Daemon::Negotiator));
    EXPECT_EQ(text.find("CleanMachCommand: checking machine"), std::string::npos) << text;
}

}  // namespace
