// The schedule daemon's side of a job's arrival.
//
// GetJobidInboundTransaction (code 30, from the submit command): answers the
// schedule daemon's host name and a new job number, or "Drained" and -1.
// JobArrivedInboundTransaction (code 34, from the submit command): hands the
// stream to KxDaemon::jobArrivedFromSubmit.
// JobArrivedOutboundTransaction (code 7, JobNew, to the central manager):
// the job as an element and the end-of-list marker, then one int back;
// retried 5 times after the first attempt, then given up.
#pragma once

#include "base/String.h"
#include "trans/TransAction.h"

class Job;
class ScheddJob;

class GetJobidInboundTransaction : public InboundTransAction {
public:
    GetJobidInboundTransaction(WqStream& stream, Machine* machine) : InboundTransAction(stream, machine) {}
    ~GetJobidInboundTransaction() override;
    void do_command() override;
    // A sender at an unconfigured address: answered with no host and no
    // number (a refusal), then the connection ends.
    int validateFailure() override;
};

class JobArrivedInboundTransaction : public InboundTransAction {
public:
    JobArrivedInboundTransaction(WqStream& stream, Machine* machine) : InboundTransAction(stream, machine) {}
    ~JobArrivedInboundTransaction() override;
    void do_command() override;
    // A sender at an unconfigured address: answered 0 without reading the
    // job, then the connection ends.
    int validateFailure() override;
};

class JobArrivedOutboundTransaction : public OutboundTransAction {
public:
    static constexpr int kRetryLimit = 5;
    // Always code 7 on a stream socket; takes a reference on the ScheddJob.
    JobArrivedOutboundTransaction(int code, ScheddJob* scheddJob);
    ~JobArrivedOutboundTransaction() override;
    void do_command() override;
    // Counts the failure; 0 (give up) once the count exceeds the limit.
    int reInit(int failures) override;
    // Paces the central manager's queue by SCHEDD_CM_RETRY_DELAY when the
    // configuration sets it (the queue's own pause otherwise).
    void enqueued(MachineQueue* q) override;

    int retries() const { return retryCount; }
    Job* job() const { return jobRecord; }

private:
    Job* jobRecord = nullptr;
    ScheddJob* scheddJob = nullptr;
    int retryCount = 0;
    int retryLimit = kRetryLimit;
};
