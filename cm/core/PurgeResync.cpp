#include "core/PurgeResync.h"

#include "config/SettingKeys.h"
#include "config/SettingSource.h"
#include "core/Preempt.h"
#include "core/cm.h"
#include "log/Debug.h"
#include "net/TransactionCodes.h"
#include "receive/PurgedSteps.h"
#include "state/cmMachine.h"
#include "xdr/WqStream.h"

// ---- the order ------------------------------------------------------------------------

PurgedStepTerminate::PurgedStepTerminate(cmMachine* m, const std::string& step)
    : OutboundTransAction(wq::TC_JobTerminate, WQ_STREAM_SOCKET), machine_(m) {
    body_.step = String(step.c_str());
    body_.user = "the Waveqor administrator";
    body_.type = wq::kTerminatePurged;
    setSendingKind(3);
    setReceivingKind(2);
}

void PurgedStepTerminate::do_command() {
    dprintfx(D_FULLDEBUG, "Sent JOB_PURGED (%d) for %s to %s\n", code(), body_.step.c_str(),
             machine_ ? machine_->name().c_str() : "(unknown)");
    send_order(*this, body_, "JOB_PURGED");
}

int PurgedStepTerminate::reInit(int) {
    if (machine_ && machine_->check_schedd()) {
        dprintfx(D_ALWAYS, "Resending JOB_PURGED for step %s to %s\n", body_.step.c_str(), machine_->name().c_str());
        return REINIT_RESEND;
    }
    // The next resynchronisation tells the daemon again.
    dprintfx(D_ALWAYS, "Canceling JOB_PURGED for step %s because schedd on %s is down\n", body_.step.c_str(),
             machine_ ? machine_->name().c_str() : "(unknown)");
    return REINIT_GIVE_UP;
}

// ---- the store's place -------------------------------------------------------------------

void cm::open_purged_steps() {
    const SettingSource* s = machineSettings();
    const String dir = s ? s->getString(wq::setting::SPOOL) : String();
    if (dir.empty()) {
        dprintfx(D_ALWAYS, "No SPOOL directory: the purged steps are remembered until the central manager stops.\n");
        wq::PurgedSteps::instance().open("");
        return;
    }
    wq::PurgedSteps::instance().open(std::string(dir.c_str()) + "/cm_purged_steps");
}
