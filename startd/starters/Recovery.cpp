// The steps a start daemon finds in its execute directory when it starts:
// each status file whose records decode and whose name is a valid step
// identifier is looked at; a torn one, or one whose starter is gone, goes
// to the terminated directory (StarterTable::reconstruct). A rebuilt step's
// starter is watched until it ends, as a launched one is by its wait.
#include <dirent.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>

#include <cstring>
#include <vector>

#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <thread>

#include "core/Startd.h"
#include "log/Debug.h"
#include "net/Auth.h"
#include "net/TransactionCodes.h"
#include "orders/StartdReports.h"
#include "proc/StatusFile.h"
#include "records/Job.h"
#include "starters/ExecuteDir.h"
#include "starters/StartdStep.h"
#include "starters/StarterPing.h"
#include "starters/StarterTable.h"
#include "starters/StepStatus.h"
#include "trans/BodiesSchedd.h"
#include "trans/BodiesStarter.h"
#include "trans/TransAction.h"
#include "xdr/FileDesc.h"
#include "xdr/WqStream.h"

namespace {

// SendJob (88) to a starter that outlived the last start daemon, on a
// connection of its own (the creator waits for it anyway): its job comes
// back, then the starter's pid. The job with a reference, or null.
Job* send_job(const String& path, int* pid) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    if (fd < 0 || path.length() >= static_cast<int>(sizeof a.sun_path)) {
        if (fd >= 0) ::close(fd);
        return nullptr;
    }
    std::memcpy(a.sun_path, path.c_str(), static_cast<size_t>(path.length()) + 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        dprintfx(D_ALWAYS, "SendJobOutboundTransaction: Cannot reach the starter at %s, errno=%d.\n", path.c_str(),
                 errno);
        ::close(fd);
        return nullptr;
    }
    auto* desc = new FileDesc(fd);
    desc->set_timeout(20000);
    WqStream s(desc);
    unsigned flag = (4u << 28) | (5u << 24) | static_cast<unsigned>(wq::TC_SendJobStep);
    int version = wq::kProtocolVersion;
    wq::StarterOrderBody body(wq::TC_SendJobStep);
    if (!wq::auth_client_open(s, true)) {
        dprintfx(D_ALWAYS, "SendJobOutboundTransaction: The starter at %s refused the connection.\n", path.c_str());
        return nullptr;
    }
    s.encode();
    s.set_route_flag(flag);
    if (!wq::route_trans_header(s, flag, version) || !wq::encode_body(s, body)) {
        dprintfx(D_ALWAYS, "SendJobOutboundTransaction: Could not send transaction to starter, errno=%d.\n", errno);
        return nullptr;
    }
    s.set_route_flag(wq::kRouteJobFromStarter);
    wq::StarterJobBody answer;
    if (!wq::decode_body(s, answer) || !s.skiprecord()) {
        dprintfx(D_ALWAYS, "SendJobOutboundTransaction: Could not receive job from starter. errno=%d.\n", errno);
        return nullptr;
    }
    auto* job = static_cast<Job*>(answer.job);
    job->get_ref("SendJob");
    wq::AckBody p(-1);
    if (wq::decode_body(s, p)) s.skiprecord();
    *pid = p.value;
    unsigned eot = 0;
    s.encode();
    wq::EmptyBody end(wq::TC_EOT);
    if (wq::route_trans_header(s, eot, version)) wq::encode_body(s, end);
    return job;
}

// The end of a starter that outlived the last start daemon: it is not this
// daemon's child, so no wait reports it. A pidfd becomes readable when the
// process ends; without one (an old kernel) the pid is probed once a second.
// The end goes to the starter table as a child's would, its status unknown.
void watch_foreign_starter(int pid, int pidfd) {
    std::thread([pid, pidfd] {
        if (pidfd >= 0) {
            pollfd p{pidfd, POLLIN, 0};
            while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
            }
            ::close(pidfd);
        } else {
            while (::kill(pid, 0) == 0 || errno != ESRCH) std::this_thread::sleep_for(std::chrono::seconds(1));
        }
        Startd* d = Startd::theStartd;
        if (!d) return;
        dprintfx(D_ALWAYS, "The rebuilt step's starter %d has ended.\n", pid);
        d->starterTable().reaper(pid, -1);
        d->launchedPids().remove(pid);
    }).detach();
}

int open_pidfd(int pid) {
#ifdef SYS_pidfd_open
    const long fd = ::syscall(SYS_pidfd_open, pid, 0);
    return fd < 0 ? -1 : static_cast<int>(fd);
#else
    (void)pid;
    return -1;
#endif
}

}  // namespace

bool StarterTable::rebuild(const String& stepId, int pid) {
    Startd* d = Startd::theStartd;
    if (!d) return false;

    // Held from before the starter is asked, so that the process watched is
    // the one that gave the step back, not a later one with its pid.
    const int pidfd = open_pidfd(pid);
    // Its transactions are admitted as a launched starter's.
    d->launchedPids().add(pid);
    const String path = d->commDirectory() + "/." + String::format("%d", pid) + "_startd_sun";
    int told = -1;
    Job* job = send_job(path, &told);
    if (job && told != pid)
        dprintfx(D_ALWAYS, "Step %s: its starter %d says it is %d; the kernel's pid is kept.\n", stepId.c_str(), pid,
                 told);
    auto* step = job && job->stepCount() > 0 ? dynamic_cast<StartdStep*>(job->step(0)) : nullptr;
    // The status on this machine is the status file's, whatever the job
    // carried back of it.
    if (step && step->id() == stepId && !step->statusOf(d->myMachine())) step->addMachine(d->myMachine());
    bool ok = step && step->id() == stepId && step->initialize(d->myMachine(), d->executeDirectory()) == 0;
    if (ok) {
        const int rc = step->restoreFromFile();
        if (rc != 0) dprintfx(D_ALWAYS, "Step %s: its status file cannot be read back (%d).\n", stepId.c_str(), rc);
        ok = rc == 0;
    } else if (job) {
        dprintfx(D_ALWAYS, "Step %s: the job its starter gave back does not hold it for this machine.\n",
                 stepId.c_str());
    }
    if (ok) {
        step->setStarterPid(pid);
        step->setStepFlags(StartdStep::STARTER_STARTED | StartdStep::DELIVERED);
        step->change_state(StartdStep::RUNNING);
        step->started.store(static_cast<int>(::time(nullptr)));
        ok = addEntry(step) == 1;
    }
    if (ok) {
        dprintfx(D_ALWAYS, "Step %s is rebuilt from its status file; its starter %d runs on.\n", stepId.c_str(), pid);
        watch_foreign_starter(pid, pidfd);
        // The status goes out again once the starter answers (Ping 75).
        startd::queueDeferredStatus(step);
    } else {
        d->launchedPids().remove(pid);
        if (pidfd >= 0) ::close(pidfd);
    }
    if (job) job->rel_ref("SendJob");
    return ok;
}

void StarterTable::reconstruct(const String& executeDir, const String& terminatedDir) {
    DIR* dir = ::opendir(executeDir.c_str());
    if (!dir) return;
    std::vector<String> names;
    const size_t prefix = std::strlen(StatusFile::kPrefix);
    while (struct dirent* e = ::readdir(dir))
        if (std::strncmp(e->d_name, StatusFile::kPrefix, prefix) == 0 && e->d_name[prefix] == '.')
            names.push_back(e->d_name);
    ::closedir(dir);
    for (const String& name : names) {
        const String stepId = name.c_str() + prefix + 1;
        // The rebuild runs beside the daemon's first start orders: a step
        // already in the table is this daemon's own, not one to take back.
        if (StartdStep* known = getEntry(stepId)) {
            release(known);
            continue;
        }
        const String path = executeDir + "/" + name;
        StatusFile f(executeDir, stepId);
        int pid = 0;
        int dispatch = 0;
        const bool whole = startd::valid_step_id(stepId) && f.restore(StartdStep::kRecDispatchTime, dispatch) == 0;
        if (whole) f.restore(StartdStep::kRecStarterPid, pid);
        const char* why = whole ? "names no running starter" : "does not decode whole";
        if (whole && pid > 0 && ::kill(pid, 0) == 0) {
            if (rebuild(stepId, pid)) continue;
            // Not in the table, the step would be nobody's: its starter
            // ends, and the step is reported like one left without one.
            dprintfx(D_ALWAYS, "Step %s: its starter %d did not give its step back; it is told to end.\n",
                     stepId.c_str(), pid);
            ::kill(pid, SIGQUIT);
            why = "names a starter that did not give its step back";
        }
        dprintfx(D_ALWAYS, "Step %s: the status file %s %s; it is moved to %s.\n", stepId.c_str(), path.c_str(), why,
                 terminatedDir.c_str());
        const String to = terminatedDir + "/" + name;
        if (::rename(path.c_str(), to.c_str()) != 0)
            dprintfx(D_ALWAYS, "Unable to rename %s to %s, errno = %d.\n", path.c_str(), to.c_str(), errno);
    }
    check_terminated(terminatedDir, static_cast<long>(::time(nullptr)), 0);
}

StarterTable::TerminatedEntry StarterTable::terminatedEntry(const char* name, bool directory, long mtime, long now,
                                                            int minAge, bool statusExists) {
    const auto has_prefix = [name](const char* prefix) {
        const size_t n = std::strlen(prefix);
        return std::strncmp(name, prefix, n) == 0 && name[n] == '.';
    };
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0 || std::strcmp(name, "core") == 0)
        return TerminatedEntry::Keep;
    if (!directory && has_prefix(StatusFile::kPrefix))
        return minAge <= 0 || now - mtime > minAge ? TerminatedEntry::Resend : TerminatedEntry::Keep;
    if (!directory && has_prefix(UsageFile::kPrefix))
        return statusExists ? TerminatedEntry::Keep : TerminatedEntry::Erase;
    return TerminatedEntry::Erase;
}

// A step that ended here keeps its status file in the terminated directory
// until its schedule daemon has it removed (RmStartdFiles): its final
// status may have died with this daemon, or with the schedule daemon,
// before it was taken, so it goes out again; at start-up at once, later
// once it has waited an hour.
int StarterTable::check_terminated(const String& terminatedDir, long now, int minAge) {
    DIR* dir = ::opendir(terminatedDir.c_str());
    if (!dir) {
        dprintfx(D_ALWAYS, "Cannot open terminated dir, %s, errno = %d.\n", terminatedDir.c_str(), errno);
        return 0;
    }
    std::vector<String> names;
    while (struct dirent* e = ::readdir(dir)) names.push_back(e->d_name);
    ::closedir(dir);
    const size_t status_prefix = std::strlen(StatusFile::kPrefix) + 1;
    const size_t usage_prefix = std::strlen(UsageFile::kPrefix) + 1;
    int resent = 0;
    for (const String& name : names) {
        const String path = terminatedDir + "/" + name;
        struct stat st;
        if (::lstat(path.c_str(), &st) != 0) {
            // Removed meanwhile (RmStartdFiles): nothing to do.
            if (errno != ENOENT) dprintfx(D_ALWAYS, "Could not stat file %s errno = %d\n", path.c_str(), errno);
            continue;
        }
        const bool directory = S_ISDIR(st.st_mode);
        bool statusExists = false;
        if (std::strncmp(name.c_str(), UsageFile::kPrefix, usage_prefix - 1) == 0 &&
            static_cast<size_t>(name.length()) > usage_prefix) {
            const String stepId = name.c_str() + usage_prefix;
            statusExists = startd::valid_step_id(stepId) && StatusFile(terminatedDir, stepId).fileExists();
        }
        switch (terminatedEntry(name.c_str(), directory, st.st_mtime, now, minAge, statusExists)) {
            case TerminatedEntry::Keep:
                break;
            case TerminatedEntry::Erase:
                if (directory) {
                    dprintfx(D_ALWAYS, "The directory %s does not belong in the terminated directory; it is left.\n",
                             path.c_str());
                    break;
                }
                dprintfx(D_ALWAYS, "Cleanup: erasing %s\n", path.c_str());
                // unlink removes a symbolic link itself, never its target.
                if (::unlink(path.c_str()) != 0 && errno != ENOENT)
                    dprintfx(D_ALWAYS, "Cannot erase %s, errno = %d.\n", path.c_str(), errno);
                break;
            case TerminatedEntry::Resend: {
                const String stepId = name.c_str() + status_prefix;
                StatusFile f(terminatedDir, stepId);
                int dispatch = 0;
                int exitStatus = 0;
                if (!startd::valid_step_id(stepId) || f.restore(StartdStep::kRecDispatchTime, dispatch) != kSfOk) {
                    // Nobody can be told of a step whose file does not say
                    // which one it was; its schedule daemon's verify finds
                    // it unknown here.
                    dprintfx(D_ALWAYS, "The terminated status file %s does not decode whole; it is removed.\n",
                             path.c_str());
                    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
                        dprintfx(D_ALWAYS, "Cannot erase %s, errno = %d.\n", path.c_str(), errno);
                    if (startd::valid_step_id(stepId)) UsageFile(terminatedDir, stepId).remove();
                    break;
                }
                // A final status recorded with its exit status is sent again;
                // a step left without one lost its starter with this daemon.
                if (f.restore(StartdStep::kRecExitStatus, exitStatus) == kSfOk) {
                    startd::resend_ended_status(stepId, dispatch);
                } else {
                    startd::report_lost_step(stepId, dispatch);
                    // Its schedule daemon had its verify answered from the
                    // file for an hour; from now on the step is unknown here.
                    if (minAge > 0) {
                        f.remove();
                        UsageFile(terminatedDir, stepId).remove();
                    }
                }
                ++resent;
                break;
            }
        }
    }
    return resent;
}
