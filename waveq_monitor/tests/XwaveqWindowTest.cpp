// The monitor under Xvfb against a one-machine cluster: it fills its job
// and machine lists from the central manager, a job submitted from the
// shell appears in the job list, runs and leaves it at the refresh
// interval, and a screenshot of the window stays beside the test for a
// person to look at. What the lists show comes from the program's own
// test output (XWAVEQ_TEST_OUTPUT), one block per refresh.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Cluster.h"
#include "JobRoad.h"
#include "MultiCluster.h"
#include "Process.h"
#include "Queried.h"

namespace {

using namespace wqtest;

constexpr const char* kNode = "node1";

// The harness's reader: a /proc file whose process ends while it is read
// gives what was read, not an exception.
std::string readFile(const std::string& path) {
    return read_file(path);
}

bool onPath(const std::string& program) {
    for (const char* dir : {"/usr/bin", "/usr/local/bin", "/bin"})
        if (::access((std::string(dir) + "/" + program).c_str(), X_OK) == 0) return true;
    return false;
}

// An X server of this test's own on the display it picks itself.
class Xvfb {
public:
    Xvfb() {
        int fds[2];
        if (::pipe(fds) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(fds[0]);
            const std::string fd = std::to_string(fds[1]);
            ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1280x1024x24", "-nolisten", "tcp",
                     static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(fds[1]);
        std::string number;
        char c;
        while (::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
        ::close(fds[0]);
        if (!number.empty()) display_ = ":" + number;
    }
    ~Xvfb() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            int st = 0;
            ::waitpid(pid_, &st, 0);
        }
    }
    Xvfb(const Xvfb&) = delete;
    Xvfb& operator=(const Xvfb&) = delete;
    const std::string& display() const { return display_; }

private:
    pid_t pid_ = -1;
    std::string display_;
};

// The platform's package query says the Java runtime is installed: in a
// mount namespace of the monitor's own, a query program is laid over
// /usr/bin (the machine's own directory stays as it is). `argv` comes back
// wrapped to start there; false when this machine offers no such namespace
// (then `argv` is left as it is).
bool withPackageQuery(Cluster& c, std::vector<std::string>& argv) {
    const std::string pkg = c.dir() + "/pkgquery";
    ::mkdir(pkg.c_str(), 0755);
    std::ofstream(pkg + "/lsqpk") << "#!/bin/sh\nexit 0\n";
    if (::chmod((pkg + "/lsqpk").c_str(), 0755) != 0) return false;
    const std::string overlay = "mount -t overlay overlay -o lowerdir=" + pkg + ":/usr/bin /usr/bin";
    if (!onPath("unshare") ||
        !c.run("", {"unshare", "-m", "sh", "-c", overlay + " && test -x /usr/bin/lsqpk"}).status.ok())
        return false;
    std::vector<std::string> wrapped = {"unshare", "-m", "sh", "-c", overlay + " && exec \"$0\" \"$@\""};
    wrapped.insert(wrapped.end(), argv.begin(), argv.end());
    argv = std::move(wrapped);
    return true;
}

// The last complete block of one list in the test output.
std::vector<std::string> lastBlock(const std::string& output, const std::string& list, const std::string& row) {
    std::vector<std::string> block, done;
    bool in = false;
    std::stringstream s(output);
    for (std::string line; std::getline(s, line);) {
        if (line.rfind(list + " ", 0) == 0) {
            in = true;
            block.clear();
        } else if (line == "END " + list) {
            in = false;
            done = block;
        } else if (in && line.rfind(row + " ", 0) == 0) {
            block.push_back(line.substr(row.size() + 1));
        }
    }
    return done;
}

// The messages pane's lines in the test output.
std::string messagesIn(const std::string& output) {
    std::string m;
    std::stringstream s(output);
    for (std::string line; std::getline(s, line);)
        if (line.rfind("MESSAGE ", 0) == 0) m += line + "\n";
    return m;
}

bool hasRow(const std::vector<std::string>& rows, const std::string& start) {
    for (const std::string& r : rows)
        if (r.rfind(start, 0) == 0) return true;
    return false;
}

TEST(XwaveqWindow, ShowsAJobAppearRunAndLeave) {
    if (!onPath("Xvfb")) GTEST_SKIP() << "Xvfb is not installed (scripts/install-deps installs it)";
    if (!running_as_root()) GTEST_SKIP() << "the job's owner is a plain user: root is needed to make one";
    TestUser user("wqxm");
    ASSERT_TRUE(user.ok()) << user.error();
    ClusterSpec spec;
    spec.machine(kNode, "127.0.0.2", "true");
    spec.set("NEGOTIATOR_INTERVAL", "2");
    spec.set("POLLING_FREQUENCY", "1");
    Cluster c(spec);
    ASSERT_TRUE(c.ok()) << c.error();
    const std::string dir = c.dir() + "/home/" + user.name();
    std::string why;
    ASSERT_TRUE(make_user_dir(user, dir, &why)) << why;
    WQ_START_MUNGE(c);
    std::map<std::string, Process*> masters;
    ASSERT_TRUE(start_masters(c, {kNode}, &masters, &why)) << why;
    const std::string cm = c.logPath(kNode, Daemon::Negotiator);
    ASSERT_TRUE(c.waitForLog(cm, std::string("Startd on machine ") + kNode + " is up", nullptr, Ms(60000)));
    ASSERT_TRUE(c.waitForLog(cm, std::string("Schedd on machine ") + kNode + " is up", nullptr, Ms(60000)));

    // A job that runs until the test opens its gate.
    const std::string gate = dir + "/open";
    const std::string script = dir + "/wait.sh";
    {
        std::ofstream(script) << "#!/bin/sh\nwhile [ ! -e \"$1\" ]; do sleep 0.2; done\n";
        std::ofstream(dir + "/wait.cmd") << "# @ job_name   = waiter\n# @ executable = " << script
                                         << "\n# @ arguments  = " << gate
                                         << "\n# @ output     = wait.out\n# @ error      = wait.err\n# @ queue\n";
    }
    ASSERT_EQ(::chmod(script.c_str(), 0755), 0);
    for (const std::string& f : {script, dir + "/wait.cmd"}) ASSERT_EQ(::chown(f.c_str(), user.uid(), user.gid()), 0);

    Xvfb x;
    ASSERT_FALSE(x.display().empty()) << "Xvfb did not say its display";
    const std::string out = c.outDir() + "/xwaveq.lists";
    Process* monitor = c.start(kNode,
                               {XWAVEQ_PATH, "-logging", "-logfile", c.outDir() + "/xwaveq.log", "-xrm",
                                "*debugFlags: 1048576", "-job_refresh", "1", "-machine_refresh", "2", "-xrm",
                                "*prompt: False", "-xrm", "*jobid_len: 10", "-geometry", "1000x700+0+0"},
                               "xwaveq", {"DISPLAY=" + x.display(), "XWAVEQ_TEST_OUTPUT=" + out});
    ASSERT_NE(monitor, nullptr);
    c.addLog(out);

    // The machine list is filled from the central manager.
    ASSERT_TRUE(c.waitFor([&] { return hasRow(lastBlock(readFile(out), "MACHINES", "MACHINE"), kNode); }, Ms(60000),
                          "the machine list shows node1", monitor));

    // A width below its minimum is raised, and the monitor says so.
    EXPECT_NE(readFile(out).find("7846-038 value of jobid_len is not valid, resetting from 10 to 24."),
              std::string::npos);
    // The messages pane goes to the log file as well.
    EXPECT_NE(readFile(c.outDir() + "/xwaveq.log").find("xwaveq started by"), std::string::npos);

    RunResult r = run_as(c, user, kNode, {WQSUBMIT_PATH, "wait.cmd"}, dir);
    const std::string job = submitted_job(r.out + r.err);
    ASSERT_TRUE(r.status.ok() && !job.empty()) << r.describe();
    const std::string step = job + ".0";

    // It appears, and runs.
    ASSERT_TRUE(c.waitFor([&] { return hasRow(lastBlock(readFile(out), "JOBS", "JOB"), step + " R|"); }, Ms(90000),
                          "the job list shows " + step + " running", monitor));
    const std::vector<std::string> rows = lastBlock(readFile(out), "JOBS", "JOB");
    bool ownerShown = false;
    for (const std::string& row : rows)
        if (row.rfind(step, 0) == 0) ownerShown = row.find(user.name().substr(0, 10)) != std::string::npos;
    EXPECT_TRUE(ownerShown) << "the row names the owner";

    // A picture of the window while the job runs, kept beside the test.
    if (onPath("xwd")) {
        char cwd[4096];
        ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
        const std::string picture = std::string(cwd) + "/xwaveq-running.xwd";
        RunResult shot = c.run("", {"xwd", "-root", "-display", x.display(), "-out", picture});
        EXPECT_TRUE(shot.status.ok()) << shot.describe();
        struct stat st {};
        EXPECT_EQ(::stat(picture.c_str(), &st), 0);
        EXPECT_GT(st.st_size, 0);
    }

    // Opened, the job ends and leaves the list at the next refreshes.
    { std::ofstream(gate) << "go\n"; }
    ASSERT_TRUE(c.waitFor(
        [&] {
            const std::vector<std::string> now = lastBlock(readFile(out), "JOBS", "JOB");
            return !hasRow(now, step + " ");
        },
        Ms(90000), "the job leaves the list", monitor));
    EXPECT_TRUE(monitor->running()) << "the monitor still runs";
}

// Runs xdotool on the display; false when it fails.
bool xdo(Cluster& c, const std::string& display, const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"xdotool"};
    argv.insert(argv.end(), args.begin(), args.end());
    RunResult r = c.run("", argv, Ms(10000), "", {"DISPLAY=" + display});
    return r.status.ok();
}

std::string directoryOf(const std::string& path) {
    return path.substr(0, path.rfind('/'));
}

// ---- driving the window by what it says of itself

// Where the program last said (after `from` in its test output) that a
// widget whose path ends in `suffix` has its middle.
bool widgetAt(const std::string& out, size_t from, const std::string& suffix, int* x, int* y) {
    std::stringstream s(out.substr(std::min(from, out.size())));
    bool found = false;
    for (std::string line; std::getline(s, line);) {
        std::istringstream l(line);
        std::string word, path;
        int px = 0, py = 0;
        if (!(l >> word >> path >> px >> py) || word != "WIDGET") continue;
        if (path.size() >= suffix.size() && path.compare(path.size() - suffix.size(), suffix.size(), suffix) == 0) {
            *x = px;
            *y = py;
            found = true;
        }
    }
    return found;
}

// Where the program last said row `pos` of list `list` is.
bool rowAt(const std::string& out, size_t from, const std::string& list, int pos, int* x, int* y) {
    std::stringstream s(out.substr(std::min(from, out.size())));
    bool found = false;
    for (std::string line; std::getline(s, line);) {
        std::istringstream l(line);
        std::string word, name;
        int p = 0, px = 0, py = 0;
        if (!(l >> word >> name >> p >> px >> py) || word != "ROW" || name != list || p != pos) continue;
        *x = px;
        *y = py;
        found = true;
    }
    return found;
}

bool saidEntry(const std::string& out, const std::string& name) {
    return out.find("ENTRY " + name + "\n") != std::string::npos;
}

// The last word said of a machine's class: "open" or "drained".
std::string classState(const std::string& out, const std::string& machine, const std::string& cls) {
    const std::string key = "MACHINECLASS " + machine + " " + cls + " ";
    const size_t at = out.rfind(key);
    if (at == std::string::npos) return "";
    const size_t end = out.find('\n', at);
    return out.substr(at + key.size(), end - at - key.size());
}

class Screen {
public:
    Screen(Cluster& c, std::string display, std::string out, Process* monitor)
        : c_(c), display_(std::move(display)), out_(std::move(out)), monitor_(monitor) {}

    std::string output() const { return readFile(out_); }
    size_t mark() const { return output().size(); }

    ::testing::AssertionResult clickAt(int x, int y) {
        if (!xdo(c_, display_, {"mousemove", std::to_string(x), std::to_string(y), "click", "1"}))
            return ::testing::AssertionFailure() << "xdotool could not click " << x << "," << y;
        return ::testing::AssertionSuccess();
    }
    // Clicks the widget once the program has said where it is.
    ::testing::AssertionResult click(const std::string& suffix, size_t from = 0) {
        int x = 0, y = 0;
        ::testing::AssertionResult shown = c_.waitFor([&] { return widgetAt(output(), from, suffix, &x, &y); },
                                                      Ms(20000), "the window shows " + suffix, monitor_);
        if (!shown) return shown;
        return clickAt(x, y);
    }
    // Opens each cascade in turn and clicks the last entry; each pull-down
    // says where its entries are when it opens.
    ::testing::AssertionResult menu(const std::vector<std::string>& path) {
        size_t from = 0;
        for (const std::string& p : path) {
            const size_t before = mark();
            ::testing::AssertionResult r = click(p, from);
            if (!r) return r;
            from = before;
        }
        return ::testing::AssertionSuccess();
    }
    ::testing::AssertionResult row(const std::string& list, int pos, size_t from = 0) {
        int x = 0, y = 0;
        ::testing::AssertionResult shown = c_.waitFor([&] { return rowAt(output(), from, list, pos, &x, &y); },
                                                      Ms(20000), list + " shows row " + std::to_string(pos), monitor_);
        if (!shown) return shown;
        return clickAt(x, y);
    }
    // Types into the window of that title.
    ::testing::AssertionResult type(const std::string& title, const std::string& text) {
        if (!xdo(c_, display_,
                 {"search", "--sync", "--onlyvisible", "--name", title, "windowfocus", "--sync", "type", text}))
            return ::testing::AssertionFailure() << "cannot type into " << title;
        return ::testing::AssertionSuccess();
    }
    // Selects the whole text of a field: three clicks.
    ::testing::AssertionResult selectText(const std::string& suffix, size_t from = 0) {
        int x = 0, y = 0;
        ::testing::AssertionResult shown = c_.waitFor([&] { return widgetAt(output(), from, suffix, &x, &y); },
                                                      Ms(20000), "the window shows " + suffix, monitor_);
        if (!shown) return shown;
        if (!xdo(c_, display_,
                 {"mousemove", std::to_string(x), std::to_string(y), "click", "--repeat", "3", "--delay", "80", "1"}))
            return ::testing::AssertionFailure() << "xdotool could not click " << suffix;
        return ::testing::AssertionSuccess();
    }
    // Takes a window of that title off the screen.
    ::testing::AssertionResult close(const std::string& title) {
        if (!xdo(c_, display_, {"search", "--sync", "--onlyvisible", "--name", title, "windowunmap"}))
            return ::testing::AssertionFailure() << "cannot close " << title;
        return ::testing::AssertionSuccess();
    }
    // Presses a key in the window of that title.
    ::testing::AssertionResult keyIn(const std::string& title, const std::string& k) {
        if (!xdo(c_, display_, {"search", "--sync", "--onlyvisible", "--name", title, "windowfocus", "--sync"}))
            return ::testing::AssertionFailure() << "cannot focus " << title;
        return key(k);
    }
    ::testing::AssertionResult key(const std::string& k) {
        if (!xdo(c_, display_, {"key", k})) return ::testing::AssertionFailure() << "cannot press " << k;
        return ::testing::AssertionSuccess();
    }
    ::testing::AssertionResult says(const std::string& text, size_t from = 0) {
        return c_.waitFor([&] { return output().find(text, from) != std::string::npos; }, Ms(30000),
                          "the monitor says " + text, monitor_);
    }
    // A picture of the screen, kept beside the test for a person to look at.
    void picture(const std::string& name) {
        if (!onPath("xwd")) return;
        char cwd[4096];
        if (!::getcwd(cwd, sizeof cwd)) return;
        c_.run("", {"xwd", "-root", "-display", display_, "-out", std::string(cwd) + "/" + name + ".xwd"});
    }

private:
    Cluster& c_;
    std::string display_;
    std::string out_;
    Process* monitor_;
};

// The job window's menu acts on the selected row through the commands: the
// owner cancels a job of hers, and a job of another user is refused with
// the command layer's message in the messages pane while it stays queued.
TEST(XwaveqWindow, CancelFromTheJobMenuActsOnTheSelectedJob) {
    if (!onPath("Xvfb") || !onPath("xdotool")) GTEST_SKIP() << "Xvfb or xdotool is not installed";
    if (!running_as_root()) GTEST_SKIP() << "the jobs' owners are plain users: root is needed to make them";
    TestUser alice("wqxa");
    TestUser bob("wqxb");
    ASSERT_TRUE(alice.ok()) << alice.error();
    ASSERT_TRUE(bob.ok()) << bob.error();
    ClusterSpec spec;
    spec.machine(kNode, "127.0.0.2", "true");
    spec.set("NEGOTIATOR_INTERVAL", "2");
    spec.set("POLLING_FREQUENCY", "1");
    Cluster c(spec);
    ASSERT_TRUE(c.ok()) << c.error();
    std::string why;
    WQ_START_MUNGE(c);
    std::map<std::string, Process*> masters;
    ASSERT_TRUE(start_masters(c, {kNode}, &masters, &why)) << why;
    const std::string cm = c.logPath(kNode, Daemon::Negotiator);
    ASSERT_TRUE(c.waitForLog(cm, std::string("Schedd on machine ") + kNode + " is up", nullptr, Ms(60000)));

    std::map<std::string, std::string> jobOf;
    for (const TestUser* u : {&alice, &bob}) {
        const std::string dir = c.dir() + "/home/" + u->name();
        ASSERT_TRUE(make_user_dir(*u, dir, &why)) << why;
        // Held at submission, and no machine has the memory it asks for:
        // both stay in the queue, released or not, until cancelled.
        std::ofstream(dir + "/held.cmd") << "# @ executable = /bin/true\n# @ hold = user\n# @ step_name = first\n"
                                            "# @ requirements = (Memory > 99999999)\n"
                                            "# @ output = /dev/null\n# @ error = /dev/null\n# @ queue\n";
        ASSERT_EQ(::chown((dir + "/held.cmd").c_str(), u->uid(), u->gid()), 0);
        RunResult r = run_as(c, *u, kNode, {WQSUBMIT_PATH, "held.cmd"}, dir);
        jobOf[u->name()] = submitted_job(r.out + r.err) + ".0";
        ASSERT_NE(jobOf[u->name()], ".0") << r.describe();
    }

    Xvfb x;
    ASSERT_FALSE(x.display().empty());
    const std::string aliceDir = c.dir() + "/home/" + alice.name();
    const std::string out = aliceDir + "/xwaveq.lists";
    Process* monitor = c.start(
        kNode,
        {"/usr/bin/setpriv", "--reuid=" + std::to_string(alice.uid()), "--regid=" + std::to_string(alice.gid()),
         "--init-groups", "--", XWAVEQ_PATH, "-debug", "-xrm", "*debugFlags: 1048576", "-job_refresh", "1", "-xrm",
         "*prompt: False", "-geometry", "1000x700+0+0"},
        "xwaveq",
        {"DISPLAY=" + x.display(), "XWAVEQ_TEST_OUTPUT=" + out, "PATH=" + directoryOf(WQCANCEL_PATH) + ":/usr/bin:/bin",
         "USER=" + alice.name(), "LOGNAME=" + alice.name()});
    ASSERT_NE(monitor, nullptr);
    c.addLog(out);
    auto rows = [&] { return lastBlock(readFile(out), "JOBS", "JOB"); };
    ASSERT_TRUE(
        c.waitFor([&] { return hasRow(rows(), jobOf[alice.name()] + " ") && hasRow(rows(), jobOf[bob.name()] + " "); },
                  Ms(60000), "both jobs listed", monitor));
    // Sorted by owner: alice's row first, bob's second.
    const std::vector<std::string> shown = rows();
    ASSERT_EQ(shown.size(), 2u);
    ASSERT_EQ(shown[0].rfind(jobOf[alice.name()], 0), 0u);

    // The row, then the entry of the Actions menu, where the monitor says
    // they are.
    Screen scr(c, x.display(), out, monitor);
    auto choose = [&](int row, const std::string& entryName) {
        ASSERT_TRUE(scr.row("job_status", row + 1));
        ASSERT_TRUE(scr.menu({".job_status.menubar.Actions", "." + entryName}));
    };
    auto cancelRow = [&](int row) { choose(row, "Actions_Cancel"); };
    const std::string mine = jobOf[alice.name()] + " ";
    auto rowOf = [&](const std::string& start) {
        for (const std::string& r : rows())
            if (r.rfind(start, 0) == 0) return r;
        return std::string();
    };
    // What wqq says of a step, asked from the shell.
    auto wqq = [&](const std::string& step) {
        RunResult q = run_as(c, alice, kNode, {command_program("wqq"), "-l", step}, aliceDir);
        return q.out + q.err;
    };

    // Priority: the prompt takes the value (its field refuses letters), and
    // wqprio sets it.
    ASSERT_NO_FATAL_FAILURE(choose(0, "Actions_Priority"));
    ASSERT_TRUE(scr.type("Priority", "abc60"));
    ASSERT_TRUE(scr.key("Return"));
    ASSERT_TRUE(c.waitFor([&] { return rowOf(mine).find(" H  60 ") != std::string::npos; }, Ms(30000),
                          "the priority of alice's job is 60", monitor))
        << rowOf(mine) << "\n"
        << messagesIn(readFile(out));
    EXPECT_NE(wqq(jobOf[alice.name()]).find("User Priority: 60\n"), std::string::npos) << wqq(jobOf[alice.name()]);
    // The sort window: by priority, smallest first, bob's job comes
    // first; by owner again, alice's.
    auto sortBy = [&](const std::string& toggle) {
        const size_t m = scr.mark();
        ASSERT_TRUE(scr.menu({".job_status.menubar.Sort", ".Sort_Set"}));
        ASSERT_TRUE(scr.click("JobSortPrimary." + toggle, m));
        ASSERT_TRUE(scr.click("jobsort.boxes.Close", m));
    };
    ASSERT_NO_FATAL_FAILURE(sortBy("by_Priority"));
    ASSERT_TRUE(c.waitFor(
        [&] {
            const std::vector<std::string> now = rows();
            return now.size() == 2 && now[0].rfind(jobOf[bob.name()], 0) == 0;
        },
        Ms(20000), "sorted by priority", monitor))
        << messagesIn(readFile(out));
    ASSERT_TRUE(scr.menu({".job_status.menubar.Sort", ".Sort_Show"}));
    ASSERT_TRUE(scr.says("Job Sort - Primary:  priority"));
    ASSERT_NO_FATAL_FAILURE(sortBy("by_Name"));
    ASSERT_TRUE(c.waitFor(
        [&] {
            const std::vector<std::string> now = rows();
            return now.size() == 2 && now[0].rfind(jobOf[alice.name()], 0) == 0;
        },
        Ms(20000), "sorted by owner", monitor));

    // Details: wqq's long listing of the selected job in a window of its own.
    ASSERT_NO_FATAL_FAILURE(choose(0, "Actions_Details"));
    ASSERT_TRUE(c.waitFor(
        [&] {
            const std::string o = readFile(out);
            const size_t at = o.find("WINDOW Job Details");
            return at != std::string::npos && o.find("END WINDOW", at) != std::string::npos &&
                   o.find(jobOf[alice.name()], at) != std::string::npos;
        },
        Ms(30000), "the details window shows alice's job", monitor))
        << messagesIn(readFile(out));
    ASSERT_TRUE(xdo(c, x.display(), {"search", "--sync", "--onlyvisible", "--name", "Job Details", "windowunmap"}));

    // Select by job id: only alice's job is listed; then all jobs again.
    size_t m = scr.mark();
    ASSERT_TRUE(scr.menu({".job_status.menubar.Select", ".Select_Job_Id"}));
    ASSERT_TRUE(scr.says("WIDGET select_jobs", m));
    ASSERT_TRUE(scr.type("By Job ID", jobOf[alice.name()]));
    ASSERT_TRUE(scr.key("Return"));
    ASSERT_TRUE(scr.says("Show the following jobs:", m));
    ASSERT_TRUE(c.waitFor(
        [&] {
            const std::vector<std::string> now = rows();
            return now.size() == 1 && now[0].rfind(jobOf[alice.name()], 0) == 0;
        },
        Ms(20000), "only alice's job by its id", monitor));
    ASSERT_TRUE(scr.menu({".job_status.menubar.Select", ".Select_All", ".Select_All_Jobs"}));
    ASSERT_TRUE(c.waitFor([&] { return rows().size() == 2; }, Ms(20000), "both jobs again", monitor));
    // The selection travels to the central manager: by step name (the
    // monitor turns it into the number of the listed step), then by user, the rows are
    // the ones the daemon sent for that request.
    auto retype = [&](const std::string& title, const std::string& text) {
        ASSERT_TRUE(scr.keyIn(title, "End"));
        ASSERT_TRUE(xdo(c, x.display(), {"key", "--repeat", "120", "BackSpace"}));
        ASSERT_TRUE(scr.type(title, text));
        ASSERT_TRUE(scr.key("Return"));
    };
    auto asked = [&](size_t from) {
        const std::string o = readFile(out);
        const size_t at = o.rfind("JOBQUERY ");
        return at == std::string::npos || at < from ? std::string() : o.substr(at, o.find('\n', at) - at);
    };
    auto onlyRow = [&](const std::string& who) {
        const std::vector<std::string> now = rows();
        return now.size() == 1 && now[0].rfind(jobOf[who], 0) == 0;
    };
    const std::string bobJob = jobOf[bob.name()].substr(0, jobOf[bob.name()].size() - 2);
    m = scr.mark();
    ASSERT_TRUE(scr.menu({".job_status.menubar.Select", ".Select_Job_Id"}));
    ASSERT_TRUE(scr.says("WIDGET select_jobs", m));
    ASSERT_NO_FATAL_FAILURE(retype("By Job ID", bobJob + ".first"));
    ASSERT_TRUE(scr.says("   " + jobOf[bob.name()] + "\n", m)) << messagesIn(readFile(out));
    ASSERT_TRUE(c.waitFor([&] { return asked(m) == "JOBQUERY 4 " + jobOf[bob.name()] && onlyRow(bob.name()); },
                          Ms(20000), "only bob's step, asked by its number", monitor))
        << asked(m) << "\n"
        << messagesIn(readFile(out));
    for (const TestUser* u : {&bob, &alice}) {
        m = scr.mark();
        ASSERT_TRUE(scr.menu({".job_status.menubar.Select", ".Select_User", ".Select_User_Jobs"}));
        ASSERT_TRUE(scr.says("WIDGET select_jobs", m));
        ASSERT_NO_FATAL_FAILURE(retype("Select by User", u->name()));
        ASSERT_TRUE(c.waitFor([&] { return asked(m) == "JOBQUERY 8 " + u->name() && onlyRow(u->name()); }, Ms(20000),
                              "only the jobs the daemon sent for " + u->name(), monitor))
            << asked(m) << "\n"
            << messagesIn(readFile(out));
    }
    ASSERT_TRUE(scr.menu({".job_status.menubar.Select", ".Select_All", ".Select_All_Jobs"}));
    ASSERT_TRUE(c.waitFor([&] { return rows().size() == 2; }, Ms(20000), "both jobs again", monitor));
    EXPECT_EQ(asked(0), "JOBQUERY 1");

    // Resource use of the selected step, on no host: wqq -w's answer in a
    // window, or the monitor says nothing came back.
    m = scr.mark();
    ASSERT_NO_FATAL_FAILURE(choose(0, "Actions_ResUse"));
    ASSERT_TRUE(scr.says("WIDGET mach_selection", m));
    ASSERT_TRUE(scr.keyIn("Resource Use Statistics on Host", "Return"));
    ASSERT_TRUE(c.waitFor(
        [&] {
            const std::string o = readFile(out).substr(m);
            return o.find("WINDOW Job Resource Use") != std::string::npos ||
                   o.find("7846-012 Could not get Report for selected jobs.") != std::string::npos;
        },
        Ms(30000), "the resource use is shown", monitor))
        << messagesIn(readFile(out));
    (void)xdo(c, x.display(), {"search", "--onlyvisible", "--name", "Job Resource Use", "windowunmap"});

    // Bind: the choices are the cluster's open reservations; this cluster
    // has none, so the monitor says so and offers no box.
    m = scr.mark();
    ASSERT_NO_FATAL_FAILURE(choose(0, "Actions_Bind"));
    ASSERT_TRUE(scr.says("There are no reservations to bind jobs to.", m)) << messagesIn(readFile(out));
    EXPECT_EQ(readFile(out).find("WIDGET Res_ID_selection", m), std::string::npos);

    // Release, then hold again.
    ASSERT_NO_FATAL_FAILURE(choose(0, "Actions_Release"));
    ASSERT_TRUE(c.waitFor([&] { return rowOf(mine).find(" I  60 ") != std::string::npos; }, Ms(30000),
                          "alice's job is released", monitor))
        << rowOf(mine) << "\n"
        << messagesIn(readFile(out));
    ASSERT_NO_FATAL_FAILURE(choose(0, "Actions_Hold"));
    ASSERT_TRUE(c.waitFor([&] { return rowOf(mine).find(" H  60 ") != std::string::npos; }, Ms(30000),
                          "alice's job is held again", monitor))
        << rowOf(mine) << "\n"
        << messagesIn(readFile(out));
    EXPECT_NE(wqq(jobOf[alice.name()]).find("Status: User Hold\n"), std::string::npos) << wqq(jobOf[alice.name()]);
    ASSERT_NO_FATAL_FAILURE(cancelRow(0));
    ASSERT_TRUE(c.waitFor([&] { return !hasRow(rows(), jobOf[alice.name()] + " "); }, Ms(60000),
                          "alice's cancelled job leaves the list", monitor));
    ASSERT_TRUE(c.waitFor([&] { return rows().size() == 1; }, Ms(10000), "one row left", monitor));
    // The list is rebuilt every second; on a loaded machine a rebuild can
    // fall between the click on the row and the menu entry and take the
    // selection away, so the cancel is chosen again (a refusal is
    // refused the same way each time) until the refusal shows.
    auto refused = [&] {
        return readFile(out).find("MESSAGE") != std::string::npos &&
               readFile(out).find("7846-081") != std::string::npos;
    };
    for (int attempt = 0; attempt < 3 && !refused(); ++attempt) {
        ASSERT_NO_FATAL_FAILURE(cancelRow(0));
        c.waitFor(refused, Ms(20000), "bob's job is refused in the messages pane", monitor);
    }
    ASSERT_TRUE(refused()) << "bob's job is refused in the messages pane";
    EXPECT_NE(readFile(out).find("7846-052"), std::string::npos);
    EXPECT_TRUE(hasRow(rows(), jobOf[bob.name()] + " ")) << "bob's job stays";
    EXPECT_NE(wqq(jobOf[bob.name()]).find("Status: User Hold\n"), std::string::npos) << wqq(jobOf[bob.name()]);
    EXPECT_EQ(wqq(jobOf[alice.name()]).find("Status: User Hold\n"), std::string::npos) << "alice's job is gone";
    char cwd[4096];
    ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
    c.run("", {"xwd", "-root", "-display", x.display(), "-out", std::string(cwd) + "/xwaveq-refused.xwd"});

    // The Select menu: only alice's own jobs (the prompt offers her
    // name), of which none is left; then all jobs again.
    ASSERT_TRUE(scr.menu({".job_status.menubar.Select", ".Select_User", ".Select_User_Jobs"}));
    ASSERT_TRUE(scr.keyIn("Select by User", "Return"));
    ASSERT_TRUE(
        c.waitFor([&] { return readFile(out).find("Show all jobs owned by " + alice.name()) != std::string::npos; },
                  Ms(20000), "the selection is said", monitor))
        << messagesIn(readFile(out));
    ASSERT_TRUE(c.waitFor([&] { return rows().empty(); }, Ms(20000), "only alice's jobs: none", monitor));
    ASSERT_TRUE(scr.menu({".job_status.menubar.Select", ".Select_All", ".Select_All_Jobs"}));
    ASSERT_TRUE(
        c.waitFor([&] { return hasRow(rows(), jobOf[bob.name()] + " "); }, Ms(20000), "all jobs again", monitor));
}

// The machine window as administrator: drain and resume the start daemon
// from the Admin menu, the selection by state, the class chooser, the sort
// window, the central manager found, a site command on the selected
// machine and the accounting report window running wqsummary on the
// machine's history.
TEST(XwaveqWindow, MachineWindowAdministersTheMachine) {
    if (!onPath("Xvfb") || !onPath("xdotool")) GTEST_SKIP() << "Xvfb or xdotool is not installed";
    if (!running_as_root()) GTEST_SKIP() << "the job's owner is a plain user: root is needed to make one";
    TestUser user("wqxr");
    ASSERT_TRUE(user.ok()) << user.error();
    ClusterSpec spec;
    spec.machine(kNode, "127.0.0.2", "true", {{"class", "small(2) big(1)"}});
    spec.stanza("small", "class").stanza("big", "class");
    spec.set("ACCT", "A_ON");
    spec.set("NEGOTIATOR_INTERVAL", "2");
    spec.set("POLLING_FREQUENCY", "1");
    Cluster c(spec);
    ASSERT_TRUE(c.ok()) << c.error();
    std::string why;
    WQ_START_MUNGE(c);
    std::map<std::string, Process*> masters;
    ASSERT_TRUE(start_masters(c, {kNode}, &masters, &why)) << why;
    const std::string cm = c.logPath(kNode, Daemon::Negotiator);
    ASSERT_TRUE(c.waitForLog(cm, std::string("Startd on machine ") + kNode + " is up", nullptr, Ms(60000)));
    ASSERT_TRUE(c.waitForLog(cm, std::string("Schedd on machine ") + kNode + " is up", nullptr, Ms(60000)));

    // A job that runs and ends, for the history the report reads.
    const std::string dir = c.dir() + "/home/" + user.name();
    ASSERT_TRUE(make_user_dir(user, dir, &why)) << why;
    std::ofstream(dir + "/true.cmd") << "# @ executable = /bin/true\n# @ class = small\n"
                                        "# @ output = /dev/null\n# @ error = /dev/null\n# @ queue\n";
    ASSERT_EQ(::chown((dir + "/true.cmd").c_str(), user.uid(), user.gid()), 0);
    RunResult sub = run_as(c, user, kNode, {WQSUBMIT_PATH, "true.cmd"}, dir);
    ASSERT_FALSE(submitted_job(sub.out + sub.err).empty()) << sub.describe();
    const std::string history = c.dirs(kNode).spool + "/history";

    Xvfb x;
    ASSERT_FALSE(x.display().empty());
    const std::string out = c.outDir() + "/xwaveq-admin.lists";
    const std::string logFile = c.outDir() + "/messages.log";
    const std::string snapFile = c.outDir() + "/messages.snap";
    Process* monitor = c.start(kNode,
                               {XWAVEQ_PATH,
                                "-xrm",
                                "*debugFlags: 1048576",
                                "-job_refresh",
                                "1",
                                "-machine_refresh",
                                "1",
                                "-xrm",
                                "*prompt: False",
                                "-xrm",
                                "*userMachinePulldown: True",
                                "-xrm",
                                "*userMachine_Option1: True",
                                "-xrm",
                                "*userMachine_Option1_command: printf '<%s>\\n'",
                                "-xrm",
                                "*userMachine_Option1_parameter: True",
                                "-xrm",
                                "*logfile: " + logFile,
                                "-xrm",
                                "*snapfile: " + snapFile,
                                "-geometry",
                                "1100x800+0+0"},
                               "xwaveq",
                               {"DISPLAY=" + x.display(), "XWAVEQ_TEST_OUTPUT=" + out,
                                "PATH=" + directoryOf(WQCANCEL_PATH) + ":/usr/bin:/bin"});
    ASSERT_NE(monitor, nullptr);
    c.addLog(out);
    Screen s(c, x.display(), out, monitor);
    auto machineRow = [&] {
        for (const std::string& r : lastBlock(s.output(), "MACHINES", "MACHINE"))
            if (r.rfind(kNode, 0) == 0) return r;
        return std::string();
    };
    auto machineShows = [&](const std::string& state, const std::string& what) {
        return c.waitFor([&] { return machineRow().find(state) != std::string::npos; }, Ms(60000), what, monitor);
    };
    ASSERT_TRUE(machineShows(" Idle ", "node1 listed, its start daemon idle")) << machineRow();
    for (const char* e :
         {"machines/Admin_Drain_Startd", "machines/Admin_Resume_Startd", "machines/Admin_Drain_StartdByClass",
          "machines/Admin_Report", "machines/Actions_Find_Central_Manager", "machines/Sort_Set",
          "machines/Select_State_Drain", "jobs/Actions_Hold", "jobs/Admin_Set_SysHold", "machines/Admin_Start",
          "jobs/Actions_ResUse", "jobs/Actions_Bind", "jobs/Select_Job_Id", "messages/File_Reservations"})
        EXPECT_TRUE(saidEntry(s.output(), e)) << e;
    // One cluster: no cluster entries; no task guide, no command to move
    // or checkpoint jobs.
    for (const char* e : {"machines/Actions_Cluster_Status", "machines/Actions_Cluster_Config",
                          "machines/Admin_ConfigTasks", "jobs/Admin_MoveJob"})
        EXPECT_FALSE(saidEntry(s.output(), e)) << e;
    // The site's machine entries: the first is switched on, the second not.
    EXPECT_EQ(s.output().find("INSENSITIVE machines/userMachine_Option1\n"), std::string::npos);
    EXPECT_NE(s.output().find("INSENSITIVE machines/userMachine_Option2\n"), std::string::npos);
    // Take Ckpt is always built; without the Java runtime it is not usable,
    // nor is Reservations.
    EXPECT_NE(s.output().find("INSENSITIVE messages/File_Reservations\n"), std::string::npos);
    for (const char* e : {"jobs/Actions_Checkpoint", "jobs/Actions_Checkpoint_Continue",
                          "jobs/Actions_Checkpoint_Terminate", "jobs/Actions_Checkpoint_Hold"})
        EXPECT_TRUE(saidEntry(s.output(), e)) << e;
    EXPECT_NE(s.output().find("INSENSITIVE jobs/Actions_Checkpoint\n"), std::string::npos);

    // Start Waveqor with no machine selected: nothing runs.
    {
        const size_t m0 = s.mark();
        ASSERT_TRUE(s.menu({".machine_status.menubar.Admin", ".Admin_Start"}));
        ASSERT_TRUE(s.says("7846-025 No host is selected.", m0));
    }
    // reConfig with no machine selected asks nothing and only reads the
    // monitor's own configuration again; the administrator stays one.
    {
        const size_t m0 = s.mark();
        ASSERT_TRUE(s.menu({".machine_status.menubar.Admin", ".Admin_reConfig"}));
        ASSERT_TRUE(s.says("CONFIG REREAD admin", m0)) << messagesIn(s.output());
        EXPECT_EQ(s.output().find("7846-025", m0), std::string::npos);
    }

    // Drain and resume of the selected machine's start daemon.
    ASSERT_TRUE(s.row("machine_status", 1));
    ASSERT_TRUE(s.menu({".machine_status.menubar.Admin", ".Admin_Drain", ".Admin_Drain_Startd"}));
    ASSERT_TRUE(machineShows(" Drn", "node1's start daemon drained")) << machineRow() << messagesIn(s.output());
    s.picture("xwaveq-machine-drained");

    // The selection by state: a drained machine is in "Drain" and not in
    // "Not Admin State"; "All" shows it again.
    auto selected = [&](size_t n, const std::string& what) {
        return c.waitFor(
            [&] {
                const std::string o = s.output();
                return o.rfind("END MACHINES") != std::string::npos && lastBlock(o, "MACHINES", "MACHINE").size() == n;
            },
            Ms(20000), what, monitor);
    };
    size_t m = s.mark();
    ASSERT_TRUE(s.menu({".machine_status.menubar.Select", ".Select_State", ".Select_State_Not_Admin"}));
    ASSERT_TRUE(selected(0, "no machine outside the admin states"));
    ASSERT_TRUE(s.menu({".machine_status.menubar.Select", ".Select_Show"}));
    ASSERT_TRUE(s.says("All Machines not in the Flush, Drain or Suspend state are displayed", m));
    ASSERT_TRUE(s.menu({".machine_status.menubar.Select", ".Select_State", ".Select_State_Drain"}));
    ASSERT_TRUE(selected(1, "the drained machine"));
    // By operating system: one that no machine has.
    ASSERT_TRUE(s.menu({".machine_status.menubar.Select", ".Select_Op_Sys"}));
    ASSERT_TRUE(s.type("Select by Operating System", "NoSuchSystem"));
    ASSERT_TRUE(s.key("Return"));
    ASSERT_TRUE(selected(0, "no machine of that system"));
    ASSERT_TRUE(s.menu({".machine_status.menubar.Select", ".Select_All"}));
    ASSERT_TRUE(selected(1, "every machine again"));

    ASSERT_TRUE(s.row("machine_status", 1, m));
    ASSERT_TRUE(s.menu({".machine_status.menubar.Admin", ".Admin_Resume", ".Admin_Resume_Startd"}));
    ASSERT_TRUE(machineShows(" Idle ", "node1's start daemon resumed")) << machineRow() << messagesIn(s.output());

    // The class chooser: drain "small" alone, then resume every class.
    ASSERT_TRUE(c.waitFor([&] { return classState(s.output(), kNode, "small") == "open"; }, Ms(20000),
                          "node1 runs the class small", monitor));
    ASSERT_TRUE(s.row("machine_status", 1));
    m = s.mark();
    ASSERT_TRUE(s.menu({".machine_status.menubar.Admin", ".Admin_Drain", ".Admin_Drain_StartdByClass"}));
    ASSERT_TRUE(s.says("CLASSES class_drain small big\n", m));
    ASSERT_TRUE(s.row("ItemsList", 1, m));
    s.picture("xwaveq-class-chooser");
    ASSERT_TRUE(s.click("class_drain.OK", m));
    ASSERT_TRUE(c.waitFor([&] { return classState(s.output(), kNode, "small") == "drained"; }, Ms(60000),
                          "the class small drained", monitor))
        << messagesIn(s.output());
    EXPECT_EQ(classState(s.output(), kNode, "big"), "open");
    m = s.mark();
    ASSERT_TRUE(s.menu({".machine_status.menubar.Admin", ".Admin_Resume", ".Admin_Resume_StartdByClass"}));
    ASSERT_TRUE(s.says("CLASSES class_resume small\n", m));
    ASSERT_TRUE(s.click("class_resume.work.all_classes", m));
    ASSERT_TRUE(c.waitFor([&] { return classState(s.output(), kNode, "small") == "open"; }, Ms(60000),
                          "every class resumed", monitor))
        << messagesIn(s.output());
    m = s.mark();
    ASSERT_TRUE(s.menu({".machine_status.menubar.Admin", ".Admin_Resume", ".Admin_Resume_StartdByClass"}));
    ASSERT_TRUE(s.says("DIALOG class_select Resume Startd By Class|There are no drained or draining classes", m));
    ASSERT_TRUE(s.click("class_select.OK", m));
    // What the user types as class names reaches wqctl as its words; no
    // shell reads them.
    const std::string pwned = c.outDir() + "/pwned";
    m = s.mark();
    ASSERT_TRUE(s.menu({".machine_status.menubar.Admin", ".Admin_Drain", ".Admin_Drain_StartdByClass"}));
    ASSERT_TRUE(s.click("class_drain.work.Text_Append", m));
    ASSERT_TRUE(
        s.type("Drain Startd by Class", "x;touch " + pwned + " $(touch " + pwned + "2) `touch " + pwned + "3`"));
    const size_t typed = s.mark();
    ASSERT_TRUE(s.click("class_drain.OK", m));
    ASSERT_TRUE(s.says("MESSAGE wqctl", typed)) << messagesIn(s.output());
    EXPECT_NE(::access(pwned.c_str(), F_OK), 0);
    EXPECT_NE(::access((pwned + "2").c_str(), F_OK), 0);
    EXPECT_NE(::access((pwned + "3").c_str(), F_OK), 0);

    // The version and adapter windows of the selected machine.
    ASSERT_TRUE(s.row("machine_status", 1));
    m = s.mark();
    ASSERT_TRUE(s.menu({".machine_status.menubar.Admin", ".Admin_Version"}));
    ASSERT_TRUE(s.says("WINDOW Versions\n", m)) << messagesIn(s.output());
    ASSERT_TRUE(s.says("END WINDOW", m));
    ASSERT_TRUE(s.close("Versions"));
    m = s.mark();
    ASSERT_TRUE(s.menu({".machine_status.menubar.Actions", ".Actions_Adapter_Details"}));
    ASSERT_TRUE(s.says("WINDOW Machine Adapter Information\n", m)) << messagesIn(s.output());
    ASSERT_TRUE(s.close("Machine Adapter Information"));

    // The sort window and what Show Sort Parameters says of it.
    m = s.mark();
    ASSERT_TRUE(s.menu({".machine_status.menubar.Sort", ".Sort_Set"}));
    ASSERT_TRUE(s.click("HostSortPrimary.by_LdAvg", m));
    s.picture("xwaveq-machine-sort");
    ASSERT_TRUE(s.click("hostsort.boxes.Close", m));
    ASSERT_TRUE(s.menu({".machine_status.menubar.Sort", ".Sort_Show"}));
    ASSERT_TRUE(s.says("Machine Sort - Primary:  load average", m));

    // Where the central manager runs.
    m = s.mark();
    ASSERT_TRUE(s.menu({".machine_status.menubar.Actions", ".Actions_Find_Central_Manager"}));
    ASSERT_TRUE(s.says(std::string("Central manager is running on ") + kNode + ".", m));

    // The site's command gets the selected machine.
    ASSERT_TRUE(s.row("machine_status", 1));
    m = s.mark();
    ASSERT_TRUE(s.menu({".machine_status.menubar.userMachine", ".userMachine_Option1"}));
    ASSERT_TRUE(s.says(std::string("MESSAGE <") + kNode + ">", m));

    // The accounting report of the machine's history, by user.
    ASSERT_TRUE(c.waitFor([&] { return ::access(history.c_str(), R_OK) == 0; }, Ms(60000),
                          "the job's history is written", monitor));
    m = s.mark();
    ASSERT_TRUE(s.menu({".machine_status.menubar.Admin", ".Admin_Report"}));
    ASSERT_TRUE(s.click("reporter.fields.Input.input", m));
    ASSERT_TRUE(s.type("Create Account Report", history));
    // A section that is none of the choices is refused; "user" is taken.
    size_t m2 = s.mark();
    ASSERT_TRUE(s.click("reporter.fields.Section.choices", m));
    ASSERT_TRUE(s.type("List of Categories", "fortnight"));
    ASSERT_TRUE(s.key("Return"));
    ASSERT_TRUE(s.says("DIALOG error Error|7846-007 Not a valid selection.  Field is not set.", m2));
    ASSERT_TRUE(s.click("error.OK", m2));
    ASSERT_TRUE(s.click("reporter.fields.Section.choices", m));
    ASSERT_TRUE(s.type("List of Categories", "user"));
    ASSERT_TRUE(s.key("Return"));
    s.picture("xwaveq-report-window");
    m2 = s.mark();
    ASSERT_TRUE(s.click("reporter.fields.actions.OK", m));
    ASSERT_TRUE(s.says("User   Jobs  Steps", m2)) << messagesIn(s.output());
    ASSERT_TRUE(s.says("TOTAL", m2));
    EXPECT_NE(s.output().find(user.name(), m2), std::string::npos) << messagesIn(s.output());
    EXPECT_EQ(s.output().find("Class   Jobs  Steps", m2), std::string::npos) << "only the user section";

    // The messages pane: its log file, a snapshot of it, and clearing it.
    m = s.mark();
    ASSERT_TRUE(s.menu({".message_area.menubar.Actions", ".Actions_File"}));
    ASSERT_TRUE(s.keyIn("Start Logging to File", "Return"));
    ASSERT_TRUE(s.says("Logging started to " + logFile, m));
    ASSERT_TRUE(s.menu({".machine_status.menubar.Sort", ".Sort_Show"}));
    ASSERT_TRUE(c.waitFor([&] { return readFile(logFile).find("Machine Sort - Primary") != std::string::npos; },
                          Ms(20000), "the log has the message", monitor));
    ASSERT_TRUE(s.menu({".message_area.menubar.Actions", ".Actions_End"}));
    ASSERT_TRUE(s.says("Message logging to " + logFile + " has stopped.", m));
    // The stop notice is the log's last line; nothing after it goes there.
    EXPECT_NE(readFile(logFile).find("has stopped"), std::string::npos);
    ASSERT_TRUE(s.menu({".message_area.menubar.Actions", ".Actions_Snapshot"}));
    ASSERT_TRUE(s.keyIn("Create Snapshot of Messages", "Return"));
    ASSERT_TRUE(c.waitFor([&] { return readFile(snapFile).find("has stopped") != std::string::npos; }, Ms(20000),
                          "the snapshot holds the pane", monitor));
    EXPECT_NE(readFile(snapFile).find("xwaveq started by root"), std::string::npos);
    ASSERT_TRUE(s.menu({".message_area.menubar.Actions", ".Actions_Clear"}));
    ASSERT_TRUE(s.menu({".message_area.menubar.Actions", ".Actions_Snapshot"}));
    ASSERT_TRUE(s.keyIn("Create Snapshot of Messages", "Return"));
    ASSERT_TRUE(c.waitFor([&] { return readFile(snapFile).empty(); }, Ms(20000), "the cleared pane's snapshot is empty",
                          monitor));
    EXPECT_EQ(readFile(logFile).rfind("has stopped.\n"), readFile(logFile).size() - 13);
    EXPECT_TRUE(monitor->running());
}

// Preempt from the job window's Admin menu, as administrator under the
// backfill scheduler: the entries follow the scheduler, and the chosen
// method acts on the selected running step (wqq no longer lists it once
// it is removed).
TEST(XwaveqWindow, PreemptFromTheJobMenuActsOnTheRunningJob) {
    if (!onPath("Xvfb") || !onPath("xdotool")) GTEST_SKIP() << "Xvfb or xdotool is not installed";
    if (!running_as_root()) GTEST_SKIP() << "the job's owner is a plain user: root is needed to make one";
    TestUser user("wqxp");
    ASSERT_TRUE(user.ok()) << user.error();
    ClusterSpec spec;
    spec.machine(kNode, "127.0.0.2", "true");
    spec.set("NEGOTIATOR_INTERVAL", "2");
    spec.set("POLLING_FREQUENCY", "1");
    spec.set("SCHEDULER_TYPE", "BACKFILL");
    Cluster c(spec);
    ASSERT_TRUE(c.ok()) << c.error();
    std::string why;
    WQ_START_MUNGE(c);
    std::map<std::string, Process*> masters;
    ASSERT_TRUE(start_masters(c, {kNode}, &masters, &why)) << why;
    const std::string cm = c.logPath(kNode, Daemon::Negotiator);
    ASSERT_TRUE(c.waitForLog(cm, std::string("Startd on machine ") + kNode + " is up", nullptr, Ms(60000)));
    ASSERT_TRUE(c.waitForLog(cm, std::string("Schedd on machine ") + kNode + " is up", nullptr, Ms(60000)));

    const std::string dir = c.dir() + "/home/" + user.name();
    ASSERT_TRUE(make_user_dir(user, dir, &why)) << why;
    std::ofstream(dir + "/long.cmd") << "# @ executable = /bin/sleep\n# @ arguments = 600\n# @ wall_clock_limit = 900\n"
                                        "# @ output = /dev/null\n# @ error = /dev/null\n# @ queue\n";
    ASSERT_EQ(::chown((dir + "/long.cmd").c_str(), user.uid(), user.gid()), 0);
    RunResult sub = run_as(c, user, kNode, {WQSUBMIT_PATH, "long.cmd"}, dir);
    const std::string step = submitted_job(sub.out + sub.err) + ".0";
    ASSERT_NE(step, ".0") << sub.describe();
    auto wqq = [&] {
        RunResult q = run_as(c, user, kNode, {command_program("wqq"), "-l", step}, dir);
        return q.out + q.err;
    };
    ASSERT_TRUE(c.waitFor([&] { return wqq().find("Status: Running\n") != std::string::npos; }, Ms(60000),
                          "the step runs", nullptr))
        << wqq();

    Xvfb x;
    ASSERT_FALSE(x.display().empty());
    const std::string out = c.outDir() + "/xwaveq-preempt.lists";
    Process* monitor = c.start(kNode,
                               {XWAVEQ_PATH, "-xrm", "*debugFlags: 1048576", "-job_refresh", "1", "-xrm",
                                "*prompt: False", "-geometry", "1000x700+0+0"},
                               "xwaveq",
                               {"DISPLAY=" + x.display(), "XWAVEQ_TEST_OUTPUT=" + out,
                                "PATH=" + directoryOf(WQCANCEL_PATH) + ":/usr/bin:/bin"});
    ASSERT_NE(monitor, nullptr);
    c.addLog(out);
    Screen s(c, x.display(), out, monitor);
    auto rows = [&] { return lastBlock(s.output(), "JOBS", "JOB"); };
    ASSERT_TRUE(c.waitFor([&] { return hasRow(rows(), step + " "); }, Ms(60000), "the step listed", monitor));
    // Backfill: Preempt is a choice of methods, with resume, prevent and allow.
    for (const char* e : {"jobs/Admin_Preempt_Suspend", "jobs/Admin_Preempt_Vacate", "jobs/Admin_Preempt_Remove",
                          "jobs/Admin_Preempt_SysHold", "jobs/Admin_Preempt_UserHold", "jobs/Admin_Unpreempt",
                          "jobs/Admin_NoPreempt", "jobs/Admin_AllowPreempt", "jobs/Actions_Unbind"})
        EXPECT_TRUE(saidEntry(s.output(), e)) << e;

    ASSERT_TRUE(s.row("job_status", 1));
    ASSERT_TRUE(s.menu({".job_status.menubar.Admin", ".Admin_Preempt", ".Admin_Preempt_Remove"}));
    ASSERT_TRUE(
        c.waitFor([&] { return messagesIn(s.output()).find("wqpreempt: request has been sent") != std::string::npos; },
                  Ms(30000), "wqpreempt's answer in the messages pane", monitor))
        << messagesIn(s.output());
    ASSERT_TRUE(c.waitFor([&] { return wqq().find("Status: ") == std::string::npos; }, Ms(60000),
                          "wqq no longer lists the removed step", monitor))
        << wqq();
    ASSERT_TRUE(c.waitFor([&] { return !hasRow(rows(), step + " "); }, Ms(30000), "the step leaves the list", monitor));
    s.picture("xwaveq-preempted");
    EXPECT_TRUE(monitor->running());
}

// The submit-only edition: both lists, the job Actions without hold,
// release and priority, the machine pane without its Actions and Admin
// menus.
TEST(XwaveqWindow, SubmitOnlyEditionHasOnlyItsOwnMenus) {
    if (!onPath("Xvfb")) GTEST_SKIP() << "Xvfb is not installed (scripts/install-deps installs it)";
    ClusterSpec spec;
    spec.machine(kNode, "127.0.0.2", "true");
    Cluster c(spec);
    ASSERT_TRUE(c.ok()) << c.error();
    WQ_START_MUNGE(c);
    std::map<std::string, Process*> masters;
    std::string why;
    ASSERT_TRUE(start_masters(c, {kNode}, &masters, &why)) << why;
    Xvfb x;
    ASSERT_FALSE(x.display().empty());
    const std::string out = c.outDir() + "/xwaveq_so.lists";
    Process* monitor =
        c.start(kNode, {XWAVEQ_SO_PATH, "-xrm", "*debugFlags: 1048576", "-job_refresh", "1", "-machine_refresh", "1"},
                "xwaveq_so", {"DISPLAY=" + x.display(), "XWAVEQ_TEST_OUTPUT=" + out});
    ASSERT_NE(monitor, nullptr);
    ASSERT_TRUE(c.waitFor([&] { return hasRow(lastBlock(readFile(out), "MACHINES", "MACHINE"), kNode); }, Ms(60000),
                          "the machine list shows node1", monitor));
    ASSERT_TRUE(c.waitFor([&] { return readFile(out).find("END JOBS") != std::string::npos; }, Ms(30000),
                          "the job list is shown", monitor));
    const std::string o = readFile(out);
    for (const char* e : {"jobs/Actions",
                          "jobs/Actions_Cancel",
                          "jobs/Actions_Details",
                          "jobs/Actions_ExStatus",
                          "jobs/Refresh_Auto",
                          "jobs/Sort_Set",
                          "jobs/Select_User_Jobs",
                          "jobs/userJob",
                          "machines/Refresh_Machines",
                          "machines/Sort_Set",
                          "machines/Sort_Show",
                          "machines/Select_Op_Sys",
                          "machines/Select_State_Drain",
                          "machines/Select_Show",
                          "machines/userMachine",
                          "jobs/Actions_ResUse",
                          "jobs/Select_Job_Id",
                          "jobs/Help_Actions",
                          "machines/Help_Select",
                          "messages/Help_File"})
        EXPECT_TRUE(saidEntry(o, e)) << e;
    for (const char* e : {"jobs/Actions_Hold", "jobs/Actions_Release", "jobs/Actions_Priority", "jobs/Actions_Modify",
                          "jobs/Admin", "jobs/Admin_Set_SysHold", "machines/Actions", "machines/Admin",
                          "machines/Actions_Details", "machines/Admin_Drain_Startd", "machines/Admin_Report",
                          "machines/Actions_Find_Central_Manager", "jobs/Actions_Bind", "jobs/File_Reservations",
                          "jobs/Help_Admin", "machines/Help_Actions", "machines/Admin_Start"})
        EXPECT_FALSE(saidEntry(o, e)) << e;
    Screen(c, x.display(), out, monitor).picture("xwaveq_so");
    EXPECT_TRUE(monitor->running());
}

}  // namespace

namespace {

// In a configuration of several clusters the monitor offers to start one
// more monitor for each other cluster; the local cluster is not offered.
TEST(XwaveqWindow, LaunchDialogStartsMonitorsForTheCheckedClusters) {
    if (!onPath("Xvfb") || !onPath("xdotool")) GTEST_SKIP() << "Xvfb or xdotool is not installed";
    ClusterSpec spec;
    spec.machine(kNode, "127.0.0.2", "true");
    spec.stanza("here", "cluster", {{"local", "true"}});
    spec.stanza("east", "cluster");
    spec.stanza("west", "cluster");
    Cluster c(spec);
    ASSERT_TRUE(c.ok()) << c.error();
    Xvfb x;
    ASSERT_FALSE(x.display().empty());
    const std::string out = c.outDir() + "/xwaveq-launch.lists";
    Process* monitor = c.start(
        kNode, {XWAVEQ_PATH, "-job_refresh", "0", "-machine_refresh", "0", "-geometry", "800x600+10+40"}, "xwaveq",
        {"DISPLAY=" + x.display(), "XWAVEQ_TEST_OUTPUT=" + out, "PATH=" + directoryOf(XWAVEQ_PATH) + ":/usr/bin:/bin"});
    ASSERT_NE(monitor, nullptr);
    c.addLog(out);
    Screen s(c, x.display(), out, monitor);
    ASSERT_TRUE(s.click("launch_box.east"));
    ASSERT_TRUE(s.click("launch_box.west"));
    EXPECT_FALSE(s.output().find("launch_box.here ") != std::string::npos) << "the local cluster is not offered";
    // Several clusters: the machine window offers their status and configuration.
    EXPECT_TRUE(saidEntry(s.output(), "machines/Actions_Cluster_Status"));
    EXPECT_TRUE(saidEntry(s.output(), "machines/Actions_Cluster_Config"));
    s.picture("xwaveq-launch");
    const size_t m = s.mark();
    ASSERT_TRUE(s.click("launch.column.actions.Start"));
    ASSERT_TRUE(s.says("Launching xwaveq for cluster east.", m));
    ASSERT_TRUE(s.says("Launching xwaveq for cluster west.", m));
    // Both start: each says so into the same test output.
    ASSERT_TRUE(c.waitFor(
        [&] {
            const std::string o = s.output();
            size_t n = 0;
            for (size_t at = o.find(" started by ", m); at != std::string::npos; at = o.find(" started by ", at + 1))
                ++n;
            return n >= 2;
        },
        Ms(30000), "two more monitors started", monitor));
    EXPECT_TRUE(monitor->running());
}

}  // namespace

namespace {

// The messages pane's debug menus: the flags decide what is printed and
// how, D_GUI_DEBUG lifts the refresh minimum, the host overrides are kept;
// Reservations without a tool says so; Exit asks first.
TEST(XwaveqWindow, DebugMenusRefreshRulesReservationsAndExit) {
    if (!onPath("Xvfb") || !onPath("xdotool")) GTEST_SKIP() << "Xvfb or xdotool is not installed";
    ClusterSpec spec;
    spec.machine(kNode, "127.0.0.2", "true");
    Cluster c(spec);
    ASSERT_TRUE(c.ok()) << c.error();
    Xvfb x;
    ASSERT_FALSE(x.display().empty());
    const std::string out = c.outDir() + "/xwaveq-debug.lists";
    // Reservations needs the Java runtime the package query finds.
    std::vector<std::string> argv = {XWAVEQ_PATH,        "-debug", "-job_refresh", "0",
                                     "-machine_refresh", "0",      "-geometry",    "1000x700+0+0"};
    if (!withPackageQuery(c, argv)) GTEST_SKIP() << "no private mount namespace for the package query here";
    Process* monitor = c.start(kNode, argv, "xwaveq", {"DISPLAY=" + x.display(), "XWAVEQ_TEST_OUTPUT=" + out});
    ASSERT_NE(monitor, nullptr);
    c.addLog(out);
    Screen s(c, x.display(), out, monitor);
    // No daemons run: the lists stay empty.
    ASSERT_TRUE(s.says("Cannot get the machine list"));
    ASSERT_TRUE(s.says("WIDGET xwaveq.main_window.toppane.message_area.menubar.Debug2"));
    // -job_refresh 0 starts no timer and says nothing.
    EXPECT_EQ(s.output().find("REFRESH jobs"), std::string::npos);
    EXPECT_EQ(s.output().find("Cancelling Automatic"), std::string::npos);

    auto setJobRefresh = [&](const std::string& seconds) {
        const size_t m = s.mark();
        ASSERT_TRUE(s.menu({".job_status.menubar.Refresh", ".Refresh_Auto"}));
        ASSERT_TRUE(s.says("WIDGET auto_refresh", m));
        // The present interval is shown: emptied first.
        ASSERT_TRUE(s.keyIn("Set Auto Refresh: Jobs", "End"));
        for (int i = 0; i < 6; ++i) ASSERT_TRUE(s.key("BackSpace"));
        ASSERT_TRUE(s.type("Set Auto Refresh: Jobs", seconds));
        ASSERT_TRUE(s.key("Return"));
    };
    size_t m = s.mark();
    setJobRefresh("30");
    ASSERT_TRUE(s.says("REFRESH jobs 60", m));
    EXPECT_NE(s.output().find("Automatic refresh is set to the minimum timeout value, 60 seconds.", m),
              std::string::npos);
    EXPECT_NE(s.output().find("Setting Job Status timeout to 60 seconds", m), std::string::npos);

    m = s.mark();
    ASSERT_TRUE(s.menu({".message_area.menubar.Debug2", ".Debug2_D_GUI_DEBUG"}));
    ASSERT_TRUE(s.says("Setting debug flag", m));
    m = s.mark();
    setJobRefresh("30");
    ASSERT_TRUE(s.says("REFRESH jobs 30", m));
    EXPECT_EQ(s.output().find("minimum timeout value", m), std::string::npos);

    // D_NOHEADER: the next messages have no time stamp.
    m = s.mark();
    ASSERT_TRUE(s.menu({".message_area.menubar.Debug2", ".Debug2_D_NOHEADER"}));
    ASSERT_TRUE(s.says("DEBUGFLAGS 140003", m));
    m = s.mark();
    setJobRefresh("0");
    ASSERT_TRUE(s.says("REFRESH jobs 0", m));
    ASSERT_TRUE(s.says("MESSAGE Cancelling Automatic Job Status Refresh", m));

    // The host overrides are kept as typed; an empty entry clears one.
    m = s.mark();
    ASSERT_TRUE(s.menu({".message_area.menubar.Debug1", ".Debug1_Hold_Host"}));
    ASSERT_TRUE(s.says("WIDGET debug_host", m));
    ASSERT_TRUE(s.type("Hold Host", "h1 ;$(x)"));
    ASSERT_TRUE(s.key("Return"));
    ASSERT_TRUE(s.says("HOSTS query= remove= hold=h1 ;$(x) override=", m));

    // Help: no catalogue is installed, so the help window says so.
    m = s.mark();
    ASSERT_TRUE(s.menu({".message_area.menubar.Help", ".Help_Actions"}));
    ASSERT_TRUE(s.says("HELP 14 xwaveq Help: The help panel is not available.|The help panel is not available.", m));
    ASSERT_TRUE(s.click("help.Close", m));

    // Reservations: no tool is configured.
    m = s.mark();
    ASSERT_TRUE(s.menu({".message_area.menubar.File", ".File_Reservations"}));
    ASSERT_TRUE(s.says("MESSAGE Cannot start Reservations window because java was not found.", m));

    // D_ALWAYS off: the ordinary messages are no longer printed.
    ASSERT_TRUE(s.menu({".message_area.menubar.Debug2", ".Debug2_D_ALWAYS"}));
    ASSERT_TRUE(s.says("DEBUGFLAGS 140002", m));
    m = s.mark();
    ASSERT_TRUE(s.menu({".message_area.menubar.File", ".File_Reservations"}));
    ASSERT_TRUE(s.menu({".message_area.menubar.Debug2", ".Debug2_D_LOAD"}));
    ASSERT_TRUE(s.says("DEBUGFLAGS 141002", m));
    EXPECT_EQ(s.output().find("MESSAGE", m), std::string::npos) << s.output().substr(m);

    // Exit asks; No leaves the monitor running, Yes ends it.
    m = s.mark();
    ASSERT_TRUE(s.menu({".job_status.menubar.File", ".File_Exit"}));
    ASSERT_TRUE(s.says("QUESTION exit|Exit xwaveq.  Are you sure?", m));
    ASSERT_TRUE(s.click("exit.Cancel", m));
    s.picture("xwaveq-debug");
    EXPECT_TRUE(monitor->running());

    // Restart: this monitor leaves and the full edition with -debug takes
    // its place, in a process group of its own.
    m = s.mark();
    ASSERT_TRUE(s.menu({".message_area.menubar.Debug1", ".Debug1_Restart"}));
    ASSERT_TRUE(c.waitFor([&] { return !monitor->running(); }, Ms(20000), "the first monitor leaves", nullptr));
    pid_t restarted = -1;
    ASSERT_TRUE(c.waitFor(
        [&] {
            const std::string o = s.output();
            const size_t at = o.find("STARTED ", m);
            if (at == std::string::npos) return false;
            restarted = static_cast<pid_t>(std::stoi(o.substr(at + 8)));
            return true;
        },
        Ms(30000), "the restarted monitor says it started", nullptr));
    // Not the test's child: ended here whatever happens below.
    std::unique_ptr<void, std::function<void(void*)>> reaper(reinterpret_cast<void*>(1), [restarted](void*) {
        if (restarted > 0 && ::kill(restarted, 0) == 0) ::kill(restarted, SIGKILL);
    });
    const std::string cmdline = readFile("/proc/" + std::to_string(restarted) + "/cmdline");
    EXPECT_NE(cmdline.find(std::string("xwaveq") + '\0' + "-debug"), std::string::npos) << cmdline;
    EXPECT_EQ(::getsid(restarted), restarted) << "a session of its own";
    Screen s2(c, x.display(), out, nullptr);  // the harness did not start this one
    ASSERT_TRUE(s2.says("WIDGET xwaveq.main_window.toppane.message_area.menubar.Debug2", m));

    // Its Exit, answered Yes, ends it.
    m = s2.mark();
    ASSERT_TRUE(s2.menu({".machine_status.menubar.File", ".File_Exit"}));
    ASSERT_TRUE(s2.click("exit.OK", m));
    ASSERT_TRUE(c.waitFor(
        [&] {
            return ::kill(restarted, 0) != 0 ||
                   readFile("/proc/" + std::to_string(restarted) + "/stat").find(") Z") != std::string::npos;
        },
        Ms(20000), "the restarted monitor ends", nullptr));
}

}  // namespace

namespace {

// The job builder end to end: a user composes a job of two steps in the
// builder's window and dialogs, saves it, submits the file from the
// "Submit a Job" window, and both steps run to their history records. A
// malformed file restored into the builder is refused with the parser's
// file and line in the messages pane, and the builder goes on working. A
// picture of each dialog stays beside the test.
TEST(XwaveqWindow, BuilderComposesSavesAndSubmitsATwoStepJob) {
    if (!onPath("Xvfb") || !onPath("xdotool")) GTEST_SKIP() << "Xvfb or xdotool is not installed";
    if (!running_as_root()) GTEST_SKIP() << "the job's owner is a plain user: root is needed to make one";
    TestUser user("wqxbld");
    ASSERT_TRUE(user.ok()) << user.error();
    ClusterSpec spec;
    spec.machine(kNode, "127.0.0.2", "true");
    spec.set("NEGOTIATOR_INTERVAL", "2");
    spec.set("POLLING_FREQUENCY", "1");
    spec.set("ACCT", "A_ON");
    Cluster c(spec);
    ASSERT_TRUE(c.ok()) << c.error();
    std::string why;
    WQ_START_MUNGE(c);
    std::map<std::string, Process*> masters;
    ASSERT_TRUE(start_masters(c, {kNode}, &masters, &why)) << why;
    const std::string cm = c.logPath(kNode, Daemon::Negotiator);
    ASSERT_TRUE(c.waitForLog(cm, std::string("Startd on machine ") + kNode + " is up", nullptr, Ms(60000)));
    ASSERT_TRUE(c.waitForLog(cm, std::string("Schedd on machine ") + kNode + " is up", nullptr, Ms(60000)));

    const std::string dir = c.dir() + "/home/" + user.name();
    ASSERT_TRUE(make_user_dir(user, dir, &why)) << why;
    const std::string first = dir + "/first.sh", second = dir + "/second.sh";
    std::ofstream(first) << "#!/bin/sh\necho first > " << dir << "/first.done\n";
    std::ofstream(second) << "#!/bin/sh\ntest -e " << dir << "/first.done && echo second > " << dir << "/second.done\n";
    // A file the parser refuses: a notification it does not know, line 2.
    std::ofstream(dir + "/bad.cmd") << "# @ executable = /bin/true\n# @ notification = sometimes\n# @ queue\n";
    for (const std::string& f : {first, second}) ASSERT_EQ(::chmod(f.c_str(), 0755), 0);
    for (const std::string& f : {first, second, dir + "/bad.cmd"})
        ASSERT_EQ(::chown(f.c_str(), user.uid(), user.gid()), 0);

    Xvfb x;
    ASSERT_FALSE(x.display().empty());
    const std::string out = dir + "/xwaveq.lists";
    Process* monitor = c.start(
        kNode,
        {"/usr/bin/setpriv", "--reuid=" + std::to_string(user.uid()), "--regid=" + std::to_string(user.gid()),
         "--init-groups", "--", "/usr/bin/env", "-C", dir, XWAVEQ_PATH, "-xrm", "*prompt: False", "-xrm",
         "*builder.geometry: 780x1000+490+0", "-job_refresh", "0", "-machine_refresh", "0", "-geometry", "480x400+0+0"},
        "xwaveq",
        {"DISPLAY=" + x.display(), "XWAVEQ_TEST_OUTPUT=" + out, "PATH=" + directoryOf(WQSUBMIT_PATH) + ":/usr/bin:/bin",
         "USER=" + user.name(), "LOGNAME=" + user.name()});
    ASSERT_NE(monitor, nullptr);
    c.addLog(out);
    Screen s(c, x.display(), out, monitor);
    ASSERT_TRUE(s.says("STARTED "));

    // A text field of the builder or one of its dialogs: clicked, typed
    // into and applied with Enter.
    auto fill = [&](const std::string& title, const std::string& field, const std::string& text, size_t from) {
        ASSERT_TRUE(s.click(field, from));
        ASSERT_TRUE(s.type(title, text));
        ASSERT_TRUE(s.key("Return"));
    };

    size_t m = s.mark();
    ASSERT_TRUE(s.menu({".job_status.menubar.File", ".File_Build_Job"}));
    ASSERT_TRUE(s.says("STEP 1 1", m));
    ASSERT_TRUE(s.says("WIDGET builder.builder.actions.Save", m));
    ASSERT_NO_FATAL_FAILURE(fill("Build a Job", "fr1.Executable.input", first, m));
    ASSERT_NO_FATAL_FAILURE(fill("Build a Job", "fr1.StepName.input", "first", m));
    s.picture("builder-step1");

    // The limits dialog: a wall clock limit for the first step.
    size_t d = s.mark();
    ASSERT_TRUE(s.click("fr3.Limits", m));
    ASSERT_NO_FATAL_FAILURE(fill("Job Limits", "limits.work.wall_clock_limit.input", "10:00", d));
    s.picture("builder-limits");
    ASSERT_TRUE(s.click("limits.actions.Close", d));
    // The requirements dialog: a free-form requirement every machine meets.
    d = s.mark();
    ASSERT_TRUE(s.click("fr3.Requirements", m));
    ASSERT_NO_FATAL_FAILURE(fill("Requirements", "requirements.work.Requirement.input", "Memory >= 0", d));
    s.picture("builder-requirements");
    ASSERT_TRUE(s.click("requirements.actions.Close", d));
    // The preferences dialog, looked at and closed.
    d = s.mark();
    ASSERT_TRUE(s.click("fr3.Preferences", m));
    ASSERT_TRUE(s.says("WIDGET preferences.work.Preference.input", d));
    s.picture("builder-preferences");
    ASSERT_TRUE(s.click("preferences.actions.Close", d));

    // The second step, after the first and depending on it.
    d = s.mark();
    ASSERT_TRUE(s.menu({"builder.menubar.Edit", ".Edit_Add"}));
    ASSERT_TRUE(s.says("STEP 2 2", d));
    ASSERT_NO_FATAL_FAILURE(fill("Build a Job", "fr1.Executable.input", second, m));
    ASSERT_NO_FATAL_FAILURE(fill("Build a Job", "fr1.StepName.input", "second", m));
    ASSERT_NO_FATAL_FAILURE(fill("Build a Job", "fr1.Depend.input", "(first == 0)", m));

    // The whole job as it will be written.
    d = s.mark();
    ASSERT_TRUE(s.menu({"builder.menubar.Tools", ".Tools_View_Job"}));
    ASSERT_TRUE(s.says("END VIEW", d));
    s.picture("builder-view");
    {
        const std::string o = s.output().substr(d);
        EXPECT_NE(o.find("# @ executable = " + first), std::string::npos) << o;
        EXPECT_NE(o.find("# @ dependency = (first == 0)"), std::string::npos) << o;
        EXPECT_NE(o.find("# @ wall_clock_limit = 10:00"), std::string::npos) << o;
        EXPECT_NE(o.find("# @ requirements =  (Memory >= 0)"), std::string::npos) << o;
    }
    ASSERT_TRUE(s.click("view.Close", d));

    // Save: the proposed name is the shown step's executable with .cmd.
    const std::string saved = second + ".cmd";
    d = s.mark();
    ASSERT_TRUE(s.click("builder.actions.Save", m));
    ASSERT_TRUE(s.says("WIDGET save.OK", d));
    ASSERT_TRUE(s.says("DIALOG save Save|" + saved, d));
    s.picture("builder-save");
    ASSERT_TRUE(s.click("save.OK", d));
    ASSERT_TRUE(s.says("File " + saved + " was written.", d)) << messagesIn(s.output());
    const std::string text = readFile(saved);
    size_t queues = 0;
    for (size_t at = text.find("# @ queue\n"); at != std::string::npos; at = text.find("# @ queue\n", at + 1)) ++queues;
    EXPECT_EQ(queues, 2u) << text;

    // The submit window lists the saved file in the monitor's directory.
    d = s.mark();
    ASSERT_TRUE(s.menu({".job_status.menubar.File", ".File_Submit_Job"}));
    ASSERT_TRUE(s.says("WIDGET submit.OK", d));
    ASSERT_TRUE(s.says("ROW ItemsList 2 ", d)) << "bad.cmd and the saved file are listed";
    ASSERT_TRUE(s.selectText("submit.Text", d));
    ASSERT_TRUE(s.type("Submit a job", saved));
    s.picture("builder-submit");
    ASSERT_TRUE(s.click("submit.OK", d));
    ASSERT_TRUE(s.says("Submitting " + saved, d)) << messagesIn(s.output());
    ASSERT_TRUE(c.waitFor([&] { return !submitted_job(messagesIn(s.output().substr(d))).empty(); }, Ms(30000),
                          "wqsubmit says the job was submitted", monitor))
        << messagesIn(s.output());
    const std::string job = submitted_job(messagesIn(s.output().substr(d)));
    std::vector<HistoryJob> history;
    ASSERT_TRUE(
        wait_for_history(c.dirs(kNode).spool + "/history", {job + ".0", job + ".1"}, Ms(120000), monitor, &history));
    EXPECT_NE(readFile(dir + "/second.done").find("second"), std::string::npos)
        << "the second step ran after the first";

    // A malformed file: the parser's fault with file and line, and an error.
    d = s.mark();
    ASSERT_TRUE(s.menu({"builder.menubar.Tools", ".Tools_Restore"}));
    ASSERT_TRUE(s.says("WIDGET restore.OK", d));
    ASSERT_TRUE(s.selectText("restore.Text", d));
    ASSERT_TRUE(s.type("Restore from File", dir + "/bad.cmd"));
    s.picture("builder-restore");
    ASSERT_TRUE(s.click("restore.OK", d));
    ASSERT_TRUE(s.says(dir + "/bad.cmd:2: notification: ", d)) << messagesIn(s.output());
    ASSERT_TRUE(s.says("DIALOG error Error|Error reading input file, " + dir + "/bad.cmd.", d));
    s.picture("builder-restore-error");
    ASSERT_TRUE(s.click("error.OK", d));
    // Still usable: a step typed now is what the builder would write.
    d = s.mark();
    ASSERT_NO_FATAL_FAILURE(fill("Build a Job", "fr1.Executable.input", "/bin/date", m));
    ASSERT_TRUE(s.menu({"builder.menubar.Tools", ".Tools_View_Job"}));
    ASSERT_TRUE(s.says("END VIEW", d));
    EXPECT_NE(s.output().find("# @ executable = /bin/date", d), std::string::npos);
    ASSERT_TRUE(s.click("view.Close", d));

    // The rest of the dialogs, each looked at: a parallel step's nodes and
    // network, the checkpoint fields, the resources, the class list, the
    // job name and the script.
    d = s.mark();
    ASSERT_TRUE(s.click("JobType.box.JobType_Parallel", m));
    ASSERT_TRUE(s.click("fr3.Nodes", m));
    ASSERT_TRUE(s.says("WIDGET nodes.work.node_model", d));
    s.picture("builder-nodes");
    ASSERT_TRUE(s.click("nodes.actions.Close", d));
    d = s.mark();
    ASSERT_TRUE(s.click("fr3.Network", m));
    ASSERT_TRUE(s.says("WIDGET network.work.mpifrm", d));
    s.picture("builder-network");
    ASSERT_TRUE(s.click("network.actions.Close", d));
    d = s.mark();
    ASSERT_TRUE(s.click("Checkpoint.box.Checkpoint_yes", m));
    ASSERT_TRUE(s.click("fr3.Ckpt", m));
    ASSERT_TRUE(s.says("WIDGET ckpt.work.ckpt_file.input", d));
    s.picture("builder-ckpt");
    ASSERT_TRUE(s.click("ckpt.actions.Close", d));
    d = s.mark();
    ASSERT_TRUE(s.click("fr3.Resources", m));
    ASSERT_TRUE(
        s.says("DIALOG no_resources Information|There are no consumable machine or floating resources defined.", d));
    ASSERT_TRUE(s.says("WIDGET no_resources.OK", d));
    ASSERT_TRUE(s.says("LABEL Resources|No Resources", d));
    s.picture("builder-resources");
    ASSERT_TRUE(s.click("no_resources.OK", d));
    d = s.mark();
    ASSERT_TRUE(s.click("fr1.Class.choices", m));
    ASSERT_TRUE(c.waitFor(
        [&] {
            const std::string o = s.output();
            return o.find("WIDGET class_select.Cancel", d) != std::string::npos ||
                   o.find("7846-146 No Class Choices are available", d) != std::string::npos;
        },
        Ms(30000), "the class list or its absence", monitor));
    if (s.output().find("WIDGET class_select.Cancel", d) != std::string::npos) {
        s.picture("builder-classes");
        ASSERT_TRUE(s.click("class_select.Cancel", d));
    }
    d = s.mark();
    ASSERT_TRUE(s.menu({"builder.menubar.Tools", ".Tools_Set_Name"}));
    ASSERT_TRUE(s.says("WIDGET job_name.OK", d));
    ASSERT_TRUE(s.type("Set Job Name", "built"));
    s.picture("builder-jobname");
    ASSERT_TRUE(s.click("job_name.OK", d));
    ASSERT_TRUE(s.says("Setting Job Name to built", d));
    d = s.mark();
    ASSERT_TRUE(s.menu({"builder.menubar.Tools", ".Tools_Script"}));
    ASSERT_TRUE(s.says("WIDGET script.script.actions.Close", d));
    s.picture("builder-script");
    ASSERT_TRUE(s.click("script.script.actions.Close", d));
    EXPECT_TRUE(monitor->running());
}

// Up and Down walk the builder's fields, Enter applies one and moves on, a
// field refuses text outside ASCII, and a dialog's Help button helps.
TEST(XwaveqWindow, BuilderFieldsWalkWithUpAndDownAndRefuseTextOutsideAscii) {
    if (!onPath("Xvfb") || !onPath("xdotool")) GTEST_SKIP() << "Xvfb or xdotool is not installed";
    if (!running_as_root()) GTEST_SKIP() << "the monitor's user is a plain user: root is needed to make one";
    TestUser user("wqxfld");
    ASSERT_TRUE(user.ok()) << user.error();
    ClusterSpec spec;
    spec.machine(kNode, "127.0.0.2", "true");
    Cluster c(spec);
    ASSERT_TRUE(c.ok()) << c.error();
    WQ_START_MUNGE(c);
    std::map<std::string, Process*> masters;
    std::string why;
    ASSERT_TRUE(start_masters(c, {kNode}, &masters, &why)) << why;
    const std::string dir = c.dir() + "/home/" + user.name();
    ASSERT_TRUE(make_user_dir(user, dir, &why)) << why;
    Xvfb x;
    ASSERT_FALSE(x.display().empty());
    const std::string out = dir + "/xwaveq.lists";
    Process* monitor = c.start(
        kNode,
        {"/usr/bin/setpriv", "--reuid=" + std::to_string(user.uid()), "--regid=" + std::to_string(user.gid()),
         "--init-groups", "--", "/usr/bin/env", "-C", dir, XWAVEQ_PATH, "-xrm", "*prompt: False", "-xrm",
         "*builder.geometry: 780x1000+490+0", "-job_refresh", "0", "-machine_refresh", "0", "-geometry", "480x400+0+0"},
        "xwaveq",
        {"DISPLAY=" + x.display(), "XWAVEQ_TEST_OUTPUT=" + out, "USER=" + user.name(), "LOGNAME=" + user.name()});
    ASSERT_NE(monitor, nullptr);
    c.addLog(out);
    Screen s(c, x.display(), out, monitor);
    ASSERT_TRUE(s.says("STARTED "));
    const size_t m = s.mark();
    ASSERT_TRUE(s.menu({".job_status.menubar.File", ".File_Build_Job"}));
    ASSERT_TRUE(s.says("STEP 1 1", m));
    ASSERT_TRUE(s.click("fr1.Executable.input", m));
    ASSERT_TRUE(s.type("Build a Job", "/bin/ech\xc3\xa9o"));
    ASSERT_TRUE(s.key("Down"));
    ASSERT_TRUE(s.type("Build a Job", "hello"));
    ASSERT_TRUE(s.key("Return"));  // applied; the focus is on Stdin now
    ASSERT_TRUE(s.key("Up"));
    ASSERT_TRUE(s.key("Up"));
    ASSERT_TRUE(s.type("Build a Job", "2"));
    const size_t d = s.mark();
    ASSERT_TRUE(s.menu({"builder.menubar.Tools", ".Tools_View_Job"}));
    ASSERT_TRUE(s.says("END VIEW", d));
    const std::string o = s.output().substr(d);
    EXPECT_NE(o.find("# @ executable = /bin/echo2\n"), std::string::npos) << o;
    EXPECT_NE(o.find("# @ arguments = hello\n"), std::string::npos) << o;
    ASSERT_TRUE(s.click("view.Close", d));
    // A dialog's Help button shows its own help text.
    const size_t h = s.mark();
    ASSERT_TRUE(s.click("fr3.Requirements", m));
    ASSERT_TRUE(s.click("requirements.actions.Help", h));
    ASSERT_TRUE(s.says("HELP 19 ", h));
    // The help key on a field shows that field's help text.
    const size_t k = s.mark();
    ASSERT_TRUE(s.click("fr1.Arguments.input", m));
    ASSERT_TRUE(s.key("F1"));
    ASSERT_TRUE(s.says("HELP 23 ", k));
    EXPECT_TRUE(monitor->running());
}

// ---- the columns of the two lists

struct Column {
    const char* resource;  // the width resource
    const char* label;
    int width;
};
// Every job column in the list's order, each made wide enough for its label.
const std::vector<Column> kJobCols = {
    {"jobid_len", "Id | Name", 24},
    {"job_name_len", "Job Name", 10},
    {"job_owner_len", "Owner", 12},
    {"job_stime_len", "Submitted", 11},
    {"job_dh_len", "Hold Until", 11},
    {"job_dd_len", "Dispatched", 11},
    {"job_ds_len", "Started", 11},
    {"job_stat_len", "ST", 2},
    {"job_prio_len", "PRI", 3},
    {"job_class_len", "Class", 12},
    {"job_group_len", "Group", 10},
    {"job_jt_len", "Type", 8},
    {"job_host_len", "Running On", 11},
    {"job_nh_len", "#H", 3},
    {"job_nw_len", "#W", 3},
    {"job_dc_len", "Completed", 11},
    {"job_cc_len", "RC", 3},
    {"job_a_len", "Acct#", 8},
    {"job_gu_len", "UnixGrp", 12},
    {"job_is_len", "SZ", 12},
    {"job_rid_len", "Reservation ID", 14},
    {"job_scheduling_cluster_len", "Scheduling Cluster", 18},
    {"job_submitting_cluster_len", "Submitting Cluster", 18},
    {"job_requested_cluster_len", "Requested Cluster", 17},
    {"job_scheddhosts_len", "Schedd Hosts", 12},
    {"job_outbound_schedds_len", "Outbound Schedds", 16},
    {"job_submitting_user_len", "Submitting User", 15},
};
const std::vector<Column> kMachineCols = {
    {"mach_name_len", "Name", 25},
    {"mach_cpu_len", "CPUs", 4},
    {"mach_schedstate_len", "Schedd", 6},
    {"mach_sca_len", "ScA", 3},
    {"mach_inq_len", "InQ", 4},
    {"mach_act_len", "Act", 3},
    {"mach_startdstate_len", "Startd", 6},
    {"mach_sta_len", "StA", 3},
    {"mach_run_len", "Run", 3},
    {"mach_ldavg_len", "LdAvg", 5},
    {"mach_idle_len", "Idle", 4},
    {"mach_arch_len", "Arch", 9},
    {"mach_opsys_len", "OpSys", 9},
    {"mach_mt_len", "Max", 4},
    {"mach_nfw_len", "#W", 3},
    {"mach_d_len", "FreeDisk", 14},
    {"mach_m_len", "Memory", 10},
    {"mach_v_len", "Swap", 10},
    {"mach_cm_len", "Custom", 6},
    {"mach_local_cluster_len", "Local Cluster", 13},
};

// The -xrm options that show every column at those widths.
std::vector<std::string> columnOptions() {
    std::vector<std::string> o;
    for (const auto* cols : {&kJobCols, &kMachineCols})
        for (const Column& c : *cols)
            o.insert(o.end(), {"-xrm", std::string("*") + c.resource + ": " + std::to_string(c.width)});
    return o;
}

std::string trimmed(const std::string& s) {
    const size_t a = s.find_first_not_of(' ');
    if (a == std::string::npos) return "";
    return s.substr(a, s.find_last_not_of(' ') - a + 1);
}

// The cells of a row by label: the first column is as wide as its width,
// every other one blank and width.
std::map<std::string, std::string> cellsOf(const std::string& row, const std::vector<Column>& cols) {
    std::map<std::string, std::string> cells;
    size_t at = 0;
    for (size_t i = 0; i < cols.size(); ++i) {
        const size_t w = static_cast<size_t>(cols[i].width) + (i ? 1 : 0);
        cells[cols[i].label] = at < row.size() ? trimmed(row.substr(at, w)) : "";
        at += w;
    }
    return cells;
}

// The last heading the monitor gave a pane.
std::string headingOf(const std::string& out, const std::string& pane) {
    const std::string key = "HEADING " + pane + " ";
    const size_t at = out.rfind(key);
    if (at == std::string::npos) return "";
    return out.substr(at + key.size(), out.find('\n', at) - at - key.size());
}

// A "Name: value" line of a long listing (blanks before the name).
std::string fieldOf(const std::string& listing, const std::string& name, const std::string& sep = ": ") {
    std::stringstream s(listing);
    for (std::string line; std::getline(s, line);) {
        const std::string t = trimmed(line);
        if (t.rfind(name, 0) != 0) continue;
        const size_t at = t.find(sep, name.size());
        if (at == std::string::npos || trimmed(t.substr(name.size(), at - name.size())) != "") continue;
        return trimmed(t.substr(at + sep.size()));
    }
    return "";
}

// A running and a held step in both windows: a double click on a row opens
// its details; and with the central manager stopped, a detail command runs
// in the background while the window goes on answering the user.
TEST(XwaveqWindow, DetailsOpenByDoubleClickAndNeverFreezeTheWindow) {
    if (!onPath("Xvfb") || !onPath("xdotool")) GTEST_SKIP() << "Xvfb or xdotool is not installed";
    if (!running_as_root()) GTEST_SKIP() << "the jobs' owner is a plain user: root is needed to make one";
    TestUser user("wqxf");
    ASSERT_TRUE(user.ok()) << user.error();
    ClusterSpec spec;
    spec.machine(kNode, "127.0.0.2", "true");
    spec.set("NEGOTIATOR_INTERVAL", "2");
    spec.set("POLLING_FREQUENCY", "1");
    Cluster c(spec);
    ASSERT_TRUE(c.ok()) << c.error();
    std::string why;
    WQ_START_MUNGE(c);
    std::map<std::string, Process*> masters;
    ASSERT_TRUE(start_masters(c, {kNode}, &masters, &why)) << why;
    const std::string cm = c.logPath(kNode, Daemon::Negotiator);
    ASSERT_TRUE(c.waitForLog(cm, std::string("Startd on machine ") + kNode + " is up", nullptr, Ms(60000)));
    ASSERT_TRUE(c.waitForLog(cm, std::string("Schedd on machine ") + kNode + " is up", nullptr, Ms(60000)));

    const std::string dir = c.dir() + "/home/" + user.name();
    ASSERT_TRUE(make_user_dir(user, dir, &why)) << why;
    const std::string gate = dir + "/open";
    {
        std::ofstream(dir + "/wait.sh") << "#!/bin/sh\nwhile [ ! -e \"$1\" ]; do sleep 0.2; done\n";
        std::ofstream(dir + "/run.cmd") << "# @ job_name = runner\n# @ executable = " << dir
                                        << "/wait.sh\n# @ arguments = " << gate
                                        << "\n# @ output = /dev/null\n# @ error = /dev/null\n# @ queue\n";
        // Checkpointable: this release runs no such step, so it is held.
        std::ofstream(dir + "/held.cmd")
            << "# @ job_name = holder\n# @ checkpoint = yes\n# @ executable = /bin/true\n# @ hold = user\n"
               "# @ output = /dev/null\n# @ error = /dev/null\n# @ queue\n";
    }
    ASSERT_EQ(::chmod((dir + "/wait.sh").c_str(), 0755), 0);
    for (const char* f : {"/wait.sh", "/run.cmd", "/held.cmd"})
        ASSERT_EQ(::chown((dir + f).c_str(), user.uid(), user.gid()), 0);
    RunResult r1 = run_as(c, user, kNode, {WQSUBMIT_PATH, "run.cmd"}, dir);
    const std::string running = submitted_job(r1.out + r1.err) + ".0";
    ASSERT_NE(running, ".0") << r1.describe();
    RunResult r2 = run_as(c, user, kNode, {WQSUBMIT_PATH, "held.cmd"}, dir);
    const std::string held = submitted_job(r2.out + r2.err) + ".0";
    ASSERT_NE(held, ".0") << r2.describe();
    auto wqq = [&](const std::string& step) {
        RunResult q = run_as(c, user, kNode, {command_program("wqq"), "-l", step}, dir);
        return q.out + q.err;
    };
    ASSERT_TRUE(c.waitFor([&] { return wqq(running).find("Status: Running\n") != std::string::npos; }, Ms(90000),
                          "the first step runs", nullptr))
        << wqq(running);

    // No refresh timers: a refresh asks the central manager from the
    // window's own process, and this test stops the central manager.
    Xvfb x;
    ASSERT_FALSE(x.display().empty());
    const std::string out = c.outDir() + "/xwaveq-details.lists";
    // The full debug flag shows each command line and each child reaped.
    std::vector<std::string> argv = {XWAVEQ_PATH,           "-xrm",      "*prompt: False", "-xrm",
                                     "*debugFlags: 131072", "-geometry", "1270x1000+0+0"};
    for (const std::string& o : columnOptions()) argv.push_back(o);
    const bool withQuery = withPackageQuery(c, argv);
    Process* monitor = c.start(kNode, argv, "xwaveq",
                               {"DISPLAY=" + x.display(), "XWAVEQ_TEST_OUTPUT=" + out,
                                "PATH=" + directoryOf(WQCANCEL_PATH) + ":/usr/bin:/bin"});
    ASSERT_NE(monitor, nullptr);
    c.addLog(out);
    Screen s(c, x.display(), out, monitor);
    auto rows = [&] { return lastBlock(s.output(), "JOBS", "JOB"); };
    ASSERT_TRUE(c.waitFor([&] { return hasRow(rows(), running + " R|") && hasRow(rows(), held + " H|"); }, Ms(60000),
                          "both steps listed, one running, one held", monitor))
        << s.output();
    ASSERT_TRUE(c.waitFor([&] { return hasRow(lastBlock(s.output(), "MACHINES", "MACHINE"), kNode); }, Ms(60000),
                          "the machine listed", monitor));
    // A picture of the main window's job and machine panes.
    s.picture("xwaveq-running-and-held");

    // Every column of both lists, headed by its label, the running step's
    // and the machine's cells their true values.
    const std::string jobHead = headingOf(s.output(), "job_status");
    for (const Column& col : kJobCols) EXPECT_NE(jobHead.find(col.label), std::string::npos) << col.label;
    std::string runRow;
    for (const std::string& r : rows())
        if (r.rfind(running + " ", 0) == 0) runRow = r.substr(r.find('|') + 1);
    std::map<std::string, std::string> cell = cellsOf(runRow, kJobCols);
    const std::string listing = wqq(running);
    EXPECT_EQ(cell["Id | Name"], running.substr(0, running.rfind('.')) + ".0") << runRow;
    EXPECT_EQ(cell["Job Name"], "runner");
    EXPECT_EQ(cell["Owner"], user.name());
    EXPECT_FALSE(cell["Submitted"].empty());
    EXPECT_EQ(cell["Hold Until"], "");
    EXPECT_FALSE(cell["Dispatched"].empty()) << runRow;
    // The start time is a date when the central manager's record has one.
    EXPECT_TRUE(cell["Started"].empty() || cell["Started"].find(':') != std::string::npos) << runRow;
    EXPECT_EQ(cell["ST"], "R");
    EXPECT_EQ(cell["PRI"], fieldOf(listing, "User Priority"));
    EXPECT_EQ(cell["Class"], fieldOf(listing, "Class"));
    EXPECT_EQ(cell["Type"], fieldOf(listing, "Step Type"));
    EXPECT_EQ(cell["Running On"], kNode);
    EXPECT_EQ(cell["#H"], "1");
    EXPECT_EQ(cell["#W"], "");
    EXPECT_EQ(cell["Completed"], "");
    EXPECT_EQ(cell["RC"], "");
    EXPECT_EQ(cell["Acct#"], fieldOf(listing, "Account"));
    EXPECT_EQ(cell["UnixGrp"], fieldOf(listing, "Unix Group"));
    EXPECT_FALSE(cell["SZ"].empty());
    for (const char* none : {"Reservation ID", "Scheduling Cluster", "Submitting Cluster", "Requested Cluster",
                             "Schedd Hosts", "Outbound Schedds", "Submitting User"})
        EXPECT_EQ(cell[none], "") << none << " of a job of this cluster alone";
    std::string heldRow;
    for (const std::string& r : rows())
        if (r.rfind(held + " ", 0) == 0) heldRow = r.substr(r.find('|') + 1);
    EXPECT_EQ(cellsOf(heldRow, kJobCols)["ST"], "H") << heldRow;
    EXPECT_EQ(cellsOf(heldRow, kJobCols)["Running On"], "") << heldRow;

    const std::string machineHead = headingOf(s.output(), "machine_status");
    for (const Column& col : kMachineCols) EXPECT_NE(machineHead.find(col.label), std::string::npos) << col.label;
    // The counts and the custom metric move with each report of the
    // machine: the list is read again until it and wqstatus, asked right
    // after, tell of the same report.
    RunResult st;
    std::map<std::string, std::string> mc;
    auto sameReport = [&] {
        const size_t before = s.mark();
        if (!s.menu({".job_status.menubar.Refresh", ".Refresh_All"})) return false;
        if (!c.waitFor([&] { return s.output().find("END MACHINES", before) != std::string::npos; }, Ms(20000),
                       "the machines are read again", monitor))
            return false;
        st = c.run(kNode, {command_program("wqstatus"), "-l", kNode});
        for (const std::string& r : lastBlock(s.output(), "MACHINES", "MACHINE"))
            if (r.rfind(kNode, 0) == 0) mc = cellsOf(r, kMachineCols);
        return mc["Run"] == fieldOf(st.out, "Running", "= ") && mc["Custom"] == fieldOf(st.out, "CustomMetric", "= ");
    };
    EXPECT_TRUE(c.waitFor(sameReport, Ms(60000), "the machine row and wqstatus agree", monitor)) << st.out;
    EXPECT_EQ(mc["Name"], kNode);
    EXPECT_EQ(mc["Arch"], fieldOf(st.out, "Arch", "= "));
    EXPECT_EQ(mc["OpSys"], fieldOf(st.out, "OpSys", "= "));
    EXPECT_EQ(mc["Max"], fieldOf(st.out, "Max_Starters", "= "));
    EXPECT_EQ(mc["Custom"], fieldOf(st.out, "CustomMetric", "= "));
    EXPECT_EQ(mc["CPUs"], fieldOf(st.out, "Cpus", "= "));
    EXPECT_EQ(mc["ScA"], "1");
    EXPECT_EQ(mc["StA"], "1");
    EXPECT_EQ(mc["Run"], fieldOf(st.out, "Running", "= "));
    EXPECT_EQ(mc["#W"], "");
    EXPECT_FALSE(mc["FreeDisk"].empty());
    EXPECT_FALSE(mc["Memory"].empty());
    EXPECT_EQ(mc["Local Cluster"], "");

    // A double click on the running row opens its details.
    size_t m = s.mark();
    int rx = 0, ry = 0;
    const int runningRow = rows()[0].rfind(running, 0) == 0 ? 1 : 2;
    ASSERT_TRUE(c.waitFor([&] { return rowAt(s.output(), 0, "job_status", runningRow, &rx, &ry); }, Ms(20000),
                          "the row is placed", monitor));
    ASSERT_TRUE(
        xdo(c, x.display(),
            {"mousemove", std::to_string(rx), std::to_string(ry), "click", "--repeat", "2", "--delay", "60", "1"}));
    ASSERT_TRUE(c.waitFor(
        [&] {
            const std::string o = s.output();
            const size_t at = o.find("WINDOW Job Details", m);
            return at != std::string::npos && o.find("END WINDOW", at) != std::string::npos &&
                   o.find(running, at) != std::string::npos;
        },
        Ms(30000), "the details of the running step", monitor))
        << messagesIn(s.output());
    s.picture("xwaveq-job-details");
    // Run through the shell, each word as it is; the child reaped.
    EXPECT_NE(s.output().find("The command to be called is wqq -l " + running + "\n", m), std::string::npos)
        << messagesIn(s.output());
    EXPECT_TRUE(s.says("sigChldHandler: Child with pid ", m)) << messagesIn(s.output());
    ASSERT_TRUE(s.close("Job Details"));
    // The help key on the list shows the pane's help.
    m = s.mark();
    ASSERT_TRUE(s.row("job_status", runningRow));
    ASSERT_TRUE(s.key("F1"));
    EXPECT_TRUE(s.says("HELP 1 ", m)) << messagesIn(s.output());
    (void)xdo(c, x.display(), {"search", "--onlyvisible", "--name", "Help", "windowunmap"});

    // Take Ckpt on the checkpointable step: this release says it takes no
    // checkpoints on request, and the list is read again later.
    if (withQuery) {
        EXPECT_EQ(s.output().find("INSENSITIVE jobs/Actions_Checkpoint\n"), std::string::npos);
        m = s.mark();
        ASSERT_TRUE(s.row("job_status", 3 - runningRow));
        ASSERT_TRUE(s.menu({".job_status.menubar.Actions", ".Actions_Checkpoint", ".Actions_Checkpoint_Continue"}));
        ASSERT_TRUE(
            s.says("xwaveq: 7831-049 Version 1.0.0 of Waveqor for Linux does not support checkpointing jobs.", m))
            << messagesIn(s.output());
        const size_t said = s.mark();
        ASSERT_TRUE(c.waitFor([&] { return s.output().find("JOBS ", said) != std::string::npos; }, Ms(30000),
                              "the job list is read again after Take Ckpt", monitor));
        EXPECT_NE(wqq(held).find("Status: User Hold\n"), std::string::npos) << "nothing was sent";
        EXPECT_NE(wqq(held).find("Checkpointable: yes\n"), std::string::npos);
    } else {
        std::cout << "no private mount namespace here: Take Ckpt stays unusable and is not clicked\n";
    }

    // The central manager stops answering (held still, its port open).
    const std::vector<pid_t> cms = daemon_pids(c, kNode, "Negotiator");
    ASSERT_FALSE(cms.empty());
    ASSERT_EQ(::kill(cms.back(), SIGSTOP), 0);
    struct Resume {
        pid_t pid;
        ~Resume() { ::kill(pid, SIGCONT); }
    } resume{cms.back()};
    m = s.mark();
    ASSERT_TRUE(s.row("machine_status", 1));
    ASSERT_TRUE(s.menu({".machine_status.menubar.Actions", ".Actions_Details"}));
    // While wqstatus waits for the central manager, a menu opens at once.
    const size_t before = s.mark();
    ASSERT_TRUE(s.click(".job_status.menubar.Sort"));
    const auto clicked = std::chrono::steady_clock::now();
    ASSERT_TRUE(c.waitFor([&] { return s.output().find("MAPPED Sort_menu", before) != std::string::npos; }, Ms(30000),
                          "the Sort menu opens", monitor));
    const auto answered = std::chrono::steady_clock::now() - clicked;
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(answered).count(), 1000)
        << "the window answered only after the detail command";
    EXPECT_EQ(s.output().find("WINDOW Machine Details", m), std::string::npos) << "the command is still waiting";
    ASSERT_TRUE(s.key("Escape"));
    // Running again, the central manager answers and the details come.
    ::kill(cms.back(), SIGCONT);
    ASSERT_TRUE(c.waitFor(
        [&] {
            const std::string o = s.output();
            return o.find("WINDOW Machine Details", m) != std::string::npos ||
                   o.find("7846-029 Could not get details for selected machines.", m) != std::string::npos;
        },
        Ms(90000), "the machine details come once the central manager answers", monitor))
        << messagesIn(s.output());
    s.picture("xwaveq-machine-details");
    { std::ofstream(gate) << "go\n"; }
    EXPECT_TRUE(monitor->running());
}

// The start-up options, one of each kind: -v answers with the version line
// and no display; a stray argument gets the usage; a sort or filter
// keyword that is none says so and takes the default; an option with a
// value (-snapfile) and one without (-logging) set their resources.
// Move between clusters: an idle job of cluster1, chosen in cluster1's
// monitor and moved with Admin > Move to cluster2, runs there.
TEST(XwaveqWindow, MoveSendsTheSelectedJobToTheChosenCluster) {
    if (!onPath("Xvfb") || !onPath("xdotool")) GTEST_SKIP() << "Xvfb or xdotool is not installed";
    if (!running_as_root()) GTEST_SKIP() << "the job's owner is a plain user: root is needed to make one";
    constexpr const char* kGate1 = "c1node1";
    constexpr const char* kGate2 = "c2node1";
    TestUser user("wqxv");
    ASSERT_TRUE(user.ok()) << user.error();
    MultiClusterSpec spec;
    spec.member("cluster1").machine(kGate1, "127.0.0.75", "true");
    // Cluster1 does not schedule: the job stays idle until it is moved.
    spec.members.back().spec.set("NEGOTIATOR_INTERVAL", "0");
    spec.member("cluster2").machine(kGate2, "127.0.0.85", "true");
    spec.members.back().spec.set("NEGOTIATOR_INTERVAL", "2");
    MultiCluster mc(spec);
    ASSERT_TRUE(mc.ok()) << mc.error();
    Cluster& one = mc[0];
    Cluster& two = mc[1];
    know_machines(one);
    know_machines(two);
    const std::string dir = one.dir() + "/home/" + user.name();
    std::string why;
    ASSERT_TRUE(make_user_dir(user, dir, &why)) << why;
    ASSERT_EQ(::chmod(one.dir().c_str(), 0755), 0);
    WQ_START_MULTI_MUNGE(mc);
    std::map<std::string, Process*> masters1, masters2;
    ASSERT_TRUE(start_masters(one, {kGate1}, &masters1, &why)) << why;
    ASSERT_TRUE(start_masters(two, {kGate2}, &masters2, &why)) << why;
    for (auto [c, gate, masters] : {std::tuple{&one, kGate1, &masters1}, std::tuple{&two, kGate2, &masters2}}) {
        const std::string cm = c->logPath(gate, Daemon::Negotiator);
        ASSERT_TRUE(
            c->waitForLog(cm, std::string("Startd on machine ") + gate + " is up", (*masters)[gate], Ms(60000)));
        ASSERT_TRUE(
            c->waitForLog(cm, std::string("Schedd on machine ") + gate + " is up", (*masters)[gate], Ms(60000)));
    }
    const std::string runs = dir + "/runs";
    std::ofstream(dir + "/count.sh") << "#!/bin/sh\nid -un >> \"$1\"\n";
    std::ofstream(dir + "/job.cmd") << "# @ executable = " << dir << "/count.sh\n# @ arguments = " << runs
                                    << "\n# @ output = /dev/null\n# @ error = /dev/null\n# @ queue\n";
    ASSERT_EQ(::chmod((dir + "/count.sh").c_str(), 0755), 0);
    for (const char* f : {"/count.sh", "/job.cmd"}) ASSERT_EQ(::chown((dir + f).c_str(), user.uid(), user.gid()), 0);
    RunResult r = run_as(one, user, kGate1, {WQSUBMIT_PATH, "job.cmd"}, dir);
    const std::string job = submitted_job(r.out + r.err);
    ASSERT_FALSE(job.empty()) << r.describe();

    Xvfb x;
    ASSERT_FALSE(x.display().empty());
    const std::string out = one.outDir() + "/xwaveq-move.lists";
    Process* monitor = one.start(
        kGate1,
        {XWAVEQ_PATH, "-debug", "-xrm", "*debugFlags: 1179648", "-xrm", "*prompt: False", "-geometry", "1000x700+0+0"},
        "xwmove",
        {"DISPLAY=" + x.display(), "XWAVEQ_TEST_OUTPUT=" + out,
         "PATH=" + directoryOf(WQCANCEL_PATH) + ":/usr/bin:/bin"});
    ASSERT_NE(monitor, nullptr);
    one.addLog(out);
    auto rows = [&] { return lastBlock(readFile(out), "JOBS", "JOB"); };
    ASSERT_TRUE(one.waitFor([&] { return hasRow(rows(), job + ".0 I|"); }, Ms(60000), "the idle job listed", monitor))
        << readFile(out);
    Screen s(one, x.display(), out, monitor);
    // The monitor of a multicluster configuration first offers monitors
    // for the other clusters: none is wanted.
    ASSERT_TRUE(s.click("launch.column.actions.Cancel"));
    ASSERT_TRUE(s.row("job_status", 1));
    const size_t m = s.mark();
    ASSERT_TRUE(s.menu({".job_status.menubar.Admin", ".Admin_MoveJob"}));
    ASSERT_TRUE(s.says("WIDGET cluster_select", m));
    ASSERT_TRUE(s.type("Move Job to Another Cluster", "cluster2"));
    ASSERT_TRUE(s.key("Return"));
    // Cluster2 runs it: the job's script writes its owner's name.
    ASSERT_TRUE(two.waitFor([&] { return readFile(runs) == user.name() + "\n"; }, Ms(120000),
                            "the moved job ran in cluster2", masters2[kGate2]))
        << messagesIn(readFile(out));
    // One wqmovejob for the job, without the cluster option.
    const std::string said = readFile(out).substr(m);
    const size_t at = said.find("The command to be called is wqmovejob");
    ASSERT_NE(at, std::string::npos) << messagesIn(said);
    const std::string line = said.substr(at, said.find('\n', at) - at);
    EXPECT_NE(line.find("-C cluster2 -j " + job), std::string::npos) << line;
    EXPECT_EQ(line.find("-X"), std::string::npos) << line;
}

// The heading strip moves with the list: the list's horizontal scroll bar
// moved, the heading is scrolled as far.
TEST(XwaveqWindow, HeadingScrollsWithTheList) {
    if (!onPath("Xvfb") || !onPath("xdotool")) GTEST_SKIP() << "Xvfb or xdotool is not installed";
    ClusterSpec spec;
    spec.machine(kNode, "127.0.0.2", "true");
    spec.set("POLLING_FREQUENCY", "1");
    Cluster c(spec);
    ASSERT_TRUE(c.ok()) << c.error();
    std::string why;
    WQ_START_MUNGE(c);
    std::map<std::string, Process*> masters;
    ASSERT_TRUE(start_masters(c, {kNode}, &masters, &why)) << why;
    Xvfb x;
    ASSERT_FALSE(x.display().empty());
    const std::string out = c.outDir() + "/xwaveq-scroll.lists";
    // A window far narrower than the machine rows.
    Process* monitor = c.start(kNode, {XWAVEQ_PATH, "-geometry", "320x700+0+0"}, "xwscroll",
                               {"DISPLAY=" + x.display(), "XWAVEQ_TEST_OUTPUT=" + out});
    ASSERT_NE(monitor, nullptr);
    c.addLog(out);
    Screen s(c, x.display(), out, monitor);
    ASSERT_TRUE(c.waitFor([&] { return !lastBlock(readFile(out), "MACHINES", "MACHINE").empty(); }, Ms(60000),
                          "a machine row", monitor));
    // The last scroll the monitor reports: the pane, the list's offset and
    // the heading's.
    auto lastScroll = [&](std::string* pane, int* list, int* heading) {
        const std::string o = readFile(out);
        const size_t at = o.rfind("SCROLL ");
        if (at == std::string::npos) return false;
        std::istringstream in(o.substr(at + 7, o.find('\n', at) - at - 7));
        return static_cast<bool>(in >> *pane >> *list >> *heading);
    };
    std::string pane;
    int list = 0, heading = 0;
    // A click in the bar's trough right of the slider pages the list on;
    // where the slider ends depends on the font, so the clicks walk right
    // from the bar's middle until one lands there.
    int bx = 0, by = 0;
    ASSERT_TRUE(c.waitFor([&] { return widgetAt(readFile(out), 0, ".machine_status.listSW.HorScrollBar", &bx, &by); },
                          Ms(20000), "the machine list's scroll bar", monitor));
    for (int step = 0; step < 4 && !(lastScroll(&pane, &list, &heading) && list > 0); ++step) {
        ASSERT_TRUE(s.clickAt(bx + 40 * step, by));
        c.waitFor([&] { return lastScroll(&pane, &list, &heading) && list > 0; }, Ms(3000), "the list scrolled",
                  monitor);
    }
    ASSERT_TRUE(lastScroll(&pane, &list, &heading) && list > 0) << readFile(out);
    EXPECT_EQ(pane, "machine_status");
    EXPECT_EQ(heading, list) << "the heading follows the list";
    EXPECT_GT(heading, 0);
    s.picture("xwaveq-scrolled");
}

TEST(XwaveqWindow, StartUpOptionsOfEachKind) {
    if (!onPath("Xvfb") || !onPath("xdotool")) GTEST_SKIP() << "Xvfb or xdotool is not installed";
    ClusterSpec spec;
    spec.machine(kNode, "127.0.0.2", "true");
    Cluster c(spec);
    ASSERT_TRUE(c.ok()) << c.error();
    std::string why;
    WQ_START_MUNGE(c);
    std::map<std::string, Process*> masters;
    ASSERT_TRUE(start_masters(c, {kNode}, &masters, &why)) << why;

    // No display at all: the banner comes first.
    RunResult v = c.run(kNode, {XWAVEQ_PATH, "-version"}, Ms(20000), "", {"DISPLAY="});
    EXPECT_TRUE(v.status.ok()) << v.describe();
    EXPECT_EQ(v.out.rfind("xwaveq ", 0), 0u) << v.describe();
    EXPECT_NE(v.out.find(" 110\n"), std::string::npos) << v.describe();

    Xvfb x;
    ASSERT_FALSE(x.display().empty());
    RunResult u = c.run(kNode, {XWAVEQ_PATH, "stray"}, Ms(20000), "", {"DISPLAY=" + x.display()});
    EXPECT_FALSE(u.status.ok());
    EXPECT_NE(u.out.find("Usage: xwaveq [options]"), std::string::npos) << u.describe();
    EXPECT_NE(u.out.find("-shellCommand command to use for shell"), std::string::npos) << u.describe();
    EXPECT_EQ(u.out.find("-queryhost"), std::string::npos) << "the host options are not listed";

    const std::string out = c.outDir() + "/xwaveq-options.lists";
    const std::string snap = c.outDir() + "/options.snap";
    const std::string log = c.outDir() + "/options.log";
    Process* monitor =
        c.start(kNode,
                {XWAVEQ_PATH, "-job_sort", "bogus", "-job_filter", "nothing", "-snapfile", snap, "-logging", "-logfile",
                 log, "-queryhost", kNode, "-editCommand", "true", "-geometry", "900x700+0+0"},
                "xwopts", {"DISPLAY=" + x.display(), "XWAVEQ_TEST_OUTPUT=" + out});
    ASSERT_NE(monitor, nullptr);
    c.addLog(out);
    Screen s(c, x.display(), out, monitor);
    const std::string stdoutPath = c.outDir() + "/" + kNode + ".xwopts.out";
    ASSERT_TRUE(
        c.waitFor([&] { return readFile(stdoutPath).find("The job filter nothing is not valid") != std::string::npos; },
                  Ms(20000), "the keyword messages", monitor))
        << readFile(stdoutPath);
    const std::string said = readFile(stdoutPath);
    EXPECT_NE(said.find("xwaveq: The sort specification bogus is not valid so the default, name, is used.\n"),
              std::string::npos)
        << said;
    EXPECT_NE(said.find("xwaveq: The job filter nothing is not valid so the default, all jobs, is used.\n"),
              std::string::npos)
        << said;
    // -logging with -logfile: the pane goes to the file from the start.
    ASSERT_TRUE(c.waitFor([&] { return readFile(log).find("xwaveq started by") != std::string::npos; }, Ms(20000),
                          "the log file is written", monitor));
    // -snapfile: the snapshot prompt offers it.
    ASSERT_TRUE(s.menu({".message_area.menubar.Actions", ".Actions_Snapshot"}));
    ASSERT_TRUE(s.keyIn("Create Snapshot of Messages", "Return"));
    ASSERT_TRUE(c.waitFor([&] { return readFile(snap).find("xwaveq started by") != std::string::npos; }, Ms(20000),
                          "the snapshot is written to the -snapfile file", monitor));
    EXPECT_TRUE(monitor->running());
}

}  // namespace
