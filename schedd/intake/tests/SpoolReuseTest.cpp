// The spool files kept for later arrivals: an ended job's file leaves its
// name and an arriving file is written over it (a large one is emptied when
// kept); what is not a
// lone plain file of this user, or beyond the pool's bound, is not kept; a
// spare that went missing is skipped.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "intake/SpoolReuse.h"
#include "store/SpoolFiles.h"
#include "xdr/FileDesc.h"

namespace {

struct Dir {
    std::string path;
    Dir() {
        const char* t = std::getenv("TMPDIR");
        std::string templ = std::string(t && *t ? t : "/tmp") + "/spoolreuse.XXXXXX";
        path = mkdtemp(templ.data()) ? templ : std::string();
    }
    ~Dir() {
        SpoolReuse::instance().forget(path.c_str());
        for (const std::string& n : names()) ::unlink((path + "/" + n).c_str());
        ::rmdir(path.c_str());
    }
    std::string file(const std::string& name, const std::string& text = "job text") const {
        std::string p = path + "/" + name;
        int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0700);
        if (fd >= 0) {
            (void)!::write(fd, text.data(), text.size());
            ::close(fd);
        }
        return p;
    }
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        if (DIR* d = ::opendir(path.c_str())) {
            while (dirent* e = ::readdir(d))
                if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") out.push_back(e->d_name);
            ::closedir(d);
        }
        return out;
    }
    int spares() const {
        int n = 0;
        for (const std::string& name : names()) n += SpoolReuse::isSpareName(name.c_str());
        return n;
    }
};

std::string slurp(const std::string& p) {
    std::string out;
    int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return out;
    char buf[4096];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
    ::close(fd);
    return out;
}

long long sizeOf(const std::string& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

class SpoolReuseTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_FALSE(d.path.empty()); }
    Dir d;
    SpoolReuse& pool = SpoolReuse::instance();
    const String dir{d.path.c_str()};
};

TEST_F(SpoolReuseTest, AnEndedFileLeavesItsNameAndAnArrivalWritesOverIt) {
    const std::string before = "the owner's job command file";
    std::string ended = d.file("job000001.jcf", before);
    ASSERT_TRUE(pool.keep(dir, ended.c_str()));
    EXPECT_EQ(sizeOf(ended), -1);
    EXPECT_EQ(pool.count(dir), 1u);
    ASSERT_EQ(d.spares(), 1);
    const std::string spare = d.path + "/" + d.names().front();
    // A small spare keeps its bytes for the next file to write over.
    EXPECT_EQ(sizeOf(spare), static_cast<long long>(before.size()));

    String name;
    FileDesc* fd = pool.take(dir, 0700, name);
    ASSERT_NE(fd, nullptr);
    EXPECT_EQ(std::string(name.c_str()), spare);
    EXPECT_EQ(pool.count(dir), 0u);
    EXPECT_EQ(::lseek(fd->fd(), 0, SEEK_CUR), 0);
    // A shorter arrival settles holding its own bytes and nothing after.
    ASSERT_EQ(::write(fd->fd(), "new", 3), 3);
    const std::string final = d.path + "/job000002.jcf";
    ASSERT_EQ(SpoolFiles::settleReceived(fd, name, String(final.c_str())), 0);
    EXPECT_EQ(d.names(), std::vector<std::string>{"job000002.jcf"});
    EXPECT_EQ(slurp(final), "new");

    // None left: nothing is handed out and errno stays as it was.
    errno = EINTR;
    EXPECT_EQ(pool.take(dir, 0700, name), nullptr);
    EXPECT_EQ(errno, EINTR);
}

TEST_F(SpoolReuseTest, ASpareServesOnlyFilesOfItsKind) {
    ASSERT_TRUE(pool.keep(dir, d.file("job000001.ickpt.0", "an executable").c_str(), "executable"));
    ASSERT_TRUE(pool.keep(dir, d.file("job000001.jcf", "a command file").c_str(), "command file"));
    EXPECT_EQ(pool.count(dir), 2u);
    String name;
    EXPECT_EQ(pool.take(dir, 0700, name, "other"), nullptr);
    FileDesc* fd = pool.take(dir, 0700, name, "command file");
    ASSERT_NE(fd, nullptr);
    EXPECT_EQ(sizeOf(name.c_str()), 14);
    delete fd;
    EXPECT_EQ(pool.take(dir, 0700, name, "command file"), nullptr);
    fd = pool.take(dir, 0700, name, "executable");
    ASSERT_NE(fd, nullptr);
    EXPECT_EQ(sizeOf(name.c_str()), 13);
    delete fd;
    EXPECT_EQ(pool.count(dir), 0u);
}

TEST_F(SpoolReuseTest, ALargeEndedFileIsEmptiedWhenKept) {
    struct Case {
        off_t size;
        long long kept;
    };
    for (const Case& c : {Case{SpoolReuse::kKeptBytes, SpoolReuse::kKeptBytes}, Case{SpoolReuse::kKeptBytes + 1, 0}}) {
        std::string ended = d.file("job000003.ickpt.0", std::string(static_cast<size_t>(c.size), 'x'));
        ASSERT_TRUE(pool.keep(dir, ended.c_str())) << c.size;
        ASSERT_EQ(d.spares(), 1) << c.size;
        const std::string spare = d.path + "/" + d.names().front();
        EXPECT_EQ(sizeOf(spare), c.kept) << c.size;
        String name;
        FileDesc* fd = pool.take(dir, 0700, name);
        ASSERT_NE(fd, nullptr) << c.size;
        delete fd;
        ::unlink(name.c_str());
    }
}

TEST_F(SpoolReuseTest, OnlyALonePlainFileOfThisUserIsKept) {
    // A file with another name: it leaves the spool name, the other name
    // keeps its text, and nothing is kept.
    std::string linked = d.file("job000001.ickpt.0", "shared");
    const std::string other = d.path + "/elsewhere";
    ASSERT_EQ(::link(linked.c_str(), other.c_str()), 0);
    EXPECT_TRUE(pool.keep(dir, linked.c_str()));
    EXPECT_EQ(sizeOf(linked), -1);
    EXPECT_EQ(sizeOf(other), 6);
    EXPECT_EQ(pool.count(dir), 0u);
    EXPECT_EQ(d.spares(), 0);
    ::unlink(other.c_str());
    // A name that is not there: not kept, for the caller to remove.
    EXPECT_FALSE(pool.keep(dir, (d.path + "/job000009.jcf").c_str()));
    EXPECT_EQ(pool.count(dir), 0u);
}

TEST_F(SpoolReuseTest, ThePoolIsBoundedAndSkipsSparesThatWentMissing) {
    for (size_t i = 0; i < SpoolReuse::kMaxSpares; ++i)
        ASSERT_TRUE(pool.keep(dir, d.file("job" + std::to_string(100000 + i) + ".jcf").c_str())) << i;
    std::string beyond = d.file("job200000.jcf");
    EXPECT_FALSE(pool.keep(dir, beyond.c_str()));
    EXPECT_EQ(sizeOf(beyond), 8);  // left for the caller
    EXPECT_EQ(pool.count(dir), SpoolReuse::kMaxSpares);
    ASSERT_EQ(d.spares(), static_cast<int>(SpoolReuse::kMaxSpares));

    // Every spare but one removed behind the pool's back: the one left is
    // found, whichever order they are tried in.
    std::vector<std::string> names = d.names();
    bool spared = false;
    for (const std::string& n : names) {
        if (!SpoolReuse::isSpareName(n.c_str())) continue;
        if (!spared) {
            spared = true;
            continue;
        }
        ::unlink((d.path + "/" + n).c_str());
    }
    String name;
    FileDesc* fd = pool.take(dir, 0700, name);
    ASSERT_NE(fd, nullptr);
    delete fd;
    EXPECT_EQ(pool.take(dir, 0700, name), nullptr);
    EXPECT_EQ(pool.count(dir), 0u);
}

TEST_F(SpoolReuseTest, ASpareWithMorePermissionThanAskedIsRemoved) {
    ASSERT_TRUE(pool.keep(dir, d.file("job000001.jcf").c_str()));
    String name;
    EXPECT_EQ(pool.take(dir, 0600, name), nullptr);
    EXPECT_TRUE(d.names().empty());
}

// Waits (without a bound of its own beyond a generous one) until the pool's
// thread made `n` files ahead for `dir`.
bool readyAhead(SpoolReuse& pool, const String& dir, size_t n) {
    for (int i = 0; i < 20000; ++i) {
        if (pool.unnamedCount(dir) >= n) return true;
        ::usleep(1000);
    }
    return false;
}

TEST_F(SpoolReuseTest, FilesMadeAheadHaveNoNameUntilLinkedAndAreMadeAgainAsTaken) {
    // The first ask finds none and has them made.
    errno = EINTR;
    EXPECT_EQ(pool.takeUnnamed(dir, 0700), nullptr);
    EXPECT_EQ(errno, EINTR);
    ASSERT_TRUE(readyAhead(pool, dir, SpoolReuse::kUnnamedAhead));
    EXPECT_TRUE(d.names().empty());

    FileDesc* fd = pool.takeUnnamed(dir, 0700);
    ASSERT_NE(fd, nullptr);
    struct stat st;
    ASSERT_EQ(::fstat(fd->fd(), &st), 0);
    EXPECT_EQ(st.st_nlink, 0u);
    EXPECT_EQ(st.st_size, 0);
    EXPECT_EQ(st.st_mode & 07077, 0u);
    EXPECT_EQ(st.st_uid, ::geteuid());
    ASSERT_EQ(::write(fd->fd(), "received", 8), 8);
    const std::string final = d.path + "/job000001.ickpt.0";
    ASSERT_EQ(SpoolFiles::settleReceived(fd, String((final + ".tmp").c_str()), String(final.c_str())), 0);
    EXPECT_EQ(d.names(), std::vector<std::string>{"job000001.ickpt.0"});
    EXPECT_EQ(sizeOf(final), 8);
    // The one taken is made again.
    EXPECT_TRUE(readyAhead(pool, dir, SpoolReuse::kUnnamedAhead));

    // Forgetting the directory closes them; a later ask starts over.
    pool.forget(dir);
    EXPECT_EQ(pool.unnamedCount(dir), 0u);
    EXPECT_EQ(d.names(), std::vector<std::string>{"job000001.ickpt.0"});
}

// A file taken for a reception that turned out not to be needed goes back
// as it was: a spare under its name (bytes and all), a file without a name
// to the files made ahead, one under a reception's temporary name as a
// spare.
TEST_F(SpoolReuseTest, AFileNotNeededGoesBackAsItWas) {
    ASSERT_TRUE(pool.keep(dir, d.file("job000001.ickpt.0", "an executable").c_str(), "executable"));
    String name;
    FileDesc* fd = pool.take(dir, 0700, name, "executable");
    ASSERT_NE(fd, nullptr);
    pool.giveBack(dir, fd, name, 0700, "executable");
    EXPECT_EQ(pool.count(dir), 1u);
    EXPECT_EQ(slurp(name.c_str()), "an executable");
    fd = pool.take(dir, 0700, name, "executable");
    ASSERT_NE(fd, nullptr);
    delete fd;
    ::unlink(name.c_str());

    EXPECT_EQ(pool.takeUnnamed(dir, 0700), nullptr);
    ASSERT_TRUE(readyAhead(pool, dir, SpoolReuse::kUnnamedAhead));
    // The pool is full: one given back is closed.
    FileDesc* extra = FileDesc::open(d.path.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0700);
    if (extra) {
        pool.giveBack(dir, extra, String(), 0700, "executable");
        EXPECT_EQ(pool.unnamedCount(dir), SpoolReuse::kUnnamedAhead);
    }
    // One taken and given back is handed out again (while the pool's
    // threads make the one taken again).
    fd = pool.takeUnnamed(dir, 0700);
    ASSERT_NE(fd, nullptr);
    const int raw = fd->fd();
    pool.giveBack(dir, fd, String(), 0700, "executable");
    const size_t most = SpoolReuse::kUnnamedAhead + SpoolReuse::kAheadThreads;
    EXPECT_LE(pool.unnamedCount(dir), most);
    bool found = false;
    for (size_t i = 0; i < most && !found; ++i) {
        FileDesc* got = pool.takeUnnamed(dir, 0700);
        if (!got) break;
        found = got->fd() == raw;
        delete got;
    }
    EXPECT_TRUE(found);
    pool.forget(dir);

    const std::string temp = d.file("job000002.ickpt.0.tmp", "");
    fd = FileDesc::open(temp.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_NE(fd, nullptr);
    pool.giveBack(dir, fd, String(temp.c_str()), 0700, "executable");
    EXPECT_EQ(sizeOf(temp), -1);
    EXPECT_EQ(pool.count(dir), 1u);
    EXPECT_EQ(d.spares(), 1);
}

TEST_F(SpoolReuseTest, NoFileIsMadeAheadWhereTheDirectoryIsNot) {
    const String gone((d.path + "/missing").c_str());
    EXPECT_EQ(pool.takeUnnamed(gone, 0700), nullptr);
    // Another directory's files are still made meanwhile.
    EXPECT_EQ(pool.takeUnnamed(dir, 0700), nullptr);
    ASSERT_TRUE(readyAhead(pool, dir, SpoolReuse::kUnnamedAhead));
    EXPECT_EQ(pool.takeUnnamed(gone, 0700), nullptr);
    EXPECT_EQ(pool.unnamedCount(gone), 0u);
    pool.forget(dir);
}

TEST(SpoolReuse, SpareNames) {
    struct Case {
        const char* name;
        bool spare;
    };
    for (const Case& c : {Case{".reuse.1", true}, Case{".reuse.", true}, Case{"job000001.jcf", false},
                          Case{"reuse.1", false}, Case{"", false}})
        EXPECT_EQ(SpoolReuse::isSpareName(c.name), c.spare) << c.name;
    EXPECT_FALSE(SpoolReuse::isSpareName(nullptr));
}

}  // namespace
