// The master's list of active schedule daemons: kept in the central
// manager's order, handed out public ones only, starting one public daemon
// further at each request and going round.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "Master.h"
#include "config/ConfigError.h"
#include "config/ConfigSnapshot.h"
#include "records/Machine.h"

namespace {

std::vector<std::string> texts(const std::vector<String>& v) {
    std::vector<std::string> out;
    for (const String& s : v) out.emplace_back(s.c_str());
    return out;
}

class ScheddList : public ::testing::Test {
protected:
    // Machines r0 to r4; those in `publicOnes` say schedd_host = true.
    void configure(const std::vector<std::string>& publicOnes) {
        std::string admin;
        for (const char* m : {"r0", "r1", "r2", "r3", "r4"}) {
            admin += std::string(m) + ": type = machine\n";
            if (std::string(m) == "r0") admin += "\tcentral_manager = true\n";
            for (const std::string& p : publicOnes)
                if (p == m) admin += "\tschedd_host = true\n";
        }
        ConfigErrors errors;
        auto snap = ConfigSnapshot::fromText("", admin, ReadOptions{}, errors);
        ASSERT_NE(snap, nullptr) << config_errors_text(errors).c_str();
        ConfigStore::global().install(std::move(snap));
    }
    void active(const std::vector<const char*>& names) {
        std::vector<WqMachine*> list;
        for (const char* n : names) list.push_back(Machine::get_machine(n));
        master.setActiveSchedds(list);
    }
    std::vector<std::string> next() { return texts(master.getActivePublicSchedds()); }

    Master master{1};
};

using V = std::vector<std::string>;

TEST_F(ScheddList, HandsOutThePublicDaemonsStartingOneFurtherEachTime) {
    configure({"r1", "r3"});
    if (HasFatalFailure()) return;
    active({"r0", "r1", "r2", "r3"});
    EXPECT_EQ(texts(master.getActiveSchedds()), (V{"r0", "r1", "r2", "r3"}));
    EXPECT_EQ(next(), (V{"r1", "r3"}));
    EXPECT_EQ(next(), (V{"r3", "r1"}));
    EXPECT_EQ(next(), (V{"r1", "r3"}));
    EXPECT_EQ(next(), (V{"r3", "r1"}));
    // A new list keeps the position and goes on from it.
    active({"r1", "r2", "r3", "r4"});
    EXPECT_EQ(next(), (V{"r1", "r3"}));
}

TEST_F(ScheddList, EveryPublicDaemonComesFirstInTurn) {
    configure({"r0", "r2", "r4"});
    if (HasFatalFailure()) return;
    active({"r0", "r1", "r2", "r3", "r4"});
    const V rounds[] = {{"r0", "r2", "r4"}, {"r2", "r4", "r0"}, {"r4", "r0", "r2"}, {"r0", "r2", "r4"}};
    for (const V& want : rounds) EXPECT_EQ(next(), want);
}

TEST_F(ScheddList, WithoutAPublicDaemonOrAListTheAnswerIsEmpty) {
    configure({});
    if (HasFatalFailure()) return;
    // No answer from the central manager yet.
    EXPECT_EQ(next(), V{});
    EXPECT_EQ(texts(master.getActiveSchedds()), V{});
    active({"r0", "r1"});
    EXPECT_EQ(next(), V{});
    EXPECT_EQ(next(), V{});
    EXPECT_EQ(texts(master.getActiveSchedds()), (V{"r0", "r1"}));
    // Once one is public the search starts at the list's head again.
    configure({"r0", "r1"});
    if (HasFatalFailure()) return;
    EXPECT_EQ(next(), (V{"r0", "r1"}));
    EXPECT_EQ(next(), (V{"r1", "r0"}));
}

}  // namespace
