// The machine window's administration and accounting commands, the class
// chooser's classes, the where-are-the-daemons reports and the site's own
// commands, as argument vectors and texts: every machine, class, date,
// file and entered value is one argument of its own.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "MonitorCommands.h"
#include "MonitorModel.h"

namespace xwq {

// ---- accounting report (wqsummary) and collection (wqacctmrg)

struct ReportFields {
    int format = 0;  // 0 short, 1 long, 2 long with extended data
    std::string start, startTo, end, endTo;
    std::string user, jobClass, group, unixGroup, host, job, type, section;
    std::string input;   // history files, separated by blanks
    std::string output;  // a file the report goes to instead of the messages pane
};
struct ReportCommand {
    Argv argv;
    std::string outputFile;  // empty: the messages pane
};
ReportCommand reportCommand(const ReportFields& f);

// The report window's two choice lists, and whether a typed word is one.
const std::vector<std::string>& reportSections();
const std::vector<std::string>& reportTypes();
bool isChoice(const std::vector<std::string>& choices, const std::string& word);

// wqacctmrg [-R] [-h <machines>] [-d <directory>]; the job history needs
// at least one machine, the reservation history asks every machine
// without one.
Argv collectCommand(const std::vector<std::string>& machines, const std::string& directory, bool reservations);

// ---- classes

// The classes of the named machines that a drain (drained false: the ones
// still taking steps) or a resume (true: the drained ones) can act on,
// each once, in the order first met.
std::vector<std::string> classesFor(const std::vector<std::vector<RunClass>>& machines, bool drained);
// wqctl -h <machine> drain|resume startd <class>..., one per machine; the
// entered text is split at blanks, "allclasses" standing for every class.
CommandPlan classCommand(bool resume, const std::vector<std::string>& machines, const std::string& classes,
                         const UserRights& user);
// wqctl -h <machine> capture <event>, one per machine.
CommandPlan captureCommand(const std::vector<std::string>& machines, const std::string& event, const UserRights& user);

// wqctl -h <schedd host> purge <machine>...; administrators only.
CommandPlan purgeCommand(const std::string& scheddHost, const std::vector<std::string>& machines,
                         const UserRights& user);
// wqctl -h <machine> start drained, one per machine; administrators only.
CommandPlan startDrainedCommand(const std::vector<std::string>& machines, const UserRights& user);
// wqctl -g start | stop: every machine of the cluster (wqctl checks who asks).
Argv allMachinesCommand(bool start);

// The machine window's detail commands.
enum class MachineInfo { Adapters, Mcms, FloatingResources, Resources, Version };
CommandPlan machineInfo(MachineInfo what, const std::vector<std::string>& machines, const std::string& cluster);

// ---- job window commands beyond the common ones

// wqmodify <flag> <value> [-X cluster] <step>, one per selected step the
// user owns (an administrator passes).
CommandPlan modifyCommand(const std::string& flag, const std::string& value, const std::vector<JobRow>& selected,
                          const UserRights& user, const std::string& cluster);
// The preemption entries of the job window: preempt (by the default
// method or a named one) and resume, one wqpreempt per step; prevent and
// allow, one wqmodify for all the steps (-x under the gang scheduler, -p
// under the backfill and external ones). Administrators only.
enum class PreemptOp {
    Preempt = 1,
    Resume = 2,
    PreventGang = 3,
    AllowGang = 4,
    Prevent = 5,
    Allow = 6,
    BySuspend = 10,
    ByVacate = 11,
    ByRemove = 12,
    BySystemHold = 13,
    ByUserHold = 14
};
CommandPlan preemptCommand(PreemptOp op, const std::vector<JobRow>& selected, const UserRights& user,
                           const std::string& cluster);
// wqbind -r [-X cluster] <steps>: the owner's steps leave their reservation.
CommandPlan unbindCommand(const std::vector<JobRow>& selected, const UserRights& user, const std::string& cluster);
// wqbind -R <reservation> [-X cluster] <steps>: the owner's steps are
// bound to the reservation.
CommandPlan bindCommand(const std::string& reservation, const std::vector<JobRow>& selected, const UserRights& user,
                        const std::string& cluster);
// One reservation of the central manager's answer; `haveId` or
// `haveState` false when the field could not be read.
struct ReservationRow {
    std::string id;
    int state = 0;
    bool haveId = true;
    bool haveState = true;
};
// What Bind offers: the identifiers of the reservations a step may still
// join (neither cancelled nor complete), shortened to the list's width;
// with none, the message to print instead. `received` false: the query
// failed. `debug` holds the lines for the debug flag.
struct BindChoices {
    std::vector<std::string> ids;
    std::string message;
    std::vector<std::string> debug;
};
BindChoices bindChoices(bool received, const std::vector<ReservationRow>& rows);
// wqq -w: the whole cluster's resource use without a selection; the
// selected steps' with one, and with a host one wqq -w <step> -h <host>
// per step.
CommandPlan resourceUseCommand(const std::vector<JobRow>& selected, const std::string& host);
// wqfavorjob -q [-u] <steps>; administrators only.
CommandPlan favorJobCommand(bool unfavor, const std::vector<JobRow>& selected, const UserRights& user);
// wqfavoruser -q [-u] <users>; the entered text split at blanks.
CommandPlan favorUserCommand(bool unfavor, const std::string& users, const UserRights& user);
// wqq -x [-l] <steps> and wqq -s <steps>: the extended status or details
// and the status report of the selected steps.
CommandPlan jobExtended(bool details, const std::vector<JobRow>& selected);
// With a host: wqq -h <host> -s <steps>. Its errors are dropped.
CommandPlan jobStatusReport(const std::vector<JobRow>& selected, const std::string& host = {});
// wqmovejob -C <cluster> -j <host.job>, one command per selected row (a
// job of two selected steps moves twice); administrators only; no
// cluster option.
CommandPlan moveCommand(const std::string& toCluster, const std::vector<JobRow>& selected, const UserRights& user);
// The clusters a job can move to: every configured one but the local
// cluster (compared without regard to case).
std::vector<std::string> moveTargets(const std::vector<std::string>& clusters, const std::string& local);

// ---- machine window commands beyond the common ones

// Starting the daemons of the selected machines: the master program the
// configuration names, on this host itself and through rsh elsewhere;
// administrators only. `here` is this host's official name.
CommandPlan startCommand(const std::vector<std::string>& machines, const std::string& masterPath,
                         const std::string& here, const UserRights& user);
// wqstatus -X all, and wqstatus -C [-X cluster].
Argv clusterStatusCommand();
Argv clusterConfigCommand(const std::string& cluster);

// ---- where the daemons are

struct ClusterPlaces {
    std::vector<std::string> centralManagers;  // primary first
    int port = 0;                              // the central manager's
    std::vector<std::string> scheddHosts;      // configured public schedule daemons
    std::string scheduler;                     // the configured scheduler's word, or empty
};
// A TCP connection with keep-alive to host:port, or -1.
int connectTo(const std::string& host, int port);
// Which central manager answers; `connected` is the one the queries use
// (empty: unknown). `reach` tells whether host:port takes a connection.
std::vector<std::string> findCentralManager(const ClusterPlaces& p, const std::string& connected,
                                            const std::function<bool(const std::string&, int)>& reach);
std::vector<std::string> findScheddHosts(const ClusterPlaces& p);
std::vector<std::string> findScheduler(const ClusterPlaces& p);

// ---- monitors for the other clusters

struct Geometry {
    int width = 0, height = 0, x = 0, y = 0;
};
// One monitor per cluster, each of the main window's size and 100 pixels
// right and 25 down from the one before (the y written 24 less, for the
// window manager's title bar); `args` are this monitor's own arguments.
std::vector<Argv> launchCommands(const std::string& program, const std::vector<std::string>& clusters,
                                 const std::vector<std::string>& args, const Geometry& main);

// ---- machine window texts

// What Show Sort Parameters says of the machine list's two keys.
std::vector<std::string> machineSortTexts(int primary, int secondary);
// What Show Selection says of the machine selection; empty for a code
// that has no text.
std::string machineSelectionText(int code, const std::string& opsys, const std::string& arch);

// ---- the site's own commands

// The output resource of a site command as the command line takes it:
// unset, empty or "stdout" nothing, "window" a text window, "none" thrown
// away, anything else the file it goes to.
std::string userOutputValue(const std::string& resource);
struct UserCommand {
    Argv argv;
    bool window = false;  // the output goes to a text window
};
// The site's own text runs through the shell as the user who configured
// it; the selected identifiers reach it as positional parameters, so the
// shell never reads them as words of the command.
UserCommand userCommand(const std::string& command, const std::vector<std::string>& ids, const std::string& output);

}  // namespace xwq
