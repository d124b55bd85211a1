// The steps behind the machine-information handlers, without a connection:
// a machine record is taken only when it names the machine that sent it
// (anything else, undecodable bytes included, is refused and changes
// nothing); the shutdowns and the reset move the daemons' states; a fenced
// schedule daemon's reset is discarded.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "CmTestModel.h"
#include "LogCapture.h"
#include "net/TransactionCodes.h"
#include "receive/MachineInfoTransactions.h"
#include "records/Adapter.h"
#include "trans/BodiesSchedd.h"

namespace {

class MachineInfo : public ::testing::Test {
protected:
    void SetUp() override {
        m_ = new cmMachine;
        m_->init("probe.example");
        m_->set_address("127.0.0.9");
        cm_test_model().calls.clear();
    }
    void TearDown() override { delete m_; }
    cmMachine* m_ = nullptr;
};

// The record of a machine named `name` ("" for none), as a daemon encodes it.
struct Record {
    wq::ScheddInfoBody body;
    explicit Record(const char* name) {
        WqMachine* w = new WqMachine;
        if (*name) w->init(name);
        w->set_cpus(6);
        EXPECT_EQ(body.set_machine(w, wq::TC_StartdInfo), 1);
        delete w;
    }
    ~Record() { body.release(); }
};

TEST_F(MachineInfo, OnlyARecordNamingTheSenderItselfIsTaken) {
    struct Case {
        const char* named;
        bool taken;
        const char* line;
    };
    const Case cases[] = {
        {"probe.example", true, "Startd on machine probe.example is up"},
        {"PROBE.example", true, "Startd on machine probe.example is up"},
        {"other.example", false,
         "A start daemon's machine record for machine \"other.example\" sent by machine probe.example (127.0.0.9) is "
         "refused."},
        {"", false,
         "A start daemon's machine record for machine \"\" sent by machine probe.example (127.0.0.9) is "
         "refused."},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.named);
        TearDown();  // a fresh machine for each case
        SetUp();
        Record r(k.named);
        LogCapture log;
        EXPECT_EQ(wq::cm_startd_info(*m_, r.body.record), k.taken ? 1 : 0);
        EXPECT_EQ(log.count(k.line), 1);
        EXPECT_EQ(m_->has(MACH_STARTD_UP), k.taken);
        EXPECT_EQ(m_->cpus(), k.taken ? 6 : 0);
        EXPECT_EQ(m_->name(), "probe.example");
    }
}

// The daemon's report says what the machine is; what steps hold of its
// consumable resources and adapter windows is counted here and stays,
// whatever resources or holdings the report's copy carries.
TEST_F(MachineInfo, AReportKeepsWhatStepsHoldOnTheMachine) {
    m_->set_configured_resources("ConsumableMemory(100)");
    ASSERT_TRUE(m_->get_resource("ConsumableMemory")->consume(60LL << 20, "probe.1.0"));
    auto* a = new WqAdapter;
    a->setAdapterName("en0");
    a->setWindows(4);
    ASSERT_TRUE(a->holdWindows(3, "probe.1.0"));
    m_->adapters().insert(a);

    wq::ScheddInfoBody body;
    WqMachine* w = new WqMachine;
    w->init("probe.example");
    w->resources().insert(new WqResource("ConsumableMemory", 1));  // the daemon's word on totals: not taken
    for (const char* n : {"en0", "en1"}) {
        auto* r = new WqAdapter;
        r->setAdapterName(n);
        r->setWindows(8);
        w->adapters().insert(r);
    }
    ASSERT_EQ(body.set_machine(w, wq::TC_StartdInfo), 1);
    delete w;
    EXPECT_EQ(wq::cm_startd_info(*m_, body.record), 1);
    body.release();

    WqResource* mem = m_->get_resource("ConsumableMemory");
    ASSERT_NE(mem, nullptr);
    EXPECT_EQ(mem->total(), 100LL << 20);
    EXPECT_EQ(mem->usage("probe.1.0"), 60LL << 20);
    ASSERT_EQ(m_->adapters().size(), 2);
    WqAdapter* en0 = m_->get_adapter("en0");
    ASSERT_NE(en0, nullptr);
    EXPECT_EQ(en0->windows(), 8);  // as reported
    EXPECT_EQ(en0->windowsHeldBy("probe.1.0"), 3);
    EXPECT_EQ(en0->freeWindows(), 5);
    EXPECT_EQ(m_->get_adapter("en1")->freeWindows(), 8);
}

// ConsumableCpus and ConsumableMemory configured as ALL take the figures
// of every report (memory reported in megabytes, counted in bytes); a
// figure the start daemon does not know (-1) gives 0. Held to the report,
// a configured amount above it is lowered to it; otherwise it stays. What
// a step holds stays held whatever the total becomes.
TEST_F(MachineInfo, ResourcesGivenAsAllFollowEveryReportAndHeldOnesAreLoweredToIt) {
    struct Report {
        int cpus;
        long long memory_mb;
        long long cpus_total;
        long long memory_total;  // bytes
    };
    struct Case {
        const char* name;
        const char* configured;
        bool held;
        std::vector<Report> reports;
        bool logged_all;
    };
    constexpr long long kMb = 1LL << 20;
    const Case cases[] = {
        {"both ALL",
         "ConsumableCpus(ALL) ConsumableMemory(all)",
         false,
         {{6, 2048, 6, 2048 * kMb}, {8, 1024, 8, 1024 * kMb}, {-1, -1, 0, 0}, {4, 512, 4, 512 * kMb}},
         true},
        {"configured, not held",
         "ConsumableCpus(16) ConsumableMemory(4 gb)",
         false,
         {{6, 2048, 16, 4096 * kMb}, {-1, -1, 16, 4096 * kMb}},
         false},
        {"configured, held",
         "ConsumableCpus(16) ConsumableMemory(4 gb)",
         true,
         {{6, 2048, 6, 2048 * kMb}, {8, 4096, 6, 2048 * kMb}},
         false},
        {"below the report, held", "ConsumableCpus(2) ConsumableMemory(100)", true, {{6, 2048, 2, 100 * kMb}}, false},
        {"ALL and held",
         "ConsumableCpus(ALL) ConsumableMemory(1 gb)",
         true,
         {{6, 512, 6, 512 * kMb}, {3, 2048, 3, 512 * kMb}},
         true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        TearDown();
        SetUp();
        m_->set_configured_resources(k.configured, k.held);
        WqResource* cpus = m_->get_resource("ConsumableCpus");
        WqResource* mem = m_->get_resource("ConsumableMemory");
        ASSERT_NE(cpus, nullptr);
        ASSERT_NE(mem, nullptr);
        ASSERT_EQ(cpus->consume(1, "probe.1.0"), 1);
        LogCapture log(D_ALWAYS | D_FULLDEBUG);
        for (const Report& r : k.reports) {
            SCOPED_TRACE(r.cpus);
            wq::ScheddInfoBody body;
            WqMachine* w = new WqMachine;
            w->init("probe.example");
            w->set_cpus(r.cpus);
            w->set_real_memory(r.memory_mb);
            ASSERT_EQ(body.set_machine(w, wq::TC_StartdInfo), 1);
            delete w;
            EXPECT_EQ(wq::cm_startd_info(*m_, body.record), 1);
            body.release();
            EXPECT_EQ(cpus->total(), r.cpus_total);
            EXPECT_EQ(mem->total(), r.memory_total);
            EXPECT_EQ(cpus->usage("probe.1.0"), 1);
        }
        const bool logged =
            log.count("The ALL reserved word was specified. Setting initial resource value for ConsumableCpus") > 0;
        EXPECT_EQ(logged, k.logged_all);
    }
}

// ALL reads only for the two resources the start daemon reports; another
// resource given as ALL does not read and is left out.
TEST_F(MachineInfo, OnlyProcessorsAndMemoryReadAsAll) {
    LogCapture log;
    m_->set_configured_resources("Licenses(ALL) ConsumableVirtualMemory(ALL) ConsumableCpus( all )");
    EXPECT_EQ(m_->get_resource("Licenses"), nullptr);
    EXPECT_EQ(m_->get_resource("ConsumableVirtualMemory"), nullptr);
    ASSERT_NE(m_->get_resource("ConsumableCpus"), nullptr);
    EXPECT_TRUE(m_->resource_from_report("consumablecpus"));
    EXPECT_EQ(m_->get_resource("ConsumableCpus")->total(), 0) << "nothing until the start daemon reports";
    EXPECT_EQ(log.count("does not read as name(amount); it is left out."), 2);
    // Configured again with an amount, it no longer follows the report.
    m_->set_configured_resources("ConsumableCpus(3)");
    EXPECT_FALSE(m_->resource_from_report("ConsumableCpus"));
    EXPECT_EQ(m_->get_resource("ConsumableCpus")->total(), 3);
}

TEST_F(MachineInfo, BytesThatAreNoRecordAreRefused) {
    char junk[] = {0, 0, 0, 17, 1, 2, 3};
    datum d;
    d.bytes = junk;
    d.size = sizeof junk;
    LogCapture log;
    EXPECT_EQ(wq::cm_startd_info(*m_, d), 0);
    EXPECT_EQ(wq::cm_schedd_info(*m_, d), 0);
    EXPECT_EQ(log.count("machine record from probe.example cannot be decoded; it is dropped."), 2);
    EXPECT_FALSE(m_->has(MACH_STARTD_UP));
    EXPECT_FALSE(m_->has(MACH_SCHEDD_UP));
}

TEST_F(MachineInfo, ResetAndShutdownsMoveTheDaemonStates) {
    LogCapture log;
    EXPECT_EQ(wq::cm_schedd_reset(*m_), 1);
    EXPECT_TRUE(m_->has(MACH_CONNECTED));
    EXPECT_TRUE(m_->has(MACH_SCHEDD_UP));
    EXPECT_EQ(m_->schedd_state, 0);
    EXPECT_EQ(cm_test_model().count("send all jobs probe.example"), 1);
    wq::cm_schedd_shutdown(*m_);
    EXPECT_FALSE(m_->has(MACH_CONNECTED));
    EXPECT_FALSE(m_->has(MACH_SCHEDD_UP));
    EXPECT_EQ(m_->schedd_state, cmMachine::kScheddDown);
    // Down already: only the connection and the time change.
    m_->last_contact = 0;
    wq::cm_schedd_shutdown(*m_);
    EXPECT_NE(m_->last_contact, 0);
    EXPECT_EQ(log.count("Schedd on machine probe.example is down"), 1);

    Record r("probe.example");
    ASSERT_EQ(wq::cm_startd_info(*m_, r.body.record), 1);
    wq::cm_startd_shutdown(*m_);
    EXPECT_FALSE(m_->has(MACH_STARTD_UP));
    EXPECT_EQ(m_->startd_running(), 0);
    EXPECT_EQ(m_->startd_state(), "Down");
}

TEST_F(MachineInfo, AFencedScheddIsNeitherResetNorUpdated) {
    m_->fenced = 1;
    Record r("probe.example");
    LogCapture log;
    EXPECT_EQ(wq::cm_schedd_reset(*m_), 0);
    // Its record is read and dropped: the answer is the decode's.
    EXPECT_EQ(wq::cm_schedd_info(*m_, r.body.record), 1);
    EXPECT_EQ(log.count("ScheddReset command for \"probe.example\" discarded. Schedd has been fenced."), 1);
    EXPECT_EQ(log.count("SCHEDD update for \"probe.example\" discarded. Schedd has been fenced."), 1);
    char junk[] = {0, 0, 0, 17, 1, 2, 3};
    datum d;
    d.bytes = junk;
    d.size = sizeof junk;
    EXPECT_EQ(wq::cm_schedd_info(*m_, d), 0);
    EXPECT_EQ(log.count("Cannot receive machine from schedd"), 1);
    EXPECT_EQ(log.count("Schedd has been fenced."), 2);
    EXPECT_FALSE(m_->has(MACH_SCHEDD_UP));
    EXPECT_FALSE(m_->has(MACH_CONNECTED));
    EXPECT_EQ(m_->last_contact, 0);
    EXPECT_TRUE(cm_test_model().calls.empty());
}

// A start daemon's adapter list is tidied: an adapter without a name and a
// second one of a name go.
TEST_F(MachineInfo, AReportedAdapterListKeepsEachNamedAdapterOnce) {
    WqMachine* w = new WqMachine;
    w->init("probe.example");
    for (const char* n : {"eth0", "", "eth1", "eth0"}) {
        auto* a = new WqAdapter;
        a->setAdapterName(n);
        a->setInterfaceName(n);
        w->adapters().insert(a);
    }
    wq::ScheddInfoBody body;
    ASSERT_EQ(body.set_machine(w, wq::TC_StartdInfo), 1);
    delete w;
    LogCapture log;
    EXPECT_EQ(wq::cm_startd_info(*m_, body.record), 1);
    body.release();
    ASSERT_EQ(m_->adapters().size(), 2);
    EXPECT_EQ(m_->adapters()[0]->adapterName(), "eth0");
    EXPECT_EQ(m_->adapters()[1]->adapterName(), "eth1");
    EXPECT_EQ(log.count("Adapter \"eth0\" of machine probe.example is listed twice; it is left out."), 1);
    EXPECT_EQ(log.count("Adapter \"\" of machine probe.example is without a name; it is left out."), 1);
}

}  // namespace
