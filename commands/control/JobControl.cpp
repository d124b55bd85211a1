// The skeleton of the job control commands (JobControl.h): printers, the
// ASCII and first-word checks, the command object built quietly, the
// configuration and security checks each command makes, the words read
// left to right, the defaults, the parameter record, the send and the
// report. All messages, errors included, go to standard output; the reason
// a request was not sent (the library's words) to standard error.
#include "JobControl.h"

#include <pwd.h>
#include <strings.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "api/ApiProcess.h"
#include "api/WqCommand.h"
#include "api/WqError.h"
#include "api/WqQuery.h"
#include "common/CmdFrame.h"
#include "common/CmdHelpers.h"
#include "config/ConfigSnapshot.h"
#include "config/WqConfigRecords.h"
#include "log/Debug.h"
#include "log/Printer.h"
#include "records/CmdParms.h"
#include "records/Credential.h"

namespace {

// With kFullSecurity the user must be in the administrator list before any word is read; for the
// other values security_checks() returns without a test.
enum Security { kNoSecurity, kAdminGroupKeywords, kFullSecurity };
// Chooses the text report() prints for a refused request: kNotAuthorized gives the owner message
// at all times, kAdminGroupRefusal only when the mechanism is not NCSEC.
enum Refusal { kAdminGroupRefusal, kNotAuthorized };

// What differs between the commands in texts and early checks, so that job_control_main() can be
// one sequence for all of them. Within `set` the usage, options and sent messages have the fixed
// numbers 1, 2 and 3; the not-sent message has a number of its own in each row because it differs
// from command to command.
struct Traits {
    const char* name;
    int set;  // catalogue set of the usage, sent and not-sent messages
    const char* usage;
    const char* options;
    const char* sent;
    int notSentNumber;
    const char* notSent;
    // When true, a process without a configuration is sent to cmd_no_configuration() before the
    // words are read.
    bool configCheck;
    // When true, the startup hook, if the process has one, is run before the words are read, and
    // its failure ends the command.
    bool hookCheck;
    Security security;
    Refusal refusal;
};

// job_control_main() picks the row by the numeric value of JobControl, so the rows must stand in
// the order of its enumerators.
const Traits kTraits[] = {
    {"wqhold", 12,
     "%1$s: Usage: wqhold { -? | -H | -v | [-q] [-s] [-r] [-X <cluster_name>] [-u <userlist>] [-h <hostlist>] "
     "[<joblist>] }\n",
     "Options:\n"
     "  -?   Prints the short usage message.\n"
     "  -H   Prints this extended help message.\n"
     "  -v   Prints the version of the command.\n"
     "  -q   Quiet: prints no messages but errors.\n"
     "  -s   Puts the job steps in system hold. Only an administrator may use -s,\n"
     "       and only an administrator may release a system hold. A job step in\n"
     "       both system and user hold needs two releases.\n"
     "  -r   Releases the job steps from hold. The last of -s and -r wins.\n"
     "  -X <cluster_name>\n"
     "       Sends the command to the named cluster.\n"
     "  -u <userlist>\n"
     "       The jobs of these users. Alone, the users' jobs monitored by this\n"
     "       machine; with -h, those monitored on the listed machines.\n"
     "  -h <hostlist>\n"
     "       The jobs monitored on these machines.\n"
     "  <joblist>\n"
     "       Job identifiers of the form host.jobid.stepid; host defaults to this\n"
     "       machine and stepid to every step of the job. Options come first.\n",
     "%1$s: Hold command has been sent to the central manager.\n", 6,
     "%1$s: 7831-231 Hold command has not been sent to the central manager.\n", false, true, kAdminGroupKeywords,
     kAdminGroupRefusal},
    {"wqcancel", 5,
     "%1$s: Usage: wqcancel { -? | -H | -v | [-q] [-X <cluster_name>] [-u <userlist>] [-h <hostlist>] [<joblist>] "
     "}\n",
     "Options:\n"
     "  -?   Prints the short usage message.\n"
     "  -H   Prints this extended help message.\n"
     "  -v   Prints the version of the command.\n"
     "  -q   Quiet: prints no messages but errors.\n"
     "  -X <cluster_name>\n"
     "       Sends the command to the named cluster.\n"
     "  -u <userlist>\n"
     "       The jobs of these users. Alone, the users' jobs monitored by this\n"
     "       machine; with -h, those monitored on the listed machines.\n"
     "  -h <hostlist>\n"
     "       The jobs monitored on these machines. Given by an administrator\n"
     "       without -u, it cancels all jobs of that administrator there.\n"
     "  <joblist>\n"
     "       Job identifiers of the form host.jobid.stepid; host defaults to this\n"
     "       machine and stepid to every step of the job. Options come first.\n",
     "%1$s: Cancel command has been sent to the central manager.\n", 5,
     "%1$s: 7831-283 Cancel command has not been sent to the central manager.\n", true, true, kNoSecurity,
     kNotAuthorized},
    {"wqprio", 13,
     "%1$s: Usage: wqprio { -? | -H | -v | [-q] [-X <cluster_name>] [+<integer> | -<integer> | -p <priority>] "
     "<joblist> }\n",
     "Options:\n"
     "  -?   Prints the short usage message.\n"
     "  -H   Prints this extended help message.\n"
     "  -v   Prints the version of the command.\n"
     "  -q   Quiet: prints no messages but errors.\n"
     "  -X <cluster_name>\n"
     "       Sends the command to the named cluster.\n"
     "  +<integer> | -<integer>\n"
     "       Raises or lowers the user priority of the job steps by the integer.\n"
     "  -p <priority>\n"
     "       Sets the user priority, from 0 (lowest) to 100 (highest).\n"
     "  <joblist>\n"
     "       Job identifiers of the form host.jobid.stepid; host defaults to this\n"
     "       machine and stepid to every step of the job. Options come first.\n",
     "%1$s: Priority command has been sent to the central manager.\n", 4,
     "%1$s: 7831-243 Priority command has not been sent to the central manager.\n", true, true, kNoSecurity,
     kNotAuthorized},
    {"wqfavorjob", 10, "%1$s: Usage: wqfavorjob [-?] [-H] [-v] [-q] [-u] <joblist>\n",
     "Options:\n"
     "  -?   Prints the short usage message.\n"
     "  -H   Prints this extended help message.\n"
     "  -v   Prints the version of the command.\n"
     "  -q   Quiet: prints no messages but errors.\n"
     "  -u   Unfavours the job steps.\n"
     "  <joblist>\n"
     "       Job identifiers of the form host.jobid.stepid; host defaults to this\n"
     "       machine and stepid to every step of the job.\n",
     "%1$s: Favorjob command has been sent to the central manager.\n", 4,
     "%1$s: 7831-220 Favorjob command has not been sent to the central manager.\n", true, false, kFullSecurity,
     kAdminGroupRefusal},
    {"wqfavoruser", 11, "%1$s: Usage: wqfavoruser [-?] [-H] [-v] [-q] [-u] <userlist>\n",
     "Options:\n"
     "  -?   Prints the short usage message.\n"
     "  -H   Prints this extended help message.\n"
     "  -v   Prints the version of the command.\n"
     "  -q   Quiet: prints no messages but errors.\n"
     "  -u   Unfavours the users: their jobs go back to the order of their own\n"
     "       priorities.\n"
     "  <userlist>\n"
     "       The users whose jobs are favoured.\n",
     "%1$s: Favoruser command has been sent to the central manager.\n", 4,
     "%1$s: 7831-225 Favoruser command has not been sent to the central manager.\n", true, false, kFullSecurity,
     kAdminGroupRefusal},
};

// The row of the running command. The functions below read it without a null test, so it must be
// set before any of them is called.
const Traits* g_traits = nullptr;

void usage() {
    dprintfx(kCmdMsg, g_traits->set, 1, g_traits->usage, MyName);
}

void extendedUsage() {
    usage();
    dprintfx(kCmdMsg, g_traits->set, 2, g_traits->options, MyName);
}

// Status 0 is for help that was asked for, 1 for a faulty command line. Callers go on as if the
// word were valid after this call, so it must not return.
[[noreturn]] void usageExit(int status) {
    usage();
    cmd_exit(status);
}

// Null and empty words are not numeric, so a caller can pass the word after an option without
// testing that there is one. Signs and leading blanks are refused too, which strtol() alone would
// accept.
bool all_digits(const char* w) {
    if (!w || !*w) return false;
    for (const char* c = w; *c; ++c)
        if (!std::isdigit(static_cast<unsigned char>(*c))) return false;
    return true;
}

// A null array, which GetStrings() returns when no word is left, becomes an empty vector. The
// array itself stays with the caller.
Vector<String> to_vector(char** words) {
    Vector<String> v;
    if (words)
        for (char** w = words; *w; ++w) v.insert(String(*w));
    return v;
}

// Reads the setting for the machine named by OfficialHostname, so that name must be settled first.
// Without a process object or a configuration the result is an empty string, the same as for a
// setting with no text.
String machine_setting(const SettingKey<SettingType::String>& name) {
    ApiProcess* p = ApiProcess::theApiProcess;
    std::shared_ptr<const ConfigSnapshot> c = p ? p->theConfig() : nullptr;
    return c ? c->machineSettings(OfficialHostname.c_str()).getString(name) : String();
}

String sec_admin_group() {
    return machine_setting(wq::setting::SEC_ADMIN_GROUP);
}

// The group refusal names the NCSEC administrator group; with any other
// mechanism there is no such group and the owner rule is what refused.
bool ncsec_mechanism() {
    // A setting that cannot be read is empty and does not match, so report() then prints the owner
    // message.
    return strcasecmp(machine_setting(wq::setting::SEC_ENABLEMENT).c_str(), "NCSEC") == 0;
}

// Whether this process's user is in the administrator list.
bool user_is_wq_administrator() {
    RecordRef<WqCluster> c = WqConfigRecords::cluster();
    std::unique_ptr<Credential> self(Credential::fromProcess());
    // What cannot be established counts as no: without a cluster record or a credential the user
    // is not taken for an administrator.
    if (!c || !self) return false;
    Vector<String> admins = c->admins();
    for (int i = 0; i < admins.size(); ++i)
        if (admins[i] == self->uname()) return true;
    return false;
}

// Whether the name is the local cluster of the multicluster configuration
// (never without one).
bool isThisMyLocalCluster(const char* name) {
    RecordRef<WqCluster> c = WqConfigRecords::cluster();
    if (!name || !c || !c->getMCluster()) return false;
    return c->cluster_name() == String(name);
}

// The security checks made before the words are read. DCE and the NCSEC
// mechanism are refused by this edition's configuration, so what is left
// is the administrator test of the full set.
void security_checks() {
    if (g_traits->security != kFullSecurity) return;
    if (!user_is_wq_administrator()) {
        dprintfx(kCmdMsg, 1, 18, "%1$s: 7831-025 Only the Waveqor administrator is permitted to issue this command.\n",
                 MyName);
        cmd_exit(1);
    }
}

// Turns the outcome into messages and an exit status, and ends the process. Only SENT and
// HELD_WHEN_IDLE exit with 0. -q silences the plain sent and not-sent messages; those that tell of
// a refusal or of a request without effect are printed all the same. `why` is used for NOT_STORED
// alone.
[[noreturn]] void report(int result, bool quiet, const String& why) {
    if (result == WqCommand::SENT) {
        if (!quiet) dprintfx(kCmdMsg, g_traits->set, 3, g_traits->sent, MyName);
        cmd_exit(0);
    }
    if (result == WqCommand::HELD_WHEN_IDLE) {
        if (!quiet) dprintfx(kCmdMsg, g_traits->set, 3, g_traits->sent, MyName);
        // Said also under -q: the step is not held yet.
        dprintfx(D_ALWAYS | D_NOHEADER,
                 "%s: A job step of the list is on its machines: it goes on and is held when it is next idle.\n",
                 MyName);
        cmd_exit(0);
    }
    if (result == WqCommand::NOTHING_CHANGED) {
        dprintfx(D_ALWAYS | D_NOHEADER,
                 "%s: No job step was changed: each is on that hold already, is not on hold, or has ended.\n", MyName);
        cmd_exit(1);
    }
    if (result == WqCommand::NOT_STORED) {
        // Not done, and said so also under -q.
        dprintfx(D_ALWAYS | D_NOHEADER, "%s: The change was not made: %s; the job steps keep what they had.\n", MyName,
                 why.c_str());
        cmd_exit(1);
    }
    if (result == WqCommand::NOTHING_MATCHED) {
        // Sent, but nothing was changed: an error, also under -q.
        dprintfx(D_ALWAYS | D_NOHEADER, "%s: No job step matches the job list; nothing was changed.\n", MyName);
        cmd_exit(1);
    }
    // This branch does not exit: after the refusal text control goes on to the common not-sent
    // message and status 1, so without -q the user sees two messages.
    if (result == WqCommand::REFUSED) {
        if (g_traits->refusal == kNotAuthorized || !ncsec_mechanism())
            dprintfx(kCmdMsg, 1, 38,
                     "%1$s: You are not authorized to issue this command. Only the owner of the job or the Waveqor "
                     "administrator may issue the %2$s command.\n",
                     MyName, MyName);
        else
            dprintfx(kCmdMsg, 8, 36,
                     "%1$s: 7831-193 %2$s is enabled for this Waveqor cluster. Only members of the %3$s group %4$s "
                     "are permitted to issue this command.\n",
                     MyName, "NCSEC", "UNIX", sec_admin_group().c_str());
    }
    // Reached for REFUSED and for every result not handled above, NOT_SENT among them.
    if (!quiet) dprintfx(kCmdMsg, g_traits->set, g_traits->notSentNumber, g_traits->notSent, MyName);
    cmd_exit(1);
}

// What read_words() gathers from the command line; the initial values are the defaults for options
// that are not given. users, hosts and procs are allocated lists, whereas cluster points into
// argv.
struct Words {
    bool quiet = false;
    // USER puts steps in user hold and SYSTEM comes from -s; the value 2 is set by -r and asks for
    // release.
    int holdType = WqHoldParms::USER;
    // 0 favours the listed jobs or users; -u sets 1, which takes the favour back.
    int favourType = 0;
    const char* cluster = nullptr;
    char** users = nullptr;
    char** hosts = nullptr;
    // Kept apart from the lists because -u or -h can stand without a name after it: the flag is
    // then set while the list is null or empty.
    bool userSel = false;
    bool hostSel = false;
    PROC_ID* procs = nullptr;
    bool havePrio = false;
    // 0 sets the priority to prioValue (from -p); 1 changes it by prioValue, which may then be
    // negative.
    int prioType = 0;
    int prioValue = 0;
};

// Checks the word after -X and moves the caller's place past both words. A following option does
// not count as a name, so in "-X -q" the -q is not mistaken for a cluster.
void read_cluster(char**& cur) {
    const char* next = cur[1];
    if (!next || next[0] == '-') {
        if (std::strcmp(MyName, "wqcancel") == 0)
            dprintfx(kCmdMsg, 5, 6, "%1$s: 7831-284 The remote cluster must be provided for -X for this command.\n",
                     MyName);
        else
            dprintfx(kCmdMsg, 5, 6, "%1$s: 7831-284 The remote cluster must be provided for the remote command.\n",
                     MyName);
        usageExit(1);
    }
    // GetClusters() expands "all" into a list, but here a request goes to one cluster, so both
    // reserved words are refused.
    if (std::strcmp(next, "all") == 0 || std::strcmp(next, "any") == 0) {
        dprintfx(kCmdMsg, 1, 123, "%1$s: The reserved word \"%2$s\" is not a valid value for -X for this command.\n",
                 MyName, next);
        usageExit(1);
    }
    // -X takes exactly one cluster name.
    cur += 2;
    return;
}

// One priority word: "-p" with its value, or a signed change.
void read_priority(char**& cur, Words& w) {
    const char* word = *cur;
    // One priority per command: a second one, in either form, would silently replace the first.
    if (w.havePrio) usageExit(1);
    // Catches a sign standing alone, as in "+ 5", where the number has become a word of its own.
    if (word[1] == '\0') {
        dprintfx(kCmdMsg, 13, 5,
                 "%1$s: 7831-244 Blank space is not allowed between + or - sign and priority adjustment "
                 "specification.\n",
                 MyName);
        usageExit(1);
    }
    // Only the exact word -p takes this branch. A joined "-p5" goes to the other one, where "p5"
    // is not all digits and ends in the usage message.
    if (word[0] == '-' && word[1] == 'p' && word[2] == '\0') {
        const char* v = cur[1];
        // Also covers -p as the last word, where cur[1] is the null end of argv.
        if (!all_digits(v)) usageExit(1);
        char* end = nullptr;
        long n = std::strtol(v, &end, 10);
        // For more digits than a long can hold, strtol() returns LONG_MAX, which this limit
        // catches as well. The limit also makes the cast to int lossless.
        if (*end != '\0' || n > 1000000) usageExit(1);
        w.prioType = 0;
        w.prioValue = static_cast<int>(n);
        cur += 2;
    } else {
        if (!all_digits(word + 1)) usageExit(1);
        char* end = nullptr;
        long n = std::strtol(word + 1, &end, 10);
        if (*end != '\0' || n > 1000000) usageExit(1);
        w.prioType = 1;
        // The sign was left out of the conversion and is put back here: "-15" is read as 15 and
        // stored as -15.
        w.prioValue = static_cast<int>(word[0] == '-' ? -n : n);
        cur += 1;
    }
    w.havePrio = true;
}

// Walks argv once, filling w. Every branch has to move cur, leave the loop or end the process, or
// the loop would not finish. The meaning of a letter depends on the command: -u takes a list of
// users for wqhold and wqcancel but is a plain switch for the two favour commands.
void read_words(JobControl which, char** argv, Words& w) {
    const bool selects = which == JobControl::Hold || which == JobControl::Cancel;
    const bool remote = selects || which == JobControl::Prio;
    char** cur = argv + 1;
    while (*cur) {
        const char* word = *cur;
        // Signed numbers look like options, so wqprio picks them out before the option switch. The
        // letters excluded here are those left to the code further down; any other dash word, such
        // as -z, also goes to read_priority() and ends there with the usage message because it is
        // not a number.
        if (which == JobControl::Prio &&
            (word[0] == '+' || (word[0] == '-' && word[1] != 'q' && word[1] != 'X' && word[1] != 'o' &&
                                word[1] != '?' && word[1] != 'H' && word[1] != 'v'))) {
            read_priority(cur, w);
            continue;
        }
        if (word[0] != '-') {
            if (which == JobControl::Favoruser) {
                // A later run of names replaces the earlier one, which is freed first; FreeWords()
                // accepts the null of the first round.
                FreeWords(w.users);
                w.users = GetStrings(&cur);
                continue;
            }
            // -u and -h take every word up to the next option, so a bare word gets here only when
            // another option stands between, as in "-u usr1 -q 12".
            if (selects && (w.userSel || w.hostSel)) {
                dprintfx(kCmdMsg, 1, 13,
                         "%1$s: 7831-019 Job ids must not be specified when host or user names are also "
                         "specified.\n",
                         MyName);
                cmd_exit(1);
            }
            // GetProcs() does not stop at a dash but takes the rest of the line, so nothing is
            // left for the loop after it. An option placed behind the job list is read as an
            // identifier: "12 -q" fails on -q and the command exits with 1.
            if (!GetProcs(&cur, &w.procs)) cmd_exit(1);
            break;
        }
        // Only the letter after the dash is looked at, so "-quiet" acts as -q. The help and
        // version cases end the process instead of falling into the next case; `continue` goes on
        // with the while loop, and the default leaves the switch for the tests that depend on the
        // command.
        switch (word[1]) {
            case '?':
                usageExit(0);
            case 'H':
                extendedUsage();
                cmd_exit(0);
            case 'v':
                print_version();
                cmd_exit(0);
            case 'q':
                w.quiet = true;
                ++cur;
                continue;
            default:
                break;
        }
        if (remote && word[1] == 'o') usageExit(1);
        if (remote && word[1] == 'X') {
            // Taken before read_cluster() moves cur past the name. A missing or reserved name ends
            // the process there, so it is not used later.
            w.cluster = cur[1];
            read_cluster(cur);
            continue;
        }
        if (which == JobControl::Hold && word[1] == 's') {
            w.holdType = WqHoldParms::SYSTEM;
            // Tested as soon as -s is met, so "-s -r" from a user who is not an administrator ends
            // here, although -r would have replaced the hold type.
            if (!user_is_wq_administrator()) {
                dprintfx(kCmdMsg, 12, 4,
                         "%1$s: 7831-229 Only a Waveqor administrator is permitted to use the -s option of this "
                         "command.\n",
                         MyName);
                cmd_exit(1);
            }
            ++cur;
            continue;
        }
        if (which == JobControl::Hold && word[1] == 'r') {
            w.holdType = 2;
            ++cur;
            continue;
        }
        if (selects && word[1] == 'u') {
            // The option itself must be passed first: GetStrings() stops at a leading dash and
            // would return an empty list.
            ++cur;
            FreeWords(w.users);
            w.users = GetStrings(&cur);
            w.userSel = true;
            continue;
        }
        if (selects && word[1] == 'h') {
            ++cur;
            FreeWords(w.hosts);
            // Unlike the user names above, which are kept as typed, host names are put in lower
            // case by GetHosts().
            w.hosts = GetHosts(&cur);
            w.hostSel = true;
            continue;
        }
        if ((which == JobControl::Favorjob || which == JobControl::Favoruser) && word[1] == 'u') {
            w.favourType = 1;
            ++cur;
            continue;
        }
        usageExit(1);
    }
}

// The defaults and cross checks of wqhold and wqcancel.
void selection_defaults(JobControl which, Words& w, Vector<String>& users, Vector<String>& hosts) {
    users = to_vector(w.users);
    hosts = to_vector(w.hosts);
    if (which == JobControl::Cancel) {
        // For wqcancel an option without names counts as not given, so a bare "wqcancel -h" is no
        // selection and ends at the message below instead of cancelling by default.
        if (users.size() == 0) w.userSel = false;
        if (hosts.size() == 0) w.hostSel = false;
    }
    // Users without hosts would get this machine as their host below, which is no sensible default
    // for a request that goes to another cluster.
    if (w.cluster && w.userSel && !w.hostSel && !isThisMyLocalCluster(w.cluster)) {
        if (which == JobControl::Hold)
            dprintfx(0x3, "%s: The hostlist is not specified when the cluster name and the userlist are specified.\n",
                     MyName);
        else
            dprintfx(0x3, "%s: The hostlist must be specified when the cluster name and the userlist are specified.\n",
                     MyName);
        usageExit(1);
    }
    // An array can be present and still empty; its first entry is then the end mark.
    const bool haveJobs = w.procs && w.procs[0].cluster != 0;
    if (!haveJobs && !w.userSel && !w.hostSel) {
        dprintfx(kCmdMsg, 5, 4, "%1$s: 7831-282 A userlist, hostlist or joblist must be specified.\n", MyName);
        usageExit(1);
    }
    if (w.userSel && !w.hostSel) {
        hosts.clear();
        hosts.insert(OfficialHostname);
    }
    if (w.hostSel && !w.userSel) {
        // The lookup must succeed for wqhold as well, although only wqcancel uses the name: it
        // narrows a host list given alone to the caller's own jobs, while wqhold leaves the user
        // list empty.
        struct passwd* pw = getpwuid(getuid());
        if (!pw) {
            dprintfx(kCmdMsg, 12, 5, "%1$s: 7831-230 Can not find password entry for user %2$d\n", MyName,
                     static_cast<int>(getuid()));
            cmd_exit(1);
        }
        if (which == JobControl::Cancel) {
            users.clear();
            users.insert(String(pw->pw_name));
        }
    }
}

// Called inside the try block of job_control_main(), which handles a WqError thrown as a pointer.
// The default branch serves Favoruser.
std::unique_ptr<WqCommand> make_command(JobControl which) {
    switch (which) {
        case JobControl::Hold:
            return std::make_unique<WqHoldCommand>(MyName);
        case JobControl::Cancel:
            return std::make_unique<WqCancelCommand>(MyName);
        case JobControl::Prio:
            return std::make_unique<WqPrioCommand>(MyName);
        case JobControl::Favorjob:
            return std::make_unique<WqFavorjobCommand>(MyName);
        default:
            return std::make_unique<WqFavoruserCommand>(MyName);
    }
}

}  // namespace

// Runs one command from its first check to its exit; report() ends the process, so control does
// not come back to the caller. The checks on the command line as a whole come first, then those on
// the configuration and the user, and only then are the words read, since reading them already
// needs the host name and the administrator list.
void job_control_main(JobControl which, int argc, char** argv) {
    // Set before anything else because usage() reads it, and the argument checks that follow may
    // print the usage.
    g_traits = &kTraits[static_cast<int>(which)];
    CmdPrinters& printers = cmd_init(g_traits->name, kCmdOut | kCmdErr | kCmdNull);
    cmd_ascii_check(argc, argv);
    if (argc < 2) usageExit(1);
    cmd_first_word(argc, argv, usage, extendedUsage);

    // The library's messages during construction are swallowed.
    Printer::setDefPrinter(printers.null);
    std::unique_ptr<WqCommand> command;
    try {
        command = make_command(which);
    } catch (WqError* e) {
        // Without this the explanation would go to the null printer set above. The error was
        // thrown as a pointer, so it is deleted here.
        Printer::setDefPrinter(printers.out);
        if (e) e->explain(1);
        delete e;
        cmd_exit(1);
    }
    Printer::setDefPrinter(printers.out);
    if (!command) InternalErrors();

    ApiProcess* process = ApiProcess::theApiProcess;
    if (which != JobControl::Cancel) command->verifyConfig();
    if (g_traits->configCheck && (!process || !process->theConfig())) {
        cmd_no_configuration();
    }
    // A missing hook is not an error; only a negative result from setup() ends the command.
    if (g_traits->hookCheck && process)
        if (ApiProcess::StartupHook* hook = process->startupHook())
            if (hook->setup() < 0) cmd_exit(1);
    // Must come before security_checks() and read_words(): OfficialHostname is the host given to a
    // bare job number and the default host of a user list. Without a configuration the process's
    // own host name serves instead.
    if (process && process->theConfig())
        cmd_locate(*process->theConfig());
    else if (process)
        OfficialHostname = process->hostName();
    security_checks();

    Words w;
    read_words(which, argv, w);

    CmdParms* parms = nullptr;
    char** steps = nullptr;
    char** jobs = nullptr;
    // Splits the job list by kind: 5.2 becomes a step entry, 5 a job entry. Without a job list
    // both arrays stay null, and to_vector() makes empty vectors of them.
    if (w.procs) CreateSteplistJoblist(&steps, &jobs, w.procs);
    const Vector<String> stepList = to_vector(steps);
    const Vector<String> jobList = to_vector(jobs);
    // Counts as failure until one of the set calls below has returned 0; any other value ends in
    // the usage message.
    int rc = -1;
    switch (which) {
        case JobControl::Hold:
        case JobControl::Cancel: {
            Vector<String> users, hosts;
            selection_defaults(which, w, users, hosts);
            if (which == JobControl::Hold) {
                auto* p = new WqHoldParms;
                rc = p->setWqHoldParms(w.holdType, users, hosts, stepList, jobList);
                parms = p;
            } else {
                auto* p = new WqCancelParms;
                rc = p->setWqCancelParms(users, hosts, stepList, jobList);
                parms = p;
            }
            break;
        }
        case JobControl::Prio: {
            // wqprio needs both a priority and at least one job, and this is where a missing one
            // is noticed, since read_words() accepts either alone.
            if (!w.havePrio || !w.procs || w.procs[0].cluster == 0) usageExit(1);
            auto* p = new WqPrioParms;
            rc = p->setWqPrioParms(w.prioType, w.prioValue, stepList, jobList);
            parms = p;
            break;
        }
        case JobControl::Favorjob: {
            auto* p = new WqFavorjobParms;
            rc = p->setWqFavorjobParms(w.favourType, stepList, jobList);
            parms = p;
            break;
        }
        case JobControl::Favoruser: {
            auto* p = new WqFavoruserParms;
            rc = p->setWqFavoruserParms(w.favourType, to_vector(w.users));
            parms = p;
            break;
        }
    }
    if (rc != 0) usageExit(1);
    int result = WqCommand::NOT_SENT;
    // Giving -X with the local cluster's own name is the same as leaving -X out.
    const bool remote = w.cluster && !isThisMyLocalCluster(w.cluster);
    {
        // The library's own log lines stay off the command's output.
        CmdQuietLibrary quiet;
        // The local cluster is its own central manager's; only another
        // cluster goes through the relay.
        result =
            remote ? command->sendRemoteCommand(parms, w.cluster) : command->sendTransaction(parms, WQ_CM, nullptr);
    }
    // What the other cluster said of a relayed command.
    if (remote && result == WqCommand::SENT && !w.quiet && !command->returnText().empty())
        dprintfx(D_ALWAYS | D_NOHEADER, "%s\n", command->returnText().c_str());
    // Printed under -q too, unlike the other cluster's text after success, because it tells of a
    // failure.
    if (remote && result != WqCommand::SENT && !command->error().empty())
        dprintfx(D_ALWAYS | D_NOHEADER, "%s: %s\n", MyName, command->error().c_str());
    // Why it did not go (not reached, no answer in time, or refused), on
    // standard error beside the message on standard output.
    if (!remote && result == WqCommand::NOT_SENT && !command->error().empty()) {
        // Declared inside this block so that its effect ends here; report() writes to standard
        // output again.
        CmdErrorOutput toStderr;
        dprintfx(D_ALWAYS | D_NOHEADER, "%s: %s\n", MyName, command->error().c_str());
    }
    report(result, w.quiet, command->error());
}
