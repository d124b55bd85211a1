// wqq -s for a step placed in blocks: every machine of the cluster is judged
// once (how many tasks of the step its free initiators could take), then the
// blocks are dealt out over the analysed machines as the scheduler would,
// and the report tells which machines hold blocks, some tasks or none.
#include <algorithm>
#include <climits>
#include <cstdlib>
#include <string>

#include "WqqAnalysis.h"
#include "WqqListing.h"
#include "common/CmdFrame.h"
#include "common/CmdText.h"
#include "log/Debug.h"

namespace {

// The pointer belongs to the String passed in, so that String must outlive its use; a formatted
// message needs the plain text rather than the object.
const char* txt(const String& s) {
    return s.c_str();
}

// A stored line of a message list, with a newline when its text has none.
template <class... A>
String line(int number, const char* text, A... args) {
    // The text is composed into a buffer instead of printed, because the report comes later, after
    // the machines have been sorted into their lists. Some of the message texts lack a final
    // newline, and the check below evens that out.
    String buf;
    dprintfToBuf(buf, kCmdMsg, 14, number, text, args...);
    std::string t = buf.c_str();
    if (t.empty() || t.back() != '\n') t += '\n';
    return String(t.c_str());
}

// Prints at once, unlike line(), and adds no newline, so the text passed in has to end with its
// own.
template <class... A>
void say(int number, const char* text, A... args) {
    dprintfx(kCmdMsg, 14, number, text, args...);
}

// Prints one stored line, indented by three blanks. The line is passed as an argument of "%1$s"
// and not as the format, so a percent sign in a machine name or an expression is printed as it
// stands.
void listed(const String& l) {
    dprintfx(D_ALWAYS | D_NOHEADER, "   ");
    dprintfx(kCmdMsg, 14, 401, "%1$s", l.c_str());
}

// The position matters: judge() returns the index plus one as the reason (Down is 1, Flush is 5)
// and reasonLine() subtracts one to get the text back. A state added or moved here shifts the
// codes, and 6 is already taken by the missing initiator.
const char* const kStates[] = {"Down", "Drain", "Busy", "Suspend", "Flush"};

// Free initiators of the class on the machine, taken from the first entry with that name. A class
// the machine does not list and a negative count both give 0, so callers can use the result
// directly as a task count.
int availableOf(const WqqMachInfo& m, const String& cls) {
    for (const WqqMachClass& k : m.classes)
        if (k.name == cls) return k.available > 0 ? k.available : 0;
    return 0;
}

// The step's requirement text with a clause naming one machine made true,
// so that the rest is judged on every machine.
String requirementText(const _wqq_step* s) {
    // A step without nodes or without a requirement text gets an expression that is true
    // everywhere, so it rejects no machine. Just the first node's requirement is looked at.
    String req = s->nodes.empty() || s->nodes[0].requirements.empty() ? String("( 1 == 1 )") : s->nodes[0].requirements;
    String modified;
    if (ModifyMachineRequirement(req, modified)) req = modified;
    return req;
}

// False only when the expression evaluates, and to false; an error passes.
bool evaluatesFalse(const WqqCluster& c, const String& text, const WqqMachInfo& m, const _wqq_step* s) {
    // Without an evaluation hook no machine is rejected on account of an expression.
    if (!c.eval) return false;
    int result = 1;
    // Both parts are needed: a text that does not parse or fails to evaluate returns a negative
    // code, and the machine then counts as passing instead of being reported with a false
    // expression.
    return c.eval(text, m, *s, &result) == 0 && !result;
}

// Returns 0 for an eligible machine, else the code of the first test that fails, which
// reasonLine() turns into text. The order of the tests therefore decides which reason the user
// sees when several apply. Codes 7, 8, 13, 16, 20 and 22 do not come from here;
// PseudoAssignBlockingStep sets them once the fabric and the resource requirements are known.
int judge(const WqqCluster& c, const WqqMachInfo& m, const _wqq_step* s, const String& req) {
    for (int k = 0; k < 5; ++k)
        if (m.state == String(kStates[k])) return k + 1;
    String text;
    // The text a failed reservation test produces is dropped here, since a record keeps the number
    // alone; reasonLine() runs the same test again to obtain it.
    if (MachinesReservationTest1(c, m, s, text) == 0) return 23;
    if (MachinesReservationTest2(c, m, s, text) == 0) return 24;
    if (MachinesReservationTest3(c, m, s, text) == 0) return 25;
    if (NetworkTypeNamesOK(c, m, s) == 0) return 19;
    // Both figures are in KB. An executable exactly as large as the free space still passes.
    if (s->execSize > m.disk) return 17;
    if (ImageSizeRequirementIsOK(c, &m, s) == 0) return 18;
    if (evaluatesFalse(c, req, m, s)) return 9;
    // START is evaluated just for machines whose configuration is known; the others skip this
    // test.
    if (m.hasConfig && evaluatesFalse(c, String("START"), m, s)) return 10;
    std::vector<std::pair<String, int>> pairs;
    // START_CLASS counts under the gang or backfill scheduler, and then just for a class that has
    // such pairs. The pairs themselves are not used here: the call tells whether there are some,
    // and EvalStartClassExpr does the judging.
    if ((c.gang || c.backfill) && c.startClass && c.startClass(s->jobClass, pairs) &&
        EvalStartClassExpr(c, s->jobClass, &m) == 0)
        return 14;
    if (MachineHasNotSharedRunningTask(c, s->jobClass, &m) == 1) return 15;
    // A step that wants the node for itself is also kept off by steps that would still run there
    // after preemption. The test before this one covers the reverse case, a running step that does
    // not share.
    if ((s->nodeUsage == 2 || s->nodeUsage == 3) && MachineHasActiveStepsAfterPreemption(c, s->jobClass, &m) == 1)
        return 21;
    // A machine without configuration gets a mode that matches neither comparison below, so it is
    // rejected for neither batch nor interactive steps.
    const String mode = m.hasConfig ? m.machineMode : String("unknown");
    if (s->interactive && mode == String("batch")) return 12;
    if (!s->interactive && mode == String("interactive")) return 11;
    // Tested last, so a missing initiator is reported when nothing else stands in the way. It also
    // guarantees that a machine judged 0 has a capacity of at least 1.
    if (availableOf(m, s->jobClass) == 0) return 6;
    return 0;
}

// Tasks the machine's free consumable resources hold, each task taking
// what the step asks per task.
long long tasksByResources(const WqqMachInfo& m, const std::vector<WqqRequiredRes>& req) {
    // Starts at the largest value and is lowered by each requirement, so the scarcest resource
    // decides. With no requirement that takes an amount the result stays LLONG_MAX, which the
    // caller cuts down to its own count.
    long long tasks = LLONG_MAX;
    for (const WqqRequiredRes& r : req) {
        const WqqConsRes* have = nullptr;
        // The scan does not stop at a match, so with duplicate names the last entry counts.
        for (const WqqConsRes& e : m.resources)
            if (e.name == r.name) have = &e;
        // A resource the machine does not have, or has none left of, rules out every task. This
        // comes before the test of the amount, so it holds for a requirement of amount 0 too.
        if (!have || have->available <= 0) return 0;
        // Skipped to avoid dividing by zero; such a requirement sets no limit once the resource is
        // there.
        if (r.amount <= 0) continue;
        long double n = have->available / r.amount;
        // The fraction is cut off: 10 units free at 3 per task hold 3 tasks. A quotient too large
        // for long long is replaced before the cast, because converting it would be undefined.
        tasks = std::min(tasks, n >= (long double)LLONG_MAX ? LLONG_MAX : (long long)n);
    }
    return tasks;
}

// Turns the record's reason code into the line shown for a machine that takes no task. The codes
// come from judge() and from the fail() calls in PseudoAssignBlockingStep, so a new code there
// needs a case here or it is reported as a missing initiator.
String reasonLine(const WqqCluster& c, const WqqMachInfo& m, const WqqMachBlocking& b, const _wqq_step* s, int fabric) {
    const char* n = txt(m.name);
    String text;
    switch (b.reason) {
        case 1:
        case 2:
        case 3:
        case 4:
        case 5:
            return line(379, "%1$s : The state of Waveq_startd daemon is \"%2$s\".\n", n, kStates[b.reason - 1]);
        case 7:
            return line(381, "%1$s : The number of available user space adapter windows is insufficient.\n", n);
        case 8:
            return line(382, "%1$s : The amount of available consumable resources is insufficient.\n", n);
        case 9:
            return line(383, "%1$s : The requirements expression of the job step evaluates to FALSE.\n", n);
        case 10:
            return line(384, "%1$s : The START expression of this machine evaluates to FALSE.", n);
        case 11:
            return line(385,
                        "%1$s : Machine is configured to run only interactive jobs and can not run a batch job step.\n",
                        n);
        case 12:
            return line(
                386, "%1$s : Machine is configured to run only batch jobs and can not run a non-batch job step.\n", n);
        case 13:
            // The 64 is written out here and has to agree with the bound MachineAtRXGLimit
            // applies.
            return line(447,
                        "%1$s : The maximum number of steps (%2$d) that can be running when consumable resources are "
                        "enforced has been exceeded.",
                        n, 64);
        case 14:
            return line(511, "%1$s : The START_CLASS[%2$s] expression evaluates to FALSE on this machine.", n,
                        txt(b.jobClass));
        case 15:
            // Under the gang scheduler a step the class may preempt does not count as an obstacle,
            // so the wording speaks of a non-preemptable step.
            if (c.gang)
                return line(512,
                            "%1$s : A non-preemptable job step with the specification \"node_usage = not_shared\" is "
                            "running on this machine.",
                            n);
            return line(
                513, "%1$s : A job step with the specification \"node_usage = not_shared\" is running on this machine.",
                n);
        case 16:
            return line(555,
                        "%1$s : Machine has no adapter connected to the switch. Job step has switch adapter "
                        "requirements.\n",
                        n);
        case 17:
            // The formatted sizes are temporaries; they live until the whole call has returned,
            // which is long enough for line() to copy their text.
            return line(582,
                        "%1$s : The free disk space of Waveqor \"execute\" directory (%2$s) is less than the size of "
                        "the executable of this job step (%3$s).\n",
                        n, cmdtext::fmt("= %lld KB", m.disk).c_str(), cmdtext::fmt("= %lld KB", s->execSize).c_str());
        case 18:
            return line(593,
                        "%1$s : This machine can not meet the \"image_size\" requirement (%2$s) of this job step.\n", n,
                        cmdtext::fmt("%lld KB", s->imageSize).c_str());
        case 19:
            return line(599, "%1$s : This machine can not meet one or more adapter requirement(s) of this job step.\n",
                        n);
        case 20:
            return line(597,
                        "%1$s : This machine can not meet the switch adapter requirement(s) of job step using switch "
                        "fabric number %2$d.\n",
                        n, fabric);
        case 21:
            if (c.gang)
                return line(
                    601,
                    "%1$s : This job step has the specification \"node_usage = not_shared\". However, there is a "
                    "non-preemptable job step running on this machine.\n",
                    n);
            return line(602,
                        "%1$s : This job step has the specification \"node_usage = not_shared\". However, there is "
                        "another job step running on this machine.\n",
                        n);
        case 22:
            return line(605, "%1$s : The amount of available user space adapter memory is insufficient.\n", n);
        case 23:
        case 24:
        case 25: {
            // Run again: the reservation may have changed since the judging.
            auto test = b.reason == 23   ? MachinesReservationTest1
                        : b.reason == 24 ? MachinesReservationTest2
                                         : MachinesReservationTest3;
            if (test(c, m, s, text) == 0) {
                std::string t = text.c_str();
                if (t.empty() || t.back() != '\n') t += '\n';
                return String(t.c_str());
            }
            // Reached when the repeated test passes this time and so leaves no text. Code 25
            // stands for a waiting reservation, 23 and 24 share the wording for an active one.
            if (b.reason == 25)
                return line(636,
                            "%1$s : Machine has a waiting reservation that is not compatible with this job step.\n", n);
            return line(635, "%1$s : Machine has an active reservation that is not compatible with this job step.\n",
                        n);
        }
        // Code 6 has no case of its own and ends up here.
        default:
            return line(380, "%1$s : No initiator of job class \"%2$s\" is available.\n", n, txt(b.jobClass));
    }
}

// The block size: -1 for UNLIMITED, 0 when the text names none.
int blockSize(const _wqq_step* s) {
    if (s->blocking == String("UNLIMITED")) return -1;
    const char* t = s->blocking.c_str();
    char* end = nullptr;
    long v = std::strtol(t, &end, 10);
    // The whole text must be a number of at least 1: "8" gives 8, while an empty text, "8x", "0"
    // and "-3" give 0, which PseudoAssignBlockingStep answers with -1.
    if (end == t || *end != '\0' || v < 1 || v > INT_MAX) return 0;
    return (int)v;
}

// The task total is the maximum of the first node. A step without nodes gives 0, which makes the
// assignment return -1.
int totalTasks(const _wqq_step* s) {
    return s->nodes.empty() ? 0 : s->nodes[0].maximum;
}

}  // namespace

// One list shared by the whole process: CreateBlockingRecords fills it for a step,
// PseudoAssignBlockingStep reads it and marks further failures in it. Entry i belongs to machine i
// of the cluster, so the records have to be built from the same cluster before blocks are
// assigned.
std::vector<WqqMachBlocking>& wqq_blocking_records() {
    static std::vector<WqqMachBlocking> records;
    return records;
}

int CreateBlockingRecords(WqqCluster& c, const _wqq_step* s) {
    std::vector<WqqMachBlocking>& records = wqq_blocking_records();
    // Emptied before the checks, so that a failed call leaves no records of an earlier step
    // behind; an assignment over a non-empty list then finds its indices out of range and returns
    // -1.
    records.clear();
    if (!s || c.all.empty() || s->jobClass.empty()) return -1;
    const String req = requirementText(s);
    records.reserve(c.all.size());
    // Every machine gets a record, eligible or not and on the host list or not. Leaving one out
    // would shift the entries against the machine indices.
    for (const WqqMachInfo& m : c.all) {
        WqqMachBlocking b;
        b.jobClass = s->jobClass;
        b.reason = judge(c, m, s, req);
        if (b.reason == 0) {
            b.eligible = 1;
            b.capacity = availableOf(m, s->jobClass);
        }
        records.push_back(b);
    }
    // The host list holds indices into the cluster's machines, so its
    // machines share these records.
    for (int i : c.hostlist)
        if (i < 0 || (size_t)i >= records.size()) return -1;
    return 0;
}

// First works out how many tasks each candidate can take, as the smallest of its limits, then
// tests whether the blocks and the remainder fit, and files every candidate under block, someTask
// or noTask of the fabric's lines. The lines are appended, so Set_WQQDS_MessageBuffers must have
// made fresh lists beforehand.
int PseudoAssignBlockingStep(WqqCluster& c, _wqq_step* s, int fabric, const std::vector<WqqRequiredRes>& machineReq,
                             const std::vector<WqqRequiredRes>& nodeReq, const std::vector<int>* candidates,
                             const WqqReqSwAdapter* adapterReq) {
    if (!s || s->blocking.empty() || s->blocking == String("UNSPECIFIED")) return -1;
    const int B = blockSize(s);
    if (B == 0) return -1;
    const int T = totalTasks(s);
    if (T < 1) return -1;
    const std::vector<int>& list = candidates ? *candidates : c.hostlist;
    // No candidates is an ordinary "not placed", not an error, and leaves no lines.
    if (list.empty()) return 0;
    std::vector<WqqMachBlocking>& records = wqq_blocking_records();
    WqqAnalysisLines& L = wqq_analysis_lines(fabric);
    // f[6] is the sum of the user-space windows per task and f[7] marks an IP switch requirement.
    // Both can hold together, and then the machine has to pass both sets of tests.
    const bool us = adapterReq && adapterReq->f[6] > 0;
    const bool ip = adapterReq && adapterReq->f[7] == 1;
    std::vector<int> cap;
    for (int i : list) {
        if (i < 0 || (size_t)i >= records.size() || (size_t)i >= c.all.size()) return -1;
        WqqMachBlocking& b = records[i];
        const WqqMachInfo& m = c.all[i];
        // The reason goes into the shared record because reasonLine() reads it there when the
        // lists are built. The returned 0 becomes the machine's task count, which skips the
        // remaining tests and so keeps the first failure as the reason.
        auto fail = [&](int reason) {
            b.eligible = 0;
            b.reason = reason;
            return 0;
        };
        int n = b.eligible && b.capacity > 0 ? b.capacity : 0;
        if (n > 0 && MachineAtRXGLimit(c, m)) n = fail(13);
        // The connection is tested before adapters are looked at, so a machine off the fabric is
        // reported as unconnected and not as short of windows.
        if (n > 0 && (us || ip)) {
            const int connected = MachineIsConnectedToFabric(c, m, fabric);
            if (connected < 0) return -1;
            if (connected == 0) n = fail(16);
        }
        if (n > 0 && ip) {
            const int meets = MachineCanMeetNonUserSpaceSwitchRequirement(c, m, adapterReq, fabric);
            if (meets < 0) return -1;
            if (meets == 0) n = fail(20);
        }
        // Windows and memory each limit the count. With 8 free initiators, windows for 6 tasks and
        // memory for 4, the machine takes 4.
        if (n > 0 && us) {
            const int windows = TaskCountUserSpaceWindows(c, m, adapterReq, fabric);
            if (windows < 1)
                n = fail(7);
            else
                n = std::min(n, windows);
            if (n > 0) {
                const int memory = TaskCountUserSpaceMemory(c, m, adapterReq, fabric);
                if (memory < 1)
                    n = fail(22);
                else
                    n = std::min(n, memory);
            }
        }
        String text;
        // Node requirements are met or not as a whole and do not scale with the number of tasks. A
        // result of -1, a requirement without name or amount, does not reject the machine.
        if (n > 0 && !nodeReq.empty() && MachineNodeResRequirementCheck(m, nodeReq, text) == 1) n = fail(8);
        if (n > 0 && !machineReq.empty()) {
            long long tasks = tasksByResources(m, machineReq);
            if (tasks < 1)
                n = fail(8);
            else
                n = (int)std::min<long long>(n, std::min<long long>(tasks, INT_MAX));
        }
        // Machines that take nothing are entered with 0 as well, so cap[k] always belongs to
        // list[k].
        cap.push_back(n);
    }
    const size_t count = cap.size();
    auto name = [&](size_t k) { return txt(c.all[list[k]].name); };
    // UNLIMITED: tasks may be spread freely, so the sum of the counts decides. Ten tasks fit on
    // machines that take 6, 0 and 5. The sum is a long long because many int counts could overflow
    // an int.
    if (B < 0) {
        long long sum = 0;
        for (int n : cap) sum += n;
        for (size_t k = 0; k < count; ++k)
            if (cap[k] > 0) L.someTask.push_back(line(377, "%1$s : Number of task(s) = %2$d\n", name(k), cap[k]));
        for (size_t k = 0; k < count; ++k)
            if (cap[k] < 1) L.noTask.push_back(reasonLine(c, c.all[list[k]], records[list[k]], s, fabric));
        return sum >= T ? 1 : 0;
    }
    // With T = 10 and B = 4 the remainder r is 2 and F = 8 tasks go out in full blocks. r equals T
    // when the step has fewer tasks than one block, which cannot be evaluated.
    const int r = T % B;
    const int F = T - r;
    if (r == T) return -1;
    std::vector<int> remaining = cap;
    int dealt = 0;
    // Each pass gives a machine at most one block, in list order, so the blocks are spread instead
    // of filling the first machine. Counts of 9 and 5 with B = 4 and F = 8 become 5 and 1 after
    // one pass. F is a multiple of B, so dealt reaches it exactly.
    while (dealt < F) {
        bool any = false;
        for (size_t k = 0; k < count && dealt < F; ++k)
            if (remaining[k] >= B) {
                remaining[k] -= B;
                dealt += B;
                any = true;
            }
        // A pass that placed nothing means no machine has room for another block; without this
        // exit the loop would not end.
        if (!any) break;
    }
    const bool blocksPlaced = dealt == F;
    bool remainderPlaced = r == 0;
    // The remainder is not split: one machine must have room for all of it after the blocks are
    // dealt, and it may be a machine that already holds blocks. With counts of 4 and 5, B = 4 and
    // T = 10, 0 and 1 are left and the remainder of 2 does not fit.
    for (size_t k = 0; !remainderPlaced && k < count; ++k) remainderPlaced = remaining[k] >= r;
    // Explained just when the blocks themselves fit; otherwise the missing blocks are the reason
    // and the machine lists show them. For T = 10 and B = 4 the line reads 10 = 4*2 + 2.
    if (blocksPlaced && !remainderPlaced) {
        L.other.push_back(line(387, "This job step has (%1$d = %2$d*%3$d + %4$d) task(s).\n", T, B, T / B, r));
        // The fabric is named when the step asks for the switch and there is more than one to tell
        // apart.
        if ((us || ip) && c.fabricCount > 1) {
            if (c.hostGiven)
                L.other.push_back(line(523,
                                       "The %1$d \"remainder\" task(s) can not be assigned to the machines in host "
                                       "list connected to switch fabric %2$d.\n",
                                       r, fabric));
            else
                L.other.push_back(line(524,
                                       "The %1$d \"remainder\" task(s) can not be assigned to the machines connected "
                                       "to switch fabric %2$d.\n",
                                       r, fabric));
        } else if (c.hostGiven) {
            L.other.push_back(
                line(525,
                     "The %1$d \"remainder\" task(s) can not be assigned to the machines in the specified "
                     "host list.\n",
                     r));
        } else {
            L.other.push_back(line(
                526, "The %1$d \"remainder\" task(s) can not be assigned to the machines in the Waveqor cluster.\n",
                r));
        }
    }
    // The lines use cap and not remaining: they show what a machine could hold by itself, not what
    // was dealt to it. A count of 9 with blocks of 4 appears as 4*2 + 1.
    for (size_t k = 0; k < count; ++k)
        if (cap[k] >= B)
            L.block.push_back(
                line(390, "%1$s : Number of tasks = %2$d*%3$d + %4$d\n", name(k), B, cap[k] / B, cap[k] % B));
    for (size_t k = 0; k < count; ++k)
        if (cap[k] >= 1 && cap[k] < B)
            L.someTask.push_back(line(390, "%1$s : Number of tasks = %2$d*%3$d + %4$d\n", name(k), B, 0, cap[k]));
    // The reasons are read after all tests have run, so those set by fail() above are included.
    for (size_t k = 0; k < count; ++k)
        if (cap[k] < 1) L.noTask.push_back(reasonLine(c, c.all[list[k]], records[list[k]], s, fabric));
    return blocksPlaced && remainderPlaced ? 1 : 0;
}

namespace {

// The part of the failure report that does not depend on a fabric, printed once before the machine
// lists.
void blockingHead(const WqqCluster& c, const _wqq_step* s) {
    const int B = blockSize(s);
    NewLine();
    Print_WQQDS_Banner(c, s, false);
    say(374, "   Blocking : %1$s\n", B < 0 ? "UNLIMITED" : std::to_string(B).c_str());
    say(375, "   Total Tasks : %1$d\n", totalTasks(s));
}

// Prints the lists PseudoAssignBlockingStep left for fabric f; empty lists are passed over, apart
// from the block list, whose absence is itself a message.
void blockingBody(const WqqCluster& c, const _wqq_step* s, int f) {
    const WqqAnalysisLines& L = wqq_analysis_lines(f);
    const int B = blockSize(s);
    const bool sw = StepHasSwitchRequirement(c, s) || StepHasMultilinkRequirement(c, s);
    // With UNLIMITED blocking there is no block size to speak of, so the report goes straight to
    // the machines that take some tasks or none.
    if (B > 0) {
        NewLine();
        if (!L.block.empty()) {
            say(394, "The following machine(s) can run some blocks of %1$d task(s) of this job step:\n", B);
            NewLine();
            for (const String& l : L.block) listed(l);
        } else if (sw && c.fabricCount > 1) {
            if (c.hostGiven)
                say(537,
                    "No machine in host list connected to switch fabric %1$d can run a block of %2$d task(s) of this "
                    "job step.\n",
                    f, B);
            else
                say(402,
                    "No machine connected to switch fabric %1$d can run a block of %2$d task(s) of this job step.\n", f,
                    B);
        } else if (c.hostGiven) {
            say(538, "No machine in the specified host list can run a block of %1$d task(s) of this job step.\n", B);
        } else {
            say(391, "No machine in the Waveqor cluster can run a block of %1$d task(s) of this job step.\n", B);
        }
    }
    if (!L.someTask.empty()) {
        NewLine();
        say(393, "The following machine(s) can run some tasks of this job step:\n");
        NewLine();
        for (const String& l : L.someTask) listed(l);
    }
    if (!L.noTask.empty()) {
        NewLine();
        say(536, "The following machine(s) can not run any task of this job step:\n");
        NewLine();
        for (const String& l : L.noTask) listed(l);
    }
    if (B > 0 && !L.other.empty()) {
        NewLine();
        // Printed without the indentation of listed(), since these are sentences about the step
        // and not entries of a machine list.
        for (const String& l : L.other) dprintfx(kCmdMsg, 14, 401, "%1$s", l.c_str());
    }
}

// One heading, then a titled section for each fabric WqqShownFabrics selects; zeroOnly is what
// tells the two public reports apart.
void blockingFail(const WqqCluster& c, const _wqq_step* s, bool zeroOnly) {
    blockingHead(c, s);
    for (int f : WqqShownFabrics(c, s, zeroOnly)) {
        Print_WQQDS_FabricTitle(c, s, f);
        blockingBody(c, s, f);
    }
}

}  // namespace

void Print_WQQDS_BlockingFailReport(const WqqCluster& c, const _wqq_step* s) {
    blockingFail(c, s, false);
}

void Print_WQQDS_BlockingFabricZeroFailReport(const WqqCluster& c, const _wqq_step* s) {
    blockingFail(c, s, true);
}

// Covers the one fabric given, and puts the striped preface in place of the fabric title.
void Print_WQQDS_StripedBlockingFailReport(const WqqCluster& c, const _wqq_step* s, int fabric) {
    blockingHead(c, s);
    Print_WQQDS_StripedPreface(c, fabric);
    blockingBody(c, s, fabric);
}
