// The encoded bytes of jobs of several kinds, on every receiver's stream,
// pinned by digest: a change to how the records hold their fields in
// memory must leave what travels and what is stored exactly as it was.
// (On a mismatch the test prints the new digest; pin it only for a change
// that is meant to alter the bytes.)
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

#include "RecordsTestUtil.h"
#include "records/Job.h"

namespace {

// The job's bytes on a stream whose route flag word is `flag` (the
// receiver in its second byte), record marks included.
std::string encode_for(Job* job, unsigned flag) {
    return encode_memory(job, &flag);
}

// FNV-1a over every receiver's bytes, each preceded by its length.
std::string digest(Job* job) {
    std::uint64_t h = 1469598103934665603ULL;
    auto mix = [&h](const std::string& b) {
        const std::string n = std::to_string(b.size()) + ":";
        for (char c : n + b) {
            h ^= static_cast<unsigned char>(c);
            h *= 1099511628211ULL;
        }
    };
    for (unsigned receiver = 0; receiver < 16; ++receiver) mix(encode_for(job, receiver << 24));
    // The submit command's job arrival and the job queue store's word.
    mix(encode_for(job, (2u << 24) | 7u));
    mix(encode_for(job, 0x26000000u));
    char text[24];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(h));
    return text;
}

Job* serial_job() {
    auto* job = new Job;
    job->setNumber(7);
    job->setName("bench");
    job->setScheddHost("sched.example.com");
    job->setSubmitHost("submit.example.com");
    job->setQueueTime(1700000000);
    job->environments().insert("HOME=/home/alice PATH=/usr/bin:/bin");
    job->setCredential(new Credential("alice", 1001, "staff", 50));
    auto* step = new Step;
    step->setName("0");
    step->setNumber(0);
    StepVars& v = step->stepVars();
    v.jobClass = "small";
    v.outputFile = "/tmp/bench.7.out";
    v.errorFile = "/tmp/bench.7.err";
    v.initialDir = "/home/alice";
    v.group = "No_Group";
    auto* node = new Node;
    node->setRequirements("(Arch == \"x86_64\")");
    auto* task = new Task;
    task->taskVars().executable = "/bin/true";
    task->taskVars().execArgs = "1 2 3";
    node->addTask(task);
    step->addNode(node);
    job->addStep(step);
    return job;
}

Job* limited_job() {
    Job* job = serial_job();
    StepVars& v = job->step(0)->stepVars();
    v.coreLimit.set(1, 2);
    v.cpuLimit.set(3, 4);
    v.dataLimit.set(5, 6);
    v.fileLimit.set(7, 8);
    v.rssLimit.set(9, 10);
    v.stackLimit.set(11, 12);
    v.ckptTimeLimit.set(13, 14);
    v.stepCpuLimit.set(15, 16);
    v.wallClockLimit.set(3600, 3000);
    v.origWallClockLimit.set(7200, 7000);
    v.origCoreLimit.set(21, 22);
    v.origCpuLimit.set(23, 24);
    v.origDataLimit.set(25, 26);
    v.origFileLimit.set(27, 28);
    v.origRssLimit.set(29, 30);
    v.origStackLimit.set(31, 32);
    v.defaultWallClockLimit.set(600, 500);
    v.cpuLimit.edit()->word1 = 9;
    return job;
}

Job* checkpointed_job() {
    Job* job = serial_job();
    Step* s = job->step(0);
    s->editCkpt().ckptStartTime = 1700000100;
    s->editCkpt().goodCkptTime = 1700000050;
    s->editCkpt().ckptElapseTime = 30;
    s->editCkpt().failCkptTime = 1700000010;
    s->editCkpt().ckptAccumTime = 90;
    s->editCkpt().ckptInProgress = 1;
    s->editCkpt().ckptReplyHost = "m1.example.com";
    s->editCkpt().ckptReplyPort = 40001;
    s->editCkpt().ckptPendingType = 3;
    StepVars& v = s->stepVars();
    v.checkpoint = StepVars::CHECKPOINT_YES;
    v.ckptDir = "/ckpt";
    v.ckptFile = "job.ckpt";
    v.editCkpt().ckptInterval = 600;
    v.editCkpt().ckptExecDirSrc = 2;
    v.editCkpt().ckptExecuteDir = "/ckpt/exec";
    return job;
}

Job* multicluster_job() {
    Job* job = serial_job();
    job->clusterList.insert(String("cluster2"));
    job->clusterList.insert(String("cluster3"));
    job->submittingCluster = "cluster1";
    job->sendingCluster = "cluster1";
    job->sendingSchedd = "127.0.0.71";
    job->outboundSchedds.insert(String("gate1.example.com"));
    job->scheddHistory.insert(String("gate2.example.com"));
    job->jobMoved = 1;
    job->metricRequest = 1;
    job->selectedCluster = "cluster2";
    job->clusterJobId = "gate1.example.com.7";
    job->destinationCluster = "cluster2";
    job->sourceCluster = "cluster1";
    job->origHost = "submit.example.com";
    job->returnPort = 9617;
    job->submitDir = "/home/alice/jobs";
    Vector<String> in, out;
    in.insert(String("/a/in,/b/in"));
    out.insert(String("/a/out,/b/out"));
    job->addClusterFiles(in, out);
    job->step(0)->stepVars().flagsBeforeMove = static_cast<int>(USER_HOLD);
    job->step(0)->setFlag(MOVE_JOB_HOLD);
    return job;
}

// A finished step of a parallel job: messages, usage, a tracker and the
// preemption and reservation texts.
Job* ended_job() {
    Job* job = make_sample_job();
    Step* s = job->step(2);
    s->appendMessage("the machine said so");
    s->usageTotal.edit().usage.ru_utime.tv_sec = 12;
    s->starterUsageTotal.edit().usage.ru_stime.tv_sec = 3;
    s->tracker = "/bin/track";
    s->trackerArgs = "-v";
    s->preemptingStepId = "sched.example.com.41.0";
    s->preemptWaitList.insert(String("sched.example.com.40.0"));
    s->requestedReservationId = "res.2";
    s->taskGeometry = "{(0,1)}";
    s->completionCode = 256;
    s->completionDate = 1700000500;
    s->dispatchCount = 2;
    Job::HistoryMark mark;
    mark.offset = 4096;
    mark.device = 2049;
    mark.inode = 77;
    job->setHistoryMark(mark);
    return job;
}

struct Case {
    const char* name;
    std::function<Job*()> make;
    const char* digest;
};

TEST(RecordBytes, EveryKindOfJobEncodesAsPinned) {
    const Case cases[] = {
        {"serial", serial_job, "65c908eb28743c9a"},
        {"parallel", make_sample_job, "56e476a4943bab5f"},
        {"limits", limited_job, "032eb9319b2e54de"},
        {"checkpoint", checkpointed_job, "504c86af1bf1e209"},
        {"multicluster", multicluster_job, "5fc058ceb4575fab"},
        {"ended", ended_job, "6d47df1e75c9c0d1"},
    };
    for (const Case& c : cases) {
        Job* job = c.make();
        job->get_ref("test");
        EXPECT_EQ(digest(job), c.digest) << c.name;
        // What a receiver decodes encodes again to the same bytes.
        bool consumed = false;
        Element* back = decode_memory(encode_memory(job), &consumed);
        auto* again = dynamic_cast<Job*>(back);
        ASSERT_NE(again, nullptr) << c.name;
        EXPECT_TRUE(consumed) << c.name;
        again->get_ref("test");
        EXPECT_EQ(encode_plain(again), encode_plain(job)) << c.name;
        again->rel_ref("test");
        job->rel_ref("test");
    }
}

}  // namespace
