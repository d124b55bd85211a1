// The site programs at the schedule daemon, in-process: the user mapper's
// result applied to a remote job's credential, and the account validation
// of a job's steps (asked only with A_VALIDATE; every step checked).
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "config/ConfigSnapshot.h"
#include "config/WqConfigRecords.h"
#include "core/KxDaemon.h"
#include "core/ScheddJob.h"
#include "records/Credential.h"
#include "records/Job.h"
#include "records/Step.h"
#include "records/StepVars.h"

namespace {

// The account running the test: the administrator in each configuration, the submitter of each job
// and the user expected when no mapping applies. getpwuid answers from static storage, so the name
// is copied into the returned string; "root" serves when the uid has no passwd entry.
std::string me() {
    struct passwd* pw = ::getpwuid(::getuid());
    return pw ? pw->pw_name : "root";
}

// Gives each test a directory of its own for scripts and their run logs. script() comes first, as
// its path goes into the text for configure(), then job() and the daemon's calls. The installed
// configuration is global, so a test calls configure() again to change settings halfway.
class ClusterExits : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/wqexits.XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        ::chmod(dir_.c_str(), 0755);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    // Every script first appends its arguments to "<name>.runs", so a run counts even when the
    // body exits at once. The stream is a temporary that closes at the end of its statement,
    // before anything can execute the file.
    std::string script(const std::string& name, const std::string& body) {
        const std::string p = dir_ + "/" + name;
        std::ofstream(p) << "#!/bin/sh\necho \"$@\" >> " << dir_ << "/" << name << ".runs\n" << body << "\n";
        ::chmod(p.c_str(), 0755);
        return p;
    }
    // One line per run. A missing log gives 0, which is how a program that never ran shows; the
    // log is not cleared between configure() calls, so counts add up within a test.
    int runs(const std::string& name) {
        std::ifstream f(dir_ + "/" + name + ".runs");
        int n = 0;
        for (std::string l; std::getline(f, l);) ++n;
        return n;
    }
    void configure(const std::string& config) {
        ConfigErrors errors;
        const std::string admin =
            "home: type = cluster\n    local = true\n" + me() + ": type = user\n    account = a1 a2 a3\n";
        auto snap = ConfigSnapshot::fromText("WAVEQ_ADMIN = " + me() + "\n" + config, admin, ReadOptions{}, errors);
        ASSERT_NE(snap, nullptr);
        // The snapshot has to be installed first, because the records on the next line are built
        // from the store's current one.
        ConfigStore::global().install(std::move(snap));
        ASSERT_GE(WqConfigRecords::install(ConfigStore::global().current()), 0);
    }
    // A job of one step per account, submitted by this user.
    ScheddJob* job(const std::vector<std::string>& accounts) {
        auto* kx = static_cast<KxJob*>(KxJob::createKxJob());
        kx->setScheddHost("host.exits");
        kx->setNumber(++number_);
        auto* c = new Credential(me().c_str(), ::getuid(), "root", ::getgid());
        kx->setCredential(c);
        // One Credential object serves as both the job's and the submitting one.
        kx->setSubmittingCredential(c);
        for (size_t i = 0; i < accounts.size(); ++i) {
            auto* s = new Step;
            s->setNumber(static_cast<int>(i));
            if (!accounts[i].empty()) s->stepVars().account = String(accounts[i].c_str());
            kx->addStep(s);
        }
        auto* sj = new ScheddJob(kx);
        // This reference is the caller's, given back with rel_ref("test").
        sj->get_ref("test");
        return sj;
    }

    std::string dir_;
    int number_ = 0;
    KxDaemon daemon;
};

TEST_F(ClusterExits, TheMappersResultDecidesTheJobsCredential) {
    configure("CLUSTER_USER_MAPPER = " + script("mapper", "echo nobody; exit 0") + "\n");
    String user("ann"), cluster("away"), mapped, message;
    // The script's echo ends in a newline, yet the mapped name must come back without it.
    EXPECT_EQ(daemon.userMapperProcess(user, cluster, mapped, message), 0);
    EXPECT_EQ(std::string(mapped.c_str()), "nobody");
    EXPECT_EQ(runs("mapper"), 1);

    // The table passes result codes straight to mapUserCredential, so the script itself is not run
    // here. A `user` of "" means the job stays with me(); it is null where an error is expected.
    struct Case {
        int rc;
        const char* mapped;
        const char* user;   // the job's user afterwards
        const char* error;  // null: none
    } cases[] = {
        {0, "nobody", "nobody", nullptr},
        {0, "no_such_user_here", nullptr, "is not a valid user on cluster home"},
        {0, "root", nullptr, "is not a valid user"},  // never root
        {1, "whatever", "", nullptr},                 // the submitting credential
        {3, "", nullptr, "the mapper's own text"},
    };
    for (const Case& c : cases) {
        ScheddJob* sj = job({"a1"});
        // Kept to show by pointer that a refused mapping leaves the very same credential in place.
        Credential* before = sj->job()->credential();
        String* err = daemon.mapUserCredential(sj, c.rc, String(c.mapped), String("the mapper's own text"));
        if (c.error) {
            ASSERT_NE(err, nullptr) << c.rc << " " << c.mapped;
            EXPECT_NE(std::string(err->c_str()).find(c.error), std::string::npos) << err->c_str();
            EXPECT_EQ(sj->job()->credential(), before);
        } else {
            // The streamed text is evaluated only when the check fails, so a null err is not
            // dereferenced.
            EXPECT_EQ(err, nullptr) << err->c_str();
            const std::string want = *c.user ? c.user : me();
            EXPECT_EQ(std::string(sj->job()->credential()->uname().c_str()), want);
        }
        delete err;
        sj->rel_ref("test");
    }
    // No mapper configured: the job keeps its submitting credential.
    configure("");
    ScheddJob* sj = job({"a1"});
    // Code 0 with a valid name would switch the user if a mapper were configured, so the kept name
    // shows that the setting decides.
    EXPECT_EQ(daemon.mapUserCredential(sj, 0, String("nobody"), String()), nullptr);
    EXPECT_EQ(std::string(sj->job()->credential()->uname().c_str()), me());
    sj->rel_ref("test");
}

TEST_F(ClusterExits, AccountValidationChecksEveryStepWhenAsked) {
    // The script takes the account from its third argument and looks for it among those after it:
    // a1 against a1 a2 a3 exits 0, while bad matches none and exits 255.
    const std::string check =
        script("acctval", "acct=$3; shift 3; for a in \"$@\"; do [ \"$a\" = \"$acct\" ] && exit 0; done; exit 255");
    String text;
    // Not asked: no program runs.
    configure("ACCT_VALIDATION = " + check + "\n");
    ScheddJob* sj = job({"a1", "bad", "a2"});
    EXPECT_EQ(daemon.checkAccountValidation(sj->job(), text), 0);
    EXPECT_EQ(runs("acctval"), 0);
    // Asked: three runs, the second step is invalid.
    configure("ACCT = A_ON A_VALIDATE\nACCT_VALIDATION = " + check + "\n");
    EXPECT_EQ(daemon.checkAccountValidation(sj->job(), text), 1);
    // The refusal of step two does not end the loop: a2 is still checked, which makes three runs.
    EXPECT_EQ(runs("acctval"), 3);
    EXPECT_NE(std::string(text.c_str()).find("wqsubmit: 7831-081 Account number \"bad\" is not valid for user"),
              std::string::npos)
        << text.c_str();
    sj->rel_ref("test");
    // A step without an account passes "none"; valid steps give 0.
    ScheddJob* ok = job({"a3"});
    EXPECT_EQ(daemon.checkAccountValidation(ok->job(), text), 0);
    ok->rel_ref("test");
    // Asked with no program: 7831-130 and nothing runs.
    configure("ACCT = A_VALIDATE\nACCT_VALIDATION =\n");
    ScheddJob* none = job({"a1"});
    EXPECT_EQ(daemon.checkAccountValidation(none->job(), text), 1);
    EXPECT_NE(std::string(text.c_str()).find("7831-130 The \"ACCT_VALIDATION\" is required"), std::string::npos)
        << text.c_str();
    // Three runs came from the first job and one from a3; the setting without a program added
    // none.
    EXPECT_EQ(runs("acctval"), 4);
    none->rel_ref("test");
}

}  // namespace
