// The reservation orders of the central manager at the real schedule
// daemon, a test peer in the central manager's place: a removal of an
// identifier the daemon does not hold answers 0 and changes nothing; a
// change stores a reservation, a second one replaces it (the tree keeps
// one); a reservation of another schedule daemon is not taken; a binding
// of a step the daemon does not hold is answered and logged; the removal
// of a stored one answers 0 and drops it from the store, so that a
// restarted daemon files none.
#include <gtest/gtest.h>

#include <string>

#include "Cluster.h"
#include "Process.h"
#include "ScheddFixture.h"

namespace {

using namespace wqtest;

// A Reservation record (kind 100) in element form: identifier, schedule
// daemon, owner, start and duration.
std::string reservation(const std::string& id, const std::string& schedd, int duration) {
    return "record 100\n"
           "field 3800\nelem string \"" +
           id +
           "\"\n"
           "field 3815\nelem string \"" +
           schedd +
           "\"\n"
           "field 3808\nelem string \"alice\"\n"
           "field 3801\nelem int 2000000000\n"
           "field 3802\nelem int " +
           std::to_string(duration) +
           "\n"
           "record-end\n";
}

TEST(ScheddReservations, TheCentralManagersOrdersAreStoredReplacedAndRemoved) {
    Cluster c(one_machine_cluster("D_SCHEDD D_RESERVATION"));
    ASSERT_TRUE(c.ok()) << c.error();
    WQ_START_MUNGE(c);
    LogWatch log(c.logPath(kScheddMachine, Daemon::Schedd));
    Process* schedd = start_schedd(c, SCHEDD_PATH, &log);
    ASSERT_NE(schedd, nullptr);
    const std::string connect = "connect " + std::string(kScheddAddress) + " " +
                                std::to_string(c.port(Port::ScheddStream)) + " from=" + kScheddAddress + "\n";
    auto order = [&](const std::string& script) {
        RunResult r = c.runPeer(kScheddMachine, connect + script + "eot\n");
        EXPECT_TRUE(r.status.ok()) << r.describe();
        return r.out;
    };

    order(
        "send RemoveReservation kinds=3,2 reservation=node1.9.r end_time=5\nend\n"
        "expect-body Ack value=0\n");
    EXPECT_TRUE(log.waitFor("RES: RemoveReservationCmd: Received reservation_id=node1.9.r", Ms(20000), schedd));

    order("send ChangeReservation kinds=3,2\n" + reservation("node1.3.r", "node1", 600) +
          "end\nexpect-body Ack value=0\n");
    EXPECT_TRUE(log.waitFor("RES: ChangeReservationCmd: Store Reservation node1.3.r in ReservationQueue, rc=0.",
                            Ms(20000), schedd));
    EXPECT_TRUE(
        log.waitFor("Added Reservation node1.3.r: globalScheddReservationTreePath.size()=1", Ms(20000), schedd));
    order("send ChangeReservation kinds=3,2\n" + reservation("node1.3.r", "node1", 1200) +
          "end\nexpect-body Ack value=0\n");
    EXPECT_TRUE(
        log.waitFor("RES: ChangeReservationCmd: Update Reservation node1.3.r in ReservationQueue", Ms(20000), schedd));
    EXPECT_TRUE(
        log.waitFor("Added Reservation node1.3.r: globalScheddReservationTreePath.size()=1", Ms(20000), schedd));
    order("send ChangeReservation kinds=3,2\n" + reservation("other.4.r", "other", 600) +
          "end\nexpect-body Ack value=0\n");
    EXPECT_TRUE(log.waitFor("Reservation other.4.r of schedd other is not one of node1; ignored.", Ms(20000), schedd));

    order("send JobBind kinds=3,2 step=node1.77.0 reservation=node1.3.r\nend\nexpect-body Ack value=0\n");
    EXPECT_TRUE(log.waitFor("RES: JobBindCmd: Cannot find step node1.77.0.", Ms(20000), schedd));

    order("send RemoveReservation kinds=3,2 reservation=node1.3.r end_time=5\nend\nexpect-body Ack value=0\n");
    EXPECT_TRUE(log.waitFor("RES: RemoveReservationCmd: Removed Reservation node1.3.r from ReservationQueue", Ms(20000),
                            schedd));
    EXPECT_TRUE(stop_schedd(schedd));

    // Nothing is left in the store for the next start.
    LogWatch again(c.logPath(kScheddMachine, Daemon::Schedd));
    schedd = start_schedd(c, SCHEDD_PATH, &again);
    ASSERT_NE(schedd, nullptr);
    EXPECT_FALSE(again.waitFor("has been added to globalScheddReservationTreePath", Ms(3000), schedd));
    EXPECT_TRUE(stop_schedd(schedd));
}

}  // namespace
