// A machine's CPU and MCM managers: made by the factories a daemon
// registers, the available CPUs following the machine's CPU count, whether
// the machine has consumable CPUs, its MCMs by identifier, and the text of
// a list of CPU usages.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/SimpleVector.h"
#include "records/Adapter.h"
#include "records/CpuManager.h"
#include "records/Machine.h"

namespace {

// Compares sets by their printed form: an empty set reads "<>" and CPUs 0 to 3 read "<0-3>". The
// characters are copied into the std::string before the temporary String is destroyed.
std::string text(const BitArray& b) {
    return String(b).c_str();
}

BitArray cpus(std::initializer_list<int> l) {
    BitArray b;
    for (int c : l) b.set(c);
    return b;
}

// Tagged kinds change nothing in the CPU manager or the MCM; their type alone lets a dynamic_cast
// tell whether the registered factory made an object.
class TaggedCpuManager : public CpuManager {};
class TaggedMcmManager : public McmManager {
public:
    // Answers 1 for "sn0" alone, so the same question put to a machine shows whether it reaches
    // this manager. The name must not be null, since a std::string is built from it.
    int getDeviceMcmId(const char* device) override { return std::string(device) == "sn0" ? 1 : -1; }
};
class TaggedMcm : public WqMcm {};

CpuManager* tagged_cpu() {
    return new TaggedCpuManager;
}
McmManager* tagged_mcm_manager() {
    return new TaggedMcmManager;
}
WqMcm* tagged_mcm() {
    return new TaggedMcm;
}

class Managers : public ::testing::Test {
protected:
    // Registrations are static, not tied to a machine, so they would outlast the test that made
    // them and give tagged objects to tests that expect the plain ones.
    void TearDown() override {
        CpuManager::registerAlloc(nullptr);
        McmManager::registerAlloc(nullptr);
        WqMcm::registerAlloc(nullptr);
    }
};

TEST_F(Managers, TheRecordKindsAreTheLibrarys) {
    CpuManager c;
    McmManager m;
    WqMcm u;
    EXPECT_EQ(c.sub_type(), 123);
    // Both managers carry record number 123, so sub_type() alone cannot tell one from the other.
    EXPECT_EQ(m.sub_type(), 123);
    EXPECT_EQ(u.sub_type(), 125);
    EXPECT_STREQ(c.type_name(), "CpuManager");
    EXPECT_STREQ(u.type_name(), "WqMcm");
}

TEST_F(Managers, AMachineGetsTheRegisteredKindsOnce) {
    WqMachine plain;
    EXPECT_EQ(dynamic_cast<TaggedCpuManager*>(plain.cpuManager()), nullptr);
    EXPECT_EQ(plain.getDeviceMcmId("sn0"), -1);  // the library knows no device's MCM

    CpuManager::registerAlloc(&tagged_cpu);
    McmManager::registerAlloc(&tagged_mcm_manager);
    WqMcm::registerAlloc(&tagged_mcm);
    // A second machine is needed: the first was asked for its manager before the factories were
    // registered, and a manager once made is kept, as the repeated call below shows.
    WqMachine m;
    CpuManager* c = m.cpuManager();
    ASSERT_NE(dynamic_cast<TaggedCpuManager*>(c), nullptr);
    EXPECT_EQ(m.cpuManager(), c);
    EXPECT_EQ(c->machine(), &m);
    McmManager* mm = m.mcmManager();
    ASSERT_NE(dynamic_cast<TaggedMcmManager*>(mm), nullptr);
    EXPECT_EQ(mm->machine(), &m);
    EXPECT_EQ(m.getDeviceMcmId("sn0"), 1);
    EXPECT_EQ(m.getDeviceMcmId("sn9"), -1);
    EXPECT_NE(dynamic_cast<TaggedMcm*>(mm->addMcm(cpus({0}))), nullptr);
}

TEST_F(Managers, TheAvailableCpusFollowTheMachinesCountAndTheUsedOnesStay) {
    WqMachine m;
    EXPECT_EQ(text(m.cpuManager()->availCpusBArray()), "<>");
    m.set_cpus(4);
    EXPECT_EQ(text(m.cpuManager()->availCpusBArray()), "<0-3>");
    m.cpuManager()->usedCpusBArray().setReal(cpus({1}));
    // Available CPUs come from the count alone: with 6 CPUs the set is <0-5>, still including CPU
    // 1, which is in use.
    m.set_cpus(6);
    EXPECT_EQ(text(m.cpuManager()->availCpusBArray()), "<0-5>");
    EXPECT_EQ(text(m.cpuManager()->usedCpusBArray().getReal()), "<1>");
    m.set_cpus(2);
    EXPECT_EQ(text(m.cpuManager()->availCpusBArray()), "<0-1>");
}

TEST_F(Managers, ConsumableCpusAreEnabledByTheMachinesResource) {
    struct Case {
        const char* resource;  // null: none
        bool enabled;
        long long total;
    };
    // The name matches without regard to case, and a total of 0 counts as not enabled.
    const Case cases[] = {{nullptr, false, 0},
                          {"ConsumableMemory", false, 4},
                          {"ConsumableCpus", true, 4},
                          {"consumablecpus", true, 4},
                          {"ConsumableCpus", false, 0}};  // no longer configured
    for (const Case& k : cases) {
        SCOPED_TRACE(k.resource ? k.resource : "(none)");
        WqMachine m;
        if (k.resource) m.resources().insert(new WqResource(k.resource, k.total));
        EXPECT_EQ(m.isConsumableCpusEnabled(), k.enabled);
        EXPECT_EQ(m.cpuManager()->isConsumableCpusEnabled(), k.enabled);
    }
    // With no machine behind it, the manager must answer false.
    CpuManager alone;
    EXPECT_FALSE(alone.isConsumableCpusEnabled());
}

TEST_F(Managers, McmsAreNumberedInListOrder) {
    McmManager mm;
    EXPECT_EQ(mm.getMCM(0), nullptr);
    WqMcm* a = mm.addMcm(cpus({0, 1}));
    WqMcm* b = mm.addMcm(cpus({2, 3}));
    EXPECT_EQ(mm.mcmCount(), 2);
    EXPECT_EQ(a->mcmId(), 0);
    EXPECT_EQ(b->mcmId(), 1);
    EXPECT_EQ(mm.getMCM(1), b);
    // Identifiers run from 0 to count - 1, so with two MCMs both 2 and -1 give null.
    EXPECT_EQ(mm.getMCM(2), nullptr);
    EXPECT_EQ(mm.getMCM(-1), nullptr);
    EXPECT_EQ(text(b->cpus()), "<2-3>");
    EXPECT_EQ(b->manager(), &mm);
    EXPECT_TRUE(*a < *b);
    EXPECT_FALSE(*b < *a);
}

TEST_F(Managers, AListOfCpuUsagesReadsAsTheirSetsEachFollowedByABlank) {
    CpuUsage a(cpus({0, 1})), b(cpus({4}));
    const int ids[] = {2, 3};
    b.addMcmIds(ids, ids + 2);
    EXPECT_EQ(b.mcmIds(), (std::vector<int>{2, 3}));
    // The MCM identifiers 2 and 3 given to b do not show in the text; an empty list gives an empty
    // text, with no blank.
    EXPECT_EQ(std::string(cntr_ptr_string(std::vector<CpuUsage*>{&a, &b}).c_str()), "<0-1> <4> ");
    EXPECT_EQ(std::string(cntr_ptr_string(std::vector<CpuUsage*>{}).c_str()), "");
    EXPECT_EQ(std::string(cntr_string({0, 1}).c_str()), "0 1 ");
}

TEST_F(Managers, AnRSetUsageOwnsItsCpuAndAdapterUsages) {
    auto* r = new RSetUsage;
    r->cpu = new CpuUsage(cpus({1}));
    r->adapter = new WqAdapterUsage;
    delete r;  // the sanitizer builds see a leak or a double free
    RSetUsage empty;
    EXPECT_EQ(empty.cpu, nullptr);
    EXPECT_EQ(empty.adapter, nullptr);
}

}  // namespace
