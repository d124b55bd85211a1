// xwaveq and xwaveq_so: the Motif monitor. One main window of three
// panes (jobs, machines, messages); the lists come from the core's queries
// and refresh themselves on their timers, every action runs a command
// program from an argument vector and shows its output in the messages
// pane. Single-threaded: everything runs in X Toolkit callbacks.
#include <Xm/CascadeB.h>
#include <Xm/Form.h>
#include <Xm/Label.h>
#include <Xm/List.h>
#include <Xm/MainW.h>
#include <Xm/MessageB.h>
#include <Xm/PanedW.h>
#include <Xm/Protocols.h>
#include <Xm/PushB.h>
#include <Xm/RowColumn.h>
#include <Xm/SelectioB.h>
#include <Xm/Separator.h>
#include <Xm/Text.h>
#include <Xm/Xm.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "CommandRunner.h"
#include "MonitorCommands.h"
#include "MonitorQuery.h"
#include "MonitorText.h"

namespace {

using namespace xwq;

#ifdef XWQ_SUBMIT_ONLY
constexpr bool kSubmitOnly = true;
#else
constexpr bool kSubmitOnly = false;
#endif

struct AppData {
    Boolean prompt;
    Boolean debug;
    String job_sort;
    String job_sort_2nd;
    String machine_sort;
    String machine_sort_2nd;
    int job_refresh;
    int machine_refresh;
    int messageWindowMax;
    String XCluster;
    Boolean logging;
    String logfile;
    String job_filter;
    String job_select_name;
    String job_select_machine;
    String job_select_group;
};
AppData app;

XtResource kResources[] = {
    {const_cast<char*>("prompt"), const_cast<char*>("Prompt"), XmRBoolean, sizeof(Boolean), XtOffsetOf(AppData, prompt),
     XmRImmediate, reinterpret_cast<XtPointer>(True)},
    {const_cast<char*>("debug"), const_cast<char*>("Debug"), XmRBoolean, sizeof(Boolean), XtOffsetOf(AppData, debug),
     XmRImmediate, reinterpret_cast<XtPointer>(False)},
    {const_cast<char*>("job_sort"), const_cast<char*>("Job_sort"), XmRString, sizeof(String),
     XtOffsetOf(AppData, job_sort), XmRString, const_cast<char*>("name")},
    {const_cast<char*>("job_sort_2nd"), const_cast<char*>("Job_sort_2nd"), XmRString, sizeof(String),
     XtOffsetOf(AppData, job_sort_2nd), XmRString, const_cast<char*>("nosort")},
    {const_cast<char*>("machine_sort"), const_cast<char*>("Machine_sort"), XmRString, sizeof(String),
     XtOffsetOf(AppData, machine_sort), XmRString, const_cast<char*>("name")},
    {const_cast<char*>("machine_sort_2nd"), const_cast<char*>("Machine_sort_2nd"), XmRString, sizeof(String),
     XtOffsetOf(AppData, machine_sort_2nd), XmRString, const_cast<char*>("nosort")},
    {const_cast<char*>("job_refresh"), const_cast<char*>("Job_refresh"), XmRInt, sizeof(int),
     XtOffsetOf(AppData, job_refresh), XmRImmediate, reinterpret_cast<XtPointer>(0)},
    {const_cast<char*>("machine_refresh"), const_cast<char*>("Machine_refresh"), XmRInt, sizeof(int),
     XtOffsetOf(AppData, machine_refresh), XmRImmediate, reinterpret_cast<XtPointer>(0)},
    {const_cast<char*>("messageWindowMax"), const_cast<char*>("MessageWindowMax"), XmRInt, sizeof(int),
     XtOffsetOf(AppData, messageWindowMax), XmRImmediate, reinterpret_cast<XtPointer>(16384)},
    {const_cast<char*>("XCluster"), const_cast<char*>("XCluster"), XmRString, sizeof(String),
     XtOffsetOf(AppData, XCluster), XmRString, nullptr},
    {const_cast<char*>("logging"), const_cast<char*>("Logging"), XmRBoolean, sizeof(Boolean),
     XtOffsetOf(AppData, logging), XmRImmediate, reinterpret_cast<XtPointer>(False)},
    {const_cast<char*>("logfile"), const_cast<char*>("Logfile"), XmRString, sizeof(String),
     XtOffsetOf(AppData, logfile), XmRString, const_cast<char*>("xwaveq.log")},
    {const_cast<char*>("job_filter"), const_cast<char*>("Job_filter"), XmRString, sizeof(String),
     XtOffsetOf(AppData, job_filter), XmRString, const_cast<char*>("all_jobs")},
    {const_cast<char*>("job_select_name"), const_cast<char*>("Job_select_name"), XmRString, sizeof(String),
     XtOffsetOf(AppData, job_select_name), XmRString, const_cast<char*>("yourname")},
    {const_cast<char*>("job_select_machine"), const_cast<char*>("Job_select_machine"), XmRString, sizeof(String),
     XtOffsetOf(AppData, job_select_machine), XmRString, const_cast<char*>("yourmachine")},
    {const_cast<char*>("job_select_group"), const_cast<char*>("Job_select_group"), XmRString, sizeof(String),
     XtOffsetOf(AppData, job_select_group), XmRString, const_cast<char*>("yourgroup")},
};

// The column widths (0 hides a column), read into the two column records.
#define XWQ_WIDTH(name, record, field, value)                                                             \
    {                                                                                                     \
        const_cast<char*>(name), const_cast<char*>(name), XmRInt, sizeof(int), XtOffsetOf(record, field), \
            XmRImmediate, reinterpret_cast<XtPointer>(value)                                              \
    }
XtResource kJobWidths[] = {
    XWQ_WIDTH("jobid_len", JobColumns, id, 24),
    XWQ_WIDTH("job_owner_len", JobColumns, owner, 10),
    XWQ_WIDTH("job_stime_len", JobColumns, submitted, 11),
    XWQ_WIDTH("job_stat_len", JobColumns, state, 2),
    XWQ_WIDTH("job_prio_len", JobColumns, priority, 3),
    XWQ_WIDTH("job_class_len", JobColumns, jobClass, 12),
    XWQ_WIDTH("job_group_len", JobColumns, group, 0),
    XWQ_WIDTH("job_host_len", JobColumns, runningOn, 11),
};
XtResource kMachineWidths[] = {
    XWQ_WIDTH("mach_name_len", MachineColumns, name, 25),
    XWQ_WIDTH("mach_cpu_len", MachineColumns, cpus, 0),
    XWQ_WIDTH("mach_schedstate_len", MachineColumns, schedd, 6),
    XWQ_WIDTH("mach_inq_len", MachineColumns, queued, 4),
    XWQ_WIDTH("mach_act_len", MachineColumns, active, 3),
    XWQ_WIDTH("mach_startdstate_len", MachineColumns, startd, 6),
    XWQ_WIDTH("mach_run_len", MachineColumns, running, 3),
    XWQ_WIDTH("mach_ldavg_len", MachineColumns, ldavg, 5),
    XWQ_WIDTH("mach_idle_len", MachineColumns, idle, 4),
    XWQ_WIDTH("mach_arch_len", MachineColumns, arch, 9),
    XWQ_WIDTH("mach_opsys_len", MachineColumns, opsys, 9),
};
#undef XWQ_WIDTH

XrmOptionDescRec kOptions[] = {
    {const_cast<char*>("-debug"), const_cast<char*>("*debug"), XrmoptionNoArg, const_cast<char*>("True")},
    {const_cast<char*>("-prompt"), const_cast<char*>("*prompt"), XrmoptionNoArg, const_cast<char*>("True")},
    {const_cast<char*>("-job_sort"), const_cast<char*>("*job_sort"), XrmoptionSepArg, nullptr},
    {const_cast<char*>("-job_sort_2nd"), const_cast<char*>("*job_sort_2nd"), XrmoptionSepArg, nullptr},
    {const_cast<char*>("-job_refresh"), const_cast<char*>("*job_refresh"), XrmoptionSepArg, nullptr},
    {const_cast<char*>("-machine_sort"), const_cast<char*>("*machine_sort"), XrmoptionSepArg, nullptr},
    {const_cast<char*>("-machine_sort_2nd"), const_cast<char*>("*machine_sort_2nd"), XrmoptionSepArg, nullptr},
    {const_cast<char*>("-machine_refresh"), const_cast<char*>("*machine_refresh"), XrmoptionSepArg, nullptr},
    {const_cast<char*>("-messageWindowMax"), const_cast<char*>("*messageWindowMax"), XrmoptionSepArg, nullptr},
    {const_cast<char*>("-XCluster"), const_cast<char*>("*XCluster"), XrmoptionSepArg, nullptr},
    {const_cast<char*>("-logging"), const_cast<char*>("*logging"), XrmoptionNoArg, const_cast<char*>("True")},
    {const_cast<char*>("-logfile"), const_cast<char*>("*logfile"), XrmoptionSepArg, nullptr},
    {const_cast<char*>("-job_filter"), const_cast<char*>("*job_filter"), XrmoptionSepArg, nullptr},
    {const_cast<char*>("-job_select_name"), const_cast<char*>("*job_select_name"), XrmoptionSepArg, nullptr},
    {const_cast<char*>("-job_select_machine"), const_cast<char*>("*job_select_machine"), XrmoptionSepArg, nullptr},
    {const_cast<char*>("-job_select_group"), const_cast<char*>("*job_select_group"), XrmoptionSepArg, nullptr},
};

String kFallbacks[] = {
    const_cast<char*>("*fontList: fixed"),
    const_cast<char*>("*jobList.visibleItemCount: 10"),
    const_cast<char*>("*machineList.visibleItemCount: 6"),
    const_cast<char*>("*messages.rows: 8"),
    const_cast<char*>("*messages.columns: 100"),
    nullptr,
};

XtAppContext appContext;
Widget toplevel, jobList, jobHeader, machineList, machineHeader, messages;
std::string cluster;
UserRights me;
std::vector<JobRow> jobs;
std::vector<MachineRow> machines;
JobColumns jobColumns;
MachineColumns machineColumns;
int jobSort1 = kSortName, jobSort2 = kSortNone, machineSort1 = kSortName, machineSort2 = kSortNone;
XtIntervalId jobTimer = 0, machineTimer = 0;
int jobSelection = kAllJobs;
std::string selectUser, selectHost, selectGroup;
FILE* testOutput = nullptr;  // the lists as shown, for the window tests
int messageLog = -1;         // the message log while logging

// ---- messages pane

void appendText(const std::string& text) {
    XmTextPosition end = XmTextGetLastPosition(messages);
    XmTextInsert(messages, end, const_cast<char*>(text.c_str()));
    end = XmTextGetLastPosition(messages);
    if (app.messageWindowMax > 0 && end > app.messageWindowMax) {
        // Keep the newest text: drop whole lines from the front.
        char* all = XmTextGetString(messages);
        std::string s = all;
        XtFree(all);
        size_t cut = s.size() - static_cast<size_t>(app.messageWindowMax);
        const size_t nl = s.find('\n', cut);
        cut = nl == std::string::npos ? cut : nl + 1;
        XmTextReplace(messages, 0, static_cast<XmTextPosition>(cut), const_cast<char*>(""));
        end = XmTextGetLastPosition(messages);
    }
    XmTextShowPosition(messages, end);
    if (messageLog >= 0) (void)!write(messageLog, text.data(), text.size());
    if (testOutput) {
        fprintf(testOutput, "MESSAGE %s", text.c_str());
        if (text.empty() || text.back() != '\n') fputc('\n', testOutput);
        fflush(testOutput);
    }
}

// A monitor message: with its time stamp.
void message(const std::string& text) {
    const time_t now = time(nullptr);
    struct tm tm {};
    localtime_r(&now, &tm);
    char stamp[32];
    strftime(stamp, sizeof stamp, "%m/%d %H:%M:%S ", &tm);
    appendText(stamp + text + (text.empty() || text.back() != '\n' ? "\n" : ""));
}

// ---- lists

void setList(Widget list, const std::vector<std::string>& rows, const std::set<int>& selected) {
    XmListDeleteAllItems(list);
    std::vector<XmString> items;
    items.reserve(rows.size());
    for (const std::string& r : rows) items.push_back(XmStringCreateLocalized(const_cast<char*>(r.c_str())));
    if (!items.empty()) XmListAddItems(list, items.data(), static_cast<int>(items.size()), 0);
    for (XmString s : items) XmStringFree(s);
    for (int pos : selected) XmListSelectPos(list, pos, False);
}

void setHeader(Widget label, const std::string& text) {
    XmString s = XmStringCreateLocalized(const_cast<char*>(text.c_str()));
    XtVaSetValues(label, XmNlabelString, s, nullptr);
    XmStringFree(s);
}

std::vector<int> selectedPositions(Widget list) {
    int* pos = nullptr;
    int count = 0;
    std::vector<int> out;
    if (XmListGetSelectedPos(list, &pos, &count)) {
        for (int i = 0; i < count; ++i) out.push_back(pos[i] - 1);
        XtFree(reinterpret_cast<char*>(pos));
    }
    return out;
}

std::vector<JobRow> selectedJobs() {
    std::vector<JobRow> out;
    for (int i : selectedPositions(jobList))
        if (i >= 0 && i < static_cast<int>(jobs.size())) out.push_back(jobs[static_cast<size_t>(i)]);
    return out;
}

std::vector<std::string> selectedMachines() {
    std::vector<std::string> out;
    for (int i : selectedPositions(machineList))
        if (i >= 0 && i < static_cast<int>(machines.size())) out.push_back(machines[static_cast<size_t>(i)].name);
    return out;
}

void refreshJobs() {
    std::set<std::string> keep;
    for (const JobRow& r : selectedJobs()) keep.insert(stepId(r));
    std::vector<JobRow> fresh;
    QueryResult q = queryJobs(fresh);
    if (!q.ok) {
        message("Cannot get the job list: " + q.error);
        return;
    }
    sortJobs(fresh, jobSort1, jobSort2);
    const std::string& text = jobSelection <= kAllByUser   ? selectUser
                              : jobSelection <= kAllByHost ? selectHost
                                                           : selectGroup;
    jobs.clear();
    for (JobRow& r : fresh)
        if (jobSelected(r, jobSelection, text)) jobs.push_back(std::move(r));
    std::vector<std::string> rows;
    std::set<int> sel;
    for (size_t i = 0; i < jobs.size(); ++i) {
        rows.push_back(jobRowText(jobs[i], jobColumns));
        if (keep.count(stepId(jobs[i]))) sel.insert(static_cast<int>(i) + 1);
    }
    setList(jobList, rows, sel);
    if (testOutput) {
        fprintf(testOutput, "JOBS %zu\n", jobs.size());
        for (size_t i = 0; i < jobs.size(); ++i)
            fprintf(testOutput, "JOB %s %s|%s\n", stepId(jobs[i]).c_str(), jobStateText(jobs[i]).c_str(),
                    rows[i].c_str());
        fprintf(testOutput, "END JOBS\n");
        fflush(testOutput);
    }
}

void refreshMachines() {
    std::set<std::string> keep;
    for (const std::string& m : selectedMachines()) keep.insert(m);
    std::vector<MachineRow> fresh;
    QueryResult q = queryMachines(fresh);
    if (!q.ok) {
        message("Cannot get the machine list: " + q.error);
        return;
    }
    sortMachines(fresh, machineSort1, machineSort2);
    machines = std::move(fresh);
    std::vector<std::string> rows;
    std::set<int> sel;
    for (size_t i = 0; i < machines.size(); ++i) {
        rows.push_back(machineRowText(machines[i], machineColumns));
        if (keep.count(machines[i].name)) sel.insert(static_cast<int>(i) + 1);
    }
    setList(machineList, rows, sel);
    if (testOutput) {
        fprintf(testOutput, "MACHINES %zu\n", machines.size());
        for (const std::string& r : rows) fprintf(testOutput, "MACHINE %s\n", r.c_str());
        fprintf(testOutput, "END MACHINES\n");
        fflush(testOutput);
    }
}

void jobTimerCb(XtPointer, XtIntervalId*) {
    jobTimer = 0;
    refreshJobs();
    if (app.job_refresh > 0)
        jobTimer = XtAppAddTimeOut(appContext, static_cast<unsigned long>(app.job_refresh) * 1000, jobTimerCb, nullptr);
}

void machineTimerCb(XtPointer, XtIntervalId*) {
    machineTimer = 0;
    refreshMachines();
    if (app.machine_refresh > 0)
        machineTimer = XtAppAddTimeOut(appContext, static_cast<unsigned long>(app.machine_refresh) * 1000,
                                       machineTimerCb, nullptr);
}

// A refresh soon after an action, whose command needs a moment to act.
void laterRefresh(XtPointer, XtIntervalId*) {
    refreshJobs();
}
void laterMachineRefresh(XtPointer, XtIntervalId*) {
    refreshMachines();
}

// ---- commands

struct Running {
    pid_t pid;
    XtInputId input;
    std::string pending;  // a line not yet complete
    bool jobs;            // refresh the job list when it ends
};
std::map<int, Running> running;
std::vector<pid_t> ending;  // closed their output, not yet reaped

void reapEnding(XtPointer, XtIntervalId*) {
    std::vector<pid_t> still;
    for (pid_t p : ending)
        if (!reapIfEnded(p)) still.push_back(p);
    ending = std::move(still);
    if (!ending.empty()) XtAppAddTimeOut(appContext, 1000, reapEnding, nullptr);
}

void childOutput(XtPointer, int* fd, XtInputId*) {
    char buf[4096];
    const ssize_t n = read(*fd, buf, sizeof buf);
    Running& r = running[*fd];
    if (n > 0) {
        r.pending.append(buf, static_cast<size_t>(n));
        const size_t nl = r.pending.rfind('\n');
        if (nl != std::string::npos) {
            appendText(r.pending.substr(0, nl + 1));
            r.pending.erase(0, nl + 1);
        }
        return;
    }
    if (n < 0 && errno == EINTR) return;
    if (!r.pending.empty()) appendText(r.pending + "\n");
    XtRemoveInput(r.input);
    close(*fd);
    if (!reapIfEnded(r.pid)) {
        ending.push_back(r.pid);
        if (ending.size() == 1) XtAppAddTimeOut(appContext, 1000, reapEnding, nullptr);
    }
    const bool refresh = r.jobs;
    running.erase(*fd);
    if (refresh) XtAppAddTimeOut(appContext, 500, laterRefresh, nullptr);
}

void runInBackground(const Argv& argv, bool refreshJobsAfter) {
    if (app.debug) message("The command to be called is " + displayLine(argv));
    std::string error;
    Child c = spawnCommand(argv, &error);
    if (c.pid < 0) {
        message("Cannot run " + argv[0] + ": " + error);
        return;
    }
    Running r{c.pid, 0, {}, refreshJobsAfter};
    r.input = XtAppAddInput(appContext, c.out, reinterpret_cast<XtPointer>(XtInputReadMask), childOutput, nullptr);
    running[c.out] = r;
}

void runPlan(const CommandPlan& plan, bool refreshJobsAfter) {
    for (const std::string& m : plan.messages) message(m);
    for (const Argv& a : plan.commands) runInBackground(a, refreshJobsAfter);
}

// A text window for a detail command's output.
void showText(const char* title, const std::string& text) {
    Widget dialog = XmCreateFormDialog(toplevel, const_cast<char*>("details"), nullptr, 0);
    XtVaSetValues(XtParent(dialog), XmNtitle, title, nullptr);
    Arg args[6];
    int n = 0;
    XtSetArg(args[n], XmNeditable, False), ++n;
    XtSetArg(args[n], XmNeditMode, XmMULTI_LINE_EDIT), ++n;
    XtSetArg(args[n], XmNrows, 20), ++n;
    XtSetArg(args[n], XmNcolumns, 90), ++n;
    Widget text_w = XmCreateScrolledText(dialog, const_cast<char*>("text"), args, n);
    XtVaSetValues(XtParent(text_w), XmNtopAttachment, XmATTACH_FORM, XmNbottomAttachment, XmATTACH_FORM,
                  XmNleftAttachment, XmATTACH_FORM, XmNrightAttachment, XmATTACH_FORM, nullptr);
    std::string joined;
    for (const std::string& l : splitLines(text, 80)) joined += l + "\n";
    XmTextSetString(text_w, const_cast<char*>(joined.c_str()));
    if (testOutput) {
        fprintf(testOutput, "WINDOW %s\n", title);
        for (const std::string& l : splitLines(text, 80)) fprintf(testOutput, "TEXT %s\n", l.c_str());
        fprintf(testOutput, "END WINDOW\n");
        fflush(testOutput);
    }
    XtManageChild(text_w);
    XtManageChild(dialog);
}

void runCollected(const char* title, const CommandPlan& plan, const char* none) {
    for (const std::string& m : plan.messages) message(m);
    std::string all;
    for (const Argv& a : plan.commands) {
        if (app.debug) message("The command to be called is " + displayLine(a));
        all += runAndCollect(a, nullptr);
    }
    if (all.empty()) {
        message(none);
        return;
    }
    showText(title, all);
}

// ---- confirmation and prompts

std::function<void()> confirmed;

void confirmOk(Widget w, XtPointer, XtPointer) {
    std::function<void()> f = std::move(confirmed);
    confirmed = nullptr;
    XtDestroyWidget(XtParent(w));
    if (f) f();
}
void dialogCancel(Widget w, XtPointer, XtPointer) {
    confirmed = nullptr;
    XtDestroyWidget(XtParent(w));
}

void confirmThen(const std::string& question, std::function<void()> action) {
    if (!app.prompt) {
        action();
        return;
    }
    confirmed = std::move(action);
    XmString q = XmStringCreateLocalized(const_cast<char*>(question.c_str()));
    Arg a[1];
    XtSetArg(a[0], XmNmessageString, q);
    Widget d = XmCreateQuestionDialog(toplevel, const_cast<char*>("confirm"), a, 1);
    XmStringFree(q);
    XtUnmanageChild(XmMessageBoxGetChild(d, XmDIALOG_HELP_BUTTON));
    XtAddCallback(d, XmNokCallback, confirmOk, nullptr);
    XtAddCallback(d, XmNcancelCallback, dialogCancel, nullptr);
    XtManageChild(d);
}

std::vector<JobRow> jobsOrSay() {
    std::vector<JobRow> sel = selectedJobs();
    if (sel.empty()) message("7846-083 No valid jobs selected.  Command not sent\n");
    return sel;
}

void jobAction(JobOp op, const char* question) {
    std::vector<JobRow> sel = jobsOrSay();
    if (sel.empty()) return;
    confirmThen(question, [op, sel] { runPlan(jobCommand(op, "", sel, me, cluster), true); });
}

void cancelCb(Widget, XtPointer, XtPointer) {
    jobAction(JobOp::Cancel, "Cancel the selected jobs?");
}
void holdCb(Widget, XtPointer, XtPointer) {
    jobAction(JobOp::Hold, "Hold the selected jobs?");
}
void systemHoldCb(Widget, XtPointer, XtPointer) {
    jobAction(JobOp::SystemHold, "Put a system hold on the selected jobs?");
}
void releaseCb(Widget, XtPointer, XtPointer) {
    jobAction(JobOp::Release, "Release the selected jobs from hold?");
}

std::vector<JobRow> priorityRows;

void priorityOk(Widget w, XtPointer, XtPointer callData) {
    auto* cbs = static_cast<XmSelectionBoxCallbackStruct*>(callData);
    char* value = static_cast<char*>(
        XmStringUnparse(cbs->value, nullptr, XmCHARSET_TEXT, XmCHARSET_TEXT, nullptr, 0, XmOUTPUT_ALL));
    std::string v = value ? value : "";
    XtFree(value);
    XtDestroyWidget(XtParent(w));
    if (v.empty()) return;
    runPlan(jobCommand(JobOp::Priority, v, priorityRows, me, cluster), true);
}

void priorityCb(Widget, XtPointer, XtPointer) {
    priorityRows = jobsOrSay();
    if (priorityRows.empty()) return;
    XmString label = XmStringCreateLocalized(const_cast<char*>("Priority (0 to 100, or +n / -n to change it):"));
    Arg a[1];
    XtSetArg(a[0], XmNselectionLabelString, label);
    Widget d = XmCreatePromptDialog(toplevel, const_cast<char*>("priority"), a, 1);
    XmStringFree(label);
    XtUnmanageChild(XmSelectionBoxGetChild(d, XmDIALOG_HELP_BUTTON));
    XtAddCallback(d, XmNokCallback, priorityOk, nullptr);
    XtAddCallback(d, XmNcancelCallback, dialogCancel, nullptr);
    XtManageChild(d);
}

void jobDetailsCb(Widget, XtPointer, XtPointer) {
    std::vector<JobRow> sel = jobsOrSay();
    if (sel.empty()) return;
    runCollected("Job Details", jobDetails(sel, cluster), "7846-010 Could not get Details for selected jobs.\n");
}

void selectAllCb(Widget, XtPointer client, XtPointer) {
    Widget list = static_cast<Widget>(client);
    int count = 0;
    XtVaGetValues(list, XmNitemCount, &count, nullptr);
    unsigned char policy = 0;
    XtVaGetValues(list, XmNselectionPolicy, &policy, nullptr);
    XtVaSetValues(list, XmNselectionPolicy, XmMULTIPLE_SELECT, nullptr);
    XmListDeselectAllItems(list);
    for (int i = 1; i <= count; ++i) XmListSelectPos(list, i, False);
    XtVaSetValues(list, XmNselectionPolicy, policy, nullptr);
}
void deselectAllCb(Widget, XtPointer client, XtPointer) {
    XmListDeselectAllItems(static_cast<Widget>(client));
}

// The Select menu: which jobs the list shows, said in the messages pane.
void selectJobsCb(Widget, XtPointer client, XtPointer) {
    jobSelection = static_cast<int>(reinterpret_cast<intptr_t>(client));
    switch (jobSelection) {
        case kAllRunning:
            message("Show all running jobs.\n");
            break;
        case kAllIdle:
            message("Show all jobs not running.\n");
            break;
        case kAllByUser:
            message("Show all jobs owned by " + selectUser + ".\n");
            break;
        case kAllByHost:
            message("Show all jobs submitted to " + selectHost + ".\n");
            break;
        default:
            message("Show all jobs.\n");
            break;
    }
    refreshJobs();
}

// The Sort menus: the entry's key becomes the primary key and the old
// primary the secondary one.
void jobSortCb(Widget, XtPointer client, XtPointer) {
    const int key = static_cast<int>(reinterpret_cast<intptr_t>(client));
    if (key != jobSort1) jobSort2 = key == kSortNone ? kSortNone : jobSort1;
    jobSort1 = key;
    for (const std::string& t : jobSortTexts(jobSort1, jobSort2)) message(t);
    refreshJobs();
}
void jobShowSortCb(Widget, XtPointer, XtPointer) {
    for (const std::string& t : jobSortTexts(jobSort1, jobSort2)) message(t);
}
void machineSortCb(Widget, XtPointer client, XtPointer) {
    const int key = static_cast<int>(reinterpret_cast<intptr_t>(client));
    if (key != machineSort1) machineSort2 = key == kSortNone ? kSortNone : machineSort1;
    machineSort1 = key;
    refreshMachines();
}

void jobRefreshCb(Widget, XtPointer, XtPointer) {
    refreshJobs();
}
void machineRefreshCb(Widget, XtPointer, XtPointer) {
    refreshMachines();
}

void machineAction(MachineOp op, const char* question) {
    std::vector<std::string> sel = selectedMachines();
    if (sel.empty()) {
        message("No machines selected.\n");
        return;
    }
    confirmThen(question, [op, sel] {
        runPlan(machineCommand(op, sel, me), false);
        XtAppAddTimeOut(appContext, 5000, laterMachineRefresh, nullptr);
    });
}
void drainCb(Widget, XtPointer, XtPointer) {
    machineAction(MachineOp::Drain, "Drain the selected machines?");
}
void resumeCb(Widget, XtPointer, XtPointer) {
    machineAction(MachineOp::Resume, "Resume the selected machines?");
}
void machineDetailsCb(Widget, XtPointer, XtPointer) {
    std::vector<std::string> sel = selectedMachines();
    if (sel.empty()) {
        message("No machines selected.\n");
        return;
    }
    runCollected("Machine Details", machineDetails(sel, cluster), "Could not get details for selected machines.\n");
}

void quitCb(Widget, XtPointer, XtPointer) {
    exit(0);
}

// ---- building the window

Widget menu(Widget bar, const char* name, const char* label) {
    Widget pull = XmCreatePulldownMenu(bar, const_cast<char*>(name), nullptr, 0);
    XmString s = XmStringCreateLocalized(const_cast<char*>(label));
    Widget cascade =
        XtVaCreateManagedWidget(name, xmCascadeButtonWidgetClass, bar, XmNsubMenuId, pull, XmNlabelString, s, nullptr);
    XmStringFree(s);
    (void)cascade;
    return pull;
}

void entry(Widget pull, const char* name, const char* label, XtCallbackProc cb, XtPointer data = nullptr) {
    XmString s = XmStringCreateLocalized(const_cast<char*>(label));
    Widget b = XtVaCreateManagedWidget(name, xmPushButtonWidgetClass, pull, XmNlabelString, s, nullptr);
    XmStringFree(s);
    XtAddCallback(b, XmNactivateCallback, cb, data);
}

// A pane: its menubar, its heading and its list.
Widget listPane(Widget parent, const char* name, const char* listName, Widget* header, Widget* list) {
    Widget form = XtVaCreateWidget(name, xmFormWidgetClass, parent, nullptr);
    Widget bar = XmCreateMenuBar(form, const_cast<char*>("menubar"), nullptr, 0);
    XtVaSetValues(bar, XmNtopAttachment, XmATTACH_FORM, XmNleftAttachment, XmATTACH_FORM, XmNrightAttachment,
                  XmATTACH_FORM, nullptr);
    XtManageChild(bar);
    *header = XtVaCreateManagedWidget("header", xmLabelWidgetClass, form, XmNalignment, XmALIGNMENT_BEGINNING,
                                      XmNtopAttachment, XmATTACH_WIDGET, XmNtopWidget, bar, XmNleftAttachment,
                                      XmATTACH_FORM, XmNrightAttachment, XmATTACH_FORM, nullptr);
    Arg a[2];
    XtSetArg(a[0], XmNselectionPolicy, XmEXTENDED_SELECT);
    XtSetArg(a[1], XmNscrollBarDisplayPolicy, XmSTATIC);
    *list = XmCreateScrolledList(form, const_cast<char*>(listName), a, 2);
    XtVaSetValues(XtParent(*list), XmNtopAttachment, XmATTACH_WIDGET, XmNtopWidget, *header, XmNbottomAttachment,
                  XmATTACH_FORM, XmNleftAttachment, XmATTACH_FORM, XmNrightAttachment, XmATTACH_FORM, nullptr);
    XtManageChild(*list);
    XtManageChild(form);
    return bar;
}

void buildWindow() {
    Widget main = XtVaCreateManagedWidget("main_window", xmMainWindowWidgetClass, toplevel, nullptr);
    Widget bar = XmCreateMenuBar(main, const_cast<char*>("menubar"), nullptr, 0);
    Widget file = menu(bar, "file", "File");
    entry(file, "refresh", "Refresh", [](Widget, XtPointer, XtPointer) {
        refreshJobs();
        if (!kSubmitOnly) refreshMachines();
    });
    entry(file, "exit", "Exit", quitCb);
    XtManageChild(bar);

    Widget panes = XtVaCreateManagedWidget("panes", xmPanedWindowWidgetClass, main, nullptr);
    Widget jobBar = listPane(panes, "jobs", "jobList", &jobHeader, &jobList);
    Widget actions = menu(jobBar, "jobActions", "Actions");
    entry(actions, "cancel", "Cancel", cancelCb);
    if (!kSubmitOnly) {
        entry(actions, "hold", "Hold", holdCb);
        entry(actions, "systemHold", "System Hold", systemHoldCb);
        entry(actions, "release", "Release From Hold", releaseCb);
        entry(actions, "priority", "Priority", priorityCb);
    }
    entry(actions, "details", "Details", jobDetailsCb);
    entry(actions, "selectAll", "Select All", selectAllCb, jobList);
    entry(actions, "deselectAll", "Deselect All", deselectAllCb, jobList);
    entry(actions, "refresh", "Refresh", jobRefreshCb);
    Widget select = menu(jobBar, "jobSelect", "Select");
    auto code = [](int c) { return reinterpret_cast<XtPointer>(static_cast<intptr_t>(c)); };
    entry(select, "allJobs", "All Jobs", selectJobsCb, code(kAllJobs));
    entry(select, "running", "Running Jobs", selectJobsCb, code(kAllRunning));
    entry(select, "notRunning", "Jobs Not Running", selectJobsCb, code(kAllIdle));
    entry(select, "mine", "My Jobs", selectJobsCb, code(kAllByUser));
    entry(select, "thisHost", "Jobs Submitted Here", selectJobsCb, code(kAllByHost));
    Widget sort = menu(jobBar, "jobSort", "Sort");
    const std::pair<const char*, int> jobKeys[] = {
        {"Sort by Owner", kSortName},
        {"Sort by Submission Time", kSortTime},
        {"Sort by Class", kSortClass},
        {"Sort by Submitting Machine", kSortMachine},
        {"Sort by Priority", kSortPriority},
        {"Sort by State", kSortState},
        {"Sort by Running Machine", kSortRunMachine},
        {"Sort by Dispatch Order", kSortDispatch},
        {"No Sort", kSortNone},
    };
    for (const auto& [label, key] : jobKeys) entry(sort, "sortKey", label, jobSortCb, code(key));
    entry(sort, "showSort", "Show Sort", jobShowSortCb);
    setHeader(jobHeader, jobHeading(jobColumns));

    if (!kSubmitOnly) {
        Widget machBar = listPane(panes, "machines", "machineList", &machineHeader, &machineList);
        Widget mactions = menu(machBar, "machineActions", "Actions");
        entry(mactions, "details", "Details", machineDetailsCb);
        entry(mactions, "selectAll", "Select All", selectAllCb, machineList);
        entry(mactions, "deselectAll", "Deselect All", deselectAllCb, machineList);
        entry(mactions, "refresh", "Refresh", machineRefreshCb);
        Widget msort = menu(machBar, "machineSort", "Sort");
        const std::pair<const char*, int> machineKeys[] = {
            {"Sort by Name", kSortName},     {"Sort by Run", kSortRunning}, {"Sort by Act", kSortActive},
            {"Sort by Startd", kSortState},  {"Sort by LdAvg", kSortLdavg}, {"Sort by Idle", kSortIdle},
            {"Sort by Arch", kSortArch},     {"Sort by OpSys", kSortOpsys}, {"Sort by InQ", kSortQueued},
            {"Sort by Schedd", kSortSchedd}, {"No Sort", kSortNone},
        };
        for (const auto& [label, key] : machineKeys) entry(msort, "sortKey", label, machineSortCb, code(key));
        Widget admin = menu(machBar, "admin", "Admin");
        entry(admin, "drain", "Drain", drainCb);
        entry(admin, "resume", "Resume", resumeCb);
        setHeader(machineHeader, machineHeading(machineColumns));
    }

    Arg a[3];
    XtSetArg(a[0], XmNeditable, False);
    XtSetArg(a[1], XmNeditMode, XmMULTI_LINE_EDIT);
    XtSetArg(a[2], XmNcursorPositionVisible, False);
    messages = XmCreateScrolledText(panes, const_cast<char*>("messages"), a, 3);
    XtManageChild(messages);
    XmMainWindowSetAreas(main, bar, nullptr, nullptr, nullptr, panes);
}

int sortCode(const char* word, int fallback) {
    if (!word) return fallback;
    const int k = sortKeyFromWord(word);
    return k < 0 ? fallback : k;
}

}  // namespace

int main(int argc, char** argv) {
    // The monitor's own texts and the commands' output it parses are the
    // C locale's.
    setenv("LANG", "C", 1);
    signal(SIGPIPE, SIG_IGN);
    toplevel = XtOpenApplication(&appContext, "Xwaveq", kOptions, XtNumber(kOptions), &argc, argv, kFallbacks,
                                 applicationShellWidgetClass, nullptr, 0);
    if (argc > 1) {
        fprintf(stderr, "%s: unknown option %s\n", XWQ_PROGRAM, argv[1]);
        return 1;
    }
    XtGetApplicationResources(toplevel, &app, kResources, XtNumber(kResources), nullptr, 0);
    XtGetApplicationResources(toplevel, &jobColumns, kJobWidths, XtNumber(kJobWidths), nullptr, 0);
    XtGetApplicationResources(toplevel, &machineColumns, kMachineWidths, XtNumber(kMachineWidths), nullptr, 0);
    const std::vector<std::string> widthNotes = enforceMinimumWidths(XWQ_PROGRAM, jobColumns, machineColumns);
    jobSort1 = sortCode(app.job_sort, kSortName);
    jobSort2 = sortCode(app.job_sort_2nd, kSortNone);
    machineSort1 = sortCode(app.machine_sort, kSortName);
    machineSort2 = sortCode(app.machine_sort_2nd, kSortNone);
    if (app.XCluster && *app.XCluster) cluster = app.XCluster;
    if (const char* path = getenv("XWAVEQ_TEST_OUTPUT")) testOutput = fopen(path, "a");

    std::string error;
    if (!startMonitorProcess(XWQ_PROGRAM, &error)) {
        fprintf(stderr, "%s: %s\n", XWQ_PROGRAM, error.c_str());
        return 1;
    }
    me = currentUser();
    // The defaults stand for this user, this host and the user's group.
    selectUser = app.job_select_name && strcmp(app.job_select_name, "yourname") != 0 ? app.job_select_name : me.login;
    char host[256] = {};
    gethostname(host, sizeof host - 1);
    selectHost =
        app.job_select_machine && strcmp(app.job_select_machine, "yourmachine") != 0 ? app.job_select_machine : host;
    selectGroup = app.job_select_group && strcmp(app.job_select_group, "yourgroup") != 0 ? app.job_select_group : "";
    if (app.job_filter) {
        const int f = filterFromWord(app.job_filter);
        if (f >= 0) jobSelection = f;
    }

    if (app.logging && app.logfile && *app.logfile) {
        // Appended to, never replaced; the user's own file, so only the
        // user may read it.
        messageLog = open(app.logfile, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (messageLog < 0) fprintf(stderr, "%s: cannot open %s: %s\n", XWQ_PROGRAM, app.logfile, strerror(errno));
    }
    XtVaSetValues(toplevel, XmNtitle, XWQ_PROGRAM, nullptr);
    buildWindow();
    Atom del = XmInternAtom(XtDisplay(toplevel), const_cast<char*>("WM_DELETE_WINDOW"), False);
    XtRealizeWidget(toplevel);
    XmAddWMProtocolCallback(toplevel, del, quitCb, nullptr);
    message(std::string(XWQ_PROGRAM) + " started by " + me.login + (me.admin ? " (administrator)" : ""));
    for (const std::string& n : widthNotes) message(n);
    jobTimerCb(nullptr, nullptr);
    if (!kSubmitOnly) machineTimerCb(nullptr, nullptr);
    XtAppMainLoop(appContext);
    return 0;
}
