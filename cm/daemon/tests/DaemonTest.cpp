// The central manager's process object in-process: its names and default
// ports, its command table against the shared code table with the sender
// role of every code, and the values the configuration step derives from
// the settings.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "config/SemaphoreConfig.h"
#include "config/WqConfigRecords.h"
#include "core/cm.h"
#include "net/TransactionCodes.h"
#include "proc/Mailer.h"
#include "receive/ReceiveSteps.h"
#include "records/Job.h"
#include "records/Machine.h"
#include "records/Step.h"
#include "state/ClassRec.h"
#include "state/UserRec.h"
#include "state/cmJob.h"
#include "state/cmMachine.h"
#include "state/cmStep.h"
#include "trans/SenderRole.h"

namespace {

using wq::SenderRole;

// Gives each test a directory of its own under /tmp and a new central manager object. configure()
// writes both configuration files and reads the settings, refresh() carries them into the machine
// records, and some tests call daemonReconfig() for the whole reread. Machine records are reached
// through the static Machine::find_machine() and not through a member of the fixture, which is why
// some tests undo at their end what they set on node1.
class CmDaemonTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/cmdaemon-test-XXXXXX";
        // mkdtemp() writes the final name over the X's, so the template has to be a writable
        // array, and dir_ can be taken from it only after the call.
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override {
        // rmdir() removes only an empty directory, so both files go first. A test that puts
        // further files into dir_ has to remove them itself, as the mail test does.
        std::remove((dir_ + "/Waveq_config").c_str());
        std::remove((dir_ + "/Waveq_admin").c_str());
        ::rmdir(dir_.c_str());
    }
    // Installs a configuration of one machine "node1" with `config` and
    // `admin` added, then runs what the configuration step runs on it.
    void configure(const std::string& config, const std::string& admin = "") {
        // Both streams are temporaries, closed at the end of their statements, so the files are
        // complete on disk before the reread below. Opening them truncates them: a second
        // configure() replaces the earlier configuration and adds nothing to it.
        std::ofstream(dir_ + "/Waveq_config") << "ADMIN_FILE = " << dir_ << "/Waveq_admin\nLOG = " << dir_ << "\n"
                                              << config;
        // `admin` follows node1's stanza directly. Text that starts with a tab therefore continues
        // that stanza, as "\tmachine_mode = batch\n" does, while text that starts with a name
        // opens a stanza of its own, as "small: type = class\n" does.
        std::ofstream(dir_ + "/Waveq_admin") << "node1: type = machine\n\tcentral_manager = true\n" << admin;
        ReadOptions o;
        o.configPath = (dir_ + "/Waveq_config").c_str();
        o.hostName = "node1";
        ConfigErrors errors;
        // A failed assertion returns from this helper and not from the test that called it: the
        // settings then stay unread and the test goes on, already marked as failed.
        ASSERT_TRUE(WqConfigRecords::reread(o, errors));
        // read_settings() runs under both locks. They are taken in the same order as in refresh()
        // and released in reverse; one common order keeps two holders from waiting for each other.
        daemon.serverpath_lock.p();
        daemon.update_queues.p();
        daemon.read_settings();
        daemon.update_queues.v();
        daemon.serverpath_lock.v();
    }

    // The machines' part of the configuration step (a reread with `reread`).
    void refresh(bool reread) {
        daemon.serverpath_lock.p();
        daemon.update_queues.p();
        daemon.refresh_machines("test", reread);
        daemon.update_queues.v();
        daemon.serverpath_lock.v();
    }

    // Built before SetUp() and destroyed after TearDown(), so the object exists before there is a
    // configuration and outlives the files it was configured from.
    cm daemon;
    std::string dir_;
};

// Runs without configure(), so it sees what construction alone sets up. The cast to cmModel* makes
// the second comparison one between pointers to the same base part of the object.
TEST_F(CmDaemonTest, IsTheProcessObjectAndTheModelWithTheCentralManagerNames) {
    EXPECT_EQ(cm::thecm, &daemon);
    EXPECT_EQ(&cmModel::current(), static_cast<cmModel*>(&daemon));
    EXPECT_STREQ(daemon.myName(), cmName);
    EXPECT_STREQ(daemon.myDCEName(), cmName_DCE);
    EXPECT_STREQ(daemon.netprocessService(), NegotiatorService);
    EXPECT_STREQ(daemon.myDebugName(), "cm_debug");
    EXPECT_EQ(daemon.transactionOrigin(), 3);
    EXPECT_EQ(daemon.default_timer_interval(), 60);
    EXPECT_EQ(daemon.netprocessDgramPort(), 0);
}

// With no configure() call there is no setting to override the ports, so they come from the
// daemon's own description: 9614 for the stream and 9612 for its second port, the collector.
TEST_F(CmDaemonTest, WithoutConfigurationListensOnTheDefaultPorts) {
    const DaemonSpec* spec = daemon.daemonSpec();
    ASSERT_NE(spec, nullptr);
    EXPECT_EQ(daemon.netprocessStreamPort(), 9614);
    EXPECT_EQ(daemon.daemonPort(spec->ports[1]), 9612);
    EXPECT_STREQ(spec->ports[1].service, NegotiatorCollectorService);
}

// The path is made at the first request and kept: changing the directory to /second afterwards
// does not move it. `first` is a copy of the characters, so the last check compares contents and
// not two equal pointers.
TEST_F(CmDaemonTest, TheUnixPathIsComputedOnce) {
    daemon.setCommDirectory("/first");
    const std::string first = daemon.netprocessUnixPath();
    EXPECT_EQ(first, std::string("/first/") + NegotiatorUnixStreamFileName);
    daemon.setCommDirectory("/second");
    EXPECT_EQ(daemon.netprocessUnixPath(), first);
}

// The base classes create records through replaceable functions, and here these must yield the
// central manager's subclasses; shared code that allocates a plain Step would otherwise fail the
// casts to cmStep. The job is let go through a get_ref() and rel_ref() pair, while the step and
// the machine are deleted directly.
TEST_F(CmDaemonTest, MakesEveryRecordTheCentralManagersOwn) {
    Step* s = Step::_allocFcn();
    EXPECT_NE(dynamic_cast<cmStep*>(s), nullptr);
    delete s;
    Job* j = Job::_allocFcn();
    EXPECT_NE(dynamic_cast<cmJob*>(j), nullptr);
    j->get_ref("test");
    j->rel_ref("test");
    WqMachine* m = Machine::_allocFcn();
    EXPECT_NE(dynamic_cast<cmMachine*>(m), nullptr);
    delete m;
}

// Who may send each code: the step reports need the step's own schedule
// daemon, the daemons' records and notices a daemon, the rest comes from
// the commands.
const std::map<int, SenderRole>& expected_roles() {
    // Built once, at the first call. The lists hold 12, 12 and 22 codes and the protocol reset
    // makes 47. A code entered in two lists would take the later role and leave the map one short,
    // which the size check in the next test catches.
    static const std::map<int, SenderRole> roles = [] {
        std::map<int, SenderRole> r;
        // Machines are declared down (21) by daemons only.
        for (int c : {7, 19, 20, 21, 22, 23, 24, 27, 107, 108, 120, 123}) r[c] = SenderRole::Daemon;
        // A step's limit (90) comes from a start daemon of one of its machines.
        for (int c : {8, 9, 10, 11, 12, 13, 90, 93, 98, 99, 114, 132}) r[c] = SenderRole::StepDaemon;
        for (int c : {14, 18, 31, 32, 35, 38, 39, 40, 41, 42, 82, 84, 95, 100, 119, 124, 125, 126, 127, 134, 143, 147})
            r[c] = SenderRole::User;
        r[wq::TC_ProtocolReset] = SenderRole::LocalMaster;
        return r;
    }();
    return roles;
}

// Checks the table in both directions: a code the shared table assigns to this program must have a
// row, and a code it does not assign must have none. A new command therefore needs its entry in
// expected_roles() and a new count here as well as its row.
TEST_F(CmDaemonTest, RegistersExactlyTheSharedTablesCodesEachWithItsRole) {
    daemon.registerCommands();
    CommandTable* table = daemon.commandTable();
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(table->program(), wq::Program::Negotiator);
    // The message after << is evaluated only when the check fails, so front() is not called on an
    // empty list.
    EXPECT_TRUE(table->differences().empty()) << table->differences().front().c_str();
    EXPECT_EQ(table->registered(), 47);
    ASSERT_EQ(expected_roles().size(), 47u);
    for (int code = 0; code < wq::kTransCodeCount; ++code) {
        const CommandTableEntry* e = table->lookup(code);
        ASSERT_EQ(e != nullptr, wq::trans_code_received_by(code, wq::Program::Negotiator)) << "code " << code;
        // The assertion above has already established that a code without a row is not one of this
        // program's, so there is no role to compare.
        if (!e) continue;
        auto want = expected_roles().find(code);
        ASSERT_NE(want, expected_roles().end()) << "code " << code;
        // The casts to int let a failure show the two roles as plain numbers.
        EXPECT_EQ(static_cast<int>(e->role), static_cast<int>(want->second))
            << "code " << code << " (" << e->name.c_str() << ")";
    }
    // Codes 19 and 23 carry one name; 147 is the job query's second code.
    EXPECT_EQ(table->lookup(19)->name, table->lookup(23)->name);
}

// A configuration text and the two intervals, rescan and parallel hold, that read_settings() must
// make of it.
struct IntervalCase {
    const char* config;
    int rescan;
    int hold;
};

class IntervalTest : public CmDaemonTest, public ::testing::WithParamInterface<IntervalCase> {};

// With a delay of 10, a rescan interval of 5 becomes 30 and a hold interval of 0 becomes 50, so 0
// does not switch the hold interval off. A rescan interval of 10 equals the delay and stays 10:
// only a smaller value is replaced.
TEST_P(IntervalTest, IntervalsBelowTheCycleDelayAreReplaced) {
    configure(GetParam().config);
    const cm::Settings s = daemon.settings();
    EXPECT_EQ(s.rescan_queue_interval, GetParam().rescan);
    EXPECT_EQ(s.parallel_hold_interval, GetParam().hold);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, IntervalTest,
    ::testing::Values(
        // Below the delay: three and five times the delay.
        IntervalCase{"NEGOTIATOR_CYCLE_DELAY = 10\nNEGOTIATOR_RESCAN_QUEUE = 5\nNEGOTIATOR_PARALLEL_HOLD = 0\n", 30,
                     50},
        // At or above it: as written.
        IntervalCase{"NEGOTIATOR_CYCLE_DELAY = 10\nNEGOTIATOR_RESCAN_QUEUE = 10\nNEGOTIATOR_PARALLEL_HOLD = 11\n", 10,
                     11},
        // The defaults.
        IntervalCase{"", 90, 300}));

// Beyond the mapping of names, this pins that a written 0 survives as 0: NEGOTIATOR_INTERVAL
// arrives as a Max_CM_cycle_delay of 0, and the sysprio interval is not replaced either. The last
// value is the largest 32-bit int, which the step limit has while no workload manager is
// configured.
TEST_F(CmDaemonTest, ReadsEverySettingOfTheCentralManager) {
    configure(
        "NEGOTIATOR_CYCLE_DELAY = 2\nNEGOTIATOR_INTERVAL = 0\nNEGOTIATOR_REMOVE_COMPLETED = 7\n"
        "NEGOTIATOR_REJECT_DEFER = 8\nNEGOTIATOR_LOADAVG_INCREMENT = 0.25\nMACHINE_UPDATE_INTERVAL = 9\n"
        "NEGOTIATOR_RECALCULATE_SYSPRIO_INTERVAL = 0\nRECHECK_MACHINES_ON_RECONFIG = true\n");
    const cm::Settings s = daemon.settings();
    EXPECT_EQ(s.Min_CM_cycle_delay, 2);
    EXPECT_EQ(s.Max_CM_cycle_delay, 0);
    EXPECT_EQ(s.remove_completed_interval, 7);
    EXPECT_EQ(s.reject_defer_interval, 8);
    EXPECT_DOUBLE_EQ(s.LoadAvgIncrement, 0.25);
    EXPECT_EQ(s.machine_update_interval, 9);
    EXPECT_EQ(s.recalculate_sysprio_interval, 0);
    EXPECT_TRUE(s.recheck_machines);
    EXPECT_EQ(s.max_steps_running_per_machine, 2147483647);
}

// The first read takes the limit to 64. The second one, with the setting now false, leaves it at
// 64 and does not go back to 2147483647, so the value depends on earlier reads of the same object.
TEST_F(CmDaemonTest, TheWorkloadManagerRaisesTheStepLimitForGood) {
    configure("RXG_WORKLOAD_MANAGER = true\n");
    EXPECT_EQ(daemon.settings().max_steps_running_per_machine, 64);
    configure("RXG_WORKLOAD_MANAGER = false\n");
    EXPECT_EQ(daemon.settings().max_steps_running_per_machine, 64);
}

// The first read settles on kind 2 with the external flag at 1. The second names BACKFILL and
// changes neither, so another scheduler type needs a new daemon object and not a reread.
TEST_F(CmDaemonTest, TheSchedulerKindIsChosenAtTheFirstReadOnly) {
    configure("SCHEDULER_TYPE = API\n");
    EXPECT_EQ(daemon.scheduler_kind(), 2);
    EXPECT_EQ(daemon.settings().external_scheduler, 1);
    configure("SCHEDULER_TYPE = BACKFILL\n");
    EXPECT_EQ(daemon.scheduler_kind(), 2);
    EXPECT_EQ(daemon.settings().external_scheduler, 1);
}

// An empty configuration must leave both the external scheduler and gang scheduling off, besides
// choosing the default kind.
TEST_F(CmDaemonTest, TheDefaultSchedulerIsHoldAndDefer) {
    configure("");
    EXPECT_EQ(daemon.scheduler_kind(), Scheduler::HOLD_AND_DEFER);
    EXPECT_EQ(daemon.settings().external_scheduler, 0);
    EXPECT_FALSE(daemon.gang_scheduling());
}

// file_configured_classes() returns how many records it has just made: 1 for small, 0 when called
// again, then 1 for large although the file now names two classes. No record may appear under the
// name "default".
TEST_F(CmDaemonTest, ClassesOfTheAdministrationFileGetRecordsOnceAndNewOnesAtAReread) {
    configure("", "small: type = class\n");
    // Each call of file_configured_classes() in these tests is made with update_queues held by the
    // caller. configure() takes that lock itself, so it is called before this one is taken or
    // after it is released.
    daemon.update_queues.p();
    EXPECT_EQ(daemon.file_configured_classes("test"), 1);
    EXPECT_EQ(daemon.file_configured_classes("test"), 0);
    daemon.update_queues.v();
    configure("", "small: type = class\nlarge: type = class\n\tmaxjobs = 3\n");
    daemon.update_queues.p();
    EXPECT_EQ(daemon.file_configured_classes("test"), 1);
    daemon.update_queues.v();
    // do_find() does not take the path's lock for the caller, so the lock is held here from the
    // lookup to the last use of the records.
    daemon.classpath.lock().p();
    ClassRec* large = daemon.classpath.do_find("large");
    ASSERT_NE(large, nullptr);
    EXPECT_EQ(large->maxjobs, 3);
    EXPECT_NE(daemon.classpath.do_find("small"), nullptr);
    EXPECT_EQ(daemon.classpath.do_find("default"), nullptr);
    daemon.classpath.lock().v();
}

// The pointer to alice's record is taken before the reread and read after it, so the new limit (2,
// then 5) has to arrive in the existing record; a replacement record would leave this one at 2.
TEST_F(CmDaemonTest, AReconfigurationCarriesNewLimitsIntoUsersAndClasses) {
    configure("", "alice: type = user\n\tmaxjobs = 2\nsmall: type = class\n\tmaxjobs = 1\n");
    daemon.update_queues.p();
    daemon.file_configured_classes("test");
    UserRec* alice = daemon.do_get_user("alice");
    daemon.update_queues.v();
    ASSERT_NE(alice, nullptr);
    EXPECT_EQ(alice->max_running, 2);
    configure("", "alice: type = user\n\tmaxjobs = 5\nsmall: type = class\n\tmaxjobs = 4\n");
    // Called with neither serverpath_lock nor update_queues held by the test, unlike
    // read_settings() and refresh_machines() in the fixture's helpers.
    daemon.daemonReconfig();
    EXPECT_EQ(alice->max_running, 5);
    daemon.classpath.lock().p();
    ClassRec* small = daemon.classpath.do_find("small");
    ASSERT_NE(small, nullptr);
    EXPECT_EQ(small->maxjobs, 4);
    daemon.classpath.lock().v();
}

}  // namespace

namespace {

// `skipped` says whether the step is itself handed over as the one to pass over; `marked` is the
// expected outcome.
struct RescanCase {
    int state;
    bool skipped;
    bool marked;
};

class RescanTest : public CmDaemonTest, public ::testing::WithParamInterface<RescanCase> {};

// Marking leaves two traces that must agree: the RESCAN flag on the step's class and a step_stamp
// other than 0. An idle step gets both, while a running, held or skipped one gets neither.
TEST_P(RescanTest, OnlyAnIdleStepThatIsNotSkippedIsMarked) {
    configure("", "small: type = class\n");
    daemon.update_queues.p();
    daemon.file_configured_classes("test");
    daemon.update_queues.v();
    daemon.classpath.lock().p();
    ClassRec* cls = daemon.classpath.do_find("small");
    daemon.classpath.lock().v();
    ASSERT_NE(cls, nullptr);
    // Cleared first, so that a flag found below can only come from set_rescan_on().
    cls->flags &= ~ClassRec::RESCAN;
    cmStep step;
    step.class_rec = cls;
    step.setState(GetParam().state);
    // The second argument names a step to leave alone. Passing the step itself must suppress the
    // marking although it is idle.
    cm::set_rescan_on(&step, GetParam().skipped ? &step : nullptr, nullptr);
    EXPECT_EQ((cls->flags & ClassRec::RESCAN) != 0, GetParam().marked);
    EXPECT_EQ(step.step_stamp != 0.0, GetParam().marked);
}

INSTANTIATE_TEST_SUITE_P(Cases, RescanTest,
                         ::testing::Values(RescanCase{Step::IDLE, false, true}, RescanCase{Step::IDLE, true, false},
                                           RescanCase{Step::RUNNING, false, false},
                                           RescanCase{Step::HOLD, false, false}));

// EXPECT_DEATH runs the call in a child process and matches the text against its error output, so
// the test program itself survives.
TEST_F(CmDaemonTest, SetRescanOnRefusesANullStep) {
    EXPECT_DEATH(cm::set_rescan_on(nullptr, nullptr, nullptr), "Invalid entry to set_rescan_on");
}

// The limits are kept as text because they are pasted into the user's stanza; -1 stands for no
// limit. `running` is the count the new limit is held against.
struct LimitCase {
    const char* before;
    const char* after;
    int running;
    bool rescanned;
};

class UserLimitTest : public CmDaemonTest, public ::testing::WithParamInterface<LimitCase> {};

// A step is marked when the limit has opened: from 2 to 5 with 2 running there is room for three
// more. Going from -1 to 3 leaves room with nothing running, yet it tightens the limit, so nothing
// that was blocked by it becomes free.
TEST_P(UserLimitTest, AGrownRunningLimitRescansTheUsersIdleSteps) {
    const std::string cls = "small: type = class\n";
    configure("", cls + "alice: type = user\n\tmaxjobs = " + GetParam().before + "\n");
    daemon.update_queues.p();
    daemon.file_configured_classes("test");
    UserRec* alice = daemon.do_get_user("alice");
    daemon.update_queues.v();
    daemon.classpath.lock().p();
    ClassRec* small = daemon.classpath.do_find("small");
    daemon.classpath.lock().v();
    ASSERT_NE(small, nullptr);
    // The count is set by hand; no step has to run for the limit to look used up.
    alice->running = GetParam().running;
    cmStep step;
    step.class_rec = small;
    step.setState(Step::IDLE);
    // The reread finds the user's idle steps through this queue, one per user and class, so the
    // step has to be in it for its class to be marked.
    AuxClassRec* queue = alice->get_uclass(small);
    ASSERT_EQ(queue->class_queue.insert(&step), 1);
    // Cleared as the last thing before the reread, since filing the class or queueing the step may
    // have left it set.
    small->flags &= ~ClassRec::RESCAN;

    configure("", cls + "alice: type = user\n\tmaxjobs = " + GetParam().after + "\n");
    daemon.daemonReconfig();
    EXPECT_EQ((small->flags & ClassRec::RESCAN) != 0, GetParam().rescanned);
    // The step is a local object and the queue outlives it, so it is taken out before the test
    // returns.
    queue->class_queue.remove(&step);
}

INSTANTIATE_TEST_SUITE_P(Cases, UserLimitTest,
                         ::testing::Values(
                             // More room than runs now: the idle steps may start.
                             LimitCase{"2", "5", 2, true},
                             // Less room, the same limit, or a limit that was none.
                             LimitCase{"5", "2", 2, false}, LimitCase{"2", "2", 2, false},
                             LimitCase{"-1", "3", 0, false},
                             // The limit goes: no limit at all.
                             LimitCase{"2", "-1", 2, true}));

}  // namespace

namespace {

// The parameter is the value of RECHECK_MACHINES_ON_RECONFIG.
class DepartedMachineTest : public CmDaemonTest, public ::testing::WithParamInterface<bool> {};

TEST_P(DepartedMachineTest, AMachineThatLeftIsTakenDownOnceWhenRecheckingIsOn) {
    const bool recheck = GetParam();
    const std::string config = std::string("RECHECK_MACHINES_ON_RECONFIG = ") + (recheck ? "true" : "false") + "\n";
    // The first configuration has to name gone1, so that a record exists which the second one can
    // leave without a stanza.
    configure(config, "gone1: type = machine\n");
    auto* m = dynamic_cast<cmMachine*>(Machine::find_machine("gone1"));
    ASSERT_NE(m, nullptr);
    m->schedd_state = 0;
    // The flag makes the record look like that of a machine that has reported. Taking the machine
    // down clears it, and this is what keeps the second reread below from doing the work again.
    m->state_flags |= MACH_HEARD_FROM;

    configure(config);
    daemon.daemonReconfig();
    EXPECT_EQ(m->schedd_state, recheck ? cmMachine::kScheddDown : 0);
    EXPECT_EQ((m->state_flags & MACH_HEARD_FROM) == 0, recheck);

    // Not heard from since: a second reread leaves it alone.
    m->schedd_state = 0;
    daemon.daemonReconfig();
    EXPECT_EQ(m->schedd_state, 0);
}

INSTANTIATE_TEST_SUITE_P(Recheck, DepartedMachineTest, ::testing::Bool());

}  // namespace

namespace {

// What a reread asks of the negotiation: a cycle at once, unless cycles
// run only on request.
struct CycleCase {
    // Text for NEGOTIATOR_INTERVAL; "0" is the setting under which cycles run only on request.
    const char* interval;
    bool posted;
};

class ReconfigCycleTest : public CmDaemonTest, public ::testing::WithParamInterface<CycleCase> {};

TEST_P(ReconfigCycleTest, AReconfigurationAsksForANegotiationCycle) {
    configure(std::string("NEGOTIATOR_INTERVAL = ") + GetParam().interval + "\n");
    // Emptied after configure(), so that only a post made by daemonReconfig() is counted.
    daemon.negotiation_event.clear();
    daemon.daemonReconfig();
    EXPECT_EQ(daemon.negotiation_event.posted() != 0, GetParam().posted);
}

INSTANTIATE_TEST_SUITE_P(Intervals, ReconfigCycleTest, ::testing::Values(CycleCase{"60", true}, CycleCase{"0", false}));

// The running-step limit of a machine's schedule daemon comes again from
// its stanza at a reread; one that opened past what runs marks the
// daemon's idle steps for rescanning.
struct ScheddLimitCase {
    // Text as in LimitCase, here for max_jobs_scheduled; -1 again means no limit.
    const char* before;
    const char* after;
    int running;
    bool rescanned;
};

class ScheddLimitTest : public CmDaemonTest, public ::testing::WithParamInterface<ScheddLimitCase> {};

// The counterpart of the user limit test for one schedule daemon: from 1 to 3 with 1 running opens
// room and marks the class, while 3 to 1, 2 to 2 and -1 to 3 do not. The route differs, since
// refresh(true) alone carries the new limit and the idle steps are found through the machine's
// schedd_steppath.
TEST_P(ScheddLimitTest, AnOpenedScheddLimitRescansItsIdleSteps) {
    const std::string cls = "small: type = class\n";
    // The limit belongs to node1's stanza, which configure() opens.
    configure("", "\tmax_jobs_scheduled = " + std::string(GetParam().before) + "\n" + cls);
    refresh(false);
    auto* node1 = dynamic_cast<cmMachine*>(Machine::find_machine("node1"));
    ASSERT_NE(node1, nullptr);
    EXPECT_EQ(node1->max_jobs_scheduled, std::stoi(GetParam().before));
    daemon.update_queues.p();
    daemon.file_configured_classes("test");
    daemon.update_queues.v();
    daemon.classpath.lock().p();
    ClassRec* small = daemon.classpath.do_find("small");
    daemon.classpath.lock().v();
    ASSERT_NE(small, nullptr);
    // Sets the count of running steps directly. The record is not the fixture's own, so the count
    // goes back to 0 at the end.
    node1->steps_scheduled.setReal(GetParam().running);
    // The index holds a counted reference of its own.
    auto* step = new cmStep;
    // The test's own reference keeps the step alive after the index has given up its one; it is
    // released last, after dequeue().
    step->get_ref("test");
    step->class_rec = small;
    step->setState(Step::IDLE);
    // do_enqueue() is called under the path's lock, whereas dequeue() at the end is called without
    // it.
    node1->schedd_steppath.lock().p();
    ASSERT_EQ(node1->schedd_steppath.do_enqueue(step, nullptr), 1);
    node1->schedd_steppath.lock().v();
    small->flags &= ~ClassRec::RESCAN;

    configure("", "\tmax_jobs_scheduled = " + std::string(GetParam().after) + "\n" + cls);
    refresh(true);
    EXPECT_EQ(node1->max_jobs_scheduled, std::stoi(GetParam().after));
    EXPECT_EQ((small->flags & ClassRec::RESCAN) != 0, GetParam().rescanned);
    node1->schedd_steppath.dequeue(step);
    step->rel_ref("test");
    node1->steps_scheduled.setReal(0);
}

INSTANTIATE_TEST_SUITE_P(Cases, ScheddLimitTest,
                         ::testing::Values(ScheddLimitCase{"1", "3", 1, true}, ScheddLimitCase{"3", "1", 1, false},
                                           ScheddLimitCase{"2", "2", 2, false}, ScheddLimitCase{"-1", "3", 0, false},
                                           ScheddLimitCase{"2", "-1", 2, true}));

// A reread takes each machine's consumable resources again from its
// stanza; those given as ALL take the start daemon's last figures at once
// (not 0 until its next report), and with ENFORCE_REPORTED_RESOURCES a
// configured amount above them is lowered to them, unless the machine's
// stanza says otherwise. What steps hold stays held.
TEST_F(CmDaemonTest, AReconfigurationResetsTheReportedAmountsFromTheLastReport) {
    // The report is 6 CPUs and 2048 MB throughout. With enforcement, 4 gb (4096 MB) drops to 2048
    // and 12 CPUs drop to 6; without it, or with resources_held_to_report = false, the 4096 stays.
    // The last row lies below the report and is taken as written: 3 CPUs and 1024 MB.
    struct Case {
        const char* config;
        const char* stanza;
        long long cpus;
        long long memory_mb;
    };
    const Case cases[] = {
        {"", "\tresources = ConsumableCpus(ALL) ConsumableMemory(4 gb)\n", 6, 4096},
        {"ENFORCE_REPORTED_RESOURCES = true\n", "\tresources = ConsumableCpus(ALL) ConsumableMemory(4 gb)\n", 6, 2048},
        {"ENFORCE_REPORTED_RESOURCES = true\n",
         "\tresources = ConsumableCpus(ALL) ConsumableMemory(4 gb)\n\tresources_held_to_report = false\n", 6, 4096},
        {"ENFORCE_REPORTED_RESOURCES = true\n", "\tresources = ConsumableCpus(12) ConsumableMemory(ALL)\n", 6, 2048},
        {"", "\tresources = ConsumableCpus(3) ConsumableMemory(1 gb)\n", 3, 1024},
    };
    configure("", "\tresources = ConsumableCpus(ALL)\n");
    refresh(false);
    auto* node1 = dynamic_cast<cmMachine*>(Machine::find_machine("node1"));
    ASSERT_NE(node1, nullptr);
    // This pointer is used through all the rereads below, so a reread has to update the resource
    // in place and not replace it.
    WqResource* cpus = node1->get_resource("ConsumableCpus");
    ASSERT_NE(cpus, nullptr);
    EXPECT_EQ(cpus->total(), 0) << "no report yet";
    // The start daemon's report, as startdInfo takes it.
    node1->lock("test");
    node1->set_cpus(6);
    node1->set_real_memory(2048);
    // Marks the machine as having reported, set before the amounts are applied. Until then a
    // resource given as ALL has a total of 0, as checked above.
    node1->set(MACH_FIRST_STARTD_REPORT);
    node1->apply_reported_resources();
    node1->unlock("test");
    EXPECT_EQ(cpus->total(), 6);
    // Two CPUs are held in a step's name before the loop, so each turn can show that a new total
    // leaves the held amount at 2.
    ASSERT_EQ(cpus->consume(2, "node1.1.0"), 1);
    for (const Case& k : cases) {
        SCOPED_TRACE(std::string(k.config) + k.stanza);
        configure(k.config, k.stanza);
        refresh(true);
        // Looked up anew in each turn, because the first configuration of this test names no
        // memory at all.
        WqResource* mem = node1->get_resource("ConsumableMemory");
        ASSERT_NE(mem, nullptr);
        EXPECT_EQ(cpus->total(), k.cpus);
        // Totals of memory are in bytes: shifting by 20 turns megabytes into bytes, and 4096 MB
        // gives 4294967296, which needs the 64-bit type.
        EXPECT_EQ(mem->total(), k.memory_mb << 20);
        EXPECT_EQ(cpus->usage("node1.1.0"), 2);
    }
    // Gives the CPUs back, then rereads a bare stanza, so that neither the held amount nor the
    // configured resources stay on node1's record.
    cpus->releaseStep("node1.1.0");
    configure("", "");
    refresh(true);
}

// The machine's mode is the configuration's from the configuration step
// on, and again after a reread: the scheduler reads it before any query
// of the machines has been made.
TEST_F(CmDaemonTest, TheMachineModeIsTheConfigurationsFromTheStart) {
    // The first case has no machine_mode line and runs as the start, with refresh(false); the
    // later ones run as rereads. The order matters, since it tests the default on a first
    // configuration.
    struct Case {
        const char* stanza;
        const char* mode;
    };
    const Case cases[] = {
        {"", "general"},
        {"\tmachine_mode = batch\n", "batch"},
        {"\tmachine_mode = interactive\n", "interactive"},
    };
    bool reread = false;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.mode);
        configure("", k.stanza);
        refresh(reread);
        reread = true;
        auto* node1 = dynamic_cast<cmMachine*>(Machine::find_machine("node1"));
        ASSERT_NE(node1, nullptr);
        node1->lock("test");
        // Copied while the machine is locked, so the comparison after unlock() no longer touches
        // the record.
        const std::string mode = node1->machine_mode().c_str();
        node1->unlock("test");
        EXPECT_EQ(mode, k.mode);
    }
}

// A reconfiguration lets a machine of an old protocol be reported to the
// administrators again; the mail goes to each of them through the mail
// program.
TEST_F(CmDaemonTest, AReconfigurationClearsTheBacklevelMailMarkAndTheMailReachesTheAdministrators) {
    configure("WAVEQ_ADMIN = root wqadmin\n");
    refresh(false);
    auto* node1 = dynamic_cast<cmMachine*>(Machine::find_machine("node1"));
    ASSERT_NE(node1, nullptr);
    // Set by hand, as if the mail about this machine had already gone out; the reread must clear
    // it.
    node1->more_flags |= cmMachine::MACH2_BACKLEVEL_MAILED;
    daemon.daemonReconfig();
    EXPECT_EQ(node1->more_flags & cmMachine::MACH2_BACKLEVEL_MAILED, 0u);

    const std::string script = dir_ + "/mail.sh", out = dir_ + "/mail";
    // The script stands in for the mail program: it writes each argument on a line of its own and
    // then appends its standard input, so recipients and message can be checked in one file.
    std::ofstream(script) << "#!/bin/sh\nfor a in \"$@\"; do echo \"arg $a\"; done > " << out << "\ncat >> " << out
                          << "\n";
    ::chmod(script.c_str(), 0755);
    // The override is set through a static function and so applies beyond this test; it is put
    // back straight after the one mail.
    LocalMailer::setProgramOverride(String(script.c_str()));
    const int rc = mail_administrators("Waveq backlevel schedd", "the text\n");
    LocalMailer::setProgramOverride(String());
    EXPECT_EQ(rc, 0);
    // Read right after the call, which relies on mail_administrators() returning only when the
    // script has finished writing.
    std::ifstream in(out);
    const std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::remove(out.c_str());
    std::remove(script.c_str());
    // The two lines in a row show that "root wqadmin" was split at the space and passed as two
    // arguments, in the configured order.
    EXPECT_NE(got.find("arg root\narg wqadmin\n"), std::string::npos) << got;
    EXPECT_NE(got.find("Subject: Waveq backlevel schedd"), std::string::npos) << got;
    EXPECT_NE(got.find("the text"), std::string::npos) << got;
}

}  // namespace

// add_immediate() reports whether it added the step: true the first time and false the second,
// with the count still 1. It is called with update_queues held, and the local step is taken off
// the list before it goes out of scope.
TEST_F(CmDaemonTest, AnImmediateStepIsOnTheImmediateListOnceHoweverOftenItIsAdded) {
    cmStep step;
    daemon.update_queues.p();
    EXPECT_TRUE(daemon.add_immediate(&step));
    EXPECT_FALSE(daemon.add_immediate(&step));
    EXPECT_EQ(daemon.immediate_steps_list.count(), 1);
    daemon.immediate_steps_list.remove(&step);
    daemon.update_queues.v();
}

// Every code the table handles has its body declared in the catalogue, so
// that both ends and the test peer read and write it the same way.
TEST_F(CmDaemonTest, EveryHandledCodeHasACataloguedBody) {
    daemon.registerCommands();
    CommandTable* table = daemon.commandTable();
    ASSERT_NE(table, nullptr);
    // Compared with an empty list and not just tested for emptiness, so that a failure prints the
    // codes that lack a body.
    EXPECT_EQ(wq::handled_codes_without_body(*table), std::vector<int>{});
}
