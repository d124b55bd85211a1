// wqdbconvert: converts the job queue of a stopped schedule daemon's spool
// (run in that spool directory) into the format of this release, keeping
// the old store as job_queue_in and the history file as history_in.
//
// The old store is swapped out only after every job is in the new one and
// the new files are flushed; any failure before that leaves job_queue as it
// was (and a new store left half written by a killed run is discarded by
// the next run).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "DbConvert.h"
#include "base/VersionLine.h"
#include "common/CmdFrame.h"
#include "core/ScheddJob.h"
#include "log/Debug.h"
#include "log/Printer.h"
#include "records/Credential.h"
#include "records/Job.h"
#include "records/Machine.h"
#include "records/Node.h"
#include "records/Step.h"
#include "store/JobQueue.h"

namespace {

// A store that cannot be opened. The status stays within what a process
// can report, so no caller ever sees it folded into another value.
constexpr int kOpenFailed = 231;
constexpr int kConvertFailed = 1;
constexpr const char* kPreviousRelease = "0.9";

const char* const kIn = "job_queue";
const char* const kOut = "job_queue_out";
const char* const kSaved = "job_queue_in";

int display_only = 0;
int display_flag = 0;
std::string ovx_level;
JobQueue* queue_out = nullptr;
unsigned numJobs = 0, numSteps = 0;
unsigned numFailed = 0;

void usage(int extended) {
    dprintfx(kCmdMsg, 9, 1,
             "Usage: %1$s [-o <OpSys>] [-d] [-D] [-H] [-?] [-v]\n"
             "\t-o <OpSys> : Convert Release %2$s spool to Release %3$s spool, \n"
             "\t\tforcing OpSys test to: 'OpSys == \"<OpSys>\"' if it occurs\n"
             "\t\tin Requirements or Preferences\n"
             "\t-d : Display contents of input spool (no conversion)\n"
             "\t-D : Convert Release %4$s spool to Release %5$s spool and\n"
             "\t\tdisplay contents of output spool after conversion\n"
             "\t-? : display syntax message\n"
             "\t-H : display extended help information\n"
             "\t-v : display version number\n"
             "\n",
             MyName, kPreviousRelease, wq::kReleaseText, kPreviousRelease, wq::kReleaseText);
    if (extended)
        dprintfx(kCmdMsg, 9, 2,
                 "This utility assists Waveqor administrators in migrating a cluster from\n"
                 "Release %1$s to Release %2$s. When completing or flushing all jobs first is\n"
                 "not possible, it creates job_queue.dir and job_queue.pag files compatible\n"
                 "with Release %2$s from the Release %1$s files. After the schedule daemon's\n"
                 "machine has been drained and stopped, log in as the administrator, change\n"
                 "to the local spool directory and run \"wqdbconvert\" (with -o when the\n"
                 "operating system requirement must change). The old files are saved as\n"
                 "job_queue%3$s.dir and job_queue%3$s.pag, and the history file is backed up\n"
                 "to history%3$s.\n",
                 kPreviousRelease, wq::kReleaseText, "_in");
}

[[noreturn]] void openFailed(const char* store) {
    dprintfx(kCmdMsg, 9, 12,
             "%1$s Error: Unable to open the files %2$s.dir, %3$s.pag\nThis program must be run as the primary "
             "\"waveq\" userid from\nthe local Waveqor \"spool\" directory.\n",
             MyName, store, store);
    cmd_exit(kOpenFailed);
}

void renameFailed(const std::string& from, const std::string& to, int err) {
    dprintfx(kCmdMsg, 9, 15, "%1$s: Cannot rename file name %2$s to file name %3$s.  Error (%4$ld) was: %5$s\n", MyName,
             from.c_str(), to.c_str(), static_cast<long>(err), strerror(err));
}

int printJob(Job* job) {
    job->get_ref("wqdbconvert");
    Credential* c = job->credential();
    fprintf(stderr, "Job %s.%d %s owner %s steps %d queue key %d\n", job->scheddHost().c_str(), job->number(),
            job->name().c_str(), c ? c->uname().c_str() : "", job->stepCount(), job->queueKey());
    for (int i = 0; i < job->stepCount(); ++i) {
        Step* s = job->step(i);
        if (!s) continue;
        fprintf(stderr, "  Step %d %s state %s\n", s->number(), s->name().c_str(), s->stateName());
        for (int n = 0; n < s->nodeCount(); ++n) {
            Node* node = s->nodes()[n];
            if (!node) continue;
            fprintf(stderr, "    Requirements: %s\n    Preferences: %s\n", node->requirements().c_str(),
                    node->preferences().c_str());
        }
    }
    job->rel_ref("wqdbconvert");
    return 0;
}

int makeCompatible(Job& job, const std::string& value) {
    int steps = 0;
    for (int i = 0; i < job.stepCount(); ++i) {
        Step* s = job.step(i);
        if (!s) continue;
        ++steps;
        for (int n = 0; n < s->nodeCount(); ++n) {
            Node* node = s->nodes()[n];
            if (!node) continue;
            std::string req = node->requirements().c_str(), pref = node->preferences().c_str();
            if (wqdb::convert_opsys(req, value) > 0) node->setRequirements(req.c_str());
            if (wqdb::convert_opsys(pref, value) > 0) node->setPreferences(pref.c_str());
        }
    }
    return steps;
}

int convert(Job* job) {
    job->get_ref("wqdbconvert");
    if (!ovx_level.empty()) makeCompatible(*job, ovx_level);
    if (job->queueKey() < 0) job->setQueueKey(job->number());
    // The old history file is moved aside: a mark into it means nothing
    // in the new one.
    job->setHistoryMark(Job::HistoryMark{});
    if (queue_out->store(*job, 1) != 0) {
        dprintfx(kCmdMsg, 9, 14, "%1$s: Unable to store job %2$u, %3$s in %4$s files.\n", MyName,
                 static_cast<unsigned>(job->number()), job->name().c_str(), kOut);
        ++numFailed;
    } else {
        const int steps = job->stepCount();
        dprintfx(kCmdMsg, 9, 5, "%1$s: Job %2$u, %3$s with %4$d step(s) converted to Release %5$s format.\n", MyName,
                 static_cast<unsigned>(job->number()), job->name().c_str(), steps, wq::kReleaseText);
        queue_out->setCluster(job->number());
        ++numJobs;
        numSteps += static_cast<unsigned>(steps);
    }
    job->rel_ref("wqdbconvert");
    return 0;
}

// The files a store named `name` may leave.
void removeStore(const char* name) {
    for (const char* suffix : {".dir", ".pag", ".pag-wal", ".pag-shm", ".pag-journal"})
        unlink((std::string(name) + suffix).c_str());
}

bool syncFile(const std::string& path) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = fsync(fd) == 0;
    close(fd);
    return ok;
}

bool syncStore(const char* name) {
    return syncFile(std::string(name) + ".dir") && syncFile(std::string(name) + ".pag") && syncFile(".");
}

[[noreturn]] void incomplete(const char* why) {
    dprintfx(kCmdMsg, 9, 16, "%1$s: The conversion did not complete (%2$s); %3$s was left unchanged.\n", MyName, why,
             kIn);
    cmd_exit(kConvertFailed);
}

}  // namespace

int main(int argc, char** argv) {
    cmd_init("wqdbconvert", kCmdOut);
    opterr = 1;
    int c;
    while ((c = getopt(argc, argv, "o:dDvH?")) != -1) {
        switch (c) {
            case 'o':
                ovx_level = std::string("\"") + optarg + "\"";
                break;
            case 'd':
                display_only = 1;
                break;
            case 'D':
                display_flag = 1;
                break;
            case 'H':
                usage(1);
                cmd_exit(0);
            case 'v':
                // Its own form of the banner, not the catalogue's line of the
                // other commands.
                printf("%s: \t\t %s  %s  %s  %s  %d\n", MyName, wq::kReleaseText, wq::kBuildLevel, wq::kBuildDate,
                       wq::kBuildPlatform, wq::kVersionLineLevel);
                fflush(stdout);
                cmd_exit(0);
            default:
                usage(0);
                cmd_exit(0);
        }
    }
    if (optind < argc) {
        usage(0);
        cmd_exit(255);
    }

    // Jobs come back as the schedule daemon's own, with what it adds, and
    // keep the machines their steps run on although this program reads no
    // configuration.
    Job::_allocFcn = &KxJob::createKxJob;
    Machine::listNamesCreate = true;
    std::unique_ptr<JobQueue> queue_in;
    try {
        queue_in = std::make_unique<JobQueue>(kIn, O_RDONLY, 0);
    } catch (const StoreError&) {
        openFailed(kIn);
    }
    if (display_only) {
        queue_in->scan(printJob);
        cmd_exit(0);
    }

    // What a killed run left is no part of this one.
    removeStore(kOut);
    std::unique_ptr<JobQueue> out;
    try {
        out = std::make_unique<JobQueue>(kOut, O_RDWR | O_CREAT, 0600);
    } catch (const StoreError&) {
        queue_in.reset();
        openFailed(kOut);
    }
    queue_out = out.get();
    const int scanned = queue_in->scan(convert);
    // Closing folds the new store's log into its file.
    out.reset();
    queue_out = nullptr;
    queue_in.reset();
    if (scanned < 0) {
        removeStore(kOut);
        incomplete("the job queue could not be read");
    }
    if (numFailed > 0) {
        removeStore(kOut);
        incomplete("a job could not be stored");
    }
    if (!syncStore(kOut)) {
        removeStore(kOut);
        incomplete("the new files could not be flushed");
    }

    std::string failed;
    if (wqdb::rename_pair(kIn, kSaved, &failed) != 0) {
        const int err = errno;
        renameFailed(kIn, kSaved, err);
        removeStore(kOut);
        incomplete("the old files could not be saved");
    }
    if (wqdb::rename_pair(kOut, kIn, &failed) != 0) {
        const int err = errno;
        renameFailed(kOut, kIn, err);
        // Put the old store back where the daemon looks for it.
        if (wqdb::rename_pair(kSaved, kIn) != 0) renameFailed(kSaved, kIn, errno);
        incomplete("the new files could not be put in place");
    }
    syncFile(".");

    if (display_flag) {
        try {
            JobQueue shown(kIn, O_RDWR | O_CREAT, 0600);
            shown.scan(printJob);
        } catch (const StoreError&) {
            openFailed(kIn);
        }
    }
    if (std::rename("history", "history_in") != 0) {
        renameFailed("history", "history_in", errno);
    } else {
        dprintfx(kCmdMsg, 9, 6, "%1$s: %2$s has been renamed to %3$s\n", MyName, "history", "history_in");
    }
    dprintfx(kCmdMsg, 9, 7,
             "%1$s: SUMMARY:\nNumber of jobs in converted job_queue     : %2$u\nNumber of job steps in converted "
             "job_queue: %3$u\n\nThe files:\n%4$s.dir and %5$s.pag\nhave been renamed to\n%6$s.dir and "
             "%7$s.pag\n\nYou may now bring up Waveqor %8$s\n",
             MyName, numJobs, numSteps, kIn, kIn, kSaved, kSaved, wq::kReleaseText);
    cmd_exit(0);
}
