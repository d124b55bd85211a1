// The central manager's process object. One cm lives from main to the
// process exit; every handler reaches it through cm::thecm. It is the
// daemon (WqNetProcess) and the model the records use (cmModel): the
// constructor installs the factories, so that every step, job and machine
// the library makes from then on is the central manager's own record.
//
// Life (the framework's daemon life, fwork/NetProcess.h): init_params
// reads the framework's settings and then the central manager's own under
// "serverpath" and "Update Queues" (Config.cpp); daemonConfig files the
// configured classes and marks the configured machines; the stream
// listener, the collector listener and the Unix-domain listener come from
// the framework's table of daemons and netprocessUnixPath; daemonStartup
// tells the local master that the central manager runs (CMnotify, 67).
// SIGHUP rereads (daemonReconfig carries the new limits into the records
// that exist); SIGINT and SIGTERM end the process in order with status 0.
//
// Lock order: the table of named locks (thread/LockRanks.h).
#pragma once

#include <atomic>
#include <bitset>
#include <memory>
#include <vector>

#include "base/String.h"
#include "core/Monitor.h"
#include "core/Reservations.h"
#include "fwork/NetProcess.h"
#include "net/TransactionCodes.h"
#include "queues/StepQueues.h"
#include "reservations/Reservation.h"
#include "scheduler/Scheduler.h"
#include "state/cmMachine.h"
#include "state/cmStep.h"
#include "thread/Event.h"
#include "thread/Semaphore.h"
#include "thread/Timer.h"
#include "xdr/Vector.h"

class OutboundTransAction;
class Context;
class ScanSteps;
class UserRec;
class cmMachine;
class cmStep;
class Node;
class RunClassRec;
class Thread;

class cm : public WqNetProcess, public cmQueues {
public:
    cm();
    ~cm() override;

    static cm* thecm;

    // ---- framework operations -------------------------------------------
    void initialize(int argc, char** argv) override;
    void set_sigs() override;
    const char* myName() override;
    const char* myDebugName() override { return "cm_debug"; }
    const char* myDCEName() override;
    const char* netprocessUnixPath() override;
    int transactionOrigin() override { return 3; }
    void init_params() override;
    void handleSigint() override;
    void handleSigterm() override;
    void handleSighup() override;
    const char* shutdownName() override { return "void cm::shutdown()"; }
    // A gang matrix did not reach its machines (GangMatrixFailure.cpp).
    void failedToSendGangSchedulingMatrix(long id) override;
    virtual int default_timer_interval() { return 60; }

    // ---- the daemon life's hooks -------------------------------------------
    void daemonConfig() override;
    void daemonStartup() override;
    void daemonShutdownBegin() override;
    void daemonReconfig() override;

    // Not Run (JobNotRun, 65) to the step's schedule daemon, queued on its
    // stream port; the message is logged with it.
    void send_not_run(cmStep* s, const String& message) override;
    // The immediate list ("Update Queues" held by the caller).
    bool add_immediate(cmStep* s) override;
    void remove_immediate(cmStep* s) override;
    bool in_immediate(cmStep* s) override { return immediate_steps_list.contains(s); }
    bool wallclock_by_queues() const override;
    void purge_orders(cmStep* s) override { s->purgeTransActions(); }
    // RemoveDuplicateRemoteJob (148) on the schedule daemon's stream queue.
    void send_remove_duplicate(cmMachine* schedd, const String& job) override;
    // Set under "Update Queues" by what changed the queues; the negotiation
    // reads and clears it.
    std::atomic<int> negotiation_requested{0};

    // ---- the command table (CommandTable.cpp) --------------------------------
    void registerCommands();

    // ---- settings (Config.cpp), refreshed at every read ------------------
    struct Settings {
        int Min_CM_cycle_delay = 0;
        int Max_CM_cycle_delay = 0;
        int scheduler_type = -1;  // SCHEDULER_TYPE's choice index as configured (wq::SchedulerKind)
        int gang_node_subset_size = 0;
        int gang_broadcast_cycle = 0;
        int gang_reorg_cycle = 0;
        int rescan_queue_interval = 0;
        int parallel_hold_interval = 0;
        int remove_completed_interval = 0;
        int reject_defer_interval = 0;
        double LoadAvgIncrement = 0.0;
        int machine_update_interval = 0;
        int recalculate_sysprio_interval = 0;
        bool recheck_machines = false;
        int max_steps_running_per_machine = 2147483647;
        int external_scheduler = 0;
    };
    // A copy (readers need no lock of the settings' own).
    Settings settings() const;
    // Derives the central manager's values from the configuration records
    // now installed, logging each; the scheduler kind is chosen at the
    // first call only. The caller holds "serverpath" and "Update Queues".
    void read_settings();
    // Reads the steps purged for fenced schedule daemons from the spool
    // (PurgedSteps.h) and keeps them there; once, at the first read.
    void open_purged_steps();

    // The scheduler kind chosen at start-up: 0 hold and defer, 1 backfill,
    // 2 API, 3 gang; -1 before the first read.
    int scheduler_kind() const { return scheduler_kind_; }
    bool gang_scheduling() const override { return scheduler_kind_ == Scheduler::GANG; }
    // Defined with the gang scheduler (gang/GangScheduler.cpp).
    void gang_machine_initiators(cmMachine& m, const char* function) override;
    // The queues keep a preempted step's counts as the scheduler in use
    // does: the kind chosen at start-up, which a reread does not change.
    bool backfill_scheduling() const override {
        return scheduler_kind_ >= 0 ? scheduler_kind_ == Scheduler::BACKFILL : cmQueues::backfill_scheduling();
    }

    // ---- the server path (ServerPath.cpp) ----------------------------------
    // The available machines in machine-priority order; its lock
    // "serverpath" comes before "Update Queues".
    BTreeManager<cmMachine, cmMachine> serverpath{machine_prio_compare, "serverpath"};
    Semaphore& serverpath_lock = serverpath.lock();
    void update_serverpath(cmMachine* m) override;
    // Lists the server path at D_MACHINE; the caller holds "serverpath".
    void show_serverpath();
    // Waits until every thread that re-sorts a machine has ended; false
    // after timeout_ms.
    static bool wait_serverpath_threads(int timeout_ms);
    // What the machine reports need of the other areas.
    void scheduler_inform_changes(cmMachine* m);
    void queue_verify_jobs(cmMachine* m);
    // The wall-clock queues follow the step's state as the scheduler in use
    // has them (before there is one, by the queues' rule).
    void manage_wallclockqueue(cmStep* s) override;

    // ---- negotiation and the scheduler (Negotiation.cpp, DefaultCycle.cpp) --
    // The scheduler of the kind chosen at start-up; made once (create_scheduler).
    std::unique_ptr<Scheduler> scheduler;
    // Makes the scheduler of scheduler_kind() unless there is one; false,
    // logged, when this build has no scheduler of that kind (the daemon
    // then does not start).
    bool create_scheduler();
    bool scheduler_add_machine(int index, cmMachine& m) override;

    // Wakes the negotiation thread: a request posts 1, its timer 0.
    Event negotiation_event;
    // Steps that skip the cycle delay while any waits here ("Update Queues").
    StepQueue immediate_steps_list{step_compare_v, 8};
    // Seconds spent in cycles since start-up (the negotiation thread's).
    double cumulative_dispatch_time = 0.0;

    // The thread "negotiateThread": started once, runs startNegotiations.
    // stop_negotiation ends its loop at its next wake-up; with `wait` it
    // also waits for the thread to end (never at shutdown, which must not
    // wait for a cycle).
    int start_negotiation_thread();
    void stop_negotiation(bool wait);
    static void negotiateThread(void* arg);
    void startNegotiations();
    // Passes a request (negotiation_requested) on to the thread.
    void tapNegotiatorThread();
    // Posts the event with code 1 unless it is posted already.
    void post_negotiation_event();

    // The default cycle (scheduler/DefaultCycle.cpp): one cycle over the
    // server path, one pass, one class queue for one machine; its tests are
    // the placement core's.
    void do_negotiations();
    // Whether any class queue holds a waiting step.
    bool steps_waiting();
    // Releases the cycle's locks and counts its time.
    void end_cycle(double start);
    int negotiate_machs(Vector<cmMachine*>* machines, int pass);
    int negotiate_steps(cmMachine* machine, RunClassRec* run, StepQueue* queue, cmStep*& best, int pass);
    // A pass's stretch between two assignments (0 outside a pass): a step
    // a running limit passed over in it is passed over by every machine
    // until the stretch ends, and so is a class queue of only such steps.
    unsigned long long cycle_epoch = 0;
    unsigned long long cycle_epochs = 0;
    // What the cycle does with the step it chose for a machine: assign_step
    // and, once the step has its machines, start_step. A test's daemon
    // records the choice here instead.
    virtual int cycle_assign(cmMachine* machine, cmStep* step, Vector<cmMachine*>* list) {
        return assign_step(machine, step, list);
    }
    virtual void cycle_start(cmStep* step) { start_step(step); }

    struct NegotiationThread {
        struct Done;
        cm* owner = nullptr;
        // Shared with the running thread, which marks it when it ends (the
        // thread is detached: a daemon's threads end with the process).
        std::shared_ptr<Done> done{};
        std::atomic<bool> stop{false};
        ~NegotiationThread();
    };
    NegotiationThread negotiation_thread_{this};

    // ---- assigning and starting steps (AssignStart.cpp) ---------------------
    // The caller holds "Update Queues", the step's write lock and the
    // machine's lock: 1 when the step has its machines and is to be started.
    int assign_step(cmMachine* machine, cmStep* step, Vector<cmMachine*>* list);
    // The caller holds "Update Queues" and the step's write lock, no machine lock.
    void start_step(cmStep* step);
    // The caller holds the "serverpath" lock.
    void adjust_loadavg_machs(Vector<cmMachine*>* machines, Vector<int>* counts);
    // The caller holds the "serverpath" lock; "Update Queues" is taken here.
    void release_assigned(cmMachine* machine);
    // A scan callback: the step, with a reference, onto the list (a
    // Vector<cmStep*>*) when one of its machines is `machine`.
    static void check_machine_assigned(Context* step, void* list, void* machine);
    // The steps that hold machines short of their minimum, each passed to
    // fn(step, a, b); the caller holds "Update Queues".
    void scan_assigned(void (*fn)(Context*, void*, void*), void* a, void* b);
    // A machine's adjusted load average raised by `count` increments.
    static void adjust_machine_loadavg(cmMachine* m, int count);
    // The start order (JobStart, 3) queued on the step's schedule daemon's
    // machine queue; false, logged, when it has no such daemon to go to.
    virtual bool queue_job_start(cmStep* step);
    // A Pending step whose start order did not go through goes back to
    // Idle, without a job key, and a negotiation is requested; `why` is
    // logged. The caller holds "Update Queues" and the step's write lock.
    void return_to_idle(cmStep* step, const char* why);

    // Job keys (JobKeys.cpp): 1 to kMaxJobKey, unique among the steps that
    // hold one; each operation takes the "job key lock".
    static constexpr int kMaxJobKey = 65519;
    // A free key, now in use; -1, logged, when every key is held.
    int createJobKey() override;
    // A key gives way once its last holder gave it back.
    void returnJobKey(cmStep* step) override;
    // The key a step brought back (a restart of the central manager).
    void recordJobKey(cmStep* step) override;
    // Whether a key is free now.
    bool job_key_free();
    struct DuplicateKey {
        int key;
        cmStep* step;  // a holder besides the first
        int count;     // holders of the key, the same in every entry of it
    };
    Semaphore job_key_lock{1, 0, "job key lock"};
    std::bitset<kMaxJobKey> job_keys;  // bit k - 1: key k is held
    int last_job_key = -1;
    std::vector<DuplicateKey> duplicate_keys;  // one per extra holder

    // ---- the timer queues (TimerQueues.cpp) -----------------------------------
    // The assigned servers queue: 1 when entered (removed), 0 when the step
    // was there (absent). The caller holds "Update Queues".
    int enqueue_assigned(cmStep* s);
    int dequeue_assigned(cmStep* s);
    // Off both wall-clock queues, whatever its state (a checkpoint or a
    // suspension stops the clock); manage_wallclockqueue files it again.
    void dequeue_wallclock(cmStep* s);
    // What the timer queues ask of the daemon (StepQueues.h).
    void request_negotiation(const char* message) override;
    void send_step_limit(cmStep* s, int kind) override;
    void release_step_counts(cmStep* s) override;
    // Queues t for the daemon `program` of machine m on its first port;
    // false (t is dropped, with a log line) when m has no such port.
    bool queue_to_daemon(cmMachine* m, wq::Program program, OutboundTransAction* t, const char* what);

    // ---- monitoring and periodic actions (Monitor.cpp) ----------------------
    // One monitoring pass; `update` is the staleness limit in seconds.
    void monitor_machines(int update);
    // Machines taken down whose steps are yet to be reported (under
    // "Update Queues").
    std::vector<cmMachine*> machine_down_list;
    MonitorMachines monitor_machines_timer;
    Rebalance rebalance_timer;
    ShowThreadCount thread_count_timer;
    // The periods from the settings (monitoring, SYSPRIO), the counter
    // report when its debug flag is on, the timer queues' clock.
    void start_periodic_work(const Settings& s);
    // Stops every timer and timer queue (their threads call into cm).
    void stop_periodic_work();

    // ---- preemption, termination and accounting ------------------------------
    // Queues an order on the stream queue of the step's schedule daemon: 1
    // when accepted; 0, with a log line and the order released, when the
    // step has no schedule daemon with a port.
    virtual int queue_schedd_order(cmStep* s, OutboundTransAction* t);

    // ---- user commands and queries (UserCommands.cpp, Queries.cpp) -----------
    // MachineFailure (2) for the step, with its list of failed machines,
    // to its schedule daemon (Monitor.cpp); false when it was not queued.
    bool queue_machine_down(cmStep* s);

    // ---- orders, reports and resynchronisation (Orders.cpp, Resync.cpp) ------
    // SendAllJobs (25) to the schedule daemon of m (cmMachine::schedd_reset).
    void queue_send_all_jobs(cmMachine* m) override;
    // A reservation's schedule daemon answered RemoveReservation with 0:
    // the reservation leaves the table (Reservations.cpp).
    void reservation_dropped(const String& id);

    // ---- reservations (Reservations.cpp, Reservations.h) -------------
    // The cluster's reservations (global_reservation_path), under "Update Queues".
    ReservationTable reservations;
    // SendAllReservations (131) to the schedule daemon of m.
    void queue_send_all_reservations(cmMachine* m) override;
    // The reservation orders, each queued for the reservation's (or the
    // step's) schedule daemon: the reservation a step is bound to (126),
    // the whole reservation (124) and its removal (125).
    virtual void send_job_bind_info(cmStep* s);
    virtual void send_reservation_data(Reservation* r);
    virtual void send_reservation_remove_order(Reservation* r);

    // ---- reservation placement (ReservationPlacement.cpp) ------------------
    // Every caller holds "Update Queues".
    // Files a reservation by its state; true when it changed its mode
    // (`resync`: received back from its schedule daemon after a restart).
    bool enqueue_reservation(cmReservation* r, bool resync);
    // The step queues' hooks: a step that names a reservation is bound to
    // it, or waits in the orphan list while the reservation does not exist
    // or the step's owner may not use it.
    void enqueue_step_reservation(cmStep* s) override;
    void dequeue_step_reservation(cmStep* s) override;
    // Out of its reservation (the caller took the step out of the queues).
    void unbind_step(cmStep* s);
    // The step out of its queues and filed again bound to reservation `id`
    // (none when empty), its schedule daemon told; "Update Queues" and the
    // step's write lock held. `unbind_first` takes it out of the
    // reservation it was bound to; `clear_request` forgets the one it asked for.
    void rebind_step(cmStep* s, const String& id, bool unbind_first, bool clear_request);
    // The step a reservation's machines were chosen from is bound to it:
    // alone (unbound first), or, when it was submitted to be bound to the
    // reservation being made ("MAKERES"), with every such step of its job.
    // "Update Queues" held, the step not locked; `cmd` names the command
    // in the log.
    void bind_reservation_step(cmStep* s, cmReservation* r, const char* cmd);
    bool reservation_active(const String& id) override;
    bool reservation_exists(const String& id) override;
    // The machines of the server path available for [begin, end) to a
    // requester of kind `who` (RESserverpath, ranked); the caller holds
    // "serverpath". Returns their count.
    int gatherMachinesAvailableForReservation(int begin, int end, cmReservation* existing, int who);
    // The first `count` of RESserverpath; false when fewer are there.
    bool selectMachinesForReservation(int count, std::vector<cmMachine*>& out);
    // The named machines (or "all"); rc -11 unknown name, -12 not
    // permitted, -13 not available; false when more than `allowed` miss.
    bool selectMachinesForReservation(const Vector<String>& hosts, int& rc, int begin, int end, cmReservation* existing,
                                      int who, int allowed, std::vector<cmMachine*>& out);
    // The machines of RESserverpath the scheduler's placement gives the
    // step now; false when it places the step on none of them.
    bool selectMachinesForReservation(cmStep* step, std::vector<cmMachine*>& out);
    // The ACTIVE and ACTIVE_SHARED reservations (counted): 1 when changed.
    int add_active_reservation(cmReservation* r);
    int remove_active_reservation(cmReservation* r);
    // Out of the setup, start, end and active lists (a cancel or change).
    void unqueue_reservation(cmReservation* r);
    std::vector<cmReservation*> active_reservation_path;
    std::vector<cmMachine*> RESserverpath;
    // Steps naming a reservation that cannot take them (counted).
    StepQueue orphanpath{step_compare_v, 8};
    // The reservation timer queues' period (0 stops them).
    void run_reservation_queues(int period_ms);

    // ---- step scans and dumps (StepScan.cpp) ---------------------------------
    // The queues of one step's user, group and class, and of every user and
    // group, listed at D_QUEUE. The caller holds "Update Queues".
    void show_queues(cmStep* step);
    void show_queues_usergroup() override;
    // Collects steps with a counted reference each (StepScan.h): every
    // step of the queues ("Update Queues" is taken here), a schedule
    // daemon's, a job's or a user's (under the caller's locks).
    void scan_steps(Vector<cmStep*>* set, ScanSteps* scanner);
    void scan_steps(Vector<cmStep*>* set, cmMachine* schedd, ScanSteps* scanner);
    void scan_steps(Vector<cmStep*>* set, const String& job, ScanSteps* scanner);
    void scan_steps(Vector<cmStep*>* set, UserRec* user, ScanSteps* scanner);
    // fn(machine, arg) for each configured machine heard from, under the
    // machine's lock (shared), until fn returns 0; the last result (1 when
    // fn was not called). `between`, when given, is called with no machine
    // lock held after each machine fn was called for; 0 from it ends the
    // walk as 0 from fn does.
    int send_status(int (*fn)(cmMachine*, void*), void* arg, int (*between)(void*) = nullptr);
    int send_cluster_status(int (*fn)(cmMachine*, void*), void* arg);
    // The step index and the orphan list written to `path` when
    // print_btree_info or print_btree_info_cm is true (Dumps.cpp).
    void print_cmStep(const char* path);
    void print_cmReservation(const char* path);
    // Where the dumps go: the daemon's log directory.
    String dump_path(const char* name);

    // Marks an idle step for rescanning (a callback of the index and queue
    // scans): its stamp is now and its class's rescan mark is set. `skip`
    // is the step the caller works on; `must_be_null` must be null.
    static void set_rescan_on(cmStep* step, void* skip, void* must_be_null);

    // Classes of the administration file that have no record yet get one,
    // each logged; returns how many were made. The caller holds "Update
    // Queues".
    int file_configured_classes(const char* where);

    // Each configured machine under its lock: the scheduler's hook and the
    // per-machine settings (schedule-daemon running-step limit, the
    // master-node-exclusive mark, whose change resets the machine's run
    // classes). On a reread (`reread`), a schedule daemon whose running-step
    // limit opened has its idle steps marked for rescanning. The caller
    // holds "serverpath" and "Update Queues".
    void refresh_machines(const char* where, bool reread);

private:
    // The new limits of the stanzas into the user and group records; a
    // record whose running limit grew past its running steps (or went) has
    // its idle steps marked for rescanning.
    void reconfig_users_and_groups();
    // With RECHECK_MACHINES_ON_RECONFIG: machines that were heard from and
    // have left the configuration are taken down, once.
    void take_down_departed_machines();
    // Schedule daemons fenced and still counted up are taken down.
    void take_down_fenced_schedds();
    // Under the external scheduler, the steps holding machines short of
    // their minimum are filed again and their classes marked for rescanning.
    void requeue_assigned_steps();

    Settings settings_;
    int scheduler_kind_ = -1;
    String unix_path_;

public:
    // The reservation timer queues (Reservation.h); last, so that their
    // threads stop before what they work on goes.
    ReservationSetupQueue reservationsetupqueue;
    ReservationStartQueue reservationstartqueue;
    ReservationEndQueue reservationendqueue;
    ReservationRemoveQueue reservationremovequeue;
};
