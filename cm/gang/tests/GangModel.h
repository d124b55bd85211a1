// A model of machines, gang node schedules, disjoint sets and steps for the
// gang placement's tables: machine records made in the test (no daemon),
// running steps put into their machines' slots at an MPL, and a host that
// answers the placement's questions from the model and records what the
// placement asks the gang scheduler to do.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "gang/DisjointSet.h"
#include "gang/GangPlacement.h"
#include "records/Node.h"
#include "records/Task.h"
#include "scheduler/Placement.h"
#include "state/ClassRec.h"
#include "state/cmMachine.h"
#include "state/cmStep.h"

// Tests build machines, classes, steps and disjoint sets in memory and then pass the model to the
// placement code as its host. The building calls fill shared tables, and the host overrides answer
// from those tables, from public settings a test can change between calls, or with fixed values.
// Requests to start, preempt or charge are written down as strings, and the overrides leave slots
// and running lists as they were built. Machines should be made before steps and sets, because a
// step's default vector map and a set's bit width are taken from the model as it stands at that
// moment.
struct NodeShape {
    int min;
    int max;
    int tasks;  // per machine
};

class GangModel : public GangPlacementHost {
public:
    GangModel() = default;
    // Teardown order matters. Running steps leave their machines' lists while both still exist,
    // then the sets go, then the model's step references, and last the machines.
    ~GangModel() override {
        for (cmMachine* m : machines) {
            // The steps are copied out first because removing one inside for_each would change the
            // list being walked.
            std::vector<cmStep*> running;
            m->running_steps.for_each([&](cmStep* s) { running.push_back(s); });
            for (cmStep* s : running) m->running_steps.remove(s);
        }
        // The sets were given this host and its machines. Left to member destruction, the tree
        // would go only after the machines were deleted.
        tree_.reset();
        for (cmStep* s : steps) s->rel_ref("test");
        for (cmMachine* m : machines) delete m;
    }

    // ---- building the model -----------------------------------------------------
    // Machine `name` with `cpus` CPUs and `mpls` MPLs, one empty row of
    // slices per CPU; on the server path in the order made.
    cmMachine* machine(const std::string& name, int cpus, int mpls) {
        auto* m = new cmMachine;
        m->init(name.c_str());
        // The index is the position in machines, which machine_at() and the bit vectors rely on,
        // so machines must not be reordered or erased.
        m->index = static_cast<int>(machines.size());
        m->max_smp_tasks = cpus;
        m->max_mpl_cnt = mpls;
        m->node_schedule.assign(static_cast<size_t>(cpus), std::vector<cmMachine::TimeSlice>(1));
        m->set(MACH_ON_SERVERPATH);
        // There is at least one counter even when mpls is 0; running() lengthens the vector when a
        // step sits at a higher level.
        m->running_steps_mpl.assign(static_cast<size_t>(std::max(1, mpls)), 0);
        machines.push_back(m);
        path.push_back(m);
        // The width grows once machines outnumber it: with the initial 32, the 33rd machine makes
        // it 33. Vectors and sets made earlier keep the width they were built with.
        if (bits < static_cast<int>(machines.size())) bits = static_cast<int>(machines.size());
        return m;
    }
    ClassRec* cls(const std::string& name) {
        // Held by unique_ptr so that the returned pointer stays good when the vector reallocates;
        // the model owns the class.
        classes_.push_back(std::make_unique<ClassRec>(name.c_str()));
        return classes_.back().get();
    }
    // PREEMPT_CLASS of `who`: the named classes (or "allclasses"), each
    // with its type (0 ALL, 1 ENOUGH).
    static void preempts(ClassRec* who, std::vector<std::pair<ClassRec*, int>> entries, int all_type = -1) {
        // The rule's vectors run in parallel, so each entry pushes one value to every one of them.
        // Named classes come first: entries {{b, 1}} with all_type 0 give names b, allclasses and
        // types 1, 0. The default all_type of -1 adds no allclasses entry, and a second call
        // replaces the earlier rule.
        auto rule = std::make_unique<PreemptClassRec>();
        for (auto& [c, type] : entries) {
            rule->preempt_class_name.push_back(c->name());
            rule->preempt_class_rec.push_back(c);
            rule->preemption_type.push_back(type);
            rule->preemption_method.push_back(0);
            rule->preemption_priority.push_back(0);
        }
        if (all_type >= 0) {
            rule->preempt_class_name.push_back("allclasses");
            rule->preempt_class_rec.push_back(nullptr);
            rule->preemption_type.push_back(all_type);
            rule->preemption_method.push_back(0);
            rule->preemption_priority.push_back(0);
        }
        who->preempt_class_rule = std::move(rule);
    }
    // A waiting step of class `c` with the nodes given; its vector map holds
    // every machine made so far unless set otherwise.
    cmStep* step(const std::string& id, std::vector<NodeShape> nodes, ClassRec* c, int sharing = Step::SHARED,
                 int blocking = 0, int factor = 0) {
        auto* s = new cmStep;
        // This reference belongs to the model and is released in the destructor.
        s->get_ref("test");
        s->setId(id.c_str());
        for (const NodeShape& shape : nodes) {
            auto* n = new Node;
            n->setInstances(shape.min, shape.max);
            auto* t = new Task;
            t->setNumTasks(shape.tasks);
            n->addTask(t);
            s->addNode(n);
        }
        s->sharing = sharing;
        s->stepVars().blocking = blocking;
        s->stepVars().blockingFactor = factor;
        s->class_rec = c;
        // Read before the push below, so sequences run 1, 2, 3 in the order steps are made,
        // running ones included.
        s->sequence = static_cast<unsigned>(steps.size() + 1);
        steps.push_back(s);
        // Each node starts with the same map. A machine made after this step is not in it until
        // map() adds it.
        BitVector all(bits);
        for (cmMachine* m : machines) all.set(m->index);
        maps[s].assign(nodes.size(), all);
        return s;
    }
    // Replaces the node's whole map rather than adding to it. The step must come from step() and
    // the node index must exist, as neither is checked here.
    void map(cmStep* s, int node, std::vector<cmMachine*> ms) {
        BitVector v(bits);
        for (cmMachine* m : ms) v.set(m->index);
        maps[s][static_cast<size_t>(node)] = v;
    }
    // A running gang step at `mpl` holding `cpus` CPUs (the lowest free
    // ones) of each machine, one node instance per machine.
    cmStep* running(const std::string& id, ClassRec* c, int mpl, std::vector<std::pair<cmMachine*, int>> where,
                    int sharing = Step::SHARED, int end = 0) {
        // The step gets a single node whose instance count is the number of machines and whose
        // task count is the largest CPU count asked. For {a, 2} and {b, 1} on empty machines that
        // is 2 instances of 2 tasks, and gang_tasks becomes 0, 1, 0: a's CPUs, then b's.
        int tasks = 0;
        for (auto& w : where) tasks = std::max(tasks, w.second);
        cmStep* s = step(id, {{static_cast<int>(where.size()), static_cast<int>(where.size()), tasks}}, c, sharing);
        s->mplId = mpl;
        s->expected_end = end;
        s->setState(Step::RUNNING);
        for (auto& [m, cpus] : where) {
            // Levels count from 0, so a step at level 1 needs a current MPL of 2 before its slots
            // are used. A higher current value is left alone.
            if (m->getCurrentMPL() < mpl + 1) m->setCurrentMPL(mpl + 1);
            int left = cpus;
            for (int cpu = 0; cpu < m->max_smp_tasks && left > 0; ++cpu) {
                // Slots already taken at this level are skipped. If too few are free, the step
                // takes those there are and no error is raised.
                if (m->queryGangMatrixSlot(cpu, mpl)) continue;
                m->consumeGangMatrixSlot(cpu, mpl, s);
                s->extra().gang_tasks.push_back(cpu);
                --left;
            }
            m->running_steps.insert(s);
            s->nodes()[0]->addMachine(m);
            if (static_cast<int>(m->running_steps_mpl.size()) <= mpl)
                m->running_steps_mpl.resize(static_cast<size_t>(mpl) + 1, 0);
            ++m->running_steps_mpl[static_cast<size_t>(mpl)];
        }
        s->run_mach_count = static_cast<int>(where.size());
        return s;
    }
    // A set of the machines, counted as a cycle counts it, into the tree.
    DisjointSet* set(std::vector<cmMachine*> ms, int domain = 0) {
        // The domain and the machines are set before the insert, so the tree receives a filled
        // set. The lock is held only while the machines are added.
        auto* s = new DisjointSet(*this, bits);
        s->class_domain = domain;
        s->lock("test");
        s->set_node_add(ms);
        s->unlock("test");
        tree().insert(s);
        return s;
    }

    // ---- GangSetWorld --------------------------------------------------------------
    int machine_count() const override { return static_cast<int>(machines.size()); }
    cmMachine* machine_at(int index) const override {
        return index >= 0 && index < static_cast<int>(machines.size()) ? machines[static_cast<size_t>(index)] : nullptr;
    }
    int bit_map_size() const override { return bits; }
    void set_bit_map_size(int b) override { bits = b; }
    int matrix_time_slices() const override { return 4; }
    long long matrix_creation_time() const override { return 1700000000; }

    // ---- GangPlacementHost -------------------------------------------------------
    std::vector<cmMachine*> server_path() override { return path; }
    DisjointSetTree& disjoint_sets() override { return tree(); }
    const BitVector* vector_map(cmStep* s, int node) override {
        // Uses find so that a question about an unknown step adds no entry. The pointer leads into
        // maps, so a later map() call changes what it shows.
        auto it = maps.find(s);
        if (it == maps.end() || node < 0 || node >= static_cast<int>(it->second.size())) return nullptr;
        return &it->second[static_cast<size_t>(node)];
    }
    bool is_interactive(cmStep* s) override { return interactive_steps.count(s) > 0; }
    bool is_immediate(cmStep* s) override { return immediate_steps.count(s) > 0; }
    bool workload_managed(cmMachine*) override { return wlm_limit > 0; }
    // wlm_limit switches this and workload_managed() together; at 0 the base class's limit
    // applies.
    int max_steps_running_per_machine() override {
        return wlm_limit > 0 ? wlm_limit : GangPlacementHost::max_steps_running_per_machine();
    }
    int low_fabric() override { return low; }
    int high_fabric() override { return high; }
    bool requires_fabric(cmStep* s) override { return fabric_steps.count(s) > 0; }
    int check_adapter_usage(cmStep*, cmMachine* m, Node*, int, int) override {
        // An entry replaces the default answer of 1000, even when the entry is 0.
        auto it = adapter_tasks.find(m);
        return it == adapter_tasks.end() ? 1000 : it->second;
    }
    // A null machine always fits, whatever cluster_tasks says; that setting changes only the count
    // from consumable_tasks().
    bool consumables_fit(cmStep*, Node*, cmMachine* m, int) override { return !m || no_resources.count(m) == 0; }
    int consumable_tasks(cmStep*, Node*, cmMachine* m, int) override {
        if (!m) return cluster_tasks;
        return no_resources.count(m) ? 0 : 1000;
    }
    bool consumables_ideal(cmStep*) override { return true; }
    void release_preemptable(cmStep* v, cmMachine* m, int) override {
        // Recorded as step@machine and nothing more: a machine in no_resources still does not fit
        // afterwards.
        released.push_back(v->id().c_str() + std::string("@") + m->name().c_str());
    }
    // One set of refused machines drives this check and the two below. The backfill list is
    // ignored, so naming victims does not make a refused machine pass.
    int check_machine(cmStep*, cmMachine* m) override { return refused.count(m) ? -1 : 0; }
    int check_resources(cmStep*, Node*, Machine_Allocation* a) override { return refused.count(a->machine) ? -1 : 0; }
    int check_backfill_resources(cmStep*, Node*, cmMachine* m, const std::vector<Backfill*>&) override {
        return refused.count(m) ? -1 : 0;
    }
    int check_policy(cmStep*, const std::vector<Backfill*>&) override { return 0; }
    int get_free_machine_slots(cmStep*, Node*, Machine_Allocation* a, const std::vector<Backfill*>*) override {
        // Only level 0 is counted: 4 CPUs with one slot taken there give 3, and a step at level 1
        // takes nothing off. The backfill list does not free its steps' slots.
        int used = 0;
        bool alone = false;
        for (int cpu = 0; cpu < a->machine->max_smp_tasks; ++cpu)
            if (a->machine->queryGangMatrixSlot(cpu, 0)) ++used;
        (void)alone;
        return a->machine->max_smp_tasks - used;
    }
    void resource_by_preemption_fixed(cmStep*, Accumulator*) override {}
    void update_machine_step_preemption(const std::vector<Backfill*>&, cmStep* s, Accumulator* acc) override {
        // Victims are listed in the accumulator's order, for example "victims s3: s1 s2".
        std::string v = "victims " + std::string(s->id().c_str()) + ":";
        for (cmStep* p : acc->preempt_steps) v += " " + std::string(p->id().c_str());
        events.push_back(v);
    }
    void do_preempt_alls(cmStep* s, Accumulator*) override {
        events.push_back("preempt_alls " + std::string(s->id().c_str()));
    }
    int go_start_job(cmStep* s, Accumulator* acc, int fabric, int) override {
        // Reports success without putting the step into slots or running lists; a test that needs
        // it running builds it with running().
        events.push_back("start " + std::string(s->id().c_str()) + " fabric " + std::to_string(fabric) + " mpl " +
                         std::to_string(acc->mpl_id));
        return 0;
    }
    void adjust_resource_count(const std::vector<Backfill*>&, std::list<Machine_Allocation*>& l, cmStep*,
                               Node*) override {
        // Counts allocations, not tasks: two machines with 4 tasks each give "charge 2".
        events.push_back("charge " + std::to_string(l.size()));
    }

    DisjointSetTree& tree() {
        // Made at first use, so set() and disjoint_sets() share one tree whichever is called
        // first.
        if (!tree_) tree_ = std::make_unique<DisjointSetTree>();
        return *tree_;
    }

    std::vector<cmMachine*> machines;
    // Filled by machine() but separate from machines, so a test can reorder or shorten the path
    // without disturbing indexes.
    std::vector<cmMachine*> path;
    std::vector<cmStep*> steps;
    // One vector per node of the step, with bits numbered by machine index.
    std::map<cmStep*, std::vector<BitVector>> maps;
    std::map<cmMachine*, int> adapter_tasks;
    std::set<cmMachine*> no_resources;
    std::set<cmMachine*> refused;
    std::set<cmStep*> interactive_steps, immediate_steps, fabric_steps;
    std::vector<std::string> released;
    std::vector<std::string> events;
    int cluster_tasks = 1000;
    int wlm_limit = 0;
    int low = 0, high = 0;
    // Width for vectors and sets made from now on; set_bit_map_size() can change it too.
    int bits = 32;

private:
    std::unique_ptr<DisjointSetTree> tree_;
    std::vector<std::unique_ptr<ClassRec>> classes_;
};

// The machine names of a run list, in order.
inline std::vector<std::string> names(const std::list<Machine_Allocation*>& l) {
    std::vector<std::string> out;
    for (const Machine_Allocation* a : l) out.push_back(a->machine->name().c_str());
    return out;
}
// "name:tasks" of a run list, in order.
inline std::vector<std::string> shares(const std::list<Machine_Allocation*>& l) {
    // An allocation of 2 tasks on machine a gives "a:2". A machine listed twice gives two entries,
    // not a sum.
    std::vector<std::string> out;
    for (const Machine_Allocation* a : l)
        out.push_back(std::string(a->machine->name().c_str()) + ":" + std::to_string(a->num_tasks));
    return out;
}
