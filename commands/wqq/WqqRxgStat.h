// wqq -w: the CPU and real-memory figures the start daemons keep for
// running steps, asked of each machine a step runs on.
#pragma once

class Context;
class WqQueryJobs;

// The step of `steps` (one identifier) on the first host of `hosts`. -1
// after a receive failure, else 0.
int ProcessRxgStat(char** hosts, char** steps);
// Every running step that `query` (its selections set) finds, on each of
// its machines. -1 without a query, else 0.
int ProcessJobsForRxgStat(WqQueryJobs* query);
// One figures record of `host`; -1 when there is none.
int DisplayRxgStatInfo(const char* host, Context* record);
