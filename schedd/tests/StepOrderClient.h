// What the integration tests of the start order and of the traffic with
// start daemons and starters share: the test process in the central
// manager's place sending a start order, and a job submitted to the real
// schedule daemon. Header only, for the schedule daemon's tests.
#pragma once

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include <gtest/gtest.h>

#include "Cluster.h"
#include "ScheddFixture.h"
#include "core/KxDaemon.h"
#include "model/Element.h"
#include "net/TransactionCodes.h"
#include "records/Credential.h"
#include "records/Job.h"
#include "records/Machine.h"
#include "records/Step.h"
#include "submit/SubmitClient.h"
#include "trans/BodiesSchedd.h"
#include "trans/MachineQueue.h"
#include "trans/TransAction.h"
#include "xdr/WqStream.h"

namespace wqtest {

// What a test's outbound exchange read back.
struct Answer {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    int ack = -99;
    int wait(int ms) {
        std::unique_lock<std::mutex> lk(m);
        cv.wait_for(lk, std::chrono::milliseconds(ms), [&] { return done; });
        return ack;
    }
    void set(int v) {
        std::lock_guard<std::mutex> g(m);
        ack = v;
        done = true;
        cv.notify_all();
    }
};

// The central manager's start order for `stepId` on `machine`.
class StartOrder : public OutboundTransAction {
public:
    StartOrder(std::string stepId, std::string machine, std::shared_ptr<Answer> answer)
        : OutboundTransAction(wq::TC_JobStart, WQ_STREAM_SOCKET),
          stepId_(std::move(stepId)),
          machine_(std::move(machine)),
          answer_(std::move(answer)) {
        setSendingKind(3);
        setReceivingKind(2);
    }
    void do_command() override {
        WqStream* s = stream();
        Step* st = Step::_allocFcn();
        st->get_ref(nullptr);
        st->addMachine(Machine::get_machine(machine_.c_str()));
        st->dispatchTime = 1700000400;
        wq::JobStartBody body;
        body.step = stepId_.c_str();
        body.step_record = st;
        int ok;
        {
            StreamRoute stamp(*s, KxDaemon::kJobStartRouteFlag);
            ok = wq::encode_body(*s, body);
        }
        body.step_record = nullptr;
        st->rel_ref(nullptr);
        wq::AckBody ack(-99);
        ok = ok && wq::decode_body(*s, ack) && s->skiprecord();
        setStatus(ok ? 1 : 0);
        answer_->set(ok ? ack.value : -98);
    }
    int reInit(int) override { return REINIT_GIVE_UP; }

private:
    std::string stepId_, machine_;
    std::shared_ptr<Answer> answer_;
};

// The central manager's order for `stepId` on `machine`; its answer.
inline int send_order(Cluster& c, const std::string& stepId, const char* machine = kScheddMachine) {
    auto answer = std::make_shared<Answer>();
    MachineQueue::sendTo(kScheddAddress, c.port(Port::ScheddStream), WQ_STREAM_SOCKET,
                         new StartOrder(stepId, machine, answer), nullptr);
    return answer->wait(20000);
}

// Submits a job of one step, whose executable is `exeText`, to the
// schedule daemon, `adjust` changing the job first; the step's identifier
// (empty when the submission failed, with a test failure, or with the
// reason in `refused` when that is given).
inline std::string submit_job(Cluster& c, const char* name, const std::string& exeText = "#!/bin/sh\ntrue\n",
                              const std::function<void(Job*)>& adjust = nullptr, std::string* refused = nullptr) {
    SubmitClient client(kScheddAddress, c.port(Port::ScheddStream));
    client.setSourceAddress(kScheddAddress);
    client.setTimeout(20000);
    String host, err;
    int number = -1;
    if (client.getJobid(host, number, err) != 0) {
        ADD_FAILURE() << err.c_str();
        return "";
    }
    const std::string exe = c.outDir() + "/exe" + std::to_string(number);
    std::ofstream(exe) << exeText;
    Job* job = Job::_allocFcn();
    job->get_ref(nullptr);
    job->setScheddHost(host);
    job->setNumber(number);
    job->setQueueKey(number);
    job->setName(name);
    job->setCredential(Credential::fromProcess());
    Step* st = Step::_allocFcn();
    st->setNumber(0);
    st->setName("step0");
    job->addStep(st);
    if (adjust) adjust(job);
    const int rc = client.sendJob(*job, {String(exe.c_str())}, String(), err);
    job->rel_ref(nullptr);
    client.close();
    if (rc != 0) {
        if (refused)
            *refused = err.c_str();
        else
            ADD_FAILURE() << err.c_str();
        return "";
    }
    return std::string(host.c_str()) + "." + std::to_string(number) + ".0";
}

}  // namespace wqtest
