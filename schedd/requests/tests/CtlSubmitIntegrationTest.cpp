// What wqsubmit shows when the real schedule daemon refuses: an executable
// over the daemon's size bound is refused at its header (the daemon reads
// none of its bytes and ends the conversation) and the submitter reports a
// refused job, not a failed connection, with only its own messages on the
// terminal; a submitter at an address the configuration does not know is
// refused at once rather than left waiting.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "Cluster.h"
#include "ScheddFixture.h"
#include "TestFiles.h"
#include "base/String.h"
#include "net/Auth.h"
#include "submit/SubmitClient.h"

namespace {

using namespace wqtest;

const std::string kNotSubmitted = "wqsubmit: 7831-051 This job has not been submitted to Waveqor.\n";
const std::string kCannotConnect = "7831-021 Cannot connect to Waveq_schedd";

// Every line of `err` is one of the command's own messages.
::testing::AssertionResult only_own_lines(const std::string& err) {
    std::istringstream in(err);
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("wqsubmit: ", 0) != 0) return ::testing::AssertionFailure() << "foreign line: " << line;
    return ::testing::AssertionSuccess();
}

TEST(CtlSubmit, AnExecutableOverTheBoundIsRefusedAtItsHeaderAndTheSubmitterSaysSo) {
    Cluster c(one_machine_cluster("D_SCHEDD D_FULLDEBUG"));
    ASSERT_TRUE(c.ok()) << c.error();
    WQ_START_MUNGE(c);
    Process* cm = start_listening_peer(c, cm_script(c, Port::NegotiatorStream, "expect-header 22\n"), "cm");
    ASSERT_NE(cm, nullptr);
    Process* s = start_schedd(c, SCHEDD_PATH);
    ASSERT_NE(s, nullptr);
    // 9 GiB without a block on disk: more than the daemon takes (8 GiB).
    const std::string big = c.outDir() + "/big";
    int fd = ::open(big.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0755);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, 9LL << 30), 0);
    ::close(fd);
    const std::string jcf = write_out_file(c, "big.cmd", "# @ executable = " + big + "\n# @ queue\n");

    const auto start = std::chrono::steady_clock::now();
    RunResult r = c.run(kScheddMachine, {WQSUBMIT_PATH, jcf}, Ms(120000));
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(r.status.exited && r.status.code != 0) << r.describe();
    EXPECT_NE(r.err.find("refused the job node1."), std::string::npos) << r.describe();
    EXPECT_EQ(r.err.find(kCannotConnect), std::string::npos) << r.describe();
    EXPECT_NE(r.err.find(kNotSubmitted), std::string::npos) << r.describe();
    EXPECT_TRUE(only_own_lines(r.err)) << r.describe();
    const std::string log = read_file(c.logPath(kScheddMachine, Daemon::Schedd));
    EXPECT_NE(log.find("NetFile: refusing file"), std::string::npos) << log;
    EXPECT_NE(log.find("of 9663676416 bytes"), std::string::npos) << log;
    // Refused at the header: the 9 GiB were never carried (a bound, not a
    // timing: carrying them takes far longer than this on loopback).
    EXPECT_LT(std::chrono::duration_cast<std::chrono::seconds>(took).count(), 30) << r.describe();
    EXPECT_EQ(stored_count(c), 0);
    EXPECT_TRUE(stop_schedd(s));
}

TEST(CtlSubmit, ASubmitterAtAnUnconfiguredAddressIsRefusedAtOnce) {
    Cluster c(one_machine_cluster("D_SCHEDD"));
    ASSERT_TRUE(c.ok()) << c.error();
    WQ_START_MUNGE(c);
    wq::auth_set_munge_socket(String(c.mungeSocket().c_str()));
    LogWatch log(c.logPath(kScheddMachine, Daemon::Schedd));
    Process* s = start_schedd(c, SCHEDD_PATH, &log);
    ASSERT_NE(s, nullptr);
    SubmitClient client(kScheddAddress, c.port(Port::ScheddStream));
    client.setSourceAddress("127.0.0.9");
    client.setTimeout(60000);
    String host, err;
    int number = 0;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(client.getJobid(host, number, err), -1);
    const auto took = std::chrono::steady_clock::now() - start;
    // Told at the opening, as every command is: nothing more is sent.
    EXPECT_TRUE(client.refused());
    EXPECT_NE(std::string(err.c_str())
                  .find("the schedule daemon on " + std::string(kScheddAddress) +
                        " refused the request: 127.0.0.9 is not the address of one of its configured machines"),
              std::string::npos)
        << err.c_str();
    EXPECT_EQ(number, -1);
    // An answer, not the client's own time-out.
    EXPECT_LT(std::chrono::duration_cast<std::chrono::seconds>(took).count(), 30);
    EXPECT_TRUE(log.waitFor("127.0.0.9 is not the address of a configured machine; its transactions are not run.",
                            Ms(10000), s));
    EXPECT_TRUE(stop_schedd(s));
}

}  // namespace
