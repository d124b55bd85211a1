// Jobs as a schedule daemon sends them to the central manager, made in the
// test process: the job records, the JobNew or JobUpdate body's bytes for
// a test peer script (written after the header with `bytes-hex`), and one
// authenticated connection that sends such jobs and reads each answer.
//
// Header only: the integration tests and the JobNew benchmark share it.
#pragma once

#include <rpc/xdr.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "model/Element.h"
#include "net/Auth.h"
#include "net/Socket.h"
#include "net/TransactionCodes.h"
#include "records/Credential.h"
#include "records/Job.h"
#include "records/Machine.h"
#include "records/Node.h"
#include "records/Step.h"
#include "trans/BodiesSchedd.h"
#include "trans/TransAction.h"
#include "trans/TransBody.h"
#include "xdr/WqStream.h"

namespace sentjobs {

struct StepSpec {
    int number = 0;
    int state = Step::IDLE;
    std::string cls = "small";
    std::string name;        // the step name a dependency refers to
    std::string dependency;  // "first == 0"
    std::string machine;     // the machine a dispatched step runs on

    StepSpec& numbered(int n) { return number = n, *this; }
    StepSpec& in(int st) { return state = st, *this; }
    StepSpec& of_class(const std::string& c) { return cls = c, *this; }
    StepSpec& named(const std::string& n) { return name = n, *this; }
    StepSpec& after(const std::string& d) { return dependency = d, *this; }
    StepSpec& on(const std::string& m) { return machine = m, *this; }
};

// A job `host`.`number` owned by `owner` (group `group`); the caller gives
// back the reference with rel_ref.
inline Job* make_job(const std::string& host, int number, const std::string& owner, const std::string& group,
                     const std::vector<StepSpec>& steps) {
    Job* job = Job::_allocFcn();
    job->get_ref(nullptr);
    job->setScheddHost(host.c_str());
    job->setNumber(number);
    job->setQueueKey(number);
    job->setQueueTime(1700000000 + number);
    job->setName("sent");
    job->setCredential(new Credential(owner.c_str(), 1000, group.c_str(), 1000));
    for (const StepSpec& sp : steps) {
        Step* st = Step::_allocFcn();
        st->setNumber(sp.number);
        if (!sp.name.empty()) st->setName(sp.name.c_str());
        st->stepVars().jobClass = sp.cls.c_str();
        st->stepVars().group = group.c_str();
        st->dependency = sp.dependency.c_str();
        st->setState(sp.state);
        if (!sp.machine.empty()) {
            // The machine travels by name: the receiver finds its own record.
            WqMachine* m = Machine::get_machine(sp.machine.c_str());
            auto* node = new Node;
            node->addMachine(m);
            st->addNode(node);
            st->addMachine(m);
        }
        job->addStep(st);
    }
    return job;
}

// The route flag word of a report from a schedule daemon (sender kind 2)
// to the central manager (receiver kind 3).
inline unsigned report_flag(int code) {
    return (2u << 28) | (3u << 24) | (static_cast<unsigned>(code) & 0x00FFFFFFu);
}

// The body of JobNew or JobUpdate carrying `job`, as the bytes that follow
// the header in the record; empty when it cannot be encoded.
inline std::vector<uint8_t> job_body_bytes(Job* job, int code = wq::TC_JobNew) {
    std::vector<char> buf(1 << 20);
    XDR x;
    xdrmem_create(&x, buf.data(), static_cast<u_int>(buf.size()), XDR_ENCODE);
    int ok = 0;
    {
        WqStream mem(&x);
        StreamRoute stamp(mem, report_flag(code));
        wq::JobNewBody body;
        body.job = job;
        ok = wq::encode_body(mem, body, nullptr, false);
    }
    const u_int n = xdr_getpos(&x);
    xdr_destroy(&x);
    if (!ok) return {};
    return std::vector<uint8_t>(buf.begin(), buf.begin() + n);
}

inline std::string hex(const std::vector<uint8_t>& bytes) {
    static const char* const digits = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (uint8_t b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 0xF];
    }
    return out;
}

// What a test peer playing a schedule daemon that holds no jobs answers
// to the resynchronisation its reset brings: SendAllJobs (25) with the
// end-of-list marker alone, then SendAllReservations (131, queued with 25)
// and EnableNegotiatorQueue (118, queued once the jobs are merged), each
// with 1.
inline const char* const kNoJobsAnswer = "expect-header 25 kinds=0,2\nnext\nreply elem int 29\nreply end\n";
inline const char* const kReservationsAnswer = "expect-header 131 kinds=3,2\nnext\nreply body Ack value=1\nreply end\n";
inline const std::string kQueueEnabled =
    std::string(kReservationsAnswer) + "expect-header 118 kinds=3,2\nnext\nreply body Ack value=1\nreply end\n";
// The central manager's line once the resynchronisation of `machine` ended.
inline std::string resync_done(const std::string& machine) {
    return "EnableNegotiatorQueue acknowledged by " + machine + ".";
}

// The script lines that send `job` as JobNew (or JobUpdate) and expect the
// answer 1.
inline std::string send_job_lines(Job* job, int code = wq::TC_JobNew) {
    return "send " + std::to_string(code) + " kinds=2,3\nbytes-hex " + hex(job_body_bytes(job, code)) +
           "\nend\nexpect body Ack value=1\nnext\n";
}

// One connection of a schedule daemon at `source` to a port of the central
// manager, opened with MUNGE (the socket comes from
// wq::auth_set_munge_socket).
class Sender {
public:
    Sender(const std::string& host, int port, const std::string& source, std::string* why) {
        String reason;
        Socket* sock = Socket::connect_inet(host.c_str(), port, source.c_str(), 20000, &reason);
        if (!sock) {
            *why = std::string("connect: ") + reason.c_str();
            return;
        }
        stream_ = std::make_unique<WqStream>(sock);
        if (!wq::auth_client_open(*stream_, false)) {
            *why = "the central manager refused the connection's authentication";
            stream_.reset();
        }
    }
    bool ok() const { return stream_ != nullptr; }

    // JobNew of `job`; true once the central manager answered 1.
    bool send(Job* job, int code = wq::TC_JobNew) {
        WqStream& s = *stream_;
        unsigned flag = report_flag(code);
        int version = wq::kProtocolVersion;
        s.encode();
        s.set_route_flag(flag);
        if (!wq::route_trans_header(s, flag, version)) return false;
        wq::JobNewBody body;
        body.job = job;
        {
            StreamRoute stamp(s, flag);
            if (!wq::encode_body(s, body)) return false;
        }
        wq::AckBody ack(-1);
        if (!wq::decode_body(s, ack)) return false;
        s.skiprecord();
        return ack.value == 1;
    }

    // A notice without a body and without an answer (ScheddReset on the
    // collector port).
    bool notice(int code) {
        WqStream& s = *stream_;
        unsigned flag = report_flag(code);
        int version = wq::kProtocolVersion;
        s.encode();
        s.set_route_flag(flag);
        return wq::route_trans_header(s, flag, version) && s.endofrecord(true);
    }

    // The end-of-transmission header ends the connection politely.
    ~Sender() {
        if (!stream_) return;
        unsigned flag = 0;
        int version = wq::kProtocolVersion;
        stream_->encode();
        if (wq::route_trans_header(*stream_, flag, version)) stream_->endofrecord(true);
    }
    Sender(const Sender&) = delete;
    Sender& operator=(const Sender&) = delete;

private:
    std::unique_ptr<WqStream> stream_;
};

}  // namespace sentjobs
