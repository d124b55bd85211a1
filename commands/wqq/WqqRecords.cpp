/*
 * Copies a Job and its steps, nodes, tasks and adapters into plain records that the listings can
 * read, and turns step states and identifiers into display text. Create_WQQ_JOB fills the job's
 * own fields first, then has Create_WQQ_STEP build each step and Update_WQQ_STEP count its
 * windows. The node helpers build the nested records, while two more add resource and adapter
 * memory totals straight into the step. The finished job record owns its steps, and Free_WQQ_JOB
 * deletes both together. GetStepStatus and CreateIdString each return a static buffer of their
 * own, which the next call of the same function overwrites.
 */
#include "WqqRecords.h"

#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "common/CmdFrame.h"
#include "log/Debug.h"
#include "records/Adapter.h"
#include "records/Credential.h"
#include "records/Job.h"
#include "records/Machine.h"
#include "records/Node.h"
#include "records/Status.h"
#include "records/Step.h"
#include "records/StepVars.h"
#include "records/Task.h"

namespace {

// Reads the text through c_str(), so the records hold an ordinary String in place of the lazy one.
String lazy(const LazyString& s) {
    return String(s.c_str());
}

// A limit's hard and soft values as the listings read them (a soft limit
// above its hard one is shown as the hard one).
void copyLimit(const WqLimit& l, long long& hard, long long& soft) {
    hard = l.hard();
    soft = l.soft();
    // A negative soft limit also takes the hard value. Hard 100 with soft 200 or -1 gives 100, and
    // hard 100 with soft 60 stays 60. With a negative hard limit the soft one is left as it came.
    if (hard >= 0 && (soft < 0 || soft > hard)) soft = hard;
}

// Used for each adapter usage of a node's machine. The window is carried over unchanged, negative
// values included, because Update_WQQ_STEP tells real windows from absent ones by the sign.
_wqq_adapter makeAdapter(const WqAdapterUsage& u) {
    _wqq_adapter a;
    a.name = u.adapter_name;
    a.protocol = u.protocol;
    a.ipMode = u.ip_mode;
    a.window = u.window;
    a.exclusive = u.exclusive;
    a.memory = u.window_memory;
    return a;
}

// Builds the task record with its instances, and its resource needs in two forms: name and amount
// pairs, and one display text.
_wqq_task makeTask(Task* t) {
    _wqq_task r;
    r.kind = t->parallelType();
    r.executable = t->taskVars().executable;
    r.arguments = t->taskVars().execArgs;
    // The count is the size of the task's list, while null entries are skipped below, so
    // r.instances can be shorter than instanceCount.
    r.instanceCount = t->instances().size();
    for (int i = 0; i < t->instances().size(); ++i) {
        TaskInstance* ti = t->instances()[i];
        if (!ti) continue;
        _wqq_task_inst inst;
        inst.number = ti->index();
        inst.machine = ti->machineName();
        for (int c = 0; c < ti->cpus().size(); ++c) inst.cpus.push_back(ti->cpus()[c]);
        r.instances.push_back(inst);
    }
    // The display text separates entries with a blank, as in "ConsumableCpus(2)
    // ConsumableMemory(100)". An entry whose text is already there is not added again, but
    // r.requirements keeps every request, repeats included.
    std::string res;
    for (int i = 0; i < t->resourceReqs().size(); ++i) {
        WqResourceReq* q = t->resourceReqs()[i];
        r.requirements.emplace_back(q->name(), q->amount());
        std::string entry = std::string(q->name().c_str()) + "(" + std::to_string(q->amount()) + ")";
        if (res.find(entry) != std::string::npos) continue;
        if (!res.empty()) res += ' ';
        res += entry;
    }
    r.resources = res.c_str();
    return r;
}

// Adds what the task's instances use of the three consumable resources.
void addConsumableUse(Task* t, _wqq_step& r) {
    // An amount is what one instance needs, so it is multiplied by the number of instances: 2 CPUs
    // for each of 4 instances add 8. The totals are running sums over the step's tasks, so this
    // must run exactly once for each task. Names match in any letter case, and other resources add
    // nothing.
    const long long instances = t->instances().size();
    for (int i = 0; i < t->resourceReqs().size(); ++i) {
        WqResourceReq* q = t->resourceReqs()[i];
        const long long use = static_cast<long long>(q->amount()) * instances;
        if (strcasecmp(q->name().c_str(), "ConsumableCpus") == 0)
            r.stepCpus += use;
        else if (strcasecmp(q->name().c_str(), "ConsumableVirtualMemory") == 0)
            r.stepVirtualMemory += use;
        else if (strcasecmp(q->name().c_str(), "ConsumableMemory") == 0)
            r.stepRealMemory += use;
    }
}

// Adds the adapter memory the node's usages of its machines hold.
void addAdapterMemory(Node* n, _wqq_step& r) {
    // The cursor starts at null and next() moves it along. The usage is stored as the attribute of
    // the link, not in the machine, so it has to be fetched through the cursor. Machines without a
    // usage add nothing.
    UiLink* c = nullptr;
    while (n->machines().next(c)) {
        NodeMachineUsage* u = MachineUsageList::attribute(c);
        if (!u) continue;
        for (int i = 0; i < u->adapters().size(); ++i)
            if (WqAdapterUsage* a = u->adapters()[i]) r.stepAdapterMemory += a->window_memory;
    }
}

// Needs the step as well as the node, because a machine's state is looked up in the step's
// statuses. A machine without a status keeps the state its record was constructed with.
_wqq_node makeNode(Node* n, Step* s) {
    _wqq_node r;
    r.name = n->name();
    r.minimum = n->minInstances();
    r.maximum = n->maxInstances();
    r.requirements = n->requirements();
    r.preferences = n->preferences();
    r.initiators = n->initiatorCount();
    UiLink* c = nullptr;
    while (WqMachine* m = n->machines().next(c)) {
        _wqq_mach mach;
        mach.name = m->name();
        if (const Status* st = s->statusOf(m)) mach.state = st->stateName();
        if (NodeMachineUsage* u = MachineUsageList::attribute(c))
            for (int i = 0; i < u->adapters().size(); ++i)
                if (WqAdapterUsage* a = u->adapters()[i]) mach.adapters.push_back(makeAdapter(*a));
        // The machine is added even when it has neither a status nor an adapter usage, so the list
        // still names each machine of the node.
        r.machines.push_back(mach);
    }
    for (int i = 0; i < n->tasks().size(); ++i) r.tasks.push_back(makeTask(n->tasks()[i]));
    return r;
}

// Gathers facts from three places into one bit set: the step's flags, its numeric mode and
// sharing, and its step variables. GetStepStatus later reads the hold and suspension bits to
// choose a name.
unsigned stepFlags(Step* s, const StepVars& v) {
    unsigned f = 0;
    unsigned lf = s->flags();
    // The holds are the step's flags alone: a release clears them, while
    // the job command file's hold keyword stays what it was at submission.
    if (lf & USER_HOLD) f |= WQQ_USER_HOLD;
    if (lf & SYSTEM_HOLD) f |= WQQ_SYSTEM_HOLD;
    // A move hold has a bit of its own, so GetStepStatus can treat it as a system hold and still
    // word it differently.
    if (lf & MOVE_JOB_HOLD) f |= WQQ_MOVE_HOLD;
    if (lf & MACHINE_SUSPENDED) f |= WQQ_SUSPENDED;
    if (v.checkpoint == 2) f |= WQQ_CKPT_2;
    if (v.checkpoint == 3) f |= WQQ_CKPT_3;
    if (v.checkpoint == 5) f |= WQQ_CKPT_5;
    // The mode is the index, so the order of this table matters: mode 1 gives WQQ_PARALLEL. A mode
    // outside 0 to 3 sets no type bit.
    static const unsigned kTypes[] = {WQQ_SERIAL, WQQ_PARALLEL, WQQ_PVM3, WQQ_NQS};
    if (s->mode() >= 0 && s->mode() < 4) f |= kTypes[s->mode()];
    // Exactly one of the two bits is set, and the same holds for the restart pair below.
    f |= (lf & INTERACTIVE) ? WQQ_INTERACTIVE : WQQ_BATCH;
    static const unsigned kUsage[] = {WQQ_NODE_USAGE_0, WQQ_NODE_USAGE_1, WQQ_NODE_USAGE_2, WQQ_NODE_USAGE_3,
                                      WQQ_NODE_USAGE_4};
    // Indexed by the sharing value in the same way, with no usage bit for values outside 0 to 4.
    if (s->sharing >= 0 && s->sharing < 5) f |= kUsage[s->sharing];
    f |= v.restart() ? WQQ_RESTART_YES : WQQ_RESTART_NO;
    return f;
}

// Translates the step's flags into the reasons it is being held back. Several can be set at once.
// The preemption wait is the one that comes from the count passed in, not from a flag.
unsigned negotiatorFlags(Step* s, int waitCount) {
    unsigned lf = s->flags();
    unsigned f = 0;
    if (lf & SCHEDD_DOWN) f |= WQQ_NEG_SCHEDD_DOWN;
    if (lf & MAX_QUEUED_STEP) f |= WQQ_NEG_QUEUED_LIMIT;
    if (lf & DEPENDENT_STEP) f |= WQQ_NEG_DEPENDENCY;
    if (lf & CLASS_MAXJOBS) f |= WQQ_NEG_CLASS_LIMIT;
    if (lf & MAX_STEPS_SCHEDULED) f |= WQQ_NEG_MAX_SCHEDULED;
    if (lf & USER_MAXJOBS) f |= WQQ_NEG_USER_LIMIT;
    if (lf & GROUP_MAXJOBS) f |= WQQ_NEG_GROUP_LIMIT;
    if (waitCount > 0) f |= WQQ_NEG_PREEMPT_WAIT;
    return f;
}

// The number after the last dot of an identifier; -1 when there is none.
int lastNumber(const String& id) {
    // For "host.42.3" this gives 3. Text after the dot that does not start with a number gives 0,
    // as atoi does.
    const char* dot = strrchr(id.c_str(), '.');
    return dot ? atoi(dot + 1) : -1;
}

}  // namespace

// Narrows the times to int and lays the other usage figures out in an array.
_wqq_rusage Create_WQQ_RUSAGE(const Rusage& r) {
    const struct rusage& u = r.usage;
    _wqq_rusage out;
    out.userSeconds = static_cast<int>(u.ru_utime.tv_sec);
    out.userMicroseconds = static_cast<int>(u.ru_utime.tv_usec);
    out.systemSeconds = static_cast<int>(u.ru_stime.tv_sec);
    out.systemMicroseconds = static_cast<int>(u.ru_stime.tv_usec);
    // The position in this array is the only name a counter has in the record, so readers that
    // index it depend on this order, which starts with ru_maxrss and ends with ru_nivcsw.
    const long counters[14] = {u.ru_maxrss, u.ru_ixrss,    u.ru_idrss,   u.ru_isrss,   u.ru_minflt,
                               u.ru_majflt, u.ru_nswap,    u.ru_inblock, u.ru_oublock, u.ru_msgsnd,
                               u.ru_msgrcv, u.ru_nsignals, u.ru_nvcsw,   u.ru_nivcsw};
    for (int i = 0; i < 14; ++i) out.counters[i] = counters[i];
    return out;
}

// Keeps what precedes the first dot, so "a.b.c" becomes "a". A name without a dot is returned
// whole.
String trim_domain(const String& host) {
    const char* dot = strchr(host.c_str(), '.');
    if (!dot) return host;
    return String(std::string(host.c_str(), dot - host.c_str()).c_str());
}

// Builds the record of one step, or returns null for a null step. The record is allocated here and
// passes to the caller; Create_WQQ_JOB puts it in the job's list. The job may be null, in which
// case the job number is parsed from the identifier. The window count is not set here but by
// Update_WQQ_STEP.
_wqq_step* Create_WQQ_STEP(Step* s, _wqq_job* job) {
    if (!s) return nullptr;
    auto* r = new _wqq_step;
    StepVars& v = s->stepVars();
    r->job = job;
    // The step identifier is host.job.step; the host is what precedes the
    // job number.
    std::string id = s->id().c_str();
    // Splitting from the right allows dots in the host name: "a.b.42.3" gives job part "a.b.42",
    // host "a.b", job 42 and step 3. Without a second dot the whole job part is taken as the host.
    size_t last = id.rfind('.');
    std::string jobId = last == std::string::npos ? id : id.substr(0, last);
    size_t jobDot = jobId.rfind('.');
    r->scheddHost = jobDot == std::string::npos ? jobId.c_str() : jobId.substr(0, jobDot).c_str();
    r->jobNumber = job ? job->number : (jobDot == std::string::npos ? 0 : atoi(jobId.c_str() + jobDot + 1));
    r->stepNumber = lastNumber(s->id());
    // An identifier without a dot yields -1, which is shown as step 0.
    if (r->stepNumber < 0) r->stepNumber = 0;
    r->name = s->name();
    r->type = s->mode();
    r->interactive = s->hasFlag(INTERACTIVE) ? 1 : 0;
    r->dispatchTime = s->dispatchTime;
    r->completionDate = s->completionDate;
    r->completionCode = s->completionCode;
    r->ckptStartTime = s->ckpt().ckptStartTime;
    r->goodCkptTime = s->ckpt().goodCkptTime;
    r->ckptElapseTime = s->ckpt().ckptElapseTime;
    r->failCkptTime = s->ckpt().failCkptTime;
    r->ckptAccumTime = s->ckpt().ckptAccumTime;
    r->state = s->state();
    r->userPriority = v.userPriority;
    r->systemPriority = s->sysprio;
    r->classSysprio = s->classSysprio;
    r->groupSysprio = s->groupSysprio;
    r->userSysprio = s->userSysprio;
    r->qSysprio = s->q_sysprio;
    r->prevQSysprio = s->prev_q_sysprio;
    UiLink* c = nullptr;
    while (WqMachine* m = s->machineList().next(c)) r->machines.push_back(_wqq_mach(m->name()));
    for (int i = 0; i < s->adapterReqs().size(); ++i)
        if (AdapterReq* q = s->adapterReqs()[i]) {
            // Each request is kept twice, as formatted text and as separate fields. The fields are
            // initialised by position, so their order must follow the struct; the sharing field is
            // 2 for not shared and 1 otherwise.
            r->adapterRequirements.push_back(q->format());
            r->adapterReqs.push_back({q->name(), q->comm(), q->isUS() ? 1 : 0,
                                      q->sharing() == AdapterReq::NOT_SHARED ? 2 : 1, q->commLevel(), q->instances()});
        }
    r->nodeUsage = s->sharing;
    r->dependency = lazy(s->dependency);
    r->taskGeometry = lazy(s->taskGeometry);
    r->bulkTransfer = v.bulkXfer;
    r->account = lazy(v.account);
    // Blocking 0 and 1 have fixed words; for other values the blocking factor itself is the text,
    // so a factor of 4 gives "4".
    if (v.blocking == 0)
        r->blocking = "UNSPECIFIED";
    else if (v.blocking == 1)
        r->blocking = "UNLIMITED";
    else
        r->blocking = std::to_string(v.blockingFactor).c_str();
    // The index is the meaning of each entry in r->limits, so this order has to agree with the
    // code that reads hard[i] and soft[i]. Entry 7, for example, is the wall clock limit.
    const WqLimit* limits[8] = {&v.cpuLimit.get(), &v.dataLimit.get(),  &v.coreLimit.get(),    &v.fileLimit.get(),
                                &v.rssLimit.get(), &v.stackLimit.get(), &v.stepCpuLimit.get(), &v.wallClockLimit.get()};
    for (int i = 0; i < 8; ++i) copyLimit(*limits[i], r->limits.hard[i], r->limits.soft[i]);
    // The checkpoint limits bypass copyLimit, so their soft value is not adjusted to the hard one.
    r->limits.ckptHard = static_cast<int>(v.ckptTimeLimit.hard());
    r->limits.ckptSoft = static_cast<int>(v.ckptTimeLimit.soft());
    r->checkpoint = v.checkpoint;
    r->jobClass = v.jobClass;
    r->comment = lazy(v.comment);
    r->environment = lazy(v.environment);
    r->errorFile = v.errorFile;
    // Negative sizes are recorded as 0, here and for the executable below.
    r->imageSize = v.imageSize < 0 ? 0 : v.imageSize;
    r->execSize = s->execSize() < 0 ? 0 : s->execSize();
    r->initialDir = v.initialDir;
    r->shell = lazy(v.shell);
    r->group = v.group;
    r->inputFile = v.inputFile;
    r->outputFile = v.outputFile;
    r->notification = v.notification;
    r->notifyUser = lazy(v.notifyUser);
    r->restart = v.restart() ? 1 : 0;
    r->restartFromCkpt = v.restartFromCkpt() ? 1 : 0;
    r->restartSameNodes = (v.stepFlags & StepVars::RESTART_ON_SAME_NODES) ? 1 : 0;
    r->holdUntil = v.startDate;
    // The totals are added while the nodes are walked, once for each node and task, so they cover
    // the whole step.
    for (int i = 0; i < s->nodes().size(); ++i) {
        Node* n = s->nodes()[i];
        r->nodes.push_back(makeNode(n, s));
        addAdapterMemory(n, *r);
        for (int k = 0; k < n->tasks().size(); ++k) addConsumableUse(n->tasks()[k], *r);
    }
    r->ckptDir = lazy(v.ckptDir);
    // One trailing slash is dropped, so "/a/" becomes "/a". The length test keeps the root
    // directory "/" from turning into an empty text.
    if (r->ckptDir.length() > 1 && r->ckptDir.c_str()[r->ckptDir.length() - 1] == '/')
        r->ckptDir = std::string(r->ckptDir.c_str(), r->ckptDir.length() - 1).c_str();
    r->ckptFile = lazy(v.ckptFile);
    r->ckptExecuteDir = lazy(v.ckpt().ckptExecuteDir);
    r->reservationId = lazy(s->reservationId);
    r->execFactor = static_cast<int>(s->execFactor);
    r->largePage = v.largePage;
    r->preemptable = s->preemptable;
    // Usage is recorded only when the step has both a first machine and usage data, since the
    // record names that machine and its speed. Otherwise r->usage is left untouched, which lets
    // readers tell missing usage from zero usage.
    WqMachine* first = s->getFirstMachine();
    if (first && s->hasUsage()) {
        _wqq_usage u;
        u.runningHost = first->name();
        u.machineSpeed = first->speed();
        u.starter = Create_WQQ_RUSAGE(s->starterUsageTotal);
        u.step = Create_WQQ_RUSAGE(s->usageTotal);
        r->usage = u;
    }
    r->flags = stepFlags(s, v);
    // The list must be copied before negotiatorFlags runs below, because the count taken from it
    // decides WQQ_NEG_PREEMPT_WAIT.
    for (int i = 0; i < s->preemptWaitList.size(); ++i) r->preemptWaitList.push_back(s->preemptWaitList[i]);
    r->preemptWaitCount = static_cast<int>(r->preemptWaitList.size());
    // Empty when a user preempted the step; the preempting step otherwise.
    r->preemptionOrigin = lazy(s->preemptingStepId);
    r->negotiatorFlags = negotiatorFlags(s, r->preemptWaitCount);
    r->message = lazy(s->message);
    return r;
}

// Returns a new record to be released with Free_WQQ_JOB, or null for a null job.
_wqq_job* Create_WQQ_JOB(Job* job) {
    if (!job) return nullptr;
    auto* r = new _wqq_job;
    r->number = job->number();
    r->name = job->name();
    r->scheddHost = job->scheddHost();
    r->submitHost = job->submitHost();
    r->queueDate = job->queueTime();
    // Without a credential, owner and group stay as constructed. This comes before the cluster
    // part, which copies the owner into submittingUser.
    if (Credential* c = job->credential()) {
        r->owner = c->uname();
        r->unixGroup = c->gname();
    }
    // The record keeps a pointer to its source job, and Free_WQQ_JOB does not itself delete that
    // job.
    r->job = job;
    r->queueKey = job->queueKey();
    // The cluster fields are filled only for a job that carries cluster information. Lists become
    // one text separated by blanks and cut at 2048 characters, which can end in the middle of a
    // name.
    if (job->hasClusterInfo()) {
        auto joined = [](const Vector<String>& v) {
            std::string out;
            for (int i = 0; i < v.size(); ++i) out += (out.empty() ? "" : " ") + std::string(v[i].c_str());
            if (out.size() > 2048) out.resize(2048);
            return String(out.c_str());
        };
        // The cluster chosen for it, else the first it asked for.
        const String& selected = job->selectedCluster.str();
        r->schedulingCluster = selected.length() ? selected : job->clusterList.get()[0];
        r->submittingCluster = job->submittingCluster.str();
        r->sendingCluster = job->sendingCluster.str();
        r->requestedCluster = joined(job->clusterList.get());
        r->scheddHistory = joined(job->scheddHistory.get());
        r->outboundSchedds = joined(job->outboundSchedds.get());
        r->submittingUser = r->owner;
    }
    for (int i = 0; i < job->clusterInputFiles.size(); ++i) r->clusterInputFiles.push_back(job->clusterInputFiles[i]);
    for (int i = 0; i < job->clusterOutputFiles.size(); ++i)
        r->clusterOutputFiles.push_back(job->clusterOutputFiles[i]);
    // Passing the record lets each step point back to it and take its job number. A step that
    // cannot be built is left out, so an index into r->steps need not equal the step's index in
    // the job.
    for (int i = 0; i < job->stepCount(); ++i) {
        _wqq_step* s = Create_WQQ_STEP(job->step(i), r);
        if (!s && Cmd_Debug)
            dprintfx(D_ALWAYS, "Warning: Cannot process step number %d of Job %s\n", i, job->id().c_str());
        if (s) {
            // Runs after the step is complete, because it counts over the nodes filled in by
            // Create_WQQ_STEP.
            Update_WQQ_STEP(s);
            r->steps.push_back(s);
        }
    }
    return r;
}

void Update_WQQ_STEP(_wqq_step* s) {
    // Each adapter usage of a task instance has its window or -1; the
    // node's usage of a machine holds its instances' adapter usages.
    int windows = 0;
    // Window 0 is a real window and counts: windows 0, 5 and -1 give 2. The sum is assigned at the
    // end, not added, so calling this again does not inflate it.
    for (const _wqq_node& n : s->nodes) {
        for (const _wqq_mach& m : n.machines)
            for (const _wqq_adapter& a : m.adapters) windows += a.window >= 0 ? 1 : 0;
        for (const _wqq_task& t : n.tasks)
            for (const _wqq_task_inst& i : t.instances)
                for (const _wqq_adapter& a : i.adapters) windows += a.window >= 0 ? 1 : 0;
    }
    s->userSpaceWindows = windows;
}

void Free_WQQ_JOB(_wqq_job* job) {
    if (!job) return;
    // The list holds plain pointers, so the steps have to be deleted one by one before the job.
    // Pointers to the job or its steps are invalid afterwards.
    for (_wqq_step* s : job->steps) delete s;
    delete job;
}

// Form 1 gives the full name, other forms the abbreviation. The two outputs must be valid
// pointers: active is set for states 1, 2 and 3, idle for 0 and 15, and both are 0 otherwise.
// Callers needing two results at once must copy the first.
const char* GetStepStatus(int state, unsigned flags, int form, int* active, int* idle, const String& origin) {
    static char buffer[64];
    *active = 0;
    *idle = 0;
    bool full = form == 1;
    std::string text;
    auto pick = [&](const char* name, const char* abbr) { text = full ? name : abbr; };
    switch (state) {
        case 0:
        case 15:
        case 17: {
            // A move hold counts as a system hold. With the user hold it gives "HS", alone it
            // gives "S", and only the full names mention the move. State 17 without any hold bit
            // still reads as a user hold.
            bool user = flags & WQQ_USER_HOLD;
            bool sys = flags & (WQQ_SYSTEM_HOLD | WQQ_MOVE_HOLD);
            bool move = flags & WQQ_MOVE_HOLD;
            if (user && sys)
                pick(move ? "User & System Hold (Move Job)" : "User & System Hold", "HS");
            else if (user)
                pick("User Hold", "H");
            else if (sys)
                pick(move ? "System Hold (MoveJob)" : "System Hold", "S");
            else if (state == 17)
                pick("User Hold", "H");
            else
                pick("Idle", "I");
            // Idle is reported for states 0 and 15 even when a hold supplied the name, so a caller
            // that counts held steps must look at the flags or the text as well.
            if (state != 17) *idle = 1;
            break;
        }
        case 1:
            pick("Pending", "P"), *active = 1;
            break;
        case 2:
            pick("Starting", "ST"), *active = 1;
            break;
        case 3:
            // Checkpointing is tested first, so a step with both bits shows "CK" and not "SU".
            if (flags & WQQ_CHECKPOINTING)
                pick("Checkpointing", "CK");
            else if (flags & WQQ_SUSPENDED)
                pick("Suspended", "SU");
            else
                pick("Running", "R");
            *active = 1;
            break;
        case 4:
            pick("Complete Pending", "CP");
            break;
        case 5:
            pick("Reject Pending", "XP");
            break;
        case 6:
            pick("Remove Pending", "RP");
            break;
        case 7:
            pick("Vacate Pending", "VP");
            break;
        case 8:
            pick("Completed", "C");
            break;
        case 9:
            pick("Rejected", "X");
            break;
        case 10:
            pick("Removed", "RM");
            break;
        case 11:
            pick("Vacated", "V");
            break;
        case 12:
            pick("Canceled", "CA");
            break;
        case 13:
            pick("Not Run", "NR");
            break;
        case 14:
            pick("Terminated", "TX");
            break;
        case 16:
            pick("Submission Error", "SX");
            break;
        case 18:
            pick("Deferred", "D");
            break;
        case 19:
            pick("Not Queued", "NQ");
            break;
        case 20: {
            // The full name includes the preempting step's identifier. The fixed text takes 29 of
            // the 63 characters the buffer can hold, so an identifier longer than 34 is cut at the
            // end by snprintf.
            std::string name = origin.length() == 0
                                   ? std::string("Preempted (user-initiated)")
                                   : std::string("Preempted (system-initiated-") + origin.c_str() + ")";
            text = full ? name : "E";
            break;
        }
        case 21:
            pick(origin.length() == 0 ? "Preempt Pending (user-initiated)" : "Preempt Pending (system-initiated)",
                 "EP");
            break;
        case 22:
            pick("Resume Pending", "MP");
            break;
        default:
            pick("Unknown", "?");
            break;
    }
    snprintf(buffer, sizeof buffer, "%s", text.c_str());
    return buffer;
}

namespace {

// The text cut to `keep` characters, its last kept character a "-".
std::string cutWithDash(const std::string& s, size_t keep) {
    // With nothing to keep there is no place for the dash, and keep - 1 would wrap around.
    // Otherwise keep must not exceed the text's length, since the last kept position is written
    // directly.
    if (keep == 0) return "";
    std::string r = s.substr(0, keep);
    r[keep - 1] = '-';
    return r;
}

}  // namespace

// Joins the short host name and "job.step" with a dot, shortening one or both when they do not fit
// the width. A dash marks the end of a shortened part.
const char* CreateIdString(const _wqq_step* step, int width, int hostMax, int numberMax) {
    static char buffer[1024];
    std::string host = trim_domain(step->scheddHost).c_str();
    std::string number = std::to_string(step->jobNumber) + "." + std::to_string(step->stepNumber);
    size_t w = width > 0 ? static_cast<size_t>(width) : 0;
    size_t h = hostMax > 0 ? static_cast<size_t>(hostMax) : 0;
    size_t n = numberMax > 0 ? static_cast<size_t>(numberMax) : 0;
    // The 1 stands for the joining dot. With a width of 0 or less, w - 1 wraps to the largest
    // size_t, so nothing is shortened.
    if (host.size() + number.size() > w - 1) {
        // Both parts are cut to their own maximum only when both exceed it. With width 10 and
        // maxima 5 and 3, "abcdefgh" and "1234.0" give "abcd-.12-".
        if (host.size() > h && number.size() > n) {
            host = cutWithDash(host, h);
            number = cutWithDash(number, n);
        } else if (number.size() > n) {
            // Only the number is too long, so it gets what the host and the dot leave over: width
            // 10 and host "abc" leave 6, and "12345678.0" becomes "12345-".
            size_t keep = w > host.size() + 1 ? w - host.size() - 1 : 1;
            number = cutWithDash(number, keep);
        } else {
            // Here the number stays whole and the host gives way. At least one character is kept,
            // so a number that fills the width by itself makes the result longer than the width.
            size_t keep = w > number.size() + 1 ? w - number.size() - 1 : 1;
            host = cutWithDash(host, keep);
        }
    }
    // host "." number, cut to the buffer as snprintf would.
    std::string id = host + "." + number;
    const size_t kept = std::min(id.size(), sizeof buffer - 1);
    memcpy(buffer, id.data(), kept);
    buffer[kept] = '\0';
    return buffer;
}
