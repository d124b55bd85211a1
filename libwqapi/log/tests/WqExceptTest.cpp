// The fatal routine: logs the message with its file and line and ends the
// process with the exit code the macro set.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "log/Printer.h"

namespace {

// The macro records the line it stands on; both are on this one line.
// clang-format off
constexpr int kFailLine = __LINE__; [[noreturn]] void failHere() { WQEXCEPT("cannot go on: %s %d", "code", 42); }
// clang-format on

std::string expectedLine() {
    return "EXCEPT: cannot go on: code 42 \\(file [^ ]*WqExceptTest\\.cpp, line " + std::to_string(kFailLine) + "\\)";
}

class WqExceptDeathTest : public ::testing::Test {
protected:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(WqExceptDeathTest, ExitsWithStatusOneAndLogsFileAndLine) {
    Printer::setDefPrinter(new Printer(new PrinterToStderr, D_ALWAYS));
    EXPECT_EXIT(failHere(), ::testing::ExitedWithCode(1), expectedLine());
    Printer::setDefPrinter(nullptr);
}

TEST_F(WqExceptDeathTest, SilencedProcessStillReportsOnStandardError) {
    Printer::setDefPrinter(nullptr);
    EXPECT_EXIT(failHere(), ::testing::ExitedWithCode(1), expectedLine());
}

TEST_F(WqExceptDeathTest, ExitCodeIsTheOneSet) {
    EXPECT_EXIT(
        {
            _wqexcept_File = "somewhere.cpp";
            _wqexcept_Line = 7;
            _wqexcept_Exit = 3;
            wqexcept("direct call");
        },
        ::testing::ExitedWithCode(3), "EXCEPT: direct call \\(file somewhere\\.cpp, line 7\\)");
}

TEST_F(WqExceptDeathTest, MessageReachesTheDaemonLog) {
    // The child of a death test runs this body again from its start, so the
    // path must not be made up anew each time.
    std::string log = std::string(::testing::TempDir()) + "wqexcept_test_daemon.log";
    std::remove(log.c_str());
    EXPECT_EXIT(
        {
            auto* p = new WqPrinter;
            DaemonLog d;
            d.name = "TEST";
            d.path = log.c_str();
            if (p->initialize(1, d) != 0) std::_Exit(9);
            Printer::setDefPrinter(p);
            failHere();
        },
        ::testing::ExitedWithCode(1), "");
    std::ifstream in(log);
    std::stringstream ss;
    ss << in.rdbuf();
    std::string expected = "EXCEPT: cannot go on: code 42 (file ";
    std::string where = "WqExceptTest.cpp, line " + std::to_string(kFailLine) + ")\n";
    std::string got = ss.str();
    EXPECT_NE(got.find(expected), std::string::npos) << got;
    EXPECT_NE(got.find(where), std::string::npos) << got;
    std::remove(log.c_str());
}

}  // namespace
