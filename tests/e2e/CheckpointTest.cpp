// A checkpoint of a running serial step on a cluster of three machines,
// every daemon real: the library's checkpoint call (wqckptcall) orders it
// at the schedule daemon, the order goes through the step's start daemon
// to its starter, which has the checkpoint program write the checkpoint
// file as the step's owner; the start and end travel back through the
// start daemon and the schedule daemon, which records the checkpoint file,
// to the waiting call and to the central manager, whose listing shows the
// checkpoint's time.
#include <sys/stat.h>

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

uid_t owner_of(const std::string& p) {
    struct stat st;
    return ::lstat(p.c_str(), &st) == 0 ? st.st_uid : static_cast<uid_t>(-1);
}

TEST(Checkpoint, AnOrderForARunningStepIsTakenByItsStarterAndReportedBackToTheCallAndTheListing) {
    ThreeMachines t;
    ASSERT_NO_FATAL_FAILURE(t.start({{"ADMIT_CHECKPOINT_STEPS", "true"},
                                     {"NEGOTIATOR_INTERVAL", "2"},
                                     {"POLLING_FREQUENCY", "1"},
                                     {"CKPT_CLEANUP_INTERVAL", "3600"},
                                     {"STARTD_DEBUG", "D_FULLDEBUG D_CKPT"},
                                     {"STARTER_DEBUG", "D_FULLDEBUG D_CKPT"},
                                     {"SCHEDD_DEBUG", "D_FULLDEBUG D_CKPT"}}));
    if (::testing::Test::IsSkipped()) return;
    const std::string dir = t.userDirs[0];
    ASSERT_NO_FATAL_FAILURE(t.writeUserFile(0, "long.sh", "#!/bin/sh\nexec sleep 300\n", 0755));
    ASSERT_NO_FATAL_FAILURE(t.writeUserFile(0, "ckpt.cmd",
                                            "# @ job_name = ckpt\n# @ executable = " + dir +
                                                "/long.sh\n# @ checkpoint = yes\n# @ ckpt_dir = " + dir +
                                                "\n# @ ckpt_file = state\n# @ output = /dev/null\n"
                                                "# @ error = /dev/null\n# @ queue\n"));
    RunResult r = t.submit(0, "ckpt.cmd");
    ASSERT_TRUE(r.status.ok()) << r.describe();
    const std::string job = submitted_job(r.out + r.err);
    ASSERT_FALSE(job.empty()) << r.describe();
    const std::string step = job + ".0";
    ASSERT_TRUE(t.c->waitFor(
        [&] {
            RunResult q = t.command(0, {"wqq", "-l", step});
            return q.out.find("Status: Running") != std::string::npos;
        },
        Ms(120000), "the step running"));

    // The administrator's order, waited for by the call.
    RunResult call = t.c->run(wqe2e::kMachines[0], {CKPT_CALL_PATH, step, "1", "90"}, Ms(120000));
    ASSERT_TRUE(call.status.exitedWith(0)) << call.describe();
    EXPECT_NE(call.out.find("ckpt rc=0 event=3 return_code=0"), std::string::npos) << call.describe();
    EXPECT_NE(call.out.find("written to " + dir + "/state.0"), std::string::npos) << call.out;

    // Written as the owner, where the job command file said.
    EXPECT_EQ(owner_of(dir + "/state.0"), t.users[0]->uid());
    EXPECT_NE(read_file(dir + "/state.0").find("WAVEQ CHECKPOINT"), std::string::npos);
    // The schedule daemon recorded it; the central manager's listing shows
    // the good checkpoint's time.
    EXPECT_NE(read_file(t.log(wqe2e::kMachines[0], Daemon::Schedd))
                  .find(step + " Checkpoint file " + dir + "/state recorded"),
              std::string::npos);
    std::string listing;
    EXPECT_TRUE(t.c->waitFor(
        [&] {
            RunResult q = t.command(0, {"wqq", "-l", step});
            listing = q.out;
            return q.out.find("Good Ckpt Time/Date: ") != std::string::npos &&
                   q.out.find("Good Ckpt Time/Date: \n") == std::string::npos;
        },
        Ms(60000), "the checkpoint time in wqq -l"))
        << listing;

    // The step still runs; its end leaves the system as usual.
    RunResult cancel = t.command(0, {"wqcancel", job});
    EXPECT_TRUE(cancel.status.ok()) << cancel.describe();
    ASSERT_TRUE(t.waitForHistory({job}, Ms(120000)));
    // At its end the step's checkpoint file went into the cleanup's list.
    EXPECT_NE(read_file(t.c->dirs(wqe2e::kFirst).spool + "/ckpt_file_list").find(dir + "/state\n"), std::string::npos);
}

}  // namespace
