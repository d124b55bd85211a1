// The schedule daemon's start-up in-process: the stores read back into the
// trees (states kept, counts, jobs that ended before the stop terminated
// and written to the history), refused records, reservations, new numbers,
// the history objects, the step reports to the central manager and their
// wire form, and the central-manager time-out.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fstream>

#include <gtest/gtest.h>

#include "LogCapture.h"
#include "core/CentralManagerTransactions.h"
#include "core/KxDaemon.h"
#include "core/ScheddJob.h"
#include "core/ScheddRecords.h"
#include "core/ScheddStep.h"
#include "net/TransactionCodes.h"
#include "records/CmdParms.h"
#include "records/Credential.h"
#include "records/Job.h"
#include "records/Machine.h"
#include "records/Reservation.h"
#include "records/Status.h"
#include "records/Step.h"
#include "store/HistoryFile.h"
#include "store/JobQueue.h"
#include "xdr/FileDesc.h"
#include "xdr/WqStream.h"

namespace {

// Exercises the daemon class in-process by filling a spool directory with stores, opening and
// reading them, and checking the trees, stores, log lines and queued transactions that result. The
// start-up tests share one pattern: a store is written and closed, the log capture is set up, then
// start() runs and the outcome is polled where another thread does the work. Orders to other
// daemons do not leave the process there: a function hook or an overridden queue method keeps them
// for inspection. The wire tests run single transactions over a socket pair. References taken
// under the tag "test" are given back by the code that took them.
const char* const kHost = "node1";

// Owns a fresh directory for one test and deletes the whole tree when it goes out of scope. If
// mkdtemp fails, path() stays empty, which StartupTest::SetUp checks before the daemon is given
// the directory.
class TempDir {
public:
    TempDir() {
        // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not
        // a pointer to a literal.
        char tmpl[] = "/tmp/wqstartup.XXXXXX";
        if (const char* d = mkdtemp(tmpl)) path_ = d;
    }
    ~TempDir() {
        // The test for an empty path keeps the command from running at all when no directory was
        // made.
        if (!path_.empty()) std::system(("rm -rf '" + path_ + "'").c_str());
    }
    const std::string& path() const { return path_; }
    // Joins the names only; nothing is created, so tests also use it for files they expect to be
    // absent.
    std::string file(const char* name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// A job as an earlier run of the daemon left it in its store: one step per
// state given, numbered 0, 1, ... (or the numbers given).
void store_job(JobQueue& q, int number, const std::vector<int>& states, std::vector<int> numbers = {}) {
    // The reference taken here is held while the job is built and stored, and is given back at the
    // end. What the daemon later reads comes from the store, not from this object.
    Job* job = Job::_allocFcn();
    job->get_ref("test");
    job->setNumber(number);
    job->setName(String::format("job%d", number));
    job->setScheddHost(kHost);
    job->setSubmitHost(kHost);
    job->setQueueKey(number);
    job->setCredential(new Credential("alice", 1001, "staff", 50));
    for (size_t i = 0; i < states.size(); ++i) {
        Step* s = Step::_allocFcn();
        // When numbers is given it must have at least one entry per state, since it is indexed by
        // the same i. Passing {0, 0} for two states deliberately makes two steps with the same
        // number.
        s->setNumber(numbers.empty() ? static_cast<int>(i) : numbers[i]);
        s->setName(String::format("step%zu", i));
        s->setState(states[i]);
        job->addStep(s);
    }
    ASSERT_EQ(q.store(*job), 0);
    job->rel_ref("test");
}

// Builds the identifier the daemon files a step under: step_id(7, 0) gives "node1.7.0".
std::string step_id(int job, int step) {
    return std::string(kHost) + "." + std::to_string(job) + "." + std::to_string(step);
}

// Gives each test its own spool directory and a daemon pointed at it, with no store open yet. A
// test writes its stores and sets any hooks or history first and calls start() afterwards, because
// the scan, and the work it sets off, happens inside that call.
class StartupTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(spool.path().empty());
        daemon.setSpoolDirectory(spool.path().c_str());
    }
    // Opens the stores (after the test filled them) and reads them.
    void start() {
        // Both create calls return a text that is empty on success, so a failure prints its
        // reason. The stores have to be open before the two read calls can scan them.
        ASSERT_EQ(std::string(daemon.createReservationQueue().c_str()), "");
        ASSERT_EQ(std::string(daemon.createJobQueue().c_str()), "");
        daemon.readReservationQueue();
        daemon.readJobQueue();
    }
    // The state of a filed step, -1 when it is not filed.
    int filed_state(const std::string& id, int* previous = nullptr) {
        // The lookup returns the step with a reference held under the given tag. The states are
        // copied out before that reference is released, so the step is not touched afterwards.
        ScheddStep* ss = daemon.findStep(String(id.c_str()), "test");
        if (!ss) return -1;
        int st = ss->getStep()->state();
        if (previous) *previous = ss->getStep()->prevState();
        ss->rel_stepRef("test");
        return st;
    }
    // Looks the job up by its "node1.7" style name and gives the lookup's reference straight back;
    // only whether it was found is kept.
    bool job_filed(int number) {
        String id = String::format("%s.%d", kHost, number);
        ScheddJob* sj = daemon.findJob(id);
        if (!sj) return false;
        sj->rel_ref("test");
        return true;
    }

    // Declared before the daemon on purpose: members are destroyed in reverse order, so the daemon
    // goes first, while its spool directory still exists.
    TempDir spool;
    KxDaemon daemon;
};

// One stored job and what start-up should make of it. The line is an extra log text expected at
// least once, or null when there is none to look for.
struct RebuildCase {
    const char* name;
    std::vector<int> states;
    bool terminated;  // the job ended before the stop and leaves at start-up
    const char* line;
};

// Runs the same job number, 7, through every row of the table, so the expected names can be
// spelled out in the rows.
class RebuildTest : public StartupTest, public ::testing::WithParamInterface<RebuildCase> {};

TEST_P(RebuildTest, EveryStoredStepComesBackInItsState) {
    const RebuildCase& c = GetParam();
    {
        // The enclosing block ends the queue object's life before start() opens the same file
        // through the daemon.
        JobQueue q(spool.file("job_queue").c_str(), O_RDWR | O_CREAT, 0660);
        store_job(q, 7, c.states);
    }
    // Has to exist before start(), since the lines checked below are written during the scan.
    LogCapture log(D_ALWAYS | D_SCHEDD);
    start();
    if (c.terminated) {
        // The job termination thread takes it out of the trees and the store.
        EXPECT_TRUE(eventually([&] { return !job_filed(7) && daemon.jobQueueStore()->count() == 0; }, 10000));
        EXPECT_TRUE(log.wait_for("TERMINATE_JOB: Job node1.7 is terminating.", 10000) ||
                    daemon.jobQueueStore()->count() == 0);
    } else {
        ASSERT_TRUE(job_filed(7));
        // Filing a job does not take it out of the store: the record is still there after the
        // scan.
        EXPECT_EQ(daemon.jobQueueStore()->count(), 1);
        for (size_t i = 0; i < c.states.size(); ++i) {
            // Starts at -1 so that a step that was not found cannot pass for one with the right
            // previous state.
            int previous = -1;
            EXPECT_EQ(filed_state(step_id(7, static_cast<int>(i)), &previous), c.states[i]) << i;
            // The requeue makes the stored state the previous one too.
            EXPECT_EQ(previous, c.states[i]) << i;
        }
    }
    for (size_t i = 0; i < c.states.size(); ++i) {
        std::string marked =
            "doScanQueueJob: Step " + step_id(7, static_cast<int>(i)) + " is marked " + Step::stateName(c.states[i]);
        // Exactly one line per step, for jobs that leave as well as for those that stay: the scan
        // marks each step before the job is terminated.
        EXPECT_EQ(log.count(marked), 1) << marked;
    }
    if (c.line) {
        EXPECT_GE(log.count(c.line), 1) << c.line;
    }
}

// A job leaves at start-up only when all its steps have ended. COMPLETED with IDLE therefore
// stays, while REMOVED with NOT_RUN goes just as two COMPLETED steps do. The Running row also
// expects the start daemon to be asked about the step.
INSTANTIATE_TEST_SUITE_P(
    States, RebuildTest,
    ::testing::Values(RebuildCase{"Idle", {Step::IDLE}, false, nullptr},
                      RebuildCase{"IdleAndHold", {Step::IDLE, Step::HOLD}, false, nullptr},
                      RebuildCase{"Running",
                                  {Step::RUNNING},
                                  false,
                                  "verifyJobStatus: Verifying status of step node1.7.0 with startd."},
                      RebuildCase{"OneEndedOneIdle", {Step::COMPLETED, Step::IDLE}, false, nullptr},
                      RebuildCase{"AllCompleted", {Step::COMPLETED, Step::COMPLETED}, true, nullptr},
                      RebuildCase{"RemovedAndNotRun", {Step::REMOVED, Step::NOT_RUN}, true, nullptr}),
    [](const ::testing::TestParamInfo<RebuildCase>& p) { return std::string(p.param.name); });

// The orders a scan queues to the start daemons: code and machine.
std::vector<std::pair<int, std::string>>* g_startdOrders = nullptr;
// The transactions themselves, each with a reference held by the hook until the test gives it
// back. Both globals exist because the hook is a plain function pointer and cannot capture the
// test's local vectors.
std::vector<OutboundTransAction*>* g_startdHeld = nullptr;

// Takes the place of the start daemon queue: it notes the code and machine name, with an empty
// name for a null machine, and keeps the transaction alive with a reference of its own. Both
// globals must point at live vectors before it is called.
int capture_startd(OutboundTransAction* t, WqMachine* m) {
    g_startdOrders->push_back({t->code(), m ? m->name().c_str() : ""});
    t->get_ref(nullptr);
    g_startdHeld->push_back(t);
    return 1;
}

// A stored step that ended (Completed or Removed) before the stop has its
// files removed at each of its machines again, once per machine; an ended
// step without machines, and a step still to run, send nothing.
TEST_F(StartupTest, AStepThatEndedBeforeTheStopHasItsMachinesRemoveItsFiles) {
    std::vector<std::pair<int, std::string>> orders;
    std::vector<OutboundTransAction*> held;
    g_startdOrders = &orders;
    g_startdHeld = &held;
    // Set before start(), because the orders are queued during the scan.
    daemon.startdQueueOverride = &capture_startd;
    {
        JobQueue q(spool.file("job_queue").c_str(), O_RDWR | O_CREAT, 0660);
        Job* job = Job::_allocFcn();
        job->get_ref("test");
        job->setNumber(8);
        job->setName("job8");
        job->setScheddHost(kHost);
        job->setSubmitHost(kHost);
        job->setQueueKey(8);
        job->setCredential(new Credential("alice", 1001, "staff", 50));
        const std::vector<std::pair<int, std::vector<const char*>>> steps = {
            {Step::COMPLETED, {"nodeA", "nodeB"}}, {Step::REMOVED, {"nodeC"}}, {Step::COMPLETED, {}}, {Step::IDLE, {}}};
        // The steps carry two, one, none and none machines. Three orders are expected: two for
        // step 0, one for step 1, nothing for the ended step 2 without machines or for the idle
        // step 3.
        for (size_t i = 0; i < steps.size(); ++i) {
            Step* s = Step::_allocFcn();
            s->setNumber(static_cast<int>(i));
            s->setName(String::format("step%zu", i));
            s->setState(steps[i].first);
            for (const char* m : steps[i].second) s->addMachine(Machine::get_machine(m));
            job->addStep(s);
        }
        ASSERT_EQ(q.store(*job), 0);
        job->rel_ref("test");
    }
    start();
    // A multiset ignores the order in which machines are told but keeps duplicates, so a second
    // order to the same machine would make the comparison fail.
    std::multiset<std::pair<int, std::string>> got(orders.begin(), orders.end());
    const std::multiset<std::pair<int, std::string>> want = {
        {wq::TC_RmStartdFilesTx, "nodeA"}, {wq::TC_RmStartdFilesTx, "nodeB"}, {wq::TC_RmStartdFilesTx, "nodeC"}};
    EXPECT_EQ(got, want);
    // The fixture's daemon outlives the local vectors, so the hook is taken out before they go; a
    // later call would otherwise write through dangling pointers.
    daemon.startdQueueOverride = nullptr;
    for (OutboundTransAction* t : held) t->rel_ref(nullptr);
    g_startdOrders = nullptr;
    g_startdHeld = nullptr;
}

// Job 1 gives two idle steps and job 2 one idle and one running, so the counters must read 3 and
// 1. A step counted both when filed and again when requeued would show up as a higher number.
TEST_F(StartupTest, CountsEveryStepOnceUnderItsState) {
    {
        JobQueue q(spool.file("job_queue").c_str(), O_RDWR | O_CREAT, 0660);
        store_job(q, 1, {Step::IDLE, Step::IDLE});
        store_job(q, 2, {Step::RUNNING, Step::IDLE});
    }
    start();
    KxDaemon::StepCounters n = daemon.stepCounters();
    EXPECT_EQ(n.idle, 3);
    EXPECT_EQ(n.running, 1);
    EXPECT_EQ(n.completed, 0);
}

// The closing "scanned" line is written even when there was nothing to scan, and the absence of
// any doScanQueueJob line shows that no job went through the scan.
TEST_F(StartupTest, AnEmptyQueueYieldsNothingAndStillReportsItsSizes) {
    LogCapture log(D_ALWAYS | D_FULLDEBUG);
    start();
    EXPECT_EQ(daemon.trees().ScheddJobTree.count(), 0);
    EXPECT_EQ(daemon.trees().ScheddStepTree.count(), 0);
    EXPECT_EQ(log.count("void KxDaemon::readJobQueue(): Job Queue scanned -- Data size = "), 1);
    EXPECT_EQ(log.count("doScanQueueJob:"), 0);
}

// A stored job whose two steps share a number is refused without taking the
// daemon down; it stays in the store, and the jobs around it are filed.
TEST_F(StartupTest, AJobWithDuplicateStepsIsRefusedAndTheRestIsFiled) {
    {
        JobQueue q(spool.file("job_queue").c_str(), O_RDWR | O_CREAT, 0660);
        store_job(q, 1, {Step::IDLE});
        // Both steps are numbered 0 and would be filed as node1.2.0. The job sits between two
        // sound ones, so the test sees that the scan goes on after the refusal.
        store_job(q, 2, {Step::IDLE, Step::IDLE}, {0, 0});
        store_job(q, 3, {Step::IDLE});
    }
    LogCapture log(D_ALWAYS);
    start();
    EXPECT_TRUE(job_filed(1));
    EXPECT_FALSE(job_filed(2));
    EXPECT_TRUE(job_filed(3));
    EXPECT_EQ(daemon.jobQueueStore()->count(), 3);
    EXPECT_EQ(log.count("doScanQueueJob: Job node1.2 was not filed; it stays in the job queue as it is."), 1);
    // One step each from jobs 1 and 3. The refused job must leave neither of its steps behind in
    // the tree, although its record still counts in the store.
    EXPECT_EQ(daemon.trees().ScheddStepTree.count(), 2);
}

// What a crash in the middle of an arrival leaves in the spool goes at the
// next start: every ".tmp" file, and the files of a job never stored. A
// stored job keeps its files, also one that could not be filed; other
// names are not the daemon's to touch.
TEST_F(StartupTest, TheSpoolKeepsOnlyTheWholeFilesOfStoredJobs) {
    {
        JobQueue q(spool.file("job_queue").c_str(), O_RDWR | O_CREAT, 0660);
        store_job(q, 1, {Step::IDLE});
        store_job(q, 2, {Step::IDLE, Step::IDLE}, {0, 0});
    }
    // Job 2 cannot be filed because of its duplicate steps but is in the store, so its file stays.
    // The last two names do not have the form of a spool file: "job1" lacks the zero fill to six
    // digits, so it is not taken for a file of job 1.
    const char* kept[] = {"job000001.ickpt.0", "job000001.jcf", "job000001.ckpt.0",
                          "job000002.ickpt.0", "notes.txt",     "job1.ickpt.0"};
    // A ".tmp" file goes even when its job is stored, as the first name shows. Job numbers may
    // have more than six digits: "job1234567" is recognised as a job that is not in the store, and
    // its file is removed.
    const char* gone[] = {"job000001.ickpt.1.tmp", "job000003.ickpt.0", "job000003.jcf", "job000003.jcf.tmp",
                          "job1234567.ickpt.0"};
    for (const char* f : kept) std::ofstream(spool.file(f)) << "x";
    for (const char* f : gone) std::ofstream(spool.file(f)) << "x";
    LogCapture log(D_ALWAYS);
    start();
    for (const char* f : kept) EXPECT_EQ(::access(spool.file(f).c_str(), F_OK), 0) << f;
    for (const char* f : gone) EXPECT_NE(::access(spool.file(f).c_str(), F_OK), 0) << f;
    // The ending is looked at before the owner: job000003.jcf.tmp is reported as an unfinished
    // reception and not as a file without a job. That gives 2 lines here and 3 for the remaining
    // names.
    EXPECT_EQ(log.count(": a file whose reception never ended."), 2);
    EXPECT_EQ(log.count(": no stored job owns it."), 3);
}

TEST_F(StartupTest, AJobThatEndedBeforeTheStopIsWrittenToTheHistory) {
    std::string history = spool.file("history");
    // Must come before start(), because jobs that had already ended are terminated, and written to
    // the history, as a result of the scan. With only the job bit given, no reservation history
    // object is made even though its path is passed.
    daemon.setHistory(HistoryFile::JOB_ACCOUNTING, history.c_str(), spool.file("reservation_history").c_str(), 0640);
    ASSERT_NE(daemon.jobHistory(), nullptr);
    EXPECT_EQ(daemon.reservationHistory(), nullptr);
    {
        JobQueue q(spool.file("job_queue").c_str(), O_RDWR | O_CREAT, 0660);
        store_job(q, 4, {Step::COMPLETED});
        store_job(q, 5, {Step::IDLE});
    }
    start();
    // The termination runs on another thread, so the test waits for the store to fall from 2
    // records to 1.
    ASSERT_TRUE(eventually([&] { return daemon.jobQueueStore()->count() == 1; }, 10000));
    std::vector<std::string> ids;
    // The history file is polled separately, so the test does not depend on whether the record is
    // appended before or after the job leaves the store.
    ASSERT_TRUE(eventually(
        [&] {
            // Emptied on every attempt; otherwise the ids of an earlier read would add up and the
            // size could pass 1.
            ids.clear();
            JobHistoryFile::read(history.c_str(), [&](Job* j) {
                ids.push_back(j->id().c_str());
                j->get_ref("test");
                j->rel_ref("test");
                return 0;
            });
            return ids.size() == 1;
        },
        10000));
    EXPECT_EQ(ids[0], "node1.4");
    struct stat st;
    ASSERT_EQ(::stat(history.c_str(), &st), 0);
    // The configured mode, less what the umask takes away.
    EXPECT_EQ(st.st_mode & 0777 & ~0640u, 0u);
    // At least one owner bit must be left, so a file created with no permissions at all does not
    // pass the check above. A umask of 022 leaves 0640 as it is and 077 leaves 0600; both satisfy
    // the two checks.
    EXPECT_NE(st.st_mode & 0600, 0u);
}

TEST_F(StartupTest, WithAccountingOffNoHistoryIsWritten) {
    std::string history = spool.file("history");
    // Paths are given but no accounting bit is set: the bits alone decide whether a history object
    // exists.
    daemon.setHistory(0, history.c_str(), spool.file("reservation_history").c_str(), 0660);
    EXPECT_EQ(daemon.jobHistory(), nullptr);
    {
        JobQueue q(spool.file("job_queue").c_str(), O_RDWR | O_CREAT, 0660);
        store_job(q, 4, {Step::COMPLETED});
    }
    start();
    // The ended job must still leave both the store and the tree; having no history to write to
    // does not hold up its termination.
    ASSERT_TRUE(eventually([&] { return daemon.jobQueueStore()->count() == 0 && !job_filed(4); }, 10000));
    struct stat st;
    // The file must not exist at all, not merely be empty.
    EXPECT_NE(::stat(history.c_str(), &st), 0);
}

TEST_F(StartupTest, ReservationsComeBackIntoTheirTree) {
    {
        ReservationQueue q(spool.file("reservation_queue").c_str(), O_RDWR | O_CREAT, 0660);
        // Two reservations, node1.r1 and node1.r2, each stored and released in turn before the
        // daemon opens the queue.
        for (int n = 1; n <= 2; ++n) {
            Reservation* r = Reservation::_allocFcn();
            r->get_ref("test");
            r->reservation_id = String::format("%s.r%d", kHost, n);
            r->owner = "alice";
            ASSERT_EQ(q.store(*r), 0);
            r->rel_ref("test");
        }
    }
    LogCapture log(D_ALWAYS | D_RESERVATION);
    start();
    EXPECT_EQ(daemon.reservationCount(), 2);
    // The size in the line is the count after the insertion, so r2 showing 2 means that r1 was
    // filed before it.
    EXPECT_EQ(log.count("RES: KxDaemon::scanQueueReservation: Reservation node1.r2 has been added to "
                        "globalScheddReservationTreePath(size=2)."),
              1);
    EXPECT_EQ(log.count("RES: void KxDaemon::readReservationQueue(): Reservation Queue scanned"), 1);
}

// start() is deliberately not called. Without an open store there is nowhere to take a number
// from, and both calls answer -1 instead of a number.
TEST_F(StartupTest, NewNumbersNeedTheirStores) {
    EXPECT_EQ(daemon.createCluster(), -1);
    EXPECT_EQ(daemon.createRid(), -1);
}

// Numbers are distinct under concurrent callers and keep rising when the
// stores are opened again.
TEST_F(StartupTest, NewNumbersAreDistinctAndKeepRisingAcrossReopening) {
    start();
    constexpr int kThreads = 8;
    // 8 threads with 25 rounds each give 200 job numbers and 200 reservation numbers.
    constexpr int kEach = 25;
    std::mutex m;
    std::vector<int> jobs, rids;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < kEach; ++i) {
                int j = daemon.createCluster();
                int r = daemon.createRid();
                // The lock covers the two vectors only. The number calls stay outside it, so that
                // they can really overlap between threads.
                std::lock_guard<std::mutex> g(m);
                jobs.push_back(j);
                rids.push_back(r);
            }
        });
    for (auto& th : threads) th.join();
    for (auto* v : {&jobs, &rids}) {
        // The set drops repeats, so equal sizes mean that no number was handed out twice. Its
        // first element is the smallest, and requiring it to be above 0 also rules out a -1 from a
        // failed call.
        std::set<int> distinct(v->begin(), v->end());
        EXPECT_EQ(distinct.size(), v->size());
        EXPECT_GT(*distinct.begin(), 0);
    }
    int highest = *std::max_element(jobs.begin(), jobs.end());
    int highestRid = *std::max_element(rids.begin(), rids.end());
    // A new daemon object on the same spool has no memory of the numbers given out above, so going
    // past the highest one is only possible if it was kept in the stores.
    KxDaemon again;
    again.setSpoolDirectory(spool.path().c_str());
    ASSERT_EQ(std::string(again.createJobQueue().c_str()), "");
    ASSERT_EQ(std::string(again.createReservationQueue().c_str()), "");
    EXPECT_GT(again.createCluster(), highest);
    EXPECT_GT(again.createRid(), highestRid);
}

// ---- stored machine statuses ------------------------------------------------------

std::atomic<int> g_applied{0};
// Both are atomic because the status thread writes them while the test thread reads them.
std::atomic<Machine*> g_appliedTo{nullptr};

// A Pending step with two machines of which only the second carries a
// status not yet applied: one status thread, for that machine, and its
// step reference comes back.
TEST_F(StartupTest, OneStatusThreadPerMachineWithAStatusNotYetApplied) {
    // Needed before the first allocation: the casts to KxJob and WqMachine below are static, so
    // they are only valid if the allocators already produce those types.
    KxDaemon::installAllocators();
    auto* job = static_cast<KxJob*>(Job::_allocFcn());
    job->setScheddHost(kHost);
    job->setNumber(21);
    Step* step = Step::_allocFcn();
    step->setNumber(0);
    step->setState(Step::PENDING);
    job->addStep(step);
    Machine* first = Machine::get_machine("startup-status-a.test");
    Machine* second = Machine::get_machine("startup-status-b.test");
    ASSERT_TRUE(first && second);
    step->addMachine(static_cast<WqMachine*>(first))->state(Status::START_ACCEPTED);
    step->addMachine(static_cast<WqMachine*>(second))->state(Status::READY);

    g_applied = 0;
    g_appliedTo = nullptr;
    // The second argument is the machine's position in the step, so only the one at index 1, the
    // second added, reports a status still to be applied. The hooks are set before the scan
    // because the thread is started during it.
    KxDaemon::storedStatusPending = [](ScheddStep*, int machine) { return machine == 1; };
    KxDaemon::applyStoredStatus = [](Machine* m, ScheddStep*) {
        // The machine is stored before the counter goes up, so once the test sees a count of 1 the
        // pointer is already in place.
        g_appliedTo = m;
        ++g_applied;
    };
    LogCapture log(D_ALWAYS | D_FULLDEBUG);
    // Called directly, with no store involved: only the scan of a single job is under test.
    daemon.doScanQueueJob(job);
    EXPECT_TRUE(eventually([] { return g_applied.load() == 1; }));
    EXPECT_EQ(g_appliedTo.load(), second);
    EXPECT_EQ(log.count("successfully started to perform jobStatusCommand."), 1);
    EXPECT_EQ(log.count("doScanQueueJob: Step node1.21.0 is marked Pending."), 1);
    EXPECT_EQ(log.count("verifyJobStatus: Verifying status of step node1.21.0 with startd."), 1);
    ScheddStep* ss = daemon.findStep(String("node1.21.0"), "test");
    ASSERT_NE(ss, nullptr);
    // The tree's, this lookup's and the machine queues' references: the
    // thread gave its own back.
    int refs = ss->stepRefCount();
    ss->rel_stepRef("test");
    // Each new lookup adds one reference, just as the first one did when the count was taken, so
    // equal numbers mean that nobody has kept an additional one.
    EXPECT_TRUE(eventually([&] {
        ScheddStep* again = daemon.findStep(String("node1.21.0"), "test");
        int n = again ? again->stepRefCount() : -1;
        if (again) again->rel_stepRef("test");
        return n == refs;
    }));
    // These hooks are static and shared by every KxDaemon in the process, so leaving them set
    // would carry over into later tests.
    KxDaemon::storedStatusPending = nullptr;
    KxDaemon::applyStoredStatus = nullptr;
}

// ---- history objects --------------------------------------------------------------

struct PermissionCase {
    // The text as configured and the mode expected from it; -1 means that the text is refused.
    const char* text;
    int mode;
};

class HistoryPermissionTest : public ::testing::TestWithParam<PermissionCase> {};

TEST_P(HistoryPermissionTest, ParsesTheConfiguredText) {
    EXPECT_EQ(KxDaemon::parseHistoryPermission(GetParam().text), GetParam().mode) << GetParam().text;
}

// An empty text gives the default 0660. Letters are read in threes, so "rwxr-x---" is 7, 5, 0;
// digits are read as octal with or without a leading zero. Refused are a text that is too short
// ("rw-rw-"), a letter that does not belong ("rw-rw-r-z"), letters in the wrong places
// ("wr-rw----") and digits outside octal ("9999").
INSTANTIATE_TEST_SUITE_P(Texts, HistoryPermissionTest,
                         ::testing::Values(PermissionCase{"", 0660}, PermissionCase{"rw-rw----", 0660},
                                           PermissionCase{"rw-r--r--", 0644}, PermissionCase{"rwxr-x---", 0750},
                                           PermissionCase{"640", 0640}, PermissionCase{"0600", 0600},
                                           PermissionCase{"rw-rw-", -1}, PermissionCase{"rw-rw-r-z", -1},
                                           PermissionCase{"9999", -1}, PermissionCase{"wr-rw----", -1}));

// setHistory can be called repeatedly on a running daemon. Each call replaces the earlier flags
// instead of adding to them, so a bit that is no longer given takes its object away.
TEST(ScheddHistory, ObjectsFollowTheAccountingBitsAtEveryRead) {
    TempDir dir;
    KxDaemon d;
    String job = dir.file("history").c_str(), res = dir.file("reservation_history").c_str();
    d.setHistory(HistoryFile::JOB_ACCOUNTING | HistoryFile::RESERVATION_ACCOUNTING, job, res, 0660);
    EXPECT_NE(d.jobHistory(), nullptr);
    EXPECT_NE(d.reservationHistory(), nullptr);
    // A later read with the job bit off leaves no job history object.
    d.setHistory(HistoryFile::RESERVATION_ACCOUNTING, job, res, 0660);
    EXPECT_EQ(d.jobHistory(), nullptr);
    EXPECT_NE(d.reservationHistory(), nullptr);
    EXPECT_EQ(d.accountingFlags(), unsigned(HistoryFile::RESERVATION_ACCOUNTING));
    d.close_history();
    EXPECT_EQ(d.reservationHistory(), nullptr);
}

// Of the four append calls only two write: job 12 while the bit is set and job 13 after it is set
// again. The call with the bit cleared and the one with a null job leave the file unchanged.
TEST(ScheddHistory, AppendWritesOneRecordPerJobOnlyWhileAccountingIsOn) {
    TempDir dir;
    KxDaemon d;
    std::string path = dir.file("history");
    d.setHistory(HistoryFile::JOB_ACCOUNTING, path.c_str(), dir.file("rh").c_str(), 0660);
    Job* job = Job::_allocFcn();
    job->get_ref("test");
    job->setScheddHost(kHost);
    job->setNumber(12);
    d.appendJobHistory(job);
    // The master's accounting-off command clears the bit: nothing more.
    d.clearAccountingBits(HistoryFile::JOB_ACCOUNTING);
    d.appendJobHistory(job);
    // Setting the bit is enough to resume in the same file; setHistory is not called again, so the
    // path must survive the time with accounting off.
    d.setAccountingBits(HistoryFile::JOB_ACCOUNTING);
    job->setNumber(13);
    d.appendJobHistory(job);
    d.appendJobHistory(nullptr);
    job->rel_ref("test");
    std::vector<std::string> ids;
    EXPECT_EQ(JobHistoryFile::read(path.c_str(),
                                   [&](Job* j) {
                                       ids.push_back(j->id().c_str());
                                       j->get_ref("t");
                                       j->rel_ref("t");
                                       return 0;
                                   }),
              2);
    EXPECT_EQ(ids, (std::vector<std::string>{"node1.12", "node1.13"}));
}

// ---- reports to the central manager -------------------------------------------------

// A daemon whose central-manager queue keeps what it is given.
class CapturingDaemon : public KxDaemon {
public:
    // Nothing is ever sent from this queue, so what is left in it is disposed of here with the
    // call meant for unsent transactions.
    ~CapturingDaemon() override {
        for (OutboundTransAction* t : queued) {
            wq::drop_unsent(t, "test");
        }
    }
    // Overrides the daemon's own queueing, so a report stops here and its fields can be read. The
    // pointer is kept until the destructor runs.
    int queueNegotiator(OutboundTransAction* t) override {
        queued.push_back(t);
        return 1;
    }
    std::vector<OutboundTransAction*> queued;
};

// Sets up one step, node1.3.1, with a known dispatch time, and a daemon that captures its reports.
// No store is opened; the tests call the report methods directly.
class ReportTest : public ::testing::Test {
protected:
    void SetUp() override {
        job = Job::_allocFcn();
        job->get_ref("test");
        job->setScheddHost(kHost);
        job->setNumber(3);
        step = Step::_allocFcn();
        step->setNumber(1);
        step->dispatchTime = 1700000000;
        job->addStep(step);
        // The ScheddStep wraps the step owned by the job, so TearDown gives its reference back
        // before the job's.
        ss = new ScheddStep(step);
        ss->get_stepRef("test");
    }
    void TearDown() override {
        ss->rel_stepRef("test");
        job->rel_ref("test");
    }
    // The newest report, or null both when nothing was queued and when the queued transaction is
    // of another class. Callers check for null before they use it.
    JobStatusOutboundTransaction* last() {
        if (daemon.queued.empty()) return nullptr;
        return dynamic_cast<JobStatusOutboundTransaction*>(daemon.queued.back());
    }

    CapturingDaemon daemon;
    Job* job = nullptr;
    Step* step = nullptr;
    ScheddStep* ss = nullptr;
};

// A step state and the transaction code its report must carry.
struct StateReport {
    int state;
    int code;
};

class StateReportTest : public ReportTest, public ::testing::WithParamInterface<StateReport> {};

TEST_P(StateReportTest, EachStateHasItsCode) {
    LogCapture log(D_ALWAYS | D_SCHEDD);
    daemon.tellCM(ss, GetParam().state);
    ASSERT_EQ(daemon.queued.size(), 1u);
    JobStatusOutboundTransaction* t = last();
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->code(), GetParam().code);
    EXPECT_EQ(std::string(t->stepId().c_str()), "node1.3.1");
    EXPECT_EQ(t->dispatchTime(), 1700000000);
    EXPECT_EQ(t->getStep(), nullptr);  // a report holds no step reference
    // The flag is a fixed upper part combined with the transaction code in the low bits: a code of
    // 10 gives 0x2300000a.
    EXPECT_EQ(t->routeFlag(), 0x23000000u | static_cast<unsigned>(GetParam().code));
    std::string line = std::string("doTellCM: Step node1.3.1 (dispatched at ") +
                       dispatch_time_text(1700000000).c_str() + ") reports status (" +
                       Step::stateName(GetParam().state) + ") to CM. # of machines = 0";
    EXPECT_EQ(log.count(line), 1) << line;
}

INSTANTIATE_TEST_SUITE_P(
    States, StateReportTest,
    ::testing::Values(StateReport{Step::PENDING, wq::TC_StartingJob}, StateReport{Step::RUNNING, wq::TC_JobStarted},
                      StateReport{Step::COMPLETED, wq::TC_JobCompleted},
                      StateReport{Step::REJECTED, wq::TC_JobRejected}, StateReport{Step::REMOVED, wq::TC_JobRemoved},
                      StateReport{Step::VACATED, wq::TC_JobVacated}, StateReport{Step::NOT_RUN, wq::TC_JobNotRun},
                      StateReport{Step::PREEMPTED, wq::TC_PreemptedJob}));

// A stored step read back at start-up: an Idle one that was started once
// is reported back to Idle again with that start's dispatch time (its first
// report may have died with the daemon); any other sends nothing from here.
struct BackToIdleCase {
    // A dispatch of 0 stands for a step that was never started.
    int state;
    int dispatch;
    bool told;
};

class BackToIdleTest : public ::testing::TestWithParam<BackToIdleCase> {};

TEST_P(BackToIdleTest, OnlyAnIdleStepStartedOnceIsToldAgain) {
    KxDaemon::installAllocators();
    CapturingDaemon daemon;
    auto* job = static_cast<KxJob*>(Job::_allocFcn());
    job->setScheddHost(kHost);
    job->setNumber(31);
    Step* step = Step::_allocFcn();
    step->setNumber(0);
    step->setState(GetParam().state);
    step->dispatchTime = GetParam().dispatch;
    job->addStep(step);
    LogCapture log(D_ALWAYS);
    // The report is queued in the course of the scan itself, so the result can be checked at once
    // without waiting.
    daemon.doScanQueueJob(job);
    const std::string line = std::string("doScanQueueJob: Step node1.31.0 came back to Idle after its start at ") +
                             dispatch_time_text(GetParam().dispatch).c_str() + "; the central manager is told again.";
    // Returns early because the checks below read the last queued report, which does not exist in
    // these cases.
    if (!GetParam().told) {
        EXPECT_TRUE(daemon.queued.empty());
        EXPECT_EQ(log.count(line), 0);
        return;
    }
    ASSERT_EQ(daemon.queued.size(), 1u);
    auto* t = dynamic_cast<JobStatusOutboundTransaction*>(daemon.queued.back());
    ASSERT_NE(t, nullptr);
    // The return to Idle is told with the same code as a vacated step; there is no code for Idle
    // itself.
    EXPECT_EQ(t->code(), wq::TC_JobVacated);
    EXPECT_EQ(std::string(t->stepId().c_str()), "node1.31.0");
    EXPECT_EQ(t->dispatchTime(), GetParam().dispatch);
    EXPECT_EQ(log.count(line), 1) << line;
}

// The two negative rows each break one condition: an Idle step without a start, and a started step
// that is on Hold and not Idle.
INSTANTIATE_TEST_SUITE_P(Stored, BackToIdleTest,
                         ::testing::Values(BackToIdleCase{Step::IDLE, 1700000000, true},
                                           BackToIdleCase{Step::IDLE, 0, false},
                                           BackToIdleCase{Step::HOLD, 1700000000, false}));

// Idle has no entry among the codes, so the request is logged as an error and nothing reaches the
// queue.
TEST_F(ReportTest, AStateWithoutACodeSendsNothing) {
    LogCapture log(D_ALWAYS);
    daemon.tellCM(ss, Step::IDLE);
    EXPECT_TRUE(daemon.queued.empty());
    EXPECT_EQ(log.count("tellCM: ERROR No report to the central manager for step node1.3.1 in state Idle."), 1);
}

// The counters go by state, whichever form of the call was used: Completed is 2 from the loop plus
// 1 with a completion code, making 3, and Rejected is 1 plus 1 with a machine, making 2.
TEST_F(ReportTest, TheFinalReportsAreCounted) {
    for (int s : {Step::COMPLETED, Step::COMPLETED, Step::REMOVED, Step::VACATED, Step::REJECTED, Step::RUNNING})
        daemon.tellCM(ss, s);
    String reason("nodeA");
    daemon.tellCM(ss, Step::REJECTED, reason);
    daemon.tellCM(ss, Step::COMPLETED, 3);
    EXPECT_EQ(daemon.reportsSent(Step::COMPLETED), 3);
    EXPECT_EQ(daemon.reportsSent(Step::REMOVED), 1);
    EXPECT_EQ(daemon.reportsSent(Step::VACATED), 1);
    EXPECT_EQ(daemon.reportsSent(Step::REJECTED), 2);
}

// The type of the third argument selects the form: an int is a completion code, a String names the
// rejecting machine. Each form queues its own transaction class, which the casts check.
TEST_F(ReportTest, CompletionAndRejectionCarryTheirExtra) {
    daemon.tellCM(ss, Step::COMPLETED, 42);
    auto* c = dynamic_cast<CMCompletionOutboundTransaction*>(last());
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->code(), 10);
    EXPECT_EQ(c->completionCode(), 42);
    String machine("nodeB");
    daemon.tellCM(ss, Step::REJECTED, machine);
    auto* r = dynamic_cast<CMRejectOutboundTransaction*>(last());
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->code(), 11);
    EXPECT_EQ(std::string(r->rejectingMachine().c_str()), "nodeB");
    // The state-only form rejects without naming a machine.
    daemon.tellCM(ss, Step::REJECTED);
    r = dynamic_cast<CMRejectOutboundTransaction*>(last());
    ASSERT_NE(r, nullptr);
    EXPECT_TRUE(r->rejectingMachine().empty());
}

// One of the specialised report calls, given a state that does not belong to it, with the error
// line it must write.
struct WrongState {
    const char* name;
    int form;  // 0 completion, 1 rejection, 2 running
    const char* line;
};

class WrongStateTest : public ReportTest, public ::testing::WithParamInterface<WrongState> {};

TEST_P(WrongStateTest, IsLoggedAndSendsNothing) {
    LogCapture log(D_ALWAYS);
    String reason;
    switch (GetParam().form) {
        case 0:
            daemon.tellCM(ss, Step::REMOVED, 1);
            break;
        case 1:
            daemon.tellCM(ss, Step::REMOVED, reason);
            break;
        default:
            daemon.tellCMRunning(ss, Step::PENDING, Step::IDLE);
            break;
    }
    EXPECT_TRUE(daemon.queued.empty());
    EXPECT_EQ(log.count(GetParam().line), 1) << GetParam().line;
    // A refused report must not be counted either. Forms 0 and 1 both pass REMOVED, so a count
    // made before the state check would show here.
    EXPECT_EQ(daemon.reportsSent(Step::REMOVED), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Forms, WrongStateTest,
    ::testing::Values(
        WrongState{
            "Completion", 0,
            "tellCM: ERROR JobCompleteCmd not sent. State parameter for step node1.3.1 was not STATE_COMPLETED."},
        WrongState{"Rejection", 1,
                   "tellCM: ERROR JobRejectedCmd not sent. State parameter for step node1.3.1 was not STATE_REJECTED."},
        WrongState{"Running", 2,
                   "tellCM: ERROR JobResumedCmd/JobStartedCmd not sent. State parameter for step node1.3.1 was not "
                   "STATE_RUNNING."}),
    [](const ::testing::TestParamInfo<WrongState>& p) { return std::string(p.param.name); });

// The state before Running, with the code and the status text that it leads to.
struct RunningCase {
    int previous;
    int code;
    const char* status;
};

class RunningReportTest : public ReportTest, public ::testing::WithParamInterface<RunningCase> {};

TEST_P(RunningReportTest, ThePreviousStateChoosesStartedOrResumed) {
    LogCapture log(D_ALWAYS | D_SCHEDD);
    // The cast matters: previous is stored as an int, and an int as third argument would select
    // the form that takes a completion code.
    daemon.tellCM(ss, Step::RUNNING, static_cast<Step::State>(GetParam().previous));
    ASSERT_NE(last(), nullptr);
    EXPECT_EQ(last()->code(), GetParam().code);
    // A resumed step is logged as JOB_RESUMED although its state is Running; the other two cases
    // show the plain state name.
    EXPECT_EQ(log.count(std::string("reports status (") + GetParam().status + ")"), 1);
}

INSTANTIATE_TEST_SUITE_P(Previous, RunningReportTest,
                         ::testing::Values(RunningCase{Step::RESUME_PENDING, wq::TC_ResumedJob, "JOB_RESUMED"},
                                           RunningCase{Step::STARTING, wq::TC_JobStarted, "Running"},
                                           RunningCase{Step::PENDING, wq::TC_JobStarted, "Running"}));

// The report itself carries the 0 unchanged; only the log line turns it into UNKNOWN.
TEST_F(ReportTest, AStepThatWasNeverDispatchedShowsUnknown) {
    step->dispatchTime = 0;
    LogCapture log(D_ALWAYS | D_SCHEDD);
    daemon.tellCM(ss, Step::REMOVED);
    ASSERT_NE(last(), nullptr);
    EXPECT_EQ(last()->dispatchTime(), 0);
    EXPECT_EQ(log.count("doTellCM: Step node1.3.1 (dispatched at UNKNOWN) reports status (Removed)"), 1);
}

// ---- the reports on the wire ----------------------------------------------------------

struct WireCase {
    // One transaction class per row; the prefix is the name it puts at the start of its log lines.
    const char* name;
    int kind;  // 0 status, 1 completion, 2 rejection
    const char* prefix;
};

class ReportWireTest : public ::testing::TestWithParam<WireCase> {
protected:
    // Builds the transaction under test with fixed values (step h.1.0, dispatch time 99,
    // completion code 7, machine nodeC) that the reading side then expects to find. The caller
    // takes the reference that keeps it alive.
    OutboundTransAction* make() {
        switch (GetParam().kind) {
            case 0:
                return new JobStatusOutboundTransaction(wq::TC_JobStarted, String("h.1.0"), 99);
            case 1:
                return new CMCompletionOutboundTransaction(String("h.1.0"), 99, 7);
            default:
                return new CMRejectOutboundTransaction(String("h.1.0"), 99, String("nodeC"));
        }
    }
};

TEST_P(ReportWireTest, WritesTheStepThenReadsTheAcknowledgement) {
    int sv[2];
    ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv));
    WqStream out(new FileDesc(sv[0]));
    WqStream in(new FileDesc(sv[1]));
    OutboundTransAction* t = make();
    t->get_ref("test");
    t->setStream(&out);
    // The status is set to 1 beforehand: do_command leaves it at 1 when all goes well and sets it
    // to 0 when the exchange fails, as the next test shows.
    t->setStatus(1);
    String id;
    int dispatch = 0, extraInt = 0;
    String extraText;
    // The other end needs a thread of its own, because do_command does not return until the
    // acknowledgement has arrived and nobody else would send it.
    std::thread peer([&] {
        // Fields have to be read in the order they are written: step, dispatch time, then the
        // extra field of the class if it has one. Only after that does the stream turn round to
        // send the acknowledgement.
        in.decode();
        in.route(id);
        in.route(dispatch);
        if (GetParam().kind == 1) in.route(extraInt);
        if (GetParam().kind == 2) in.route(extraText);
        in.skiprecord();
        in.encode();
        int ack = 1;
        in.route(ack);
        in.endofrecord(true);
    });
    t->do_command();
    // The thread fills id, dispatch and the extras through references, so they may be read only
    // after the join.
    peer.join();
    EXPECT_EQ(t->status(), 1);
    EXPECT_EQ(std::string(id.c_str()), "h.1.0");
    EXPECT_EQ(dispatch, 99);
    if (GetParam().kind == 1) {
        EXPECT_EQ(extraInt, 7);
    }
    if (GetParam().kind == 2) {
        EXPECT_EQ(std::string(extraText.c_str()), "nodeC");
    }
    t->rel_ref("test");
}

TEST_P(ReportWireTest, AMissingAcknowledgementFailsAndIsRetried) {
    int sv[2];
    ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv));
    WqStream out(new FileDesc(sv[0]));
    ::close(sv[1]);
    // The peer's end is already closed at this point, so do_command can get no answer and has to
    // come back with a failure.
    OutboundTransAction* t = make();
    t->get_ref("test");
    t->setStream(&out);
    t->setStatus(1);
    LogCapture log(D_ALWAYS);
    t->do_command();
    EXPECT_EQ(t->status(), 0);
    EXPECT_EQ(log.count(std::string(GetParam().prefix) + ": Cannot"), 1);
    // Tries 1 and 100 get the same answer: these reports are not dropped after a fixed number of
    // tries, unlike the hold notice below.
    EXPECT_EQ(t->reInit(1), OutboundTransAction::REINIT_RESEND);
    EXPECT_EQ(t->reInit(100), OutboundTransAction::REINIT_RESEND);
    t->rel_ref("test");
}

INSTANTIATE_TEST_SUITE_P(Classes, ReportWireTest,
                         ::testing::Values(WireCase{"Status", 0, "JobStatusOutTx"},
                                           WireCase{"Completion", 1, "CMCompletionOutTx"},
                                           WireCase{"Rejection", 2, "CMRejectOutTx"}),
                         [](const ::testing::TestParamInfo<WireCase>& p) { return std::string(p.param.name); });

TEST(CentralManagerNotices, AHoldIsGivenUpAfterFiveRetries) {
    auto* parms = new WqHoldParms;
    parms->steps.insert(String("h.2.0"));
    auto* t = new ScheddHoldOutboundTransaction(parms);
    t->get_ref("test");
    EXPECT_EQ(t->code(), wq::TC_Hold);
    LogCapture log(D_ALWAYS);
    // The argument is the number of the try. Tries 1 to 5 are resent; the sixth is the first to be
    // given up, and it logs the step named in the parameters.
    for (int i = 1; i <= 5; ++i) EXPECT_EQ(t->reInit(i), OutboundTransAction::REINIT_RESEND) << i;
    EXPECT_EQ(t->reInit(6), OutboundTransAction::REINIT_GIVE_UP);
    EXPECT_EQ(log.count("SCHEDD_HOLD: Step h.2.0 tried to send to central manager 6 times. Giving up."), 1);
    t->rel_ref("test");
}

TEST(CentralManagerNotices, TheTimeOutNoticeCarriesTheNameAndIsResent) {
    int sv[2];
    ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv));
    WqStream out(new FileDesc(sv[0]));
    WqStream in(new FileDesc(sv[1]));
    auto* t = new CMtimeoutOutboundTransaction(String("cm1"));
    t->get_ref("test");
    EXPECT_EQ(t->code(), wq::TC_CMtimeout);
    t->setStream(&out);
    t->setStatus(1);
    // No second thread is needed here: the notice waits for no acknowledgement, so do_command
    // finishes with status 1 before anything is read. The text then waits in the socket until it
    // is decoded below.
    t->do_command();
    EXPECT_EQ(t->status(), 1);
    in.decode();
    String name;
    ASSERT_TRUE(in.route(name));
    EXPECT_EQ(std::string(name.c_str()), "cm1");
    EXPECT_EQ(t->reInit(1), OutboundTransAction::REINIT_RESEND);
    t->rel_ref("test");
}

// ---- central-manager time-out ---------------------------------------------------------

TEST(CentralManagerRecovery, OnlyAboveTheThresholdIsTheMasterTold) {
    // The comparison is strict: exactly 1800 seconds writes nothing, 1801 does.
    KxDaemon d;
    d.setCmTimeoutThreshold(1800);
    LogCapture log(D_ALWAYS);
    d.cmRecovery(String("cm1"), 1800);
    EXPECT_EQ(log.count("cmRecovery:"), 0);
    d.cmRecovery(String("cm1"), 1801);
    EXPECT_EQ(log.count("cmRecovery: CM \"cm1\" timed out after 1801 seconds."), 1);
    // This process has no machine record of its own.
    EXPECT_EQ(log.count("cmRecovery: Unable to queue CMtimeout to "), 1);
}

// Six beats of 300 seconds make 1800, the value a new daemon holds before any configuration is
// read.
TEST(CentralManagerRecovery, WithoutConfigurationTheThresholdIsSixBeatsOfFiveMinutes) {
    KxDaemon d;
    EXPECT_EQ(d.cmTimeoutThreshold(), 1800);
}

// A new daemon starts at 0, and the getter returns whatever value was set last.
TEST(DrainState, StartsNormalAndIsSetAsTold) {
    KxDaemon d;
    EXPECT_EQ(d.getDrainState(), 0);
    d.setDrainState(2);
    EXPECT_EQ(d.getDrainState(), 2);
}

}  // namespace
