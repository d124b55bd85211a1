// What the builder takes from the configuration the monitor read.
#include <algorithm>
#include <memory>

#include "Builder.h"
#include "MonitorQuery.h"
#include "config/AdminFile.h"
#include "config/ConfigSnapshot.h"
#include "config/SettingKeys.h"
#include "util/ApiProcess.h"

namespace xwq {

BuilderConfig builderConfig(const std::string& userName) {
    BuilderConfig b;
    const std::string sched = clusterPlaces().scheduler;
    if (!sched.empty()) b.schedulerType = sched;
    b.localClusterName = localClusterName();
    b.clusterNames = clusterNames();
    b.hostName = localHost();
    b.userName = userName;
    ApiProcess* proc = ApiProcess::theApiProcess;
    if (std::shared_ptr<const ConfigSnapshot> config = proc ? proc->theConfig() : nullptr) {
        for (const String& r : config->cluster().getList(wq::setting::SCHEDULE_BY_RESOURCES))
            b.resourceNames.push_back(r.c_str());
        for (const String& r : config->cluster().getList(wq::setting::FLOATING_RESOURCES))
            b.resourceNames.push_back(r.c_str());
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
            addOnce(b.networks, name.empty() ? st->name().c_str() : name);
            if (!type.empty()) addOnce(b.networks, type);
        }
    }
    return b;
}

}  // namespace xwq
