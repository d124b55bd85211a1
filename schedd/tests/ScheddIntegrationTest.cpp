// The schedule daemon as a real process on a one-machine cluster, with the
// test peer playing the central manager: start-up (banner, stores in the
// spool, reset request), the shutdown notice, the end on each shutdown
// signal, a reread on SIGHUP, a store that cannot be opened, and the
// multicluster query's answer of a cluster that works with no other.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "Cluster.h"
#include "ScheddFixture.h"
#include "net/Auth.h"
#include "net/Socket.h"
#include "net/TransactionCodes.h"
#include "records/Credential.h"
#include "records/Step.h"
#include "trans/TransAction.h"
#include "trans/TransBody.h"

namespace {

using namespace wqtest;

ClusterSpec one_machine(Keywords extra = {}) {
    return one_machine_cluster("D_SCHEDD D_LOCKING", std::move(extra));
}

bool exists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

TEST(ScheddIntegration, StartsResetsTheCentralManagerSendsItsMachineRecordAndSaysGoodbye) {
    Cluster c(one_machine());
    ASSERT_TRUE(c.ok()) << c.error();
    WQ_START_MUNGE(c);
    Process* reset = start_listening_peer(c, cm_script(c, Port::NegotiatorStream, "expect-header 22\n"), "cm-stream");
    Process* bye = start_listening_peer(
        c, cm_script(c, Port::NegotiatorCollector, "expect-header 19\nread-body ScheddInfo\nexpect-header 24\n"),
        "cm-collector");
    ASSERT_TRUE(reset && bye);

    LogWatch log(c.logPath(kScheddMachine, Daemon::Schedd));
    Process* s = start_schedd(c, SCHEDD_PATH, &log);
    ASSERT_NE(s, nullptr);
    LogWatch boot(log.path());
    EXPECT_TRUE(boot.waitForAll(
        {"RES: Schedd: Reservation Queue opened with 0 reservations", "Schedd: Job Queue opened with 0 jobs",
         "************************************************", kScheddBanner},
        Ms(5000)));
    const std::string spool = c.dirs(kScheddMachine).spool;
    for (const char* f : {"/job_queue.pag", "/job_queue.dir", "/reservation_queue.pag", "/reservation_queue.dir"})
        EXPECT_TRUE(exists(spool + f)) << spool << f;

    ASSERT_TRUE(ends_ok(reset));
    EXPECT_NE(reset->output().find("header code=22"), std::string::npos) << reset->output();

    // The machine record reaches the central manager at start-up; the
    // shutdown notice is asked for once it has (nothing orders a record
    // still queued before a notice).
    ASSERT_TRUE(c.waitFor([&] { return bye->output().find("header code=19") != std::string::npos; }, Ms(30000),
                          "the machine record at the central manager", s))
        << bye->output();
    ASSERT_TRUE(s->signal(SIGTERM));
    ASSERT_TRUE(ends_ok(bye));
    EXPECT_LT(bye->output().find("header code=19"), bye->output().find("header code=24")) << bye->output();
    ASSERT_TRUE(ends_ok(s));
    // The signal thread and the shutdown log in either order.
    EXPECT_TRUE(
        log.waitForAll({"SIGTERM occurred, exiting.", "Schedd shutting down now.",
                        "ScheddShutdown: Shutdown notice sent to the central manager.",
                        "schedd shutting down with 0 jobs on the queue.",
                        "schedd shutting down with 0 reservations on the queue.", "Shutdown completed. Exiting now."},
                       Ms(5000)));
}

TEST(ScheddIntegration, ResetIsRetriedUntilTheCentralManagerListens) {
    Cluster c(one_machine());
    ASSERT_TRUE(c.ok()) << c.error();
    WQ_START_MUNGE(c);
    Process* s = c.startDaemon(kScheddMachine, Daemon::Schedd, SCHEDD_PATH);
    ASSERT_NE(s, nullptr);
    LogWatch log(c.logPath(kScheddMachine, Daemon::Schedd));
    ASSERT_TRUE(log.waitFor("ResetCM: Attempt 1 to reach the central manager failed; retrying.", Ms(20000), s));
    Process* reset =
        c.startPeer(kScheddMachine, cm_script(c, Port::NegotiatorStream, "expect-header 22\n"), "cm-stream");
    ASSERT_NE(reset, nullptr);
    ASSERT_TRUE(ends_ok(reset, Ms(90000)));
    EXPECT_NE(reset->output().find("header code=22"), std::string::npos) << reset->output();
    EXPECT_TRUE(log.waitFor("ResetCM: Reset request sent to the central manager.", Ms(20000), s));
}

// A central manager that stays out of reach longer than its time-out is
// reported by the framework's queues to the daemon's recovery, which tells
// the master of its machine which central manager stopped answering.
TEST(ScheddIntegration, ACentralManagerOutOfReachIsReportedToTheMaster) {
    Cluster c(one_machine_cluster("D_SCHEDD", {},
                                  {{"CENTRAL_MANAGER_HEARTBEAT_INTERVAL", "1"}, {"CENTRAL_MANAGER_TIMEOUT", "1"}}));
    ASSERT_TRUE(c.ok()) << c.error();
    WQ_START_MUNGE(c);
    Process* master =
        start_listening_peer(c, cm_script(c, Port::MasterStream, "expect-header 66\nread-body CMtimeout\n"), "master");
    ASSERT_NE(master, nullptr);
    Process* s = c.startDaemon(kScheddMachine, Daemon::Schedd, SCHEDD_PATH);
    ASSERT_NE(s, nullptr);
    LogWatch log(c.logPath(kScheddMachine, Daemon::Schedd));
    ASSERT_TRUE(log.waitFor("cmRecovery: CM \"node1\" timed out after ", Ms(30000), s));
    ASSERT_TRUE(ends_ok(master));
    EXPECT_NE(master->output().find("body CMtimeout central_manager=\"node1\""), std::string::npos) << master->output();
    EXPECT_TRUE(stop_schedd(s));
}

struct SignalCase {
    const char* name;
    int sig;
    const char* line;
};

// The multicluster query (141) to a daemon of a cluster that works with no
// other: the count 0 in one record, then the stanzas' record, empty; read
// byte for byte off the connection.
TEST(ScheddIntegration, TheMulticlusterAnswerWithoutOtherClustersIsZeroAndAnEmptyRecord) {
    Cluster c(one_machine());
    ASSERT_TRUE(c.ok()) << c.error();
    WQ_START_MUNGE(c);
    LogWatch log(c.logPath(kScheddMachine, Daemon::Schedd));
    Process* s = start_schedd(c, SCHEDD_PATH, &log);
    ASSERT_NE(s, nullptr);
    wq::auth_set_munge_socket(String(c.mungeSocket().c_str()));
    String why;
    Socket* sock = Socket::connect_inet(kScheddAddress, c.port(Port::ScheddStream), kScheddAddress, 10000, &why);
    ASSERT_NE(sock, nullptr) << why.c_str();
    sock->set_timeout(10000);
    WqStream stream(sock);
    ASSERT_TRUE(wq::auth_client_open(stream, false));
    unsigned flag = (3u << 24) | static_cast<unsigned>(wq::TC_QueryMClusterCmd);
    int version = wq::kProtocolVersion;
    stream.encode();
    stream.set_route_flag(flag);
    std::unique_ptr<wq::TransBody> none = wq::make_body(wq::TC_QueryMClusterCmd);
    ASSERT_TRUE(none && wq::route_trans_header(stream, flag, version) && wq::encode_body(stream, *none));
    std::string got;
    const int fd = stream.get_fd();
    for (int wait = 10000; got.size() < 12;) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, wait) != 1) break;
        char buf[64];
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
        wait = 2000;
    }
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (unsigned char ch : got) hex += std::string(1, digits[ch >> 4]) + digits[ch & 15];
    EXPECT_EQ(hex,
              "80000004"
              "00000000"
              "80000000");
    ASSERT_TRUE(stop_schedd(s, SIGTERM));
}

class ScheddSignals : public ::testing::TestWithParam<SignalCase> {};

// Without a central manager the notice fails once and the daemon still
// ends with status 0, in bounded time.
TEST_P(ScheddSignals, EndsWithStatusZeroWithoutACentralManager) {
    const SignalCase& sc = GetParam();
    Cluster c(one_machine());
    ASSERT_TRUE(c.ok()) << c.error();
    WQ_START_MUNGE(c);
    LogWatch log(c.logPath(kScheddMachine, Daemon::Schedd));
    Process* s = start_schedd(c, SCHEDD_PATH, &log);
    ASSERT_NE(s, nullptr);
    ASSERT_TRUE(stop_schedd(s, sc.sig));
    EXPECT_TRUE(log.waitForAll({sc.line, "Schedd shutting down now.",
                                "ScheddShutdown: The shutdown notice did not reach the central manager; not retried.",
                                "schedd shutting down with 0 jobs on the queue.", "Shutdown completed. Exiting now."},
                               Ms(5000)));
}

INSTANTIATE_TEST_SUITE_P(Signals, ScheddSignals,
                         ::testing::Values(SignalCase{"SIGTERM", SIGTERM, "SIGTERM occurred, exiting."},
                                           SignalCase{"SIGINT", SIGINT, "SIGINT occurred, exiting."},
                                           SignalCase{"SIGQUIT", SIGQUIT, "SIGQUIT occurred, exiting."}),
                         [](const ::testing::TestParamInfo<SignalCase>& p) { return std::string(p.param.name); });

TEST(ScheddIntegration, CountsTheJobsAnEarlierRunLeftInTheStore) {
    Cluster c(one_machine());
    ASSERT_TRUE(c.ok()) << c.error();
    WQ_START_MUNGE(c);
    // As an earlier run of the daemon would have left them.
    for (int n = 1; n <= 3; ++n)
        ASSERT_TRUE(store_job(c, n, 1, Step::IDLE, new Credential("alice", 1001, "staff", 50)));
    ASSERT_EQ(stored_count(c), 3);
    LogWatch log(c.logPath(kScheddMachine, Daemon::Schedd));
    Process* s = start_schedd(c, SCHEDD_PATH, &log);
    ASSERT_NE(s, nullptr);
    EXPECT_TRUE(LogWatch(log.path()).waitFor("Schedd: Job Queue opened with 3 jobs", Ms(5000)));
    ASSERT_TRUE(stop_schedd(s));
    EXPECT_TRUE(log.waitFor("schedd shutting down with 3 jobs on the queue.", Ms(5000)));
}

// A central manager that takes the connection but never answers its
// opening: the shutdown notice hangs, and a second SIGTERM ends the daemon
// at once with the status it had.
TEST(ScheddIntegration, ASecondSignalDuringShutdownEndsAtOnce) {
    Cluster c(one_machine());
    ASSERT_TRUE(c.ok()) << c.error();
    WQ_START_MUNGE(c);
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(c.port(Port::NegotiatorCollector)));
    ::inet_pton(AF_INET, kScheddAddress, &sa.sin_addr);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    ASSERT_EQ(::listen(fd, 4), 0);

    LogWatch log(c.logPath(kScheddMachine, Daemon::Schedd));
    Process* s = start_schedd(c, SCHEDD_PATH, &log);
    ASSERT_NE(s, nullptr);
    ASSERT_TRUE(s->signal(SIGTERM));
    ASSERT_TRUE(log.waitFor("Schedd shutting down now.", Ms(20000), s));
    ::testing::AssertionResult ended = stop_schedd(s, SIGTERM, Ms(10000));
    ::close(fd);
    ASSERT_TRUE(ended);
    EXPECT_EQ(read_file(c.logPath(kScheddMachine, Daemon::Schedd)).find("Shutdown completed."), std::string::npos);
}

TEST(ScheddIntegration, SighupRereadsAndKeepsRunning) {
    Cluster c(one_machine());
    ASSERT_TRUE(c.ok()) << c.error();
    WQ_START_MUNGE(c);
    LogWatch log(c.logPath(kScheddMachine, Daemon::Schedd));
    Process* s = start_schedd(c, SCHEDD_PATH, &log);
    ASSERT_NE(s, nullptr);
    ASSERT_TRUE(s->signal(SIGHUP));
    // The reread runs off the signal thread (the two lines come in either
    // order) and still serves afterwards.
    ASSERT_TRUE(log.waitForAll(
        {"SIGHUP occurred. Rereading configuration files.", "Schedd: The configuration is reread."}, Ms(20000), s));
    EXPECT_TRUE(s->running());
    EXPECT_TRUE(c.waitForPort(kScheddMachine, Port::ScheddStream, s));
    EXPECT_TRUE(stop_schedd(s));
    EXPECT_TRUE(log.waitFor("Schedd: Exiting with status 0.", Ms(5000)));
}

TEST(ScheddIntegration, AStoreThatCannotBeOpenedEndsWithStatusOne) {
    Cluster c(one_machine({{"SPOOL", "/nonexistent/wq-spool"}}));
    ASSERT_TRUE(c.ok()) << c.error();
    WQ_START_MUNGE(c);
    Process* s = c.startDaemon(kScheddMachine, Daemon::Schedd, SCHEDD_PATH);
    ASSERT_NE(s, nullptr);
    auto end = s->wait(scaled(Ms(20000)));
    ASSERT_TRUE(end.has_value());
    EXPECT_TRUE(end->exitedWith(1)) << end->text();
    LogWatch log(c.logPath(kScheddMachine, Daemon::Schedd));
    EXPECT_TRUE(
        log.waitFor("RES: WqError* KxDaemon::createReservationQueue(): Cannot create reservation queue.", Ms(5000)));
    EXPECT_TRUE(log.waitFor("Shutdown completed. Exiting now.", Ms(5000)));
    // The job queue is not tried after the first failure.
    EXPECT_EQ(read_file(c.logPath(kScheddMachine, Daemon::Schedd)).find("Cannot create job queue."), std::string::npos);
}

}  // namespace
