// A master whose configuration selects the gang scheduler refuses to start
// with this edition's message and ends without starting a daemon.
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "Cluster.h"
#include "Process.h"

namespace {

using namespace wqtest;

constexpr const char* kNode = "node1";

std::string read_log(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(MasterStartup, RefusesTheGangScheduler) {
    ClusterSpec spec;
    spec.machine(kNode, "127.0.0.2", "true", {{"MASTER_DEBUG", "D_FULLDEBUG"}});
    spec.set("SCHEDULER_TYPE", "GANG");
    Cluster c(spec);
    ASSERT_TRUE(c.ok()) << c.error();
    WQ_START_MUNGE(c);
    ASSERT_TRUE(c.linkProgram("Waveq_master", MASTER_PATH));
    Process* m = c.start(kNode, {MASTER_PATH, "-f"}, "master");
    ASSERT_NE(m, nullptr);
    const std::string mlog = c.logPath(kNode, Daemon::Master);
    EXPECT_TRUE(
        c.waitForLog(mlog, "7831-048 Version 1.0 of Waveqor for Linux does not support the GANG scheduler.", nullptr));
    EXPECT_TRUE(c.waitForLog(mlog, "Waveqor will be terminated.", nullptr));
    // The refusal shuts the master down: it ends without starting a daemon.
    std::optional<ExitStatus> end = m->wait(Ms(30000));
    ASSERT_TRUE(end.has_value());
    EXPECT_EQ(read_log(mlog).find("Negotiator started, pid = "), std::string::npos);
}

}  // namespace
