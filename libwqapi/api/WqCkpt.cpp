// The checkpoint call (api/WqCkpt.h): a listener of its own for the
// outcome, the order to the step's schedule daemon, then the one update
// that tells what came of it.
#include "api/WqCkpt.h"

#include <time.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include "api/ApiProcess.h"
#include "api/WqCommand.h"
#include "api/WqError.h"
#include "api/WqQuery.h"
#include "cluster/MultiCluster.h"
#include "config/WqConfigRecords.h"
#include "internal/DaemonConnect.h"
#include "log/Debug.h"
#include "net/Auth.h"
#include "net/Socket.h"
#include "net/TransactionCodes.h"
#include "records/CkptParms.h"
#include "records/Credential.h"
#include "trans/BodiesCmAdmin.h"
#include "trans/BodiesSchedd.h"
#include "trans/BodiesUserCommand.h"
#include "trans/TransAction.h"
#include "xdr/WqStream.h"

namespace {

// The schedule daemon's host of a step id "host.job.step": what is left
// without the two numbers; empty when the id is not of that form.
String step_host(const String& id) {
    // Works from the right, so dots inside the host name survive: "node1.4.0" loses "0", then "4",
    // and leaves "node1", while "a.b.4.0" leaves "a.b".
    std::string s = id.c_str();
    for (int i = 0; i < 2; ++i) {
        const size_t dot = s.rfind('.');
        // Refuses an id with too few dots, one with nothing before the dot and one with nothing
        // after it, so neither an empty host nor an empty number gets through.
        if (dot == std::string::npos || dot == 0 || dot + 1 == s.size()) return String();
        for (size_t k = dot + 1; k < s.size(); ++k)
            if (s[k] < '0' || s[k] > '9') return String();
        s.resize(dot);
    }
    return String(s.c_str());
}

// The uid counts only once the peer is authenticated. The sign test keeps a negative daemon uid,
// which stands for no usable one, from matching a peer.
bool from_daemon(const PeerIdentity& id) {
    return id.authenticated && (id.uid == 0 || (wq::auth_daemon_uid() >= 0 && id.uid == wq::auth_daemon_uid()));
}

// One outcome from the listener by the deadline: 1 read into `r`, 0 none.
int wait_outcome(Socket& listener, const String& stepId, time_t deadline, WqCkptResult& r) {
    // A connection that is not the awaited outcome is dropped and the loop listens again. The
    // remaining time is worked out anew on each pass, so stray connections do not restart the
    // wait.
    for (;;) {
        const time_t now = time(nullptr);
        if (now >= deadline) return 0;
        std::unique_ptr<Socket> c(listener.accept(static_cast<int>(deadline - now) * 1000));
        if (!c) return 0;
        c->set_timeout(30000);
        Socket* raw = c.release();
        WqStream s(raw);
        PeerIdentity id;
        if (!wq::auth_server_accept(s, raw->fd(), false, id) || !from_daemon(id)) continue;
        s.decode();
        unsigned flag = 0;
        int version = 0;
        if (!wq::route_trans_header(s, flag, version)) continue;
        // The low 24 bits of the flag carry the transaction code; the byte above them is used for
        // the receiver, as where the order is sent in wq_ckpt.
        if (static_cast<int>(flag & 0x00FFFFFFu) != wq::TC_CkptUpdate) continue;
        wq::CkptUpdateBody body;
        if (!wq::decode_body(s, body)) {
            wq::free_body(body);
            continue;
        }
        auto* u = dynamic_cast<CkptUpdateData*>(body.update);
        // REQUEST and START tell of progress, not of an outcome, so they are read and passed over.
        // The step id is compared too, since another step's update must not end this wait.
        const bool mine =
            u && u->stepId == stepId && u->event != CkptUpdateData::REQUEST && u->event != CkptUpdateData::START;
        if (mine) {
            r.event = u->event;
            r.returnCode = u->returnCode;
            r.startTime = u->startTime;
            r.endTime = u->endTime;
            r.message = u->message;
        }
        // The fields are copied out before this point because u points into the body and must not
        // be used after it is freed.
        wq::free_body(body);
        if (mine) return 1;
    }
}

// The cluster WQ_CLUSTER_LIST names when it is another one, else empty.
String other_cluster() {
    // Naming the local cluster counts as naming none, so the order then goes directly to the
    // step's daemon. If no cluster record is found, the name is returned as it stands.
    const char* env = getenv("WQ_CLUSTER_LIST");
    if (env == nullptr || *env == '\0') return String();
    RecordRef<WqCluster> c = WqConfigRecords::cluster();
    if (c && std::strcmp(c->cluster_name().c_str(), env) == 0) return String();
    return String(env);
}

// The order for a step of another cluster: relayed by an outbound schedule
// daemon of this one, its outcome coming back as return data.
int ckpt_elsewhere(const String& cluster, const String& id, int type, int waitSeconds, WqCkptResult& r) {
    WqCommand relay("wqckpt", wq::TC_CkptOrder);
    constexpr int kLongestWait = 24 * 3600;
    // The limit is applied before the change to milliseconds: 24 hours make 86,400,000, which fits
    // an int, while an unbounded number of seconds could overflow it.
    relay.setRemoteWait((waitSeconds < kLongestWait ? waitSeconds : kLongestWait) * 1000);
    auto* order = new CkptParms(wq::TC_CkptOrder);
    // This reference is held across the send and given back by rel_ref below; the order is not
    // touched after that.
    order->get_ref("wq_ckpt");
    order->stepId = id;
    order->type = type;
    order->option = 1;  // the call waits for the checkpoint's outcome
    const int sent = relay.sendRemoteCommand(order, cluster.c_str());
    order->rel_ref("wq_ckpt");
    if (sent != WqCommand::SENT) {
        r.message = relay.error().empty() ? String::format("the order did not reach cluster %s", cluster.c_str())
                                          : relay.error();
        // sendRemoteCommand returns NOT_SENT both for a failed send and for a wait that ran out,
        // so its error text is what tells them apart. The words searched for here must stay the
        // same as in the message built there.
        return relay.error().find("no outcome came") >= 0 ? WQ_CKPT_NO_ANSWER : WQ_CKPT_NOT_SENT;
    }
    r.message = relay.returnText();
    // No checkpoint update is decoded on this path, so the event is filled in by hand for a good
    // end. On failure it keeps its -1, and the message carries the reason.
    if (relay.returnFlags() == 0) {
        r.event = CkptUpdateData::END;
        return WQ_CKPT_DONE;
    }
    return WQ_CKPT_FAILED;
}

}  // namespace

int wq_ckpt(const char* stepId, int type, int waitSeconds, WqCkptResult* result) {
    WqCkptResult local;
    WqCkptResult& r = result ? *result : local;
    // Clears what an earlier call may have left in the caller's structure, so that event stays -1
    // unless this call learns of an outcome.
    r = WqCkptResult();
    const String id = stepId ? stepId : "";
    const String host = step_host(id);
    if (host.empty() || waitSeconds < 1) {
        r.message = "not a job step identifier";
        return WQ_CKPT_BAD_ARGUMENT;
    }
    ApiProcess* proc = nullptr;
    try {
        proc = ApiProcess::create(1);
    } catch (WqError* e) {
        // The error is thrown as a pointer, so it is deleted here once its meaning is in the
        // message.
        r.message = "the configuration cannot be read";
        delete e;
        return WQ_CKPT_NOT_SENT;
    }
    const String elsewhere = other_cluster();
    // Decided before a listener is opened, because the relayed order waits on a listener of its
    // own inside sendRemoteCommand.
    if (!elsewhere.empty()) return ckpt_elsewhere(elsewhere, id, type, waitSeconds, r);
    String why;
    // Must be open before the order goes out: its port travels in the order, and the daemon may
    // connect with the outcome while this call is still finishing the first conversation.
    std::unique_ptr<Socket> listener(Socket::listen_inet(Socket::kTcp, proc->myAddress(), 0, 4, &why));
    if (!listener) {
        r.message = String::format("no port to wait on: %s", why.c_str());
        return WQ_CKPT_NOT_SENT;
    }
    std::unique_ptr<WqStream> stream(wq::connect_daemon(WQ_SCHEDD, host.c_str(), why));
    if (!stream) {
        r.message = why;
        return WQ_CKPT_NOT_SENT;
    }
    auto* order = new CkptParms(wq::TC_CkptOrder);
    order->get_ref("wq_ckpt");
    std::unique_ptr<Credential> self(Credential::fromProcess());
    order->text = self ? self->uname() : String();
    order->stepId = id;
    order->replyPort = listener->local_port();
    order->type = type;
    WqStream& s = *stream;
    unsigned flag = (2u << 24) | static_cast<unsigned>(wq::TC_CkptOrder);
    int version = wq::kProtocolVersion;
    s.encode();
    s.set_route_flag(flag);
    wq::UserCommandBody body(wq::TC_CkptOrder);
    body.parms = order;
    const bool sent = wq::route_trans_header(s, flag, version) && wq::encode_body(s, body);
    // The body lives to the end of the function, so it is detached from the order before the
    // reference is given up.
    body.parms = nullptr;
    order->rel_ref("wq_ckpt");
    wq::AckBody answer;
    // For this order an answer of 1 means taken, unlike the commands sent by WqCommand, where 0 is
    // success.
    if (!sent || !wq::decode_body(s, answer) || answer.value != 1) {
        r.message = "the schedule daemon did not take the order";
        return WQ_CKPT_NOT_SENT;
    }
    unsigned none = 0;
    // A header with a zero flag ends the conversation. The stream is then closed, so the daemon's
    // connection is not held open during a wait that may last long.
    s.encode();
    if (wq::route_trans_header(s, none, version)) s.endofrecord(true);
    stream.reset();
    // The wait is counted from here, after the acknowledgement, so time spent connecting and
    // sending does not shorten it.
    if (!wait_outcome(*listener, id, time(nullptr) + waitSeconds, r)) {
        r.message = "no outcome of the checkpoint came in time";
        return WQ_CKPT_NO_ANSWER;
    }
    // An END with a non-zero return code, like any other event wait_outcome lets through, falls to
    // the last line and is reported as failed.
    if (r.event == CkptUpdateData::START_FAIL) return WQ_CKPT_NOT_STARTED;
    if (r.event == CkptUpdateData::END && r.returnCode == 0) return WQ_CKPT_DONE;
    return WQ_CKPT_FAILED;
}
