// Reservations on the real Waveq_negotiator, a test peer in the schedule
// daemon's place:
// - the reservations a schedule daemon sends after a reset
//   (ReservationSync, 132) are filed as the central manager's own and
//   listed by QueryReservations (127): all, by identifier, by owner, by
//   group and by machine, an answer of a count and then the reservations;
// - they are there again after the central manager restarts and the
//   schedule daemon sends them once more;
// - under the backfill scheduler RemoveReservation (125) cancels the
//   requester's own reservation, refuses another's (-19) unless the
//   requester is an administrator, and names an unknown one (-17); under
//   the default scheduler it answers -14;
// - MakeReservation (123), relayed by the schedule daemon, refuses bad
//   data, times too close or past the time range, owners without the
//   right, unknown hosts and unknown job steps with their codes, and answers 0 for an
//   identifier already filed without making another;
// - ChangeReservation (124) changes the owner's reservation (times,
//   machines by host and by number, users, modes), refuses another's,
//   an owner change by the owner, kinds it does not know and times past
//   the time range, each with its code, and changes nothing when it
//   refuses; an administrator may give a reservation to another owner;
// - JobBind (126) refuses a reservation that does not exist or has
//   ended, and a request that names no step the central manager holds.
#include <pwd.h>
#include <unistd.h>

#include <climits>
#include <ctime>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Cluster.h"
#include "Process.h"
#include "ScheddFixture.h"
#include "model/Element.h"
#include "model/WqRecordNumbers.h"
#include "net/Auth.h"
#include "net/Socket.h"
#include "net/TransactionCodes.h"
#include "records/CmdParms.h"
#include "records/MakeReservationParms.h"
#include "records/Reservation.h"
#include "trans/BodiesCmOrders.h"
#include "trans/BodiesProtocol.h"
#include "trans/BodiesQuery.h"
#include "trans/BodiesReservation.h"
#include "trans/BodiesSchedd.h"
#include "trans/TransAction.h"
#include "xdr/WqStream.h"

namespace {

using namespace wqtest;

// The new object carries one reference, taken here, which passes to the caller; in these tests
// reservation_sync gives it up. Each reservation lasts 3600 seconds, so one built with start now +
// 3600 ends at now + 7200. The creation time is put 1000 seconds before the start.
Reservation* reservation(const char* id, const char* owner, const char* group, const char* machine, int start) {
    auto* r = new Reservation;
    r->get_ref(nullptr);
    r->reservation_id = id;
    r->schedd_host = kScheddMachine;
    r->owner = owner;
    r->group = group;
    r->reserved_nodes.insert(machine);
    r->start_time = start;
    r->duration = 3600;
    r->creation_time = start - 1000;
    return r;
}

// Returns an authenticated stream that the caller owns, or nullptr with `why` filled in. `why` is
// left untouched on success, so callers that test the string must pass it in empty.
WqStream* open_cm(Cluster& c, std::string& why) {
    // Each test builds its own Cluster, so the munge socket is set again before every connection;
    // a path left from an earlier cluster would be the wrong one to authenticate through.
    wq::auth_set_munge_socket(String(c.mungeSocket().c_str()));
    String reason;
    Socket* sock = Socket::connect_inet(kScheddAddress, c.port(Port::NegotiatorStream), kScheddAddress, 20000, &reason);
    if (!sock) {
        why = reason.c_str();
        return nullptr;
    }
    sock->set_timeout(20000);
    auto* s = new WqStream(sock);
    // Authentication comes before any transaction header. The senders below start with their route
    // flag at once and count on this exchange being finished.
    if (!wq::auth_client_open(*s, false)) {
        why = "authentication refused";
        delete s;
        return nullptr;
    }
    return s;
}

// ReservationSync from node1 with `sent` (their references are given up
// here); "" when the exchange went through.
std::string reservation_sync(Cluster& c, std::vector<Reservation*> sent) {
    std::string why;
    std::unique_ptr<WqStream> s(open_cm(c, why));
    // The references in `sent` have to be given up exactly once whether or not the connection
    // opens. The lambda therefore runs on the early return and once more on the path that sends,
    // never on both.
    auto give_up = [&] {
        for (Reservation* r : sent) r->rel_ref(nullptr);
    };
    if (!s) {
        give_up();
        return why;
    }
    // The flag packs the transaction code into the low bits with two small numbers above it: for
    // code 132 (0x84) the result is 0x23000084. The part shifted by 28 appears here and in make,
    // the two requests sent in the schedule daemon's place; the user commands leave it out.
    unsigned flag = (3u << 24) | (2u << 28) | static_cast<unsigned>(wq::TC_ReservationSync);
    int version = wq::kProtocolVersion;
    s->encode();
    s->set_route_flag(flag);
    // `ok` gathers every send. After the first failure the && stops further encoding, but the loop
    // still runs to its end and the references are still given up below.
    bool ok = wq::route_trans_header(*s, flag, version);
    for (Reservation* r : sent) {
        wq::ReservationSyncItem item;
        item.item = r;
        ok = ok && wq::encode_body(*s, item, nullptr, false);
        // The body borrows the reservation. Taking the pointer out again before the body goes away
        // keeps the reference with `sent`, where give_up releases it.
        item.item = nullptr;
    }
    wq::ReservationSyncItem end;
    // An integer element in the place of a reservation ends the list. This side tells the marker
    // in the answer by its type and does not look at its value.
    end.item = Element::allocate_int(0);
    ok = ok && wq::encode_body(*s, end);
    end.item->deallocate();
    end.item = nullptr;
    // The references are needed until the last reservation is encoded, so they go here, before the
    // result is tested, which covers both the failing and the good path.
    give_up();
    if (!ok) return "not sent";
    // The answer: the reservations sent back, ended by the marker.
    s->decode();
    for (;;) {
        wq::ReservationSyncItem item;
        if (!wq::decode_body(*s, item) || !item.item) return "no answer";
        // The type must be read before free_body releases the element, hence the local that
        // outlives the call.
        const bool marker = item.item->type() == WQ_TYPE_INTEGER;
        wq::free_body(item);
        if (marker) break;
    }
    s->skiprecord();
    // The acknowledgement closes the exchange and nothing is read after it. An empty return
    // therefore says that the messages went through, not that the reservations are filed; the
    // tests wait for the RES_SYNC line in the log before they query.
    wq::AckBody ack(1);
    if (!wq::encode_body(*s, ack)) return "no acknowledgement sent";
    return "";
}

// `ids` and `details` are filled together, one entry in each for a reservation, so the same index
// means the same reservation in both. An early failure can leave them shorter than `count`.
struct Listed {
    std::string failed;  // empty on success
    // Stays -1 until the count has been read, which keeps "no answer" apart from an answer of no
    // reservations.
    int count = -1;
    std::vector<std::string> ids;  // "id:owner:state"
    // "id start duration mode machines users" of each
    std::vector<std::string> details;
};

// QueryReservations with `flags` and, for the flags that need one, `words`.
Listed query(Cluster& c, int flags, const std::vector<std::string>& words = {}) {
    Listed out;
    std::unique_ptr<WqStream> s(open_cm(c, out.failed));
    if (!s) return out;
    auto* q = new QueryParms(wq::TC_QueryReservations);
    q->get_ref(nullptr);
    q->flags = flags;
    for (const std::string& w : words) {
        // The flags are tested one by one, so words go into the list of each flag that is set.
        // With QUERY_ID | QUERY_ALL and "node1.2.r", the word lands in `reservations`. Words given
        // with none of these four flags are dropped.
        if (flags & QueryParms::QUERY_ID) q->reservations.insert(w.c_str());
        if (flags & QueryParms::QUERY_USER) q->users.insert(w.c_str());
        if (flags & QueryParms::QUERY_GROUP) q->groups.insert(w.c_str());
        if (flags & QueryParms::QUERY_HOST) q->hosts.insert(w.c_str());
    }
    unsigned flag = (3u << 24) | static_cast<unsigned>(wq::TC_QueryReservations);
    int version = wq::kProtocolVersion;
    s->encode();
    s->set_route_flag(flag);
    wq::QueryRequestBody request(wq::TC_QueryReservations);
    request.parms = q;
    const bool sent = wq::route_trans_header(*s, flag, version) && wq::encode_body(*s, request);
    // The request has been encoded or has failed by now, so the reference is given up before the
    // result is tested and neither path leaks it.
    q->rel_ref(nullptr);
    if (!sent) {
        out.failed = "not sent";
        return out;
    }
    // The count comes in a record of its own; that record is skipped to its end before the first
    // reservation is decoded.
    wq::ReservationCountBody count;
    if (!wq::decode_body(*s, count)) {
        out.failed = "no count";
        return out;
    }
    s->skiprecord();
    out.count = count.count;
    for (int i = 0; i < count.count; ++i) {
        wq::ReservationItemBody item;
        // Declared straight after the body so that it covers each way out of the iteration, the
        // early return included. Whatever the caller needs is copied into std::string before then.
        wq::BodyFree freed(item);
        if (!wq::decode_body(*s, item)) {
            out.failed = "reservation " + std::to_string(i) + " not read";
            return out;
        }
        auto* r = dynamic_cast<Reservation*>(item.reservation);
        // An item that is not a Reservation adds nothing to the lists but is still part of
        // `count`, so comparing both the count and the identifiers shows up such an answer.
        if (r) {
            out.ids.push_back(std::string(r->reservation_id.c_str()) + ":" + r->owner.c_str() + ":" + r->stateName());
            // Builds the text the change tests compare whole. A reservation on node2 with no users
            // and start 5000 gives "node1.1.r 5000 3600 0 node2 ", with a space at the end because
            // the user list after it is empty; with the user bob the line ends in "bob". Names
            // within a list are joined by commas without spaces.
            std::string d = std::string(r->reservation_id.c_str()) + " " + std::to_string(r->start_time) + " " +
                            std::to_string(r->duration) + " " + std::to_string(r->mode) + " ";
            for (int k = 0; k < r->reserved_nodes.size(); ++k)
                d += std::string(k ? "," : "") + r->reserved_nodes[k].c_str();
            d += " ";
            for (int k = 0; k < r->users.size(); ++k) d += std::string(k ? "," : "") + r->users[k].c_str();
            out.details.push_back(d);
        }
    }
    s->skiprecord();
    return out;
}

// RemoveReservation of `ids` as this process's user; the answer, or -100
// with `failed` set.
int remove(Cluster& c, const std::vector<std::string>& ids, std::string& failed) {
    // `failed` is written on failure and not cleared on success. A caller that reuses one string
    // over several calls sees an old failure until it resets it.
    std::unique_ptr<WqStream> s(open_cm(c, failed));
    if (!s) return -100;
    auto* p = new WqRemoveReservationParms;
    p->get_ref(nullptr);
    for (const std::string& id : ids) p->ids.insert(id.c_str());
    unsigned flag = (3u << 24) | static_cast<unsigned>(wq::TC_RemoveReservation);
    int version = wq::kProtocolVersion;
    s->encode();
    s->set_route_flag(flag);
    wq::RemoveReservationRequestBody body;
    body.parms = p;
    const bool sent = wq::route_trans_header(*s, flag, version) && wq::encode_body(*s, body);
    // The pointer is taken out of the body before the reference goes, so the body is not left
    // pointing at parameters that may be gone.
    body.parms = nullptr;
    p->rel_ref(nullptr);
    if (!sent) {
        failed = "not sent";
        return -100;
    }
    // The answer starts as -100, a value none of the tests expects from the central manager, so a
    // missing answer does not pass for a real code such as 0 or -19.
    wq::AckBody ack(-100);
    if (!wq::decode_body(*s, ack)) failed = "no answer";
    return ack.value;
}

// MakeReservation from node1's schedule daemon; the answer, or -100 with
// `failed` set.
struct MakeRequest {
    // A plain value with the fields of WqMakeReservationParms, so a test can copy a good request
    // and spoil one field without handling references. Numbers default to 0 and strings to empty;
    // make copies all of them over.
    int start_time = 0;
    int duration = 0;
    int data_type = 0;
    int num_nodes = 0;
    std::vector<std::string> hostlist;
    std::string jobstep;
    int mode = 0;
    std::string owner, group, schedd_host, submit_host;
    int reservation_number = 0;
};

int make(Cluster& c, const MakeRequest& req, std::string& failed) {
    std::unique_ptr<WqStream> s(open_cm(c, failed));
    if (!s) return -100;
    auto* p = new WqMakeReservationParms;
    p->get_ref(nullptr);
    p->start_time = req.start_time;
    p->duration = req.duration;
    p->data_type = req.data_type;
    p->num_nodes = req.num_nodes;
    for (const std::string& h : req.hostlist) p->hostlist.insert(h.c_str());
    p->jobstep = req.jobstep.c_str();
    p->mode = req.mode;
    p->owner = req.owner.c_str();
    p->group = req.group.c_str();
    p->schedd_host = req.schedd_host.c_str();
    p->submit_host = req.submit_host.c_str();
    p->reservation_number = req.reservation_number;
    // Carries the same upper part as the flag in reservation_sync, since this request too is sent
    // as the schedule daemon would relay it.
    unsigned flag = (3u << 24) | (2u << 28) | static_cast<unsigned>(wq::TC_MakeReservation);
    int version = wq::kProtocolVersion;
    s->encode();
    s->set_route_flag(flag);
    wq::MakeReservationRequestBody body;
    body.parms = p;
    const bool sent = wq::route_trans_header(*s, flag, version) && wq::encode_body(*s, body);
    body.parms = nullptr;
    p->rel_ref(nullptr);
    if (!sent) {
        failed = "not sent";
        return -100;
    }
    wq::AckBody ack(-100);
    if (!wq::decode_body(*s, ack)) failed = "no answer";
    return ack.value;
}

// A user command of `code` carrying `p` (its reference given up here);
// the integer answer, or -100 with `failed` set.
int user_request(Cluster& c, int code, CmdParms* p, std::string& failed) {
    // Takes over the caller's one reference to `p` and gives it up on each path, the failed
    // connection included. The caller must not use `p` after the call and needs a new object for
    // the next request.
    std::unique_ptr<WqStream> s(open_cm(c, failed));
    if (!s) {
        p->rel_ref(nullptr);
        return -100;
    }
    unsigned flag = (3u << 24) | static_cast<unsigned>(code);
    int version = wq::kProtocolVersion;
    s->encode();
    s->set_route_flag(flag);
    bool sent = wq::route_trans_header(*s, flag, version);
    // ChangeReservation has its own body and any other code is sent in a JobBind body. A test for
    // a third user command needs a branch of its own here.
    if (code == wq::TC_ChangeReservation) {
        wq::ChangeReservationRequestBody body;
        body.parms = p;
        sent = sent && wq::encode_body(*s, body);
        body.parms = nullptr;
    } else {
        wq::JobBindRequestBody body;
        body.parms = p;
        sent = sent && wq::encode_body(*s, body);
        body.parms = nullptr;
    }
    p->rel_ref(nullptr);
    if (!sent) {
        failed = "not sent";
        return -100;
    }
    wq::AckBody ack(-100);
    if (!wq::decode_body(*s, ack)) failed = "no answer";
    return ack.value;
}

// The name of the user the test runs as, by real user id, or "" when the password database has no
// entry. Tests that make reservations of their own assert that it is not empty, because ownership
// is judged by this name.
std::string me() {
    struct passwd* pw = getpwuid(getuid());
    return pw ? pw->pw_name : "";
}

using Ids = std::vector<std::string>;

// Checks the whole listing against the two reservations of the restart test, and is run before and
// after the restart with the same table. Identifiers are compared in order, node1.1.r before
// node1.2.r. The owner without a reservation expects a count of 0 and no failure, so an empty
// answer is a proper answer.
void expect_listing(Cluster& c) {
    struct Case {
        const char* what;
        int flags;
        std::vector<std::string> words;
        Ids ids;
    } cases[] = {
        {"all", QueryParms::QUERY_ALL, {}, {"node1.1.r:carol:WAITING", "node1.2.r:dave:WAITING"}},
        {"by identifier", QueryParms::QUERY_ID | QueryParms::QUERY_ALL, {"node1.2.r"}, {"node1.2.r:dave:WAITING"}},
        {"by owner", QueryParms::QUERY_USER, {"carol"}, {"node1.1.r:carol:WAITING"}},
        {"by group", QueryParms::QUERY_GROUP, {"staff"}, {"node1.2.r:dave:WAITING"}},
        {"by machine", QueryParms::QUERY_HOST, {"m2"}, {"node1.2.r:dave:WAITING"}},
        {"by an owner without one", QueryParms::QUERY_USER, {"erin"}, {}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        Listed l = query(c, k.flags, k.words);
        // ASSERT_EQ leaves this helper, not the test that called it: the remaining queries are
        // skipped and the caller goes on with the failure recorded.
        ASSERT_EQ(l.failed, "");
        EXPECT_EQ(l.count, static_cast<int>(k.ids.size()));
        EXPECT_EQ(l.ids, k.ids);
    }
}

TEST(Reservations, AScheddsReservationsAreListedAndSurviveARestartOfTheCentralManager) {
    ClusterSpec spec;
    spec.machine(kScheddMachine, kScheddAddress, "true", {{"NEGOTIATOR_DEBUG", "D_FULLDEBUG D_RESERVATION"}});
    Cluster c(spec);
    ASSERT_TRUE(c.ok()) << c.error();
    WQ_START_MUNGE(c);
    LogWatch cmLog(c.logPath(kScheddMachine, Daemon::Negotiator));
    Process* cm = c.startAndWait(kScheddMachine, Daemon::Negotiator, &cmLog, nullptr, NEGOTIATOR_PATH);
    ASSERT_NE(cm, nullptr);

    const int now = static_cast<int>(time(nullptr));
    // Builds new objects at each call because reservation_sync gives up the references it is
    // handed. `now` is taken once, so the second sending has the same times as the first.
    auto both = [&] {
        return std::vector<Reservation*>{reservation("node1.1.r", "carol", "crew", "m1", now + 3600),
                                         reservation("node1.2.r", "dave", "staff", "m2", now + 7200)};
    };
    ASSERT_EQ(reservation_sync(c, both()), "");
    ASSERT_TRUE(cmLog.waitFor("RES_SYNC: Received 2 reservations from schedd on node1", Ms(30000), cm));
    expect_listing(c);

    // A restarted central manager knows nothing until the schedule daemon
    // sends its reservations again; then it lists them as before.
    c.stop(cm);
    LogWatch again(c.logPath(kScheddMachine, Daemon::Negotiator), true);
    cm = c.startAndWait(kScheddMachine, Daemon::Negotiator, &again, nullptr, NEGOTIATOR_PATH);
    ASSERT_NE(cm, nullptr);
    // Asked between the restart and the second sending: a count of 0 shows that the listing
    // checked afterwards comes from what was sent again and not from something kept over the
    // restart.
    Listed none = query(c, QueryParms::QUERY_ALL);
    ASSERT_EQ(none.failed, "");
    EXPECT_EQ(none.count, 0);
    ASSERT_EQ(reservation_sync(c, both()), "");
    ASSERT_TRUE(again.waitFor("RES_SYNC: Received 2 reservations from schedd on node1", Ms(30000), cm));
    expect_listing(c);
    const std::string err = read_file(cm->stderrPath());
    EXPECT_EQ(err.find("taken while"), std::string::npos) << err;
}

// Removal by the owner, by another user and by an administrator.
TEST(Reservations, OnlyTheOwnerOrAnAdministratorRemovesAReservation) {
    const std::string self = me();
    ASSERT_FALSE(self.empty());
    // The administrator is named in the configuration, so each turn builds a cluster of its own
    // and starts a new central manager.
    for (bool admin : {false, true}) {
        SCOPED_TRACE(admin ? "as an administrator" : "as a user");
        ClusterSpec spec;
        spec.set("SCHEDULER_TYPE", "BACKFILL");
        // The harness makes the test's user an administrator; another is named.
        spec.set("WAVEQ_ADMIN", admin ? self : std::string("nobody"));
        spec.machine(kScheddMachine, kScheddAddress, "true", {{"NEGOTIATOR_DEBUG", "D_FULLDEBUG D_RESERVATION"}});
        Cluster c(spec);
        ASSERT_TRUE(c.ok()) << c.error();
        WQ_START_MUNGE(c);
        LogWatch cmLog(c.logPath(kScheddMachine, Daemon::Negotiator));
        Process* cm = c.startAndWait(kScheddMachine, Daemon::Negotiator, &cmLog, nullptr, NEGOTIATOR_PATH);
        ASSERT_NE(cm, nullptr);
        const int now = static_cast<int>(time(nullptr));
        // One reservation of the requester and one of carol: the first may be removed in both
        // turns, the second in the administrator's turn alone.
        ASSERT_EQ(reservation_sync(c, {reservation("node1.1.r", self.c_str(), "crew", "m1", now + 3600),
                                       reservation("node1.2.r", "carol", "crew", "m2", now + 7200)}),
                  "");
        ASSERT_TRUE(cmLog.waitFor("RES_SYNC: Received 2 reservations from schedd on node1", Ms(30000), cm));

        std::string failed;
        // The same request answers 0 for an administrator and -19 for a plain user. The two calls
        // after it give the same code in both turns, as owning a reservation is enough to remove
        // it and an unknown identifier is -17 for anyone.
        EXPECT_EQ(remove(c, {"node1.2.r"}, failed), admin ? 0 : -19);
        EXPECT_EQ(failed, "");
        EXPECT_EQ(remove(c, {"node1.1.r"}, failed), 0);
        EXPECT_EQ(remove(c, {"node1.9.r"}, failed), -17);
        // A second removal leaves a cancelled one as it is.
        EXPECT_EQ(remove(c, {"node1.1.r"}, failed), 0);
        Listed l = query(c, QueryParms::QUERY_ALL);
        ASSERT_EQ(l.failed, "");
        // A removed reservation stays in the listing with the state CANCEL instead of
        // disappearing. For the plain user carol's is still WAITING, so the refusal changed
        // nothing.
        EXPECT_EQ(l.ids,
                  (Ids{"node1.1.r:" + self + ":CANCEL", admin ? "node1.2.r:carol:CANCEL" : "node1.2.r:carol:WAITING"}));
        if (!admin) {
            EXPECT_TRUE(cmLog.waitFor(self + " has no permission to remove reservation node1.2.r", Ms(30000), cm));
        }
    }
}

TEST(Reservations, TheDefaultSchedulerKeepsNoReservationsToRemove) {
    ClusterSpec spec;
    spec.machine(kScheddMachine, kScheddAddress, "true");
    Cluster c(spec);
    ASSERT_TRUE(c.ok()) << c.error();
    WQ_START_MUNGE(c);
    Process* cm = c.startAndWait(kScheddMachine, Daemon::Negotiator, nullptr, nullptr, NEGOTIATOR_PATH);
    ASSERT_NE(cm, nullptr);
    std::string failed;
    // No reservation was sent to this central manager, yet the answer is -14 and not the -17 of an
    // unknown identifier: the kind of scheduler is decided before the identifier is looked up.
    EXPECT_EQ(remove(c, {"node1.1.r"}, failed), -14);
    EXPECT_EQ(failed, "");
}

TEST(Reservations, AMakeRequestIsCheckedBeforeAReservationIsMade) {
    const std::string self = me();
    ASSERT_FALSE(self.empty());
    ClusterSpec spec;
    spec.set("SCHEDULER_TYPE", "BACKFILL");
    // Sets the bound for the case with a start 30 seconds ahead: 30 is less than 60, so it is
    // refused with -2, while the base request, an hour ahead, is well clear of it.
    spec.set("RESERVATION_SETUP_TIME", "60");
    // This stanza gives the test's user the right to own reservations. erin has none here, and the
    // case that names her as owner is refused with -19.
    spec.stanza(self, "user", {{"max_reservations", "2"}});
    spec.machine(kScheddMachine, kScheddAddress, "true", {{"NEGOTIATOR_DEBUG", "D_FULLDEBUG D_RESERVATION"}});
    Cluster c(spec);
    ASSERT_TRUE(c.ok()) << c.error();
    WQ_START_MUNGE(c);
    LogWatch cmLog(c.logPath(kScheddMachine, Daemon::Negotiator));
    Process* cm = c.startAndWait(kScheddMachine, Daemon::Negotiator, &cmLog, nullptr, NEGOTIATOR_PATH);
    ASSERT_NE(cm, nullptr);
    const int now = static_cast<int>(time(nullptr));
    ASSERT_EQ(reservation_sync(c, {reservation("node1.1.r", self.c_str(), "crew", "m1", now + 3600)}), "");
    ASSERT_TRUE(cmLog.waitFor("RES_SYNC: Received 1 reservations from schedd on node1", Ms(30000), cm));

    // A request in order apart from its number. Each case changes it as far as its own fault
    // needs, so the code that comes back belongs to that fault. The number becomes part of the
    // identifier: with node1 as the host, 1 stands for node1.1.r.
    auto base = [&](int number) {
        MakeRequest p;
        p.start_time = now + 3600;
        p.duration = 600;
        p.data_type = RESERVATION_BY_NODE;
        p.num_nodes = 1;
        p.owner = self;
        p.group = "No_Group";
        p.schedd_host = kScheddMachine;
        p.submit_host = kScheddMachine;
        p.reservation_number = number;
        return p;
    };
    struct Case {
        const char* what;
        // A plain function pointer, so the lambdas in the table cannot capture. That is why the
        // setup time case reads the clock itself, which also keeps its start 30 seconds ahead
        // however long the earlier cases took. The overflow case needs no clock: INT_MAX - 10
        // seconds added to any present start is past the range of int.
        void (*change)(MakeRequest&);
        int rc;
        const char* line;
    } cases[] = {
        {"mode 4", [](MakeRequest& p) { p.mode = 4; }, -18, "RESERVATION_REQUEST_DATA_NOT_VALID: mode = 4"},
        {"mode -1", [](MakeRequest& p) { p.mode = -1; }, -18, "RESERVATION_REQUEST_DATA_NOT_VALID: mode = -1"},
        {"no start", [](MakeRequest& p) { p.start_time = 0; }, -18,
         "RESERVATION_REQUEST_DATA_NOT_VALID: start_time = 0"},
        {"an end past the time range", [](MakeRequest& p) { p.duration = INT_MAX - 10; }, -18, "the end overflows"},
        {"no nodes", [](MakeRequest& p) { p.num_nodes = 0; }, -18,
         "RESERVATION_REQUEST_DATA_NOT_VALID: number_of_nodes = 0"},
        {"an empty host list", [](MakeRequest& p) { p.data_type = RESERVATION_BY_HOSTLIST; }, -18,
         "RESERVATION_REQUEST_DATA_NOT_VALID: node_list.size() = 0"},
        {"no owner", [](MakeRequest& p) { p.owner = ""; }, -18,
         "RESERVATION_REQUEST_DATA_NOT_VALID: owner: wq_group:No_Group"},
        {"inside the setup time", [](MakeRequest& p) { p.start_time = static_cast<int>(time(nullptr)) + 30; }, -2,
         "RESERVATION_TOO_CLOSE"},
        {"a request naming another schedule daemon", [](MakeRequest& p) { p.schedd_host = "elsewhere"; }, -18,
         "the request names schedd elsewhere but came from node1"},
        {"an owner without the right", [](MakeRequest& p) { p.owner = "erin"; }, -19,
         "RESERVATION_NO_PERMISSION: UserRec erin"},
        {"an unknown host",
         [](MakeRequest& p) {
             p.data_type = RESERVATION_BY_HOSTLIST;
             p.hostlist.push_back("nosuchhost");
         },
         -11, "reason code = -11"},
        {"by a job step without one", [](MakeRequest& p) { p.data_type = RESERVATION_BY_JOBSTEP; }, -18,
         "RESERVATION_REQUEST_DATA_NOT_VALID: job_step.length() = 0"},
        {"by a job step the central manager does not hold",
         [](MakeRequest& p) {
             p.data_type = RESERVATION_BY_JOBSTEP;
             p.jobstep = "node1.999.0";
         },
         -15, "reason code = -15"},
    };
    // Starts above the 1 of the reservation already filed. A case with that number could be
    // answered 0 as already made instead of reaching the check it is meant for.
    int number = 10;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        MakeRequest p = base(number++);
        k.change(p);
        std::string failed;
        // EXPECT and not ASSERT, so a case that fails leaves the others to run under their own
        // trace.
        EXPECT_EQ(make(c, p, failed), k.rc);
        EXPECT_EQ(failed, "");
        EXPECT_TRUE(c.waitForLog(c.logPath(kScheddMachine, Daemon::Negotiator), k.line, cm, Ms(30000)));
    }
    // The identifier of a filed reservation: already made, nothing new.
    std::string failed;
    // The base request unchanged, with the number of node1.1.r. Its duration of 600 differs from
    // the filed 3600, and the answer is still 0: the identifier alone decides that it is already
    // made.
    EXPECT_EQ(make(c, base(1), failed), 0);
    EXPECT_EQ(failed, "");
    EXPECT_TRUE(cmLog.waitFor("RES: MakeReservationCmd: reservation node1.1.r is already created.", Ms(30000), cm));
    Listed l = query(c, QueryParms::QUERY_ALL);
    ASSERT_EQ(l.failed, "");
    // Covers all the cases above at once: had a refused request left a reservation behind, it
    // would be listed here beside node1.1.r.
    EXPECT_EQ(l.ids, (Ids{"node1.1.r:" + self + ":WAITING"}));
}

// A cluster of three machines under the backfill scheduler with two
// reservations from node1's schedule daemon: node1.1.r of this user on
// node2, node1.2.r of carol on node3, both an hour ahead.
struct ChangeCluster {
    // Prepares the configuration and the Cluster but starts nothing. A test then checks c->ok(),
    // starts munge and calls start(), in that order, because start() sends the reservations over
    // an authenticated connection.
    explicit ChangeCluster(bool admin) : self(me()) {
        spec.set("SCHEDULER_TYPE", "BACKFILL");
        spec.set("WAVEQ_ADMIN", admin ? self : std::string("nobody"));
        // The duration limit of 7200 seconds is what the change to 7201 runs into. carol may own
        // reservations as well; dave gets no stanza, and the administrator's test relies on that.
        spec.stanza(self, "user", {{"max_reservations", "4"}, {"max_reservation_duration", "7200"}});
        spec.stanza("carol", "user", {{"max_reservations", "4"}});
        spec.machine(kScheddMachine, kScheddAddress, "true", {{"NEGOTIATOR_DEBUG", "D_FULLDEBUG D_RESERVATION"}});
        spec.machine("node2", "127.0.0.3");
        spec.machine("node3", "127.0.0.4");
        // node4 is in neither reservation, which leaves it free for the change that adds a host.
        // No daemon is started on node2, node3 or node4; they are known from the configuration.
        spec.machine("node4", "127.0.0.5");
        c = std::make_unique<Cluster>(spec);
    }
    // Starts the central manager, files both reservations and waits until the log confirms them,
    // so a query straight after a true return finds them. `now` is set here and is the base of
    // both start times, an hour ahead.
    bool start() {
        if (!c->ok()) return false;
        log = std::make_unique<LogWatch>(c->logPath(kScheddMachine, Daemon::Negotiator));
        cm = c->startAndWait(kScheddMachine, Daemon::Negotiator, log.get(), nullptr, NEGOTIATOR_PATH);
        if (!cm) return false;
        now = static_cast<int>(time(nullptr));
        if (reservation_sync(*c, {reservation("node1.1.r", self.c_str(), "No_Group", "node2", now + 3600),
                                  reservation("node1.2.r", "carol", "No_Group", "node3", now + 3600)}) != "")
            return false;
        return log->waitFor("RES_SYNC: Received 2 reservations from schedd on node1", Ms(30000), cm);
    }
    // Returns "" both when the query fails and when the identifier is not listed. A test that
    // compares two results must first make sure that one of them is not empty.
    std::string detail(const std::string& id) {
        Listed l = query(*c, QueryParms::QUERY_ID, {id});
        return l.details.empty() ? "" : l.details[0];
    }
    std::string self;
    ClusterSpec spec;
    std::unique_ptr<Cluster> c;
    std::unique_ptr<LogWatch> log;
    Process* cm = nullptr;
    int now = 0;
};

// Returns a request with one reference, which user_request gives up. Only the reservation is
// named; the caller fills in what is to change, and what it leaves alone is expected to stay as it
// is.
WqChangeReservationParms* change_of(const char* id) {
    auto* p = new WqChangeReservationParms;
    p->get_ref(nullptr);
    p->reservation_id = id;
    return p;
}

TEST(Reservations, TheOwnerChangesAReservationAndARefusedChangeChangesNothing) {
    ChangeCluster k(false);
    ASSERT_FALSE(k.self.empty());
    ASSERT_TRUE(k.c->ok()) << k.c->error();
    WQ_START_MUNGE(*k.c);
    ASSERT_TRUE(k.start());
    const std::string before = k.detail("node1.1.r");
    // Without this, two failed queries would compare as equal at the end of the refused cases and
    // prove nothing.
    ASSERT_NE(before, "");
    struct Case {
        const char* what;
        const char* id;
        void (*fill)(WqChangeReservationParms&);
        int rc;
        const char* line;
    } refused[] = {
        {"an unknown reservation", "node1.9.r", [](WqChangeReservationParms&) {}, -17,
         "RESERVATION_NOT_EXIST: reservation node1.9.r doesn't exist."},
        {"another's reservation", "node1.2.r",
         [](WqChangeReservationParms& p) {
             p.duration_kind = RESERVATION_ADD_DURATION;
             p.duration = 60;
         },
         -19, "has no permission to change reservation node1.2.r."},
        {"a node kind it does not know", "node1.1.r", [](WqChangeReservationParms& p) { p.node_kind = 3; }, -18,
         "node_kind = 3"},
        {"a node kind past the last", "node1.1.r", [](WqChangeReservationParms& p) { p.node_kind = 10; }, -18,
         "node_kind = 10"},
        {"a start past the time range", "node1.1.r",
         [](WqChangeReservationParms& p) {
             // Adds INT_MAX to a start that is already positive, so the sum cannot be held in an
             // int.
             p.start_time_kind = RESERVATION_ADD_START_TIME;
             p.start_time = INT_MAX;
         },
         -18, "RESERVATION_REQUEST_DATA_NOT_VALID: start_time = "},
        {"an end past the time range", "node1.1.r",
         [](WqChangeReservationParms& p) {
             // The duration alone fits in an int; it is the end, start plus duration, that goes
             // past the range.
             p.duration_kind = RESERVATION_DURATION;
             p.duration = INT_MAX - 100;
         },
         -18, "RESERVATION_REQUEST_DATA_NOT_VALID: start_time = "},
        {"a start in the past", "node1.1.r",
         [](WqChangeReservationParms& p) {
             p.start_time_kind = RESERVATION_START_TIME;
             p.start_time = static_cast<int>(time(nullptr)) - 100;
         },
         -2, "New reservation start_time can't be in the past"},
        {"a duration over the owner's limit", "node1.1.r",
         [](WqChangeReservationParms& p) {
             p.duration_kind = RESERVATION_DURATION;
             // One second over the 7200 set for this user in ChangeCluster.
             p.duration = 7201;
         },
         -20, "exceeds the max_reservation_duration (7200 seconds) allowed for user"},
        {"an owner change by the owner", "node1.1.r",
         [](WqChangeReservationParms& p) {
             p.owner_change = 1;
             p.owner = "carol";
         },
         -19, "Only a WQ admin is allowed to do that."},
        {"an empty user list", "node1.1.r", [](WqChangeReservationParms& p) { p.users_kind = RESERVATION_SET_LIST; },
         -18, "user_list.size() = 0"},
        {"deleting every reserved host", "node1.1.r",
         [](WqChangeReservationParms& p) {
             p.node_kind = RESERVATION_DEL_HOSTS;
             // node2 is the one machine node1.1.r holds. Deleting 1 of 1 would leave it without
             // any, and the number to delete has to be less than the number held.
             p.node_list.insert("node2");
         },
         -18, "number of nodes to be deleted is not less than the total number of reserved nodes(1)"},
        {"adding a host another holds", "node1.1.r",
         [](WqChangeReservationParms& p) {
             p.node_kind = RESERVATION_ADD_HOSTS;
             // node3 belongs to node1.2.r, which has the same start and duration, so the two would
             // overlap for the whole hour.
             p.node_list.insert("node3");
         },
         -13, "Add 1 specified hosts as reserved nodes for reservation node1.1.r: return code = -13"},
        {"more machines than are free", "node1.1.r",
         [](WqChangeReservationParms& p) {
             p.node_kind = RESERVATION_BY_NODE;
             p.num_nodes = 9;
         },
         -13, "Select 9 new reserved nodes for reservation node1.1.r: return code = -13"},
        {"deleting more machines by number than it holds", "node1.1.r",
         [](WqChangeReservationParms& p) {
             p.node_kind = RESERVATION_ADD_NUM_NODE;
             // One machine held and a change of -1 gives 0 left, which is refused just like
             // deleting the last host by name.
             p.num_nodes = -1;
         },
         -18, "RESERVATION_ADD_NUM_NODE: number_of_nodes = 1, number changed = -1"},
        {"adding an unknown host", "node1.1.r",
         [](WqChangeReservationParms& p) {
             p.node_kind = RESERVATION_ADD_HOSTS;
             p.node_list.insert("nosuchhost");
         },
         -11, "reason code = -11"},
    };
    for (const Case& r : refused) {
        SCOPED_TRACE(r.what);
        WqChangeReservationParms* p = change_of(r.id);
        r.fill(*p);
        std::string failed;
        EXPECT_EQ(user_request(*k.c, wq::TC_ChangeReservation, p, failed), r.rc);
        EXPECT_EQ(failed, "");
        EXPECT_TRUE(k.log->waitFor(r.line, Ms(30000), k.cm));
    }
    // Compared once after all refusals: a single one that had altered the times, machines, users
    // or mode would show here. The text does not include the owner.
    EXPECT_EQ(k.detail("node1.1.r"), before);

    // Accepted: each changes what it names.
    const int start = k.now + 7200;
    struct Change {
        const char* what;
        // The int passes in `start`, since a lambda turned into a function pointer cannot capture
        // it.
        void (*fill)(WqChangeReservationParms&, int);
        // The full text expected once this entry has run. The entries build on each other, so
        // their order matters: one moved or taken out changes the expected text of those after it.
        std::string after;
        // The defaults suit an accepted change without a log line to look for. The one refused
        // entry in the table gives both, and its text repeats that of the entry before.
        int rc = 0;
        const char* line = nullptr;
    } accepted[] = {
        {"a new start",
         [](WqChangeReservationParms& p, int t) {
             p.start_time_kind = RESERVATION_START_TIME;
             p.start_time = t;
         },
         "node1.1.r " + std::to_string(start) + " 3600 0 node2 "},
        {"a longer duration",
         [](WqChangeReservationParms& p, int) {
             p.duration_kind = RESERVATION_ADD_DURATION;
             // Added to the present duration: 3600 + 600 = 4200, still within the limit of 7200.
             p.duration = 600;
         },
         "node1.1.r " + std::to_string(start) + " 4200 0 node2 "},
        {"an added host",
         [](WqChangeReservationParms& p, int) {
             p.node_kind = RESERVATION_ADD_HOSTS;
             p.node_list.insert("node4");
         },
         "node1.1.r " + std::to_string(start) + " 4200 0 node2,node4 "},
        {"deleting a host it does not hold",
         [](WqChangeReservationParms& p, int) {
             p.node_kind = RESERVATION_DEL_HOSTS;
             // Placed while two machines are held. Deleting 1 of 2 passes the check on the number,
             // so the refusal comes from node3 not being among them.
             p.node_list.insert("node3");
         },
         "node1.1.r " + std::to_string(start) + " 4200 0 node2,node4 ", -18,
         "Node to be deleted(node3) must be a reserved node of reservation node1.1.r already."},
        {"a deleted host",
         [](WqChangeReservationParms& p, int) {
             p.node_kind = RESERVATION_DEL_HOSTS;
             p.node_list.insert("node2");
         },
         "node1.1.r " + std::to_string(start) + " 4200 0 node4 "},
        {"users and the modes",
         [](WqChangeReservationParms& p, int) {
             p.users_kind = RESERVATION_SET_LIST;
             p.users.insert("bob");
             p.shared = 1;
             // Both modes together read as 3. The next entry sets shared to 0 and the mode becomes
             // 2, so shared counts 1 and remove_on_idle counts 2.
             p.remove_on_idle = 1;
         },
         "node1.1.r " + std::to_string(start) + " 4200 3 node4 bob"},
        {"no nodes to add: nothing but the modifier",
         [](WqChangeReservationParms& p, int) {
             p.node_kind = RESERVATION_ADD_NUM_NODE;
             // A change by zero machines is accepted where -1 was refused. node4 and bob stay, and
             // remove_on_idle, not mentioned in this request, stays set.
             p.num_nodes = 0;
             p.shared = 0;
         },
         "node1.1.r " + std::to_string(start) + " 4200 2 node4 bob"},
        {"the owner named again",
         [](WqChangeReservationParms& p, int) {
             p.owner_change = 1;
             // Naming oneself is accepted with 0 although this user is no administrator, while
             // naming carol was refused with -19. The text holds no owner, so the log line awaited
             // after the loop is what shows how the request was taken.
             p.owner = me().c_str();
         },
         "node1.1.r " + std::to_string(start) + " 4200 2 node4 bob"},
    };
    for (const Change& a : accepted) {
        SCOPED_TRACE(a.what);
        WqChangeReservationParms* p = change_of("node1.1.r");
        a.fill(*p, start);
        std::string failed;
        EXPECT_EQ(user_request(*k.c, wq::TC_ChangeReservation, p, failed), a.rc);
        EXPECT_EQ(failed, "");
        // Checked after each entry rather than once at the end, which pins a wrong result on the
        // change that caused it.
        EXPECT_EQ(k.detail("node1.1.r"), a.after);
        if (a.line) {
            EXPECT_TRUE(k.log->waitFor(a.line, Ms(30000), k.cm));
        }
    }
    EXPECT_TRUE(
        k.log->waitFor("new owner is the same as the original owner. Owner will not be changed.", Ms(30000), k.cm));
}

TEST(Reservations, AnAdministratorGivesAReservationToAnotherOwner) {
    ChangeCluster k(true);
    ASSERT_FALSE(k.self.empty());
    ASSERT_TRUE(k.c->ok()) << k.c->error();
    WQ_START_MUNGE(*k.c);
    ASSERT_TRUE(k.start());
    // This reservation is carol's, so the test also shows an administrator changing one that is
    // not his own.
    WqChangeReservationParms* p = change_of("node1.2.r");
    p->owner_change = 1;
    p->owner = "dave";
    std::string failed;
    // dave's records grant no reservations (nor does his group's).
    EXPECT_EQ(user_request(*k.c, wq::TC_ChangeReservation, p, failed), -19);
    EXPECT_TRUE(
        k.log->waitFor("The new user/group combination can not own a reservation: UserRec dave", Ms(30000), k.cm));
    // A new request is needed, as user_request gave up the only reference to the first one.
    p = change_of("node1.2.r");
    p->owner_change = 1;
    p->owner = k.self.c_str();
    EXPECT_EQ(user_request(*k.c, wq::TC_ChangeReservation, p, failed), 0);
    EXPECT_EQ(failed, "");
    // Looks at `ids`, because the owner is in that text and not in `details`. The state is WAITING
    // still: the new owner takes the reservation over as it stands.
    Listed l = query(*k.c, QueryParms::QUERY_ID, {"node1.2.r"});
    EXPECT_EQ(l.ids, (Ids{"node1.2.r:" + k.self + ":WAITING"}));
}

TEST(Reservations, ABindRequestNeedsALiveReservationAndASelectedStep) {
    ChangeCluster k(false);
    ASSERT_FALSE(k.self.empty());
    ASSERT_TRUE(k.c->ok()) << k.c->error();
    WQ_START_MUNGE(*k.c);
    ASSERT_TRUE(k.start());
    std::string failed;
    // Cancels this user's reservation so that the table has one that is listed but no longer
    // alive. It is answered with -21, apart from the -17 of one that does not exist.
    ASSERT_EQ(remove(*k.c, {"node1.1.r"}, failed), 0);
    struct Case {
        const char* what;
        const char* id;
        // With 1 the request asks for an unbind and names no reservation. The answer is then -18
        // for the empty step list and not the -17 that a bind without a reservation gets.
        int unbind;
        int rc;
        const char* line;
    } cases[] = {
        {"no reservation named", "", 0, -17, "RES: JobBindCmd: Bind Request to Reservation"},
        {"an unknown reservation", "node1.9.r", 0, -17, "Reservation node1.9.r does not exist."},
        {"a cancelled reservation", "node1.1.r", 0, -21, "reservation node1.1.r is in the CANCEL state."},
        {"a reservation the requester may not use", "node1.2.r", 0, -19,
         "has no permission to bind steps to reservation node1.2.r."},
        {"an unbind of no step", "", 1, -18, "step_list is empty."},
    };
    for (const Case& b : cases) {
        SCOPED_TRACE(b.what);
        auto* p = new WqBindParms;
        p->get_ref(nullptr);
        p->reservation_id = b.id;
        p->unbind = b.unbind;
        // Each case names the same job, which the central manager was not given. The binds still
        // answer with the code of their reservation, so the reservation and the right to use it
        // are judged before the steps.
        p->jobs.insert("node1.77");
        EXPECT_EQ(user_request(*k.c, wq::TC_JobBind, p, failed), b.rc);
        EXPECT_EQ(failed, "");
        EXPECT_TRUE(k.log->waitFor(b.line, Ms(30000), k.cm));
    }
}

TEST(Reservations, TheDefaultSchedulerMakesNoReservations) {
    ClusterSpec spec;
    spec.machine(kScheddMachine, kScheddAddress, "true");
    Cluster c(spec);
    ASSERT_TRUE(c.ok()) << c.error();
    WQ_START_MUNGE(c);
    Process* cm = c.startAndWait(kScheddMachine, Daemon::Negotiator, nullptr, nullptr, NEGOTIATOR_PATH);
    ASSERT_NE(cm, nullptr);
    // Owner, group and both hosts stay empty. Under the backfill scheduler a request without an
    // owner is refused with -18; here the answer is -14, so the kind of scheduler is looked at
    // before the data.
    MakeRequest p;
    p.start_time = static_cast<int>(time(nullptr)) + 3600;
    p.duration = 600;
    p.data_type = RESERVATION_BY_NODE;
    p.num_nodes = 1;
    std::string failed;
    EXPECT_EQ(make(c, p, failed), -14);
    EXPECT_EQ(failed, "");
}

}  // namespace
