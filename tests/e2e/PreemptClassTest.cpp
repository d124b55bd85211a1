// Preemption between classes under the backfill scheduler, on four
// machines of one initiator each, every daemon real (a master on each
// machine). Four steps of class `low` fill the cluster; a step of class
// `high` on two machines arrives.
//
// By rule (PREEMPT_CLASS of `high` naming `low` with a method): the central
// manager preempts two of the `low` steps by that method, and only two,
// and starts the `high` step on their machines. Suspended or vacated,
// each victim runs again once the `high` step has ended and then
// finishes; removed, it ends. Every job is once in the history, the
// victims' records after the `high` step's unless they were removed.
//
// By hand (no rule): an administrator's wqpreempt does the same to one
// `low` step, and a `high` step of one machine starts on its machine; a
// suspended one is resumed by wqpreempt -r and finishes.
//
// Suspension needs machines that can suspend a step: the suspending rows
// have their machines report that operating system.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Cluster.h"
#include "E2eTools.h"
#include "JobRoad.h"

namespace {

using namespace wqtest;

constexpr const char* kMachines[] = {"node1", "node2", "node3", "node4"};
constexpr const char* kFirst = "node1";

// A step that runs until the file $1 appears (about fifteen minutes at
// most: a low step that was never preempted must still run when its
// vacated or suspended neighbours come back, however long a loaded machine
// takes over the preemption and the high step; its wall clock limit is
// longer still).
constexpr const char* kGate =
    "#!/bin/sh\nn=0\nwhile [ ! -e \"$1\" ] && [ $n -lt 9000 ]; do sleep 0.1; n=$((n + 1)); done\n";

struct Method {
    const char* name;  // in PREEMPT_CLASS
    const char* word;  // wqpreempt -m
    bool comesBack;    // the victim runs again after the high step
    // What wqq -l says of a victim once its preemption is reported
    // (alternatives split by |; a removed step may have left the queue).
    const char* victimStatus;
};

bool is_victim(const Method& m, const std::string& status) {
    const std::string all = m.victimStatus;
    size_t at = 0;
    while (at <= all.size()) {
        const size_t bar = std::min(all.find('|', at), all.size());
        const std::string one = all.substr(at, bar - at);
        if (one.empty() ? status.empty() : status.rfind(one, 0) == 0) return true;
        at = bar + 1;
    }
    return false;
}

class PreemptClass : public ::testing::TestWithParam<Method> {
protected:
    // `rule`: the high class's PREEMPT_CLASS text, or empty for none.
    void start(const std::string& rule) {
        if (!running_as_root()) GTEST_SKIP() << "the jobs' owner is a plain user: root is needed to make it";
        const Method& m = GetParam();
        user_ = std::make_unique<TestUser>("wqpc");
        ASSERT_TRUE(user_->ok()) << user_->error();
        ClusterSpec spec;
        const Keywords debug = {{"SCHEDD_DEBUG", "D_SCHEDD D_FULLDEBUG"},
                                {"NEGOTIATOR_DEBUG", "D_NEGOTIATE D_FULLDEBUG"},
                                {"STARTD_DEBUG", "D_STARTD"}};
        const char* addresses[] = {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"};
        for (int i = 0; i < 4; ++i) spec.machine(kMachines[i], addresses[i], i == 0 ? "true" : "", debug);
        for (MachineSpec& ms : spec.machines) {
            ms.schedd = ms.name == kFirst;
            ms.keywords.emplace_back("CLASS", "low(1) high(1)");
            if (std::string(m.name) == "SUSPEND") ms.keywords.emplace_back("OPSYS", "OVX");
        }
        spec.stanza("low", "class", {{"priority", "0"}});
        spec.stanza("high", "class", {{"priority", "100"}});
        spec.set("ACCT", "A_ON");
        spec.set("SCHEDULER_TYPE", "BACKFILL");
        spec.set("MAX_STARTERS", "1");
        spec.set("SYSPRIO", "ClassSysprio");
        spec.set("NEGOTIATOR_INTERVAL", "5");
        if (!rule.empty()) spec.set("PREEMPT_CLASS[high]", rule);
        c_ = std::make_unique<Cluster>(spec);
        ASSERT_TRUE(c_->ok()) << c_->error();
        know_machines(*c_);
        dir_ = c_->dir() + "/home/" + user_->name();
        std::string why;
        ASSERT_TRUE(make_user_dir(*user_, dir_, &why)) << why;
        WQ_START_MUNGE(*c_);
        ASSERT_TRUE(
            start_masters(*c_, std::vector<std::string>(std::begin(kMachines), std::end(kMachines)), &masters_, &why))
            << why;
        const std::string cm = c_->logPath(kFirst, Daemon::Negotiator);
        for (const char* mach : kMachines)
            ASSERT_TRUE(
                c_->waitForLog(cm, std::string("Startd on machine ") + mach + " is up", masters_[kFirst], Ms(60000)));
        ASSERT_TRUE(c_->waitForLog(cm, "Schedd on machine node1 is up", masters_[kFirst], Ms(60000)));
        // The schedule daemon's record of its machine leaves the operating
        // system its start daemon reported.
        if (std::string(m.name) == "SUSPEND") {
            RunResult r = c_->run(kFirst, {command_program("wqstatus"), "-l", kFirst}, Ms(60000));
            ASSERT_TRUE(r.status.exitedWith(0)) << r.describe();
            EXPECT_FALSE(lines_with(r.out, "OpSys               = OVX").empty()) << r.describe();
        }
        writeFile("gate.sh", kGate, 0755);
    }

    void writeFile(const std::string& name, const std::string& text, int mode = 0644) {
        ASSERT_EQ(wqe2e::write_owned(dir_ + "/" + name, text, mode, user_->uid(), user_->gid()), "");
    }
    void open(const std::string& gate) { std::ofstream(dir_ + "/" + gate) << "x"; }

    // A step of class `cls` on `nodes` machines that runs until `gate` is opened.
    std::string submit(const std::string& name, const std::string& cls, int nodes, const std::string& gate) {
        std::string jcf = "# @ job_name = " + name + "\n# @ class = " + cls + "\n";
        if (nodes > 1) jcf += "# @ job_type = parallel\n# @ node = " + std::to_string(nodes) + "\n";
        jcf += "# @ wall_clock_limit = 1800\n# @ executable = " + dir_ + "/gate.sh\n# @ arguments = " + dir_ + "/" +
               gate + "\n# @ output = /dev/null\n# @ error = /dev/null\n# @ queue\n";
        writeFile(name + ".cmd", jcf);
        RunResult r = run_as(*c_, *user_, kFirst, {command_program("wqsubmit"), name + ".cmd"}, dir_);
        const std::string job = submitted_job(r.out + r.err);
        EXPECT_TRUE(r.status.ok() && !job.empty()) << r.describe();
        return job.empty() ? "" : job + ".0";
    }

    std::string status(const std::string& step) {
        RunResult r = run_as(*c_, *user_, kFirst, {command_program("wqq"), "-l", step}, dir_);
        for (const std::string& l : lines_with(r.out, "             Status: ")) return l.substr(l.find(':') + 2);
        return "";
    }
    static bool starts(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

    // Waits until `pred` holds of the low steps' statuses.
    ::testing::AssertionResult waitLow(const std::function<bool(const std::vector<std::string>&)>& pred,
                                       const char* what, std::vector<std::string>* seen, Ms timeout = Ms(180000)) {
        return c_->waitFor(
            [&] {
                seen->clear();
                for (const std::string& s : low_) seen->push_back(status(s));
                return pred(*seen);
            },
            timeout, what, masters_[kFirst]);
    }
    static int count(const std::vector<std::string>& v, const std::string& prefix) {
        return static_cast<int>(
            std::count_if(v.begin(), v.end(), [&](const std::string& s) { return starts(s, prefix); }));
    }
    static std::string joined(const std::vector<std::string>& v) {
        std::string out;
        for (const std::string& s : v) out += "[" + s + "] ";
        return out;
    }

    ::testing::AssertionResult waitRunning(const std::string& step) {
        return c_->waitFor([&] { return starts(status(step), "Running"); }, Ms(180000), (step + " running").c_str(),
                           masters_[kFirst]);
    }

    std::vector<std::string> historySteps() {
        std::vector<std::string> out;
        for (const HistoryJob& j : read_history(c_->dirs(kFirst).spool + "/history"))
            for (const HistoryStep& s : j.steps) out.push_back(s.id);
        return out;
    }
    ::testing::AssertionResult inHistory(const std::vector<std::string>& steps, Ms timeout) {
        return c_->waitFor(
            [&] {
                const std::vector<std::string> h = historySteps();
                for (const std::string& s : steps)
                    if (std::find(h.begin(), h.end(), s) == h.end()) return false;
                return true;
            },
            timeout, "the history records", masters_[kFirst]);
    }

    // Four low steps running, one on each machine.
    void fillWithLow() {
        for (int i = 0; i < 4; ++i) low_.push_back(submit("low" + std::to_string(i), "low", 1, "low.open"));
        for (const std::string& s : low_) {
            ASSERT_FALSE(s.empty());
            ASSERT_TRUE(waitRunning(s)) << status(s);
        }
    }

    // The end: the high step ends, then the victims come back (or stay
    // removed); the low steps finish; every job once in the history.
    void finish(const std::string& high, const std::vector<std::string>& victims, bool resumeByHand) {
        const Method& m = GetParam();
        open("high.open");
        ASSERT_TRUE(inHistory({high}, Ms(180000))) << status(high);
        if (resumeByHand) {
            for (const std::string& v : victims) {
                RunResult r = c_->run(kFirst, {command_program("wqpreempt"), "-r", v}, Ms(60000));
                ASSERT_TRUE(r.status.exitedWith(0)) << r.describe();
            }
        }
        std::vector<std::string> seen;
        if (m.comesBack) {
            ASSERT_TRUE(waitLow([](const std::vector<std::string>& v) { return count(v, "Running") == 4; },
                                "every low step running again", &seen))
                << joined(seen);
        }
        open("low.open");
        std::vector<std::string> all = low_;
        all.push_back(high);
        ASSERT_TRUE(inHistory(all, Ms(120000)));
        bool damaged = false;
        const std::map<std::string, int> counts =
            history_counts(read_history(c_->dirs(kFirst).spool + "/history", &damaged));
        EXPECT_FALSE(damaged);
        for (const std::string& s : all) {
            const std::string job = s.substr(0, s.rfind('.'));
            EXPECT_EQ(counts.count(job) ? counts.at(job) : 0, 1) << job;
        }
        // Every machine runs OVX: no step was started as one that cannot
        // be suspended.
        if (std::string(m.name) == "SUSPEND") {
            std::ifstream in(c_->logPath(kFirst, Daemon::Negotiator));
            const std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            EXPECT_EQ(log.find("marked non-suspendable"), std::string::npos);
        }
        const std::vector<std::string> h = historySteps();
        auto at = [&h](const std::string& s) { return std::find(h.begin(), h.end(), s) - h.begin(); };
        for (const std::string& v : victims) {
            if (m.comesBack) {
                EXPECT_GT(at(v), at(high)) << v << " finished before the step that preempted it";
            } else {
                EXPECT_LT(at(v), at(high)) << v << " was not removed";
            }
        }
    }

    std::unique_ptr<TestUser> user_;
    std::string dir_;
    std::unique_ptr<Cluster> c_;
    std::map<std::string, Process*> masters_;
    std::vector<std::string> low_;
};

TEST_P(PreemptClass, AHighStepPreemptsEnoughLowStepsByTheRulesMethodAndEachComesBackAfter) {
    const Method& m = GetParam();
    ASSERT_NO_FATAL_FAILURE(start(std::string("ALL:") + m.name + " { low }"));
    if (::testing::Test::IsSkipped()) return;
    ASSERT_NO_FATAL_FAILURE(fillWithLow());

    const std::string high = submit("high", "high", 2, "high.open");
    ASSERT_FALSE(high.empty());
    ASSERT_TRUE(waitRunning(high)) << status(high);
    // Two machines were needed: two low steps went, two still run.
    std::vector<std::string> seen;
    ASSERT_TRUE(waitLow(
        [&](const std::vector<std::string>& v) {
            return count(v, "Running") == 2 &&
                   std::count_if(v.begin(), v.end(), [&](const std::string& st) { return is_victim(m, st); }) == 2;
        },
        "two low steps preempted, two running", &seen))
        << joined(seen);
    std::vector<std::string> victims;
    for (size_t i = 0; i < low_.size(); ++i)
        if (is_victim(m, seen[i])) victims.push_back(low_[i]);
    ASSERT_EQ(victims.size(), 2u);
    const std::string cm = c_->logPath(kFirst, Daemon::Negotiator);
    for (const std::string& v : victims)
        EXPECT_TRUE(c_->waitForLog(cm, "BF PR: step preempted " + v, masters_[kFirst], Ms(10000)));
    ASSERT_NO_FATAL_FAILURE(finish(high, victims, false));
}

TEST_P(PreemptClass, AnAdministratorPreemptsALowStepByHandAndTheHighStepStartsOnItsMachine) {
    const Method& m = GetParam();
    ASSERT_NO_FATAL_FAILURE(start(""));
    if (::testing::Test::IsSkipped()) return;
    ASSERT_NO_FATAL_FAILURE(fillWithLow());

    const std::string high = submit("high", "high", 1, "high.open");
    ASSERT_FALSE(high.empty());
    // In the central manager's queue before the preemption: else a vacated
    // victim, idle again, may take its machine back first.
    ASSERT_TRUE(
        c_->waitFor([&] { return starts(status(high), "Idle"); }, Ms(60000), "the high step idle", masters_[kFirst]))
        << status(high);
    // The last low step placed: the first machine's central manager may
    // have placed the first before it knew the machine could suspend it.
    const std::string victim = low_.back();
    RunResult r = c_->run(kFirst, {command_program("wqpreempt"), "-m", m.word, victim}, Ms(60000));
    ASSERT_TRUE(r.status.exitedWith(0)) << r.describe();
    EXPECT_NE(r.out.find("wqpreempt: request has been sent to Waveqor."), std::string::npos) << r.describe();
    // The high step comes first in the queue: it takes the machine.
    ASSERT_TRUE(waitRunning(high)) << status(high);
    const std::string s = status(victim);
    EXPECT_TRUE(m.comesBack ? !starts(s, "Running") : is_victim(m, s)) << victim << ": " << s;
    for (size_t i = 0; i + 1 < low_.size(); ++i) EXPECT_TRUE(starts(status(low_[i]), "Running")) << low_[i];
    ASSERT_NO_FATAL_FAILURE(finish(high, {victim}, std::string(m.name) == "SUSPEND"));
}

INSTANTIATE_TEST_SUITE_P(Methods, PreemptClass,
                         ::testing::Values(Method{"SUSPEND", "su", true, "Preempted"},
                                           Method{"VACATE", "vc", true, "Idle"},
                                           Method{"REMOVE", "rm", false, "Removed|Canceled|"}),
                         [](const ::testing::TestParamInfo<Method>& i) { return std::string(i.param.name); });

}  // namespace
