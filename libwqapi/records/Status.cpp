// Status of a step on a machine, credentials, adapters and consumable
// resources.
#include "records/Status.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "log/Debug.h"
#include "records/Adapter.h"
#include "records/Credential.h"

namespace {
// The result goes straight into a %s of the log lines below, so a null from dprintf_command
// becomes an empty string.
const char* program() {
    const char* p = dprintf_command();
    return p ? p : "";
}

// The words of a usage record in wire order.
constexpr int kRusageWords = 17;

// The index of each member must match the one in rusage_from, which reads the words back. A member
// moved on one side alone would land in another counter at the receiver.
void rusage_words(const Rusage& r, long long* w) {
    const struct rusage& u = r.usage;
    w[0] = u.ru_utime.tv_sec;
    w[1] = u.ru_utime.tv_usec;
    w[2] = u.ru_stime.tv_sec;
    w[3] = u.ru_stime.tv_usec;
    w[4] = u.ru_maxrss;
    w[5] = u.ru_ixrss;
    w[6] = u.ru_idrss;
    w[7] = u.ru_isrss;
    w[8] = u.ru_minflt;
    w[9] = u.ru_majflt;
    w[10] = u.ru_nswap;
    w[11] = u.ru_inblock;
    w[12] = u.ru_oublock;
    w[13] = u.ru_nvcsw;
    w[14] = u.ru_nivcsw;
    // Two counters share this word, ru_msgsnd in the low 32 bits and ru_msgrcv above them: 3 and 2
    // give 3 + 2 * 4294967296 = 8589934595. The split holds while ru_msgsnd lies between 0 and
    // 4294967295.
    w[15] = u.ru_msgsnd + (static_cast<long long>(u.ru_msgrcv) << 32);
    w[16] = r.word;
}

void rusage_from(Rusage& r, const long long* w) {
    struct rusage& u = r.usage;
    // Cleared first, so that ru_nsignals, which has no word, does not keep an old value.
    u = {};
    u.ru_utime.tv_sec = w[0];
    u.ru_utime.tv_usec = w[1];
    u.ru_stime.tv_sec = w[2];
    u.ru_stime.tv_usec = w[3];
    u.ru_maxrss = w[4];
    u.ru_ixrss = w[5];
    u.ru_idrss = w[6];
    u.ru_isrss = w[7];
    u.ru_minflt = w[8];
    u.ru_majflt = w[9];
    u.ru_nswap = w[10];
    u.ru_inblock = w[11];
    u.ru_oublock = w[12];
    u.ru_nvcsw = w[13];
    u.ru_nivcsw = w[14];
    // Undoes the packing: 8589934595 gives 3 from the low half and 2 from the high half.
    u.ru_msgsnd = static_cast<long>(w[15] & 0xFFFFFFFFLL);
    u.ru_msgrcv = static_cast<long>(w[15] >> 32);
    r.word = static_cast<int>(w[16]);
}

Vector<long long> rusage_vector(const Rusage& r) {
    long long w[kRusageWords];
    rusage_words(r, w);
    Vector<long long> v(kRusageWords, 5);
    for (long long x : w) v.insert(x);
    return v;
}

// Checks the length before touching r: fewer than 17 words return 0 and leave it as it was, while
// words past the seventeenth are ignored.
int rusage_apply(Rusage& r, const Vector<long long>& v) {
    if (v.size() < kRusageWords) return 0;
    long long w[kRusageWords];
    for (int i = 0; i < kRusageWords; ++i) w[i] = v[i];
    rusage_from(r, w);
    return 1;
}

void add_time(timeval& a, const timeval& b) {
    a.tv_sec += b.tv_sec;
    a.tv_usec += b.tv_usec;
    // Carries whole seconds out of the microseconds: 1 s 700000 us plus 2 s 600000 us is first 3 s
    // 1300000 us, then 4 s 300000 us.
    if (a.tv_usec >= 1000000) {
        a.tv_sec += a.tv_usec / 1000000;
        a.tv_usec %= 1000000;
    }
}
}  // namespace

// Compares the 17 words rather than the structures, so padding bytes cannot make equal records
// differ. ru_nsignals has no word and does not count.
bool Rusage::operator==(const Rusage& o) const {
    long long a[kRusageWords], b[kRusageWords];
    rusage_words(*this, a);
    rusage_words(o, b);
    return std::memcmp(a, b, sizeof a) == 0;
}

namespace {
// Tells LazyRusage whether a record is worth storing. ru_nsignals is tested too, so a record that
// differs from zero in that counter alone is still kept.
bool all_zero(const Rusage& r) {
    const struct rusage& u = r.usage;
    return r.word == 0 && u.ru_utime.tv_sec == 0 && u.ru_utime.tv_usec == 0 && u.ru_stime.tv_sec == 0 &&
           u.ru_stime.tv_usec == 0 && u.ru_maxrss == 0 && u.ru_ixrss == 0 && u.ru_idrss == 0 && u.ru_isrss == 0 &&
           u.ru_minflt == 0 && u.ru_majflt == 0 && u.ru_nswap == 0 && u.ru_inblock == 0 && u.ru_oublock == 0 &&
           u.ru_msgsnd == 0 && u.ru_msgrcv == 0 && u.ru_nsignals == 0 && u.ru_nvcsw == 0 && u.ru_nivcsw == 0;
}
}  // namespace

// One constant zero record for the process, made on the first call, so the reference does not
// depend on any LazyRusage object.
const Rusage& LazyRusage::none() {
    static const Rusage zero;
    return zero;
}

// An all-zero record is represented by no storage at all. Anything else overwrites the storage
// already there, or allocates it on first need.
LazyRusage& LazyRusage::operator=(const Rusage& r) {
    if (all_zero(r)) {
        p_.reset();
    } else if (p_) {
        // r may be the very record held here, and then there is nothing to copy.
        if (p_.get() != &r) *p_ = r;
    } else {
        p_ = std::make_unique<Rusage>(r);
    }
    return *this;
}

// Allocates on demand so that the caller can write through the result. The reference ends when an
// all-zero record is assigned, because that frees the storage.
Rusage& LazyRusage::edit() {
    if (!p_) p_ = std::make_unique<Rusage>();
    return *p_;
}

// Times and counters add up; word and ru_nsignals keep their values here.
void Rusage::accumulate(const Rusage& o) {
    add_time(usage.ru_utime, o.usage.ru_utime);
    add_time(usage.ru_stime, o.usage.ru_stime);
    // A peak, not a sum: 100 here and 80 in the other record leave 100.
    if (o.usage.ru_maxrss > usage.ru_maxrss) usage.ru_maxrss = o.usage.ru_maxrss;
    usage.ru_ixrss += o.usage.ru_ixrss;
    usage.ru_idrss += o.usage.ru_idrss;
    usage.ru_isrss += o.usage.ru_isrss;
    usage.ru_minflt += o.usage.ru_minflt;
    usage.ru_majflt += o.usage.ru_majflt;
    usage.ru_nswap += o.usage.ru_nswap;
    usage.ru_inblock += o.usage.ru_inblock;
    usage.ru_oublock += o.usage.ru_oublock;
    usage.ru_msgsnd += o.usage.ru_msgsnd;
    usage.ru_msgrcv += o.usage.ru_msgrcv;
    usage.ru_nvcsw += o.usage.ru_nvcsw;
    usage.ru_nivcsw += o.usage.ru_nivcsw;
}

Element* FieldCodec<Rusage>::fetch(Rusage& r) {
    return Element::allocate_array(rusage_vector(r));
}

// Fails on a null element, on one that does not convert to a vector and on too few words; r is
// unchanged in all three cases.
int FieldCodec<Rusage>::store(Rusage& r, Element* e) {
    Vector<long long> v;
    return e && e->to_vector(v) && rusage_apply(r, v);
}

int FieldCodec<Rusage>::encode(Rusage& r, WqStream& s) {
    return FieldIO::encode_array(s, rusage_vector(r));
}

int FieldCodec<Rusage>::decode(Rusage& r, WqStream& s, int kind) {
    Vector<long long> v;
    if (!FieldIO::decode_array(s, kind, v)) return 0;
    // The array was read from the stream but is too short for a record. Unlike store, this path
    // logs the number of words before it fails.
    if (!rusage_apply(r, v)) {
        dprintfx(D_ALWAYS, "%s: A usage record of %d words was refused\n", program(), v.size());
        return 0;
    }
    return 1;
}

// ---- Status ----------------------------------------------------------------

AllocFcn<Status> Status::_allocFcn(WQ_TYPE_STATUS, &Status::allocate);

Status::Status() = default;

Status::~Status() = default;

// Copies member by member, so a member added to the class needs a line here as well. The
// assignment of the Context base is not called, which leaves the target's base part as it is.
Status& Status::operator=(const Status& o) {
    if (this == &o) return *this;
    state_ = o.state_;
    prev_state_ = o.prev_state_;
    exit_status_ = o.exit_status_;
    start_time_ = o.start_time_;
    message_level_ = o.message_level_;
    mark_ = o.mark_;
    dispatch_usage_ = o.dispatch_usage_;
    messages_ = o.messages_;
    rusage_ = o.rusage_;
    starter_rusage_ = o.starter_rusage_;
    last_word_ = o.last_word_;
    machine_name_ = o.machine_name_;
    return *this;
}

// One table serves all Status objects; the static local is initialised once even when several
// threads make the first call.
const FieldTable* Status::fields() const {
    static const FieldTable* table = [] {
        auto* t = new FieldTable;
        // Names the machine the receiver files the status under.
        t->add<&Status::machine_name_>(WQ_STATUS_MACHINE_NAME, "machine").as_key();
        t->add<&Status::state_>(WQ_STATUS_STATE, "state");
        t->add<&Status::prev_state_>(WQ_STATUS_PREV_STATE, "prev_state");
        t->add<&Status::exit_status_>(WQ_STATUS_EXIT_STATUS, "exit_status");
        t->add<&Status::start_time_>(WQ_STATUS_START_TIME, "start_time");
        t->add<&Status::message_level_>(WQ_STATUS_MESSAGE_LEVEL, "message_level");
        t->add<&Status::mark_>(WQ_STATUS_MARK, "mark");
        t->add<&Status::messages_>(WQ_STATUS_MESSAGES, "messages");
        t->add<&Status::rusage_>(WQ_STATUS_RUSAGE, "rusage");
        t->add<&Status::starter_rusage_>(WQ_STATUS_STARTER_RUSAGE, "starter_rusage");
        return t;
    }();
    return table;
}

// Keeps one step of history: after READY and then RUNNING, prev_state_ is READY. Setting the same
// code twice makes both members equal, which loses the earlier state.
int Status::state(int code) {
    prev_state_ = state_;
    state_ = code;
    return 0;
}

// An unlisted code gives "UNKNOWN", so the result is never null and can go straight into a format.
const char* Status::stateName(int code) {
    switch (code) {
        case NO_STATUS:
            return "NO_STATUS";
        case START_ACCEPTED:
            return "START_ACCEPTED";
        case READY:
            return "READY";
        case SOME_RUNNING:
            return "SOME_RUNNING";
        case RUNNING:
            return "RUNNING";
        case SUSPENDED:
            return "SUSPENDED";
        case REMOVE_SENT:
            return "REMOVE_SENT";
        case VACATE_SENT:
            return "VACATE_SENT";
        case COMPLETED:
            return "COMPLETED";
        case REJECTED:
            return "REJECTED";
        case REMOVED:
            return "REMOVED";
        case TERMINATED:
            return "TERMINATED";
        case VACATED:
            return "VACATED";
        case SYSTEM_REMOVED:
            return "SYSTEM_REMOVED";
        case PREEMPTED:
            return "PREEMPTED";
        default:
            return "UNKNOWN";
    }
}

// Final states are listed one by one, so a new code counts as not ended until it is added here.
// REMOVE_SENT and VACATE_SENT are not final; REMOVED and VACATED are.
bool Status::isTerminated() const {
    switch (state_) {
        case COMPLETED:
        case REJECTED:
        case REMOVED:
        case TERMINATED:
        case VACATED:
        case SYSTEM_REMOVED:
            return true;
        default:
            // A preempted step is suspended on its machine, not ended: it
            // is resumed, vacated or removed there.
            return false;
    }
}

// A step in SUSPENDED or PREEMPTED does not qualify, nor does one that has only reached
// START_ACCEPTED.
bool Status::isPreemptable() const {
    return state_ == READY || state_ == SOME_RUNNING || state_ == RUNNING;
}

// The level is the highest seen since the messages were last cleared: from 0, levels 1, 3 and 2 in
// turn leave 3.
void Status::setMessage(const String& text, int level) {
    messages_.insert(text);
    if (level > message_level_) message_level_ = level;
}

void Status::clearMessages() {
    messages_.clear();
    // The level goes with the texts; otherwise the old maximum would hide the level of later,
    // milder messages.
    message_level_ = 0;
}

// Merges a report into this status: state, exit status and usage are replaced, messages are
// appended and the level can only rise. The machine name, the mark and the dispatch usage stay.
void Status::update(const Status& o) {
    // Without this test, appending the message list to itself would not end, because m.size()
    // would grow with each insert.
    if (this == &o) return;
    prev_state_ = state_;
    state_ = o.state_;
    exit_status_ = o.exit_status_;
    // A starter's report carries no start time: the start daemon's stays.
    if (o.start_time_ != 0) start_time_ = o.start_time_;
    const Vector<String>& m = o.messages_;
    for (int i = 0; i < m.size(); ++i) messages_.insert(m[i]);
    if (o.message_level_ > message_level_) message_level_ = o.message_level_;
    // Replaced rather than accumulated, so a report applied twice does not double the usage.
    rusage_ = o.rusage_;
    starter_rusage_ = o.starter_rusage_;
}

// ---- Credential --------------------------------------------------------------

AllocFcn<Credential> Credential::_allocFcn(WQ_TYPE_CREDENTIAL, &Credential::allocate);

// Ids are kept as int. Where uid_t is an unsigned 32-bit type, 4294967294 is held as -2, and a
// cast back to uid_t restores it.
Credential::Credential(const String& user, uid_t uid, const String& group, gid_t gid)
    : uname_(user), uid_(static_cast<int>(uid)), gname_(group), gid_(static_cast<int>(gid)) {}

const FieldTable* Credential::fields() const {
    static const FieldTable* table = [] {
        auto* t = new FieldTable;
        t->add<&Credential::uname_>(WQ_CREDENTIAL_USER_NAME, "uname");
        t->add<&Credential::uid_>(WQ_CREDENTIAL_UID, "uid");
        t->add<&Credential::gname_>(WQ_CREDENTIAL_GROUP_NAME, "gname");
        t->add<&Credential::gid_>(WQ_CREDENTIAL_GID, "gid");
        t->add<&Credential::groups_>(WQ_CREDENTIAL_GROUPS, "groups");
        return t;
    }();
    return table;
}

// The limits are inclusive: exactly kMaxGroups groups still pass. Returns 0 for a refused
// credential, 1 otherwise.
int Credential::verify_content() {
    if (uname_.length() > kMaxNameLength || gname_.length() > kMaxNameLength || groups_.size() > kMaxGroups) {
        dprintfx(D_ALWAYS, "%s: A credential with oversized names or %d groups was refused\n", program(),
                 groups_.size());
        return 0;
    }
    return 1;
}

void Credential::setUser(const String& name, uid_t uid) {
    // A shared credential may have several holders and is filed under a key built from its fields.
    // A change would alter the identity for all of them and leave the key out of step, so the
    // three setters test shared_ first.
    if (shared_) WQEXCEPT("A shared credential of user %s cannot be changed.", uname_.c_str());
    uname_ = name;
    uid_ = static_cast<int>(uid);
}

void Credential::setGroup(const String& name, gid_t gid) {
    if (shared_) WQEXCEPT("A shared credential of user %s cannot be changed.", uname_.c_str());
    gname_ = name;
    gid_ = static_cast<int>(gid);
}

void Credential::setGroups(const Vector<int>& g) {
    if (shared_) WQEXCEPT("A shared credential of user %s cannot be changed.", uname_.c_str());
    groups_ = g;
}

namespace {
// The shared credentials, by their fields. Made once and never freed, so
// that a job released while the process exits still finds it.
struct SharedCredentials {
    // Guards byKey and sweepAt; shared, sharedCount and dropUnusedShared take it before they touch
    // either.
    std::mutex lock;
    // Each entry owns one reference, which keeps the credential alive until sweep gives it up.
    std::unordered_map<std::string, Credential*> byKey;
    size_t sweepAt = 64;  // the size at which unused entries are dropped next

    // Entries held by the table alone: nobody else can reach them but
    // through the table, whose lock the caller holds.
    void sweep() {
        for (auto it = byKey.begin(); it != byKey.end();) {
            // A count of 1 is the table's own reference, so no holder is left.
            if (it->second->display_ref() <= 1) {
                it->second->rel_ref("shared credentials");
                // erase returns the following entry, which is why the iterator is advanced only in
                // the other branch.
                it = byKey.erase(it);
            } else {
                ++it;
            }
        }
        // The next threshold follows what survived: 50 entries left give 100, 10 left give 64. A
        // table full of credentials in use is thus not scanned again at each insert.
        sweepAt = std::max<size_t>(64, 2 * byKey.size());
    }
};

SharedCredentials& shared_credentials() {
    static SharedCredentials* const table = new SharedCredentials;
    return *table;
}

// The length in front keeps neighbouring names apart: user "ab" with group "c" gives "2:ab1:c",
// user "a" with group "bc" gives "1:a2:bc".
void append_text(std::string& key, const String& s) {
    key += std::to_string(s.length());
    key += ':';
    key.append(s.c_str(), static_cast<size_t>(s.length()));
}
}  // namespace

// Returns the one credential that stands for c's field values, with a reference added for the
// caller to release. It may be another object than c, and the caller's own reference to c is not
// touched. Null gives null.
Credential* Credential::shared(Credential* c) {
    if (!c) return nullptr;
    // A credential already marked is itself the table's object, so neither key nor lock is needed.
    if (c->shared_) {
        c->get_ref("shared credential");
        return c;
    }
    std::string key = std::to_string(c->uid_) + ' ' + std::to_string(c->gid_) + ' ';
    append_text(key, c->uname_);
    append_text(key, c->gname_);
    // The groups enter the key in list order, so the same groups in another order make a separate
    // entry.
    for (int i = 0; i < c->groups_.size(); ++i) key += ' ' + std::to_string(c->groups_[i]);
    SharedCredentials& t = shared_credentials();
    std::lock_guard<std::mutex> g(t.lock);
    auto it = t.byKey.find(key);
    if (it == t.byKey.end()) {
        // Sweeping happens only when a new entry is about to go in, and before the insert, so
        // lookups that find their key do not pay for it.
        if (t.byKey.size() >= t.sweepAt) t.sweep();
        c->shared_ = true;
        // This reference belongs to the table, the one taken after the branch to the caller. sweep
        // depends on the two being separate.
        c->get_ref("shared credentials");
        it = t.byKey.emplace(std::move(key), c).first;
    }
    it->second->get_ref("shared credential");
    return it->second;
}

// Counts entries that only the table still holds, too, until a sweep removes them.
int Credential::sharedCount() {
    SharedCredentials& t = shared_credentials();
    std::lock_guard<std::mutex> g(t.lock);
    return static_cast<int>(t.byKey.size());
}

// Sweeps at once instead of waiting for the threshold; credentials with other holders stay.
void Credential::dropUnusedShared() {
    SharedCredentials& t = shared_credentials();
    std::lock_guard<std::mutex> g(t.lock);
    t.sweep();
}

namespace {

// The name in the name service's entry of `id` (empty when it has none),
// looked up in room that starts small and grows while the entry does not
// fit (a group with many members); the room is not cleared, the lookup
// writes what it returns.
template <class Entry, class Id>
String entry_name(int (*lookup)(Id, Entry*, char*, size_t, Entry**), Id id, char* Entry::*name) {
    constexpr size_t kFirst = 4096, kMost = size_t{1} << 20;
    // The room runs through 4096, 16384, 65536, 262144 and 1048576 bytes, so there are at most
    // five tries.
    for (size_t room = kFirst;; room *= 4) {
        std::unique_ptr<char[]> buf(new char[room]);
        Entry entry{};
        Entry* found = nullptr;
        const int rc = lookup(id, &entry, buf.get(), room, &found);
        // The name points into buf, so the String has to be built before buf is freed at the end
        // of this round.
        if (rc == 0 && found) return String(found->*name);
        // Only ERANGE can be cured by more room. An id without an entry (rc 0, found null) or
        // another error gives the empty name at once.
        if (rc != ERANGE || room >= kMost) return String();
    }
}

}  // namespace

// Uses the real ids of the process, not the effective ones. Each call makes a new credential that
// is not entered in the shared table.
Credential* Credential::fromProcess() {
    auto* c = new Credential;
    uid_t uid = getuid();
    gid_t gid = getgid();
    c->setUser(entry_name(&getpwuid_r, uid, &passwd::pw_name), uid);
    c->setGroup(entry_name(&getgrgid_r, gid, &group::gr_name), gid);
    // With size 0 getgroups only returns the number of groups, which sizes the vector.
    int n = getgroups(0, nullptr);
    if (n > 0) {
        std::vector<gid_t> g(static_cast<size_t>(n));
        // The count is taken again from the second call. If that fails, for instance because the
        // set has grown meanwhile, n is -1 and the loop adds no group.
        n = getgroups(n, g.data());
        // Stops at kMaxGroups, the same limit that verify_content enforces.
        for (int i = 0; i < n && i < kMaxGroups; ++i) c->groups_.insert(static_cast<int>(g[static_cast<size_t>(i)]));
    }
    return c;
}

// ---- adapters and resources ----------------------------------------------------

AllocFcn<WqAdapter> WqAdapter::_allocFcn(WQ_TYPE_ADAPTER, &WqAdapter::allocate);
AllocFcn<AdapterReq> AdapterReq::_allocFcn(WQ_TYPE_ADAPTER_REQ, &AdapterReq::allocate);
AllocFcn<WqAdapterUsage> WqAdapterUsage::_allocFcn(WQ_TYPE_ADAPTER_USAGE, &WqAdapterUsage::allocate);
AllocFcn<WqResource> WqResource::_allocFcn(WQ_TYPE_RESOURCE, &WqResource::allocate);
AllocFcn<WqResourceReq> WqResourceReq::_allocFcn(WQ_TYPE_RESOURCE_REQ, &WqResourceReq::allocate);

const FieldTable* WqAdapter::fields() const {
    static const FieldTable* table = [] {
        auto* t = new FieldTable;
        t->add<&WqAdapter::name_>(WQ_ADAPTER_NAME, "name");
        t->add<&WqAdapter::interface_address_>(WQ_ADAPTER_INTERFACE_ADDRESS, "interface_address");
        t->add<&WqAdapter::interface_name_>(WQ_ADAPTER_INTERFACE_NAME, "interface_name");
        t->add<&WqAdapter::network_type_>(WQ_ADAPTER_NETWORK_TYPE, "network_type");
        t->add<&WqAdapter::windows_>(WQ_ADAPTER_WINDOWS, "windows");
        // An adapter without a multilink address leaves the field out instead of writing an empty
        // one.
        t->add<&WqAdapter::multilink_address_>(WQ_ADAPTER_MULTILINK_ADDRESS, "multilink_address").offered =
            [](Context& c, WqStream&) -> int { return !static_cast<WqAdapter&>(c).multilink_address_.empty(); };
        return t;
    }();
    return table;
}

String WqAdapter::displayText() const {
    return String::format("%s(%s,%s,%s,%s)", name_.c_str(), network_type_.c_str(), interface_name_.c_str(),
                          interface_address_.c_str(), multilink_address_.c_str());
}

int WqAdapter::holdWindows(int n, const String& step) {
    // INT_MAX as the last space means that no return is planned.
    return holdWindowsUntil(n, step, INT_MAX);
}

// Raises the step's holding by n and plans the windows' return in the space after last: 4 windows
// until space 2 write -4 at space 3. Returns 0 for a count below 1 or an empty step name.
int WqAdapter::holdWindowsUntil(int n, const String& step, int last) {
    if (n <= 0 || step.empty()) return 0;
    Holding* h = nullptr;
    for (Holding& k : holdings_)
        if (k.step == step) h = &k;
    if (!h) {
        holdings_.push_back({step, 0, {}});
        h = &holdings_.back();
    }
    // A count past the largest holds the largest; the plan gets what was held.
    const int add = n > INT_MAX - h->windows ? INT_MAX - h->windows : n;
    h->windows += add;
    // The test also keeps last + 1 from overflowing.
    const int k = last < INT_MAX ? last + 1 : -1;
    // A return outside the planned spaces is not written, so nothing in the plan then offsets the
    // holding.
    if (k >= 0 && k < ResourceAmountTime::numberVirtualSpaces && k < resource_detail::kMaxSpaces && add > 0) {
        plan_.addChange(k, -add);
        // Remembered per step, so that releaseWindows and takeHoldings can reverse exactly what
        // was put into the plan.
        h->written.emplace_back(k, add);
    }
    return 1;
}

// Drops the step's whole holding and returns its size, or 0 when it has none. Planned returns are
// cancelled first: the -4 written at space 3 is met by +4.
int WqAdapter::releaseWindows(const String& step) {
    for (size_t i = 0; i < holdings_.size(); ++i) {
        if (holdings_[i].step != step) continue;
        const int n = holdings_[i].windows;
        for (const auto& [k, w] : holdings_[i].written) plan_.addChange(k, w);
        holdings_.erase(holdings_.begin() + static_cast<std::ptrdiff_t>(i));
        return n;
    }
    return 0;
}

void WqAdapter::resetWindowPlanFrom(int k) {
    if (k < 0) k = 0;
    for (int j = k; j < plan_.spaces(); ++j) plan_.setChange(j, 0);
    // The changes from k on are gone from the plan, so the holdings must forget them too.
    // Otherwise a later release would add 4 at a space where no -4 stands any more.
    for (Holding& h : holdings_) std::erase_if(h.written, [k](const std::pair<int, int>& w) { return w.first >= k; });
}

int WqAdapter::windowsHeld() const {
    // Summed in 64 bits, because several holdings near INT_MAX would overflow an int.
    long long held = 0;
    for (const Holding& h : holdings_) held += h.windows;
    return held > INT_MAX ? INT_MAX : static_cast<int>(held);
}

// Today's holdings corrected by the plan's value for space k, cut to the range 0 to INT_MAX.
int WqAdapter::windowsHeldIn(int k) const {
    const long long held = static_cast<long long>(windowsHeld()) + plan_.value(k);
    return held > INT_MAX ? INT_MAX : (held < 0 ? 0 : static_cast<int>(held));
}

int WqAdapter::windowsHeldBy(const String& step) const {
    for (const Holding& h : holdings_)
        if (h.step == step) return h.windows;
    return 0;
}

void WqAdapter::markPreempt(const String& step, int mpl) {
    for (const auto& m : preempt_marks_)
        if (m.first == step && m.second == mpl) return;
    preempt_marks_.emplace_back(step, mpl);
}

// A negative mpl clears the marks of all levels.
void WqAdapter::clearPreempt(int mpl) {
    std::erase_if(preempt_marks_, [mpl](const std::pair<String, int>& m) { return mpl < 0 || m.second == mpl; });
}

// Marks store only the step, and its windows are looked up now; a step that has released them
// since adds 0.
int WqAdapter::windowsMarkedPreempt(int mpl) const {
    int n = 0;
    for (const auto& m : preempt_marks_)
        if (m.second == mpl) n += windowsHeldBy(m.first);
    return n;
}

// Moves the holdings of another adapter record here together with their planned returns, and
// leaves that record with none. Preempt marks are not moved.
void WqAdapter::takeHoldings(WqAdapter& from) {
    // Moving onto itself would end in the clear below and lose the holdings.
    if (&from == this) return;
    for (Holding& h : from.holdings_) {
        for (const auto& [k, w] : h.written) {
            // The planned return is cancelled in the old plan and written into this one, so both
            // plans agree with their own holdings.
            from.plan_.addChange(k, w);
            plan_.addChange(k, -w);
        }
        Holding* mine = nullptr;
        for (Holding& k : holdings_)
            if (k.step == h.step) mine = &k;
        if (!mine) {
            holdings_.push_back({h.step, 0, {}});
            mine = &holdings_.back();
        }
        // A step that holds windows on both sides gets the sum, capped at INT_MAX; the comparison
        // is arranged so that it cannot overflow.
        mine->windows = h.windows > INT_MAX - mine->windows ? INT_MAX : mine->windows + h.windows;
        mine->written.insert(mine->written.end(), h.written.begin(), h.written.end());
    }
    from.holdings_.clear();
}

AdapterReq::AdapterReq(const String& name, const String& comm, int sharing, int subsystem, int level, int instances)
    : name_(name), comm_(comm), sharing_(sharing), subsystem_(subsystem), comm_level_(level), instances_(instances) {}

const FieldTable* AdapterReq::fields() const {
    static const FieldTable* table = [] {
        auto* t = new FieldTable;
        t->add<&AdapterReq::name_>(WQ_ADAPTERREQ_NAME, "name");
        t->add<&AdapterReq::comm_>(WQ_ADAPTERREQ_COMM, "comm");
        t->add<&AdapterReq::sharing_>(WQ_ADAPTERREQ_SHARING, "sharing");
        t->add<&AdapterReq::subsystem_>(WQ_ADAPTERREQ_SUBSYSTEM, "subsystem");
        t->add<&AdapterReq::comm_level_>(WQ_ADAPTERREQ_COMM_LEVEL, "comm_level");
        t->add<&AdapterReq::instances_>(WQ_ADAPTERREQ_INSTANCES, "instances");
        return t;
    }();
    return table;
}

const char* AdapterReq::sharingName(int v) {
    static const char* const names[] = {"SHARED", "STEP_SHARED", "NOT_SHARED"};
    // The range test comes before the index, so an unexpected number yields a name and not a read
    // outside the array.
    return v >= 0 && v < 3 ? names[v] : "UNKNOWN";
}

const char* AdapterReq::subsystemName(int v) {
    return v == IP ? "IP" : v == US ? "US" : "UNKNOWN";
}

const char* AdapterReq::commLevelName(int v) {
    static const char* const names[] = {"LOW", "AVERAGE", "HIGH"};
    return v >= 0 && v < 3 ? names[v] : "UNKNOWN";
}

// With name "sn0", comm "mpi", sharing 2, subsystem IP, level 1 and one instance the text is
// "(sn0,mpi,not_shared,IP,AVERAGE,instances=1)". Only the sharing word is lowered, in a String of
// its own, because the name table is constant.
String AdapterReq::format() const {
    String sharing(sharingName(sharing_));
    sharing.toLower();
    return String::format("(%s,%s,%s,%s,%s,instances=%d)", name_.c_str(), comm_.c_str(), sharing.c_str(),
                          subsystemName(subsystem_), commLevelName(comm_level_), instances_);
}

const FieldTable* WqAdapterUsage::fields() const {
    static const FieldTable* table = [] {
        auto* t = new FieldTable;
        t->add<&WqAdapterUsage::adapter_name>(WQ_ADAPTERUSAGE_ADAPTER_NAME, "adapter_name");
        t->add<&WqAdapterUsage::instance>(WQ_ADAPTERUSAGE_INSTANCE, "instance");
        t->add<&WqAdapterUsage::protocol>(WQ_ADAPTERUSAGE_PROTOCOL, "protocol");
        t->add<&WqAdapterUsage::ip_mode>(WQ_ADAPTERUSAGE_IP_MODE, "ip_mode");
        t->add<&WqAdapterUsage::exclusive>(WQ_ADAPTERUSAGE_EXCLUSIVE, "exclusive");
        t->add<&WqAdapterUsage::interface_address>(WQ_ADAPTERUSAGE_INTERFACE_ADDRESS, "interface_address");
        t->add<&WqAdapterUsage::window>(WQ_ADAPTERUSAGE_WINDOW, "window");
        // Left out when 0, so that a usage without memory is written as before.
        t->add<&WqAdapterUsage::window_memory>(WQ_ADAPTERUSAGE_WINDOW_MEMORY, "window_memory").offered =
            [](Context& c, WqStream&) -> int { return static_cast<WqAdapterUsage&>(c).window_memory != 0; };
        return t;
    }();
    return table;
}

const FieldTable* WqResource::fields() const {
    static const FieldTable* table = [] {
        auto* t = new FieldTable;
        t->add<&WqResource::name_>(WQ_RESOURCE_NAME, "name");
        t->add<&WqResource::total_>(WQ_RESOURCE_TOTAL, "total");
        t->add<&WqResource::used_>(WQ_RESOURCE_USED, "used");
        // Both flags are left out when 0, so a receiver has to take a missing flag as 0.
        t->add<&WqResource::from_startd_>(WQ_RESOURCE_FROM_STARTD, "from_startd").offered =
            [](Context& c, WqStream&) -> int { return static_cast<WqResource&>(c).from_startd_ != 0; };
        t->add<&WqResource::generated_>(WQ_RESOURCE_GENERATED, "generated").offered = [](Context& c, WqStream&) -> int {
            return static_cast<WqResource&>(c).generated_ != 0;
        };
        return t;
    }();
    return table;
}

// Reports the same facts twice, as bits in the result and as marks after the name: a resource
// missing from names that came from the start daemon starts with "name*+(".
int WqResource::display(String& text, const std::vector<String>& names) const {
    int flags = 0;
    bool listed = false;
    // Case is ignored when the name is looked up in the list.
    for (const String& n : names) listed = listed || stricmp(n.c_str(), name_.c_str()) == 0;
    std::string t = name_.c_str();
    if (!listed) {
        flags |= kNotScheduled;
        t += '*';
    }
    if (from_startd_) {
        flags |= kFromStartd;
        t += '+';
    }
    if (generated_) {
        flags |= kGenerated;
        t += '<';
    }
    text = String::format("%s(%lld,%lld)", t.c_str(), available(), total_);
    return flags;
}

int WqResource::use(long long amount) {
    // Compares with what is left rather than adding first, so a huge amount cannot overflow. With
    // total 10 and 7 used, 4 is refused and 3 accepted.
    if (amount < 0 || amount > total_ - used_) return 0;
    used_ += amount;
    return 1;
}

// Refuses more than is in use, so used_ cannot fall below 0 here. Like use, it keeps no record by
// step.
int WqResource::release(long long amount) {
    if (amount < 0 || amount > used_) return 0;
    used_ -= amount;
    return 1;
}

// Books the amount under the step, with no planned return; releaseStep gives it back. Unlike use,
// it does not compare the amount with the total.
int WqResource::consume(long long amount, const String& step) {
    return amount <= 0 || step.empty() ? 0 : record(amount, step, -1);
}

int WqResource::consumeUntil(long long amount, const String& step, int last) {
    if (amount <= 0 || step.empty()) return 0;
    // The return falls in the space after last. INT_MAX means no planned end, and a space outside
    // the plan is treated the same way by passing -1.
    const int k = last < INT_MAX ? last + 1 : -1;
    const bool planned = k >= 0 && k < ResourceAmountTime::numberVirtualSpaces && k < resource_detail::kMaxSpaces;
    return record(amount, step, planned ? k : -1);
}

// Common end of consume and consumeUntil, which have already checked amount and step. A negative
// written means that the plan is left alone.
int WqResource::record(long long amount, const String& step, int written) {
    Usage* u = nullptr;
    for (Usage& k : usages_)
        if (k.step == step) u = &k;
    if (!u) {
        usages_.push_back({step, 0, {}});
        u = &usages_.back();
    }
    u->amount += amount;
    used_ += amount;
    if (written >= 0) {
        plan_.addChange(written, -amount);
        // Kept with the step, so that releaseStep can take the same change out of the plan again.
        u->written.emplace_back(written, amount);
    }
    return 1;
}

// Removes all that the step consumed, planned returns included, and returns the amount, or 0 for
// an unknown step.
long long WqResource::releaseStep(const String& step) {
    for (size_t i = 0; i < usages_.size(); ++i) {
        if (usages_[i].step != step) continue;
        const long long amount = usages_[i].amount;
        for (const auto& [k, a] : usages_[i].written) plan_.addChange(k, a);
        usages_.erase(usages_.begin() + static_cast<std::ptrdiff_t>(i));
        // release lowers used_ without touching the usages, so a step's amount can exceed what is
        // left; the result then stops at 0.
        used_ = used_ > amount ? used_ - amount : 0;
        return amount;
    }
    return 0;
}

void WqResource::resetPlanFrom(int k) {
    if (k < 0) k = 0;
    for (int j = k; j < plan_.spaces(); ++j) plan_.setChange(j, 0);
    // Forgets the changes just wiped, so that releaseStep does not add back an amount the plan no
    // longer subtracts.
    for (Usage& u : usages_) std::erase_if(u.written, [k](const std::pair<int, long long>& w) { return w.first >= k; });
}

// The peak over the spaces from..to, both included: uses of 2, 5 and 3 give 5. When to lies before
// from, only from is looked at.
long long WqResource::usedBetween(int from, int to) const {
    long long best = usedIn(from);
    for (int k = from + 1; k <= to; ++k) best = std::max(best, usedIn(k));
    return best;
}

long long WqResource::usage(const String& step) const {
    for (const Usage& u : usages_)
        if (u.step == step) return u.amount;
    return 0;
}

const FieldTable* WqResourceReq::fields() const {
    static const FieldTable* table = [] {
        auto* t = new FieldTable;
        t->add<&WqResourceReq::name_>(WQ_RESOURCE_REQ_NAME, "name");
        t->add<&WqResourceReq::amount_>(WQ_RESOURCE_REQ_AMOUNT, "amount");
        t->add<&WqResourceReq::mpl_id_>(WQ_RESOURCE_REQ_MPL_ID, "mpl_id");
        t->add<&WqResourceReq::scheduled_>(WQ_RESOURCE_REQ_SCHEDULED, "scheduled");
        return t;
    }();
    return table;
}
