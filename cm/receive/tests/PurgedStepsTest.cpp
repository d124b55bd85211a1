// The central manager's list of purged steps: kept in a file that a new
// start reads back, rewritten whole at each change, malformed lines and
// words that are no plain word left out; and the resynchronisation's view
// of it: a purged step the returning schedule daemon still holds unended
// is to be ended there and is not filed again, one it ended or no longer
// holds is forgotten, and another daemon's steps are left alone.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "CmTestModel.h"
#include "LogCapture.h"
#include "queues/StepQueues.h"
#include "receive/PurgedSteps.h"
#include "receive/ReceiveSteps.h"
#include "state/cmMachine.h"

namespace {

using wq::PurgedSteps;

// A file that cannot be opened reads as an empty string, so comparing with the full text also
// shows that the file was written.
std::string slurp(const std::string& path) {
    std::ifstream in(path);
    std::stringstream b;
    b << in.rdbuf();
    return b.str();
}

// Gives each test its own directory, so no list written by one test is read back by another.
class PurgedStepsFile : public ::testing::Test {
protected:
    void SetUp() override {
        // A writable array is needed here, since mkdtemp puts the chosen name in place of the X
        // characters.
        char tmpl[] = "/tmp/purged.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        path_ = dir_ + "/cm_purged_steps";
    }
    void TearDown() override {
        // The list is one instance for the whole process; entries left in it would show up in the
        // next test.
        PurgedSteps::instance().reset();
        std::system(("rm -rf '" + dir_ + "'").c_str());
    }
    std::string dir_, path_;
};

TEST_F(PurgedStepsFile, EachChangeIsWrittenAndANewStartReadsTheListBack) {
    PurgedSteps& p = PurgedSteps::instance();
    ASSERT_TRUE(p.open(path_));  // no file yet: an empty list
    EXPECT_EQ(p.size(), 0u);
    EXPECT_TRUE(p.add("node2", "node2.4.0"));
    EXPECT_TRUE(p.add("node2", "node2.3.1"));
    EXPECT_TRUE(p.add("node3", "node3.1.0"));
    // Adding a held step again still returns true, yet the file below has one line for it, not
    // two.
    EXPECT_TRUE(p.add("node2", "node2.4.0"));  // once only
    EXPECT_EQ(slurp(path_), "node2 node2.4.0\nnode2 node2.3.1\nnode3 node3.1.0\n");
    EXPECT_EQ(::access((path_ + ".new").c_str(), F_OK), -1);

    // A restart: the list comes back from the file, in arrival order.
    p.reset();
    // The reset empties the memory and leaves the file, so what is held after the next open can
    // have come from the file alone.
    EXPECT_FALSE(p.holds("node2.4.0"));
    ASSERT_TRUE(p.open(path_));
    EXPECT_EQ(p.size(), 3u);
    EXPECT_TRUE(p.holds("node2.4.0"));
    // Sorted by identifier, unlike the file: node2.4.0 was added first but comes after node2.3.1
    // here.
    EXPECT_EQ(p.of_schedd("node2"), (std::vector<std::string>{"node2.3.1", "node2.4.0"}));
    EXPECT_EQ(p.of_schedd("node3"), (std::vector<std::string>{"node3.1.0"}));
    // node9.1.0 was never in the list; naming it does no harm, and the known step beside it is
    // still dropped.
    p.forget({"node2.4.0", "node9.1.0"});
    EXPECT_EQ(slurp(path_), "node2 node2.3.1\nnode3 node3.1.0\n");
    EXPECT_FALSE(p.holds("node2.4.0"));
}

TEST_F(PurgedStepsFile, MalformedLinesAndWordsThatAreNoPlainWordAreLeftOut) {
    {
        // The inner block closes the stream, so the text is on disk before the list is opened.
        std::ofstream out(path_);
        // Two of the six lines count, the first and the one with extra blanks. The empty line, the
        // lone word, the line of three words and the one with a control character make the four
        // skipped.
        out << "node2 node2.1.0\n\nnode2\nnode2 node2.2.0 extra\n node2   node2.3.0 \nnode2 node2.4.\x01\n";
    }
    LogCapture log;
    PurgedSteps& p = PurgedSteps::instance();
    ASSERT_TRUE(p.open(path_));
    EXPECT_EQ(p.of_schedd("node2"), (std::vector<std::string>{"node2.1.0", "node2.3.0"}));
    EXPECT_EQ(log.count("4 malformed lines skipped"), 1);
    // A blank or line break inside a word would change how the line is read back: the third pair
    // would come back as two entries, node2.5.0 and node2.6.0.
    const struct {
        const char* schedd;
        const char* step;
    } bad[] = {{"", "node2.5.0"},
               {"node2", ""},
               {"node2", "node2.5.0\nnode2 node2.6.0"},
               {"no de2", "x"},
               {"node2", "node2.5.0 node2.6.0"}};
    for (const auto& b : bad) {
        EXPECT_FALSE(p.add(b.schedd, b.step)) << b.schedd << "|" << b.step;
    }
    EXPECT_FALSE(p.add("node2", std::string(1025, 'a')));
    EXPECT_EQ(p.size(), 2u);
    EXPECT_EQ(slurp(path_).find("node2.6.0"), std::string::npos);
}

TEST_F(PurgedStepsFile, AListThatCannotBeWrittenIsKeptInMemory) {
    PurgedSteps& p = PurgedSteps::instance();
    // A missing directory looks like a missing file, so the open succeeds and the trouble first
    // shows when a change is written.
    ASSERT_TRUE(p.open(dir_ + "/missing/cm_purged_steps"));
    LogCapture log;
    // False here means that the write failed, not that the step was turned away: it is held all
    // the same.
    EXPECT_FALSE(p.add("node2", "node2.1.0"));
    EXPECT_TRUE(p.holds("node2.1.0"));
    EXPECT_EQ(log.count("Cannot write the list of purged steps"), 1);
}

TEST_F(PurgedStepsFile, ListenersAndTheResynchronisationUseTheListAtOnce) {
    PurgedSteps& p = PurgedSteps::instance();
    ASSERT_TRUE(p.open(path_));
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&p, t] {
            for (int i = 0; i < 20; ++i) {
                // The thread number is part of the identifier, so no other thread can forget this
                // step between the add and the check.
                const std::string id = "node2." + std::to_string(t) + "." + std::to_string(i);
                p.add("node2", id);
                EXPECT_TRUE(p.holds(id));
                if (i % 2) p.forget({id});
                (void)p.of_schedd("node2");
            }
        });
    for (std::thread& t : threads) t.join();
    // Four threads add 20 steps each and forget those with odd i: 80 - 40 = 40 remain.
    EXPECT_EQ(p.size(), 40u);
    // Reading the file back shows that the last write held the final list; an older state written
    // late would give another count.
    p.reset();
    ASSERT_TRUE(p.open(path_));
    EXPECT_EQ(p.size(), 40u);
}

// Receiving: the steps of the test model's jobs come from node1's schedule
// daemon.
class PurgedReceive : public ::testing::Test {
protected:
    void SetUp() override {
        // The fixture's own queues replace the shared test model, so steps filed here stay out of
        // it.
        cmModel::install(&q_);
        PurgedSteps::instance().reset();
        node1_ = dynamic_cast<cmMachine*>(Machine::find_machine("node1"));
        ASSERT_NE(node1_, nullptr);
    }
    void TearDown() override {
        // Filed steps are taken out of the queues, under the lock, before their jobs are released;
        // otherwise the queues would still point at them.
        q_.update_queues.p();
        for (Job* j : jobs_)
            for (int i = 0; i < j->stepCount(); ++i)
                if (auto* s = dynamic_cast<cmStep*>(j->step(i)); s && s->schedd_machine) cm_test_unfile(q_, s);
        q_.update_queues.v();
        for (Job*& j : jobs_) cm_test_release(j);
        PurgedSteps::instance().reset();
        // The shared model goes back in before q_ is destroyed with the fixture.
        cmModel::install(&cm_test_model());
    }
    // Makes one job whose step numbers are the positions in `states`: for job 300, {RUNNING, IDLE}
    // gives node1.300.0 running and node1.300.1 idle. `states` must not be empty, or a null job is
    // stored and TearDown fails on it.
    cmJob* make_job(int jobnum, const std::vector<int>& states) {
        Job* j = nullptr;
        for (size_t i = 0; i < states.size(); ++i) {
            cmStep* s = cm_test_step(j, "node1", jobnum, static_cast<int>(i), "carol", "crew", "small", states[i]);
            // The test configuration runs the backfill scheduler, under which a step without a
            // wall-clock limit becomes Not Run.
            s->stepVars().wallClockLimit.set(3600, 3600);
        }
        jobs_.push_back(j);
        return dynamic_cast<cmJob*>(j);
    }
    cmQueues q_;
    cmMachine* node1_ = nullptr;
    std::vector<Job*> jobs_;
};

TEST_F(PurgedReceive, AnUnendedPurgedStepIsToBeEndedTheEndedAndTheAbsentOnesAreForgotten) {
    PurgedSteps& p = PurgedSteps::instance();
    for (const char* s : {"node1.300.0", "node1.300.1", "node1.301.0", "node1.302.0"}) ASSERT_TRUE(p.add("node1", s));
    ASSERT_TRUE(p.add("node3", "node3.1.0"));
    cmJob* a = make_job(300, {Step::RUNNING, Step::IDLE});
    cmJob* b = make_job(301, {Step::REMOVED});
    // node1.302.0 is not in the answer at all.
    const std::vector<Element*> answer = {a, b};
    LogCapture log;
    // Running and idle both count as unended. The two steps are returned for ending and also stay
    // in the list, as the next checks show.
    EXPECT_EQ(wq::settle_purged_steps(node1_, answer), (std::vector<std::string>{"node1.300.0", "node1.300.1"}));
    EXPECT_TRUE(p.holds("node1.300.0"));
    EXPECT_TRUE(p.holds("node1.300.1"));
    EXPECT_FALSE(p.holds("node1.301.0"));
    EXPECT_FALSE(p.holds("node1.302.0"));
    EXPECT_TRUE(p.holds("node3.1.0"));  // another daemon's
    EXPECT_EQ(log.count("Purged step node1.301.0 has ended at schedd node1 (Removed)"), 1);
    EXPECT_EQ(log.count("2 purged steps of schedd node1 are ended there"), 1);
    // Nothing purged for the sender: nothing to do.
    p.reset();
    // The same answer still holds two unended steps, but with an empty list none of them is
    // picked.
    EXPECT_TRUE(wq::settle_purged_steps(node1_, answer).empty());
}

TEST_F(PurgedReceive, APurgedStepIsNotFiledAgainTheRestOfItsJobIs) {
    ASSERT_TRUE(PurgedSteps::instance().add("node1", "node1.310.1"));
    LogCapture log;
    // Filing changes the queues, so both calls are made with update_queues held.
    q_.update_queues.p();
    const ReceivedJob r = file_received_job(q_, make_job(310, {Step::IDLE, Step::IDLE}));
    // A job with no purged step, received while the list is not empty, is filed as usual.
    const ReceivedJob all = file_received_job(q_, make_job(311, {Step::IDLE}));
    q_.update_queues.v();
    EXPECT_EQ(r.filed, 1);
    EXPECT_EQ(r.refused, 1);
    EXPECT_EQ(log.count("Step node1.310.1 of new job node1.310 was purged; it is refused."), 1);
    // A step that is found comes with a reference under the given tag, which the test must give
    // back.
    cmStep* kept = find_step(q_, "node1.310.0", "test");
    ASSERT_NE(kept, nullptr);
    kept->rel_ref("test");
    cmStep* gone = find_step(q_, "node1.310.1", "test");
    // A check that does not stop the test, so that a step found by mistake still has its reference
    // given back below.
    EXPECT_EQ(gone, nullptr);
    if (gone) gone->rel_ref("test");
    EXPECT_EQ(all.filed, 1);
}

}  // namespace
