// A machine's initiators: the classes its start daemon runs, how many
// steps of each it takes, and whether every starter in use is accounted
// for by the steps this central manager knows on it. The caller holds the
// machine lock; "classpath" is taken inside it. Under the gang scheduler a
// machine's first initiators also put it into a disjoint set, for which
// the machine lock is let go while the sets' tree lock is taken.
#include <algorithm>
#include <map>
#include <mutex>
#include <string>

#include "config/ExprContexts.h"
#include "config/WqConfigRecords.h"
#include "log/Debug.h"
#include "records/RunPolicy.h"
#include "state/ClassRec.h"
#include "state/cmMachine.h"
#include "state/cmModel.h"
#include "thread/RankedMutex.h"

namespace {

// A START text parsed once per text and set of macros: every report of an
// unchanged policy reuses it.
std::shared_ptr<const Expr> start_expression(const String& text, const String& machine) {
    // The cache is keyed by the text alone; the machine name serves only the log line. Null comes
    // back without a cluster record and for a text that does not parse, so a policy's start may be
    // null.
    RecordRef<WqCluster> cluster = WqConfigRecords::cluster();
    if (!cluster) return nullptr;
    static RankedMutex m{"START expression cache"};
    static std::map<std::string, std::shared_ptr<const Expr>> parsed;
    static const void* macros_seen = nullptr;
    std::lock_guard<RankedMutex> g(m);
    // A parsed expression belongs to the macros it was scanned with, so a different set of macros
    // empties the cache before the look-up.
    if (macros_seen != cluster->macros().get()) {
        parsed.clear();
        macros_seen = cluster->macros().get();
    }
    auto it = parsed.find(text.c_str());
    if (it != parsed.end()) return it->second;
    String why;
    // An empty text is scanned as "START = T". A text that fails is not stored, so it is scanned
    // and logged again at the next call.
    Expr* e = scan((String("START = ") + (text.empty() ? String("T") : text)).c_str(), &why, cluster->macros());
    if (!e) {
        dprintfx(D_ALWAYS, "The START expression \"%s\" of machine %s cannot be parsed: %s\n", text.c_str(),
                 machine.c_str(), why.c_str());
        return nullptr;
    }
    // Bounded: the texts come from start daemons.
    if (parsed.size() >= 256) parsed.clear();
    // The deleter runs free_expr when the last reference goes. Clearing the cache therefore does
    // not take an expression away from a policy that still holds it.
    auto made = std::shared_ptr<const Expr>(e, [](const Expr* x) { free_expr(const_cast<Expr*>(x)); });
    parsed.emplace(text.c_str(), made);
    return made;
}

// The classes of the administration file and the default class, each with
// `max` starters: what a start daemon without a CLASS setting runs, and so
// what a record that lists no class at all stands for.
std::vector<WqRunclass> administration_classes(int max) {
    // The stanza named default is skipped, and No_Class is added unless a stanza already has that
    // name, so the list is never empty.
    std::vector<WqRunclass> out;
    for (const RecordRef<WqConfig>& st : WqConfigRecords::stanzas(StanzaType::Class))
        if (st && st->getMyName() != "default") out.emplace_back(st->getMyName(), max);
    bool has_default = false;
    for (const WqRunclass& c : out) has_default = has_default || c.name == "No_Class";
    if (!has_default) out.emplace_back("No_Class", max);
    return out;
}

}  // namespace

// Builds the policy in a local and moves it into run_policy as the last step. set_initiators() and
// check_initiators() work from that result, so this has to run before them when a new report is to
// count.
void cmMachine::refresh_run_policy() {
    int max = max_starters();
    // A negative limit means one starter per CPU: -1 on a machine with 8 CPUs becomes 8.
    if (max < 0) max = cpus();
    WqRunpolicy reported = WqRunpolicy::read_from(*this, max);
    RunPolicy p;
    p.reported = !reported.classes.empty();
    if (reported.classes.empty()) {
        std::shared_ptr<const ConfigSnapshot> snap = WqConfigRecords::snapshot();
        reported.start_expression =
            snap ? snap->find_stanza_or_default(name().c_str(), StanzaType::Machine).getString(wq::setting::START)
                 : String();
        reported.classes = administration_classes(max);
        // Without reported classes nothing says how many starters are in use, so this central
        // manager's own counts stand in. check_initiators() then finds in use and count equal
        // unless a count has changed since.
        for (WqRunclass& c : reported.classes)
            if (RunClassRec* r = find_runclass(c.name.c_str())) c.starters_inuse = r->count.getReal();
    }
    p.max_starters = max;
    for (const WqRunclass& c : reported.classes) {
        RunClassPolicy rc;
        rc.name = c.name;
        rc.max_starters = c.max_starters;
        rc.starters_inuse = c.starters_inuse;
        rc.flags = static_cast<unsigned>(c.flags);
        p.classes.push_back(rc);
    }
    p.start_text = reported.start_expression;
    p.start = start_expression(reported.start_expression, name());
    run_policy = std::move(p);
}

// The records are gathered before the first call of fn, so fn may change the tree. It must not
// delete a record other than the one it is given, because later pointers are already in the list.
void cmMachine::for_each_runclass(void (*fn)(RunClassRec*, void*), void* arg) {
    std::vector<RunClassRec*> all;
    run_classes_.do_scan(
        [](RunClassRec* r, void* v, void*) { static_cast<std::vector<RunClassRec*>*>(v)->push_back(r); }, &all,
        nullptr);
    for (RunClassRec* r : all) fn(r, arg);
}

// The pointers are saved first, as the tree is the way to reach the records; they are deleted only
// once the tree no longer refers to them.
void cmMachine::forget_run_classes() {
    std::vector<RunClassRec*> all;
    for_each_runclass([](RunClassRec* r, void* v) { static_cast<std::vector<RunClassRec*>*>(v)->push_back(r); }, &all);
    current_run_class = nullptr;
    // Emptied without comparing: the classes the keys name may be gone.
    run_classes_.tree().clear();
    for (RunClassRec* r : all) delete r;
}

void cmMachine::reset_run_classes() {
    for_each_runclass(
        [](RunClassRec* r, void*) {
            r->flags &= ~ClassRec::RESCAN;
            r->run_stamp = 0.0;
            r->defer_stamp = 0;
        },
        nullptr);
}

// Under the gang scheduler: one CPU slot per starter, each with one empty
// time slice at level 0, and a multiprogramming level of at most 1.
static void set_gang_levels(cmMachine& m) {
    // Runs once per machine: the assignment replaces the -2, so later calls keep the limit and the
    // time slices already in the schedule.
    if (m.max_smp_tasks == -2) {
        m.max_smp_tasks = m.run_policy.max_starters;
        m.node_schedule.assign(static_cast<size_t>(std::max(m.max_smp_tasks, 0)), std::vector<cmMachine::TimeSlice>(1));
    }
    const int per = m.max_smp_tasks > 0 ? m.max_smp_tasks : 1;
    // Starters per task slot, rounded up: 5 starters over 4 slots give (5 + 3) / 4 = 2, which the
    // next line caps at 1. With 0 starters the result is 0.
    const int ceiling = (m.max_starters_cm + per - 1) / per;
    m.max_mpl_cnt = ceiling > 1 ? 1 : ceiling;
    dprintfx(D_FULLDEBUG, "Machine %s has max_mpl_cnt = %d\n", m.name().c_str(), m.max_mpl_cnt);
    dprintfx(D_FULLDEBUG, "Machine %s has %d cpus and max_smp_tasks per machine = %d with mpl = %d\n", m.name().c_str(),
             m.cpus(), m.max_smp_tasks, m.max_mpl_cnt);
}

// Works by mark and sweep. Every maximum is set to 0, the classes of the policy get theirs back,
// and a record still at 0 is removed unless steps hold on to it. max_starters_cm and the gang
// levels are derived afterwards from what is left.
void cmMachine::set_initiators() {
    dprintfx(D_MACHINE, "Updating initiators for %s\n", name().c_str());
    for_each_runclass([](RunClassRec* r, void*) { r->max = 0; }, nullptr);
    cmModel& model = cmModel::current();
    const char* fn = "void cmMachine::set_initiators()";
    TracedLock::write(model.classpath.lock(), fn, "classpath");
    for (const RunClassPolicy& rc : run_policy.classes) {
        ClassRec* cls = model.classpath.do_get(rc.name.c_str());
        RunClassRec* r = get_runclass(cls);
        if (!r) continue;
        r->max = (rc.flags & kZeroMax) ? 0 : rc.max_starters;
        // More starters may be in use than a lowered maximum allows: 4 allowed and 6 in use give
        // 0, not -2.
        r->avail = std::max(r->max - rc.starters_inuse, 0);
        r->run_stamp = 0.0;
        r->defer_stamp = 0;
        dprintfx(D_ALWAYS, "machine %s,  class %s, count = %i\n", name().c_str(), rc.name.c_str(), r->max);
    }
    TracedLock::release(model.classpath.lock(), fn, "classpath");
    std::vector<RunClassRec*> idle;
    for_each_runclass(
        [](RunClassRec* r, void* v) {
            // A class that was dropped from the policy keeps its record while steps run in it or
            // have preempted tasks there, because their counts live in that record.
            if (r->max == 0 && r->count.getReal() == 0 && r->preempted_tasks == 0)
                static_cast<std::vector<RunClassRec*>*>(v)->push_back(r);
        },
        &idle);
    for (RunClassRec* r : idle) {
        // The pointer has to be cleared before the delete below, or it would be left pointing at
        // freed memory.
        if (current_run_class == r) current_run_class = nullptr;
        run_classes_.do_dequeue(r->class_rec->name());
        delete r;
    }
    int sum = 0;
    for_each_runclass(
        [](RunClassRec* r, void* v) {
            *static_cast<int*>(v) += r->max;
            dprintfx(D_MACHINE, "\t\tclass %s   max=%d   count=%d\n", r->class_rec->name(), r->max, r->count.getReal());
        },
        &sum);
    // Each class has its own limit, but the machine's limit covers them together: two classes of 4
    // on a machine limited to 6 give 6, and on a machine limited to 10 give 8.
    max_starters_cm = std::min(sum, run_policy.max_starters);
    if (model.gang_scheduling()) {
        set_gang_levels(*this);
        // The machine lock may be let go during this call, so the run classes, max_starters_cm and
        // the gang levels have to be complete before it.
        if (!has(MACH_FIRST_STARTD_REPORT)) model.gang_machine_initiators(*this, fn);
    }
    dprintfx(D_MACHINE, "Max starters is %d\n", max_starters_cm);
}

// Compares the starters in use by the policy with the steps counted here, first class by class and
// then for the whole machine. Only when both agree are the three doubt flags cleared. The maxima
// come from set_initiators(), which must have run for the current policy.
void cmMachine::check_initiators() {
    cmModel& model = cmModel::current();
    const char* fn = "void cmMachine::check_initiators()";
    int total_inuse = 0, total_count = 0;
    bool failed = false;
    TracedLock::write(model.classpath.lock(), fn, "classpath");
    for (const RunClassPolicy& rc : run_policy.classes) {
        RunClassRec* r = get_runclass(model.classpath.do_get(rc.name.c_str()));
        if (!r) continue;
        dprintfx(D_MACHINE, "cmMachine::check_initiators: class %s, max_count=%d,starter_inuse=%d\n", rc.name.c_str(),
                 r->max, rc.starters_inuse);
        total_inuse += rc.starters_inuse;
        total_count += r->count.getReal();
        if (rc.flags & kZeroMax) r->max = 0;
        r->avail = (r->max > 0 && r->max > rc.starters_inuse) ? r->max - rc.starters_inuse : 0;
        dprintfx(D_MACHINE, "\t\tclass %s   max=%d count=%d avail=%d\n", rc.name.c_str(), r->max, r->count.getReal(),
                 r->avail);
        // Free and counted starters must add up to the maximum. With a maximum of 4 and 3 in use,
        // avail is 1: a count of 3 balances, a count of 2 leaves one starter unexplained. While
        // there are preempted or recovering initiators the classes are not judged, and only the
        // machine total below decides.
        if (r->avail + r->count.getReal() != r->max && preempted_initiators == 0 && recovery_initiators == 0) {
            dprintfx(D_MACHINE, "Class %s initiators not accounted for.\n", rc.name.c_str());
            failed = true;
        }
        // Here avail is just an operand of the test above; the method leaves it at 0 for each
        // class it looked at.
        r->avail = 0;
    }
    TracedLock::release(model.classpath.lock(), fn, "classpath");
    // A policy without classes proves nothing and counts as a failure.
    if (!failed && !run_policy.classes.empty()) {
        dprintfx(D_FULLDEBUG,
                 "cmMachine::check_initiator: total_starter_inuse=%d, total_runclass_count=%d, machine preempt "
                 "count=%d\n",
                 total_inuse, total_count, preempted_initiators);
        total_count += preempted_initiators + recovery_initiators;
        // Preempted and recovering initiators explain starters that no class count covers: 5 in
        // use pass with a count of 3, one preempted and one recovering.
        if (total_inuse <= total_count) {
            dprintfx(D_ALWAYS, "All initiators accounted for; machine %s\n", name().c_str());
            clear(MACH_NOT_VERIFIED);
            clear(MACH_INITIATORS_UNACCOUNTED);
            clear(MACH_VERIFY_NEXT_PASS);
        } else {
            failed = true;
        }
    } else {
        failed = true;
    }
    if (failed) {
        dprintfx(D_ALWAYS, "All initiators NOT accounted for; machine %s\n", name().c_str());
        set(MACH_INITIATORS_UNACCOUNTED);
    }
    // Comes after the flags are cleared above, so that a machine with a verification outstanding
    // is marked unverified again even if its totals agree. The mark ends only when no more
    // starters are in use than there are preempted initiators.
    if (has(MACH_VERIFY_SENT)) {
        if (total_inuse > preempted_initiators) {
            set(MACH_NOT_VERIFIED);
            dprintfx(D_ALWAYS,
                     "Machine %s has not yet verified all jobs after being down, not yet added to server path\n",
                     name().c_str());
        } else {
            clear(MACH_VERIFY_SENT);
        }
    }
}
