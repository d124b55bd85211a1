// What the builder takes from the configuration the monitor read.
#include <algorithm>
#include <memory>

#include <strings.h>

#include "Builder.h"
#include "MonitorQuery.h"
#include "api/ApiProcess.h"
#include "config/AdminFile.h"
#include "config/ConfigSnapshot.h"
#include "config/SettingKeys.h"

namespace xwq {

// Fills a BuilderConfig from the cluster configuration the monitor has read. builderConfig starts
// from the struct's defaults, adds names from the library's lookups, and then, if a configuration
// snapshot is loaded, collects the lists the builder offers or checks against. Along the way it
// hands the two raw resource lists to setConsumableResources, which replaces the resource names
// and their machine flags together, so that one index fits both vectors.
void setConsumableResources(BuilderConfig& b, const std::vector<std::string>& machine,
                            const std::vector<std::string>& floating) {
    b.resourceNames.clear();
    b.resourceIsMachine.clear();
    auto rdma = [](const std::string& n) { return strcasecmp(n.c_str(), "RDMA") == 0; };
    for (const std::string& r : machine) {
        if (rdma(r)) continue;
        b.resourceNames.push_back(r);
        b.resourceIsMachine.push_back(true);
    }
    for (const std::string& r : floating) {
        // "RDMA" is matched in any case, but a floating resource counts as a repeat only when its
        // spelling equals a machine resource exactly.
        if (rdma(r) || std::find(machine.begin(), machine.end(), r) != machine.end()) continue;
        b.resourceNames.push_back(r);
        b.resourceIsMachine.push_back(false);
    }
}

BuilderConfig builderConfig(const std::string& userName) {
    BuilderConfig b;
    const std::string sched = clusterPlaces().scheduler;
    // An empty scheduler name leaves the default "BACKFILL" in place.
    if (!sched.empty()) b.schedulerType = sched;
    b.localClusterName = localClusterName();
    b.clusterNames = clusterNames();
    b.hostName = localHost();
    b.userName = userName;
    ApiProcess* proc = ApiProcess::theApiProcess;
    // The shared pointer holds the snapshot while the raw stanza pointers below are in use.
    // Without a process or a snapshot the lists stay empty, and the restore then accepts network
    // types and groups without a warning.
    if (std::shared_ptr<const ConfigSnapshot> config = proc ? proc->theConfig() : nullptr) {
        std::vector<std::string> machine, floating;
        for (const String& r : config->cluster().getList(wq::setting::SCHEDULE_BY_RESOURCES))
            machine.push_back(r.c_str());
        for (const String& r : config->cluster().getList(wq::setting::FLOATING_RESOURCES))
            floating.push_back(r.c_str());
        setConsumableResources(b, machine, floating);
        // The features and pools the machines offer, each once.
        auto addOnce = [](std::vector<std::string>& to, const std::string& v) {
            if (std::find(to.begin(), to.end(), v) == to.end()) to.push_back(v);
        };
        for (const Stanza* st : config->stanzas(StanzaType::Machine)) {
            if (st->isDefault()) continue;
            const SettingSource& settings = config->machineSettings(st->name().c_str());
            for (const String& f : settings.getList(wq::setting::FEATURE)) addOnce(b.features, f.c_str());
            for (const String& p : settings.getList(wq::setting::POOL_LIST)) addOnce(b.pools, p.c_str());
        }
        for (const Stanza* st : config->stanzas(StanzaType::Group))
            if (!st->isDefault()) addOnce(b.groups, st->name().c_str());
        // The adapters' names and network types, for the network lists.
        for (const Stanza* st : config->stanzas(StanzaType::Adapter)) {
            if (st->isDefault()) continue;
            const std::string name = st->getString(wq::setting::ADAPTER_NAME).c_str();
            const std::string type = st->getString(wq::setting::NETWORK_TYPE).c_str();
            // An adapter stanza without an adapter name is offered under its stanza name.
            addOnce(b.networks, name.empty() ? st->name().c_str() : name);
            if (!type.empty()) addOnce(b.networks, type);
        }
    }
    return b;
}

}  // namespace xwq
