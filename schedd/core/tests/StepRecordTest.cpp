// The schedule daemon's step record: references and the destroy at zero,
// the machine list rebuilt from the step, the machine status codes applied
// by group with the machine step queues they keep, the primary machine and
// the credential proxy.
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "LogCapture.h"
#include "core/KxDaemon.h"
#include "core/ScheddJob.h"
#include "core/ScheddMachine.h"
#include "core/ScheddStep.h"
#include "model/Element.h"
#include "records/Job.h"
#include "records/Machine.h"
#include "records/Node.h"
#include "records/Step.h"
#include "records/Task.h"

namespace {

// A machine record of this test alone (the registry lives as long as the
// process, so every test takes names of its own).
ScheddMachine* newMachine() {
    // The counter is shared by every test in the process, so names run steprec0.test,
    // steprec1.test and so on without repeating; a repeated name could bring back a machine that
    // still carries an earlier test's state.
    static std::atomic<int> n{0};
    // Installed before the lookup because the downcast below needs the registry's record to be a
    // ScheddMachine; for any other kind the cast gives null, which addMachine reports as a
    // failure.
    KxDaemon::installAllocators();
    std::string name = "steprec" + std::to_string(n++) + ".test";
    return dynamic_cast<ScheddMachine*>(Machine::get_machine(name.c_str()));
}

// Stands in for the credential process by counting references and remembering the last signal.
// Reaching zero references deletes nothing, so a test can keep the object on its stack and read
// its counts after the step record has let go of it.
class FakeProxy : public GetDceProcess {
public:
    int get_ref(const char*) override { return ++refs; }
    int rel_ref(const char*) override { return --refs; }
    int display_ref() const override { return refs.load(); }
    int kill(int sig) override {
        ++kills;
        lastSignal = sig;
        return 0;
    }
    std::atomic<int> refs{0};
    int kills = 0;
    int lastSignal = 0;
};

// Holds the Step on which each test builds its own ScheddStep. Machines added before that
// construction are in the record from the start; those added later need a new createMachineList
// call.
class StepRecordTest : public ::testing::Test {
protected:
    void SetUp() override {
        step = new Step;
        // The fixture's own reference lasts until TearDown, so a test can still read the step and
        // its machine statuses after changing or destroying the ScheddStep.
        step->get_ref("test");
        // The log lines that the tests count contain this id, so changing it means changing the
        // expected texts too.
        step->setId("host.test.7.0");
    }
    void TearDown() override { step->rel_ref("test"); }

    // A machine of the step, its status set to `code`.
    ScheddMachine* addMachine(int code) {
        ScheddMachine* m = newMachine();
        EXPECT_NE(m, nullptr);
        // The status is on the step before a ScheddStep is built, and that matters: construction
        // applies active codes again, so START_ACCEPTED here queues the new record at once while 9
        // leaves it unqueued.
        step->addMachine(m)->state(code);
        return m;
    }
    // Takes the step off every machine queue, then releases the test's
    // reference, which must be the last.
    static void finish(ScheddStep* ss) {
        // Each queue entry holds a reference to the record, so the queues are drained first. The
        // caller must still hold its "test" reference here: without it the last dequeue would
        // delete the record while the loop is reading it. An entry can repeat on one machine,
        // hence the inner loop.
        for (int i = 0; i < ss->machineCount(); ++i)
            if (auto* m = dynamic_cast<ScheddMachine*>(ss->machineAt(i)))
                while (m->queuedCount(ss) > 0) m->dequeueStep(ss);
        // A result above zero means that something other than the queues and the test still holds
        // the record.
        EXPECT_EQ(ss->rel_stepRef("test"), 0);
    }

    Step* step = nullptr;
};

TEST_F(StepRecordTest, ReferencesAreLoggedAndTheLastOneDestroys) {
    LogCapture log(D_ALWAYS | D_LOCKING);
    auto* ss = new ScheddStep(step);
    // A new record without queued machines starts at zero references, so these two calls bring the
    // count to 1 and then 2.
    ss->get_stepRef("holder A");
    ss->get_stepRef("holder B");
    EXPECT_EQ(ss->stepRefCount(), 2);
    EXPECT_EQ(log.count("holder B: Step host.test.7.0 stepRef count incremented to 2."), 1);

    EXPECT_EQ(ss->rel_stepRef("holder B"), 1);
    EXPECT_EQ(log.count("holder B: Step host.test.7.0 stepRef count decremented to 1."), 1);
    EXPECT_EQ(log.count("ScheddStep deleted."), 0);

    // This release deletes the record, so from here on only the captured log can be examined.
    EXPECT_EQ(ss->rel_stepRef("holder A"), 0);
    EXPECT_EQ(log.count("holder A: Step host.test.7.0 stepRef count decremented to 0. ScheddStep deleted."), 1);
    // The destructor takes and gives back the step lock.
    EXPECT_EQ(log.count("virtual ScheddStep::~ScheddStep(): Attempting to get ScheddStep lock, value = 1"), 1);
    // The logged value is 1 while the lock is free and 0 while it is held, which is why the
    // attempt shows 1 and the release shows 0.
    EXPECT_EQ(log.count("virtual ScheddStep::~ScheddStep(): Releasing ScheddStep lock, value = 0"), 1);
}

// One row gives the number of job references besides the step's, and the log line expected when
// the step's reference goes.
struct JobRefCase {
    int otherHolders;
    const char* line;
};

class StepJobReferenceTest : public StepRecordTest, public ::testing::WithParamInterface<JobRefCase> {};

// Destroying the step gives back one job reference. With one other holder the job's count goes
// from 2 to 1 and the job stays; with none it goes from 1 to 0 and the job is deleted along with
// the step.
TEST_P(StepJobReferenceTest, DestroyingTheStepReleasesItsJobReference) {
    LogCapture log(D_ALWAYS | D_LOCKING);
    auto* kx = static_cast<KxJob*>(KxJob::createKxJob());
    kx->setScheddHost("host.test");
    kx->setNumber(7);
    auto* job = new ScheddJob(kx);
    for (int i = 0; i < GetParam().otherHolders; ++i) job->get_ref("other");
    // This reference is taken on the step's behalf and given back by its destructor. setJob adds
    // none of its own: otherwise the count after the destroy would be one above otherHolders.
    job->get_ref("step");
    auto* ss = new ScheddStep(step);
    ss->setJob(job);
    ss->get_stepRef("tree");
    EXPECT_EQ(ss->rel_stepRef("tree"), 0);
    EXPECT_EQ(log.count(GetParam().line), 1);
    // With no other holder the job has already been deleted, so it may be touched only in this
    // branch. The releases in the loop then drop the references that the test took.
    if (GetParam().otherHolders > 0) {
        EXPECT_EQ(job->display_ref(), GetParam().otherHolders);
        for (int i = 0; i < GetParam().otherHolders; ++i) job->rel_ref("other");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Holders, StepJobReferenceTest,
    ::testing::Values(
        JobRefCase{0,
                   "virtual ScheddStep::~ScheddStep(): Job host.test.7, jobRef count decremented to 0. Job deleted."},
        JobRefCase{1, "virtual ScheddStep::~ScheddStep(): Job host.test.7, jobRef count decremented to 1."}));

TEST_F(StepRecordTest, AStepWithoutMachinesIsQueuedNowhere) {
    LogCapture log(D_ALWAYS);
    auto* ss = new ScheddStep(step);
    ss->get_stepRef("test");
    EXPECT_EQ(ss->machineCount(), 0);
    // An index past the end answers null instead of failing, both for the machine and for its
    // status.
    EXPECT_EQ(ss->machineAt(0), nullptr);
    EXPECT_EQ(ss->machineStatusAt(0), nullptr);
    EXPECT_EQ(ss->stepRefCount(), 1);
    // An active code for a machine the step does not have changes nothing.
    EXPECT_EQ(ss->enqueueStep(0, Status::START_ACCEPTED), -1);
    EXPECT_EQ(log.count("enqueueStep: Unable to find machine object, index(0) for non-idle step host.test.7.0."), 1);
    EXPECT_EQ(ss->rel_stepRef("test"), 0);
}

TEST_F(StepRecordTest, ConstructionReappliesActiveStatusesInMachineOrder) {
    LogCapture log(D_JOB);
    // The order of these calls fixes the indexes: accepted is 0, someRunning 1, completed 2 and
    // ready 3.
    ScheddMachine* accepted = addMachine(Status::START_ACCEPTED);
    ScheddMachine* someRunning = addMachine(Status::SOME_RUNNING);  // ignored
    ScheddMachine* completed = addMachine(Status::COMPLETED);       // released
    ScheddMachine* ready = addMachine(Status::READY);
    // The constructor builds the machine list and then goes through the statuses. START_ACCEPTED
    // and READY each add a queue entry, while the other two add none, so the record begins with
    // two references that the test did not take.
    auto* ss = new ScheddStep(step);

    ASSERT_EQ(ss->machineCount(), 4);
    EXPECT_EQ(ss->machineAt(0), accepted);
    EXPECT_EQ(ss->machineAt(3), ready);
    EXPECT_EQ(ss->machineIndex(completed), 2);
    EXPECT_EQ(log.count("createMachineList: Step host.test.7.0 on " + std::string(ready->name().c_str()) + "."), 1);
    EXPECT_EQ(accepted->queuedCount(ss), 1);
    EXPECT_EQ(someRunning->queuedCount(ss), 0);
    EXPECT_EQ(completed->queuedCount(ss), 0);
    EXPECT_EQ(ready->queuedCount(ss), 1);
    // One reference per queue entry.
    EXPECT_EQ(ss->stepRefCount(), 2);
    EXPECT_EQ(ss->rejectMachine(), -1);
    // Taken only after the count of 2 has been checked, and needed before finish: the two queue
    // entries are otherwise the only references, and draining them would delete the record.
    ss->get_stepRef("test");
    finish(ss);
}

// What enqueueStep does with each machine status code, from a status of 9
// (which construction leaves alone).
enum Group { ACTIVE, RELEASED, IGNORED };

// Pairs a raw status code with the group whose effects the test expects.
struct CodeCase {
    int code;
    Group group;
};

class EnqueueCodeTest : public StepRecordTest, public ::testing::WithParamInterface<CodeCase> {};

// Starting from 9, an active code such as 1 is stored, returned and queued, and the proxy is left
// alone. A released code such as 0 is stored and returned without a queue entry, and the proxy
// gets signal 15 and loses its reference. An ignored code such as 3 leaves the status at 9, which
// is also the result.
TEST_P(EnqueueCodeTest, TheCodeGroupDecidesStatusQueueAndProxy) {
    ScheddMachine* m = addMachine(9);
    auto* ss = new ScheddStep(step);
    ss->get_stepRef("test");
    FakeProxy proxy;
    // Setting the proxy takes one reference, the one that a released code is later expected to
    // give back.
    ss->proxy(&proxy);
    ASSERT_EQ(proxy.refs.load(), 1);

    int got = ss->enqueueStep(0, GetParam().code);
    Group g = GetParam().group;
    EXPECT_EQ(got, g == IGNORED ? 9 : GetParam().code);
    // The result must agree with what the step itself now stores, so an ignored code is checked in
    // both places.
    EXPECT_EQ(step->statusOf(m)->state(), got);
    EXPECT_EQ(m->queuedCount(ss), g == ACTIVE ? 1 : 0);
    EXPECT_EQ(proxy.kills, g == RELEASED ? 1 : 0);
    EXPECT_EQ(proxy.refs.load(), g == RELEASED ? 0 : 1);
    if (g == RELEASED) {
        EXPECT_EQ(proxy.lastSignal, 15);
    }

    // Active and ignored codes leave the proxy in place, so it is detached here and finish
    // destroys a record that has none.
    ss->proxy(nullptr);
    finish(ss);
}

// The rows cover each code from 0 to 22, and 40 as one beyond them. For code 9 the returned status
// is 9 whether or not it is ignored, so there the queue and proxy checks carry the test.
INSTANTIATE_TEST_SUITE_P(Codes, EnqueueCodeTest,
                         ::testing::Values(CodeCase{0, RELEASED}, CodeCase{1, ACTIVE}, CodeCase{2, ACTIVE},
                                           CodeCase{3, IGNORED}, CodeCase{4, ACTIVE}, CodeCase{5, IGNORED},
                                           CodeCase{6, ACTIVE}, CodeCase{7, ACTIVE}, CodeCase{8, ACTIVE},
                                           CodeCase{9, IGNORED}, CodeCase{10, ACTIVE}, CodeCase{11, RELEASED},
                                           CodeCase{12, IGNORED}, CodeCase{13, RELEASED}, CodeCase{14, ACTIVE},
                                           CodeCase{15, IGNORED}, CodeCase{16, IGNORED}, CodeCase{17, IGNORED},
                                           CodeCase{18, ACTIVE}, CodeCase{19, ACTIVE}, CodeCase{20, ACTIVE},
                                           CodeCase{21, IGNORED}, CodeCase{22, IGNORED}, CodeCase{40, IGNORED}));

// Queue entries are not merged per step. The test's reference and two entries make 3; each dequeue
// takes out one entry with its reference.
TEST_F(StepRecordTest, TwoActiveCodesListTheStepTwiceAndOneDequeueRemovesOne) {
    ScheddMachine* m = addMachine(9);
    auto* ss = new ScheddStep(step);
    ss->get_stepRef("test");
    EXPECT_EQ(ss->enqueueStep(0, Status::START_ACCEPTED), 1);
    EXPECT_EQ(ss->enqueueStep(0, Status::READY), 2);
    EXPECT_EQ(m->queuedCount(ss), 2);
    EXPECT_EQ(ss->stepRefCount(), 3);
    // Dequeuing through the record also sets the machine status back to 0, even though another
    // entry is still in the queue.
    ss->dequeueStep(0);
    EXPECT_EQ(m->queuedCount(ss), 1);
    EXPECT_EQ(ss->stepRefCount(), 2);
    EXPECT_EQ(step->statusOf(m)->state(), 0);
    // A step that is not queued: nothing changes, nothing is released.
    m->dequeueStep(ss);
    // The call before this one removed the last entry and took the count from 2 to 1. This one
    // finds no entry and must leave the count at 1, or the record would be deleted under the test.
    m->dequeueStep(ss);
    EXPECT_EQ(ss->stepRefCount(), 1);
    EXPECT_EQ(ss->rel_stepRef("test"), 0);
}

TEST_F(StepRecordTest, RequeueToNoStatusLeavesTheQueueAndStopsTheProxy) {
    ScheddMachine* m = addMachine(Status::RUNNING);
    auto* ss = new ScheddStep(step);
    // Construction has queued the running step, and that entry holds the only reference so far.
    // Without this one, the requeue to NO_STATUS would drop the last reference and delete the
    // record.
    ss->get_stepRef("test");
    ASSERT_EQ(m->queuedCount(ss), 1);
    FakeProxy proxy;
    ss->proxy(&proxy);

    EXPECT_EQ(ss->requeueStep(0, Status::NO_STATUS), 0);
    EXPECT_EQ(m->queuedCount(ss), 0);
    EXPECT_EQ(step->statusOf(m)->state(), 0);
    // A requeue takes the step off the queue and then files it with the new code, yet the proxy is
    // signalled just once.
    EXPECT_EQ(proxy.kills, 1);
    EXPECT_EQ(proxy.refs.load(), 0);

    // For an active code one entry replaces one.
    ss->enqueueStep(0, Status::RUNNING);
    // The old RUNNING entry is removed before the PREEMPTED one is added, so the queue holds one
    // entry, where a second plain enqueueStep would leave two.
    EXPECT_EQ(ss->requeueStep(0, Status::PREEMPTED), Status::PREEMPTED);
    EXPECT_EQ(m->queuedCount(ss), 1);
    finish(ss);
}

TEST_F(StepRecordTest, AMachineWithoutStatusIsStillQueuedAndAnswersNoCode) {
    LogCapture log(D_ALWAYS);
    ScheddMachine* m = addMachine(9);
    auto* ss = new ScheddStep(step);
    ss->get_stepRef("test");
    // This drops the machine's status from the step but not the machine from the record, whose
    // list was built earlier. Index 0 therefore still finds the machine.
    step->removeMachine(m);
    EXPECT_EQ(ss->enqueueStep(0, Status::READY), -1);
    EXPECT_EQ(log.count("enqueueStep: Status requested for machine " + std::string(m->name().c_str()) +
                        " not allocated to step host.test.7.0."),
              1);
    // A result of -1 does not mean that the step was left unqueued. The entry and its reference
    // exist, so they still have to be drained by finish.
    EXPECT_EQ(m->queuedCount(ss), 1);
    finish(ss);
}

TEST_F(StepRecordTest, ANewMachineListForgetsOrdersStatusesAndTheRejectMachine) {
    addMachine(9);
    auto* ss = new ScheddStep(step);
    ss->get_stepRef("test");
    // Orders are kept as bits for each machine index: two are set together and one is cleared,
    // which leaves ORDER_START_QUEUED as a value that the rebuild must wipe.
    ss->setMachineOrders(0, ScheddStep::ORDER_START_QUEUED | ScheddStep::ORDER_VERIFY_QUEUED);
    ss->clearMachineOrders(0, ScheddStep::ORDER_VERIFY_QUEUED);
    EXPECT_EQ(ss->machineOrdersAt(0), unsigned(ORDER_START_QUEUED));
    // The record's own status slot is filled so that the null after the rebuild shows it was
    // reset; the step's status for the machine is a separate thing.
    ss->setMachineStatus(0, step->statusOf(ss->machineAt(0)));
    ss->setRejectMachine(0);
    ScheddMachine* added = addMachine(9);
    // Not in the record until the next build.
    EXPECT_EQ(ss->machineIndex(added), -1);

    // The rebuild reads the step's machines afresh, so the list grows from one to two and the
    // added machine gets index 1. Data kept by index is dropped, the reject machine included,
    // which goes back to -1.
    ss->createMachineList();
    EXPECT_EQ(ss->machineCount(), 2);
    EXPECT_EQ(ss->machineIndex(added), 1);
    EXPECT_EQ(ss->machineOrdersAt(0), 0u);
    EXPECT_EQ(ss->machineStatusAt(0), nullptr);
    EXPECT_EQ(ss->rejectMachine(), -1);
    EXPECT_EQ(ss->rel_stepRef("test"), 0);
}

TEST_F(StepRecordTest, ItNeverTravelsAndStoresNothing) {
    auto* ss = new ScheddStep(step);
    ss->get_stepRef("test");
    // The insert is answered with 1 although nothing is kept: fetching the same specification
    // afterwards gives null.
    EXPECT_EQ(ss->insert(WQ_Specification(1), Element::allocate_int(5)), 1);
    EXPECT_EQ(ss->fetch(WQ_Specification(1)), nullptr);
    EXPECT_EQ(ss->rel_stepRef("test"), 0);
}

TEST_F(StepRecordTest, FlagsAreSetAndClearedBitByBit) {
    auto* ss = new ScheddStep(step);
    ss->get_stepRef("test");
    EXPECT_EQ(ss->getStepFlags(), 0u);
    // Several flags can be set in one call, and clearing one of them must leave the other as it
    // was.
    ss->setStepFlag(STEP_NO_CM_REPORT | ScheddStep::STEP_FROM_JOB_QUEUE);
    EXPECT_TRUE(ss->hasStepFlag(STEP_FROM_JOB_QUEUE));
    ss->clearStepFlag(STEP_FROM_JOB_QUEUE);
    EXPECT_EQ(ss->getStepFlags(), unsigned(STEP_NO_CM_REPORT));
    EXPECT_EQ(ss->rel_stepRef("test"), 0);
}

TEST_F(StepRecordTest, LocksTraceTheirNames) {
    LogCapture log(D_LOCKING);
    auto* ss = new ScheddStep(step);
    ss->get_stepRef("test");
    ss->lockStep("caller one");
    ss->unlockStep("caller one");
    ss->readLockExecutable("caller two");
    // Both locks are given back before the last release, because the destructor takes the step
    // lock itself. Its lines carry the destructor's name, so they do not add to the counts for the
    // two callers.
    ss->unlockExecutable("caller two");
    EXPECT_EQ(log.count("caller one: Attempting to get ScheddStep lock, value = 1"), 1);
    EXPECT_EQ(log.count("caller one: Got ScheddStep lock, value = 0"), 1);
    EXPECT_EQ(log.count("caller one: Releasing ScheddStep lock"), 1);
    EXPECT_EQ(log.count("caller two: Getting share of executable lock"), 1);
    EXPECT_EQ(log.count("caller two: Releasing executable lock"), 1);
    EXPECT_EQ(ss->rel_stepRef("test"), 0);
}

// ---- the primary machine --------------------------------------------------------

struct TaskShape {
    int parallelType;
    std::vector<int> instanceMachines;  // indexes into the test's machines
    // When given, it needs one number for each entry of instanceMachines, since both are read with
    // the same index.
    std::vector<int> instanceNumbers;   // empty: numbered in order
};

struct PrimaryCase {
    const char* name;
    bool interactive;
    // The outer list holds the nodes in order, and each inner list holds the tasks of one node.
    std::vector<std::vector<TaskShape>> nodes;
    int expected;  // index into the machines, -1 for none
};

class PrimaryMachineTest : public StepRecordTest, public ::testing::WithParamInterface<PrimaryCase> {};

// A batch job looks for the first master task and takes its first instance. An interactive job
// takes the first instance numbered 0, whatever the type of its task.
TEST_P(PrimaryMachineTest, FollowsNodeTaskAndInstanceOrder) {
    std::vector<ScheddMachine*> machines;
    for (int i = 0; i < 3; ++i) machines.push_back(addMachine(9));
    Job job;
    // The job lives on the stack, so the test takes a reference and does not give it back, which
    // keeps the count above zero while the step points to the job.
    job.get_ref("test");
    job.setJobType(GetParam().interactive ? Job::INTERACTIVE_JOB : Job::BATCH);
    step->setJob(&job);
    for (const auto& shape : GetParam().nodes) {
        auto* node = new Node;
        for (const TaskShape& ts : shape) {
            auto* task = new Task;
            task->setParallelType(ts.parallelType);
            for (size_t k = 0; k < ts.instanceMachines.size(); ++k) {
                // Instances are numbered 0, 1, 2 by position unless the row gives numbers, which
                // then replace these.
                TaskInstance* ti = task->addInstance(machines[ts.instanceMachines[k]]->name(), int(k));
                if (!ts.instanceNumbers.empty()) ti->setIndex(ts.instanceNumbers[k]);
            }
            node->addTask(task);
        }
        step->addNode(node);
    }
    auto* ss = new ScheddStep(step);
    ss->get_stepRef("test");
    WqMachine* expected = GetParam().expected < 0 ? nullptr : machines[GetParam().expected];
    EXPECT_EQ(ss->getPrimaryMachine(), expected);
    EXPECT_EQ(ss->rel_stepRef("test"), 0);
    // The local job goes out of scope before TearDown releases the step, so the step must stop
    // pointing to it first.
    step->setJob(nullptr);
}

// In the first row the parallel task on machine 0 is passed over and the master's instances {2, 1}
// give 2. A first master without instances ends the search with -1, even though a second master
// has machine 1. For interactive jobs, machines {0, 1} numbered {3, 0} give machine 1.
INSTANTIATE_TEST_SUITE_P(
    Shapes, PrimaryMachineTest,
    ::testing::Values(
        PrimaryCase{"BatchFirstMasterTask", false, {{{Task::PARALLEL, {0}, {}}, {Task::MASTER, {2, 1}, {}}}}, 2},
        PrimaryCase{"BatchMasterInSecondNode", false, {{{Task::PARALLEL, {0}, {}}}, {{Task::MASTER, {1}, {}}}}, 1},
        PrimaryCase{"BatchMasterWithoutInstance", false, {{{Task::MASTER, {}, {}}, {Task::MASTER, {1}, {}}}}, -1},
        PrimaryCase{"BatchWithoutMaster", false, {{{Task::PARALLEL, {0, 1}, {}}}}, -1},
        PrimaryCase{
            "InteractiveFirstNumberedZero", true, {{{Task::PARALLEL, {0, 1}, {3, 0}}, {Task::MASTER, {2}, {}}}}, 1},
        PrimaryCase{"InteractiveNoneNumberedZero", true, {{{Task::MASTER, {0, 2}, {1, 2}}}}, -1},
        PrimaryCase{"NoNodes", false, {}, -1}),
    [](const ::testing::TestParamInfo<PrimaryCase>& p) { return std::string(p.param.name); });

// ---- the credential proxy -----------------------------------------------------------

FakeProxy* gStarted = nullptr;

GetDceProcess* startFake(ScheddStep*) {
    if (!gStarted) return nullptr;
    // Whoever calls the starter receives this reference along with the pointer. After startProxy
    // the count must be exactly 1, so none is left over from the handover.
    gStarted->get_ref("starter");  // the caller's
    return gStarted;
}

TEST_F(StepRecordTest, AProxyIsStartedOnceAndStoppedWithTheStep) {
    LogCapture log(D_ALWAYS);
    auto* ss = new ScheddStep(step);
    ss->get_stepRef("test");

    // The starter is a static member shared by all records, so the test sets it explicitly and
    // clears it again when done. Without a starter, startProxy answers -1 and the record keeps no
    // proxy.
    ScheddStep::proxyStarter = nullptr;
    EXPECT_EQ(ss->startProxy(), -1);
    EXPECT_EQ(log.count("ScheddStep::startProxy failed to start proxy for job step host.test.7.0."), 1);
    EXPECT_EQ(ss->proxy(), nullptr);

    FakeProxy fake;
    gStarted = &fake;
    ScheddStep::proxyStarter = &startFake;
    EXPECT_EQ(ss->startProxy(), 1);
    EXPECT_EQ(fake.refs.load(), 1);
    // A second call starts nothing and leaves the count as it was.
    gStarted = nullptr;
    // With gStarted null the starter would now return null. A result of 1 therefore shows that the
    // proxy already held was enough.
    EXPECT_EQ(ss->startProxy(), 1);
    EXPECT_EQ(fake.refs.load(), 1);
    ScheddStep::proxyStarter = nullptr;

    // Destroying the record stops the proxy with signal 15 and returns the reference, so fake has
    // to outlive this line.
    EXPECT_EQ(ss->rel_stepRef("test"), 0);
    EXPECT_EQ(fake.kills, 1);
    EXPECT_EQ(fake.lastSignal, 15);
    EXPECT_EQ(fake.refs.load(), 0);
}

}  // namespace

// Two holders release the last two references at the same time: the record
// is deleted once, and the deleted line is logged once, by the release that
// brought the count to zero.
TEST_F(StepRecordTest, RacingLastReleasesDeleteOnceAndLogItOnce) {
    // One capture spans all the rounds, so the deleted line must appear kRounds times in total at
    // the end.
    LogCapture log(D_ALWAYS);
    constexpr int kRounds = 100;
    for (int round = 0; round < kRounds; ++round) {
        auto* ss = new ScheddStep(step);
        ss->get_stepRef("holder A");
        ss->get_stepRef("holder B");
        std::atomic<int> ready{0}, zeros{0};
        auto release = [&](const char* who) {
            // Each thread announces itself and spins until both have arrived, so that the two
            // releases overlap as closely as possible.
            ++ready;
            while (ready.load() < 2) std::this_thread::yield();
            // The result has to come from the caller's own decrement: one thread gets 1 and the
            // other 0. Reading the count separately afterwards could show 0 to both, or touch a
            // deleted record.
            if (ss->rel_stepRef(who) == 0) ++zeros;
        };
        std::thread a(release, "holder A"), b(release, "holder B");
        a.join();
        b.join();
        ASSERT_EQ(zeros.load(), 1) << "round " << round;
    }
    EXPECT_EQ(log.count("stepRef count decremented to 0. ScheddStep deleted."), kRounds);
}
