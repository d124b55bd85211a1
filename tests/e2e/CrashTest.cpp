// Short jobs run on three machines while the schedule daemon, the central
// manager, one start daemon and some starters are killed with SIGKILL, each
// at a moment drawn from a seed (the masters restart the daemons). In the
// end every job wqsubmit reported submitted has exactly one history record,
// no record is written twice, and no step is left running or queued. Five
// seeds in one run; WQ_E2E_SEED sets the first (each round prints its own).
#include <dirent.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <iostream>
#include <iterator>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ThreeMachines.h"

namespace {

using namespace wqtest;
using wqe2e::ThreeMachines;

constexpr int kJobs = 300;
constexpr int kSubmitters = 4;
constexpr int kRounds = 5;
constexpr int kStarterKills = 3;

std::string read_file(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A process's parent and whether it has children, from /proc.
struct ProcInfo {
    pid_t pid = 0;
    pid_t ppid = 0;
    std::string comm;
};

std::vector<ProcInfo> processes() {
    std::vector<ProcInfo> out;
    DIR* d = ::opendir("/proc");
    if (!d) return out;
    while (dirent* e = ::readdir(d)) {
        const pid_t pid = static_cast<pid_t>(std::atol(e->d_name));
        if (pid <= 0) continue;
        const std::string stat = read_file("/proc/" + std::string(e->d_name) + "/stat");
        const size_t open = stat.find('('), close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos || close + 4 >= stat.size()) continue;
        ProcInfo p;
        p.pid = pid;
        p.comm = stat.substr(open + 1, close - open - 1);
        p.ppid = static_cast<pid_t>(std::atol(stat.c_str() + close + 4));
        out.push_back(p);
    }
    ::closedir(d);
    return out;
}

// The starters of the cluster's start daemons; those running a task first.
std::vector<pid_t> starters(const ThreeMachines& t) {
    std::set<pid_t> startds;
    for (const char* m : wqe2e::kMachines)
        for (pid_t p : daemon_pids(*t.c, m, "Startd")) startds.insert(p);
    std::vector<ProcInfo> all = processes();
    std::vector<pid_t> busy, idle;
    for (const ProcInfo& p : all) {
        if (p.comm != "Waveq_starter" || !startds.count(p.ppid)) continue;
        bool parent = std::any_of(all.begin(), all.end(), [&](const ProcInfo& q) { return q.ppid == p.pid; });
        (parent ? busy : idle).push_back(p.pid);
    }
    busy.insert(busy.end(), idle.begin(), idle.end());
    return busy;
}

struct Kill {
    std::string what;  // "Schedd", "Negotiator", "Startd", "starter"
    std::string machine;
    int at;  // the progress (jobs submitted plus history records) it waits for
};

// One round: the cluster, 300 jobs from four submitters, the kills of the
// seed, the end.
void crash_round(unsigned seed) {
    std::mt19937 rng(seed);
    ThreeMachines t;
    // Short intervals: a rejected step is placed again within seconds.
    ASSERT_NO_FATAL_FAILURE(t.start({{"NEGOTIATOR_INTERVAL", "5"}, {"NEGOTIATOR_REJECT_DEFER", "5"}}));
    if (::testing::Test::IsSkipped()) return;
    for (int u = 0; u < 2; ++u)
        ASSERT_NO_FATAL_FAILURE(t.writeUserFile(u, "short.cmd",
                                                "# @ job_name   = short\n"
                                                "# @ executable = /bin/true\n"
                                                "# @ output     = /dev/null\n"
                                                "# @ error      = /dev/null\n"
                                                "# @ queue\n"));

    std::vector<Kill> kills = {{"Schedd", wqe2e::kFirst, 0},
                               {"Negotiator", wqe2e::kFirst, 0},
                               {"Startd", wqe2e::kMachines[std::uniform_int_distribution<int>(0, 2)(rng)], 0}};
    for (int i = 0; i < kStarterKills; ++i) kills.push_back({"starter", "", 0});
    std::uniform_int_distribution<int> moment(kJobs / 10, kJobs * 3 / 2);
    for (Kill& k : kills) k.at = moment(rng);
    std::sort(kills.begin(), kills.end(), [](const Kill& a, const Kill& b) { return a.at < b.at; });

    std::mutex mu;
    std::vector<std::string> submitted;
    std::vector<std::string> refused;  // what wqsubmit said when it did not submit
    std::atomic<int> nSubmitted{0}, nTried{0};
    std::vector<std::thread> submitters;
    for (int s = 0; s < kSubmitters; ++s) {
        submitters.emplace_back([&, s] {
            for (int i = s; i < kJobs; i += kSubmitters) {
                RunResult r = t.submit(i % 2, "short.cmd");
                const std::string job = submitted_job(r.out + r.err);
                std::lock_guard<std::mutex> l(mu);
                if (r.status.ok() && !job.empty()) {
                    submitted.push_back(job);
                    ++nSubmitted;
                } else {
                    refused.push_back(r.describe());
                }
                ++nTried;
            }
        });
    }
    auto records = [&] { return static_cast<int>(read_history(t.history()).size()); };
    auto progress = [&] { return nTried.load() + records(); };

    bool stalled = false;
    // Whatever throws here must not leave the submitters' threads unjoined
    // (that aborts the whole run without a word).
    try {
        for (const Kill& k : kills) {
            ::testing::AssertionResult reached = t.c->waitFor([&] { return progress() >= k.at || nTried == kJobs; },
                                                              Ms(240000), "progress " + std::to_string(k.at));
            if (!reached) {
                ADD_FAILURE() << "the jobs stalled before the kill of the " << k.what << ": " << reached.message();
                stalled = true;
                break;
            }
            if (k.what == "starter") {
                std::vector<pid_t> s = starters(t);
                if (!s.empty()) {
                    std::cout << "  kill starter " << s.front() << " at progress " << progress() << std::endl;
                    ::kill(s.front(), SIGKILL);
                }
                continue;
            }
            const size_t before = daemon_pids(*t.c, k.machine, k.what).size();
            const pid_t victim = daemon_pids(*t.c, k.machine, k.what).back();
            std::cout << "  kill " << k.what << " " << victim << " on " << k.machine << " at progress " << progress()
                      << std::endl;
            if (::kill(victim, SIGKILL) != 0) {
                ADD_FAILURE() << "cannot kill " << victim;
                stalled = true;
                break;
            }
            ::testing::AssertionResult again =
                t.c->waitFor([&] { return daemon_pids(*t.c, k.machine, k.what).size() > before; }, Ms(60000),
                             "the master restarts the " + k.what, t.masters[k.machine]);
            if (!again) {
                ADD_FAILURE() << again.message();
                stalled = true;
                break;
            }
        }
    } catch (const std::exception& e) {
        ADD_FAILURE() << "the kills stopped: " << e.what();
        stalled = true;
    }
    for (std::thread& th : submitters) th.join();
    if (stalled) return;
    std::cout << "  " << nSubmitted << " of " << kJobs << " jobs submitted" << std::endl;
    ASSERT_GT(nSubmitted.load(), 0) << (refused.empty() ? "" : refused.front());

    EXPECT_TRUE(t.waitForHistory(submitted, Ms(240000)));
    // No step is left running or queued.
    RunResult last;
    EXPECT_TRUE(t.c->waitFor(
        [&] {
            last = t.command(0, {"wqq"});
            return last.out.find("There is currently no job status to report") != std::string::npos;
        },
        Ms(60000), "an empty queue"))
        << last.describe();

    t.c->stopAll();
    bool damaged = false;
    std::map<std::string, int> counts = history_counts(read_history(t.history(), &damaged));
    EXPECT_FALSE(damaged);
    for (const std::string& j : submitted) EXPECT_EQ(counts[j], 1) << j << " has " << counts[j] << " history records";
    for (const auto& [job, n] : counts) EXPECT_LE(n, 1) << job << " has " << n << " history records";
}

TEST(Crash, EveryJobSubmittedHasOneHistoryRecordWhileDaemonsAndStartersAreKilled) {
    unsigned first = std::random_device{}();
    if (const char* s = std::getenv("WQ_E2E_SEED")) first = static_cast<unsigned>(std::strtoul(s, nullptr, 10));
    for (int r = 0; r < kRounds; ++r) {
        const unsigned seed = first + static_cast<unsigned>(r);
        // Flushed at once: an abort must not lose which round and kill it was.
        std::cout << "crash round " << r + 1 << " of " << kRounds << ", seed " << seed << std::endl;
        SCOPED_TRACE("seed " + std::to_string(seed) + " (WQ_E2E_SEED=" + std::to_string(seed) + " repeats it)");
        crash_round(seed);
        if (::testing::Test::IsSkipped() || ::testing::Test::HasFailure()) return;
    }
}

}  // namespace
