// The multicluster configuration (cluster/MultiCluster.h), read from the
// current configuration snapshot at each call, so a reread takes effect at
// once.
#include "cluster/MultiCluster.h"

#include <strings.h>

#include <atomic>
#include <memory>

#include "config/ConfigSnapshot.h"
#include "config/SettingKeys.h"
#include "config/WqConfigRecords.h"
#include "records/Machine.h"

namespace wq::mc {

namespace {

// Atomic, so one thread can switch while others ask. Only enabled and switched_off look at it; the
// lookups below still answer from the configuration when it is set.
std::atomic<bool> g_off{false};

// The stanza pointers taken from a snapshot belong to it, so callers keep the returned pointer in
// a local variable for as long as they use a stanza. It can be null.
std::shared_ptr<const ConfigSnapshot> snap() {
    return WqConfigRecords::snapshot();
}

// The first stanza marked local wins. The one named "default" is passed over even if it carries
// that mark.
const Stanza* local_stanza(const ConfigSnapshot& s) {
    for (const Stanza* st : s.stanzas(StanzaType::Cluster))
        if (st->name() != "default" && st->getBool(wq::setting::LOCAL)) return st;
    return nullptr;
}

// The stanza of cluster `name` (the local one when empty); null when none.
const Stanza* cluster_stanza(const ConfigSnapshot& s, const String& name) {
    if (name.empty()) return local_stanza(s);
    if (name == "default") return nullptr;
    for (const Stanza* st : s.stanzas(StanzaType::Cluster))
        if (st->name() == name) return st;
    return nullptr;
}

// Whether host names `a` and `b` name the same machine: the same configured
// machine record, or the same text (case ignored) for hosts this cluster
// does not configure.
bool same_host(const String& a, const String& b) {
    // Two empty names would otherwise compare equal as text.
    if (a.empty() || b.empty()) return false;
    WqMachine* ma = WqConfigRecords::find_machine(a.c_str());
    WqMachine* mb = WqConfigRecords::find_machine(b.c_str());
    // With both names configured the records decide, so two spellings match when they lead to the
    // same record. If just one is configured, the text decides.
    if (ma && mb) return ma == mb;
    return ::strcasecmp(a.c_str(), b.c_str()) == 0;
}

// The list searched is the local cluster's in both roles. The argument cluster is merely a
// condition: a name that is unknown or local gives false, and an empty one sets no condition.
bool in_role(const String& machine, const String& cluster, SettingKey<SettingType::List> key) {
    auto s = snap();
    if (!s) return false;
    if (!cluster.empty() && !cluster_stanza(*s, cluster)) return false;
    if (!cluster.empty() && is_local_cluster(cluster)) return false;
    const Stanza* local = local_stanza(*s);
    if (!local) return false;
    for (const String& h : local->getList(key))
        if (same_host(h, machine)) return true;
    return false;
}

int list_of(const String& cluster, bool remote, SettingKey<SettingType::List> key, std::vector<String>& out) {
    // Cleared first, so that a caller ignoring the result sees an empty list after a failure.
    out.clear();
    auto s = snap();
    if (!s) return -1;
    const Stanza* st = remote ? cluster_stanza(*s, cluster) : local_stanza(*s);
    // For a remote list the empty name has to be refused here, since cluster_stanza would take it
    // to mean the local cluster.
    if (!st || (remote && (cluster.empty() || st->getBool(wq::setting::LOCAL)))) return -1;
    // For the local list the name is optional, but one that is given must be a configured remote
    // cluster.
    if (!remote && !cluster.empty() && !is_remote_cluster(cluster)) return -1;
    out = st->getList(key);
    // An empty list counts as failure, so 0 promises at least one host.
    return out.empty() ? -1 : 0;
}

}  // namespace

bool enabled() {
    return !g_off.load() && !local_cluster().empty();
}

void set_switched_off(bool off) {
    g_off.store(off);
}

bool switched_off() {
    return g_off.load();
}

String local_cluster() {
    auto s = snap();
    const Stanza* st = s ? local_stanza(*s) : nullptr;
    return st ? st->name() : String();
}

bool is_local_cluster(const String& name) {
    // Without a local cluster local_cluster is empty too, and an empty name would then match it.
    return !name.empty() && name == local_cluster();
}

// Not the opposite of is_local_cluster: a name that is not configured is neither.
bool is_remote_cluster(const String& name) {
    auto s = snap();
    const Stanza* st = s && !name.empty() ? cluster_stanza(*s, name) : nullptr;
    return st && !st->getBool(wq::setting::LOCAL);
}

bool uses_ssl(const String& cluster) {
    auto s = snap();
    const Stanza* st = s ? cluster_stanza(*s, cluster) : nullptr;
    // The choices are "NONE SSL".
    return st && st->getChoice(wq::setting::MULTICLUSTER_SECURITY) == 1;
}

// The port follows the security choice in the same stanza: choice 1 takes the secure port, the
// other the inbound one. An empty name asks for the local cluster, and no stanza gives -1.
int schedd_port(const String& cluster) {
    auto s = snap();
    const Stanza* st = s ? cluster_stanza(*s, cluster) : nullptr;
    if (!st) return -1;
    if (st->getChoice(wq::setting::MULTICLUSTER_SECURITY) == 1) return st->getInt(wq::setting::SECURE_SCHEDD_PORT);
    return st->getInt(wq::setting::INBOUND_SCHEDD_PORT);
}

String key_directory() {
    auto s = snap();
    const Stanza* st = s ? local_stanza(*s) : nullptr;
    return st ? st->getString(wq::setting::SSL_LIBRARY_PATH) : String();
}

String cipher_list() {
    auto s = snap();
    const Stanza* st = s ? local_stanza(*s) : nullptr;
    return st ? st->getString(wq::setting::SSL_CIPHER_LIST) : String();
}

bool am_inbound(const String& machine, const String& cluster) {
    return in_role(machine, cluster, wq::setting::INBOUND_HOSTS);
}

bool am_outbound(const String& machine, const String& cluster) {
    return in_role(machine, cluster, wq::setting::OUTBOUND_HOSTS);
}

int remote_inbound_schedds(const String& cluster, std::vector<String>& out) {
    return list_of(cluster, true, wq::setting::INBOUND_HOSTS, out);
}

int local_outbound_schedds(const String& cluster, std::vector<String>& out) {
    return list_of(cluster, false, wq::setting::OUTBOUND_HOSTS, out);
}

int remote_schedds(const String& cluster, std::vector<String>& out) {
    std::vector<String> in, outb;
    // Both results are ignored on purpose, because a failed call leaves its list empty. Only when
    // both are empty does this function return -1.
    list_of(cluster, true, wq::setting::INBOUND_HOSTS, in);
    list_of(cluster, true, wq::setting::OUTBOUND_HOSTS, outb);
    out = in;
    for (const String& h : outb) {
        bool seen = false;
        // Compared by machine and not by text, so a host listed in both roles appears once, in its
        // inbound spelling. Inbound a, b and outbound B, c give a, b, c if none of them is a
        // configured machine.
        for (const String& o : out) seen = seen || same_host(o, h);
        if (!seen) out.push_back(h);
    }
    return out.empty() ? -1 : 0;
}

// Returns 1 to refuse and 0 to admit. Exclusion is tested first and wins, and an empty include
// list admits whoever is not excluded. With include u1, u2 and exclude u2, u1 gets 0, u2 gets 1 as
// excluded and u3 gets 1 as not included. Names must match exactly.
int include_exclude(const std::vector<String>& include, const std::vector<String>& exclude, const String& name,
                    const char* what, const String& cluster, String* why) {
    for (const String& e : exclude)
        if (e == name) {
            if (why)
                *why = String::format("The %s \"%s\" is excluded from cluster \"%s\".", what, name.c_str(),
                                      cluster.c_str());
            return 1;
        }
    if (include.empty()) return 0;
    for (const String& i : include)
        if (i == name) return 0;
    if (why)
        *why = String::format("The %s \"%s\" is not included in cluster \"%s\".", what, name.c_str(), cluster.c_str());
    return 1;
}

namespace {

int check(const String& cluster, const String& name, SettingKey<SettingType::List> inc,
          SettingKey<SettingType::List> exc, const char* what, String* why) {
    auto s = snap();
    // An empty name is kept from cluster_stanza, which would apply the local cluster's lists. It
    // is refused like an unknown cluster.
    const Stanza* st = s && !cluster.empty() ? cluster_stanza(*s, cluster) : nullptr;
    if (!st) {
        if (why) *why = String::format("The cluster \"%s\" is not configured.", cluster.c_str());
        return 1;
    }
    return include_exclude(st->getList(inc), st->getList(exc), name, what, cluster, why);
}

}  // namespace

int check_user(const String& cluster, const String& user, String* why) {
    return check(cluster, user, wq::setting::INCLUDE_USERS, wq::setting::EXCLUDE_USERS, "user", why);
}

int check_group(const String& cluster, const String& group, String* why) {
    return check(cluster, group, wq::setting::INCLUDE_GROUPS, wq::setting::EXCLUDE_GROUPS, "group", why);
}

int check_class(const String& cluster, const String& className, String* why) {
    return check(cluster, className, wq::setting::INCLUDE_CLASSES, wq::setting::EXCLUDE_CLASSES, "class", why);
}

}  // namespace wq::mc
