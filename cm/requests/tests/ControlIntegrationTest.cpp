// Hold, release, priority, cancel and favour end to end: jobs submitted
// with wqsubmit by a user made for the test and by root (an administrator)
// reach the real Waveq_negotiator through the real Waveq_schedd; the
// commands change them as the user or as root, and the central manager's
// query (the library's calls) shows the steps afterwards.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Cluster.h"
#include "Process.h"
#include "QueryAsk.h"
#include "ScheddFixture.h"
#include "TestFiles.h"
#include "net/TransactionCodes.h"
#include "trans/BodiesSchedd.h"
#include "trans/BodiesUserCommand.h"

namespace {

using namespace wqtest;

// The -1 defaults cannot match a state or priority the tests expect, so a step that is missing
// from the listing (map lookup with [] then inserts this default) fails those comparisons. flags
// starts at 0, so a clear bit alone does not show that the step was listed.
struct StepView {
    int state = -1;
    int prio = -1;
    unsigned flags = 0;
};

// "step <id> state=<n> prio=<p> flags=<hex>" lines of the client.
std::map<std::string, StepView> parse_steps(const std::string& out) {
    // Maps each step id to what its line gave. A line counts when all four fields convert, which
    // drops the client's closing "count=<n> error=<n>" line. %255s leaves the last byte of id for
    // the terminating null.
    std::map<std::string, StepView> m;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        char id[256];
        StepView v;
        if (std::sscanf(line.c_str(), "step %255s state=%d prio=%d flags=%x", id, &v.state, &v.prio, &v.flags) == 4)
            m[id] = v;
    }
    return m;
}

// Sends a Hold record as root from the machine's address and reads the
// answer: "" when one came.
std::string send_hold(int port, WqHoldParms* parms) {
    // The record stays the caller's: it is lent to the request body for the encoding and taken
    // back before the body goes out of scope. Each failure gives its own text, so a caller can
    // expect exactly "no answer" and not mistake a failed connection or authentication for a
    // refusal.
    String reason;
    Socket* sock = Socket::connect_inet(kScheddAddress, port, kScheddAddress, 20000, &reason);
    if (!sock) return std::string("connect: ") + reason.c_str();
    sock->set_timeout(20000);
    WqStream s(sock);
    if (!wq::auth_client_open(s, false)) return "authentication refused";
    // The top byte carries 3 and the low bits the transaction code. The same flag goes into the
    // stream and into the header, and the body is encoded only once the header has gone out.
    unsigned flag = (3u << 24) | static_cast<unsigned>(wq::TC_Hold);
    int version = wq::kProtocolVersion;
    s.encode();
    s.set_route_flag(flag);
    wq::UserCommandBody request(wq::TC_Hold);
    request.parms = parms;
    const bool sent = wq::route_trans_header(s, flag, version) && wq::encode_body(s, request);
    request.parms = nullptr;
    if (!sent) return "not sent";
    wq::AckBody answer;
    return wq::decode_body(s, answer) ? std::string() : std::string("no answer");
}

// The steps of the class waiting queue as the central manager's last
// queue listing after `marker` gives them, in queue order.
std::vector<std::string> waiting_after(const std::string& log, const std::string& marker) {
    std::vector<std::string> out;
    // The log may hold several listings under the same marker, so the search for the marker runs
    // from the end. An absent marker or class heading gives an empty list, which the callers' size
    // checks catch.
    size_t at = log.rfind(marker);
    if (at == std::string::npos) return out;
    at = log.find("Class small waiting queue\n", at);
    if (at == std::string::npos) return out;
    at = log.find('\n', at) + 1;
    while (at < log.size()) {
        const size_t end = log.find('\n', at);
        const std::string line = log.substr(at, end - at);
        // The listing ends at the first line without "Found step ". That text is 11 characters
        // long, so f + 11 is where the step id starts, and whatever the log puts before it on the
        // line is ignored.
        const size_t f = line.find("Found step ");
        if (f == std::string::npos) break;
        out.push_back(line.substr(f + 11));
        at = end + 1;
    }
    return out;
}

// Gives the words to the shell, each in single quotes, so {"a", "b c"} runs as 'a' 'b c' with its
// output thrown away. A word must not contain a single quote itself. The result is the raw value
// of std::system, where 0 means that the tool ran and exited with 0.
int run_tool(const std::vector<std::string>& argv) {
    std::string cmd;
    for (const std::string& a : argv) cmd += "'" + a + "' ";
    return std::system((cmd + ">/dev/null 2>&1").c_str());
}

// Makes a real system user for each test and removes it afterwards. The helpers build on each
// other: command() puts the path before the arguments and calls run(), which switches to the test
// user when asked, while steps() and submit() turn the output of a run into values.
class JobControl : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "needs root to make a test user";
        std::random_device rd;
        // The process id and a random number keep test runs on one machine apart. With process id
        // 123456 and a random part of 42 the name is "wqc2345642"; at most 11 characters come out,
        // well inside the length useradd accepts.
        user_ = "wqc" + std::to_string(getpid() % 100000) + std::to_string(rd() % 1000);
        ASSERT_EQ(run_tool({"/usr/sbin/useradd", "-M", "-N", "-s", "/bin/sh", user_}), 0);
        // Set only after useradd succeeded. TearDown runs even when SetUp skipped or failed, and
        // must not try to delete a user that was never made.
        made_ = true;
    }
    void TearDown() override {
        if (made_) {
            EXPECT_EQ(run_tool({"/usr/sbin/userdel", user_}), 0);
        }
    }

    // argv as the test user (or as root when `asUser` is false).
    RunResult run(Cluster& c, std::vector<std::string> argv, bool asUser) {
        // setpriv changes the ids and then executes the words after it, so its own words go in
        // front. --clear-groups drops root's supplementary groups, which the process would
        // otherwise keep, and setpriv wants a choice about groups whenever --regid is given.
        if (asUser) {
            const std::vector<std::string> as{"setpriv", "--reuid=" + user_, "--regid=nogroup", "--clear-groups"};
            argv.insert(argv.begin(), as.begin(), as.end());
        }
        return c.run(kScheddMachine, argv, Ms(60000));
    }
    RunResult command(Cluster& c, const char* name, std::vector<std::string> args, bool asUser) {
        args.insert(args.begin(), std::string(BIN_DIR) + "/" + name);
        return run(c, args, asUser);
    }
    // A snapshot, taken as root whoever the test is acting for. It does not follow later changes,
    // so the tests call it again after each command whose effect they check.
    std::map<std::string, StepView> steps(Cluster& c) {
        RunResult r = run(c, {CLIENT_PATH, "steps"}, false);
        EXPECT_TRUE(r.status.exitedWith(0)) << r.describe();
        return parse_steps(r.out);
    }
    // Submits `jcf` and returns the job's identifier.
    std::string submit(Cluster& c, const std::string& jcf, bool asUser) {
        RunResult r = run(c, {WQSUBMIT_PATH, jcf}, asUser);
        EXPECT_TRUE(r.status.exitedWith(0)) << r.describe();
        // The job number follows the machine name and a dot. For a machine "m" and the output
        // 'wqsubmit: The job "m.12"', atoi stops at the closing quote and the result is "m.12";
        // callers add ".0" or ".1" to name a step. Output without this text gives an empty string.
        const std::string prefix = "wqsubmit: The job \"" + std::string(kScheddMachine) + ".";
        const size_t at = r.out.find(prefix);
        if (at == std::string::npos) return "";
        return std::string(kScheddMachine) + "." + std::to_string(std::atoi(r.out.c_str() + at + prefix.size()));
    }

    std::string user_;
    bool made_ = false;
};

// One long scenario on four steps, two of the test user's (a0, a1) and two of root's (b0, b1). The
// stages depend on each other: holds are all released before the favour stage, which needs four
// waiting steps, and the cancels come last because they take steps away. A stage added in between
// must leave the steps as the next one expects them.
TEST_F(JobControl, UsersChangeTheirOwnStepsOnlyAndAdministratorsAnyone) {
    ClusterSpec spec;
    spec.machine(kScheddMachine, kScheddAddress, "true", {{"NEGOTIATOR_DEBUG", "D_FULLDEBUG D_QUEUE"}});
    // The class that the job file names, and the one whose waiting queue waiting_after() looks up
    // by name in the log.
    spec.stanza("small", "class", {{"maxjobs", "2"}});
    Cluster c(spec);
    ASSERT_TRUE(c.ok()) << c.error();
    WQ_START_MUNGE(c);
    LogWatch cmLog(c.logPath(kScheddMachine, Daemon::Negotiator));
    Process* cm = c.startAndWait(kScheddMachine, Daemon::Negotiator, &cmLog, nullptr, NEGOTIATOR_PATH);
    ASSERT_NE(cm, nullptr);
    ASSERT_NE(start_schedd(c, SCHEDD_PATH), nullptr);

    // Two queue statements make two steps, numbered .0 and .1, from one submission.
    const std::string jcf = write_out_file(c, "job.cmd",
                                           "# @ executable = /bin/true\n# @ initialdir = /tmp\n# @ class = small\n"
                                           "# @ queue\n# @ executable = /bin/true\n# @ initialdir = /tmp\n"
                                           "# @ class = small\n# @ queue\n");
    // The file is written by root but also submitted by the test user, who has to be able to read
    // it.
    ASSERT_EQ(::chmod(jcf.c_str(), 0644), 0);
    const std::string mine = submit(c, jcf, true);
    ASSERT_FALSE(mine.empty());
    // The user's second step must be queued before root submits, so that root's steps join the
    // queue behind the user's. The favour stage below relies on b1 not being first.
    ASSERT_TRUE(cmLog.waitFor("Step " + mine + ".1 enqueued globalwait IDLE", Ms(20000), cm));
    const std::string roots = submit(c, jcf, false);
    ASSERT_FALSE(roots.empty());
    ASSERT_TRUE(cmLog.waitFor("Step " + roots + ".1 enqueued globalwait IDLE", Ms(20000), cm));
    const std::string a0 = mine + ".0", a1 = mine + ".1", b0 = roots + ".0", b1 = roots + ".1";

    // The user holds their own step.
    RunResult r = command(c, "wqhold", {a0}, true);
    EXPECT_TRUE(r.status.exitedWith(0)) << r.describe();
    EXPECT_EQ(r.out, "wqhold: Hold command has been sent to the central manager.\n");
    auto s = steps(c);
    // A held step shows state 17, and a released or waiting one 0. Bit 0x10 goes with a user hold,
    // bit 0x8 with a system hold.
    EXPECT_EQ(s[a0].state, 17);
    EXPECT_EQ(s[a0].flags & 0x10u, 0x10u);

    // Another user's step: refused, the step unchanged.
    r = command(c, "wqhold", {b0}, true);
    EXPECT_TRUE(r.status.exitedWith(1)) << r.describe();
    EXPECT_NE(r.out.find("wqhold: 7831-231 Hold command has not been sent to the central manager.\n"),
              std::string::npos)
        << r.out;
    // The log line shows that the refusal came from the central manager after the record reached
    // it, and not from a check inside the command.
    EXPECT_TRUE(cmLog.waitFor("User " + user_ + " cannot hold or release step " + b0, Ms(20000), cm));
    // A user's record that claims to be a schedule daemon's relay is an
    // ordinary user's request.
    r = run(c, {CLIENT_PATH, "relayhold", "0", b0}, true);
    // The client's relayhold sets origin 2 on the record. The result is -1, a refusal that was
    // answered, as against 0 for a request that got no answer.
    EXPECT_NE(r.out.find("result=-1"), std::string::npos) << r.describe();
    EXPECT_TRUE(cmLog.waitFor("refused as a relay: not a schedule daemon of this cluster", Ms(20000), cm));
    r = command(c, "wqcancel", {b0}, true);
    EXPECT_TRUE(r.status.exitedWith(1)) << r.describe();
    EXPECT_EQ(r.out,
              "wqcancel: You are not authorized to issue this command. Only the owner of the job or the Waveqor "
              "administrator may issue the wqcancel command.\n"
              "wqcancel: 7831-283 Cancel command has not been sent to the central manager.\n");
    EXPECT_TRUE(cmLog.waitFor("User " + user_ + " cannot remove step " + b0, Ms(20000), cm));
    r = command(c, "wqprio", {"-p", "90", b0}, true);
    EXPECT_TRUE(r.status.exitedWith(1)) << r.describe();
    EXPECT_TRUE(cmLog.waitFor("User " + user_ + " cannot change priority of step " + b0, Ms(20000), cm));
    // One look after four refused requests (hold, relayed hold, cancel and priority) covers them
    // all. 50 is the priority the step had from its submission, and the mask 0x18 joins both hold
    // bits, 0x10 and 0x8.
    s = steps(c);
    EXPECT_EQ(s[b0].state, 0);
    EXPECT_EQ(s[b0].prio, 50);
    EXPECT_EQ(s[b0].flags & 0x18u, 0u);

    // Priorities: absolute, then relative changes clamped to 0..100.
    r = command(c, "wqprio", {"-p", "90", a1}, true);
    EXPECT_TRUE(r.status.exitedWith(0)) << r.describe();
    EXPECT_EQ(r.out, "wqprio: Priority command has been sent to the central manager.\n");
    EXPECT_EQ(steps(c)[a1].prio, 90);
    // 90 + 30 would be 120, so the step ends at 100. The next change, 100 - 200, would be -100 and
    // ends at 0; it also shows that "-200" after -q is read as an adjustment and not as an option.
    EXPECT_TRUE(command(c, "wqprio", {"+30", a1}, true).status.exitedWith(0));
    EXPECT_EQ(steps(c)[a1].prio, 100);
    EXPECT_TRUE(command(c, "wqprio", {"-q", "-200", a1}, true).status.exitedWith(0));
    EXPECT_EQ(steps(c)[a1].prio, 0);

    // A system hold: the command refuses a user; the central manager
    // refuses the record too (no answer), and changes nothing.
    r = command(c, "wqhold", {"-s", a1}, true);
    EXPECT_TRUE(r.status.exitedWith(1)) << r.describe();
    EXPECT_EQ(r.out,
              "wqhold: 7831-229 Only a Waveqor administrator is permitted to use the -s option of this command.\n");
    // Type 1 asks for a system hold, where the 0 used above asked for a user hold. The client has
    // no check of its own, so this reaches the central manager's check, which the command's
    // refusal just above would have kept out of reach.
    r = run(c, {CLIENT_PATH, "hold", "1", a1}, true);
    EXPECT_NE(r.out.find("result=0"), std::string::npos) << r.describe();
    EXPECT_TRUE(cmLog.waitFor("User " + user_ + " cannot place steps in system hold", Ms(20000), cm));
    EXPECT_EQ(steps(c)[a1].flags & 0x8u, 0u);

    // The administrator: system hold of the user's step, a user hold of
    // their own, and releases.
    EXPECT_TRUE(command(c, "wqhold", {"-s", a1}, false).status.exitedWith(0));
    EXPECT_TRUE(command(c, "wqhold", {b1}, false).status.exitedWith(0));
    s = steps(c);
    // a1 carries the system hold bit and b1 an ordinary hold, yet both show state 17: the state
    // alone does not tell the two kinds apart, the flags do.
    EXPECT_EQ(s[a1].state, 17);
    EXPECT_EQ(s[a1].flags & 0x8u, 0x8u);
    EXPECT_EQ(s[b1].state, 17);
    // The owner cannot release a system hold, and the command says that
    // nothing was changed.
    r = command(c, "wqhold", {"-r", a1}, true);
    EXPECT_TRUE(r.status.exitedWith(1)) << r.describe();
    EXPECT_NE(r.out.find("wqhold: No job step was changed"), std::string::npos) << r.describe();
    EXPECT_TRUE(cmLog.waitFor("User " + user_ + " cannot release step " + a1 + " from system hold", Ms(20000), cm));
    EXPECT_EQ(steps(c)[a1].state, 17);
    // The administrator lifts the system hold that the owner could not, and the owner lifts their
    // own hold on a0. After these three releases all four steps wait again, which the queue
    // listings below count on.
    EXPECT_TRUE(command(c, "wqhold", {"-r", a1}, false).status.exitedWith(0));
    EXPECT_TRUE(command(c, "wqhold", {"-r", b1}, false).status.exitedWith(0));
    EXPECT_TRUE(command(c, "wqhold", {"-r", a0}, true).status.exitedWith(0));
    s = steps(c);
    EXPECT_EQ(s[a0].state, 0);
    EXPECT_EQ(s[a1].state, 0);
    EXPECT_EQ(s[b1].state, 0);
    EXPECT_EQ(s[a1].flags & 0x18u, 0u);

    // Favour: the user is refused by the command and by the central
    // manager; the administrator marks the step.
    r = command(c, "wqfavorjob", {a1}, true);
    EXPECT_TRUE(r.status.exitedWith(1)) << r.describe();
    EXPECT_EQ(r.out, "wqfavorjob: 7831-025 Only the Waveqor administrator is permitted to issue this command.\n");
    // Sent through the client to get past the command's own check. Here the refusal is answered
    // with -1, unlike the system hold, which got no answer. Bit 0x4 is the mark of a favoured step
    // and must stay clear.
    r = run(c, {CLIENT_PATH, "favorjob", "0", a1}, true);
    EXPECT_NE(r.out.find("result=-1"), std::string::npos) << r.describe();
    EXPECT_TRUE(cmLog.waitFor("Waveqor administrator must issue ORDER_JOB command", Ms(20000), cm));
    EXPECT_EQ(steps(c)[a1].flags & 0x4u, 0u);
    // Favouring the last of the four waiting steps puts it first.
    r = command(c, "wqfavorjob", {b1}, false);
    EXPECT_TRUE(r.status.exitedWith(0)) << r.describe();
    EXPECT_EQ(r.out, "wqfavorjob: Favorjob command has been sent to the central manager.\n");
    EXPECT_EQ(steps(c)[b1].flags & 0x4u, 0x4u);
    EXPECT_TRUE(cmLog.waitFor("Ordered step " + b1, Ms(20000), cm));
    const std::string logPath = c.logPath(kScheddMachine, Daemon::Negotiator);
    std::vector<std::string> before = waiting_after(read_file(logPath), "Queues before order step");
    ASSERT_EQ(before.size(), 4u);
    // If b1 were already first, the move to the front would prove nothing.
    EXPECT_NE(before[0], b1);
    // The expected order is b1 followed by the others in the order they had, so a listing of a0,
    // a1, b0, b1 has to become b1, a0, a1, b0. Building it from the earlier listing avoids
    // assuming how the releases left the queue.
    std::vector<std::string> want{b1};
    for (const std::string& id : before)
        if (id != b1) want.push_back(id);
    EXPECT_EQ(waiting_after(read_file(logPath), "Queues after order step"), want);
    // Favouring the user puts the user's steps before root's unfavoured one.
    EXPECT_TRUE(command(c, "wqfavoruser", {user_}, false).status.exitedWith(0));
    EXPECT_TRUE(cmLog.waitFor("Ordered user " + user_, Ms(20000), cm));
    // The listing to read is the last one written after an enqueue, not one written for an order
    // step. The favoured step b1 stays in front of the favoured user's steps and b0, favoured in
    // neither way, comes last; the order of a0 and a1 between them is left open.
    const std::vector<std::string> favoured = waiting_after(read_file(logPath), "Queues after enqueue step");
    ASSERT_EQ(favoured.size(), 4u);
    EXPECT_EQ(favoured[0], b1);
    EXPECT_EQ(favoured[3], b0);
    // Favouring the same user again is not an error: the command still exits with 0, and only the
    // log tells that nothing new was done.
    EXPECT_TRUE(command(c, "wqfavoruser", {user_}, false).status.exitedWith(0));
    EXPECT_TRUE(cmLog.waitFor("User " + user_ + " already ordered", Ms(20000), cm));

    // A record that claims another user's name gets no answer.
    wq::auth_set_munge_socket(String(c.mungeSocket().c_str()));
    {
        // The test process runs as root, so the connection is authenticated as root while the
        // record's text names somebody else. Even an administrator's connection is refused on such
        // a mismatch. The reference taken here keeps the record alive through send_hold(), which
        // only borrows it.
        auto* parms = new WqHoldParms;
        parms->get_ref(nullptr);
        parms->steps.insert(String(b0.c_str()));
        parms->text = "nobody-else";
        EXPECT_EQ(send_hold(c.port(Port::NegotiatorStream), parms), "no answer");
        parms->rel_ref(nullptr);
    }
    EXPECT_TRUE(cmLog.waitFor("the record names user nobody-else, the connection is user root", Ms(20000), cm));
    EXPECT_EQ(steps(c)[b0].state, 0);

    // The user cancels their own step; the administrator one of the user's.
    r = command(c, "wqcancel", {a0}, true);
    EXPECT_TRUE(r.status.exitedWith(0)) << r.describe();
    EXPECT_EQ(r.out, "wqcancel: Cancel command has been sent to the central manager.\n");
    EXPECT_TRUE(cmLog.waitFor("Removed step " + a0 + " by user " + user_, Ms(20000), cm));
    EXPECT_TRUE(command(c, "wqcancel", {a1}, false).status.exitedWith(0));
    EXPECT_TRUE(cmLog.waitFor("Removed step " + a1 + " by user root", Ms(20000), cm));
    s = steps(c);
    for (const std::string& id : {a0, a1}) {
        // A cancelled step may still be listed or may already be gone, and a missing one is
        // counted as 10. count() has to come before the lookup, since [] would insert a step with
        // state -1 and fail the check.
        const int st = s.count(id) ? s[id].state : 10;
        EXPECT_TRUE(st == 6 || st == 10 || st == 12) << id << " state " << st;
    }
    EXPECT_EQ(s[b0].state, 0);
}

}  // namespace

namespace {

// The usage texts are compared character for character with what the commands print, alone or
// after a message, so a change to a command's usage has to be made here as well.
const char* const kHoldUsage =
    "wqhold: Usage: wqhold { -? | -H | -v | [-q] [-s] [-r] [-X <cluster_name>] [-u <userlist>] [-h <hostlist>] "
    "[<joblist>] }\n";
const char* const kCancelUsage =
    "wqcancel: Usage: wqcancel { -? | -H | -v | [-q] [-X <cluster_name>] [-u <userlist>] [-h <hostlist>] "
    "[<joblist>] }\n";
const char* const kPrioUsage =
    "wqprio: Usage: wqprio { -? | -H | -v | [-q] [-X <cluster_name>] [+<integer> | -<integer> | -p <priority>] "
    "<joblist> }\n";
const char* const kFavorjobUsage = "wqfavorjob: Usage: wqfavorjob [-?] [-H] [-v] [-q] [-u] <joblist>\n";
const char* const kFavoruserUsage = "wqfavoruser: Usage: wqfavoruser [-?] [-H] [-v] [-q] [-u] <userlist>\n";

// argv[0] is the bare command name, completed with the directory when the case runs; out is the
// whole expected output, not a part of it.
struct LineCase {
    std::vector<std::string> argv;
    std::string out;
    int status;
};

// Bad command lines give the usage or the message and status 1, before
// anything is sent; with no central manager running a good one is not sent
// (status 1 too).
TEST(JobControlCommandLines, BadWordsGiveTheUsageOrTheMessageAndStatusOne) {
    // The cluster is only configured: no daemon is started, so a well-formed request has nobody to
    // receive it.
    Cluster c(ClusterSpec().machine(kScheddMachine, kScheddAddress, "true"));
    ASSERT_TRUE(c.ok()) << c.error();
    const std::string bad =
        "wqhold: 7831-232 The format of character string specified \"-q\" is not valid for a "
        "Waveqor job or job step.\n";
    // Options end at the first job word, so in "wqhold 12 -q" the -q is read as a job id and
    // rejected as one. In "wqcancel -X -u" the word after -X is an option, so the cluster name
    // counts as missing. Asking for the usage with -? exits with 0, while the same text printed
    // for a mistake exits with 1.
    const std::vector<LineCase> cases = {
        {{"wqhold"}, kHoldUsage, 1},
        {{"wqhold", "-?"}, kHoldUsage, 0},
        {{"wqhold", "-z"}, kHoldUsage, 1},
        {{"wqhold", "-o", "x"}, kHoldUsage, 1},
        {{"wqhold", "-X"},
         std::string("wqhold: 7831-284 The remote cluster must be provided for the remote command.\n") + kHoldUsage,
         1},
        {{"wqhold", "-X", "all", "1"},
         std::string("wqhold: The reserved word \"all\" is not a valid value for -X for this command.\n") + kHoldUsage,
         1},
        {{"wqcancel", "-X", "any", "1"},
         std::string("wqcancel: The reserved word \"any\" is not a valid value for -X for this command.\n") +
             kCancelUsage,
         1},
        {{"wqcancel", "-X", "-u"},
         std::string("wqcancel: 7831-284 The remote cluster must be provided for -X for this command.\n") +
             kCancelUsage,
         1},
        {{"wqhold", "12", "-q"}, bad, 1},
        {{"wqhold", "-u", "bob", "-q", "12"},
         "wqhold: 7831-019 Job ids must not be specified when host or user names are also specified.\n",
         1},
        {{"wqcancel", "-q"},
         std::string("wqcancel: 7831-282 A userlist, hostlist or joblist must be specified.\n") + kCancelUsage,
         1},
        {{"wqprio", "-p", "5", "+5", "1"}, kPrioUsage, 1},
        {{"wqprio", "+", "5", "1"},
         std::string("wqprio: 7831-244 Blank space is not allowed between + or - sign and priority adjustment "
                     "specification.\n") +
             kPrioUsage,
         1},
        {{"wqprio", "-p", "x5", "1"}, kPrioUsage, 1},
        {{"wqprio", "-p"}, kPrioUsage, 1},
        {{"wqprio", "1"}, kPrioUsage, 1},
        {{"wqprio", "-z", "1"}, kPrioUsage, 1},
        {{"wqfavorjob", "-z"}, kFavorjobUsage, 1},
        {{"wqfavorjob"}, kFavorjobUsage, 1},
        {{"wqfavoruser", "-?"}, kFavoruserUsage, 0},
        {{"wqfavoruser", "-u"}, kFavoruserUsage, 1},
        // No central manager runs: the not-sent message, not a hang.
        {{"wqcancel", "1"}, "wqcancel: 7831-283 Cancel command has not been sent to the central manager.\n", 1},
        {{"wqhold", "-s", "1"}, "wqhold: 7831-231 Hold command has not been sent to the central manager.\n", 1},
        {{"wqfavoruser", "bob"},
         "wqfavoruser: 7831-225 Favoruser command has not been sent to the central manager.\n",
         1},
    };
    for (const LineCase& k : cases) {
        // A copy takes the full path, so that the case itself keeps the short name for the failure
        // message built below.
        std::vector<std::string> argv = k.argv;
        argv[0] = std::string(BIN_DIR) + "/" + argv[0];
        RunResult r = c.run(kScheddMachine, argv, Ms(30000));
        std::string words;
        for (const std::string& w : k.argv) words += w + " ";
        EXPECT_TRUE(r.status.exitedWith(k.status)) << words << r.describe();
        EXPECT_EQ(r.out, k.out) << words;
    }
}

}  // namespace

namespace {

// The active schedule daemons, then a clean request naming an unknown
// machine and the schedule daemon's own (whose start daemon never ran: it
// goes down, no step is reported), then the list again, now empty.
TEST(CentralManagerRequests, ActiveScheddsAndCleaningAMachineTakesItsScheddDown) {
    ClusterSpec spec;
    spec.machine(kScheddMachine, kScheddAddress, "true", {{"NEGOTIATOR_DEBUG", "D_FULLDEBUG"}});
    Cluster c(spec);
    ASSERT_TRUE(c.ok()) << c.error();
    WQ_START_MUNGE(c);
    LogWatch cmLog(c.logPath(kScheddMachine, Daemon::Negotiator));
    Process* cm = c.startAndWait(kScheddMachine, Daemon::Negotiator, &cmLog, nullptr, NEGOTIATOR_PATH);
    ASSERT_NE(cm, nullptr);
    ASSERT_NE(start_schedd(c, SCHEDD_PATH), nullptr);
    // Without this wait the first request could arrive before the schedule daemon is known, and
    // the list would lack it.
    ASSERT_TRUE(cmLog.waitFor("Schedd on machine " + std::string(kScheddMachine) + " is up", Ms(20000), cm));

    const std::string connect = "connect " + std::string(kScheddAddress) + " " +
                                std::to_string(c.port(Port::NegotiatorStream)) + " from=" + kScheddAddress + "\n";
    // One active schedule daemon makes two elements to read: its machine name and the ending
    // integer 0. Every request opens a connection of its own with the shared first line.
    const std::string active = connect + "send 14\nend\nread-element\nread-element\neot\n";
    RunResult up = c.runPeer(kScheddMachine, active);
    ASSERT_TRUE(up.status.ok()) << up.describe();
    EXPECT_NE(up.out.find("string \"" + std::string(kScheddMachine) + "\"\nint 0\n"), std::string::npos) << up.out;

    // The unknown machine stands first in the array, so the log lines for the second name show
    // that a name not found does not stop the rest.
    RunResult clean = c.runPeer(
        kScheddMachine, connect + "send 21\nelem array string \"nosuch\" \"" + kScheddMachine + "\"\nend\neot\n");
    ASSERT_TRUE(clean.status.ok()) << clean.describe();
    EXPECT_TRUE(cmLog.waitFor("Machine nosuch not found", Ms(20000), cm));
    EXPECT_TRUE(cmLog.waitFor(
        "CleanMachCommand: checking machine =" + std::string(kScheddMachine) + " with 0 steps running", Ms(20000), cm));
    // The second listing must not be asked for before this line, or it could still name the
    // schedule daemon.
    EXPECT_TRUE(cmLog.waitFor("Schedd on " + std::string(kScheddMachine) + " no longer available.", Ms(20000), cm));

    RunResult none = c.runPeer(kScheddMachine, connect + "send 14\nend\nread-element\neot\n");
    ASSERT_TRUE(none.status.ok()) << none.describe();
    // Just one element is read this time. The integer directly after the authentication line shows
    // that no machine name came before it.
    EXPECT_NE(none.out.find("auth=munge\nint 0\n"), std::string::npos) << none.out;
}

}  // namespace
