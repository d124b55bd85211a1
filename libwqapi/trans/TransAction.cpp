// The transaction bases: reference counts, the default hooks, the route
// flag word, the administrator check by authenticated uid, and one
// outbound exchange (header, then do_command).
#include "trans/TransAction.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <vector>

#include "log/Debug.h"
#include "model/Element.h"
#include "net/PeerIdentity.h"
#include "net/TransactionCodes.h"
#include "records/Machine.h"
#include "thread/Thread.h"
#include "trans/MachineQueue.h"
#include "xdr/WqStream.h"

namespace wq {

// Serves both directions: an encoding stream writes the two words, a decoding one fills them. It
// works on copies, so the caller's values stay as they were unless both words pass.
int route_trans_header(WqStream& s, unsigned& routeFlag, int& version) {
    unsigned flag = routeFlag;
    int v = version;
    if (!s.route(flag) || !s.route(v)) return 0;
    routeFlag = flag;
    version = v;
    return 1;
}

namespace {

std::mutex g_lookup_mutex;
UidLookup g_lookup;

long system_uid(const char* name) {
    std::vector<char> buf(16384);
    passwd pw{};
    passwd* found = nullptr;
    // getpwnam_r returns 0 for an unknown name too and then leaves found null, so both are tested.
    // The buffer holds the strings of the entry; an entry too big for it also ends as -1.
    if (getpwnam_r(name, &pw, buf.data(), buf.size(), &found) != 0 || !found) return -1;
    return static_cast<long>(found->pw_uid);
}

}  // namespace

void set_uid_lookup(UidLookup fn) {
    std::lock_guard<std::mutex> g(g_lookup_mutex);
    g_lookup = std::move(fn);
}

long lookup_uid(const char* name) {
    if (!name || !*name) return -1;
    UidLookup fn;
    {
        std::lock_guard<std::mutex> g(g_lookup_mutex);
        // Copied under the lock and called outside it, so a slow lookup blocks nobody and one that
        // calls set_uid_lookup does not deadlock. With no function set, the system's user database
        // answers.
        fn = g_lookup;
    }
    return fn ? fn(name) : system_uid(name);
}

}  // namespace wq

// ---- TransAction -------------------------------------------------------------

TransAction::TransAction() = default;

TransAction::~TransAction() = default;

int TransAction::remoteVersion() {
    return wq::kProtocolVersion;
}

void TransAction::set_thread_control() {
    Thread::gainControl();
}

int TransAction::get_ref(const char*) {
    return refs_.up();
}

int TransAction::rel_ref(const char*) {
    int n = refs_.down("a transaction");
    // The count is kept in a local because no member may be touched after the delete. A caller
    // that gets 0 must not use the pointer again.
    if (n == 0) delete this;
    return n;
}

void wq::drop_unsent(TransAction* t, const char* label) {
    if (!t) return;
    // Taking and dropping one reference destroys a transaction nobody holds (0, 1, 0) but leaves
    // one that has another holder alive (1, 2, 1).
    t->get_ref(label);
    t->rel_ref(label);
}

void TransAction::log_trans_start() {
    dprintfx(D_FULLDEBUG, "Transaction %s (0x%08x) started\n",
             wq::trans_code_label(static_cast<int>(routeFlag() & 0xFFFFFF)), routeFlag());
}

void TransAction::log_trans_end() {
    dprintfx(D_FULLDEBUG, "Transaction %s (0x%08x) ended, status %d\n",
             wq::trans_code_label(static_cast<int>(routeFlag() & 0xFFFFFF)), routeFlag(), status_);
}

int TransAction::reExecute() {
    // Cleared before the run, so the result reflects this run alone: 0 when the flag was set again
    // during it, otherwise 1.
    reexecute_ = false;
    set_thread_control();
    log_trans_start();
    do_command();
    log_trans_end();
    return reexecute_ ? 0 : 1;
}

// ---- InboundTransAction -----------------------------------------------------

namespace {
bool is_marker(const Machine* m) {
    // A marker is a pointer that is negative when read as a signed number, such as -1 cast to a
    // pointer. Null is 0 and so not a marker. The constructor below turns markers into null, which
    // leaves handlers one case to test.
    return reinterpret_cast<intptr_t>(m) < 0;
}
}  // namespace

InboundTransAction::InboundTransAction(WqStream& stream, Machine* machine)
    : machine_(is_marker(machine) ? nullptr : machine) {
    stream_ = &stream;
}

InboundTransAction::~InboundTransAction() = default;

int InboundTransAction::remoteVersion() {
    return stream_ ? stream_->protocol_level() : 0;
}

unsigned InboundTransAction::routeFlag() {
    return stream_ ? stream_->route_flag() : 0;
}

int InboundTransAction::validateFailure() {
    status_ = 1;
    return 1;
}

bool InboundTransAction::admin_match(Vector<String>* list) {
    if (!list || list->size() == 0 || !stream_) return false;
    const PeerIdentity* id = stream_->peer_identity();
    if (!id || !id->authenticated) return false;
    for (int i = 0; i < list->size(); ++i) {
        long uid = wq::lookup_uid((*list)[i].c_str());
        // Uids are compared, not names. Without the test for a negative result, the -1 of an
        // unknown name would become 4294967295 as a 32-bit uid_t and could equal a peer's uid.
        if (uid >= 0 && static_cast<uid_t>(uid) == id->uid) return true;
    }
    return false;
}

WqUserCommand::~WqUserCommand() = default;

// ---- OutboundTransAction ----------------------------------------------------

OutboundTransAction::OutboundTransAction(int code, SocketType type) : code_(code), socket_type_(type) {
    // Nonzero until an exchange fails.
    status_ = 1;
}

OutboundTransAction::~OutboundTransAction() = default;

int OutboundTransAction::remoteVersion() {
    WqMachine* m = queueMachine();
    int v = m ? m->getVersion() : 0;
    // Without a queue machine, or when its version is not above 0, the peer is taken to speak this
    // side's own version.
    return v > 0 ? v : wq::kProtocolVersion;
}

unsigned OutboundTransAction::routeFlag() {
    unsigned s = static_cast<unsigned>(sending_kind_);
    unsigned r = static_cast<unsigned>(receiving_kind_);
    unsigned c = static_cast<unsigned>(code_);
    // Sending kind in the top four bits, receiving kind in the next four, code in the low 24.
    // Kinds 1 and 2 with code 136 give 0x12000088.
    return (s << 28) | ((r << 24) & 0x0F000000u) | (c & 0x00FFFFFFu);
}

int OutboundTransAction::executeCommand(WqStream* s) {
    stream_ = s;
    // Set again on each attempt, so that the 0 of a failed exchange does not carry over into a
    // resend.
    status_ = 1;
    if (!s) {
        status_ = 0;
        return 0;
    }
    s->encode();
    unsigned flag = routeFlag();
    StreamRoute scope(*s, flag, [this](Element* e) { return enableRoute(e); });
    int version = wq::kProtocolVersion;
    if (!wq::route_trans_header(*s, flag, version)) {
        status_ = 0;
        return 0;
    }
    // The caller's hold on the run control is what it was before.
    bool had = Thread::hasControl();
    // A virtual hook: the base gains the run control, while EOTCmd lets it go. Hence both cases
    // are restored after do_command.
    set_thread_control();
    log_trans_start();
    do_command();
    log_trans_end();
    if (had)
        Thread::gainControl();
    else
        Thread::loseControl();
    return status_;
}

void OutboundTransAction::enqueued(MachineQueue* q) {
    queue_.store(q, std::memory_order_release);
}

void OutboundTransAction::dequeued() {
    queue_.store(nullptr, std::memory_order_release);
}

void OutboundTransAction::purge() {
    // Set before the queue is looked up, so a transaction that is in no queue is still marked as
    // purged.
    purged_.store(true, std::memory_order_release);
    MachineQueue* q = queue_.load(std::memory_order_acquire);
    if (q) q->cancel(this);
}

String OutboundTransAction::getQueueMachineName() const {
    return queue_machine_ ? queue_machine_->name() : String();
}

// ---- EOTCmd -------------------------------------------------------------------

EOTCmd::~EOTCmd() = default;

void EOTCmd::set_thread_control() {
    // The end-of-record write can wait on the peer, so it runs without the run control;
    // executeCommand takes it back if the caller had it.
    Thread::loseControl();
}

void EOTCmd::do_command() {
    if (!stream_) {
        status_ = 0;
        return;
    }
    // The result of the write becomes the status that executeCommand returns.
    status_ = stream_->endofrecord(true);
    dprintfx(D_STREAM, "%s, fd = %d.\n", __PRETTY_FUNCTION__, stream_->get_fd());
}
