// Identical executables stored once: two jobs' identical files become one
// inode with a shared copy; a file of another permission, of other bytes or
// facing a shared copy whose bytes differ keeps its own; the shared copy
// goes with its last job, and the other job's file stays whole when one job
// sharing it ends; start-up removes shared copies no job names.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "intake/SpoolShare.h"

namespace {

std::vector<std::string> names(const std::string& dir) {
    std::vector<std::string> out;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (dirent* e = ::readdir(d))
            if (e->d_name[0] != '.') out.push_back(e->d_name);
        ::closedir(d);
    }
    return out;
}

struct Spool {
    std::string path;
    Spool() {
        const char* t = std::getenv("TMPDIR");
        std::string templ = std::string(t && *t ? t : "/tmp") + "/spoolshare.XXXXXX";
        path = mkdtemp(templ.data()) ? templ : std::string();
    }
    ~Spool() {
        for (const std::string& n : names(shared())) ::unlink((shared() + "/" + n).c_str());
        ::rmdir(shared().c_str());
        for (const std::string& n : names(path)) ::unlink((path + "/" + n).c_str());
        ::rmdir(path.c_str());
    }
    std::string shared() const { return path + "/" + SpoolShare::kDir; }
    // A job's executable, complete under its name.
    std::string job(int key, const std::string& text, mode_t mode = 0700) const {
        const std::string p = name(key);
        std::ofstream(p, std::ios::trunc) << text;
        ::chmod(p.c_str(), mode);
        return p;
    }
    std::string name(int key) const { return path + "/job" + std::to_string(100000 + key) + ".ickpt.0"; }
    bool share(int key) {
        return SpoolShare::instance().share(path.c_str(), name(key).c_str(), (name(key) + ".tmp").c_str());
    }
    int release(int key) { return SpoolShare::instance().release(path.c_str(), name(key).c_str()); }
};

struct stat status(const std::string& p) {
    struct stat st {};
    ::lstat(p.c_str(), &st);
    return st;
}

std::string content(const std::string& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

const std::string kExe(35000, 'x');

TEST(SpoolShare, IdenticalExecutablesAreOneInodeUntilTheLastJobEnds) {
    Spool s;
    ASSERT_FALSE(s.path.empty());
    s.job(1, kExe);
    s.job(2, kExe);
    ASSERT_TRUE(s.share(1));
    ASSERT_TRUE(s.share(2));
    EXPECT_EQ(status(s.name(1)).st_ino, status(s.name(2)).st_ino);
    EXPECT_EQ(status(s.name(1)).st_nlink, 3u);
    ASSERT_EQ(names(s.shared()).size(), 1u);
    // No ".tmp" name is left beside the jobs'.
    EXPECT_EQ(names(s.path).size(), 3u);

    EXPECT_EQ(s.release(1), 1);
    EXPECT_EQ(::access(s.name(1).c_str(), F_OK), -1);
    EXPECT_EQ(content(s.name(2)), kExe);
    EXPECT_EQ(status(s.name(2)).st_nlink, 2u);
    EXPECT_EQ(names(s.shared()).size(), 1u);

    // The last: the shared name goes, the job's file has one name again
    // and is the caller's to remove (or keep as a spare).
    EXPECT_EQ(s.release(2), 0);
    EXPECT_TRUE(names(s.shared()).empty());
    EXPECT_EQ(status(s.name(2)).st_nlink, 1u);
    EXPECT_EQ(content(s.name(2)), kExe);
}

TEST(SpoolShare, OnlyTheSameBytesPermissionAndSizeAreShared) {
    struct Case {
        const char* what;
        std::string other;
        mode_t mode;
    };
    const std::vector<Case> cases = {
        {"another permission", kExe, 0500},
        {"other bytes of the same size", std::string(kExe.size(), 'y'), 0700},
        {"a longer file", kExe + "z", 0700},
    };
    for (const Case& c : cases) {
        Spool s;
        s.job(1, kExe);
        s.job(2, c.other, c.mode);
        ASSERT_TRUE(s.share(1)) << c.what;
        ASSERT_TRUE(s.share(2)) << c.what;  // the first of its kind
        EXPECT_NE(status(s.name(1)).st_ino, status(s.name(2)).st_ino) << c.what;
        EXPECT_EQ(names(s.shared()).size(), 2u) << c.what;
        EXPECT_EQ(content(s.name(2)), c.other) << c.what;
        EXPECT_EQ(s.release(1), 0) << c.what;
        EXPECT_EQ(s.release(2), 0) << c.what;
        EXPECT_TRUE(names(s.shared()).empty()) << c.what;
    }
}

TEST(SpoolShare, AChangedSharedCopyIsNotLinkedToAndAJobWithOneNameIsLeftToTheCaller) {
    Spool s;
    s.job(1, kExe);
    ASSERT_TRUE(s.share(1));
    const std::vector<std::string> shared = names(s.shared());
    ASSERT_EQ(shared.size(), 1u);
    // The shared copy's bytes differ from its name's (its name says kExe):
    // a second job's file is not linked to it.
    const std::string copy = s.shared() + "/" + shared[0];
    ASSERT_EQ(::unlink(copy.c_str()), 0);
    std::ofstream(copy, std::ios::trunc) << std::string(kExe.size(), 'q');
    ::chmod(copy.c_str(), status(s.name(1)).st_mode & 07777);
    s.job(2, kExe);
    EXPECT_FALSE(s.share(2));
    EXPECT_EQ(status(s.name(2)).st_nlink, 1u);
    EXPECT_EQ(content(s.name(2)), kExe);
    // One name: the caller removes it as before.
    EXPECT_EQ(s.release(2), 0);
    EXPECT_EQ(content(s.name(2)), kExe);
    EXPECT_EQ(s.release(3), 0);  // not there
}

TEST(SpoolShare, SweepRemovesSharedCopiesNoJobNames) {
    Spool s;
    s.job(1, kExe);
    s.job(2, "another");
    ASSERT_TRUE(s.share(1));
    ASSERT_TRUE(s.share(2));
    // A job's name removed without its shared copy, as a stopped daemon's
    // start-up sweep removes a job no store owns.
    ASSERT_EQ(::unlink(s.name(2).c_str()), 0);
    EXPECT_EQ(SpoolShare::instance().sweep(s.path.c_str()), 1);
    EXPECT_EQ(names(s.shared()).size(), 1u);
    EXPECT_EQ(status(s.name(1)).st_nlink, 2u);
    EXPECT_EQ(content(s.name(1)), kExe);
}

}  // namespace
