// The gang executor: filing, ordering, cancelling and committing matrices;
// the switch at slice boundaries over steps that record what they are told;
// and real process groups (sleeping processes standing in for tasks) stopped and
// resumed at their slice boundaries, measured from their states in /proc.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "gang/Gee.h"
#include "records/GangSchedulingMatrix.h"

extern char** environ;

namespace {

using Ms = std::chrono::milliseconds;
using SteadyClock = std::chrono::steady_clock;

constexpr const char* kMachine = "node1";

bool wait_until(const std::function<bool()>& ok, Ms limit = Ms(10000)) {
    auto end = SteadyClock::now() + limit;
    while (SteadyClock::now() < end) {
        if (ok()) return true;
        std::this_thread::sleep_for(Ms(10));
    }
    return ok();
}

long long now_s() {
    return static_cast<long long>(::time(nullptr));
}

// A step that records what it is told and answers as it is set to.
class FakeStep : public GeeStep {
public:
    explicit FakeStep(const char* id) : id_(id) {}
    const String& id() const override { return id_; }
    int stop() override {
        ++stops;
        return stop_rc.load();
    }
    int resume() override {
        ++resumes;
        return 0;
    }
    void vacate() override { ++vacates; }
    std::atomic<int> stops{0}, resumes{0}, vacates{0}, stop_rc{0};

private:
    String id_;
};

// A matrix for this machine: per slice, the step of each CPU ("" idle).
GangSchedulingMatrix* matrix(long long id, int order, long long start, int seconds, long long commit,
                             const std::vector<std::vector<const char*>>& slices) {
    int cpus = slices.empty() ? 1 : static_cast<int>(slices[0].size());
    auto* m = new GangSchedulingMatrix(static_cast<int>(slices.size()), id, seconds);
    m->get_ref("test");
    m->setOrdering(order);
    m->setStartTime(start);
    m->setCommitTime(commit);
    auto* row = new NodeSchedule(kMachine, cpus, static_cast<int>(slices.size()));
    for (size_t k = 0; k < slices.size(); ++k)
        for (int cpu = 0; cpu < cpus; ++cpu) row->setSlice(cpu, static_cast<int>(k), slices[k][cpu]);
    m->addNode(kMachine, row);
    return m;
}

struct GeeHolder {
    Gee* g = Gee::get(kMachine);
    ~GeeHolder() { g->rel_ref("test"); }
    Gee* operator->() const { return g; }
};

}  // namespace

TEST(GeeMatrices, TheFirstMatrixIsCurrentAtOnceAndALowerOneIsFiledBehind) {
    GeeHolder gee;
    auto a = std::make_shared<FakeStep>("s.1.0");
    gee->newStep(a);
    const long long now = now_s();
    gee->newGangSchedulingMatrix(matrix(now, 5, now, 60, now + 600, {{"s.1.0"}}));
    EXPECT_TRUE(wait_until([&] { return gee->isRunning("s.1.0"); }));
    EXPECT_EQ(a->resumes.load(), 1);
    // The switching thread arms its timer after it resumes the step.
    EXPECT_TRUE(wait_until([&] { return gee->timerArmed(); }));
    // A lower ordering number goes behind the head and changes nothing.
    gee->newGangSchedulingMatrix(matrix(now + 1, 4, now, 60, now + 600, {{""}}));
    EXPECT_EQ(gee->matrixTimes(), (std::vector<long long>{now, now + 1}));
    // An equal ordering number with a later time goes ahead of it.
    gee->newGangSchedulingMatrix(matrix(now + 2, 5, now, 60, now + 600, {{""}}));
    EXPECT_EQ(gee->matrixTimes(), (std::vector<long long>{now + 2, now, now + 1}));
    // The new current matrix leaves every CPU idle: the step is stopped.
    EXPECT_TRUE(wait_until([&] { return !gee->isRunning("s.1.0"); }));
    EXPECT_EQ(a->stops.load(), 1);
    // A matrix that does not name this machine is dropped.
    auto* other = new GangSchedulingMatrix(1, now + 3, 60);
    other->get_ref("test");
    other->addNode("node9", new NodeSchedule("node9", 1, 1));
    gee->newGangSchedulingMatrix(other);
    EXPECT_EQ(gee->matrixTimes().size(), 3u);
}

TEST(GeeMatrices, CancellationWithdrawsOnlyWhatIsNotCommitted) {
    GeeHolder gee;
    const long long now = now_s();
    // The only matrix, not committed: the list empties and switching stops.
    gee->newGangSchedulingMatrix(matrix(now, 1, now, 60, now + 600, {{""}}));
    EXPECT_TRUE(wait_until([&] { return gee->timerArmed(); }));
    gee->cancelGangSchedulingMatrix(now);
    EXPECT_TRUE(gee->matrixTimes().empty());
    EXPECT_FALSE(gee->timerArmed());
    // A time no matrix carries changes nothing.
    gee->cancelGangSchedulingMatrix(12345);
    // A committed matrix stays current.
    gee->newGangSchedulingMatrix(matrix(now + 1, 1, now, 60, now - 1, {{""}}));
    gee->cancelGangSchedulingMatrix(now + 1);
    EXPECT_EQ(gee->matrixTimes(), (std::vector<long long>{now + 1}));
}

TEST(GeeMatrices, TheCommitThreadDropsWhatACommittedMatrixSupersedes) {
    GeeHolder gee;
    const long long now = now_s();
    // Oldest and middle committed, the newest commits in 2 s.
    gee->newGangSchedulingMatrix(matrix(now - 20, 1, now, 60, now - 20, {{""}}));
    gee->newGangSchedulingMatrix(matrix(now - 10, 2, now, 60, now - 10, {{""}}));
    gee->newGangSchedulingMatrix(matrix(now, 3, now, 60, now + 2, {{""}}));
    EXPECT_TRUE(wait_until([&] { return gee->matrixTimes().size() == 2; }, Ms(1500)));
    EXPECT_EQ(gee->matrixTimes(), (std::vector<long long>{now, now - 10}));
    // The timer waits for the newest: once it commits, the middle one goes.
    EXPECT_TRUE(wait_until([&] { return gee->matrixTimes().size() == 1; }, Ms(6000)));
    EXPECT_EQ(gee->matrixTimes(), (std::vector<long long>{now}));
}

TEST(GeeSwitch, AStepThatKeepsItsSliceRunsOnAndAFailedStopVacates) {
    GeeHolder gee;
    auto a = std::make_shared<FakeStep>("s.1.0");
    auto b = std::make_shared<FakeStep>("s.2.0");
    gee->newStep(a);
    gee->newStep(b);
    gee->newStep(b);  // recorded once
    const long long now = now_s();
    // One slice of 1 s: the step keeps its CPU at every switch.
    gee->newGangSchedulingMatrix(matrix(now, 1, now, 1, now + 600, {{"s.1.0", "s.2.0"}}));
    const int before = gee->switches();
    EXPECT_TRUE(wait_until([&] { return gee->switches() >= before + 3; }));
    EXPECT_EQ(a->resumes.load(), 1);
    EXPECT_EQ(a->stops.load(), 0);
    EXPECT_EQ(b->resumes.load(), 1);
    // A newer matrix gives the CPUs to a step that has not arrived; the
    // stop of one step fails: it is vacated, and nothing is resumed.
    b->stop_rc = 2;
    gee->newGangSchedulingMatrix(matrix(now + 1, 2, now, 1, now + 600, {{"s.9.0", ""}}));
    EXPECT_TRUE(wait_until([&] { return b->vacates.load() >= 1; }));
    EXPECT_FALSE(gee->isRunning("s.1.0"));
    EXPECT_TRUE(gee->isRunning("s.2.0"));
}

// ---- real processes ------------------------------------------------------------------

namespace {

// A sleeping task in a process group of its own that stops itself before
// it sleeps (as a gang step waits for its first slice), then becomes one
// long sleep in the same process. It stops itself once its program runs:
// a SIGSTOP sent while a process is still being executed can leave it in
// uninterruptible sleep for seconds on a loaded machine; and a shell that
// forked a sleep of its own would wait uninterruptibly for a child stopped
// before its exec, never showing itself stopped.
pid_t spawn_loop() {
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    const char* argv[] = {"/bin/sh", "-c", "kill -STOP $$; exec sleep 1000", nullptr};
    pid_t pid = -1;
    int rc = posix_spawn(&pid, "/bin/sh", nullptr, &attr, const_cast<char* const*>(argv), environ);
    posix_spawnattr_destroy(&attr);
    return rc == 0 ? pid : -1;
}

// The state letter of /proc/<pid>/stat ('T' stopped).
char state_of(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t close = text.rfind(')');
    if (close == std::string::npos || close + 2 >= text.size()) return '?';
    return text[close + 2];
}

bool stopped(pid_t pid) {
    return state_of(pid) == 'T';
}

}  // namespace

TEST(GeeProcesses, EachStepRunsInItsOwnSlicesAndIsStoppedInTheOthers) {
    std::map<std::string, pid_t> pids;
    for (const char* id : {"s.1.0", "s.2.0", "s.3.0"}) {
        pid_t p = spawn_loop();
        ASSERT_GT(p, 0);
        pids[id] = p;
    }
    struct Reap {
        std::map<std::string, pid_t>& p;
        ~Reap() {
            for (auto& [id, pid] : p) {
                ::kill(-pid, SIGKILL);
                ::waitpid(pid, nullptr, 0);
            }
        }
    } reap{pids};
    for (auto& [id, pid] : pids) ASSERT_TRUE(wait_until([&] { return stopped(pid); })) << id;

    GeeHolder gee;
    for (auto& [id, pid] : pids) gee->newStep(std::make_shared<GeeProcessStep>(id.c_str(), pid));
    // Two slices of 2 s, from the next whole second: s.1.0 holds both CPUs
    // in slice 0; s.2.0 and s.3.0 share them in slice 1.
    const int len = 2;
    const long long start = now_s() + 1;
    gee->newGangSchedulingMatrix(matrix(start, 1, start, len, start, {{"s.1.0", "s.1.0"}, {"s.2.0", "s.3.0"}}));

    const std::map<std::string, bool> run_in[2] = {{{"s.1.0", true}, {"s.2.0", false}, {"s.3.0", false}},
                                                   {{"s.1.0", false}, {"s.2.0", true}, {"s.3.0", true}}};
    auto holds = [&](int slice) {
        for (auto& [id, pid] : pids)
            if (stopped(pid) == run_in[slice].at(id)) return false;
        return true;
    };
    auto at = [](long long s) { return std::chrono::system_clock::time_point(std::chrono::seconds(s)); };
    // Four slices in turn: after each boundary the states reach the
    // slice's pattern within a second and keep it to the next boundary.
    for (int k = 0; k < 4; ++k) {
        const int slice = k % 2;
        const auto boundary = at(start + k * len);
        const auto next = at(start + (k + 1) * len);
        while (std::chrono::system_clock::now() < boundary) std::this_thread::sleep_for(Ms(5));
        std::chrono::system_clock::time_point reached{};
        while (std::chrono::system_clock::now() < next - Ms(100)) {
            bool ok = holds(slice);
            if (ok && reached == std::chrono::system_clock::time_point{}) reached = std::chrono::system_clock::now();
            if (!ok && reached != std::chrono::system_clock::time_point{})
                ADD_FAILURE() << "slice " << k << ": a step changed state inside its slice";
            std::this_thread::sleep_for(Ms(20));
        }
        ASSERT_NE(reached, std::chrono::system_clock::time_point{}) << "slice " << k << " never took effect";
        auto late = std::chrono::duration_cast<Ms>(reached - boundary).count();
        EXPECT_LT(late, 1000) << "slice " << k;
        RecordProperty("slice_" + std::to_string(k) + "_switch_ms", static_cast<int>(late));
    }
}
