/*
 * Holds the fixed table that ties a transaction code to the programs that receive it, the names
 * they register it under and a short note on what it carries, and answers lookups in it. The
 * public functions find rows through rowFor, which builds an array indexed by code on the first
 * in-range lookup and returns null for a code without a row. Receiving and naming are separate
 * columns: trans_code_name first asks trans_code_received_by and only then picks a name. The
 * strings handed out are literals with static lifetime, so callers never free them.
 */
#include "net/TransactionCodes.h"

#include <cstring>

namespace wq {
namespace {

// Pairs a name with the receivers that use it, because one code can be registered under different
// names: code 45 is DrainSchedd at 'S' and DrainStartd at 'D'.
struct NameFor {
    // A string of Program letters, so one entry can serve several programs, as "SDT" does for
    // JobPreempt in code 95. It does not make a program a receiver; the row's receivers string
    // decides that.
    const char* programs;  // receiving programs this name is for; "" = every receiver
    // Null in the unfilled slots of a row's names array, which is how the lookups recognise the
    // end of the list.
    const char* name;
};

// One code's entry. A row may have no receivers and no names (codes 0, 29 and 110 to 112) and
// still make its code count as used.
struct Row {
    // Used unchecked as an array index in rowFor, so it must lie in 0..kTransCodeCount - 1; a row
    // for code 150 would first need a larger count. It must also be unique, since a later row with
    // the same code would replace the earlier one in the index.
    int code;
    // Each letter is the char value of a Program enumerator, so a value changed in the enum must
    // be changed in these strings too, or the match silently fails. The order of the letters has
    // no effect on the lookups.
    const char* receivers;  // programs with a command-table entry
    NameFor names[4];
    const char* carries;
};

// clang-format off
const Row kRows[] = {
    {0, "", {}, "end-of-transmission marker of a queue: its run ends the current record on the connection"},
    {2, "S", {{"", "MachineFailure"}}, "a step identifier and the names of failed machines"},
    {3, "SD", {{"", "JobStart"}}, "start order: N to S the step and its machine assignment; S to D the job"},
    {4, "S", {{"", "JobFlags"}}, "a step's hold and favour flags"},
    {5, "S", {{"", "JobPrio"}}, "a step's new user priority"},
    {6, "S", {{"", "JobRemove"}}, "remove a step"},
    {7, "N", {{"", "JobNew"}}, "a new job with its steps"},
    {8, "N", {{"", "JobRemoved"}}, "step identifier"},
    {9, "N", {{"", "JobStarted"}}, "step identifier (and its dispatch time from peers of protocol version 6 on)"},
    {10, "N", {{"", "JobCompleted"}}, "step identifier and completion code"},
    {11, "N", {{"", "JobRejected"}}, "step identifier and the rejecting machine's name"},
    {12, "N", {{"", "JobVacated"}}, "step identifier"},
    {13, "N", {{"", "JobUpdate"}}, "updated steps of a schedule daemon"},
    {14, "N", {{"", "GetActiveScheddsCmd"}}, "request; the answer lists the active schedule daemons"},
    {15, "M", {{"", "GetScheddListTx"}}, "request; the answer lists the active public schedule daemons"},
    {16, "D", {{"", "PurgeJobCmd"}}, "step identifier and a port"},
    {17, "D", {{"", "RmStartdFilesTx"}}, "step identifier whose files are removed"},
    {18, "N", {{"", "QueryClusters"}}, "query parameters; the answer holds cluster records"},
    {19, "N", {{"", "ScheddInfo"}}, "the schedule daemon's machine record as a buffer, decoded later by the local transaction"},
    {20, "N", {{"", "StartdInfo"}}, "the start daemon's machine context as a buffer, decoded later by the local transaction"},
    {21, "N", {{"", "CleanMachCmd"}}, "machine names; the handler queues code 2 for their steps"},
    {22, "N", {{"", "ScheddReset"}}, "reset the central manager's view of this schedule daemon"},
    {23, "N", {{"", "ScheddInfo"}}, "a schedule daemon's machine record, decoded at once"},
    {24, "N", {{"", "ScheddShutdown"}}, "the schedule daemon stops"},
    {25, "S", {{"", "SendAllJobs"}}, "request; the answer sends every job"},
    {27, "N", {{"", "StartdShutdown"}}, "the start daemon stops"},
    {28, "DW", {{"", "XEvent"}}, "an empty record: keyboard or mouse activity"},
    {29, "", {}, "the step's state"},
    {30, "S", {{"", "GetJobid"}}, "request; the answer is a job number and the schedd host, or \"Drained\""},
    {31, "NSDT", {{"N", "QueryJobs"}, {"S", "Query"}, {"D", "queryJobs"}, {"T", "QueryJob"}}, "query parameters; the answer holds job and step records"},
    {32, "N", {{"", "QueryMachines"}}, "query parameters; the answer holds machine records"},
    {34, "S", {{"", "JobArrived"}}, "the submitted job"},
    {35, "NSD", {{"N", "ModifyJob"}, {"S", "JobModify"}, {"D", "ExtendWallClockLimits"}}, "a step modification; to D the step identifier and the wall-clock increments (seconds, hard, soft)"},
    {36, "MNSD", {{"", "ProtocolReset"}}, "a machine name and the protocol version its records take"},
    {38, "N", {{"", "Prio"}}, "priority command parameters"},
    {39, "N", {{"", "Remove"}}, "cancel command parameters"},
    {40, "N", {{"", "Hold"}}, "hold or release parameters"},
    {41, "N", {{"", "OrderUser"}}, "users to favour or unfavour"},
    {42, "N", {{"", "OrderJob"}}, "jobs to favour or unfavour"},
    {45, "SD", {{"S", "DrainSchedd"}, {"D", "DrainStartd"}}, "drain"},
    {46, "SD", {{"S", "ResumeSchedd"}, {"D", "ResumeStartd"}}, "resume"},
    {47, "SD", {{"S", "FlushSchedd"}, {"D", "FlushStartd"}}, "flush"},
    {48, "D", {{"", "SuspendStartd"}}, "suspend"},
    {49, "S", {{"", "GetHistory"}}, "request; the answer is the job or reservation history file"},
    {50, "D", {{"", "VerifyStartdCmd"}}, "an empty order: verify every active step"},
    {51, "M", {{"", "RequestSchedType"}}, "request; the answer is the configured scheduler type"},
    {53, "D", {{"", "KillJob"}}, "step identifier: terminate the step"},
    {55, "D", {{"", "VerifyJob"}}, "step identifier and dispatch time; the answer is the step's state"},
    {56, "D", {{"", "VacateJob"}}, "step identifier: vacate the step"},
    {58, "S", {{"", "CopyOutputFilesCmd"}}, "a remote job's output files"},
    {59, "S", {{"", "SendExecutable"}}, "step identifier; the answer is the executable or checkpoint file"},
    {60, "S", {{"", "AcctUpdate"}}, "step identifier and its resource usage"},
    {61, "D", {{"", "AcctEventStartd"}}, "an accounting event"},
    {63, "DSP", {{"", "JobStatus"}}, "step identifier, dispatch time and status"},
    {64, "DT", {{"D", "InitiateExec"}, {"T", "InitiateExecutable"}}, "step identifier: start the tasks"},
    {65, "S", {{"", "JobNotRun"}}, "step identifier of a step that will not run (also used for removed steps)"},
    {66, "M", {{"", "CMtimeout"}}, "name of the central manager that did not answer"},
    {67, "MSD", {{"M", "CMnotify"}, {"S", "CM_Notify"}, {"D", "CMnotifyStartd"}}, "name of the active central manager"},
    {68, "M", {{"", "CMheartbeat"}}, "heartbeat of the active central manager's master"},
    {69, "M", {{"", "CMrequest"}}, "a master asks which machine is the central manager"},
    {70, "M", {{"", "CMretiring"}}, "the former central manager's master gives up the role"},
    {71, "MS", {{"M", "Control"}, {"S", "Purge"}}, "control parameters; at S a purge of the transactions to a machine"},
    {72, "S", {{"", "JobCheck"}}, "job identifier and submission time"},
    {75, "TW", {{"", "Ping"}}, "liveness check of a step's starter"},
    {76, "D", {{"", "PassOpenSocketStartd"}}, "step identifier; an open socket passed over the Unix socket"},
    {78, "T", {{"", "JobLimit"}}, "limit kind and limit"},
    {80, "D", {{"", "SendContextCmd"}}, "request; the answer is the machine context"},
    {81, "S", {{"", "SendCredentials"}}, "step identifier; the answer is the job's credentials"},
    {82, "NSD", {{"NS", "DaemonInfo"}, {"D", "DaemonInfoCmd"}}, "query parameters; the answer holds daemon data"},
    {84, "N", {{"", "Start"}}, "a step and the machines to start it on"},
    {85, "D", {{"", "DrainClass"}}, "class list"},
    {86, "D", {{"", "ResumeClass"}}, "class list"},
    {87, "T", {{"", "StarterFailure"}}, "process identifier and failure text"},
    {88, "SDT", {{"S", "SendJobStep"}, {"D", "SendJobStepCmd"}, {"T", "SendJob"}}, "step identifier; the answer is the step or job object"},
    {89, "DTS", {{"", "CompleteJob"}}, "step identifier (from L: job identifier and submission time)"},
    {90, "ND", {{"", "StepLimitCmd"}}, "step identifier and limit kind (hard or soft wall clock)"},
    {92, "D", {{"", "SwitchTableFailureCmd"}}, "adapter and windows of a switch table error"},
    {93, "DSNT", {{"", "CkptUpdate"}}, "checkpoint state of a step, passed T to D to S to N"},
    {94, "SDT", {{"", "CkptOrder"}}, "checkpoint order, passed S to D to T"},
    {95, "NSDT", {{"N", "PreemptJob"}, {"SDT", "JobPreempt"}}, "preempt request (to N), then the step identifier down the chain"},
    {96, "SDT", {{"", "JobResume"}}, "step identifier"},
    {97, "D", {{"", "QueryRxgStatCmd"}}, "workload-manager statistics query"},
    {98, "N", {{"", "PreemptedJob"}}, "step identifier"},
    {99, "N", {{"", "ResumedJob"}}, "step identifier"},
    {100, "N", {{"", "QueryMatrix"}}, "gang matrix query, whole or for some nodes"},
    {102, "M", {{"", "HierarchicalFailure"}}, "failure of a forwarded message"},
    {103, "M", {{"", "HierarchicalMessage"}}, "a forwarded message (the cancellation of a gang matrix)"},
    {104, "D", {{"", "DeliverGangSchedulingMatrixCmd"}}, "a gang matrix"},
    {105, "D", {{"", "DeliverGangSchedulingMatrixListCmd"}}, "the gang matrices that concern the machine"},
    {106, "D", {{"", "CancelGangSchedulingMatrixCmd"}}, "cancellation of a gang matrix"},
    {107, "N", {{"", "CannotSendGangSchedulingMatrixCmd"}}, "a gang matrix was not delivered"},
    {108, "N", {{"", "RequestMatrixCmd"}}, "a start daemon asks for its gang matrices again"},
    {109, "D", {{"", "SendGangSchedulingMatrixCmd"}}, "a count of gang matrices and their buffers"},
    {110, "", {}, "decodes a received gang matrix buffer"},
    {111, "", {}, "logging on or off"},
    {112, "", {}, "saving of logs on or off"},
    {113, "S", {{"", "ControlAccounting"}}, "job accounting on or off"},
    {114, "N", {{"", "StartingJob"}}, "step identifier"},
    {115, "S", {{"", "SendJobObject"}}, "step identifier; the answer is the job object"},
    {116, "D", {{"", "MasterTaskStartedCmd"}}, "step identifier and the master task's process identifier"},
    {117, "D", {{"", "UserTasksTerminatedTx"}}, "step identifier"},
    {118, "S", {{"", "EnableNegotiatorQueue"}}, "unblocks the schedule daemon's queue to the central manager"},
    {119, "N", {{"", "QueryClasses"}}, "class query; the answer holds class records"},
    {120, "N", {{"", "SendAllAdapters"}}, "the machine's adapter list as a buffer, decoded later by the local transaction"},
    {121, "M", {{"", "DisableSavelog"}}, "stop saving logs and mail the administrators"},
    {122, "T", {{"", "TaskInstancePidsUpdateCmd"}}, "process identifiers of the tasks"},
    {123, "SN", {{"N", "MakeReservation"}, {"S", "MakeReservationCmd"}}, "reservation request"},
    {124, "NS", {{"N", "ChangeReservation"}, {"S", "ChangeReservationCmd"}}, "change request to N; the changed reservation to S"},
    {125, "NS", {{"N", "RemoveReservation"}, {"S", "RemoveReservationCmd"}}, "reservation identifiers"},
    {126, "NS", {{"N", "JobBind"}, {"S", "JobBindCmd"}}, "bind request to N; step identifier and reservation identifier to S"},
    {127, "N", {{"", "QueryReservations"}}, "reservation query"},
    {128, "T", {{"", "JobStepCmd"}}, "the job step, handed to a prestarted starter"},
    {129, "D", {{"", "AvailableStarterCmd"}}, "process identifier of an idle starter"},
    {130, "D", {{"", "SpawnParallelTaskManager"}}, "step identifier"},
    {131, "S", {{"", "SendAllReservationsCmd"}}, "request; answered by code 132"},
    {132, "N", {{"", "ReservationSync"}}, "the schedule daemon's reservations"},
    {133, "S", {{"", "JobTerminate"}}, "step identifier and user name"},
    {134, "N", {{"", "RunScheduler"}}, "run one scheduling cycle now"},
    {135, "S", {{"", "RemoteCmd"}}, "command parameters"},
    {136, "S", {{"", "RemoteReturnCmd"}}, "data returned from another cluster to the waiting command"},
    {137, "S", {{"", "RemoteJobCmd"}}, "a job from another cluster"},
    {138, "S", {{"", "ForwardRemoteJobCmd"}}, "a job handed to a local schedule daemon for another cluster"},
    {139, "S", {{"", "RemoteMailCmd"}}, "cluster, user and mail"},
    {141, "S", {{"", "QueryMClusterCmd"}}, "multicluster query"},
    {142, "S", {{"", "ScheddRemoteCmd"}}, "a command relayed from another cluster"},
    {143, "NS", {{"N", "MoveJob"}, {"S", "MoveJobCmd"}}, "move request; to S the job and target cluster"},
    {144, "S", {{"", "RemoveMovedJobCmd"}}, "job identifier"},
    {145, "S", {{"", "ControlReservationAccounting"}}, "reservation accounting on or off"},
    {146, "S", {{"", "RemoteCkptUpdate"}}, "checkpoint update from another cluster"},
    {147, "N", {{"", "QueryJobSchedd"}}, "job query (same handler as 31)"},
    {148, "S", {{"", "RemoveDuplicateRemoteJobCmd"}}, "job identifier of a remote job received twice"},
    {149, "S", {{"", "ForwardMailCmd"}}, "cluster, user and mail; relayed on as code 139"},
};
// clang-format on

const Row* rowFor(int code) {
    // Both bounds are needed before the array access below: 149 is the last valid index, while 150
    // and negative codes return null just as a gap in the numbering does.
    if (code < 0 || code >= kTransCodeCount) return nullptr;
    // Static storage starts zeroed, so codes that no row fills in, such as 1 or 26, stay null.
    static const Row* index[kTransCodeCount] = {};
    // Initialising a function-local static runs the lambda exactly once, and concurrent first
    // callers wait until it finishes. No thread can therefore read a half-filled index, and no
    // lock is needed afterwards because nothing writes to it again.
    static const bool built = [] {
        for (const Row& r : kRows) index[r.code] = &r;
        // The value has no meaning of its own; it only gives the static something to be
        // initialised with.
        return true;
    }();
    (void)built;
    return index[code];
}

}  // namespace

// Tests for a row, not for a receiver: code 29 is used although its receivers string is empty,
// while code 33 has no row and is not.
bool trans_code_used(int code) {
    return rowFor(code) != nullptr;
}

bool trans_code_received_by(int code, Program p) {
    const Row* r = rowFor(code);
    // The null test must come first, since an unused code has no receivers string to search. An
    // empty string matches no program because every Program value is a nonzero character; a zero
    // value would match the terminator and count as a receiver everywhere. For code 63 with "DSP",
    // Startd, Schedd and PurgeSchedd give true and the others false.
    return r && std::strchr(r->receivers, static_cast<char>(p)) != nullptr;
}

// Scans the row's names in order and returns the first that covers the program. For code 95 and
// Startd, the "N" entry does not match, "SDT" does, and the result is "JobPreempt".
const char* trans_code_name(int code, Program p) {
    const Row* r = rowFor(code);
    // The receiver check has to precede the scan, because a name with an empty programs string
    // would otherwise match every program: code 2 would yield "MachineFailure" for Startd,
    // although only Schedd receives it.
    if (!r || !trans_code_received_by(code, p)) return nullptr;
    // Code 31 fills all four slots, so the loop must also be able to end at the array bound,
    // without meeting a null name.
    for (const NameFor& n : r->names) {
        // Stops before programs is read: in an unfilled slot that pointer is null as well, and the
        // next line would dereference it.
        if (!n.name) break;
        // The empty string needs its own test, since strchr finds no program letter in it. The
        // first match wins, so an entry for every receiver placed ahead of specific ones would
        // hide them.
        if (n.programs[0] == '\0' || std::strchr(n.programs, static_cast<char>(p))) return n.name;
    }
    // Covers a row that lists the program as a receiver but gives no name for it. A caller sees
    // the same null as for a code the program does not receive.
    return nullptr;
}

// Ignores who receives the code, so a log line can differ from the name a program registered: code
// 31 is labelled "QueryJobs" even at the starter, which registers it as "QueryJob". Labels are not
// unique either, as codes 19 and 23 both give "ScheddInfo". The result is never null.
const char* trans_code_label(int code) {
    // Code 0 has a row without names, so without this early return it would come out as "Unnamed".
    if (code == TC_EOT) return "EOT";
    const Row* r = rowFor(code);
    if (!r) return "Unknown";
    // "Unnamed" marks a code that has a row but no names, such as 29 or 110, and so stays distinct
    // from "Unknown", which means there is no row.
    return r->names[0].name ? r->names[0].name : "Unnamed";
}

const char* trans_code_carries(int code) {
    const Row* r = rowFor(code);
    // An unused or out-of-range code gives an empty string instead of null, so the result can be
    // printed without a check. Codes without receivers still have their text.
    return r ? r->carries : "";
}

}  // namespace wq
