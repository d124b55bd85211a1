// Commands between clusters and their return data over TLS
// (cluster/BodiesRemoteCmd.h).
#include "cluster/BodiesRemoteCmd.h"

#include <memory>
#include <vector>

#include "cluster/MultiCluster.h"
#include "fwork/NetProcess.h"
#include "log/Debug.h"
#include "model/WqRecordNumbers.h"
#include "net/Auth.h"
#include "net/Socket.h"
#include "net/SslSecurity.h"
#include "net/Tls.h"
#include "net/TransactionCodes.h"
#include "trans/BodiesSchedd.h"
#include "trans/ReturnData.h"
#include "trans/TransAction.h"
#include "xdr/WqStream.h"

namespace wq {

namespace {

// A connection to another cluster's schedule daemon: the handshake and one
// exchange stay well under the sender's retry pauses.
constexpr int kConnectTimeoutMs = 15000;

}  // namespace

// Works through security context, port, connection, request and answer in that order, and the
// first step that fails ends the call with its own reason. Local conditions come first, so no
// connection is opened that could not be used.
int exchange_with_cluster(const String& cluster, const String& host, int code, TransBody& request, TransBody& answer,
                          String* why) {
    NetProcess* p = NetProcess::theNetProcess;
    std::shared_ptr<SslSecurity> security = p ? p->sslSecurity() : nullptr;
    std::shared_ptr<const tls::Context> ctx = security ? security->context() : nullptr;
    // No process object, no security object and no context all end up as a null ctx, so this one
    // test covers the three.
    if (!ctx) {
        if (why) *why = "no SSL security environment";
        return 0;
    }
    const int port = mc::schedd_port(cluster);
    // Also catches the -1 that schedd_port gives for a cluster that is not configured.
    if (port <= 0) {
        if (why) *why = String::format("cluster %s names no schedule daemon port", cluster.c_str());
        return 0;
    }
    const String source = WqNetProcess::theWqNetProcess ? WqNetProcess::theWqNetProcess->myAddress() : String();
    tls::TlsDesc* t = tls::connect_cluster(ctx, host, port, source, cluster, kConnectTimeoutMs, why);
    if (!t) return 0;
    WqStream s(t);  // owns the connection
    unsigned flag = static_cast<unsigned>(code);
    int version = kProtocolVersion;
    s.encode();
    s.set_route_flag(flag);
    const char* failed = nullptr;
    // A header that fails leaves failed null, which is why the message falls back to "header". The
    // body is not attempted after that.
    if (!route_trans_header(s, flag, version) || !encode_body(s, request, &failed)) {
        if (why) *why = String::format("the request could not be sent (%s)", failed ? failed : "header");
        return 0;
    }
    s.decode();
    if (!decode_body(s, answer, &failed)) {
        if (why) *why = String::format("no answer (%s)", failed ? failed : "record");
        return 0;
    }
    // The end of the conversation.
    unsigned none = 0;
    // A header with flag 0 closes the exchange. Its failure is not reported, because the answer
    // has already been read and the result stands.
    s.encode();
    if (route_trans_header(s, none, version)) s.endofrecord(true);
    return 1;
}

int send_return_data_to_cluster(ReturnData& data, const String& cluster, const String& schedd, String* why) {
    std::vector<String> schedds;
    bool named = false;
    // A name that is unknown or that of the local cluster gives -1 here, leaves named false and so
    // ends in the refusal below. The comparison is exact, including case.
    if (mc::remote_schedds(cluster, schedds) == 0)
        for (const String& s : schedds) named = named || s == schedd;
    if (!named) {
        if (why) *why = String::format("%s is no schedule daemon of cluster %s", schedd.c_str(), cluster.c_str());
        return 0;
    }
    ReturnDataBody body;
    body.data = &data;
    // Starts at 0, so that only an answer actually read can make it 1.
    AckBody ack(0);
    const int done = exchange_with_cluster(cluster, schedd, TC_RemoteReturnCmd, body, ack, why);
    // The body merely borrows the caller's record, so the pointer is taken back whether or not the
    // exchange worked.
    body.data = nullptr;
    // A completed exchange can still carry a refusal. If the exchange itself failed, the reason it
    // left in why is kept.
    if (done && ack.value != 1) {
        if (why) *why = String::format("the schedule daemon answered %d", ack.value);
        return 0;
    }
    return done;
}

int deliver_return_data(ReturnData& data, long commandUid, String* why) {
    if (data.destHostname.empty() || data.socketPort <= 0 || data.socketPort > 65535) {
        if (why) *why = "the record names no command to deliver to";
        return 0;
    }
    const String source = WqNetProcess::theWqNetProcess ? WqNetProcess::theWqNetProcess->myAddress() : String();
    Socket* sock = Socket::connect_inet(data.destHostname, data.socketPort, source, kConnectTimeoutMs, why);
    if (!sock) return 0;
    WqStream s(sock);  // owns the socket
    // The accepted user id applies to this one opening. It is set back to -1 before the result is
    // tested, so the failure path cannot leave it in force for a later connection.
    auth_trust_server_uid(commandUid);
    const int opened = auth_client_open_to(s, false, kAnyServer, why);
    auth_trust_server_uid(-1);
    if (!opened) return 0;
    unsigned flag = static_cast<unsigned>(TC_RemoteReturnCmd);
    int version = kProtocolVersion;
    s.encode();
    s.set_route_flag(flag);
    ReturnDataBody body;
    body.data = &data;
    const bool sent = route_trans_header(s, flag, version) && encode_body(s, body);
    body.data = nullptr;
    if (!sent) {
        if (why) *why = "the record could not be sent";
        return 0;
    }
    s.decode();
    AckBody ack(0);
    // An answer that cannot be read and one other than 1 count the same: the record was not taken.
    if (!decode_body(s, ack) || ack.value != 1) {
        if (why) *why = "the command did not take the record";
        return 0;
    }
    return 1;
}

}  // namespace wq
