// Child processes: starting with pipes, descriptors, environment and
// directory; exec failures; the exit event and terminated() exactly once,
// also with many children at once; signals and process groups.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "ProcTestUtil.h"
#include "gtest/gtest.h"
#include "proc/Process.h"
#include "thread/Event.h"
#include "thread/Thread.h"
#include "xdr/FileDesc.h"

namespace {

// The path doubles as argv[0], and the steps follow as separate arguments, a step's own argument
// included, as in "exit", "3". Standard output is a pipe here, so a caller that keeps it must read
// and delete that end.
SpawnOptions helper(std::vector<String> steps) {
    SpawnOptions o;
    o.path = child_helper();
    o.argv.push_back(o.path);
    for (auto& s : steps) o.argv.push_back(s);
    o.stdio[1] = SpawnOptions::kPipe;
    return o;
}

// Runs the helper, returns its standard output; the wait status in *status.
std::string run(const SpawnOptions& o, int* status = nullptr) {
    Process p;
    FileDesc* pipes[3] = {};
    // A failed start leaves *status untouched, so callers preset it if they look at it.
    if (p.spawn(o, nullptr, pipes) != 0) return "spawn failed";
    // The output is read to its end before the wait: a child that fills the pipe would block in
    // its write and never exit. read_all deletes pipes[1]; the other two may be null, which delete
    // accepts.
    std::string out = read_all(pipes[1]);
    delete pipes[0];
    delete pipes[2];
    int st = p.wait();
    if (status) *status = st;
    return out;
}

// Counts the calls of terminated(). The counter is atomic because the call comes on the reaping
// thread while the test polls it.
class CountingProcess : public Process {
public:
    int terminated() override {
        ++ends;
        return 0;
    }
    std::atomic<int> ends{0};
};

}  // namespace

TEST(Process, OutputExitStatusAndEventOfAChild) {
    CountingProcess p;
    Event ended;
    FileDesc* pipes[3] = {};
    ASSERT_EQ(p.spawn(helper({"pwd", "exit", "3"}), &ended, pipes), 0);
    EXPECT_GT(p.pid(), 0);
    EXPECT_EQ(pipes[0], nullptr);
    EXPECT_EQ(pipes[2], nullptr);
    std::string out = read_all(pipes[1]);
    // The event carries the raw wait status, not the exit code: exit code 3 arrives as 3 << 8, or
    // 768, so it goes through the W macros before it is compared.
    int code = ended.wait();
    EXPECT_TRUE(WIFEXITED(code));
    EXPECT_EQ(WEXITSTATUS(code), 3);
    EXPECT_EQ(p.exitCode(), 3);
    EXPECT_EQ(p.waitStatus(), code);
    EXPECT_TRUE(p.ended());
    EXPECT_FALSE(p.running());
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    EXPECT_EQ(out, std::string(cwd) + "\n");
    // terminated() follows the event on the reaping thread.
    for (int i = 0; i < 10000 && p.ends.load() == 0; ++i) usleep(100);
    // The loop before this gives the late call at least a second (10000 sleeps of 100
    // microseconds) before the count is taken as final.
    EXPECT_EQ(p.ends.load(), 1);
    // Once the child is reaped its pid may be given to another process, so the call has to fail
    // with ESRCH.
    EXPECT_EQ(p.kill(SIGTERM), -1);
    EXPECT_EQ(errno, ESRCH);
}

TEST(Process, ThreePipesCarryInputOutputAndError) {
    Process p;
    FileDesc* pipes[3] = {};
    char* argv[] = {const_cast<char*>(child_helper()), const_cast<char*>("cat"), const_cast<char*>("bogus"), nullptr};
    ASSERT_EQ(p.open(nullptr, pipes, child_helper(), argv), 0);
    ASSERT_NE(pipes[0], nullptr);
    ASSERT_NE(pipes[1], nullptr);
    ASSERT_NE(pipes[2], nullptr);
    const std::string text = "line one\nline two\n";
    // These 18 bytes fit in the pipe's buffer, so the write cannot block although nobody has read
    // any output yet.
    ASSERT_EQ(pipes[0]->write(text.data(), text.size()), static_cast<ssize_t>(text.size()));
    // Closing the input is what ends the "cat" step. Left open, the child would never get to
    // "bogus" and the reads below would run into their time limit.
    delete pipes[0];
    EXPECT_EQ(read_all(pipes[1]), text);
    EXPECT_EQ(read_all(pipes[2]), "unknown step bogus\n");
    EXPECT_EQ(WEXITSTATUS(p.wait()), 92);
}

TEST(Process, StandardErrorSoFarWithoutWaitingForTheEnd) {
    Process p;
    FileDesc* pipes[3] = {};
    char* argv[] = {const_cast<char*>(child_helper()), const_cast<char*>("bogus"), nullptr};
    ASSERT_EQ(p.open(nullptr, pipes, child_helper(), argv), 0);
    // 92 << 8 is the raw status of a plain exit with code 92. Waiting first makes sure the whole
    // message is in the pipe before it is collected.
    ASSERT_EQ(p.wait(), 92 << 8);
    String text("before: ");
    // The result is the number of bytes added: "unknown step bogus" and its newline are 19. They
    // go behind what the string held. A second call finds nothing new and gives 0, and a null
    // descriptor gives -1. The pipe stays the caller's to delete.
    EXPECT_EQ(Process::reportStdErr(pipes[2], "test", 1, text), 19);
    EXPECT_STREQ(text.c_str(), "before: unknown step bogus\n");
    EXPECT_EQ(Process::reportStdErr(pipes[2], "test", 1, text), 0);
    EXPECT_EQ(Process::reportStdErr(nullptr, "test", 1, text), -1);
    for (FileDesc* f : pipes) delete f;
}

TEST(Process, ChildSeesOnlyDescriptorsZeroToTwo) {
    // Descriptors the parent holds without close-on-exec, below and above
    // a gap, must not reach the child.
    int a = ::open("/dev/null", O_RDONLY);
    int raw[2];
    ASSERT_EQ(::pipe(raw), 0);
    // F_DUPFD picks the lowest free number from 200 up and leaves close-on-exec off in the copy.
    // Together with the low descriptors this makes the gap, so closing that stops at the first
    // unused number would be caught.
    int high = fcntl(a, F_DUPFD, 200);
    ASSERT_GE(a, 3);
    ASSERT_GE(high, 200);
    EXPECT_EQ(run(helper({"fds"})), "0\n1\n2\n");
    // Also when the parent's own 0..2 are handed on.
    SpawnOptions o = helper({"fds"});
    o.stdio[0] = SpawnOptions::kInherit;
    o.stdio[2] = SpawnOptions::kInherit;
    EXPECT_EQ(run(o), "0\n1\n2\n");
    ::close(a);
    ::close(high);
    ::close(raw[0]);
    ::close(raw[1]);
}

TEST(Process, EnvironmentIsCleanUnlessGiven) {
    // With neither env nor inheritEnv set, the child's whole environment is the one kCleanPath
    // entry.
    EXPECT_EQ(run(helper({"env"})), std::string(SpawnOptions::kCleanPath) + "\n");
    SpawnOptions o = helper({"env"});
    // A given list replaces the clean default entirely: the expected output has no path entry
    // left.
    o.env = {"A=1", "B=two words"};
    EXPECT_EQ(run(o), "A=1\nB=two words\n");
    ASSERT_EQ(setenv("WQ_PROC_TEST_MARK", "inherited", 1), 0);
    o.inheritEnv = true;
    // Only the marker is searched for, as the rest of the inherited environment differs from
    // machine to machine.
    EXPECT_NE(run(o).find("WQ_PROC_TEST_MARK=inherited\n"), std::string::npos);
    unsetenv("WQ_PROC_TEST_MARK");
}

TEST(Process, WorkingDirectoryAndProcessGroup) {
    TempDir dir;
    SpawnOptions o = helper({"pwd", "pgid"});
    o.directory = dir.path().c_str();
    // The value 1 asks for a new group led by the child and is not a group id: pgid() must equal
    // the child's own pid.
    o.processGroup = 1;
    Process p;
    FileDesc* pipes[3] = {};
    ASSERT_EQ(p.spawn(o, nullptr, pipes), 0);
    EXPECT_EQ(p.pgid(), p.pid());
    std::string out = read_all(pipes[1]);
    p.wait();
    std::string pid = std::to_string(p.pid());
    EXPECT_EQ(out, dir.path() + "\npid=" + pid + " pgid=" + pid + "\n");
}

// Each start that cannot work fails with the child's errno, and the end is
// still delivered once (the event), without terminated().
struct StartFailure {
    const char* name;
    int expected_errno;
    // Spoils one option of an otherwise good start. The directory belongs to the test body and
    // lives until after the spawn.
    std::function<void(SpawnOptions&, const TempDir&)> setup;
};

class ProcessStartFailure : public ::testing::TestWithParam<StartFailure> {};

TEST_P(ProcessStartFailure, ReportsTheErrnoAndEndsOnce) {
    TempDir dir;
    SpawnOptions o = helper({});
    GetParam().setup(o, dir);
    CountingProcess p;
    CountingEvent ended;
    // The made-up non-null pointer shows that a failed spawn clears the slots itself. It is only
    // compared, never followed or deleted.
    FileDesc* pipes[3] = {reinterpret_cast<FileDesc*>(1), nullptr, nullptr};
    // Cleared so that a leftover errno from earlier calls cannot pass for the reported one.
    errno = 0;
    EXPECT_EQ(p.spawn(o, &ended, pipes), -1);
    EXPECT_EQ(errno, GetParam().expected_errno);
    EXPECT_EQ(pipes[0], nullptr);
    EXPECT_EQ(pipes[1], nullptr);
    ASSERT_TRUE(ended.wait_posted());
    // A program that never ran counts as exit code 127, the shell's convention for a command that
    // was not found.
    EXPECT_EQ(p.exitCode(), 127);
    // One more reap gives a wrong second delivery the chance to show up in the counts below.
    ChildProcessMgr::instance().reap();
    EXPECT_EQ(ended.posts(), 1);
    EXPECT_EQ(p.ends.load(), 0);
}

class FailingSetup : public Process {
public:
    int initialize() override {
        // No failing open, chdir or exec gives EDOM, so finding it at the caller proves that it
        // came from this hook.
        errno = EDOM;
        return -1;
    }
};

INSTANTIATE_TEST_SUITE_P(
    Cases, ProcessStartFailure,
    ::testing::Values(
        StartFailure{"MissingProgram", ENOENT,
                     [](SpawnOptions& o, const TempDir& d) { o.path = d.file("no-such-program").c_str(); }},
        StartFailure{"NotExecutable", EACCES,
                     [](SpawnOptions& o, const TempDir& d) {
                         std::string f = d.file("plain");
                         // fopen creates the file without any execute bit, and execve then gives
                         // EACCES even to root.
                         FILE* fp = fopen(f.c_str(), "w");
                         fputs("text\n", fp);
                         fclose(fp);
                         o.path = f.c_str();
                     }},
        StartFailure{"ADirectory", EACCES, [](SpawnOptions& o, const TempDir& d) { o.path = d.path().c_str(); }},
        StartFailure{"BadWorkingDirectory", ENOENT,
                     [](SpawnOptions& o, const TempDir& d) { o.directory = d.file("gone").c_str(); }}),
    [](const ::testing::TestParamInfo<StartFailure>& i) { return std::string(i.param.name); });

TEST(Process, ChildSetUpFailureFailsTheStart) {
    FailingSetup p;
    Event ended;
    errno = 0;
    EXPECT_EQ(p.spawn(helper({"exit", "0"}), &ended), -1);
    EXPECT_EQ(errno, EDOM);
    int code = ended.wait();
    EXPECT_EQ(WEXITSTATUS(code), 127);
}

// A spawn without hooks (in the parent's memory) gives the child what a forked one
// gets: its descriptors, environment, directory and process group, its
// standard input, and its exit status.
TEST(Process, ASpawnWithoutHooksGivesTheChildTheSameSetUp) {
    TempDir dir;
    int held = ::open("/dev/null", O_RDONLY);  // no close-on-exec: must not reach the child
    struct Case {
        const char* what;
        std::function<void(SpawnOptions&)> setup;
    };
    // Each case adds its own steps to an empty helper, so the two ways of starting get identical
    // options apart from noHooks.
    const std::vector<Case> cases = {{"descriptors", [](SpawnOptions& o) { o.argv.emplace_back("fds"); }},
                                     {"inherited 0 and 2",
                                      [](SpawnOptions& o) {
                                          o.argv.emplace_back("fds");
                                          o.stdio[0] = o.stdio[2] = SpawnOptions::kInherit;
                                      }},
                                     {"environment",
                                      [](SpawnOptions& o) {
                                          o.argv.emplace_back("env");
                                          o.env = {"A=1", "B=two words"};
                                      }},
                                     {"directory", [&](SpawnOptions& o) {
                                          o.argv.emplace_back("pwd");
                                          o.argv.emplace_back("exit");
                                          // A non-zero exit makes the status comparison mean
                                          // something: both ways must give 5 << 8, or 1280.
                                          o.argv.emplace_back("5");
                                          o.directory = dir.path().c_str();
                                      }}};
    for (const Case& c : cases) {
        std::string out[2];
        int status[2] = {-1, -1};
        for (int hooks = 0; hooks < 2; ++hooks) {
            // Built anew for each round because setup appends to argv; reusing the options would
            // run the steps twice in the second round.
            SpawnOptions o = helper({});
            c.setup(o);
            // Round 0 spawns without hooks and round 1 with them, so out[0] and status[0] belong
            // to the hookless child.
            o.noHooks = hooks == 0;
            out[hooks] = run(o, &status[hooks]);
        }
        EXPECT_EQ(out[0], out[1]) << c.what;
        // Two failed starts would also compare equal, so the failure text is ruled out separately.
        EXPECT_NE(out[0], "spawn failed") << c.what;
        EXPECT_EQ(status[0], status[1]) << c.what;
    }
    ::close(held);

    // Its own process group, and what it reads from its input.
    SpawnOptions o = helper({"pgid", "cat"});
    o.noHooks = true;
    o.processGroup = 1;
    o.stdio[0] = SpawnOptions::kPipe;
    Process p;
    FileDesc* pipes[3] = {};
    ASSERT_EQ(p.spawn(o, nullptr, pipes), 0);
    EXPECT_EQ(p.pgid(), p.pid());
    ASSERT_EQ(pipes[0]->write("in\n", 3), 3);
    delete pipes[0];
    const std::string pid = std::to_string(p.pid());
    EXPECT_EQ(read_all(pipes[1]), "pid=" + pid + " pgid=" + pid + "\nin\n");
    EXPECT_EQ(WEXITSTATUS(p.wait()), 0);

    // A program that cannot run: the errno, and the end delivered once.
    SpawnOptions missing = helper({});
    missing.noHooks = true;
    missing.path = dir.file("no-such-program").c_str();
    CountingProcess q;
    CountingEvent ended;
    errno = 0;
    EXPECT_EQ(q.spawn(missing, &ended), -1);
    EXPECT_EQ(errno, ENOENT);
    ASSERT_TRUE(ended.wait_posted());
    EXPECT_EQ(ended.posts(), 1);
    EXPECT_EQ(q.ends.load(), 0);
}

TEST(Process, KillAndSignalledEnd) {
    Process p;
    FileDesc* pipes[3] = {};
    // "drain" reads its input to the end. The write end stays open in pipes[0] until the test is
    // over, so only the signal can end this child.
    SpawnOptions o = helper({"drain"});
    o.stdio[0] = SpawnOptions::kPipe;
    // A group of its own keeps the group signal away from the test program, whose group the child
    // would otherwise share.
    o.processGroup = 1;
    ASSERT_EQ(p.spawn(o, nullptr, pipes), 0);
    EXPECT_TRUE(p.running());
    // wait_for gives 0 when the time runs out with the child still alive, and 1 once it has ended.
    EXPECT_EQ(p.wait_for(50), 0);  // still reading its input
    EXPECT_EQ(p.killpg(SIGTERM), 0);
    int st = p.wait();
    EXPECT_TRUE(WIFSIGNALED(st));
    EXPECT_EQ(WTERMSIG(st), SIGTERM);
    // A child ended by a signal has no exit code, so the result is -1, distinct from the 127 of a
    // failed start.
    EXPECT_EQ(p.exitCode(), -1);
    EXPECT_EQ(p.killpg(SIGTERM), -1);
    delete pipes[0];
    delete pipes[1];
}

TEST(Process, ForkRunsTheCallersChildCode) {
    Process p;
    Event ended;
    int pid = p.fork(&ended);
    // The child is a copy of the whole test program. _exit leaves at once; returning would carry
    // on with the tests in the child, and exit would flush copied buffers and run exit handlers.
    if (pid == 0) _exit(7);
    ASSERT_GT(pid, 0);
    EXPECT_EQ(WEXITSTATUS(ended.wait()), 7);
}

TEST(Process, SetUpFdsPlacesDescriptorsInAForkedChild) {
    int out[2];
    // Close-on-exec on both ends means that only the copies placed on 1 and 2 outlive the exec.
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    FileDesc w(out[1]);
    // On the heap because read_all deletes it, while w is closed by hand and stays a local.
    FileDesc* r = new FileDesc(out[0]);
    Process p;
    int pid = p.fork();
    if (pid == 0) {
        FileDesc* fds[3] = {nullptr, &w, &w};
        // The codes 50 and 51 tell a failed placing from a failed exec in the final status check.
        if (Process::set_up_fds(3, fds) != 0) _exit(50);
        // Must follow the placing: w's own descriptor is normally 3 or above and would be closed
        // before it could be copied.
        Process::close_descriptors_from(3);
        char* argv[] = {const_cast<char*>(child_helper()), const_cast<char*>("fds"), nullptr};
        char* envp[] = {nullptr};
        execve(child_helper(), argv, envp);
        _exit(51);
    }
    ASSERT_GT(pid, 0);
    // The parent's write end has to go as well, or the pipe never reports its end and read_all
    // waits until its time limit.
    w.close();
    EXPECT_EQ(read_all(r), "0\n1\n2\n");
    EXPECT_EQ(WEXITSTATUS(p.wait()), 0);
}

TEST(Process, SpawnlWithADescriptorMap) {
    int out[2];
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    FileDesc w(out[1]);
    FileDesc* r = new FileDesc(out[0]);
    // The map covers 0 and 1 only, and the null entry names no descriptor for standard input. The
    // child still finds all of 0, 1 and 2 open.
    FileDesc* map[2] = {nullptr, &w};
    Process p;
    Event ended;
    // The program is named twice, first as the file to run and then as argv[0]. The argument list
    // is variadic, so the closing nullptr is what marks its end.
    ASSERT_EQ(p.spawnl(&ended, 2, map, child_helper(), child_helper(), "fds", "exit", "4", nullptr), 0);
    w.close();
    EXPECT_EQ(read_all(r), "0\n1\n2\n");
    EXPECT_EQ(WEXITSTATUS(ended.wait()), 4);
}

TEST(Process, TerminatedMayDeleteItsOwnObject) {
    struct SelfDeleting : Process {
        // Points to a flag outside the object, since the test still reads it when the object is
        // gone.
        std::atomic<int>* done;
        int terminated() override {
            int* marker = new int(1);
            delete marker;
            // Comes before the delete because the pointer itself is a member.
            done->store(1);
            delete this;
            return 0;
        }
    };
    std::atomic<int> done{0};
    auto* p = new SelfDeleting;
    p->done = &done;
    // From here on p must not be touched: the child may already have ended and the object deleted
    // itself.
    ASSERT_EQ(p->spawn(helper({"exit", "0"})), 0);
    for (int i = 0; i < 100000 && !done.load(); ++i) usleep(100);
    EXPECT_EQ(done.load(), 1);
}

TEST(Process, DeletingARunningProcessLeavesNoZombie) {
    // Kept outside the block, because the Process that knew the pid is destroyed at its end.
    pid_t pid;
    {
        Process p;
        SpawnOptions o = helper({"drain"});
        o.stdio[0] = SpawnOptions::kPipe;
        FileDesc* pipes[3] = {};
        ASSERT_EQ(p.spawn(o, nullptr, pipes), 0);
        pid = p.pid();
        delete pipes[1];
        delete pipes[0];  // the child ends once its input does
    }
    // The manager reaps it quietly: the pid stops being our child.
    bool gone = false;
    for (int i = 0; i < 100000 && !gone; ++i) {
        ChildProcessMgr::instance().reap();
        // Signal 0 only checks that the pid exists. A zombie still exists, so ESRCH appears only
        // after the child has been reaped.
        gone = ::kill(pid, 0) != 0 && errno == ESRCH;
        if (!gone) usleep(100);
    }
    EXPECT_TRUE(gone);
}

// Many children from several threads, most ending at once (some before
// their process is in the table): each end is delivered exactly once.
TEST(Process, ExitEventExactlyOnceUnderManyConcurrentChildren) {
    constexpr int kThreads = 8;
    constexpr int kPerThread = 30;
    // Sized in full beforehand: each thread fills only its own elements, so nothing is moved under
    // another thread and no lock is needed.
    std::vector<std::unique_ptr<CountingProcess>> procs(kThreads * kPerThread);
    std::vector<std::unique_ptr<CountingEvent>> events(kThreads * kPerThread);
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i) {
                // Gives every child its own slot from 0 to 239; thread 2 with i = 5 gets 65.
                int k = t * kPerThread + i;
                procs[k] = std::make_unique<CountingProcess>();
                events[k] = std::make_unique<CountingEvent>();
                // The remainder keeps the code within the eight bits an exit status holds: child
                // 205 exits with 5.
                SpawnOptions o = helper({"exit", String(k % 200)});
                o.stdio[1] = SpawnOptions::kNull;
                // Every third child goes through spawn and execs the helper, 80 in all. The other
                // 160 are forked and exit at once, which makes an end before registration more
                // likely.
                int rc = (k % 3 == 0) ? procs[k]->spawn(o, events[k].get()) : [&] {
                    int pid = procs[k]->fork(events[k].get());
                    if (pid == 0) _exit(k % 200);
                    return pid > 0 ? 0 : -1;
                }();
                if (rc != 0) ++failures;
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
    for (int k = 0; k < kThreads * kPerThread; ++k) {
        // The events come first. Only after each child has ended are the extra reaps made and the
        // counts compared.
        ASSERT_TRUE(events[k]->wait_posted(20000)) << "child " << k;
        EXPECT_EQ(procs[k]->wait_for(20000), 1);
        EXPECT_EQ(procs[k]->exitCode(), k % 200) << "child " << k;
    }
    // Reaping again delivers nothing twice.
    ChildProcessMgr::instance().reap();
    ChildProcessMgr::instance().reap();
    for (int k = 0; k < kThreads * kPerThread; ++k) {
        // terminated() may still be on its way after the event was posted, so its count is polled
        // before it is checked.
        for (int i = 0; i < 10000 && procs[k]->ends.load() == 0; ++i) usleep(100);
        EXPECT_EQ(events[k]->posts(), 1) << "child " << k;
        EXPECT_EQ(procs[k]->ends.load(), 1) << "child " << k;
    }
    EXPECT_EQ(ChildProcessMgr::instance().running(), 0);
}

// A child the program forked itself and waits for on its own is left to
// it, even when it ended first; the manager's children that end after it
// are still reaped and delivered with their exit status.
TEST(Process, AChildOfOtherCodeStaysForItsOwnWait) {
    // Forked directly and not through a Process, so the manager has no entry for this pid.
    pid_t own = ::fork();
    ASSERT_GE(own, 0);
    if (own == 0) _exit(7);
    // Until it is a zombie: it is then the first ended child the kernel names.
    siginfo_t si{};
    // WNOWAIT waits for the end but leaves the child unreaped, so its status can still be
    // collected below.
    ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(own), &si, WEXITED | WNOWAIT), 0);
    std::vector<std::unique_ptr<CountingProcess>> procs(4);
    for (size_t k = 0; k < procs.size(); ++k) {
        procs[k] = std::make_unique<CountingProcess>();
        // The codes 1 to 4 all differ from the 7 of the directly forked child, so a mixed-up
        // status would be noticed.
        SpawnOptions o = helper({"exit", String(static_cast<int>(k) + 1)});
        o.stdio[1] = SpawnOptions::kNull;
        ASSERT_EQ(procs[k]->spawn(o), 0);
    }
    for (size_t k = 0; k < procs.size(); ++k) {
        EXPECT_EQ(procs[k]->wait_for(20000), 1) << "child " << k;
        EXPECT_EQ(procs[k]->exitCode(), static_cast<int>(k) + 1);
    }
    ChildProcessMgr::instance().reap();
    int st = 0;
    // WNOHANG expects the status to be there already. Had the manager collected it, waitpid would
    // give -1 instead of the pid.
    ASSERT_EQ(::waitpid(own, &st, WNOHANG), own);
    EXPECT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 7);
}

TEST(Process, ManagerRegistersTheChildHandlerAndGivesSlots) {
    ChildProcessMgr& m = ChildProcessMgr::instance();
    m.lock();
    EXPECT_EQ(m.initialized(), 1);
    EXPECT_EQ(Thread::signal_handler(SIGCHLD), &Process::handle);
    Process a, b;
    // Both objects are alive at once, so their codes must differ.
    EXPECT_NE(a.code(), b.code());
    EXPECT_EQ(a.manager(), &m);
}

// The stack lent to children started in the thread's memory is mapped once
// per thread and kept: the same one at each call, another on another
// thread, its guard page below it.
TEST(Process, EachThreadKeepsOneStackForItsChildren) {
    char* top = Process::spawn_stack_top();
    ASSERT_NE(top, nullptr);
    EXPECT_EQ(Process::spawn_stack_top(), top);
    char* other = nullptr;
    // Only the address is taken out of the thread. It is compared but never written through, as
    // its owner has ended by then.
    std::thread t([&other] { other = Process::spawn_stack_top(); });
    t.join();
    ASSERT_NE(other, nullptr);
    EXPECT_NE(other, top);
    // Its lowest page is writable, the page below is the guard.
    top[-1] = 1;
    std::ifstream maps("/proc/self/maps");
    const auto at = reinterpret_cast<uintptr_t>(top);
    bool guarded = false;
    for (std::string line; std::getline(maps, line);) {
        uintptr_t lo = 0, hi = 0;
        char perms[5] = {};
        // Five bytes hold the four permission letters and the terminating null. A line that does
        // not give all three fields is passed over.
        if (std::sscanf(line.c_str(), "%lx-%lx %4s", &lo, &hi, perms) != 3) continue;
        // The stack is 64 KiB, so the guard mapping must end exactly 65536 bytes below the top:
        // for a top of 0x7f0000020000 that is 0x7f0000010000. A '-' as first letter means the
        // mapping cannot be read.
        if (hi == at - 64 * 1024 && hi > lo && perms[0] == '-') guarded = true;
    }
    EXPECT_TRUE(guarded);
}
