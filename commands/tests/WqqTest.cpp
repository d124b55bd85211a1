// wqq's records and listings, printed from records the test builds.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <sstream>
#include <string>
#include <vector>

#include "WqqListing.h"
#include "WqqRecords.h"
#include "WqqRxgStat.h"
#include "XdrBuffer.h"
#include "common/CmdFrame.h"
#include "common/CmdText.h"
#include "records/Adapter.h"
#include "records/Credential.h"
#include "records/Job.h"
#include "records/Machine.h"
#include "records/Node.h"
#include "records/QueryRecords.h"
#include "records/Status.h"
#include "records/Step.h"
#include "records/StepVars.h"
#include "records/Task.h"

namespace {

// Tests wqq's record and listing functions inside the test process, capturing standard output and
// comparing the text. Records are either made by hand with step(), under the fixture's job, or
// converted by Create_WQQ_JOB from a library Job. The listing functions share wqq_state(), so
// SetUp gives each test a fresh one; otherwise heads and counts would carry over. Rows are handed
// to DisplayJobRecords first, then come DisplayQueryStatusLines and DisplaySummary, which take no
// arguments and work from that state. Converted records are released with Free_WQQ_JOB and library
// jobs with rel_ref.
class WqqTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Once for every suite of this program: the command frame's
        // printers live as long as the process.
        static const bool ready = [] {
            // The expected texts hold clock times such as "1/1  00:00", so the zone must be fixed
            // to UTC and read by tzset before a date is printed.
            setenv("TZ", "UTC", 1);
            tzset();
            // Another suite of the same process may have made the printers already, so the frame
            // is set up only when there are none.
            if (!cmd_printers().out) cmd_init("wqq", kCmdOut | kCmdErr);
            return true;
        }();
        (void)ready;
    }
    void SetUp() override { wqq_state() = WqqState{}; }
    // The steps made by step() belong to the fixture and are deleted here. The list is cleared so
    // that the job keeps no pointers to deleted steps.
    void TearDown() override {
        for (_wqq_step* s : job.steps) delete s;
        job.steps.clear();
    }

    // Makes a step of job 7 with common values and appends it to the fixture's job. The caller may
    // change the returned step but must not delete it. The host's domain is dropped in the
    // standard listing, so step 3 appears there as node1.7.3.
    _wqq_step* step(int number, int state, unsigned flags = 0, int qSysprio = 0) {
        auto* s = new _wqq_step;
        s->jobNumber = 7;
        s->stepNumber = number;
        s->scheddHost = "node1.example.org";
        s->state = state;
        s->flags = flags;
        s->qSysprio = qSysprio;
        s->jobClass = "small";
        s->userPriority = 50;
        s->job = &job;
        job.steps.push_back(s);
        return s;
    }

    // What `fn` printed on standard output.
    template <class F>
    std::string output(F fn) {
        // GoogleTest allows one capture of standard output at a time, so `fn` must not call
        // output() itself.
        testing::internal::CaptureStdout();
        fn();
        return testing::internal::GetCapturedStdout();
    }

    // Its owner and queue date are left for each test to set. The steps point back to it, so it
    // has to outlive their use.
    _wqq_job job;
};

TEST_F(WqqTest, StepStatusNamesAndAbbreviations) {
    struct Case {
        int state;
        unsigned flags;
        const char* name;
        const char* abbr;
        // Whether the step counts as active or as idle, which GetStepStatus returns through its
        // two pointers.
        int active, idle;
    };
    // Hold flags on an Idle step change the shown name but leave idle at 1, while state 17, shown
    // as "User Hold" too, gives idle 0. On a Running step the flags choose "Checkpointing" or
    // "Suspended" and it stays active. The last two rows are numbers outside the known states.
    const Case cases[] = {
        {0, 0, "Idle", "I", 0, 1},
        {15, 0, "Idle", "I", 0, 1},
        {0, WQQ_USER_HOLD, "User Hold", "H", 0, 1},
        {0, WQQ_SYSTEM_HOLD, "System Hold", "S", 0, 1},
        {0, WQQ_USER_HOLD | WQQ_SYSTEM_HOLD, "User & System Hold", "HS", 0, 1},
        {0, WQQ_USER_HOLD | WQQ_MOVE_HOLD, "User & System Hold (Move Job)", "HS", 0, 1},
        {0, WQQ_MOVE_HOLD, "System Hold (MoveJob)", "S", 0, 1},
        {17, 0, "User Hold", "H", 0, 0},
        {1, 0, "Pending", "P", 1, 0},
        {2, 0, "Starting", "ST", 1, 0},
        {3, 0, "Running", "R", 1, 0},
        {3, WQQ_CHECKPOINTING, "Checkpointing", "CK", 1, 0},
        {3, WQQ_SUSPENDED, "Suspended", "SU", 1, 0},
        {6, 0, "Remove Pending", "RP", 0, 0},
        {8, 0, "Completed", "C", 0, 0},
        {13, 0, "Not Run", "NR", 0, 0},
        {19, 0, "Not Queued", "NQ", 0, 0},
        {20, 0, "Preempted (user-initiated)", "E", 0, 0},
        {22, 0, "Resume Pending", "MP", 0, 0},
        {23, 0, "Unknown", "?", 0, 0},
        {-1, 0, "Unknown", "?", 0, 0},
    };
    for (const Case& c : cases) {
        // Starting from -1, a value no case expects, shows whether GetStepStatus really wrote both
        // results.
        int active = -1, idle = -1;
        // The third argument chooses the form: 1 gives the full name, 2 the abbreviation.
        EXPECT_STREQ(GetStepStatus(c.state, c.flags, 1, &active, &idle, ""), c.name) << c.state;
        EXPECT_EQ(active, c.active) << c.state;
        EXPECT_EQ(idle, c.idle) << c.state;
        EXPECT_STREQ(GetStepStatus(c.state, c.flags, 2, &active, &idle, ""), c.abbr) << c.state;
    }
    int a, i;
    // A reason turns "user-initiated" into "system-initiated-" and the reason for state 20. For
    // state 21 the reason itself is not shown.
    EXPECT_STREQ(GetStepStatus(20, 0, 1, &a, &i, "overrun"), "Preempted (system-initiated-overrun)");
    EXPECT_STREQ(GetStepStatus(21, 0, 1, &a, &i, "overrun"), "Preempt Pending (system-initiated)");
    // A long preemption reason is cut to 63 characters.
    EXPECT_EQ(strlen(GetStepStatus(20, 0, 1, &a, &i, String(std::string(100, 'x').c_str()))), 63u);
}

// The arguments are the width of the whole identifier, then the share of the host and the share of
// the numbers when both are too long. A cut part ends in "-".
TEST_F(WqqTest, IdentifierColumnFitsItsWidth) {
    _wqq_step s;
    s.scheddHost = "abcdefghijklmnopqrstuvwxyz0123.example.org";  // 30 characters before the domain
    s.jobNumber = 12345;
    s.stepNumber = 0;
    // Both parts are too long. The host is cut to 17 characters and "-", making 18; "12345.0" is
    // cut to 4 characters and "-", making 5. With the dot between them that is 24.
    std::string id = CreateIdString(&s, 24, 18, 5);
    EXPECT_EQ(id.size(), 24u);
    EXPECT_EQ(id, "abcdefghijklmnopq-.1234-");

    s.scheddHost = "node1.example.org";
    // An identifier that fits is returned without its domain and without padding.
    EXPECT_STREQ(CreateIdString(&s, 24, 18, 5), "node1.12345.0");

    // Only the number is too long: it is cut so that the whole fills the width.
    s.scheddHost = "short";
    s.jobNumber = 123456789;
    s.stepNumber = 123456789;
    // The short host leaves room unused, which goes to the numbers: 17 less 5 for "short" and 1
    // for the dot is 11, so ten characters of "123456789.123456789" stay, with "-" after them.
    id = CreateIdString(&s, 17, 12, 4);
    EXPECT_EQ(id.size(), 17u);
    EXPECT_EQ(id, "short.123456789.-");

    // Only the host is too long.
    s.scheddHost = "averyveryverylonghostname";
    s.jobNumber = 1;
    s.stepNumber = 0;
    // Here the numbers need only 3 places, so the host gets 24 - 1 - 3 = 20: nineteen characters
    // and "-", more than the 18 it has when both are too long.
    id = CreateIdString(&s, 24, 18, 5);
    EXPECT_EQ(id.size(), 24u);
    EXPECT_EQ(id, "averyveryverylongho-.1.0");
}

TEST_F(WqqTest, StandardRowsAreSortedByStateThenPriorityAndCounted) {
    step(0, 0, 0, 10);              // Idle
    step(1, 3, 0, 1);               // Running
    step(2, 6);                     // Remove Pending: listed, not counted
    step(3, 0, WQQ_USER_HOLD, 99);  // Idle with a hold: sorted by its state, shown H
    step(4, 2);                     // Starting
    step(5, 0, 0, 20);              // Idle, higher priority
    step(6, 17, 0, 99);             // Hold
    job.owner = "alice";
    job.queueDate = 86400 * 365;  // 01/01 00:00 (1971)
    // All the calls run in one capture, as the summary counts what the calls before it went
    // through.
    std::string out = output([&] {
        DisplayJobRecords(&job, nullptr, 0, WQQ_STANDARD, WQQ_PLAIN);
        DisplayQueryStatusLines();
        DisplaySummary();
    });
    // Running comes first, then Starting, the Idle steps, Hold and Remove Pending. Among the Idle
    // steps the higher q_sysprio wins: 99, 20, 10, so the held step 3 leads them although it shows
    // H. The six counted steps are 2 waiting, 1 pending, 1 running and 2 held (steps 3 and 6);
    // step 2 is left out.
    std::string expected =
        "Id                       Owner      Submitted   ST PRI Class        Running On \n"
        "------------------------ ---------- ----------- -- --- ------------ -----------\n"
        "node1.7.1                alice       1/1  00:00 R  50  small        \n"
        "node1.7.4                alice       1/1  00:00 ST 50  small        \n"
        "node1.7.3                alice       1/1  00:00 H  50  small        \n"
        "node1.7.5                alice       1/1  00:00 I  50  small        \n"
        "node1.7.0                alice       1/1  00:00 I  50  small        \n"
        "node1.7.6                alice       1/1  00:00 H  50  small        \n"
        "node1.7.2                alice       1/1  00:00 RP 50  small        \n"
        "6 job step(s) in queue, 2 waiting, 1 pending, 1 running, 2 held, 0 preempted\n";
    EXPECT_EQ(out, expected);
}

// Hold, Deferred and Not Queued steps count as held, as do waiting steps
// with a user or system hold; preempt and resume pending count as
// pending; ended steps are listed but not counted.
// More rows than one block of output holds: every row once, in order, each
// on its line.
TEST_F(WqqTest, AListingOfManyRowsComesOutWholeAndInOrder) {
    constexpr int kSteps = 3000;
    // The priority rises with the step number, so sorting has to turn the whole list round: step
    // 2999 comes first and step 0 last.
    for (int i = 0; i < kSteps; ++i) step(i, 0, 0, i);
    job.owner = "alice";
    std::string out = output([&] {
        DisplayJobRecords(&job, nullptr, 0, WQQ_STANDARD, WQQ_PLAIN);
        DisplayQueryStatusLines();
    });
    std::istringstream in(out);
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    // The two head lines and one line per step. DisplaySummary is not called, so no summary is
    // counted.
    ASSERT_EQ(lines.size(), static_cast<size_t>(kSteps + 2));
    for (int i = 0; i < kSteps; ++i) {
        // The highest priority first.
        const std::string id = "node1.7." + std::to_string(kSteps - 1 - i);
        // The blank after the identifier is part of the comparison, so that node1.7.29 is not
        // taken for node1.7.299.
        EXPECT_EQ(lines[i + 2].substr(0, id.size() + 1), id + " ") << i;
        EXPECT_NE(lines[i + 2].find(" alice "), std::string::npos) << i;
    }
    // std::getline accepts a last line without a newline, so the end of the output is checked by
    // itself.
    EXPECT_EQ(out.back(), '\n');
}

// Eleven steps, nine counted: states 17, 18 and 19 and the two steps with a hold flag are the 5
// held, 21 and 22 the 2 pending, 20 the preempted one, and the plain state 15 the waiting one.
// States 8 and 10 have ended and are listed only.
TEST_F(WqqTest, SummaryCountsEachStateWhereItBelongs) {
    step(0, 17);
    step(1, 18);
    step(2, 19);
    step(3, 15, WQQ_SYSTEM_HOLD);
    step(4, 0, WQQ_USER_HOLD);
    step(5, 20);
    step(6, 21);
    step(7, 22);
    step(8, 8);
    step(9, 10);
    step(10, 15);
    job.owner = "alice";
    std::string out = output([&] {
        DisplayJobRecords(&job, nullptr, 0, WQQ_STANDARD, WQQ_PLAIN);
        DisplayQueryStatusLines();
        DisplaySummary();
    });
    const std::string last = "9 job step(s) in queue, 1 waiting, 2 pending, 0 running, 5 held, 1 preempted\n";
    // If the output were shorter than the expected line, the subtraction below would wrap round
    // and substr would throw.
    ASSERT_GE(out.size(), last.size()) << out;
    EXPECT_EQ(out.substr(out.size() - last.size()), last) << out;
    // Not Queued rows come after the held ones.
    EXPECT_LT(out.find("node1.7.4 "), out.find("node1.7.2 ")) << out;
}

TEST_F(WqqTest, RunningOnNamesTheFirstMachineOrTheAllocation) {
    // All three steps have a machine, so the state alone decides the column: a Running step names
    // it without its domain, an Idle one shows "(alloc)" and a Completed one shows nothing.
    step(0, 3)->machines.push_back({"exec1.example.org"});
    step(1, 0)->machines.push_back({"exec2.example.org"});
    step(2, 8)->machines.push_back({"exec3.example.org"});
    job.owner = "bob";
    std::string out = output([&] {
        DisplayJobRecords(&job, nullptr, 0, WQQ_STANDARD, WQQ_PLAIN);
        DisplayQueryStatusLines();
    });
    EXPECT_NE(out.find("R  50  small        exec1\n"), std::string::npos) << out;
    EXPECT_NE(out.find("I  50  small        (alloc)\n"), std::string::npos) << out;
    EXPECT_NE(out.find("C  50  small        \n"), std::string::npos) << out;
}

TEST_F(WqqTest, CustomAndRawListings) {
    _wqq_step* s = step(0, 8);
    s->jobClass = "averylongclass";  // 14 characters
    s->completionCode = 1234;
    s->imageSize = 123456789012LL;
    job.owner = "carol";
    // In the order of the columns: step identifier, status, class, completion code and image size.
    int codes[] = {0x4, 0x10, 0x10000, 0x400, 0x1000};
    std::string out = output([&] {
        // The first argument chooses what is printed: 1 the heads, 2 the dashes, 4 the step's row.
        Display_F_Format(1, s, codes, 5);
        Display_F_Format(2, s, codes, 5);
        Display_F_Format(4, s, codes, 5);
        Display_R_Format(s, codes, 5);
    });
    // The custom row keeps each value inside its column: the class is cut to 10 characters, 1234
    // becomes 999 in a column of 3, and the image size turns to 1.235e+11. The raw row prints the
    // same values whole, with the full host name.
    std::string expected =
        "Step Id                  ST Class      CC  Im.Size    \n"
        "------------------------ -- ---------- --- -----------\n"
        "node1.7.0                C  averylongc 999 1.235e+11  \n"
        "node1.example.org.7.0!C!averylongclass!1234!123456789012\n";
    EXPECT_EQ(out, expected);
}

// The third argument says how many entries of `chosen` count. The result is 0 for a usable word,
// -2 for one already chosen and -1 for an unknown one, which also sets the code to -1. The words
// come without the "%" of the command line.
TEST_F(WqqTest, CategoryWords) {
    int code = 0;
    int chosen[] = {0x8};
    // With a count of 0 the array is taken as empty, so the code 0x8 in it does not make "o" a
    // duplicate. The same call with a count of 1 gives -2.
    EXPECT_EQ(CheckUserFormat("o", chosen, 0, &code), 0);
    EXPECT_EQ(code, 0x8);
    EXPECT_EQ(CheckUserFormat("o", chosen, 1, &code), -2);
    EXPECT_EQ(CheckUserFormat("Xk", chosen, 1, &code), 0);
    EXPECT_EQ(code, 0x1000000);
    // Upper and lower case differ: "o" is a category and "O" is not.
    EXPECT_EQ(CheckUserFormat("O", chosen, 1, &code), -1);
    EXPECT_EQ(code, -1);
}

TEST_F(WqqTest, RecordsFromTheLibrarysJob) {
    Job* j = new Job;
    // The test takes a reference of its own and gives it back with rel_ref at the end. The record
    // made from the job is released separately, before that.
    j->get_ref("test");
    j->setNumber(12);
    j->setScheddHost("sched.example.org");
    j->setName("demo");
    j->setCredential(new Credential("dave", 1234, "staff", 50));
    Step* s = new Step;
    s->setNumber(3);
    s->setState(Step::RUNNING);
    s->setFlag(USER_HOLD);
    // A negative image size must reach the record as 0, and the checkpoint directory on the next
    // line must lose its closing slash.
    s->stepVars().imageSize = -5;
    s->stepVars().ckptDir = "/ckpt/";
    s->stepVars().stepFlags |= StepVars::RESTART_ON_SAME_NODES;
    // Two instances of a task that asks for 2 CPUs and 1 MB of memory each,
    // and a third resource that is neither.
    Node* n = new Node;
    Task* t = new Task;
    t->addResourceReq("ConsumableCpus", 2);
    // Written in lower case on purpose, unlike the resource above it: it must still be counted as
    // the step's real memory.
    t->addResourceReq("consumablememory", 1 << 20);
    t->addResourceReq("Licences", 5);
    t->addInstance("exec1", 0);
    t->addInstance("exec1", 1);
    n->addTask(t);
    s->addNode(n);
    j->addStep(s);
    _wqq_job* r = Create_WQQ_JOB(j);
    ASSERT_EQ(r->steps.size(), 1u);
    const _wqq_step* rs = r->steps[0];
    EXPECT_EQ(r->owner, String("dave"));
    EXPECT_EQ(r->unixGroup, String("staff"));
    EXPECT_EQ(rs->scheddHost, String("sched.example.org"));
    EXPECT_EQ(rs->jobNumber, 12);
    EXPECT_EQ(rs->stepNumber, 3);
    EXPECT_EQ(rs->state, 3);
    EXPECT_EQ(rs->imageSize, 0);
    EXPECT_EQ(rs->ckptDir, String("/ckpt"));
    // The library's USER_HOLD has to arrive as the record's own flag bit, which is what the
    // listing functions test.
    EXPECT_TRUE(rs->flags & WQQ_USER_HOLD);
    // Each request is multiplied by the task's instances: 2 CPUs times 2 make 4, and 1 MB times 2
    // makes 2 << 20 bytes. "Licences" goes into neither figure, and virtual memory, which nobody
    // asked for, stays 0.
    EXPECT_EQ(rs->stepCpus, 4);
    EXPECT_EQ(rs->stepRealMemory, 2 << 20);
    EXPECT_EQ(rs->stepVirtualMemory, 0);
    EXPECT_EQ(rs->restartSameNodes, 1);
    EXPECT_EQ(rs->restartFromCkpt, 0);
    const std::string l = output([&] { DisplayStepLong(4, rs, WQQ_PLAIN); });
    EXPECT_NE(l.find("  Restart From Ckpt: no\n Restart Same Nodes: yes\n"), std::string::npos) << l;
    Free_WQQ_JOB(r);
    j->rel_ref("test");
}

// The steps a starting step waits to see preempted come with its record:
// the list, its count in the long listing and the negotiator's wait mark.
TEST_F(WqqTest, PreemptWaitListOfAStartingStep) {
    Job* j = new Job;
    j->get_ref("test");
    j->setNumber(7);
    j->setScheddHost("sched.example.org");
    j->setCredential(new Credential("dave", 1234, "staff", 50));
    Step* waiting = new Step;
    waiting->setNumber(0);
    waiting->setState(Step::IDLE);
    waiting->preemptWaitList.insert(String("sched.example.org.5.0"));
    waiting->preemptWaitList.insert(String("sched.example.org.6.0"));
    j->addStep(waiting);
    // A second step without a list in the same job shows that the count and the wait mark are
    // worked out for each step and do not carry over from the one before.
    Step* free = new Step;
    free->setNumber(1);
    free->setState(Step::IDLE);
    j->addStep(free);
    _wqq_job* r = Create_WQQ_JOB(j);
    ASSERT_EQ(r->steps.size(), 2u);
    const _wqq_step* w = r->steps[0];
    // The record keeps the order of insertion. The count is the length of the list, and the wait
    // mark is set because the list is not empty; the test sets neither itself.
    EXPECT_EQ(w->preemptWaitList, (std::vector<String>{"sched.example.org.5.0", "sched.example.org.6.0"}));
    EXPECT_EQ(w->preemptWaitCount, 2);
    EXPECT_TRUE(w->negotiatorFlags & WQQ_NEG_PREEMPT_WAIT);
    const std::string l = output([&] { DisplayStepLong(4, w, WQQ_PLAIN); });
    EXPECT_NE(l.find(" Preempt Wait Count: 2\n"), std::string::npos) << l;
    const _wqq_step* f = r->steps[1];
    EXPECT_TRUE(f->preemptWaitList.empty());
    EXPECT_EQ(f->preemptWaitCount, 0);
    EXPECT_FALSE(f->negotiatorFlags & WQQ_NEG_PREEMPT_WAIT);
    // The count line is printed for a step that waits for nothing as well, with 0.
    const std::string n = output([&] { DisplayStepLong(4, f, WQQ_PLAIN); });
    EXPECT_NE(n.find(" Preempt Wait Count: 0\n"), std::string::npos) << n;
    Free_WQQ_JOB(r);
    j->rel_ref("test");
}

TEST_F(WqqTest, NegotiatorMessages) {
    _wqq_step* s = step(0, 0);
    job.owner = "erin";
    job.unixGroup = "lab";
    // With no mark set the message is a bare newline, not an empty string.
    EXPECT_EQ(GetNegotiatorMessage(s), String("\n"));
    // With both limits marked only the user's message is given; the group's limit adds no second
    // line.
    s->negotiatorFlags = WQQ_NEG_USER_LIMIT | WQQ_NEG_GROUP_LIMIT;
    EXPECT_EQ(GetNegotiatorMessage(s), String("User = erin has reached the maximum number jobs allowed running.\n"));
    // A Not Queued step with the queued-limit mark gets a text that names user and group together,
    // taken from the owner and unixGroup set above.
    s->state = 19;
    s->negotiatorFlags = WQQ_NEG_QUEUED_LIMIT;
    EXPECT_EQ(GetNegotiatorMessage(s),
              String("User = erin or Group = lab has reached the maximum number jobs allowed in the queue.\n"));
}

TEST_F(WqqTest, AStepsMessageFollowsTheNegotiatorMessagesOnlyWhenThereIsOne) {
    _wqq_step* s = step(0, 0);
    const std::string none = output([&] { DisplayStepLong(4, s, WQQ_PLAIN); });
    EXPECT_EQ(none.find("Step Messages:"), std::string::npos) << none;
    // The message brings its own newline, and the listing must not add another one.
    s->message = "The job step is a checkpoint job.\n";
    const std::string shown = output([&] { DisplayStepLong(4, s, WQQ_PLAIN); });
    // The position serves the next check: the step's message has to begin exactly where the
    // negotiator's line ends, with nothing between them.
    const size_t neg = shown.find("Negotiator Messages: \n");
    ASSERT_NE(neg, std::string::npos) << shown;
    EXPECT_EQ(shown.find("      Step Messages: The job step is a checkpoint job.\n"),
              neg + std::string("Negotiator Messages: \n").size())
        << shown;
}

TEST(WqqDuration, HoursMinutesSecondsAndDays) {
    const struct {
        long long seconds;
        const char* text;
    } cases[] = {
        {0, "00:00:00"},       {1, "00:00:01"},
        {59, "00:00:59"},      {61, "00:01:01"},
        {3600, "01:00:00"},    {86399, "23:59:59"},
        {86400, "1+00:00:00"}, {93784, "1+02:03:04"},
        {-5, "00:00:00"},      {864000000, "10000+00:00:00"},
    };
    // Days appear only from 86400 seconds on. 93784 is one day and 7384 seconds, which are 2
    // hours, 3 minutes and 4 seconds. A negative duration reads as zero, and the number of days
    // may grow beyond its usual width.
    for (const auto& c : cases) EXPECT_EQ(cmdtext::durationText(c.seconds), c.text) << c.seconds;
}

// A library step that ran on one machine: its usage totals, the machine,
// and adapter usages of two task instances on it.
class WqqUsageTest : public WqqTest {
protected:
    // Fills the 14 counters with consecutive numbers from `base`, so that two counters exchanged
    // on the way to the listing would show up as wrong values.
    static Rusage usage(long user, long userUs, long system, long systemUs, long base) {
        Rusage r;
        r.usage.ru_utime = {user, userUs};
        r.usage.ru_stime = {system, systemUs};
        // The order is the one in which the detail block prints the counters. The expected lines
        // rely on it, so both must change together.
        long* counters[14] = {&r.usage.ru_maxrss,  &r.usage.ru_ixrss,  &r.usage.ru_idrss,  &r.usage.ru_isrss,
                              &r.usage.ru_minflt,  &r.usage.ru_majflt, &r.usage.ru_nswap,  &r.usage.ru_inblock,
                              &r.usage.ru_oublock, &r.usage.ru_msgsnd, &r.usage.ru_msgrcv, &r.usage.ru_nsignals,
                              &r.usage.ru_nvcsw,   &r.usage.ru_nivcsw};
        for (int i = 0; i < 14; ++i) *counters[i] = base + i;
        return r;
    }

    // Builds a Completed step on exec1 with two adapter usages of `adapterMemory` bytes each. The
    // job comes with one reference taken, which the caller gives back with rel_ref.
    Job* libraryJob(bool ran, long long adapterMemory = 0) {
        Job* j = new Job;
        j->get_ref("test");
        j->setNumber(4);
        j->setScheddHost("sched.example.org");
        j->setCredential(new Credential("dave", 1234, "staff", 50));
        Step* s = new Step;
        s->setNumber(0);
        s->setState(Step::COMPLETED);
        s->stepVars().jobClass = "small";
        WqMachine* m = Machine::get_machine("exec1.example.org");
        m->set_speed(1.5);
        s->addMachine(m);
        Node* n = new Node;
        UiLink* link = n->addMachine(m);
        for (int i = 0; i < 2; ++i) {
            auto* a = new WqAdapterUsage;
            a->instance = i;
            a->window_memory = adapterMemory;
            // The usage record belongs to the link between node and machine, not to the machine,
            // so it has to be reached through the link that addMachine returned.
            MachineUsageList::attribute(link)->addAdapter(a);
        }
        s->addNode(n);
        // When `ran` is false both totals stay as a new Step has them, and the step then counts as
        // one without usage.
        if (ran) {
            s->usageTotal = usage(2, 700000, 0, 400000, 100);
            s->starterUsageTotal = usage(0, 5000, 0, 999999, 10);
        }
        j->addStep(s);
        return j;
    }

    // The lines of `text` from the one that begins with `from`.
    static std::vector<std::string> linesFrom(const std::string& text, const std::string& from) {
        std::vector<std::string> out;
        std::istringstream in(text);
        // Once the first matching line is found all later lines are kept, whatever they begin
        // with. Without a match the result is empty.
        bool on = false;
        for (std::string l; std::getline(in, l);) {
            on = on || l.rfind(from, 0) == 0;
            if (on) out.push_back(l);
        }
        return out;
    }
};

TEST_F(WqqUsageTest, DetailLinesOfAStepThatRanLineByLine) {
    Job* j = libraryJob(true);
    _wqq_job* r = Create_WQQ_JOB(j);
    ASSERT_EQ(r->steps.size(), 1u);
    const _wqq_step* s = r->steps[0];
    ASSERT_TRUE(s->usage.has_value());
    EXPECT_EQ(s->usage->runningHost, String("exec1.example.org"));
    // The step's processes: 2.7 s user and 0.4 s system make 3 whole seconds.
    EXPECT_EQ(jobCpuText(s), "00:00:03");

    const std::string x = output([&] { DisplayStepLong(4, s, WQQ_SCHEDD); });
    // The starter's counters run from 10 to 23 and the step's from 100 to 113, as usage() filled
    // them. The step's times add up to 2.7 + 0.4 = 3.1 seconds.
    const std::vector<std::string> want = {
        "--------------- Detail for sched.example.org.4.0 ---------------",
        "       Running Host: exec1.example.org",
        "      Machine Speed: 1.500000",
        "  Starter User Time: 00:00:00.005000",
        "Starter System Time: 00:00:00.999999",
        // 0.005 + 0.999999 carries one second.
        " Starter Total Time: 00:00:01.004999",
        "     Starter maxrss: 10",
        "      Starter ixrss: 11",
        "      Starter idrss: 12",
        "      Starter isrss: 13",
        "     Starter minflt: 14",
        "     Starter majflt: 15",
        "      Starter nswap: 16",
        "    Starter inblock: 17",
        "    Starter oublock: 18",
        "     Starter msgsnd: 19",
        "     Starter msgrcv: 20",
        "   Starter nsignals: 21",
        "      Starter nvcsw: 22",
        "     Starter nivcsw: 23",
        "     Step User Time: 00:00:02.700000",
        "   Step System Time: 00:00:00.400000",
        "    Step Total Time: 00:00:03.100000",
        "        Step maxrss: 100",
        "         Step ixrss: 101",
        "         Step idrss: 102",
        "         Step isrss: 103",
        "        Step minflt: 104",
        "        Step majflt: 105",
        "         Step nswap: 106",
        "       Step inblock: 107",
        "       Step oublock: 108",
        "        Step msgsnd: 109",
        "        Step msgrcv: 110",
        "      Step nsignals: 111",
        "         Step nvcsw: 112",
        "        Step nivcsw: 113",
    };
    // A serial step: the detail block ends the step's lines.
    EXPECT_EQ(linesFrom(x, "---------------"), want) << x;
    // Without -x the long listing has no detail block.
    const std::string plain = output([&] { DisplayStepLong(4, s, WQQ_PLAIN); });
    EXPECT_EQ(plain.find("Detail for"), std::string::npos) << plain;
    // The text is cut off before the detail block, so the adapter memory line has to stand ahead
    // of it.
    EXPECT_EQ(x.substr(0, x.find("--------------- Detail")).find("Step Adapter Memory: 0 b (0 bytes)\n"),
              x.find("Step Adapter Memory:"))
        << x;
    Free_WQQ_JOB(r);
    j->rel_ref("test");
}

TEST_F(WqqUsageTest, AStepWithoutUsageHasNoRecordAndNoDetail) {
    Job* j = libraryJob(false);
    _wqq_job* r = Create_WQQ_JOB(j);
    const _wqq_step* s = r->steps[0];
    EXPECT_FALSE(s->usage.has_value());
    // The words fill the 13 characters of the job CPU column exactly.
    EXPECT_EQ(jobCpuText(s), "none recorded");
    const std::string x = output([&] { DisplayStepLong(4, s, WQQ_SCHEDD); });
    EXPECT_EQ(x.find("Detail for"), std::string::npos) << x;
    Free_WQQ_JOB(r);
    j->rel_ref("test");
}

TEST_F(WqqUsageTest, JobCpuColumnOfTheScheddRows) {
    Job* j = libraryJob(true);
    _wqq_job* r = Create_WQQ_JOB(j);
    r->owner = "dave";
    r->queueDate = 86400 * 365;
    const std::string out = output([&] { DisplayStepStandard(4, r->steps[0], WQQ_SCHEDD); });
    // The rows for the schedule daemon have an identifier column of 17 characters, not 24, and end
    // with the CPU time padded to 13.
    EXPECT_EQ(out, "sched.4.0         dave       1/1  00:00 C  50  small               00:00:03     \n");
    // A duration longer than the column is cut to its 13 characters.
    _wqq_step* s = r->steps[0];
    // With the fractions 0.7 and 0.4 carried this is 2000000001 seconds: 23148 days and 12801
    // seconds, or 23148+03:33:21. That is 14 characters, so the last digit is dropped.
    s->usage->step.userSeconds = 2000000000;
    EXPECT_EQ(jobCpuText(s), "23148+03:33:2");
    Free_WQQ_JOB(r);
    j->rel_ref("test");
}

// Step Adapter Memory: what the adapter usages of the step's nodes hold;
// 0 for usages that hold none (IP mode).
TEST_F(WqqUsageTest, StepAdapterMemoryIsWhatItsAdapterUsagesHold) {
    for (long long each : {0LL, 3LL << 20}) {
        Job* j = libraryJob(true, each);
        _wqq_job* r = Create_WQQ_JOB(j);
        // libraryJob gives the step two adapter usages, so the total is twice one of them: 2 x 3
        // MB = 6291456 bytes.
        EXPECT_EQ(r->steps[0]->stepAdapterMemory, 2 * each);
        const std::string out = output([&] { DisplayStepLong(4, r->steps[0], WQQ_PLAIN); });
        const std::string want =
            each ? "Step Adapter Memory: 6.000 mb (6291456 bytes)\n" : "Step Adapter Memory: 0 b (0 bytes)\n";
        EXPECT_NE(out.find(want), std::string::npos) << out;
        Free_WQQ_JOB(r);
        j->rel_ref("test");
    }
}

// On a query answer (receiver kind 1) the step's usage travels when it has
// some, and the adapter usage's memory when not 0; an answer without them,
// as an older daemon writes it, decodes to a step without usage.
TEST_F(WqqUsageTest, UsageOnTheQueryWire) {
    constexpr unsigned kAnswer = 0x3100001Fu;
    Job* ran = libraryJob(true, 1 << 20);
    // This job has neither usage nor adapter memory, so both optional parts are left out of its
    // answer.
    Job* idle = libraryJob(false);
    Step* rs = ran->step(0);
    Step* is = idle->step(0);
    Step* back = dynamic_cast<Step*>(xdrtest::decode(xdrtest::encode(*rs, kAnswer)));
    ASSERT_NE(back, nullptr);
    // A decoded step is given a reference before it is used and released through rel_ref, as the
    // test's other library objects are.
    back->get_ref("test");
    EXPECT_TRUE(back->usageTotal == rs->usageTotal);
    EXPECT_TRUE(back->starterUsageTotal == rs->starterUsageTotal);
    ASSERT_EQ(back->nodes().size(), 1);
    // A null link starts the walk at the first machine. The ASSERT matters because attribute() is
    // then called on the link that next() has set.
    UiLink* c = nullptr;
    ASSERT_NE(back->nodes()[0]->machines().next(c), nullptr);
    NodeMachineUsage* u = MachineUsageList::attribute(c);
    ASSERT_EQ(u->adapters().size(), 2);
    EXPECT_EQ(u->adapters()[0]->window_memory, 1 << 20);
    back->rel_ref("test");
    // Without usage none of it is written: shorter than the step that ran,
    // and read back as a step without usage.
    const std::vector<char> none = xdrtest::encode(*is, kAnswer);
    // The two jobs are built alike apart from the usage and the adapter memory, so the difference
    // in length comes from these parts.
    EXPECT_LT(none.size(), xdrtest::encode(*rs, kAnswer).size());
    Step* old = dynamic_cast<Step*>(xdrtest::decode(none));
    ASSERT_NE(old, nullptr);
    old->get_ref("test");
    EXPECT_FALSE(old->hasUsage());
    old->rel_ref("test");
    // The store and the history still get the totals, usage or not.
    EXPECT_GT(xdrtest::encode(*is, 0x26000000u).size(), none.size());
    ran->rel_ref("test");
    idle->rel_ref("test");
}

// The job's cluster files: each named once, in the order the steps gave
// them; on the wire only for a job that names some; listed after the
// step's adapter memory.
TEST_F(WqqUsageTest, ClusterFilesOfTheJob) {
    Job* j = libraryJob(false);
    Vector<String> in, out;
    in.insert("/tmp/a,/r/a");
    in.insert("/tmp/b,/r/b");
    out.insert("/tmp/o,/r/o");
    // Encoded before the files are added, so that these bytes can stand for an answer without
    // cluster files when they are decoded further down.
    const std::vector<char> without = xdrtest::encode(*j, 0x3100001Fu);
    j->addClusterFiles(in, out);
    // The lengths checked next must stay at 2 and 1: names already held are not added again, and
    // the empty output list takes nothing away.
    j->addClusterFiles(in, Vector<String>());  // a second step naming the same files
    ASSERT_EQ(j->clusterInputFiles.size(), 2);
    ASSERT_EQ(j->clusterOutputFiles.size(), 1);
    // The lists must survive under the flag of a query answer and under the one used for the store
    // and the history.
    for (unsigned flag : {0x3100001Fu, 0x26000000u}) {
        Job* back = dynamic_cast<Job*>(xdrtest::decode(xdrtest::encode(*j, flag)));
        ASSERT_NE(back, nullptr) << std::hex << flag;
        back->get_ref("test");
        ASSERT_EQ(back->clusterInputFiles.size(), 2) << std::hex << flag;
        EXPECT_EQ(back->clusterInputFiles[1], String("/tmp/b,/r/b"));
        ASSERT_EQ(back->clusterOutputFiles.size(), 1);
        EXPECT_EQ(back->clusterOutputFiles[0], String("/tmp/o,/r/o"));
        back->rel_ref("test");
    }
    Job* plain = dynamic_cast<Job*>(xdrtest::decode(without));
    ASSERT_NE(plain, nullptr);
    plain->get_ref("test");
    EXPECT_EQ(plain->clusterInputFiles.size(), 0);
    plain->rel_ref("test");

    _wqq_job* r = Create_WQQ_JOB(j);
    const std::string listing = output([&] { DisplayStepLong(4, r->steps[0], WQQ_PLAIN); });
    // Searched as one piece, which proves that the four lines follow each other directly, inputs
    // before outputs and each in the order it was added.
    EXPECT_NE(listing.find("Step Adapter Memory: 0 b (0 bytes)\n"
                           " Cluster Input File: /tmp/a,/r/a\n"
                           " Cluster Input File: /tmp/b,/r/b\n"
                           "Cluster Output File: /tmp/o,/r/o\n"),
              std::string::npos)
        << listing;
    Free_WQQ_JOB(r);
    // A job without cluster files lists none.
    Job* none = libraryJob(false);
    r = Create_WQQ_JOB(none);
    const std::string bare = output([&] { DisplayStepLong(4, r->steps[0], WQQ_PLAIN); });
    EXPECT_EQ(bare.find("Cluster Input File"), std::string::npos) << bare;
    EXPECT_EQ(bare.find("Cluster Output File"), std::string::npos) << bare;
    Free_WQQ_JOB(r);
    none->rel_ref("test");
    j->rel_ref("test");
}

TEST(WqqTexts, AdapterRecordsInstancesAndRequirements) {
    // A new adapter record prints as IP mode, window -1, shared and without memory. The tests
    // change only the members that should differ from this.
    _wqq_adapter ip;
    ip.name = "en0", ip.protocol = "MPI";
    _wqq_adapter us = ip;
    // The memory is held in bytes and printed in megabytes, so 64 << 20 comes out as 64M.
    us.name = "sn0", us.ipMode = 0, us.window = 3, us.exclusive = 1, us.memory = 64LL << 20;
    _wqq_adapter wide = ip;
    wide.name = std::string(200, 'a').c_str();
    EXPECT_STREQ(FormatAdapterRecord(&ip), "(en0,MPI,IP,-1,Shared,0M)");
    EXPECT_STREQ(FormatAdapterRecord(&us), "(sn0,MPI,US,3,Not Shared,64M)");
    EXPECT_STREQ(FormatAdapterRecord(nullptr), "");
    const std::string cut = FormatAdapterRecord(&wide);
    // A record that is too long is cut to 127 characters in all: the bracket, 122 letters of the
    // name and "...)". The closing bracket is kept so that the text still ends like a record.
    EXPECT_EQ(cut, "(" + std::string(122, 'a') + "...)");

    std::string list = "x";
    // The list is appended to what the string already holds, and commas stand only between the
    // adapters.
    FormatAdapterList({ip, us}, list);
    EXPECT_EQ(list, "x(en0,MPI,IP,-1,Shared,0M),(sn0,MPI,US,3,Not Shared,64M)");
    // The string is emptied first and then passed on by reference. Each CPU gets a comma in front
    // of it, the first one too, because the numbers follow the instance number in the full text.
    FormatCpuList({0, 3}, list = "");
    EXPECT_EQ(list, ",0,3");

    struct Case {
        std::string machine;
        int number;
        std::vector<_wqq_adapter> adapters;
        std::vector<int> cpus;
        std::string text;
    };
    // The machine loses its domain and may take 48 characters: exactly 48 stay whole, while 60
    // become 47 and "-". An empty name reads "null". The adapters follow after a second colon and
    // the CPUs after commas.
    const Case cases[] = {
        {"exec1.example.org", 2, {}, {0, 3}, "exec1:2,0,3"},
        {"", 0, {}, {}, "null:0"},
        {std::string(60, 'm'), 1, {}, {}, std::string(47, 'm') + "-:1"},
        {std::string(48, 'm'), 1, {}, {}, std::string(48, 'm') + ":1"},
        {"exec2", 1, {ip, us}, {5}, "exec2:1:(en0,MPI,IP,-1,Shared,0M),(sn0,MPI,US,3,Not Shared,64M),5"},
    };
    for (const Case& c : cases) {
        _wqq_task_inst inst;
        inst.machine = c.machine.c_str();
        inst.number = c.number;
        inst.adapters = c.adapters;
        inst.cpus = c.cpus;
        EXPECT_EQ(FormatTaskInstance(&inst), c.text) << c.machine;
    }
    // Adapters that would fill the buffer are left out, whole.
    _wqq_task_inst many;
    many.machine = "exec3";
    // One such adapter takes 29 characters and a comma, so twenty would need about 600, more than
    // the 512 of the limit. The closing bracket at the end shows that the last one kept was not
    // cut.
    many.adapters.assign(20, us);
    const std::string m = FormatTaskInstance(&many);
    EXPECT_LT(m.size(), 512u);
    EXPECT_EQ(m.back(), ')');

    AdapterReq req("sn_all", "MPI", AdapterReq::NOT_SHARED, AdapterReq::US, AdapterReq::HIGH, 2);
    EXPECT_STREQ(FormatAdapterReqList({req.format(), req.format()}),
                 "(sn_all,MPI,not_shared,US,HIGH,instances=2),(sn_all,MPI,not_shared,US,HIGH,instances=2)");
    // Thirty requirements of 43 characters with their commas would make 1319. Unlike the adapters
    // of an instance, this list is cut in the middle of an entry and closed with "...)", at 1023
    // characters.
    const std::string longList = FormatAdapterReqList(std::vector<String>(30, req.format()));
    EXPECT_EQ(longList.size(), 1023u);
    EXPECT_EQ(longList.substr(1019), "...)");
    EXPECT_STREQ(FormatAdapterReqList({}), "");
}

// A parallel step's node section from library records: the machine with
// its state (with -x) and adapters, the task with its instance.
TEST_F(WqqUsageTest, NodeSectionOfAParallelStep) {
    Job* j = libraryJob(true, 2LL << 20);
    Step* s = j->step(0);
    // The section with nodes, tasks and allocated hosts is checked on a parallel step; for a
    // serial one the detail block was the last thing printed.
    s->setMode(Step::PARALLEL);
    s->statusOf(Machine::get_machine("exec1.example.org"))->state(Status::SOME_RUNNING);
    s->adapterReqs().insert(
        new AdapterReq("sn_all", "MPI", AdapterReq::SHARED, AdapterReq::US, AdapterReq::AVERAGE, 1));
    Node* n = s->nodes()[0];
    n->setName("n0");
    Task* t = new Task;
    TaskInstance* ti = t->addInstance("exec1.example.org", 0);
    Vector<int> cpus;
    cpus.insert(4);
    ti->setCpus(cpus);
    n->addTask(t);
    UiLink* c = nullptr;
    n->machines().next(c);
    NodeMachineUsage* u = MachineUsageList::attribute(c);
    // Only the first of the two usages is filled in. The second keeps its default values and
    // prints as "(,,IP,-1,Shared,2M)", its memory coming from libraryJob.
    u->adapters()[0]->adapter_name = "sn0";
    u->adapters()[0]->protocol = "MPI";
    u->adapters()[0]->ip_mode = 0;
    u->adapters()[0]->window = 7;
    _wqq_job* r = Create_WQQ_JOB(j);
    const std::string x = output([&] { DisplayStepLong(4, r->steps[0], WQQ_SCHEDD); });
    const std::string plain = output([&] { DisplayStepLong(4, r->steps[0], WQQ_PLAIN); });
    EXPECT_NE(x.find("Adapter Requirement: (sn_all,MPI,shared,US,AVERAGE,instances=1)\n"), std::string::npos) << x;
    const std::string hosts = "(sn0,MPI,US,7,Shared,2M),(,,IP,-1,Shared,2M)";
    EXPECT_NE(x.find("   Allocated Hosts : exec1.example.org:RUNNING:" + hosts + "\n"), std::string::npos) << x;
    // Without -x the place of the machine's state stays empty, but both colons are still printed.
    EXPECT_NE(plain.find("   Allocated Hosts : exec1.example.org::" + hosts + "\n"), std::string::npos) << plain;
    // Instance 0 on CPU 4 gives "exec1:0,4": the machine without its domain, the instance number
    // and then the CPU list.
    EXPECT_NE(x.find("   Task\n   ----\n\n      Num Task Inst: 1\n      Task Instance: exec1:0,4\n"), std::string::npos)
        << x;
    // One of the two adapter usages holds a window; the line is -x only.
    EXPECT_EQ(r->steps[0]->userSpaceWindows, 1);
    EXPECT_NE(x.find(" User Space Windows: 1\n"), std::string::npos) << x;
    EXPECT_EQ(plain.find("User Space Windows"), std::string::npos) << plain;
    Free_WQQ_JOB(r);
    j->rel_ref("test");
}

TEST_F(WqqTest, ConsumableResourceTextOfTheStep) {
    _wqq_step* s = step(0, 0);
    // A step without nodes gives no value at all, which is different from an empty text.
    EXPECT_FALSE(step_consumable_resource_requirements(s).has_value());
    _wqq_node n;
    n.resources = "Licences(2)";
    _wqq_task master, worker;
    // Kind 1 marks the master task, which a parallel step passes over when a task is chosen to
    // speak for the step.
    master.kind = 1;
    master.resources = "ConsumableCpus(1)";
    worker.resources = "ConsumableCpus(4)";
    n.tasks = {master, worker};
    s->nodes.push_back(n);
    // A serial step: the first task; a parallel step: the first that is not
    // the master task.
    EXPECT_EQ(step_consumable_resource_requirements(s), "Licences(2) ConsumableCpus(1)");
    s->type = 1;
    EXPECT_EQ(step_consumable_resource_requirements(s), "Licences(2) ConsumableCpus(4)");
    // Takes the worker away, so only the master is left. A parallel step then has no
    // representative task, and the text is the node's part alone with its separating blank.
    s->nodes[0].tasks.pop_back();
    EXPECT_EQ(representativeTask(s), nullptr);
    EXPECT_EQ(step_consumable_resource_requirements(s), "Licences(2) ");
}

}  // namespace

namespace {

// wqq -w: one start daemon's figures of a step, under the host's name; no
// record prints nothing.
TEST_F(WqqTest, WorkloadFiguresOfOneMachine) {
    auto* r = new WqRxgStat;
    r->get_ref("test");
    r->step = "node1.7.0";
    // More than 32 bits can hold, so a narrower type on the way to the output would change the
    // number.
    r->cpu_total = 5000000000LL;
    r->cpu_snapshot = 12;
    r->memory_snapshot = 4096;
    r->memory_high_water = 8192;
    // Neither call returns -2, so the values 0 and -1 checked below must come from the calls
    // themselves.
    int rc = -2;
    // The head line is the host name given as the first argument. The step's name stored in the
    // record is not printed.
    EXPECT_EQ(output([&] { rc = DisplayRxgStatInfo("node2", r); }),
              "node2:\n"
              "\tResource: CPU\n"
              "\t\tsnapshot: 12\n"
              "\t\ttotal: 5000000000\n"
              "\tResource: Real Memory\n"
              "\t\tsnapshot: 4096\n"
              "\t\thigh water: 8192\n");
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(output([&] { rc = DisplayRxgStatInfo("node2", nullptr); }), "");
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(ProcessJobsForRxgStat(nullptr), -1);
    r->rel_ref("test");
}

// The standard listing read one job at a time prints what the listing of
// the whole answer prints: the heads, the rows in their sorted order, the
// summary; an answer that could not be read prints nothing and leaves the
// heads owed to the next one.
TEST_F(WqqTest, StandardListingReadJobByJobPrintsAsTheWholeAnswer) {
    job.owner = "averyverylongownername";
    job.queueDate = 86400 * 365 + 3600 * 13 + 60 * 7;
    step(0, 0, 0, 5);
    _wqq_step* running = step(1, 3, 0, 9);
    running->machines.push_back(_wqq_mach("exec1.example.org"));
    running->userPriority = -5;
    running->jobClass = "averyverylongclassname";
    step(2, 0, WQQ_USER_HOLD, 1);
    step(3, 99);  // a state no listing knows: left out
    // The listing of the whole answer puts the blank line before the summary with a separate call.
    // The streamed form prints that line and the summary from DisplayStandardRows.
    const std::string whole = output([&] {
        DisplayJobRecords(&job, nullptr, 0, WQQ_STANDARD, WQQ_PLAIN);
        DisplayQueryStatusLines();
        dprintfx(kCmdMsg, 15, 6, "%1$s\n", "");
        DisplaySummary();
    });
    // The first listing has used up the heads and counted its steps, so the second one needs a
    // fresh state to print the same text.
    wqq_state() = WqqState{};
    const std::string streamed = output([&] {
        BeginStandardRows();
        CollectStandardRows(&job, WQQ_PLAIN);
        DisplayStandardRows(WQQ_PLAIN);
    });
    EXPECT_EQ(streamed, whole);
    // The overlong values are cut to their columns, the owner to 10 characters and the class to
    // 12, while the negative priority is printed as it is.
    EXPECT_NE(whole.find("node1.7.1                averyveryl  1/1  13:07 R  -5  averyverylon exec1\n"),
              std::string::npos)
        << whole;

    wqq_state() = WqqState{};
    const std::string failed = output([&] {
        BeginStandardRows();
        CollectStandardRows(&job, WQQ_PLAIN);
        // Ends the listing in place of DisplayStandardRows: the collected rows are dropped, with
        // no heads and no summary printed.
        DiscardStandardRows();
    });
    EXPECT_EQ(failed, "");
    // The state is deliberately not reset before this run. The output equals the whole listing
    // only if the discarded rows left no rows and no counts behind and the heads are still to be
    // printed.
    const std::string next = output([&] {
        BeginStandardRows();
        CollectStandardRows(&job, WQQ_PLAIN);
        DisplayStandardRows(WQQ_PLAIN);
    });
    EXPECT_EQ(next, whole);
}

}  // namespace
