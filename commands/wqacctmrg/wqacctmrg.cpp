// wqacctmrg: collects the history files of the schedule daemons into one
// global history file (wqsummary reports on it).
#include <unistd.h>

#include <strings.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "api/AcctMrgCommand.h"
#include "api/ApiProcess.h"
#include "api/WqQuery.h"
#include "common/CmdFrame.h"
#include "config/ConfigSnapshot.h"
#include "config/SettingKeys.h"
#include "log/Debug.h"
#include "log/Printer.h"

namespace {

void usage() {
    dprintfx(kCmdMsg, 3, 1, "%1$s: Usage: wqacctmrg [-?] [-H] [-v] [-R] [-h <hostlist>] [-d <directory>] \n", MyName);
}

// Status 0 is for usage that was asked for, 1 for a wrong option or a leftover word.
[[noreturn]] void usageExit(int status) {
    usage();
    cmd_exit(status);
}

[[noreturn]] void extendedUsage() {
    dprintfx(kCmdMsg, 3, 8,
             "%1$s: Usage: wqacctmrg [-?] [-H] [-v] [-R] [-h <hostlist>] [-d <directory>]\n"
             "\n"
             "Options:\n"
             "  -?  Provides a short usage message.\n"
             "  -H  Provides extended help information.\n"
             "  -v  Outputs the name of the command, release number, service level,\n"
             "      service level date, and operating system used to build the command.\n"
             "  -R  Collect reservation history rather than job history.\n"
             "  -h <hostlist>\n"
             "      Specifies a blank delimited list of machines from which to collect data.\n"
             "      The default is all machines in the Waveqor cluster.\n"
             "  -d <directory>\n"
             "      Specifies the directory to hold the new global history file. If not\n"
             "      specified, the directory specified in the GLOBAL_HISTORY keyword in the\n"
             "      configuration file is used.\n"
             "\n"
             "wqacctmrg merges individual machine history files together into a single\n"
             "history file named globalhist.YYYYMMDDHHmm or, if -R is used,\n"
             "reservation_globalhist.YYYYMMDDHHmm. By default, it collects data from\n"
             "all the machines identified in the administration file. To override the\n"
             "default, specify a machine or a list of machines using the -h flag.\n",
             MyName);
    cmd_exit(0);
}

// Without a group name there is nothing to hold the user against, so the run ends here. The
// keyword passed in has to be the one the caller has just read, as the message tells the
// administrator to set it.
[[noreturn]] void enabledButEmpty(const char* mechanism, const char* keyword) {
    dprintfx(kCmdMsg, 8, 35,
             "%1$s: 7831-191 %2$s is enabled for this Waveqor cluster. The %3$s keyword of the configuration file "
             "must be assigned a value.\n",
             MyName, mechanism, keyword);
    cmd_exit(1);
}

// Only prints and leaves the exit to the caller: a DCE refusal ends the command, while an NCSEC
// refusal concerns one host and the loop goes on.
void groupOnly(const char* mechanism, const String& group) {
    dprintfx(kCmdMsg, 8, 36,
             "%1$s: 7831-193 %2$s is enabled for this Waveqor cluster. Only members of the %3$s group %4$s are "
             "permitted to issue this command.\n",
             MyName, mechanism, mechanism, group.c_str());
}

}  // namespace

int main(int argc, char** argv) {
    cmd_init("wqacctmrg", kCmdOut | kCmdNull);
    cmd_ascii_check(argc, argv);
    // This scan runs before getopt, so -? wins wherever it stands, even after -v or as the value
    // of -d. Two characters are compared, so -?x counts too.
    for (int i = 1; i < argc; ++i)
        if (std::strncmp(argv[i], "-?", 2) == 0) usageExit(0);

    std::vector<std::string> hosts;
    // The flag all stays true until -h names machines. haveDir is kept apart from dir so that an
    // empty value given with -d is still passed on.
    bool all = true, reservation = false, haveDir = false;
    std::string dir;
    opterr = 1;
    int c;
    // The leading plus makes getopt stop at the first word that is no option instead of moving
    // such words to the end. That fits the -h case, which advances optind itself.
    while ((c = getopt(argc, argv, "+H?vRh:d:")) != -1) {
        switch (c) {
            // No break is needed, as extendedUsage does not return.
            case 'H':
                extendedUsage();
            case 'v':
                print_version();
                cmd_exit(0);
            case 'R':
                reservation = true;
                break;
            // With -h a b c -d /x, optarg is a, the loop adds b and c, and getopt resumes at -d. A
            // repeated -h adds to the list. An empty word also ends the loop; getopt then stops at
            // it and the command ends with usage.
            case 'h':
                all = false;
                hosts.emplace_back(optarg);
                // The words after the value up to the next option.
                while (optind < argc && argv[optind][0] != '-' && argv[optind][0] != '\0')
                    hosts.emplace_back(argv[optind++]);
                break;
            case 'd':
                haveDir = true;
                dir = optarg;
                break;
            default:
                usageExit(1);
        }
    }
    // Catches words that belong to no option, for example one after the value of -d.
    if (optind < argc) usageExit(1);

    // What the library says while it reads the configuration goes
    // nowhere; a configuration with errors is explained and ends the run.
    ApiProcess* process = cmd_create_process(kCmdNull);
    auto command = std::make_unique<AcctMrgCommand>("wqacctmrg", reservation);
    // Both the process and its hook may be absent, and then setup is skipped. A negative result
    // ends the run before any configuration is used.
    if (process && process->startupHook() && process->startupHook()->setup() < 0) cmd_exit(1);
    // The shared pointer keeps the snapshot alive while settings are read through a reference into
    // it. Without a process it is null and the group lookup is passed over.
    std::shared_ptr<const ConfigSnapshot> config = process ? process->theConfig() : nullptr;

    // Used for messages only. It stays empty when neither mechanism is enabled.
    String adminGroup;
    if (config) {
        const SettingSource& mine = config->machineSettings();
        const String mechanism = mine.getString(wq::setting::SEC_ENABLEMENT);
        if (mine.getBool(wq::setting::DCE_ENABLEMENT)) {
            // If the mechanism is named DCE, in any letter case, the group comes from
            // SEC_ADMIN_GROUP, otherwise from DCE_ADMIN_GROUP. The keyword in the error follows
            // the same choice.
            const bool dceMechanism = strcasecmp(mechanism.c_str(), "DCE") == 0;
            adminGroup = mine.getString(dceMechanism ? wq::setting::SEC_ADMIN_GROUP : wq::setting::DCE_ADMIN_GROUP);
            if (adminGroup.empty()) enabledButEmpty("DCE", dceMechanism ? "SEC_ADMIN_GROUP" : "DCE_ADMIN_GROUP");
        }
        // Tested after DCE and not as its alternative, so with both enabled the NCSEC group
        // replaces the one found above.
        if (strcasecmp(mechanism.c_str(), "NCSEC") == 0) {
            adminGroup = mine.getString(wq::setting::SEC_ADMIN_GROUP);
            if (adminGroup.empty()) enabledButEmpty("NCSEC", "SEC_ADMIN_GROUP");
        }
    }
    // Permission is settled before any host is contacted. The -1 case has no break: control must
    // not come back from cmd_no_configuration, or the -2 message would follow.
    switch (command->verifyConfig()) {
        case -1:
            cmd_no_configuration();
        case -2:
            dprintfx(kCmdMsg, 1, 8,
                     "%1$s: 7831-007 WAVEQ_ADMIN not specified in configuration file!\nNo administrator commands "
                     "are permitted.\n",
                     MyName);
            cmd_exit(1);
        case -3:
            dprintfx(kCmdMsg, 1, 18,
                     "%1$s: 7831-025 Only the Waveqor administrator is permitted to issue this command.\n", MyName);
            cmd_exit(1);
        case -4:
            groupOnly("DCE", adminGroup);
            cmd_exit(1);
        default:
            break;
    }
    // The directory from -d is set before the test for an empty one, so a single check covers both
    // the option and the configured value.
    if (haveDir) command->setOutputDirectory(dir.c_str());
    if (command->outputDirectory().empty()) {
        dprintfx(kCmdMsg, 3, 7,
                 "%1$s: 7831-152 GLOBAL_HISTORY is not specified in config file\nand user did not specify output "
                 "directory.\n",
                 MyName);
        cmd_exit(1);
    }
    // The list can be empty only here, since -h supplies at least one name.
    if (all) {
        for (const String& m : AcctMrgCommand::scheddMachines()) hosts.emplace_back(m.c_str());
        if (hosts.empty()) {
            dprintfx(kCmdMsg, 1, 17, "%1$s: 7831-024 Error occurred getting cluster hostnames.\n", MyName);
            cmd_exit(1);
        }
    }

    // Called once, ahead of the loop, so the name is not built again for each host.
    command->buildFileName();
    // The hosts are handled one after another. The status, the byte count and the file name are
    // read from the command object right after each transaction, before the next one starts. A
    // host that fails is reported and the loop continues.
    for (const std::string& host : hosts) {
        command->sendTransaction(WQ_SCHEDD, host.c_str());
        switch (command->status()) {
            case AcctMrgCommand::TRANSFERRED:
                dprintfx(kCmdMsg, 3, 4, "%1$s: History transferred successfully from %2$s (%3$ld bytes)\n", MyName,
                         host.c_str(), command->bytes());
                break;
            case AcctMrgCommand::SEND_FAILED:
                dprintfx(kCmdMsg, 1, 12, "%1$s: 7831-017 Command transmission to Waveq_schedd on host %2$s failed.\n",
                         MyName, host.c_str());
                break;
            case AcctMrgCommand::NO_SPACE:
                dprintfx(kCmdMsg, 3, 5,
                         "%1$s: 7831-150 Not enough available filesystem space for %2$s. Transfer from %3$s "
                         "aborted.\n",
                         MyName, command->fileName().c_str(), host.c_str());
                break;
            case AcctMrgCommand::EMPTY:
                dprintfx(kCmdMsg, 3, 3, "%1$s: History file has a length of 0 on host %2$s.\n", MyName, host.c_str());
                break;
            case AcctMrgCommand::NO_FILE:
                dprintfx(kCmdMsg, 3, 2, "%1$s: No history file is available on host %2$s.\n", MyName, host.c_str());
                break;
            case AcctMrgCommand::RECEIVE_FAILED:
                dprintfx(kCmdMsg, 3, 6, "%1$s: Error receiving history file from %2$s.\n", MyName, host.c_str());
                break;
            // Prints the same line as a failed receive and then adds the reason, with the group
            // found earlier.
            case AcctMrgCommand::REFUSED:
                dprintfx(kCmdMsg, 3, 6, "%1$s: Error receiving history file from %2$s.\n", MyName, host.c_str());
                groupOnly("NCSEC", adminGroup);
                break;
            // Every status not listed above is reported as a failed connection.
            default:
                dprintfx(kCmdMsg, 1, 15, "%1$s: 7831-021 Cannot connect to Waveq_schedd on host %2$s.\n", MyName,
                         host.c_str());
                break;
        }
    }
    // The status is 0 once the loop has run, whatever the single hosts answered. Failures show
    // only in the messages.
    cmd_exit(0);
}
