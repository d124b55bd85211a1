// Who the other clusters are and who a peer of another cluster is: read
// from this cluster's configuration (the cluster stanzas) each time, so
// that a reread takes effect for the next connection.
#include <arpa/inet.h>

#include <memory>

#include "cluster/MultiCluster.h"
#include "config/ConfigSnapshot.h"
#include "config/SettingSource.h"
#include "config/WqConfigRecords.h"
#include "core/KxDaemon.h"
#include "multicluster/Multicluster.h"
#include "net/PeerIdentity.h"
#include "net/SslSecurity.h"
#include "net/Tls.h"
#include "records/Machine.h"
#include "trans/MachineQueue.h"

namespace mc {

namespace {

// Reads the cluster stanzas of the current configuration to say who this cluster is, which
// gateways the others name, and which remote cluster a connection's peer speaks for. Each query
// looks its stanza up anew and holds it in a RecordRef while it reads the host lists, so the raw
// pointer taken from that reference must not outlive it. Host words become addresses in one place,
// which serves both the test for this machine and the gateway lists. A gateway from such a list is
// then turned into a TLS queue.
const WqClusterStanza* as_cluster(const RecordRef<WqConfig>& r) {
    return dynamic_cast<const WqClusterStanza*>(r.get());
}

// The address a host word of a stanza stands for: a dotted address as it
// is, a configured machine's address, else the word (which then matches no
// peer address).
String address_of(const String& word) {
    in_addr a{};
    if (inet_pton(AF_INET, word.c_str(), &a) == 1) return word;
    // A machine configured without an address falls through to the bare word, as an unknown one
    // does.
    if (WqMachine* m = WqConfigRecords::find_machine(word.c_str()))
        if (!m->address().empty()) return m->address();
    return word;
}

RecordRef<WqConfig> local_stanza() {
    for (RecordRef<WqConfig>& r : WqConfigRecords::stanzas(StanzaType::Cluster)) {
        const WqClusterStanza* c = as_cluster(r);
        // The first match wins, and the default stanza is passed over even when it carries the
        // local mark.
        if (c && !c->isDefault() && c->local() != 0) return r;
    }
    return RecordRef<WqConfig>();
}

}  // namespace

String local_cluster() {
    RecordRef<WqConfig> r = local_stanza();
    return r ? r->getMyName() : String();
}

bool is_me(const String& hostWord) {
    KxDaemon* d = KxDaemon::theKxDaemon;
    if (!d) return false;
    WqMachine* me = d->myMachine();
    // The name is compared first, so a match by name works even while this daemon's own address is
    // still empty.
    if (me && hostWord == me->name()) return true;
    const String& mine = d->myAddress();
    // Without the emptiness test, an unset address would equal any host word that resolves to an
    // empty string.
    return !mine.empty() && address_of(hostWord) == mine;
}

namespace {

bool my_cluster_lists_me(bool inbound) {
    RecordRef<WqConfig> r = local_stanza();
    const WqClusterStanza* c = as_cluster(r);
    // With no local stanza the cast yields null, so this daemon counts as neither inbound nor
    // outbound.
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

std::vector<Gateway> inbound_gateways(const String& cluster, String& why) {
    return gateways(cluster, why, false);
}

std::vector<Gateway> gateways(const String& cluster, String& why, bool withOutbound) {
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
    if (!wq::mc::uses_ssl(cluster)) {
        why = String::format(
            "cluster %s does not use SSL (multicluster_security); jobs travel between clusters over TLS only",
            cluster.c_str());
        return out;
    }
    const int port = wq::mc::schedd_port(cluster);
    auto add = [&](const Vector<String>& hosts) {
        // A port of zero or less adds no host at all; the list then stays empty and the reason
        // below mentions the port.
        for (int i = 0; i < hosts.size() && port > 0; ++i) {
            Gateway g;
            g.cluster = cluster;
            g.host = hosts[i];
            g.address = address_of(g.host);
            g.port = port;
            bool seen = false;
            // Duplicates are judged by resolved address, not by word, and the first one keeps its
            // place: inbound A, B and outbound B, C give A, B, C. Inbound hosts therefore stay
            // ahead of the outbound ones.
            for (const Gateway& o : out) seen = seen || o.address == g.address;
            if (!seen) out.push_back(g);
        }
    };
    add(c->inbound_hosts());
    if (withOutbound) add(c->outbound_hosts());
    if (out.empty())
        why = String::format("cluster %s names no inbound schedule daemon%s", cluster.c_str(),
                             port > 0 ? "" : " or no secure_schedd_port");
    return out;
}

MachineQueue* peer_queue(const Gateway& g) {
    MachineQueue* q = MachineQueue::forTarget(g.address.c_str(), g.port, WQ_STREAM_SOCKET);
    if (!q) return nullptr;
    KxDaemon::paceQueue(q, wq::setting::SCHEDD_CLUSTER_RETRY_DELAY);
    // The connector captures its own copy of the name, since it may run after the caller's gateway
    // is gone.
    const String cluster = g.cluster;
    q->setConnector(
        [cluster](const String& address, int port, const String& local, int timeoutMs, String* why) -> FileDesc* {
            // The keys as they are now: a reread that changed them holds for
            // the next connection.
            KxDaemon* d = KxDaemon::theKxDaemon;
            std::shared_ptr<SslSecurity> sec = d ? d->sslSecurity() : nullptr;
            // The shared pointer keeps this context alive through the connect, even if the daemon
            // switches to another meanwhile.
            std::shared_ptr<const wq::tls::Context> ctx = sec ? sec->context() : nullptr;
            if (!ctx) {
                if (why) *why = "this schedule daemon has no SSL security environment";
                return nullptr;
            }
            return wq::tls::connect_cluster(ctx, address, port, local, cluster, timeoutMs, why);
        });
    return q;
}

String gateway_cluster_of(const PeerIdentity* peer, String& why) {
    if (!peer || !peer->authenticated || peer->address.empty()) {
        why = "the connection did not prove who sent it";
        return String();
    }
    if (peer->method != PeerIdentity::kTls || peer->cluster.empty()) {
        why = "it did not come over TLS with the key of a configured cluster";
        return String();
    }
    // The listener matched the key's cluster and the address when the
    // connection came; the configuration may have been read again since.
    if (!wq::mc::is_remote_cluster(peer->cluster)) {
        why = String::format("cluster %s is no configured remote cluster", peer->cluster.c_str());
        return String();
    }
    // Holding the cluster's key is not enough: a host listed only as inbound is turned away here.
    if (!peer->outbound_host) {
        why = String::format("%s is no outbound schedule daemon of cluster %s", peer->address.c_str(),
                             peer->cluster.c_str());
        return String();
    }
    return peer->cluster;
}

String exit_program(SettingKey<SettingType::String> key) {
    KxDaemon* d = KxDaemon::theKxDaemon;
    if (!d) return String();
    const SettingSource* m = d->machineSettings();
    // Presence decides, not content: a machine setting that is present but empty still hides the
    // cluster's program.
    if (m && m->has(key)) return m->getString(key);
    // Holding the snapshot keeps the configuration in place while the string is read from it.
    std::shared_ptr<const ConfigSnapshot> cfg = d->theConfig();
    return cfg ? cfg->cluster().getString(key) : String();
}

}  // namespace mc
