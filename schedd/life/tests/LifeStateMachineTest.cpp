// The step state machine in process: a table of cases, each a step in a
// state with its machines' statuses, one machine's new status, and what
// follows (the step's state, the orders queued to start daemons); then the
// cases the table cannot show: parallel completion, a duplicate end, the
// drain end, the purge of a machine's orders and the forced reject.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "LogCapture.h"
#include "config/ConfigSnapshot.h"
#include "core/KxDaemon.h"
#include "core/ScheddJob.h"
#include "core/ScheddMachine.h"
#include "core/ScheddStep.h"
#include "net/TransactionCodes.h"
#include "proc/Mailer.h"
#include "records/Credential.h"
#include "records/Job.h"
#include "records/Machine.h"
#include "records/Status.h"
#include "records/Step.h"
#include "records/StepVars.h"
#include "thread/Thread.h"
#include "trans/MachineQueue.h"
#include "trans/TransAction.h"

namespace {

// Runs a real KxDaemon in process and diverts its orders to the start daemons: capture is
// installed as startdQueueOverride and notes each order as one Order. A test builds a step with
// newStep, feeds machine statuses through apply, then compares the step's state and the text from
// codes() with what it expects. Steps are worked on under their step lock, and each test gives
// back the reference on its step with rel_stepRef("test") at the end. The forced reject and the
// purge finish on their own time, so those tests wait for log lines before they look at the
// result.
struct Order {
    int code;
    std::string machine;
};

// The override is a plain function pointer and carries no fixture, so capture finds the running
// test's vectors through these two. They are set only between SetUp and TearDown, and capture does
// not check them for null: a thread that still sends orders must be finished before its test
// returns.
std::vector<Order>* g_orders = nullptr;
std::vector<OutboundTransAction*>* g_held = nullptr;

// Takes a reference of its own on each transaction, so the object outlives whatever the daemon
// does with it; TearDown gives these references back. An order without a machine is recorded with
// an empty name and would show in codes() as its number followed by a bare "@".
int capture(OutboundTransAction* t, WqMachine* m) {
    g_orders->push_back({t->code(), m ? m->name().c_str() : ""});
    t->get_ref(nullptr);
    g_held->push_back(t);
    return 1;
}

// Each test gets its own daemon and spool directory, but the installed configuration, the machine
// queues and the mail program override belong to the process, so a test that changes the last two
// must put them back itself.
class LifeTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the generated name over the X's, so this has to be a writable array and
        // not a pointer to a literal.
        char tmpl[] = "/tmp/wqlife.XXXXXX";
        const char* d = mkdtemp(tmpl);
        ASSERT_NE(d, nullptr);
        spool = d;
        ConfigErrors errors;
        // Defines the three machines m1 to m3 that newStep hands out by name. The purge test lets
        // real orders go out and relies on nobody listening on the start daemon port given here.
        auto snap = ConfigSnapshot::fromText(
            "NEGOTIATOR_STREAM_PORT = 0\nNEGOTIATOR_COLLECTOR_PORT = 0\nMAX_JOB_REJECT = -1\nSTARTD_STREAM_PORT = 1\n",
            "cm1: type = machine\n\tcentral_manager = true\nm1: type = machine\nm2: type = machine\n"
            "m3: type = machine\n",
            ReadOptions{}, errors);
        ASSERT_NE(snap, nullptr) << config_errors_text(errors).c_str();
        ConfigStore::global().install(std::move(snap));
        daemon.setSpoolDirectory(String(spool.c_str()));
        ASSERT_TRUE(daemon.createJobQueue().empty());
        g_orders = &orders;
        g_held = &held;
        // Installed after both pointers are set, since capture writes through them from the first
        // order on.
        daemon.startdQueueOverride = &capture;
    }
    void TearDown() override {
        for (OutboundTransAction* t : held) t->rel_ref(nullptr);
        g_orders = nullptr;
        g_held = nullptr;
        std::filesystem::remove_all(spool);
    }

    // A job of one step on `machines` with those statuses, in `state`.
    ScheddStep* newStep(int number, int state, const std::vector<int>& statuses, int mode = Step::SERIAL) {
        // The number serves as job number and as queue key, so two steps of one daemon need
        // different numbers.
        auto* kx = static_cast<KxJob*>(KxJob::createKxJob());
        kx->setScheddHost("host.life");
        kx->setNumber(number);
        kx->setName("life");
        kx->setQueueKey(number);
        kx->setCredential(new Credential("alice", 1000, "staff", 50));
        auto* s = new Step;
        s->setNumber(0);
        s->setMode(mode);
        // Steps are restartable unless a test clears this flag; without it a step that has been
        // dispatched before cannot go back to Pending.
        s->stepVars().stepFlags |= StepVars::RESTART;
        kx->addStep(s);
        // The job is in the queue store before the daemon learns of it.
        EXPECT_GE(daemon.jobQueueStore()->store(*kx, 1), 0);
        EXPECT_EQ(daemon.insertJob(kx, 0), 0);
        ScheddStep* ss = daemon.findStep(s, "test");
        ss->lockStep("test");
        const char* names[] = {"m1", "m2", "m3"};
        // The statuses decide how many machines the step gets: {4, 4} means m1 and m2. There are
        // three names, so a longer list would read past the array.
        for (size_t i = 0; i < statuses.size(); ++i) s->addMachine(Machine::get_machine(names[i]));
        // Built once the machines have been added to the step; the indexes used by enqueueStep
        // here, and by apply and machineCode later, are positions in this list.
        ss->createMachineList();
        for (size_t i = 0; i < statuses.size(); ++i) ss->enqueueStep(static_cast<int>(i), statuses[i]);
        // Places the step straight in the wanted state, so a test need not walk it there. The
        // machine statuses are in place before this.
        daemon.requeueStep(ss, state);
        ss->unlockStep("test");
        steps.push_back(ss);
        return ss;
    }
    // Plays one start daemon's report: the machine at this index now has this status. The lock is
    // held for the update only, so the checks that follow run without it.
    void apply(ScheddStep* ss, int status, int index) {
        ss->lockStep("test");
        daemon.updateJobStatus(ss, status, index);
        ss->unlockStep("test");
    }
    // Gives the orders in the sequence they were queued, each followed by a blank, for example
    // "53@m1 53@m2 ". The trailing blank is part of the text, so expected strings need it too. The
    // list is never cleared within a test: a later call shows the earlier orders again.
    std::string codes() {
        std::string out;
        for (const Order& o : orders) out += std::to_string(o.code) + "@" + o.machine + " ";
        return out;
    }
    // Returns -1 when the step holds no status for that machine, so a missing record fails a
    // comparison instead of being dereferenced.
    int machineCode(ScheddStep* ss, int i) {
        Status* st = ss->getStep()->statusOf(ss->machineAt(i));
        return st ? st->state() : -1;
    }

    KxDaemon daemon;
    std::string spool;
    std::vector<Order> orders;
    // Transactions on which capture took a reference, one entry per order.
    std::vector<OutboundTransAction*> held;
    std::vector<ScheddStep*> steps;
};

// One row of the table: statuses holds what the machines have before the event, index and status
// are the single report applied, and the last two fields are the step's state and the codes() text
// afterwards.
struct Case {
    const char* what;
    int mode;
    int state;
    std::vector<int> statuses;
    int index;
    int status;
    int expectState;
    const char* expectOrders;
};

class LifeTable : public LifeTest, public ::testing::WithParamInterface<Case> {};

// Every row uses job number 10, which works because each gets a new fixture with its own daemon
// and spool.
TEST_P(LifeTable, OneMachinesStatusMovesTheStep) {
    const Case& c = GetParam();
    ScheddStep* ss = newStep(10, c.state, c.statuses, c.mode);
    apply(ss, c.status, c.index);
    EXPECT_EQ(ss->getStep()->state(), c.expectState) << c.what << ": " << ss->getStep()->stateName();
    EXPECT_EQ(codes(), c.expectOrders) << c.what;
    ss->rel_stepRef("test");
}

// Rows that differ in little show what decides. With {4, 4}, status 12 at index 1 leaves the step
// in Reject Pending and sends 56 to m1 only, the machine that has not reported; with {4} the same
// status has nobody to wait for, so the step is Idle at once and m1 gets 17. In the parallel start
// the report comes from index 1, yet 64 goes to m1, the first machine. An empty text demands that
// no order was sent.
const Case kCases[] = {
    {"a serial step whose one machine is ready starts, with no execution order",
     Step::SERIAL,
     Step::PENDING,
     {1},
     0,
     2,
     Step::STARTING,
     ""},
    {"a parallel step waits for its other machine", Step::PARALLEL, Step::PENDING, {1, 1}, 0, 2, Step::PENDING, ""},
    {"a parallel step whose last machine is ready is ordered to execute on its first",
     Step::PARALLEL,
     Step::PENDING,
     {2, 1},
     1,
     2,
     Step::STARTING,
     "64@m1 "},
    {"started tasks make a pending step run", Step::SERIAL, Step::PENDING, {1}, 0, 4, Step::RUNNING, ""},
    {"started tasks make a starting step run", Step::SERIAL, Step::STARTING, {2}, 0, 3, Step::RUNNING, ""},
    {"a serial step completes", Step::SERIAL, Step::RUNNING, {4}, 0, 11, Step::COMPLETED, "17@m1 "},
    {"a removal by the system ends the step removed", Step::SERIAL, Step::RUNNING, {4}, 0, 16, Step::REMOVED, "17@m1 "},
    {"a reject on one machine vacates the other and waits",
     Step::SERIAL,
     Step::RUNNING,
     {4, 4},
     1,
     12,
     Step::REJECT_PENDING,
     "56@m1 "},
    {"a reject on the only machine puts the step back to Idle",
     Step::SERIAL,
     Step::RUNNING,
     {4},
     0,
     12,
     Step::IDLE,
     "17@m1 "},
    {"a vacating step whose machine completes is vacated, not completed",
     Step::SERIAL,
     Step::VACATE_PENDING,
     {10},
     0,
     11,
     Step::IDLE,
     "17@m1 "},
    {"a removed machine ends a remove-pending step",
     Step::SERIAL,
     Step::REMOVE_PENDING,
     {8},
     0,
     13,
     Step::REMOVED,
     "17@m1 "},
    {"an idle step's machine status 5 changes nothing", Step::SERIAL, Step::IDLE, {0}, 0, 5, Step::IDLE, ""},
    {"a status above 18 changes nothing", Step::SERIAL, Step::RUNNING, {4}, 0, 19, Step::RUNNING, ""},
    {"every machine preempted makes the step preempted",
     Step::SERIAL,
     Step::PREEMPT_PENDING,
     {18, 4},
     1,
     18,
     Step::PREEMPTED,
     ""},
    {"a preempted step whose machines run again resumes running",
     Step::SERIAL,
     Step::PREEMPTED,
     {18},
     0,
     4,
     Step::RUNNING,
     ""},
};

INSTANTIATE_TEST_SUITE_P(States, LifeTable, ::testing::ValuesIn(kCases));

// The first completion sends 89 to the two other machines and not to m1, which has already
// finished. The second only shortens the wait. The third finds nobody left, so the step ends and
// all three machines get 17; as the orders accumulate, the final text still begins with the two
// 89s.
TEST_F(LifeTest, AParallelStepCompletesWhenEveryMachineHasCompleted) {
    ScheddStep* ss = newStep(20, Step::RUNNING, {4, 4, 4}, Step::PARALLEL);
    apply(ss, 11, 0);
    EXPECT_EQ(ss->getStep()->state(), Step::COMPLETE_PENDING);
    EXPECT_EQ(codes(), "89@m2 89@m3 ");
    apply(ss, 11, 1);
    EXPECT_EQ(ss->getStep()->state(), Step::COMPLETE_PENDING);
    apply(ss, 11, 2);
    EXPECT_EQ(ss->getStep()->state(), Step::COMPLETED);
    EXPECT_EQ(codes(), "89@m2 89@m3 17@m1 17@m2 17@m3 ");
    ss->rel_stepRef("test");
}

TEST_F(LifeTest, AStepEndsOnceWhateverArrivesAfterItsEnd) {
    LogCapture log(D_ALWAYS | D_SCHEDD | D_FULLDEBUG);
    ScheddStep* ss = newStep(30, Step::RUNNING, {4});
    // A second step keeps the job (and its counts) alive.
    apply(ss, 11, 0);
    // An assertion that stops the test, because the counts taken next mean something only for a
    // step that has ended.
    ASSERT_EQ(ss->getStep()->state(), Step::COMPLETED);
    const int completed = daemon.stepCounters().completed;
    const size_t ordersAfterEnd = orders.size();
    // A duplicate completion, a removal order: nothing is recorded again.
    ss->lockStep("test");
    // Both late calls must leave the state, the completed counter and the orders as they were, and
    // each is answered by a log line. The counts of exactly 1 also show that the real end did not
    // log either line.
    daemon.completeStep(ss, Step::COMPLETED);
    daemon.doJobRemoveCommand(ss);
    ss->unlockStep("test");
    EXPECT_EQ(ss->getStep()->state(), Step::COMPLETED);
    EXPECT_EQ(daemon.stepCounters().completed, completed);
    EXPECT_EQ(orders.size(), ordersAfterEnd);
    EXPECT_TRUE(log.count("has ended already as Completed") == 1);
    EXPECT_TRUE(log.count("remove already in progress") == 1);
    ss->rel_stepRef("test");
}

TEST_F(LifeTest, TheStatusThatEndsTheLastActiveStepDrainsADrainingDaemon) {
    ScheddStep* ss = newStep(40, Step::RUNNING, {4});
    // Set while the step is still running, so the daemon cannot be drained yet; the completion
    // below takes the last active step away and moves the state from 2 to 1.
    daemon.setDrainState(2);
    LogCapture log(D_ALWAYS);
    apply(ss, 11, 0);
    EXPECT_EQ(daemon.getDrainState(), 1);
    // Through the one drain check, which wakes the context timer too.
    EXPECT_EQ(log.count("DRAIN_COMMAND: Schedd is drained."), 1);
    ss->rel_stepRef("test");
}

// The remove request alone does not end a step that machines still hold. It goes to Remove Pending
// and 53 goes to both machines; the first status 13 changes nothing in the step's state, and the
// second, from the last machine, ends it.
TEST_F(LifeTest, RemovingARunningStepOrdersItsMachinesToKillItAndEndsItOnceTheyHave) {
    ScheddStep* ss = newStep(50, Step::RUNNING, {4, 4});
    ss->lockStep("test");
    daemon.doJobRemoveCommand(ss);
    ss->unlockStep("test");
    EXPECT_EQ(ss->getStep()->state(), Step::REMOVE_PENDING);
    EXPECT_EQ(codes(), "53@m1 53@m2 ");
    EXPECT_FALSE(ss->hasStepFlag(ScheddStep::STEP_REMOVED_NOT_RUNNING));
    apply(ss, 13, 0);
    EXPECT_EQ(ss->getStep()->state(), Step::REMOVE_PENDING);
    apply(ss, 13, 1);
    EXPECT_EQ(ss->getStep()->state(), Step::REMOVED);
    ss->rel_stepRef("test");
}

TEST_F(LifeTest, AStepPurgedWhileTheDaemonWasAwayIsRemovedOnceWithoutAReportOrAMail) {
    LogCapture log(D_ALWAYS | D_SCHEDD | D_FULLDEBUG);
    // Idle: removed at once, no order to any machine.
    ScheddStep* idle = newStep(65, Step::IDLE, {});
    // Running on two machines: their start daemons are told to kill it,
    // and it ends once both have let it go.
    ScheddStep* running = newStep(66, Step::RUNNING, {4, 4});
    // Both steps get the two flags whether they end at once or still wait for machines, so the end
    // that comes later for the running one is treated as a purge too.
    for (ScheddStep* ss : {idle, running}) {
        ss->lockStep("test");
        daemon.endPurgedStep(ss);
        ss->unlockStep("test");
        EXPECT_TRUE(ss->hasStepFlag(ScheddStep::STEP_NO_CM_REPORT));
        EXPECT_TRUE(ss->hasStepFlag(ScheddStep::STEP_PURGED));
    }
    EXPECT_EQ(idle->getStep()->state(), Step::REMOVED);
    EXPECT_EQ(running->getStep()->state(), Step::REMOVE_PENDING);
    // Only the running step has machines, so both orders are its own; the idle step added none.
    EXPECT_EQ(codes(), "53@m1 53@m2 ");
    apply(running, 13, 0);
    apply(running, 13, 1);
    EXPECT_EQ(running->getStep()->state(), Step::REMOVED);
    // Told again (a resent order): nothing more happens.
    const size_t sent = orders.size();
    for (ScheddStep* ss : {idle, running}) {
        ss->lockStep("test");
        daemon.endPurgedStep(ss);
        ss->unlockStep("test");
        EXPECT_EQ(ss->getStep()->state(), Step::REMOVED);
    }
    EXPECT_EQ(orders.size(), sent);
    // The state in each line is the one the step had when the purge reached it, not the one it was
    // moved to. One line per step shows that the repeated order did not log a second purge.
    EXPECT_EQ(log.count("JOB_PURGED: Step host.life.65.0 (Idle) was purged"), 1);
    EXPECT_EQ(log.count("JOB_PURGED: Step host.life.66.0 (Running) was purged"), 1);
    // Two in total: the second round meets each of the two steps once, already ended. The two
    // "ended state" lines likewise stand for one end per step over both rounds.
    EXPECT_EQ(log.count("has ended already as Removed"), 2);
    EXPECT_EQ(log.count("ended state=Removed"), 2);
    EXPECT_EQ(log.count("sendMail : Step"), 0);
    idle->rel_stepRef("test");
    running->rel_stepRef("test");
}

// A step in this state has no machines to wait for, so removeStep takes it straight to Removed
// without passing through Remove Pending.
TEST_F(LifeTest, ANotRunStepIsRemovedAtOnceWithoutOrders) {
    ScheddStep* ss = newStep(60, Step::NOT_RUN, {});
    ss->lockStep("test");
    daemon.removeStep(ss);
    ss->unlockStep("test");
    EXPECT_EQ(ss->getStep()->state(), Step::REMOVED);
    EXPECT_EQ(codes(), "");
    ss->rel_stepRef("test");
}

TEST_F(LifeTest, AForcedRejectAppliesFromItsOwnThreadWithTheReason) {
    LogCapture log(D_ALWAYS | D_SCHEDD | D_FULLDEBUG);
    ScheddStep* ss = newStep(70, Step::PENDING, {1});
    String reason("Startd on m1 is unable to start job step host.life.70.0.");
    // Threads kept waiting by earlier tests (job terminations) stay.
    const int before = Thread::running_threads();
    // Called without the step lock, and the result is not there on return: a separate thread
    // applies the reject. With m1 as the only machine, the step passes through Reject Pending to
    // Idle, and the second of these changes is the log line waited for.
    daemon.forceReject(ss, ss->machineAt(0), reason);
    ASSERT_TRUE(log.wait_for("Reject Pending(cur)->Idle(new)", 10000));
    // The thread is done with the step (and the test's order capture).
    ASSERT_TRUE(eventually([&] { return Thread::running_threads() <= before; }, 10000));
    // Read only after the thread has ended, so the status is no longer being changed. The message
    // expected is a fixed sentence followed by the reason handed to forceReject.
    Status* st = ss->machineStatusAt(0);
    ASSERT_NE(st, nullptr);
    ASSERT_GT(st->messages().size(), 0);
    EXPECT_EQ(std::string(st->messages()[0].c_str()),
              "The Schedd daemon forced this step into reject state. Startd on m1 is unable to start job step "
              "host.life.70.0.");
    ss->rel_stepRef("test");
}

TEST_F(LifeTest, AForcedThreadWhoseMachineLeftTheStepAppliesNothing) {
    LogCapture log(D_ALWAYS | D_SCHEDD | D_FULLDEBUG);
    ScheddStep* ss = newStep(80, Step::PENDING, {1});
    String reason("gone");
    // The thread holds a reference on the step while it works, so the count returning to this
    // value tells that it has let go.
    const int refs = ss->stepRefCount();
    // The step runs on m1 only, so m3 stands for a machine that has left it by the time the thread
    // looks.
    daemon.forceReject(ss, Machine::get_machine("m3"), reason);
    // The thread ends by dropping its reference; the step is unchanged.
    ASSERT_TRUE(log.wait_for("forceReject: Thread TI-", 10000));
    EXPECT_TRUE(eventually([&] { return ss->stepRefCount() == refs; }, 10000));
    EXPECT_EQ(ss->getStep()->state(), Step::PENDING);
    ss->rel_stepRef("test");
}

// The purge of a machine whose start daemon does not answer: the orders
// still queued to it are withdrawn and applied as the start daemon's
// report would have been (a vacate order: the step is idle there); the
// step then waits for its other machine only.
TEST_F(LifeTest, APurgedMachinesOrdersApplyTheirStatusAndTheStepWaitsForTheOthers) {
    LogCapture log(D_ALWAYS | D_SCHEDD | D_FULLDEBUG);
    // The process's queues to m1 and m2 outlive the test, and with them a
    // minute's back-off that would hold the next run's orders: the test
    // gives them up when it ends, however it ends.
    struct DropQueues {
        // A failed ASSERT returns from the test early; as a destructor this runs then as well, and
        // so later tests find neither the queues nor the long back-off.
        ~DropQueues() {
            for (const char* m : {"m1", "m2"}) MachineQueue::dropTarget(m, 1, WQ_STREAM_SOCKET);
            MachineQueue::setRetryBackoff(1000, 60000);
        }
    } dropQueues;
    // Without the override the orders go to the real machine queues, which are what purgeCommand
    // empties.
    daemon.startdQueueOverride = nullptr;
    // With a first retry only after 60000 ms, both orders are still queued when the purge runs, as
    // the waits in this test last 10000 ms at most.
    MachineQueue::setRetryBackoff(60000, 60000);
    ScheddStep* ss = newStep(90, Step::RUNNING, {4, 4});
    ss->lockStep("test");
    daemon.vacateStep(ss);
    ss->unlockStep("test");
    ASSERT_EQ(ss->getStep()->state(), Step::VACATE_PENDING);
    EXPECT_EQ(machineCode(ss, 0), Status::VACATE_SENT);
    // Both orders fail once (nobody listens) and wait for their next try.
    ASSERT_TRUE(eventually([&] { return log.count("transaction VacateJob requeued after 1 failures") >= 2; }, 10000));
    daemon.purgeCommand("m1");
    EXPECT_TRUE(log.wait_for("PURGE: All transactions to machine m1 are purged.", 10000));
    // Withdrawing m1's order clears that machine's status as if it had reported. The step stays in
    // Vacate Pending because m2 has not been heard from.
    EXPECT_EQ(machineCode(ss, 0), Status::NO_STATUS);
    EXPECT_EQ(ss->getStep()->state(), Step::VACATE_PENDING);
    // A name that is not known is answered with a log line and has no orders to withdraw.
    daemon.purgeCommand("nowhere");
    EXPECT_TRUE(log.wait_for("PURGE: Machine nowhere not known. Purge complete.", 1000));
    ss->lockStep("test");
    // The order to m2 is still waiting for its retry; the step's transactions are dropped before
    // the test gives the step up.
    ss->purgeTransActions();
    ss->unlockStep("test");
    ss->rel_stepRef("test");
}

// A step that ran once and may not restart is not started again: it ends
// removed, and the central manager is told once.
TEST_F(LifeTest, AStepThatMayNotRestartIsRemovedInsteadOfStartedAgain) {
    ScheddStep* ss = newStep(100, Step::IDLE, {0});
    ss->lockStep("test");
    // Both conditions are needed for the refusal: the flag is cleared and the step counts as
    // dispatched once. The second step below has the same count but keeps its flag, and it goes
    // Pending with a result of 1.
    ss->getStep()->stepVars().stepFlags &= ~StepVars::RESTART;
    ss->dispatchCount = 1;
    EXPECT_EQ(daemon.markStepPending(ss, 1), -1);
    EXPECT_EQ(ss->getStep()->state(), Step::REMOVED);
    // Restartable, it goes Pending as usual.
    ss->unlockStep("test");
    ScheddStep* again = newStep(101, Step::IDLE, {0});
    again->lockStep("test");
    again->dispatchCount = 1;
    EXPECT_EQ(daemon.markStepPending(again, 1), 1);
    EXPECT_EQ(again->getStep()->state(), Step::PENDING);
    again->unlockStep("test");
    ss->rel_stepRef("test");
    again->rel_stepRef("test");
}

// Who is mailed: the step's notification setting against the event; the
// mail goes through the configured mail program (here a script that keeps
// each message).
struct MailCase {
    const char* what;
    int notification;
    int kind;
    int state;
    int completion;
    bool mailed;
};

class LifeMail : public LifeTest, public ::testing::WithParamInterface<MailCase> {};

TEST_P(LifeMail, TheNotificationSettingDecides) {
    const MailCase& c = GetParam();
    const std::string sink = spool + "/mail.sh";
    // The stream is a temporary, so the script is flushed and closed at the end of this statement,
    // before it is made executable and run. It appends each message to one file, whose mere
    // existence shows that a mail was sent.
    std::ofstream(sink) << "#!/bin/sh\ncat >> " << spool << "/mails\n";
    ASSERT_EQ(::chmod(sink.c_str(), 0755), 0);
    LocalMailer::setProgramOverride(String(sink.c_str()));
    ScheddStep* ss = newStep(110, Step::RUNNING, {4});
    ss->lockStep("test");
    ss->getStep()->stepVars().notification = c.notification;
    ss->getStep()->completionCode = c.completion;
    daemon.notifyUser(ss, static_cast<KxDaemon::MailId>(c.kind), c.state);
    ss->unlockStep("test");
    // The override holds for the whole process and the script goes away with the spool, so it is
    // reset before the checks.
    LocalMailer::setProgramOverride(String());
    EXPECT_EQ(std::filesystem::exists(spool + "/mails"), c.mailed) << c.what;
    ss->rel_stepRef("test");
}

// The two error rows show where the line is drawn: a program that exits with code 1 is not mailed
// about, one killed by a signal is. The two reject limit rows show that this event does not
// override a setting that leaves it out.
INSTANTIATE_TEST_SUITE_P(Settings, LifeMail,
                         ::testing::Values(MailCase{"always: a completion", StepVars::NOTIFY_ALWAYS,
                                                    KxDaemon::MAIL_COMPLETION, Step::COMPLETED, 0, true},
                                           MailCase{"complete: a vacate without errors", StepVars::NOTIFY_COMPLETE,
                                                    KxDaemon::MAIL_COMPLETION, Step::VACATED, 0, false},
                                           MailCase{"complete: not runnable", StepVars::NOTIFY_COMPLETE,
                                                    KxDaemon::MAIL_NOT_RUNNABLE, Step::NOT_RUN, 0, true},
                                           MailCase{"error: exit code 1", StepVars::NOTIFY_ERROR,
                                                    KxDaemon::MAIL_COMPLETION, Step::COMPLETED, 256, false},
                                           MailCase{"error: killed by signal 9", StepVars::NOTIFY_ERROR,
                                                    KxDaemon::MAIL_COMPLETION, Step::COMPLETED, 9, true},
                                           MailCase{"start: not even the reject limit", StepVars::NOTIFY_START,
                                                    KxDaemon::MAIL_MAX_REJECTS, Step::REJECTED, 0, false},
                                           MailCase{"never: not even the reject limit", StepVars::NOTIFY_NEVER,
                                                    KxDaemon::MAIL_MAX_REJECTS, Step::REJECTED, 0, false},
                                           MailCase{"always: the start is never mailed", StepVars::NOTIFY_ALWAYS,
                                                    KxDaemon::MAIL_RUNNING, Step::RUNNING, 0, false}));

// A removed step's mail names who cancelled it, and only when someone is
// known: a step its own limit ended has the line without a name.
TEST_F(LifeTest, TheCancelLineNamesTheCancellerOrNobody) {
    // Sending is a no-op, so the text stays in the mailer and can be read from body().
    struct Keep : Mailer {
        int send() override { return 0; }
    };
    struct CancelCase {
        const char* by;
        const char* want;
    };
    int number = 120;
    for (const CancelCase& c : {CancelCase{"alice", "The job step was canceled by alice at: "},
                                CancelCase{"", "The job step was canceled at: "}}) {
        // Both passes use the same daemon, so each takes a new job number.
        ScheddStep* ss = newStep(number++, Step::REMOVE_PENDING, {4});
        ss->lockStep("test");
        // messageText carries the canceller's name into the mail. Writing the mail uses it up: it
        // must be empty afterwards, so the name cannot turn up in a later message.
        ss->messageText = c.by;
        ss->getStep()->completionDate = 1700000000;
        Keep m;
        daemon.mailJobCompletion(ss, m);
        ss->unlockStep("test");
        const std::string body = m.body().c_str();
        EXPECT_NE(body.find(c.want), std::string::npos) << body;
        // Catches an empty name put into the sentence with its blanks left around it.
        EXPECT_EQ(body.find("canceled by  at"), std::string::npos) << body;
        EXPECT_TRUE(ss->messageText.empty());
        ss->rel_stepRef("test");
    }
}

TEST_F(LifeTest, ATimeLineShowsDaysAndClockTime) {
    struct Keep : Mailer {
        int send() override { return 0; }
    } m;
    // The sum is 90061 seconds: one day (86400) leaves 3661, which is one hour, one minute and one
    // second. Each unit is 1, so a unit that is dropped or carried wrongly shows up.
    daemon.mailFormatTime(m, "Real Time:", 86400 + 3600 + 60 + 1);
    EXPECT_EQ(std::string(m.body().c_str()), "               Real Time:   1 01:01:01\n");
}

}  // namespace
