// The central manager killed with SIGKILL while steps run, wait and are
// placed (the master restarts it): once those steps have ended, 40 jobs of
// one second each run as fast as they did on the freshly started cluster,
// and every machine's counters and the class, user and group totals are
// back to 0 at the end (the central manager's own lines after each step
// gives back its machine say what they hold).
#include <signal.h>

#include <chrono>
#include <fstream>
#include <iostream>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ThreeMachines.h"

namespace {

using namespace wqtest;
using wqe2e::ThreeMachines;

constexpr int kShortJobs = 40;
constexpr int kStarters = 2;  // per machine: six in all
constexpr int kLongJobs = kStarters * 3 + 4;

std::string job_file(const std::string& name, const std::string& seconds) {
    return "# @ job_name   = " + name +
           "\n"
           "# @ executable = /bin/sleep\n"
           "# @ arguments  = " +
           seconds +
           "\n"
           "# @ output     = /dev/null\n"
           "# @ error      = /dev/null\n"
           "# @ queue\n";
}

// Submits `n` jobs of `file`; the ids wqsubmit reported.
std::vector<std::string> submit(ThreeMachines& t, const std::string& file, int n) {
    std::vector<std::string> jobs;
    for (int i = 0; i < n; ++i) {
        RunResult r = t.submit(0, file);
        const std::string job = submitted_job(r.out + r.err);
        EXPECT_TRUE(r.status.ok() && !job.empty()) << r.describe();
        if (!job.empty()) jobs.push_back(job);
    }
    return jobs;
}

// Seconds from the first submission of 40 short jobs to the last one's
// history record; -1 when they did not all end.
double short_round(ThreeMachines& t) {
    const auto t0 = std::chrono::steady_clock::now();
    std::vector<std::string> jobs = submit(t, "short.cmd", kShortJobs);
    if (static_cast<int>(jobs.size()) != kShortJobs) return -1;
    if (!t.waitForHistory(jobs, Ms(240000))) return -1;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The steps that are running now, by wqq.
int running_steps(ThreeMachines& t) {
    RunResult q = t.command(0, {"wqq"});
    int n = 0;
    for (const std::string& line : lines_with(q.out, "node1."))
        if (std::regex_search(line, std::regex(R"(\sR\s)"))) ++n;
    return n;
}

std::string read_all(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(CmRestart, AfterAKillOfTheCentralManagerShortJobsRunAsFastAndEveryCounterEndsAtZero) {
    ThreeMachines t;
    // A refused step is held back briefly, so that a fault shows as a
    // slowdown rather than as a wait of minutes. The restarted central
    // manager keeps a machine off its server path until a report of its
    // start daemon matches the steps it knows there; a report that passes
    // the news of a step's end is checked again at the next one, which
    // comes every two seconds here (by default only every two minutes).
    ASSERT_NO_FATAL_FAILURE(t.start({{"NEGOTIATOR_INTERVAL", "5"},
                                     {"NEGOTIATOR_REJECT_DEFER", "30"},
                                     {"POLLING_FREQUENCY", "1"},
                                     {"POLLS_PER_UPDATE", "2"},
                                     {"MAX_STARTERS", std::to_string(kStarters)}}));
    if (::testing::Test::IsSkipped()) return;
    ASSERT_NO_FATAL_FAILURE(t.writeUserFile(0, "short.cmd", job_file("short", "1")));
    ASSERT_NO_FATAL_FAILURE(t.writeUserFile(0, "long.cmd", job_file("long", "12")));

    const double fresh = short_round(t);
    ASSERT_GT(fresh, 0) << "the short jobs on the fresh cluster did not all end";

    // Every starter busy and more steps waiting, then the kill.
    std::vector<std::string> longs = submit(t, "long.cmd", kLongJobs);
    ASSERT_EQ(static_cast<int>(longs.size()), kLongJobs);
    ASSERT_TRUE(t.c->waitFor([&] { return running_steps(t) >= kStarters * 3; }, Ms(120000),
                             "every starter running a long step", t.masters[wqe2e::kFirst]));
    const std::vector<pid_t> cms = daemon_pids(*t.c, wqe2e::kFirst, "Negotiator");
    ASSERT_FALSE(cms.empty());
    ASSERT_EQ(::kill(cms.back(), SIGKILL), 0);
    ASSERT_TRUE(t.c->waitFor([&] { return daemon_pids(*t.c, wqe2e::kFirst, "Negotiator").size() > cms.size(); },
                             Ms(60000), "the master restarts the central manager", t.masters[wqe2e::kFirst]));
    ASSERT_TRUE(t.waitForHistory(longs, Ms(240000)));

    const double after = short_round(t);
    ASSERT_GT(after, 0) << "the short jobs after the restart did not all end";
    std::cout << "  40 one-second jobs: " << fresh << " s on the fresh cluster, " << after
              << " s after the central manager's restart" << std::endl;
    // The same work: within the noise of a loaded host, and far from a
    // refused step's hold.
    EXPECT_LT(after, fresh * 1.5 + 10) << "fresh " << fresh << " s";

    // Every machine's counters and every total end at 0, and none was ever
    // driven below it. The central manager may hear of the last step's end
    // after its history record is written: its last lines are waited for.
    struct Tally {
        std::map<std::string, std::string> last;  // machine: class, tasks and steps in use
        std::string totals;                       // class, user and group
        std::vector<std::string> below;           // lines with a count below 0
    };
    auto tally = [&] {
        Tally k;
        const std::string log = read_all(t.log(wqe2e::kFirst, Daemon::Negotiator));
        const std::regex machine_line(
            R"(after decrement on machine (\S+), runclass_rec->count=(-?\d+) tasks_running=(-?\d+) steps_running=(-?\d+))");
        for (auto it = std::sregex_iterator(log.begin(), log.end(), machine_line); it != std::sregex_iterator(); ++it) {
            const std::smatch& m = *it;
            k.last[m[1]] = m[2].str() + " " + m[3].str() + " " + m[4].str();
            if (std::stoi(m[2]) < 0 || std::stoi(m[3]) < 0 || std::stoi(m[4]) < 0) k.below.push_back(m[0]);
        }
        const std::regex totals_line(
            R"(after decrement, cur_total_tasks for class=(-?\d+) user=(-?\d+) group=(-?\d+))");
        for (auto it = std::sregex_iterator(log.begin(), log.end(), totals_line); it != std::sregex_iterator(); ++it) {
            k.totals = (*it)[1].str() + " " + (*it)[2].str() + " " + (*it)[3].str();
            if ((*it)[1].str().find('-') != std::string::npos) k.below.push_back((*it)[0]);
        }
        return k;
    };
    Tally seen;
    EXPECT_TRUE(t.c->waitFor(
        [&] {
            seen = tally();
            if (seen.last.size() != 3 || seen.totals != "0 0 0") return false;
            for (const auto& [machine, counts] : seen.last)
                if (counts != "0 0 0") return false;
            return true;
        },
        Ms(60000), "every counter back at 0", t.masters[wqe2e::kFirst]));
    for (const std::string& line : seen.below) ADD_FAILURE() << "a count below 0: " << line;
    EXPECT_EQ(seen.last.size(), 3u);
    for (const auto& [machine, counts] : seen.last) EXPECT_EQ(counts, "0 0 0") << machine;
    EXPECT_EQ(seen.totals, "0 0 0");
}

}  // namespace
