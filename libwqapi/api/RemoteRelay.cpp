// A record relayed to another cluster and its outcome (RemoteRelay.h).
#include "internal/RemoteRelay.h"

#include <memory>
#include <vector>

#include "api/ApiProcess.h"
#include "api/WqQuery.h"
#include "cluster/BodiesRemoteCmd.h"
#include "cluster/MultiCluster.h"
#include "config/WqConfigRecords.h"
#include "internal/DaemonConnect.h"
#include "net/TransactionCodes.h"
#include "records/CmdParms.h"
#include "records/Credential.h"
#include "records/Machine.h"
#include "trans/BodiesMoveJob.h"
#include "trans/BodiesSchedd.h"
#include "trans/ReturnData.h"
#include "trans/TransAction.h"
#include "xdr/WqStream.h"

namespace wq {

namespace {

// The longest wait for the outcome: the relay tries every inbound schedule
// daemon of the other cluster a few times, and the daemon asked there
// retries too, before the command hears that none answered.
constexpr int kRemoteWaitMs = 180000;

}  // namespace

int relay_to_cluster(CmdParms& parms, RemoteCmdParms& remote, const String& cluster, ReturnData*& got, String& error) {
    got = nullptr;
    ApiProcess* proc = ApiProcess::theApiProcess;
    if (!proc || !mc::enabled()) {
        error = "this cluster works with no other cluster";
        return 0;
    }
    if (!mc::is_remote_cluster(cluster)) {
        error = String::format("%s is not a configured remote cluster", cluster.c_str());
        return 0;
    }
    std::vector<String> relays;
    if (mc::local_outbound_schedds(cluster, relays) != 0 || relays.empty()) {
        error = "this cluster names no outbound schedule daemon";
        return 0;
    }
    const String relay = relays.front();
    WqMachine* m = WqConfigRecords::find_machine(relay.c_str());
    const String relayAddress = m && !m->address().empty() ? m->address() : relay;

    ReturnDataListener waiting;
    String why;
    if (waiting.listen(proc->myAddress(), &why) != 0) {
        error = String::format("cannot wait for the outcome: %s", why.c_str());
        return 0;
    }
    std::unique_ptr<WqStream> stream(connect_daemon(WQ_SCHEDD, m ? m->name().c_str() : relay.c_str(), error));
    if (!stream) return 0;
    WqStream& s = *stream;
    std::unique_ptr<Credential> self(Credential::fromProcess());
    parms.text = self ? self->uname() : String();
    remote.localCluster = mc::local_cluster();
    remote.remoteCluster = cluster;
    remote.origHost = proc->myAddress().empty() ? proc->hostName() : proc->myAddress();
    remote.socketPort = waiting.port();

    unsigned flag = (2u << 24) | static_cast<unsigned>(TC_RemoteCmd);
    int version = kProtocolVersion;
    s.encode();
    s.set_route_flag(flag);
    RemoteCmdBody body(TC_RemoteCmd);
    body.parms = &parms;
    body.remote = &remote;
    const bool sent = route_trans_header(s, flag, version) && encode_body(s, body);
    body.parms = nullptr;
    body.remote = nullptr;
    if (!sent) {
        error = "the request could not be sent";
        return 0;
    }
    AckBody answer(-1);
    if (!decode_body(s, answer)) {
        error = "the schedule daemon did not answer";
        return 0;
    }
    unsigned none = 0;
    s.encode();
    if (route_trans_header(s, none, version)) s.endofrecord(true);
    stream.reset();
    if (answer.value != 0) {
        error = String::format("the schedule daemon answered %d", answer.value);
        return 0;
    }
    const int heard = waiting.wait_record(relayAddress, kRemoteWaitMs, got, &why);
    if (heard <= 0) {
        error = heard < 0 ? String::format("cannot wait for the outcome: %s", why.c_str())
                          : String::format("no outcome came from cluster %s within %d seconds", cluster.c_str(),
                                           kRemoteWaitMs / 1000);
        return 0;
    }
    return 1;
}

}  // namespace wq
