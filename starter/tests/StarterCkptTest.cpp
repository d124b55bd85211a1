// A step's checkpoints in the starter, as root, with a user made for the
// test: Waveq_starter runs the step; a test start daemon (FakeDaemons.h)
// grants or refuses the requests, records the updates and sends the
// checkpoint orders on the starter's real socket.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "Cluster.h"
#include "FakeDaemons.h"
#include "StarterFixture.h"
#include "TestTools.h"
#include "records/CkptParms.h"
#include "records/CmdParms.h"
#include "trans/BodiesStarter.h"
#include "trans/BodiesUserCommand.h"

using namespace std::chrono_literals;
using startertest::CkptReport;
using startertest::FakeStartd;
using startertest::readFile;
using startertest::Report;
using startertest::sendToStarter;
using startertest::StepSpec;

namespace {

bool exists(const std::string& p) {
    struct stat st;
    return ::lstat(p.c_str(), &st) == 0;
}

uid_t ownerOf(const std::string& p) {
    struct stat st;
    return ::lstat(p.c_str(), &st) == 0 ? st.st_uid : static_cast<uid_t>(-1);
}

int count(const std::vector<CkptReport>& r, int event) {
    int n = 0;
    for (const CkptReport& x : r) n += x.event == event ? 1 : 0;
    return n;
}

const CkptReport* last(const std::vector<CkptReport>& r, int event) {
    for (auto it = r.rbegin(); it != r.rend(); ++it)
        if (it->event == event) return &*it;
    return nullptr;
}

}  // namespace

class StarterCkpt : public startertest::StarterFixture {
protected:
    StarterCkpt() : StarterFixture("wqk") {}

    void makeCluster() {
        wqtest::ClusterSpec spec;
        spec.machine("node1", "127.0.0.2", "true", {});
        spec.machine("node2", "127.0.0.4", "", {{"STARTD_RUNS_HERE", "false"}});
        spec.set("STARTER_DEBUG", "D_FULLDEBUG D_STARTER D_CKPT");
        startCluster(spec);
    }

    // A running checkpointable step whose task records its checkpoint
    // variable and then sleeps.
    wqtest::Process* runStep(const std::string& dir, const std::string& file,
                             int checkpoint = StepVars::CHECKPOINT_YES) {
        StepSpec sp = stepSpec("-c 'echo \"$CHECKPOINT $WAVEQ_CKPT_FILE\" > ckptvars; exec sleep 300'");
        sp.checkpoint = checkpoint;
        sp.ckptDir = dir;
        sp.ckptFile = file;
        Job* job = startertest::makeJob(sp);
        step_id_ = job->step(0)->id().c_str();
        wqtest::Process* s = startStarter(job);
        if (!s) return nullptr;
        if (!startd_->waitFor([](const std::vector<Report>& r) { return FakeStartd::hasState(r, Status::RUNNING); }))
            return nullptr;
        path_ = cluster_->dirs("node1").comm + "/." + std::to_string(s->pid()) + "_startd_sun";
        return s;
    }

    // Sends an order of `type`; true when the starter acknowledged it.
    bool order(int type) {
        auto* p = new CkptParms(wq::TC_CkptOrder);
        p->get_ref("test");
        p->stepId = step_id_.c_str();
        p->type = type;
        wq::UserCommandBody b(wq::TC_CkptOrder);
        b.parms = p;
        int answer = 0;
        bool ok = sendToStarter(path_, wq::TC_CkptOrder, &b, 0, &answer);
        b.parms = nullptr;
        p->rel_ref("test");
        return ok && answer == 1;
    }

    bool waitEvents(int event, int n) {
        return startd_->waitForCkpt([&](const std::vector<CkptReport>& r) { return count(r, event) >= n; });
    }

    std::string path_;
    std::string step_id_;
};

// An order of the start daemon: the starter asks, takes the checkpoint as
// the owner into two generations in turn, reports each end, and a
// checkpoint-and-terminate ends the step as removed. A request the start
// daemon refuses, and an abort while nothing runs, take no checkpoint.
TEST_F(StarterCkpt, OrdersTakeCheckpointsAsTheOwnerIntoTwoGenerationsAndTerminateEndsTheStep) {
    makeCluster();
    if (HasFatalFailure()) return;
    WQ_START_MUNGE(*cluster_);
    const std::string dir = home_ + "/ckpt";
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    ASSERT_EQ(chown(dir.c_str(), who_.uid, who_.gid), 0);
    wqtest::Process* s = runStep(dir, "state");
    ASSERT_NE(s, nullptr) << starterLog();
    ASSERT_TRUE(wqtest::wait_until([&] { return exists(home_ + "/ckptvars"); }, 20000ms));
    EXPECT_EQ(readFile(home_ + "/ckptvars"), "yes " + dir + "/state\n");

    // Refused by the start daemon: a start failure, no file.
    startd_->setCkptGrant(0);
    ASSERT_TRUE(order(CkptParms::CKPT_AND_CONTINUE));
    ASSERT_TRUE(waitEvents(CkptUpdateData::START_FAIL, 1)) << starterLog();
    EXPECT_EQ(count(startd_->ckptReports(), CkptUpdateData::REQUEST), 1);
    EXPECT_NE(last(startd_->ckptReports(), CkptUpdateData::START_FAIL)->message.find("is ignored"), std::string::npos);
    EXPECT_FALSE(exists(dir + "/state.0"));

    // Granted: generation 0, then 1, each the owner's.
    startd_->setCkptGrant(1);
    for (int gen = 0; gen < 2; ++gen) {
        ASSERT_TRUE(order(CkptParms::CKPT_AND_CONTINUE));
        ASSERT_TRUE(waitEvents(CkptUpdateData::END, gen + 1)) << starterLog();
        const CkptReport* end = last(startd_->ckptReports(), CkptUpdateData::END);
        EXPECT_EQ(end->returnCode, 0) << end->message;
        EXPECT_GT(end->startTime, 0);
        EXPECT_GE(end->endTime, end->startTime);
        const std::string file = dir + "/state." + std::to_string(gen);
        ASSERT_TRUE(exists(file)) << starterLog();
        EXPECT_EQ(ownerOf(file), who_.uid);
        EXPECT_NE(readFile(file).find("WAVEQ CHECKPOINT"), std::string::npos);
        EXPECT_NE(end->message.find(file), std::string::npos) << end->message;
    }
    EXPECT_TRUE(s->running());

    // An abort with no checkpoint running is only logged.
    const size_t before = startd_->ckptReports().size();
    ASSERT_TRUE(order(CkptParms::ABORT));
    ASSERT_TRUE(wqtest::wait_until(
        [&] { return starterLog().find("job step is not currently checkpointing") != std::string::npos; }, 20000ms));
    EXPECT_EQ(startd_->ckptReports().size(), before);

    // Checkpoint and terminate: the third checkpoint, then the step ends.
    ASSERT_TRUE(order(CkptParms::CKPT_AND_TERMINATE));
    auto ended = s->wait(60000ms);
    ASSERT_TRUE(ended.has_value()) << starterLog();
    EXPECT_EQ(count(startd_->ckptReports(), CkptUpdateData::END), 3);
    std::vector<Report> r = startd_->reports();
    ASSERT_FALSE(r.empty());
    EXPECT_EQ(r.back().state, Status::REMOVED) << starterLog();
}

// What the starter refuses before any checkpoint program runs, and what
// the checkpoint program refuses: each comes back to the start daemon as
// a failure with its reason, and nothing is written where it should not be.
TEST_F(StarterCkpt, UnsafeNamesAPlantedLinkAndAStepWithoutCheckpointsAreRefused) {
    makeCluster();
    if (HasFatalFailure()) return;
    WQ_START_MUNGE(*cluster_);
    const std::string outside = cluster_->dir() + "/outside";
    ASSERT_EQ(mkdir(outside.c_str(), 0777), 0);
    // Another user's link in the owner's home, to a directory the owner
    // could write.
    const std::string link = home_ + "/planted";
    ASSERT_EQ(symlink(outside.c_str(), link.c_str()), 0);
    ASSERT_EQ(lchown(link.c_str(), 65534, 65534), 0);
    struct Case {
        const char* name;
        std::string dir, file;
        int checkpoint;
        int event;         // the update that reports the refusal
        const char* text;  // in its message
    } const cases[] = {
        {"file climbs out", home_, "../escape", StepVars::CHECKPOINT_YES, CkptUpdateData::FAILED, "\"..\""},
        {"directory climbs out", home_ + "/../..", "x", StepVars::CHECKPOINT_YES, CkptUpdateData::FAILED, "\"..\""},
        {"planted link", link, "x", StepVars::CHECKPOINT_YES, CkptUpdateData::END, "another user"},
        {"not checkpointable", home_, "x", StepVars::CHECKPOINT_NO, CkptUpdateData::START_FAIL, "not enabled"},
    };
    int job = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        startd_->clear();
        StepSpec sp = stepSpec("-c 'exec sleep 300'");
        sp.jobNumber = job++;
        sp.checkpoint = c.checkpoint;
        sp.ckptDir = c.dir;
        sp.ckptFile = c.file;
        Job* j = startertest::makeJob(sp);
        const String stepId = j->step(0)->id();
        wqtest::Process* s = startStarter(j);
        ASSERT_NE(s, nullptr);
        ASSERT_TRUE(startd_->waitFor([](const std::vector<Report>& r) {
            return FakeStartd::hasState(r, Status::RUNNING);
        })) << starterLog();
        path_ = cluster_->dirs("node1").comm + "/." + std::to_string(s->pid()) + "_startd_sun";
        size_t seen = startd_->ckptReports().size();
        auto* p = new CkptParms(wq::TC_CkptOrder);
        p->get_ref("test");
        p->stepId = stepId;
        p->type = CkptParms::CKPT_AND_CONTINUE;
        wq::UserCommandBody b(wq::TC_CkptOrder);
        b.parms = p;
        int answer = 0;
        ASSERT_TRUE(sendToStarter(path_, wq::TC_CkptOrder, &b, 0, &answer));
        b.parms = nullptr;
        p->rel_ref("test");
        ASSERT_TRUE(startd_->waitForCkpt([&](const std::vector<CkptReport>& r) {
            for (size_t i = seen; i < r.size(); ++i)
                if (r[i].event == c.event) return true;
            return false;
        })) << starterLog();
        const CkptReport* rep = last(startd_->ckptReports(), c.event);
        EXPECT_NE(rep->message.find(c.text), std::string::npos) << rep->message;
        if (c.event != CkptUpdateData::START_FAIL) {
            EXPECT_EQ(rep->returnCode, -1);
        }
        ASSERT_EQ(::kill(s->pid(), SIGTERM), 0);
        ASSERT_TRUE(s->wait(60000ms).has_value());
    }
    EXPECT_FALSE(exists(outside + "/x.0"));
    EXPECT_FALSE(exists(cluster_->dir() + "/escape.0"));
}
