// wqsubmit: hands one job command file (a path, or "-" for standard input)
// to the schedule daemon of this machine and reports the job identifier it
// gets. Exit status: 0 when the job was submitted, 1 for a usage error,
// otherwise the submission's failure code (never one that reads as 0). A
// job for another cluster (-X) is followed until its clusters say what
// became of it: their texts are printed, and a job that did not reach its
// cluster ends the command with a failure.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "SubmitPrint.h"
#include "SubmitStatus.h"
#include "api/WqError.h"
#include "api/WqSubmit.h"
#include "common/CmdFrame.h"
#include "config/WqConfigRecords.h"
#include "log/Debug.h"
#include "log/Printer.h"
#include "records/Job.h"

namespace {

// Most words after the program name.
constexpr int kMaxWords = 9;
// The longest wait for what a job sent to another cluster became there.
constexpr int kOutcomeWaitMs = 90000;

void usage() {
    dprintfx(kCmdMsg, 2, 1, "%1$s: Usage: wqsubmit [-H] [-?] [-v] [-q] [-X {cluster_list | any}] [<cmdfile> | -]\n",
             MyName);
}

void extendedUsage() {
    usage();
    dprintfx(kCmdMsg, 2, 138,
             "Options:\n"
             "  -H   Prints this extended help message.\n"
             "  -?   Prints the short usage message.\n"
             "  -v   Prints the version of the command.\n"
             "  -q   Quiet: prints no messages but errors.\n"
             "  -X {cluster_list | any}\n"
             "       Submits the job to another cluster. cluster_list is a blank-delimited\n"
             "       list of cluster names. A single name submits the job to that cluster;\n"
             "       several names let the installation exit CLUSTER_METRIC choose one of\n"
             "       them; the reserved word any lets that exit choose among all defined\n"
             "       clusters.\n"
             "  <cmdfile>\n"
             "       The job command file to submit. It may also hold the shell script of\n"
             "       an NQS job for the NQS node.\n"
             "  -    Reads the job command file from standard input until end of file\n"
             "       (Ctrl-D).\n",
             MyName);
}

[[noreturn]] void usageExit(int status) {
    usage();
    cmd_exit(status);
}

// A word "-" is a minus sign followed by nothing, a blank or a newline.
bool isStdinWord(const char* w) {
    return w[0] == '-' && (w[1] == '\0' || w[1] == ' ' || w[1] == '\n');
}

}  // namespace

int main(int argc, char** argv) {
    // A submission reads only its machine's records; the cluster and stanza
    // records are made if a cluster list asks for them.
    WqConfigRecords::buildOnDemand(true);
    CmdPrinters& printers = cmd_init("wqsubmit", kCmdOut | kCmdErr);
    // Usage texts and errors go to standard error from the start.
    Printer::setDefPrinter(printers.err);

    for (int i = 1; i < argc; i++) {
        if (strncmp(argv[i], "-v", 2) == 0) {
            Printer::setDefPrinter(printers.out);
            print_version();
            cmd_exit(0);
        }
        if (strcmp(argv[i], "-p") == 0) i++;
    }
    if (argc - 1 > kMaxWords) usageExit(1);
    putenv(const_cast<char*>("WQ_CLUSTER_LIST="));
    if (argc < 2) usageExit(1);

    const char* file = nullptr;
    bool quiet = false, fromStdin = false, dump = false, clusters = false;
    std::string clusterText = "WQ_CLUSTER_LIST=";

    auto option = [&](const char* w) {
        if (isStdinWord(w)) {
            fromStdin = true;
            return;
        }
        switch (w[1]) {
            case 'P':
                dump = true;
                return;
            case 'q':
                quiet = true;
                return;
            case '?':
                usageExit(0);
            case 'H':
                extendedUsage();
                cmd_exit(0);
            default:
                usageExit(1);
        }
    };

    for (int i = 1; i < argc; i++) {
        const char* w = argv[i];
        if (w[0] != '-') {
            file = w;
            continue;
        }
        if (w[1] != 'X') {
            option(w);
            continue;
        }
        clusters = true;
        if (i + 1 >= argc) usageExit(1);
        const char* first = argv[i + 1];
        if (first[0] == '-') {
            file = first;
            break;
        }
        if (i + 1 == argc - 1) {
            // One word and nothing after it: no list and no file.
            file = nullptr;
            if (!fromStdin) usageExit(1);
            break;
        }
        for (int k = i + 1; k < argc - 1; k++) {
            const char* c = argv[k];
            if (k > i + 1 && c[0] == '-') {
                option(c);
                continue;
            }
            clusterText += c;
            clusterText += ' ';
        }
        // The last word is the file, or "-" for standard input.
        if (isStdinWord(argv[argc - 1]))
            fromStdin = true;
        else
            file = argv[argc - 1];
        break;
    }

    char* tempFile = nullptr;
    if (fromStdin) {
        tempFile = write_stdin();
        if (tempFile == nullptr) cmd_exit(255);
        file = tempFile;
        if (!quiet) dprintfx(kCmdMsg, 2, 2, "%1$s: Stdin job command file written to \"%2$s\".\n", MyName, file);
    }
    if (file == nullptr) usageExit(1);

    int result;
    JobManagement* jobMgmt = nullptr;
    Job* job = nullptr;
    WqError* error = nullptr;
    static std::string envText;
    envText = clusterText;
    if (clusters && putenv(envText.data()) != 0) {
        dprintfx(kCmdMsg, 2, 178, "%1$s: 7831-372 Error processing the -X flag.\n", MyName);
        result = -1;
    } else {
        result = wq_submit_xtnd(file, &jobMgmt, &job, nullptr, nullptr, 10, nullptr, &error, 1);
    }

    if (error != nullptr) {
        if (!quiet) {
            Printer::setDefPrinter(printers.out);
            error->explain(WqError::INFO, 1);
            Printer::setDefPrinter(printers.err);
        }
        error->explain(WqError::ERROR, 1);
        delete error;
    }
    // Only an accepted job counts: a call that claims success without
    // handing back the job is a failure all the same.
    if (result == 0 && job == nullptr) result = -1;
    if (result != 0) {
        dprintfx(kCmdMsg, 2, 19, "%1$s: 7831-051 This job has not been submitted to Waveqor.\n", MyName);
    } else {
        if (dump) {
            fflush(stderr);
            print_job(job);
            fflush(stdout);
        }
        if (!quiet) {
            Printer::setDefPrinter(printers.out);
            int steps = job->stepCount();
            if (steps > 1)
                dprintfx(kCmdMsg, 2, 3, "%1$s: The job \"%2$s.%3$d\" with %4$d job steps has been submitted.\n", MyName,
                         job->scheddHost().c_str(), job->number(), steps);
            else
                dprintfx(kCmdMsg, 2, 4, "%1$s: The job \"%2$s.%3$d\" has been submitted.\n", MyName,
                         job->scheddHost().c_str(), job->number());
            Printer::setDefPrinter(printers.err);
        }
    }
    // A job for another cluster: what its clusters say of it, up to its
    // outcome there.
    if (result == 0 && jobMgmt != nullptr && jobMgmt->waiting() != nullptr) {
        WqSubmitOutcome outcome;
        const int heard = wq_submit_outcome(jobMgmt, kOutcomeWaitMs, outcome);
        if (!quiet) {
            Printer::setDefPrinter(printers.out);
            for (const String& text : outcome.information) dprintfx(D_ALWAYS | D_NOHEADER, "%s\n", text.c_str());
            if (heard == 1 && outcome.rc >= 0 && !outcome.text.empty())
                dprintfx(D_ALWAYS | D_NOHEADER, "%s\n", outcome.text.c_str());
            Printer::setDefPrinter(printers.err);
        }
        if (heard == 1 && outcome.rc < 0) {
            dprintfx(D_ALWAYS | D_NOHEADER, "%s\n", outcome.text.c_str());
            dprintfx(D_ALWAYS | D_NOHEADER, "%s: The job \"%s.%d\" did not reach its cluster.\n", MyName,
                     jobMgmt->scheddHost().c_str(), jobMgmt->jobNumber());
            result = -1;
        } else if (heard != 1) {
            dprintfx(D_ALWAYS | D_NOHEADER, "%s: No outcome of job \"%s.%d\" was heard within %d seconds.\n", MyName,
                     jobMgmt->scheddHost().c_str(), jobMgmt->jobNumber(), kOutcomeWaitMs / 1000);
        }
    }
    if (job != nullptr) job->rel_ref("wq_submit_xtnd");
    delete jobMgmt;
    rm_temp_file(tempFile);
    free(tempFile);
    int status = submit_exit_status(result);
    if (result != 0 && (result & 0xff) == 0) {
        dprintfx(D_ALWAYS | D_NOHEADER, "%s: The submission failed with code %d; exiting with status 1.\n", MyName,
                 result);
        status = 1;
    }
    cmd_exit(status);
}
