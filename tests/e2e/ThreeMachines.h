// The cluster both road tests run on: three machines on loopback, node1
// (127.0.0.2) with the central manager, the schedule daemon and a start
// daemon, node2 and node3 with a start daemon each, a master on every
// machine starting them; job accounting on, so each job that leaves the
// system gets its history record. Two plain users submit from directories
// of their own.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Cluster.h"
#include "JobRoad.h"

namespace wqe2e {

using wqtest::Ms;

inline constexpr const char* kMachines[] = {"node1", "node2", "node3"};
inline constexpr const char* kFirst = "node1";

// Whether a command's output (standard output or error) holds `text`.
inline bool has(const wqtest::RunResult& r, const std::string& text) {
    return (r.out + r.err).find(text) != std::string::npos;
}

struct ThreeMachines {
    // Declared before the cluster, so that they are removed after every
    // process of theirs has been stopped.
    std::unique_ptr<wqtest::TestUser> users[2];
    std::string userDirs[2];
    std::unique_ptr<wqtest::Cluster> c;
    std::map<std::string, wqtest::Process*> masters;

    // Makes the users, the cluster (`config` added to its configuration),
    // munged and the masters; waits until the central manager knows all
    // three machines and the schedule daemon. Fatal failures (and skips
    // without root or munged) end the calling test's setup. `machines`
    // adds lines to the named machines' stanzas; `stanzas` are written
    // after them (classes, users, groups).
    void start(const wqtest::Keywords& config = {}, const std::map<std::string, wqtest::Keywords>& machines = {},
               const std::vector<wqtest::StanzaSpec>& stanzas = {});

    std::string history() const { return c->dirs(kFirst).spool + "/history"; }
    std::string log(const std::string& machine, wqtest::Daemon d) const { return c->logPath(machine, d); }
    // Writes `text` into the user's directory as `name` (mode `mode`), owned by the user.
    void writeUserFile(int user, const std::string& name, const std::string& text, int mode = 0644);
    // wqsubmit as the user, in the user's directory.
    // `extraEnv` is added to its environment (Cluster::fromAddress, say).
    wqtest::RunResult submit(int user, const std::string& jobFile, Ms timeout = Ms(60000),
                             const std::vector<std::string>& extraEnv = {});
    // Writes `text` as `name`.cmd in the user's directory and submits it
    // as the user: the job's identifier, "" (with a test failure) when it
    // was not submitted.
    std::string submitText(int user, const std::string& name, const std::string& text);
    // A command (wqq, wqstatus) as the user.
    wqtest::RunResult command(int user, const std::vector<std::string>& argv, Ms timeout = Ms(60000),
                              const std::vector<std::string>& extraEnv = {});
    // Waits until the history file holds a record of every job of `jobs`;
    // `watch` (the first master) failing ends the wait early.
    ::testing::AssertionResult waitForHistory(const std::vector<std::string>& jobs, Ms timeout);
};

// The status `wqq -l` shows for the step ("" when it shows none), asked as
// the first user.
std::string status_of(ThreeMachines& t, const std::string& step);
// Until that status begins with `prefix`.
::testing::AssertionResult wait_status(ThreeMachines& t, const std::string& step, const std::string& prefix,
                                       Ms timeout = Ms(60000));

}  // namespace wqe2e
