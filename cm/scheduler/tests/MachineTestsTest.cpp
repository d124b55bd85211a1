// The placement core's machine, resource and policy tests over records
// built in the test: machines on the server path with their classes,
// initiators, consumable resources and adapters, and idle steps filed as
// arrival files them.
#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <string>
#include <vector>

#include "CmTestModel.h"
#include "CoreFixture.h"
#include "LogCapture.h"
#include "core/cm.h"
#include "records/Adapter.h"
#include "records/CpuManager.h"
#include "records/Node.h"
#include "records/StepVars.h"
#include "records/Task.h"
#include "scheduler/Placement.h"
#include "scheduler/Scheduler.h"
#include "state/ClassRec.h"
#include "state/CpuAccounting.h"
#include "state/UserRec.h"

namespace {

// Runs the placement core's checks against small hand-built machines and steps. The tables spoil
// one condition per row, call a check, and compare both its return code and a captured log line,
// so a refusal for the wrong reason fails as well. Machine checks, counter checks, policy limits
// and adapter or CPU-set tests are asked separately, while the known-machines tests ask about a
// step whose nodes already hold machines. User, group, class and cluster records are shared
// between rows, so a test that changes them has to think about what the next row sees.
class CoreTests : public CoreFixture {
protected:
    // Taking the class's job limit out of play here leaves refusals to the limits a test sets
    // itself. It comes after the base set-up so that this value is the one that stands.
    void SetUp() override {
        CoreFixture::SetUp();
        cls_->maxjobs = -1;
    }
    // The defaults matter to the resource table. Three tasks fit four starters but not two
    // initiators, so that row meets the class limit, while two running tasks plus three new ones
    // make five and pass the four starters. Changing either number changes which refusal those
    // rows meet.
    cmMachine* machine(const char* name, int initiators = 2, int starters = 4) {
        return put_on_path(new_machine(name, initiators, starters));
    }
    // The node and its task are complete before initialize() runs, and the step is filed after
    // that. The check on initialize() is an EXPECT because an ASSERT returns without a value and
    // does not compile in a function that returns a pointer.
    cmStep* step(int tasks_per_node = 1, const char* owner = "carol") {
        cmStep* s = new_step(300, owner);
        auto* n = new Node;
        auto* t = new Task;
        t->setNumTasks(tasks_per_node);
        n->addTask(t);
        s->addNode(n);
        EXPECT_TRUE(s->initialize());
        return file(s);
    }
    // Asks about the step's first node with an allocation that dies on return, so what the check
    // records in it is lost. Tests that look at the CPU or adapter usages make their own
    // Machine_Allocation instead.
    int resources(cmStep* s, cmMachine* m) {
        Machine_Allocation a;
        a.machine = m;
        return core().check_resources(s, s->nodes()[0], &a);
    }
    static Scheduler& core() { return Scheduler::core(); }
};

// The first row proves that the plain machine is taken, so in the other rows the refusal comes
// from the one condition that the row changes. The rows are independent: they show that each
// reason refuses and not which reason wins when two apply.
TEST_F(CoreTests, MachineTestsRefuseInTheirOrder) {
    struct Case {
        const char* what;
        std::function<void(cmStep*, cmMachine*)> make;
        const char* line;  // empty: the machine is taken
    };
    const std::vector<Case> cases = {
        {"taken", [](cmStep*, cmMachine*) {}, ""},
        {"gone", [](cmStep*, cmMachine* m) { m->set(MACH_SERVERPATH_CHANGE); }, "is no longer available."},
        {"unpreemptable", [](cmStep*, cmMachine* m) { m->unpreemptable_step = 1; },
         "is running an unpreemptable step, so is not available."},
        {"no adapter",
         [](cmStep* s, cmMachine*) {
             // The machine is built without adapters, so a request for a single sn_single instance
             // is already more than it can serve.
             s->adapterReqs().insert(new AdapterReq("sn_single", "MPI", AdapterReq::SHARED, AdapterReq::US, 1, 1));
         },
         "does not satisfy adapter requirement for sn_single"},
        {"swap",
         [](cmStep* s, cmMachine* m) {
             // The image needs 2048 against 1024 of swap, so the step is too large by half.
             s->stepVars().imageSize = 2048;
             m->set_swap(1024);
         },
         "Swap space (1024 KB) of"},
        {"disk",
         [](cmStep* s, cmMachine* m) {
             // One unit short on purpose: 10 needed against 9 free puts the refusal right at the
             // boundary. The size is set on the master task.
             s->masterTask()->taskVars().execSize = 10;
             m->set_disk(9);
         },
         "\tdisk space 9 does not meet required value 10"},
        {"rejected",
         [](cmStep* s, cmMachine* m) {
             // The rejection is recorded in the step and not in the machine, so it speaks for this
             // step alone.
             RejectedStepMach r;
             r.machine = m;
             s->extra().rejected_machines.push_back(r);
         },
         "has been rejected before and will not be used."},
    };
    // The counter gives every row a machine of its own name. The rows leave their changes on the
    // machine, so reusing one would carry a refusal into the next row.
    int k = 0;
    for (const Case& c : cases) {
        cmMachine* m = machine(("m" + std::to_string(k++)).c_str());
        cmStep* s = step();
        c.make(s, m);
        // Capture starts after the row's changes, so lines logged while building the case are not
        // counted.
        LogCapture log(D_NEGOTIATE | D_ALWAYS);
        const int rc = core().check_machine(s, m);
        if (*c.line == '\0') {
            EXPECT_EQ(rc, 0) << c.what;
        } else {
            EXPECT_EQ(rc, -1) << c.what;
            // Exactly one line is wanted: none means that another test refused the machine, and
            // two would mean that the reason was reported twice.
            EXPECT_EQ(log.count(c.line), 1) << c.what;
        }
    }
}

// Calls check_resources through resources(), which looks at one node on one machine. A row passes
// when the node's tasks fit beside what already runs there. The "room" row is an exact fit, two
// tasks on two initiators, so it also guards against a limit that refuses at equality.
TEST_F(CoreTests, ResourceTestsCountTheNodesTasksAgainstEveryCounter) {
    struct Case {
        const char* what;
        int tasks_per_node;
        std::function<void(cmStep*, cmMachine*)> make;
        const char* line;
    };
    const std::vector<Case> cases = {
        {"room", 2, [](cmStep*, cmMachine*) {}, ""},
        {"not shared beside a running step", 1,
         [](cmStep* s, cmMachine* m) {
             // Paired with the next row, which has the same running step but a sharing step.
             // Together they show that a running step alone does not refuse the machine; the
             // step's own wish not to share does.
             s->stepVars().nodeUsage = Step::NOT_SHARED;
             m->steps_running.setReal(1);
         },
         "asks for not shared nodes"},
        {"shared beside a running step", 1, [](cmStep*, cmMachine* m) { m->steps_running.setReal(1); }, ""},
        {"exclusive", 1, [](cmStep*, cmMachine* m) { m->exclusive_use.setReal(1); }, "it is being used exclusively"},
        {"starters", 3, [](cmStep*, cmMachine* m) { m->tasks_running.setReal(2); }, "max_starters=4"},
        {"class initiators", 3, [](cmStep*, cmMachine*) {}, "RunClass small is busy"},
        {"no run class", 1, [](cmStep*, cmMachine* m) { m->forget_run_classes(); },
         "no longer has the runclass to run the job step"},
        {"adapter windows", 1,
         [](cmStep* s, cmMachine* m) {
             // The adapter is present and of the requested network type, with no windows. This
             // tests the shortage of windows, unlike the machine table's row, where there is no
             // adapter at all.
             s->adapterReqs().insert(new AdapterReq("sn_single", "MPI", AdapterReq::SHARED, AdapterReq::US, 1, 1));
             auto* a = new WqAdapter;
             a->setAdapterName("en0");
             a->setNetworkType("sn_single");
             a->setWindows(0);
             m->adapters().insert(a);
         },
         "does not have free adapter to run the job step"},
        {"consumable memory", 1,
         [](cmStep* s, cmMachine* m) {
             // The task asks for 512 where the machine has 256 in total. The expected line is the
             // one about undoing: resources resolved for a node that then fails have to be put
             // back, or a refused step would go on holding them.
             s->nodes()[0]->tasks()[0]->addResourceReq("ConsumableMemory", 512);
             m->resources().insert(new WqResource("ConsumableMemory", 256));
         },
         "called undoResolveResources on machine"},
    };
    int k = 0;
    for (const Case& c : cases) {
        cmMachine* m = machine(("r" + std::to_string(k++)).c_str());
        cmStep* s = step(c.tasks_per_node);
        c.make(s, m);
        LogCapture log(D_NEGOTIATE | D_RESOURCE | D_FULLDEBUG);
        const int rc = resources(s, m);
        if (*c.line == '\0') {
            EXPECT_EQ(rc, 0) << c.what;
        } else {
            EXPECT_EQ(rc, -1) << c.what;
            // At least one line, not exactly one, because this capture also takes the debug and
            // resource levels, where the same text may be logged more than once.
            EXPECT_GE(log.count(c.line), 1) << c.what;
        }
    }
}

// Two kinds of reason are told apart on one immediate step. A machine's own refusal is kept back
// when the step named no hosts, while a policy refusal is added to the text in any case.
TEST_F(CoreTests, AnImmediateStepCollectsTheReasonsThatNeedNoHostList) {
    cmMachine* m = machine("m");
    cmStep* s = step();
    s->setFlag(IMMEDIATE);
    m->exclusive_use.setReal(1);
    EXPECT_EQ(resources(s, m), -1);
    // The exclusive-use reason is a host-list reason: nothing is added.
    EXPECT_TRUE(s->not_run_text.empty());
    // No step of carol is really running, but the held one counts as if it were: 0 real plus 1
    // held reaches the maximum of 1. The message quotes the real count, hence "running 0 steps".
    s->user_rec->max_running = 1;
    Backfill held(1, 32);
    held.user = s->user_rec;
    EXPECT_EQ(core().check_policy(s, {&held}), -1);
    EXPECT_NE(std::string(s->not_run_text.c_str()).find("7858-856 User carol running 0 steps with maximum of 1"),
              std::string::npos);
}

// A step that names its hosts is told why each one it named is refused,
// and only when it is immediate.
TEST_F(CoreTests, AStepThatNamesItsHostsCollectsTheirReasonsWhenImmediate) {
    // The machine is refused in both passes, and only the immediate flag differs. A difference in
    // the text therefore comes from the flag and not from the outcome of the check.
    cmMachine* m = machine("m");
    m->exclusive_use.setReal(1);
    for (const bool immediate : {true, false}) {
        // A new step for each pass, because the flag and the collected text live in the step and
        // would carry over from the immediate pass to the other.
        cmStep* s = step();
        s->set_host_list({m->name()});
        if (immediate) s->setFlag(IMMEDIATE);
        EXPECT_EQ(resources(s, m), -1);
        // The text may come back as a null pointer when no reason was collected, and building a
        // std::string from null is undefined, so null is turned into an empty string first.
        const char* raw = s->not_run_text.c_str();
        const std::string text = raw ? raw : "";
        EXPECT_EQ(text.find("7858-863 Machine " + std::string(m->name().c_str()) + " is busy running steps") !=
                      std::string::npos,
                  immediate)
            << text;
    }
    m->exclusive_use.setReal(0);
}

// check_policy adds the held steps that share a record with the asked step to the steps really
// running, and refuses when the sum reaches the limit. One step serves all rows here, so limits,
// counter and text have to be put back before each row.
TEST_F(CoreTests, PolicyCountsTheHeldStepsThatShareALimit) {
    cmStep* s = step();
    // A held step shares a limit by pointing to the same record as the asked step. This one has
    // just the user set, so it weighs on no group, class or schedule daemon limit; the next one
    // has just the schedule daemon.
    Backfill same_user(1, 32);
    same_user.user = s->user_rec;
    Backfill same_schedd(1, 32);
    same_schedd.schedd = s->schedd_machine;
    struct Case {
        const char* what;
        std::function<void()> limits;
        std::vector<Backfill*> held;
        int rc;
        const char* line;
    };
    UserRec* u = s->user_rec;
    GroupRec* g = s->group_rec;
    cmMachine* sd = s->schedd_machine;
    // Resets every limit and counter that a row may set. It runs before each row and once more at
    // the end, since the records are not owned by this test's step.
    auto reset = [&] {
        u->max_running = -1;
        g->max_running = -1;
        cls_->maxjobs = -1;
        sd->max_jobs_scheduled = -1;
        u->steps_running.setReal(0);
    };
    // With nothing held, even a maximum of 0 lets the step through, as there is no held step to
    // count. With one held, 1 real plus 1 held meets a maximum of 2 and is refused, while 0 plus 1
    // stays below 3. A class limit of 0 does not refuse either, because the held step has no
    // class. The schedule daemon row must stay last: the checks after the loop read the text it
    // leaves behind.
    const std::vector<Case> cases = {
        {"nothing held", [&] { u->max_running = 0; }, {}, 0, ""},
        {"user at its limit with one held",
         [&] {
             u->max_running = 2;
             u->steps_running.setReal(1);
         },
         {&same_user},
         -1,
         "\tUser carol running 1 real steps, 1 virtual steps with maximum of 2"},
        {"user below its limit", [&] { u->max_running = 3; }, {&same_user}, 0, ""},
        {"group without a limit", [&] { g->max_running = -1; }, {&same_user}, 0, ""},
        {"class limit, no held step of the class", [&] { cls_->maxjobs = 0; }, {&same_user}, 0, ""},
        {"schedule daemon",
         [&] { sd->max_jobs_scheduled = 1; },
         {&same_schedd},
         -1,
         "virtual steps with maximum when top job"},
    };
    for (const Case& c : cases) {
        reset();
        c.limits();
        // Cleared so that the text holds the reasons of this row alone.
        s->not_run_text = "";
        s->setFlag(IMMEDIATE);
        LogCapture log(D_NEGOTIATE);
        EXPECT_EQ(core().check_policy(s, c.held), c.rc) << c.what;
        if (*c.line) {
            EXPECT_EQ(log.count(c.line), 1) << c.what;
        }
    }
    // The schedule daemon's refusal gives two reasons, in their order.
    const std::string text = s->not_run_text.c_str();
    // If the second code were missing, find() would return npos, which is larger than any
    // position, and this comparison would still hold. The check that follows closes that gap.
    EXPECT_LT(text.find("7858-859"), text.find("7858-868"));
    EXPECT_NE(text.find("7858-868"), std::string::npos);
    reset();
}

TEST_F(CoreTests, TheInventoriesListWhatIsLeftOfEveryResourceAndClass) {
    cmMachine* m = machine("inv");
    auto* r = new WqResource("ConsumableMemory", 256);
    // Takes 300 from a resource of 256, so that it is overdrawn by 44. The inventory must show
    // nothing left and still report the full 300 as used.
    r->consume(300, "some.step");
    m->resources().insert(r);
    auto* a = new WqAdapter;
    a->setAdapterName("en0");
    a->setNetworkType("sn_single");
    a->setWindows(4);
    m->adapters().insert(a);
    // These class counts are set by hand and printed as they stand. They are unrelated to the
    // machine's own initiators, and they go back to 0 at the end because the class record is
    // shared.
    cls_->num_node_avail.setReal(3);
    cls_->num_init_avail.setReal(7);
    // The cluster's own (floating) resources are its inventory.
    cmModel::current().floating.configure("Licences(3)", {});
    {
        LogCapture log(D_NEGOTIATE | D_FULLDEBUG);
        Scheduler::printResourceInventoryForMachine(m);
        Scheduler::printResourceInventoryForCluster();
        EXPECT_EQ(log.count("CONS| \tLicences:  avail=3, total=3"), 1);
        EXPECT_EQ(log.count("adapter list size is 1"), 1);
        EXPECT_EQ(log.count("adapter_name en0, type sn_single, use count=0, x=4, isCurrent=1, windows = 4"), 1);
        // More used than there is: nothing is left, not a negative amount.
        EXPECT_EQ(log.count("CONS| \tConsumableMemory:  avail=0, total=256 (NOT scheduling by)"), 1);
        EXPECT_EQ(log.count("\tused=300"), 1);
        EXPECT_EQ(log.count("CONS| Consumable Resource inventory for cluster completed"), 1);
        EXPECT_EQ(log.count("\t\tClass (small):  # of node(s) 3, # of init(s) 7"), 1);
    }
    // The floating resources belong to the current model and not to this test, so they are emptied
    // again; otherwise later tests would find licences in the cluster.
    cmModel::current().floating.configure("", {});
    cls_->num_node_avail.setReal(0);
    cls_->num_init_avail.setReal(0);
}

// The answer is a grade: 0 when reservations are not permitted, 4 when no running step is in the
// way, and 2 or 3 when one is. A 3 needs a preemptable step, the high priority configured and a
// caller asking with 3; if one of these is missing, the answer falls back to 2, as the steps below
// show one at a time.
TEST_F(CoreTests, AvailabilityForAReservationLooksAtPermissionAndRunningSteps) {
    cmMachine* m = machine("res");
    cmStep* s = step();
    m->set_reservation_permitted(0);
    EXPECT_EQ(m->availableForReservation(1000, 2000, nullptr, 3), 0);
    m->set_reservation_permitted(1);
    EXPECT_EQ(m->availableForReservation(1000, 2000, nullptr, 3), 4);
    // The step ends at 1500, inside the window from 1000 to 2000, so it is in the way. For a
    // window that begins at 1500 the same step is already gone.
    s->hard_end = 1500;
    m->resident_steps.insert(s);
    // A preemptable step: only the high reservation priority lets an
    // administrator have the machine, and none is configured here.
    EXPECT_EQ(m->availableForReservation(1000, 2000, nullptr, 3), 2);
    EXPECT_EQ(m->RESprio, 2);
    // A step that ends when the window begins does not count.
    EXPECT_EQ(m->availableForReservation(1500, 2000, nullptr, 3), 4);
    cm_test_configure("RESERVATION_PRIORITY = HIGH\n", "crew: type = group\n\tmaxidle = -1\n");
    EXPECT_EQ(m->availableForReservation(1000, 2000, nullptr, 3), 3);
    EXPECT_EQ(m->availableForReservation(1000, 2000, nullptr, 2), 2);
    // Even with high priority, a step that cannot be preempted keeps the answer at 2.
    s->preemptable = 0;
    EXPECT_EQ(m->availableForReservation(1000, 2000, nullptr, 3), 2);
    m->resident_steps.remove(s);
    EXPECT_FALSE(m->overlapWithReservation(s, 0));  // no reservation holds a machine yet
    // A separate object with the same name and network type as the adapter added below, so finding
    // it shows that adapters are matched by what they describe and not by address.
    WqAdapter probe;
    probe.setAdapterName("en0");
    probe.setNetworkType("sn_single");
    EXPECT_FALSE(m->hasAdapter(&probe));
    auto* a = new WqAdapter;
    a->setAdapterName("en0");
    a->setNetworkType("sn_single");
    m->adapters().insert(a);
    EXPECT_TRUE(m->hasAdapter(&probe));
}

TEST_F(CoreTests, AStartedStepIsAskedAboutTheAdaptersItHolds) {
    cmMachine* m = machine("au");
    auto* a = new WqAdapter;
    a->setAdapterName("en0");
    a->setNetworkType("sn_single");
    // The fourth argument of check_adapter_usage chooses the question: 0 asks about now, 1 asks
    // the ideal test. The result is how many instances can be served, with 0 meaning refused.
    a->setWindows(0);  // no window free: a new step cannot have it
    m->adapters().insert(a);
    cmStep* s = step();
    s->adapterReqs().insert(new AdapterReq("sn_single", "MPI", AdapterReq::SHARED, AdapterReq::US, 1, 1));
    Node* node = s->nodes()[0];
    {
        LogCapture log(D_NEGOTIATE);
        EXPECT_EQ(core().check_adapter_usage(s, m, node, 0, 2), 0);
        EXPECT_EQ(log.count("check_adapter_usage FAILS"), 1);
        EXPECT_EQ(log.count("cannot service adapter requirements for step in mpl 0."), 1);
    }
    // Started, with its usage on en0: still served, though no window is free.
    UiLink* link = node->addMachine(m);
    auto* held = new WqAdapterUsage;
    held->adapter_name = "en0";
    MachineUsageList::attribute(link)->addAdapter(held);
    s->setState(Step::RUNNING);
    EXPECT_GT(core().check_adapter_usage(s, m, node, 0, 2), 0);
    // Asked as for a step not started (the ideal test), the windows count.
    EXPECT_EQ(core().check_adapter_usage(s, m, node, 1, 2), 0);
    // Being started is not enough by itself. The adapter that the usage names must still exist on
    // the machine, and en1 does not.
    held->adapter_name = "en1";  // an adapter the machine no longer has
    EXPECT_EQ(core().check_adapter_usage(s, m, node, 0, 2), 0);
    s->setState(Step::IDLE);
    node->removeMachine(m);
}

// The ideal test, which makes a waiting step's map, counts every configured
// window; the test of now counts the free ones. A machine whose windows are
// only in use stays in the map, so the step is placed once they come back.
TEST_F(CoreTests, TheIdealAdapterTestCountsWindowsInUseAndTheTestOfNowDoesNot) {
    cmMachine* m = machine("aw");
    auto* a = new WqAdapter;
    a->setAdapterName("en0");
    a->setNetworkType("sn_single");
    // Three windows with two held leave one free. At two windows an instance, the ideal test gets
    // 3 / 2 = 1 and the test of now gets 1 / 2 = 0. Once the other step releases its two, all
    // three are free and the test of now also answers 1.
    a->setWindows(3);
    a->holdWindows(2, "other.step");
    m->adapters().insert(a);
    cmStep* s = step();
    // Two windows for each instance.
    s->adapterReqs().insert(new AdapterReq("sn_single", "MPI", AdapterReq::SHARED, AdapterReq::US, 1, 2));
    Node* node = s->nodes()[0];
    EXPECT_EQ(core().check_adapter_usage(s, m, node, 1, 2), 1);
    EXPECT_EQ(core().check_adapter_usage(s, m, node, 0, 2), 0);
    a->releaseWindows("other.step");
    EXPECT_EQ(core().check_adapter_usage(s, m, node, 0, 2), 1);
}

// CPU sets: a machine whose configuration has ConsumableCpus holds as many
// instances as its free CPUs fit; one with MCMs keeps each task within one
// MCM where the step requires it and relaxes that where it only prefers it.
TEST_F(CoreTests, CpuSetsLimitTheInstancesAMachineHolds) {
    struct Case {
        const char* what;
        int tasks, per;    // tasks of the node, CPUs each
        int used;          // CPUs 0 .. used-1 already in use
        bool mcms;         // two MCMs of two CPUs each
        const char* rset;  // the step's "rset"
        int memory;        // its MCM memory option
        int rc;            // check_resources
        int usages;        // CPU usages the allocation is left with
        const char* line;  // a line the test logs
    };
    // Each machine has four CPUs. With one in use, three are free and hold one task of two CPUs,
    // not the two needed. A task of three CPUs cannot fit an MCM of two: it is refused where the
    // MCM is required and spread where it is preferred. With two CPUs busy, a preferring step
    // still passes but gets no usages, so the return code alone cannot tell the last two outcomes
    // apart.
    const std::vector<Case> cases = {
        {"enough free CPUs", 2, 2, 0, false, "", McmReq::UNSET, 0, 2, "check_rset_usages PASSES"},
        {"too few free CPUs", 2, 2, 1, false, "", McmReq::UNSET, -1, 0, "AFNT : RSET check fails on machine"},
        {"CPU sets asked for", 1, 1, 3, false, "rset_consumable_cpus", McmReq::UNSET, 0, 1, "rc_rset_ins 1"},
        {"each task within an MCM", 2, 2, 0, true, "rset_mcm_affinity", McmReq::MEM_REQ, 0, 2, "rc_rset_ins 2"},
        {"a task wider than an MCM", 1, 3, 0, true, "rset_mcm_affinity", McmReq::MEM_REQ, -1, 0,
         "AFNT : RSET check fails on machine"},
        {"wider than an MCM, preferred", 1, 3, 0, true, "rset_mcm_affinity", McmReq::MEM_PREF, 0, 1,
         "check_rset_usages pref_level -2"},
        {"no room, preferred", 1, 3, 2, true, "rset_mcm_affinity", McmReq::MEM_PREF, 0, 0,
         "still returining success since affinity is requested as preference"},
        {"affinity on a machine without MCMs", 1, 1, 0, false, "rset_mcm_affinity", McmReq::MEM_REQ, -1, 0,
         "does not match with this machine's rset support type"},
    };
    int k = 0;
    for (const Case& c : cases) {
        // Eight initiators and eight starters are more than any row needs, which leaves the CPUs
        // as the limit.
        cmMachine* m = machine(("c" + std::to_string(k++)).c_str(), 8, 8);
        m->set_cpus(4);
        // The configured resources are set under the machine's lock. ConsumableCpus among them is
        // what makes the machine take part in the CPU-set test; the number of CPUs alone does not.
        m->lock("test");
        m->set_configured_resources("ConsumableCpus(4)");
        m->unlock("test");
        if (c.mcms) {
            BitArray low, high;
            low.set_range(0, 1);
            high.set_range(2, 3);
            m->mcmManager()->addMcm(low);
            m->mcmManager()->addMcm(high);
        }
        auto* cpus = dynamic_cast<cmCpuManager*>(m->cpuManager());
        ASSERT_NE(cpus, nullptr);
        BitArray busy;
        // The range is inclusive, so a row with nothing in use must skip this: its last CPU would
        // be -1.
        if (c.used > 0) busy.set_range(0, c.used - 1);
        CpuUsage held(busy);
        cpus->decreaseRealResources(&held);
        cmStep* s = step(c.tasks);
        s->nodes()[0]->tasks()[0]->addResourceReq("ConsumableCpus", static_cast<unsigned long long>(c.per));
        s->stepVars().rset = c.rset;
        s->mcm_memory = c.memory;
        Machine_Allocation a;
        a.machine = m;
        LogCapture log(D_NEGOTIATE | D_FULLDEBUG | D_RESOURCE);
        EXPECT_EQ(core().check_resources(s, s->nodes()[0], &a), c.rc) << c.what;
        // Counts the usages left in the allocation, which is why this test passes its own instead
        // of going through resources().
        EXPECT_EQ(static_cast<int>(a.cpu_usages.size()), c.usages) << c.what;
        EXPECT_GE(log.count(c.line), 1) << c.what;
        cpus->increaseRealResources(&held);
    }
}

// Adapter affinity: each task's switch adapter must sit on the MCM of its
// CPUs, so an MCM's own adapters limit what it hosts. Two MCMs of two CPUs,
// each with a user-space adapter of its own; a packed step of three tasks
// of one CPU and one window each.
TEST_F(CoreTests, AdapterAffinityCountsTheWindowsOfEachMcmsOwnAdapters) {
    struct Case {
        const char* what;
        int held0, held1;      // windows of en0 and en1 (two each) another step holds
        int option;            // the step's adapter-affinity option
        int rc;                // check_resources
        const char* adapters;  // the adapter of each usage the allocation keeps
        const char* line;
    };
    // An MCM hosts the smaller of its free CPUs and its adapter's free windows. With both free
    // that is 2 + 2, enough for three tasks: en0, en0, en1. With en0 full it is 0 + 2, and the
    // packed step takes two instances here and still passes. With both full, even a preference
    // fails, since relaxing the affinity does not produce a window and the ordinary adapter check
    // refuses.
    const std::vector<Case> cases = {
        {"both MCMs serve", 0, 0, McmReq::FLP_REQ, 0, "en0,en0,en1", "check_rset_usages PASSES"},
        {"the first MCM's adapter is full", 2, 0, McmReq::FLP_REQ, 0, "en1,en1", "rc_rset_ins 2"},
        {"no window on either", 2, 2, McmReq::FLP_REQ, -1, "", "AFNT : RSET check fails on machine"},
        {"no window, preferred", 2, 2, McmReq::FLP_PREF, -1, "", "does not have free adapter to run the job step"},
    };
    int k = 0;
    for (const Case& c : cases) {
        cmMachine* m = machine(("aff" + std::to_string(k++)).c_str(), 8, 8);
        m->set_cpus(4);
        m->lock("test");
        m->set_configured_resources("ConsumableCpus(4)");
        m->unlock("test");
        for (int i = 0; i < 2; ++i) {
            BitArray cpus;
            // Gives CPUs 0 and 1 to the first MCM and 2 and 3 to the second.
            cpus.set_range(2 * i, 2 * i + 1);
            WqMcm* mcm = m->mcmManager()->addMcm(cpus);
            auto* a = new WqAdapter;
            a->setAdapterName(i == 0 ? "en0" : "en1");
            a->setNetworkType("sn_single");
            a->setWindows(2);
            const int held = i == 0 ? c.held0 : c.held1;
            if (held > 0) a->holdWindows(held, "other.1.0");
            // The adapter goes into two lists. The machine's list makes it usable at all, and the
            // MCM's list ties it to those CPUs; without the second, the affinity test would find
            // no adapter on the MCM.
            m->adapters().insert(a);
            mcm->adapters().push_back(a);
        }
        cmStep* s = step(1);
        s->nodes()[0]->setInstances(3, 3);
        s->stepVars().blocking = 1;
        s->nodes()[0]->tasks()[0]->addResourceReq("ConsumableCpus", 1);
        s->adapterReqs().insert(new AdapterReq("sn_single", "MPI", AdapterReq::SHARED, AdapterReq::US, 1, 1));
        s->stepVars().rset = "rset_mcm_affinity";
        // No memory affinity is asked for, so the outcome depends on the adapter option alone.
        s->mcm_memory = McmReq::MEM_NONE;
        s->mcm_adapter = c.option;
        Machine_Allocation a;
        a.machine = m;
        LogCapture log(D_NEGOTIATE | D_FULLDEBUG | D_RESOURCE);
        EXPECT_EQ(core().check_resources(s, s->nodes()[0], &a), c.rc) << c.what;
        std::string names;
        // Joins the names in the order of the usages, so the comparison checks how many instances
        // were kept, on which adapter, and in what order.
        for (WqAdapterUsage* u : a.adapter_usages)
            names += (names.empty() ? "" : ",") + std::string(u->adapter_name.c_str());
        EXPECT_EQ(names, c.adapters) << c.what;
        EXPECT_GE(log.count(c.line), 1) << c.what;
    }
}

// Neither the machine nor the step has CPU sets: the test is not run.
TEST_F(CoreTests, NoCpuSetsOnEitherSideSkipsTheTest) {
    cmMachine* m = machine("plain");
    cmStep* s = step(2);
    LogCapture log(D_NEGOTIATE);
    EXPECT_EQ(resources(s, m), 0);
    EXPECT_EQ(log.count("checking RSET resources"), 0);
    Machine_Allocation a;
    a.machine = m;
    // Asked directly, the test must answer with a number far above what a machine could hold, so
    // that taking the smaller of several counts is not limited by it.
    EXPECT_GT(core().check_rset_usage(s, s->nodes()[0], &a, 1), 1000);
}

}  // namespace

namespace {

// The limits the requirement test reads, taken back after each case (the
// records outlive a case).
struct Limits {
    // Has to be made before a test changes a limit, since the values present at construction are
    // the ones put back.
    explicit Limits(cmStep* s)
        : s_(s),
          schedd_(s->schedd_machine->max_jobs_scheduled),
          user_(s->user_rec->max_running),
          user_tasks_(s->user_rec->max_total_tasks),
          group_(s->group_rec->max_running),
          group_tasks_(s->group_rec->max_total_tasks),
          class_(s->class_rec->maxjobs),
          class_tasks_(s->class_rec->max_total_tasks),
          inits_(s->class_rec->num_init_avail.getReal()) {}
    ~Limits() {
        s_->schedd_machine->max_jobs_scheduled = schedd_;
        s_->user_rec->max_running = user_;
        s_->user_rec->max_total_tasks = user_tasks_;
        // The requirement is set to 0 and not to a saved value, so this assumes that no
        // requirement was pending when the object was made.
        s_->user_rec->steps_running.setRequirement(0);
        s_->group_rec->max_running = group_;
        s_->group_rec->max_total_tasks = group_tasks_;
        s_->class_rec->maxjobs = class_;
        s_->class_rec->max_total_tasks = class_tasks_;
        s_->class_rec->num_init_avail.setReal(inits_);
    }
    cmStep* s_;
    int schedd_, user_, user_tasks_, group_, group_tasks_, class_, class_tasks_, inits_;
};

}  // namespace

// A step whose machines are known (one node of two tasks on one machine)
// against every counter it touches, each with its refusal line.
TEST_F(CoreTests, KnownMachinesAreTestedAgainstEveryCounterAndItsRequirement) {
    // The method says how room would be made. It matters for machine resources: under suspend, one
    // that is not preemptable is left out of the test, while a preemptable one is tested as usual.
    constexpr int kSuspend = 0, kTerminate = 1;
    struct Case {
        const char* what;
        int method;
        std::function<void(cmStep*, cmMachine*)> make;
        const char* line;  // empty: there is room
    };
    // Asks for 512 from a machine with 256, so the step does not fit by default. It returns the
    // resource so that a row can adjust it: a requirement of -800 stands for memory coming back,
    // and 256 + 800 = 1056 covers the 512.
    auto memory = [](cmStep* s, cmMachine* m, bool preemptable) {
        s->nodes()[0]->tasks()[0]->addResourceReq("ConsumableMemory", 512);
        auto* r = new WqResource("ConsumableMemory", 256);
        r->setPreemptable(preemptable);
        m->resources().insert(r);
        return r;
    };
    const std::vector<Case> cases = {
        {"room", kTerminate, [](cmStep*, cmMachine*) {}, ""},
        {"schedd", kTerminate, [](cmStep* s, cmMachine*) { s->schedd_machine->max_jobs_scheduled = 0; },
         "cmMachine::steps_scheduled overbooked"},
        {"user", kTerminate, [](cmStep* s, cmMachine*) { s->user_rec->max_running = 0; },
         "UserRec::steps_running overbooked"},
        {"user requirement", kTerminate,
         [](cmStep* s, cmMachine*) {
             // Nothing is running, yet the one pending requirement plus this step makes 2 against
             // a maximum of 1.
             s->user_rec->max_running = 1;
             s->user_rec->steps_running.setRequirement(1);
         },
         "UserRec::steps_running overbooked"},
        {"user limit disabled", kTerminate,
         [](cmStep* s, cmMachine*) {
             // A limit of -1 switches the test off, so even a requirement of 5 does not refuse.
             s->user_rec->max_running = -1;
             s->user_rec->steps_running.setRequirement(5);
         },
         ""},
        {"group", kTerminate, [](cmStep* s, cmMachine*) { s->group_rec->max_running = 0; },
         "GroupRec::steps_running overbooked"},
        {"class", kTerminate, [](cmStep* s, cmMachine*) { s->class_rec->maxjobs = 0; },
         "ClassRec::steps_running overbooked"},
        {"user tasks", kTerminate, [](cmStep* s, cmMachine*) { s->user_rec->max_total_tasks = 1; },
         "UserRec::cur_total_steps overbooked"},
        {"user tasks just fit", kTerminate, [](cmStep* s, cmMachine*) { s->user_rec->max_total_tasks = 2; }, ""},
        {"group tasks", kTerminate, [](cmStep* s, cmMachine*) { s->group_rec->max_total_tasks = 1; },
         "GroupRec::cur_total_steps overbooked"},
        {"class tasks", kTerminate, [](cmStep* s, cmMachine*) { s->class_rec->max_total_tasks = 1; },
         "ClassRec::cur_total_steps overbooked"},
        {"class initiators", kTerminate, [](cmStep* s, cmMachine*) { s->class_rec->num_init_avail.setReal(1); },
         "ClassRec::num_init_avail overbooked"},
        {"exclusive use", kTerminate, [](cmStep*, cmMachine* m) { m->exclusive_use.setReal(1); },
         "machine::exclusive overbooked"},
        {"exclusive requirement", kTerminate, [](cmStep*, cmMachine* m) { m->exclusive_use.setRequirement(1); },
         "machine::exclusive overbooked"},
        {"not shared beside a step", kTerminate,
         [](cmStep* s, cmMachine* m) {
             s->stepVars().nodeUsage = Step::NOT_SHARED;
             m->steps_running.setReal(1);
         },
         "machine::exclusive overbooked"},
        {"starters", kTerminate, [](cmStep*, cmMachine* m) { m->tasks_running.setReal(3); },
         "machine::tasks_running overbooked"},
        {"run class", kTerminate, [](cmStep* s, cmMachine* m) { m->find_runclass(s->class_rec->name())->max = 1; },
         "mach->rcr::count overbooked"},
        {"machine resource", kTerminate, [&](cmStep* s, cmMachine* m) { memory(s, m, true); },
         "mach->wqres overbooked"},
        {"suspend tests a preemptable resource", kSuspend, [&](cmStep* s, cmMachine* m) { memory(s, m, true); },
         "mach->wqres overbooked"},
        {"suspend keeps what is not preemptable", kSuspend, [&](cmStep* s, cmMachine* m) { memory(s, m, false); }, ""},
        {"a preemption gives memory back", kTerminate,
         [&](cmStep* s, cmMachine* m) { memory(s, m, true)->setRequirement(-800); }, ""},
        {"a preemption takes the last window", kTerminate,
         [](cmStep* s, cmMachine* m) {
             // Of two windows, one is held and one is claimed by the pending requirement, which
             // leaves none. Without the requirement the step would fit, so this row shows that it
             // is counted.
             auto* a = new WqAdapter;
             a->setAdapterName("en0");
             a->setWindows(2);
             a->holdWindows(1, "other.step");
             a->setWindowRequirement(1);
             m->adapters().insert(a);
             auto* u = new WqAdapterUsage;
             u->adapter_name = "en0";
             u->window = 0;
             s->nodes()[0]->usageOf(m)->addAdapter(u);
         },
         "mach->adapters overbooked"},
        {"adapter gone", kTerminate,
         [](cmStep* s, cmMachine* m) {
             // The step's usage names an adapter that the machine does not have. It must be
             // refused like a full one and not skipped.
             auto* u = new WqAdapterUsage;
             u->adapter_name = "en9";
             u->window = 3;
             s->nodes()[0]->usageOf(m)->addAdapter(u);
         },
         "mach->adapters overbooked"},
        {"adapter without a free window", kTerminate,
         [](cmStep* s, cmMachine* m) {
             // The same refusal as above without any requirement: the single window is simply held
             // by another step.
             auto* a = new WqAdapter;
             a->setAdapterName("en0");
             a->setWindows(1);
             a->holdWindows(1, "other.step");
             m->adapters().insert(a);
             auto* u = new WqAdapterUsage;
             u->adapter_name = "en0";
             u->window = 0;
             s->nodes()[0]->usageOf(m)->addAdapter(u);
         },
         "mach->adapters overbooked"},
    };
    int k = 0;
    for (const Case& c : cases) {
        cmMachine* m = machine(("q" + std::to_string(k++)).c_str(), 2, 4);
        cmStep* s = step(2);
        s->nodes()[0]->addMachine(m);
        // Saved before the next two lines change the limits, and put back at the end of each pass
        // when the object goes out of scope.
        const Limits keep(s);
        // These open the limits that every row would otherwise depend on. They come before the
        // row's own change, so that a row can set either of them again.
        s->schedd_machine->max_jobs_scheduled = -1;
        s->class_rec->num_init_avail.setReal(8);
        c.make(s, m);
        LogCapture log(D_NEGOTIATE);
        const bool fits = core().test_schedule_with_requirements(s, c.method);
        if (*c.line == '\0') {
            EXPECT_TRUE(fits) << c.what;
            EXPECT_EQ(log.count("There is solution."), 1) << c.what;
        } else {
            EXPECT_FALSE(fits) << c.what;
            EXPECT_EQ(log.count(c.line), 1) << c.what;
            // A refusal must not be followed by the success line, so the test has to stop at the
            // counter that failed.
            EXPECT_EQ(log.count("There is solution."), 0) << c.what;
        }
        s->nodes()[0]->removeMachine(m);
    }
}

// Where preemption leaves a step's adapter windows held (preempt support
// type 3), the adapters take no part: a preempted step is always served,
// and a known machine's adapter windows are not counted again.
TEST_F(CoreTests, WhereWindowsStayWithAPreemptedStepTheAdaptersDoNotStopIt) {
    // The same setting is tried under two support types, where only type 3 leaves the windows with
    // the step. The one window is held by another step in both, so the adapter test alone decides
    // the difference.
    for (const char* support : {"0", "3"}) {
        cm_test_configure((std::string("PREEMPTION_SUPPORT = ") + support + "\n").c_str(),
                          "crew: type = group\n\tmaxidle = -1\n");
        const bool stay = support[0] == '3';
        cmMachine* m = machine((std::string("ws") + support).c_str(), 2, 4);
        auto* a = new WqAdapter;
        a->setAdapterName("en0");
        a->setNetworkType("sn_single");
        a->setWindows(1);
        a->holdWindows(1, "other.step");
        m->adapters().insert(a);
        cmStep* s = step(1);
        s->adapterReqs().insert(new AdapterReq("sn_single", "MPI", AdapterReq::SHARED, AdapterReq::US, 1, 1));
        s->nodes()[0]->addMachine(m);
        // Places the step on the window that the other step holds. This is the usage that is
        // counted as overbooked under type 0 and passed over under type 3.
        auto* u = new WqAdapterUsage;
        u->adapter_name = "en0";
        u->window = 0;
        s->nodes()[0]->usageOf(m)->addAdapter(u);
        const Limits keep(s);
        s->schedd_machine->max_jobs_scheduled = -1;
        s->class_rec->num_init_avail.setReal(8);
        s->setState(Step::PREEMPTED);
        {
            LogCapture log(D_NEGOTIATE);
            EXPECT_EQ(core().test_schedule_with_requirements(s, 1), stay) << support;
            EXPECT_EQ(log.count("mach->adapters overbooked"), stay ? 0 : 1) << support;
        }
        // Asked as a step that has not started, a preempted one is served
        // at once where its windows stay; elsewhere the ideal test counts
        // the configured window, though another step holds it now.
        if (stay)
            EXPECT_EQ(core().check_adapter_usage(s, m, s->nodes()[0], 1, 2), INT_MAX);
        else
            EXPECT_EQ(core().check_adapter_usage(s, m, s->nodes()[0], 1, 2), 1);
        s->setState(Step::IDLE);
        s->nodes()[0]->removeMachine(m);
    }
    cm_test_configure("NEGOTIATOR_RECALCULATE_SYSPRIO_INTERVAL = 0\n", "crew: type = group\n\tmaxidle = -1\n");
}

// Under a workload manager a machine runs at most 64 steps: the 65th is
// refused, and an immediate step is told why even without a host list.
TEST_F(CoreTests, AMachineAtTheCapOnStepsTakesNoMore) {
    cm_test_configure("RXG_WORKLOAD_MANAGER = true\nNEGOTIATOR_RECALCULATE_SYSPRIO_INTERVAL = 0\n",
                      "crew: type = group\n\tmaxidle = -1\n");
    // The settings are read with both locks held, the server path lock first and the queue lock
    // second, and they are released in reverse.
    d_.serverpath_lock.p();
    d_.update_queues.p();
    d_.read_settings();
    d_.update_queues.v();
    d_.serverpath_lock.v();
    // The rest of the test works with 63 and 64, which mean nothing under another cap, so it stops
    // here if the setting did not arrive.
    ASSERT_EQ(d_.settings().max_steps_running_per_machine, 64);
    // A hundred initiators and starters keep those limits well away from 64, so that the cap on
    // steps is the one that refuses.
    cmMachine* m = machine("cap", 100, 100);
    // With 63 running, this step would be the 64th and is still taken; with 64 running it would be
    // the 65th.
    m->steps_running.setReal(63);
    cmStep* s = step();
    s->setFlag(IMMEDIATE);
    EXPECT_EQ(resources(s, m), 0);
    m->steps_running.setReal(64);
    LogCapture log(D_NEGOTIATE);
    EXPECT_EQ(resources(s, m), -1);
    EXPECT_EQ(log.count("RXG(check_resources): Machine " + machine_name("cap") + " has 64 real steps running."), 1);
    EXPECT_NE(std::string(s->not_run_text.c_str()).find("7858-877"), std::string::npos);
    m->steps_running.setReal(0);
}

// The cluster's floating resources are asked for every node at its most.
TEST_F(CoreTests, KnownMachinesNeedTheFloatingResourcesOfEveryNode) {
    cmModel::current().floating.configure("Licences(3)", {});
    cmMachine* m = machine("fl");
    cmStep* s = new_step(400, "carol");
    add_nodes(s, 2, 1, 1);
    ASSERT_TRUE(s->initialize());
    file(s);
    for (int i = 0; i < 2; ++i) {
        // Two nodes with two licences each need four together, even on the same machine. Three in
        // the cluster would cover either node alone, so a test that looked at the nodes one at a
        // time would wrongly pass.
        s->nodes()[i]->tasks()[0]->addResourceReq("Licences", 2);
        s->nodes()[i]->addMachine(m);
    }
    const Limits keep(s);
    s->schedd_machine->max_jobs_scheduled = -1;
    s->class_rec->num_init_avail.setReal(8);
    {
        LogCapture log(D_NEGOTIATE);
        EXPECT_FALSE(core().test_schedule_with_requirements(s, 1));
        EXPECT_EQ(log.count("BF PR: test_schedule_with_requirements() - wqres overbooked"), 1);
    }
    // Four licences are exactly enough, which shows that the refusal above came from the sum and
    // that an exact fit is accepted.
    cmModel::current().floating.configure("Licences(4)", {});
    EXPECT_TRUE(core().test_schedule_with_requirements(s, 1));
    cmModel::current().floating.configure("", {});
    for (int i = 0; i < 2; ++i) s->nodes()[i]->removeMachine(m);
}

// The job command file's MCM affinity options reach the step's codes when
// it is initialised, and a step that gave none keeps them unset.
TEST_F(CoreTests, TheMcmAffinityOptionsOfTheStepBecomeItsCodes) {
    struct Case {
        const char* words;
        int memory, adapter, allocation;
    };
    // Words may come in any order and be left out: the last row gives the adapter option before
    // the memory one. An option without a word stays unset, except the allocation, which falls
    // back to accumulate.
    const std::vector<Case> cases = {
        {"", McmReq::UNSET, McmReq::UNSET, McmReq::ACCUMULATE},
        {"mcm_mem_pref mcm_flp_req mcm_distribute", McmReq::MEM_PREF, McmReq::FLP_REQ, McmReq::DISTRIBUTE},
        {"mcm_mem_req", McmReq::MEM_REQ, McmReq::UNSET, McmReq::ACCUMULATE},
        {"mcm_flp_pref mcm_mem_none", McmReq::MEM_NONE, McmReq::FLP_PREF, McmReq::ACCUMULATE},
    };
    for (const Case& c : cases) {
        cmStep* s = new_step(500, "carol");
        add_nodes(s, 1, 1, 1);
        // The words have to be in place before initialize(), since that is where they are turned
        // into codes.
        s->stepVars().rset = "rset_mcm_affinity";
        s->stepVars().mcmAffinityOptions = c.words;
        ASSERT_TRUE(s->initialize());
        file(s);
        EXPECT_EQ(s->mcm_memory, c.memory) << c.words;
        EXPECT_EQ(s->mcm_adapter, c.adapter) << c.words;
        EXPECT_EQ(s->mcm_allocation, c.allocation) << c.words;
        // What the CPU-set test is asked carries them.
        const RSetReq r = s->rset_request(*s->nodes()[0]);
        EXPECT_EQ(r.mcm.memory, c.memory) << c.words;
        EXPECT_EQ(r.mcm.adapter_affinity, c.adapter) << c.words;
    }
}
