// The distribution of the gang matrices (GangScheduler.h): the broadcast
// pass, the send of one matrix, its resend after a failed delivery, and
// the refresh a start daemon asks for.
#include <cmath>
#include <ctime>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "GangScheduler.h"
#include "SendGangSchedulingMatrixOut.h"
#include "core/cm.h"
#include "log/Debug.h"
#include "records/GangSchedulingMatrix.h"
#include "state/cmMachine.h"
#include "thread/Clock.h"

namespace {

// Text form of a time for the log. ctime_r ends its text with a newline, which is stripped so that
// the result fits inside a log line; a time it cannot convert comes out as plain digits.
std::string when(long long t) {
    time_t tt = static_cast<time_t>(t);
    char buf[64];
    if (!ctime_r(&tt, buf)) return std::to_string(t);
    std::string s(buf);
    while (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
}

// The machines by name, made once for a list of nodes: a matrix of
// thousands of nodes is not matched against every machine node by node.
class MachinesByName {
public:
    // Empty places in the model's machine table are skipped. If two machines had the same name,
    // emplace would keep the one with the lower index.
    MachinesByName() {
        cmModel& model = cmModel::current();
        for (int i = 0; i < model.next_machine_number(); ++i)
            if (cmMachine* m = model.machine_at(i)) by_name_.emplace(m->name().c_str(), m);
    }
    // Null means that no machine of that name was in the model when the map was made, so callers
    // must test the result.
    cmMachine* find(const String& name) const {
        auto it = by_name_.find(name.c_str());
        return it == by_name_.end() ? nullptr : it->second;
    }

private:
    std::unordered_map<std::string, cmMachine*> by_name_;
};

// A copy of the matrix with the same identity, timing and rows, but for
// the rows of the machines in `drop`.
GangSchedulingMatrix* copy_of(const GangSchedulingMatrix& in, const std::unordered_set<std::string>* drop = nullptr) {
    auto* out = new GangSchedulingMatrix(in.timeSlices(), in.idTime(), in.sliceSeconds());
    // The caller gets the copy with this one reference and must give it back under the same label.
    out->get_ref("Gang::copy");
    out->setStartTime(in.startTime());
    // The commit time copied here lasts only until do_matrix_send, which works out a new one for
    // each send.
    out->setCommitTime(in.commitTime());
    out->setOrdering(in.ordering());
    out->setAttempt(in.attempt());
    for (int n = 0; n < in.nodeCount(); ++n) {
        NodeSchedule* r = in.nodeAt(n);
        // Without a drop set every row is kept; with one, a row is left out when its node name is
        // in the set.
        if (drop && drop->count(r->name().c_str())) continue;
        auto* row = new NodeSchedule(r->name(), r->cpuCount(), r->timeSliceCount(0));
        for (int c = 0; c < r->cpuCount(); ++c)
            for (int k = 0; k < r->timeSliceCount(c); ++k) row->setSlice(c, k, r->sliceStep(c, k));
        out->addNode(r->name(), row);
    }
    return out;
}

}  // namespace

// Each group is handled by itself: build, compress, decide between the entire matrix and some
// nodes, expand, trim, send. The result counts the groups whose matrix was queued for at least one
// node, not the nodes reached.
int Gang::matrix_send(const std::vector<std::vector<cmMachine*>>& groups) {
    const char* fn = "void Gang::matrix_send()";
    // The clock is read once, so every group in the pass is judged against the same time and that
    // time is what last_sent_ records.
    const long long now = static_cast<long long>(Clock::now());
    int sent = 0;
    for (size_t g = 0; g < groups.size(); ++g) {
        const std::vector<cmMachine*>& group = groups[g];
        if (group.empty()) continue;
        dprintfx(D_FULLDEBUG, "%s: looking at disjoint set %d.\n", fn, static_cast<int>(g));
        StepFactors factors;
        GangSchedulingMatrix* matrix = build_matrix(group, &factors);
        dprintfx(D_FULLDEBUG, "%s: Matrix contents before compress:%s\n", fn, matrix->text().c_str());
        bool whole = false;
        GangSchedulingMatrix* compressed = nullptr;
        // On success the compressed matrix takes the place of the built one, and the whole group
        // must get it because the slices are no longer those the nodes know.
        if (compress(*matrix, compressed)) {
            dprintfx(D_FULLDEBUG, "%s: Matrix was compressed -- entire matrix will be sent\n", fn);
            whole = true;
            move_mpl(compressed);
            // The replacement is later released under this same label, so from here on it does not
            // matter which of the two matrices is held.
            matrix->rel_ref("Gang::build_matrix");
            matrix = compressed;
        } else {
            dprintfx(D_FULLDEBUG, "Matrix was not compressed -- checking update flags and broadcast times\n");
        }
        bool changed = false;
        std::vector<cmMachine*> machines;
        for (cmMachine* m : group) {
            m->lock(fn);
            // The flag is only read here. It is cleared in the trimming loop below, which needs it
            // again to tell which rows to keep.
            const bool flag = m->has(MACH_GANG_SCHEDULE_CHANGED);
            m->unlock(fn);
            const long long last = last_sent(m);
            changed = changed || flag;
            // Once one machine is due, the ages of the rest no longer matter, but the loop runs on
            // to fill the machine list. With a cycle of 300, for example, a matrix sent at 1000 is
            // due again at 1300, since the comparison includes equality.
            if (!whole) {
                const long long delay = now - last;
                dprintfx(D_FULLDEBUG, "%s: broadcast delay for %s is %d\n", fn, m->name().c_str(),
                         static_cast<int>(delay));
                // A node that never had a matrix is due at once.
                if (last == 0 || delay >= settings_.broadcast_cycle || force_broadcast_) {
                    dprintfx(D_FULLDEBUG, "%s: Matrix must be broadcast -- entire matrix will be sent\n", fn);
                    whole = true;
                }
            }
            machines.push_back(m);
        }
        // Nothing is due and nothing has changed, so the group ends before the expansion. A forced
        // broadcast cannot end here, because it has already set whole.
        if (!whole && !changed) {
            dprintfx(D_FULLDEBUG,
                     "%s: No machine with update bit set was found and no machine needs a matrix broadcast -- done "
                     "with this disjoint set\n",
                     fn);
            matrix->rel_ref("Gang::build_matrix");
            continue;
        }
        if (!whole)
            dprintfx(D_FULLDEBUG,
                     "%s: Matrix was not changed by compression and no machine is due for a broadcast\n\tbut one or "
                     "more machines has changed so some nodes of the matrix will be sent\n",
                     fn);
        // What goes is the expanded copy. Slices the expansion adds move
        // every later slice in time, so every node must have it.
        const int expansion = maxExpansionFactor(*matrix, factors);
        GangSchedulingMatrix* copy = broadcast_copy(*matrix, factors);
        matrix->rel_ref("Gang::build_matrix");
        matrix = copy;
        GangSchedulingMatrix* compressed_copy = nullptr;
        // The expanded copy may itself compress. Either way the matrix held afterwards is released
        // under the copy label.
        const bool copy_compressed = compress(*matrix, compressed_copy);
        if (copy_compressed) {
            matrix->rel_ref("Gang::copy");
            matrix = compressed_copy;
        }
        // Example: one of three nodes has its flag set and the factor is 2. Sending that node
        // alone would leave the other two on a different slice count, so whole is set and all
        // three keep their rows unless they are down.
        if (expansion > 1 || copy_compressed) {
            dprintfx(D_FULLDEBUG, "%s: Expansion has changed the matrix structure so the entire matrix will be sent\n",
                     fn);
            whole = true;
        }
        // Trim the copy to the nodes that need it (in one copy: a row taken
        // out copies the rest).
        std::unordered_set<std::string> drop;
        for (cmMachine* m : machines) {
            m->lock(fn);
            const bool down = m->startd_state() == "Down";
            const bool flag = m->has(MACH_GANG_SCHEDULE_CHANGED);
            // The down test comes first and leaves both the flag and the last send time alone, so
            // the change is still pending when the machine returns.
            if (down) {
                dprintfx(D_ALWAYS, "%s: %s  is down so it will not be included in the matrix\n", fn, m->name().c_str());
                drop.insert(m->name().c_str());
            } else if (whole || flag) {
                if (last_sent(m) == 0)
                    dprintfx(D_FULLDEBUG, "%s: This is the first matrix to be sent to node %s.\n", fn,
                             m->name().c_str());
                {
                    // sent_lock_ guards the table of send times. It is taken inside the machine's
                    // lock and held just for this store, so code that needs both must keep that
                    // order.
                    std::lock_guard<std::mutex> l(sent_lock_);
                    last_sent_[m->index] = now;
                }
                // The flag is cleared before the matrix is queued. A delivery that fails later
                // does not depend on it: matrix_delivery_failed resends the matrix, or forces a
                // broadcast when the attempts are used up.
                m->clear(MACH_GANG_SCHEDULE_CHANGED);
            } else {
                dprintfx(D_FULLDEBUG, "%s: Node %s has not changed so it soes not need the matrix\n", fn,
                         m->name().c_str());
                drop.insert(m->name().c_str());
            }
            m->unlock(fn);
        }
        // The copy is skipped when no row goes. If every row goes, the trimmed matrix is empty and
        // do_matrix_send turns it down, so the group is not counted.
        if (!drop.empty()) {
            GangSchedulingMatrix* trimmed = copy_of(*matrix, &drop);
            matrix->rel_ref("Gang::copy");
            matrix = trimmed;
        }
        dprintfx(D_FULLDEBUG, "Matrix contents after expansion and trimming:\n%s\n", matrix->text().c_str());
        // Attempt 1 means a first send, for which do_matrix_send adds no backoff.
        matrix->setAttempt(1);
        if (do_matrix_send(matrix)) ++sent;
        matrix->rel_ref("Gang::copy");
    }
    // A forced broadcast has been honoured by every group.
    force_broadcast_ = false;
    return sent;
}

// Estimates in seconds how long a matrix needs to reach the nodes, as twice the mean of the known
// level delays. A negative result means that too few are known.
double Gang::transmissionDelay(const std::vector<String>& nodes) {
    double sum = 0.0;
    int count = 0;
    const MachinesByName machines;
    for (const String& n : nodes) {
        cmMachine* m = machines.find(n);
        // Unknown machines and delays that are not positive are left out of the mean, yet still
        // count in the node total tested below.
        if (!m) continue;
        const double d = m->hierarchical_level_delay();
        dprintfx(D_MACHINE, "%s: Level delay for machine %s is %g.\n", __PRETTY_FUNCTION__, n.c_str(), d);
        if (d > 0.0) {
            sum += d;
            ++count;
        }
    }
    // More than half of the nodes must have a delay, with the half rounded down. For five nodes
    // the half is 2: two known delays give -1, while three of 1, 2 and 3 seconds give 2 * 6 / 3 =
    // 4. An empty list gives -1 too.
    if (count <= static_cast<int>(nodes.size()) / 2 || sum <= 0.0) return -1.0;
    return 2.0 * sum / count;
}

bool Gang::do_matrix_send(GangSchedulingMatrix* matrix) {
    const char* fn = "void Gang::do_matrix_send(GangSchedulingMatrix*)";
    std::vector<String> nodes;
    matrix->getNodeList(nodes);
    // Returning here keeps a matrix without rows from ever being put under the manager.
    if (nodes.empty()) {
        dprintfx(D_FULLDEBUG, "%s: No destination nodes in matrix %s\n", fn, when(matrix->idTime()).c_str());
        return false;
    }
    double d = transmissionDelay(nodes);
    // A resend waits longer. On attempt 2 an unknown delay of -1 is raised to 1 and multiplied by
    // 4, giving 4 seconds; a delay of 3 gives 12.
    if (matrix->attempt() > 1) d = std::max(d, 1.0) * std::pow(2.0, matrix->attempt());
    // The nodes switch to the matrix once it has had time to reach them
    // all; with no delay known, at the next second.
    const long long now = static_cast<long long>(Clock::now());
    // Part seconds are rounded up, so 2.4 becomes 3 and the commit is never earlier than the
    // estimate.
    const long long delay = d > 0.0 ? static_cast<long long>(std::ceil(d)) : 1;
    matrix->setCommitTime(now + delay);
    // The matrix goes under the manager before any order is queued, because a failed delivery is
    // reported by id alone and matrix_delivery_failed looks it up there. The commit time must be
    // set by then as well.
    manager_.addMatrix(matrix);
    return deliver(matrix, nodes);
}

// Queues one order per node, for a matrix or for a cancellation, and returns true if at least one
// was queued. A node that fails is logged and does not stop the others.
bool Gang::deliver(Context* data, const std::vector<String>& nodes) {
    const char* fn = "bool Gang::deliver(Context*, const std::vector<String>&)";
    auto* matrix = dynamic_cast<GangSchedulingMatrix*>(data);
    auto* cancel = dynamic_cast<GangSchedulingMatrixCancellation*>(data);
    // The casts pick the kind of order; data of any other type, or null, is turned down before an
    // order is made.
    if (!matrix && !cancel) return false;
    const long long id = matrix ? matrix->idTime() : cancel->idTime();
    bool queued = false;
    const MachinesByName machines;
    for (const String& n : nodes) {
        cmMachine* m = machines.find(n);
        GangStartdOrderOut* order = nullptr;
        if (matrix)
            order = new SendGangSchedulingMatrixOut(n, {matrix});
        else
            order = new CancelGangSchedulingMatrixOut(n, id);
        if (m && queue_to_startd(m, order)) {
            queued = true;
            continue;
        }
        // Only the order for an unknown node is dropped here. One that was passed to
        // queue_to_startd is not touched again, even when that call fails.
        if (!m) wq::drop_unsent(order, "Gang::deliver");
        dprintfx(D_ALWAYS, "%s: Cannot queue the %s of matrix %s for %s.\n", fn, matrix ? "matrix" : "cancellation",
                 when(id).c_str(), n.c_str());
    }
    return queued;
}

int Gang::refreshMatrix(cmMachine* machine) {
    dprintfx(D_FULLDEBUG, "%s: Sending matricies\n", __PRETTY_FUNCTION__);
    std::unique_ptr<SendGangSchedulingMatrixOut> order = manager_.refreshOrder(machine->name());
    if (!order) {
        dprintfx(D_ALWAYS, "Cannot start thread to refresh matrix list to startd\n");
        return -1;
    }
    // release() gives up ownership before the call, so the order is no longer freed here whatever
    // the result.
    return queue_to_startd(machine, order.release()) ? 0 : -1;
}

bool Gang::matrix_delivery_failed(long long id) {
    const char* fn = "virtual void cm::failedToSendGangSchedulingMatrix(long int)";
    dprintfx(D_FULLDEBUG, "cm::failedToSendGangSchedulingMatrix - gang matrix with id = %s could not be sent\n",
             when(id).c_str());
    // Taking the matrix out means that a further report for this id finds nothing until a resend
    // is added. The manager's reference comes along and is released at the end.
    GangSchedulingMatrix* matrix = manager_.remove(id);
    if (!matrix) {
        dprintfx(D_FULLDEBUG, "%s: Could not find gang matrix with id = %s, no cancellation will be done \n", fn,
                 when(id).c_str());
        return false;
    }
    std::vector<String> nodes;
    matrix->getNodeList(nodes);
    if (!nodes.empty()) {
        // The cancellation goes to the nodes before the resend is queued. Both carry the same id,
        // so one queued afterwards would name the new copy too.
        auto* cancel = new GangSchedulingMatrixCancellation(id);
        cancel->get_ref("Gang::cancel");
        if (!deliver(cancel, nodes))
            dprintfx(D_ALWAYS, "%s: Cannot queue the cancellation of matrix %s.\n", fn, when(id).c_str());
        // The orders made by deliver hold only the id, so the cancellation object is not needed
        // beyond this point.
        cancel->rel_ref("Gang::cancel");
    }
    const int attempt = matrix->attempt() + 1;
    // Two sends in all: a failure of attempt 1 gives 2 and a resend, a failure of attempt 2 gives
    // 3 and the matrix is discarded. The next matrix_send then sends entire matrices to every
    // group.
    if (attempt > 2) {
        dprintfx(D_ALWAYS, "%s: Matrix %s could not be delivered after repeated attempts.  It is being discarded\n", fn,
                 when(id).c_str());
        force_broadcast_ = true;
    } else {
        // The copy keeps the id and the start time; do_matrix_send gives it a fresh commit time
        // and puts it under the manager in place of the one removed.
        GangSchedulingMatrix* copy = copy_of(*matrix);
        copy->setAttempt(attempt);
        dprintfx(D_FULLDEBUG, "%s: %d retries left to send matrix %s\n", fn, 3 - attempt, when(id).c_str());
        do_matrix_send(copy);
        copy->rel_ref("Gang::copy");
    }
    matrix->rel_ref("MatrixManager");
    return true;
}

// The machine's row in the newest managed matrix that has one (a counted
// reference for the caller), or null without the gang scheduler.
NodeSchedule* cmMachine::getExpandedNodeSchedule() {
    Gang* g = running_gang();
    return g ? g->matrix_manager().getExpandedNodeSchedule(name()) : nullptr;
}
