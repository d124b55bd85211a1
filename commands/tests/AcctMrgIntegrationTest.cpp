// wqacctmrg against three real schedule daemons: their history files are
// gathered into one global history file that wqsummary reads, each daemon's
// file is emptied once it is in, a second run finds them empty, and the
// failures of one host or of the set-up end with their own statuses.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Cluster.h"
#include "HistoryWriter.h"
#include "Process.h"

namespace {

using wqtest::Ms;

constexpr long long kBase = 1704067200;
const char* const kMachines[] = {"node1", "node2", "node3"};

long long size_of(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

bool has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

int count(const std::string& text, const std::string& part) {
    int n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// The global history files in dir.
std::vector<std::string> merged_files(const std::string& dir) {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir))
        if (e.path().filename().string().rfind("globalhist.", 0) == 0) out.push_back(e.path().string());
    return out;
}

class AcctMrgIntegration : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "the history files are root's";
        wqtest::ClusterSpec spec;
        spec.machine("node1", "127.0.0.2", "true").machine("node2", "127.0.0.3").machine("node3", "127.0.0.4");
        spec.set("ACCT", "A_ON");
        c_ = std::make_unique<wqtest::Cluster>(spec);
        ASSERT_TRUE(c_->ok()) << c_->error();
        WQ_START_MUNGE(*c_);
        // 40 + 30 + 30 jobs, each schedule daemon's own.
        const int jobs[] = {40, 30, 30};
        for (int i = 0; i < 3; ++i) {
            const std::string m = kMachines[i];
            history_[i] = c_->dirs(m).spool + "/history";
            ASSERT_TRUE(histtest::write_history(history_[i], histtest::standard_run(jobs[i], kBase, m)));
        }
        for (const char* m : kMachines) ASSERT_NE(c_->startAndWait(m, wqtest::Daemon::Schedd), nullptr) << m;
        out_ = c_->outDir() + "/global";
        std::filesystem::create_directories(out_);
    }

    wqtest::RunResult acctmrg(const std::vector<std::string>& args) {
        std::vector<std::string> argv = {WQACCTMRG_PATH};
        argv.insert(argv.end(), args.begin(), args.end());
        return c_->run("node1", argv, Ms(60000));
    }

    std::unique_ptr<wqtest::Cluster> c_;
    std::string history_[3];
    std::string out_;
};

TEST_F(AcctMrgIntegration, ThreeMachinesIntoOneFileThatWqsummaryReads) {
    wqtest::RunResult r = acctmrg({"-h", "node1", "node2", "node3", "-d", out_});
    ASSERT_TRUE(r.status.ok()) << r.describe();
    for (const char* m : kMachines)
        EXPECT_TRUE(has(r.out, std::string("wqacctmrg: History transferred successfully from ") + m)) << r.describe();
    std::vector<std::string> files = merged_files(out_);
    ASSERT_EQ(files.size(), 1u);
    // Each daemon empties its file once the transfer was acknowledged.
    for (const std::string& h : history_) {
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (size_of(h) != 0 && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_EQ(size_of(h), 0) << h;
    }
    wqtest::RunResult sum = c_->run("node1", {WQSUMMARY_PATH, "-d", "all", files[0]}, Ms(60000));
    ASSERT_TRUE(sum.status.ok()) << sum.describe();
    EXPECT_TRUE(has(sum.out, "           TOTAL    100    100")) << sum.out;
    EXPECT_TRUE(has(sum.out, "         node1.1      1      1")) << sum.out;
    EXPECT_TRUE(has(sum.out, "        node2.30      1      1")) << sum.out;
    EXPECT_TRUE(has(sum.out, "        node3.30      1      1")) << sum.out;
    EXPECT_FALSE(has(sum.out, "node2.31 ")) << sum.out;

    // Collected once: a second run finds every file empty, and still ends
    // with 0; a host without a schedule daemon cannot be reached.
    wqtest::RunResult again = acctmrg({"-h", "node1", "node2", "node3", "nohost.invalid", "-d", out_});
    ASSERT_TRUE(again.status.ok()) << again.describe();
    EXPECT_EQ(count(again.out, "History file has a length of 0 on host"), 3) << again.describe();
    EXPECT_TRUE(has(again.out, "7831-021 Cannot connect to Waveq_schedd on host nohost.invalid")) << again.describe();
}

TEST_F(AcctMrgIntegration, AllMachinesByDefaultAndTheUsageErrors) {
    // A global file that cannot be written: the daemon keeps its history.
    const long long before = size_of(history_[0]);
    ASSERT_GT(before, 0);
    wqtest::RunResult bad = acctmrg({"-d", "/nonexistent/dir", "-h", "node1"});
    EXPECT_TRUE(bad.status.ok()) << bad.describe();
    EXPECT_TRUE(has(bad.out, "Error receiving history file from node1")) << bad.describe();
    EXPECT_EQ(size_of(history_[0]), before);
    // Without -h: every machine that runs a schedule daemon.
    wqtest::RunResult r = acctmrg({"-d", out_});
    ASSERT_TRUE(r.status.ok()) << r.describe();
    EXPECT_EQ(count(r.out, "History transferred successfully from"), 3) << r.describe();
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string text;
    };
    const Case cases[] = {
        {{"-d", out_, "node1"}, 1, "Usage: wqacctmrg [-?] [-H] [-v] [-R] [-h <hostlist>] [-d <directory>] \n"},
        {{"-x"}, 1, "Usage: wqacctmrg"},
        {{"-h"}, 1, "Usage: wqacctmrg"},
        {{"-d", out_, "-?"}, 0, "Usage: wqacctmrg"},
        {{"-H"}, 0, "reservation_globalhist.YYYYMMDDHHmm. By default, it collects data from"},
        {{"-v"}, 0, "wqacctmrg"},
    };
    for (const Case& c : cases) {
        wqtest::RunResult x = acctmrg(c.args);
        EXPECT_TRUE(x.status.exitedWith(c.status)) << c.args[0] << " " << x.describe();
        EXPECT_TRUE(has(x.out + x.err, c.text)) << c.args[0] << " " << x.describe();
    }
    // The reservation history of one host: none written.
    wqtest::RunResult res = acctmrg({"-h", "node2", "-R", "-d", out_});
    ASSERT_TRUE(res.status.ok()) << res.describe();
    EXPECT_TRUE(has(res.out, "node2")) << res.describe();
    EXPECT_FALSE(has(res.out, "History transferred successfully")) << res.describe();
}

}  // namespace
