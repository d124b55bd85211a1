// The job, machine and cluster queries end to end: a job submitted with
// wqsubmit to the real Waveq_schedd reaches the real Waveq_negotiator, and
// a client of the library's query calls lists the job with its steps and
// their states, the machines the central manager has heard from, and the
// cluster record.
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Cluster.h"
#include "Process.h"
#include "QueryAsk.h"
#include "ScheddFixture.h"
#include "TestFiles.h"
#include "net/TransactionCodes.h"
#include "records/Job.h"

namespace {

using namespace wqtest;

ClusterSpec cm_and_schedd() {
    ClusterSpec spec;
    spec.machine(kScheddMachine, kScheddAddress, "true", {{"NEGOTIATOR_DEBUG", "D_FULLDEBUG"}});
    spec.stanza("small", "class", {{"maxjobs", "2"}});
    return spec;
}

RunResult query(Cluster& c, const char* what, const std::string& step = "") {
    std::vector<std::string> argv{QUERY_CLIENT_PATH, what};
    if (!step.empty()) argv.insert(argv.end(), {"cm", step});
    return c.run(kScheddMachine, argv, Ms(60000));
}

TEST(NegotiatorQuery, TheLibrarysQueryCallsListJobsWithStepsMachinesAndTheCluster) {
    Cluster c(cm_and_schedd());
    ASSERT_TRUE(c.ok()) << c.error();
    WQ_START_MUNGE(c);
    LogWatch cmLog(c.logPath(kScheddMachine, Daemon::Negotiator));
    Process* cm = c.startAndWait(kScheddMachine, Daemon::Negotiator, &cmLog, nullptr, NEGOTIATOR_PATH);
    ASSERT_NE(cm, nullptr);
    Process* schedd = start_schedd(c, SCHEDD_PATH);
    ASSERT_NE(schedd, nullptr);

    // Before any job: nothing to report.
    RunResult none = query(c, "jobs");
    ASSERT_TRUE(none.status.exitedWith(0)) << none.describe();
    EXPECT_NE(none.out.find("count=0"), std::string::npos) << none.describe();

    // A job of two steps.
    const std::string jcf = write_out_file(c, "job.cmd",
                                           "# @ executable = /bin/true\n# @ class = small\n# @ queue\n"
                                           "# @ executable = /bin/true\n# @ class = small\n# @ queue\n");
    RunResult r = c.run(kScheddMachine, {WQSUBMIT_PATH, jcf}, Ms(60000));
    ASSERT_TRUE(r.status.exitedWith(0)) << r.describe();
    const std::string prefix = "wqsubmit: The job \"" + std::string(kScheddMachine) + ".";
    const size_t at = r.out.find(prefix);
    ASSERT_NE(at, std::string::npos) << r.describe();
    const std::string id =
        std::string(kScheddMachine) + "." + std::to_string(std::atoi(r.out.c_str() + at + prefix.size()));
    ASSERT_TRUE(cmLog.waitFor("Step " + id + ".1 enqueued globalwait IDLE", Ms(20000), cm));

    RunResult jobs = query(c, "jobs");
    ASSERT_TRUE(jobs.status.exitedWith(0)) << jobs.describe();
    EXPECT_NE(jobs.out.find("job " + id + " steps=2\n"), std::string::npos) << jobs.describe();
    // Both steps are Idle (0) and belong to the submitting user.
    EXPECT_NE(jobs.out.find("step " + id + ".0 state=0 owner=" + current_user()), std::string::npos) << jobs.describe();
    EXPECT_NE(jobs.out.find("step " + id + ".1 state=0 owner=" + current_user()), std::string::npos) << jobs.describe();
    EXPECT_NE(jobs.out.find("count=1 error=0"), std::string::npos) << jobs.describe();
    EXPECT_TRUE(cmLog.waitFor("Query requested by " + current_user(), Ms(20000), cm));

    // One step named: its job comes with that step alone.
    RunResult one = query(c, "jobs", id + ".1");
    ASSERT_TRUE(one.status.exitedWith(0)) << one.describe();
    EXPECT_NE(one.out.find("job " + id + " steps=1\nstep " + id + ".1 state=0"), std::string::npos) << one.describe();

    // The request's data filter: each step comes with the fields it names
    // (and what identifies it), the class only with its variables' record.
    wq::auth_set_munge_socket(String(c.mungeSocket().c_str()));
    struct Filtered {
        std::vector<int> numbers;
        const char* stepClass;
        bool owner;
    };
    const Filtered filtered[] = {
        {{40006}, "", false},
        {{40006, 40010, 23004}, "small", false},
        {{22010, 6001, 40006}, "", true},
        {{}, "small", true},
    };
    for (const Filtered& f : filtered) {
        auto* asked = new QueryParms(wq::TC_QueryJobs);
        asked->get_ref(nullptr);
        asked->flags = QueryParms::QUERY_ALL;
        asked->text = current_user().c_str();
        for (int n : f.numbers) asked->numberList.insert(n);
        wq::QueryAnswerBody got;
        wq::BodyFree freedGot(got);
        const std::string why = queryask::ask(kScheddAddress, c.port(Port::NegotiatorStream), kScheddAddress,
                                              wq::TC_QueryJobs, asked, wq::kQueryJobsRouteFlag, got);
        asked->rel_ref(nullptr);
        ASSERT_EQ(why, "") << f.numbers.size();
        ASSERT_EQ(got.objects.size(), 1u) << f.numbers.size();
        auto* j = dynamic_cast<Job*>(got.objects[0]);
        ASSERT_NE(j, nullptr);
        EXPECT_EQ(j->id(), String(id.c_str()));
        EXPECT_EQ(j->credential() != nullptr, f.owner) << f.numbers.size();
        if (f.owner) {
            EXPECT_EQ(j->credential()->uname(), String(current_user().c_str()));
        }
        ASSERT_EQ(j->stepCount(), 2);
        for (int i = 0; i < 2; ++i) {
            EXPECT_EQ(j->step(i)->id(), String((id + "." + std::to_string(i)).c_str()));
            EXPECT_EQ(j->step(i)->state(), Step::IDLE);
            EXPECT_EQ(j->step(i)->stepVars().jobClass, String(f.stepClass)) << f.numbers.size();
        }
    }

    // A record that claims another user's name gets no record, only the
    // ending integer; the refusal names both users.
    auto* parms = new QueryParms(wq::TC_QueryJobs);
    parms->get_ref(nullptr);
    parms->flags = QueryParms::QUERY_ALL;
    parms->text = "nobody-else";
    wq::QueryAnswerBody answer;
    wq::BodyFree freed(answer);
    const std::string failed = queryask::ask(kScheddAddress, c.port(Port::NegotiatorStream), kScheddAddress,
                                             wq::TC_QueryJobs, parms, wq::kQueryJobsRouteFlag, answer);
    parms->rel_ref(nullptr);
    ASSERT_EQ(failed, "");
    EXPECT_TRUE(answer.objects.empty());
    EXPECT_TRUE(
        cmLog.waitFor("the record names user nobody-else, the connection is user " + current_user(), Ms(20000), cm));

    RunResult machines = query(c, "machines");
    ASSERT_TRUE(machines.status.exitedWith(0)) << machines.describe();
    EXPECT_NE(machines.out.find("machine " + std::string(kScheddMachine) + "\n"), std::string::npos)
        << machines.describe();

    RunResult cluster = query(c, "cluster");
    ASSERT_TRUE(cluster.status.exitedWith(0)) << cluster.describe();
    EXPECT_NE(cluster.out.find("cluster record\ncount=1 error=0"), std::string::npos) << cluster.describe();
}

}  // namespace
