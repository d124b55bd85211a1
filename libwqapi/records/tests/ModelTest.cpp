// The job model's behaviour: identifiers, state codes, the traced step lock
// and references, defaults of the variable, status and parameter records.
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "RecordsTestUtil.h"
#include "records/CmdParms.h"
#include "records/Job.h"
#include "records/Reservation.h"

namespace {

struct StateCase {
    int code;
    const char* name;
    bool idle_like;
    bool running_like;
};

class StepStates : public ::testing::TestWithParam<StateCase> {};

// Checks the name and two of the classes for a selection of codes. Codes outside the table, here
// 23 and -1, are named Unknown and fall in neither class, so a bad code from elsewhere can still
// be printed.
TEST_P(StepStates, NameAndClass) {
    const StateCase& c = GetParam();
    EXPECT_STREQ(Step::stateName(c.code), c.name);
    EXPECT_EQ(Step::isIdleLike(c.code), c.idle_like);
    EXPECT_EQ(Step::isRunningLike(c.code), c.running_like);
}

INSTANTIATE_TEST_SUITE_P(
    Codes, StepStates,
    ::testing::Values(StateCase{0, "Idle", true, false}, StateCase{1, "Pending", false, true},
                      StateCase{3, "Running", false, true}, StateCase{4, "Complete Pending", false, false},
                      StateCase{5, "Reject Pending", true, false}, StateCase{13, "Not Run", false, false},
                      StateCase{15, "Unexpanded", false, false}, StateCase{16, "Submission Error", false, false},
                      StateCase{17, "Hold", true, false}, StateCase{22, "Resume Pending", false, true},
                      StateCase{23, "Unknown", false, false}, StateCase{-1, "Unknown", false, false}));

TEST(StepModel, EveryStateIsInItsClasses) {
    // One row per state: idle-like, running-like, terminating, ended, in
    // execution, counts as running, on machines.
    struct Row {
        // Each position of the string stands for one class, in the order given above, and a dot
        // means the state is not in it. State 4, for instance, is terminating and still on
        // machines but has not ended, while states 20 to 22 are in execution without counting as
        // running.
        int code;
        const char* classes;
    } const rows[] = {
        {0, "I......"},  {1, ".R..XCM"},  {2, ".R..XCM"},  {3, ".R..XCM"},  {4, "..T...M"},  {5, "I.....M"},
        {6, "..TE..M"},  {7, "I...XCM"},  {8, "..TE..."},  {9, "I......"},  {10, "..TE..."}, {11, "I......"},
        {12, "..TE..."}, {13, "...E..."}, {14, "..T...."}, {15, "......."}, {16, "......."}, {17, "I......"},
        {18, "I......"}, {19, "I......"}, {20, ".R..X.M"}, {21, ".R..X.M"}, {22, ".R..X.M"},
    };
    // Ties the table to the number of states, so adding a state without a row for it stops the
    // test here. It is an assertion because the comparison below is of little use with an
    // incomplete table.
    ASSERT_EQ(sizeof rows / sizeof rows[0], static_cast<size_t>(Step::kStateCount));
    for (const Row& r : rows) {
        const std::string want = r.classes;
        std::string got = ".......";
        if (Step::isIdleLike(r.code)) got[0] = 'I';
        if (Step::isRunningLike(r.code)) got[1] = 'R';
        if (Step::isTerminating(r.code)) got[2] = 'T';
        if (Step::hasEnded(r.code)) got[3] = 'E';
        if (Step::isInExecution(r.code)) got[4] = 'X';
        if (Step::countsAsRunning(r.code)) got[5] = 'C';
        if (Step::isOnMachines(r.code)) got[6] = 'M';
        EXPECT_EQ(got, want) << Step::stateName(r.code);
    }
    // The first codes outside the range on either side, and one far beyond it, must be in no class
    // at all.
    for (int code : {-1, Step::kStateCount, 100}) {
        EXPECT_FALSE(Step::isIdleLike(code) || Step::isRunningLike(code) || Step::isTerminating(code) ||
                     Step::hasEnded(code) || Step::isInExecution(code) || Step::countsAsRunning(code) ||
                     Step::isOnMachines(code))
            << code;
    }
}

TEST(StepModel, TerminatingStates) {
    // Terminating is not the same as ended: 14 is terminating without having ended, and 13 has
    // ended without being terminating.
    for (int code : {4, 6, 8, 10, 12, 14}) EXPECT_TRUE(Step::isTerminating(code)) << code;
    for (int code : {0, 1, 3, 5, 9, 13, 22}) EXPECT_FALSE(Step::isTerminating(code)) << code;
}

TEST(StepModel, FlagNames) {
    EXPECT_STREQ(step_flag_name(STEP_REJECTED), "STEP_REJECTED");
    EXPECT_STREQ(step_flag_name(NO_ALLOCATE), "NO_ALLOCATE");
    EXPECT_STREQ(step_flag_name(MAX_STEPS_SCHEDULED), "MAX_STEPS_SCHEDULED");
    EXPECT_STREQ(step_flag_name(MACHINE_SUSPENDED), "MACHINE_SUSPENDED");
    // Only single flags have names. A combination gives null, so a caller that prints the result
    // has to check it first.
    EXPECT_EQ(step_flag_name(USER_HOLD | SYSTEM_HOLD), nullptr);
}

// Each change moves the current state into the previous one before storing the new. Two changes
// are needed to see it, because the first leaves the initial state as the previous.
TEST(StepModel, SetStateKeepsThePrevious) {
    Step s;
    s.setState(Step::PENDING);
    s.setState(Step::RUNNING);
    EXPECT_EQ(s.prevState(), Step::PENDING);
    EXPECT_EQ(s.state(), Step::RUNNING);
    EXPECT_STREQ(s.stateName(), "Running");
}

// A job of `user` with its owner's credential (groups 50 and `extra`) and,
// when `submitter` is set, a separate submitting credential of equal fields.
Job* credentialed_job(const char* user, int extra, bool submitter) {
    auto* job = new Job;
    // The caller receives the job with this one reference and must give it back under the same
    // label; that release deletes the job.
    job->get_ref("test");
    // Each call builds a separate record, so the owner's and the submitter's credentials start out
    // as two objects even though their fields are equal. The ids and the group name are fixed,
    // which leaves the user and the extra group as the only differences between test jobs.
    auto credential = [&] {
        auto* c = new Credential(user, 1001, "staff", 50);
        Vector<int> groups;
        groups.insert(50);
        groups.insert(extra);
        c->setGroups(groups);
        return c;
    };
    job->setCredential(credential());
    if (submitter) job->setSubmittingCredential(credential());
    return job;
}

// This process's identity: its ids, and the names the name service gives
// them (the entry is looked up in room that grows to fit it).
TEST(CredentialOfTheProcess, CarriesTheIdsAndTheirNames) {
    // The returned credential belongs to the caller, who here deletes it directly instead of going
    // through references.
    std::unique_ptr<Credential> c(Credential::fromProcess());
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->uid(), getuid());
    EXPECT_EQ(c->gid(), getgid());
    // Both lookups give null when the name service has no entry for the id, as can happen in a
    // container. The credential then holds an empty name, and the test expects just that.
    const passwd* pw = getpwuid(getuid());
    const group* gr = getgrgid(getgid());
    EXPECT_STREQ(c->uname().c_str(), pw ? pw->pw_name : "");
    EXPECT_STREQ(c->gname().c_str(), gr ? gr->gr_name : "");
}

TEST(CredentialSharing, EqualCredentialsOfJobsAreOneRecord) {
    // The table of shared credentials belongs to the process, so the later counts are taken
    // relative to this one.
    const int before = Credential::sharedCount();
    Job* a = credentialed_job("alice", 60, true);
    Job* b = credentialed_job("alice", 60, false);
    Job* other_groups = credentialed_job("alice", 61, false);
    Job* other_user = credentialed_job("bob", 60, false);
    for (Job* j : {a, b, other_groups, other_user}) j->shareCredentials();
    EXPECT_TRUE(a->credential()->isShared());
    EXPECT_EQ(a->submittingCredential(), a->credential());  // equal to the owner's: the same record
    EXPECT_EQ(b->credential(), a->credential());
    EXPECT_NE(other_groups->credential(), a->credential());
    EXPECT_NE(other_user->credential(), a->credential());
    // Five separate credentials went in and three records remain: alice with group 60, held by two
    // jobs, alice with group 61, and bob with group 60. A difference in the groups alone is enough
    // to keep two records apart.
    EXPECT_EQ(Credential::sharedCount(), before + 3);
    // Sharing again finds the same record; the fields are those given.
    b->shareCredentials();
    EXPECT_EQ(b->credential(), a->credential());
    EXPECT_EQ(a->credential()->uname(), String("alice"));
    EXPECT_EQ(a->credential()->groups().size(), 2);
    EXPECT_EQ(a->credential()->groups()[1], 60);
    // What travels is unchanged: the shared record encodes as a private one.
    Credential plain("alice", 1001, "staff", 50);
    Vector<int> groups;
    groups.insert(50);
    groups.insert(60);
    plain.setGroups(groups);
    EXPECT_EQ(encode_plain(a->credential()), encode_plain(&plain));
    for (Job* j : {a, b, other_groups, other_user}) j->rel_ref("test");
    // The table holds a reference of its own, so a shared credential outlives its last job until
    // this call removes those nobody else holds. The jobs must be released first, or their records
    // would be kept.
    Credential::dropUnusedShared();
    EXPECT_EQ(Credential::sharedCount(), before);
}

TEST(CredentialSharing, AChangeToOneJobLeavesTheOthers) {
    Job* a = credentialed_job("carol", 70, false);
    Job* b = credentialed_job("carol", 70, false);
    a->shareCredentials();
    b->shareCredentials();
    ASSERT_EQ(a->credential(), b->credential());
    // Another identity for one job is another record.
    a->setCredential(new Credential("dave", 1002, "staff", 50));
    // Setting a credential swaps the job's pointer and leaves the old record as it was, which is
    // why the other job still reads carol.
    EXPECT_EQ(a->credential()->uname(), String("dave"));
    EXPECT_EQ(b->credential()->uname(), String("carol"));
    EXPECT_EQ(b->credential()->uid(), 1001u);
    // A shared record refuses every change.
    Credential* shared = b->credential();
    // Each of these runs in a child process that is expected to die, so the shared record is
    // untouched in this one and the test carries on. The ban on changes protects the other
    // holders, who would otherwise change identity along with it.
    EXPECT_DEATH(shared->setUser("mallory", 0), "");
    EXPECT_DEATH(shared->setGroups(Vector<int>()), "");
    a->rel_ref("test");
    b->rel_ref("test");
    Credential::dropUnusedShared();
}

TEST(CredentialSharing, ASharedCredentialLivesAsLongAsAJobHoldsIt) {
    const int before = Credential::sharedCount();
    Job* a = credentialed_job("erin", 80, true);
    Job* b = credentialed_job("erin", 80, true);
    a->shareCredentials();
    b->shareCredentials();
    // This pointer takes no reference. It stays valid below only because a job or the table still
    // holds the record.
    Credential* shared = b->credential();
    ASSERT_EQ(a->credential(), shared);
    a->rel_ref("test");
    Credential::dropUnusedShared();
    // Still held by b (its owner's and submitting credential): kept.
    EXPECT_EQ(Credential::sharedCount(), before + 1);
    EXPECT_EQ(shared->uname(), String("erin"));
    // Before the first job left, the count was 5: two from each job and one from the table.
    // Releasing a job gives back both of its references, even though they are to the same record.
    EXPECT_EQ(shared->display_ref(), 3);  // b twice, the table once
    // A job sharing after the first one left finds the same record.
    Job* c = credentialed_job("erin", 80, false);
    c->shareCredentials();
    EXPECT_EQ(c->credential(), shared);
    b->rel_ref("test");
    c->rel_ref("test");
    Credential::dropUnusedShared();
    EXPECT_EQ(Credential::sharedCount(), before);
}

TEST(CredentialSharing, AJobDecodedWhereItStandsGetsANewCredentialNotAChangedSharedOne) {
    Job* a = credentialed_job("gina", 90, false);
    Job* b = credentialed_job("gina", 90, false);
    a->shareCredentials();
    b->shareCredentials();
    Credential* shared = a->credential();
    ASSERT_EQ(b->credential(), shared);
    // Another owner's record decoded over a, as a resent job would be.
    Job* other = credentialed_job("hank", 91, false);
    const std::string bytes = encode_memory(other);
    datum d;
    d.size = static_cast<unsigned>(bytes.size());
    d.bytes = const_cast<char*>(bytes.data());
    WqStream s(d);
    // The decoder is handed an existing job and fills it in place, and the check on the pointer
    // afterwards confirms that no new job was made. The danger is the credential inside: writing
    // hank's fields into the shared record would change the owner of the second job too.
    Element* into = a;
    ASSERT_TRUE(Element::route_decode(s, into));
    ASSERT_EQ(into, a);
    EXPECT_EQ(a->credential()->uname(), String("hank"));
    // The decoded credential is a private record until shareCredentials is called again.
    EXPECT_FALSE(a->credential()->isShared());
    EXPECT_EQ(shared->uname(), String("gina"));
    EXPECT_EQ(shared->groups()[1], 90);
    EXPECT_EQ(b->credential(), shared);
    for (Job* j : {a, b, other}) j->rel_ref("test");
    Credential::dropUnusedShared();
}

TEST(JobModel, ListsAJobRarelyFillsTravelAsBeforeFilledOrEmpty) {
    // This job never touches its rarely used lists, so its encoding serves as the measure for one
    // whose lists were filled and emptied again.
    auto* fresh = new Job;
    fresh->get_ref("test");
    auto* job = new Job;
    job->get_ref("test");
    EXPECT_EQ(job->clusterList.size(), 0);
    EXPECT_TRUE(job->clusterList.empty());
    job->clusterList.insert("east");
    job->clusterList.insert("west");
    // A pair of empty file lists adds no entry. The next call adds one, and repeating it adds
    // nothing, which leaves the size at 1.
    job->addClusterFiles(Vector<String>(), Vector<String>());
    Vector<String> in;
    in.insert("/a,/b");
    job->addClusterFiles(in, Vector<String>());
    job->addClusterFiles(in, Vector<String>());  // named already: once
    EXPECT_EQ(job->clusterInputFiles.size(), 1);
    Element* back = decode_memory(encode_memory(job));
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(difference(job, back), "");
    auto* copy = dynamic_cast<Job*>(back);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->clusterList.size(), 2);
    EXPECT_EQ(copy->clusterList[1], String("west"));
    // A decoded object starts without a reference, so taking and releasing one is how it gets
    // deleted.
    copy->get_ref("test");
    copy->rel_ref("test");
    // Emptied again, the job travels as one that never had them.
    job->clusterList.clear();
    job->clusterInputFiles = Vector<String>();
    EXPECT_EQ(encode_plain(job), encode_plain(fresh));
    // A copy of a job's lists is its own.
    LazyVector<String> kept = fresh->clusterList;
    // The source list was empty when copied, so this insert has to give the copy storage of its
    // own without filling the original's.
    kept.insert("north");
    EXPECT_EQ(fresh->clusterList.size(), 0);
    EXPECT_EQ(kept.size(), 1);
    job->rel_ref("test");
    fresh->rel_ref("test");
}

TEST(JobModel, IdentifiersAreBuiltOnceUnderTheJobidLock) {
    // The identifier is put together from the scheduling host and the number, so both must be set
    // before it is first asked for; afterwards the stored text is returned.
    auto* job = new Job;
    job->get_ref("test");
    job->setScheddHost("sched.example.com");
    job->setNumber(7);
    auto* step = new Step;
    step->setNumber(2);
    job->addStep(step);
    {
        Capture log(D_LOCKING);
        EXPECT_EQ(job->id(), String("sched.example.com.7"));
        // The value is 1 while the lock is free and 0 while it is held. The release line still
        // shows 0 because it is written before the lock is let go.
        EXPECT_TRUE(log.contains("const String& Job::id(): Attempting to get jobid lock, value = 1"));
        EXPECT_TRUE(log.contains("const String& Job::id(): Got jobid lock, value = 0"));
        EXPECT_TRUE(log.contains("const String& Job::id(): Releasing jobid lock, value = 0"));
        // The number of captured lines is noted between the two calls. If it does not grow, the
        // second call found the identifier already built and went past the lock.
        int lines = static_cast<int>(log.lines().size());
        EXPECT_EQ(job->id(), String("sched.example.com.7"));
        EXPECT_EQ(static_cast<int>(log.lines().size()), lines);  // the second call takes no lock
    }
    EXPECT_EQ(step->id(), String("sched.example.com.7.2"));
    EXPECT_EQ(step->job(), job);
    // The step needs a reference of its own before the job goes, since the job's deletion releases
    // its steps. The step's identifier was already built and stored above, so it can still be read
    // once the link to the job is null.
    step->get_ref("test");
    job->rel_ref("test");
    // The step outlives its job and no longer points at it.
    EXPECT_EQ(step->job(), nullptr);
    EXPECT_EQ(step->id(), String("sched.example.com.7.2"));
    step->rel_ref("test");
}

// The jobid lock is one for all jobs: jobs named from several threads at
// once each get their own identifier, and their steps theirs.
TEST(JobModel, JobsNamedFromSeveralThreadsAtOnceGetTheirOwnIdentifiers) {
    constexpr int kThreads = 4, kJobs = 100;
    std::vector<Job*> jobs;
    for (int i = 0; i < kThreads * kJobs; ++i) {
        auto* job = new Job;
        job->get_ref("test");
        job->setScheddHost("sched.example.com");
        job->setNumber(i);
        auto* step = new Step;
        step->setNumber(0);
        job->addStep(step);
        jobs.push_back(job);
    }
    // Asking for a step's identifier also needs its job's, so one call races both constructions.
    // All threads walk the jobs in the same order, which keeps them close together on the same
    // job.
    std::vector<std::thread> ts;
    for (int t = 0; t < kThreads; ++t)
        ts.emplace_back([&jobs] {
            // Every thread names every job, so the first naming of each races.
            for (Job* j : jobs) (void)j->step(0)->id();
        });
    for (auto& t : ts) t.join();
    // Each expected text carries the job's own number, so an identifier mixed up with another
    // job's would be seen: job 5 must read sched.example.com.5 and its step sched.example.com.5.0.
    for (int i = 0; i < kThreads * kJobs; ++i) {
        EXPECT_EQ(jobs[i]->id(), String::format("sched.example.com.%d", i));
        EXPECT_EQ(jobs[i]->step(0)->id(), String::format("sched.example.com.%d.0", i));
        jobs[i]->rel_ref("test");
    }
}

TEST(JobModel, StepListWalksInOrder) {
    Job job;
    for (int i = 0; i < 3; ++i) {
        auto* s = new Step;
        s->setNumber(i);
        job.addStep(s);
    }
    // The cursor holds the position between calls and is passed by reference. The first call sets
    // it and each following one moves it on, until null marks the end.
    UiLink* cursor = nullptr;
    int seen = 0;
    for (Step* s = job.steps().getFirstJobStep(cursor); s; s = job.steps().getNextJobStep(cursor)) {
        EXPECT_EQ(s->number(), seen);
        ++seen;
    }
    EXPECT_EQ(seen, 3);
    Step* middle = job.step(1);
    // Removal reports whether the step was in the list, so the second attempt gives false and
    // leaves the count at 2.
    EXPECT_TRUE(job.steps().removeStep(middle));
    EXPECT_FALSE(job.steps().removeStep(middle));
    EXPECT_EQ(job.stepCount(), 2);
    // A step by itself answers the same calls as a list of one: it returns itself first and then
    // null. Code walking steps can thus take a single step or a job's list alike.
    Step single;
    cursor = nullptr;
    EXPECT_EQ(single.getFirstJobStep(cursor), &single);
    EXPECT_EQ(single.getNextJobStep(cursor), nullptr);
    EXPECT_EQ(single.size(), 1);
}

TEST(StepLock, NullStepIsLoggedAndNotLocked) {
    Capture log(D_LOCKING);
    Step* none = nullptr;
    // The lock macros log the line they stand on, and the expected texts are worked out from this
    // statement's line. The three macros must stay on the three lines directly below, in this
    // order and with nothing between them.
    int line = __LINE__ + 1;
    WQ_STEP_WRITE_LOCK(none);
    WQ_STEP_READ_LOCK(none);
    WQ_STEP_UNLOCK(none);
    EXPECT_TRUE(log.contains("Attempt to lock null Step exclusive at line " + std::to_string(line)));
    EXPECT_TRUE(log.contains("Attempt to lock null Step shared at line " + std::to_string(line + 1)));
    EXPECT_TRUE(log.contains("Attempt to release lock on null Step at line " + std::to_string(line + 2)));
}

TEST(StepLock, LockIsTracedWithIdentifierAndValue) {
    Step s;
    s.setId("h.1.0");
    Capture log(D_LOCKING);
    // The lock starts free with value 1 and shows 0 once held for write. One unlock call serves
    // both modes, and the release line is written while the lock is still held, hence its 0.
    s.contextLock();
    s.contextUnLock();
    s.contextReadLock();
    s.contextUnLock();
    EXPECT_TRUE(log.contains("Attempting to lock Step h.1.0 for write, value = 1"));
    EXPECT_TRUE(log.contains("Got Step write lock, value = 0"));
    EXPECT_TRUE(log.contains("Releasing lock on Step h.1.0 , value = 0"));
    EXPECT_TRUE(log.contains("Attempting to lock Step h.1.0 for read, value = 1"));
    EXPECT_TRUE(log.contains("Got Step read lock"));
}

TEST(StepLock, NoTraceWhenLockingIsOff) {
    Step s;
    // This capture does not ask for locking lines, so the calls below must leave no trace naming a
    // step.
    Capture log(D_ALWAYS);
    s.contextLock();
    s.contextUnLock();
    EXPECT_EQ(log.count("Step"), 0);
}

TEST(StepRefs, LastReleaseLogsZeroWithTheIdentifier) {
    auto* s = new Step;
    s->setId("h.9.1");
    Capture log(D_REFCOUNT);
    EXPECT_EQ(s->get_ref(nullptr), 1);
    // The release returns the new count, and at 0 the step is gone. The trace line still needs its
    // identifier, so that has to be read before the deletion; a null label is printed as NULL.
    EXPECT_EQ(s->rel_ref("done"), 0);  // deletes the step
    EXPECT_TRUE(log.contains("+REF(STEP): h.9.1: count incremented to 1, label NULL."));
    EXPECT_TRUE(log.contains("-REF(STEP): h.9.1: count decremented to 0, label done."));
}

TEST(ReservationRefs, TracedWithTheReservationIdentifier) {
    auto* r = new Reservation;
    r->reservation_id = "h.3.r";
    Capture log(D_REFCOUNT | D_LOCKING);
    r->get_ref("a");
    // The lock calls take the caller's name, which appears in the trace after the RES prefix. The
    // lock has to be given back before the last reference, because that release deletes the
    // reservation.
    r->writeLock("f");
    r->unlock("f");
    r->rel_ref(nullptr);
    EXPECT_TRUE(log.contains("+REF(RES): h.3.r: count incremented to 1, label a."));
    EXPECT_TRUE(log.contains("-REF(RES): h.3.r: count decremented to 0, label NULL."));
    EXPECT_TRUE(log.contains("RES: f: Attempting to lock Reservation h.3.r for write, value = 1"));
    EXPECT_TRUE(log.contains("RES: f: Releasing lock on Reservation h.3.r , value = 0"));
}

TEST(ReservationModel, StatesAndModes) {
    const char* names[] = {"WAITING", "SETUP", "ACTIVE", "ACTIVE_SHARED", "CANCEL", "COMPLETE"};
    // The array index is the state code, so the order of the names is part of what is tested. The
    // first code past the end gives UNKNOWN instead of reading beyond the names.
    for (int i = 0; i < 6; ++i) EXPECT_STREQ(reservation_state(i), names[i]);
    EXPECT_STREQ(reservation_state(6), "UNKNOWN");
    Reservation r;
    EXPECT_EQ(r.state, RESERVATION_WAITING);
    EXPECT_EQ(r.mode, 0);
    // The mode is a set of bits, so one reservation can be shared and removed when idle at once.
    // The end time is worked out from start and duration: 100 plus 50 gives 150.
    r.mode = RESERVATION_SHARED | RESERVATION_REMOVE_ON_IDLE;
    r.start_time = 100;
    r.duration = 50;
    EXPECT_TRUE(r.isShared());
    EXPECT_TRUE(r.removeOnIdle());
    EXPECT_EQ(r.end_time(), 150);
}

// A step's usage totals read as Rusages; an all-zero usage (a step that
// never ran) holds nothing, and a set one reads back whole.
TEST(LazyRusageModel, ZeroUsageHoldsNothingAndSetUsageReadsBack) {
    Step s;
    const Rusage zero;
    EXPECT_TRUE(s.usageTotal == zero);
    EXPECT_FALSE(s.hasUsage());
    Rusage r;
    r.usage.ru_utime.tv_sec = 7;
    r.usage.ru_nsignals = 2;
    r.word = 5;
    // Storing a usage that is not all zero makes the step hold one. The fields checked lie in
    // different parts of the record, so a partial copy would be noticed.
    s.usageTotal = r;
    EXPECT_TRUE(s.hasUsage());
    EXPECT_EQ(s.usageTotal.get().usage.ru_utime.tv_sec, 7);
    EXPECT_EQ(s.usageTotal.get().usage.ru_nsignals, 2);
    EXPECT_EQ(s.usageTotal.get().word, 5);
    // Editing a usage that holds nothing has to create it first, so that the change has somewhere
    // to go.
    s.starterUsageTotal.edit().usage.ru_minflt = 3;
    const Rusage& read = s.starterUsageTotal;
    EXPECT_EQ(read.usage.ru_minflt, 3);
    // The copy has its own storage, so setting the step's usage back to zero lets go of one and
    // leaves the other intact.
    LazyRusage copy = s.usageTotal;
    s.usageTotal = zero;
    EXPECT_TRUE(s.usageTotal == zero);
    EXPECT_TRUE(copy == r);
    const LazyRusage& same = copy;
    // An assignment that dropped its old value before reading the new one would lose both here,
    // because they are the same object.
    copy = same;  // a usage assigned to itself stays
    EXPECT_TRUE(copy == r);
}

// A rarely set text reads and writes as a String; it holds nothing while
// empty, on the wire an empty text and an unset one are the same.
TEST(LazyStringModel, ReadsAndWritesAsAString) {
    StepVars v;
    EXPECT_TRUE(v.comment.empty());
    EXPECT_EQ(v.comment.length(), 0);
    EXPECT_STREQ(v.comment.c_str(), "");
    // Reading an unset text as a String must give a reference to a real empty one, as callers bind
    // to it without checking.
    const String& read = v.comment;
    EXPECT_TRUE(read.empty());

    v.comment = "nightly run";
    EXPECT_EQ(v.comment, String("nightly run"));
    EXPECT_EQ(v.comment, "nightly run");
    EXPECT_EQ(v.comment.length(), 11);
    String joined = v.comment + String("!");
    EXPECT_EQ(joined, String("nightly run!"));

    // The copy is taken before the original is emptied and must keep its text, which it could not
    // do if the two shared one buffer.
    LazyString copy = v.comment;
    v.comment = String();
    EXPECT_TRUE(v.comment.empty());
    EXPECT_EQ(copy, "nightly run");
    const LazyString& same = copy;
    copy = same;  // a text assigned to itself stays
    EXPECT_EQ(copy, "nightly run");
    // Here the source is the String held inside the target itself. The value has to be secured
    // before the old one is released, even though the two operands have different types.
    copy = static_cast<const String&>(copy);
    EXPECT_EQ(copy, "nightly run");
    copy = nullptr;
    EXPECT_TRUE(copy.empty());
    // Appending: nothing to nothing stays without a text.
    copy += "";
    copy += String();
    EXPECT_TRUE(copy.empty());
    copy += "cancelled by ";
    copy += String("alice");
    EXPECT_EQ(copy, "cancelled by alice");
    EXPECT_EQ(v.comment, String());  // the copy's text is its own

    v.rset = "rset_mcm_affinity";
    v.ckptDir = "";
    bool consumed = false;
    Element* e = decode_memory(encode_memory(&v), &consumed);
    ASSERT_NE(e, nullptr);
    EXPECT_TRUE(consumed);
    auto* back = dynamic_cast<StepVars*>(e);
    ASSERT_NE(back, nullptr);
    // Without a reference of its own the decoded record would have nothing to release at the end;
    // the pair of calls is what deletes it.
    back->get_ref("test");
    EXPECT_EQ(back->rset, "rset_mcm_affinity");
    EXPECT_TRUE(back->ckptDir.empty());
    EXPECT_TRUE(back->mcmAffinityOptions.empty());
    EXPECT_EQ(difference(&v, back), "");
    back->rel_ref("test");

    // The MCM affinity options travel when given.
    v.mcmAffinityOptions = "mcm_mem_pref mcm_distribute";
    const auto bytes = encode_memory(&v);
    Element* e2 = decode_memory(bytes, &consumed);
    ASSERT_NE(e2, nullptr);
    auto* again = dynamic_cast<StepVars*>(e2);
    ASSERT_NE(again, nullptr);
    again->get_ref("test");
    EXPECT_EQ(again->mcmAffinityOptions, "mcm_mem_pref mcm_distribute");
    EXPECT_EQ(difference(&v, again), "");
    again->rel_ref("test");
}

// A text many records hold alike reads and writes as a String; equal
// texts are one text of the process, an unset one holds none, a holder's
// change is its own, and on the wire it is the plain text.
TEST(SharedStringModel, EqualTextsAreHeldOnce) {
    // The table of texts serves the whole process and may already hold others, so the counts below
    // are offsets from this reading.
    const int before = SharedString::sharedCount();
    {
        StepVars a, b;
        EXPECT_TRUE(a.jobClass.empty());
        EXPECT_STREQ(a.jobClass.c_str(), "");
        const String& unset = a.group;
        EXPECT_TRUE(unset.empty());
        EXPECT_EQ(SharedString::sharedCount(), before);

        a.jobClass = "shared_model_class";
        b.jobClass = String("shared_model_class");
        EXPECT_EQ(SharedString::sharedCount(), before + 1);
        // Comparing addresses, not contents, proves that both records point at one stored text;
        // one was set from a character pointer and the other from a String.
        EXPECT_EQ(&a.jobClass.str(), &b.jobClass.str());
        EXPECT_TRUE(a.jobClass == b.jobClass);
        EXPECT_EQ(a.jobClass, "shared_model_class");
        EXPECT_EQ(a.jobClass.length(), 18);
        EXPECT_EQ(a.jobClass + String("!"), String("shared_model_class!"));

        // A change is the changed holder's alone.
        b.jobClass += "_2";
        EXPECT_EQ(a.jobClass, "shared_model_class");
        EXPECT_EQ(b.jobClass, "shared_model_class_2");
        EXPECT_TRUE(a.jobClass != b.jobClass);
        EXPECT_EQ(SharedString::sharedCount(), before + 2);
        SharedString copy = b.jobClass;
        // The longer text loses one holder but survives through the copy. It leaves the table only
        // when the copy is cleared below, which takes the count back to one above the start.
        b.jobClass = "";
        EXPECT_TRUE(b.jobClass.empty());
        EXPECT_EQ(copy, "shared_model_class_2");
        const SharedString& same = copy;
        copy = same;  // a text assigned to itself stays
        EXPECT_EQ(copy, "shared_model_class_2");
        // The source is the shared text the target already holds. Letting go of it before taking
        // hold again could remove it from the table while it is being read.
        copy = static_cast<const String&>(copy);
        EXPECT_EQ(copy, "shared_model_class_2");
        copy.clear();
        EXPECT_EQ(SharedString::sharedCount(), before + 1);

        // On the wire: the text; an unset text and an empty one alike.
        a.initialDir = "/home/shared/model/directory/deep";
        bool consumed = false;
        Element* e = decode_memory(encode_memory(&a), &consumed);
        ASSERT_NE(e, nullptr);
        auto* back = dynamic_cast<StepVars*>(e);
        ASSERT_NE(back, nullptr);
        back->get_ref("test");
        EXPECT_EQ(back->jobClass, "shared_model_class");
        // Decoding looks the text up in the same table, so a record that arrives over the wire
        // shares storage with those already here.
        EXPECT_EQ(&back->jobClass.str(), &a.jobClass.str());
        EXPECT_EQ(back->initialDir, "/home/shared/model/directory/deep");
        EXPECT_TRUE(back->group.empty());
        EXPECT_EQ(difference(&a, back), "");
        back->rel_ref("test");
    }
    // The last holder lets the text go.
    EXPECT_EQ(SharedString::sharedCount(), before);
}

TEST(StepVarsModel, Defaults) {
    StepVars v;
    EXPECT_EQ(v.checkpoint, 2);
    EXPECT_EQ(v.notification, 3);
    EXPECT_EQ(v.userPriority, 50);
    EXPECT_EQ(v.hold, 0);
    EXPECT_EQ(v.envIndex, -1);
    EXPECT_EQ(v.envFlags, 0);
    EXPECT_FALSE(v.isCheckpointable());
    // The addresses are kept beyond the calls, so an unset limit must return a reference that
    // outlives them. The order matters too, since the kinds are compared with this list position
    // by position.
    const WqLimit* limits[] = {&v.coreLimit.get(),
                               &v.cpuLimit.get(),
                               &v.dataLimit.get(),
                               &v.fileLimit.get(),
                               &v.rssLimit.get(),
                               &v.stackLimit.get(),
                               &v.ckptTimeLimit.get(),
                               &v.stepCpuLimit.get(),
                               &v.wallClockLimit.get(),
                               &v.origWallClockLimit.get(),
                               &v.origCoreLimit.get(),
                               &v.origCpuLimit.get(),
                               &v.origDataLimit.get(),
                               &v.origFileLimit.get(),
                               &v.origRssLimit.get(),
                               &v.origStackLimit.get(),
                               &v.defaultWallClockLimit.get()};
    for (const WqLimit* l : limits) {
        EXPECT_EQ(l->hard(), -1) << l->name().c_str();
        EXPECT_EQ(l->soft(), -1) << l->name().c_str();
    }
    // One kind for each limit listed above, in the same order. The limits with an orig prefix
    // repeat the kind of the limit they belong to, and all three wall clock limits are 12.
    const int kinds[] = {4, 0, 2, 1, 5, 3, 13, 11, 12, 12, 4, 0, 2, 1, 5, 3, 12};
    for (size_t i = 0; i < sizeof kinds / sizeof kinds[0]; ++i) EXPECT_EQ(limits[i]->kind(), kinds[i]);
    EXPECT_EQ(v.wallClockLimit.name(), String("wall_clock"));
    EXPECT_EQ(v.coreLimit.get().word1, 0);
    EXPECT_STREQ(StepVars::checkpointName(v.checkpoint), "CHECKPOINT_NO");
    EXPECT_STREQ(StepVars::notificationName(v.notification), "NOTIFY_NEVER");
}

// Each of the seventeen limits: unset it holds nothing, set it reads back
// and travels, set back to none it holds nothing again and encodes as an
// unset one; a decoded step that names no limit holds none.
template <auto M>
struct LimitAt {
    static void set(StepVars& v, long long hard, long long soft) { (v.*M).set(hard, soft); }
    static const WqLimit& get(const StepVars& v) { return (v.*M).get(); }
    static bool held(const StepVars& v) { return (v.*M).held(); }
};
// The limits are members of more than one type, so pointers to them cannot share one array. Each
// row instead holds plain functions of one signature, which LimitAt supplies for the member given
// as its template argument.
struct LimitRow {
    const char* name;
    void (*set)(StepVars&, long long, long long);
    const WqLimit& (*get)(const StepVars&);
    bool (*held)(const StepVars&);
    int kind;
};
// Takes the member's name once and uses it both as the text for failure messages and as the
// template argument, so the two cannot drift apart.
#define WQ_LIMIT_ROW(m, k)                                                                                     \
    LimitRow {                                                                                                 \
#m, &LimitAt < &StepVars::m> ::set, &LimitAt < &StepVars::m> ::get, &LimitAt < &StepVars::m> ::held, k \
    }

TEST(StepVarsModel, EveryLimitSetAndUnsetReadsBackAndTravelsTheSame) {
    const LimitRow rows[] = {
        WQ_LIMIT_ROW(coreLimit, WqLimit::CORE),
        WQ_LIMIT_ROW(cpuLimit, WqLimit::CPU),
        WQ_LIMIT_ROW(dataLimit, WqLimit::DATA),
        WQ_LIMIT_ROW(fileLimit, WqLimit::FILE_SIZE),
        WQ_LIMIT_ROW(rssLimit, WqLimit::RSS),
        WQ_LIMIT_ROW(stackLimit, WqLimit::STACK),
        WQ_LIMIT_ROW(ckptTimeLimit, WqLimit::CKPT_TIME),
        WQ_LIMIT_ROW(stepCpuLimit, WqLimit::JOB_CPU),
        WQ_LIMIT_ROW(wallClockLimit, WqLimit::WALL_CLOCK),
        WQ_LIMIT_ROW(origWallClockLimit, WqLimit::WALL_CLOCK),
        WQ_LIMIT_ROW(origCoreLimit, WqLimit::CORE),
        WQ_LIMIT_ROW(origCpuLimit, WqLimit::CPU),
        WQ_LIMIT_ROW(origDataLimit, WqLimit::DATA),
        WQ_LIMIT_ROW(origFileLimit, WqLimit::FILE_SIZE),
        WQ_LIMIT_ROW(origRssLimit, WqLimit::RSS),
        WQ_LIMIT_ROW(origStackLimit, WqLimit::STACK),
        WQ_LIMIT_ROW(defaultWallClockLimit, WqLimit::WALL_CLOCK),
    };
    StepVars fresh;
    // The encoding of a record with no limits set, used twice: decoded to see that no limit comes
    // back held, and compared later with records whose limits were set and removed again.
    const std::string unsetBytes = encode_memory(&fresh);
    {
        Element* e = decode_memory(unsetBytes);
        ASSERT_NE(e, nullptr);
        auto* back = dynamic_cast<StepVars*>(e);
        ASSERT_NE(back, nullptr);
        back->get_ref("test");
        for (const LimitRow& r : rows) EXPECT_FALSE(r.held(*back)) << r.name;
        back->rel_ref("test");
    }
    struct Value {
        long long hard, soft;
    };
    // The pairs cover both sides given, only one given, and both 0. Only -1 on both sides means no
    // limit, so 0 is a real value that must be held and must travel.
    const Value values[] = {{3600, 3000}, {-1, 60}, {100, -1}, {0, 0}};
    for (const LimitRow& r : rows) {
        for (const Value& x : values) {
            StepVars v;
            EXPECT_FALSE(r.held(v)) << r.name;
            // The kind is known even while nothing is held, because it belongs to the member and
            // not to the stored value.
            EXPECT_EQ(r.get(v).kind(), r.kind) << r.name;
            r.set(v, x.hard, x.soft);
            EXPECT_TRUE(r.held(v)) << r.name;
            EXPECT_EQ(r.get(v).hard(), x.hard) << r.name;
            EXPECT_EQ(r.get(v).soft(), x.soft) << r.name;
            EXPECT_EQ(r.get(v).kind(), r.kind) << r.name;
            // Setting one limit must leave the other sixteen unheld, which would catch two members
            // sharing storage. Rows are told apart by address, since several have the same kind.
            for (const LimitRow& other : rows) {
                if (&other != &r) {
                    EXPECT_FALSE(other.held(v)) << r.name << " set " << other.name;
                }
            }

            bool consumed = false;
            Element* e = decode_memory(encode_memory(&v), &consumed);
            ASSERT_NE(e, nullptr) << r.name;
            EXPECT_TRUE(consumed) << r.name;
            auto* back = dynamic_cast<StepVars*>(e);
            ASSERT_NE(back, nullptr);
            back->get_ref("test");
            EXPECT_EQ(r.get(*back).hard(), x.hard) << r.name;
            EXPECT_EQ(r.get(*back).soft(), x.soft) << r.name;
            EXPECT_EQ(r.get(*back).kind(), r.kind) << r.name;
            EXPECT_EQ(difference(&v, back), "") << r.name;
            back->rel_ref("test");

            // Setting both sides to none has to release the value, not store a limit of -1 and -1.
            // The encoding then equals that of a fresh record.
            r.set(v, WqLimit::kNoLimit, WqLimit::kNoLimit);
            EXPECT_FALSE(r.held(v)) << r.name;
            EXPECT_EQ(r.get(v).hard(), -1) << r.name;
            EXPECT_EQ(encode_memory(&v), unsetBytes) << r.name;
        }
    }
}
#undef WQ_LIMIT_ROW

// Equal limits are one value of the process's table, however many records
// hold them; a value goes when its last holder lets go, and every holder
// reads its own value whatever another changes.
TEST(StepVarsModel, EqualLimitsAreOneHeldValue) {
    const int before = limit_values::distinct();
    {
        StepVars a, b;
        a.wallClockLimit.set(100, 90);
        b.wallClockLimit.set(100, 90);
        // Both records hold the same kind with the same numbers, so the table gains one value, not
        // two. The CPU limit below has equal numbers but another kind and counts separately.
        EXPECT_EQ(limit_values::distinct(), before + 1);
        b.cpuLimit.set(100, 90);  // another kind is another value
        EXPECT_EQ(limit_values::distinct(), before + 2);
        LazyLimit<WqLimit, WqLimit::WALL_CLOCK> copy(a.wallClockLimit);
        a.wallClockLimit.set(-1, -1);
        EXPECT_FALSE(a.wallClockLimit.held());
        EXPECT_EQ(b.wallClockLimit.hard(), 100);
        EXPECT_EQ(copy.soft(), 90);
        // Changing the hard side moves this holder to a new value of 200 and 90, while the copy
        // keeps 100 and 90. With the CPU limit that makes three values in the table.
        b.wallClockLimit.setHard(200);
        EXPECT_EQ(copy.hard(), 100);
        EXPECT_EQ(b.wallClockLimit.hard(), 200);
        EXPECT_EQ(limit_values::distinct(), before + 3);
        // The copy was the last holder of the wall clock value 100 and 90, so taking over the
        // other one removes it and leaves two.
        copy = b.wallClockLimit;
        EXPECT_EQ(copy.hard(), 200);
        EXPECT_EQ(limit_values::distinct(), before + 2);
    }
    EXPECT_EQ(limit_values::distinct(), before);
}

// A process limit's words keep it held; copies are deep and a limit of
// none copied in holds nothing.
TEST(StepVarsModel, ProcessLimitWordsAndCopiesOfLazyLimits) {
    StepVars v;
    // A process limit carries words besides its two numbers. One that is not 0 is enough to keep
    // the limit held, though both sides still read as no limit, and setting the hard side
    // afterwards must not lose it.
    v.cpuLimit.edit()->word1 = 7;
    EXPECT_TRUE(v.cpuLimit.held());
    EXPECT_EQ(v.cpuLimit.hard(), -1);
    v.cpuLimit.setHard(5);
    EXPECT_EQ(v.cpuLimit.get().word1, 7);
    LazyLimit<ProcessLimit, WqLimit::CPU> copy(v.cpuLimit);
    v.cpuLimit.set(9, 9);
    EXPECT_EQ(copy.hard(), 5);
    EXPECT_EQ(copy.get().word1, 7);
    // Assigning a limit with no numbers and no words lets the held value go. Writing the same
    // through edit further down has the same effect.
    copy = ProcessLimit(WqLimit::CPU);
    EXPECT_FALSE(copy.held());
    v.cpuLimit.edit() = ProcessLimit(WqLimit::CPU);
    EXPECT_FALSE(v.cpuLimit.held());
    // A limit of another kind takes this one's kind.
    WqLimit other(WqLimit::CKPT_TIME);
    // The numbers are taken over but the kind is not. If the kind came along, the wall clock
    // member would report and encode itself as a checkpoint time limit.
    other.set(4, 3);
    v.wallClockLimit = other;
    EXPECT_EQ(v.wallClockLimit.kind(), WqLimit::WALL_CLOCK);
    EXPECT_EQ(v.wallClockLimit.get().kind(), WqLimit::WALL_CLOCK);
    EXPECT_EQ(v.wallClockLimit.hard(), 4);
}

TEST(StatusModel, DefaultsMessagesAndUpdate) {
    Status s;
    EXPECT_EQ(s.state(), 1);
    EXPECT_EQ(s.prevState(), 1);
    EXPECT_EQ(s.exitStatus(), 0);
    EXPECT_EQ(s.messageLevel(), 0);
    EXPECT_EQ(s.messages().size(), 0);
    EXPECT_EQ(s.dispatchUsage(), nullptr);
    EXPECT_TRUE(s.rusage() == Rusage());
    EXPECT_FALSE(s.isTerminated());
    // Called with an argument, state sets the new value and moves the old one into the previous
    // state.
    s.state(Status::RUNNING);
    EXPECT_EQ(s.prevState(), 1);
    EXPECT_TRUE(s.isPreemptable());
    // The message level is the highest given so far, not the latest: levels 1, 2 and 1 leave it at
    // 2.
    s.setMessage("note", 1);
    s.setMessage("error", 2);
    s.setMessage("note again", 1);
    EXPECT_EQ(s.messageLevel(), 2);
    Status got;
    got.state(Status::COMPLETED);
    got.exitStatus(3);
    // The update takes the other record's state and exit status, but the previous state comes from
    // this record's own history. It is therefore RUNNING, not the initial 1 that the other record
    // would give.
    s.update(got);
    EXPECT_TRUE(s.isTerminated());
    EXPECT_FALSE(s.isPreemptable());
    EXPECT_EQ(s.prevState(), Status::RUNNING);
    EXPECT_EQ(s.exitStatus(), 3);
    // Preempted is suspended, not ended.
    Status preempted;
    preempted.state(Status::PREEMPTED);
    EXPECT_FALSE(preempted.isTerminated());
    EXPECT_STREQ(s.stateName(), "COMPLETED");
}

TEST(ParmsModel, QueryParmsStartsEmptyWithFiltersAtMinusOne) {
    // The constructor's argument is the command, and all other fields start neutral. The filters
    // begin at -1, not 0, so code that reads them must not take 0 for unset.
    QueryParms q(12);
    EXPECT_EQ(q.command, 12);
    EXPECT_EQ(q.flags, 0);
    EXPECT_EQ(q.object, nullptr);
    for (const Vector<String>* l :
         {&q.ids, &q.hosts, &q.users, &q.groups, &q.classes, &q.reservations, &q.list6, &q.list7}) {
        EXPECT_EQ(l->size(), 0);
        EXPECT_EQ(l->step(), 5);
    }
    EXPECT_EQ(q.numberList.size(), 0);
    for (int f : {q.filter0, q.filter1, q.filter2, q.filter3}) EXPECT_EQ(f, -1);
    EXPECT_EQ(q.word, 0);
    WqPreemptParms p;
    EXPECT_TRUE(p.name.empty());
    EXPECT_EQ(p.word, 0);
    StartParms s;
    EXPECT_EQ(s.wideNumbers.size(), 0);
}

TEST(ParmsModel, AttachedRemoteParametersAreReleasedOnce) {
    // Counts its deletions in a variable outside the object, so that the number can still be read
    // after the object has gone.
    struct Counted : Context {
        explicit Counted(int* d) : deleted(d) {}
        ~Counted() override { ++*deleted; }
        int* deleted;
    };
    int deleted = 0;
    {
        CmdParms p;
        // The parameters take ownership of the attached object and delete it when they are
        // destroyed, so the caller must neither delete it nor attach it to a second record.
        p.setRemoteCmdParms(new Counted(&deleted));
    }
    EXPECT_EQ(deleted, 1);
    {
        CmdParms p;  // none attached: nothing extra
    }
    EXPECT_EQ(deleted, 1);
}

TEST(NodeModel, MachinesTasksAndInitiators) {
    WqMachine* a = Machine::get_machine("node-a.example.com");
    WqMachine* b = Machine::get_machine("node-b.example.com");
    Node n;
    auto* master = new Task;
    master->setParallelType(Task::MASTER);
    auto* workers = new Task;
    workers->setParallelType(Task::PARALLEL);
    workers->setNumTasks(4);
    n.addTask(master);
    n.addTask(workers);
    // The four parallel tasks are counted in both cases, and the master is added when the argument
    // is 1, which gives 5.
    EXPECT_EQ(n.initiatorCount(0), 4);
    EXPECT_EQ(n.initiatorCount(1), 5);
    UiLink* first = n.addMachine(a);
    // Adding a machine that is already there returns its existing link and raises the instances of
    // its usage. The machine count therefore stays at two distinct machines, while the first has
    // two instances.
    EXPECT_EQ(n.addMachine(a), first);
    n.addMachine(b);
    EXPECT_EQ(n.machineCount(), 2);
    EXPECT_EQ(n.usageOf(a)->instances(), 2);
    EXPECT_EQ(n.usageOf(b)->instances(), 1);
    // One removal takes the machine out whole, even with two instances, so the second attempt
    // finds nothing and its usage is null.
    EXPECT_TRUE(n.removeMachine(a));
    EXPECT_FALSE(n.removeMachine(a));
    EXPECT_EQ(n.usageOf(a), nullptr);
}

TEST(TaskModel, ResourceRequirementsByNameWithoutCase) {
    Task t;
    WqResourceReq* r = t.addResourceReq("ConsumableCpus", 2);
    EXPECT_EQ(t.getResourceReq("consumablecpus"), r);
    // The name matches without regard to case, so this finds the existing requirement and returns
    // it. The amount is replaced, not added: it becomes 5, not 7.
    EXPECT_EQ(t.addResourceReq("CONSUMABLECPUS", 5), r);
    EXPECT_EQ(r->amount(), 5u);
    EXPECT_EQ(t.resourceReqs().size(), 1);
    EXPECT_EQ(t.getResourceReq("ConsumableMemory"), nullptr);
    t.taskVars().executable = "/usr/bin/prog";
    // The path is split at its last slash, and the slash itself belongs to neither part.
    EXPECT_EQ(t.taskVars().execBase(), String("prog"));
    EXPECT_EQ(t.taskVars().execPath(), String("/usr/bin"));
}

TEST(StepModel, MasterTaskMachineUsageAndExecSize) {
    Job* job = make_sample_job();
    job->get_ref("test");
    Step* s = job->step(0);
    ASSERT_NE(s->masterTask(), nullptr);
    EXPECT_TRUE(s->masterTask()->isMaster());
    EXPECT_EQ(s->execSize(), 12345);
    // The sample job has already registered this machine, so a plain lookup that creates nothing
    // is enough.
    WqMachine* m1 = Machine::find_machine("m1.example.com");
    EXPECT_EQ(s->findMachineUsage(m1), s->nodes()[0]->usageOf(m1));
    // The machine is already in the step, so adding it gives back its existing status entry and
    // the count stays at 3.
    EXPECT_EQ(s->addMachine(m1), s->statusOf(m1));
    EXPECT_EQ(s->machineCount(), 3);
    job->rel_ref("test");
}

// Idle again, a step keeps its nodes but no machine of its last start.
TEST(StepModel, RestoredToIdleTheStepKeepsNoMachineOfItsLastStart) {
    Job* job = make_sample_job();
    job->get_ref("test");
    Step* s = job->step(0);
    ASSERT_GT(s->machineCount(), 0);
    const int nodes = s->nodeCount();
    WqMachine* m1 = Machine::find_machine("m1.example.com");
    // Confirms that the step has a usage for the machine beforehand; without this, the null
    // expected after the restore would prove nothing.
    ASSERT_NE(s->findMachineUsage(m1), nullptr);
    s->restoreStepToIdle();
    EXPECT_EQ(s->machineCount(), 0);
    EXPECT_EQ(s->findMachineUsage(m1), nullptr);
    EXPECT_EQ(s->nodeCount(), nodes);
    s->restoreStepToIdle();  // nothing left: nothing changes
    EXPECT_EQ(s->machineCount(), 0);
    job->rel_ref("test");
}

TEST(AdapterModel, RequirementTextAndResourceUse) {
    // The text lists the arguments in the order given here, with the constants spelled out as
    // words, so a changed order or spelling would be noticed.
    AdapterReq r("sxa0", "MPI", AdapterReq::NOT_SHARED, AdapterReq::US, AdapterReq::HIGH, 2);
    EXPECT_EQ(r.format(), String("(sxa0,MPI,not_shared,US,HIGH,instances=2)"));
    EXPECT_TRUE(r.isUS());
    WqResource cpus("ConsumableCpus", 4);
    // Use and release are all or nothing. With 3 of 4 taken, a request for 2 is refused and 1
    // stays available; giving back 4 is refused as well, as only 3 are in use.
    EXPECT_TRUE(cpus.use(3));
    EXPECT_FALSE(cpus.use(2));
    EXPECT_EQ(cpus.available(), 1);
    EXPECT_FALSE(cpus.release(4));
    EXPECT_TRUE(cpus.release(3));
}

// Adapter windows each step holds: added up per step, given back whole and
// once, kept when a newer copy of the adapter's record takes the old one's.
TEST(AdapterModel, WindowHoldingsAreGivenBackOnceAndSurviveANewCopy) {
    WqAdapter a;
    a.setWindows(4);
    // A holding needs a positive number of windows and a step identifier. Refused calls must leave
    // nothing behind, and the totals below would show it if they did.
    EXPECT_FALSE(a.holdWindows(0, "h.1.0"));
    EXPECT_FALSE(a.holdWindows(1, ""));
    EXPECT_TRUE(a.holdWindows(1, "h.1.0"));
    EXPECT_TRUE(a.holdWindows(2, "h.1.0"));
    EXPECT_TRUE(a.holdWindows(2, "h.2.0"));
    EXPECT_EQ(a.windowsHeldBy("h.1.0"), 3);
    EXPECT_EQ(a.windowsHeld(), 5);
    EXPECT_EQ(a.freeWindows(), 0);  // overheld: none free, never below
    WqAdapter copy;
    copy.setWindows(8);
    // The holdings move and are not copied, so the old record ends up with none and the windows
    // cannot be given back twice. With 5 of its 8 windows held, the new record has 3 free.
    copy.takeHoldings(a);
    EXPECT_EQ(a.windowsHeld(), 0);
    EXPECT_EQ(copy.freeWindows(), 3);
    EXPECT_EQ(copy.releaseWindows("h.1.0"), 3);
    EXPECT_EQ(copy.releaseWindows("h.1.0"), 0);
    EXPECT_EQ(copy.freeWindows(), 6);
}

// What each step holds of a resource: added up per step, given back whole
// and once, past the total when a running step says so.
TEST(ResourceModel, StepHoldingsAreGivenBackOnce) {
    WqResource mem("ConsumableMemory", 1000);
    // An amount of 0 or less, or a missing step identifier, is refused, since it could not be
    // given back to a step later.
    EXPECT_FALSE(mem.consume(0, "h.1.0"));
    EXPECT_FALSE(mem.consume(-5, "h.1.0"));
    EXPECT_FALSE(mem.consume(5, ""));
    EXPECT_TRUE(mem.consume(300, "h.1.0"));
    EXPECT_TRUE(mem.consume(100, "h.1.0"));
    EXPECT_TRUE(mem.consume(500, "h.2.0"));
    EXPECT_EQ(mem.usage("h.1.0"), 400);
    EXPECT_EQ(mem.usageCount(), 2);
    EXPECT_EQ(mem.available(), 100);
    // Unlike use, which refuses more than is left, consume accepts going past the total. After 900
    // of 1000 this brings the use to 1100, and the available amount stops at 0 instead of turning
    // negative.
    EXPECT_TRUE(mem.consume(200, "h.3.0"));  // overdrawn: nothing is available
    EXPECT_EQ(mem.used(), 1100);
    EXPECT_EQ(mem.available(), 0);
    // The step's two consumes of 300 and 100 come back as one sum, and its entry goes with them,
    // so a repeated release gives 0. The other two steps keep their 700.
    EXPECT_EQ(mem.releaseStep("h.1.0"), 400);
    EXPECT_EQ(mem.releaseStep("h.1.0"), 0);
    EXPECT_EQ(mem.releaseStep("h.9.0"), 0);
    EXPECT_EQ(mem.used(), 700);
    EXPECT_EQ(mem.usageCount(), 2);
}

// A resource's use over the virtual spaces: each consume reaches the plan
// up to the last interfering space it names; giving a step back restores
// every space as it was, whichever spaces its consumes wrote.
TEST(ResourceModel, UseOverTheVirtualSpacesIsGivenBackExactly) {
    // The number of virtual spaces is a setting of the whole process, so it is put back to 0 at
    // the end to keep other tests unaffected.
    ResourceAmountTime::reset(4);
    WqResource lic("Licenses", 10);
    EXPECT_TRUE(lic.preemptable());
    EXPECT_TRUE(lic.selected(WqResource::ALL));
    EXPECT_TRUE(lic.selected(WqResource::PREEMPTABLE));
    lic.setPreemptable(false);
    EXPECT_TRUE(lic.selected(WqResource::ALL));
    EXPECT_FALSE(lic.selected(WqResource::PREEMPTABLE));

    EXPECT_FALSE(lic.consumeUntil(0, "h.1.0", 1));
    EXPECT_FALSE(lic.consumeUntil(3, "", 1));
    // The last argument names the highest space that the amount reaches, and the real amount, read
    // as space -1, is raised as well in each case.
    EXPECT_TRUE(lic.consumeUntil(3, "h.1.0", 1));   // spaces 0 and 1
    EXPECT_TRUE(lic.consumeUntil(2, "h.1.0", -1));  // the real amount only
    EXPECT_TRUE(lic.consume(4, "h.2.0"));           // every space
    EXPECT_TRUE(lic.consumeUntil(1, "h.3.0", 9));   // past the timeline: every space
    struct Space {
        int k;
        long long used;
    };
    // The real amount is 3 + 2 + 4 + 1 = 10. Spaces 0 and 1 miss the 2 and hold 8. From space 2 on
    // only the 4 and the 1 count, which makes 5, and a space past the timeline reads the same.
    const Space uses[] = {{-1, 10}, {0, 8}, {1, 8}, {2, 5}, {3, 5}, {6, 5}};
    for (const Space& u : uses) {
        EXPECT_EQ(lic.usedIn(u.k), u.used) << u.k;
        EXPECT_EQ(lic.availableIn(u.k), 10 - u.used) << u.k;
    }
    EXPECT_EQ(lic.used(), 10);
    EXPECT_EQ(lic.usage("h.1.0"), 5);
    // Over a range of spaces the highest use counts, not the sum: spaces 0 to 3 give 8, and
    // leaving out the first two gives 5.
    EXPECT_EQ(lic.usedBetween(0, 3), 8);
    EXPECT_EQ(lic.usedBetween(2, 3), 5);
    ResourceAmountTime::reset(2);  // the timeline moves on; the give-back does not depend on it
    EXPECT_EQ(lic.releaseStep("h.1.0"), 5);
    ResourceAmountTime::reset(4);
    // Without the first step's 3, spaces 0 and 1 drop from 8 to 5 and the later ones stay at 5.
    // Its 2 was written to the real amount alone and must not be subtracted from any space.
    for (int k = 0; k < 4; ++k) EXPECT_EQ(lic.usedIn(k), 5) << k;
    EXPECT_EQ(lic.releaseStep("h.2.0"), 4);
    EXPECT_EQ(lic.releaseStep("h.3.0"), 1);
    for (int k = -1; k < 4; ++k) EXPECT_EQ(lic.usedIn(k), 0) << k;
    EXPECT_EQ(lic.plan().value(3), 0);
    ResourceAmountTime::reset(0);
}

// Adapter windows over the virtual spaces, given back exactly; a newer
// copy of the adapter's record takes the holdings with their plan.
TEST(ResourceModel, WindowsOverTheVirtualSpacesMoveWithTheirHoldings) {
    ResourceAmountTime::reset(3);
    WqAdapter a;
    a.setWindows(8);
    // The first holding reaches space 0, the second only the real amount, and the third each
    // space. The real total is 6, space 0 has 2 + 1 = 3, and space 1 has just the 1, leaving 7 of
    // 8 free there.
    EXPECT_TRUE(a.holdWindowsUntil(2, "h.1.0", 0));
    EXPECT_TRUE(a.holdWindowsUntil(3, "h.2.0", -1));
    EXPECT_TRUE(a.holdWindows(1, "h.1.0"));
    EXPECT_FALSE(a.holdWindowsUntil(0, "h.3.0", 0));
    EXPECT_EQ(a.windowsHeld(), 6);
    EXPECT_EQ(a.windowsHeldIn(0), 3);
    EXPECT_EQ(a.windowsHeldIn(1), 1);
    EXPECT_EQ(a.freeWindowsIn(1), 7);
    WqAdapter copy;
    copy.setWindows(8);
    // The plan over the spaces has to move together with the holdings. If it stayed behind, a
    // later release on the new record would subtract amounts that its plan had never contained.
    copy.takeHoldings(a);
    EXPECT_EQ(a.windowsHeldIn(0), 0);
    EXPECT_EQ(a.windowPlan().value(2), 0);
    EXPECT_EQ(copy.windowsHeldIn(0), 3);
    EXPECT_EQ(copy.windowsHeldIn(2), 1);
    EXPECT_EQ(copy.releaseWindows("h.1.0"), 3);
    EXPECT_EQ(copy.releaseWindows("h.2.0"), 3);
    // Starts at -1 so that the real amount is checked along with the three spaces.
    for (int k = -1; k < 3; ++k) EXPECT_EQ(copy.windowsHeldIn(k), 0) << k;
    ResourceAmountTime::reset(0);
}

}  // namespace

// The setters of the job control records accept a known type with
// something selected, and refuse anything else without changing the record.
TEST(ParmsModel, JobControlSettersRefuseUnknownTypesAndEmptySelections) {
    Vector<String> none, one;
    one.insert("h.1");
    WqHoldParms h;
    // An unknown type is refused even though a job is selected, and a known type is refused when
    // nothing is. Both failures come before the accepted call on the same record, whose single job
    // shows that the refused ones added nothing.
    EXPECT_EQ(h.setWqHoldParms(4, none, none, none, one), -1);
    EXPECT_EQ(h.setWqHoldParms(2, none, none, none, none), -1);
    EXPECT_EQ(h.setWqHoldParms(2, none, none, none, one), 0);
    EXPECT_EQ(h.holdType, 2);
    EXPECT_EQ(h.jobs.size(), 1);
    WqCancelParms c;
    // One non-empty list is enough to select something, but with all of them empty the call is
    // refused, so an empty selection cannot be taken to mean every job.
    EXPECT_EQ(c.setWqCancelParms(none, none, none, none), -1);
    EXPECT_EQ(c.setWqCancelParms(none, one, none, none), 0);
    EXPECT_EQ(c.hosts.size(), 1);
    WqPrioParms p;
    EXPECT_EQ(p.setWqPrioParms(2, 5, one, none), -1);
    EXPECT_EQ(p.setWqPrioParms(1, -5, none, none), -1);
    // A negative value is valid for this type, so the refusal just above was caused by the missing
    // selection and not by the sign.
    EXPECT_EQ(p.setWqPrioParms(1, -5, one, none), 0);
    EXPECT_EQ(p.value, -5);
    WqFavorjobParms fj;
    EXPECT_EQ(fj.setWqFavorjobParms(-1, one, none), -1);
    EXPECT_EQ(fj.setWqFavorjobParms(1, none, one), 0);
    EXPECT_EQ(fj.favorType, 1);
    WqFavoruserParms fu;
    EXPECT_EQ(fu.setWqFavoruserParms(0, none), -1);
    // Type 0 is accepted here once a user is named, so callers must test the returned 0 or -1 and
    // not judge by the type.
    EXPECT_EQ(fu.setWqFavoruserParms(0, one), 0);
    EXPECT_EQ(fu.users.size(), 1);
}
