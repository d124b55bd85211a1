#include "MonitorAdmin.h"

#include <netdb.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <sstream>

#include "MonitorText.h"
#include "api/WqReservation.h"
#include "records/Reservation.h"

namespace xwq {

namespace {

std::vector<std::string> words(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string w; in >> w;) out.push_back(w);
    return out;
}

void option(Argv& argv, const char* flag, const std::string& value) {
    if (value.empty()) return;
    argv.push_back(flag);
    argv.push_back(value);
}

// A date with an optional upper bound: -s <from> [to <to>].
void range(Argv& argv, const char* flag, const std::string& from, const std::string& to) {
    if (from.empty()) return;
    argv.push_back(flag);
    argv.push_back(from);
    if (to.empty()) return;
    argv.push_back("to");
    argv.push_back(to);
}

}  // namespace

ReportCommand reportCommand(const ReportFields& f) {
    ReportCommand c;
    Argv& a = c.argv;
    a.push_back("wqsummary");
    if (f.format == 1) a.push_back("-l");
    if (f.format == 2) a.insert(a.end(), {"-l", "-x"});
    range(a, "-s", f.start, f.startTo);
    range(a, "-e", f.end, f.endTo);
    option(a, "-u", f.user);
    option(a, "-c", f.jobClass);
    option(a, "-g", f.group);
    option(a, "-G", f.unixGroup);
    option(a, "-a", f.host);
    option(a, "-j", f.job);
    option(a, "-r", f.type);
    option(a, "-d", f.section);
    for (std::string& w : words(f.input)) a.push_back(std::move(w));
    c.outputFile = f.output;
    return c;
}

const std::vector<std::string>& reportSections() {
    static const std::vector<std::string> s = {"user", "group", "unixgroup", "class",   "account",  "day",
                                               "week", "month", "jobid",     "jobname", "allocated"};
    return s;
}
const std::vector<std::string>& reportTypes() {
    static const std::vector<std::string> t = {"resource",      "avgthroughput", "maxthroughput",
                                               "minthroughput", "throughput",    "numeric"};
    return t;
}
bool isChoice(const std::vector<std::string>& choices, const std::string& word) {
    return std::find(choices.begin(), choices.end(), word) != choices.end();
}

Argv collectCommand(const std::vector<std::string>& machines, const std::string& directory, bool reservations) {
    Argv a{"wqacctmrg"};
    if (reservations) a.push_back("-R");
    if (!machines.empty()) {
        a.push_back("-h");
        a.insert(a.end(), machines.begin(), machines.end());
    }
    option(a, "-d", directory);
    return a;
}

std::vector<std::string> classesFor(const std::vector<std::vector<RunClass>>& machines, bool drained) {
    std::vector<std::string> out;
    for (const std::vector<RunClass>& m : machines)
        for (const RunClass& c : m)
            if (c.drained == drained && std::find(out.begin(), out.end(), c.name) == out.end()) out.push_back(c.name);
    return out;
}

namespace {

CommandPlan controlEach(const std::vector<std::string>& machines, const Argv& tail, const UserRights& user) {
    CommandPlan plan;
    for (const std::string& m : machines) {
        if (!user.admin) {
            plan.messages.push_back("7846-059 Only the Waveqor administrator may issue Waveqor control commands\n");
            break;
        }
        Argv a{"wqctl", "-h", m};
        a.insert(a.end(), tail.begin(), tail.end());
        plan.commands.push_back(std::move(a));
    }
    return plan;
}

}  // namespace

CommandPlan classCommand(bool resume, const std::vector<std::string>& machines, const std::string& classes,
                         const UserRights& user) {
    Argv tail{resume ? "resume" : "drain", "startd"};
    for (std::string& w : words(classes)) tail.push_back(std::move(w));
    return controlEach(machines, tail, user);
}

CommandPlan captureCommand(const std::vector<std::string>& machines, const std::string& event, const UserRights& user) {
    return controlEach(machines, {"capture", event}, user);
}

CommandPlan purgeCommand(const std::string& scheddHost, const std::vector<std::string>& machines,
                         const UserRights& user) {
    CommandPlan plan;
    if (!user.admin) {
        plan.messages.push_back("7846-059 Only the Waveqor administrator may issue Waveqor control commands\n");
        return plan;
    }
    if (machines.empty()) {
        plan.messages.push_back("7846-062 No machines selected.  No machines purged.\n");
        return plan;
    }
    Argv a{"wqctl", "-h", scheddHost, "purge"};
    a.insert(a.end(), machines.begin(), machines.end());
    plan.commands.push_back(std::move(a));
    return plan;
}

CommandPlan startDrainedCommand(const std::vector<std::string>& machines, const UserRights& user) {
    return controlEach(machines, {"start", "drained"}, user);
}

Argv allMachinesCommand(bool start) {
    return {"wqctl", "-g", start ? "start" : "stop"};
}

CommandPlan machineInfo(MachineInfo what, const std::vector<std::string>& machines, const std::string& cluster) {
    CommandPlan plan;
    // With another cluster, its name and -h come before the machine names.
    auto withCluster = [&](Argv a) {
        if (!cluster.empty()) a.insert(a.end(), {"-X", cluster, "-h"});
        return a;
    };
    switch (what) {
        case MachineInfo::Adapters:
        case MachineInfo::Mcms: {
            Argv a = withCluster({"wqstatus", what == MachineInfo::Adapters ? "-a" : "-M"});
            a.insert(a.end(), machines.begin(), machines.end());
            plan.commands.push_back(std::move(a));
            break;
        }
        case MachineInfo::FloatingResources: {
            Argv a{"wqstatus", "-F"};
            for (std::string& w : clusterOption(cluster)) a.push_back(std::move(w));
            plan.commands.push_back(std::move(a));
            break;
        }
        case MachineInfo::Resources: {
            Argv a = machines.empty() ? Argv{"wqstatus", "-R"} : withCluster({"wqstatus", "-R"});
            if (machines.empty())
                for (std::string& w : clusterOption(cluster)) a.push_back(std::move(w));
            a.insert(a.end(), machines.begin(), machines.end());
            plan.commands.push_back(std::move(a));
            break;
        }
        case MachineInfo::Version:
            for (const std::string& m : machines) plan.commands.push_back({"wqctl", "-h", m, "version"});
            plan.redirect = "2>&1";
            break;
    }
    return plan;
}

CommandPlan modifyCommand(const std::string& flag, const std::string& value, const std::vector<JobRow>& selected,
                          const UserRights& user, const std::string& cluster) {
    CommandPlan plan;
    for (const JobRow& r : selected) {
        if (!mayAct(user, r, Access::Owner, plan.messages)) continue;
        Argv a{"wqmodify", flag, value};
        for (std::string& w : clusterOption(cluster)) a.push_back(std::move(w));
        a.push_back(stepId(r));
        plan.commands.push_back(std::move(a));
    }
    return plan;
}

namespace {

// One command holding every step the user may act on, or the message that
// none was left.
CommandPlan allInOne(Argv argv, const std::vector<JobRow>& selected, const UserRights& user, Access kind,
                     const std::string& cluster) {
    CommandPlan plan;
    for (std::string& w : clusterOption(cluster)) argv.push_back(std::move(w));
    size_t added = 0;
    for (const JobRow& r : selected) {
        if (!mayAct(user, r, kind, plan.messages)) continue;
        argv.push_back(stepId(r));
        ++added;
    }
    if (added == 0) {
        plan.messages.push_back("7846-083 No valid jobs selected.  Command not sent\n");
        return plan;
    }
    plan.commands.push_back(std::move(argv));
    return plan;
}

}  // namespace

CommandPlan preemptCommand(PreemptOp op, const std::vector<JobRow>& selected, const UserRights& user,
                           const std::string& cluster) {
    Argv base;
    bool perStep = true;
    switch (op) {
        case PreemptOp::Preempt:
            base = {"wqpreempt"};
            break;
        case PreemptOp::Resume:
            base = {"wqpreempt", "-r"};
            break;
        case PreemptOp::BySuspend:
            base = {"wqpreempt", "-m", "su"};
            break;
        case PreemptOp::ByVacate:
            base = {"wqpreempt", "-m", "vc"};
            break;
        case PreemptOp::ByRemove:
            base = {"wqpreempt", "-m", "rm"};
            break;
        case PreemptOp::BySystemHold:
            base = {"wqpreempt", "-m", "sh"};
            break;
        case PreemptOp::ByUserHold:
            base = {"wqpreempt", "-m", "uh"};
            break;
        case PreemptOp::PreventGang:
            base = {"wqmodify", "-x", "99"};
            perStep = false;
            break;
        case PreemptOp::AllowGang:
            base = {"wqmodify", "-x", "1"};
            perStep = false;
            break;
        case PreemptOp::Prevent:
            base = {"wqmodify", "-p", "nopreempt"};
            perStep = false;
            break;
        case PreemptOp::Allow:
            base = {"wqmodify", "-p", "preempt"};
            perStep = false;
            break;
    }
    if (!perStep) return allInOne(base, selected, user, Access::Admin, cluster);
    CommandPlan plan;
    for (const JobRow& r : selected) {
        if (!mayAct(user, r, Access::Admin, plan.messages)) continue;
        Argv a = base;
        for (std::string& w : clusterOption(cluster)) a.push_back(std::move(w));
        a.push_back(stepId(r));
        plan.commands.push_back(std::move(a));
    }
    return plan;
}

CommandPlan unbindCommand(const std::vector<JobRow>& selected, const UserRights& user, const std::string& cluster) {
    return allInOne({"wqbind", "-r"}, selected, user, Access::Owner, cluster);
}

CommandPlan bindCommand(const std::string& reservation, const std::vector<JobRow>& selected, const UserRights& user,
                        const std::string& cluster) {
    return allInOne({"wqbind", "-R", reservation}, selected, user, Access::Owner, cluster);
}

CommandPlan resourceUseCommand(const std::vector<JobRow>& selected, const std::string& host) {
    CommandPlan plan;
    if (selected.empty()) {
        plan.commands.push_back({"wqq", "-w"});
        return plan;
    }
    if (host.empty()) {
        Argv a{"wqq", "-w"};
        for (const JobRow& r : selected) a.push_back(stepId(r));
        plan.commands.push_back(std::move(a));
        return plan;
    }
    for (const JobRow& r : selected) plan.commands.push_back({"wqq", "-w", stepId(r), "-h", host});
    return plan;
}

CommandPlan startCommand(const std::vector<std::string>& machines, const std::string& masterPath,
                         const std::string& here, const UserRights& user) {
    CommandPlan plan;
    for (const std::string& m : machines) {
        if (!user.admin) {
            plan.messages.push_back("7846-059 Only the Waveqor administrator may issue Waveqor control commands\n");
            break;
        }
        if (masterPath.empty()) {
            plan.messages.push_back("7846-060 Can not find name of executable for Waveq_master in config file.\n");
            continue;
        }
        if (strcasecmp(m.c_str(), here.c_str()) == 0) {
            plan.commands.push_back({masterPath});
        } else {
            // rsh reads a word that starts with "-" as its own option.
            if (m.empty() || m[0] == '-') continue;
            plan.commands.push_back({"rsh", m, "-n", masterPath});
        }
        plan.messages.push_back("Restarting Waveqor on " + m + "\n");
    }
    return plan;
}

Argv clusterStatusCommand() {
    return {"wqstatus", "-X", "all"};
}

Argv clusterConfigCommand(const std::string& cluster) {
    Argv a{"wqstatus", "-C"};
    const Argv x = clusterOption(cluster);
    a.insert(a.end(), x.begin(), x.end());
    return a;
}

CommandPlan favorJobCommand(bool unfavor, const std::vector<JobRow>& selected, const UserRights& user) {
    CommandPlan plan;
    if (selected.empty()) return plan;
    if (!user.admin) {
        plan.messages.push_back("7846 -054 Only the Waveqor administrator may order jobs.\n");
        return plan;
    }
    plan.messages.push_back(unfavor ? "Removing favor from jobs:\n" : "Favoring jobs:\n");
    Argv a{"wqfavorjob", "-q"};
    if (unfavor) a.push_back("-u");
    for (const JobRow& r : selected) {
        a.push_back(stepId(r));
        plan.messages.push_back("   Job " + stepId(r) + "\n");
    }
    plan.commands.push_back(std::move(a));
    return plan;
}

CommandPlan favorUserCommand(bool unfavor, const std::string& users, const UserRights& user) {
    CommandPlan plan;
    if (!user.admin) {
        plan.messages.push_back("7846-057 Only the Waveqor administrator may order users.\n");
        return plan;
    }
    const std::vector<std::string> names = words(users);
    if (names.empty()) {
        plan.messages.push_back("No user specified.  Order user not performed\n");
        return plan;
    }
    plan.messages.push_back((unfavor ? "Removing favor from users: " : "Favoring users: ") + users + "\n");
    Argv a{"wqfavoruser", "-q"};
    if (unfavor) a.push_back("-u");
    a.insert(a.end(), names.begin(), names.end());
    plan.commands.push_back(std::move(a));
    return plan;
}

CommandPlan jobExtended(bool details, const std::vector<JobRow>& selected) {
    CommandPlan plan;
    if (selected.empty()) return plan;
    Argv a{"wqq", "-x"};
    if (details) a.push_back("-l");
    for (const JobRow& r : selected) a.push_back(stepId(r));
    plan.commands.push_back(std::move(a));
    return plan;
}

CommandPlan jobStatusReport(const std::vector<JobRow>& selected, const std::string& host) {
    CommandPlan plan;
    if (selected.empty()) return plan;
    Argv a{"wqq"};
    if (!host.empty()) a.insert(a.end(), {"-h", host});
    a.push_back("-s");
    for (const JobRow& r : selected) a.push_back(stepId(r));
    plan.commands.push_back(std::move(a));
    plan.redirect = "2>/dev/null";
    return plan;
}

CommandPlan moveCommand(const std::string& toCluster, const std::vector<JobRow>& selected, const UserRights& user) {
    CommandPlan plan;
    if (selected.empty()) {
        plan.messages.push_back("7846-083 No valid jobs selected.  Command not sent\n");
        return plan;
    }
    for (const JobRow& r : selected) {
        if (!mayAct(user, r, Access::Admin, plan.messages)) continue;
        plan.commands.push_back({"wqmovejob", "-C", toCluster, "-j", jobId(r)});
    }
    return plan;
}

std::vector<std::string> moveTargets(const std::vector<std::string>& clusters, const std::string& local) {
    std::vector<std::string> out;
    for (const std::string& c : clusters)
        if (strcasecmp(c.c_str(), local.c_str()) != 0) out.push_back(c);
    return out;
}

int connectTo(const std::string& host, int port) {
    struct addrinfo hints {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo* res = nullptr;
    const std::string service = std::to_string(port);
    if (host.empty() || getaddrinfo(host.c_str(), service.c_str(), &hints, &res) != 0 || !res) return -1;
    int fd = socket(res->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0) {
        const int on = 1;
        setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
        if (connect(fd, res->ai_addr, res->ai_addrlen) != 0) {
            close(fd);
            fd = -1;
        }
    }
    freeaddrinfo(res);
    return fd;
}

std::vector<std::string> findCentralManager(const ClusterPlaces& p, const std::string& connected,
                                            const std::function<bool(const std::string&, int)>& reach) {
    const std::vector<std::string>& cms = p.centralManagers;
    if (cms.empty()) return {"7846-077 Cannot find a central manager\n"};
    const size_t count = cms.size();
    size_t pos = count;
    bool any = false;
    if (!connected.empty() && reach(connected, p.port)) {
        any = true;
        pos = static_cast<size_t>(std::find(cms.begin(), cms.end(), connected) - cms.begin());
    } else {
        for (size_t i = 0; i < count && !any; ++i)
            if (reach(cms[i], p.port)) {
                any = true;
                pos = i;
            }
    }
    std::vector<std::string> out;
    if (pos == 0) out.push_back("Central manager is running on " + cms[0] + ".\n");
    if (pos > 0 && pos < count) {
        out.push_back("The Central Manager is defined on " + cms[0] + ", but is unusable\n");
        out.push_back("Alternate Central Manager is serving from " + cms[pos] + "\n");
    }
    if (!any)
        out.push_back("XEMSG076 Central manager is defined on " + cms[0] +
                      ". Cannot connect to Waveqor Central Manager.\n");
    return out;
}

std::vector<std::string> findScheddHosts(const ClusterPlaces& p) {
    if (p.scheddHosts.empty()) return {"Cannot find any machines running a Schedd host.\n"};
    std::vector<std::string> out{"Waveqor Schedd hosts are defined on\n"};
    for (const std::string& h : p.scheddHosts) out.push_back("\t" + h + "\n");
    return out;
}

std::vector<std::string> findScheduler(const ClusterPlaces& p) {
    if (p.scheduler.empty()) return {"Cannot determine which scheduler is in use.\n"};
    return {"The " + p.scheduler + " scheduler is in use.\n"};
}

std::vector<Argv> launchCommands(const std::string& program, const std::vector<std::string>& clusters,
                                 const std::vector<std::string>& args, const Geometry& main) {
    std::vector<Argv> out;
    int x = main.x, y = main.y;
    for (const std::string& c : clusters) {
        x += 100;
        y += 25;
        Argv a{program, "-X", c};
        a.insert(a.end(), args.begin(), args.end());
        a.push_back("-geometry");
        a.push_back(std::to_string(main.width) + "x" + std::to_string(main.height) + "+" + std::to_string(x) + "+" +
                    std::to_string(y - 24));
        out.push_back(std::move(a));
    }
    return out;
}

std::vector<std::string> machineSortTexts(int primary, int secondary) {
    static const std::map<int, std::string> first = {{16, "not sort"},
                                                     {0, "name"},
                                                     {6, "jobs running"},
                                                     {7, "active"},
                                                     {5, "priority"},
                                                     {8, "Startd state"},
                                                     {9, "load average"},
                                                     {10, "keyboard idle time"},
                                                     {11, "architecture"},
                                                     {12, "operating system"},
                                                     {14, "jobs scheduled"},
                                                     {15, "Schedd state"},
                                                     {-1, "none"}};
    std::vector<std::string> out;
    if (primary == kSortNone)
        out.push_back("Machine Sort - not sort\n");
    else if (first.count(primary))
        out.push_back("Machine Sort - Primary:  " + first.at(primary) + " \n");
    else
        out.push_back("Machine Sort - Primary:  " + std::to_string(primary) + " \n");
    if (secondary == kSortNone)
        out.push_back("Machine Sort - Secondary:  No sort \n");
    else if (first.count(secondary))
        out.push_back("Machine Sort - Secondary:  " + first.at(secondary) + " \n");
    else
        out.push_back("Machine Sort - Secondary:  unknown " + std::to_string(secondary) + " \n");
    return out;
}

std::string machineSelectionText(int code, const std::string& opsys, const std::string& arch) {
    switch (code) {
        case 8:
            return "All Machines are displayed\n";
        case 9:
            return "Machines with the " + opsys + " operating system are displayed\n";
        case 10:
            return "Machines with " + arch + " Architecture are displayed\n";
        case 1:
            return "All Down Machines are displayed\n";
        case 2:
            return "All Machines Not Down are displayed\n";
        case 3:
            return "All Flushed Machines are displayed\n";
        case 4:
            return "All Suspended Machines are displayed\n";
        case 5:
            return "All Drained Machines are displayed\n";
        case 6:
            return "All Machines in the Flush, Drain or Suspend state are displayed\n";
        case 7:
            return "All Machines not in the Flush, Drain or Suspend state are displayed\n";
        default:
            return "";
    }
}

std::string userOutputValue(const std::string& resource) {
    if (resource.empty() || resource == "stdout") return "";
    if (resource == "window") return "window";
    if (resource == "none") return ">/dev/null ";
    return "> " + resource + " ";
}

UserCommand userCommand(const std::string& command, const std::vector<std::string>& ids, const std::string& output) {
    UserCommand u;
    u.window = strcasecmp(output.c_str(), "window") == 0;
    std::string line = command;
    if (!ids.empty()) line += " \"$@\"";
    line += " 2>&1 ";
    if (!u.window) line += output;
    u.argv = {"/bin/sh", "-c", line, "xwaveq"};
    u.argv.insert(u.argv.end(), ids.begin(), ids.end());
    return u;
}

BindChoices bindChoices(bool received, const std::vector<ReservationRow>& rows) {
    BindChoices c;
    if (!received) {
        c.message = "7846-124 Error receiving reservation data.\n";
        return c;
    }
    for (const ReservationRow& r : rows) {
        if (!r.haveState) {
            c.debug.push_back("JobBind: rc = -1 trying to get reservation status.\n");
            continue;
        }
        if (r.state == RESERVATION_CANCEL || r.state == RESERVATION_COMPLETE) continue;
        if (!r.haveId) {
            c.debug.push_back("JobBind: rc = -1 trying to get reservation ID.\n");
            continue;
        }
        std::vector<char> id(r.id.begin(), r.id.end());
        id.push_back('\0');
        trunc_reservation_id(id.data(), 24);
        c.ids.emplace_back(id.data());
    }
    if (c.ids.empty()) c.message = "There are no reservations to bind jobs to.\n";
    return c;
}

}  // namespace xwq
