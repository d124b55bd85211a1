// The expressions as the daemons use them: the default machine and system
// priorities, a step's requirements on a machine and its dependency on the
// exit codes of earlier steps of its job.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "config/Expr.h"

namespace {

ExprMapContext machine(const char* name, double load) {
    ExprMapContext m;
    m.set("Machine", ExprValue::text(name));
    m.set("Arch", ExprValue::text("x86"));
    m.set("OpSys", ExprValue::text("Linux"));
    m.set("Memory", ExprValue::integer(2048));
    m.set("Disk", ExprValue::integer(100000));
    m.set("LoadAvg", ExprValue::real(load));
    m.set("Cpus", ExprValue::integer(4));
    m.set("Feature", ExprValue::list({ExprValue::text("gpu"), ExprValue::text("fast")}));
    m.set("Pool", ExprValue::list({ExprValue::integer(1), ExprValue::integer(3)}));
    return m;
}

// Owns a parsed expression for one test.
struct Scanned {
    explicit Scanned(const String& text) : expr(scan(text.c_str())) {}
    ~Scanned() { free_expr(expr); }
    Expr* expr;
};

TEST(DefaultPriorities, MachprioIsMinusTheLoad) {
    Scanned prio("MACHPRIO = 0 - (LoadAvg)");
    ASSERT_NE(prio.expr, nullptr) << scan_error();
    ExprMapContext idle = machine("idle", 0.25), busy = machine("busy", 3.5);
    float idlePrio = 0, busyPrio = 0;
    ASSERT_EQ(evaluate_float(prio.expr, &idlePrio, &idle, 0, 0), EXPR_OK);
    ASSERT_EQ(evaluate_float(prio.expr, &busyPrio, &busy, 0, 0), EXPR_OK);
    EXPECT_FLOAT_EQ(idlePrio, -0.25f);
    EXPECT_FLOAT_EQ(busyPrio, -3.5f);
    EXPECT_GT(idlePrio, busyPrio);  // the less loaded machine comes first

    // A machine that has not reported its load yet cannot be ranked.
    ExprMapContext fresh;
    fresh.set("Machine", ExprValue::text("fresh"));
    float kept = -1.0e9f;
    EXPECT_LT(evaluate_float(prio.expr, &kept, &fresh, 0, 0), 0);
    EXPECT_FLOAT_EQ(kept, -1.0e9f);
}

struct SysprioCase {
    const char* text;
    int rc;
    int value;
};

class Sysprio : public ::testing::TestWithParam<SysprioCase> {};

TEST_P(Sysprio, EvaluatesOnTheStep) {
    ExprMapContext step;
    step.set("QDate", ExprValue::integer(600));
    step.set("UserPrio", ExprValue::integer(50));
    step.set("UserSysprio", ExprValue::integer(2));
    step.set("GroupSysprio", ExprValue::integer(3));
    step.set("ClassSysprio", ExprValue::integer(4));
    step.set("UserQueuedJobs", ExprValue::integer(5));
    step.set("UserRunningJobs", ExprValue::integer(1));
    step.set("GroupQueuedJobs", ExprValue::integer(7));
    Scanned prio(GetParam().text);
    ASSERT_NE(prio.expr, nullptr) << scan_error();
    int v = -77;
    EXPECT_EQ(evaluate_int(prio.expr, &v, &step), GetParam().rc) << GetParam().text;
    EXPECT_EQ(v, GetParam().rc == EXPR_OK ? GetParam().value : -77) << GetParam().text;
}

INSTANTIATE_TEST_SUITE_P(
    Texts, Sysprio,
    ::testing::Values(SysprioCase{"SYSPRIO = 0", EXPR_OK, 0},
                      SysprioCase{"SYSPRIO = (ClassSysprio * 100) + (UserSysprio * 10) + GroupSysprio - QDate / 60",
                                  EXPR_OK, 413},
                      SysprioCase{"SYSPRIO = userprio - userrunningjobs * 10 - UserQueuedJobs", EXPR_OK, 35},
                      SysprioCase{"SYSPRIO = GroupQueuedJobs - GroupRunningJobs", EXPR_ERR_UNDEFINED, 0},
                      SysprioCase{"SYSPRIO = QDate / (UserRunningJobs - 1)", EXPR_ERR_VALUE, 0}));

struct RequirementCase {
    const char* requirement;  // the step's text as the submit side writes it
    int rc;
    int result;
};

class Requirements : public ::testing::TestWithParam<RequirementCase> {};

TEST_P(Requirements, OnAMachine) {
    ExprMapContext m = machine("node1.example.com", 0.5);
    ExprMapContext step, job;
    Scanned req(String::format("REQUIREMENTS = (%s)", GetParam().requirement));
    ASSERT_NE(req.expr, nullptr) << scan_error();
    int result = 1;  // the callers preset it
    EXPECT_EQ(evaluate_bool(req.expr, &result, &m, &step, &job), GetParam().rc) << GetParam().requirement;
    EXPECT_EQ(result, GetParam().result) << GetParam().requirement;
}

INSTANTIATE_TEST_SUITE_P(
    Texts, Requirements,
    ::testing::Values(RequirementCase{"(Arch == \"x86\") &&  (Memory >= 512)", EXPR_OK, 1},
                      RequirementCase{"(Arch == \"x86\") && (OpSys == \"Linux\") && (Disk >= 200000)", EXPR_OK, 0},
                      RequirementCase{"(Arch == \"a\") && (Arch == \"b\")", EXPR_OK, 0},
                      RequirementCase{"(Machine == {\"node1.example.com\" \"node2.example.com\"} )", EXPR_OK, 1},
                      RequirementCase{"(Feature == \"gpu\") && (Feature == \"fast\")", EXPR_OK, 1},
                      RequirementCase{"(Pool == 1) && (Pool == 2)", EXPR_OK, 0},
                      RequirementCase{"(T) && (Memory >= 1024)", EXPR_OK, 1},
                      // A name no context knows: the machine cannot be judged yet.
                      RequirementCase{"(Memory >= 512) && (GpuCount >= 1)", EXPR_ERR_UNDEFINED, 1},
                      RequirementCase{"GpuCount >= 1 || Memory < 512", EXPR_ERR_UNDEFINED, 1},
                      // ... unless the known part decides it.
                      RequirementCase{"(Memory >= 99999) && (GpuCount >= 1)", EXPR_OK, 0},
                      RequirementCase{"(Arch == \"x86\") || (GpuCount >= 1)", EXPR_OK, 1},
                      RequirementCase{"Arch >= 512", EXPR_ERR_TYPE, 1}));

TEST(Requirements, TextsTheCallersBuild) {
    // The query command's stand-in for a step without requirements.
    Scanned none("STEP_REQUIREMENTS = ( 1 == 1 )");
    int r = 0;
    ASSERT_NE(none.expr, nullptr);
    EXPECT_EQ(evaluate_bool(none.expr, &r), EXPR_OK);
    EXPECT_EQ(r, 1);
    // An empty requirement in the parentheses is no expression; callers
    // must give a step without requirements a text of their own.
    Scanned empty("REQUIREMENTS = ()");
    EXPECT_EQ(empty.expr, nullptr);
    // The form without parentheses takes a whole requirement as well.
    Scanned bare("REQUIREMENTS = Memory >= 512 && Arch == \"X86\"");
    ASSERT_NE(bare.expr, nullptr);
    ExprMapContext m = machine("node1.example.com", 0.5);
    EXPECT_EQ(evaluate_bool(bare.expr, &r, &m, 0), EXPR_OK);
    EXPECT_EQ(r, 1);
    // A requirement that closes the callers' parenthesis early still has to
    // make one expression with it; a second statement smuggled in is refused.
    Scanned balanced(String::format("REQUIREMENTS = (%s)", "Memory >= 512) || (T"));
    ASSERT_NE(balanced.expr, nullptr);
    Scanned extra(String::format("REQUIREMENTS = (%s)", "Memory >= 512) X = (1"));
    EXPECT_EQ(extra.expr, nullptr);
}

TEST(Requirements, SameMachineAsAnEarlierStep) {
    // The job publishes "machine." and the step name once that step runs.
    Scanned req("REQUIREMENTS = (Machine == machine.step1) && (Memory >= 512)");
    ASSERT_NE(req.expr, nullptr) << scan_error();
    ExprMapContext node1 = machine("node1.example.com", 0.5), node2 = machine("node2.example.com", 0.5);
    ExprMapContext step, job;
    int r = 1;
    EXPECT_EQ(evaluate_bool(req.expr, &r, &node1, &step, &job), EXPR_ERR_UNDEFINED);
    job.set("machine.step1", ExprValue::text("node1.example.com"));
    EXPECT_EQ(evaluate_bool(req.expr, &r, &node1, &step, &job), EXPR_OK);
    EXPECT_EQ(r, 1);
    EXPECT_EQ(evaluate_bool(req.expr, &r, &node2, &step, &job), EXPR_OK);
    EXPECT_EQ(r, 0);
}

struct DependencyCase {
    const char* dependency;
    std::vector<std::pair<const char*, int>> finished;  // return codes the job has published
    int rc;
    int result;
};

class Dependency : public ::testing::TestWithParam<DependencyCase> {};

TEST_P(Dependency, OnEarlierSteps) {
    const DependencyCase& c = GetParam();
    ExprMapContext job, step;
    for (const auto& [name, code] : c.finished) job.set(name, ExprValue::integer(code));
    Scanned dep(String::format("DEPENDENCY = (%s)", c.dependency));
    ASSERT_NE(dep.expr, nullptr) << scan_error();
    int result = 1;  // the central manager starts from true
    EXPECT_EQ(evaluate_bool(dep.expr, &result, &job, &step), c.rc) << c.dependency;
    EXPECT_EQ(result, c.result) << c.dependency;
}

INSTANTIATE_TEST_SUITE_P(
    Steps, Dependency,
    ::testing::Values(
        // An earlier step's exit code: true, false, and undecided while it runs.
        DependencyCase{"step1 == 0", {{"step1", 0}}, EXPR_OK, 1},
        DependencyCase{"step1 == 0", {{"step1", 2}}, EXPR_OK, 0},
        DependencyCase{"step1 == 0", {}, EXPR_ERR_UNDEFINED, 1},
        DependencyCase{"(step1 == 0) && (step2 != 0)", {{"step1", 0}}, EXPR_ERR_UNDEFINED, 1},
        DependencyCase{"(step1 == 0) && (step2 != 0)", {{"step1", 0}, {"step2", 3}}, EXPR_OK, 1},
        DependencyCase{"(step1 == 0) && (step2 != 0)", {{"step1", 1}}, EXPR_OK, 0},  // decided before step2 ends
        DependencyCase{"(step1 == 0) || (step2 == 0)", {{"step2", 0}}, EXPR_OK, 1},
        DependencyCase{"step1 >= 0 && step1 < 3", {{"step1", 2}}, EXPR_OK, 1},
        DependencyCase{"Step1 == 0", {{"step1", 0}}, EXPR_OK, 1},  // names ignore case
        // Steps that never ran to an exit.
        DependencyCase{"step1 == CC_NOTRUN", {{"step1", EXPR_CC_NOTRUN}}, EXPR_OK, 1},
        DependencyCase{"step1 == CC_REMOVED", {{"step1", EXPR_CC_REMOVED}}, EXPR_OK, 1},
        DependencyCase{"step1 != CC_REMOVED && step1 != CC_NOTRUN", {{"step1", EXPR_CC_NOTRUN}}, EXPR_OK, 0},
        DependencyCase{"build.x == 0", {{"build.x", 0}}, EXPR_OK, 1}));

TEST(Dependency, ResolvesAsTheJobCompletesItsSteps) {
    Scanned dep("DEPENDENCY = ((step1 == 0) && (step2 != 0))");
    ASSERT_NE(dep.expr, nullptr);
    ExprMapContext job, step;
    int result = 1;
    EXPECT_EQ(evaluate_bool(dep.expr, &result, &job, &step), EXPR_ERR_UNDEFINED);
    job.set("step2", ExprValue::integer(1));
    EXPECT_EQ(evaluate_bool(dep.expr, &result, &job, &step), EXPR_ERR_UNDEFINED);
    EXPECT_EQ(result, 1);  // still waiting
    job.set("step1", ExprValue::integer(0));
    EXPECT_EQ(evaluate_bool(dep.expr, &result, &job, &step), EXPR_OK);
    EXPECT_EQ(result, 1);
}

TEST(Concurrency, OneExpressionManyThreads) {
    Scanned prio("MACHPRIO = 0 - (LoadAvg) + Cpus * 2");
    ASSERT_NE(prio.expr, nullptr);
    std::vector<std::thread> threads;
    std::vector<int> wrong(4, 0);
    for (int t = 0; t < 4; t++) {
        threads.emplace_back([&, t] {
            ExprMapContext m = machine("node", t);
            for (int i = 0; i < 2000; i++) {
                float f = 0;
                if (evaluate_float(prio.expr, &f, &m) != EXPR_OK || f != 8.0f - static_cast<float>(t)) wrong[t]++;
            }
        });
    }
    for (std::thread& th : threads) th.join();
    for (int t = 0; t < 4; t++) EXPECT_EQ(wrong[t], 0) << "thread " << t;
}

}  // namespace
