// wqdbconvert: the rewrite of operating-system tests, the renaming of a
// store pair, and the command over a spool written by this release: the
// converted job queue loads with every job and what the schedule daemon
// adds to it, and a failed or killed conversion leaves the old queue usable.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "DbConvert.h"
#include "Process.h"
#include "core/ScheddJob.h"
#include "records/Credential.h"
#include "records/Job.h"
#include "records/Machine.h"
#include "records/Node.h"
#include "records/Step.h"
#include "store/JobQueue.h"

namespace {

using wqtest::Ms;

// The rewrite works in place on the string and returns how many quoted values it replaced, so
// every row checks both the text and the count. The replacement is passed with its own quotes,
// because the old literal is swapped out quotes and all.
TEST(DbConvertOpSys, TestsOfTheWordAreRewrittenAndTheRestKept) {
    struct Case {
        const char* in;
        const char* out;
        int count;
    };
    // A value is replaced only when the whole word OpSys stands before a comparison and a quoted
    // literal follows. MyOpSys, a single =, a bare word and a comparison with Arch therefore count
    // 0. Both spellings =< and <= are taken, and so is =>. A literal that lacks its closing quote
    // is replaced up to the end of the text, which leaves a well-formed one.
    const Case cases[] = {
        {"(OpSys == \"X\") && (Arch == \"Y\")", "(OpSys == \"NEW\") && (Arch == \"Y\")", 1},
        {"(MyOpSys == \"X\")", "(MyOpSys == \"X\")", 0},
        {"(OpSys = \"X\")", "(OpSys = \"X\")", 0},
        {"Arch == \"Y\" && OpSys", "Arch == \"Y\" && OpSys", 0},
        {"OpSys!=\"A\" || OpSys >= \"B\" || OpSys =< \"C\"", "OpSys!=\"NEW\" || OpSys >= \"NEW\" || OpSys =< \"NEW\"",
         3},
        {"OpSys < \"A\" && OpSys=>\"B\" && OpSys > \"C\" && OpSys <= \"D\"",
         "OpSys < \"NEW\" && OpSys=>\"NEW\" && OpSys > \"NEW\" && OpSys <= \"NEW\"", 4},
        {"OpSys == Arch", "OpSys == Arch", 0},
        {"OpSys == \"unterminated", "OpSys == \"NEW\"", 1},
        {"", "", 0},
        {"MyOpSys == \"X\" && OpSys == \"Y\"", "MyOpSys == \"X\" && OpSys == \"NEW\"", 1},
    };
    for (const Case& c : cases) {
        std::string e = c.in;
        EXPECT_EQ(wqdb::convert_opsys(e, "\"NEW\""), c.count) << c.in;
        EXPECT_EQ(e, c.out) << c.in;
    }
}

class Spool : public ::testing::Test {
protected:
    // mkdtemp writes the final name into its argument, hence the local array. The job factory has
    // to be set before writeQueue, whose static_cast to KxJob holds only for jobs made by
    // createKxJob.
    void SetUp() override {
        char tmpl[] = "/tmp/wqdbconvert.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        Job::_allocFcn = &KxJob::createKxJob;
    }
    // Google Test calls this even after a fatal failure in SetUp; dir_ is then empty and rm -rf ''
    // removes nothing.
    void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }

    std::string at(const std::string& name) const { return dir_ + "/" + name; }
    bool exists(const std::string& name) const {
        struct stat st {};
        return stat(at(name).c_str(), &st) == 0;
    }

    // n jobs of two steps; job 3 has no queue key, every job a cluster
    // file word.
    void writeQueue(const std::string& name, int n) {
        // The name carries no suffix: the store is the pair name.dir and name.pag. With n = 0 the
        // loop is skipped but O_CREAT still leaves a store without jobs, which the empty-queue
        // test needs.
        JobQueue q(at(name).c_str(), O_RDWR | O_CREAT, 0600);
        for (int i = 1; i <= n; ++i) {
            auto* job = static_cast<KxJob*>(Job::_allocFcn());
            job->get_ref("test");
            job->setNumber(i);
            job->setName(String::format("job%d", i));
            job->setScheddHost("sched.test");
            job->setSubmitHost("sched.test");
            // Job 3 is the one the conversion has to change: it goes in with -1 and is expected
            // back with 3, its own number. The other keys already equal their job numbers.
            job->setQueueKey(i == 3 ? -1 : i);
            job->setQueueTime(1700000000 + i);
            job->setCredential(new Credential("alice", 1001, "staff", 50));
            job->clusterFileFlags = 0x4;
            for (int s = 0; s < 2; ++s) {
                Step* step = Step::_allocFcn();
                step->setNumber(s);
                step->setName(String::format("step%d", s));
                Node* node = new Node;
                // The pair of expressions tells a word match from a substring match: after a run
                // with -o New the requirement must change while the preference, which names
                // MyOpSys, must not.
                node->setRequirements("(OpSys == \"Old\") && (Arch == \"x86_64\")");
                node->setPreferences("MyOpSys == \"Old\"");
                step->addNode(node);
                // Only step 0 gets a machine, so the machine total equals the job total: 5 jobs
                // give 10 steps and 5 machines.
                if (s == 0) step->addMachine(Machine::get_machine("node7.test"));
                job->addStep(step);
            }
            ASSERT_EQ(q.store(*job, 1), 0);
            job->rel_ref("test");
        }
    }

    // Totals over a whole scan, except for the two strings, which each job overwrites and which so
    // end as those of the last job scanned. keyOfThree stays 0 if no job 3 turns up, distinct from
    // both -1 and 3.
    struct Loaded {
        int jobs = 0, steps = 0, keyOfThree = 0, machines = 0;
        unsigned long long flags = 0;
        std::string requirements, preferences;
    };
    Loaded load(const std::string& name) {
        Loaded l;
        JobQueue q(at(name).c_str(), O_RDONLY, 0);
        q.scan([&](Job* j) {
            j->get_ref("test");
            ++l.jobs;
            l.steps += j->stepCount();
            if (j->number() == 3) l.keyOfThree = j->queueKey();
            // The words are ORed together, so a result of 0x4 shows that no job brought another
            // bit and at least one kept this one, not that each did.
            if (auto* k = dynamic_cast<KxJob*>(j)) l.flags |= k->clusterFileFlags.load();
            if (Step* s = j->step(0)) l.machines += s->machineCount();
            if (Step* s = j->step(0); s && s->nodeCount() > 0) {
                l.requirements = s->nodes()[0]->requirements().c_str();
                l.preferences = s->nodes()[0]->preferences().c_str();
            }
            j->rel_ref("test");
            return 0;
        });
        return l;
    }

    // The command is given no spool path; it finds the queue through its working directory, dir_.
    // The run counter gives each run its own output files, out1 and err1, then out2 and err2, so a
    // second run in a test does not mix with the first.
    wqtest::SpawnOptions options(const std::vector<std::string>& args) {
        wqtest::SpawnOptions o;
        o.argv = {WQDBCONVERT_PATH};
        o.argv.insert(o.argv.end(), args.begin(), args.end());
        o.env = {"PATH=/usr/bin:/bin"};
        o.cwd = dir_;
        ++runs_;
        o.stdoutPath = at("out" + std::to_string(runs_));
        o.stderrPath = at("err" + std::to_string(runs_));
        return o;
    }
    wqtest::RunResult run(const std::vector<std::string>& args) {
        return wqtest::run_program(options(args), Ms(120000));
    }

    std::string dir_;
    int runs_ = 0;
};

TEST_F(Spool, ConvertsAndTheQueueStillLoads) {
    writeQueue("job_queue", 5);
    // The content is no real history; the test asks only that the file is moved to history_in.
    std::ofstream(at("history")) << "records";
    wqtest::RunResult r = run({"-o", "New"});
    ASSERT_TRUE(r.status.ok()) << r.describe();
    EXPECT_NE(r.out.find("Number of jobs in converted job_queue     : 5"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Number of job steps in converted job_queue: 10"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("history has been renamed to history_in"), std::string::npos) << r.out;
    EXPECT_TRUE(exists("job_queue_in.dir") && exists("job_queue_in.pag") && exists("history_in"));
    EXPECT_FALSE(exists("job_queue_out.dir") || exists("job_queue_out.pag") || exists("history"));
    Loaded now = load("job_queue");
    EXPECT_EQ(now.jobs, 5);
    EXPECT_EQ(now.steps, 10);
    EXPECT_EQ(now.keyOfThree, 3);
    EXPECT_EQ(now.flags, 0x4u);
    // The machines the steps run on stay with them.
    EXPECT_EQ(now.machines, 5);
    EXPECT_EQ(now.requirements, "(OpSys == \"New\") && (Arch == \"x86_64\")");
    EXPECT_EQ(now.preferences, "MyOpSys == \"Old\"");
    // The saved store is the old one, as it was.
    Loaded saved = load("job_queue_in");
    EXPECT_EQ(saved.jobs, 5);
    EXPECT_EQ(saved.keyOfThree, -1);
    // The counter goes on past the converted jobs.
    JobQueue q(at("job_queue").c_str(), O_RDWR, 0600);
    EXPECT_GT(q.getCluster(), 5);
}

TEST_F(Spool, DisplayOnlyChangesNothingAndAnEmptyQueueIsSwapped) {
    writeQueue("job_queue", 2);
    wqtest::RunResult d = run({"-d"});
    ASSERT_TRUE(d.status.ok()) << d.describe();
    EXPECT_NE(d.err.find("Job sched.test.2 job2 owner alice steps 2"), std::string::npos) << d.describe();
    EXPECT_FALSE(exists("job_queue_in.dir") || exists("job_queue_out.dir"));
    // The two jobs must go first, since writeQueue opens an existing store without emptying it.
    // The * stands outside the quotes so that the shell expands it.
    std::system(("rm -f '" + dir_ + "'/job_queue.*").c_str());
    writeQueue("job_queue", 0);
    wqtest::RunResult e = run({"-D"});
    ASSERT_TRUE(e.status.ok()) << e.describe();
    EXPECT_NE(e.out.find("Number of jobs in converted job_queue     : 0"), std::string::npos) << e.out;
    EXPECT_TRUE(exists("job_queue_in.dir"));
    EXPECT_EQ(load("job_queue").jobs, 0);
}

TEST_F(Spool, StatusesOfTheCommandLineAndAMissingQueue) {
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string text;
    };
    // No queue is written in this test, so the rows that end with 0 also show that those options
    // need none. The text is sought in both streams joined, whichever one it was printed to.
    const Case cases[] = {
        {{}, 231, "Unable to open the files job_queue.dir, job_queue.pag"},
        {{"extra"}, 255, "Usage: wqdbconvert"},
        {{"-?"}, 0, "-d : Display contents of input spool"},
        {{"-x"}, 0, "Usage: wqdbconvert"},
        {{"-H"}, 0, "This utility assists Waveqor administrators"},
        {{"-v"}, 0, "wqdbconvert: \t\t "},
    };
    for (const Case& c : cases) {
        wqtest::RunResult r = run(c.args);
        EXPECT_TRUE(r.status.exitedWith(c.status)) << r.describe();
        EXPECT_NE((r.out + r.err).find(c.text), std::string::npos) << r.describe();
    }
}

TEST_F(Spool, AFailedConversionLeavesTheOldQueueInPlace) {
    writeQueue("job_queue", 3);
    // A half-written new store of a killed run is discarded.
    std::ofstream(at("job_queue_out.dir")) << "half";
    std::ofstream(at("job_queue_out.pag")) << "half written";
    wqtest::RunResult r = run({});
    ASSERT_TRUE(r.status.ok()) << r.describe();
    EXPECT_EQ(load("job_queue").jobs, 3);

    // The new store cannot be made: the old one stays.
    std::system(("rm -rf '" + dir_ + "'/job_queue_in.* '" + dir_ + "'/job_queue_out.*").c_str());
    // A directory under the name of the new .pag file cannot be opened for writing, not even by
    // root, whom permission bits would not stop.
    ASSERT_EQ(mkdir(at("job_queue_out.pag").c_str(), 0700), 0);
    wqtest::RunResult f = run({});
    EXPECT_TRUE(f.status.exitedWith(231)) << f.describe();
    EXPECT_EQ(load("job_queue").jobs, 3);
    EXPECT_FALSE(exists("job_queue_in.dir"));
}

TEST_F(Spool, AKilledConversionLeavesTheOldQueueUsable) {
    // Many jobs make the conversion last long enough to be caught at work.
    writeQueue("job_queue", 400);
    std::string why;
    auto p = wqtest::Process::spawn(options({}), &why);
    ASSERT_NE(p, nullptr) << why;
    // Killed once the new store is being written.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // The wait ends when the command exits, when the new .pag file appears, or after 60 seconds.
    while (p->running() && !exists("job_queue_out.pag") && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // This must be read before the kill, after which it could no longer tell a finished run from a
    // killed one.
    const bool killedInTime = p->running();
    p->kill();
    if (!killedInTime) GTEST_SKIP() << "the conversion ended before it could be killed";
    // Without a job_queue_in.dir the old pair had not begun to move, so the kill came before the
    // swap.
    EXPECT_FALSE(exists("job_queue_in.dir"));
    EXPECT_EQ(load("job_queue").jobs, 400);
    // And the next run converts it whole.
    wqtest::RunResult r = run({});
    ASSERT_TRUE(r.status.ok()) << r.describe();
    EXPECT_EQ(load("job_queue").jobs, 400);
}

TEST(DbConvertRename, APairMovesTogetherOrNotAtAll) {
    char tmpl[] = "/tmp/wqdbrename.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string d = tmpl;
    std::ofstream(d + "/a.dir") << "d";
    std::ofstream(d + "/a.pag") << "p";
    // The last argument is optional and is left out here, where success is expected.
    EXPECT_EQ(wqdb::rename_pair(d + "/a", d + "/b"), 0);
    struct stat st {};
    EXPECT_EQ(stat((d + "/b.pag").c_str(), &st), 0);
    // No b.pag to move: b.dir goes back.
    unlink((d + "/b.pag").c_str());
    std::string failed;
    // The .dir file moves first, so the missing b.pag is noticed with c.dir already made. That
    // move is undone, and failed receives the source path that could not be renamed, here b.pag.
    EXPECT_EQ(wqdb::rename_pair(d + "/b", d + "/c", &failed), -1);
    EXPECT_EQ(failed, d + "/b.pag");
    EXPECT_EQ(stat((d + "/b.dir").c_str(), &st), 0);
    EXPECT_NE(stat((d + "/c.dir").c_str(), &st), 0);
    std::system(("rm -rf '" + d + "'").c_str());
}

}  // namespace
