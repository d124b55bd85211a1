// As root, with a test user created for the run (and removed at its end):
// a child runs as that user with its groups and only descriptors 0 to 2,
// its exit status comes back; the super-user is refused as a job owner;
// the login environment; effective-uid brackets.
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <random>
#include <thread>

#include "ProcTestUtil.h"
#include "gtest/gtest.h"
#include "proc/Process.h"
#include "proc/UserCred.h"
#include "records/Credential.h"
#include "thread/Event.h"
#include "xdr/FileDesc.h"

namespace {

// Runs a system tool by argument vector; its exit code (-1 when it did not
// run or did not exit).
int tool(std::vector<String> argv) {
    Process p;
    SpawnOptions o;
    o.path = argv[0];
    o.argv = std::move(argv);
    if (p.spawn(o) != 0) return -1;
    int st = p.wait();
    return st >= 0 && WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

std::string ids_line(uid_t uid, gid_t gid, std::vector<gid_t> groups) {
    std::sort(groups.begin(), groups.end());
    groups.erase(std::unique(groups.begin(), groups.end()), groups.end());
    std::string s = "uid=" + std::to_string(uid) + "," + std::to_string(uid) + "," + std::to_string(uid) +
                    " gid=" + std::to_string(gid) + "," + std::to_string(gid) + "," + std::to_string(gid) + " groups=";
    for (size_t i = 0; i < groups.size(); ++i) s += (i ? "," : "") + std::to_string(groups[i]);
    return s;
}

class AsRoot : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "needs root";
        std::random_device rd;
        std::string tag = std::to_string(getpid() % 100000) + std::to_string(rd() % 10000);
        user_ = "wqt" + tag;
        group_ = "wqg" + tag;
        ASSERT_EQ(tool({"/usr/sbin/groupadd", group_.c_str()}), 0);
        haveGroup_ = true;
        ASSERT_EQ(tool({"/usr/sbin/useradd", "-M", "-N", "-s", "/bin/sh", "-G", group_.c_str(), user_.c_str()}), 0);
        haveUser_ = true;
        ASSERT_EQ(lookupUser(user_.c_str(), who_), 0);
        GroupInfo g;
        ASSERT_EQ(UserDb::system().groupByName(group_.c_str(), g), 0);
        extraGid_ = g.gid;
        // A copy of the child program the new user can reach.
        ASSERT_EQ(chmod(bin_.path().c_str(), 0755), 0);
        helper_ = bin_.file("child");
        std::filesystem::copy_file(child_helper(), helper_);
        ASSERT_EQ(chmod(helper_.c_str(), 0755), 0);
    }
    void TearDown() override {
        if (haveUser_) {
            EXPECT_EQ(tool({"/usr/sbin/userdel", user_.c_str()}), 0);
        }
        if (haveGroup_) {
            EXPECT_EQ(tool({"/usr/sbin/groupdel", group_.c_str()}), 0);
        }
    }

    std::string user_, group_, helper_;
    bool haveUser_ = false, haveGroup_ = false;
    UserIdentity who_;
    gid_t extraGid_ = 0;
    TempDir bin_;
};

}  // namespace

TEST_F(AsRoot, ChildRunsAsTheUserWithItsGroupsSeesOnlyThreeDescriptorsAndReportsItsExit) {
    ASSERT_NE(who_.uid, 0u);
    EXPECT_NE(std::find(who_.groups.begin(), who_.groups.end(), extraGid_), who_.groups.end());
    // Descriptors of the parent that must not reach the child.
    int extra = ::open("/etc/passwd", O_RDONLY);
    int high = fcntl(extra, F_DUPFD, 100);
    ASSERT_GE(high, 100);

    UserProcess p(who_);
    Event ended;
    SpawnOptions o;
    o.path = helper_.c_str();
    o.argv = {o.path, "ids", "fds", "exit", "5"};
    o.stdio[1] = SpawnOptions::kPipe;
    FileDesc* pipes[3] = {};
    ASSERT_EQ(p.spawn(o, &ended, pipes), 0);
    std::string out = read_all(pipes[1]);
    int st = ended.wait();
    EXPECT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 5);
    EXPECT_EQ(out, ids_line(who_.uid, who_.gid, who_.groups) + "\n0\n1\n2\n");
    ::close(extra);
    ::close(high);
}

TEST_F(AsRoot, TheSuperUserIsRefusedAsAJobOwner) {
    EXPECT_EQ(verifyJobOwner(Credential("root", 0, "root", 0)), kOwnerRoot);
    EXPECT_EQ(verifyJobOwner(Credential(user_.c_str(), 0, "", who_.gid)), kOwnerRoot);
    UserIdentity out;
    EXPECT_EQ(verifyJobOwner(Credential(user_.c_str(), who_.uid, group_.c_str(), extraGid_), &out), kOwnerOk);
    EXPECT_EQ(out.gid, extraGid_);
    EXPECT_EQ(verifyJobOwner(Credential(user_.c_str(), who_.uid, "root", 0)), kOwnerNotInGroup);

    // A process for a root identity never starts its program.
    UserIdentity root;
    ASSERT_EQ(lookupUser("root", root), 0);
    UserProcess p(root);
    Event ended;
    SpawnOptions o;
    o.path = helper_.c_str();
    errno = 0;
    EXPECT_EQ(p.spawn(o, &ended), -1);
    EXPECT_EQ(errno, EPERM);
    ended.wait();

    // The login environment refuses root as well, in the child.
    Process q;
    int pid = q.fork();
    if (pid == 0) {
        char* env[] = {nullptr};
        wqsetpenv("root", 0, env, helper_.c_str());
        if (errno != EPERM) _exit(43);
        char* argv[] = {const_cast<char*>(helper_.c_str()), nullptr};
        errno = 0;
        wqsetpenv(root, 0, env, argv);
        _exit(errno == EPERM ? 42 : 44);
    }
    ASSERT_GT(pid, 0);
    EXPECT_EQ(WEXITSTATUS(q.wait()), 42);
}

// By the user's name (looked up in the child), by a command line or an
// argument vector, and by an identity the caller looked up already: then
// the child reads no database at all (it has one that knows nobody).
TEST_F(AsRoot, LoginEnvironmentRunsTheProgramAsTheUser) {
    enum Form { kNameLine, kNameArgv, kIdentity };
    for (Form form : {kNameLine, kNameArgv, kIdentity}) {
        SCOPED_TRACE(form);
        int out[2];
        ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
        FileDesc w(out[1]);
        FileDesc* r = new FileDesc(out[0]);
        std::string line = "'" + helper_ + "' ids fds env";
        std::vector<char*> argv = {const_cast<char*>(helper_.c_str()), const_cast<char*>("ids"),
                                   const_cast<char*>("fds"), const_cast<char*>("env"), nullptr};
        Process p;
        int pid = p.fork();
        if (pid == 0) {
            FileDesc* fds[3] = {nullptr, &w, &w};
            if (Process::set_up_fds(3, fds) != 0) _exit(60);
            char* env[] = {const_cast<char*>("USER="), const_cast<char*>("HOME="), const_cast<char*>("SHELL="),
                           const_cast<char*>("FOO=two words"), nullptr};
            static TableUserDb nobody;
            if (form == kNameLine) wqsetpenv(user_.c_str(), 0, env, line.c_str());
            if (form == kNameArgv) wqsetpenv(user_.c_str(), 0, env, argv.data());
            if (form == kIdentity) {
                UserDb::install(&nobody);
                wqsetpenv(who_, 0, env, argv.data());
            }
            _exit(61);
        }
        ASSERT_GT(pid, 0);
        w.close();
        std::string text = read_all(r);
        EXPECT_EQ(WEXITSTATUS(p.wait()), 0) << text;
        auto lines = lines_of(text);
        ASSERT_GE(lines.size(), 4u) << text;
        EXPECT_EQ(lines[0], ids_line(who_.uid, who_.gid, who_.groups));
        EXPECT_EQ(std::vector<std::string>(lines.begin() + 1, lines.begin() + 4),
                  (std::vector<std::string>{"0", "1", "2"}));
        std::vector<std::string> env(lines.begin() + 4, lines.end());
        std::vector<std::string> want = {"FOO=two words",    "USER=" + user_,
                                         "LOGNAME=" + user_, std::string("HOME=") + who_.home.c_str(),
                                         "SHELL=/bin/sh",    "PATH=/usr/bin:/bin"};
        EXPECT_EQ(env, want);
    }
}

TEST_F(AsRoot, EffectiveUidBracketsRestoreTheDaemonsIdentity) {
    TempDir d;
    ASSERT_EQ(chmod(d.path().c_str(), 0777), 0);
    int ngroups = getgroups(0, nullptr);
    {
        EuidBracket b(who_);
        ASSERT_TRUE(b.ok()) << b.error();
        EXPECT_EQ(geteuid(), who_.uid);
        EXPECT_EQ(getegid(), who_.gid);
        EXPECT_EQ(getuid(), 0u);
        std::vector<gid_t> g(static_cast<size_t>(getgroups(0, nullptr)));
        getgroups(static_cast<int>(g.size()), g.data());
        EXPECT_NE(std::find(g.begin(), g.end(), extraGid_), g.end());
        int fd = ::open(d.file("made-as-user").c_str(), O_CREAT | O_WRONLY, 0600);
        ASSERT_GE(fd, 0);
        ::close(fd);
        {
            EuidBracket back(0, 0);  // nested, on the same thread
            EXPECT_TRUE(back.ok());
            EXPECT_EQ(geteuid(), 0u);
        }
        EXPECT_EQ(geteuid(), who_.uid);
        // Root's files are out of reach meanwhile.
        EXPECT_LT(::open("/etc/shadow", O_RDONLY), 0);
    }
    EXPECT_EQ(geteuid(), 0u);
    EXPECT_EQ(getegid(), 0u);
    EXPECT_EQ(getgroups(0, nullptr), ngroups);
    {
        // By ids alone root's supplementary groups do not come along.
        EuidBracket b(who_.uid, who_.gid);
        ASSERT_TRUE(b.ok());
        gid_t g[8];
        ASSERT_EQ(getgroups(8, g), 1);
        EXPECT_EQ(g[0], who_.gid);
    }
    EXPECT_EQ(getgroups(0, nullptr), ngroups);
    struct stat st;
    ASSERT_EQ(::stat(d.file("made-as-user").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, who_.uid);
}

// A child spawned without hooks while the daemon has another user's
// effective ids: with resetIds it runs with the real ids (root), without
// them it keeps the effective ones; the supplementary groups stay either
// way. Its exit status comes back as from any child.
TEST_F(AsRoot, ASpawnWithoutHooksTakesTheRealIdsWhenAskedTo) {
    struct Case {
        bool resetIds;
        std::string ids;
    };
    const std::string user = std::to_string(who_.uid), group = std::to_string(who_.gid);
    const Case cases[] = {
        {true, "uid=0,0,0 gid=0,0,0 groups=" + group + "\n"},
        // The exec copies the effective ids into the saved ones.
        {false, "uid=0," + user + "," + user + " gid=0," + group + "," + group + " groups=" + group + "\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.resetIds ? "reset" : "kept");
        SpawnOptions o;
        o.path = helper_.c_str();
        o.argv = {o.path, "ids", "exit", "3"};
        o.stdio[1] = SpawnOptions::kPipe;
        o.noHooks = true;
        o.resetIds = c.resetIds;
        Process p;
        FileDesc* pipes[3] = {};
        std::string out;
        int st = -1;
        {
            EuidBracket as(who_.uid, who_.gid);
            ASSERT_TRUE(as.ok()) << as.error();
            ASSERT_EQ(p.spawn(o, nullptr, pipes), 0);
        }
        out = read_all(pipes[1]);
        st = p.wait();
        EXPECT_EQ(out, c.ids);
        ASSERT_TRUE(WIFEXITED(st));
        EXPECT_EQ(WEXITSTATUS(st), 3);
        EXPECT_EQ(geteuid(), 0u);
    }
}

// A thread started before the brackets of a test: it reads its own
// effective ids and groups when asked.
class IdsWatcher {
public:
    struct Ids {
        uid_t euid = 0;
        gid_t egid = 0;
        int ngroups = 0;
    };
    IdsWatcher() : t_([this] { run(); }) {}
    ~IdsWatcher() {
        {
            std::lock_guard<std::mutex> l(m_);
            stop_ = true;
        }
        cv_.notify_all();
        t_.join();
    }
    Ids now() {
        std::unique_lock<std::mutex> l(m_);
        const int want = ++asked_;
        cv_.notify_all();
        cv_.wait(l, [&] { return answered_ == want; });
        return ids_;
    }

private:
    void run() {
        std::unique_lock<std::mutex> l(m_);
        for (;;) {
            cv_.wait(l, [&] { return stop_ || asked_ > answered_; });
            if (stop_) return;
            ids_ = Ids{geteuid(), getegid(), getgroups(0, nullptr)};
            answered_ = asked_;
            cv_.notify_all();
        }
    }
    std::mutex m_;
    std::condition_variable cv_;
    int asked_ = 0, answered_ = 0;
    bool stop_ = false;
    Ids ids_;
    std::thread t_;
};

TEST_F(AsRoot, ThreadBracketsChangeOnlyTheCallingThread) {
    TempDir d;
    ASSERT_EQ(chmod(d.path().c_str(), 0777), 0);
    const int ngroups = getgroups(0, nullptr);
    IdsWatcher other;
    {
        EuidBracket b(who_, EuidBracket::kThread);
        ASSERT_TRUE(b.ok()) << b.error();
        EXPECT_EQ(geteuid(), who_.uid);
        EXPECT_EQ(getegid(), who_.gid);
        std::vector<gid_t> g(static_cast<size_t>(getgroups(0, nullptr)));
        getgroups(static_cast<int>(g.size()), g.data());
        EXPECT_NE(std::find(g.begin(), g.end(), extraGid_), g.end());
        int fd = ::open(d.file("made-by-thread").c_str(), O_CREAT | O_WRONLY, 0600);
        ASSERT_GE(fd, 0);
        ::close(fd);
        EXPECT_LT(::open("/etc/shadow", O_RDONLY), 0);
        IdsWatcher::Ids seen = other.now();
        EXPECT_EQ(seen.euid, 0u);
        EXPECT_EQ(seen.egid, 0u);
        EXPECT_EQ(seen.ngroups, ngroups);
        {
            // Nested, by ids: a thread bracket too.
            EuidBracket back(0, 0);
            EXPECT_TRUE(back.ok());
            EXPECT_EQ(geteuid(), 0u);
            EXPECT_EQ(other.now().euid, 0u);
        }
        EXPECT_EQ(geteuid(), who_.uid);
        EXPECT_EQ(other.now().euid, 0u);
    }
    EXPECT_EQ(geteuid(), 0u);
    EXPECT_EQ(getegid(), 0u);
    EXPECT_EQ(getgroups(0, nullptr), ngroups);
    struct stat st;
    ASSERT_EQ(::stat(d.file("made-by-thread").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, who_.uid);
    EXPECT_EQ(st.st_gid, who_.gid);
    {
        // Outside any thread bracket a bracket is the whole process's again.
        EuidBracket b(who_);
        ASSERT_TRUE(b.ok());
        EXPECT_EQ(other.now().euid, who_.uid);
    }
    EXPECT_EQ(other.now().euid, 0u);
    EXPECT_EQ(other.now().ngroups, ngroups);
}

TEST_F(AsRoot, SetpcredByNameCannotGoBackToRoot) {
    Process p;
    int pid = p.fork();
    if (pid == 0) {
        int err = 0;
        if (wq_linux_setpcred(user_.c_str(), &err) != 0) _exit(70);
        if (setuid(0) == 0 || seteuid(0) == 0) _exit(71);
        _exit(getuid() == who_.uid && geteuid() == who_.uid ? 0 : 72);
    }
    ASSERT_GT(pid, 0);
    EXPECT_EQ(WEXITSTATUS(p.wait()), 0);
    int err = 0;
    Process q;
    pid = q.fork();
    if (pid == 0) _exit(wq_linux_setpcred("no-such-user-wq", &err) == -1 && err == ENOENT ? 0 : 1);
    EXPECT_EQ(WEXITSTATUS(q.wait()), 0);
}
