// wqstatus: the machines of the cluster as the central manager sees them,
// in the standard, custom, raw, long or resource listing, with the summary.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "Wqstatus.h"
#include "api/WqQuery.h"
#include "common/CmdFrame.h"
#include "common/CmdHelpers.h"
#include "config/ConfigSnapshot.h"
#include "config/SettingKeys.h"
#include "config/WqConfigRecords.h"
#include "log/Debug.h"
#include "log/Printer.h"
#include "records/Machine.h"

namespace {

enum Mode { STANDARD = 0, LONG = 1, CUSTOM = 2, RAW = 3, ADAPTERS = 4, RESOURCES = 5, MCM = 6, FLOATING = 7 };

void usage() {
    dprintfx(kCmdMsg, 15, 104,
             "%1$s: Usage: wqstatus [-?] [-H] [-v] [-R] [-F] [-l] [-C] [-X {cluster_list | all}] [-f category_list] "
             "[-r category_list] [-h hostlist | hostlist]\n",
             MyName);
}

[[noreturn]] void extendedUsage() {
    dprintfx(kCmdMsg, 15, 105,
             "%1$s: Usage: wqstatus [-?] [-H] [-v] [-R] [-F] [-l] [-a] [-C] [-X {cluster_list | all}] [-f "
             "category_list] [-r category_list] [-h hostlist | hostlist]\n"
             "\n"
             "  -?  Provides a short usage message.\n"
             "  -H  Provides extended help information.\n"
             "  -v  Outputs the name of the command, release number, service level, service\n"
             "      level date, and operating system used to build the command.\n"
             "  -R  Provides the status of the consumable resources of the selected machines.\n"
             "  -F  Provides the status of the floating consumable resources of the Waveqor\n"
             "      cluster.\n"
             "  -l  Provides a long listing for each machine.\n"
             "  -a  Provides the status of the physical adapters of each machine.\n"
             "  -C  Provides the cluster information defined in the administration file.\n"
             "  -X {cluster_list | all}\n"
             "      The list of clusters (or all) where the command is to be executed.\n"
             "  -f category_list\n"
             "      Columns of the categories given, each preceded by %%: n name, sca schedd\n"
             "      available, sta startd available, scs schedd state, sts startd state,\n"
             "      inq jobs in queue, act jobs dispatched, r running, l load average,\n"
             "      i keyboard idle, o operating system, a architecture, v free virtual\n"
             "      memory, m memory, d free disk, mt maximum starters, cpu CPUs,\n"
             "      cm custom metric, X cluster name.\n"
             "  -r category_list\n"
             "      The same categories, raw, separated by !.\n"
             "  hostlist\n"
             "      A blank-delimited list of machines.\n"
             "\n"
             "NOTE: -C is mutually exclusive from -l, -f, -r, -F, -R, -a options.\n"
             "NOTE: -l, -f, -r, -F, -R options are mutually exclusive.\n",
             MyName);
    cmd_exit(0);
}

[[noreturn]] void usageExit() {
    usage();
    cmd_exit(1);
}

[[noreturn]] void exclusive(bool second) {
    if (second)
        dprintfx(kCmdMsg, 15, 107,
                 "%1$s: 7831-298 The -l, -r, -f, -R, -F options of this command are mutually exclusive.\n", MyName);
    else
        dprintfx(kCmdMsg, 15, 107,
                 "%1$s: 7831-298 The -l, -a, -r, -f, -R, -F options of this command are mutually exclusive.\n", MyName);
    usageExit();
}

struct Options {
    int mode = STANDARD;
    bool l = false, f = false, r = false, a = false, R = false, F = false, C = false, h = false, X = false;
    char** hosts = nullptr;
    int hostCount = 0;
    int codes[32] = {};
    int codeCount = 0;
    std::vector<String> clusters;
};

void readCategories(char*** cur, Options& o) {
    if (!**cur) usageExit();
    if ((**cur)[0] != '%') {
        dprintfx(kCmdMsg, 15, 88,
                 "%1$s: 7831-296 An invalid category associated with -f or -r option has been specified.\n", MyName);
        usageExit();
    }
    if (GetUserFormatList(cur, o.codes, 32, &o.codeCount, CheckStatusFormat) < 0 || o.codeCount == 0) usageExit();
    if (o.codeCount > 32) o.codeCount = 32;
}

void parse(char** argv, Options& o) {
    char** cur = argv + 1;
    bool hostsRead = false;
    while (*cur) {
        const char* w = *cur;
        if (w[0] != '-') {
            if (hostsRead) usageExit();
            o.hosts = GetHosts2(&cur, &o.hostCount);
            o.h = hostsRead = true;
            continue;
        }
        if (strncmp(w, "-D", 2) == 0) {
            if (strcmp(w, "-DEBUG") == 0) Cmd_Debug = 1;
            ++cur;
            continue;
        }
        ++cur;
        switch (w[1]) {
            case '?':
                usage();
                cmd_exit(0);
            case 'H':
                extendedUsage();
            case 'v':
                print_version();
                cmd_exit(0);
            case 'l':
                if (o.f || o.r || o.R || o.F) exclusive(false);
                o.l = true, o.mode = LONG;
                break;
            case 'f':
                if (o.F || o.r || o.l || o.a || o.R) exclusive(false);
                o.f = true, o.mode = CUSTOM;
                readCategories(&cur, o);
                break;
            case 'r':
                if (o.F || o.f || o.l || o.R) exclusive(true);
                o.r = true, o.mode = RAW;
                readCategories(&cur, o);
                break;
            case 'a':
                if (o.l || o.f || o.r || o.R || o.F) exclusive(false);
                o.a = true, o.mode = ADAPTERS;
                break;
            case 'R':
                if (o.f || o.r || o.l || o.a || o.F) exclusive(false);
                o.R = true, o.mode = RESOURCES;
                break;
            case 'M':
                if (o.f || o.r || o.l || o.a || o.F) exclusive(false);
                o.mode = MCM;
                break;
            case 'F':
                if (o.f || o.r || o.l || o.a || o.R) exclusive(false);
                o.F = true, o.mode = FLOATING;
                break;
            case 'C':
                o.C = true;
                break;
            case 'X':
                o.X = true;
                GetClusters(&cur, WqConfigRecords::cluster().get(), o.clusters);
                break;
            case 'h':
                // -h as the last word gives no host list: every machine.
                if (!*cur) break;
                if (hostsRead && o.hosts == nullptr) usageExit();
                if ((*cur)[0] == '-') usageExit();
                o.hosts = GetHosts2(&cur, &o.hostCount);
                o.h = hostsRead = true;
                // A further host word after this list is a usage error.
                if (*cur && (*cur)[0] != '-') usageExit();
                break;
            default:
                usageExit();
        }
    }
    if (o.C && (o.l || o.f || o.r || o.R || o.F || o.a)) {
        dprintfx(kCmdMsg, 15, 136, "%1$s: 7831-303 Invalid option specified with -C.\n", MyName);
        usageExit();
    }
}

// Set when a pass could not reach its central manager: the command then
// ends with 1.
bool g_failed = false;

// A query that got no answer: the message on standard error.
void receiveError(const char* host) {
    g_failed = true;
    CmdErrorOutput toStderr;
    dprintfx(kCmdMsg, 15, 112,
             "%1$s: 7831-301 An error occurred while receiving data from the %2$s daemon on host %3$s.\n", MyName,
             "Waveq_negotiator", host ? host : "");
}

struct Pass {
    const Options& o;
    const ConfigSnapshot* config;
    String centralManager;
    String active;
    String localCluster;
    bool remote = false;
    String clusterName;
};

// One cluster's listing; false when no further cluster is to be reported.
bool onePass(Pass& p) {
    if (p.o.C) {
        ProcessClusterInfo(p.o.h ? p.o.hosts : nullptr, p.localCluster);
        return true;
    }
    // The cluster.
    WqQuery* clusterQuery = wq_query(WQ_QUERY_CLUSTER);
    if (!clusterQuery) InternalErrors();
    std::unique_ptr<WqQuery, int (*)(WqQuery*)> clusterHandle(clusterQuery, wq_deallocate);
    wq_set_request(clusterQuery, QUERY_ALL, nullptr, 0);
    int count = 0, err = 0;
    Context* co = nullptr;
    {
        CmdQuietLibrary quiet;
        co = wq_get_objs(clusterQuery, WQ_CM, nullptr, &count, &err);
    }
    if (!co) {
        if (p.remote && !(p.clusterName == p.localCluster)) {
            g_failed = true;
            CmdErrorOutput toStderr;
            dprintfx(kCmdMsg, 15, 154,
                     "%1$s: 7831-304 An error occurred while receiving data from the %2$s daemon in cluster %3$s.\n",
                     MyName, "Waveq_negotiator", p.clusterName.c_str());
        } else {
            receiveError(p.active.c_str());
        }
        CmdErrorOutput toStderr;
        wq_error(nullptr, 1);
        return true;
    }
    if (count != 1) {
        g_failed = true;
        dprintfx(kCmdMsg, 15, 109,
                 "%1$s: 7831-300 Program encountered an error while processing data received from the central "
                 "manager.\n",
                 MyName);
        wq_error(nullptr, 1);
        return false;
    }
    auto* cluster = dynamic_cast<WqCluster*>(co);
    // The record is the central manager's copy, which carries its fields
    // but no settings to look keywords up in.
    const bool negotiatorDisabled = cluster && cluster->negotiator_interval() < 1;
    const String schedulerName = cluster ? cluster->scheduler_type_name() : String();
    const String& clusterName = p.clusterName;
    // Another cluster's central manager is the one its record names.
    const bool other = p.remote && !(p.clusterName == p.localCluster) && cluster && cluster->central_managers().size();
    const String& active = other ? cluster->central_managers()[0] : p.active;
    const String& centralManager = other ? cluster->central_managers()[0] : p.centralManager;
    const Options& o = p.o;

    // The central manager's record carries no settings; the cluster's
    // configuration files are the same everywhere.
    GetScheduleByResourcesList(cluster ? p.config : nullptr);
    if (o.mode == FLOATING) {
        if (o.h) {
            dprintfx(kCmdMsg, 15, 108,
                     "%1$s: 7831-299 If -F option is specified then a host list can not be specified.\n", MyName);
            usageExit();
        }
        if (ProcessClusterResourceInfo(cluster, schedule_by_resources_list) < 0) g_failed = true;
        return true;
    }

    const bool summary = (o.mode == STANDARD || o.mode == CUSTOM) && !o.h;
    MachSummary sum;
    if (summary) CreateMachStatusSummary(cluster, p.config, sum, p.remote);

    WqQueryMachines q;
    int filter = (o.mode == LONG || o.mode == ADAPTERS || o.mode == RESOURCES) ? QUERY_FILTER_ALL : QUERY_FILTER_SHORT;
    int rc = o.h ? q.setRequest(QUERY_HOST, o.hosts, filter, 0) : q.setRequest(QUERY_ALL, nullptr, filter, 0);
    if (rc < 0) {
        if (Cmd_Debug) dprintfx(D_ALWAYS | D_NOHEADER, "WqQueryMachines::setRequest() failed. error code = %d\n", rc);
        InternalErrors();
    }
    Context* first = nullptr;
    {
        CmdQuietLibrary quiet;
        first = q.getObjs(WQ_CM, nullptr, &count, &err);
    }
    if (!first && err < 0 && err != kQueryNothingToReport) {
        receiveError(active.c_str());
        CmdErrorOutput toStderr;
        wq_error(nullptr, 1);
        return true;
    }
    if (!first || count == 0) {
        dprintfx(kCmdMsg, 15, 5, "%1$s: There is currently no machine status to report.\n", MyName);
        return true;
    }
    // The listing's lines are written together, a piece at a time, not
    // one write a line: thousands of machines are tens of thousands of
    // lines (the long listing some sixty a machine).
    HeldLines held;
    constexpr int kMachinesPiece = 256;
    int shown = 0;
    std::vector<std::unique_ptr<MACH_STATUS_SHORT>> owned;
    std::vector<MACH_STATUS_SHORT*> records;
    for (Context* c = first; c; c = q.nextObj()) {
        auto* m = dynamic_cast<WqMachine*>(c);
        if (!m) continue;
        if ((o.mode == LONG || o.mode == ADAPTERS) && ++shown % kMachinesPiece == 0) HeldLines::release();
        if (o.mode == LONG) {
            DisplayLongFormat(nullptr);
            MACH_STATUS_LONG l;
            CreateMachStatusLong(m, &l, clusterName, cluster);
            DisplayLongFormat(&l);
            continue;
        }
        if (o.mode == ADAPTERS) {
            DisplayAdapterLongFormat(nullptr);
            ADAPTER_STATUS_LONG a;
            CreateAdapterStatusLong(m, &a);
            DisplayAdapterLongFormat(&a);
            continue;
        }
        owned.push_back(std::make_unique<MACH_STATUS_SHORT>());
        CreateMachStatusShort(m, owned.back().get(), clusterName);
        records.push_back(owned.back().get());
        if (summary) {
            UpdateMachStatusSummary(*records.back(), sum);
            AppendToArchOpsysSummary(*records.back(), sum);
        }
    }
    if (o.mode != LONG && o.mode != ADAPTERS) {
        std::sort(records.begin(), records.end(), Name_Comp);
        switch (o.mode) {
            case STANDARD:
                Set_ShortFormat_Flags(records);
                DisplayShortFormat(nullptr);
                for (const MACH_STATUS_SHORT* r : records) {
                    DisplayShortFormat(r);
                    if (++shown % kMachinesPiece == 0) HeldLines::release();
                }
                break;
            case CUSTOM:
                Set_F_FORMAT_Flags(records);
                DisplayUser_F_Format(o.codes, o.codeCount, nullptr);
                for (const MACH_STATUS_SHORT* r : records) {
                    DisplayUser_F_Format(o.codes, o.codeCount, r);
                    if (++shown % kMachinesPiece == 0) HeldLines::release();
                }
                break;
            case RAW:
                for (const MACH_STATUS_SHORT* r : records) {
                    DisplayUser_R_Format(o.codes, o.codeCount, r);
                    if (++shown % kMachinesPiece == 0) HeldLines::release();
                }
                break;
            case RESOURCES:
                DisplayMachineResourceFormat(records);
                break;
            case MCM:
                DisplayMachineMCMFormat(records);
                break;
            default:
                InternalErrors();
        }
    }
    if (summary) {
        NewLine();
        DisplaySummary(sum, centralManager, active, schedulerName, negotiatorDisabled, clusterName);
    }
    q.freeObjs();
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    cmd_init("wqstatus", kCmdOut | kCmdErr);
    cmd_ascii_check(argc, argv);
    cmd_first_word(argc, argv, usage, extendedUsage);
    std::shared_ptr<const ConfigSnapshot> config = cmd_config_check();
    cmd_locate(*config);
    std::vector<String> cms = config->centralManagers();
    String centralManager = cms.empty() ? String() : cms.front();
    if (centralManager.length() == 0) {
        dprintfx(kCmdMsg, 15, 86,
                 "%1$s: 7831-294 The central manager is not defined in the Waveqor administration file.\n", MyName);
        cmd_exit(1);
    }
    String active = activeCM && *activeCM ? String(activeCM) : centralManager;
    Options o;
    parse(argv, o);
    RecordRef<WqCluster> local = WqConfigRecords::cluster();
    const String localCluster = local && local->getMCluster() ? local->cluster_name() : String();
    ClusterLoop loop(o.clusters, o.X);
    Pass p{o, config.get(), centralManager, active, localCluster, false, String()};
    while (loop.next()) {
        p.remote = o.X;
        p.clusterName = o.X ? loop.current() : localCluster;
        if (!onePass(p)) break;
    }
    cmd_exit(g_failed ? 1 : 0);
}
