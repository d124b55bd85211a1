// What a step that the backfill cycle starts holds of its machine: its
// consumable resources (a machine's and the cluster's floating licence),
// its CPUs of its own, its adapter windows and its place in the machine's
// counters, taken once when the cycle places it, not again when the
// collection dispatches it, its start daemon reports it running or a later
// cycle looks at it; given back once at its end, whichever end it is, so
// that the next step takes them. Every virtual space is as before then.
#include <gtest/gtest.h>

#include <string>

#include "HardFixture.h"
#include "records/Adapter.h"
#include "state/FloatingResources.h"

namespace {

constexpr long long kMb = 1LL << 20;

class HardCharges : public HardFixture {
protected:
    HardCharges() : HardFixture("hc") {}
    std::string extra_config() override { return "SCHEDULE_BY_RESOURCES = ConsumableMemory ConsumableCpus Licenses\n"; }
    void SetUp() override {
        HardFixture::SetUp();
        if (HasFatalFailure()) return;
        // The clock moves on here: the daemon's timer queues (the removal of
        // ended jobs) stay still, so that the steps are the test's alone.
        d_.run_timer_queues(0);
        d_.update_queues.p();
        d_.floating.configure("Licenses(3)", {"ALL"});
        d_.update_queues.v();
        m_ = machines_[0];
        m_->lock("test");
        m_->set_cpus(2);  // the CPUs the start daemon reports: the sets are taken from them
        m_->set_configured_resources("ConsumableMemory(300 mb) ConsumableCpus(2)");
        d_.floating.mark(m_->resources());
        if (!m_->get_adapter("hc0")) {
            auto* a = new WqAdapter;
            a->setAdapterName("hc0");
            a->setNetworkType("sn_hc");
            a->setWindows(3);
            m_->adapters().insert(a);
        }
        m_->unlock("test");
        mem_ = m_->get_resource("ConsumableMemory");
        cpus_ = m_->get_resource("ConsumableCpus");
        lic_ = d_.floating.get("Licenses");
        win_ = m_->get_adapter("hc0");
    }
    void TearDown() override {
        m_->lock("test");
        m_->set_configured_resources("");
        m_->unlock("test");
        d_.update_queues.p();
        d_.floating.configure("", {"ALL"});
        d_.update_queues.v();
        HardFixture::TearDown();
    }
    // A step of one task on one machine asking for 200 MB, a CPU, two
    // licences and a window: only m_ has the memory, and two such steps
    // would overdraw it (and the licences).
    cmStep* asking() {
        cmStep* s = step(1, 60, 100);
        Task* t = s->nodes()[0]->tasks()[0];
        t->addResourceReq("ConsumableMemory", 200ULL << 20);
        t->addResourceReq("ConsumableCpus", 1);
        t->addResourceReq("Licenses", 2);
        s->adapterReqs().insert(new AdapterReq("sn_hc", "MPI", AdapterReq::SHARED, AdapterReq::US, 1, 1));
        return s;
    }
    // What `s` holds on m_ is one step's worth, and m_ counts it once.
    void expect_held_once(cmStep* s) {
        EXPECT_EQ(mem_->usage(s->id()), 200 * kMb);
        EXPECT_EQ(mem_->used(), 200 * kMb);
        EXPECT_EQ(cpus_->used(), 1);
        EXPECT_EQ(lic_->usage(s->id()), 2);
        EXPECT_EQ(lic_->used(), 2);
        EXPECT_EQ(win_->windowsHeldBy(s->id()), 1);
        EXPECT_EQ(win_->freeWindows(), 2);
        EXPECT_EQ(m_->steps_running.getReal(), 1);
        EXPECT_EQ(m_->tasks_running.getReal(), 1);
        EXPECT_EQ(m_->get_runclass(cls_)->count.getReal(), 1);
    }
    // The start daemon reports the step running.
    void running(cmStep* s) {
        d_.update_queues.p();
        d_.dequeue_step(s);
        s->change_state(Step::RUNNING);
        d_.enqueue_step(s);
        d_.update_queues.v();
    }
    void end_as(cmStep* s, int state) {
        d_.update_queues.p();
        d_.dequeue_step(s);
        s->change_state(state);
        d_.enqueue_step(s);
        d_.update_queues.v();
    }

    cmMachine* m_ = nullptr;
    WqResource* mem_ = nullptr;
    WqResource* cpus_ = nullptr;
    WqResource* lic_ = nullptr;
    WqAdapter* win_ = nullptr;
};

TEST_F(HardCharges, AStepTheCycleStartsIsChargedOnceAndGivesBackOnceWhicheverWayItEnds) {
    ASSERT_NE(mem_, nullptr);
    ASSERT_NE(cpus_, nullptr);
    ASSERT_NE(lic_, nullptr);
    ASSERT_NE(win_, nullptr);
    struct End {
        const char* how;
        int state;
    };
    const End ends[] = {{"completed", Step::COMPLETED}, {"cancelled", Step::REMOVED}, {"vacated", Step::IDLE}};
    cmStep* now = asking();
    cycle();
    ASSERT_TRUE(started(now)) << message(now);
    EXPECT_EQ(now->run_mach()[0], m_);
    for (const End& e : ends) {
        SCOPED_TRACE(e.how);
        expect_held_once(now);
        cmStep* next = asking();
        // Neither the report of the start nor further cycles charge again,
        // and the next step, which would overdraw, waits.
        running(now);
        now->increment_count();
        for (int i = 0; i < 2; ++i) {
            clock_.advance_ms(1000);
            cycle();
            EXPECT_FALSE(started(next)) << "cycle " << i;
        }
        expect_held_once(now);
        EXPECT_EQ(mem_->usage(next->id()), 0);

        end_as(now, e.state);
        EXPECT_EQ(mem_->used(), 0);
        EXPECT_EQ(cpus_->used(), 0);
        EXPECT_EQ(lic_->used(), 0);
        EXPECT_EQ(win_->freeWindows(), 3);
        EXPECT_EQ(m_->steps_running.getReal(), 0);
        EXPECT_EQ(m_->tasks_running.getReal(), 0);
        EXPECT_EQ(m_->get_runclass(cls_)->count.getReal(), 0);
        for (int k = 0; k < ResourceAmountTime::numberVirtualSpaces; ++k) {
            EXPECT_EQ(mem_->usedIn(k), 0) << "space " << k;
            EXPECT_EQ(lic_->usedIn(k), 0) << "space " << k;
            EXPECT_EQ(m_->tasks_running.value(k), 0) << "space " << k;
        }
        // Given back once: a second give-back finds nothing.
        d_.update_queues.p();
        now->decrement_count();
        d_.update_queues.v();
        EXPECT_EQ(mem_->used(), 0);
        EXPECT_EQ(m_->steps_running.getReal(), 0);
        if (e.state == Step::IDLE) end_as(now, Step::REMOVED);  // it would run again: out of the way

        clock_.advance_ms(1000);
        cycle();
        ASSERT_TRUE(started(next)) << "the next step takes what came back";
        now = next;
    }
    expect_held_once(now);
    complete(now);
    EXPECT_EQ(mem_->used(), 0);
    EXPECT_EQ(lic_->used(), 0);
    EXPECT_EQ(win_->freeWindows(), 3);
}

}  // namespace
