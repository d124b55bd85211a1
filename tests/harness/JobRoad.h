// What a test of the whole road of a job needs beyond the cluster: a master
// on each machine that starts its daemons, plain users who submit jobs and
// run commands, and the history file read back record by record.
//
//   wqtest::Cluster c(spec);                      // ACCT = A_ON for history
//   WQ_START_MUNGE(c);
//   ASSERT_TRUE(wqtest::start_masters(c, {"node1", "node2"}, &masters, &why)) << why;
//   wqtest::TestUser alice("wqa");                // skips unless root
//   ASSERT_TRUE(alice.ok()) << alice.error();
//   wqtest::RunResult r = wqtest::run_as(c, alice, "node1", {wqtest::command_program("wqsubmit"), "job.cmd"},
//                                        alice_dir);
//   std::string job = wqtest::submitted_job(r);   // "node1.1"
//   std::vector<wqtest::HistoryJob> done = wqtest::read_history(c.dirs("node1").spool + "/history");
#pragma once

#include <sys/types.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "Cluster.h"
#include "Process.h"

namespace wqtest {

// ---- plain users -------------------------------------------------------------------
// A user (with a group of its own) made for one test with useradd, named
// `prefix` plus this process's pid and a count, without a home directory;
// removed again (userdel, groupdel) when destroyed. Needs root: ok() is
// false otherwise, and error() says so.
class TestUser {
public:
    explicit TestUser(const std::string& prefix);
    ~TestUser();
    TestUser(const TestUser&) = delete;
    TestUser& operator=(const TestUser&) = delete;

    bool ok() const { return error_.empty(); }
    const std::string& error() const { return error_; }
    const std::string& name() const { return name_; }
    uid_t uid() const { return uid_; }
    gid_t gid() const { return gid_; }

private:
    std::string name_;
    uid_t uid_ = 0;
    gid_t gid_ = 0;
    bool madeGroup_ = false;
    bool madeUser_ = false;
    std::string error_;
};

bool running_as_root();

// Makes `path` (and its missing parents, mode 0755) a directory owned by
// the user, mode 0755: where the user submits from and the job writes.
bool make_user_dir(const TestUser& u, const std::string& path, std::string* why = nullptr);

// The build's user command `name` ("wqsubmit", "wqq", ...).
std::string command_program(const std::string& name);

// Runs a command as the user (its uid, gid and groups; setpriv, no shell)
// in `cwd`, with the cluster's environment for `machine`. The outputs are
// kept under the cluster's out directory.
RunResult run_as(Cluster& c, const TestUser& u, const std::string& machine, const std::vector<std::string>& argv,
                 const std::string& cwd, Ms timeout = Ms(60000), const std::vector<std::string>& extraEnv = {});

// The job identifier ("node1.12") wqsubmit's output says was submitted;
// empty when it says no such thing.
std::string submitted_job(const std::string& output);

// ---- the masters ----------------------------------------------------------------------
// Links the master, the daemons, the starter and wqcheckpriv of the build into the
// cluster's RELEASEDIR/bin, where the master and the start daemon find
// them.
bool link_daemons(Cluster& c, std::string* why = nullptr);
// Links the programs (once), then starts a Waveq_master on each machine in
// the order given and waits until it has started every daemon its machine
// runs (its "<Daemon> started, pid = " lines) and its ports listen. The
// first machine is meant to be the central manager's.
// Each machine's master goes into `masters` (when given).
bool start_masters(Cluster& c, const std::vector<std::string>& machines, std::map<std::string, Process*>* masters,
                   std::string* why = nullptr);
// The pids a master logged for one of its daemons ("Schedd", "Negotiator",
// "Startd"), oldest first.
std::vector<pid_t> daemon_pids(const Cluster& c, const std::string& machine, const std::string& daemon);

// ---- the history file -----------------------------------------------------------------
struct HistoryStep {
    std::string id;  // "node1.3.0"
    std::string name;
    int state = -1;
    std::string stateName;   // "Completed", "Not Run", ...
    int completionCode = 0;  // the wait status of the step's task
    // The exit status of the task; -1 when it did not exit normally.
    int exitStatus() const;
};
struct HistoryJob {
    std::string id;  // "node1.3"
    std::string name;
    std::string owner;
    std::vector<HistoryStep> steps;
};
// Registers the cluster's machines in the test process, so that the steps'
// machine lists read back from the history file keep their entries (an
// unknown machine's entry is dropped with a log line each time).
void know_machines(const Cluster& c);
// Every record of a job history file, in order. `damaged` (when given) is
// set when a record could not be read (the ones before it are returned).
std::vector<HistoryJob> read_history(const std::string& path, bool* damaged = nullptr);
// How many records each job has.
std::map<std::string, int> history_counts(const std::vector<HistoryJob>& jobs);

// ---- the step events -----------------------------------------------------------------
// The step events in the log files of every machine of the cluster (the
// starters' files too): "EVENT step <id> <event> ..." lines, for each step
// the events seen ("submitted", "placed", ...; docs/events.md).
std::map<std::string, std::set<std::string>> step_events(const Cluster& c);

// ---- command output -------------------------------------------------------------------
// The lines of `output` that contain `text`.
std::vector<std::string> lines_with(const std::string& output, const std::string& text);

}  // namespace wqtest
