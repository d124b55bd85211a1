// What the schedule daemon prepares of a step it starts: the switch tables
// of the central manager's machine usages, the token-renewal program run by
// its path with the owner and the step as its arguments (no shell), and the
// step flag that says this machine has user-environment programs.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "config/ConfigSnapshot.h"
#include "records/Adapter.h"
#include "records/Machine.h"
#include "records/Node.h"
#include "records/Step.h"
#include "traffic/StartPreparation.h"

namespace {

// Returns a heap object that each call here passes straight to addAdapter; the tests never delete
// it. A window of -1 means the usage has none.
WqAdapterUsage* usage(const char* adapter, const char* protocol, int instance, int window) {
    auto* u = new WqAdapterUsage;
    u->adapter_name = adapter;
    u->protocol = protocol;
    u->instance = instance;
    u->window = window;
    return u;
}

}  // namespace

// Five assumptions about grouping are checked by position: tables appear in the order their
// adapter and protocol pair is first met, and entries follow the order of the machines. The sxa0
// MPI windows 5 on sp1 and 7 on sp2 share table 0, while LAPI window 6 gets table 1.
TEST(StartPreparation, TablesGatherTheWindowsPerAdapterAndProtocolAndSkipUsagesWithoutOne) {
    Step step;
    auto* n = new Node;
    UiLink* l1 = n->addMachine(Machine::get_machine("sp1"));
    UiLink* l2 = n->addMachine(Machine::get_machine("sp2"));
    MachineUsageList::attribute(l1)->addAdapter(usage("sxa0", "MPI", 0, 5));
    MachineUsageList::attribute(l1)->addAdapter(usage("sxa0", "LAPI", 0, 6));
    // Without the skip this usage would open a third table, for eth0 and MPI, and the size check
    // below would fail.
    MachineUsageList::attribute(l1)->addAdapter(usage("eth0", "MPI", 1, -1));
    MachineUsageList::attribute(l2)->addAdapter(usage("sxa0", "MPI", 1, 7));
    step.addNode(n);
    std::vector<schedd::SwitchTable> t = schedd::build_switch_tables(step);
    // Fatal on a mismatch, because the lines below index into the tables.
    ASSERT_EQ(t.size(), 2u);
    EXPECT_STREQ(t[0].adapter.c_str(), "sxa0");
    EXPECT_STREQ(t[0].protocol.c_str(), "MPI");
    ASSERT_EQ(t[0].entries.size(), 2u);
    EXPECT_STREQ(t[0].entries[0].machine.c_str(), "sp1");
    EXPECT_EQ(t[0].entries[0].window, 5);
    EXPECT_STREQ(t[0].entries[1].machine.c_str(), "sp2");
    EXPECT_EQ(t[0].entries[1].instance, 1);
    EXPECT_EQ(t[0].entries[1].window, 7);
    EXPECT_STREQ(t[1].protocol.c_str(), "LAPI");
    ASSERT_EQ(t[1].entries.size(), 1u);

    // What this platform's central manager assigns: machines, no windows.
    Step plain;
    // A machine without adapter usages must add no table at all, not one with empty entries.
    auto* p = new Node;
    p->addMachine(Machine::get_machine("sp1"));
    plain.addNode(p);
    EXPECT_TRUE(schedd::build_switch_tables(plain).empty());
}

namespace {

class TokenRenewal : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the chosen name into this buffer, so it must be a writable array and not
        // a pointer to a literal.
        char tmpl[] = "/tmp/wqtokens.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        program = dir + "/renew";
        // The script writes one argument per line to args.tmp and then renames it, so args exists
        // only once it is complete and a poller cannot read half of it.
        std::ofstream(program) << "#!/bin/sh\nfor a in \"$@\"; do echo \"$a\"; done > " << dir << "/args.tmp\nmv "
                               << dir << "/args.tmp " << dir << "/args\n";
        ::chmod(program.c_str(), 0755);
    }
    void TearDown() override { std::filesystem::remove_all(dir); }
    std::vector<std::string> args() const {
        // Polls for at most 500 times 10 ms, about 5 seconds. If the program never ran, the open
        // fails and the result is empty, so the caller's comparison fails instead of hanging.
        for (int i = 0; i < 500 && !std::filesystem::exists(dir + "/args"); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::ifstream in(dir + "/args");
        std::vector<std::string> out;
        std::string line;
        while (std::getline(in, line)) out.push_back(line);
        return out;
    }
    std::string dir;
    std::string program;
};

}  // namespace

TEST_F(TokenRenewal, TheProgramGetsTheOwnerAndTheStepAsWordsAndNoShellRuns) {
    // A shell would end the command at the semicolon and create M, and would create N by command
    // substitution. Passed as one argument, the whole text comes back as the first line.
    const std::string owner = "ann;touch " + dir + "/M $(touch " + dir + "/N)";
    EXPECT_GT(schedd::renew_tokens(program.c_str(), owner.c_str(), "h.1.0"), 0);
    // Waiting for the arguments comes first, so the checks for M and N look after the script has
    // done its work.
    EXPECT_EQ(args(), (std::vector<std::string>{owner, "h.1.0"}));
    EXPECT_FALSE(std::filesystem::exists(dir + "/M"));
    EXPECT_FALSE(std::filesystem::exists(dir + "/N"));
}

TEST_F(TokenRenewal, NoProgramOrOneThatIsNoAbsolutePathRunsNothing) {
    // An empty program is a valid setting with nothing to run, hence 0; a relative path and a
    // missing file are both failures, hence -1.
    EXPECT_EQ(schedd::renew_tokens("", "ann", "h.1.0"), 0);
    EXPECT_EQ(schedd::renew_tokens("renew", "ann", "h.1.0"), -1);
    EXPECT_EQ(schedd::renew_tokens((dir + "/missing").c_str(), "ann", "h.1.0"), -1);
    EXPECT_FALSE(std::filesystem::exists(dir + "/args"));
}

TEST(StartPreparation, TheUserEnvironmentFlagFollowsThisMachinesPrograms) {
    struct Case {
        const char* config;
        bool flag;
    } cases[] = {
        {"", false},
        {"JOB_USER_PROLOG = /site/ueprolog\n", true},
        {"JOB_USER_EPILOG = /site/ueepilog\n", true},
        {"JOB_PROLOG = /site/prolog\n", false},
    };
    for (const Case& c : cases) {
        ConfigErrors errors;
        auto snap = ConfigSnapshot::fromText(c.config, "sp1: type = machine\n", ReadOptions{}, errors);
        ASSERT_NE(snap, nullptr) << c.config;
        Step own;
        // Set beforehand so that the false cases prove the flag is cleared, not merely left unset.
        own.setFlag(STEP_USER_ENV_CONFIGURED);  // from an earlier start
        Step assigned;
        schedd::prepare_step_start(own, assigned, &snap->machineSettings("sp1"));
        EXPECT_EQ(own.hasFlag(STEP_USER_ENV_CONFIGURED), c.flag) << c.config;
    }
}
