// The start daemon's admission of a listed step: each reason alone, their
// order, what counts as a parallel step, and START for the step.
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "StartdTestTools.h"
#include "config/SettingSource.h"
#include "machine/Admission.h"
#include "machine/StartdMachine.h"
#include "records/Node.h"
#include "records/Task.h"
#include "starters/StartdStep.h"
#include "starters/StepStatus.h"

namespace {

using startd::AdmissionFacts;

using startdtest::Settings;

// A step that nothing refuses, on a machine with two starters, one in use.
AdmissionFacts admissible() {
    // Only the counts are set here. The other facts keep AdmissionFacts' defaults, which must
    // themselves pass, or the "admissible" case and each test that starts from this base would
    // fail.
    AdmissionFacts f;
    f.inUse = 1;
    f.maxStarters = 2;
    f.classInUse = 1;
    f.classMax = 2;
    return f;
}

// Each case changes one fact of the admissible base, so the reason returned can only come from
// that change; the rows expecting kAdmitted fix what must not refuse.
TEST(StartdAdmission, EachReasonRefusesAloneAndAnAdmissibleStepStarts) {
    struct Case {
        const char* what;
        // A plain function pointer, so the lambdas in the table can't capture anything: a case
        // works only on the facts it is handed.
        void (*change)(AdmissionFacts&);
        int expected;
    };
    // A count equal to its maximum still passes: with classMax 2, classInUse 2 is admitted and 3
    // is refused. A maximum of -1 means no limit, so 9 in use is admitted. START at 0 and at -1
    // give the same refusal, and both forms of a parallel step are admitted.
    const Case cases[] = {
        {"admissible", [](AdmissionFacts&) {}, startd::kAdmitted},
        {"a free starter left in the class", [](AdmissionFacts& f) { f.classInUse = 2; }, startd::kAdmitted},
        {"no limits", [](AdmissionFacts& f) { f.maxStarters = f.classMax = -1, f.inUse = f.classInUse = 9; },
         startd::kAdmitted},
        {"suspended, flushed or drained", [](AdmissionFacts& f) { f.startsAllowed = false; },
         startd::kRejectNotAvailable},
        {"class unknown here", [](AdmissionFacts& f) { f.classKnown = false; }, startd::kRejectClass},
        {"class drained", [](AdmissionFacts& f) { f.classDrained = true; }, startd::kRejectClass},
        {"no free starter in the class", [](AdmissionFacts& f) { f.classInUse = 3; }, startd::kRejectClass},
        {"no free starter on the machine", [](AdmissionFacts& f) { f.inUse = 3; }, startd::kRejectMaxStarters},
        {"terminated", [](AdmissionFacts& f) { f.terminated = true; }, startd::kRejectTerminated},
        {"PVM", [](AdmissionFacts& f) { f.mode = Step::PVM; }, startd::kRejectPvm},
        {"NQS", [](AdmissionFacts& f) { f.mode = Step::NQS; }, startd::kRejectNqs},
        {"checkpoint yes", [](AdmissionFacts& f) { f.checkpoint = StepVars::CHECKPOINT_YES; },
         startd::kRejectCheckpoint},
        {"checkpoint user-initiated", [](AdmissionFacts& f) { f.checkpoint = StepVars::USER_INITIATED; },
         startd::kRejectCheckpoint},
        {"parallel shape", [](AdmissionFacts& f) { f.parallel = true; }, startd::kAdmitted},
        {"parallel kind", [](AdmissionFacts& f) { f.mode = Step::PARALLEL; }, startd::kAdmitted},
        {"START false", [](AdmissionFacts& f) { f.startMatch = 0; }, startd::kRejectStartFalse},
        {"START not evaluable", [](AdmissionFacts& f) { f.startMatch = -1; }, startd::kRejectStartFalse},
    };
    for (const Case& c : cases) {
        // Built afresh for each case, so one case's change never reaches the next.
        AdmissionFacts f = admissible();
        c.change(f);
        EXPECT_EQ(startd::admission_decision(f), c.expected) << c.what;
    }
}

// Starts with several reasons set at once and takes them away one by one; the reason returned each
// time is the first in the order of the checks that still holds.
TEST(StartdAdmission, TheStateAndClassComeBeforeTheStepsKindAndStartComesLast) {
    AdmissionFacts f = admissible();
    f.startMatch = 0;
    f.checkpoint = StepVars::CHECKPOINT_YES;
    f.mode = Step::PVM;
    f.terminated = true;
    f.classInUse = 5;
    f.classDrained = true;
    f.startsAllowed = false;
    // kRejectClass stands twice because two facts lead to it: once the drained flag is cleared,
    // classInUse 5 against classMax 2 still refuses.
    const int order[] = {startd::kRejectNotAvailable, startd::kRejectClass, startd::kRejectClass,
                         startd::kRejectTerminated,   startd::kRejectPvm,   startd::kRejectCheckpoint,
                         startd::kRejectStartFalse,   startd::kAdmitted};
    // Entry i clears the fact behind order[i], so both arrays must be changed together.
    void (*peel[])(AdmissionFacts&) = {
        [](AdmissionFacts& x) { x.startsAllowed = true; }, [](AdmissionFacts& x) { x.classDrained = false; },
        [](AdmissionFacts& x) { x.classInUse = 1; },       [](AdmissionFacts& x) { x.terminated = false; },
        [](AdmissionFacts& x) { x.mode = Step::SERIAL; },  [](AdmissionFacts& x) { x.checkpoint = 2; },
        [](AdmissionFacts& x) { x.startMatch = 1; },
    };
    for (size_t i = 0; i < std::size(order); ++i) {
        EXPECT_EQ(startd::admission_decision(f), order[i]) << "after " << i << " reasons were taken away";
        // There are eight expected results but seven removals: the last round only checks
        // kAdmitted, and the bound keeps it from reading past the end of peel.
        if (i < std::size(peel)) peel[i](f);
    }
}

TEST(StartdAdmission, StartIsEvaluatedForTheMachineAndAnUnwrittenOneIsTrue) {
    StartdMachine m;
    // Held by a counted reference instead of being deleted; the rel_ref at the end must use the
    // same tag.
    auto* step = new StartdStep;
    step->get_ref("test");
    // Lies above the 1.5 used in the expressions, so 2.0 > 1.5 must give 1 and 2.0 < 1.5 must give
    // 0.
    m.set_load_average(2.0);
    struct Case {
        std::map<std::string, std::string> settings;
        int expected;
    };
    // An expression that can't be evaluated, through an unknown name or a missing operand, gives
    // -1 and not 0, while no START at all counts as true.
    const Case cases[] = {
        {{}, 1},
        {{{"START", "LoadAvg > 1.5"}}, 1},
        {{{"START", "LoadAvg < 1.5"}}, 0},
        {{{"START", "F"}}, 0},
        {{{"START", "NoSuchName > 1"}}, -1},
        {{{"START", "LoadAvg >"}}, -1},
    };
    for (const Case& c : cases) {
        Settings s(c.settings);
        // The empty map is tested first because begin() of an empty map must not be dereferenced.
        EXPECT_EQ(startd::start_match(&s, nullptr, &m, step), c.expected)
            << (c.settings.empty() ? "(none)" : c.settings.begin()->second);
    }
    // Having no settings source at all counts the same as an unwritten START.
    EXPECT_EQ(startd::start_match(nullptr, nullptr, &m, step), 1);
    step->rel_ref("test");
}

TEST(StartdAdmission, TheRefusalsOfTheStepsKindsNameTheStepAndTheRelease) {
    // reject_text takes no release argument, so its text is compared with the machine's own
    // release; admission_log_line prints whichever release it is passed.
    const String release = StartdMachine::releaseText();
    for (int reason : {startd::kRejectPvm, startd::kRejectNqs, startd::kRejectCheckpoint}) {
        const String line = startd::admission_log_line(reason, "h.1.0", release.c_str());
        // This String's find returns -1 when nothing is found, not std::string::npos.
        EXPECT_NE(line.find("The job step h.1.0 is"), -1) << reason;
        EXPECT_NE(line.find(release.c_str()), -1) << reason;
        const String text = startd::reject_text(reason);
        EXPECT_NE(text.find(release.c_str()), -1) << reason;
    }
    EXPECT_STREQ(startd::admission_log_line(startd::kRejectCheckpoint, "h.1.0", "1.0.0").c_str(),
                 "The job step h.1.0 is a checkpointing job. Version 1.0.0 of Waveqor for Linux does not support "
                 "checkpointing.");
    EXPECT_STREQ(startd::reject_text(startd::kRejectCheckpoint).c_str(),
                 (String("The job step is a checkpoint job. Version ") + release +
                  " of Waveqor for Linux does not support checkpointing.")
                     .c_str());
    // A reason that isn't about the step's kind has no line here, and the result is an empty
    // string.
    EXPECT_TRUE(startd::admission_log_line(startd::kRejectNotAvailable, "h.1.0", "1.0.0").empty());
}

// A step of `nodes` nodes, the first of `instances` instances with one
// task record of `tasks` tasks, of kind `mode`.
Step* shaped_step(int mode, int nodes, int instances, int tasks) {
    Step* step = Step::_allocFcn();
    // The reference taken here passes to the caller, who must release it with the same tag.
    step->get_ref("test");
    step->setMode(mode);
    for (int n = 0; n < nodes; ++n) {
        auto* node = new Node;
        // Later nodes stay bare, so with two nodes only the node count can make the step parallel.
        if (n == 0) {
            node->setInstances(instances, instances);
            auto* t = new Task;
            t->setNumTasks(tasks);
            node->addTask(t);
        }
        step->addNode(node);
    }
    return step;
}

TEST(StartdAdmission, AStepOfMoreThanOneNodeOrTaskIsParallel) {
    struct Case {
        const char* what;
        int mode, nodes, instances, tasks;
        bool parallel;
    };
    // Each parallel row differs from the plain "one node, one task" row in a single value. With no
    // nodes, the instances and tasks are never used, and the step counts as not parallel.
    const Case cases[] = {
        {"no nodes", Step::SERIAL, 0, 1, 1, false},           {"one node, one task", Step::SERIAL, 1, 1, 1, false},
        {"the parallel kind", Step::PARALLEL, 1, 1, 1, true}, {"two nodes", Step::SERIAL, 2, 1, 1, true},
        {"two instances", Step::SERIAL, 1, 2, 1, true},       {"two tasks", Step::SERIAL, 1, 1, 2, true},
    };
    for (const Case& c : cases) {
        Step* step = shaped_step(c.mode, c.nodes, c.instances, c.tasks);
        EXPECT_EQ(startd::is_parallel_step(*step), c.parallel) << c.what;
        step->rel_ref("test");
    }
    // Its refusal names the step and says why.
    const String line = startd::admission_log_line(startd::kRejectParallel, "h.2.0", "1.0.0");
    // The admission cases above admit parallel steps, so the texts for this reason are asked for
    // directly.
    EXPECT_NE(line.find("The job step h.2.0 is a parallel job."), -1) << line.c_str();
    EXPECT_FALSE(startd::reject_text(startd::kRejectParallel).empty());
}

}  // namespace
