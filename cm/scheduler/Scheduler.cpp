// The scheduler root and the default scheduler: the hooks' default bodies,
// the class domains, the wall-clock queue upkeep and the consumable-resource
// listings.
#include "scheduler/Scheduler.h"

#include <strings.h>

#include <ctime>
#include <vector>

#include "config/WqConfigRecords.h"
#include "core/cm.h"
#include "gang/GangScheduler.h"
#include "log/Debug.h"
#include "records/Machine.h"
#include "scheduler/Hard.h"
#include "state/ClassRec.h"
#include "state/cmMachine.h"
#include "state/cmModel.h"
#include "state/cmStep.h"
#include "thread/Clock.h"

Scheduler::Scheduler(int kind) : type_(kind) {}

Scheduler::~Scheduler() = default;

// Works in two stages: every class first gets a number of its own under "classpath", then a walk
// over the machines merges the numbers of classes that run together. The second stage reads what
// the first wrote, so the order matters.
void Scheduler::scheduler_init() {
    cm* d = cm::thecm;
    if (!d) return;
    const char* fn = "virtual void Scheduler::scheduler_init()";
    // Classes first: the gang scheduler numbers from 0, the others from 1.
    std::vector<ClassRec*> classes;
    TracedLock::write(d->classpath.lock(), fn, "classpath");
    d->classpath.do_scan([](ClassRec* c, void* v, void*) { static_cast<std::vector<ClassRec*>*>(v)->push_back(c); },
                         &classes, nullptr);
    int next = type_ == GANG ? 0 : 1;
    for (ClassRec* c : classes) c->domain = next++;
    TracedLock::release(d->classpath.lock(), fn, "classpath");

    // One pass in server-path order: the classes of one machine share the
    // lowest number among them, or a number some earlier machine listed.
    std::vector<int> domains;
    BT_Path::Stack p(0, 5);
    // The result depends on the order of this walk, because each machine sees the numbers already
    // merged by the machines before it.
    for (void* e = d->serverpath.cursor().locate_first(p); e; e = d->serverpath.cursor().locate_next(p)) {
        auto* m = static_cast<cmMachine*>(e);
        const char* name = m->name().c_str();
        dprintfx(D_LOCKING, " LOCK: Requested lock for cm_machine for machine %s in Scheduler::scheduler_init\n", name);
        m->machine_lock().p();
        dprintfx(D_LOCKING, " LOCK: Acquired lock for cm_machine for machine %s in Scheduler::scheduler_init\n", name);
        // The start value is high so that the first class found replaces it in the minimum search.
        int domain = 99999999;
        bool existing = false;
        // A number already in domains wins over a lower new one and ends the search. Say classes
        // A, B, C hold 1, 2, 3. A machine running B and C gives both 2 and lists 2. A later
        // machine running A and C first takes 1, then finds C's 2 listed, so A becomes 2 as well
        // and there is still one domain.
        m->for_each_runclass([&](RunClassRec* r) {
            if (existing || !r->class_rec) return;
            const int n = r->class_rec->domain;
            for (int k : domains)
                if (k == n) existing = true;
            if (existing || n < domain) domain = n;
        });
        // The number is written to the shared class record, not to the machine's run class, which
        // is how later machines come to see the merge.
        m->for_each_runclass([&](RunClassRec* r) {
            if (r->class_rec) r->class_rec->domain = domain;
        });
        // Only a number not listed before is added, so the size of the list gives the domain
        // count.
        if (!existing) domains.push_back(domain);
        dprintfx(D_NEGOTIATE, "For machine %s, existing domain is %d, its domain is %d\n", name, existing ? 1 : 0,
                 domain);
        m->machine_lock().v();
        dprintfx(D_LOCKING, " LOCK: Released lock for cm_machine for machine %s in ::scheduler_init\n", name);
    }
    num_domains_ = static_cast<int>(domains.size());
    dprintfx(D_NEGOTIATE, "Number of domains is %d\n", num_domains_);
}

// A null machine still updates the scheduler-wide time. With a machine, both stamps take the same
// value of now, so they compare equal.
void Scheduler::inform_changes(cmMachine* machine) {
    const int now = static_cast<int>(Clock::now());
    domain_changed_time_ = now;
    if (!machine) return;
    machine->change_time = now;
    dprintfx(D_FULLDEBUG, "inform_changes: machine %s has changes which cause bit map to be refreshed, time is %d\n",
             machine->name().c_str(), now);
}

// The rule is the queues' own (cmQueues::follow_wallclock): a scheduler
// that times its steps itself overrides this with an empty body.
void Scheduler::manage_wallclockqueue(cmStep* step) {
    if (cm* d = cm::thecm) d->follow_wallclock(step);
}

int Scheduler::checkStartClass(cmStep*, bool) {
    return 0;
}

int Scheduler::checkStartClass(cmStep*, cmMachine*, bool) {
    return 0;
}

void Scheduler::addMachine(int, cmMachine&) {}

namespace {

// Whether the cluster schedules by the resource: SCHEDULE_BY_RESOURCES
// names it (without regard to case).
bool scheduled_by(const WqCluster* c, const String& name) {
    // Without a cluster record nothing counts as scheduled, and the listing says so for each
    // resource.
    if (!c) return false;
    // The setting is kept in a local String because p walks its buffer until the function returns.
    const String list = c->getString(wq::setting::SCHEDULE_BY_RESOURCES);
    const char* p = list.c_str();
    const size_t n = name.length();
    while (*p) {
        while (*p == ' ' || *p == '\t' || *p == ',') ++p;
        const char* start = p;
        while (*p && *p != ' ' && *p != '\t' && *p != ',') ++p;
        // Lengths must match before the text is compared, so a prefix is not enough: in "cpu,
        // memory", "Memory" matches but "mem" does not. The n > 0 test matters when the list ends
        // in a separator, since the empty last word would otherwise match an empty name.
        if (static_cast<size_t>(p - start) == n && n > 0 && strncasecmp(start, name.c_str(), n) == 0) return true;
    }
    return false;
}

// One line per resource: what is left of it, whether the cluster
// schedules by it, and what is in use when anything is.
void resource_line(const WqCluster* c, WqResource* r) {
    constexpr uint64_t kFlags = D_NEGOTIATE | D_FULLDEBUG;
    const long long used = r->used();
    // Use above the total shows as nothing left rather than a negative amount: total 8 with 10
    // used gives avail 0, and the used line below still shows 10.
    const long long avail = used > r->total() ? 0 : r->total() - used;
    dprintfx(kFlags, "CONS| \t%s:  avail=%lld, total=%lld %s\n", r->name().c_str(), avail, r->total(),
             scheduled_by(c, r->name()) ? " " : "(NOT scheduling by)");
    if (used != 0) dprintfx(kFlags, "CONS| %s", String::format("\tused=%lld\n", used).c_str());
}

}  // namespace

void Scheduler::consumableResourceInventoryForMachine(cmMachine* machine) {
    constexpr uint64_t kFlags = D_NEGOTIATE | D_FULLDEBUG;
    // The flag test comes first so that a cycle with these logs off neither fetches the cluster
    // record nor walks the resources.
    if (!machine || !dprintf_flag_is_set(kFlags)) return;
    // The reference stays in scope for the whole listing, because resource_line gets only the raw
    // pointer from it.
    RecordRef<WqCluster> c = WqConfigRecords::cluster();
    const char* name = machine->name().c_str();
    dprintfx(kFlags, "CONS| Consumable Resource inventory for machine %s: \n", name);
    ContextVector<WqResource>& list = machine->resources();
    for (int i = 0; i < list.size(); ++i)
        if (list[i]) resource_line(c.get(), list[i]);
    dprintfx(kFlags, "CONS| Consumable Resource inventory for machine %s completed\n", name);
}

void Scheduler::consumableResourceInventoryForCluster() {
    constexpr uint64_t kFlags = D_NEGOTIATE | D_FULLDEBUG;
    if (!dprintf_flag_is_set(kFlags)) return;
    RecordRef<WqCluster> c = WqConfigRecords::cluster();
    dprintfx(kFlags, "CONS| Consumable Resource inventory for cluster:\n");
    for (WqResource* r : cluster_resources())
        if (r) resource_line(c.get(), r);
    dprintfx(kFlags, "CONS| Consumable Resource inventory for cluster completed\n");
}

// Returns a new vector of pointers to the current model's floating resources. The caller does not
// own them and must not delete them, and it should allow for null entries as the cluster listing
// does.
std::vector<WqResource*> Scheduler::cluster_resources() {
    // The cluster's own resources are its floating ones.
    const FloatingResources& f = cmModel::current().floating;
    std::vector<WqResource*> out;
    out.reserve(static_cast<size_t>(f.count()));
    for (int i = 0; i < f.count(); ++i) out.push_back(f.at(i));
    return out;
}

void Scheduler::printResourceInventoryForMachine(cmMachine* machine) {
    constexpr uint64_t kFlags = D_NEGOTIATE | D_FULLDEBUG;
    if (!machine || !dprintf_flag_is_set(kFlags)) return;
    ContextVector<WqAdapter>& adapters = machine->adapters();
    if (adapters.size() > 0) {
        dprintfx(kFlags, "adapter list size is %d\n", adapters.size());
        for (int i = 0; i < adapters.size(); ++i) {
            // Adapters with windows get the longer line. The isCurrent value 1 and the memory
            // value 0 are constants in the call, not readings from the adapter.
            WqAdapter* a = adapters[i];
            if (!a) continue;
            // Every adapter here is a switch adapter when it has windows.
            if (a->windows() > 0)
                dprintfx(D_NEGOTIATE,
                         "adapter_name %s, type %s, use count=%d, x=%d, isCurrent=%d, windows = %d, memory = %llu.\n",
                         a->adapterName().c_str(), a->networkType().c_str(), a->windowsHeld(), a->freeWindows(), 1,
                         a->windows(), 0ULL);
            else
                dprintfx(D_NEGOTIATE, "adapter_name %s, type %s, use count=%d, x=%d, isCurrent=%d\n",
                         a->adapterName().c_str(), a->networkType().c_str(), a->windowsHeld(), a->freeWindows(), 1);
        }
    }
    // Runs even when the machine has no adapters. It takes no machine lock itself, so the caller's
    // lock has to cover both listings.
    consumableResourceInventoryForMachine(machine);
}

void Scheduler::printResourceInventoryForCluster() {
    constexpr uint64_t kFlags = D_NEGOTIATE | D_FULLDEBUG;
    if (!dprintf_flag_is_set(kFlags)) return;
    // The floating resources come from the model and need no daemon, so they are listed before the
    // test of cm::thecm. Only the class listing depends on it.
    consumableResourceInventoryForCluster();
    dprintfx(D_NEGOTIATE, "Resource inventory: \n");
    cm* d = cm::thecm;
    if (!d) return;
    const char* fn = "static void Scheduler::printResourceInventoryForCluster()";
    // The lock is held across the whole scan, so the callback must not take "classpath" again. It
    // only reads the two counters and logs them.
    TracedLock::write(d->classpath.lock(), fn, "classpath");
    d->classpath.do_scan(
        [](ClassRec* c, void*, void*) {
            dprintfx(D_NEGOTIATE, "\t\tClass (%s):  # of node(s) %d, # of init(s) %d\n", c->name(),
                     c->num_node_avail.getReal(), c->num_init_avail.getReal());
        },
        nullptr, nullptr);
    TracedLock::release(d->classpath.lock(), fn, "classpath");
}

void HoldandDefer::do_dispatching() {
    // Without a daemon the cycle does nothing.
    if (cm::thecm) cm::thecm->do_negotiations();
}

std::unique_ptr<Scheduler> make_scheduler(int kind) {
    switch (kind) {
        case Scheduler::HOLD_AND_DEFER:
            return std::make_unique<HoldandDefer>();
        case Scheduler::BACKFILL:
            return std::make_unique<Hard>();
        case Scheduler::API:
            return std::make_unique<API_scheduler>();
        case Scheduler::GANG: {
            auto gang = std::make_unique<Gang>();
            // The gang scheduler takes in its configuration before it is handed out, so the caller
            // never holds one that has not done so.
            gang->follow_configuration();
            return gang;
        }
        default:
            // An unknown kind gives null rather than a default scheduler, so the caller must test
            // the result before using it.
            return nullptr;
    }
}
