// Receiving jobs from a schedule daemon: the steps of a new job are filed in
// identifier order, a job known already is a duplicate, steps that a new
// job cannot hold are refused while the rest is filed, a step that can
// never run goes back as Not Run, and the step reports move only the
// states they accept.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "CmTestModel.h"
#include "LogCapture.h"
#include "proc/Mailer.h"
#include "queues/StepQueues.h"
#include "receive/ReceiveSteps.h"
#include "records/Adapter.h"
#include "records/Node.h"
#include "records/Task.h"
#include "state/cmMachine.h"

namespace {

class ReceiveModel : public cmQueues {
public:
    std::vector<std::string> not_run;
    std::vector<std::string> messages;
    std::vector<std::string> immediate;
    std::vector<std::string> remove_duplicate;  // "<schedd> <job>"
    // The scheduler the checks see; the configuration's when unset.
    std::optional<wq::SchedulerKind> scheduler;
    void send_not_run(cmStep* s, const String& message) override {
        not_run.emplace_back(s->id().c_str());
        messages.emplace_back(message.c_str());
    }
    wq::SchedulerKind configured_scheduler() const override {
        return scheduler ? *scheduler : cmQueues::configured_scheduler();
    }
    bool add_immediate(cmStep* s) override {
        const std::string id = s->id().c_str();
        if (std::find(immediate.begin(), immediate.end(), id) != immediate.end()) return false;
        immediate.push_back(id);
        return true;
    }
    void send_remove_duplicate(cmMachine* schedd, const String& job) override {
        remove_duplicate.push_back(std::string(schedd->name().c_str()) + " " + job.c_str());
    }
};

class Receive : public ::testing::Test {
protected:
    void SetUp() override { cmModel::install(&q_); }
    void TearDown() override {
        for (Job* j : jobs_)
            for (int i = 0; i < j->stepCount(); ++i) {
                auto* s = dynamic_cast<cmStep*>(j->step(i));
                if (!s || !s->schedd_machine) continue;
                s->schedd_machine->schedd_steppath.dequeue(s);
                if (auto* m = dynamic_cast<cmMachine*>(Machine::find_machine("node2"))) {
                    // node2 outlives the test: nothing of it may point at the step.
                    m->resident_steps.remove(s);
                    m->pending_steps.remove(s);
                    m->running_steps.remove(s);
                }
            }
        for (Job*& j : jobs_) cm_test_release(j);
        // Steps counted on node2 made run-class records of this model's
        // classes, which go with it.
        if (auto* m = dynamic_cast<cmMachine*>(Machine::find_machine("node2"))) m->forget_run_classes();
        cmModel::install(&cm_test_model());
    }
    // A job of `jobnum` with one step per entry of `states`, numbered by
    // `numbers`, in class `cls`.
    cmJob* make_job(int jobnum, const std::vector<int>& numbers, const std::vector<int>& states,
                    const char* cls = "small", bool wallClock = true, const char* owner = "carol") {
        Job* j = nullptr;
        for (size_t i = 0; i < numbers.size(); ++i) {
            cmStep* s = cm_test_step(j, "node1", jobnum, numbers[i], owner, "crew", cls, states[i]);
            // The test configuration runs the backfill scheduler.
            if (wallClock) s->stepVars().wallClockLimit.set(3600, 3600);
        }
        jobs_.push_back(j);
        return dynamic_cast<cmJob*>(j);
    }
    cmStep* step_of(int jobnum, int number) {
        const String id = String::format("node1.%d.%d", jobnum, number);
        cmStep* s = find_step(q_, id, "test");
        if (s) s->rel_ref("test");
        return s;
    }
    ReceivedJob receive(cmJob* j) {
        q_.update_queues.p();
        ReceivedJob r = file_received_job(q_, j);
        q_.update_queues.v();
        return r;
    }

    // A filed job `jobnum` of one step dispatched to node2 (Starting), put in
    // `state` the way the queues move it.
    cmStep* dispatched_step(int jobnum, int state) {
        auto* node2 = dynamic_cast<cmMachine*>(Machine::find_machine("node2"));
        cmJob* j = make_job(jobnum, {0}, {Step::STARTING});
        auto* s = dynamic_cast<cmStep*>(j->step(0));
        auto* node = new Node;
        node->addMachine(node2);
        s->addNode(node);
        s->addMachine(node2);
        if (receive(j).filed != 1) return nullptr;
        if (state != Step::STARTING) {
            q_.update_queues.p();
            q_.dequeue_step(s);
            s->change_state(state);
            q_.enqueue_step(s);
            q_.update_queues.v();
        }
        return s;
    }
    // A copy of job `jobnum` from its schedule daemon with its step 0 in
    // `state`, received.
    ReceivedJob resend(int jobnum, int state, int completion = 0) {
        cmJob* copy = make_job(jobnum, {0}, {state});
        copy->step(0)->completionCode = completion;
        return receive(copy);
    }

    ReceiveModel q_;
    std::vector<Job*> jobs_;
};

TEST_F(Receive, NewStepsAreFiledInIdentifierOrderAndIndexed) {
    LogCapture log(D_FULLDEBUG);
    const ReceivedJob r = receive(make_job(200, {10, 2, 1}, {Step::IDLE, Step::IDLE, Step::IDLE}));
    EXPECT_EQ(r.filed, 3);
    EXPECT_EQ(r.refused, 0);
    EXPECT_FALSE(r.duplicate);
    EXPECT_EQ(q_.global_steppath.count(), 3);
    for (int n : {1, 2, 10}) {
        cmStep* s = step_of(200, n);
        ASSERT_NE(s, nullptr) << n;
        EXPECT_EQ(s->schedd_machine->schedd_steppath.count(), 3);
        EXPECT_TRUE(s->user_class_rec->class_queue.contains(s));
    }
    const int first = log.index_of("enqueue_step node1.200.1.");
    const int tenth = log.index_of("enqueue_step node1.200.10.");
    const int second = log.index_of("enqueue_step node1.200.2.");
    ASSERT_GE(first, 0);
    EXPECT_LT(first, tenth);
    EXPECT_LT(tenth, second);
}

// The reservation a step asks for comes with it from its schedule daemon and
// is the central manager's to keep and settle from then on.
TEST_F(Receive, FiledJobsOfOneOwnerShareOneCredential) {
    cmJob* a = make_job(140, {0}, {Step::IDLE});
    cmJob* b = make_job(141, {0}, {Step::IDLE});
    cmJob* other = make_job(142, {0}, {Step::IDLE}, "small", true, "dave");
    // As a schedule daemon sends it: the submitting credential a copy of the owner's.
    a->setSubmittingCredential(new Credential("carol", 1000, "crew", 1000));
    for (cmJob* j : {a, b, other}) ASSERT_EQ(receive(j).filed, 1);
    EXPECT_EQ(a->credential(), b->credential());
    EXPECT_EQ(a->submittingCredential(), a->credential());
    EXPECT_NE(other->credential(), a->credential());
    EXPECT_EQ(other->credential()->uname(), String("dave"));
    EXPECT_EQ(a->credential()->uname(), String("carol"));
}

TEST_F(Receive, AStepKeepsTheReservationItAsksForStepsThatAskNoneStayWithout) {
    cmJob* j = make_job(209, {0, 1}, {Step::IDLE, Step::IDLE});
    j->step(0)->requestedReservationId = "MAKERES";
    ASSERT_EQ(receive(j).filed, 2);
    cmStep* asks = step_of(209, 0);
    cmStep* none = step_of(209, 1);
    ASSERT_NE(asks, nullptr);
    ASSERT_NE(none, nullptr);
    EXPECT_STREQ(asks->requested_reservation_id().c_str(), "MAKERES");
    EXPECT_TRUE(asks->requestedReservationId.empty());
    EXPECT_TRUE(asks->reservationId.empty());
    EXPECT_TRUE(none->requested_reservation_id().empty());
}

TEST_F(Receive, AJobKnownAlreadyIsADuplicateAndNothingOfItIsFiled) {
    ASSERT_EQ(receive(make_job(201, {0}, {Step::IDLE})).filed, 1);
    LogCapture log;
    const ReceivedJob again = receive(make_job(201, {0, 1}, {Step::IDLE, Step::IDLE}));
    EXPECT_TRUE(again.duplicate);
    EXPECT_EQ(again.filed, 0);
    EXPECT_EQ(q_.global_steppath.count(), 1);
    EXPECT_EQ(log.count("Job node1.201 already in jobpath Btree, duplicate job ignored"), 1);
}

TEST_F(Receive, StatesANewJobCannotHoldAndKnownIdentifiersAreRefusedTheRestIsFiled) {
    LogCapture log;
    const ReceivedJob r =
        receive(make_job(202, {0, 1, 2, 3}, {Step::REJECTED, Step::IDLE, Step::VACATED, Step::SUBMISSION_ERROR}));
    EXPECT_EQ(r.filed, 1);
    EXPECT_EQ(r.refused, 3);
    EXPECT_NE(step_of(202, 1), nullptr);
    for (int n : {0, 2, 3}) EXPECT_EQ(step_of(202, n), nullptr) << n;
    EXPECT_EQ(log.count("which a new step cannot have; it is refused"), 3);

    // A step identifier the index knows, under a job it does not know.
    ASSERT_EQ(receive(make_job(203, {0}, {Step::IDLE})).filed, 1);
    q_.jobpath_lock().p();
    q_.do_remove_job(String("node1.203"));
    q_.jobpath_lock().v();
    const ReceivedJob clash = receive(make_job(203, {0, 1}, {Step::IDLE, Step::IDLE}));
    EXPECT_EQ(clash.filed, 1);
    EXPECT_EQ(clash.refused, 1);
    EXPECT_EQ(log.count("Step node1.203.0 already in step queue, but its job object is not found"), 1);
}

TEST_F(Receive, AStepThatCanNeverRunIsNotRunAndToldToItsScheduleDaemon) {
    LogCapture log;
    const ReceivedJob r = receive(make_job(204, {0, 1}, {Step::IDLE, Step::IDLE}, "nosuchclass"));
    EXPECT_EQ(r.filed, 2);
    EXPECT_EQ(r.not_run, 2);
    EXPECT_EQ(q_.not_run, (std::vector<std::string>{"node1.204.0", "node1.204.1"}));
    cmStep* s = step_of(204, 0);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->state(), Step::NOT_RUN);
    EXPECT_TRUE(q_.completed_list.contains(s));
    EXPECT_EQ(log.count("Class nosuchclass is not defined in the administration file."), 2);

    // A known class passes; under the backfill scheduler a step without a
    // wall-clock limit does not.
    EXPECT_EQ(receive(make_job(205, {0}, {Step::IDLE})).not_run, 0);
    // The class of a job that names none is known without a stanza.
    EXPECT_EQ(receive(make_job(208, {0}, {Step::IDLE}, "No_Class")).not_run, 0);
    EXPECT_EQ(receive(make_job(207, {0}, {Step::IDLE}, "small", false)).not_run, 1);
    EXPECT_EQ(log.count("Wall_clock_limit not specified, but is required when using Backfill scheduler."), 1);
}

// A node of `tasks` tasks, each of `per_instance` tasks per instance; the
// first is a master task when `master` is set.
Node* node_of(int tasks, int per_instance, bool master = false) {
    auto* n = new Node;
    for (int i = 0; i < tasks; ++i) {
        auto* t = new Task;
        t->setParallelType(master && i == 0 ? Task::MASTER : Task::PARALLEL);
        t->setNumTasks(per_instance);
        n->addTask(t);
    }
    return n;
}

AdapterReq* adapter(int subsystem, int instances) {
    return new AdapterReq("sxa0", "MPI", 0, subsystem, 0, instances);
}

TEST_F(Receive, EachSchedulerRefusesWhatItCannotRunWithItsReasonsAndCatalogueTexts) {
    using K = wq::SchedulerKind;
    struct Row {
        const char* what;
        K kind;
        std::function<void(cmStep*)> shape;
        std::vector<const char*> texts;  // the catalogue texts sent, in order; none: the step is filed
    };
    const char* multiple = "7858-852 The default scheduler does not support multiple tasks per node.";
    const std::vector<Row> rows = {
        {"a plain step", K::HoldAndDefer, [](cmStep*) {}, {}},
        {"two nodes",
         K::HoldAndDefer,
         [](cmStep* s) {
             s->addNode(node_of(1, 1));
             s->addNode(node_of(1, 1));
         },
         {multiple}},
        {"two tasks per instance", K::HoldAndDefer, [](cmStep* s) { s->addNode(node_of(1, 2)); }, {multiple}},
        {"a master task of two", K::HoldAndDefer, [](cmStep* s) { s->addNode(node_of(1, 2, true)); }, {}},
        {"two adapter requirements",
         K::HoldAndDefer,
         [](cmStep* s) {
             s->adapterReqs().insert(adapter(AdapterReq::IP, 1));
             s->adapterReqs().insert(adapter(AdapterReq::IP, 1));
         },
         {"7858-853 The default scheduler does not support multiple adapter requirements."}},
        {"task geometry",
         K::HoldAndDefer,
         [](cmStep* s) { s->taskGeometry = String("{(0,1)}"); },
         {"7858-871 The default scheduler does not support task geometry function."}},
        {"interactive",
         K::HoldAndDefer,
         [](cmStep* s) { s->job()->setJobType(Job::INTERACTIVE_JOB); },
         {"7858-854 The default scheduler does not support interactive jobsteps."}},
        {"blocking",
         K::HoldAndDefer,
         [](cmStep* s) { s->stepVars().blocking = 1; },
         {"7858-872 The default scheduler does not support the blocking function."}},
        {"user space of two instances",
         K::HoldAndDefer,
         [](cmStep* s) { s->adapterReqs().insert(adapter(AdapterReq::US, 2)); },
         {"7858-878 The default scheduler does not support adapter requests for more than one instance."}},
        {"IP of two instances",
         K::HoldAndDefer,
         [](cmStep* s) { s->adapterReqs().insert(adapter(AdapterReq::IP, 2)); },
         {}},
        {"restart on the same nodes",
         K::HoldAndDefer,
         [](cmStep* s) { s->stepVars().stepFlags |= StepVars::RESTART_ON_SAME_NODES; },
         {"7858-876 The default scheduler does not support the restart on same node option."}},
        {"several at once",
         K::HoldAndDefer,
         [](cmStep* s) {
             s->job()->setJobType(Job::INTERACTIVE_JOB);
             s->stepVars().blocking = 2;
             s->taskGeometry = String("{(0)}");
         },
         {"7858-871", "7858-854", "7858-872"}},
        {"no wall clock under backfill",
         K::Backfill,
         [](cmStep* s) { s->stepVars().wallClockLimit.set(-1, -1); },
         {"7858-851 Wall_clock_limit not specified, but is required when using this scheduler."}},
        {"no wall clock under gang",
         K::Gang,
         [](cmStep* s) { s->stepVars().wallClockLimit.set(-1, -1); },
         {"7858-851"}},
        {"no wall clock under the default",
         K::HoldAndDefer,
         [](cmStep* s) { s->stepVars().wallClockLimit.set(-1, -1); },
         {}},
        {"two nodes under backfill",
         K::Backfill,
         [](cmStep* s) {
             s->addNode(node_of(1, 1));
             s->addNode(node_of(1, 1));
         },
         {}},
        {"anything under the external scheduler",
         K::Api,
         [](cmStep* s) {
             s->job()->setJobType(Job::INTERACTIVE_JOB);
             s->stepVars().wallClockLimit.set(-1, -1);
         },
         {}},
    };
    int jobnum = 300;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        q_.scheduler = row.kind;
        q_.not_run.clear();
        q_.messages.clear();
        cmJob* j = make_job(++jobnum, {0}, {Step::IDLE});
        auto* s = dynamic_cast<cmStep*>(j->step(0));
        row.shape(s);
        LogCapture log;
        const ReceivedJob r = receive(j);
        ASSERT_EQ(r.filed, 1);
        if (row.texts.empty()) {
            EXPECT_EQ(r.not_run, 0);
            EXPECT_TRUE(q_.not_run.empty());
            EXPECT_NE(s->state(), Step::NOT_RUN);
            continue;
        }
        EXPECT_EQ(r.not_run, 1);
        EXPECT_EQ(s->state(), Step::NOT_RUN);
        ASSERT_EQ(q_.messages.size(), 1u);
        // One order, every reason in it in table order, each with the
        // program's name; the step keeps the same text.
        const std::string& m = q_.messages[0];
        size_t at = 0;
        for (const char* t : row.texts) {
            const size_t found = m.find(t, at);
            EXPECT_NE(found, std::string::npos) << t << " in " << m;
            if (found != std::string::npos) at = found;
        }
        EXPECT_NE(m.find(std::string(dprintf_command()) + ": 7858-"), std::string::npos) << m;
        EXPECT_EQ(std::string(s->message.c_str()), m);
        EXPECT_EQ(log.count("cannot be scheduled because of the following reasons"), 1);
    }
}

TEST_F(Receive, AnImmediateStepThatCanRunJoinsTheImmediateListOnceARefusedOneDoesNot) {
    q_.scheduler = wq::SchedulerKind::HoldAndDefer;
    cmJob* j = make_job(330, {0, 1, 2}, {Step::IDLE, Step::IDLE, Step::HOLD});
    for (int i = 0; i < 3; ++i) j->step(i)->setFlag(IMMEDIATE);
    j->step(1)->stepVars().stepFlags |= StepVars::RESTART_ON_SAME_NODES;
    LogCapture log(D_FULLDEBUG);
    const ReceivedJob r = receive(j);
    EXPECT_EQ(r.filed, 3);
    EXPECT_EQ(r.not_run, 1);
    EXPECT_EQ(r.immediate, 2);
    EXPECT_EQ(q_.immediate, (std::vector<std::string>{"node1.330.0", "node1.330.2"}));
    EXPECT_EQ(log.count("Added Step node1.330.0 to immediate_steps_list"), 1);
    EXPECT_EQ(log.count("Added Step node1.330.1 to immediate_steps_list"), 0);
    // A step without the mark stays off the list.
    EXPECT_EQ(receive(make_job(331, {0}, {Step::IDLE})).immediate, 0);
    EXPECT_EQ(q_.immediate.size(), 2u);
}

TEST_F(Receive, ASecondCopyOfAJobOfAnotherClusterIsRemovedAtItsScheduleDaemon) {
    ASSERT_EQ(receive(make_job(332, {0}, {Step::IDLE})).filed, 1);
    // A local job's copy is only dropped.
    EXPECT_TRUE(receive(make_job(332, {0}, {Step::IDLE})).duplicate);
    EXPECT_TRUE(q_.remove_duplicate.empty());
    cmJob* copy = make_job(332, {0}, {Step::IDLE});
    copy->remote = true;
    LogCapture log;
    const ReceivedJob r = receive(copy);
    EXPECT_TRUE(r.duplicate);
    EXPECT_EQ(r.reconciled, 1);
    EXPECT_EQ(q_.remove_duplicate, (std::vector<std::string>{"node1 node1.332"}));
    EXPECT_EQ(log.count("Duplicate job node1.332 is a remote job and will be discarded"), 1);
}

TEST_F(Receive, ACopyCarriesTheMessageItsScheduleDaemonKeepsForTheStep) {
    ASSERT_EQ(receive(make_job(333, {0}, {Step::IDLE})).filed, 1);
    cmStep* s = step_of(333, 0);
    ASSERT_NE(s, nullptr);
    // A copy without a message leaves the step's as it is.
    resend(333, Step::IDLE);
    EXPECT_TRUE(s->message.empty());
    cmJob* copy = make_job(333, {0}, {Step::IDLE});
    copy->step(0)->message = String("The job step is a checkpoint job.");
    EXPECT_TRUE(receive(copy).duplicate);
    EXPECT_STREQ(s->message.c_str(), "The job step is a checkpoint job.");
    resend(333, Step::IDLE);
    EXPECT_STREQ(s->message.c_str(), "The job step is a checkpoint job.");
}

TEST_F(Receive, ReportsMoveOnlyTheStatesTheyAccept) {
    receive(make_job(206, {0}, {Step::IDLE}));
    cmStep* s = step_of(206, 0);
    ASSERT_NE(s, nullptr);
    LogCapture log;
    q_.update_queues.p();
    EXPECT_FALSE(report_starting(q_, s));
    EXPECT_FALSE(report_started(q_, s));
    EXPECT_FALSE(report_completed(q_, s, 3));
    q_.update_queues.v();
    EXPECT_EQ(s->state(), Step::IDLE);
    EXPECT_EQ(log.count("Step node1.206.0 not found in resume pending state by JobStarting command."), 1);
    EXPECT_EQ(log.count("Step node1.206.0 not found in pending queue by JobStarted command."), 1);
    EXPECT_EQ(log.count("Step node1.206.0 found neither pending"), 1);
}

TEST_F(Receive, CompletionReportedByTheScheduleDaemonReleasesTheDependentStep) {
    auto* node2 = dynamic_cast<cmMachine*>(Machine::find_machine("node2"));
    ASSERT_NE(node2, nullptr);
    cmJob* j = make_job(208, {0, 1}, {Step::STARTING, Step::IDLE});
    auto* first = dynamic_cast<cmStep*>(j->step(0));
    auto* second = dynamic_cast<cmStep*>(j->step(1));
    first->setName("first");
    auto* node = new Node;
    node->addMachine(node2);
    first->addNode(node);
    first->addMachine(node2);
    second->setName("second");
    second->dependency = "first == 0";
    ASSERT_EQ(receive(j).filed, 2);
    EXPECT_EQ(second->state(), Step::NOT_QUEUED);

    q_.update_queues.p();
    EXPECT_TRUE(report_started(q_, first));
    EXPECT_EQ(first->state(), Step::RUNNING);
    EXPECT_TRUE(node2->running_steps.contains(first));
    EXPECT_EQ(second->state(), Step::NOT_QUEUED);
    EXPECT_TRUE(report_completed(q_, first, 0));
    q_.update_queues.v();
    EXPECT_EQ(first->state(), Step::COMPLETED);
    EXPECT_TRUE(q_.completed_list.contains(first));
    EXPECT_EQ(second->state(), Step::IDLE);
    EXPECT_TRUE(second->class_rec->class_queue.contains(second));
    EXPECT_TRUE(q_.not_run.empty());
}

// alice may have one idle step: the second waits until the first runs.
TEST_F(Receive, AStartedStepMakesRoomUnderTheUserIdleLimit) {
    auto* node2 = dynamic_cast<cmMachine*>(Machine::find_machine("node2"));
    ASSERT_NE(node2, nullptr);
    cmJob* j = make_job(209, {0, 1}, {Step::IDLE, Step::IDLE}, "small", true, "alice");
    auto* first = dynamic_cast<cmStep*>(j->step(0));
    auto* second = dynamic_cast<cmStep*>(j->step(1));
    auto* node = new Node;
    node->addMachine(node2);
    first->addNode(node);
    first->addMachine(node2);
    ASSERT_EQ(receive(j).filed, 2);
    ASSERT_TRUE(second->hasFlag(MAX_QUEUED_STEP));

    q_.update_queues.p();
    q_.dequeue_step(first);
    first->change_state(Step::STARTING);
    q_.enqueue_step(first);
    EXPECT_TRUE(report_started(q_, first));
    q_.update_queues.v();
    EXPECT_FALSE(second->hasFlag(MAX_QUEUED_STEP));
    EXPECT_TRUE(second->user_class_rec->class_queue.contains(second));
}

// A copy of a known job (a resend, an update) is dropped, and each known
// step compares its state with the one its schedule daemon reports.
struct ReconcileCase {
    int known;      // the central manager's state
    int reported;   // the schedule daemon's
    int expected;   // the state afterwards
    bool mismatch;  // the mismatch line is logged
};

class Reconcile : public Receive, public ::testing::WithParamInterface<ReconcileCase> {};

TEST_P(Reconcile, AKnownStepTakesOnlyWhatItsStateAllows) {
    const ReconcileCase c = GetParam();
    static int jobnum = 300;
    const int n = ++jobnum;
    cmStep* s = dispatched_step(n, c.known);
    ASSERT_NE(s, nullptr);
    s->cm_flags |= CM_VERIFY_PENDING;
    LogCapture log;
    const ReceivedJob r = resend(n, c.reported, 7);
    EXPECT_TRUE(r.duplicate);
    EXPECT_EQ(r.reconciled, 1);
    EXPECT_EQ(r.adopted, c.expected != c.known ? 1 : 0);
    EXPECT_EQ(s->state(), c.expected);
    EXPECT_FALSE(s->cm_flags & CM_VERIFY_PENDING);
    EXPECT_EQ(log.count("differs from Schedd status"), c.mismatch ? 1 : 0);
    EXPECT_EQ(q_.global_steppath.count(), 1);
    if (c.expected == Step::COMPLETED && c.known != Step::COMPLETED) {
        EXPECT_EQ(s->completionCode, 7);
        EXPECT_TRUE(q_.completed_list.contains(s));
    }
}

INSTANTIATE_TEST_SUITE_P(States, Reconcile,
                         ::testing::Values(
                             // A pending step reported idle is left alone; reported pending it
                             // counts as starting.
                             ReconcileCase{Step::PENDING, Step::IDLE, Step::PENDING, false},
                             ReconcileCase{Step::PENDING, Step::PENDING, Step::STARTING, false},
                             ReconcileCase{Step::STARTING, Step::RUNNING, Step::RUNNING, false},
                             ReconcileCase{Step::STARTING, Step::IDLE, Step::STARTING, true},
                             ReconcileCase{Step::RUNNING, Step::PENDING, Step::RUNNING, true},
                             ReconcileCase{Step::RUNNING, Step::COMPLETED, Step::COMPLETED, false},
                             ReconcileCase{Step::RUNNING, Step::COMPLETE_PENDING, Step::RUNNING, false},
                             // A state the queues do not file a running step in, or no state
                             // at all, is a mismatch and changes nothing.
                             ReconcileCase{Step::RUNNING, Step::HOLD, Step::RUNNING, true},
                             ReconcileCase{Step::RUNNING, Step::REJECTED, Step::RUNNING, true},
                             ReconcileCase{Step::RUNNING, 99, Step::RUNNING, true},
                             ReconcileCase{Step::COMPLETED, Step::RUNNING, Step::COMPLETED, true},
                             ReconcileCase{Step::REMOVE_PENDING, Step::RUNNING, Step::REMOVE_PENDING, false}));

TEST_F(Receive, ACopyOfAnIdleJobChangesNothingAndAStepOnlyInTheCopyIsNotFiled) {
    ASSERT_EQ(receive(make_job(320, {0}, {Step::IDLE})).filed, 1);
    cmStep* s = step_of(320, 0);
    LogCapture log;
    const ReceivedJob r = receive(make_job(320, {0, 1}, {Step::IDLE, Step::RUNNING}));
    EXPECT_TRUE(r.duplicate);
    EXPECT_EQ(r.reconciled, 1);
    EXPECT_EQ(r.adopted, 0);
    EXPECT_EQ(s->state(), Step::IDLE);
    EXPECT_EQ(step_of(320, 1), nullptr);
    EXPECT_EQ(log.count("Deleting duplicate job node1.320"), 1);
}

// A schedule daemon that was declared down comes back with its jobs: a step
// held back for that is admitted again.
TEST_F(Receive, AStepHeldBackWhileItsScheduleDaemonWasDownIsAdmittedByTheCopy) {
    ASSERT_EQ(receive(make_job(321, {0}, {Step::IDLE})).filed, 1);
    cmStep* s = step_of(321, 0);
    q_.update_queues.p();
    s->setFlag(SCHEDD_DOWN);
    q_.dequeue_step(s);
    q_.enqueue_step(s);
    q_.update_queues.v();
    ASSERT_EQ(s->state(), Step::NOT_QUEUED);
    const ReceivedJob r = resend(321, Step::IDLE);
    EXPECT_EQ(r.adopted, 1);
    EXPECT_FALSE(s->hasFlag(SCHEDD_DOWN));
    EXPECT_EQ(s->state(), Step::IDLE);
    EXPECT_TRUE(s->user_class_rec->class_queue.contains(s));
}

TEST_F(Receive, ACopyNamingAnotherScheduleDaemonChangesNothing) {
    cmStep* s = dispatched_step(322, Step::STARTING);
    ASSERT_NE(s, nullptr);
    Job* other = nullptr;
    cm_test_step(other, "node2", 322, 0, "carol", "crew", "small", Step::RUNNING);
    LogCapture log;
    q_.update_queues.p();
    EXPECT_FALSE(update_step_queue(q_, s, *other->step(0)));
    q_.update_queues.v();
    EXPECT_EQ(s->state(), Step::STARTING);
    EXPECT_EQ(log.count("Step node1.322.0 of schedd node1 is not updated from a copy naming schedd node2."), 1);
    cm_test_release(other);
}

// A central manager restarted while a step ran learns it from the copy: the
// step's reports (its completion) carry the dispatch time of that copy.
TEST_F(Receive, ANewStartedStepKeepsTheDispatchTimeOfItsCopy) {
    auto* node2 = dynamic_cast<cmMachine*>(Machine::find_machine("node2"));
    cmJob* j = make_job(323, {0}, {Step::RUNNING});
    auto* s = dynamic_cast<cmStep*>(j->step(0));
    auto* node = new Node;
    node->addMachine(node2);
    s->addNode(node);
    s->addMachine(node2);
    s->dispatchTime = 1798361929;
    ASSERT_EQ(receive(j).filed, 1);
    cmStep* filed = step_of(323, 0);
    ASSERT_NE(filed, nullptr);
    EXPECT_EQ(filed->dispatch_time, 1798361929);
}

}  // namespace

// Under the backfill scheduler the steps of a new job from a schedule
// daemon of an old protocol cannot be preempted; the administrators are
// told once per machine, again after the mark is cleared (a
// reconfiguration). Other schedulers and current protocols change nothing.
TEST_F(Receive, AnOldProtocolScheduleDaemonsStepsAreNotPreemptableAndMailedOnce) {
    auto* node1 = dynamic_cast<cmMachine*>(Machine::find_machine("node1"));
    ASSERT_NE(node1, nullptr);
    const int version = node1->getLastKnownVersion();
    struct Restore {
        cmMachine* m;
        int v;
        ~Restore() {
            m->setLastKnownVersion(v);
            m->more_flags = 0;
        }
    } restore{node1, version};
    node1->more_flags = 0;
    LogCapture log;
    q_.scheduler = wq::SchedulerKind::Backfill;

    struct Case {
        int version;
        wq::SchedulerKind kind;
        bool clear_mark;
        int preemptable;
        bool mailed;
    };
    const std::vector<Case> cases = {
        {kLastBacklevelProtocol, wq::SchedulerKind::Backfill, false, 0, true},
        {kLastBacklevelProtocol, wq::SchedulerKind::Backfill, false, 0, false},
        {kLastBacklevelProtocol, wq::SchedulerKind::Backfill, true, 0, true},
        {kLastBacklevelProtocol - 10, wq::SchedulerKind::Backfill, false, 0, false},
        {kLastBacklevelProtocol + 1, wq::SchedulerKind::Backfill, true, 1, false},
        {kLastBacklevelProtocol, wq::SchedulerKind::HoldAndDefer, true, 1, false},
        {kLastBacklevelProtocol, wq::SchedulerKind::Gang, true, 1, false},
    };
    int jobnum = 300;
    int logged = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(jobnum);
        node1->setLastKnownVersion(c.version);
        q_.scheduler = c.kind;
        if (c.clear_mark) node1->more_flags &= ~cmMachine::MACH2_BACKLEVEL_MAILED;
        const ReceivedJob r = receive(make_job(jobnum, {0, 1}, {Step::IDLE, Step::IDLE}));
        EXPECT_EQ(r.filed, 2);
        for (int n : {0, 1}) {
            cmStep* s = step_of(jobnum, n);
            ASSERT_NE(s, nullptr);
            EXPECT_EQ(s->preemptable, c.preemptable);
        }
        EXPECT_EQ(r.backlevel, c.preemptable ? 0 : 2);
        EXPECT_EQ(!r.admin_mail.empty(), c.mailed);
        if (c.mailed) {
            EXPECT_NE(std::string(r.admin_mail.c_str()).find("7858-880"), std::string::npos);
            EXPECT_NE(
                std::string(r.admin_mail.c_str())
                    .find("machine node1 which is using a backlevel protocol (" + std::to_string(c.version) + ")"),
                std::string::npos);
        }
        if (!c.preemptable) ++logged;
        EXPECT_EQ(log.count("will be marked non-preemptable"), logged);
        ++jobnum;
    }
    // A copy of a known job is not a new job: nothing is marked again.
    node1->setLastKnownVersion(kLastBacklevelProtocol);
    q_.scheduler = wq::SchedulerKind::Backfill;
    node1->more_flags = 0;
    EXPECT_FALSE(receive(make_job(404, {0}, {Step::IDLE})).admin_mail.empty());
    const ReceivedJob copy = receive(make_job(404, {0}, {Step::IDLE}));
    EXPECT_TRUE(copy.duplicate);
    EXPECT_EQ(copy.backlevel, 0);
}

// With no administrator configured there is nobody to mail: nothing is run.
TEST_F(Receive, AMailToAdministratorsNeedsAnAdministrator) {
    LogCapture log;
    LocalMailer::setProgramOverride("/bin/false");
    EXPECT_EQ(mail_administrators("subject", "text"), -1);
    LocalMailer::setProgramOverride(String());
    EXPECT_EQ(log.count("No administrator is configured to mail \"subject\" to."), 1);
}
