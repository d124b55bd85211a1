// A machine's counters across the scheduler's virtual spaces: the
// requirement a step would put on each (tasks, steps, exclusive use, the
// tasks of its class on this machine; for the machine of its schedule
// daemon, the steps it schedules) and the moves of those requirements
// between the real amounts and the spaces of the plan; the start-class
// counts; the gang node schedule (slots of CPUs by time slice); the
// steps' suspendability; the top-dog start-class limits. None of these
// takes a lock: the callers hold the machine's.
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "log/Debug.h"
#include "records/Adapter.h"
#include "state/ClassRec.h"
#include "state/FloatingResources.h"
#include "state/cmMachine.h"
#include "state/cmModel.h"
#include "state/cmStep.h"

namespace {

// The role the machine plays for a step picks the counters that move: kRunOn the running steps,
// tasks, exclusive use and class counts, kScheddOf just steps_scheduled. The methods taking a kind
// leave everything as it is for another value.
enum Kind { kRunOn = 0, kScheddOf = 1 };

// A requirement that has been decreased below zero counts as 0 here, so a transfer can't turn
// round and move the amount the wrong way.
int requirement(const ResourceAmount<int>& a) {
    return std::max(a.getRequirement(), 0);
}

// The later spaces keep their value: what moves in space cur (or in the
// real amount) is undone after the last interfering space.
void undo_after_last(ResourceAmount<int>& a, const VirtualWindow& w, int delta) {
    // With no space after w.last there is nothing to restore, and the index w.last + 1 would lie
    // outside the n spaces.
    if (w.last + 1 < w.n) a.addChange(w.last + 1, -delta);
}

// sign +1: increase virtual, -1: decrease virtual. An amount whose
// extreme selector is set counts use, so it falls by the requirement.
void transfer_virtual(ResourceAmount<int>& a, int sign) {
    // Example with the extreme selector set, requirement 3, cur 1, last 2 and n 5: an increase
    // adds -3 at space 1 and +3 at space 3, so spaces 1 and 2 fall by 3 while 3 and 4 keep their
    // value.
    const VirtualWindow w = VirtualWindow::current();
    const int r = requirement(a);
    const int delta = a.extreme() ? -sign * r : sign * r;
    a.addChange(w.cur, delta);
    undo_after_last(a, w, delta);
}

// Takes the requirement for real: a use count rises by it, another amount falls by it. The change
// goes into the real amount and not into space cur, yet the spaces after the last interfering one
// still have to be compensated.
void transfer_real(ResourceAmount<int>& a) {
    const VirtualWindow w = VirtualWindow::current();
    const int r = requirement(a);
    const int delta = a.extreme() ? r : -r;
    a.setReal(a.getReal() + delta);
    undo_after_last(a, w, delta);
}

void add_requirement(ResourceAmount<int>& a, int by) {
    a.setRequirement(a.getRequirement() + by);
}

// Free initiators at the current space and at the last interfering one
// (the latter only when the plan looks ahead from now).
struct FreeSlots {
    int cur;
    int last;
};

}  // namespace

// The result is not clamped: it drops below 0 when more tasks are counted in space k than
// max_starters_cm allows.
int cmMachine::free_initiators(int k) const {
    return max_starters_cm - tasks_running.value(k);
}

// Starts a new round of requirements and has to run before the increase calls, which add to what
// they find. It also selects current_run_class, on which increaseRequirementsOnResources relies
// because it gets no step.
void cmMachine::initializeRequirementsOnResources(int kind, cmStep* step) {
    if (kind == kScheddOf) {
        steps_scheduled.setRequirement(0);
        return;
    }
    if (kind != kRunOn) return;
    steps_running.setRequirement(0);
    tasks_running.setRequirement(0);
    exclusive_use.setRequirement(0);
    // The class lookup is repeated just when the step's class differs from the selected one. A
    // null step, or one without a class_rec, leaves the earlier selection in place.
    if (step && step->class_rec && (!current_run_class || current_run_class->class_rec != step->class_rec))
        current_run_class = get_runclass(step->class_rec);
    // The counts of the other classes are cleared too, since a requirement left from an earlier
    // step would otherwise be moved by the next transfer.
    for_each_runclass([](RunClassRec* r, void*) { r->count.setRequirement(0); }, nullptr);
}

// Collects what a step would put on the machine; no real or virtual amount changes until one of
// the transfer methods is called. Two calls with 2 and 3 tasks, both exclusive, give 2 running
// steps, 5 tasks, 5 tasks of the class and an exclusive use of 1.
void cmMachine::increaseRequirementsOnResources(int kind, int tasks, int exclusive) {
    if (kind == kScheddOf) {
        add_requirement(steps_scheduled, 1);
        return;
    }
    if (kind != kRunOn) return;
    add_requirement(steps_running, 1);
    add_requirement(tasks_running, tasks);
    // Exclusive use is a yes or no and not a sum, so a further exclusive call doesn't raise it
    // above 1.
    if (exclusive && exclusive_use.getRequirement() <= 0) add_requirement(exclusive_use, 1);
    if (current_run_class) add_requirement(current_run_class->count, tasks);
}

// Takes a step's share out of the collected requirements again. Pass the same tasks and exclusive
// values as for the increase, or the remaining sums no longer fit the steps still counted.
void cmMachine::decreaseRequirementsOnResources(int kind, int tasks, int exclusive, cmStep* step) {
    if (kind == kScheddOf) {
        add_requirement(steps_scheduled, -1);
        return;
    }
    if (kind != kRunOn) return;
    add_requirement(steps_running, -1);
    add_requirement(tasks_running, -tasks);
    if (exclusive && exclusive_use.getRequirement() > 0) add_requirement(exclusive_use, -1);
    // The step is needed to check the class: its tasks are subtracted from the selected class's
    // count just when they belong to that class.
    if (current_run_class && step && step->class_rec == current_run_class->class_rec)
        add_requirement(current_run_class->count, -tasks);
}

namespace {
// Context for the class walk, which takes a plain function and a void pointer, so its lambda can't
// capture. It holds the free initiators before and after the tasks moved, at both spaces, and the
// class that has already been handled.
struct RunClassCall {
    RunClassRec* skip;
    int before_cur, after_cur, before_last, after_last;
    bool increase;
};

void apply_virtual(RunClassRec* r, const RunClassCall& c) {
    if (c.increase)
        r->increaseVirtualResourcesByRequirements(c.before_cur, c.after_cur, c.before_last, c.after_last);
    else
        r->decreaseVirtualResourcesByRequirements(c.before_cur, c.after_cur, c.before_last, c.after_last);
}
}  // namespace

// Both virtual transfers: the decrease moves exclusive use before the free
// initiators are read.
static void virtual_transfer(cmMachine& m, bool increase) {
    const int sign = increase ? 1 : -1;
    const VirtualWindow w = VirtualWindow::current();
    // Unless the plan starts at space 0 and reaches further, last is 0 in both readings, so it
    // can't make them differ in the comparison below.
    auto slots = [&] {
        return FreeSlots{m.free_initiators(w.cur), (w.cur == 0 && w.last > 0) ? m.free_initiators(w.last) : 0};
    };
    transfer_virtual(m.steps_running, sign);
    if (!increase) transfer_virtual(m.exclusive_use, sign);
    // The readings must enclose the move of tasks_running, since their difference is what the
    // classes are told. With 8 starters, 3 tasks counted as use and a requirement of 2, a decrease
    // reads 5 before and 3 after.
    const FreeSlots before = slots();
    transfer_virtual(m.tasks_running, sign);
    const FreeSlots after = slots();
    // The increase mirrors the decrease: exclusive use, moved first there, is moved last here,
    // after the free initiators have been read.
    if (increase) transfer_virtual(m.exclusive_use, sign);
    RunClassCall call{m.current_run_class, before.cur, after.cur, before.last, after.last, increase};
    // The selected class is handled even if the free initiators stayed the same, because it has a
    // requirement of its own to move.
    if (m.current_run_class) apply_virtual(m.current_run_class, call);
    // The other classes are concerned just through the machine's free initiators; if those didn't
    // change, the walk over them can be spared.
    if (after.cur == before.cur && after.last == before.last) return;
    m.for_each_runclass(
        [](RunClassRec* r, void* v) {
            const auto& c = *static_cast<RunClassCall*>(v);
            if (r == c.skip) return;
            // These classes get no tasks from the step, so their requirement must be 0 when the
            // change in free initiators is applied to them.
            r->count.setRequirement(0);
            apply_virtual(r, c);
        },
        &call);
}

// Gives the collected requirement back to the spaces from the current one to the last interfering
// one. It undoes decreaseVirtualResourcesByRequirements if the requirements and the window are the
// same in both calls.
void cmMachine::increaseVirtualResourcesByRequirements(int kind) {
    if (kind == kScheddOf) transfer_virtual(steps_scheduled, 1);
    if (kind == kRunOn) virtual_transfer(*this, true);
}

void cmMachine::decreaseVirtualResourcesByRequirements(int kind) {
    if (kind == kScheddOf) transfer_virtual(steps_scheduled, -1);
    if (kind == kRunOn) virtual_transfer(*this, false);
}

// Commits the collected requirement to the real amounts. It follows the order of the virtual
// decrease: exclusive use first, then the tasks between two readings of the free initiators, then
// the classes.
void cmMachine::decreaseRealResourcesByRequirements(int kind) {
    if (kind == kScheddOf) {
        transfer_real(steps_scheduled);
        return;
    }
    if (kind != kRunOn) return;
    transfer_real(steps_running);
    transfer_real(exclusive_use);
    // Both the real figure and that of space 0 are read, as space 0 may carry planned changes on
    // top of the real amount.
    const int before_real = max_starters_cm - tasks_running.getReal(), before_0 = free_initiators(0);
    transfer_real(tasks_running);
    const int after_real = max_starters_cm - tasks_running.getReal(), after_0 = free_initiators(0);
    struct Call {
        RunClassRec* skip;
        int br, ar, b0, a0;
    } call{current_run_class, before_real, after_real, before_0, after_0};
    if (current_run_class)
        current_run_class->decreaseRealResourcesByRequirements(before_real, after_real, before_0, after_0);
    // As in the virtual transfer, the other classes are visited just when the number of free
    // initiators really moved.
    if (after_real == before_real) return;
    for_each_runclass(
        [](RunClassRec* r, void* v) {
            const auto& c = *static_cast<Call*>(v);
            if (r == c.skip) return;
            r->count.setRequirement(0);
            r->decreaseRealResourcesByRequirements(c.br, c.ar, c.b0, c.a0);
        },
        &call);
}

// Mode 0 stores value as the count of the class and sets its use back to 0; mode 1 reads both
// through the pointers, either of which may be null. Returns 0 when the class is in
// start_class_names and 1 when it isn't, in which case the outputs stay untouched.
int cmMachine::GetStartExprCount(const String& cls, int* count, int* in_use, int value, int mode) {
    for (size_t i = 0; i < start_class_names.size(); ++i) {
        if (start_class_names[i] != cls) continue;
        // The two count vectors run parallel to start_class_names and are grown on demand, so a
        // class not yet set reads as 0.
        if (start_counts.size() <= i) start_counts.resize(i + 1, 0);
        if (start_counts_in_use.size() <= i) start_counts_in_use.resize(i + 1, 0);
        if (mode == 0) {
            start_counts[i] = value;
            start_counts_in_use[i] = 0;
        } else if (mode == 1) {
            if (count) *count = start_counts[i];
            if (in_use) *in_use = start_counts_in_use[i];
        }
        return 0;
    }
    return 1;
}

// A step resident here stays suspendable as long as the machines of its nodes, not just this one,
// are of the suspending kind. One other machine is enough to clear the flag.
void cmMachine::update_step_suspendability() {
    std::vector<cmStep*> steps;
    resident_steps.for_each([&steps](cmStep* s) { steps.push_back(s); });
    for (cmStep* s : steps) {
        s->suspendable = 1;
        for (int n = 0; n < s->nodeCount(); ++n) {
            Node* node = s->nodes()[n];
            if (!node) continue;
            UiLink* c = nullptr;
            while (WqMachine* m = node->machines().next(c)) {
                // The walk goes on after the first unfit machine, so the log names each of them.
                if (m->opsys_kind() == WqMachine::kSuspendingOpsys) continue;
                s->suspendable = 0;
                dprintfx(D_FULLDEBUG,
                         "BF PR: update_step_suspendability() %s marked non-suspendable; mach %s not OVX\n",
                         s->id().c_str(), m->name().c_str());
            }
        }
    }
}

void cmMachine::resetTopDogStartClassConstraints() {
    // INT_MAX stands for no limit, on the machine as well as on its classes.
    top_dog_start_class_limit = INT_MAX;
    for_each_runclass([](RunClassRec* r, void*) { r->top_dog_start_limit = INT_MAX; }, nullptr);
}

// Puts the step into the time slice at level on the given CPU, replacing what was there. Rows and
// slices grow to fit: CPU 3 on an empty schedule makes four rows, of which the first three stay
// without slices.
void cmMachine::consumeGangMatrixSlot(int cpu, int level, cmStep* step) {
    if (cpu < 0 || level < 0) return;
    if (static_cast<int>(node_schedule.size()) <= cpu) node_schedule.resize(static_cast<size_t>(cpu) + 1);
    std::vector<TimeSlice>& slices = node_schedule[static_cast<size_t>(cpu)];
    if (static_cast<int>(slices.size()) <= level) slices.resize(static_cast<size_t>(level) + 1);
    // The slot carries the step's execution factor: the gang matrices
    // give a row as many slices as its steps' factors ask.
    slices[static_cast<size_t>(level)] = TimeSlice{step, step ? static_cast<int>(step->execFactor) : 0};
    set(MACH_GANG_SCHEDULE_CHANGED);
}

// Empties the slot but keeps the row's length, so getCurrentMPL() doesn't fall when steps leave.
void cmMachine::releaseGangMatrixSlot(int cpu, int level) {
    if (cpu >= 0 && cpu < static_cast<int>(node_schedule.size()) && level >= 0 &&
        level < static_cast<int>(node_schedule[static_cast<size_t>(cpu)].size()))
        node_schedule[static_cast<size_t>(cpu)][static_cast<size_t>(level)] = TimeSlice{};
    set(MACH_GANG_SCHEDULE_CHANGED);
}

// A null result covers both an empty slot and one outside the schedule; nothing is grown by
// asking.
cmStep* cmMachine::queryGangMatrixSlot(int cpu, int level) {
    if (cpu < 0 || cpu >= static_cast<int>(node_schedule.size()) || level < 0) return nullptr;
    const std::vector<TimeSlice>& slices = node_schedule[static_cast<size_t>(cpu)];
    return level < static_cast<int>(slices.size()) ? slices[static_cast<size_t>(level)].step : nullptr;
}

// The level is the length of the longest row, whether or not its slots are taken. Rows may differ
// in length, since consumeGangMatrixSlot() grows just the row it writes.
int cmMachine::getCurrentMPL() const {
    size_t most = 0;
    for (const std::vector<TimeSlice>& slices : node_schedule) most = std::max(most, slices.size());
    return static_cast<int>(most);
}

// Raises the level by padding the rows with empty slices: rows of 2 and 1 slices become 3 and 3
// for n = 3. Without any row there is nothing to pad, and the level stays 0.
void cmMachine::setCurrentMPL(int n) {
    const int current = getCurrentMPL();
    if (n == current) return;
    // A lower level removes nothing.
    for (int level = current; level < n; ++level)
        for (std::vector<TimeSlice>& slices : node_schedule)
            if (static_cast<int>(slices.size()) <= level) slices.resize(static_cast<size_t>(level) + 1);
    set(MACH_GANG_SCHEDULE_CHANGED);
}

// Finds the lowest level at which at least one CPU is free; a row too short to reach the level
// counts as free there. With rows {A, B} and {A} the answer is 1. If both slots of both rows are
// taken it is 2, a level yet to be added.
int cmMachine::getLowestAvailableMPL() const {
    const int current = getCurrentMPL();
    for (int level = 0; level < current; ++level)
        for (const std::vector<TimeSlice>& slices : node_schedule)
            if (level >= static_cast<int>(slices.size()) || !slices[static_cast<size_t>(level)].step) return level;
    return current;
}

// ---- consumable resources ------------------------------------------------------

namespace {

// Decides how an amount is read: memory may carry a unit and counts as megabytes without one,
// other resources take a bare number.
bool memory_resource(const String& name) {
    return stricmp(name.c_str(), "ConsumableMemory") == 0 || stricmp(name.c_str(), "ConsumableVirtualMemory") == 0;
}

// The multiplier of a unit word; 0 for a word that is no unit.
long long unit_of(const std::string& u) {
    // Case doesn't matter, and the steps are powers of 1024, so "KB" and "k" both give 1024.
    std::string w;
    for (char c : u) w += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (w == "b") return 1;
    if (w == "kb" || w == "k") return 1LL << 10;
    if (w == "mb" || w == "m") return 1LL << 20;
    if (w == "gb" || w == "g") return 1LL << 30;
    if (w == "tb" || w == "t") return 1LL << 40;
    return 0;
}

// The two resources whose amount may be what the start daemon reports.
bool reported_resource(const String& name) {
    return stricmp(name.c_str(), "ConsumableCpus") == 0 || stricmp(name.c_str(), "ConsumableMemory") == 0;
}

// Makes " ALL " compare equal to "all"; a text of blanks alone becomes empty.
std::string trimmed_word(const std::string& w) {
    const size_t b = w.find_first_not_of(" \t");
    if (b == std::string::npos) return std::string();
    std::string out = w.substr(b, w.find_last_not_of(" \t") - b + 1);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

}  // namespace

// Reads items of the form name(amount), separated by blanks or commas. A malformed item is logged
// and dropped while the others still count. "ConsumableCpus(4) ConsumableMemory(2 gb)" gives 4 and
// 2147483648. With reported set, the word "all" yields kReportedAmount for the two resources that
// allow it.
std::vector<std::pair<String, long long>> parse_consumable_resources(const std::string& s, const String& owner,
                                                                     bool reported) {
    std::vector<std::pair<String, long long>> out;
    size_t i = 0;
    auto skip = [&] {
        while (i < s.size() && (std::isspace(static_cast<unsigned char>(s[i])) || s[i] == ',')) ++i;
    };
    for (skip(); i < s.size(); skip()) {
        const size_t b = i;
        while (i < s.size() && (std::isalnum(static_cast<unsigned char>(s[i])) || s[i] == '_')) ++i;
        const std::string name = s.substr(b, i - b);
        const size_t open = s.find('(', i), close = s.find(')', i);
        // The parenthesis has to follow the name directly; a blank between them makes the item
        // malformed.
        const bool shaped = !name.empty() && open == i && close != std::string::npos;
        std::string value = shaped ? s.substr(open + 1, close - open - 1) : std::string();
        // The position moves on by at least one character, even for an item without a name, so the
        // loop ends. Without a closing parenthesis the rest of the text is given up.
        i = close == std::string::npos ? s.size() : std::max(i + 1, close + 1);
        const String rname(name.c_str());
        long long amount = kReportedAmount;
        // Where "all" isn't allowed it falls through to the number parser, which finds no digits
        // and refuses it.
        if (!shaped || !reported || !reported_resource(rname) || trimmed_word(value) != "all") {
            char* end = nullptr;
            // strtoll reports a number out of range through errno and doesn't clear it on success,
            // so an old error must be wiped first.
            errno = 0;
            const long long n = shaped ? std::strtoll(value.c_str(), &end, 10) : -1;
            std::string unit = end ? std::string(end) : std::string();
            unit.erase(0, unit.find_first_not_of(" \t"));
            unit.erase(unit.find_last_not_of(" \t") + 1);
            // ConsumableMemory(512) thus means 512 megabytes, stored as 536870912 bytes.
            long long mult = unit.empty() ? (memory_resource(rname) ? 1LL << 20 : 1) : unit_of(unit);
            // A unit on a resource that isn't memory makes the item invalid, through the same 0
            // that marks an unknown unit word.
            if (!memory_resource(rname) && !unit.empty()) mult = 0;
            // The order matters: mult is checked for 0 before it divides, and the division finds
            // an overflow before n * mult is computed.
            if (!shaped || errno || n < 0 || end == value.c_str() || mult == 0 || n > LLONG_MAX / mult) {
                dprintfx(D_ALWAYS,
                         "The consumable resource \"%s\" of %s does not read as name(amount); it is left out.\n",
                         s.substr(b, i - b).c_str(), owner.c_str());
                continue;
            }
            amount = n * mult;
        }
        // Names are compared without regard to case. Refused items never got into out, so a valid
        // item after a refused one of the same name still counts.
        bool twice = false;
        for (const auto& [known, given] : out) twice = twice || stricmp(known.c_str(), rname.c_str()) == 0;
        if (twice) {
            dprintfx(D_ALWAYS, "The consumable resource %s of %s is given twice; the first counts.\n", name.c_str(),
                     owner.c_str());
            continue;
        }
        out.emplace_back(rname, amount);
    }
    return out;
}

// Brings the machine's resources in line with a new configuration text. Reported amounts are back
// at 0 afterwards, so apply_reported_resources() has to follow for them to be filled in again.
void cmMachine::set_configured_resources(const String& text, bool enforce) {
    const auto configured = parse_consumable_resources(text.c_str(), "machine " + name(), true);
    enforce_reported_ = enforce;
    from_report_.clear();
    for (int i = 0; i < resources().size(); ++i) {
        WqResource* r = resources()[i];
        bool kept = false;
        for (const auto& [n, amount] : configured) kept = kept || stricmp(n.c_str(), r->name().c_str()) == 0;
        // A resource no longer configured stays in the list with a total of 0, because steps may
        // still hold part of it. One already at 0 isn't logged again.
        if (!kept && r->total() != 0) {
            dprintfx(D_ALWAYS, "The consumable resource %s of machine %s is no longer configured; %lld stay held.\n",
                     r->name().c_str(), name().c_str(), r->used());
            r->setTotal(0);
        }
    }
    for (const auto& [n, amount] : configured) {
        // An amount the start daemon reports is 0 until it has reported.
        const long long total = amount == kReportedAmount ? 0 : amount;
        if (amount == kReportedAmount) from_report_.push_back(n);
        // A known resource keeps its record and just gets the new total; a new record is made for
        // a name not seen before.
        if (WqResource* r = get_resource(n)) {
            r->setTotal(total);
            continue;
        }
        resources().insert(new WqResource(n, total));
    }
    // Which of them a preempted step gives back is the cluster's word.
    cmModel::current().floating.mark(resources());
}

// True for resources configured with the word "all", whose total follows the start daemon's
// figure.
bool cmMachine::resource_from_report(const String& resource) const {
    for (const String& n : from_report_)
        if (stricmp(n.c_str(), resource.c_str()) == 0) return true;
    return false;
}

// Fits the totals to what the start daemon reports. A resource configured as "all" takes the
// reported figure; one with a fixed amount is merely capped, and just when enforcement is on. With
// 16 CPUs configured and 8 reported the total becomes 8, while 4 configured stay 4.
void cmMachine::apply_reported_resources() {
    const char* fn = "RXG(startdInfo)";
    if (WqResource* r = get_resource("ConsumableCpus")) {
        const long long cpus = this->cpus();
        // A figure the start daemon does not know (below 0) gives nothing.
        const long long reported = cpus < 0 ? 0 : cpus;
        if (resource_from_report("ConsumableCpus")) {
            dprintfx(D_FULLDEBUG,
                     "%s: The ALL reserved word was specified. Setting initial resource value for ConsumableCpus to "
                     "%lld.\n",
                     fn, reported);
            r->setTotal(reported);
        } else if (enforce_reported_ && cpus >= 0 && r->total() > cpus) {
            dprintfx(D_FULLDEBUG,
                     "%s: ConsumableCpus initial value %lld is greater than Startd reported value. "
                     "Resetting to %lld.\n",
                     fn, r->total(), cpus);
            r->setTotal(cpus);
        }
    }
    if (WqResource* r = get_resource("ConsumableMemory")) {
        // The start daemon reports megabytes; the resource counts bytes.
        const long long mb = real_memory();
        // The limit is tested before the shift, so a huge figure ends at LLONG_MAX instead of
        // overflowing. 1024 megabytes become 1073741824 bytes.
        const long long reported = mb < 0 ? 0 : (mb > (LLONG_MAX >> 20) ? LLONG_MAX : mb << 20);
        if (resource_from_report("ConsumableMemory")) {
            dprintfx(D_FULLDEBUG,
                     "%s: The ALL reserved word was specified. Setting initial resource value for ConsumableMemory "
                     "to %lld.\n",
                     fn, reported);
            r->setTotal(reported);
        } else if (enforce_reported_ && mb >= 0 && r->total() > reported) {
            dprintfx(D_FULLDEBUG,
                     "%s: ConsumableMemory initial value %lld is greater than Startd reported value. "
                     "Resetting to %lld.\n",
                     fn, r->total(), reported);
            r->setTotal(reported);
        }
    }
}
