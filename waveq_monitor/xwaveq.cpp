// xwaveq and xwaveq_so: the Motif monitor. One main window of three
// panes (jobs, machines, messages); the lists come from the core's queries
// and refresh themselves on their timers, every action runs a command
// program from an argument vector and shows its output in the messages
// pane. Single-threaded: everything runs in X Toolkit callbacks.
#include <Xm/CascadeB.h>
#include <Xm/Form.h>
#include <Xm/Frame.h>
#include <Xm/Label.h>
#include <Xm/List.h>
#include <Xm/MainW.h>
#include <Xm/MessageB.h>
#include <Xm/PanedW.h>
#include <Xm/Protocols.h>
#include <Xm/PushB.h>
#include <Xm/RowColumn.h>
#include <Xm/ScrollBar.h>
#include <Xm/ScrolledW.h>
#include <Xm/SelectioB.h>
#include <Xm/Separator.h>
#include <Xm/Text.h>
#include <Xm/TextF.h>
#include <Xm/ToggleB.h>
#include <Xm/Xm.h>
#include <fcntl.h>
#include <regex.h>
#include <signal.h>
#include <strings.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "CommandRunner.h"
#include "MonitorAdmin.h"
#include "MonitorCommands.h"
#include "MonitorMessages.h"
#include "MonitorQuery.h"
#include "MonitorShell.h"
#include "MonitorText.h"
#include "base/VersionLine.h"

namespace {

using namespace xwq;

#ifdef XWQ_SUBMIT_ONLY
// The edition is fixed at compile time, yet the code tests this constant with a plain if, so the
// branches of both editions are compiled and type-checked. The submit-only edition leaves out the
// Admin menus, the machine pane's Actions menu and several of the job actions.
constexpr bool kSubmitOnly = true;
#else
constexpr bool kSubmitOnly = false;
#endif

// Filled by one XtGetApplicationResources call in main. Xt writes straight into the members
// through the offsets in kResources, so a member whose type changes here needs its entry there
// changed as well. The String members point at storage Xt looks after, so nothing here frees them,
// and those with a null default must be tested before use.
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
    String snapfile;
    String job_filter;
    String job_select_name;
    String job_select_machine;
    String job_select_group;
    Boolean userJobPulldown;
    Boolean userMachinePulldown;
    int debugFlags;
    String queryhost;
    String removehost;
    String holdhost;
    String overridehost;
    String reservationTool;
    String editCommand;
    String shellCommand;
    String skelfile;
};
AppData app;

// Each entry names the resource, its class, its type, the size and offset of its member, and the
// default. XmRImmediate puts the value itself in the default slot, while XmRString takes a pointer
// to text; a null one leaves the member null. A size or offset that disagrees with AppData makes
// Xt overwrite the neighbouring member.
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
    {const_cast<char*>("snapfile"), const_cast<char*>("Snapfile"), XmRString, sizeof(String),
     XtOffsetOf(AppData, snapfile), XmRString, const_cast<char*>("xwaveq.snapshot")},
    {const_cast<char*>("job_filter"), const_cast<char*>("Job_filter"), XmRString, sizeof(String),
     XtOffsetOf(AppData, job_filter), XmRString, const_cast<char*>("all_jobs")},
    {const_cast<char*>("job_select_name"), const_cast<char*>("Job_select_name"), XmRString, sizeof(String),
     XtOffsetOf(AppData, job_select_name), XmRString, const_cast<char*>("yourname")},
    {const_cast<char*>("job_select_machine"), const_cast<char*>("Job_select_machine"), XmRString, sizeof(String),
     XtOffsetOf(AppData, job_select_machine), XmRString, const_cast<char*>("yourmachine")},
    {const_cast<char*>("job_select_group"), const_cast<char*>("Job_select_group"), XmRString, sizeof(String),
     XtOffsetOf(AppData, job_select_group), XmRString, const_cast<char*>("yourgroup")},
    {const_cast<char*>("userJobPulldown"), const_cast<char*>("UserJobPulldown"), XmRBoolean, sizeof(Boolean),
     XtOffsetOf(AppData, userJobPulldown), XmRImmediate, reinterpret_cast<XtPointer>(False)},
    {const_cast<char*>("userMachinePulldown"), const_cast<char*>("UserMachinePulldown"), XmRBoolean, sizeof(Boolean),
     XtOffsetOf(AppData, userMachinePulldown), XmRImmediate, reinterpret_cast<XtPointer>(False)},
    // Debug flags added to the start ones (the Debug2 menu's bits).
    {const_cast<char*>("debugFlags"), const_cast<char*>("DebugFlags"), XmRInt, sizeof(int),
     XtOffsetOf(AppData, debugFlags), XmRImmediate, reinterpret_cast<XtPointer>(0)},
    {const_cast<char*>("queryhost"), const_cast<char*>("Queryhost"), XmRString, sizeof(String),
     XtOffsetOf(AppData, queryhost), XmRString, nullptr},
    {const_cast<char*>("removehost"), const_cast<char*>("Removehost"), XmRString, sizeof(String),
     XtOffsetOf(AppData, removehost), XmRString, nullptr},
    {const_cast<char*>("holdhost"), const_cast<char*>("Holdhost"), XmRString, sizeof(String),
     XtOffsetOf(AppData, holdhost), XmRString, nullptr},
    {const_cast<char*>("overridehost"), const_cast<char*>("Overridehost"), XmRString, sizeof(String),
     XtOffsetOf(AppData, overridehost), XmRString, nullptr},
    // The reservation tool a site installed (a program, run with no
    // arguments); none by default.
    {const_cast<char*>("reservationTool"), const_cast<char*>("ReservationTool"), XmRString, sizeof(String),
     XtOffsetOf(AppData, reservationTool), XmRString, nullptr},
    // The submit window's Edit and Shell buttons, and the builder's
    // defaults file.
    {const_cast<char*>("editCommand"), const_cast<char*>("EditCommand"), XmRString, sizeof(String),
     XtOffsetOf(AppData, editCommand), XmRString, const_cast<char*>("xterm -e vi")},
    {const_cast<char*>("shellCommand"), const_cast<char*>("ShellCommand"), XmRString, sizeof(String),
     XtOffsetOf(AppData, shellCommand), XmRString, const_cast<char*>("xterm")},
    {const_cast<char*>("skelfile"), const_cast<char*>("Skelfile"), XmRString, sizeof(String),
     XtOffsetOf(AppData, skelfile), XmRString, nullptr},
};

// The site's own commands: userJob_Option<n>_command, _parameter and
// _output, and the same for userMachine, n from 1 to 10.
struct SiteCommand {
    // Only decides whether the menu entry can be chosen. Whether a chosen entry does anything
    // depends on the command.
    Boolean active;  // userJob_Option<n>: the entry can be chosen
    // Null or empty means nothing to run: siteCommandCb then returns without a word.
    String command;
    // When set, the selected step ids or machine names go with the command, and an empty selection
    // is refused with a message.
    Boolean parameter;
    // May be null, which siteCommandCb treats like an empty value when it works out where the
    // output goes.
    String output;
};
// Also the offset that separates the two menus' callback codes: 0 to 9 are the job commands and 10
// to 19 the machine commands.
constexpr int kSiteCommands = 10;
SiteCommand siteJob[kSiteCommands], siteMachine[kSiteCommands];
std::vector<std::string> siteNames;  // keeps the resource names alive

// Reads all the site commands of one menu in a single resource query. Four names are built for
// each command, then one resource per name is aimed at the matching member of the matching array
// element, so that Xt fills the whole array at once. The array must have kSiteCommands elements.
void readSiteCommands(Widget top, const char* stem, SiteCommand* into) {
    std::vector<XtResource> res;
    for (int i = 0; i < kSiteCommands; ++i) {
        const std::string base = std::string(stem) + "_Option" + std::to_string(i + 1);
        // Each entry adds four names in this order, which the k, k + 1, k + 2 and k + 3 below rely
        // on. For the first job command they are userJob_Option1, userJob_Option1_command,
        // userJob_Option1_parameter and userJob_Option1_output.
        for (const char* part : {"", "_command", "_parameter", "_output"}) siteNames.push_back(base + part);
    }
    // Index of the first name added by this call. The first call leaves 40 names and starts at 0;
    // the second leaves 80 and starts at 40. The pointers are taken only from here on, after the
    // last push_back of this call, because a growing vector moves its strings.
    size_t k = siteNames.size() - 4 * kSiteCommands;
    auto name = [&](size_t i) { return const_cast<char*>(siteNames[i].c_str()); };
    for (int i = 0; i < kSiteCommands; ++i, k += 4) {
        // Offsets count from the start of the whole array, not from one element, since Xt gets the
        // array as a single block. Element 3 therefore starts at three times the size of a
        // SiteCommand.
        const Cardinal off = static_cast<Cardinal>(sizeof(SiteCommand) * static_cast<size_t>(i));
        res.push_back({name(k), name(k), XmRBoolean, sizeof(Boolean),
                       static_cast<Cardinal>(off + XtOffsetOf(SiteCommand, active)), XmRImmediate,
                       reinterpret_cast<XtPointer>(False)});
        res.push_back({name(k + 1), name(k + 1), XmRString, sizeof(String),
                       static_cast<Cardinal>(off + XtOffsetOf(SiteCommand, command)), XmRString, nullptr});
        res.push_back({name(k + 2), name(k + 2), XmRBoolean, sizeof(Boolean),
                       static_cast<Cardinal>(off + XtOffsetOf(SiteCommand, parameter)), XmRImmediate,
                       reinterpret_cast<XtPointer>(False)});
        res.push_back({name(k + 3), name(k + 3), XmRString, sizeof(String),
                       static_cast<Cardinal>(off + XtOffsetOf(SiteCommand, output)), XmRString, nullptr});
    }
    // The query runs while the names and the resource vector are both alive; the String values it
    // leaves in the array belong to Xt.
    XtGetApplicationResources(top, into, res.data(), static_cast<Cardinal>(res.size()), nullptr, 0);
}

// The column widths (0 hides a column) and labels, read into the two
// column records from their _len and _label resources.
struct ColumnResources {
    // Both arrays share the index of the column definitions. Definitions from the 33rd on have no
    // place here and are passed over by readColumns.
    int width[32];
    String label[32];
};
// Works for both column records because each definition carries a pointer to the width member it
// stands for. The values go first into a plain structure, since Xt needs byte offsets and cannot
// write through member pointers, and are then copied into the record.
template <class Columns>
void readColumns(Widget top, Columns& into, const std::vector<ColumnDef<Columns>>& defs) {
    ColumnResources got{};
    std::vector<XtResource> res;
    for (size_t i = 0; i < defs.size() && i < 32; ++i) {
        // The width already in the record is the default, so a site that sets no resource keeps
        // the built-in width. The value travels inside the pointer, as XmRImmediate expects.
        res.push_back({const_cast<char*>(defs[i].widthResource), const_cast<char*>(defs[i].widthResource), XmRInt,
                       sizeof(int), static_cast<Cardinal>(XtOffsetOf(ColumnResources, width) + i * sizeof(int)),
                       XmRImmediate, reinterpret_cast<XtPointer>(static_cast<intptr_t>(into.*(defs[i].width)))});
        res.push_back({const_cast<char*>(defs[i].labelResource), const_cast<char*>(defs[i].labelResource), XmRString,
                       sizeof(String), static_cast<Cardinal>(XtOffsetOf(ColumnResources, label) + i * sizeof(String)),
                       XmRString, const_cast<char*>(defs[i].label)});
    }
    XtGetApplicationResources(top, &got, res.data(), static_cast<Cardinal>(res.size()), nullptr, 0);
    // Emptied first, so that labels[i] lines up with definition i even if the record held labels
    // before.
    into.labels.clear();
    for (size_t i = 0; i < defs.size() && i < 32; ++i) {
        // A width of 0 is copied like any other. Later code reads it as a hidden column, as
        // refreshMachines does when it tests the idle column before capping its values.
        into.*(defs[i].width) = got.width[i];
        into.labels.push_back(got.label[i] ? got.label[i] : defs[i].label);
    }
}

// Maps command line options to resource settings, so that an option and a resource file line reach
// AppData by the same way. XrmoptionNoArg supplies the value given here, and XrmoptionSepArg takes
// the next argument. An option missing from this table stays in argv, and main then prints the
// usage text and exits.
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
    {const_cast<char*>("-queryhost"), const_cast<char*>("*queryhost"), XrmoptionSepArg, nullptr},
    {const_cast<char*>("-holdhost"), const_cast<char*>("*holdhost"), XrmoptionSepArg, nullptr},
    {const_cast<char*>("-removehost"), const_cast<char*>("*removehost"), XrmoptionSepArg, nullptr},
    {const_cast<char*>("-overridehost"), const_cast<char*>("*overridehost"), XrmoptionSepArg, nullptr},
    {const_cast<char*>("-snapfile"), const_cast<char*>("*snapfile"), XrmoptionSepArg, nullptr},
    {const_cast<char*>("-skelfile"), const_cast<char*>("*skelfile"), XrmoptionSepArg, nullptr},
    {const_cast<char*>("-editCommand"), const_cast<char*>("*editCommand"), XrmoptionSepArg, nullptr},
    {const_cast<char*>("-shellCommand"), const_cast<char*>("*shellCommand"), XrmoptionSepArg, nullptr},
};

// Used by Xt only when it finds no application defaults file. The entries refer to widgets by the
// names given in the building code (job_status, scrheadings, details, builder and so on), so
// renaming a widget there silently drops its colours, size or title. The list must end with a null
// pointer.
String kFallbacks[] = {
    const_cast<char*>("*fontList: fixed"),
    const_cast<char*>("Xwaveq.geometry: 740x800"),
    const_cast<char*>("Xwaveq_so.geometry: 740x800"),
    const_cast<char*>("*job_status.title.labelString: Jobs"),
    const_cast<char*>("*machine_status.title.labelString: Machines"),
    const_cast<char*>("*message_area.title.labelString: Messages"),
    const_cast<char*>("*job_status*background: steelblue"),
    const_cast<char*>("*job_status*foreground: white"),
    const_cast<char*>("*machine_status*background: cadetblue"),
    const_cast<char*>("*machine_status*foreground: white"),
    const_cast<char*>("*message_area*background: dodgerblue"),
    const_cast<char*>("*message_area*foreground: white"),
    const_cast<char*>("*job_status.height: 250"),
    const_cast<char*>("*machine_status.height: 250"),
    const_cast<char*>("*scrheadings.height: 28"),
    const_cast<char*>("*job_status*list.visibleItemCount: 10"),
    const_cast<char*>("*machine_status*list.visibleItemCount: 6"),
    const_cast<char*>("*message_area*text.rows: 8"),
    const_cast<char*>("*message_area*text.columns: 100"),
    const_cast<char*>("*details.title: Information"),
    const_cast<char*>("*details*text.background: DarkSlateBlue"),
    const_cast<char*>("*details*text.foreground: white"),
    const_cast<char*>("*errdetails.title: Submit Error"),
    const_cast<char*>("*errdetails*text.background: Grey"),
    const_cast<char*>("*errdetails*text.foreground: MidnightBlue"),
    const_cast<char*>("*help*text.background: DarkOrchid"),
    const_cast<char*>("*help*text.foreground: white"),
    const_cast<char*>("*reporter.geometry: 745x460+103+150"),
    const_cast<char*>("*builder.title: Build a Job"),
    const_cast<char*>("*builder.geometry: 620x835+500+24"),
    nullptr,
};

XtAppContext appContext;
// The message pane is created last. Until then messages is null, and paneWrite sends its text to
// standard error instead.
Widget toplevel, jobList, jobHeader, machineList, machineHeader, messages;
// Empty while the monitor works on its own cluster. Once set, from the XCluster resource, the
// entries that act only locally are built but greyed out.
std::string cluster;
UserRights me;
// Runs parallel to the job list: jobs[i] is the row at list position i + 1. refreshJobs changes
// both together, and code that turns a selection into rows depends on this.
std::vector<JobRow> jobs;
// Parallel to the machine list in the same way, and holds only the machines the current selection
// lets through.
std::vector<MachineRow> machines;
std::vector<std::string> allMachineNames;  // the whole machine list's, whatever is shown
std::string selectJobIds;                  // the job id selection's text
JobColumns jobColumns;
MachineColumns machineColumns;
int jobSort1 = kSortName, jobSort2 = kSortNone, machineSort1 = kSortName, machineSort2 = kSortNone;
// Ids of the pending refresh timers, 0 when none is pending. A timer that has fired must be set
// back to 0, since its id is no longer good for XtRemoveTimeOut.
XtIntervalId jobTimer = 0, machineTimer = 0;
int jobSelection = kAllJobs;
std::string selectUser, selectHost, selectGroup;
JobQuerySelection jobQuery;  // what the job query asks the daemons for
// The codes are those of the Select menu: 1 to 7 are the states, 8 is every machine, 9 goes by
// hostOpsys and 10 by hostArch. The old value is kept so that a prompt given up can go back to it.
int machineSelection = 8, oldMachineSelection = 8;
std::string hostOpsys, hostArch;
// The debug menu's host overrides: the job queries' schedule daemon, the
// central manager that stands in for the configured one, and the remove
// and hold hosts, kept for the commands that take them.
QueryHosts queryHosts;
std::string removeHost, holdHost;
// Null unless XWAVEQ_TEST_OUTPUT names a file. Every use is guarded by a test, and the writers
// flush so that a reader sees whole records soon.
FILE* testOutput = nullptr;  // the lists as shown, for the window tests
// A descriptor, -1 while not logging. paneWrite copies to it everything it is given, before
// looking at the pane.
int messageLog = -1;         // the message log while logging
std::string logPath;         // its path while logging
std::string defaultLogFile = "xwaveq.log", defaultSnapshotFile = "xwaveq.snapshot";

// ---- what the window tests read: where a widget's middle is on the
// screen, so that they can click it whatever the layout

void reportWidgets(Widget w, const std::string& path) {
    // Walks the widget tree downwards and writes one line for each widget that is managed and
    // realized. Names are joined with dots, so the same name under different parents stays
    // distinct, as in toppane.job_status.menubar.
    if (!testOutput || !w) return;
    const std::string here = path.empty() ? std::string(XtName(w)) : path + "." + XtName(w);
    // An unrealized widget has no window to give a position for. Its children are still visited
    // below, because the test guards only this widget's own line.
    if (XtIsManaged(w) && XtIsRealized(w)) {
        Dimension width = 0, height = 0;
        XtVaGetValues(w, XmNwidth, &width, XmNheight, &height, nullptr);
        Position x = 0, y = 0;
        // Turns the middle of the widget into root window coordinates: for a widget 100 by 20, the
        // point 50, 10 measured from its own corner.
        XtTranslateCoords(w, static_cast<Position>(width / 2), static_cast<Position>(height / 2), &x, &y);
        fprintf(testOutput, "WIDGET %s %d %d\n", here.c_str(), x, y);
    }
    if (XtIsComposite(w)) {
        WidgetList children = nullptr;
        Cardinal n = 0;
        XtVaGetValues(w, XmNchildren, &children, XmNnumChildren, &n, nullptr);
        for (Cardinal i = 0; i < n; ++i) reportWidgets(children[i], here);
    }
    fflush(testOutput);
}

// The reports waiting for their widget to be laid out; a widget
// destroyed first takes its report with it.
std::map<Widget, XtIntervalId> pendingReports;
// Widgets that already have the destroy callback. It prevents a second registration each time a
// kept window is shown again.
std::set<Widget> watchedForReports;

// The entry is removed first because the timer has fired; leaving it would make reportLater refuse
// the next report for this widget.
void reportLaterCb(XtPointer client, XtIntervalId*) {
    Widget w = static_cast<Widget>(client);
    pendingReports.erase(w);
    reportWidgets(w, "");
}
// Cancels the waiting report, so the timer cannot reach a widget that no longer exists. Forgetting
// the widget in both containers also matters because Xt may hand out the same address to a later
// widget.
void reportGone(Widget w, XtPointer, XtPointer) {
    watchedForReports.erase(w);
    auto it = pendingReports.find(w);
    if (it == pendingReports.end()) return;
    XtRemoveTimeOut(it->second);
    pendingReports.erase(it);
}
// Once the window is laid out and shown.
void reportLater(Widget w) {
    // At most one report is pending for a widget, so several requests in quick succession give one
    // report.
    if (!testOutput || pendingReports.count(w)) return;
    // The insert succeeds only the first time a widget is seen, which is when the destroy callback
    // has to be added.
    if (watchedForReports.insert(w).second) XtAddCallback(w, XmNdestroyCallback, reportGone, nullptr);
    // Waits 300 milliseconds, since positions are only meaningful after the layout and the window
    // manager have settled.
    pendingReports[w] = XtAppAddTimeOut(appContext, 300, reportLaterCb, w);
}
void reportOnMap(Widget w, XtPointer, XtPointer) {
    // Said at once: the tests time how soon the monitor answers.
    if (testOutput) {
        fprintf(testOutput, "MAPPED %s\n", XtName(w));
        fflush(testOutput);
    }
    reportLater(w);
}

// The shown rows of a list.
void reportRows(Widget list) {
    if (!testOutput || !XtIsRealized(list)) return;
    int count = 0;
    XtVaGetValues(list, XmNitemCount, &count, nullptr);
    // Motif list positions start at 1. The report stops at 40 rows to keep it short for long
    // lists.
    for (int pos = 1; pos <= count && pos <= 40; ++pos) {
        Position x = 0, y = 0;
        Dimension w = 0, h = 0;
        // Fails for a row that is scrolled out of sight, which has no position to click.
        if (!XmListPosToBounds(list, pos, &x, &y, &w, &h)) continue;
        Position rx = 0, ry = 0;
        // Points 20 pixels into the row and halfway down its height, so the click lands on the
        // text whatever the width of the row.
        XtTranslateCoords(list, static_cast<Position>(x + 20), static_cast<Position>(y + h / 2), &rx, &ry);
        // The two panes' lists are both "list": they go by their pane's name.
        const char* name = list == jobList ? "job_status" : list == machineList ? "machine_status" : XtName(list);
        fprintf(testOutput, "ROW %s %d %d %d\n", name, pos, rx, ry);
    }
    fflush(testOutput);
}

// ---- messages pane

uint64_t debugFlags = kStartDebugFlags;
Catalogue catalogue;

// Writes into the pane (and the log while logging). The pane keeps at
// most messageWindowMax characters: the oldest lines go first.
void paneWrite(const std::string& text) {
    // The log copy comes first and the pane second, so a message reaches the log even when the
    // pane does not exist yet.
    if (text.empty()) return;
    if (messageLog >= 0) {
        size_t done = 0;
        // write may take only part of the text, so the loop goes on from where it stopped. An
        // interruption by a signal is tried again; any other failure is told on standard error,
        // not through message, which would come back here.
        while (done < text.size()) {
            const ssize_t n = write(messageLog, text.data() + done, text.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                fprintf(stderr, "Cannot write log file! errno = %d\n", errno);
                break;
            }
            done += static_cast<size_t>(n);
        }
    }
    if (!messages) {
        fputs(text.c_str(), stderr);
        return;
    }
    // The position after the last character, which serves as the length of the text now in the
    // pane. With a limit of 16384 and 16300 characters shown, 84 more still fit, while 200 more
    // would make 16500 and cause old text to be dropped first.
    const XmTextPosition end = XmTextGetLastPosition(messages);
    if (app.messageWindowMax > 0 &&
        static_cast<size_t>(end) + text.size() > static_cast<size_t>(app.messageWindowMax)) {
        // XmTextGetString returns a copy that must be freed. It is fetched only when something has
        // to go, because copying the whole pane for each message would be wasteful.
        char* all = XmTextGetString(messages);
        const size_t drop = paneDropCount(all ? all : "", text.size(), static_cast<size_t>(app.messageWindowMax));
        XtFree(all);
        if (drop > 0) XmTextReplace(messages, 0, static_cast<XmTextPosition>(drop), const_cast<char*>(""));
    }
    // Appended at the end as it is after the trimming, so the position is asked for again and not
    // reused from above. The pane then scrolls to show the newest text.
    XmTextInsert(messages, XmTextGetLastPosition(messages), const_cast<char*>(text.c_str()));
    XmTextShowPosition(messages, XmTextGetLastPosition(messages));
}

// Gives the text to the window tests, ended with a newline if it has none, so that the next record
// starts on its own line.
void testMessage(const std::string& text) {
    if (!testOutput) return;
    fprintf(testOutput, "MESSAGE %s", text.c_str());
    if (text.empty() || text.back() != '\n') fputc('\n', testOutput);
    fflush(testOutput);
}

// A command's output: as it came.
void appendText(const std::string& text) {
    paneWrite(text);
    testMessage(text);
}

// Every monitor message: filtered by the debug flags, its text from the
// catalogue, its time stamp a piece of its own. Signals wait until it is
// out.
void say(const Message& m) {
    // All decisions about flags, catalogue text and time stamp are made here. A message that is
    // not shown returns before any signal is blocked, so the blocking and restoring below stay
    // paired.
    const Printed p = printMessage(m, debugFlags, catalogue, time(nullptr));
    if (!p.shown) return;
    sigset_t all, old;
    // All signals that can be blocked are held back except SIGHUP and SIGQUIT. The old mask is put
    // back at the end, not an empty one, so a caller's own blocking survives.
    sigfillset(&all);
    sigdelset(&all, SIGHUP);
    sigdelset(&all, SIGQUIT);
    sigprocmask(SIG_BLOCK, &all, &old);
    paneWrite(p.stamp);
    paneWrite(p.text);
    testMessage(p.stamp + p.text);
    sigprocmask(SIG_SETMASK, &old, nullptr);
}

// A plain monitor message with its time stamp.
void message(const std::string& text) {
    // Adds the missing newline, because paneWrite puts text in the pane as it is and the next
    // message would otherwise continue on the same line.
    say(plain(text.empty() || text.back() != '\n' ? text + "\n" : text));
}
void sayCat(int set, int number, const char* text, std::vector<std::string> args = {}) {
    say(catalogued(set, number, text, std::move(args)));
}
// A detail only the full debug flag shows.
void debugDetail(const std::string& text) {
    // Same newline rule as message. The flag makes printMessage hold it back unless the debug
    // flags include it, so callers need not test the flags themselves.
    Message m = plain(text.empty() || text.back() != '\n' ? text + "\n" : text);
    m.flags = kMsgDebug;
    say(m);
}

// ---- lists

// New rows without losing the user's place: the old top row stays on top;
// a list grown too short shows its last rows.
void setList(Widget list, const std::vector<std::string>& rows, const std::set<int>& selected) {
    // Read before the list is emptied, since deleting the items resets the scroll position.
    int top = 1, visible = 1;
    XtVaGetValues(list, XmNtopItemPosition, &top, XmNvisibleItemCount, &visible, nullptr);
    XmListDeleteAllItems(list);
    std::vector<XmString> items;
    items.reserve(rows.size());
    // The XmStrings are only needed for the call that adds them: the list keeps copies, so they
    // are freed straight afterwards.
    for (const std::string& r : rows) items.push_back(XmStringCreateLocalized(const_cast<char*>(r.c_str())));
    if (!items.empty()) XmListAddItems(list, items.data(), static_cast<int>(items.size()), 0);
    for (XmString s : items) XmStringFree(s);
    for (int pos : selected) XmListSelectPos(list, pos, False);
    const int count = static_cast<int>(rows.size());
    // An empty list has no position to scroll to.
    if (count == 0) return;
    // Suppose row 50 was on top and 10 rows are visible. With 60 new rows, row 50 stays on top;
    // with 30, the top becomes 30 - 10 + 1 = 21, which shows the last ten; with 4, the result
    // would be negative and is raised to 1.
    XmListSetPos(list, count >= top ? top : std::max(1, count - visible + 1));
}

// The heading strip: as wide as the heading and one character more.
void setHeader(Widget strip, const std::string& text) {
    // The strip is widened to the whole heading and not to the pane, so that it can be scrolled
    // sideways along with the rows.
    XtVaSetValues(strip, XmNcolumns, static_cast<short>(text.size() + 1), nullptr);
    XmTextFieldSetString(strip, const_cast<char*>(text.c_str()));
    XmTextFieldShowPosition(strip, 0);
    if (testOutput) {
        fprintf(testOutput, "HEADING %s %s\n", strip == jobHeader ? "job_status" : "machine_status", text.c_str());
        fflush(testOutput);
    }
}

// Positions come back counted from 0, ready to index jobs, machines or a class list. The array
// Motif allocates exists only when the call succeeds, hence the free inside the test.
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

// Returns copies of the rows. Actions keep them while a question is on the screen, when an
// automatic refresh may replace jobs, so they still act on the steps the user had picked.
std::vector<JobRow> selectedJobs() {
    std::vector<JobRow> out;
    for (int i : selectedPositions(jobList))
        if (i >= 0 && i < static_cast<int>(jobs.size())) out.push_back(jobs[static_cast<size_t>(i)]);
    return out;
}

// Names are enough for the machine commands, and as strings of their own they stay good after a
// refresh has replaced the rows.
std::vector<std::string> selectedMachines() {
    std::vector<std::string> out;
    for (int i : selectedPositions(machineList))
        if (i >= 0 && i < static_cast<int>(machines.size())) out.push_back(machines[static_cast<size_t>(i)].name);
    return out;
}

// Makes the selection `code` with `text` the one the job query sends;
// false (the one before kept) when the text names nothing usable.
bool parseSelection(int code, const std::string& text) {
    // Works on a copy and takes it over only on success, so a bad text leaves the working query
    // untouched.
    JobQuerySelection next = jobQuery;
    std::vector<std::string> said;
    const bool ok = parseQueryParms(next, code, text, allMachineNames, jobs, &said);
    // Remarks are shown whether or not the text was accepted.
    for (const std::string& m : said) message(m);
    if (ok) jobQuery = std::move(next);
    return ok;
}

// The selection text the code reads.
const std::string& selectionWords(int code) {
    // A reference is returned, so the case without words needs an empty string that outlives the
    // call. The tests depend on the order of the codes: the user ones come up to kAllByUser, the
    // machine ones up to kAllByHost, and the group ones from kRunningByGroup on.
    static const std::string none;
    return code <= kAllByUser        ? selectUser
           : code <= kAllByHost      ? selectHost
           : code >= kRunningByGroup ? selectGroup
                                     : none;
}

// The one way the job list gets new contents: the selected step ids are noted, the daemons asked,
// the answer sorted and filtered, and the rows rebuilt. On a failed query it returns before
// touching jobs or the list, so the old contents stay visible and still match each other.
void refreshJobs() {
    // The start selection from the resources is parsed at the first refresh, not in main. If its
    // text is refused, this refresh ends here, and later ones carry on with the query as it
    // stands.
    static bool first = true;
    if (first) {
        first = false;
        // No job list is known yet for an identifier selection.
        if (jobSelection == kByJobId) jobSelection = kAllJobs;
        if (!parseSelection(jobSelection, selectionWords(jobSelection))) return;
    }
    std::set<std::string> keep;
    // Step ids are kept and not positions, because a step may move to another row or vanish. This
    // has to come before jobs is replaced, since the selected positions index the old vector.
    for (const JobRow& r : selectedJobs()) keep.insert(stepId(r));
    std::vector<JobRow> fresh;
    // A machine expression is matched again: the machines may have changed.
    if (jobSelection >= kRunningByHost && jobSelection <= kAllByHost && !selectHost.empty() && selectHost[0] == '(')
        parseSelection(jobSelection, selectHost);
    if (testOutput) {
        // What the query asks the daemons for, one request a line.
        for (const QueryRequest& r : queryRequests(jobQuery)) {
            fprintf(testOutput, "JOBQUERY %d", r.flags);
            for (const std::string& w : r.words) fprintf(testOutput, " %s", w.c_str());
            fprintf(testOutput, "\n");
        }
        fprintf(testOutput, "END JOBQUERY\n");
    }
    QueryResult q = queryJobs(fresh, queryHosts, &jobQuery);
    if (!q.ok) {
        message("Cannot get the job list: " + q.error);
        return;
    }
    // Sorted before the filter below, which keeps the order of the rows it lets through.
    sortJobs(fresh, jobSort1, jobSort2);
    jobs.clear();
    for (JobRow& r : fresh)
        if (keptAfterQuery(r, jobQuery)) jobs.push_back(std::move(r));
    std::vector<std::string> rows;
    std::set<int> sel;
    for (size_t i = 0; i < jobs.size(); ++i) {
        rows.push_back(jobRowText(jobs[i], jobColumns));
        // List positions start at 1, so row i of the vector is selected as i + 1.
        if (keep.count(stepId(jobs[i]))) sel.insert(static_cast<int>(i) + 1);
    }
    setList(jobList, rows, sel);
    reportRows(jobList);
    if (testOutput) {
        fprintf(testOutput, "JOBS %zu\n", jobs.size());
        for (size_t i = 0; i < jobs.size(); ++i)
            fprintf(testOutput, "JOB %s %s|%s\n", stepId(jobs[i]).c_str(), jobStateText(jobs[i]).c_str(),
                    rows[i].c_str());
        fprintf(testOutput, "END JOBS\n");
        fflush(testOutput);
    }
}

// Follows the same course as refreshJobs, with one addition: the names of all machines are
// gathered before the selection hides some of them. A failed query leaves the rows and names of
// the last good one in place.
void refreshMachines() {
    // Machine names serve as the key that survives the refresh; they are read while the old rows
    // still match the list.
    std::set<std::string> keep;
    for (const std::string& m : selectedMachines()) keep.insert(m);
    std::vector<MachineRow> fresh;
    QueryResult q = queryMachines(fresh, queryHosts);
    if (!q.ok) {
        message("Cannot get the machine list: " + q.error);
        return;
    }
    // Capped in the record itself, so that the Idle sort sees it too.
    if (machineColumns.idle > 0)
        for (MachineRow& m : fresh) m.keyboardIdle = std::min(m.keyboardIdle, 9999);
    // Done after the idle times are capped, so machines idle for more than 9999 count as equal
    // when sorted by that column.
    sortMachines(fresh, machineSort1, machineSort2);
    // Taken from the unfiltered answer. Machine expressions in the job selection and the host
    // choice for resource use must see every machine, also those the pane does not show.
    allMachineNames.clear();
    for (const MachineRow& m : fresh) allMachineNames.push_back(m.name);
    machines.clear();
    const std::string& text = machineSelection == 9 ? hostOpsys : hostArch;
    // The local cluster column names the cluster the monitor addresses.
    const std::string local = cluster.empty() ? localClusterName() : cluster;
    for (MachineRow& m : fresh) {
        m.localCluster = local;
        if (machineSelected(m, machineSelection, text)) machines.push_back(std::move(m));
    }
    std::vector<std::string> rows;
    std::set<int> sel;
    for (size_t i = 0; i < machines.size(); ++i) {
        rows.push_back(machineRowText(machines[i], machineColumns));
        if (keep.count(machines[i].name)) sel.insert(static_cast<int>(i) + 1);
    }
    setList(machineList, rows, sel);
    reportRows(machineList);
    if (testOutput) {
        fprintf(testOutput, "MACHINES %zu\n", machines.size());
        for (const std::string& r : rows) fprintf(testOutput, "MACHINE %s\n", r.c_str());
        for (const MachineRow& m : machines)
            for (const RunClass& rc : m.runClasses)
                fprintf(testOutput, "MACHINECLASS %s %s %s\n", m.name.c_str(), rc.name.c_str(),
                        rc.drained ? "drained" : "open");
        fprintf(testOutput, "END MACHINES\n");
        fflush(testOutput);
    }
}

// The automatic refreshes: each list's interval in seconds (0: off) and
// its one pending timer, counted from the end of the last refresh.
int jobInterval = 0, machineInterval = 0;

// Fires once and is set again at the end, so a slow query pushes the next refresh back and
// refreshes cannot pile up. The id is cleared first because Xt has already dropped this timer.
void jobTimerCb(XtPointer, XtIntervalId*) {
    jobTimer = 0;
    refreshJobs();
    // The interval is read after the refresh; 0 lets the cycle end here.
    if (jobInterval > 0)
        jobTimer = XtAppAddTimeOut(appContext, static_cast<unsigned long>(jobInterval) * 1000, jobTimerCb, nullptr);
}

// The counterpart of jobTimerCb, with its own id and interval, so the two lists refresh
// independently.
void machineTimerCb(XtPointer, XtIntervalId*) {
    machineTimer = 0;
    refreshMachines();
    if (machineInterval > 0)
        machineTimer =
            XtAppAddTimeOut(appContext, static_cast<unsigned long>(machineInterval) * 1000, machineTimerCb, nullptr);
}

// A new interval from the user's text: the pending refresh is cancelled
// and the next one comes a whole interval later.
void setRefresh(bool forJobs, const std::string& text) {
    // The function works on whichever of the two timers is meant, through this reference. It is
    // the single place where an interval changes, both from the prompt and from the resources at
    // start-up.
    XtIntervalId& timer = forJobs ? jobTimer : machineTimer;
    if (timer) XtRemoveTimeOut(timer);
    // Cleared even when the new interval is 0, so a later change does not try to remove a timer
    // that is gone.
    timer = 0;
    const RefreshChange r = refreshInterval(text, forJobs, debugFlags);
    // The interval in r.seconds is already checked and ready to use; whatever was remarkable about
    // the text comes back as messages.
    for (const Message& m : r.messages) say(m);
    (forJobs ? jobInterval : machineInterval) = r.seconds;
    if (!forJobs && r.seconds > 0) {
        // The user's DCE principal is not known to the monitor: empty.
        const DceSettings dce = dceSettings();
        for (const Message& m : dceAdminNotice(dce.enabled, me.admin, "", dce.adminGroup)) say(m);
    }
    if (r.seconds > 0)
        timer = XtAppAddTimeOut(appContext, static_cast<unsigned long>(r.seconds) * 1000,
                                forJobs ? jobTimerCb : machineTimerCb, nullptr);
    if (testOutput) {
        fprintf(testOutput, "REFRESH %s %d\n", forJobs ? "jobs" : "machines", r.seconds);
        fflush(testOutput);
    }
}

// A refresh soon after an action, whose command needs a moment to act.
void laterRefresh(XtPointer, XtIntervalId*) {
    // A timer callback of its own because XtAppAddTimeOut needs this signature. Unlike jobTimerCb
    // it leaves jobTimer alone, so the automatic refresh keeps its rhythm.
    refreshJobs();
}
void laterMachineRefresh(XtPointer, XtIntervalId*) {
    refreshMachines();
}

// ---- commands

// Every command runs through /bin/sh with its standard output and its
// standard error on pipes of their own, read as they come from the event
// loop: the monitor never waits for a command.
struct Stream {
    // Shared by the two streams of one command. The process is ready for reaping only when no
    // stream with this pid is left.
    pid_t pid = -1;
    // Needed to take the descriptor out of the event loop at end of file; otherwise Xt would go on
    // calling streamInput for it.
    XtInputId input = 0;
    bool isErr = false;
    bool submitErrors = false;              // a submission's error stream
    bool collect = false;                   // standard output kept for a window
    std::string pending;                    // a line not yet complete
    std::function<void(std::string)> done;  // at the end of standard output
    std::string collected;
};
// Keyed by descriptor, the one thing streamInput is given to find its stream.
std::map<int, Stream> streams;
std::vector<pid_t> ending;  // closed their output, not yet reaped
// A submission's error chunks, shown in the submit error window when its
// error stream ends (ten at most; later ones only reach the pane).
std::vector<std::string> submitErrorSlots;
constexpr size_t kSubmitErrorSlots = 10;

// Asks again every second for the children that have closed their output but have not ended. A
// timer is pending exactly while the list is not empty, which is what reapLater relies on.
void reapEnding(XtPointer, XtIntervalId*) {
    std::vector<pid_t> still;
    for (pid_t p : ending)
        if (!reapIfEnded(p)) still.push_back(p);
    ending = std::move(still);
    if (!ending.empty()) XtAppAddTimeOut(appContext, 1000, reapEnding, nullptr);
}

void reapLater(pid_t pid) {
    // A pid already on the list must not be added again.
    if (std::find(ending.begin(), ending.end(), pid) != ending.end()) return;
    if (reapIfEnded(pid)) return;
    ending.push_back(pid);
    // Only the first entry starts the timer. With more entries one is already running and will
    // cover the newcomer at its next turn.
    if (ending.size() == 1) XtAppAddTimeOut(appContext, 1000, reapEnding, nullptr);
}

void showText(const char* title, const std::string& text);
void showSubmitErrors(const std::string& text);

void submitErrorWindow() {
    // Joins the chunks into one text and clears the slots before the window is shown, so the
    // errors of the next submission start from nothing.
    std::string all;
    for (const std::string& s : submitErrorSlots) all += s;
    submitErrorSlots.clear();
    showSubmitErrors(all);
}

// Called by the event loop when a command's pipe has data or has ended. Data is either collected
// or passed on to the messages pane in whole lines. At the end of file the stream is dismantled,
// and only then are the reaping, the error window and the caller's function started.
void streamInput(XtPointer, int* fd, XtInputId*) {
    char buf[8192];
    const ssize_t n = read(*fd, buf, sizeof buf);
    // Nothing was read and nothing is lost: the descriptor is still ready, so the event loop calls
    // again.
    if (n < 0 && errno == EINTR) return;
    Stream& s = streams[*fd];
    if (n > 0) {
        const std::string chunk(buf, static_cast<size_t>(n));
        // Collected output stays out of the pane entirely; it is handed over in one piece at the
        // end.
        if (s.collect) {
            s.collected += chunk;
            return;
        }
        // The chunk is kept as read, apart from the line splitting below, and it also goes on to
        // the pane.
        if (s.submitErrors && submitErrorSlots.size() < kSubmitErrorSlots) submitErrorSlots.push_back(chunk);
        s.pending += chunk;
        // Everything up to the last newline is shown and the rest waits. If "one\ntw" arrives and
        // then "o\n", the pane gets "one\n" first and "two\n" after, instead of a line cut in the
        // middle.
        const size_t nl = s.pending.rfind('\n');
        if (nl != std::string::npos) {
            appendText(s.pending.substr(0, nl + 1));
            s.pending.erase(0, nl + 1);
        }
        return;
    }
    // The command ended without a final newline, so the last piece is still waiting and gets one
    // here.
    if (!s.pending.empty()) appendText(s.pending + "\n");
    XtRemoveInput(s.input);
    close(*fd);
    // What is needed later is moved out of the stream first, because erasing the map entry
    // destroys it and s then refers to nothing.
    const pid_t pid = s.pid;
    const bool submitErrors = s.submitErrors;
    std::function<void(std::string)> done = std::move(s.done);
    std::string collected = std::move(s.collected);
    streams.erase(*fd);
    bool other = false;
    // Looks for the command's other stream. The pid goes to reapLater only when both have ended,
    // whichever of them ends last.
    for (const auto& [f, st] : streams) other = other || st.pid == pid;
    if (!other) reapLater(pid);
    if (submitErrors && !submitErrorSlots.empty() && !submitErrorSlots.front().empty()) submitErrorWindow();
    // Run last, with the stream already gone, because it may start another command, as collectAll
    // does, and that adds new entries to the same map, possibly under the same descriptor number.
    if (done) done(std::move(collected));
}

// Takes over the descriptor, which streamInput closes at the end of the output. Storing the stream
// after registering the input is fine, since callbacks run only once control is back in the event
// loop.
void watch(int fd, Stream s) {
    s.input = XtAppAddInput(appContext, fd, reinterpret_cast<XtPointer>(XtInputReadMask), streamInput, nullptr);
    streams[fd] = std::move(s);
}

// Starts the command and returns at once; `done` runs when its standard
// output ends, with that output when `collect` is set (else it went to
// the messages pane as it came). False when it could not be started (the
// messages pane says why).
bool tkSystem(const std::string& command, std::function<void(std::string)> done, bool collect = false,
              int stdoutFd = -1) {
    // Shown only with the full debug flag, and before the start, so that a command that cannot be
    // started is still on record.
    debugDetail("The command to be called is " + command);
    std::vector<Message> failures;
    const ShellChild c = spawnShell(command, &failures, stdoutFd);
    for (const Message& m : failures) say(m);
    // On this path done is not called. A caller that must go on regardless has to look at the
    // result, as collectAll does.
    if (c.pid < 0) return false;
    Stream out;
    out.pid = c.pid;
    out.collect = collect;
    out.done = std::move(done);
    watch(c.out, std::move(out));
    // The error stream is not collected and has no function to run, so what a command says on
    // standard error appears in the messages pane even when its output goes to a window.
    Stream err;
    err.pid = c.pid;
    err.isErr = true;
    // Recognized by the first eight characters of the command line. Only such a command gets its
    // errors gathered for the submit error window.
    err.submitErrors = command.compare(0, 8, "wqsubmit") == 0;
    watch(c.err, std::move(err));
    return true;
}

void laterJobRefresh() {
    // Waits one second after the start of the command, whether or not it has ended by then; its
    // later effects show at the next refresh.
    XtAppAddTimeOut(appContext, 1000, laterRefresh, nullptr);
}

// Takes a ready argument vector and leaves the quoting to shellLine. With stdoutFd given, the
// output goes to that descriptor; the callers close their own copy once this returns.
void runInBackground(const Argv& argv, bool refreshJobsAfter, int stdoutFd = -1, std::function<void()> done = nullptr) {
    if (argv.empty()) return;
    if (!tkSystem(
            shellLine(argv),
            [done](std::string) {
                if (done) done();
            },
            false, stdoutFd))
        return;
    // The list shows what the command changed a moment after it starts.
    if (refreshJobsAfter) laterJobRefresh();
}

// Carries out a plan made elsewhere: its messages are said even if it holds no command, and its
// commands are started one after another without waiting, so several may run at the same time. Use
// runCollected where the order of the output matters.
void runPlan(const CommandPlan& plan, bool refreshJobsAfter) {
    for (const std::string& m : plan.messages) message(m);
    for (const Argv& a : plan.commands) tkSystem(shellLine(a, plan.redirect), nullptr);
    // No refresh is asked for when the plan held no commands, since nothing can have changed.
    if (refreshJobsAfter && !plan.commands.empty()) laterJobRefresh();
}

// The shared text windows, made on first use, their text replaced at each
// use: "details" for the detail commands, "errdetails" for the errors of
// a submission.
struct TextWindow {
    // Null until the first use; the window is then kept and showTextIn fills it again each time.
    Widget shell = nullptr;
    Widget text = nullptr;
};
TextWindow detailsWindow, submitErrorWindowShell;

// Builds the window if win has none yet, then replaces the title and the text and brings it up.
// The state lives in the caller's TextWindow, which makes the same code serve the shared windows
// and the site commands' single ones.
void showTextIn(TextWindow& win, const char* name, const char* title, const std::string& text) {
    if (!win.shell) {
        win.shell = XmCreateFormDialog(toplevel, const_cast<char*>(name), nullptr, 0);
        Arg args[6];
        int n = 0;
        XtSetArg(args[n], XmNeditable, False), ++n;
        XtSetArg(args[n], XmNeditMode, XmMULTI_LINE_EDIT), ++n;
        XtSetArg(args[n], XmNrows, 20), ++n;
        XtSetArg(args[n], XmNcolumns, 90), ++n;
        win.text = XmCreateScrolledText(win.shell, const_cast<char*>("text"), args, n);
        // The text sits inside a scrolled window that Motif creates around it. That parent, not
        // the text itself, is the child of the form and has to carry the attachments.
        XtVaSetValues(XtParent(win.text), XmNtopAttachment, XmATTACH_FORM, XmNbottomAttachment, XmATTACH_FORM,
                      XmNleftAttachment, XmATTACH_FORM, XmNrightAttachment, XmATTACH_FORM, nullptr);
        XtManageChild(win.text);
    }
    // A form dialog's parent is the shell the window manager decorates, so the title belongs
    // there.
    XtVaSetValues(XtParent(win.shell), XmNtitle, title, nullptr);
    std::string joined;
    // splitLines breaks the text with a limit of 80, and each piece becomes a line of the window.
    // The test output below repeats the same pieces.
    for (const std::string& l : splitLines(text, 80)) joined += l + "\n";
    XmTextSetString(win.text, const_cast<char*>(joined.c_str()));
    if (testOutput) {
        fprintf(testOutput, "WINDOW %s\n", title);
        for (const std::string& l : splitLines(text, 80)) fprintf(testOutput, "TEXT %s\n", l.c_str());
        fprintf(testOutput, "END WINDOW\n");
        fflush(testOutput);
    }
    XtManageChild(win.shell);
    // Managing a dialog that is already up does not raise it, so it is raised here in case it lies
    // behind other windows.
    XMapRaised(XtDisplay(win.shell), XtWindow(XtParent(win.shell)));
}

// A text window for a detail command's output.
void showText(const char* title, const std::string& text) {
    showTextIn(detailsWindow, "details", title, text);
}
// A site command's output: a window of its own each time, gone when the
// window manager closes it.
void forgetTextWindow(Widget, XtPointer client, XtPointer) {
    // Frees the record when the widget goes. showOwnWindow registers it for its own windows only;
    // the shared records are not heap objects.
    delete static_cast<TextWindow*>(client);
}
// Each call allocates a record that the destroy callback frees. The delete response is set to
// destroy, because the default would only hide the window and keep both it and its record.
void showOwnWindow(const char* title, const std::string& text) {
    auto* win = new TextWindow;
    showTextIn(*win, "details", title, text);
    XtVaSetValues(XtParent(win->shell), XmNdeleteResponse, XmDESTROY, nullptr);
    XtAddCallback(win->shell, XmNdestroyCallback, forgetTextWindow, win);
}
void showSubmitErrors(const std::string& text) {
    showTextIn(submitErrorWindowShell, "errdetails", "Submit Error", text);
}

// Runs the commands one after the other, their standard output collected,
// then shows it all in the details window (or says `none` when nothing
// came back). The monitor goes on answering meanwhile.
void collectAll(std::shared_ptr<std::vector<std::string>> commands, size_t next, std::shared_ptr<std::string> all,
                std::string title, std::string none) {
    // The end of the chain: all commands are through. An empty result gives the message instead of
    // an empty window.
    if (next >= commands->size()) {
        if (all->empty())
            message(none);
        else
            showText(title.c_str(), *all);
        return;
    }
    // The next command starts from the completion function of the one before, which keeps the
    // outputs in order without waiting. The shared pointers keep the list and the collected text
    // alive between the steps, when no function of the chain is on the stack.
    const bool started = tkSystem((*commands)[next],
                                  [commands, next, all, title, none](std::string out) {
                                      *all += out;
                                      collectAll(commands, next + 1, all, title, none);
                                  },
                                  true);
    // A command that cannot be started is passed over, since its completion function will not run;
    // the others still get their turn.
    if (!started) collectAll(commands, next + 1, all, title, none);
}

void runCollectedLines(const char* title, const std::vector<std::string>& commands, const char* none) {
    collectAll(std::make_shared<std::vector<std::string>>(commands), 0, std::make_shared<std::string>(), title, none);
}

// The collecting counterpart of runPlan. With no command in the plan only its messages appear, and
// the text for an empty result is not used.
void runCollected(const char* title, const CommandPlan& plan, const char* none) {
    for (const std::string& m : plan.messages) message(m);
    std::vector<std::string> lines;
    for (const Argv& a : plan.commands) lines.push_back(shellLine(a, plan.redirect));
    if (lines.empty()) return;
    runCollectedLines(title, lines, none);
}

// ---- confirmation and prompts

std::function<void()> confirmed;

void confirmOk(Widget w, XtPointer, XtPointer) {
    // The action is taken out and the global cleared before it runs, because it may itself ask
    // another question and store a new action there.
    std::function<void()> f = std::move(confirmed);
    confirmed = nullptr;
    // The callback's widget is the message box; destroying its parent, the dialog shell, takes
    // both away.
    XtDestroyWidget(XtParent(w));
    if (f) f();
}
void dialogCancel(Widget w, XtPointer, XtPointer) {
    // The stored action is dropped along with what it captured, so nothing is carried out.
    confirmed = nullptr;
    XtDestroyWidget(XtParent(w));
}

void confirmThen(const std::string& question, std::function<void()> action, bool always = false,
                 const char* name = "confirm", const char* title = nullptr) {
    // Without a question the action runs at once, inside this call. Otherwise this returns first
    // and the action runs later from confirmOk, so actions capture by value and callers put
    // follow-up work inside them.
    if (!app.prompt && !always) {
        action();
        return;
    }
    confirmed = std::move(action);
    XmString q = XmStringCreateLocalized(const_cast<char*>(question.c_str()));
    Arg a[1];
    XtSetArg(a[0], XmNmessageString, q);
    Widget d = XmCreateQuestionDialog(toplevel, const_cast<char*>(name), a, 1);
    // The dialog has made its own copy of the string, so it can be freed before the dialog is even
    // shown.
    XmStringFree(q);
    if (title) XtVaSetValues(XtParent(d), XmNtitle, title, nullptr);
    if (testOutput) {
        fprintf(testOutput, "QUESTION %s|%s\n", name, question.c_str());
        fflush(testOutput);
    }
    XtUnmanageChild(XmMessageBoxGetChild(d, XmDIALOG_HELP_BUTTON));
    XtAddCallback(d, XmNokCallback, confirmOk, nullptr);
    XtAddCallback(d, XmNcancelCallback, dialogCancel, nullptr);
    XtManageChild(d);
    reportLater(d);
}

void selectAllCb(Widget, XtPointer client, XtPointer) {
    Widget list = static_cast<Widget>(client);
    int count = 0;
    XtVaGetValues(list, XmNitemCount, &count, nullptr);
    unsigned char policy = 0;
    XtVaGetValues(list, XmNselectionPolicy, &policy, nullptr);
    // Under the extended policy XmListSelectPos replaces the selection, so the loop would leave
    // only the last row selected. The list is therefore switched to multiple selection for the
    // loop, and the former policy is put back afterwards.
    XtVaSetValues(list, XmNselectionPolicy, XmMULTIPLE_SELECT, nullptr);
    XmListDeselectAllItems(list);
    // The False argument keeps the list from calling its selection callbacks once for every row.
    for (int i = 1; i <= count; ++i) XmListSelectPos(list, i, False);
    XtVaSetValues(list, XmNselectionPolicy, policy, nullptr);
}
void deselectAllCb(Widget, XtPointer client, XtPointer) {
    XmListDeselectAllItems(static_cast<Widget>(client));
}

// ---- prompts

// A one-line prompt; `ok` gets the entered text, `cancel` runs when the
// user gives up.
struct Prompt {
    std::function<void(const std::string&)> ok;
    std::function<void()> cancel;
};

// Turns a Motif string into plain text. The buffer Motif returns must be freed with XtFree, and a
// null string or a failed conversion gives an empty text.
std::string unparse(XmString s) {
    if (!s) return "";
    char* v = static_cast<char*>(XmStringUnparse(s, nullptr, XmCHARSET_TEXT, XmCHARSET_TEXT, nullptr, 0, XmOUTPUT_ALL));
    std::string out = v ? v : "";
    XtFree(v);
    return out;
}

void promptOk(Widget w, XtPointer client, XtPointer callData) {
    // The record made by promptThen belongs to the dialog and is freed by whichever of OK and
    // Cancel comes. The function is moved out first, so it outlives both the record and the
    // widget.
    auto* p = static_cast<Prompt*>(client);
    const std::string v = unparse(static_cast<XmSelectionBoxCallbackStruct*>(callData)->value);
    std::function<void(const std::string&)> ok = std::move(p->ok);
    delete p;
    XtDestroyWidget(XtParent(w));
    // Runs after the dialog has been disposed of, so it is free to open another prompt.
    if (ok) ok(v);
}
// The mirror of promptOk. Selections that were changed before the prompt opened are put back by
// the cancel function.
void promptCancel(Widget w, XtPointer client, XtPointer) {
    auto* p = static_cast<Prompt*>(client);
    std::function<void()> cancel = std::move(p->cancel);
    delete p;
    XtDestroyWidget(XtParent(w));
    if (cancel) cancel();
}

// What a prompt's field takes: printable text, digits, or digits with a
// leading sign.
enum class Check { Text, Digits, SignedDigits };

// Refuses an insertion that holds a character the field does not take;
// deletions always pass.
void checkPromptInsert(Widget, XtPointer client, XtPointer call) {
    auto* v = static_cast<XmTextVerifyCallbackStruct*>(call);
    // A deletion brings no text, so there is nothing to check and it goes through.
    if (!v->text || !v->text->ptr) return;
    const Check check = static_cast<Check>(reinterpret_cast<intptr_t>(client));
    for (int i = 0; i < v->text->length; ++i) {
        const unsigned char ch = static_cast<unsigned char>(v->text->ptr[i]);
        bool ok = false;
        switch (check) {
            case Check::Text:
                ok = ch >= 0x20 && ch < 0x7f;
                break;
            case Check::SignedDigits:
                // A sign counts only as the first character of an insertion at the very start of
                // the field. Pasting "-30" into an empty field is taken; "3-0" is refused as a
                // whole, since the minus comes second.
                ok = (ch >= '0' && ch <= '9') || (i == 0 && v->startPos == 0 && (ch == '+' || ch == '-'));
                break;
            case Check::Digits:
                ok = ch >= '0' && ch <= '9';
                break;
        }
        if (!ok) {
            // Refuses the complete insertion, not just the bad character, so a pasted text is
            // either taken whole or not at all.
            v->doit = False;
            return;
        }
    }
}

// Returns as soon as the prompt is on the screen; the answer arrives through ok or cancel. Either
// may be empty, in which case the dialog just closes.
void promptThen(const char* name, const char* title, const std::string& label, const std::string& initial,
                std::function<void(const std::string&)> ok, std::function<void()> cancel = nullptr,
                Check check = Check::Text) {
    XmString l = XmStringCreateLocalized(const_cast<char*>(label.c_str()));
    XmString t = XmStringCreateLocalized(const_cast<char*>(initial.c_str()));
    Arg a[2];
    XtSetArg(a[0], XmNselectionLabelString, l);
    XtSetArg(a[1], XmNtextString, t);
    Widget d = XmCreatePromptDialog(toplevel, const_cast<char*>(name), a, 2);
    XmStringFree(l);
    XmStringFree(t);
    XtVaSetValues(XtParent(d), XmNtitle, title, nullptr);
    XtUnmanageChild(XmSelectionBoxGetChild(d, XmDIALOG_HELP_BUTTON));
    // Added after the dialog has its initial text, so that text is not checked; only what the user
    // enters is.
    XtAddCallback(XmSelectionBoxGetChild(d, XmDIALOG_TEXT), XmNmodifyVerifyCallback, checkPromptInsert,
                  reinterpret_cast<XtPointer>(static_cast<intptr_t>(check)));
    // One record for both callbacks. Exactly one of them frees it, as each destroys the dialog.
    auto* p = new Prompt{std::move(ok), std::move(cancel)};
    XtAddCallback(d, XmNokCallback, promptOk, p);
    XtAddCallback(d, XmNcancelCallback, promptCancel, p);
    XtManageChild(d);
    reportLater(d);
}

// Shows a text with only an OK button and needs no callback: the default behaviour of the dialog
// takes it down when the button is pressed.
void informationBox(const char* name, const char* title, const std::string& text) {
    XmString m = XmStringCreateLocalized(const_cast<char*>(text.c_str()));
    Arg a[1];
    XtSetArg(a[0], XmNmessageString, m);
    Widget d = XmCreateInformationDialog(toplevel, const_cast<char*>(name), a, 1);
    XmStringFree(m);
    XtVaSetValues(XtParent(d), XmNtitle, title, nullptr);
    XtUnmanageChild(XmMessageBoxGetChild(d, XmDIALOG_HELP_BUTTON));
    XtUnmanageChild(XmMessageBoxGetChild(d, XmDIALOG_CANCEL_BUTTON));
    XtManageChild(d);
    if (testOutput) {
        fprintf(testOutput, "DIALOG %s %s|%s\n", name, title, text.c_str());
        fflush(testOutput);
    }
    reportLater(d);
}

// ---- sorting

int codeOf(XtPointer client) {
    // Undoes code: small numbers travel in the callback's pointer argument itself, so there is
    // nothing to allocate or free. Negative values come through unchanged as well.
    return static_cast<int>(reinterpret_cast<intptr_t>(client));
}
XtPointer code(int c) {
    return reinterpret_cast<XtPointer>(static_cast<intptr_t>(c));
}

void jobShowSortCb(Widget, XtPointer, XtPointer) {
    for (const std::string& t : jobSortTexts(jobSort1, jobSort2)) message(t);
}
void machineShowSortCb(Widget, XtPointer, XtPointer) {
    for (const std::string& t : machineSortTexts(machineSort1, machineSort2)) message(t);
}

// The sort windows' radio boxes: a toggle that becomes set names the key.
bool toggledOn(XtPointer callData) {
    // In a radio box a click changes two toggles and calls back for both, the one switched off and
    // the one switched on. Acting on the second kind only gives one refresh for each click.
    return static_cast<XmToggleButtonCallbackStruct*>(callData)->set != 0;
}
void jobSortPrimaryCb(Widget, XtPointer client, XtPointer callData) {
    if (!toggledOn(callData)) return;
    jobSort1 = codeOf(client);
    refreshJobs();
}
void jobSortSecondaryCb(Widget, XtPointer client, XtPointer callData) {
    if (!toggledOn(callData)) return;
    jobSort2 = codeOf(client);
    refreshJobs();
}
void machineSortPrimaryCb(Widget, XtPointer client, XtPointer callData) {
    if (!toggledOn(callData)) return;
    machineSort1 = codeOf(client);
    refreshMachines();
}
void machineSortSecondaryCb(Widget, XtPointer client, XtPointer callData) {
    if (!toggledOn(callData)) return;
    machineSort2 = codeOf(client);
    refreshMachines();
}

// One row of a radio box. The name becomes the widget name, so resource files can address it, and
// the code is what the callback receives.
struct Toggle {
    const char* name;
    const char* label;
    int code;
};
const Toggle kJobSortToggles[] = {
    {"by_Machine", "Sort by Submitting Machine", kSortMachine},
    {"by_Name", "Sort by Owner", kSortName},
    {"by_Submission_Time", "Sort by Submission Time", kSortTime},
    {"by_State", "Sort by State", kSortState},
    {"by_Priority", "Sort by Priority", kSortPriority},
    {"by_Class", "Sort by Class", kSortClass},
    {"by_Group", "Sort by Group", kSortGroup},
    {"by_Run_Mach", "Sort by Running Machine", kSortRunMachine},
    {"by_Dispatch", "Sort by Dispatch Order", kSortDispatch},
    {"NoSort", "No Sort", kSortNone},
};
const Toggle kMachineSortToggles[] = {
    {"by_Name", "Sort by Name", kSortName},
    {"by_Schedd", "Sort by Schedd", kSortSchedd},
    {"by_Queue", "Sort by InQ", kSortQueued},
    {"by_Active", "Sort by Act", kSortActive},
    {"by_Startd", "Sort by Startd", kSortState},
    {"by_Run", "Sort by Run", kSortRunning},
    {"by_LdAvg", "Sort by LdAvg", kSortLdavg},
    {"by_Idle", "Sort by Idle", kSortIdle},
    {"by_Arch", "Sort by Arch", kSortArch},
    {"by_OpSys", "Sort by OpSys", kSortOpsys},
    {"NoSort", "No Sort", kSortNone},
};

Widget makeLabel(Widget parent, const char* name, const char* text) {
    XmString s = XmStringCreateLocalized(const_cast<char*>(text));
    Widget w = XtVaCreateManagedWidget(name, xmLabelWidgetClass, parent, XmNlabelString, s, nullptr);
    XmStringFree(s);
    return w;
}

Widget button(Widget parent, const char* name, const char* text, XtCallbackProc cb, XtPointer data) {
    XmString s = XmStringCreateLocalized(const_cast<char*>(text));
    Widget w = XtVaCreateManagedWidget(name, xmPushButtonWidgetClass, parent, XmNlabelString, s, nullptr);
    XmStringFree(s);
    XtAddCallback(w, XmNactivateCallback, cb, data);
    return w;
}

void popDownCb(Widget, XtPointer client, XtPointer) {
    XtUnmanageChild(static_cast<Widget>(client));
}

// Makes one toggle per table row, each calling cb with its code. An initial code that matches no
// row leaves every toggle unset.
Widget radioBox(Widget parent, const char* name, const Toggle* toggles, size_t n, int initial, XtCallbackProc cb) {
    Arg a[3];
    XtSetArg(a[0], XmNpacking, XmPACK_COLUMN);
    XtSetArg(a[1], XmNnumColumns, 2);
    XtSetArg(a[2], XmNorientation, XmHORIZONTAL);
    Widget box = XmCreateRadioBox(parent, const_cast<char*>(name), a, 3);
    for (size_t i = 0; i < n; ++i) {
        XmString s = XmStringCreateLocalized(const_cast<char*>(toggles[i].label));
        Widget t = XtVaCreateManagedWidget(toggles[i].name, xmToggleButtonWidgetClass, box, XmNlabelString, s, XmNset,
                                           toggles[i].code == initial ? True : False, nullptr);
        XmStringFree(s);
        XtAddCallback(t, XmNvalueChangedCallback, cb, code(toggles[i].code));
    }
    XtManageChild(box);
    return box;
}

// Built on first use; later uses only show it again, its toggles as the
// user left them.
Widget sortWindow(Widget* kept, const char* name, const char* title, const char* primary, const char* secondary,
                  const Toggle* toggles, size_t n, int first, int second, XtCallbackProc firstCb,
                  XtCallbackProc secondCb) {
    // The keeper variable belongs to the caller. The sort codes passed in matter only for the
    // first build, when the toggles get their starting state.
    if (!*kept) {
        Widget d = XmCreateFormDialog(toplevel, const_cast<char*>(name), nullptr, 0);
        XtVaSetValues(XtParent(d), XmNtitle, title, nullptr);
        Widget col = XtVaCreateManagedWidget("boxes", xmRowColumnWidgetClass, d, XmNtopAttachment, XmATTACH_FORM,
                                             XmNleftAttachment, XmATTACH_FORM, XmNrightAttachment, XmATTACH_FORM,
                                             XmNbottomAttachment, XmATTACH_FORM, nullptr);
        makeLabel(col, "primaryLabel", "Primary Sort");
        radioBox(col, primary, toggles, n, first, firstCb);
        makeLabel(col, "secondaryLabel", "Secondary Sort");
        radioBox(col, secondary, toggles, n, second, secondCb);
        // Close only hides the window. It must not destroy it, because the keeper still points at
        // it.
        button(col, "Close", "Close", popDownCb, d);
        *kept = d;
    }
    XtManageChild(*kept);
    reportLater(*kept);
    return *kept;
}

Widget jobSortWindow = nullptr, machineSortWindow = nullptr;
// What the sort windows start with, set by main from the resources. They are separate from the
// keys in use because a word that is no sort key sorts by name but sets no toggle.
int jobSortResource1 = kSortName, jobSortResource2 = kSortNone;
int machineSortResource1 = kSortName, machineSortResource2 = kSortNone;

void jobSetSortCb(Widget, XtPointer, XtPointer) {
    sortWindow(&jobSortWindow, "jobsort", "Job Sort", "JobSortPrimary", "JobSortSecondary", kJobSortToggles,
               XtNumber(kJobSortToggles), jobSortResource1, jobSortResource2, jobSortPrimaryCb, jobSortSecondaryCb);
}
void machineSetSortCb(Widget, XtPointer, XtPointer) {
    sortWindow(&machineSortWindow, "hostsort", "Machine Sort", "HostSortPrimary", "HostSortSecondary",
               kMachineSortToggles, XtNumber(kMachineSortToggles), machineSortResource1, machineSortResource2,
               machineSortPrimaryCb, machineSortSecondaryCb);
}

// ---- the machine selection

void machineSelectCb(Widget, XtPointer client, XtPointer) {
    oldMachineSelection = machineSelection;
    // Set before the prompt is answered, so both an empty entry and Cancel have to put the old
    // code back.
    machineSelection = codeOf(client);
    if (machineSelection == 9 || machineSelection == 10) {
        // Both prompts share the code below and differ only in the texts and in the variable that
        // gets the answer.
        const bool os = machineSelection == 9;
        promptThen(
            os ? "select_opsys" : "select_arch", os ? "Select by Operating System" : "Select by Architecture",
            os ? "Operating system of the machines to show:" : "Architecture of the machines to show:",
            os ? hostOpsys : hostArch,
            [os](const std::string& v) {
                if (v.empty()) {
                    machineSelection = oldMachineSelection;
                    message(os ? "7846-034 No Operating System specified. No selection performed.\n"
                               : "7846-035 No Architecture specified. No selection performed.\n");
                    return;
                }
                (os ? hostOpsys : hostArch) = v;
                refreshMachines();
            },
            [] { machineSelection = oldMachineSelection; });
        return;
    }
    refreshMachines();
}
void machineShowSelectionCb(Widget, XtPointer, XtPointer) {
    const std::string t = machineSelectionText(machineSelection, hostOpsys, hostArch);
    if (!t.empty()) message(t);
}

// ---- machine operations

std::vector<std::string> machinesOrSay(const char* none) {
    // Says the caller's message itself, so the caller only has to test for an empty result and
    // return.
    std::vector<std::string> sel = selectedMachines();
    if (sel.empty()) message(none);
    return sel;
}

struct HostOp {
    MachineOp op;
    const char* question;
};

// Refreshes the machines five seconds later, whatever the plan held. The job list is left alone,
// and the delay gives the daemons time to change state before they are asked.
void runMachinePlan(const CommandPlan& plan) {
    runPlan(plan, false);
    XtAppAddTimeOut(appContext, 5000, laterMachineRefresh, nullptr);
}

// The daemons were started, reconfigured or recycled: the monitor reads
// the configuration again, and with it the user's rights.
// The two administrator cascades (jobs and machines); none in the
// submit-only edition.
std::vector<Widget> adminCascades;
// Switches whole menus by their cascade buttons. The entries inside keep their own sensitivity, so
// those greyed for another cluster remain so.
void tkSensitizeAdmin(bool on) {
    for (Widget w : adminCascades) XtSetSensitive(w, on ? True : False);
}

void rereadConfig() {
    std::string why;
    // On failure the rights known so far stay in force and the reason is shown.
    if (!rereadMonitorConfig(&why)) {
        message("The configuration could not be read again: " + why + "\n");
        return;
    }
    const bool wasAdmin = me.admin;
    me = currentUser();
    // The menus are touched only when the administrator right has really changed.
    if (me.admin != wasAdmin) tkSensitizeAdmin(me.admin);
    debugDetail("configuration read again\n");
    if (testOutput) {
        fprintf(testOutput, "CONFIG REREAD %s\n", me.admin ? "admin" : "user");
        fflush(testOutput);
    }
}

void hostControlCb(Widget, XtPointer client, XtPointer) {
    const HostOp* op = static_cast<const HostOp*>(client);
    std::vector<std::string> sel = selectedMachines();
    if (sel.empty()) {
        // Without a selected machine, Reconfig means the monitor itself: it reads its own
        // configuration again and starts no command. The other operations need a selection.
        if (op->op == MachineOp::Reconfig) {
            rereadConfig();
            XtAppAddTimeOut(appContext, 5000, laterMachineRefresh, nullptr);
            return;
        }
        message("7846-025 No host is selected.\n");
        return;
    }
    const MachineOp m = op->op;
    // The operation and the names are captured by value, since this function has returned by the
    // time the user answers.
    confirmThen(op->question, [m, sel] {
        runMachinePlan(machineCommand(m, sel, me));
        // Only these two operations have an effect on the configuration. The re-reading follows at
        // once after the commands have been started and does not wait for them to end.
        if (m == MachineOp::Reconfig || m == MachineOp::Recycle) rereadConfig();
    });
}

// These entries are handed to hostControlCb by address through the menu callbacks, so they have to
// exist for the whole run. The question is what confirmThen shows.
const HostOp kStop{MachineOp::Stop, "STOP Waveqor on the selected machines. Are you sure? "};
const HostOp kReconfig{MachineOp::Reconfig, "RECONFIG Waveqor on the selected machines. Are you sure? "};
const HostOp kRecycle{MachineOp::Recycle, "RECYCLE Waveqor on the selected machines. Are you sure? "};
const HostOp kDrain{MachineOp::Drain, "DRAIN Waveqor on the selected machines. Are you sure? "};
const HostOp kDrainSchedd{MachineOp::DrainSchedd, "DRAIN Waveqor Schedd on the selected machines. Are you sure? "};
const HostOp kDrainStartd{MachineOp::DrainStartd, "DRAIN Waveqor Startd on the selected machines. Are you sure? "};
const HostOp kFlush{MachineOp::Flush, "FLUSH Waveqor on the selected machines. Are you sure? "};
const HostOp kSuspend{MachineOp::Suspend, "SUSPEND All Jobs on the selected machines. Are you sure? "};
const HostOp kResume{MachineOp::Resume, "RESUME Execution on the selected machines. Are you sure? "};
const HostOp kResumeSchedd{MachineOp::ResumeSchedd, "RESUME Schedd on the selected machines. Are you sure? "};
const HostOp kResumeStartd{MachineOp::ResumeStartd, "RESUME Startd on the selected machines. Are you sure? "};

// ---- the class chooser

struct ClassChoice {
    // Everything the class box needs between opening and closing. The machines are those selected
    // when it was opened, so later changes to the machine list do not matter.
    bool resume = false;
    std::vector<std::string> machines;
    std::vector<std::string> classes;
    Widget dialog = nullptr;
    Widget list = nullptr;
    Widget text = nullptr;
};
// Null while no box is open. Every callback tests it first, and classDone is the one place that
// frees it.
ClassChoice* classChoice = nullptr;

// Joins the highlighted classes with blanks, as in "small large", or gives an empty text if none
// is highlighted.
std::string chosenClass(const ClassChoice& c) {
    std::string out;
    for (int i : selectedPositions(c.list))
        if (i >= 0 && i < static_cast<int>(c.classes.size())) out += (out.empty() ? "" : " ") + c.classes[i];
    return out;
}

void classDone() {
    if (!classChoice) return;
    // The list and text widgets go with the shell, so the record that points at them is deleted in
    // the same step.
    XtDestroyWidget(XtParent(classChoice->dialog));
    delete classChoice;
    classChoice = nullptr;
}

void classRun(const std::string& classes) {
    ClassChoice* c = classChoice;
    if (!c) return;
    // Copied out before classDone deletes the record they live in.
    const bool resume = c->resume;
    const std::vector<std::string> machines = c->machines;
    classDone();
    // Text made up of nothing but blanks names no class; the box is closed all the same.
    if (classes.find_first_not_of(" \t\n") == std::string::npos) {
        message("7846-083 No valid classes selected.  Command not sent\n");
        return;
    }
    runMachinePlan(classCommand(resume, machines, classes, me));
}

std::string fieldTextPlus(Widget text, const std::string& more) {
    // The field returns an allocated copy that has to be freed.
    char* now = XmTextFieldGetString(text);
    std::string t = now ? now : "";
    XtFree(now);
    return t + more;
}

void classApplyCb(Widget, XtPointer, XtPointer) {
    if (!classChoice) return;
    const std::string c = chosenClass(*classChoice);
    if (c.empty()) return;
    // The trailing blank separates these classes from whatever is added next. After applying
    // "small" the field holds "small ", and applying "large" makes it "small large ".
    const std::string t = fieldTextPlus(classChoice->text, c + " ");
    XmTextFieldSetString(classChoice->text, const_cast<char*>(t.c_str()));
}
void classOkCb(Widget, XtPointer, XtPointer) {
    if (!classChoice) return;
    // Takes what is in the field together with what is still highlighted, so picking a class and
    // pressing OK works without Apply. A field of "small " with "large" highlighted sends "small
    // large".
    classRun(fieldTextPlus(classChoice->text, chosenClass(*classChoice)));
}
void classAllCb(Widget, XtPointer, XtPointer) {
    classRun("allclasses");
}
void classCancelCb(Widget, XtPointer, XtPointer) {
    classDone();
}

void selectClassCb(Widget, XtPointer client, XtPointer) {
    const bool resume = codeOf(client) != 0;
    const char* opName = resume ? "Resume Startd By Class" : "Drain Startd By Class";
    std::vector<std::string> sel = machinesOrSay("7846-025 No host is selected.\n");
    if (sel.empty()) return;
    // Asked afresh and not taken from the pane, because the drained state of a class may have
    // changed since the last refresh.
    std::vector<MachineRow> fresh;
    const QueryResult q = queryMachines(fresh, queryHosts);
    std::vector<std::vector<RunClass>> of;
    for (const MachineRow& m : fresh)
        if (std::find(sel.begin(), sel.end(), m.name) != sel.end()) of.push_back(m.runClasses);
    if (!q.ok) {
        message(std::string("7846-120 Could not get classes for ") + opName + ".\n");
        return;
    }
    // The resume flag decides which classes are offered: as the texts below say, drained or
    // draining ones for a resume, available ones for a drain.
    std::vector<std::string> classes = classesFor(of, resume);
    if (classes.empty()) {
        informationBox("class_select", resume ? "Resume Startd By Class" : "Information",
                       resume ? "There are no drained or draining classes for the selected machines."
                              : "There are no available classes for the selected machines.");
        return;
    }
    // Closes a box that is still open, so there is one record and one box at a time.
    classDone();
    classChoice = new ClassChoice;
    classChoice->resume = resume;
    classChoice->machines = sel;
    classChoice->classes = classes;
    std::vector<XmString> items;
    for (const std::string& c : classes) items.push_back(XmStringCreateLocalized(const_cast<char*>(c.c_str())));
    XmString listLabel = XmStringCreateLocalized(const_cast<char*>("Class Selections"));
    Arg a[4];
    XtSetArg(a[0], XmNlistItems, items.data());
    XtSetArg(a[1], XmNlistItemCount, static_cast<int>(items.size()));
    XtSetArg(a[2], XmNlistLabelString, listLabel);
    XtSetArg(a[3], XmNmustMatch, False);
    Widget d = XmCreateSelectionDialog(toplevel, const_cast<char*>(resume ? "class_resume" : "class_drain"), a, 4);
    for (XmString s : items) XmStringFree(s);
    XmStringFree(listLabel);
    XtVaSetValues(XtParent(d), XmNtitle, resume ? "Resume Startd by Class" : "Drain Startd by Class", nullptr);
    // The built-in text field holds a single entry, while several classes may be sent at once. It
    // is hidden with its label, and the field made below takes its place.
    XtUnmanageChild(XmSelectionBoxGetChild(d, XmDIALOG_TEXT));
    XtUnmanageChild(XmSelectionBoxGetChild(d, XmDIALOG_SELECTION_LABEL));
    XtUnmanageChild(XmSelectionBoxGetChild(d, XmDIALOG_HELP_BUTTON));
    // A selection dialog keeps its Apply button unmanaged by default, so it has to be managed
    // here.
    XtManageChild(XmSelectionBoxGetChild(d, XmDIALOG_APPLY_BUTTON));
    Widget work = XtVaCreateManagedWidget("work", xmRowColumnWidgetClass, d, XmNorientation, XmHORIZONTAL, nullptr);
    classChoice->text = XtVaCreateManagedWidget("Text_Append", xmTextFieldWidgetClass, work, XmNcolumns, 30, nullptr);
    button(work, "all_classes", "All", classAllCb, nullptr);
    classChoice->dialog = d;
    classChoice->list = XmSelectionBoxGetChild(d, XmDIALOG_LIST);
    XtAddCallback(d, XmNokCallback, classOkCb, nullptr);
    XtAddCallback(d, XmNapplyCallback, classApplyCb, nullptr);
    XtAddCallback(d, XmNcancelCallback, classCancelCb, nullptr);
    // OK, Apply and Cancel end the box themselves.
    XtVaSetValues(d, XmNautoUnmanage, False, nullptr);
    XtManageChild(d);
    if (testOutput) {
        fprintf(testOutput, "CLASSES %s", XtName(d));
        for (const std::string& c : classes) fprintf(testOutput, " %s", c.c_str());
        fprintf(testOutput, "\n");
        fflush(testOutput);
    }
    reportLater(d);
    // The rows have no position before the box is laid out. By the time this runs the user may
    // have closed it, hence the test inside.
    XtAppAddTimeOut(
        appContext, 300,
        [](XtPointer, XtIntervalId*) {
            if (classChoice) reportRows(classChoice->list);
        },
        nullptr);
}

// ---- where the daemons are

void findCentralManagerCb(Widget, XtPointer, XtPointer) {
    const ClusterPlaces p = clusterPlaces();
    // The search takes a function that tries a host, so it does not deal with sockets itself. The
    // function only finds out whether something answers on the port: it closes the connection at
    // once and sends nothing.
    for (const std::string& m : findCentralManager(p, "", [](const std::string&host, int port) {
             debugDetail("status: Attempting to connect with Central Manager at " + host);
             const int fd = connectTo(addressOf(host), port);
             if (fd < 0) return false;
             close(fd);
             return true;
         }))
        message(m);
}
void findScheddCb(Widget, XtPointer, XtPointer) {
    for (const std::string& m : findScheddHosts(clusterPlaces())) message(m);
}
void findSchedulerCb(Widget, XtPointer, XtPointer) {
    for (const std::string& m : findScheduler(clusterPlaces())) message(m);
}

// ---- accounting

void collectCb(Widget, XtPointer client, XtPointer) {
    const bool reservations = codeOf(client) != 0;
    std::vector<std::string> sel = selectedMachines();
    // Only the account data needs selected machines; reservation data can be collected with none,
    // and the empty list is passed on.
    if (!reservations && sel.empty()) {
        message("7846-033 No host selected for Collecting data.\n");
        return;
    }
    promptThen("collect", reservations ? "Collect Reservation Data" : "Collect Account Data",
               "Directory for the collected history files (empty: the configured one):", "",
               [sel, reservations](const std::string& dir) {
                   runInBackground(collectCommand(sel, dir, reservations), false);
               });
}

void captureCb(Widget, XtPointer, XtPointer) {
    std::vector<std::string> sel = machinesOrSay("7846-036 No host selected for Capture\n");
    if (sel.empty()) return;
    // The machines are fixed when the prompt opens; the event name comes from the answer.
    promptThen("capture", "Capture Account Data", "Name of the accounting event:", "",
               [sel](const std::string& event) { runPlan(captureCommand(sel, event, me), false); });
}

// One line of the report form: which member of ReportFields it fills, its label, and the list of
// allowed values where there is one. Adding a row to the table adds the line to the window and to
// the collection in reportOkCb.
struct ReportField {
    const char* name;
    const char* label;
    std::string ReportFields::*field;
    // Null for free text. Otherwise the line gets a Choices button that opens the list.
    const std::vector<std::string>* choices;
    // Set when the window is built, which is why the table is not const. reportOkCb reads it, and
    // can only be reached from that window.
    Widget input;
};
ReportField reportFields[] = {
    {"User", "User ID", &ReportFields::user, nullptr, nullptr},
    {"Class", "Class", &ReportFields::jobClass, nullptr, nullptr},
    {"WaveQGroup", "Waveq Group", &ReportFields::group, nullptr, nullptr},
    {"UnixGroup", "UNIX Group", &ReportFields::unixGroup, nullptr, nullptr},
    {"Host", "Allocated Host", &ReportFields::host, nullptr, nullptr},
    {"Jobid", "Job ID", &ReportFields::job, nullptr, nullptr},
    {"Type", "Report Type", &ReportFields::type, &reportTypes(), nullptr},
    {"Section", "Section", &ReportFields::section, &reportSections(), nullptr},
    {"Start", "Start Date - From", &ReportFields::start, nullptr, nullptr},
    {"StartTo", "To", &ReportFields::startTo, nullptr, nullptr},
    {"End", "End Date - From", &ReportFields::end, nullptr, nullptr},
    {"EndTo", "To", &ReportFields::endTo, nullptr, nullptr},
    {"Input", "Input data file", &ReportFields::input, nullptr, nullptr},
    {"Output", "Output to file ...", &ReportFields::output, nullptr, nullptr},
};
Widget reportWindow = nullptr;
// Follows the radio buttons by their order: 0 is Short, 1 Long and 2 Extended. The starting 0
// agrees with the toggle set at the build.
int reportFormat = 0;

void reportFormatCb(Widget, XtPointer client, XtPointer callData) {
    if (toggledOn(callData)) reportFormat = codeOf(client);
}

// The report line is reached through the pointer into the static table. The value is checked
// against the list once more before it goes into the field.
void choiceOkCb(Widget w, XtPointer client, XtPointer callData) {
    auto* f = static_cast<ReportField*>(client);
    const std::string v = unparse(static_cast<XmSelectionBoxCallbackStruct*>(callData)->value);
    XtDestroyWidget(XtParent(w));
    if (f->choices && isChoice(*f->choices, v)) XmTextFieldSetString(f->input, const_cast<char*>(v.c_str()));
}
// Called because the list was created with mustMatch and the typed text is none of its items. An
// empty text just closes the box, and the field keeps what it had.
void choiceNoMatchCb(Widget w, XtPointer, XtPointer callData) {
    const std::string v = unparse(static_cast<XmSelectionBoxCallbackStruct*>(callData)->value);
    XtDestroyWidget(XtParent(w));
    if (!v.empty()) informationBox("error", "Error", "7846-007 Not a valid selection.  Field is not set.");
}
void choiceCancelCb(Widget w, XtPointer, XtPointer) {
    XtDestroyWidget(XtParent(w));
}

void reportChoicesCb(Widget, XtPointer client, XtPointer) {
    auto* f = static_cast<ReportField*>(client);
    // The two lists are told apart by their address, which works because the table and this test
    // use the same function's reference.
    const bool section = f->choices == &reportSections();
    std::vector<XmString> items;
    for (const std::string& c : *f->choices) items.push_back(XmStringCreateLocalized(const_cast<char*>(c.c_str())));
    XmString listLabel =
        XmStringCreateLocalized(const_cast<char*>(section ? "Category Selections" : "Report Type Selections"));
    Arg a[4];
    XtSetArg(a[0], XmNlistItems, items.data());
    XtSetArg(a[1], XmNlistItemCount, static_cast<int>(items.size()));
    XtSetArg(a[2], XmNlistLabelString, listLabel);
    XtSetArg(a[3], XmNmustMatch, True);
    Widget d = XmCreateSelectionDialog(toplevel, const_cast<char*>(section ? "section_type" : "report_type"), a, 4);
    for (XmString s : items) XmStringFree(s);
    XmStringFree(listLabel);
    XtVaSetValues(XtParent(d), XmNtitle, section ? "List of Categories" : "List of Report Types", nullptr);
    XtUnmanageChild(XmSelectionBoxGetChild(d, XmDIALOG_HELP_BUTTON));
    XtAddCallback(d, XmNokCallback, choiceOkCb, f);
    XtAddCallback(d, XmNnoMatchCallback, choiceNoMatchCb, f);
    XtAddCallback(d, XmNcancelCallback, choiceCancelCb, f);
    XtManageChild(d);
    reportLater(d);
}

void reportOkCb(Widget, XtPointer, XtPointer) {
    ReportFields f;
    f.format = reportFormat;
    // Goes through the table and stores each field through its member pointer, so no field is
    // named here.
    for (ReportField& r : reportFields) {
        char* v = XmTextFieldGetString(r.input);
        f.*(r.field) = v ? v : "";
        XtFree(v);
    }
    const ReportCommand c = reportCommand(f);
    int out = -1;
    if (!c.outputFile.empty()) {
        // As a shell's redirection would: the user's own file, made or emptied.
        out = open(c.outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        // Returns with the form still open, so the user can correct the file name without entering
        // everything again.
        if (out < 0) {
            message("Cannot write the report to " + c.outputFile + ": " + strerror(errno) + "\n");
            return;
        }
    }
    runInBackground(c.argv, false, out);
    // Closes only the monitor's copy after the command has been started; the command writes
    // through its own.
    if (out >= 0) close(out);
    XtUnmanageChild(reportWindow);
}

void reportWindowCb(Widget, XtPointer, XtPointer) {
    if (!reportWindow) {
        Widget d = XmCreateFormDialog(toplevel, const_cast<char*>("reporter"), nullptr, 0);
        XtVaSetValues(XtParent(d), XmNtitle, "Create Account Report", nullptr);
        Widget col = XtVaCreateManagedWidget("fields", xmRowColumnWidgetClass, d, XmNtopAttachment, XmATTACH_FORM,
                                             XmNleftAttachment, XmATTACH_FORM, XmNrightAttachment, XmATTACH_FORM,
                                             XmNbottomAttachment, XmATTACH_FORM, nullptr);
        Widget fmt =
            XtVaCreateManagedWidget("Format", xmRowColumnWidgetClass, col, XmNorientation, XmHORIZONTAL, nullptr);
        makeLabel(fmt, "formatLabel", "Format");
        Arg a[1];
        XtSetArg(a[0], XmNorientation, XmHORIZONTAL);
        Widget radio = XmCreateRadioBox(fmt, const_cast<char*>("formats"), a, 1);
        const char* formats[] = {"Short", "Long", "Extended"};
        // The index doubles as the format code given to reportFormatCb.
        for (int i = 0; i < 3; ++i) {
            Widget t = XtVaCreateManagedWidget(formats[i], xmToggleButtonWidgetClass, radio, XmNset,
                                               i == 0 ? True : False, nullptr);
            XtAddCallback(t, XmNvalueChangedCallback, reportFormatCb, code(i));
        }
        XtManageChild(radio);
        for (ReportField& r : reportFields) {
            Widget row =
                XtVaCreateManagedWidget(r.name, xmRowColumnWidgetClass, col, XmNorientation, XmHORIZONTAL, nullptr);
            XmString s = XmStringCreateLocalized(const_cast<char*>(r.label));
            XtVaCreateManagedWidget("label", xmLabelWidgetClass, row, XmNlabelString, s, XmNwidth, 150,
                                    XmNrecomputeSize, False, XmNalignment, XmALIGNMENT_END, nullptr);
            XmStringFree(s);
            r.input = XtVaCreateManagedWidget("input", xmTextFieldWidgetClass, row, XmNcolumns, 40, nullptr);
            // The address of the table row goes to the callback, which is sound because the loop
            // takes the rows by reference from a static array.
            if (r.choices) button(row, "choices", "Choices", reportChoicesCb, &r);
        }
        Widget actions =
            XtVaCreateManagedWidget("actions", xmRowColumnWidgetClass, col, XmNorientation, XmHORIZONTAL, nullptr);
        button(actions, "OK", "OK", reportOkCb, nullptr);
        button(actions, "Cancel", "Cancel", popDownCb, d);
        reportWindow = d;
    }
    XtManageChild(reportWindow);
    reportLater(reportWindow);
}

// ---- the site's own commands

void siteCommandCb(Widget, XtPointer client, XtPointer) {
    // Sorts out which menu the entry came from. Code 2 is siteJob[2], the third job command, and
    // code 12 is siteMachine[2], the third machine command.
    const int n = codeOf(client);
    const bool forJobs = n < kSiteCommands;
    const SiteCommand& s = forJobs ? siteJob[n] : siteMachine[n - kSiteCommands];
    if (!s.command || !*s.command) return;
    std::vector<std::string> ids;
    // Only a command that takes parameters looks at the selection. One that takes none runs with
    // an empty list.
    if (s.parameter) {
        if (forJobs) {
            for (const JobRow& r : selectedJobs()) ids.push_back(stepId(r));
        } else {
            ids = selectedMachines();
        }
        if (ids.empty()) {
            message(forJobs ? "No job is selected.\n" : "No machine is selected.\n");
            return;
        }
    }
    const UserCommand u = userCommand(s.command, ids, userOutputValue(s.output ? s.output : ""));
    // With a window, the output is collected and shown when the command ends, and a command that
    // prints nothing opens none. Without one, the output goes to the messages pane, and a job
    // command also brings a refresh of the job list.
    if (u.window) {
        const std::string title = s.command;
        tkSystem(
            shellLine(u.argv),
            [title](std::string out) {
                if (!out.empty()) showOwnWindow(title.c_str(), out);
            },
            true);
        return;
    }
    runInBackground(u.argv, forJobs);
}

// What one information entry needs: the kind of query, the window title, the text for an empty
// answer, and whether it makes sense without selected machines.
struct InfoEntry {
    MachineInfo what;
    const char* title;
    const char* none;
    bool needsSelection;
};
const InfoEntry kAdapters{MachineInfo::Adapters, "Machine Adapter Information",
                          "7846-100 Could not get adapter information for selected machines.\n", true};
const InfoEntry kMcms{MachineInfo::Mcms, "Machine MCMs Information",
                      "7846-029 Could not get details for selected machines.\n", true};
const InfoEntry kFloating{MachineInfo::FloatingResources, "Floating Resources",
                          "7846-161 Could not get consumable floating resources.\n", false};
const InfoEntry kMachineResources{MachineInfo::Resources, "Machine Resources",
                                  "7846-162 Could not get consumable machine resources.\n", false};
const InfoEntry kVersion{MachineInfo::Version, "Versions", "7846-032 Could not get Version for selected machines.\n",
                         true};

void machineInfoCb(Widget, XtPointer client, XtPointer) {
    const InfoEntry* e = static_cast<const InfoEntry*>(client);
    std::vector<std::string> sel = selectedMachines();
    // The floating and machine resource queries run without a selection; the machine list is then
    // passed on empty.
    if (e->needsSelection && sel.empty()) {
        message(e->what == MachineInfo::Version ? "7846-031 No host selected for Version.\n"
                                                : "7846-028 No host is selected for details.\n");
        return;
    }
    runCollected(e->title, machineInfo(e->what, sel, cluster), e->none);
}

void allMachinesCb(Widget, XtPointer client, XtPointer) {
    const bool start = codeOf(client) != 0;
    // Every machine of the cluster: asked whatever the prompt resource says.
    confirmThen(
        start ? "Start ALL machines. Are you sure?" : "Stop ALL machines. Are you sure?",
        [start] {
            // Runs in the background and the message follows at once, before the command has
            // finished. The refresh comes five seconds later, when the machines have had time to
            // change.
            runInBackground(allMachinesCommand(start), false);
            message(start ? "Restarting Waveqor on all Machines.\n" : "Stopping Waveqor on all Machines.\n");
            XtAppAddTimeOut(appContext, 5000, laterMachineRefresh, nullptr);
        },
        true);
}

// Start Waveqor: the master program on each selected machine.
void startCb(Widget, XtPointer, XtPointer) {
    std::vector<std::string> sel = machinesOrSay("7846-025 No host is selected.\n");
    if (sel.empty()) return;
    confirmThen("START Waveqor on the selected machines. Are you sure? ", [sel] {
        // The names are captured, while the master path, the local host and the rights are looked
        // up when the user agrees.
        runMachinePlan(startCommand(sel, masterPath(), localHost(), me));
        rereadConfig();
    });
}

// The configuration task guide, where the site installed it.
void configTasksCb(Widget, XtPointer, XtPointer) {
    runInBackground({"wqtg"}, false);
}

void clusterStatusCb(Widget, XtPointer, XtPointer) {
    // A plan of a single command, built by hand so that the common path through runCollected can
    // show its output.
    CommandPlan p;
    p.commands.push_back(clusterStatusCommand());
    runCollected("Cluster Status", p, "7846-127 Could not get requested cluster information.\n");
}
void clusterConfigCb(Widget, XtPointer, XtPointer) {
    CommandPlan p;
    p.commands.push_back(clusterConfigCommand(cluster));
    runCollected("Cluster Configuration", p, "7846-127 Could not get requested cluster information.\n");
}

// Whether the platform's package query knows the file set; false where
// there is no such query.
bool packageInstalled(const char* fileset) {
    const char* query = "/usr/bin/lsqpk";
    if (access(query, X_OK) != 0) return false;
    // The starting value does not read as a normal exit, so if no status is stored the answer is
    // false. A file set counts as installed only when the query ends normally with status 0.
    int status = -1;
    (void)runAndCollect({query, "-h", fileset}, &status);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The Java runtime the checkpoint, reservation and task guide entries
// need; asked once.
bool javaRuntimeInstalled() {
    // A function-local static: the query runs at the first call, and later calls return the same
    // answer for the rest of the run.
    static const bool installed = packageInstalled("Java*.rte.bin");
    return installed;
}

void startDrainedCb(Widget, XtPointer, XtPointer) {
    std::vector<std::string> sel = machinesOrSay("7846-025 No host is selected.\n");
    if (sel.empty()) return;
    confirmThen("START Waveqor on the selected machines. Are you sure? ",
                [sel] { runMachinePlan(startDrainedCommand(sel, me)); });
}

void purgeCb(Widget, XtPointer, XtPointer) {
    std::vector<std::string> sel = machinesOrSay("7846-027 No machines selected.  No machines will be purged.\n");
    if (sel.empty()) return;
    promptThen("purge", "Purge Machine",
               "Schedule daemon machine whose steps on the selected machines go:", localHost(),
               [sel](const std::string& schedd) {
                   // An empty entry stops here, so a purge cannot be sent without naming the
                   // schedule daemon's machine. The field starts with the local host as its
                   // proposal.
                   if (schedd.empty()) {
                       message("7846-026 No schedd machine specified.  No purge performed.\n");
                       return;
                   }
                   runPlan(purgeCommand(schedd, sel, me), false);
                   refreshMachines();
               });
}

void machineDetailsCb(Widget, XtPointer, XtPointer) {
    std::vector<std::string> sel = machinesOrSay("7846-028 No host is selected for details.\n");
    if (sel.empty()) return;
    runCollected("Machine Details", machineDetails(sel, cluster),
                 "7846-029 Could not get details for selected machines.\n");
}

void jobRefreshCb(Widget, XtPointer, XtPointer) {
    refreshJobs();
}
void machineRefreshCb(Widget, XtPointer, XtPointer) {
    refreshMachines();
}
void refreshAllCb(Widget, XtPointer, XtPointer) {
    refreshJobs();
    refreshMachines();
}

// ---- the job window's actions

std::vector<JobRow> jobsOrSay() {
    // Like machinesOrSay, but the message is the same for every job action, so callers pass none.
    std::vector<JobRow> sel = selectedJobs();
    if (sel.empty()) message("7846-009 No jobs are selected.\n");
    return sel;
}

// Ties a job operation to its question, so that one callback serves several menu entries, in both
// the Actions and the Admin menus.
struct JobEntry {
    JobOp op;
    const char* question;
};
const JobEntry kCancel{JobOp::Cancel, "Cancel selected jobs. Are you sure?"};
const JobEntry kHold{JobOp::Hold, "Place selected jobs in HOLD.  Are you sure?"};
const JobEntry kSystemHold{JobOp::SystemHold, "Place selected jobs in System HOLD.  Are you sure?"};
const JobEntry kRelease{JobOp::Release, "Release selected jobs from HOLD.  Are you sure?"};

XtPointer entryData(const void* p) {
    // Callback data is not const in Xt, so the qualifier has to be removed. The callbacks turn the
    // pointer back into a pointer to const and only read it.
    return const_cast<XtPointer>(p);
}

void jobActionCb(Widget, XtPointer client, XtPointer) {
    const JobEntry* e = static_cast<const JobEntry*>(client);
    std::vector<JobRow> sel = jobsOrSay();
    if (sel.empty()) return;
    const JobOp op = e->op;
    // Passes an empty value because these operations take none. The refresh is left to runPlan,
    // which skips it when no command resulted.
    confirmThen(e->question, [op, sel] { runPlan(jobCommand(op, "", sel, me, cluster), true); });
}

void priorityCb(Widget, XtPointer, XtPointer) {
    std::vector<JobRow> sel = jobsOrSay();
    if (sel.empty()) return;
    // Two windows in a row: the question first, if the prompt resource asks for one, then the
    // value. The rows are captured through both, so the steps stay those selected at the start.
    confirmThen("Change priority on selected jobs?", [sel] {
        promptThen(
            "priority", "Priority", "Priority (0 to 100, or +n / -n to change it):", "",
            [sel](const std::string& v) {
                if (v.empty()) return;
                runPlan(jobCommand(JobOp::Priority, v, sel, me, cluster), true);
            },
            nullptr, Check::SignedDigits);
    });
}

// The value prompts of the Modify entries and the administrator's wall
// clock and system priority changes: wqmodify with the flag and the value.
struct ModifyEntry {
    // The entry supplies everything that differs between the changes: the option, the texts and
    // the characters its field accepts.
    const char* flag;
    const char* title;
    const char* label;
    Check check;
};
const ModifyEntry kModCpus{"-c", "Consumable Cpus", "Consumable CPUs of the selected steps:", Check::Digits};
const ModifyEntry kModMemory{"-m", "Consumable Memory", "Consumable memory of the selected steps:", Check::Digits};
const ModifyEntry kModClass{"-C", "Class Name", "Class of the selected steps:", Check::Text};
const ModifyEntry kModAccount{"-a", "Account Number", "Account number of the selected steps:", Check::Text};
const ModifyEntry kModWall{"-W", "Extend Wallclock limits",
                           "Extend the wall clock limit by (+n or -n seconds):", Check::SignedDigits};
const ModifyEntry kModSysprio{"-s", "Modify Job Priority",
                              "System priority of the selected steps:", Check::SignedDigits};

void modifyCb(Widget, XtPointer client, XtPointer) {
    const ModifyEntry* e = static_cast<const ModifyEntry*>(client);
    std::vector<JobRow> sel = jobsOrSay();
    if (sel.empty()) return;
    // Copied into a string so that the prompt's function owns what it needs.
    const std::string flag = e->flag;
    promptThen(
        "modify", e->title, e->label, "",
        [flag, sel](const std::string& v) {
            if (v.empty()) return;
            runPlan(modifyCommand(flag, v, sel, me, cluster), false);
            // Asked for directly and not through runPlan, which would skip it for a plan without
            // commands; here the list is refreshed in either case.
            laterJobRefresh();
        },
        nullptr, e->check);
}

// The operation and its question. The gang entries use operations of their own, though their texts
// are the same as those of the other schedulers.
struct PreemptEntry {
    PreemptOp op;
    const char* question;
};
const PreemptEntry kPreempt{PreemptOp::Preempt, "Preempt selected jobs.  Are you sure?"};
const PreemptEntry kUnpreempt{PreemptOp::Resume, "Resume selected preempted jobs.  Are you sure?"};
const PreemptEntry kNoPreemptGang{PreemptOp::PreventGang, "Prevent preemption of selected job.  Are you sure?"};
const PreemptEntry kAllowPreemptGang{PreemptOp::AllowGang, "Undo prevent preemption of selected job.  Are you sure?"};
const PreemptEntry kNoPreempt{PreemptOp::Prevent, "Prevent preemption of selected job.  Are you sure?"};
const PreemptEntry kAllowPreempt{PreemptOp::Allow, "Undo prevent preemption of selected job.  Are you sure?"};
const PreemptEntry kPreemptSuspend{PreemptOp::BySuspend, "Preempt selected jobs using suspend.  Are you sure?"};
const PreemptEntry kPreemptVacate{PreemptOp::ByVacate, "Preempt selected jobs using vacate.  Are you sure?"};
const PreemptEntry kPreemptRemove{PreemptOp::ByRemove, "Preempt selected jobs using remove.  Are you sure?"};
const PreemptEntry kPreemptSysHold{PreemptOp::BySystemHold, "Preempt selected jobs using system hold.  Are you sure?"};
const PreemptEntry kPreemptUserHold{PreemptOp::ByUserHold, "Preempt selected jobs using user hold.  Are you sure?"};

void preemptCb(Widget, XtPointer client, XtPointer) {
    const PreemptEntry* e = static_cast<const PreemptEntry*>(client);
    std::vector<JobRow> sel = jobsOrSay();
    if (sel.empty()) return;
    const PreemptOp op = e->op;
    // The entries that prevent or allow preemption speak of one job. While the prompt resource is
    // on, selecting several is refused; with it off, the whole selection is passed on.
    const bool oneOnly = op == PreemptOp::PreventGang || op == PreemptOp::AllowGang || op == PreemptOp::Prevent ||
                         op == PreemptOp::Allow;
    if (oneOnly && app.prompt && sel.size() > 1) {
        message("7846-199 More than one job is selected.  Select only one and rerun the command.\n");
        return;
    }
    confirmThen(e->question, [op, sel] {
        runPlan(preemptCommand(op, sel, me, cluster), false);
        laterJobRefresh();
    });
}

void unbindCb(Widget, XtPointer, XtPointer) {
    std::vector<JobRow> sel = jobsOrSay();
    if (sel.empty()) return;
    runPlan(unbindCommand(sel, me, cluster), false);
    laterJobRefresh();
}

// A choice box: a list to pick from and a field to type in; `mustMatch`
// refuses an entry that is none of the items (`noMatch` then runs).
struct Choice {
    // Owned by the dialog. OK, the no-match callback and Cancel each free it and destroy the
    // dialog, so exactly one of them does.
    std::function<void(const std::string&)> ok;
    std::function<void(const std::string&)> noMatch;
};
void choiceBoxOk(Widget w, XtPointer client, XtPointer callData) {
    auto* c = static_cast<Choice*>(client);
    const std::string v = unparse(static_cast<XmSelectionBoxCallbackStruct*>(callData)->value);
    // Moved out before the record is deleted, and called after the dialog is disposed of, in the
    // same order as promptOk.
    std::function<void(const std::string&)> ok = std::move(c->ok);
    delete c;
    XtDestroyWidget(XtParent(w));
    if (ok) ok(v);
}
void choiceBoxNoMatch(Widget w, XtPointer client, XtPointer callData) {
    auto* c = static_cast<Choice*>(client);
    const std::string v = unparse(static_cast<XmSelectionBoxCallbackStruct*>(callData)->value);
    std::function<void(const std::string&)> f = std::move(c->noMatch);
    delete c;
    XtDestroyWidget(XtParent(w));
    if (f) f(v);
}
void choiceBoxCancel(Widget w, XtPointer client, XtPointer) {
    delete static_cast<Choice*>(client);
    XtDestroyWidget(XtParent(w));
}
// Returns with the box on the screen. With mustMatch off, any typed text goes to ok and noMatch is
// not called, so ok has to deal with an empty or unknown entry itself.
void choiceBox(const char* name, const char* title, const char* label, const std::vector<std::string>& items,
               bool mustMatch, std::function<void(const std::string&)> ok,
               std::function<void(const std::string&)> noMatch = nullptr) {
    std::vector<XmString> xs;
    for (const std::string& i : items) xs.push_back(XmStringCreateLocalized(const_cast<char*>(i.c_str())));
    XmString l = XmStringCreateLocalized(const_cast<char*>(label));
    Arg a[4];
    XtSetArg(a[0], XmNlistLabelString, l);
    XtSetArg(a[1], XmNlistItems, xs.data());
    XtSetArg(a[2], XmNlistItemCount, static_cast<int>(xs.size()));
    XtSetArg(a[3], XmNmustMatch, mustMatch ? True : False);
    Widget d = XmCreateSelectionDialog(toplevel, const_cast<char*>(name), a, 4);
    XmStringFree(l);
    for (XmString x : xs) XmStringFree(x);
    XtVaSetValues(XtParent(d), XmNtitle, title, nullptr);
    XtUnmanageChild(XmSelectionBoxGetChild(d, XmDIALOG_HELP_BUTTON));
    // Shared by the three callbacks below as their client data.
    auto* c = new Choice{std::move(ok), std::move(noMatch)};
    XtAddCallback(d, XmNokCallback, choiceBoxOk, c);
    XtAddCallback(d, XmNnoMatchCallback, choiceBoxNoMatch, c);
    XtAddCallback(d, XmNcancelCallback, choiceBoxCancel, c);
    XtManageChild(d);
    reportLater(d);
}

void resourceUseCb(Widget, XtPointer, XtPointer) {
    const std::vector<JobRow> sel = selectedJobs();
    const char* none = "7846-012 Could not get Report for selected jobs.\n";
    // Without a selection the command runs straight away for no particular step, and no host is
    // asked for.
    if (sel.empty()) {
        runCollected("Job Resource Use", resourceUseCommand(sel, ""), none);
        return;
    }
    choiceBox("mach_selection", "Resource Use Statistics on Host", "Select a host or blank for no host",
              allMachineNames, false, [sel, none](const std::string& host) {
                  // An entry of blanks only counts as no host.
                  const std::string h = host.find_first_not_of(" \t") == std::string::npos ? "" : host;
                  runCollected("Job Resource Use", resourceUseCommand(sel, h), none);
              });
}

// Bound to one of the reservations a step may still join, chosen from
// the central manager's list.
void bindCb(Widget, XtPointer, XtPointer) {
    std::vector<JobRow> sel = jobsOrSay();
    if (sel.empty()) return;
    std::vector<ReservationRow> rows;
    const QueryResult q = queryReservations(rows);
    // A failed query is only a debug detail here. bindChoices gets the outcome as well and
    // supplies the text for the user.
    if (!q.ok) debugDetail("wq_get_objs error: " + q.error + "\n");
    const BindChoices c = bindChoices(q.ok, rows);
    for (const std::string& d : c.debug) debugDetail(d);
    // No reservation to offer. The two catalogue numbers tell a failed query from a good one that
    // found none.
    if (c.ids.empty()) {
        if (!q.ok)
            sayCat(33, 307, c.message.c_str());
        else
            sayCat(33, 308, c.message.c_str());
        return;
    }
    auto run = [sel](const std::string& id) {
        runPlan(bindCommand(id, sel, me, cluster), false);
        laterJobRefresh();
    };
    auto refuse = [](const std::string&) {
        sayCat(33, 305, "7846-122 The value entered does not match an existing reservation ID.\n");
    };
    // Matching is required, so run gets only ids from the list and anything else goes to refuse.
    choiceBox("Res_ID_selection", "Bind to Reservation", "Select a Reservation ID", c.ids, true, run, refuse);
}

void favorJobCb(Widget, XtPointer client, XtPointer) {
    std::vector<JobRow> sel = selectedJobs();
    // Returns without a message when nothing is selected, unlike the actions that go through
    // jobsOrSay.
    if (sel.empty()) return;
    runPlan(favorJobCommand(codeOf(client) != 0, sel, me), false);
    laterJobRefresh();
}

void favorUserCb(Widget, XtPointer client, XtPointer) {
    // Checked before the prompt, so that the user is not asked for names that could not be used.
    if (!me.admin) {
        message("7846-020 Only the Waveqor administrator may order users\n");
        return;
    }
    const bool unfavor = codeOf(client) != 0;
    promptThen("order_user", "Order by User", "Users (separated by blanks):", "", [unfavor](const std::string& v) {
        runPlan(favorUserCommand(unfavor, v, me), false);
        laterJobRefresh();
    });
}

// Take Ckpt: this release takes no checkpoints on request; it says so,
// and the list shows the step again a while later.
void checkpointCb(Widget, XtPointer, XtPointer) {
    if (!selectedJobs().empty())
        sayCat(1, 71, "%1$s: 7831-049 Version %2$s of Waveqor for Linux does not support %3$s.\n",
               {XWQ_PROGRAM, wq::kReleaseText, "checkpointing jobs"});
    else
        message("7846-009 No jobs are selected.\n");
    // The refresh is set whether or not a step was selected.
    XtAppAddTimeOut(appContext, 7000, laterRefresh, nullptr);
}

// Move to another cluster: a choice of every configured cluster but this
// one; wqmovejob per selected row.
void moveJobCb(Widget, XtPointer, XtPointer) {
    const std::vector<std::string> targets = moveTargets(clusterNames(), localClusterName());
    // The number of clusters is judged before the selection, so with a single cluster the user is
    // told that first, whatever is selected.
    if (clusterNames().size() <= 1) {
        sayCat(33, 315, "Only one cluster is configured.\n");
        return;
    }
    std::vector<JobRow> sel = jobsOrSay();
    if (sel.empty()) return;
    choiceBox("cluster_select", "Move Job to Another Cluster", "Select Target Cluster", targets, false,
              [sel](const std::string& to) {
                  if (to.empty()) return;
                  runPlan(moveCommand(to, sel, me), true);
              });
}

struct JobInfo {
    int kind;  // 0 details, 1 extended details, 2 extended status, 3 status report
    const char* title;
    const char* none;
};
const JobInfo kJobDetails{0, "Job Details", "7846-010 Could not get details for selected jobs.\n"};
const JobInfo kJobExDetails{1, "Job Extended Details", "7846-010 Could not get details for selected jobs.\n"};
const JobInfo kJobExStatus{2, "Job Extended Status", "7846-011 Could not get Status for selected jobs.\n"};
const JobInfo kJobReport{3, "Job Status Report", "7846-012 Could not get Report for selected jobs.\n"};

void jobInfoCb(Widget, XtPointer client, XtPointer) {
    const JobInfo* e = static_cast<const JobInfo*>(client);
    std::vector<JobRow> sel = jobsOrSay();
    if (sel.empty()) return;
    // Kinds 0 and 3 have commands of their own; 1 and 2 share jobExtended, whose flag is true for
    // the details and false for the status.
    const CommandPlan plan = e->kind == 0   ? jobDetails(sel, cluster)
                             : e->kind == 3 ? jobStatusReport(sel)
                                            : jobExtended(e->kind == 1, sel);
    runCollected(e->title, plan, e->none);
}

// ---- the job selection

std::string selectionText() {
    // The sentence for the selection in force, built from the global code and texts. Callers must
    // have updated both before they ask for it.
    switch (jobSelection) {
        case kRunningByUser:
            return "Show all running jobs owned by " + selectUser + ".\n";
        case kIdleByUser:
            return "Show all idle jobs owned by " + selectUser + ".\n";
        case kAllByUser:
            return "Show all jobs owned by " + selectUser + ".\n";
        case kRunningByHost:
            return "Show all running jobs submitted to " + selectHost + ".\n";
        case kIdleByHost:
            return "Show all idle jobs submitted to " + selectHost + ".\n";
        case kAllByHost:
            return "Show all jobs submitted to " + selectHost + ".\n";
        case kByJobId: {
            std::string t = "Show the following jobs:\n";
            // Lists the steps from the parsed query and not the text typed, so the user sees what
            // was understood.
            for (const std::string& l : selectedStepLines(jobQuery)) t += l;
            return t;
        }
        case kAllRunning:
            return "Show all running jobs.\n";
        case kAllIdle:
            return "Show all jobs not running.\n";
        case kRunningByGroup:
            return "Show all running jobs in group " + selectGroup + ".\n";
        case kIdleByGroup:
            return "Show all idle jobs in group " + selectGroup + ".\n";
        case kAllByGroup:
            return "Show all jobs in group " + selectGroup + ".\n";
        default:
            return "Show all jobs.\n";
    }
}

int oldJobSelection = kAllJobs;

// A text that starts with "(" is an extended regular expression and must
// compile.
bool expressionOk(const std::string& text) {
    // Plain names, and an empty text, need no check.
    if (text.empty() || text[0] != '(') return true;
    regex_t re;
    const int rc = regcomp(&re, text.c_str(), REG_EXTENDED | REG_NOSUB);
    if (rc == 0) {
        // The compiled expression is only a test and is released at once. After a failed regcomp
        // there is nothing to release.
        regfree(&re);
        return true;
    }
    char why[512] = {};
    regerror(rc, &re, why, sizeof why);
    message(std::string("7846-087 Problem with regular expression:\n\t") + why + "\n");
    return false;
}

void selectJobsCb(Widget, XtPointer client, XtPointer) {
    // Saved because the new code is set before the prompt is answered. Every way out that changes
    // nothing has to put it back.
    oldJobSelection = jobSelection;
    jobSelection = codeOf(client);
    if (jobSelection == kAllRunning || jobSelection == kAllIdle || jobSelection == kAllJobs) {
        // These three need no words, so the query is set and the list refreshed without a prompt.
        parseSelection(jobSelection, "");
        message(selectionText());
        refreshJobs();
        return;
    }
    if (jobSelection == kByJobId) {
        promptThen(
            "select_jobs", "By Job ID", "Jobs and steps (host.job or host.job.step):", selectJobIds,
            [](const std::string& v) {
                if (v.find_first_not_of(" \t") == std::string::npos) {
                    jobSelection = oldJobSelection;
                    message("7846-017 No job specified. No selection performed.\n");
                    return;
                }
                if (!parseSelection(kByJobId, v)) {
                    jobSelection = oldJobSelection;
                    message("7846-017 No job specified. No selection performed.\n");
                    return;
                }
                // The text is remembered only after it has been accepted, so the next prompt
                // offers the last good one.
                selectJobIds = v;
                message(selectionText());
                refreshJobs();
            },
            [] { jobSelection = oldJobSelection; });
        return;
    }
    // Reached only by the user, machine and group codes, as the others have returned above; that
    // is what makes the comparison by ranges enough to tell the three apart.
    const bool byUser = jobSelection <= kAllByUser;
    const bool byHost = !byUser && jobSelection <= kAllByHost;
    // Points at a global string, so it is still good when the prompt is answered much later.
    std::string* text = byUser ? &selectUser : byHost ? &selectHost : &selectGroup;
    const char* none = byUser   ? "7846-015 No user specified. No selection performed.\n"
                       : byHost ? "7846-013 No host specified. No selection performed.\n"
                                : "7846-016 No group specified. No selection performed.\n";
    promptThen(
        "select_jobs",
        byUser   ? "Select by User"
        : byHost ? "Select by Machine"
                 : "Select by Group",
        byUser   ? "Users (or a regular expression in parentheses):"
        : byHost ? "Submitting machines (or a regular expression in parentheses):"
                 : "Groups (or a regular expression in parentheses):",
        *text,
        [text, none](const std::string& v) {
            if (v.empty()) {
                jobSelection = oldJobSelection;
                message(none);
                return;
            }
            // An expression that does not compile is caught before the query is built. The error
            // text has already been shown by then, and this adds that nothing was changed.
            if (!expressionOk(v)) {
                jobSelection = oldJobSelection;
                message("7846-014 The selection parameter was not changed.\n");
                return;
            }
            if (!parseSelection(jobSelection, v)) {
                jobSelection = oldJobSelection;
                return;
            }
            *text = v;
            message(selectionText());
            refreshJobs();
        },
        [] { jobSelection = oldJobSelection; });
}

void jobShowSelectionCb(Widget, XtPointer, XtPointer) {
    message(selectionText());
}

void autoRefreshCb(Widget, XtPointer client, XtPointer) {
    // Code 0 comes from the job pane and 1 from the machine pane. The prompt starts with the
    // interval in force, so OK without a change sets the same interval again and restarts its
    // count.
    const bool forJobs = codeOf(client) == 0;
    const int now = forJobs ? jobInterval : machineInterval;
    promptThen("auto_refresh", forJobs ? "Set Auto Refresh: Jobs" : "Set Auto Refresh: Machines",
               "Seconds between refreshes (0: none):", std::to_string(now),
               [forJobs](const std::string& v) { setRefresh(forJobs, v); });
}

// ---- the messages pane's own actions

// A name not starting with "/" is taken in the directory the monitor was
// started in.
std::string fullPath(const std::string& name) {
    if (!name.empty() && name[0] == '/') return name;
    char cwd[4096];
    // If the directory cannot be found out, the name is used as given, relative to wherever the
    // process is.
    if (!getcwd(cwd, sizeof cwd)) return name;
    return std::string(cwd) + "/" + name;
}

void startLogging(const std::string& name) {
    // A log still open is closed first, so the descriptor is not lost when a new one takes its
    // place.
    if (messageLog >= 0) close(messageLog);
    messageLog = -1;
    logPath = fullPath(name);
    // Set before the file is opened, so after a failure the next prompt offers the name again for
    // correction.
    defaultLogFile = logPath;
    // Appended to, never replaced; the user's own file, so only the user
    // may read it.
    const int fd = open(logPath.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        // Saved at once, because the calls in between may change errno before the message is put
        // together.
        const int e = errno;
        logPath.clear();
        message(std::string("xwaveq: 7831-005 Open failed for file ") + defaultLogFile +
                ", errno = " + std::to_string(e) + "\n");
        return;
    }
    // Said before the log starts, so the file does not begin with it.
    message("Logging started to " + defaultLogFile + "\n");
    messageLog = fd;
}

void startLoggingCb(Widget, XtPointer, XtPointer) {
    // A running log is not switched to another file; it has to be ended first.
    if (messageLog >= 0) {
        sayCat(33, 124, "7846-008 Logging has already been started to file %s.\n", {logPath});
        return;
    }
    promptThen("start_logging", "Start Logging to File",
               "File the messages are added to:", logPath.empty() ? defaultLogFile : logPath, [](const std::string& v) {
                   if (!v.empty()) startLogging(v);
               });
}

void endLoggingCb(Widget, XtPointer, XtPointer) {
    // Said while the log is still open, so the file ends with this line. Without a running log the
    // shorter text is used and the rest does no harm.
    message(logPath.empty() ? std::string("Message logging has stopped.\n")
                            : "Message logging to " + logPath + " has stopped.\n");
    if (messageLog >= 0) close(messageLog);
    messageLog = -1;
    logPath.clear();
}

void snapshot(const std::string& name) {
    const std::string path = fullPath(name);
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        message("xwaveq: 7831-005 Open failed for file " + path + ", errno = " + std::to_string(errno) + "\n");
        return;
    }
    // Remembered as typed, not as the full path, and only once the file could be opened.
    defaultSnapshotFile = name;
    // The snapshot holds what the pane still has. Lines dropped at the messageWindowMax limit are
    // not in it.
    char* all = XmTextGetString(messages);
    const std::string text = all ? all : "";
    XtFree(all);
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    // A failed close counts as a failed write, since some file systems report a late error only
    // there. The test of done catches a write that stopped half-way.
    if (close(fd) != 0 || done < text.size()) message("xwaveq: 7831-016 Unable to write file " + path + "\n");
}

void snapshotCb(Widget, XtPointer, XtPointer) {
    promptThen("snapshot", "Create Snapshot of Messages", "File the messages are written to:", defaultSnapshotFile,
               [](const std::string& v) {
                   if (!v.empty()) snapshot(v);
               });
}

void clearMessagesCb(Widget, XtPointer, XtPointer) {
    XmTextSetString(messages, const_cast<char*>(""));
}

// ---- monitors for the other clusters

std::vector<std::string> launchArgs;  // this monitor's own arguments
struct Launch {
    Widget dialog = nullptr;
    std::vector<std::pair<std::string, Widget>> toggles;  // shown ones, in configuration order
} launch;

void launchStartCb(Widget, XtPointer, XtPointer) {
    std::vector<std::string> chosen;
    // Toggles are kept in configuration order, so chosen has that order too.
    for (const auto& [name, toggle] : launch.toggles)
        if (XmToggleButtonGetState(toggle)) chosen.push_back(name);
    Position x = 0, y = 0;
    Dimension w = 0, h = 0;
    // The place and size of this window go along, for launchCommands to work out the geometry of
    // the new ones.
    XtVaGetValues(toplevel, XmNx, &x, XmNy, &y, XmNwidth, &w, XmNheight, &h, nullptr);
    Geometry g;
    g.x = x;
    g.y = y;
    g.width = w;
    g.height = h;
    const std::vector<Argv> cmds = launchCommands(XWQ_PROGRAM, chosen, launchArgs, g);
    // cmds[i] belongs to chosen[i]: launchCommands has to return one command for each cluster, in
    // the same order, or the messages would name the wrong ones.
    for (size_t i = 0; i < cmds.size(); ++i) {
        message(std::string("Launching ") + XWQ_PROGRAM + " for cluster " + chosen[i] + ".\n");
        runInBackground(cmds[i], false);
    }
    XtUnmanageChild(launch.dialog);
}

// Offered at start-up in a configuration of several clusters: a monitor
// of its own for each cluster checked.
void launchDialog() {
    const std::string local = localClusterName();
    Widget d = XmCreateFormDialog(toplevel, const_cast<char*>("launch"), nullptr, 0);
    const std::string title = std::string("Start ") + XWQ_PROGRAM + " for remote clusters";
    XtVaSetValues(XtParent(d), XmNtitle, title.c_str(), nullptr);
    // Blocks input to the monitor's other windows until Start or Cancel has been chosen.
    XtVaSetValues(d, XmNdialogStyle, XmDIALOG_FULL_APPLICATION_MODAL, nullptr);
    Widget col = XtVaCreateManagedWidget("column", xmRowColumnWidgetClass, d, XmNtopAttachment, XmATTACH_FORM,
                                         XmNleftAttachment, XmATTACH_FORM, XmNrightAttachment, XmATTACH_FORM,
                                         XmNbottomAttachment, XmATTACH_FORM, nullptr);
    Widget frame = XtVaCreateManagedWidget("launch_frame", xmFrameWidgetClass, col, nullptr);
    Widget inner = XtVaCreateManagedWidget("inner", xmRowColumnWidgetClass, frame, nullptr);
    const std::string text = std::string("Start ") + XWQ_PROGRAM + " for the checked clusters";
    makeLabel(inner, "launch_label", text.c_str());
    Widget box = XmCreateSimpleCheckBox(inner, const_cast<char*>("launch_box"), nullptr, 0);
    for (const std::string& name : clusterNames()) {
        Widget t = XtVaCreateWidget(name.c_str(), xmToggleButtonWidgetClass, box, nullptr);
        // The local cluster has its toggle, never shown.
        if (strcasecmp(name.c_str(), local.c_str()) == 0) continue;
        XtManageChild(t);
        launch.toggles.emplace_back(name, t);
    }
    XtManageChild(box);
    Widget actions =
        XtVaCreateManagedWidget("actions", xmRowColumnWidgetClass, col, XmNorientation, XmHORIZONTAL, nullptr);
    button(actions, "Start", "Start", launchStartCb, nullptr);
    button(actions, "Cancel", "Cancel", popDownCb, d);
    launch.dialog = d;
    XtManageChild(d);
    reportLater(d);
}

// ---- the main window's own actions

Catalogue cLocaleCatalogue;
Widget helpShell = nullptr, helpText_w = nullptr;

void helpCloseCb(Widget, XtPointer, XtPointer) {
    // Hides the dialog inside the shell; helpCb manages the same one again for the next text.
    XtUnmanageChild(XtNameToWidget(helpShell, "help"));
}

// The help window: made once, its text replaced at each use.
void helpCb(Widget, XtPointer client, XtPointer) {
    // The text is looked up on each call by the number in the client data. The window and its
    // widgets are built once, and the widget argument is not used, which lets xwq::shell::help
    // pass null.
    const std::string text = helpText(catalogue, cLocaleCatalogue, codeOf(client));
    if (!helpShell) {
        Widget d = XmCreateFormDialog(toplevel, const_cast<char*>("help"), nullptr, 0);
        helpShell = XtParent(d);
        Arg a[5];
        XtSetArg(a[0], XmNeditable, False);
        XtSetArg(a[1], XmNeditMode, XmMULTI_LINE_EDIT);
        XtSetArg(a[2], XmNrows, 15);
        XtSetArg(a[3], XmNcolumns, 80);
        XtSetArg(a[4], XmNcursorPositionVisible, False);
        helpText_w = XmCreateScrolledText(d, const_cast<char*>("text"), a, 5);
        Widget close = button(d, "Close", "Close", helpCloseCb, nullptr);
        XtVaSetValues(close, XmNbottomAttachment, XmATTACH_FORM, XmNleftAttachment, XmATTACH_FORM, nullptr);
        // The text is attached to the top of the Close button, so it takes up the growth when the
        // window is enlarged and the button stays at the bottom.
        XtVaSetValues(XtParent(helpText_w), XmNtopAttachment, XmATTACH_FORM, XmNleftAttachment, XmATTACH_FORM,
                      XmNrightAttachment, XmATTACH_FORM, XmNbottomAttachment, XmATTACH_WIDGET, XmNbottomWidget, close,
                      nullptr);
        XtManageChild(helpText_w);
    }
    const std::string title = helpTitle(XWQ_PROGRAM, catalogue, text);
    XtVaSetValues(helpShell, XmNtitle, title.c_str(), nullptr);
    XmTextSetString(helpText_w, const_cast<char*>(text.c_str()));
    // A shared window may still be scrolled down from the text before, so it goes back to the
    // beginning.
    XmTextShowPosition(helpText_w, 0);
    XtManageChild(XtNameToWidget(helpShell, "help"));
    reportLater(XtNameToWidget(helpShell, "help"));
    if (testOutput) {
        fprintf(testOutput, "HELP %d %s|%s\n", codeOf(client), title.c_str(), text.c_str());
        fflush(testOutput);
    }
}

void quitCb(Widget, XtPointer, XtPointer) {
    // Asked even when the prompt resource is off, because the always argument is true.
    confirmThen(
        std::string("Exit ") + XWQ_PROGRAM + ".  Are you sure?", [] { exit(0); }, true, "exit", "Exit");
}

// The window manager's close: no question.
void closeCb(Widget, XtPointer, XtPointer) {
    exit(0);
}

// The full edition with -debug takes this one's place: the parent leaves,
// the child runs it in a process group of its own.
void restartCb(Widget, XtPointer, XtPointer) {
    char self[4096];
    // readlink does not end the text with a zero, so the string is made from the returned length.
    // If it fails, restartCommand gets an empty path.
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    const Argv argv = restartCommand(n > 0 ? std::string(self, static_cast<size_t>(n)) : std::string());
    // Empties the output buffers before the fork; otherwise parent and child would each hold a
    // copy that could be written twice.
    fflush(nullptr);
    const pid_t pid = fork();
    if (pid < 0) {
        message(std::string("Cannot restart: ") + strerror(errno));
        return;
    }
    // _exit and not exit, so the parent leaves without running exit handlers while the child
    // carries on.
    if (pid > 0) _exit(0);
    setsid();
    // Closes what was inherited, the X connection among it, so that the new program starts with
    // only the three standard descriptors from this range.
    for (int fd = 3; fd < 256; ++fd) close(fd);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // execv returns only on failure, and then the program is looked for by name in PATH. If that
    // fails too, only standard error is left for the message, since the display connection has
    // been closed above.
    execv(args[0], args.data());
    execvp("xwaveq", args.data());
    fprintf(stderr, "%s: cannot run %s: %s\n", XWQ_PROGRAM, argv[0].c_str(), strerror(errno));
    _exit(127);
}

void reservationsCb(Widget, XtPointer, XtPointer) {
    const ReservationStart r = reservationStart(app.reservationTool ? app.reservationTool : "");
    say(r.message);
    if (r.argv.empty()) return;
    // Runs on its own; what it prints is its own business.
    const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    // If /dev/null could not be opened, null is -1, which is the value for no redirection, and the
    // output goes to the messages pane after all.
    runInBackground(r.argv, false, null);
    if (null >= 0) close(null);
}

void debugSetCb(Widget, XtPointer client, XtPointer) {
    // The bits travel in the pointer itself. toggleDebug changes debugFlags in place and returns
    // the message that tells the new state.
    const auto bits = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(client));
    say(toggleDebug(debugFlags, bits));
    if (testOutput) {
        fprintf(testOutput, "DEBUGFLAGS %llx\n", static_cast<unsigned long long>(debugFlags));
        fflush(testOutput);
    }
}

// The host overrides: an empty entry clears one.
enum HostOverride { kQueryHost, kRemoveHost, kHoldHost, kOverrideHost };
// Returns a reference so that the prompt can read the present value and setHostOverride can
// replace it through the same mapping.
std::string& overrideSlot(int which) {
    switch (which) {
        case kQueryHost:
            return queryHosts.query;
        case kRemoveHost:
            return removeHost;
        case kHoldHost:
            return holdHost;
        default:
            return queryHosts.override;
    }
}
void setHostOverride(int which, const std::string& text) {
    overrideSlot(which) = text;
    if (testOutput) {
        fprintf(testOutput, "HOSTS query=%s remove=%s hold=%s override=%s\n", queryHosts.query.c_str(),
                removeHost.c_str(), holdHost.c_str(), queryHosts.override.c_str());
        fflush(testOutput);
    }
    // Only the query host changes what the job list shows, so only it causes a refresh at once.
    if (which == kQueryHost) refreshJobs();
}
void debugHostCb(Widget, XtPointer client, XtPointer) {
    const int which = codeOf(client);
    // Both tables are indexed by HostOverride, so their order has to follow that of the
    // enumeration.
    static const char* const kTitles[] = {"Query Host", "Remove Host", "Hold Host", "Override Host"};
    static const char* const kLabels[] = {"Query host:", "Remove host:", "Hold host:", "Override host:"};
    promptThen("debug_host", kTitles[which], kLabels[which], overrideSlot(which),
               [which](const std::string& v) { setHostOverride(which, v); });
}

// ---- building the window

// The window tests read which entries exist, by pane.
const char* buildingPane = "main";
void noteEntry(const char* name) {
    if (testOutput) fprintf(testOutput, "ENTRY %s/%s\n", buildingPane, name);
}

// A pull-down under `parent` (a menubar, or a pull-down for a cascading
// submenu); its entries say where they are each time it opens.
Widget menu(Widget parent, const char* name, const char* label, Widget* cascadeOut = nullptr) {
    // The pull-down gets the name of its button with "_menu" added, so that resources and tests
    // can address the two separately.
    const std::string pullName = std::string(name) + "_menu";
    Widget pull = XmCreatePulldownMenu(parent, const_cast<char*>(pullName.c_str()), nullptr, 0);
    XtAddCallback(pull, XmNmapCallback, reportOnMap, nullptr);
    XmString s = XmStringCreateLocalized(const_cast<char*>(label));
    // The pull-down has to exist before the cascade button, which refers to it by its id.
    Widget cascade = XtVaCreateManagedWidget(name, xmCascadeButtonWidgetClass, parent, XmNsubMenuId, pull,
                                             XmNlabelString, s, nullptr);
    XmStringFree(s);
    noteEntry(name);
    if (cascadeOut) *cascadeOut = cascade;
    return pull;
}

// Built but not usable here; the window tests read which.
void insensitive(Widget w, const char* name) {
    XtSetSensitive(w, False);
    if (testOutput) fprintf(testOutput, "INSENSITIVE %s/%s\n", buildingPane, name);
}
// Every menu entry goes through here, which is how noteEntry comes to record them all for the
// tests. The data goes to the callback unchanged.
Widget entry(Widget pull, const char* name, const char* label, XtCallbackProc cb, XtPointer data = nullptr) {
    Widget b = nullptr;
    if (label) {
        XmString s = XmStringCreateLocalized(const_cast<char*>(label));
        b = XtVaCreateManagedWidget(name, xmPushButtonWidgetClass, pull, XmNlabelString, s, nullptr);
        XmStringFree(s);
    } else {
        // Shows its name unless the site's resources give it a label.
        b = XtVaCreateManagedWidget(name, xmPushButtonWidgetClass, pull, nullptr);
    }
    XtAddCallback(b, XmNactivateCallback, cb, data);
    noteEntry(name);
    return b;
}

void separator(Widget pull, const char* name) {
    XtVaCreateManagedWidget(name, xmSeparatorWidgetClass, pull, nullptr);
}

void buildJobCb(Widget, XtPointer, XtPointer) {
    buildJob(0);
}
void submitJobCb(Widget, XtPointer, XtPointer) {
    submitWindow();
}

// Every pane's File pull-down.
void filePulldown(Widget bar) {
    Widget file = menu(bar, "File", "File");
    entry(file, "File_Build_Job", "Build a Job", buildJobCb);
    entry(file, "File_Submit_Job", "Submit a Job...", submitJobCb);
    if (!kSubmitOnly) {
        Widget res = entry(file, "File_Reservations", "Reservations", reservationsCb);
        // Reservations need the local cluster and the Java runtime. The entry is still built, so
        // the menu looks the same everywhere.
        if (!cluster.empty() || !javaRuntimeInstalled()) insensitive(res, "File_Reservations");
    }
    separator(file, "File_Sep");
    entry(file, "File_Exit", "Exit", quitCb);
}

// A pane's Help pull-down, at the right end of its menubar.
void helpPulldown(Widget bar, const std::vector<std::pair<const char*, int>>& entries) {
    Widget cascade = nullptr;
    Widget help = menu(bar, "Help", "Help", &cascade);
    for (const auto& [name, number] : entries) {
        const std::string full = std::string("Help_") + name;
        entry(help, full.c_str(), name, helpCb, code(number));
    }
    // Motif places the cascade named here at the far end of the menubar.
    XtVaSetValues(bar, XmNmenuHelpWidget, cascade, nullptr);
}

// A pane: its menubar, its heading and its list.
// The heading strip follows the list's horizontal scroll bar, so that
// headings and rows scroll together.
void followListScroll(Widget, XtPointer client, XtPointer) {
    auto* pair = static_cast<std::pair<Widget, Widget>*>(client);  // list bar, heading bar
    int value = 0, slider = 0, increment = 0, page = 0;
    // The list's bar is only read and the heading's bar only written, so the two cannot call each
    // other in a loop.
    XmScrollBarGetValues(pair->first, &value, &slider, &increment, &page);
    int max = 0, min = 0;
    XtVaGetValues(pair->second, XmNmaximum, &max, XmNminimum, &min, nullptr);
    // The heading may be narrower than the rows, and a scroll bar refuses values outside its
    // range. With the list at 80 and a slider of 20, and a heading range of 0 to 60, the slider
    // stays 20 and the value becomes 60 - 20 = 40.
    slider = std::max(1, std::min(slider, max - min));
    value = std::max(min, std::min(value, max - slider));
    // The final True makes the bar call its callbacks, which is what moves the heading inside its
    // scrolled window.
    XmScrollBarSetValues(pair->second, value, slider, increment, page, True);
    if (testOutput) {
        // How far the list and its heading are scrolled, in pixels.
        Widget strip = XtParent(pair->second);
        Widget work = nullptr;
        XtVaGetValues(strip, XmNworkWindow, &work, nullptr);
        Position x = 0;
        if (work) XtVaGetValues(work, XmNx, &x, nullptr);
        int listValue = 0;
        XmScrollBarGetValues(pair->first, &listValue, &slider, &increment, &page);
        fprintf(testOutput, "SCROLL %s %d %d\n", XtName(XtParent(strip)), listValue, -x);
        fflush(testOutput);
    }
}

// A list pane: the label "title", the menubar, the heading strip
// "headings" in the scrolled window "scrheadings", and the list "list".
// Context help (the help key) on a widget: that help text.
void contextHelp(Widget w, int number) {
    // A negative number means that the widget has no help text.
    if (w && number >= 0) XtAddCallback(w, XmNhelpCallback, helpCb, code(number));
}

// Builds the parts from top to bottom, each attached to the one above, with the list taking the
// rest. The form is managed last, so the layout is worked out once with everything in place.
// Returns the menubar for the caller to fill.
Widget listPane(Widget parent, const char* name, Widget* header, Widget* list, int headingHelp, int menubarHelp) {
    Widget form = XtVaCreateWidget(name, xmFormWidgetClass, parent, nullptr);
    Widget title =
        XtVaCreateManagedWidget("title", xmLabelWidgetClass, form, XmNtopAttachment, XmATTACH_FORM, XmNleftAttachment,
                                XmATTACH_FORM, XmNrightAttachment, XmATTACH_FORM, nullptr);
    Widget bar = XmCreateMenuBar(form, const_cast<char*>("menubar"), nullptr, 0);
    XtVaSetValues(bar, XmNtopAttachment, XmATTACH_WIDGET, XmNtopWidget, title, XmNleftAttachment, XmATTACH_FORM,
                  XmNrightAttachment, XmATTACH_FORM, nullptr);
    XtManageChild(bar);
    Widget strip =
        XtVaCreateManagedWidget("scrheadings", xmScrolledWindowWidgetClass, form, XmNscrollingPolicy, XmAUTOMATIC,
                                XmNscrollBarDisplayPolicy, XmAS_NEEDED, XmNtopAttachment, XmATTACH_WIDGET, XmNtopWidget,
                                bar, XmNleftAttachment, XmATTACH_FORM, XmNrightAttachment, XmATTACH_FORM, nullptr);
    *header =
        XtVaCreateManagedWidget("headings", xmTextFieldWidgetClass, strip, XmNeditable, False, XmNcursorPositionVisible,
                                False, XmNshadowThickness, 0, XmNmarginHeight, 1, nullptr);
    // The strip's own scroll bars stay hidden: the list's bar moves it.
    Widget hbar = nullptr, vbar = nullptr;
    // Kept even though they are hidden below, because the horizontal bar is the handle by which
    // followListScroll moves the heading.
    XtVaGetValues(strip, XmNhorizontalScrollBar, &hbar, XmNverticalScrollBar, &vbar, nullptr);
    Arg a[3];
    XtSetArg(a[0], XmNselectionPolicy, XmEXTENDED_SELECT);
    // Static bars are present at all times and the constant size policy keeps long rows from
    // widening the list, so there is a horizontal bar to follow.
    XtSetArg(a[1], XmNscrollBarDisplayPolicy, XmSTATIC);
    XtSetArg(a[2], XmNlistSizePolicy, XmCONSTANT);
    *list = XmCreateScrolledList(form, const_cast<char*>("list"), a, 3);
    XtVaSetValues(XtParent(*list), XmNtopAttachment, XmATTACH_WIDGET, XmNtopWidget, strip, XmNbottomAttachment,
                  XmATTACH_FORM, XmNleftAttachment, XmATTACH_FORM, XmNrightAttachment, XmATTACH_FORM, nullptr);
    XtManageChild(*list);
    Widget listBar = nullptr;
    XtVaGetValues(XtParent(*list), XmNhorizontalScrollBar, &listBar, nullptr);
    if (listBar && hbar) {
        auto* pair = new std::pair<Widget, Widget>(listBar, hbar);  // lives as long as the window
        // A scroll bar reports each kind of movement by its own callback, so all of them are
        // needed for the heading to stay in step.
        for (const char* cb :
             {XmNdecrementCallback, XmNdragCallback, XmNincrementCallback, XmNpageDecrementCallback,
              XmNpageIncrementCallback, XmNtoBottomCallback, XmNtoTopCallback, XmNvalueChangedCallback})
            XtAddCallback(listBar, cb, followListScroll, pair);
    }
    for (Widget w : {hbar, vbar})
        if (w) XtUnmanageChild(w);
    contextHelp(title, 1);
    contextHelp(*list, 1);
    contextHelp(*header, headingHelp);
    contextHelp(bar, menubarHelp);
    XtManageChild(form);
    return bar;
}

// The userJob and userMachine pull-downs: one entry per site command,
// usable where the site's userJob_Option<n> (userMachine_Option<n>)
// resource is set.
void siteMenu(Widget bar, const char* name, const SiteCommand* commands, int base, bool on) {
    // base is added to the entry's index to form the code siteCommandCb takes apart again: 0 for
    // the job menu, kSiteCommands for the machine menu.
    Widget cascade = nullptr;
    Widget pull = menu(bar, name, name, &cascade);
    for (int i = 0; i < kSiteCommands; ++i) {
        const std::string entryName = std::string(name) + "_Option" + std::to_string(i + 1);
        Widget e = entry(pull, entryName.c_str(), nullptr, siteCommandCb, code(base + i));
        // An entry without its resource stays visible but greyed.
        if (!commands[i].active) insensitive(e, entryName.c_str());
    }
    if (!on) XtSetSensitive(cascade, False);
}

// Builds the machine pane. The entries that act on daemons are gathered while the Admin menu is
// made and greyed together when another cluster is addressed; the Admin menu as a whole is then
// opened only to an administrator.
void machinePane(Widget panes) {
    Widget bar = listPane(panes, "machine_status", &machineHeader, &machineList, 53, 54);
    // A double click on a machine row opens its details, also in the submit-only edition, where no
    // Actions menu offers them.
    XtAddCallback(machineList, XmNdefaultActionCallback, machineDetailsCb, nullptr);
    filePulldown(bar);
    auto info = [](const InfoEntry& e) { return const_cast<XtPointer>(static_cast<const void*>(&e)); };
    if (!kSubmitOnly) {
        Widget actions = menu(bar, "Actions", "Actions");
        entry(actions, "Actions_Details", "Details", machineDetailsCb);
        entry(actions, "Actions_Adapter_Details", "Adapter Details", machineInfoCb, info(kAdapters));
        entry(actions, "Actions_MCMs", "MCMs", machineInfoCb, info(kMcms));
        entry(actions, "Actions_Floating_Resources", "Floating Resources", machineInfoCb, info(kFloating));
        entry(actions, "Actions_Resources", "Machine Resources", machineInfoCb, info(kMachineResources));
        if (!localClusterName().empty()) {
            entry(actions, "Actions_Cluster_Status", "Cluster Status", clusterStatusCb);
            entry(actions, "Actions_Cluster_Config", "Cluster Config", clusterConfigCb);
        }
        entry(actions, "Actions_Find_Central_Manager", "Find Central Manager", findCentralManagerCb);
        entry(actions, "Actions_Find_Waveq_Clients", "Find Public Scheduler", findScheddCb);
        entry(actions, "Actions_Find_Scheduler", "Find Scheduler Type", findSchedulerCb);
        separator(actions, "Actions_Sep");
        entry(actions, "Actions_SelectAll", "Select All", selectAllCb, machineList);
        entry(actions, "Actions_DeselectAll", "Deselect All", deselectAllCb, machineList);
    }
    Widget refresh = menu(bar, "Refresh", "Refresh");
    entry(refresh, "Refresh_Machines", "Refresh Machines", machineRefreshCb);
    entry(refresh, "Refresh_Auto", "Set Auto Refresh...", autoRefreshCb, code(1));
    separator(refresh, "Refresh_Sep");
    entry(refresh, "Refresh_All", "Refresh All", refreshAllCb);
    Widget sort = menu(bar, "Sort", "Sort");
    entry(sort, "Sort_Set", "Set Sort Parameters", machineSetSortCb);
    entry(sort, "Sort_Show", "Show Sort Parameters", machineShowSortCb);
    Widget select = menu(bar, "Select", "Select");
    // These numbers are the codes refreshMachines passes to machineSelected, and machineSelectCb
    // singles out 9 and 10 for a prompt. Renumbering an entry means changing those places as well.
    entry(select, "Select_All", "All", machineSelectCb, code(8));
    entry(select, "Select_Op_Sys", "By Op Sys", machineSelectCb, code(9));
    entry(select, "Select_Arch", "By Arch", machineSelectCb, code(10));
    Widget state = menu(select, "Select_State", "By State");
    entry(state, "Select_State_Down", "Down", machineSelectCb, code(1));
    entry(state, "Select_State_Not_Down", "Not Down", machineSelectCb, code(2));
    entry(state, "Select_State_Flush", "Flush", machineSelectCb, code(3));
    entry(state, "Select_State_Suspend", "Suspend", machineSelectCb, code(4));
    entry(state, "Select_State_Drain", "Drain", machineSelectCb, code(5));
    entry(state, "Select_State_Admin_State", "Admin State", machineSelectCb, code(6));
    entry(state, "Select_State_Not_Admin", "Not Admin State", machineSelectCb, code(7));
    entry(select, "Select_Show", "Show Selection", machineShowSelectionCb);
    if (!kSubmitOnly) {
        Widget cascade = nullptr;
        Widget admin = menu(bar, "Admin", "Admin", &cascade);
        auto op = [](const HostOp& o) { return const_cast<XtPointer>(static_cast<const void*>(&o)); };
        const bool local = cluster.empty();
        std::vector<Widget> local_only;
        local_only.push_back(entry(admin, "Admin_StartAll", "Start All", allMachinesCb, code(1)));
        local_only.push_back(entry(admin, "Admin_Start", "Start Waveqor", startCb));
        local_only.push_back(entry(admin, "Admin_StartDrained", "Start Drained", startDrainedCb));
        local_only.push_back(entry(admin, "Admin_Stop", "Stop Waveqor", hostControlCb, op(kStop)));
        local_only.push_back(entry(admin, "Admin_StopAll", "Stop All", allMachinesCb, code(0)));
        separator(admin, "Admin_Sep");
        local_only.push_back(entry(admin, "Admin_reConfig", "reConfig", hostControlCb, op(kReconfig)));
        local_only.push_back(entry(admin, "Admin_Recycle", "Recycle", hostControlCb, op(kRecycle)));
        if (packageInstalled("Waveq.tguides")) {
            Widget tasks = entry(admin, "Admin_ConfigTasks", "Config Tasks", configTasksCb);
            local_only.push_back(tasks);
            if (!packageInstalled("Java*.rte.bin")) XtSetSensitive(tasks, False);
        }
        separator(admin, "Admin_Sep");
        Widget drainCascade = nullptr, resumeCascade = nullptr;
        Widget drain = menu(admin, "Admin_Drain", "Drain", &drainCascade);
        entry(drain, "Admin_Drain_Daemons", "Daemons", hostControlCb, op(kDrain));
        entry(drain, "Admin_Drain_Schedd", "Schedd", hostControlCb, op(kDrainSchedd));
        entry(drain, "Admin_Drain_Startd", "Startd", hostControlCb, op(kDrainStartd));
        entry(drain, "Admin_Drain_StartdByClass", "Startd By Class", selectClassCb, code(0));
        // Greying the cascade is enough, since its submenu can then not be opened; the entries
        // below it need no handling of their own.
        local_only.push_back(drainCascade);
        local_only.push_back(entry(admin, "Admin_Flush", "Flush", hostControlCb, op(kFlush)));
        local_only.push_back(entry(admin, "Admin_Suspend", "Suspend", hostControlCb, op(kSuspend)));
        Widget resume = menu(admin, "Admin_Resume", "Resume", &resumeCascade);
        entry(resume, "Admin_Resume_Daemons", "Daemons", hostControlCb, op(kResume));
        entry(resume, "Admin_Resume_Schedd", "Schedd", hostControlCb, op(kResumeSchedd));
        entry(resume, "Admin_Resume_Startd", "Startd", hostControlCb, op(kResumeStartd));
        entry(resume, "Admin_Resume_StartdByClass", "Startd By Class", selectClassCb, code(1));
        local_only.push_back(resumeCascade);
        local_only.push_back(entry(admin, "Admin_Purge", "Purge", purgeCb));
        local_only.push_back(entry(admin, "Admin_Capture", "Capture Data", captureCb));
        local_only.push_back(entry(admin, "Admin_Collect", "Collect Account Data ...", collectCb, code(0)));
        local_only.push_back(entry(admin, "Admin_CollectRes", "Collect Reservation Data ...", collectCb, code(1)));
        local_only.push_back(entry(admin, "Admin_Report", "Create Account Report ...", reportWindowCb));
        local_only.push_back(entry(admin, "Admin_Version", "Version", machineInfoCb, info(kVersion)));
        if (!local)
            for (Widget w : local_only) XtSetSensitive(w, False);
        // Registered so that rereadConfig can switch the menu when the user's rights change during
        // the run.
        adminCascades.push_back(cascade);
        if (!me.admin) XtSetSensitive(cascade, False);
    }
    siteMenu(bar, "userMachine", siteMachine, kSiteCommands, app.userMachinePulldown);
    // The numbers choose the help text for helpCb. Submit-only leaves out the topics of the menus
    // it does not have.
    if (kSubmitOnly)
        helpPulldown(bar, {{"Overview", 1}, {"File", 9}, {"Refresh", 11}, {"Sort", 12}, {"Select", 154}});
    else
        helpPulldown(bar, {{"Overview", 1},
                           {"File", 9},
                           {"Actions", 10},
                           {"Refresh", 11},
                           {"Sort", 12},
                           {"Select", 154},
                           {"Admin", 13}});
    setHeader(machineHeader, machineHeading(machineColumns));
}

// Builds the whole window once, before it is realized. The order counts: buildingPane is changed
// before each pane, and messages is set near the end, so what is said in between goes to standard
// error.
void buildWindow() {
    Widget main = XtVaCreateManagedWidget("main_window", xmMainWindowWidgetClass, toplevel, nullptr);
    Widget bar = XmCreateMenuBar(main, const_cast<char*>("menubar"), nullptr, 0);
    Widget file = menu(bar, "file", "File");
    entry(file, "refresh", "Refresh", refreshAllCb);
    entry(file, "exit", "Exit", quitCb);
    XtManageChild(bar);

    Widget panes = XtVaCreateManagedWidget("toppane", xmPanedWindowWidgetClass, main, nullptr);
    buildingPane = "jobs";
    Widget jobBar = listPane(panes, "job_status", &jobHeader, &jobList, 51, 52);
    // A double click (or Return) on a row opens its details.
    XtAddCallback(jobList, XmNdefaultActionCallback, jobInfoCb, entryData(&kJobDetails));
    filePulldown(jobBar);
    Widget actions = menu(jobBar, "Actions", "Actions");
    entry(actions, "Actions_Cancel", "Cancel", jobActionCb, entryData(&kCancel));
    if (!kSubmitOnly) {
        entry(actions, "Actions_Priority", "Priority", priorityCb);
        entry(actions, "Actions_Hold", "Hold", jobActionCb, entryData(&kHold));
        entry(actions, "Actions_Release", "Release From Hold", jobActionCb, entryData(&kRelease));
        Widget modify = menu(actions, "Actions_Modify", "Modify ...");
        entry(modify, "Actions_Modify_ConsCpus", "Consumable Cpus", modifyCb, entryData(&kModCpus));
        entry(modify, "Actions_Modify_ConsMemory", "Consumable Memory", modifyCb, entryData(&kModMemory));
        entry(modify, "Actions_Modify_Class", "Class", modifyCb, entryData(&kModClass));
        entry(modify, "Actions_Modify_Account", "Account Number", modifyCb, entryData(&kModAccount));
        Widget ckptCascade = nullptr;
        Widget ckpt = menu(actions, "Actions_Checkpoint", "Take Ckpt", &ckptCascade);
        entry(ckpt, "Actions_Checkpoint_Continue", "Continue Step", checkpointCb, code(1));
        entry(ckpt, "Actions_Checkpoint_Terminate", "Terminate Step", checkpointCb, code(2));
        entry(ckpt, "Actions_Checkpoint_Hold", "Hold Step", checkpointCb, code(3));
        // Greys the submenu by its cascade when the runtime is missing and records that for the
        // tests.
        if (!javaRuntimeInstalled()) insensitive(ckptCascade, "Actions_Checkpoint");
    }
    Widget exStatus = entry(actions, "Actions_ExStatus", "Extended Status", jobInfoCb, entryData(&kJobExStatus));
    entry(actions, "Actions_Details", "Details", jobInfoCb, entryData(&kJobDetails));
    Widget exDetails = entry(actions, "Actions_ExDetails", "Extended Details", jobInfoCb, entryData(&kJobExDetails));
    Widget status = entry(actions, "Actions_Status", "Job Status Report", jobInfoCb, entryData(&kJobReport));
    if (!kSubmitOnly) {
        Widget bind = entry(actions, "Actions_Bind", "Bind to Reservation", bindCb);
        Widget unbind = entry(actions, "Actions_Unbind", "Unbind from Reservation", unbindCb);
        if (!cluster.empty())
            for (Widget w : {bind, unbind}) XtSetSensitive(w, False);
    }
    Widget resUse = entry(actions, "Actions_ResUse", "Resource Use", resourceUseCb);
    if (!cluster.empty())
        for (Widget w : {exStatus, exDetails, status, resUse}) XtSetSensitive(w, False);
    separator(actions, "Actions_Sep");
    entry(actions, "Actions_Select_All", "Select All", selectAllCb, jobList);
    entry(actions, "Actions_Deselect_All", "Deselect All", deselectAllCb, jobList);
    Widget refresh = menu(jobBar, "Refresh", "Refresh");
    entry(refresh, "Refresh_Jobs", "Refresh Jobs", jobRefreshCb);
    entry(refresh, "Refresh_Auto", "Set Auto Refresh...", autoRefreshCb, code(0));
    separator(refresh, "Refresh_Sep");
    entry(refresh, "Refresh_All", "Refresh All", refreshAllCb);
    Widget sort = menu(jobBar, "Sort", "Sort");
    entry(sort, "Sort_Set", "Set Sort Parameters", jobSetSortCb);
    entry(sort, "Sort_Show", "Show Sort Parameters", jobShowSortCb);
    Widget select = menu(jobBar, "Select", "Select");
    Widget all = menu(select, "Select_All", "All");
    entry(all, "Select_All_Running", "Jobs Running", selectJobsCb, code(kAllRunning));
    entry(all, "Select_All_Idle", "Jobs Idle", selectJobsCb, code(kAllIdle));
    entry(all, "Select_All_Jobs", "All Jobs", selectJobsCb, code(kAllJobs));
    Widget byUser = menu(select, "Select_User", "By User");
    entry(byUser, "Select_User_Running", "Running Jobs For...", selectJobsCb, code(kRunningByUser));
    entry(byUser, "Select_User_Idle", "Idle Jobs For...", selectJobsCb, code(kIdleByUser));
    entry(byUser, "Select_User_Jobs", "All Jobs For...", selectJobsCb, code(kAllByUser));
    Widget byHost = menu(select, "Select_Machines", "By Machine");
    entry(byHost, "Select_Machines_Running", "Running Jobs Submitted To...", selectJobsCb, code(kRunningByHost));
    entry(byHost, "Select_Machines_Idle", "Idle Jobs Submitted To...", selectJobsCb, code(kIdleByHost));
    entry(byHost, "Select_Machines_All", "All Jobs Submitted To...", selectJobsCb, code(kAllByHost));
    Widget byGroup = menu(select, "Select_Group", "By Group");
    entry(byGroup, "Select_Group_Running", "Running Jobs In...", selectJobsCb, code(kRunningByGroup));
    entry(byGroup, "Select_Group_Idle", "Idle Jobs In...", selectJobsCb, code(kIdleByGroup));
    entry(byGroup, "Select_Group_All", "All Jobs In...", selectJobsCb, code(kAllByGroup));
    entry(select, "Select_Job_Id", "By Job Id...", selectJobsCb, code(kByJobId));
    entry(select, "Select_Show", "Show Selection", jobShowSelectionCb);
    if (!kSubmitOnly) {
        Widget cascade = nullptr;
        Widget admin = menu(jobBar, "Admin", "Admin", &cascade);
        // As in the machine pane, collects the entries to be greyed for another cluster. The two
        // hold entries are left out because their commands take the cluster.
        std::vector<Widget> localOnly;
        localOnly.push_back(entry(admin, "Admin_Favor_User", "Favor User...", favorUserCb, code(0)));
        localOnly.push_back(entry(admin, "Admin_End_Favor_User", "UnFavor User...", favorUserCb, code(1)));
        localOnly.push_back(entry(admin, "Admin_Favor_Job", "Favor Job", favorJobCb, code(0)));
        localOnly.push_back(entry(admin, "Admin_End_Favor_Job", "UnFavor Job", favorJobCb, code(1)));
        entry(admin, "Admin_Set_SysHold", "Syshold", jobActionCb, entryData(&kSystemHold));
        entry(admin, "Admin_Release", "Release From Hold", jobActionCb, entryData(&kRelease));
        localOnly.push_back(
            entry(admin, "Admin_ExtendWall", "Extend Wall Clock limit ...", modifyCb, entryData(&kModWall)));
        localOnly.push_back(
            entry(admin, "Admin_ModifyQSysprio", "Modify Job Priority ...", modifyCb, entryData(&kModSysprio)));
        // The preemption entries follow the configured scheduler: none under
        // the default one, one Preempt under gang and the external
        // scheduler, a choice of methods under backfill.
        const std::string sched = clusterPlaces().scheduler;
        // Compared without regard to case. At most one of the three is true, and with none of them
        // the menu has no preemption entries.
        const bool gang = strcasecmp(sched.c_str(), "GANG") == 0;
        const bool backfill = strcasecmp(sched.c_str(), "BACKFILL") == 0;
        const bool api = strcasecmp(sched.c_str(), "API") == 0;
        if (gang || api) localOnly.push_back(entry(admin, "Admin_Preempt", "Preempt", preemptCb, entryData(&kPreempt)));
        if (backfill) {
            Widget preemptCascade = nullptr;
            Widget preempt = menu(admin, "Admin_Preempt", "Preempt", &preemptCascade);
            entry(preempt, "Admin_Preempt_Suspend", "Suspend", preemptCb, entryData(&kPreemptSuspend));
            entry(preempt, "Admin_Preempt_Vacate", "Vacate", preemptCb, entryData(&kPreemptVacate));
            entry(preempt, "Admin_Preempt_Remove", "Remove", preemptCb, entryData(&kPreemptRemove));
            entry(preempt, "Admin_Preempt_SysHold", "System Hold", preemptCb, entryData(&kPreemptSysHold));
            entry(preempt, "Admin_Preempt_UserHold", "User Hold", preemptCb, entryData(&kPreemptUserHold));
            localOnly.push_back(preemptCascade);
        }
        if (gang || backfill || api)
            localOnly.push_back(
                entry(admin, "Admin_Unpreempt", "Resume Preempted Job", preemptCb, entryData(&kUnpreempt)));
        // Gang scheduling has its own operations for the same two entries; the names and labels
        // are those used for the other schedulers.
        if (gang) {
            localOnly.push_back(
                entry(admin, "Admin_NoPreempt", "Prevent Preempt", preemptCb, entryData(&kNoPreemptGang)));
            localOnly.push_back(
                entry(admin, "Admin_AllowPreempt", "Allow Preempt", preemptCb, entryData(&kAllowPreemptGang)));
        } else if (backfill || api) {
            localOnly.push_back(entry(admin, "Admin_NoPreempt", "Prevent Preempt", preemptCb, entryData(&kNoPreempt)));
            localOnly.push_back(
                entry(admin, "Admin_AllowPreempt", "Allow Preempt", preemptCb, entryData(&kAllowPreempt)));
        }
        if (!localClusterName().empty())
            localOnly.push_back(entry(admin, "Admin_MoveJob", "Move to another cluster ...", moveJobCb));
        // Applied after the last entry has been added, so none is missed.
        if (!cluster.empty())
            for (Widget w : localOnly) XtSetSensitive(w, False);
        adminCascades.push_back(cascade);
        if (!me.admin) XtSetSensitive(cascade, False);
    }
    siteMenu(jobBar, "userJob", siteJob, 0, app.userJobPulldown);
    if (kSubmitOnly)
        helpPulldown(jobBar,
                     {{"Overview", 1}, {"File", 2}, {"Actions", 153}, {"Refresh", 4}, {"Sort", 5}, {"Select", 6}});
    else
        helpPulldown(
            jobBar,
            {{"Overview", 1}, {"File", 2}, {"Actions", 3}, {"Refresh", 4}, {"Sort", 5}, {"Select", 6}, {"Admin", 8}});
    setHeader(jobHeader, jobHeading(jobColumns));

    buildingPane = "machines";
    machinePane(panes);

    buildingPane = "messages";
    Widget area = XtVaCreateWidget("message_area", xmFormWidgetClass, panes, nullptr);
    Widget mtitle =
        XtVaCreateManagedWidget("title", xmLabelWidgetClass, area, XmNtopAttachment, XmATTACH_FORM, XmNleftAttachment,
                                XmATTACH_FORM, XmNrightAttachment, XmATTACH_FORM, nullptr);
    Widget mbar = XmCreateMenuBar(area, const_cast<char*>("menubar"), nullptr, 0);
    XtVaSetValues(mbar, XmNtopAttachment, XmATTACH_WIDGET, XmNtopWidget, mtitle, XmNleftAttachment, XmATTACH_FORM,
                  XmNrightAttachment, XmATTACH_FORM, nullptr);
    filePulldown(mbar);
    Widget mactions = menu(mbar, "Actions", "Actions");
    entry(mactions, "Actions_Clear", "Clear Window", clearMessagesCb);
    entry(mactions, "Actions_File", "Start Logging to File...", startLoggingCb);
    entry(mactions, "Actions_End", "End Logging to File", endLoggingCb);
    entry(mactions, "Actions_Snapshot", "Snapshot Log...", snapshotCb);
    helpPulldown(mbar, {{"File", 57}, {"Actions", 14}});
    if (app.debug) {
        Widget debug1 = menu(mbar, "Debug1", "Debug1");
        entry(debug1, "Debug1_Override_Host", "Debug1_Override_Host", debugHostCb, code(kOverrideHost));
        entry(debug1, "Debug1_Remove_Host", "Debug1_Remove_Host", debugHostCb, code(kRemoveHost));
        entry(debug1, "Debug1_Query_Host", "Debug1_Query_Host", debugHostCb, code(kQueryHost));
        entry(debug1, "Debug1_Hold_Host", "Debug1_Hold_Host", debugHostCb, code(kHoldHost));
        separator(debug1, "Debug1_Sep");
        entry(debug1, "Debug1_Restart", "Debug1_Restart", restartCb);
        Widget debug2 = menu(mbar, "Debug2", "Debug2");
        // One entry for each flag in the table, with the widget name also serving as the label.
        // The bits go to debugSetCb inside the pointer.
        for (const DebugEntry& d : debugEntries()) {
            const std::string name = std::string("Debug2_") + d.name;
            entry(debug2, name.c_str(), name.c_str(), debugSetCb,
                  reinterpret_cast<XtPointer>(static_cast<uintptr_t>(d.bits)));
        }
    }
    XtManageChild(mbar);
    Arg a[3];
    XtSetArg(a[0], XmNeditable, False);
    XtSetArg(a[1], XmNeditMode, XmMULTI_LINE_EDIT);
    XtSetArg(a[2], XmNcursorPositionVisible, False);
    // From here on paneWrite finds a widget and writes to the pane.
    messages = XmCreateScrolledText(area, const_cast<char*>("text"), a, 3);
    XtVaSetValues(XtParent(messages), XmNtopAttachment, XmATTACH_WIDGET, XmNtopWidget, mbar, XmNbottomAttachment,
                  XmATTACH_FORM, XmNleftAttachment, XmATTACH_FORM, XmNrightAttachment, XmATTACH_FORM, nullptr);
    XtManageChild(messages);
    contextHelp(mtitle, 56);
    contextHelp(messages, 56);
    contextHelp(mbar, 55);
    XtManageChild(area);
    // Tells the main window which child is the menubar and which the work area; the three null
    // arguments are the command window and the two scroll bars, which it does not have.
    XmMainWindowSetAreas(main, bar, nullptr, nullptr, nullptr, panes);
}

// ---- child processes

// The child handler reaps one child per signal and hands what it found to
// the event loop through a pipe: nothing is printed inside the handler.
int childPipe[2] = {-1, -1};

void sigChldHandler(int) {
    // The handler may interrupt code that is about to look at errno, so the value is kept and put
    // back.
    const int saved = errno;
    int status = 0;
    // WNOHANG keeps the handler from waiting when no child has ended.
    const pid_t pid = waitpid(-1, &status, WNOHANG);
    if (pid > 0 && childPipe[1] >= 0) {
        // The pid and the status go out in one small write, which a pipe takes whole or not at
        // all, so the reader gets complete records.
        const int rec[2] = {static_cast<int>(pid), status};
        (void)!write(childPipe[1], rec, sizeof rec);
    }
    errno = saved;
}

void childReaped(XtPointer, int* fd, XtInputId*) {
    int rec[2];
    // Reads until the pipe is empty, as several children may have ended since the last call. The
    // pipe is non-blocking, so the read that finds nothing fails and ends the loop instead of
    // halting the monitor.
    while (read(*fd, rec, sizeof rec) == static_cast<ssize_t>(sizeof rec))
        debugDetail("sigChldHandler: Child with pid " + std::to_string(rec[0]) + " exited with status " +
                    std::to_string(rec[1]) + "\n");
}

void installChildHandler() {
    // Non-blocking at both ends, so a full pipe cannot hold up the signal handler, and
    // close-on-exec, so the commands do not inherit it.
    if (pipe2(childPipe, O_CLOEXEC | O_NONBLOCK) != 0) childPipe[0] = childPipe[1] = -1;
    struct sigaction sa {};
    if (sigaction(SIGCHLD, nullptr, &sa) != 0) {
        debugDetail("startup: sigaction() failed when getting current status for SIGCHLD\n");
        return;
    }
    // Starts from the action in force and changes only what is needed. SA_RESTART lets interrupted
    // calls go on, SA_RESETHAND is cleared so the handler stays installed, and SA_SIGINFO is
    // cleared because the handler takes one argument.
    sigaddset(&sa.sa_mask, SIGCHLD);
    sa.sa_flags = (sa.sa_flags | SA_RESTART) & ~SA_RESETHAND & ~SA_SIGINFO;
    sa.sa_handler = sigChldHandler;
    if (sigaction(SIGCHLD, &sa, nullptr) != 0)
        debugDetail("startup: sigaction() failed when setting handler for SIGCHLD\n");
}

// A sort keyword of the resources; one that is none gives name, and says
// so on standard output (the messages pane does not exist yet).
int sortCode(const char* word, int fallback) {
    // A missing word gives the caller's fallback, which is no sort for the secondary keys. An
    // unknown word gives name for either key, so the two cases differ there.
    if (!word) return fallback;
    const int k = sortKeyFromWord(word);
    if (k >= 0) return k;
    const std::string text = catalogueText(
        catalogue, 33, 2, "%1$s: The sort specification %2$s is not valid so the default, name, is used.\n");
    fputs(fillFormat(text, {XWQ_PROGRAM, word}).c_str(), stdout);
    fflush(stdout);
    return kSortName;
}

[[noreturn]] void usage() {
    // The built-in text stands in for a catalogue entry and has to be kept in step with kOptions.
    // Output goes to standard out and the program ends with status 1.
    const std::string text = catalogueText(catalogue, 33, 1,
                                           "Usage: xwaveq [options]\n"
                                           "Where [options] are any standard X options plus\n"
                                           "\t-prompt\n"
                                           "\t-job_sort job-sort-parm\n"
                                           "\t-job_sort_2nd job-sort-parm\n"
                                           "\t-job_filter job-filter-parm\n"
                                           "\t-job_refresh job-refresh-interval-in-seconds\n"
                                           "\t-job_select_machine machine-id-for job-display\n"
                                           "\t-job_select_name user-id-for-job-display\n"
                                           "\t-job_select_group group-id-for-job-display\n"
                                           "\t-machine_sort machine-sort-parm\n"
                                           "\t-machine_sort_2nd machine-sort-parm\n"
                                           "\t-machine_refresh machine-refresh-interval-in-seconds\n"
                                           "\t-logging\n"
                                           "\t-messageWindowMax max chars in message window\n"
                                           "\t-logfile fileid\n"
                                           "\t-snapfile fileid\n"
                                           "\t-skelfile fileid\n"
                                           "\t-editCommand command to use for editor\n"
                                           "\t-shellCommand command to use for shell\n"
                                           "Valid job-sort-parm values are:\n"
                                           "\tmachine name time state priority class group runmach dispatch nosort\n"
                                           "Valid job-filter-parm values are:\n"
                                           "\trunning_by_user idle_by_user all_by_user\n"
                                           "\trunning_by_host idle_by_host all_by_host\n"
                                           "\trunning_by_group idle_by_group all_by_group\n"
                                           "\tall_running all_idle all_jobs\n"
                                           "Valid machine-sort-parm values are:\n"
                                           "\tname schedd queued active startd running ldavg idle arch opsys nosort\n");
    fputs(text.c_str(), stdout);
    fflush(stdout);
    exit(1);
}

}  // namespace

namespace xwq::shell {

// What the build and submit windows get from the monitor. The functions forward to the state and
// helpers above; those that share a name with a helper call it with the leading ::, since the
// plain name would mean the function itself.
XtAppContext context() {
    return appContext;
}
Widget top() {
    return toplevel;
}
FILE* testOutput() {
    return ::testOutput;
}
void say(const Message& m) {
    ::say(m);
}
void reportLater(Widget w) {
    ::reportLater(w);
}
void reportRows(Widget list) {
    ::reportRows(list);
}
bool prompting() {
    return app.prompt;
}
// Runs the command with its output going to the messages pane and no refresh. done is called when
// that output ends, and not at all if the command cannot be started.
void run(const Argv& argv, std::function<void()> done) {
    runInBackground(argv, false, -1, std::move(done));
}
// The command is a finished shell line here, not an argument vector, so any quoting is up to the
// caller. Its standard output goes to done and not to the pane.
void collect(const std::string& command, std::function<void(std::string)> done) {
    tkSystem(command, std::move(done), true);
}
void refreshJobs() {
    ::refreshJobs();
}
const std::string& userName() {
    return me.login;
}
std::string clusterResource() {
    // The String resources may be null and a std::string cannot be made from that, so these
    // accessors give an empty text instead.
    return app.XCluster ? app.XCluster : "";
}
std::string editCommand() {
    return app.editCommand ? app.editCommand : "";
}
std::string shellCommand() {
    return app.shellCommand ? app.shellCommand : "";
}
std::string skelFile() {
    return app.skelfile ? app.skelfile : "";
}
void help(int number) {
    // Takes the same way as the menu entries, with a null widget that helpCb does not look at.
    helpCb(nullptr, code(number), nullptr);
}

const Catalogue& messageCatalogue() {
    return catalogue;
}

}  // namespace xwq::shell

int main(int argc, char** argv) {
    // The monitor's own texts and the commands' output it parses are the
    // C locale's.
    setenv("LANG", "C", 1);
    // Opened before the arguments are read, since the usage text and the complaints about bad
    // resources come from it.
    catalogue = openCatalogue("waveq.cat");
    // The version banner needs no display: any argument that starts with
    // "-v" prints it and ends the program.
    for (int i = 1; i < argc; ++i)
        if (strncmp(argv[i], "-v", 2) == 0) {
            wq::print_version_line(XWQ_PROGRAM);
            return 0;
        }
    // Installed before the display is opened and before any command can be started.
    installChildHandler();
    for (int i = 1; i < argc; ++i) launchArgs.push_back(argv[i]);
    // Writing to a pipe whose reader has gone then fails with an error instead of ending the
    // monitor.
    signal(SIGPIPE, SIG_IGN);
    // Xt removes the options it knows from argv and counts argc down. The class name chooses the
    // resources, so the two editions can be set up separately.
    toplevel = XtOpenApplication(&appContext, kSubmitOnly ? "Xwaveq_so" : "Xwaveq", kOptions, XtNumber(kOptions), &argc,
                                 argv, kFallbacks, applicationShellWidgetClass, nullptr, 0);
    // Anything still left besides the program name is an option nobody recognized.
    if (argc > 1) usage();
    if (childPipe[0] >= 0)
        XtAppAddInput(appContext, childPipe[0], reinterpret_cast<XtPointer>(XtInputReadMask), childReaped, nullptr);
    XtGetApplicationResources(toplevel, &app, kResources, XtNumber(kResources), nullptr, 0);
    readColumns(toplevel, jobColumns, jobColumnDefs());
    readColumns(toplevel, machineColumns, machineColumnDefs());
    readSiteCommands(toplevel, "userJob", siteJob);
    readSiteCommands(toplevel, "userMachine", siteMachine);
    // The notes about widths wait here until the messages pane exists and are said after the start
    // message.
    std::vector<std::string> widthNotes = enforceMinimumWidths(XWQ_PROGRAM, jobColumns, machineColumns);
    for (std::string& n : labelWidthNotes(XWQ_PROGRAM, jobColumns, machineColumns)) widthNotes.push_back(std::move(n));
    jobSort1 = sortCode(app.job_sort, kSortName);
    jobSort2 = sortCode(app.job_sort_2nd, kSortNone);
    machineSort1 = sortCode(app.machine_sort, kSortName);
    machineSort2 = sortCode(app.machine_sort_2nd, kSortNone);
    // The sort windows' toggles start from the resources; a word that is
    // no sort key sets none.
    jobSortResource1 = app.job_sort ? sortKeyFromWord(app.job_sort) : kSortName;
    jobSortResource2 = app.job_sort_2nd ? sortKeyFromWord(app.job_sort_2nd) : kSortNone;
    machineSortResource1 = app.machine_sort ? sortKeyFromWord(app.machine_sort) : kSortName;
    machineSortResource2 = app.machine_sort_2nd ? sortKeyFromWord(app.machine_sort_2nd) : kSortNone;
    if (app.XCluster && *app.XCluster) {
        cluster = app.XCluster;
        // The commands the monitor runs address that cluster too.
        setenv("WQ_CLUSTER_LIST", cluster.c_str(), 1);
    }
    if (const char* path = getenv("XWAVEQ_TEST_OUTPUT")) testOutput = fopen(path, "a");
    // Converted to unsigned first, so that a negative resource value does not spread its sign bit
    // over the upper half of the 64 bits. The flags are added to the start ones and clear none.
    debugFlags |= static_cast<uint64_t>(static_cast<unsigned>(app.debugFlags));
    // The monitor runs in the C locale itself, so both are the same here.
    cLocaleCatalogue = catalogue;
    if (app.queryhost && *app.queryhost) queryHosts.query = app.queryhost;
    if (app.overridehost && *app.overridehost) queryHosts.override = app.overridehost;
    if (app.removehost) removeHost = app.removehost;
    if (app.holdhost) holdHost = app.holdhost;

    std::string error;
    if (!startMonitorProcess(XWQ_PROGRAM, &error)) {
        // A comparison with the start of the text only: these two errors have catalogue entries,
        // and any other is printed with the program's name. The pane does not exist yet, so all of
        // it ends up on standard error.
        if (error.rfind("7846-039", 0) == 0)
            sayCat(33, 152, error.c_str());
        else if (error.rfind("7846-041", 0) == 0)
            sayCat(33, 153, error.c_str());
        else
            fprintf(stderr, "%s: %s\n", XWQ_PROGRAM, error.c_str());
        return 1;
    }
    me = currentUser();
    // The defaults stand for this user, this host and the user's group.
    selectUser = app.job_select_name && strcmp(app.job_select_name, "yourname") != 0 ? app.job_select_name : me.login;
    char host[256] = {};
    // One byte less than the buffer, which was zeroed, so the name is ended even if it had to be
    // cut.
    gethostname(host, sizeof host - 1);
    selectHost =
        app.job_select_machine && strcmp(app.job_select_machine, "yourmachine") != 0 ? app.job_select_machine : host;
    selectGroup = app.job_select_group && strcmp(app.job_select_group, "yourgroup") != 0
                      ? app.job_select_group
                      : currentDefaultGroup(me.login);
    if (app.job_filter) {
        // A negative result means an unknown word; it is reported on standard output, and the list
        // starts with all jobs.
        const int f = filterFromWord(app.job_filter);
        if (f >= 0) {
            jobSelection = f;
        } else {
            const std::string text = catalogueText(
                catalogue, 33, 3, "%1$s: The job filter %2$s is not valid so the default, all jobs, is used.\n");
            fputs(fillFormat(text, {XWQ_PROGRAM, app.job_filter}).c_str(), stdout);
            fflush(stdout);
            jobSelection = kAllJobs;
        }
    }

    if (app.logfile && *app.logfile) defaultLogFile = app.logfile;
    if (app.snapfile && *app.snapfile) defaultSnapshotFile = app.snapfile;
    XtVaSetValues(toplevel, XmNtitle, XWQ_PROGRAM, nullptr);
    buildWindow();
    Atom del = XmInternAtom(XtDisplay(toplevel), const_cast<char*>("WM_DELETE_WINDOW"), False);
    XtRealizeWidget(toplevel);
    // Attached after the shell has its window. It makes the window manager's close go to closeCb.
    XmAddWMProtocolCallback(toplevel, del, closeCb, nullptr);
    // Started after the window is built, so its messages reach the pane, and before the start
    // message, which is then also in the log.
    if (app.logging) startLogging(defaultLogFile);
    if (testOutput) {
        fprintf(testOutput, "STARTED %d\n", static_cast<int>(getpid()));
        fflush(testOutput);
    }
    message(std::string(XWQ_PROGRAM) + " started by " + me.login + (me.admin ? " (administrator)" : ""));
    for (const std::string& n : widthNotes) message(n);
    // Both lists are filled once before the event loop starts, and the first call also takes up
    // the selection from the resources.
    refreshJobs();
    refreshMachines();
    // The first automatic refresh is due one full interval from here. Without a positive value no
    // timer is started.
    if (app.job_refresh > 0) setRefresh(true, std::to_string(app.job_refresh) + "\n");
    if (app.machine_refresh > 0) setRefresh(false, std::to_string(app.machine_refresh) + "\n");
    reportLater(toplevel);
    // Only a monitor for its own cluster offers this. One that was started for a given cluster has
    // cluster set, so it does not ask again.
    if (cluster.empty() && !localClusterName().empty()) launchDialog();
    XtAppMainLoop(appContext);
    return 0;
}
