// wqmkres: asks for an advance reservation of machines for a time window,
// through this machine's schedule daemon, which gives it its number and
// relays it to the central manager; the central manager's answer comes
// back as the call's code.
#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "CmdHelpers.h"
#include "ResCmd.h"
#include "api/WqCalls.h"
#include "api/WqError.h"
#include "api/WqQuery.h"
#include "api/WqReservation.h"
#include "log/Debug.h"

namespace {

void usage() {
    dprintfx(kCmdMsg, 1, 39, "Usage: %1$s", MyName);
    dprintfx(kCmdMsg, 1, 42, " {");
    dprintfx(kCmdMsg, 1, 46, " -?");
    dprintfx(kCmdMsg, 1, 45, " |");
    dprintfx(kCmdMsg, 1, 44, " -H");
    dprintfx(kCmdMsg, 1, 45, " |");
    dprintfx(kCmdMsg, 1, 47, " -v");
    dprintfx(kCmdMsg, 1, 45, " |");
    dprintfx(kCmdMsg, 1, 40, " [");
    dprintfx(kCmdMsg, 1, 62, " -q");
    dprintfx(kCmdMsg, 1, 41, " ]");
    dprintfx(kCmdMsg, 1, 186, " -t");
    dprintfx(kCmdMsg, 42, 1, " start_time");
    dprintfx(kCmdMsg, 1, 187, " -d");
    dprintfx(kCmdMsg, 42, 2, " duration");
    dprintfx(kCmdMsg, 1, 42, " {");
    dprintfx(kCmdMsg, 1, 188, " -n");
    dprintfx(kCmdMsg, 42, 3, " number_of_nodes");
    dprintfx(kCmdMsg, 1, 45, " |");
    dprintfx(kCmdMsg, 1, 54, " -h hostlist");
    dprintfx(kCmdMsg, 1, 45, " |");
    dprintfx(kCmdMsg, 1, 189, " -h all");
    dprintfx(kCmdMsg, 1, 45, " |");
    dprintfx(kCmdMsg, 1, 190, " -j jobstep");
    dprintfx(kCmdMsg, 1, 45, " |");
    dprintfx(kCmdMsg, 1, 191, " -f job_command_file");
    dprintfx(kCmdMsg, 1, 43, " }");
    dprintfx(kCmdMsg, 1, 40, " [");
    dprintfx(kCmdMsg, 1, 53, " -U userlist");
    dprintfx(kCmdMsg, 1, 41, " ]");
    dprintfx(kCmdMsg, 1, 40, " [");
    dprintfx(kCmdMsg, 1, 192, " -G grouplist");
    dprintfx(kCmdMsg, 1, 41, " ]");
    dprintfx(kCmdMsg, 1, 40, " [");
    dprintfx(kCmdMsg, 1, 193, " -s { yes | no }");
    dprintfx(kCmdMsg, 1, 41, " ]");
    dprintfx(kCmdMsg, 1, 40, " [");
    dprintfx(kCmdMsg, 1, 194, " -i { yes | no }");
    dprintfx(kCmdMsg, 1, 41, " ]");
    dprintfx(kCmdMsg, 1, 40, " [");
    dprintfx(kCmdMsg, 1, 195, " -g group");
    dprintfx(kCmdMsg, 1, 41, " ]");
    dprintfx(kCmdMsg, 1, 43, " }");
    NewLine();
}

void extendedUsage() {
    usage();
    dprintfx(kCmdMsg, 44, 10,
             "\nOptions:\n"
             "  -?  Provides a short usage message.\n"
             "  -H  Provides extended help information.\n"
             "  -v  Outputs the name of the command, release number, service level, service\n"
             "      level date, and operating system used to build the command.\n"
             "  -q  Specifies quiet mode: print no messages other than error messages.\n"
             "  -t start_time  The start of the reservation on a 24-hour clock, in the form\n"
             "      [mm/dd[/[cc]yy] ]HH:MM.\n"
             "  -d duration  The length of the reservation in minutes.\n"
             "  -n number_of_nodes  The number of machines to reserve.\n"
             "  -h hostlist  A blank-delimited list of machines to reserve; the reserved word\n"
             "      all reserves every machine of the cluster that can be reserved.\n"
             "  -j jobstep  The machines are chosen by the requirements of a job step in an\n"
             "      idle-like state, named [host.]jobid.stepid; the step is bound to the\n"
             "      reservation.\n"
             "  -f job_command_file  The job command file is submitted; its first step chooses\n"
             "      the machines and all its steps are bound to the reservation (or left Not\n"
             "      Queued when the request fails).\n"
             "  -U userlist  Other users who may use the reservation.\n"
             "  -G grouplist  Groups whose users may use the reservation.\n"
             "  -s yes  Sets the SHARED mode: steps of other reservations may share it once\n"
             "      its own bound steps no longer use all of its machines.\n"
             "  -i yes  Sets the REMOVE_ON_IDLE mode: the reservation is removed once no\n"
             "      bound step uses it.\n"
             "  -g group  The owning group of the reservation.\n"
             "\nA time-out may occur while the command waits for the central manager; the\n"
             "request may still succeed. Use wqqres to find out whether it was granted.\n");
}

bool yes_no(const char* word, int& out) {
    if (!word) return false;
    if (strcasecmp(word, "yes") == 0) {
        out = 1;
        return true;
    }
    if (strcasecmp(word, "no") == 0) {
        out = 0;
        return true;
    }
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    rescmd::setUsage(usage);
    rescmd::startup(argc, argv, "wqmkres");
    bool quiet = false;
    std::string start;
    bool haveStart = false;
    int duration = 0;
    bool haveDuration = false;
    int kind = 0;
    const char* kindOption = nullptr;
    int nodes = 0;
    char** hosts = nullptr;
    static char kAll[] = "all";
    char* allList[] = {kAll, nullptr};
    const char* text = nullptr;
    char** users = nullptr;
    char** groups = nullptr;
    const char* group = nullptr;
    int shared = 0, idle = 0;

    char** cur = argv + 1;
    auto selection = [&](const char* option, int k) {
        if (kindOption) {
            std::string others;
            for (const char* o : {"-n", "-h", "-j", "-f"})
                if (std::strcmp(o, option) != 0) others += others.empty() ? o : std::string(", ") + o;
            rescmd::incompatible(option, others.c_str());
        }
        kindOption = option;
        kind = k;
    };
    while (*cur) {
        const char* word = *cur;
        if (word[0] != '-' || word[1] == '\0' || word[2] != '\0') rescmd::usageExit(1);
        ++cur;
        switch (word[1]) {
            case '?':
                rescmd::usageExit(0);
            case 'H':
                extendedUsage();
                cmd_exit(0);
            case 'v':
                print_version();
                cmd_exit(0);
            case 'q':
                quiet = true;
                break;
            case 't':
                if (rescmd::missing(*cur)) rescmd::badTime();
                start = *cur++;
                if (*cur && (*cur)[0] != '-') start += std::string(" ") + *cur++;
                haveStart = true;
                break;
            case 'd':
                if (rescmd::missing(*cur)) rescmd::missingArgument("-d");
                if (!rescmd::isint(*cur)) rescmd::usageExit(1);
                duration = std::atoi(*cur++);
                if (duration <= 0) {
                    dprintfx(kCmdMsg, 43, 2, "%1$s: 7831-847 Duration of at least %2$ld minute(s) must be specified.\n",
                             MyName, 1L);
                    cmd_exit(1);
                }
                haveDuration = true;
                break;
            case 'n':
                selection("-n", WQ_RES_BY_NODE);
                if (rescmd::missing(*cur)) rescmd::missingArgument("-n");
                if (!rescmd::isint(*cur)) rescmd::usageExit(1);
                nodes = std::atoi(*cur++);
                if (nodes < 1) {
                    dprintfx(kCmdMsg, 43, 7,
                             "%1$s: 7831-852 The minimum number of nodes that may be reserved is %2$ld.\n", MyName, 1L);
                    cmd_exit(1);
                }
                break;
            case 'h': {
                selection("-h", WQ_RES_BY_HOSTLIST);
                if (rescmd::missing(*cur)) {
                    dprintfx(kCmdMsg, 14, 314,
                             "%1$s: 7831-250 No hostlist was specified. A hostlist is required with the -h option.\n",
                             MyName);
                    rescmd::usageExit(1);
                }
                if (std::strcmp(*cur, "all") == 0) {
                    ++cur;
                    hosts = allList;
                    break;
                }
                int n = 0;
                hosts = GetHosts2(&cur, &n);
                if (!hosts || n == 0) rescmd::emptyHosts(false);
                break;
            }
            case 'j':
            case 'f':
                selection(word[1] == 'j' ? "-j" : "-f", word[1] == 'j' ? WQ_RES_BY_JOBSTEP : WQ_RES_BY_JCF);
                if (rescmd::missing(*cur)) rescmd::noValue(word[1] == 'j' ? "jobstep" : "job_command_file", word, true);
                text = *cur++;
                break;
            case 'U':
            case 'G': {
                const bool u = word[1] == 'U';
                if (rescmd::missing(*cur)) rescmd::noValue(u ? "userlist" : "grouplist", word, u);
                int n = 0;
                char** list = GetStrings2(&cur, &n);
                if (!list || n == 0) u ? rescmd::emptyUsers(false) : rescmd::emptyGroups(false);
                (u ? users : groups) = list;
                break;
            }
            case 'g':
                if (rescmd::missing(*cur)) rescmd::noValue("group", "-g", false);
                group = *cur++;
                break;
            case 's':
            case 'i':
                if (!*cur) rescmd::missingArgument(word);
                if (!yes_no(*cur, word[1] == 's' ? shared : idle)) rescmd::usageExit(1);
                ++cur;
                break;
            default:
                rescmd::usageExit(1);
        }
    }
    if (!haveStart) rescmd::badTime();
    if (!haveDuration) {
        dprintfx(kCmdMsg, 43, 2, "%1$s: 7831-847 Duration of at least %2$ld minute(s) must be specified.\n", MyName,
                 1L);
        rescmd::usageExit(1);
    }
    if (!kindOption) {
        dprintfx(kCmdMsg, 45, 1,
                 "%1$s: 7831-875 The method for reserving nodes and the associated data must be specified using one "
                 "of the following options: %2$s.\n",
                 MyName, "-j, -n, -h, -f");
        rescmd::usageExit(1);
    }

    WQ_RESERVATION_PARAM p;
    WqError* error = nullptr;
    wq_init_reservation_param(WQ_API_VERSION, &error, &p);
    p.start_time = const_cast<char*>(start.c_str());
    p.duration = duration;
    p.data_type = kind;
    if (kind == WQ_RES_BY_NODE)
        p.data = &nodes;
    else if (kind == WQ_RES_BY_HOSTLIST)
        p.data = hosts;
    else
        p.data = const_cast<char*>(text);
    p.mode = (shared ? 0x1 : 0) | (idle ? 0x2 : 0);
    p.users = users;
    p.groups = groups;
    p.group = const_cast<char*>(group);
    int rc;
    {
        CmdQuietLibrary silent;
        rc = wq_make_reservation(WQ_API_VERSION, &error, &p);
    }
    delete error;
    if (hosts != allList) FreeWords(hosts);
    FreeWords(users);
    FreeWords(groups);
    if (rc != 0) {
        if (!rescmd::reportFailure(rc, "wq_make_reservation", "wqqres"))
            dprintfx(kCmdMsg, 45, 2,
                     "%1$s: 7831-876 The reservation has not been created. wq_make_reservation() returns %2$s.\n",
                     MyName, reservation_rc(rc));
        cmd_exit(rc < 0 ? 1 : 0);
    }
    if (!quiet) {
        dprintfx(kCmdMsg, 44, 1, "%1$s: The reservation %2$s has been successfully made.\n", MyName,
                 p.ID && p.ID[0] ? p.ID[0] : "");
        // The submitted job and its binding.
        int code = 0;
        if (kind == WQ_RES_BY_JCF) wq_error(&code, 1);
    }
    if (p.ID) {
        for (char** w = p.ID; *w; ++w) std::free(*w);
        std::free(p.ID);
    }
    cmd_exit(0);
}
