// The gang executor (Gee.h): filing, committing and cancelling matrices,
// and the context switch at each time-slice boundary.
#include "gang/Gee.h"

#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <mutex>
#include <shared_mutex>

#include "log/Debug.h"
#include "records/GangSchedulingMatrix.h"
#include "thread/Clock.h"

namespace {

// A function-local static is built on the first call, so the lock is ready whenever the first
// Gee::get() comes, whatever the order in which other globals are set up.
RankedMutex& instance_lock() {
    static RankedMutex instance("Gee instance");
    return instance;
}
// Read and written under instance_lock(). It is null before the first get() and again once the
// last reference is gone.
Gee* the_gee = nullptr;

// ctime without its newline; "0" for no matrix.
std::string when(long long t) {
    // ctime_r writes 26 bytes for an ordinary date, so the buffer has room to spare. It returns
    // null when the year cannot be represented, and the plain number is then logged instead.
    time_t tt = static_cast<time_t>(t);
    char buf[64];
    if (!ctime_r(&tt, buf)) return std::to_string(t);
    std::string s(buf);
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
}

// Words for the result of GeeStep::stop() or resume(), used in the log lines of doSwitch(). Any
// value outside 0 to 2 means that the step is tried again later.
const char* explain(int rc) {
    switch (rc) {
        case 0:
            return "done";
        case 1:
            return "refused by the adapters";
        case 2:
            return "refused by the processes' state";
        default:
            return "not done now";
    }
}

}  // namespace

// ---- a step of one process group ------------------------------------------------

int GeeProcessStep::stop() {
    // The group is signalled through a negative pid, so small values are dangerous: kill(-1) would
    // reach every process the daemon may signal, and kill(0) the daemon's own group. The same
    // guard stands in resume() and vacate().
    if (pgid_ <= 1) return 2;
    if (::kill(-pgid_, SIGSTOP) == 0) return 0;
    // ESRCH says that no process of the group exists, which a retry cannot change, so doSwitch()
    // vacates the step. Other errors give 3 and leave the step for the next switch.
    return errno == ESRCH ? 2 : 3;
}

// Mirrors stop() with SIGCONT. Success means that the signal was sent, not that the processes have
// already run.
int GeeProcessStep::resume() {
    if (pgid_ <= 1) return 2;
    if (::kill(-pgid_, SIGCONT) == 0) return 0;
    return errno == ESRCH ? 2 : 3;
}

// SIGTERM goes first so that it is already pending when the group wakes. Without the SIGCONT a
// stopped group would not act on SIGTERM until something else continued it.
void GeeProcessStep::vacate() {
    if (pgid_ <= 1) return;
    ::kill(-pgid_, SIGTERM);
    ::kill(-pgid_, SIGCONT);
}

// ---- the executor's life --------------------------------------------------------

Gee* Gee::get(const String& machine) {
    // Creation and counting happen under one lock, so two first callers cannot make two executors.
    // The machine name matters only to the call that creates the executor; later calls get the
    // existing one whatever they pass.
    std::lock_guard<RankedMutex> g(instance_lock());
    if (!the_gee) the_gee = new Gee(machine);
    the_gee->get_ref("Gee::get");
    return the_gee;
}

// The threads start in the constructor body, when every member they use (locks, conditions, lists,
// flags) is already initialised.
Gee::Gee(const String& machine) : machine_(machine) {
    switch_thread_ = std::thread([this] { switchContext(); });
    commit_thread_ = std::thread([this] { commitMatrix(); });
}

// Stops both threads, then gives up the references of the matrix list. It must not run on either
// of those threads, because a thread cannot join itself.
Gee::~Gee() {
    dprintfx(D_FULLDEBUG, "%s: deleting Gee\n", __PRETTY_FUNCTION__);
    {
        // The flag changes under the mutex the threads hold while they test it. Otherwise a thread
        // could test it, miss the notification and then sleep for good, and the join below would
        // never return.
        std::lock_guard<RankedMutex> g(timer_);
        alive_ = false;
    }
    switch_cv_.notify_all();
    commit_cv_.notify_all();
    if (switch_thread_.joinable()) switch_thread_.join();
    if (commit_thread_.joinable()) commit_thread_.join();
    // Released only after the joins, since both threads read the list and the matrices until they
    // end.
    for (GangSchedulingMatrix* m : matrices_) m->rel_ref("Gee");
    matrices_.clear();
}

int Gee::get_ref(const char*) {
    return refs_.up();
}

int Gee::rel_ref(const char*) {
    int n;
    {
        // Under the instance lock, so that get() either takes its reference
        // before the count falls to 0 or finds no executor and makes one.
        std::lock_guard<RankedMutex> g(instance_lock());
        n = refs_.down("Gee");
        if (n == 0 && the_gee == this) the_gee = nullptr;
    }
    // The threads are joined outside the instance lock.
    if (n == 0) delete this;
    // The count was copied to a local, so nothing of the deleted object is read here.
    return n;
}

// Current time in microseconds, on the same scale as the two deadlines. The seconds are widened
// before the multiplication: 3 s and 250000 us give 3250000.
long long Gee::nowUs() {
    struct timeval tv = Clock::time_of_day();
    return static_cast<long long>(tv.tv_sec) * 1000000LL + tv.tv_usec;
}

// ---- steps ----------------------------------------------------------------------

void Gee::newStep(const std::shared_ptr<GeeStep>& step) {
    // A null step is ignored and asks for no switch.
    if (!step) return;
    dprintfx(D_FULLDEBUG, "%s: Step %s (%p) received by Gee\n", __PRETTY_FUNCTION__, step->id().c_str(),
             static_cast<void*>(step.get()));
    {
        std::lock_guard<RankedMutex> g(step_list_);
        // Steps are told apart by id, not by address, so a second object with a known id is not
        // stored and the first one stays in use.
        bool known = std::any_of(started_.begin(), started_.end(),
                                 [&](const std::shared_ptr<GeeStep>& s) { return s->id() == step->id(); });
        if (known) {
            dprintfx(D_FULLDEBUG, "%s: Step %s is already recorded by Gee.\n", __PRETTY_FUNCTION__, step->id().c_str());
        } else {
            started_.push_back(step);
            dprintfx(D_FULLDEBUG, "%s: Step %s recorded by Gee, added to started list.\n", __PRETTY_FUNCTION__,
                     step->id().c_str());
        }
    }
    // Posted after the step list is released, and also for a step already known. The switch thread
    // then decides whether the current slice names the step.
    postSwitch();
}

void Gee::activeStep(const std::shared_ptr<GeeStep>& step) {
    if (!step) return;
    std::lock_guard<RankedMutex> g(step_list_);
    bool known = std::any_of(started_.begin(), started_.end(),
                             [&](const std::shared_ptr<GeeStep>& s) { return s->id() == step->id(); });
    if (!known) started_.push_back(step);
}

// Searches the started steps; the caller must hold the step list lock, as doSwitch() does. Null
// means that a matrix names a step which has not been handed over yet.
std::shared_ptr<GeeStep> Gee::locate(const String& id) {
    for (const auto& s : started_)
        if (s->id() == id) return s;
    return nullptr;
}

// ---- matrices -------------------------------------------------------------------

void Gee::newGangSchedulingMatrix(GangSchedulingMatrix* matrix) {
    if (!matrix) return;
    // Checked before the list is touched, so each filed matrix has a row for this machine. The
    // reference taken over from the caller is released here because no list entry will hold it.
    if (!matrix->node(machine_)) {
        dprintfx(D_ALWAYS, "%s: Matrix %lld does not name machine %s; it is dropped.\n", __PRETTY_FUNCTION__,
                 matrix->idTime(), machine_.c_str());
        matrix->rel_ref("Gee");
        return;
    }
    dprintfx(D_FULLDEBUG, "\n\n  %s:\n%s\n\n", __PRETTY_FUNCTION__, matrix->text().c_str());
    GangSchedulingMatrix* previous = nullptr;
    bool at_head = false;
    {
        std::unique_lock<RankedSharedMutex> g(matrix_list_);
        dprintfx(D_FULLDEBUG, "%s: Matrix list size = %d\n", __PRETTY_FUNCTION__, static_cast<int>(matrices_.size()));
        // The head is noted before the insertion, so that the change from old to new current
        // matrix can be logged.
        previous = matrices_.empty() ? nullptr : matrices_.front();
        // The default position is the end, used when the list is empty or when no kept matrix is
        // older.
        size_t at = matrices_.size();
        for (size_t i = 0; i < matrices_.size(); ++i) {
            GangSchedulingMatrix* m = matrices_[i];
            // Keeps the list sorted by descending ordering, then by descending identifier time; an
            // equal matrix goes in front of its equal. With (ordering, time) entries (2,100) and
            // (1,300), a new (1,400) passes the first and lands before the second, at index 1.
            if (m->ordering() < matrix->ordering() ||
                (m->ordering() == matrix->ordering() && m->idTime() <= matrix->idTime())) {
                at = i;
                dprintfx(D_FULLDEBUG, "%s: inserting new matrix before matrix at %s\n", __PRETTY_FUNCTION__,
                         when(m->idTime()).c_str());
                break;
            }
        }
        if (at == matrices_.size())
            dprintfx(D_FULLDEBUG, "%s: inserting new matrix at end of list\n", __PRETTY_FUNCTION__);
        matrices_.insert(matrices_.begin() + static_cast<long>(at), matrix);
        at_head = at == 0;
        // Once the lock is let go the commit thread may drop either matrix
        // and a cancellation the new one: both are held until used.
        if (previous) previous->get_ref("Gee::newGangSchedulingMatrix");
        matrix->get_ref("Gee::newGangSchedulingMatrix");
    }
    // Only the head decides which steps run, so a matrix filed further down causes no switch.
    if (at_head) changeCurrentMatrix(previous, matrix);
    if (previous) previous->rel_ref("Gee::newGangSchedulingMatrix");
    // The commit timer waits for the first commitment to come: armed for
    // this one unless it already waits for an earlier one.
    long long seconds = matrix->timeUntilCommit(Clock::now());
    matrix->rel_ref("Gee::newGangSchedulingMatrix");
    // A commitment already past counts as 0 seconds, which makes the deadline now and lets the
    // commit thread look at the list at once.
    long long deadline = nowUs() + std::max(0LL, seconds) * 1000000LL;
    std::lock_guard<RankedMutex> g(timer_);
    // The earlier deadline wins: with one armed for 5 s ahead, a matrix that commits in 30 s
    // changes nothing, while one that commits in 2 s replaces it and wakes the thread to shorten
    // its wait.
    if (commit_deadline_us_ == 0 || deadline < commit_deadline_us_) {
        // Zero stands for an unarmed timer, so a real deadline is kept at 1 or more.
        commit_deadline_us_ = deadline > 0 ? deadline : 1;
        commit_cv_.notify_all();
    }
}

// Removes a matrix that is not yet committed and, if it was the current one, hands over to the
// next. The commit timer is left alone: when it fires, commitMatrix() works out the next deadline
// from the list as it then is.
void Gee::cancelGangSchedulingMatrix(long long id_time) {
    GangSchedulingMatrix* removed = nullptr;
    GangSchedulingMatrix* new_head = nullptr;
    bool was_head = false;
    {
        std::unique_lock<RankedSharedMutex> g(matrix_list_);
        auto it = std::find_if(matrices_.begin(), matrices_.end(),
                               [&](GangSchedulingMatrix* m) { return m->idTime() == id_time; });
        if (it == matrices_.end()) {
            dprintfx(D_FULLDEBUG, "%s: Couldn't find matrix\n", __PRETTY_FUNCTION__);
            return;
        }
        long long left = (*it)->timeUntilCommit(Clock::now());
        dprintfx(D_FULLDEBUG, "%s: Found matrix, time until commit is %lld\n", __PRETTY_FUNCTION__, left);
        // A committed matrix stays, even at the exact moment of commitment (0 seconds left).
        if (left <= 0) return;
        // Must be worked out before the erase, which invalidates the iterator.
        was_head = it == matrices_.begin();
        // The pointer takes over the list's reference, which is released at the end of the method.
        // Until then the matrix can still be named in the log.
        removed = *it;
        matrices_.erase(it);
        if (was_head) {
            if (!matrices_.empty()) {
                new_head = matrices_.front();
                // Held past the lock: the commit thread may drop it.
                new_head->get_ref("Gee::cancelGangSchedulingMatrix");
            } else {
                suspendContextSwitch();  // "Gee Matrix List" before "Time Slice Timer"
            }
        }
    }
    if (was_head && new_head) {
        changeCurrentMatrix(removed, new_head);
        new_head->rel_ref("Gee::cancelGangSchedulingMatrix");
    }
    removed->rel_ref("Gee");
}

// The two matrices serve only the log line; the switch thread reads the head from the list itself.
// `from` may be null, `to` may not.
void Gee::changeCurrentMatrix(GangSchedulingMatrix* from, GangSchedulingMatrix* to) {
    dprintfx(D_FULLDEBUG, "%s: Current matrix changing from %s to %s\n", __PRETTY_FUNCTION__,
             when(from ? from->idTime() : 0).c_str(), when(to->idTime()).c_str());
    postSwitch();
    dprintfx(D_FULLDEBUG, "%s: Matrix changed\n", __PRETTY_FUNCTION__);
}

// Copies the times under a shared lock, so the caller's result does not change when the list does.
std::vector<long long> Gee::matrixTimes() {
    std::shared_lock<RankedSharedMutex> g(matrix_list_);
    std::vector<long long> out;
    for (GangSchedulingMatrix* m : matrices_) out.push_back(m->idTime());
    return out;
}

bool Gee::isRunning(const String& step) {
    std::lock_guard<RankedMutex> g(step_list_);
    return std::any_of(running_.begin(), running_.end(),
                       [&](const std::shared_ptr<GeeStep>& s) { return s->id() == step; });
}

// Can be briefly false while a switch is being handled: the switch thread clears the deadline when
// it takes a request and sets it again in scheduleContextSwitch().
bool Gee::timerArmed() {
    std::lock_guard<RankedMutex> g(timer_);
    return slice_deadline_us_ != 0;
}

// Counts the requests taken by the switch thread, including those that found no matrix. Several
// posts taken together count once.
int Gee::switches() {
    std::lock_guard<RankedMutex> g(timer_);
    return switches_;
}

// ---- timers ---------------------------------------------------------------------

void Gee::postSwitch() {
    {
        std::lock_guard<RankedMutex> g(timer_);
        switch_posted_ = true;
    }
    switch_cv_.notify_all();
}

// Sets the deadline of the next slice boundary from the current matrix. It runs on the switch
// thread, which tests the deadline again before it sleeps, so no notification is needed.
void Gee::scheduleContextSwitch() {
    dprintfx(D_FULLDEBUG, "%s: scheduling next context switch\n", __PRETTY_FUNCTION__);
    // The fallback of 10 seconds applies when there is no matrix to ask for a boundary.
    long long us = 10 * 1000000LL;
    GangSchedulingMatrix* head = nullptr;
    {
        std::shared_lock<RankedSharedMutex> g(matrix_list_);
        if (!matrices_.empty()) {
            head = matrices_.front();
            // The reference keeps the matrix alive after the list lock is released, because the
            // commit thread or a cancellation may remove it meanwhile.
            head->get_ref("Gee::scheduleContextSwitch");
        }
    }
    if (head) {
        us = head->usUntilNextSlice(nowUs());
        head->rel_ref("Gee::scheduleContextSwitch");
    } else {
        dprintfx(D_FULLDEBUG, "%s: ATTENTION :Got a NULL matrix, setting time_to_next_switch to %d Sec \n",
                 __PRETTY_FUNCTION__, 10);
    }
    std::lock_guard<RankedMutex> g(timer_);
    // The logged figure is rounded up to whole seconds: 1200000 us is shown as 2. The deadline
    // itself keeps the microseconds.
    dprintfx(D_FULLDEBUG, "%s: schedule next context switch for %lld seconds in the future\n", __PRETTY_FUNCTION__,
             (us + 999999) / 1000000);
    slice_deadline_us_ = nowUs() + us;
}

void Gee::suspendContextSwitch() {
    std::lock_guard<RankedMutex> g(timer_);
    dprintfx(D_FULLDEBUG, "%s: suspending context switching\n", __PRETTY_FUNCTION__);
    // Needs no notification: a thread in a timed wait wakes at the old deadline, finds 0 and waits
    // again without a limit.
    slice_deadline_us_ = 0;
}

// Called by the commit thread itself, which tests the deadline again before sleeping, so unlike
// newGangSchedulingMatrix() it notifies nobody.
void Gee::armCommit(long long seconds) {
    long long deadline = nowUs() + std::max(0LL, seconds) * 1000000LL;
    std::lock_guard<RankedMutex> g(timer_);
    // A matrix filed meanwhile may have armed it for an earlier commitment.
    if (commit_deadline_us_ == 0 || deadline < commit_deadline_us_) commit_deadline_us_ = deadline > 0 ? deadline : 1;
}

// ---- the two threads ------------------------------------------------------------

void Gee::commitMatrix() {
    for (;;) {
        {
            std::unique_lock<RankedMutex> g(timer_);
            for (;;) {
                // Tested on each pass, before the deadline, so that shutdown takes precedence over
                // work that is due.
                if (!alive_) return;
                if (commit_posted_ || (commit_deadline_us_ != 0 && nowUs() >= commit_deadline_us_)) break;
                if (commit_deadline_us_ == 0)
                    commit_cv_.wait(g);
                else
                    commit_cv_.wait_for(g, std::chrono::microseconds(commit_deadline_us_ - nowUs()));
            }
            commit_posted_ = false;
            // Cleared before the list is examined. A matrix filed from here on arms a fresh
            // deadline, which armCommit() later keeps if it is the earlier one.
            commit_deadline_us_ = 0;
        }
        // Collected here and released after the list lock is gone, so that no matrix is destroyed
        // while other threads wait for the list.
        std::vector<GangSchedulingMatrix*> dropped;
        long long next = -1;
        {
            std::unique_lock<RankedSharedMutex> g(matrix_list_);
            // One reading of the clock serves the whole pass, so all matrices are judged at the
            // same moment.
            const long long now = Clock::now();
            // The tail is the oldest; drop it while the one before it is committed.
            while (matrices_.size() >= 2) {
                // With C, B, A from newest to oldest, B committed 5 s ago and C due in 30 s, the
                // first pass drops A because B is committed. The second finds C with 30 s left,
                // keeps B and sets next to 30.
                GangSchedulingMatrix* before_tail = matrices_[matrices_.size() - 2];
                long long left = before_tail->timeUntilCommit(now);
                if (left > 0) {
                    next = left;
                    break;
                }
                dropped.push_back(matrices_.back());
                matrices_.pop_back();
            }
            // The last matrix is never dropped here, however old, so there is still a current one.
            // If it is already committed the timer stays unarmed until another is filed.
            if (matrices_.size() == 1) {
                long long left = matrices_.front()->timeUntilCommit(now);
                if (left > 0) next = left;
            }
        }
        for (GangSchedulingMatrix* m : dropped) {
            dprintfx(D_FULLDEBUG, "%s: matrix %s is superseded by a committed one\n", __PRETTY_FUNCTION__,
                     when(m->idTime()).c_str());
            m->rel_ref("Gee");
        }
        if (next > 0) armCommit(next);
    }
}

// Body of the switch thread: it waits for a post or a slice boundary, arms the next boundary,
// lists the steps the current slice gives a CPU here, and passes them to doSwitch().
void Gee::switchContext() {
    dprintfx(D_FULLDEBUG, "%s: context switching manager\n", __PRETTY_FUNCTION__);
    std::vector<String> should_run;
    for (;;) {
        {
            std::unique_lock<RankedMutex> g(timer_);
            dprintfx(D_FULLDEBUG, "%s: waiting for context switch request\n", __PRETTY_FUNCTION__);
            for (;;) {
                if (!alive_) {
                    g.unlock();
                    dprintfx(D_FULLDEBUG, "%s: context switching no longer alive\n", __PRETTY_FUNCTION__);
                    return;
                }
                if (switch_posted_ || (slice_deadline_us_ != 0 && nowUs() >= slice_deadline_us_)) break;
                if (slice_deadline_us_ == 0)
                    switch_cv_.wait(g);
                else
                    switch_cv_.wait_for(g, std::chrono::microseconds(slice_deadline_us_ - nowUs()));
            }
            // All posts made so far are answered by this one pass, which reads the newest state of
            // the list afterwards.
            switch_posted_ = false;
            slice_deadline_us_ = 0;
            ++switches_;
        }
        dprintfx(D_FULLDEBUG, "%s: got context switch request\n", __PRETTY_FUNCTION__);
        // Armed before the steps are handled, so slow stops and resumes do not push the boundary
        // back. If they outlast the slice, the next pass starts at once.
        scheduleContextSwitch();

        GangSchedulingMatrix* head = nullptr;
        {
            std::shared_lock<RankedSharedMutex> g(matrix_list_);
            if (!matrices_.empty()) {
                head = matrices_.front();
                head->get_ref("Gee::switchContext");
            }
        }
        // Without a matrix nothing says who should run, so the steps are left as they are.
        if (!head) continue;
        should_run.clear();
        NodeSchedule* row = head->node(machine_);
        // When this test fails should_run stays empty, and doSwitch() then tries to stop every
        // running step.
        if (row && head->timeSlices() > 0) {
            const int k = head->currentSliceAtUs(nowUs());
            for (int cpu = 0; cpu < head->cpuCount(machine_); ++cpu) {
                TimeSlice* slice = nullptr;
                // A CPU whose slice cannot be obtained is skipped and adds no step.
                if (head->getTimeSlice(machine_, k, slice, cpu) != 0 || !slice) continue;
                if (slice->step.length() > 0) {
                    dprintfx(D_FULLDEBUG, "%s: Step %s running on cpu %d\n", __PRETTY_FUNCTION__, slice->step.c_str(),
                             cpu);
                    // A step may hold several CPUs in the same slice, yet it must be stopped or
                    // resumed as one, so its id is listed once.
                    if (std::find(should_run.begin(), should_run.end(), slice->step) == should_run.end())
                        should_run.push_back(slice->step);
                }
                // The loop owns the slice it was given; the id was copied into should_run before
                // this.
                delete slice;
            }
        }
        // The ids no longer depend on the matrix, so it is released before signals are sent.
        head->rel_ref("Gee::switchContext");
        doSwitch(should_run);
    }
}

// Brings the running list in line with the slice: first it stops what has no CPU, then it resumes
// what has one. With A and B running and B and C wanted, A is stopped and removed, B is left
// alone, and C is resumed and added.
void Gee::doSwitch(const std::vector<String>& should_run) {
    std::lock_guard<RankedMutex> g(step_list_);
    int vacated = 0;
    for (auto it = running_.begin(); it != running_.end();) {
        // A copy of the pointer, so the step stays valid after its list entry is erased.
        std::shared_ptr<GeeStep> step = *it;
        if (std::find(should_run.begin(), should_run.end(), step->id()) != should_run.end()) {
            dprintfx(D_FULLDEBUG, "Step %s will continue running\n", step->id().c_str());
            ++it;
            continue;
        }
        int rc = step->stop();
        dprintfx(D_FULLDEBUG, "Gee: stop of step %s: %s (%d)\n", step->id().c_str(), explain(rc), rc);
        if (rc == 0) {
            it = running_.erase(it);
            continue;
        }
        // A step that can never be stopped is vacated but stays in the running list. One that
        // merely failed this time (any other code) also stays, but does not hold back the resumes
        // below.
        if (rc == 1 || rc == 2) {
            step->vacate();
            ++vacated;
        }
        ++it;
    }
    // Nothing is resumed in this switch, because the vacated steps may still occupy the CPUs that
    // the new steps would get.
    if (vacated > 0) {
        dprintfx(D_ALWAYS, "The following %d step(s) could not be suspended\n", static_cast<int>(running_.size()));
        for (const auto& s : running_) dprintfx(D_ALWAYS | D_NOHEADER, "\t%s\n", s->id().c_str());
        return;
    }
    for (const String& id : should_run) {
        std::shared_ptr<GeeStep> step = locate(id);
        if (!step) {
            dprintfx(D_FULLDEBUG, "Step %s has not arrived\n", id.c_str());
            // A step that arrives later gets its turn through the switch posted by newStep().
            continue;
        }
        // Steps that kept running from the previous slice need no second SIGCONT.
        if (std::find(running_.begin(), running_.end(), step) != running_.end()) continue;
        // Only a successful resume enters the running list. After a temporary failure the step
        // stays out and is tried again at the next switch whose slice names it.
        int rc = step->resume();
        dprintfx(D_FULLDEBUG, "Gee: resume of step %s: %s (%d)\n", step->id().c_str(), explain(rc), rc);
        if (rc == 0)
            running_.push_back(step);
        else if (rc == 1 || rc == 2)
            step->vacate();
    }
}
