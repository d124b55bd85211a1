// The schedule daemon's traffic with the machines of its steps, with the
// real schedule daemon: the test process plays the central manager, test
// peers (and the test process, where a file or a record is read back) the
// start daemon and the starter of the machine the step was assigned to,
// and another configured machine that was not.
#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "Cluster.h"
#include "RawOpening.h"
#include "ScheddFixture.h"
#include "StepOrderClient.h"
#include "core/KxDaemon.h"
#include "model/Element.h"
#include "net/Auth.h"
#include "net/Socket.h"
#include "net/TransactionCodes.h"
#include "records/CmdParms.h"
#include "records/Job.h"
#include "records/Machine.h"
#include "records/Status.h"
#include "records/Step.h"
#include "records/StepVars.h"
#include "store/FileTransfer.h"
#include "trans/BodiesPreempt.h"
#include "trans/BodiesQuery.h"
#include "trans/BodiesSchedd.h"
#include "trans/BodiesStepData.h"
#include "trans/MachineQueue.h"
#include "trans/TransAction.h"
#include "xdr/FileDesc.h"
#include "xdr/WqStream.h"

namespace {

using namespace wqtest;

const char* const kStepMachine = "node2";
const char* const kStepAddress = "127.0.0.3";
const char* const kOtherAddress = "127.0.0.4";

// One authenticated connection to the schedule daemon from `from`, and the
// header of one transaction of `code` from a daemon of kind `sender`.
std::unique_ptr<WqStream> connect_from(Cluster& c, const char* from) {
    String why;
    Socket* sock = Socket::connect_inet(kScheddAddress, c.port(Port::ScheddStream), from, 20000, &why);
    if (!sock) {
        ADD_FAILURE() << why.c_str();
        return nullptr;
    }
    sock->set_timeout(20000);
    auto s = std::make_unique<WqStream>(sock);
    if (!wq::auth_client_open(*s, false)) {
        ADD_FAILURE() << "the opening was refused";
        return nullptr;
    }
    return s;
}

bool header(WqStream& s, int code, unsigned sender) {
    unsigned flag = (sender << 28) | (2u << 24) | static_cast<unsigned>(code);
    int version = wq::kProtocolVersion;
    s.encode();
    s.set_route_flag(flag);
    return wq::route_trans_header(s, flag, version) != 0;
}

// Sends a request of one step identifier; true when it went out.
bool send_step_request(WqStream& s, int code, unsigned sender, const std::string& id) {
    wq::StepIdBody body(code);
    body.step = id.c_str();
    return header(s, code, sender) && wq::encode_body(s, body);
}

int read_ack(WqStream& s) {
    wq::AckBody ack(-99);
    if (!wq::decode_body(s, ack)) return -98;
    s.skiprecord();
    return ack.value;
}

std::string file_text(const std::string& path) {
    std::stringstream t;
    t << std::ifstream(path).rdbuf();
    return t.str();
}

// The cluster: node1 runs the schedule daemon and is the central manager,
// node2 is the step's machine, node3 another configured machine.
ClusterSpec traffic_cluster() {
    ClusterSpec spec;
    spec.machine(kScheddMachine, kScheddAddress, "true", {{"SCHEDD_DEBUG", "D_SCHEDD D_FULLDEBUG"}});
    spec.machine(kStepMachine, kStepAddress);
    spec.machine("node3", kOtherAddress);
    return spec;
}

// A start daemon peer on node2 that takes one order of `code` (read as
// body `body`), answering `reply` when it is not empty, until the queue's
// end of transmission.
std::string startd_script(Cluster& c, int code, const std::string& body, const std::string& reply = "") {
    return "listen " + std::string(kStepAddress) + " " + std::to_string(c.port(Port::StartdStream)) +
           "\nexpect-header " + std::to_string(code) + "\nread-body " + body + "\n" + reply +
           "expect-header 0\nexpect-eof\n";
}

Process* start_startd_peer(Cluster& c, const std::string& script) {
    Process* p = c.startPeer(kStepMachine, script, "startd");
    if (p && !peer_listening(p)) return nullptr;
    return p;
}

// A running schedule daemon on the traffic cluster with one submitted
// step started on node2, whose executable is `exeText`.
class StartedStep : public ::testing::Test {
protected:
    void start(const std::string& exeText) {
        if (geteuid() != 0) GTEST_SKIP() << "the central manager's orders need root on its machine";
        c = std::make_unique<Cluster>(traffic_cluster());
        ASSERT_TRUE(c->ok()) << c->error();
        WQ_START_MUNGE(*c);
        wq::auth_set_munge_socket(String(c->mungeSocket().c_str()));
        log = std::make_unique<LogWatch>(c->logPath(kScheddMachine, Daemon::Schedd));
        MachineQueue::setLocalAddress(kScheddAddress);
        Process* startd = start_startd_peer(*c, startd_script(*c, 3, "StartdJobStart", "reply int 1\nend\n"));
        ASSERT_NE(startd, nullptr);
        schedd = start_schedd(*c, SCHEDD_PATH, log.get());
        ASSERT_NE(schedd, nullptr);
        this->exeText = exeText;
        id = submit_job(*c, "traffic", exeText);
        ASSERT_FALSE(id.empty());
        ASSERT_EQ(send_order(*c, id, kStepMachine), 1);
        ASSERT_TRUE(ends_ok(startd));
        const std::string got = startd->output();
        EXPECT_NE(got.find("header code=3 name=JobStart sender=2 receiver=4"), std::string::npos) << got;
        EXPECT_NE(got.find("record 50 Step"), std::string::npos) << got;
        ASSERT_TRUE(
            log->waitFor("JOB_START: Start daemon on node2 answered 1 for step " + id + ".", Ms(20000), schedd));
    }
    void TearDown() override {
        MachineQueue::setLocalAddress(String());
        if (schedd) {
            EXPECT_TRUE(stop_schedd(schedd));
        }
    }

    std::unique_ptr<Cluster> c;
    std::unique_ptr<LogWatch> log;
    Process* schedd = nullptr;
    std::string id;
    std::string exeText;
};

TEST_F(StartedStep, TheStartersOfTheStepsMachineGetTheStepTheCredentialsAndTheExecutable) {
    start("#!/bin/sh\necho the step's own bytes \\\\ 42\n");
    if (HasFatalFailure() || IsSkipped()) return;
    Cluster& c = *this->c;
    const std::string port = std::to_string(c.port(Port::ScheddStream));

    // The starter on node2: the job with its step, then the credentials.
    RunResult starter =
        c.runPeer(kStepMachine, "connect " + std::string(kScheddAddress) + " " + port + " from=" + kStepAddress +
                                    "\nsend SendJobStep kinds=5,2 step=" + id +
                                    "\nend\nexpect int 1\nnext\nread-body StepJob\n"
                                    "reply body Ack value=1\nend\n"
                                    "send SendCredentials kinds=5,2 step=" +
                                    id + "\nend\nread-body Credentials\neot\n");
    ASSERT_TRUE(starter.status.ok()) << starter.describe();
    EXPECT_NE(starter.out.find("body StepJob"), std::string::npos) << starter.out;
    EXPECT_NE(starter.out.find("record 50 Step"), std::string::npos) << starter.out;
    EXPECT_NE(starter.out.find("body Credentials"), std::string::npos) << starter.out;
    EXPECT_NE(starter.out.find("record 18 Credential"), std::string::npos) << starter.out;
    EXPECT_TRUE(log->waitFor("SEND_JOB_STEP: Sending step " + id + " to Starter on node2.", Ms(10000), schedd));

    // The executable, the bytes that were submitted.
    {
        auto s = connect_from(c, kStepAddress);
        ASSERT_NE(s, nullptr);
        ASSERT_TRUE(send_step_request(*s, wq::TC_SendExecutable, 5, id));
        ASSERT_EQ(read_ack(*s), 1);
        const std::string copy = c.outDir() + "/fetched";
        FileDesc* fd = FileDesc::open(copy.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_NE(fd, nullptr);
        NetFile file(String(copy.c_str()), fd);
        EXPECT_EQ(file.receive(*s), static_cast<long long>(exeText.size()));
        delete fd;
        EXPECT_EQ(file_text(copy), exeText);
    }

    // Node3 was not assigned: each request ends the connection unanswered.
    for (const char* request : {"SendJobStep", "SendCredentials", "SendExecutable"}) {
        RunResult other =
            c.runPeer("node3", "connect " + std::string(kScheddAddress) + " " + port + " from=" + kOtherAddress +
                                   "\nsend " + request + " kinds=5,2 step=" + id + "\nend\nexpect-eof\n");
        EXPECT_TRUE(other.status.ok()) << request << ": " << other.describe();
        EXPECT_EQ(other.out.find("int "), std::string::npos) << other.out;
    }
    EXPECT_TRUE(log->waitFor("Transaction SendExecutable (code 59) from 127.0.0.4", Ms(10000), schedd));

    // A step identifier that could name a file elsewhere is no step.
    {
        RunResult odd =
            c.runPeer(kStepMachine, "connect " + std::string(kScheddAddress) + " " + port + " from=" + kStepAddress +
                                        "\nsend SendJobStep kinds=5,2 step=../../etc.1.0\nend\n"
                                        "expect int 0\neot\n");
        EXPECT_TRUE(odd.status.ok()) << odd.describe();
    }

    // The library's job query lists the job with its step; a step query
    // the step alone; another owner's query nothing.
    {
        RunResult all = c.run(kScheddMachine, {QUERY_CLIENT_PATH, "all"});
        ASSERT_TRUE(all.status.ok()) << all.describe();
        const std::string jobId = id.substr(0, id.rfind('.'));
        EXPECT_NE(all.out.find("job " + jobId + " steps=1\nstep " + id + " state="), std::string::npos) << all.out;
        EXPECT_NE(all.out.find("count=1 error=0"), std::string::npos) << all.out;
        RunResult one = c.run(kScheddMachine, {QUERY_CLIENT_PATH, "step", id});
        EXPECT_NE(one.out.find("step " + id + " state="), std::string::npos) << one.describe();
        RunResult nobody = c.run(kScheddMachine, {QUERY_CLIENT_PATH, "user", "nobody"});
        EXPECT_EQ(nobody.out.find("job "), std::string::npos) << nobody.describe();
        EXPECT_TRUE(log->waitFor("QUERY: Starting QUERY_ALL from user 0 (root).", Ms(10000), schedd));
    }

    // A usage report from node2 lands in the step's status there; the same
    // report from node3 is refused.
    {
        auto* status = new Status;
        status->get_ref(nullptr);
        status->state(Status::RUNNING);
        Rusage r;
        r.usage.ru_utime.tv_sec = 12;
        r.usage.ru_maxrss = 4096;
        status->setRusage(r);
        for (const char* from : {kOtherAddress, kStepAddress}) {
            auto s = connect_from(c, from);
            ASSERT_NE(s, nullptr);
            wq::AcctUpdateBody body;
            body.step = id.c_str();
            body.status = status;
            ASSERT_TRUE(header(*s, wq::TC_AcctUpdate, 4) && wq::encode_body(*s, body));
            body.status = nullptr;
            EXPECT_EQ(read_ack(*s), from == kStepAddress ? 1 : -98) << from;
        }
        status->rel_ref(nullptr);
        EXPECT_TRUE(
            log->waitFor("ACCT_UPDATE: Step " + id + " received usage from Startd for node2.", Ms(10000), schedd));
        // The step's one machine has reported: its total is summed.
        EXPECT_TRUE(log->waitFor(
            "ACCT_UPDATE: Step " + id + " has used user 12.000000 s, system 0.000000 s, maximum resident 4096 KiB",
            Ms(10000), schedd));

        auto s = connect_from(c, kStepAddress);
        ASSERT_NE(s, nullptr);
        ASSERT_TRUE(send_step_request(*s, wq::TC_SendJobStep, 5, id));
        ASSERT_EQ(read_ack(*s), 1);
        wq::StepJobBody job;
        wq::BodyFree freed(job);
        {
            StreamRoute stamp(*s, wq::kSendJobStepRouteFlag);
            ASSERT_EQ(wq::decode_body(*s, job), 1);
        }
        auto* j = static_cast<Job*>(job.job);
        ASSERT_EQ(j->stepCount(), 1);
        Step* step = j->step(0);
        Status* there = step->statusOf(Machine::get_machine(kStepMachine));
        ASSERT_NE(there, nullptr);
        EXPECT_EQ(there->rusage().usage.ru_utime.tv_sec, 12);
        EXPECT_EQ(there->rusage().usage.ru_maxrss, 4096);
        s->encode();
        wq::AckBody ack(1);
        wq::encode_body(*s, ack);
    }
}

// The central manager's preempt and resume orders (the test process at
// node1) for the step started on node2.
int cm_order(Cluster& c, wq::TransBody& body, int code) {
    auto s = connect_from(c, kScheddAddress);
    if (!s || !header(*s, code, 3) || !wq::encode_body(*s, body)) return -97;
    return read_ack(*s);
}

TEST_F(StartedStep, PreemptResumeModifyAndCompleteOrdersChangeTheStep) {
    start("#!/bin/sh\ntrue\n");
    if (HasFatalFailure() || IsSkipped()) return;
    Cluster& c = *this->c;

    Process* startd = start_startd_peer(c, startd_script(c, 95, "StartdPreempt"));
    ASSERT_NE(startd, nullptr);
    wq::PreemptJobBody preempt;
    preempt.step = id.c_str();
    preempt.preempting_step = "node1.99.0";
    EXPECT_EQ(cm_order(c, preempt, wq::TC_PreemptJob), 1);
    ASSERT_TRUE(ends_ok(startd));
    EXPECT_NE(startd->output().find("body StartdPreempt step=\"" + id + "\""), std::string::npos) << startd->output();
    EXPECT_TRUE(log->waitFor(id + " state change", Ms(10000), schedd));
    {
        std::shared_ptr<Job> stored = stored_job(c, id.substr(0, id.rfind('.')));
        ASSERT_NE(stored, nullptr);
        EXPECT_EQ(stored->step(0)->state(), Step::PREEMPT_PENDING);
        EXPECT_EQ(std::string(stored->step(0)->preemptingStepId.c_str()), "node1.99.0");
    }

    startd = start_startd_peer(c, startd_script(c, 96, "JobResume"));
    ASSERT_NE(startd, nullptr);
    wq::StepIdBody resume(wq::TC_JobResume);
    resume.step = id.c_str();
    EXPECT_EQ(cm_order(c, resume, wq::TC_JobResume), 1);
    ASSERT_TRUE(ends_ok(startd));
    EXPECT_NE(startd->output().find("body JobResume step=\"" + id + "\""), std::string::npos) << startd->output();
    {
        std::shared_ptr<Job> stored = stored_job(c, id.substr(0, id.rfind('.')));
        ASSERT_NE(stored, nullptr);
        EXPECT_EQ(stored->step(0)->state(), Step::RESUME_PENDING);
        EXPECT_EQ(std::string(stored->step(0)->preemptingStepId.c_str()), "");
    }

    // A modify request changes the step and stores it; it has no answer.
    {
        auto* m = new WqModifyParms;
        m->get_ref(nullptr);
        const int kinds[] = {WqModifyParms::JOB_CLASS, WqModifyParms::ACCOUNT, WqModifyParms::PREEMPTABLE,
                             WqModifyParms::SYSPRIO};
        const long long numbers[] = {0, 0, 0, 42};
        const char* texts[] = {"big", "acct7", "", ""};
        for (int k = 0; k < 4; ++k) {
            m->kinds.insert(kinds[k]);
            m->numberValues.insert(numbers[k]);
            m->textValues.insert(texts[k]);
        }
        m->steps.insert(id.c_str());
        m->steps.insert("node1.4243.0");
        wq::JobModifyBody body;
        body.parms = m;
        auto s = connect_from(c, kScheddAddress);
        ASSERT_NE(s, nullptr);
        ASSERT_TRUE(header(*s, wq::TC_ModifyJob, 3) && wq::encode_body(*s, body));
        body.parms = nullptr;
        m->rel_ref(nullptr);
        EXPECT_TRUE(log->waitFor("MODIFY: Step " + id + " modified and stored.", Ms(10000), schedd));
        EXPECT_TRUE(
            log->waitFor("MODIFY: Cannot find step node1.4243.0. No modification will be done.", Ms(10000), schedd));
        std::shared_ptr<Job> stored = stored_job(c, id.substr(0, id.rfind('.')));
        ASSERT_NE(stored, nullptr);
        Step* step = stored->step(0);
        EXPECT_EQ(std::string(step->stepVars().jobClass.c_str()), "big");
        EXPECT_EQ(std::string(step->stepVars().account.c_str()), "acct7");
        EXPECT_EQ(step->preemptable, 0);
        EXPECT_EQ(step->q_sysprio, 42);
        EXPECT_TRUE(step->hasFlag(SYSPRIO_FIXED));
    }

    // Completion on request: a wrong submission time is another job; the
    // owner's request sends the step's start daemon the completion order.
    {
        Process* completeStartd = start_startd_peer(c, startd_script(c, 89, "CompleteJob", "reply int 1\nend\n"));
        ASSERT_NE(completeStartd, nullptr);
        const std::string jobId = id.substr(0, id.rfind('.'));
        std::shared_ptr<Job> stored = stored_job(c, jobId);
        ASSERT_NE(stored, nullptr);
        for (long when : {stored->queueTime() + 1, stored->queueTime()}) {
            auto s = connect_from(c, kScheddAddress);
            ASSERT_NE(s, nullptr);
            wq::JobTimeBody request(wq::TC_CompleteJob);
            request.job = jobId.c_str();
            request.submit_time = static_cast<int>(when);
            ASSERT_TRUE(header(*s, wq::TC_CompleteJob, 8) && wq::encode_body(*s, request));
            EXPECT_EQ(read_ack(*s), when == stored->queueTime() ? 0 : -1) << when;
        }
        ASSERT_TRUE(ends_ok(completeStartd));
        EXPECT_NE(completeStartd->output().find("body CompleteJob step=\"" + id + "\""), std::string::npos)
            << completeStartd->output();
        EXPECT_TRUE(
            log->waitFor("COMPLETE_JOB: Step " + id + " transmitting step id to Startd at node2.", Ms(10000), schedd));
    }

    // An order for a step this daemon does not hold is answered and
    // reported removed; from node3 it is refused.
    wq::StepIdBody unknown(wq::TC_JobResume);
    unknown.step = "node1.4242.0";
    EXPECT_EQ(cm_order(c, unknown, wq::TC_JobResume), 1);
    EXPECT_TRUE(
        log->waitFor("RESUME: Cannot find step node1.4242.0. Sending Step::STATE_REMOVED to CM.", Ms(10000), schedd));
    {
        auto s = connect_from(c, kOtherAddress);
        ASSERT_NE(s, nullptr);
        ASSERT_TRUE(header(*s, wq::TC_JobResume, 3) && wq::encode_body(*s, resume));
        EXPECT_EQ(read_ack(*s), -98);
    }
}

// An interactive job whose step runs on no machine of ours: the start
// order sends its submitter the notice (29).
TEST(TrafficIntegration, AStepThatAllocatesNothingIsToldToItsWaitingSubmitter) {
    if (geteuid() != 0) GTEST_SKIP() << "the central manager's orders need root on its machine";
    Cluster c(one_machine_cluster("D_SCHEDD D_FULLDEBUG"));
    ASSERT_TRUE(c.ok()) << c.error();
    WQ_START_MUNGE(c);
    wq::auth_set_munge_socket(String(c.mungeSocket().c_str()));
    MachineQueue::setLocalAddress(kScheddAddress);
    Process* api = c.startPeer(
        kScheddMachine,
        "listen " + std::string(kScheddAddress) + " 0\nexpect-header 29\nread-body ZreEvent\nreply int 1\nend\n",
        "api");
    ASSERT_TRUE(peer_listening(api));
    const std::string said = api->output();
    const size_t at = said.find("listening ");
    ASSERT_NE(at, std::string::npos) << said;
    const int port = std::stoi(said.substr(said.find(' ', at + 10) + 1));
    LogWatch log(c.logPath(kScheddMachine, Daemon::Schedd));
    Process* s = start_schedd(c, SCHEDD_PATH, &log);
    ASSERT_NE(s, nullptr);
    const std::string id = submit_job(c, "interactive", "", [port](Job* j) {
        j->setJobType(Job::INTERACTIVE_JOB);
        j->setApiPort(port);
        j->setSubmitHost(kScheddMachine);
        j->step(0)->setFlag(NO_ALLOCATE);
    });
    ASSERT_FALSE(id.empty());
    EXPECT_EQ(send_order(c, id), 1);
    ASSERT_TRUE(ends_ok(api));
    EXPECT_NE(api->output().find("body ZreEvent job=\"" + id.substr(0, id.rfind('.')) + "\" step=\"" + id + "\""),
              std::string::npos)
        << api->output();
    EXPECT_TRUE(log.waitFor("tellISS: Sending APINotifyOutboundTx to node1.", Ms(10000), s));
    EXPECT_TRUE(log.waitFor("API_EVENT: Sent step " + id + " to API on node1 successfully.", Ms(10000), s));
    MachineQueue::setLocalAddress(String());
    EXPECT_TRUE(stop_schedd(s));
}

// What the schedule daemon sends to a job's API port (as root) is bound to
// that listener: the submitter who took it there and replays it to the
// schedule daemon is refused.
TEST(TrafficIntegration, TheCredentialSentToAnApiPortIsRefusedWhenReplayed) {
    if (geteuid() != 0) GTEST_SKIP() << "the central manager's orders need root on its machine";
    Cluster c(one_machine_cluster("D_SCHEDD D_FULLDEBUG"));
    ASSERT_TRUE(c.ok()) << c.error();
    WQ_START_MUNGE(c);
    wq::auth_set_munge_socket(String(c.mungeSocket().c_str()));
    MachineQueue::setLocalAddress(kScheddAddress);
    // The submitter's listener: it takes the daemon's opening and keeps it.
    String why;
    std::unique_ptr<Socket> api(Socket::listen_inet(Socket::kTcp, kScheddAddress, 0, 8, &why));
    ASSERT_NE(api, nullptr) << why.c_str();
    const int port = api->local_port();
    std::string taken;
    std::thread taker([&] {
        std::unique_ptr<Socket> conn(api->accept(60000));
        if (!conn) return;
        conn->set_timeout(10000);
        WqStream st(conn.release());
        if (send_opening_nonce(st, std::string(32, '3'))) read_opening_credential(st, taken);
    });
    LogWatch log(c.logPath(kScheddMachine, Daemon::Schedd));
    Process* s = start_schedd(c, SCHEDD_PATH, &log);
    ASSERT_NE(s, nullptr);
    const std::string id = submit_job(c, "interactive", "", [port](Job* j) {
        j->setJobType(Job::INTERACTIVE_JOB);
        j->setApiPort(port);
        j->setSubmitHost(kScheddMachine);
        j->step(0)->setFlag(NO_ALLOCATE);
    });
    ASSERT_FALSE(id.empty());
    EXPECT_EQ(send_order(c, id), 1);
    taker.join();
    ASSERT_FALSE(taken.empty());
    // Replayed to the schedule daemon's own port.
    EXPECT_LT(replay_opening(kScheddAddress, c.port(Port::ScheddStream), taken), 0);
    EXPECT_TRUE(log.waitFor("was made for another opening than this one at " + std::string(kScheddAddress) + ":" +
                                std::to_string(c.port(Port::ScheddStream)),
                            Ms(10000), s));
    MachineQueue::setLocalAddress(String());
    EXPECT_TRUE(stop_schedd(s));
}

// The daemon connects to a job's API port as itself: a job that names
// another machine than the one it came from for its notices is refused.
TEST(TrafficIntegration, AJobWhoseNoticesWouldGoToAnotherMachineIsRefused) {
    ClusterSpec spec = one_machine_cluster("D_SCHEDD D_FULLDEBUG");
    spec.machine("node2", "127.0.0.3");
    Cluster c(spec);
    ASSERT_TRUE(c.ok()) << c.error();
    WQ_START_MUNGE(c);
    wq::auth_set_munge_socket(String(c.mungeSocket().c_str()));
    LogWatch log(c.logPath(kScheddMachine, Daemon::Schedd));
    Process* s = start_schedd(c, SCHEDD_PATH, &log);
    ASSERT_NE(s, nullptr);
    for (const bool interactive : {true, false}) {
        std::string refused;
        const std::string id = submit_job(
            c, "elsewhere", "#!/bin/sh\ntrue\n",
            [interactive](Job* j) {
                if (interactive) j->setJobType(Job::INTERACTIVE_JOB);
                j->setApiPort(9999);
                j->setSubmitHost("node2");
            },
            &refused);
        EXPECT_TRUE(id.empty());
        EXPECT_TRUE(log.waitFor("refused: its notices would go to node2 port 9999, but it was submitted from " +
                                    std::string(kScheddMachine) + ".",
                                Ms(10000), s));
    }
    // From the machine it names, it is taken.
    EXPECT_FALSE(submit_job(c, "here", "#!/bin/sh\ntrue\n", [](Job* j) {
                     j->setApiPort(9999);
                     j->setSubmitHost(kScheddMachine);
                 }).empty());
    EXPECT_TRUE(stop_schedd(s));
}

// The history file of a one-machine cluster with job accounting on.
struct HistoryRun {
    std::unique_ptr<Cluster> c;
    Process* schedd = nullptr;
    std::string path;
    std::unique_ptr<LogWatch> log;
};

void start_with_history(HistoryRun& run, std::vector<std::string> admins, const std::string& content) {
    ClusterSpec spec = one_machine_cluster("D_SCHEDD D_FULLDEBUG", {}, {{"ACCT", "A_ON"}});
    spec.admins = std::move(admins);
    run.c = std::make_unique<Cluster>(spec);
    ASSERT_TRUE(run.c->ok()) << run.c->error();
    WQ_START_MUNGE(*run.c);
    wq::auth_set_munge_socket(String(run.c->mungeSocket().c_str()));
    run.path = run.c->dirs(kScheddMachine).spool + "/history";
    std::ofstream(run.path, std::ios::binary) << content;
    run.log = std::make_unique<LogWatch>(run.c->logPath(kScheddMachine, Daemon::Schedd));
    run.schedd = start_schedd(*run.c, SCHEDD_PATH, run.log.get());
    ASSERT_NE(run.schedd, nullptr);
}

// One history request of the job history; the size answered, the bytes
// received in `got`, acknowledged with `ack` unless it is -1.
int fetch_history(Cluster& c, std::string& got, int ack) {
    auto s = connect_from(c, kScheddAddress);
    if (!s) return -97;
    wq::GetHistoryBody request;
    if (!header(*s, wq::TC_GetHistory, 1) || !wq::encode_body(*s, request)) return -97;
    wq::AckBody size(-99);
    if (!wq::decode_body(*s, size)) return -98;
    if (size.value <= 0) return size.value;
    const std::string copy = c.outDir() + "/history-copy";
    FileDesc* fd = FileDesc::open(copy.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    NetFile file(String(copy.c_str()), fd);
    file.receive(*s);
    delete fd;
    got = file_text(copy);
    if (ack != -1) {
        s->encode();
        wq::AckBody a(ack);
        wq::encode_body(*s, a);
    }
    return size.value;
}

TEST(TrafficIntegration, TheHistoryGoesToAnAdministratorAndIsEmptiedOnlyAfterTheAcknowledgement) {
    if (geteuid() != 0) GTEST_SKIP() << "the history file is root's";
    const std::string content = std::string("history records\0\1\2 of ended jobs\n", 35);
    HistoryRun run;
    start_with_history(run, {}, content);
    if (HasFatalFailure()) return;
    std::string got;
    // No acknowledgement: the file keeps its contents.
    EXPECT_EQ(fetch_history(*run.c, got, -1), static_cast<int>(content.size()));
    EXPECT_EQ(got, content);
    EXPECT_TRUE(run.log->waitFor("GET_HISTORY: trunc = 0 ack = -1", Ms(10000), run.schedd));
    EXPECT_EQ(file_text(run.path), content);
    // Acknowledged: emptied.
    got.clear();
    EXPECT_EQ(fetch_history(*run.c, got, 1), static_cast<int>(content.size()));
    EXPECT_EQ(got, content);
    EXPECT_TRUE(run.log->waitFor("GET_HISTORY: trunc = 1 ack = 1", Ms(10000), run.schedd));
    EXPECT_EQ(file_text(run.path), "");
    // Now empty: -1 and nothing sent.
    EXPECT_EQ(fetch_history(*run.c, got, 1), -1);
    EXPECT_TRUE(stop_schedd(run.schedd));
}

// The performance data of a daemon with one job of one step.
TEST(TrafficIntegration, ThePerformanceDataCountTheStepsAndTheTransactions) {
    if (geteuid() != 0) GTEST_SKIP() << "the daemon runs as root";
    HistoryRun run;
    start_with_history(run, {}, "");
    if (HasFatalFailure() || IsSkipped()) return;
    ASSERT_FALSE(submit_job(*run.c, "perf").empty());
    for (int flags : {QueryParms::QUERY_ALL, QueryParms::QUERY_PERF}) {
        auto s = connect_from(*run.c, kScheddAddress);
        ASSERT_NE(s, nullptr);
        auto* q = new QueryParms(wq::TC_DaemonInfo);
        q->get_ref(nullptr);
        q->flags = flags;
        wq::QueryRequestBody request(wq::TC_DaemonInfo);
        request.parms = q;
        ASSERT_TRUE(header(*s, wq::TC_DaemonInfo, 1) && wq::encode_body(*s, request));
        request.parms = nullptr;
        q->rel_ref(nullptr);
        if (flags != QueryParms::QUERY_PERF) {
            EXPECT_TRUE(run.log->waitFor("DAEMON_INFO: Request for unknown data type.", Ms(10000), run.schedd));
            continue;
        }
        wq::PerfDataBody answer;
        wq::BodyFree freed(answer);
        ASSERT_EQ(wq::decode_body(*s, answer), 1);
        auto* perf = dynamic_cast<ScheddPerfData*>(answer.record);
        ASSERT_NE(perf, nullptr);
        EXPECT_EQ(perf->idleSteps, 1);
        EXPECT_EQ(perf->knownSteps, 1);
        EXPECT_EQ(perf->receivedSteps, 1);
        EXPECT_EQ(perf->runningSteps, 0);
        // The submission's two requests and these two at least.
        EXPECT_GE(perf->inTransactions, 3);
    }
    EXPECT_TRUE(stop_schedd(run.schedd));
}

TEST(TrafficIntegration, TheHistoryIsRefusedToAUserWhoIsNoAdministrator) {
    if (geteuid() != 0) GTEST_SKIP() << "the history file is root's";
    HistoryRun run;
    // Root is no administrator of this cluster.
    start_with_history(run, {"daemon"}, "kept\n");
    if (HasFatalFailure()) return;
    std::string got;
    EXPECT_EQ(fetch_history(*run.c, got, 1), -3);
    EXPECT_TRUE(run.log->waitFor("GET_HISTORY:  User is not authorized. ", Ms(10000), run.schedd));
    EXPECT_EQ(file_text(run.path), "kept\n");
    EXPECT_TRUE(stop_schedd(run.schedd));
}

}  // namespace
