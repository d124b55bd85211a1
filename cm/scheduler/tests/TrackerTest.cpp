// The preemption resource tracker over committed steps: what each preempt
// method gives back in the virtual spaces and takes again, the real take
// that a step's end gives back, the victim give-back to a starting step,
// and the machine marks and locks of a step.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <future>
#include <string>
#include <utility>
#include <vector>

#include "CmTestModel.h"
#include "CoreFixture.h"
#include "LogCapture.h"
#include "core/cm.h"
#include "records/Adapter.h"
#include "records/Node.h"
#include "records/StepVars.h"
#include "records/Task.h"
#include "scheduler/AvailabilitySpace.h"
#include "scheduler/JobSort.h"
#include "scheduler/JobStartPreempt.h"
#include "scheduler/Placement.h"
#include "scheduler/PreemptTracker.h"
#include "scheduler/ResourceContainers.h"
#include "scheduler/Scheduler.h"
#include "state/ClassRec.h"
#include "state/UserRec.h"

namespace {

using PRT = PreemptResourcesTracker;

// An int counter's real value and its value in every space.
std::string values(const ResourceAmount<int>& a) {
    // The form is the real value, a colon, then one value for each space. With three spaces, a
    // real count of 1 taken away in space 0 alone reads "1:0,1,1,".
    std::string out = std::to_string(a.getReal()) + ":";
    for (int k = 0; k < ResourceAmountTime::numberVirtualSpaces; ++k) out += std::to_string(a.value(k)) + ",";
    return out;
}

// Three equal machines, a, b and c, each with memory, scratch and an adapter, and steps committed
// on them. Tests move the counters through the tracker and compare text snapshots taken before and
// after.
class Tracker : public CoreFixture {
protected:
    void SetUp() override {
        CoreFixture::SetUp();
        cls_->maxjobs = -1;
        cls_->max_total_tasks = -1;
        // Three virtual spaces, 0 to 2. The loops over resources and adapters in snapshot() count
        // to 3 and have to change along with this number.
        ResourceAmountTime::reset(3);
        // With -1 the window is the current space alone, so a virtual change does not reach later
        // spaces unless a test widens it.
        VirtualWindow::last_interfering = -1;
        for (const char* name : {"a", "b", "c"}) {
            cmMachine* m = put_on_path(new_machine(name, 8, 8));
            auto* mem = new WqResource("ConsumableMemory", 1024);
            auto* disk = new WqResource("LocalScratch", 100);
            // Scratch is the resource that is not preemptable. It is what makes suspending and
            // terminating differ, since memory comes back under both.
            disk->setPreemptable(false);
            m->resources().insert(mem);
            m->resources().insert(disk);
            auto* a = new WqAdapter;
            a->setAdapterName("en0");
            a->setNetworkType("sn_single");
            a->setWindows(16);
            m->adapters().insert(a);
        }
    }
    void TearDown() override {
        // The steps give back their use while the three spaces still exist, before the reset to
        // none.
        for (cmStep* s : committed_) s->decrement_count();
        ResourceAmountTime::reset(0);
        VirtualWindow::last_interfering = -1;
        CoreFixture::TearDown();
    }
    // The index follows the order in which SetUp made the machines: 0 is a, 1 is b, 2 is c.
    cmMachine* at(int i) { return machines_[static_cast<size_t>(i)]; }

    // A step whose node n runs `tasks` tasks on machine placement[n], each
    // task asking for memory and scratch, with a user-space adapter window;
    // committed as the placement core commits a start.
    cmStep* committed(const std::vector<int>& placement, int tasks, const char* owner = "carol") {
        // The length of placement is the number of nodes, and a machine may appear twice: {2, 2}
        // is a step of two nodes, both on c.
        cmStep* s = new_step(800, owner);
        add_nodes(s, static_cast<int>(placement.size()), 1, tasks);
        for (int n = 0; n < s->nodeCount(); ++n) {
            // The amounts are for one task, so a node of 2 tasks takes 32 of memory and 4 of
            // scratch on its machine.
            s->nodes()[n]->tasks()[0]->addResourceReq("ConsumableMemory", 16);
            s->nodes()[n]->tasks()[0]->addResourceReq("LocalScratch", 2);
        }
        s->adapterReqs().insert(new AdapterReq("sn_single", "MPI", AdapterReq::SHARED, AdapterReq::US, 1, 1));
        EXPECT_TRUE(s->initialize());
        s->stepVars().wallClockLimit.set(3600, 3600);
        file(s);
        // One run list for each node, in node order. assign_step reads from it where each node
        // goes.
        Accumulator acc(s->nodeCount());
        for (size_t n = 0; n < placement.size(); ++n) {
            auto* a = new Machine_Allocation;
            a->machine = at(placement[n]);
            // This stays 1 whatever `tasks` is, because a node has one instance here. A node of 2
            // tasks still shows 2 running tasks on its machine.
            a->num_tasks = 1;
            acc.run_list[n].push_back(a);
        }
        Scheduler::core().assign_step(s, &acc, 0, 0);
        // TearDown ends what is in this list. A test that ends a step itself has to erase it here
        // first, or its use would be given back twice.
        committed_.push_back(s);
        return s;
    }

    // Every counter the tracker moves, real and per space (not the
    // requirement scratch values). The class's free machines and
    // initiators are left out with `availability` false: each cycle
    // counts them afresh, and a step's end does not give them back.
    std::string snapshot(cmStep* s, bool availability = true) {
        // The result is one text, so a failed comparison shows at once which counter moved. The
        // user, group and schedule daemon lines come from the records of s, so two snapshots
        // compare well only when taken with the same step.
        std::string out;
        for (cmMachine* m : machines_) {
            out += std::string(m->name().c_str()) + " " + values(m->steps_running) + " " + values(m->tasks_running) +
                   " " + values(m->exclusive_use) + " vp" + std::to_string(m->virtuallyPreemptedStepCount);
            // A machine without a record for the class leaves this part out, so a record made
            // between two snapshots would show as a difference.
            if (RunClassRec* r = m->find_runclass(cls_->name())) out += " rc" + values(r->count);
            for (int i = 0; i < m->resources().size(); ++i) {
                WqResource* r = m->resources()[i];
                out += " " + std::string(r->name().c_str()) + std::to_string(r->used()) + ":";
                for (int k = 0; k < 3; ++k) out += std::to_string(r->usedIn(k)) + ",";
            }
            for (int i = 0; i < m->adapters().size(); ++i) {
                out += " w";
                for (int k = 0; k < 3; ++k) out += std::to_string(m->adapters()[i]->windowsHeldIn(k)) + ",";
            }
            out += " mark" + std::to_string(m->preemption_mark) + "\n";
        }
        out += "class " + values(cls_->steps_running) + values(cls_->cur_total_tasks) + "\n";
        if (availability) out += "free " + values(cls_->num_node_avail) + values(cls_->num_init_avail) + "\n";
        out += "user " + values(s->user_rec->steps_running) + values(s->user_rec->cur_total_tasks) + "\n";
        out += "group " + values(s->group_rec->steps_running) + values(s->group_rec->cur_total_tasks) + "\n";
        out += "schedd " + values(s->schedd_machine->steps_scheduled) + "\n";
        return out;
    }

    std::vector<cmStep*> committed_;
};

// The steps cover two nodes on two machines, a machine shared with another step, and two nodes on
// one machine, where the give-back must come twice and be taken twice.
TEST_F(Tracker, EveryMethodGivenBackAndTakenAgainLeavesEveryCounterAsItWas) {
    committed({0, 1}, 2);
    committed({1}, 3);
    cmStep* twice = committed({2, 2}, 1);  // two nodes on one machine
    struct Case {
        int cur, last;  // last -1: the current space
    };
    // The pairs cover a window of the current space alone, windows that stop before the last space
    // and windows that reach it, starting from space 0 and from space 1.
    const std::vector<Case> windows = {{0, -1}, {0, 1}, {0, 2}, {1, 1}, {1, 2}};
    for (cmStep* s : committed_) {
        // Counting through the methods relies on their values being consecutive, 0 to 3, which
        // MethodNames below pins down.
        for (int method = PRT::SUSPEND; method <= PRT::ASSIGN_SUSPENDED_STEP; ++method) {
            for (const Case& w : windows) {
                ResourceAmountTime::currentVirtualSpace = w.cur;
                VirtualWindow::last_interfering = w.last;
                const std::string before = snapshot(s);
                const auto m = static_cast<PRT::_backfill_preempt_method>(method);
                PRT::increaseVirtualResourcesBy(s, m);
                // Without this check, a tracker that did nothing in either direction would pass
                // the comparison below.
                EXPECT_NE(snapshot(s), before) << PRT::toString(method) << " moved nothing";
                PRT::decreaseVirtualResourcesBy(s, m);
                EXPECT_EQ(snapshot(s), before)
                    << s->id().c_str() << " " << PRT::toString(method) << " cur " << w.cur << " last " << w.last;
            }
        }
    }
    (void)twice;
    // The loops end with current space 1. The steps are given back in TearDown from space 0, where
    // they were committed.
    ResourceAmountTime::currentVirtualSpace = 0;
}

TEST_F(Tracker, SuspendKeepsWhatASuspendedStepHoldsAndTerminateGivesEverythingBack) {
    cmMachine* a = at(0);
    // Read before the commit, so these are the amounts without the step. The user and schedule
    // daemon values further down are read after it and include the step.
    const int mem0 = static_cast<int>(a->resources()[0]->usedIn(0));
    const int scratch0 = static_cast<int>(a->resources()[1]->usedIn(0));
    cmStep* s = committed({0}, 2);
    // The commit does not raise the user's running steps, so the test does it by hand to have a
    // count that the methods can take down.
    s->user_rec->steps_running.setReal(s->user_rec->steps_running.getReal() + 1);  // as its queues count it
    const int user_steps = s->user_rec->steps_running.value(0);
    const int user_tasks = s->user_rec->cur_total_tasks.value(0);
    const int sched = s->schedd_machine->steps_scheduled.value(0);
    const int tasks1 = a->tasks_running.value(1);
    struct Case {
        PRT::_backfill_preempt_method method;
        int steps_off;            // of the user and the schedule daemon
        bool scratch_comes_back;  // the resource that is not preemptable
    };
    // The two assign methods undo or redo a placement, so the user's and the schedule daemon's
    // step counts stay. The two suspended variants leave the scratch in use.
    for (const Case& c : std::vector<Case>{{PRT::SUSPEND, 1, false},
                                           {PRT::TERMINATE, 1, true},
                                           {PRT::ASSIGN_STEP, 0, true},
                                           {PRT::ASSIGN_SUSPENDED_STEP, 0, false}}) {
        const char* name = PRT::toString(c.method);
        PRT::increaseVirtualResourcesBy(s, c.method);
        EXPECT_EQ(a->steps_running.value(0), 0) << name;
        EXPECT_EQ(a->tasks_running.value(0), 0) << name;
        EXPECT_EQ(a->virtuallyPreemptedStepCount, 1) << name;
        EXPECT_EQ(a->adapters()[0]->windowsHeldIn(0), 0) << name;
        EXPECT_EQ(a->resources()[0]->usedIn(0), mem0) << name;
        // 2 tasks with 2 of scratch each make the 4 that a suspended step goes on holding.
        EXPECT_EQ(a->resources()[1]->usedIn(0), c.scratch_comes_back ? scratch0 : scratch0 + 4) << name;
        EXPECT_EQ(s->user_rec->steps_running.value(0), user_steps - c.steps_off) << name;
        EXPECT_EQ(s->schedd_machine->steps_scheduled.value(0), sched - c.steps_off) << name;
        // The tasks come off the user under all four methods, unlike the step count two lines up.
        EXPECT_EQ(s->user_rec->cur_total_tasks.value(0), user_tasks - 2) << name;
        // Space 0 only: the last interfering space is the current one.
        EXPECT_EQ(a->tasks_running.value(1), tasks1) << name;
        PRT::decreaseVirtualResourcesBy(s, c.method);
        // The step is taken back before the next method, so each one starts from the same
        // counters.
        EXPECT_EQ(a->virtuallyPreemptedStepCount, 0) << name;
    }
    // Takes back the count added by hand, so that TearDown finds the user as the commit left it.
    s->user_rec->steps_running.setReal(s->user_rec->steps_running.getReal() - 1);
}

TEST_F(Tracker, WithTheLastSpaceInterferingOnlyTheCurrentSpaceIsWritten) {
    VirtualWindow::last_interfering = 2;
    cmStep* s = committed({0}, 1);  // counted in every space
    cmMachine* a = at(0);
    EXPECT_EQ(a->tasks_running.value(2), 1);
    PRT::increaseVirtualResourcesBy(s, PRT::TERMINATE);
    // value(2) falls to 0 although change(2) is 0: a change written in space 0 carries on to the
    // later spaces. Writing it in each space of the window would count it several times.
    EXPECT_EQ(a->tasks_running.change(0), -1);
    EXPECT_EQ(a->tasks_running.change(1), 0);
    EXPECT_EQ(a->tasks_running.change(2), 0);
    // A window that stops earlier needs an opposite change in the space after it. Here that would
    // be space 3, which does not exist, so nothing may be written there.
    EXPECT_LE(a->tasks_running.spaces(), 3) << "nothing past the last space";
    EXPECT_EQ(a->tasks_running.value(2), 0);
    PRT::decreaseVirtualResourcesBy(s, PRT::TERMINATE);
    EXPECT_EQ(a->tasks_running.value(2), 1);
}

TEST_F(Tracker, ARealTakeIsGivenBackExactlyByTheStepsEnd) {
    // This step puts one task of the same user on b, so the real take has to add to counters that
    // are not zero.
    std::vector<cmStep*> fixtures = {committed({1}, 1)};  // some work already there
    // Not made through committed(), so TearDown does not end it. The loop below does that once in
    // each pass.
    cmStep* s = new_step(900, "carol");
    add_nodes(s, 2, 1, 2);
    s->nodes()[0]->tasks()[0]->addResourceReq("ConsumableMemory", 8);
    ASSERT_TRUE(s->initialize());
    file(s);
    // Availability is left out because a step's end does not give it back. The snapshot comes
    // before the take, with the step already filed.
    const std::string before = snapshot(s, false);
    // Placed (virtually) on a for node 0 and on b for node 1, then started.
    s->nodes()[0]->addMachine(at(0));
    s->nodes()[1]->addMachine(at(1));
    for (int last : {-1, 1}) {
        VirtualWindow::last_interfering = last;
        // The real take reads the machines from the nodes, so they have to be added first.
        PRT::decreaseRealResourcesBy(s, PRT::ASSIGN_STEP);
        EXPECT_EQ(at(0)->tasks_running.getReal(), 2);
        // Node 0 has 2 tasks asking for 8 each, which makes 16 on a. Node 1 asks for no memory.
        EXPECT_EQ(at(0)->resources()[0]->used(), 16);
        // Two nodes of 2 tasks make 4, and the step already on b adds 1.
        EXPECT_EQ(s->user_rec->cur_total_tasks.getReal(), 4 + 1);
        EXPECT_TRUE(at(0)->has(MACH_ASSIGNED));
        EXPECT_EQ(s->run_mach_count, 2);
        EXPECT_EQ(s->counted_uses.size(), 2u);
        s->decrement_count();
        // Set back by hand, so that the second pass can again expect exactly 2.
        s->run_mach_count = 0;
        EXPECT_EQ(snapshot(s, false), before) << "last " << last;
    }
}

TEST_F(Tracker, AVictimGivesBackOnlyOnTheStartersMachinesAndSharedRecords) {
    cmStep* starter = committed({0}, 2);
    // Another user of the same group and class on another machine.
    cmStep* elsewhere = committed({1}, 3, "dave");
    // The same user on the starter's machine.
    cmStep* beside = committed({0}, 1);
    // Requirements are the scratch values the snapshot leaves out. The text reads: tasks on a,
    // tasks on b, then steps and tasks of the starter's user and group, then tasks of the class.
    auto requirements = [&] {
        return std::to_string(at(0)->tasks_running.getRequirement()) + "/" +
               std::to_string(at(1)->tasks_running.getRequirement()) + " user" +
               std::to_string(starter->user_rec->steps_running.getRequirement()) + "," +
               std::to_string(starter->user_rec->cur_total_tasks.getRequirement()) + " group" +
               std::to_string(starter->group_rec->steps_running.getRequirement()) + "," +
               std::to_string(starter->group_rec->cur_total_tasks.getRequirement()) + " class" +
               std::to_string(cls_->cur_total_tasks.getRequirement());
    };
    PRT::initializeRequirementsOnResources(starter, PRT::TERMINATE);
    PRT::increaseRequirementsOnResourcesBy(starter, PRT::TERMINATE);
    // The starter alone: one step of 2 tasks, all of them on a.
    EXPECT_EQ(requirements(), "2/0 user1,2 group1,2 class2");
    // The marks tell the starter's machines from the rest, so they have to be set before victims
    // give back and cleared afterwards.
    PRT::markMachinesOf(starter);
    PRT::decreaseRequirementsOnResourcesBy(elsewhere, starter, PRT::TERMINATE);
    // Not on a's counters, but its group and class totals (all its tasks).
    EXPECT_EQ(requirements(), "2/0 user1,2 group0,-1 class-1");
    PRT::decreaseRequirementsOnResourcesBy(beside, starter, PRT::SUSPEND);
    // beside has 1 task on a and the same user, so it lowers all of them: a from 2 to 1, the user
    // to 0 and 1, the group to -1 and -2, the class to -2.
    EXPECT_EQ(requirements(), "1/0 user0,1 group-1,-2 class-2");
    PRT::unmarkMachinesOf(starter);
    for (cmMachine* m : machines_) EXPECT_EQ(m->preemption_mark, 0) << m->name().c_str();
}

TEST_F(Tracker, AMachineOfTwoNodesIsLockedOnceAndReleased) {
    cmStep* s = committed({2, 0, 2}, 1);
    // Locking runs in a thread of its own because a second lock on c would wait for ever and hang
    // the test. The async policy makes it a real thread, where a deferred call would not start by
    // itself.
    auto done = std::async(std::launch::async, [s] {
        PRT::lockMachinesOf(s);
        PRT::unlockMachinesOf(s);
    });
    const bool finished = done.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    EXPECT_TRUE(finished) << "the machine serving two nodes was locked twice";
    // The future waits for its thread, so a stuck one has to be let go before the test can end.
    if (!finished) at(2)->machine_lock().v();  // let the stuck thread go
    done.wait();
    // Every lock is free again.
    for (cmMachine* m : machines_) {
        // Taking each lock here would block if unlockMachinesOf had left it held.
        m->machine_lock().p();
        m->machine_lock().v();
    }
    PRT::markMachinesOf(s);
    // c serves two nodes but is marked once. A mark counted for each node would read 2.
    EXPECT_EQ(at(2)->preemption_mark, 1);
    EXPECT_EQ(at(1)->preemption_mark, 0);
    PRT::unmarkMachinesOf(s);
    EXPECT_EQ(at(2)->preemption_mark, 0);
}

TEST_F(Tracker, MethodNames) {
    EXPECT_STREQ(PRT::toString(0), "SUSPEND");
    EXPECT_STREQ(PRT::toString(1), "TERMINATE");
    EXPECT_STREQ(PRT::toString(2), "ASSIGN_STEP");
    EXPECT_STREQ(PRT::toString(3), "ASSIGN_SUSPENDED_STEP");
    // A value outside the four methods gets a name too, so a log line can print any number.
    EXPECT_STREQ(PRT::toString(7), "UNDEFINED");
}

// ---- the containers of the timeline --------------------------------------------------

TEST_F(Tracker, AStepContainerEndingByTheLastInterferingTimeChangesOnlyTheCurrentSpace) {
    // Set before the commit, so the step counts in all three spaces and tasks_running starts as
    // "1:1,1,1,".
    VirtualWindow::last_interfering = 2;
    cmStep* s = committed({0}, 1);
    cmMachine* a = at(0);
    // The container compares its end with the time of the last interfering space, here space 2 at
    // 5000. An end equal to that time still counts as within it.
    ResourceAmountTime::setSystemTime(2, 5000);
    d_.update_queues.p();  // as the cycle holds it: the step before its machines
    struct Case {
        const char* what;
        int cur, last;
        long end;
        bool enabled;
        std::string values;  // tasks_running in spaces 0..2 once applied
    };
    // An end at 5000 is over by the last space, so the step is taken away in space 0 alone. An end
    // at 5001 reaches past it and the step goes from all three. With current space 2 there is just
    // one space to write, whatever the end.
    const std::vector<Case> cases = {
        {"ends at the last space's time", 0, 2, 5000, true, "0:0,1,1,"},
        {"ends a second later", 0, 2, 5001, true, "0:0,0,0,"},
        {"current is the last: end not read", 2, 2, 10, true, "0:1,1,0,"},
        {"disabled", 0, 2, 10, false, "1:1,1,1,"},
    };
    for (const Case& c : cases) {
        ResourceAmountTime::currentVirtualSpace = c.cur;
        VirtualWindow::last_interfering = c.last;
        const std::string before = values(a->tasks_running);
        ResourceUpdatingCMStepContainer rc;
        rc.step = s;
        rc.expectedEndTime = c.end;
        rc.preemptMethod = PRT::TERMINATE;
        rc.enabled = c.enabled;
        rc.increaseVirtualResources();
        // substr(2) drops the first digit and the colon of the expected text and "1:" takes their
        // place: the real value stays 1, as a container moves virtual values only.
        EXPECT_EQ(values(a->tasks_running), std::string("1:") + c.values.substr(2)) << c.what;
        EXPECT_EQ(VirtualWindow::last_interfering, c.last) << c.what << ": the window is restored";
        // Has to come to the same window as the increase did, or a change would stay behind in one
        // of the spaces.
        rc.decreaseVirtualResources();
        EXPECT_EQ(values(a->tasks_running), before) << c.what;
    }
    // Released after the last container is taken back and before TearDown ends the step.
    d_.update_queues.v();
    ResourceAmountTime::currentVirtualSpace = 0;
}

// A container that records the order it is applied in.
class Recorder : public ResourceUpdatingContainer {
public:
    // The log is held by reference and written to even by the destructor, so it has to outlive the
    // recorder.
    Recorder(std::vector<std::string>& log, std::string name) : log_(log), name_(std::move(name)) {}
    ~Recorder() override { log_.push_back("~" + name_); }
    long getExpectedEndTime() const override { return 100; }
    void increaseVirtualResources() override { log_.push_back("+" + name_); }
    void decreaseVirtualResources() override { log_.push_back("-" + name_); }
    String name() const override { return String(name_.c_str()); }
    // Differs from the 0 of a list and the 3 of a reservation, the two types the tests ask for.
    int type() const override { return 9; }
    void dprintfMe() const override {}

private:
    std::vector<std::string>& log_;
    std::string name_;
};

TEST_F(Tracker, AListAppliesItsMembersInOrderAndDeletesEachOnce) {
    std::vector<std::string> log;
    {
        // The inner block ends the list before the log is compared, so the deletions are in it.
        ResourceUpdatingContainerList list;
        list.members.push_back(new Recorder(log, "a"));
        list.members.push_back(new Recorder(log, "b"));
        list.increaseVirtualResources();
        list.decreaseVirtualResources();
        // A disabled list applies nothing, so the second increase leaves no entry, yet its members
        // are still deleted.
        list.enabled = false;
        list.increaseVirtualResources();
        EXPECT_EQ(list.type(), 0);
        EXPECT_STREQ(list.name().c_str(), "ResourceUpdatingContainerList");
    }
    // Members are taken back in the order they were applied, a before b, not in reverse.
    EXPECT_EQ(log, (std::vector<std::string>{"+a", "+b", "-a", "-b", "~a", "~b"}));
}

TEST_F(Tracker, AReservationContainerChangesNothing) {
    cmStep* s = committed({0}, 1);
    const std::string before = snapshot(s);
    ResourceUpdatingCMReservationContainer rc;
    rc.expectedEndTime = 10;
    // An end is set so that the container has a place in time. It moves no counters even so.
    rc.increaseVirtualResources();
    EXPECT_EQ(snapshot(s), before);
    rc.decreaseVirtualResources();
    EXPECT_EQ(snapshot(s), before);
    EXPECT_EQ(rc.type(), 3);
}

// ---- availability spaces ---------------------------------------------------------------

// A top-dog space over given containers whose step fits from index `fits`
// on; counts its placement attempts.
class TestSpace : public ClusterAvailabilityTDSpace {
public:
    // The base gets no step and no list, which works because both the retrieval and the placement
    // are overridden here.
    TestSpace(std::vector<ResourceUpdatingContainer*> cs, int fits)
        : ClusterAvailabilityTDSpace(nullptr, nullptr), given_(std::move(cs)), fits_(fits) {}
    void retrieveResourceContainers() override {
        // The given containers stand in for those found in the records. Sorting and grouping is
        // left to the base class, as that is what the tests look at.
        containers_ = given_;
        sortAndGroup();
    }
    int attempts = 0;

protected:
    std::unique_ptr<Accumulator> place() override {
        ++attempts;
        // Whether there is an accumulator is the whole answer. Its content plays no part here.
        return currentIndex() >= fits_ ? std::make_unique<Accumulator>(1) : nullptr;
    }

private:
    std::vector<ResourceUpdatingContainer*> given_;
    int fits_;
};

// A recorder with an end time of its own, so that a test decides where it lands in the order.
class Ending : public Recorder {
public:
    Ending(std::vector<std::string>& log, std::string name, long end) : Recorder(log, std::move(name)), end_(end) {}
    long getExpectedEndTime() const override { return end_; }

private:
    long end_;
};

TEST_F(Tracker, EqualEndTimesShareOnePositionAndTheIndexMovesBothWays) {
    // Declared before the space, so it is destroyed after it and any recorder deleted late still
    // has a log to write to.
    std::vector<std::string> log;
    auto* res = new ResourceUpdatingCMReservationContainer;
    res->expectedEndTime = 150;
    TestSpace space({new Ending(log, "x", 200), new Ending(log, "y", 100), res, new Ending(log, "z", 100)}, 1);
    space.initialize();
    // y and z both end at 100 and become one list, so four containers make three positions: 100,
    // 150 and 200.
    ASSERT_EQ(space.count(), 3);
    EXPECT_EQ(space.totalContainers(), 4);
    EXPECT_EQ(space.containers()[0]->type(), 0);
    EXPECT_EQ(space.containers()[0]->getExpectedEndTime(), 100);
    EXPECT_EQ(space.containers()[1]->getExpectedEndTime(), 150);
    EXPECT_EQ(space.containers()[2]->getExpectedEndTime(), 200);
    // The index starts at -1, with nothing applied. Moving to 2 applies positions 0, 1 and 2 in
    // turn.
    space.setCurrentIndex(2);
    EXPECT_EQ(ResourceAmountTime::systemTime(0), 200) << "the current space stands for the index's time";
    // Takes back position 2 and then 1, while position 0 stays applied. The reset takes that one
    // back as well.
    space.setCurrentIndex(0);
    space.setCurrentIndex(0);  // no move
    space.reset();
    // The reservation at 150 writes no entry. The comparison comes before lowerBound, whose
    // probing moves the index and adds more.
    EXPECT_EQ(log, (std::vector<std::string>{"+y", "+z", "+x", "-x", "-y", "-z"}));
    // The lowest index with a placement; probing it again asks no more.
    EXPECT_EQ(space.lowerBound(0, 2), 1);
    EXPECT_EQ(space.lowestSolutionIndex(), 1);
    EXPECT_EQ(space.solutionTime(), 150);
    const int attempts = space.attempts;
    space.setCurrentIndex(1);
    EXPECT_TRUE(space.solutionExistsAtCurrentIndex());
    // The result found at index 1 is remembered, so asking again makes no new placement attempt.
    EXPECT_EQ(space.attempts, attempts);
    space.reset();
}

TEST_F(Tracker, ASpaceWithoutContainersRefusesEveryIndex) {
    // Even a step that fits from index 0 on gets no solution, because there is no position to try.
    TestSpace space({}, 0);
    space.initialize();
    EXPECT_TRUE(space.disabled());
    space.setCurrentIndex(3);
    EXPECT_EQ(space.currentIndex(), -1);
    EXPECT_FALSE(space.solutionExistsAtCurrentIndex());
    EXPECT_EQ(space.attempts, 0);
}

TEST_F(Tracker, ASpaceOfRunningStepsMovedForwardAndBackLeavesTheCountersAsTheyWere) {
    // Step containers are applied under this lock, so it is held from the first commit to the last
    // comparison.
    d_.update_queues.p();
    std::vector<ResourceUpdatingContainer*> cs;
    for (const std::vector<int>& p : std::vector<std::vector<int>>{{0}, {1, 2}, {0, 0}}) {
        auto* rc = new ResourceUpdatingCMStepContainer;
        rc->step = committed(p, 2);
        // The size before the push gives the ends 1000, 1001 and 1002, so each container has a
        // position of its own. The first one is suspended and the others terminated.
        rc->expectedEndTime = 1000 + static_cast<long>(cs.size());
        rc->preemptMethod = cs.empty() ? PRT::SUSPEND : PRT::TERMINATE;
        cs.push_back(rc);
    }
    const std::string before = snapshot(committed_[0]);
    // Index 99 is never reached, so no placement is found. This test is about moving, not solving.
    TestSpace space(cs, 99);
    space.initialize();
    // Covers a jump over several positions, single moves, a full return to -1 and a start from
    // there.
    for (int target : {2, 0, 1, -1, 2, 1}) {
        space.setCurrentIndex(target);
        if (target == 2) {
            // At index 2 all three steps are taken away, among them the one step with a node on b.
            EXPECT_EQ(at(1)->tasks_running.value(0), 0);
        }
    }
    space.reset();
    EXPECT_EQ(snapshot(committed_[0]), before);
    d_.update_queues.v();
}

// ---- the order of victims ------------------------------------------------------------------

TEST(JobSort, ACandidateThatCoversTheNeedComesFirstThenTheLargerPartialRelief) {
    // For a need of 3 both 3 and 5 are enough, and the one that overshoots less comes first. 2
    // falls short and goes last.
    std::vector<int> v = {2, 5, 3};
    std::sort(v.begin(), v.end(), [](int a, int b) { return greater_than_heuristic(3, a, b); });
    EXPECT_EQ(v, (std::vector<int>{3, 5, 2}));
    // For two different values exactly one order must hold. std::sort requires a strict ordering,
    // and a pair true both ways or neither way would break that or leave a tie.
    for (int a = 0; a < 8; ++a)
        for (int b = 0; b < 8; ++b)
            if (a != b) {
                EXPECT_FALSE(greater_than_heuristic(3, a, b) && greater_than_heuristic(3, b, a)) << a << " " << b;
                EXPECT_TRUE(greater_than_heuristic(3, a, b) || greater_than_heuristic(3, b, a)) << a << " " << b;
            }
    EXPECT_TRUE(greater_than_heuristic<uint64_t>(10, 12, 2));
}

TEST_F(Tracker, VictimsEqualInASorterGoByPreemptionsThenLastPreemptionThenIdentifier) {
    cmStep* a = committed({0}, 1);
    cmStep* b = committed({1}, 1);
    // Neither has been preempted yet, so the identifier decides. Each change below turns the
    // answer round, which shows that the newer criterion outranks the one before.
    EXPECT_TRUE(greater_than_heuristic_2(a, b)) << "the smaller identifier";
    b->set_last_preempt_time(5);
    a->set_last_preempt_time(9);
    EXPECT_TRUE(greater_than_heuristic_2(b, a)) << "the earlier preemption";
    // a still has the later preemption time, but b now has more preemptions, and that is compared
    // first.
    b->set_preempt_count(2);
    EXPECT_TRUE(greater_than_heuristic_2(a, b)) << "fewer preemptions";
    // A step never goes before itself, as std::sort requires of its comparison.
    EXPECT_FALSE(greater_than_heuristic_2(a, a));
}

TEST_F(Tracker, TheVictimOrderComesFromItsOwnGeneratorSeededAtEachSort) {
    cmStep* starter = committed({2}, 1);
    std::vector<ResourceUpdatingContainer*> cs;
    // The victims differ in kind: i = 0 is one node on a with 1 task for dave, i = 1 is two nodes
    // on b with 2 tasks each for carol. Both users and 1 to 3 tasks for a node occur.
    for (int i = 0; i < 6; ++i) {
        auto* rc = new ResourceUpdatingCMStepContainer;
        rc->step =
            committed(std::vector<int>(static_cast<size_t>(1 + i % 2), i % 2), 1 + i % 3, i % 2 ? "carol" : "dave");
        cs.push_back(rc);
    }
    // The limits of the daemon and the group are lifted, so that the user's limit is the one
    // global constraint and the count of three sorters is exact.
    starter->schedd_machine->max_jobs_scheduled = -1;
    starter->group_rec->max_running = -1;
    starter->user_rec->max_running = 0;  // a global limit: one more sorter
    auto order = [&](unsigned long seed) {
        // Sorting works on the vector it is given, so each call starts from a fresh copy in the
        // same first order. Otherwise the second call would begin with the result of the first.
        std::vector<ResourceUpdatingContainer*> v = cs;
        JobSortHeuristic h(starter, &v);
        EXPECT_EQ(h.sorters().size(), 3u);
        h.setSeedForTest(seed);
        h.sort();
        EXPECT_EQ(h.lastSeed(), seed);
        std::vector<ResourceUpdatingContainer*> sorted = v;
        // Ordering both by pointer makes them comparable as sets, so a victim lost or doubled by
        // the sort shows up.
        std::sort(sorted.begin(), sorted.end());
        std::vector<ResourceUpdatingContainer*> all = cs;
        std::sort(all.begin(), all.end());
        EXPECT_EQ(sorted, all) << "each victim once";
        return v;
    };
    const auto first = order(12345);
    // Draws from the process's shared generator change nothing here.
    std::srand(7);
    for (int i = 0; i < 100; ++i) (void)std::rand();
    // The same seed has to give the same order again, even after the shared generator has moved
    // on.
    EXPECT_EQ(order(12345), first);
    // Without a seed of its own a sort seeds with the time.
    std::vector<ResourceUpdatingContainer*> v = cs;
    JobSortHeuristic h(starter, &v);
    // Read before the sort, so the seed cannot be smaller. The 5 seconds above it leave room for a
    // slow run.
    const auto now = static_cast<unsigned long>(time(nullptr));
    h.sort();
    EXPECT_GE(h.lastSeed(), now);
    EXPECT_LE(h.lastSeed(), now + 5);
    starter->user_rec->max_running = -1;
    {
        std::vector<ResourceUpdatingContainer*> w = cs;
        JobSortHeuristic plain(starter, &w);
        EXPECT_EQ(plain.sorters().size(), 2u) << "no global constraint: the rule kind and the machine count";
    }
    std::vector<ResourceUpdatingContainer*> one = {cs[0]};
    // One victim needs no order, so no sorters are set up and the vector stays as it is.
    JobSortHeuristic single(starter, &one);
    single.sort();
    EXPECT_TRUE(single.sorters().empty());
    EXPECT_EQ(one[0], cs[0]);
    // The heuristic orders pointers it does not own, so the test deletes the containers.
    for (ResourceUpdatingContainer* c : cs) delete c;
}

// ---- dumps -----------------------------------------------------------------------------------

TEST_F(Tracker, TheAnalysisRecountsEachMachineFromItsSteps) {
    cmStep* s = committed({0, 1}, 2);
    // The recount goes by the steps in the running state, and a committed step is not in it until
    // this call.
    s->change_state(Step::RUNNING);
    {
        LogCapture log(D_ALWAYS);
        // False means that no difference was found between the counters and the recount.
        EXPECT_FALSE(PRT::printAnalysis());
        EXPECT_EQ(log.count("BF PR: ERROR!!!"), 0);
    }
    // One task too many on b, where the recount gives 2. It is taken off again before the next
    // check, which needs correct counters to start from.
    at(1)->tasks_running.setReal(at(1)->tasks_running.getReal() + 1);
    {
        LogCapture log(D_ALWAYS);
        EXPECT_TRUE(PRT::printAnalysis());
        EXPECT_EQ(log.count("BF PR: ERROR!!! tasks_running mismatch!"), 1);
    }
    at(1)->tasks_running.setReal(at(1)->tasks_running.getReal() - 1);
    // Released by a preemption: not counted.
    s->released_by_preempt = 1;
    EXPECT_TRUE(PRT::printAnalysis());
    s->released_by_preempt = 0;
    {
        LogCapture log(D_ALWAYS);
        PRT::printGlobalStepPath();
        PRT::printInventory();
        EXPECT_EQ(log.count(std::string("BF PR:   - ") + s->id().c_str() + "(r) Running"), 1);
        EXPECT_EQ(log.count("BF PR: VR Machine List"), 0) << "only with D_NEGOTIATE";
        EXPECT_EQ(log.count("BF PR: inventory, TIME; startSeg = 0, endSeg = 0"), 1);
    }
    {
        // The machine list needs the extra debug level. Two lines are expected, one for a and one
        // for b, as each runs 2 tasks of the step.
        LogCapture log(D_ALWAYS | D_NEGOTIATE);
        PRT::printMachineList(s);
        EXPECT_EQ(log.count("has 2 tasks wind={2}"), 2);
    }
    // Leaves the running state before TearDown gives the step back.
    s->change_state(Step::IDLE);
}

TEST_F(Tracker, ACommittedStepsEndLeavesEverySpaceAsBefore) {
    for (int last : {-1, 1, 2}) {
        VirtualWindow::last_interfering = last;
        // A new probe is committed in each pass and stays, so b fills up by one task a time. That
        // is why the snapshot is taken again in each pass.
        cmStep* probe = committed({1}, 1);  // for the snapshot's records
        const std::string before = snapshot(probe, false);
        cmStep* s = committed({0, 2}, 2);
        // A probe in space 1 in between changes nothing either.
        ResourceAmountTime::currentVirtualSpace = 1;
        VirtualWindow::last_interfering = 1;
        PRT::increaseVirtualResourcesBy(s, PRT::TERMINATE);
        PRT::decreaseVirtualResourcesBy(s, PRT::TERMINATE);
        // The step ends with the same current space and window it was committed with.
        ResourceAmountTime::currentVirtualSpace = 0;
        VirtualWindow::last_interfering = last;
        // Out of the list first, because TearDown would otherwise end the step a second time.
        committed_.erase(std::find(committed_.begin(), committed_.end(), s));
        s->decrement_count();
        EXPECT_EQ(snapshot(probe, false), before) << "last " << last;
    }
}

// A starting step waits for two victims on its two machines; one victim
// ends first and leaves no machines. Its machine stays held by the
// starter's extra (a step placed next must not find it free), and once the
// starter's extra is given back and both victims are gone every counter is
// as before them.
TEST_F(Tracker, AVictimEndingFirstLeavesItsMachineHeldByTheStartersExtra) {
    for (int last : {-1, 1}) {
        VirtualWindow::last_interfering = last;
        // On c, away from the machines the starter and its victims use.
        cmStep* probe = committed({2}, 1);  // for the snapshot's records
        const std::string before = snapshot(probe, false);
        cmStep* v1 = committed({0}, 2, "dave");
        cmStep* v2 = committed({1}, 2, "dave");
        // Read with v1 still running on a, so this is how much is free while a is taken. A larger
        // number later would mean that a looks open to another step.
        const int free_a = at(0)->free_initiators(0);
        // The starter, placed (not committed) on the victims' machines.
        cmStep* starter = new_step(900, "erin");
        add_nodes(starter, 2, 1, 2);
        ASSERT_TRUE(starter->initialize());
        starter->stepVars().wallClockLimit.set(3600, 3600);
        file(starter);
        Accumulator acc(starter->nodeCount());
        for (int n = 0; n < 2; ++n) {
            auto* a = new Machine_Allocation;
            a->machine = at(n);
            a->num_tasks = 1;
            acc.run_list[static_cast<size_t>(n)].push_back(a);
        }
        // Takes the machines in the virtual spaces and leaves the real values to a later start. It
        // goes back through virtual_unassign_step, not decrement_count.
        Scheduler::core().virtual_assign_step(starter, &acc, false);

        // The set owns the pending containers and c keeps references into it, so the set is
        // declared first and outlives c.
        PreemptPendingSet victims;
        StartingCMStepContainer c(starter, PRT::TERMINATE, 0);
        for (cmStep* v : {v1, v2})
            c.directDeps.push_back(victims.insert(std::make_unique<PreemptPendingCMStepContainer>(v)).first);
        // The extra is what the starter needs beyond what its victims give back. It needs 2 tasks
        // on a and on b, v1 frees 2 on a and v2 frees 2 on b, so the extra is nothing.
        PRT::decreaseVirtualResourcesByExtra(&c);
        // The victims free what the starter needs: nothing more is held.
        EXPECT_EQ(at(0)->free_initiators(0), free_a);

        // v1 is vacated: its machines are given back and gone.
        committed_.erase(std::find(committed_.begin(), committed_.end(), v1));
        // The 2 tasks of v1 leave a here, and with them the reason why a did not look free.
        v1->decrement_count();
        v1->removeMachines();
        // The report's handling: the extra given back, v1 dropped, the new
        // extra taken.
        PRT::increaseVirtualResourcesByExtra(&c);
        c.directDeps.pop_front();
        PRT::decreaseVirtualResourcesByExtra(&c);
        // These 2 tasks are the starter's, now that v1 is gone.
        EXPECT_EQ(at(0)->tasks_running.value(0), 2) << "last " << last;
        EXPECT_EQ(at(0)->free_initiators(0), free_a) << "a is the starter's, last " << last;
        // The next cycle start gives back and takes again: still held.
        PRT::increaseVirtualResourcesByExtra(&c);
        PRT::decreaseVirtualResourcesByExtra(&c);
        EXPECT_EQ(at(0)->free_initiators(0), free_a) << "last " << last;
        // Still one entry after repeated takes, because giving back empties the record before the
        // next take fills it. An entry left over would hold the same amount twice.
        EXPECT_EQ(c.extraTaken.size(), 1u);

        // v2 ends, the starter's extra is given back and it goes.
        committed_.erase(std::find(committed_.begin(), committed_.end(), v2));
        v2->decrement_count();
        v2->removeMachines();
        // Given back without a new take, since no victim is left to wait for. The virtual
        // placement goes next, and then the counters have to match the snapshot from before the
        // victims.
        PRT::increaseVirtualResourcesByExtra(&c);
        EXPECT_TRUE(c.extraTaken.empty());
        Scheduler::core().virtual_unassign_step(starter);
        EXPECT_EQ(snapshot(probe, false), before) << "last " << last;
    }
}

}  // namespace
