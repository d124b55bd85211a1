// Assigning machines to steps and starting them, in process: the
// completion of steps of several machines, the move to Pending with a job
// key and wall-clock end times, the answers to the start order, the
// machines given back when one leaves the server path, and the job keys.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "CmTestModel.h"
#include "LogCapture.h"
#include "core/Orders.h"
#include "core/Preempt.h"
#include "core/StepScan.h"
#include "core/cm.h"
#include "orders/JobStartCommand.h"
#include "records/CpuManager.h"
#include "records/Node.h"
#include "records/Task.h"
#include "state/ClassRec.h"

namespace {

// The central manager without its machine queues: start orders are kept.
class StartCm : public cm {
public:
    std::vector<std::string> orders;
    bool queue_job_start(cmStep* s) override {
        orders.emplace_back(s->id().c_str());
        return true;
    }
};

// One central manager for the whole program: the machines are the
// process's and keep their run-class records of its classes.
StartCm& shared_daemon() {
    static StartCm* d = new StartCm;
    return *d;
}

class AssignStart : public ::testing::Test {
protected:
    void SetUp() override {
        cmModel::install(&daemon);
        cm::thecm = &daemon;
        daemon.orders.clear();
        daemon.job_keys.reset();
        daemon.last_job_key = -1;
        daemon.duplicate_keys.clear();
        daemon.negotiation_requested = 0;
    }
    void TearDown() override {
        daemon.update_queues.p();
        for (cmStep* s : steps_) cm_test_unfile(daemon, s);
        daemon.update_queues.v();
        // A job whose steps all ended waits in the daemon's inactive queue,
        // which outlives the test: take it out before it is freed.
        for (Job* j : jobs_)
            if (auto* cj = dynamic_cast<cmJob*>(j)) daemon.dequeue_inactive(cj);
        for (Job*& j : jobs_) cm_test_release(j);
        for (cmMachine* m : machines_) m->clear(MACH_ASSIGNED);
        cmModel::install(&cm_test_model());
    }
    // An idle step of `min` to `max` machines, filed as on arrival.
    cmStep* step(int min, int max, long long hard = -1, long long soft = -1) {
        jobs_.push_back(nullptr);
        cmStep* s = cm_test_step(jobs_.back(), "node1", 500 + static_cast<int>(jobs_.size()), 0, owner_.c_str(),
                                 group_.c_str(), "small");
        auto* n = new Node;
        n->setInstances(min, max);
        s->nodes().insert(n);
        s->stepVars().wallClockLimit.set(hard, soft);
        EXPECT_TRUE(s->initialize());
        const String id = s->id();
        daemon.update_queues.p();
        daemon.global_steppath.do_enqueue(s, &id);
        s->schedd_machine->schedd_steppath.do_enqueue(s, nullptr);
        daemon.add_to_user(s);
        daemon.enqueue_step(s);
        daemon.update_queues.v();
        steps_.push_back(s);
        return s;
    }
    cmMachine* machine(const char* name, cmStep* s) {
        auto* m = dynamic_cast<cmMachine*>(Machine::get_machine(name));
        m->get_runclass(s->class_rec);
        machines_.push_back(m);
        return m;
    }
    int assign(cmMachine* m, cmStep* s, Vector<cmMachine*>& list) {
        daemon.update_queues.p();
        Step::writeLock(s, "test", __LINE__);
        m->lock("test");
        const int r = daemon.assign_step(m, s, &list);
        m->unlock("test");
        Step::unlock(s, "test", __LINE__);
        daemon.update_queues.v();
        return r;
    }
    void start(cmStep* s) {
        daemon.update_queues.p();
        Step::writeLock(s, "test", __LINE__);
        daemon.start_step(s);
        Step::unlock(s, "test", __LINE__);
        daemon.update_queues.v();
    }
    static std::vector<std::string> names(const Vector<cmMachine*>& list) {
        std::vector<std::string> out;
        for (int i = 0; i < list.size(); ++i) out.emplace_back(list[i]->name().c_str());
        return out;
    }

    StartCm& daemon = shared_daemon();
    // A user and group of each test's own: their limits count from zero.
    static inline int serial_ = 0;
    std::string owner_ = "carol" + std::to_string(++serial_);
    std::string group_ = "crew" + std::to_string(serial_);
    std::vector<Job*> jobs_;
    std::vector<cmStep*> steps_;
    std::vector<cmMachine*> machines_;
};

using Names = std::vector<std::string>;

// Each machine in turn: the result, the machines appended so far and
// whether the step is on the minimum list afterwards.
TEST_F(AssignStart, AParallelStepIsCompleteAtItsMaximum) {
    struct Turn {
        int result;
        Names appended;
        bool on_minimum;
    };
    struct Case {
        int min, max;
        std::vector<Turn> turns;
    };
    const Case cases[] = {
        {2,
         4,
         {{0, {}, false},
          {0, {"node1", "node2"}, true},
          {0, {"node1", "node2", "node3"}, true},
          {1, {"node1", "node2", "node3", "node4"}, false}}},
        {3, 3, {{0, {}, false}, {0, {}, false}, {1, {"node1", "node2", "node3"}, false}}},
        {1, 3, {{0, {"node1"}, true}}},
        {1, 1, {{1, {"node1"}, false}}},
    };
    const char* hosts[] = {"node1", "node2", "node3", "node4"};
    for (const Case& c : cases) {
        SCOPED_TRACE("min " + std::to_string(c.min) + " max " + std::to_string(c.max));
        cmStep* s = step(c.min, c.max);
        Vector<cmMachine*> list;
        for (size_t i = 0; i < c.turns.size(); ++i) {
            cmMachine* m = machine(hosts[i], s);
            EXPECT_EQ(assign(m, s, list), c.turns[i].result) << "machine " << i + 1;
            EXPECT_EQ(names(list), c.turns[i].appended) << "machine " << i + 1;
            EXPECT_EQ(daemon.minimum_list.contains(s), c.turns[i].on_minimum) << "machine " << i + 1;
            EXPECT_TRUE(m->has(MACH_ASSIGNED));
        }
        EXPECT_EQ(s->run_mach_count, static_cast<int>(c.turns.size()));
        EXPECT_EQ(s->first_run_machine->name(), "node1");
        EXPECT_EQ(s->nodes()[0]->machineCount(), static_cast<int>(c.turns.size()));
    }
}

TEST_F(AssignStart, AMachineWithoutTheRunClassOfTheStepIsFatal) {
    cmStep* s = step(1, 1);
    auto* m = dynamic_cast<cmMachine*>(Machine::get_machine("node9"));
    Vector<cmMachine*> list;
    EXPECT_DEATH(assign(m, s, list), "Server run class record not found for step node1.501.0");
}

TEST_F(AssignStart, StartingMakesTheStepPendingWithAKeyAndEndTimes) {
    struct Case {
        long long hard, soft;
        bool hard_set, soft_set;
    };
    const Case cases[] = {
        {INT_MAX - 10, -1, true, false}, {-1, -1, false, false},           {3600, 60, true, true},
        {-1, INT_MAX - 10, false, true}, {8LL * INT_MAX, -1, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("hard " + std::to_string(c.hard) + " soft " + std::to_string(c.soft));
        cmStep* s = step(1, 1, c.hard, c.soft);
        s->hard_end = s->expected_end = s->soft_end = 17;
        Vector<cmMachine*> list;
        ASSERT_EQ(assign(machine("node2", s), s, list), 1);
        const int before = static_cast<int>(time(nullptr));
        start(s);
        const int after = static_cast<int>(time(nullptr));
        EXPECT_EQ(s->state(), Step::PENDING);
        EXPECT_GE(s->jobKey, 1);
        EXPECT_LE(s->jobKey, cm::kMaxJobKey);
        EXPECT_GE(s->dispatch_time, before);
        EXPECT_EQ(daemon.orders.back(), s->id().c_str());
        if (!c.hard_set) {
            EXPECT_EQ(s->hard_end, 17);
            EXPECT_EQ(s->expected_end, 17);
        } else if (c.hard >= INT_MAX - 10) {
            EXPECT_EQ(s->hard_end, INT_MAX);
            EXPECT_EQ(s->expected_end, INT_MAX);
        } else {
            EXPECT_GE(s->hard_end, before + c.hard);
            EXPECT_LE(s->hard_end, after + c.hard);
        }
        if (!c.soft_set)
            EXPECT_EQ(s->soft_end, 17);
        else if (c.soft >= INT_MAX - 10)
            EXPECT_EQ(s->soft_end, INT_MAX);
        else
            EXPECT_LE(s->soft_end, after + c.soft);
        EXPECT_TRUE(s->run_mach()[0]->pending_steps.contains(s));
    }
}

TEST_F(AssignStart, TwoStepsStartedTogetherHoldDifferentKeys) {
    cmStep* a = step(1, 1);
    cmStep* b = step(1, 1);
    Vector<cmMachine*> list;
    assign(machine("node2", a), a, list);
    assign(machine("node3", b), b, list);
    start(a);
    start(b);
    EXPECT_NE(a->jobKey, b->jobKey);
    EXPECT_EQ(daemon.orders, (std::vector<std::string>{a->id().c_str(), b->id().c_str()}));
}

// The queue to a schedule daemon runs several exchanges at once: a start
// order keeps its order with its own step's orders only, so start orders of
// different steps pass each other, while every other order to the daemon
// (a preemption, a removal or vacate, a resume, a priority or flags change)
// has no key and keeps its place among all, before and after every start.
TEST_F(AssignStart, OnlyStartOrdersMayPassOtherOrdersToTheScheduleDaemon) {
    cmStep* a = step(1, 1);
    cmStep* b = step(1, 1);
    struct Case {
        const char* what;
        OutboundTransAction* order;
        std::string key;
    };
    const Case cases[] = {
        {"start a", new JobStartCommand(a), a->id().c_str()},
        {"start b", new JobStartCommand(b), b->id().c_str()},
        {"preempt", new PreemptJobOutboundTransaction(a->id(), b->id()), ""},
        {"remove", new JobTerminateCommand(a, 0, String("carol")), ""},
        {"vacate", new JobTerminateCommand(a, 1, String("carol")), ""},
        {"resume", new ResumeJobOutboundTransaction(a), ""},
        {"remove by user", new JobRemoveCommand(a, String("carol")), ""},
        {"priority", new JobPrioCommand(a), ""},
        {"flags", new JobFlagsCommand(a), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.order->get_ref("test");
        EXPECT_EQ(std::string(c.order->orderKey().c_str()), c.key);
        c.order->rel_ref("test");
    }
}

TEST_F(AssignStart, WithEveryKeyHeldTheStepStaysIdleWithoutMachines) {
    cmStep* s = step(1, 1);
    daemon.job_keys.set();
    Vector<cmMachine*> list;
    assign(machine("node2", s), s, list);
    LogCapture log;
    start(s);
    EXPECT_EQ(s->state(), Step::IDLE);
    EXPECT_EQ(s->jobKey, -1);
    EXPECT_EQ(s->run_mach_count, 0);
    EXPECT_TRUE(daemon.orders.empty());
    EXPECT_EQ(log.count("is not started: all 65519 job keys are in use; it stays Idle."), 1);
    EXPECT_EQ(daemon.createJobKey(), -1);
    daemon.job_keys.reset();
}

TEST_F(AssignStart, ARefusedStartPutsThePendingStepBackToIdle) {
    cmStep* s = step(1, 1, 3600);
    Vector<cmMachine*> list;
    assign(machine("node2", s), s, list);
    start(s);
    ASSERT_EQ(s->state(), Step::PENDING);
    const int key = s->jobKey;
    LogCapture log;
    daemon.update_queues.p();
    Step::writeLock(s, "test", __LINE__);
    daemon.return_to_idle(s, "was refused by the schedule daemon");
    Step::unlock(s, "test", __LINE__);
    daemon.update_queues.v();
    EXPECT_EQ(s->state(), Step::IDLE);
    EXPECT_EQ(s->jobKey, -1);
    EXPECT_EQ(s->run_mach_count, 0);
    EXPECT_TRUE(s->class_rec->class_queue.contains(s));
    EXPECT_TRUE(s->user_class_rec->class_queue.contains(s));
    EXPECT_EQ(daemon.negotiation_requested, 1);
    EXPECT_EQ(log.count("was refused by the schedule daemon; the step is Idle again."), 1);
    EXPECT_FALSE(daemon.job_keys.test(key - 1));
    // A second refusal of the same order finds the step no longer Pending.
    daemon.update_queues.p();
    Step::writeLock(s, "test", __LINE__);
    daemon.return_to_idle(s, "was refused by the schedule daemon");
    Step::unlock(s, "test", __LINE__);
    daemon.update_queues.v();
    EXPECT_EQ(log.count("Step not pending when JobStart command aborted."), 1);
}

TEST_F(AssignStart, AMachineLeavingTheServerPathFreesThePartlyAssignedSteps) {
    cmStep* a = step(3, 3);
    cmStep* b = step(3, 4);
    cmStep* other = step(3, 3);
    Vector<cmMachine*> list;
    cmMachine* leaving = machine("node2", a);
    assign(leaving, a, list);
    assign(leaving, b, list);
    assign(machine("node3", other), other, list);
    const double stamp_a = a->step_stamp, stamp_b = b->step_stamp;
    a->class_rec->flags &= ~ClassRec::RESCAN;
    daemon.release_assigned(leaving);
    for (cmStep* s : {a, b}) {
        EXPECT_EQ(s->state(), Step::IDLE);
        EXPECT_EQ(s->run_mach_count, 0);
        EXPECT_EQ(s->nodes()[0]->machineCount(), 0);
        EXPECT_TRUE(s->class_rec->class_queue.contains(s));
    }
    EXPECT_GT(a->step_stamp, stamp_a);
    EXPECT_GT(b->step_stamp, stamp_b);
    EXPECT_TRUE(a->class_rec->flags & ClassRec::RESCAN);
    EXPECT_EQ(other->run_mach_count, 1);
}

// A partly assigned step that is held gives its machines back and leaves
// the assigned servers queue; released, it is assigned anew and queued once.
TEST_F(AssignStart, APartlyAssignedStepThatIsHeldLeavesTheAssignedServersQueue) {
    cmStep* s = step(3, 3);
    Vector<cmMachine*> list;
    assign(machine("node2", s), s, list);
    ASSERT_EQ(daemon.assigned_queue.count(), 1);
    // A release admits the step again, as the hold took it out.
    auto requeue = [&](bool release) {
        daemon.update_queues.p();
        Step::writeLock(s, "test", __LINE__);
        daemon.dequeue_step(s);
        if (release) {
            daemon.leave_user_not_queued(s);
            daemon.add_to_user(s);
        }
        daemon.enqueue_step(s);
        Step::unlock(s, "test", __LINE__);
        daemon.update_queues.v();
    };
    s->setFlag(USER_HOLD);
    requeue(false);
    EXPECT_EQ(s->state(), Step::HOLD);
    EXPECT_EQ(daemon.assigned_queue.count(), 0);
    EXPECT_EQ(s->run_mach_count, 0);
    EXPECT_EQ(s->nodes()[0]->machineCount(), 0);
    s->clearFlag(USER_HOLD);
    requeue(true);
    EXPECT_EQ(s->state(), Step::IDLE);
    LogCapture log(D_ALWAYS);
    assign(machine("node3", s), s, list);
    EXPECT_EQ(log.count("already in assigned servers queue"), 0);
    EXPECT_EQ(daemon.assigned_queue.count(), 1);
    EXPECT_EQ(s->run_mach_count, 1);
}

TEST_F(AssignStart, LoadAdjustmentResortsTheMachinesAndDropsThoseMarkedToLeave) {
    cmStep* s = step(1, 1);
    cmMachine* stays = machine("node2", s);
    cmMachine* leaves = machine("node3", s);
    daemon.serverpath_lock.p();
    for (cmMachine* m : {stays, leaves}) {
        ASSERT_EQ(daemon.serverpath.do_enqueue(m, nullptr), 1);
        m->set(MACH_ON_SERVERPATH);
    }
    leaves->set(MACH_SERVERPATH_CHANGE);
    const int before = stays->adjustment_count;
    const float base = before <= 0 ? static_cast<float>(stays->load_average()) : stays->adjusted_loadavg;
    Vector<cmMachine*> machines;
    machines.insert(stays);
    machines.insert(leaves);
    Vector<int> counts;
    counts.insert(3);
    counts.insert(1);
    daemon.adjust_loadavg_machs(&machines, &counts);
    // One adjustment of three increments.
    EXPECT_EQ(stays->adjustment_count, before + 1);
    EXPECT_FLOAT_EQ(stays->adjusted_loadavg, base + static_cast<float>(3 * daemon.settings().LoadAvgIncrement));
    EXPECT_TRUE(stays->has(MACH_ON_SERVERPATH));
    EXPECT_FALSE(leaves->has(MACH_ON_SERVERPATH));
    EXPECT_FALSE(leaves->has(MACH_SERVERPATH_CHANGE));
    EXPECT_EQ(daemon.serverpath.count(), 1);
    EXPECT_EQ(daemon.serverpath.do_dequeue(stays), 1);
    stays->clear(MACH_ON_SERVERPATH);
    daemon.serverpath_lock.v();
}

// ---- step scans -------------------------------------------------------------------

// Takes the steps of one job number, or none; records what it processed.
class JobScanner : public ScanSteps {
public:
    int job = -1;
    std::vector<std::string> processed;
    int check_step(cmStep* s) override { return s->job() && s->job()->number() == job; }
    void process_step(cmStep* s) override { processed.emplace_back(s->id().c_str()); }
};

TEST_F(AssignStart, AScanCollectsTheChosenStepsOfEveryQueueAndSkipsTheTerminated) {
    cmStep* idle = step(1, 1);     // job 501
    cmStep* pending = step(1, 1);  // job 502
    Vector<cmMachine*> list;
    assign(machine("node2", pending), pending, list);
    start(pending);
    JobScanner none;
    Vector<cmStep*> empty;
    const int refs = idle->display_ref();
    daemon.scan_steps(&empty, &none);
    EXPECT_EQ(empty.size(), 0);
    EXPECT_EQ(idle->display_ref(), refs);

    for (cmStep* s : {idle, pending}) {
        SCOPED_TRACE(s->id().c_str());
        JobScanner one;
        one.job = s->job()->number();
        Vector<cmStep*> set;
        daemon.scan_steps(&set, &one);
        ASSERT_EQ(set.size(), 1);
        EXPECT_EQ(set[0], s);
        EXPECT_EQ(one.process_step_list(&set), 1);
        EXPECT_EQ(one.processed, std::vector<std::string>{s->id().c_str()});
        if (s == idle) {
            EXPECT_EQ(s->display_ref(), refs);
        }
    }

    // Terminated between collection and processing: released unprocessed.
    JobScanner late;
    late.job = idle->job()->number();
    Vector<cmStep*> set;
    daemon.scan_steps(&set, &late);
    ASSERT_EQ(set.size(), 1);
    idle->setState(Step::TERMINATED);
    late.process_step_list(&set);
    idle->setState(Step::IDLE);
    EXPECT_TRUE(late.processed.empty());
    EXPECT_EQ(idle->display_ref(), refs);

    Vector<cmStep*> by_name;
    daemon.scan_steps(&by_name, String("node1.999"), &late);
    EXPECT_EQ(by_name.size(), 0);
    daemon.scan_steps(&by_name, idle->job()->id(), &late);
    ASSERT_EQ(by_name.size(), 1);
    late.process_step_list(&by_name);
}

TEST_F(AssignStart, TheMachineWalkStopsAtTheFirstZeroAndSkipsMachinesNeverHeardFrom) {
    std::vector<std::string> seen;
    auto fn = [](cmMachine* m, void* arg) {
        auto* v = static_cast<std::vector<std::string>*>(arg);
        v->emplace_back(m->name().c_str());
        return v->size() == 2 ? 0 : 1;
    };
    std::vector<cmMachine*> all;
    for (const char* n : {"node1", "node2", "node3"}) all.push_back(dynamic_cast<cmMachine*>(Machine::get_machine(n)));
    std::vector<bool> heard;
    for (cmMachine* m : all) {
        heard.push_back(m->has(MACH_HEARD_FROM));
        m->clear(MACH_HEARD_FROM);
    }
    EXPECT_EQ(daemon.send_status(fn, &seen), 1);
    EXPECT_TRUE(seen.empty());
    for (cmMachine* m : all) m->set(MACH_HEARD_FROM);
    EXPECT_EQ(daemon.send_status(fn, &seen), 0);
    EXPECT_EQ(seen.size(), 2u);
    for (size_t i = 0; i < all.size(); ++i)
        if (!heard[i]) all[i]->clear(MACH_HEARD_FROM);
    EXPECT_EQ(daemon.send_cluster_status([](cmMachine* m, void*) { return m ? 5 : 7; }, nullptr), 7);
}

// ---- dumps -------------------------------------------------------------------------

std::string slurp(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

TEST_F(AssignStart, TheStepDumpIsWrittenOnlyWhenAskedAndNeverThroughALink) {
    cmStep* s = step(1, 1);
    char tmpl[] = "/tmp/cmdump-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    const std::string steps = dir + "/CM.WqStep", resv = dir + "/CM.WqReservation", target = dir + "/target";
    struct stat st {};

    daemon.print_cmStep(steps.c_str());
    daemon.print_cmReservation(resv.c_str());
    EXPECT_NE(::stat(steps.c_str(), &st), 0);
    EXPECT_NE(::stat(resv.c_str(), &st), 0);

    cm_test_configure("print_btree_info = TRUE\n");
    std::ofstream(target) << "keep";
    ASSERT_EQ(::symlink(target.c_str(), steps.c_str()), 0);
    daemon.print_cmStep(steps.c_str());
    daemon.print_cmReservation(resv.c_str());
    EXPECT_EQ(slurp(target), "keep");
    ASSERT_EQ(::lstat(steps.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    const std::string text = slurp(steps);
    EXPECT_EQ(text.rfind("\n\n", 0), 0u) << text;
    EXPECT_NE(text.find(std::string(s->id().c_str()) + " state=Idle"), std::string::npos) << text;
    EXPECT_EQ(::stat(resv.c_str(), &st), 0);
    cm_test_configure();

    for (const std::string& f : {steps, resv, target}) ::unlink(f.c_str());
    ::rmdir(dir.c_str());
}

// ---- job keys ----------------------------------------------------------------------

class JobKeys : public AssignStart {};

TEST_F(JobKeys, TheFirstKeyComesFromTheClockAndTheSearchSkipsHeldKeysAndWraps) {
    const int expect_first = static_cast<int>(time(nullptr) & 0xffef);
    const int first = daemon.createJobKey();
    EXPECT_TRUE(first == (expect_first ? expect_first : 1) || first == ((expect_first + 1) & 0xffef)) << first;
    daemon.job_keys.reset();
    struct Case {
        int last;
        std::vector<int> held;
        int next;
    } cases[] = {
        {4, {5, 6}, 7}, {65518, {}, 65519}, {65519, {}, 1}, {65518, {65519}, 1}, {65519, {1, 2}, 3}, {0, {}, 1},
    };
    for (const Case& c : cases) {
        daemon.job_keys.reset();
        for (int k : c.held) daemon.job_keys.set(k - 1);
        daemon.last_job_key = c.last;
        EXPECT_EQ(daemon.createJobKey(), c.next) << "after " << c.last;
        EXPECT_TRUE(daemon.job_keys.test(c.next - 1));
    }
    daemon.job_keys.reset();
}

TEST_F(JobKeys, ARecordedKeyIsHeldAndTheNextStartsAfterIt) {
    cmStep* s = step(1, 1);
    s->jobKey = 300;
    daemon.recordJobKey(s);
    EXPECT_TRUE(daemon.job_keys.test(299));
    EXPECT_EQ(daemon.createJobKey(), 301);
    // A step that came with the same key but was never filed gives nothing back.
    cmStep* stray = step(1, 1);
    stray->jobKey = 300;
    daemon.returnJobKey(stray);
    EXPECT_TRUE(daemon.job_keys.test(299));
    stray->jobKey = -1;
    daemon.returnJobKey(s);
    s->jobKey = -1;
    EXPECT_FALSE(daemon.job_keys.test(299));
    daemon.job_keys.reset();
}

TEST_F(JobKeys, AKeyHeldByThreeStepsIsFreedWhenTheLastGivesItBack) {
    const std::vector<std::vector<int>> orders = {{0, 1, 2}, {2, 1, 0}, {1, 0, 2}};
    for (const auto& order : orders) {
        std::vector<cmStep*> holders = {step(1, 1), step(1, 1), step(1, 1)};
        for (cmStep* s : holders) {
            s->jobKey = 9;
            daemon.recordJobKey(s);
        }
        ASSERT_EQ(daemon.duplicate_keys.size(), 2u);
        for (const auto& d : daemon.duplicate_keys) EXPECT_EQ(d.count, 3);
        for (size_t i = 0; i < order.size(); ++i) {
            cmStep* s = holders[order[i]];
            daemon.returnJobKey(s);
            s->jobKey = -1;
            EXPECT_EQ(daemon.job_keys.test(8), i < 2) << "after " << i + 1 << " returns";
            for (const auto& d : daemon.duplicate_keys) EXPECT_EQ(d.count, 2 - static_cast<int>(i));
        }
        EXPECT_TRUE(daemon.duplicate_keys.empty());
    }
}

// What a step's assignment counts on each of its machines (its tasks in
// its class's initiators and the machine's tasks, one of the machine's
// starters) its end gives back: no count drifts, whatever its tasks.
TEST_F(AssignStart, AStepsEndGivesBackWhatItsAssignmentCounted) {
    struct Case {
        int tasks;
        int machines;
    };
    const Case cases[] = {{1, 1}, {3, 1}, {2, 2}};
    const char* const names[] = {"node2", "node3"};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.tasks) + " tasks on " + std::to_string(c.machines) + " machines");
        cmStep* s = step(c.machines, c.machines);
        auto* t = new Task;
        t->setNumTasks(c.tasks);
        s->nodes()[0]->addTask(t);
        struct Seen {
            cmMachine* m;
            RunClassRec* r;
            int tasks, steps, count;
        };
        std::vector<Seen> seen;
        for (int i = 0; i < c.machines; ++i) {
            cmMachine* m = machine(names[i], s);
            RunClassRec* r = m->find_runclass("small");
            ASSERT_NE(r, nullptr);
            seen.push_back({m, r, m->tasks_running.getReal(), m->steps_running.getReal(), r->count.getReal()});
        }
        Vector<cmMachine*> list;
        for (int i = 0; i < c.machines; ++i) EXPECT_EQ(assign(seen[i].m, s, list), i + 1 == c.machines ? 1 : 0);
        start(s);
        ASSERT_EQ(s->state(), Step::PENDING);
        for (const Seen& x : seen) {
            EXPECT_EQ(x.m->tasks_running.getReal(), x.tasks + c.tasks) << x.m->name().c_str();
            EXPECT_EQ(x.m->steps_running.getReal(), x.steps + 1) << x.m->name().c_str();
            EXPECT_EQ(x.r->count.getReal(), x.count + c.tasks) << x.m->name().c_str();
        }
        // The step ends.
        daemon.update_queues.p();
        Step::writeLock(s, "test", __LINE__);
        daemon.dequeue_step(s);
        s->change_state(Step::COMPLETED);
        daemon.enqueue_step(s);
        Step::unlock(s, "test", __LINE__);
        daemon.update_queues.v();
        for (const Seen& x : seen) {
            EXPECT_EQ(x.m->tasks_running.getReal(), x.tasks) << x.m->name().c_str();
            EXPECT_EQ(x.m->steps_running.getReal(), x.steps) << x.m->name().c_str();
            EXPECT_EQ(x.r->count.getReal(), x.count) << x.m->name().c_str();
        }
    }
}

// After a restart the steps come back from their schedule daemon: one
// running on node2, one being vacated from node2 (not counted), one idle
// whose copy still names node2 from an earlier run. The idle one is placed
// on node3 and refused, the vacated one goes back to Idle: only what was
// counted is given back, and when the running one ends every counter is
// where it began.
TEST_F(AssignStart, AfterARestartOnlyWhatWasCountedIsGivenBack) {
    auto reported = [&](int state) {
        jobs_.push_back(nullptr);
        cmStep* s = cm_test_step(jobs_.back(), "node1", 800 + static_cast<int>(jobs_.size()), 0, owner_.c_str(),
                                 group_.c_str(), "small", state);
        auto* n = new Node;
        n->setInstances(1, 1);
        n->addTask(new Task);
        n->addMachine(Machine::get_machine("node2"));
        s->nodes().insert(n);
        if (state != Step::IDLE) s->addMachine(Machine::get_machine("node2"));
        EXPECT_TRUE(s->initialize());
        const String id = s->id();
        daemon.update_queues.p();
        daemon.global_steppath.do_enqueue(s, &id);
        s->schedd_machine->schedd_steppath.do_enqueue(s, nullptr);
        daemon.add_to_user(s);
        daemon.enqueue_step(s);
        daemon.update_queues.v();
        steps_.push_back(s);
        return s;
    };
    auto requeue = [&](cmStep* s, int state) {
        daemon.update_queues.p();
        Step::writeLock(s, "test", __LINE__);
        daemon.dequeue_step(s);
        s->change_state(state);
        daemon.enqueue_step(s);
        Step::unlock(s, "test", __LINE__);
        daemon.update_queues.v();
    };
    struct Counts {
        int tasks, steps, exclusive, count;
        bool operator==(const Counts&) const = default;
    };
    cmStep* first = step(1, 1);  // makes the run-class records of this test's class
    cmMachine* node2 = machine("node2", first);
    cmMachine* node3 = machine("node3", first);
    auto counts = [](cmMachine* m) {
        RunClassRec* r = m->find_runclass("small");
        return Counts{m->tasks_running.getReal(), m->steps_running.getReal(), m->exclusive_use.getReal(),
                      r ? r->count.getReal() : -99};
    };
    auto totals = [](cmStep* s) {
        return std::vector<int>{s->class_rec->cur_total_tasks.getReal(), s->user_rec->cur_total_tasks.getReal(),
                                s->group_rec->cur_total_tasks.getReal()};
    };
    const Counts base2 = counts(node2), base3 = counts(node3);
    const std::vector<int> base_totals = totals(first);

    cmStep* running = reported(Step::RUNNING);
    cmStep* vacating = reported(Step::VACATE_PENDING);
    cmStep* idle = reported(Step::IDLE);
    const Counts one = {base2.tasks + 1, base2.steps + 1, base2.exclusive, base2.count + 1};
    // The step being vacated still holds its starter: it is counted too.
    const Counts two = {base2.tasks + 2, base2.steps + 2, base2.exclusive, base2.count + 2};
    EXPECT_EQ(counts(node2), two);
    EXPECT_EQ(counts(node3), base3);

    // The vacated step goes back to Idle and gives back what it held.
    requeue(vacating, Step::IDLE);
    EXPECT_EQ(counts(node2), one);
    EXPECT_TRUE(vacating->counted_uses.empty());

    // The idle step is placed on node3 and refused.
    Vector<cmMachine*> list;
    EXPECT_EQ(assign(node3, idle, list), 1);
    start(idle);
    ASSERT_EQ(idle->state(), Step::PENDING);
    EXPECT_EQ(counts(node3), (Counts{base3.tasks + 1, base3.steps + 1, base3.exclusive, base3.count + 1}));
    daemon.update_queues.p();
    Step::writeLock(idle, "test", __LINE__);
    daemon.return_to_idle(idle, "was refused");
    Step::unlock(idle, "test", __LINE__);
    daemon.update_queues.v();
    EXPECT_EQ(idle->state(), Step::IDLE);
    EXPECT_EQ(counts(node3), base3);
    EXPECT_EQ(counts(node2), one);

    // The running step ends: everything is where it began.
    requeue(running, Step::COMPLETED);
    EXPECT_EQ(counts(node2), base2);
    EXPECT_EQ(counts(node3), base3);
    EXPECT_EQ(totals(first), base_totals);
    EXPECT_TRUE(running->counted_uses.empty());
}

}  // namespace

namespace {

// Each start of a step has its own dispatch time, later than the last one,
// even when it comes within the same second (a quick vacate and start
// again): a start daemon tells the starts apart by it.
TEST_F(AssignStart, EachStartOfAStepHasALaterDispatchTime) {
    cmStep* s = step(1, 1);
    struct Case {
        int now;
        int want;
    };
    for (const Case& c : {Case{1000, 1000}, Case{1000, 1001}, Case{999, 1002}, Case{2000, 2000}}) {
        s->dispatched(c.now);
        EXPECT_EQ(s->dispatch_time, c.want) << c.now;
        EXPECT_EQ(s->dispatchTime, c.want) << c.now;
        s->dispatched(0);  // back to idle: the last start's time is kept
        EXPECT_EQ(s->dispatch_time, c.want);
    }
}

// A step placed on a machine with consumable CPUs takes a CPU set for each
// of its tasks there; a start that is refused gives them back.
TEST_F(AssignStart, APlacedStepTakesCpusOfItsOwnUntilItGivesTheMachineBack) {
    cmStep* s = step(1, 1, 3600);
    auto* t = new Task;
    t->setNumTasks(2);
    t->addResourceReq("ConsumableCpus", 1);
    s->nodes()[0]->addTask(t);
    cmMachine* m = machine("node3", s);
    m->set_cpus(4);
    m->lock("test");
    m->set_configured_resources("ConsumableCpus(4)");
    m->unlock("test");
    CpuManager* cpus = m->cpuManager();
    Vector<cmMachine*> list;
    ASSERT_EQ(assign(m, s, list), 1);
    EXPECT_EQ(String(cpus->usedCpusBArray().getReal()), "<0-1>");
    start(s);
    daemon.update_queues.p();
    Step::writeLock(s, "test", __LINE__);
    daemon.return_to_idle(s, "was refused by the schedule daemon");
    Step::unlock(s, "test", __LINE__);
    daemon.update_queues.v();
    EXPECT_EQ(String(cpus->usedCpusBArray().getReal()), "<>");
    EXPECT_TRUE(s->cpu_charges().empty());
    m->lock("test");
    m->set_configured_resources("");
    m->unlock("test");
}

}  // namespace
