// The framework in one process: listener descriptions, options, the
// configuration step, sender validation, the sender roles, sockets,
// and the Unix-domain listeners (peer credentials, no MUNGE needed).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "FworkTestUtil.h"
#include "LogCapture.h"
#include "config/ConfigSnapshot.h"
#include "fwork/NetProcess.h"
#include "net/Auth.h"
#include "records/Machine.h"
#include "thread/Thread.h"
#include "trans/TransAction.h"
#include "xdr/WqStream.h"

using fwtest::Client;

namespace {

// The port is changed after the identity has been read once, so the second check shows that the
// text is not rebuilt from the current port. A name given with set_identity() replaces the "port
// N" text, and a Unix listener is identified by its path.
TEST(ListenInfo, InetIdentityIsThePortAndIsKept) {
    InetListenInfo l(9614);
    EXPECT_STREQ(l.identity().c_str(), "port 9614");
    l.port = 1;
    EXPECT_STREQ(l.identity().c_str(), "port 9614");
    InetListenInfo named(9612);
    named.set_identity("collector");
    EXPECT_STREQ(named.identity().c_str(), "collector");
    UnixListenInfo u(String("/tmp/x_sun"));
    EXPECT_STREQ(u.identity().c_str(), "/tmp/x_sun");
    EXPECT_EQ(l.run_state.load(), ListenInfo::kIdle);
    EXPECT_EQ(l.stop(), 0);  // never served: nothing to stop
}

// A record of what the in-process handlers saw.
struct Seen {
    // Raised by EchoCommand and by the handlers that call its do_command(). The fields are atomic
    // because handlers run on connection threads while the test thread reads them.
    std::atomic<int> pings{0};
    std::atomic<int> failures{0};
    std::atomic<int> datagrams{0};
    // Three states: -2 means no handler has run since SetUp(), -1 means a handler ran for a peer
    // without an authenticated identity, and anything else is the peer's uid.
    std::atomic<long> uid{-2};
    std::atomic<int> last{0};
};
Seen g_seen;

// Reads one integer, notes who sent it and sends the same integer back. The status becomes 1 only
// when the answer and its end of record both went out; a failed read returns before anything is
// counted.
class EchoCommand : public InboundTransAction {
public:
    EchoCommand(WqStream& s, Machine* m) : InboundTransAction(s, m) {}
    int validateFailure() override {
        // Counted before the base class decides, so a test that finds 0 here knows that the
        // refusal came before any handler's own validation.
        g_seen.failures++;
        return InboundTransAction::validateFailure();
    }
    void do_command() override {
        int v = 0;
        if (!stream()->route(v)) return;
        const PeerIdentity* id = stream()->peer_identity();
        g_seen.uid = id && id->authenticated ? static_cast<long>(id->uid) : -1;
        g_seen.pings++;
        // route() works in both directions: it filled v while the stream was decoding, and after
        // encode() the same call sends v. Without the switch the handler would try to read a
        // second integer instead of answering.
        stream()->encode();
        if (stream()->route(v) && stream()->endofrecord(true)) setStatus(1);
    }
};

// Takes a value without answering, which suits a datagram and also leaves a stream ready for the
// next transaction. It raises datagrams rather than pings, so the two kinds of traffic can be
// counted apart.
class NoteCommand : public EchoCommand {
public:
    using EchoCommand::EchoCommand;
    void do_command() override {
        int v = 0;
        if (!stream()->route(v)) return;
        const PeerIdentity* id = stream()->peer_identity();
        g_seen.uid = id && id->authenticated ? static_cast<long>(id->uid) : -1;
        g_seen.datagrams++;
        // Stored after uid and datagrams on purpose: a test that waits for a given value of last
        // may then read the other two and find them up to date for that message.
        g_seen.last = v;
        setStatus(1);
    }
};

class InProcess : public WqNetProcess {
public:
    InProcess() : WqNetProcess(1) {}
    // Appears as the prefix of the log lines the tests look for ("InProcess: Transaction ...")
    // and, in upper case, as the log name INPROCESS. A changed name breaks those checks.
    const char* myName() override { return "InProcess"; }
};

// Runs each test with its own configuration file and machine name.
class Framework : public ::testing::Test {
protected:
    void SetUp() override {
        // g_seen is global and outlives each test, so it is cleared here; otherwise counts from an
        // earlier test would leak into the exact comparisons.
        g_seen.pings = g_seen.failures = g_seen.datagrams = g_seen.last = 0;
        g_seen.uid = -2;
        // The admin file is named relative to this one, wqadm is the account the lookup below
        // turns into uid 4242, and COMM is the directory expected when the command line gives no
        // -c.
        dir_.write("Waveq_config", "ADMIN_FILE = Waveq_admin\nWAVEQ_ADMIN = wqadm\nCOMM = /var/comm-from-config\n");
        // m2 is the machine the process runs as, m3 is another configured machine with a second
        // name, and localhost has no address line so that validation has to resolve its name.
        dir_.write("Waveq_admin",
                   "m2: type = machine\n    address = 127.0.0.2\n"
                   "m3: type = machine\n    address = 127.0.0.3\n    alias = m3.example\n"
                   "localhost: type = machine\n");
        // Both variables must be in place before init_params() runs in a test. WAVEQ_MACHINE makes
        // the process take the name m2 whatever the host is really called.
        setenv("WAVEQ_CONFIG", dir_.file("Waveq_config").c_str(), 1);
        setenv("WAVEQ_MACHINE", "m2", 1);
        // Replaces the account lookup so that the tests do not depend on the host having a user
        // wqadm. Any other name gives -1. TearDown() passes null to take the replacement out
        // again.
        wq::set_uid_lookup([](const char* name) -> long { return std::string(name) == "wqadm" ? 4242 : -1; });
    }
    void TearDown() override {
        wq::set_uid_lookup(nullptr);
        unsetenv("WAVEQ_MACHINE");
    }

    fwtest::TempDir dir_;
};

TEST_F(Framework, CommonOptions) {
    InProcess p;
    // Traced: the two -f make foreground() 2, -x is unknown and skipped, -c and -C each take the
    // next word, and "stray" does not end the scan, since the -f after it still counts.
    const char* argv[] = {"/opt/waveq/bin/prog", "-f", "-x", "-c", "/comm", "-C", "/core", "stray", "-f"};
    p.initialize(9, const_cast<char**>(argv));
    EXPECT_EQ(p.foreground(), 2);
    EXPECT_STREQ(p.programName().c_str(), "prog");
    EXPECT_STREQ(p.programPath().c_str(), "/opt/waveq/bin/prog");
    EXPECT_STREQ(p.coreDirectory().c_str(), "/core");
    // Set on the command line, kept over the configured directory.
    p.init_params();
    EXPECT_STREQ(p.commDirectory().c_str(), "/comm");
    ASSERT_NE(p.commandTable(), nullptr);
}

TEST_F(Framework, CommDirectoryComesFromTheMachinesConfiguration) {
    InProcess p;
    const char* argv[] = {"prog", "-c"};  // -c without its value is ignored
    p.initialize(2, const_cast<char**>(argv));
    p.init_params();
    EXPECT_STREQ(p.commDirectory().c_str(), "/var/comm-from-config");
}

TEST_F(Framework, ConfigurationStepKnowsThisMachine) {
    InProcess p;
    p.init_params();
    EXPECT_STREQ(p.machineName().c_str(), "m2");
    ASSERT_NE(p.myMachine(), nullptr);
    EXPECT_STREQ(p.myAddress().c_str(), "127.0.0.2");
    EXPECT_EQ(p.adminUid(), 4242);
    // The log name is the myName() text in upper case.
    EXPECT_EQ(p.logName(), String("INPROCESS"));
}

TEST_F(Framework, SenderValidationByAddress) {
    InProcess p;
    p.init_params();
    struct Case {
        const char* address;
        const char* machine;  // null: the validation-failure marker
    } cases[] = {
        {"127.0.0.2", "m2"},
        {"127.0.0.3", "m3"},
        {"127.0.0.1", "localhost"},  // no address of its own: its name resolves here
        {"127.0.0.9", nullptr},
        {"10.1.2.3", nullptr},
        {"", nullptr},
        {"not an address", nullptr},
    };
    for (const Case& c : cases) {
        // A refused address gives a marker pointer, not null, so a plain null test would let the
        // last four cases through. Callers have to ask wq_validation_failed() before they use the
        // machine, as the branch below does.
        Machine* m = p.validateAddress(String(c.address));
        ASSERT_NE(m, nullptr) << c.address;  // never null
        if (c.machine) {
            ASSERT_FALSE(wq_validation_failed(m)) << c.address;
            EXPECT_STREQ(m->name().c_str(), c.machine) << c.address;
        } else {
            EXPECT_TRUE(wq_validation_failed(m)) << c.address;
        }
    }
    EXPECT_EQ(p.localMachine(), static_cast<Machine*>(p.myMachine()));

    // A process on a machine the configuration does not list: even its
    // Unix-domain peers fail validation.
    setenv("WAVEQ_MACHINE", "unlisted", 1);
    // A second process object is needed because p has already taken the name m2 from the
    // environment; this one does its configuration step with WAVEQ_MACHINE already changed.
    InProcess stranger;
    stranger.init_params();
    EXPECT_TRUE(wq_validation_failed(stranger.localMachine()));
    EXPECT_STREQ(stranger.myAddress().c_str(), "");
}

TEST_F(Framework, DaemonPeerNeedsRootOrAdministratorFromAConfiguredMachine) {
    InProcess p;
    p.init_params();
    Machine* known = p.validateAddress(String("127.0.0.3"));
    // All three conditions must hold at once: authenticated, uid 0 or 4242, and a configured
    // machine. The refused rows each miss at least one: uid 0 counts for nothing without
    // authentication or from an unconfigured machine, and 4243 is just one past the
    // administrator's uid.
    struct Case {
        bool authenticated;
        uid_t uid;
        bool configured;
        bool allowed;
    } cases[] = {
        {true, 0, true, true},   {true, 4242, true, true},    {true, 1000, true, false}, {true, 0, false, false},
        {false, 0, true, false}, {true, 65534, false, false}, {true, 4243, true, false},
    };
    for (const Case& c : cases) {
        PeerIdentity id;
        id.authenticated = c.authenticated;
        id.uid = c.uid;
        EXPECT_EQ(p.daemonPeer(&id, c.configured ? known : WQ_VALIDATION_FAILED), c.allowed)
            << c.uid << " configured " << c.configured;
    }
    EXPECT_FALSE(p.daemonPeer(nullptr, known));
}

// The role check as a table: role x peer identity x machine.
TEST_F(Framework, SenderRolesAdmitOnlyTheirSenders) {
    InProcess p;
    p.init_params();
    const Machine* m2 = p.validateAddress(String("127.0.0.2"));  // this machine
    const Machine* m3 = p.validateAddress(String("127.0.0.3"));  // the central manager below
    const Machine* unknown = WQ_VALIDATION_FAILED;
    // This machine's own record is the one its address finds.
    EXPECT_EQ(p.localMachine(), m2);
    using wq::SenderRole;
    // The last three kinds are all root and differ only in pid and method. This isolates what the
    // Starter and Child roles look at beyond the uid.
    enum Peer { kRoot, kAdmin, kUser, kUnauthenticated, kStarterPid, kOtherPid, kStarterOverTcp };
    // Builds the identity for one kind of peer. For example kStarterOverTcp becomes uid 0, pid 777
    // with kMunge, and kStarterPid is the same with kPeerCred, so when one is refused and the
    // other admitted the method alone made the difference. kUnauthenticated keeps uid 1000 and pid
    // 0.
    auto identity = [](Peer who) {
        PeerIdentity id;
        id.authenticated = who != kUnauthenticated;
        id.uid = who == kRoot || who == kStarterPid || who == kOtherPid || who == kStarterOverTcp ? 0
                 : who == kAdmin                                                                  ? 4242
                                                                                                  : 1000;
        id.method = who == kStarterPid || who == kOtherPid ? PeerIdentity::kPeerCred : PeerIdentity::kMunge;
        id.pid = who == kStarterPid || who == kStarterOverTcp ? 777 : who == kOtherPid ? 778 : 0;
        return id;
    };
    // Each role has at least one row that passes and one that fails, and most failing rows change
    // a single fact of a passing one. A new role should get both kinds of row here.
    struct Case {
        SenderRole role;
        Peer who;
        const Machine* machine;
        bool admitted;
    } cases[] = {
        {SenderRole::User, kUser, m3, true},
        {SenderRole::User, kRoot, m2, true},
        {SenderRole::User, kUnauthenticated, m3, false},
        {SenderRole::User, kUser, unknown, false},
        {SenderRole::Daemon, kRoot, m3, true},
        {SenderRole::Daemon, kAdmin, m3, true},
        {SenderRole::Daemon, kUser, m3, false},
        {SenderRole::Daemon, kRoot, unknown, false},
        {SenderRole::Daemon, kRoot, nullptr, false},
        {SenderRole::CentralManager, kRoot, m3, true},
        {SenderRole::CentralManager, kAdmin, m3, true},
        {SenderRole::CentralManager, kUser, m3, false},  // a user on the central manager's own host
        {SenderRole::CentralManager, kRoot, m2, false},  // root elsewhere
        {SenderRole::CentralManager, kRoot, unknown, false},
        {SenderRole::LocalMaster, kRoot, m2, true},
        {SenderRole::LocalMaster, kRoot, m3, false},
        {SenderRole::LocalMaster, kUser, m2, false},
        {SenderRole::StepDaemon, kRoot, m3, true},  // the handler confirms the machine
        {SenderRole::StepDaemon, kUser, m3, false},
        {SenderRole::Starter, kStarterPid, m2, true},
        {SenderRole::Starter, kOtherPid, m2, false},
        {SenderRole::Starter, kStarterOverTcp, m2, false},
        {SenderRole::Starter, kStarterPid, m3, false},
        {SenderRole::Child, kStarterPid, m2, true},  // pid 777 is the child below
        {SenderRole::Child, kOtherPid, m2, false},
        {SenderRole::Child, kStarterOverTcp, m2, false},
        {SenderRole::Child, kStarterPid, m3, false},
        {SenderRole::Child, kUnauthenticated, m2, false},
        {SenderRole::AnyMachine, kUnauthenticated, m3, true},
        {SenderRole::AnyMachine, kUnauthenticated, unknown, false},
    };
    for (const Case& c : cases) {
        PeerIdentity id = identity(c.who);
        // The facts are fixed for the whole table: this machine is m2, the central manager is m3
        // and the administrator is 4242. Only the peer and its machine vary from row to row.
        wq::SenderFacts f;
        f.id = &id;
        f.machine = c.machine;
        f.local = m2;
        f.centralManager = m3;
        f.adminUid = 4242;
        // True for kStarterOverTcp as well, because its pid is 777 too. Its rows are still
        // expected to be refused, so sender_admitted() has to check how the pid was learned and
        // may not rely on this flag alone.
        f.launched = id.pid == 777;
        f.child = id.pid == 777;
        EXPECT_EQ(wq::sender_admitted(c.role, f), c.admitted)
            << wq::sender_role_text(c.role) << " peer " << c.who << " machine "
            << (c.machine && !wq_validation_failed(c.machine) ? c.machine->name().c_str() : "none");
    }
    // No central manager known: nobody passes.
    PeerIdentity root = identity(kRoot);
    // Root on m3 passes the CentralManager role in the table above; here centralManager is left
    // unset, so an unknown manager must refuse and not match by default.
    wq::SenderFacts none;
    none.id = &root;
    none.machine = m3;
    EXPECT_FALSE(wq::sender_admitted(SenderRole::CentralManager, none));
}

TEST_F(Framework, TheCentralManagerIsTheFirstConfiguredOneUntilANoticeMovesIt) {
    // Overwrites the fixture's admin file, which works because the process reads it only in
    // init_params() below. m3 is marked true and m4 only alternate, so the starting manager has to
    // be m3.
    dir_.write("Waveq_admin",
               "m2: type = machine\n    address = 127.0.0.2\n"
               "m3: type = machine\n    address = 127.0.0.3\n    alias = m3.example\n    central_manager = true\n"
               "m4: type = machine\n    address = 127.0.0.4\n    central_manager = alternate\n");
    InProcess p;
    p.init_params();
    const Machine* m2 = p.validateAddress(String("127.0.0.2"));
    const Machine* m3 = p.validateAddress(String("127.0.0.3"));
    EXPECT_STREQ(p.activeCentralManager().c_str(), "m3");
    // Compared as pointers: looking a machine up by address and by name leads to the same record,
    // and the role check depends on that.
    EXPECT_EQ(p.activeCentralManagerMachine(), m3);
    // A notice naming another machine (by any of its names) moves it.
    LogCapture log(D_ALWAYS);
    // Each change takes effect on the next question, with no new configuration step. The empty
    // name further down is not a machine that cannot be found but a request to drop the override.
    p.setActiveCentralManager(String("m2"));
    EXPECT_EQ(p.activeCentralManagerMachine(), m2);
    EXPECT_EQ(log.count("InProcess: The central manager is now m2."), 1);
    p.setActiveCentralManager(String("m3.example"));
    EXPECT_EQ(p.activeCentralManagerMachine(), m3);
    // A name the configuration does not hold is no machine: nobody passes.
    p.setActiveCentralManager(String("elsewhere"));
    EXPECT_EQ(p.activeCentralManagerMachine(), nullptr);
    // An empty name goes back to the configuration's.
    p.setActiveCentralManager(String());
    EXPECT_STREQ(p.activeCentralManager().c_str(), "m3");
    EXPECT_EQ(p.activeCentralManagerMachine(), m3);
}

TEST_F(Framework, AHandlerConfirmsTheStepsMachinesWithTheSameRefusal) {
    InProcess p;
    p.init_params();
    // This test does not call initialize(), so it makes the command table itself before
    // registering in it.
    p.initCommandTable();
    // confirm_sender() is passed the code but no role; the registration ties code 59 to
    // StepDaemon, the role whose description appears in the refusal text. No transaction is served
    // here, so the handler class does not matter.
    p.commandTable()->registerHandler<EchoCommand>(wq::TC_SendExecutable, "SendExecutable", wq::SenderRole::StepDaemon);
    const Machine* m2 = p.validateAddress(String("127.0.0.2"));
    const Machine* m3 = p.validateAddress(String("127.0.0.3"));
    PeerIdentity id;
    id.authenticated = true;
    id.uid = 0;
    id.address = "127.0.0.3";
    WqStream s;
    s.set_peer_identity(&id);
    LogCapture log(D_ALWAYS);
    const Machine* both[] = {m2, m3};
    EXPECT_TRUE(wq::confirm_sender(s, m3, wq::TC_SendExecutable, m3));
    // The list form passes when any one of the given machines is the sender. With a count of 0,
    // two lines down, the list is empty and nobody passes, even though the array still holds m3.
    EXPECT_TRUE(wq::confirm_sender(s, m3, wq::TC_SendExecutable, both, 2));
    EXPECT_FALSE(wq::confirm_sender(s, m3, wq::TC_SendExecutable, m2));
    EXPECT_FALSE(wq::confirm_sender(s, m3, wq::TC_SendExecutable, both, 0));
    EXPECT_FALSE(wq::confirm_sender(s, WQ_VALIDATION_FAILED, wq::TC_SendExecutable, m3));
    // One line for each of the three refusals above: the wrong machine, the empty list and the
    // failed validation. The two accepted calls log nothing like it.
    EXPECT_EQ(log.count("InProcess: Transaction SendExecutable (code 59) from 127.0.0.3 (uid 0) refused: only the "
                        "step's own schedule or start daemons may send it; the connection is closed."),
              3);
    // The stream was given the address of a local identity, so the pointer is taken out before the
    // test ends.
    s.set_peer_identity(nullptr);
}

TEST(LaunchedPids, HoldsWhatWasAddedUntilItIsRemoved) {
    wq::LaunchedPids pids;
    EXPECT_FALSE(pids.contains(123));
    pids.add(123);
    // Adding 0 is ignored, so a peer identity whose pid is 0 can never match a launched process.
    pids.add(0);  // never a process
    EXPECT_TRUE(pids.contains(123));
    EXPECT_FALSE(pids.contains(0));
    pids.remove(123);
    EXPECT_FALSE(pids.contains(123));
}

TEST(LaunchedPids, AQuestionDuringALaunchWaitsForItsPid) {
    wq::LaunchedPids pids;
    // From here until endLaunch() a question about a pid that is not yet listed blocks, because
    // the child may already be talking to the daemon before its pid has been recorded.
    pids.beginLaunch();
    std::atomic<int> answer{-1};
    std::thread asker([&] { answer = pids.contains(456) ? 1 : 0; });
    // The launch ends with the very pid asked about: the answer is yes.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Cannot fail merely because the thread is slow: an asker that has not started yet also leaves
    // -1. The pause only gives a contains() that does not wait the time to show itself by writing
    // 0.
    EXPECT_EQ(-1, answer.load());
    pids.endLaunch(456);
    asker.join();
    EXPECT_EQ(1, answer.load());
    // A launch that ends without a child answers a waiting question no.
    pids.beginLaunch();
    std::thread stranger([&] { answer = pids.contains(789) ? 1 : 0; });
    // No pause is needed here. Whether the question comes before or after the launch ends, 789 was
    // never added and the answer is 0.
    pids.endLaunch(-1);
    stranger.join();
    EXPECT_EQ(0, answer.load());
    EXPECT_FALSE(pids.contains(789));
}

TEST(SocketTest, UnixListenerPaths) {
    fwtest::TempDir dir;
    dir.write("plain-file", "keep me");
    {
        // A stale socket file of an earlier process is replaced.
        String why;
        // Made with mode 0600, while the loop below asks for 0640 on the same path, so the mode
        // check there also shows that the old file's permissions do not survive.
        std::unique_ptr<Socket> old(Socket::listen_unix(Socket::kUnixStream, String(dir.file("stale").c_str()),
                                                        static_cast<uid_t>(-1), static_cast<gid_t>(-1), 0600, 4, &why));
        ASSERT_TRUE(old) << why.c_str();
    }
    // The name of 120 characters does not fit the address structure, whose path field holds 108
    // bytes on Linux, and must be refused rather than cut short. For a failing case, why is a
    // fragment that the reported reason must contain.
    struct Case {
        std::string path;
        bool ok;
        const char* why;
    } cases[] = {
        {dir.file("fresh"), true, ""},
        {dir.file("stale"), true, ""},
        {dir.file("plain-file"), false, "is not a socket"},
        {dir.path() + "/" + std::string(120, 'x'), false, "Unix-domain socket path of"},
        {dir.file("no-such-dir/sock"), false, "cannot bind"},
    };
    for (const Case& c : cases) {
        String why;
        std::unique_ptr<Socket> s(Socket::listen_unix(Socket::kUnixStream, String(c.path.c_str()),
                                                      static_cast<uid_t>(-1), static_cast<gid_t>(-1), 0640, 4, &why));
        EXPECT_EQ(s != nullptr, c.ok) << c.path;
        if (!c.ok) {
            EXPECT_NE(std::string(why.c_str()).find(c.why), std::string::npos) << why.c_str();
        } else {
            struct stat st;
            ASSERT_EQ(::lstat(c.path.c_str(), &st), 0);
            // The permission bits must be exactly those asked for. A plain bind() leaves them to
            // the umask, for instance 0755 under 022.
            EXPECT_EQ(st.st_mode & 0777, 0640u);
        }
    }
    // The refusal must also leave the file alone: only a socket may be removed to make room for a
    // listener.
    EXPECT_EQ(fwtest::read_file(dir.file("plain-file")), "keep me");
}

TEST(SocketTest, ConnectFailuresAreReported) {
    String why;
    EXPECT_EQ(Socket::connect_unix(String("/nonexistent/dir/sock"), 1000, &why), nullptr);
    EXPECT_FALSE(why.empty());
    // Port 0 lets the kernel pick a free port, so tests running side by side do not collide;
    // local_port() then tells which one it was.
    std::unique_ptr<Socket> l(Socket::listen_inet(Socket::kTcp, String("127.0.0.1"), 0, 4, &why));
    ASSERT_TRUE(l) << why.c_str();
    EXPECT_GT(l->local_port(), 0);
    // Nobody connects: accept gives up at its deadline.
    EXPECT_EQ(l->accept(50), nullptr);
    // A null result alone does not say why accept() ended; errno tells a passed deadline from a
    // real failure.
    EXPECT_EQ(errno, ETIMEDOUT);
    // 70000 is above the highest port, 65535. Cut to 16 bits it would become 4464 and the listener
    // would quietly open on the wrong port.
    EXPECT_EQ(Socket::listen_inet(Socket::kTcp, String("127.0.0.1"), 70000, 4, &why), nullptr);
}

// The Unix-domain listeners in this process.
// Waits in its handler, taking the run control as every handler does by
// default, until a second one has entered too; answers 1 when it met it.
struct Meeting {
    // Guards inside and held. inside only grows during a test, so a handler that wakes late still
    // finds the other one counted; the test sets both to 0 before it starts.
    std::mutex m;
    std::condition_variable cv;
    int inside = 0;
    int held = 0;
};
Meeting g_meeting;

class MeetCommand : public EchoCommand {
public:
    using EchoCommand::EchoCommand;
    void do_command() override {
        int v = 0;
        if (!stream()->route(v)) return;
        int met = 0;
        {
            std::unique_lock<std::mutex> g(g_meeting.m);
            if (Thread::hasControl()) ++g_meeting.held;
            ++g_meeting.inside;
            g_meeting.cv.notify_all();
            // The wait gives up the mutex, which lets the second handler in. If handlers ran one
            // after the other, the first would time out after 10 seconds and answer 0, then the
            // second would find inside at 2 and answer 1, so the test would count one meeting
            // instead of two.
            met = g_meeting.cv.wait_for(g, std::chrono::seconds(10), [] { return g_meeting.inside >= 2; }) ? 1 : 0;
        }
        stream()->encode();
        if (stream()->route(met) && stream()->endofrecord(true)) setStatus(1);
    }
};

// Runs a whole process inside the test, with a stream and a datagram listener on socket files in
// the test's own directory. Clients connect from the same process, so the kernel reports this
// process's own uid and pid as the peer.
class Listening : public Framework {
protected:
    void SetUp() override {
        Framework::SetUp();
        p_ = std::make_unique<InProcess>();
        const char* argv[] = {"inproc", "-f"};
        p_->initialize(2, const_cast<char**>(argv));
        p_->init_params();
        // The handlers are registered before the listeners start, so no connection can arrive
        // while the table is still being filled.
        p_->commandTable()->registerHandler<EchoCommand>(wq::TC_Ping, "Ping", wq::SenderRole::User);
        p_->commandTable()->registerHandler<NoteCommand>(wq::TC_XEvent, "XEvent", wq::SenderRole::AnyMachine);
        p_->commandTable()->registerHandler<NoteCommand>(wq::TC_CMheartbeat, "CMheartbeat", wq::SenderRole::AnyMachine);
        p_->commandTable()->registerHandler<MeetCommand>(wq::TC_JobStepCmd, "JobStep", wq::SenderRole::User);
        // Makes XEvent acceptable as a datagram. CMheartbeat has the same handler but is not
        // marked, which the datagram test relies on.
        p_->setDatagramCode(wq::TC_XEvent);
        p_->unixListener().path = dir_.file("s.sock").c_str();
        p_->unixDgramListener().path = dir_.file("d.sock").c_str();
        ASSERT_EQ(p_->startUnixConnectionThread(p_->unixListener()), 0);
        ASSERT_EQ(p_->startUnixDgramConnectionThread(p_->unixDgramListener()), 0);
    }
    void TearDown() override {
        p_->shutdown();
        // The connection threads use the object until they end.
        EXPECT_TRUE(fwtest::wait_until(
            [&] {
                return p_->activeConnections() == 0 && !p_->unixListener().loop_active.load() &&
                       !p_->unixDgramListener().loop_active.load();
            },
            5000));
        // Destroyed only after the wait above, and before the base TearDown() takes away the
        // account lookup and the machine name.
        p_.reset();
        Framework::TearDown();
    }

    // May return null: the failure is recorded here but does not stop the test, so each caller has
    // to check the result before using it.
    std::unique_ptr<Client> connect() {
        std::string why;
        auto c = Client::unix_socket(dir_.file("s.sock"), &why);
        EXPECT_TRUE(c) << why;
        return c;
    }

    std::unique_ptr<InProcess> p_;
};

TEST_F(Listening, TransactionsFollowOneAnotherUntilEndOfTransmission) {
    auto c = connect();
    ASSERT_TRUE(c);
    // All three pings share one connection, so each pass also shows that the previous transaction
    // left the stream at a clean record boundary.
    for (int v : {1, 2, 3}) {
        int got = 0;
        ASSERT_TRUE(c->ping(v, &got));
        EXPECT_EQ(got, v);
    }
    EXPECT_EQ(g_seen.pings.load(), 3);
    EXPECT_EQ(g_seen.uid.load(), static_cast<long>(getuid()));  // SO_PEERCRED
    // The end of transmission is what makes the server finish: it closes its side, and the
    // connection count drops back to 0 shortly after on the connection's own thread.
    ASSERT_TRUE(c->eot());
    EXPECT_TRUE(c->closed_by_peer(5000));
    EXPECT_TRUE(fwtest::wait_until([&] { return p_->activeConnections() == 0; }, 5000));
}

TEST_F(Listening, BadTransactionsCloseOnlyTheirConnection) {
    struct Case {
        const char* name;
        unsigned code;
    } cases[] = {{"unregistered", 140}, {"beyond the table", 0x00ABCDEF}, {"datagram code on a stream", 28}};
    for (const Case& k : cases) {
        auto c = connect();
        ASSERT_TRUE(c);
        // Code 28 is registered, so it runs on a stream too; the others close.
        int payload = 1;
        ASSERT_TRUE(c->header(k.code) && c->stream().route(payload) && c->end_record()) << k.name;
        if (k.code == 28) {
            // NoteCommand sends no answer to code 28, so the next thing to read on this connection
            // is the answer to the ping, and it comes back only if the connection was kept.
            int got = 0;
            EXPECT_TRUE(c->ping(5, &got)) << k.name;
        } else {
            EXPECT_TRUE(c->closed_by_peer(5000)) << k.name;
        }
        // The listener serves on.
        auto again = connect();
        int got = 0;
        ASSERT_TRUE(again && again->ping(8, &got)) << k.name;
        EXPECT_EQ(got, 8);
    }
}

// The run control is off in a multi-threaded daemon: the handlers of two
// connections run at the same time, and neither holds the control.
TEST_F(Listening, HandlersOfTwoConnectionsRunAtTheSameTime) {
    EXPECT_FALSE(Thread::controlEnabled());
    {
        std::lock_guard<std::mutex> g(g_meeting.m);
        // Counts left from an earlier run would let the first handler through at once, with nobody
        // to meet.
        g_meeting.inside = g_meeting.held = 0;
    }
    std::atomic<int> met{0};
    // Each thread opens its own connection and sends one JobStep. The answer is 1 only if its
    // handler met the other, so met ends at 2 when both were inside together.
    auto visit = [&] {
        auto c = connect();
        int v = 7;
        int got = 0;
        if (c && c->header(wq::TC_JobStepCmd) && c->stream().route(v) && c->end_record()) {
            c->stream().decode();
            if (c->stream().route(got) && got == 1) met++;
            c->eot();
        }
    };
    std::thread a(visit);
    std::thread b(visit);
    a.join();
    b.join();
    EXPECT_EQ(met.load(), 2);
    std::lock_guard<std::mutex> g(g_meeting.m);
    // Counts the handlers that held the run control on entry; none may, or the second could not
    // have come in while the first was waiting.
    EXPECT_EQ(g_meeting.held, 0);
}

// Behaves exactly like EchoCommand. The tests register it for the same code under different roles,
// so whatever is refused is refused by the role and not by the handler.
class StarterCommand : public EchoCommand {
public:
    using EchoCommand::EchoCommand;
};

TEST_F(Listening, AStarterIsAProcessThisDaemonLaunched) {
    // This process is the peer: refused (logged with its pid, the connection
    // closed, no handler made) until it is registered as launched.
    p_->commandTable()->registerHandler<StarterCommand>(wq::TC_StarterFailure, "StarterFailure",
                                                        wq::SenderRole::Starter);
    LogCapture log(D_ALWAYS);
    {
        auto c = connect();
        ASSERT_TRUE(c);
        int v = 4;
        ASSERT_TRUE(c->header(wq::TC_StarterFailure) && c->stream().route(v) && c->end_record());
        EXPECT_TRUE(c->closed_by_peer(5000));
    }
    EXPECT_EQ(g_seen.pings.load(), 0);
    EXPECT_EQ(g_seen.failures.load(), 0);
    const std::string line = "InProcess: Transaction StarterFailure (code 87) from a local process (uid " +
                             std::to_string(getuid()) + ", pid " + std::to_string(getpid()) +
                             ") refused: only starters this daemon launched may send it; the connection is closed.";
    // Waited for, because the line is written on the connection's thread and this thread may see
    // the connection close first.
    EXPECT_TRUE(fwtest::wait_until([&] { return log.count(line) == 1; }, 5000)) << line;
    // The only thing that changes between the refused and the accepted attempt: same process, same
    // uid, same transaction.
    p_->launchedPids().add(getpid());
    auto c = connect();
    ASSERT_TRUE(c);
    int v = 5, got = 0;
    ASSERT_TRUE(c->header(wq::TC_StarterFailure) && c->stream().route(v) && c->end_record());
    c->stream().decode();
    ASSERT_TRUE(c->stream().route(got));
    EXPECT_EQ(got, 5);
    EXPECT_EQ(g_seen.pings.load(), 1);
    p_->launchedPids().remove(getpid());
}

TEST_F(Listening, AChildRoleAdmitsOnlyAChildOfThisProcessOverItsOwnLoop) {
    // This process is no child of itself: refused by the role of the table
    // that one connection is served with, one transaction at a time.
    CommandTable children(p_->commandProgram());
    children.registerHandler<StarterCommand>(wq::TC_StarterFailure, "StarterFailure", wq::SenderRole::Child);
    EXPECT_EQ(wq::parent_of(getpid()), getppid());
    EXPECT_EQ(wq::parent_of(-1), -1);
    LogCapture log(D_ALWAYS);
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    PeerIdentity id;
    id.authenticated = true;
    id.method = PeerIdentity::kPeerCred;
    id.uid = getuid();
    id.pid = getpid();
    // sock is declared before stream because the stream is built from it, and members are
    // initialised in the order of their declaration.
    struct Side {
        Socket* sock;
        WqStream stream;
        explicit Side(int fd) : sock(new Socket(fd, Socket::kUnixStream)), stream(sock) {}
    };
    // Serves one transaction with both ends on this thread: the client writes its small message
    // into the socket buffer, then the server side reads and handles it. The result tells whether
    // the connection may go on. The descriptors are used up, so every call needs a fresh
    // socketpair().
    auto serve = [&](int value, pid_t pid) {
        Side server(fds[0]), client(fds[1]);
        fds[0] = fds[1] = -1;
        id.pid = pid;
        server.stream.set_peer_identity(&id);
        client.stream.encode();
        // With code 87 the word is 0x55000057. The log line below still names code 87, so the top
        // byte is not part of the code.
        unsigned flag = (5u << 28) | (5u << 24) | wq::TC_StarterFailure;
        int version = wq::kProtocolVersion;
        int v = value;
        EXPECT_TRUE(wq::route_trans_header(client.stream, flag, version) && client.stream.route(v) &&
                    client.stream.endofrecord(true));
        int last = -1;
        bool more = p_->serveNextTransaction(server.stream, p_->localMachine(), "a local process", children, last);
        server.stream.set_peer_identity(nullptr);
        return more;
    };
    EXPECT_FALSE(serve(4, getpid()));
    EXPECT_EQ(g_seen.pings.load(), 0);
    const std::string line = "InProcess: Transaction StarterFailure (code 87) from a local process (uid " +
                             std::to_string(getuid()) + ", pid " + std::to_string(getpid()) +
                             ") refused: only the processes this one started may send it; the connection is closed.";
    // Checked without waiting, unlike the test above, because the transaction was served on this
    // very thread.
    EXPECT_EQ(log.count(line), 1) << line;
    // A child of this process passes and the connection goes on.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        pause();
        _exit(0);
    }
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    EXPECT_TRUE(serve(5, child));
    EXPECT_EQ(g_seen.pings.load(), 1);
    // The child would sleep forever, so it is killed and then reaped; without waitpid() it would
    // stay a zombie until the test program ends.
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
}

TEST_F(Listening, OpeningWithBadMagicIsRefused) {
    String why;
    std::unique_ptr<Socket> s(Socket::connect_unix(String(dir_.file("s.sock").c_str()), 5000, &why));
    ASSERT_TRUE(s) << why.c_str();
    // The stream is given the bare pointer, so the unique_ptr lets go of it first to avoid
    // deleting the socket twice.
    Socket* raw = s.release();
    WqStream st(raw);
    int magic = 0x12345678, method = 2;
    datum empty;
    st.encode();
    ASSERT_TRUE(st.route(magic) && st.route(method) && st.route(empty) && st.endofrecord(true));
    st.decode();
    int answer = 0;
    ASSERT_TRUE(st.route(answer));
    // The refusal has to arrive as a negative answer that the client can read, not just as a
    // closed connection, and no handler may have run.
    EXPECT_LT(answer, 0);
    EXPECT_EQ(g_seen.pings.load(), 0);
}

TEST_F(Listening, UnixDatagramsCarryTheSendersUid) {
    // CMheartbeat is registered but is no datagram code in this process:
    // dropped. Datagrams are served in order, so the last one tells when
    // the others are done.
    struct Case {
        unsigned code;
        int value;
    } cases[] = {{wq::TC_XEvent, 1}, {wq::TC_CMheartbeat, 2}, {wq::TC_XEvent, 3}};
    for (const Case& k : cases) {
        String why;
        Socket* s = Socket::connect_unix_dgram(String(dir_.file("d.sock").c_str()), &why);
        ASSERT_TRUE(s) << why.c_str();
        WqStream out(s);
        // Set before anything is written, so that the header, the value and the end of record
        // leave as one message.
        out.set_datagram(true);
        out.encode();
        unsigned code = k.code;
        int version = wq::kProtocolVersion, v = k.value;
        ASSERT_TRUE(wq::route_trans_header(out, code, version) && out.route(v) && out.endofrecord(true));
    }
    ASSERT_TRUE(fwtest::wait_until([&] { return g_seen.last.load() == 3; }, 5000));
    // Values 1 and 3. Had the CMheartbeat been handled, its NoteCommand would have made this 3.
    EXPECT_EQ(g_seen.datagrams.load(), 2);
    EXPECT_EQ(g_seen.uid.load(), static_cast<long>(getuid()));
}

TEST_F(Listening, ShutdownStopsTheListeners) {
    auto idle = connect();
    ASSERT_TRUE(idle);
    p_->shutdown();
    // This client has sent no transaction, so its connection thread is waiting for input;
    // shutdown() must end such a wait too and not only stop new connections.
    EXPECT_TRUE(idle->closed_by_peer(5000));
    EXPECT_TRUE(fwtest::wait_until([&] { return !p_->unixListener().loop_active.load(); }, 5000));
    EXPECT_EQ(p_->unixListener().run_state.load(), ListenInfo::kStopped);
    std::string why;
    auto late = Client::unix_socket(dir_.file("s.sock"), &why);
    // A new client finds nobody listening. TearDown() then calls shutdown() a second time, so the
    // call has to bear being repeated.
    EXPECT_FALSE(late);
}

class Single : public WqSingleNetProcess {
public:
    Single() : WqSingleNetProcess(2) {}
    const char* myName() override { return "Single"; }
};

// Echoes first and only then stops the dispatcher, so the answer is already sent when the process
// leaves its loop. It casts the current process to Single and may therefore be registered only in
// one.
class StopCommand : public EchoCommand {
public:
    using EchoCommand::EchoCommand;
    void do_command() override {
        EchoCommand::do_command();
        static_cast<Single*>(WqNetProcess::theWqNetProcess)->stopDispatcher();
    }
};

TEST_F(Framework, SingleThreadedProcessServesFromItsDispatcher) {
    Single p;
    const char* argv[] = {"single"};
    p.initialize(1, const_cast<char**>(argv));
    p.init_params();
    p.commandTable()->registerHandler<EchoCommand>(wq::TC_Ping, "Ping", wq::SenderRole::User);
    p.commandTable()->registerHandler<StopCommand>(wq::TC_JobStepCmd, "JobStep", wq::SenderRole::User);
    UnixListenInfo info(String(dir_.file("single.sock").c_str()));
    // Enabled before the peer thread starts, so the socket is already there when the client
    // connects.
    ASSERT_EQ(p.enableUnixConnection(info), 0);
    // The peer runs on its own thread; the process serves on this one.
    std::atomic<int> answered{0};
    std::thread peer([&] {
        std::string why;
        auto c = Client::unix_socket(dir_.file("single.sock"), &why);
        int got = 0;
        if (c && c->ping(31, &got) && got == 31) answered++;
        if (c && c->header(wq::TC_JobStepCmd)) {
            int v = 32;
            c->stream().route(v);
            c->end_record();
            c->stream().decode();
            if (c->stream().route(got) && got == 32) answered++;
            c->eot();
        }
    });
    // Does not return until StopCommand has run. If the peer failed to send its JobStep, this call
    // would have nothing to end it.
    long ran = p.dispatcher();
    peer.join();
    EXPECT_EQ(answered.load(), 2);
    // One from Ping and one from JobStep, since StopCommand runs EchoCommand's handler.
    EXPECT_EQ(g_seen.pings.load(), 2);
    EXPECT_GE(ran, 1);
}

}  // namespace

// The check over the daemons' tables: a handled code without a catalogued
// body is named; a placeholder row and a code with a body are not.
class NoBodyCommand : public InboundTransAction {
public:
    using InboundTransAction::InboundTransAction;
    void do_command() override { status_ = 1; }
};

TEST(CommandTableBodies, NamesEveryHandledCodeWithoutABody) {
    CommandTable t(wq::Program::TestDaemon);
    // 52 is no code of the system: no body is declared for it.
    ASSERT_EQ(t.registerHandler<NoBodyCommand>(52, "Handled", wq::SenderRole::User), 1);
    ASSERT_EQ(t.registerHandler<NoBodyCommand>(wq::TC_JobFlags, "JobFlags", wq::SenderRole::User), 1);
    ASSERT_EQ(t.registerHandler<NotYetHandledInboundTransaction<57>>(57, "Pending", wq::SenderRole::User), 1);
    // A placeholder is recognised by the run function stored in its row, so the check needs no
    // separate list of unfinished codes.
    EXPECT_TRUE(wq::is_placeholder_run(t.lookup(57)->run));
    EXPECT_FALSE(wq::is_placeholder_run(t.lookup(52)->run));
    // Only 52 is left: 57 is skipped as a placeholder and JobFlags has a body. The braces make a
    // list holding the one number 52, not 52 elements.
    EXPECT_EQ(wq::handled_codes_without_body(t), std::vector<int>{52});
}
