// A real central manager files every step on the queues its state calls
// for. With D_QUEUE on, the central manager logs the queues a step is on
// after each move between states; three steps are walked through the
// states a user and an administrator can bring about (running, suspended
// and resumed, vacated and placed again, removed while running; deferred,
// held and released, canceled; completed; each terminated at last), and
// every logged filing is checked against the state table: on each queue
// its state always puts a step on, on none that it never does, and no
// move reported as disagreeing with the table.
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "E2eTools.h"
#include "ThreeMachines.h"
#include "queues/StepStates.h"

namespace {

using namespace wqtest;
using wqe2e::ThreeMachines;

std::string gated_job(const std::string& dir, const std::string& name, const std::string& gate,
                      const std::string& extra = "") {
    return "# @ job_name = " + name + "\n# @ executable = " + dir + "/gate.sh\n# @ arguments = " + dir + "/" + gate +
           "\n# @ output = /dev/null\n# @ error = /dev/null\n# @ wall_clock_limit = 600\n" + extra + "# @ queue\n";
}

RunResult as_admin(ThreeMachines& t, const std::vector<std::string>& argv) {
    std::vector<std::string> full = argv;
    full[0] = command_program(argv[0]);
    return t.c->run(wqe2e::kFirst, full, Ms(60000));
}

struct Filing {
    int state;
    std::set<std::string> queues;
    std::string line;
};

// The central manager's filings of each step, in the order it logged them.
std::map<std::string, std::vector<Filing>> filings(const std::string& log) {
    static const std::regex line(R"(Step (\S+) state (\d+) \([^)]*\) is on queues: (.*))");
    std::map<std::string, std::vector<Filing>> out;
    std::istringstream in(log);
    for (std::string l; std::getline(in, l);) {
        std::smatch m;
        if (!std::regex_search(l, m, line)) continue;
        Filing f{std::stoi(m[2]), {}, l};
        std::istringstream names(m[3].str());
        for (std::string n; names >> n;)
            if (n != "-") f.queues.insert(n);
        out[m[1]].push_back(f);
    }
    return out;
}

TEST(StepQueues, EveryFilingOfARealStepIsOnTheQueuesOfTheStateTable) {
    ThreeMachines t;
    ASSERT_NO_FATAL_FAILURE(
        t.start({{"NEGOTIATOR_INTERVAL", "2"}, {"POLLING_FREQUENCY", "1"}, {"NEGOTIATOR_REMOVE_COMPLETED", "2"}},
                {{wqe2e::kFirst, {{"NEGOTIATOR_DEBUG", "D_NEGOTIATE D_FULLDEBUG D_QUEUE"}}}}));
    if (::testing::Test::IsSkipped()) return;
    const std::string dir = t.userDirs[0];
    const std::string cm = t.log(wqe2e::kFirst, Daemon::Negotiator);
    Process* master = t.masters[wqe2e::kFirst];
    ASSERT_NO_FATAL_FAILURE(t.writeUserFile(0, "gate.sh", wqe2e::kPidGate, 0755));
    ASSERT_NO_FATAL_FAILURE(t.writeUserFile(0, "open", ""));
    auto submit = [&](const std::string& name, const std::string& text) { return t.submitText(0, name, text); };
    auto terminated = [&](const std::string& step) {
        return t.c->waitForLog(cm, "Step " + step + " state 14 (Terminated) is on queues: -", master, Ms(120000));
    };

    // Running, suspended and resumed, vacated and placed again, removed.
    const std::string walked = submit("walked", gated_job(dir, "walked", "walked.open"));
    ASSERT_FALSE(walked.empty());
    const std::string a = walked + ".0";
    ASSERT_TRUE(wqe2e::wait_status(t, a, "Running"));
    RunResult r = as_admin(t, {"wqpreempt", "-m", "su", a});
    ASSERT_TRUE(r.status.exitedWith(0)) << r.describe();
    ASSERT_TRUE(wqe2e::wait_status(t, a, "Preempted"));
    r = as_admin(t, {"wqpreempt", "-r", a});
    ASSERT_TRUE(r.status.exitedWith(0)) << r.describe();
    ASSERT_TRUE(wqe2e::wait_status(t, a, "Running"));
    r = as_admin(t, {"wqpreempt", "-m", "vc", a});
    ASSERT_TRUE(r.status.exitedWith(0)) << r.describe();
    ASSERT_TRUE(t.c->waitForLog(cm, "Got JobVacated command for " + a, master, Ms(90000)));
    ASSERT_TRUE(wqe2e::wait_status(t, a, "Running"));
    r = t.command(0, {"wqcancel", a});
    ASSERT_TRUE(r.status.ok()) << r.describe();
    ASSERT_TRUE(t.waitForHistory({walked}, Ms(120000)));

    // Deferred, held, released to its date again, canceled.
    const std::string waiting = submit("waiting", gated_job(dir, "waiting", "open", "# @ startdate = 12/31/2037\n"));
    ASSERT_FALSE(waiting.empty());
    const std::string b = waiting + ".0";
    ASSERT_TRUE(wqe2e::wait_status(t, b, "Deferred"));
    r = t.command(0, {"wqhold", b});
    ASSERT_TRUE(r.status.ok()) << r.describe();
    ASSERT_TRUE(wqe2e::wait_status(t, b, "User Hold"));
    r = t.command(0, {"wqhold", "-r", b});
    ASSERT_TRUE(r.status.ok()) << r.describe();
    ASSERT_TRUE(wqe2e::wait_status(t, b, "Deferred"));
    r = t.command(0, {"wqcancel", b});
    ASSERT_TRUE(r.status.ok()) << r.describe();
    ASSERT_TRUE(t.waitForHistory({waiting}, Ms(120000)));

    // Run to its end.
    const std::string done = submit("done", gated_job(dir, "done", "open"));
    ASSERT_FALSE(done.empty());
    const std::string c = done + ".0";
    ASSERT_TRUE(t.waitForHistory({done}, Ms(120000)));

    for (const std::string& s : {a, b, c}) ASSERT_TRUE(terminated(s)) << s;

    using namespace step_states;
    // What the test knows of its steps: no reservation, no recovery path,
    // preempted by an administrator (the user's queue), a wall-clock limit
    // of each kind (the soft one is the hard one), timed by the default
    // scheduler through the queues.
    Facts facts;
    facts.hard_limit = facts.soft_limit = true;
    const std::string text = wqe2e::read_file(cm);
    EXPECT_EQ(text.find("its state calls for"), std::string::npos) << "a filing disagreed with the state table";
    const auto all = filings(text);
    const std::map<std::string, std::vector<int>> must_see = {
        {a,
         {Step::IDLE, Step::PENDING, Step::RUNNING, Step::PREEMPT_PENDING, Step::PREEMPTED, Step::RESUME_PENDING,
          Step::VACATE_PENDING, Step::REMOVE_PENDING, Step::TERMINATED}},
        {b, {Step::DEFERRED, Step::HOLD, Step::TERMINATED}},
        {c, {Step::IDLE, Step::PENDING, Step::RUNNING, Step::COMPLETED, Step::TERMINATED}},
    };
    for (const auto& [step, states] : must_see) {
        SCOPED_TRACE(step);
        auto it = all.find(step);
        ASSERT_NE(it, all.end());
        std::set<int> seen;
        for (const Filing& f : it->second) {
            seen.insert(f.state);
            ASSERT_TRUE(filed(f.state)) << f.line;
            for (int i = 0; i < kQueueCount; ++i) {
                const auto q = static_cast<Queue>(i);
                const bool on = f.queues.count(queue_name(q)) != 0;
                switch (member(f.state, q)) {
                    case Member::On:
                        EXPECT_TRUE(on) << queue_name(q) << ": " << f.line;
                        break;
                    case Member::Off:
                        EXPECT_FALSE(on) << queue_name(q) << ": " << f.line;
                        break;
                    case Member::If:
                        EXPECT_EQ(on, queue_condition(q, facts)) << queue_name(q) << ": " << f.line;
                        break;
                    case Member::May:
                    case Member::Kept:
                        break;
                }
            }
        }
        for (int st : states) EXPECT_EQ(seen.count(st), 1u) << Step::stateName(st);
        // Removed while running, the step ends Removed or Canceled.
        if (step == a) {
            EXPECT_TRUE(seen.count(Step::REMOVED) || seen.count(Step::CANCELED));
        }
    }
}

}  // namespace
