// The start order (JobStart, 3): the job with the step to start as its
// first step, from the schedule daemon that owns it. The sender must be
// the configured machine the job names as its schedule daemon (the
// framework has matched the connection to the authenticated machine at the
// peer's address); any other is refused and logged, nothing is written and
// nothing answered. The job's owner is the job as that daemon sent it.
//
// The step must be assigned to this machine and its identifier must have
// the system's syntax before its status file is made in the execute
// directory (created exclusively, so no link is followed). The answer is
// one int: 1 accepted, 2 the step is here already, 0 not accepted.
#include "StepOrders.h"

#include <errno.h>

#include <cstring>
#include <ctime>

#include "ExecuteDir.h"
#include "Startd.h"
#include "fwork/BodiesSchedd.h"
#include "fwork/SenderRole.h"
#include "fwork/TransAction.h"
#include "util/Credential.h"
#include "util/Debug.h"
#include "util/Job.h"
#include "util/Machine.h"
#include "util/StatusFile.h"
#include "util/Step.h"
#include "util/TransactionCodes.h"
#include "util/WqStream.h"

namespace {

constexpr unsigned kJobStartRoute = 0x24000003;

String dispatch_text(int t) {
    if (t == 0) return "UNKNOWN";
    time_t tt = t;
    char buf[64];
    struct tm tm;
    if (!localtime_r(&tt, &tm) || !strftime(buf, sizeof buf, "%a %b %d %H:%M:%S %Y", &tm)) return "UNKNOWN";
    return buf;
}

class JobStartInboundTransaction : public InboundTransAction {
public:
    JobStartInboundTransaction(WqStream& stream, Machine* machine) : InboundTransAction(stream, machine) {}
    int commandFilter() override { return Startd::theStartd && Startd::theStartd->shuttingDownNow() ? 1 : 0; }

    void do_command() override {
        const char* fn = "JOB_START";
        const String from = machine() ? machine()->name() : String("(unknown)");
        dprintfx(D_ALWAYS, "%s: Received start order from %s.\n", fn, from.c_str());
        WqStream* s = stream();
        Startd* d = Startd::theStartd;
        if (!s || !d) return;
        s->set_route_flag(kJobStartRoute);
        wq::StartdJobStartBody body;
        wq::BodyFree release(body);
        const char* failed = nullptr;
        if (!wq::decode_body(*s, body, &failed)) {
            dprintfx(D_ALWAYS, "%s: Cannot receive the job from %s (%s).\n", fn, from.c_str(), failed ? failed : "?");
            return;
        }
        Job* job = static_cast<Job*>(body.job);
        Step* step = job && job->stepCount() > 0 ? job->step(0) : nullptr;
        if (!step) {
            dprintfx(D_ALWAYS, "%s: The job from %s holds no step.\n", fn, from.c_str());
            return;
        }
        // Only the step's own schedule daemon may start it.
        const Machine* owner = Machine::find_machine(job->scheddHost().c_str());
        if (!wq::confirm_sender(*s, machine(), wq::TC_JobStart, owner)) {
            dprintfx(D_ALWAYS, "%s: Step %s names schedd %s; the start order from %s is refused.\n", fn,
                     step->id().c_str(), job->scheddHost().c_str(), from.c_str());
            return;
        }
        if (!startd::valid_step_id(step->id())) {
            dprintfx(D_ALWAYS, "%s: The step identifier \"%s\" from %s is not valid; the order is refused.\n", fn,
                     step->id().c_str(), from.c_str());
            return;
        }
        dprintfx(D_STARTD, "%s: Step %s (dispatched at %s) received from schedd.\n", fn, step->id().c_str(),
                 dispatch_text(step->dispatchTime).c_str());
        int answer = 0;
        bool io_error = false;
        StatusFile status(d->executeDirectory(), step->id());
        if (!step->statusOf(d->myMachine())) {
            dprintfx(D_ALWAYS, "%s: Step %s is not assigned to this machine.\n", fn, step->id().c_str());
        } else {
            const int rc = status.create();
            if (rc == kSfOk) {
                answer = 1;
            } else if (rc == kSfExists) {
                dprintfx(D_ALWAYS, "%s: Step %s is here already; the order is ignored.\n", fn, step->id().c_str());
                answer = 2;
            } else {
                dprintfx(D_ALWAYS, "%s: Cannot create the status file %s: %s.\n", fn, status.path().c_str(),
                         std::strerror(errno));
                io_error = true;
            }
        }
        wq::AckBody ack(answer);
        const bool sent = wq::encode_body(*s, ack);
        if (!sent) {
            dprintfx(D_ALWAYS, "%s: Step %s Can't send ack. errno = %d. Step will not be started.\n", fn,
                     step->id().c_str(), errno);
            if (answer == 1) status.remove();
        }
        // After the answer: the mail may take a while.
        if (io_error) d->handleIOerror(status.path());
        if (!sent) return;
        status_ = 1;
        if (answer != 1) return;
        // The owner is the job's credential as its schedule daemon sent it.
        const Credential* owner_cred = job->credential();
        dprintfx(D_ALWAYS, "%s: Step %s of %s accepted.\n", fn, step->id().c_str(),
                 owner_cred ? owner_cred->uname().c_str() : "(no owner)");
        if (!d->starterTable().startsAllowed()) {
            dprintfx(D_ALWAYS, "%s: Step %s is not started: this start daemon does not start job steps now (%s).\n", fn,
                     step->id().c_str(), d->machineState().c_str());
            return;
        }
        dprintfx(D_ALWAYS, "%s: Step %s waits for a starter; starters are not launched by this start daemon yet.\n", fn,
                 step->id().c_str());
    }
};

}  // namespace

namespace startd {

CommandRun step_order_handler(int code) {
    return code == wq::TC_JobStart ? &CommandDriver<JobStartInboundTransaction>::run : nullptr;
}

}  // namespace startd
