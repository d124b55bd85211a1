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

std::string digestOf(const std::string& bytes) {
    SpoolShare::Digest d;
    d.bytes(bytes.data(), bytes.size());
    return d.hex();
}

// The digest made as the bytes pass is the one read from the file.
TEST(SpoolShare, TheDigestOfTheBytesIsTheFilesDigest) {
    Spool s;
    const std::string p = s.job(1, kExe);
    const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    std::string hex;
    ASSERT_EQ(SpoolShare::contentDigest(fd, hex), 0);
    ::close(fd);
    EXPECT_EQ(hex.size(), 64u);
    SpoolShare::Digest two;
    two.bytes(kExe.data(), 1000);
    two.bytes(kExe.data() + 1000, kExe.size() - 1000);
    EXPECT_EQ(two.hex(), hex);
    EXPECT_EQ(digestOf(kExe), hex);
    // Given the digest, share does not read it again and names the same copy.
    s.job(2, kExe);
    ASSERT_TRUE(s.share(1));
    ASSERT_TRUE(SpoolShare::instance().share(s.path.c_str(), s.name(2).c_str(), (s.name(2) + ".tmp").c_str(), hex));
    EXPECT_EQ(status(s.name(1)).st_ino, status(s.name(2)).st_ino);
}

// An executable received into memory is linked to the shared copy only when
// the copy is of the size, permission, owner and group its file would have
// and holds every byte the same, whatever digest it is said to have; the
// job's name is not made otherwise.
TEST(SpoolShare, AHeldExecutableIsLinkedOnlyToAnIdenticalCopy) {
    Spool s;
    s.job(1, kExe);
    ASSERT_TRUE(s.share(1));
    // The file the arrival would have been written to.
    const std::string blank = s.job(50, "");
    const struct stat fresh = status(blank);
    const std::vector<char> bytes(kExe.begin(), kExe.end());
    const std::string hex = digestOf(kExe);
    auto adopt = [&](int key, const struct stat& st, const std::vector<char>& b, const std::string& h) {
        return SpoolShare::instance().adopt(s.path.c_str(), st, b, h, s.name(key).c_str(),
                                            (s.name(key) + ".tmp").c_str());
    };

    struct stat otherMode = fresh;
    otherMode.st_mode = (fresh.st_mode & ~07777) | 0500;
    struct stat otherOwner = fresh;
    otherOwner.st_uid = fresh.st_uid + 1;
    struct stat otherGroup = fresh;
    otherGroup.st_gid = fresh.st_gid + 1;
    std::vector<char> otherBytes = bytes;
    otherBytes[kExe.size() / 2] = 'y';
    const std::vector<char> longer(bytes.size() + 1, 'x');
    struct Case {
        const char* what;
        const struct stat* st;
        const std::vector<char>* bytes;
        std::string hex;
    };
    const std::vector<Case> refused = {
        {"another permission", &otherMode, &bytes, hex},
        {"another owner", &otherOwner, &bytes, hex},
        {"another group", &otherGroup, &bytes, hex},
        {"one other byte, said to be of the copy's digest", &fresh, &otherBytes, hex},
        {"a longer file", &fresh, &longer, digestOf(std::string(longer.begin(), longer.end()))},
        {"no digest", &fresh, &bytes, ""},
    };
    for (const Case& c : refused) {
        EXPECT_FALSE(adopt(2, *c.st, *c.bytes, c.hex)) << c.what;
        EXPECT_EQ(::access(s.name(2).c_str(), F_OK), -1) << c.what;
    }

    ASSERT_TRUE(adopt(2, fresh, bytes, hex));
    EXPECT_EQ(status(s.name(2)).st_ino, status(s.name(1)).st_ino);
    EXPECT_EQ(status(s.name(1)).st_nlink, 3u);
    EXPECT_EQ(::access((s.name(2) + ".tmp").c_str(), F_OK), -1);

    // A shared copy changed beneath its name is not linked to.
    const std::string copy = s.shared() + "/" + names(s.shared()).at(0);
    ASSERT_EQ(::unlink(copy.c_str()), 0);
    std::ofstream(copy, std::ios::trunc) << std::string(kExe.size(), 'q');
    ::chmod(copy.c_str(), fresh.st_mode & 07777);
    EXPECT_FALSE(adopt(3, fresh, bytes, hex));
    EXPECT_EQ(::access(s.name(3).c_str(), F_OK), -1);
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
