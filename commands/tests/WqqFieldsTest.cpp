// The data filter wqq sends with each query: every listing prints the same
// text from a job that came with only the fields its filter names as from
// the whole job, for steps in every state, held in every way, running on
// machines, with usage, adapter windows and the values each column shows;
// and the filtered job is smaller on the wire.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "WqqListing.h"
#include "WqqRecords.h"
#include "XdrBuffer.h"
#include "common/CmdFrame.h"
#include "model/Context.h"
#include "model/ModelFields.h"
#include "records/Adapter.h"
#include "records/Credential.h"
#include "records/Job.h"
#include "records/Machine.h"
#include "records/Node.h"
#include "records/Status.h"
#include "records/Step.h"
#include "records/StepVars.h"
#include "trans/BodiesQuery.h"

namespace {

// A step of each state, then idle steps held in each way; the running-like
// ones on machines, some with usage.
Job* richJob() {
    Job* j = new Job;
    j->get_ref("test");
    j->setNumber(12);
    j->setName("nightly");
    j->setScheddHost("sched.example.org");
    j->setSubmitHost("submit.example.org");
    j->setQueueTime(1700000000);
    j->setCredential(new Credential("alice", 1001, "staff", 50));
    WqMachine* m1 = Machine::get_machine("exec1.example.org");
    WqMachine* m2 = Machine::get_machine("exec2.example.org");
    struct Held {
        int state;
        unsigned flags;
        int hold;
    };
    std::vector<Held> rows;
    for (int st = 0; st < Step::kStateCount; ++st) rows.push_back({st, 0, StepVars::NO_HOLD});
    for (int st : {0, 15, 17}) {
        rows.push_back({st, USER_HOLD, StepVars::NO_HOLD});
        rows.push_back({st, SYSTEM_HOLD, StepVars::NO_HOLD});
        rows.push_back({st, USER_HOLD | SYSTEM_HOLD, StepVars::NO_HOLD});
        rows.push_back({st, MOVE_JOB_HOLD, StepVars::NO_HOLD});
        rows.push_back({st, USER_HOLD | MOVE_JOB_HOLD, StepVars::NO_HOLD});
        rows.push_back({st, 0, StepVars::USER_HOLD});
        rows.push_back({st, 0, StepVars::SYSTEM_HOLD});
        rows.push_back({st, 0, StepVars::USERSYS_HOLD});
    }
    rows.push_back({0, CLASS_MAXJOBS | INTERACTIVE, StepVars::NO_HOLD});
    for (size_t i = 0; i < rows.size(); ++i) {
        const int n = static_cast<int>(i);
        auto* s = new Step;
        s->setNumber(n);
        s->setName(String(("step" + std::to_string(n)).c_str()));
        s->setState(rows[i].state);
        s->setFlags(rows[i].flags);
        s->setMode(n % 4);
        s->sharing = n % 5;
        s->prio = 10 + n;
        s->q_sysprio = (n * 37) % 11 - 5;  // ties and order both
        s->sysprio = n;
        s->dispatchTime = n % 3 ? 1700000100 + n : 0;
        s->completionDate = 1700000900 + n;
        s->completionCode = n;
        s->reservationId = n % 2 ? String("sched.example.org.4.r") : String();
        s->message = n % 6 == 0 ? String("not run here") : String();
        StepVars& v = s->stepVars();
        v.jobClass = n % 2 ? "small" : "large_class_name";
        v.group = "crew";
        v.account = "acct7";
        v.userPriority = 40 + n;
        v.imageSize = 1000 + n;
        v.startDate = n % 4 ? 1700005000 + n : 0;
        v.hold = rows[i].hold;
        v.comment = "a comment";
        v.checkpoint = n % 6;
        if (Step::isOnMachines(rows[i].state) || n % 7 == 0) {
            s->addMachine(m1);
            if (n % 2) s->addMachine(m2);
        }
        if (n % 5 == 1) {
            Rusage r;
            r.usage.ru_utime = {3 + n, 200000};
            r.usage.ru_stime = {1, 900000};
            s->usageTotal = r;
            if (n % 2) s->starterUsageTotal = r;
        }
        auto* node = new Node;
        node->setName("n0");
        UiLink* link = node->addMachine(m1);
        auto* a = new WqAdapterUsage;
        a->window = n % 3 == 0 ? -1 : n;
        a->window_memory = 1 << 20;
        MachineUsageList::attribute(link)->addAdapter(a);
        s->addNode(node);
        j->addStep(s);
    }
    return j;
}

// The job as the daemons answer a query: under the answer's route flag and
// with `fields` as the request's data filter (none: every field).
std::vector<char> answered(Job* j, const std::vector<WQ_Specification>& fields) {
    std::vector<int> numbers(fields.begin(), fields.end());
    const FieldFilter filter(numbers);
    xdrtest::EncodeBuffer buf(1 << 22);
    StreamRoute route(buf.stream(), wq::kQueryJobsRouteFlag);
    FieldFilterScope only(buf.stream(), &filter);
    EXPECT_EQ(static_cast<Element*>(j)->route(buf.stream()), 1);
    return buf.bytes();
}

Job* readBack(const std::vector<char>& bytes) {
    Job* j = dynamic_cast<Job*>(xdrtest::decode(bytes));
    if (j) j->get_ref("test");
    return j;
}

class WqqFields : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The listing suite of this program may have made the frame's
        // printers already: they live as long as the process, made once.
        static const bool ready = [] {
            setenv("TZ", "UTC", 1);
            tzset();
            if (!cmd_printers().out) cmd_init("wqq", kCmdOut | kCmdErr);
            return true;
        }();
        (void)ready;
    }

    // What the listing prints of `j`, from a fresh start.
    std::string listing(Job* j, int form, int kind, const std::vector<int>& codes) {
        wqq_state() = WqqState{};
        testing::internal::CaptureStdout();
        DisplayJobInfo(nullptr, j, 1, codes.data(), static_cast<int>(codes.size()), form, kind);
        return testing::internal::GetCapturedStdout();
    }
};

TEST_F(WqqFields, EveryListingPrintsTheSameFromTheFieldsItAsksFor) {
    int categoryCount = 0;
    const WqqCategory* categories = wqq_categories(&categoryCount);
    std::vector<int> all;
    for (int i = 0; i < categoryCount; ++i) all.push_back(categories[i].code);
    struct Case {
        const char* name;
        int form;
        int kind;
        std::vector<int> codes;
    };
    const std::vector<Case> cases = {
        {"standard", WQQ_STANDARD, WQQ_PLAIN, {}},
        {"standard -x", WQQ_STANDARD, WQQ_SCHEDD, {}},
        {"long", WQQ_LONG, WQQ_PLAIN, {}},
        {"long -x", WQQ_LONG, WQQ_SCHEDD, {}},
        {"-f every category", WQQ_CUSTOM, WQQ_PLAIN, all},
        {"-r every category", WQQ_RAW, WQQ_PLAIN, all},
        {"-f owner, state", WQQ_CUSTOM, WQQ_PLAIN, {0x8, 0x10}},
        {"-r id, running on", WQQ_RAW, WQQ_PLAIN, {0x4, 0x100000}},
        {"-f windows, machines", WQQ_CUSTOM, WQQ_PLAIN, {0x8000, 0x4000}},
        {"-r priority, class, queue date", WQQ_RAW, WQQ_PLAIN, {0x800, 0x10000, 0x20}},
    };
    Job* job = richJob();
    const std::vector<char> whole = answered(job, {});
    Job* full = readBack(whole);
    ASSERT_NE(full, nullptr);
    for (const Case& c : cases) {
        const std::vector<WQ_Specification> fields =
            wqq_listing_fields(c.form, c.kind, c.codes.data(), static_cast<int>(c.codes.size()));
        // The long listing prints everything: it asks for every field.
        EXPECT_EQ(fields.empty(), c.form == WQQ_LONG) << c.name;
        const std::vector<char> bytes = answered(job, fields);
        if (c.form != WQQ_LONG) {
            EXPECT_LT(bytes.size() * 2, whole.size()) << c.name;
        }
        Job* filtered = readBack(bytes);
        ASSERT_NE(filtered, nullptr) << c.name;
        const std::string want = listing(full, c.form, c.kind, c.codes);
        // Every step is shown (a row each at least).
        EXPECT_GE(std::count(want.begin(), want.end(), '\n'), job->stepCount()) << c.name;
        EXPECT_EQ(listing(filtered, c.form, c.kind, c.codes), want) << c.name;
        filtered->rel_ref("test");
    }
    full->rel_ref("test");
    job->rel_ref("test");
}

// The standard listing's list begins with the listing's own fifteen, in
// their order; the job it brings has none of what no column reads.
TEST_F(WqqFields, TheStandardListingAsksForItsFifteenFirstAndNothingElseArrives) {
    const std::vector<WQ_Specification> fields = wqq_listing_fields(WQQ_STANDARD, WQQ_PLAIN);
    ASSERT_GE(fields.size(), std::size(WQ_JOB_LISTING_FIELDS));
    for (size_t i = 0; i < std::size(WQ_JOB_LISTING_FIELDS); ++i) EXPECT_EQ(fields[i], WQ_JOB_LISTING_FIELDS[i]) << i;
    Job* job = richJob();
    Job* back = readBack(answered(job, fields));
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->id(), String("sched.example.org.12"));
    EXPECT_STREQ(back->submitHost().c_str(), "");
    ASSERT_EQ(back->stepCount(), job->stepCount());
    for (int i = 0; i < job->stepCount(); ++i) {
        Step* s = back->step(i);
        EXPECT_EQ(s->id(), job->step(i)->id()) << i;
        EXPECT_EQ(s->state(), job->step(i)->state()) << i;
        EXPECT_STREQ(s->stepVars().comment.c_str(), "") << i;
        EXPECT_STREQ(s->stepVars().group.c_str(), "") << i;
        EXPECT_EQ(s->completionCode, 0) << i;
        EXPECT_EQ(s->machineCount(), job->step(i)->machineCount()) << i;
    }
    back->rel_ref("test");
    job->rel_ref("test");
}

// wqq -w reads the running steps' identifiers and machines; wqq -s, when it
// gathers the names of the active steps, the standard listing's fifteen.
TEST_F(WqqFields, WorkloadAndAnalysisReadWhatTheirListsBring) {
    Job* job = richJob();
    std::vector<WQ_Specification> fifteen(std::begin(WQ_JOB_LISTING_FIELDS), std::end(WQ_JOB_LISTING_FIELDS));
    for (const std::vector<WQ_Specification>& fields : {wqq_workload_fields(), fifteen}) {
        Job* back = readBack(answered(job, fields));
        ASSERT_NE(back, nullptr);
        _wqq_job* want = Create_WQQ_JOB(job);
        _wqq_job* got = Create_WQQ_JOB(back);
        ASSERT_EQ(got->steps.size(), want->steps.size());
        for (size_t i = 0; i < want->steps.size(); ++i) {
            const _wqq_step* w = want->steps[i];
            const _wqq_step* g = got->steps[i];
            EXPECT_EQ(g->scheddHost, w->scheddHost) << i;
            EXPECT_EQ(g->jobNumber, w->jobNumber) << i;
            EXPECT_EQ(g->stepNumber, w->stepNumber) << i;
            EXPECT_EQ(g->state, w->state) << i;
        }
        for (int i = 0; i < job->stepCount() && fields.size() == 3; ++i) {
            UiLink* a = nullptr;
            UiLink* b = nullptr;
            WqMachine* m = nullptr;
            while ((m = job->step(i)->machineList().next(a)) != nullptr)
                EXPECT_EQ(back->step(i)->machineList().next(b), m) << i;
            EXPECT_EQ(back->step(i)->machineList().next(b), nullptr) << i;
        }
        Free_WQQ_JOB(want);
        Free_WQQ_JOB(got);
        back->rel_ref("test");
    }
    job->rel_ref("test");
}

}  // namespace
