// The central manager's orders after a user command, its negotiation
// cycle on request and its checkpoint reports, on the real
// Waveq_negotiator (and the real Waveq_schedd):
// - a job submitted to the schedule daemon reaches the central manager;
//   wqprio, wqhold and wqfavorjob change its step there, and the schedule
//   daemon receives the new user priority (JobPrio, 5) and the new flag
//   word (JobFlags, 4). The orders are queued after the step's lock is
//   given up, which the lock checker (and, in the thread-checked build,
//   the thread checker) watches over;
// - a checkpoint report (CkptUpdate, 93) moves the step's end times, and
//   is dropped when another machine sends it;
// - RunScheduler (134) runs a cycle for an administrator when the
//   negotiator interval is 0, and is refused otherwise;
// - a schedule daemon's reservations (ReservationSync, 132) are merged
//   with the central manager's, with a test peer in the daemon's place.
#include <sys/stat.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include <gtest/gtest.h>

#include "Cluster.h"
#include "Process.h"
#include "Queried.h"
#include "ScheddFixture.h"
#include "TestFiles.h"
#include "model/Element.h"
#include "model/WqRecordNumbers.h"
#include "net/Auth.h"
#include "net/Socket.h"
#include "net/TransactionCodes.h"
#include "records/CmdParms.h"
#include "records/Reservation.h"
#include "records/Step.h"
#include "trans/BodiesCmAdmin.h"
#include "trans/BodiesSchedd.h"
#include "trans/TransAction.h"
#include "xdr/WqStream.h"

namespace {

using namespace wqtest;

// The job's identifier from wqsubmit's answer ("" when none).
std::string submitted_job(const RunResult& r) {
    const std::string prefix = "wqsubmit: The job \"" + std::string(kScheddMachine) + ".";
    const size_t at = r.out.find(prefix);
    if (at == std::string::npos) return "";
    return std::string(kScheddMachine) + "." + std::to_string(std::atoi(r.out.c_str() + at + prefix.size()));
}

RunResult command(Cluster& c, const char* name, std::vector<std::string> args) {
    args.insert(args.begin(), std::string(BIN_DIR) + "/" + name);
    return c.run(kScheddMachine, args, Ms(60000));
}

// Nothing the thread checker says, nor a lock-order fault, in a daemon's
// standard error.
void expect_clean_stderr(Process* p) {
    const std::string err = read_file(p->stderrPath());
    EXPECT_EQ(err.find("ThreadSanitizer"), std::string::npos) << err;
    EXPECT_EQ(err.find("taken while"), std::string::npos) << err;
}

// Sends `body` as a request of `code` to the central manager's stream port
// from `source`; with `answer`, reads one int into it. "" on success, else
// what failed.
std::string send_request(Cluster& c, const char* source, int code, wq::TransBody& body, int* answer) {
    wq::auth_set_munge_socket(String(c.mungeSocket().c_str()));
    String reason;
    Socket* sock = Socket::connect_inet(kScheddAddress, c.port(Port::NegotiatorStream), source, 20000, &reason);
    if (!sock) return std::string("connect: ") + reason.c_str();
    sock->set_timeout(20000);
    WqStream s(sock);
    if (!wq::auth_client_open(s, false)) return "authentication refused";
    unsigned flag = (3u << 24) | static_cast<unsigned>(code);
    int version = wq::kProtocolVersion;
    s.encode();
    s.set_route_flag(flag);
    if (!wq::route_trans_header(s, flag, version) || !wq::encode_body(s, body)) return "not sent";
    if (!answer) return "";
    wq::AckBody ack(-100);
    if (!wq::decode_body(s, ack)) return "no answer";
    *answer = ack.value;
    return "";
}

// Sends `record` (whose reference is the caller's, given up here) as the
// record item of a body B.
template <class B>
std::string send_record(Cluster& c, const char* source, int code, Element* B::*item, Context* record, int* answer) {
    B body;
    body.*item = record;
    std::string r = send_request(c, source, code, body, answer);
    body.*item = nullptr;
    record->rel_ref(nullptr);
    return r;
}

// RunScheduler as root, with `claim` as the record's user name.
std::string run_scheduler(Cluster& c, const char* claim, int* answer) {
    auto* parms = new WqRunSchedulerParms;
    parms->get_ref(nullptr);
    parms->text = claim;
    return send_record(c, kScheddAddress, wq::TC_RunScheduler, &wq::RunSchedulerBody::parms, parms, answer);
}

// A checkpoint's end report for `step` from `source`.
std::string checkpoint_ended(Cluster& c, const char* source, const std::string& step, int start, int end) {
    auto* u = new CkptUpdateData;
    u->get_ref(nullptr);
    u->stepId = step.c_str();
    u->event = CkptUpdateData::END;
    u->startTime = start;
    u->endTime = end;
    return send_record(c, source, wq::TC_CkptUpdate, &wq::CkptUpdateBody::update, u, nullptr);
}

constexpr const char* kOther = "node2";
constexpr const char* kOtherAddress = "127.0.0.3";

TEST(StepOrders, PriorityAndHoldReachTheScheduleDaemonAsOrders) {
    ClusterSpec spec;
    spec.machine(kScheddMachine, kScheddAddress, "true",
                 {{"NEGOTIATOR_DEBUG", "D_FULLDEBUG"}, {"SCHEDD_DEBUG", "D_SCHEDD D_FULLDEBUG"}});
    spec.machine(kOther, kOtherAddress);
    Cluster c(spec);
    ASSERT_TRUE(c.ok()) << c.error();
    WQ_START_MUNGE(c);
    LogWatch cmLog(c.logPath(kScheddMachine, Daemon::Negotiator));
    Process* cm = c.startAndWait(kScheddMachine, Daemon::Negotiator, &cmLog, nullptr, NEGOTIATOR_PATH);
    ASSERT_NE(cm, nullptr);
    LogWatch sLog(c.logPath(kScheddMachine, Daemon::Schedd));
    Process* schedd = start_schedd(c, SCHEDD_PATH, &sLog);
    ASSERT_NE(schedd, nullptr);

    const std::string jcf =
        write_out_file(c, "job.cmd", "# @ executable = /bin/true\n# @ initialdir = /tmp\n# @ queue\n");
    ASSERT_EQ(::chmod(jcf.c_str(), 0644), 0);
    RunResult r = c.run(kScheddMachine, {WQSUBMIT_PATH, jcf}, Ms(60000));
    ASSERT_TRUE(r.status.exitedWith(0)) << r.describe();
    const std::string job = submitted_job(r);
    ASSERT_FALSE(job.empty()) << r.out;
    const std::string step = job + ".0";
    // The central manager has the step once its query answer shows it Idle.
    ASSERT_TRUE(wait_for_step_state(c, kScheddMachine, QueryFrom::CentralManager, step, Step::IDLE, Ms(30000), cm));

    // The priority: the order carries the new user priority.
    r = command(c, "wqprio", {"-p", "38", step});
    EXPECT_TRUE(r.status.exitedWith(0)) << r.describe();
    EXPECT_TRUE(cmLog.waitFor("Sent JOB_PRIO (5) for " + step, Ms(30000), cm));
    EXPECT_TRUE(sLog.waitFor("PRIO: Step " + step + " new priority 38.", Ms(30000), schedd));
    EXPECT_TRUE(wait_for_step(
        c, kScheddMachine, QueryFrom::Schedd, step, [](const QueriedStep& q) { return q.prio == 38; },
        "priority 38 at the schedule daemon", Ms(30000), schedd));

    // A user hold, then its release: the flag word with USER_HOLD, then
    // without it.
    r = command(c, "wqhold", {step});
    EXPECT_TRUE(r.status.exitedWith(0)) << r.describe();
    EXPECT_TRUE(cmLog.waitFor("Sent JOB_FLAGS (4) for " + step, Ms(30000), cm));
    EXPECT_TRUE(sLog.waitFor("JOB_FLAGS: Step " + step + " new flags 16.", Ms(30000), schedd));
    r = command(c, "wqhold", {"-r", step});
    EXPECT_TRUE(r.status.exitedWith(0)) << r.describe();
    EXPECT_TRUE(sLog.waitFor("JOB_FLAGS: Step " + step + " new flags 0.", Ms(30000), schedd));

    // Favouring the step tells the schedule daemon as well.
    r = command(c, "wqfavorjob", {step});
    EXPECT_TRUE(r.status.exitedWith(0)) << r.describe();
    EXPECT_TRUE(sLog.waitFor("JOB_FLAGS: Step " + step + " new flags 4.", Ms(30000), schedd));

    // A checkpoint of 30 seconds reported by the step's schedule daemon
    // moves its end times; the same report from another machine is
    // dropped.
    EXPECT_EQ(checkpoint_ended(c, kOtherAddress, step, 1700000000, 1700000030), "");
    EXPECT_TRUE(cmLog.waitFor("CkptUpdate for step " + step + " from " + kOther + " is dropped.", Ms(30000), cm));
    EXPECT_EQ(checkpoint_ended(c, kScheddAddress, step, 1700000000, 1700000030), "");
    EXPECT_TRUE(cmLog.waitFor("Checkpoint of step " + step + " ended after 30 seconds", Ms(30000), cm));

    // This central manager runs its cycles every 30 seconds: a cycle on
    // request is refused.
    int answer = 0;
    EXPECT_EQ(run_scheduler(c, "", &answer), "");
    EXPECT_EQ(answer, -4);
    EXPECT_TRUE(cmLog.waitFor("Negotiator interval must be zero to issue RunScheduler command", Ms(30000), cm));

    EXPECT_TRUE(cm->running());
    EXPECT_TRUE(schedd->running());
    expect_clean_stderr(cm);
}

// A cycle on request, with the negotiator interval 0: an administrator's
// runs one; a non-administrator gets -7 and a record that claims another
// user's name 0, and neither runs a cycle.
TEST(RunScheduler, OnlyAnAdministratorsRequestRunsACycle) {
    struct Case {
        std::vector<std::string> admins;
        const char* claim;
        int answer;
        const char* line;
    };
    const Case cases[] = {
        {{"root"}, "", 0, "Posting event to do negotiation."},
        {{"root"}, "someoneelse", 0, "Error found processing RunSchedulerCommand."},
        {{"wqnoadmin"}, "", -7, "root has no permissions to issue RunScheduler command"},
    };
    for (const Case& k : cases) {
        ClusterSpec spec;
        spec.machine(kScheddMachine, kScheddAddress, "true", {{"NEGOTIATOR_DEBUG", "D_FULLDEBUG D_NEGOTIATE"}});
        spec.admins = k.admins;
        spec.set("NEGOTIATOR_INTERVAL", "0");
        Cluster c(spec);
        ASSERT_TRUE(c.ok()) << c.error();
        WQ_START_MUNGE(c);
        LogWatch cmLog(c.logPath(kScheddMachine, Daemon::Negotiator));
        Process* cm = c.startAndWait(kScheddMachine, Daemon::Negotiator, &cmLog, nullptr, NEGOTIATOR_PATH);
        ASSERT_NE(cm, nullptr);
        int answer = 100;
        EXPECT_EQ(run_scheduler(c, k.claim, &answer), "") << k.line;
        EXPECT_EQ(answer, k.answer) << k.line;
        EXPECT_TRUE(cmLog.waitFor(k.line, Ms(30000), cm));
        if (k.answer == 0 && k.claim[0] == 0) {
            EXPECT_TRUE(cmLog.waitFor("Dispatching.", Ms(30000), cm));
        } else {
            // Nothing else asks for a cycle here: none ran.
            EXPECT_EQ(read_file(c.logPath(kScheddMachine, Daemon::Negotiator)).find("Dispatching."), std::string::npos);
        }
        expect_clean_stderr(cm);
    }
}

}  // namespace

namespace {

using namespace wqtest;

// A reservation of node1's schedule daemon on machine m1 from `start` for
// an hour, made at `created`.
Reservation* reservation(const char* id, int start, int created, int state = RESERVATION_WAITING,
                         const char* schedd = kScheddMachine) {
    auto* r = new Reservation;
    r->get_ref(nullptr);
    r->reservation_id = id;
    r->schedd_host = schedd;
    r->owner = "carol";
    r->reserved_nodes.insert("m1");
    r->start_time = start;
    r->duration = 3600;
    r->creation_time = created;
    r->state = state;
    return r;
}

// ReservationSync from node1 with `sent` (their references are given up
// here): the identifiers of the reservations sent back, in order, or a
// text that starts with "failed: ".
std::vector<std::string> reservation_sync(Cluster& c, std::vector<Reservation*> sent) {
    std::vector<std::string> back;
    auto fail = [&](const std::string& why) {
        for (Reservation* r : sent) r->rel_ref(nullptr);
        return std::vector<std::string>{"failed: " + why};
    };
    wq::auth_set_munge_socket(String(c.mungeSocket().c_str()));
    String reason;
    Socket* sock = Socket::connect_inet(kScheddAddress, c.port(Port::NegotiatorStream), kScheddAddress, 20000, &reason);
    if (!sock) return fail(reason.c_str());
    sock->set_timeout(20000);
    WqStream s(sock);
    if (!wq::auth_client_open(s, false)) return fail("authentication refused");
    unsigned flag = (3u << 24) | (2u << 28) | static_cast<unsigned>(wq::TC_ReservationSync);
    int version = wq::kProtocolVersion;
    s.encode();
    s.set_route_flag(flag);
    bool ok = wq::route_trans_header(s, flag, version);
    for (Reservation* r : sent) {
        Element* e = r;
        ok = ok && s.route(e);
    }
    Element* end = Element::allocate_int(0);
    ok = ok && s.route(end) && s.endofrecord(true);
    end->deallocate();
    if (!ok) return fail("not sent");
    for (Reservation* r : sent) r->rel_ref(nullptr);
    s.decode();
    for (;;) {
        Element* e = nullptr;
        if (!Element::route_decode(s, e) || !e) return {"failed: no answer"};
        if (auto* r = dynamic_cast<Reservation*>(e)) {
            r->get_ref(nullptr);
            back.push_back(std::string(r->reservation_id.c_str()) + ":" + r->stateName());
            r->rel_ref(nullptr);
            continue;
        }
        int v = 0;
        const bool marker = e->type() == WQ_TYPE_INTEGER && e->to_int(v) && v == -1;
        e->deallocate();
        if (!marker) return {"failed: not the end marker"};
        break;
    }
    s.skiprecord();
    s.encode();
    int ack = 1;
    if (!s.route(ack) || !s.endofrecord(true)) return {"failed: no acknowledgement sent"};
    return back;
}

// The central manager's reservations after a schedule daemon's: one it
// did not know is filed and sent back; an ended one and one that names
// another daemon are not; a newer conflicting one made earlier cancels the
// one filed, whose removal is ordered and whose owner is mailed; and what
// the daemon did not send is sent back to it.
TEST(ReservationSync, TheDaemonsReservationsAreMergedWithTheCentralManagers) {
    ClusterSpec spec;
    spec.machine(kScheddMachine, kScheddAddress, "true", {{"NEGOTIATOR_DEBUG", "D_FULLDEBUG D_RESERVATION"}});
    spec.machine(kOther, kOtherAddress);
    Cluster c(spec);
    ASSERT_TRUE(c.ok()) << c.error();
    WQ_START_MUNGE(c);
    LogWatch cmLog(c.logPath(kScheddMachine, Daemon::Negotiator));
    Process* cm = c.startAndWait(kScheddMachine, Daemon::Negotiator, &cmLog, nullptr, NEGOTIATOR_PATH);
    ASSERT_NE(cm, nullptr);
    // node1's schedule daemon takes the two removal orders: the ended
    // reservation's, then the cancelled one's.
    const std::string removals = "expect-header 125 kinds=3,2\nread-body 125\nreply body Ack value=0\nreply end\n";
    Process* schedd = start_listening_peer(c, cm_script(c, Port::ScheddStream, removals + removals), "schedd");
    ASSERT_NE(schedd, nullptr);

    const int now = static_cast<int>(time(nullptr));
    std::vector<std::string> back = reservation_sync(
        c, {reservation("node1.1.r", now + 600, now - 100), reservation("node1.2.r", now - 7200, now - 9000),
            reservation("node2.3.r", now + 600, now - 300, RESERVATION_WAITING, kOther),
            reservation("node1.4.r", now + 900, now - 200)});
    EXPECT_EQ(back, (std::vector<std::string>{"node1.1.r:CANCEL", "node1.4.r:WAITING"}));
    EXPECT_TRUE(ends_ok(schedd));
    EXPECT_NE(schedd->output().find("reservation=\"node1.2.r\""), std::string::npos) << schedd->output();
    // The merge's lines and those of the removal orders, which go out on
    // the central manager's queue to the schedule daemon, in any order.
    EXPECT_TRUE(cmLog.waitForAll(
        {"Reservation node2.3.r names schedd node2, not node1: it is dropped.",
         "RES_SYNC: Removing existing reservation node1.1.r due to a conflict with reservation node1.4.r received "
         "from Schedd.",
         "RES_SYNC: Received 3 reservations from schedd on node1, sent 2.",
         "RES: Reservation node1.2.r dropped by its schedule daemon was not filed here.",
         "Reservation node1.1.r has been removed from global_reservation_path."},
        Ms(30000), cm));
    // The cancelled reservation's owner is mailed; the ended one's is not.
    ASSERT_TRUE(c.waitFor([&] { return !c.mails().empty(); }, Ms(30000), "the removal mail", cm));
    std::vector<std::string> mails = c.mails();
    ASSERT_EQ(mails.size(), 1u);
    EXPECT_NE(mails[0].find("argv: -oi -- carol"), std::string::npos) << mails[0];
    EXPECT_NE(mails[0].find("Subject: Reservation node1.1.r has been removed"), std::string::npos) << mails[0];

    // Nothing sent: the daemon's reservation that is still filed comes
    // back; a copy as new as the central manager's does not.
    EXPECT_EQ(reservation_sync(c, {}), (std::vector<std::string>{"node1.4.r:WAITING"}));
    EXPECT_TRUE(
        cmLog.waitFor("RES_SYNC: Updating Schedd on node1 with reservation node1.4.r, which was not received "
                      "from schedd.",
                      Ms(30000), cm));
    Reservation* same = reservation("node1.4.r", now + 900, now - 200);
    same->update_count = 1;
    EXPECT_EQ(reservation_sync(c, {same}), std::vector<std::string>{});
    expect_clean_stderr(cm);
}

}  // namespace
