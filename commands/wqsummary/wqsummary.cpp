// wqsummary: accounting reports over job history files (the local schedule
// daemon's, or the files named, typically merged by wqacctmrg).
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "Summary.h"
#include "common/CmdFrame.h"
#include "config/ConfigSnapshot.h"
#include "log/Debug.h"
#include "log/Printer.h"
#include "records/Job.h"
#include "records/Machine.h"
#include "store/HistoryFile.h"

namespace {

// Runs the command: the options become a Filter, the report and section masks and the output form,
// and then each history file is read job by job. The callback turns a job into step records, drops
// those the filter refuses, and either prints the rest at once in long form or adds them to one
// Summary, rendered after the last file. All options must be parsed before the first file is read,
// because the callback uses the filter and the form. A bad option or an unreadable file ends the
// command with status 1.
void usage() {
    dprintfx(kCmdMsg, 16, 8,
             "%1$s: Usage: wqsummary [-?] [-H] [-v] [-x] [-l] [-s <MM/DD/YYYY> to <MM/DD/YYYY>] [-e <MM/DD/YYYY> to "
             "<MM/DD/YYYY>] [-g <group>] [-G <unixgroup>] [-a <allocated>] [-r <report>] [-j <jobname>] [-d "
             "<section>] [-c <class>] [-u <user>] [<filelist>]\n",
             MyName);
    dprintfx(kCmdMsg, 16, 10, "Date can be specified as MM/DD/YYYY or as MM/DD/YY.\n");
}

// Status 0 is for help that was asked for, 1 for a mistake on the command line. Callers rely on
// this not returning and go on without a break or return of their own.
[[noreturn]] void usageExit(int status) {
    usage();
    cmd_exit(status);
}

[[noreturn]] void extendedUsage() {
    usage();
    dprintfx(kCmdMsg, 15, 6, "%1$s\n", "");
    // The words under -r and -d repeat the keyword tables of Summary.cpp, and the error texts in
    // main list them again, so a new keyword has to be added in all these places.
    dprintfx(kCmdMsg, 16, 9,
             "Options:\n"
             "  -?  Provides a short usage message.\n"
             "  -H  Provides extended help information.\n"
             "  -v  Outputs the name of the command, release number, service level,\n"
             "      service level date, and operating system used to build the command.\n"
             "  -x  Provides extended information. Meaningful only with -l, and only\n"
             "      when the recording of accounting data is enabled\n"
             "      (ACCT = A_ON A_DETAIL in the Waveq_config file).\n"
             "  -l  Provides the long form of output, one entry per job step.\n"
             "  -s  The range of start date (queue date) of the jobs, each given as\n"
             "      MM/DD/YYYY or as a string of digits counting the seconds since 1970.\n"
             "      The default is all data.\n"
             "  -e  The range of end date (completion date) of the jobs, in the same form.\n"
             "      The default is all data.\n"
             "  -u  Selects the jobs of a user.\n"
             "  -c  Selects the jobs of a class.\n"
             "  -g  Selects the jobs of a Waveqor group.\n"
             "  -G  Selects the jobs of a UNIX group.\n"
             "  -a  Selects the jobs allocated to run on a host, in short or long form.\n"
             "  -r  The reports: resource (CPU usage of all submitted jobs, including\n"
             "      those that did not run; the default), avgthroughput (average queue,\n"
             "      run and CPU time of jobs that ran), maxthroughput (maximum queue, run\n"
             "      and CPU time), minthroughput (minimum queue, run and CPU time),\n"
             "      throughput (the three throughput reports), numeric (CPU times in\n"
             "      seconds instead of hours, minutes and seconds), all (every report).\n"
             "  -d  The sections: user, group, class, account, unixgroup, day, week,\n"
             "      month, jobid, jobname, allocated, all.\n"
             "  -j  Selects one job, as host.jobid (host is the submitting machine, by\n"
             "      default the local machine); the whole string is required.\n"
             "  filelist\n"
             "      The history files, by default the local history file of the machine\n"
             "      where the command runs. The command wqacctmrg combines history files\n"
             "      of several schedule daemon machines.\n");
    cmd_exit(0);
}

// Reads one bound of -s or -e; exits on a bad date.
long long bound(const char* text, bool upper) {
    // 0 means no limit in Filter, so "all" leaves that end of the range open: -s all to 05/06/2024
    // sets only the upper bound.
    if (std::strcmp(text, "all") == 0) return 0;
    long long t = 0;
    if (wqsum::parse_date(text, upper, &t) != 0) {
        dprintfx(kCmdMsg, 16, 80, "%1$s: 7831-125 Unable to convert \"%2$s = %3$s\" to a valid date/time format.\n",
                 MyName, "date", text);
        usageExit(1);
    }
    return t;
}

// -s or -e: the lower bound in optarg, then "to" and the upper bound.
void dateRange(int argc, char** argv, long long* from, long long* to) {
    *from = bound(optarg, false);
    *to = 0;
    // getopt has taken only the first date, and optind now points at the word after it. Without
    // "to" the range has a lower bound alone.
    if (optind < argc && std::strcmp(argv[optind], "to") == 0) {
        ++optind;
        if (optind >= argc || argv[optind][0] == '\0') {
            dprintfx(kCmdMsg, 16, 5, "%1$s: 7831-312 Missing date for -s or -e flag\n", MyName);
            usageExit(1);
        }
        *to = bound(argv[optind], true);
        // Steps past the second date so that getopt resumes at the next option. Left in place, the
        // date would count as the first file name and end the options.
        ++optind;
        // An upper bound of 0 is open and must not be compared, or any lower bound would seem to
        // lie after it.
        if (*to != 0 && *from > *to) {
            dprintfx(kCmdMsg, 16, 6, "%1$s: 7831-313 The date range specified is not valid.\n", MyName);
            usageExit(1);
        }
    }
}

std::string localDomain() {
    // The zeroed buffer and the size less one keep the name terminated even if gethostname cuts
    // it.
    char host[256] = {0};
    if (gethostname(host, sizeof host - 1) != 0) return "";
    // The domain is what follows the first dot: node1.cluster.site gives cluster.site. A host name
    // without a dot gives an empty domain.
    const char* dot = std::strchr(host, '.');
    return dot ? dot + 1 : "";
}

// The local schedule daemon's history file, from the configuration.
std::string defaultHistory() {
    // The pointer keeps the snapshot alive while the setting is read; the path is returned as a
    // string of its own.
    std::shared_ptr<const ConfigSnapshot> config = cmd_config_check();
    return config->machineSettings().getString(wq::setting::HISTORY).c_str();
}

// Why a history file cannot be read, and who can: the reader needs both
// to know whom to ask.
void explainUnreadable(const std::string& file) {
    // The file is opened again only to learn the reason from errno; nothing is read from it.
    const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        close(fd);
        return;  // it opens: the records themselves were unreadable (said above)
    }
    // Saved at once, because the stat below may overwrite errno and the message must give the
    // reason of the open.
    const int err = errno;
    struct stat st {};
    // Ownership helps only when permission was denied. If stat fails as well, as in a directory
    // that may not be searched, only the reason is printed.
    if (err != EACCES || stat(file.c_str(), &st) != 0) {
        dprintfx(D_ALWAYS | D_NOHEADER, "%s: %s: %s.\n", MyName, file.c_str(), strerror(err));
        return;
    }
    const struct passwd* pw = getpwuid(st.st_uid);
    // An id with no entry in the user database is shown as its number, and the group below is
    // treated alike.
    const std::string owner = pw ? pw->pw_name : std::to_string(st.st_uid);
    const struct group* gr = getgrgid(st.st_gid);
    const std::string group = gr ? gr->gr_name : std::to_string(st.st_gid);
    std::string readers;
    // The widest permission is tested first, so each later branch can take for granted that the
    // earlier ones do not apply.
    if (st.st_mode & S_IROTH)
        readers = "every user";
    else if ((st.st_mode & S_IRUSR) && (st.st_mode & S_IRGRP))
        readers = "user " + owner + " and the members of group " + group;
    else if (st.st_mode & S_IRUSR)
        readers = "user " + owner + " only";
    else if (st.st_mode & S_IRGRP)
        readers = "the members of group " + group + " only";
    else
        readers = "no user but root";
    dprintfx(D_ALWAYS | D_NOHEADER, "%s: %s: %s. It is owned by user %s and group %s; it can be read by %s.\n", MyName,
             file.c_str(), strerror(err), owner.c_str(), group.c_str(), readers.c_str());
}

// -j names a job as host.jobid, the whole string; anything else would
// select nothing without a word.
bool jobForm(const char* text) {
    // The last dot divides host and number, as in wqsum::selected, so a full host name may hold
    // dots itself. node1.12 passes; .12, node1. and node1.x do not.
    const char* dot = std::strrchr(text, '.');
    if (!dot || dot == text || dot[1] == '\0') return false;
    for (const char* c = dot + 1; *c; ++c)
        if (!std::isdigit(static_cast<unsigned char>(*c))) return false;
    return true;
}

void print(const std::string& text) {
    // The text goes through "%s" because job names and messages may hold percent signs, which must
    // not be read as a format.
    if (!text.empty()) dprintfx(D_ALWAYS | D_NOHEADER, "%s", text.c_str());
}

}  // namespace

int main(int argc, char** argv) {
    cmd_init("wqsummary", kCmdOut | kCmdErr | kCmdNull);
    cmd_ascii_check(argc, argv);
    // Looks through all arguments before any option takes effect, so -? gives the usage with
    // status 0 wherever it stands. In the loop below, '?' is also what getopt returns for an
    // unknown option, and that ends with status 1.
    for (int i = 1; i < argc; ++i)
        if (std::strncmp(argv[i], "-?", 2) == 0) usageExit(0);

    // reports and sections start at 0 to show that no -r or -d was given. Starting from the
    // defaults would mix them into the user's choice.
    int reports = 0, sections = 0, longForm = 0, detail = 2;
    wqsum::Filter filter;
    opterr = 1;
    int c;
    // Options first, then the files: "to" and the bound after it belong
    // to -s and -e, never to the file list.
    while ((c = getopt(argc, argv, "+H?vxlg:G:u:c:a:j:r:d:e:s:")) != -1) {
        switch (c) {
            case 'H':
                // No break is needed, as extendedUsage is declared noreturn.
                extendedUsage();
            case 'v':
                print_version();
                cmd_exit(0);
            case 'x':
                // Has an effect only together with -l, since the summary does not use detail.
                detail = 3;
                break;
            case 'l':
                longForm = 1;
                break;
            case 'g':
                filter.group = optarg;
                break;
            case 'G':
                filter.unixGroup = optarg;
                break;
            case 'u':
                filter.user = optarg;
                break;
            case 'c':
                filter.jobClass = optarg;
                break;
            case 'j':
                if (!jobForm(optarg)) {
                    dprintfx(D_ALWAYS | D_NOHEADER,
                             "%s: \"%s\" is not a job identifier: -j takes host.jobid, for example node1.12.\n", MyName,
                             optarg);
                    usageExit(1);
                }
                filter.job = optarg;
                break;
            // The name is kept as typed and with the local domain added: on a host in
            // cluster.site, node1 also gives node1.cluster.site. wqsum::selected accepts either
            // one.
            case 'a': {
                filter.allocated = optarg;
                char full[64];
                snprintf(full, sizeof full, "%s.%s", optarg, localDomain().c_str());
                filter.allocatedFull = full;
                break;
            }
            case 'r': {
                int bits = wqsum::report_bits(optarg);
                if (bits < 0) {
                    dprintfx(kCmdMsg, 16, 4,
                             "%1$s: 7831-311 %2$s is not a valid option for the -r flag.\nValid options are: all, "
                             "resource, throughput, avgthroughput,\n minthroughput, maxthroughput, numeric.\n",
                             MyName, optarg);
                    cmd_exit(1);
                }
                // Repeated -r options add up: resource and numeric give 2 | 1 = 3. The selecting
                // options instead keep the last value given.
                reports |= bits;
                break;
            }
            case 'd': {
                int bits = wqsum::section_bits(optarg);
                if (bits < 0) {
                    dprintfx(kCmdMsg, 16, 7,
                             "%1$s: 7831-318 %2$s is not a valid option for the -d flag.\nValid options are: all, "
                             "user, group, class, account, unixgroup, day, week,\n month, jobid, jobname, "
                             "allocated.\n",
                             MyName, optarg);
                    cmd_exit(1);
                }
                sections |= bits;
                break;
            }
            case 's':
                // dateRange moves optind past "to" and the second date, so getopt must not be
                // called between the two.
                dateRange(argc, argv, &filter.queuedFrom, &filter.queuedTo);
                break;
            case 'e':
                dateRange(argc, argv, &filter.completedFrom, &filter.completedTo);
                break;
            default:
                usageExit(1);
        }
    }
    // Every keyword has at least one bit, so 0 can only mean that the option was not used.
    if (reports == 0) reports = wqsum::kDefaultReports;
    if (sections == 0) sections = wqsum::kDefaultSections;

    std::vector<std::string> files;
    // The leading + in the option string stops getopt at the first word that is no option, so
    // everything from optind on is a file name, even a word with a dash.
    for (int i = optind; i < argc; ++i) files.emplace_back(argv[i]);
    if (files.empty()) files.push_back(defaultHistory());

    // The steps name the machines they ran on: the allocated section and
    // -a need those names even when this process knows no such machine.
    Machine::listNamesCreate = true;
    // One summary serves all files, so a user found in several of them gets a single line.
    wqsum::Summary summary;
    for (const std::string& file : files) {
        int n = JobHistoryFile::read(file.c_str(), [&](Job* job) {
            // The job is the callback's: hold and release it.
            job->get_ref("wqsummary");
            // The records hold copies of the job's texts and numbers, so the summary keeps nothing
            // that points into the job once it is released.
            for (const wqsum::StepRecord& r : wqsum::records_of(*job)) {
                // The filter works on steps, not jobs: a job may be counted with only some of its
                // steps.
                if (!wqsum::selected(r, filter)) continue;
                if (longForm)
                    print(wqsum::long_entry(r, detail));
                else
                    summary.add(r);
            }
            job->rel_ref("wqsummary");
            return 0;
        });
        if (n < 0) {
            dprintfx(kCmdMsg, 16, 81, "%1$s: Unable to read the history file %2$s.\n", MyName, file.c_str());
            explainUnreadable(file);
            // The first file that fails ends the run before render is reached, so no totals over
            // part of the files are printed. Long entries already written remain.
            cmd_exit(1);
        }
    }
    // When no step was selected, render returns an empty text and print writes nothing.
    if (!longForm) print(summary.render(reports, sections));
    cmd_exit(0);
}
