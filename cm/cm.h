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
#include <memory>

#include "Scheduler.h"
#include "StepQueues.h"
#include "cmMachine.h"
#include "cmStep.h"
#include "fwork/NetProcess.h"
#include "thread/Event.h"
#include "thread/Semaphore.h"
#include "thread/Timer.h"
#include "util/String.h"
#include "util/Vector.h"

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
    virtual int default_timer_interval() { return 60; }

    // ---- the daemon life's hooks -------------------------------------------
    void daemonConfig() override;
    void daemonStartup() override;
    void daemonShutdownBegin() override;
    void daemonReconfig() override;

    // Not Run (JobNotRun, 65) to the step's schedule daemon, queued on its
    // stream port; the message is logged with it.
    void send_not_run(cmStep* s, const String& message) override;
    // Set under "Update Queues" by what changed the queues; the negotiation
    // reads and clears it.
    std::atomic<int> negotiation_requested{0};

    // ---- the command table (CommandTable.cpp) --------------------------------
    void registerCommands();

    // ---- settings (Config.cpp), refreshed at every read ------------------
    struct Settings {
        int Min_CM_cycle_delay = 0;
        int Max_CM_cycle_delay = 0;
        int scheduler_type = -1;  // SCHEDULER_TYPE as configured: 0 gang, 1 backfill, 2 API, other default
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

    // The scheduler kind chosen at start-up: 0 hold and defer, 1 backfill,
    // 2 API, 3 gang; -1 before the first read.
    int scheduler_kind() const { return scheduler_kind_; }
    bool gang_scheduling() const override { return scheduler_kind_ == 3; }

    // ---- the server path (ServerPath.cpp) ----------------------------------
    // The available machines in machine-priority order; its lock
    // "serverpath" comes before "Update Queues".
    BTreeManager<cmMachine, cmMachine> serverpath{machine_prio_compare, "serverpath"};
    Semaphore& serverpath_lock = serverpath.lock();
    void update_serverpath(cmMachine* m) override;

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

    // The default cycle: one cycle over the server path, one pass, one
    // class queue for one machine, the adapter test.
    void do_negotiations();
    int negotiate_machs(Vector<cmMachine*>* machines, int pass);
    int negotiate_steps(cmMachine* machine, RunClassRec* run, StepQueue* queue, cmStep*& best, int pass);
    int check_adapter_usage(cmStep* step, cmMachine* machine, Node* node, int when, int unused);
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
    void release_assigned(cmMachine* machine);

    // ---- the timer queues (TimerQueues.cpp) -----------------------------------
    // The assigned servers queue: 1 when entered (removed), 0 when the step
    // was there (absent). The caller holds "Update Queues".
    int enqueue_assigned(cmStep* s);
    int dequeue_assigned(cmStep* s);
    // The hard and soft wall-clock queues: a step with a hard (soft) end
    // time goes on the hard (soft) queue; dequeue takes it off both.
    void enqueue_wallclock(cmStep* s);
    void dequeue_wallclock(cmStep* s);

    // ---- monitoring and periodic actions (Monitor.cpp) ----------------------

    // ---- preemption, termination and accounting ------------------------------

    // ---- step scans and dumps (StepScan.cpp) ---------------------------------

    // Marks an idle step for rescanning (a callback of the index and queue
    // scans): its stamp is now and its class's rescan mark is set. `skip`
    // is the step the caller works on; `must_be_null` must be null.
    static void set_rescan_on(cmStep* step, void* skip, void* must_be_null);

    // Classes of the administration file that have no record yet get one,
    // each logged; returns how many were made. The caller holds "Update
    // Queues".
    int file_configured_classes(const char* where);

private:
    // Each configured machine under its lock: the scheduler's hook and the
    // per-machine settings (schedule-daemon running-step limit, the
    // master-node-exclusive mark).
    void refresh_machines(const char* where);
    // The new limits of the stanzas into the user and group records; a
    // record whose running limit grew past its running steps (or went) has
    // its idle steps marked for rescanning.
    void reconfig_users_and_groups();
    // With RECHECK_MACHINES_ON_RECONFIG: machines that were heard from and
    // have left the configuration are taken down, once.
    void take_down_departed_machines();

    Settings settings_;
    int scheduler_kind_ = -1;
    String unix_path_;
};
