// The default negotiation cycle (the HoldandDefer scheduler).
//
// A cycle offers the machines of the server path, in machine-priority
// order, to the waiting steps of the classes each machine runs; a machine
// takes at most one step per cycle. Pass 1 honours PREFERENCES, pass 0
// offers what pass 1 left without them. Every test that decides whether a
// machine can take a step now is here, in this order: initiators (machine,
// class, run class), the schedule-daemon, user and group running limits,
// the machine's recent rejections, START, master-node rules, adapters,
// consumable resources, virtual memory, disk, REQUIREMENTS, PREFERENCES.
//
// Stamps keep the cost to what changed: a run-class record remembers when
// a pass-0 scan last walked its class to the end (run_stamp) and steps
// older than that are passed over; a class is walked again only when one
// of its steps changed (the class's rescan mark, copied onto the machines'
// records at the start of a cycle), or whole once a scan that ended on a
// condition that changes by itself (START, resources, adapters, unknown
// requirements) is older than the rescan queue interval (defer_stamp).
//
// Locks: "serverpath" (write), "Update Queues" (write), then one machine
// lock at a time, then one step lock at a time.
#include <climits>
#include <ctime>
#include <map>
#include <memory>

#include "ClassRec.h"
#include "Scheduler.h"
#include "UserRec.h"
#include "cm.h"
#include "cmMachine.h"
#include "cmStep.h"
#include "config/ConfigSnapshot.h"
#include "config/Expr.h"
#include "config/WqConfigRecords.h"
#include "thread/Clock.h"
#include "util/Debug.h"
#include "util/ExprContexts.h"
#include "util/Job.h"
#include "util/Node.h"
#include "util/Step.h"
#include "util/StepVars.h"
#include "util/Task.h"

namespace {

// The rescan mark of a run-class record.
constexpr unsigned kRunRescan = 0x2;
// The longest REQUIREMENTS or PREFERENCES statement evaluated, with its
// "NAME = (" and ")".
constexpr int kExprBuffer = 24832;

const char* const kStepsFn =
    "int cm::negotiate_steps(cmMachine*, RunClassRec*, BTreePath<cmStep, cmStep>*, cmStep*&, int)";
const char* const kMachsFn = "int cm::negotiate_machs(Vector<cmMachine*>*, int)";
const char* const kCycleFn = "void cm::do_negotiations()";

// A counter read in the current virtual space.
int virt(const ResourceAmount<int>& a) {
    const VirtualWindow w = VirtualWindow::current();
    return a.getVirtual(w.cur, w.last);
}

// The most starters a machine runs: its setting, else its CPU count.
int starters_of(cmMachine* m) {
    return m->max_starters() >= 0 ? m->max_starters() : m->cpus();
}

Node* first_node(cmStep* s) {
    return s->nodeCount() > 0 ? s->nodes()[0] : nullptr;
}

// An expression statement "NAME = (text)" parsed with the configuration's
// keywords; null (with nothing to free) when the text does not parse or
// would not fit the bounded buffer.
struct ParsedExpr {
    Expr* expr = nullptr;
    bool too_long = false;
    ParsedExpr(const char* name, const char* text, const std::shared_ptr<const ExprMacros>& macros) {
        String buffer = String::format("%s = (%s)", name, text && *text ? text : "T");
        if (buffer.length() >= kExprBuffer) {
            too_long = true;
            return;
        }
        if (strcmpx(name, "REQUIREMENTS") == 0) dprintfx(D_NEGOTIATE, "requirement str %s \n", buffer.c_str());
        expr = scan(buffer.c_str(), nullptr, macros);
    }
    ~ParsedExpr() {
        if (expr) free_expr(expr);
    }
    ParsedExpr(const ParsedExpr&) = delete;
    ParsedExpr& operator=(const ParsedExpr&) = delete;
};

// What one class scan reads once: the machine's START, the configuration's
// keywords and the memory algorithm.
struct ScanContext {
    RecordRef<WqCluster> cluster;
    std::shared_ptr<const ExprMacros> macros;
    std::unique_ptr<ParsedExpr> start;
    bool free_paging = false;

    explicit ScanContext(cmMachine* m) : cluster(WqConfigRecords::cluster()) {
        if (cluster) {
            macros = cluster->macros();
            free_paging =
                cluster->getString(wq::setting::VM_IMAGE_ALGORITHM) == "free_paging_space_plus_free_real_memory";
        }
        std::shared_ptr<const ConfigSnapshot> snap = WqConfigRecords::snapshot();
        const String text = snap ? snap->machineSettings(m->name().c_str()).getString(wq::setting::START) : String("T");
        start = std::make_unique<ParsedExpr>("START", text.c_str(), macros);
    }
};

bool rejected_by(cmStep* s, cmMachine* m) {
    const cmStep::Extra* x = s->extra_if_any();
    if (!x) return false;
    for (const RejectedStepMach& r : x->rejected_machines)
        if (r.machine == m) return true;
    return false;
}

bool among_run_machines(cmStep* s, cmMachine* m) {
    for (int i = 0; i < s->run_mach_count && i < s->run_mach_capacity(); ++i)
        if (s->run_mach()[i] == m) return true;
    return false;
}

// ---- consumable resources -----------------------------------------------------
//
// A node asks, per node instance, for the sum over its tasks of each
// task's requirement times its tasks per instance. The cluster resolves
// what it keeps itself (nothing in this build); a machine resolves a
// requirement it has the resource for with enough available, and one the
// cluster does not schedule by. Resolving reserves nothing, so undoing
// only forgets the state.
struct ResourceState {
    std::map<String, unsigned long long> needed;
    std::map<String, bool> resolved;
};

void initializeResourceReqState(ResourceState& st, Node* node, int) {
    st.needed.clear();
    st.resolved.clear();
    if (!node) return;
    for (int i = 0; i < node->tasks().size(); ++i) {
        Task* t = node->tasks()[i];
        for (int k = 0; k < t->resourceReqs().size(); ++k) {
            WqResourceReq* r = t->resourceReqs()[k];
            if (!r->scheduled()) continue;
            st.needed[r->name()] +=
                r->amount() * static_cast<unsigned long long>(t->numTasks() > 0 ? t->numTasks() : 1);
        }
    }
}

void initResolveResources(ResourceState& st) {
    for (auto& [name, amount] : st.needed) st.resolved[name] = false;
}

// 1 when every requirement is resolved, -1 otherwise.
int resolveResources(ResourceState& st, cmMachine* m) {
    bool all = true;
    for (auto& [name, amount] : st.needed) {
        bool& done = st.resolved[name];
        if (!done && m) {
            WqResource* r = m->get_resource(name);
            done = r && static_cast<unsigned long long>(r->available()) >= amount;
        }
        all = all && done;
    }
    return all ? 1 : -1;
}

void undoResolveResources(ResourceState& st, cmMachine* m) {
    if (!m) st.resolved.clear();
}

bool resources_resolve(cmStep* s, cmMachine* m, Node* node) {
    ResourceState st;
    const char* id = s->id().c_str();
    const char* state = s->stateName();
    const int mpl = s->mplId;
    const char* fn = "cm::negotiate_steps";
    const char* name = m->name().c_str();
    constexpr uint64_t kCons = D_RESOURCE | D_FULLDEBUG;
    initializeResourceReqState(st, node, 0);
    dprintfx(kCons, "CONS %s: called initializeResourceReqState for step %s (STATE: %s) mpl: %d.\n", fn, id, state,
             mpl);
    initResolveResources(st);
    dprintfx(kCons, "CONS %s: called initResolveResources on the cluster for step %s (STATE: %s) mpl: %d.\n", fn, id,
             state, mpl);
    dprintfx(kCons, "CONS %s: called initResolveResources on machine %s for step %s (STATE: %s) mpl: %d.\n", fn, name,
             id, state, mpl);
    int all = resolveResources(st, nullptr);
    dprintfx(kCons, "CONS %s: called resolveResources NOW for step %s (STATE: %s) mpl: %d.  allResolved=%d.\n", fn, id,
             state, mpl, all);
    if (all < 0) {
        all = resolveResources(st, m);
        dprintfx(kCons,
                 "CONS %s: called resolveResources NOW on machine %s for step %s (STATE: %s) mpl: %d.  "
                 "allResolved=%d.\n",
                 fn, name, id, state, mpl, all);
    }
    if (all >= 0) return true;
    undoResolveResources(st, m);
    dprintfx(kCons, "CONS %s: called undoResolveResources on machine %s for step %s (STATE: %s) mpl: %d.\n", fn, name,
             id, state, mpl);
    undoResolveResources(st, nullptr);
    dprintfx(kCons, "CONS %s: called undoResolveResources for step %s (STATE: %s) mpl: %d.\n", fn, id, state, mpl);
    return false;
}

// ---- virtual memory ---------------------------------------------------------------

long long not_negative(long long v) {
    return v < 0 ? 0 : v;
}

bool memory_fits(cmStep* s, cmMachine* m, bool free_paging) {
    const char* id = s->id().c_str();
    const char* name = m->name().c_str();
    const long long image = s->stepVars().imageSize;
    const int large_page = s->stepVars().largePage;  // 1 Y, 2 M
    if (free_paging) {
        const long long swap = not_negative(m->swap());
        const long long real = not_negative(m->free_real_memory()) * 1024;
        const long long large = not_negative(m->large_page_free()) * not_negative(m->large_page_size()) / 1024;
        if (large_page == 2) {
            if (large >= image) return true;
            dprintfx(D_NEGOTIATE,
                     "Step %s has specified large_page = M. The free Large Page memory (%lld KB) of machine %s is "
                     "less than the image_size requirement (%lld KB) of step.\n",
                     id, large, name, image);
            return false;
        }
        if (large_page == 1) {
            if (swap + real + large >= image) return true;
            dprintfx(D_NEGOTIATE,
                     "Sum of swap space (%lld KB), free real memory (%lld KB), and free Large Page memory (%lld KB) "
                     "of machine %s is less than  image_size requirement (%lld KB) of Step %s.\n",
                     swap, real, large, name, image, id);
            return false;
        }
        if (swap + real >= image) return true;
        dprintfx(D_NEGOTIATE,
                 "Sum of swap space (%lld KB), and free real memory (%lld KB) of machine %s is less than image_size "
                 "requirement (%lld KB) of Step %s.\n",
                 swap, real, name, image, id);
        return false;
    }
    if (large_page == 2) {
        dprintfx(D_NEGOTIATE,
                 "Step %s has specified large_page = M. Machine %s can not be used for this step unless "
                 "vm_image_algorithm = free_paging_space_plus_free_real_memory.\n",
                 id, name);
        return false;
    }
    if (m->swap() >= image) return true;
    dprintfx(D_NEGOTIATE, "Swap space (%lld KB) of %s does not meet image_size requirement (%lld KB) of Step %s.\n",
             m->swap(), name, image, id);
    return false;
}

// ---- REQUIREMENTS and PREFERENCES ----------------------------------------------------

// 1 true, 0 false, -1 not yet known.
int requirements_hold(cmStep* s, cmMachine* m, Node* node, int pass, const ScanContext& sc) {
    const char* id = s->id().c_str();
    const char* req_text = node ? node->requirements().c_str() : "";
    ParsedExpr req("REQUIREMENTS", req_text, sc.macros);
    if (req.too_long) {
        dprintfx(D_ALWAYS, "\tRequirements of step %s are longer than %d bytes; step skipped\n", id, kExprBuffer);
        return 0;
    }
    int value = 0;
    if (!req.expr || evaluate_bool(req.expr, &value, m, s, s->job()) < 0) {
        dprintfx(D_NEGOTIATE, "\tRequirements cannot yet be determined for step %s\n", id);
        return -1;
    }
    if (pass == 1 && value && node && !node->preferences().empty()) {
        ParsedExpr pref("PREFERENCES", node->preferences().c_str(), sc.macros);
        const StepExprContext sctx(s, cmModel::current().start_time());
        const MachineExprContext mctx(m);
        int pv = 0;
        if (pref.too_long || !pref.expr || evaluate_bool(pref.expr, &pv, &sctx, &mctx) < 0) {
            dprintfx(D_NEGOTIATE, "Step %s has preferences which cannot yet be determined \n", id);
            pv = 0;
        }
        value = pv;
    }
    return value ? 1 : 0;
}

}  // namespace

// ---- one class queue for one machine -------------------------------------------------

int cm::negotiate_steps(cmMachine* machine, RunClassRec* run, StepQueue* queue, cmStep*& best, int pass) {
    int result = 0;
    const ScanContext sc(machine);
    const char* mname = machine->name().c_str();
    const long long base = start_time();
    // The flags are looked at once per scan: a look costs as much as the
    // cheaper tests, and most steps of a long queue stop at those.
    const bool trace = dprintf_flag_is_set(D_PROC);
    queue->for_each_while([&](cmStep* s) {
        Step::writeLock(s, kStepsFn, __LINE__);
        // The identifier is made on demand: most steps are passed over
        // without a word.
        auto id = [s] { return s->id().c_str(); };
        bool fits = false;
        do {
            // 1. Unchanged since this class was last walked to the end here.
            if (run->run_stamp > s->step_stamp) {
                if (trace)
                    dprintfx(D_PROC, "Step %s bypassed by machine %s, run_stamp=%f,step_stamp=%f.\n", id(), mname,
                             run->run_stamp, s->step_stamp);
                break;
            }
            if (trace) dprintfx(D_PROC, "Machine %s looking at step %s:\n", mname, id());
            // 2. Rejected here lately.
            if (rejected_by(s, machine)) {
                if (trace) dprintfx(D_PROC, "\tStep %s was recently rejected by machine %s", id(), mname);
                if (trace) dprintfx(D_PROC | D_NOHEADER, " - step skipped\n");
                break;
            }
            // 3. A step of a down schedule daemon is never filed as waiting.
            if (s->hasFlag(SCHEDD_DOWN)) WQEXCEPT("Schedd for step %s is not available.", id());
            // 4.-6. The running limits of the schedule daemon, user, group.
            cmMachine* sm = s->schedd_machine;
            if (sm && sm->max_jobs_scheduled >= 0 && virt(sm->steps_scheduled) >= sm->max_jobs_scheduled) {
                if (trace)
                    dprintfx(D_PROC, "\tSchedd on machine %s running %d steps with maximum", sm->name().c_str(),
                             virt(sm->steps_scheduled));
                if (trace) dprintfx(D_PROC | D_NOHEADER, " of %d; step skipped\n", sm->max_jobs_scheduled);
                s->setFlag(MAX_STEPS_SCHEDULED);
                s->clearFlag(USER_MAXJOBS | GROUP_MAXJOBS);
                break;
            }
            UserRec* u = s->user_rec;
            if (u && u->max_running >= 0 && virt(u->steps_running) >= u->max_running) {
                if (trace)
                    dprintfx(D_PROC, "\tUser %s running %d real steps, %d virtual steps with maximum of %d;", u->name(),
                             u->steps_running.getReal(), virt(u->steps_running), u->max_running);
                if (trace) dprintfx(D_PROC | D_NOHEADER, " step skipped\n");
                s->setFlag(USER_MAXJOBS);
                s->clearFlag(MAX_STEPS_SCHEDULED | GROUP_MAXJOBS);
                break;
            }
            GroupRec* g = s->group_rec;
            if (g && g->max_running >= 0 && virt(g->steps_running) >= g->max_running) {
                if (trace)
                    dprintfx(D_PROC, "\tGroup %s running %d real steps, %d virtual steps with maximum of %d;",
                             g->name(), g->steps_running.getReal(), virt(g->steps_running), g->max_running);
                if (trace) dprintfx(D_PROC | D_NOHEADER, " step skipped\n");
                s->setFlag(GROUP_MAXJOBS);
                s->clearFlag(MAX_STEPS_SCHEDULED | USER_MAXJOBS);
                break;
            }
            s->clearFlag(MAX_STEPS_SCHEDULED | USER_MAXJOBS | GROUP_MAXJOBS);
            // 7. The machine's START, with the step first.
            {
                const StepExprContext sctx(s, base);
                const MachineExprContext mctx(machine);
                int value = 0;
                if (!sc.start->expr || evaluate_bool(sc.start->expr, &value, &sctx, &mctx) < 0 || !value) {
                    if (trace) dprintfx(D_PROC, "\tStart expression could not be evaluated or evaluated to FALSE\n");
                    result = -1;
                    break;
                }
            }
            // 8.-11. Master nodes.
            const bool exclusive = machine->has(MACH_MASTER_NODE_EXCLUSIVE);
            if (s->run_mach_count > 0) {
                if (exclusive) {
                    if (trace) dprintfx(D_PROC, "\tSkip master only machine for step with machines assigned\n");
                    break;
                }
                if (among_run_machines(s, machine)) {
                    if (trace) dprintfx(D_PROC, "\tMachine %s already assigned to step %s;", mname, id());
                    if (trace) dprintfx(D_PROC | D_NOHEADER, " step skipped\n");
                    break;
                }
            } else {
                const bool parallel = s->mode() == Step::PARALLEL || s->mode() == Step::PVM;
                if (!parallel && exclusive) {
                    if (trace) dprintfx(D_PROC, "\tThis machine can only be used as a parallel job master\n");
                    break;
                }
                const bool needs_master = s->class_rec && (s->class_rec->flags & ClassRec::MASTER_NODE_REQUIREMENT);
                if (needs_master && !exclusive) {
                    if (trace)
                        dprintfx(D_PROC,
                                 "\tThis machine is not reserved for master use only, and job requires a master\n");
                    result = -1;
                    break;
                }
            }
            Node* node = first_node(s);
            // Machines are assigned to a step's nodes: a step that came
            // without any can never be started here.
            if (!node) {
                dprintfx(D_NEGOTIATE, "\tStep %s has no node; step skipped\n", id());
                break;
            }
            // 12. Adapters.
            if (s->adapterReqs().size() > 0 && check_adapter_usage(s, machine, node, 0, 2) == 0) {
                if (trace) dprintfx(D_PROC, "\tUser space step cannot be assigned, adapter not available.\n");
                result = -1;
                break;
            }
            // 13. Consumable resources.
            if (!resources_resolve(s, machine, node)) {
                result = -1;
                break;
            }
            // 14. Virtual memory; 15. disk.
            if (!memory_fits(s, machine, sc.free_paging)) break;
            if (machine->disk() < s->disk_needed) {
                dprintfx(D_NEGOTIATE, "\tdisk space %lld does not meet required value %lld\n", machine->disk(),
                         s->disk_needed);
                break;
            }
            // 16., 17. REQUIREMENTS, and in pass 1 PREFERENCES.
            const int req = requirements_hold(s, machine, node, pass, sc);
            if (req < 0) {
                result = -1;
                break;
            }
            if (req == 0) {
                if (trace) dprintfx(D_PROC, "\tRequirements FALSE; step skipped\n");
                break;
            }
            fits = true;
        } while (false);
        if (fits) {
            if (!best || step_prio_compare(best, s) > 0) best = s;
            result = 1;
        }
        Step::unlock(s, kStepsFn, __LINE__);
        return !fits;
    });
    return result;
}

// ---- one pass over the server path ----------------------------------------------------

int cm::negotiate_machs(Vector<cmMachine*>* machines, int pass) {
    int result = 0;
    const double pass_stamp = stamp_now();
    const int now = static_cast<int>(Clock::now());
    BT_Path::Stack p(0, 5);
    for (void* e = serverpath.cursor().locate_first(p); e; e = serverpath.cursor().locate_next(p)) {
        auto* m = static_cast<cmMachine*>(e);
        const char* name = m->name().c_str();
        dprintfx(D_LOCKING, " LOCK: Requested lock for cm_machine for machine %s in cm::negotiate_machs\n", name);
        m->machine_lock().p();
        dprintfx(D_LOCKING, " LOCK: Acquired lock for cm_machine for machine %s in cm::negotiate_machs\n", name);
        do {
            if (m->has(MACH_SERVERPATH_CHANGE)) {
                dprintfx(D_NEGOTIATE, "Machine %s is no longer available.\n", name);
                break;
            }
            if (pass == 1) {
                m->clear(MACH_ASSIGNED);
            } else if (m->has(MACH_ASSIGNED)) {
                break;
            }
            if (virt(m->steps_running) >= starters_of(m)) {
                dprintfx(D_NEGOTIATE, "Machine %s is busy: steps_running(real, virt)=(%d, %d), max_starters=%d\n", name,
                         m->steps_running.getReal(), virt(m->steps_running), starters_of(m));
                break;
            }
            dprintfx(D_NEGOTIATE, "Looking for step to run on machine %s, pass=%d\n", name, pass);
            cmStep* best = nullptr;
            m->for_each_runclass([&](RunClassRec* r) {
                ClassRec* c = r->class_rec;
                if (!c) return;
                const int count = virt(r->count);
                dprintfx(D_NEGOTIATE, "\tChecking class %s max=%d count=%d steps=%d\n", c->name(), r->max, count,
                         c->class_queue.count());
                const bool class_full = c->maxjobs >= 0 && virt(c->steps_running) >= c->maxjobs;
                if (count >= r->max || class_full) {
                    if (count < r->max)
                        dprintfx(D_NEGOTIATE, "\t\tClass %s is busy: steps_running(real, virt)=(%d, %d), max=%d\n",
                                 c->name(), c->steps_running.getReal(), virt(c->steps_running), c->maxjobs);
                    else
                        dprintfx(D_NEGOTIATE, "\t\tRunClass %s is busy: steps_running=%d, max=%d\n", c->name(), count,
                                 r->max);
                    return;
                }
                if (r->run_stamp != 0.0 && !(r->flags & kRunRescan)) return;
                const int rc = negotiate_steps(m, r, &c->class_queue, best, pass);
                if (pass == 0 && rc != 1) {
                    if (r->run_stamp == 0.0) r->defer_stamp = 0;
                    if (r->defer_stamp == 0 && rc == -1) r->defer_stamp = now;
                    r->flags &= ~kRunRescan;
                    r->run_stamp = pass_stamp;
                    dprintfx(D_NEGOTIATE, "\t\tRunClass done scanning, run_stamp=%f, defer_stamp=%d\n", r->run_stamp,
                             r->defer_stamp);
                }
            });
            if (!best) break;
            result = 1;
            dprintfx(D_NEGOTIATE, "Step %s is chosen for machine %s, pass=%d\n", best->id().c_str(), name, pass);
            Step::writeLock(best, kMachsFn, __LINE__);
            if (cycle_assign(m, best, machines)) {
                m->machine_lock().v();
                dprintfx(D_LOCKING, " LOCK: Released lock for cm_machine for machine %s in cm::negotiate_machs\n",
                         name);
                cycle_start(best);
                dprintfx(D_LOCKING,
                         " LOCK: Requested shared lock for cm_machine for machine %s in cm::negotiate_machs\n", name);
                m->machine_lock().pr();
                dprintfx(D_LOCKING,
                         " LOCK: Acquired shared lock for cm_machine for machine %s in cm::negotiate_machs\n", name);
            }
            Step::unlock(best, kMachsFn, __LINE__);
        } while (false);
        m->machine_lock().v();
        dprintfx(D_LOCKING, " LOCK: Released lock for cm_machine for machine %s in cm::negotiate_machs\n", name);
    }
    return result;
}

// ---- one cycle ----------------------------------------------------------------------------

void cm::do_negotiations() {
    dprintfx(D_LOCKING, " LOCK: Requested lock for serverpath in cm::do_negotiations\n");
    serverpath_lock.p();
    dprintfx(D_LOCKING, " LOCK: Acquired lock for serverpath in cm::do_negotiations\n");
    dprintfx(D_LOCKING, " LOCK: Update Queues lock requested for %s\n", "do_negotiations");
    update_queues.p();
    dprintfx(D_LOCKING, " LOCK: Update Queues lock was acquired for %s\n", "do_negotiations");

    const int now = static_cast<int>(Clock::now());
    const double start = stamp_now();
    const int rescan = settings().rescan_queue_interval;

    // The classes' rescan marks onto the machines' records; a defer
    // period that has run out resets the record.
    BT_Path::Stack p(0, 5);
    for (void* e = serverpath.cursor().locate_first(p); e; e = serverpath.cursor().locate_next(p)) {
        auto* m = static_cast<cmMachine*>(e);
        m->lock(kCycleFn);
        m->for_each_runclass([&](RunClassRec* r) {
            if (r->run_stamp == 0.0) return;
            if (r->defer_stamp != 0 && now - r->defer_stamp > rescan) {
                dprintfx(D_NEGOTIATE, "Machine %s class %s defer time passed, will rescan all steps\n",
                         m->name().c_str(), r->class_rec ? r->class_rec->name() : "");
                r->flags &= ~kRunRescan;
                r->run_stamp = 0.0;
                r->defer_stamp = 0;
            } else if (r->class_rec && (r->class_rec->flags & ClassRec::RESCAN)) {
                r->flags |= kRunRescan;
            }
        });
        Scheduler::consumableResourceInventoryForMachine(m);
        m->unlock(kCycleFn);
    }
    TracedLock::write(classpath.lock(), kCycleFn, "classpath");
    classpath.do_scan(ClassRec::set_scan_off, nullptr, nullptr);
    TracedLock::release(classpath.lock(), kCycleFn, "classpath");
    Scheduler::consumableResourceInventoryForCluster();

    dprintfx(D_NEGOTIATE, "Count of available servers is %d\n", serverpath.count());
    Vector<cmMachine*> list(0, 5);
    int found = negotiate_machs(&list, 1);
    found += negotiate_machs(&list, 0);
    if (list.size() > 0) {
        adjust_loadavg_machs(&list, nullptr);
        list.clear();
    }
    if (found) {
        dprintfx(D_NEGOTIATE, "cm::do_negotiations requests NEGOTIATOR CYCLE\n");
        post_negotiation_event();
    } else {
        // Nothing more to place: the steps of several machines that have
        // their minimum start with what they have.
        while (cmStep* s = minimum_list.first()) {
            Step::writeLock(s, kCycleFn, __LINE__);
            cycle_start(s);
            Step::unlock(s, kCycleFn, __LINE__);
            if (!minimum_list.remove(s) && minimum_list.first() == s) {
                // Its order changed while it was filed: it cannot be taken
                // out by its key, and the loop would never end.
                dprintfx(D_ALWAYS, "Step %s cannot be taken off the minimum list; the list is left as it is.\n",
                         s->id().c_str());
                break;
            }
        }
    }

    serverpath_lock.v();
    dprintfx(D_LOCKING, " LOCK: Released lock for serverpath in cm::do_negotiations\n");
    negotiation_requested.store(0);
    update_queues.v();
    dprintfx(D_LOCKING, " LOCK: Queues lock was released for %s\n", "do_negotiations");

    const double elapsed = (stamp_now() - start) / 1000000.0;
    cumulative_dispatch_time += elapsed;
    dprintfx(D_NEGOTIATE, "Do_negotiations time = %f seconds, cumulative = %f\n", elapsed, cumulative_dispatch_time);
}

// ---- adapters ---------------------------------------------------------------------------
//
// An adapter serves a requirement of its name or of its network type. A
// user-space requirement needs windows: the adapter offers its windows
// over the requirement's instances; an IP requirement is served without
// limit. What one adapter serves is not offered again by the next.
int cm::check_adapter_usage(cmStep* step, cmMachine* machine, Node*, int, int) {
    ContextVector<AdapterReq>& reqs = step->adapterReqs();
    const int needed = reqs.size();
    std::vector<bool> served_req(static_cast<size_t>(needed), false);
    int smallest = INT_MAX;
    int served = 0;
    std::vector<String> errors;
    ContextVector<WqAdapter>& adapters = machine->adapters();
    for (int i = 0; i < adapters.size() && served < needed; ++i) {
        WqAdapter* a = adapters[i];
        int offered = INT_MAX;
        int serves = 0;
        std::vector<String> mine;
        for (int k = 0; k < needed; ++k) {
            if (served_req[static_cast<size_t>(k)]) continue;
            AdapterReq* r = reqs[k];
            if (r->name() != a->adapterName() && r->name() != a->networkType()) continue;
            int n = INT_MAX;
            if (r->isUS()) {
                const int inst = r->instances() > 0 ? r->instances() : 1;
                n = a->freeWindows() / inst;
                if (n <= 0) {
                    mine.push_back(String::format("adapter %s of machine %s has no free window for %s",
                                                  a->adapterName().c_str(), machine->name().c_str(),
                                                  r->format().c_str()));
                    continue;
                }
            }
            served_req[static_cast<size_t>(k)] = true;
            ++serves;
            if (n < offered) offered = n;
        }
        // The newest adapter's errors come first.
        errors.insert(errors.begin(), mine.begin(), mine.end());
        if (serves > 0) {
            served += serves;
            if (offered < smallest) smallest = offered;
        }
    }
    if (served < needed) {
        smallest = 0;
        dprintfx(D_NEGOTIATE, "%s: adapters on machine %s cannot service adapter requirements for step.\n",
                 step->id().c_str(), machine->name().c_str());
        for (const String& e : errors) dprintfx(D_NEGOTIATE, "%s\n", e.c_str());
    }
    return smallest;
}
