// Outbound machine queues: the shared pool of sender threads, connections
// and their reuse, retries with back-off, withdrawal, blocking, the
// synchronous and local modes, and the registry of queues per destination.
#include "trans/MachineQueue.h"

#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <vector>

#include "log/Debug.h"
#include "net/Auth.h"
#include "net/Socket.h"
#include "net/TransactionCodes.h"
#include "records/Machine.h"
#include "thread/Clock.h"
#include "thread/Event.h"
#include "thread/Thread.h"
#include "trans/TransActionCounter.h"
#include "xdr/FileDesc.h"
#include "xdr/WqStream.h"

namespace {

// How long a quiet key stays with its lane.
constexpr int64_t kKeyStickNs = 2'000'000'000;
// Transactions that could go, waiting while every lane is busy, before
// another lane is opened.
constexpr int kBacklogForLane = 4;

std::atomic<int> g_backoff_initial_ms{1000};
std::atomic<int> g_backoff_max_ms{60000};
std::atomic<int> g_idle_ms{5000};
std::atomic<int> g_connect_timeout_ms{10000};
std::atomic<bool> g_synchronous{false};
std::atomic<bool> g_keep_idle_sync{false};

// The synchronous queues with a destination, for closeIdleConnections.
std::mutex& sync_queues_mutex() {
    static auto* m = new std::mutex;
    return *m;
}
std::vector<MachineQueue*>& sync_queues() {
    static auto* v = new std::vector<MachineQueue*>;
    return *v;
}

// This process's id, kept across fork without a system call per use.
std::atomic<pid_t> g_pid{0};
pid_t this_pid() {
    static const bool hooked = [] {
        g_pid.store(::getpid());
        ::pthread_atfork(nullptr, nullptr, [] { g_pid.store(::getpid()); });
        return true;
    }();
    (void)hooked;
    return g_pid.load(std::memory_order_relaxed);
}
std::atomic<MachineQueue::Opener> g_opener{nullptr};

// The queue the pool thread running here serves (a release from one of its
// hooks leaves the queue's end to this thread).
thread_local MachineQueue* t_serving = nullptr;

std::mutex g_local_address_mutex;
String& local_address() {
    static String* a = new String;
    return *a;
}

String get_local_address() {
    std::lock_guard<std::mutex> g(g_local_address_mutex);
    return local_address();
}

// Takes the run control for a hook of system code on the sending thread and
// gives it back when done (only when it was taken here).
class HookControl {
public:
    HookControl() : taken_(Thread::gainControl() != 0) {}
    ~HookControl() {
        if (taken_) Thread::loseControl();
    }
    HookControl(const HookControl&) = delete;
    HookControl& operator=(const HookControl&) = delete;

private:
    bool taken_;
};

// The address to reach `host` at: a configured machine's own address (so
// that several machines on one host are told apart), else the name itself
// for the resolver.
bool resolve_host(const String& host, WqMachine* m, String& out) {
    WqMachine* mach = m ? m : Machine::find_machine(host.c_str());
    String dotted;
    if (mach && mach->get_host_entry(dotted) && !dotted.empty()) {
        out = dotted;
        return true;
    }
    out = host;
    return !host.empty();
}

// ---- registry -------------------------------------------------------------------

struct Registry {
    std::mutex m;
    std::map<String, MachineQueue*> queues;
};

Registry& registry() {
    static Registry* r = new Registry;  // never destroyed: threads may outlive exit
    return *r;
}

String target_key(const char* host, int port, SocketType type) {
    String h(host);
    h.toLower();
    return String::format("port %d %d %s", port, static_cast<int>(type), h.c_str());
}

String path_key(const char* path, SocketType type) {
    return String::format("path %d %s", static_cast<int>(type), path);
}

}  // namespace

// ---- the pool of sender threads ------------------------------------------------------

// The threads that send for every queue of the process. A queue with
// something to do waits in `ready_` (once at most: its in_pool_); a free
// thread takes it and serves it once, then takes the next, so the queues
// take turns. A thread is made when a queue waits and none is free, up to
// the bound; above kKeep, one that has had nothing to do for kIdleSeconds
// ends. Never destroyed: threads may still wait while the process exits.
class SenderPool {
public:
    static SenderPool& instance() {
        static const bool hooked = [] {
            // A child of fork has none of the threads: it makes a pool of
            // its own when it first sends (the old one's lock may be held).
            ::pthread_atfork(nullptr, nullptr, [] {
                SenderPool* old = current().load(std::memory_order_relaxed);
                if (old) bound_after_fork().store(old->max_, std::memory_order_relaxed);
                current().store(nullptr, std::memory_order_relaxed);
            });
            return true;
        }();
        (void)hooked;
        SenderPool* p = current().load(std::memory_order_acquire);
        if (!p) {
            auto* fresh = new SenderPool;
            fresh->max_ = bound_after_fork().load(std::memory_order_relaxed);
            if (current().compare_exchange_strong(p, fresh, std::memory_order_acq_rel))
                p = fresh;
            else
                delete fresh;
        }
        return *p;
    }

    // Called with q's lock held (a queue's lock comes before the pool's).
    // `returning`: by a pool thread that is about to take the next queue
    // itself, so no other thread need wake for this one.
    void schedule(MachineQueue* q, bool returning) {
        std::lock_guard<std::mutex> g(m_);
        ready_.push_back(q);
        if (returning) return;
        if (static_cast<int>(ready_.size()) > idle_ && threads_ < max_) {
            ++threads_;
            try {
                std::thread([this] { loop(); }).detach();
            } catch (const std::system_error& e) {
                --threads_;
                dprintfx(D_ALWAYS, "MachineQueue: cannot start a sender thread (%s); %d send\n", e.what(), threads_);
            }
        }
        cv_.notify_one();
    }

    // Takes q out of the waiting ones; false when a thread has taken it
    // already (it serves q soon).
    bool unschedule(MachineQueue* q) {
        std::lock_guard<std::mutex> g(m_);
        for (auto it = ready_.begin(); it != ready_.end(); ++it) {
            if (*it == q) {
                ready_.erase(it);
                return true;
            }
        }
        return false;
    }

    void setMax(int n) {
        std::lock_guard<std::mutex> g(m_);
        max_ = n;
        cv_.notify_all();  // threads above the bound end as they come free
    }

    int threads() {
        std::lock_guard<std::mutex> g(m_);
        return threads_;
    }

private:
    // Never destroyed: threads may still wait while the process exits.
    static std::atomic<SenderPool*>& current() {
        static auto* p = new std::atomic<SenderPool*>{nullptr};
        return *p;
    }
    static std::atomic<int>& bound_after_fork() {
        static auto* b = new std::atomic<int>{64};
        return *b;
    }

    static constexpr int kKeep = 4;
    static constexpr int kIdleSeconds = 30;

    void loop() {
        std::unique_lock<std::mutex> lk(m_);
        for (;;) {
            while (ready_.empty() || threads_ > max_) {
                if (threads_ > max_) {
                    // What it would have taken next goes to another thread.
                    --threads_;
                    if (!ready_.empty()) cv_.notify_one();
                    return;
                }
                ++idle_;
                const bool got = cv_.wait_for(lk, std::chrono::seconds(kIdleSeconds),
                                              [this] { return !ready_.empty() || threads_ > max_; });
                --idle_;
                if (!got && threads_ > kKeep) {
                    --threads_;
                    return;
                }
            }
            MachineQueue* q = ready_.front();
            ready_.pop_front();
            lk.unlock();
            q->serve();
            // The next queue starts as a new thread would.
            if (Thread::hasControl()) Thread::loseControl();
            lk.lock();
        }
    }

    std::mutex m_;
    std::condition_variable cv_;
    std::deque<MachineQueue*> ready_;
    int threads_ = 0;
    int idle_ = 0;  // threads waiting for a queue
    int max_ = 64;
};

// ---- settings ---------------------------------------------------------------------

void MachineQueue::setRetryBackoff(int initial_ms, int max_ms) {
    if (initial_ms < 1) initial_ms = 1;
    if (max_ms < initial_ms) max_ms = initial_ms;
    g_backoff_initial_ms.store(initial_ms);
    g_backoff_max_ms.store(max_ms);
}

void MachineQueue::setIdleTime(int ms) {
    g_idle_ms.store(ms < 0 ? 0 : ms);
}

void MachineQueue::setConnectTimeout(int ms) {
    g_connect_timeout_ms.store(ms < 1 ? 1 : ms);
}

void MachineQueue::setSynchronous(bool on) {
    g_synchronous.store(on);
}

bool MachineQueue::synchronous() {
    return g_synchronous.load();
}

void MachineQueue::setKeepIdleSynchronous(bool on) {
    g_keep_idle_sync.store(on);
}

void MachineQueue::closeIdleConnections() {
    std::vector<MachineQueue*> gone;
    {
        std::lock_guard<std::mutex> g(sync_queues_mutex());
        for (MachineQueue* q : sync_queues())
            if (q->closeIfIdle()) gone.push_back(q);
    }
    for (MachineQueue* q : gone) delete q;
}

void MachineQueue::setOpener(Opener fn) {
    g_opener.store(fn);
}

void MachineQueue::setSenderThreads(int n) {
    SenderPool::instance().setMax(n < 1 ? 1 : n > 256 ? 256 : n);
}

int MachineQueue::senderThreads() {
    return SenderPool::instance().threads();
}

void MachineQueue::setLocalAddress(const String& address) {
    std::lock_guard<std::mutex> g(g_local_address_mutex);
    local_address() = address;
}

void MachineQueue::setFailureHook(FailureHook hook) {
    std::lock_guard<std::mutex> g(m_);
    if (!failure_hook_) failure_hook_ = hook;
}

void MachineQueue::setConnector(Connector fn) {
    std::lock_guard<std::mutex> g(m_);
    if (!connector_) connector_ = std::move(fn);
}

void MachineQueue::setBackoff(int initial_ms, int max_ms) {
    if (initial_ms < 1) initial_ms = 1;
    if (max_ms < initial_ms) max_ms = initial_ms;
    std::lock_guard<std::mutex> g(m_);
    backoff_initial_ms_ = initial_ms;
    backoff_max_ms_ = max_ms;
}

void MachineQueue::setLanes(int n) {
    if (n < 1) n = 1;
    if (n > kMaxLanes) n = kMaxLanes;
    std::lock_guard<std::mutex> g(m_);
    if (n > max_lanes_) max_lanes_ = n;
    maybeAddLane_locked();
    poke_locked();
}

int MachineQueue::lanes() const {
    std::lock_guard<std::mutex> g(m_);
    return max_lanes_;
}

// ---- construction and references ----------------------------------------------------

MachineQueue::MachineQueue(const char* path, SocketType type)
    : kind_(UNIX_PATH), path_(path ? path : ""), type_(type), sync_(g_synchronous.load()) {
    init_common();
}

MachineQueue::MachineQueue(const char* host, int port, SocketType type)
    : kind_(HOST_PORT), host_(host ? host : ""), port_(port), type_(type), sync_(g_synchronous.load()) {
    init_common();
}

MachineQueue::MachineQueue(LocalTag, const char* name)
    : kind_(LOCAL_QUEUE), path_(name ? name : ""), type_(WQ_STREAM_SOCKET), sync_(g_synchronous.load()) {
    init_common();
}

void MachineQueue::init_common() {
    backoff_initial_ms_ = g_backoff_initial_ms.load();
    backoff_max_ms_ = g_backoff_max_ms.load();
    idle_ms_ = g_idle_ms.load();
    connect_timeout_ms_ = g_connect_timeout_ms.load();
    if (sync_ && kind_ != LOCAL_QUEUE) {
        std::lock_guard<std::mutex> g(sync_queues_mutex());
        sync_queues().push_back(this);
    }
    int n = refs_.up();
    dprintfx(D_LOCKING, "%s: Machine Queue %s reference count incremented to %d\n", __PRETTY_FUNCTION__,
             destination().c_str(), n);
    initQueue();
}

void MachineQueue::initQueue() {
    std::lock_guard<std::mutex> g(m_);
    if (lanes_.empty()) addLane_locked();
}

MachineQueue::Lane* MachineQueue::addLane_locked() {
    auto lane = std::make_unique<Lane>();
    lane->eot = new EOTCmd(type_);
    lane->eot->get_ref(nullptr);
    dprintfx(D_LOCKING, "%s: Transaction reference count incremented to %d\n", __PRETTY_FUNCTION__,
             lane->eot->display_ref());
    Lane* l = lane.get();
    l->index = static_cast<int>(lanes_.size());
    lanes_.push_back(std::move(lane));
    if (!first_lane_) first_lane_ = l;
    return l;
}

void MachineQueue::maybeAddLane_locked() {
    // A new lane only when work waits and no lane is free to take it.
    if (sync_ || stopping_ || lanes_.empty() || static_cast<int>(lanes_.size()) >= max_lanes_) return;
    if (q_.empty() || blocked_) return;
    for (const auto& lane : lanes_)
        if (!lane->busy) return;
    int could = 0;
    findNext_locked(nullptr, Clock::now_ns(), kBacklogForLane, &could);
    if (could < kBacklogForLane) return;
    addLane_locked();
}

MachineQueue::~MachineQueue() {
    if (sync_ && kind_ != LOCAL_QUEUE) {
        std::lock_guard<std::mutex> g(sync_queues_mutex());
        auto& v = sync_queues();
        v.erase(std::remove(v.begin(), v.end(), this), v.end());
    }
    // What is still queued leaves with the queue: every entry is told.
    std::deque<Entry> left;
    {
        std::lock_guard<std::mutex> g(m_);
        left.swap(q_);
    }
    for (Entry& e : left) release(e, false);
    for (auto& lane : lanes_) {
        if (lane->conn) closeConnection(*lane, false);
        if (lane->eot) {
            dprintfx(D_LOCKING, "%s: Transaction reference count decremented to %d\n", __PRETTY_FUNCTION__,
                     lane->eot->display_ref() - 1);
            lane->eot->rel_ref(nullptr);
            lane->eot = nullptr;
        }
    }
    wake_timer_.cancel();
}

int MachineQueue::get_ref(const char* label) {
    int n = refs_.up();
    dprintfx(D_LOCKING, "%s: Machine Queue %s reference count incremented to %d\n", label ? label : __PRETTY_FUNCTION__,
             destination().c_str(), n);
    return n;
}

int MachineQueue::rel_ref(const char* label) {
    // The name is copied first: once the count is down another holder may
    // end the queue.
    bool trace = dprintf_flag_is_set(D_LOCKING);
    String dest = trace ? destination() : String();
    int n = refs_.down("a machine queue");
    if (trace)
        dprintfx(D_LOCKING, "%s: Machine Queue %s reference count decremented to %d\n",
                 label ? label : __PRETTY_FUNCTION__, dest.c_str(), n);
    if (n == 0) end();
    return n;
}

int MachineQueue::refCount() const {
    return refs_.value();
}

void MachineQueue::end() {
    std::unique_lock<std::mutex> lk(m_);
    stopping_ = true;
    if (in_pool_ && SenderPool::instance().unschedule(this)) in_pool_ = false;
    if (sync_) {
        if (running_sync_) {
            // Released from a hook inside a synchronous send: the sending
            // call deletes the queue when it returns.
            self_delete_ = true;
            return;
        }
        lk.unlock();
        closeAll();
        delete this;
        return;
    }
    if (t_serving == this) {
        // Released from a hook on a sender of this queue: the last of its
        // senders ends it once the exchanges under way are over.
        self_delete_ = true;
        return;
    }
    if (!quiet_locked()) {
        lk.unlock();
        bool had = Thread::loseControl() != 0;
        lk.lock();
        quiet_cv_.wait(lk, [this] { return quiet_locked(); });
        lk.unlock();
        if (had) Thread::gainControl();
    } else {
        lk.unlock();
    }
    closeAll();
    delete this;
}

void MachineQueue::closeAll() {
    // Nothing of the pool touches the queue any more.
    for (auto& lane : lanes_)
        if (lane->conn) closeConnection(*lane, true);
}

String MachineQueue::destination() const {
    switch (kind_) {
        case UNIX_PATH:
            return String("path ") + path_;
        case HOST_PORT:
            return String::format("port %d", port_);
        default:
            return String("local ") + path_;
    }
}

// ---- queueing ------------------------------------------------------------------------

void MachineQueue::WakeEvent::post_ready() {
    std::lock_guard<std::mutex> g(q_->m_);
    q_->timer_at_ns_ = 0;
    q_->poke_locked();
}

void MachineQueue::poke_locked(bool returning) {
    if (sync_ || stopping_ || in_pool_) return;
    maybeAddLane_locked();
    const int64_t now = Clock::now_ns();
    std::deque<Entry>::iterator it;
    const bool work = !blocked_ && !q_.empty() && now >= retry_at_ns_ && pick_locked(now, &it);
    if (work || idleLane_locked(now)) {
        in_pool_ = true;
        SenderPool::instance().schedule(this, returning);
        return;
    }
    // Nothing now: the timer brings a sender back when the back-off ends
    // or an open connection has been idle long enough.
    int64_t deadline = 0;
    if (!blocked_ && !q_.empty() && retry_at_ns_ > now) deadline = retry_at_ns_;
    for (const auto& lane : lanes_) {
        if (lane->busy || !lane->conn_open) continue;
        int64_t idle_end = lane->idle_since_ns + static_cast<int64_t>(idle_ms_) * 1'000'000;
        if (!deadline || idle_end < deadline) deadline = idle_end;
    }
    if (deadline) armTimer_locked(deadline, now);
}

void MachineQueue::armTimer_locked(int64_t deadline, int64_t now) {
    // One timer serves every lane: it is moved only to an earlier time, and
    // each lane that wakes arms it again for what it still waits for.
    // It is armed again even then, as every wait did before there were
    // lanes: the timer's lock orders this lane's reading of the clock before
    // whatever the clock's owner does next.
    if (timer_at_ns_ > now && timer_at_ns_ < deadline) deadline = timer_at_ns_;
    timer_at_ns_ = deadline;
    int64_t ms = (deadline - now + 999'999) / 1'000'000;
    wake_timer_.enable(ms < 1 ? 1 : static_cast<int>(ms > 1'000'000'000 ? 1'000'000'000 : ms), &wake_event_);
}

int MachineQueue::enQueue(OutboundTransAction* t, WqMachine* m) {
    if (!t) return 0;
    bool refuse;
    {
        std::lock_guard<std::mutex> g(m_);
        refuse = stopping_;
    }
    if (refuse) {
        dprintfx(D_ALWAYS, "MachineQueue %s: transaction %s refused: the queue is ending\n", destination().c_str(),
                 wq::trans_code_label(t->code()));
        wq::drop_unsent(t);
        return 0;
    }
    t->get_ref(nullptr);
    t->setQueueMachine(m);
    t->enqueued(this);
    String key = t->orderKey();
    bool run_now = false;
    {
        std::lock_guard<std::mutex> g(m_);
        q_.push_back(Entry{t, m, 0, std::move(key)});
        if (sync_)
            run_now = !running_sync_;
        else
            poke_locked();
    }
    if (run_now) runPending();
    return 1;
}

int MachineQueue::cancel(OutboundTransAction* t) {
    if (!t) return 0;
    Entry found;
    bool have = false;
    {
        std::lock_guard<std::mutex> g(m_);
        for (auto it = q_.begin(); it != q_.end(); ++it) {
            if (it->t == t) {
                found = *it;
                q_.erase(it);
                have = true;
                break;
            }
        }
        if (!have)
            for (auto& lane : lanes_)
                if (lane->in_flight == t) t->markPurged();
        if (have && q_.empty() && !in_flight_count_) idle_cv_.notify_all();
        // What waited behind it may go now.
        if (have && lanes_.size() > 1) wake_locked();
    }
    if (!have) return 0;
    release(found, true);
    return 1;
}

int MachineQueue::purge() {
    std::deque<Entry> taken;
    {
        std::lock_guard<std::mutex> g(m_);
        taken.swap(q_);
        for (auto& lane : lanes_)
            if (lane->in_flight) lane->in_flight->markPurged();
        if (!in_flight_count_) idle_cv_.notify_all();
    }
    for (Entry& e : taken) release(e, true);
    if (!taken.empty())
        dprintfx(D_FULLDEBUG, "MachineQueue %s: %d transactions purged\n", destination().c_str(),
                 static_cast<int>(taken.size()));
    return static_cast<int>(taken.size());
}

void MachineQueue::block() {
    std::lock_guard<std::mutex> g(m_);
    blocked_ = true;
}

void MachineQueue::unblock() {
    bool run_now = false;
    {
        std::lock_guard<std::mutex> g(m_);
        blocked_ = false;
        if (sync_)
            run_now = !running_sync_;
        else
            poke_locked();
    }
    if (run_now) runPending();
}

bool MachineQueue::blocked() const {
    std::lock_guard<std::mutex> g(m_);
    return blocked_;
}

int MachineQueue::queued() const {
    std::lock_guard<std::mutex> g(m_);
    return static_cast<int>(q_.size());
}

void MachineQueue::release(Entry& e, bool withdrawn) {
    HookControl control;
    if (withdrawn) e.t->cancel();
    e.t->dequeued();
    e.t->rel_ref(nullptr);
}

int64_t MachineQueue::backoffNs(int failures) const {
    int64_t ms = backoff_initial_ms_;
    for (int i = 1; i < failures && ms < backoff_max_ms_; ++i) ms *= 2;
    if (ms > backoff_max_ms_) ms = backoff_max_ms_;
    return ms * 1'000'000;
}

// ---- choosing what goes next ---------------------------------------------------------

bool MachineQueue::keyInFlight_locked(const String& key) const {
    for (const auto& lane : lanes_)
        if (lane->in_flight && lane->key == key) return true;
    return false;
}

bool MachineQueue::keyFitsLane_locked(const String& key, const Lane* lane, int64_t now) const {
    if (lanes_.size() < 2) return true;
    auto it = key_lanes_.find(key);
    if (it == key_lanes_.end() || now - it->second.last_ns > kKeyStickNs) return true;
    return lane && it->second.lane == lane->index;
}

std::deque<MachineQueue::Entry>::iterator MachineQueue::findNext_locked(const Lane* lane, int64_t now, int limit,
                                                                        int* count) {
    if (count) *count = 0;
    if (barrier_in_flight_) return q_.end();
    // Only so far down the queue: past that, what waits behind keys in
    // flight waits a little longer.
    constexpr int kLookAhead = 64;
    int looked = 0;
    for (auto it = q_.begin(); it != q_.end() && looked < kLookAhead; ++it, ++looked) {
        if (it->key.empty()) {
            // Sent alone: nothing in flight, nothing before it.
            if (looked != 0 || in_flight_count_ != 0) return q_.end();
            if (count) *count = 1;
            return lane ? it : q_.end();
        }
        bool go = !keyInFlight_locked(it->key) && keyFitsLane_locked(it->key, lane, now);
        for (auto before = q_.begin(); go && before != it; ++before)
            if (before->key == it->key) go = false;
        if (!go) continue;
        if (lane) return it;
        if (++*count >= limit) break;
    }
    return q_.end();
}

MachineQueue::Lane* MachineQueue::pick_locked(int64_t now, std::deque<Entry>::iterator* it) {
    // The first free lane that may send something: a key another lane
    // keeps is not sent from this one, and any other goes on the earliest
    // free lane, so that a light traffic stays on one connection.
    for (const auto& lane : lanes_) {
        if (lane->busy) continue;
        auto found = findNext_locked(lane.get(), now);
        if (found != q_.end()) {
            *it = found;
            return lane.get();
        }
    }
    return nullptr;
}

MachineQueue::Lane* MachineQueue::idleLane_locked(int64_t now) {
    for (const auto& lane : lanes_)
        if (!lane->busy && lane->conn_open && now >= lane->idle_since_ns + static_cast<int64_t>(idle_ms_) * 1'000'000)
            return lane.get();
    return nullptr;
}

bool MachineQueue::takeNext_locked(Lane& lane, Entry& e) {
    // The time only matters for where keys went, with several lanes.
    const int64_t now = lanes_.size() > 1 ? Clock::now_ns() : 0;
    auto it = findNext_locked(&lane, now);
    if (it == q_.end()) return false;
    takeAt_locked(lane, it, e, now);
    return true;
}

void MachineQueue::takeAt_locked(Lane& lane, std::deque<Entry>::iterator it, Entry& e, int64_t now) {
    e = std::move(*it);
    q_.erase(it);
    lane.in_flight = e.t;
    lane.key = e.key;
    ++in_flight_count_;
    if (e.key.empty()) {
        barrier_in_flight_ = true;
    } else if (lanes_.size() > 1) {
        if (key_lanes_.size() > 8192) {
            for (auto k = key_lanes_.begin(); k != key_lanes_.end();)
                k = now - k->second.last_ns > kKeyStickNs ? key_lanes_.erase(k) : std::next(k);
        }
        key_lanes_[e.key] = KeyLane{lane.index, now};
    }
}

void MachineQueue::leaveFlight_locked(Lane& lane) {
    if (!lane.in_flight) return;
    lane.in_flight = nullptr;
    if (lane.key.empty()) barrier_in_flight_ = false;
    auto k = lane.key.empty() ? key_lanes_.end() : key_lanes_.find(lane.key);
    if (k != key_lanes_.end()) k->second.last_ns = Clock::now_ns();
    lane.key = String();
    --in_flight_count_;
    // What waited behind this exchange's key may go now (a lone lane looks
    // at the queue again by itself).
    if (lanes_.size() > 1) wake_locked();
    if (q_.empty() && !in_flight_count_) idle_cv_.notify_all();
}

// ---- the sending threads -------------------------------------------------------------

void MachineQueue::serve() {
    MachineQueue* const outer = t_serving;
    t_serving = this;
    std::unique_lock<std::mutex> lk(m_);
    in_pool_ = false;
    if (!stopping_) {
        ++active_;
        const int64_t now = Clock::now_ns();
        Entry e;
        Lane* lane = nullptr;
        bool close = false;
        std::deque<Entry>::iterator it;
        if (!blocked_ && !q_.empty() && now >= retry_at_ns_ && (lane = pick_locked(now, &it)) != nullptr) {
            takeAt_locked(*lane, it, e, lanes_.size() > 1 ? now : 0);
        } else if ((lane = idleLane_locked(now)) != nullptr) {
            close = true;
        }
        if (lane) {
            lane->busy = true;
            // Another sender may take what else may go, on another lane.
            poke_locked();
            lk.unlock();
            if (close)
                closeConnection(*lane, true);
            else
                exchange(*lane, std::move(e));
            lk.lock();
            lane->busy = false;
        }
        --active_;
    }
    if (stopping_) {
        if (quiet_locked()) {
            if (self_delete_) {
                lk.unlock();
                t_serving = outer;
                closeAll();
                delete this;
                return;
            }
            quiet_cv_.notify_all();
        }
    } else {
        poke_locked(true);
    }
    lk.unlock();
    t_serving = outer;
}

void MachineQueue::runPending() {
    {
        std::lock_guard<std::mutex> g(m_);
        if (running_sync_) return;
        running_sync_ = true;
    }
    Lane& lane = *first_lane_;
    // Only the thread that set running_sync_ touches the connection.
    for (;;) {
        Entry e;
        bool have = false, close = false;
        {
            std::lock_guard<std::mutex> g(m_);
            if (!stopping_ && !self_delete_ && !blocked_ && Clock::now_ns() >= retry_at_ns_ &&
                takeNext_locked(lane, e)) {
                have = true;
            } else {
                // No thread watches an idle connection: it ends with the
                // work unless closeIdleConnections is there to end it.
                close = stopping_ || self_delete_ || (q_.empty() && !(g_keep_idle_sync.load() && idle_ms_ > 0));
            }
        }
        if (have) {
            exchange(lane, std::move(e));
            continue;
        }
        if (close && lane.conn) closeConnection(lane, true);
        bool gone;
        {
            std::lock_guard<std::mutex> g(m_);
            // What arrived while the connection closed is sent now.
            if (!stopping_ && !self_delete_ && !blocked_ && !q_.empty() && Clock::now_ns() >= retry_at_ns_) continue;
            running_sync_ = false;
            gone = self_delete_;
            if (q_.empty() && !in_flight_count_) idle_cv_.notify_all();
        }
        if (gone) delete this;
        return;
    }
}

void MachineQueue::exchange(Lane& lane, Entry e) {
    if (kind_ != LOCAL_QUEUE && e.t->purged()) {
        // Withdrawn while it was being taken off the queue: not sent.
        release(e, true);
        std::lock_guard<std::mutex> g(m_);
        leaveFlight_locked(lane);
        return;
    }
    int ok = kind_ == LOCAL_QUEUE ? runLocal(e) : attempt(lane, e);
    finish(lane, e, ok != 0);
}

int MachineQueue::runLocal(Entry& e) {
    OutboundTransAction* t = e.t;
    {
        HookControl control;
        t->start();
    }
    t->setStream(nullptr);
    t->setStatus(1);
    bool had = Thread::hasControl();
    t->set_thread_control();
    t->log_trans_start();
    t->do_command();
    t->log_trans_end();
    if (had)
        Thread::gainControl();
    else
        Thread::loseControl();
    // A local transaction is never sent again, whatever its status.
    return 1;
}

int MachineQueue::attempt(Lane& lane, Entry& e) {
    OutboundTransAction* t = e.t;
    {
        HookControl control;
        t->start();
    }
    WqMachine* cm = counterMachine(e);
    if (!ensureConnection(lane, cm)) return 0;
    TransActionCounter* counter = TransActionCounter::of(cm);
    if (counter) counter->incrData(TransActionCounter::OUT_TRANSACTIONS);
    int status = t->executeCommand(lane.conn);
    if (!status) {
        if (counter) counter->incrData(TransActionCounter::FAILED_OUT_TRANSACTIONS);
        dprintfx(D_FULLDEBUG, "MachineQueue %s: transaction %s failed\n", destination().c_str(),
                 wq::trans_code_label(t->code()));
        closeConnection(lane, false);
    }
    return status;
}

void MachineQueue::finish(Lane& lane, Entry& e, bool ok) {
    OutboundTransAction* t = e.t;
    if (ok) {
        {
            std::lock_guard<std::mutex> g(m_);
            queue_failures_ = 0;
            retry_at_ns_ = 0;
            lane.idle_since_ns = Clock::now_ns();
        }
        release(e, false);
    } else {
        ++e.failures;
        bool resend = false;
        bool withdrawn = t->purged();
        if (!withdrawn) {
            HookControl control;
            resend = t->reInit(e.failures) != 0;
            // A purge while reInit ran still wins.
            withdrawn = t->purged();
            if (resend && !withdrawn) t->requeue();
        }
        resend = resend && !withdrawn;
        FailureHook hook = nullptr;
        int64_t failingNs = 0;
        // Read before it goes back: once queued, a purge may free it.
        const int code = t->code();
        const int failures = e.failures;
        {
            std::lock_guard<std::mutex> g(m_);
            const int64_t now = Clock::now_ns();
            if (queue_failures_++ == 0) first_failure_ns_ = now;
            failingNs = now - first_failure_ns_;
            hook = failure_hook_;
            retry_at_ns_ = now + backoffNs(queue_failures_);
            // Back at the head: ahead of everything of its key, which waited
            // while it was in flight.
            if (resend) q_.push_front(e);
        }
        if (hook) {
            HookControl control;
            hook(host_, static_cast<int>(failingNs / 1000000000LL));
        }
        if (resend)
            dprintfx(D_FULLDEBUG, "MachineQueue %s: transaction %s requeued after %d failures\n", destination().c_str(),
                     wq::trans_code_label(code), failures);
        else
            release(e, withdrawn);
    }
    std::lock_guard<std::mutex> g(m_);
    leaveFlight_locked(lane);
}

int MachineQueue::drain(int timeout_ms) {
    using namespace std::chrono;
    auto deadline = steady_clock::now() + milliseconds(timeout_ms < 0 ? 0 : timeout_ms);
    if (!sync_) {
        bool had = Thread::loseControl() != 0;
        std::unique_lock<std::mutex> lk(m_);
        auto done = [this] { return (q_.empty() && !in_flight_count_) || blocked_; };
        bool ok;
        if (timeout_ms < 0) {
            idle_cv_.wait(lk, done);
            ok = true;
        } else {
            ok = idle_cv_.wait_until(lk, deadline, done);
        }
        ok = ok && q_.empty() && !in_flight_count_;
        lk.unlock();
        if (had) Thread::gainControl();
        return ok ? 1 : 0;
    }
    for (;;) {
        runPending();
        int64_t wait_ns;
        {
            std::lock_guard<std::mutex> g(m_);
            if (q_.empty() && !in_flight_count_) return 1;
            if (blocked_ || stopping_) return 0;
            wait_ns = retry_at_ns_ - Clock::now_ns();
        }
        if (timeout_ms >= 0 && steady_clock::now() >= deadline) return 0;
        if (wait_ns > 0) {
            // Waits out the back-off through the timer, so a test clock moves it.
            Event ev;
            Timer timer;
            int64_t ms = (wait_ns + 999'999) / 1'000'000;
            if (timeout_ms >= 0) {
                int64_t left = duration_cast<milliseconds>(deadline - steady_clock::now()).count();
                if (left < ms) ms = left < 1 ? 1 : left;
            }
            timer.enable(static_cast<int>(ms < 1 ? 1 : ms), &ev);
            ev.wait();
        }
    }
}

// ---- connections -------------------------------------------------------------------

bool MachineQueue::connectionStale(const Lane& lane) const {
    if (!lane.conn || type_ == WQ_DATAGRAM_SOCKET) return false;
    // Between transactions nothing should arrive: readable means the peer
    // closed (or sent what nobody asked for).
    pollfd p{lane.conn->get_fd(), POLLIN, 0};
    int r = ::poll(&p, 1, 0);
    return r != 0;
}

bool MachineQueue::idleExpired_locked(const Lane& lane, int64_t now) const {
    return idle_ms_ <= 0 || now - lane.idle_since_ns >= static_cast<int64_t>(idle_ms_) * 1'000'000;
}

bool MachineQueue::closeIfIdle() {
    Lane* lane = first_lane_;
    {
        std::lock_guard<std::mutex> g(m_);
        if (!lane || running_sync_ || stopping_ || self_delete_ || !lane->conn_open || !q_.empty() ||
            !idleExpired_locked(*lane, Clock::now_ns()))
            return false;
        // Only the thread that set running_sync_ touches the connection.
        running_sync_ = true;
    }
    closeConnection(*lane, true);
    std::lock_guard<std::mutex> g(m_);
    // Released meanwhile: the caller ends it, and nobody else enters.
    if (self_delete_) return true;
    running_sync_ = false;
    return false;
}

int MachineQueue::ensureConnection(Lane& lane, WqMachine* m) {
    // The parent's connection is the parent's: a child of fork neither
    // writes on it nor ends it.
    if (lane.conn && lane.conn_pid != this_pid()) closeConnection(lane, false);
    if (lane.conn && sync_) {
        bool expired;
        {
            std::lock_guard<std::mutex> g(m_);
            expired = idleExpired_locked(lane, Clock::now_ns());
        }
        if (expired) closeConnection(lane, true);
    }
    if (lane.conn && connectionStale(lane)) closeConnection(lane, false);
    if (lane.conn) return 1;
    TransActionCounter* counter = TransActionCounter::of(m);
    if (counter) counter->incrData(TransActionCounter::CONNECTIONS);
    Connector connector;
    {
        std::lock_guard<std::mutex> g(m_);
        connector = connector_;
    }
    // The framework's sockets give the run control up while they wait.
    FileDesc* fd = openSocket(connector);
    if (!fd) {
        if (counter) counter->incrData(TransActionCounter::FAILED_CONNECTIONS);
        return 0;
    }
    auto* s = new WqStream(fd);
    if (type_ == WQ_DATAGRAM_SOCKET) {
        s->set_datagram(true);
    } else if (connector && kind_ == HOST_PORT) {
        s->encode();  // the connector's connection is proved already
    } else {
        Opener open = g_opener.load();
        if (!open) open = wq::auth_client_open;
        s->encode();
        int accepted = open(*s, kind_ == UNIX_PATH);
        if (accepted != 1) {
            dprintfx(D_ALWAYS, "MachineQueue %s: the opening of the connection failed\n", destination().c_str());
            if (counter) counter->incrData(TransActionCounter::FAILED_CONNECTIONS);
            delete s;
            return 0;
        }
    }
    lane.conn = s;
    lane.conn_pid = this_pid();
    std::lock_guard<std::mutex> g(m_);
    lane.conn_open = true;
    lane.idle_since_ns = Clock::now_ns();
    return 1;
}

FileDesc* MachineQueue::openSocket(const Connector& connector) {
    String why;
    Socket* sock = nullptr;
    if (kind_ == UNIX_PATH) {
        sock = type_ == WQ_DATAGRAM_SOCKET ? Socket::connect_unix_dgram(path_, &why)
                                           : Socket::connect_unix(path_, connect_timeout_ms_, &why);
    } else {
        String dotted;
        if (port_ <= 0 || port_ > 65535 || !resolve_host(host_, machine_, dotted)) {
            dprintfx(D_ALWAYS, "MachineQueue %s: cannot find the address of %s\n", destination().c_str(),
                     host_.c_str());
            return nullptr;
        }
        String local = get_local_address();
        if (connector && type_ == WQ_STREAM_SOCKET) {
            FileDesc* fd = connector(dotted, port_, local, connect_timeout_ms_, &why);
            if (!fd)
                dprintfx(D_ALWAYS, "MachineQueue %s: cannot connect to %s: %s\n", destination().c_str(), host_.c_str(),
                         why.c_str());
            return fd;
        }
        sock = type_ == WQ_DATAGRAM_SOCKET ? Socket::connect_udp(dotted, port_, local, &why)
                                           : Socket::connect_inet(dotted, port_, local, connect_timeout_ms_, &why);
    }
    if (!sock)
        dprintfx(D_FULLDEBUG, "MachineQueue %s: cannot connect to %s: %s\n", destination().c_str(),
                 kind_ == UNIX_PATH ? path_.c_str() : host_.c_str(), why.c_str());
    return sock;
}

void MachineQueue::closeConnection(Lane& lane, bool sendEot) {
    if (!lane.conn) return;
    if (sendEot && type_ == WQ_STREAM_SOCKET && lane.eot && lane.conn_pid == this_pid() && !connectionStale(lane))
        lane.eot->executeCommand(lane.conn);
    if (lane.eot) lane.eot->setStream(nullptr);
    delete lane.conn;
    lane.conn = nullptr;
    std::lock_guard<std::mutex> g(m_);
    lane.conn_open = false;
}

// ---- registry ------------------------------------------------------------------------

MachineQueue* MachineQueue::forTarget(const char* host, int port, SocketType type, WqMachine* machine) {
    if (!host || !*host || port <= 0 || port > 65535) return nullptr;
    Registry& r = registry();
    std::lock_guard<std::mutex> g(r.m);
    String key = target_key(host, port, type);
    auto it = r.queues.find(key);
    MachineQueue* q;
    if (it != r.queues.end()) {
        q = it->second;
    } else {
        q = new MachineQueue(host, port, type);
        q->setMachine(machine ? machine : Machine::find_machine(host));
        r.queues[key] = q;
    }
    q->get_ref(__PRETTY_FUNCTION__);
    return q;
}

MachineQueue* MachineQueue::forPath(const char* path, SocketType type) {
    if (!path || !*path) return nullptr;
    Registry& r = registry();
    std::lock_guard<std::mutex> g(r.m);
    String key = path_key(path, type);
    auto it = r.queues.find(key);
    MachineQueue* q;
    if (it != r.queues.end()) {
        q = it->second;
    } else {
        q = new MachineQueue(path, type);
        r.queues[key] = q;
    }
    q->get_ref(__PRETTY_FUNCTION__);
    return q;
}

int MachineQueue::sendTo(const char* host, int port, SocketType type, OutboundTransAction* t, WqMachine* m, int lanes) {
    if (!t) return 0;
    MachineQueue* q = forTarget(host, port, type, m);
    if (!q) {
        dprintfx(D_ALWAYS, "MachineQueue: no queue for %s port %d; transaction %s dropped\n", host ? host : "", port,
                 wq::trans_code_label(t->code()));
        wq::drop_unsent(t);
        return 0;
    }
    if (lanes > 1) q->setLanes(lanes);
    int rc = q->enQueue(t, m);
    q->rel_ref(__PRETTY_FUNCTION__);
    return rc;
}

int MachineQueue::sendToPath(const char* path, SocketType type, OutboundTransAction* t, WqMachine* m) {
    if (!t) return 0;
    MachineQueue* q = forPath(path, type);
    if (!q) {
        wq::drop_unsent(t);
        return 0;
    }
    int rc = q->enQueue(t, m);
    q->rel_ref(__PRETTY_FUNCTION__);
    return rc;
}

namespace {
void drop_key(const String& key) {
    MachineQueue* q = nullptr;
    {
        Registry& r = registry();
        std::lock_guard<std::mutex> g(r.m);
        auto it = r.queues.find(key);
        if (it == r.queues.end()) return;
        q = it->second;
        r.queues.erase(it);
    }
    q->rel_ref("MachineQueue registry");
}
}  // namespace

void MachineQueue::dropTarget(const char* host, int port, SocketType type) {
    if (host) drop_key(target_key(host, port, type));
}

void MachineQueue::dropPath(const char* path, SocketType type) {
    if (path) drop_key(path_key(path, type));
}

void MachineQueue::shutdownAll() {
    std::map<String, MachineQueue*> all;
    {
        Registry& r = registry();
        std::lock_guard<std::mutex> g(r.m);
        all.swap(r.queues);
    }
    for (auto& kv : all) kv.second->rel_ref("MachineQueue registry");
}

// ---- local queue -----------------------------------------------------------------------

LocalMachineQueue::LocalMachineQueue(const char* name) : MachineQueue(LocalTag{}, name) {}

LocalMachineQueue::~LocalMachineQueue() = default;
