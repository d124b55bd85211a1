// Waits on the state the daemons report instead of on their log lines:
// a step's state (and priority and flags) as a daemon's query answer gives
// it through the library's query calls, and the records of a history
// file. Neither depends on the order in which threads or daemons log.
//
//   ASSERT_TRUE(wqtest::wait_for_step_state(c, "node1", wqtest::QueryFrom::CentralManager, "node1.1.0",
//                                           Step::IDLE, Ms(30000), cm));
//   ASSERT_TRUE(wqtest::wait_for_history(c.dirs("node1").spool + "/history", {"node1.1.0"}, Ms(60000)));
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Cluster.h"
#include "JobRoad.h"
#include "Process.h"

namespace wqtest {

// Which daemon answers: the central manager, or the machine's schedule
// daemon.
enum class QueryFrom { CentralManager, Schedd };

struct QueriedStep {
    std::string id;  // "node1.3.0"
    int state = -1;
    std::string stateName;  // "Idle", "Running", ...
    int prio = 0;           // the user priority (the job command file's user_priority)
    unsigned flags = 0;     // the step's flag word
    long long start = 0;    // when the step's start began to run (0: not yet)
};

// The build's query program (wqtestquery).
std::string query_program();

// Asks the daemon for every job through the library's query calls, run
// as a command of `machine` with the cluster's settings. False (the reason
// in `why`) when the program failed or the daemon's answer did not come.
bool query_steps(Cluster& c, const std::string& machine, QueryFrom from, std::map<std::string, QueriedStep>* steps,
                 std::string* why = nullptr);

// Asks again and again until the daemon's answer has `step` and `holds`
// is true of it; the failure names `what` and the last answer. Fails early
// when `watch` ends.
::testing::AssertionResult wait_for_step(Cluster& c, const std::string& machine, QueryFrom from,
                                         const std::string& step, const std::function<bool(const QueriedStep&)>& holds,
                                         const std::string& what, Ms timeout = Ms(30000), Process* watch = nullptr);
// The same for a step in `state` (a Step::StepState).
::testing::AssertionResult wait_for_step_state(Cluster& c, const std::string& machine, QueryFrom from,
                                               const std::string& step, int state, Ms timeout = Ms(30000),
                                               Process* watch = nullptr);

// Waits until the history file at `path` holds a record of each step of
// `steps` (identifiers "node1.3.0"), in whatever order they were written;
// the records read go into `jobs` (when given). Fails early when `watch`
// ends.
::testing::AssertionResult wait_for_history(const std::string& path, const std::vector<std::string>& steps,
                                            Ms timeout = Ms(60000), Process* watch = nullptr,
                                            std::vector<HistoryJob>* jobs = nullptr);

}  // namespace wqtest
