// A job's arrival in-process: the JobArrived conversation over a socket pair
// (acknowledgements, spool files, the store, the trees), the owner and
// number rules, the failures and what they undo, the spool file names and
// their removal, the two shared answers, the command table and the JobNew
// retry rule.
#include <dirent.h>
#include <rpc/xdr.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "LogCapture.h"
#include "core/KxDaemon.h"
#include "core/ScheddJob.h"
#include "core/ScheddStep.h"
#include "intake/ArrivalTransactions.h"
#include "intake/SpoolReuse.h"
#include "model/Element.h"
#include "net/PeerIdentity.h"
#include "net/Socket.h"
#include "net/TransactionCodes.h"
#include "proc/Mailer.h"
#include "records/Credential.h"
#include "records/Job.h"
#include "records/Machine.h"
#include "records/Step.h"
#include "records/StepVars.h"
#include "store/FileTransfer.h"
#include "store/JobQueue.h"
#include "store/SpoolFiles.h"
#include "trans/MachineQueue.h"
#include "xdr/FileDesc.h"
#include "xdr/WqStream.h"

namespace {

// A failed stat counts as absent whatever the cause, so a path that cannot be reached reads the
// same as a missing file.
bool exists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

// Reads the bytes unchanged, newlines included. A file that cannot be opened gives an empty
// string, not an error.
std::string slurp(const std::string& path) {
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void spit(const std::string& path, const std::string& text) {
    std::ofstream out(path);
    out << text;
}

// A directory that lives as long as the object. If mkdtemp fails the path stays empty, which the
// fixture's SetUp asserts against before any file is written.
class TempDir {
public:
    TempDir() {
        // mkdtemp writes the chosen name over the X's, so the template has to be a writable array
        // and not a string literal.
        char tmpl[] = "/tmp/wqarrival.XXXXXX";
        if (const char* d = mkdtemp(tmpl)) path_ = d;
    }
    ~TempDir() {
        if (path_.empty()) return;
        std::string cmd = "rm -rf '" + path_ + "'";
        if (std::system(cmd.c_str()) != 0) std::perror("rm");
    }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// What the submitting side does, item by item.
struct Script {
    // Also the number of executables the submitter sends, one per step.
    int steps = 2;
    uid_t credUid = getuid();   // the uid the job's credential claims
    std::string credName;       // empty: the process's own user name
    bool handOut = true;        // take the number from GetJobid
    std::string host;           // empty: the daemon's own host name
    // Counted from 0; -1 matches no index, so each executable goes out whole.
    int brokenExecutable = -1;  // this executable is sent as garbage
    bool jcf = true;
    // Set on the daemon's stream and followed by the submitter: from 100 on it sends the job
    // command file flag, below that it sends neither flag nor file.
    int version = wq::kProtocolVersion;
    bool garbageJob = false;
    // A negative value lets submit() choose the number. A value the test has set is kept, which is
    // how a used number is presented a second time.
    int number = -1;  // set by the fixture
    // Changes each step before the job is sent (the submitter's word).
    std::function<void(Step*)> shapeStep;
};

// Holds an in-process daemon with its own spool and store, and plays the submitter against it.
// submit() runs one conversation and leaves the job's number in lastNumber, which spoolName(),
// spoolEntries() and most find() calls then go by.
class ArrivalTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(spool.path().empty());
        ASSERT_FALSE(files.path().empty());
        daemon.setSpoolDirectory(spool.path().c_str());
        ASSERT_EQ(std::string(daemon.createJobQueue().c_str()), "");
        // The scripts differ in their text, so comparing a spool file with exe(i) also shows up
        // executables stored under each other's step.
        for (int i = 0; i < 3; ++i) spit(exe(i), "#!/bin/sh\necho step " + std::to_string(i) + "\n");
        spit(files.path() + "/job.cmd", "# @ executable = a\n# @ queue\n");
    }

    std::string exe(int i) const { return files.path() + "/exe" + std::to_string(i); }

    // Builds the job the script describes. Only the credential's user name and uid can be made to
    // differ from the process; the group name and gid are taken from it unchanged.
    Job* makeJob(const Script& sc) {
        Job* job = Job::_allocFcn();
        job->setNumber(sc.number);
        job->setName("arrival");
        job->setScheddHost(sc.host.empty() ? daemon.scheddHostName() : String(sc.host.c_str()));
        std::unique_ptr<Credential> self(Credential::fromProcess());
        String name = sc.credName.empty() ? self->uname() : String(sc.credName.c_str());
        job->setCredential(new Credential(name, sc.credUid, self->gname(), self->gid()));
        for (int s = 0; s < sc.steps; ++s) {
            Step* st = Step::_allocFcn();
            st->setNumber(s);
            st->setName(String::format("step%d", s));
            // The hook runs after the number and name are set and before the step joins the job,
            // so it can override either and the job is sent with what it left.
            if (sc.shapeStep) sc.shapeStep(st);
            job->addStep(st);
        }
        return job;
    }

    // Runs the conversation: the script on a thread as the submitter, the
    // daemon's arrival on this one. The acknowledgements the submitter read.
    std::vector<int> submit(Script sc) {
        // Without a handed-out number the job gets 900000, then 900001 and so on, numbers this
        // daemon was not asked for. With one, the number is handed out to no user in particular.
        if (sc.number < 0) sc.number = sc.handOut ? daemon.handOutJobNumber() : 900000 + (counter++);
        // Recorded before the conversation, so a refused or dropped job can still be looked up by
        // the number it tried to use.
        lastNumber = sc.number;
        int sv[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        // The arrival method is called directly and not through the command table, so the route
        // flag, protocol level and peer identity are set on the stream by hand.
        auto server = std::make_unique<WqStream>(new Socket(sv[0], Socket::kUnixStream));
        server->set_route_flag(wq::TC_JobArrived);
        server->set_protocol_level(sc.version);
        PeerIdentity id;
        id.authenticated = true;
        id.method = PeerIdentity::kPeerCred;
        // The peer is the real process uid, whatever the script says. A script that claims another
        // credUid or credName therefore disagrees with the connection.
        id.uid = getuid();
        id.gid = getgid();
        server->set_peer_identity(&id);
        WqStream client(new Socket(sv[1], Socket::kUnixStream));
        std::vector<int> acks;
        Job* job = makeJob(sc);
        // The thread works on this function's locals by reference. It is joined before they go out
        // of scope, and acks is returned only after the join.
        std::thread submitter([&] { talk(client, job, sc, acks); });
        daemon.jobArrivedFromSubmit(*server);
        server.reset();  // the daemon side ends: a waiting submitter sees the end
        submitter.join();
        // The job is let go through its reference count, and only after the join, because the
        // submitter thread sends from it until then.
        job->get_ref(nullptr);
        job->rel_ref(nullptr);
        return acks;
    }

    // Returns -99 when no answer could be read, which keeps a closed connection apart from the
    // answers 0 and 1. Skipping the rest of the record leaves the stream ready for the next one.
    static int readAck(WqStream& c) {
        c.decode();
        int v = -1;
        if (!c.route(v)) return -99;
        c.skiprecord();
        return v;
    }

    // The submitter's half in order: job, first answer, executables, flag, job command file, last
    // answer. Any first answer but 1 ends it. So {} means no answer, {0} a refusal before the
    // files, {1, 0} a failure afterwards and {1, 1} success.
    void talk(WqStream& c, Job* job, const Script& sc, std::vector<int>& acks) {
        c.encode();
        if (sc.garbageJob) {
            // One bare integer goes out where the daemon expects a whole job, and the record is
            // still ended properly, so the failure lies in decoding and not in a cut connection.
            int kind = 0x7fff0001;
            c.route(kind);
        } else {
            Element* e = job;
            c.route(e);
        }
        c.endofrecord(true);
        int a = readAck(c);
        if (a == -99) return;
        acks.push_back(a);
        if (a != 1) return;
        // Sampled between the first answer and the first file, while the daemon still has all the
        // executables to receive. A job stored too early would be counted here.
        storedWhileSending = daemon.jobQueueStore()->count();
        for (int i = 0; i < sc.steps; ++i) {
            if (i == sc.brokenExecutable) {
                c.encode();
                // The record holds a lone integer instead of a file. The submitter then carries on
                // with the remaining executables and the flag, as one that has not noticed would,
                // and learns of the failure from the last answer.
                int junk = 12345;
                c.route(junk);
                c.endofrecord(true);
                continue;
            }
            FileDesc* fd = FileDesc::open(exe(i).c_str(), O_RDONLY);
            NetFile f(exe(i).c_str(), fd);
            f.send(c, true);
            // The descriptor remains this function's to delete, after the send that reads from it.
            delete fd;
        }
        if (sc.version >= 100) {
            c.encode();
            int flag = sc.jcf ? 1 : 0;
            c.route(flag);
            c.endofrecord(true);
            if (sc.jcf) {
                FileDesc* fd = FileDesc::open((files.path() + "/job.cmd").c_str(), O_RDONLY);
                // The file is opened by its full path but announced by its bare name; the name in
                // the spool is built from the job number instead.
                NetFile f("job.cmd", fd);
                f.send(c, true);
                delete fd;
            }
        }
        a = readAck(c);
        if (a != -99) acks.push_back(a);
    }

    // The format receives the spool path, the last job number and the index, in that order. With
    // number 42 and index 1, "%s/job%06d.ickpt.%d" ends in job000042.ickpt.1. Formats without an
    // index leave the last argument unused, which printf allows.
    std::string spoolName(const char* fmt, int i = 0) const {
        char buf[512];
        std::snprintf(buf, sizeof buf, fmt, spool.path().c_str(), lastNumber, i);
        return buf;
    }

    // Looks the job up by its id, host name and number joined by a dot. A job that is found comes
    // with a reference that the caller drops with rel_ref("test"); an unknown one gives null.
    ScheddJob* find(int number) {
        String id = String::format("%s.%d", daemon.scheddHostName().c_str(), number);
        return daemon.findJob(id);
    }

    // Counts the last job's executables, their temporary files and its job command file, for
    // indexes 0 to 2. A finished two-step job gives 2 + 0 + 1 = 3. Checkpoint files and spares are
    // not counted.
    int spoolEntries() const {
        int n = 0;
        for (const char* f : {"%s/job%06d.ickpt.%d", "%s/job%06d.ickpt.%d.tmp"})
            for (int i = 0; i < 3; ++i) n += exists(spoolName(f, i));
        n += exists(spoolName("%s/job%06d.jcf"));
        return n;
    }

    // Both directories are declared before the daemon. Members are destroyed in reverse order, so
    // the daemon is gone before its spool is removed.
    TempDir spool;
    TempDir files;
    KxDaemon daemon;
    int lastNumber = 0;
    int counter = 0;
    // Jobs in the store when the submitter began sending the files.
    int storedWhileSending = -1;
};

TEST_F(ArrivalTest, TwoStepJobIsStoredSpooledFiledAndCounted) {
    LogCapture log(D_ALWAYS);
    // The tests look at the counter's change and not at its value, so they do not depend on what
    // it starts from.
    int before = daemon.submittedSteps;
    EXPECT_EQ(submit(Script{}), (std::vector<int>{1, 1}));
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(slurp(spoolName("%s/job%06d.ickpt.%d", i)), slurp(exe(i))) << i;
        EXPECT_FALSE(exists(spoolName("%s/job%06d.ickpt.%d.tmp", i)));
        struct stat st;
        ASSERT_EQ(::stat(spoolName("%s/job%06d.ickpt.%d", i).c_str(), &st), 0);
        // The mask takes in the group, other and special bits but not the owner's, since the umask
        // may clear some of those.
        EXPECT_EQ(st.st_mode & 07077, 0u);  // 0700 less the umask
    }
    EXPECT_EQ(slurp(spoolName("%s/job%06d.jcf")), slurp(files.path() + "/job.cmd"));
    EXPECT_EQ(daemon.jobQueueStore()->count(), 1);
    EXPECT_EQ(daemon.submittedSteps, before + 2);
    ScheddJob* sj = find(lastNumber);
    ASSERT_NE(sj, nullptr);
    // The store's key is the job number itself, so the number in a spool file name also finds the
    // stored job.
    EXPECT_EQ(sj->job()->queueKey(), lastNumber);
    EXPECT_EQ(sj->job()->stepCount(), 2);
    ASSERT_NE(sj->job()->submittingCredential(), nullptr);
    EXPECT_EQ(sj->job()->submittingCredential()->uid(), getuid());
    sj->rel_ref("test");
    EXPECT_GE(log.count("JOB_ARRIVED: Receiving job from request."), 1);
}

TEST_F(ArrivalTest, TheJobIsStoredOnlyOnceItsFilesAreInTheSpool) {
    EXPECT_EQ(submit(Script{}), (std::vector<int>{1, 1}));
    // The submitter took this count right after the first answer. 0 then and 1 at the end place
    // the storing between the two answers.
    EXPECT_EQ(storedWhileSending, 0);
    EXPECT_EQ(daemon.jobQueueStore()->count(), 1);
}

// One claim about a job's steps and what should be left of it. The name becomes part of the test's
// name, so it has to be letters and digits. heldAfter counts per step: 1 where the claimed hold is
// to survive the arrival.
struct ClaimedProgress {
    const char* name;
    int state;
    int hold;
    int heldAfter;
};

class ArrivalClaimTest : public ArrivalTest, public ::testing::WithParamInterface<ClaimedProgress> {};

// Whatever the submitter says its steps went through, the job is filed as
// new: every step Idle on no machine, counted idle, the job kept, stored
// and spooled (an ended state once freed the job in the middle of its
// arrival).
TEST_P(ArrivalClaimTest, StepsStartIdleOnNoMachine) {
    const ClaimedProgress c = GetParam();
    WqMachine* m = Machine::get_machine("claimed-node.example.com");
    Script sc;
    // The hook refers to c and m by reference. It is copied along with the script into submit(),
    // but both outlive that call. It runs once per step, so both steps make the same claim.
    sc.shapeStep = [&](Step* st) {
        st->setState(c.state);
        st->addMachine(m);
        st->dispatchTime = 12345;
        st->completionCode = 7;
        st->stepVars().hold = c.hold;
    };
    auto before = daemon.stepCounters();
    LogCapture log(D_ALWAYS);
    EXPECT_EQ(submit(sc), (std::vector<int>{1, 1}));
    auto after = daemon.stepCounters();
    EXPECT_EQ(after.idle, before.idle + 2);
    EXPECT_EQ(after.running, before.running);
    // The three ended counts are added up, so a step wrongly counted as ended shows whichever of
    // them it went to.
    EXPECT_EQ(after.completed + after.removed + after.notRun, before.completed + before.removed + before.notRun);
    // The job has two steps. A user hold with heldAfter 1 raises the count by 2, while the system
    // hold a submitter claims is expected to leave it unchanged.
    EXPECT_EQ(after.held, before.held + 2 * c.heldAfter);
    ScheddJob* sj = find(lastNumber);
    ASSERT_NE(sj, nullptr);
    EXPECT_EQ(sj->endedStepCount(), 0);
    for (int i = 0; i < 2; ++i) {
        Step* st = sj->job()->step(i);
        EXPECT_EQ(st->state(), Step::IDLE) << i;
        EXPECT_EQ(st->machineCount(), 0) << i;
        EXPECT_EQ(st->dispatchTime, 0) << i;
        EXPECT_EQ(st->completionCode, 0) << i;
        // The daemon's own record of the step is checked besides the step itself. The lookup takes
        // a reference, dropped below.
        ScheddStep* ss = daemon.findStep(st, "test");
        ASSERT_NE(ss, nullptr);
        EXPECT_EQ(ss->machineCount(), 0);
        ss->rel_stepRef("test");
    }
    EXPECT_EQ(daemon.jobQueueStore()->count(), 1);
    EXPECT_EQ(spoolEntries(), 3);
    // A step that already claims Idle has no state to correct, so the line is expected only for
    // the other claims, once for each of the two steps.
    if (c.state != Step::IDLE) {
        EXPECT_EQ(log.count("it starts Idle."), 2);
    }
    EXPECT_EQ(log.count("machines; they are dropped."), 2);
    sj->rel_ref("test");
}

INSTANTIATE_TEST_SUITE_P(Claims, ArrivalClaimTest,
                         ::testing::Values(ClaimedProgress{"Completed", Step::COMPLETED, StepVars::NO_HOLD, 0},
                                           ClaimedProgress{"Removed", Step::REMOVED, StepVars::NO_HOLD, 0},
                                           ClaimedProgress{"NotRun", Step::NOT_RUN, StepVars::NO_HOLD, 0},
                                           ClaimedProgress{"Running", Step::RUNNING, StepVars::NO_HOLD, 0},
                                           ClaimedProgress{"IdleOnUserHold", Step::IDLE, StepVars::USER_HOLD, 1},
                                           ClaimedProgress{"StartingOnSystemHold", Step::STARTING,
                                                           StepVars::SYSTEM_HOLD, 0}),
                         [](const ::testing::TestParamInfo<ClaimedProgress>& i) { return std::string(i.param.name); });

// One change to an otherwise acceptable script, with a piece of the log line that tells which rule
// turned it down. Without that piece, a refusal for some other reason would pass too.
struct Refusal {
    const char* name;
    std::function<void(Script&)> change;
    const char* line;
};

class ArrivalRefusalTest : public ArrivalTest, public ::testing::WithParamInterface<Refusal> {};

// Each is refused at the first acknowledgement; nothing is stored or filed.
TEST_P(ArrivalRefusalTest, IsRefusedBeforeAnythingIsKept) {
    LogCapture log(D_ALWAYS);
    Script sc;
    GetParam().change(sc);
    // A single 0 shows that the conversation stopped at the first answer and no executable was
    // sent.
    EXPECT_EQ(submit(sc), (std::vector<int>{0}));
    EXPECT_EQ(daemon.jobQueueStore()->count(), 0);
    EXPECT_EQ(find(lastNumber), nullptr);
    EXPECT_EQ(spoolEntries(), 0);
    EXPECT_GE(log.count("failed security validation"), 1);
    EXPECT_GE(log.count(GetParam().line), 1) << GetParam().name;
}

// OtherName has to differ from the user running the test, so it is "nobody" for root and "root"
// for anyone else. The uid is left correct there, which makes the name alone the cause of the
// refusal.
INSTANTIATE_TEST_SUITE_P(
    Rules, ArrivalRefusalTest,
    ::testing::Values(
        Refusal{"OtherUid", [](Script& s) { s.credUid = getuid() + 4242; }, "but was submitted by"},
        Refusal{"OtherName", [](Script& s) { s.credName = getuid() == 0 ? "nobody" : "root"; }, "but was submitted by"},
        Refusal{"NumberNotHandedOut", [](Script& s) { s.handOut = false; }, "was not handed out by this daemon"},
        Refusal{"OtherScheddHost", [](Script& s) { s.host = "elsewhere.example.com"; }, "is not this daemon's"}),
    [](const ::testing::TestParamInfo<Refusal>& i) { return std::string(i.param.name); });

TEST_F(ArrivalTest, ANumberServesOneJobOnly) {
    EXPECT_EQ(submit(Script{}), (std::vector<int>{1, 1}));
    int used = lastNumber;
    Script again;
    // Setting the number keeps submit() from asking for a fresh one. The number was handed out
    // properly, but the first job has used it up.
    again.number = used;
    EXPECT_EQ(submit(again), (std::vector<int>{0}));
    EXPECT_EQ(daemon.jobQueueStore()->count(), 1);
}

TEST_F(ArrivalTest, ANumberHandedToOneUserCannotBeClaimedByAnother) {
    int n = daemon.handOutJobNumber(1000);
    ASSERT_GE(n, 0);
    // A claim by the wrong user fails without using the number up, so its owner can still claim it
    // on the next line. The second claim by the owner then fails.
    EXPECT_FALSE(daemon.claimJobNumber(n, 1001));
    EXPECT_TRUE(daemon.claimJobNumber(n, 1000));
    EXPECT_FALSE(daemon.claimJobNumber(n, 1000));
    // A number handed out to anyone serves whoever claims it first.
    int any = daemon.handOutJobNumber();
    EXPECT_TRUE(daemon.claimJobNumber(any, 1001));
}

// Numbers are taken from the store a block at a time: concurrent requests
// never get one number twice, and the store's durable counter (what a
// restarted daemon goes on from) always stands past every number handed out.
TEST_F(ArrivalTest, ConcurrentRequestsGetDistinctNumbersAllBelowTheDurableCounter) {
    constexpr int kThreads = 8;
    const int perThread = 200;  // several blocks of numbers per thread
    // Sized before the threads start, so the outer vector never moves. Each thread appends to its
    // own element, which is why no lock is needed.
    std::vector<std::vector<int>> got(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < perThread; ++i) got[t].push_back(daemon.handOutJobNumber(1000 + t));
        });
    for (std::thread& t : threads) t.join();
    std::vector<int> all;
    for (const auto& g : got) all.insert(all.end(), g.begin(), g.end());
    // Sorting puts equal numbers side by side, where adjacent_find sees them, and puts the
    // smallest and largest at the ends for the other checks.
    std::sort(all.begin(), all.end());
    ASSERT_FALSE(all.empty());
    EXPECT_GT(all.front(), 0);
    EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end()) << "a number was handed out twice";
    // A counter equal to the largest number would already be too low, as a daemon going on from it
    // could hand that number out again.
    const int durable = daemon.jobQueueStore()->getCluster();
    EXPECT_GT(durable, all.back());
    // Each number is claimable once, by the user it was handed to.
    for (int t = 0; t < kThreads; ++t) {
        // One number from each thread stands for the rest: its first.
        EXPECT_TRUE(daemon.claimJobNumber(got[t].front(), 1000 + t));
        EXPECT_FALSE(daemon.claimJobNumber(got[t].front(), 1000 + t));
    }
}

TEST_F(ArrivalTest, ABrokenExecutableDropsTheJobAndItsFiles) {
    LogCapture log(D_ALWAYS);
    Script sc;
    sc.steps = 3;
    // The middle one of three fails, so the first executable is already in the spool and has to be
    // removed again with the others.
    sc.brokenExecutable = 1;
    EXPECT_EQ(submit(sc), (std::vector<int>{1, 0}));
    EXPECT_EQ(spoolEntries(), 0);
    EXPECT_EQ(daemon.jobQueueStore()->count(), 0);
    EXPECT_EQ(find(lastNumber), nullptr);
    EXPECT_EQ(log.count("JOB_ARRIVED: Cannot receive executables from request."), 1);
    EXPECT_EQ(log.count("RECEIVE_EXECUTABLES: Error receiving file"), 1);
}

TEST_F(ArrivalTest, AJobWithoutStepsHasNoExecutablesAndIsDropped) {
    Script sc;
    sc.steps = 0;
    // The job passes the first checks and is answered 1. It fails only when its executables are
    // due and there are none.
    EXPECT_EQ(submit(sc), (std::vector<int>{1, 0}));
    EXPECT_EQ(daemon.jobQueueStore()->count(), 0);
}

// One protocol version and flag value, and whether a job command file should be in the spool
// afterwards.
struct JcfCase {
    const char* name;
    int version;
    bool jcf;
    bool expectFile;
};

class ArrivalJcfTest : public ArrivalTest, public ::testing::WithParamInterface<JcfCase> {};

TEST_P(ArrivalJcfTest, TheFlagDecidesTheJobCommandFile) {
    Script sc;
    sc.version = GetParam().version;
    sc.jcf = GetParam().jcf;
    EXPECT_EQ(submit(sc), (std::vector<int>{1, 1}));
    EXPECT_EQ(exists(spoolName("%s/job%06d.jcf")), GetParam().expectFile);
    // The second executable arrives in each case, so a missing job command file is not mistaken
    // for a failed reception.
    EXPECT_TRUE(exists(spoolName("%s/job%06d.ickpt.%d", 1)));
}

// Below version 100 the submitter sends no flag and goes straight to waiting for the last answer.
// A daemon that waited for a flag there would never send one.
INSTANTIATE_TEST_SUITE_P(Versions, ArrivalJcfTest,
                         ::testing::Values(JcfCase{"FlagOne", 100, true, true}, JcfCase{"FlagZero", 100, false, false},
                                           JcfCase{"Version99SendsNoFlag", 99, false, false}),
                         [](const ::testing::TestParamInfo<JcfCase>& i) { return std::string(i.param.name); });

TEST_F(ArrivalTest, AnUndecodableJobGetsNoAnswerAndTheDaemonGoesOn) {
    LogCapture log(D_ALWAYS);
    Script bad;
    bad.garbageJob = true;
    // An empty list means not even a first answer came: the submitter's read failed when the
    // daemon's end of the connection was closed.
    EXPECT_TRUE(submit(bad).empty());
    EXPECT_EQ(log.count("JOB_ARRIVED: Cannot receive job from submit process."), 1);
    EXPECT_EQ(submit(Script{}), (std::vector<int>{1, 1}));
}

TEST_F(ArrivalTest, ClearingRemovesWhatIsThereAndSkipsTheRest) {
    EXPECT_EQ(submit(Script{}), (std::vector<int>{1, 1}));
    // A checkpoint is made for step 1 only, and step 0's executable is taken away, so clearing
    // meets both a file it does not usually find and a gap where one should be.
    spit(spoolName("%s/job%06d.ckpt.%d", 1), "ckpt");
    ::unlink(spoolName("%s/job%06d.ickpt.%d", 0).c_str());
    ScheddJob* sj = find(lastNumber);
    ASSERT_NE(sj, nullptr);
    LogCapture log(D_ALWAYS);
    daemon.clearSpoolDirectory(sj->job());
    sj->rel_ref("test");
    EXPECT_EQ(spoolEntries(), 0);
    EXPECT_FALSE(exists(spoolName("%s/job%06d.ckpt.%d", 1)));
    // Step 0 has no checkpoint, and the single line shows that the missing one was passed over
    // without being reported as removed.
    EXPECT_EQ(log.count("removing checkpoint file"), 1);
}

// An ended job's files leave their names and are received into by the next
// job; start-up removes the ones still kept.
TEST_F(ArrivalTest, AnEndedJobsFilesServeTheNextArrivalAndStartUpRemovesTheRest) {
    // Counts the spares that are really in the directory. SpoolReuse keeps a count of its own, and
    // the test checks that the two agree after each step.
    auto spares = [&] {
        int n = 0;
        if (DIR* d = ::opendir(spool.path().c_str())) {
            while (dirent* e = ::readdir(d)) n += SpoolReuse::isSpareName(e->d_name);
            ::closedir(d);
        }
        return n;
    };
    const String dir(spool.path().c_str());
    EXPECT_EQ(submit(Script{}), (std::vector<int>{1, 1}));
    ScheddJob* first = find(lastNumber);
    ASSERT_NE(first, nullptr);
    daemon.clearSpoolDirectory(first->job());
    first->rel_ref("test");
    EXPECT_EQ(spoolEntries(), 0);
    EXPECT_EQ(spares(), 3);  // two executables and the job command file
    EXPECT_EQ(SpoolReuse::instance().count(dir), 3u);

    Script one;
    one.steps = 1;
    EXPECT_EQ(submit(one), (std::vector<int>{1, 1}));
    // A spare still holds an earlier file when it is taken up. The comparison shows that nothing
    // of the old text is left in the new one.
    EXPECT_EQ(slurp(spoolName("%s/job%06d.ickpt.%d", 0)), slurp(exe(0)));
    EXPECT_EQ(slurp(spoolName("%s/job%06d.jcf")), slurp(files.path() + "/job.cmd"));
    struct stat st;
    ASSERT_EQ(::stat(spoolName("%s/job%06d.ickpt.%d", 0).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07077, 0u);
    // One executable and one job command file took two of the three spares.
    EXPECT_EQ(spares(), 1);
    EXPECT_EQ(SpoolReuse::instance().count(dir), 1u);

    // A reception that fails in a spare leaves neither the job's files nor
    // the spare it was writing.
    Script broken;
    broken.steps = 1;
    broken.brokenExecutable = 0;
    // submit() overwrites lastNumber. The number is kept so that the job stored before the failed
    // one can be found again below.
    const int kept = lastNumber;
    submit(broken);
    EXPECT_EQ(spoolEntries(), 0);
    EXPECT_EQ(spares(), 0);
    EXPECT_EQ(SpoolReuse::instance().count(dir), 0u);
    lastNumber = kept;

    ScheddJob* second = find(lastNumber);
    ASSERT_NE(second, nullptr);
    daemon.clearSpoolDirectory(second->job());
    second->rel_ref("test");
    // Clearing the one-step job turns its executable and its job command file into spares.
    EXPECT_EQ(spares(), 2);
    // The sweep returns 0 although two spares go, so its result does not include them.
    EXPECT_EQ(daemon.sweepSpoolDirectory({}), 0);
    EXPECT_EQ(spares(), 0);
    EXPECT_EQ(SpoolReuse::instance().count(dir), 0u);
}

TEST_F(ArrivalTest, UserHoldHoldsEveryStepStoresItAndMailsTheOwner) {
    EXPECT_EQ(submit(Script{}), (std::vector<int>{1, 1}));
    const std::string mailer = files.path() + "/mail.sh", sent = files.path() + "/mail.log";
    spit(mailer, "#!/bin/sh\necho \"$@\" >> '" + sent + "'\ncat >> '" + sent + "'\n");
    ::chmod(mailer.c_str(), 0755);
    LocalMailer::setProgramOverride(String(mailer.c_str()));
    ScheddJob* sj = find(lastNumber);
    ASSERT_NE(sj, nullptr);
    LogCapture log(D_ALWAYS);
    daemon.putJobOnUserHold(sj->job());
    // The override is set through a static call and so reaches beyond this test. It is cleared
    // before the checks, because a failing ASSERT returns at once and would leave it set.
    LocalMailer::setProgramOverride(String());
    for (int i = 0; i < 2; ++i) {
        Step* st = sj->job()->step(i);
        EXPECT_TRUE(st->hasFlag(0x10)) << i;
        EXPECT_EQ(st->stepVars().hold, StepVars::USER_HOLD) << i;
    }
    // Read back from the store to show that the hold was written there and not just set on the job
    // in memory. The last step is examined, so a write that stopped after the first would be
    // noticed.
    Job* stored = daemon.jobQueueStore()->fetch(sj->job()->id());
    ASSERT_NE(stored, nullptr);
    EXPECT_TRUE(stored->step(1)->hasFlag(0x10));
    EXPECT_EQ(stored->step(1)->stepVars().hold, StepVars::USER_HOLD);
    stored->get_ref(nullptr);
    stored->rel_ref(nullptr);
    EXPECT_EQ(log.count("Job will be placed on User Hold."), 1);
    std::string mail = slurp(sent);
    EXPECT_NE(mail.find(sj->job()->credential()->uname().c_str()), std::string::npos) << mail;
    EXPECT_NE(mail.find("Job will be placed on User Hold."), std::string::npos) << mail;
    sj->rel_ref("test");
}

TEST_F(ArrivalTest, DontRunMarksEveryStepNotRunWithoutTellingTheCentralManager) {
    EXPECT_EQ(submit(Script{}), (std::vector<int>{1, 1}));
    ScheddJob* sj = find(lastNumber);
    ASSERT_NE(sj, nullptr);
    LogCapture log(D_ALWAYS);
    String reason("no credentials");
    daemon.dontRun(sj->job(), reason);
    for (int i = 0; i < 2; ++i) {
        Step* st = sj->job()->step(i);
        EXPECT_EQ(st->state(), Step::NOT_RUN) << i;
        // The previous state shows that the steps went straight from Idle to not run, without
        // passing through a running state.
        EXPECT_EQ(st->prevState(), Step::IDLE) << i;
        EXPECT_EQ(st->completionCode, 1002) << i;
        EXPECT_EQ(st->startTime, 0) << i;
        ScheddStep* ss = daemon.findStep(st, "test");
        ASSERT_NE(ss, nullptr);
        EXPECT_TRUE(ss->hasStepFlag(ScheddStep::STEP_NO_CM_REPORT));
        ss->rel_stepRef("test");
    }
    EXPECT_EQ(log.count("no credentials"), 1);
    // Still stored and filed.
    EXPECT_EQ(daemon.jobQueueStore()->count(), 1);
    sj->rel_ref("test");
}

// The number is padded to six digits but never cut: 42 becomes 000042, while 1234567 keeps its
// seven digits.
TEST(SpoolNames, KeysArePrintedWithAtLeastSixDigits) {
    KxDaemon d;
    d.setSpoolDirectory("/spool");
    String temp, final;
    for (auto [key, exe, jcf] :
         {std::tuple<int, const char*, const char*>{42, "/spool/job000042.ickpt.0", "/spool/job000042.jcf"},
          {1234567, "/spool/job1234567.ickpt.0", "/spool/job1234567.jcf"}}) {
        // Opening fails here, yet both names must already be filled in, so they are built before
        // the file is opened. The temporary name is the final one with .tmp added.
        FileDesc* fd = d.initReceiveSubmitExecutable(key, 0, temp, final);
        EXPECT_EQ(fd, nullptr);  // no such directory
        EXPECT_STREQ(final.c_str(), exe);
        EXPECT_EQ(std::string(temp.c_str()), std::string(exe) + ".tmp");
        String name;
        EXPECT_EQ(d.initReceiveSubmitUsersJCF(key, name), nullptr);
        EXPECT_STREQ(name.c_str(), jcf);
    }
}

// ---- the shared answers -----------------------------------------------------

TEST(Answers, EndingIntegerIsAnIntegerElementOfNine) {
    char buf[64];
    XDR x;
    xdrmem_create(&x, buf, sizeof buf, XDR_ENCODE);
    {
        // The stream works on an XDR handle the test owns. It ends with this block, and the handle
        // is still there for reading the position and for xdr_destroy.
        WqStream s(&x);
        EXPECT_EQ(KxDaemon::sendEndingInteger(s), 1);
    }
    // XDR writes an integer as four bytes, highest first. Two integers make 8 bytes: 29, then 9.
    ASSERT_EQ(xdr_getpos(&x), 8u);
    const unsigned char want[] = {0, 0, 0, 29, 0, 0, 0, 9};
    EXPECT_EQ(std::memcmp(buf, want, 8), 0);
    xdr_destroy(&x);
}

TEST(Answers, AckThatCannotBeWrittenReturnsTheFailure) {
    char buf[4];
    XDR x;
    // The buffer is given a length of 0, so the first integer already finds no room and the write
    // fails.
    xdrmem_create(&x, buf, 0, XDR_ENCODE);
    WqStream s(&x);
    EXPECT_EQ(KxDaemon::send_ack(s, 1), 0);
    xdr_destroy(&x);
}

TEST(Answers, AckTravelsAsOneRecord) {
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    WqStream a(new Socket(sv[0], Socket::kUnixStream));
    WqStream b(new Socket(sv[1], Socket::kUnixStream));
    // The answer is small enough for the socket's buffer, so it can be written first and read
    // afterwards on the same thread without blocking.
    EXPECT_NE(KxDaemon::send_ack(a, 7), 0);
    b.decode();
    int v = 0;
    ASSERT_EQ(b.route(v), 1);
    EXPECT_EQ(v, 7);
}

// ---- the command table ------------------------------------------------------

TEST(CommandTable, HoldsTheFiftyThreeCodesUnderTheirNames) {
    KxDaemon d;
    d.registerCommands();
    CommandTable* t = d.commandTable();
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->registered(), 53);
    const std::pair<int, const char*> some[] = {{2, "MachineFailure"}, {30, "GetJobid"},       {34, "JobArrived"},
                                                {63, "JobStatus"},     {67, "CM_Notify"},      {71, "Purge"},
                                                {45, "DrainSchedd"},   {149, "ForwardMailCmd"}};
    for (auto [code, name] : some) {
        const CommandTableEntry* e = t->lookup(code);
        ASSERT_NE(e, nullptr) << code;
        EXPECT_STREQ(e->name.c_str(), name) << code;
    }
    // Codes between and around the registered ones must give null, not an empty entry, since null
    // is what tells a caller that the code is unknown.
    for (int code : {0, 1, 7, 22, 24, 147}) EXPECT_EQ(t->lookup(code), nullptr) << code;
}

TEST(CommandTable, HoldsExactlyTheCodesTheSharedTableGivesTheScheduleDaemon) {
    KxDaemon d;
    d.registerCommands();
    CommandTable* t = d.commandTable();
    ASSERT_NE(t, nullptr);
    for (int code = 0; code < CommandTable::kSize; ++code) {
        const CommandTableEntry* e = t->lookup(code);
        const char* shared = wq::trans_code_name(code, wq::Program::Schedd);
        // Checks both directions at once: a code registered here but absent from the shared table
        // fails, and so does one that the shared table has and this daemon lacks.
        ASSERT_EQ(e != nullptr, shared != nullptr) << code;
        if (e) {
            EXPECT_STREQ(e->name.c_str(), shared) << code;
        }
    }
    EXPECT_TRUE(t->differences().empty());
}

TEST(CommandTable, EveryRowDeclaresWhoSendsIt) {
    KxDaemon d;
    d.registerCommands();
    CommandTable* t = d.commandTable();
    using wq::SenderRole;
    const std::pair<SenderRole, std::vector<int>> roles[] = {
        {SenderRole::CentralManager, {2, 3, 4, 5, 6, 25, 35, 65, 95, 96, 118, 124, 125, 126, 131, 133, 143, 148}},
        {SenderRole::User, {30, 31, 34, 49, 71, 72, 82, 89, 94, 123, 135, 141}},
        {SenderRole::LocalMaster, {45, 46, 47, 67, 113, 145}},
        {SenderRole::StepDaemon, {59, 60, 63, 81, 88, 93, 115}},
        {SenderRole::Daemon, {138, 144, 146, 149}},
        {SenderRole::PeerCluster, {58, 136, 137, 139, 142}},
    };
    size_t declared = 0;
    for (const auto& [role, codes] : roles) {
        for (int code : codes) {
            const CommandTableEntry* e = t->lookup(code);
            ASSERT_NE(e, nullptr) << code;
            EXPECT_EQ(e->role, role) << code << " " << e->name.c_str();
        }
        declared += codes.size();
    }
    // 18 + 12 + 6 + 7 + 4 + 5 = 52. The sum checks the length of the lists above, so a code
    // dropped from or added to them has to be accounted for here.
    EXPECT_EQ(declared, 52u);
}

TEST(CommandTable, OrdersOfTheCentralManagerNeedTheCentralManager) {
    KxDaemon d;
    d.registerCommands();
    CommandTable* t = d.commandTable();
    WqMachine* other = Machine::get_machine("not-the-cm.example.com");
    // Authenticated and root, so the refusal below cannot be put down to a weak identity: only the
    // sender's role is left as the reason.
    PeerIdentity root;
    root.authenticated = true;
    root.uid = 0;
    LogCapture log(D_ALWAYS);
    // No central manager is known: even root on a configured machine is
    // refused, with the code, the address and the uid in one line.
    EXPECT_FALSE(d.admitSender(*t->lookup(wq::TC_JobStart), wq::TC_JobStart, &root, other, "127.0.0.9", "Transaction"));
    EXPECT_EQ(log.count("Transaction JobStart (code 3) from 127.0.0.9 (uid 0) refused: only the central manager (none "
                        "is known) may send it; the connection is closed."),
              1);
    // A user's request from the same machine passes.
    EXPECT_TRUE(d.admitSender(*t->lookup(wq::TC_GetJobid), wq::TC_GetJobid, &root, other, "127.0.0.9", "Transaction"));
}

TEST(CommandTable, APlaceholderLogsAndSkipsTheRecord) {
    KxDaemon d;
    d.registerCommands();
    LogCapture log(D_ALWAYS);
    WqStream s;
    NotYetHandledInboundTransaction<31> q(s, nullptr);
    q.do_command();
    EXPECT_EQ(q.status(), 0);  // failed: the connection is closed
    EXPECT_EQ(log.count("Transaction Query (code 31) is not handled by this daemon yet."), 1);
}

// ---- JobNew -----------------------------------------------------------------

TEST(JobNew, IsAttemptedSixTimesThenGivenUpAndReleasesTheJob) {
    KxDaemon d;
    // The short delays bring six attempts well within the wait below. The setting is shared by all
    // machine queues, so the longer one is put in place again at the end.
    MachineQueue::setRetryBackoff(2, 4);
    // A port nobody listens on.
    String why;
    // Port 0 lets the system pick a free port. Closing the listener again leaves a port number
    // where connecting is refused at once, so each attempt fails quickly.
    Socket* l = Socket::listen_inet(Socket::kTcp, "127.0.0.1", 0, 1, &why);
    ASSERT_NE(l, nullptr) << why.c_str();
    int port = l->local_port();
    delete l;

    Job* job = Job::_allocFcn();
    job->setScheddHost("sched.example.com");
    job->setNumber(5);
    auto* sj = new ScheddJob(dynamic_cast<KxJob*>(job));
    sj->get_ref("test");
    LogCapture log(D_ALWAYS);
    auto* t = new JobArrivedOutboundTransaction(wq::TC_JobNew, sj);
    // One reference is the test's own and the other was taken by the transaction when it was
    // built.
    EXPECT_EQ(sj->display_ref(), 2);
    MachineQueue* q = MachineQueue::forTarget("127.0.0.1", port, WQ_STREAM_SOCKET);
    ASSERT_NE(q, nullptr);
    ASSERT_EQ(q->enQueue(t, nullptr), 1);
    EXPECT_TRUE(
        log.wait_for("JOB_NEW: Job sched.example.com.5 tried to send to central manager 6 times. Giving up.", 20000));
    // The log line can appear before the transaction has let go of the job, so the count is polled
    // and not read once. 1 means that only the test's reference is left.
    EXPECT_TRUE(eventually([&] { return sj->display_ref() == 1; }, 5000));
    EXPECT_EQ(log.count("Giving up"), 1);
    q->rel_ref(nullptr);
    MachineQueue::setRetryBackoff(1000, 60000);
    sj->rel_ref("test");
}

}  // namespace

// Every code the table handles has its body declared in the catalogue, so
// that both ends and the test peer read and write it the same way.
TEST(ScheddCommandTable, EveryHandledCodeHasACataloguedBody) {
    KxDaemon d;
    d.registerCommands();
    CommandTable* t = d.commandTable();
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(wq::handled_codes_without_body(*t), std::vector<int>{});
}
