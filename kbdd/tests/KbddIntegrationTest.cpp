// The keyboard daemon against a virtual X server: pointer and keyboard
// input that it sees starts the start daemon's keyboard idle time again (as
// wqstatus lists it), so that a START expression on that time turns false,
// and true again once the time has passed.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "Cluster.h"
#include "JobRoad.h"
#include "Process.h"

namespace {

using namespace wqtest;

bool executable(const std::string& path) {
    return ::access(path.c_str(), X_OK) == 0;
}

std::string find_program(const char* name) {
    for (const char* dir : {"/usr/bin", "/usr/local/bin", "/bin"}) {
        const std::string p = std::string(dir) + "/" + name;
        if (executable(p)) return p;
    }
    return "";
}

bool exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

TEST(Kbdd, InputOnTheDisplayHoldsStartFalseUntilTheKeyboardIdleTimePasses) {
    const std::string xvfb = find_program("Xvfb");
    const std::string xdotool = find_program("xdotool");
    if (xvfb.empty() || xdotool.empty()) GTEST_SKIP() << "Xvfb and xdotool are needed (packages xvfb, xdotool)";
    if (!running_as_root()) GTEST_SKIP() << "the start daemon's local orders come from root's daemons";
    // A display number nobody uses.
    int number = -1;
    for (int n = 90 + static_cast<int>(::getpid() % 50); n < 300 && number < 0; ++n)
        if (!exists("/tmp/.X11-unix/X" + std::to_string(n)) && !exists("/tmp/.X" + std::to_string(n) + "-lock"))
            number = n;
    ASSERT_GE(number, 0);
    const std::string display = ":" + std::to_string(number);

    ClusterSpec spec;
    spec.machine("node1", "127.0.0.2", "true",
                 {{"START", "(KeyboardIdle > 12)"},
                  {"POLLING_FREQUENCY", "1"},
                  {"KBDD_DEBUG", "D_FULLDEBUG"},
                  {"STARTD_DEBUG", "D_STARTD"}});
    spec.find("node1")->schedd = false;
    spec.find("node1")->kbdd = true;
    Cluster c(spec);
    ASSERT_TRUE(c.ok()) << c.error();
    WQ_START_MUNGE(c);
    Process* x = c.start("node1", {xvfb, display, "-nolisten", "tcp", "-ac", "-screen", "0", "320x240x24"}, "xvfb");
    ASSERT_NE(x, nullptr);
    ASSERT_TRUE(c.waitFor([&] { return exists("/tmp/.X11-unix/X" + std::to_string(number)); }, Ms(30000),
                          "the X server's socket", x));
    ::setenv("DISPLAY", display.c_str(), 1);

    Process* cm = c.startAndWait("node1", Daemon::Negotiator, nullptr, nullptr, build_dir() + "/bin/Waveq_negotiator");
    ASSERT_NE(cm, nullptr);
    Process* sd = c.startAndWait("node1", Daemon::Startd, nullptr, nullptr, build_dir() + "/bin/Waveq_startd");
    ASSERT_NE(sd, nullptr);
    // The keyboard idle time wqstatus lists for node1 (-1 when none).
    auto idle = [&] {
        RunResult r = c.run("node1", {command_program("wqstatus"), "-r", "%n", "%i"}, Ms(30000));
        std::istringstream in(r.out);
        for (std::string l; std::getline(in, l);)
            if (l.rfind("node1!", 0) == 0) return std::atoi(l.c_str() + 6);
        return -1;
    };
    // No input yet: the keyboard has been idle for ever.
    ASSERT_TRUE(c.waitFor([&] { return idle() > 12; }, Ms(60000), "node1 listed with a long keyboard idle time", sd));
    LogWatch startd(c.logPath("node1", Daemon::Startd));

    LogWatch kbddLog(c.logPath("node1", Daemon::Kbdd));
    Process* kb = c.startAndWait("node1", Daemon::Kbdd, &kbddLog, nullptr, KBDD_PATH);
    ASSERT_NE(kb, nullptr);
    ASSERT_TRUE(kbddLog.waitFor("Connection completed on '" + display + "'", Ms(30000), kb));

    // Pointer and keyboard input: the keyboard daemon reports it, the start
    // daemon's keyboard idle time starts again and START is false.
    for (const std::vector<std::string>& input :
         {std::vector<std::string>{xdotool, "mousemove", "17", "23"}, std::vector<std::string>{xdotool, "key", "a"}}) {
        RunResult r = c.run("node1", input, Ms(30000), "", {"DISPLAY=" + display});
        ASSERT_TRUE(r.status.exitedWith(0)) << r.describe();
    }
    EXPECT_TRUE(kbddLog.waitFor("Not idle", Ms(30000), kb));
    // The report and the poll it wakes, which finds START false, log from
    // two threads: in either order.
    EXPECT_TRUE(startd.waitForAll(
        {"X_EVENT_NOTIFICATION: Completed.", "START expression evaluation changes from TRUE to FALSE"}, Ms(30000), sd));
    EXPECT_TRUE(c.waitFor(
        [&] {
            int i = idle();
            return i >= 0 && i <= 12;
        },
        Ms(60000), "node1 listed with a keyboard idle time of at most 12 s", sd));
    // Without more input START is true again once the idle time exceeds
    // the expression's 12 seconds.
    EXPECT_TRUE(startd.waitFor("START expression evaluation changes from FALSE to TRUE", Ms(60000), sd));
    EXPECT_TRUE(c.waitFor([&] { return idle() > 12; }, Ms(60000), "node1 listed idle again", sd));
    ::unsetenv("DISPLAY");
}

}  // namespace
