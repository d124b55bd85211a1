// A step's tracker program, through real daemons: a job whose command file
// names one (`tracker = program [arguments]`) has it run by the schedule
// daemon, as the job's owner, once when the step starts running and once
// when it ends (completed, or removed by wqcancel), with the step, the
// argument text whole, the event's state and the completion code, and its
// owner gets no mail; a job without one is mailed as before.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "E2eTools.h"
#include "ThreeMachines.h"

namespace {

using namespace wqtest;
using wqe2e::ThreeMachines;

std::vector<std::string> lines_of(const std::string& path) {
    std::vector<std::string> out;
    std::istringstream in(wqe2e::read_file(path));
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

bool mailed(ThreeMachines& t, const std::string& step) {
    for (const std::string& m : t.c->mails())
        if (m.find(step) != std::string::npos) return true;
    return false;
}

TEST(Tracker, RunsAsTheOwnerOncePerEventInsteadOfMail) {
    ThreeMachines t;
    ASSERT_NO_FATAL_FAILURE(t.start({{"NEGOTIATOR_INTERVAL", "2"}, {"POLLING_FREQUENCY", "1"}}));
    if (::testing::Test::IsSkipped()) return;
    const std::string dir = t.userDirs[0];
    const std::string user = t.users[0]->name();
    // One line per run: who runs it, then every argument in brackets.
    ASSERT_NO_FATAL_FAILURE(t.writeUserFile(0, "track.sh",
                                            "#!/bin/sh\nout=\"" + dir +
                                                "/tracked.$1\"\nline=\"$(id -un) $#\"\n"
                                                "for a in \"$@\"; do line=\"$line [$a]\"; done\n"
                                                "echo \"$line\" >> \"$out\"\n",
                                            0755));
    ASSERT_NO_FATAL_FAILURE(t.writeUserFile(0, "gate.sh", wqe2e::kGate, 0755));
    auto submit = [&](const std::string& name, const std::string& extra) {
        const std::string file = name + ".cmd";
        t.writeUserFile(0, file,
                        "# @ job_name = " + name + "\n# @ executable = " + dir + "/gate.sh\n# @ arguments = " + dir +
                            "/" + name + ".open\n" + extra +
                            "# @ output = /dev/null\n# @ error = /dev/null\n# @ queue\n");
        RunResult r = t.submit(0, file);
        EXPECT_TRUE(r.status.ok()) << r.describe();
        const std::string job = submitted_job(r.out + r.err);
        EXPECT_FALSE(job.empty()) << r.describe();
        return job;
    };
    // Until the tracker has written `count` lines for the step.
    auto tracked = [&](const std::string& step, size_t count) {
        const std::string path = dir + "/tracked." + step;
        return t.c->waitFor([&] { return lines_of(path).size() >= count; }, Ms(90000),
                            std::to_string(count) + " tracker runs for " + step, t.masters[wqe2e::kFirst]);
    };

    struct Way {
        const char* name;
        const char* state;  // the end's state name
        std::function<void(const std::string& job, const std::string& step)> end;
    };
    const std::vector<Way> ways = {
        {"completed", "Completed",
         [&](const std::string& job, const std::string&) {
             std::ofstream(dir + "/completed.open").put('\n');
             ASSERT_TRUE(t.waitForHistory({job}, Ms(90000)));
         }},
        {"removed", "Removed",
         [&](const std::string& job, const std::string& step) {
             RunResult r = t.command(0, {"wqcancel", step});
             ASSERT_TRUE(r.status.ok()) << r.describe();
             ASSERT_TRUE(t.waitForHistory({job}, Ms(90000)));
         }},
    };
    // The text after the program stays one argument, blanks, a semicolon
    // and a dollar sign included: no shell sees it.
    const std::string args = "two words; $HOME";
    std::vector<std::string> trackedSteps;
    for (const Way& w : ways) {
        SCOPED_TRACE(w.name);
        const std::string job =
            submit(w.name, "# @ notification = always\n# @ tracker = " + dir + "/track.sh " + args + "\n");
        ASSERT_FALSE(job.empty());
        const std::string step = job + ".0";
        trackedSteps.push_back(step);
        ASSERT_TRUE(tracked(step, 1));
        ASSERT_NO_FATAL_FAILURE(w.end(job, step));
        ASSERT_TRUE(tracked(step, 2));
        const std::vector<std::string> runs = lines_of(dir + "/tracked." + step);
        ASSERT_EQ(runs.size(), 2u);
        EXPECT_EQ(runs[0], user + " 4 [" + step + "] [" + args + "] [Running] [0]");
        EXPECT_EQ(runs[1].rfind(user + " 4 [" + step + "] [" + args + "] [" + w.state + "] [", 0), 0u) << runs[1];
    }
    // A completed step ended with status 0.
    EXPECT_EQ(lines_of(dir + "/tracked." + trackedSteps[0]).back(),
              user + " 4 [" + trackedSteps[0] + "] [" + args + "] [Completed] [0]");

    // Without a tracker the owner is mailed; the tracked steps were not
    // (their mail would have gone before this one's).
    const std::string plain = submit("plain", "");
    ASSERT_FALSE(plain.empty());
    std::ofstream(dir + "/plain.open").put('\n');
    ASSERT_TRUE(t.waitForHistory({plain}, Ms(90000)));
    ASSERT_TRUE(t.c->waitFor([&] { return mailed(t, plain + ".0"); }, Ms(60000), "a mail of " + plain + ".0",
                             t.masters[wqe2e::kFirst]));
    for (const std::string& step : trackedSteps) EXPECT_FALSE(mailed(t, step)) << step;
    for (const std::string& step : trackedSteps) EXPECT_EQ(lines_of(dir + "/tracked." + step).size(), 2u) << step;
}

}  // namespace
