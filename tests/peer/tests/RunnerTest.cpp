// The peer's script runner, two runners in one process talking over
// loopback, Unix-domain and UDP sockets: what each prints, how failures
// end a script, record dumps, and the opening through an authenticator.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "Dump.h"
#include "Runner.h"
#include "model/Context.h"
#include "net/PeerIdentity.h"
#include "xdr/WqStream.h"

using namespace wqpeer;

namespace {

// A record class of the test-fixture range, with a field of each member kind.
class Fixture : public Context {
public:
    static constexpr int kKind = 1000;
    static AllocFcn<Fixture> _allocFcn;
    static Fixture* allocate() { return new Fixture; }
    int sub_type() const override { return kKind; }
    const char* type_name() const override { return "Fixture"; }
    const FieldTable* fields() const override { return table(); }
    static const FieldTable* table() {
        static const FieldTable t = [] {
            FieldTable f;
            f.add<&Fixture::number_>(60001, "fixture_number");
            f.add<&Fixture::name_>(60002, "fixture_name");
            f.add<&Fixture::list_>(60003, "fixture_list");
            f.add<&Fixture::child_>(60004, "fixture_child");
            f.add<&Fixture::kids_>(60005, "fixture_kids");
            return f;
        }();
        return &t;
    }

    int number_ = 0;
    String name_;
    Vector<String> list_;
    ContextRef<Fixture> child_;
    ContextVector<Fixture> kids_;
};
AllocFcn<Fixture> Fixture::_allocFcn(Fixture::kKind, &Fixture::allocate);

// The lines one runner prints, readable while it runs.
class Lines {
public:
    void add(const std::string& l) {
        std::lock_guard<std::mutex> g(m_);
        v_.push_back(l);
        cv_.notify_all();
    }
    std::vector<std::string> all() {
        std::lock_guard<std::mutex> g(m_);
        return v_;
    }
    std::string joined() {
        std::string t;
        for (const std::string& l : all()) t += l + "\n";
        return t;
    }
    // The first line that starts with `prefix`, waiting up to 10 s.
    std::string waitFor(const std::string& prefix) {
        std::unique_lock<std::mutex> g(m_);
        std::string found;
        cv_.wait_for(g, std::chrono::seconds(10), [&] {
            for (const std::string& l : v_)
                if (l.rfind(prefix, 0) == 0) {
                    found = l;
                    return true;
                }
            return false;
        });
        return found;
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<std::string> v_;
};

struct Side {
    Lines out, err;
    int rc = -1;
};

RunOptions options_for(Side& s, Authenticator* auth = nullptr, int timeoutMs = 10000) {
    RunOptions o;
    o.timeoutMs = timeoutMs;
    o.auth = auth;
    o.out = [&s](const std::string& l) { s.out.add(l); };
    o.err = [&s](const std::string& l) { s.err.add(l); };
    return o;
}

Script must_parse(const std::string& text) {
    Script s;
    std::vector<ParseError> errors;
    bool ok = parse_script(text, s, errors);
    EXPECT_TRUE(ok) << (errors.empty() ? "" : errors[0].text());
    return s;
}

std::string replace_all(std::string t, const std::string& from, const std::string& to) {
    for (size_t p; (p = t.find(from)) != std::string::npos;) t.replace(p, from.size(), to);
    return t;
}

// Runs `server` in a thread; once it listens, runs `client` with {PORT}
// replaced by the port the server got.
void run_pair(const std::string& server, const std::string& client, Side& srv, Side& cli, Authenticator* auth = nullptr,
              int clientTimeoutMs = 10000) {
    Script ss = must_parse(server);
    std::thread t([&] { srv.rc = run_script(ss, options_for(srv, auth)); });
    std::string listening = srv.out.waitFor("listening");
    std::string port = listening.substr(listening.rfind(' ') + 1);
    if (listening.empty()) {
        ADD_FAILURE() << "the server did not listen: " << srv.err.joined();
    } else {
        cli.rc = run_script(must_parse(replace_all(client, "{PORT}", port)), options_for(cli, auth, clientTimeoutMs));
    }
    t.join();
}

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> v;
    size_t start = 0;
    for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
        v.push_back(text.substr(start, nl - start));
    return v;
}

// An opening of the test's own: the client sends one int, the server
// answers 0 (accept) or -1 and names a fixed identity.
class FakeAuth : public Authenticator {
public:
    explicit FakeAuth(bool accept) : accept_(accept) {}
    bool available() const override { return true; }
    int clientOpen(WqStream& s, bool unixSocket) override {
        clientUnix_ = unixSocket;
        ++clientCalls_;
        int hello = 4711;
        s.encode();
        if (!s.route(hello) || !s.endofrecord(true)) return 0;
        s.decode();
        int answer = -1;
        if (!s.route(answer)) return 0;
        s.skiprecord();
        return answer == 0;
    }
    int serverAccept(WqStream& s, int fd, bool unixSocket, PeerIdentity& id) override {
        serverUnix_ = unixSocket;
        ++serverCalls_;
        s.decode();
        int hello = 0;
        if (!s.route(hello)) return 0;
        s.skiprecord();
        int answer = accept_ && hello == 4711 ? 0 : -1;
        s.encode();
        if (!s.route(answer) || !s.endofrecord(true)) return 0;
        if (answer != 0) return 0;
        id.authenticated = true;
        id.method = PeerIdentity::kMunge;
        id.uid = 1234;
        id.gid = 5678;
        (void)fd;
        return 1;
    }

    bool accept_;
    std::atomic<int> clientCalls_{0}, serverCalls_{0};
    std::atomic<bool> clientUnix_{false}, serverUnix_{false};
};

}  // namespace

TEST(PeerRunner, EveryValueKindTravelsAndPrintsAsOneLine) {
    Side srv, cli;
    run_pair(R"(listen 127.0.0.1 0 auth=none
expect-header 34 kinds=2,6 version=7
expect int -5
read uint
read int64
read uint64
read bool
read double
read float
read string
read opaque
read uint
reply int 1
reply string "ok"
reply end
expect-header 0
expect-eof
)",
             R"(connect 127.0.0.1 {PORT} auth=none
send 34 kinds=2,6 version=7
int -5
uint 4294967295
int64 -9000000000
uint64 18446744073709551615
bool true
double 2.5
float 0.5
string "a \"b\"\n"
opaque-hex 00ff10
bytes-hex 0102
end
expect int 1
expect string "ok"
eot
)",
             srv, cli);
    EXPECT_EQ(srv.rc, 0) << srv.err.joined();
    EXPECT_EQ(cli.rc, 0) << cli.err.joined();
    std::vector<std::string> want = {
        "accepted method=none address=127.0.0.1",
        "header code=34 name=JobArrived sender=2 receiver=6 version=7",
        "int -5",
        "uint 4294967295",
        "int64 -9000000000",
        "uint64 18446744073709551615",
        "bool 1",
        "double 2.5",
        "float 0.5",
        "string \"a \\\"b\\\"\\n\"",
        "opaque 00ff10",
        "uint 16908288",  // the bytes 01 02 and their padding
        "header code=0 name=EOT sender=0 receiver=0 version=" + std::to_string(wq::kProtocolVersion),
        "eof",
    };
    std::vector<std::string> got = srv.out.all();
    ASSERT_FALSE(got.empty());
    got.erase(got.begin());  // "listening 127.0.0.1 <port>"
    EXPECT_EQ(got, want);
    EXPECT_EQ(cli.out.all(),
              (std::vector<std::string>{"connected 127.0.0.1 " + srv.out.waitFor("listening").substr(20) + " auth=none",
                                        "int 1", "string \"ok\""}));
}

TEST(PeerRunner, AFailedExpectationEndsTheScriptWithItsLine) {
    struct Case {
        const char* name;
        const char* serverTail;  // after the listen line
        const char* error;
    } cases[] = {
        {"value", "expect-header 5\nexpect int 2\n", "line 3: expect: expected int 2, got int 1"},
        {"string", "expect-header 5\nexpect string \"b\"\n", "expected string \"b\", got string"},
        {"code", "expect-header 7\n", "line 2: expect-header: expected code 7, got 5"},
        {"kinds", "expect-header 5 kinds=1,2\n", "expected kinds 1,2, got 3,4"},
        {"version", "expect-header 5 version=1\n", "expected version 1, got 9"},
        {"record", "expect-header 5\nread-record\n", "line 3: read-record: expected a record"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Side srv, cli;
        std::string tail = c.serverTail;
        // The client's payload fits each case: an int, or a string where the
        // case reads one.
        std::string payload = tail.find("string") != std::string::npos ? "string \"a\"" : "int 1";
        if (tail.find("read-record") != std::string::npos) payload = "elem int 1";
        run_pair("listen 127.0.0.1 0 auth=none\n" + tail,
                 "connect 127.0.0.1 {PORT} auth=none\nsend 5 kinds=3,4 version=9\n" + payload + "\nend\nexpect-eof\n",
                 srv, cli);
        EXPECT_EQ(srv.rc, 1);
        std::vector<std::string> err = srv.err.all();
        ASSERT_EQ(err.size(), 1u);
        EXPECT_NE(err[0].find(c.error), std::string::npos) << err[0];
        // The failing side closes, so its peer sees the end at once.
        EXPECT_EQ(cli.rc, 0) << cli.err.joined();
    }
}

TEST(PeerRunner, ExpectEofRefusesMoreData) {
    Side srv, cli;
    run_pair("listen 127.0.0.1 0 auth=none\nreply int 9\nreply end\n",
             "connect 127.0.0.1 {PORT} auth=none\nexpect-eof\n", srv, cli);
    EXPECT_EQ(srv.rc, 0) << srv.err.joined();
    EXPECT_EQ(cli.rc, 1);
    EXPECT_NE(cli.err.joined().find("expected the end of the connection, got more data (int 9)"), std::string::npos)
        << cli.err.joined();
}

TEST(PeerRunner, RecordsAreDumpedFieldByField) {
    Side srv, cli;
    run_pair(
        "listen 127.0.0.1 0 auth=none\nexpect-header 7\nread-record\nread-record\nread-record\nread-element\n"
        "read-element\n",
        R"(connect 127.0.0.1 {PORT} auth=none
send 7
record 1000
field 60001
elem int 7
field 60002
elem string "n"
field 60003
elem array string "a" "b"
field 60004
record 1000
field 60001
elem int 8
record-end
field 60005
record-array 1
record 1000
field 60002
elem string "k"
record-end
field 60999
elem int 5
record-end
record 17
field 60100
elem int64 5
field 60101
elem float 0.25
field 60102
elem null
field 60103
elem array int 1 2 3
record-end
record 1005
field 60200
record 1006
field 60201
elem undefined
record-end
record-end
elem array int64 4 5
elem string "plain"
end
)",
        srv, cli);
    EXPECT_EQ(srv.rc, 0) << srv.err.joined();
    EXPECT_EQ(cli.rc, 0) << cli.err.joined();
    std::vector<std::string> want = lines(R"(header code=7 name=JobNew sender=0 receiver=0 version=130
record 1000 Fixture
60001 = 7
60002 = "n"
60003 = ["a", "b"]
60004 = record 1000 Fixture
60004.60001 = 8
60004.60002 = ""
60004.60003 = []
60004.60004 = null
60004.60005 = records 0
60005 = records 1
60005[0] = record 1000 Fixture
60005[0].60001 = 0
60005[0].60002 = "k"
60005[0].60003 = []
60005[0].60004 = null
60005[0].60005 = records 0
end-record 1000
record 17 Context
60100 = 5
60101 = 0.25
60102 = null
60103 = [1, 2, 3]
end-record 17
record 1005 Unknown
60200 = record 1006 Unknown
60200.60201 = undefined
end-record 1005
array int64 [4, 5]
string "plain"
)");
    want[0] = "header code=7 name=JobNew sender=0 receiver=0 version=" + std::to_string(wq::kProtocolVersion);
    std::vector<std::string> got = srv.out.all();
    ASSERT_GE(got.size(), 2u);
    got.erase(got.begin(), got.begin() + 2);  // listening, accepted
    EXPECT_EQ(got, want);
}

TEST(PeerRunner, GarbageOnTheWireFailsTheRead) {
    Side srv, cli;
    // One record of one word: an element kind that does not exist.
    run_pair("listen 127.0.0.1 0 auth=none\nread-element\n",
             "connect 127.0.0.1 {PORT} auth=none\nraw-hex 80000004000003e7\nexpect-eof\n", srv, cli);
    EXPECT_EQ(srv.rc, 1);
    EXPECT_NE(srv.err.joined().find("read-element: cannot read an element"), std::string::npos) << srv.err.joined();
    EXPECT_EQ(cli.rc, 0) << cli.err.joined();
}

TEST(PeerRunner, ASilentPeerTimesOut) {
    Side srv, cli;
    auto t0 = std::chrono::steady_clock::now();
    run_pair("listen 127.0.0.1 0 auth=none\nexpect-eof\n",
             "connect 127.0.0.1 {PORT} auth=none\ntimeout 200\nread int\n", srv, cli);
    auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_EQ(cli.rc, 1);
    EXPECT_NE(cli.err.joined().find("nothing came within 200 ms"), std::string::npos) << cli.err.joined();
    EXPECT_EQ(srv.rc, 0) << srv.err.joined();
    EXPECT_LT(took, std::chrono::seconds(8));
}

TEST(PeerRunner, TheOpeningGoesThroughTheAuthenticator) {
    {
        FakeAuth auth(true);
        Side srv, cli;
        run_pair("listen 127.0.0.1 0\nexpect-header 75\nexpect int 3\nreply int 3\nreply end\n",
                 "connect 127.0.0.1 {PORT}\nsend 75\nint 3\nend\nexpect int 3\n", srv, cli, &auth);
        EXPECT_EQ(srv.rc, 0) << srv.err.joined();
        EXPECT_EQ(cli.rc, 0) << cli.err.joined();
        EXPECT_NE(srv.out.joined().find("accepted method=munge uid=1234 gid=5678 address=127.0.0.1\n"),
                  std::string::npos)
            << srv.out.joined();
        EXPECT_NE(cli.out.joined().find(" auth=munge\n"), std::string::npos);
        EXPECT_EQ(auth.clientCalls_, 1);
        EXPECT_EQ(auth.serverCalls_, 1);
        EXPECT_FALSE(auth.clientUnix_);
        EXPECT_FALSE(auth.serverUnix_);
    }
    {
        // auth=peercred asks for the Unix method even on TCP.
        FakeAuth auth(false);
        Side srv, cli;
        run_pair("listen 127.0.0.1 0 auth=peercred expect=refused\n",
                 "connect 127.0.0.1 {PORT} auth=peercred expect=refused\n", srv, cli, &auth);
        EXPECT_EQ(srv.rc, 0) << srv.err.joined();
        EXPECT_EQ(cli.rc, 0) << cli.err.joined();
        EXPECT_NE(srv.out.joined().find("refused address=127.0.0.1"), std::string::npos);
        EXPECT_NE(cli.out.joined().find("refused 127.0.0.1 "), std::string::npos);
        EXPECT_TRUE(auth.clientUnix_);
        EXPECT_TRUE(auth.serverUnix_);
    }
    {
        FakeAuth auth(false);
        Side srv, cli;
        run_pair("listen 127.0.0.1 0 expect=refused\n", "connect 127.0.0.1 {PORT}\n", srv, cli, &auth);
        EXPECT_EQ(srv.rc, 0) << srv.err.joined();
        EXPECT_EQ(cli.rc, 1);
        EXPECT_NE(cli.err.joined().find("was refused or failed"), std::string::npos) << cli.err.joined();
    }
}

TEST(PeerRunner, UnixSocketsAndAConnectThatWaitsForItsServer) {
    char tmpl[] = "/tmp/wqpeer.XXXXXX";
    ASSERT_TRUE(mkdtemp(tmpl));
    std::string path = std::string(tmpl) + "/s_sun";
    Side srv, cli;
    // The client starts first and retries until the server is there.
    std::thread client([&] {
        cli.rc = run_script(
            must_parse("connect-unix " + path + " auth=none wait=10000\nsend 75\nint 4\nend\nexpect int 4\neot\n"),
            options_for(cli));
    });
    srv.rc =
        run_script(must_parse("listen-unix " + path +
                              " auth=none\nexpect-header 75\nexpect int 4\nreply int 4\nreply end\nexpect-header 0\n"
                              "expect-eof\n"),
                   options_for(srv));
    client.join();
    EXPECT_EQ(srv.rc, 0) << srv.err.joined();
    EXPECT_EQ(cli.rc, 0) << cli.err.joined();
    EXPECT_EQ(srv.out.all().at(1), "accepted method=none address=unix");
    EXPECT_EQ(cli.out.all().at(0), "connected unix " + path + " auth=none");
    // The listener's socket file goes with it.
    EXPECT_FALSE(std::filesystem::exists(path));
    std::filesystem::remove_all(tmpl);
}

TEST(PeerRunner, DatagramsCarryOneRecordEach) {
    Side srv, cli;
    run_pair("listen-udp 127.0.0.1 0\nexpect-header 28\nexpect int 3\nreply send 44\nreply int 7\nreply end\n",
             "connect-udp 127.0.0.1 {PORT}\nsend 28 kinds=5,3\nint 3\nend\nexpect-header 44\nexpect int 7\n", srv, cli);
    EXPECT_EQ(srv.rc, 0) << srv.err.joined();
    EXPECT_EQ(cli.rc, 0) << cli.err.joined();
    ASSERT_GE(srv.out.all().size(), 2u);
    EXPECT_EQ(srv.out.all()[1], "header code=28 name=XEvent sender=5 receiver=3 version=" +
                                    std::to_string(wq::kProtocolVersion) + " from=127.0.0.1");
}

TEST(PeerRunner, CommandsNeedTheirConnection) {
    struct Case {
        const char* script;
        const char* error;
    } cases[] = {
        {"int 1\n", "line 1: int: no connection"},
        {"read int\n", "line 1: read: no connection"},
        {"accept\n", "no listener"},
        {"connect 127.0.0.1 1 auth=none\n", "cannot connect to 127.0.0.1 1"},
        {"connect-unix /nonexistent/s_sun auth=none\n", "cannot connect to unix /nonexistent/s_sun"},
        {"end\n", "line 1: end: no connection"},
    };
    for (const Case& c : cases) {
        Side s;
        s.rc = run_script(must_parse(c.script), options_for(s));
        EXPECT_EQ(s.rc, 1) << c.script;
        EXPECT_NE(s.err.joined().find(c.error), std::string::npos) << c.script << " -> " << s.err.joined();
    }
}

TEST(PeerDump, RecordsOfEveryKindOfFieldInTableOrder) {
    install_capture_factories();
    auto* kid = new Fixture;
    kid->number_ = 2;
    auto* root = new Fixture;
    root->get_ref("test");
    root->number_ = -1;
    root->name_ = "q\"uote";
    root->list_.insert(String("x"));
    root->child_.reset(kid);
    std::vector<std::string> got = dump_element(root);
    std::vector<std::string> want = {
        "record 1000 Fixture",         "60001 = -1",
        "60002 = \"q\\\"uote\"",       "60003 = [\"x\"]",
        "60004 = record 1000 Fixture", "60004.60001 = 2",
        "60004.60002 = \"\"",          "60004.60003 = []",
        "60004.60004 = null",          "60004.60005 = records 0",
        "60005 = records 0",           "end-record 1000",
    };
    EXPECT_EQ(got, want);
    root->rel_ref("test");
    // Plain values print as "<kind> <value>".
    Element* e = Element::allocate_float(0.1);
    EXPECT_EQ(dump_element(e), (std::vector<std::string>{"float 0.1"}));
    e->deallocate();
    EXPECT_EQ(dump_element(nullptr), (std::vector<std::string>{"null"}));
}

// A body by field name on one side, the same bytes item by item on the
// other, and the answer body back: both spellings meet on the wire.
TEST(PeerRunner, BodiesAreWrittenAndPrintedByFieldName) {
    Side srv, cli;
    run_pair(R"(listen 127.0.0.1 0 auth=none
expect-header 11
read-body 11
reply body Ack value=1
reply end
expect-header 65
expect string "s1.7.2"
expect int 0
reply int 7
reply end
expect-header 30
read-body GetJobid
reply body GetJobidAnswer host= "s 1" number=0x10
reply end
expect-eof
)",
             R"(connect 127.0.0.1 {PORT} auth=none
send JobRejected kinds=2,3 step=s1.7.0 dispatch_time=5 machine= "node 12"
end
expect body Ack value=1
send JobNotRun step=s1.7.2
end
read-body Ack
send 30
end
expect-body GetJobidAnswer host= "s 1" number=16
close
)",
             srv, cli);
    EXPECT_EQ(srv.rc, 0) << srv.err.joined();
    EXPECT_EQ(cli.rc, 0) << cli.err.joined();
    std::string s = srv.out.joined();
    EXPECT_NE(s.find("body JobRejected step=\"s1.7.0\" dispatch_time=5 machine=\"node 12\"\n"), std::string::npos) << s;
    EXPECT_NE(s.find("body GetJobid\n"), std::string::npos) << s;
    EXPECT_EQ(cli.out.all(), (std::vector<std::string>{cli.out.all().at(0), "body Ack value=1", "body Ack value=7",
                                                       "body GetJobidAnswer host=\"s 1\" number=16"}));
}

TEST(PeerRunner, ABodyThatDoesNotMatchOrEndsEarlyFailsWithItsItem) {
    struct Case {
        const char* name;
        const char* server;  // after the header
        const char* client;  // after the connect line
        const char* error;
    } cases[] = {
        {"value", "expect-body JobCompleted completion=3\n", "send JobCompleted step=a completion=4\nend\n",
         "expected completion=3, got completion=4"},
        {"short", "read-body JobCompleted\n", "send 10\nstring \"a\"\nint 5\nend\n",
         "read-body: cannot read JobCompleted item completion"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Side srv, cli;
        run_pair(std::string("listen 127.0.0.1 0 auth=none\nexpect-header 10\n") + c.server,
                 std::string("connect 127.0.0.1 {PORT} auth=none\n") + c.client + "expect-eof\n", srv, cli);
        EXPECT_EQ(srv.rc, 1);
        EXPECT_NE(srv.err.joined().find(c.error), std::string::npos) << srv.err.joined();
        EXPECT_EQ(cli.rc, 0) << cli.err.joined();
    }
}

// A record-carrying body prints its record after the line.
TEST(PeerRunner, ARecordInABodyIsDumpedAfterItsLine) {
    Side srv, cli;
    run_pair("listen 127.0.0.1 0 auth=none\nexpect-header 40\nread-body Hold\n",
             "connect 127.0.0.1 {PORT} auth=none\nsend 40\nrecord 28\nfield 1\nelem int 1\nrecord-end\nend\n"
             "expect-eof\n",
             srv, cli);
    EXPECT_EQ(srv.rc, 0) << srv.err.joined();
    std::vector<std::string> got = srv.out.all();
    ASSERT_GE(got.size(), 5u) << srv.out.joined();
    EXPECT_EQ(got[3], "body Hold parms=record");
    EXPECT_EQ(got[4].rfind("record 28 ", 0), 0u) << got[4];
}
