// The inbound command table of the start daemon: the 41 codes it accepts,
// each with who may send it; the names come from the shared code table.
// The framework refuses a sender the row's role does not admit before any
// handler runs.
//
// Roles: the orders about a step (start, file removal, kill, verify,
// vacate, initiate, complete, preempt, resume, wall-clock and checkpoint
// orders) come from daemons, and their handlers confirm that the sender is
// the step's own schedule daemon; the purge program's order from a daemon
// (root or the administrator), as it stands in for a schedule daemon that
// is gone; the hand-off of a client's connection to a step's starter from
// users, whose handler admits only the step's owner (or a daemon); drain, flush, suspend,
// resume, class drain and resume, accounting events, the central
// manager's notice and the keyboard daemon's reports only from the daemons
// of this machine; the central manager's verify, context request, step
// limits and packed gang matrices only from the central manager now in
// office; a forwarded gang matrix or its cancellation only from the master
// of this machine;
// the starters' traffic only over the Unix socket from a starter this
// daemon launched; the queries from users.
#include <cstddef>

#include "checkpoints/CkptTransactions.h"
#include "core/Startd.h"
#include "gang/GangMatrices.h"
#include "log/Debug.h"
#include "net/TransactionCodes.h"
#include "orders/ClientTransactions.h"
#include "orders/ControlTransactions.h"
#include "orders/StarterTransactions.h"
#include "orders/StepOrders.h"
#include "trans/BodiesProtocol.h"
#include "trans/CommandDriver.h"

namespace {

using wq::SenderRole;

// The starters' transactions (StarterTransactions.cpp).
CommandRow starter(int code) {
    return {code, SenderRole::Starter, startd::starter_handler(code)};
}

// The orders about a step (StepOrders.cpp).
CommandRow step_order(int code) {
    return {code, SenderRole::StepDaemon, startd::step_order_handler(code)};
}

// The purge program's order, the client hand-offs and the performance
// query (ClientTransactions.h).
CommandRow client(int code, SenderRole role) {
    return {code, role, startd::client_handler(code)};
}

// The control orders (ControlTransactions.cpp).
CommandRow control(int code, SenderRole role) {
    return {code, role, startd::control_handler(code)};
}

// The gang matrices and their cancellations (GangMatrices.cpp): forwarded
// ones from the master of this machine, packed lists from the central
// manager in office.
CommandRow gang(int code, SenderRole role) {
    return {code, role, startd::gang_matrix_handler(code)};
}

constexpr SenderRole kUser = SenderRole::User;
constexpr SenderRole kDaemon = SenderRole::Daemon;
constexpr SenderRole kStep = SenderRole::StepDaemon;
constexpr SenderRole kLocal = SenderRole::LocalMaster;
constexpr SenderRole kCm = SenderRole::CentralManager;
constexpr SenderRole kStarter = SenderRole::Starter;

const CommandRow kCommands[] = {
    {wq::TC_JobStart, kStep, startd::step_order_handler(wq::TC_JobStart)},
    client(wq::TC_PurgeJobCmd, kDaemon),
    step_order(wq::TC_RmStartdFilesTx),
    control(wq::TC_XEvent, kLocal),
    control(wq::TC_QueryJobs, kUser),
    step_order(wq::TC_ModifyJob),
    {wq::TC_ProtocolReset, kLocal, &CommandDriver<InProtocolResetCommand>::run},
    control(wq::TC_DrainSchedd, kLocal),
    control(wq::TC_ResumeSchedd, kLocal),
    control(wq::TC_FlushSchedd, kLocal),
    control(wq::TC_SuspendStartd, kLocal),
    control(wq::TC_VerifyStartdCmd, kCm),
    step_order(wq::TC_KillJob),
    step_order(wq::TC_VerifyJob),
    step_order(wq::TC_VacateJob),
    control(wq::TC_AcctEventStartd, kLocal),
    starter(wq::TC_JobStatus),
    step_order(wq::TC_InitiateExec),
    control(wq::TC_CMnotify, kLocal),
    client(wq::TC_PassOpenSocketStartd, kUser),
    control(wq::TC_SendContextCmd, kCm),
    client(wq::TC_DaemonInfo, kUser),
    control(wq::TC_DrainClass, kLocal),
    control(wq::TC_ResumeClass, kLocal),
    starter(wq::TC_SendJobStep),
    step_order(wq::TC_CompleteJob),
    control(wq::TC_StepLimitCmd, kCm),
    starter(wq::TC_SwitchTableFailureCmd),
    {wq::TC_CkptUpdate, kStarter, startd::ckpt_handler(wq::TC_CkptUpdate)},
    {wq::TC_CkptOrder, kStep, startd::ckpt_handler(wq::TC_CkptOrder)},
    step_order(wq::TC_PreemptJob),
    step_order(wq::TC_JobResume),
    control(wq::TC_QueryRxgStatCmd, kUser),
    gang(wq::TC_DeliverGangSchedulingMatrixCmd, kLocal),
    gang(wq::TC_DeliverGangSchedulingMatrixListCmd, kCm),
    gang(wq::TC_CancelGangSchedulingMatrixCmd, SenderRole::CentralManagerOrLocalMaster),
    gang(wq::TC_SendGangSchedulingMatrixCmd, kCm),
    starter(wq::TC_MasterTaskStartedCmd),
    starter(wq::TC_UserTasksTerminatedTx),
    starter(wq::TC_AvailableStarterCmd),
    client(wq::TC_SpawnParallelTaskManager, kUser),
};
static_assert(std::size(kCommands) == 41, "the start daemon accepts 41 codes");

}  // namespace

void Startd::registerCommands() {
    CommandTable* table = commandTable();
    if (!table) {
        dprintfx(D_ALWAYS, "%s: No command table to fill.\n", __PRETTY_FUNCTION__);
        return;
    }
    table->addRows(kCommands, std::size(kCommands), __PRETTY_FUNCTION__);
    // The keyboard daemon's report comes as a datagram on the Unix socket.
    setDatagramCode(wq::TC_XEvent);
}
