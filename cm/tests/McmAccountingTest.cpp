// MCM accounting: how many task instances a machine's MCMs can host with
// each task's CPUs (and adapter) on one MCM, relaxed where the request only
// prefers it; the records handed out, the ideal check, a count below the
// least, the order of the multi-MCM selections, and the tasks counted on
// each MCM now and per virtual space.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "ClassRec.h"
#include "CmTestModel.h"
#include "LogCapture.h"
#include "McmAccounting.h"
#include "util/Adapter.h"

namespace {

BitArray range(int from, int to) {
    BitArray b;
    b.set_range(from, to);
    return b;
}

class McmAccounting : public ::testing::Test {
protected:
    void SetUp() override {
        m_ = std::make_unique<cmMachine>();
        m_->init("mcm.example");
        ResourceAmountTime::reset(1);
        VirtualWindow::last_interfering = -1;
    }
    void TearDown() override {
        for (RSetUsage* r : out_) delete r;
        ResourceAmountTime::reset(1);
        VirtualWindow::last_interfering = -1;
    }
    // `mcms` MCMs of `per` CPUs each; consumable CPUs when asked.
    void machine(int mcms, int per, bool consumable = true) {
        m_->set_cpus(mcms * per);
        if (consumable) m_->resources().insert(new WqResource("ConsumableCpus", mcms * per));
        cpu_ = std::make_unique<cmCpuManager>(m_.get());
        mgr_ = std::make_unique<cmMcmManager>(m_.get(), cpu_.get());
        for (int i = 0; i < mcms; ++i) mgr_->addMcm(range(i * per, i * per + per - 1));
    }
    McmReq request(int cpus, int memory, int adapter, int allocation = McmReq::ACCUMULATE) {
        McmReq r;
        r.cpus = cpus;
        r.memory = memory;
        r.adapter_affinity = adapter;
        r.allocation = allocation;
        return r;
    }
    // The MCM of each record's CPUs, in record order.
    std::vector<int> mcms_of_records() const {
        std::vector<int> v;
        for (RSetUsage* r : out_) v.push_back(r->cpu && !r->cpu->mcmIds().empty() ? r->cpu->mcmIds()[0] : -1);
        return v;
    }

    std::unique_ptr<cmMachine> m_;
    std::unique_ptr<cmCpuManager> cpu_;
    std::unique_ptr<cmMcmManager> mgr_;
    std::vector<RSetUsage*> out_;
    int spread_ = 0;
};

TEST_F(McmAccounting, RequiredAffinityFillsTheMcmsInOrderWithoutSpanningThem) {
    machine(3, 2);
    LogCapture log(D_FULLDEBUG);
    EXPECT_EQ(mgr_->check_usage(request(1, McmReq::MEM_REQ, McmReq::FLP_NONE), 5, 5, out_, nullptr, 0, spread_), 6);
    EXPECT_EQ(mcms_of_records(), (std::vector<int>{0, 0, 1, 1, 2}));
    EXPECT_EQ(String(*out_[2]->cpu), "<2>");
    EXPECT_EQ(spread_, -1);
    EXPECT_EQ(log.count("checkMultiMcmUsages"), 0);
}

TEST_F(McmAccounting, DistributeTakesTheShareFromEachMcm) {
    machine(4, 4);
    EXPECT_EQ(mgr_->check_usage(request(1, McmReq::MEM_REQ, McmReq::FLP_NONE, McmReq::DISTRIBUTE), 8, 8, out_, nullptr,
                                0, spread_),
              8);
    EXPECT_EQ(mcms_of_records(), (std::vector<int>{0, 0, 1, 1, 2, 2, 3, 3}));
}

TEST_F(McmAccounting, WithoutConsumableCpusTheFirstMcmTakesEverything) {
    machine(4, 4, false);
    EXPECT_EQ(mgr_->check_usage(request(1, McmReq::MEM_REQ, McmReq::FLP_NONE), 8, 8, out_, nullptr, 0, spread_), 8);
    EXPECT_EQ(mcms_of_records(), std::vector<int>(8, 0));
    EXPECT_EQ(String(*out_[7]->cpu), "<0-3>");
}

TEST_F(McmAccounting, PreferredMemoryAffinitySpansMcmsOnlyAfterTheSinglePassFailed) {
    machine(3, 1);
    LogCapture log(D_FULLDEBUG);
    EXPECT_EQ(mgr_->check_usage(request(2, McmReq::MEM_PREF, McmReq::FLP_NONE), 1, 1, out_, nullptr, 0, spread_), 1);
    EXPECT_EQ(spread_, -2);
    ASSERT_EQ(out_.size(), 1u);
    EXPECT_EQ(String(*out_[0]->cpu), "<0-1>");
    EXPECT_EQ(out_[0]->cpu->mcmIds(), (std::vector<int>{0, 1}));
    // The first three rounds are the strict single pass, the next three the
    // single pass again after the relaxation, then the pair {0, 1}.
    EXPECT_EQ(log.count("AFNT:#cmMcmManager#  selected mcms 0  in this round"), 2);
    EXPECT_EQ(log.count("AFNT:#cmMcmManager#  selected mcms 0 1  in this round"), 1);
}

TEST_F(McmAccounting, PreferredAdapterAffinityCountsTheAdaptersFirstThenTheCpus) {
    machine(2, 2);
    // Each MCM's adapters serve one instance.
    mgr_->setAdapterCheck(
        [](const AdapterReq*, int, std::vector<WqAdapterUsage*>& out, const std::vector<WqAdapter*>&, int when) {
            if (when == 0) out.push_back(new WqAdapterUsage);
            return 1;
        });
    EXPECT_EQ(mgr_->check_usage(request(1, McmReq::MEM_NONE, McmReq::FLP_PREF), 4, 4, out_, nullptr, 0, spread_), 4);
    ASSERT_EQ(out_.size(), 4u);
    EXPECT_NE(out_[0]->adapter, nullptr);
    EXPECT_NE(out_[1]->adapter, nullptr);
    EXPECT_EQ(out_[2]->adapter, nullptr);  // after the relaxation: CPUs only
    EXPECT_EQ(out_[3]->adapter, nullptr);
    EXPECT_EQ(mcms_of_records(), (std::vector<int>{0, 1, 0, 1}));
}

TEST_F(McmAccounting, TheIdealCheckWithoutRequiredAffinityDoesNotLook) {
    machine(2, 1);
    spread_ = 7;
    EXPECT_EQ(mgr_->check_usage(request(4, McmReq::MEM_PREF, McmReq::FLP_NONE), 1, 9, out_, nullptr, 1, spread_), 9);
    EXPECT_EQ(spread_, 7);
    EXPECT_TRUE(out_.empty());
    // Required memory affinity is looked at: no MCM has four CPUs.
    EXPECT_EQ(mgr_->check_usage(request(4, McmReq::MEM_REQ, McmReq::FLP_NONE), 1, 9, out_, nullptr, 1, spread_), 0);
}

TEST_F(McmAccounting, ACountBelowTheLeastLeavesTheRecordsAsTheyWere) {
    machine(1, 2);
    out_.push_back(new RSetUsage);
    LogCapture log(D_FULLDEBUG);
    EXPECT_EQ(mgr_->check_usage(request(1, McmReq::MEM_PREF, McmReq::FLP_NONE), 3, 4, out_, nullptr, 0, spread_), 0);
    EXPECT_EQ(out_.size(), 1u);
    EXPECT_EQ(spread_, -1);
    EXPECT_EQ(log.count("checkMultiMcmUsages"), 0);  // one MCM: never spanned
}

TEST_F(McmAccounting, CountingInAVirtualSpaceHandsNothingOut) {
    machine(2, 2);
    ResourceAmountTime::reset(2);
    ResourceAmountTime::currentVirtualSpace = 1;
    EXPECT_EQ(mgr_->check_usage(request(1, McmReq::MEM_REQ, McmReq::FLP_NONE), 1, 3, out_, nullptr, 0, spread_), 4);
    EXPECT_TRUE(out_.empty());
}

TEST_F(McmAccounting, CombinationsRunThroughThePairsThenTheTriples) {
    const std::vector<int> ids{0, 1, 2, 3};
    std::vector<int> sel{0, 1};
    std::vector<std::string> seen;
    do {
        seen.push_back(std::to_string(sel[0]) + std::to_string(sel[1]));
    } while (cmMcmManager::next_combination(ids, 0, sel, 0, 2));
    EXPECT_EQ(seen, (std::vector<std::string>{"01", "02", "03", "12", "13", "23"}));
    sel = {1, 2, 3};
    EXPECT_EQ(cmMcmManager::next_combination(ids, 0, sel, 0, 3), 0);
    sel = {0, 2, 3};
    EXPECT_EQ(cmMcmManager::next_combination(ids, 0, sel, 0, 3), 1);
    EXPECT_EQ(sel, (std::vector<int>{1, 2, 3}));
}

TEST_F(McmAccounting, TasksAreCountedOnTheFirstMcmOfTheirUsage) {
    machine(2, 2);
    ResourceAmountTime::reset(3);
    VirtualWindow::last_interfering = 1;
    CpuUsage spans(range(1, 2));
    const int ids[] = {1, 0};
    spans.addMcmIds(ids, ids + 2);
    CpuUsage none(range(0, 0));
    cmMcm* m1 = mgr_->getMCM(1);
    ASSERT_NE(m1, nullptr);
    LogCapture log(D_FULLDEBUG);
    mgr_->decreaseRealResources(&spans);
    mgr_->decreaseRealResources(&none);  // no MCM: nothing counted
    EXPECT_EQ(m1->tasksRunning().getReal(), 1);
    EXPECT_EQ(mgr_->getMCM(0)->tasksRunning().getReal(), 0);
    // Spaces up to the last interfering one see the task, the one after not.
    EXPECT_EQ(m1->tasksRunning().value(1), 1);
    EXPECT_EQ(m1->tasksRunning().value(2), 0);
    EXPECT_EQ(log.count("void cmMcm::decreaseRealResources(CpuUsage*): ptr"), 1);

    mgr_->initializeRequirementsOnResources();
    mgr_->increaseRequirementsOnResources(&spans);
    mgr_->increaseVirtualResourcesByRequirements();
    // Selector clear: the requirement is taken off spaces current .. last.
    EXPECT_EQ(m1->tasksRunning().value(0), 0);
    EXPECT_EQ(m1->tasksRunning().value(1), 0);
    EXPECT_EQ(m1->tasksRunning().value(2), 0);
    mgr_->decreaseVirtualResourcesByRequirements();
    EXPECT_EQ(m1->tasksRunning().value(1), 1);
    mgr_->increaseRealResources(&spans);
    for (int k = -1; k < 3; ++k) EXPECT_EQ(m1->tasksRunning().value(k), 0) << k;
    mgr_->initializeVirtualResources(0);
    EXPECT_EQ(m1->tasksRunning().change(2), 0);
}

TEST_F(McmAccounting, AnMcmShowsItsCpusInUse) {
    machine(2, 2);
    CpuUsage u(range(1, 2));
    cpu_->decreaseRealResources(&u);
    EXPECT_EQ(String(*mgr_->getMCM(0)), "<1>");
    EXPECT_EQ(String(*mgr_->getMCM(1)), "<2>");
}

}  // namespace
