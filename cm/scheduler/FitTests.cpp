// The placement core: the tests that decide whether a machine can take a
// step now, shared by every scheduler's cycle. They change nothing but the
// limit marks of the step that a running limit holds back.
#include <climits>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "config/ExprContexts.h"
#include "config/WqConfigRecords.h"
#include "core/cm.h"
#include "log/Debug.h"
#include "records/Job.h"
#include "records/Node.h"
#include "records/Step.h"
#include "records/StepVars.h"
#include "records/Task.h"
#include "scheduler/FitTests.h"
#include "scheduler/Scheduler.h"
#include "state/ClassRec.h"
#include "state/UserRec.h"
#include "state/cmMachine.h"
#include "state/cmModel.h"
#include "state/cmStep.h"

ParsedExpr::ParsedExpr(const char* name, const char* text, const std::shared_ptr<const ExprMacros>& macros) {
    String buffer = String::format("%s = (%s)", name, text && *text ? text : "T");
    if (buffer.length() >= kExprBuffer) {
        too_long = true;
        return;
    }
    if (strcmpx(name, "REQUIREMENTS") == 0) dprintfx(D_NEGOTIATE, "requirement str %s \n", buffer.c_str());
    expr = scan(buffer.c_str(), nullptr, macros);
}

ParsedExpr::~ParsedExpr() {
    if (expr) free_expr(expr);
}

std::shared_ptr<const ParsedExpr> parsed_expr(const char* name, const char* text,
                                              const std::shared_ptr<const ExprMacros>& macros) {
    struct Entry {
        std::shared_ptr<const ExprMacros> macros;  // kept: its address is part of the key
        std::shared_ptr<const ParsedExpr> parsed;
    };
    // Bounded: the texts of a cluster are few, but a stream of distinct
    // REQUIREMENTS must not pile up.
    constexpr size_t kKept = 512;
    thread_local std::map<std::pair<std::string, const ExprMacros*>, Entry> kept;
    std::string key = name ? name : "";
    key += '\0';
    key += text ? text : "";
    auto it = kept.find({key, macros.get()});
    if (it == kept.end()) {
        if (kept.size() >= kKept) kept.clear();
        it = kept.emplace(std::make_pair(std::move(key), macros.get()),
                          Entry{macros, std::make_shared<const ParsedExpr>(name, text, macros)})
                 .first;
    } else if (strcmpx(name, "REQUIREMENTS") == 0 && !it->second.parsed->too_long) {
        // As a parse logs it.
        dprintfx(D_NEGOTIATE, "requirement str %s = (%s) \n", name, text && *text ? text : "T");
    }
    return it->second.parsed;
}

namespace {

// What the scan of a machine reads of the configuration, kept for the
// thread while the same records stay installed (a reread installs new
// ones): a cycle scans every machine for every step it tries.
struct ConfigReads {
    RecordRef<WqCluster> cluster;  // held: its address is the key
    std::shared_ptr<const ExprMacros> macros;
    bool free_paging = false;
    std::shared_ptr<const ConfigSnapshot> snapshot;  // held, likewise
    std::map<std::string, String> start_of;          // by machine name
};

}  // namespace

ScanContext::ScanContext(cmMachine* m) : cluster(WqConfigRecords::cluster()) {
    thread_local ConfigReads kept;
    if (kept.cluster.get() != cluster.get()) {
        kept.cluster = cluster;
        kept.macros = cluster ? cluster->macros() : nullptr;
        kept.free_paging =
            cluster && cluster->getString(wq::setting::VM_IMAGE_ALGORITHM) == "free_paging_space_plus_free_real_memory";
    }
    macros = kept.macros;
    free_paging = kept.free_paging;
    // START as the machine's start daemon reports it in its run policy.
    String text = m->run_policy.start_text.empty() ? String("T") : m->run_policy.start_text;
    if (!m->run_policy.reported) {
        std::shared_ptr<const ConfigSnapshot> snap = WqConfigRecords::snapshot();
        if (snap != kept.snapshot) {
            kept.snapshot = snap;
            kept.start_of.clear();
        }
        auto it = kept.start_of.find(m->name().c_str());
        if (it == kept.start_of.end())
            it = kept.start_of
                     .emplace(
                         m->name().c_str(),
                         snap ? snap->machineSettings(m->name().c_str()).getString(wq::setting::START) : String("T"))
                     .first;
        text = it->second;
    }
    start = parsed_expr("START", text.c_str(), macros);
}

namespace {

// A counter read in the current virtual space.
Node* first_node(cmStep* s) {
    return s->nodeCount() > 0 ? s->nodes()[0] : nullptr;
}

}  // namespace

bool Scheduler::rejected_by(cmStep* s, cmMachine* m) {
    const cmStep::Extra* x = s->extra_if_any();
    if (!x) return false;
    for (const RejectedStepMach& r : x->rejected_machines)
        if (r.machine == m) return true;
    return false;
}

bool Scheduler::among_run_machines(cmStep* s, cmMachine* m) {
    for (int i = 0; i < s->run_mach_count && i < s->run_mach_capacity(); ++i)
        if (s->run_mach()[i] == m) return true;
    return false;
}

namespace {

// ---- consumable resources -----------------------------------------------------
//
// A node asks, per node instance, for the sum over its tasks of each
// task's requirement times its tasks per instance. The cluster resolves
// what it keeps itself (its floating resources); a machine resolves a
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

// What is free of the resource over the virtual spaces from the current
// to the last interfering one (in space 0 alone: what is available now).
unsigned long long free_in_window(const WqResource* r) {
    const VirtualWindow w = VirtualWindow::current();
    const long long used = r->usedBetween(w.cur, w.last);
    return r->total() > used ? static_cast<unsigned long long>(r->total() - used) : 0;
}

// 1 when every requirement is resolved, -1 otherwise.
int resolveResources(ResourceState& st, cmMachine* m) {
    bool all = true;
    for (auto& [name, amount] : st.needed) {
        bool& done = st.resolved[name];
        if (!done && m) {
            WqResource* r = m->get_resource(name);
            done = r && free_in_window(r) >= amount;
        }
        // The cluster's floating resource of a name no machine has.
        if (!done && !m)
            if (WqResource* r = cmModel::current().floating.get(name)) done = free_in_window(r) >= amount;
        all = all && done;
    }
    return all ? 1 : -1;
}

void undoResolveResources(ResourceState& st, cmMachine* m) {
    if (!m) st.resolved.clear();
}

}  // namespace

bool Scheduler::resources_resolve(cmStep* s, cmMachine* m, Node* node) {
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

bool Scheduler::floating_resources_resolve(cmStep* s, Node* node) {
    ResourceState st;
    initializeResourceReqState(st, node, 1);
    initResolveResources(st);
    bool all = true;
    for (auto& [name, amount] : st.needed) {
        WqResource* r = cmModel::current().floating.get(name);
        if (r && free_in_window(r) < amount) all = false;
    }
    dprintfx(D_FULLDEBUG | D_RESOURCE,
             "CONS %s: called resolveResources on the cluster for step %s (STATE: %s) mpl: %d.  allResolved=%d.\n",
             "int Scheduler::schedule_by_hostlist(cmStep*, Accumulator*, const std::vector<Backfill*>*)",
             s->id().c_str(), s->stateName(), s->mplId, all ? 1 : -1);
    return all;
}

namespace {

// ---- virtual memory ---------------------------------------------------------------

long long not_negative(long long v) {
    return v < 0 ? 0 : v;
}

}  // namespace

bool Scheduler::memory_fits(cmStep* s, cmMachine* m, bool free_paging) {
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
int Scheduler::requirements_hold(cmStep* s, cmMachine* m, Node* node, int pass, const ScanContext& sc) {
    const char* id = s->id().c_str();
    const char* req_text = node ? node->requirements().c_str() : "";
    const std::shared_ptr<const ParsedExpr> parsed_req = parsed_expr("REQUIREMENTS", req_text, sc.macros);
    const ParsedExpr& req = *parsed_req;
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
        const std::shared_ptr<const ParsedExpr> parsed_pref =
            parsed_expr("PREFERENCES", node->preferences().c_str(), sc.macros);
        const ParsedExpr& pref = *parsed_pref;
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

// ---- the tests in their order -----------------------------------------------------

Scheduler::Fit Scheduler::machine_takes_step(cmStep* s, cmMachine* machine, int pass, const ScanContext& sc,
                                             long long base, bool trace, bool* by_limit) {
    const char* mname = machine->name().c_str();
    // The identifier is made on demand: most steps are passed over
    // without a word.
    auto id = [s] { return s->id().c_str(); };
    // 2. Rejected here lately.
    if (rejected_by(s, machine)) {
        if (trace) dprintfx(D_PROC, "\tStep %s was recently rejected by machine %s", id(), mname);
        if (trace) dprintfx(D_PROC | D_NOHEADER, " - step skipped\n");
        return Fit::PASSED_OVER;
    }
    // 3. A step of a down schedule daemon is never filed as waiting.
    if (s->hasFlag(SCHEDD_DOWN)) WQEXCEPT("Schedd for step %s is not available.", id());
    // 4.-6. The running limits of the schedule daemon, user, group.
    cmMachine* sm = s->schedd_machine;
    if (sm && sm->max_jobs_scheduled >= 0 && VirtualWindow::value(sm->steps_scheduled) >= sm->max_jobs_scheduled) {
        if (trace)
            dprintfx(D_PROC, "\tSchedd on machine %s running %d steps with maximum", sm->name().c_str(),
                     VirtualWindow::value(sm->steps_scheduled));
        if (trace) dprintfx(D_PROC | D_NOHEADER, " of %d; step skipped\n", sm->max_jobs_scheduled);
        s->setFlag(MAX_STEPS_SCHEDULED);
        s->clearFlag(USER_MAXJOBS | GROUP_MAXJOBS);
        if (by_limit) *by_limit = true;
        return Fit::PASSED_OVER;
    }
    UserRec* u = s->user_rec;
    if (u && u->max_running >= 0 && VirtualWindow::value(u->steps_running) >= u->max_running) {
        if (trace)
            dprintfx(D_PROC, "\tUser %s running %d real steps, %d virtual steps with maximum of %d;", u->name(),
                     u->steps_running.getReal(), VirtualWindow::value(u->steps_running), u->max_running);
        if (trace) dprintfx(D_PROC | D_NOHEADER, " step skipped\n");
        s->setFlag(USER_MAXJOBS);
        s->clearFlag(MAX_STEPS_SCHEDULED | GROUP_MAXJOBS);
        if (by_limit) *by_limit = true;
        return Fit::PASSED_OVER;
    }
    GroupRec* g = s->group_rec;
    if (g && g->max_running >= 0 && VirtualWindow::value(g->steps_running) >= g->max_running) {
        if (trace)
            dprintfx(D_PROC, "\tGroup %s running %d real steps, %d virtual steps with maximum of %d;", g->name(),
                     g->steps_running.getReal(), VirtualWindow::value(g->steps_running), g->max_running);
        if (trace) dprintfx(D_PROC | D_NOHEADER, " step skipped\n");
        s->setFlag(GROUP_MAXJOBS);
        s->clearFlag(MAX_STEPS_SCHEDULED | USER_MAXJOBS);
        if (by_limit) *by_limit = true;
        return Fit::PASSED_OVER;
    }
    s->clearFlag(MAX_STEPS_SCHEDULED | USER_MAXJOBS | GROUP_MAXJOBS);
    // 7. The machine's START, with the step first.
    {
        const StepExprContext sctx(s, base);
        const MachineExprContext mctx(machine);
        int value = 0;
        if (!sc.start->expr || evaluate_bool(sc.start->expr, &value, &sctx, &mctx) < 0 || !value) {
            if (trace) dprintfx(D_PROC, "\tStart expression could not be evaluated or evaluated to FALSE\n");
            return Fit::DEFERRED;
        }
    }
    // 8.-11. Master nodes.
    const bool exclusive = machine->has(MACH_MASTER_NODE_EXCLUSIVE);
    if (s->run_mach_count > 0) {
        if (exclusive) {
            if (trace) dprintfx(D_PROC, "\tSkip master only machine for step with machines assigned\n");
            return Fit::PASSED_OVER;
        }
        if (among_run_machines(s, machine)) {
            if (trace) dprintfx(D_PROC, "\tMachine %s already assigned to step %s;", mname, id());
            if (trace) dprintfx(D_PROC | D_NOHEADER, " step skipped\n");
            return Fit::PASSED_OVER;
        }
    } else {
        const bool parallel = s->mode() == Step::PARALLEL || s->mode() == Step::PVM;
        if (!parallel && exclusive) {
            if (trace) dprintfx(D_PROC, "\tThis machine can only be used as a parallel job master\n");
            return Fit::PASSED_OVER;
        }
        const bool needs_master = s->class_rec && (s->class_rec->flags & ClassRec::MASTER_NODE_REQUIREMENT);
        if (needs_master && !exclusive) {
            if (trace)
                dprintfx(D_PROC, "\tThis machine is not reserved for master use only, and job requires a master\n");
            return Fit::DEFERRED;
        }
    }
    Node* node = first_node(s);
    // Machines are assigned to a step's nodes: a step that came
    // without any can never be started here.
    if (!node) {
        dprintfx(D_NEGOTIATE, "\tStep %s has no node; step skipped\n", id());
        return Fit::PASSED_OVER;
    }
    // 12. Adapters.
    if (s->adapterReqs().size() > 0 && check_adapter_usage(s, machine, node, 0, 2) == 0) {
        if (trace) dprintfx(D_PROC, "\tUser space step cannot be assigned, adapter not available.\n");
        return Fit::DEFERRED;
    }
    // 13. Consumable resources.
    if (!resources_resolve(s, machine, node)) return Fit::DEFERRED;
    // 14. Virtual memory; 15. disk.
    if (!memory_fits(s, machine, sc.free_paging)) return Fit::PASSED_OVER;
    if (const long long need = s->disk_needed(); machine->disk() < need) {
        dprintfx(D_NEGOTIATE, "\tdisk space %lld does not meet required value %lld\n", machine->disk(), need);
        return Fit::PASSED_OVER;
    }
    // 16., 17. REQUIREMENTS, and in pass 1 PREFERENCES.
    const int req = requirements_hold(s, machine, node, pass, sc);
    if (req < 0) return Fit::DEFERRED;
    if (req == 0) {
        if (trace) dprintfx(D_PROC, "\tRequirements FALSE; step skipped\n");
        return Fit::PASSED_OVER;
    }
    return Fit::TAKES;
}

Scheduler& Scheduler::core() {
    cm* d = cm::thecm;
    if (d && d->scheduler) return *d->scheduler;
    static HoldandDefer fallback;
    return fallback;
}

// ---- adapters ---------------------------------------------------------------------------
//
// An adapter serves a requirement of its name or of its network type. A
// user-space requirement needs windows: the adapter offers its windows
// over the requirement's instances; an IP requirement is served without
// limit. What one adapter serves is not offered again by the next.
int Scheduler::check_adapter_usage(cmStep* step, cmMachine* machine, Node* node, int when, int mpl) {
    // Multiprogramming levels are the gang scheduler's. A cluster whose
    // preemption leaves adapter windows where they are (preempt support
    // type 3) tests adapters at level 0 only and always serves a preempted
    // step, which still holds its windows.
    RecordRef<WqCluster> cluster = WqConfigRecords::cluster();
    const bool windows_stay = cluster && cluster->preempt_support_type() == 3;
    if (type_ != GANG || windows_stay) mpl = 0;
    const char* id = step->id().c_str();
    const char* name = machine->name().c_str();
    dprintfx(D_NEGOTIATE, " checking adapters on machine %s to service step %s for mpl %d \n", name, id, mpl);
    if (windows_stay) {
        if (step->state() == Step::PREEMPTED || step->state() == Step::PREEMPT_PENDING) return INT_MAX;
        if (when == 4) when = 0;
    }
    const bool not_started = step->state() == Step::IDLE || (when >= 1 && when <= 3);
    const int rc = not_started ? check_au_for_nonstarted_job(step, machine, node, when, mpl)
                               : check_au_for_started_job(step, machine, node, when, mpl);
    if (rc > 0)
        dprintfx(D_NEGOTIATE, " adapter on machine %s can service step %s for mpl %d \n", name, id, mpl);
    else
        dprintfx(D_NEGOTIATE, "adapter on machine %s cannot service step %s for mpl %d \n", name, id, mpl);
    dprintfx(D_NEGOTIATE, rc > 0 ? "check_adapter_usage PASSES \n" : "check_adapter_usage FAILS \n");
    return rc;
}

int Scheduler::check_au_for_started_job(cmStep* step, cmMachine* machine, Node* node, int, int mpl) {
    // A started step already holds its adapters: they serve it while the
    // machine still has every one its usage names.
    NodeMachineUsage* usage = node ? node->usageOf(machine) : nullptr;
    if (!usage) return 0;
    int rc = 0;
    ContextVector<WqAdapterUsage>& held = usage->adapters();
    for (int i = 0; i < held.size(); ++i) {
        if (!held[i]) continue;
        WqAdapter* a = machine->get_adapter(held[i]->adapter_name);
        if (!a || !machine->hasAdapter(a)) continue;
        dprintfx(D_NEGOTIATE, " calling canServiceStartedJob for step %s on machine %s adapter %s mpl %d \n",
                 step->id().c_str(), machine->name().c_str(), a->adapterName().c_str(), mpl);
        rc = INT_MAX;
    }
    return rc;
}

namespace {
// The adapter's windows free in every virtual space from the current to
// the last interfering one.
int free_windows_in_window(const WqAdapter* a) {
    const VirtualWindow w = VirtualWindow::current();
    int best = a->freeWindowsIn(w.cur);
    for (int k = w.cur + 1; k <= w.last; ++k) best = std::min(best, a->freeWindowsIn(k));
    return best;
}
}  // namespace

int Scheduler::check_au_for_nonstarted_job(cmStep* step, cmMachine* machine, Node*, int when, int mpl) {
    // The ideal test (when 1) asks whether the adapter could ever serve the
    // step: every configured window counts, so a machine whose windows are
    // only in use stays in a waiting step's map and is tried again when
    // they come back.
    const bool ideal = when == 1;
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
                // A preemptive placement (4) also counts what the steps it
                // would preempt hold at the MPL.
                int free = ideal ? std::max(a->windows(), 0) : free_windows_in_window(a);
                if (when == 4 && mpl >= 0)
                    free = std::min(free + a->windowsMarkedPreempt(mpl), std::max(a->windows(), 0));
                n = free / inst;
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
        dprintfx(D_NEGOTIATE, "%s: adapters on machine %s cannot service adapter requirements for step in mpl %d.\n",
                 step->id().c_str(), machine->name().c_str(), mpl);
        for (const String& e : errors) dprintfx(D_NEGOTIATE, "%s\n", e.c_str());
    } else if (needed > 0) {
        dprintfx(D_NEGOTIATE, "%s: adapters on machine %s can service adapter requirements for step in mpl %d.\n",
                 step->id().c_str(), machine->name().c_str(), mpl);
    }
    return smallest;
}
