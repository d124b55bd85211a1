// Reservations and the command parameter records.
#include "records/Reservation.h"

#include <cstring>

#include "log/Debug.h"
#include "records/CmdParms.h"
#include "records/MakeReservationParms.h"

// Gives reservations their field table, a traced read/write lock and traced reference counting,
// and gives the command parameter records their tables and checked setters. A caller fills a
// parameter record, through a setter where there is one, and the table returned by fields() then
// describes its members by number. Most parameter tables start from the one
// CmdParms::fields_table() returns, while ScheddPerfData and CkptUpdateData stand alone. The
// setters test their arguments before they store anything, so a refused call leaves the record as
// it was. Checkpoint updates also carry an event, which processData() uses to pick the handler for
// a step.
const char* reservation_state(int code) {
    static const char* const names[] = {"WAITING", "SETUP", "ACTIVE", "ACTIVE_SHARED", "CANCEL", "COMPLETE"};
    // Codes 0 to 5 index the names in order, so 2 gives "ACTIVE"; -1 or 6 gives "UNKNOWN", and a
    // caller can print the result without a null check. A new state needs both a name at the end
    // of the array and a higher bound here.
    return code >= 0 && code < 6 ? names[code] : "UNKNOWN";
}

AllocFcn<Reservation> Reservation::_allocFcn(WQ_TYPE_RESERVATION, &Reservation::allocate);

const FieldTable* Reservation::fields() const {
    // The lambda runs once, on the first call, and C++ makes other threads wait until it is done.
    // The table is never deleted, so the returned pointer stays good until the process ends.
    static const FieldTable* table = [] {
        auto* t = new FieldTable;
        t->add<&Reservation::reservation_id>(WQ_RESERVATION_ID, "id");
        t->add<&Reservation::start_time>(WQ_RESERVATION_START_TIME, "start_time");
        t->add<&Reservation::duration>(WQ_RESERVATION_DURATION, "duration");
        t->add<&Reservation::reserved_nodes>(WQ_RESERVATION_MACHINES, "machines");
        t->add<&Reservation::bound_steps>(WQ_RESERVATION_BOUND_STEPS, "bound_steps");
        t->add<&Reservation::state>(WQ_RESERVATION_STATE, "state");
        t->add<&Reservation::owner>(WQ_RESERVATION_OWNER, "owner");
        t->add<&Reservation::group>(WQ_RESERVATION_GROUP, "group");
        t->add<&Reservation::creation_time>(WQ_RESERVATION_CREATION_TIME, "creation_time");
        t->add<&Reservation::modified_by>(WQ_RESERVATION_MODIFIED_BY, "modified_by");
        t->add<&Reservation::modify_time>(WQ_RESERVATION_MODIFY_TIME, "modify_time");
        t->add<&Reservation::users>(WQ_RESERVATION_USERS, "users");
        t->add<&Reservation::groups>(WQ_RESERVATION_GROUPS, "groups");
        t->add<&Reservation::schedd_host>(WQ_RESERVATION_SCHEDD_HOST, "schedd_host");
        t->add<&Reservation::setup_time>(WQ_RESERVATION_SETUP_TIME, "setup_time");
        t->add<&Reservation::mode>(WQ_RESERVATION_MODE, "mode");
        t->add<&Reservation::update_count>(WQ_RESERVATION_UPDATE_COUNT, "update_count");
        t->add<&Reservation::actual_start_time>(WQ_RESERVATION_ACTUAL_START, "actual_start_time");
        t->add<&Reservation::actual_end_time>(WQ_RESERVATION_ACTUAL_END, "actual_end_time");
        return t;
    }();
    return table;
}

// Used by the trace lines below. Those printed before p() and pr() read the value without holding
// the lock, so it may have changed by the time the lock is obtained.
int Reservation::lockValue() const {
    return lock_.value();
}

// Takes the lock for writing with p(), where readLock() uses pr(). Each successful call must be
// paired with one unlock(). The function argument only names the caller in the trace.
void Reservation::writeLock(const char* function) {
    // The flag is read once, so the "Attempting" and "Got" messages appear as a pair even if the
    // debug flags change while the caller waits.
    bool trace = dprintf_flag_is_set(D_LOCKING);
    if (trace)
        dprintfx(D_LOCKING, "RES: %s: Attempting to lock Reservation %s for write, value = %d\n", function,
                 reservation_id.c_str(), lockValue());
    // The call may wait here. An "Attempting" line in the log with no "Got" line after it points
    // to a caller that is still waiting.
    lock_.p();
    if (trace) dprintfx(D_LOCKING, "RES: %s: Got Reservation write lock, value = %d\n", function, lockValue());
}

// The shared counterpart of writeLock(), with the same trace pattern and the same duty to call
// unlock() afterwards.
void Reservation::readLock(const char* function) {
    bool trace = dprintf_flag_is_set(D_LOCKING);
    if (trace)
        dprintfx(D_LOCKING, "RES: %s: Attempting to lock Reservation %s for read, value = %d\n", function,
                 reservation_id.c_str(), lockValue());
    lock_.pr();
    if (trace) dprintfx(D_LOCKING, "RES: %s: Got Reservation read lock, value = %d\n", function, lockValue());
}

// Ends both kinds of hold, since v() is the release for p() as well as for pr(). The caller does
// not say which one it had.
void Reservation::unlock(const char* function) {
    // The message comes before v(), so the id and the value are still read under the caller's own
    // hold.
    if (dprintf_flag_is_set(D_LOCKING))
        dprintfx(D_LOCKING, "RES: %s: Releasing lock on Reservation %s , value = %d\n", function,
                 reservation_id.c_str(), lockValue());
    lock_.v();
}

// Adds a reference through Context and returns the count that Context reports. With D_REFCOUNT off
// it goes straight there and skips the string copy; with it on, a null label is printed as "NULL".
int Reservation::get_ref(const char* label) {
    if (!dprintf_flag_is_set(D_REFCOUNT)) return Context::get_ref(label);
    String id_copy = reservation_id;
    int n = Context::get_ref(label);
    dprintfx(D_REFCOUNT, "+REF(RES): %s: count incremented to %d, label %s.\n", id_copy.c_str(), n,
             label ? label : "NULL");
    return n;
}

// Drops a reference through Context and returns the remaining count. The object may be gone when
// this returns, so a caller must not use it again unless it holds another reference.
int Reservation::rel_ref(const char* label) {
    if (!dprintf_flag_is_set(D_REFCOUNT)) return Context::rel_ref(label);
    // The id must be copied before the release: dropping the last reference can destroy this
    // object, and reservation_id with it.
    String id_copy = reservation_id;
    int n = Context::rel_ref(label);
    // Only locals and the label argument are used from here on; reading a member at this point
    // could touch freed memory.
    dprintfx(D_REFCOUNT, "-REF(RES): %s: count decremented to %d, label %s.\n", id_copy.c_str(), n,
             label ? label : "NULL");
    return n;
}

// ---- command parameters ----------------------------------------------------------

CmdParms::~CmdParms() {
    // Gives back the reference to the remote parameters by the same path as a replacement. When
    // none is held, null equals remote_ and the call returns at once.
    setRemoteCmdParms(nullptr);
}

// Stores r and keeps one counted reference to it for as long as it is held. Passing null just lets
// go of the current object.
void CmdParms::setRemoteCmdParms(Context* r) {
    // Setting the same object again must not change its count, because this record owns just one
    // reference to it.
    if (r == remote_) return;
    // The new object is retained before the old one is released, so it survives even if the old
    // one held the only other reference to it.
    if (r) r->get_ref("CmdParms");
    Context* old = remote_;
    // The member is switched before the release, so code that runs while the old object goes away
    // no longer finds it here.
    remote_ = r;
    if (old) old->rel_ref("CmdParms");
}

// The entries common to the commands. The derived classes pass this table to the FieldTable
// constructor and then add their own, so a field added here reaches all of those tables.
const FieldTable* CmdParms::fields_table() {
    static const FieldTable* table = [] {
        auto* t = new FieldTable;
        t->add<&CmdParms::command>(WQ_CMDPARMS_COMMAND, "command");
        t->add<&CmdParms::numbers>(WQ_CMDPARMS_NUMBERS, "numbers");
        t->add<&CmdParms::text>(WQ_CMDPARMS_TEXT, "text");
        return t;
    }();
    return table;
}

// One pairing of type number and allocator for each parameter record. A new record class needs its
// own line here and its own type number.
AllocFcn<QueryParms> QueryParms::_allocFcn(WQ_TYPE_QUERY_PARMS, &QueryParms::allocate);
AllocFcn<StartParms> StartParms::_allocFcn(WQ_TYPE_START_PARMS, &StartParms::allocate);
AllocFcn<WqPreemptParms> WqPreemptParms::_allocFcn(WQ_TYPE_PREEMPT_PARMS, &WqPreemptParms::allocate);
AllocFcn<WqHoldParms> WqHoldParms::_allocFcn(WQ_TYPE_HOLD_PARMS, &WqHoldParms::allocate);
AllocFcn<WqModifyParms> WqModifyParms::_allocFcn(WQ_TYPE_MODIFY_PARMS, &WqModifyParms::allocate);
AllocFcn<ScheddPerfData> ScheddPerfData::_allocFcn(WQ_TYPE_SCHEDD_PERF_DATA, &ScheddPerfData::allocate);
AllocFcn<WqCancelParms> WqCancelParms::_allocFcn(WQ_TYPE_CANCEL_PARMS, &WqCancelParms::allocate);
AllocFcn<WqPrioParms> WqPrioParms::_allocFcn(WQ_TYPE_PRIO_PARMS, &WqPrioParms::allocate);
AllocFcn<WqFavorjobParms> WqFavorjobParms::_allocFcn(WQ_TYPE_FAVORJOB_PARMS, &WqFavorjobParms::allocate);
AllocFcn<WqFavoruserParms> WqFavoruserParms::_allocFcn(WQ_TYPE_FAVORUSER_PARMS, &WqFavoruserParms::allocate);
AllocFcn<WqRemoveReservationParms> WqRemoveReservationParms::_allocFcn(WQ_TYPE_REMOVE_RESERVATION_PARMS,
                                                                       &WqRemoveReservationParms::allocate);
AllocFcn<WqMakeReservationParms> WqMakeReservationParms::_allocFcn(WQ_TYPE_MAKE_RESERVATION_PARMS,
                                                                   &WqMakeReservationParms::allocate);
AllocFcn<WqChangeReservationParms> WqChangeReservationParms::_allocFcn(WQ_TYPE_CHANGE_RESERVATION_PARMS,
                                                                       &WqChangeReservationParms::allocate);
AllocFcn<WqBindParms> WqBindParms::_allocFcn(WQ_TYPE_BIND_PARMS, &WqBindParms::allocate);
AllocFcn<CtlParms> CtlParms::_allocFcn(WQ_TYPE_CTL_PARMS, &CtlParms::allocate);
AllocFcn<CkptUpdateData> CkptUpdateData::_allocFcn(WQ_TYPE_CKPT_UPDATE_DATA, &CkptUpdateData::allocate);

namespace {
// Gives the field number k places after first, so nth(WQ_QUERYPARMS_LIST0, 3) is LIST0 + 3.
// Nothing checks the result: the block of numbers after first must be wide enough not to run into
// another field.
WQ_Specification nth(WQ_Specification first, int k) {
    return static_cast<WQ_Specification>(static_cast<int>(first) + k);
}
}  // namespace

const FieldTable* QueryParms::fields() const {
    static const FieldTable* table = [] {
        auto* t = new FieldTable(CmdParms::fields_table());
        t->add<&QueryParms::flags>(WQ_QUERYPARMS_FLAGS, "flags");
        // Eight lists take offsets 0 to 7 from LIST0. The offset identifies the field, not the
        // position of the line, so lines may move but an offset in use must keep its meaning.
        t->add<&QueryParms::ids>(nth(WQ_QUERYPARMS_LIST0, 0), "ids");
        t->add<&QueryParms::hosts>(nth(WQ_QUERYPARMS_LIST0, 1), "hosts");
        t->add<&QueryParms::users>(nth(WQ_QUERYPARMS_LIST0, 2), "users");
        t->add<&QueryParms::groups>(nth(WQ_QUERYPARMS_LIST0, 3), "groups");
        t->add<&QueryParms::classes>(nth(WQ_QUERYPARMS_LIST0, 4), "classes");
        t->add<&QueryParms::reservations>(nth(WQ_QUERYPARMS_LIST0, 5), "reservations");
        t->add<&QueryParms::list6>(nth(WQ_QUERYPARMS_LIST0, 6), "list6");
        t->add<&QueryParms::list7>(nth(WQ_QUERYPARMS_LIST0, 7), "list7");
        // The four filters count from a base of their own, so their offsets start again at 0.
        t->add<&QueryParms::filter0>(nth(WQ_QUERYPARMS_FILTER0, 0), "filter0");
        t->add<&QueryParms::filter1>(nth(WQ_QUERYPARMS_FILTER0, 1), "filter1");
        t->add<&QueryParms::filter2>(nth(WQ_QUERYPARMS_FILTER0, 2), "filter2");
        t->add<&QueryParms::filter3>(nth(WQ_QUERYPARMS_FILTER0, 3), "filter3");
        t->add<&QueryParms::word>(WQ_QUERYPARMS_WORD, "word");
        t->add<&QueryParms::numberList>(WQ_QUERYPARMS_NUMBERS, "number_list");
        return t;
    }();
    return table;
}

const FieldTable* StartParms::fields() const {
    static const FieldTable* table = [] {
        auto* t = new FieldTable(CmdParms::fields_table());
        t->add<&StartParms::name>(WQ_STARTPARMS_NAME, "name");
        // The four lists share one base at offsets 0 to 3, while the name and the two number lists
        // have numbers of their own.
        t->add<&StartParms::list0>(nth(WQ_STARTPARMS_LIST0, 0), "list0");
        t->add<&StartParms::list1>(nth(WQ_STARTPARMS_LIST0, 1), "list1");
        t->add<&StartParms::list2>(nth(WQ_STARTPARMS_LIST0, 2), "list2");
        t->add<&StartParms::list3>(nth(WQ_STARTPARMS_LIST0, 3), "list3");
        t->add<&StartParms::numberList>(WQ_STARTPARMS_NUMBERS, "number_list");
        t->add<&StartParms::wideNumbers>(WQ_STARTPARMS_WIDE_NUMBERS, "wide_numbers");
        return t;
    }();
    return table;
}

// Turns a two-letter word into its index in kWords, so "rm" gives 2. The match is exact and case
// matters: "RM", an unknown word and null all give -1.
int preemptMethodEnum(const char* word) {
    // The order must match kNames in preemptMethodName(), as the index is all that links the two:
    // "vc" is 1 here and 1 is "VACATE" there.
    static const char* const kWords[] = {"su", "vc", "rm", "sh", "uh"};
    if (!word) return -1;
    for (int i = 0; i < 5; ++i)
        if (std::strcmp(word, kWords[i]) == 0) return i;
    return -1;
}

// Gives the long name of a method index. The -1 that preemptMethodEnum() returns for a bad word
// comes out as "UNKNOWN". The long names are not accepted back by that function, which knows only
// the short words.
const char* preemptMethodName(int method) {
    static const char* const kNames[] = {"SUSPEND", "VACATE", "REMOVE", "SYSTEM_HOLD", "USER_HOLD"};
    return method >= 0 && method < 5 ? kNames[method] : "UNKNOWN";
}

const FieldTable* WqPreemptParms::fields() const {
    static const FieldTable* table = [] {
        auto* t = new FieldTable(CmdParms::fields_table());
        t->add<&WqPreemptParms::name>(WQ_PREEMPTPARMS_NAME, "name");
        t->add<&WqPreemptParms::word>(WQ_PREEMPTPARMS_WORD, "word");
        t->add<&WqPreemptParms::list0>(nth(WQ_PREEMPTPARMS_LIST0, 0), "list0");
        t->add<&WqPreemptParms::list1>(nth(WQ_PREEMPTPARMS_LIST0, 1), "list1");
        t->add<&WqPreemptParms::list2>(nth(WQ_PREEMPTPARMS_LIST0, 2), "list2");
        t->add<&WqPreemptParms::list3>(nth(WQ_PREEMPTPARMS_LIST0, 3), "list3");
        t->add<&WqPreemptParms::name2>(WQ_PREEMPTPARMS_NAME2, "name2");
        t->add<&WqPreemptParms::method>(WQ_PREEMPTPARMS_METHOD, "method");
        return t;
    }();
    return table;
}

const FieldTable* WqHoldParms::fields() const {
    static const FieldTable* table = [] {
        auto* t = new FieldTable(CmdParms::fields_table());
        t->add<&WqHoldParms::holdType>(WQ_HOLDPARMS_TYPE, "hold_type");
        // The lists are numbered jobs, hosts, users, steps, which differs from the argument order
        // of setWqHoldParms() and from WqCancelParms, where users come first. Offsets cannot be
        // carried over from one record to another.
        t->add<&WqHoldParms::jobs>(nth(WQ_HOLDPARMS_LIST0, 0), "jobs");
        t->add<&WqHoldParms::hosts>(nth(WQ_HOLDPARMS_LIST0, 1), "hosts");
        t->add<&WqHoldParms::users>(nth(WQ_HOLDPARMS_LIST0, 2), "users");
        t->add<&WqHoldParms::steps>(nth(WQ_HOLDPARMS_LIST0, 3), "steps");
        t->add<&WqHoldParms::origin>(WQ_HOLDPARMS_ORIGIN, "origin");
        return t;
    }();
    return table;
}

namespace {
// True when at least one of the four lists has an entry. Only the sizes count, so a list holding
// one empty string is enough.
bool any_names(const Vector<String>& a, const Vector<String>& b, const Vector<String>& c, const Vector<String>& d) {
    return a.size() != 0 || b.size() != 0 || c.size() != 0 || d.size() != 0;
}
}  // namespace

// Fills the record for one hold request and returns 0, or -1 when the arguments are refused. The
// origin field is not set here, so it keeps the value it had.
int WqHoldParms::setWqHoldParms(int type, const Vector<String>& u, const Vector<String>& h, const Vector<String>& s,
                                const Vector<String>& j) {
    // The type must be 0 to 3 and some list must name something. Type 4 with one user is refused,
    // and so is type 2 with four empty lists. The test precedes all assignments, so no half-filled
    // record results.
    if (type < 0 || type > 3 || !any_names(u, h, s, j)) return -1;
    holdType = type;
    // Each list replaces the one from an earlier call, so an empty argument clears that list when
    // the record is used again.
    users = u;
    hosts = h;
    steps = s;
    jobs = j;
    return 0;
}

const FieldTable* WqCancelParms::fields() const {
    static const FieldTable* table = [] {
        auto* t = new FieldTable(CmdParms::fields_table());
        // Offsets follow the argument order of setWqCancelParms(): users 0, hosts 1, steps 2, jobs
        // 3.
        t->add<&WqCancelParms::users>(nth(WQ_CANCELPARMS_LIST0, 0), "users");
        t->add<&WqCancelParms::hosts>(nth(WQ_CANCELPARMS_LIST0, 1), "hosts");
        t->add<&WqCancelParms::steps>(nth(WQ_CANCELPARMS_LIST0, 2), "steps");
        t->add<&WqCancelParms::jobs>(nth(WQ_CANCELPARMS_LIST0, 3), "jobs");
        t->add<&WqCancelParms::reason>(WQ_CANCELPARMS_REASON, "reason");
        return t;
    }();
    return table;
}

// Accepts the request when any of the lists has an entry and returns 0; with all four empty it
// returns -1 and changes nothing. The reason is not an argument, so a caller that wants one sets
// it separately.
int WqCancelParms::setWqCancelParms(const Vector<String>& u, const Vector<String>& h, const Vector<String>& s,
                                    const Vector<String>& j) {
    if (!any_names(u, h, s, j)) return -1;
    users = u;
    hosts = h;
    steps = s;
    jobs = j;
    return 0;
}

const FieldTable* WqPrioParms::fields() const {
    static const FieldTable* table = [] {
        auto* t = new FieldTable(CmdParms::fields_table());
        t->add<&WqPrioParms::prioType>(WQ_PRIOPARMS_TYPE, "prio_type");
        t->add<&WqPrioParms::value>(WQ_PRIOPARMS_VALUE, "value");
        // Only steps and jobs can be named here, at offsets 0 and 1 from this record's own base.
        t->add<&WqPrioParms::steps>(nth(WQ_PRIOPARMS_LIST0, 0), "steps");
        t->add<&WqPrioParms::jobs>(nth(WQ_PRIOPARMS_LIST0, 1), "jobs");
        return t;
    }();
    return table;
}

// Needs type 0 or 1 and at least one step or job. Type 1 with one step and no jobs is stored and
// returns 0; type 0 with both lists empty returns -1 and leaves the record alone. The value v is
// stored as given and plays no part in the test.
int WqPrioParms::setWqPrioParms(int type, int v, const Vector<String>& s, const Vector<String>& j) {
    if (type < 0 || type > 1 || (s.size() == 0 && j.size() == 0)) return -1;
    prioType = type;
    value = v;
    steps = s;
    jobs = j;
    return 0;
}

const FieldTable* WqFavorjobParms::fields() const {
    static const FieldTable* table = [] {
        auto* t = new FieldTable(CmdParms::fields_table());
        t->add<&WqFavorjobParms::favorType>(WQ_FAVORJOBPARMS_TYPE, "favor_type");
        t->add<&WqFavorjobParms::steps>(nth(WQ_FAVORJOBPARMS_LIST0, 0), "steps");
        t->add<&WqFavorjobParms::jobs>(nth(WQ_FAVORJOBPARMS_LIST0, 1), "jobs");
        return t;
    }();
    return table;
}

// Applies the same test as setWqPrioParms(), without a value: type 0 or 1, and steps and jobs not
// both empty. On -1 the earlier contents stay.
int WqFavorjobParms::setWqFavorjobParms(int type, const Vector<String>& s, const Vector<String>& j) {
    if (type < 0 || type > 1 || (s.size() == 0 && j.size() == 0)) return -1;
    favorType = type;
    steps = s;
    jobs = j;
    return 0;
}

const FieldTable* WqFavoruserParms::fields() const {
    static const FieldTable* table = [] {
        auto* t = new FieldTable(CmdParms::fields_table());
        t->add<&WqFavoruserParms::favorType>(WQ_FAVORUSERPARMS_TYPE, "favor_type");
        // There is a single list, so it has its own field number and needs no offset.
        t->add<&WqFavoruserParms::users>(WQ_FAVORUSERPARMS_USERS, "users");
        return t;
    }();
    return table;
}

const FieldTable* WqRemoveReservationParms::fields() const {
    static const FieldTable* table = [] {
        auto* t = new FieldTable(CmdParms::fields_table());
        // The ids come last here, at offset 3, although QueryParms has its ids at offset 0.
        t->add<&WqRemoveReservationParms::hosts>(nth(WQ_RMRESPARMS_LIST0, 0), "hosts");
        t->add<&WqRemoveReservationParms::users>(nth(WQ_RMRESPARMS_LIST0, 1), "users");
        t->add<&WqRemoveReservationParms::groups>(nth(WQ_RMRESPARMS_LIST0, 2), "groups");
        t->add<&WqRemoveReservationParms::ids>(nth(WQ_RMRESPARMS_LIST0, 3), "ids");
        return t;
    }();
    return table;
}

const FieldTable* WqMakeReservationParms::fields() const {
    static const FieldTable* table = [] {
        using P = WqMakeReservationParms;
        auto* t = new FieldTable(CmdParms::fields_table());
        // All fields of this record, whatever their type, count from one base and take offsets 0
        // to 14. A further field would take 15; putting it in the middle would renumber the ones
        // after it.
        t->add<&P::start_time>(nth(WQ_MKRESPARMS_FIELD0, 0), "start_time");
        t->add<&P::duration>(nth(WQ_MKRESPARMS_FIELD0, 1), "duration");
        t->add<&P::data_type>(nth(WQ_MKRESPARMS_FIELD0, 2), "data_type");
        t->add<&P::num_nodes>(nth(WQ_MKRESPARMS_FIELD0, 3), "num_nodes");
        t->add<&P::hostlist>(nth(WQ_MKRESPARMS_FIELD0, 4), "hostlist");
        t->add<&P::jobstep>(nth(WQ_MKRESPARMS_FIELD0, 5), "jobstep");
        t->add<&P::mode>(nth(WQ_MKRESPARMS_FIELD0, 6), "mode");
        t->add<&P::users>(nth(WQ_MKRESPARMS_FIELD0, 7), "users");
        // Offsets 8 and 9 differ only by one letter in their labels: groups and group are two
        // separate fields, and swapping them would exchange their numbers.
        t->add<&P::groups>(nth(WQ_MKRESPARMS_FIELD0, 8), "groups");
        t->add<&P::group>(nth(WQ_MKRESPARMS_FIELD0, 9), "group");
        t->add<&P::owner>(nth(WQ_MKRESPARMS_FIELD0, 10), "owner");
        t->add<&P::is_admin>(nth(WQ_MKRESPARMS_FIELD0, 11), "is_admin");
        t->add<&P::schedd_host>(nth(WQ_MKRESPARMS_FIELD0, 12), "schedd_host");
        t->add<&P::submit_host>(nth(WQ_MKRESPARMS_FIELD0, 13), "submit_host");
        t->add<&P::reservation_number>(nth(WQ_MKRESPARMS_FIELD0, 14), "reservation_number");
        return t;
    }();
    return table;
}

// Takes offsets 0 to 19 from one base. A value and its kind are not neighbours: start_time is at 5
// and start_time_kind at 11, users at 3 and users_kind at 16. Someone adding such a pair has to
// number both ends.
const FieldTable* WqChangeReservationParms::fields() const {
    static const FieldTable* table = [] {
        using P = WqChangeReservationParms;
        auto* t = new FieldTable(CmdParms::fields_table());
        t->add<&P::reservation_id>(nth(WQ_CHRESPARMS_FIELD0, 0), "reservation_id");
        // Holds offset 1. Since the offsets are written out, node_list is at 2 whatever this entry
        // is used for.
        t->add<&P::spare>(nth(WQ_CHRESPARMS_FIELD0, 1), "spare");
        t->add<&P::node_list>(nth(WQ_CHRESPARMS_FIELD0, 2), "node_list");
        t->add<&P::users>(nth(WQ_CHRESPARMS_FIELD0, 3), "users");
        t->add<&P::groups>(nth(WQ_CHRESPARMS_FIELD0, 4), "groups");
        t->add<&P::start_time>(nth(WQ_CHRESPARMS_FIELD0, 5), "start_time");
        t->add<&P::duration>(nth(WQ_CHRESPARMS_FIELD0, 6), "duration");
        t->add<&P::num_nodes>(nth(WQ_CHRESPARMS_FIELD0, 7), "num_nodes");
        t->add<&P::jobstep>(nth(WQ_CHRESPARMS_FIELD0, 8), "jobstep");
        t->add<&P::group>(nth(WQ_CHRESPARMS_FIELD0, 9), "group");
        t->add<&P::owner>(nth(WQ_CHRESPARMS_FIELD0, 10), "owner");
        t->add<&P::start_time_kind>(nth(WQ_CHRESPARMS_FIELD0, 11), "start_time_kind");
        t->add<&P::duration_kind>(nth(WQ_CHRESPARMS_FIELD0, 12), "duration_kind");
        t->add<&P::node_kind>(nth(WQ_CHRESPARMS_FIELD0, 13), "node_kind");
        t->add<&P::shared>(nth(WQ_CHRESPARMS_FIELD0, 14), "shared");
        t->add<&P::remove_on_idle>(nth(WQ_CHRESPARMS_FIELD0, 15), "remove_on_idle");
        t->add<&P::users_kind>(nth(WQ_CHRESPARMS_FIELD0, 16), "users_kind");
        t->add<&P::groups_kind>(nth(WQ_CHRESPARMS_FIELD0, 17), "groups_kind");
        t->add<&P::group_change>(nth(WQ_CHRESPARMS_FIELD0, 18), "group_change");
        t->add<&P::owner_change>(nth(WQ_CHRESPARMS_FIELD0, 19), "owner_change");
        return t;
    }();
    return table;
}

const FieldTable* WqBindParms::fields() const {
    static const FieldTable* table = [] {
        auto* t = new FieldTable(CmdParms::fields_table());
        // The two lists, the reservation id and the unbind field share one base, at offsets 0 to
        // 3.
        t->add<&WqBindParms::jobs>(nth(WQ_BINDPARMS_FIELD0, 0), "jobs");
        t->add<&WqBindParms::steps>(nth(WQ_BINDPARMS_FIELD0, 1), "steps");
        t->add<&WqBindParms::reservation_id>(nth(WQ_BINDPARMS_FIELD0, 2), "reservation_id");
        t->add<&WqBindParms::unbind>(nth(WQ_BINDPARMS_FIELD0, 3), "unbind");
        return t;
    }();
    return table;
}

// Needs type 0 or 1 and at least one user; otherwise it returns -1 and keeps the earlier type and
// users. On success the new list replaces the old one.
int WqFavoruserParms::setWqFavoruserParms(int type, const Vector<String>& u) {
    if (type < 0 || type > 1 || u.size() == 0) return -1;
    favorType = type;
    users = u;
    return 0;
}

const FieldTable* WqModifyParms::fields() const {
    static const FieldTable* table = [] {
        auto* t = new FieldTable(CmdParms::fields_table());
        t->add<&WqModifyParms::kinds>(WQ_MODIFYPARMS_KINDS, "kinds");
        t->add<&WqModifyParms::numberValues>(WQ_MODIFYPARMS_NUMBERS, "number_values");
        t->add<&WqModifyParms::textValues>(WQ_MODIFYPARMS_TEXTS, "text_values");
        t->add<&WqModifyParms::steps>(WQ_MODIFYPARMS_STEPS, "steps");
        return t;
    }();
    return table;
}

const FieldTable* ScheddPerfData::fields() const {
    static const FieldTable* table = [] {
        // Starts from an empty table, so the common command, numbers and text entries are not part
        // of this record.
        auto* t = new FieldTable;
        // Unlike the tables above, the offset here comes from the order of the lines: idleSteps
        // gets 0, pendingSteps 1, and so on to failedInTransactions at 15. Moving or inserting a
        // line renumbers everything below it, so a new counter belongs at the end.
        int k = 0;
        t->add<&ScheddPerfData::idleSteps>(nth(WQ_SCHEDD_PERF_FIRST, k++), "idle_steps");
        t->add<&ScheddPerfData::pendingSteps>(nth(WQ_SCHEDD_PERF_FIRST, k++), "pending_steps");
        t->add<&ScheddPerfData::startingSteps>(nth(WQ_SCHEDD_PERF_FIRST, k++), "starting_steps");
        t->add<&ScheddPerfData::runningSteps>(nth(WQ_SCHEDD_PERF_FIRST, k++), "running_steps");
        t->add<&ScheddPerfData::knownSteps>(nth(WQ_SCHEDD_PERF_FIRST, k++), "known_steps");
        t->add<&ScheddPerfData::receivedSteps>(nth(WQ_SCHEDD_PERF_FIRST, k++), "received_steps");
        t->add<&ScheddPerfData::completedReports>(nth(WQ_SCHEDD_PERF_FIRST, k++), "completed_reports");
        t->add<&ScheddPerfData::removedReports>(nth(WQ_SCHEDD_PERF_FIRST, k++), "removed_reports");
        t->add<&ScheddPerfData::vacatedReports>(nth(WQ_SCHEDD_PERF_FIRST, k++), "vacated_reports");
        t->add<&ScheddPerfData::rejectedReports>(nth(WQ_SCHEDD_PERF_FIRST, k++), "rejected_reports");
        t->add<&ScheddPerfData::connections>(nth(WQ_SCHEDD_PERF_FIRST, k++), "connections");
        t->add<&ScheddPerfData::failedConnections>(nth(WQ_SCHEDD_PERF_FIRST, k++), "failed_connections");
        t->add<&ScheddPerfData::outTransactions>(nth(WQ_SCHEDD_PERF_FIRST, k++), "out_transactions");
        t->add<&ScheddPerfData::failedOutTransactions>(nth(WQ_SCHEDD_PERF_FIRST, k++), "failed_out_transactions");
        t->add<&ScheddPerfData::inTransactions>(nth(WQ_SCHEDD_PERF_FIRST, k++), "in_transactions");
        t->add<&ScheddPerfData::failedInTransactions>(nth(WQ_SCHEDD_PERF_FIRST, k++), "failed_in_transactions");
        return t;
    }();
    return table;
}

const FieldTable* CtlParms::fields() const {
    static const FieldTable* table = [] {
        auto* t = new FieldTable(CmdParms::fields_table());
        // The operation, hosts and classes each have a number of their own, added to the common
        // command entries.
        t->add<&CtlParms::operation>(WQ_CTLPARMS_OPERATION, "operation");
        t->add<&CtlParms::hosts>(WQ_CTLPARMS_HOSTS, "hosts");
        t->add<&CtlParms::classes>(WQ_CTLPARMS_CLASSES, "classes");
        return t;
    }();
    return table;
}

// The first seven fields have no condition. The later ones each set an offered hook that looks at
// the object and returns nonzero only when the field has something to send.
const FieldTable* CkptUpdateData::fields() const {
    static const FieldTable* table = [] {
        auto* t = new FieldTable;
        t->add<&CkptUpdateData::stepId>(WQ_CKPTUPDATE_STEP_ID, "step_id");
        t->add<&CkptUpdateData::event>(WQ_CKPTUPDATE_EVENT, "event");
        t->add<&CkptUpdateData::time>(WQ_CKPTUPDATE_TIME, "time");
        t->add<&CkptUpdateData::returnCode>(WQ_CKPTUPDATE_RETURN_CODE, "return_code");
        t->add<&CkptUpdateData::message>(WQ_CKPTUPDATE_MESSAGE, "message");
        t->add<&CkptUpdateData::startTime>(WQ_CKPTUPDATE_START_TIME, "start_time");
        t->add<&CkptUpdateData::endTime>(WQ_CKPTUPDATE_END_TIME, "end_time");
        // Absent when 0: an update without them encodes as before.
        t->add<&CkptUpdateData::primaryError>(WQ_CKPTUPDATE_PRIMARY_ERROR, "primary_error").offered =
            [](Context& c, WqStream&) -> int { return static_cast<CkptUpdateData&>(c).primaryError != 0; };
        // The two halves are tested separately: with high 0 and low 5, only the low half is
        // offered. Zero is therefore the same as absent for each half.
        t->add<&CkptUpdateData::secondaryErrorHigh>(WQ_CKPTUPDATE_SECONDARY_ERROR_HIGH, "secondary_error_high")
            .offered = [](Context& c, WqStream&) -> int {
            // The hook receives a plain Context, and static_cast does no check at run time. The
            // cast holds because this table is handed out only by CkptUpdateData::fields(), so the
            // hook must not be reused in another class's table.
            return static_cast<CkptUpdateData&>(c).secondaryErrorHigh != 0;
        };
        t->add<&CkptUpdateData::secondaryErrorLow>(WQ_CKPTUPDATE_SECONDARY_ERROR_LOW, "secondary_error_low").offered =
            [](Context& c, WqStream&) -> int { return static_cast<CkptUpdateData&>(c).secondaryErrorLow != 0; };
        // A value of 0 cannot be told from one that was not given, as both leave the field out.
        t->add<&CkptUpdateData::wallClockLeft>(WQ_CKPTUPDATE_WALL_CLOCK_LEFT, "wall_clock_left").offered =
            [](Context& c, WqStream&) -> int { return static_cast<CkptUpdateData&>(c).wallClockLeft != 0; };
        t->add<&CkptUpdateData::reply>(WQ_CKPTUPDATE_REPLY, "reply").offered = [](Context& c, WqStream&) -> int {
            return static_cast<CkptUpdateData&>(c).reply != 0;
        };
        // Tests whether remoteParms holds an object at all, so an empty one is left out rather
        // than offered.
        t->add<&CkptUpdateData::remoteParms>(WQ_CKPTUPDATE_REMOTE_PARMS, "remote_parms").offered =
            [](Context& c, WqStream&) -> int { return static_cast<bool>(static_cast<CkptUpdateData&>(c).remoteParms); };
        return t;
    }();
    return table;
}

// Passes the step to the handler for this update's event and returns that handler's result. The
// event must be set before the call, as it alone decides the path.
int CkptUpdateData::processData(Step* step) {
    switch (event) {
        case REQUEST:
            return requestCkpt(step);
        case START:
            return processCkptStart(step);
        // FAILED shares the handler of END, since both finish a checkpoint that had started. The
        // event member is unchanged, so the handler can still tell them apart. START_FAIL goes to
        // a handler of its own.
        case FAILED:
        case END:
            return processCkptEnd(step);
        case START_FAIL:
            return processCkptStartFail(step);
        // An event with no case above reaches no handler, so the step is left untouched and the
        // caller gets -1.
        default:
            return -1;
    }
}
