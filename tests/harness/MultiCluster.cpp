/*
 * Sets up several clusters on one host and makes them known to each other as members of a
 * multicluster. The constructor checks the spec, fills in default gateways, creates the clusters
 * in the order of the members, and then has their files written with a stanza for every member.
 * `spec_.members` and `clusters_` run in parallel, so an index means the same member in both, and
 * the lookups by name depend on that. With SSL on, the key files are made and exchanged before the
 * stanzas that refer to them are written.
 */
#include "MultiCluster.h"

#include <filesystem>
#include <set>
#include <stdexcept>

#include "net/Tls.h"

namespace wqtest {

// Names are not checked here; an empty or repeated one is found by the MultiCluster constructor.
MemberSpec& MultiClusterSpec::member(std::string name) {
    members.push_back(MemberSpec{});
    members.back().name = std::move(name);
    return members.back();
}

namespace {

std::string join(const std::vector<std::string>& words) {
    std::string t;
    for (const std::string& w : words) t += (t.empty() ? "" : " ") + w;
    return t;
}

}  // namespace

MultiCluster::MultiCluster(MultiClusterSpec spec, ClusterOptions options) : spec_(std::move(spec)) {
    // The members share one host: a name or address used twice would make
    // one cluster's daemon answer for another's.
    std::set<std::string> names, addresses, machines;
    // The three sets span all members, so a clash is found between clusters as well as within one.
    // insert() reports a value already present through `second`, which makes the test and the
    // recording one step.
    for (MemberSpec& m : spec_.members) {
        if (m.name.empty() || !names.insert(m.name).second) {
            error_ = "cluster name \"" + m.name + "\" is empty or used twice";
            return;
        }
        if (m.spec.machines.empty()) {
            error_ = "cluster " + m.name + " has no machine";
            return;
        }
        for (const MachineSpec& ms : m.spec.machines) {
            if (!machines.insert(ms.name).second || !addresses.insert(ms.address).second) {
                error_ = "machine " + ms.name + " (" + ms.address + ") of cluster " + m.name +
                         " has the name or address of another machine";
                return;
            }
        }
        // The first machine serves as gateway when none is named; the check above ensures there is
        // one. This must be settled before writeFiles, which builds the host lists from it.
        if (m.gateways.empty()) m.gateways.push_back(m.spec.machines.front().name);
        for (const std::string& g : m.gateways)
            if (!m.spec.find(g)) {
                error_ = "gateway " + g + " is not a machine of cluster " + m.name;
                return;
            }
    }
    for (const MemberSpec& m : spec_.members) {
        // Creation stops at the first failure, which leaves `clusters_` shorter than the list of
        // members.
        clusters_.push_back(std::make_unique<Cluster>(m.spec, options));
        if (!clusters_.back()->ok()) {
            error_ = "cluster " + m.name + ": " + clusters_.back()->error();
            return;
        }
    }
    std::string why;
    // Runs only after every cluster exists, because each one's stanzas contain the ports of all
    // the others.
    if (!writeFiles(&why)) error_ = why;
}

MultiCluster::~MultiCluster() {
    while (!clusters_.empty()) clusters_.pop_back();
}

Cluster& MultiCluster::operator[](const std::string& name) {
    // The second bound covers a construction that stopped early: a member whose cluster was never
    // created throws like an unknown name.
    for (size_t i = 0; i < spec_.members.size() && i < clusters_.size(); ++i)
        if (spec_.members[i].name == name) return *clusters_[i];
    throw std::out_of_range("no cluster " + name);
}

const MemberSpec& MultiCluster::member(const std::string& name) const {
    for (const MemberSpec& m : spec_.members)
        if (m.name == name) return m;
    throw std::out_of_range("no cluster " + name);
}

// The word is the machine's address, not its name. Throws when either the member or the machine is
// unknown.
std::string MultiCluster::hostWord(const std::string& member, const std::string& machine) const {
    for (const MemberSpec& m : spec_.members)
        if (m.name == member)
            for (const MachineSpec& ms : m.spec.machines)
                if (ms.name == machine) return ms.address;
    throw std::out_of_range("no machine " + machine + " in cluster " + member);
}

std::string MultiCluster::keyDir(const std::string& member) {
    return (*this)[member].dir() + "/cluster_keys";
}

int MultiCluster::securePort(const std::string& member) {
    // No separate port is set aside for this: the number is the one the cluster holds for its
    // master's datagram port.
    return (*this)[member].port(Port::MasterDgram);
}

bool MultiCluster::makeKeys(std::string* why) {
    namespace fs = std::filesystem;
    // Every member's key pair must exist before the second loop copies public keys around. A
    // private key already there is kept, so calling this again does not change a cluster's
    // identity.
    for (const MemberSpec& m : spec_.members) {
        const std::string dir = keyDir(m.name);
        if (fs::exists(dir + "/" + wq::tls::kPrivateKeyFile)) continue;
        String w;
        if (wq::tls::create_cluster_keys(String(dir.c_str()), String(m.name.c_str()), &w) != 0) {
            if (why) *why = "cluster " + m.name + ": cluster keys: " + w.c_str();
            return false;
        }
    }
    for (const MemberSpec& to : spec_.members)
        for (const MemberSpec& from : spec_.members) {
            if (to.name == from.name) continue;
            std::error_code ec;
            fs::copy_file(
                keyDir(from.name) + "/" + wq::tls::kPublicKeyFile,
                keyDir(to.name) + "/" + wq::tls::kAuthorizedDir + "/" + from.name + wq::tls::kAuthorizedSuffix,
                fs::copy_options::overwrite_existing, ec);
            if (ec) {
                if (why)
                    *why = "cluster " + to.name + ": cannot authorize the key of " + from.name + ": " + ec.message();
                return false;
            }
        }
    return true;
}

// Can be called again after a spec was changed: the member stanzas are rebuilt from scratch each
// time. It stops at the first cluster that fails, with the files of those before it already
// written.
bool MultiCluster::writeFiles(std::string* why) {
    if (spec_.ssl && !makeKeys(why)) return false;
    for (size_t i = 0; i < clusters_.size(); ++i) {
        ClusterSpec& s = clusters_[i]->spec();
        // The stanzas of the members go first; the test's own stanzas of
        // other kinds stay after them, in their order.
        std::vector<StanzaSpec> kept;
        // Drops the member stanzas of an earlier call, which would otherwise appear twice. Cluster
        // stanzas for names that are not members are kept.
        for (const StanzaSpec& st : s.stanzas)
            if (st.type != "cluster" || !names_member(st.name)) kept.push_back(st);
        s.stanzas.clear();
        // `i` is the cluster whose files are written and `k` the member being described. With
        // members A and B, A's files say local "true" for A and "false" for B, and B's files say
        // the opposite.
        for (size_t k = 0; k < spec_.members.size(); ++k) {
            const MemberSpec& m = spec_.members[k];
            Keywords kw;
            // A key set again replaces its value in place, so later calls win: first the defaults
            // here, then `stanza`, then `ownStanza`. A test can thus override any default without
            // producing a duplicate keyword.
            auto put = [&kw](const std::string& key, const std::string& value) {
                for (auto& [k2, v] : kw)
                    if (k2 == key) {
                        v = value;
                        return;
                    }
                kw.emplace_back(key, value);
            };
            std::vector<std::string> hosts;
            for (const std::string& g : m.gateways) hosts.push_back(hostWord(m.name, g));
            put("local", k == i ? "true" : "false");
            put("inbound_hosts", join(hosts));
            put("outbound_hosts", join(hosts));
            // The port belongs to the described member `k`, not to the cluster being written.
            put("inbound_schedd_port", std::to_string(clusters_[k]->port(Port::ScheddStream)));
            if (spec_.ssl) {
                put("multicluster_security", "SSL");
                put("secure_schedd_port", std::to_string(securePort(m.name)));
                // Only the member's own stanza is read for its keys.
                if (k == i) put("ssl_library_path", keyDir(m.name));
            }
            for (const auto& [key, value] : m.stanza) put(key, value);
            // These keywords stay in the member's own files; the other clusters do not see them.
            if (k == i)
                for (const auto& [key, value] : m.ownStanza) put(key, value);
            s.stanzas.push_back(StanzaSpec{m.name, "cluster", kw});
        }
        for (StanzaSpec& st : kept) s.stanzas.push_back(std::move(st));
        if (spec_.ssl)
            for (const std::string& g : spec_.members[i].gateways) {
                // Relies on the constructor's check that each gateway is a machine of its cluster.
                MachineSpec* ms = s.find(g);
                bool set = false;
                for (auto& kv : ms->keywords)
                    if (kv.first == "gateway") set = true;
                // A "gateway" keyword the test gave itself, whatever its value, is left alone.
                if (!set) ms->keywords.emplace_back("gateway", "true");
            }
        std::string w;
        if (!clusters_[i]->writeFiles(&w)) {
            if (why) *why = "cluster " + spec_.members[i].name + ": " + w;
            return false;
        }
    }
    return true;
}

bool MultiCluster::names_member(const std::string& name) const {
    for (const MemberSpec& m : spec_.members)
        if (m.name == name) return true;
    return false;
}

// Stops at the first cluster that does not reach Started and returns its state; clusters started
// before it are left as they are.
Cluster::MungeState MultiCluster::startMunge(std::string* why) {
    std::string key;
    for (size_t i = 0; i < clusters_.size(); ++i) {
        std::string w;
        Cluster::MungeState st = clusters_[i]->startMunge(&w, key);
        if (st != Cluster::MungeState::Started) {
            if (why) *why = "cluster " + spec_.members[i].name + ": " + w;
            return st;
        }
        // The first cluster's key is handed to all later ones, because MUNGE decodes a credential
        // only with the key it was made with. Cluster 0 must therefore start first.
        if (i == 0) key = clusters_[0]->mungeKey();
    }
    return Cluster::MungeState::Started;
}

}  // namespace wqtest
