// The command lines and the environment the master starts its daemons
// with.
#include <stdlib.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "DaemonProcess.h"
#include "Master.h"

namespace {

// Joins the arguments with single spaces, so {"N", "-f"} becomes "N -f" and one string comparison
// checks content and order together.
std::string joined(const std::vector<String>& v) {
    std::string out;
    for (const String& s : v) out += (out.empty() ? "" : " ") + std::string(s.c_str());
    return out;
}

TEST(DaemonCommandLine, FollowsTheKindTheCoreDirectoryAndTheDrainFlag) {
    struct Case {
        int slot;
        const char* core;
        int drain;
        const char* expected;
    };
    // The drain flag adds -d for STARTD alone: SCHEDD and KBDD are given drain 1 here and their
    // lines stay unchanged. STARTD also takes -C before -c, where the others take it after. An
    // empty core directory leaves out -C altogether.
    const Case cases[] = {
        {Master::CM, "", 0, "N -f -c /comm"},
        {Master::CM, "/core", 0, "N -f -c /comm -C /core"},
        {Master::SCHEDD, "/core", 1, "N -f -c /comm -C /core"},
        {Master::KBDD, "", 1, "N -f -c /comm"},
        {Master::STARTD, "", 0, "N -f -c /comm"},
        {Master::STARTD, "/core", 0, "N -f -C /core -c /comm"},
        {Master::STARTD, "", 1, "N -f -d -c /comm"},
        {Master::STARTD, "/core", 1, "N -f -d -C /core -c /comm"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(joined(DaemonProcess::commandLine(c.slot, "N", "/comm", c.core, c.drain)), c.expected)
            << c.slot << " " << c.core << " " << c.drain;
}

TEST(DaemonEnvironment, IsFixedAndCarriesOnlyTheSystemsOwnVariables) {
    ::setenv("LD_PRELOAD", "/tmp/evil.so", 1);
    ::setenv("LD_LIBRARY_PATH", "/tmp", 1);
    ::setenv("WAVEQ_CONFIG", "/etc/waveq/Waveq_config", 1);
    ::setenv("PATH", "/tmp/bin:/usr/bin", 1);
    // Each entry ends in a newline so that the searches below can match a value to its end; a PATH
    // with a further directory appended would not match.
    std::string env;
    for (const String& e : DaemonProcess::environment()) env += std::string(e.c_str()) + "\n";
    EXPECT_EQ(env.find("LD_"), std::string::npos) << env;
    EXPECT_NE(env.find("PATH=/bin:/usr/bin:/usr/ucb:/etc:/usr/etc\n"), std::string::npos) << env;
    // The caller's PATH is replaced, not extended: its /tmp/bin must not turn up in any entry.
    EXPECT_EQ(env.find("/tmp/bin"), std::string::npos) << env;
    EXPECT_NE(env.find("WAVEQ_CONFIG=/etc/waveq/Waveq_config\n"), std::string::npos) << env;
    ::unsetenv("LD_PRELOAD");
    ::unsetenv("LD_LIBRARY_PATH");
}

TEST(DaemonRecord, ExistsOnlyForTheTableSlots) {
    // The values just outside the table at both ends: kSlots itself is already no slot.
    EXPECT_EQ(DaemonProcess::allocateDaemonProcess(-1), nullptr);
    EXPECT_EQ(DaemonProcess::allocateDaemonProcess(Master::kSlots), nullptr);
    auto d = DaemonProcess::allocateDaemonProcess(Master::STARTD);
    ASSERT_NE(d, nullptr);
    EXPECT_STREQ(d->name().c_str(), "Startd");
    // A record that never ran has ended already: a stop does not wait.
    EXPECT_TRUE(d->waitEnded(0));
}

}  // namespace
