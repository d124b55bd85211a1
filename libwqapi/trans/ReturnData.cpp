// Return data to a waiting command (trans/ReturnData.h).
#include "trans/ReturnData.h"

#include <cerrno>
#include <chrono>
#include <ctime>
#include <memory>

#include "log/Debug.h"
#include "net/Auth.h"
#include "net/PeerIdentity.h"
#include "net/Socket.h"
#include "net/TransactionCodes.h"
#include "trans/BodiesMoveJob.h"
#include "trans/BodiesSchedd.h"
#include "trans/MachineQueue.h"
#include "xdr/WqStream.h"

// Pairs the plain record's type code with its factory. The query kinds derived from ReturnData
// each declare an _allocFcn of their own, so that their lists are built too.
AllocFcn<ReturnData> ReturnData::_allocFcn(WQ_TYPE_RETURN_DATA, &ReturnData::allocate);

namespace {

constexpr const char* kRef = "ReturnDataOutboundTransaction";
// Each read of the waiting side, once a daemon has connected.
constexpr int kReadTimeoutMs = 30000;

// Numbers count up from WQ_RETURNDATA_FIRST: field(0) is 45620 for rc and field(10) is 45630 for
// holding_schedd. The range ends at 45639, so k must stay below 20.
WQ_Specification field(int k) {
    return static_cast<WQ_Specification>(static_cast<int>(WQ_RETURNDATA_FIRST) + k);
}

}  // namespace

// Replaces the member's default of 0, so a new record carries the second at which it was made.
ReturnData::ReturnData() : timestamp(static_cast<int>(std::time(nullptr))) {}

const FieldTable* ReturnData::fields() const {
    // Built at the first call, which the language makes safe between threads, then shared by the
    // records and kept until the process ends.
    static const FieldTable* table = [] {
        auto* t = new FieldTable;
        // The position of a row decides its number on the wire. A row put in the middle would
        // renumber those after it and break exchange with a peer that has the old order, so new
        // rows belong at the end.
        int k = 0;
        t->add<&ReturnData::rc>(field(k++), "rc");
        t->add<&ReturnData::destHostname>(field(k++), "desthostname");
        t->add<&ReturnData::text2>(field(k++), "text2");
        t->add<&ReturnData::socketPort>(field(k++), "socketport");
        t->add<&ReturnData::cmd>(field(k++), "cmd");
        t->add<&ReturnData::type>(field(k++), "type");
        t->add<&ReturnData::flags>(field(k++), "flags");
        t->add<&ReturnData::timestamp>(field(k++), "timestamp");
        t->add<&ReturnData::messages>(field(k++), "messages");
        t->add<&ReturnData::jobId>(field(k++), "job_id");
        t->add<&ReturnData::holdingSchedd>(field(k++), "holding_schedd");
        return t;
    }();
    return table;
}

namespace wq {

const char* ReturnDataBody::name() const {
    return trans_code_label(TC_RemoteReturnCmd);
}

bool ReturnDataBody::route(BodyRoute& r) {
    // The plain record or one of its kinds that carry a query's records.
    if (!r.item("data", data, 0)) return false;
    // An absent record passes, and the cast lets derived kinds such as QJobReturnData through.
    // Another element type fails but stays in data, so the reader still has to free it, as
    // wait_record does.
    return data == nullptr || dynamic_cast<ReturnData*>(data) != nullptr;
}

ReturnDataOutboundTransaction::ReturnDataOutboundTransaction(ReturnData* data)
    : OutboundTransAction(TC_RemoteReturnCmd, WQ_STREAM_SOCKET), data_(data) {}

ReturnDataOutboundTransaction::~ReturnDataOutboundTransaction() {
    // Gives back the reference that send_cmd_return_data took under the same label.
    if (data_) data_->rel_ref(kRef);
}

void ReturnDataOutboundTransaction::do_command() {
    const char* fn = "virtual void ReturnDataOutboundTransaction::do_command()";
    WqStream* s = stream();
    ReturnDataBody body;
    body.data = data_;
    const int sent = s && data_ ? encode_body(*s, body) : 0;
    // The body only borrowed the record. data_ keeps it, because a resend runs this method again
    // with the same record.
    body.data = nullptr;
    if (!sent) {
        dprintfx(D_ALWAYS, "%s: Cannot send return data to %s.\n", fn, getQueueMachineName().c_str());
        setStatus(0);
        return;
    }
    AckBody ack(-1);
    if (!decode_body(*s, ack)) {
        dprintfx(D_ALWAYS, "%s: No acknowledgement of the return data from %s.\n", fn, getQueueMachineName().c_str());
        setStatus(0);
        return;
    }
    s->skiprecord();
}

int ReturnDataOutboundTransaction::reInit(int) {
    // Counts before comparing: with a limit of 3, the first three calls ask for a resend and the
    // fourth logs and gives up, which makes four attempts with the first one.
    if (++retries_ <= kReturnDataRetries) return REINIT_RESEND;
    dprintfx(D_ALWAYS, "Return data for command %d (result %d) could not be delivered to %s port %d.\n",
             data_ ? data_->cmd : -1, data_ ? data_->rc : 0, data_ ? data_->destHostname.c_str() : "",
             data_ ? data_->socketPort : -1);
    return REINIT_GIVE_UP;
}

int send_cmd_return_data(const RemoteCmdParms& r, int returnType, int dataType, int cmd, int rc, const String& text,
                         const String& jobId) {
    // Checked before anything is allocated, so a command that left no usable address costs
    // nothing. Ports 1 to 65535 pass.
    if (r.origHost.empty() || r.socketPort <= 0 || r.socketPort > 65535) return 0;
    auto* data = new ReturnData;
    // This is the reference the transaction takes over; its destructor drops it.
    data->get_ref(kRef);
    data->rc = rc;
    data->destHostname = r.origHost;
    data->socketPort = r.socketPort;
    data->cmd = cmd;
    data->type = returnType;
    data->flags = dataType;
    data->messages = text;
    data->jobId = jobId;
    data->holdingSchedd = r.localSchedd;
    auto* t = new ReturnDataOutboundTransaction(data);
    // 1 says only that the delivery was queued. A later failure shows up in the log, not here.
    return MachineQueue::sendTo(r.origHost.c_str(), r.socketPort, WQ_STREAM_SOCKET, t, nullptr) ? 1 : 0;
}

// ---- the waiting side ---------------------------------------------------------------

ReturnDataListener::~ReturnDataListener() {
    delete listener_;
}

int ReturnDataListener::listen(const String& address, String* why) {
    // A second call closes the earlier listener first. Port 0 lets the system pick a free one,
    // which port() then reports.
    delete listener_;
    listener_ = Socket::listen_inet(Socket::kTcp, address, 0, 4, why);
    return listener_ ? 0 : -1;
}

int ReturnDataListener::port() const {
    return listener_ ? listener_->local_port() : -1;
}

int ReturnDataListener::wait(int cmd, const String& from, int timeoutMs, ReturnData& out, String* why) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        // The rest is worked out anew each round, so records for other commands do not stretch the
        // wait: with 10000 ms, one that arrives after 4000 leaves about 6000. The steady clock
        // ignores changes of the system time.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
        if (left <= 0) return 0;
        ReturnData* data = nullptr;
        const int got = wait_record(from, static_cast<int>(left), data, why);
        if (got <= 0) return got;
        if (cmd != kAnyCommand && data->cmd != cmd) {
            data->rel_ref("ReturnDataListener");
            continue;
        }
        // Copies base fields only. The lists of a query's answer are not carried over; a caller
        // who wants them uses wait_record.
        out.rc = data->rc;
        out.destHostname = data->destHostname;
        out.socketPort = data->socketPort;
        out.cmd = data->cmd;
        out.type = data->type;
        out.flags = data->flags;
        out.timestamp = data->timestamp;
        out.messages = data->messages;
        out.jobId = data->jobId;
        out.holdingSchedd = data->holdingSchedd;
        data->rel_ref("ReturnDataListener");
        return 1;
    }
}

int ReturnDataListener::wait_record(const String& from, int timeoutMs, ReturnData*& out, String* why) {
    out = nullptr;
    if (!listener_) {
        if (why) *why = "no listener";
        return -1;
    }
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    const long daemonUid = auth_daemon_uid();
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
        if (left <= 0) return 0;
        Socket* c = listener_->accept(static_cast<int>(left));
        if (!c) {
            if (errno == ETIMEDOUT) return 0;
            if (why) *why = "the listener failed";
            return -1;
        }
        // The deadline is tested before each accept; an exchange already begun is bounded by this
        // read timeout instead.
        c->set_timeout(kReadTimeoutMs);
        WqStream s(c);
        PeerIdentity id;
        if (!auth_server_accept(s, c->fd(), false, id)) continue;
        // Only a daemon of the machine the command addressed speaks for it.
        const bool daemon = id.uid == 0 || (daemonUid >= 0 && static_cast<long>(id.uid) == daemonUid);
        // An empty `from` admits any address. When the daemon uid is unknown (negative), only uid
        // 0 passes.
        if (!id.authenticated || !daemon || (!from.empty() && id.address != from)) {
            dprintfx(D_ALWAYS, "Return data from %s (uid %ld) is refused.\n", id.address.c_str(),
                     static_cast<long>(id.uid));
            continue;
        }
        s.decode();
        unsigned flag = 0;
        int version = 0;
        // The low 24 bits hold the code, the upper eight the sending and receiving kinds, so they
        // are masked off before the comparison.
        if (!route_trans_header(s, flag, version) || static_cast<int>(flag & 0x00FFFFFFu) != TC_RemoteReturnCmd)
            continue;
        // Must come before the body is read, so that it is decoded at the sender's level.
        s.set_protocol_level(version);
        ReturnDataBody body;
        const bool read = decode_body(s, body) != 0;
        auto* data = dynamic_cast<ReturnData*>(body.data);
        s.encode();
        AckBody ack(read && data ? 1 : 0);
        encode_body(s, ack);
        // Nothing usable came: free_body disposes of whatever the body holds, and the wait goes on
        // with the next connection.
        if (!data) {
            free_body(body);
            continue;
        }
        // Detached from the body, since the record now goes to the caller with the reference taken
        // next.
        body.data = nullptr;
        data->get_ref("ReturnDataListener");
        out = data;
        return 1;
    }
}

}  // namespace wq
