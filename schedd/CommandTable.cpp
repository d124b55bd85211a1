// The inbound command table of the schedule daemon: the 52 codes it accepts,
// each with who may send it; the names come from the shared code table.
// The framework refuses a sender the row's role does not admit before any
// handler runs. Codes whose handlers are not built yet run a placeholder
// that logs the code and skips its record.
//
// Roles: the commands' requests come from users (handlers that need an
// administrator or the owner check that themselves); everything the
// central manager sends (its orders and its notices: 2, 65, 118, 124 to
// 126) from the machine that is the central manager now, the first
// configured one or the alternate the master named since (67); the
// control orders from the master of this machine; the starters' and start
// daemons' requests about a step from daemons, whose handlers confirm the
// step's machines; what other clusters' schedule daemons relay from
// daemons.
#include <cstddef>

#include "ArrivalTransactions.h"
#include "ControlTransactions.h"
#include "JobStartTransactions.h"
#include "KxDaemon.h"
#include "Resync.h"
#include "fwork/CommandDriver.h"
#include "fwork/NetProcess.h"
#include "util/Debug.h"
#include "util/TransactionCodes.h"
#include "util/WqStream.h"

namespace {

using wq::SenderRole;

constexpr SenderRole kUser = SenderRole::User;
constexpr SenderRole kDaemon = SenderRole::Daemon;
constexpr SenderRole kCm = SenderRole::CentralManager;
constexpr SenderRole kMaster = SenderRole::LocalMaster;
constexpr SenderRole kStep = SenderRole::StepDaemon;

template <int Code>
constexpr CommandRow pending(SenderRole role) {
    return pendingCommandRow<Code>(role);
}

const CommandRow kCommands[] = {
    pending<wq::TC_MachineFailure>(kCm),
    {wq::TC_JobStart, kCm, &CommandDriver<JobStartInboundTransaction>::run},
    pending<wq::TC_JobFlags>(kCm),
    pending<wq::TC_JobPrio>(kCm),
    pending<wq::TC_JobRemove>(kCm),
    {wq::TC_SendAllJobs, kCm, &CommandDriver<SendAllJobsInboundTransaction>::run},
    {wq::TC_GetJobid, kUser, &CommandDriver<GetJobidInboundTransaction>::run},
    pending<wq::TC_QueryJobs>(kUser),
    {wq::TC_JobArrived, kUser, &CommandDriver<JobArrivedInboundTransaction>::run},
    pending<wq::TC_ModifyJob>(kCm),
    pending<wq::TC_DrainSchedd>(kMaster),
    pending<wq::TC_ResumeSchedd>(kMaster),
    pending<wq::TC_FlushSchedd>(kMaster),
    pending<wq::TC_GetHistory>(kUser),
    pending<wq::TC_CopyOutputFilesCmd>(kDaemon),
    pending<wq::TC_SendExecutable>(kStep),
    pending<wq::TC_AcctUpdate>(kStep),
    pending<wq::TC_JobStatus>(kStep),
    pending<wq::TC_JobNotRun>(kCm),
    {wq::TC_CMnotify, kMaster, &CommandDriver<CMnotifyInboundTransaction>::run},
    pending<wq::TC_Control>(kUser),
    pending<wq::TC_JobCheck>(kUser),
    pending<wq::TC_SendCredentials>(kStep),
    pending<wq::TC_DaemonInfo>(kUser),
    pending<wq::TC_SendJobStep>(kStep),
    pending<wq::TC_CompleteJob>(kUser),
    pending<wq::TC_CkptUpdate>(kStep),
    pending<wq::TC_CkptOrder>(kUser),
    pending<wq::TC_PreemptJob>(kCm),
    pending<wq::TC_JobResume>(kCm),
    pending<wq::TC_ControlAccounting>(kMaster),
    pending<wq::TC_SendJobObject>(kStep),
    {wq::TC_EnableNegotiatorQueue, kCm, &CommandDriver<EnableNegotiatorQueueInboundTransaction>::run},
    pending<wq::TC_MakeReservation>(kUser),
    pending<wq::TC_ChangeReservation>(kCm),
    pending<wq::TC_RemoveReservation>(kCm),
    pending<wq::TC_JobBind>(kCm),
    pending<wq::TC_SendAllReservationsCmd>(kCm),
    pending<wq::TC_JobTerminate>(kCm),
    pending<wq::TC_RemoteCmd>(kUser),
    pending<wq::TC_RemoteReturnCmd>(kDaemon),
    pending<wq::TC_RemoteJobCmd>(kDaemon),
    pending<wq::TC_ForwardRemoteJobCmd>(kDaemon),
    pending<wq::TC_RemoteMailCmd>(kDaemon),
    pending<wq::TC_QueryMClusterCmd>(kUser),
    pending<wq::TC_ScheddRemoteCmd>(kDaemon),
    pending<wq::TC_MoveJob>(kCm),
    pending<wq::TC_RemoveMovedJobCmd>(kDaemon),
    pending<wq::TC_ControlReservationAccounting>(kMaster),
    pending<wq::TC_RemoteCkptUpdate>(kDaemon),
    pending<wq::TC_RemoveDuplicateRemoteJobCmd>(kCm),
    pending<wq::TC_ForwardMailCmd>(kDaemon),
};
static_assert(std::size(kCommands) == 52, "the schedule daemon accepts 52 codes");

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
