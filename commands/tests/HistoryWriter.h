// History files for the accounting commands' tests, written by the
// library's own writer: jobs of several users, groups and classes, with
// usage, dates and machines.
#pragma once

#include <string>
#include <vector>

namespace histtest {

struct JobSpec {
    int number = 0;
    std::string schedd = "sched.test";
    std::string user = "alice";
    std::string unixGroup = "staff";
    std::string group = "g1";
    std::string jobClass = "small";
    std::string account = "acct1";
    long long queued = 0;
    long long started = 0;  // 0: never ran
    long long completed = 0;
    int cpuSeconds = 0;
    std::vector<std::string> hosts;
};

// The n jobs of the standard run: users alice, bob, carol in turn, classes
// small and large alternating, groups g1/g2 by class, accounts by user,
// queued a minute apart from `base`, every tenth job never ran; job i
// used i CPU seconds.
std::vector<JobSpec> standard_run(int n, long long base, const std::string& schedd = "sched.test");

// Appends the jobs to the history file at path; false when one failed.
bool write_history(const std::string& path, const std::vector<JobSpec>& jobs);

}  // namespace histtest
