// The dump of a submitted job. Each value line is a label "Class::attribute"
// filled with blanks to 26 characters, a colon and the value; a label whose
// attribute is empty shows the object's address.
#include "SubmitPrint.h"

#include <ctime>
#include <string>

#include "log/Printer.h"
#include "records/Adapter.h"
#include "records/Credential.h"
#include "records/Job.h"
#include "records/Node.h"
#include "records/Step.h"
#include "records/StepVars.h"
#include "records/Task.h"

namespace {

// Writes a submitted job as nested text sections on a FILE. print_job_to walks from the job
// through the credential, environments and step list to each step, which prints its adapter
// requirements, variables, nodes, tasks and task variables. Each section opens and closes with the
// same banner, so the nesting can be read from the pairs. The small formatters ahead of the
// sections write one line each, and nothing is kept between calls, so a section can also be
// printed by itself.
constexpr int kLabelWidth = 26;

// Each table is indexed by the numeric code, so the order of the names must follow the values. A
// name inserted in the middle would shift the later ones without a compile error.
const char* const kModeNames[] = {"SERIAL", "PARALLEL", "PVM", "NQS"};
const char* const kSharingNames[] = {"SHARED", "SHARED_STEP", "NOT_SHARED_STEP", "NOT_SHARED", "SLICE_NOT_SHARED"};
const char* const kCheckpointNames[] = {"USER_INITIATED", "SYSTEM_INITIATED", "CHECKPOINT_NO",
                                        "CHECKPOINT_YES", "CHECKPOINT_REF",   "CHECKPOINT_INTERVAL"};
const char* const kHoldNames[] = {"NO_HOLD", "USER_HOLD", "SYSTEM_HOLD", "USERSYS_HOLD", "REF_HOLD"};
const char* const kNotifyNames[] = {"NOTIFY_ALWAYS", "NOTIFY_ERROR",    "NOTIFY_START",
                                    "NOTIFY_NEVER",  "NOTIFY_COMPLETE", "NOTIFY_REF"};
const char* const kParallelNames[] = {"UNSPECIFIED", "MASTER", "PARALLEL"};
const char* const kAdapterSharingNames[] = {"SHARED", "STEP_SHARED", "NOT_SHARED"};
const char* const kSubsystemNames[] = {"IP", "US"};
const char* const kCommLevelNames[] = {"LOW", "AVERAGE", "HIGH"};

// A code by name; a value outside the table prints as its number.
template <size_t N>
void code(FILE* out, const char* label, int value, const char* const (&names)[N]) {
    // N comes from the table itself, so a table can grow without a change here. With the two names
    // of kSubsystemNames, 1 prints as US, while 2 and -1 print as digits.
    if (value >= 0 && static_cast<size_t>(value) < N)
        fprintf(out, "%-*s:%s\n", kLabelWidth, label, names[value]);
    else
        fprintf(out, "%-*s:%d\n", kLabelWidth, label, value);
}

// "---------- name" filled with blanks to 27 characters, a blank, then
// dashes to 38 characters (a longer name takes from the dashes).
void banner(FILE* out, const char* name) {
    // print_job makes 20 characters, is filled to 27, and the blank and ten dashes bring it to 38.
    // print_environment makes 28 already, so it gets no filling and only nine dashes. The size
    // tests matter because resize would cut a longer line.
    std::string line = std::string("---------- ") + name;
    if (line.size() < 27) line.resize(27, ' ');
    line += ' ';
    if (line.size() < 38) line.resize(38, '-');
    fprintf(out, "%s\n", line.c_str());
}

void addr(FILE* out, const char* label, const void* p) {
    fprintf(out, "%-*s:%p\n", kLabelWidth, label, p);
}

// The width fills but never cuts: StepList::isIndependent(T) takes exactly 26 characters, and a
// longer label would push its colon to the right. Literals can be passed too, as a temporary
// String that lives until the call ends.
void text(FILE* out, const char* label, const String& v) {
    fprintf(out, "%-*s:%s\n", kLabelWidth, label, v.c_str());
}

void number(FILE* out, const char* label, long long v) {
    fprintf(out, "%-*s:%lld\n", kLabelWidth, label, v);
}

// The blank after TRUE makes both words five characters wide.
void flag(FILE* out, const char* label, bool v) {
    fprintf(out, "%-*s:%s\n", kLabelWidth, label, v ? "TRUE " : "FALSE");
}

// ctime's form, which ends the line itself.
void when(FILE* out, const char* label, long long t) {
    // The time is local, and zero prints as the start of the epoch, not as an empty value. ctime_r
    // returns null for a time it can't express; the number printed instead brings its own newline,
    // because the last format has none.
    time_t v = static_cast<time_t>(t);
    char buf[64];
    if (ctime_r(&v, buf) == nullptr) snprintf(buf, sizeof buf, "%lld\n", t);
    fprintf(out, "%-*s:%s", kLabelWidth, label, buf);
}

void limit(FILE* out, const char* label, const WqLimit& l) {
    fprintf(out, "%-*s: S = %lld  H = %lld\n", kLabelWidth, label, l.soft(), l.hard());
}

}  // namespace

// A null credential is allowed and leaves only the address lines; the other sections read through
// their pointer unchecked and need a real object.
int print_credential(Credential* c, FILE* out) {
    banner(out, "print_credential");
    addr(out, "Credential::", c);
    if (c != nullptr) {
        text(out, "Credential::uname", c->uname());
        // The cast to int shows an id above 2147483647 as negative: 4294967294 prints as -2.
        number(out, "Credential::uid", static_cast<int>(c->uid()));
        text(out, "Credential::gname", c->gname());
        number(out, "Credential::gid", static_cast<int>(c->gid()));
    }
    // This system keeps no AFS token and no DCE environment.
    addr(out, "Credential::afsToken", nullptr);
    addr(out, "Credential::dce_env", nullptr);
    banner(out, "print_credential");
    return 0;
}

// Prints one line per step, not per environment, and shows where the String lies rather than its
// text. With three steps and two environments the third line is a null address.
int print_environment(Job* job, FILE* out) {
    banner(out, "print_environment");
    Vector<String>& envs = job->environments();
    for (int i = 0; i < job->stepCount(); i++)
        addr(out, "Job::Environment", i < envs.size() ? static_cast<const void*>(&envs[i]) : nullptr);
    banner(out, "print_environment");
    return 0;
}

int print_steplist(Job* job, FILE* out) {
    StepList& list = job->steps();
    banner(out, "print_steplist");
    addr(out, "StepList::", &list);
    number(out, "StepList::stepCount", list.size());
    flag(out, "StepList::isIndependent(T)", list.isIndependent());
    flag(out, "StepList::isSequential(F)", list.isSequential());
    for (int i = 0; i < list.size(); i++) addr(out, "StepList::jobstep", list.step(i));
    banner(out, "print_steplist");
    return 0;
}

int print_adapter_requirements(AdapterReq* a, FILE* out) {
    banner(out, "print_adapter");
    addr(out, "AdapterReq::", a);
    text(out, "AdapterReq::name", a->name());
    text(out, "AdapterReq::comm", a->comm());
    // The sharing code appears by name and again as three flags; a code outside the table prints
    // as a number with all three FALSE.
    code(out, "AdapterReq::sharing", a->sharing(), kAdapterSharingNames);
    flag(out, "AdapterReq::isSHARED", a->sharing() == AdapterReq::SHARED);
    flag(out, "AdapterReq::isSTEP_SHARED", a->sharing() == AdapterReq::STEP_SHARED);
    flag(out, "AdapterReq::isNOT_SHARED", a->sharing() == AdapterReq::NOT_SHARED);
    code(out, "AdapterReq::subsystem", a->subsystem(), kSubsystemNames);
    flag(out, "AdapterReq::isIP", a->isIP());
    // Written out here because this TRUE has no blank after it, unlike the one flag() prints.
    fprintf(out, "%-*s:%s\n", kLabelWidth, "AdapterReq::isUS", a->isUS() ? "TRUE" : "FALSE");
    code(out, "AdapterReq::comm_level", a->commLevel(), kCommLevelNames);
    number(out, "AdapterReq::instances", a->instances());
    banner(out, "print_adapter");
    return 0;
}

int print_stepvars(StepVars* v, FILE* out) {
    banner(out, "print_stepvars");
    addr(out, "StepVars::", v);
    number(out, "StepVars::disk", v->disk);
    number(out, "StepVars::imageSize", v->imageSize);
    number(out, "StepVars::userPriority", v->userPriority);
    text(out, "StepVars::account", v->account);
    text(out, "StepVars::comment", v->comment);
    text(out, "StepVars::group", v->group);
    text(out, "StepVars::jobClass", v->jobClass);
    text(out, "StepVars::shell", v->shell);
    text(out, "StepVars::initialDir", v->initialDir);
    text(out, "StepVars::inputFile", v->inputFile);
    text(out, "StepVars::outputFile", v->outputFile);
    text(out, "StepVars::errorFile", v->errorFile);
    when(out, "Stepvars::startdate", v->startDate);
    code(out, "StepVars::checkpoint", v->checkpoint, kCheckpointNames);
    text(out, "StepVars::ckptDir", v->ckptDir);
    text(out, "StepVars::ckptExecuteDir", v->ckpt().ckptExecuteDir);
    // 1 and 2 name a source; any other value, zero included, prints as NOT_SET.
    text(out, "StepVars::ckptExecDirSrc",
         v->ckpt().ckptExecDirSrc == 1 ? "FROM_CONFIG" : (v->ckpt().ckptExecDirSrc == 2 ? "FROM_JOB" : "NOT_SET"));
    text(out, "StepVars::ckptFile", v->ckptFile);
    // These two labels are 27 and 31 characters long, over the label width, so the colon follows
    // them directly.
    fprintf(out, "StepVars::restart_from_ckpt:%s\n", (v->stepFlags & StepVars::RESTART_FROM_CKPT) ? "TRUE " : "FALSE");
    fprintf(out, "StepVars::restart_on_same_nodes:%s\n",
            (v->stepFlags & StepVars::RESTART_ON_SAME_NODES) ? "TRUE " : "FALSE");
    code(out, "StepVars::hold", v->hold, kHoldNames);
    code(out, "StepVars::notification", v->notification, kNotifyNames);
    text(out, "StepVars::notifyUser", v->notifyUser);
    flag(out, "StepVars::restart", (v->stepFlags & StepVars::RESTART) != 0);
    limit(out, "StepVars::ckptTimeLimit", v->ckptTimeLimit);
    limit(out, "StepVars::coreLimit", v->coreLimit);
    limit(out, "StepVars::cpuLimit", v->cpuLimit);
    limit(out, "StepVars::dataLimit", v->dataLimit);
    limit(out, "StepVars::fileLimit", v->fileLimit);
    limit(out, "StepVars::rssLimit", v->rssLimit);
    limit(out, "StepVars::stackLimit", v->stackLimit);
    limit(out, "StepVars::stepCpuLimit", v->stepCpuLimit);
    limit(out, "StepVars::wallClockLimit", v->wallClockLimit);
    text(out, "StepVars::machine_order", v->machineOrder != 0 ? "CPUS " : "MACHPRIO");
    // 0 and 1 print as words. For any other value the line shows blockingFactor and not blocking
    // itself: blocking 2 with a factor of 4 prints 4.
    if (v->blocking == 0)
        text(out, "StepVars::blocking", "UNSPECIFIED");
    else if (v->blocking == 1)
        text(out, "StepVars::blocking", "UNLIMITED");
    else
        number(out, "StepVars::blocking", v->blockingFactor);
    // The environment is a section of its own inside the step variables, so two closing banners
    // follow each other at the end. Both address lines show the same object.
    banner(out, "print_envref");
    addr(out, "StepVars::EnvRef", &v->env);
    addr(out, "EnvRef::Vector<string>", &v->env);
    for (int i = 0; i < v->env.size(); i++) fprintf(out, "EnvRef::%s\n", v->env[i].c_str());
    banner(out, "print_envref");
    banner(out, "print_stepvars");
    return 0;
}

int print_taskvars(TaskVars* v, FILE* out) {
    banner(out, "print_taskvars");
    addr(out, "TaskVars::", v);
    text(out, "TaskVars::executable", v->executable);
    text(out, "TaskVars::execArgs", v->execArgs);
    text(out, "TaskVars::execBase", v->execBase());
    text(out, "TaskVars::execPath", v->execPath());
    text(out, "TaskVars::taskExec..", v->taskExecutable);
    text(out, "TaskVars::taskExecArgs", v->taskExecArgs);
    text(out, "TaskVars::taskExecBase", v->taskExecBase());
    text(out, "TaskVars::taskExecPath", v->taskExecPath());
    number(out, "TaskVars::execSize", v->execSize);
    banner(out, "print_taskvars");
    return 0;
}

int print_task(Task* t, FILE* out) {
    banner(out, "print_task");
    addr(out, "Task::", t);
    flag(out, "Task::isMaster", t->isMaster());
    code(out, "Task::parallelType", t->parallelType(), kParallelNames);
    number(out, "Task::numTasks", t->numTasks());
    // taskVars() returns a reference, so the address printed in the nested section is that of the
    // live variables and not of a copy.
    print_taskvars(&t->taskVars(), out);
    banner(out, "print_task");
    return 0;
}

int print_node(Node* n, FILE* out) {
    banner(out, "print_node");
    addr(out, "Node::", n);
    text(out, "Node::name", n->name());
    number(out, "Node::minInstances", n->minInstances());
    number(out, "Node::maxInstances", n->maxInstances());
    text(out, "Node::preferences", n->preferences());
    text(out, "Node::requirements", n->requirements());
    number(out, "Node::taskCount", n->taskCount());
    // The loop runs on the size of the task list, not on the taskCount() printed above it.
    for (int i = 0; i < n->tasks().size(); i++) print_task(n->tasks()[i], out);
    banner(out, "print_node");
    return 0;
}

int print_step(Step* s, FILE* out) {
    banner(out, "print_step");
    addr(out, "Step::", s);
    text(out, "Step::name", s->name());
    number(out, "Step::number", s->number());
    code(out, "Step::mode", s->mode(), kModeNames);
    flag(out, "Step::isSerial", s->mode() == Step::SERIAL);
    flag(out, "Step::isParallel", s->mode() == Step::PARALLEL);
    flag(out, "Step::sustainingJobstep", s->hasFlag(SUSTAINING_JOBSTEP));
    flag(out, "Step::isPVM", s->mode() == Step::PVM);
    flag(out, "Step::isNQS", s->mode() == Step::NQS);
    text(out, "Step::dependency", s->dependency);
    number(out, "Step::prio - JCL", s->prio);
    number(out, "Step::userSysprio", s->userSysprio);
    number(out, "Step::groupSysprio", s->groupSysprio);
    number(out, "Step::classSysprio", s->classSysprio);
    number(out, "Step::sysprio", s->sysprio);
    text(out, "Step::tracker", s->tracker);
    text(out, "Step::trackerArgs", s->trackerArgs);
    // Printed in decimal: an octal mask of 022 appears as 18.
    number(out, "Step::umask", s->umask);
    code(out, "Step::sharing", s->sharing, kSharingNames);
    flag(out, "Step::isShared", s->sharing == Step::SHARED);
    flag(out, "Step::isSharedStep", s->sharing == Step::SHARED_STEP);
    flag(out, "Step::isNotSharedStep", s->sharing == Step::NOT_SHARED_STEP);
    flag(out, "Step::isNotShared", s->sharing == Step::NOT_SHARED);
    flag(out, "Step::isSliceNotShared", s->sharing == Step::SLICE_NOT_SHARED);
    fputc('\n', out);
    // Set bits come out lowest first, and a bit without a name is passed over. A flag word of 5
    // has bits 0 and 2 set and gives at most two lines. The 1 is unsigned because bit 31 would not
    // fit a signed int.
    for (int bit = 0; bit < 32; bit++) {
        const char* name = step_flag_name(1u << bit);
        if (name != nullptr && (s->flags() & (1u << bit)) != 0)
            fprintf(out, "%-*s:%s\n", kLabelWidth, "Step::flags()", name);
    }
    fputc('\n', out);
    for (int i = 0; i < s->adapterReqs().size(); i++) print_adapter_requirements(s->adapterReqs()[i], out);
    print_stepvars(&s->stepVars(), out);
    number(out, "Step::nodeCount", s->nodeCount());
    for (int i = 0; i < s->nodes().size(); i++) print_node(s->nodes()[i], out);
    banner(out, "print_step");
    return 0;
}

// The job must not be null: its number is read right after the address line. Section results are
// ignored because each section returns 0 whatever it printed.
int print_job_to(Job* job, FILE* out) {
    banner(out, "print_job");
    addr(out, "Job::", job);
    number(out, "Job::number", job->number());
    text(out, "Job::name()", job->name());
    text(out, "Job::scheddHost", job->scheddHost());
    text(out, "Job::submitHost", job->submitHost());
    when(out, "Job::queued", job->queueTime());
    when(out, "Job::completed", job->completionTime());
    // Job type 0 is batch and 1 interactive; any other type shows FALSE on both lines.
    flag(out, "Job::isBatch", job->jobType() == 0);
    flag(out, "Job::isInteractive", job->jobType() == 1);
    print_credential(job->credential(), out);
    print_environment(job, out);
    print_steplist(job, out);
    number(out, "Job::stepCount", job->stepCount());
    for (int i = 0; i < job->stepCount(); i++) print_step(job->step(i), out);
    banner(out, "print_job");
    // Pushes the buffered text out so that the dump keeps its place among output written later to
    // other streams.
    fflush(out);
    return 0;
}

int print_job(Job* job) {
    // Without a default printer the catalogue step is left out and the dump is unaffected, since
    // it goes to stdout directly and not through a printer.
    if (Printer* p = Printer::getDefPrinter()) p->catalog("waveq.cat", "wqparse", 0);
    return print_job_to(job, stdout);
}
