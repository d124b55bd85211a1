// The gang scheduler's placements: which machines, CPUs and MPL (time-slice
// row) a parallel step gets inside one disjoint machine set, with or without
// preempting running gang steps, and the scheduling of a secondary step of
// a dispatch cycle.
//
// Every placement works on an Accumulator (cm/scheduler/Placement.h): the
// caller's candidate machines per node requirement go in, the chosen
// machines, CPU numbers (run_list_cpu), MPL (mpl_id) and task count come
// out, and a preemptive placement lists its victims in preempt_steps.
// Nothing is committed here: gang slots and set counts are taken when the
// step is started (GangPlacementHost::go_start_job).
//
// Results: 0 or above placed (kPlacedByPreemption when placed through
// preemption), kBestMplKnown not placed but a best MPL is known, kNoFit a
// count, set or preemption test failed, kMissing consumable resources or
// named machines are missing, kNoSetTried no set passed the size and MPL
// tests, kNoSetHoldsFirstMachine a fixed step's first machine is in no set.
//
// Threads and locks: the negotiation thread, inside the gang dispatch cycle,
// which holds "serverpath", "Update Queues" and "Gdisjsetpath". Sets are
// locked while they are tried; machines one at a time while they are looked
// at (a node requirement's candidates all at once for the future slots of a
// top step); victims are read without their locks.
#pragma once

#include <list>
#include <vector>

#include "base/String.h"
#include "gang/DisjointSet.h"

class Accumulator;
class Backfill;
class Machine_Allocation;
class Node;
class Scheduler;
struct Slot;

// What the placements ask of the gang scheduler and the central manager.
// The tests of the placement core default to the given Scheduler's (none:
// every test passes); the preemption and start of a placement, the
// start-class filter and the set tree are the gang scheduler's.
class GangPlacementHost : public GangSetWorld {
public:
    explicit GangPlacementHost(Scheduler* scheduler = nullptr) : scheduler_(scheduler) {}
    ~GangPlacementHost() override = default;

    // ---- machines and sets ------------------------------------------------------
    // The available machines in server-path order (the caller of a placement
    // holds "serverpath").
    virtual std::vector<cmMachine*> server_path() = 0;
    // Null when no machine has that name.
    virtual cmMachine* find_machine(const String& name);
    virtual DisjointSetTree& disjoint_sets() = 0;
    // Fuses every set into one (default: DisjointSetTree::merge_all).
    virtual void merge_all_disjoint_sets();
    // Appends the first set, in tree order, that holds the step's first
    // assigned machine: 0 found, 1 none.
    virtual int init_gang_disjset(cmStep* step, std::vector<DisjointSet*>& sets);
    // The machines the step was given, in assignment order (default: its
    // run-machine array, else its nodes' machines).
    virtual std::vector<cmMachine*> assigned_machines(cmStep* step);

    // ---- what the placements read of steps and machines -----------------------
    // The machines that qualify for the node requirement (the step's vector
    // map); null: none.
    virtual const BitVector* vector_map(cmStep* step, int node) = 0;
    // The step's class domain (its class record's, else 0).
    virtual int class_domain(cmStep* step);
    virtual bool machine_available(cmMachine* m);
    virtual bool is_interactive(cmStep* step);
    virtual bool is_immediate(cmStep* step);
    // Appends a catalogued reason to an immediate step's not-run text.
    virtual void add_reason(cmStep* step, const String& text);
    // The workload manager's limit of running steps per machine and MPL
    // (a very large number without the workload manager).
    virtual bool workload_managed(cmMachine* m);
    virtual int max_steps_running_per_machine();
    virtual int preempt_support_type();
    virtual int low_fabric();
    virtual int high_fabric();
    // Whether the step asks for adapter fabrics (a step that asks for none
    // is tried on the low fabric alone).
    virtual bool requires_fabric(cmStep* step);
    // Clears the step's top-step mark (kept by the gang scheduler).
    virtual void clear_top_dog(cmStep* step);

    // ---- the placement core's tests (0 passes) ---------------------------------
    virtual int check_machine(cmStep* step, cmMachine* m);
    virtual int check_resources(cmStep* step, Node* node, Machine_Allocation* alloc);
    virtual int check_backfill_resources(cmStep* step, Node* node, cmMachine* m, const std::vector<Backfill*>& held);
    virtual int check_policy(cmStep* step, const std::vector<Backfill*>& held);
    virtual int get_free_machine_slots(cmStep* step, Node* node, Machine_Allocation* alloc,
                                       const std::vector<Backfill*>* held);
    virtual Slot* update_busy_list(Backfill* map, cmStep* step, Node* node, cmMachine* m);
    virtual void get_future_machine_slots(Accumulator* acc, cmStep* step, Node* node, int block);
    // The tasks of the node the machine's adapters serve at the MPL (the
    // gang form: MPL 2 asks every MPL of the machine); below 1 fails.
    virtual int check_adapter_usage(cmStep* step, cmMachine* m, Node* node, int when, int mpl);

    // ---- consumable resources ----------------------------------------------------
    // False when the step's consumable resources can never be had.
    virtual bool consumables_ideal(cmStep* step);
    // Whether one instance of the node gets its consumable resources on the
    // machine at the MPL (null machine: the cluster's own), counting what
    // the victims marked by release_preemptable give up.
    virtual bool consumables_fit(cmStep* step, Node* node, cmMachine* m, int mpl);
    // How many tasks of the node the consumable resources allow there (a
    // very large number without any).
    virtual int consumable_tasks(cmStep* step, Node* node, cmMachine* m, int mpl);
    // A fresh resolution begins (the victims' marks are forgotten).
    virtual void begin_resolution(cmStep* step);
    // The victim's consumable resources and adapter usage on the machine
    // count as free at the MPL for the rest of the resolution.
    virtual void release_preemptable(cmStep* victim, cmMachine* m, int mpl);
    // A preemptive placement begins on the machine: its adapters forget the
    // victims marked at the MPL before (takes the machine's lock).
    virtual void clear_preempt_marks(cmMachine* m, int mpl);
    // The machine's START expression for the step: true, or false when it
    // is false or cannot be evaluated.
    virtual bool start_expression(cmStep* step, cmMachine* m);

    // ---- the start-class rules ---------------------------------------------------
    // Whether a START_CLASS rule applies to the step (its class's or the
    // cluster's "allclasses" one).
    virtual bool has_start_class_rule(cmStep* step);
    // Copies the candidates of node `node` that pass the start expressions
    // into `work`, turning the others into slots of `work` (default: copies
    // them all).
    virtual void chk_start_expression(cmStep* step, Accumulator* candidates, Accumulator* work, int node);
    virtual void test_start_expr_rules(cmStep* step, Accumulator* acc);
    // The classes of preemptable steps met by resource_by_preemption, for
    // the start-expression checks.
    virtual std::vector<String>& start_expr_run_class_list() { return start_expr_run_classes_; }

    // ---- preemption and start (the gang scheduler's) ------------------------
    // The fixed-machine form of resource_by_preemption: a host-list step or
    // one placed again.
    virtual void resource_by_preemption_fixed(cmStep* step, Accumulator* acc) = 0;
    // Preempts the victims in acc->preempt_steps and ties them to the step.
    virtual void update_machine_step_preemption(const std::vector<Backfill*>& held, cmStep* step, Accumulator* acc) = 0;
    virtual void do_preempt_alls(cmStep* step, Accumulator* acc) = 0;
    virtual int go_start_job(cmStep* step, Accumulator* acc, int fabric, int mode) = 0;
    // Charges the initiators the step now uses on the run list's machines
    // (locked by the caller) to the held maps that hold them.
    virtual void adjust_resource_count(const std::vector<Backfill*>& held, std::list<Machine_Allocation*>& run_list,
                                       cmStep* step, Node* node) = 0;

protected:
    Scheduler* scheduler_;
    std::vector<String> start_expr_run_classes_;
};

class GangPlacement {
public:
    static constexpr int kPlaced = 0;
    static constexpr int kPlacedByPreemption = 2;
    static constexpr int kBestMplKnown = -1;
    static constexpr int kNoFit = -2;
    static constexpr int kNoSetHoldsFirstMachine = -3;
    static constexpr int kMissing = -4;
    static constexpr int kNoSetTried = -9;

    explicit GangPlacement(GangPlacementHost& host) : host_(host) {}

    // ---- placement by disjoint set ------------------------------------------------
    // The sets, in tree order, of the step's class domain with an MPL and a
    // machine of its vector map: 0 when any, -1 none.
    int schedule_disjset_select(cmStep* step, std::vector<DisjointSet*>& sets);
    // Chooses the set and MPL for the candidates in `acc` and replaces them
    // by the choice: 0, kBestMplKnown (the best set's partial choice; with a
    // backfill map the candidates it did not choose become future slots),
    // kNoFit (no set of the domain overlaps the candidates), kNoSetTried.
    int schedule_by_disjset(cmStep* step, Accumulator* acc, Backfill* backfill);

    // ---- slot placement inside one set ----------------------------------------
    // The first MPL of [beg_mpl, end_mpl) at which the step fits on the
    // candidates of `acc` inside `select`: 0 placed at work_acc->mpl_id, -1
    // not placed (work_acc->mpl_id the best possible MPL, -1 none).
    int schedule_gang_slot(cmStep* step, const BitVector& select, Accumulator* acc, int beg_mpl, int end_mpl,
                           Accumulator* work_acc);
    // Blocks of the step's blocking factor and one remainder block; the
    // candidates' capacities are their max_tasks.
    int schedule_gang_slot_blocking(cmStep* step, const BitVector& select, Accumulator* acc, int beg_mpl, int end_mpl,
                                    Accumulator* work_acc);
    // As many tasks per machine as fit, the largest capacity first.
    int schedule_gang_slot_packing(cmStep* step, const BitVector& select, Accumulator* acc, int beg_mpl, int end_mpl,
                                   Accumulator* work_acc);

    // ---- candidate machines ---------------------------------------------------
    // `acc` comes in empty, sized by the step's maximum machine count.
    int schedule_by_hostlist(cmStep* step, Accumulator* acc, int fabric, Backfill* backfill,
                             const std::vector<Backfill*>& held);
    int schedule_by_nodes(cmStep* step, Accumulator* acc, int fabric, Backfill* backfill,
                          const std::vector<Backfill*>& held);
    int schedule_by_blocking(cmStep* step, Accumulator* acc, int fabric, Backfill* backfill,
                             const std::vector<Backfill*>& held);

    // ---- preemptive placement --------------------------------------------------
    // R 1: the step's machines are fixed (host list, placed again). 0 or
    // above placed (victims handed to update_machine_step_preemption),
    // kNoFit, kBestMplKnown (no set selected), kNoSetHoldsFirstMachine.
    int schedule_by_preempt_disjset(cmStep* step, Accumulator* acc, Backfill* backfill,
                                    const std::vector<Backfill*>& held, int R);
    // MPL by MPL, the smallest prefix of the set's preemptable steps that
    // lets the step fit: its result, or kNoFit.
    int schedule_by_preemption(DisjointSet* set, const BitVector& set_vector, cmStep* step, Accumulator* reduced_acc,
                               int R);
    // Adds to the run lists the machines that preemption could make usable.
    void resource_by_preemption(cmStep* step, Accumulator* acc);
    // Whether the step fits at the candidates' MPL once the victims in
    // preempt_acc->preempt_steps give up their CPUs: 0 (preempt_acc's run
    // and CPU lists replaced) or kNoFit (preempt_acc unchanged).
    int schedule_preempt_gang_slot(cmStep* step, const std::vector<BitVector>& candidates, Accumulator* preempt_acc,
                                   int hostlist_flag);
    // A Preempted step coming back onto the machines it used.
    int schedule_preempt_gang_slot_recursive(cmStep* step, const std::vector<BitVector>& candidates,
                                             Accumulator* preempt_acc);
    int schedule_preempt_gang_slot_blocking(cmStep* step, const std::vector<BitVector>& candidates,
                                            Accumulator* preempt_acc, int hostlist_flag);
    int schedule_preempt_gang_slot_packing(cmStep* step, const std::vector<BitVector>& candidates,
                                           Accumulator* preempt_acc, int hostlist_flag);

    // ---- a secondary step of the cycle ------------------------------------------
    // Places the step now on one fabric after another without taking what
    // the held maps reserve; once placed, preempts its victims, starts it
    // and charges the held maps. The last placement's result, 1 when none
    // was tried.
    int schedule_others(cmStep* step, const std::vector<Backfill*>& held);
    // Shared with the top step's placement, which also advances it.
    int fabric_rotation = 0;

private:
    GangPlacementHost& host_;
};
