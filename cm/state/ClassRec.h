// Class records: one ClassRec per job class with the limits of its class
// stanza (or the "default" class stanza), its scheduling counters, its two
// step queues and its PREEMPT_CLASS and START_CLASS rules; RunClassRec,
// one per machine and class (the class's initiators there); AuxClassRec,
// one per user and class and per group and class (their steps of the
// class). Records are made on first use through the class index and live
// until the daemon ends; reconfig rereads limits and rules.
//
// The rules are written in the configuration file:
//   PREEMPT_CLASS[c] = ALL { a b } ENOUGH:VACATE { d }
// groups of class names, each group ALL (every victim must go) or ENOUGH
// (as many as needed), optionally with the method by which a victim of the
// group is preempted (SUSPEND, VACATE, REMOVE, SYSTEM_HOLD, USER_HOLD;
// DEFAULT_PREEMPT_METHOD when not written); and
//   START_CLASS[c] = (a < 2) && (allclasses < 4)
// limits on the running tasks of the named classes on a machine.
#pragma once

#include <memory>
#include <vector>

#include "base/ResourceAmount.h"
#include "base/String.h"
#include "state/StepQueue.h"

class ClassRec;
class cmStep;

// Real 0, two virtual spaces of no change, requirement 0, the selector.
void init_counter(ResourceAmount<int>& a, int extreme);

// Preemption methods of a PREEMPT_CLASS entry; the termination kind a
// method other than SUSPEND ends the victim with.
enum PreemptMethod { PM_SUSPEND = 0, PM_VACATE = 1, PM_REMOVE = 2, PM_SYSTEM_HOLD = 3, PM_USER_HOLD = 4 };
int preempt_method_termination_kind(int method);
// The cluster's DEFAULT_PREEMPT_METHOD (SUSPEND when not written or unknown).
int default_preempt_method();

struct PreemptClassRec {
    std::vector<String> preempt_class_name;
    std::vector<ClassRec*> preempt_class_rec;  // null for "allclasses"
    std::vector<int> preemption_type;          // 0 ALL, 1 ENOUGH
    std::vector<int> preemption_method;
    std::vector<int> preemption_priority;
    int size() const { return static_cast<int>(preempt_class_name.size()); }
};

struct StartClassRec {
    std::vector<String> startclass_constraint_name;
    std::vector<ClassRec*> startclass_constraint_rec;  // null for "allclasses" and unknown classes
    std::vector<int> startclass_constraint_value;
    int size() const { return static_cast<int>(startclass_constraint_name.size()); }
};

// The parsed texts of the two rules (entries in the rule's order); false
// with the reason when the text does not follow the form above.
struct PreemptEntry {
    String name;
    int type;
    int method;
};
struct StartEntry {
    String name;
    int value;
};
bool parse_preempt_class(const char* text, int default_method, std::vector<PreemptEntry>& out, String& why);
bool parse_start_class(const char* text, std::vector<StartEntry>& out, String& why);

class ClassRec {
public:
    // Bits of flags.
    enum { MASTER_NODE_REQUIREMENT = 0x1, RESCAN = 0x2 };

    // Limits from the stanza; the rules are read by the class index once
    // the record is entered (readPreemptClass, readStartClass).
    explicit ClassRec(const char* name);
    ~ClassRec();
    ClassRec(const ClassRec&) = delete;
    ClassRec& operator=(const ClassRec&) = delete;

    const char* name() const { return name_.c_str(); }

    void readPreemptClass();
    void readStartClass();
    void rescan_class();

    // Callbacks run over every class under the class index's lock.
    static void reconfig(ClassRec* c, void* a, void* b);
    static void set_scan_off(ClassRec* c, void* a, void* b);
    // a: a std::vector<cmStep*>, b: a scanner; every step of both queues
    // goes to step_visit(step, a, b), which the step scans install.
    static void scan(ClassRec* c, void* a, void* b);
    static void (*step_visit)(cmStep*, void*, void*);

    unsigned flags = 0;
    ResourceAmount<int> steps_running;
    ResourceAmount<int> num_node_avail;
    ResourceAmount<int> num_init_avail;
    ResourceAmount<int> cur_total_tasks;
    int dependency_mark = 0;
    int maxjobs = -1;
    void* top_dog_backfill = nullptr;
    int top_dog_open = 0;
    int domain = 0;
    int max_total_tasks = -1;
    int preempt_rule_unresolved = 0;
    std::unique_ptr<PreemptClassRec> preempt_class_rule;
    std::unique_ptr<StartClassRec> start_class_rule;
    StepQueue class_queue;
    StepQueue class_not_queued_queue;

private:
    // Reads maxjobs, max_total_tasks and the master-node requirement.
    bool read_stanza(bool& master_node);

    String name_;
};

class RunClassRec {
public:
    explicit RunClassRec(ClassRec* cls);
    RunClassRec(const RunClassRec&) = delete;
    RunClassRec& operator=(const RunClassRec&) = delete;

    // Apply the run class's pending requirement to count and to the class's
    // availability counters. The four figures are the machine's free
    // initiator slots before and after, at the current and at the last
    // interfering virtual space (for the real form: the real value and
    // space 0).
    void increaseVirtualResourcesByRequirements(int before_cur, int after_cur, int before_last, int after_last);
    void decreaseVirtualResourcesByRequirements(int before_cur, int after_cur, int before_last, int after_last);
    void decreaseRealResourcesByRequirements(int before_real, int after_real, int before_zero, int after_zero);

    ClassRec* class_rec;
    int max = 0;
    int avail = 0;
    int preempted_tasks = 0;
    int top_dog_start_limit;
    ResourceAmount<int> count;
    unsigned flags = 0;
    double run_stamp = 0.0;
    int defer_stamp = 0;

private:
    void virtual_change(int sign, int before_cur, int after_cur, int before_last, int after_last);
};

class AuxClassRec {
public:
    AuxClassRec(ClassRec* cls, int (*order)(void*, void*));
    AuxClassRec(const AuxClassRec&) = delete;
    AuxClassRec& operator=(const AuxClassRec&) = delete;
    ClassRec* class_rec;
    StepQueue class_queue;
    StepQueue class_not_queued_queue;
};

// The record's class name against the key: <0, 0, >0 as strcmpx gives.
int class_name_compare(ClassRec* rec, const char* key);
int auxclass_name_compare(AuxClassRec* rec, const char* key);
int runclass_name_compare(RunClassRec* rec, const char* key);

// The window of virtual spaces the run-class accounting works over: the
// current space and the count come from the timeline; the last interfering
// space is the scheduler's (the current one unless it sets another).
struct VirtualWindow {
    int cur;
    int last;
    int n;
    static VirtualWindow current();
    static int last_interfering;  // -1: the current space
    // A counter's value over the current window (the most it reaches from
    // the current space to the last interfering one).
    template <class Amount>
    static int value(const Amount& a) {
        const VirtualWindow w = current();
        return a.getVirtual(w.cur, w.last);
    }
};
