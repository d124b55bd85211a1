// The inbound command table of the central manager: the 47 codes it
// accepts, each with who may send it; the names come from the shared code
// table. The framework refuses a sender the row's role does not admit
// before any handler runs.
//
// Roles: what the schedule daemons report about a step (8 to 13, 93, 98,
// 99, 114) comes from daemons, whose handlers confirm that the sender is
// the step's own schedule daemon (for 93 also one of its start daemons),
// and a schedule daemon's reservations (132), whose handler confirms that
// the sender runs a schedule daemon; new jobs (7), the schedule and start
// daemons' machine records and notices (19 to 24, 27, 120), their limits
// and matrix requests (90, 107, 108) and the reservation a schedule daemon
// makes for a job (123) from daemons; declaring machines down (21) from
// daemons too, since it ends the steps of every machine it names; the queries and requests of the
// commands from users (handlers that need an administrator or the owner
// check that themselves); the protocol reset (36) from the master of this
// machine.
#include <cstddef>

#include "core/Orders.h"
#include "core/Preempt.h"
#include "core/Reservations.h"
#include "core/ScheddReportTransactions.h"
#include "core/StepCommands.h"
#include "core/cm.h"
#include "log/Debug.h"
#include "net/TransactionCodes.h"
#include "orders/ExternalStart.h"
#include "orders/GangMatrixFailure.h"
#include "orders/RejectQueue.h"
#include "receive/MachineInfoTransactions.h"
#include "requests/ClassQueries.h"
#include "requests/DaemonInfo.h"
#include "requests/MatrixQuery.h"
#include "requests/ModifyJob.h"
#include "requests/MoveJob.h"
#include "requests/Queries.h"
#include "reservations/ReservationCommands.h"
#include "trans/BodiesProtocol.h"
#include "trans/CommandDriver.h"
#include "trans/TransAction.h"
#include "xdr/WqStream.h"

namespace {

using wq::SenderRole;

template <class Handler>
constexpr CommandRow handled(int code, SenderRole role) {
    return {code, role, &CommandDriver<Handler>::run};
}

// The machine records and notices of the start and schedule daemons.
CommandRow machine_info(int code) {
    return {code, SenderRole::Daemon, wq::machine_info_handler(code)};
}

constexpr SenderRole kUser = SenderRole::User;
constexpr SenderRole kDaemon = SenderRole::Daemon;
constexpr SenderRole kStep = SenderRole::StepDaemon;

const CommandRow kCommands[] = {
    handled<JobNewCommand>(wq::TC_JobNew, kDaemon),
    handled<JobRemovedCommand>(wq::TC_JobRemoved, kStep),
    handled<ScheddStepReport<wq::TC_JobStarted>>(wq::TC_JobStarted, kStep),
    handled<ScheddStepReport<wq::TC_JobCompleted>>(wq::TC_JobCompleted, kStep),
    handled<JobRejectedCommand>(wq::TC_JobRejected, kStep),
    handled<JobVacatedCommand>(wq::TC_JobVacated, kStep),
    handled<JobUpdateCommand>(wq::TC_JobUpdate, kStep),
    handled<GetActiveScheddsInboundTransaction>(wq::TC_GetActiveScheddsCmd, kUser),
    handled<QueryClusters>(wq::TC_QueryClusters, kUser),
    machine_info(wq::TC_ScheddInfo),
    machine_info(wq::TC_StartdInfo),
    handled<CleanMachCommand>(wq::TC_CleanMachCmd, kDaemon),
    machine_info(wq::TC_ScheddReset),
    machine_info(wq::TC_ScheddInfoCmd),
    machine_info(wq::TC_ScheddShutdown),
    machine_info(wq::TC_StartdShutdown),
    handled<QueryJobs>(wq::TC_QueryJobs, kUser),
    handled<QueryMachines>(wq::TC_QueryMachines, kUser),
    handled<ModifyJobInboundTransaction>(wq::TC_ModifyJob, kUser),
    handled<InProtocolResetCommand>(wq::TC_ProtocolReset, SenderRole::LocalMaster),
    handled<PrioCommand>(wq::TC_Prio, kUser),
    handled<RemoveCommand>(wq::TC_Remove, kUser),
    handled<HoldCommand>(wq::TC_Hold, kUser),
    handled<OrderUserCommand>(wq::TC_OrderUser, kUser),
    handled<OrderJobCommand>(wq::TC_OrderJob, kUser),
    handled<DaemonInfoInboundTransaction>(wq::TC_DaemonInfo, kUser),
    handled<StartCommand>(wq::TC_Start, kUser),
    handled<StepLimitInboundTransaction>(wq::TC_StepLimitCmd, kStep),
    handled<CmCkptUpdateInboundTransaction>(wq::TC_CkptUpdate, kStep),
    handled<PreemptJobInboundTransaction>(wq::TC_PreemptJob, kUser),
    handled<JobPreemptedInboundTransaction>(wq::TC_PreemptedJob, kStep),
    handled<JobResumedInboundTransaction>(wq::TC_ResumedJob, kStep),
    handled<QueryMatrixInboundTransaction>(wq::TC_QueryMatrix, kUser),
    {wq::TC_CannotSendGangSchedulingMatrixCmd, kDaemon, cmgang::matrix_failure_handler()},
    handled<RequestMatrixInboundTransaction>(wq::TC_RequestMatrixCmd, kDaemon),
    handled<ScheddStepReport<wq::TC_StartingJob>>(wq::TC_StartingJob, kStep),
    handled<QueryClassesInboundTransaction>(wq::TC_QueryClasses, kUser),
    machine_info(wq::TC_SendAllAdapters),
    handled<MakeReservationInboundTransaction>(wq::TC_MakeReservation, kDaemon),
    handled<ChangeReservationInboundTransaction>(wq::TC_ChangeReservation, kUser),
    handled<RemoveReservationInboundTransaction>(wq::TC_RemoveReservation, kUser),
    handled<JobBindInboundTransaction>(wq::TC_JobBind, kUser),
    handled<QueryReservationsInboundTransaction>(wq::TC_QueryReservations, kUser),
    handled<ReservationSyncInboundTransaction>(wq::TC_ReservationSync, kStep),
    handled<RunSchedulerInboundTransaction>(wq::TC_RunScheduler, kUser),
    handled<MoveJobInboundTransaction>(wq::TC_MoveJob, kUser),
    handled<QueryJobs>(wq::TC_QueryJobSchedd, kUser),
};
static_assert(std::size(kCommands) == 47, "the central manager accepts 47 codes");

}  // namespace

void cm::registerCommands() {
    initCommandTable();
    CommandTable* table = commandTable();
    if (!table) {
        dprintfx(D_ALWAYS, "%s: No command table to fill.\n", __PRETTY_FUNCTION__);
        return;
    }
    table->addRows(kCommands, std::size(kCommands), __PRETTY_FUNCTION__);
}
