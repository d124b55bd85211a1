// The preempt call's own checks, made before anything is sent, and the
// method words of the preempt command.
#include <gtest/gtest.h>

#include <string>

#include "api/WqError.h"
#include "api/WqPreempt.h"
#include "api/WqQuery.h"
#include "records/CmdParms.h"

namespace {

// The table checks both directions, word to method and method to name. The last three rows
// therefore also check that the name of -1 is UNKNOWN, and "SU" shows that words are matched by
// case.
TEST(PreemptMethods, EachWordNamesItsMethodAndAnyOtherIsNegative) {
    struct Case {
        const char* word;
        int method;
        const char* name;
    } cases[] = {
        {"su", PREEMPT_SUSPEND, "SUSPEND"},
        {"vc", PREEMPT_VACATE, "VACATE"},
        {"rm", PREEMPT_REMOVE, "REMOVE"},
        {"sh", PREEMPT_SYSTEM_HOLD, "SYSTEM_HOLD"},
        {"uh", PREEMPT_USER_HOLD, "USER_HOLD"},
        {"xx", -1, "UNKNOWN"},
        {"", -1, "UNKNOWN"},
        {"SU", -1, "UNKNOWN"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.word);
        EXPECT_EQ(preemptMethodEnum(k.word), k.method);
        EXPECT_STREQ(preemptMethodName(k.method), k.name);
    }
    // A null word is answered like an unknown one.
    EXPECT_EQ(preemptMethodEnum(nullptr), -1);
}

TEST(PreemptCall, BadArgumentsAreRefusedBeforeAnythingIsSentAndLeaveAMessage) {
    char job[] = "node1.1.0";
    char* jobs[] = {job, nullptr};
    // This request names a job and is used with the wrong version, so that row is refused for its
    // version; the other two rows have the right version and lack a request.
    WQ_PREEMPT_PARAM good{0, -1, nullptr, nullptr, jobs};
    WQ_PREEMPT_PARAM* one[] = {&good, nullptr};
    WQ_PREEMPT_PARAM* none[] = {nullptr};
    struct Case {
        const char* what;
        int version;
        WQ_PREEMPT_PARAM** list;
        const char* text;
    } cases[] = {
        {"version", 320, one, "interface version 320 is not supported"},
        {"no request", kWqPreemptVersion, none, "no request was given"},
        {"null list", kWqPreemptVersion, nullptr, "no request was given"},
    };
    // A list that is null and one whose first entry is null get the same text.
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        int error = 0;
        // The result and *error must agree, both -3.
        EXPECT_EQ(wq_preempt_jobs(k.version, &error, k.list), -3);
        EXPECT_EQ(error, -3);
        // This call has no parameter for an error object: the message is fetched with
        // wq_last_error, and the test does not delete it.
        const WqError* e = wq_last_error();
        ASSERT_NE(e, nullptr);
        EXPECT_NE(std::string(e->text().c_str()).find(k.text), std::string::npos) << e->text().c_str();
    }
}

}  // namespace
