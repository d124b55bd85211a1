// A job's cluster files as their owner: which paths are taken, which
// places are written (never through a link, never another user's file),
// which returns of output files a ticket admits, and the relay of files
// between two schedule daemons.
#include "multicluster/ClusterFiles.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "JobRoad.h"
#include "core/ScheddJob.h"
#include "xdr/FileDesc.h"
#include "xdr/WqStream.h"

namespace {

using wqtest::TestUser;

// A file that is missing or unreadable gives "", so comparing with non-empty text also proves that
// the file is there.
std::string slurp(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Needs root when the file goes to another user. The mode is set explicitly after the chown, since
// the umask would trim a mode given at creation and a chown can clear mode bits. A failed ASSERT
// leaves only this helper, not the calling test.
void put(const std::string& path, const std::string& text, uid_t uid, gid_t gid, mode_t mode = 0644) {
    std::ofstream(path, std::ios::trunc) << text;
    ASSERT_EQ(::chown(path.c_str(), uid, gid), 0) << path;
    ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

// Uses EXPECT because ASSERT can only return from a void function; after a failed lookup the test
// goes on with whatever `who` then holds.
UserIdentity identity(const TestUser& u) {
    UserIdentity who;
    EXPECT_EQ(lookupUser(u.name().c_str(), who), 0) << u.name();
    return who;
}

Vector<String> texts(std::initializer_list<const char*> l) {
    Vector<String> v;
    for (const char* t : l) v.insert(String(t));
    return v;
}

}  // namespace

// A dot is refused only as a whole component: "/a/../etc" and "/a/./b" fail, while "/x/.hidden"
// and "/x/..b" pass. Empty components ("//" or a trailing slash) and a newline are refused too.
TEST(ClusterFilePaths, OnlyPlainAbsolutePathsAreTaken) {
    struct Case {
        const char* path;
        bool ok;
    } cases[] = {
        {"/home/u/out", true}, {"/a", true},         {"relative/out", false}, {"", false},
        {"/a/../etc", false},  {"/a/./b", false},    {"/a//b", false},        {"/a/b/", false},
        {"/a\nb", false},      {"/x/.hidden", true}, {"/x/..b", true},
    };
    for (const Case& c : cases) {
        String why;
        EXPECT_EQ(cf::plain_path(String(c.path), why), c.ok) << c.path << " " << why.c_str();
    }
}

// Blanks around the comma are dropped, so "/home/u/in , /r/in" gives "/home/u/in" and "/r/in". One
// bad entry fails the whole call: no comma, a relative remote path, or a remote path with "..".
TEST(ClusterFilePaths, PairsAreSplitAtTheFirstCommaAndTrimmed) {
    std::vector<cf::FilePair> pairs;
    String why;
    ASSERT_TRUE(cf::parse_pairs(texts({"/home/u/in , /r/in", "/l/b,/r/b"}), pairs, why)) << why.c_str();
    ASSERT_EQ(pairs.size(), 2u);
    EXPECT_STREQ(pairs[0].local.c_str(), "/home/u/in");
    EXPECT_STREQ(pairs[0].remote.c_str(), "/r/in");
    EXPECT_STREQ(pairs[1].remote.c_str(), "/r/b");
    EXPECT_FALSE(cf::parse_pairs(texts({"/only/one"}), pairs, why));
    EXPECT_FALSE(cf::parse_pairs(texts({"/l/a,r/a"}), pairs, why));
    EXPECT_FALSE(cf::parse_pairs(texts({"/l/a,/r/../a"}), pairs, why));
}

// An entry that is no pair is neither an error nor changed: the call still returns 0 and
// "/only/one" stays for a later check to judge.
TEST(ClusterFilePaths, ResolvingWritesEachPairInOneFormAndLeavesOthersAlone) {
    auto* job = new KxJob;
    job->clusterInputFiles.insert(String(" /l/a ,  /r/a"));
    job->clusterInputFiles.insert(String("/l/b,/r/b"));
    job->clusterOutputFiles.insert(String("/only/one"));
    auto* sj = new ScheddJob(job);
    sj->get_ref("test");
    EXPECT_EQ(sj->resolvePathNames(), 0);
    EXPECT_STREQ(job->clusterInputFiles[0].c_str(), "/l/a,/r/a");
    EXPECT_STREQ(job->clusterInputFiles[1].c_str(), "/l/b,/r/b");
    EXPECT_STREQ(job->clusterOutputFiles[0].c_str(), "/only/one");
    sj->rel_ref("test");
}

// Which output file returns a ticket admits.
TEST(ClusterFileReturns, OnlyTheClusterTheJobWentToAndOnlyTheNamedFiles) {
    // What the job named when it left. A return has to come from this cluster and claim this same
    // list, entry by entry.
    cf::ReturnTicket t;
    t.jobId = "gate1.7";
    t.cluster = "cluster2";
    t.owner = "u";
    t.uid = 1000;
    t.outputFiles = texts({"/home/u/out,/r/out", "/home/u/log,/r/log"});
    // Each refused case differs from the good one in a single respect, so its refusal can be
    // traced to that. "path not named" changes only the local half of the second pair, and
    // "another order" holds the right pairs swapped.
    struct Case {
        const char* name;
        const char* from;
        Vector<String> claimed;
        bool ok;
    } cases[] = {
        {"good path", "cluster2", texts({"/home/u/out,/r/out", "/home/u/log,/r/log"}), true},
        {"wrong cluster", "cluster3", texts({"/home/u/out,/r/out", "/home/u/log,/r/log"}), false},
        {"no cluster", "", texts({"/home/u/out,/r/out", "/home/u/log,/r/log"}), false},
        {"path not named", "cluster2", texts({"/home/u/out,/r/out", "/home/v/.profile,/r/log"}), false},
        {"another order", "cluster2", texts({"/home/u/log,/r/log", "/home/u/out,/r/out"}), false},
        {"a file left out", "cluster2", texts({"/home/u/out,/r/out"}), false},
        {"a file more", "cluster2", texts({"/home/u/out,/r/out", "/home/u/log,/r/log", "/etc/passwd,/r/x"}), false},
        {"not a pair", "cluster2", texts({"/home/u/out", "/home/u/log,/r/log"}), false},
    };
    for (const Case& c : cases) {
        String why;
        EXPECT_EQ(cf::check_return(t, String(c.from), c.claimed, why) == 0, c.ok) << c.name << ": " << why.c_str();
    }
}

// A ticket is written, read back field by field, removed, and then can no longer be read.
// Identifiers that could lead out of the spool directory, such as "../x" or "a/b", are refused
// both by the name check and by read_ticket itself.
TEST(ClusterFileReturns, TicketsKeepWhatTheJobNamedAndAreNamedOnlyBySafeIdentifiers) {
    char tmpl[] = "/tmp/wqcf.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const String spool(tmpl);
    cf::ReturnTicket t;
    t.jobId = "gate1.example.com.12";
    t.cluster = "cluster2";
    t.owner = "u";
    t.uid = 4321;
    t.outputFiles = texts({"/home/u/out,/r/out", "/home/u/b,/r/b"});
    String why;
    ASSERT_EQ(cf::write_ticket(spool, t, why), 0) << why.c_str();
    cf::ReturnTicket back;
    ASSERT_EQ(cf::read_ticket(spool, t.jobId, back, why), 0) << why.c_str();
    EXPECT_STREQ(back.cluster.c_str(), "cluster2");
    EXPECT_STREQ(back.owner.c_str(), "u");
    EXPECT_EQ(back.uid, 4321u);
    ASSERT_EQ(back.outputFiles.size(), 2);
    EXPECT_STREQ(back.outputFiles[1].c_str(), "/home/u/b,/r/b");
    cf::remove_ticket(spool, t.jobId);
    EXPECT_NE(cf::read_ticket(spool, t.jobId, back, why), 0);
    for (const char* bad : {"../x", ".hidden", "a/b", "", "a b"}) {
        EXPECT_FALSE(cf::ticket_name_ok(String(bad))) << bad;
        EXPECT_NE(cf::read_ticket(spool, String(bad), back, why), 0) << bad;
    }
    // The identifier is a good one here, so the refusal comes from the newline inside the output
    // path. Writing fails, rather than leaving the entry to be sorted out when the ticket is read.
    t.jobId = "gate1.13";
    t.outputFiles = texts({"/home/u/a\nfile /etc/shadow,/r/a"});
    EXPECT_NE(cf::write_ticket(spool, t, why), 0);
    ::rmdir((std::string(tmpl) + "/cluster_returns").c_str());
    ::rmdir(tmpl);
}

// The file operations as the owner need root to become the user.
class AsOwner : public ::testing::Test {
protected:
    void SetUp() override {
        // GTEST_SKIP returns from SetUp, and the test body does not run. TearDown still does,
        // which is why it checks for an empty base_.
        if (!wqtest::running_as_root()) GTEST_SKIP() << "root is needed to act as another user";
        owner_ = std::make_unique<TestUser>("wqcf");
        other_ = std::make_unique<TestUser>("wqcg");
        ASSERT_TRUE(owner_->ok()) << owner_->error();
        ASSERT_TRUE(other_->ok()) << other_->error();
        char tmpl[] = "/tmp/wqcf.XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        base_ = tmpl;
        // mkdtemp creates the directory with mode 0700; without this neither test user could reach
        // the directories below it.
        ASSERT_EQ(::chmod(base_.c_str(), 0755), 0);
        mine_ = base_ + "/mine";
        theirs_ = base_ + "/theirs";
        std::string why;
        ASSERT_TRUE(wqtest::make_user_dir(*owner_, mine_, &why)) << why;
        ASSERT_TRUE(wqtest::make_user_dir(*other_, theirs_, &why)) << why;
    }
    void TearDown() override {
        std::error_code ec;
        // The error_code form does not throw, so a failed cleanup cannot hide the test's own
        // result.
        if (!base_.empty()) std::filesystem::remove_all(base_, ec);
    }
    // Writes `text` to `path` as the owner, the way a returned file is
    // written. 0 or -1 with the reason.
    int write(const std::string& path, const std::string& text, String& why) {
        UserIdentity who = identity(*owner_);
        cf::NewFile f;
        // The text goes into a new file, and only commit() puts it at the path. A refusal at this
        // point therefore leaves whatever is already at the path untouched.
        if (cf::create_beside(who, String(path.c_str()), f, why) != 0) return -1;
        // The :: is needed, because the fixture's own write() hides the system call.
        EXPECT_EQ(::write(f.fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
        return cf::commit(who, f, why);
    }
    std::unique_ptr<TestUser> owner_, other_;
    std::string base_, mine_, theirs_;
};

// Each obstacle is set up so that plain file permissions would not stop the owner; the refusals
// must come from the checks on links and ownership. Afterwards the other user's files, the link
// itself and both directories are looked at for side effects.
TEST_F(AsOwner, APlaceIsWrittenOnlyWhenNoLinkOrOtherUsersFileIsInTheWay) {
    put(theirs_ + "/precious", "theirs\n", other_->uid(), other_->gid());
    ASSERT_EQ(::symlink((theirs_ + "/precious").c_str(), (mine_ + "/link").c_str()), 0);
    // lchown changes the link and not its target. With the link belonging to the owner, its
    // refusal cannot rest on who owns it.
    ASSERT_EQ(::lchown((mine_ + "/link").c_str(), owner_->uid(), owner_->gid()), 0);
    ASSERT_EQ(::symlink(theirs_.c_str(), (mine_ + "/dirlink").c_str()), 0);
    // Mode 0666 lets the owner write to this file, so only its ownership stands in the way.
    put(mine_ + "/theirs-here", "theirs\n", other_->uid(), other_->gid(), 0666);
    put(mine_ + "/old", "old\n", owner_->uid(), owner_->gid());
    ASSERT_EQ(::chmod(theirs_.c_str(), 0777), 0);  // even where the owner may write
    struct Case {
        const char* name;
        std::string path;
        bool ok;
    } cases[] = {
        {"good path", mine_ + "/out", true},
        {"the owner's old file", mine_ + "/old", true},
        {"link at the place", mine_ + "/link", false},
        {"link on the way", mine_ + "/dirlink/new", false},
        {"other user's file", mine_ + "/theirs-here", false},
        {"other user's file in their directory", theirs_ + "/precious", false},
        {"a directory", mine_, false},
        {"relative path", "out", false},
        {"dot-dot path", mine_ + "/../theirs/new", false},
    };
    for (const Case& c : cases) {
        String why;
        const int rc = write(c.path, std::string("from ") + c.name + "\n", why);
        EXPECT_EQ(rc == 0, c.ok) << c.name << ": " << why.c_str();
        if (c.ok && rc == 0) {
            struct stat st {};
            // lstat does not follow links, so a link left at the place would show up here instead
            // of passing as its target.
            ASSERT_EQ(::lstat(c.path.c_str(), &st), 0) << c.name;
            EXPECT_TRUE(S_ISREG(st.st_mode)) << c.name;
            EXPECT_EQ(st.st_uid, owner_->uid()) << c.name;
            EXPECT_EQ(slurp(c.path), std::string("from ") + c.name + "\n") << c.name;
        }
    }
    EXPECT_EQ(slurp(theirs_ + "/precious"), "theirs\n");
    EXPECT_EQ(slurp(mine_ + "/theirs-here"), "theirs\n");
    struct stat st {};
    ASSERT_EQ(::lstat((mine_ + "/link").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    // Both "link on the way" and "dot-dot path" lead to this name, so its absence covers the two
    // cases.
    EXPECT_NE(::access((theirs_ + "/new").c_str(), F_OK), 0);
    // Nothing half-made stays beside the places.
    int stray = 0;
    // Temporary files are recognised by the prefix ".wq"; rfind with position 0 matches only at
    // the start of the name. The other user's directory is searched as well, since the owner could
    // create files there.
    for (const std::string& dir : {mine_, theirs_}) {
        if (DIR* d = ::opendir(dir.c_str())) {
            while (dirent* e = ::readdir(d)) stray += std::string(e->d_name).rfind(".wq", 0) == 0;
            ::closedir(d);
        }
    }
    EXPECT_EQ(stray, 0);
}

// The link points to the owner's own readable file, so it is refused for being a link. The secret
// has mode 0600 and belongs to the other user.
TEST_F(AsOwner, AFileIsReadOnlyAsTheOwnerMayAndNeverThroughALink) {
    put(mine_ + "/in", "input\n", owner_->uid(), owner_->gid(), 0600);
    put(theirs_ + "/secret", "secret\n", other_->uid(), other_->gid(), 0600);
    ASSERT_EQ(::symlink((mine_ + "/in").c_str(), (mine_ + "/link").c_str()), 0);
    UserIdentity who = identity(*owner_);
    struct Case {
        const char* name;
        std::string path;
        bool ok;
    } cases[] = {
        {"good path", mine_ + "/in", true},
        {"link", mine_ + "/link", false},
        {"other user's file", theirs_ + "/secret", false},
        {"missing", mine_ + "/none", false},
        {"a directory", mine_, false},
    };
    for (const Case& c : cases) {
        String why;
        const int fd = cf::open_for_reading(who, String(c.path.c_str()), why);
        EXPECT_EQ(fd >= 0, c.ok) << c.name << ": " << why.c_str();
        if (fd >= 0) {
            char buf[16] = {};
            // "input\n" is 6 bytes; the larger buffer would reveal any surplus.
            EXPECT_EQ(::read(fd, buf, sizeof buf), 6) << c.name;
            ::close(fd);
        }
    }
    // Nothing is done as the super-user.
    UserIdentity root;
    ASSERT_EQ(lookupUser("root", root), 0);
    String why;
    // The lookup of root succeeds and root could read the file, yet the open must fail: the
    // identity itself is refused.
    EXPECT_LT(cf::open_for_reading(root, String((mine_ + "/in").c_str()), why), 0);
}

TEST_F(AsOwner, FilesTravelBetweenTwoDaemonsInTheirOrderAndAReceiverThatCannotWriteStopsBoth) {
    put(mine_ + "/a", "first\n", owner_->uid(), owner_->gid());
    // Mode 0640 differs from the 0644 of the first file, so the check on the copy shows that each
    // file's mode travels with it.
    put(mine_ + "/b", std::string(200000, 'x'), owner_->uid(), owner_->gid(), 0640);
    UserIdentity who = identity(*owner_);
    // Runs one transfer over a socket pair. The sender needs a thread of its own, because either
    // side may block until the other reads or answers. `sent` is written in that thread and may be
    // read only after the join.
    auto relay = [&](const std::vector<String>& from, const std::vector<String>& to, int* sent, int* got) {
        int sv[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
        WqStream a(new FileDesc(sv[0]));
        WqStream b(new FileDesc(sv[1]));
        String sendWhy, recvWhy;
        std::thread sender([&] { *sent = cf::send_files(a, who, from, sendWhy); });
        *got = cf::receive_files(b, who, to, recvWhy);
        sender.join();
    };
    // 9 is none of the expected results, so a relay that gave up early would not pass as a
    // success.
    int sent = 9, got = 9;
    relay({String((mine_ + "/a").c_str()), String((mine_ + "/b").c_str())},
          {String((mine_ + "/a.back").c_str()), String((mine_ + "/b.back").c_str())}, &sent, &got);
    EXPECT_EQ(sent, 0);
    EXPECT_EQ(got, 0);
    EXPECT_EQ(slurp(mine_ + "/a.back"), "first\n");
    EXPECT_EQ(slurp(mine_ + "/b.back"), std::string(200000, 'x'));
    struct stat st {};
    ASSERT_EQ(::stat((mine_ + "/b.back").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, owner_->uid());
    EXPECT_EQ(st.st_mode & 0777, 0640u);

    // The second place is a link: the first file arrives, the second does
    // not, and both sides stop.
    ASSERT_EQ(::symlink((theirs_ + "/x").c_str(), (mine_ + "/trap").c_str()), 0);
    relay({String((mine_ + "/a").c_str()), String((mine_ + "/b").c_str())},
          {String((mine_ + "/a.again").c_str()), String((mine_ + "/trap").c_str())}, &sent, &got);
    // The files go one after the other: a.again is already complete when the second place is
    // refused, and it stays. The sender also returns -1, though it could read both of its files.
    EXPECT_EQ(sent, -1);
    EXPECT_EQ(got, -1);
    EXPECT_EQ(slurp(mine_ + "/a.again"), "first\n");
    EXPECT_NE(::access((theirs_ + "/x").c_str(), F_OK), 0);

    // A source the owner cannot read: the receiver hears "not ready".
    put(theirs_ + "/secret", "secret\n", other_->uid(), other_->gid(), 0600);
    relay({String((theirs_ + "/secret").c_str())}, {String((mine_ + "/stolen").c_str())}, &sent, &got);
    // -2 tells a source that the sender could not open from the -1 of a transfer that the other
    // side stopped. The receiver gets -1 and leaves no file at the place, not even an empty one.
    EXPECT_EQ(sent, -2);
    EXPECT_EQ(got, -1);
    EXPECT_NE(::access((mine_ + "/stolen").c_str(), F_OK), 0);
}

// A missing file counts as removed and gives 0, so a removal can be repeated. A link is refused
// and not merely unlinked, and a file of another user is refused as well.
TEST_F(AsOwner, ARemovalTakesOnlyTheOwnersRegularFile) {
    put(mine_ + "/copy", "copy\n", owner_->uid(), owner_->gid());
    put(theirs_ + "/keep", "keep\n", other_->uid(), other_->gid());
    ASSERT_EQ(::symlink((theirs_ + "/keep").c_str(), (mine_ + "/link").c_str()), 0);
    UserIdentity who = identity(*owner_);
    String why;
    EXPECT_EQ(cf::remove_file(who, String((mine_ + "/copy").c_str()), why), 0) << why.c_str();
    EXPECT_NE(::access((mine_ + "/copy").c_str(), F_OK), 0);
    EXPECT_EQ(cf::remove_file(who, String((mine_ + "/none").c_str()), why), 0) << why.c_str();
    EXPECT_NE(cf::remove_file(who, String((mine_ + "/link").c_str()), why), 0);
    EXPECT_NE(cf::remove_file(who, String((theirs_ + "/keep").c_str()), why), 0);
    EXPECT_EQ(slurp(theirs_ + "/keep"), "keep\n");
    // Copying asks only for read permission, which the 0644 given by put() grants; ownership
    // matters for the removal, not here.
    EXPECT_EQ(cf::copy_file(who, String((theirs_ + "/keep").c_str()), String((mine_ + "/c").c_str()), why), 0)
        << "a file the owner may read is copied: " << why.c_str();
}
