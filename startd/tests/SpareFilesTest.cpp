// Spare status files: what the spare directory takes at start-up, a spare
// renamed into a step's place (never over a file), a status file kept as a
// spare (emptied, never through a link or a second name), the bound on the
// spares, and when a starter's pid counts as gone.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "StartdTestTools.h"
#include "proc/StatusFile.h"
#include "starters/SpareFiles.h"

namespace {

using startdtest::exists;
using startdtest::read_file;

String str(const std::string& s) {
    return String(s.c_str());
}

struct SpareDir : startdtest::ScratchDir {
    SpareDir() : ScratchDir("/tmp/wq_spare_") {}
    std::string spare() const { return dir + "/spare"; }
};

void write_file(const std::string& path, const std::string& text, mode_t mode = 0600) {
    std::ofstream(path, std::ios::trunc) << text;
    ::chmod(path.c_str(), mode);
}

off_t size_of(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

TEST_F(SpareDir, AtStartUpOnlyTheDaemonsOwnNumberedFilesStayAndAllComeEmpty) {
    ASSERT_EQ(::mkdir(spare().c_str(), 0700), 0);
    const std::string outside = dir + "/outside";
    write_file(outside, "not a spare\n", 0600);
    struct Entry {
        const char* name;
        const char* text;  // nullptr: a link to `outside`
        mode_t mode;
        bool kept;
    };
    const Entry entries[] = {
        {"1", "", 0600, true},
        // What a crash inside keep() leaves: emptied, kept.
        {"2", "records of an ended step", 0600, true},
        {"3", "", 0644, false},
        {"x", "", 0600, false},
        {"4", nullptr, 0, false},
    };
    for (const Entry& e : entries) {
        const std::string path = spare() + "/" + e.name;
        if (e.text) {
            write_file(path, e.text, e.mode);
        } else {
            ASSERT_EQ(::symlink(outside.c_str(), path.c_str()), 0);
        }
    }
    startd::SpareFiles spares;
    ASSERT_TRUE(spares.open(str(spare())));
    EXPECT_EQ(spares.count(), 2);
    for (const Entry& e : entries) {
        SCOPED_TRACE(e.name);
        EXPECT_EQ(exists(spare() + "/" + e.name), e.kept);
        EXPECT_EQ(size_of(spare() + "/" + e.name), e.kept ? 0 : -1);
    }
    // A link's target is never touched.
    EXPECT_EQ(read_file(outside), "not a spare\n");
}

TEST_F(SpareDir, ASpareBecomesAStatusFileOnlyWhereNoneIsAndAnEndedOneBecomesASpare) {
    startd::SpareFiles spares;
    ASSERT_TRUE(spares.open(str(spare())));
    struct stat st;
    ASSERT_EQ(::stat(spare().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    const std::string first = dir + "/job_status.node2.1.0";
    // None on hand: the caller makes the file.
    EXPECT_EQ(spares.take(str(first)), 0);
    EXPECT_FALSE(exists(first));

    // An ended step's status file, with its records, becomes a spare.
    StatusFile ended(str(dir), "node2.1.0");
    ASSERT_EQ(ended.create(), kSfOk);
    ASSERT_EQ(ended.save(6, 4242), kSfOk);
    ended.close();
    EXPECT_TRUE(spares.keep(str(first)));
    EXPECT_FALSE(exists(first));
    EXPECT_EQ(spares.count(), 1);

    // It is the next step's status file, empty, and works as one.
    const std::string next = dir + "/job_status.node2.2.0";
    write_file(next, "the step here already\n");
    EXPECT_EQ(spares.take(str(next)), -1);
    EXPECT_EQ(read_file(next), "the step here already\n");
    EXPECT_EQ(spares.count(), 1);
    ASSERT_EQ(::unlink(next.c_str()), 0);
    EXPECT_EQ(spares.take(str(next)), 1);
    EXPECT_EQ(spares.count(), 0);
    EXPECT_EQ(size_of(next), 0);
    StatusFile taken(str(dir), "node2.2.0");
    int pid = 0;
    EXPECT_EQ(taken.restore(6, pid), kSfNoRecord);
    ASSERT_EQ(taken.save(6, 77), kSfOk);
    EXPECT_EQ(taken.restore(6, pid), kSfOk);
    EXPECT_EQ(pid, 77);
}

TEST_F(SpareDir, NothingReachedThroughALinkOrASecondNameIsEmptiedAndTheSparesAreBounded) {
    startd::SpareFiles spares;
    ASSERT_TRUE(spares.open(str(spare())));
    const std::string outside = dir + "/outside";
    write_file(outside, "someone else's\n");
    const std::string linked = dir + "/job_status.node2.3.0";
    ASSERT_EQ(::symlink(outside.c_str(), linked.c_str()), 0);
    EXPECT_FALSE(spares.keep(str(linked)));
    const std::string second = dir + "/job_status.node2.4.0";
    ASSERT_EQ(::link(outside.c_str(), second.c_str()), 0);
    EXPECT_FALSE(spares.keep(str(second)));
    EXPECT_EQ(read_file(outside), "someone else's\n");
    EXPECT_EQ(spares.count(), 0);
    // A file that is not there is not kept.
    EXPECT_FALSE(spares.keep(str(dir + "/job_status.node2.5.0")));

    for (int i = 0; i < startd::SpareFiles::kMax; ++i) {
        const std::string path = dir + "/job_status.node2.9." + std::to_string(i);
        write_file(path, "records\n");
        ASSERT_TRUE(spares.keep(str(path))) << i;
    }
    const std::string beyond = dir + "/job_status.node2.10.0";
    write_file(beyond, "records\n");
    EXPECT_FALSE(spares.keep(str(beyond)));
    EXPECT_TRUE(exists(beyond));
    EXPECT_EQ(spares.count(), startd::SpareFiles::kMax);
}

TEST_F(SpareDir, ASpareDirectoryOthersMayEnterIsNotUsed) {
    ASSERT_EQ(::mkdir(spare().c_str(), 0755), 0);
    startd::SpareFiles spares;
    EXPECT_FALSE(spares.open(str(spare())));
    EXPECT_EQ(spares.take(str(dir + "/job_status.node2.1.0")), 0);
    write_file(dir + "/job_status.node2.1.0", "records\n");
    EXPECT_FALSE(spares.keep(str(dir + "/job_status.node2.1.0")));
    // A link in its place is not followed either.
    startd::SpareFiles other;
    ASSERT_EQ(::symlink(dir.c_str(), (dir + "/link").c_str()), 0);
    EXPECT_FALSE(other.open(str(dir + "/link")));
}

TEST(ProcessGone, OnlyAPidNoProcessHasIsGone) {
    EXPECT_FALSE(startd::process_gone(0));
    EXPECT_FALSE(startd::process_gone(-1));
    EXPECT_FALSE(startd::process_gone(static_cast<int>(::getpid())));
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) ::_exit(0);
    // Ended and not reaped: a zombie still holds its pid.
    siginfo_t info{};
    ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT), 0);
    EXPECT_FALSE(startd::process_gone(child));
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(startd::process_gone(child));
}

}  // namespace
