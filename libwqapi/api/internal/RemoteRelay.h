// A command's record given for another cluster: sent as RemoteCmd (135) to
// an outbound schedule daemon of this cluster, which relays it; the
// command then waits for the return data the other cluster sends back
// through that daemon. Shared by the query objects.
#pragma once

#include "base/String.h"

class CmdParms;
class RemoteCmdParms;
class ReturnData;

namespace wq {

// Sends `parms` with `remote` (its cluster, host and port filled in here)
// and waits for the outcome: 1 with the record in `got` (one reference for
// the caller); 0 with the reason in `error`.
int relay_to_cluster(CmdParms& parms, RemoteCmdParms& remote, const String& cluster, ReturnData*& got, String& error);

}  // namespace wq
