// Reservations in the backfill cycle, in process on four machines: a step
// bound to a started reservation runs on its machines only while unbound
// steps run on the others; a REMOVE_ON_IDLE reservation that has become
// idle is cancelled and waits in the remove queue, one whose bound step is
// being started stays; a SHARED one with nothing left to schedule is
// shared. And binding: a step is rebound from one reservation to another,
// unbound, and the steps of a job submitted to be bound to a reservation
// being made are bound together. The machines a reservation by job step
// gets are those the placement gives the step among the machines free for
// the window. A bound step keeps to its reservation's end; the set-up
// preempts the unbound work on the reserved machines when it may.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "HardFixture.h"
#include "LogCapture.h"
#include "proc/Mailer.h"
#include "reservations/Reservation.h"

namespace {

class ReservationCycle : public HardFixture {
protected:
    ReservationCycle() : HardFixture("rc") {}
    void SetUp() override {
        HardFixture::SetUp();
        LocalMailer::setProgramOverride("/bin/true");
    }
    void TearDown() override {
        d_.update_queues.p();
        for (cmReservation* r : made_) {
            d_.unqueue_reservation(r);
            d_.reservationremovequeue.remove(r);
            r->unbind_all_steps();
            r->removeAllMachines();
            d_.reservations.erase(r->reservation_id);
        }
        d_.update_queues.v();
        for (cmReservation* r : made_) r->rel_ref("test");
        LocalMailer::setProgramOverride(String());
        HardFixture::TearDown();
    }
    // A started reservation of carol's on the given machines.
    cmReservation* active(const std::vector<int>& on, int mode = 0) {
        auto* r = new cmReservation;
        r->get_ref("test");
        r->reservation_id = String::format("node1.%d%d.r", g_serial, static_cast<int>(made_.size()));
        r->schedd_host = "node1";
        r->owner = "carol";
        r->group = "crew";
        r->start_time = static_cast<int>(Clock::now()) - 10;
        r->duration = 3600;
        r->mode = mode;
        r->state = RESERVATION_ACTIVE;
        for (int i : on) r->addMachine(machines_[i]);
        d_.update_queues.p();
        r->initializeCM(nullptr, nullptr);
        d_.enqueue_reservation(r, false);
        d_.update_queues.v();
        made_.push_back(r);
        return r;
    }
    void bind(cmStep* s, const String& id) {
        d_.update_queues.p();
        Step::writeLock(s, "test", __LINE__);
        d_.rebind_step(s, id, true, false);
        Step::unlock(s, "test", __LINE__);
        d_.update_queues.v();
    }
    static std::string machine_of(cmStep* s) {
        return s->run_mach() && s->run_mach()[0] ? s->run_mach()[0]->name().c_str() : "";
    }
    bool on(cmStep* s, const std::vector<int>& which) const {
        for (int i : which)
            if (machine_of(s) == machines_[i]->name().c_str()) return true;
        return false;
    }
    std::vector<cmReservation*> made_;
};

TEST_F(ReservationCycle, ABoundStepRunsOnItsReservationsMachinesAndUnboundStepsOnTheOthers) {
    cmReservation* r = active({0, 1});
    // The unbound steps come first by priority: they still keep off the
    // reserved machines.
    cmStep* free1 = step(1, 600, 90);
    cmStep* free2 = step(1, 600, 80);
    cmStep* free3 = step(1, 600, 70);
    cmStep* bound = step(1, 600, 10);
    cmStep* too_big = step(3, 600, 5);
    bind(bound, r->reservation_id);
    bind(too_big, r->reservation_id);
    EXPECT_EQ(r->waiting_count(), 2);
    cycle();
    EXPECT_TRUE(started(bound));
    EXPECT_TRUE(on(bound, {0, 1})) << machine_of(bound);
    EXPECT_TRUE(started(free1));
    EXPECT_TRUE(started(free2));
    EXPECT_TRUE(on(free1, {2, 3})) << machine_of(free1);
    EXPECT_TRUE(on(free2, {2, 3})) << machine_of(free2);
    EXPECT_FALSE(started(free3));    // only the reserved machines are left
    EXPECT_FALSE(started(too_big));  // more machines than the reservation has
}

TEST_F(ReservationCycle, AnIdleRemoveOnIdleReservationIsCancelledOneStartingAStepStays) {
    cmReservation* idle = active({0}, RESERVATION_REMOVE_ON_IDLE);
    cmReservation* busy = active({1}, RESERVATION_REMOVE_ON_IDLE);
    cmReservation* plain = active({2});
    cmStep* s = step(1, 600, 10);
    bind(s, busy->reservation_id);
    const int updates = idle->update_count;
    cycle();
    EXPECT_EQ(idle->state, RESERVATION_CANCEL);
    EXPECT_EQ(idle->update_count, updates + 1);
    EXPECT_EQ(std::count(d_.active_reservation_path.begin(), d_.active_reservation_path.end(), idle), 0);
    EXPECT_GT(d_.reservationremovequeue.count(), 0);
    EXPECT_EQ(idle->machine_count(), 0);  // the remove queue lets its machines go
    EXPECT_TRUE(started(s));
    EXPECT_EQ(busy->state, RESERVATION_ACTIVE);
    EXPECT_EQ(plain->state, RESERVATION_ACTIVE);
}

TEST_F(ReservationCycle, ASharedReservationWithNothingToScheduleIsShared) {
    cmReservation* shared = active({0}, RESERVATION_SHARED);
    cmReservation* plain = active({1});
    const int updates = shared->update_count;
    cycle();
    EXPECT_EQ(shared->state, RESERVATION_ACTIVE_SHARED);
    EXPECT_EQ(shared->update_count, updates + 1);
    EXPECT_EQ(plain->state, RESERVATION_ACTIVE);
    // Shared, its machine takes unbound steps again.
    cmStep* s = step(1, 600, 10);
    cycle();
    EXPECT_TRUE(started(s));
    EXPECT_EQ(shared->state, RESERVATION_ACTIVE_SHARED);
    EXPECT_EQ(shared->update_count, updates + 1);
}

TEST_F(ReservationCycle, AStepIsBoundMovedToAnotherReservationAndUnbound) {
    cmReservation* a = active({0});
    cmReservation* b = active({1});
    cmStep* s = step(1, 600, 10);
    EXPECT_TRUE(d_.globalwaitpath.contains(s));
    d_.update_queues.p();
    EXPECT_TRUE(d_.reservation_exists(a->reservation_id));
    EXPECT_TRUE(d_.reservation_active(a->reservation_id));
    EXPECT_FALSE(d_.reservation_exists("node1.0.r"));
    d_.update_queues.v();
    bind(s, a->reservation_id);
    EXPECT_FALSE(d_.globalwaitpath.contains(s));
    EXPECT_TRUE(a->is_bound(s->id()));
    bind(s, b->reservation_id);
    EXPECT_FALSE(a->is_bound(s->id()));
    EXPECT_TRUE(b->is_bound(s->id()));
    EXPECT_EQ(b->waiting_count(), 1);
    bind(s, String());
    EXPECT_FALSE(b->is_bound(s->id()));
    EXPECT_TRUE(s->reservationId.empty());
    EXPECT_TRUE(d_.globalwaitpath.contains(s));
}

TEST_F(ReservationCycle, TheStepsOfAJobSubmittedForANewReservationAreBoundTogether) {
    cmReservation* r = active({0, 1});
    cmReservation* other = active({2});
    jobs_.push_back(nullptr);
    Job*& job = jobs_.back();
    const int number = 1000 * g_serial + 77;
    std::vector<cmStep*> steps;
    for (int i = 0; i < 3; ++i) {
        cmStep* s = cm_test_step(job, "node1", number, i, "carol", "crew", "small");
        s->stepVars().wallClockLimit.set(600, 600);
        EXPECT_TRUE(s->initialize());
        // The first two ask for the reservation being made; the third for another.
        s->set_requested_reservation_id(i < 2 ? String("MAKERES") : other->reservation_id);
        cm_test_file(d_, s);
        filed_.push_back(s);
        steps.push_back(s);
    }
    EXPECT_TRUE(d_.orphanpath.contains(steps[0]));  // no reservation is called MAKERES
    // Until they are bound they wait for it, not for any machine.
    EXPECT_FALSE(d_.globalwaitpath.contains(steps[0]));
    EXPECT_FALSE(d_.globalwaitpath.contains(steps[1]));
    d_.update_queues.p();
    d_.bind_reservation_step(steps[0], r, "test");
    d_.update_queues.v();
    EXPECT_TRUE(r->is_bound(steps[0]->id()));
    EXPECT_TRUE(r->is_bound(steps[1]->id()));
    EXPECT_TRUE(steps[0]->requested_reservation_id().empty());
    EXPECT_TRUE(steps[1]->requested_reservation_id().empty());
    EXPECT_FALSE(d_.orphanpath.contains(steps[0]));
    EXPECT_FALSE(r->is_bound(steps[2]->id()));
    EXPECT_TRUE(other->is_bound(steps[2]->id()));
    for (cmStep* s : steps) EXPECT_FALSE(d_.globalwaitpath.contains(s)) << s->id().c_str();
}

TEST_F(ReservationCycle, AReservationByJobStepGetsTheMachinesThePlacementGivesTheStep) {
    // The daemon's scheduler is the fixture's, as it has run its cycles.
    std::unique_ptr<Scheduler> before(d_.scheduler.release());
    d_.scheduler.reset(&hard_);
    cycle();
    // A waiting reservation holds the first two machines for the hour ahead.
    auto* held = new cmReservation;
    held->get_ref("test");
    held->reservation_id = String::format("node1.%d99.r", g_serial);
    held->schedd_host = "node1";
    held->owner = "carol";
    held->group = "crew";
    held->start_time = static_cast<int>(Clock::now()) + 1800;
    held->duration = 3600;
    held->addMachine(machines_[0]);
    held->addMachine(machines_[1]);
    d_.update_queues.p();
    held->initializeCM(nullptr, nullptr);
    d_.enqueue_reservation(held, false);
    d_.update_queues.v();
    made_.push_back(held);

    for (cmMachine* m : machines_) m->set_reservation_permitted(1);
    cmStep* two = step(2, 600, 10);
    cmStep* three = step(3, 600, 10);
    const int begin = static_cast<int>(Clock::now()) + 1800, end = begin + 600;
    d_.serverpath_lock.p();
    d_.update_queues.p();
    EXPECT_EQ(d_.gatherMachinesAvailableForReservation(begin, end, nullptr, 4), 2);
    std::vector<cmMachine*> out;
    EXPECT_TRUE(d_.selectMachinesForReservation(two, out));
    EXPECT_EQ(out.size(), 2u);
    for (cmMachine* m : out) EXPECT_TRUE(m == machines_[2] || m == machines_[3]) << m->name().c_str();
    EXPECT_FALSE(d_.selectMachinesForReservation(three, out));  // only two are free then
    EXPECT_TRUE(out.empty());
    // The step is not starting now: that its class has no machine and no
    // initiator free at this moment keeps no machine from its reservation.
    const int nodes = cls_->num_node_avail.getReal(), inits = cls_->num_init_avail.getReal();
    cls_->num_node_avail.setReal(0);
    cls_->num_init_avail.setReal(0);
    EXPECT_TRUE(d_.selectMachinesForReservation(two, out));
    EXPECT_EQ(out.size(), 2u);
    cls_->num_node_avail.setReal(nodes);
    cls_->num_init_avail.setReal(inits);
    d_.update_queues.v();
    d_.serverpath_lock.v();
    for (cmMachine* m : machines_) m->set_reservation_permitted(0);
    (void)d_.scheduler.release();
    d_.scheduler = std::move(before);
}

// A step bound to a reservation starts only before the reservation's end
// and, unless RESERVATION_CAN_BE_EXCEEDED allows it, only when its wall
// clock limit ends it by then.
class ReservationWindow : public ReservationCycle {
protected:
    std::string extra_config() override { return may_exceed_ ? "" : "RESERVATION_CAN_BE_EXCEEDED = false\n"; }
    bool may_exceed_ = true;

public:
    struct Case {
        const char* what;
        bool may_exceed;
        int started_ago;  // the reservation's start, seconds before now
        int duration;
        int wall;
        bool starts;
        const char* line;  // empty: none expected
    };
    void run_case(const Case& c) {
        cmReservation* r = active({0, 1});
        r->start_time = static_cast<int>(Clock::now()) - c.started_ago;
        r->duration = c.duration;
        cmStep* s = step(1, c.wall, 10);
        bind(s, r->reservation_id);
        LogCapture log(D_NEGOTIATE);
        cycle();
        EXPECT_EQ(started(s), c.starts) << c.what;
        if (*c.line) {
            EXPECT_GE(log.count(String::format(c.line, s->id().c_str(), r->start_time + r->duration).c_str()), 1)
                << c.what;
        }
    }
};

class ReservationWindowExceedable : public ReservationWindow {};
class ReservationWindowStrict : public ReservationWindow {
protected:
    ReservationWindowStrict() { may_exceed_ = false; }
};

constexpr const char* kBeyondEnd = "RES: Step %s cannot be scheduled to start beyond its reservation's end time (%d)";
constexpr const char* kEndsAfter = "RES: Step %s end time is beyond its reservation's end time (%d)";

TEST_F(ReservationWindowExceedable, ABoundStepMayRunPastTheEndButNeverStartsAfterIt) {
    run_case({"ends after the reservation", true, 10, 100, 600, true, ""});
}

TEST_F(ReservationWindowExceedable, ABoundStepDoesNotStartOnceItsReservationHasEnded) {
    run_case({"the reservation is over", true, 700, 600, 60, false, kBeyondEnd});
}

TEST_F(ReservationWindowStrict, ABoundStepThatWouldRunPastTheEndWaits) {
    run_case({"ends after the reservation", false, 10, 100, 600, false, kEndsAfter});
}

TEST_F(ReservationWindowStrict, ABoundStepThatEndsInTimeStarts) {
    run_case({"ends in time", false, 10, 3600, 600, true, ""});
}

// At set-up, with PREEMPT_FOR_RESERVATIONS on, the preemptable steps bound
// to no reservation on the reserved machines are preempted; with the
// switch off, under SUSPEND for a step that cannot be suspended, or for a
// step bound to a reservation, none is.
class ReservationSetup : public ReservationCycle {
protected:
    std::string extra_config() override { return config_; }
    std::string config_;

public:
    struct Case {
        const char* what;
        const char* config;
        bool preemptable;
        bool bound;
        bool preempted;
    };
    void run_case(const Case& c) {
        cmStep* s = step(1, 600, 10);
        s->preemptable = c.preemptable ? 1 : 0;
        cycle();
        ASSERT_TRUE(started(s)) << c.what;
        cmMachine* m = s->run_mach()[0];
        std::vector<int> on;
        for (int i = 0; i < static_cast<int>(machines_.size()); ++i)
            if (machines_[static_cast<size_t>(i)] == m) on.push_back(i);
        cmReservation* r = active(on);
        if (c.bound) {
            cmReservation* other = active({});
            s->reservationId = other->reservation_id.c_str();
        }
        const std::string state = s->stateName();
        LogCapture log(D_RESERVATION);
        d_.update_queues.p();
        r->state = RESERVATION_WAITING;
        r->setReservationStatus(RESERVATION_SETUP);
        d_.update_queues.v();
        const std::string line =
            "RES: Step " + std::string(s->id().c_str()) + " in state " + state + " will be preempted.";
        EXPECT_EQ(log.count(line), c.preempted ? 1 : 0) << c.what;
        JobStartPreemptCollection* col = JobStartPreemptCollection::instance();
        col->readLock("test");
        const bool listed = col->findPreemptPendingStep(s) != col->preemptPendingSet.end();
        col->unlock("test");
        EXPECT_EQ(listed, c.preempted) << c.what;
        s->reservationId = "";
    }
};

constexpr const char* kOnVacate = "PREEMPT_FOR_RESERVATIONS = true\nDEFAULT_PREEMPT_METHOD = VACATE\n";
constexpr const char* kOnSuspend = "PREEMPT_FOR_RESERVATIONS = true\nDEFAULT_PREEMPT_METHOD = SUSPEND\n";
constexpr const char* kOff = "DEFAULT_PREEMPT_METHOD = VACATE\n";

class ReservationSetupCases : public ReservationSetup, public ::testing::WithParamInterface<ReservationSetup::Case> {
protected:
    void SetUp() override {
        config_ = GetParam().config;
        ReservationSetup::SetUp();
    }
};

TEST_P(ReservationSetupCases, TheSetupPreemptsOnlyWhatItMay) {
    run_case(GetParam());
}

INSTANTIATE_TEST_SUITE_P(
    Setup, ReservationSetupCases,
    ::testing::Values(ReservationSetup::Case{"switch on, vacate", kOnVacate, true, false, true},
                      ReservationSetup::Case{"switch off", kOff, true, false, false},
                      ReservationSetup::Case{"suspend, not suspendable", kOnSuspend, true, false, false},
                      ReservationSetup::Case{"not preemptable", kOnVacate, false, false, false},
                      ReservationSetup::Case{"bound to another reservation", kOnVacate, true, true, false}),
    [](const ::testing::TestParamInfo<ReservationSetup::Case>& i) { return std::to_string(i.index); });

}  // namespace
