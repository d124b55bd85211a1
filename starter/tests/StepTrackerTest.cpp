// The processes a step's task leaves all end with the step: a child in
// the task's group, one in a session of its own and a double-forked one
// that ignores SIGTERM and SIGHUP are all found by the run's mark (its
// environment entry, or its cgroup where the host has a writable cgroup v2
// hierarchy) and killed; nothing else is touched.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "StepTracker.h"
#include "TestTools.h"

namespace {

// A task that leaves three processes behind in three ways and then runs on.
constexpr const char* kTask =
    "sleep 300 & setsid sleep 301 & (trap '' TERM HUP; sh -c 'trap \"\" TERM HUP; exec sleep 302' &) ; exec sleep 303";

// Runs the task as this user with `env`, joining the tracker's cgroup
// first when `join`.
pid_t start_task(const StepTracker& t, const std::vector<std::string>& env, bool join) {
    const pid_t p = ::fork();
    if (p == 0) {
        ::setpgid(0, 0);
        if (join) t.joinChild();
        std::vector<char*> e;
        for (const std::string& s : env) e.push_back(const_cast<char*>(s.c_str()));
        e.push_back(nullptr);
        char* argv[] = {const_cast<char*>("sh"), const_cast<char*>("-c"), const_cast<char*>(kTask), nullptr};
        ::execve("/bin/sh", argv, e.data());
        ::_exit(127);
    }
    return p;
}

bool wait_for(const std::function<bool()>& f, int ms) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!f()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

void run_and_sweep(StepTracker& t, const std::vector<std::string>& env, bool join) {
    const pid_t task = start_task(t, env, join);
    ASSERT_GT(task, 0);
    // The task itself and its three: the sleeps have been exec'd by then.
    ASSERT_TRUE(wait_for([&] { return t.members().size() >= 4; }, 20000)) << t.members().size();
    const std::vector<pid_t> before = t.members();
    EXPECT_GE(t.sweep(10000), 4);
    EXPECT_TRUE(t.members().empty());
    int status = 0;
    ASSERT_EQ(::waitpid(task, &status, 0), task);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    // The others were not this process's children: gone from the table, or
    // at most waiting for whoever took them in.
    for (pid_t p : before) {
        if (p == task) continue;
        // A process that ends meanwhile reads as empty, not as a throw.
        const std::string text = startertest::readFile("/proc/" + std::to_string(p) + "/stat");
        const size_t close = text.rfind(')');
        if (close != std::string::npos && close + 2 < text.size()) {
            EXPECT_EQ(text[close + 2], 'Z') << p;
        }
    }
}

TEST(StepTracker, EveryProcessThatCarriesTheMarkEndsWithTheStep) {
    StepTracker t("/", "");
    const std::string mark = StepTracker::make_mark("node1.7.0", 1700000000).c_str();
    ASSERT_TRUE(t.begin(mark.c_str(), ::getuid()));
    EXPECT_TRUE(t.cgroup().empty());
    EXPECT_EQ(std::string(t.envEntry().c_str()), "WAVEQ_STEP_MARK=" + mark);
    // A process of another run of the step keeps running.
    StepTracker other("/", "");
    ASSERT_TRUE(other.begin((mark + "9").c_str(), ::getuid()));
    const pid_t bystander = start_task(other, {"PATH=/bin:/usr/bin", other.envEntry().c_str()}, false);
    ASSERT_TRUE(wait_for([&] { return other.members().size() >= 4; }, 20000));
    run_and_sweep(t, {"PATH=/bin:/usr/bin", t.envEntry().c_str()}, false);
    EXPECT_GE(other.members().size(), 4u);
    other.sweep(10000);
    int status = 0;
    ::waitpid(bystander, &status, 0);
}

TEST(StepTracker, TheCgroupHoldsWhatLeftTheEnvironmentToo) {
    const String root = StepTracker::find_cgroup2_root("/");
    if (root.empty() || ::geteuid() != 0) GTEST_SKIP() << "no writable cgroup v2 hierarchy here";
    StepTracker t("/", root);
    String why;
    ASSERT_TRUE(t.begin(StepTracker::make_mark("node1.8.0", 1700000001), ::getuid(), &why)) << why.c_str();
    ASSERT_FALSE(t.cgroup().empty());
    struct stat st;
    ASSERT_EQ(::stat(t.cgroup().c_str(), &st), 0);
    // No mark in the environment: only the cgroup knows them.
    run_and_sweep(t, {"PATH=/bin:/usr/bin"}, true);
    EXPECT_NE(::stat(t.cgroup().c_str(), &st), 0) << "the cgroup is removed";
}

TEST(StepTracker, MarksNameNothingButACgroupOfTheirOwn) {
    struct Case {
        const char* mark;
        bool valid;
    };
    for (const Case& c : {Case{"node1.1.0.123.1700000000", true}, Case{"a-b_c", true}, Case{"", false},
                          Case{"../etc", false}, Case{".hidden", false}, Case{"a/b", false}, Case{"a b", false}})
        EXPECT_EQ(StepTracker::valid_mark(c.mark), c.valid) << c.mark;
    StepTracker t("/", "/nonexistent-cgroup-root");
    String why;
    EXPECT_FALSE(t.begin("../x", ::getuid(), &why));
    EXPECT_FALSE(why.empty());
}

// A directory standing in for "/": a mount table of its own
// (proc/self/mounts) and a directory cg to mount; removed with the object.
struct FakeRoot {
    std::string root;
    FakeRoot() {
        char tmpl[] = "/tmp/wq_tracker_XXXXXX";
        if (::mkdtemp(tmpl)) root = tmpl;
        for (const char* d : {"/proc", "/proc/self", "/cg"}) ::mkdir((root + d).c_str(), 0755);
    }
    ~FakeRoot() {
        ::unlink((root + "/proc/self/mounts").c_str());
        for (const char* d : {"/proc/self", "/proc", "/cg", ""}) ::rmdir((root + d).c_str());
    }
    void mounts(const std::string& text) const { std::ofstream(root + "/proc/self/mounts", std::ios::trunc) << text; }
    std::string hierarchy() const { return StepTracker::find_cgroup2_root(root.c_str()).c_str(); }
};

TEST(StepTracker, TheHierarchyIsTheWritableCgroup2MountOfTheMountTable) {
    const FakeRoot fake;
    ASSERT_FALSE(fake.root.empty());
    const std::string& root = fake.root;
    struct Case {
        std::string mounts;
        std::string want;
    };
    for (const Case& c :
         {Case{"cgroup /sys/fs/cgroup/cpu cgroup rw,cpu 0 0\ncgroup2 " + root + "/cg cgroup2 rw,relatime 0 0\n",
               root + "/cg"},
          Case{"cgroup2 " + root + "/cg cgroup2 ro,relatime 0 0\n", ""}, Case{"tmpfs /tmp tmpfs rw 0 0\n", ""},
          Case{"", ""}}) {
        fake.mounts(c.mounts);
        EXPECT_EQ(fake.hierarchy(), c.want) << c.mounts;
    }
}

// The host's own mount points, asked directly, name the hierarchy that
// the mount table names.
TEST(StepTracker, TheKnownMountPointsGiveWhatTheMountTableGives) {
    const FakeRoot fake;
    ASSERT_FALSE(fake.root.empty());
    std::ifstream in("/proc/self/mounts");
    fake.mounts(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()));
    EXPECT_EQ(std::string(StepTracker::find_cgroup2_root("/").c_str()), fake.hierarchy());
}

// The run's cgroup is made under the hierarchy's own directory, which the
// first run makes and later runs find; a hierarchy that is not there is
// named in the reason.
TEST(StepTracker, TheFirstRunMakesTheParentLaterRunsFindIt) {
    char tmpl[] = "/tmp/wq_tracker_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const std::string root = tmpl;
    StepTracker first("/", root.c_str());
    String why;
    ASSERT_TRUE(first.begin(StepTracker::make_mark("node1.1.0", 1700000001), ::getuid(), &why)) << why.c_str();
    struct stat st;
    EXPECT_EQ(::stat((root + "/waveq").c_str(), &st), 0);
    EXPECT_EQ(::stat(first.cgroup().c_str(), &st), 0);
    StepTracker second("/", root.c_str());
    ASSERT_TRUE(second.begin(StepTracker::make_mark("node1.2.0", 1700000002), ::getuid(), &why)) << why.c_str();
    EXPECT_EQ(::stat(second.cgroup().c_str(), &st), 0);
    EXPECT_NE(first.cgroup(), second.cgroup());
    ::rmdir(first.cgroup().c_str());
    ::rmdir(second.cgroup().c_str());
    ::rmdir((root + "/waveq").c_str());
    ::rmdir(root.c_str());

    StepTracker gone("/", (root + "/missing").c_str());
    why = String();
    EXPECT_FALSE(gone.begin(StepTracker::make_mark("node1.3.0", 1700000003), ::getuid(), &why));
    EXPECT_NE(std::string(why.c_str()).find(root + "/missing/waveq"), std::string::npos) << why.c_str();
}

}  // namespace
