// The checks and reports of wqq -s over the gathered picture of the
// cluster. Nothing here talks to a daemon.
#include "WqqAnalysis.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <ctime>
#include <string>

#include "WqqListing.h"
#include "common/CmdFrame.h"
#include "common/CmdText.h"
#include "log/Debug.h"

namespace {

// Hands out the String's own text, so the pointer should be used only while s lives. A temporary,
// such as the fallback String() in NegotiatorFlagCheck, lasts to the end of the full expression,
// which covers the print call it is passed to.
const char* txt(const String& s) {
    return s.c_str();
}

// A null step or a step without a job yields one shared empty String, so callers can compare the
// result or test empty() without a null check of their own. Otherwise the reference points into
// the job and lives as long as the job does.
const String& ownerOf(const _wqq_step* s) {
    // Static because the function returns a reference; a plain local would be gone when the caller
    // reads it.
    static const String none;
    return s && s->job ? s->job->owner : none;
}

// An empty value and the word UNSPECIFIED both count as not blocking. The step is dereferenced
// unchecked, so callers test for null first.
bool isBlocking(const _wqq_step* s) {
    return !s->blocking.empty() && !(s->blocking == String("UNSPECIFIED"));
}

// The step uses its machines alone (node usage codes 2 and 3).
bool notSharedStep(const _wqq_step* s) {
    return s->nodeUsage == 2 || s->nodeUsage == 3;
}
// The counterpart of notSharedStep for a step that is already running: it reads the flag bits of
// the running step, where notSharedStep reads the usage code of the step under analysis.
bool notSharedRunning(const _wqq_step* s) {
    return (s->flags & (WQQ_NODE_USAGE_2 | WQQ_NODE_USAGE_3)) != 0;
}

// Linear search by name. A new name starts at 1, so a record made here has a count of at least 1,
// and a name with nothing counted has no record at all.
void bump(std::vector<WqqActiveRecord>& list, const String& name) {
    for (WqqActiveRecord& r : list)
        if (r.name == name) {
            ++r.count;
            return;
        }
    list.push_back({name, 1});
}

// A missing name counts as 0, which suits the arithmetic of the callers. The optional found flag
// tells a missing record from one that is present.
int countOf(const std::vector<WqqActiveRecord>& list, const String& name, bool* found = nullptr) {
    for (const WqqActiveRecord& r : list)
        if (r.name == name) {
            if (found) *found = true;
            return r.count;
        }
    if (found) *found = false;
    return 0;
}

// The pointer leads into m.classes, which computeInitiators clears and refills, so it must not be
// kept across that call.
const WqqMachClass* findClass(const WqqMachInfo& m, const String& cls) {
    for (const WqqMachClass& c : m.classes)
        if (c.name == cls) return &c;
    return nullptr;
}

// A class the machine does not list and a figure of zero or less both come back as 0, so callers
// can add the results up or compare them with 0 directly.
int configuredOf(const WqqMachInfo& m, const String& cls) {
    const WqqMachClass* c = findClass(m, cls);
    return c && c->configured > 0 ? c->configured : 0;
}
// Reads the figure that computeInitiators worked out, so it is 0 for each machine until that has
// run.
int availableOf(const WqqMachInfo& m, const String& cls) {
    const WqqMachClass* c = findClass(m, cls);
    return c && c->available > 0 ? c->available : 0;
}

// A stored line of a message list: the catalogued text, with a newline
// when its text has none.
template <class... A>
String line(int number, const char* text, A... args) {
    // The text is formatted into a buffer instead of being printed because the pseudo-assignment
    // gathers its reasons first and the reports print them later, grouped by fabric and node type.
    String buf;
    dprintfToBuf(buf, kCmdMsg, 14, number, text, args...);
    std::string t = buf.c_str();
    // Some message texts end in a newline and others do not. Adding the missing one here lets
    // listed() print a stored line as it is; callers that print with a format of their own strip
    // it again.
    if (t.empty() || t.back() != '\n') t += '\n';
    return String(t.c_str());
}

// Prints at once, unlike line(). The arguments go to a printf-style format with numbered
// positions, so a String has to be passed through txt() and each type must match its place in the
// text.
template <class... A>
void say(int number, const char* text, A... args) {
    dprintfx(kCmdMsg, 14, number, text, args...);
}

// The indent goes out in a call of its own, and the newline has to come from the stored text
// itself. line() sees to that, and the list of assignable machines adds its own.
void listed(const String& l) {
    dprintfx(D_ALWAYS | D_NOHEADER, "   ");
    dprintfx(kCmdMsg, 14, 401, "%1$s", l.c_str());
}

// Compares against the whole state name, so a list has to spell out each state it wants, such as
// both Drained and Draining.
bool stateIn(const String& state, std::initializer_list<const char*> names) {
    for (const char* n : names)
        if (state == String(n)) return true;
    return false;
}

// Gate for the max_total_tasks and START_CLASS rules. With any other scheduler type those checks
// pass without looking at the step.
bool gangOrBackfill(const WqqCluster& c) {
    return c.gang || c.backfill;
}

}  // namespace

// ---- the cluster picture ----------------------------------------------------

void WqqCluster::setScheduler(int type) {
    // Each flag is assigned afresh, so a second call leaves nothing behind from the first. A type
    // outside 0 to 2 leaves all three false.
    gang = type == 0;
    backfill = type == 1;
    api = type == 2;
}

// Returns the first machine of that name as a pointer into all, which stays good only while that
// vector is not resized or refilled.
WqqMachInfo* WqqCluster::find(const String& name) {
    for (WqqMachInfo& m : all)
        if (m.name == name) return &m;
    return nullptr;
}

// Charges each running task instance to its machine. A step with 3 instances on one machine gives
// a single activeSteps entry with count 3 and adds 3 to the class, group and user counts there.
// Nothing is cleared first, so a second call would double the figures. It has to run before
// computeInitiators, which reads classCounts.
void WqqCluster::addActiveSteps() {
    for (const WqqActiveJobStep& a : active) {
        const _wqq_step* s = a.step;
        // An active entry may carry no step; there is then nothing to charge to a machine.
        if (!s) continue;
        for (const _wqq_node& n : s->nodes)
            for (const _wqq_task& t : n.tasks) {
                // In a step of type 1 a task of kind 1 is not counted as using an initiator.
                // representative() leaves out the same tasks when it looks for the step's
                // requirements.
                if (s->type == 1 && t.kind == 1) continue;
                for (const _wqq_task_inst& i : t.instances) {
                    // An instance with no machine name is charged to a machine entry called
                    // "unknown", if the picture has one.
                    WqqMachInfo* m = find(i.machine.empty() ? String("unknown") : i.machine);
                    // Instances on a machine outside the picture are dropped, so the counts cover
                    // just the machines in all.
                    if (!m) continue;
                    bool counted = false;
                    // The loop need not stop at the match: entries are added below only when the
                    // name was not found, so a name added here appears once.
                    for (WqqMachActiveStep& as : m->activeSteps)
                        if (as.name == a.name) {
                            ++as.count;
                            counted = true;
                        }
                    // The entry borrows the step pointer from the active list, and the not_shared
                    // and preemption tests read it later. The active steps must therefore outlive
                    // the machine records.
                    if (!counted) m->activeSteps.push_back({a.name, 1, s});
                    // These three counts go up per task instance, not per step. They feed
                    // max_total_tasks and START_CLASS, while the maxjobs limit counts whole steps
                    // through the ActiveJobStepsOf functions.
                    bump(m->classCounts, s->jobClass);
                    bump(m->groupCounts, s->group);
                    bump(m->userCounts, ownerOf(s));
                }
            }
    }
}

// Rebuilds each machine's class table from its configured classes and the running counts. With max
// starters 4, class a configured 3 with 1 running and class b with 2 running, 3 starters are in
// use and 1 is free, so a gets min(3 - 1, 1) = 1. Since the table is cleared first, the call can
// be repeated after the counts change.
void WqqCluster::computeInitiators() {
    for (WqqMachInfo& m : all) {
        // A machine whose start daemon is not available, or that is in one of these states, keeps
        // its configured figures but offers no available initiators.
        const bool avail = m.startdAvailable != 0 && !stateIn(m.state, {"Drain", "Down", "Busy", "Suspend", "Flush"});
        // Summed in 64 bits so that neither the sum nor the subtraction below can wrap.
        long long inUse = 0;
        for (const WqqActiveRecord& r : m.classCounts) inUse += r.count;
        // A negative max starters means no limit, and INT_MAX stands in for it so the same
        // arithmetic serves both cases.
        long long starters = m.maxStarters < 0 ? INT_MAX : m.maxStarters;
        // More tasks than starters can be running, for instance after the limit was lowered; the
        // result is then 0 and not negative.
        long long freeStarters = std::max(0LL, starters - inUse);
        m.classes.clear();
        for (const WqqMachInfo::RunClass& rc : m.runClasses) {
            WqqMachClass c;
            c.name = rc.name;
            c.configured = rc.configured;
            c.drained = rc.drained;
            long long a = 0;
            // A drained class keeps its configured number but gets 0 available, so later checks
            // can tell a class that is busy or drained from one that is not set up.
            if (avail && !c.drained) {
                a = (long long)rc.configured - countOf(m.classCounts, rc.name);
                if (a < 0) a = 0;
                // The free starters cap each class separately. Two classes may both show the same
                // free starter as available, so the figures of different classes must not be added
                // together.
                a = std::min(a, freeStarters);
            }
            c.available = (int)a;
            m.classes.push_back(c);
        }
    }
}

// Turns host names into indexes into all and returns the names it does not know. A null pointer
// selects the whole cluster; an empty vector counts as a given list that selects nothing. The
// indexes are positions, so all must not be reordered afterwards, and the fabric host lists have
// to be built again after a change here.
std::vector<String> WqqCluster::setHostList(const std::vector<String>* hosts) {
    std::vector<String> unknown;
    hostlist.clear();
    hostGiven = hosts != nullptr;
    // Counts the arguments as typed, with unknown and repeated names included. Only the choice
    // between singular and plural wording in the reports depends on it.
    hostArgCount = hosts ? (int)hosts->size() : 0;
    if (!hosts) {
        for (size_t i = 0; i < all.size(); ++i) hostlist.push_back((int)i);
        return unknown;
    }
    for (const String& h : *hosts) {
        int found = -1;
        // The search does not stop at a match, so with two entries of one name the later wins,
        // while find() returns the earlier.
        for (size_t i = 0; i < all.size(); ++i)
            if (all[i].name == h) found = (int)i;
        if (found < 0) {
            unknown.push_back(h);
            continue;
        }
        // A host named twice enters once, at the place of its first mention. Totals over the list
        // would otherwise count its resources twice.
        if (std::find(hostlist.begin(), hostlist.end(), found) == hostlist.end()) hostlist.push_back(found);
    }
    return unknown;
}

// Counts whole steps, whatever number of tasks they run, because it is compared with the maxjobs
// limit. It looks at the entire active list and not just at the chosen hosts.
int ActiveJobStepsOfClass(const WqqCluster& c, const String& name) {
    int n = 0;
    for (const WqqActiveJobStep& a : c.active)
        if (a.step && a.step->jobClass == name) ++n;
    return n;
}
// Goes by the job's owner. A step without a job counts under the empty name, which
// ClassGroupUserCheck rejects before it gets here.
int ActiveJobStepsOfUser(const WqqCluster& c, const String& name) {
    int n = 0;
    for (const WqqActiveJobStep& a : c.active)
        if (a.step && ownerOf(a.step) == name) ++n;
    return n;
}
// Matches the step's own group field, the same one that addActiveSteps counts, and not the unix
// group of the job.
int ActiveJobStepsOfGroup(const WqqCluster& c, const String& name) {
    int n = 0;
    for (const WqqActiveJobStep& a : c.active)
        if (a.step && a.step->group == name) ++n;
    return n;
}

// The initiators one machine must give to serve one instance of this node. The sort in AnalyseStep
// and the node pass of the pseudo-assignment both go through here, so they agree on the figure.
int NodeInitiators(const _wqq_node& n) {
    return n.initiators;
}

// The fewest initiators with which the step can start, used as the task count in the resource,
// limit and adapter checks. Nodes with 4 initiators on at least 2 machines and 1 initiator on at
// least 3 machines give 4*2 + 1*3 = 11. A null step gives 0.
int MinRequiredInitiators(const _wqq_step* s) {
    if (!s) return 0;
    if (s->type == 0) return 1;
    // A blocking step of type 1 or 2 takes the maximum of its first node as the figure, not the
    // sum over the nodes. It is read from nodes[0], so the order of the nodes matters.
    if ((s->type == 1 || s->type == 2) && isBlocking(s)) return s->nodes.empty() ? 0 : s->nodes[0].maximum;
    long long sum = 0;
    // The product is widened before it is taken, and the sum is cut to INT_MAX on return, so huge
    // requests do not turn negative.
    for (const _wqq_node& n : s->nodes) sum += (long long)NodeInitiators(n) * n.minimum;
    return (int)std::min<long long>(sum, INT_MAX);
}

// Resource names in this list match without regard to case. The lookups of the amounts themselves,
// in isFloating() and findRes(), use String equality instead.
bool WqqCluster::scheduledBy(const String& name) const {
    for (const String& n : scheduleBy)
        if (strcasecmp(n.c_str(), name.c_str()) == 0) return true;
    return false;
}

// Decides which of the two requirement lists a resource goes to: floating ones belong to the
// cluster as a whole, the rest to single machines.
bool WqqCluster::isFloating(const String& name) const {
    for (const WqqConsRes& r : floating)
        if (r.name == name) return true;
    return false;
}

// Gathers two views of the host list. Machines with 4 of 8 and 6 of 6 available give hostMax total
// 8, available 6, and hostTotal total 14, available 10. BasicMachineResRequirementCheck reads
// both, so this has to follow setHostList and come before the checks.
void WqqCluster::totalHostListResources() {
    hostMax.clear();
    hostTotal.clear();
    for (int i : hostlist)
        for (const WqqConsRes& r : all[i].resources) {
            // Returns a pointer into the list it searches. The pointer is used up before anything
            // is pushed, so growth of the vector cannot leave it dangling.
            auto at = [&](std::vector<WqqConsRes>& list) -> WqqConsRes* {
                for (WqqConsRes& e : list)
                    if (e.name == r.name) return &e;
                return nullptr;
            };
            if (WqqConsRes* m = at(hostMax)) {
                // Total and available are maximised separately, so the pair shown for a resource
                // may come from two different machines.
                m->total = std::max(m->total, r.total);
                m->available = std::max(m->available, r.available);
            } else {
                hostMax.push_back(r);
            }
            if (WqqConsRes* t = at(hostTotal)) {
                t->total += r.total;
                t->available += r.available;
            } else {
                hostTotal.push_back(r);
            }
        }
}

namespace {

// The task whose requirements speak for the whole step: the first in the first node that is not of
// kind 1 in a step of type 1. Tasks further on are not looked at. Null means there is no such
// task, and then no per-task requirement is checked.
const _wqq_task* representative(const _wqq_step* s) {
    if (!s || s->nodes.empty()) return nullptr;
    for (const _wqq_task& t : s->nodes[0].tasks)
        if (s->type != 1 || t.kind != 1) return &t;
    return nullptr;
}

// Drops the fraction, so 2.9 prints as 2. The comparisons in the checks mostly use the full value,
// so the printed figures can look equal where the test found a difference.
std::string num(long double v) {
    return std::to_string((long long)v);
}

// Null means that the list does not define the resource at all. Callers report that differently
// from an amount that is too small.
const WqqConsRes* findRes(const std::vector<WqqConsRes>& list, const String& name) {
    for (const WqqConsRes& r : list)
        if (r.name == name) return &r;
    return nullptr;
}

}  // namespace

// Splits the per-task requirements into floating and machine resources. Both lists are cleared
// first, so a step without a representative task leaves them empty, which the checks take as
// nothing to satisfy.
void CreateTaskConsResRequirements(const WqqCluster& c, const _wqq_step* s, std::vector<WqqRequiredRes>& floating,
                                   std::vector<WqqRequiredRes>& machine) {
    floating.clear();
    machine.clear();
    const _wqq_task* t = representative(s);
    if (!t) return;
    for (const auto& [name, amount] : t->requirements) {
        // An amount of zero asks for nothing, and a resource that the cluster does not schedule by
        // cannot hold a step back, so neither enters the lists.
        if (amount == 0 || !c.scheduledBy(name)) continue;
        WqqRequiredRes r{name, (long double)amount};
        (c.isFloating(name) ? floating : machine).push_back(r);
    }
}

// Like the other checks it returns 0 when nothing stands in the way, 1 when it has printed a
// reason and -1 when it cannot tell. The need is amount times the minimum number of tasks: 2 per
// task and 5 tasks want 10, so 8 available fails. Only the first resource that falls short is
// reported.
int FloatingResRequirementCheck(WqqCluster& c, _wqq_step* s, const std::vector<WqqRequiredRes>& req, int minimum) {
    if (!s) return -1;
    if (req.empty()) return 0;
    // The step asks for floating resources but the cluster picture has none, so no figures exist
    // to compare and the result is undecided.
    if (c.floating.empty()) return -1;
    for (const WqqRequiredRes& r : req) {
        const WqqConsRes* f = findRes(c.floating, r.name);
        if (!f) return -1;
        if (f->available >= r.amount * minimum) continue;
        Print_WQQDS_SimpleBanner(s);
        say(361, "This job step has the following floating consumable resource requirement:\n");
        say(504, "Resource name = %1$s; Resource requirement per task = %2$s; Minimum number of tasks = %3$s\n",
            txt(r.name), num(r.amount).c_str(), std::to_string(minimum).c_str());
        say(505, "Current status of floating consumable resource \"%1$s\": Total = %2$s; Available = %3$s\n",
            txt(r.name), num(f->total).c_str(), num(f->available).c_str());
        say(373, "The amount of available resource is not adequate to satisfy the requirement of this job step.\n");
        return 1;
    }
    return 0;
}

// Finds the first machine resource that falls short and remembers why: kind 1, no machine defines
// it; kind 3, no single machine has enough for even one task; kind 2, all machines together have
// too little. With 3 per task, 4 tasks and machines offering 5 and 6, the largest passes (6 >= 3)
// but the sum 11 is below 12, which is kind 2. Passing shows only that the totals allow it, not
// that the tasks fit.
int BasicMachineResRequirementCheck(WqqCluster& c, _wqq_step* s, const std::vector<WqqRequiredRes>& req, int minimum) {
    if (!s) return -1;
    if (req.empty()) return 0;
    int kind = 0;
    // Both pointers are set together with kind. For kind 1 the figures stay null, and that branch
    // of the report does not read them.
    const WqqRequiredRes* failed = nullptr;
    const WqqConsRes* figures = nullptr;
    for (const WqqRequiredRes& r : req) {
        const WqqConsRes* m = findRes(c.hostMax, r.name);
        if (!m) {
            kind = 1;
        } else if (m->available < r.amount) {
            // Tested before the sum, because a task cannot be split: if the best machine cannot
            // hold one task, a large total does not help.
            kind = 3;
            figures = m;
        } else if (strcasecmp(r.name.c_str(), "ConsumableCpus") != 0 &&
                   strcasecmp(r.name.c_str(), "ConsumableVirtualMemory") != 0 &&
                   strcasecmp(r.name.c_str(), "ConsumableMemory") != 0) {
            // The three resources named above skip this test of the sum and are held only to the
            // one-machine test.
            const WqqConsRes* t = findRes(c.hostTotal, r.name);
            if (!t) {
                kind = 1;
            } else if (t->available < r.amount * minimum) {
                kind = 2;
                figures = t;
            }
        }
        // Stops at the first failure so that kind, the requirement and the figures all belong to
        // the same resource.
        if (kind) {
            failed = &r;
            break;
        }
    }
    if (!kind) return 0;
    Print_WQQDS_SimpleBanner(s);
    say(365, "This job step has the following machine consumable resource requirement:\n");
    say(504, "Resource name = %1$s; Resource requirement per task = %2$s; Minimum number of tasks = %3$s\n",
        txt(failed->name), num(failed->amount).c_str(), std::to_string(minimum).c_str());
    if (kind == 2) {
        if (c.hostGiven)
            say(558,
                "Current status of consumable resource \"%1$s\" on all machines in host list: Total = %2$s; Available "
                "= %3$s\n",
                txt(failed->name), num(figures->total).c_str(), num(figures->available).c_str());
        else
            say(506, "Current status of consumable resource \"%1$s\" on all machines: Total = %2$s; Available = %3$s\n",
                txt(failed->name), num(figures->total).c_str(), num(figures->available).c_str());
        say(373, "The amount of available resource is not adequate to satisfy the requirement of this job step.\n");
    } else if (kind == 3) {
        if (c.hostGiven)
            say(559,
                "The maximum values of consumable resource \"%1$s\" on all machines in host list: Total = %2$s; "
                "Available = %3$s\n",
                txt(failed->name), num(figures->total).c_str(), num(figures->available).c_str());
        else
            say(507,
                "The maximum values of consumable resource \"%1$s\" on all machines: Total = %2$s; Available = %3$s\n",
                txt(failed->name), num(figures->total).c_str(), num(figures->available).c_str());
        say(373, "The amount of available resource is not adequate to satisfy the requirement of this job step.\n");
    } else if (c.hostGiven) {
        say(557, "No machine in the specified host list is configured to support this consumable resource.\n");
    } else {
        say(366, "No machine in this Waveqor cluster is configured to support this consumable resource.\n");
    }
    return 1;
}

// Takes what the first node asks of a machine as a whole, once per machine and not once per task.
// AnalyseStep then removes the same names from the per-task lists.
void CreateNodeConsResRequirements(const WqqCluster& c, const _wqq_step* s, std::vector<WqqRequiredRes>& node) {
    node.clear();
    if (!s || s->nodes.empty()) return;
    for (const auto& [name, amount] : s->nodes[0].requirementsOfNode)
        if (amount != 0 && c.scheduledBy(name)) node.push_back({name, (long double)amount});
}

namespace {
// Gives the form used in the messages, such as ConsumableMemory(512).
std::string nameAndAmount(const WqqRequiredRes& r) {
    return std::string(r.name.c_str()) + "(" + num(r.amount) + ")";
}
}  // namespace

// Passes when, for each requirement, some machine in the host list can meet it; different
// requirements may be met by different machines, and MachineNodeResRequirementCheck tests them
// together later. AnalyseStep runs this check first, and its -1 for an empty host list ends the
// analysis there, before checks that assume at least one machine.
int GlobalNodeResRequirementCheck(WqqCluster& c, _wqq_step* s, const std::vector<WqqRequiredRes>& node) {
    if (!s || c.hostlist.empty()) return -1;
    for (const WqqRequiredRes& r : node) {
        // The amount is cut to a whole number, so a request below 1 counts as no request.
        const long long amount = (long long)r.amount;
        if (r.name.empty() || amount == 0) continue;
        bool met = false;
        for (int i : c.hostlist) {
            const WqqConsRes* have = findRes(c.all[i].resources, r.name);
            if (have && have->available >= (long double)amount) {
                met = true;
                break;
            }
        }
        if (met) continue;
        Print_WQQDS_SimpleBanner(s);
        say(627, "This job step has the consumable resource requirement: %1$s\n", nameAndAmount(r).c_str());
        if (c.hostGiven)
            say(628, "No machine in the specified host list can meet this requirement.\n");
        else
            say(629, "No machine in the Waveqor cluster can meet this requirement.\n");
        return 1;
    }
    return 0;
}

// Tests one machine against all the node requirements and puts the first it misses into text, for
// the caller's message. The result is 1 for a miss and 0 for a match.
int MachineNodeResRequirementCheck(const WqqMachInfo& m, const std::vector<WqqRequiredRes>& node, String& text) {
    text = String();
    for (const WqqRequiredRes& r : node) {
        // A nameless or zero requirement makes the result undecided. The pseudo-assignment rejects
        // a machine only on a result of 1, so it does not rule the machine out for this.
        if (r.name.empty() || (long long)r.amount == 0) return -1;
        const WqqConsRes* have = findRes(m.resources, r.name);
        if (!have || have->available < (long double)(long long)r.amount) {
            text = String(nameAndAmount(r).c_str());
            return 1;
        }
    }
    return 0;
}

// The limit is 64 steps: more than 63 running means that no further one fits. Both the cluster and
// the machine must enforce consumable resources. The messages print 64 as a literal, so a new
// limit has to be changed there too.
bool MachineAtRXGLimit(const WqqCluster& c, const WqqMachInfo& m) {
    return c.consumablesEnforced && m.consumablesEnforced && m.runningSteps > 63;
}

// A cluster-wide obstacle exists only if each machine in the host list is at the limit; one
// machine below it makes the check pass with nothing printed. The lines are therefore collected
// first and printed after the count is known.
int CheckMachineForRXGLimit(WqqCluster& c, _wqq_step* s) {
    if (!c.consumablesEnforced) return 0;
    if (!s || c.hostlist.empty()) return -1;
    std::vector<String> lines;
    for (int i : c.hostlist) {
        const WqqMachInfo& m = c.all[i];
        if (MachineAtRXGLimit(c, m)) {
            String l;
            dprintfToBuf(l, kCmdMsg, 14, 447,
                         "%1$s : The maximum number of steps (%2$d) that can be running when consumable resources are "
                         "enforced has been exceeded.",
                         txt(m.name), 64);
            lines.push_back(l);
        }
    }
    // A machine adds one line at most, so equal sizes mean that none was left over to take the
    // step.
    if (lines.size() < c.hostlist.size()) return 0;
    NewLine();
    Print_WQQDS_SimpleBanner(s);
    say(285, "SUMMARY\n");
    NewLine();
    if (c.hostGiven)
        say(562,
            "All machines in the specified host list have exceeded the maximum number of steps running when "
            "consumable resources are enforced.\n");
    else
        say(563,
            "All machines in the Waveqor cluster have exceeded the maximum number of steps running when consumable "
            "resources are enforced.\n");
    NewLine();
    say(289, "ANALYSIS\n");
    NewLine();
    for (const String& l : lines) {
        dprintfx(D_ALWAYS | D_NOHEADER, "   ");
        dprintfx(kCmdMsg, 15, 6, "%1$s\n", l.c_str());
    }
    return 1;
}

namespace {
// The class's PREEMPT_CLASS names; false when it has none.
bool preemptNames(const WqqCluster& c, const String& cls, std::vector<std::pair<String, int>>& names) {
    // The names are cleared before the lookup, so without a lookup function the caller gets an
    // empty list and not one from an earlier class. The number in each pair is the kind that
    // Print_WQQDS_PreemptClassStartClass sorts by.
    names.clear();
    return c.preemptClass && c.preemptClass(cls, names);
}
// Ignores the kind stored with each name: for the question whether a running class may be
// preempted, both kinds count alike.
bool amongNames(const std::vector<std::pair<String, int>>& names, const String& cls) {
    for (const auto& n : names)
        if (n.first == cls) return true;
    return false;
}
}  // namespace

// Tells whether a step that does not share its machine is running there in a way that shuts out
// class cls. The result is 1 for yes, 0 for no and -1 without a machine. Steps that do share are
// passed over.
int MachineHasNotSharedRunningTask(const WqqCluster& c, const String& cls, const WqqMachInfo* m) {
    if (!m) return -1;
    if (m->activeSteps.empty()) return 0;
    std::vector<std::pair<String, int>> names;
    // The rule is looked up only under the gang scheduler. In the other case names stays empty and
    // the loop returns before it would be read.
    const bool hasRule = c.gang && preemptNames(c, cls, names);
    for (const WqqMachActiveStep& a : m->activeSteps) {
        if (!a.step || !notSharedRunning(a.step)) continue;
        if (!c.gang) return 1;
        // Under the gang scheduler a step the class may preempt does not count.
        if (!hasRule || !amongNames(names, a.step->jobClass)) return 1;
    }
    return 0;
}

// Asks whether anything would still be running if cls preempted all it may. Under gang, with a
// rule naming "low", a machine running two "low" steps gives 0, and one "mid" step among them
// gives 1. It serves steps that want the machine alone, so here a sharing step counts as an
// obstacle too.
int MachineHasActiveStepsAfterPreemption(const WqqCluster& c, const String& cls, const WqqMachInfo* m) {
    if (!m) return -1;
    if (m->activeSteps.empty()) return 0;
    // Preemption is taken into account only under the gang scheduler, so elsewhere any active step
    // keeps the machine occupied.
    if (!c.gang) return 1;
    std::vector<std::pair<String, int>> names;
    // A class without a rule can preempt nothing, and the list of active steps is known not to be
    // empty at this point.
    if (!preemptNames(c, cls, names)) return 1;
    for (const WqqMachActiveStep& a : m->activeSteps)
        if (a.step && !amongNames(names, a.step->jobClass)) return 1;
    return 0;
}

// Prints the class rules that explain a preemption or START_CLASS result, and stays silent outside
// the gang scheduler or where a class has no rule. A preemption rule comes out in the form ALL {
// "a" "b" } ENOUGH { "c" }.
void Print_WQQDS_PreemptClassStartClass(const WqqCluster& c, const _wqq_step* s) {
    if (!c.gang || !s) return;
    std::vector<std::pair<String, int>> names;
    if (preemptNames(c, s->jobClass, names) && !names.empty()) {
        // Names of kind 0 go under ALL and the others under ENOUGH. Keeping two strings lets each
        // group be left out when it is empty, whatever the order of the names.
        std::string all, enough;
        for (const auto& [name, kind] : names) (kind == 0 ? all : enough) += std::string("\"") + name.c_str() + "\" ";
        std::string text;
        if (!all.empty()) text += std::string("ALL") + " { " + all + "} ";
        if (!enough.empty()) text += std::string("ENOUGH") + " { " + enough + "} ";
        say(534, "   PREEMPT_CLASS[%1$s] : %2$s\n", txt(s->jobClass), text.c_str());
    }
    std::vector<std::pair<String, int>> pairs;
    if (c.startClass && c.startClass(s->jobClass, pairs) && !pairs.empty()) {
        std::string text;
        // Two pairs come out as (a < 2) && (allclasses < 5). The joining sign matches
        // EvalStartClassExpr, where each term has to hold.
        for (size_t i = 0; i < pairs.size(); ++i) {
            if (i) text += " && ";
            text += std::string("(") + pairs[i].first.c_str() + " < " + std::to_string(pairs[i].second) + ")";
        }
        say(535, "   START_CLASS[%1$s] : %2$s\n", txt(s->jobClass), text.c_str());
    }
}

// ---- banners and diagnoses --------------------------------------------------

void Print_WQQDS_SimpleBanner(const _wqq_step* s) {
    NewLine();
    say(571, "==================== EVALUATIONS FOR JOB STEP %1$s.%2$d.%3$d ====================\n\n",
        txt(s->scheddHost), s->jobNumber, s->stepNumber);
}

namespace {
// Shared by the full banner and the short success report. The second message always follows,
// because enough resources do not mean that the step can start now.
void sufficientText(const WqqCluster& c) {
    if (!c.hostGiven)
        say(286, "This Waveqor cluster has sufficient resources to run this job step.\n");
    else if (c.hostArgCount == 1)
        say(522, "The machine in the specified host list has sufficient resources to run this job step.\n");
    else
        say(521, "The machines in the specified host list have sufficient resources to run this job step.\n");
    say(287,
        "Dynamic constraints and other scheduling requirements may prevent the job step from running at the present "
        "time.\n");
}
}  // namespace

// Opens a full report and leaves it inside the ANALYSIS section, so the caller prints its own
// reason right after. The step must not be null. Requirements that are empty get no line.
void Print_WQQDS_Banner(const WqqCluster& c, const _wqq_step* s, bool sufficient) {
    Print_WQQDS_SimpleBanner(s);
    say(285, "SUMMARY\n");
    NewLine();
    if (sufficient) {
        sufficientText(c);
    } else if (!c.hostGiven) {
        say(288, "This Waveqor cluster does not have sufficient resources at the present time to run this job step.\n");
    } else if (c.hostArgCount == 1) {
        say(533, "The machine in the specified host list does not have sufficient resources to run this job step.\n");
    } else {
        say(532, "The machines in the specified host list do not have sufficient resources to run this job step.\n");
    }
    NewLine();
    say(289, "ANALYSIS\n");
    NewLine();
    say(290, "Basic Requirements :\n");
    NewLine();
    if (!s->jobClass.empty()) say(291, "   Class : %1$s\n", txt(s->jobClass));
    if (!s->nodes.empty()) say(292, "   Machine : %1$s\n", txt(s->nodes[0].requirements));
    if (!s->adapterRequirements.empty())
        say(293, "   Network/Adapter : %1$s\n", FormatAdapterReqList(s->adapterRequirements));
    // The result may be absent, or present but made up of blanks; the line is left out in both
    // cases.
    std::optional<std::string> res = step_consumable_resource_requirements(s);
    if (res && res->find_first_not_of(' ') != std::string::npos)
        say(372, "   Consumable Resource : %1$s\n", res->c_str());
}

// The end of an analysis in which no check found an obstacle and the machines could be assigned.
// Since the step is still waiting, the latest daemon message is added as a lead.
void Print_WQQDS_BasicSuccessReport(const WqqCluster& c, const _wqq_step* s) {
    Print_WQQDS_SimpleBanner(s);
    say(285, "SUMMARY\n");
    NewLine();
    sufficientText(c);
    ShowLatestStepMessage(s);
}

// Prints only the last line of the step's message text and nothing at all if that text is empty or
// blank.
void ShowLatestStepMessage(const _wqq_step* s) {
    // The checks found nothing, yet a daemon has said why it did not run
    // the step (a start daemon that keeps rejecting it): that is the lead.
    if (!s || s->message.empty()) return;
    // Trailing newlines and blanks go first; otherwise the search for the last newline would find
    // the one at the end and yield an empty line. With "a\nb\n" the result is "b".
    std::string m = s->message.c_str();
    while (!m.empty() && (m.back() == '\n' || m.back() == ' ')) m.pop_back();
    const size_t nl = m.rfind('\n');
    const std::string latest = nl == std::string::npos ? m : m.substr(nl + 1);
    // A message made of blanks and newlines alone is empty by now, and no heading is printed for
    // it.
    if (latest.empty()) return;
    NewLine();
    dprintfx(D_ALWAYS | D_NOHEADER, "The latest message of this job step: %s\n", latest.c_str());
}

namespace {
void statusLine(const _wqq_step* s) {
    // GetStepStatus fills these in through its pointers; only the text it returns is used here.
    int active, idle;
    say(176, "The status of job step is : %1$s\n",
        GetStepStatus(s->state, s->flags, 1, &active, &idle, s->preemptionOrigin));
}
}  // namespace

// For steps outside the three states that can be analysed. AnalyseStep returns after it, so none
// of the checks run.
void ShowNonWaitingDiag(const _wqq_step* s) {
    Print_WQQDS_SimpleBanner(s);
    statusLine(s);
    say(177,
        "Since job step status is not Idle, Not Queued, or Deferred, no attempt has been made to determine why this "
        "job step has not been started.\n");
}

// The common answer whenever a check returns a negative value or the pseudo-assignment cannot be
// carried out.
void ShowErrorDiag(const _wqq_step* s) {
    Print_WQQDS_SimpleBanner(s);
    statusLine(s);
    say(178, "The wqq command is unable to determine the reason why this job step is in this state.\n");
}

// Explains a deferred step by its hold time. The time is compared with the caller's now and not
// with the clock, so all steps of one run can be judged at the same moment.
void ShowDeferredDiag(const _wqq_step* s, long long now) {
    Print_WQQDS_SimpleBanner(s);
    statusLine(s);
    // A hold time that is unset or already past cannot explain the state, so the report falls back
    // to saying that the reason is unknown.
    if (s->holdUntil > 0 && s->holdUntil > now) {
        char when[128];
        time_t t = (time_t)s->holdUntil;
        struct tm tmv;
        // The reentrant call fills a local structure; the time is shown in the local time zone and
        // in the format of the current locale.
        localtime_r(&t, &tmv);
        strftime(when, sizeof when, "%c", &tmv);
        say(180, "The job is being held until %1$s\n", when);
    } else {
        say(178, "The wqq command is unable to determine the reason why this job step is in this state.\n");
    }
}

// ---- checks -----------------------------------------------------------------

int NegotiatorFlagCheck(WqqCluster&, _wqq_step* s) {
    if (!s) return -1;
    const unsigned f = s->negotiatorFlags;
    // The bits that have a message below. Any other bit, such as 0x80, does not stop the analysis,
    // and the mask must grow along with the chain of branches.
    const unsigned known = 0x1 | 0x2 | 0x4 | 0x8 | 0x10 | 0x20 | 0x40 | 0x100;
    // Returning here also guarantees the last branch its meaning: once the others are ruled out,
    // 0x100 is the bit that is set.
    if ((f & known) == 0) return 0;
    Print_WQQDS_SimpleBanner(s);
    statusLine(s);
    // When several bits are set the first match wins and only one reason is printed. A value of
    // 0x24 has both 0x4 and 0x20, and the dependency is what gets reported.
    if (f & 0x1) {
        say(181, "The Waveq_schedd daemon of the machine that schedules this job step is down.\n");
        say(182, "Check the status of the Waveq_schedd daemon running on the machine %1$s.\n", txt(s->scheddHost));
    } else if (f & 0x2) {
        say(185, "User = %1$s or Group = %2$s has reached the maximum number jobs allowed in the queue.\n",
            txt(ownerOf(s)), txt(s->job ? s->job->unixGroup : String()));
    } else if (f & 0x4) {
        say(183, "This job step has a dependency which is not yet resolved.\n");
        if (!s->dependency.empty())
            say(184, "The following dependency expression is associated with this job step: %1$s\n",
                txt(s->dependency));
    } else if (f & 0x8) {
        say(187, "Class = %1$s has reached the maximum number jobs allowed running.\n", txt(s->jobClass));
    } else if (f & 0x10) {
        say(188, "The scheduling machine associated with this job step is at the max_jobs_scheduled limit.\n");
    } else if (f & 0x20) {
        say(189, "User = %1$s has reached the maximum number jobs allowed running.\n", txt(ownerOf(s)));
    } else if (f & 0x40) {
        say(190, "Group = %1$s has reached the maximum number jobs allowed running.\n", txt(s->group));
    } else {
        say(621, "This job step is scheduled to run but is waiting for the following job steps to be preempted:\n");
        // The names are printed one per line after the heading; an empty wait list leaves the
        // heading alone.
        for (const String& n : s->preemptWaitList) dprintfx(D_ALWAYS | D_NOHEADER, "\t%s\n", n.c_str());
    }
    return 1;
}

// Compares the class's initiators on the host list with the step's minimum, then the running steps
// of the class, group and user with their maxjobs limits. With a minimum of 8, 10 configured and 6
// available, the report speaks of available initiators. A step without a class cannot be judged.
int ClassGroupUserCheck(WqqCluster& c, _wqq_step* s) {
    if (!s || s->jobClass.empty()) return -1;
    const int minimum = MinRequiredInitiators(s);
    long long configured = 0, available = 0;
    // Initiators are added up over the chosen hosts, while the running steps below are counted
    // over the whole cluster, since maxjobs is not tied to a host list.
    for (int i : c.hostlist) {
        configured += configuredOf(c.all[i], s->jobClass);
        available += availableOf(c.all[i], s->jobClass);
    }
    if (configured < minimum || available < minimum) {
        Print_WQQDS_SimpleBanner(s);
        say(576, "The class of this job step is \"%1$s\".\n", txt(s->jobClass));
        // A shortage of configured initiators is named first: it does not go away when other steps
        // end, whereas a shortage of available ones may.
        if (configured < minimum) {
            if (c.hostGiven)
                say(549,
                    "Total number of configured initiators of this class on machines in specified host list: %1$d\n",
                    (int)configured);
            else
                say(550, "Total number of configured initiators of this class on all machines in the cluster: %1$d\n",
                    (int)configured);
            say(551, "Minimum number of initiators of this class required by job step: %1$d\n", minimum);
            say(552, "The number of configured initiators of this class is not sufficient for this job step.\n");
        } else {
            if (c.hostGiven)
                say(553,
                    "Total number of available initiators of this class on machines in specified host list: %1$d\n",
                    (int)available);
            else
                say(554, "Total number of available initiators of this class on all machines in the cluster: %1$d\n",
                    (int)available);
            say(551, "Minimum number of initiators of this class required by job step: %1$d\n", minimum);
            say(556, "The number of available initiators of this class is not sufficient for this job step.\n");
        }
        return 1;
    }
    // Without a way to look up limits the check cannot say that the step is within them, so it
    // reports itself undecided.
    if (!c.limit) return -1;
    // Ties each limit to its message word, its name and the function that counts against it. The
    // order decides which limit is named when several are reached: class, then group, then user.
    struct Kind {
        int type;
        const char* word;
        String name;
        int (*running)(const WqqCluster&, const String&);
    } kinds[] = {{WQQ_STANZA_CLASS, "class", s->jobClass, ActiveJobStepsOfClass},
                 {WQQ_STANZA_GROUP, "group", s->group, ActiveJobStepsOfGroup},
                 {WQQ_STANZA_USER, "user", ownerOf(s), ActiveJobStepsOfUser}};
    for (const Kind& k : kinds) {
        // An empty group or owner cannot be looked up, so the whole check ends undecided and does
        // not skip that limit.
        if (k.name.empty()) return -1;
        int maxjobs = 0;
        // Here a failed lookup makes the check undecided; in MaxTotalTasksChecks a failed lookup
        // counts as no limit.
        if (c.limit(k.type, k.name, WQQ_MAXJOBS, &maxjobs) < 0) return -1;
        // A negative value means unlimited, and INT_MAX lets the same comparison cover it.
        if (maxjobs < 0) maxjobs = INT_MAX;
        const int running = k.running(c, k.name);
        // Reaching the limit is enough to stop the step: with maxjobs 3 and 3 running, a fourth
        // may not start. The step itself is not part of the running count.
        if (maxjobs == 0 || running >= maxjobs) {
            Print_WQQDS_SimpleBanner(s);
            say(585, "This job step is associated with the Waveqor %1$s \"%2$s\".\n", k.word, txt(k.name));
            say(586, "The \"maxjobs\" limit of this %1$s: %2$d\n", k.word, maxjobs);
            say(583, "The number of \"running\" job steps of this %1$s is at the \"maxjobs\" limit.\n", k.word);
            return 1;
        }
    }
    return 0;
}

// Checks whether starting the minimum number of tasks would carry the class, group or user over
// its max_total_tasks limit. It applies to the gang and backfill schedulers; for others it passes
// once the step has an owner, a group and a class.
int MaxTotalTasksChecks(WqqCluster& c, _wqq_step* s) {
    if (!s || ownerOf(s).empty() || s->group.empty() || s->jobClass.empty()) return -1;
    if (!gangOrBackfill(c)) return 0;
    if (!c.limit) return -1;
    int limits[3];
    const int types[3] = {WQQ_STANZA_CLASS, WQQ_STANZA_GROUP, WQQ_STANZA_USER};
    const String names[3] = {s->jobClass, s->group, ownerOf(s)};
    // A failed lookup is stored as -1, the same as no limit, so one missing entry does not keep
    // the other two from being checked.
    for (int i = 0; i < 3; ++i)
        if (c.limit(types[i], names[i], WQQ_MAX_TOTAL_TASKS, &limits[i]) < 0) limits[i] = -1;
    if (limits[0] < 0 && limits[1] < 0 && limits[2] < 0) return 0;
    const int minimum = MinRequiredInitiators(s);
    long long inUse[3] = {0, 0, 0};
    // Tasks are counted over all machines, even when a host list was given, because the limit
    // holds for the cluster. The counts are the ones addActiveSteps built.
    for (const WqqMachInfo& m : c.all) {
        inUse[0] += countOf(m.classCounts, names[0]);
        inUse[1] += countOf(m.groupCounts, names[1]);
        inUse[2] += countOf(m.userCounts, names[2]);
    }
    for (int i = 0; i < 3; ++i) {
        // The limit itself may be reached but not passed. With a limit of 10 and 7 in use, a
        // minimum of 3 fits exactly, and a minimum of 4 would need 11 and is reported.
        if (limits[i] < 0 || limits[i] >= inUse[i] + minimum) continue;
        Print_WQQDS_SimpleBanner(s);
        // First of two message numbers per kind, such as 539 and 540 for a class. These arrays are
        // indexed like types and names above, so their order must stay the same.
        static const int first[3] = {539, 541, 543};
        static const char* words[3] = {"class", "group", "user"};
        String a, b;
        // The word is built into the format text itself because each kind has its own message
        // number; the name and the figures remain numbered arguments.
        std::string t1 = std::string("This job step can not be started since the max_total_tasks limit of ") +
                         words[i] + " \"%1$s\" will be exceeded.\n";
        std::string t2 = std::string(
                             "max_total_tasks of \"%1$s\": %2$d; Minimum initiator(s) required: %3$d; "
                             "Initiator(s) of this ") +
                         words[i] + " in use: %4$d.\n";
        dprintfx(kCmdMsg, 14, first[i], t1.c_str(), txt(names[i]));
        dprintfx(kCmdMsg, 14, first[i] + 1, t2.c_str(), txt(names[i]), limits[i], minimum, (int)inUse[i]);
        return 1;
    }
    return 0;
}

// Evaluates the START_CLASS terms of a class on one machine: 1 when all of them hold, 0 when one
// fails, -1 when the scheduler type or a null machine makes the question moot. With a < 2 and
// allclasses < 5, a machine running 1 of a and 4 of b fails, since the total 5 is not below 5.
int EvalStartClassExpr(const WqqCluster& c, const String& cls, const WqqMachInfo* m) {
    if (!gangOrBackfill(c) || !m) return -1;
    std::vector<std::pair<String, int>> pairs;
    // A class without a START_CLASS rule is free to start, so it evaluates to true.
    if (!c.startClass || !c.startClass(cls, pairs)) return 1;
    for (const auto& [name, limit] : pairs) {
        int inUse = 0;
        // This special name stands for the sum over all classes running on the machine and is
        // matched without regard to case.
        if (strcasecmp(name.c_str(), "allclasses") == 0) {
            for (const WqqActiveRecord& r : m->classCounts) inUse += r.count;
        } else {
            const WqqActiveRecord* found = nullptr;
            for (const WqqActiveRecord& r : m->classCounts)
                if (r.name == name) {
                    found = &r;
                    break;
                }
            // With no record nothing of that class is running on the machine, and the term is
            // taken as met without a look at its limit.
            if (!found) continue;
            inUse = found->count;
        }
        if (inUse >= limit) return 0;
    }
    return 1;
}

// Reports an obstacle only when the rule evaluates to false on each machine of the host list. The
// loop would fall through to the report for an empty list, so it relies on the earlier checks in
// AnalyseStep, which have already stopped in that case.
int StartClassCheck(WqqCluster& c, _wqq_step* s) {
    if (!gangOrBackfill(c)) return 0;
    if (!s) return -1;
    std::vector<std::pair<String, int>> pairs;
    // Without a rule for the class there is no expression to blame, so the machines need not be
    // visited.
    if (!c.startClass || !c.startClass(s->jobClass, pairs)) return 0;
    for (int i : c.hostlist) {
        const int rc = EvalStartClassExpr(c, s->jobClass, &c.all[i]);
        // One machine where the rule is not false, or cannot be evaluated, is enough to pass.
        if (rc != 0) return 0;
    }
    Print_WQQDS_SimpleBanner(s);
    if (c.hostGiven)
        say(545,
            "This job step can not be started since the START_CLASS expression for class \"%1$s\" evaluates to FALSE "
            "for all machines in the specified host list.\n",
            txt(s->jobClass));
    else
        say(546,
            "This job step can not be started since the START_CLASS expression for class \"%1$s\" evaluates to FALSE "
            "for all machines in the cluster.\n",
            txt(s->jobClass));
    return 1;
}

// One machine with enough room settles it. The pseudo-assignment repeats the comparison per
// machine, so machines that are too full still get their own line there. Both sizes are in KB, as
// the messages show.
int ExecDirectoryCheck(WqqCluster& c, _wqq_step* s) {
    if (!s || c.hostlist.empty()) return -1;
    for (int i : c.hostlist)
        if (c.all[i].disk >= s->execSize) return 0;
    Print_WQQDS_SimpleBanner(s);
    say(579, "The size of the executable of this job step: %1$s.\n", cmdtext::fmt("%lld KB", s->execSize).c_str());
    if (c.hostGiven)
        say(580,
            "No machine in the specified host list has enough disk space in the Waveqor \"execute\" directory to "
            "support this job step.\n");
    else
        say(581,
            "No machine in the Waveqor cluster has enough disk space in the \"execute\" directory to support this "
            "job step.\n");
    return 1;
}

// Compares the image size in KB with the memory a machine offers: 1 if it fits, 0 if not, -1
// without a machine or a step. What counts as offered depends on the cluster's free paging setting
// and on how the step uses large pages.
int ImageSizeRequirementIsOK(const WqqCluster& c, const WqqMachInfo* m, const _wqq_step* s) {
    if (!m || !s) return -1;
    // Negative readings are treated as 0, so that a missing figure lowers the offer to nothing
    // instead of reducing the other parts of the sum.
    auto notNegative = [](long long v) { return v < 0 ? 0LL : v; };
    const long long virtualMemory = notNegative(m->virtualMemory);
    long long offered = 0;
    if (c.freePagingPlusRealMemory) {
        // A free real memory with bit 53 set is a reading the daemon could not make.
        const long long real = (m->freeRealMemory & (1LL << 53)) ? 0 : notNegative(m->freeRealMemory) * 1024;
        // Divided by 1024 to get the KB that the image size uses: 4 free pages of 16777216 give
        // 65536. The free real memory above is brought to the same unit by multiplying with 1024.
        const long long large = notNegative(m->largePageFree) * notNegative(m->largePageSize) / 1024;
        // A step with large page value 2 is served from large pages alone, with value 1 from
        // everything together, and otherwise from paging space and real memory without the large
        // pages.
        if (s->largePage == 2)
            offered = large;
        else if (s->largePage == 1)
            offered = virtualMemory + real + large;
        else
            offered = virtualMemory + real;
    } else {
        // Without the setting only virtual memory is offered, and a step that is limited to large
        // pages is offered nothing.
        offered = s->largePage == 2 ? 0 : virtualMemory;
    }
    return offered >= s->imageSize ? 1 : 0;
}

// Looks for one machine that can hold the image and stops there; the report appears only after the
// whole host list has failed.
int ImageSizeCheck(WqqCluster& c, _wqq_step* s) {
    if (!s || c.hostlist.empty()) return -1;
    for (int i : c.hostlist) {
        int ok = ImageSizeRequirementIsOK(c, &c.all[i], s);
        if (ok < 0) return -1;
        if (ok == 1) return 0;
    }
    Print_WQQDS_SimpleBanner(s);
    say(590, "The effective value of \"image_size\" of this job step: %1$s.\n",
        cmdtext::fmt("%lld KB", s->imageSize).c_str());
    if (c.hostGiven)
        say(591, "No machine in the specified host list can meet the image_size requirement of this job step.\n");
    else
        say(592, "No machine in the Waveqor cluster can meet the image_size requirement of this job step.\n");
    return 1;
}

// Blames the START expressions only when each machine in the host list has been evaluated and came
// out false. Any doubt about a single machine makes the check pass, so that later checks can look
// for the reason.
int StartExprCheck(WqqCluster& c, _wqq_step* s) {
    if (!s || c.hostlist.empty()) return -1;
    for (int i : c.hostlist) {
        const WqqMachInfo& m = c.all[i];
        // A machine that is down or has no configuration, or a missing evaluator, leaves the
        // expression unknown, and the claim about all machines could not be made.
        if (m.state == String("Down") || !m.hasConfig || !c.eval) return 0;
        int result = 0;
        // A failed evaluation is handled like a true result: it is no proof that START is false.
        if (c.eval(String("START"), m, *s, &result) < 0 || result) return 0;
    }
    Print_WQQDS_Banner(c, s, false);
    NewLine();
    if (c.hostGiven)
        say(560,
            "This job step can not be started since the START expression(s) of all the machine(s) in the host list "
            "evaluate(s) to FALSE.\n");
    else
        say(561,
            "This job step can not be started since the START expressions of all the machines in the cluster "
            "evaluate to FALSE.\n");
    return 1;
}

// Blanks out a comparison of the form Machine == machine.name and puts (T) in its place, keeping
// the length of the text. From "(Machine == machine.abc )" the comparison becomes (T) padded with
// spaces, and both outer brackets stay. It returns false and leaves out untouched when the text
// does not have this form.
bool ModifyMachineRequirement(const String& text, String& out) {
    std::string t = text.c_str();
    size_t at = t.find("Machine");
    // A quick test for the three parts before the text is taken apart; their order and position
    // are verified step by step below. All edits are made on the copy t.
    if (at == std::string::npos || t.find("==") == std::string::npos || t.find("machine.") == std::string::npos)
        return false;
    size_t p = at;
    // Seven characters, the length of the word Machine.
    for (int k = 0; k < 7; ++k) t[p++] = ' ';
    auto blanks = [&] {
        while (p < t.size() && (t[p] == ' ' || t[p] == '\t')) ++p;
    };
    blanks();
    // The parts must follow each other with nothing but blanks between them; anything else ends
    // the attempt.
    if (t.compare(p, 2, "==") != 0) return false;
    t[p] = t[p + 1] = ' ';
    p += 2;
    blanks();
    // The subtraction cannot wrap: the match of two characters above and the bound in blanks()
    // keep p within the text.
    if (t.size() - p < 8 || t.compare(p, 8, "machine.") != 0) return false;
    for (int k = 0; k < 8; ++k) t[p++] = ' ';
    while (p < t.size() && t[p] != ' ' && t[p] != '\t') t[p++] = ' ';
    // Written where the word Machine began, over three of the seven blanks, so the rest of the
    // text does not move.
    t.replace(at, 3, "(T)");
    out = String(t.c_str());
    return true;
}

namespace {
// The step's requirement expression text.
String requirementText(const _wqq_step* s) {
    // A step without requirements gets an expression that holds on any machine, so the evaluator
    // is not handed an empty text.
    String req = s->nodes.empty() || s->nodes[0].requirements.empty() ? String("( 1 == 1 )") : s->nodes[0].requirements;
    String modified;
    if (ModifyMachineRequirement(req, modified)) req = modified;
    return req;
}
}  // namespace

// Looks for one machine in the whole cluster, not just in the host list, on which the step's
// requirements hold. It reports only if none does. AnalyseStep runs it for each kind of step.
int SerialStepRequirementCheck(WqqCluster& c, _wqq_step* s) {
    if (!s || c.all.empty() || !c.eval) return -1;
    const String req = requirementText(s);
    for (const WqqMachInfo& m : c.all) {
        // A machine that is down is passed over and does not count as meeting the requirements.
        if (m.state == String("Down")) continue;
        int result = 0;
        int rc = c.eval(req, m, *s, &result);
        // The evaluator's result -2 makes the whole check undecided, while other errors are read
        // in the step's favour on the next line.
        if (rc == -2) return -1;
        if (rc < 0 || result) return 0;
    }
    Print_WQQDS_SimpleBanner(s);
    say(193,
        "The requirements specified in the job command file can not be met by any host in the specified (or "
        "defaulted to) list of Waveqor hosts.\n");
    return 1;
}

// Collects one line for each machine that cannot start a step of this class now, because of its
// state, a class that is not configured, or no free initiator. The lines are printed only if no
// machine in the host list is left over.
int MachineAvailabilityCheck(WqqCluster& c, _wqq_step* s) {
    if (!s || c.hostlist.empty()) return -1;
    std::vector<String> lines;
    for (int i : c.hostlist) {
        const WqqMachInfo& m = c.all[i];
        String state = m.state;
        // The state Drain is refined by what is still running: Drained when the machine has no
        // active steps and reports none running, else Draining. Both names are in the list below,
        // so the choice affects the message and not the outcome.
        if (state == String("Drain")) state = m.activeSteps.empty() && m.runningSteps == 0 ? "Drained" : "Draining";
        if (stateIn(state, {"Down", "Busy", "Suspend", "Flush", "Drained", "Draining"})) {
            String l;
            dprintfToBuf(l, kCmdMsg, 14, 309, "%1$s : The state of the startd daemon on this machine is %2$s.",
                         txt(m.name), txt(state));
            lines.push_back(l);
        } else if (configuredOf(m, s->jobClass) == 0) {
            String l;
            dprintfToBuf(l, kCmdMsg, 14, 310, "%1$s : This machine does not support job class = %2$s.", txt(m.name),
                         txt(s->jobClass));
            lines.push_back(l);
        } else if (availableOf(m, s->jobClass) == 0) {
            String l;
            dprintfToBuf(l, kCmdMsg, 14, 312,
                         "%1$s : No initiator of job class = %2$s is available on this machine at the present time.",
                         txt(m.name), txt(s->jobClass));
            lines.push_back(l);
        }
    }
    // Fewer lines than machines means that at least one machine could start a step of the class;
    // the collected lines are then dropped.
    if (lines.size() < c.hostlist.size()) return 0;
    Print_WQQDS_SimpleBanner(s);
    say(285, "SUMMARY\n");
    NewLine();
    say(576, "The class of this job step is \"%1$s\".\n", txt(s->jobClass));
    if (c.hostGiven)
        say(547, "No machine in the specified host list can start a job step of this class at the present time.\n");
    else
        say(548, "No machine in the Waveqor cluster can start a job step of this class at the present time.\n");
    NewLine();
    say(289, "ANALYSIS\n");
    NewLine();
    for (const String& l : lines) {
        dprintfx(D_ALWAYS | D_NOHEADER, "   ");
        dprintfx(kCmdMsg, 15, 6, "%1$s\n", l.c_str());
    }
    return 1;
}

// ---- adapters ---------------------------------------------------------------

namespace {

// The switch adapters of a machine that the fabrics are made of: the
// members of its aggregates in a cluster that has aggregates, else its
// switch adapters.
std::vector<const WqqAdapterInfo*> switchAdaptersOf(const WqqCluster& c, const WqqMachInfo& m) {
    // The pointers lead into m.adapterObjs or the members of an aggregate there, so the machine
    // must not change while they are in use.
    std::vector<const WqqAdapterInfo*> out;
    for (const WqqAdapterInfo& a : m.adapterObjs) {
        // Once any machine has an aggregate (kind 95), only members of aggregates count in the
        // whole cluster, and a switch adapter (kind 67) outside one is ignored.
        if (c.hasAggregateAdapter) {
            if (a.kind == 95)
                for (const WqqAdapterInfo& k : a.members)
                    if (k.kind == 67) out.push_back(&k);
        } else if (a.kind == 67) {
            out.push_back(&a);
        }
    }
    return out;
}

// Gives one entry per fabric number, 1 where the machine has an adapter on that fabric. The live
// form also wants at least one link that is up; the static form takes the adapter's presence as
// enough. An adapter on fabric 2 alone gives {0, 0, 1}. No switch adapters give an empty vector.
std::vector<int> connectivity(const WqqCluster& c, const WqqMachInfo& m, bool live) {
    std::vector<const WqqAdapterInfo*> sw = switchAdaptersOf(c, m);
    if (sw.empty()) return {};
    size_t len = 0;
    for (const WqqAdapterInfo* a : sw) {
        len = std::max(len, a->linksUp.size());
        // Makes room for the adapter's own fabric number even when its link list is shorter, so
        // that the write to v[a->fabric] stays in range.
        if (!a->leftOut && a->fabric >= 0) len = std::max(len, (size_t)a->fabric + 1);
    }
    std::vector<int> v(len, 0);
    for (const WqqAdapterInfo* a : sw) {
        // An adapter that is left out or has no fabric number marks nothing, although its link
        // list has already counted towards the length.
        if (a->leftOut || a->fabric < 0) continue;
        bool up = false;
        for (int l : a->linksUp) up = up || l == 1;
        if (!live || up) v[a->fabric] = 1;
    }
    return v;
}

// Copies an adapter into the list of its fabric, in the form the capacity checks read. It needs
// the final fabricCount, since lists has been sized by it.
void fileAdapter(const WqqCluster& c, const WqqAdapterInfo& a, std::vector<std::vector<WqqMachSwAdapter>>& lists) {
    // The fabric number indexes lists below, so a number outside the range drops the adapter.
    if ((int)a.linksUp.size() > c.fabricCount || a.fabric < 0 || a.fabric >= c.fabricCount) return;
    WqqMachSwAdapter r;
    r.name = a.name;
    r.network = a.network;
    // An adapter that is not ready offers no windows, but its total is kept. It therefore looks
    // fully in use to the tests that want an adapter with all windows free.
    r.exclusive = a.ready ? a.exclusive : 0;
    r.available = a.ready ? a.availableWindows : 0;
    r.total = a.totalWindows;
    r.memory = a.memory;
    r.ready = a.ready;
    r.windowMemoryLow = a.windowMemoryLow;
    r.windowMemoryHigh = a.windowMemoryHigh;
    r.totalMemory = a.totalMemory;
    r.memoryPerInstance = a.memoryPerInstance;
    std::vector<WqqMachSwAdapter>& list = lists[a.fabric];
    // A fabric holds one entry per adapter name. The first one met is kept and a later one with
    // the same name is ignored.
    for (const WqqMachSwAdapter& e : list)
        if (e.name == r.name) return;
    list.push_back(r);
}

// A fabric outside the range and a fabric without adapters both give null, so callers have one
// case to handle for "nothing here".
const std::vector<WqqMachSwAdapter>* onFabric(const WqqCluster& c, const WqqMachInfo& m, int fabric) {
    if (fabric < 0 || fabric >= c.fabricCount || (size_t)fabric >= m.fabricAdapters.size()) return nullptr;
    const std::vector<WqqMachSwAdapter>& l = m.fabricAdapters[fabric];
    return l.empty() ? nullptr : &l;
}

}  // namespace

// Builds the adapter view of the cluster in four steps whose order matters: whether aggregates
// exist, then connectivity and fabricCount, then the per-fabric adapter lists, then the names a
// step may ask for. Each step reads the result of the one before it. It is to be run before
// buildFabricHostlists.
void WqqCluster::buildAdapterPicture() {
    hasAggregateAdapter = false;
    for (const WqqMachInfo& m : all) {
        for (const WqqAdapterInfo& a : m.adapterObjs) hasAggregateAdapter = hasAggregateAdapter || a.kind == 95;
        if (hasAggregateAdapter) break;
    }
    staticConnectivity.clear();
    fabricCount = 0;
    for (WqqMachInfo& m : all) {
        // Both vectors of a machine have the same length, because the live flag affects the marks
        // and not the size.
        m.liveConnectivity = connectivity(*this, m, true);
        m.staticConnectivity = connectivity(*this, m, false);
        // The cluster's static vector is the union over the machines: a fabric counts as
        // configured when one machine has an adapter on it. stripedPass uses it to notice fabrics
        // that no machine can reach now.
        if (staticConnectivity.size() < m.staticConnectivity.size())
            staticConnectivity.resize(m.staticConnectivity.size(), 0);
        for (size_t f = 0; f < m.staticConnectivity.size(); ++f)
            if (m.staticConnectivity[f]) staticConnectivity[f] = 1;
        fabricCount = std::max(fabricCount, (int)m.liveConnectivity.size());
    }
    // A second pass over the machines, since fabricCount is final only after all of them have been
    // seen.
    for (WqqMachInfo& m : all) {
        m.fabricAdapters.clear();
        if (fabricCount == 0) continue;
        m.fabricAdapters.assign(fabricCount, {});
        for (const WqqAdapterInfo& a : m.adapterObjs) {
            if (a.kind == 95) {
                for (const WqqAdapterInfo& k : a.members)
                    if (k.kind == 67) fileAdapter(*this, k, m.fabricAdapters);
            } else if (!hasAggregateAdapter && a.kind == 67 && !a.leftOut) {
                fileAdapter(*this, a, m.fabricAdapters);
            }
        }
    }
    switchReqNames.clear();
    multilinkReqNames.clear();
    if (fabricCount == 0) return;
    // Keeps the list free of empty names and repeats, in the order of first appearance.
    auto once = [](std::vector<String>& list, const String& name) {
        if (name.empty()) return;
        for (const String& n : list)
            if (n == name) return;
        list.push_back(name);
    };
    for (const WqqMachInfo& m : all) {
        for (const std::vector<WqqMachSwAdapter>& l : m.fabricAdapters)
            for (const WqqMachSwAdapter& a : l) {
                once(switchReqNames, a.network);
                // In a cluster with aggregates a step may ask for a switch adapter by its network
                // name but not by the name of a single adapter.
                if (!hasAggregateAdapter) once(switchReqNames, a.name);
            }
        for (const auto& [adapter, network] : m.multilinkAdapters) {
            // Multilink adapters can be asked for by either name, so both go into the list.
            once(multilinkReqNames, network);
            once(multilinkReqNames, adapter);
        }
    }
}

// Lists, for each fabric, the positions in all of the host-list machines that are live on it; a
// machine on two fabrics is in both lists. It depends on setHostList and buildAdapterPicture.
// AnalyseStep calls it only when the number of lists differs from fabricCount, so a new host list
// of its own does not trigger it.
void WqqCluster::buildFabricHostlists() {
    fabricHostlist.assign(fabricCount, {});
    for (int f = 0; f < fabricCount; ++f)
        for (int i : hostlist)
            if ((size_t)f < all[i].liveConnectivity.size() && all[i].liveConnectivity[f] == 1)
                fabricHostlist[f].push_back(i);
}

// Four fixed names count as switch requirements even in a cluster without any fabric. AnalyseStep
// relies on this to report that switch adapters are asked for but not defined. Other names count
// if buildAdapterPicture collected them.
bool IsASwitchRequirement(const WqqCluster& c, const String& name) {
    if (name.empty()) return false;
    for (const char* n : {"sxa0", "sxas", "fl_single", "fl_all"})
        if (name == String(n)) return true;
    if (c.fabricCount <= 0) return false;
    for (const String& n : c.switchReqNames)
        if (n == name) return true;
    return false;
}

// Has no fixed names: without a fabric nothing is a multilink requirement.
bool IsAMultilinkRequirement(const WqqCluster& c, const String& name) {
    if (name.empty() || c.fabricCount <= 0) return false;
    for (const String& n : c.multilinkReqNames)
        if (n == name) return true;
    return false;
}

// Matches the adapter name or the network name of an ordinary adapter on any machine of the
// cluster, not just on the host list.
bool IsANonSwitchRequirement(const WqqCluster& c, const String& name) {
    if (name.empty()) return false;
    for (const WqqMachInfo& m : c.all)
        for (const auto& [adapter, network] : m.adapters)
            if (adapter == name || network == name) return true;
    return false;
}

// Only these two names ask for adapters on each fabric at once; they lead to the extra tests for
// striped steps.
bool IsAStripedRequirement(const String& name) {
    return name == String("sxas") || name == String("fl_all");
}

bool StepHasSwitchRequirement(const WqqCluster& c, const _wqq_step* s) {
    for (const _wqq_adapter_req& r : s->adapterReqs)
        if (IsASwitchRequirement(c, r.network)) return true;
    return false;
}

bool StepHasMultilinkRequirement(const WqqCluster& c, const _wqq_step* s) {
    for (const _wqq_adapter_req& r : s->adapterReqs)
        if (IsAMultilinkRequirement(c, r.network)) return true;
    return false;
}

// Mode 1 is the mode that AdapterRequirementCheck2 prints as US. In a cluster without aggregates
// such a step is tried on fabric 0 and on no other.
bool StepHas_sxa0_or_fl_single_Requirement(const _wqq_step* s) {
    for (const _wqq_adapter_req& r : s->adapterReqs)
        if (r.mode == 1 && (r.network == String("sxa0") || r.network == String("fl_single"))) return true;
    return false;
}

// Reads the striped fields that ComputeSwitchRequirements fills: 6 to 11 hold window counts in
// mode 1, and 14 marks a request in another mode.
bool StepHasStripedAdapterReq(const WqqReqSwAdapterInfo& info) {
    int sum = 0;
    for (int k = 6; k <= 11; ++k) sum += info.f[k];
    return sum > 0 || info.f[14] > 0;
}

// Sums up the step's adapter requests in numbered fields. 0 to 5 count windows of plain requests
// and 6 to 11 those of striped ones, each as three levels shared and then three not shared. 12 and
// 13 flag plain requests in other modes and their not_shared form, 14 and 15 the same for striped.
// info is reset first, even for a null step.
int ComputeSwitchRequirements(const WqqCluster& c, const _wqq_step* s, WqqReqSwAdapterInfo& info) {
    info = WqqReqSwAdapterInfo{};
    if (!s) return -1;
    // Adds in 64 bits and stops at INT_MAX, so many large requests cannot turn a field negative.
    auto add = [](int& field, long long v) { field = (int)std::min<long long>(INT_MAX, (long long)field + v); };
    for (const _wqq_adapter_req& r : s->adapterReqs) {
        const bool notShared = r.usage == 2;
        // Tested first, so a name known both as multilink and as switch is treated as multilink,
        // whatever its mode, and no windows are counted for it.
        if (IsAMultilinkRequirement(c, r.network)) {
            info.f[12] = 1;
            if (notShared) info.f[13] = 1;
        } else if (IsASwitchRequirement(c, r.network) && r.mode == 1) {
            const int level = r.level == 1 ? 1 : r.level == 2 ? 2 : 0;
            // A striped, not shared request of level 2 lands in field 6 + 3 + 2 = 11, and its
            // number of instances is added there. A level other than 1 or 2 counts as level 0.
            const int field = (IsAStripedRequirement(r.network) ? 6 : 0) + (notShared ? 3 : 0) + level;
            add(info.f[field], std::max(0, r.instances));
            // The requirement records carry no adapter memory figure, so
            // field 16 stays 0.
        } else if (IsASwitchRequirement(c, r.network)) {
            // Requests in other modes need no count of windows, so a flag is all that is kept.
            const int at = IsAStripedRequirement(r.network) ? 14 : 12;
            info.f[at] = 1;
            if (notShared) info.f[at + 1] = 1;
        }
    }
    return 0;
}

// Works out what one fabric has to supply when striped requests are counted as ordinary ones.
// Fields 0 to 5 add each plain count to its striped partner: 1 in field 1 and 2 in field 7 give 3.
// Field 6 is the total, 7 and 8 flag a request in another mode and its not_shared form, and 9 is
// the adapter memory.
void ComputeNonStripedAdapterRequirements(const WqqReqSwAdapterInfo& info, WqqReqSwAdapter& req) {
    req = WqqReqSwAdapter{};
    long long sum = 0;
    for (int k = 0; k < 6; ++k) req.f[k] = (int)std::min<long long>(INT_MAX, (long long)info.f[k] + info.f[k + 6]);
    for (int k = 0; k < 12; ++k) sum += info.f[k];
    req.f[6] = (int)std::min<long long>(INT_MAX, sum);
    req.f[9] = info.f[16];
    if (info.f[12] || info.f[14]) {
        req.f[7] = 1;
        if (info.f[13] || info.f[15]) req.f[8] = 1;
    }
}

// The same layout as ComputeNonStripedAdapterRequirements, but filled from the striped requests
// alone. It is used for the tests that each fabric must pass, where plain requests have no say.
void ComputeStripedAdapterRequirements(const WqqReqSwAdapterInfo& info, WqqReqSwAdapter& req) {
    req = WqqReqSwAdapter{};
    long long sum = 0;
    for (int k = 0; k < 6; ++k) {
        req.f[k] = info.f[k + 6];
        sum += info.f[k + 6];
    }
    req.f[6] = (int)std::min<long long>(INT_MAX, sum);
    if (info.f[14]) {
        req.f[7] = 1;
        if (info.f[15]) req.f[8] = 1;
    }
}

// Looks at live links, so a machine with an adapter on the fabric but no link up is not connected.
// A fabric number past the machine's vector gives 0, a negative one -1.
int MachineIsConnectedToFabric(const WqqCluster&, const WqqMachInfo& m, int fabric) {
    if (fabric < 0) return -1;
    return (size_t)fabric < m.liveConnectivity.size() && m.liveConnectivity[fabric] == 1 ? 1 : 0;
}

// For requests outside mode 1 a single usable adapter on the fabric is enough, since no windows
// have to be counted. Without a requirement the answer is yes.
int MachineCanMeetNonUserSpaceSwitchRequirement(const WqqCluster& c, const WqqMachInfo& m, const WqqReqSwAdapter* req,
                                                int fabric) {
    if (fabric < 0 || fabric >= c.fabricCount) return -1;
    if (!req) return 1;
    const std::vector<WqqMachSwAdapter>* l = onFabric(c, m, fabric);
    if (!l) return 0;
    for (const WqqMachSwAdapter& a : *l) {
        if (a.exclusive) continue;
        // Field 8 marks a not_shared request, which wants an adapter with all of its windows free.
        if (!req->f[8] || a.available == a.total) return 1;
    }
    return 0;
}

// Tells how many tasks the machine's free windows on this fabric can serve; INT_MAX stands for no
// limit. With 3 windows per task and adapters holding 4 and 5 free, separate adapters serve 1 + 1
// = 2 tasks, while a cluster with aggregates pools the 9 windows and serves 3.
int TaskCountUserSpaceWindows(const WqqCluster& c, const WqqMachInfo& m, const WqqReqSwAdapter* req, int fabric) {
    if (fabric < 0 || fabric >= c.fabricCount) return 0;
    if (!req) return INT_MAX;
    long long perTask = 0;
    for (int k = 0; k < 6; ++k) perTask += req->f[k];
    // Also keeps the divisions below from dividing by zero.
    if (perTask <= 0) return INT_MAX;
    const std::vector<WqqMachSwAdapter>* l = onFabric(c, m, fabric);
    if (!l) return 0;
    const bool notShared = req->f[3] + req->f[4] + req->f[5] > 0;
    long long sum = 0, tasks = 0;
    for (const WqqMachSwAdapter& a : *l) {
        // An adapter in exclusive use gives nothing, and a negative number of windows is taken as
        // 0.
        long long usable = a.exclusive ? 0 : std::max(0, a.available);
        // For a not_shared request an adapter with even one window in use is of no value.
        if (notShared && a.total > a.available) usable = 0;
        sum += usable;
        tasks += usable / perTask;
    }
    return (int)std::min<long long>(INT_MAX, c.hasAggregateAdapter ? sum / perTask : tasks);
}

// Memory limits the tasks only in a cluster with aggregates; elsewhere the answer is INT_MAX,
// meaning no limit. A fabric outside the range gives 0.
int TaskCountUserSpaceMemory(const WqqCluster& c, const WqqMachInfo& m, const WqqReqSwAdapter* req, int fabric) {
    if (!c.hasAggregateAdapter) return INT_MAX;
    if (fabric < 0 || fabric >= c.fabricCount) return 0;
    if (!req) return INT_MAX;
    const std::vector<WqqMachSwAdapter>* l = onFabric(c, m, fabric);
    if (!l) return 0;
    // No memory need per task means no limit. The test comes after the adapter lookup, so a
    // machine without adapters on the fabric still gives 0.
    if (req->f[9] <= 0) return INT_MAX;
    const bool notShared = req->f[3] + req->f[4] + req->f[5] > 0;
    long long sum = 0;
    for (const WqqMachSwAdapter& a : *l)
        if (!a.exclusive && (a.total > a.available || notShared))
            sum += (long long)std::min<unsigned long long>(INT_MAX, a.memory / (unsigned long long)req->f[9]);
    return (int)std::min<long long>(INT_MAX, sum);
}

// The most tasks the step can have, leaving out tasks of kind 1. A node with a maximum of 4
// machines and 3 task instances on each adds 12.
long long ComputeMaxTasks(const _wqq_step* s) {
    if (!s) return 0;
    long long tasks = 0;
    for (const _wqq_node& n : s->nodes) {
        long long perInstance = 0;
        for (const _wqq_task& t : n.tasks)
            if (t.kind != 1) perInstance += t.instanceCount;
        tasks += (long long)n.maximum * perInstance;
    }
    return tasks;
}

// Works out the window memory for each of the three levels from the last ready adapter in the
// list. With limits 1 and 64, 256 of memory over 16 windows, 2 per instance and 10 tasks, the
// share is 16 and the need 20, so the levels get 1, 16 and 20. It returns false, with perLevel
// unset, when no adapter is ready or there are no tasks.
bool ComputeAdapterMemoryRequirements(const std::vector<WqqMachSwAdapter>& adapters, long long tasks,
                                      long long perLevel[3]) {
    const WqqMachSwAdapter* last = nullptr;
    for (const WqqMachSwAdapter& a : adapters)
        if (a.ready) last = &a;
    // The total is a divisor below, so an adapter without windows has to be turned away here.
    if (!last || last->total <= 0 || tasks <= 0) return false;
    const long long L = last->windowMemoryLow, U = last->windowMemoryHigh;
    // An even share of the adapter's memory per window, held between the low and high limits of a
    // window.
    const long long share = std::max(L, std::min(last->totalMemory / last->total, U));
    const long long need = std::max(last->memoryPerInstance * tasks, L);
    perLevel[0] = L;
    // The middle level gets what the tasks need but no more than the even share, while the top
    // level may go up to the window maximum.
    perLevel[1] = std::min(share, need);
    perLevel[2] = std::min(U, need);
    return true;
}

// Answers the same question as TaskCountUserSpaceMemory, but derives the memory per task from the
// window levels instead of a stated amount. One window of a level that takes 16, with 100 of
// memory available, allows 100 / 16 = 6 tasks.
int TaskCountUserSpaceMemoryLegacy(const WqqCluster& c, const WqqMachInfo& m, const WqqReqSwAdapter* req,
                                   const _wqq_step* s, int fabric) {
    if (!c.hasAggregateAdapter || !req) return INT_MAX;
    if (fabric < 0 || fabric >= c.fabricCount) return 0;
    const std::vector<WqqMachSwAdapter>* l = onFabric(c, m, fabric);
    if (!l) return 0;
    // Shared and not shared windows of one level take the same memory, so they are added together.
    const long long windows[3] = {(long long)req->f[0] + req->f[3], (long long)req->f[1] + req->f[4],
                                  (long long)req->f[2] + req->f[5]};
    if (windows[0] + windows[1] + windows[2] <= 0) return INT_MAX;
    const bool notShared = req->f[3] + req->f[4] + req->f[5] > 0;
    long long available = 0;
    for (const WqqMachSwAdapter& a : *l) {
        if (a.exclusive) continue;
        // A not_shared request cannot use an adapter that already has windows taken, so its memory
        // is left out.
        if (a.total > a.available && notShared) continue;
        // The cap is applied to the unsigned figure before the cast, so a huge value cannot come
        // out negative.
        available += (long long)std::min<unsigned long long>(LLONG_MAX / 4, a.memory);
    }
    long long perLevel[3];
    // Without a ready adapter or any tasks the need cannot be worked out, and the machine is taken
    // to support none.
    if (!ComputeAdapterMemoryRequirements(*l, ComputeMaxTasks(s), perLevel)) return 0;
    long long need = 0;
    for (int k = 0; k < 3; ++k) need += windows[k] * perLevel[k];
    // A step whose windows take no memory is not limited by it.
    if (need <= 0) return INT_MAX;
    return (int)std::min<long long>(INT_MAX, available / need);
}

// Each adapter request must be known to the cluster as a switch, multilink or ordinary name. The
// first unknown one is reported, since no machine could ever satisfy it.
int AdapterRequirementCheck1(WqqCluster& c, _wqq_step* s) {
    if (!s) return -1;
    for (const _wqq_adapter_req& r : s->adapterReqs) {
        if (IsASwitchRequirement(c, r.network) || IsAMultilinkRequirement(c, r.network) ||
            IsANonSwitchRequirement(c, r.network))
            continue;
        Print_WQQDS_SimpleBanner(s);
        say(600, "The network_type name \"%1$s\" is not configured for this Waveqor cluster.\n", txt(r.network));
        return 1;
    }
    return 0;
}

// Mode 1, shown as US, works on switch adapters only; asking for it on any other network is
// reported here. AdapterRequirementCheck1 runs earlier, so the name itself is known to exist.
int AdapterRequirementCheck2(WqqCluster& c, _wqq_step* s) {
    if (!s) return -1;
    for (const _wqq_adapter_req& r : s->adapterReqs) {
        if (r.mode != 1 || IsASwitchRequirement(c, r.network)) continue;
        Print_WQQDS_Banner(c, s, false);
        NewLine();
        say(274, "This job step has requested a network type = %1$s and an adapter mode = %2$s.\n", txt(r.network),
            "US");
        say(275, "This combination of network type and adapter mode is not supported by any machine in the cluster.\n");
        return 1;
    }
    return 0;
}

namespace {

// The largest fabric capacity by windows or memory over the fabrics with
// host-list machines, and whether every such fabric reaches `minimum`.
struct FabricCapacity {
    // The figure is for the message; some and every decide. With no fabric examined some stays
    // false and every stays true.
    long long largest = 0;
    bool some = false, every = true;
};

// Adds up, for each fabric, the tasks its host-list machines can serve, by memory or by windows.
// With a minimum of 4 and fabrics serving 6 and 3, largest is 6, some is true and every is false.
// Fabrics without machines in the host list are left out and do not make every false.
FabricCapacity fabricCapacity(const WqqCluster& c, const WqqReqSwAdapter& req, int minimum, bool memory) {
    FabricCapacity out;
    for (int f = 0; f < c.fabricCount && (size_t)f < c.fabricHostlist.size(); ++f) {
        if (c.fabricHostlist[f].empty()) continue;
        long long cap = 0;
        for (int i : c.fabricHostlist[f]) {
            const int n = memory ? TaskCountUserSpaceMemory(c, c.all[i], &req, f)
                                 : TaskCountUserSpaceWindows(c, c.all[i], &req, f);
            // The sum stops at INT_MAX, because one machine without a limit already returns that
            // value and adding another would overflow an int.
            cap = std::min<long long>(INT_MAX, cap + std::max(0, n));
        }
        out.largest = std::max(out.largest, cap);
        if (cap >= minimum)
            out.some = true;
        else
            out.every = false;
    }
    return out;
}

// With figures given, the minimum and the supported number of tasks are printed first. The striped
// tests pass null: they fail because of some single fabric, so the largest capacity would not
// explain it.
void windowsShort(const WqqCluster& c, const _wqq_step* s, int minimum, const long long* largest) {
    Print_WQQDS_Banner(c, s, false);
    NewLine();
    if (largest) {
        say(606, "This job step has a minimum of %1$d tasks.\n", minimum);
        say(607, "The available adapter windows can support %1$d tasks of this job step.\n", (int)*largest);
    }
    if (c.hostGiven)
        say(608,
            "The available adapter windows of machines in the specified host list are insufficient to meet the "
            "requirement(s) of this job step.\n");
    else
        say(609,
            "The available adapter windows of machines in the cluster are insufficient to meet the requirement(s) "
            "of this job step.\n");
}

// The memory counterpart of windowsShort, with the same meaning of a null figure.
void memoryShort(const WqqCluster& c, const _wqq_step* s, int minimum, const long long* largest) {
    Print_WQQDS_Banner(c, s, false);
    NewLine();
    if (largest) {
        say(606, "This job step has a minimum of %1$d tasks.\n", minimum);
        say(610, "The available adapter memory can support %1$d tasks of this job step.\n", (int)*largest);
    }
    if (c.hostGiven)
        say(611,
            "The available adapter memory of machines in the specified host list is insufficient to meet the "
            "requirement of this job step.\n");
    else
        say(612,
            "The available adapter memory of machines in the cluster is insufficient to meet the requirement of this "
            "job step.\n");
}

}  // namespace

// Tests the window and memory capacity of whole fabrics. The combined request has to fit on at
// least one fabric; a striped request in a cluster with aggregates must then fit on each fabric
// that has host-list machines. It needs the fabric host lists, and returns -1 if there are fabrics
// but no lists.
int AdapterRequirementCheck3(WqqCluster& c, _wqq_step* s) {
    if (!s || (c.fabricCount > 0 && c.fabricHostlist.empty())) return -1;
    if (c.fabricCount == 0 || !StepHasSwitchRequirement(c, s)) return 0;
    const int minimum = MinRequiredInitiators(s);
    WqqReqSwAdapterInfo info;
    if (ComputeSwitchRequirements(c, s, info) < 0) return -1;
    WqqReqSwAdapter req;
    ComputeNonStripedAdapterRequirements(info, req);
    // Windows are tested before memory, so a step short of both is reported as short of windows.
    FabricCapacity w = fabricCapacity(c, req, minimum, false);
    if (!w.some) {
        windowsShort(c, s, minimum, &w.largest);
        return 1;
    }
    // Memory limits and the rule for each fabric apply to aggregates only, so nothing is left to
    // test in other clusters.
    if (!c.hasAggregateAdapter) return 0;
    FabricCapacity m = fabricCapacity(c, req, minimum, true);
    if (!m.some) {
        memoryShort(c, s, minimum, &m.largest);
        return 1;
    }
    if (!StepHasStripedAdapterReq(info)) return 0;
    WqqReqSwAdapter striped;
    ComputeStripedAdapterRequirements(info, striped);
    if (!fabricCapacity(c, striped, minimum, false).every) {
        windowsShort(c, s, minimum, nullptr);
        return 1;
    }
    if (!fabricCapacity(c, striped, minimum, true).every) {
        memoryShort(c, s, minimum, nullptr);
        return 1;
    }
    return 0;
}

// Checks one machine for the adapter names the step asks for. Switch names are skipped because the
// fabric tests judge them; any other name must match an adapter or a network of this machine. The
// result is 0 at the first name that is missing.
int NetworkTypeNamesOK(const WqqCluster& c, const WqqMachInfo& m, const _wqq_step* s) {
    if (!s) return -1;
    for (const _wqq_adapter_req& r : s->adapterReqs) {
        if (IsASwitchRequirement(c, r.network)) continue;
        bool met = false;
        for (const auto& [adapter, network] : m.multilinkAdapters)
            met = met || adapter == r.network || network == r.network;
        for (const auto& [adapter, network] : m.adapters) met = met || adapter == r.network || network == r.network;
        if (!met) return 0;
    }
    return 1;
}

// ---- reservations -----------------------------------------------------------

bool WqqReservation::canUse(const String& user, const String& group) const {
    // The owner may use the reservation, as may a listed user or a member of a listed group. An
    // empty group matches nothing, so a step without a group does not slip in through an empty
    // entry.
    if (owner == user) return true;
    for (const String& u : users)
        if (u == user) return true;
    for (const String& g : groups)
        if (!group.empty() && g == group) return true;
    return false;
}

namespace {

// Null stands both for an empty id and for an id that the reservation list does not hold.
const WqqReservation* findReservation(const WqqCluster& c, const String& id) {
    if (id.empty()) return nullptr;
    for (const WqqReservation& r : c.reservations)
        if (r.id == id) return &r;
    return nullptr;
}

// Returns the first of the machine's reservations in the wanted condition: states 2 and 3 count as
// active, state 0 as waiting. State 1, printed as SETUP elsewhere, is found by neither search. Ids
// missing from the reservation list are skipped.
const WqqReservation* machineReservation(const WqqCluster& c, const WqqMachInfo& m, bool active) {
    for (const String& id : m.reservations) {
        const WqqReservation* r = findReservation(c, id);
        if (!r) continue;
        if (active ? (r->state == 2 || r->state == 3) : r->state == 0) return r;
    }
    return nullptr;
}

// The step's hard wall clock limit, in the same unit as c.now. A value of zero or less becomes 0,
// and the reservation tests then treat the step as taking no time.
long long wallClock(const _wqq_step* s) {
    return s->limits.hard[7] > 0 ? s->limits.hard[7] : 0;
}

}  // namespace

// Checks the two reservation ids of a step: first the one it asked for, which must exist and admit
// the owner, then the one it is bound to, which must exist and be past its waiting and setup
// states. A step with neither id passes.
int BasicReservationCheck(WqqCluster& c, _wqq_step* s) {
    if (!s || c.hostlist.empty()) return -1;
    const String& requested = s->requestedReservationId;
    if (!requested.empty()) {
        // This special value is not the id of a reservation, so it is caught before the lookup,
        // which would call it unknown.
        if (requested == String("MAKERES")) {
            Print_WQQDS_SimpleBanner(s);
            say(640,
                "The requested reservation ID of this job step is %1$s. This reservation can not be made at the "
                "present time.\n",
                "MAKERES");
            return 1;
        }
        const WqqReservation* r = findReservation(c, requested);
        if (!r) {
            Print_WQQDS_SimpleBanner(s);
            say(641,
                "The requested reservation ID of this job step is %1$s. This reservation is not known to the Central "
                "Manager at the present time.\n",
                txt(requested));
            return 1;
        }
        // Permission goes by the owner's name; without one the question cannot be answered.
        if (ownerOf(s).empty()) return -1;
        if (!r->canUse(ownerOf(s), s->job ? s->job->unixGroup : String())) {
            Print_WQQDS_SimpleBanner(s);
            say(642,
                "The requested reservation ID of this job step is %1$s. However, the owner of this job step (%2$s) is "
                "not allowed to use this reservation.\n",
                txt(requested), txt(ownerOf(s)));
            return 1;
        }
    }
    // A separate id from the requested one. A step may have asked for a reservation and not be
    // bound to it yet, in which case the check ends here.
    const String& bound = s->reservationId;
    if (bound.empty()) return 0;
    const WqqReservation* r = findReservation(c, bound);
    if (!r) {
        Print_WQQDS_SimpleBanner(s);
        say(643,
            "The reservation ID of this job step is %1$s. This reservation is not known to the Central Manager at the "
            "present time.\n",
            txt(bound));
        return 1;
    }
    if (r->state == 0 || r->state == 1) {
        Print_WQQDS_SimpleBanner(s);
        say(639,
            "The reservation ID of this job step is %1$s. The job step can not start since the state of this "
            "reservation is: %2$s.\n",
            txt(bound), r->state == 0 ? "WAITING" : "SETUP");
        return 1;
    }
    return 0;
}

// The three machine tests share one form: 1 when the machine passes, 0 with the reason in text, -1
// without a step. This one fails when the machine has an active reservation that does not share
// (state 2) and the step is not bound to that very reservation. State 3 lets other steps in.
int MachinesReservationTest1(const WqqCluster& c, const WqqMachInfo& m, const _wqq_step* s, String& text) {
    if (!s) return -1;
    const WqqReservation* r = machineReservation(c, m, true);
    if (!r || r->state == 3) return 1;
    if (!s->reservationId.empty() && s->reservationId == r->id) return 1;
    if (!s->reservationId.empty())
        text = line(638,
                    "%1$s : Machine has an active not shared reservation (%2$s). Job step has a different reservation "
                    "(%3$s).\n",
                    txt(m.name), txt(r->id), txt(s->reservationId));
    else
        text = line(637, "%1$s : Machine has an active not shared reservation (%2$s). Job step has no reservation.\n",
                    txt(m.name), txt(r->id));
    return 0;
}

// A step that runs inside its own reservation must end before the reservation does, unless the
// cluster allows it to be exceeded. At time 1000 with a limit of 600, the step ends at 1600; a
// reservation from 500 lasting 1000 ends at 1500, so the machine fails.
int MachinesReservationTest2(const WqqCluster& c, const WqqMachInfo& m, const _wqq_step* s, String& text) {
    if (!s) return -1;
    if (c.reservationCanBeExceeded) return 1;
    const WqqReservation* r = machineReservation(c, m, true);
    if (!r || s->reservationId.empty() || !(s->reservationId == r->id)) return 1;
    if (c.now + wallClock(s) <= r->start + r->duration) return 1;
    text = line(646, "%1$s : Machine has an active reservation (%2$s) that is incompatible with this job step.\n",
                txt(m.name), txt(r->id));
    return 0;
}

// A step must end by the time a waiting reservation on the machine starts. At time 1000 with a
// limit of 600, a start at 1600 passes and one at 1599 fails. The first waiting reservation in the
// machine's list is the one compared.
int MachinesReservationTest3(const WqqCluster& c, const WqqMachInfo& m, const _wqq_step* s, String& text) {
    if (!s) return -1;
    const WqqReservation* r = machineReservation(c, m, false);
    if (!r) return 1;
    if (r->start >= c.now + wallClock(s)) return 1;
    text = line(647, "%1$s : Machine has a waiting reservation (%2$s) that is incompatible with this job step.\n",
                txt(m.name), txt(r->id));
    return 0;
}

// Passes at the first machine that passes all three reservation tests. The reasons of the machines
// before it are dropped; they are printed only if no machine passes.
int BasicReservationCheck2(WqqCluster& c, _wqq_step* s) {
    if (!s) return 0;
    std::vector<String> texts;
    for (int i : c.hostlist) {
        const WqqMachInfo& m = c.all[i];
        bool passed = true;
        // All three tests run even after one has failed, so a machine can give more than one line
        // and the number of texts does not tell the number of machines.
        for (auto test : {MachinesReservationTest1, MachinesReservationTest2, MachinesReservationTest3}) {
            String t;
            int rc = test(c, m, s, t);
            if (rc < 0) return -1;
            if (rc == 0) {
                passed = false;
                texts.push_back(t);
            }
        }
        if (passed) return 0;
    }
    // With no machines the loop proves nothing, so the report about all machines must not follow.
    if (c.hostlist.empty()) return 0;
    Print_WQQDS_SimpleBanner(s);
    if (c.hostGiven)
        say(644,
            "All machines in the specified host list have one or more job reservations that are incompatible with "
            "this job step.\n");
    else
        say(645,
            "All machines in the Waveqor cluster have one or more job reservations that are incompatible with this "
            "job step.\n");
    NewLine();
    for (const String& t : texts) {
        std::string l = t.c_str();
        // line() ended the text with a newline and the format below adds one, so one of them has
        // to go.
        if (!l.empty() && l.back() == '\n') l.pop_back();
        dprintfx(kCmdMsg, 15, 6, "%1$s\n", l.c_str());
    }
    return 1;
}

// ---- pseudo-assignment ------------------------------------------------------

namespace {
// Holds the collected lines for the whole run, one entry per fabric, starting with a single entry
// for fabric 0. The lines survive from step to step until Set_WQQDS_MessageBuffers clears them.
std::vector<WqqAnalysisLines>& allLines() {
    static std::vector<WqqAnalysisLines> lines(1);
    return lines;
}
}  // namespace

// Grows the store on demand, which can move its entries: a reference returned earlier must not be
// used after a call with a higher fabric number. A negative number is treated as fabric 0.
WqqAnalysisLines& wqq_analysis_lines(int fabric) {
    std::vector<WqqAnalysisLines>& l = allLines();
    if (fabric < 0) fabric = 0;
    if ((size_t)fabric >= l.size()) l.resize(fabric + 1);
    return l[fabric];
}

// Empties the lines of the previous step or pass and sizes them for this one. It must come before
// the pseudo-assignment, which indexes unable and assignable by node without checking. There is at
// least one entry, so steps without a switch requirement can use fabric 0.
void Set_WQQDS_MessageBuffers(const WqqCluster& c, const _wqq_step* s) {
    std::vector<WqqAnalysisLines>& l = allLines();
    l.assign(std::max(1, c.fabricCount), WqqAnalysisLines{});
    const size_t nodes = s ? s->nodes.size() : 0;
    for (WqqAnalysisLines& f : l) {
        f.unable.assign(nodes, {});
        f.assignable.assign(nodes, {});
    }
}

namespace {

// Field 6 is the total of windows asked for in mode 1. A null requirement, passed for steps
// without switch or multilink requests, gives false.
bool hasUserSpaceReq(const WqqReqSwAdapter* r) {
    return r && r->f[6] > 0;
}
bool hasIpSwitchReq(const WqqReqSwAdapter* r) {
    return r && r->f[7] == 1;
}

}  // namespace

// Tries to place the step on the candidate machines of one fabric without starting anything: 1 if
// each node gets its minimum of machines, 0 if not, -1 without a step. Pass 1 weeds out unfit
// machines, pass 2 matches the rest to node types, pass 3 hands them out. The reasons go to the
// fabric's line store, which must have been reset for this step.
int PseudoAssignNonBlockingStep(WqqCluster& c, _wqq_step* s, int fabric, const std::vector<WqqRequiredRes>& nodeReq,
                                const std::vector<WqqRequiredRes>& machineReq, const std::vector<int>& candidates,
                                const WqqReqSwAdapter* adapterReq) {
    if (!s) return -1;
    WqqAnalysisLines& L = wqq_analysis_lines(fabric);
    if (candidates.empty()) return 0;
    const String req = requirementText(s);
    const bool us = hasUserSpaceReq(adapterReq), ip = hasIpSwitchReq(adapterReq);
    // Pass 1: basic requirements.
    for (int i : candidates) {
        WqqMachInfo& m = c.all[i];
        // Cleared here because an earlier fabric or an earlier step may have marked the machine.
        m.failed = false;
        String l, res;
        int result = 1;
        // Without a configuration the mode matches neither batch nor interactive, so the machine
        // is not rejected for its mode.
        const String mode = m.hasConfig ? m.machineMode : String("unknown");
        // The first test that fails supplies the single line for this machine, so the order of the
        // chain decides which reason the user sees. Plain state and resource problems come before
        // expressions, adapters and sharing.
        if (stateIn(m.state, {"Down", "Busy", "Drain", "Suspend", "Flush"})) {
            l = line(517, "%1$s : The state of the Waveq_startd daemon on this machine is \"%2$s\".", txt(m.name),
                     txt(m.state));
        } else if (MachineNodeResRequirementCheck(m, nodeReq, res) == 1) {
            l = line(630, "%1$s : Machine does not meet the consumable resource requirement: %2$s\n", txt(m.name),
                     txt(res));
        } else if (MachinesReservationTest1(c, m, s, l) == 0 || MachinesReservationTest2(c, m, s, l) == 0 ||
                   MachinesReservationTest3(c, m, s, l) == 0) {
            // the test's own text
        } else if (s->execSize > m.disk) {
            l = line(582,
                     "%1$s : The free disk space of Waveqor \"execute\" directory (%2$s) is less than the size of the "
                     "executable of this job step (%3$s).\n",
                     txt(m.name), cmdtext::fmt("= %lld KB", m.disk).c_str(),
                     cmdtext::fmt("= %lld KB", s->execSize).c_str());
        } else if (ImageSizeRequirementIsOK(c, &m, s) == 0) {
            l = line(593, "%1$s : This machine can not meet the \"image_size\" requirement (%2$s) of this job step.\n",
                     txt(m.name), cmdtext::fmt("%lld KB", s->imageSize).c_str());
        } else if (configuredOf(m, s->jobClass) == 0) {
            // Tested before the available figure: a class that is not configured also has none
            // available, and the message would hide the real cause.
            l = line(276, "%1$s : class = %2$s is not supported by this machine.", txt(m.name), txt(s->jobClass));
        } else if (availableOf(m, s->jobClass) == 0) {
            l = line(510, "%1$s : No initiator of class \"%2$s\" is currently available on this machine.", txt(m.name),
                     txt(s->jobClass));
        } else if (MachineAtRXGLimit(c, m)) {
            l = line(447,
                     "%1$s : The maximum number of steps (%2$d) that can be running when consumable resources are "
                     "enforced has been exceeded.",
                     txt(m.name), 64);
        } else if (!s->interactive && mode == String("interactive")) {
            l = line(277, "%1$s : Job step is batch. However, machine_mode of machine is interactive.", txt(m.name));
        } else if (s->interactive && mode == String("batch")) {
            l = line(278, "%1$s : Job step is not batch. However, machine_mode of machine is batch.", txt(m.name));
        } else if (c.eval && c.eval(req, m, *s, &result) == 0 && !result) {
            // Only a clean evaluation that yields false counts against the machine; an evaluation
            // error lets it go on to the next test.
            l = line(383, "%1$s : The requirements expression of the job step evaluates to FALSE.\n", txt(m.name));
        } else if (m.hasConfig && c.eval && (result = 1, c.eval(String("START"), m, *s, &result)) == 0 && !result) {
            // The condition sets result back to 1 before this second evaluation, since the first
            // may have written to it.
            l = line(384, "%1$s : The START expression of this machine evaluates to FALSE.", txt(m.name));
        } else if (gangOrBackfill(c) && EvalStartClassExpr(c, s->jobClass, &m) == 0) {
            l = line(511, "%1$s : The START_CLASS[%2$s] expression evaluates to FALSE on this machine.", txt(m.name),
                     txt(s->jobClass));
        } else if (NetworkTypeNamesOK(c, m, s) == 0) {
            l = line(595,
                     "%1$s : This machine does not support one of the adapter specifications requested by this job "
                     "step.\n",
                     txt(m.name));
        } else if ((us || ip) && MachineIsConnectedToFabric(c, m, fabric) != 1) {
            // Asked only when the step needs the switch, so that a step with other adapter
            // requests is not tied to a fabric.
            l = line(596, "%1$s : This machine is not connected to the switch using switch fabric number %2$d.\n",
                     txt(m.name), fabric);
        } else if (ip && MachineCanMeetNonUserSpaceSwitchRequirement(c, m, adapterReq, fabric) == 0) {
            l = line(597,
                     "%1$s : This machine can not meet the switch adapter requirement(s) of job step using switch "
                     "fabric number %2$d.\n",
                     txt(m.name), fabric);
        } else if (notSharedStep(s) && MachineHasActiveStepsAfterPreemption(c, s->jobClass, &m) == 1) {
            // Under the gang scheduler a result of 1 means that something is left after
            // preemption, hence the different wording.
            if (c.gang)
                l = line(601,
                         "%1$s : This job step has the specification \"node_usage = not_shared\". However, there is a "
                         "non-preemptable job step running on this machine.\n",
                         txt(m.name));
            else
                l = line(602,
                         "%1$s : This job step has the specification \"node_usage = not_shared\". However, there is "
                         "another job step running on this machine.\n",
                         txt(m.name));
        } else if (MachineHasNotSharedRunningTask(c, s->jobClass, &m) == 1) {
            if (c.gang)
                l = line(512,
                         "%1$s : A non-preemptable job step with the specification \"node_usage = not_shared\" is "
                         "running on this machine.",
                         txt(m.name));
            else
                l = line(
                    513,
                    "%1$s : A job step with the specification \"node_usage = not_shared\" is running on this machine.",
                    txt(m.name));
        }
        // An empty text means that no test failed. The mark keeps the machine out of pass 2.
        if (!l.empty()) {
            m.failed = true;
            L.basicFail.push_back(l);
        }
    }
    // Pass 2: node types. The bit sets are sized by the candidates received.
    const size_t nodes = s->nodes.size();
    // sets[j][k] is 1 when candidate k can serve node type j. The second index is the position
    // among the candidates, not the position in all.
    std::vector<std::vector<char>> sets(nodes, std::vector<char>(candidates.size(), 0));
    for (size_t k = 0; k < candidates.size(); ++k) {
        WqqMachInfo& m = c.all[candidates[k]];
        // A machine without a configuration is passed over without a line, so it appears in none
        // of the report's lists unless pass 1 rejected it.
        if (m.failed || !m.hasConfig) continue;
        for (size_t j = 0; j < nodes; ++j) {
            const int n = NodeInitiators(s->nodes[j]);
            // A negative limit means unlimited, as in computeInitiators.
            const int starters = m.maxStarters < 0 ? INT_MAX : m.maxStarters;
            const int configured = configuredOf(m, s->jobClass), available = availableOf(m, s->jobClass);
            String l;
            if (starters < n)
                l = line(514,
                         "%1$s : Machine max_starters = %2$d. Node Type %3$d needs %4$d initiator(s) to support %5$d "
                         "task(s).",
                         txt(m.name), m.maxStarters, (int)j, n, n);
            else if (configured < n)
                l = line(515,
                         "%1$s : Machine has %2$d configured initiator(s) of class \"%3$s\". Node Type %4$d needs %5$d "
                         "initiator(s) of this class.",
                         txt(m.name), configured, txt(s->jobClass), (int)j, n);
            else if (available < n)
                l = line(516,
                         "%1$s : Machine has %2$d available initiator(s) of class \"%3$s\". Node Type %4$d needs %5$d "
                         "initiator(s) of this class.",
                         txt(m.name), available, txt(s->jobClass), (int)j, n);
            else if (us && std::max(0, TaskCountUserSpaceWindows(c, m, adapterReq, fabric)) < n)
                l = line(603,
                         "%1$s : Can not meet the user space switch adapter requirement(s) using fabric number %2$d "
                         "for Node type %3$d. Insufficient adapter windows.\n",
                         txt(m.name), fabric, (int)j);
            else if (us && std::max(0, TaskCountUserSpaceMemory(c, m, adapterReq, fabric)) < n)
                l = line(604,
                         "%1$s : Can not meet the user space switch adapter requirement(s) using fabric number %2$d "
                         "for Node type %3$d. Insufficient adapter memory.\n",
                         txt(m.name), fabric, (int)j);
            // Runs only while no reason has been found, so each machine gives one line per node
            // type. The need is the amount per task times the initiators of the node: 2 per task
            // and 3 initiators want 6.
            for (size_t r = 0; l.empty() && r < machineReq.size(); ++r) {
                const WqqRequiredRes& q = machineReq[r];
                const WqqConsRes* have = findRes(m.resources, q.name);
                if (!have)
                    l = line(368, "%1$s : Consumable resource \"%2$s\" is not defined on this machine.", txt(m.name),
                             txt(q.name));
                else if (have->available < q.amount * n)
                    l = line(565,
                             "%1$s : Consumable resource limits of \"%2$s\" exceeded. Total = %3$s; Available = %4$s; "
                             "Required = (%5$s)*(%6$s).",
                             txt(m.name), txt(q.name), num(have->total).c_str(), num(have->available).c_str(),
                             std::to_string(n).c_str(), num(q.amount).c_str());
            }
            // Each machine that reaches this point either gets a line for the node type or a mark
            // in its set.
            if (!l.empty())
                L.unable[j].push_back(l);
            else
                sets[j][k] = 1;
        }
    }
    // Pass 3: assignment, node by node.
    bool tookAny = false;
    // Nodes are served in order, and a machine once given is not taken back. AnalyseStep has
    // sorted the nodes so that those with the most initiators per machine choose first, while the
    // larger machines are still free.
    for (size_t j = 0; j < nodes; ++j) {
        int available = 0;
        for (char b : sets[j]) available += b;
        const int needed = s->nodes[j].minimum;
        if (available < needed) {
            // Once a machine has been handed out the message speaks of the unassigned ones, since
            // the count no longer covers all that would fit.
            if (tookAny)
                L.other.push_back(
                    line(519, "The unassigned machine(s) can not meet the requirements of Node Type %1$d.\n", (int)j));
            else
                L.other.push_back(line(
                    520, "The machine(s) available for assignment can not meet the requirements of Node Type %1$d.\n",
                    (int)j));
            // A second line with the figures: the minimum of the node and the machines that are
            // still free and fit it.
            L.other.push_back(line(407,
                                   "Minimum machine instance(s) required: %1$d; Number of machine(s) meeting "
                                   "requirements: %2$d.\n",
                                   needed, available));
            return 0;
        }
        int taken = 0;
        for (size_t k = 0; k < sets[j].size() && taken < needed; ++k) {
            if (!sets[j][k]) continue;
            // The newline is part of the stored text because listed() adds none.
            L.assignable[j].push_back(String((std::string(c.all[candidates[k]].name.c_str()) + "\n").c_str()));
            // A machine serves one node type in this trial, so it is withdrawn from the sets of
            // the nodes still to come.
            for (size_t later = j + 1; later < nodes; ++later) sets[later][k] = 0;
            ++taken;
            tookAny = true;
        }
    }
    return 1;
}

namespace {

bool switchOrMultilink(const WqqCluster& c, const _wqq_step* s) {
    return StepHasSwitchRequirement(c, s) || StepHasMultilinkRequirement(c, s);
}

// Includes the range check, so callers can pass any fabric number, even before the lists are
// built.
bool fabricHasMachines(const WqqCluster& c, int f) {
    return f >= 0 && (size_t)f < c.fabricHostlist.size() && !c.fabricHostlist[f].empty();
}

}  // namespace

// Chooses the fabrics that a failure report covers. A step without switch or multilink requests
// uses fabric 0 as its line store and gets just that one; other steps get each fabric with
// host-list machines, or at most fabric 0 when zeroOnly is set.
std::vector<int> WqqShownFabrics(const WqqCluster& c, const _wqq_step* s, bool zeroOnly) {
    std::vector<int> out;
    const bool sw = switchOrMultilink(c, s);
    const int last = sw && !zeroOnly ? std::max(1, c.fabricCount) : 1;
    for (int f = 0; f < last; ++f) {
        if (f > 0 && !fabricHasMachines(c, f)) continue;
        if (f == 0 && sw && !fabricHasMachines(c, 0)) continue;
        out.push_back(f);
    }
    return out;
}

// The fabric number is mentioned only if it tells the reader something: the step uses the switch
// and there is more than one fabric.
void Print_WQQDS_FabricTitle(const WqqCluster& c, const _wqq_step* s, int f) {
    NewLine();
    if (switchOrMultilink(c, s) && c.fabricCount > 1) {
        if (c.hostGiven)
            say(527, "Status of machines in host list connected to switch fabric number %1$d:\n", f);
        else
            say(399, "Status of machines connected to switch fabric number %1$d:\n", f);
    } else if (c.hostGiven) {
        say(528, "Status of machines in specified host list:\n");
    } else {
        say(529, "Status of machines in the Waveqor cluster:\n");
    }
}

namespace {

// The node numbers are positions after the sort in AnalyseStep, the same numbering as in the
// stored lines.
void nodePart(const _wqq_step* s) {
    for (size_t j = 0; j < s->nodes.size(); ++j) {
        NewLine();
        say(294, "Requirements of Node Type %1$d :\n", (int)j);
        NewLine();
        say(295, "   Minimum Instance(s) : %1$d\n", s->nodes[j].minimum);
        say(296, "   Number of Initiator(s)/Task(s) : %1$d\n", NodeInitiators(s->nodes[j]));
    }
}

// Prints the lines one fabric has collected in the order of the passes: machines that failed pass
// 1, then those unfit for a node type, then those assigned, then the closing reason. Empty groups
// get no heading.
void nonBlockingBody(int f) {
    const WqqAnalysisLines& L = wqq_analysis_lines(f);
    if (!L.basicFail.empty()) {
        NewLine();
        if (L.basicFail.size() == 1)
            say(302, "The following machine is unable to meet the Basic Requirements.\n");
        else
            say(303, "The following machines are unable to meet the Basic Requirements.\n");
        NewLine();
        for (const String& l : L.basicFail) listed(l);
    }
    for (size_t j = 0; j < L.unable.size(); ++j) {
        if (L.unable[j].empty()) continue;
        NewLine();
        if (L.unable[j].size() == 1)
            say(530, "The following machine is unable to meet the requirements of Node Type %1$d.\n", (int)j);
        else
            say(531, "The following machines are unable to meet the requirements of Node Type %1$d.\n", (int)j);
        NewLine();
        for (const String& l : L.unable[j]) listed(l);
    }
    for (size_t j = 0; j < L.assignable.size(); ++j) {
        if (L.assignable[j].empty()) continue;
        NewLine();
        say(406, "The following machine(s) can be assigned to Node Type %1$d.\n", (int)j);
        NewLine();
        for (const String& l : L.assignable[j]) listed(l);
    }
    if (!L.other.empty()) {
        NewLine();
        for (const String& l : L.other) {
            // The format below adds the newline, so the one stored by line() is taken off.
            std::string t = l.c_str();
            if (!t.empty() && t.back() == '\n') t.pop_back();
            dprintfx(kCmdMsg, 15, 6, "%1$s\n", t.c_str());
        }
    }
}

// Prints the banner and the node requirements once, then the machine status of each fabric that
// was tried.
void nonBlockingFail(const WqqCluster& c, const _wqq_step* s, bool zeroOnly) {
    NewLine();
    Print_WQQDS_Banner(c, s, false);
    nodePart(s);
    for (int f : WqqShownFabrics(c, s, zeroOnly)) {
        Print_WQQDS_FabricTitle(c, s, f);
        nonBlockingBody(f);
    }
}

}  // namespace

void Print_WQQDS_NonBlockingFailReport(const WqqCluster& c, const _wqq_step* s) {
    nonBlockingFail(c, s, false);
}

// For steps that may use fabric 0 alone. The other fabrics were not tried and hold no lines, so
// they are left out of the report.
void Print_WQQDS_NonBlockingFabricZeroFailReport(const WqqCluster& c, const _wqq_step* s) {
    nonBlockingFail(c, s, true);
}

// Takes the place of Print_WQQDS_FabricTitle when a striped step fails. The fabric at fault is
// named only where there are two or more.
void Print_WQQDS_StripedPreface(const WqqCluster& c, int f) {
    NewLine();
    if (c.fabricCount >= 2) {
        if (c.hostGiven)
            say(675,
                "Job step has \"striped\" switch adapter requirements. However, machines in host list connected to "
                "switch fabric number %1$d can not meet these requirements.\n",
                f);
        else
            say(676,
                "Job step has \"striped\" switch adapter requirements. However, machines connected to switch fabric "
                "number %1$d can not meet these requirements.\n",
                f);
        NewLine();
        if (c.hostGiven)
            say(527, "Status of machines in host list connected to switch fabric number %1$d:\n", f);
        else
            say(399, "Status of machines connected to switch fabric number %1$d:\n", f);
    } else if (c.hostGiven) {
        say(528, "Status of machines in specified host list:\n");
    } else {
        say(529, "Status of machines in the Waveqor cluster:\n");
    }
}

// Shows the one fabric that failed. stripedPass cleared the store before its trials, so these
// lines belong to the striped requirement and not to the trial that succeeded before.
void Print_WQQDS_StripedNonBlockingFailReport(const WqqCluster& c, const _wqq_step* s, int fabric) {
    NewLine();
    Print_WQQDS_Banner(c, s, false);
    nodePart(s);
    Print_WQQDS_StripedPreface(c, fabric);
    nonBlockingBody(fabric);
}

// A complete report with its own banner, for a fabric on which no machine could be tried and for
// which no lines exist.
void Show_No_Connection_To_Fabric(const WqqCluster& c, const _wqq_step* s, int fabric) {
    Print_WQQDS_SimpleBanner(s);
    if (c.hostGiven)
        say(677,
            "Job step has \"striped\" switch adapter requirements. However, the machines in host list are not "
            "connected to switch fabric number %1$d.\n",
            fabric);
    else
        say(678,
            "Job step has \"striped\" switch adapter requirements. However, the machines in the Waveqor cluster are "
            "not connected to switch fabric number %1$d.\n",
            fabric);
}

// ---- the driver for one step ------------------------------------------------

namespace {

// The result of a pseudo-assignment on one fabric; -1 also when the
// blocking records cannot be built.
int assignOn(WqqCluster& c, _wqq_step* s, int fabric, const std::vector<WqqRequiredRes>& nodeReq,
             const std::vector<WqqRequiredRes>& machineReq, const std::vector<int>& candidates,
             const WqqReqSwAdapter* req) {
    if (isBlocking(s)) {
        // The records are built afresh for each trial, so no fabric starts from what an earlier
        // one left in them.
        if (CreateBlockingRecords(c, s) < 0) return -1;
        // The two functions take the requirement lists in opposite order: machine before node
        // here, node before machine below. Both lists have the same type, so the compiler would
        // not notice a swap.
        return PseudoAssignBlockingStep(c, s, fabric, machineReq, nodeReq, &candidates, req);
    }
    return PseudoAssignNonBlockingStep(c, s, fabric, nodeReq, machineReq, candidates, req);
}

void failReport(const WqqCluster& c, const _wqq_step* s) {
    if (isBlocking(s))
        Print_WQQDS_BlockingFailReport(c, s);
    else
        Print_WQQDS_NonBlockingFailReport(c, s);
}

// A striped requirement in a cluster of aggregate adapters is met on
// every fabric, or the first fabric that cannot is reported.
void stripedPass(WqqCluster& c, _wqq_step* s, const WqqReqSwAdapterInfo& info,
                 const std::vector<WqqRequiredRes>& nodeReq, const std::vector<WqqRequiredRes>& machineReq) {
    WqqReqSwAdapter req;
    ComputeStripedAdapterRequirements(info, req);
    // The successful trial in AnalyseStep has filled the store; without the reset its lines would
    // be mixed with those of the striped trials.
    Set_WQQDS_MessageBuffers(c, s);
    // F is the number of fabrics from the live picture and S the number that are configured. A
    // striped step needs both views to agree before the fabrics are tried.
    const int F = c.fabricCount, S = (int)c.staticConnectivity.size();
    if (S < F) {
        ShowErrorDiag(s);
        return;
    }
    if (F < S) {
        // Looks for a configured fabric beyond the live ones; the step needs it and no machine can
        // reach it.
        for (int f = F; f < S; ++f)
            if (c.staticConnectivity[f] == 1) {
                Show_No_Connection_To_Fabric(c, s, f);
                return;
            }
        ShowErrorDiag(s);
        return;
    }
    // Each fabric has to take the step by itself, and the first one that cannot ends the pass with
    // its own report.
    for (int j = 0; j < F; ++j) {
        if (fabricHasMachines(c, j)) {
            const int rc = assignOn(c, s, j, nodeReq, machineReq, c.fabricHostlist[j], &req);
            if (rc < 0) {
                ShowErrorDiag(s);
                return;
            }
            if (rc == 0) {
                if (isBlocking(s))
                    Print_WQQDS_StripedBlockingFailReport(c, s, j);
                else
                    Print_WQQDS_StripedNonBlockingFailReport(c, s, j);
                return;
            }
        } else if (c.staticConnectivity[j]) {
            Show_No_Connection_To_Fabric(c, s, j);
            return;
        }
    }
    Print_WQQDS_BasicSuccessReport(c, s);
}

}  // namespace

// Finds out why one waiting step does not run and prints a single conclusion. It sorts out states
// that need no analysis, prepares the requirements, runs the checks in order, and if none of them
// objects tries a pseudo-assignment fabric by fabric. The host list, the initiator counts and the
// adapter picture have to be ready. It changes c and reorders the nodes of the step.
void AnalyseStep(WqqCluster& c, _wqq_step* s, long long now, bool listing) {
    if (!s) return;
    // Stored for the reservation tests, which compare it with the start and end times of
    // reservations.
    c.now = now;
    if (listing) DisplayStepLong(4, s, WQQ_ANALYSIS);
    // States 0, 18 and 19 are the waiting ones; 18 is answered below by its hold time.
    if (s->state != 0 && s->state != 18 && s->state != 19) {
        ShowNonWaitingDiag(s);
        return;
    }
    if (s->state == 18) {
        ShowDeferredDiag(s, now);
        return;
    }
    // Only a warning: the analysis goes on, although an external scheduler may follow other rules.
    if (c.api) {
        NewLine();
        say(680,
            "The configuration keyword SCHEDULER_TYPE is set to API. wqq -s analysis may not be able to provide valid "
            "diagnostic information when an External Scheduler is used.\n");
        NewLine();
    }
    // Kept in the cluster object, so the value of the previous step has to be cleared.
    c.stepUsSxa0OrFlSingle = false;
    if (s->qSysprio < c.sysprioThreshold) {
        Print_WQQDS_SimpleBanner(s);
        say(633,
            "The job step can not be run because its q_sysprio value is below %1$d, the threshold specified by the "
            "SYSPRIO_THRESHOLD_TO_IGNORE_STEP keyword.\n",
            c.sysprioThreshold);
        return;
    }
    // Builds the lists the first time, or again when the number of fabrics has changed.
    if (c.fabricHostlist.size() != (size_t)c.fabricCount) c.buildFabricHostlists();
    const bool switchReq = StepHasSwitchRequirement(c, s);
    const bool multilinkReq = StepHasMultilinkRequirement(c, s);
    if (!c.hasAggregateAdapter) c.stepUsSxa0OrFlSingle = StepHas_sxa0_or_fl_single_Requirement(s);
    // Some switch names are accepted without any fabric, so a step can get here asking for
    // adapters that the cluster does not have.
    if ((switchReq || multilinkReq) && c.fabricCount == 0) {
        Print_WQQDS_Banner(c, s, false);
        NewLine();
        say(398,
            "Job step has switch adapter requirements. However, switch adapters are not defined on any target "
            "machines.\n");
        return;
    }
    // Puts the nodes with the most initiators per machine first: 1, 4, 4 becomes 4, 4, 1, with the
    // two equal ones in their old order. The pseudo-assignment serves nodes in this order, and the
    // requirement functions read nodes[0], so the sort has to come before them.
    if (s->nodes.size() > 1)
        std::stable_sort(s->nodes.begin(), s->nodes.end(),
                         [](const _wqq_node& a, const _wqq_node& b) { return NodeInitiators(a) > NodeInitiators(b); });
    Set_WQQDS_MessageBuffers(c, s);

    std::vector<WqqRequiredRes> nodeReq, floatingReq, machineReq;
    CreateNodeConsResRequirements(c, s, nodeReq);
    CreateTaskConsResRequirements(c, s, floatingReq, machineReq);
    for (auto it = machineReq.begin(); it != machineReq.end();) {
        // A resource the node asks as a whole is not asked per task as well.
        bool atNode = false;
        for (const WqqRequiredRes& n : nodeReq) atNode = atNode || n.name == it->name;
        // erase returns the next position, so the iterator moves on by one only when nothing was
        // removed.
        it = atNode ? machineReq.erase(it) : it + 1;
    }
    for (auto it = floatingReq.begin(); it != floatingReq.end();) {
        bool atNode = false;
        for (const WqqRequiredRes& n : nodeReq) atNode = atNode || n.name == it->name;
        it = atNode ? floatingReq.erase(it) : it + 1;
    }
    // Fills the figures that the machine resource check in the list below reads.
    c.totalHostListResources();
    // Worked out once, after the sort, because a blocking step may take it from the first node.
    const int minimum = MinRequiredInitiators(s);
    // The checks in their order; the first that finds a reason ends the
    // analysis of the step.
    std::vector<std::function<int()>> checks = {
        [&] { return GlobalNodeResRequirementCheck(c, s, nodeReq); },
        [&] { return FloatingResRequirementCheck(c, s, floatingReq, minimum); },
        [&] { return ExecDirectoryCheck(c, s); },
        [&] { return ImageSizeCheck(c, s); },
        [&] { return BasicReservationCheck(c, s); },
        [&] { return BasicReservationCheck2(c, s); },
        [&] { return BasicMachineResRequirementCheck(c, s, machineReq, minimum); },
        [&] { return AdapterRequirementCheck1(c, s); },
        [&] { return AdapterRequirementCheck2(c, s); },
        [&] { return switchReq ? AdapterRequirementCheck3(c, s) : 0; },
        [&] { return ClassGroupUserCheck(c, s); },
        [&] { return NegotiatorFlagCheck(c, s); },
        [&] { return StartExprCheck(c, s); },
        [&] { return gangOrBackfill(c) ? MaxTotalTasksChecks(c, s) : 0; },
        [&] { return gangOrBackfill(c) ? StartClassCheck(c, s) : 0; },
        [&] { return SerialStepRequirementCheck(c, s); },
        [&] { return MachineAvailabilityCheck(c, s); },
        [&] { return CheckMachineForRXGLimit(c, s); },
    };
    // A check returning 1 has already printed its reason, so nothing more is said. A negative
    // result ends the analysis as well, with the general message, since later checks might
    // mislead.
    for (const auto& k : checks) {
        int rc = k();
        if (rc == 1) return;
        if (rc < 0) {
            ShowErrorDiag(s);
            return;
        }
    }
    // Made before any trial so that a step whose blocking records cannot be built is reported at
    // once.
    if (isBlocking(s) && CreateBlockingRecords(c, s) < 0) {
        ShowErrorDiag(s);
        return;
    }
    // Without switch requests fabrics do not matter: the whole host list is tried in one go, with
    // the lines stored under fabric 0 and no adapter requirement.
    if (!switchReq && !multilinkReq) {
        const int rc = assignOn(c, s, 0, nodeReq, machineReq, c.hostlist, nullptr);
        if (rc == 1)
            Print_WQQDS_BasicSuccessReport(c, s);
        else if (rc < 0)
            ShowErrorDiag(s);
        else
            failReport(c, s);
        return;
    }
    WqqReqSwAdapterInfo info;
    if (ComputeSwitchRequirements(c, s, info) < 0) {
        ShowErrorDiag(s);
        return;
    }
    // Decides whether a success on one fabric is enough or only the first half of the test.
    const bool striped = StepHasStripedAdapterReq(info);
    WqqReqSwAdapter req;
    ComputeNonStripedAdapterRequirements(info, req);
    // Tries the fabrics in order, and the first that can take the step settles the question.
    // Fabrics without host-list machines are skipped. The end test stands inside the loop so that
    // a failure of all fabrics gives one report covering them.
    for (int f = 0;; ++f) {
        if (f >= c.fabricCount) {
            failReport(c, s);
            return;
        }
        if (fabricHasMachines(c, f)) {
            const int rc = assignOn(c, s, f, nodeReq, machineReq, c.fabricHostlist[f], &req);
            if (rc < 0) {
                ShowErrorDiag(s);
                return;
            }
            if (rc == 1) {
                // The trial that succeeded treated the striped requests as ordinary ones. With
                // aggregates they must also be met on each fabric, which stripedPass goes on to
                // test and report.
                if (striped && c.hasAggregateAdapter)
                    stripedPass(c, s, info, nodeReq, machineReq);
                else
                    Print_WQQDS_BasicSuccessReport(c, s);
                return;
            }
        }
        // Such a step can use fabric 0 only, so once that has failed the other fabrics are not
        // tried and the report is limited to it.
        if (f == 0 && c.stepUsSxa0OrFlSingle) {
            if (isBlocking(s))
                Print_WQQDS_BlockingFabricZeroFailReport(c, s);
            else
                Print_WQQDS_NonBlockingFabricZeroFailReport(c, s);
            return;
        }
    }
}
