// MCM accounting: how many task instances a machine's MCMs can host with
// each task's CPUs (and adapter) on one MCM, relaxed where the request only
// prefers it; the records handed out, the ideal check, a count below the
// least, the order of the multi-MCM selections, and the tasks counted on
// each MCM now and per virtual space.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "CmTestModel.h"
#include "LogCapture.h"
#include "records/Adapter.h"
#include "state/ClassRec.h"
#include "state/McmAccounting.h"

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

// One affinity adapter's answer: a requirement of another name or type
// gets nothing; an IP one needs no window; a user-space one needs its
// instances of windows per task, free now, in every interfering virtual
// space, or (the ideal answer) configured at all.
TEST(AffinityAdapter, AnAdapterServesTheTasksItsFreeWindowsHold) {
    ResourceAmountTime::reset(3);
    WqAdapter a;
    a.setAdapterName("en0");
    a.setNetworkType("sn_single");
    a.setInterfaceAddress("10.0.0.1");
    a.setWindows(5);
    a.holdWindows(1, "other.1.0");
    // Expected in space 2: two more held.
    a.changeWindowPlan(2, 2);
    const AdapterReq us("sn_single", "MPI", AdapterReq::NOT_SHARED, AdapterReq::US, 1, 2);
    const AdapterReq ip("en0", "MPI", AdapterReq::SHARED, AdapterReq::IP, 1, 1);
    const AdapterReq other("sn_double", "MPI", AdapterReq::SHARED, AdapterReq::US, 1, 1);
    struct Case {
        const char* what;
        const AdapterReq* req;
        int wanted, when, space, last;
        int served;
    };
    const std::vector<Case> cases = {
        {"not its network", &other, 4, 0, WqAdapter::REAL_SPACE, -1, 0},
        {"IP: every instance", &ip, 4, 0, WqAdapter::REAL_SPACE, -1, 4},
        {"windows free now: two tasks of two", &us, 4, 0, WqAdapter::REAL_SPACE, -1, 2},
        {"no more than wanted", &us, 1, 0, WqAdapter::REAL_SPACE, -1, 1},
        {"space 0 alone", &us, 4, 0, WqAdapter::VIRTUAL_SPACE, 0, 2},
        {"through space 2: windows for one task", &us, 4, 0, WqAdapter::VIRTUAL_SPACE, 2, 1},
        {"ideal: every window", &us, 4, 1, WqAdapter::VIRTUAL_SPACE, 2, 2},
        {"nothing wanted", &us, 0, 0, WqAdapter::REAL_SPACE, -1, 0},
    };
    for (const Case& c : cases) {
        std::vector<WqAdapterUsage*> out;
        EXPECT_EQ(a.check_affinity_usage(c.req, c.wanted, out, c.when, c.space, c.last), c.served) << c.what;
        // Usages only for an answer of now.
        EXPECT_EQ(static_cast<int>(out.size()), c.when == 0 ? c.served : 0) << c.what;
        for (WqAdapterUsage* u : out) delete u;
    }
    std::vector<WqAdapterUsage*> out;
    ASSERT_EQ(a.check_affinity_usage(&us, 2, out, 0, WqAdapter::REAL_SPACE), 2);
    // The windows past the one held, two per task; not shared as asked.
    EXPECT_EQ(out[0]->window, 1);
    EXPECT_EQ(out[1]->window, 3);
    EXPECT_EQ(out[1]->adapter_name, "en0");
    EXPECT_EQ(out[1]->interface_address, "10.0.0.1");
    EXPECT_EQ(out[1]->protocol, "MPI");
    EXPECT_EQ(out[1]->ip_mode, 0);
    EXPECT_EQ(out[1]->exclusive, 1);
    for (WqAdapterUsage* u : out) delete u;
    out.clear();
    ASSERT_EQ(a.check_affinity_usage(&ip, 1, out, 0, WqAdapter::REAL_SPACE), 1);
    EXPECT_EQ(out[0]->window, -1);
    EXPECT_EQ(out[0]->ip_mode, 1);
    for (WqAdapterUsage* u : out) delete u;
    // The adapter itself is as it was.
    EXPECT_EQ(a.windowsHeld(), 1);
    ResourceAmountTime::reset(1);
}

// The machine asks an MCM's adapters in their order until together they
// serve the instances wanted; the first is always asked, an empty list
// serves nothing. Without a check of its own the MCM manager asks them so.
TEST_F(McmAccounting, TheMcmsAdaptersAreAskedInTurnUntilTheyServeEnough) {
    auto adapter = [](const char* name, int windows) {
        auto* a = new WqAdapter;
        a->setAdapterName(name);
        a->setNetworkType("sn_single");
        a->setWindows(windows);
        return a;
    };
    WqAdapter* en0 = adapter("en0", 1);
    WqAdapter* en1 = adapter("en1", 2);
    WqAdapter* en2 = adapter("en2", 4);
    m_->adapters().insert(en0);
    m_->adapters().insert(en1);
    m_->adapters().insert(en2);
    const AdapterReq us("sn_single", "MPI", AdapterReq::SHARED, AdapterReq::US, 1, 1);
    std::vector<WqAdapterUsage*> out;
    EXPECT_EQ(m_->checkAffinityAdapterUsage(&us, 3, out, {}, 0), 0);
    // en0 and en1 serve three; en2 is not asked.
    EXPECT_EQ(m_->checkAffinityAdapterUsage(&us, 3, out, {en0, en1, en2}, 0), 3);
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[0]->adapter_name, "en0");
    EXPECT_EQ(out[2]->adapter_name, "en1");
    for (WqAdapterUsage* u : out) delete u;
    out.clear();
    // Each is asked for all that is wanted: en2 alone serves it whole.
    EXPECT_EQ(m_->checkAffinityAdapterUsage(&us, 1, out, {en2, en0}, 1), 1);
    EXPECT_TRUE(out.empty());

    // Through the MCM check: MCM 0 holds en0 (one window), MCM 1 en1 (two).
    machine(2, 2);
    mgr_->getMCM(0)->adapters().push_back(en0);
    mgr_->getMCM(1)->adapters().push_back(en1);
    McmReq r = request(1, McmReq::MEM_NONE, McmReq::FLP_REQ);
    r.adapter = &us;
    EXPECT_EQ(mgr_->check_usage(r, 3, 3, out_, nullptr, 0, spread_), 3);
    ASSERT_EQ(out_.size(), 3u);
    EXPECT_EQ(mcms_of_records(), (std::vector<int>{0, 1, 1}));
    std::vector<std::string> names;
    for (RSetUsage* u : out_) names.push_back(u->adapter ? u->adapter->adapter_name.c_str() : "-");
    EXPECT_EQ(names, (std::vector<std::string>{"en0", "en1", "en1"}));
}

}  // namespace
