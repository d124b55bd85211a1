// The limits on a step as a whole, and committing a placement: what a
// commit puts into the machines' counters, and that the step's end gives
// back exactly that.
#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "CmTestModel.h"
#include "CoreFixture.h"
#include "LogCapture.h"
#include "core/cm.h"
#include "records/Adapter.h"
#include "records/Node.h"
#include "records/StepVars.h"
#include "records/Task.h"
#include "scheduler/Placement.h"
#include "scheduler/Scheduler.h"
#include "state/ClassRec.h"
#include "state/UserRec.h"

namespace {

// Tests the limits that can refuse a step as a whole, then commits placements by hand and undoes
// them. A placement is an Accumulator whose run_list has one list of Machine_Allocation per node,
// in node order. assign_step turns it into raised counters on the machines and the user record,
// and decrement_count on the same step takes them down again. The last test does this for many
// random steps and compares each machine's counters, written out as text, before and after. Steps
// of one owner meet in the same user record, so tests that change its limits or totals set them
// again.
class Commit : public CoreFixture {
protected:
    void SetUp() override {
        CoreFixture::SetUp();
        cls_->maxjobs = -1;
        cls_->max_total_tasks = -1;
    }
    cmMachine* machine(const std::string& name, int initiators, int starters) {
        return put_on_path(new_machine(name, initiators, starters));
    }
    // A step of `nodes` nodes of `tasks` tasks per instance, each node of
    // `instances` instances.
    cmStep* step(int nodes = 1, int tasks = 1, int instances = 1, const char* owner = "carol") {
        cmStep* s = new_step(500, owner);
        // add_nodes takes the instances before the tasks, the other way round from this method's
        // own parameters. All four are plain integers, so a swap would compile without a word.
        add_nodes(s, nodes, instances, tasks);
        EXPECT_TRUE(s->initialize());
        return file(s);
    }
    static Scheduler& core() { return Scheduler::core(); }
};

TEST_F(Commit, GlobalQuotasRefuseAndMarkTheLimitThatHeld) {
    struct Case {
        const char* what;
        std::function<void(cmStep*)> make;
        int rc;
        unsigned flags;  // the limit marks after the test
        const char* reason;
    };
    // A user mark set beforehand tells the last two rows apart. The user limit is off in both, yet
    // the mark stays when the class refuses and goes when the whole test passes. The class refusal
    // sets none of the three marks itself.
    const std::vector<Case> cases = {
        {"passes", [](cmStep*) {}, 0, 0, ""},
        {"no wall-clock limit", [](cmStep* s) { s->stepVars().wallClockLimit.set(-1, -1); }, -1, 0,
         "7858-851 Wall_clock_limit not specified"},
        {"schedule daemon", [](cmStep* s) { s->schedd_machine->max_jobs_scheduled = 0; }, -1, MAX_STEPS_SCHEDULED,
         "7858-859 Schedd machine"},
        {"user maxjobs 0", [](cmStep* s) { s->user_rec->max_running = 0; }, -1, USER_MAXJOBS, "7858-856 User carol"},
        {"group", [](cmStep* s) { s->group_rec->max_running = 0; }, -1, GROUP_MAXJOBS, "7858-857 Group crew"},
        {"class keeps the marks",
         [](cmStep* s) {
             s->class_rec->maxjobs = 0;
             s->setFlag(USER_MAXJOBS);
         },
         -1, USER_MAXJOBS, "7858-858 Class small is busy"},
        {"user limit that passed clears its mark", [](cmStep* s) { s->setFlag(USER_MAXJOBS); }, 0, 0, ""},
    };
    for (const Case& c : cases) {
        cmStep* s = step();
        // The limits are put back before c.make changes one of them. The user, group and class
        // records outlast a row, so a 0 left by one row would refuse the next for the wrong
        // reason.
        s->stepVars().wallClockLimit.set(3600, 3600);
        s->schedd_machine->max_jobs_scheduled = -1;
        s->user_rec->max_running = -1;
        s->group_rec->max_running = -1;
        cls_->maxjobs = -1;
        s->setFlag(IMMEDIATE);
        c.make(s);
        EXPECT_EQ(core().check_global_quotas(s), c.rc) << c.what;
        // The mask picks out the three limit marks, so IMMEDIATE, set above, does not enter the
        // comparison.
        EXPECT_EQ(s->flags() & (USER_MAXJOBS | GROUP_MAXJOBS | MAX_STEPS_SCHEDULED), c.flags) << c.what;
        if (*c.reason) {
            EXPECT_NE(std::string(s->not_run_text.c_str()).find(c.reason), std::string::npos) << c.what;
        } else {
            EXPECT_TRUE(s->not_run_text.empty()) << c.what;
        }
    }
    cls_->maxjobs = -1;
}

TEST_F(Commit, MaximumTaskLimitsCountTheMinimumAgainstWhatRuns) {
    cmStep* s = step(2, 2, 1);  // two nodes of two tasks: minimum 4
    cmStep* wide = step(2, 2, 1);
    wide->nodes()[0]->setInstances(1, 4);
    wide->nodes()[1]->setInstances(1, 4);  // maximum 16
    UserRec* u = s->user_rec;
    u->max_total_tasks = 64;
    u->cur_total_tasks.setReal(60);
    // The minimum is 2 nodes of 2 tasks, 4 in all, and 60 + 4 just reaches 64: a total equal to
    // the limit still passes.
    EXPECT_EQ(core().check_max_limit(s), 0);
    cmStep* eight = step(2, 4, 1);  // minimum 8
    {
        LogCapture log(D_NEGOTIATE);
        // Here the minimum is 2 nodes of 4 tasks, and 60 + 8 = 68 is over 64.
        EXPECT_EQ(core().check_max_limit(eight), -1);
        EXPECT_EQ(
            log.count("\tUser carol requesting minimum 8 when running with 60 processors with total maximum of 64"), 1);
    }
    {
        LogCapture log(D_NEGOTIATE);
        // One instance per node is enough for this step, so its minimum is 4 and it passes. The
        // maximum of 16 would not fit beside the 60, but that is logged and does not refuse the
        // step.
        EXPECT_EQ(core().check_max_limit(wide), 0);
        EXPECT_EQ(log.count("\tUser carol is allowed 8 when requesting maximum 16 and running with 60 processors"), 1);
    }
    // With the user limit off, the class limit alone decides: a minimum of 4 against 3 is refused.
    u->max_total_tasks = -1;
    cls_->max_total_tasks = 3;
    EXPECT_EQ(core().check_max_limit(s), -1);
    cls_->max_total_tasks = -1;
    u->cur_total_tasks.setReal(0);
}

// Every counter of a machine, as text.
std::string counters(cmMachine* m, ClassRec* cls) {
    // The text lets one comparison cover all these counters and shows on failure which of them
    // differ. Resources and adapters are written in list order, so two texts of a machine compare
    // only if nothing was inserted between them. User totals are not part of it.
    std::string out = std::string(String(m->steps_running).c_str()) + "/" + String(m->tasks_running).c_str() + "/" +
                      String(m->exclusive_use).c_str() + "/" + String(m->steps_scheduled).c_str();
    if (RunClassRec* r = m->find_runclass(cls->name())) out += std::string("/rc ") + String(r->count).c_str();
    for (int i = 0; i < m->resources().size(); ++i)
        out += "/" + std::to_string(m->resources()[i]->available()) + "," + std::to_string(m->resources()[i]->used());
    for (int i = 0; i < m->adapters().size(); ++i) out += "/w" + std::to_string(m->adapters()[i]->freeWindows());
    return out;
}

TEST_F(Commit, ACommittedPlacementRaisesTheCountersOncePerMachineAndPerTask) {
    cmMachine* m = machine("m", 8, 8);
    cmStep* s = step(1, 2, 3);  // one node, three instances of two tasks
    s->stepVars().nodeUsage = Step::NOT_SHARED;
    Accumulator acc(s->nodeCount());
    auto* a = new Machine_Allocation;
    a->machine = m;
    // num_tasks counts instances of the node here, not single tasks: 3 instances of 2 tasks give
    // the 6 expected below. The step itself counts once on the machine, however many instances it
    // has there.
    a->num_tasks = 3;
    acc.run_list[0].push_back(a);
    core().assign_step(s, &acc, 0, 0);
    EXPECT_EQ(m->steps_running.getReal(), 1);
    EXPECT_EQ(m->tasks_running.getReal(), 6);
    EXPECT_EQ(m->find_runclass("small")->count.getReal(), 6);
    // Raised because the step is NOT_SHARED, and by one for the machine, not by one per instance.
    EXPECT_EQ(m->exclusive_use.getReal(), 1);
    EXPECT_EQ(s->user_rec->cur_total_tasks.getReal(), 6);
    EXPECT_EQ(s->run_mach_count, 1);
    EXPECT_EQ(s->nodes()[0]->usageOf(m)->instances(), 3);
    EXPECT_TRUE(m->has(MACH_ASSIGNED));
    s->decrement_count();
    EXPECT_EQ(m->steps_running.getReal(), 0);
    EXPECT_EQ(m->tasks_running.getReal(), 0);
    EXPECT_EQ(m->exclusive_use.getReal(), 0);
    EXPECT_EQ(s->user_rec->cur_total_tasks.getReal(), 0);
}

TEST_F(Commit, CommitThenGiveBackLeavesEveryMachineCounterAsItWas) {
    // The fixed seed repeats the same run with the same standard library, so a failure can be
    // reproduced.
    std::mt19937 rng(20261227);
    auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    for (int i = 0; i < 12; ++i) {
        cmMachine* m = machine("p" + std::to_string(i), pick(4, 16), pick(4, 16));
        // 65536 is more than the steps can use up: 40 steps of 3 nodes with 3 tasks of 64 come to
        // 23040, even on a single machine.
        m->resources().insert(new WqResource("ConsumableMemory", 1 << 16));
        auto* a = new WqAdapter;
        a->setAdapterName("en0");
        a->setNetworkType("sn_single");
        a->setWindows(64);
        m->adapters().insert(a);
        // Some work already there, so the give-back has something to keep.
        m->steps_running.setReal(pick(0, 1));
        // Zero steps give zero tasks, and one step gives one or two, so the two counters start out
        // consistent.
        m->tasks_running.setReal(m->steps_running.getReal() * pick(1, 2));
    }
    // Taken after all machines have their resources and adapters, and matched to machines_ by
    // index. No machine may be added from here to the final comparison.
    std::vector<std::string> before;
    for (cmMachine* m : machines_) before.push_back(counters(m, cls_));
    std::vector<cmStep*> committed;
    for (int k = 0; k < 40; ++k) {
        cmStep* s = step(pick(1, 3), pick(1, 3), 1);
        if (pick(0, 3) == 0) s->stepVars().nodeUsage = Step::NOT_SHARED;
        if (pick(0, 1))
            for (int n = 0; n < s->nodeCount(); ++n)
                s->nodes()[n]->tasks()[0]->addResourceReq("ConsumableMemory", static_cast<unsigned>(pick(1, 64)));
        if (pick(0, 2) == 0)
            s->adapterReqs().insert(new AdapterReq("sn_single", "MPI", AdapterReq::SHARED, AdapterReq::US, 1, 1));
        // Each node on machines that pass the tests now.
        Accumulator acc(s->nodeCount());
        bool whole = true;
        for (int n = 0; n < s->nodeCount() && whole; ++n) {
            bool placed = false;
            for (int tries = 0; tries < 24 && !placed; ++tries) {
                cmMachine* m = machines_[static_cast<size_t>(pick(0, static_cast<int>(machines_.size()) - 1))];
                Machine_Allocation probe;
                probe.machine = m;
                // Both tests return 0 for a pass. Nothing is counted before assign_step, so a
                // second node of the same step may draw the same machine and is tested against the
                // same counters as the first.
                if (core().check_machine(s, m) != 0 || core().check_resources(s, s->nodes()[n], &probe) != 0) continue;
                auto* a = new Machine_Allocation;
                a->machine = m;
                a->num_tasks = 1;
                acc.run_list[static_cast<size_t>(n)].push_back(a);
                placed = true;
            }
            whole = placed;
        }
        // A step with a node that found no machine in 24 draws is dropped before anything is
        // committed. It must not get into `committed`, since decrement_count would then give back
        // what was never taken.
        if (!whole) continue;
        core().assign_step(s, &acc, 0, 0);
        committed.push_back(s);
    }
    // With few or no commits the final comparison would hold trivially. The check on `changed`
    // below likewise makes sure that the commits moved at least one machine's counters.
    EXPECT_GT(committed.size(), 10u);  // the property is about something
    bool changed = false;
    for (size_t i = 0; i < machines_.size(); ++i) changed = changed || counters(machines_[i], cls_) != before[i];
    EXPECT_TRUE(changed);
    // Given back in an order of their own.
    std::shuffle(committed.begin(), committed.end(), rng);
    // The shuffled order shows that a step gives back its own share and does not rely on being the
    // latest one committed.
    for (cmStep* s : committed) s->decrement_count();
    for (size_t i = 0; i < machines_.size(); ++i)
        EXPECT_EQ(counters(machines_[i], cls_), before[i]) << machines_[i]->name().c_str();
}

}  // namespace
