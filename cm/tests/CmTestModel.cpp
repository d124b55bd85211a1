/*
 * Gives a test program one model, one small cluster and steps to work on. A global test
 * environment installs the model and the machine allocator, picks a temporary directory, writes
 * the configuration there and reads it in before the first test runs. A test then makes a step,
 * initialises it and files it; at the end it unfiles the step and only then releases the job. The
 * directory name is shared state that the environment sets and the configuring function reads.
 */
#include "CmTestModel.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "config/WqConfigRecords.h"
#include "queues/StepQueues.h"
#include "records/Credential.h"

namespace {
std::string g_dir;
bool g_own_dir = false;  // false in a death test's child, which borrows its parent's directory

// A threadsafe death test re-runs the program, environment and all; the child never reaches TearDown,
// so it reuses the directory its parent made instead of leaving one more behind.
const char* kDirVariable = "WQ_CMMODEL_TEST_DIR";

// The LOG line is missing here because it depends on the directory; cm_test_configure adds it.
const char* kConfig =
    "RELEASEDIR = /opt/waveq\n"
    "ADMIN_FILE = Waveq_admin\n"
    "SCHEDULER_TYPE = BACKFILL\n"
    "SYSPRIO = (UserSysprio * 100) + (ClassSysprio * 10) - UserQueuedJobs\n"
    "PREEMPT_CLASS[big] = ALL { small } ENOUGH:VACATE { medium big allclasses }\n"
    "PREEMPT_CLASS[medium] = ENOUGH { big }\n"
    "START_CLASS[small] = (small < 2) && (allclasses < 4) && (later < 3)\n";

// Each keyword has a different value in every stanza that sets it, so a result shows where it came
// from: maxqueued is 7 for the default user, 2 for alice and 9 for staff.
const char* kAdmin =
    "node1: type = machine\n"
    "\tcentral_manager = true\n"
    "node2: type = machine\n"
    "node3: type = machine\n"
    "default: type = class\n"
    "\tmaxjobs = 10\n"
    "\tmax_total_tasks = 40\n"
    "small: type = class\n"
    "\tmaxjobs = 2\n"
    "\tmax_total_tasks = 8\n"
    "\tpriority = 3\n"
    "default: type = user\n"
    "\tmaxqueued = 7\n"
    "\tpriority = 1\n"
    "alice: type = user\n"
    "\tmaxqueued = 2\n"
    "\tmaxidle = 1\n"
    "\tmaxjobs = 4\n"
    "\tmax_total_tasks = 16\n"
    "\tmax_reservations = 2\n"
    "\tmax_reservation_duration = 60\n"
    "\tpriority = 5\n"
    "default: type = group\n"
    "\tmaxidle = 4\n"
    "staff: type = group\n"
    "\tmaxjobs = 3\n"
    "\tmaxqueued = 9\n";

class CmEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        cmModel::install(&cm_test_model());
        // Set before the files are read, so that machines made from them are cmMachine objects;
        // GangMachinesFixture.h casts node1 to that type.
        Machine::_allocFcn = &cmMachine::allocate;
        const char* inherited = std::getenv(kDirVariable);
        // The variable alone is not enough: without gtest's child flag the program makes a
        // directory of its own.
        if (inherited && !GTEST_FLAG_GET(internal_run_death_test).empty()) {
            g_dir = inherited;
        } else {
            char tmpl[] = "/tmp/cmmodel-test-XXXXXX";
            // mkdtemp writes the final name over the X's, so the template must be a writable array
            // and is copied only afterwards.
            ASSERT_NE(mkdtemp(tmpl), nullptr);
            g_dir = tmpl;
            g_own_dir = true;
            setenv(kDirVariable, tmpl, 1);
        }
        cm_test_configure();
    }
    void TearDown() override {
        if (!g_own_dir) return;
        unsetenv(kDirVariable);
        std::remove((g_dir + "/Waveq_config").c_str());
        std::remove((g_dir + "/Waveq_admin").c_str());
        // rmdir removes only an empty directory, so both files go first.
        rmdir(g_dir.c_str());
    }
};
const auto* g_env = ::testing::AddGlobalTestEnvironment(new CmEnvironment);
}  // namespace

CmTestModel& cm_test_model() {
    static CmTestModel* m = new CmTestModel;  // lives as long as the machines
    return *m;
}

void cm_test_configure(const std::string& config_extra, const std::string& admin_extra) {
    // Each temporary stream closes at the end of its statement, so both files are complete before
    // reread opens them.
    std::ofstream(g_dir + "/Waveq_config") << kConfig << "LOG = " << g_dir << "\n" << config_extra;
    std::ofstream(g_dir + "/Waveq_admin") << kAdmin << admin_extra;
    ReadOptions o;
    o.configPath = (g_dir + "/Waveq_config").c_str();
    o.hostName = "node1";
    ConfigErrors errors;
    // A failure here returns from this function only; the caller carries on.
    ASSERT_TRUE(WqConfigRecords::reread(o, errors));
}

cmStep* cm_test_step(Job*& job, const char* host, int jobnum, int number, const char* owner, const char* group,
                     const char* cls, int state) {
    // Only the first call for a job takes the reference and uses host, jobnum and owner. Calling
    // again with the same pointer and number 1 adds a second step to that job.
    if (!job) {
        job = new cmJob;
        job->get_ref("test");
        job->setScheddHost(host);
        job->setNumber(jobnum);
        job->setQueueTime(1700000000);
        job->setCredential(new Credential(owner, 1000, group, 1000));
    }
    auto* s = new cmStep;
    s->setNumber(number);
    s->stepVars().group = group;
    s->stepVars().jobClass = cls;
    s->setState(state);
    s->setState(state);
    job->addStep(s);
    return s;
}

void cm_test_release(Job*& job) {
    if (!job) return;
    cmModel::current().jobpath_lock().p();
    cmModel::current().do_remove_job(job->id());
    cmModel::current().jobpath_lock().v();
    while (job->stepCount() > 0) job->steps().removeStep(job->step(0));
    job->rel_ref("test");
    // A second release then does nothing, and cm_test_step would start a new job.
    job = nullptr;
}

void cm_test_file(cmQueues& q, cmStep* s) {
    q.update_queues.p();
    const String id = s->id();
    q.global_steppath.do_enqueue(s, &id);
    // The step must be initialised by now: schedd_machine is used without a null check.
    s->schedd_machine->schedd_steppath.do_enqueue(s, nullptr);
    q.add_to_user(s);
    q.enqueue_step(s);
    q.update_queues.v();
}

void cm_test_unfile(cmQueues& q, cmStep* s) {
    if (s->state() != Step::TERMINATED) q.dequeue_step(s);
    q.minimum_list.remove(s);
    for (AuxClassRec* r : {s->user_class_rec, s->group_class_rec}) {
        if (!r) continue;
        r->class_queue.remove(s);
        r->class_not_queued_queue.remove(s);
    }
    // A started step is resident on its machines, which outlive the test.
    UiLink* c = nullptr;
    while (WqMachine* wm = s->machineList().next(c))
        if (auto* m = dynamic_cast<cmMachine*>(wm)) m->resident_steps.remove(s);
    // Must follow the loop above, which finds the machines through this list.
    s->removeMachines();
    s->run_mach_count = 0;
    s->dispatched(0);
    if (s->schedd_machine) s->schedd_machine->schedd_steppath.dequeue(s);
    q.global_steppath.dequeue(&s->id());
}
