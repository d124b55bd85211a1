// wqextNPD through a peer domain of our own (the layer's text file): the
// stanzas of the nodes and interfaces, -m and -a, an independent
// workstation, the failures of each call with their exit statuses, and the
// libraries missing.
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Process.h"

namespace {

using wqtest::Ms;

class ExtNPD : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/wqextnpd.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }

    wqtest::RunResult run(const std::string& domain, const std::vector<std::string>& args,
                          const char* program = WQEXTNPD_PATH) {
        const std::string file = dir_ + "/domain" + std::to_string(++runs_);
        std::ofstream(file) << domain;
        wqtest::SpawnOptions o;
        o.argv = {program};
        o.argv.insert(o.argv.end(), args.begin(), args.end());
        o.env = {"PATH=/usr/bin:/bin", "NCSV_DOMAIN_FILE=" + file};
        o.stdoutPath = dir_ + "/out" + std::to_string(runs_);
        o.stderrPath = dir_ + "/err" + std::to_string(runs_);
        return wqtest::run_program(o, Ms(60000));
    }

    std::string dir_;
    int runs_ = 0;
};

bool has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

const char* const kDomain =
    "cluster 1234 blue\n"
    "node n1\n"
    "node n2\n"
    "iface n1 Name=eth0 IPAddress=127.0.0.1 DeviceName=ent0 LogicalID=-1\n"
    "iface n1 Name=ml0 IPAddress=192.0.2.10 DeviceName=ml0\n"
    "iface n1 Name=fl0 IPAddress=192.0.2.11 DeviceName=fl0dev DeviceSubType=9697 LogicalID=3 NetworkID=7\n"
    "iface n1 Name=fl1 IPAddress=192.0.2.12 DeviceSubType=9695 LogicalID=4 NetworkID=8\n"
    "iface n2 Name=eth0 IPAddress=192.0.2.20 DeviceName=ent0\n"
    "iface n2 Name=sxa0 IPAddress=192.0.2.21 DeviceName=sxa0\n";

TEST_F(ExtNPD, MachineAndAdapterStanzasOfEveryNode) {
    wqtest::RunResult r = run(kDomain, {});
    ASSERT_TRUE(r.status.ok()) << r.describe();
    EXPECT_TRUE(has(r.out, "\n#wqextNPD: Cluster = \"blue\" ID = \"1234\" on ")) << r.out;
    EXPECT_TRUE(has(r.out,
                    "\nn1: type = machine\n\tadapter_stanzas = localhost 192.0.2.10 192.0.2.11 192.0.2.12\n"
                    "\talias = localhost 192.0.2.10\n"))
        << r.out;
    // The address that resolves is named by its host name; no logical id
    // of -1 is printed.
    EXPECT_TRUE(has(r.out,
                    "\nlocalhost: type = adapter\n\tadapter_name = eth0\n\tnetwork_type = ethernet\n"
                    "\tinterface_address = 127.0.0.1\n\tinterface_name = localhost\n"
                    "\tdevice_driver_name = ent0\n\n"))
        << r.out;
    // The multilink stanza lists both switch interfaces; each switch stanza
    // carries the multilink address.
    EXPECT_TRUE(has(r.out,
                    "\tnetwork_type = multilink\n\tinterface_address = 192.0.2.10\n"
                    "\tinterface_name = 192.0.2.10\n\tmultilink_list = fl0,fl1\n"))
        << r.out;
    EXPECT_TRUE(has(r.out,
                    "\tadapter_name = fl0\n\tnetwork_type = switch\n\tinterface_address = 192.0.2.11\n"
                    "\tinterface_name = 192.0.2.11\n\tmultilink_address = 192.0.2.10\n\tlogical_id = 3\n"
                    "\tadapter_type = Fabric_Link_Port_For_ZKS\n\tdevice_driver_name = fl0dev\n"
                    "\tnetwork_id = 7\n"))
        << r.out;
    EXPECT_TRUE(has(r.out, "\tadapter_type = unknown_adapter_type\n")) << r.out;
    EXPECT_TRUE(has(r.err, "7831-686 Unknown DeviceSubType \"9695\" encountered for adapter \"fl1\"")) << r.err;
    EXPECT_TRUE(has(r.err, "7831-689 The DeviceName is missing")) << r.err;
    EXPECT_TRUE(has(r.err, "7831-685 Unable to convert interface address \"192.0.2.20\" to name in OSI \"n2\""))
        << r.err;
    EXPECT_TRUE(has(r.out, "\tsxa_type = unknown_sxa_type\n")) << r.out;
    EXPECT_TRUE(has(r.err, "7831-687 Unable to process adapters of type \"SXA\"")) << r.err;
    EXPECT_TRUE(has(r.out, "\nn2: type = machine\n")) << r.out;
}

TEST_F(ExtNPD, MachinesOnlyAndTheAdapterThatNamesTheMachine) {
    wqtest::RunResult m = run(kDomain, {"-m"});
    ASSERT_TRUE(m.status.ok()) << m.describe();
    EXPECT_TRUE(has(m.out, "\nn1: type = machine\n\talias = localhost 192.0.2.10\n\nn2: type = machine\n")) << m.out;
    EXPECT_FALSE(has(m.out, "type = adapter"));
    EXPECT_FALSE(has(m.out, "adapter_stanzas"));

    wqtest::RunResult a = run(kDomain, {"-a", "eth0"});
    ASSERT_TRUE(a.status.ok()) << a.describe();
    // n1 is named after its eth0 interface; the node name is no alias.
    EXPECT_TRUE(has(a.out,
                    "\nlocalhost: type = machine\n\tadapter_stanzas = localhost 192.0.2.10 192.0.2.11 "
                    "192.0.2.12\n\talias = 192.0.2.10\n"))
        << a.out;
    EXPECT_TRUE(has(a.out, "\n192.0.2.20: type = machine\n")) << a.out;

    wqtest::RunResult none = run(kDomain, {"-a", "tr0"});
    ASSERT_TRUE(none.status.ok()) << none.describe();
    EXPECT_TRUE(has(none.err,
                    "7831-688 The \"-a\" parameter was specified but no adapters of type \"tr0\" could be "
                    "found for the OSI (machine) \"n1\"."))
        << none.err;
}

TEST_F(ExtNPD, AnIndependentWorkstationGivesTheLocalMachine) {
    char host[257] = {0};
    gethostname(host, 256);
    const std::string domain = std::string("cluster 0 IW\niface ") + host + " Name=en0 IPAddress=127.0.0.1\n";
    wqtest::RunResult r = run(domain, {});
    EXPECT_TRUE(r.status.exitedWith(10)) << r.describe();
    EXPECT_TRUE(has(r.err, "7831-678")) << r.err;
    EXPECT_TRUE(has(r.out, std::string("\n") + host + ": type = machine\n\tadapter_stanzas = localhost\n")) << r.out;
}

TEST_F(ExtNPD, EachFailureHasItsStatus) {
    struct Case {
        std::string extra;
        int status;
        std::string text;
        bool output;
    };
    const Case cases[] = {
        {"fail cluster 4 no cluster\n", 16, "7831-677", false},
        {"fail start 9 no session\n", 17,
         "7831-679 Unable to start nqm session. qm_start_session returned error code "
         "= 9 and error message:\nno session\n",
         false},
        {"fail query:QRV.PeerNode 3 busy\n", 18, "7831-680", false},
        {"fail response:QRV.PeerNode 5 partial\n", 19, "7831-681", false},
        {"fail query:QRV.NetworkInterface:n2 3 down\n", 5, "7831-682 Unable to query OSI \"n2\"", true},
        {"fail response:QRV.NetworkInterface:n1 6 odd\n", 6, "7831-683 Unable to query OSI \"n1\"", true},
        {"fail end 2 stuck\n", 1, "7831-684", true},
        {"fail end 2 stuck\nfail query:QRV.NetworkInterface:n2 3 down\n", 5, "7831-684", true},
    };
    for (const Case& c : cases) {
        wqtest::RunResult r = run(std::string(kDomain) + c.extra, {});
        EXPECT_TRUE(r.status.exitedWith(c.status)) << c.extra << r.describe();
        EXPECT_TRUE(has(r.err, c.text)) << c.extra << r.describe();
        EXPECT_EQ(has(r.out, "type = machine"), c.output) << c.extra << r.describe();
    }
}

TEST_F(ExtNPD, UsageAndMissingLibraries) {
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out, err;
    };
    const Case cases[] = {
        {{"-?"}, 0, "Usage: wqextNPD [ -H | -? | -v | [ -m ] [ -a adapter_name ] ]", ""},
        {{"-H"}, 0, "\t -m : generate only machine stanzas.\n", ""},
        {{"-v"}, 0, "wqextNPD", ""},
        {{"-q"}, 1, "", "Usage: wqextNPD"},
        {{"-a"}, 1, "", "Usage: wqextNPD"},
    };
    for (const Case& c : cases) {
        wqtest::RunResult r = run(kDomain, c.args);
        EXPECT_TRUE(r.status.exitedWith(c.status)) << r.describe();
        EXPECT_TRUE(has(r.out, c.out)) << r.describe();
        EXPECT_TRUE(has(r.err, c.err)) << r.describe();
    }
    // The installed command looks for the libraries where the peer domain
    // puts them; here there are none.
    wqtest::RunResult r = run(kDomain, {}, WQEXTNPD_PLAIN_PATH);
    EXPECT_TRUE(r.status.exitedWith(20)) << r.describe();
    EXPECT_TRUE(has(r.err, "7831-690 Unable to open the file /usr/sbin/ncsv/lib/libnc_qm.so for processing")) << r.err;
}

}  // namespace
