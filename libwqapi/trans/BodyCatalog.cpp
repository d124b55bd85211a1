// The catalogue of every transaction body that exists: the test peer makes
// bodies by code or name from it, and the body tests walk it so that no
// body goes without golden bytes.
#include <cstring>

#include "net/TransactionCodes.h"
#include "trans/BodiesClassQuery.h"
#include "trans/BodiesCmAdmin.h"
#include "trans/BodiesCmMonitor.h"
#include "trans/BodiesCmOrders.h"
#include "trans/BodiesGang.h"
#include "trans/BodiesMaster.h"
#include "trans/BodiesModify.h"
#include "trans/BodiesMoveJob.h"
#include "trans/BodiesPreempt.h"
#include "trans/BodiesProtocol.h"
#include "trans/BodiesQuery.h"
#include "trans/BodiesRelay.h"
#include "trans/BodiesRemoteMail.h"
#include "trans/BodiesReservation.h"
#include "trans/BodiesSchedd.h"
#include "trans/BodiesStartd.h"
#include "trans/BodiesStarter.h"
#include "trans/BodiesStarterChild.h"
#include "trans/BodiesStatus.h"
#include "trans/BodiesStepData.h"
#include "trans/BodiesUserCommand.h"
#include "trans/ReturnData.h"
#include "trans/TransBody.h"

namespace wq {

namespace {

// Makes empty transaction bodies from one static table, whose rows pair a transaction code and an
// optional name with a maker function. A caller looks a row up by code or by name, and the row's
// maker is then called with the row's code. Both lookups scan from the top and take the first
// match, so row order matters: a code's default body must come before its named variants, and a
// variant needs a name of its own to be reachable. The makers share one signature so that they fit
// the same column; plain ignores the code, the others hand it to a body class that serves several
// codes.
template <class B>
std::unique_ptr<TransBody> plain(int) {
    return std::make_unique<B>();
}

// One class serves both mail rows, TC_RemoteMailCmd and TC_ForwardMailCmd; the code passed in is
// what distinguishes the two bodies.
std::unique_ptr<TransBody> mail(int code) {
    return std::make_unique<MailBody>(code);
}

std::unique_ptr<TransBody> empty(int code) {
    return std::make_unique<EmptyBody>(code);
}

// Serves TC_DaemonInfo as well as query codes, since that request carries the same query
// parameters. TC_QueryMatrix and TC_QueryMClusterCmd do not come through here: the first has its
// own body, the second is an empty one.
std::unique_ptr<TransBody> query(int code) {
    return std::make_unique<QueryRequestBody>(code);
}

// Shared by the step event codes, from TC_JobRemoved to TC_StartingJob. TC_JobNotRun is both a
// report, made here, and an order, which has its own row named JobNotRunOrder.
std::unique_ptr<TransBody> report(int code) {
    return std::make_unique<StepReportBody>(code);
}

std::unique_ptr<TransBody> relay(int code) {
    return std::make_unique<RemoteCmdBody>(code);
}

// A row may use this maker only if user_command_parms_kind knows its code; for another code the
// body would still be made, but its route would return false.
std::unique_ptr<TransBody> user_command(int code) {
    return std::make_unique<UserCommandBody>(code);
}

// For TC_JobCheck this is the default body. For TC_CompleteJob it is reached only by the name
// ApiCompleteJob, because the step_id row for that code stands earlier.
std::unique_ptr<TransBody> job_time(int code) {
    return std::make_unique<JobTimeBody>(code);
}

// StepIdBody routes the same single step item whatever the code, so a further order that carries
// just a step identifier needs only a new table row here.
std::unique_ptr<TransBody> step_id(int code) {
    return std::make_unique<StepIdBody>(code);
}

// The rows with this maker are all named. For TC_Ping the row is the only one, so the code finds
// it too; the other codes, TC_InitiateExec for instance, have an earlier row and give a
// StarterOrderBody only by name.
std::unique_ptr<TransBody> starter_order(int code) {
    return std::make_unique<StarterOrderBody>(code);
}

// Unlike the starter orders, these are mostly the default for their code; only StarterSendJobStep
// must be asked for by name, as TC_SendJobStep alone gives a StepIdBody.
std::unique_ptr<TransBody> starter_step(int code) {
    return std::make_unique<StarterStepBody>(code);
}

std::unique_ptr<TransBody> job_new(int code) {
    return std::make_unique<JobNewBody>(code);
}

std::unique_ptr<TransBody> control(int code) {
    return std::make_unique<ControlBody>(code);
}

std::unique_ptr<TransBody> control_switch(int code) {
    return std::make_unique<ControlSwitchBody>(code);
}

std::unique_ptr<TransBody> gang_cancel(int code) {
    return std::make_unique<GangMatrixCancelBody>(code);
}

// Used for the list delivery and for TC_SendGangSchedulingMatrixCmd; the delivery of a single
// matrix has a GangMatrixBody instead.
std::unique_ptr<TransBody> gang_list(int code) {
    return std::make_unique<GangMatrixListBody>(code);
}

// The same class also backs the StarterJob answer, there built by plain without an argument. The
// true passed here is what sets the TC_JobStepCmd form apart, so this row cannot use plain.
std::unique_ptr<TransBody> starter_job_step(int) {
    return std::make_unique<StarterJobBody>(true);
}

// Columns are the code, the name (null to use the code's shared label) and the maker. Rows with
// code -1 are answers, which have no transaction code and are found by name alone. Take
// TC_SendJobStep: by code it yields a StepIdBody, while StarterSendJobStep and StarterSendJob pick
// its two later rows. Moving a named row above the default one would change what make_body returns
// for the bare code.
const BodyKind kKinds[] = {
    {TC_MachineFailure, nullptr, &plain<MachineDownBody>},
    {TC_JobStart, nullptr, &plain<JobStartBody>},
    {TC_JobStart, "StartdJobStart", &plain<StartdJobStartBody>},
    {TC_JobNew, nullptr, &job_new},
    {TC_JobUpdate, nullptr, &job_new},
    {TC_JobRemoved, nullptr, &report},
    {TC_JobStarted, nullptr, &report},
    {TC_JobCompleted, nullptr, &report},
    {TC_JobRejected, nullptr, &report},
    {TC_JobVacated, nullptr, &report},
    {TC_GetActiveScheddsCmd, nullptr, &empty},
    {TC_GetScheddListTx, nullptr, &empty},
    {TC_QueryClusters, nullptr, &query},
    {TC_ScheddInfo, nullptr, &plain<ScheddInfoBody>},
    {TC_StartdInfo, nullptr, &plain<StartdInfoBody>},
    {TC_CleanMachCmd, nullptr, &plain<CleanMachBody>},
    {TC_ScheddReset, nullptr, &empty},
    {TC_ScheddInfoCmd, "ScheddInfoRecord", &plain<ScheddInfoRecordBody>},
    {TC_ScheddShutdown, nullptr, &empty},
    {TC_StartdShutdown, nullptr, &empty},
    {TC_XEvent, nullptr, &empty},
    {TC_GetJobid, nullptr, &empty},
    {TC_QueryJobs, nullptr, &query},
    {TC_QueryMachines, nullptr, &query},
    {TC_QueryClasses, nullptr, &query},
    {TC_QueryMatrix, nullptr, &plain<QueryMatrixRequestBody>},
    {TC_JobArrived, nullptr, &plain<JobArrivedBody>},
    // RemoteJob: the job, from another cluster's outbound schedule daemon.
    {TC_RemoteJobCmd, nullptr, &plain<RemoteJobBody>},
    {TC_ForwardRemoteJobCmd, nullptr, &plain<ForwardRemoteJobBody>},
    {TC_CopyOutputFilesCmd, nullptr, &plain<CopyOutputFilesBody>},
    {TC_Hold, nullptr, &plain<HoldBody>},
    {TC_DrainSchedd, nullptr, &empty},
    {TC_ResumeSchedd, nullptr, &empty},
    {TC_FlushSchedd, nullptr, &empty},
    {TC_SuspendStartd, nullptr, &empty},
    {TC_VerifyStartdCmd, nullptr, &empty},
    {TC_JobStatus, nullptr, &plain<JobStatusBody>},
    {TC_JobNotRun, nullptr, &report},
    {TC_CMtimeout, nullptr, &plain<CMtimeoutBody>},
    {TC_CMnotify, nullptr, &plain<CMnotifyBody>},
    {TC_CMheartbeat, nullptr, &empty},
    {TC_CMrequest, nullptr, &empty},
    {TC_CMretiring, nullptr, &empty},
    {TC_Control, nullptr, &control},
    {TC_RequestSchedType, nullptr, &empty},
    {TC_AcctEventStartd, nullptr, &control},
    {TC_DrainClass, nullptr, &control},
    {TC_ResumeClass, nullptr, &control},
    {TC_QueryRxgStatCmd, nullptr, &query},
    {TC_ControlAccounting, nullptr, &control_switch},
    {TC_SendAllAdapters, nullptr, &plain<SendAllAdaptersBody>},
    {TC_DisableSavelog, nullptr, &empty},
    {TC_ReservationSync, nullptr, &plain<ReservationSyncItem>},
    {TC_QueryMClusterCmd, nullptr, &empty},
    {TC_ControlReservationAccounting, nullptr, &control_switch},
    {TC_SendContextCmd, nullptr, &empty},
    {TC_StepLimitCmd, nullptr, &plain<StepLimitBody>},
    {TC_PreemptJob, nullptr, &plain<PreemptJobBody>},
    {TC_PreemptedJob, nullptr, &report},
    {TC_ResumedJob, nullptr, &report},
    {TC_StartingJob, nullptr, &report},
    {TC_JobTerminate, nullptr, &plain<JobTerminateBody>},
    {TC_QueryJobSchedd, nullptr, &query},
    {TC_Prio, nullptr, &user_command},
    {TC_Remove, nullptr, &user_command},
    {TC_OrderUser, nullptr, &user_command},
    {TC_OrderJob, nullptr, &user_command},
    {TC_Start, nullptr, &user_command},
    {TC_CkptOrder, nullptr, &user_command},
    {TC_RmStartdFilesTx, nullptr, &step_id},
    {TC_ZreEvent, "ZreEvent", &plain<ZreEventBody>},
    {TC_ModifyJob, nullptr, &plain<JobModifyBody>},
    {TC_ModifyJob, "ExtendWallClock", &plain<ExtendWallClockBody>},
    {TC_GetHistory, nullptr, &plain<GetHistoryBody>},
    {TC_KillJob, nullptr, &step_id},
    {TC_VerifyJob, nullptr, &plain<VerifyJobBody>},
    {TC_VacateJob, nullptr, &step_id},
    {TC_SendExecutable, nullptr, &step_id},
    {TC_AcctUpdate, nullptr, &plain<AcctUpdateBody>},
    {TC_InitiateExec, nullptr, &step_id},
    {TC_JobCheck, nullptr, &job_time},
    {TC_SendCredentials, nullptr, &step_id},
    {TC_DaemonInfo, nullptr, &query},
    {TC_SendJobStep, nullptr, &step_id},
    {TC_CompleteJob, nullptr, &step_id},
    {TC_CompleteJob, "ApiCompleteJob", &job_time},
    {TC_PreemptJob, "StartdPreempt", &plain<StartdPreemptBody>},
    {TC_JobResume, nullptr, &step_id},
    {TC_SendJobObject, nullptr, &step_id},
    {TC_JobFlags, nullptr, &plain<JobFlagsBody>},
    {TC_JobPrio, nullptr, &plain<JobPrioBody>},
    {TC_JobRemove, nullptr, &plain<JobRemoveBody>},
    {TC_SendAllJobs, nullptr, &empty},
    {TC_JobNotRun, "JobNotRunOrder", &plain<JobNotRunOrderBody>},
    {TC_RequestMatrixCmd, nullptr, &empty},
    {TC_EnableNegotiatorQueue, nullptr, &empty},
    {TC_ChangeReservation, nullptr, &plain<ChangeReservationBody>},
    {TC_ChangeReservation, "ChangeReservationRequest", &plain<ChangeReservationRequestBody>},
    {TC_RemoveReservation, nullptr, &plain<RemoveReservationBody>},
    {TC_RemoveReservation, "RemoveReservationRequest", &plain<RemoveReservationRequestBody>},
    {TC_MakeReservation, "MakeReservationRequest", &plain<MakeReservationRequestBody>},
    {TC_JobBind, nullptr, &plain<JobBindBody>},
    {TC_JobBind, "JobBindRequest", &plain<JobBindRequestBody>},
    {TC_QueryReservations, nullptr, &query},
    {TC_RemoveDuplicateRemoteJobCmd, nullptr, &plain<RemoveDuplicateRemoteJobBody>},
    // the central manager's administration requests
    {TC_RunScheduler, nullptr, &plain<RunSchedulerBody>},
    {TC_CkptUpdate, nullptr, &plain<CkptUpdateBody>},
    // a checkpoint result on its way back to another cluster's command
    {TC_RemoteCkptUpdate, nullptr, &plain<RemoteCkptUpdateBody>},
    {TC_SendAllReservationsCmd, nullptr, &empty},
    // the protocol reset
    {TC_ProtocolReset, nullptr, &plain<ProtocolResetBody>},
    // between a start daemon and its starters
    {TC_JobStatus, "StarterStatus", &plain<StarterStatusBody>},
    {TC_InitiateExec, "StarterInitiateExec", &starter_order},
    {TC_Ping, "StarterPing", &starter_order},
    {TC_PassOpenSocketStartd, nullptr, &starter_step},
    {TC_JobLimit, nullptr, &plain<JobLimitBody>},
    {TC_SendJobStep, "StarterSendJobStep", &starter_step},
    {TC_SendJobStep, "StarterSendJob", &starter_order},
    {TC_CompleteJob, "StarterCompleteJob", &starter_order},
    {TC_SwitchTableFailureCmd, nullptr, &plain<SwitchTableFailureBody>},
    {TC_PreemptJob, "StarterPreempt", &starter_order},
    {TC_JobResume, "StarterResume", &starter_order},
    {TC_MasterTaskStartedCmd, nullptr, &plain<MasterTaskStartedBody>},
    {TC_UserTasksTerminatedTx, nullptr, &starter_step},
    {TC_JobStepCmd, nullptr, &starter_job_step},
    {TC_AvailableStarterCmd, nullptr, &plain<AvailableStarterBody>},
    {TC_SpawnParallelTaskManager, nullptr, &starter_step},
    {TC_StarterFailure, nullptr, &plain<StarterFailureBody>},
    {TC_TaskInstancePidsUpdateCmd, nullptr, &plain<TaskPidsBody>},
    // answers
    {-1, "Ack", &plain<AckBody>},
    {-1, "GetJobidAnswer", &plain<GetJobidAnswer>},
    {-1, "JcfFlag", &plain<JcfFlagBody>},
    {-1, "QueryAnswer", &plain<QueryAnswerBody>},
    {-1, "ClassSlotsAnswer", &plain<ClassSlotsAnswer>},
    {-1, "QueryReservationsCount", &plain<ReservationCountBody>},
    {-1, "QueryReservationsItem", &plain<ReservationItemBody>},
    {-1, "MakeReservationNumber", &plain<ReservationNumberBody>},
    {-1, "StepJob", &plain<StepJobBody>},
    {-1, "Credentials", &plain<CredentialsBody>},
    {-1, "PerfData", &plain<PerfDataBody>},
    {-1, "SendAllJobsAnswer", &plain<SendAllJobsAnswer>},
    {-1, "StarterJob", &plain<StarterJobBody>},
    // the central manager's modify answers
    {-1, "ModifyRefusal", &plain<ModifyRefusalBody>},
    {-1, "SchedulerTypeAnswer", &plain<SchedulerTypeAnswer>},
    {-1, "ScheddListAnswer", &plain<ScheddListAnswer>},
    // the start daemon's purge order and performance data
    {TC_PurgeJobCmd, nullptr, &plain<PurgeJobBody>},
    {-1, "StartdPerfData", &plain<StartdPerfDataBody>},
    // the move request of a job to another cluster
    {TC_MoveJob, nullptr, &plain<MoveJobBody>},
    {TC_RemoveMovedJobCmd, nullptr, &plain<RemoveMovedJobBody>},
    // mail between clusters
    {TC_RemoteMailCmd, nullptr, &mail},
    {TC_ForwardMailCmd, nullptr, &mail},
    // commands for another cluster and their return data
    {TC_RemoteCmd, nullptr, &relay},
    {TC_ScheddRemoteCmd, nullptr, &relay},
    {TC_RemoteReturnCmd, nullptr, &plain<ReturnDataBody>},
    // the gang matrices and the forwarded messages between masters
    {TC_DeliverGangSchedulingMatrixCmd, nullptr, &plain<GangMatrixBody>},
    {TC_DeliverGangSchedulingMatrixListCmd, nullptr, &gang_list},
    {TC_SendGangSchedulingMatrixCmd, nullptr, &gang_list},
    {TC_CancelGangSchedulingMatrixCmd, nullptr, &gang_cancel},
    {TC_CannotSendGangSchedulingMatrixCmd, nullptr, &gang_cancel},
    {TC_HierarchicalMessage, nullptr, &plain<HierarchicalMessageBody>},
    {TC_HierarchicalFailure, nullptr, &plain<HierarchicalFailureBody>},
};

}  // namespace

// An explicit name wins over the code's label. This keeps rows of one code apart, and gives the
// answer rows a name although -1 is no transaction code.
const char* BodyKind::name() const {
    return answer ? answer : trans_code_label(code);
}

// Hands out the static table itself, so the pointer stays valid and the caller must not free it. A
// null count is accepted, but the table has no end marker, so a caller that walks it needs the
// count.
const BodyKind* body_kinds(int* count) {
    // Computed from the array, so an added row is counted without further change.
    if (count) *count = static_cast<int>(sizeof kKinds / sizeof kKinds[0]);
    return kKinds;
}

// Returns the default body of a code, or null when no row has it. Named variants that share the
// code with an earlier row cannot be had this way.
std::unique_ptr<TransBody> make_body(int code) {
    // Without this test, -1 would match the first answer row and wrongly produce an Ack.
    if (code < 0) return nullptr;
    for (const BodyKind& k : kKinds)
        if (k.code == code) return k.make(code);
    return nullptr;
}

// Reaches every kind of row, answers and variants included, by exact, case-sensitive name. The
// code is reported because a name such as StartdPreempt does not show that it travels as
// TC_PreemptJob.
std::unique_ptr<TransBody> make_body(const char* name, int* code) {
    if (!name) return nullptr;
    for (const BodyKind& k : kKinds) {
        if (std::strcmp(k.name(), name) != 0) continue;
        // Set only on a match: -1 for an answer, and left untouched when the name is unknown, so
        // callers should test the returned pointer first.
        if (code) *code = k.code;
        return k.make(k.code);
    }
    return nullptr;
}

}  // namespace wq
