// The dump of a submitted job: section banners in their order, labels
// filled to 26 characters, codes by name, flag lines, addresses and the
// edge cases (no flags, the sign bit, two steps in list order).

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "SubmitPrint.h"
#include "records/Adapter.h"
#include "records/Credential.h"
#include "records/Job.h"
#include "records/Node.h"
#include "records/Step.h"
#include "records/StepVars.h"
#include "records/Task.h"

namespace {

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    size_t at = 0;
    while (at < text.size()) {
        size_t nl = text.find('\n', at);
        if (nl == std::string::npos) nl = text.size();
        out.push_back(text.substr(at, nl - at));
        at = nl + 1;
    }
    return out;
}

std::string dump(Job* job) {
    char* buf = nullptr;
    size_t len = 0;
    FILE* f = open_memstream(&buf, &len);
    EXPECT_EQ(print_job_to(job, f), 0);
    fclose(f);
    std::string s(buf, len);
    free(buf);
    return s;
}

// Index of the first line equal to `want` at or after `from`, or -1.
int find(const std::vector<std::string>& ls, const std::string& want, size_t from = 0) {
    for (size_t i = from; i < ls.size(); i++)
        if (ls[i] == want) return static_cast<int>(i);
    return -1;
}

int count(const std::vector<std::string>& ls, const std::string& want) {
    int n = 0;
    for (const std::string& l : ls) n += l == want;
    return n;
}

Step* makeStep(int number, int mode, unsigned flags) {
    Step* s = new Step;
    s->setNumber(number);
    s->setName(String::format("step%d", number));
    s->setMode(mode);
    s->setFlags(flags);
    s->sharing = Step::NOT_SHARED;
    s->stepVars().jobClass = "small";
    s->stepVars().hold = StepVars::USER_HOLD;
    s->stepVars().notification = StepVars::NOTIFY_COMPLETE;
    s->stepVars().stepFlags = StepVars::RESTART_FROM_CKPT;
    s->stepVars().cpuLimit.set(100, 90);
    s->stepVars().blocking = 2;
    s->stepVars().blockingFactor = 4;
    s->stepVars().env.insert("HOME=/home/alice");
    Node* n = new Node;
    n->setName("n0");
    n->setInstances(1, 2);
    Task* t = new Task;
    t->setParallelType(Task::MASTER);
    t->taskVars().executable = "/usr/bin/prog";
    t->taskVars().execArgs = "-a 1";
    n->addTask(t);
    s->addNode(n);
    s->adapterReqs().insert(new AdapterReq("sw0", "MPI", AdapterReq::NOT_SHARED, AdapterReq::US, AdapterReq::HIGH, 2));
    return s;
}

class SubmitPrint : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("TZ", "UTC", 1);
        tzset();
        job = new Job;
        job->get_ref("test");
        job->setNumber(42);
        job->setName("demo");
        job->setScheddHost("node1");
        job->setSubmitHost("node2");
        job->setQueueTime(0);
        job->setCredential(new Credential("alice", 1001, "staff", 50));
        job->environments().insert("A=1");
        job->addStep(makeStep(0, Step::SERIAL, 0));
        job->addStep(makeStep(1, Step::PARALLEL, USER_HOLD | MAX_STEPS_SCHEDULED | MACHINE_SUSPENDED));
        out = lines(dump(job));
    }
    void TearDown() override { job->rel_ref("test"); }
    Job* job = nullptr;
    std::vector<std::string> out;
};

TEST_F(SubmitPrint, SectionsComeInTheirOrderBetweenTheirBanners) {
    const std::string jobBanner = "---------- print_job        ----------";
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out.front(), jobBanner);
    EXPECT_EQ(out.back(), jobBanner);
    // Each banner opens and closes its section: an even count of each.
    struct Banner {
        const char* line;
        int count;
    } banners[] = {
        {"---------- print_credential ----------", 2}, {"---------- print_environment ---------", 2},
        {"---------- print_steplist   ----------", 2}, {"---------- print_step       ----------", 4},
        {"---------- print_stepvars   ----------", 4}, {"---------- print_envref     ----------", 4},
        {"---------- print_node       ----------", 4}, {"---------- print_task       ----------", 4},
        {"---------- print_taskvars   ----------", 4}, {"---------- print_adapter    ----------", 4},
    };
    for (const Banner& b : banners) {
        EXPECT_EQ(std::string(b.line).size(), 38u) << b.line;
        EXPECT_EQ(count(out, b.line), b.count) << b.line;
    }
    int cred = find(out, banners[0].line);
    int env = find(out, banners[1].line);
    int list = find(out, banners[2].line);
    int stepCount = find(out, "Job::stepCount            :2");
    int step = find(out, banners[3].line);
    EXPECT_TRUE(cred > 0 && cred < env && env < list && list < stepCount && stepCount < step)
        << cred << " " << env << " " << list << " " << stepCount << " " << step;
}

TEST_F(SubmitPrint, ValueLinesHaveTheirLabelsAndFormats) {
    for (const char* want : {
             "Job::number               :42",
             "Job::name()               :demo",
             "Job::scheddHost           :node1",
             "Job::submitHost           :node2",
             "Job::queued               :"
             "Thu Jan  1 00:00:00 1970",
             "Job::isBatch              :TRUE ",
             "Job::isInteractive        :FALSE",
             "Credential::uname         :alice",
             "Credential::uid           :1001",
             "Credential::gname         :staff",
             "Credential::gid           :50",
             "StepList::stepCount       :2",
             "Step::mode                :PARALLEL",
             "Step::isParallel          :TRUE ",
             "Step::sharing             :NOT_SHARED",
             "Step::isNotShared         :TRUE ",
             "StepVars::jobClass        :small",
             "StepVars::hold            :USER_HOLD",
             "StepVars::notification    :NOTIFY_COMPLETE",
             "StepVars::checkpoint      :CHECKPOINT_NO",
             "StepVars::ckptExecDirSrc  :NOT_SET",
             "StepVars::restart_from_ckpt:TRUE ",
             "StepVars::restart_on_same_nodes:FALSE",
             "StepVars::cpuLimit        : S = 90  H = 100",
             "StepVars::machine_order   :MACHPRIO",
             "StepVars::blocking        :4",
             "EnvRef::HOME=/home/alice",
             "Node::name                :n0",
             "Node::maxInstances        :2",
             "Task::isMaster            :TRUE ",
             "Task::parallelType        :MASTER",
             "TaskVars::executable      :/usr/bin/prog",
             "TaskVars::execArgs        :-a 1",
             "TaskVars::execBase        :prog",
             "AdapterReq::sharing       :NOT_SHARED",
             "AdapterReq::subsystem     :US",
             "AdapterReq::isUS          :TRUE",
             "AdapterReq::comm_level    :HIGH",
             "AdapterReq::instances     :2",
         })
        EXPECT_NE(find(out, want), -1) << want;
    // Address lines: the label's attribute is empty.
    char self[64];
    snprintf(self, sizeof self, "Job::                     :%p", static_cast<void*>(job));
    EXPECT_EQ(out[1], self);
    snprintf(self, sizeof self, "StepList::jobstep         :%p", static_cast<void*>(job->step(1)));
    EXPECT_NE(find(out, self), -1) << self;
}

TEST_F(SubmitPrint, OneEnvironmentLinePerStepAndStepsInListOrder) {
    int first = find(out, "---------- print_environment ---------");
    ASSERT_GE(first, 0);
    EXPECT_EQ(out[first + 1].rfind("Job::Environment          :0x", 0), 0u) << out[first + 1];
    // The job holds one list for two steps: the second line is a null address.
    EXPECT_EQ(out[first + 2].rfind("Job::Environment          :", 0), 0u) << out[first + 2];
    EXPECT_EQ(out[first + 2].find("0x"), std::string::npos) << out[first + 2];
    EXPECT_EQ(out[first + 3], "---------- print_environment ---------");
    int s0 = find(out, "Step::name                :step0");
    int s1 = find(out, "Step::name                :step1");
    EXPECT_TRUE(s0 > 0 && s1 > s0) << s0 << " " << s1;
}

TEST_F(SubmitPrint, FlagLinesStandBetweenTwoEmptyLines) {
    // Step 0 has no flag: two empty lines with nothing between them.
    int s0 = find(out, "Step::isSliceNotShared    :FALSE");
    ASSERT_GE(s0, 0);
    EXPECT_EQ(out[s0 + 1], "");
    EXPECT_EQ(out[s0 + 2], "");
    // Step 1: its flags in bit order, the sign bit's name last.
    int s1 = find(out, "Step::isSliceNotShared    :FALSE", s0 + 1);
    ASSERT_GT(s1, s0);
    EXPECT_EQ(out[s1 + 1], "");
    EXPECT_EQ(out[s1 + 2], "Step::flags()             :USER_HOLD");
    EXPECT_EQ(out[s1 + 3], "Step::flags()             :MACHINE_SUSPENDED");
    EXPECT_EQ(out[s1 + 4], "Step::flags()             :MAX_STEPS_SCHEDULED");
    EXPECT_EQ(out[s1 + 5], "");
    EXPECT_EQ(out[s1 + 6], "---------- print_adapter    ----------");
}

TEST(SubmitPrintCodes, ValuesOutsideTheTablesPrintAsNumbers) {
    Job* job = new Job;
    job->get_ref("test");
    Step* s = makeStep(0, 7, 0);
    s->sharing = 9;
    job->addStep(s);
    std::vector<std::string> out = lines(dump(job));
    EXPECT_NE(find(out, "Step::mode                :7"), -1);
    EXPECT_NE(find(out, "Step::sharing             :9"), -1);
    // No credential: its address line shows a null address and no fields.
    EXPECT_EQ(find(out, "Credential::uname         :"), -1);
    job->rel_ref("test");
}

}  // namespace
