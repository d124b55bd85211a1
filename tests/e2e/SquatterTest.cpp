// An ordinary user holds a daemon's port while the daemon is down. The
// client that reaches it (a user's command, or a connection as root, as a
// daemon makes) refuses to go on and says why; the credential it sent is
// refused by the real daemon once it is back, with a log line naming the
// mismatch. For the central manager, schedule daemon, start daemon and
// master.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>
#include <munge.h>

#include "Cluster.h"
#include "Process.h"
#include "RawOpening.h"
#include "net/Auth.h"
#include "net/Socket.h"
#include "xdr/WqStream.h"

namespace {

using namespace wqtest;

constexpr const char* kNode = "node1";
constexpr uid_t kNobody = 65534;

// A squatter on address:port as nobody: it takes one connection's opening,
// hands the credential it received back on a pipe and answers with the only
// proof it can make. Its pid; the credential is read with taken().
struct Squatter {
    pid_t pid = -1;
    int pipe_fd = -1;

    bool start(const std::string& address, int port, const std::string& mungeSocket) {
        int p[2];
        if (pipe(p) != 0) return false;
        pid = fork();
        if (pid < 0) return false;
        if (pid == 0) {
            close(p[0]);
            if (setgid(kNobody) != 0 || setuid(kNobody) != 0) _exit(2);
            String why;
            Socket* l = Socket::listen_inet(Socket::kTcp, address.c_str(), port, 8, &why);
            if (!l) _exit(3);
            if (write(p[1], "r", 1) != 1) _exit(4);
            Socket* c = l->accept(30000);
            if (!c) _exit(5);
            c->set_timeout(10000);
            WqStream s(c);
            std::string cred;
            if (!send_opening_nonce(s, std::string(32, '7'))) _exit(6);
            if (!read_opening_credential(s, cred)) _exit(7);
            if (write(p[1], cred.data(), cred.size()) != static_cast<ssize_t>(cred.size())) _exit(8);
            close(p[1]);
            munge_ctx_t ctx = munge_ctx_create();
            munge_ctx_set(ctx, MUNGE_OPT_SOCKET, mungeSocket.c_str());
            char* proof = nullptr;
            std::string text = "WQ-OPENING-2 server x " + address + " " + std::to_string(port) + " *";
            munge_encode(&proof, ctx, text.data(), static_cast<int>(text.size()));
            s.encode();
            int accepted = 0;
            datum d;
            d.size = proof ? static_cast<unsigned>(strlen(proof)) : 0;
            d.bytes = proof;
            s.route(accepted) && s.route_opaque(d, wq::kMaxCredentialLength) && s.endofrecord(true);
            _exit(0);
        }
        close(p[1]);
        pipe_fd = p[0];
        char r = 0;
        return read(pipe_fd, &r, 1) == 1;
    }

    // The credential it took (after its client has been refused).
    std::string taken() {
        std::string out;
        char buf[4096];
        for (ssize_t n; (n = read(pipe_fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
        close(pipe_fd);
        pipe_fd = -1;
        int status = 0;
        waitpid(pid, &status, 0);
        pid = -1;
        return out;
    }

    ~Squatter() {
        if (pipe_fd >= 0) close(pipe_fd);
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
};

struct Case {
    const char* name;
    Daemon daemon;
    Port port;
    const char* command;  // a user's command that reaches the daemon; null: a root connection
    const char* refusal;  // what the client says of the squatter
};

class SquatterTest : public ::testing::TestWithParam<Case> {};

TEST_P(SquatterTest, TheClientRefusesTheSquatterAndTheDaemonRefusesTheReplay) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run the squatter as another user";
    const Case& k = GetParam();
    ClusterSpec spec;
    spec.machine(kNode, "127.0.0.2", "true");
    Cluster c(spec);
    ASSERT_TRUE(c.ok()) << c.error();
    WQ_START_MUNGE(c);
    wq::auth_set_munge_socket(String(c.mungeSocket().c_str()));
    const std::string address = c.address(kNode);
    const int port = c.port(k.port);

    Squatter squatter;
    ASSERT_TRUE(squatter.start(address, port, c.mungeSocket()));
    std::string said;
    if (k.command) {
        std::string job = c.dir() + "/squat.cmd";
        {
            FILE* f = fopen(job.c_str(), "w");
            ASSERT_NE(f, nullptr);
            fputs("# @ executable = /bin/true\n# @ queue\n", f);
            fclose(f);
        }
        std::vector<std::string> argv = {build_dir() + "/bin/" + k.command};
        if (std::string(k.command) == "wqsubmit") argv.push_back(job);
        RunResult r = c.run(kNode, argv);
        EXPECT_FALSE(r.status.ok()) << r.describe();
        said = r.err + r.out;
    } else {
        // As a daemon's connection: root, from the machine's address.
        String why;
        Socket* s = Socket::connect_inet(address.c_str(), port, address.c_str(), 10000, &why);
        ASSERT_NE(s, nullptr) << why.c_str();
        s->set_timeout(10000);
        WqStream stream(s);
        EXPECT_EQ(wq::auth_client_open_to(stream, false, wq::kAnyServer, &why), 0);
        said = why.c_str();
    }
    EXPECT_NE(said.find("the process at " + address + ":" + std::to_string(port) + " is not " + k.refusal),
              std::string::npos)
        << said;
    const std::string cred = squatter.taken();
    ASSERT_FALSE(cred.empty());

    // The daemon is back on its port (a master with the daemons it starts).
    if (k.daemon == Daemon::Master) {
        for (const char* p : {"Waveq_master", "Waveq_negotiator", "Waveq_schedd", "Waveq_startd", "Waveq_starter"})
            ASSERT_TRUE(c.linkProgram(p, build_dir() + "/bin/" + p));
    }
    LogWatch log(c.logPath(kNode, k.daemon));
    Process* d = c.startAndWait(kNode, k.daemon, &log, nullptr, build_dir() + "/bin/" + daemon_program(k.daemon));
    ASSERT_NE(d, nullptr);
    EXPECT_LT(replay_opening(address, port, cred), 0);
    EXPECT_TRUE(log.waitFor("was made for another opening than this one at " + address + ":" + std::to_string(port) +
                                " (another connection's nonce)",
                            Ms(20000), d));
}

INSTANTIATE_TEST_SUITE_P(
    Daemons, SquatterTest,
    ::testing::Values(
        Case{"CentralManager", Daemon::Negotiator, Port::NegotiatorStream, "wqstatus", "the central manager"},
        Case{"Schedd", Daemon::Schedd, Port::ScheddStream, "wqsubmit", "the schedule daemon"},
        Case{"Startd", Daemon::Startd, Port::StartdStream, nullptr, "a Waveq daemon (it runs as uid 65534)"},
        Case{"Master", Daemon::Master, Port::MasterStream, nullptr, "a Waveq daemon (it runs as uid 65534)"}),
    [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

}  // namespace
