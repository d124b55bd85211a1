// What a machine's reports change: the start daemon's record brings the
// daemon up, recounts the initiators of its classes when its configuration
// is new, re-evaluates the load and the machine priority and files the
// machine on or off the server path; a changed machine asks for a
// negotiation cycle. The reports run on the machine's own local queue (one
// at a time per machine), never on the listener thread.
#include <algorithm>
#include <climits>
#include <cmath>

#include "config/ExprContexts.h"
#include "config/WqConfigRecords.h"
#include "core/Reservations.h"
#include "core/cm.h"
#include "log/Debug.h"
#include "receive/MachineInfoTransactions.h"
#include "reservations/Reservation.h"
#include "state/ClassRec.h"
#include "state/cmMachine.h"
#include "thread/Clock.h"
#include "trans/MachineQueue.h"

namespace {

// The load-average step of one started task.
double load_avg_increment() {
    return cm::thecm ? cm::thecm->settings().LoadAvgIncrement : 0.0;
}

// The reference the reservation table hands out with each of its entries.
const char kTableRef[] = "ReservationTable";

}  // namespace

MachineQueue* cmMachine::local_queue() {
    // Made under the machine lock, so two reports never make two queues.
    machine_lock_.p();
    if (!local_queue_) local_queue_ = new LocalMachineQueue(name().c_str());
    MachineQueue* q = local_queue_;
    machine_lock_.v();
    return q;
}

int cmMachine::startdInfo(const datum& record) {
    const char* fn = "int cmMachine::startdInfo(WqStream&)";
    dprintfx(D_FULLDEBUG, "STARTD update for \"%s\"\n", name().c_str());
    cm* daemon = cm::thecm;
    if (daemon) TracedLock::read(daemon->serverpath_lock, fn, "serverpath");
    lock(fn);
    if (!has(MACH_STARTD_UP) && has(MACH_VERIFY_REQUESTED)) {
        if (daemon) daemon->queue_verify_jobs(this);
        clear(MACH_VERIFY_REQUESTED);
        set(MACH_VERIFY_SENT);
    }
    std::vector<std::pair<int, float>> windows;  // window count, connectivity (none kept yet)
    for (int i = 0; i < adapters().size(); ++i) windows.emplace_back(adapters()[i]->windows(), 0.0f);
    bool changed = false;
    bool first_report = false;
    // The report changes what the start daemon owns of the machine only:
    // the schedule daemon's figures and this daemon's own step list and
    // counts stay as they are.
    const int ok = wq::cm_machine_record(*this, record, wq::MachineReporter::StartDaemon);
    if (!ok) {
        dprintfx(D_ALWAYS, "Cannot receive update info from startd at %s\n", name().c_str());
    } else {
        last_contact = Clock::now();
        scrubAdapterList();
        if (!has(MACH_STARTD_UP)) {
            set(MACH_STARTD_UP);
            down_count = 0;
            adjusted_loadavg = static_cast<float>(load_average());
            adjustment_count = 0;
            dprintfx(D_ALWAYS, "Marking startd available in machine object for %s\n", name().c_str());
            dprintfx(D_ALWAYS, "Startd on machine %s is up\n", name().c_str());
            changed = true;
        }
        // The run policy travels in every report: its counts and START
        // are read each time, its classes recounted on a new configuration.
        refresh_run_policy();
        if (startd_config_time() == 0) startd_config_seen = startd_usec_seen = -1;
        bool new_config = false;
        if (startd_config_time() != startd_config_seen || startd_usec_time() != startd_usec_seen) {
            startd_config_seen = startd_config_time();
            startd_usec_seen = startd_usec_time();
            new_config = true;
            set_initiators();
            if (daemon) daemon->scheduler_inform_changes(this);
        } else {
            const int n = std::min(static_cast<int>(windows.size()), adapters().size());
            for (int i = 0; i < n; ++i) {
                WqAdapter* a = adapters()[i];
                if (a->windows() == windows[i].first) continue;
                dprintfx(D_NEGOTIATE, "%s: Adapter window count of %s on %s has changed from %d to %d\n", fn,
                         a->adapterName().c_str(), name().c_str(), windows[i].first, a->windows());
                if (daemon) daemon->scheduler_inform_changes(this);
                break;
            }
        }
        if (has(MACH_VERIFY_SENT) || has(MACH_NOT_VERIFIED)) check_initiators();
        if (update_from_context(new_config ? 1 : 0) == 1) {
            changed = true;
            reset_run_classes();
        }
        update_serverpath();
        if (changed && !has(MACH_SERVERPATH_CHANGE)) {
            dprintfx(D_NEGOTIATE, "StartdInfoInboundTx::do_command requests NEGOTIATOR CYCLE\n");
            // With interval 0 cycles run only when asked for.
            if (daemon && daemon->settings().Max_CM_cycle_delay > 0) daemon->post_negotiation_event();
        }
        if (!has(MACH_FIRST_STARTD_REPORT)) {
            // The reservations naming the machine bind it once both locks
            // are released.
            first_report = true;
            set(MACH_FIRST_STARTD_REPORT);
        }
    }
    // ConsumableCpus and ConsumableMemory follow the start daemon's figures
    // where they are configured as ALL (or held to them); a report that did
    // not decode leaves the figures of the last one.
    if (resources().size() > 0 && has(MACH_FIRST_STARTD_REPORT)) apply_reported_resources();
    unlock(fn);
    if (daemon) TracedLock::release(daemon->serverpath_lock, fn, "serverpath");
    if (first_report) bindNamingReservations();
    return ok;
}

void cmMachine::bindNamingReservations() {
    static const char fn[] = "void cmMachine::bindNamingReservations()";
    cm* daemon = cm::thecm;
    if (!daemon) return;
    // The reservation table and every reservation's machines change under
    // "Update Queues", so a reservation that ends meanwhile cannot be given
    // the machine after it let its machines go. It goes before the
    // reservation's and the machine's own locks.
    cmModel& model = cmModel::current();
    TracedLock::write(model.update_queues, fn, "Update Queues");
    std::vector<cmReservation*> naming;
    for (Reservation* r : daemon->reservations.all()) {
        auto* c = dynamic_cast<cmReservation*>(r);
        bool names = false;
        if (c) {
            c->readLock(fn);
            if (c->state != RESERVATION_CANCEL && c->state != RESERVATION_COMPLETE)
                for (int i = 0; i < c->reserved_nodes.size() && !names; ++i) names = c->reserved_nodes[i] == name();
            c->unlock(fn);
        }
        if (names)
            naming.push_back(c);
        else
            r->rel_ref(kTableRef);
    }
    for (cmReservation* c : naming) {
        dprintfx(D_RESERVATION, "RES: %s: reservation %s names machine %s, whose start daemon reported first.\n", fn,
                 c->reservation_id.c_str(), name().c_str());
        c->addMachine(this);
        c->rel_ref(kTableRef);
    }
    TracedLock::release(model.update_queues, fn, "Update Queues");
}

int cmMachine::scheddInfo(const datum& record) {
    const char* fn = "ScheddInfoCommand::do_command";
    dprintfx(D_FULLDEBUG, "SCHEDD update for \"%s\"\n", name().c_str());
    dprintfx(D_LOCKING, " LOCK: Requested lock for wqmachine for machine %s in %s\n", name().c_str(), fn);
    machine_lock_.p();
    // The schedule daemon's record changes its own figures only: what the
    // start daemon reports of the machine (its CPUs, starters, load, state,
    // architecture and operating system, which steps match on) and this
    // daemon's step list stay as they are. A fenced daemon's record is read
    // and dropped.
    const bool was_fenced = fenced;
    const int ok = wq::cm_machine_record(
        *this, record, was_fenced ? wq::MachineReporter::FencedScheduleDaemon : wq::MachineReporter::ScheduleDaemon);
    if (ok && !was_fenced) last_contact = Clock::now();
    machine_lock_.v();
    dprintfx(D_LOCKING, " LOCK: Released lock for wqmachine for machine %s in %s\n\n", name().c_str(), fn);
    if (!ok) {
        dprintfx(D_ALWAYS, "Cannot receive machine from schedd\n");
        return 0;
    }
    if (was_fenced) {
        dprintfx(D_ALWAYS, "SCHEDD update for \"%s\" discarded. Schedd has been fenced.\n", name().c_str());
        return ok;
    }
    dprintfx(D_FULLDEBUG, "The schedule daemon's machine record of %s is accepted.\n", name().c_str());
    schedd_up();
    // A schedule daemon that reports is running: one this central manager
    // does not hold up (it restarted, or took the daemon down) is asked for
    // all its jobs again. That touches the step queues; the usual report,
    // of a daemon held up, leaves them to their readers ("Update Queues"
    // goes before the machine lock, so the state is read again under both).
    lock(fn);
    const bool reset = !has(MACH_SCHEDD_UP) && !fenced;
    unlock(fn);
    if (!reset) return 1;
    cmModel& model = cmModel::current();
    TracedLock::write(model.update_queues, fn, "Update Queues");
    lock(fn);
    if (!has(MACH_SCHEDD_UP) && !fenced) {
        schedd_state = 0;
        schedd_reset();
    }
    unlock(fn);
    TracedLock::release(model.update_queues, fn, "Update Queues");
    return 1;
}

int cmMachine::update_from_context(int changed) {
    dprintfx(D_MACHINE, "Updating from context for %s\n", name().c_str());
    constexpr long long kGrowth = 5120;
    if (swap() - swap_at_update > kGrowth || disk() - disk_at_update > kGrowth) changed = 1;
    const float real = static_cast<float>(load_average());
    const float inc = static_cast<float>(load_avg_increment());
    if ((adjusted_loadavg - real > inc && adjustment_count == 0) || real - adjusted_loadavg > inc) {
        dprintfx(D_MACHINE, "Machine %s  loadavg = %5.2f, old loadavg = %5.2f, LoadAvgIncrement = %5.2f\n",
                 name().c_str(), real, adjusted_loadavg, inc);
        adjusted_loadavg = real;
        changed = 1;
    } else {
        dprintfx(D_MACHINE, "Machine %s  loadavg = %5.2f, old loadavg = %5.2f, LoadAvgIncrement = %5.2f, NOT CHANGED\n",
                 name().c_str(), real, adjusted_loadavg, inc);
    }
    if (!changed) {
        if (adjustment_count > 0) --adjustment_count;
        return 0;
    }
    swap_at_update = swap();
    disk_at_update = disk();
    if (adjustment_count == 0) adjusted_loadavg = real;
    if (adjustment_count > 0) --adjustment_count;
    return 1;
}

float cmMachine::evaluate_machprio(double loadavg, const char* failure, uint64_t flag, const char* success) {
    RecordRef<WqCluster> cluster = WqConfigRecords::cluster();
    const double reported = load_average();
    set_load_average(loadavg);
    float prio = 0.0f;
    const int rc = cluster && cluster->machprio() ? evaluate_float(cluster->machprio(), &prio, this) : -1;
    set_load_average(reported);
    if (rc < 0) {
        dprintfx(D_ALWAYS, failure, name().c_str());
        return -1.0e9f;
    }
    dprintfx(flag, success, name().c_str(), prio);
    return prio;
}

void cmMachine::adjust_loadavg(int n) {
    const float base = adjustment_count <= 0 ? static_cast<float>(load_average()) : adjusted_loadavg;
    adjusted_loadavg = static_cast<float>(n * load_avg_increment()) + base;
    ++adjustment_count;
    machprio_key = evaluate_machprio(adjusted_loadavg, "Cannot evaluate \"MACHPRIO\" for machine %s\n", D_ALWAYS,
                                     "MACHPRIO for machine %s is %f\n");
    new_machprio = machprio_key;
}

int cmMachine::check_server_avail() {
    if (max_starters_cm <= 0 || has(MACH_NOT_VERIFIED)) return 0;
    int value = 0;
    if (!run_policy.start || evaluate_bool(run_policy.start.get(), &value, this) < 0) {
        dprintfx(D_ALWAYS, "Machine %s - start expression cannot be evaluated\n", name().c_str());
        return 0;
    }
    dprintfx(D_MACHINE, "%s: %s START expression evaluates to %s\n", "int cmMachine::check_server_avail()",
             name().c_str(), value ? "TRUE" : "FALSE");
    return value ? 1 : 0;
}

int cmMachine::check_state_avail() {
    const String& st = startd_state();
    dprintfx(D_MACHINE, "Machine %s with state %s in check_state_avail\n", name().c_str(), st.c_str());
    return st == "Idle" || st == "Running" || st == "Busy";
}
