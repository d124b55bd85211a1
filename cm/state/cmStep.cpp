/*
 * Turns a job step received from a schedule daemon into a record that can be queued, and keeps it
 * in order while it is dispatched, stopped and returned to idle. initialize comes first: it ties
 * the step to its machine, user, group, class and job records, counts it and works out its first
 * priority. dispatched then opens or closes one start of the step, drawing job keys from cmModel
 * and giving them back. The comparison functions near the end sort steps by the priorities, dates
 * and sequence number set up on the way.
 */
#include "state/cmStep.h"

#include <strings.h>
#include <climits>
#include <cstring>
#include <string>

#include "base/BitArray.h"
#include "config/Expr.h"
#include "config/ExprContexts.h"
#include "config/WqConfigRecords.h"
#include "log/Debug.h"
#include "model/Element.h"
#include "model/WqRecordNumbers.h"
#include "state/ClassRec.h"
#include "state/UserRec.h"
#include "state/cmJob.h"
#include "state/cmMachine.h"
#include "state/cmModel.h"

// Source of each step's sequence number, which settles ties between steps that are otherwise equal
// in the priority orders.
unsigned cmStep::GlobalStepCnt = 0;

static_assert(Step::kStateCount <= 127, "a step's last state is kept in a signed byte");

namespace {
constexpr int kSpecDispatchTime = 40003;
constexpr int kSpecPreemptWaitList = 40078;

int sign(int c) {
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
}
// Compares without subtracting, so distant values cannot overflow. With bool arguments false sorts
// before true, which is why callers pass !flag to bring flagged steps to the front.
template <class T>
int order(T a, T b) {
    return a < b ? -1 : (b < a ? 1 : 0);
}
// The sum is formed in 64 bits and then clamped: INT_MAX plus 1 stays INT_MAX where an int sum
// would be undefined.
int saturated_add(int a, int b) {
    long long s = static_cast<long long>(a) + b;
    if (s > INT_MAX) return INT_MAX;
    if (s < INT_MIN) return INT_MIN;
    return static_cast<int>(s);
}
}  // namespace

cmStep::Extra::Extra() = default;
cmStep::Extra::~Extra() = default;

cmStep::cmStep() = default;

cmStep::~cmStep() {
    dprintfx(D_FULLDEBUG, "Entering cmStep destructor for Step (%p)%s\n", static_cast<void*>(this), id().c_str());
    // Closes a dispatch that is still open, so that a job key held by the step goes back to the
    // model.
    dispatched(0);
    // No timer queue may keep a step that is gone.
    cmModel::current().step_freed(this);
    set_run_mach_room(0);
    delete extra_.load();
    if (cm_job_) {
        // Gives back the reference that initialize got from do_get_job.
        cm_job_->rel_ref("cmStep");
        cm_job_ = nullptr;
    }
}

// The capacity tells which form run_mach_ is in: 0 for none, 1 for a single pointer kept in place,
// more for an allocated array. It must therefore be read before it is reset, or the array would
// leak. Old entries are dropped, not copied, and the new ones start as null. If the array cannot
// be allocated the capacity stays 0.
void cmStep::set_run_mach_room(int room) {
    if (run_mach_capacity_ > 1) delete[] run_mach_.many;
    run_mach_capacity_ = 0;
    run_mach_.one = nullptr;
    if (room <= 1) {
        run_mach_capacity_ = room > 0 ? 1 : 0;
        return;
    }
    run_mach_.many = new (std::nothrow) cmMachine*[static_cast<size_t>(room)]();
    if (!run_mach_.many) {
        dprintfx(D_ALWAYS, "Insufficient storage for run_mach array of %d nodes.\n", room);
        return;
    }
    run_mach_capacity_ = room;
}

// Made on first use without a lock. If two threads arrive together, one exchange succeeds; the
// loser's e is then loaded with the winner's pointer, so it deletes its own copy and both use the
// same Extra. Code that just wants to look calls extra_if_any and creates nothing.
cmStep::Extra& cmStep::extra() {
    Extra* e = extra_.load(std::memory_order_acquire);
    if (e) return *e;
    auto* made = new Extra;
    if (extra_.compare_exchange_strong(e, made, std::memory_order_acq_rel)) return *made;
    delete made;
    return *e;
}

void cmStep::change_state(int s) {
    dprintfx(D_FULLDEBUG, "%s state change %s(old)->%s(cur)->%s(new)\n", id().c_str(), stateName(prevState()),
             stateName(state()), stateName(s));
    setState(s);
    // Stopped on its machine is a mark of a running step only.
    if (s != RUNNING) clearFlag(MACHINE_SUSPENDED);
}

// Folds a peer's in-between states into the ones used here; COMPLETE_PENDING, for example, still
// counts as RUNNING. States without a case pass through unchanged.
int cmStep::received_state(int reported) {
    switch (reported) {
        case PENDING:
            return STARTING;
        case COMPLETE_PENDING:
        case REJECT_PENDING:
            return RUNNING;
        case REMOVE_PENDING:
            return REMOVED;
        case UNEXPANDED:
            return IDLE;
        // Held and deferred steps are idle steps here: the queues file them
        // by their hold flags and start date (a reported state alone would
        // end the daemon there).
        case HOLD:
        case DEFERRED:
            return IDLE;
        default:
            return reported;
    }
}

bool cmStep::initialize() {
    cmModel& m = cmModel::current();
    Job* j = job();
    // The schedule daemon's machine must be a configured one: a name from a
    // peer never makes a machine record, and a step without it is refused.
    WqMachine* sm = j ? Machine::find_machine(j->scheddHost().c_str()) : nullptr;
    schedd_machine = dynamic_cast<cmMachine*>(sm);
    // A step without a job also ends here, since sm is then null; that is why j is used unchecked
    // below. Nothing has been counted or referenced yet, so a refused step leaves no trace in the
    // records.
    if (!schedd_machine) {
        dprintfx(D_ALWAYS, "get_machine returned NULL for step %s\n", id().c_str());
        return false;
    }
    const char* owner = j->credential() ? j->credential()->uname().c_str() : "";
    StepVars& vars = stepVars();
    user_rec = m.do_get_user(owner);
    group_rec = m.do_get_group(vars.group.c_str());
    {
        const char* fn = "void cmStep::initialize()";
        // The write lock is needed even for a class that exists, because do_get may have to add a
        // record.
        TracedLock::write(m.classpath.lock(), fn, "classpath");
        class_rec = m.classpath.do_get(vars.jobClass.c_str());
        TracedLock::release(m.classpath.lock(), fn, "classpath");
    }
    user_class_rec = user_rec->get_uclass(class_rec);
    group_class_rec = group_rec->get_gclass(class_rec);

    set_run_mach_room(get_maximum_nodes());

    queue_date = order_date = static_cast<int>(j->queueTime());
    last_state = -1;
    build_step_context();
    read_mcm_options();
    cm_flags |= CM_ACTIVE;
    assigned_time = 0;
    step_stamp = m.stamp_now();

    dprintfx(D_LOCKING, " LOCK: Requested lock for jobpath in cmStep::cmStep\n");
    // Held over both the search and the creation inside do_get_job, so two steps of one job
    // arriving together share one cmJob.
    m.jobpath_lock().p();
    dprintfx(D_LOCKING, " LOCK: Acquired lock for jobpath in cmStep::cmStep\n");
    cmJob* found = m.do_get_job(j->id(), this);
    m.jobpath_lock().v();
    dprintfx(D_LOCKING, " LOCK: Released lock for jobpath in cmStep::cmStep\n");
    // The new reference is already in hand when the old one is released, so a job that is found
    // again cannot be freed in between.
    if (cm_job_) cm_job_->rel_ref("cmStep");
    cm_job_ = found;
    cm_job_->job_new();

    // The totals go up before calculate_sysprio runs below, so the step counts itself: the first
    // step of a user sees a user total of 1.
    ++user_rec->total_steps;
    ++group_rec->total_steps;
    sequence = ++GlobalStepCnt;

    if (const int st = received_state(state()); st != state()) change_state(st);
    if (!dependency.empty()) {
        dprintfx(D_NEGOTIATE, "Step %s has dependency\n", id().c_str());
        setFlag(DEPENDENT_STEP);
    }
    if (!taskGeometry.empty()) {
        dprintfx(D_NEGOTIATE, "Step %s has task geometry %s\n", id().c_str(), taskGeometry.c_str());
        // Lists node indexes by falling initiator count. Each pass picks the largest count left
        // and overwrites it with -1 so it is not picked again; the strict comparison lets the
        // lower index win a tie. Counts of 2, 5, 5 give the order 1, 2, 0.
        std::vector<int> counts;
        for (int i = 0; i < nodeCount(); ++i) counts.push_back(nodes()[i]->initiatorCount(0));
        std::vector<int>& ord = extra().node_order;
        ord.clear();
        for (size_t i = 0; i < counts.size(); ++i) {
            size_t best = 0;
            for (size_t k = 1; k < counts.size(); ++k)
                if (counts[k] > counts[best]) best = k;
            ord.push_back(static_cast<int>(best));
            counts[best] = -1;
        }
        dprintfx(D_NEGOTIATE, "Ordering:\n");
        for (int n : ord) dprintfx(D_NEGOTIATE | D_NOHEADER, "%d ", n);
        dprintfx(D_NEGOTIATE | D_NOHEADER, "\n End ordering.\n");
    }
    sysprio = calculate_sysprio();
    // The previous queue priority is saved only on a real change. For a step with SYSPRIO_FIXED
    // the calculation returns q_sysprio itself, so this block is skipped.
    if (sysprio != q_sysprio) {
        prev_q_sysprio = q_sysprio;
        q_sysprio = sysprio;
    }
    return true;
}

void cmStep::build_step_context() {
    const char* owner = job() && job()->credential() ? job()->credential()->uname().c_str() : "";
    StepVars& vars = stepVars();
    WqConfigRecords::priorities(owner, vars.group.c_str(), vars.jobClass.c_str(), userSysprio, groupSysprio,
                                classSysprio);
    dprintfx(D_FULLDEBUG, "Step %s group prio is %d\n", id().c_str(), groupSysprio);
}

// Seconds relative to the manager's start: a step queued 50 seconds before it gives -50.
int cmStep::qdate() const {
    return static_cast<int>(queue_date - cmModel::current().start_time());
}

cmStep::SysprioCounts cmStep::sysprio_counts() const {
    SysprioCounts n;
    if (user_rec) {
        n.user_running = user_rec->steps_running.getReal();
        n.user_queued = user_rec->queued;
        n.user_total = user_rec->total_steps;
    }
    if (group_rec) {
        n.group_running = group_rec->steps_running.getReal();
        n.group_queued = group_rec->queued;
        n.group_total = group_rec->total_steps;
    }
    return n;
}

// A fixed priority is returned before any evaluation. Otherwise the cluster's SYSPRIO expression
// is evaluated against the current user and group counts, and a missing or failing expression
// gives 0.
int cmStep::calculate_sysprio() {
    if (hasFlag(SYSPRIO_FIXED)) return q_sysprio;
    const SysprioCounts n = sysprio_counts();
    // The reference stays in scope until the function returns, because e points into the cluster
    // record.
    RecordRef<WqCluster> c = WqConfigRecords::cluster();
    const Expr* e = c ? c->sysprio() : nullptr;
    StepExprContext ctx(this, cmModel::current().start_time());
    ctx.setUserCounts(n.user_queued, n.user_running, n.user_total);
    ctx.setGroupCounts(n.group_queued, n.group_running, n.group_total);
    int value = 0;
    if (!e || evaluate_int(e, &value, &ctx) != EXPR_OK) {
        dprintfx(D_ALWAYS, "Cannot evaluate \"SYSPRIO\" for step %s\n", id().c_str());
        return 0;
    }
    dprintfx(D_FULLDEBUG, "SYSPRIO for step %s is %d \n", id().c_str(), value);
    return value;
}

// The counts are read at the moment of the request, not stored in the step. Names match in any
// letter case, and one that is not listed goes on to Step::fetch.
Element* cmStep::fetch(const char* name) {
    static const struct {
        const char* name;
        int SysprioCounts::*field;
    } named[] = {{"GroupQueuedJobs", &SysprioCounts::group_queued}, {"GroupRunningJobs", &SysprioCounts::group_running},
                 {"GroupTotalJobs", &SysprioCounts::group_total},   {"UserQueuedJobs", &SysprioCounts::user_queued},
                 {"UserRunningJobs", &SysprioCounts::user_running}, {"UserTotalJobs", &SysprioCounts::user_total}};
    if (name) {
        for (const auto& n : named)
            if (stricmp(name, n.name) == 0) return Element::allocate_int(sysprio_counts().*(n.field));
        if (stricmp(name, "QDate") == 0) return Element::allocate_int(qdate());
    }
    return Step::fetch(name);
}

Element* cmStep::fetch(WQ_Specification spec) {
    Element* e = nullptr;
    const char* fn = "virtual Element* cmStep::fetch(WQ_Specification)";
    if (spec == kSpecDispatchTime) {
        e = Element::allocate_int(dispatch_time);
    } else if (spec == kSpecPreemptWaitList) {
        // A step that has no Extra yields an empty array and not null, so the caller can tell an
        // empty wait list from an unknown specification.
        auto* a = new ArrayElement(WQ_TYPE_STRING);
        if (Extra* x = extra_if_any())
            for (const String& s : x->preempt_wait_list) a->append(new StringElement(s));
        e = a;
    } else {
        e = Step::fetch(spec);
        if (!e)
            dprintfx(D_FULLDEBUG | D_NLS | D_NOHEADER, 31, 3,
                     "%1$s: %2$s does not recognize specification %3$s(%4$ld)\n", dprintf_command(), fn,
                     specification_name(spec).c_str(), static_cast<long>(spec));
    }
    if (!e)
        dprintfx(D_ALWAYS | D_NLS, 31, 4,
                 "%1$s: 7846-568 %2$s is returning a NULL element for specification %3$s(%4$ld)\n", dprintf_command(),
                 fn, specification_name(spec).c_str(), static_cast<long>(spec));
    return e;
}

int cmStep::insert(WQ_Specification spec, Element* e) {
    int v = 0;
    // A zero is not taken over, so a dispatch time already recorded here survives it. The base
    // class is given the element in either case.
    if (spec == kSpecDispatchTime && e && e->to_int(v) && v != 0) dispatch_time = v;
    Step::insert(spec, e);
    return 1;
}

// ---- small queries -----------------------------------------------------------

bool cmStep::willEndBy(long long t) {
    const int space = ResourceAmountTime::currentVirtualSpace;
    const long long now = ResourceAmountTime::systemTime(space);
    const int limit = static_cast<int>(stepVars().wallClockLimit.hard());
    return now + limit <= t;
}

bool cmStep::usesMachine(cmMachine* m) {
    if (!m) return false;
    for (int i = 0; i < nodeCount(); ++i)
        if (nodes()[i]->usageOf(m)) return true;
    return false;
}

bool cmStep::usesMachine(const std::vector<String>& names) {
    for (const String& n : names) {
        cmMachine* m = dynamic_cast<cmMachine*>(Machine::find_machine(n.c_str()));
        // An unknown name is logged and passed over, so it does not hide a match later in the
        // list.
        if (!m) {
            dprintfx(D_ALWAYS, "%s: Machine %s was not found.\n", "bool cmStep::usesMachine(Vector<String>&)",
                     n.c_str());
            continue;
        }
        if (usesMachine(m)) return true;
    }
    return false;
}

// The version only ever goes down: a later call with newer machines leaves the earlier minimum in
// place.
void cmStep::updateOldestWQVersion() {
    UiLink* c = nullptr;
    while (WqMachine* m = machineList().next(c)) {
        const int v = m->getVersion();
        if (v < minProtocolVersion) minProtocolVersion = v;
    }
}

void cmStep::adj_expected_end_time(int seconds) {
    hard_end = saturated_add(hard_end, seconds);
    // After the clamped addition the sum can be below seconds only if the old end was negative. An
    // end of -1 moved by 100 gives 99, which becomes INT_MAX.
    if (hard_end < seconds) hard_end = INT_MAX;
}

void cmStep::adj_soft_limit_end_time(int seconds) {
    soft_end = saturated_add(soft_end, seconds);
    if (soft_end < seconds) soft_end = INT_MAX;
}

// A nonzero t opens a start at that time; 0 closes the current one. The old key is returned before
// a new one is drawn, so a step holds at most one.
void cmStep::dispatched(int t) {
    if (jobKey != -1) cmModel::current().returnJobKey(this);
    jobKey = -1;
    // A dispatch names one start of the step: a start again within the
    // second of the last one (after a quick vacate) gets the next second,
    // so a start daemon does not take it for the start that ended there.
    if (t != 0 && dispatch_time != 0 && t <= dispatch_time) t = dispatch_time + 1;
    // dispatchTime falls back to 0 when a dispatch is closed, while dispatch_time keeps the last
    // start, which the check above needs at the next one.
    dispatchTime = t;
    if (t != 0) {
        // A new start has not begun to run yet.
        startTime = 0;
        ++dispatchCount;
        dispatch_time = t;
        createJobKey();
    }
}

void cmStep::createJobKey() {
    // A nonzero accounting key means the step has had a job key before. From then on it gets a new
    // one only if one of its adapter requests is user space; otherwise jobKey stays at the -1 set
    // by dispatched.
    if (accountKey != 0) {
        bool user_space = false;
        for (int i = 0; i < adapterReqs().size(); ++i)
            if (adapterReqs()[i]->isUS()) user_space = true;
        if (!user_space) return;
    }
    jobKey = cmModel::current().createJobKey();
    job_key_held = jobKey != -1;
    dprintfx(D_FULLDEBUG, "Job Key %d assigned to step %s.\n", jobKey, id().c_str());
    // The accounting key is made once, from the first job key, and stays the same over later
    // dispatches. It has to follow the assignment of jobKey, which it is built from.
    if (accountKey == 0) {
        createAcctKey();
        dprintfx(D_FULLDEBUG, "Accounting Key %llu assigned to step %s.\n", static_cast<unsigned long long>(accountKey),
                 id().c_str());
    }
}

// Puts the low 32 bits of the job's queue time in the upper half and the job key in the lower.
// Queue time 1 and job key 5 give 4294967296 + 5 = 4294967301.
void cmStep::createAcctKey() {
    const unsigned long long qdate = job() ? static_cast<unsigned long long>(job()->queueTime()) & 0xffffffffULL : 0;
    const auto key = static_cast<unsigned long long>(static_cast<long long>(jobKey));
    accountKey = static_cast<long long>((qdate << 32) | key);
}

void cmStep::removeMachines() {
    for (int i = 0; i < nodeCount(); ++i) {
        MachineUsageList& l = nodes()[i]->machines();
        UiLink* c = nullptr;
        while (WqMachine* m = l.next(c)) {
            nodes()[i]->removeMachine(m);
            // The removal takes away the link the cursor stands on, so the walk starts again from
            // the head until the list is empty.
            c = nullptr;
        }
    }
}

void cmStep::transformStep() {
    const int before = nodeCount();
    restoreStepToIdle();
    // The bitmaps are laid out by node, so they stay valid unless the return to idle changed the
    // number of nodes.
    if (nodeCount() == before) return;
    dprintfx(D_ALWAYS, "Step %s node count modified when step returned to IDLE, new node count = %d.\n", id().c_str(),
             nodeCount());
    if (Extra* x = extra_if_any()) {
        // A step with a task geometry keeps one bitmap for all its nodes.
        const size_t old = taskGeometry.str().empty() ? static_cast<size_t>(before) : 1;
        // Limited both by the old node count and by the maps that exist, as fewer maps may have
        // been made than there were nodes.
        for (size_t i = 0; i < old && i < x->node_maps.size(); ++i) x->node_maps[i].reset();
    }
    vector_map_stamp = 0;
}

// The machines stay on their lists, so unlike in removeMachines the cursor can simply move on. The
// attribute belongs to the link that next has just reached.
void cmStep::removeAdapters() {
    for (int i = 0; i < nodeCount(); ++i) {
        MachineUsageList& l = nodes()[i]->machines();
        UiLink* c = nullptr;
        while (l.next(c)) MachineUsageList::attribute(c)->removeAdapter();
    }
}

// Adds up the most instances each node may have. initialize sizes run_mach_ with it, whereas
// totalMachines counts the machines actually assigned.
int cmStep::get_maximum_nodes() {
    int n = 0;
    for (int i = 0; i < nodeCount(); ++i) n += nodes()[i]->maxInstances();
    return n;
}

int cmStep::totalMachines() {
    int n = 0;
    for (int i = 0; i < nodeCount(); ++i) n += nodes()[i]->machineCount();
    return n;
}

// ---- orderings ---------------------------------------------------------------------

namespace {
// A step with no user record yet counts as not favoured, so the comparison does not depend on
// initialize having run.
bool favoured(const cmStep* s) {
    return s->user_rec && s->user_rec->favoured();
}
long long job_qdate(cmStep* s) {
    return s->job() ? s->job()->queueTime() : 0;
}
}  // namespace

// A negative result puts a first. Steps flagged ORDERED lead, then those of favoured users, then
// the higher q_sysprio, the earlier order_date and the lower sequence. The priority arguments are
// swapped to sort downwards: 10 for a against 5 for b calls order(5, 10), which is -1.
int step_prio_compare(cmStep* a, cmStep* b) {
    if (int c = order(!a->hasFlag(ORDERED), !b->hasFlag(ORDERED))) return c;
    if (int c = order(!favoured(a), !favoured(b))) return c;
    if (int c = order(b->q_sysprio, a->q_sysprio)) return c;
    if (int c = order(a->order_date, b->order_date)) return c;
    return order(a->sequence, b->sequence);
}

// Ranks by prio before sysprio, so the user's own value outweighs the system's. The last tie is
// settled by step identifier and not by sequence.
int step_uprio_compare(cmStep* a, cmStep* b) {
    if (int c = order(!a->hasFlag(ORDERED), !b->hasFlag(ORDERED))) return c;
    if (int c = order(b->prio, a->prio)) return c;
    if (int c = order(b->sysprio, a->sysprio)) return c;
    if (int c = order(job_qdate(a), job_qdate(b))) return c;
    return step_compare(a, b);
}

int step_compare(cmStep* a, cmStep* b) {
    return sign(strcmpx(a->id().c_str(), b->id().c_str()));
}

int step_id_compare(cmStep* s, const String& key) {
    return sign(strcmpx(s->id().c_str(), key.c_str()));
}

// Steps with a zero preempt rank come first, then those with nothing assigned. After that the
// lower preempt key, the fewer preemptions and the older last preemption go ahead, which spreads
// preemption over the steps.
int step_preempt_prio_compare(cmStep* a, cmStep* b) {
    if (int c = order(a->gang_preempt_rank() != 0, b->gang_preempt_rank() != 0)) return c;
    if (int c = order(a->assigned != 0, b->assigned != 0)) return c;
    if (int c = order(a->gang_preempt_key(), b->gang_preempt_key())) return c;
    if (int c = order(a->preempt_count(), b->preempt_count())) return c;
    if (int c = order(a->last_preempt_time(), b->last_preempt_time())) return c;
    return order(a->sequence, b->sequence);
}

int step_preempted_prio_compare(cmStep* a, cmStep* b) {
    dprintfx(D_FULLDEBUG, "%s preemptingStepId is %s\n", a->id().c_str(), a->preemptingStepId.c_str());
    dprintfx(D_FULLDEBUG, "%s preemptingStepId is %s\n", b->id().c_str(), b->preemptingStepId.c_str());
    // An empty preemptingStepId marks a step preempted by a user and not by another step. The
    // mixed cases below return opposite signs, so swapping the arguments reverses the result, as a
    // sort requires.
    const bool user_a = a->preemptingStepId.empty(), user_b = b->preemptingStepId.empty();
    if (user_a && user_b) {
        dprintfx(D_FULLDEBUG, "Both steps are user preempted, so use step_prio_compare.\n");
        return step_prio_compare(a, b);
    }
    if (!user_a && !user_b) {
        dprintfx(D_FULLDEBUG, "Both steps are system preempted, so use step_prio_compare.\n");
        return step_prio_compare(a, b);
    }
    if (user_a) {
        dprintfx(D_FULLDEBUG,
                 "Step 1 is user preempted and step 2 is system preempted, so put step 1 first, return -1 from "
                 "step_preempted_prio_compare.\n");
        return -1;
    }
    dprintfx(D_FULLDEBUG,
             "Step 1 is system preempted and step 2 is user preempted, so put step 2 first, return 1 from "
             "step_preempted_prio_compare.\n");
    return 1;
}

int step_prio_compare_v(void* a, void* b) {
    return step_prio_compare(static_cast<cmStep*>(a), static_cast<cmStep*>(b));
}
int step_uprio_compare_v(void* a, void* b) {
    return step_uprio_compare(static_cast<cmStep*>(a), static_cast<cmStep*>(b));
}
int step_compare_v(void* a, void* b) {
    return step_compare(static_cast<cmStep*>(a), static_cast<cmStep*>(b));
}
// Here the key comes first and the step second, the reverse of step_id_compare, hence the minus. A
// step whose identifier sorts after the key gives 1 there and -1 here.
int step_id_compare_v(void* key, void* step) {
    return -step_id_compare(static_cast<cmStep*>(step), *static_cast<const String*>(key));
}
int step_preempt_prio_compare_v(void* a, void* b) {
    return step_preempt_prio_compare(static_cast<cmStep*>(a), static_cast<cmStep*>(b));
}
int step_preempted_prio_compare_v(void* a, void* b) {
    return step_preempted_prio_compare(static_cast<cmStep*>(a), static_cast<cmStep*>(b));
}

void cmStep::read_mcm_options() {
    // Each word names its group's code; a word of none is left out (the
    // submission refused such words already).
    static const struct {
        const char* word;
        signed char cmStep::*field;
        signed char code;
    } words[] = {
        {"mcm_mem_req", &cmStep::mcm_memory, McmReq::MEM_REQ},
        {"mcm_mem_pref", &cmStep::mcm_memory, McmReq::MEM_PREF},
        {"mcm_mem_none", &cmStep::mcm_memory, McmReq::MEM_NONE},
        {"mcm_flp_req", &cmStep::mcm_adapter, McmReq::FLP_REQ},
        {"mcm_flp_pref", &cmStep::mcm_adapter, McmReq::FLP_PREF},
        {"mcm_flp_none", &cmStep::mcm_adapter, McmReq::FLP_NONE},
        {"mcm_distribute", &cmStep::mcm_allocation, McmReq::DISTRIBUTE},
        {"mcm_accumulate", &cmStep::mcm_allocation, McmReq::ACCUMULATE},
    };
    const std::string text = stepVars().mcmAffinityOptions.c_str();
    size_t at = 0;
    // Splits at single spaces. For "mcm_mem_req mcm_accumulate" the first word ends at 11, the
    // next starts at 12, and at then becomes the length, 26, which ends the loop. Doubled spaces
    // yield an empty word that matches nothing.
    while (at < text.size()) {
        const size_t end = text.find(' ', at);
        const std::string w = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
        at = end == std::string::npos ? text.size() : end + 1;
        // Letter case is ignored. When two words set the same field the later one wins, and a
        // field no word mentions keeps its value.
        for (const auto& k : words)
            if (strcasecmp(w.c_str(), k.word) == 0) this->*k.field = k.code;
    }
}
