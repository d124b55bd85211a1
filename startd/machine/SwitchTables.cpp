// Switch-table functors and this platform's switch layer (SwitchTables.h).
#include "machine/SwitchTables.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>

#include "config/AdminFile.h"
#include "config/ConfigSnapshot.h"
#include "config/SchedulerKind.h"
#include "config/SettingKeys.h"
#include "core/Startd.h"
#include "log/Debug.h"
#include "starters/StartdStep.h"

namespace startd {

// ---- the functors ------------------------------------------------------------------

int LoadSWT::operator()(SwitchAdapter& adapter, StartdStep& step, const SwitchTable& table) {
    // protocols_ and loaded_ run in parallel, one entry per protocol. For a new protocol the index
    // equals the old size, which is where push_back puts it: with one protocol known, a second
    // gets i = 1. The index is taken first because push_back may invalidate the iterator.
    auto it = std::find(protocols_.begin(), protocols_.end(), table.protocol);
    size_t i = static_cast<size_t>(it - protocols_.begin());
    if (it == protocols_.end()) {
        protocols_.push_back(table.protocol);
        loaded_.push_back(0);
    }
    result_ = adapter.loadTable(step, table, error_);
    if (result_ == 0) {
        // One loaded table is enough for its protocol. A later failure for the same protocol on
        // another adapter does not take the mark back.
        loaded_[i] = 1;
        return 1;
    }
    // Asked only after a failed load, and kept when later loads succeed. Kind 1 ends the walk;
    // after another kind the remaining tables are still tried.
    failure_kind_ = adapter.failureKind();
    return failure_kind_ == 1 ? 0 : 1;
}

int LoadSWT::status() const {
    // The kind starts at 1, so a walk without a failure, or without a table, ends here with 0.
    // After a failure of another kind the protocols decide: if one adapter refuses a protocol's
    // table but a second adapter loads one for it, that protocol counts as loaded.
    if (failure_kind_ == 1) return result_;
    for (int l : loaded_)
        if (!l) return result_;
    return 0;
}

// Answers 1 whatever the result, so that one table that cannot be cleaned does not keep the others
// from being cleaned.
int CleanSWT::operator()(SwitchAdapter& adapter, StartdStep&, const SwitchTable& table) {
    result_ = adapter.cleanTable(table, error_);
    return 1;
}

int UnloadSWT::operator()(SwitchAdapter& adapter, StartdStep& step, const SwitchTable& table) {
    result_ = adapter.unloadTable(step, table, error_);
    return 1;
}

// ---- this platform's layer -------------------------------------------------------------

namespace {

// A switch adapter of the administration file. Nothing is ever loaded on
// it: the windows a starter reports failed are only kept (and given to the
// daemon's failed-adapter handling) until the next poll restores them.
class ConfiguredSwitchAdapter : public SwitchAdapter {
public:
    explicit ConfiguredSwitchAdapter(const String& name, bool fabric) : name_(name), fabric_(fabric) {}
    const String& name() const override { return name_; }
    int loadTable(StartdStep&, const SwitchTable&, String&) override { return 0; }
    int cleanTable(const SwitchTable&, String&) override { return 0; }
    int unloadTable(StartdStep&, const SwitchTable&, String&) override { return 0; }
    // Any value but 1 would do: loadTable here never fails, so LoadSWT has no occasion to ask.
    int failureKind() override { return 0; }
    bool isType(int type) const override { return type == kTypeSwitchFabric && fabric_; }
    // The adapter fails exactly as long as a reported window is kept, so restoreWindows or
    // resetBadWindows ends the failure.
    bool failing() const override {
        std::lock_guard<std::mutex> g(m_);
        return !bad_.empty();
    }
    // Keeps each window once: reports of {3, 5} and then {5, 7} leave 3, 5, 7. The message is not
    // kept. This only records the windows; the daemon's list is filled separately through
    // switchAdapterFailure.
    void windowFailure(const std::vector<int>& windows, const String&) override {
        std::lock_guard<std::mutex> g(m_);
        for (int w : windows)
            if (std::find(bad_.begin(), bad_.end(), w) == bad_.end()) bad_.push_back(w);
    }
    void restoreWindows() override {
        // No table holds a window here: a failed one is free again.
        std::lock_guard<std::mutex> g(m_);
        // The count is logged before the list is cleared. The test keeps polls quiet for an
        // adapter that is still listed but has nothing left to restore.
        if (!bad_.empty())
            dprintfx(D_STARTD, "Switch adapter %s: %d failed windows restored.\n", name_.c_str(),
                     static_cast<int>(bad_.size()));
        bad_.clear();
    }
    void resetBadWindows() override {
        std::lock_guard<std::mutex> g(m_);
        bad_.clear();
    }

private:
    String name_;
    bool fabric_;
    // Guards bad_ alone; the name and the fabric mark do not change after construction. It is
    // mutable so that failing() can lock it.
    mutable std::mutex m_;
    std::vector<int> bad_;
};

// The network type is compared without regard to case. The fabric mark is set from SXA_TYPE even
// when the answer is false, so it means something only for a switch stanza.
bool is_switch_stanza(const Stanza& s, bool& fabric) {
    String type = s.getString(wq::setting::NETWORK_TYPE);
    type.toLower();
    fabric = !s.getString(wq::setting::SXA_TYPE).empty();
    return type == "switch";
}

class PlatformSwitchLayer : public SwitchLayer {
public:
    // No adapter window is assigned on this platform: no step has a table.
    int traverseSwitchAdapters(StartdStep&, StepAdapterFunctor&) override { return 0; }
    std::shared_ptr<SwitchAdapter> adapter(const String& name) override {
        Startd* d = Startd::theStartd;
        // The stanza pointer below points into this snapshot, so cfg must be held until the stanza
        // has been read.
        std::shared_ptr<const ConfigSnapshot> cfg = d ? d->theConfig() : nullptr;
        const Stanza* s = cfg ? cfg->find_stanza(name.c_str(), StanzaType::Adapter) : nullptr;
        bool fabric = false;
        // The configuration is asked on every call, before the map. An adapter no longer
        // configured as a switch gives null even though its object is still in the map.
        if (!s || !is_switch_stanza(*s, fabric)) return nullptr;
        // One object per adapter, so that the failed-adapter list knows it again.
        std::lock_guard<std::mutex> g(m_);
        // The lookup inserts a null entry for a new name, filled on the next line under the same
        // lock, so two callers cannot make two objects for one adapter.
        std::shared_ptr<SwitchAdapter>& a = adapters_[std::string(name.c_str())];
        if (!a) a = std::make_shared<ConfiguredSwitchAdapter>(name, fabric);
        return a;
    }

private:
    std::mutex m_;
    std::map<std::string, std::shared_ptr<SwitchAdapter>> adapters_;
};

PlatformSwitchLayer& platform_layer() {
    // Made on first use; the language guarantees that concurrent first calls construct it once.
    static PlatformSwitchLayer layer;
    return layer;
}

std::atomic<SwitchLayer*> installed{nullptr};

}  // namespace

SwitchLayer& switch_layer() {
    // Loaded once, so the null test and the use see the same pointer even if another layer is set
    // in between.
    SwitchLayer* l = installed.load();
    return l ? *l : platform_layer();
}

void set_switch_layer(SwitchLayer* layer) {
    // Does not wait for a walk already running on the former layer, which must therefore outlive
    // that walk.
    installed.store(layer);
}

bool scheduler_loads_switch_tables() {
    Startd* d = Startd::theStartd;
    std::shared_ptr<const ConfigSnapshot> cfg = d ? d->theConfig() : nullptr;
    // Without a daemon or a configuration the scheduler is unknown, and the answer is no.
    if (!cfg) return false;
    const wq::SchedulerKind k = wq::configured_scheduler_kind(cfg->cluster());
    return k == wq::SchedulerKind::Gang || k == wq::SchedulerKind::Backfill || k == wq::SchedulerKind::Api;
}

int load_switch_tables(StartdStep& step, String& reason) {
    LoadSWT load(String("int StarterTable::addEntry(StartdStep*)") + ": Load Switch Table");
    switch_layer().traverseSwitchAdapters(step, load);
    // status() is used, not result(), because a failure on one adapter may be made good by
    // another. reason is written only on failure.
    const int rc = load.status();
    if (rc != 0) {
        reason = load.errorText();
        dprintfx(D_ALWAYS, "Load switch table failed for step %s, reason %s.\n", step.id().c_str(), reason.c_str());
    }
    return rc;
}

void clean_switch_tables(StartdStep& step) {
    CleanSWT clean(String("void StarterTable::removeEntry(StartdStep*)") + " StartdStep");
    // The result is not looked at: the step leaves the table either way.
    switch_layer().traverseSwitchAdapters(step, clean);
}

void unload_switch_tables(StartdStep& step) {
    UnloadSWT unload(String("void processStatusAlways(StartdStep*)") + ": Unload Switch Table");
    switch_layer().traverseSwitchAdapters(step, unload);
    // The result starts at 0, so a step without tables logs nothing. A failure is logged but not
    // passed to the caller.
    if (unload.result() != 0)
        dprintfx(D_ALWAYS, "Unload switch table failed for step %s (%d): %s\n", step.id().c_str(), unload.result(),
                 unload.errorText().c_str());
}

}  // namespace startd
