// Expressions over the records: MACHPRIO and REQUIREMENTS against machine
// records, step names with priorities from the stanzas, and DEPENDENCY
// through a job whose steps finished (or not).
#include "config/ExprContexts.h"

#include <gtest/gtest.h>

#include <cstring>

#include "RecordsTestFiles.h"
#include "records/Job.h"
#include "records/Machine.h"

namespace {

// Installs a fixture configuration, gives one machine the values a daemon would report, and
// evaluates expression texts against it and against steps and jobs built by hand. The table-driven
// suites go through decide(), which scans, evaluates and frees one expression and turns the
// "undefined" return code into a third outcome beside true and false. The parameterised suites
// derive from Records, so they share alpha_ and beta_ with the plain tests, and a test that
// changes one of these records has to restore it. Tests that must set counts or attributes first
// build the step or job context themselves.
constexpr int kUndecided = 2;  // in the tables: the evaluation cannot tell

class Records : public ::testing::Test {
protected:
    // GoogleTest runs this once per suite, the two derived ones included. Each run installs the
    // fixture again as a new generation and sets alpha's reported values again, so the suites
    // don't depend on the order they run in.
    static void SetUpTestSuite() {
        std::shared_ptr<const ConfigSnapshot> snap = read_snapshot(records_fixture("Waveq_config"), "alpha");
        ASSERT_TRUE(snap);
        // The records have to be installed before the lookups below, which search the installed
        // configuration and not the snapshot. A successful install returns a generation number
        // above zero.
        ASSERT_GT(install_locked(snap), 0);
        alpha_ = WqConfigRecords::find_machine("alpha");
        beta_ = WqConfigRecords::find_machine("beta");
        ASSERT_TRUE(alpha_ && beta_);
        // What alpha's start daemon reported; beta has not reported yet.
        alpha_->set_architecture("x86_64");
        alpha_->set_opsys("Linux");
        alpha_->set_real_memory(8192);
        alpha_->set_disk(100000);
        // Speed is not set here but comes with the record: with 8 CPUs the case Cpus * Speed >= 12
        // needs a speed of at least 1.5.
        alpha_->set_cpus(8);
        alpha_->set_keyboard_idle(120);
        alpha_->set_load_average(0.25);
    }
    static WqMachine* alpha_;
    static WqMachine* beta_;
};
WqMachine* Records::alpha_ = nullptr;
WqMachine* Records::beta_ = nullptr;

// 1 true, 0 false, kUndecided when the call says it cannot tell.
int decide(const char* statement, WqMachine* m, Step* step = nullptr, Job* job = nullptr,
           std::shared_ptr<const ExprMacros> macros = nullptr) {
    String why;
    Expr* e = scan(statement, &why, std::move(macros));
    EXPECT_NE(e, nullptr) << statement << ": " << why.c_str();
    // A statement that doesn't scan has already failed the expectation above. The -1 equals none
    // of the expected outcomes, so the caller's comparison fails too and names its case.
    if (!e) return -1;
    // 7 is neither true nor false, so the check further down can tell that an undecided evaluation
    // did not write to the result.
    int r = 7;
    int rc = evaluate_bool(e, &r, m, step, job);
    // Freed before the return code is looked at, so that both returns below leave nothing behind.
    free_expr(e);
    if (rc == EXPR_ERR_UNDEFINED) {
        EXPECT_EQ(r, 7) << "an undecided result leaves the result alone";
        return kUndecided;
    }
    EXPECT_EQ(rc, EXPR_OK) << statement;
    return r;
}

TEST_F(Records, DefaultMachprioEvaluatesAgainstAMachineRecord) {
    RecordRef<WqCluster> c = WqConfigRecords::cluster();
    ASSERT_TRUE(c);
    // The fixture gives no MACHPRIO, which is why the text and the parsed expression checked next
    // are the built-in default.
    EXPECT_FALSE(c->configured("MACHPRIO"));
    EXPECT_EQ(s(c->machprio_text()), WqCluster::kDefaultMachprio);
    // The settings table documents the same default.
    const SettingDef* d = find_setting("MACHPRIO", kScopeConfig);
    ASSERT_NE(d, nullptr);
    EXPECT_NE(std::strstr(d->meaning, WqCluster::kDefaultMachprio), nullptr);
    EXPECT_EQ(s(expr_name(c->machprio())), "MACHPRIO");

    struct Case {
        double load;
        float prio;
    } cases[] = {{0.0, 0.0f}, {1.5, -1.5f}, {12.25, -12.25f}};
    // A third machine is used because its load gets overwritten in the loop; alpha's 0.25 is what
    // other cases rely on.
    WqMachine* gamma = WqConfigRecords::find_machine("gamma");
    ASSERT_NE(gamma, nullptr);
    for (const Case& k : cases) {
        gamma->set_load_average(k.load);
        // 99 is not a priority in the table, so an evaluation that returned EXPR_OK without
        // storing a value would be noticed.
        float prio = 99;
        EXPECT_EQ(evaluate_float(c->machprio(), &prio, gamma), EXPR_OK);
        EXPECT_FLOAT_EQ(prio, k.prio) << k.load;
        MachineExprContext ctx(gamma);
        int iprio = 99;
        EXPECT_EQ(evaluate_int(c->machprio(), &iprio, &ctx), EXPR_OK);
        // The integer form cuts towards zero, as the cast does: -1.5 becomes -1 and -12.25 becomes
        // -12. Rounding to the nearest integer would give -2 for the first and fail.
        EXPECT_EQ(iprio, static_cast<int>(k.prio));
    }
    int zero = 5;
    EXPECT_EQ(evaluate_int(c->sysprio(), &zero, gamma), EXPR_OK);
    EXPECT_EQ(zero, 0);
}

struct Requirement {
    const char* statement;
    int expected;  // 1, 0 or kUndecided
};

// Records already derives from ::testing::Test, so the parameter comes in through
// WithParamInterface; TestWithParam would add a second Test base.
class Requirements : public Records, public ::testing::WithParamInterface<Requirement> {};

TEST_P(Requirements, AgainstTheMachineRecord) {
    const Requirement& k = GetParam();
    EXPECT_EQ(decide(k.statement, alpha_), k.expected) << k.statement;
}

// Texts compare without case, since "linux" matches the reported "Linux", and a list matches when
// one member does. The last four cases fix the three-valued logic: undecided && true stays
// undecided, undecided && false is 0 (8192 is below 16384), and undecided || true is 1.
INSTANTIATE_TEST_SUITE_P(
    Alpha, Requirements,
    ::testing::Values(Requirement{"REQUIREMENTS = (Arch == \"x86_64\") && (OpSys == \"linux\")", 1},
                      Requirement{"REQUIREMENTS = (Memory >= 16384)", 0},
                      Requirement{"REQUIREMENTS = (Memory >= 4096) && (Disk > 50000)", 1},
                      Requirement{"REQUIREMENTS = (Feature == \"gpu\")", 1},
                      Requirement{"REQUIREMENTS = (Feature == \"fpga\")", 0},
                      Requirement{"REQUIREMENTS = (Pool == 2)", 1}, Requirement{"REQUIREMENTS = (Pool == {3, 4})", 0},
                      Requirement{"REQUIREMENTS = (Machine == {\"alpha.example.org\" \"beta.example.org\"})", 1},
                      Requirement{"REQUIREMENTS = (Cpus * Speed >= 12)", 1},
                      Requirement{"REQUIREMENTS = (LoadAvg < 0.5) && (KeyboardIdle > 60)", 1},
                      // A name no record answers cannot be decided ...
                      Requirement{"REQUIREMENTS = (Connectivity > 1)", kUndecided},
                      Requirement{"REQUIREMENTS = (Connectivity > 1) && (Feature == \"gpu\")", kUndecided},
                      // ... unless the other side decides.
                      Requirement{"REQUIREMENTS = (Connectivity > 1) && (Memory >= 16384)", 0},
                      Requirement{"REQUIREMENTS = (Connectivity > 1) || (Feature == \"gpu\")", 1}));

// An attribute that is known but has no reported value counts as undecided, not as an empty text
// that would make the comparison false. Beta's name and features come from the configuration, so
// they can be decided before it reports.
TEST_F(Records, UnreportedMachineTextsCannotBeDecided) {
    EXPECT_EQ(decide("REQUIREMENTS = (Arch == \"x86_64\")", beta_), kUndecided);
    EXPECT_EQ(decide("REQUIREMENTS = (Machine == \"beta.example.org\")", beta_), 1);
    EXPECT_EQ(decide("REQUIREMENTS = (Feature == \"linux\")", beta_), 1);  // configured, not reported
}

TEST_F(Records, ConfiguredTermsResolveThroughTheClusterMacros) {
    RecordRef<WqCluster> c = WqConfigRecords::cluster();
    ASSERT_TRUE(c);
    // LOW_LOAD is a term of the configuration and gets its meaning from the macros passed to
    // scan(). The limit it tests lies between the load of 0.25 here, which passes, and the 0.75
    // set next, which does not.
    EXPECT_EQ(decide("START = LOW_LOAD && (KeyboardIdle > 60)", alpha_, nullptr, nullptr, c->macros()), 1);
    alpha_->set_load_average(0.75);
    EXPECT_EQ(decide("START = LOW_LOAD", alpha_, nullptr, nullptr, c->macros()), 0);
    // Puts back the shared record's load. The next line needs it as well: with the load low again,
    // the undecided outcome can come only from the missing macros.
    alpha_->set_load_average(0.25);
    EXPECT_EQ(decide("START = LOW_LOAD", alpha_), kUndecided);  // without the configuration's terms
}

// ---- steps and jobs ---------------------------------------------------------------------

struct JobHolder {
    Job* job = new Job;
    JobHolder() {
        // The holder takes a counted reference under the label "test", and the destructor gives it
        // back under the same label. The steps added to the job are used through plain pointers,
        // so they must not be used after the holder is gone.
        job->get_ref("test");
        job->setCredential(new Credential("alice", 1000, "research", 100));
        job->setQueueTime(1000);
    }
    ~JobHolder() { job->rel_ref("test"); }
    // The code has the form of a wait status: an exit code sits in the second byte, so 1 << 8
    // reads as exit 1, while a plain 9 is signal 9. Without ranOn the step has no machine.
    Step* add(const char* name, int state, int code = 0, WqMachine* ranOn = nullptr) {
        Step* st = new Step;
        st->setName(name);
        st->setState(state);
        st->completionCode = code;
        if (ranOn) st->addMachine(ranOn);
        job->addStep(st);
        return st;
    }
};

TEST_F(Records, StepNamesWithPrioritiesFromTheStanzas) {
    JobHolder h;
    Step* st = h.add("run", Step::IDLE);
    auto* vars = new StepVars;
    vars->jobClass = "short";
    vars->group = "research";
    vars->userPriority = 70;
    st->setStepVars(vars);
    // This value answers UserSysprio until usePrioritiesFromConfig() is called; after that the
    // stanzas' priorities are used. The table below therefore expects 1, and the SYSPRIO sum does
    // not.
    st->userSysprio = 1;

    // QDate is the job's queue time less this second argument: 1000 - 400 = 600. The same 600 adds
    // 600 / 100 = 6 to the SYSPRIO sum.
    StepExprContext ctx(st, 400);
    struct Case {
        const char* text;
        int expected;
    } cases[] = {
        {"Class == \"short\"", 1}, {"Group == \"research\"", 1}, {"Owner == \"alice\"", 1},
        {"User == \"bob\"", 0},    {"UserPrio == 70", 1},        {"QDate == 600", 1},
        {"UserSysprio == 1", 1},   {"StepName == \"run\"", 1},   {"UserQueuedJobs == 0", kUndecided},
    };
    for (const Case& k : cases) {
        int r = 7;
        std::unique_ptr<ExprValue> v = eval_c(k.text, &ctx);
        // eval_c() reports "cannot tell" by returning null. The user's job counts have not been
        // set on the context at this point, so UserQueuedJobs has no answer yet.
        if (k.expected == kUndecided) {
            EXPECT_EQ(v, nullptr) << k.text;
            continue;
        }
        ASSERT_NE(v, nullptr) << k.text << ": " << scan_error();
        r = v->boolValue() ? 1 : 0;
        EXPECT_EQ(r, k.expected) << k.text;
    }
    // SYSPRIO with the user, group and class priorities of the stanzas.
    ctx.usePrioritiesFromConfig();
    ctx.setUserCounts(3, 1, 4);
    Expr* sysprio = scan("SYSPRIO = UserSysprio + GroupSysprio + ClassSysprio - UserRunningJobs + QDate / 100");
    ASSERT_NE(sysprio, nullptr);
    int prio = 0;
    EXPECT_EQ(evaluate_int(sysprio, &prio, &ctx), EXPR_OK);
    // The priorities add up to 62, less one running job and plus 6 from QDate, which makes 67.
    EXPECT_EQ(prio, 30 + 12 + 20 - 1 + 6);
    free_expr(sysprio);
    // decide() is given the step and not ctx, so the counts set on ctx above don't reach this
    // evaluation.
    EXPECT_EQ(decide("X = (UserQueuedJobs == 3) && (GroupQueuedJobs >= 0)", nullptr, st), kUndecided);
    // A count set to zero is a known value, unlike a count that was not set, so the group
    // comparison below can now be decided.
    ctx.setGroupCounts(0, 0, 0);
    std::unique_ptr<ExprValue> v = eval_c("(UserQueuedJobs == 3) && (GroupTotalJobs == 0)", &ctx);
    ASSERT_NE(v, nullptr);
    EXPECT_TRUE(v->boolValue());
}

struct Dependency {
    const char* statement;
    int expected;
};

class Dependencies : public Records, public ::testing::WithParamInterface<Dependency> {};

// A job whose steps ended in every way, or not yet.
TEST_P(Dependencies, ThroughTheJob) {
    JobHolder h;
    h.add("s1", Step::COMPLETED, 0, alpha_);  // exit 0
    h.add("s2", Step::COMPLETED, 1 << 8);     // exit 1
    Step* running = h.add("s3", Step::RUNNING);
    h.add("s4", Step::REMOVED, 0);
    h.add("s5", Step::NOT_RUN);
    h.add("s6", Step::COMPLETED, 9);  // killed by signal 9
    h.add("0", Step::COMPLETED, 0);   // no name an expression can use
    const Dependency& k = GetParam();
    EXPECT_EQ(decide(k.statement, nullptr, running, h.job), k.expected) << k.statement;
}

// A removed or not run step answers with CC_REMOVED or CC_NOTRUN in place of its stored code,
// which is 0 for both s4 and s5. For machine.<step>, a step that was not run gives an empty text,
// while the running s3 is undecided.
INSTANTIATE_TEST_SUITE_P(
    Steps, Dependencies,
    ::testing::Values(
        Dependency{"DEPENDENCY = (s1 == 0)", 1}, Dependency{"DEPENDENCY = (s1 != 0)", 0},
        Dependency{"DEPENDENCY = (s2 == 1)", 1}, Dependency{"DEPENDENCY = (s2 == 0)", 0},
        Dependency{"DEPENDENCY = (S1 == 0)", 1},  // names without case
        Dependency{"DEPENDENCY = (s3 == 0)", kUndecided}, Dependency{"DEPENDENCY = (s1 == 0) && (s3 == 0)", kUndecided},
        Dependency{"DEPENDENCY = (s2 == 0) && (s3 == 0)", 0}, Dependency{"DEPENDENCY = (s4 == CC_REMOVED)", 1},
        Dependency{"DEPENDENCY = (s5 == CC_NOTRUN)", 1}, Dependency{"DEPENDENCY = (s1 == 0) && (s5 != CC_NOTRUN)", 0},
        Dependency{"DEPENDENCY = (s6 == 9)", 1}, Dependency{"DEPENDENCY = (machine.s1 == \"alpha.example.org\")", 1},
        Dependency{"DEPENDENCY = (machine.s5 == \"\")", 1},
        Dependency{"DEPENDENCY = (machine.s3 == \"alpha.example.org\")", kUndecided},
        Dependency{"DEPENDENCY = (nosuch == 0)", kUndecided}));

TEST_F(Records, JobAttributesAndTheMachineOfAnEarlierStep) {
    JobHolder h;
    h.add("first", Step::COMPLETED, 0, alpha_);
    Step* second = h.add("second", Step::IDLE);
    // A step bound to the machine of an earlier step.
    EXPECT_EQ(decide("REQUIREMENTS = (Machine == machine.first)", alpha_, second, h.job), 1);
    // machine.first still names alpha, where the first step ran, so the same requirement rejects
    // beta.
    EXPECT_EQ(decide("REQUIREMENTS = (Machine == machine.first)", beta_, second, h.job), 0);
    // An attribute set on the context answers first.
    JobExprContext ctx(h.job);
    // The step "second" is idle and could not answer by itself, so a true result shows that the
    // value set here was used. "first" was not set and is still answered by the job's step.
    ctx.set("second", ExprValue::integer(3));
    Expr* e = scan("DEPENDENCY = (second == 3) && (first == 0)");
    ASSERT_NE(e, nullptr);
    int r = 0;
    EXPECT_EQ(evaluate_bool(e, &r, &ctx), EXPR_OK);
    EXPECT_EQ(r, 1);
    free_expr(e);
}

}  // namespace
