// The managed gang matrices (MatrixManager.h).
#include "MatrixManager.h"

#include <ctime>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "SendGangSchedulingMatrixOut.h"
#include "log/Debug.h"
#include "records/GangSchedulingMatrix.h"
#include "thread/Clock.h"

namespace {

// The newline that ctime_r appends is stripped so the text fits inside a log line; a time it
// cannot convert is given as its digits.
std::string when(long long t) {
    time_t tt = static_cast<time_t>(t);
    char buf[64];
    if (!ctime_r(&tt, buf)) return std::to_string(t);
    std::string s(buf);
    while (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
}

}  // namespace

MatrixManager::~MatrixManager() {
    std::unique_lock<RankedSharedMutex> g(lock_);
    for (Managed& m : managed_) {
        // The log line reads the matrix, so it must come before the release, which may free it.
        dprintfx(D_FULLDEBUG, "%s: Removing Gang Matrix with id = %s (reference count=%d) from managed list\n",
                 __PRETTY_FUNCTION__, when(m.matrix->idTime()).c_str(), m.matrix->display_ref());
        m.matrix->rel_ref("MatrixManager");
    }
    managed_.clear();
}

void MatrixManager::registerMachine(int index, const String& name) {
    if (index < 0) return;
    std::unique_lock<RankedSharedMutex> g(lock_);
    // Skipped indexes get empty names, which addMatrix passes over. Naming a machine later does
    // not widen or change the sets of matrices already managed.
    if (static_cast<size_t>(index) >= names_.size()) names_.resize(static_cast<size_t>(index) + 1);
    names_[static_cast<size_t>(index)] = name;
}

void MatrixManager::addMatrix(GangSchedulingMatrix* matrix) {
    if (!matrix) return;
    // The list's own reference, apart from the caller's; it is given back by pruning or the
    // destructor, or handed over by remove.
    matrix->get_ref("MatrixManager");
    {
        std::unique_lock<RankedSharedMutex> g(lock_);
        dprintfx(D_FULLDEBUG, "%s: Adding Gang Matrix with id = %s (reference count=%d) to managed list\n",
                 __PRETTY_FUNCTION__, when(matrix->idTime()).c_str(), matrix->display_ref());
        Managed m{matrix, std::vector<bool>(names_.size(), false)};
        for (size_t i = 0; i < names_.size(); ++i)
            if (names_[i].length() > 0 && matrix->node(names_[i])) m.nodes[i] = true;
        // Newest means added last: identifier times are not compared. Pruning and
        // getExpandedNodeSchedule both depend on this order.
        managed_.insert(managed_.begin(), std::move(m));
        processListLocked();
    }
}

void MatrixManager::processList() {
    std::unique_lock<RankedSharedMutex> g(lock_);
    processListLocked();
}

// The caller holds the lock exclusively. One pass from newest to oldest gathers the machines
// covered so far. With committed matrices naming machines {0,1}, {1} and {1,2}, newest first, the
// first stays, the second goes, and the third stays because of machine 2.
void MatrixManager::processListLocked() {
    const long long now = Clock::now();
    std::vector<bool> covered;
    for (auto it = managed_.begin(); it != managed_.end();) {
        const long long left = it->matrix->timeUntilCommit(now);
        dprintfx(D_FULLDEBUG, "%s: Looking at Gang Matrix with id = %s on managed list, timeUntilCommit = %lld\n",
                 __PRETTY_FUNCTION__, when(it->matrix->idTime()).c_str(), left);
        // A matrix not yet committed covers nothing, so the older committed one for its machines
        // is kept until then.
        if (left > 0) {
            ++it;
            continue;
        }
        // The sets differ in width when machines were registered between additions, so covered
        // grows to the widest set met.
        if (covered.size() < it->nodes.size()) covered.resize(it->nodes.size(), false);
        bool all_covered = true;
        for (size_t i = 0; i < it->nodes.size(); ++i) all_covered = all_covered && (!it->nodes[i] || covered[i]);
        // Also true for a set with no machine in it, so a committed matrix that names no
        // registered machine goes at once, even within the addMatrix call that brought it.
        if (all_covered) {
            dprintfx(D_FULLDEBUG, "%s: Removing committed Gang Matrix with id = %s from managed list\n",
                     __PRETTY_FUNCTION__, when(it->matrix->idTime()).c_str());
            it->matrix->rel_ref("MatrixManager");
            it = managed_.erase(it);
            continue;
        }
        for (size_t i = 0; i < it->nodes.size(); ++i)
            if (it->nodes[i]) covered[i] = true;
        ++it;
    }
}

NodeSchedule* MatrixManager::getExpandedNodeSchedule(const String& machine) {
    std::shared_lock<RankedSharedMutex> g(lock_);
    for (const Managed& m : managed_) {
        NodeSchedule* row = m.matrix->node(machine);
        if (row) {
            // Counted while the lock is still held, so that pruning cannot release the matrix
            // between the lookup and the reference. The caller must give it back.
            row->get_ref("getExpandedNodeSchedule");
            return row;
        }
    }
    return nullptr;
}

GangSchedulingMatrix* MatrixManager::locate(long long id) {
    std::unique_lock<RankedSharedMutex> g(lock_);
    for (const Managed& m : managed_)
        if (m.matrix->idTime() == id) {
            dprintfx(D_FULLDEBUG, "Found Gang Matrix with id = %s on managed list\n", when(id).c_str());
            m.matrix->get_ref("MatrixManager::locate");
            return m.matrix;
        }
    return nullptr;
}

GangSchedulingMatrix* MatrixManager::remove(long long id) {
    std::unique_lock<RankedSharedMutex> g(lock_);
    for (auto it = managed_.begin(); it != managed_.end(); ++it)
        if (it->matrix->idTime() == id) {
            dprintfx(D_FULLDEBUG, "Found Gang Matrix with id = %s on managed list\n", when(id).c_str());
            // No rel_ref here, unlike in pruning: erasing drops only the list entry, and the
            // caller must release the reference it receives.
            GangSchedulingMatrix* m = it->matrix;
            managed_.erase(it);
            return m;
        }
    return nullptr;
}

std::unique_ptr<SendGangSchedulingMatrixOut> MatrixManager::refreshOrder(const String& machine) {
    dprintfx(D_FULLDEBUG, "%s: Sending matricies\n", __PRETTY_FUNCTION__);
    std::shared_lock<RankedSharedMutex> g(lock_);
    std::vector<GangSchedulingMatrix*> all;
    // Each managed matrix is passed on, without a test here for whether it names the machine. The
    // shared lock is held until the order is built, so the pointers stay valid meanwhile.
    for (const Managed& m : managed_) all.push_back(m.matrix);
    return std::make_unique<SendGangSchedulingMatrixOut>(machine, all);
}

std::vector<long long> MatrixManager::ids() {
    std::shared_lock<RankedSharedMutex> g(lock_);
    std::vector<long long> out;
    for (const Managed& m : managed_) out.push_back(m.matrix->idTime());
    return out;
}
