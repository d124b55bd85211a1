// Commands between clusters over TLS: one exchange with another cluster's
// schedule daemon, the return data sent back to the relaying one, and the
// delivery of return data to the command that waits for them.
#pragma once

#include "base/String.h"
#include "trans/BodiesRelay.h"
#include "trans/TransBody.h"

class Element;
class ReturnData;
class WqStream;

namespace wq {

// One exchange with a schedule daemon of another cluster over TLS: connects
// to `host` (a host word of `cluster`'s stanza) at the cluster's schedule
// daemon port from this process's address, proves this cluster's key and
// checks `cluster`'s, sends transaction `code` with `request` and reads
// `answer`. 1 when the answer was read; 0 with the reason in `why` (no SSL
// security environment, no connection, a failed handshake or exchange).
int exchange_with_cluster(const String& cluster, const String& host, int code, TransBody& request, TransBody& answer,
                          String* why);

// Sends one return data record (its own reference stays the caller's) to
// schedule daemon `schedd` of cluster `cluster` as RemoteReturn (136), which
// passes it on to the waiting command. Only a schedule daemon that the
// cluster's stanza names is sent to: another name gives 0 with the reason.
// 1 when that daemon answered that it took the record.
int send_return_data_to_cluster(ReturnData& data, const String& cluster, const String& schedd, String* why);

// Delivers one return data record to the command that waits at its
// `desthostname` and `socketport`, whose process must prove to run as
// `commandUid` (the user whose command this daemon took) or as a daemon. 1
// when the command answered that it took the record.
int deliver_return_data(ReturnData& data, long commandUid, String* why);

}  // namespace wq
