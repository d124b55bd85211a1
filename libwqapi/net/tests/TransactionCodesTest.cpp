#include <gtest/gtest.h>

#include <cstring>

#include "net/TransactionCodes.h"

using wq::Program;

namespace {

struct NameCase {
    int code;
    Program program;
    const char* name;  // null: the program has no entry for the code
};

class TransactionCodeNames : public ::testing::TestWithParam<NameCase> {};

TEST_P(TransactionCodeNames, NameForProgram) {
    const NameCase& c = GetParam();
    const char* got = wq::trans_code_name(c.code, c.program);
    if (c.name == nullptr) {
        EXPECT_EQ(got, nullptr) << c.code;
    } else {
        ASSERT_NE(got, nullptr) << c.code;
        EXPECT_STREQ(got, c.name) << c.code;
    }
}

INSTANTIATE_TEST_SUITE_P(Table, TransactionCodeNames,
                         ::testing::Values(
                             // One code, a different name in each receiving program.
                             NameCase{31, Program::Negotiator, "QueryJobs"}, NameCase{31, Program::Schedd, "Query"},
                             NameCase{31, Program::Startd, "queryJobs"}, NameCase{31, Program::Starter, "QueryJob"},
                             // The central manager answers 147 with the handler of 31, under its own name.
                             NameCase{147, Program::Negotiator, "QueryJobSchedd"},
                             // 105 and 109 are distinct entries at the start daemon.
                             NameCase{105, Program::Startd, "DeliverGangSchedulingMatrixListCmd"},
                             NameCase{109, Program::Startd, "SendGangSchedulingMatrixCmd"},
                             // Two programs sharing one name.
                             NameCase{82, Program::Negotiator, "DaemonInfo"},
                             NameCase{82, Program::Schedd, "DaemonInfo"},
                             NameCase{82, Program::Startd, "DaemonInfoCmd"},
                             // A program that sends a code but does not receive it.
                             NameCase{7, Program::Schedd, nullptr}, NameCase{7, Program::Negotiator, "JobNew"},
                             // Codes nobody registers.
                             NameCase{0, Program::Startd, nullptr}, NameCase{29, Program::Schedd, nullptr},
                             NameCase{111, Program::Master, nullptr}, NameCase{1, Program::Negotiator, nullptr},
                             NameCase{140, Program::Schedd, nullptr}, NameCase{150, Program::Schedd, nullptr},
                             NameCase{-1, Program::Schedd, nullptr},
                             // Receivers joined with "and" and across clusters.
                             NameCase{63, Program::PurgeSchedd, "JobStatus"},
                             NameCase{58, Program::Schedd, "CopyOutputFilesCmd"},
                             NameCase{93, Program::Starter, "CkptUpdate"}, NameCase{28, Program::Startd, "XEvent"}));

TEST(TransactionCodes, UnusedCodesAndCount) {
    const int unused[] = {1, 26, 33, 37, 43, 44, 52, 54, 57, 62, 73, 74, 77, 79, 83, 91, 101, 140};
    for (int c : unused) EXPECT_FALSE(wq::trans_code_used(c)) << c;
    int used = 0;
    for (int c = 0; c < wq::kTransCodeCount; ++c) used += wq::trans_code_used(c) ? 1 : 0;
    EXPECT_EQ(used, wq::kTransCodeCount - static_cast<int>(sizeof unused / sizeof unused[0]));
    EXPECT_FALSE(wq::trans_code_used(wq::kTransCodeCount));
}

TEST(TransactionCodes, LabelsAndEnum) {
    EXPECT_STREQ(wq::trans_code_label(wq::TC_EOT), "EOT");
    EXPECT_STREQ(wq::trans_code_label(wq::TC_JobArrived), "JobArrived");
    EXPECT_STREQ(wq::trans_code_label(33), "Unknown");
    EXPECT_EQ(wq::TC_GetJobid, 30);
    EXPECT_EQ(wq::TC_ScheddInfo, 19);
    EXPECT_EQ(wq::TC_ScheddInfoCmd, 23);
    EXPECT_NE(std::strlen(wq::trans_code_carries(wq::TC_JobNew)), 0u);
}

TEST(TransactionCodes, EveryUsedCodeHasAReceiverOrIsMarked) {
    // Codes without a command-table entry anywhere are the queue's own and
    // the ones that go to processes outside the system.
    const int noTable[] = {0, 29, 110, 111, 112};
    const Program all[] = {Program::Negotiator, Program::Schedd, Program::Startd,     Program::Starter,
                           Program::Master,     Program::Kbdd,   Program::PurgeSchedd};
    for (int c = 0; c < wq::kTransCodeCount; ++c) {
        if (!wq::trans_code_used(c)) continue;
        bool any = false;
        for (Program p : all) any = any || wq::trans_code_name(c, p) != nullptr;
        bool expectedNone = false;
        for (int n : noTable) expectedNone = expectedNone || n == c;
        EXPECT_EQ(any, !expectedNone) << c;
    }
}

}  // namespace
