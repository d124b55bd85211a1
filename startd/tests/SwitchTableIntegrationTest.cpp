// A switch-table failure a starter reports to the real Waveq_startd,
// through the harness (StepFixture.h): on a switch adapter of the
// administration file the administrators get one mail, the site's program
// runs with its words as its arguments (no shell) and the daemon drains
// itself, so that the next start order is refused; a name that is no
// switch adapter is only logged and answered.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "StepFixture.h"

namespace {

using namespace startd_test;

struct SwitchTableFixture : StepFixture {
    std::string site;

    void SetUp() override {
        char tmpl[] = "/tmp/wqswtblit.XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        site = tmpl;
        const std::string action = site + "/action.sh";
        std::ofstream(action) << "#!/bin/sh\nfor a in \"$@\"; do echo \"$a\"; done > " << site << "/args.tmp\nmv "
                              << site << "/args.tmp " << site << "/args\n";
        ::chmod(action.c_str(), 0755);
        ::chmod(site.c_str(), 0755);
    }
    void TearDown() override {
        StepFixture::TearDown();
        std::filesystem::remove_all(site);
    }
    void startWithAdapter() {
        ClusterSpec spec = cluster("0", {});
        spec.stanzas.push_back({"sxa0", "adapter", {{"adapter_name", "sxa0"}, {"network_type", "switch"}}});
        spec.config.push_back({"DRAIN_ON_SWITCH_TABLE_ERROR", "true"});
        spec.config.push_back({"ACTION_ON_SWITCH_TABLE_ERROR", site + "/action.sh sxa0 ;touch " + site + "/M"});
        c = std::make_unique<Cluster>(spec);
        ASSERT_TRUE(c->ok()) << c->error();
        WQ_START_MUNGE(*c);
        std::string why;
        ASSERT_TRUE(c->linkProgram("Waveq_starter", TEST_STARTER_PATH, &why)) << why;
        std::ofstream(comm() + "/teststarter.mode") << "swtbl\n";
        log = std::make_unique<LogWatch>(c->logPath(kNode, Daemon::Startd));
        d = c->startAndWait(kNode, Daemon::Startd, nullptr, nullptr, STARTD_PATH);
        ASSERT_NE(d, nullptr);
    }
    std::vector<std::string> actionArgs() {
        std::vector<std::string> out;
        if (!c->waitFor([&] { return std::filesystem::exists(site + "/args"); }, Ms(20000), "the action's arguments",
                        d))
            return out;
        std::ifstream in(site + "/args");
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }
};

TEST_F(SwitchTableFixture, AFailedSwitchAdapterIsMailedActedOnAndDrainsTheDaemonOnce) {
    startWithAdapter();
    if (HasFatalFailure()) return;
    order(41);
    ASSERT_TRUE(starterSays("switch table failure of nosuch answered"));
    EXPECT_NE(starterLog().find("switch table failure of sxa0 answered 0"), std::string::npos) << starterLog();
    EXPECT_NE(starterLog().find("switch table failure of nosuch answered 0"), std::string::npos) << starterLog();
    EXPECT_TRUE(log->waitFor("Received Switch Table error ( adapter sxa0, windows 3 5 ) from starter.", Ms(20000), d));
    // The drain follows sxa0's answer on that report's thread while the
    // report of nosuch is served on another: either line may come first.
    EXPECT_TRUE(log->waitForAll(
        {"SWITCHTABLEFAILURE: nosuch is no switch adapter of this machine.", "STARTD_DRAINED_ON_SWITCH_TABLE_ERROR."},
        Ms(20000), d));
    // The site's program with its words, none of them run by a shell.
    EXPECT_EQ(actionArgs(), (std::vector<std::string>{"sxa0", ";touch", site + "/M"}));
    EXPECT_FALSE(std::filesystem::exists(site + "/M"));
    ASSERT_TRUE(c->waitFor(
        [&] {
            for (const std::string& m : c->mails())
                if (m.find("Error unloading the switch table on \"node1\"") != std::string::npos) return true;
            return false;
        },
        Ms(20000), "the administrators' mail", d));
    int swtbl = 0;
    for (const std::string& m : c->mails()) swtbl += m.find("Error unloading the switch table") != std::string::npos;
    EXPECT_EQ(swtbl, 1);
    // Drained: the next step is refused.
    order(42);
    EXPECT_TRUE(log->waitFor("JOB_START: Machine is Drained. Job refused.", Ms(20000), d));
    EXPECT_TRUE(log->waitFor("Startd machine suspended, drained or flushed.", Ms(20000), d));
}

}  // namespace
