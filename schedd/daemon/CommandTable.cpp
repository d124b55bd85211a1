// The inbound command table of the schedule daemon: the 53 codes it accepts,
// each with who may send it; the names come from the shared code table.
// The framework refuses a sender the row's role does not admit before any
// handler runs.
//
// Roles: the commands' requests come from users (handlers that need an
// administrator or the owner check that themselves); everything the
// central manager sends (its orders and its notices: 2, 65, 118, 124 to
// 126) from the machine that is the central manager now, the first
// configured one or the alternate the master named since (67); the
// control orders from the master of this machine; the starters' and start
// daemons' requests about a step from daemons, whose handlers confirm the
// step's machines; what other clusters' schedule daemons relay from
// daemons; a command another cluster relays (142) and the return data of
// one this cluster relayed (136) from another cluster's schedule daemon
// over TLS only. RemoteJob comes from another cluster's outbound schedule
// daemon over TLS (the secure port's handshake proved its cluster's key):
// its handler asks who the peer is (the multicluster peer seam) before it
// reads anything.
#include <cstddef>

#include "checkpoints/CkptTransactions.h"
#include "core/KxDaemon.h"
#include "fwork/NetProcess.h"
#include "intake/ArrivalTransactions.h"
#include "life/CompleteJob.h"
#include "life/OutputReturn.h"
#include "log/Debug.h"
#include "multicluster/MoveJob.h"
#include "multicluster/Multicluster.h"
#include "multicluster/RemoteCmd.h"
#include "multicluster/RemoteMail.h"
#include "net/TransactionCodes.h"
#include "requests/ControlTransactions.h"
#include "requests/InfoRequests.h"
#include "requests/JobQueries.h"
#include "requests/ModifyJob.h"
#include "reservations/ReservationTransactions.h"
#include "reservations/SendAllReservations.h"
#include "traffic/CmOrders.h"
#include "traffic/JobStartTransactions.h"
#include "traffic/PreemptResume.h"
#include "traffic/Resync.h"
#include "traffic/StartdReports.h"
#include "traffic/StarterRequests.h"
#include "traffic/StatusUpdateTransaction.h"
#include "trans/BodiesProtocol.h"
#include "trans/CommandDriver.h"
#include "xdr/WqStream.h"

namespace {

using wq::SenderRole;

constexpr SenderRole kUser = SenderRole::User;
constexpr SenderRole kDaemon = SenderRole::Daemon;
constexpr SenderRole kCm = SenderRole::CentralManager;
constexpr SenderRole kMaster = SenderRole::LocalMaster;
constexpr SenderRole kStep = SenderRole::StepDaemon;
constexpr SenderRole kPeer = SenderRole::PeerCluster;

const CommandRow kCommands[] = {
    {wq::TC_MachineFailure, kCm, &CommandDriver<MachineFailureInboundTransaction>::run},
    {wq::TC_JobStart, kCm, &CommandDriver<JobStartInboundTransaction>::run},
    {wq::TC_JobFlags, kCm, &CommandDriver<JobFlagsInboundTransaction>::run},
    {wq::TC_JobPrio, kCm, &CommandDriver<JobPrioInboundTransaction>::run},
    {wq::TC_JobRemove, kCm, &CommandDriver<JobRemoveInboundTransaction>::run},
    {wq::TC_SendAllJobs, kCm, &CommandDriver<SendAllJobsInboundTransaction>::run},
    {wq::TC_GetJobid, kUser, &CommandDriver<GetJobidInboundTransaction>::run},
    {wq::TC_QueryJobs, kUser, &CommandDriver<QueryInboundTransaction>::run},
    {wq::TC_JobArrived, kUser, &CommandDriver<JobArrivedInboundTransaction>::run},
    {wq::TC_ProtocolReset, kMaster, &CommandDriver<InProtocolResetCommand>::run},
    {wq::TC_DrainSchedd, kMaster, &CommandDriver<DrainInboundTransaction>::run},
    {wq::TC_ResumeSchedd, kMaster, &CommandDriver<ResumeInboundTransaction>::run},
    {wq::TC_FlushSchedd, kMaster, &CommandDriver<FlushInboundTransaction>::run},
    {wq::TC_CopyOutputFilesCmd, kPeer, &CommandDriver<CopyOutputFilesInboundTx>::run},
    {wq::TC_JobStatus, kStep, &CommandDriver<StatusUpdateInboundTransaction>::run},
    {wq::TC_JobNotRun, kCm, &CommandDriver<JobNotrunInboundTransaction>::run},
    {wq::TC_CMnotify, kMaster, &CommandDriver<CMnotifyInboundTransaction>::run},
    {wq::TC_Control, kUser, &CommandDriver<ControlInboundTransaction>::run},
    {wq::TC_CkptUpdate, kStep, &CommandDriver<ScheddCkptUpdateInboundTransaction>::run},
    {wq::TC_CkptOrder, kUser, &CommandDriver<ScheddCkptOrderInboundTransaction>::run},
    {wq::TC_ControlAccounting, kMaster, &CommandDriver<ControlAccountingCommand>::run},
    {wq::TC_ModifyJob, kCm, &CommandDriver<JobModifyInboundTransaction>::run},
    {wq::TC_GetHistory, kUser, &CommandDriver<GetHistoryInboundTransaction>::run},
    {wq::TC_SendExecutable, kStep, &CommandDriver<SendExecutableInboundTransaction>::run},
    {wq::TC_AcctUpdate, kStep, &CommandDriver<AcctUpdateInboundTransaction>::run},
    {wq::TC_JobCheck, kUser, &CommandDriver<JobCheckInboundTransaction>::run},
    {wq::TC_SendCredentials, kStep, &CommandDriver<SendCredentialsInboundTransaction>::run},
    {wq::TC_DaemonInfo, kUser, &CommandDriver<DaemonInfoInboundTransaction>::run},
    {wq::TC_SendJobStep, kStep, &CommandDriver<SendJobStepInboundTransaction>::run},
    {wq::TC_CompleteJob, kUser, &CommandDriver<CompleteJobInboundTransaction>::run},
    {wq::TC_PreemptJob, kCm, &CommandDriver<JobPreemptInboundTransaction>::run},
    {wq::TC_JobResume, kCm, &CommandDriver<JobResumeInboundTransaction>::run},
    {wq::TC_SendJobObject, kStep, &CommandDriver<SendJobObjectInboundTransaction>::run},
    {wq::TC_EnableNegotiatorQueue, kCm, &CommandDriver<EnableNegotiatorQueueInboundTransaction>::run},
    {wq::TC_MakeReservation, kUser, &CommandDriver<MakeReservationInboundTransaction>::run},
    {wq::TC_ChangeReservation, kCm, &CommandDriver<ChangeReservationInboundTransaction>::run},
    {wq::TC_RemoveReservation, kCm, &CommandDriver<RemoveReservationInboundTransaction>::run},
    {wq::TC_JobBind, kCm, &CommandDriver<JobBindInboundTransaction>::run},
    {wq::TC_SendAllReservationsCmd, kCm, &CommandDriver<SendAllReservationsInboundTransaction>::run},
    {wq::TC_JobTerminate, kCm, &CommandDriver<JobTerminateInboundTransaction>::run},
    {wq::TC_RemoteCmd, kUser, &CommandDriver<RemoteCmdInboundTransaction>::run},
    {wq::TC_RemoteReturnCmd, kPeer, &CommandDriver<RemoteReturnInboundTransaction>::run},
    {wq::TC_RemoteJobCmd, kPeer, &CommandDriver<RemoteJobInboundTransaction>::run},
    {wq::TC_ForwardRemoteJobCmd, kDaemon, &CommandDriver<ForwardRemoteJobInboundTransaction>::run},
    {wq::TC_RemoteMailCmd, kPeer, &CommandDriver<RemoteMailInboundTransaction>::run},
    {wq::TC_QueryMClusterCmd, kUser, &CommandDriver<QueryMClusterInboundTransaction>::run},
    {wq::TC_ScheddRemoteCmd, kPeer, &CommandDriver<ScheddRemoteCmdInboundTransaction>::run},
    {wq::TC_MoveJob, kCm, &CommandDriver<MoveJobInboundTransaction>::run},
    {wq::TC_RemoveMovedJobCmd, kDaemon, &CommandDriver<RemoveMovedJobInboundTransaction>::run},
    {wq::TC_ControlReservationAccounting, kMaster, &CommandDriver<ControlReservationAccountingCommand>::run},
    {wq::TC_RemoteCkptUpdate, kDaemon, &CommandDriver<ScheddRemoteCkptUpdateInboundTransaction>::run},
    {wq::TC_RemoveDuplicateRemoteJobCmd, kCm, &CommandDriver<RemoveDuplicateRemoteJobInboundTransaction>::run},
    {wq::TC_ForwardMailCmd, kDaemon, &CommandDriver<ForwardMailInboundTransaction>::run},
};
static_assert(std::size(kCommands) == 53, "the schedule daemon accepts 53 codes");

}  // namespace

void KxDaemon::registerCommands() {
    initCommandTable();
    CommandTable* table = commandTable();
    if (!table) {
        dprintfx(D_ALWAYS, "%s: No command table to fill.\n", __PRETTY_FUNCTION__);
        return;
    }
    table->addRows(kCommands, std::size(kCommands), __PRETTY_FUNCTION__);
}
