// The gang scheduler object, its adapter test and the re-accounting of
// moved rows (GangScheduler.h).
#include "GangScheduler.h"

#include "GangPlacementHost.h"

#include <thread>

#include "config/WqConfigRecords.h"
#include "core/cm.h"
#include "log/Debug.h"
#include "records/GangSchedulingMatrix.h"
#include "state/cmMachine.h"
#include "state/cmStep.h"
#include "thread/Clock.h"
#include "thread/Thread.h"
#include "trans/MachineQueue.h"
#include "trans/TransAction.h"

// Turns the machines' node schedules into matrices of time slices by CPU, reshapes those matrices,
// and carries changed rows back into machines and steps. A matrix is built from the slots, may be
// compressed so that empty rows vanish between used ones, and may be copied for broadcast with
// weighted rows repeated; move_mpl then makes slots and mplId values agree with a matrix.
// Alongside this, the object keeps its settings in step with the daemon's configuration and
// maintains the disjoint sets of machines through its placement. Small wrappers at the end send
// orders, start threads and look up names, and give neutral results when no daemon object exists.
Gang::Gang() : Scheduler(GANG) {
    created_ = static_cast<long long>(Clock::now());
    domain_changed_time_ = 1;
    fabric_rotation_ = 0;
    number_of_bits_ = 32;
}

Gang::~Gang() = default;

// Values below 1 are replaced, so later code can count on at least one row and a positive slice
// length: 0 slices become 1, and 0 seconds become 60.
void Gang::apply_settings(const Settings& s) {
    settings_ = s;
    if (settings_.time_slices < 1) settings_.time_slices = 1;
    if (settings_.slice_seconds < 1) settings_.slice_seconds = 60;
    dprintfx(D_FULLDEBUG, "Gang Matrix Node Subset Size = %d\n", settings_.node_subset_size);
    dprintfx(D_FULLDEBUG, "Gang Matrix Broadcast Cycle = %d\n", settings_.broadcast_cycle);
    dprintfx(D_FULLDEBUG, "Gang Matrix Reorg Cycle = %d\n", settings_.reorg_cycle);
}

void Gang::refresh_settings() {
    cm* d = cm::thecm;
    if (!d || !follows_configuration_) return;
    const cm::Settings cs = d->settings();
    // Starting from the current settings keeps the fields the configuration does not supply here,
    // such as slice_seconds.
    Settings s = settings_;
    s.node_subset_size = cs.gang_node_subset_size;
    s.broadcast_cycle = cs.gang_broadcast_cycle;
    s.reorg_cycle = cs.gang_reorg_cycle;
    // The rows of a matrix are fixed once the first matrix is made: the
    // machines' node schedules and the managed matrices have that many.
    if (!slices_read_) {
        if (RecordRef<WqCluster> c = WqConfigRecords::cluster()) s.time_slices = c->gang_time_slices();
        slices_read_ = true;
    }
    // An unchanged configuration ends here, so repeated calls do not log the matrix settings
    // again.
    if (s.node_subset_size == settings_.node_subset_size && s.broadcast_cycle == settings_.broadcast_cycle &&
        s.reorg_cycle == settings_.reorg_cycle && s.time_slices == settings_.time_slices)
        return;
    apply_settings(s);
}

// The bit count grows in steps of 32 until the index fits: index 31 leaves it at 32, index 32
// raises it to 64.
void Gang::addMachine(int index, cmMachine& machine) {
    manager_.registerMachine(index, machine.name());
    while (index >= number_of_bits_) number_of_bits_ += 32;
}

int Gang::check_adapter_usage(cmStep* step, cmMachine* machine, Node* node, int when, int mpl) {
    int first = mpl, last = mpl;
    // An mpl of 2 asks for a search over the machine's levels instead of a test of one: with
    // max_mpl_cnt 3, levels 0, 1 and 2 are tried in turn. The first positive result ends the
    // search. If none is positive, the result of the last level tried is returned, or 0 if the
    // machine has no levels.
    if (mpl == 2) {
        first = 0;
        last = machine->max_mpl_cnt - 1;
    }
    int rc = 0;
    for (int m = first; m <= last; ++m) {
        rc = Scheduler::check_adapter_usage(step, machine, node, when, m);
        if (rc > 0) {
            dprintfx(D_NEGOTIATE, " adapter on machine %s can service step %s for mpl %d \n", machine->name().c_str(),
                     step->id().c_str(), m);
            dprintfx(D_NEGOTIATE, "check_adapter_usage PASSES \n");
            break;
        }
        dprintfx(D_NEGOTIATE, "adapter on machine %s cannot service step %s for mpl %d \n", machine->name().c_str(),
                 step->id().c_str(), m);
        dprintfx(D_NEGOTIATE, "check_adapter_usage FAILS \n");
    }
    return rc;
}

// ---- disjoint-set management ---------------------------------------------------------

void Gang::init_disjsets() {
    placement().disjoint_sets().init_disjsets();
}

void Gang::do_disjoint_add_node(cmMachine* machine) {
    DaemonGangPlacement& h = placement();
    h.disjoint_sets().do_disjoint_add_node(h, machine, settings_.node_subset_size);
}

// The caller must hold the machine's lock and gets it back held. It is given up in between, so
// whatever the caller read from the machine before the call may have changed.
void Gang::machine_initiators_set(cmMachine* machine, const char* function) {
    DisjointSetTree& tree = placement().disjoint_sets();
    // The tree's lock comes before any machine's.
    machine->unlock(function);
    tree.write_lock(function);
    // The sets find their machines in the placement's machine table, which
    // a new machine is not in before this.
    placement().refresh();
    machine->lock(function);
    // A machine that reports again after a restart of its start daemon may
    // be a member already.
    if (!tree.holds(machine->index)) do_disjoint_add_node(machine);
    tree.unlock(function);
}

void Gang::reorganize_disjoint_sets() {
    DaemonGangPlacement& h = placement();
    h.disjoint_sets().reorganize_disjoint_sets(h, settings_.node_subset_size);
}

int Gang::create_subset_by_step(cmStep* step, BitVector& subset, std::vector<cmStep*>& seen) {
    return gang_create_subset_by_step(step, subset, seen);
}

int Gang::merge_subset_by_size(int size, std::vector<GangSubset>& small, std::vector<GangSubset>& large) {
    return gang_merge_subset_by_size(size, small, large) ? 1 : 0;
}

void Gang::disjoint_set_upkeep() {
    cm* d = cm::thecm;
    DisjointSetTree& tree = placement().disjoint_sets();
    // Counted in busy cycles too, and reset just by a reorganization. With a reorg_cycle of 10,
    // twelve busy cycles are followed by a reorganization in the first idle one.
    ++cycles_since_reorg_;
    const bool work = d && (d->globalwaitpath.count() > 0 || d->userpreemptedpath.count() > 0 ||
                            d->systempreemptedpath.count() > 0 || d->recoverypath.count() > 0);
    if (!work) {
        if (cycles_since_reorg_ >= settings_.reorg_cycle) {
            cycles_since_reorg_ = 0;
            reorganize_disjoint_sets();
            dprintfx(D_ALWAYS, "Gang: done reorganizing scheduling disjset sets = %d\n", tree.size());
        }
    } else if (tree.size() > 1) {
        merge_all_disjoint_sets();
    }
}

// ---- matrices ---------------------------------------------------------------------

GangSchedulingMatrix* Gang::build_matrix(const std::vector<cmMachine*>& machines, StepFactors* factors) {
    const char* fn = "GangSchedulingMatrix* Gang::build_matrix()";
    int rows = settings_.time_slices;
    for (cmMachine* m : machines) {
        m->lock(fn);
        // The matrix needs a row for the highest MPL among the machines, even above the configured
        // slices: 2 slices and MPLs of 1 and 4 give 4 rows.
        rows = std::max(rows, m->getCurrentMPL());
        m->unlock(fn);
    }
    // Identifiers are times, one per matrix: two made in one second differ.
    long long id = static_cast<long long>(Clock::now());
    {
        std::lock_guard<std::mutex> g(sent_lock_);
        // With a last identifier of 1000, a second matrix in second 1000 gets 1001, and a third
        // gets 1002.
        if (id <= last_id_) id = last_id_ + 1;
        last_id_ = id;
    }
    auto* matrix = new GangSchedulingMatrix(rows, id, settings_.slice_seconds);
    matrix->get_ref("Gang::build_matrix");
    matrix->setStartTime(created_);
    for (cmMachine* m : machines) {
        m->lock(fn);
        const int cpus = static_cast<int>(m->node_schedule.size());
        auto* row = new NodeSchedule(m->name(), cpus, rows);
        for (int c = 0; c < cpus; ++c) {
            const auto& slices = m->node_schedule[static_cast<size_t>(c)];
            // The locks were released after the row count was taken, so a machine may have more
            // slices by now; those beyond the matrix are left out.
            for (int k = 0; k < static_cast<int>(slices.size()) && k < rows; ++k)
                if (cmStep* s = slices[static_cast<size_t>(k)].step) {
                    row->setSlice(c, k, s->id());
                    if (factors) {
                        int& f = (*factors)[s->id().c_str()];
                        f = std::max(f, slices[static_cast<size_t>(k)].factor);
                    }
                }
        }
        m->unlock(fn);
        matrix->addNode(m->name(), row);
    }
    return matrix;
}

namespace {

// A copy of the matrix's identity, timing and rows with `rows` rows, the
// old row `keep[k]` becoming row k.
GangSchedulingMatrix* copy_rows(const GangSchedulingMatrix& in, const std::vector<int>& keep, int rows) {
    auto* out = new GangSchedulingMatrix(rows, in.idTime(), in.sliceSeconds());
    out->get_ref("Gang::copy");
    out->setStartTime(in.startTime());
    out->setCommitTime(in.commitTime());
    out->setOrdering(in.ordering());
    out->setAttempt(in.attempt());
    for (int n = 0; n < in.nodeCount(); ++n) {
        NodeSchedule* r = in.nodeAt(n);
        auto* row = new NodeSchedule(r->name(), r->cpuCount(), rows);
        for (int c = 0; c < r->cpuCount(); ++c)
            for (size_t k = 0; k < keep.size(); ++k) row->setSlice(c, static_cast<int>(k), r->sliceStep(c, keep[k]));
        out->addNode(r->name(), row);
    }
    return out;
}

}  // namespace

// Returns true with a new matrix in out just when a used row has an empty row before it; otherwise
// out is null and the caller goes on with the original. Used rows 0 and 2 give keep {0, 2}, so row
// 2 becomes row 1, while used rows 0 and 1 of four need no copy.
bool Gang::compress(const GangSchedulingMatrix& in, GangSchedulingMatrix*& out) {
    out = nullptr;
    int rows = 0;
    for (int n = 0; n < in.nodeCount(); ++n) rows = std::max(rows, in.nodeAt(n)->timeSliceCount(0));
    std::vector<int> keep;
    for (int k = 0; k < rows; ++k) {
        bool used = false;
        for (int n = 0; n < in.nodeCount() && !used; ++n) {
            NodeSchedule* r = in.nodeAt(n);
            // A row counts as used if a single CPU of a single node has a step in it, because rows
            // have to move on all nodes together.
            for (int c = 0; c < r->cpuCount() && !used; ++c) used = r->sliceStep(c, k).length() > 0;
        }
        if (used) keep.push_back(k);
    }
    // The slice count stays: only rows that a step uses move down.
    bool moved = false;
    for (size_t k = 0; k < keep.size(); ++k) moved = moved || keep[k] != static_cast<int>(k);
    if (!moved) return false;
    out = copy_rows(in, keep, std::max(in.timeSlices(), 1));
    return true;
}

// The heaviest step sets the factor for the whole row, on each node: factors 1, 2 and 99 give 2. A
// row that is empty or has no known factors gives 1.
int Gang::row_factor(const GangSchedulingMatrix& m, int row, const StepFactors& factors) {
    int most = 1;
    for (int n = 0; n < m.nodeCount(); ++n) {
        NodeSchedule* r = m.nodeAt(n);
        for (int c = 0; c < r->cpuCount(); ++c) {
            const String& id = r->sliceStep(c, row);
            if (id.length() == 0) continue;
            auto it = factors.find(id.c_str());
            // Only the time-share weights expand: 99 marks a step that may
            // not be preempted, and other values have no meaning here.
            if (it != factors.end() && it->second >= 2 && it->second <= 3) most = std::max(most, it->second);
        }
    }
    return most;
}

namespace {

// The rows of the matrix (its nodes' most).
int rows_of(const GangSchedulingMatrix& m) {
    int rows = 0;
    for (int n = 0; n < m.nodeCount(); ++n) rows = std::max(rows, m.nodeAt(n)->timeSliceCount(0));
    return rows;
}

}  // namespace

// Adds up the slices that a full expansion would take, starting with those beyond the nodes' rows.
// With 4 slices, 3 rows and row factors 1, 2 and 3, that is 1 + 6 = 7 slices and a result of 3.
int Gang::maxExpansionFactor(const GangSchedulingMatrix& m, const StepFactors& factors) {
    const int rows = rows_of(m);
    int most = 1, slices = std::max(m.timeSlices() - rows, 0);
    for (int k = 0; k < rows; ++k) {
        const int f = row_factor(m, k, factors);
        most = std::max(most, f);
        slices += f;
    }
    // A start daemon refuses a row of more slices than that.
    return slices > NodeSchedule::kMaxSlices ? 1 : most;
}

GangSchedulingMatrix* Gang::broadcast_copy(const GangSchedulingMatrix& m, const StepFactors& factors) {
    std::vector<int> keep;
    const int rows = rows_of(m);
    const bool expand = maxExpansionFactor(m, factors) > 1;
    // Repeats stand next to each other: row factors 1, 2 and 3 give keep {0, 1, 1, 2, 2, 2}.
    for (int k = 0; k < rows; ++k)
        for (int i = expand ? row_factor(m, k, factors) : 1; i > 0; --i) keep.push_back(k);
    // Slices of the matrix beyond its nodes' rows stay, empty.
    const int slices = std::max(m.timeSlices(), rows) - rows + static_cast<int>(keep.size());
    return copy_rows(m, keep, std::max(slices, 1));
}

// Works in three passes: collect the level changes, rewrite the machines' slots, then set the
// steps' mplId. The first pass has to come before the others because it compares the old mplId
// with the matrix.
void Gang::move_mpl(GangSchedulingMatrix* matrix) {
    const char* fn = "void Gang::move_mpl(GangSchedulingMatrix*)";
    if (!matrix) return;
    cmModel& model = cmModel::current();
    std::vector<String> nodes;
    matrix->getNodeList(nodes);
    // First the row each step is met at first, then the moves: every slot
    // is given up before any is taken again, so steps that swap rows never
    // count twice.
    struct Move {
        cmStep* step;
        int to;
    };
    std::vector<Move> moves;
    std::vector<String> seen;
    auto find_step = [&](cmMachine* m, const String& id) -> cmStep* {
        cmStep* found = nullptr;
        auto look = [&](cmStep* s) {
            if (!found && s->id() == id) found = s;
        };
        m->running_steps.for_each(look);
        if (!found) m->pending_steps.for_each(look);
        return found;
    };
    for (const String& name : nodes) {
        NodeSchedule* row = matrix->node(name);
        cmMachine* m = nullptr;
        for (int i = 0; i < model.next_machine_number() && !m; ++i)
            if (cmMachine* c = model.machine_at(i); c && c->name() == name) m = c;
        if (!row || !m) continue;
        m->lock(fn);
        for (int c = 0; c < row->cpuCount(); ++c)
            for (int k = 0; k < row->timeSliceCount(c); ++k) {
                const String& id = row->sliceStep(c, k);
                if (id.length() == 0) continue;
                bool met = false;
                // A step that spans CPUs or machines is judged once, by the first row it is met
                // in.
                for (const String& s : seen) met = met || s == id;
                if (met) continue;
                seen.push_back(id);
                cmStep* s = find_step(m, id);
                if (s && s->mplId != k) {
                    dprintfx(D_RESOURCE | D_FULLDEBUG,
                             "CONS %s: step %s on machine %s is being moved from mpl %d to mpl %d\n", fn, id.c_str(),
                             name.c_str(), s->mplId, k);
                    moves.push_back(Move{s, k});
                }
            }
        m->unlock(fn);
    }
    // The machines' slots follow the matrix, row for row.
    for (const String& name : nodes) {
        NodeSchedule* row = matrix->node(name);
        for (int i = 0; i < model.next_machine_number(); ++i) {
            cmMachine* m = model.machine_at(i);
            if (!m || m->name() != name || !row) continue;
            m->lock(fn);
            const int rows = row->timeSliceCount(0);
            for (int c = 0; c < static_cast<int>(m->node_schedule.size()); ++c) {
                auto& slices = m->node_schedule[static_cast<size_t>(c)];
                // The slots are overwritten in place, so the lookup needs the old ones. If A in
                // row 0 and B in row 1 swap, writing B to row 0 would otherwise lose A before row
                // 1 is filled.
                std::vector<cmMachine::TimeSlice> old = slices;
                auto lookup = [&](const String& id) -> cmMachine::TimeSlice {
                    // The whole old slot is carried over, its factor included. A step the matrix
                    // names but this CPU did not have leaves the slot empty.
                    for (const cmMachine::TimeSlice& t : old)
                        if (t.step && t.step->id() == id) return t;
                    return cmMachine::TimeSlice{};
                };
                for (int k = 0; k < static_cast<int>(slices.size()); ++k)
                    slices[static_cast<size_t>(k)] =
                        (k < rows && c < row->cpuCount()) ? lookup(row->sliceStep(c, k)) : cmMachine::TimeSlice{};
            }
            m->set(MACH_GANG_SCHEDULE_CHANGED);
            m->unlock(fn);
        }
    }
    // The machine locks are released by now; each step is changed under its own write lock.
    for (const Move& mv : moves) {
        Step::writeLock(mv.step, fn, __LINE__);
        mv.step->mplId = mv.to;
        Step::unlock(mv.step, fn, __LINE__);
    }
}

// ---- what the tests replace -------------------------------------------------------

bool Gang::queue_to_schedd(cmMachine* schedd, OutboundTransAction* order) {
    cm* d = cm::thecm;
    const int port = (d && schedd) ? d->daemonPortOn(schedd->name(), wq::Program::Schedd) : 0;
    if (port <= 0) {
        wq::drop_unsent(order, "Gang::queue_to_schedd");
        return false;
    }
    MachineQueue::sendTo(schedd->name().c_str(), port, WQ_STREAM_SOCKET, order, schedd);
    return true;
}

bool Gang::queue_to_startd(cmMachine* machine, OutboundTransAction* order) {
    cm* d = cm::thecm;
    const int port = (d && machine) ? d->daemonPortOn(machine->name(), wq::Program::Startd) : 0;
    if (port <= 0) {
        wq::drop_unsent(order, "Gang::queue_to_startd");
        return false;
    }
    MachineQueue::sendTo(machine->name().c_str(), port, WQ_STREAM_SOCKET, order, machine);
    return true;
}

void Gang::pause_one_second() {
    std::this_thread::sleep_for(std::chrono::seconds(1));
}

namespace {

void run_body(void* arg) {
    // Takes over the function object made in start_order_thread, so that it is freed when the body
    // ends, also by an exception.
    std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(arg));
    (*body)();
}

}  // namespace

bool Gang::start_order_thread(const char* name, std::function<void()> body) {
    auto* held = new std::function<void()>(std::move(body));
    // A negative result means no thread will run run_body, so the object has to be deleted here;
    // after a successful start it belongs to the new thread.
    if (Thread::start(Thread::default_attrs, &run_body, held, 1, name) < 0) {
        delete held;
        return false;
    }
    return true;
}

String Gang::originator() const {
    cm* d = cm::thecm;
    return d ? d->machineName() : String();
}

// Empty both when there is no cluster record and when the record names no administrators.
String Gang::first_administrator() const {
    RecordRef<WqCluster> c = WqConfigRecords::cluster();
    if (!c) return String();
    const Vector<String> admins = c->admins();
    return admins.size() > 0 ? admins[0] : String();
}

// Gives 0 for a machine that has no entry. The map is keyed by machine index and shares its lock
// with the last matrix identifier.
long long Gang::last_sent(const cmMachine* machine) const {
    std::lock_guard<std::mutex> g(sent_lock_);
    auto it = last_sent_.find(machine->index);
    return it == last_sent_.end() ? 0 : it->second;
}

// Null when there is no daemon object or when it runs a scheduler of another kind, so callers must
// check.
Gang* running_gang() {
    cm* d = cm::thecm;
    return d ? dynamic_cast<Gang*>(d->scheduler.get()) : nullptr;
}

// Does nothing under another scheduler. Under the gang scheduler the machine's lock must be held,
// and it is released and taken again during the call.
void cm::gang_machine_initiators(cmMachine& m, const char* function) {
    if (Gang* g = dynamic_cast<Gang*>(scheduler.get())) g->machine_initiators_set(&m, function);
}
