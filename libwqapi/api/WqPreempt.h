// The library call of the preempt command: preempts job steps by a method
// (suspend, vacate, remove, or vacate with a system or user hold) or
// resumes steps preempted by suspension. Only an administrator may.
//
//   WQ_PREEMPT_PARAM p = {0, PREEMPT_VACATE, nullptr, nullptr, jobs};
//   WQ_PREEMPT_PARAM* list[] = {&p, nullptr};
//   int error = 0;
//   if (wq_preempt_jobs(330, &error, list) != 0) wq_error(&error, 1);
#pragma once

// One request.
struct WQ_PREEMPT_PARAM {
    int type;          // 0 preempt, 1 resume
    int method;        // a preempt method (records/CmdParms.h); -1 the default, suspend
    char** user_list;  // each ended by a null entry; null for none
    char** host_list;
    char** job_list;  // host.jobid or host.jobid.stepid (the host defaults to this machine)
};

// The interface version the call takes.
inline constexpr int kWqPreemptVersion = 330;

// Sends each request of the null-ended list to the central manager. 0 when
// every one was sent and accepted; else what went wrong waits for
// wq_error, and the result is negative: -1 refused (not an administrator),
// -2 not sent, -3 a bad argument (version, an empty request), -4 carried
// out on no step (none could be preempted, or none of those named was
// preempted for a resume).
int wq_preempt_jobs(int version, int* error, WQ_PREEMPT_PARAM** list);
