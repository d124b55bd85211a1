// The IP connection opening: the server's nonce, the client's credential
// bound to that nonce and to the server it means to reach, and the
// server's proof. A credential that a process holding a daemon's port
// receives is refused when it is replayed to the real daemon, and a client
// that meets such a process refuses to go on and says why.
#include <munge.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "FworkTestUtil.h"
#include "LogCapture.h"
#include "RawOpening.h"
#include "net/Auth.h"
#include "net/PeerIdentity.h"
#include "net/Socket.h"
#include "xdr/WqStream.h"

namespace {

using fwtest::Munged;
using fwtest::TempDir;

// The opening texts end in the server's kind as one character. The hand-written texts below spell
// this one as the literal S, so both must stay in step.
constexpr char kSchedd = static_cast<char>(wq::Program::Schedd);
constexpr char kStartd = static_cast<char>(wq::Program::Startd);

// Has the munged behind `socket` make a credential around `payload`. An empty payload is valid and
// still gives a credential; an empty result means that encoding failed.
std::string munge_encode_text(const std::string& socket, const std::string& payload) {
    munge_ctx_t ctx = munge_ctx_create();
    munge_ctx_set(ctx, MUNGE_OPT_SOCKET, socket.c_str());
    char* cred = nullptr;
    munge_err_t rc = munge_encode(&cred, ctx, payload.data(), static_cast<int>(payload.size()));
    // The text is copied before the credential is freed. A null pointer must not reach
    // std::string, so it counts as a failure too.
    std::string out = rc == EMUNGE_SUCCESS && cred ? cred : "";
    std::free(cred);
    munge_ctx_destroy(ctx);
    return out;
}

using wqtest::read_opening_answer;
using wqtest::read_opening_credential;
using wqtest::read_opening_nonce;
using wqtest::send_opening_credential;
using wqtest::send_opening_nonce;

// Both ends of an opening run in the test's own process: the client on the test's thread, the
// server on the thread from serve(). The munge socket, daemon uid and server kind are settings of
// the whole process, so the two ends share them and they outlast a test unless put back.
class OpeningTest : public ::testing::Test {
protected:
    void SetUp() override {
        munged_ = std::make_unique<Munged>(dir_.path());
        ASSERT_TRUE(munged_->ok()) << munged_->error();
        wq::auth_set_munge_socket(String(munged_->socket().c_str()));
        wq::auth_set_daemon_uid(-1);
        listen();
    }
    void TearDown() override {
        // The pointer may be null here, when the replay test stops between giving up the port and
        // listening again; deleting null does nothing.
        delete listener_;
        wq::auth_set_server_kind(static_cast<wq::Program>(wq::kAnyServer));
    }

    // Port 0 lets the kernel choose, and the number chosen is read back into port_ for connect()
    // and where(). A fixed port is for listening again where an earlier listener was. The old
    // pointer is overwritten, so the caller deletes that listener first.
    void listen(int port = 0) {
        String why;
        listener_ = Socket::listen_inet(Socket::kTcp, "127.0.0.1", port, 8, &why);
        ASSERT_NE(listener_, nullptr) << why.c_str();
        port_ = listener_->local_port();
    }

    // One opening served on the listener, on a thread of its own.
    std::thread serve(int* result, PeerIdentity* id) {
        // The thread writes through the caller's pointers, so both variables must outlive it and
        // be read only after join(). When no connection arrives, *result keeps its starting -1,
        // which tells that apart from a refusal (0) and an acceptance (1).
        return std::thread([this, result, id] {
            Socket* c = listener_->accept(10000);
            if (!c) return;
            c->set_timeout(5000);
            WqStream s(c);
            *result = wq::auth_server_accept(s, c->fd(), false, *id);
        });
    }

    Socket* connect() {
        String why;
        Socket* c = Socket::connect_inet("127.0.0.1", port_, "", 5000, &why);
        if (c) c->set_timeout(5000);
        return c;
    }

    std::string where() const { return "127.0.0.1:" + std::to_string(port_); }

    // Declared before munged_, so it is destroyed after it: munged never outlives the object for
    // the directory it was started in.
    TempDir dir_;
    std::unique_ptr<Munged> munged_;
    Socket* listener_ = nullptr;
    int port_ = 0;
};

// Fixes the exact wording, which both ends must build alike. The client's text holds the server's
// nonce first (00ff) and then its own (11ee); the server's text answers with the client's nonce
// alone.
TEST(OpeningPayload, TheTextsNameTheirSideNoncesAddressPortAndKind) {
    EXPECT_STREQ(wq::auth_client_payload("00ff", "11ee", "127.0.0.2", 9605, kSchedd).c_str(),
                 "WQ-OPENING-2 client 00ff 11ee 127.0.0.2 9605 S");
    EXPECT_STREQ(wq::auth_server_payload("11ee", "127.0.0.2", 9605, kSchedd).c_str(),
                 "WQ-OPENING-2 server 11ee 127.0.0.2 9605 S");
    EXPECT_STREQ(wq::auth_server_kind_text(kSchedd), "the schedule daemon");
    EXPECT_STREQ(wq::auth_server_kind_text(wq::kAnyServer), "a Waveq daemon");
}

// The uid comes out of the credential; client and server are one process here, so it must equal
// getuid().
TEST_F(OpeningTest, BothEndsProveThemselvesAndTheServerLearnsTheUid) {
    // Set before the thread starts, so the server side finds its kind in place when it checks the
    // credential.
    wq::auth_set_server_kind(wq::Program::Schedd);
    int result = -1;
    PeerIdentity id;
    std::thread server = serve(&result, &id);
    WqStream s(connect());
    String why;
    EXPECT_EQ(wq::auth_client_open_to(s, false, kSchedd, &why), 1) << why.c_str();
    server.join();
    EXPECT_EQ(result, 1);
    EXPECT_TRUE(id.authenticated);
    EXPECT_EQ(id.uid, getuid());
}

// The message has no "(it runs as uid ...)" ending here, unlike the replay test's, where the
// listener runs as another user.
TEST_F(OpeningTest, AClientRefusesADaemonOfAnotherKind) {
    wq::auth_set_server_kind(wq::Program::Startd);
    int result = -1;
    PeerIdentity id;
    std::thread server = serve(&result, &id);
    WqStream s(connect());
    String why;
    EXPECT_EQ(wq::auth_client_open_to(s, false, kSchedd, &why), 0);
    server.join();
    EXPECT_EQ(std::string(why.c_str()), "the process at " + where() + " is not the schedule daemon");
}

// A credential is accepted only for the opening it was made for.
TEST_F(OpeningTest, ACredentialForAnotherOpeningIsRefusedWithTheMismatch) {
    // With this kind, a text that names S is the one expected to fail for its kind; those ending
    // in * must fail for the field they alter.
    wq::auth_set_server_kind(wq::Program::Startd);
    const std::string clientNonce(32, 'c');
    struct Case {
        const char* name;
        // A function, not a fixed text, because the server's nonce is known only once the
        // connection is open. The lambdas hold clientNonce and port by reference, so both must
        // live until the loop ends.
        std::function<std::string(const std::string& nonce)> payload;
        const char* logged;
    };
    const std::string port = std::to_string(port_);
    const Case cases[] = {
        {"another nonce",
         [&](const std::string&) {
             // Ignores the nonce it is given and names 32 letters a instead; address and port are
             // the right ones, so the nonce alone is at fault.
             return "WQ-OPENING-2 client " + std::string(32, 'a') + " " + clientNonce + " 127.0.0.1 " + port + " *";
         },
         "(another connection's nonce)"},
        {"another port",
         [&](const std::string& n) { return "WQ-OPENING-2 client " + n + " " + clientNonce + " 127.0.0.1 1 *"; },
         "(another address or port)"},
        {"another address",
         [&](const std::string& n) {
             return "WQ-OPENING-2 client " + n + " " + clientNonce + " 127.0.0.9 " + port + " *";
         },
         "(another address or port)"},
        {"another kind",
         [&](const std::string& n) {
             return "WQ-OPENING-2 client " + n + " " + clientNonce + " 127.0.0.1 " + port + " S";
         },
         "(another kind of daemon)"},
        {"a server's proof",
         [&](const std::string& n) { return "WQ-OPENING-2 server " + n + " 127.0.0.1 " + port + " D"; },
         "(it names no opening)"},
        {"no binding", [&](const std::string&) { return std::string(); }, "(it names no opening)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new capture for each case, so the count of 1 below cannot include a line logged for an
        // earlier one.
        LogCapture log;
        int result = -1;
        PeerIdentity id;
        std::thread server = serve(&result, &id);
        WqStream s(connect());
        std::string nonce;
        // The server speaks first: its nonce has to be read before a credential bound to it can be
        // made.
        ASSERT_TRUE(read_opening_nonce(s, nonce));
        ASSERT_TRUE(send_opening_credential(s, munge_encode_text(munged_->socket(), c.payload(nonce))));
        EXPECT_LT(read_opening_answer(s), 0);
        server.join();
        // 0 rather than the initial -1 shows that the server ran the opening and turned it down,
        // not that it never got a connection.
        EXPECT_EQ(result, 0);
        EXPECT_FALSE(id.authenticated);
        EXPECT_EQ(log.count("was made for another opening than this one at " + where() + " " + c.logged), 1);
    }
    // The kind the client names is the server's own: accepted.
    wq::auth_set_server_kind(wq::Program::Schedd);
    // The same hand-made steps as in the loop, now with every field right. Success here shows that
    // the refusals above came from the altered field and not from the way the helpers talk to the
    // server.
    int result = -1;
    PeerIdentity id;
    std::thread server = serve(&result, &id);
    WqStream s(connect());
    std::string nonce;
    ASSERT_TRUE(read_opening_nonce(s, nonce));
    ASSERT_TRUE(send_opening_credential(
        s, munge_encode_text(munged_->socket(),
                             "WQ-OPENING-2 client " + nonce + " " + clientNonce + " 127.0.0.1 " + port + " S")));
    EXPECT_EQ(read_opening_answer(s), 0);
    server.join();
    EXPECT_EQ(result, 1);
}

// An ordinary user holds the port while the daemon is down: the client
// that reaches it refuses to go on, and the credential it sent is refused
// by the daemon once that is back on the same port.
TEST_F(OpeningTest, ACredentialTakenByAProcessHoldingThePortIsRefusedWhenReplayed) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run the squatter as another user";
    const int port = port_;
    // The port must be free before the child can bind it. The pointer is cleared as well, or an
    // assertion failing before the next listen() would make TearDown delete the listener twice.
    delete listener_;
    listener_ = nullptr;
    // The squatter cannot write our directory: what it takes comes back on
    // a pipe.
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    // The child leaves by _exit on each path, so it never runs the fixture's TearDown or the
    // destructors of objects it shares with the parent. Each exit code marks the step that failed.
    pid_t squatter = fork();
    ASSERT_GE(squatter, 0);
    if (squatter == 0) {
        // The squatter: nobody's process on the daemon's port.
        close(ready[0]);
        // The group goes first: once the uid is no longer root's, the process may not change its
        // gid.
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
        String why;
        Socket* l = Socket::listen_inet(Socket::kTcp, "127.0.0.1", port, 8, &why);
        if (!l) _exit(3);
        (void)!write(ready[1], "r", 1);
        Socket* c = l->accept(10000);
        if (!c) _exit(4);
        c->set_timeout(5000);
        WqStream s(c);
        std::string cred;
        // A nonce of the squatter's own choosing. The client binds its credential to these 32
        // fives, which is why the credential is useless for a later connection with a different
        // nonce.
        if (!send_opening_nonce(s, std::string(32, '5'))) _exit(5);
        if (!read_opening_credential(s, cred)) _exit(6);
        // The parent empties the pipe only after waitpid, so the credential has to fit in the
        // pipe's buffer; a larger one would leave both processes waiting for each other.
        if (write(ready[1], cred.data(), cred.size()) != static_cast<ssize_t>(cred.size())) _exit(8);
        close(ready[1]);
        // It answers as a daemon would, with the only proof it can make.
        std::string proof =
            munge_encode_text(munged_->socket(), "WQ-OPENING-2 server x 127.0.0.1 " + std::to_string(port) + " S");
        s.encode();
        // 0 is the answer that stands for acceptance, so the client goes on to examine the proof.
        // Munge stamps that proof with the uid that encoded it, 65534.
        int accepted = 0;
        datum p;
        p.size = static_cast<unsigned>(proof.size());
        // Points into `proof` without copying, so the string must stay alive and unchanged until
        // the record is sent.
        p.bytes = proof.data();
        if (!(s.route(accepted) && s.route_opaque(p, wq::kMaxCredentialLength) && s.endofrecord(true))) _exit(7);
        _exit(0);
    }
    // The parent's copy of the write end must go, or the read loop below would never see the end
    // of the pipe.
    close(ready[1]);
    char r = 0;
    // Waits until the child is listening, so the connection cannot come too early. A child that
    // dies first closes the pipe, and read gives 0 instead of hanging. The byte is consumed here
    // and does not end up in `taken`.
    ASSERT_EQ(read(ready[0], &r, 1), 1);
    {
        // A daemon's connection, as root, to the schedule daemon's port.
        port_ = port;
        WqStream s(connect());
        String why;
        EXPECT_EQ(wq::auth_client_open_to(s, false, kSchedd, &why), 0);
        EXPECT_EQ(std::string(why.c_str()),
                  "the process at " + where() + " is not the schedule daemon (it runs as uid 65534)");
    }
    int status = -1;
    ASSERT_EQ(waitpid(squatter, &status, 0), squatter);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    std::string taken;
    char buf[4096];
    for (ssize_t n; (n = read(ready[0], buf, sizeof buf)) > 0;) taken.append(buf, static_cast<size_t>(n));
    close(ready[0]);
    ASSERT_FALSE(taken.empty());

    // The daemon is back on its port; the squatter replays what it took.
    listen(port);
    // Kind, address and port now all match what the client named, so the old nonce is the one
    // thing left to refuse the credential for.
    wq::auth_set_server_kind(wq::Program::Schedd);
    LogCapture log;
    int result = -1;
    PeerIdentity id;
    std::thread server = serve(&result, &id);
    WqStream s(connect());
    std::string nonce;
    ASSERT_TRUE(read_opening_nonce(s, nonce));
    // A genuine credential of root that nobody has decoded yet, so munge's own replay check does
    // not catch it; the binding to the nonce has to.
    ASSERT_TRUE(send_opening_credential(s, taken));
    EXPECT_LT(read_opening_answer(s), 0);
    server.join();
    EXPECT_EQ(result, 0);
    EXPECT_EQ(log.count("the credential of uid 0 was made for another opening than this one at " + where() +
                        " (another connection's nonce)"),
              1);
}

}  // namespace

namespace {

// The administrator's account named to the library is looked up once, on
// the first question, and a uid set afterwards replaces it.
int g_admin_lookups = 0;
// Knows one name, wqadmin, as uid 4242 and answers -1 for others. The counter shows when the
// library really asks.
long counted_lookup(const char* name) {
    ++g_admin_lookups;
    return std::string(name) == "wqadmin" ? 4242 : -1;
}

TEST(DaemonUid, TheAdministratorIsLookedUpOnFirstNeedOnlyAndOnce) {
    g_admin_lookups = 0;
    wq::auth_set_daemon_uid_lookup(&counted_lookup, String("wqadmin"));
    EXPECT_EQ(g_admin_lookups, 0);
    EXPECT_EQ(wq::auth_daemon_uid(), 4242);
    EXPECT_EQ(wq::auth_daemon_uid(), 4242);
    EXPECT_EQ(g_admin_lookups, 1);
    // Naming a new account drops the remembered 4242: the next question looks up again and gets
    // -1, the second call.
    wq::auth_set_daemon_uid_lookup(&counted_lookup, String("nobody-here"));
    EXPECT_EQ(wq::auth_daemon_uid(), -1);
    EXPECT_EQ(g_admin_lookups, 2);
    wq::auth_set_daemon_uid_lookup(&counted_lookup, String("wqadmin"));
    // Set before anyone asked, so the pending lookup never runs: the answer is 7 and the count
    // stays at 2.
    wq::auth_set_daemon_uid(7);
    EXPECT_EQ(wq::auth_daemon_uid(), 7);
    EXPECT_EQ(g_admin_lookups, 2);
    // The uid belongs to the whole process, so it is cleared for the tests that follow.
    wq::auth_set_daemon_uid(-1);
}

// A file another user put where a daemon's socket goes (in a shared, sticky
// directory) is replaced; one of the daemon's own that is not a socket is
// left alone.
TEST(UnixSocketPath, AnotherUsersFileIsReplacedOurOwnIsNot) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to plant another user's file";
    TempDir dir;
    // World-writable and sticky, like /tmp: any user can create entries, but only an entry's
    // owner, the directory's owner or root can remove them.
    ASSERT_EQ(::chmod(dir.path().c_str(), 01777), 0);
    struct Case {
        const char* name;
        uid_t owner;
        bool directory;
        bool replaced;
    };
    for (const Case& c :
         {Case{"another user's file", 65534, false, true}, Case{"another user's empty directory", 65534, true, true},
          Case{"a file of our own", geteuid(), false, false}}) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.file(".node1.7.0_child_sun");
        if (c.directory)
            ASSERT_EQ(::mkdir(path.c_str(), 0755), 0);
        else
            dir.write(".node1.7.0_child_sun", "planted");
        // Root creates the entry and then gives it away; for the file of our own the owner stays
        // the same.
        ASSERT_EQ(::lchown(path.c_str(), c.owner, c.owner), 0);
        LogCapture log;
        String why;
        Socket* s = Socket::listen_unix(Socket::kUnixStream, String(path.c_str()), static_cast<uid_t>(-1),
                                        static_cast<gid_t>(-1), 0600, 8, &why);
        // lstat looks at the entry itself, so a symbolic link to a socket would not pass for one.
        struct stat st;
        ASSERT_EQ(::lstat(path.c_str(), &st), 0);
        if (c.replaced) {
            ASSERT_NE(s, nullptr) << why.c_str();
            EXPECT_TRUE(S_ISSOCK(st.st_mode));
            EXPECT_EQ(log.count("was a file of uid 65534, not a socket; it is replaced."), 1);
        } else {
            EXPECT_EQ(s, nullptr);
            EXPECT_EQ(std::string(why.c_str()), path + " exists and is not a socket");
            EXPECT_FALSE(S_ISSOCK(st.st_mode));
        }
        // `s` is null in the refused case, which delete accepts. All cases plant at the same path,
        // so it is cleared before the next one starts.
        delete s;
        ::unlink(path.c_str());
    }
}

// A client of a Unix-domain socket takes the kernel's word for who listens:
// another user's process is no daemon.
TEST(UnixSocketPath, AClientRefusesAListenerOfAnotherUser) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to listen as another user";
    TempDir dir;
    ASSERT_EQ(::chmod(dir.path().c_str(), 01777), 0);
    const std::string path = dir.file(".squat_sun");
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(ready[0]);
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
        String why;
        Socket* l = Socket::listen_unix(Socket::kUnixStream, String(path.c_str()), static_cast<uid_t>(-1),
                                        static_cast<gid_t>(-1), 0666, 8, &why);
        if (!l) _exit(3);
        (void)!write(ready[1], "r", 1);
        Socket* c = l->accept(10000);
        if (!c) _exit(4);
        c->set_timeout(5000);
        WqStream s(c);
        PeerIdentity id;
        // The child plays a real server's part in the opening, so the client's refusal rests on
        // who is listening and not on a broken exchange.
        wq::auth_server_accept(s, c->fd(), true, id);
        _exit(0);
    }
    close(ready[1]);
    char r = 0;
    ASSERT_EQ(read(ready[0], &r, 1), 1);
    close(ready[0]);
    String why;
    Socket* c = Socket::connect_unix(String(path.c_str()), 5000, &why);
    ASSERT_NE(c, nullptr) << why.c_str();
    c->set_timeout(5000);
    WqStream s(c);
    // Even with any kind of daemon accepted, the listener's uid alone is enough for a refusal.
    EXPECT_EQ(wq::auth_client_open_to(s, true, wq::kAnyServer, &why), 0);
    EXPECT_EQ(std::string(why.c_str()),
              "the process at the other end of the Unix-domain socket is not a Waveq daemon (it runs as uid 65534)");
    int status = -1;
    // Only reaps the child; how it ended is not checked.
    waitpid(child, &status, 0);
}

}  // namespace
