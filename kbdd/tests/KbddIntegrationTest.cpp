// The keyboard daemon against a virtual X server on the console's display
// ":0", which asks for the authority file the configuration names: pointer
// and keyboard input that it sees starts the start daemon's keyboard idle
// time again (as wqstatus lists it), so that a START expression on that time
// turns false, and true again once the time has passed. The X server and
// the keyboard daemon share a mount and network namespace of their own, so
// that their ":0" is no other program's; the daemon's environment names no
// display and no authority file.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <random>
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

// 32 hexadecimal digits: the cookie of the authority file.
std::string cookie() {
    std::random_device rd;
    std::string c;
    for (int i = 0; i < 16; ++i) {
        char b[3];
        std::snprintf(b, sizeof b, "%02x", static_cast<unsigned>(rd() & 0xff));
        c += b;
    }
    return c;
}

std::string file_text(const std::string& path) {
    std::ifstream in(path);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

TEST(Kbdd, InputOnTheDisplayHoldsStartFalseUntilTheKeyboardIdleTimePasses) {
    const std::string xvfb = find_program("Xvfb");
    const std::string xdotool = find_program("xdotool");
    const std::string xauth = find_program("xauth");
    const std::string unshare = find_program("unshare");
    const std::string nsenter = find_program("nsenter");
    if (xvfb.empty() || xdotool.empty() || xauth.empty())
        GTEST_SKIP() << "Xvfb, xdotool and xauth are needed (packages xvfb, xdotool, xauth)";
    if (unshare.empty() || nsenter.empty()) GTEST_SKIP() << "unshare and nsenter are needed (package util-linux)";
    if (!running_as_root()) GTEST_SKIP() << "the start daemon's local orders come from root's daemons";
    ::unsetenv("DISPLAY");
    ::unsetenv("XAUTHORITY");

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
    // The authority file, named by the configuration only.
    const std::string authority = c.dirs("node1").root + "/Xauthority";
    {
        RunResult r = c.run("node1", {xauth, "-f", authority, "add", ":0", ".", cookie()});
        ASSERT_TRUE(r.status.exitedWith(0)) << r.describe();
    }
    c.spec().find("node1")->keywords.push_back({"X_AUTHORITY", authority});
    ASSERT_TRUE(c.writeFiles());

    // Display :0 in a namespace of its own: a private /tmp/.X11-unix and
    // network (the abstract socket), no lock file in the shared /tmp. On a
    // machine where no X server ever ran the mount point is missing: it is
    // made as any X server makes it (sticky, world-writable), and stays empty.
    Process* x = c.start("node1",
                         {unshare, "--mount", "--net", "--fork", "--kill-child", "--", "/bin/sh", "-c",
                          "{ [ -d /tmp/.X11-unix ] || mkdir -m 1777 -p /tmp/.X11-unix; } && "
                          "mount -t tmpfs tmpfs /tmp/.X11-unix && exec \"$0\" \"$@\"",
                          xvfb, ":0", "-nolock", "-auth", authority, "-nolisten", "tcp", "-screen", "0", "320x240x24"},
                         "xvfb");
    ASSERT_NE(x, nullptr);
    const std::string inside = std::to_string(x->pid());
    // Runs in the X server's namespace.
    auto there = [&](std::vector<std::string> argv) {
        argv.insert(argv.begin(), {nsenter, "--target", inside, "--mount", "--net", "--"});
        return argv;
    };
    ASSERT_TRUE(c.waitFor(
        [&] {
            return c.run("node1", there({"/usr/bin/test", "-S", "/tmp/.X11-unix/X0"})).status.exitedWith(0);
        },
        Ms(30000), "the X server's socket", x));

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

    const MachineDirs& md = c.dirs("node1");
    LogWatch kbddLog(c.logPath("node1", Daemon::Kbdd));
    Process* kb = c.start("node1", there({KBDD_PATH, "-f", "-c", md.comm, "-C", md.core}), "kbdd");
    ASSERT_NE(kb, nullptr);
    ASSERT_TRUE(kbddLog.waitFor("WAVEQ_KBDD STARTING UP", Ms(30000), kb));
    ASSERT_TRUE(kbddLog.waitFor("Connection completed on ':0'", Ms(30000), kb)) << file_text(kbddLog.path());
    EXPECT_TRUE(kbddLog.waitForAll({"Display = ", "saver_info = "}, Ms(30000), kb));

    // Pointer and keyboard input: the keyboard daemon reports it, the start
    // daemon's keyboard idle time starts again and START is false.
    for (const std::vector<std::string>& input :
         {std::vector<std::string>{xdotool, "mousemove", "17", "23"}, std::vector<std::string>{xdotool, "key", "a"}}) {
        RunResult r = c.run("node1", there(input), Ms(30000), "", {"DISPLAY=:0", "XAUTHORITY=" + authority});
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

    // Integers that are not positive: said, and the defaults kept (a text
    // that is no integer at all is refused with the whole file by the
    // configuration reader, which keeps the configuration read before).
    for (auto& k : c.spec().find("node1")->keywords) {
        if (k.first == "POLLING_FREQUENCY") k.second = "0";
    }
    c.spec().find("node1")->keywords.push_back({"POLLS_PER_UPDATE", "-3"});
    ASSERT_TRUE(c.writeFiles());
    ASSERT_TRUE(kb->signal(SIGHUP));
    EXPECT_TRUE(kbddLog.waitForAll(
        {"Invalid \"POLLING_FEQUENCY\": 0. Using default.", "Invalid \"POLLS_PER_UPDATE\": -3. Using default.",
         "Set POLLING_FREQENCY to 5", "Set POLLS_PER_UPDATE to 24"},
        Ms(30000), kb))
        << file_text(kbddLog.path());
}

// Each of SIGINT, SIGQUIT and SIGTERM: the line, and the process ends with
// status 0. No display is needed for that.
TEST(Kbdd, EndsOnSigintSigquitAndSigtermWithItsLine) {
    if (!running_as_root()) GTEST_SKIP() << "the daemons run as root";
    ClusterSpec spec;
    spec.machine("node1", "127.0.0.2", "true", {{"POLLING_FREQUENCY", "1"}});
    spec.find("node1")->schedd = false;
    spec.find("node1")->kbdd = true;
    Cluster c(spec);
    ASSERT_TRUE(c.ok()) << c.error();
    WQ_START_MUNGE(c);
    const MachineDirs& md = c.dirs("node1");
    const struct {
        int sig;
        const char* line;
    } cases[] = {{SIGINT, "Received SIGINT. Exiting Keybdd."},
                 {SIGQUIT, "Received SIGQUIT. Exiting Keybdd."},
                 {SIGTERM, "Received SIGTERM. Exiting Keybdd."}};
    for (const auto& k : cases) {
        SCOPED_TRACE(k.line);
        LogWatch log(c.logPath("node1", Daemon::Kbdd), true);
        Process* kb = c.start("node1", {KBDD_PATH, "-f", "-c", md.comm, "-C", md.core}, "kbdd");
        ASSERT_NE(kb, nullptr);
        // The signals are the daemon's once its listeners (none) are set up.
        ASSERT_TRUE(log.waitFor("Kbdd: Listeners ready.", Ms(30000), kb));
        ASSERT_TRUE(kb->signal(k.sig));
        EXPECT_TRUE(log.waitFor(k.line, Ms(30000), kb));
        std::optional<ExitStatus> end = kb->wait(Ms(30000));
        ASSERT_TRUE(end.has_value());
        EXPECT_TRUE(end->exitedWith(0)) << end->text();
    }
}

}  // namespace
