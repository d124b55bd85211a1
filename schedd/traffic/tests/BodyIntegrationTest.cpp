// The declared bodies against the real daemon: the test peer asks for a job
// number by body name and reads the answer field by field, the submit
// client hands the job over, and the peer in the central manager's place
// reads the reset and JobNew with the library's body types and answers
// with an Ack body. Both ends of each exchange meet on the same bytes.
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Cluster.h"
#include "ScheddFixture.h"
#include "net/Auth.h"
#include "records/Credential.h"
#include "records/Job.h"
#include "records/Step.h"
#include "submit/SubmitClient.h"

namespace {

using namespace wqtest;

TEST(BodyIntegration, GetJobidAndJobNewTravelAsDeclaredBodies) {
    Cluster c(one_machine_cluster("D_SCHEDD"));
    ASSERT_TRUE(c.ok()) << c.error();
    WQ_START_MUNGE(c);
    Process* cm = start_listening_peer(c,
                                       cm_script(c, Port::NegotiatorStream,
                                                 "expect-header 22\nread-body ScheddReset\n"
                                                 "expect-header 7\nread-body JobNew\n"
                                                 "reply body Ack value=1\nreply end\n"),
                                       "cm");
    ASSERT_NE(cm, nullptr);
    Process* schedd = start_schedd(c, SCHEDD_PATH);
    ASSERT_NE(schedd, nullptr);
    LogWatch cmOut(cm->stdoutPath());
    ASSERT_TRUE(cmOut.waitFor("body ScheddReset", Ms(20000), cm));

    // A job number, asked and read by field name.
    RunResult asked =
        c.runPeer(kScheddMachine, "connect " + std::string(kScheddAddress) + " " +
                                      std::to_string(c.port(Port::ScheddStream)) + " from=" + kScheddAddress +
                                      "\nsend GetJobid kinds=0,2\nend\n"
                                      "read-body GetJobidAnswer\neot\n");
    ASSERT_TRUE(asked.status.ok()) << asked.describe();
    const std::string answer = "body GetJobidAnswer host=\"node1\" number=";
    const size_t at = asked.out.find(answer);
    ASSERT_NE(at, std::string::npos) << asked.out;
    const int number = std::atoi(asked.out.c_str() + at + answer.size());
    ASSERT_GT(number, 0) << asked.out;

    // The job under that number, through the submit client.
    wq::auth_set_munge_socket(String(c.mungeSocket().c_str()));
    SubmitClient client(kScheddAddress, c.port(Port::ScheddStream));
    client.setSourceAddress(kScheddAddress);
    client.setTimeout(20000);
    const std::string exe = c.outDir() + "/exe0";
    std::ofstream(exe) << "#!/bin/sh\ntrue\n";
    Job* job = Job::_allocFcn();
    job->get_ref(nullptr);
    job->setScheddHost(kScheddMachine);
    job->setNumber(number);
    job->setQueueKey(number);
    job->setName("bodies");
    job->setCredential(Credential::fromProcess());
    Step* st = Step::_allocFcn();
    st->setNumber(0);
    st->setName("step0");
    job->addStep(st);
    String err;
    EXPECT_EQ(client.sendJob(*job, {String(exe.c_str())}, String(), err), 0) << err.c_str();
    job->rel_ref(nullptr);
    client.close();

    ASSERT_TRUE(ends_ok(cm));
    const std::string out = cm->output();
    EXPECT_NE(out.find("body JobNew job=record end=9\nrecord 30 Job\n"), std::string::npos) << out;
    EXPECT_NE(out.find("record 50 Step"), std::string::npos) << out;
    EXPECT_TRUE(stop_schedd(schedd));
}

}  // namespace
