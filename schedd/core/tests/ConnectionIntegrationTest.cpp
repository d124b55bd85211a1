// The real schedule daemon against clients that try to hold it: a client
// stalled inside JobArrived plus a SIGHUP, an opening trickled a byte at a
// time, 300 idle unauthenticated connections from an address no machine
// has, a record of a gigabyte, and 16 submit loops for 30 seconds from one
// address (source ports must not run out).
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Cluster.h"
#include "ScheddFixture.h"
#include "net/Auth.h"
#include "net/Socket.h"
#include "net/TransactionCodes.h"
#include "submit/SubmitClient.h"
#include "trans/TransAction.h"
#include "xdr/WqStream.h"

namespace {

using namespace wqtest;

// No machine of the cluster has it.
const char* const kStranger = "127.0.0.9";

ClusterSpec one_machine(Keywords keywords = {}) {
    return one_machine_cluster("D_SCHEDD D_FULLDEBUG D_STANZAS", std::move(keywords));
}

// An authenticated connection from the daemon's own machine.
std::unique_ptr<WqStream> open_client(Cluster& c, std::string* why) {
    wq::auth_set_munge_socket(String(c.mungeSocket().c_str()));
    String w;
    Socket* s = Socket::connect_inet(kScheddAddress, c.port(Port::ScheddStream), kScheddAddress, 5000, &w);
    if (!s) {
        *why = w.c_str();
        return nullptr;
    }
    s->set_timeout(20000);
    auto stream = std::make_unique<WqStream>(s);
    if (!wq::auth_client_open(*stream, false)) {
        *why = "the opening was refused";
        return nullptr;
    }
    return stream;
}

bool send_header(WqStream& s, int code) {
    unsigned flag = (2u << 24) | static_cast<unsigned>(code);
    int version = wq::kProtocolVersion;
    s.encode();
    return wq::route_trans_header(s, flag, version) != 0;
}

// GetJobid over a new connection whose every wait is bounded by `ms`.
::testing::AssertionResult job_number_within(Cluster& c, int ms) {
    wq::auth_set_munge_socket(String(c.mungeSocket().c_str()));
    SubmitClient client(kScheddAddress, c.port(Port::ScheddStream));
    client.setSourceAddress(kScheddAddress);
    client.setTimeout(static_cast<int>(scaled(Ms(ms)).count()));
    String host, err;
    int n = -1;
    if (client.getJobid(host, n, err) != 0) return ::testing::AssertionFailure() << err.c_str();
    return ::testing::AssertionSuccess() << "job number " << n;
}

// A TCP connection from `source` that sends nothing.
std::unique_ptr<Socket> idle_connection(Cluster& c, const char* source) {
    String why;
    std::unique_ptr<Socket> s(Socket::connect_inet(kScheddAddress, c.port(Port::ScheddStream), source, 5000, &why));
    EXPECT_TRUE(s) << why.c_str();
    return s;
}

// True once the daemon has closed `s` (end of file or a reset) within `ms`.
bool closed_within(Socket& s, Ms ms) {
    char buf[64];
    auto end = std::chrono::steady_clock::now() + scaled(ms);
    for (;;) {
        int left = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count());
        if (left <= 0) return false;
        ssize_t n = s.read(buf, sizeof buf, left);
        if (n == 0 || (n < 0 && errno != ETIMEDOUT)) return true;
        if (n < 0) return false;
    }
}

long status_kib(pid_t pid, const char* field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::strlen(field)));
    return -1;
}

// A one-machine cluster with the daemon started and ready; the test body
// returns when it was skipped (no munged).
class Daemon1 {
public:
    void start(Keywords keywords = {}) {
        cluster = std::make_unique<Cluster>(one_machine(std::move(keywords)));
        ASSERT_TRUE(cluster->ok()) << cluster->error();
        Cluster& c = *cluster;
        WQ_START_MUNGE(c);
        log = std::make_unique<LogWatch>(c.logPath(kScheddMachine, Daemon::Schedd));
        schedd = start_schedd(c, SCHEDD_PATH, log.get());
        ASSERT_NE(schedd, nullptr);
    }
    std::unique_ptr<Cluster> cluster;
    std::unique_ptr<LogWatch> log;
    Process* schedd = nullptr;
};

#define WQ_START_SCHEDD(d, ...)                    \
    ASSERT_NO_FATAL_FAILURE(d.start(__VA_ARGS__)); \
    if (::testing::Test::IsSkipped()) return;      \
    Cluster& c = *d.cluster;                       \
    LogWatch& log = *d.log;                        \
    Process* s = d.schedd

TEST(ConnectionIntegration, StalledJobArrivedAndARereadDelayNoOtherClient) {
    Daemon1 d;
    WQ_START_SCHEDD(d);

    // Opened, authenticated, the header and part of the job: a string
    // longer than one fragment sends the fragment before it, then nothing.
    std::string why;
    auto stalled = open_client(c, &why);
    ASSERT_TRUE(stalled) << why;
    ASSERT_TRUE(send_header(*stalled, wq::TC_JobArrived));
    String name(std::string(6000, 'n').c_str());
    int record = 17, job = 30, spec = 22002, kind = 55;
    ASSERT_TRUE(stalled->route(record) && stalled->route(job) && stalled->route(spec) && stalled->route(kind) &&
                stalled->route(name));
    ASSERT_TRUE(log.waitFor("Running transaction JobArrived (code 34)", Ms(20000), s));

    ASSERT_TRUE(s->signal(SIGHUP));
    ASSERT_TRUE(log.waitFor("SIGHUP occurred. Rereading configuration files.", Ms(20000), s));
    // The reread ran to its end beside the stalled client.
    EXPECT_TRUE(log.waitFor("Configuration generation 2", Ms(5000), s));
    EXPECT_TRUE(job_number_within(c, 1000));
    stalled.reset();
    EXPECT_TRUE(stop_schedd(s));
}

TEST(ConnectionIntegration, TricklingOpeningIsClosedAtTheOpeningDeadline) {
    Daemon1 d;
    WQ_START_SCHEDD(d, {{"CONNECTION_OPENING_TIMEOUT", "2"}});
    auto t = idle_connection(c, kScheddAddress);
    ASSERT_TRUE(t);
    // A well-formed start of an opening, then its credential a byte every
    // 100 ms: every read is quick, the whole would take minutes.
    const unsigned char head[] = {0x80, 0, 0x0f, 0xac, 0x57, 0x51, 0, 1, 0, 0, 0, 1, 0, 0, 0x0f, 0xa0};
    ASSERT_EQ(t->write(head, sizeof head, 1000), static_cast<ssize_t>(sizeof head));
    std::atomic<bool> stop{false};
    std::thread trickle([&] {
        char b = 'x';
        while (!stop.load() && t->write(&b, 1, 1000) == 1) ::poll(nullptr, 0, 100);
    });
    EXPECT_TRUE(log.waitFor("Schedd: Connection from 127.0.0.2 did not complete its opening within 2 seconds; closed.",
                            Ms(10000), s));
    stop = true;
    trickle.join();
    EXPECT_TRUE(closed_within(*t, Ms(5000)));
    EXPECT_TRUE(stop_schedd(s));
}

// 300 idle connections from addresses no machine has: from one (its cap
// closes most at once), or spread over five (each under the cap; the share
// of openings strangers may take closes the rest).
struct IdleFlood {
    const char* name;
    std::vector<const char*> from;
    const char* refusal;  // the line that tells why the extra ones are closed
};

class IdleOpenings : public ::testing::TestWithParam<IdleFlood> {};

TEST_P(IdleOpenings, LockNoConfiguredClientOut) {
    const IdleFlood& k = GetParam();
    Daemon1 d;
    WQ_START_SCHEDD(d, {{"CONNECTION_OPENING_TIMEOUT", "3"}});
    rlimit fds{};
    getrlimit(RLIMIT_NOFILE, &fds);
    if (fds.rlim_cur < 400) GTEST_SKIP() << "needs 400 descriptors, has " << fds.rlim_cur;

    std::vector<std::unique_ptr<Socket>> idle;
    for (int i = 0; i < 300; ++i) {
        idle.push_back(idle_connection(c, k.from[static_cast<size_t>(i) % k.from.size()]));
        ASSERT_TRUE(idle.back());
    }
    const std::string port = "port " + std::to_string(c.port(Port::ScheddStream));
    std::string refusal = k.refusal;
    refusal.replace(refusal.find("PORT"), 4, port);
    EXPECT_TRUE(log.waitFor(refusal, Ms(10000), s));
    EXPECT_TRUE(job_number_within(c, 1000));
    // Every idle one is gone by the opening deadline (plus the time the
    // check itself takes).
    int closed = 0;
    for (auto& i : idle) closed += closed_within(*i, Ms(6000)) ? 1 : 0;
    EXPECT_EQ(closed, 300);
    EXPECT_TRUE(
        log.waitForMatch("Schedd: Connection from 127\\.0\\.0\\.(9|1[0-3]) did not complete its opening "
                         "within 3 seconds; closed\\.",
                         Ms(5000), s));
    EXPECT_TRUE(job_number_within(c, 1000));
    EXPECT_TRUE(stop_schedd(s));
}

INSTANTIATE_TEST_SUITE_P(
    ConnectionIntegration, IdleOpenings,
    ::testing::Values(
        IdleFlood{"OneAddress", {kStranger}, "Schedd: 127.0.0.9 has 64 connections on PORT; a new one is closed."},
        IdleFlood{"FiveAddresses",
                  {"127.0.0.9", "127.0.0.10", "127.0.0.11", "127.0.0.12", "127.0.0.13"},
                  "Schedd: 64 connections from unconfigured addresses on PORT are in their opening; a "
                  "new one from 127.0.0."}),
    [](const auto& param) { return std::string(param.param.name); });

TEST(ConnectionIntegration, GigabyteRecordIsRefusedWithinTheBound) {
    Daemon1 d;
    WQ_START_SCHEDD(d);
    ASSERT_TRUE(job_number_within(c, 5000));  // the daemon has served once
    const long before = status_kib(s->pid(), "VmRSS:");
    ASSERT_GT(before, 0);

    std::string why;
    auto big = open_client(c, &why);
    ASSERT_TRUE(big) << why;
    ASSERT_TRUE(send_header(*big, wq::TC_JobArrived));
    // A job whose one field is an array of 2^20 strings of 3,000 bytes:
    // 3 GB if it were all read.
    int record = 17, job = 30, spec = 22990, array = 203, kind = 55, count = 1 << 20, step = 0;
    ASSERT_TRUE(big->route(record) && big->route(job) && big->route(spec) && big->route(array) && big->route(kind) &&
                big->route(count) && big->route(step));
    String text(std::string(3000, 'g').c_str());
    long long sent = 0;
    while (sent < (1ll << 30) && big->route(text)) sent += 3004;
    EXPECT_LT(sent, 1ll << 30) << "the daemon read a whole gigabyte";
    EXPECT_TRUE(log.waitFor("Schedd: Transaction JobArrived (code 34) from 127.0.0.2 (uid " + std::to_string(getuid()) +
                                ") sent a record of more than 16777216 bytes; it is refused and the connection closed.",
                            Ms(20000), s));
    const long peak = status_kib(s->pid(), "VmHWM:");
    // The bound is 16 MiB of record; what the decoder made of it stays
    // within a small multiple.
    std::printf("resident before %ld KiB, peak after the refused record %ld KiB\n", before, peak);
    EXPECT_LT(peak - before, 160 * 1024) << "resident before " << before << " KiB, peak " << peak << " KiB";
    EXPECT_TRUE(job_number_within(c, 1000));
    EXPECT_TRUE(stop_schedd(s));
}

TEST(ConnectionIntegration, SixteenSubmitLoopsForThirtySecondsNeverFailToBind) {
    Daemon1 d;
    WQ_START_SCHEDD(d);
    (void)log;
    wq::auth_set_munge_socket(String(c.mungeSocket().c_str()));
    std::atomic<int> runs{0}, bind_failures{0}, other_failures{0};
    std::atomic<bool> stop{false};
    std::string first_error;
    std::mutex error_mutex;
    std::vector<std::thread> loops;
    for (int i = 0; i < 16; ++i)
        loops.emplace_back([&] {
            while (!stop.load()) {
                // One connection per run, as one submit command makes.
                SubmitClient client(kScheddAddress, c.port(Port::ScheddStream));
                client.setSourceAddress(kScheddAddress);
                client.setTimeout(20000);
                String host, err;
                int n = -1;
                if (client.getJobid(host, n, err) == 0) {
                    runs++;
                    continue;
                }
                (std::string(err.c_str()).find("cannot bind") != std::string::npos ? bind_failures : other_failures)++;
                std::lock_guard<std::mutex> g(error_mutex);
                if (first_error.empty()) first_error = err.c_str();
            }
        });
    std::this_thread::sleep_for(std::chrono::seconds(30));  // the length of the load, not a wait for an event
    stop = true;
    for (auto& t : loops) t.join();
    EXPECT_EQ(bind_failures.load(), 0) << first_error;
    EXPECT_EQ(other_failures.load(), 0) << first_error;
    EXPECT_GT(runs.load(), 0);
    std::printf("%d submissions in 30 s from one address\n", runs.load());
    EXPECT_TRUE(stop_schedd(s));
}

}  // namespace
