// wqctl's keyword table and the argument vectors of the programs it runs.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "WqctlPlan.h"

using namespace wqctl;
using V = std::vector<std::string>;

// The number of words picks the code as much as the words do: "drain startd" gives kDrainStartd,
// while the same two words followed by class names or by "allclasses" give kDrainClasses.
TEST(WqctlKeyword, MapsEveryFormToItsCode) {
    struct Case {
        V words;
        int code;
    };
    const Case cases[] = {
        {{"version"}, kVersion},
        {{"start"}, kStart},
        {{"start", "drained"}, kStartDrained},
        {{"stop"}, kStop},
        {{"recycle"}, kRecycle},
        {{"reconfig"}, kReconfig},
        {{"flush"}, kFlush},
        {{"suspend"}, kSuspend},
        {{"drain"}, kDrain},
        {{"drain", "startd"}, kDrainStartd},
        {{"drain", "schedd"}, kDrainSchedd},
        {{"drain", "startd", "small", "large"}, kDrainClasses},
        {{"drain", "startd", "allclasses"}, kDrainClasses},
        {{"resume"}, kResume},
        {{"resume", "startd"}, kResumeStartd},
        {{"resume", "schedd"}, kResumeSchedd},
        {{"resume", "startd", "small"}, kResumeClasses},
        {{"purge", "node2", "node3"}, kPurge},
        {{"capture", "ev1"}, kCapture},
        {{"purgeschedd"}, kPurgeSchedd},
    };
    for (const Case& c : cases) {
        Keyword k;
        EXPECT_EQ(parse_keyword(c.words, k), 0) << c.words[0];
        EXPECT_EQ(k.code, c.code) << c.words[0] << " " << c.words.size();
    }
    // One Keyword is reused for three parses, and after each one the field which that form fills
    // is checked: it holds the operands without the words in front of them.
    Keyword k;
    ASSERT_EQ(parse_keyword({"drain", "startd", "small", "large"}, k), 0);
    EXPECT_EQ(k.classes, (V{"small", "large"}));
    ASSERT_EQ(parse_keyword({"purge", "node2", "node3"}, k), 0);
    EXPECT_EQ(k.machines, (V{"node2", "node3"}));
    ASSERT_EQ(parse_keyword({"capture", "ev1"}, k), 0);
    EXPECT_EQ(k.event, "ev1");
}

TEST(WqctlKeyword, RefusesMissingArgumentsAndUnknownForms) {
    struct Case {
        V words;
        int result;
    };
    // A known keyword that lacks its operand has a result of its own, kNoMachines or kNoEvent.
    // Extra words, unknown words, an empty vector and a keyword in capitals give kBadKeyword.
    const Case cases[] = {
        {{"purge"}, kNoMachines},
        {{"capture"}, kNoEvent},
        {{}, kBadKeyword},
        {{"halt"}, kBadKeyword},
        {{"stop", "now"}, kBadKeyword},
        {{"start", "later"}, kBadKeyword},
        {{"drain", "schedd", "x"}, kBadKeyword},
        {{"drain", "negotiator"}, kBadKeyword},
        {{"resume", "startd", "allclasses", "small"}, kBadKeyword},
        {{"capture", "a", "b"}, kBadKeyword},
        {{"START"}, kBadKeyword},
    };
    for (const Case& c : cases) {
        Keyword k;
        // One case is the empty vector, so words[0] may be read for the message just when a first
        // word exists.
        EXPECT_EQ(parse_keyword(c.words, k), c.result) << (c.words.empty() ? "(none)" : c.words[0]);
    }
}

TEST(WqctlKeyword, OnlyControlOperationsGoToTheMaster) {
    for (int code : {kStop, kRecycle, kReconfig, kDrain, kDrainStartd, kDrainSchedd, kDrainClasses, kFlush, kSuspend,
                     kResume, kResumeStartd, kResumeSchedd, kResumeClasses, kCapture})
        EXPECT_TRUE(master_operation(code)) << code;
    // kStart is false here because start_argv runs the master program itself; it is not a request
    // to a master that is already up.
    for (int code : {kStart, kStartDrained, kVersion, kPurge, kPurgeSchedd})
        EXPECT_FALSE(master_operation(code)) << code;
}

TEST(WqctlArgv, StartsTheMasterDirectlyHereAndThroughTheRemoteShellElsewhere) {
    StartOptions o;
    // With the third argument true the vector holds the program and its options alone, and the
    // host name is left out of it.
    EXPECT_EQ(start_argv("/rel/bin/Waveq_master", o, true, "node1"), (V{"/rel/bin/Waveq_master"}));
    o.quiet = true;
    o.drained = true;
    o.coreDir = "/var/cores";
    EXPECT_EQ(start_argv("/rel/bin/Waveq_master", o, true, "node1"),
              (V{"/rel/bin/Waveq_master", "-q", "-d", "-C", "/var/cores"}));
    // For another host the same local vector follows a prefix of remote shell, host name and -n,
    // so the options keep their order.
    EXPECT_EQ(start_argv("/rel/bin/Waveq_master", o, false, "node2"),
              (V{kRemoteShell, "node2", "-n", "/rel/bin/Waveq_master", "-q", "-d", "-C", "/var/cores"}));
    // Cores in /tmp pass no option; a name with blanks stays one word.
    o = StartOptions();
    o.coreDir = "/tmp";
    EXPECT_EQ(start_argv("/m", o, true, "x"), (V{"/m"}));
    o.coreDir = "/a dir; rm -rf /";
    EXPECT_EQ(start_argv("/m", o, true, "x"), (V{"/m", "-C", "/a dir; rm -rf /"}));
    EXPECT_EQ(version_argv("/m", true, "x"), (V{"/m", "-V"}));
    EXPECT_EQ(version_argv("/m", false, "node3"), (V{kRemoteShell, "node3", "-n", "/m", "-V"}));
    // The purge program is looked for beside the schedd: the directory /rel/bin is kept and the
    // last path component replaced. The host goes in as an option, with no remote shell.
    EXPECT_EQ(purge_schedd_argv("/rel/bin/Waveq_schedd", "node2"), (V{"/rel/bin/wqpurgeschedd", "-h", "node2"}));
}
