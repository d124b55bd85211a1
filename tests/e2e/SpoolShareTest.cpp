// Identical executables stored once in the schedule daemon's spool: two held
// jobs of one executable have one inode under their two spool names (and a
// shared copy); when one is cancelled the other's executable stays whole,
// and released it runs to its end; with the last job gone, so is the shared
// copy. A shared copy whose bytes were changed beneath its name is never
// linked to: the next job of that executable keeps a whole copy of its own.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "E2eTools.h"
#include "ThreeMachines.h"

namespace {

using namespace wqtest;
using wqe2e::read_file;
using wqe2e::ThreeMachines;

std::set<std::string> entries(const std::string& dir, const std::string& suffix = "") {
    std::set<std::string> out;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (dirent* e = ::readdir(d)) {
            const std::string n = e->d_name;
            if (n[0] == '.' || n.size() < suffix.size()) continue;
            if (n.compare(n.size() - suffix.size(), suffix.size(), suffix) == 0) out.insert(n);
        }
        ::closedir(d);
    }
    return out;
}

struct stat status(const std::string& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) st.st_nlink = 0;
    return st;
}

TEST(SpoolShare, HeldJobsOfOneExecutableShareItsCopyAndTheOtherRunsAfterOneIsCancelled) {
    ThreeMachines t;
    ASSERT_NO_FATAL_FAILURE(t.start());
    if (::testing::Test::IsSkipped()) return;
    const std::string spool = t.c->dirs(wqe2e::kFirst).spool;
    const std::string script = "#!/bin/sh\n# the same executable for both jobs\nexit 0\n";
    ASSERT_NO_FATAL_FAILURE(t.writeUserFile(0, "work.sh", script, 0755));
    const std::string cmd = "# @ executable = work.sh\n# @ hold = user\n# @ queue\n";

    // Each job's spool name: the executable that appeared with it.
    std::string jobs[2], files[2];
    for (int i = 0; i < 2; ++i) {
        const std::set<std::string> before = entries(spool, ".ickpt.0");
        jobs[i] = t.submitText(0, i == 0 ? "one" : "two", cmd);
        ASSERT_FALSE(jobs[i].empty());
        ASSERT_TRUE(wqe2e::wait_status(t, jobs[i] + ".0", "User Hold"));
        for (const std::string& n : entries(spool, ".ickpt.0"))
            if (!before.count(n)) files[i] = spool + "/" + n;
        ASSERT_FALSE(files[i].empty()) << jobs[i];
    }
    // One inode: the two jobs' names and the shared copy.
    const struct stat a = status(files[0]), b = status(files[1]);
    EXPECT_EQ(a.st_ino, b.st_ino);
    EXPECT_EQ(a.st_nlink, 3u);
    EXPECT_EQ(entries(spool + "/shared").size(), 1u);
    EXPECT_EQ(read_file(files[1]), script);

    // The first cancelled: its name goes, the second's file is whole.
    RunResult cancel = t.command(0, {"wqcancel", jobs[0]});
    ASSERT_TRUE(cancel.status.ok()) << cancel.describe();
    ASSERT_TRUE(t.waitForHistory({jobs[0]}, Ms(120000)));
    ASSERT_TRUE(t.c->waitFor([&] { return ::access(files[0].c_str(), F_OK) != 0; }, Ms(60000),
                             "the cancelled job's executable removed", t.masters[wqe2e::kFirst]));
    EXPECT_EQ(read_file(files[1]), script);
    EXPECT_EQ(status(files[1]).st_nlink, 2u);

    // Released, the second runs to its end; the shared copy goes with it.
    RunResult release = t.command(0, {"wqhold", "-r", jobs[1] + ".0"});
    ASSERT_TRUE(release.status.ok()) << release.describe();
    ASSERT_TRUE(t.waitForHistory({jobs[1]}, Ms(180000)));
    ASSERT_TRUE(
        t.c->waitFor([&] { return ::access(files[1].c_str(), F_OK) != 0 && entries(spool + "/shared").empty(); },
                     Ms(60000), "the last job's executable and the shared copy removed", t.masters[wqe2e::kFirst]));
}

TEST(SpoolShare, ASharedCopyChangedBeneathItsNameIsNotLinkedTo) {
    ThreeMachines t;
    ASSERT_NO_FATAL_FAILURE(t.start());
    if (::testing::Test::IsSkipped()) return;
    const std::string spool = t.c->dirs(wqe2e::kFirst).spool;
    const std::string script = "#!/bin/sh\n# one executable, its shared copy then changed\nexit 0\n";
    ASSERT_NO_FATAL_FAILURE(t.writeUserFile(0, "work.sh", script, 0755));
    const std::string cmd = "# @ executable = work.sh\n# @ hold = user\n# @ queue\n";

    const std::string first = t.submitText(0, "one", cmd);
    ASSERT_FALSE(first.empty());
    ASSERT_TRUE(wqe2e::wait_status(t, first + ".0", "User Hold"));
    const std::set<std::string> shared = entries(spool + "/shared");
    ASSERT_EQ(shared.size(), 1u);
    // The same name, size, permission, owner and group; other bytes.
    const std::string copy = spool + "/shared/" + *shared.begin();
    const struct stat was = status(copy);
    ASSERT_EQ(::unlink(copy.c_str()), 0);
    std::ofstream(copy, std::ios::binary | std::ios::trunc) << std::string(script.size(), '#');
    ASSERT_EQ(::chown(copy.c_str(), was.st_uid, was.st_gid), 0);
    ASSERT_EQ(::chmod(copy.c_str(), was.st_mode & 07777), 0);
    const struct stat changed = status(copy);
    ASSERT_EQ(changed.st_size, was.st_size);

    const std::set<std::string> before = entries(spool, ".ickpt.0");
    const std::string second = t.submitText(0, "two", cmd);
    ASSERT_FALSE(second.empty());
    ASSERT_TRUE(wqe2e::wait_status(t, second + ".0", "User Hold"));
    std::string file;
    for (const std::string& n : entries(spool, ".ickpt.0"))
        if (!before.count(n)) file = spool + "/" + n;
    ASSERT_FALSE(file.empty()) << second;
    EXPECT_EQ(read_file(file), script);
    EXPECT_NE(status(file).st_ino, changed.st_ino);
    EXPECT_EQ(status(file).st_nlink, 1u);
    EXPECT_EQ(status(copy).st_nlink, 1u);
}

}  // namespace
