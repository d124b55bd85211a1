// A step's usage totals: the sum of what its machines' statuses report,
// summed afresh each time; they travel to the job queue and the history
// file only.
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "XdrBuffer.h"
#include "model/Element.h"
#include "records/Machine.h"
#include "records/Status.h"
#include "records/Step.h"
#include "xdr/WqStream.h"

namespace {

Rusage usage(long user, long system, long maxrss, long faults) {
    Rusage r;
    r.usage.ru_utime.tv_sec = user;
    r.usage.ru_utime.tv_usec = 600000;
    r.usage.ru_stime.tv_sec = system;
    r.usage.ru_maxrss = maxrss;
    r.usage.ru_minflt = faults;
    return r;
}

std::vector<char> encode(Step& s, unsigned flag) {
    return xdrtest::encode(s, flag);
}

Step* decode(std::vector<char> bytes, unsigned) {
    return dynamic_cast<Step*>(xdrtest::decode(std::move(bytes)));
}

TEST(StepUsage, TheTotalsAreTheMachinesUsageSummedAfresh) {
    Step* s = Step::_allocFcn();
    s->get_ref("test");
    const char* names[] = {"usage-a", "usage-b", "usage-c"};
    for (int i = 0; i < 3; ++i) {
        Status* st = s->addMachine(Machine::get_machine(names[i]));
        st->setRusage(usage(i + 1, 1, 1000 * (i + 1), 10));
        st->setStarterRusage(usage(0, 0, 500, 1));
    }
    s->recalcUsageTotal();
    s->recalcUsageTotal();  // a second round does not count the first again
    const struct rusage& t = s->usageTotal.get().usage;
    EXPECT_EQ(t.ru_utime.tv_sec, 1 + 2 + 3 + 1);  // three times 0.6 s carried
    EXPECT_EQ(t.ru_utime.tv_usec, 800000);
    EXPECT_EQ(t.ru_stime.tv_sec, 3);
    EXPECT_EQ(t.ru_maxrss, 3000);  // the largest, not a sum
    EXPECT_EQ(t.ru_minflt, 30);
    EXPECT_EQ(s->starterUsageTotal.get().usage.ru_minflt, 3);

    // A machine whose usage grew: the next round shows the new sum.
    s->statusOf(Machine::get_machine("usage-c"))->setRusage(usage(10, 1, 1000, 10));
    s->recalcUsageTotal();
    EXPECT_EQ(s->usageTotal.get().usage.ru_utime.tv_sec, 1 + 2 + 10 + 1);
    s->rel_ref("test");
}

TEST(StepUsage, TheTotalsGoToTheJobQueueAndTheHistoryAndNowhereElse) {
    Step* s = Step::_allocFcn();
    s->get_ref("test");
    s->setId("usage.1.0");
    s->usageTotal = usage(7, 2, 900, 5);
    s->starterUsageTotal = usage(1, 0, 100, 2);
    for (unsigned flag : {0x26000000u, 0x27000000u}) {
        Step* back = decode(encode(*s, flag), flag);
        ASSERT_NE(back, nullptr) << std::hex << flag;
        EXPECT_TRUE(back->usageTotal == s->usageTotal) << std::hex << flag;
        EXPECT_TRUE(back->starterUsageTotal == s->starterUsageTotal) << std::hex << flag;
        back->get_ref("test");
        back->rel_ref("test");
    }
    // A start daemon's copy of the step carries none: it reports usage, it
    // is not told it.
    Step* plain = Step::_allocFcn();
    plain->get_ref("test");
    plain->setId("usage.1.0");
    EXPECT_EQ(encode(*s, 0x24000003u), encode(*plain, 0x24000003u));
    EXPECT_NE(encode(*s, 0x27000000u), encode(*plain, 0x27000000u));
    plain->rel_ref("test");
    s->rel_ref("test");
}

}  // namespace
