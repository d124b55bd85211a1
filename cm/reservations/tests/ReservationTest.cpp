// Reservations at the central manager, in process: a machine's view of
// the reservations that hold it (order, active one, next set-up, the
// overlap tests and the availability of a machine for a new one); the
// reservation object's machines, counts and text; the four timer queues
// moving a reservation from WAITING to its removal order, and never
// moving one on that was cancelled or changed since it came due; the
// machine choice by host list; binding and the orphan list.
#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "CmTestModel.h"
#include "core/cm.h"
#include "proc/Mailer.h"
#include "reservations/Reservation.h"
#include "state/UserRec.h"
#include "thread/Clock.h"

namespace {

// The central manager with its reservation orders recorded, not queued.
class ResCm : public cm {
public:
    // Each overridden send below appends one line here instead of sending, so a test reads the
    // newest order with back(). SetUp clears it, because the daemon outlives the single test.
    std::vector<std::string> orders;
    // Answers backfill_scheduling(). The orphan test turns it off halfway, and SetUp turns it on
    // again for the next test.
    bool backfill = true;
    void send_job_bind_info(cmStep* s) override {
        orders.push_back("bind " + std::string(s->id().c_str()) + " " + s->reservationId.c_str());
    }
    void send_reservation_data(Reservation* r) override {
        orders.push_back("change " + std::string(r->reservation_id.c_str()) + " " + r->stateName());
    }
    void send_reservation_remove_order(Reservation* r) override {
        orders.push_back("remove " + std::string(r->reservation_id.c_str()));
    }
    bool backfill_scheduling() const override { return backfill; }
};

ResCm& shared_daemon() {
    // Built on first use and never deleted, so the tests in this process share one daemon. What a
    // test files in it must be taken out again in TearDown.
    static ResCm* d = new ResCm;
    return *d;
}

class Reservations : public ::testing::Test {
protected:
    void SetUp() override {
        Clock::install(&clock_);
        LocalMailer::setProgramOverride("/bin/true");
        cmModel::install(&daemon);
        cm::thecm = &daemon;
        daemon.orders.clear();
        daemon.backfill = true;
    }
    void TearDown() override {
        // The queues and the reservation table are changed under update_queues, the same lock that
        // file() takes to fill them.
        daemon.update_queues.p();
        // Every place in the daemon that may still point to the reservation is emptied first. A
        // reservation that was never filed, or has already left its queues, takes the same path.
        for (cmReservation* r : made_) {
            daemon.unqueue_reservation(r);
            daemon.reservationremovequeue.remove(r);
            r->removeAllMachines();
            daemon.reservations.erase(r->reservation_id);
        }
        daemon.update_queues.v();
        // The test's own reference goes last, after the daemon and the machines have let go, so
        // the cleanup above never works on a freed object.
        for (cmReservation* r : made_) r->rel_ref("test");
        for (cmMachine* m : machines_) m->set_reservation_permitted(0);
        cmModel::install(&cm_test_model());
        // clock_ is a member of the fixture and dies with it, so it must not stay installed.
        Clock::install(nullptr);
        LocalMailer::setProgramOverride(String());
    }
    cmMachine* machine(const std::string& name) {
        // The tag makes the name unique to this test: "view" becomes "view-r1" in the first
        // fixture. Reservations left on a machine by one test therefore cannot show up in another.
        auto* m = dynamic_cast<cmMachine*>(Machine::get_machine((name + tag_).c_str()));
        m->set_reservation_permitted(1);
        machines_.push_back(m);
        return m;
    }
    // A reservation of the test's own, held by the test.
    cmReservation* reservation(int number, int start_in, int duration, int setup = 0) {
        // The reference taken on the next line is the one TearDown gives back. The reservation is
        // only built here; the daemon knows nothing of it until file() is called.
        auto* r = new cmReservation;
        r->get_ref("test");
        r->reservation_id = String::format("sched%s.%d.r", tag_.c_str(), number);
        r->schedd_host = "sched";
        r->owner = owner_.c_str();
        r->group = group_.c_str();
        // start_in counts seconds from the installed clock. With start_in 600, setup 60 and
        // duration 300 the set-up is due at now+540, the start at now+600 and the end at now+900.
        r->start_time = static_cast<int>(Clock::now()) + start_in;
        r->setup_time = setup;
        r->duration = duration;
        made_.push_back(r);
        return r;
    }
    void file(cmReservation* r) {
        // Takes update_queues itself, so a test that holds the lock has to give it up before
        // calling file().
        daemon.update_queues.p();
        r->initializeCM(nullptr, nullptr);
        daemon.enqueue_reservation(r, false);
        daemon.update_queues.v();
    }

    // Forward only, as time goes.
    void set_wall(long long t) {
        // Seconds in, milliseconds to the clock: a t 540 seconds ahead advances it by 540000 ms. A
        // t that is not ahead of now changes nothing.
        const long long now = Clock::now();
        if (t > now) clock_.advance_ms((t - now) * 1000);
    }

    ManualClock clock_;
    ResCm& daemon = shared_daemon();
    static inline int serial_ = 0;
    // The only place where serial_ is raised. Members are initialised in the order of their
    // declaration, so owner_ and group_ below see the raised value and all three carry the same
    // number: "-r3", "rose3", "rgrp3". Keep this order.
    std::string tag_ = "-r" + std::to_string(++serial_);
    std::string owner_ = "rose" + std::to_string(serial_);
    std::string group_ = "rgrp" + std::to_string(serial_);
    std::vector<cmReservation*> made_;
    std::vector<cmMachine*> machines_;
};

TEST_F(Reservations, AMachineKnowsItsReservationsByStartTime) {
    cmMachine* m = machine("view");
    // The later one is added first, so the order checked below can only come from the start times
    // and not from the order of adding.
    cmReservation* later = reservation(2, 7200, 600, 60);
    cmReservation* first = reservation(1, 3600, 600, 60);
    later->addMachine(m);
    EXPECT_EQ(m->next_reservation_setup_time, later->start_time - 60);
    first->addMachine(m);
    first->addMachine(m);  // twice: one entry
    EXPECT_EQ(m->reservation_count(), 2);
    EXPECT_EQ(first->machine_count(), 1);
    EXPECT_EQ(first->reserved_nodes.size(), 1);
    std::vector<String> names = m->reservation_names();
    ASSERT_EQ(names.size(), 2u);
    EXPECT_EQ(names[0], first->reservation_id);
    EXPECT_TRUE(m->active_reservation.empty());
    // The earlier reservation takes over the next set-up: 3600 - 60 is now+3540, where it had been
    // 7200 - 60, now+7140.
    EXPECT_EQ(m->next_reservation_setup_time, first->start_time - 60);

    // The first one active: the next set-up is the second's.
    first->state = RESERVATION_ACTIVE;
    // The state was written straight into the field, so the machine has not heard of it.
    // resetReservationValues() works out the active and the next reservation anew, under the
    // machine's lock.
    m->lock("test");
    m->resetReservationValues();
    m->unlock("test");
    EXPECT_EQ(m->active_reservation, first->reservation_id);
    EXPECT_EQ(m->next_reservation_setup_time, later->start_time - 60);

    // Removing all machines cuts the links on both sides but keeps the node names, while
    // removeMachine() further down drops the name as well.
    first->removeAllMachines();
    EXPECT_EQ(first->reserved_nodes.size(), 1);  // the names stay
    EXPECT_EQ(first->machine_count(), 0);
    EXPECT_EQ(m->reservation_count(), 1);
    later->removeMachine(m, 0);
    EXPECT_EQ(later->reserved_nodes.size(), 0);
    EXPECT_EQ(m->reservation_count(), 0);
    // INT_MAX means that no set-up lies ahead, so any real set-up time compares as earlier.
    EXPECT_EQ(m->next_reservation_setup_time, INT_MAX);
}

TEST_F(Reservations, TheOverlapOfAWindowStartsAtTheSetupBegin) {
    cmMachine* m = machine("overlap");
    // The window opens at 1000 - 100 = 900 for the set-up and closes at 1000 + 500 = 1500. The end
    // itself is already free.
    cmReservation* r = reservation(1, 1000, 500, 100);  // window [now+900, now+1500)
    r->addMachine(m);
    const int now = static_cast<int>(Clock::now());
    struct Case {
        int begin, end;
        bool hit;
    } cases[] = {
        {now, now + 900, false},                                          // ends where the set-up begins
        {now, now + 901, true},                                           // a second later
        {now + 1500, now + 2000, false},                                  // begins at its end
        {now + 1499, now + 2000, true},  {now + 1000, now + 1100, true},  // inside
    };
    // The cases stand one second to either side of both edges, so a < turned into <= in the
    // overlap test fails one of them.
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.begin - now) + ".." + std::to_string(c.end - now));
        m->lock("test");
        EXPECT_EQ(m->overlapWithReservation(c.begin, c.end, nullptr) != nullptr, c.hit);
        // The third argument names a reservation to leave out of the test, which lets a
        // reservation be changed without colliding with itself.
        EXPECT_EQ(m->overlapWithReservation(c.begin, c.end, r), nullptr);  // skipped
        m->unlock("test");
    }
    // A new reservation over the window sees the machine as taken; the one
    // being changed sees it as its own.
    EXPECT_EQ(m->availableForReservation(now + 1000, now + 1200, nullptr, 4), 1);
    // The last argument comes back as the answer when the machine can be had, here 4; a machine
    // held by another reservation answers 1.
    EXPECT_EQ(m->availableForReservation(now + 1000, now + 1200, r, 4), 4);
    EXPECT_EQ(m->already_reserved, 1);
    // The mark lasts only for that look.
    EXPECT_EQ(m->availableForReservation(now + 3000, now + 3200, nullptr, 4), 4);
    // A look at a window that is clear of the reservation sets the mark back to 0, so a caller
    // must read it before looking again.
    EXPECT_EQ(m->already_reserved, 0);
    r->removeAllMachines();
}

TEST_F(Reservations, AStepLooksPastASharedReservationToTheNextOne) {
    cmMachine* m = machine("shared");
    Job* job = nullptr;
    // Adding serial_ to 900 gives each test's step a number of its own, as the tag does for
    // machines.
    cmStep* s = cm_test_step(job, "node1", 900 + serial_, 0, owner_.c_str(), group_.c_str(), "small");
    // With a limit of 4000 seconds a step started now reaches over both windows, [1000, 1500) and
    // [3000, 3500). Whether it collides is then decided by the reservations' states and not by the
    // times.
    s->stepVars().wallClockLimit.set(4000, 4000);
    cmReservation* shared = reservation(1, 1000, 500);
    cmReservation* next = reservation(2, 3000, 500);
    shared->state = RESERVATION_ACTIVE_SHARED;
    shared->addMachine(m);
    m->lock("test");
    // The step does run into the shared window, but a reservation that is active and shared does
    // not count as being in its way.
    EXPECT_FALSE(m->overlapWithReservation(s, 0));  // only the shared one in reach
    m->unlock("test");
    next->addMachine(m);
    m->lock("test");
    // The search must not end at the shared reservation: the second one, still waiting, is found
    // behind it.
    EXPECT_TRUE(m->overlapWithReservation(s, 0));
    m->unlock("test");
    // The step's own reservation is never in its way.
    s->reservationId = next->reservation_id.c_str();
    m->lock("test");
    EXPECT_FALSE(m->overlapWithReservation(s, 0));
    m->unlock("test");
    shared->removeAllMachines();
    next->removeAllMachines();
    cm_test_release(job);
}

TEST_F(Reservations, TheTimerQueuesMoveAReservationThroughItsLife) {
    cmMachine* m = machine("life");
    cmReservation* r = reservation(1, 600, 300, 60);
    r->addMachine(m);
    file(r);
    // Read after file(), so this reservation is already counted and its completion must bring the
    // total to before - 1.
    const int before = cmReservation::cur_total_reservations;
    EXPECT_EQ(daemon.reservations.count() > 0, true);
    EXPECT_EQ(daemon.reservationsetupqueue.count() > 0, true);

    // 600 - 60 puts the clock at now+540, the moment the set-up is due. The test then calls
    // process() by hand, one queue after the other, and each step needs the state left by the one
    // before.
    set_wall(r->start_time - 60);
    daemon.reservationsetupqueue.process(r);
    EXPECT_EQ(r->state, RESERVATION_SETUP);
    set_wall(r->start_time);
    // Kept to show that the start counts as exactly one update of the reservation.
    const int updates = r->update_count;
    daemon.reservationstartqueue.process(r);
    EXPECT_EQ(r->state, RESERVATION_ACTIVE);
    EXPECT_EQ(r->update_count, updates + 1);
    // The actual start is read from the clock, which set_wall() has put exactly on the planned
    // start.
    EXPECT_EQ(r->actual_start_time, r->start_time);
    EXPECT_EQ(m->active_reservation, r->reservation_id);
    ASSERT_FALSE(daemon.orders.empty());
    EXPECT_EQ(daemon.orders.back(), "change " + std::string(r->reservation_id.c_str()) + " ACTIVE");

    set_wall(r->start_time + 300);
    daemon.reservationendqueue.process(r);
    EXPECT_EQ(r->state, RESERVATION_COMPLETE);
    // The count is given back at completion, before the remove queue has sent its order.
    EXPECT_EQ(cmReservation::cur_total_reservations, before - 1);
    EXPECT_EQ(r->actual_end_time, r->start_time + 300);
    // Entering the remove queue lets the machines go, names kept.
    EXPECT_EQ(m->reservation_count(), 0);
    EXPECT_EQ(r->reserved_nodes.size(), 1);
    // The remove queue only sends the order. The machines were let go when the reservation entered
    // this queue.
    daemon.reservationremovequeue.process(r);
    EXPECT_EQ(daemon.orders.back(), "remove " + std::string(r->reservation_id.c_str()));
}

TEST_F(Reservations, AStaleQueueEntryNeverMovesACancelledReservationOn) {
    cmReservation* r = reservation(1, 600, 300);
    file(r);
    // Cancelled while due: the queue finds it out of its state.
    daemon.update_queues.p();
    // Only the status is changed here; the test does not take the reservation out of the set-up
    // queue. The call to process() below therefore plays a timer that had already picked it.
    r->setReservationStatus(RESERVATION_CANCEL);
    daemon.update_queues.v();
    daemon.reservationsetupqueue.process(r);
    EXPECT_EQ(r->state, RESERVATION_CANCEL);
    // The start queue belongs to the shared daemon, so a count of 0 also relies on earlier tests
    // having taken their reservations out.
    EXPECT_EQ(daemon.reservationstartqueue.count(), 0);
    // And one taken out of the queue (a change) is left alone too.
    cmReservation* q = reservation(2, 600, 300);
    file(q);
    daemon.update_queues.p();
    // This one keeps the state WAITING, so its state alone would let it through. Only its absence
    // from the queue tells process() to leave it.
    daemon.unqueue_reservation(q);
    daemon.update_queues.v();
    daemon.reservationsetupqueue.process(q);
    EXPECT_EQ(q->state, RESERVATION_WAITING);
}

TEST_F(Reservations, TheCountsAreTakenOnceAndGivenBackOnce) {
    cmReservation* r = reservation(1, 600, 300);
    // Read before file(), which shows that the counts are taken on filing and not when the object
    // is made.
    const int cluster = cmReservation::cur_total_reservations;
    file(r);
    UserRec* u = daemon.do_get_user(owner_.c_str());
    GroupRec* g = daemon.do_get_group(group_.c_str());
    EXPECT_EQ(cmReservation::cur_total_reservations, cluster + 1);
    EXPECT_EQ(u->cur_total_reservations, 1);
    EXPECT_EQ(g->cur_total_reservations, 1);
    r->setReservationStatus(RESERVATION_CANCEL);
    // A second final status must not give the counts back again, or the cluster total would end at
    // cluster - 1 and the user's and group's at -1.
    r->setReservationStatus(RESERVATION_COMPLETE);
    EXPECT_EQ(cmReservation::cur_total_reservations, cluster);
    EXPECT_EQ(u->cur_total_reservations, 0);
    EXPECT_EQ(g->cur_total_reservations, 0);
}

TEST_F(Reservations, TheTextOfAnEmptyReservationCountsNothing) {
    cmReservation* r = reservation(1, 600, 300);
    // The reservation has no machines and was never filed, so each path prints a count of 0 and
    // the text is still complete.
    const std::string t = r->to_string().c_str();
    EXPECT_NE(t.find("\n\t RES: reservation_bitmap = "), std::string::npos) << t;
    EXPECT_NE(t.find("\t RES: resnodespath.count() = 0\n"), std::string::npos) << t;
    EXPECT_NE(t.find("\t RES: reswaitpath.count() = 0\n"), std::string::npos) << t;
    EXPECT_NE(t.find("\t RES: resrunningstepspath.count() = 0\n"), std::string::npos) << t;
}

TEST_F(Reservations, AHostListNamesKnownPermittedMachines) {
    cmMachine* a = machine("ha");
    cmMachine* b = machine("hb");
    cmMachine* c = machine("hc");
    const int now = static_cast<int>(Clock::now());
    struct Case {
        std::vector<std::string> hosts;
        int allowed;
        bool ok;
        int rc;
        size_t selected;
    } cases[] = {
        {{"ha", "nosuch", "hb"}, 1, true, -11, 2},
        {{"ha", "nosuch", "hb"}, 0, false, -11, 0},
        {{"hc", "ha"}, 0, false, -12, 0},  // hc permits no reservation
        {{"hc", "ha"}, 2, true, -12, 0},   // stops at once, all misses allowed
        {{"hb", "ha"}, 0, true, 0, 2},
    };
    // Takes back the permission that machine("hc") had granted, so the host is known but refused,
    // with -12 instead of -11.
    c->set_reservation_permitted(0);
    daemon.update_queues.p();
    // rc keeps the reason even when the call succeeds: with one miss allowed, "nosuch" still gives
    // -11 while ha and hb are selected. With none allowed the call fails and selects nothing.
    for (const Case& k : cases) {
        Vector<String> hosts;
        std::string trace;
        for (const std::string& h : k.hosts) {
            // "nosuch" goes in without the tag, so it matches no machine that a test has made.
            hosts.insert(String((h == "nosuch" ? h : h + tag_).c_str()));
            trace += h + " ";
        }
        SCOPED_TRACE(trace + "allowed " + std::to_string(k.allowed));
        // Starts at a value no case expects, so the last case proves that the call itself writes
        // 0.
        int rc = 99;
        std::vector<cmMachine*> out;
        EXPECT_EQ(daemon.selectMachinesForReservation(hosts, rc, now + 100, now + 200, nullptr, 4, k.allowed, out),
                  k.ok);
        EXPECT_EQ(rc, k.rc);
        EXPECT_EQ(out.size(), k.selected);
    }
    daemon.update_queues.v();
    (void)a;
    (void)b;
}

TEST_F(Reservations, AStepNamingAReservationIsBoundOrWaitsAsAnOrphan) {
    Job* job = nullptr;
    cmStep* s = cm_test_step(job, "node1", 950 + serial_, 0, owner_.c_str(), group_.c_str(), "small");
    ASSERT_TRUE(s->initialize());
    cmReservation* r = reservation(1, 600, 300);
    s->reservationId = r->reservation_id.c_str();
    daemon.update_queues.p();
    // The step names a reservation that the daemon does not hold yet, so it is parked in
    // orphanpath instead of being refused.
    daemon.enqueue_step_reservation(s);
    EXPECT_TRUE(daemon.orphanpath.contains(s));  // not filed yet
    daemon.dequeue_step_reservation(s);
    EXPECT_FALSE(daemon.orphanpath.contains(s));
    daemon.update_queues.v();

    file(r);
    daemon.update_queues.p();
    daemon.enqueue_step_reservation(s);
    EXPECT_FALSE(daemon.orphanpath.contains(s));
    EXPECT_TRUE(r->is_bound(s->id()));
    EXPECT_EQ(r->waiting_count(), 1);
    // Leaving the queue only lowers the waiting count. The binding stays until unbind_step(),
    // which also clears the step's reservation id.
    daemon.dequeue_step_reservation(s);
    EXPECT_EQ(r->waiting_count(), 0);
    daemon.unbind_step(s);
    EXPECT_FALSE(r->is_bound(s->id()));
    EXPECT_TRUE(s->reservationId.empty());

    // Under another scheduler a step's reservation names are erased.
    daemon.backfill = false;
    // Set again on purpose, so that the erasing under a scheduler without backfill has something
    // to erase.
    s->set_requested_reservation_id(r->reservation_id);
    daemon.enqueue_step_reservation(s);
    EXPECT_TRUE(s->requested_reservation_id().empty());
    EXPECT_FALSE(daemon.orphanpath.contains(s));
    daemon.update_queues.v();
    cm_test_release(job);
}

}  // namespace
