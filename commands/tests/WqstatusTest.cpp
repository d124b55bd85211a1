// wqstatus's records and listings, built from values the test chooses.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Wqstatus.h"
#include "common/CmdFrame.h"
#include "config/WqConfigRecords.h"
#include "log/Catalog.h"
#include "log/Printer.h"
#include "records/Adapter.h"
#include "records/CpuManager.h"
#include "records/Machine.h"

namespace {

// Runs wqstatus's building and printing functions in-process on hand-filled records and compares
// the whole text byte for byte, padding and trailing blanks included. Functions that return or
// fill texts are checked directly; those that print run inside printed(), which turns standard
// output into a string. Most tests loop over a table of cases whose label is attached to the
// failure, so one bad case doesn't hide the next. The marks and notes of the resource listing also
// depend on global flags, which a test has to set itself before it builds or prints anything.
class WqstatusTest : public ::testing::Test {
protected:
    // Runs once, before the suite's first test. The name given here is the one the expected
    // messages start with.
    static void SetUpTestSuite() { cmd_init("wqstatus", kCmdOut | kCmdErr); }

    // Takes any callable and drops its return value, so a caller that needs a result stores it
    // through a captured reference. Calls must not be nested, because googletest allows one
    // capture of standard output at a time.
    template <class F>
    std::string printed(F f) {
        testing::internal::CaptureStdout();
        f();
        return testing::internal::GetCapturedStdout();
    }
};

// Argument order is maximum, in use, drained, give-back. rc("a", 2, 2, 0, 1) is a class of two
// slots, both in use, with one being given back.
RunClassFigures rc(const char* name, int max, int inUse, int drained = 0, int giveBack = 0) {
    RunClassFigures c;
    c.name = name;
    c.max = max;
    c.inUse = inUse;
    c.drained = drained;
    c.giveBack = giveBack;
    return c;
}

TEST_F(WqstatusTest, ClassTexts) {
    struct Case {
        const char* what;
        std::vector<RunClassFigures> classes;
        // Caps each class's configured count by itself, not their sum: with 4, small(2) and
        // No_Class(4) both stay whole. -1 means no cap.
        int capacity;
        bool startd;
        const char* state;
        const char* configured;
        const char* available;
        const char* draining;
        const char* drained;
    };
    // Free slots are bounded by the class and by the machine. With capacity 4 and a at 1 of 2, b
    // at 2 of 3, three starters are busy: a has 2-1=1 free, b has 3-2=1, and the machine has
    // 4-3=1. A give-back counts as free again: 2-2+1=1. A drained class is listed as draining
    // while it still has a starter in use and as drained at zero; either way it leaves the
    // available list. Every entry ends in a blank, the last one too.
    const Case cases[] = {
        {"idle machine",
         {rc("small", 2, 0), rc("No_Class", 4, 0)},
         4,
         true,
         "Idle",
         "small(2) No_Class(4) ",
         "small(2) No_Class(4) ",
         "",
         ""},
        {"capacity caps every class", {rc("big", 8, 0)}, 3, true, "Idle", "big(3) ", "big(3) ", "", ""},
        {"unlimited capacity", {rc("big", 8, 0)}, -1, true, "Idle", "big(8) ", "big(8) ", "", ""},
        {"starters in use leave fewer free",
         {rc("a", 2, 1), rc("b", 3, 2)},
         4,
         true,
         "Busy",
         "a(2) b(3) ",
         "a(1) b(1) ",
         "",
         ""},
        {"give-back returns slots", {rc("a", 2, 2, 0, 1)}, 2, true, "Busy", "a(2) ", "a(1) ", "", ""},
        {"no start daemon", {rc("small", 2, 0)}, 4, false, "Idle", "", "", "", ""},
        {"a draining start daemon has no free starters",
         {rc("small", 2, 0)},
         4,
         true,
         "Drain",
         "small(2) ",
         "",
         "",
         ""},
        {"drained classes",
         {rc("busy", 2, 1, 1), rc("quiet", 2, 0, 1), rc("open", 2, 0)},
         4,
         true,
         "Busy",
         "busy(2) quiet(2) open(2) ",
         "open(2) ",
         "busy ",
         "quiet "},
        {"down: no drained lists", {rc("quiet", 2, 0, 1)}, 4, true, "Down", "quiet(2) ", "", "", ""},
    };
    for (const Case& k : cases) {
        ClassTexts t = MachineClassTexts(k.classes, k.capacity, k.startd, k.state);
        EXPECT_STREQ(t.configured.c_str(), k.configured) << k.what;
        EXPECT_STREQ(t.available.c_str(), k.available) << k.what;
        EXPECT_STREQ(t.draining.c_str(), k.draining) << k.what;
        EXPECT_STREQ(t.drained.c_str(), k.drained) << k.what;
    }
}

TEST_F(WqstatusTest, JoinedTextsStopAtTheFirstThatNoLongerFits) {
    // With true the texts are joined by one blank and none follows the last; with false they are
    // put together as they are, here because they bring their own newlines.
    EXPECT_STREQ(VectorStringToChar3({"a(x)", "b(y)"}, true).c_str(), "a(x) b(y)");
    EXPECT_STREQ(VectorStringToChar3({"a\n", "b\n"}, false).c_str(), "a\nb\n");
    // A long text that does not fit ends the list, even before shorter ones.
    const std::string big(8000, 'x');
    // The 8000 characters fit, but 500 more do not. "z" alone would still have fitted, yet it is
    // left out because joining ends at the first text that fails.
    EXPECT_STREQ(VectorStringToChar3({big, std::string(500, 'y'), "z"}, true).c_str(), big.c_str());
}

TEST_F(WqstatusTest, McmListing) {
    MACH_STATUS_SHORT up, down;
    up.name = "node1";
    up.startdAvail = 1;
    down.name = "node2";
    down.startdAvail = 0;
    std::vector<MACH_STATUS_SHORT*> records{&up, &down};
    // Neither record has an MCM text yet, so the message replaces the whole table, headings
    // included.
    EXPECT_EQ(printed([&] { DisplayMachineMCMFormat(records); }),
              "wqstatus: No machine in the list of specified machine(s) have MCMs.\n");
    // The vector holds pointers, so this change shows in the next call. One machine with MCMs is
    // enough to list them all: node2 appears with its "#" and an empty line where its details
    // would be.
    up.mcm = "mcm0 cpus 0-3";
    EXPECT_EQ(printed([&] { DisplayMachineMCMFormat(records); }),
              "Machine               MCM details \n"
              "--------------------- -------------------------------------------------\n"
              "node1\nmcm0 cpus 0-3\nnode2#\n\n");
}

// -F: the central manager's cluster record with its floating resources,
// sorted by name; names not scheduled by are marked, long names cut; a
// total above 10^13 widens the columns.
TEST_F(WqstatusTest, FloatingResourcesListing) {
    // One character more than the 30 of the name column.
    const std::string name31 = "abcdefghijklmnopqrstuvwxyz01234";
    struct Res {
        std::string name;
        // Total comes first here, while the listing prints available first: {"lic_b", 5, 2}
        // becomes "2 ... 5".
        long long total, available;
    };
    struct Case {
        const char* what;
        std::vector<Res> resources;
        std::vector<String> scheduleBy;
        std::string want;
    };
    // Values are padded to 13 characters in this layout and to 20 in the wide one. 10^13 has 14
    // digits and runs one over, which shifts nothing because the total is the last column.
    const std::string narrow =
        "Floating Resource              Available     Total          \n"
        "------------------------------ ------------- ---------------\n";
    const std::string wide =
        "Floating Resource              Available            Total                \n"
        "------------------------------ -------------------- ---------------------\n";
    const std::string note =
        "\nResources with \"*\" appended to their names are not in the SCHEDULE_BY_RESOURCES list.\n";
    // Names are matched against the schedule-by list without regard to case: "lic_a" covers LIC_A
    // and "BIG" covers big. A cut name still fills exactly 30 characters, with its marks inside
    // them: 29 letters and "-" when scheduled by, 28 letters and "-*" when not.
    const Case cases[] = {
        {"none", {}, {}, "wqstatus: No floating consumable resource is defined in this Waveqor cluster.\n"},
        {"sorted, one not scheduled by",
         {{"lic_b", 5, 2}, {"LIC_A", 4, 4}},
         {String("lic_a")},
         narrow + "LIC_A                          4             4            \n" +
             "lic_b*                         2             5            \n" + note},
        {"exactly 10^13 stays narrow",
         {{"big", 10000000000000LL, 1}},
         {String("BIG")},
         narrow + "big                            1             10000000000000\n"},
        {"one more widens",
         {{"big", 10000000000001LL, 1}},
         {String("big")},
         wide + "big                            1                    10000000000001      \n"},
        {"31 characters scheduled by",
         {{name31, 1, 1}},
         {String(name31.c_str())},
         narrow + name31.substr(0, 29) + "- 1             1            \n"},
        {"31 characters not scheduled by",
         {{name31, 1, 1}},
         {},
         narrow + name31.substr(0, 28) + "-* 1             1            \n" + note},
    };
    for (const Case& c : cases) {
        auto* cluster = new WqCluster;
        // The reference is taken and given back under the same tag, and the cluster is used only
        // between the two calls.
        cluster->get_ref("test");
        for (const Res& r : c.resources)
            cluster->floating_resources().insert(new WqFloatingResource(r.name.c_str(), r.total, r.available));
        // Starts at 1 so that the 0 expected below can only come from the call.
        int rc = 1;
        EXPECT_EQ(printed([&] { rc = ProcessClusterResourceInfo(cluster, c.scheduleBy); }), c.want) << c.what;
        EXPECT_EQ(rc, 0) << c.what;
        cluster->rel_ref("test");
    }
    // Without the cluster record there is nothing to list.
    EXPECT_EQ(printed([] { ProcessClusterResourceInfo(nullptr, {}); }),
              "wqstatus: No floating consumable resource is defined in this Waveqor cluster.\n");
}

// The records of one machine built from its query record: resources marked
// against the SCHEDULE_BY_RESOURCES names, ConsumableCpus through the CPU
// manager on a machine with CPU sets, the MCM texts of a machine with MCM
// affinity, running steps from its classes (each once), its reservations.
TEST_F(WqstatusTest, RecordsOfAMachineFromItsQueryRecord) {
    struct Case {
        const char* what;
        int rset;
        const char* resources;
        const char* mcm;
        const char* mcmLong;
        const char* rsetName;
    };
    // ConsumableCpus shows which source was used. Without CPU sets it is the resource's own count,
    // 4-2=2; with them it is the machine's CPUs less those marked in use, 4-1=3. "+" marks a
    // resource that came from the start daemon, "*" one that is not in the schedule-by list.
    const Case cases[] = {
        {"no CPU sets", WqMachine::kRSetNone, "ConsumableCpus(2,4) ConsumableMemory+(10,10) Widgets*(3,3)", "", "",
         "RSET_NONE"},
        {"CPU sets", 1, "ConsumableCpus(3,4) ConsumableMemory+(10,10) Widgets*(3,3)", "", "", "RSET_CONSUMABLE_CPUS"},
        {"MCM affinity", 0, "ConsumableCpus(3,4) ConsumableMemory+(10,10) Widgets*(3,3)",
         "             MCM0:\n             \tCPUs: <0-1>\n             \tAdapters: \n"
         "             MCM1:\n             \tCPUs: <2-3>\n             \tAdapters: \n",
         "MCM0:  CPUs: <0-1>  Adapters:  MCM1:  CPUs: <2-3>  Adapters:  ", "RSET_MCM_AFFINITY"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        // The lower-case name still has to match ConsumableMemory, which gets no "*".
        schedule_by_resources_list = {"ConsumableCpus", "consumablememory"};
        // These are globals that building a record sets, so they are cleared on each pass;
        // otherwise the checks below could pass on what the case before left behind.
        schedule_by_resources_flag1 = resources_from_startd = resource_generated = 0;
        WqMachine m;
        m.init("node1");
        m.set_cpus(4);
        m.set_startd_state("Busy");
        m.set_rset_support_type(k.rset);
        auto* cpus = new WqResource("ConsumableCpus", 4);
        cpus->consume(2, "node1.1.0");
        m.resources().insert(cpus);
        auto* mem = new WqResource("ConsumableMemory", 10);
        mem->setFromStartd(true);
        m.resources().insert(mem);
        m.resources().insert(new WqResource("Widgets", 3));
        BitArray used(4);
        // One CPU in use, against two consumed in the resource above, so the two ways of counting
        // give different answers.
        used.set(1);
        m.set_cpus_in_use(used);
        if (k.rset == 0) {
            BitArray a(4), b(4);
            a.set_range(0, 1);
            b.set_range(2, 3);
            m.mcmManager()->addMcm(a);
            m.mcmManager()->addMcm(b);
        }
        m.add_run_class("small", 2, 1, 0);
        m.add_run_class("No_Class", 2, 2, 0);
        m.set_run_class_steps(0, "node1.1.0", 0);
        // node1.1.0 runs in both classes but may appear only once in the step list.
        m.set_run_class_steps(1, "node1.2.0 node1.1.0 node1.3.0", 0);
        m.set_reservation_ids({"node1.4.r", "node1.5.r"});
        m.set_time_stamp(1700000000);
        MACH_STATUS_LONG l;
        CreateMachStatusLong(&m, &l, "", nullptr);
        EXPECT_STREQ(l.s.resources.c_str(), k.resources);
        // Widgets raises the first flag and ConsumableMemory the second; nothing here raises the
        // third.
        EXPECT_TRUE(schedule_by_resources_flag1);
        EXPECT_TRUE(resources_from_startd);
        EXPECT_FALSE(resource_generated);
        EXPECT_STREQ(l.s.mcm.c_str(), k.mcm);
        EXPECT_STREQ(l.mcmLong.c_str(), k.mcmLong);
        EXPECT_STREQ(l.rsetSupportType.c_str(), k.rsetName);
        EXPECT_STREQ(l.runningSteps.c_str(), "node1.1.0 node1.2.0 node1.3.0");
        EXPECT_STREQ(l.reservations.c_str(), "node1.4.r node1.5.r");
        EXPECT_EQ(l.timeStamp, 1700000000);
    }
    // -R: the row, then the notes of the marks used, after an empty line.
    MACH_STATUS_SHORT r;
    r.name = "node1";
    r.startdAvail = 1;
    r.resources = "Widgets*(3,3)";
    std::vector<MACH_STATUS_SHORT*> records{&r};
    // Cleared because the loop left it set. schedule_by_resources_flag1 is still set from the last
    // pass, and the "*" note is printed while no "+" note is.
    resources_from_startd = 0;
    EXPECT_EQ(printed([&] { DisplayMachineResourceFormat(records); }),
              "Machine                        Consumable Resource(Available, Total)\n"
              "------------------------------ -------------------------------------------------\n"
              "node1                          Widgets*(3,3)\n\n"
              "Resources with \"*\" appended to their names are not in the SCHEDULE_BY_RESOURCES list.\n");
}

// The rows of a listing written together (as wqstatus holds its lines) are
// the bytes the rows printed one by one are: the standard, custom and raw
// listings.
TEST_F(WqstatusTest, RowsWrittenTogetherAreTheRowsPrintedOneByOne) {
    // The counts, load and idle time of b are never assigned; the rows below rely on a new record
    // holding zeros.
    MACH_STATUS_SHORT a, b;
    a.name = "node1";
    a.scheddState = "Avail";
    a.startdState = "Idle";
    a.jobsInQueue = 3;
    a.jobsDispatched = 1;
    a.running = 1;
    a.loadAvg = 0.25;
    a.keyboardIdle = 9999;
    a.arch = "x86_64";
    a.opsys = "Linux";
    // Longer than the 25-character name column: the standard and custom listings cut it, the raw
    // one prints it whole.
    b.name = "a-machine-name-longer-than-the-column";
    // An empty state prints as a placeholder in the two column listings and as nothing between the
    // "!" separators in the raw one.
    b.scheddState = "";
    b.startdState = "Down";
    b.arch = "x86_64";
    b.opsys = "Linux";
    const int codes[] = {1, 8, 256};
    auto listings = [&] {
        for (const MACH_STATUS_SHORT* r : {&a, &b}) DisplayShortFormat(r);
        for (const MACH_STATUS_SHORT* r : {&a, &b}) DisplayUser_F_Format(codes, 3, r);
        for (const MACH_STATUS_SHORT* r : {&a, &b}) DisplayUser_R_Format(codes, 3, r);
    };
    const std::string oneByOne = printed(listings);
    EXPECT_EQ(oneByOne,
              "node1                     Avail     3   1 Idle     1 0.25  9999 x86_64    Linux    \n"
              "a-machine-name-longer-tha (??"
              "?)     0   0 Down     0 0.00     0 x86_64    Linux    \n"
              "node1                     Avail    0.25   \n"
              "a-machine-name-longer-tha (??"
              "?)    0.00   \n"
              "node1!Avail!0.25\n"
              "a-machine-name-longer-than-the-column!!0.00\n");
    const std::string together = printed([&] {
        // Must live inside the lambda: it is then created after the capture starts and destroyed
        // before the capture is read, so lines written out at its end are still caught.
        HeldLines held;
        listings();
    });
    EXPECT_EQ(together, oneByOne);
}

// The commands' messages are in the catalogue under their own set and
// number, with the texts they print.
TEST_F(WqstatusTest, CatalogueHoldsTheCommandsMessages) {
    struct Entry {
        int set, number;
        const char* text;
    };
    // Texts are compared unfilled, with their positional arguments in place; a changed number or
    // order of arguments fails here too.
    const Entry entries[] = {
        {15, 86, "%1$s: 7831-294 The central manager is not defined in the Waveqor administration file.\n"},
        {15, 137, "%1$s: No multicluster environment found.\n"},
        {15, 154, "%1$s: 7831-304 An error occurred while receiving data from the %2$s daemon in cluster %3$s.\n"},
        {15, 19, "ConfiguredClasses   = %1$s\n"},
        {14, 3, "%1$s: There is currently no job status to report.\n"},
        {5, 5, "%1$s: 7831-283 Cancel command has not been sent to the central manager.\n"},
        {12, 3, "%1$s: Hold command has been sent to the central manager.\n"},
        {1, 39, "Usage: %1$s"},
    };
    for (const Entry& e : entries) {
        const char* t = Catalog::builtin(e.set, e.number);
        // Ends the test at the first absent entry, whereas a differing text lets the remaining
        // entries be checked.
        ASSERT_NE(t, nullptr) << e.set << "/" << e.number;
        EXPECT_STREQ(t, e.text) << e.set << "/" << e.number;
    }
}

}  // namespace
