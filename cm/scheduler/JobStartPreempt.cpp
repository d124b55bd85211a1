// The job-start preemption collection: its containers, adding a starting
// step, one victim's preemption, the cycle operations and the handlers of
// the schedule daemons' reports. See JobStartPreempt.h.
#include "scheduler/JobStartPreempt.h"

#include <algorithm>
#include <mutex>

#include "core/Preempt.h"
#include "core/cm.h"
#include "log/Debug.h"
#include "net/TransactionCodes.h"
#include "records/Node.h"
#include "scheduler/CycleSteps.h"
#include "scheduler/PreemptTracker.h"
#include "scheduler/Scheduler.h"
#include "state/cmMachine.h"
#include "state/cmModel.h"
#include "state/cmStep.h"
#include "thread/Clock.h"
#include "xdr/Vector.h"

namespace {

// Lets a log line name a step that may be null; the result is then an empty string.
const char* sid(cmStep* s) {
    return s ? s->id().c_str() : "";
}

const char* sstate(cmStep* s) {
    return s ? s->stateName() : "";
}

// Step::writeLock and Step::unlock write the step lock-tracing lines.
void lock_traced(cmStep* s, const char* fn) {
    // The line number passed on is that of this wrapper, so the trace tells callers apart by fn.
    Step::writeLock(s, fn, __LINE__);
}

void unlock_traced(cmStep* s, const char* fn) {
    Step::unlock(s, fn, __LINE__);
}

}  // namespace

// The virtual and real resource accounting of starting steps, through the
// tracker of preempted resources.
namespace preempt_hooks {
using T = PreemptResourcesTracker;
// The values are taken from the tracker's own enumeration, which is what makes the cast in
// decreaseRealResourcesBy valid.
enum Method {
    SUSPEND = T::SUSPEND,
    TERMINATE = T::TERMINATE,
    ASSIGN_STEP = T::ASSIGN_STEP,
    ASSIGN_SUSPENDED_STEP = T::ASSIGN_SUSPENDED_STEP
};
void lockMachinesOf(cmStep* s) {
    T::lockMachinesOf(s);
}
void unlockMachinesOf(cmStep* s) {
    T::unlockMachinesOf(s);
}
// Takes no locks itself. Callers bracket it with lock_p_steps and lockMachinesOf, or use the
// WithLocking form below.
void decreaseVirtualResourcesByExtra(StartingCMStepContainer& c) {
    T::decreaseVirtualResourcesByExtra(&c);
}
void increaseVirtualResourcesByExtra(StartingCMStepContainer& c) {
    T::increaseVirtualResourcesByExtra(&c);
}
// For callers that hold neither the victims' nor the machines' locks. The report handlers pass the
// reported step as exempt; the cycle passes null.
void increaseVirtualResourcesWithLockingByExtra(StartingCMStepContainer& c, cmStep* exempt) {
    T::increaseVirtualResourcesWithLockingByExtra(&c, exempt);
}
void decreaseVirtualResourcesWithLockingByExtra(StartingCMStepContainer& c, cmStep* exempt) {
    T::decreaseVirtualResourcesWithLockingByExtra(&c, exempt);
}
// A step the scheduler committed already (its counted uses are there) is
// not taken twice; a resumed step takes back what its preemption gave up,
// once.
void decreaseRealResourcesBy(cmStep* s, int method) {
    if (method == ASSIGN_STEP && !s->counted_uses.empty()) return;
    if (method == ASSIGN_SUSPENDED_STEP && !s->released_by_preempt) return;
    T::decreaseRealResourcesBy(s, static_cast<T::_backfill_preempt_method>(method));
    // Cleared after the resources are taken, so that a second resume order for the same preemption
    // returns at the test above.
    if (method == ASSIGN_SUSPENDED_STEP) s->released_by_preempt = 0;
}
}  // namespace preempt_hooks

// ---- ordering ------------------------------------------------------------------------

bool lt_pp_container_p::operator()(const std::unique_ptr<PreemptPendingCMStepContainer>& a,
                                   const std::unique_ptr<PreemptPendingCMStepContainer>& b) const {
    // std::less orders unrelated pointers consistently, which a plain < does not promise. The
    // order follows addresses and says nothing about priority.
    return std::less<const cmStep*>()(a->step, b->step);
}

bool lt_pp_container_p::operator()(const std::unique_ptr<PreemptPendingCMStepContainer>& a, const cmStep* b) const {
    // This overload and the next compare a container with a bare step, so the set can be searched
    // by step without making a container.
    return std::less<const cmStep*>()(a->step, b);
}

bool lt_pp_container_p::operator()(const cmStep* a, const std::unique_ptr<PreemptPendingCMStepContainer>& b) const {
    return std::less<const cmStep*>()(a, b->step);
}

// ---- a starting step -------------------------------------------------------------------

StartingCMStepContainer::StartingCMStepContainer(cmStep* s, int method, time_t created)
    : step(s), preemptMethod(method), creationTime(created) {}

bool StartingCMStepContainer::isIndependentDirectly() const {
    // A step without direct victims is independent at once, because all_of is true for an empty
    // list.
    return std::all_of(directDeps.begin(), directDeps.end(), [](PreemptPendingPos p) { return (*p)->isPreempted(); });
}

bool StartingCMStepContainer::isIndependentIndirectly() const {
    return std::all_of(indirectDeps.begin(), indirectDeps.end(),
                       [](PreemptPendingPos p) { return (*p)->isPreempted(); });
}

bool StartingCMStepContainer::isIndependent() const {
    // Both lists count: a step also waits for victims that other starting steps are preempting.
    return isIndependentDirectly() && isIndependentIndirectly();
}

void StartingCMStepContainer::lock_step(cmStep* exempt) {
    const char* fn = "void StartingCMStepContainer::lock_step(cmStep*)";
    if (!step) {
        dprintfx(D_LOCKING, "%s: Attempt to lock null Step exclusive at line %d\n", fn, __LINE__);
        return;
    }
    // The exempt step is skipped here and in unlock_step, so a pair of calls must name the same
    // one or the lock count goes out of balance.
    if (step != exempt) lock_traced(step, fn);
}

void StartingCMStepContainer::unlock_step(cmStep* exempt) {
    const char* fn = "void StartingCMStepContainer::unlock_step(cmStep*)";
    if (!step) {
        dprintfx(D_LOCKING, "%s: Attempt to release lock on null Step at line %d\n", fn, __LINE__);
        return;
    }
    if (step != exempt) unlock_traced(step, fn);
}

// Locks the direct victims only. The list must not change before unlock_p_steps runs with the same
// exempt step, since a victim dropped in between would stay locked.
void StartingCMStepContainer::lock_p_steps(cmStep* exempt) {
    for (PreemptPendingPos p : directDeps)
        if ((*p)->step != exempt) (*p)->lock_step();
}

void StartingCMStepContainer::unlock_p_steps(cmStep* exempt) {
    for (PreemptPendingPos p : directDeps)
        if ((*p)->step != exempt) (*p)->unlock_step();
}

// Drops the direct victims that are already gone and destroys their containers. Every link to a
// victim is cut before its container is erased: its indirect preemptors, this list, the other
// starting steps and the to-be-preempted list.
void StartingCMStepContainer::removePreemptSuccessDirectDependencies(PreemptPendingSet& set) {
    for (auto it = directDeps.begin(); it != directDeps.end();) {
        // Copied out because the list entry is erased before the position is last used.
        PreemptPendingPos v = *it;
        if (!(*v)->isPreempted()) {
            ++it;
            continue;
        }
        dprintfx(D_NEGOTIATE, "BF PR:   removing direct preempt dependency %s\n", sid((*v)->step));
        (*v)->removeIndirectPreemptorDependencies(v);
        it = directDeps.erase(it);
        // Another starting step may still name the victim (two chose it
        // directly): it forgets it before the container goes.
        JobStartPreemptCollection::instance()->forgetVictim(v, this);
        // Destroys the victim's container, so neither v nor a pointer to the container may be used
        // afterwards.
        set.erase(v);
    }
}

// Cuts the step loose before it is deleted. Victims already gone are destroyed with their
// containers; the others stay in the set, still being preempted, but no longer point back here.
void StartingCMStepContainer::removeAllDependencies(PreemptPendingSet& set, StartingPos self) {
    removePreemptSuccessDirectDependencies(set);
    // When two steps chose the same victim, the later one is its direct preemptor. The test keeps
    // this step from clearing a link that belongs to the other.
    for (PreemptPendingPos v : directDeps)
        if ((*v)->directPreemptor && *(*v)->directPreemptor == self) (*v)->removeDirectDependency();
    // Changes only the victim's list and not the one being walked, so the loop stays valid; both
    // lists are cleared afterwards.
    for (PreemptPendingPos v : indirectDeps) (*v)->removeIndirectDependency(self);
    directDeps.clear();
    indirectDeps.clear();
}

// Cuts this side of the link only. The caller has to remove this step from the victim's
// indirectPreemptors, as advanceIndirectPreemptors does.
void StartingCMStepContainer::removeIndirectDependency(PreemptPendingPos victim) {
    auto it = std::find(indirectDeps.begin(), indirectDeps.end(), victim);
    if (it != indirectDeps.end()) {
        indirectDeps.erase(it);
        dprintfx(D_ALWAYS, "BF PR: %s(s)->removeIndirectDependency(%s(p)) succeeded!\n", sid(step),
                 sid((*victim)->step));
    } else {
        dprintfx(D_ALWAYS, "BF PR: %s(s)->removeIndirectDependency(%s(p)) did not find it!\n", sid(step),
                 sid((*victim)->step));
    }
}

int StartingCMStepContainer::buildPreemptWaitList(std::vector<String>& names) const {
    names.clear();
    // Names the direct victims only, including one that is already preempted but not yet dropped
    // from the list.
    for (PreemptPendingPos v : directDeps) names.push_back((*v)->step->id());
    return static_cast<int>(names.size());
}

void StartingCMStepContainer::print() const {
    if (!dprintf_flag_is_set(D_NEGOTIATE) && !dprintf_flag_is_set(D_FULLDEBUG)) return;
    dprintfx(D_NEGOTIATE, "BF PR: starting step %s in %s\n", sid(step), sstate(step));
    dprintfx(D_NEGOTIATE, "BF PR:   direct dep list:\n");
    for (PreemptPendingPos v : directDeps) (*v)->print();
    dprintfx(D_NEGOTIATE, "BF PR:   indirect dep list:\n");
    for (PreemptPendingPos v : indirectDeps) (*v)->print();
}

// ---- a victim ----------------------------------------------------------------------------

PreemptPendingCMStepContainer::PreemptPendingCMStepContainer(cmStep* s) : step(s) {}

PreemptPendingCMStepContainer::~PreemptPendingCMStepContainer() = default;

int PreemptPendingCMStepContainer::getPreemptMethod() const {
    // Rule 0 suspends the victim and gives 0; the rules that terminate it give 1.
    return preemptRule != 0 ? 1 : 0;
}

bool PreemptPendingCMStepContainer::isPreempted() const {
    // The flag is set by the report handlers and is enough by itself, whatever state the step
    // shows. Without it, a step that has reached one of these states counts as gone even if no
    // report was handled.
    if (preempted) return true;
    switch (step->state()) {
        case Step::COMPLETED:
        case Step::REMOVED:
        case Step::VACATED:
        case Step::CANCELED:
        case Step::TERMINATED:
        case Step::PREEMPTED:
            return true;
        default:
            return false;
    }
}

bool PreemptPendingCMStepContainer::isPreemptable() const {
    return step->state() == Step::RUNNING || step->state() == Step::PENDING;
}

void PreemptPendingCMStepContainer::lock_step() {
    const char* fn = "void PreemptPendingCMStepContainer::lock_step()";
    if (!step) {
        dprintfx(D_LOCKING, "%s: Attempt to lock null Step exclusive at line %d\n", fn, __LINE__);
        return;
    }
    lock_traced(step, fn);
}

void PreemptPendingCMStepContainer::unlock_step() {
    const char* fn = "void PreemptPendingCMStepContainer::unlock_step()";
    if (!step) {
        dprintfx(D_LOCKING, "%s: Attempt to release lock on null Step at line %d\n", fn, __LINE__);
        return;
    }
    unlock_traced(step, fn);
}

// Acts on the victim according to its state, under its step lock. A running or pending step is
// preempted now, one that is starting or resuming is put on the to-be-preempted list, and in
// another state nothing is done but a log line. Callers must not hold the victim's lock already.
void PreemptPendingCMStepContainer::preempt(const String* requester) {
    lock_step();
    const int st = step->state();
    if (st == Step::STARTING || st == Step::RESUME_PENDING) {
        // The order has to wait until the step is up; startSuccessEventHandler then calls preempt
        // again. The flag keeps a repeated call from adding the victim twice.
        if (!onToBePreemptedList) JobStartPreemptCollection::instance()->addToBePreemptedStep(this);
    } else if (isPreemptable()) {
        // A named requester wins over the direct preemptor. With neither, the identifier is
        // emptied so that no earlier preemptor's name remains.
        if (requester)
            step->preemptingStepId = *requester;
        else if (directPreemptor)
            step->preemptingStepId = (**directPreemptor)->step->id();
        else
            step->preemptingStepId = "";
        const String by("Waveqor");
        // Rule numbers and the codes given to terminate differ: rule 1 passes 1, rule 2 passes 0,
        // rule 3 passes 3 and rule 4 passes 2. Rule 0 is the one that suspends without
        // terminating.
        switch (preemptRule) {
            case 0:
                step->preempt_nohold();
                break;
            case 1:
                step->terminate(by, 1);
                break;
            case 2:
                step->terminate(by, 0);
                break;
            case 3:
                step->terminate(by, 3);
                break;
            case 4:
                step->terminate(by, 2);
                break;
            default:
                break;
        }
        dprintfx(D_NEGOTIATE, "BF PR: step preempted %s with state = %s\n", sid(step), sstate(step));
    } else {
        dprintfx(D_NEGOTIATE, "BF PR: step %s state %s != R/P/MP/ST so cannot preempt.\n", sid(step), sstate(step));
    }
    unlock_step();
}

void PreemptPendingCMStepContainer::removeDirectDependency() {
    directPreemptor.reset();
}

// The victim's half of an indirect link; the starting step's half is removed by its own method of
// the same name. A missing entry is logged and does no harm.
void PreemptPendingCMStepContainer::removeIndirectDependency(StartingPos starting) {
    auto it = std::find(indirectPreemptors.begin(), indirectPreemptors.end(), starting);
    if (it != indirectPreemptors.end()) {
        indirectPreemptors.erase(it);
        dprintfx(D_ALWAYS, "BF PR: %s(p)->removeIndirectDependency(%s(s)) succeeded!\n", sid(step),
                 sid((*starting)->step));
    } else {
        dprintfx(D_ALWAYS, "BF PR: %s(p)->removeIndirectDependency(%s(s)) not found\n", sid(step),
                 sid((*starting)->step));
    }
}

// The starting steps refer to the victim by its position in the set, which the container cannot
// work out itself, so the caller passes it in as self.
void PreemptPendingCMStepContainer::removeIndirectPreemptorDependencies(PreemptPendingPos self) {
    for (StartingPos s : indirectPreemptors) (*s)->removeIndirectDependency(self);
    indirectPreemptors.clear();
}

void PreemptPendingCMStepContainer::print() const {
    dprintfx(D_NEGOTIATE, "BF PR:     %s in state %s\n", sid(step), sstate(step));
    dprintfx(D_NEGOTIATE, "BF PR:        Direct preemptor step:   %s\n",
             directPreemptor ? sid((**directPreemptor)->step) : "(none)");
    dprintfx(D_NEGOTIATE, "BF PR:        Indirect preemptor list:\n");
    for (StartingPos s : indirectPreemptors)
        dprintfx(D_NEGOTIATE, "BF PR:         - indirect preemptor step = %s\n", sid((*s)->step));
}

// ---- the collection ------------------------------------------------------------------------

std::atomic<JobStartPreemptCollection*> JobStartPreemptCollection::me{nullptr};

JobStartPreemptCollection* JobStartPreemptCollection::instance() {
    // Made on the first use: the scheduler's making, a report handler or a
    // job query, which may run on different threads at once.
    JobStartPreemptCollection* c = me.load();
    // Once the collection exists, callers return here without touching the mutex.
    if (c) return c;
    static std::mutex making;
    std::lock_guard<std::mutex> hold(making);
    // Checked again under the mutex, because another thread may have made the collection between
    // the first load and the lock.
    if (!me.load()) me.store(new JobStartPreemptCollection);
    return me.load();
}

void JobStartPreemptCollection::reset() {
    // The pointer is cleared before the deletion, so a later instance() makes a new collection.
    // Pointers obtained earlier are invalid from here on.
    delete me.exchange(nullptr);
}

JobStartPreemptCollection::JobStartPreemptCollection() = default;

JobStartPreemptCollection::~JobStartPreemptCollection() {
    // The victims hold positions in the starting list: drop them first.
    toBePreemptedList.clear();
    preemptPendingSet.clear();
    startingList.clear();
}

void JobStartPreemptCollection::writeLock(const char* fn) {
    dprintfx(D_LOCKING, "LOCK: %s: Attempting to lock %s for write, value = %d\n", fn, "JobStartPreemptCollection",
             lock.value());
    // p takes the lock exclusively and pr, in readLock, takes it shared; unlock releases either
    // with v.
    lock.p("JobStartPreemptCollection");
    dprintfx(D_LOCKING, "%s: Got %s write lock, value = %d\n", fn, "JobStartPreemptCollection", lock.value());
}

void JobStartPreemptCollection::readLock(const char* fn) {
    dprintfx(D_LOCKING, "LOCK: %s: Attempting to lock %s for read, value = %d\n", fn, "JobStartPreemptCollection",
             lock.value());
    lock.pr("JobStartPreemptCollection");
    dprintfx(D_LOCKING, "%s: Got %s read lock, value = %d\n", fn, "JobStartPreemptCollection", lock.value());
}

void JobStartPreemptCollection::unlock(const char* fn) {
    dprintfx(D_LOCKING, "LOCK: %s: Releasing lock on %s, value = %d\n", fn, "JobStartPreemptCollection", lock.value());
    lock.v();
}

// Finds the victim's container or makes one, so each step has at most one however many starting
// steps name it. The returned positions are stored as links, so they must stay valid while other
// victims come and go.
PreemptPendingPos JobStartPreemptCollection::getPreemptPendingCMStepContainer(cmStep* step) {
    auto it = preemptPendingSet.find(step);
    if (it != preemptPendingSet.end()) return it;
    return preemptPendingSet.insert(std::make_unique<PreemptPendingCMStepContainer>(step)).first;
}

PreemptPendingPos JobStartPreemptCollection::findPreemptPendingStep(cmStep* step) {
    // A step that is no victim gives the set's end position, which must be tested for before it is
    // dereferenced.
    return preemptPendingSet.find(step);
}

PreemptPendingPos JobStartPreemptCollection::findPreemptPendingStep(PreemptPendingCMStepContainer* c) {
    return c ? preemptPendingSet.find(c->step) : preemptPendingSet.end();
}

StartingPos JobStartPreemptCollection::findStartingStep(cmStep* step) {
    // A linear search; an absent step gives the list's end position.
    return std::find_if(startingList.begin(), startingList.end(), [step](auto& c) { return c->step == step; });
}

StartingPos JobStartPreemptCollection::findStartingStep(StartingCMStepContainer* c) {
    return c ? findStartingStep(c->step) : startingList.end();
}

std::vector<PreemptPendingCMStepContainer*>::iterator JobStartPreemptCollection::findToBePreemptedStep(cmStep* step) {
    return std::find_if(toBePreemptedList.begin(), toBePreemptedList.end(),
                        [step](PreemptPendingCMStepContainer* c) { return c->step == step; });
}

std::vector<PreemptPendingCMStepContainer*>::iterator JobStartPreemptCollection::findToBePreemptedStep(
    PreemptPendingCMStepContainer* c) {
    return c ? findToBePreemptedStep(c->step) : toBePreemptedList.end();
}

StartingPos JobStartPreemptCollection::insertStartingCMStepContainer(std::unique_ptr<StartingCMStepContainer> c) {
    // Appends, so the cycle walks the starting steps in the order they were added. The returned
    // position serves as the link that victims keep.
    return startingList.insert(startingList.end(), std::move(c));
}

void JobStartPreemptCollection::addStartingCMStep(cmStep* step) {
    addStartingCMStep(step, {}, {});
}

// Either dispatches the step at once or records it as waiting. A waiting step is linked with its
// victims in both directions, its direct victims are preempted, and its share of the virtual
// resources is taken.
void JobStartPreemptCollection::addStartingCMStep(cmStep* step, const std::vector<cmStep*>& directVictims,
                                                  const std::vector<cmStep*>& indirectVictims) {
    dprintfx(D_NEGOTIATE, "BF PR: addStartingCMStep(%s)\n", sid(step));
    cycle_steps::add(step);
    // A step with preempt_dependency set is listed even without victims. With both its lists empty
    // it is independent, so the next startStartableCMSteps starts it.
    if (!step->preempt_dependency && directVictims.empty() && indirectVictims.empty()) {
        dispatchStartCMStepTransaction(step);
        return;
    }
    step->starting = 1;
    // A step that was itself preempted is to be resumed and uses the suspend method; a fresh one
    // uses terminate.
    const int method = step->state() == Step::PREEMPTED ? preempt_hooks::SUSPEND : preempt_hooks::TERMINATE;
    StartingPos pos =
        insertStartingCMStepContainer(std::make_unique<StartingCMStepContainer>(step, method, Clock::now()));
    StartingCMStepContainer& s = **pos;
    for (cmStep* victim : directVictims) {
        // The link back to the starting step and the rule are both set before preempt is called:
        // preempt reads the direct preemptor for the identifier it records and the rule for the
        // way the victim goes.
        PreemptPendingPos v = getPreemptPendingCMStepContainer(victim);
        s.directDeps.push_back(v);
        (*v)->directPreemptor = pos;
        // The victim goes by the method its entry names, not by the
        // entry's position in the rule.
        int rule_method = 0;
        // When the lookup fails, the container keeps the rule it had.
        if (step->getPreemptMethodForStep(victim, rule_method)) (*v)->preemptRule = rule_method;
        (*v)->preempt(nullptr);
    }
    // Indirect victims are only linked here. Preempting them is not this step's doing, but it must
    // still wait until they are gone.
    for (cmStep* victim : indirectVictims) {
        PreemptPendingPos v = getPreemptPendingCMStepContainer(victim);
        s.indirectDeps.push_back(v);
        (*v)->indirectPreemptors.push_back(pos);
    }
    // Comes after the preemptions, because preempt takes each victim's lock itself. Victims are
    // locked before machines, and the releases go in the reverse order.
    s.lock_p_steps(nullptr);
    preempt_hooks::lockMachinesOf(step);
    preempt_hooks::decreaseVirtualResourcesByExtra(s);
    preempt_hooks::unlockMachinesOf(step);
    s.unlock_p_steps(nullptr);
}

void JobStartPreemptCollection::addToBePreemptedStep(PreemptPendingCMStepContainer* c) {
    // The search compares steps, so a second container for the same step would be refused too.
    if (findToBePreemptedStep(c) != toBePreemptedList.end()) {
        dprintfx(D_ALWAYS, "BF PR: ERROR tried adding duplicate step %s to to-be-preempted list\n", sid(c->step));
        return;
    }
    // The list holds a plain pointer; the container is owned by preemptPendingSet, so it must
    // leave this list before it is erased there.
    toBePreemptedList.push_back(c);
    c->onToBePreemptedList = true;
    dprintfx(D_FULLDEBUG, "BF PR: add step %s to the to-be-preempted list\n", sid(c->step));
}

void JobStartPreemptCollection::removeToBePreemptedStep(PreemptPendingCMStepContainer* c) {
    const int before = static_cast<int>(toBePreemptedList.size());
    auto it = findToBePreemptedStep(c);
    const bool found = it != toBePreemptedList.end();
    if (found) toBePreemptedList.erase(it);
    dprintfx(D_FULLDEBUG,
             "BF PR: removeToBePreemptedStep(%s) %sfound on toBePreempted list; list size - old=%d, new=%d\n",
             sid(c->step), found ? "" : "not ", before, static_cast<int>(toBePreemptedList.size()));
}

void JobStartPreemptCollection::unlinkFromIndirectPreemptors(StartingPos pos) {
    // Walks every victim and not just the ones the step lists, so a victim whose link is no longer
    // matched on the starting side is caught as well.
    for (auto& v : preemptPendingSet) {
        v->indirectPreemptors.remove(pos);
        if (v->directPreemptor && *v->directPreemptor == pos) v->removeDirectDependency();
    }
}

// Removes a victim from the other starting steps and from the to-be-preempted list, which must
// happen while its position is still valid. The except argument names the step that is dropping
// the victim itself; null means that all are searched.
void JobStartPreemptCollection::forgetVictim(PreemptPendingPos v, StartingCMStepContainer* except) {
    for (auto& s : startingList) {
        if (s.get() == except) continue;
        s->directDeps.remove(v);
        s->indirectDeps.remove(v);
    }
    auto it = findToBePreemptedStep(v->get());
    if (it != toBePreemptedList.end() && *it == v->get()) toBePreemptedList.erase(it);
}

void JobStartPreemptCollection::removeStartingCMStep(StartingCMStepContainer* c) {
    removeStartingCMStep(c, findStartingStep(c));
}

void JobStartPreemptCollection::removeStartingCMStep(StartingCMStepContainer* c, StartingPos pos) {
    if (!c) return;
    // Cleared even when the container is not in the list, so that the step does not go on looking
    // as if it were starting.
    c->step->starting = 0;
    if (pos != startingList.end()) {
        (*pos)->removeAllDependencies(preemptPendingSet, pos);
        // No victim may keep the position of a deleted container.
        unlinkFromIndirectPreemptors(pos);
        startingList.erase(pos);  // deletes the container
    }
}

int JobStartPreemptCollection::buildPreemptWaitList(cmStep* step, std::vector<String>& names) {
    StartingPos pos = findStartingStep(step);
    // For a step that is not waiting, names is left as it was and only the 0 says that there is
    // nothing in it.
    if (pos == startingList.end()) return 0;
    return (*pos)->buildPreemptWaitList(names);
}

void JobStartPreemptCollection::print() {
    dprintfx(D_NEGOTIATE, "BF PR: StartingSet: \n");
    for (auto& s : startingList) s->print();
    dprintfx(D_NEGOTIATE, "BF PR: PreemptPendingSet: \n");
    for (auto& v : preemptPendingSet) v->print();
}

// ---- the cycle ---------------------------------------------------------------------------------

void JobStartPreemptCollection::startStartableCMSteps() {
    const char* fn = "void JobStartPreemptCollection::startStartableCMSteps()";
    dprintfx(D_NEGOTIATE, "BF PR: startStartableCMSteps()\n");
    writeLock(fn);
    for (auto it = startingList.begin(); it != startingList.end();) {
        // Taken beforehand because starting the step erases its entry. The other entries keep
        // their positions.
        auto next = std::next(it);
        if ((*it)->isIndependent()) {
            dprintfx(D_NEGOTIATE, "BF PR:   starting startable step %s\n", sid((*it)->step));
            startStartableCMStep(it, nullptr);
        }
        it = next;
    }
    unlock(fn);
}

// Starts the steps whose victims are all gone, then lets the remaining ones drop the part of their
// victims that is.
void JobStartPreemptCollection::removePreemptSuccessCMSteps() {
    const char* fn = "void JobStartPreemptCollection::removePreemptSuccessCMSteps()";
    dprintfx(D_NEGOTIATE, "BF PR: REMOVE_PREEMPT_SUCCESS_CMSTEPS\n");
    // Called before the lock below is taken, since it takes and releases the same lock itself.
    startStartableCMSteps();
    writeLock(fn);
    for (auto& s : startingList) {
        const bool some = std::any_of(s->directDeps.begin(), s->directDeps.end(),
                                      [](PreemptPendingPos v) { return (*v)->isPreempted(); });
        // With no victim gone the resources held would not change, so releasing and retaking them
        // is skipped.
        if (!some) continue;
        // The step's virtual resources are given back before its victim list changes and taken
        // again for the shorter list. Changing the list in between would otherwise leave the
        // accounts resting on victims that are no longer there.
        preempt_hooks::increaseVirtualResourcesWithLockingByExtra(*s, nullptr);
        s->removePreemptSuccessDirectDependencies(preemptPendingSet);
        preempt_hooks::decreaseVirtualResourcesWithLockingByExtra(*s, nullptr);
    }
    unlock(fn);
}

void JobStartPreemptCollection::removeStuckStartingCMSteps() {
    const char* fn = "void JobStartPreemptCollection::removeStuckStartingCMSteps()";
    const time_t now = Clock::now();
    dprintfx(D_NEGOTIATE, "BF PR: removeStuckStartingCMSteps()\n");
    writeLock(fn);
    for (auto it = startingList.begin(); it != startingList.end();) {
        auto next = std::next(it);
        const time_t created = (*it)->creationTime;
        // The comparison is strict: a step created at 100 is still kept at 100 plus the limit and
        // goes one second later.
        if (created + kMaxStartingSeconds < now) {
            dprintfx(D_NEGOTIATE, "BF PR:   removing stuck starting step %s (created=%d, now=%d, diff=%d, max=%d)\n",
                     sid((*it)->step), static_cast<int>(created), static_cast<int>(now),
                     static_cast<int>(now - created), kMaxStartingSeconds);
            removeStuckStartingCMStep(it);
        }
        it = next;
    }
    unlock(fn);
}

// Gives up on a starting step without dispatching it. Its virtual resources are returned and not
// retaken, and victims not yet gone stay in the set without it as their preemptor.
void JobStartPreemptCollection::removeStuckStartingCMStep(StartingPos pos) {
    StartingCMStepContainer& s = **pos;
    preempt_hooks::increaseVirtualResourcesWithLockingByExtra(s, nullptr);
    s.removePreemptSuccessDirectDependencies(preemptPendingSet);
    // Deletes the container, so s must not be used after this.
    removeStartingCMStep(&s, pos);
}

// Joins the two halves of a start. The terminate handlers call them separately: the first on the
// report itself, the second in postTerminateSuccessEventHandler.
void JobStartPreemptCollection::startStartableCMStep(StartingPos pos, cmStep* exempt) {
    pullOutStartableCMStep(pos->get(), exempt);
    dispatchStartableCMStep(pos);
}

void JobStartPreemptCollection::pullOutStartableCMStep(StartingCMStepContainer* c, cmStep* exempt) {
    // The virtual hold ends here, because the dispatch that follows takes the real resources in
    // its place.
    preempt_hooks::increaseVirtualResourcesWithLockingByExtra(*c, exempt);
    c->removePreemptSuccessDirectDependencies(preemptPendingSet);
}

void JobStartPreemptCollection::dispatchStartableCMStep(StartingPos pos) {
    // The step is read through pos, so the dispatch comes before the erase. The victims' links are
    // removed first too, since they compare positions and an erased one could no longer be
    // matched.
    dispatchStartCMStepTransactionWithLocking((*pos)->step);
    unlinkFromIndirectPreemptors(pos);
    startingList.erase(pos);
}

// For a step whose lock is not held. addStartingCMStep calls the variant without locking directly.
void JobStartPreemptCollection::dispatchStartCMStepTransactionWithLocking(cmStep* step) {
    const char* fn = "void JobStartPreemptCollection::dispatchStartCMStepTransactionWithLocking(cmStep*)";
    if (!step) {
        dprintfx(D_LOCKING, "%s: Attempt to lock null Step exclusive at line %d\n", fn, __LINE__);
        return;
    }
    lock_traced(step, fn);
    dispatchStartCMStepTransaction(step);
    unlock_traced(step, fn);
}

// Orders the start or the resume. Both take the real resources and clear the starting flag; a
// resume then moves the step to RESUME_PENDING and queues its order, while a start is handed to
// the cycle and has its machines examined.
void JobStartPreemptCollection::dispatchStartCMStepTransaction(cmStep* step) {
    // Decided before anything changes, because the resume branch moves the step out of PREEMPTED.
    const bool resume = step->state() == Step::PREEMPTED;
    const int method = resume ? preempt_hooks::ASSIGN_SUSPENDED_STEP : preempt_hooks::ASSIGN_STEP;
    cycle_steps::add(step);
    dprintfx(D_FULLDEBUG, "BF PR: dispatching %s order for %s\n", resume ? "resume" : "start", sid(step));
    preempt_hooks::lockMachinesOf(step);
    preempt_hooks::decreaseRealResourcesBy(step, method);
    preempt_hooks::unlockMachinesOf(step);
    step->mplId = 0;
    step->starting = 0;
    cm* daemon = cm::thecm;
    if (resume) {
        step->preemptingStepId = "";
        cmModel& q = cmModel::current();
        dprintfx(D_FULLDEBUG, "%s state change %s(old)->%s(cur)->%s(new)\n", sid(step),
                 Step::stateName(step->prevState()), step->stateName(), Step::stateName(Step::RESUME_PENDING));
        q.move_step_to(step, Step::RESUME_PENDING);
        if (daemon)
            daemon->queue_schedd_order(step, new ResumeJobOutboundTransaction(step));
        else
            dprintfx(D_ALWAYS, "BF PR: no central manager to send the resume order of %s\n", sid(step));
        // A resumed step skips cycle_start and keeps the suspendable mark it had.
        return;
    }
    if (daemon) daemon->cycle_start(step);
    // Assumed suspendable until one machine says otherwise; a single machine that cannot suspend
    // is enough to clear it.
    step->suspendable = 1;
    // The two vectors run in parallel: entry i of tasks is the count for entry i of machines.
    Vector<cmMachine*> machines;
    Vector<int> tasks;
    step->for_each_machine_usage([&](Node*, WqMachine* wm, NodeMachineUsage*, int n) {
        auto* m = dynamic_cast<cmMachine*>(wm);
        if (!m) return true;
        machines.insert(m);
        tasks.insert(n);
        if (!m->can_suspend()) {
            step->suspendable = 0;
            dprintfx(D_FULLDEBUG, "BF PR: %s marked non-suspendable; mach %s not OVX\n", sid(step), m->name().c_str());
        }
        return true;
    });
    if (daemon && machines.size() > 0) daemon->adjust_loadavg_machs(&machines, &tasks);
}

// Takes back a step still on the starting list. If it may already be under way, it is made a
// victim itself and preempted by the usual path; if it is idle or preempted, there is nothing to
// stop. In each case it then leaves the starting list.
void JobStartPreemptCollection::preemptStartingCMStep(StartingCMStepContainer* c) {
    cmStep* step = c->step;
    dprintfx(D_NEGOTIATE, "BF PR: PREEMPT_STARTING_CMSTEP(%s)\n", sid(step));
    switch (step->state()) {
        case Step::PENDING:
        case Step::STARTING:
        case Step::RUNNING:
        case Step::RESUME_PENDING:
            (*getPreemptPendingCMStepContainer(step))->preempt(nullptr);
            break;
        case Step::IDLE:
        case Step::PREEMPTED:
            break;
        default:
            dprintfx(D_NEGOTIATE, "BF PR: Cannot preempt starting step %s (s) in %s != R/P/ST/I/E\n", sid(step),
                     sstate(step));
            break;
    }
    // Deletes c, so the caller must not use it afterwards.
    removeStartingCMStep(c);
}

// ---- reports -----------------------------------------------------------------------------------

void JobStartPreemptCollection::advanceIndirectPreemptors(PreemptPendingPos v, cmStep* exempt) {
    // A copy is walked because the loop removes entries from the victim's own list.
    std::list<StartingPos> preemptors = (*v)->indirectPreemptors;
    for (StartingPos p : preemptors) {
        (*p)->removeIndirectDependency(v);
        (*v)->removeIndirectDependency(p);
        if ((*p)->isIndependent()) startStartableCMStep(p, exempt);
    }
}

// Handles a report about a step that was itself waiting to start: its virtual hold is returned and
// its container deleted.
void JobStartPreemptCollection::dropReportedStartingStep(cmStep* step, StartingPos pos) {
    dprintfx(D_NEGOTIATE, "BF PR:   located step %s state %s in starting list\n", sid(step), sstate(step));
    preempt_hooks::increaseVirtualResourcesWithLockingByExtra(**pos, step);
    removeStartingCMStep(pos->get(), pos);
    // A step whose resources were already released by its preemption is not unassigned a second
    // time.
    if (!step->released_by_preempt && scheduler) scheduler->virtual_unassign_step(step);
}

// Handles a victim's successful preemption. If its direct preemptor is now free to go, that step
// starts at once; otherwise the indirect preemptors are advanced. A reported step that is no
// victim is looked for among the starting ones.
void JobStartPreemptCollection::preemptSuccessEventHandler(cmStep* step) {
    dprintfx(D_NEGOTIATE, "BF PR: preemptSuccessEventHandler(%s)\n", sid(step));
    PreemptPendingPos v = findPreemptPendingStep(step);
    if (v != preemptPendingSet.end()) {
        dprintfx(D_NEGOTIATE, "BF PR:   located step %s state %s in preempt pending list\n", sid(step), sstate(step));
        (*v)->preempted = true;
        // Nothing is left to preempt, so a deferred order for this step is withdrawn.
        removeToBePreemptedStep(v->get());
        if ((*v)->directPreemptor && (**(*v)->directPreemptor)->isIndependent()) {
            startStartableCMStep(*(*v)->directPreemptor, step);
            // Starting the direct preemptor has destroyed the victim's container, so v is no
            // longer valid. Its indirect preemptors were unlinked with it, and the next
            // startStartableCMSteps looks at them again.
            return;
        }
        advanceIndirectPreemptors(v, step);
        // Without a direct preemptor nobody else would drop the container, so it goes here. With
        // one it stays, marked as preempted, until removePreemptSuccessCMSteps removes it.
        if (!(*v)->directPreemptor) {
            forgetVictim(v, nullptr);
            preemptPendingSet.erase(v);
        }
        return;
    }
    StartingPos s = findStartingStep(step);
    if (s != startingList.end()) {
        dropReportedStartingStep(step, s);
        return;
    }
    dprintfx(D_NEGOTIATE, "BF PR:   step %s state %s not found in preempt pending or starting lists\n", sid(step),
             sstate(step));
}

// Handles a victim's termination in two stages. The direct preemptor's virtual hold is given back
// here and its position returned; postTerminateSuccessEventHandler must then be called with that
// position to dispatch the step or take the hold again. An empty result means there is nothing to
// follow up.
std::optional<StartingPos> JobStartPreemptCollection::terminateSuccessEventHandler(cmStep* step) {
    std::optional<StartingPos> result;
    dprintfx(D_NEGOTIATE, "BF PR: terminateSuccessEventHandler(%s)\n", sid(step));
    PreemptPendingPos v = findPreemptPendingStep(step);
    if (v != preemptPendingSet.end()) {
        dprintfx(D_NEGOTIATE, "BF PR:   located step %s state %s in preempt pending list\n", sid(step), sstate(step));
        (*v)->preempted = true;
        removeToBePreemptedStep(v->get());
        // No direct preemptor is waiting, so only indirect ones can profit; the container is then
        // unlinked and destroyed.
        if (!(*v)->directPreemptor) {
            advanceIndirectPreemptors(v, step);
            forgetVictim(v, nullptr);
            preemptPendingSet.erase(v);
            return result;
        }
        StartingPos pos = *(*v)->directPreemptor;
        StartingCMStepContainer& s = **pos;
        result = pos;
        if (s.isIndependent()) {
            // Only pulled out and not dispatched, so that the order goes out in the second stage.
            pullOutStartableCMStep(&s, step);
        } else {
            s.lock_p_steps(step);
            preempt_hooks::lockMachinesOf(s.step);
            preempt_hooks::increaseVirtualResourcesByExtra(s);
            // The victims are unlocked before the next call shortens the list; a victim removed
            // first would never be unlocked. The machines stay locked until the list is settled.
            s.unlock_p_steps(step);
            s.removePreemptSuccessDirectDependencies(preemptPendingSet);
            preempt_hooks::unlockMachinesOf(s.step);
        }
        return result;
    }
    StartingPos s = findStartingStep(step);
    if (s != startingList.end()) {
        dropReportedStartingStep(step, s);
        return result;
    }
    dprintfx(D_NEGOTIATE, "BF PR:   step %s state %s not found in preempt pending or starting lists\n", sid(step),
             sstate(step));
    return result;
}

// The second stage of a termination. The position must still be in the starting list, so nothing
// may remove that step between the two calls.
void JobStartPreemptCollection::postTerminateSuccessEventHandler(cmStep* step, std::optional<StartingPos> pos) {
    if (!pos) return;
    StartingCMStepContainer& s = ***pos;
    // Tested afresh, since the first stage dropped the victims that were gone. The virtual hold
    // was already returned there, so the dispatch needs no further release.
    if (s.isIndependent()) {
        dispatchStartableCMStep(*pos);
        return;
    }
    // Still waiting for others: the hold is taken again, now for the victims that remain. The
    // reported step is exempt from the locking, as in the first stage.
    s.lock_p_steps(step);
    preempt_hooks::lockMachinesOf(s.step);
    preempt_hooks::decreaseVirtualResourcesByExtra(s);
    preempt_hooks::unlockMachinesOf(s.step);
    s.unlock_p_steps(step);
}

// Carries out a preemption that was put off because the victim was still starting or resuming when
// it was chosen.
void JobStartPreemptCollection::startSuccessEventHandler(cmStep* step) {
    const char* fn = "void JobStartPreemptCollection::startSuccessEventHandler(cmStep*)";
    if (toBePreemptedList.empty()) return;
    dprintfx(D_NEGOTIATE, "BF PR: startSuccessEventHandler(%s) # of to-be-preempted steps=%d\n", sid(step),
             static_cast<int>(toBePreemptedList.size()));
    writeLock(fn);
    auto it = findToBePreemptedStep(step);
    if (it != toBePreemptedList.end()) {
        // Kept because erasing the list entry ends the iterator; the container itself lives on in
        // preemptPendingSet.
        PreemptPendingCMStepContainer* c = *it;
        toBePreemptedList.erase(it);
        dprintfx(D_NEGOTIATE, "BF PR: startSuccessEventHandler() will preempt %s\n", sid(step));
        // With no requester named, the step records its direct preemptor if it still has one.
        c->preempt(nullptr);
    }
    unlock(fn);
}
