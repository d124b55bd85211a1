// Queries given in another cluster, answered here (the inbound schedule
// daemon of the queried cluster), and the multicluster query (141).
//
// A relayed query (a QueryParms record under ScheddRemoteCmd 142, whose
// remote part names the query's code) goes on as the query it is: the job
// query (31) to the central manager, or to the schedule daemon of the host
// it names; the cluster (18), machine (32) and class (119) queries to the
// central manager; the multicluster query (141) to the schedule daemon of
// the host it names (this one when it names none). The answer's records go
// back as return data (trans/QueryReturnData.h) to the relaying schedule
// daemon of the command's cluster, which passes them on to the command.
// A job query with the why-not-started flag runs this machine's query
// command with -s for the named jobs and steps, as the administrator, and
// its output goes back as text.
//
// The multicluster query (141) from a command or a daemon: the count of
// cluster stanzas (this cluster's own first, then every other cluster it
// names) in one record, then the stanzas in a record of their own, which
// is sent empty when the count is 0 (this cluster works with no other).
#pragma once

#include <vector>

#include "base/String.h"
#include "trans/TransAction.h"

class QueryParms;
class RemoteCmdParms;
class ReturnData;
class WqClusterStanza;
class WqStream;

namespace remotequery {

// Takes over both records: the relayed query, mapped to this cluster's
// user, and where its command waits.
void dispatch(QueryParms* parms, RemoteCmdParms* remote);

// The one-line route of a relayed command, for the head of its messages.
String debug_header(const RemoteCmdParms& r);

// Sends `data` (the caller's reference stays the caller's) back to the
// relaying schedule daemon that `r` names; retried on a thread of its own.
void send_back(ReturnData& data, const RemoteCmdParms& r);

// This schedule daemon's answer to the multicluster query: its cluster
// stanzas, each with one reference for the caller (empty when this
// cluster works with no other).
void mcluster_records(std::vector<WqClusterStanza*>& out);
// Writes that answer on `s`. 1 when it went.
int write_mcluster_answer(WqStream& s);

}  // namespace remotequery
