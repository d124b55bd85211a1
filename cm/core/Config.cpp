// The central manager's settings and their reread.
//
// init_params runs at start-up (inside the framework's configuration step,
// "Configuration" held for writing) and at every SIGHUP reread: the
// framework's own settings first, then, under "serverpath" and "Update
// Queues", the central manager's values with one log line each (D_FULLDEBUG)
// and the configured machines' marks. The scheduler kind is chosen once,
// at start-up; a changed SCHEDULER_TYPE waits for the next start.
//
// daemonReconfig then carries the reread stanzas into the records that
// exist: user and group limits, class limits and rules, new classes of the
// administration file (each logged); takes down machines that left the
// configuration and fenced schedule daemons; under the external scheduler
// refiles the steps that hold machines; and asks for a negotiation cycle.
// The machines' own settings (schedule-daemon limit, master-node-exclusive
// mark) come with init_params, which rescans a schedule daemon's idle steps
// when its limit opened on a reread.
#include <vector>

#include "base/SimpleVector.h"
#include "config/ConfigSnapshot.h"
#include "config/WqConfigRecords.h"
#include "core/cm.h"
#include "log/Debug.h"
#include "records/Machine.h"
#include "state/ClassRec.h"
#include "state/UserRec.h"
#include "state/cmMachine.h"

namespace {

// Locks of the reading, in their order: "serverpath", then "Update Queues".
struct QueueLocks {
    cm& d;
    const char* where;
    QueueLocks(cm& daemon, const char* w) : d(daemon), where(w) {
        dprintfx(D_LOCKING, " LOCK: Requested lock for serverpath in %s\n", where);
        d.serverpath_lock.p();
        dprintfx(D_LOCKING, " LOCK: Acquired lock for serverpath in %s\n", where);
        dprintfx(D_LOCKING, " LOCK: Update Queues lock requested for %s\n", where);
        d.update_queues.p();
        dprintfx(D_LOCKING, " LOCK: Update Queues lock was acquired for %s\n", where);
    }
    ~QueueLocks() {
        d.update_queues.v();
        dprintfx(D_LOCKING, " LOCK: Queues lock was released for %s\n", where);
        d.serverpath_lock.v();
        dprintfx(D_LOCKING, " LOCK: Released lock for serverpath in %s\n\n", where);
    }
};

}  // namespace

cm::Settings cm::settings() const {
    return settings_;
}

void cm::init_params() {
    WqNetProcess::init_params();
    QueueLocks locks(*this, "virtual void cm::init_params()");
    // The scheduler kind is chosen at the first read: a kind chosen means
    // this is a reread.
    const bool reread = scheduler_kind_ >= 0;
    read_settings();
    if (!reread) open_purged_steps();
    refresh_machines("cm::init_params", reread);
    print_cmReservation(dump_path("CM.WqReservation").c_str());
    print_cmStep(dump_path("CM.WqStep").c_str());
}

void cm::read_settings() {
    RecordRef<WqCluster> c = WqConfigRecords::cluster();
    if (!c) {
        dprintfx(D_ALWAYS, "%s: No configuration is read; the central manager keeps its defaults.\n", myName());
        return;
    }
    Settings s = settings_;
    s.Min_CM_cycle_delay = c->cycle_delay();
    dprintfx(D_FULLDEBUG, "Min_CM_cycle_delay = %d\n", s.Min_CM_cycle_delay);
    s.Max_CM_cycle_delay = c->negotiator_interval();
    dprintfx(D_FULLDEBUG, "Max_CM_cycle_delay = %d\n", s.Max_CM_cycle_delay);

    s.scheduler_type = c->scheduler_type();
    if (scheduler_kind_ < 0) {
        // The scheduler objects come with negotiation; the kind is fixed now.
        scheduler_kind_ = static_cast<int>(wq::scheduler_kind_of(s.scheduler_type));
        s.external_scheduler = scheduler_kind_ == Scheduler::API ? 1 : 0;
        switch (scheduler_kind_) {
            case Scheduler::GANG:
                dprintfx(D_ALWAYS, "The GANG scheduler will be used.\n");
                break;
            case Scheduler::BACKFILL:
                dprintfx(D_ALWAYS, "The BACKFILL scheduler will be used, the bitmap is currently %d bit long .\n", 32);
                break;
            case Scheduler::API:
                dprintfx(D_ALWAYS, "The API scheduler will be used, the bitmap is currently %d bit long .\n", 32);
                break;
            default:
                dprintfx(D_ALWAYS, "The Hold_and_Defer scheduler will be used.\n");
                break;
        }
    }
    if (scheduler_kind_ == Scheduler::GANG) {
        s.gang_node_subset_size = c->gang_node_subset_size();
        s.gang_broadcast_cycle = c->gang_broadcast_cycle();
        s.gang_reorg_cycle = c->gang_reorg_cycle();
        dprintfx(D_FULLDEBUG, "Gang Matrix Node Subset Size = %d\n", s.gang_node_subset_size);
        dprintfx(D_FULLDEBUG, "Gang Matrix Broadcast Cycle = %d\n", s.gang_broadcast_cycle);
        dprintfx(D_FULLDEBUG, "Gang Matrix Reorg Cycle = %d\n", s.gang_reorg_cycle);
    }

    const int rescan = c->rescan_queue_interval();
    if (rescan < s.Min_CM_cycle_delay) {
        dprintfx(D_ALWAYS, "Invalid Negotiator Rescan Queue Interval = %d specified, default will be used.\n", rescan);
        s.rescan_queue_interval = 3 * s.Min_CM_cycle_delay;
    } else {
        s.rescan_queue_interval = rescan;
    }
    dprintfx(D_FULLDEBUG, "CM Rescan Queue Interval = %d\n", s.rescan_queue_interval);

    const int hold = c->parallel_hold_interval();
    if (hold < s.Min_CM_cycle_delay) {
        s.parallel_hold_interval = 5 * s.Min_CM_cycle_delay;
        dprintfx(D_ALWAYS, "Negotiator Parallel Hold Interval not specified, default of %d will be used.\n",
                 s.parallel_hold_interval);
    } else {
        s.parallel_hold_interval = hold;
    }
    dprintfx(D_FULLDEBUG, "Negotiator Parallel Hold Interval = %d\n", s.parallel_hold_interval);

    s.remove_completed_interval = c->remove_completed_interval();
    dprintfx(D_FULLDEBUG, "CM Remove Completed Interval = %d\n", s.remove_completed_interval);
    s.reject_defer_interval = c->reject_defer_interval();
    dprintfx(D_FULLDEBUG, "CM Reject Defer Interval = %d\n", s.reject_defer_interval);
    s.LoadAvgIncrement = c->loadavg_increment();
    dprintfx(D_FULLDEBUG, "CM Loadavg Increment = %f\n", s.LoadAvgIncrement);
    s.machine_update_interval = c->machine_update_interval();
    dprintfx(D_FULLDEBUG, "Machine Update Interval = %d\n", s.machine_update_interval);
    s.recalculate_sysprio_interval = c->recalculate_sysprio();
    dprintfx(D_FULLDEBUG, "CM Recalculate sysprio Interval = %d\n", s.recalculate_sysprio_interval);

    // The cluster record fills in the defaults of both expressions itself.
    if (!c->configured(wq::setting::MACHPRIO))
        dprintfx(D_ALWAYS, "\"MACHPRIO\" expression not specified in config file\n");
    if (!c->configured(wq::setting::SYSPRIO))
        dprintfx(D_ALWAYS, "\"SYSPRIO\" expression not specified in config file\n");

    s.recheck_machines = c->recheck_machines_on_reconfig() != 0;
    if (c->rxg_workload_manager()) {
        // Only ever raised to the limit, never set back.
        s.max_steps_running_per_machine = 64;
        dprintfx(D_FULLDEBUG, "RXG(init_params): max_steps_running_per_machine is being set to %d.\n",
                 s.max_steps_running_per_machine);
    }
    settings_ = s;
    start_periodic_work(s);
}

namespace {

// Whether a running limit that changed from `before` to `after` may let
// more of the record's steps run now.
bool limit_opened(int before, int after, int running) {
    return before >= 0 && after != before && (after < 0 || after > running);
}

// Every step of the schedule daemon's index, each with a reference.
std::vector<cmStep*> owned_by(cmMachine* m) {
    std::vector<cmStep*> out;
    m->schedd_steppath.lock().p();
    m->schedd_steppath.do_scan(
        [](cmStep* s, void* v, void*) {
            s->get_ref("reconfig");
            static_cast<std::vector<cmStep*>*>(v)->push_back(s);
        },
        &out, nullptr);
    m->schedd_steppath.lock().v();
    return out;
}

}  // namespace

void cm::refresh_machines(const char* where, bool reread) {
    std::shared_ptr<const ConfigSnapshot> snap = WqConfigRecords::snapshot();
    if (snap)
        floating.configure(snap->cluster().getString(wq::setting::FLOATING_RESOURCES),
                           snap->cluster().getList(wq::setting::PREEMPTABLE_RESOURCES));
    SimpleVector<WqMachine*> all(0, 16);
    std::vector<cmMachine*> opened;
    TracedLock::read(Machine::MachineSync, where, "MachineSync");
    Machine::do_list(all);
    for (int i = 0; i < all.size(); ++i) {
        auto* m = dynamic_cast<cmMachine*>(all[i]);
        if (!m || !WqConfigRecords::is_configured(m)) continue;
        const char* name = m->name().c_str();
        dprintfx(D_LOCKING, " LOCK: Requested lock for cm_machine for machine %s in %s\n", name, where);
        m->machine_lock().p();
        dprintfx(D_LOCKING, " LOCK: Acquired lock for cm_machine for machine %s in %s\n", name, where);
        m->cmInit(m->name());
        const int before = m->max_jobs_scheduled;
        if (snap) m->max_jobs_scheduled = snap->machineSettings(name).getInt(wq::setting::MAX_JOBS_SCHEDULED);
        // A schedule daemon whose limit of running steps opened may have
        // its waiting steps run now.
        if (reread && limit_opened(before, m->max_jobs_scheduled, m->steps_scheduled.getReal())) opened.push_back(m);
        if (snap) {
            const bool held = snap->cluster().getBool(wq::setting::ENFORCE_REPORTED_RESOURCES) &&
                              snap->machineSettings(name).getBool(wq::setting::RESOURCES_HELD_TO_REPORT);
            m->set_configured_resources(snap->machineSettings(name).getString(wq::setting::RESOURCES), held);
        }
        // The amounts taken from the start daemon's figures are taken
        // again from its last report, not left at 0 until the next one.
        if (m->has(MACH_FIRST_STARTD_REPORT)) m->apply_reported_resources();
        // A fenced schedule daemon is heard no more; its steps may be
        // removed by the purge program that stands in for it.
        const int fenced = snap && snap->machineSettings(name).getBool(wq::setting::SCHEDD_FENCED) ? 1 : 0;
        if (fenced != m->fenced)
            dprintfx(D_ALWAYS, "The schedd of machine %s is %s.\n", name, fenced ? "fenced" : "no longer fenced");
        m->fenced = fenced;
        // The machine's mode, which the scheduler reads under this lock and
        // the machine query answers with.
        if (snap) m->set_machine_mode(snap->machineSettings(name).getString(wq::setting::MACHINE_MODE));
        // A changed master-node-exclusive setting changes what every run
        // class of the machine may take: each is looked at afresh.
        const bool exclusive = m->master_node_exclusive();
        if (exclusive != m->has(MACH_MASTER_NODE_EXCLUSIVE)) {
            m->reset_run_classes();
            if (exclusive)
                m->state_flags |= MACH_MASTER_NODE_EXCLUSIVE;
            else
                m->state_flags &= ~MACH_MASTER_NODE_EXCLUSIVE;
        }
        if (scheduler_kind_ == Scheduler::GANG) m->running_steps_mpl.assign(1, 0);
        m->machine_lock().v();
        dprintfx(D_LOCKING, " LOCK: Released lock for cm_machine for machine %s in %s\n", name, where);
    }
    TracedLock::release(Machine::MachineSync, where, "MachineSync");
    // The steps' locks rank after the machine's and MachineSync: the steps
    // are marked once both are given back ("Update Queues" is still held).
    for (cmMachine* m : opened) {
        dprintfx(D_NEGOTIATE, "Rescanning all steps for schedd %s\n", m->name().c_str());
        for (cmStep* s : owned_by(m)) {
            set_rescan_on(s, nullptr, nullptr);
            s->rel_ref("reconfig");
        }
    }
}

int cm::file_configured_classes(const char* where) {
    int made = 0;
    std::vector<RecordRef<WqConfig>> stanzas = WqConfigRecords::stanzas(StanzaType::Class);
    TracedLock::write(classpath.lock(), where, "classpath");
    for (const RecordRef<WqConfig>& st : stanzas) {
        if (!st) continue;
        const String name = st->getMyName();
        if (name == "default" || classpath.do_find(name.c_str())) continue;
        classpath.do_get(name.c_str());
        ++made;
        dprintfx(D_ALWAYS, "%s: Class %s of the administration file is known now.\n", where, name.c_str());
    }
    TracedLock::release(classpath.lock(), where, "classpath");
    return made;
}

namespace {

template <class Rec>
void rescan_steps_of(Rec* r) {
    r->for_each_class(
        [](AuxClassRec* a) { a->class_queue.for_each([](cmStep* s) { cm::set_rescan_on(s, nullptr, nullptr); }); });
}

}  // namespace

void cm::reconfig_users_and_groups() {
    // Each record's limits come again from its stanza (or "default"), the
    // way the record took them when it was made.
    users().do_scan(
        [](UserRec* u, void*, void*) {
            const int before = u->max_running;
            u->reread_limits();
            dprintfx(D_FULLDEBUG, "reconfig:: UserRec %s, max_total_tasks = %d\n", u->name(), u->max_total_tasks);
            dprintfx(D_RESERVATION,
                     "RES: cm::reconfig: UserRec %s, max_reservations = %d, cur_total_reservations = %d\n", u->name(),
                     u->max_reservations, u->cur_total_reservations);
            dprintfx(D_RESERVATION, "RES: cm::reconfig: UserRec %s, max_reservation_duration = %d\n", u->name(),
                     u->max_reservation_duration);
            if (limit_opened(before, u->max_running, u->running)) {
                dprintfx(D_NEGOTIATE, "Rescanning all steps for user %s\n", u->name());
                rescan_steps_of(u);
            }
            if (u->flags & UserRec::AT_QUEUE_LIMIT) u->check_maxqueued_user();
        },
        nullptr, nullptr);
    groups().do_scan(
        [](GroupRec* g, void*, void*) {
            const int before = g->max_running;
            g->reread_limits();
            dprintfx(D_FULLDEBUG, "reconfig:: GroupRec %s, max_total_tasks = %d\n", g->name(), g->max_total_tasks);
            dprintfx(D_RESERVATION,
                     "RES: cm::reconfig: GroupRec %s, max_reservations = %d, cur_total_reservations = %d\n", g->name(),
                     g->max_reservations, g->cur_total_reservations);
            dprintfx(D_RESERVATION, "RES: cm::reconfig: GroupRec %s, max_reservation_duration = %d\n", g->name(),
                     g->max_reservation_duration);
            if (limit_opened(before, g->max_running, g->running)) {
                dprintfx(D_NEGOTIATE, "Rescanning all steps for group %s\n", g->name());
                rescan_steps_of(g);
            }
            if (g->flags & GroupRec::AT_QUEUE_LIMIT) g->check_maxqueued_group();
        },
        nullptr, nullptr);
}

namespace {

// The central manager's machines that `pick` takes, each asked under its
// machine lock while the machine list is held; what is done to them after
// is done without the list.
template <typename Pick>
std::vector<cmMachine*> machines_picked(Pick pick) {
    const char* where = "void cm::reconfig()";
    std::vector<cmMachine*> picked;
    SimpleVector<WqMachine*> all(0, 16);
    TracedLock::read(Machine::MachineSync, where, "MachineSync");
    Machine::do_list(all);
    for (int i = 0; i < all.size(); ++i) {
        auto* m = dynamic_cast<cmMachine*>(all[i]);
        if (!m) continue;
        m->machine_lock().p();
        if (pick(m)) picked.push_back(m);
        m->machine_lock().v();
    }
    TracedLock::release(Machine::MachineSync, where, "MachineSync");
    return picked;
}

}  // namespace

void cm::take_down_departed_machines() {
    if (!settings_.recheck_machines) return;
    const std::vector<cmMachine*> down = machines_picked([](cmMachine* m) {
        if (!(m->state_flags & MACH_HEARD_FROM) || WqConfigRecords::is_configured(m)) return false;
        m->state_flags &= ~MACH_HEARD_FROM;
        return true;
    });
    for (cmMachine* m : down) {
        dprintfx(D_ALWAYS, "cm::reconfig: Machine %s has left the configuration; it is taken down.\n",
                 m->name().c_str());
        m->machine_lock().p();
        m->machine_down();
        m->machine_lock().v();
    }
}

void cm::take_down_fenced_schedds() {
    const std::vector<cmMachine*> fenced = machines_picked([](cmMachine* m) { return m->fenced != 0; });
    // A fenced schedule daemon's reports are dropped: one still counted up
    // is taken down, so that its steps wait for it to come back.
    for (cmMachine* m : fenced) {
        m->machine_lock().p();
        if (m->has(MACH_SCHEDD_UP)) {
            dprintfx(D_ALWAYS, "cm::reconfig: The schedd of machine %s is fenced; it is taken down.\n",
                     m->name().c_str());
            m->schedd_down();
        }
        m->machine_lock().v();
    }
}

void cm::requeue_assigned_steps() {
    if (settings_.external_scheduler != 1) return;
    const char* fn = "void cm::reconfig()";
    std::vector<cmStep*> steps;
    scan_assigned(
        [](Context* c, void* v, void*) {
            if (auto* s = dynamic_cast<cmStep*>(c)) {
                s->get_ref("reconfig");
                static_cast<std::vector<cmStep*>*>(v)->push_back(s);
            }
        },
        &steps, nullptr);
    // The external scheduler is shown each held step again, as new.
    for (cmStep* s : steps) {
        dprintfx(D_LOCKING, "%s: Attempting to lock Step %s for write, value = %d\n", fn, s->id().c_str(), 0);
        Step::writeLock(s, fn, __LINE__);
        dprintfx(D_LOCKING, "%s: Got Step write lock, value = %d\n", fn, 0);
        refile_step(s);
        s->step_stamp = cmModel::current().stamp_now();
        if (s->class_rec) s->class_rec->flags |= ClassRec::RESCAN;
        dprintfx(D_LOCKING, "%s: Releasing lock on Step %s , value = %d\n", fn, s->id().c_str(), 0);
        Step::unlock(s, fn, __LINE__);
        s->rel_ref("reconfig");
    }
}

void cm::daemonReconfig() {
    {
        QueueLocks locks(*this, "cm::reconfig");
        reconfig_users_and_groups();
        TracedLock::write(classpath.lock(), "void cm::reconfig()", "classpath");
        classpath.do_reconfig();
        TracedLock::release(classpath.lock(), "void cm::reconfig()", "classpath");
        file_configured_classes("cm::reconfig");
        take_down_departed_machines();
        take_down_fenced_schedds();
        // A machine still speaking an old protocol is reported to the
        // administrators again after each reconfiguration.
        machines_picked([](cmMachine* m) {
            m->more_flags &= ~cmMachine::MACH2_BACKLEVEL_MAILED;
            return false;
        });
        requeue_assigned_steps();
    }
    // New limits may let waiting steps run: a cycle now, not at the next
    // interval.
    dprintfx(D_NEGOTIATE, "cm::reconfig requests NEGOTIATOR CYCLE\n");
    if (settings_.Max_CM_cycle_delay > 0) post_negotiation_event();
}
