// The one header of the library's declarations compiles on its own and
// gives a program what it needs to log, lock and keep records.
#include "api/wqapi.h"

#include <gtest/gtest.h>

TEST(Umbrella, DeclarationsUsableTogether) {
    Semaphore lock(1, 0);
    lock.p();
    SimpleVector<String> names(0, 5);
    names.insert(String("a"));
    lock.v();
    EXPECT_EQ(names.size(), 1);
    EXPECT_STREQ(wq::trans_code_label(wq::TC_JobNew), "JobNew");
    EXPECT_TRUE(dprintf_flag_is_set(D_ALWAYS));
}
