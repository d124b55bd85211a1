/*
 * Builds the cluster the tests run on and acts on it as one of two plain users. start() has to
 * succeed before anything else is called, because it fills the users, their directories, the
 * cluster and the masters that the other functions index or dereference. From there a test writes
 * a job command file, submits it from the user's directory and follows the job by polling wqq or
 * the history file. The polls hand the first machine's master to waitFor along with their timeout.
 */
#include "ThreeMachines.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <set>

namespace wqe2e {

using namespace wqtest;

void ThreeMachines::start(const Keywords& config, const std::map<std::string, Keywords>& machines,
                          const std::vector<StanzaSpec>& stanzas) {
    // The skip returns from this function only, so a caller has to test IsSkipped() before it uses
    // the cluster.
    if (!running_as_root()) GTEST_SKIP() << "the jobs' owners are plain users: root is needed to make them";
    const char* prefixes[2] = {"wqea", "wqeb"};
    for (int i = 0; i < 2; ++i) {
        users[i] = std::make_unique<TestUser>(prefixes[i]);
        ASSERT_TRUE(users[i]->ok()) << users[i]->error();
    }
    ClusterSpec spec;
    const Keywords debug = {{"SCHEDD_DEBUG", "D_SCHEDD D_FULLDEBUG"},
                            {"NEGOTIATOR_DEBUG", "D_NEGOTIATE D_FULLDEBUG"},
                            {"STARTD_DEBUG", "D_STARTD D_FULLDEBUG"},
                            {"MASTER_DEBUG", "D_FULLDEBUG"}};
    spec.machine("node1", "127.0.0.2", "true", debug);
    spec.machine("node2", "127.0.0.3", "", debug);
    spec.machine("node3", "127.0.0.4", "", debug);
    for (MachineSpec& m : spec.machines) {
        m.schedd = m.name == kFirst;
        // A name in `machines` that matches none of the three is ignored without a failure.
        if (auto it = machines.find(m.name); it != machines.end())
            m.keywords.insert(m.keywords.end(), it->second.begin(), it->second.end());
    }
    spec.set("ACCT", "A_ON");
    for (const auto& [k, v] : config) spec.set(k, v);
    for (const StanzaSpec& st : stanzas) spec.stanza(st.name, st.type, st.keywords);
    c = std::make_unique<Cluster>(spec);
    ASSERT_TRUE(c->ok()) << c->error();
    know_machines(*c);
    // The home directories lie under the cluster's own directory, so this can only follow its
    // construction.
    for (int i = 0; i < 2; ++i) {
        userDirs[i] = c->dir() + "/home/" + users[i]->name();
        std::string why;
        ASSERT_TRUE(make_user_dir(*users[i], userDirs[i], &why)) << why;
    }
    WQ_START_MUNGE(*c);
    std::string why;
    std::vector<std::string> order(std::begin(kMachines), std::end(kMachines));
    ASSERT_TRUE(start_masters(*c, order, &masters, &why)) << why;
    // All four waits read the negotiator's log on node1, and each has its own 60 seconds, so a
    // slow start can spend up to four minutes here.
    const std::string cm = log(kFirst, Daemon::Negotiator);
    for (const char* m : kMachines)
        ASSERT_TRUE(c->waitForLog(cm, std::string("Startd on machine ") + m + " is up", masters[kFirst], Ms(60000)));
    ASSERT_TRUE(c->waitForLog(cm, "Schedd on machine node1 is up", masters[kFirst], Ms(60000)));
}

void ThreeMachines::writeUserFile(int user, const std::string& name, const std::string& text, int mode) {
    const std::string path = userDirs[user] + "/" + name;
    {
        // The inner block closes the stream, so the whole text is written before mode and owner
        // change. An existing file of that name is replaced.
        std::ofstream out(path, std::ios::trunc);
        out << text;
    }
    ASSERT_EQ(::chmod(path.c_str(), static_cast<mode_t>(mode)), 0) << path;
    ASSERT_EQ(::chown(path.c_str(), users[user]->uid(), users[user]->gid()), 0) << path;
}

RunResult ThreeMachines::submit(int user, const std::string& jobFile, Ms timeout,
                                const std::vector<std::string>& extraEnv) {
    return run_as(*c, *users[user], kFirst, {command_program("wqsubmit"), jobFile}, userDirs[user], timeout, extraEnv);
}

std::string ThreeMachines::submitText(int user, const std::string& name, const std::string& text) {
    const std::string file = name + ".cmd";
    writeUserFile(user, file, text);
    RunResult r = submit(user, file);
    // EXPECT rather than ASSERT, since ASSERT cannot be used in a function that returns a value; a
    // failed submission therefore still reaches the return.
    EXPECT_TRUE(r.status.ok()) << r.describe();
    const std::string job = submitted_job(r.out + r.err);
    EXPECT_FALSE(job.empty()) << r.describe();
    return job;
}

RunResult ThreeMachines::command(int user, const std::vector<std::string>& argv, Ms timeout,
                                 const std::vector<std::string>& extraEnv) {
    std::vector<std::string> full = argv;
    // Only the program's name is replaced by its path, so `argv` must hold at least that one
    // element.
    full[0] = command_program(argv[0]);
    return run_as(*c, *users[user], kFirst, full, userDirs[user], timeout, extraEnv);
}

::testing::AssertionResult ThreeMachines::waitForHistory(const std::vector<std::string>& jobs, Ms timeout) {
    // Kept outside the lambda so that the last poll's result is there for the failure text: with
    // jobs a and b and a record for a alone, it ends "1 of 2 jobs have none: b".
    std::set<std::string> missing;
    ::testing::AssertionResult r = c->waitFor(
        [&] {
            bool damaged = false;
            std::map<std::string, int> n = history_counts(read_history(history(), &damaged));
            missing.clear();
            for (const std::string& j : jobs)
                if (!n.count(j)) missing.insert(j);
            return missing.empty();
        },
        timeout, "every job's history record", masters[kFirst]);
    if (!r) {
        std::string list;
        for (const std::string& j : missing) list += " " + j;
        return r << "; " << missing.size() << " of " << jobs.size() << " jobs have none:" << list;
    }
    return r;
}

std::string status_of(ThreeMachines& t, const std::string& step) {
    wqtest::RunResult q = t.command(0, {"wqq", "-l", step});
    // The first matching line decides; + 2 steps over the colon and the blank, so "Status:
    // Running" gives "Running".
    for (const std::string& l : wqtest::lines_with(q.out, "             Status: ")) return l.substr(l.find(':') + 2);
    return "";
}

::testing::AssertionResult wait_status(ThreeMachines& t, const std::string& step, const std::string& prefix,
                                       Ms timeout) {
    std::string seen;
    ::testing::AssertionResult r = t.c->waitFor(
        [&] {
            seen = status_of(t, step);
            // True only for a match at position 0; an empty prefix would match at once, even with
            // no status shown.
            return seen.rfind(prefix, 0) == 0;
        },
        timeout, "wqq -l shows " + step + " " + prefix, t.masters[kFirst]);
    return r ? r : r << "; wqq shows \"" << seen << "\"";
}

}  // namespace wqe2e
