// The library call of the move command: asks the central manager to move
// a job that has not started to another cluster. Only an administrator
// may. The call waits for what becomes of the order on this cluster's side
// (the central manager's return data): refused after the answer (an
// interactive job, a step not idle or being moved already), given up
// because the job's schedule daemon cannot be reached, or taken by it.
//
//   WQ_MOVE_PARAM p = {cluster, job};
//   WQ_MOVE_PARAM* list[] = {&p, nullptr};
//   int error = 0;
//   int rc = wq_move_job(330, &error, list);
//   wq_error(&error, 1);
#pragma once

struct WQ_MOVE_PARAM {
    char* cluster_name;  // the cluster to move the job to
    char* job_id;        // host.jobid (the host defaults to this machine)
};

inline constexpr int kWqMoveJobVersion = 330;

// 0 when every job's order was taken by its schedule daemon; else what went
// wrong waits for wq_error and the result is negative: -1 refused (not an
// administrator), -2 not sent or no such job, -3 a bad argument, -4 the
// central manager refused the move or gave the order up after its
// retries (the job stays where it is).
int wq_move_job(int version, int* error, WQ_MOVE_PARAM** list);
