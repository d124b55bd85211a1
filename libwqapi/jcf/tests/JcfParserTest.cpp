// The job command file parser: good files parsed into the expected job,
// bad files refused with their line and keyword and no job at all.
#include <sys/stat.h>

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>

#include "config/ConfigSnapshot.h"
#include "jcf/JobCommandFile.h"
#include "records/Credential.h"
#include "records/Job.h"
#include "records/Node.h"
#include "records/Step.h"
#include "records/Task.h"

namespace {

// Copies the text into a std::string so that the EXPECT macros compare contents and print readable
// text on a mismatch. The copy goes through c_str(), so it ends at the first NUL byte.
std::string s(const String& x) {
    return x.c_str();
}
// The full path built here is also the file name the parser is given, so a test can expect a step
// that runs the command file itself to have exactly fixture(name) as its executable.
std::string fixture(const char* name) {
    return std::string(WQ_JCF_FIXTURES) + "/" + name;
}

// The submitter's environment, ended by a null pointer as parseEnvironment requires. SECRET is
// there for the environment fixture, which copies everything and then takes this one name out
// again.
const char* const kEnv[] = {"HOME=/home/alice", "PATH=/bin:/usr/bin", "SECRET=hunter2", nullptr};
// 12/31/2006 11:00:00 UTC; the fixtures' dates are far from it in either
// time zone.
constexpr time_t kNow = 1167562800;

// Holds the one reference a successful parse hands out and gives it back when the test ends, also
// when an ASSERT leaves early. After a refused parse the pointer is null and nothing is released.
// A copy would release the same reference twice.
struct JobRef {
    Job* job = nullptr;
    ~JobRef() {
        if (job) job->rel_ref("test");
    }
};

// One parse with the usual submitter, host and clock.
struct Parse {
    // options.owner points at this member, so a Parse has to stay where it was constructed. Being
    // declared first it is destroyed last, after ref has released the job.
    Credential owner{"alice", 1001, "staff", 50};
    JcfOptions options;
    JcfErrors errors;
    JcfInfo info;
    JobRef ref;
    int rc = 0;
    std::unique_ptr<ConfigSnapshot> config;

    // Sets up values that the tests can recognise in the results: job number 7 turns up in
    // expanded macros, 1001 in the credential. A test that needs something else changes options
    // before it calls text or file.
    Parse() {
        options.owner = &owner;
        options.submitHost = "sub.example.com";
        options.scheddHost = "sched.example.com";
        options.jobNumber = 7;
        options.submitCwd = "/tmp";
        options.environment = kEnv;
        options.now = kNow;
        // Most cases name programs and directories that need not exist on the machine running the
        // tests. The tests about file checks turn this on for themselves.
        options.checkFiles = false;
    }
    // Builds a configuration from two texts and attaches it to the options, so it has to run
    // before text or file. The snapshot stays owned by config, while options keeps only a bare
    // pointer to it. A failed ASSERT here returns from this method alone, not from the calling
    // test.
    void configure(const char* configText, const char* adminText) {
        ConfigErrors cerr;
        config = ConfigSnapshot::fromText(configText, adminText, ReadOptions{}, cerr);
        ASSERT_NE(config, nullptr) << config_errors_text(cerr).c_str();
        options.config = config.get();
    }
    // Parses a text as if it came from a file called name, which is the name the errors then
    // carry. The returned job is borrowed: ref keeps the reference, so the pointer is good only as
    // long as this Parse. Job, errors and info share one set of members, which is why tests that
    // parse a second time use a second Parse.
    Job* text(const std::string& t, const char* name = "test.cmd") {
        rc = jcf_parse_text(t, name, options, &ref.job, errors, &info);
        return ref.job;
    }
    // Like text, but reads from a path; "-" stands for standard input.
    Job* file(const std::string& path) {
        rc = jcf_parse_file(path.c_str(), options, &ref.job, errors, &info);
        return ref.job;
    }
    std::string errorText() const { return s(jcf_errors_text(errors)); }
};

// Laid out around the submitter alice: class small is open to her, large lets in only bob, secret
// shuts her out, and group chemistry has only carol. Her default classes begin with small, whose
// limits are 4:00:00 hard and 3:00:00 soft for wall clock (14400 and 10800 seconds) and 30:00 for
// CPU (1800). Changing an entry here shifts the expectations of class.cmd and of the refusals that
// use kCfg.
const char* kAdmin =
    "alice: type = user\n"
    "  default_class = small large\n"
    "  default_group = physics\n"
    "small: type = class\n"
    "  wall_clock_limit = 4:00:00,3:00:00\n"
    "  cpu_limit = 30:00\n"
    "large: type = class\n"
    "  include_users = bob\n"
    "secret: type = class\n"
    "  exclude_users = alice\n"
    "physics: type = group\n"
    "chemistry: type = group\n"
    "  include_users = carol\n"
    "m1: type = machine\n"
    "  resources = ConsumableCpus(4) ConsumableMemory(2 gb)\n";

// ---- good files -------------------------------------------------------------

struct GoodCase {
    // Name inside the fixture directory. The part before the first dot also becomes the test's
    // name, so it has to be unique in the table and made of letters, digits and underscores.
    const char* file;
    const char* config;  // configuration text, or null for no configuration
    // Runs after the checks common to all good files have passed. It returns void because the
    // ASSERT macros need that, and a failing ASSERT inside it leaves just the check.
    std::function<void(Job&, const JcfInfo&)> check;
};

// GoogleTest finds this by argument-dependent lookup and uses it to show the parameter; without it
// the struct would be printed as raw bytes.
void PrintTo(const GoodCase& c, std::ostream* os) {
    *os << c.file;
}

class GoodFile : public ::testing::TestWithParam<GoodCase> {};

// Checks what holds for every accepted file, then hands the job to the row's own check. The order
// matters: the row's check dereferences the job and indexes info.steps, so the null test and the
// comparison of the two step counts come first and end the test when they fail.
TEST_P(GoodFile, ParsesToTheExpectedFields) {
    const GoodCase& c = GetParam();
    Parse p;
    if (c.config) p.configure(c.config, kAdmin);
    Job* job = p.file(fixture(c.file));
    // An ASSERT with the error text attached, so a fixture that is refused shows the parser's
    // reasons instead of a null job further down.
    ASSERT_EQ(p.rc, 0) << p.errorText();
    ASSERT_NE(job, nullptr);
    EXPECT_TRUE(p.errors.empty());
    // Every job: owned by the submitter, from this host, queued now.
    ASSERT_NE(job->credential(), nullptr);
    EXPECT_EQ(s(job->credential()->uname()), "alice");
    EXPECT_EQ(job->credential()->uid(), 1001u);
    EXPECT_EQ(s(job->submitHost()), "sub.example.com");
    EXPECT_EQ(s(job->scheddHost()), "sched.example.com");
    EXPECT_EQ(job->number(), 7);
    EXPECT_EQ(job->queueTime(), kNow);
    // The job's steps and info.steps run in parallel, entry i of one describing step i of the
    // other.
    ASSERT_EQ(static_cast<size_t>(job->stepCount()), p.info.steps.size());
    for (int i = 0; i < job->stepCount(); ++i) {
        EXPECT_EQ(job->step(i)->number(), i);
        // Each step has to point back at the job that holds it.
        EXPECT_EQ(job->step(i)->job(), job);
        EXPECT_GE(job->step(i)->nodeCount(), 1);
    }
    c.check(*job, p.info);
}

const GoodCase kGoodFiles[] = {
    {"serial.cmd", nullptr,
     [](Job& job, const JcfInfo& info) {
         EXPECT_EQ(s(job.name()), "nightly");
         ASSERT_EQ(job.stepCount(), 1);
         Step* st = job.step(0);
         EXPECT_TRUE(st->isSerial());
         // A step name must begin with a letter or an underscore, so "0" cannot have been written
         // in the file: it is the step's number standing in for a missing name.
         EXPECT_EQ(s(st->name()), "0");
         EXPECT_EQ(st->state(), Step::IDLE);
         StepVars& v = st->stepVars();
         // The 7 is options.jobNumber and the 0 the number of the step, both filled in while
         // parsing.
         EXPECT_EQ(s(v.outputFile), "nightly.7.0.out");
         EXPECT_EQ(s(v.errorFile), "nightly.7.0.err");
         EXPECT_EQ(s(v.inputFile), "/dev/null");
         EXPECT_EQ(s(v.initialDir), "/tmp");
         EXPECT_EQ(s(v.notifyUser), "alice@example.com");
         EXPECT_EQ(v.userPriority, 70);
         // The priority is kept in two places, on the step and in its variables, and both have to
         // agree.
         EXPECT_EQ(st->prio, 70);
         // Without a class in the file or a configuration to supply a default, the class is this
         // placeholder and not an empty string.
         EXPECT_EQ(s(v.jobClass), "No_Class");
         EXPECT_EQ(s(v.account), "acct-42");
         EXPECT_EQ(s(v.comment), "built by alice on sub");
         EXPECT_EQ(v.notification, StepVars::NOTIFY_COMPLETE);
         EXPECT_EQ(v.checkpoint, StepVars::CHECKPOINT_NO);
         ASSERT_EQ(st->nodeCount(), 1);
         Node* n = st->nodes()[0];
         EXPECT_EQ(n->minInstances(), 1);
         EXPECT_EQ(n->maxInstances(), 1);
         ASSERT_EQ(n->taskCount(), 1);
         Task* t = n->tasks()[0];
         EXPECT_EQ(t->numTasks(), 1);
         EXPECT_EQ(s(t->taskVars().executable), "/bin/date");
         EXPECT_EQ(s(t->taskVars().execArgs), "-u +%s");
         // A serial step has a single task, which is therefore also its master.
         EXPECT_EQ(st->masterTask(), t);
         EXPECT_FALSE(info.steps[0].executableIsJcf);
         // The script is everything but the directives.
         EXPECT_EQ(s(info.script).find("# @"), std::string::npos);
         EXPECT_NE(s(info.script).find("echo \"never reached"), std::string::npos);
         // rfind with position 0 can match only at the very start, so this tests that the kept
         // text begins with the shell line.
         EXPECT_EQ(s(info.text).rfind("#!/bin/ksh\n", 0), 0u);
     }},
    {"parallel.cmd", nullptr,
     [](Job& job, const JcfInfo&) {
         Step* st = job.step(0);
         EXPECT_TRUE(st->isParallel());
         EXPECT_TRUE(st->hasFlag(JOB_PARALLEL));
         EXPECT_EQ(st->sharing, Step::NOT_SHARED);
         ASSERT_EQ(st->nodeCount(), 1);
         Node* n = st->nodes()[0];
         // A node range of 2 to 4 stays one Node entry with a minimum and a maximum; it is not
         // spread over several entries.
         EXPECT_EQ(n->minInstances(), 2);
         EXPECT_EQ(n->maxInstances(), 4);
         EXPECT_EQ(n->initiatorCount(), 3);  // tasks per node, the master left out
         EXPECT_EQ(n->initiatorCount(1), 4);
         EXPECT_TRUE(st->masterTask()->isMaster());
         // Expressions are kept as text, with their quotes and blanks.
         EXPECT_EQ(s(n->requirements()), "(Arch == \"x86\") && (Memory >= 512)");
         EXPECT_EQ(s(n->preferences()), "(LoadAvg < 0.5)");
         ASSERT_EQ(st->adapterReqs().size(), 1);
         AdapterReq* a = st->adapterReqs()[0];
         EXPECT_EQ(s(a->name()), "sn_single");
         EXPECT_EQ(s(a->comm()), "MPI");
         EXPECT_EQ(a->sharing(), AdapterReq::NOT_SHARED);
         EXPECT_TRUE(a->isUS());
         EXPECT_EQ(a->commLevel(), AdapterReq::HIGH);
         EXPECT_EQ(a->instances(), 2);
         // In a parallel node the master comes first, so index 1 is the worker. Consumable
         // resources are asked for by the worker only, and the null check on the master below
         // guards against counting them once more for it.
         Task* worker = n->tasks()[1];
         ASSERT_NE(worker->getResourceReq("ConsumableMemory"), nullptr);
         // Memory amounts are held in bytes: 256 shifted left by 20 is 268435456, that is 256 MB.
         EXPECT_EQ(worker->getResourceReq("ConsumableMemory")->amount(), 256ull << 20);
         EXPECT_EQ(worker->getResourceReq("ConsumableCpus")->amount(), 1u);
         EXPECT_EQ(st->masterTask()->getResourceReq("ConsumableCpus"), nullptr);
     }},
    {"steps.cmd", nullptr,
     [](Job& job, const JcfInfo& info) {
         ASSERT_EQ(job.stepCount(), 3);
         Step* a = job.step(0);
         Step* b = job.step(1);
         Step* c = job.step(2);
         EXPECT_EQ(s(a->name()), "prepare");
         EXPECT_EQ(s(b->name()), "compute");
         EXPECT_EQ(s(c->name()), "report");
         EXPECT_EQ(a->state(), Step::IDLE);
         // A step with a dependency starts as NOT_QUEUED, while the first step, which waits for
         // nothing, is IDLE at once.
         EXPECT_EQ(b->state(), Step::NOT_QUEUED);
         EXPECT_TRUE(b->hasFlag(DEPENDENT_STEP));
         EXPECT_EQ(s(c->dependency), "(prepare == 0) && (compute != CC_NOTRUN)");
         // Inherited: notification, checkpoint and restart.
         EXPECT_EQ(b->stepVars().notification, StepVars::NOTIFY_NEVER);
         EXPECT_EQ(b->stepVars().checkpoint, kJcfCheckpointInterval);
         EXPECT_FALSE(b->stepVars().restart());
         EXPECT_EQ(c->stepVars().notification, StepVars::NOTIFY_ERROR);
         EXPECT_EQ(c->stepVars().checkpoint, kJcfCheckpointInterval);
         // Not inherited: the class and the executable.
         EXPECT_EQ(s(a->stepVars().jobClass), "small");
         EXPECT_EQ(s(b->stepVars().jobClass), "No_Class");
         EXPECT_EQ(s(b->masterTask()->taskVars().executable), "/bin/false");
         // A step that names no executable runs the command file itself, and this still holds for
         // a later step after earlier ones named programs.
         EXPECT_TRUE(info.steps[2].executableIsJcf);
         EXPECT_EQ(s(c->masterTask()->taskVars().executable), fixture("steps.cmd"));
     }},
    {"limits.cmd", nullptr,
     [](Job& job, const JcfInfo&) {
         StepVars& v = job.step(0)->stepVars();
         // Limits are in seconds or bytes with the hard one first; here 3600 and 1800 seconds.
         EXPECT_EQ(v.cpuLimit.hard(), 3600);
         EXPECT_EQ(v.cpuLimit.soft(), 1800);
         // Zero is a real limit and must stay apart from -1, which means unlimited.
         EXPECT_EQ(v.coreLimit.hard(), 0);
         EXPECT_EQ(v.dataLimit.hard(), 2LL << 30);
         // A soft limit of one and a half gigabytes: 3 shifted left by 29 is 1610612736 bytes,
         // half of the 3 GB that a shift by 30 would give.
         EXPECT_EQ(v.dataLimit.soft(), 3LL << 29);
         EXPECT_EQ(v.fileLimit.hard(), -1);
         EXPECT_EQ(v.stackLimit.hard(), 8LL << 20);
         EXPECT_EQ(v.rssLimit.hard(), 2LL << 20);
         EXPECT_EQ(v.stepCpuLimit.hard(), 7200);
         EXPECT_EQ(v.wallClockLimit.hard(), 7200);
         // With no class to cut it, the limit in force equals the one submitted.
         EXPECT_EQ(v.origWallClockLimit.hard(), 7200);
         EXPECT_EQ(v.ckptTimeLimit.hard(), 600);
         EXPECT_EQ(v.ckptTimeLimit.soft(), 300);
         EXPECT_EQ(v.origCpuLimit.soft(), 1800);
         Step* st = job.step(0);
         // The flags record that the user gave a limit, whatever its value. FILE_LIMIT_USER is
         // expected although that limit is -1, a number that alone could not tell a written
         // "unlimited" from no limit at all.
         for (unsigned f :
              {CPU_LIMIT_USER, CORE_LIMIT_USER, DATA_LIMIT_USER, FILE_LIMIT_USER, RSS_LIMIT_USER, STACK_LIMIT_USER})
             EXPECT_TRUE(st->hasFlag(f)) << f;
     }},
    {"class.cmd", "ADMIN_FILE = admin\n",
     [](Job& job, const JcfInfo&) {
         StepVars& v = job.step(0)->stepVars();
         // alice's stanza lists "small large" and the file names no class.
         EXPECT_EQ(s(v.jobClass), "small");  // the first of the user's default classes
         EXPECT_EQ(s(v.group), "physics");
         // The class's limits cut the file's; the file's stay as submitted.
         EXPECT_EQ(v.wallClockLimit.hard(), 4 * 3600);
         EXPECT_EQ(v.wallClockLimit.soft(), 3 * 3600);
         EXPECT_EQ(v.origWallClockLimit.hard(), 10 * 3600);
         EXPECT_EQ(v.cpuLimit.hard(), 1800);  // the class's alone
         EXPECT_EQ(v.origCpuLimit.hard(), -1);
         // A limit nobody gave holds no storage; one the class gave does.
         EXPECT_FALSE(v.origCpuLimit.held());
         EXPECT_TRUE(v.cpuLimit.held());
         // The CPU limit of 1800 came from the class, so the flag that marks a limit as the user's
         // stays clear.
         EXPECT_FALSE(job.step(0)->hasFlag(CPU_LIMIT_USER));
     }},
    {"reqpref.cmd", nullptr,
     [](Job& job, const JcfInfo&) {
         ASSERT_EQ(job.stepCount(), 2);
         EXPECT_EQ(s(job.step(0)->nodes()[0]->requirements()),
                   "(Arch == \"x86\") && (OpSys == \"Linux\") && (Feature == \"gpu\")");
         EXPECT_EQ(s(job.step(0)->nodes()[0]->preferences()), "(Memory >= 1024)");
         // A reference to the machine of an earlier step stays in the text as written. The bad
         // files hold the opposite case, where the step referred to comes later and the file is
         // refused.
         EXPECT_EQ(s(job.step(1)->nodes()[0]->requirements()), "(Machine == machine.first)");
         EXPECT_EQ(s(job.step(1)->nodes()[0]->preferences()), "");
     }},
    {"environment.cmd", nullptr,
     [](Job& job, const JcfInfo& info) {
         StepVars& v = job.step(0)->stepVars();
         // COPY_ALL brings in HOME, PATH and SECRET, "!SECRET" removes the last, MODE is added
         // after the copied ones, and "$HOME" names something already there. That leaves three
         // entries, HOME not being listed twice.
         ASSERT_EQ(v.env.size(), 3);
         EXPECT_EQ(s(v.env[0]), "HOME=/home/alice");
         EXPECT_EQ(s(v.env[1]), "PATH=/bin:/usr/bin");
         // The blanks around the equals sign in "MODE = fast" are not part of the name or the
         // value.
         EXPECT_EQ(s(v.env[2]), "MODE=fast");
         EXPECT_EQ(s(v.environment), "COPY_ALL; !SECRET; MODE = fast; $HOME");
         // The index points into the job's list of environment texts, and entry 0 there is the
         // same text as the step's own.
         EXPECT_EQ(v.envIndex, 0);
         ASSERT_EQ(job.environments().size(), 1);
         EXPECT_EQ(s(job.environments()[0]), s(v.environment));
         EXPECT_EQ(s(info.steps[0].envCopy), "master");
     }},
    {"notification.cmd", nullptr,
     [](Job& job, const JcfInfo&) {
         ASSERT_EQ(job.stepCount(), 3);
         Step* a = job.step(0);
         EXPECT_EQ(a->stepVars().notification, StepVars::NOTIFY_ALWAYS);
         // The combined hold is one value in the variables but two separate flags on the step.
         EXPECT_EQ(a->stepVars().hold, StepVars::USERSYS_HOLD);
         EXPECT_TRUE(a->hasFlag(USER_HOLD));
         EXPECT_TRUE(a->hasFlag(SYSTEM_HOLD));
         // This step also has a start date in the future; the hold decides the state, so it is
         // HOLD and not DEFERRED.
         EXPECT_EQ(a->state(), Step::HOLD);
         EXPECT_GT(a->stepVars().startDate, kNow);
         // The second step gives its own notification; hold and startdate
         // are not inherited.
         Step* b = job.step(1);
         EXPECT_EQ(b->stepVars().notification, StepVars::NOTIFY_START);
         EXPECT_EQ(b->stepVars().hold, StepVars::NO_HOLD);
         EXPECT_EQ(b->state(), Step::IDLE);
         Step* c = job.step(2);
         EXPECT_EQ(c->stepVars().notification, StepVars::NOTIFY_NEVER);
         EXPECT_GT(c->stepVars().startDate, 0);
         // The expected state is worked out from the parsed date: later than the parse's clock
         // gives DEFERRED, otherwise IDLE. The check is therefore right on either side of kNow.
         EXPECT_EQ(c->state(), c->stepVars().startDate > kNow ? Step::DEFERRED : Step::IDLE);
     }},
    {"geometry.cmd", nullptr,
     [](Job& job, const JcfInfo&) {
         ASSERT_EQ(job.stepCount(), 3);
         // One node per geometry group.
         Step* g = job.step(0);
         EXPECT_EQ(s(g->taskGeometry), "{(0,2) (1) (3,4,5)}");
         // Groups of different sizes need a node entry each: the three groups hold 2, 1 and 3
         // tasks.
         ASSERT_EQ(g->nodeCount(), 3);
         EXPECT_EQ(g->nodes()[0]->initiatorCount(), 2);
         EXPECT_EQ(g->nodes()[1]->initiatorCount(), 1);
         EXPECT_EQ(g->nodes()[2]->initiatorCount(), 3);
         // 7 tasks on 3 nodes: one node of 3, two of 2.
         Step* t = job.step(1);
         // Equal nodes share an entry, so an uneven split needs two: 1 x 3 + 2 x 2 = 7 tasks.
         ASSERT_EQ(t->nodeCount(), 2);
         EXPECT_EQ(t->nodes()[0]->minInstances(), 1);
         EXPECT_EQ(t->nodes()[0]->initiatorCount(), 3);
         EXPECT_EQ(t->nodes()[1]->minInstances(), 2);
         EXPECT_EQ(t->nodes()[1]->initiatorCount(), 2);
         // Blocking: the node counts tasks, the factor is the step's.
         Step* b = job.step(2);
         ASSERT_EQ(b->nodeCount(), 1);
         // With blocking, the instances are the 8 tasks and not machines; the factor 3 is kept
         // beside them in the step's variables and does not divide the count here.
         EXPECT_EQ(b->nodes()[0]->maxInstances(), 8);
         EXPECT_EQ(b->stepVars().blocking, kJcfBlockingByFactor);
         EXPECT_EQ(b->stepVars().blockingFactor, 3);
         ASSERT_EQ(b->adapterReqs().size(), 1);
         EXPECT_EQ(s(b->adapterReqs()[0]->comm()), "MPI_XCPI");
     }},
    {"builder.cmd", "ADMIN_FILE = admin\nSCHEDULER_TYPE = BACKFILL\n",
     [](Job& job, const JcfInfo& info) {
         // Every keyword the monitor's writer writes, in its order.
         ASSERT_EQ(job.stepCount(), 4);
         EXPECT_EQ(s(job.name()), "built");
         ASSERT_EQ(info.clusterList.size(), 2);
         EXPECT_EQ(s(info.clusterList[1]), "west");
         const JcfStepInfo& i0 = info.steps[0];
         ASSERT_EQ(i0.clusterInputFiles.size(), 2);
         // The local and the remote name stay together in one text, separated by a comma.
         EXPECT_EQ(s(i0.clusterInputFiles[1]), "/tmp/in2.txt,/remote/in2.txt");
         EXPECT_EQ(i0.clusterOutputFiles.size(), 1);
         EXPECT_EQ(i0.number, 3);
         EXPECT_EQ(s(i0.envCopy), "all");
         ASSERT_EQ(i0.mcmAffinityOptions.size(), 3);
         EXPECT_EQ(s(i0.mcmAffinityOptions[2]), "mcm_accumulate");
         Step* a = job.step(0);
         StepVars& v = a->stepVars();
         // The options travel with the step, one word per group.
         EXPECT_EQ(s(v.mcmAffinityOptions), "mcm_mem_pref mcm_flp_none mcm_accumulate");
         EXPECT_EQ(s(a->name()), "first");
         EXPECT_EQ(s(v.inputFile), "in.txt");  // relative: the starter's, below initialdir
         EXPECT_EQ(v.userPriority, 0);
         EXPECT_EQ(v.imageSize, 2048);
         // A user hold alone is enough to put the step in the HOLD state checked next.
         EXPECT_EQ(v.hold, StepVars::USER_HOLD);
         EXPECT_EQ(a->state(), Step::HOLD);
         EXPECT_EQ(s(v.account), "1234");
         EXPECT_EQ(s(v.shell), "/bin/ksh");
         EXPECT_EQ(s(v.group), "No_Group");
         EXPECT_EQ(v.checkpoint, StepVars::CHECKPOINT_YES);
         EXPECT_TRUE(v.restart());
         EXPECT_FALSE(v.restartFromCkpt());
         EXPECT_EQ(v.ckpt().ckptExecDirSrc, 2);
         EXPECT_EQ(s(v.ckptFile), "first.ckpt");
         EXPECT_EQ(v.ckptTimeLimit.hard(), 300);
         // 200 shifted left by 20 is 209715200 bytes, that is 200 MB.
         EXPECT_EQ(v.rssLimit.hard(), 200LL << 20);
         EXPECT_EQ(a->sharing, Step::SHARED);
         EXPECT_TRUE(a->hasFlag(NODE_USAGE_SHARED));
         EXPECT_EQ(s(v.rset), "rset_mcm_affinity");
         EXPECT_EQ(v.largePage, 0);
         Step* b = job.step(1);
         EXPECT_EQ(b->nodes()[0]->minInstances(), 1);
         EXPECT_EQ(b->nodes()[0]->maxInstances(), 4);
         EXPECT_EQ(b->nodes()[0]->initiatorCount(), 2);
         EXPECT_EQ(b->adapterReqs()[0]->commLevel(), AdapterReq::LOW);
         EXPECT_EQ(b->stepVars().largePage, 1);
         EXPECT_EQ(b->stepVars().notification, StepVars::NOTIFY_COMPLETE);
         Step* c = job.step(2);
         EXPECT_EQ(c->stepVars().blocking, 1);
         EXPECT_EQ(c->nodes()[0]->maxInstances(), 6);
         // Asking for as many instances as possible is stored as this marker value, not as a
         // count.
         EXPECT_EQ(c->adapterReqs()[0]->instances(), kJcfInstancesMax);
         EXPECT_EQ(c->adapterReqs()[0]->sharing(), AdapterReq::SHARED);
         EXPECT_EQ(c->stepVars().checkpoint, kJcfCheckpointInterval);
         Step* d = job.step(3);
         EXPECT_EQ(d->nodeCount(), 2);
         EXPECT_EQ(s(d->adapterReqs()[0]->comm()), "MPI_XCPI");
         // Removing the directives leaves the blank lines that stood between them, so the script
         // begins with a run of empty lines. They are part of the expected text.
         EXPECT_EQ(s(info.script), "#!/bin/ksh\n\n\n\n\n\ncd /tmp\n./a.out\n");
     }},
    {"noexec.cmd", nullptr,
     [](Job& job, const JcfInfo& info) {
         EXPECT_TRUE(info.steps[0].executableIsJcf);
         TaskVars& tv = job.step(0)->masterTask()->taskVars();
         EXPECT_EQ(s(tv.executable), fixture("noexec.cmd"));
         // In kilobytes, a part of one counting whole.
         EXPECT_EQ(tv.execSize, (static_cast<long long>(info.text.length()) + 1023) / 1024);
         EXPECT_EQ(s(job.step(0)->stepVars().outputFile), "out.0");
         // A job without job_name has an empty name.
         EXPECT_EQ(s(job.name()), "");
     }},
};

// The generator turns "serial.cmd" into "serial", because GoogleTest does not accept a dot in a
// test name.
INSTANTIATE_TEST_SUITE_P(Files, GoodFile, ::testing::ValuesIn(kGoodFiles), [](const auto& tp) {
    std::string n = tp.param.file;
    return n.substr(0, n.find('.'));
});

// ---- bad files ----------------------------------------------------------------

struct BadCase {
    // Used unchanged as the test's name, so it has to be unique and free of blanks and
    // punctuation.
    const char* name;
    const char* text;
    // Counted from 1 in the text. 0 stands for a fault of the file as a whole, as when it holds no
    // queue directive at all.
    int line;
    // Spelled as in the file, not in a normalised form: "Cpu_Limit" and "network.PVM" keep their
    // capitals. Empty when the fault belongs to no keyword.
    const char* keyword;  // as the error names it
    const char* message;  // a part of the message
    // Rows that leave this out run without a configuration, so they cover the rules that need
    // none.
    const char* config = nullptr;
};

void PrintTo(const BadCase& c, std::ostream* os) {
    *os << c.name;
}

class BadFile : public ::testing::TestWithParam<BadCase> {};

// Only the first error is compared with the row, so a row's text may lead to more. Besides the
// message it checks that a refusal leaves no trace: the job is null and info.steps is empty.
TEST_P(BadFile, IsRefusedWithLineAndKeyword) {
    const BadCase& c = GetParam();
    Parse p;
    if (c.config) p.configure(c.config, kAdmin);
    Job* job = p.text(c.text);
    EXPECT_EQ(p.rc, -1);
    EXPECT_EQ(job, nullptr);  // nothing half-built escapes
    ASSERT_FALSE(p.errors.empty());
    const JcfError& e = p.errors[0];
    EXPECT_EQ(s(e.file), "test.cmd");
    EXPECT_EQ(e.line, c.line) << p.errorText();
    EXPECT_EQ(s(e.keyword), c.keyword) << p.errorText();
    // Looks for a part of the message, so the wording around it may change without touching the
    // table.
    EXPECT_NE(s(e.message).find(c.message), std::string::npos) << p.errorText();
    EXPECT_TRUE(p.info.steps.empty());
}

// Names an administration file but no scheduler. The rows about the default scheduler use this
// one, and kBackfill serves the row that needs a scheduler with task geometry.
const char* kCfg = "ADMIN_FILE = admin\n";
const char* kBackfill = "ADMIN_FILE = admin\nSCHEDULER_TYPE = BACKFILL\n";

// A row fixes which directive gets the blame when several are involved. TasksAndTotal blames
// tasks_per_node, not total_tasks. StepNameTwice pairs "a" with "A", as names clash without regard
// to case. Geometry has three tasks, so the identifiers must be 0 to 2 and its 3 does not fit. In
// RestartInheritedNoCkptFile the second step inherits restart_from_ckpt but not ckpt_file, and as
// that step never wrote the keyword, the error points at its queue directive.
const BadCase kBadFiles[] = {
    {"UnknownKeyword", "# @ executable = /bin/true\n# @ owner = root\n# @ queue\n", 2, "owner", "not a job command"},
    {"NoEquals", "# @ executable /bin/true\n# @ queue\n", 1, "executable", "followed by \"=\""},
    {"NoValue", "# @ class =\n# @ queue\n", 1, "class", "no value"},
    {"NoKeyword", "# @ = x\n# @ queue\n", 1, "", "names no keyword"},
    {"QueueWithValue", "# @ queue = 3\n", 1, "queue", "no value"},
    {"NoQueue", "#!/bin/sh\n# @ executable = /bin/true\necho hi\n", 2, "executable", "after the last queue"},
    {"NoSteps", "#!/bin/sh\necho hi\n", 0, "", "no \"# @ queue\""},
    {"AfterLastQueue", "# @ queue\n# @ class = small\n", 2, "class", "belongs to no step"},
    {"JobNameLate", "# @ queue\n# @ job_name = x\n# @ queue\n", 2, "job_name", "before the first queue"},
    {"JobNameUnknownMacro", "# @ job_name = $(nosuch)\n# @ executable = /bin/true\n# @ queue\n", 1, "job_name",
     "$(nosuch) is not a macro of the job command file"},
    {"JobTypeUnknown", "# @ job_type = mpich\n# @ queue\n", 1, "job_type", "not a job type"},
    {"Pvm3", "# @ job_type = pvm3\n# @ queue\n", 1, "job_type", "does not support PVM3"},
    {"PvmNetwork", "# @ network.PVM = ethernet\n# @ queue\n", 1, "network.PVM", "PVM3"},
    {"NodeInSerial", "# @ executable = /bin/true\n# @ node = 2\n# @ queue\n", 2, "node", "only in a parallel"},
    {"Priority", "# @ user_priority = 150\n# @ queue\n", 1, "user_priority", "between 0 and 100"},
    {"PriorityText", "# @ user_priority = high\n# @ queue\n", 1, "user_priority", "not an integer"},
    {"Notification", "# @ notification = sometimes\n# @ queue\n", 1, "notification", "not one of"},
    {"Checkpoint", "# @ checkpoint = maybe\n# @ queue\n", 1, "checkpoint", "not one of"},
    {"Hold", "# @ hold = forever\n# @ queue\n", 1, "hold", "not one of"},
    {"Restart", "# @ restart = perhaps\n# @ queue\n", 1, "restart", "neither yes nor no"},
    {"RestartNoCkptFile", "# @ restart_from_ckpt = yes\n# @ queue\n", 1, "restart_from_ckpt", "needs ckpt_file"},
    {"CpuLimitBad", "# @ executable = /bin/true\n# @ Cpu_Limit = 1:75:00\n# @ queue\n", 2, "Cpu_Limit", "60 or more"},
    {"SoftAboveHard", "# @ wall_clock_limit = 1:00,2:00\n# @ queue\n", 1, "wall_clock_limit", "above its hard"},
    {"SizeUnit", "# @ Data_Limit = 10 xb\n# @ queue\n", 1, "Data_Limit", "not a unit"},
    {"StartDate", "# @ startdate = 02/30/2007\n# @ queue\n", 1, "startdate", "not a date"},
    {"StepNameBad", "# @ step_name = 1st\n# @ queue\n", 1, "step_name", "not a step name"},
    {"StepNameTwice", "# @ step_name = a\n# @ queue\n# @ step_name = A\n# @ queue\n", 3, "step_name", "already named"},
    {"DependencyLater", "# @ step_name = a\n# @ dependency = (b == 0)\n# @ queue\n# @ step_name = b\n# @ queue\n", 2,
     "dependency", "comes after this step"},
    {"DependencyUnknown", "# @ step_name = a\n# @ queue\n# @ dependency = (nosuch == 0)\n# @ queue\n", 3, "dependency",
     "no step named nosuch"},
    {"DependencySelf", "# @ step_name = a\n# @ dependency = (a == 0)\n# @ queue\n", 2, "dependency", "itself"},
    {"DependencySyntax", "# @ step_name = a\n# @ queue\n# @ dependency = (a == \n# @ queue\n", 3, "dependency",
     "not valid"},
    {"Requirements", "# @ requirements = (Arch == \"x86\"\n# @ queue\n", 1, "requirements", "not valid"},
    {"RequirementsLaterMachine",
     "# @ requirements = (Machine == machine.later)\n# @ queue\n# @ step_name = later\n"
     "# @ queue\n",
     1, "requirements", "comes after"},
    {"Preferences", "# @ preferences = >= 3\n# @ queue\n", 1, "preferences", "not valid"},
    {"Environment", "# @ environment = 1X=2\n# @ queue\n", 1, "environment", "COPY_ALL"},
    {"NodeRange", "# @ job_type = parallel\n# @ node = 4,2\n# @ queue\n", 2, "node", "above the maximum"},
    {"TasksAndTotal", "# @ job_type = parallel\n# @ tasks_per_node = 2\n# @ total_tasks = 4\n# @ queue\n", 2,
     "tasks_per_node", "cannot be combined with total_tasks"},
    {"TotalBelowNodes", "# @ job_type = parallel\n# @ node = 4\n# @ total_tasks = 3\n# @ queue\n", 3, "total_tasks",
     "exceeds the number of tasks"},
    {"TotalWithRange", "# @ job_type = parallel\n# @ node = 2,4\n# @ total_tasks = 8\n# @ queue\n", 2, "node",
     "single number"},
    {"BlockingNoTotal", "# @ job_type = parallel\n# @ blocking = 2\n# @ queue\n", 2, "blocking", "needs total_tasks"},
    {"BlockingTooBig", "# @ job_type = parallel\n# @ total_tasks = 2\n# @ blocking = 4\n# @ queue\n", 3, "blocking",
     "exceeds total_tasks"},
    {"BlockingDefaultScheduler", "# @ job_type = parallel\n# @ total_tasks = 4\n# @ blocking = 2\n# @ queue\n", 3,
     "blocking", "BACKFILL or GANG", kCfg},
    {"Geometry", "# @ job_type = parallel\n# @ task_geometry = {(0,1) (3)}\n# @ queue\n", 2, "task_geometry",
     "exactly 0 to 2", kBackfill},
    {"GeometryWithNode", "# @ job_type = parallel\n# @ node = 2\n# @ task_geometry = {(0) (1)}\n# @ queue\n", 3,
     "task_geometry", "cannot be combined with node"},
    {"Network", "# @ job_type = parallel\n# @ network.MPI = sn_all,IP,low\n# @ queue\n", 2, "network.MPI",
     "needs the mode US"},
    {"TwoNetworksDefault", "# @ job_type = parallel\n# @ network.MPI = a\n# @ network.XCPI = b\n# @ queue\n", 3,
     "network.XCPI", "default scheduler", kCfg},
    {"Resources", "# @ resources = ConsumableCpus(two)\n# @ queue\n", 1, "resources", "valid value"},
    {"ResourceUndefined", "# @ resources = Licenses(1)\n# @ queue\n", 1, "resources", "not defined", kCfg},
    {"UnknownClass", "# @ class = nosuch\n# @ queue\n", 1, "class", "not a configured class", kCfg},
    {"ClassIncludeUsers", "# @ class = large\n# @ queue\n", 1, "class", "may not use class large", kCfg},
    {"ClassExcludeUsers", "# @ class = secret\n# @ queue\n", 1, "class", "may not use class secret", kCfg},
    {"GroupMember", "# @ group = chemistry\n# @ queue\n", 1, "group", "not a member", kCfg},
    {"UnknownGroup", "# @ group = nosuch\n# @ queue\n", 1, "group", "not a configured group", kCfg},
    {"Macro", "# @ output = $(nosuch).out\n# @ queue\n", 1, "output", "not a macro"},
    {"TrackerMacro", "# @ tracker = /bin/track $(nosuch)\n# @ queue\n", 1, "tracker", "not a macro"},
    {"MacroOpen", "# @ output = $(jobid.out\n# @ queue\n", 1, "output", "not closed"},
    {"Shell", "# @ shell = ksh\n# @ queue\n", 1, "shell", "full path"},
    {"LargePage", "# @ large_page = sometimes\n# @ queue\n", 1, "large_page", "not one of"},
    {"McmWithoutRset", "# @ mcm_affinity_options = mcm_mem_req\n# @ queue\n", 1, "mcm_affinity_options", "needs rset"},
    {"McmTwice", "# @ rset = RSET_MCM_AFFINITY\n# @ mcm_affinity_options = mcm_mem_req mcm_mem_none\n# @ queue\n", 2,
     "mcm_affinity_options", "cannot be used with the option mcm_mem_req"},
    {"RestartInheritedNoCkptFile",
     "# @ restart_from_ckpt = yes\n# @ ckpt_file = a.ckpt\n# @ queue\n# @ executable = /bin/true\n# @ queue\n", 5,
     "restart_from_ckpt", "carried over from the step before"},
    {"ClusterFile", "# @ cluster_input_file = /only/one\n# @ queue\n", 1, "cluster_input_file", "local_file,remote"},
    {"ClusterAny", "# @ cluster_list = any east\n# @ queue\n", 1, "cluster_list", "reserved word any"},
    {"BlankDirective", "# @   \n# @ queue\n", 1, "", "names no keyword"},
    {"NonAscii", "# @ comment = caf\xc3\xa9\n# @ queue\n", 1, "", "printable ASCII"},
    {"ContinuedAtEnd", "# @ comment = a \\", 1, "", "past the end"},
    {"ImageSize", "# @ image_size = 0\n# @ queue\n", 1, "image_size", "above 0"},
    {"Number", "# @ number = -1\n# @ queue\n", 1, "number", "between"},
};

// Unlike the good files, the names need no shortening here.
INSTANTIATE_TEST_SUITE_P(Texts, BadFile, ::testing::ValuesIn(kBadFiles),
                         [](const auto& tp) { return std::string(tp.param.name); });

// ---- whole-file behaviour ----------------------------------------------------

TEST(JcfParser, EveryBadLineIsReportedInOneRun) {
    Parse p;
    p.text(
        "# @ user_priority = 500\n"
        "# @ notification = sometimes\n"
        "# @ queue\n"
        "# @ hold = forever\n"
        "# @ queue\n");
    // A bad value does not stop the parse: two faults from the first step and one from the second
    // are listed together, in the order of the file.
    ASSERT_EQ(p.errors.size(), 3u) << p.errorText();
    EXPECT_EQ(p.errors[0].line, 1);
    EXPECT_EQ(p.errors[1].line, 2);
    EXPECT_EQ(p.errors[2].line, 4);
    // An inherited bad value is told once, where it was written.
    Parse q;
    // All three steps end up with the bad notification, yet one error is expected, not three.
    q.text("# @ notification = sometimes\n# @ queue\n# @ queue\n# @ queue\n");
    EXPECT_EQ(q.errors.size(), 1u) << q.errorText();
    EXPECT_EQ(q.ref.job, nullptr);
}

// A resource that no machine has may be one of the cluster's floating
// resources; one that is neither is refused.
TEST(JcfParser, AResourceOfTheClusterNeedsNoMachine) {
    struct Case {
        const char* resources;
        bool accepted;
    };
    // The second row writes the name in lower case and mixes a floating resource with one that
    // machine m1 has. Tapes is found in neither place.
    const Case cases[] = {{"Licenses(1)", true}, {"licenses(2) ConsumableCpus(1)", true}, {"Tapes(1)", false}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.resources);
        Parse p;
        // The ASSERT inside configure would end only configure. This wrapper ends the test as
        // well, so the parse never runs without the floating resource it is about.
        ASSERT_NO_FATAL_FAILURE(p.configure("ADMIN_FILE = admin\nFLOATING_RESOURCES = Licenses(4)\n", kAdmin));
        Job* job = p.text(std::string("# @ resources = ") + k.resources + "\n# @ queue\n");
        if (k.accepted) {
            ASSERT_NE(job, nullptr) << p.errorText();
            // The lookup with a capital letter has to succeed for "licenses(2)" too.
            EXPECT_NE(job->step(0)->masterTask()->getResourceReq("Licenses"), nullptr);
        } else {
            EXPECT_EQ(job, nullptr);
            EXPECT_NE(p.errorText().find("not defined on any machine nor in the cluster"), std::string::npos)
                << p.errorText();
        }
    }
}

TEST(JcfParser, ErrorTextNamesFileLineAndKeyword) {
    Parse p;
    p.text("# @ hold = forever\n# @ queue\n", "job.cmd");
    ASSERT_EQ(p.errors.size(), 1u);
    // The whole text is compared, which fixes the format: file, line, keyword, then the message
    // with the value in quotes.
    EXPECT_EQ(s(p.errors[0].text()), "job.cmd:1: hold: \"forever\" is not one of user, system, usersys");
}

TEST(JcfParser, KeywordsMatchWithoutCaseAndLaterValuesWin) {
    Parse p;
    // Covers the loose forms of a directive: no blanks at all, blanks everywhere, a line ending in
    // carriage return and newline, and an upper-case QUEUE. The carriage return must not end up in
    // the path.
    Job* job = p.text(
        "#@CLASS=one\n"
        "  #   @   Class   =   two  \n"
        "# @ Executable = /bin/true\r\n"
        "# @ QUEUE\n");
    ASSERT_NE(job, nullptr) << p.errorText();
    EXPECT_EQ(s(job->step(0)->stepVars().jobClass), "two");
    EXPECT_EQ(s(job->step(0)->masterTask()->taskVars().executable), "/bin/true");
}

TEST(JcfParser, ContinuedDirectiveIsOneValue) {
    Parse p;
    // The continuation line repeats the "# @" marker, which has to be dropped when the two lines
    // are joined, or the marker would become part of the expression.
    Job* job = p.text(
        "# @ requirements = (Arch == \"x86\") && \\\n"
        "# @    (Memory >= 512)\n"
        "# @ queue\n"
        "# @ hold = bad\n"
        "# @ queue\n");
    ASSERT_EQ(job, nullptr);
    // The line after the continuation keeps its own number.
    ASSERT_EQ(p.errors.size(), 1u) << p.errorText();
    EXPECT_EQ(p.errors[0].line, 4);
    Parse q;
    // The continuation may also begin with a bare "#". Its leading blanks go too: the result has
    // just the one blank that stood before the backslash.
    job = q.text("# @ requirements = (Arch == \"x86\") && \\\n#   (Memory >= 512)\n# @ queue\n");
    ASSERT_NE(job, nullptr) << q.errorText();
    EXPECT_EQ(s(job->step(0)->nodes()[0]->requirements()), "(Arch == \"x86\") && (Memory >= 512)");
}

TEST(JcfParser, EmptyValueOfAPathKeepsTheDefault) {
    Parse p;
    // An empty value counts as not given: the output falls back to /dev/null and the executable to
    // the command file itself.
    Job* job = p.text("# @ output =\n# @ executable =\n# @ queue\n");
    ASSERT_NE(job, nullptr) << p.errorText();
    EXPECT_EQ(s(job->step(0)->stepVars().outputFile), "/dev/null");
    EXPECT_TRUE(p.info.steps[0].executableIsJcf);
}

// A job's files are created with the submitter's mask, not world-writable.
TEST(JcfParser, StepsTakeTheSubmittersUmask) {
    Parse p;
    Job* job = p.text("# @ queue\n# @ queue\n");
    ASSERT_NE(job, nullptr) << p.errorText();
    // POSIX offers no call that only reads the mask, so it is read by setting another one and
    // putting the old one back at once.
    const mode_t mine = ::umask(022);
    ::umask(mine);
    EXPECT_EQ(job->step(0)->umask, static_cast<int>(mine & 0777));
    Parse q;
    // A mask given in the options is used instead of the process's own and applies to every step.
    q.options.umask = 027;
    job = q.text("# @ queue\n# @ queue\n");
    ASSERT_NE(job, nullptr) << q.errorText();
    EXPECT_EQ(job->step(0)->umask, 027);
    EXPECT_EQ(job->step(1)->umask, 027);
}

// The process's own mask, whatever its digits, read without being changed.
TEST(JcfParser, StepsTakeTheProcessMaskAsItIs) {
    const mode_t saved = ::umask(022);
    // The extremes 0 and 0777 are included so that neither can be mistaken for "no mask given".
    for (const mode_t mask : {mode_t{0}, mode_t{07}, mode_t{0137}, mode_t{0777}}) {
        ::umask(mask);
        Parse p;
        Job* job = p.text("# @ queue\n");
        ASSERT_NE(job, nullptr) << p.errorText();
        EXPECT_EQ(job->step(0)->umask, static_cast<int>(mask)) << std::oct << mask;
        // Setting the value that should already be in force returns the previous mask without
        // changing anything, if the parse left it alone.
        const mode_t after = ::umask(mask);
        EXPECT_EQ(after, mask) << "the parse left the mask as it found it";
    }
    ::umask(saved);
}

TEST(JcfParser, MacrosOfAnUnknownJobNumberStayAsWritten) {
    Parse p;
    // -1 means the number is not known yet, and the empty schedd host below means the same for the
    // daemon.
    p.options.jobNumber = -1;
    p.options.scheddHost = "";
    Job* job = p.text("# @ output = o.$(jobid).$(Cluster).$(stepid).$(schedd_host)\n# @ queue\n");
    ASSERT_NE(job, nullptr) << p.errorText();
    // $(stepid) depends on neither and becomes 0, while the other three keep their exact spelling,
    // including the capital in $(Cluster), so that a later parse can still replace them.
    EXPECT_EQ(s(job->step(0)->stepVars().outputFile), "o.$(jobid).$(Cluster).0.$(schedd_host)");
    // The unknown number is stored in the job as 0, not as -1.
    EXPECT_EQ(job->number(), 0);
}

// The submitter parses once and again only when the job's number or daemon
// would change the job: the parse tells whether one of their macros was
// left as written.
TEST(JcfParser, ItTellsWhenAMacroOfTheJobsIdentityWasLeft) {
    // Each row pairs a text with what is known about the job. The flag is expected only where a
    // macro is used whose own source is missing: $(Cluster) needs the number, so knowing the host
    // does not help it. Macros such as $(stepid), $(host) and $(user) do not set it.
    struct Case {
        const char* text;
        int number;
        const char* schedd;
        bool left;
    } cases[] = {
        {"# @ output = o.$(stepid).$(host).$(user)\n# @ queue\n", -1, "", false},
        {"# @ output = o.$(jobid)\n# @ queue\n", -1, "", true},
        {"# @ error = e.$(Cluster)\n# @ queue\n", -1, "sched.example.com", true},
        {"# @ comment = $(schedd_host)\n# @ queue\n", 7, "", true},
        {"# @ arguments = $(schedd_hostname)\n# @ queue\n", 7, "", true},
        {"# @ output = o.$(jobid).$(schedd_host)\n# @ queue\n", 7, "sched.example.com", false},
        {"# @ queue\n# @ output = o.$(jobid)\n# @ queue\n", -1, "", true},
        // A directive's text that no value holds names nothing.
        {"# $(jobid) in a comment\necho $(jobid)\n# @ queue\n", -1, "", false},
    };
    for (const Case& c : cases) {
        Parse p;
        p.options.jobNumber = c.number;
        p.options.scheddHost = c.schedd;
        Job* job = p.text(c.text);
        ASSERT_NE(job, nullptr) << c.text << p.errorText();
        EXPECT_EQ(p.info.identityLeft, c.left) << c.text;
    }
}

TEST(JcfParser, RelativeInitialDirAndExecutableFollowTheSubmitDirectory) {
    Parse p;
    p.options.submitCwd = "/home/alice";
    // The command file sits in sub, yet both relative paths are resolved from the submit
    // directory. The executable is not looked for below sub, nor below the initial directory run.
    Job* job = p.text("# @ initialdir = run\n# @ executable = bin/prog\n# @ queue\n", "sub/job.cmd");
    ASSERT_NE(job, nullptr) << p.errorText();
    EXPECT_EQ(s(job->step(0)->stepVars().initialDir), "/home/alice/run");
    EXPECT_EQ(s(job->step(0)->masterTask()->taskVars().executable), "/home/alice/bin/prog");
    Parse q;
    q.options.submitCwd = "/home/alice";
    job = q.text("# @ queue\n", "sub/job.cmd");
    ASSERT_NE(job, nullptr);
    // When the command file is the executable, its own relative name is completed in the same way.
    EXPECT_EQ(s(job->step(0)->masterTask()->taskVars().executable), "/home/alice/sub/job.cmd");
}

// The tracker's program and its one argument text; a relative program is
// found from the submit directory; no tracker leaves both empty.
TEST(JcfParser, TheTrackerIsItsProgramAndOneArgumentText) {
    struct Case {
        const char* line;
        const char* program;
        const char* args;
    };
    // The first run of blanks separates program and arguments; from there on the text is kept as
    // it is, double blanks, semicolon and redirection included. "$HOME" stays because a macro
    // needs parentheses, while $(jobid).$(stepid) becomes "7.0".
    const Case cases[] = {
        {"# @ tracker = /bin/track\n", "/bin/track", ""},
        {"# @ tracker = /bin/track  a  b; $HOME >x\n", "/bin/track", "a  b; $HOME >x"},
        {"# @ TRACKER = bin/track $(jobid).$(stepid)\n", "/home/alice/bin/track", "7.0"},
        {"# @ tracker =\n", "", ""},
        {"", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        Parse p;
        p.options.submitCwd = "/home/alice";
        Job* job = p.text(std::string(c.line) + "# @ queue\n");
        ASSERT_NE(job, nullptr) << p.errorText();
        EXPECT_EQ(s(job->step(0)->tracker), c.program);
        EXPECT_EQ(s(job->step(0)->trackerArgs), c.args);
    }
    // Each step has its own.
    Parse p;
    // The second step gets no tracker, so the keyword is not inherited.
    Job* job = p.text("# @ tracker = /bin/track one\n# @ queue\n# @ queue\n");
    ASSERT_NE(job, nullptr) << p.errorText();
    EXPECT_EQ(s(job->step(0)->tracker), "/bin/track");
    EXPECT_EQ(s(job->step(1)->tracker), "");
}

TEST(JcfParser, FilesAreCheckedWhenAsked) {
    Parse p;
    p.options.checkFiles = true;
    // Two faults of different kinds: a program that does not exist, and an initial directory that
    // exists but is a plain file.
    p.text("# @ executable = /nonexistent/prog\n# @ initialdir = /etc/hostname\n# @ queue\n");
    ASSERT_EQ(p.errors.size(), 2u) << p.errorText();
    // In line order.
    EXPECT_EQ(s(p.errors[0].keyword), "executable");
    EXPECT_EQ(s(p.errors[1].keyword), "initialdir");
    Parse q;
    q.options.checkFiles = true;
    Job* job = q.text("# @ executable = /bin/sh\n# @ initialdir = /\n# @ queue\n");
    ASSERT_NE(job, nullptr) << q.errorText();
    EXPECT_GT(job->step(0)->masterTask()->taskVars().execSize, 0);
}

// The executable's size is kept in kilobytes (the unit of a machine's free
// execute space), a part of one counting whole.
TEST(JcfParser, ExecutableSizeIsInKilobytes) {
    // The process id in the name keeps test runs going on at the same time out of each other's
    // files.
    const std::filesystem::path dir = std::filesystem::temp_directory_path() / ("jcf_size_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    struct Case {
        long long bytes, kb;
    };
    // 409600 bytes are exactly 400 KB, and one byte more makes 401. A single byte counts as 1,
    // while an empty file is accepted with size 0 and is not rounded up.
    for (const Case c : {Case{400LL * 1024, 400}, Case{400LL * 1024 + 1, 401}, Case{1, 1}, Case{0, 0}}) {
        SCOPED_TRACE(c.bytes);
        const std::string path = (dir / ("prog" + std::to_string(c.bytes))).string();
        {
            // The block closes the stream before the parse. Otherwise part of the data could still
            // be in the buffer and the file would look too small.
            std::ofstream f(path, std::ios::binary);
            f << std::string(static_cast<size_t>(c.bytes), 'x');
        }
        Parse p;
        p.options.checkFiles = true;
        // The root directory always exists, so with the checks on only the executable is really
        // under test.
        Job* job = p.text("# @ executable = " + path + "\n# @ initialdir = /\n# @ queue\n");
        ASSERT_NE(job, nullptr) << p.errorText();
        EXPECT_EQ(job->step(0)->masterTask()->taskVars().execSize, c.kb);
    }
    std::filesystem::remove_all(dir);
}

TEST(JcfParser, TheJobNameHasItsMacrosReplaced) {
    Parse p;
    Job* job = p.text("# @ job_name = run_$(user)\n# @ executable = /bin/true\n# @ queue\n");
    ASSERT_NE(job, nullptr) << p.errorText();
    EXPECT_EQ(s(job->name()), "run_alice");
}

TEST(JcfParser, StandardInputIsReadToTheEnd) {
    const std::string text = "# @ job_name = piped\n# @ executable = /bin/true\n# @ queue\n# @ queue\n";
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // Writing everything before anyone reads works because the text is far smaller than a pipe's
    // buffer; a longer one could block here for good.
    ASSERT_EQ(write(fds[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
    // The reader sees the end of the input only when no write end is open, so without this the
    // parse would wait forever.
    close(fds[1]);
    // Keeps the real standard input so that it can be restored after the parse.
    int saved = dup(0);
    ASSERT_GE(saved, 0);
    dup2(fds[0], 0);
    close(fds[0]);
    Parse p;
    Job* job = p.file("-");
    // Restored before the first check on the result, so a failing ASSERT cannot leave the later
    // tests reading from the pipe.
    dup2(saved, 0);
    close(saved);
    ASSERT_NE(job, nullptr) << p.errorText();
    EXPECT_EQ(s(job->name()), "piped");
    EXPECT_EQ(job->stepCount(), 2);
    EXPECT_EQ(s(p.info.text), text);
    // An error in a piped file is named after standard input.
    ASSERT_EQ(pipe(fds), 0);
    const char bad[] = "# @ hold = x\n# @ queue\n";
    // The array includes its closing NUL, which must not be sent: the parser refuses a file that
    // contains a NUL byte.
    ASSERT_EQ(write(fds[1], bad, sizeof bad - 1), static_cast<ssize_t>(sizeof bad - 1));
    close(fds[1]);
    saved = dup(0);
    dup2(fds[0], 0);
    close(fds[0]);
    Parse q;
    EXPECT_EQ(q.file("-"), nullptr);
    dup2(saved, 0);
    close(saved);
    ASSERT_EQ(q.errors.size(), 1u);
    // The error shows a readable name and not the "-" that was passed.
    EXPECT_EQ(s(q.errors[0].file), "stdin");
    EXPECT_EQ(q.errors[0].line, 1);
}

TEST(JcfParser, BoundsOnFileLineAndSteps) {
    struct Case {
        const char* name;
        // Lowers one limit for a single case; the other limits keep their defaults, so the message
        // can come only from the limit under test.
        std::function<void(Parse&)> set;
        std::string text;
        const char* message;
    } cases[] = {
        {"file", [](Parse& p) { p.options.maxFileSize = 64; }, std::string(100, '#') + "\n# @ queue\n",
         "larger than 64 bytes"},
        {"line", [](Parse& p) { p.options.maxLineLength = 40; },
         "# @ comment = " + std::string(60, 'x') + "\n# @ queue\n", "longer than 40 characters"},
        {"steps", [](Parse& p) { p.options.maxSteps = 3; }, "# @ queue\n# @ queue\n# @ queue\n# @ queue\n# @ queue\n",
         "more than 3 steps"},
        {"nul", [](Parse&) {}, std::string("# @ queue\necho \0x\n", 18), "NUL byte"},
    };
    for (Case& c : cases) {
        Parse p;
        c.set(p);
        // The text with the NUL was built with an explicit length of 18, since a string made from
        // the bare literal would end before that byte.
        EXPECT_EQ(p.text(c.text), nullptr) << c.name;
        ASSERT_FALSE(p.errors.empty()) << c.name;
        EXPECT_NE(s(p.errors[0].message).find(c.message), std::string::npos) << c.name << ": " << p.errorText();
    }
    // A flood of bad lines stops at the error limit.
    std::string many;
    for (int i = 0; i < 500; ++i) many += "# @ nosuch = 1\n";
    Parse p;
    EXPECT_EQ(p.text(many + "# @ queue\n"), nullptr);
    // The limit counts the closing note as well: of 500 bad lines the list keeps one less than
    // kJcfMaxErrors, and its last entry says that further errors are not listed.
    EXPECT_EQ(p.errors.size(), static_cast<size_t>(kJcfMaxErrors));
    EXPECT_NE(s(p.errors.back().message).find("not listed"), std::string::npos);
}

TEST(JcfParser, FilesThatCannotBeRead) {
    Parse p;
    EXPECT_EQ(p.file("/nonexistent/job.cmd"), nullptr);
    ASSERT_EQ(p.errors.size(), 1u);
    EXPECT_EQ(s(p.errors[0].file), "/nonexistent/job.cmd");
    EXPECT_NE(s(p.errors[0].message).find("cannot open"), std::string::npos);
    Parse q;
    // A directory can be opened for reading, so it needs a check of its own and gets another
    // message than a missing file.
    EXPECT_EQ(q.file("/tmp"), nullptr);
    ASSERT_EQ(q.errors.size(), 1u);
    EXPECT_NE(s(q.errors[0].message).find("not a regular file"), std::string::npos);
}

TEST(JcfParser, NoSubmitterNoJob) {
    Parse p;
    // The owner is required. Without it even a correct file gives one error and no job.
    p.options.owner = nullptr;
    EXPECT_EQ(p.text("# @ queue\n"), nullptr);
    ASSERT_EQ(p.errors.size(), 1u);
    EXPECT_NE(s(p.errors[0].message).find("identity"), std::string::npos);
}

TEST(JcfParser, WqparseMParsesAsTheCallingUser) {
    JcfErrors errors;
    Job* job = nullptr;
    // Uses the older entry point, which takes no Credential: the owner is the user running the
    // test, hence the comparison with getuid() below. Job number 12 and the schedd host are passed
    // as plain arguments.
    int rc = wqparseM(fixture("steps.cmd").c_str(), &job, nullptr, nullptr, 210, nullptr, 12, "sched.example.com",
                      nullptr, &errors, 0, "/tmp", 1);
    ASSERT_EQ(rc, 0) << jcf_errors_text(errors).c_str();
    ASSERT_NE(job, nullptr);
    EXPECT_EQ(job->number(), 12);
    EXPECT_EQ(job->stepCount(), 3);
    EXPECT_EQ(job->credential()->uid(), getuid());
    // No Parse holds this job, so the test gives the reference back itself.
    job->rel_ref("test");
    // A bad file: nonzero, no job, the faults listed.
    char path[] = "/tmp/wq-jcf-test-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    const char bad[] = "# @ notification = sometimes\n# @ queue\n";
    ASSERT_EQ(write(fd, bad, sizeof bad - 1), static_cast<ssize_t>(sizeof bad - 1));
    close(fd);
    // The list and the pointer are reset so that the checks below see only what the second call
    // leaves in them.
    errors.clear();
    job = nullptr;
    // The job number is unknown and both the host and the directory are null, yet the call still
    // has to report the bad line in the usual way.
    rc = wqparseM(path, &job, nullptr, nullptr, 210, nullptr, -1, nullptr, nullptr, &errors, 0, nullptr, 0);
    unlink(path);
    // For this entry point any nonzero result means failure; the test does not insist on -1.
    EXPECT_NE(rc, 0);
    EXPECT_EQ(job, nullptr);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].line, 1);
}

}  // namespace
