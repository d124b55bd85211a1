// The server path: the available machines in machine-priority order. A
// machine's place changes on a thread of its own, because changing the
// index needs "serverpath" for writing while the callers hold the machine
// lock (and, for a report, "serverpath" for reading).
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "core/cm.h"
#include "log/Debug.h"
#include "log/Printer.h"
#include "state/ClassRec.h"
#include "state/cmMachine.h"
#include "thread/RankedMutex.h"
#include "thread/Thread.h"

namespace {

// The re-sorting threads not finished yet.
RankedMutex threads_m{"serverpath threads"};
// The _any variant is needed because the waiters hold a RankedMutex, not a std::mutex.
std::condition_variable_any threads_cv;
// Guarded by threads_m; raised before a thread is started and lowered by thread_done.
int threads_outstanding = 0;

void thread_done() {
    std::lock_guard<RankedMutex> g(threads_m);
    if (--threads_outstanding == 0) threads_cv.notify_all();
}

}  // namespace

// Sorts the higher machprio_key first and equal keys by name: keys 5 and 3 give -1, so the 5 comes
// first. The index finds a machine by this order, so machprio_key must not change while the
// machine is in it; a new value waits in new_machprio until the machine has been taken out.
int machine_prio_compare(void* a, void* b) {
    const auto* ma = static_cast<cmMachine*>(a);
    const auto* mb = static_cast<cmMachine*>(b);
    if (mb->machprio_key > ma->machprio_key) return 1;
    if (ma->machprio_key > mb->machprio_key) return -1;
    const int byname = strcmp(ma->name().c_str(), mb->name().c_str());
    // One record per name, so only a machine compares equal to itself.
    return byname < 0 ? -1 : (byname > 0 ? 1 : 0);
}

// Puts the larger already_reserved first, then the larger RESprio, then the earlier
// latest_end_time. With the first two equal, a machine ending at 100 precedes one ending at 200; a
// full tie falls back to the server path's order.
int RESmachine_prio_compare(void* a, void* b) {
    const auto* ma = static_cast<cmMachine*>(a);
    const auto* mb = static_cast<cmMachine*>(b);
    if (ma->already_reserved != mb->already_reserved) return ma->already_reserved > mb->already_reserved ? -1 : 1;
    if (ma->RESprio != mb->RESprio) return ma->RESprio > mb->RESprio ? -1 : 1;
    if (ma->latest_end_time != mb->latest_end_time) return ma->latest_end_time < mb->latest_end_time ? -1 : 1;
    return machine_prio_compare(a, b);
}

void cm::update_serverpath(cmMachine* m) {
    m->update_serverpath();
}

// Returns false when the time runs out with threads still outstanding.
bool cm::wait_serverpath_threads(int timeout_ms) {
    std::unique_lock<RankedMutex> g(threads_m);
    return threads_cv.wait_for(g, std::chrono::milliseconds(timeout_ms), [] { return threads_outstanding == 0; });
}

void cm::show_serverpath() {
    if (!dprintf_flag_is_set(D_MACHINE)) return;
    String list;
    BT_Path::Stack p(0, 5);
    int n = 0;
    for (void* e = serverpath.cursor().locate_first(p); e; e = serverpath.cursor().locate_next(p)) {
        const auto* m = static_cast<cmMachine*>(e);
        list += String::format("%s%s(%f)", n++ ? " " : "", m->name().c_str(), m->machprio_key);
    }
    dprintfx(D_MACHINE, "Server list reordered\n");
    dprintfx(D_MACHINE, "Server list: %s\n", list.c_str());
}

void cm::scheduler_inform_changes(cmMachine* m) {
    if (scheduler) scheduler->inform_changes(m);
}

void cmMachine::update_serverpath() {
    // Must be read before anything below changes. A set flag or a differing key means that a
    // thread is already on its way, and it will use the newest values. With key 5, a first call
    // that computes 7 starts a thread; a second that computes 8 before it runs only replaces the
    // 7.
    const bool thread_needed = !has(MACH_SERVERPATH_CHANGE) && machprio_key == new_machprio;
    bool available = has(MACH_STARTD_UP) && check_state_avail();
    if (available) {
        new_machprio = evaluate_machprio(adjusted_loadavg, "Cannot evaluate \"MACHPRIO\"for machine %s\n", D_FULLDEBUG,
                                         "machine %s has new MACHPRIO %f\n");
        available = check_server_avail();
    }
    // MACH_SERVERPATH_CHANGE asks for the opposite of the present membership: leave when on the
    // path, join when off it. A mere priority change on the path leaves it clear and shows only as
    // machprio_key differing from new_machprio.
    if (has(MACH_ON_SERVERPATH)) {
        dprintfx(D_ALWAYS, "machine %s previously on server path \n", name().c_str());
        if (available) {
            clear(MACH_SERVERPATH_CHANGE);
            if (machprio_key == new_machprio) return;
        } else {
            set(MACH_SERVERPATH_CHANGE);
        }
    } else {
        dprintfx(D_ALWAYS, "machine %s previously not on server path \n", name().c_str());
        // The key can be set directly here because the index does not hold the machine.
        // do_update_serverpath relies on both values being equal for a machine off the path.
        machprio_key = new_machprio;
        if (!available) {
            clear(MACH_SERVERPATH_CHANGE);
            return;
        }
        if (cm::thecm) cm::thecm->scheduler_inform_changes(this);
        set(MACH_SERVERPATH_CHANGE);
    }
    if (!thread_needed || !cm::thecm) return;
    dprintfx(D_ALWAYS, "update server path thread with machine %s \n", name().c_str());
    {
        std::lock_guard<RankedMutex> g(threads_m);
        // Counted before the start, since the new thread may reach thread_done before
        // Thread::start returns.
        ++threads_outstanding;
    }
    const char* who = "static int Thread::start(ThreadAttrs&, void (*)(void*), void*, int, char*)";
    const int rc = Thread::start(Thread::default_attrs, start_update_serverpath, this, 1, "update serverpath");
    if (rc >= 0) {
        if (dprintf_flag_is_set(D_THREAD))
            dprintfx(D_ALWAYS, "%s: Allocated new thread, running thread count = %d\n", who, Thread::running_threads());
        return;
    }
    thread_done();
    if (rc != Thread::START_DEFERRED)
        dprintfx(D_ALWAYS, "%s: Unable to allocate thread, running thread count = %d.  Reason is %s\n", who,
                 Thread::running_threads(), strerror(-rc));
    WQEXCEPT("Cannot start thread for start_update_serverpath. rc = %d", rc);
}

void cmMachine::start_update_serverpath(void* machine) {
    static_cast<cmMachine*>(machine)->do_update_serverpath();
    thread_done();
}

void cmMachine::do_update_serverpath() {
    cm* daemon = cm::thecm;
    const char* fn = "void cmMachine::do_update_serverpath()";
    dprintfx(D_LOCKING, " LOCK: Requested lock for serverpath in cmMachine::do_update_serverpath\n");
    daemon->serverpath_lock.p();
    lock(fn);
    // Tested again under the locks: a later update may have cancelled the change since the thread
    // was started, and then nothing moves.
    if (has(MACH_SERVERPATH_CHANGE) || machprio_key != new_machprio) {
        bool was_on = false;
        if (daemon->serverpath.do_find(this)) {
            if (!has(MACH_ON_SERVERPATH)) WQEXCEPT("Machine %s on serverpath and ON_SERVERPATH=OFF.", name().c_str());
            daemon->serverpath.do_dequeue(this);
            clear(MACH_ON_SERVERPATH);
            dprintfx(D_MACHINE, "Deleting machine %s from server list \n", name().c_str());
            // Only after the dequeue, which still needed the old key to find the machine.
            machprio_key = new_machprio;
            was_on = true;
        } else if (machprio_key != new_machprio) {
            WQEXCEPT("Invalid state for machine %s, not on server list and %f != %f.", name().c_str(), machprio_key,
                     new_machprio);
        }
        // Despite its name this is the change flag, which also stands for joining. Clear and was
        // on: the machine goes back in under its new key. Set and was off: it joins. Set and was
        // on: it stays out.
        const bool leaving = has(MACH_SERVERPATH_CHANGE);
        if ((!leaving && was_on) || (leaving && !was_on)) {
            if (has(MACH_ON_SERVERPATH) || !daemon->serverpath.do_enqueue(this, this))
                WQEXCEPT("Machine %s already in server list.", name().c_str());
            set(MACH_ON_SERVERPATH);
            dprintfx(D_MACHINE, "Adding machine %s to server list with priority %f\n", name().c_str(), machprio_key);
            if (leaving) {
                dprintfx(D_ALWAYS, "set machine rescan in machine %s \n", name().c_str());
                daemon->scheduler_inform_changes(this);
                reset_run_classes();
                update_step_suspendability();
                dprintfx(D_NEGOTIATE, "do_update_server_path requests NEGOTIATOR CYCLE\n");
                if (daemon->settings().Max_CM_cycle_delay > 0) daemon->post_negotiation_event();
            }
        }
        // With the flag clear and the keys equal again, the next update_serverpath may start a new
        // thread.
        clear(MACH_SERVERPATH_CHANGE);
    }
    // Read while the machine lock is held, for use after it is released; serverpath_lock stays
    // held because show_serverpath walks the index.
    const bool on = has(MACH_ON_SERVERPATH);
    unlock(fn);
    daemon->show_serverpath();
    if (!on) daemon->release_assigned(this);
    daemon->serverpath_lock.v();
    dprintfx(D_LOCKING, " LOCK: Released lock for serverpath in cmMachine::do_update_serverpath\n");
}
