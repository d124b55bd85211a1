// The framework's table of daemons: each daemon's ports agree with the
// settings table, its banner is framed by stars of its own width, and a
// daemon object without a configuration listens on the defaults, and the
// table stays whole for a thread that reads it while the process exits.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "ExitWhileReading.h"
#include "config/Settings.h"
#include "fwork/NetProcess.h"

namespace {

struct PortCase {
    wq::Program program;
    int index;
    const char* keyword;
    int dflt;
    bool datagram;
};

const PortCase kPorts[] = {
    {wq::Program::Negotiator, 0, "NEGOTIATOR_STREAM_PORT", 9614, false},
    {wq::Program::Negotiator, 1, "NEGOTIATOR_COLLECTOR_PORT", 9612, false},
    {wq::Program::Schedd, 0, "SCHEDD_STREAM_PORT", 9605, false},
    {wq::Program::Schedd, 1, "SCHEDD_STATUS_PORT", 9606, false},
    {wq::Program::Startd, 0, "STARTD_STREAM_PORT", 9611, false},
    {wq::Program::Startd, 1, "STARTD_DGRAM_PORT", 9615, true},
    {wq::Program::Master, 0, "MASTER_STREAM_PORT", 9616, false},
    {wq::Program::Master, 1, "MASTER_DGRAM_PORT", 9617, true},
};

TEST(DaemonTable, EachPortHasItsKeywordDefaultAndKindAndTheSettingsAgree) {
    for (const PortCase& c : kPorts) {
        const DaemonSpec* d = daemon_spec(c.program);
        ASSERT_NE(d, nullptr) << c.keyword;
        const DaemonPortSpec& p = d->ports[c.index];
        ASSERT_NE(p.keyword, nullptr) << c.keyword;
        EXPECT_STREQ(p.keyword, c.keyword);
        EXPECT_EQ(p.dflt, c.dflt) << c.keyword;
        EXPECT_EQ(p.datagram, c.datagram) << c.keyword;
        EXPECT_NE(p.service, nullptr) << c.keyword;
        // One default, written twice nowhere: the settings table says the same.
        const SettingDef* def = find_setting(c.keyword, ~0u);
        ASSERT_NE(def, nullptr) << c.keyword;
        ASSERT_NE(def->dflt, nullptr) << c.keyword;
        EXPECT_EQ(std::string(def->dflt), std::to_string(c.dflt)) << c.keyword;
    }
    EXPECT_EQ(daemon_spec(wq::Program::Kbdd)->ports[0].keyword, nullptr);
    EXPECT_EQ(daemon_spec(wq::Program::Starter), nullptr);
    EXPECT_EQ(daemon_spec(wq::Program::PurgeSchedd), nullptr);
}

TEST(DaemonTable, BannersNameTheirDaemon) {
    for (const DaemonSpec& d : daemon_specs()) {
        ASSERT_NE(d.banner, nullptr) << d.name;
        if (!*d.banner) continue;  // the master has none
        std::string upper;
        for (const char* c = d.name; *c; ++c) upper += static_cast<char>(std::toupper(static_cast<unsigned char>(*c)));
        std::string b = d.banner;
        EXPECT_NE(b.find("WAVEQ_" + upper + " STARTING UP"), std::string::npos) << b;
        EXPECT_EQ(b.front(), '*') << b;
        EXPECT_EQ(b.back(), '*') << b;
    }
    // The star lines: as wide as the banner, but for the keyboard daemon's.
    EXPECT_EQ(daemon_spec(wq::Program::Kbdd)->bannerStars, 50);
    for (wq::Program p : {wq::Program::Negotiator, wq::Program::Schedd, wq::Program::Startd})
        EXPECT_EQ(daemon_spec(p)->bannerStars, 0);
}

class Named : public WqNetProcess {
public:
    explicit Named(const char* name) : WqNetProcess(1), name_(name) {}
    const char* myName() override { return name_; }

private:
    const char* name_;
};

struct DefaultCase {
    const char* name;
    const char* service;
    int stream;
    int dgram;
};

TEST(DaemonTable, WithoutAConfigurationADaemonListensOnItsDefaults) {
    const DefaultCase cases[] = {
        {scheddName, ScheddService, 9605, 0},
        {cmName, NegotiatorService, 9614, 0},
        {startdName, StartdService, 9611, 9615},
        {masterName, MasterService, 9616, 9617},
        {"SomethingElse", "", 0, 0},
    };
    for (const DefaultCase& c : cases) {
        Named d(c.name);
        EXPECT_STREQ(d.netprocessService(), c.service) << c.name;
        EXPECT_EQ(d.netprocessStreamPort(), c.stream) << c.name;
        EXPECT_EQ(d.netprocessDgramPort(), c.dgram) << c.name;
        EXPECT_FALSE(d.shutdownRequested());
        EXPECT_EQ(d.shutdownDeadline(), WqNetProcess::kDefaultShutdownDeadline);
    }
}

// A daemon's timer or sender thread may still queue to a daemon while
// exit() runs the static destructors: the table it reads must not be one
// of them.
TEST(DaemonTable, StaysWholeForAThreadThatReadsItWhileTheProcessExits) {
    wqtest::expectWholeWhileExiting(
        [] {
            const DaemonSpec* d = daemon_spec(wq::Program::Negotiator);
            return d && d->ports[1].dflt == 9612;
        },
        nullptr, "the table was gone while the process exited");
}

}  // namespace
