// wqmodify: changes one attribute of one job step (execution factor,
// consumable CPUs or memory, wall-clock limits, class, account number,
// preemptability, system priority) through wq_modify, which sends
// ModifyJob to the central manager; the central manager decides whether
// the requester may make the change and the step's state allows it.
#include <strings.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>

#include "CmdFrame.h"
#include "CmdHelpers.h"
#include "api/ApiProcess.h"
#include "api/WqCalls.h"
#include "api/WqError.h"
#include "config/ConfigSnapshot.h"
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
    dprintfx(kCmdMsg, 1, 40, " [");
    dprintfx(kCmdMsg, 38, 27, " -X cluster_name");
    dprintfx(kCmdMsg, 1, 41, " ]");
    dprintfx(kCmdMsg, 1, 42, " {");
    dprintfx(kCmdMsg, 38, 5, " -x execution_factor");
    dprintfx(kCmdMsg, 1, 45, " |");
    dprintfx(kCmdMsg, 38, 6, " -c consumable_cpus");
    dprintfx(kCmdMsg, 1, 45, " |");
    dprintfx(kCmdMsg, 38, 7, " -m consumable_real_memory");
    dprintfx(kCmdMsg, 1, 45, " |");
    dprintfx(kCmdMsg, 38, 12, " -W wclimit_add_min");
    dprintfx(kCmdMsg, 1, 45, " |");
    dprintfx(kCmdMsg, 38, 13, " -C job_class");
    dprintfx(kCmdMsg, 1, 45, " |");
    dprintfx(kCmdMsg, 38, 14, " -a account_no");
    dprintfx(kCmdMsg, 1, 45, " |");
    dprintfx(kCmdMsg, 38, 23, " -s q_sysprio");
    dprintfx(kCmdMsg, 1, 45, " |");
    dprintfx(kCmdMsg, 38, 18, " -p {preempt|nopreempt}");
    dprintfx(kCmdMsg, 1, 43, " }");
    dprintfx(kCmdMsg, 1, 64, " jobstep");
    dprintfx(kCmdMsg, 1, 43, " }");
    NewLine();
}

void extendedUsage() {
    usage();
    dprintfx(kCmdMsg, 38, 30,
             "\nOptions:\n"
             "    -?  Provides a short usage message.\n"
             "    -H  Provides extended help information.\n"
             "    -v  Outputs the name of the command, release number, service level,\n"
             "        service level date, and operating system used to build the command.\n"
             "    -q  Specifies quiet mode: print no messages other than error messages.\n"
             "    -X cluster_name  Sends the request to the named cluster.\n"
             "    -x execution_factor  For gang scheduling only; valid values are 1 to 3 and 99.\n"
             "    -c consumable_cpus  An integer of zero or more, following the rules of the\n"
             "        resources keyword of the job command file.\n"
             "    -m consumable_real_memory  In megabytes, without units, greater than zero.\n"
             "    -W wclimit_add_min  Adds minutes to both the hard and soft wall-clock limits;\n"
             "        takes effect only when a limit is set and not yet exceeded, and a change\n"
             "        made just before a limit expires may not succeed because of the delays\n"
             "        between the daemons.\n"
             "    -C job_class  Resets the class of the job step.\n"
             "    -a account_no  Resets the account number of the job step.\n"
             "    -s q_sysprio  For backfill scheduling only: the system priority.\n"
             "    -p {preempt|nopreempt}  For backfill scheduling only: whether the step may\n"
             "        be preempted.\n"
             "    jobstep  The job step to change, as host.jobid.stepid.\n");
}

[[noreturn]] void invalid(const char* value, const char* keyword) {
    dprintfx(kCmdMsg, 1, 32, "%1$s: 7831-040 Invalid input specified: \"%2$s\" is not valid for \"%3$s\".\n", MyName,
             value, keyword);
    dprintfx(kCmdMsg, 1, 66, "%1$s: request has not been sent to Waveqor.\n", MyName);
    cmd_exit(1);
}

bool digits(const char* w, bool sign) {
    if (!w) return false;
    if (sign && *w == '-') ++w;
    if (!*w) return false;
    for (; *w; ++w)
        if (!std::isdigit(static_cast<unsigned char>(*w))) return false;
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    cmd_init("wqmodify", kCmdOut | kCmdNull);
    cmd_ascii_check(argc, argv);
    for (int i = 1; i < argc; ++i)
        if (std::strncmp(argv[i], "-?", 2) == 0) {
            usage();
            cmd_exit(0);
        }
    bool quiet = false;
    int count = 0;
    int last = 0;
    const char* value = nullptr;
    int number = 0;
    long long wide = 0;
    std::string cluster_env;
    opterr = 0;
    int c;
    while ((c = getopt(argc, argv, "qv?Hx:c:m:W:C:a:s:X:p:")) != -1) {
        switch (c) {
            case 'q':
                quiet = true;
                break;
            case 'v':
                print_version();
                cmd_exit(0);
            case 'H':
                extendedUsage();
                cmd_exit(0);
            case 'X':
                if (strcasecmp(optarg, "all") == 0 || strcasecmp(optarg, "any") == 0) {
                    dprintfx(kCmdMsg, 1, 123,
                             "%1$s: The reserved word \"%2$s\" is not a valid value for -X for this command.\n", MyName,
                             optarg);
                    usage();
                    cmd_exit(1);
                }
                cluster_env = std::string("WQ_CLUSTER_LIST=") + optarg;
                putenv(const_cast<char*>(cluster_env.c_str()));
                break;
            case 'x':
            case 'c':
            case 'm':
                if (!digits(optarg, false))
                    invalid(optarg, c == 'x' ? "execution_factor" : c == 'c' ? "ConsumableCpus" : "ConsumableMemory");
                ++count;
                last = c;
                if (c == 'm')
                    wide = std::strtoll(optarg, nullptr, 10);
                else
                    number = std::atoi(optarg);
                break;
            case 'W':
                ++count;
                last = c;
                number = std::atoi(optarg);
                break;
            case 'C':
            case 'a':
                ++count;
                last = c;
                value = optarg;
                break;
            case 's':
                if (!digits(optarg, true)) invalid(optarg, "q_sysprio");
                ++count;
                last = c;
                number = std::atoi(optarg);
                break;
            case 'p':
                if (strcasecmp(optarg, "preempt") == 0)
                    number = 1;
                else if (strcasecmp(optarg, "nopreempt") == 0)
                    number = 0;
                else
                    invalid(optarg, "Preemptable");
                ++count;
                last = c;
                break;
            default:
                usage();
                cmd_exit(1);
        }
    }
    if (count > 1) {
        const char letter[2] = {static_cast<char>(last), 0};
        dprintfx(kCmdMsg, 1, 31,
                 "%1$s: 7831-039 The %2$s option is not compatible with any of the following options: %3$s.\n", MyName,
                 letter, "-x, -c, -m, -W, -C, -a, -s, -p");
        usage();
        cmd_exit(1);
    }
    if (argc - optind != 1) {
        usage();
        cmd_exit(1);
    }
    if (count == 0) {
        dprintfx(D_ALWAYS | D_NOHEADER, "%s: An option for a modification request was not found.\n", MyName);
        usage();
        cmd_exit(1);
    }

    // The host of the step name defaults to this machine.
    if (ApiProcess* p = cmd_create_process(kCmdNull); p && p->theConfig()) cmd_locate(*p->theConfig());
    PROC_ID id;
    if (!ConvertToProcId(argv[optind], &id) || id.proc < 0) {
        usage();
        cmd_exit(1);
    }
    const std::string step =
        std::string(id.host ? id.host : "") + "." + std::to_string(id.cluster) + "." + std::to_string(id.proc);
    std::free(id.host);

    WqModification m{0, nullptr};
    switch (last) {
        case 'x':
            m = {0, &number};
            break;
        case 'c':
            m = {1, &number};
            break;
        case 'm':
            m = {2, &wide};
            break;
        case 'W':
            m = {3, &number};
            break;
        case 'C':
            m = {4, const_cast<char*>(value)};
            break;
        case 'a':
            m = {5, const_cast<char*>(value)};
            break;
        case 'p':
            m = {6, &number};
            break;
        default:
            m = {7, &number};
            break;
    }
    WqModification* changes[] = {&m, nullptr};
    char* steps[] = {const_cast<char*>(step.c_str()), nullptr};
    WqError* error = nullptr;
    const int rc = wq_modify(WQ_API_VERSION, &error, changes, steps);
    static char cleared[] = "WQ_CLUSTER_LIST=";
    putenv(cleared);
    if (rc != 0) {
        if (error) error->explain(1);
        delete error;
        dprintfx(kCmdMsg, 1, 66, "%1$s: request has not been sent to Waveqor.\n", MyName);
        cmd_exit(1);
    }
    if (!quiet) dprintfx(kCmdMsg, 1, 65, "%1$s: request has been sent to Waveqor.\n", MyName);
    cmd_exit(0);
}
