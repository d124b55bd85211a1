// The multicluster configuration as the relay between clusters reads it.
//
// Every cluster has a stanza of type cluster in the administration file;
// the one with "local = true" is this cluster. A stanza names that
// cluster's own schedule daemons: inbound_hosts receive jobs and commands
// from other clusters, outbound_hosts send to other clusters. So the
// stanza of cluster X says where to send X a job (X's inbound hosts) and
// which peers may talk to this cluster on X's behalf (X's inbound and
// outbound hosts, proved by X's key in the TLS handshake). The include and
// exclude lists of users, groups and classes of a stanza say what may
// travel to or come from that cluster.
//
// Multicluster work is on when the configuration has a local cluster stanza
// and it has not been switched off (a schedule daemon switches it off for
// its process when its SSL set-up fails).
#pragma once

#include <vector>

#include "base/String.h"

namespace wq::mc {

// ---- the switch
// On when the current configuration names a local cluster and the process
// has not switched multicluster work off.
bool enabled();
// Switches multicluster work off for this process (or on again: a new
// configuration read that sets SSL up again).
void set_switched_off(bool off);
bool switched_off();

// ---- clusters
// The local cluster's name; empty when the configuration names none.
String local_cluster();
// Whether `name` is the local cluster (exactly; cluster names keep case).
bool is_local_cluster(const String& name);
// Whether a cluster stanza `name` exists that is not the local one.
bool is_remote_cluster(const String& name);
// Whether the stanza of `cluster` (the local one when empty) asks for SSL
// (multicluster_security = SSL).
bool uses_ssl(const String& cluster);
// The port to send to `cluster` on: its secure_schedd_port under SSL, else
// its inbound_schedd_port; -1 when there is no such cluster.
int schedd_port(const String& cluster);
// The local stanza's key directory and cipher list (ssl_library_path,
// ssl_cipher_list); empty when none.
String key_directory();
String cipher_list();

// ---- roles of a machine of this cluster
// Whether the machine `machine` (a configured machine name) is one of the
// local cluster's inbound (outbound) schedule daemons. `cluster`, when not
// empty, must be a configured remote cluster.
bool am_inbound(const String& machine, const String& cluster);
bool am_outbound(const String& machine, const String& cluster);

// ---- schedule daemon lists, in the order to try: 0 and a non-empty list,
// else -1 (no such cluster, or it names none).
// The inbound schedule daemons of remote cluster `cluster` (where to send).
int remote_inbound_schedds(const String& cluster, std::vector<String>& out);
// The local outbound schedule daemons (that send to `cluster`).
int local_outbound_schedds(const String& cluster, std::vector<String>& out);
// Every schedule daemon of remote cluster `cluster`: its inbound ones, then
// its outbound ones not named before (mail for its users).
int remote_schedds(const String& cluster, std::vector<String>& out);

// ---- include and exclude tests of cluster `cluster`'s stanza: 0 allows;
// otherwise 1 with the reason in `why`. A name in the exclude list is
// refused; a non-empty include list refuses every name it lacks.
int check_user(const String& cluster, const String& user, String* why);
int check_group(const String& cluster, const String& group, String* why);
int check_class(const String& cluster, const String& className, String* why);

// Exposed for tests: the include/exclude rule over two lists.
int include_exclude(const std::vector<String>& include, const std::vector<String>& exclude, const String& name,
                    const char* what, const String& cluster, String* why);

}  // namespace wq::mc
