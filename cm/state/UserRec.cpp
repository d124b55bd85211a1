/*
 * Keeps the limits and per-class records of users and groups, and turns list expressions into
 * texts. A record takes its limits from its stanza when it is built and again on a reread, while
 * per-class records are made on first request and deleted with their owner. When room appears
 * under the queue limits, check_maxqueued picks held-back steps one by one from the per-class
 * queues and passes them to the model for admission. ExtractSet stands apart: find_set evaluates
 * the text, then find_next steps through the result.
 */
#include "state/UserRec.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "config/Expr.h"
#include "config/WqConfigRecords.h"
#include "log/Debug.h"
#include "state/ClassRec.h"
#include "state/cmModel.h"
#include "state/cmStep.h"

namespace {
int sign(int c) {
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// The comparison it calls takes the record first, so the result is negated to give the order of
// key against record that the tree asks for.
int aux_name_compare(void* key, void* rec) {
    return auxclass_name_compare(static_cast<AuxClassRec*>(rec), static_cast<const char*>(key)) * -1;
}

// The six limits of a user or group stanza (or of its kind's "default").
template <class Stanza>
void take_limits(UserGroupRec& r, const Stanza* s) {
    // A new record then stays at its initial -1 limits, and a reread leaves the earlier limits in
    // force.
    if (!s) return;  // no configuration: no limits
    r.max_running = s->maxjobs();
    r.max_queued = s->maxqueued();
    r.max_idle = s->maxidle();
    r.max_total_tasks = s->max_total_tasks();
    r.max_reservations = s->max_reservations();
    r.max_reservation_duration = s->max_reservation_duration();
}
}  // namespace

void init_counter(ResourceAmount<int>& a, int extreme) {
    a.setChange(1, 0);  // two virtual spaces of no change
    a.setExtreme(extreme);
}

UserGroupRec::UserGroupRec(const char* name) : name_(name ? name : ""), classes_(aux_name_compare) {
    init_counter(steps_running, 1);
    init_counter(cur_total_tasks, 1);
}

UserGroupRec::~UserGroupRec() {
    // Collected first, so that no record is deleted while the scan is still walking the tree.
    std::vector<AuxClassRec*> owned;
    classes_.do_scan([](AuxClassRec* a, void* v, void*) { static_cast<std::vector<AuxClassRec*>*>(v)->push_back(a); },
                     &owned, nullptr);
    // The tree goes with this record and does not look at its elements
    // again; their classes may be gone already.
    for (AuxClassRec* a : owned) delete a;
}

// The order counts only when the record is made; a later call for a class of the same name returns
// the existing record whatever order it passes. The nothrow form of new lets a failed allocation
// reach the fatal message.
AuxClassRec* UserGroupRec::get_class(ClassRec* cls, int (*order)(void*, void*), const char* fatal) {
    if (!cls) return nullptr;
    if (AuxClassRec* a = classes_.do_find(cls->name())) return a;
    auto* a = new (std::nothrow) AuxClassRec(cls, order);
    if (!a) WQEXCEPT("%s", fatal);
    classes_.do_enqueue(a, cls->name());
    return a;
}

UserRec::UserRec(const char* name) : UserGroupRec(name) {
    RecordRef<WqUserStanza> s = WqConfigRecords::find_user(name_.c_str());
    take_limits(*this, s.get());
    dprintfx(D_FULLDEBUG, "UserRec::UserRec for user %s, max_total_tasks = %d\n", name_.c_str(), max_total_tasks);
    dprintfx(D_RESERVATION, "RES: UserRec %s, max_reservations = %d, max_reservation_duration = %d\n", name_.c_str(),
             max_reservations, max_reservation_duration);
}

void UserRec::reread_limits() {
    // The temporary reference lives until the end of the full expression, so the stanza stays held
    // while its limits are copied.
    take_limits(*this, WqConfigRecords::find_user(name_.c_str()).get());
}

AuxClassRec* UserRec::get_uclass(ClassRec* cls) {
    return get_class(cls, step_uprio_compare_v, "No storage for a uclass.");
}

GroupRec::GroupRec(const char* name) : UserGroupRec(name) {
    RecordRef<WqGroupStanza> s = WqConfigRecords::find_group(name_.c_str());
    take_limits(*this, s.get());
    dprintfx(D_FULLDEBUG, "GroupRec::GroupRec for group %s, max_total_tasks = %d\n", name_.c_str(), max_total_tasks);
    dprintfx(D_RESERVATION, "RES: GroupRec %s, max_reservations = %d, max_reservation_duration = %d\n", name_.c_str(),
             max_reservations, max_reservation_duration);
}

void GroupRec::reread_limits() {
    take_limits(*this, WqConfigRecords::find_group(name_.c_str()).get());
}

AuxClassRec* GroupRec::get_gclass(ClassRec* cls) {
    return get_class(cls, step_prio_compare_v, "No storage for creation of gclass.");
}

void UserGroupRec::check_maxqueued(const char* kind, int limit_mark, UserGroupRec* (*other)(cmStep*)) {
    if (at_queue_limit()) return;
    dprintfx(D_FULLDEBUG, "%s %s queued %d & running %d steps, maximum %d queued & %d idle.\n", kind, name(), queued,
             running, max_queued, max_idle);
    dprintfx(D_FULLDEBUG, "%d sys_preempted_steps_queued, %d user_preempted_steps_queued \n",
             sys_preempted_steps_queued, user_preempted_steps_queued);
    // The limit is tested again before each admission, since every admitted step uses up room.
    // With max_queued 5, queued 3 and no idle limit, two steps that each raise queued by one end
    // the loop.
    while (!at_queue_limit()) {
        cmStep* best = nullptr;
        for_each_class([&](AuxClassRec* a) {
            cmStep* found = nullptr;
            a->class_not_queued_queue.for_each([&](cmStep* s) {
                // The walk cannot be stopped early, so once a step is found the rest are passed
                // over. The first match is the class's best in its own queue order.
                if (found || !s->hasFlag(MAX_QUEUED_STEP)) return;
                UserGroupRec* o = other(s);
                // Skips this step only: a later one in the class whose other record still has room
                // can be chosen.
                if (o && o->at_queue_limit()) return;
                found = s;
            });
            if (!found) return;
            dprintfx(D_FULLDEBUG, "\tFound max queued step %s\n", found->id().c_str());
            // A positive result means found sorts ahead of best. On a tie the class met first, in
            // name order, keeps its step.
            if (!best || step_prio_compare(best, found) > 0) best = found;
        });
        if (!best) {
            // Reached only with room left and no eligible step. The bit comes from the caller
            // because its value differs by kind: 0x2 for users, while 0x1 there means favoured,
            // and 0x1 for groups.
            flags &= ~limit_mark;
            return;
        }
        // Admission takes the step out of the not-queued queues and counts
        // it; a step it cannot admit ends the walk.
        if (!cmModel::current().addmax_step(best)) return;
    }
}

void UserRec::check_maxqueued_user() {
    check_maxqueued("User", AT_QUEUE_LIMIT, [](cmStep* s) -> UserGroupRec* { return s->group_rec; });
}

void GroupRec::check_maxqueued_group() {
    check_maxqueued("Group", AT_QUEUE_LIMIT, [](cmStep* s) -> UserGroupRec* { return s->user_rec; });
}

int user_name_compare(void* key, void* rec) {
    return sign(strcmpx(static_cast<const char*>(key), static_cast<UserRec*>(rec)->name()));
}

int group_name_compare(void* key, void* rec) {
    return sign(strcmpx(static_cast<const char*>(key), static_cast<GroupRec*>(rec)->name()));
}

// ---- ExtractSet ----------------------------------------------------------

ExtractSet::ExtractSet() = default;
ExtractSet::~ExtractSet() = default;

int ExtractSet::find_set(const char* text, const ExprContext* ctx) {
    // Dropping the old list first means that after a failed call find_next returns null instead of
    // elements of an earlier expression.
    list_.reset();
    index_ = -1;
    if (!text) return -1;
    std::unique_ptr<ExprValue> v = eval_c(text, ctx);
    if (!v || v->kind() != ExprValue::Kind::List) return -1;
    list_ = std::move(v);
    index_ = 0;
    return 0;
}

char* ExtractSet::find_next() {
    if (!list_ || index_ < 0 || index_ >= static_cast<int>(list_->listValue().size())) return nullptr;
    const ExprValue& e = list_->listValue()[static_cast<size_t>(index_)];
    char* out = nullptr;
    switch (e.kind()) {
        case ExprValue::Kind::Text: {
            const String& t = e.textValue();
            // One byte more than the length, so that the copy takes the terminating null along.
            out = new char[static_cast<size_t>(t.length()) + 1];
            std::memcpy(out, t.c_str(), static_cast<size_t>(t.length()) + 1);
            break;
        }
        case ExprValue::Kind::Float:
            out = new char[64];
            // Six decimals are written: 1.5 becomes "1.500000".
            std::snprintf(out, 64, "%f", e.floatValue());
            break;
        case ExprValue::Kind::Int:
            out = new char[64];
            if (e.intValue() >= INT32_MIN && e.intValue() <= INT32_MAX)
                std::snprintf(out, 64, "%d", static_cast<int>(e.intValue()));
            else
                std::snprintf(out, 64, "%lld", static_cast<long long>(e.intValue()));
            break;
        // Returns before the index moves, so later calls stop at the same element: a list of 1, a
        // nested list and 3 yields "1" and then null each time.
        default:
            return nullptr;
    }
    ++index_;
    return out;
}
