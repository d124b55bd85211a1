// Who the other clusters are and who a peer of another cluster is: read
// from this cluster's configuration (the cluster stanzas) each time, so
// that a reread takes effect for the next connection.
#include <arpa/inet.h>

#include "KxDaemon.h"
#include "Multicluster.h"
#include "config/WqConfigRecords.h"
#include "util/Machine.h"
#include "util/PeerIdentity.h"

namespace mc {

namespace {

// Yields null for an empty reference as well as for a record of another type, so callers test only
// the result. The pointer is borrowed: keep the RecordRef in a named variable for as long as the
// stanza is used.
const WqClusterStanza* as_cluster(const RecordRef<WqConfig>& r) {
    return dynamic_cast<const WqClusterStanza*>(r.get());
}

// The address a host word of a stanza stands for: a dotted address as it
// is, a configured machine's address, else the word (which then matches no
// peer address).
String address_of(const String& word) {
    // inet_pton returns 1 only for a complete dotted IPv4 address, so a host name goes on to the
    // machine lookup.
    in_addr a{};
    if (inet_pton(AF_INET, word.c_str(), &a) == 1) return word;
    if (WqMachine* m = WqConfigRecords::find_machine(word.c_str()))
        if (!m->address().empty()) return m->address();
    return word;
}

// Compares address text exactly, after resolving each host word anew. An empty list matches
// nothing.
bool lists(const Vector<String>& hosts, const String& address) {
    for (int i = 0; i < hosts.size(); ++i)
        if (address_of(hosts[i]) == address) return true;
    return false;
}

// The first non-default cluster stanza marked local wins; with none, the reference is empty and
// callers must test it.
RecordRef<WqConfig> local_stanza() {
    for (RecordRef<WqConfig>& r : WqConfigRecords::stanzas(StanzaType::Cluster)) {
        const WqClusterStanza* c = as_cluster(r);
        if (c && !c->isDefault() && c->local() != 0) return r;
    }
    return RecordRef<WqConfig>();
}

}  // namespace

String local_cluster() {
    RecordRef<WqConfig> r = local_stanza();
    return r ? r->getMyName() : String();
}

// The name is tried first, so a match by name works even while this daemon's own address is still
// empty.
bool is_me(const String& hostWord) {
    KxDaemon* d = KxDaemon::theKxDaemon;
    if (!d) return false;
    WqMachine* me = d->myMachine();
    if (me && hostWord == me->name()) return true;
    const String& mine = d->myAddress();
    return !mine.empty() && address_of(hostWord) == mine;
}

namespace {

bool my_cluster_lists_me(bool inbound) {
    RecordRef<WqConfig> r = local_stanza();
    const WqClusterStanza* c = as_cluster(r);
    if (!c) return false;
    const Vector<String>& hosts = inbound ? c->inbound_hosts() : c->outbound_hosts();
    for (int i = 0; i < hosts.size(); ++i)
        if (is_me(hosts[i])) return true;
    return false;
}

}  // namespace

bool i_am_outbound() {
    return my_cluster_lists_me(false);
}

bool i_am_inbound() {
    return my_cluster_lists_me(true);
}

// An empty result always comes with a reason in why; on success why is left untouched. With two
// inbound hosts and port 0, both are skipped and the reason ends in "daemon port".
std::vector<Gateway> inbound_gateways(const String& cluster, String& why) {
    std::vector<Gateway> out;
    RecordRef<WqConfig> r = WqConfigRecords::find_stanza(cluster.c_str(), StanzaType::Cluster);
    const WqClusterStanza* c = as_cluster(r);
    if (!c || c->isDefault()) {
        why = String::format("cluster %s is not configured", cluster.c_str());
        return out;
    }
    if (c->local() != 0) {
        why = String::format("cluster %s is this cluster", cluster.c_str());
        return out;
    }
    const int port = c->inbound_schedd_port();
    for (int i = 0; i < c->inbound_hosts().size(); ++i) {
        Gateway g;
        g.host = c->inbound_hosts()[i];
        g.address = address_of(g.host);
        g.port = port;
        if (port > 0) out.push_back(g);
    }
    if (out.empty())
        why = String::format("cluster %s names no inbound schedule daemon%s", cluster.c_str(), port > 0 ? "" : " port");
    return out;
}

String gateway_cluster_of(const PeerIdentity* peer, String& why) {
    if (!peer || !peer->authenticated || peer->address.empty()) {
        why = "the connection did not prove who sent it";
        return String();
    }
    KxDaemon* d = KxDaemon::theKxDaemon;
    const long admin = d ? d->adminUid() : -1;
    // Uid 0 always passes. With an admin uid of 200, 200 passes too and 201 is refused; with a
    // negative one, as when no daemon object exists, only 0 passes.
    if (peer->uid != 0 && (admin < 0 || static_cast<long>(peer->uid) != admin)) {
        why = String::format("uid %d is no daemon's", static_cast<int>(peer->uid));
        return String();
    }
    for (RecordRef<WqConfig>& r : WqConfigRecords::stanzas(StanzaType::Cluster)) {
        const WqClusterStanza* c = as_cluster(r);
        // The local stanza is skipped, so a host listed only there is not taken for a gateway of
        // another cluster.
        if (!c || c->isDefault() || c->local() != 0) continue;
        // The peer is the sending side, hence the outbound list. If two clusters list the same
        // address, the first stanza decides.
        if (lists(c->outbound_hosts(), peer->address)) return c->getMyName();
    }
    why = String::format("%s is no outbound schedule daemon of a configured cluster", peer->address.c_str());
    return String();
}

}  // namespace mc
