// wqacctval and wqclusterauth as programs: the account check and its exit
// status, "-v" only as the version option, never a way past the check; the
// key creation of wqclusterauth -k from the configuration, never replacing
// keys, and its usage errors.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// A status of -1 means that no pipe could be made or that the program was ended by a signal, so it
// can equal none of the statuses the tests expect (0, 1 and 255).
struct Ran {
    int status = -1;
    std::string out;
};

// Runs `argv` with `env` added, standard output and error together.
Ran run(const std::vector<std::string>& argv, const std::vector<std::string>& env = {}) {
    Ran r;
    int p[2];
    if (::pipe(p) != 0) return r;
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(p[1], 1);
        ::dup2(p[1], 2);
        ::close(p[0]);
        ::close(p[1]);
        // This runs in the child, so the test program's own environment stays as it was. putenv
        // keeps the pointer instead of a copy, which works here because the strings in env stay
        // alive until execv.
        for (const std::string& e : env) ::putenv(const_cast<char*>(e.c_str()));
        std::vector<char*> a;
        // The pointers borrow the texts of argv, and execv needs a null after the last. It does
        // not search PATH, so argv[0] has to be a path; if it cannot be run, the child ends with
        // 127.
        for (const std::string& s : argv) a.push_back(const_cast<char*>(s.c_str()));
        a.push_back(nullptr);
        ::execv(a[0], a.data());
        ::_exit(127);
    }
    ::close(p[1]);
    char buf[4096];
    // Everything is read before waitpid: a child that fills the pipe would block on its write, and
    // waiting for it first would never end. End of file comes only because the parent has closed
    // its own write end.
    for (ssize_t n; (n = ::read(p[0], buf, sizeof buf)) > 0;) r.out.append(buf, static_cast<size_t>(n));
    ::close(p[0]);
    int st = 0;
    ::waitpid(pid, &st, 0);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

TEST(Wqacctval, TheAccountMustBeOneOfTheListedOnesExactly) {
    const std::string p = WQACCTVAL_PATH;
    // The third argument is the account asked for and those after it are the listed ones: in the
    // second row a2 is found as the second of a1, a2 and a3. An exit status has eight bits, so 255
    // is also what a program ending with -1 shows.
    struct Case {
        std::vector<std::string> args;
        int status;
    } cases[] = {
        {{"ann", "staff", "a1", "a1"}, 0},
        {{"ann", "staff", "a2", "a1", "a2", "a3"}, 0},
        {{"ann", "staff", "A1", "a1"}, 255},  // case counts
        {{"ann", "staff", "a1"}, 255},        // no account listed
        {{"ann", "staff", "a9", "a1", "a2"}, 255},
        {{"ann", "staff", "a9", "-v"}, 255},  // "-v" in the list is an account, not a way past
        {{"ann", "staff", "-v", "a1"}, 255},  // nor as the account number
        {{"-v", "staff", "a9", "a1"}, 255},   // nor as the user
        {{"ann", "staff", "-v", "-v"}, 0},    // an account equal to itself, as any other
    };
    for (const Case& c : cases) {
        std::vector<std::string> argv{p};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        Ran r = run(argv);
        std::string shown;
        for (const auto& a : c.args) shown += a + " ";
        EXPECT_EQ(r.status, c.status) << shown << r.out;
        EXPECT_EQ(r.out.find("wqacctval "), std::string::npos) << shown << r.out;  // no banner
    }
    Ran v = run({p, "-v"});
    EXPECT_EQ(v.status, 0);
    // With position 0, rfind can match only at the start of the text, so this asks that the output
    // begins with the name.
    EXPECT_EQ(v.out.rfind("wqacctval", 0), 0u) << v.out;
    EXPECT_NE(v.out.find("110"), std::string::npos) << v.out;
}

// Each test gets its own directory with a configuration and an administration file. The fixture
// never makes the keys directory, so if it exists after a run, wqclusterauth created it.
class Wqclusterauth : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
        // pointer to a literal.
        char tmpl[] = "/tmp/wq_clauth_XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        ::chmod(dir_.c_str(), 0755);
        write_config(true);
    }
    void TearDown() override { fs::remove_all(dir_); }
    // Both files are truncated when opened, so a second call replaces the configuration SetUp
    // wrote. The streams close by the end of the function, so a program started afterwards reads
    // complete files.
    void write_config(bool local) {
        std::ofstream(dir_ + "/Waveq_config") << "ADMIN_FILE = " << dir_ << "/Waveq_admin\n";
        std::ofstream a(dir_ + "/Waveq_admin");
        a << "node1: type = machine\n    address = 127.0.0.2\n";
        a << "home: type = cluster\n    local = " << (local ? "true" : "false") << "\n    ssl_library_path = " << dir_
          << "/keys\n";
    }
    Ran auth(const std::vector<std::string>& args) {
        std::vector<std::string> argv{WQCLUSTERAUTH_PATH};
        argv.insert(argv.end(), args.begin(), args.end());
        // The two variables point the program at this test's configuration and make it run as
        // node1, the machine stanza written above.
        return run(argv, {"WAVEQ_CONFIG=" + dir_ + "/Waveq_config", "WAVEQ_MACHINE=node1"});
    }
    std::string dir_;
};

TEST_F(Wqclusterauth, MinusKMakesTheKeysOnceAndNeverReplacesThem) {
    Ran r = auth({"-k"});
    ASSERT_EQ(r.status, 0) << r.out;
    for (const char* f : {"cluster_key.pem", "cluster_key.pub", "cluster_cert.pem", "authorized_keys"})
        EXPECT_TRUE(fs::exists(dir_ + "/keys/" + f)) << f;
    struct stat st {};
    ASSERT_EQ(::stat((dir_ + "/keys/cluster_key.pem").c_str(), &st), 0);
    // The mask drops the file type bits; what is left must let the owner alone read and write the
    // private key.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    Ran again = auth({"-k"});
    EXPECT_EQ(again.status, 1) << again.out;
    EXPECT_NE(again.out.find("exists already"), std::string::npos) << again.out;
}

TEST_F(Wqclusterauth, UsageErrorsCreateNothing) {
    // The rows with "-k" twice and with "extra" begin with a valid option, so they show that no
    // key is made before the whole command line has been accepted.
    struct Case {
        std::vector<std::string> args;
        int status;
        const char* text;
    } cases[] = {
        {{}, 1, "Usage: wqclusterauth {"},
        {{"-k", "-k"}, 1, "Usage: wqclusterauth {"},
        {{"-x"}, 1, "Usage: wqclusterauth {"},
        {{"-k", "extra"}, 1, "Usage: wqclusterauth {"},
        {{"-?"}, 0, "-k }"},
        {{"-H"}, 0, "Creates a public and private key"},
        {{"-v"}, 0, "wqclusterauth"},
    };
    for (const Case& c : cases) {
        Ran r = auth(c.args);
        EXPECT_EQ(r.status, c.status) << r.out;
        EXPECT_NE(r.out.find(c.text), std::string::npos) << r.out;
    }
    // All rows share one directory, so this single check after the loop covers each of them, the
    // help and version options included.
    EXPECT_FALSE(fs::exists(dir_ + "/keys"));
}

TEST_F(Wqclusterauth, AConfigurationWithoutALocalClusterIsAFailure) {
    write_config(false);
    Ran r = auth({"-k"});
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find("no local cluster"), std::string::npos) << r.out;
    EXPECT_FALSE(fs::exists(dir_ + "/keys"));
}

}  // namespace
