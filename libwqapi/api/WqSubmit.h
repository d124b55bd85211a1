// Submitting a job command file: the call behind wqsubmit.
//
// wq_submit_xtnd parses the file as the calling user, asks the schedule
// daemon of this machine for a job number (GetJobid), parses the file
// again with that number and the daemon's host (so that $(jobid) and
// $(schedd_host) are expanded), and sends the job with its executables and
// the job command file (JobArrived). The job's owner is the calling user:
// the daemon takes it from the authenticated connection, and the job's
// credential names the same user.
//
// A file that does not parse never reaches a daemon. Everything the call
// has to say comes back in the error object: the parser's faults and the
// failures of the hand-over at severity 1.
#pragma once

#include <vector>

#include "base/String.h"

class Job;
class WqError;
namespace wq {
class ReturnDataListener;
}

// What a submission leaves besides the job: where the job went.
class JobManagement {
public:
    JobManagement(const String& scheddHost, int jobNumber, const String& address, int port)
        : schedd_host_(scheddHost), job_number_(jobNumber), address_(address), port_(port) {}
    virtual ~JobManagement();
    JobManagement(const JobManagement&) = delete;
    JobManagement& operator=(const JobManagement&) = delete;

    // The schedule daemon's host name as it answered GetJobid.
    const String& scheddHost() const { return schedd_host_; }
    int jobNumber() const { return job_number_; }
    // Where the daemon was reached.
    const String& address() const { return address_; }
    int port() const { return port_; }
    // A job for another cluster: where its outcome arrives (owned).
    wq::ReturnDataListener* waiting() const { return waiting_; }
    void setWaiting(wq::ReturnDataListener* w);

private:
    wq::ReturnDataListener* waiting_ = nullptr;
    String schedd_host_;
    int job_number_;
    String address_;
    int port_;
};

// The result of a submission that failed (any non-zero value is one).
inline constexpr int kWqSubmitFailed = -1;

// Submits the job command file `file`. On success returns 0 and gives the
// caller a new JobManagement (*job_mgmt, delete it) and the job as sent
// (*job, one reference for the caller: rel_ref). On failure returns
// kWqSubmitFailed with *job_mgmt and *job null. *error receives a new
// WqError whenever there is something to say (delete it), else null.
//
// The cluster list of WQ_CLUSTER_LIST, when set and not empty, must name
// only this cluster: submission to another cluster is refused with a
// message. `monitor_program`, `monitor_arg`, `job_flags`, `submit_cwd`
// (null: the current directory) and `verbosity` are accepted for the
// callers' sake; only `submit_cwd` is used.
int wq_submit_xtnd(const char* file, JobManagement** job_mgmt, Job** job, const char* monitor_program,
                   const char* monitor_arg, int job_flags, const char* submit_cwd, WqError** error, int verbosity);

// As wq_submit_xtnd, with every step of the job asking to be bound to the
// reservation `requested_reservation` ("MAKERES": the one the caller makes
// next from the job's first step).
int wq_submit_for_reservation(const char* file, const char* requested_reservation, JobManagement** job_mgmt, Job** job,
                              WqError** error);

// What the schedule daemons of both clusters tell the command that
// submitted a job for another cluster: texts on the way (assigned to a
// gateway, taken), then the outcome (submitted there, or why not).
struct WqSubmitOutcome {
    std::vector<String> information;
    bool heard = false;  // the outcome came
    int rc = 0;          // its result: negative for a failure
    String text;         // its text
};
// Waits up to `timeoutMs` for the outcome of the job `job_mgmt` was made
// for, gathering the texts that come before it. 1 when the outcome came, 0
// when the wait ended first (or the job waits for none), -1 when the
// listener failed.
int wq_submit_outcome(JobManagement* job_mgmt, int timeoutMs, WqSubmitOutcome& out);

// Copies standard input into a new temporary file under $TMPDIR (else
// /tmp); its name (malloc'ed, free it), or null on failure, when nothing
// is left behind. At most kJcfMaxFileSize bytes are copied: a longer input
// is a failure.
char* write_stdin();
// Removes a temporary file made by write_stdin (null is ignored).
void rm_temp_file(const char* path);
