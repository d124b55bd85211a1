// Users and credentials without root: the database seam, job owner checks,
// command-line words and the login environment.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "gtest/gtest.h"
#include "proc/UserCred.h"
#include "records/Credential.h"

namespace {

// Leaves groups empty, as a table entry does: the group list is worked out by the lookup. Tests
// that need a list without a lookup fill it themselves.
UserIdentity user(const char* name, uid_t uid, gid_t gid, const char* home = "/home/x", const char* shell = "/bin/sh") {
    UserIdentity u;
    u.name = name;
    u.uid = uid;
    u.gid = gid;
    u.home = home;
    u.shell = shell;
    u.gecos = "A User";
    return u;
}

// Members are user names and need not include those who have the group as their primary one: the
// fixture's "users" lists nobody, yet alice and bob belong to it through gid 100.
GroupInfo group(const char* name, gid_t gid, std::vector<String> members = {}) {
    GroupInfo g;
    g.name = name;
    g.gid = gid;
    g.members = std::move(members);
    return g;
}

// Installs a table of users for one test.
class WithTable : public ::testing::Test {
protected:
    // The table covers the cases the tests need: alice has two supplementary groups, bob has one
    // and is not in wheel, and toor is uid 0 under another name. There is no user called root,
    // only a group.
    void SetUp() override {
        db.addUser(user("alice", 1001, 100, "/home/alice", "/bin/bash"));
        db.addUser(user("bob", 1002, 100));
        db.addUser(user("toor", 0, 0, "/root"));
        db.addGroup(group("users", 100));
        db.addGroup(group("wheel", 10, {"alice"}));
        db.addGroup(group("science", 2000, {"bob", "alice"}));
        db.addGroup(group("root", 0));
        UserDb::install(&db);
    }
    // The installed pointer refers to a member of this fixture, so it must be taken back before
    // the fixture is destroyed, or later lookups would go through a dead object.
    void TearDown() override { UserDb::install(nullptr); }
    // Belongs to the fixture and is built anew for each test, so an error set with failWith() in
    // one doesn't carry over to the next.
    TableUserDb db;
};

}  // namespace

TEST_F(WithTable, LookupsGoThroughTheInstalledDatabase) {
    UserIdentity u;
    ASSERT_EQ(lookupUser("alice", u), 0);
    EXPECT_EQ(u.uid, 1001u);
    EXPECT_STREQ(u.home.c_str(), "/home/alice");
    // The primary group comes first, then the groups that list the user, in table order: 100, then
    // wheel 10, then science 2000.
    EXPECT_EQ(u.groups, (std::vector<gid_t>{100, 10, 2000}));
    ASSERT_EQ(lookupUser(static_cast<uid_t>(1002), u), 0);
    EXPECT_STREQ(u.name.c_str(), "bob");
    EXPECT_EQ(u.groups, (std::vector<gid_t>{100, 2000}));
    // The error number is the return value itself; errno is not looked at here.
    EXPECT_EQ(lookupUser("nobody-here", u), ENOENT);
    // A failing database must stay distinct from an unknown user, so the error is passed through
    // and not turned into ENOENT.
    db.failWith(EIO);
    EXPECT_EQ(lookupUser("alice", u), EIO);
}

TEST_F(WithTable, PasswdEntryInAGrowingBuffer) {
    struct passwd pw;
    // Four bytes can't hold even the name "alice", so the call has to grow the buffer and store
    // the new address in buf. That is why it takes the pointer's address, and why the buffer must
    // come from malloc.
    char* buf = static_cast<char*>(malloc(4));
    ASSERT_EQ(getpwnam_wq("alice", &pw, &buf, 4), 0);
    EXPECT_STREQ(pw.pw_name, "alice");
    EXPECT_STREQ(pw.pw_dir, "/home/alice");
    EXPECT_STREQ(pw.pw_shell, "/bin/bash");
    EXPECT_STREQ(pw.pw_gecos, "A User");
    EXPECT_EQ(pw.pw_uid, 1001u);
    // Uses the same buffer again. The strings in pw point into it, so those from the lookup of
    // alice must not be used after this call.
    ASSERT_EQ(getpwuid_wq(1002, &pw, &buf, 4), 0);
    EXPECT_STREQ(pw.pw_name, "bob");
    errno = 0;
    // These two report failure as -1 with the reason in errno, unlike lookupUser(), which returns
    // the error number.
    EXPECT_EQ(getpwuid_wq(4242, &pw, &buf, 4), -1);
    EXPECT_EQ(errno, ENOENT);
    free(buf);
    char* none = nullptr;
    // A null buffer of size 0 is a valid start: the call allocates one, and the caller has to free
    // it.
    ASSERT_EQ(getpwnam_wq("bob", &pw, &none, 0), 0);
    EXPECT_STREQ(pw.pw_name, "bob");
    free(none);
}

// Each row breaks one rule or none, and some also pin down which check wins. Alice claiming uid 0
// is a mismatch with 1001 too, but is reported as root. "toor" claiming uid 7 is caught by the
// table's uid 0. "root" is not in the table at all, yet the answer is kOwnerRoot and not
// kOwnerUnknown.
TEST_F(WithTable, JobOwnerChecks) {
    struct Case {
        const char* what;
        const char* user;
        uid_t uid;
        // May be empty, and then the gid alone decides. When it is given it must belong to the
        // gid: "wheel" with 100 is refused, though alice is in both wheel and group 100.
        const char* gname;
        gid_t gid;
        int expected;
    } cases[] = {
        {"valid owner", "alice", 1001, "users", 100, kOwnerOk},
        {"valid with a supplementary group", "alice", 1001, "science", 2000, kOwnerOk},
        {"group given by number only", "bob", 1002, "", 2000, kOwnerOk},
        {"claimed uid 0", "alice", 0, "users", 100, kOwnerRoot},
        {"local name that is uid 0", "toor", 7, "root", 0, kOwnerRoot},
        {"root itself", "root", 0, "root", 0, kOwnerRoot},
        {"unknown user", "mallory", 1003, "users", 100, kOwnerUnknown},
        {"uid differs here", "alice", 1002, "users", 100, kOwnerUidMismatch},
        {"unknown group", "alice", 1001, "ghosts", 4444, kOwnerGroupUnknown},
        {"group name and gid disagree", "alice", 1001, "wheel", 100, kOwnerGroupUnknown},
        {"not a member", "bob", 1002, "wheel", 10, kOwnerNotInGroup},
    };
    for (auto& c : cases) {
        Credential cred(c.user, c.uid, c.gname, c.gid);
        UserIdentity out;
        EXPECT_EQ(verifyJobOwner(cred, &out), c.expected) << c.what;
        if (c.expected == kOwnerOk) {
            EXPECT_EQ(out.uid, c.uid) << c.what;
            // The resulting gid is the one the credential asked for, not the user's primary group:
            // alice with science gets 2000 although her own is 100.
            EXPECT_EQ(out.gid, c.gid) << c.what;
        }
        // Every result used in the table needs a text, kOwnerOk included.
        EXPECT_NE(std::string(ownerCheckText(c.expected)), "") << c.what;
    }
    db.failWith(EIO);
    // The credential is a valid one, so the lookup error is the only cause. It has a result of its
    // own, which keeps a database outage from looking like an unknown user. The identity argument
    // may be left out.
    EXPECT_EQ(verifyJobOwner(Credential("alice", 1001, "users", 100)), kOwnerLookupFailed);
}

// What the start daemon looked up stands for the group list, but only for
// the entry it was looked up for; every check is still made.
TEST_F(WithTable, HandedGroupsServeOnlyTheirOwnEntry) {
    UserIdentity handed;
    ASSERT_EQ(lookupUser("bob", handed), 0);
    handed.groups.push_back(10);  // as if bob had joined wheel since the table was read
    Credential wheel("bob", 1002, "wheel", 10);
    // The control case: by the table alone bob is not in wheel, so the success below can only come
    // from the handed list.
    EXPECT_EQ(verifyJobOwner(wheel), kOwnerNotInGroup);
    UserIdentity out;
    ASSERT_EQ(verifyJobOwner(wheel, &out, &handed), kOwnerOk);
    // The handed list is passed on whole and in its order, with the added 10 at the end.
    EXPECT_EQ(out.groups, (std::vector<gid_t>{100, 2000, 10}));
    EXPECT_EQ(out.gid, 10u);

    // Another name, uid or primary group: the databases are asked.
    for (int k = 0; k < 3; ++k) {
        // Each round spoils one field of the copy and leaves group 10 in the list. If that field
        // were not compared, wheel would be accepted.
        UserIdentity other = handed;
        if (k == 0) other.name = "alice";
        if (k == 1) other.uid = 1001;
        if (k == 2) other.gid = 2000;
        EXPECT_EQ(verifyJobOwner(wheel, &out, &other), kOwnerNotInGroup) << k;
    }
    // The checks of the entry itself are made as before.
    EXPECT_EQ(verifyJobOwner(Credential("bob", 1001, "users", 100), &out, &handed), kOwnerUidMismatch);
    // A handed list doesn't get round the other rules: uid 0 and an unknown group are refused just
    // as without it.
    EXPECT_EQ(verifyJobOwner(Credential("bob", 0, "users", 100), &out, &handed), kOwnerRoot);
    EXPECT_EQ(verifyJobOwner(Credential("bob", 1002, "ghosts", 4444), &out, &handed), kOwnerGroupUnknown);
}

// The value after the variable name and "=" is uid, gid, a comma-separated group list and the
// name, with colons between them.
TEST(HandedOwner, TheEntryReadsBackAndNothingElseIsTakenForOne) {
    UserIdentity who = user("carol", 1234, 55);
    who.groups = {55, 7, 4000000};
    String entry = handedOwnerEntry(who);
    ASSERT_TRUE(entry.startsWith((String(kHandedOwnerVariable) + "=").c_str()));
    UserIdentity back;
    // Skips the variable name and the "=", as the parser takes only the value, the way getenv()
    // would give it.
    ASSERT_TRUE(parseHandedOwner(entry.c_str() + std::strlen(kHandedOwnerVariable) + 1, back));
    EXPECT_STREQ(back.name.c_str(), "carol");
    EXPECT_EQ(back.uid, 1234u);
    EXPECT_EQ(back.gid, 55u);
    EXPECT_EQ(back.groups, who.groups);
    // A name with a colon stays whole.
    ASSERT_TRUE(parseHandedOwner("1:2:2:a:b", back));
    EXPECT_STREQ(back.name.c_str(), "a:b");
    // Covers missing and empty fields, stray commas, signs, spaces and wrong separators.
    // 4294967295 fits in 32 bits but is refused, being the value -1 that the set-id calls read as
    // "leave unchanged"; 4294967296 no longer fits.
    for (const char* bad : {"", "1:2:3", "1:2:3:", "1:2::x", "x:2:3:x", "1:2:3,:x", "1:2:,3:x", "1:-2:3:x",
                            "1:2:4294967295:x", "4294967296:2:3:x", "1 :2:3:x", "1:2:3;4:x"})
        EXPECT_FALSE(parseHandedOwner(bad, back)) << bad;
    EXPECT_FALSE(parseHandedOwner(nullptr, back));
    // Nothing to hand, or too much for one environment entry.
    EXPECT_TRUE(handedOwnerEntry(user("dave", 1, 1)).empty());
    // 20000 groups of seven digits, each with a separator, come to about 160,000 bytes, more than
    // the 128 KiB Linux usually allows for one environment string. An empty entry tells the caller
    // to hand nothing over.
    UserIdentity many = user("erin", 1, 1);
    many.groups.assign(20000, 1000000);
    EXPECT_TRUE(handedOwnerEntry(many).empty());
}

// The entry leaves the environment in any case, and is believed only by a
// process whose real user is root (one started by the start daemon).
TEST(HandedOwner, OnlyAProcessStartedByRootBelievesIt) {
    UserIdentity who = user("carol", 1234, 55);
    who.groups = {55, 7};
    const String entry = handedOwnerEntry(who);
    const String value = entry.substr(static_cast<int>(std::strlen(kHandedOwnerVariable)) + 1);
    // Giving up root can't be undone, so the part that must run as an ordinary user happens in a
    // child, and the test process keeps its ids.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Not root: as a user who runs the starter himself.
        if (getuid() == 0 && setresuid(65534, 65534, 65534) != 0) _exit(10);
        setenv(kHandedOwnerVariable, value.c_str(), 1);
        UserIdentity got;
        // The child reports through exit codes, as a failed gtest check in it wouldn't reach the
        // parent: 10 means the ids couldn't be changed, 11 that the entry was believed, 12 that it
        // stayed in the environment. _exit also skips the parent's exit handlers and buffered
        // output.
        if (takeHandedOwner(got)) _exit(11);
        if (getenv(kHandedOwnerVariable)) _exit(12);
        _exit(0);
    }
    int st = 0;
    ASSERT_EQ(waitpid(child, &st, 0), child);
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 0);

    UserIdentity got;
    setenv(kHandedOwnerVariable, value.c_str(), 1);
    // The expected answer depends on who runs the test: true for root, false for anyone else. The
    // variable must be gone either way.
    EXPECT_EQ(takeHandedOwner(got), getuid() == 0);
    EXPECT_EQ(getenv(kHandedOwnerVariable), nullptr);
    if (getuid() == 0) {
        EXPECT_STREQ(got.name.c_str(), "carol");
        EXPECT_EQ(got.groups, who.groups);
    }
    setenv(kHandedOwnerVariable, "garbage", 1);
    // A malformed value is refused for root as well, and still removed.
    EXPECT_FALSE(takeHandedOwner(got));
    EXPECT_EQ(getenv(kHandedOwnerVariable), nullptr);
    // With the variable already gone the answer is simply false, so a second call does no harm.
    EXPECT_FALSE(takeHandedOwner(got));
}

TEST_F(WithTable, CredentialForALocalUser) {
    Credential c;
    ASSERT_EQ(credentialForUser("alice", c), 0);
    EXPECT_STREQ(c.uname().c_str(), "alice");
    EXPECT_EQ(c.uid(), 1001u);
    // The credential names no group when it is asked for; the name comes from looking up the
    // primary gid 100.
    EXPECT_STREQ(c.gname().c_str(), "users");
    EXPECT_EQ(c.groups().size(), 3);
    // Failure is 1 here, not the ENOENT that lookupUser() returns for the same name.
    EXPECT_EQ(credentialForUser("nobody-here", c), 1);
}

TEST_F(WithTable, TheSuperUserNeverRunsAsAJobOwner) {
    // Refused before anything changes: the seam says "toor" is uid 0.
    errno = 0;
    EXPECT_EQ(wqsetpenv("toor", 0, nullptr, "/bin/true"), -1);
    EXPECT_EQ(errno, EPERM);
    // This identity is given directly, without a lookup, so the refusal rests on uid 0 in the
    // identity itself.
    UserProcess p(user("toor", 0, 0));
    // Cleared again so that an EPERM left by the call above can't satisfy the check below.
    errno = 0;
    EXPECT_EQ(p.initialize(), -1);
    EXPECT_EQ(errno, EPERM);
}

// Runs against the machine's own accounts, so it relies on little: a user root with uid 0 and some
// group with gid 0.
TEST(UserCred, SystemDatabase) {
    UserDb& db = UserDb::system();
    UserIdentity u;
    ASSERT_EQ(db.userByName("root", u), 0);
    EXPECT_EQ(u.uid, 0u);
    ASSERT_EQ(db.userByUid(0, u), 0);
    EXPECT_STREQ(u.name.c_str(), "root");
    EXPECT_EQ(db.userByName("no-such-user-wq", u), ENOENT);
    EXPECT_EQ(db.userByName("", u), ENOENT);
    GroupInfo g;
    ASSERT_EQ(db.groupByGid(0, g), 0);
    // The name of group 0 differs between systems, so it is taken from the lookup by gid. The
    // argument points into the same g that the call fills, so the name must be used before g is
    // overwritten.
    EXPECT_EQ(db.groupByName(g.name.c_str(), g), 0);
    EXPECT_EQ(g.gid, 0u);
    EXPECT_EQ(db.groupByName("no-such-group-wq", g), ENOENT);
    std::vector<gid_t> list;
    // The gid passed in as the primary group has to lead the list, which is not empty even for a
    // user whom no group lists.
    ASSERT_EQ(db.groupList("root", 0, list), 0);
    ASSERT_FALSE(list.empty());
    EXPECT_EQ(list[0], 0u);
    // The process's own user, whoever runs the test.
    ASSERT_EQ(lookupUser(getuid(), u), 0);
    EXPECT_EQ(u.uid, getuid());
}

// Switching to ids the process already has needs no privilege, so this works for any user. The
// inner block ends the bracket's life before the last checks, which therefore also cover its
// destructor.
TEST(UserCred, BracketToTheCurrentIdsChangesNothing) {
    uid_t u = geteuid();
    gid_t g = getegid();
    {
        EuidBracket b(u, g);
        EXPECT_TRUE(b.ok());
        EXPECT_EQ(geteuid(), u);
    }
    EXPECT_EQ(geteuid(), u);
    EXPECT_EQ(getegid(), g);
}

// Quotes and backslashes only group characters into words; variables, globs, pipes and semicolons
// stay plain text. Adjacent pieces join, so 'it''s' gives its. An empty pair of quotes makes an
// empty word, while an empty line makes none. An open quote or a trailing backslash makes the
// split fail.
TEST(UserCred, CommandLineWordsAreNeverExpanded) {
    struct Case {
        const char* line;
        bool ok;
        std::vector<std::string> words;
    } cases[] = {
        {"/bin/prog a  b\tc", true, {"/bin/prog", "a", "b", "c"}},
        {"  lead and trail  ", true, {"lead", "and", "trail"}},
        {"", true, {}},
        {"'single $(x) `y`' \"dq $HOME\"", true, {"single $(x) `y`", "dq $HOME"}},
        {"a\\ b \"q\\\"x\\\\\" 'it''s'", true, {"a b", "q\"x\\", "its"}},
        {"glob* ~user ;rm -rf / |cat", true, {"glob*", "~user", ";rm", "-rf", "/", "|cat"}},
        {"\"\" ''", true, {"", ""}},
        {"'open", false, {}},
        {"\"open", false, {}},
        {"trailing\\", false, {}},
    };
    for (const auto& c : cases) {
        std::vector<String> w;
        EXPECT_EQ(splitCommandLine(c.line, w), c.ok) << c.line;
        // After a failure only the result is checked; what is left in the word list is not relied
        // on.
        if (!c.ok) continue;
        std::vector<std::string> got;
        for (auto& s : w) got.emplace_back(s.c_str());
        EXPECT_EQ(got, c.words) << c.line;
    }
}

TEST(UserCred, LoginEnvironmentFillsWhatTheJobLeavesEmpty) {
    // The shell is left empty on purpose, so the expected SHELL=/bin/sh is the fallback and not
    // the user's entry.
    UserIdentity u = user("alice", 1001, 100, "/home/alice", "");
    struct Case {
        const char* what;
        std::vector<const char*> base;
        // Order counts. Kept entries come first in their own order, then those still missing, as
        // USER, LOGNAME, HOME, SHELL, PATH. With "HOME=" and "HOME=/scratch" the empty one goes,
        // the other stays, and no HOME is added. "X=HOME=" is a variable X and must pass
        // untouched.
        std::vector<std::string> expected;
    } cases[] = {
        {"nothing given",
         {},
         {"USER=alice", "LOGNAME=alice", "HOME=/home/alice", "SHELL=/bin/sh", "PATH=/usr/bin:/bin"}},
        {"the task's empty login variables",
         {"USER=", "HOME=", "PATH=/usr/sbin:/bin", "SHELL=", "A=1"},
         {"PATH=/usr/sbin:/bin", "A=1", "USER=alice", "LOGNAME=alice", "HOME=/home/alice", "SHELL=/bin/sh"}},
        {"the job's own HOME wins",
         {"HOME=", "HOME=/scratch", "X=HOME="},
         {"HOME=/scratch", "X=HOME=", "USER=alice", "LOGNAME=alice", "SHELL=/bin/sh", "PATH=/usr/bin:/bin"}},
    };
    for (auto& c : cases) {
        std::vector<char*> base;
        // The cast only fits the char** shape of an environment. The strings are literals, so
        // loginEnvironment() must not write to them.
        for (const char* e : c.base) base.push_back(const_cast<char*>(e));
        // The list carries no length; like environ, it ends at a null pointer, even when it has no
        // entries.
        base.push_back(nullptr);
        std::vector<std::string> got;
        for (auto& s : loginEnvironment(u, base.data())) got.emplace_back(s.c_str());
        EXPECT_EQ(got, c.expected) << c.what;
    }
}
