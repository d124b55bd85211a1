// The machine states wqstatus prints, as the administration guide and the
// wqstatus manual page name them: each follows the wqctl order that makes
// it, on a cluster of three machines with every daemon real.
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Cluster.h"
#include "JobRoad.h"
#include "Process.h"
#include "ThreeMachines.h"

namespace {

using namespace wqtest;
using wqe2e::ThreeMachines;

struct Shown {
    std::string schedd, startd;
};

// The Schedd and Startd columns of `machine` in wqstatus.
Shown shown(ThreeMachines& t, const std::string& machine) {
    RunResult r = t.command(0, {"wqstatus"});
    std::istringstream in(r.out);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::vector<std::string> w;
        for (std::string x; words >> x;) w.push_back(x);
        if (w.size() >= 5 && w[0] == machine) return {w[1], w[4]};
    }
    return {};
}

TEST(MachineStates, WqstatusPrintsTheStateEachControlOrderLeaves) {
    ThreeMachines t;
    ASSERT_NO_FATAL_FAILURE(
        t.start({{"NEGOTIATOR_INTERVAL", "2"}, {"POLLING_FREQUENCY", "1"}, {"POLLS_PER_UPDATE", "1"}}));
    if (::testing::Test::IsSkipped()) return;
    auto wqctl = [&](const std::string& host, std::vector<std::string> words) {
        words.insert(words.begin(), {command_program("wqctl"), "-h", host});
        RunResult r = t.c->run(wqe2e::kFirst, words, Ms(60000));
        EXPECT_TRUE(r.status.ok()) << r.describe();
    };
    auto expect = [&](const std::string& machine, const std::string& schedd, const std::string& startd) {
        Shown s;
        EXPECT_TRUE(t.c->waitFor(
            [&] {
                s = shown(t, machine);
                return (schedd.empty() || s.schedd == schedd) && s.startd == startd;
            },
            Ms(60000), ("wqstatus showing " + machine + " " + schedd + " " + startd).c_str(), t.masters[wqe2e::kFirst]))
            << "Schedd " << s.schedd << ", Startd " << s.startd;
    };
    expect("node1", "Avail", "Idle");
    expect("node2", "", "Idle");

    // A step on node2 that waits for its gate.
    const std::string dir = t.userDirs[0];
    ASSERT_NO_FATAL_FAILURE(
        t.writeUserFile(0, "wait.sh", "#!/bin/sh\nwhile [ ! -f \"$1\" ]; do sleep 0.1; done\n", 0755));
    ASSERT_NO_FATAL_FAILURE(t.writeUserFile(
        0, "on2.cmd",
        "# @ executable = " + dir + "/wait.sh\n# @ arguments = " + dir +
            "/gate\n# @ requirements = (Machine == \"node2\")\n# @ output = /dev/null\n# @ error = /dev/null\n"
            "# @ queue\n"));
    RunResult r = t.submit(0, "on2.cmd");
    ASSERT_TRUE(r.status.ok()) << r.describe();
    const std::string job = submitted_job(r.out + r.err);
    expect("node2", "", "Run");
    // Drning (draining: steps still run) is not checked here: the machine
    // records wqstatus gets carry no running steps, so a draining machine
    // shows Drned at once.
    wqctl("node2", {"drain", "startd"});
    ASSERT_NO_FATAL_FAILURE(t.writeUserFile(0, "gate", ""));
    ASSERT_TRUE(t.waitForHistory({job}, Ms(120000)));
    expect("node2", "", "Drned");
    wqctl("node2", {"resume"});
    expect("node2", "", "Idle");
    wqctl("node2", {"suspend"});
    expect("node2", "", "Suspnd");
    wqctl("node2", {"resume"});
    expect("node2", "", "Idle");
    wqctl("node2", {"flush"});
    expect("node2", "", "Flush");
    wqctl("node2", {"resume"});
    expect("node2", "", "Idle");
    wqctl("node1", {"drain", "schedd"});
    expect("node1", "Drned", "Idle");
    wqctl("node1", {"resume", "schedd"});
    expect("node1", "Avail", "Idle");
}

}  // namespace
