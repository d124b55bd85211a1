/*
 * Keeps the central manager's shared records: indexes of classes, users, groups and jobs, plus a
 * table of machines by number. Callers reach them through cmModel::current(), which gives the
 * installed model or a lazily made fallback. The get-or-create methods look a name up first and
 * file a new record on a miss, so repeated calls with one name give one record. Most of these
 * methods take no lock themselves and count on the caller holding the one that guards the index.
 */
#include "state/cmModel.h"

#include "log/Debug.h"
#include "state/ClassRec.h"
#include "state/UserRec.h"
#include "state/cmJob.h"
#include "state/cmMachine.h"
#include "state/cmStep.h"
#include "thread/Clock.h"

#include <vector>

namespace {
int sign(int c) {
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
}
// The tree passes the key first and the record second, while class_name_compare wants the record
// first, so the result is negated. Reducing it to -1, 0 or 1 beforehand keeps the negation from
// overflowing on INT_MIN.
int class_key_compare(void* key, void* rec) {
    return -sign(class_name_compare(static_cast<ClassRec*>(rec), static_cast<const char*>(key)));
}

cmModel* g_current = nullptr;

// The model used before a daemon installs its own: records built on their
// own (tests, tools) reach it.
// It is never destroyed: machine records may be destroyed at exit after
// every other static.
cmModel& fallback() {
    static cmModel* m = new cmModel;
    return *m;
}

// The records are listed before the first is deleted, because taking one out during the scan would
// change the tree being walked. Each is dequeued while it still exists, since its own name is the
// key.
template <class Rec>
void delete_all(BTreeManager<Rec, char>& tree) {
    std::vector<Rec*> owned;
    tree.do_scan([](Rec* r, void* v, void*) { static_cast<std::vector<Rec*>*>(v)->push_back(r); }, &owned, nullptr);
    for (Rec* r : owned) {
        tree.do_dequeue(r->name());
        delete r;
    }
}

template <class Rec>
Rec* get_or_make(BTreeManager<Rec, char>& tree, const char* name) {
    const char* key = name ? name : "";
    if (Rec* r = tree.do_find(key)) return r;
    auto* r = new Rec(key);
    tree.do_enqueue(r, r->name());
    return r;
}
}  // namespace

// ---- the class index ----------------------------------------------------------

ClassIndex::ClassIndex() : tree_(class_key_compare, "classpath") {}

ClassIndex::~ClassIndex() {
    delete_all(tree_);
}

ClassRec* ClassIndex::do_find(const char* name) {
    return tree_.do_find(name ? name : "");
}

ClassRec* ClassIndex::do_get(const char* name) {
    const char* key = name ? name : "";
    if (ClassRec* c = tree_.do_find(key)) return c;
    auto* c = new (std::nothrow) ClassRec(key);
    // The allocation does not throw, so running out of storage is caught here and reported with
    // the class name.
    if (!c) WQEXCEPT("No storage for creation of ClassRec %s", key);
    tree_.do_enqueue(c, c->name());
    // Entered first, so the rules may name this class (or a class naming
    // it back) and find it here.
    c->readPreemptClass();
    c->readStartClass();
    return c;
}

void ClassIndex::do_reconfig() {
    std::vector<ClassRec*> all;
    tree_.do_scan([](ClassRec* c, void* v, void*) { static_cast<std::vector<ClassRec*>*>(v)->push_back(c); }, &all,
                  nullptr);
    for (ClassRec* c : all) ClassRec::reconfig(c, nullptr, nullptr);
}

// ---- the model ------------------------------------------------------------------

cmModel::cmModel()
    : update_queues(1, 0, "Update Queues"),
      machine_number_lock(1, 0, "Update MachineNumber"),
      start_time_(Clock::now()),
      users_(user_name_compare),
      groups_(group_name_compare),
      jobpath_(job_id_compare, "jobpath"),
      machine_table_(0, 64) {}

cmModel::~cmModel() {
    // Without this, current() would go on handing out a destroyed model; after it, callers get the
    // fallback.
    if (g_current == this) g_current = nullptr;
    delete_all(users_);
    delete_all(groups_);
}

cmModel& cmModel::current() {
    return g_current ? *g_current : fallback();
}

// The step is dequeued while it still shows its old state, because that state tells which queues
// hold it. With kSameState, change_state is skipped and the step is just filed afresh.
void cmModel::move_step_to(cmStep* s, int state) {
    dequeue_step(s);
    if (state != kSameState) s->change_state(state);
    enqueue_step(s);
}

// The model is not owned here. Installing null brings the fallback back into use.
void cmModel::install(cmModel* m) {
    g_current = m;
}

double cmModel::stamp_now() const {
    const struct timeval now = Clock::time_of_day();
    // With a start time of 1000 and a clock at 1002 s and 250000 us, the stamp is 2 * 1000000 +
    // 250000 = 2250000. A double holds whole numbers exactly up to 2^53, far more microseconds
    // than a daemon runs.
    return static_cast<double>(now.tv_sec - start_time_) * 1000000.0 + static_cast<double>(now.tv_usec);
}

UserRec* cmModel::do_get_user(const char* name) {
    return get_or_make(users_, name);
}

GroupRec* cmModel::do_get_group(const char* name) {
    return get_or_make(groups_, name);
}

UserRec* cmModel::find_user(const char* name) {
    return users_.do_find(name ? name : "");
}

GroupRec* cmModel::find_group(const char* name) {
    return groups_.do_find(name ? name : "");
}

// The caller holds jobpath_lock() across the call, so the lookup and the insertion act as one.
// Every path returns a job with a reference the caller must release. A null step is allowed: a
// miss then files a blank job under id.
cmJob* cmModel::do_get_job(const String& id, cmStep* step) {
    if (cmJob* j = jobpath_.do_find(&id)) return j;  // the caller's reference
    cmJob* j = step ? dynamic_cast<cmJob*>(step->job()) : nullptr;
    if (!j) {
        // The step's job is a plain record (no central-manager factory):
        // the index gets a job of its own with the same identity.
        j = new cmJob;
        if (Job* src = step ? step->job() : nullptr) {
            j->setScheddHost(src->scheddHost());
            j->setNumber(src->number());
            j->setQueueTime(src->queueTime());
        }
        j->get_ref("cmModel");
        jobpath_.do_enqueue(j, &id);
        return j;  // the reference taken above is the caller's
    }
    jobpath_.do_enqueue(j, &id);
    j->get_ref("cmModel");
    return j;
}

cmJob* cmModel::do_find_job(const String& id) {
    return jobpath_.do_find(&id);
}

int cmModel::do_remove_job(const String& id) {
    return jobpath_.do_dequeue(&id);
}

// The number and the slot must be taken under one hold of the lock; otherwise two machines added
// at once could land in each other's slots.
int cmModel::add_to_machine_table(cmMachine* m) {
    const int i = machine_number_++;
    machine_table_.insert(m);
    return i;
}

cmMachine* cmModel::machine_at(int index) {
    Semaphore& l = machine_number_lock;
    l.p();
    // A number outside the table gives null, as does the slot of a removed machine. The lock is
    // taken here, unlike in add_to_machine_table, whose caller brings it.
    cmMachine* m = index >= 0 && index < machine_table_.size() ? machine_table_[index] : nullptr;
    l.v();
    return m;
}

// The slot is blanked and not closed up, so the machines behind it keep their numbers. Numbers are
// not reused either, as the counter only grows.
void cmModel::remove_from_machine_table(cmMachine* m) {
    for (int i = 0; i < machine_table_.size(); ++i)
        if (machine_table_[i] == m) machine_table_[i] = nullptr;
}
