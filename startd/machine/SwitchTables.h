// Switch tables of the job steps on this machine: the adapter windows a
// parallel step's tasks use on a switch adapter. A step's tables are loaded
// when it is admitted, cleaned when it leaves the starter table and
// unloaded when its final status has been processed, each by a functor
// that the switch layer calls once per table of the step on this machine.
//
// The switch layer stands for the machine's switch interface. This
// platform has none: its layer finds no table in any step (no adapter
// window is ever assigned here) and loads nothing; its adapters are the
// switch adapters of the administration file, which keep the windows a
// starter reported failed until the next poll restores them. Tests
// install a layer of their own.
#pragma once

#include <memory>
#include <vector>

#include "base/String.h"

class StartdStep;

namespace startd {

// One switch table of a step on this machine: the windows its tasks use on
// one adapter for one protocol.
struct SwitchTable {
    String adapter;
    String protocol;
    std::vector<int> windows;
};

// A switch adapter as the switch layer knows it. Shared: the daemon's list
// of failed adapters holds one while the adapter is on it.
class SwitchAdapter {
public:
    // The adapter types the administrators' mail tells apart.
    static constexpr int kTypeSwitchFabric = 94;

    virtual ~SwitchAdapter() = default;
    virtual const String& name() const = 0;
    // Loads the step's table on the adapter: 0, else a result code with
    // the reason in `error`.
    virtual int loadTable(StartdStep& step, const SwitchTable& table, String& error) = 0;
    virtual int cleanTable(const SwitchTable& table, String& error) = 0;
    virtual int unloadTable(StartdStep& step, const SwitchTable& table, String& error) = 0;
    // What kind of failure the last failed load was: 1 means no other table
    // can be loaded either.
    virtual int failureKind() = 0;
    virtual bool isType(int type) const = 0;
    // Whether the adapter still fails (windows it cannot use).
    virtual bool failing() const = 0;
    // Windows a starter could not use.
    virtual void windowFailure(const std::vector<int>& windows, const String& message) = 0;
    // The poll's attempt to bring failed windows back.
    virtual void restoreWindows() = 0;
    // Forgets the failed windows (the adapter no longer fails).
    virtual void resetBadWindows() = 0;
};

// What the switch layer calls once per table: 0 ends the walk.
class StepAdapterFunctor {
public:
    explicit StepAdapterFunctor(String name) : name_(std::move(name)) {}
    virtual ~StepAdapterFunctor() = default;
    virtual int operator()(SwitchAdapter& adapter, StartdStep& step, const SwitchTable& table) = 0;
    const String& name() const { return name_; }
    const String& errorText() const { return error_; }

protected:
    String name_;
    String error_;
};

// Loads each table; a failure of kind 1 ends the walk.
class LoadSWT : public StepAdapterFunctor {
public:
    using StepAdapterFunctor::StepAdapterFunctor;
    int operator()(SwitchAdapter& adapter, StartdStep& step, const SwitchTable& table) override;
    // 0 when the step's tables are loaded: every protocol met has a table
    // loaded, unless the last failure (or no failure at all) was of kind 1,
    // in which case the last load's result.
    int status() const;
    int result() const { return result_; }

private:
    std::vector<String> protocols_;
    std::vector<int> loaded_;
    int failure_kind_ = 1;
    int result_ = 0;
};

// A walk that always goes on to the next table; result() is the last
// table's.
class EveryTableSWT : public StepAdapterFunctor {
public:
    using StepAdapterFunctor::StepAdapterFunctor;
    int result() const { return result_; }

protected:
    int result_ = 0;
};

// Cleans each table.
class CleanSWT : public EveryTableSWT {
public:
    using EveryTableSWT::EveryTableSWT;
    int operator()(SwitchAdapter& adapter, StartdStep& step, const SwitchTable& table) override;
};

// Unloads each table.
class UnloadSWT : public EveryTableSWT {
public:
    using EveryTableSWT::EveryTableSWT;
    int operator()(SwitchAdapter& adapter, StartdStep& step, const SwitchTable& table) override;
};

// The machine's switch interface.
class SwitchLayer {
public:
    virtual ~SwitchLayer() = default;
    // Calls `f` once per switch table of the step on this machine, with the
    // table's adapter, until it answers 0. The tables visited.
    virtual int traverseSwitchAdapters(StartdStep& step, StepAdapterFunctor& f) = 0;
    // The switch adapter of that name on this machine, or null (unknown, or
    // not a switch adapter).
    virtual std::shared_ptr<SwitchAdapter> adapter(const String& name) = 0;
};

// The layer in use: this platform's unless a test installed another
// (null puts the platform's back). The caller keeps an installed one alive.
SwitchLayer& switch_layer();
void set_switch_layer(SwitchLayer* layer);

// Whether the cluster's scheduler loads switch tables (the gang, backfill
// and external schedulers; the default scheduler does not).
bool scheduler_loads_switch_tables();

// The walks the starter table and the status processing run; each logs a
// failure and gives the functor's status.
// At admission: 0, else the load's result with the reason in `reason`.
int load_switch_tables(StartdStep& step, String& reason);
void clean_switch_tables(StartdStep& step);
void unload_switch_tables(StartdStep& step);

}  // namespace startd
