// One query sent the way the library sends it, with the record's fields
// chosen by the caller (a claimed user name, say): for the query tests and
// the query benchmark, which talk to a real central manager.
#pragma once

#include <memory>
#include <string>

#include "model/Element.h"
#include "net/Auth.h"
#include "net/Socket.h"
#include "net/TransactionCodes.h"
#include "records/CmdParms.h"
#include "trans/BodiesQuery.h"
#include "trans/TransAction.h"
#include "xdr/WqStream.h"

namespace queryask {

// Sends `parms` as a query of `code` to host:port from `source` and reads
// the whole answer into `answer` (decoded under `answerFlag`); an empty
// text on success, else what failed.
inline std::string ask(const std::string& host, int port, const std::string& source, int code, QueryParms* parms,
                       unsigned answerFlag, wq::QueryAnswerBody& answer) {
    String reason;
    Socket* sock = Socket::connect_inet(host.c_str(), port, source.c_str(), 20000, &reason);
    if (!sock) return std::string("connect: ") + reason.c_str();
    WqStream s(sock);
    if (!wq::auth_client_open(s, false)) return "authentication refused";
    unsigned flag = (3u << 24) | static_cast<unsigned>(code);
    int version = wq::kProtocolVersion;
    s.encode();
    s.set_route_flag(flag);
    wq::QueryRequestBody request(code);
    request.parms = parms;
    if (!wq::route_trans_header(s, flag, version) || !wq::encode_body(s, request)) return "the request was not sent";
    s.set_route_flag(answerFlag);
    if (!wq::decode_body(s, answer)) return "no answer";
    return std::string();
}

}  // namespace queryask
