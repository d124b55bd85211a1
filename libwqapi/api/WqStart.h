// The calls an external scheduler's program makes (SCHEDULER_TYPE API):
// it lists the idle steps and the machines with wq_query, then orders a
// step's start on machines of its choice. Only an administrator's start
// is carried out.
//
//   const char* machines[] = {"node2", nullptr};
//   WqStartInfo info{"node1.4.0", machines, nullptr};
//   int rc = wq_start(&info);      // 0 started, else a WqStartCode
#pragma once

// What wq_start answers: 0, or the central manager's refusal.
enum WqStartCode {
    WQ_START_OK = 0,
    WQ_START_PROTOCOL_MISMATCH = -1,
    WQ_START_NOT_SENT = -2,  // no central manager answered (the library's own)
    WQ_START_NO_STEP = -5,
    WQ_START_BAD_REQUEST = -6,
    WQ_START_NOT_ADMINISTRATOR = -7,
    WQ_START_BAD_STATE = -9,
    WQ_START_NO_MACHINE = -10,
    WQ_START_NO_INITIATOR = -11,
    WQ_START_NOT_MET = -12,
    WQ_START_BAD_SHAPE = -13,
    WQ_START_INTERNAL_SCHEDULER = -14,
    WQ_START_OUT_OF_ORDER = -15,
    WQ_START_NO_ADAPTER = -21,
    WQ_START_ADAPTER_COUNT = -22,
    WQ_START_IP_AND_US = -23,
    WQ_START_UNKNOWN_PROTOCOL = -24,
    WQ_START_EXCLUSIVE_PROTOCOL = -25,
    WQ_START_BAD_SUBSYSTEM = -26,
};

// One adapter usage of a task.
struct WqAdapterUsageInfo {
    const char* device;     // the adapter's name on the task's machine
    const char* protocol;   // "MPI", "XCPI", "MPI_XCPI" or "PVM"
    const char* subsystem;  // "US" (a switch window) or "IP"
    int window;
    unsigned long long memory;
};

struct WqStartInfo {
    const char* step_id;
    // One machine per task, null-ended; the tasks of one node instance
    // name the same machine in consecutive entries.
    const char** machines;
    // Null (no adapters assigned), or the same number of usages for every
    // task, task after task, ended by an entry whose device is null.
    const WqAdapterUsageInfo* adapters;
};

// Orders the start; 0 or a WqStartCode.
int wq_start(const WqStartInfo* info);
// A line for a WqStartCode.
const char* wq_start_text(int code);
