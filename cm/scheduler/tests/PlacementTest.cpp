// Placing steps with the placement core over a cluster built in the test:
// machines with their class initiators, starters, consumable memory and an
// adapter with windows, some of them busy. Each step of the table is placed
// now (virtual space 0) and, where the table says so, in virtual space 1,
// where one machine is taken by work expected then; the table names the
// machines each node gets, or the reasons an immediate step that gets
// nothing carries.
#include <gtest/gtest.h>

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
#include "reservations/Reservation.h"
#include "scheduler/Placement.h"
#include "scheduler/Scheduler.h"
#include "state/ClassRec.h"
#include "state/CpuAccounting.h"
#include "state/UserRec.h"
#include "thread/Clock.h"

namespace {

// How often `what` occurs in `text`.
int log_count(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}

class Placement : public CoreFixture {
protected:
    void SetUp() override {
        CoreFixture::SetUp();
        auto* schedd = dynamic_cast<cmMachine*>(Machine::find_machine("node1"));
        ASSERT_NE(schedd, nullptr);
        schedd->max_jobs_scheduled = -1;
        ResourceAmountTime::reset(3);
        VirtualWindow::last_interfering = -1;
        // a..f in machine-priority order: c is full, b runs one task, only
        // d has memory for a large task, only e has the adapter.
        const char* names = "abcdef";
        for (int i = 0; i < 6; ++i) {
            cmMachine* m = new_machine(std::string(1, names[i]), 4, 4);
            ASSERT_NE(m, nullptr);
            m->machprio_key = static_cast<float>(10 - i);
            m->resources().insert(new WqResource("ConsumableMemory", names[i] == 'd' ? 4096 : 256));
            put_on_path(m);
        }
        at('b')->steps_running.setReal(1);
        at('b')->tasks_running.setReal(1);
        at('b')->get_runclass(cls_)->count.setReal(1);
        at('c')->tasks_running.setReal(4);
        auto* a = new WqAdapter;
        a->setAdapterName("en0");
        a->setNetworkType("sn_single");
        a->setWindows(8);
        at('e')->adapters().insert(a);
        // Expected in space 1: a is full then.
        at('a')->tasks_running.setChange(1, 4);
    }
    void TearDown() override {
        ResourceAmountTime::reset(0);
        VirtualWindow::last_interfering = -1;
        CoreFixture::TearDown();
    }
    cmMachine* at(char name) { return machines_[static_cast<size_t>(name - 'a')]; }
    // `nodes` nodes of `instances` instances of `tasks` tasks each.
    cmStep* step(int nodes, int instances, int tasks) {
        cmStep* s = new_step(700, "carol");
        add_nodes(s, nodes, instances, tasks);
        EXPECT_TRUE(s->initialize());
        s->stepVars().wallClockLimit.set(3600, 3600);
        s->setFlag(IMMEDIATE);
        return file(s);
    }
    // The machines of each node ("a,b|d"), with their tasks when a machine
    // takes more than one ("a:4"); or the not-run text after "-".
    std::string place(cmStep* s) {
        Scheduler& core = Scheduler::core();
        cls_->num_node_avail.setReal(100);
        cls_->num_init_avail.setReal(100);
        std::unique_ptr<Backfill> map = core.create_vector_map(s);
        std::unique_ptr<Accumulator> acc = core.schedule_step(s, map.get());
        if (!acc) {
            const char* text = s->not_run_text.c_str();
            return std::string("-") + (text ? text : "");
        }
        std::string out;
        for (int i = 0; i < s->nodeCount(); ++i) {
            if (i) out += "|";
            bool first = true;
            for (Machine_Allocation* a : acc->run_list[static_cast<size_t>(i)]) {
                if (!first) out += ",";
                first = false;
                const std::string name = a->machine->name().c_str();
                out += name.substr(name.size() - 1);
                if (a->num_tasks > 1) out += ":" + std::to_string(a->num_tasks);
            }
        }
        return out;
    }
};

TEST_F(Placement, TheTableOfStepsPlacedNowAndInSpaceOne) {
    struct Case {
        const char* what;
        int nodes, instances, tasks;
        std::function<void(cmStep*)> make;
        const char* now;
        const char* space1;  // null: not tried there
    };
    const std::vector<Case> cases = {
        {"serial", 1, 1, 1, [](cmStep*) {}, "a", "b"},
        {"several nodes", 3, 1, 1, [](cmStep*) {}, "a|b|d", "b|d|e"},
        {"tasks_per_node", 1, 2, 3, [](cmStep*) {}, "a,b", "b,d"},
        {"too many tasks per node", 1, 1, 5, [](cmStep*) {}, "-", nullptr},
        {"consumable memory", 1, 1, 1,
         [](cmStep* s) { s->nodes()[0]->tasks()[0]->addResourceReq("ConsumableMemory", 1024); }, "d", "d"},
        {"adapter windows", 1, 1, 1,
         [](cmStep* s) {
             s->adapterReqs().insert(new AdapterReq("sn_single", "MPI", AdapterReq::SHARED, AdapterReq::US, 1, 1));
         },
         "e", "e"},
        {"node_usage = not_shared", 2, 1, 1, [](cmStep* s) { s->stepVars().nodeUsage = Step::NOT_SHARED; }, "a|d",
         "d|e"},
        {"total_tasks packed", 1, 10, 1, [](cmStep* s) { s->stepVars().blocking = 1; }, "a:4,d:4,e:2", nullptr},
        {"total_tasks packed within consumable memory", 1, 10, 1,
         [](cmStep* s) {
             s->stepVars().blocking = 1;
             s->nodes()[0]->tasks()[0]->addResourceReq("ConsumableMemory", 128);
         },
         "d:4,a:2,b:2,e:2", nullptr},
        {"blocking", 1, 10, 1,
         [](cmStep* s) {
             s->stepVars().blocking = 2;
             s->stepVars().blockingFactor = 4;
         },
         "a:4,b:2,d:4", nullptr},
        {"class limit", 1, 1, 1, [](cmStep* s) { s->class_rec->maxjobs = 0; },
         "-: 7858-858 Class small is busy: steps_running=0,  max=0 when Step", nullptr},
        {"user limit", 1, 1, 1, [](cmStep* s) { s->user_rec->max_running = 0; },
         "-: 7858-856 User carol running 0 steps with maximum of 0 when Step", nullptr},
        {"global quota: no wall-clock limit", 1, 1, 1, [](cmStep* s) { s->stepVars().wallClockLimit.set(-1, -1); },
         "-: 7858-851 Wall_clock_limit not specified, but is required when using this scheduler.", nullptr},
        {"maximum task limit", 1, 1, 3, [](cmStep* s) { s->user_rec->max_total_tasks = 2; }, "-", nullptr},
    };
    for (const Case& c : cases) {
        cmStep* s = step(c.nodes, c.instances, c.tasks);
        s->class_rec->maxjobs = -1;
        s->class_rec->max_total_tasks = -1;
        s->user_rec->max_running = -1;
        s->user_rec->max_total_tasks = -1;
        c.make(s);
        ResourceAmountTime::currentVirtualSpace = 0;
        VirtualWindow::last_interfering = -1;
        std::string got = place(s);
        // A reason's program name differs from run to run: compare its text.
        auto strip = [](std::string t) {
            const size_t colon = t.find(':');
            return t.size() > 1 && t[0] == '-' && colon != std::string::npos ? "-" + t.substr(colon) : t;
        };
        EXPECT_EQ(strip(got).substr(0, std::string(c.now).size()), c.now) << c.what << " now: " << got;
        if (c.space1) {
            s->not_run_text = "";
            ResourceAmountTime::currentVirtualSpace = 1;
            VirtualWindow::last_interfering = 1;
            got = place(s);
            EXPECT_EQ(got, c.space1) << c.what << " in space 1";
            ResourceAmountTime::currentVirtualSpace = 0;
            VirtualWindow::last_interfering = -1;
        }
    }
    cls_->maxjobs = -1;
}

// A step that names its machines gets exactly those, one per node, or
// nothing; an immediate step then carries the reason of every named
// machine, and of none that it did not name. g is known but down (off
// the server path); a is full in space 1; a reservation soon on b keeps
// the step off b, and the reservation of d lets only its bound steps on d.
TEST_F(Placement, AHostListStepGoesToItsNamedMachinesOrCarriesTheirReasons) {
    cmMachine* g = new_machine("g", 4, 4);
    ASSERT_NE(g, nullptr);
    const String mode_f = at('f')->machine_mode();
    const int now = static_cast<int>(Clock::now());
    auto reservation = [&](const char* name, int start, cmMachine* m) {
        auto* r = new cmReservation;
        r->get_ref("test");
        r->reservation_id = String(machine_name(name).c_str()) + ".1.r";
        r->start_time = start;
        r->duration = 7200;
        r->addMachine(m);
        return r;
    };
    cmReservation* soon = reservation("soon", now + 1800, at('b'));
    cmReservation* mine = reservation("mine", now - 60, at('d'));
    ASSERT_TRUE(d_.reservations.insert(mine));
    auto n = [](const char* name) { return String(machine_name(name).c_str()); };
    struct Case {
        const char* what;
        int nodes;
        std::vector<String> hosts;  // empty: no host list
        std::vector<int> index;
        std::function<void(cmStep*)> make;
        const char* now;
        std::string space1;                // empty: not tried there
        std::vector<std::string> reasons;  // in the text now, each once
        std::vector<std::string> lines;    // in the log now
    };
    const auto none = [](cmStep*) {};
    const std::vector<Case> cases = {
        {"named machines, not the first ones free", 2, {n("e"), n("f")}, {}, none, "e|f", "e|f", {}, {}},
        {"a node's index picks its host", 2, {n("f"), n("e")}, {1, 0}, none, "e|f", "", {}, {}},
        {"a machine full only in space 1",
         1,
         {n("a")},
         {},
         none,
         "a",
         "-: 7858-864 Machine " + std::string(machine_name("a")) + " is running 4 tasks with max_starters of 4",
         {},
         {}},
        {"a full machine",
         1,
         {n("c")},
         {},
         none,
         "-",
         "",
         {"7858-864 Machine " + machine_name("c") + " is running 4 tasks with max_starters of 4"},
         {}},
        {"the first host names no machine",
         3,
         {"nosuch.example", n("g"), n("e")},
         {},
         none,
         "-",
         "",
         {"7858-860 Machine nosuch.example in hostlist is not in the cluster when Step",
          "7858-861 Machine " + machine_name("g") + " in hostlist is unavailable when Step"},
         {"schedule_by_hostlist:host list index is 2, machine is " + machine_name("e")}},
        {"a down host",
         1,
         {n("g")},
         {},
         none,
         "-",
         "",
         {"7858-861 Machine " + machine_name("g") + " in hostlist is unavailable"},
         {}},
        {"a host reserved soon", 1, {n("b")}, {}, none, "-", "", {}, {"RES(schedule_by_hostlist): Step"}},
        {"bound to a reservation of another machine",
         2,
         {n("d"), n("e")},
         {},
         [&](cmStep* s) { s->reservationId = mine->reservation_id.c_str(); },
         "-",
         "",
         {"7858-879 Machine " + machine_name("e") + " in hostlist is not in reservation " +
          std::string(mine->reservation_id.c_str())},
         {"RES: Machine " + machine_name("e") + " is not in reservation"}},
        {"bound to the reservation of its machine",
         1,
         {n("d")},
         {},
         [&](cmStep* s) { s->reservationId = mine->reservation_id.c_str(); },
         "d",
         "",
         {},
         {}},
        {"a batch step on an interactive machine",
         1,
         {n("f")},
         {},
         [this](cmStep*) { at('f')->set_machine_mode("interactive"); },
         "-",
         "",
         {},
         {"Batch step"}},
        {"not immediate", 1, {n("c")}, {}, [](cmStep* s) { s->clearFlag(IMMEDIATE); }, "-", "", {}, {}},
        // Without a host list the same refusal says nothing of c.
        {"immediate without a host list",
         1,
         {},
         {},
         [](cmStep* s) { s->nodes()[0]->setRequirements(("Machine == \"" + machine_name("c") + "\"").c_str()); },
         "-",
         "",
         {},
         {"schedule_by_nodes:Step"}},
    };
    for (const Case& c : cases) {
        cmStep* s = step(c.nodes, 1, 1);
        s->class_rec->maxjobs = -1;
        s->class_rec->max_total_tasks = -1;
        s->user_rec->max_total_tasks = -1;
        if (!c.hosts.empty()) s->set_host_list(c.hosts, c.index);
        c.make(s);
        ResourceAmountTime::currentVirtualSpace = 0;
        VirtualWindow::last_interfering = -1;
        LogCapture log(D_NEGOTIATE | D_RESERVATION);
        std::string got = place(s);
        const char* raw = s->not_run_text.c_str();
        const std::string text = raw ? raw : "";
        const std::string want = std::string(c.now) == "-" ? got.substr(0, 1) : got;
        EXPECT_EQ(want, c.now) << c.what << ": " << got;
        for (const std::string& r : c.reasons) EXPECT_EQ(log_count(text, r), 1) << c.what << ": " << text;
        // Only the expected reasons.
        EXPECT_EQ(log_count(text, ": 7858-"), static_cast<int>(c.reasons.size())) << c.what << ": " << text;
        for (const std::string& l : c.lines) EXPECT_GE(log.count(l), 1) << c.what << ": " << l;
        if (!c.hosts.empty()) {
            EXPECT_GE(log.count("schedule_by_hostlist:host list index is"), 1) << c.what;
        }
        if (!c.space1.empty()) {
            s->not_run_text = "";
            ResourceAmountTime::currentVirtualSpace = 1;
            VirtualWindow::last_interfering = 1;
            got = place(s);
            const size_t colon = got.find(':');
            if (got[0] == '-' && colon != std::string::npos) got = "-" + got.substr(colon);
            EXPECT_EQ(got.substr(0, c.space1.size()), c.space1) << c.what << " in space 1";
            ResourceAmountTime::currentVirtualSpace = 0;
            VirtualWindow::last_interfering = -1;
        }
        s->reservationId = "";
        at('f')->set_machine_mode(mode_f);
    }
    d_.reservations.erase(mine->reservation_id);
    for (cmReservation* r : {soon, mine}) {
        r->removeAllMachines();
        r->rel_ref("test");
    }
}

// Held steps' limits come first: a host-list step that would take what a
// held step of its user needs is refused before any host is looked at.
TEST_F(Placement, AHostListStepLeavesTheHeldStepsTheirLimits) {
    cmStep* s = step(1, 1, 1);
    s->set_host_list({String(machine_name("d").c_str())});
    s->user_rec->max_running = 1;
    Backfill held(1, 32);
    held.user = s->user_rec;
    const std::vector<Backfill*> list = {&held};
    Accumulator acc(1);
    LogCapture log(D_NEGOTIATE);
    EXPECT_EQ(Scheduler::core().schedule_by_hostlist(s, &acc, &list), -1);
    EXPECT_EQ(log.count("does not pass policy constraints test"), 1);
    EXPECT_EQ(log.count("schedule_by_hostlist:host list index"), 0);
    EXPECT_TRUE(acc.run_list[0].empty());
    // Without held steps the same step takes d.
    s->user_rec->max_running = -1;
    s->user_rec->max_total_tasks = -1;
    s->class_rec->max_total_tasks = -1;
    Accumulator free(1);
    EXPECT_EQ(Scheduler::core().schedule_by_hostlist(s, &free), 0);
    ASSERT_EQ(free.run_list[0].size(), 1u);
    EXPECT_EQ(free.run_list[0].front()->machine, at('d'));
    EXPECT_EQ(free.taskCount(), 1);
}

// The cluster's floating resources are asked first: a host-list step that
// needs more licences than are free looks at no host.
TEST_F(Placement, AHostListStepNeedsTheClustersFloatingResourcesFirst) {
    cmModel::current().floating.configure("Licences(1)", {});
    for (const int wanted : {2, 1}) {
        cmStep* s = step(1, 1, 1);
        s->user_rec->max_total_tasks = -1;
        s->class_rec->max_total_tasks = -1;
        s->set_host_list({String(machine_name("d").c_str())});
        s->nodes()[0]->tasks()[0]->addResourceReq("Licences", static_cast<unsigned long long>(wanted));
        Accumulator acc(1);
        LogCapture log(D_NEGOTIATE);
        EXPECT_EQ(Scheduler::core().schedule_by_hostlist(s, &acc), wanted == 1 ? 0 : -1) << wanted;
        EXPECT_EQ(log.count("schedule_by_hostlist:host list index is 0"), wanted == 1 ? 1 : 0) << wanted;
    }
    cmModel::current().floating.configure("", {});
}

// The host list is the model's: a node's host is the entry at its index
// (its own position when it has none), and a node's generated adapter is
// looked up by that host, or by the machine's name without a list.
TEST_F(Placement, AStepsHostListGivesEachNodeItsHost) {
    cmStep* s = step(3, 1, 1);
    EXPECT_EQ(s->host_list_count(), 0);
    EXPECT_EQ(std::string(s->interface_host(0, "m1").c_str()), "m1");
    s->set_host_list({"h0", "h1"}, {1});
    EXPECT_EQ(s->host_list_count(), 2);
    EXPECT_EQ(std::string(s->host_of_node(0).c_str()), "h1");
    EXPECT_EQ(std::string(s->host_of_node(1).c_str()), "h1");
    EXPECT_EQ(std::string(s->host_of_node(2).c_str()), "");
    EXPECT_EQ(std::string(s->interface_host(0, "m1").c_str()), "h1");
}

// A step with a task geometry puts each group on a machine of its own,
// largest group first: b (three tasks free) and c (full) take only what
// fits them, and a group larger than any machine leaves the step unplaced.
TEST_F(Placement, EachGeometryGroupGoesToAMachineOfItsOwn) {
    struct Case {
        const char* geometry;
        std::vector<int> groups;  // tasks of each group, in the text's order
        const char* now;          // machines of each group, "-" none
    };
    const std::vector<Case> cases = {
        {"{(0,1,2,3) (4,5,6) (7)}", {4, 3, 1}, "a|b|d"},
        {"{(0,1,2,3) (4,5,6,7) (8,9,10,11)}", {4, 4, 4}, "a|d|e"},
        {"{(0) (1,2,3,4)}", {1, 4}, "b|a"},
        {"{(0) (1) (2) (3) (4) (5)}", {1, 1, 1, 1, 1, 1}, "-"},
        {"{(0,1,2,3,4)}", {5}, "-"},
    };
    for (const Case& c : cases) {
        cmStep* s = new_step(720, "carol");
        for (int tasks : c.groups) add_nodes(s, 1, 1, tasks);
        s->taskGeometry = c.geometry;
        ASSERT_TRUE(s->initialize()) << c.geometry;
        s->class_rec->max_total_tasks = -1;
        s->user_rec->max_total_tasks = -1;
        s->stepVars().wallClockLimit.set(3600, 3600);
        s->setFlag(IMMEDIATE);
        file(s);
        const std::string got = place(s);
        EXPECT_EQ(got.substr(0, std::string(c.now).size()), c.now) << c.geometry << ": " << got;
    }
}

// Rows of a geometry are filled from the top: a machine that fits only a
// later row waits as a slot of that row until the rows above are filled,
// and the top row's machine moves the slots up. a has two starters, so it
// qualifies from the second row (the group of two) on; b, with one task
// running, fits only that row too but is the second slot there.
TEST_F(Placement, GeometrySlotsHoldTheSmallMachinesUntilTheTopRowIsFilled) {
    at('a')->set_max_starters(2);
    struct Case {
        const char* what;
        std::string preferences;
        const char* now;
        int secondary, moved, saved;  // log lines of the slot machinery
    };
    const std::vector<Case> cases = {
        {"top row first", "", "d|a", 2, 1, 0},
        // Only e is preferred: d, f and the slot a are kept in reserve
        // until e has the top row; the open row then takes its slot.
        {"preferred machine", "(Machine == \"" + machine_name("e") + "\")", "e|a", 2, 0, 3},
    };
    for (const Case& c : cases) {
        cmStep* s = new_step(740, "carol");
        add_nodes(s, 1, 1, 4);
        add_nodes(s, 1, 1, 2);
        s->taskGeometry = "{(0,1,2,3) (4,5)}";
        if (!c.preferences.empty()) s->nodes()[0]->setPreferences(c.preferences.c_str());
        ASSERT_TRUE(s->initialize());
        s->class_rec->max_total_tasks = -1;
        s->user_rec->max_total_tasks = -1;
        s->stepVars().wallClockLimit.set(3600, 3600);
        file(s);
        LogCapture log(D_NEGOTIATE);
        EXPECT_EQ(place(s), c.now) << c.what;
        EXPECT_EQ(log.count("Process_secondary_nodes: Step " + std::string(s->id().c_str()) + ", n 1"), c.secondary)
            << c.what;
        EXPECT_EQ(log.count("Move_top_row_down: Moving one row down"), c.moved) << c.what;
        EXPECT_EQ(log.count("is saved in non pref. list"), c.saved) << c.what;
        // One bit set for every row, and the row each machine fits from.
        const cmStep::Extra* x = s->extra_if_any();
        ASSERT_NE(x, nullptr);
        EXPECT_EQ(x->node_maps.size(), 1u);
        EXPECT_EQ(x->node_qualified[static_cast<size_t>(at('a')->index)], 1) << c.what;
        EXPECT_EQ(x->node_qualified[static_cast<size_t>(at('d')->index)], 0) << c.what;
    }
}

// The model has one network fabric, so a step is tried once, on fabric 0;
// a step refused by its limits is not tried on any.
TEST_F(Placement, AStepIsTriedOnTheOneFabricOnlyOnceItsLimitsHold) {
    cmStep* s = step(1, 1, 1);
    s->class_rec->max_total_tasks = -1;
    s->user_rec->max_total_tasks = -1;
    {
        LogCapture log(D_NEGOTIATE);
        EXPECT_EQ(place(s), "a");
        EXPECT_EQ(log.count("schedule_step:: low_fabric = 0, high_fabric = 0"), 1);
        EXPECT_EQ(log.count("Attempting fabric number 0, low fabric index = 0, high fabric index = 0."), 1);
    }
    s->stepVars().wallClockLimit.set(-1, -1);
    LogCapture log(D_NEGOTIATE);
    EXPECT_EQ(place(s).substr(0, 1), "-");
    EXPECT_EQ(log.count("Attempting fabric number"), 0);
}

// A machine kept both as a slot and in reserve takes one group only: a is
// the slot of the middle row and, not preferred, is also kept in reserve
// once e has the top row; the middle row takes it from its slot, and the
// last row passes over it in the reserve and takes f.
TEST_F(Placement, GeometryGivesAMachineKeptTwiceOneGroupOnly) {
    at('a')->set_max_starters(2);
    at('b')->get_runclass(cls_)->count.setReal(4);
    at('d')->tasks_running.setReal(4);
    cmStep* s = new_step(780, "carol");
    add_nodes(s, 1, 1, 4);
    add_nodes(s, 1, 1, 2);
    add_nodes(s, 1, 1, 2);
    s->taskGeometry = "{(0,1,2,3) (4,5) (6,7)}";
    s->nodes()[0]->setPreferences(("(Machine == \"" + machine_name("e") + "\")").c_str());
    ASSERT_TRUE(s->initialize());
    s->class_rec->max_total_tasks = -1;
    s->user_rec->max_total_tasks = -1;
    s->stepVars().wallClockLimit.set(3600, 3600);
    file(s);
    EXPECT_EQ(place(s), "e|a|f");
}

// A class that needs a master keeps the master's group (node 0) for a
// master-node-exclusive machine, wherever its row falls, and keeps that
// machine off every other group: f is the master machine here.
TEST_F(Placement, GeometryGivesTheMastersGroupOnlyToTheMasterMachine) {
    at('f')->set(MACH_MASTER_NODE_EXCLUSIVE);
    cls_->flags |= ClassRec::MASTER_NODE_REQUIREMENT;
    cmStep* s = new_step(760, "carol");
    add_nodes(s, 1, 1, 1);
    add_nodes(s, 1, 1, 4);
    add_nodes(s, 1, 1, 2);
    s->taskGeometry = "{(0) (1,2,3,4) (5,6)}";
    ASSERT_TRUE(s->initialize());
    s->class_rec->max_total_tasks = -1;
    s->user_rec->max_total_tasks = -1;
    s->stepVars().wallClockLimit.set(3600, 3600);
    file(s);
    EXPECT_EQ(place(s), "f|a|b");
    // Without the master machine the step does not start.
    at('f')->clear(MACH_MASTER_NODE_EXCLUSIVE);
    EXPECT_EQ(place(s).substr(0, 1), "-");
    cls_->flags &= ~ClassRec::MASTER_NODE_REQUIREMENT;
}

// A machine that a reservation takes before the step would end is passed
// over; a step bound to a reservation is placed only on its machines, by
// every strategy.
TEST_F(Placement, ReservationsKeepStepsOffTheirMachinesAndBoundStepsOnThem) {
    const int now = static_cast<int>(Clock::now());
    auto reservation = [&](const char* name, int start, int duration, cmMachine* m) {
        auto* r = new cmReservation;
        r->get_ref("test");
        r->reservation_id = String(machine_name(name).c_str()) + ".1.r";
        r->start_time = start;
        r->duration = duration;
        r->addMachine(m);
        return r;
    };
    cmReservation* soon = reservation("soon", now + 1800, 600, at('a'));
    cmReservation* mine = reservation("mine", now - 60, 7200, at('d'));
    ASSERT_TRUE(d_.reservations.insert(mine));
    LogCapture log(D_NEGOTIATE | D_RESERVATION);
    EXPECT_EQ(place(step(1, 1, 1)), "b");
    EXPECT_GE(log.count("RES(schedule_by_nodes): Step"), 1);
    const std::vector<std::function<void(cmStep*)>> kinds = {
        [](cmStep*) {},
        [](cmStep* s) { s->stepVars().blocking = 1; },
        [](cmStep* s) {
            s->stepVars().blocking = 2;
            s->stepVars().blockingFactor = 2;
        },
    };
    for (const auto& kind : kinds) {
        cmStep* s = step(1, 3, 1);
        kind(s);
        s->reservationId = mine->reservation_id.c_str();
        const std::string got = place(s);
        s->reservationId = "";
        // Node placement needs three machines; packed and blocked, d takes all.
        if (s->stepVars().blocking == 0)
            EXPECT_EQ(got.substr(0, 1), "-") << got;
        else
            EXPECT_EQ(got, "d:3");
    }
    EXPECT_GE(log.count("RES: Machine " + machine_name("b") + " is not in reservation"), 1);
    d_.reservations.erase(mine->reservation_id);
    for (cmReservation* r : {soon, mine}) {
        r->removeAllMachines();
        r->rel_ref("test");
    }
}

// Machines for a reservation made from a step are chosen among those
// available for the reservation, as the step's map allows, without the
// step's limits or the tests of what is busy now: c is full and the step
// gives no wall-clock limit, yet b and c are chosen; packed, each takes
// the tasks its map entry allows.
TEST_F(Placement, MachinesForAReservationComeFromThoseAvailableForIt) {
    d_.RESserverpath = {at('b'), at('c')};
    struct Case {
        const char* what;
        std::function<void(cmStep*)> make;
        const char* chosen;
    };
    const std::vector<Case> cases = {
        {"by nodes", [](cmStep*) {}, "b|c"},
        {"packed", [](cmStep* s) { s->stepVars().blocking = 1; }, "b:4,c:2"},
    };
    for (const Case& c : cases) {
        cmStep* s = c.what[0] == 'b' ? step(2, 1, 1) : step(1, 6, 1);
        s->class_rec->maxjobs = -1;
        s->class_rec->max_total_tasks = -1;
        s->user_rec->max_total_tasks = -1;
        s->stepVars().wallClockLimit.set(-1, -1);
        c.make(s);
        cls_->num_node_avail.setReal(0);
        cls_->num_init_avail.setReal(0);
        std::unique_ptr<Backfill> map = Scheduler::core().create_vector_map(s);
        std::unique_ptr<Accumulator> acc = Scheduler::core().schedule_step(s, map.get(), 1);
        ASSERT_NE(acc, nullptr) << c.what;
        std::string got;
        for (int i = 0; i < s->nodeCount(); ++i) {
            if (i) got += "|";
            bool first = true;
            for (Machine_Allocation* a : acc->run_list[static_cast<size_t>(i)]) {
                const std::string name = a->machine->name().c_str();
                got += (first ? "" : ",") + name.substr(name.size() - 1);
                if (a->num_tasks > 1) got += ":" + std::to_string(a->num_tasks);
                first = false;
            }
        }
        EXPECT_EQ(got, c.chosen) << c.what;
        // For a start now, the limits still hold.
        EXPECT_EQ(Scheduler::core().schedule_step(s, map.get()), nullptr) << c.what;
    }
    d_.RESserverpath.clear();
}

// A step that asks for CPU sets goes where its tasks' CPUs are free: a has
// them all in use, so d takes the step; with d's in use too it waits.
TEST_F(Placement, CpuSetsSteerAStepToTheMachineWithFreeCpus) {
    auto cpus = [](int last) {
        BitArray b;
        b.set_range(0, last);
        return b;
    };
    CpuUsage busy_a(cpus(3));
    for (char name : {'a', 'd'}) {
        cmMachine* m = at(name);
        m->set_cpus(4);
        m->lock("test");
        m->set_configured_resources("ConsumableCpus(4)");
        m->unlock("test");
    }
    auto* cpus_a = dynamic_cast<cmCpuManager*>(at('a')->cpuManager());
    auto* cpus_d = dynamic_cast<cmCpuManager*>(at('d')->cpuManager());
    ASSERT_NE(cpus_a, nullptr);
    ASSERT_NE(cpus_d, nullptr);
    cpus_a->decreaseRealResources(&busy_a);
    auto make = [this]() {
        cmStep* s = step(1, 1, 2);
        s->class_rec->maxjobs = -1;
        s->nodes()[0]->tasks()[0]->addResourceReq("ConsumableCpus", 2);
        s->stepVars().rset = "rset_consumable_cpus";
        return s;
    };
    EXPECT_EQ(place(make()), "d");
    CpuUsage busy_d(cpus(2));
    cpus_d->decreaseRealResources(&busy_d);
    EXPECT_EQ(place(make()).substr(0, 1), "-");
    cpus_d->increaseRealResources(&busy_d);
    cpus_a->increaseRealResources(&busy_a);
}

TEST_F(Placement, AMapLeavesOutMachinesOfAnotherModeAndAFailedRequirement) {
    at('a')->set_machine_mode("interactive");
    cmStep* s = step(1, 1, 1);
    s->nodes()[0]->setRequirements(("Machine != \"" + machine_name("b") + "\"").c_str());
    std::unique_ptr<Backfill> map = Scheduler::core().create_vector_map(s);
    EXPECT_FALSE(map->test(0, at('a')->index));  // a batch step
    EXPECT_FALSE(map->test(0, at('b')->index));
    EXPECT_TRUE(map->test(0, at('d')->index));
    EXPECT_EQ(s->max_machine_tasks(at('d')->index, -1), 4);
    // Built the same way by a caller that holds no scheduling lock.
    std::unique_ptr<Backfill> again = Scheduler::core().step_init(s);
    EXPECT_EQ(*again->node_map(0), *map->node_map(0));
    // A class that allows nothing: an empty map, no machine examined.
    s->class_rec->maxjobs = 0;
    map = Scheduler::core().create_vector_map(s);
    EXPECT_TRUE(map->node_map(0)->empty());
    EXPECT_EQ(s->max_cluster_tasks, 0);
    s->class_rec->maxjobs = -1;
}

TEST_F(Placement, AVirtualAssignmentRecordsThePlacementAndChangesNoCounter) {
    cmStep* s = step(2, 2, 1);
    cls_->max_total_tasks = -1;
    cls_->num_node_avail.setReal(100);
    cls_->num_init_avail.setReal(100);
    std::unique_ptr<Backfill> map = Scheduler::core().create_vector_map(s);
    std::unique_ptr<Accumulator> acc = Scheduler::core().schedule_step(s, map.get());
    ASSERT_NE(acc, nullptr);
    const int tasks_before = at('a')->tasks_running.getReal();
    Scheduler::core().virtual_assign_step(s, acc.get(), false);
    int machines = 0;
    for (int i = 0; i < s->nodeCount(); ++i) machines += s->nodes()[i]->machineCount();
    EXPECT_EQ(machines, 4);
    EXPECT_NE(s->nodes()[0]->usageOf(at('a')), nullptr);
    EXPECT_EQ(at('a')->tasks_running.getReal(), tasks_before);
    Scheduler::core().virtual_unassign_step(s);
    for (int i = 0; i < s->nodeCount(); ++i) EXPECT_EQ(s->nodes()[i]->machineCount(), 0);
    EXPECT_EQ(s->run_mach_count, 0);
}

}  // namespace

namespace {

// A scheduler whose machine changes stamp the maps stale, as the backfill
// scheduler's do (the default scheduler keeps no maps).
class Stamping : public HoldandDefer {
public:
    void inform_changes(cmMachine* m) override { Scheduler::inform_changes(m); }
};

// Moves the settable clock, so that a change comes after the map was made.
struct Later {
    ManualClock clock{1'000'000'000, (static_cast<int64_t>(Clock::now()) + 10) * 1'000'000};
    Later() { Clock::install(&clock); }
    ~Later() { Clock::install(nullptr); }
};

}  // namespace

TEST_F(Placement, AKeptMapIsLookedAtAgainOnlyForTheMachinesThatChanged) {
    Later later;
    Stamping core;
    cmStep* s = step(1, 1, 1);
    s->nodes()[0]->setRequirements("Memory >= 0 && Disk >= 0");
    std::unique_ptr<Backfill> map = core.create_vector_map(s);
    ASSERT_TRUE(map->test(0, at('d')->index));
    ASSERT_TRUE(map->test(0, at('e')->index));
    // Nothing changed: the kept map stands, even where a machine would now
    // be refused.
    at('d')->set_machine_mode("interactive");
    at('e')->set_machine_mode("interactive");
    map = core.create_vector_map(s);
    EXPECT_TRUE(map->test(0, at('d')->index));
    EXPECT_TRUE(map->test(0, at('e')->index));
    // d reports a change: only d is looked at again.
    later.clock.advance_ms(2000);
    core.inform_changes(at('d'));
    map = core.create_vector_map(s);
    EXPECT_FALSE(map->test(0, at('d')->index));
    EXPECT_TRUE(map->test(0, at('e')->index));
    // A modification of the step rebuilds it whole.
    s->extra().recreate_step_vector = 1;
    map = core.create_vector_map(s);
    EXPECT_FALSE(map->test(0, at('e')->index));
    EXPECT_EQ(s->extra().recreate_step_vector, 0);
    // A new machine is looked at though it never reported a change.
    later.clock.advance_ms(2000);
    cmMachine* g = put_on_path(new_machine("g", 4, 4));
    map = core.create_vector_map(s);
    EXPECT_TRUE(map->test(0, g->index));
    // Limits that allow nothing give an empty map and keep the kept one.
    s->class_rec->maxjobs = 0;
    EXPECT_TRUE(core.create_vector_map(s)->node_map(0)->empty());
    s->class_rec->maxjobs = -1;
    EXPECT_TRUE(core.create_vector_map(s)->test(0, g->index));
    at('d')->set_machine_mode("general");
    at('e')->set_machine_mode("general");
}

// In a cycle each machine is read once for every step's map until it
// reports a change; a machine added to the server path is looked at at
// once, and the next cycle reads every machine afresh.
TEST_F(Placement, ACycleReadsAMachineOnceUntilItChanges) {
    Later later;
    Stamping core;
    later.clock.advance_ms(2000);
    auto mapped = [&](char name) { return core.create_vector_map(step(1, 1, 1))->test(0, at(name)->index); };
    {
        const CycleMachineFacts cycle;
        EXPECT_TRUE(mapped('d'));
        EXPECT_TRUE(mapped('e'));
        at('d')->set_machine_mode("interactive");
        at('e')->set_machine_mode("interactive");
        EXPECT_TRUE(mapped('d'));
        core.inform_changes(at('d'));
        EXPECT_FALSE(mapped('d'));
        EXPECT_TRUE(mapped('e'));
        cmMachine* g = put_on_path(new_machine("g", 4, 4));
        EXPECT_TRUE(core.create_vector_map(step(1, 1, 1))->test(0, g->index));
    }
    {
        const CycleMachineFacts cycle;
        EXPECT_FALSE(mapped('e'));
    }
    at('d')->set_machine_mode("general");
    at('e')->set_machine_mode("general");
    // Outside a cycle every map reads the machines.
    EXPECT_TRUE(mapped('e'));
}

// A requirement that names nothing has one value everywhere: false leaves
// out every machine, true takes every machine of the class, and one that
// cannot be decided keeps the map stale, as a named one would.
TEST_F(Placement, ARequirementThatNamesNothingHoldsOnEveryMachineOrNone) {
    struct Case {
        const char* requirement;
        bool mapped;
        bool stale;
    };
    for (const Case& c :
         std::vector<Case>{{"1 == 2", false, false}, {"2 > 1", true, false}, {"1 / 0 == 1", false, true}}) {
        cmStep* s = step(1, 1, 1);
        s->nodes()[0]->setRequirements(c.requirement);
        std::unique_ptr<Backfill> map = Scheduler::core().create_vector_map(s);
        for (char name : std::string("abcdef"))
            EXPECT_EQ(map->test(0, at(name)->index), c.mapped) << c.requirement << name;
        EXPECT_EQ(s->vector_map_stamp == 0, c.stale) << c.requirement;
    }
}
