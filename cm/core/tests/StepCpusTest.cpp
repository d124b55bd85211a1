// CPUs of their own for the tasks of steps that ask for ConsumableCpus: a
// step counted in on a machine that has them (as after a restart of this
// daemon) takes one CPU set per task, and the MCMs of those sets count its
// tasks when it asks for MCM affinity; it gives them back once whichever
// way it leaves the machine (end, cancel, preemption, vacate), and a
// charge followed by its giving back leaves every counter as it was. A
// machine without consumable CPUs, or a step that asks for none, moves
// nothing.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "CmTestModel.h"
#include "LogCapture.h"
#include "Node2Steps.h"
#include "queues/StepQueues.h"
#include "records/Adapter.h"
#include "records/Node.h"
#include "records/StepVars.h"
#include "records/Task.h"
#include "state/CpuAccounting.h"
#include "state/McmAccounting.h"

namespace {

class QueueModel : public cmQueues {
public:
    void send_not_run(cmStep*, const String&) override {}
    void manage_wallclockqueue(cmStep*) override {}
};

std::string text(const BitArray& b) {
    return String(b).c_str();
}

BitArray range(int from, int to) {
    BitArray b;
    b.set_range(from, to);
    return b;
}

// What a machine's CPU and MCM counters hold, now and in every space.
struct Snapshot {
    std::vector<std::string> cpus;
    std::vector<std::vector<int>> mcms;
    bool operator==(const Snapshot&) const = default;
};

class StepCpus : public Node2Steps<QueueModel> {
protected:
    void SetUp() override {
        Node2Steps::SetUp();
        if (HasFatalFailure()) return;
        VirtualWindow::last_interfering = 1;
        node2_->set_cpus(6);
        cpu_ = dynamic_cast<cmCpuManager*>(node2_->cpuManager());
        mcm_ = dynamic_cast<cmMcmManager*>(node2_->mcmManager());
        ASSERT_NE(cpu_, nullptr);
        ASSERT_NE(mcm_, nullptr);
        // Three MCMs of two CPUs each.
        while (mcm_->mcmCount() < 3) mcm_->addMcm(range(2 * mcm_->mcmCount(), 2 * mcm_->mcmCount() + 1));
        consumable(true);
    }
    void TearDown() override {
        unfile();
        consumable(false);
        VirtualWindow::last_interfering = -1;
        restore();
    }
    void consumable(bool on) {
        node2_->lock("test");
        node2_->set_configured_resources(on ? "ConsumableCpus(6)" : "");
        node2_->unlock("test");
    }
    // A step of `tasks` tasks of `per` CPUs each on node2, reported in `state`.
    cmStep* step(int jobnum, int tasks, int per, bool affinity, int state = Step::RUNNING) {
        return node2_step(jobnum, tasks, state, [per, affinity](cmStep* s, Task* t) {
            if (per > 0) t->addResourceReq("ConsumableCpus", static_cast<unsigned long long>(per));
            if (affinity) s->stepVars().rset = "rset_mcm_affinity";
        });
    }
    Snapshot snapshot() const {
        Snapshot sn;
        for (int k = -1; k < ResourceAmountTime::numberVirtualSpaces; ++k)
            sn.cpus.push_back(text(cpu_->usedCpusBArray().value(k)));
        for (cmMcm* m : mcm_->mcms()) {
            std::vector<int> v;
            for (int k = -1; k < ResourceAmountTime::numberVirtualSpaces; ++k) v.push_back(m->tasksRunning().value(k));
            sn.mcms.push_back(v);
        }
        return sn;
    }
    std::vector<int> tasks_on_mcms() const {
        std::vector<int> v;
        for (cmMcm* m : mcm_->mcms()) v.push_back(m->tasksRunning().getReal());
        return v;
    }

    cmCpuManager* cpu_ = nullptr;
    cmMcmManager* mcm_ = nullptr;
};

TEST_F(StepCpus, TheMachineRecordCarriesTheCentralManagersManagers) {
    EXPECT_EQ(text(cpu_->availCpusBArray()), "<0-5>");
    EXPECT_EQ(cpu_->machine(), node2_);
    EXPECT_EQ(mcm_->machine(), node2_);
    EXPECT_EQ(mcm_->cpuManager(), cpu_);
    EXPECT_NE(dynamic_cast<cmMcm*>(mcm_->mcmList()[0]), nullptr);
    EXPECT_EQ(node2_->getDeviceMcmId("sn0"), -1);
    EXPECT_TRUE(node2_->isConsumableCpusEnabled());
}

// Counted in as after a restart, then each of the four ends: the CPUs (and
// the tasks on the MCMs) come back once.
TEST_F(StepCpus, CpusAreChargedOnceAndGivenBackOnceWhicheverWayTheStepEnds) {
    int jobnum = 800;
    for (const EndCase& k : kEnds) {
        SCOPED_TRACE(k.name);
        const Snapshot before = snapshot();
        cmStep* s = step(jobnum++, 2, 2, true);
        file(s);
        EXPECT_EQ(text(cpu_->usedCpusBArray().getReal()), "<0-3>");
        EXPECT_EQ(text(cpu_->usedCpusBArray().value(1)), "<0-3>");  // up to the last interfering space
        EXPECT_EQ(text(cpu_->usedCpusBArray().value(2)), "<>");     // the plan after it keeps its value
        EXPECT_EQ(tasks_on_mcms(), (std::vector<int>{1, 1, 0}));
        ASSERT_EQ(s->cpu_charges().size(), 2u);
        EXPECT_EQ(s->cpu_charges()[0].usage->mcmIds(), std::vector<int>{0});
        EXPECT_EQ(s->cpu_charges()[1].usage->mcmIds(), std::vector<int>{1});
        // Filed and counted in again as running: charged once.
        requeue(s, Step::RUNNING);
        s->increment_count();
        EXPECT_EQ(text(cpu_->usedCpusBArray().getReal()), "<0-3>");
        EXPECT_EQ(s->cpu_charges().size(), 2u);
        // Back at the preemption, not only at the requeue.
        end(s, k.end, [&] { EXPECT_EQ(snapshot(), before); });
        EXPECT_TRUE(s->cpu_charges().empty());
        EXPECT_EQ(snapshot(), before);
        // Given back once: a second giving back changes nothing.
        s->decrement_count();
        node2_->lock("test");
        s->give_back_cpus(*node2_);
        node2_->unlock("test");
        EXPECT_EQ(snapshot(), before);
    }
}

// What is charged and where, by the machine's configuration and the request.
TEST_F(StepCpus, WhatAStepTakesDependsOnTheMachineAndTheRequest) {
    struct Case {
        const char* name;
        bool machine_consumable;
        int tasks, per;
        bool affinity;
        const char* used;  // the machine's CPUs in use while the step runs
        std::vector<int> mcm_tasks;
    };
    const std::vector<Case> cases = {
        {"consumable, one CPU a task", true, 3, 1, false, "<0-2>", {0, 0, 0}},
        {"consumable, with affinity", true, 3, 1, true, "<0-2>", {2, 1, 0}},
        {"a task spans two MCMs", true, 2, 3, true, "<0-5>", {1, 1, 0}},
        {"more than the machine has", true, 4, 2, false, "<0-5>", {0, 0, 0}},
        {"no CPUs asked for", true, 2, 0, true, "<>", {0, 0, 0}},
        {"no consumable CPUs here", false, 2, 1, true, "<>", {0, 0, 0}},
    };
    int jobnum = 820;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        consumable(k.machine_consumable);
        EXPECT_EQ(node2_->isConsumableCpusEnabled(), k.machine_consumable);
        const Snapshot before = snapshot();
        cmStep* s = step(jobnum++, k.tasks, k.per, k.affinity);
        LogCapture log(D_ALWAYS);
        file(s);
        EXPECT_EQ(text(cpu_->usedCpusBArray().getReal()), k.used);
        EXPECT_EQ(tasks_on_mcms(), k.mcm_tasks);
        // A step the machine cannot give a CPU set to every task says so.
        EXPECT_EQ(log.count("gets CPUs of their own for 3 of its 4 tasks of 2 CPUs on machine node2"),
                  k.tasks == 4 ? 1 : 0);
        requeue(s, Step::COMPLETED);
        EXPECT_EQ(snapshot(), before);
    }
}

// Two steps hold different CPUs; each gives back its own.
TEST_F(StepCpus, TwoStepsHoldDifferentCpusAndEachGivesBackItsOwn) {
    const Snapshot before = snapshot();
    cmStep* a = step(840, 2, 1, false);
    cmStep* b = step(841, 1, 2, false);
    file(a);
    file(b);
    EXPECT_EQ(text(cpu_->usedCpusBArray().getReal()), "<0-3>");
    requeue(a, Step::COMPLETED);
    EXPECT_EQ(text(cpu_->usedCpusBArray().getReal()), "<2-3>");
    cmStep* c = step(842, 2, 1, false);
    file(c);  // the CPUs a gave back
    EXPECT_EQ(text(cpu_->usedCpusBArray().getReal()), "<0-3>");
    requeue(b, Step::REMOVED);
    requeue(c, Step::COMPLETED);
    EXPECT_EQ(snapshot(), before);
}

}  // namespace
