// The schedule daemon as a real process on a one-machine cluster, with the
// test peer playing the central manager: start-up (banner, stores in the
// spool, reset request), the shutdown notice, the end on each shutdown
// signal, a reread on SIGHUP, and a store that cannot be opened.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "Cluster.h"
#include "util/Credential.h"
#include "util/Job.h"
#include "util/JobQueue.h"
#include "util/Step.h"

namespace {

using wqtest::Cluster;
using wqtest::ClusterSpec;
using wqtest::Daemon;
using wqtest::LogWatch;
using wqtest::Ms;
using wqtest::Port;
using wqtest::Process;

const char* const kMachine = "node1";
const char* const kAddress = "127.0.0.2";
const char* const kBanner = "**          WAVEQ_SCHEDD STARTING UP          **";

ClusterSpec one_machine(wqtest::Keywords extra = {}) {
    wqtest::Keywords kw = {{"SCHEDD_DEBUG", "D_SCHEDD D_LOCKING"}};
    for (auto& k : extra) kw.push_back(k);
    ClusterSpec spec;
    spec.machine(kMachine, kAddress, "true", kw);
    return spec;
}

std::string read_file(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

bool exists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

// A peer that plays the central manager on one of its ports and takes one
// header of the given code.
std::string cm_script(int port, int code) {
    return "listen " + std::string(kAddress) + " " + std::to_string(port) + "\nexpect-header " + std::to_string(code) +
           "\n";
}

::testing::AssertionResult peer_listening(Process* peer) {
    LogWatch w(peer->stdoutPath());
    return w.waitFor("listening", Ms(20000), peer);
}

TEST(ScheddIntegration, StartsResetsTheCentralManagerAndSaysGoodbye) {
    Cluster c(one_machine());
    ASSERT_TRUE(c.ok()) << c.error();
    WQ_START_MUNGE(c);
    Process* reset = c.startPeer(kMachine, cm_script(c.port(Port::NegotiatorStream), 22), "cm-stream");
    Process* bye = c.startPeer(kMachine, cm_script(c.port(Port::NegotiatorCollector), 24), "cm-collector");
    ASSERT_TRUE(reset && bye);
    ASSERT_TRUE(peer_listening(reset));
    ASSERT_TRUE(peer_listening(bye));

    Process* s = c.startDaemon(kMachine, Daemon::Schedd, SCHEDD_PATH);
    ASSERT_NE(s, nullptr);
    LogWatch log(c.logPath(kMachine, Daemon::Schedd));
    ASSERT_TRUE(log.waitFor("RES: Schedd: Reservation Queue opened with 0 reservations", Ms(20000), s));
    ASSERT_TRUE(log.waitFor("Schedd: Job Queue opened with 0 jobs", Ms(20000), s));
    ASSERT_TRUE(log.waitFor("************************************************", Ms(20000), s));
    ASSERT_TRUE(log.waitFor(kBanner, Ms(20000), s));
    const std::string spool = c.dirs(kMachine).spool;
    for (const char* f : {"/job_queue.pag", "/job_queue.dir", "/reservation_queue.pag", "/reservation_queue.dir"})
        EXPECT_TRUE(exists(spool + f)) << spool << f;
    ASSERT_TRUE(c.waitForPort(kMachine, Port::ScheddStream, s));
    ASSERT_TRUE(c.waitForPort(kMachine, Port::ScheddStatus, s));

    auto r = reset->wait(wqtest::scaled(Ms(30000)));
    ASSERT_TRUE(r && r->ok()) << reset->errors();
    EXPECT_NE(reset->output().find("header code=22"), std::string::npos) << reset->output();

    ASSERT_TRUE(s->signal(SIGTERM));
    auto b = bye->wait(wqtest::scaled(Ms(30000)));
    ASSERT_TRUE(b && b->ok()) << bye->errors();
    EXPECT_NE(bye->output().find("header code=24"), std::string::npos) << bye->output();
    auto end = s->wait(wqtest::scaled(Ms(30000)));
    ASSERT_TRUE(end.has_value());
    EXPECT_TRUE(end->ok()) << end->text();
    for (const char* line :
         {"SIGTERM occurred, exiting.", "Schedd shutting down now.",
          "ScheddShutdown: Shutdown notice sent to the central manager.",
          "schedd shutting down with 0 jobs on the queue.", "schedd shutting down with 0 reservations on the queue.",
          "Shutdown completed. Exiting now."})
        EXPECT_TRUE(log.waitFor(line, Ms(5000))) << line;
}

TEST(ScheddIntegration, ResetIsRetriedUntilTheCentralManagerListens) {
    Cluster c(one_machine());
    ASSERT_TRUE(c.ok()) << c.error();
    WQ_START_MUNGE(c);
    Process* s = c.startDaemon(kMachine, Daemon::Schedd, SCHEDD_PATH);
    ASSERT_NE(s, nullptr);
    LogWatch log(c.logPath(kMachine, Daemon::Schedd));
    ASSERT_TRUE(log.waitFor("ResetCM: Attempt 1 to reach the central manager failed; retrying.", Ms(20000), s));
    Process* reset = c.startPeer(kMachine, cm_script(c.port(Port::NegotiatorStream), 22), "cm-stream");
    ASSERT_NE(reset, nullptr);
    auto r = reset->wait(wqtest::scaled(Ms(90000)));
    ASSERT_TRUE(r && r->ok()) << reset->errors();
    EXPECT_NE(reset->output().find("header code=22"), std::string::npos) << reset->output();
    EXPECT_TRUE(log.waitFor("ResetCM: Reset request sent to the central manager.", Ms(20000), s));
}

struct SignalCase {
    const char* name;
    int sig;
    const char* line;
};

class ScheddSignals : public ::testing::TestWithParam<SignalCase> {};

// Without a central manager the notice fails once and the daemon still
// ends with status 0, in bounded time.
TEST_P(ScheddSignals, EndsWithStatusZeroWithoutACentralManager) {
    const SignalCase& sc = GetParam();
    Cluster c(one_machine());
    ASSERT_TRUE(c.ok()) << c.error();
    WQ_START_MUNGE(c);
    Process* s = c.startDaemon(kMachine, Daemon::Schedd, SCHEDD_PATH);
    ASSERT_NE(s, nullptr);
    LogWatch log(c.logPath(kMachine, Daemon::Schedd));
    ASSERT_TRUE(log.waitFor(kBanner, Ms(20000), s));
    ASSERT_TRUE(c.waitForPort(kMachine, Port::ScheddStatus, s));
    ASSERT_TRUE(s->signal(sc.sig));
    auto end = s->wait(wqtest::scaled(Ms(20000)));
    ASSERT_TRUE(end.has_value()) << "still running after the signal";
    EXPECT_TRUE(end->ok()) << end->text();
    for (const char* line : {sc.line, "Schedd shutting down now.",
                             "ScheddShutdown: The shutdown notice did not reach the central manager; not retried.",
                             "schedd shutting down with 0 jobs on the queue.", "Shutdown completed. Exiting now."})
        EXPECT_TRUE(log.waitFor(line, Ms(5000))) << line;
}

INSTANTIATE_TEST_SUITE_P(Signals, ScheddSignals,
                         ::testing::Values(SignalCase{"SIGTERM", SIGTERM, "SIGTERM occurred, exiting."},
                                           SignalCase{"SIGINT", SIGINT, "SIGINT occurred, exiting."},
                                           SignalCase{"SIGQUIT", SIGQUIT, "SIGQUIT occurred, exiting."}),
                         [](const ::testing::TestParamInfo<SignalCase>& p) { return std::string(p.param.name); });

// Puts `count` jobs of one step each into the store at `path`, as an
// earlier run of the daemon would have left them.
void store_jobs(const std::string& path, int count) {
    JobQueue q(path.c_str(), O_RDWR | O_CREAT, 0660);
    for (int n = 1; n <= count; ++n) {
        Job* job = Job::_allocFcn();
        job->get_ref("test");
        job->setNumber(n);
        job->setName(String::format("job%d", n));
        job->setScheddHost(kMachine);
        job->setSubmitHost(kMachine);
        job->setQueueKey(n);
        job->setQueueTime(1700000000 + n);
        job->setCredential(new Credential("alice", 1001, "staff", 50));
        Step* step = Step::_allocFcn();
        step->setNumber(0);
        step->setName("step0");
        step->setState(Step::IDLE);
        job->addStep(step);
        ASSERT_EQ(q.store(*job), 0);
        job->rel_ref("test");
    }
    ASSERT_EQ(q.count(), count);
}

TEST(ScheddIntegration, CountsTheJobsAnEarlierRunLeftInTheStore) {
    Cluster c(one_machine());
    ASSERT_TRUE(c.ok()) << c.error();
    WQ_START_MUNGE(c);
    ASSERT_NO_FATAL_FAILURE(store_jobs(c.dirs(kMachine).spool + "/job_queue", 3));
    Process* s = c.startDaemon(kMachine, Daemon::Schedd, SCHEDD_PATH);
    ASSERT_NE(s, nullptr);
    LogWatch log(c.logPath(kMachine, Daemon::Schedd));
    ASSERT_TRUE(log.waitFor("Schedd: Job Queue opened with 3 jobs", Ms(20000), s));
    ASSERT_TRUE(log.waitFor(kBanner, Ms(20000), s));
    ASSERT_TRUE(c.waitForPort(kMachine, Port::ScheddStatus, s));
    ASSERT_TRUE(s->signal(SIGTERM));
    auto end = s->wait(wqtest::scaled(Ms(20000)));
    ASSERT_TRUE(end.has_value());
    EXPECT_TRUE(end->ok()) << end->text();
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
    ::inet_pton(AF_INET, kAddress, &sa.sin_addr);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    ASSERT_EQ(::listen(fd, 4), 0);

    Process* s = c.startDaemon(kMachine, Daemon::Schedd, SCHEDD_PATH);
    ASSERT_NE(s, nullptr);
    LogWatch log(c.logPath(kMachine, Daemon::Schedd));
    ASSERT_TRUE(log.waitFor(kBanner, Ms(20000), s));
    ASSERT_TRUE(c.waitForPort(kMachine, Port::ScheddStatus, s));
    ASSERT_TRUE(s->signal(SIGTERM));
    ASSERT_TRUE(log.waitFor("Schedd shutting down now.", Ms(20000), s));
    ASSERT_TRUE(s->signal(SIGTERM));
    auto end = s->wait(wqtest::scaled(Ms(10000)));
    ::close(fd);
    ASSERT_TRUE(end.has_value()) << "still running after the second SIGTERM";
    EXPECT_TRUE(end->ok()) << end->text();
    EXPECT_EQ(read_file(c.logPath(kMachine, Daemon::Schedd)).find("Shutdown completed."), std::string::npos);
}

TEST(ScheddIntegration, SighupRereadsAndKeepsRunning) {
    Cluster c(one_machine());
    ASSERT_TRUE(c.ok()) << c.error();
    WQ_START_MUNGE(c);
    Process* s = c.startDaemon(kMachine, Daemon::Schedd, SCHEDD_PATH);
    ASSERT_NE(s, nullptr);
    LogWatch log(c.logPath(kMachine, Daemon::Schedd));
    ASSERT_TRUE(log.waitFor(kBanner, Ms(20000), s));
    ASSERT_TRUE(c.waitForPort(kMachine, Port::ScheddStatus, s));
    ASSERT_TRUE(s->signal(SIGHUP));
    ASSERT_TRUE(log.waitFor("SIGHUP occurred. Rereading configuration files.", Ms(20000), s));
    EXPECT_TRUE(s->running());
    ASSERT_TRUE(s->signal(SIGTERM));
    auto end = s->wait(wqtest::scaled(Ms(20000)));
    ASSERT_TRUE(end.has_value());
    EXPECT_TRUE(end->ok()) << end->text();
}

TEST(ScheddIntegration, AStoreThatCannotBeOpenedEndsWithStatusOne) {
    Cluster c(one_machine({{"SPOOL", "/nonexistent/wq-spool"}}));
    ASSERT_TRUE(c.ok()) << c.error();
    WQ_START_MUNGE(c);
    Process* s = c.startDaemon(kMachine, Daemon::Schedd, SCHEDD_PATH);
    ASSERT_NE(s, nullptr);
    auto end = s->wait(wqtest::scaled(Ms(20000)));
    ASSERT_TRUE(end.has_value());
    EXPECT_TRUE(end->exitedWith(1)) << end->text();
    LogWatch log(c.logPath(kMachine, Daemon::Schedd));
    EXPECT_TRUE(
        log.waitFor("RES: WqError* KxDaemon::createReservationQueue(): Cannot create reservation queue.", Ms(5000)));
    EXPECT_TRUE(log.waitFor("Shutdown completed. Exiting now.", Ms(5000)));
    // The job queue is not tried after the first failure.
    EXPECT_EQ(read_file(c.logPath(kMachine, Daemon::Schedd)).find("Cannot create job queue."), std::string::npos);
}

}  // namespace
