// The starters' requests for their step (StarterRequests.h), and the
// checks every request about a step from a start daemon or starter passes:
// the identifier is one this daemon could have made, the step is in its
// tree, and the sender is one of the step's machines.
#include "traffic/StarterRequests.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <vector>

#include "core/KxDaemon.h"
#include "core/ScheddJob.h"
#include "core/ScheddStep.h"
#include "log/Debug.h"
#include "model/Element.h"
#include "net/TransactionCodes.h"
#include "records/Credential.h"
#include "records/Job.h"
#include "records/Machine.h"
#include "records/Step.h"
#include "store/FileTransfer.h"
#include "store/SpoolFiles.h"
#include "trans/BodiesSchedd.h"
#include "trans/BodiesStepData.h"
#include "trans/SenderRole.h"
#include "xdr/FileDesc.h"
#include "xdr/WqStream.h"

// ---- the checks ----------------------------------------------------------------

bool KxDaemon::plausibleStepId(const String& id) {
    // "<host>.<job number>.<step number>": letters, digits, dots, dashes
    // and underscores, never a path separator or an empty component.
    const int n = id.length();
    if (n < 5 || n > wq::kMaxBodyNameLength) return false;
    const char* p = id.c_str();
    if (p[0] == '.' || p[n - 1] == '.') return false;
    for (int i = 0; i < n; ++i) {
        const unsigned char c = static_cast<unsigned char>(p[i]);
        if (!std::isalnum(c) && c != '.' && c != '-' && c != '_') return false;
        if (c == '.' && p[i + 1] == '.') return false;
    }
    // The last two components are numbers.
    const char* last = std::strrchr(p, '.');
    if (!last || last == p) return false;
    const char* prev = last - 1;
    while (prev > p && *prev != '.') --prev;
    if (*prev != '.') return false;
    for (const char* q = prev + 1; q < p + n; ++q)
        if (q != last && !std::isdigit(static_cast<unsigned char>(*q))) return false;
    return last - prev > 1 && p + n - last > 1;
}

ScheddStep* KxDaemon::findStepOfMachine(WqStream& s, const String& id, Machine* sender, int code, const char* caller,
                                        bool* unknown) {
    if (unknown) *unknown = false;
    if (!plausibleStepId(id)) {
        dprintfx(D_ALWAYS, "%s: A request of code %d names no step of this daemon (%.64s).\n", myName(), code,
                 id.c_str());
        if (unknown) *unknown = true;
        return nullptr;
    }
    ScheddStep* ss = findStep(id, caller);
    if (!ss) {
        if (unknown) *unknown = true;
        return nullptr;
    }
    ss->readLockStep(caller);
    const int count = ss->machineCount();
    std::vector<const Machine*> allowed;
    allowed.reserve(count);
    for (int i = 0; i < count; ++i)
        if (WqMachine* m = ss->machineAt(i)) allowed.push_back(m);
    ss->unlockStep(caller);
    if (!wq::confirm_sender(s, sender, code, allowed.data(), allowed.size())) {
        dprintfx(D_ALWAYS, "%s: Step %s is not assigned to the machine that asked for it (code %d).\n", myName(),
                 id.c_str(), code);
        ss->rel_stepRef(caller);
        return nullptr;
    }
    return ss;
}

String KxDaemon::executablePath(ScheddStep* ss) {
    Step* st = ss ? ss->getStep() : nullptr;
    Job* job = st ? st->job() : nullptr;
    if (!job) return String();
    // Executables are spooled one per step, in step order.
    int index = -1;
    for (int i = 0; i < job->stepCount(); ++i)
        if (job->step(i) == st) index = i;
    if (index < 0) return String();
    return SpoolFiles::executableName(spoolDirectory(), job->queueKey(), index);
}

namespace {

const char* sender_name(Machine* m) {
    return m ? m->name().c_str() : "(unknown)";
}

// Reads the step identifier of a request; false on failure.
bool read_step_id(WqStream& s, String& id) {
    wq::StepIdBody body(0);
    if (!wq::decode_body(s, body)) return false;
    id = body.step;
    return true;
}

}  // namespace

bool send_step_job(WqStream& s, ScheddStep* ss, const String& stepId, unsigned routeFlag,
                   const std::function<int(Element*)>& filter, const char* label, const char* peer,
                   const char* caller) {
    if (!KxDaemon::send_ack(s, 1))
        dprintfx(D_ALWAYS, "%s: Error sending ack to %s for step %s.\n", label, peer, stepId.c_str());
    // No state change of the step interleaves with the copy sent.
    ss->lockStep(caller);
    Step* st = ss->getStep();
    wq::StepJobBody body;
    body.job = st ? st->job() : nullptr;
    int sent = 0;
    if (body.job) {
        StreamRoute stamp(s, routeFlag, filter);
        sent = wq::encode_body(s, body);
    }
    body.job = nullptr;
    bool ok = sent != 0;
    if (!ok) {
        dprintfx(D_ALWAYS, "%s: Error sending job to %s for step %s.\n", label, peer, stepId.c_str());
    } else {
        wq::AckBody ack;
        if (!s.skiprecord() || !wq::decode_body(s, ack)) {
            dprintfx(D_ALWAYS, "%s: cannot receive ack from %s for step %s.\n", label, peer, stepId.c_str());
            ok = false;
        }
    }
    ss->unlockStep(caller);
    return ok;
}

// ---- SendJobStep (88) ----------------------------------------------------------------

SendJobStepInboundTransaction::~SendJobStepInboundTransaction() = default;

int SendJobStepInboundTransaction::enableRoute(Element* e) {
    if (!e || e->sub_type() != WQ_TYPE_STEP) return 1;
    auto* st = dynamic_cast<Step*>(e);
    if (!st) return 1;
    if (st->id() != stepId) return 0;
    dprintfx(D_SCHEDD, "SEND_JOB_STEP: Sending step %s to Starter on %s.\n", stepId.c_str(), sender_name(machine()));
    return 1;
}

void SendJobStepInboundTransaction::do_command() {
    static const char* const who = "virtual void SendJobStepInboundTransaction::do_command()";
    WqStream* s = stream();
    KxDaemon* d = KxDaemon::theKxDaemon;
    if (!s || !d) return;
    status_ = 1;
    if (!read_step_id(*s, stepId)) {
        dprintfx(D_ALWAYS, "SEND_JOB_STEP: Error receiving step id from Starter. errno = %d.\n", errno);
        status_ = 0;
        return;
    }
    bool unknown = false;
    ScheddStep* ss = d->findStepOfMachine(*s, stepId, machine(), wq::TC_SendJobStep, who, &unknown);
    if (unknown) {
        dprintfx(D_ALWAYS, "SEND_JOB_STEP: Cannot find the data for step %s.\n", stepId.c_str());
        if (!KxDaemon::send_ack(*s, 0))
            dprintfx(D_ALWAYS, "SEND_JOB_STEP: Error sending ack to Starter for step %s.\n", stepId.c_str());
        return;
    }
    if (!ss) {
        status_ = 0;
        return;
    }
    if (!send_step_job(
            *s, ss, stepId, wq::kSendJobStepRouteFlag, [this](Element* e) { return enableRoute(e); }, "SEND_JOB_STEP",
            "Starter", who))
        status_ = 0;
    ss->rel_stepRef(who);
}

// ---- SendCredentials (81) --------------------------------------------------------------

SendCredentialsInboundTransaction::~SendCredentialsInboundTransaction() = default;

void SendCredentialsInboundTransaction::do_command() {
    static const char* const who = "SendCredCmd::do_command->findStep";
    WqStream* s = stream();
    KxDaemon* d = KxDaemon::theKxDaemon;
    if (!s || !d) return;
    status_ = 1;
    if (!read_step_id(*s, stepId)) {
        dprintfx(D_ALWAYS, "SEND_CREDENTIALS: Cannot receive step id from %s. errno = %d.\n", sender_name(machine()),
                 errno);
        status_ = 0;
        return;
    }
    bool unknown = false;
    ScheddStep* ss = d->findStepOfMachine(*s, stepId, machine(), wq::TC_SendCredentials, who, &unknown);
    if (!ss) {
        if (unknown)
            dprintfx(D_ALWAYS, "SEND_CREDENTIALS: Unable to find step %s requested by %s.\n", stepId.c_str(),
                     sender_name(machine()));
        status_ = 0;
        return;
    }
    Step* st = ss->getStep();
    Job* job = st ? st->job() : nullptr;
    Credential* cred = job ? job->credential() : nullptr;
    // A credential proxy, where one is asked for, must run first.
    bool allowed = cred != nullptr;
    if (allowed && ss->proxyStarter && ss->startProxy() < 0) allowed = false;
    if (allowed) {
        wq::CredentialsBody body;
        body.credential = cred;
        int sent;
        {
            StreamRoute stamp(*s, wq::kSendCredentialsRouteFlag);
            sent = wq::encode_body(*s, body);
        }
        body.credential = nullptr;
        if (!sent) {
            dprintfx(D_ALWAYS, "SEND_CREDENTIALS: Unable to send credentials to %s for job %s.\n",
                     sender_name(machine()), stepId.c_str());
            status_ = 0;
        } else {
            dprintfx(D_SCHEDD, "SEND_CREDENTIALS: Sent the credentials of %s (uid %d) to %s for step %s.\n",
                     cred->uname().c_str(), static_cast<int>(cred->uid()), sender_name(machine()), stepId.c_str());
        }
    }
    ss->rel_stepRef(who);
}

// ---- SendExecutable (59) --------------------------------------------------------------

SendExecutableInboundTransaction::~SendExecutableInboundTransaction() = default;

void SendExecutableInboundTransaction::do_command() {
    static const char* const who = "SendExCmd::do_command->findStep";
    WqStream* s = stream();
    KxDaemon* d = KxDaemon::theKxDaemon;
    if (!s || !d) return;
    status_ = 1;
    if (!read_step_id(*s, stepId)) {
        dprintfx(D_ALWAYS, "SEND_EXECUTABLE: Cannot receive step id.\n");
        status_ = 0;
        return;
    }
    bool unknown = false;
    ScheddStep* ss = d->findStepOfMachine(*s, stepId, machine(), wq::TC_SendExecutable, who, &unknown);
    if (!ss) {
        if (unknown) dprintfx(D_ALWAYS, "SEND_EXECUTABLE: Invalid step %s.\n", stepId.c_str());
        status_ = 0;
        return;
    }
    const String path = d->executablePath(ss);
    // Shared: several starters may fetch at once, and the spool files are
    // not removed meanwhile.
    ss->readLockExecutable(who);
    FileDesc* fd = nullptr;
    struct stat st {};
    if (path.length() && ::stat(path.c_str(), &st) == 0) {
        fd = FileDesc::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    } else {
        dprintfx(D_ALWAYS, "SEND_EXECUTABLE: Step %s cannot find executable.\n", stepId.c_str());
    }
    const int code = fd ? 1 : 0;
    if (!KxDaemon::send_ack(*s, code)) {
        dprintfx(D_ALWAYS, "SEND_EXECUTABLE: Step %s cannot send status code to Starter.\n", stepId.c_str());
        status_ = 0;
    } else {
        dprintfx(D_ALWAYS, "SEND_EXECUTABLE: Step %s sent status code to Starter ok.\n", stepId.c_str());
        if (fd) {
            NetFile file(path, fd);
            const long long bytes = file.send(*s);
            if (bytes < 0) {
                dprintfx(D_ALWAYS, "SEND_EXECUTABLE: Step %s error sending file %s. errno = %d\n", stepId.c_str(),
                         path.c_str(), errno);
                status_ = 0;
            } else {
                dprintfx(D_SCHEDD, "SEND_EXECUTABLE: Step %s sent exectuable file (%d bytes).\n", stepId.c_str(),
                         static_cast<int>(bytes));
            }
        }
    }
    if (!fd)
        dprintfx(D_ALWAYS, "SEND_EXECUTABLE: Step %s cannot find exec %s nor ckpt file %s.\n", stepId.c_str(),
                 path.c_str(), "");
    delete fd;
    ss->unlockExecutable(who);
    ss->rel_stepRef(who);
}
