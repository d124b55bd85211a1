// The gang scheduler: the central manager's time-slicing scheduler for
// parallel steps. A step runs at one time-slice row (MPL) on all its
// machines; the rows of every machine's CPUs are its node schedule
// (cmMachine::node_schedule), and the rows of a group of machines are sent
// to their start daemons as a gang scheduling matrix, which the daemons'
// executors switch slice by slice.
//
// This file holds the Gang object and the operations that carry a
// placement to the wire:
//   - the object's settings, the gang form of the adapter test and the
//     re-accounting of steps whose row moved (move_mpl);
//   - the preemption of a placement's victims and the commit of a
//     placement (go_start_job), the order threads that hold a start or
//     resume back until the victims have left their slots, and the
//     re-occupation of a preempted or recovering step (reassign_step);
//   - the distribution of the matrices (matrix_send, do_matrix_send) and
//     their resend after a failed delivery;
//   - the start-class checks the placements ask.
//
// The central manager makes this scheduler for SCHEDULER_TYPE GANG
// (make_scheduler). The master refuses that configuration, so such a
// central manager and its start daemons run without masters: the matrices
// go from here to each start daemon directly. The model tests drive the
// object on the settable clock (thread/Clock.h).
//
// Locks: every operation that works on steps and machines expects the
// caller to hold "serverpath" and "Update Queues" as the dispatch cycle
// does, and takes machine and step locks one at a time inside. The order
// threads take a victim's lock for reading only while they test its state,
// and "Update Queues" before a victim's lock when they cancel it.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "MatrixManager.h"
#include "base/String.h"
#include "gang/DisjointSet.h"
#include "scheduler/Scheduler.h"

class cmMachine;
class cmStep;
class Node;
class OutboundTransAction;
class GangSchedulingMatrix;
class Accumulator;
class DaemonGangPlacement;
class Backfill;
class Context;
class BitVector;

// The execution factor each step holds its gang slots with, by step
// identifier.
using StepFactors = std::map<std::string, int>;

class Gang : public Scheduler {
public:
    Gang();
    ~Gang() override;

    // ---- the settings (copied from the configuration at every read) ---------
    struct Settings {
        int node_subset_size = 0;
        int broadcast_cycle = 0;  // seconds after which a node gets its matrix again
        int reorg_cycle = 0;
        int time_slices = 1;     // slices of a matrix
        int slice_seconds = 60;  // length of a slice
    };
    void apply_settings(const Settings& s);
    // The central manager's scheduler takes its settings from the daemon's
    // configuration (make_scheduler says so): each cycle then copies the
    // gang settings the daemon read at its last reconfiguration, the time
    // slices only the first time. A scheduler made otherwise keeps the
    // settings applied to it.
    void follow_configuration() { follows_configuration_ = true; }
    void refresh_settings();
    const Settings& settings() const { return settings_; }

    // ---- the hooks ------------------------------------------------------------
    void do_dispatching() override;
    void manage_wallclockqueue(cmStep*) override {}
    void addMachine(int index, cmMachine& machine) override;
    // The gang form: MPL 2 asks every MPL of the machine in turn (0 up to
    // max_mpl_cnt - 1) until one serves; any other MPL is asked alone. The
    // last answer (0 when no MPL was asked).
    int check_adapter_usage(cmStep* step, cmMachine* machine, Node* node, int when, int mpl) override;

    // ---- placements carried to the wire ----------------------------------------
    // Preempts every victim of the placement that holds a row (MPL 0 or
    // more), without hold, naming `step` as the preempting step; every
    // victim goes on the step's victim list with a counted reference.
    void update_machine_step_preemption(cmStep* step, Accumulator* acc);
    // The running steps of the placement's machines that the step's class
    // preempts with type ALL (each holding a row) join its victims and are
    // preempted.
    void do_preempt_alls(cmStep* step, Accumulator* acc);
    // For a step whose machines are fixed (its host list, or the machines
    // its nodes used before): adds to each node's run list the machines it
    // could get by preempting steps of the classes its class preempts, that
    // still have initiators of its class; the preemptable classes go on
    // StartExprRunClassList. `R` is only logged.
    void resource_by_preemption(cmStep* step, Accumulator* acc, int R);
    // Commits the placement: the step's MPL becomes the accumulator's, the
    // machines are assigned and charged (with the step's CPU slots at its
    // MPL), and the step is dispatched: its start order goes at once when
    // it has no victims, else from an order thread that waits for them.
    // Always 0.
    int go_start_job(cmStep* step, Accumulator* acc, int fabric, int when);
    // The start order of a step dispatched under the gang scheduler
    // (cm::queue_job_start): queued at once when the step has no victims,
    // else from the thread "Gang::sendJobStart". False when neither could
    // be done.
    bool queue_start(cmStep* step);
    // Puts a preempted (mode 1) or recovering (mode 0) step back onto its
    // machines' slots at its MPL; mode 1 then makes it Resume Pending and
    // sends its ResumeJob order. 0, or -1 when its run class is missing on
    // a machine.
    int reassign_step(cmStep* step, int mode);

    // The order threads' shared wait, callable in one thread for a test:
    // waits for every victim of `step` to leave Preempt Pending (cancelling
    // one that stays past the cancel time), then queues `order` on the
    // step's schedule daemon. A start never overlaps a victim that still
    // holds its CPUs: when the give-up time passes with a victim still
    // holding them (Preempt Pending or Remove Pending), the start is not
    // sent and the step goes back to Idle (for a resume, the step stays
    // Preempted and is tried again). True when the order was queued.
    bool sendJobOrder(cmStep* step, OutboundTransAction* order, bool is_start);
    static constexpr int kCancelSeconds = 160;
    static constexpr int kGiveUpSeconds = 180;

    // ---- rescheduling preempted (mode 1) and recovering (mode 0) steps -------------
    // Every step of the system-preempted (recovery) tree in turn: a step
    // whose machines all have room at one MPL gets that MPL and is put back
    // onto them (reassign_step). While its class may still have a top step
    // this cycle, a preempted step that cannot come back reserves its own
    // machines for the time they free (a held map appended to `held`, the
    // class's top-step reservation); otherwise it must leave the held maps
    // what they reserve. The step's lock is held only while it is handled
    // and released on every way out.
    void reschedule_steps(std::vector<Backfill*>& held, int mode);
    // 0 with the step's MPL set (the lowest row at which every machine of
    // the step has room for its tasks, its adapters and its consumable
    // resources), -2 when a machine left `set` or no row has room (with
    // `backfill` and mode 1 the map then holds the reservation of the
    // step's machines when their future slots suffice), -3 when a machine
    // cannot take it now (off the server path and not draining; for a
    // resume, recovery initiators or an unpreemptable step there; starters
    // the machine's schedule daemon has not reported back; a class at its
    // job limit; a machine that fails the machine tests), or, for a resume
    // whose class preempts others and that found no row, the result of the
    // preemptive placement on its own machines (0 when it succeeded: the
    // victims are in acc->preempt_steps and preempted). Without `backfill`,
    // a resume must also leave the held maps `held` their windows. In mode
    // 0 a step given a row counts at it on each machine
    // (running_steps_mpl). `acc` holds the step's machines per node.
    int reschedule_step(cmStep* step, DisjointSet* set, Backfill* backfill, const std::vector<Backfill*>* held,
                        Accumulator* acc, int mode);
    int schedule_recovery_step(cmStep* step, DisjointSet* set, Backfill* backfill, const std::vector<Backfill*>* held,
                               Accumulator* acc) {
        return reschedule_step(step, set, backfill, held, acc, 0);
    }
    int schedule_preempted_step(cmStep* step, DisjointSet* set, Backfill* backfill, const std::vector<Backfill*>* held,
                                Accumulator* acc) {
        return reschedule_step(step, set, backfill, held, acc, 1);
    }
    // The row a step gets from the count of its machines with room at each
    // row: the first whose count reaches `total_nodes`, else -1 with
    // `best` the row of the highest count (the first on ties; -1 for no
    // rows).
    static int choose_mpl(const std::vector<int>& counts, int total_nodes, int& best);

    // ---- the top step of a class domain ------------------------------------------------
    // Starts the step now, fabric after fabric, or reserves for it the
    // machines that will free soonest (the map's machines and delay time):
    // -1 when a reservation was made (the caller keeps `backfill` as the
    // class's top-step reservation), 1 otherwise.
    int schedule_top_dog(cmStep* step, Backfill* backfill, std::vector<Backfill*>& held);
    // Raises the map's delay time to the latest hard end of the steps that
    // hold slots at `mpl` on the machines of `machines`. Always 0.
    int reserving_nodes_mpl(Backfill* backfill, const BitVector& machines, int mpl);

    // The time the last dispatch cycle ended within its time limit (the
    // central manager's start before the first): while some preempted step
    // is still Preempt Pending and that time is less than
    // kPendingPreemptWindow seconds ago, a cycle places no further steps.
    long long last_complete() const { return last_complete_; }
    void set_last_complete(long long t) { last_complete_ = t; }
    static constexpr int kPendingPreemptWindow = 300;

    // ---- the placement and the disjoint sets -------------------------------------------
    // The daemon's gang placement with its disjoint sets, bound to this
    // scheduler's operations (made on first use).
    DaemonGangPlacement& placement();
    // The first sets: per class domain, groups of node-subset-size
    // machines in machine-index order (the last one smaller); the sets
    // there before are dropped. The caller holds "serverpath".
    void scheduler_init() override;
    // Every set fused into one (waiting work sees every machine).
    void merge_all_disjoint_sets();
    int disjoint_set_count();
    // Every set drops its per-cycle counts (the cycle counts them again).
    void init_disjsets();
    // Puts a machine that no set holds (locked by the caller) into a set:
    // that of the machines it shares running steps with (fusing their
    // sets), else the first set of its class domain.
    void do_disjoint_add_node(cmMachine* machine);
    // A machine's first initiators were set (its lock held by the caller,
    // who holds no lock ranked after "Gdisjsetpath" but that one): the
    // machine's lock is let go, the sets' tree lock taken and the machine's
    // lock taken again; a machine that no set holds then joins one
    // (do_disjoint_add_node). The caller gets the machine locked back.
    void machine_initiators_set(cmMachine* machine, const char* function);
    // Regroups the sets whose size is not the node subset size into sets
    // of machines linked by running steps, each of at least that size.
    void reorganize_disjoint_sets();
    // The subsets the regrouping works with (DisjointSet.h).
    static int create_subset_by_step(cmStep* step, BitVector& subset, std::vector<cmStep*>& seen);
    static int merge_subset_by_size(int size, std::vector<GangSubset>& small, std::vector<GangSubset>& large);
    // The sets' upkeep at the end of a cycle: with nothing waiting,
    // preempted or recovering, a regrouping every reorganisation cycle;
    // otherwise every set fused into one when there are several.
    void disjoint_set_upkeep();
    // The placement of a waiting step (the step's write lock held): the
    // placement of other steps over the disjoint sets unless a test
    // replaces it.
    std::function<int(Gang&, cmStep*)> place_;
    // The machine groups whose matrices the cycle sends: the disjoint sets'
    // machines unless a test replaces it.
    std::function<std::vector<std::vector<cmMachine*>>(Gang&)> groups_;

    // ---- matrices ------------------------------------------------------------------
    // The matrix of a group of machines as their node schedules now stand:
    // one row per machine, its CPUs and the rows up to the group's highest
    // MPL (at least the configured slice count). The caller owns the
    // reference the matrix is made with.
    // With `factors`, also the execution factor each step of the group
    // holds its slots with (StepFactors).
    GangSchedulingMatrix* build_matrix(const std::vector<cmMachine*>& machines, StepFactors* factors = nullptr);
    // Drops MPL rows that no CPU of any node uses, moving the rows above
    // down; true when it changed the matrix (a new matrix in `out`).
    static bool compress(const GangSchedulingMatrix& in, GangSchedulingMatrix*& out);
    // The expansion of a matrix by its steps' execution factors: a row
    // whose steps hold a factor of 2 or 3 (wqmodify -x; 1 by default) is
    // given that many consecutive time slices, so that its steps run that
    // many slices of each turn. A factor of 99 (unpreemptable) or any
    // other value counts as 1. The factor of a row is the largest of its
    // slots'; the largest of the rows' is the matrix's maximum expansion
    // factor (1 for a matrix of no slot with a factor above 1, and when
    // the expanded rows would pass the slices a start daemon accepts).
    static int row_factor(const GangSchedulingMatrix& m, int row, const StepFactors& factors);
    static int maxExpansionFactor(const GangSchedulingMatrix& m, const StepFactors& factors);
    // The broadcast copy: the matrix's identity and timing with its rows
    // expanded (a plain copy when its maximum expansion factor is 1). The
    // caller owns the reference it is made with.
    static GangSchedulingMatrix* broadcast_copy(const GangSchedulingMatrix& m, const StepFactors& factors);
    // Re-accounts every step whose row the matrix shows at another MPL than
    // the step's own: its MPL becomes the row it is met at first.
    void move_mpl(GangSchedulingMatrix* matrix);
    // One broadcast pass over the groups (the disjoint sets' machines):
    // a group's matrix goes out whole when it was compressed, when a node is
    // due for its broadcast (broadcast cycle), when a whole broadcast was
    // forced, on the first send to a node, or when the expansion by the
    // execution factors changes its slices (every node must switch slices
    // at the same times); only the changed nodes go when some node's
    // schedule changed; nothing goes when nothing changed. What goes is the
    // expanded matrix (broadcast_copy). Down machines are left out. The
    // number of matrices sent.
    int matrix_send(const std::vector<std::vector<cmMachine*>>& groups);
    // Sends one matrix to its nodes (code 103 to the master of the first
    // node, forwarded along a tree of the rest) with a commit time from
    // the nodes' level delays, and registers it with the matrix manager.
    // False when it has no node or could not be queued.
    bool do_matrix_send(GangSchedulingMatrix* matrix);
    // Twice the mean level delay of the nodes that report one, or -1.0
    // when no more than half of them do.
    double transmissionDelay(const std::vector<String>& nodes);
    // A start daemon asked for its matrices again: the resend order (105)
    // of every managed matrix naming the machine is queued for it.
    int refreshMatrix(cmMachine* machine);
    // A matrix did not reach its nodes: it leaves the manager, is cancelled
    // on its nodes (code 103 with a cancellation), and is sent again with
    // its attempt raised, or, past two attempts, discarded with the next
    // broadcast made whole. False when the manager had no such matrix.
    bool matrix_delivery_failed(long long id);
    bool force_broadcast() const { return force_broadcast_; }
    MatrixManager& matrix_manager() { return manager_; }

    // ---- start-class checks ----------------------------------------------------------
    // 1 when the machine may take the step under its class's START_CLASS
    // rule and the cluster's implied rule for "allclasses", 0 otherwise;
    // the classes over their limit are recorded on the machine
    // (start_class_names / start_counts). Takes the machine's lock: the
    // caller holds none.
    int IsMachineCandidate(cmMachine* machine, cmStep* step);
    // 1 when the machine runs fewer than `limit` steps of `class_name`
    // (the step's own class counting one more), 0 otherwise.
    int ChkMachineLoad(const String& class_name, int limit, cmMachine* machine, const String& step_class);
    // The same for every class together ("allclasses").
    int ScanRunningSteps(int limit, cmMachine* machine, const String& step_class);
    // Classes the preemption search chose to preempt are spared by the
    // start-class rules: 0 for such a class, 1 otherwise.
    int ChkPreemptableList(const String& class_name);
    // Filters the candidates of node `node` in `acc`: those that pass
    // IsMachineCandidate are copied into `reduced`'s run list (which loses
    // what it held), the others become slots of `reduced`, timed at the
    // latest hard end of the steps in their gang slots. Always 0.
    int ChkStartExpression(cmStep* step, Accumulator* acc, Accumulator* reduced, int node);
    // Takes out of acc's run lists the machines where a class of the step's
    // START_CLASS rule runs more steps than its limit, sparing the classes
    // on StartExprRunClassList; the list is emptied afterwards.
    void TestStartExprRules(cmStep* step, Accumulator* acc);
    void ChkMachineStartExpr(Accumulator* acc, const String& class_name, int limit, int node_count);
    std::vector<String>& StartExprRunClassList() { return start_expr_classes_; }

    // ---- what the tests and the central manager hooks replace ------------------------
    // Where the orders go: the step's schedule daemon (JobStart, ResumeJob,
    // JobRemove) and a machine's start daemon (the gang matrix orders).
    virtual bool queue_to_schedd(cmMachine* schedd, OutboundTransAction* order);
    virtual bool queue_to_startd(cmMachine* machine, OutboundTransAction* order);
    // Hands a matrix, or the cancellation of one, to its nodes: no master
    // forwards under this scheduler (the master refuses it), so each node's
    // start daemon gets its order straight from the central manager. True
    // when any order was queued.
    virtual bool deliver(Context* data, const std::vector<String>& nodes);
    // One second of the order threads' wait.
    virtual void pause_one_second();
    // Starts an order thread; false when none could be started.
    virtual bool start_order_thread(const char* name, std::function<void()> body);
    // The name this central manager gives as a matrix's originator.
    virtual String originator() const;
    // The first administrator, the requester of a cancelling JobRemove.
    virtual String first_administrator() const;

    // The machine's last broadcast time (0 before the first).
    long long last_sent(const cmMachine* machine) const;

private:
    void reschedule_one(cmStep* step, int mode, std::vector<Backfill*>& held, std::unique_ptr<Backfill>& spare,
                        bool& stopped);
    // The per-cycle class records: free machines and initiators to zero,
    // the top-step marks open, the preempt lists resolved again when asked.
    void set_up_classes();
    // Every class of the domain has its top step for this cycle.
    void close_top_dog_domain(int domain);
    // A waiting step that passed the limits (its write lock held): the
    // top-step placement or that of other steps.
    void place_waiting(cmStep* s, DaemonGangPlacement& host, std::vector<Backfill*>& held,
                       std::unique_ptr<Backfill>& spare);
    // The held maps the cycle made, owned until the cycle ends.
    std::vector<std::unique_ptr<Backfill>> cycle_maps_;
    long long last_complete_ = -1;
    int cycles_since_reorg_ = 0;

    std::unique_ptr<DaemonGangPlacement> placement_;
    std::once_flag placement_made_;
    bool sets_made_ = false;

    Settings settings_;
    bool slices_read_ = false;
    bool follows_configuration_ = false;
    long long deadline_ = 0;
    int cycle_limit_ = 0;
    int steps_looked_at_ = 0;
    long long created_ = 0;
    MatrixManager manager_;
    bool force_broadcast_ = false;
    std::vector<String> start_expr_classes_;
    mutable std::mutex sent_lock_;
    std::map<int, long long> last_sent_;  // by machine index
    long long last_id_ = 0;
};

// The central manager's gang scheduler, or null when it runs another.
Gang* running_gang();

// ChkStartExpression's filter with the candidate test given (1 passes).
int gang_chk_start_expression(cmStep* step, Accumulator* acc, Accumulator* reduced, int node,
                              const std::function<int(cmMachine*, cmStep*)>& candidate);
// Logs the step's class's START_CLASS rule, one line per entry.
int PrintStartExprList(cmStep* step);
// Whether the configuration implies START_CLASS[allclasses] (a
// PREEMPT_CLASS with ALL{allclasses}), which applies to every class.
bool gang_implied_start_class_rule();
