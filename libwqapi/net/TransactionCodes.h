// The one numbering of transactions for the whole system (codes 0 to 149),
// with the name each receiving program registers a code under. Every
// daemon fills its command table from this table.
#pragma once

namespace wq {

// The programs that keep a command table.
enum class Program : char {
    Negotiator = 'N',
    Schedd = 'S',
    Startd = 'D',
    Starter = 'T',
    Master = 'M',
    Kbdd = 'K',
    PurgeSchedd = 'P',
    // The framework's test daemon (wq_test_daemon): it takes Ping and XEvent
    // as the starter and the start daemon do.
    TestDaemon = 'W',
};

inline constexpr int kTransCodeCount = 150;

enum TransCode : int {
    TC_EOT = 0,
    TC_MachineFailure = 2,
    TC_JobStart = 3,
    TC_JobFlags = 4,
    TC_JobPrio = 5,
    TC_JobRemove = 6,
    TC_JobNew = 7,
    TC_JobRemoved = 8,
    TC_JobStarted = 9,
    TC_JobCompleted = 10,
    TC_JobRejected = 11,
    TC_JobVacated = 12,
    TC_JobUpdate = 13,
    TC_GetActiveScheddsCmd = 14,
    TC_GetScheddListTx = 15,
    TC_PurgeJobCmd = 16,
    TC_RmStartdFilesTx = 17,
    TC_QueryClusters = 18,
    TC_ScheddInfo = 19,
    TC_StartdInfo = 20,
    TC_CleanMachCmd = 21,
    TC_ScheddReset = 22,
    TC_ScheddInfoCmd = 23,
    TC_ScheddShutdown = 24,
    TC_SendAllJobs = 25,
    TC_StartdShutdown = 27,
    TC_XEvent = 28,
    TC_ZreEvent = 29,
    TC_GetJobid = 30,
    TC_QueryJobs = 31,
    TC_QueryMachines = 32,
    TC_JobArrived = 34,
    TC_ModifyJob = 35,
    TC_ProtocolReset = 36,
    TC_Prio = 38,
    TC_Remove = 39,
    TC_Hold = 40,
    TC_OrderUser = 41,
    TC_OrderJob = 42,
    TC_DrainSchedd = 45,
    TC_ResumeSchedd = 46,
    TC_FlushSchedd = 47,
    TC_SuspendStartd = 48,
    TC_GetHistory = 49,
    TC_VerifyStartdCmd = 50,
    TC_RequestSchedType = 51,
    TC_KillJob = 53,
    TC_VerifyJob = 55,
    TC_VacateJob = 56,
    TC_CopyOutputFilesCmd = 58,
    TC_SendExecutable = 59,
    TC_AcctUpdate = 60,
    TC_AcctEventStartd = 61,
    TC_JobStatus = 63,
    TC_InitiateExec = 64,
    TC_JobNotRun = 65,
    TC_CMtimeout = 66,
    TC_CMnotify = 67,
    TC_CMheartbeat = 68,
    TC_CMrequest = 69,
    TC_CMretiring = 70,
    TC_Control = 71,
    TC_JobCheck = 72,
    TC_Ping = 75,
    TC_PassOpenSocketStartd = 76,
    TC_JobLimit = 78,
    TC_SendContextCmd = 80,
    TC_SendCredentials = 81,
    TC_DaemonInfo = 82,
    TC_Start = 84,
    TC_DrainClass = 85,
    TC_ResumeClass = 86,
    TC_StarterFailure = 87,
    TC_SendJobStep = 88,
    TC_CompleteJob = 89,
    TC_StepLimitCmd = 90,
    TC_SwitchTableFailureCmd = 92,
    TC_CkptUpdate = 93,
    TC_CkptOrder = 94,
    TC_PreemptJob = 95,
    TC_JobResume = 96,
    TC_QueryRxgStatCmd = 97,
    TC_PreemptedJob = 98,
    TC_ResumedJob = 99,
    TC_QueryMatrix = 100,
    TC_HierarchicalFailure = 102,
    TC_HierarchicalMessage = 103,
    TC_DeliverGangSchedulingMatrixCmd = 104,
    TC_DeliverGangSchedulingMatrixListCmd = 105,
    TC_CancelGangSchedulingMatrixCmd = 106,
    TC_CannotSendGangSchedulingMatrixCmd = 107,
    TC_RequestMatrixCmd = 108,
    TC_SendGangSchedulingMatrixCmd = 109,
    TC_ReadMatrix = 110,
    TC_ControlLogging = 111,
    TC_ControlSavelog = 112,
    TC_ControlAccounting = 113,
    TC_StartingJob = 114,
    TC_SendJobObject = 115,
    TC_MasterTaskStartedCmd = 116,
    TC_UserTasksTerminatedTx = 117,
    TC_EnableNegotiatorQueue = 118,
    TC_QueryClasses = 119,
    TC_SendAllAdapters = 120,
    TC_DisableSavelog = 121,
    TC_TaskInstancePidsUpdateCmd = 122,
    TC_MakeReservation = 123,
    TC_ChangeReservation = 124,
    TC_RemoveReservation = 125,
    TC_JobBind = 126,
    TC_QueryReservations = 127,
    TC_JobStepCmd = 128,
    TC_AvailableStarterCmd = 129,
    TC_SpawnParallelTaskManager = 130,
    TC_SendAllReservationsCmd = 131,
    TC_ReservationSync = 132,
    TC_JobTerminate = 133,
    TC_RunScheduler = 134,
    TC_RemoteCmd = 135,
    TC_RemoteReturnCmd = 136,
    TC_RemoteJobCmd = 137,
    TC_ForwardRemoteJobCmd = 138,
    TC_RemoteMailCmd = 139,
    TC_QueryMClusterCmd = 141,
    TC_ScheddRemoteCmd = 142,
    TC_MoveJob = 143,
    TC_RemoveMovedJobCmd = 144,
    TC_ControlReservationAccounting = 145,
    TC_RemoteCkptUpdate = 146,
    TC_QueryJobSchedd = 147,
    TC_RemoveDuplicateRemoteJobCmd = 148,
    TC_ForwardMailCmd = 149,
};

// True for a code that some program sends or receives; false for the codes
// the system leaves unused and for codes outside 0..149.
bool trans_code_used(int code);

// The name program `p` stores for `code` in its command table, or null when
// `p` does not receive the code (or the code is unused).
const char* trans_code_name(int code, Program p);

// The name of a code for log lines whatever the program: the first name the
// table gives, "EOT" for 0, or "Unknown" for an unused or invalid code.
const char* trans_code_label(int code);

// Whether program `p` handles `code` (has a command-table entry for it).
bool trans_code_received_by(int code, Program p);

// What a transaction of this code carries, one short line.
const char* trans_code_carries(int code);

}  // namespace wq
