// The gang placement bound to the central manager: the daemon's server path
// and machine table, the steps' vector maps made by the gang scheduler's
// placement core, the disjoint sets, and the gang scheduler's operations
// that carry a placement to the wire, which the scheduler sets as hooks.
//
// Threads and locks: the negotiation thread only, inside the gang dispatch
// cycle ("serverpath" and "Update Queues" held). begin_cycle reads the
// machine table under "MachineSync" and the server path; end_cycle drops
// the cycle's vector maps.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <utility>
#include <vector>

#include "gang/GangPlacement.h"
#include "scheduler/Placement.h"

class Gang;
class WqResource;

class DaemonGangPlacement : public GangPlacementHost {
public:
    // `scheduler` is the gang scheduler: its placement core answers the
    // machine, resource and adapter tests and makes the vector maps.
    explicit DaemonGangPlacement(Scheduler& scheduler);
    ~DaemonGangPlacement() override;

    // ---- the cycle ---------------------------------------------------------------
    // Reads the machine table and the server path as they are now.
    void refresh();
    // refresh, then the sets' refresh of a cycle: every set drops its
    // counts (init_disjsets) and counts its server-path members again;
    // then each server-path machine in no set joins one
    // (DisjointSetTree::do_disjoint_add_node: with the machines it shares
    // running steps with, else the first set of its class domain), so that
    // every machine is in one set.
    void begin_cycle();
    // Drops the vector maps made during the cycle.
    void end_cycle();
    // The placement of a waiting step now (a secondary step of the cycle).
    int place(cmStep* step) { return placement_.schedule_others(step, held_); }
    // The machines of each set, in tree order (what the matrices cover).
    std::vector<std::vector<cmMachine*>> groups() const;
    GangPlacement& placement() { return placement_; }
    // The held maps of the cycle's top steps, passed to every placement.
    std::vector<Backfill*>& held() { return held_; }

    // ---- the gang scheduler's operations ---------------------------------------------
    std::function<void(cmStep*, Accumulator*)> preempt;           // update_machine_step_preemption
    std::function<void(cmStep*, Accumulator*)> preempt_alls;      // do_preempt_alls
    std::function<int(cmStep*, Accumulator*, int, int)> start;    // go_start_job
    std::function<void(cmStep*, Accumulator*)> fixed_preemption;  // resource_by_preemption, fixed machines
    std::function<int(cmMachine*, cmStep*)> machine_candidate;    // the start-class test, 1 passes
    std::function<void(cmStep*, Accumulator*)> start_expr_rules;  // TestStartExprRules
    // (Unset, the candidate test and the pruning are the gang scheduler's
    // own when `scheduler` is one; so is the start-expression class list.)

    // The preferred machine count of a set made for a machine when there
    // is none (the gang scheduler's node subset size when it is one).
    int node_subset_size = 0;

    // Matrix values and the width of the sets' bit vectors.
    int time_slices = 1;
    long long creation_time = 0;

    // ---- GangSetWorld / GangPlacementHost ----------------------------------------
    int machine_count() const override { return static_cast<int>(table_.size()); }
    cmMachine* machine_at(int index) const override;
    int bit_map_size() const override { return bits_; }
    void set_bit_map_size(int bits) override;
    int matrix_time_slices() const override { return time_slices; }
    long long matrix_creation_time() const override { return creation_time; }
    std::vector<cmMachine*> server_path() override { return path_; }
    DisjointSetTree& disjoint_sets() override { return sets_; }
    const BitVector* vector_map(cmStep* step, int node) override;
    bool is_interactive(cmStep* step) override;
    // The central manager's limit of running steps per machine and MPL
    // (set when the workload manager is on) and the cluster's preempt
    // support type.
    bool workload_managed(cmMachine* m) override;
    int max_steps_running_per_machine() override;
    int preempt_support_type() override;
    void resource_by_preemption_fixed(cmStep* step, Accumulator* acc) override;
    void update_machine_step_preemption(const std::vector<Backfill*>& held, cmStep* step, Accumulator* acc) override;
    void do_preempt_alls(cmStep* step, Accumulator* acc) override;
    int go_start_job(cmStep* step, Accumulator* acc, int fabric, int mode) override;
    void adjust_resource_count(const std::vector<Backfill*>& held, std::list<Machine_Allocation*>& run_list,
                               cmStep* step, Node* node) override;
    bool has_start_class_rule(cmStep* step) override;
    void chk_start_expression(cmStep* step, Accumulator* candidates, Accumulator* work, int node) override;
    void test_start_expr_rules(cmStep* step, Accumulator* acc) override;
    std::vector<String>& start_expr_run_class_list() override;
    // Consumable resources as the machines and the cluster hold them now;
    // a victim marked by release_preemptable gives back, for the rest of
    // the resolution, what it holds of every preemptable resource (of the
    // machine, and once of the cluster's floating ones).
    void begin_resolution(cmStep* step) override;
    void release_preemptable(cmStep* victim, cmMachine* m, int mpl) override;
    bool consumables_fit(cmStep* step, Node* node, cmMachine* m, int mpl) override;
    int consumable_tasks(cmStep* step, Node* node, cmMachine* m, int mpl) override;
    // What the marked victims give back of a resource: on the machine, or
    // of the cluster's floating resource (null machine).
    long long released(cmMachine* m, const String& resource) const;

private:
    // The free amount of a resource for this resolution.
    long long free_of(WqResource* r, cmMachine* m) const;

    Scheduler& scheduler_;
    Gang* gang_ = nullptr;
    // The victims' give-backs of this resolution: per machine and
    // resource, and per floating resource; who was counted where.
    std::map<cmMachine*, std::map<String, long long>> released_;
    std::map<String, long long> released_floating_;
    std::set<std::pair<cmStep*, cmMachine*>> released_on_;
    std::set<cmStep*> released_floating_by_;
    GangPlacement placement_{*this};
    DisjointSetTree sets_;
    std::vector<cmMachine*> table_;  // by machine index
    std::vector<cmMachine*> path_;
    std::map<cmStep*, std::unique_ptr<Backfill>> maps_;
    std::vector<Backfill*> held_;
    int bits_ = 32;
};
