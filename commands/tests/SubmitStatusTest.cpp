// The exit status of wqsubmit: a failure never reads as success.
#include <gtest/gtest.h>

#include "SubmitStatus.h"

namespace {

struct StatusCase {
    int result;
    int status;
};

class SubmitStatus : public ::testing::TestWithParam<StatusCase> {};

// The low 8 bits are kept, so -1 gives 255 and -2 gives 254. For 256, -256 and 512 those bits are
// zero and the status becomes 1, while 0 itself stays 0.
TEST_P(SubmitStatus, IsTheResultCutTo8BitsButNeverZeroForAFailure) {
    EXPECT_EQ(submit_exit_status(GetParam().result), GetParam().status);
}

INSTANTIATE_TEST_SUITE_P(Results, SubmitStatus,
                         ::testing::Values(StatusCase{0, 0}, StatusCase{-1, 255}, StatusCase{1, 1},
                                           StatusCase{255, 255}, StatusCase{256, 1}, StatusCase{-256, 1},
                                           StatusCase{512, 1}, StatusCase{257, 1}, StatusCase{-2, 254}));

}  // namespace
