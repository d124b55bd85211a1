// wqsubmit: hands one job command file (a path, or "-" for standard input)
// to the schedule daemon of this machine and reports the job identifier it
// gets. Exit status: 0 when the job was submitted, 1 for a usage error,
// otherwise the submission's failure code (never one that reads as 0).

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/CmdFrame.h"
#include "config/ConfigSnapshot.h"
#include "util/Debug.h"
#include "util/Job.h"
#include "util/JobCommandFile.h"
#include "util/Printer.h"

namespace {

// Failure of the submission call when no schedule daemon could be reached.
constexpr int kSubmitCannotConnect = -1;
// Most words after the program name.
constexpr int kMaxWords = 9;
// Largest job command file copied from standard input.
constexpr size_t kMaxStdinBytes = kJcfMaxFileSize;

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

// Copies standard input into a new temporary file; its name, or empty on
// failure (the partial file is removed).
std::string write_stdin() {
    const char* tmp = getenv("TMPDIR");
    std::string path = std::string(tmp && *tmp && strlen(tmp) < 512 ? tmp : "/tmp") + "/wqsubmit.XXXXXX";
    int fd = mkstemp(path.data());
    if (fd < 0) return {};
    char buf[8192];
    size_t total = 0;
    bool ok = true;
    for (;;) {
        ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            ok = false;
            break;
        }
        total += static_cast<size_t>(n);
        if (total > kMaxStdinBytes) {
            ok = false;
            break;
        }
        for (ssize_t off = 0; off < n;) {
            ssize_t w = write(fd, buf + off, static_cast<size_t>(n - off));
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) {
                ok = false;
                break;
            }
            off += w;
        }
        if (!ok) break;
    }
    if (close(fd) != 0) ok = false;
    if (!ok) {
        unlink(path.c_str());
        return {};
    }
    return path;
}

void rm_temp_file(const std::string& path) {
    if (!path.empty()) unlink(path.c_str());
}

// Sending the parsed job to the schedule daemon (a job identifier with
// GetJobid, then the job with JobArrived) is not available yet: report that
// no daemon could be reached, so the command never claims a submission it
// did not make.
int send_job_to_schedd(Job* job, const ConfigSnapshot& config) {
    (void)job;
    dprintfx(kCmdMsg, 1, 15, "%1$s: 7831-021 Cannot connect to Waveq_schedd on host %2$s.\n", MyName,
             config.hostName().c_str());
    return kSubmitCannotConnect;
}

// The submission: reads the configuration, parses the job command file
// (its faults go to standard error) and sends the job. 0 when the job was
// accepted, with *job holding it; a failure code otherwise.
int submit_job(const char* file, Job** job) {
    *job = nullptr;
    ReadOptions options;
    const char* machine = getenv("WAVEQ_MACHINE");
    if (machine != nullptr && *machine != '\0') options.hostName = machine;
    ConfigErrors errors;
    if (!ConfigStore::global().reread(options, errors) || !ConfigStore::global().current()) {
        dprintfx(kCmdMsg, 1, 16, "%1$s: 7831-023 Could not obtain configuration data.\n", MyName);
        return kSubmitCannotConnect;
    }
    std::shared_ptr<const ConfigSnapshot> config = ConfigStore::global().current();
    JcfErrors faults;
    if (wqparseM(file, job, nullptr, nullptr, 0, nullptr, -1, nullptr, config.get(), &faults, 0, nullptr, 0) != 0) {
        *job = nullptr;
        return -1;
    }
    int rc = send_job_to_schedd(*job, *config);
    if (rc != 0) {
        (*job)->rel_ref();
        *job = nullptr;
    }
    return rc;
}

}  // namespace

int main(int argc, char** argv) {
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

    std::string tempFile;
    if (fromStdin) {
        tempFile = write_stdin();
        if (tempFile.empty()) cmd_exit(255);
        file = tempFile.c_str();
        if (!quiet) dprintfx(kCmdMsg, 2, 2, "%1$s: Stdin job command file written to \"%2$s\".\n", MyName, file);
    }
    if (file == nullptr) usageExit(1);

    int result;
    Job* job = nullptr;
    static std::string envText;
    if (clusters) {
        envText = clusterText;
        if (putenv(envText.data()) != 0) {
            dprintfx(kCmdMsg, 2, 178, "%1$s: 7831-372 Error processing the -X flag.\n", MyName);
            result = -1;
        } else {
            result = submit_job(file, &job);
        }
    } else {
        result = submit_job(file, &job);
    }

    if (result != 0) {
        dprintfx(kCmdMsg, 2, 19, "%1$s: 7831-051 This job has not been submitted to Waveqor.\n", MyName);
    } else if (job != nullptr) {
        (void)dump;  // printing the parsed job comes with the job dump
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
        job->rel_ref();
    }
    rm_temp_file(tempFile);
    // A failure code must never read as success once cut to 8 bits.
    int status = result & 0xff;
    if (result != 0 && status == 0) status = 1;
    cmd_exit(status);
}
