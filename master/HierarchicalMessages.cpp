// Forwarded messages between masters: a message for many machines (a gang
// matrix or its cancellation, from the central manager) travels down a
// tree of its destinations instead of from one sender to each.
//
//   HierarchicalMessage (103), from a daemon on a configured machine: the
//     first destination must be this machine. The data goes to this
//     machine's start daemon (a matrix as DeliverGangSchedulingMatrixCmd
//     104, a cancellation as CancelGangSchedulingMatrixCmd 106); the other
//     destinations are cut into two parts, each sent on to the master of
//     its first machine. A part that cannot be delivered after three
//     attempts is reported to the originator's master.
//   HierarchicalFailure (102), from a daemon on a configured machine: the
//     machines a message did not reach. When this machine sent the message
//     and its data was a matrix, the local central manager is told with
//     CannotSendGangSchedulingMatrixCmd (107), which cancels and resends.
// Neither is answered.
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <utility>
#include <vector>

#include "Master.h"
#include "log/Debug.h"
#include "model/Element.h"
#include "model/WqRecordNumbers.h"
#include "net/TransactionCodes.h"
#include "records/GangSchedulingMatrix.h"
#include "records/Machine.h"
#include "trans/BodiesGang.h"
#include "trans/CommandDriver.h"
#include "trans/TransAction.h"
#include "xdr/WqStream.h"

namespace {

// Parts a message is cut into at each hop, and attempts per part.
constexpr int kFanout = 2;
constexpr int kAttempts = 3;

const char* name_of(const Machine* m) {
    return m && !wq_validation_failed(m) ? m->name().c_str() : "(unknown)";
}

WqMachine* configured(const String& name) {
    return name.length() > 0 ? Machine::find_machine(name.c_str()) : nullptr;
}

// A record sent on with a counted reference of its own.
class HeldRecord {
public:
    explicit HeldRecord(Context* c) : c_(c) {
        if (c_) c_->get_ref("HierarchicalMessage");
    }
    ~HeldRecord() {
        if (c_) c_->rel_ref("HierarchicalMessage");
    }
    HeldRecord(const HeldRecord&) = delete;
    HeldRecord& operator=(const HeldRecord&) = delete;
    Context* get() const { return c_; }

private:
    Context* c_;
};

class HierarchicalFailureOut : public OutboundTransAction {
public:
    explicit HierarchicalFailureOut(wq::HierarchicalFailureBody body)
        : OutboundTransAction(wq::TC_HierarchicalFailure, WQ_STREAM_SOCKET), body_(std::move(body)) {
        setSendingKind(9);
        setReceivingKind(9);
    }
    void do_command() override {
        WqStream* s = stream();
        if (!s || !wq::encode_body(*s, body_)) {
            dprintfx(D_ALWAYS, "HierarchicalFailureOut: Cannot send the failure of message %s to %s.\n",
                     body_.data_id.c_str(), getQueueMachineName().c_str());
            setStatus(0);
        }
    }
    int reInit(int failures) override { return failures < kAttempts ? REINIT_RESEND : REINIT_GIVE_UP; }

private:
    wq::HierarchicalFailureBody body_;
};

String data_id_of(Context* data) {
    if (auto* m = dynamic_cast<GangSchedulingMatrix*>(data)) return String::format("%lld", m->idTime());
    if (auto* c = dynamic_cast<GangSchedulingMatrixCancellation*>(data)) return String::format("%lld", c->idTime());
    return "0";
}

void report_unreached(const String& originator, Context* data, const std::vector<String>& unreached) {
    Master* m = Master::theMaster;
    WqMachine* to = configured(originator);
    if (!m || !to) {
        dprintfx(D_ALWAYS,
                 "HierarchicalMessage: originator %s is not a configured machine; the failure is not "
                 "reported.\n",
                 originator.c_str());
        return;
    }
    wq::HierarchicalFailureBody body;
    body.originator = originator;
    body.data_kind = data ? data->sub_type() : 0;
    body.data_id = data_id_of(data);
    body.unreached = unreached;
    m->queueStreamMaster(new HierarchicalFailureOut(std::move(body)), to);
}

// One part of a message, to the master of its first machine.
class HierarchicalMessageOut : public OutboundTransAction {
public:
    HierarchicalMessageOut(const String& originator, std::vector<String> part, Context* data)
        : OutboundTransAction(wq::TC_HierarchicalMessage, WQ_STREAM_SOCKET), data_(data) {
        setSendingKind(9);
        setReceivingKind(9);
        body_.originator = originator;
        body_.destinations = std::move(part);
        body_.data = data;
    }
    void do_command() override {
        WqStream* s = stream();
        if (!s || !wq::encode_body(*s, body_)) {
            dprintfx(D_ALWAYS, "HierarchicalMessageOut: Cannot send the message to %s.\n",
                     getQueueMachineName().c_str());
            setStatus(0);
        }
    }
    int reInit(int failures) override {
        if (failures < kAttempts) return REINIT_RESEND;
        dprintfx(D_ALWAYS, "HierarchicalMessageOut: %d machine(s) from %s on could not be reached.\n",
                 static_cast<int>(body_.destinations.size()), getQueueMachineName().c_str());
        report_unreached(body_.originator, data_.get(), body_.destinations);
        return REINIT_GIVE_UP;
    }

private:
    HeldRecord data_;
    wq::HierarchicalMessageBody body_;
};

// The data for this machine's start daemon.
class LocalGangOrderOut : public OutboundTransAction {
public:
    LocalGangOrderOut(int code, Context* data) : OutboundTransAction(code, WQ_STREAM_SOCKET), data_(data) {
        setSendingKind(9);
        setReceivingKind(4);
    }
    void do_command() override {
        WqStream* s = stream();
        int ok = 0;
        if (s && code() == wq::TC_DeliverGangSchedulingMatrixCmd) {
            wq::GangMatrixBody body;
            body.matrix = data_.get();
            ok = wq::encode_body(*s, body);
        } else if (s) {
            wq::GangMatrixCancelBody body(code());
            body.cancellation = data_.get();
            ok = wq::encode_body(*s, body);
        }
        if (!ok) dprintfx(D_ALWAYS, "%s: Cannot send code %d to the local start daemon.\n", masterName, code());
        setStatus(ok);
    }
    int reInit(int failures) override { return failures < kAttempts ? REINIT_RESEND : REINIT_GIVE_UP; }

private:
    HeldRecord data_;
};

// 107 to the local central manager.
class CannotSendMatrixOut : public OutboundTransAction {
public:
    explicit CannotSendMatrixOut(long long id)
        : OutboundTransAction(wq::TC_CannotSendGangSchedulingMatrixCmd, WQ_STREAM_SOCKET),
          id_(new GangSchedulingMatrixCancellation(id)) {
        setSendingKind(9);
        setReceivingKind(3);
    }
    void do_command() override {
        WqStream* s = stream();
        wq::GangMatrixCancelBody body(wq::TC_CannotSendGangSchedulingMatrixCmd);
        body.cancellation = id_.get();
        setStatus(s && wq::encode_body(*s, body) ? 1 : 0);
    }
    int reInit(int failures) override { return failures < kAttempts ? REINIT_RESEND : REINIT_GIVE_UP; }

private:
    HeldRecord id_;
};

class HierarchicalMessageIn : public InboundTransAction {
public:
    using InboundTransAction::InboundTransAction;
    void do_command() override {
        Master* m = Master::theMaster;
        WqStream* s = stream();
        if (!m || !s) return;
        wq::HierarchicalMessageBody body;
        wq::BodyFree freed(body);
        const char* failed = nullptr;
        if (!wq::decode_body(*s, body, &failed)) {
            dprintfx(D_ALWAYS, "HierarchicalMessage: Cannot read the message from %s (%s).\n", name_of(machine()),
                     failed ? failed : "?");
            return;
        }
        // The decoded record is held here while its orders are queued: the
        // local start daemon's may be sent and ended before the parts for
        // the other machines take their references, and its end must not
        // delete the record under them.
        HeldRecord held(dynamic_cast<Context*>(body.data));
        if (held.get()) body.data = nullptr;
        auto* matrix = dynamic_cast<GangSchedulingMatrix*>(held.get());
        auto* cancel = dynamic_cast<GangSchedulingMatrixCancellation*>(held.get());
        if (!(matrix && matrix->wellFormed()) && !cancel) {
            dprintfx(D_ALWAYS, "HierarchicalMessage from %s carries no gang matrix or cancellation; refused.\n",
                     name_of(machine()));
            return;
        }
        if (body.destinations.empty() || body.destinations.front() != m->machineName()) {
            dprintfx(D_ALWAYS, "HierarchicalMessage from %s is not addressed to this machine (%s); refused.\n",
                     name_of(machine()), m->machineName().c_str());
            return;
        }
        if (!configured(body.originator)) {
            dprintfx(D_ALWAYS, "HierarchicalMessage from %s names originator %s, which is not configured; refused.\n",
                     name_of(machine()), body.originator.c_str());
            return;
        }
        status_ = 1;
        Context* data = held.get();
        dprintfx(D_FULLDEBUG, "HierarchicalMessage: %s %s from %s for %d machine(s).\n",
                 matrix ? "matrix" : "cancellation", data_id_of(data).c_str(), body.originator.c_str(),
                 static_cast<int>(body.destinations.size()));
        // This machine's share.
        const int code = matrix ? wq::TC_DeliverGangSchedulingMatrixCmd : wq::TC_CancelGangSchedulingMatrixCmd;
        m->queueToDaemon(new LocalGangOrderOut(code, data), configured(m->machineName()), wq::Program::Startd);
        // The rest, among the configured machines, in parts.
        std::vector<String> rest;
        for (size_t i = 1; i < body.destinations.size(); ++i) {
            const String& d = body.destinations[i];
            if (configured(d))
                rest.push_back(d);
            else
                dprintfx(D_ALWAYS, "HierarchicalMessage: destination %s is not a configured machine; skipped.\n",
                         d.c_str());
        }
        for (std::vector<String>& part : wq::hierarchical_split(rest, kFanout)) {
            WqMachine* first = configured(part.front());
            m->queueStreamMaster(new HierarchicalMessageOut(body.originator, std::move(part), data), first);
        }
    }
};

class HierarchicalFailureIn : public InboundTransAction {
public:
    using InboundTransAction::InboundTransAction;
    void do_command() override {
        Master* m = Master::theMaster;
        WqStream* s = stream();
        if (!m || !s) return;
        wq::HierarchicalFailureBody body;
        const char* failed = nullptr;
        if (!wq::decode_body(*s, body, &failed)) {
            dprintfx(D_ALWAYS, "HierarchicalFailure: Cannot read the failure from %s (%s).\n", name_of(machine()),
                     failed ? failed : "?");
            return;
        }
        status_ = 1;
        dprintfx(D_ALWAYS, "HierarchicalFailure from %s: message %s of %s did not reach %d machine(s)%s%s.\n",
                 name_of(machine()), body.data_id.c_str(), body.originator.c_str(),
                 static_cast<int>(body.unreached.size()), body.unreached.empty() ? "" : ", from ",
                 body.unreached.empty() ? "" : body.unreached.front().c_str());
        if (body.originator != m->machineName()) {
            dprintfx(D_ALWAYS, "HierarchicalFailure: the message was not sent from this machine; ignored.\n");
            return;
        }
        if (body.data_kind != WQ_TYPE_GANG_SCHEDULING_MATRIX) return;
        errno = 0;
        char* end = nullptr;
        long long id = std::strtoll(body.data_id.c_str(), &end, 10);
        if (errno != 0 || !end || *end != '\0' || end == body.data_id.c_str()) {
            dprintfx(D_ALWAYS, "HierarchicalFailure: matrix id \"%s\" is not a number; ignored.\n",
                     body.data_id.c_str());
            return;
        }
        m->queueToDaemon(new CannotSendMatrixOut(id), configured(m->machineName()), wq::Program::Negotiator);
    }
};

}  // namespace

namespace master {

CommandRun hierarchical_message_handler() {
    return &CommandDriver<HierarchicalMessageIn>::run;
}

CommandRun hierarchical_failure_handler() {
    return &CommandDriver<HierarchicalFailureIn>::run;
}

}  // namespace master
