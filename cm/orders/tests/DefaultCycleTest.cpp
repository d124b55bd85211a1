// The default negotiation cycle on records built in process: machines put
// on the server path with their machine priorities, classes with their
// initiators, steps filed as arrival files them. The daemon under test
// records which step each machine was given (and takes the step out of its
// class queue, as an assignment would), so that the choice is what the
// tests look at; the log lines are checked where they are what a person
// sees of a refusal.
#include <gtest/gtest.h>

#include <ctime>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "CmTestModel.h"
#include "LogCapture.h"
#include "core/cm.h"
#include "records/Node.h"
#include "state/ClassRec.h"
#include "state/UserRec.h"
#include "thread/Clock.h"

namespace {

class CycleDaemon : public cm {
public:
    std::vector<std::pair<std::string, std::string>> given;  // machine, step
    // Run after each assignment: what it changes of the running counts.
    std::function<void(cmStep*)> after_assign;
    int cycle_assign(cmMachine* m, cmStep* s, Vector<cmMachine*>*) override {
        given.emplace_back(m->name().c_str(), s->id().c_str());
        m->set(MACH_ASSIGNED);
        s->class_rec->class_queue.remove(s);
        if (after_assign) after_assign(s);
        return 0;
    }
};

int g_test = 0;  // machine names are unique per test: records live on

class Cycle : public ::testing::Test {
protected:
    void SetUp() override {
        ++g_test;
        configure("");
        TracedLock::write(d_.classpath.lock(), "test", "classpath");
        cls_ = d_.classpath.do_get("small");
        TracedLock::release(d_.classpath.lock(), "test", "classpath");
        cls_->maxjobs = -1;
        schedd_ = dynamic_cast<cmMachine*>(Machine::find_machine("node1"));
        ASSERT_NE(schedd_, nullptr);
        schedd_->max_jobs_scheduled = -1;
    }
    void TearDown() override { clear(); }
    // Every step and machine the test filed taken out again.
    void clear() {
        for (cmStep* s : filed_) {
            // What the test's assignment took out goes back for the requeue.
            if (!cls_->class_queue.contains(s)) cls_->class_queue.insert(s);
            cm_test_unfile(d_, s);
        }
        for (Job*& j : jobs_) cm_test_release(j);
        for (cmMachine* m : machines_) d_.serverpath.do_dequeue(m);
        filed_.clear();
        jobs_.clear();
        machines_.clear();
        d_.given.clear();
    }
    void configure(const std::string& config) {
        // No SYSPRIO pass: it would requeue the steps the test's assignment holds.
        cm_test_configure("NEGOTIATOR_RECALCULATE_SYSPRIO_INTERVAL = 0\n" + config,
                          "crew: type = group\n\tmaxidle = -1\n");
        d_.serverpath_lock.p();
        d_.update_queues.p();
        d_.read_settings();
        d_.update_queues.v();
        d_.serverpath_lock.v();
    }
    // A machine on the server path with `initiators` of the class (none:
    // the machine does not run it).
    cmMachine* machine(const char* name, float prio, int initiators = 1) {
        const std::string full = "t" + std::to_string(g_test) + "." + name;
        auto* m = dynamic_cast<cmMachine*>(Machine::get_machine(full.c_str()));
        EXPECT_NE(m, nullptr);
        m->machprio_key = prio;
        m->set_max_starters(4);
        if (initiators > 0) m->get_runclass(cls_)->max = initiators;
        d_.serverpath.do_enqueue(m, m);
        machines_.push_back(m);
        return m;
    }
    // An idle step of the class, filed; `requirements` on its first node
    // (or no node at all).
    cmStep* step(const char* requirements = "", const char* owner = "carol", bool with_node = true) {
        jobs_.push_back(nullptr);
        cmStep* s =
            cm_test_step(jobs_.back(), "node1", 100 + static_cast<int>(jobs_.size()), 0, owner, "crew", "small");
        if (with_node) {
            auto* n = new Node;
            n->setRequirements(requirements);
            s->addNode(n);
        }
        EXPECT_TRUE(s->initialize());
        const String id = s->id();
        d_.global_steppath.do_enqueue(s, &id);
        s->schedd_machine->schedd_steppath.do_enqueue(s, nullptr);
        d_.add_to_user(s);
        d_.enqueue_step(s);
        EXPECT_TRUE(cls_->class_queue.contains(s));
        filed_.push_back(s);
        return s;
    }
    std::string name(cmMachine* m) { return m->name().c_str(); }
    std::string id(cmStep* s) { return s->id().c_str(); }
    std::pair<std::string, std::string> gave(cmMachine* m, cmStep* s) { return {name(m), id(s)}; }

    CycleDaemon d_;
    ClassRec* cls_ = nullptr;
    cmMachine* schedd_ = nullptr;
    std::vector<cmStep*> filed_;
    std::vector<Job*> jobs_;
    std::vector<cmMachine*> machines_;
};

constexpr uint64_t kCycleLog = D_NEGOTIATE | D_PROC;

TEST_F(Cycle, TheStepGoesToTheMachineOfHighestPriority) {
    cmMachine* low = machine("low", 1.0f);
    cmMachine* high = machine("high", 3.0f);
    machine("mid", 2.0f);
    cmStep* s = step();
    LogCapture log(kCycleLog);
    d_.do_negotiations();
    ASSERT_EQ(d_.given.size(), 1u);
    EXPECT_EQ(d_.given[0], gave(high, s));
    EXPECT_EQ(log.count("Count of available servers is 3"), 1);
    EXPECT_LT(log.index_of("Looking for step to run on machine " + name(high) + ", pass=1"),
              log.index_of("Looking for step to run on machine " + name(low) + ", pass=1"));
    // Placing work asks for another cycle.
    EXPECT_EQ(log.count("cm::do_negotiations requests NEGOTIATOR CYCLE"), 1);
    EXPECT_TRUE(d_.negotiation_event.posted());
}

TEST_F(Cycle, ACycleWithNoWaitingStepLooksAtNoMachineAndTheNextStepIsPlacedAsBefore) {
    machine("low", 1.0f);
    cmMachine* high = machine("high", 3.0f);
    {
        LogCapture log(kCycleLog);
        d_.do_negotiations();
        EXPECT_TRUE(d_.given.empty());
        EXPECT_EQ(log.count("Count of available servers is 2"), 1);
        EXPECT_EQ(log.count("No step is waiting; the cycle looks at no machine."), 1);
        EXPECT_EQ(log.count("Looking for step to run on machine"), 0);
        EXPECT_EQ(log.count("cm::do_negotiations requests NEGOTIATOR CYCLE"), 0);
        EXPECT_EQ(log.count("Do_negotiations time = "), 1);
    }
    // A step that arrives afterwards is offered to the machines in order.
    cmStep* s = step();
    LogCapture log(kCycleLog);
    d_.do_negotiations();
    ASSERT_EQ(d_.given.size(), 1u);
    EXPECT_EQ(d_.given[0], gave(high, s));
    EXPECT_EQ(log.count("No step is waiting"), 0);
}

TEST_F(Cycle, AMachineWithoutAFreeInitiatorOrStarterIsPassedOver) {
    cmMachine* full = machine("full", 5.0f);
    full->get_runclass(cls_)->count.setReal(1);
    cmMachine* busy = machine("busy", 4.0f);
    busy->steps_running.setReal(4);
    cmMachine* free = machine("free", 1.0f);
    cmStep* s = step();
    LogCapture log(kCycleLog);
    d_.do_negotiations();
    ASSERT_EQ(d_.given.size(), 1u);
    EXPECT_EQ(d_.given[0], gave(free, s));
    EXPECT_EQ(log.count("\t\tRunClass small is busy: steps_running=1, max=1"), 2);  // both passes
    EXPECT_EQ(log.count("Machine " + name(busy) + " is busy: steps_running(real, virt)=(4, 4), max_starters=4"), 2);
    EXPECT_EQ(log.count("Looking for step to run on machine " + name(busy)), 0);
}

TEST_F(Cycle, AClassAtItsLimitIsBusyEverywhere) {
    machine("a", 1.0f);
    step();
    cls_->maxjobs = 2;
    cls_->steps_running.setReal(2);
    LogCapture log(kCycleLog);
    d_.do_negotiations();
    EXPECT_TRUE(d_.given.empty());
    EXPECT_EQ(log.count("\t\tClass small is busy: steps_running(real, virt)=(2, 2), max=2"), 2);
    // Nothing placed, nothing waits for its minimum: no new cycle.
    EXPECT_EQ(log.count("cm::do_negotiations requests NEGOTIATOR CYCLE"), 0);
    EXPECT_FALSE(d_.negotiation_event.posted());
}

TEST_F(Cycle, StartFalseIsPassedOverAndStartsADeferPeriod) {
    configure("START = (Machine != \"t" + std::to_string(g_test) + ".closed\")\n");
    cmMachine* closed = machine("closed", 9.0f);
    cmMachine* open = machine("open", 1.0f);
    cmStep* s = step();
    step();
    LogCapture log(kCycleLog);
    d_.do_negotiations();
    ASSERT_EQ(d_.given.size(), 1u);
    EXPECT_EQ(d_.given[0], gave(open, s));
    // Both steps in pass 1, the one left in pass 0.
    EXPECT_EQ(log.count("\tStart expression could not be evaluated or evaluated to FALSE"), 3);
    // Pass 0 ended on a condition that changes by itself.
    RunClassRec* r = closed->find_runclass("small");
    EXPECT_NE(r->run_stamp, 0.0);
    EXPECT_NE(r->defer_stamp, 0);
}

TEST_F(Cycle, ADeferPeriodThatRanOutRescansTheWholeClass) {
    configure("START = F\n");
    cmMachine* m = machine("m", 1.0f);
    step();
    d_.do_negotiations();
    RunClassRec* r = m->find_runclass("small");
    ASSERT_NE(r->defer_stamp, 0);
    {
        // Within the period the class is not walked again.
        LogCapture log(kCycleLog);
        d_.do_negotiations();
        EXPECT_EQ(log.count("Machine " + name(m) + " looking at step"), 0);
    }
    r->defer_stamp -= d_.settings().rescan_queue_interval + 1;
    LogCapture log(kCycleLog);
    d_.do_negotiations();
    EXPECT_EQ(log.count("Machine " + name(m) + " class small defer time passed, will rescan all steps"), 1);
    EXPECT_EQ(log.count("Machine " + name(m) + " looking at step"), 2);
}

TEST_F(Cycle, TheDeferPeriodRunsOnTheSettableClock) {
    // The cycle reads the time only through the clock a test or a
    // benchmark installs: moving it past the period rescans the class.
    ManualClock clock(1'000'000'000, static_cast<int64_t>(time(nullptr) + 3600) * 1'000'000);
    Clock::install(&clock);
    configure("START = F\n");
    cmMachine* m = machine("m", 1.0f);
    step();
    d_.do_negotiations();
    RunClassRec* r = m->find_runclass("small");
    EXPECT_EQ(r->defer_stamp, static_cast<int>(clock.wall().tv_sec));
    clock.advance_ms((d_.settings().rescan_queue_interval + 1) * 1000LL);
    LogCapture log(kCycleLog);
    d_.do_negotiations();
    Clock::install(nullptr);
    EXPECT_EQ(log.count("Machine " + name(m) + " class small defer time passed, will rescan all steps"), 1);
    EXPECT_EQ(r->defer_stamp, static_cast<int>(clock.wall().tv_sec));
}

TEST_F(Cycle, RequirementsNamingOneMachineAreHonoured) {
    machine("first", 3.0f);
    cmMachine* wanted = machine("wanted", 1.0f);
    cmStep* s = step(("Machine == \"" + name(wanted) + "\"").c_str());
    LogCapture log(kCycleLog);
    d_.do_negotiations();
    ASSERT_EQ(d_.given.size(), 1u);
    EXPECT_EQ(d_.given[0], gave(wanted, s));
    EXPECT_EQ(log.count("\tRequirements FALSE; step skipped"), 1);
    EXPECT_EQ(log.count("requirement str REQUIREMENTS = (Machine == \"" + name(wanted) + "\")"), 2);
}

TEST_F(Cycle, RequirementsThatCannotBeDecidedDeferTheClass) {
    cmMachine* m = machine("m", 1.0f);
    step("Feature_Nobody_Has > 3");
    LogCapture log(kCycleLog);
    d_.do_negotiations();
    EXPECT_TRUE(d_.given.empty());
    EXPECT_EQ(log.count("\tRequirements cannot yet be determined for step"), 2);
    EXPECT_NE(m->find_runclass("small")->defer_stamp, 0);
}

TEST_F(Cycle, ARejectingMachineIsNotOfferedTheStepAgain) {
    cmMachine* rejecting = machine("rejecting", 2.0f);
    cmMachine* other = machine("other", 1.0f);
    cmStep* s = step();
    s->extra().rejected_machines.push_back(RejectedStepMach{rejecting, static_cast<long long>(time(nullptr))});
    LogCapture log(kCycleLog);
    d_.do_negotiations();
    ASSERT_EQ(d_.given.size(), 1u);
    EXPECT_EQ(d_.given[0], gave(other, s));
    EXPECT_EQ(log.count("\tStep " + id(s) + " was recently rejected by machine " + name(rejecting)), 1);
}

// Each running limit stops the step with its own mark and line; passing
// all three clears every mark.
TEST_F(Cycle, RunningLimitsMarkWhyTheStepWaits) {
    struct Case {
        const char* what;
        unsigned mark;
        const char* line;
    };
    const Case cases[] = {
        {"schedd", MAX_STEPS_SCHEDULED, "\tSchedd on machine node1 running 2 steps with maximum"},
        {"user", USER_MAXJOBS, "\tUser carol running 2 real steps, 2 virtual steps with maximum of 2;"},
        {"group", GROUP_MAXJOBS, "\tGroup crew running 2 real steps, 2 virtual steps with maximum of 2;"},
    };
    machine("m", 1.0f);
    cmStep* s = step();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        s->setFlag(MAX_STEPS_SCHEDULED | USER_MAXJOBS | GROUP_MAXJOBS);
        s->clearFlag(c.mark);
        ResourceAmount<int>* counter = &schedd_->steps_scheduled;
        int* limit = &schedd_->max_jobs_scheduled;
        if (c.mark == USER_MAXJOBS) {
            counter = &s->user_rec->steps_running;
            limit = &s->user_rec->max_running;
        } else if (c.mark == GROUP_MAXJOBS) {
            counter = &s->group_rec->steps_running;
            limit = &s->group_rec->max_running;
        }
        const int old_limit = *limit;
        counter->setReal(2);
        *limit = 2;
        for (RunClassRec* r : {machines_[0]->find_runclass("small")}) r->run_stamp = 0.0;
        LogCapture log(kCycleLog);
        d_.do_negotiations();
        EXPECT_TRUE(d_.given.empty());
        EXPECT_EQ(log.count(c.line), 2);
        EXPECT_EQ(s->flags() & (MAX_STEPS_SCHEDULED | USER_MAXJOBS | GROUP_MAXJOBS), static_cast<int>(c.mark));
        counter->setReal(0);
        *limit = old_limit;
    }
    machines_[0]->find_runclass("small")->run_stamp = 0.0;
    d_.do_negotiations();
    EXPECT_EQ(d_.given.size(), 1u);
    EXPECT_EQ(s->flags() & (MAX_STEPS_SCHEDULED | USER_MAXJOBS | GROUP_MAXJOBS), 0);
}

// Between two assignments a running limit's answer holds for every
// machine, so an untraced cycle does not ask it again; a traced one asks
// every step (to say why it waits). Both choose the same steps for the same
// machines and leave the same marks, with a rejection, the user limit, a
// schedule daemon's limit and requirements no machine meets.
TEST_F(Cycle, KeptLimitAnswersChooseAsAskingEveryStepDoes) {
    constexpr unsigned kMarks = MAX_STEPS_SCHEDULED | USER_MAXJOBS | GROUP_MAXJOBS;
    struct Outcome {
        std::vector<std::pair<int, int>> given;  // machine, step (their places)
        std::vector<int> marks;
    };
    auto run = [&](bool traced) {
        const std::string tag = traced ? "traced" : "kept";
        std::vector<cmMachine*> ms;
        for (int i = 0; i < 5; ++i) ms.push_back(machine((tag + std::to_string(i)).c_str(), 5.0f - i));
        std::vector<cmStep*> ss;
        for (const char* owner : {"carol", "carol", "dave", "dave", "dave"}) ss.push_back(step("", owner));
        ss.push_back(step("Machine == \"nowhere\"", "erin"));
        // carol is at her limit; dave may run two more.
        ss[0]->user_rec->max_running = 1;
        ss[0]->user_rec->steps_running.setReal(1);
        ss[2]->user_rec->max_running = 2;
        ss[2]->user_rec->steps_running.setReal(0);
        ss[0]->extra().rejected_machines.push_back(RejectedStepMach{ms[0], static_cast<long long>(time(nullptr))});
        for (cmStep* s : ss) s->clearFlag(kMarks);
        d_.after_assign = [](cmStep* s) {
            s->user_rec->steps_running.setReal(s->user_rec->steps_running.getReal() + 1);
        };
        {
            LogCapture log(traced ? kCycleLog : D_NEGOTIATE);
            d_.do_negotiations();
            // The traced cycle asked the limit at each look; the other
            // says nothing of the steps it passes over.
            if (traced)
                EXPECT_GT(log.count("\tUser carol running 1 real steps"), 5);
            else
                EXPECT_EQ(log.count("\tUser carol running 1 real steps"), 0);
        }
        Outcome o;
        for (const auto& [m, s] : d_.given) {
            int mi = -1, si = -1;
            for (size_t i = 0; i < ms.size(); ++i)
                if (name(ms[i]) == m) mi = static_cast<int>(i);
            for (size_t i = 0; i < ss.size(); ++i)
                if (id(ss[i]) == s) si = static_cast<int>(i);
            o.given.emplace_back(mi, si);
        }
        for (cmStep* s : ss) o.marks.push_back(s->flags() & kMarks);
        d_.after_assign = nullptr;
        ss[0]->user_rec->steps_running.setReal(0);
        ss[2]->user_rec->steps_running.setReal(0);
        clear();
        return o;
    };
    const Outcome traced = run(true);
    const Outcome kept = run(false);
    const std::vector<std::pair<int, int>> given = {{0, 2}, {1, 3}};
    const std::vector<int> marks = {USER_MAXJOBS, USER_MAXJOBS, 0, 0, USER_MAXJOBS, 0};
    EXPECT_EQ(traced.given, given);
    EXPECT_EQ(kept.given, given);
    EXPECT_EQ(traced.marks, marks);
    EXPECT_EQ(kept.marks, marks);

    // A schedule daemon at its limit holds every step of the class: the
    // first machine asks, the others do not walk the class again.
    schedd_->max_jobs_scheduled = 0;
    cmMachine* a = machine("held.a", 2.0f);
    machine("held.b", 1.0f);
    cmStep* s = step();
    s->clearFlag(kMarks);
    {
        LogCapture log(D_NEGOTIATE);
        d_.do_negotiations();
        EXPECT_TRUE(d_.given.empty());
        EXPECT_EQ(s->flags() & kMarks, static_cast<int>(MAX_STEPS_SCHEDULED));
    }
    schedd_->max_jobs_scheduled = -1;
    a->find_runclass("small")->run_stamp = 0.0;
    machines_[1]->find_runclass("small")->run_stamp = 0.0;
    d_.do_negotiations();
    ASSERT_EQ(d_.given.size(), 1u);
    EXPECT_EQ(d_.given[0], gave(a, s));
}

// An assignment may change what a limit sees (here it frees one of carol's
// places): the next machine asks the limit again instead of keeping the
// answer from before.
TEST_F(Cycle, ALimitIsAskedAgainAfterAnAssignment) {
    cmMachine* first = machine("first", 2.0f);
    cmMachine* second = machine("second", 1.0f);
    cmStep* held = step("", "carol");
    cmStep* free = step("", "dave");
    held->user_rec->max_running = 1;
    held->user_rec->steps_running.setReal(1);
    // dave runs as many, so carol's step, filed first, is looked at first.
    free->user_rec->max_running = 5;
    free->user_rec->steps_running.setReal(1);
    ASSERT_EQ(cls_->class_queue.first(), held);
    d_.after_assign = [held](cmStep*) { held->user_rec->steps_running.setReal(0); };
    LogCapture log(D_NEGOTIATE);
    d_.do_negotiations();
    ASSERT_EQ(d_.given.size(), 2u);
    EXPECT_EQ(d_.given[0], gave(first, free));
    EXPECT_EQ(d_.given[1], gave(second, held));
    // In the same pass, not only in the next.
    EXPECT_EQ(log.count("Step " + id(held) + " is chosen for machine " + name(second) + ", pass=1"), 1);
    EXPECT_EQ(held->flags() & USER_MAXJOBS, 0);
    d_.after_assign = nullptr;
    held->user_rec->max_running = -1;
    free->user_rec->max_running = -1;
    free->user_rec->steps_running.setReal(0);
}

TEST_F(Cycle, AScannedClassIsSkippedUntilOneOfItsStepsChanges) {
    cmMachine* m = machine("m", 1.0f);
    cmStep* old_step = step("Machine == \"nowhere\"");
    cmStep* changed = step("Machine == \"nowhere\"");
    d_.do_negotiations();
    RunClassRec* r = m->find_runclass("small");
    ASSERT_NE(r->run_stamp, 0.0);
    EXPECT_EQ(r->defer_stamp, 0);  // a plain refusal starts no defer period
    {
        LogCapture log(kCycleLog);
        d_.do_negotiations();
        EXPECT_EQ(log.count("looking at step"), 0);
        EXPECT_EQ(log.count("Checking class small"), 2);
    }
    // The step may run now: it is stamped and its class marked.
    changed->nodes()[0]->setRequirements(("Machine == \"" + name(m) + "\"").c_str());
    cm::set_rescan_on(changed, nullptr, nullptr);
    LogCapture log(kCycleLog);
    d_.do_negotiations();
    EXPECT_EQ(log.count("Step " + id(old_step) + " bypassed by machine " + name(m)), 1);
    ASSERT_EQ(d_.given.size(), 1u);
    EXPECT_EQ(d_.given[0], gave(m, changed));
}

TEST_F(Cycle, PreferencesCountInTheFirstPassOnly) {
    cmMachine* m = machine("m", 1.0f);
    cmStep* s = step();
    s->nodes()[0]->setPreferences("Machine == \"elsewhere\"");
    LogCapture log(kCycleLog);
    d_.do_negotiations();
    ASSERT_EQ(d_.given.size(), 1u);
    EXPECT_EQ(d_.given[0], gave(m, s));
    EXPECT_EQ(log.count("Step " + id(s) + " is chosen for machine " + name(m) + ", pass=0"), 1);
}

TEST_F(Cycle, MasterNodeRules) {
    cmMachine* master = machine("master", 2.0f);
    master->set(MACH_MASTER_NODE_EXCLUSIVE);
    cmMachine* plain = machine("plain", 1.0f);
    cmStep* serial = step();
    LogCapture log(kCycleLog);
    d_.do_negotiations();
    ASSERT_EQ(d_.given.size(), 1u);
    EXPECT_EQ(d_.given[0], gave(plain, serial));
    EXPECT_EQ(log.count("\tThis machine can only be used as a parallel job master"), 1);

    // A class that requires a master: its parallel step's first machine
    // must be master node exclusive.
    cls_->flags |= ClassRec::MASTER_NODE_REQUIREMENT;
    cmStep* parallel = step();
    parallel->setMode(Step::PARALLEL);
    master->clear(MACH_ASSIGNED);
    log.clear();
    d_.do_negotiations();
    ASSERT_EQ(d_.given.size(), 2u);
    EXPECT_EQ(d_.given[1], gave(master, parallel));
    cls_->flags &= ~static_cast<unsigned>(ClassRec::MASTER_NODE_REQUIREMENT);
}

// The step's executable is `kb` kilobytes: the size its task's variables
// carry, as the job command file parser keeps it.
void set_exec_size(cmStep* s, long long kb) {
    Task* t = s->masterTask();
    if (!t) {
        t = new Task;
        t->setNumTasks(1);
        s->nodes()[0]->addTask(t);
    }
    t->taskVars().execSize = kb;
}

TEST_F(Cycle, MemoryAndDiskAreTested) {
    cmMachine* m = machine("m", 1.0f);
    m->set_swap(100);
    m->set_disk(50);
    cmStep* s = step();
    s->stepVars().imageSize = 200;
    {
        LogCapture log(kCycleLog);
        d_.do_negotiations();
        EXPECT_EQ(log.count("Swap space (100 KB) of " + name(m) + " does not meet image_size requirement (200 KB)"), 2);
    }
    s->stepVars().imageSize = 50;
    s->stepVars().largePage = 2;
    m->find_runclass("small")->run_stamp = 0.0;
    {
        LogCapture log(kCycleLog);
        d_.do_negotiations();
        EXPECT_EQ(log.count("Step " + id(s) + " has specified large_page = M. Machine " + name(m) +
                            " can not be used for this step unless vm_image_algorithm"),
                  2);
    }
    s->stepVars().largePage = 0;
    set_exec_size(s, 60);
    m->find_runclass("small")->run_stamp = 0.0;
    {
        LogCapture log(kCycleLog);
        d_.do_negotiations();
        EXPECT_EQ(log.count("\tdisk space 50 does not meet required value 60"), 2);
    }
    EXPECT_TRUE(d_.given.empty());
}

// Both sides of the disk fit are kilobytes: the executable's size as the
// job command file parser keeps it, the free execute space as the machine
// reports it.
TEST_F(Cycle, DiskFitComparesKilobytes) {
    cmMachine* m = machine("m", 1.0f);
    cmStep* s = step();
    set_exec_size(s, 400);  // a 400 KB executable
    m->set_disk(399);
    {
        LogCapture log(kCycleLog);
        d_.do_negotiations();
        EXPECT_EQ(log.count("\tdisk space 399 does not meet required value 400"), 2);
    }
    EXPECT_TRUE(d_.given.empty());
    m->set_disk(388LL * 1024);  // 388 MB free
    m->find_runclass("small")->run_stamp = 0.0;
    d_.do_negotiations();
    ASSERT_EQ(d_.given.size(), 1u);
    EXPECT_EQ(d_.given[0], gave(m, s));
}

TEST_F(Cycle, AdaptersAndConsumableResourcesMustBeAvailable) {
    cmMachine* m = machine("m", 1.0f);
    cmStep* s = step();
    s->adapterReqs().insert(new AdapterReq("sn_single", "MPI", AdapterReq::SHARED, AdapterReq::US, 1, 1));
    {
        LogCapture log(kCycleLog);
        d_.do_negotiations();
        EXPECT_EQ(log.count("\tUser space step cannot be assigned, adapter not available."), 2);
        EXPECT_EQ(log.count(id(s) + ": adapters on machine " + name(m) + " cannot service adapter requirements"), 2);
    }
    auto* a = new WqAdapter;
    a->setAdapterName("en0");
    a->setNetworkType("sn_single");
    a->setWindows(4);
    m->adapters().insert(a);
    Task* t = new Task;
    t->addResourceReq("ConsumableMemory", 512);
    s->nodes()[0]->addTask(t);
    m->resources().insert(new WqResource("ConsumableMemory", 256));
    m->find_runclass("small")->run_stamp = 0.0;
    {
        LogCapture log(kCycleLog | D_RESOURCE);
        d_.do_negotiations();
        EXPECT_EQ(log.count("called undoResolveResources on machine " + name(m) + " for step " + id(s)), 2);
        EXPECT_TRUE(d_.given.empty());
    }
    m->get_resource("ConsumableMemory")->setTotal(1024);
    m->find_runclass("small")->run_stamp = 0.0;
    d_.do_negotiations();
    ASSERT_EQ(d_.given.size(), 1u);
    EXPECT_EQ(d_.given[0], gave(m, s));
}

TEST_F(Cycle, OneStepPerMachineAndTheHigherPriorityStepFirst) {
    cmMachine* a = machine("a", 2.0f);
    cmMachine* b = machine("b", 1.0f);
    cmStep* first = step();
    cmStep* second = step();
    ASSERT_LT(step_prio_compare(first, second), 0);
    d_.do_negotiations();
    ASSERT_EQ(d_.given.size(), 2u);
    EXPECT_EQ(d_.given[0], gave(a, first));
    EXPECT_EQ(d_.given[1], gave(b, second));
}

}  // namespace

namespace {

// The wall-clock queues follow the state for each limit the step has.
TEST_F(Cycle, TheWallClockQueuesFollowTheStateOfALimitedStep) {
    struct Case {
        int state;
        long long hard, soft;
        int added_hard, added_soft, removed_hard, removed_soft;
    };
    const Case cases[] = {
        {Step::PENDING, 60, -1, 1, 0, 0, 0},   {Step::RUNNING, -1, 30, 0, 1, 0, 0},  {Step::IDLE, 60, 30, 0, 0, 1, 1},
        {Step::COMPLETED, 60, -1, 0, 0, 1, 0}, {Step::REJECTED, 60, 30, 0, 0, 0, 0},
    };
    cmStep* s = step();
    HoldandDefer h;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.state);
        s->stepVars().wallClockLimit.set(c.hard, c.soft);
        const int old = s->state();
        s->setState(c.state);
        LogCapture log(D_NEGOTIATE);
        h.manage_wallclockqueue(s);
        EXPECT_EQ(log.count("Scheduler::manage_wallclockqueue::added Step " + id(s)), c.added_hard);
        EXPECT_EQ(log.count("Scheduler::manage_wallclockqueue::Step " + id(s)), c.added_soft);
        EXPECT_EQ(log.count("removed Step " + id(s) + " removed from wallclockhardqueue"), c.removed_hard);
        EXPECT_EQ(log.count("removed Step " + id(s) + " from wallclocksoftqueue"), c.removed_soft);
        s->setState(old);
    }
}

// Classes that share a machine share a scheduling domain: P and Q on the
// first machine, Q and R on the second, make one domain.
TEST_F(Cycle, ClassesThatShareAMachineShareADomain) {
    class Root : public Scheduler {
    public:
        Root() : Scheduler(BACKFILL) {}
        void do_dispatching() override {}
    } root;
    TracedLock::write(d_.classpath.lock(), "test", "classpath");
    ClassRec* p = d_.classpath.do_get("P");
    ClassRec* q = d_.classpath.do_get("Q");
    ClassRec* r = d_.classpath.do_get("R");
    TracedLock::release(d_.classpath.lock(), "test", "classpath");
    cmMachine* first = machine("first", 2.0f, 0);
    cmMachine* second = machine("second", 1.0f, 0);
    first->get_runclass(p);
    first->get_runclass(q);
    second->get_runclass(q);
    second->get_runclass(r);
    LogCapture log(D_NEGOTIATE);
    root.scheduler_init();
    EXPECT_EQ(root.num_domains(), 1);
    EXPECT_EQ(p->domain, q->domain);
    EXPECT_EQ(r->domain, q->domain);
    EXPECT_EQ(log.count("Number of domains is 1"), 1);
}

}  // namespace

namespace {

// A requirement longer than the expression buffer is refused, never cut.
TEST_F(Cycle, ARequirementTooLongForTheBufferIsRefused) {
    machine("m", 1.0f);
    std::string text = "Machine == \"x\"";
    while (text.size() < 24832) text += " || Machine == \"x\"";
    step(text.c_str());
    LogCapture log(kCycleLog);
    d_.do_negotiations();
    EXPECT_TRUE(d_.given.empty());
    EXPECT_EQ(log.count("are longer than 24832 bytes; step skipped"), 2);
}

// A schedule daemon's word is checked: a step that came without a node
// is passed over, never assigned (there is nothing to assign the machine
// to), and the cycle goes on to the next.
TEST_F(Cycle, AStepWithoutANodeIsPassedOver) {
    cmMachine* m = machine("m", 1.0f);
    cmStep* bare = step("", "carol", false);
    cmStep* s = step();
    LogCapture log(kCycleLog);
    d_.do_negotiations();
    EXPECT_EQ(log.count("Step " + id(bare) + " has no node; step skipped"), 1);
    ASSERT_EQ(d_.given.size(), 1u);
    EXPECT_EQ(d_.given[0], gave(m, s));
}

}  // namespace
