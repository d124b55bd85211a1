// wqmovejob between two clusters on one host. An idle job of cluster1 moves
// to cluster2, runs there once, and its steps left in cluster1 end
// removed, cancelled by the system; a move whose target cluster is down is
// given up after the transfer's retries and the job stays and runs at
// home. An answer about a move that claims a removal counts only for a job
// being moved and from the cluster it was moved to: every other one
// removes nothing.
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "E2eTools.h"
#include "JobRoad.h"
#include "MultiCluster.h"
#include "net/Tls.h"
#include "net/TransactionCodes.h"
#include "trans/BodiesProtocol.h"
#include "trans/BodiesRemoteMail.h"
#include "trans/TransAction.h"
#include "xdr/WqStream.h"

namespace {

using namespace wqtest;

// Masters are started on the two gate machines only, so submissions, log paths and history files
// in the tests name one of these. kOther1 serves just as a sender's address, for answer() and for
// the mail that comes from no gateway.
constexpr const char* kGate1 = "c1node1";
constexpr const char* kOther1 = "c1node2";  // a machine of cluster1 with no daemons of its own
constexpr const char* kGate2 = "c2node1";

// Holds two clusters on one host and the plain user who owns the jobs. start() must run first and
// must not have been skipped: the other methods use `mc`, `user` and `userDir` without a check.
// The user's directory lies below cluster1's directory, yet jobs of both clusters use it, which
// lets one file count the runs of both.
struct TwoClusters {
    // Members are destroyed in reverse order, so `mc` goes before `user`: the clusters are gone
    // before the account object whose jobs they handle. Keep this order when adding members.
    std::unique_ptr<TestUser> user;
    std::string userDir;
    std::unique_ptr<MultiCluster> mc;
    // Keyed by machine name. After start(false) masters2 stays empty, and masters2[kGate2] would
    // then insert and give a null pointer.
    std::map<std::string, Process*> masters1, masters2;

    // Cluster1 schedules only when asked (wqrunscheduler), so that its jobs
    // stay idle until they are moved.
    void start(bool withCluster2, bool cluster2Waits = false) {
        // GTEST_SKIP returns from start() alone and is no fatal failure, so
        // ASSERT_NO_FATAL_FAILURE lets it through. Each test therefore asks IsSkipped() next,
        // before it touches `mc`.
        if (!running_as_root()) GTEST_SKIP() << "the job's owner is a plain user: root is needed to make one";
        user = std::make_unique<TestUser>("wqmv");
        ASSERT_TRUE(user->ok()) << user->error();
        const Keywords debug = {{"SCHEDD_DEBUG", "D_SCHEDD D_FULLDEBUG"}};
        MultiClusterSpec spec;
        spec.member("cluster1").machine(kGate1, "127.0.0.73", "true", debug).machine(kOther1, "127.0.0.74");
        // members.back() is still cluster1 here and machines[1] is kOther1, the second machine
        // added. These lines must stay ahead of the member("cluster2") call, or they would change
        // the wrong cluster.
        spec.members.back().spec.machines[1].schedd = false;
        spec.members.back().spec.machines[1].startd = false;
        spec.members.back().spec.set("NEGOTIATOR_INTERVAL", "0");
        spec.member("cluster2").machine(kGate2, "127.0.0.83", "true", debug);
        // With an interval of 0 cluster2 starts no cycle by itself either, so jobs queued there
        // stay idle for as long as a test needs them so.
        if (cluster2Waits) spec.members.back().spec.set("NEGOTIATOR_INTERVAL", "0");
        for (MemberSpec& m : spec.members) m.spec.set("ACCT", "A_ON");
        mc = std::make_unique<MultiCluster>(spec);
        ASSERT_TRUE(mc->ok()) << mc->error();
        know_machines((*mc)[0]);
        know_machines((*mc)[1]);
        userDir = (*mc)[0].dir() + "/home/" + user->name();
        std::string why;
        ASSERT_TRUE(make_user_dir(*user, userDir, &why)) << why;
        // The owner is a plain user and needs search permission on the directories above userDir.
        // Mode 0755 lets others read and enter the cluster's directory but not write to it.
        ASSERT_EQ(::chmod((*mc)[0].dir().c_str(), 0755), 0);
        WQ_START_MULTI_MUNGE(*mc);
        ASSERT_TRUE(start_masters(one(), {kGate1}, &masters1, &why)) << why;
        // Cluster2 is part of the configuration in either case. Without its master it is a known
        // target that nobody answers for, which is what the test of a failed move needs.
        if (withCluster2) {
            ASSERT_TRUE(start_masters(two(), {kGate2}, &masters2, &why)) << why;
        }
        // One row for each cluster that was started, so that both go through the same waits. The
        // rows hold pointers: the loop copies the row, not the cluster or its map of masters. A
        // test begins only after each central manager has logged both the start daemon and the
        // schedule daemon as up.
        std::vector<std::tuple<Cluster*, const char*, std::map<std::string, Process*>*>> up = {
            {&one(), kGate1, &masters1}};
        if (withCluster2) up.emplace_back(&two(), kGate2, &masters2);
        for (auto [c, gate, masters] : up) {
            const std::string cm = c->logPath(gate, Daemon::Negotiator);
            ASSERT_TRUE(
                c->waitForLog(cm, std::string("Startd on machine ") + gate + " is up", (*masters)[gate], Ms(60000)));
            ASSERT_TRUE(
                c->waitForLog(cm, std::string("Schedd on machine ") + gate + " is up", (*masters)[gate], Ms(60000)));
        }
    }

    // Replaces a file of the same name. A failed ASSERT leaves this function only, so a caller
    // that must stop as well wraps the call in ASSERT_NO_FATAL_FAILURE.
    void writeUserFile(const std::string& name, const std::string& text, int mode = 0644) {
        const std::string path = userDir + "/" + name;
        {
            // The inner block closes the stream, so the text is written out before the mode and
            // the owner are set.
            std::ofstream out(path, std::ios::trunc);
            out << text;
        }
        ASSERT_EQ(::chmod(path.c_str(), static_cast<mode_t>(mode)), 0) << path;
        ASSERT_EQ(::chown(path.c_str(), user->uid(), user->gid()), 0) << path;
    }

    // A job of cluster1 that appends one line to `runs` each time it runs,
    // idle in cluster1's queue; its identifier.
    std::string idleJob(const std::string& runs) {
        // The script writes the name of the user it runs as, so the file tells both how often the
        // job ran and as whom: two runs would leave two lines.
        writeUserFile("count.sh", "#!/bin/sh\nid -un >> \"$1\"\n", 0755);
        writeUserFile("job.cmd", "# @ job_name = mover\n# @ executable = " + userDir +
                                     "/count.sh\n# @ arguments = " + runs + "\n# @ queue\n");
        RunResult r = run_as(one(), *user, kGate1, {command_program("wqsubmit"), "job.cmd"}, userDir);
        // ASSERT macros return no value and cannot be used in a function that returns a string.
        // EXPECT goes on after a failure, so callers check the returned identifier for being
        // empty.
        EXPECT_TRUE(r.status.exitedWith(0)) << r.describe();
        const std::string job = submitted_job(r.out + r.err);
        EXPECT_FALSE(job.empty()) << r.describe();
        EXPECT_TRUE(one().waitFor(
            [&] {
                // The command file has one queue statement and so one step, number 0: the step of
                // job c1node1.5 would be c1node1.5.0.
                RunResult q = run_as(one(), *user, kGate1, {command_program("wqq"), "-l", job + ".0"}, userDir);
                return (q.out + q.err).find("Status: Idle") != std::string::npos;
            },
            Ms(60000), "the step idle in cluster1", masters1[kGate1]));
        return job;
    }

    // Exit status 0 means that the request was taken, not that the job has moved: it is 0 even
    // when cluster2 is down. The tests read the outcome from the schedule daemon's log.
    RunResult move(const std::string& job) {
        return one().run(kGate1, {command_program("wqmovejob"), "-C", "cluster2", "-j", job}, Ms(240000));
    }

    // RemoveMovedJob as a daemon of cluster1 sends it: from its other
    // machine, as root.
    RunResult answer(const std::string& job, int rc, const std::string& cluster) {
        // The peer script connects from kOther1's address to cluster1's schedule daemon, sends one
        // transaction and expects an Ack of 1. That Ack also comes for an answer that changes
        // nothing, so a status of 0 does not tell whether a job was removed; callers wait for the
        // log line that does.
        const std::string script = "connect " + one().address(kGate1) + " " +
                                   std::to_string(one().port(Port::ScheddStream)) + " from=" + one().address(kOther1) +
                                   "\nsend RemoveMovedJobCmd kinds=2,2 job_id=" + job + " rc=" + std::to_string(rc) +
                                   " answered_by=" + cluster + "\nend\nexpect body Ack value=1\n";
        return one().runPeer(kOther1, script);
    }

    // RemoveDuplicateRemoteJob as cluster2's central manager sends it.
    RunResult duplicate(const std::string& job) {
        // Source and target are the same machine, as cluster2's central manager runs on its gate.
        // The Ack is again 1 whether the job is removed, kept or unknown.
        const std::string script = "connect " + two().address(kGate2) + " " +
                                   std::to_string(two().port(Port::ScheddStream)) + " from=" + two().address(kGate2) +
                                   "\nsend RemoveDuplicateRemoteJobCmd kinds=3,2 job=" + job +
                                   "\nend\nexpect body Ack value=1\n";
        return two().runPeer(kGate2, script);
    }

    // Takes a step identifier, with its ".0", and looks once without waiting; wrap it in waitFor
    // where the state may still change.
    bool idleIn(Cluster& c, const std::string& gate, const std::string& step) {
        RunResult q = run_as(c, *user, gate, {command_program("wqq"), "-l", step}, userDir);
        return (q.out + q.err).find("Status: Idle") != std::string::npos;
    }

    // RemoteMail to cluster2's gateway over TLS with cluster1's key, from
    // the address of `from` (a machine of cluster1); false when the
    // handshake refused it.
    bool remoteMail(const std::string& from, const std::string& user, const std::string& host,
                    const std::string& subject, const std::string& job) {
        // EXPECT only records a failed load, so the null context needs its own return below. The
        // string parameter `user` hides the member of the same name throughout this method.
        String why;
        auto ctx = wq::tls::Context::load(String(mc->keyDir("cluster1").c_str()), String(), &why);
        EXPECT_TRUE(ctx) << why.c_str();
        if (!ctx) return false;
        wq::tls::TlsDesc* d =
            wq::tls::connect_cluster(ctx, String(two().address(kGate2).c_str()), mc->securePort("cluster2"),
                                     String(one().address(from).c_str()), String("cluster2"), 10000, &why);
        if (!d) return false;
        WqStream s(d);
        wq::MailBody body(wq::TC_RemoteMailCmd);
        body.cluster = "cluster2";
        body.user = user.c_str();
        body.submitHost = host.c_str();
        body.subject = subject.c_str();
        body.message = "forged";
        body.job = job.c_str();
        // The two kinds sit above the transaction code: 2 shifted by 28 and 2 shifted by 24 give
        // 0x22000000, and the code is set in the lower bits.
        unsigned flag = (2u << 28) | (2u << 24) | wq::TC_RemoteMailCmd;  // schedule daemon to schedule daemon
        int version = wq::kProtocolVersion;
        s.encode();
        // Header, body and end of record go out in this order, each only if the one before
        // succeeded. No reply is read, so true means sent, not accepted: mail that cluster2 then
        // refuses can still give true.
        return wq::route_trans_header(s, flag, version) && wq::encode_body(s, body) && s.endofrecord(true);
    }

    Cluster& one() { return (*mc)["cluster1"]; }
    Cluster& two() { return (*mc)["cluster2"]; }
};

// Plain substring search over the cluster's mails, so `text` has to be distinctive enough not to
// match an unrelated one.
bool mailed(const Cluster& c, const std::string& text) {
    for (const std::string& m : c.mails())
        if (m.find(text) != std::string::npos) return true;
    return false;
}

// The result points into `jobs`: keep the vector in a variable while using it, never pass a
// temporary. It gives the first match, or null when there is none, so duplicates have to be
// counted with history_counts.
const HistoryJob* find_job(const std::vector<HistoryJob>& jobs, const std::string& id) {
    for (const HistoryJob& h : jobs)
        if (h.id == id) return &h;
    return nullptr;
}

// Counts newlines, so a last line without one is left out: "a\nb" gives 1 and empty text gives 0.
int lines_of(const std::string& text) {
    int n = 0;
    for (char c : text) n += c == '\n';
    return n;
}

}  // namespace

// Sends the same answer before and after the move, so that the schedule daemon meets the job first
// as not moving and then as gone. In between, both clusters must write one history record under
// the same identifier: completed in cluster2, removed in cluster1.
TEST(MoveJobClusters, AnIdleJobMovesRunsThereOnceAndItsStepsHereEndRemoved) {
    TwoClusters t;
    ASSERT_NO_FATAL_FAILURE(t.start(true));
    if (::testing::Test::IsSkipped()) return;
    const std::string runs = t.userDir + "/runs";
    const std::string job = t.idleJob(runs);
    ASSERT_FALSE(job.empty());
    LogWatch sched1(t.one().logPath(kGate1, Daemon::Schedd), true);

    // An answer for a job that is not being moved removes nothing.
    RunResult early = t.answer(job, 0, "cluster2");
    ASSERT_TRUE(early.status.exitedWith(0)) << early.describe();
    ASSERT_TRUE(sched1.waitFor("Job " + job + " is not being moved; the answer about it changes nothing", Ms(20000),
                               t.masters1[kGate1]));

    RunResult m = t.move(job);
    ASSERT_TRUE(m.status.exitedWith(0)) << m.describe();
    ASSERT_TRUE(sched1.waitFor("Job " + job + " moved to cluster cluster2; its steps here are cancelled", Ms(120000),
                               t.masters1[kGate1]));

    // Cluster2 runs it to its end, once, under the identifier cluster1 gave.
    const std::string history2 = t.two().dirs(kGate2).spool + "/history";
    ASSERT_TRUE(t.two().waitFor([&] { return history_counts(read_history(history2)).count(job) > 0; }, Ms(120000),
                                "the moved job's history record in cluster2", t.masters2[kGate2]));
    const std::vector<HistoryJob> there = read_history(history2);
    // The wait above proves at least one record; this rules out a second one.
    EXPECT_EQ(history_counts(there)[job], 1);
    const HistoryJob* h2 = find_job(there, job);
    ASSERT_NE(h2, nullptr);
    EXPECT_EQ(h2->owner, t.user->name());
    ASSERT_EQ(h2->steps.size(), 1u);
    EXPECT_EQ(h2->steps[0].exitStatus(), 0) << h2->steps[0].stateName;

    // Cluster1's record ends with its step removed, never run here.
    const std::string history1 = t.one().dirs(kGate1).spool + "/history";
    ASSERT_TRUE(t.one().waitFor([&] { return history_counts(read_history(history1)).count(job) > 0; }, Ms(60000),
                                "the job's history record in cluster1", t.masters1[kGate1]));
    const std::vector<HistoryJob> here = read_history(history1);
    EXPECT_EQ(history_counts(here)[job], 1);
    const HistoryJob* h1 = find_job(here, job);
    ASSERT_NE(h1, nullptr);
    ASSERT_EQ(h1->steps.size(), 1u);
    EXPECT_EQ(h1->steps[0].stateName, "Removed");
    // Both clusters would append to this same file, so one line means one run in the two together.
    // The next check shows that it ran as the job's owner.
    EXPECT_EQ(lines_of(wqe2e::read_file(runs)), 1) << wqe2e::read_file(runs);
    EXPECT_EQ(wqe2e::read_file(runs), t.user->name() + "\n");
    EXPECT_TRUE(t.one().waitFor(
        [&] {
            return mailed(t.one(), "Your job has been moved to cluster cluster2.") &&
                   mailed(t.one(), "The job will be cancelled on cluster cluster1.");
        },
        Ms(30000), "the owner's mail about the move"));

    // A late answer finds nothing left to remove. The history record is
    // written before the job leaves the daemon's trees: the answer waits
    // until the job is gone.
    ASSERT_TRUE(
        sched1.waitFor("Job " + job + ", jobRef count decremented to 0. Job deleted.", Ms(60000), t.masters1[kGate1]));
    // Same arguments as the first answer, but the job is now unknown, hence a different log line.
    RunResult late = t.answer(job, 0, "cluster2");
    EXPECT_TRUE(late.status.exitedWith(0)) << late.describe();
    EXPECT_TRUE(sched1.waitFor("Job " + job + " not found", Ms(20000), t.masters1[kGate1]));
}

// Follows one job through a failed move: marked as moving, released after the last retry, then run
// by cluster1. The log lines are awaited in that order, since the false answer has to arrive while
// the move is still open.
TEST(MoveJobClusters, AMoveToAClusterThatIsDownIsGivenUpAndTheJobStaysAndRuns) {
    TwoClusters t;
    ASSERT_NO_FATAL_FAILURE(t.start(false));
    if (::testing::Test::IsSkipped()) return;
    const std::string runs = t.userDir + "/runs";
    const std::string job = t.idleJob(runs);
    ASSERT_FALSE(job.empty());
    LogWatch sched1(t.one().logPath(kGate1, Daemon::Schedd), true);
    RunResult m = t.move(job);
    ASSERT_TRUE(m.status.exitedWith(0)) << m.describe();
    ASSERT_TRUE(
        sched1.waitFor("MoveJob: Job " + job + " is being moved to cluster cluster2", Ms(30000), t.masters1[kGate1]));

    // While the transfer is tried, a removal claimed for another cluster
    // removes nothing.
    RunResult forged = t.answer(job, 0, "cluster3");
    // The job's target is cluster2, and cluster3 is not configured at all. The answer is
    // acknowledged like a true one; only the log shows that the names were compared.
    ASSERT_TRUE(forged.status.exitedWith(0)) << forged.describe();
    ASSERT_TRUE(sched1.waitFor("Job " + job +
                                   " was moved to cluster cluster2; an answer for cluster cluster3 removes "
                                   "nothing",
                               Ms(20000), t.masters1[kGate1]));

    ASSERT_TRUE(sched1.waitFor("The transfer of moved job " + job + " to cluster cluster2 failed", Ms(180000),
                               t.masters1[kGate1]));
    // Released: idle again, no longer moving, and a cycle runs it here.
    ASSERT_TRUE(t.one().waitFor(
        [&] {
            RunResult q = run_as(t.one(), *t.user, kGate1, {command_program("wqq"), "-l", job + ".0"}, t.userDir);
            return (q.out + q.err).find("Status: Idle") != std::string::npos;
        },
        Ms(60000), "the step idle and no longer moving", t.masters1[kGate1]));
    // Cluster1 has no cycles of its own, so without this command the released step would stay idle
    // and the wait for its history record would run out.
    RunResult cycle = t.one().run(kGate1, {command_program("wqrunscheduler")});
    EXPECT_TRUE(cycle.status.ok()) << cycle.describe();
    const std::string history1 = t.one().dirs(kGate1).spool + "/history";
    ASSERT_TRUE(t.one().waitFor([&] { return history_counts(read_history(history1)).count(job) > 0; }, Ms(120000),
                                "the job's history record in cluster1", t.masters1[kGate1]));
    const std::vector<HistoryJob> here = read_history(history1);
    const HistoryJob* h1 = find_job(here, job);
    ASSERT_NE(h1, nullptr);
    ASSERT_EQ(h1->steps.size(), 1u);
    EXPECT_EQ(h1->steps[0].exitStatus(), 0) << h1->steps[0].stateName;
    EXPECT_EQ(lines_of(wqe2e::read_file(runs)), 1) << wqe2e::read_file(runs);
}

// Sends the same removal message for two idle jobs of cluster2 that differ in where they came
// from, then tries mail between the gateways. Both jobs must exist by then, as the forged mails
// name them.
TEST(MoveJobClusters, ADuplicateCopyFromAnotherClusterIsRemovedAndAJobOfThisClusterIsNot) {
    TwoClusters t;
    // The second argument keeps cluster2 from scheduling; otherwise either job could run and end
    // before the messages about it arrive.
    ASSERT_NO_FATAL_FAILURE(t.start(true, true));
    if (::testing::Test::IsSkipped()) return;
    ASSERT_NO_FATAL_FAILURE(t.writeUserFile("count.sh", "#!/bin/sh\necho ran >> \"$1\"\n", 0755));
    ASSERT_NO_FATAL_FAILURE(t.writeUserFile("job.cmd", "# @ job_name = copy\n# @ executable = " + t.userDir +
                                                           "/count.sh\n# @ arguments = " + t.userDir +
                                                           "/runs\n# @ queue\n"));
    // A copy from cluster1, idle in cluster2, and a job of cluster2's own.
    RunResult r =
        run_as(t.one(), *t.user, kGate1, {command_program("wqsubmit"), "-X", "cluster2", "job.cmd"}, t.userDir);
    ASSERT_TRUE(r.status.exitedWith(0)) << r.describe();
    const std::string copy = submitted_job(r.out + r.err);
    ASSERT_FALSE(copy.empty()) << r.describe();
    RunResult own = run_as(t.two(), *t.user, kGate2, {command_program("wqsubmit"), "job.cmd"}, t.userDir);
    ASSERT_TRUE(own.status.exitedWith(0)) << own.describe();
    const std::string local = submitted_job(own.out + own.err);
    ASSERT_FALSE(local.empty()) << own.describe();
    for (const std::string& job : {copy, local})
        ASSERT_TRUE(t.two().waitFor([&] { return t.idleIn(t.two(), kGate2, job + ".0"); }, Ms(60000),
                                    "the step idle in cluster2", t.masters2[kGate2]));

    LogWatch sched2(t.two().logPath(kGate2, Daemon::Schedd), true);
    // The local job goes first: its refusal is seen in the log before the copy is removed by the
    // very same message.
    RunResult kept = t.duplicate(local);
    ASSERT_TRUE(kept.status.exitedWith(0)) << kept.describe();
    ASSERT_TRUE(sched2.waitFor("Job " + local + " did not come from another cluster; it is not removed", Ms(20000),
                               t.masters2[kGate2]));
    RunResult gone = t.duplicate(copy);
    ASSERT_TRUE(gone.status.exitedWith(0)) << gone.describe();
    const std::string history2 = t.two().dirs(kGate2).spool + "/history";
    ASSERT_TRUE(t.two().waitFor([&] { return history_counts(read_history(history2)).count(copy) > 0; }, Ms(60000),
                                "the copy's history record", t.masters2[kGate2]));
    const std::vector<HistoryJob> there = read_history(history2);
    const HistoryJob* h = find_job(there, copy);
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(h->steps.size(), 1u);
    EXPECT_EQ(h->steps[0].stateName, "Removed");
    // No record and still idle: removing the copy left cluster2's own job untouched.
    EXPECT_EQ(history_counts(there).count(local), 0u);
    EXPECT_TRUE(t.idleIn(t.two(), kGate2, local + ".0"));
    // The owner of the copy is a user of cluster1: the mail goes there.
    EXPECT_TRUE(
        t.one().waitFor([&] { return mailed(t.one(), "there is already a job with the same name on that cluster"); },
                        Ms(60000), "the owner's mail in cluster1", t.masters1[kGate1]));

    // Mail from cluster1 is taken only from its gateway, for a user, a job
    // and a host of cluster2.
    struct Forged {
        // `what` labels a failure, and `logged` is the text to find in the log of cluster2's
        // schedule daemon. The rows below are filled by position, so the order of the strings
        // matters.
        const char* what;
        std::string from, user, host, job;
        std::string logged;
    };
    // Each row has one wrong value and is otherwise good, so a refusal can be put down to that
    // value: in turn the sending machine, the job, the host and the user. The first row expects a
    // line about the connection, the others a line about the mail.
    const Forged forged[] = {
        {"from a machine that is no gateway", kOther1, t.user->name(), kGate2, local,
         "TLS connection from " + t.one().address(kOther1)},
        {"about a job of the sending cluster", kGate1, t.user->name(), kGate2, copy, "about job " + copy + " refused"},
        {"to a host outside the cluster", kGate1, t.user->name(), "elsewhere.example.com", local,
         "at elsewhere.example.com about job " + local + " refused"},
        {"to nobody of this cluster", kGate1, "nosuchuser42", kGate2, local, "for nosuchuser42 at"},
    };
    for (const Forged& f : forged) {
        SCOPED_TRACE(f.what);
        // The result is ignored on purpose: a refusal may come at the handshake or only after the
        // mail was sent. The log line decides.
        t.remoteMail(f.from, f.user, f.host, "forged-subject", f.job);
        EXPECT_TRUE(sched2.waitFor(f.logged, Ms(20000), t.masters2[kGate2]));
    }
    // The gateway's mail for a user, job and host of cluster2 is delivered.
    EXPECT_TRUE(t.remoteMail(kGate1, t.user->name(), kGate2, "fine-subject", local));
    EXPECT_TRUE(t.two().waitFor([&] { return mailed(t.two(), "fine-subject"); }, Ms(30000), "the relayed mail"));
    // Checked after a mail sent later has been delivered, so that a forged one let through would
    // have had time to show up.
    EXPECT_FALSE(mailed(t.two(), "forged-subject"));
    // A well-formed identifier of a job that does not exist: it is acknowledged as well, and only
    // logged as not found.
    RunResult unknown = t.duplicate("c1node1.9999");
    EXPECT_TRUE(unknown.status.exitedWith(0)) << unknown.describe();
    EXPECT_TRUE(sched2.waitFor("Job c1node1.9999 not found", Ms(20000), t.masters2[kGate2]));
}
