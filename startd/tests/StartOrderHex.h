// Bodies as plain XDR in hexadecimal for a test peer's "bytes-hex": any
// body, and the start order a schedule daemon sends a start daemon
// (JobStart 3): step 0 of job `number` of `schedd`, owned by alice,
// assigned to `machines`.
#pragma once

#include <rpc/xdr.h>

#include <string>
#include <vector>

#include "records/Credential.h"
#include "records/Job.h"
#include "records/Machine.h"
#include "records/Step.h"
#include "trans/BodiesSchedd.h"
#include "xdr/WqStream.h"

namespace wqtest {

struct StartOrder {
    std::string schedd;
    int number = 0;
    std::vector<std::string> machines;
    int dispatch = 0;                   // the step's dispatch time (0: not set)
    long long cpuSoft = -1;             // task CPU soft limit, seconds (-1: none)
    long long wallHard = -1;            // hard wall-clock limit, seconds (-1: none)
    std::string jobClass = "No_Class";  // the step's class (the job command file's default)
    int checkpoint = 2;                 // the step's checkpoint kind (2: not checkpointable)
    int mode = 0;                       // the step's kind (Step::Mode)
    long long ckptHard = -1;            // checkpoint time limit, seconds (-1: none)
    long long ckptSoft = -1;
};

// A body as the sender writes it (under `routeFlag`), in hexadecimal.
inline std::string body_hex(wq::TransBody& body, unsigned routeFlag) {
    std::vector<char> buf(1 << 20);
    XDR x;
    xdrmem_create(&x, buf.data(), static_cast<u_int>(buf.size()), XDR_ENCODE);
    std::string out;
    {
        WqStream st(&x);
        st.set_route_flag(routeFlag);
        wq::StreamBodyRoute r(st);
        if (body.route(r)) {
            static const char* digits = "0123456789abcdef";
            for (u_int i = 0; i < xdr_getpos(&x); ++i) {
                const unsigned char c = static_cast<unsigned char>(buf[i]);
                out += digits[c >> 4];
                out += digits[c & 15];
            }
        }
    }
    xdr_destroy(&x);
    return out;
}

inline std::string start_order_hex(const StartOrder& o) {
    auto* job = new Job;
    job->get_ref("StartOrderHex");
    job->setNumber(o.number);
    job->setName("j");
    job->setScheddHost(o.schedd.c_str());
    job->setSubmitHost(o.schedd.c_str());
    job->setQueueTime(1700000000);
    job->setCredential(new Credential("alice", 1001, "staff", 50));
    Step* step = Step::_allocFcn();
    step->setName("0");
    step->setNumber(0);
    step->dispatchTime = o.dispatch;
    step->stepVars().cpuLimit.set(-1, o.cpuSoft);
    step->stepVars().wallClockLimit.set(o.wallHard, -1);
    step->stepVars().jobClass = o.jobClass.c_str();
    step->stepVars().checkpoint = o.checkpoint;
    step->stepVars().ckptTimeLimit.set(o.ckptHard, o.ckptSoft);
    step->setMode(o.mode);
    job->addStep(step);
    for (const std::string& m : o.machines) step->addMachine(Machine::get_machine(m.c_str()));
    wq::StartdJobStartBody body;
    body.job = job;
    const std::string out = body_hex(body, 0x24000003);
    body.job = nullptr;
    job->rel_ref("StartOrderHex");
    return out;
}

}  // namespace wqtest
