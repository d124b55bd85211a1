// CPU accounting: how many tasks fit on a machine's free CPUs and which
// CPUs each gets, the ideal check, a machine without consumable CPUs, the
// requirement test, and the used-CPU sets moving now and per virtual space.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "CmTestModel.h"
#include "LogCapture.h"
#include "state/ClassRec.h"
#include "state/CpuAccounting.h"

namespace {

// Builds a set from CPU numbers, so a test can name CPUs in any order; an empty list gives an
// empty set.
BitArray cpus(std::initializer_list<int> l) {
    BitArray b;
    for (int c : l) b.set(c);
    return b;
}

// Renders a set the way the expectations spell it: a run as "<0-1>", a single CPU as "<4>", the
// empty set as "<>". The characters are copied into the std::string before the temporary String is
// destroyed.
std::string text(const BitArray& b) {
    return String(b).c_str();
}

// Fixture with a machine of six CPUs, 0 to 5. The machine starts without the ConsumableCpus
// resource, so a test that needs CPUs to be counted calls consumable() first.
class CpuAccounting : public ::testing::Test {
protected:
    void SetUp() override {
        m_ = std::make_unique<cmMachine>();
        m_->init("cpus.example");
        m_->set_cpus(6);
        // The virtual space count and last_interfering are static and outlive a test, so they are
        // set here and put back in TearDown; otherwise one test's window would leak into the next.
        ResourceAmountTime::reset(1);
        VirtualWindow::last_interfering = -1;
    }
    void TearDown() override {
        // The usages that check_usage puts in out_ belong to the test, which has to delete them.
        for (CpuUsage* u : out_) delete u;
        ResourceAmountTime::reset(1);
        VirtualWindow::last_interfering = -1;
    }
    void consumable() { m_->resources().insert(new WqResource("ConsumableCpus", 6)); }
    std::vector<std::string> texts() const {
        std::vector<std::string> v;
        for (CpuUsage* u : out_) v.push_back(text(u->cpuBArray()));
        return v;
    }

    std::unique_ptr<cmMachine> m_;
    std::vector<CpuUsage*> out_;
};

TEST_F(CpuAccounting, TheMachineOffersItsCpusAndKnowsWhetherTheyAreConsumable) {
    cmCpuManager mgr(m_.get());
    EXPECT_EQ(text(mgr.availCpusBArray()), "<0-5>");
    EXPECT_FALSE(mgr.isConsumableCpusEnabled());
    consumable();
    EXPECT_TRUE(mgr.isConsumableCpusEnabled());
}

TEST_F(CpuAccounting, FreeCpusAreHandedOutInAscendingGroups) {
    consumable();
    cmCpuManager mgr(m_.get());
    // availCpusBArray() gives access to the manager's own set, so this assignment takes CPU 4 away
    // and leaves a gap.
    mgr.availCpusBArray() = cpus({0, 1, 2, 3, 5});
    struct Case {
        int least;
        int space;
        int result;
        std::vector<std::string> usages;
    } cases[] = {
        {1, 0, 2, {"<0-1>", "<2-3>"}},  // CPU 5 alone makes no task
        {3, 0, 0, {}},                  // fewer than the least
        {1, 1, 2, {}},                  // a virtual space counts only
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("least " + std::to_string(c.least) + " space " + std::to_string(c.space));
        // Two spaces, because the last case works in space 1.
        ResourceAmountTime::reset(2);
        ResourceAmountTime::currentVirtualSpace = c.space;
        out_.clear();
        // Five free CPUs at two per task make two tasks, below the limit of three. With a least of
        // 3 those two are not enough, so the result is 0 rather than 2.
        EXPECT_EQ(mgr.check_usage(2, c.least, 3, out_, nullptr, 0), c.result);
        EXPECT_EQ(texts(), c.usages);
        for (CpuUsage* u : out_) delete u;
        // Emptied after the deletes, or TearDown would delete the same usages again.
        out_.clear();
    }
}

TEST_F(CpuAccounting, CpusInUseAndTheMaskNarrowTheCount) {
    consumable();
    cmCpuManager mgr(m_.get());
    CpuUsage running(cpus({0, 1}));
    // "Decrease" refers to what is free: the used set grows by CPUs 0 and 1.
    mgr.decreaseRealResources(&running);
    BitArray mask = cpus({0, 1, 2, 3});
    // CPUs 2 to 5 are free and the mask keeps 2 and 3, so two one-CPU tasks fit although four are
    // allowed.
    EXPECT_EQ(mgr.check_usage(1, 1, 4, out_, &mask, 0), 2);
    EXPECT_EQ(texts(), (std::vector<std::string>{"<2>", "<3>"}));
}

TEST_F(CpuAccounting, TheIdealCheckIgnoresWhatIsInUse) {
    consumable();
    cmCpuManager mgr(m_.get());
    CpuUsage all(cpus({0, 1, 2, 3, 4, 5}));
    mgr.decreaseRealResources(&all);
    EXPECT_EQ(mgr.check_usage(2, 1, 3, out_, nullptr, 0), 0);
    // The last argument 1 asks for the ideal check: six CPUs at two per task give 3 even with all
    // of them busy, and out_ stays empty. Under the mask, three CPUs give 1.
    EXPECT_EQ(mgr.check_usage(2, 1, 5, out_, nullptr, 1), 3);
    BitArray mask = cpus({0, 1, 2});
    EXPECT_EQ(mgr.check_usage(2, 1, 5, out_, &mask, 1), 1);
    // A task that needs no CPUs is bounded only by the limit of five.
    EXPECT_EQ(mgr.check_usage(0, 1, 5, out_, &mask, 1), 5);
    EXPECT_TRUE(out_.empty());
    EXPECT_EQ(mgr.check_usage(2, 1, 5, out_, nullptr, 2), 0);  // no such service time
}

TEST_F(CpuAccounting, WithoutConsumableCpusEveryTaskFitsAndCarriesTheMaskedSet) {
    cmCpuManager mgr(m_.get());
    // CPU 9 is not on the machine, so it drops out of the resulting set. The tasks ask for four
    // CPUs each, yet all three fit and share the same two.
    BitArray mask = cpus({4, 5, 9});
    EXPECT_EQ(mgr.check_usage(4, 1, 3, out_, &mask, 0), 3);
    EXPECT_EQ(texts(), (std::vector<std::string>{"<4-5>", "<4-5>", "<4-5>"}));
}

TEST_F(CpuAccounting, ARequirementOnCpusInUseCannotBeScheduled) {
    consumable();
    cmCpuManager mgr(m_.get());
    CpuUsage busy(cpus({0, 1}));
    CpuUsage idle(cpus({2, 3}));
    mgr.decreaseRealResources(&busy);
    mgr.initializeVirtualResources(0);
    mgr.initializeRequirementsOnResources();
    mgr.increaseRequirementsOnResources(&busy);
    mgr.increaseRequirementsOnResources(&idle);
    LogCapture log(D_FULLDEBUG);
    // The requirement on CPUs 0 and 1 overlaps the used set, while 2 and 3 do not.
    EXPECT_FALSE(mgr.test_schedule_with_requirements(&busy));
    EXPECT_TRUE(mgr.test_schedule_with_requirements(&idle));
    EXPECT_EQ(log.count("AFNT #cmCpuManager# Boolean cmCpuManager::test_schedule_with_requirements(CpuUsage*):  "
                        "used_common_cpus = <0-1>"),
              1);
    mgr.decreaseRequirementsOnResources(&busy);
    // CPUs 0 and 1 are still in use here; with their requirement withdrawn there is no overlap
    // left to refuse.
    EXPECT_TRUE(mgr.test_schedule_with_requirements(&busy));
}

TEST_F(CpuAccounting, ARequirementChangesExactlyTheInterferingSpaces) {
    cmCpuManager mgr(m_.get());
    ResourceAmountTime::reset(4);
    mgr.initializeVirtualResources(0);
    CpuUsage u(cpus({4}));
    mgr.initializeRequirementsOnResources();
    mgr.increaseRequirementsOnResources(&u);
    struct Case {
        // Both ends are inclusive: 1 to 1 changes one space, 1 to 2 changes two.
        int cur, last;
        std::vector<std::string> spaces;
    } cases[] = {
        {1, 1, {"<>", "<4>", "<>", "<>"}},
        {1, 2, {"<>", "<4>", "<4>", "<>"}},
    };
    for (const Case& c : cases) {
        ResourceAmountTime::currentVirtualSpace = c.cur;
        VirtualWindow::last_interfering = c.last;
        mgr.increaseVirtualResourcesByRequirements();
        std::vector<std::string> got;
        for (int k = 0; k < 4; ++k) got.push_back(text(mgr.usedCpusBArray().value(k)));
        EXPECT_EQ(got, c.spaces);
        // Undoes the increase over the same window, so the next case starts from empty sets.
        mgr.decreaseVirtualResourcesByRequirements();
        for (int k = 0; k < 4; ++k) EXPECT_EQ(text(mgr.usedCpusBArray().value(k)), "<>") << k;
    }
}

TEST_F(CpuAccounting, ATaskStartsAndEndsNowAndUpToTheLastInterferingSpace) {
    cmCpuManager mgr(m_.get());
    ResourceAmountTime::reset(3);
    // The window covers spaces 0 and 1 of the three, leaving space 2 to show where the change
    // stops.
    VirtualWindow::last_interfering = 1;
    mgr.initializeVirtualResources(0);
    CpuUsage u(cpus({2, 3}));
    LogCapture log(D_FULLDEBUG);
    mgr.decreaseRealResources(&u);
    EXPECT_EQ(text(mgr.usedCpusBArray().getReal()), "<2-3>");
    EXPECT_EQ(text(mgr.usedCpusBArray().value(0)), "<2-3>");
    EXPECT_EQ(text(mgr.usedCpusBArray().value(1)), "<2-3>");
    EXPECT_EQ(text(mgr.usedCpusBArray().value(2)), "<>");  // after the window
    EXPECT_EQ(log.count("AFNT #cmCpuManager# virtual void cmCpuManager::decreaseRealResources(CpuUsage*):  "
                        "_used_cpus_ba( virtual= <2-3>"),
              1);
    mgr.increaseRealResources(&u);
    for (int k = -1; k < 3; ++k) EXPECT_EQ(text(mgr.usedCpusBArray().value(k)), "<>") << k;
}

}  // namespace
