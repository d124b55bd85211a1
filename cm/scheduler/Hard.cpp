// The backfill scheduler's dispatch cycle: the passes over the step trees,
// the try of one step (now, by preemption, as the top dog) and the
// settling of immediate steps that got nothing. See Hard.h.
#include "scheduler/Hard.h"

#include <sys/time.h>

#include <climits>
#include <memory>
#include <optional>

#include "config/SettingKeys.h"
#include "config/WqConfigRecords.h"
#include "core/cm.h"
#include "log/Debug.h"
#include "records/StepVars.h"
#include "scheduler/CycleSteps.h"
#include "scheduler/HardInternal.h"
#include "scheduler/Placement.h"
#include "scheduler/PreemptTracker.h"
#include "state/ClassRec.h"
#include "state/cmMachine.h"
#include "state/cmModel.h"
#include "state/cmStep.h"
#include "thread/Clock.h"

namespace {

const char* const kWalkFn =
    "void Hard::do_dispatching(BTreeManager<cmStep, cmStep>&, cmStep*&, time_t&, cmReservation*)";

int cycle_time_limit() {
    RecordRef<WqCluster> c = WqConfigRecords::cluster();
    return c ? c->getInt(wq::setting::NEGOTIATOR_CYCLE_TIME_LIMIT) : 0;
}

int sysprio_threshold() {
    RecordRef<WqCluster> c = WqConfigRecords::cluster();
    return c ? c->getInt(wq::setting::SYSPRIO_THRESHOLD_TO_IGNORE_STEP) : INT_MIN;
}

// A time as the listings show times.
String when(long long t) {
    const time_t tt = static_cast<time_t>(t);
    struct tm tmv;
    char buf[64];
    if (!localtime_r(&tt, &tmv) || strftime(buf, sizeof buf, "%m/%d/%Y %H:%M:%S", &tmv) == 0)
        return String::format("%lld", t);
    return String(buf);
}

}  // namespace

// ---- the reason a step waits, as the listings show it ------------------------------------

namespace hard_detail {

void set_wait_reason(cmStep* step, const String& reason) {
    // The scheduler's own line replaces the one it left before; whatever
    // else the step's message holds (its schedule daemon's) stays.
    const std::string prefix = kWaitPrefix;
    std::string kept;
    std::string text = step->message.str().c_str();
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(pos, end - pos);
        if (!line.empty() && line.compare(0, prefix.size(), prefix) != 0) kept += line + "\n";
        pos = end + 1;
    }
    if (!reason.empty()) kept += prefix + reason.c_str() + "\n";
    step->message = String(kept.c_str());
}

}  // namespace hard_detail

using hard_detail::set_wait_reason;

Hard::Hard() : Scheduler(BACKFILL) {}

Hard::~Hard() = default;

std::unique_ptr<Accumulator> Hard::schedule_step(cmStep* step, int whatfor) {
    if (step->state() == Step::PREEMPTED) {
        // A suspended step keeps its machines and what it did not give up
        // (its non-preemptable resources): only what the suspension freed
        // is tested again, on its own machines.
        PreemptResourcesTracker::initializeRequirementsOnResources(step, PreemptResourcesTracker::SUSPEND);
        if (!test_schedule_with_requirements(step, PreemptResourcesTracker::SUSPEND)) return nullptr;
        return std::make_unique<Accumulator>(1);
    }
    if (whatfor != 1 && !fits_reservation_window(step)) return nullptr;
    std::unique_ptr<Backfill> map = create_vector_map(step);
    return Scheduler::schedule_step(step, map.get(), whatfor);
}

bool Hard::fits_reservation_window(cmStep* step) {
    static const char fn[] = "bool Hard::fits_reservation_window(cmStep*)";
    cm* d = cm::thecm;
    if (!d || step->reservationId.empty()) return true;
    Reservation* r = d->reservations.find(String(step->reservationId.c_str()));
    if (!r) return true;
    const long long end = static_cast<long long>(r->start_time) + r->duration;
    r->rel_ref(fn);
    // A bound step never starts once its reservation is over, whatever the
    // cluster lets a started one do.
    if (end < ResourceAmountTime::systemTime(ResourceAmountTime::currentVirtualSpace)) {
        dprintfx(D_NEGOTIATE, "RES: Step %s cannot be scheduled to start beyond its reservation's end time (%d)\n",
                 step->id().c_str(), static_cast<int>(end));
        return false;
    }
    RecordRef<WqCluster> c = WqConfigRecords::cluster();
    const bool may_exceed = c && c->reservation_can_be_exceeded() != 0;
    if (!may_exceed && !step->willEndBy(end)) {
        dprintfx(D_NEGOTIATE, "RES: Step %s end time is beyond its reservation's end time (%d)\n", step->id().c_str(),
                 static_cast<int>(end));
        return false;
    }
    return true;
}

bool Hard::do_dispatching_time_is_up(long deadline, const char* queueName) {
    if (deadline <= 0 || Clock::now() <= deadline) return false;
    dprintfx(
        D_ALWAYS,
        "Exceeded NEGOTIATOR_CYCLE_TIME_LIMIT of %d, ending this dispatching cycle without examing steps in the %s "
        "queue.\n",
        cycle_time_limit(), queueName);
    return true;
}

void Hard::do_dispatching() {
    cm* d = cm::thecm;
    if (!d) return;
    hard_detail::collection_ready(*this);
    dprintfx(D_ALWAYS, "Enter Hard::do_dispatching\n");
    const time_t start = Clock::now();
    const int64_t start_ns = Clock::now_ns();
    const int limit = cycle_time_limit();
    time_t deadline = 0;
    if (limit > 0) {
        dprintfx(D_ALWAYS, "NEGOTIATOR_CYCLE_TIME_LIMIT is set to %d seconds\n", limit);
        deadline = start + limit;
    }

    dprintfx(D_LOCKING, " LOCK: Requested lock for serverpath in Hard::do_dispatching\n");
    d->serverpath_lock.p();
    dprintfx(D_LOCKING, " LOCK: Acquired lock for serverpath in Hard::do_dispatching\n");
    dprintfx(D_LOCKING, " LOCK: Update Queues lock requested for %s\n", "do_dispatching");
    d->update_queues.p();
    dprintfx(D_LOCKING, " LOCK: Update Queues lock was acquired for %s\n", "do_dispatching");
    d->negotiation_requested.store(0);
    // What the steps' vector maps read of the machines, while the cycle
    // holds the server path.
    std::optional<CycleMachineFacts> machine_facts;
    machine_facts.emplace();

    // The timeline: space 0 is now, space 1 the top dog's start (none yet).
    ResourceAmountTime::reset(2);
    ResourceAmountTime::numberVirtualSpaces = 1;
    ResourceAmountTime::currentVirtualSpace = 0;
    VirtualWindow::last_interfering = 0;
    ResourceAmountTime::setSystemTime(0, start);
    ResourceAmountTime::setSystemTime(1, INT_MAX);

    // The steps the cycle's top-dog searches look at, found once; given
    // back while "Update Queues" is still held.
    std::optional<cycle_steps::Scope> indexed(std::in_place, *d);

    dprintfx(D_NEGOTIATE, "BF PR: do_dispatching();\n");
    int free_machines = 0;
    int domains = 0;
    initializeResources(free_machines, domains);
    machines_free_initiators_ = free_machines;
    hard_detail::collection_remove_preempt_success(*this);
    computeStepPreemptDependencies();
    dprintfx(D_NEGOTIATE, "BF PR: total preempted job steps = %d\n", d->systempreemptedpath.count());

    cmStep* top_dog = nullptr;
    bool first_pass_top_dog = false;
    if (!do_dispatching_time_is_up(deadline, "preempted steps")) {
        do_dispatching(d->systempreemptedpath, top_dog, deadline, nullptr);
        first_pass_top_dog = top_dog != nullptr;
    }

    do_dispatching_reservations(top_dog, first_pass_top_dog, deadline);

    if (!do_dispatching_time_is_up(deadline, "global wait")) {
        if (!first_pass_top_dog) top_dog = nullptr;
        dprintfx(D_NEGOTIATE, "Calling do_dispatching for globalwaitpath.\n");
        do_dispatching(d->globalwaitpath, top_dog, deadline, nullptr);
    }

    hard_detail::collection_start_startable(*this);
    machine_facts.reset();
    d->serverpath_lock.v();
    dprintfx(D_LOCKING, " LOCK: Released lock for serverpath in Hard::do_dispatching\n");

    // Immediate steps had this cycle: one that got no machine is not run.
    std::vector<cmStep*> immediate;
    d->immediate_steps_list.for_each([&immediate](cmStep* s) { immediate.push_back(s); });
    for (cmStep* s : immediate) {
        d->immediate_steps_list.remove(s);
        if (s->run_mach_count > 0 || hard_detail::on_collection(s)) continue;
        if (s->not_run_text.empty())
            s->not_run_text = String::format(
                "%s: 7858-870 Step %s was not considered to be run in this scheduling cycle due to its relatively "
                "low priority or because there are not enough free resources.\n",
                dprintf_command(), s->id().c_str());
        hard_detail::collection_forget(*this, s);
        d->send_not_run(s, s->not_run_text);
        dprintfx(D_ALWAYS,
                 "Sent JobNotRunCommand to schedd on %s for immediate step %s that was not scheduled in this cycle\n",
                 s->schedd_machine ? s->schedd_machine->name().c_str() : "", s->id().c_str());
        d->move_step(s, Step::NOT_RUN, [s] {
            dprintfx(D_FULLDEBUG, "%s state change %s(old)->%s(cur)->%s(new)\n", s->id().c_str(),
                     Step::stateName(s->prevState()), s->stateName(), Step::stateName(Step::NOT_RUN));
        });
    }

    // Nothing in the plan outlives the cycle.
    ResourceAmountTime::reset(0);
    VirtualWindow::last_interfering = -1;
    indexed.reset();
    d->update_queues.v();
    dprintfx(D_LOCKING, " LOCK: Queues lock was released for %s\n", "do_dispatching");

    const double elapsed = static_cast<double>(Clock::now_ns() - start_ns) / 1.0e9;
    d->cumulative_dispatch_time += elapsed;
    dprintfx(D_ALWAYS, "Do_hard_dispatching_time = %f seconds, cumulative = %f\n\n", elapsed,
             d->cumulative_dispatch_time);
}

void Hard::do_dispatching(StepQueue& tree, cmStep*& topDog, time_t& deadline, Reservation* reservation) {
    (void)reservation;
    if (!topDog) ResourceAmountTime::setSystemTime(1, INT_MAX);
    int count = 0;
    time_t now = Clock::now();
    // "Update Queues" guards the tree; a step taken out meanwhile (started,
    // or gone) ends the walk only when it is no longer there to go on from.
    cmStep* s = tree.first();
    while (s) {
        if (deadline > 0 && Clock::now() > deadline) {
            dprintfx(D_ALWAYS,
                     "Exceeded NEGOTIATOR_CYCLE_TIME_LIMIT of %d, ending this dispatching cycle after looking at %d "
                     "steps\n",
                     cycle_time_limit(), count);
            break;
        }
        if (!tree.contains(s)) break;
        cmStep* next = tree.after(s);
        Step::writeLock(s, kWalkFn, __LINE__);
        const bool may_preempt = s->class_rec && s->class_rec->preempt_class_rule;
        if (machines_free_initiators_ > 0 || !topDog || may_preempt) {
            const int threshold = sysprio_threshold();
            if (s->q_sysprio < threshold)
                dprintfx(D_ALWAYS, "The q_sysprio (%d) is below the threshold (%d), skipping step %s.\n", s->q_sysprio,
                         threshold, s->id().c_str());
            else
                do_dispatching_schedule_step(s, count, now, topDog);
        } else {
            dprintfx(D_ALWAYS, "There are no machines with available initiators, skipping step %s.\n", s->id().c_str());
            set_wait_reason(s, "no machine has a free initiator.");
        }
        Step::unlock(s, kWalkFn, __LINE__);
        ++count;
        s = next;
    }
}

void Hard::do_dispatching_schedule_step(cmStep* step, int& index, time_t& now, cmStep*& topDog) {
    (void)now;
    cm* d = cm::thecm;
    const char* id = step->id().c_str();
    hard_detail::collection_ready(*this);
    dprintfx(D_NEGOTIATE, "BF PR: do_dispatching considering %s\n", id);
    if (topDog)
        dprintfx(D_NEGOTIATE, "BF PR: top_dog is step %s.\n", topDog->id().c_str());
    else
        dprintfx(D_NEGOTIATE, "BF PR: There is no top_dog yet.\n");
    if (hard_detail::on_collection(step)) {
        dprintfx(D_NEGOTIATE, "BF PR: step %s is on the JobStartPreemptCollection, skipping it.\n", id);
        return;
    }
    const int state = step->state();
    if (state == Step::PREEMPT_PENDING) {
        dprintfx(D_NEGOTIATE, "BF PR: do_dispatching_schedule_step(%s) skipping this PREEMPT_PENDING step.\n", id);
        return;
    }
    if (state != Step::PREEMPTED && state != Step::IDLE) {
        dprintfx(D_ALWAYS,
                 "BF PR: do_dispatching expected step in PREEMPTED or IDLE state, but got step in state %s; ignoring "
                 "this step\n",
                 step->stateName());
        return;
    }
    step->not_run_text = "";
    dprintfx(D_NEGOTIATE, "Looking at step %s\n", id);
    const int machines = d ? cmModel::current().next_machine_number() : 0;
    const cmStep::Extra* kept = step->extra_if_any();
    dprintfx(D_NEGOTIATE, "step %s's machine # %d, cmMachine's # %d, map time %d, domain_changed time %d\n", id,
             kept ? kept->vector_map_machines : -1, machines, step->vector_map_stamp, domain_changed_time_);
    // An idle step keeps its vector map between tries: the map is made
    // again (whole, or for the machines that changed since it was made)
    // only when the machine table grew, the step was modified or a machine
    // changed after it was made; a preempted step keeps its own machines.
    dprintfx(D_NEGOTIATE, "Scheduling step %s, index %d, NumberOfBits %d\n", id, index, number_of_bits_);

    ResourceAmountTime::currentVirtualSpace = 0;
    compute_top_dog_interference(step, topDog);
    std::unique_ptr<Accumulator> placement = schedule_step(step, 0);
    if (placement) {
        set_wait_reason(step, "");
        hard_detail::collection_add(*this, step, placement.get(), state == Step::IDLE);
        return;
    }
    dprintfx(D_NEGOTIATE, "BF PR: NO SOLUTION IN V0 :-(. Trying preemption, then top-dog\n");
    if (schedule_step_using_preemption(step, topDog)) return;
    if (topDog) {
        if (topDog == step) {
            dprintfx(D_NEGOTIATE, "BF PR: ERROR: Scheduled step %s which is already a TopDog\n", id);
        } else {
            dprintfx(D_NEGOTIATE, "BF PR: Not enough resources for %s\n", id);
            set_wait_reason(step,
                            String::format("not enough free resources now, and it would delay the top dog %s "
                                           "(expected to start at %s).",
                                           topDog->id().c_str(), when(ResourceAmountTime::systemTime(1)).c_str()));
        }
        return;
    }
    if (compute_top_dog_start_time(step)) {
        topDog = step;
        set_wait_reason(step, String::format("top dog: not enough free resources now; resources are held for it, "
                                             "expected to start at %s.",
                                             when(ResourceAmountTime::systemTime(1)).c_str()));
    } else {
        set_wait_reason(step, "not enough free resources now, and no time is known at which it could start.");
    }
}
