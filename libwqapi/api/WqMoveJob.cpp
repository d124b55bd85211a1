// The move call (api/WqMoveJob.h): each request becomes a move record sent
// to the central manager as MoveJob (143), with the port where this call
// waits for the central manager's return data.
#include "api/WqMoveJob.h"

#include <cctype>
#include <memory>

#include "api/ApiProcess.h"
#include "api/WqCommand.h"
#include "api/WqError.h"
#include "api/WqQuery.h"
#include "config/WqConfigRecords.h"
#include "net/TransactionCodes.h"
#include "records/Machine.h"
#include "trans/BodiesMoveJob.h"
#include "trans/ReturnData.h"

namespace {

// Starts the texts that this call makes itself; the command object below is given the program name
// wqmovejob instead.
constexpr const char* kCall = "wq_move_job";
// The longest wait for the order's fate: the central manager resends an
// undelivered order a few times with growing pauses before it gives up.
constexpr int kReturnWaitMs = 300000;

// Stores the text as the library's last error for wq_error, sets the caller's error when there is
// one, and hands the code back so that a caller can write return fail(...).
int fail(int* error, int code, const String& text) {
    auto e = std::make_unique<WqError>();
    e->addText(WqError::ERROR, text);
    wq_set_last_error(code, std::move(e));
    if (error) *error = code;
    return code;
}

// host.number; a bare number is this machine's job.
String full_job_id(const char* word, const String& host) {
    String id(word);
    // Only the first character decides: on host nodea, "123" becomes "nodea.123", while
    // "nodeb.123" stays as it is.
    if (!id.empty() && std::isdigit(static_cast<unsigned char>(word[0]))) return host + "." + id;
    return id;
}

// The central manager's address, where its return data comes from.
String cm_address(ApiProcess* proc) {
    // The configured name is looked up among the machine records. When no record or no address is
    // found the name itself is returned, which is empty when none is configured.
    const String name = proc->centralManagerName();
    WqMachine* m = name.empty() ? nullptr : WqConfigRecords::find_machine(name.c_str());
    return m && !m->address().empty() ? m->address() : name;
}

}  // namespace

// Requests are handled one at a time: listen, send, wait for the outcome, then the next. The first
// failure ends the call, and orders already taken for earlier requests stay in force.
int wq_move_job(int version, int* error, WQ_MOVE_PARAM** list) {
    if (error) *error = 0;
    wq_set_last_error(0, nullptr);
    if (version != kWqMoveJobVersion)
        return fail(error, -3, String::format("%s: interface version %d is not supported.", kCall, version));
    if (!list || !*list) return fail(error, -3, String::format("%s: no request was given.", kCall));
    std::unique_ptr<WqCommand> command;
    try {
        command = std::make_unique<WqCommand>("wqmovejob", wq::TC_MoveJob);
    } catch (WqError* e) {
        // The thrown object belongs to the catcher. It is passed on whole as the last error, so
        // wq_error prints the configuration's own messages.
        std::unique_ptr<WqError> owned(e);
        if (error) *error = -2;
        wq_set_last_error(-2, std::move(owned));
        return -2;
    }
    if (command->verifyConfig() != 0)
        return fail(error, -2, String::format("%s: the configuration could not be read.", kCall));
    ApiProcess* proc = ApiProcess::theApiProcess;
    if (!proc) return fail(error, -2, String::format("%s: the configuration could not be read.", kCall));
    for (WQ_MOVE_PARAM** it = list; *it; ++it) {
        const WQ_MOVE_PARAM& r = **it;
        if (!r.cluster_name || !*r.cluster_name || !r.job_id || !*r.job_id)
            return fail(error, -3, String::format("%s: a cluster name and a job identifier must be given.", kCall));
        const String job = full_job_id(r.job_id, proc->hostName());
        // A new listener serves each request. It must be listening before the send, because the
        // record carries its port.
        wq::ReturnDataListener waiting;
        String why;
        if (waiting.listen(proc->myAddress(), &why) != 0)
            return fail(error, -2,
                        String::format("%s: cannot wait for the outcome of the move: %s.", kCall, why.c_str()));
        // This pointer owns the record until the end of the loop pass, on the early returns too;
        // sendTransaction gets the plain pointer.
        auto owned = std::make_unique<WqMoveJobParms>();
        WqMoveJobParms* p = owned.get();
        p->jobId = job;
        p->targetCluster = r.cluster_name;
        auto* remote = new RemoteCmdParms;
        remote->remoteCluster = r.cluster_name;
        // Together with the port below this tells where the outcome is to be sent; the host name
        // serves when this process has no address.
        remote->origHost = proc->myAddress().empty() ? proc->hostName() : proc->myAddress();
        remote->socketPort = waiting.port();
        p->remoteParms.reset(remote);
        // SENT means just that the order was accepted; whether the move is taken up comes later
        // through the listener. Results other than SENT end the call, since no outcome is then
        // waited for.
        const int sent = command->sendTransaction(p, WQ_CM, nullptr);
        if (sent == WqCommand::REFUSED)
            return fail(error, -1, String::format("%s: Waveqor administrator must issue MoveJob command.", kCall));
        if (sent == WqCommand::NOTHING_MATCHED)
            return fail(error, -2, String::format("%s: Job %s does not exist.", kCall, job.c_str()));
        if (sent != WqCommand::SENT)
            return fail(error, -2,
                        String::format("%s: the request was not sent to the central manager: %s.", kCall,
                                       command->error().c_str()));
        ReturnData got;
        // A negative result is a failure to wait, with the reason in why; 0 means that the 300
        // seconds passed without return data. Past both checks, got holds the outcome.
        const int heard = waiting.wait(wq::TC_MoveJob, cm_address(proc), kReturnWaitMs, got, &why);
        if (heard < 0)
            return fail(error, -2,
                        String::format("%s: cannot wait for the outcome of the move: %s.", kCall, why.c_str()));
        if (heard == 0)
            return fail(error, -4,
                        String::format("%s: the central manager did not say within %d seconds what became of the "
                                       "move of job %s.",
                                       kCall, kReturnWaitMs / 1000, job.c_str()));
        // addText puts one newline back, so a text ending in two newlines prints with one.
        String text = got.messages;
        while (!text.empty() && text.c_str()[text.length() - 1] == '\n') text = text.substr(0, text.length() - 1);
        // A negative rc passes on the central manager's own text with -4; otherwise the loop goes
        // on to the next request.
        if (got.rc < 0) return fail(error, -4, text);
    }
    return 0;
}
