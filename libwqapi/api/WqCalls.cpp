// The job commands' data-access calls (api/WqCalls.h): each opens one
// authenticated connection to the central manager, sends its request and
// turns the answer into messages for the caller.
#include "api/WqCalls.h"

#include <cstdlib>
#include <cstring>
#include <memory>

#include "api/WqCommand.h"
#include "api/WqError.h"
#include "api/WqQuery.h"
#include "config/WqConfigRecords.h"
#include "internal/DaemonConnect.h"
#include "net/TransactionCodes.h"
#include "records/CmdParms.h"
#include "records/Credential.h"
#include "trans/BodiesCmAdmin.h"
#include "trans/BodiesModify.h"
#include "trans/BodiesMoveJob.h"
#include "trans/BodiesSchedd.h"
#include "trans/BodiesStepData.h"
#include "trans/TransAction.h"
#include "xdr/WqStream.h"

namespace {

// The longest job identifier or cluster name a move request carries.
constexpr size_t kMaxMoveWord = 1024;

// Hands the messages to the caller and to wq_error; -1.
int fail(WqError** error, std::unique_ptr<WqError> e) {
    if (error) *error = new WqError(*e);
    wq_set_last_error(-1, std::move(e));
    return -1;
}

int fail_text(WqError** error, const String& text) {
    auto e = std::make_unique<WqError>();
    e->addText(WqError::ERROR, text);
    return fail(error, std::move(e));
}

// Sends the body of `code` on a new connection to the central manager and
// reads its first answer; null (with *why) when either fails.
std::unique_ptr<WqStream> send_to_cm(int code, wq::TransBody& body, CmdParms* parms, String& why) {
    std::unique_ptr<WqStream> stream(wq::connect_daemon(WQ_CM, nullptr, why));
    if (!stream) return nullptr;
    std::unique_ptr<Credential> self(Credential::fromProcess());
    parms->text = self ? self->uname() : String();
    unsigned flag = (3u << 24) | static_cast<unsigned>(code);
    int version = wq::kProtocolVersion;
    stream->encode();
    stream->set_route_flag(flag);
    if (!wq::route_trans_header(*stream, flag, version) || !wq::encode_body(*stream, body)) {
        why = "the request could not be sent";
        return nullptr;
    }
    return stream;
}

void end_conversation(WqStream& s) {
    unsigned none = 0;
    int version = wq::kProtocolVersion;
    s.encode();
    if (wq::route_trans_header(s, none, version)) s.endofrecord(true);
}

// What a refused modification means, by the central manager's code.
String modify_refusal(int code, const String& subject, const char* kind) {
    const char* s = subject.c_str();
    switch (code) {
        case -10:
            return String::format("wqmodify: The execution factor of job step %s cannot be changed in its state.", s);
        case -11:
            return String::format("wqmodify: Job step %s cannot be made or unmade unpreemptable in its state.", s);
        case -12:
            return String::format("wqmodify: Job step %s is not idle; %s can only be changed while the step waits.", s,
                                  kind);
        case -13:
            return String::format("wqmodify: Only a Waveq administrator can change %s of job step %s.", kind, s);
        case -14:
            return String::format("wqmodify: Only the owner or a Waveq administrator can change %s of job step %s.",
                                  kind, s);
        case -15:
            return String::format("wqmodify: Job step %s does not exist.", s);
        case -16:
            return String::format("wqmodify: Job step %s is not running; %s can only be changed while the step runs.",
                                  s, kind);
        case -17:
            return String::format("wqmodify: The class is not valid for the job's owner %s.", s);
        case -18:
            return String::format("wqmodify: The class is not valid for the job step's group %s.", s);
        case -19:
            return String::format("wqmodify: The longer wall-clock limit of job step %s would overlap a reservation.",
                                  s);
        case -20:
            return String::format("wqmodify: Job step %s is ending; it cannot be changed.", s);
        case -21:
            return String::format("wqmodify: Job step %s cannot be made unpreemptable because of a reservation.", s);
        case -22:
            return String::format("wqmodify: class %s is not a configured class.", s);
        default:
            return String::format("wqmodify: The central manager refused the change of job step %s (%d).", s, code);
    }
}

const char* kind_word(int type) {
    static const char* const kWords[] = {"the execution factor", "ConsumableCpus",     "ConsumableMemory",
                                         "the wall-clock limit", "the class",          "the account number",
                                         "preemptability",       "the system priority"};
    return type >= 0 && type <= 7 ? kWords[type] : "the value";
}

// The cluster WQ_CLUSTER_LIST names when it is another one (wqmodify -X),
// else empty.
String other_cluster() {
    const char* env = getenv("WQ_CLUSTER_LIST");
    if (env == nullptr || *env == '\0') return String();
    RecordRef<WqCluster> c = WqConfigRecords::cluster();
    if (c && std::strcmp(c->cluster_name().c_str(), env) == 0) return String();
    return String(env);
}

}  // namespace

String wq_modify_refusal_text(int code, const String& subject, int type) {
    return modify_refusal(code, subject, kind_word(type));
}

namespace {

// The request for another cluster: relayed, and the outcome that cluster
// sent back.
int modify_elsewhere(WqError** error, WqModifyParms* p, const String& cluster) {
    WqCommand relay("wqmodify", wq::TC_ModifyJob);
    const int sent = relay.sendRemoteCommand(p, cluster.c_str());
    p->rel_ref("wq_modify");
    if (sent == WqCommand::SENT) return 0;
    return fail_text(error, relay.error().empty()
                                ? String::format("wqmodify: The request did not reach cluster %s.", cluster.c_str())
                                : relay.error());
}

}  // namespace

int wq_modify(int version, WqError** error, WqModification** changes, char** steps) {
    if (error) *error = nullptr;
    (void)version;
    if (!changes || !changes[0] || !steps || !steps[0])
        return fail_text(error, "wqmodify: No change or no job step was given.");
    const WqModification& m = *changes[0];
    if (m.type < 0 || m.type > 7 || !m.value) return fail_text(error, "wqmodify: The change is not known.");
    auto* p = new WqModifyParms;
    p->get_ref("wq_modify");
    p->kinds.insert(m.type);
    if (m.type == WqModifyParms::JOB_CLASS || m.type == WqModifyParms::ACCOUNT) {
        p->textValues.insert(String(static_cast<const char*>(m.value)));
    } else if (m.type == WqModifyParms::CONSUMABLE_MEMORY) {
        p->numberValues.insert(*static_cast<const long long*>(m.value));
    } else {
        p->numberValues.insert(*static_cast<const int*>(m.value));
    }
    p->steps.insert(String(steps[0]));
    const String elsewhere = other_cluster();
    if (!elsewhere.empty()) return modify_elsewhere(error, p, elsewhere);
    wq::JobModifyBody body;
    body.parms = p;
    String why;
    std::unique_ptr<WqStream> s = send_to_cm(wq::TC_ModifyJob, body, p, why);
    body.parms = nullptr;
    p->rel_ref("wq_modify");
    if (!s) return fail_text(error, String("wqmodify: Cannot reach the central manager: ") += why);
    wq::AckBody answer;
    if (!wq::decode_body(*s, answer))
        return fail_text(error, String::format("wqmodify: The central manager did not accept the request for job "
                                               "step %s.",
                                               steps[0]));
    if (answer.value == 0) {
        end_conversation(*s);
        return 0;
    }
    // The refusal's codes follow in a record of their own.
    s->skiprecord();
    wq::ModifyRefusalBody refusal;
    const bool read = wq::decode_body(*s, refusal);
    end_conversation(*s);
    if (!read) return fail_text(error, "wqmodify: The central manager's answer could not be read.");
    return fail_text(error, modify_refusal(refusal.code, refusal.subject, kind_word(m.type)));
}

int wq_run_scheduler(int version, WqError** error) {
    if (error) *error = nullptr;
    (void)version;
    auto* p = new WqRunSchedulerParms;
    p->get_ref("wq_run_scheduler");
    wq::RunSchedulerBody body;
    body.parms = p;
    String why;
    std::unique_ptr<WqStream> s = send_to_cm(wq::TC_RunScheduler, body, p, why);
    body.parms = nullptr;
    p->rel_ref("wq_run_scheduler");
    if (!s) return fail_text(error, String("wqrunscheduler: Cannot reach the central manager: ") += why);
    wq::AckBody answer;
    if (!wq::decode_body(*s, answer)) return fail_text(error, "wqrunscheduler: The central manager did not answer.");
    end_conversation(*s);
    switch (answer.value) {
        case 0:
            return 0;
        case -7:
            return fail_text(error, "wqrunscheduler: Only a Waveq administrator can run the scheduler.");
        case -4:
            return fail_text(error,
                             "wqrunscheduler: The central manager schedules on its own interval; "
                             "NEGOTIATOR_INTERVAL must be 0 to run the scheduler on request.");
        default:
            return fail_text(
                error, String::format("wqrunscheduler: The central manager refused the request (%d).", answer.value));
    }
}

int wq_move_job(int version, WqError** error, const char* job, const char* cluster) {
    if (error) *error = nullptr;
    (void)version;
    if (!job || !*job || !cluster || !*cluster)
        return fail_text(error, "wqmovejob: No job or no target cluster was given.");
    if (strlen(job) > kMaxMoveWord || strlen(cluster) > kMaxMoveWord)
        return fail_text(error, "wqmovejob: The job identifier or the cluster name is too long.");
    auto* p = new WqMoveJobParms;
    p->get_ref("wq_move_job");
    p->jobId = job;
    p->targetCluster = cluster;
    wq::MoveJobBody body;
    body.parms = p;
    String why;
    std::unique_ptr<WqStream> s = send_to_cm(wq::TC_MoveJob, body, p, why);
    body.parms = nullptr;
    p->rel_ref("wq_move_job");
    if (!s) return fail_text(error, String("wqmovejob: Cannot reach the central manager: ") += why);
    wq::AckBody answer;
    if (!wq::decode_body(*s, answer))
        return fail_text(error,
                         String::format("wqmovejob: The central manager did not accept the request for job %s.", job));
    end_conversation(*s);
    switch (answer.value) {
        case 0:
            return 0;
        case -1:
            return fail_text(error, "wqmovejob: Only a Waveq administrator can move a job.");
        case -2:
            return fail_text(error, String::format("wqmovejob: Job %s does not exist.", job));
        default:
            return fail_text(error, String::format("wqmovejob: The central manager refused the move of job %s (%d).",
                                                   job, answer.value));
    }
}

const char* reservation_rc(int code) {
    switch (code) {
        case 0:
            return "RESERVATION_OK";
        case -1:
            return "RESERVATION_LIMIT_EXCEEDED";
        case -2:
            return "RESERVATION_TOO_CLOSE";
        case -3:
            return "RESERVATION_NOT_CREATED";
        case -5:
            return "RESERVATION_REQUEST_NOT_RECEIVED";
        case -6:
            return "RESERVATION_GROUP_LIMIT_EXCEEDED";
        case -7:
            return "RESERVATION_USER_LIMIT_EXCEEDED";
        case -8:
            return "RESERVATION_SCHEDD_CANT_CONNECT";
        case -9:
            return "RESERVATION_NO_RESERVATION_NUMBER";
        case -11:
            return "RESERVATION_HOST_NOT_IN_CLUSTER";
        case -12:
            return "RESERVATION_HOST_NOT_PERMITTED";
        case -13:
            return "RESERVATION_NOT_ENOUGH_MACHINES";
        case -14:
            return "RESERVATION_NOT_SUPPORTED";
        case -15:
            return "RESERVATION_STEP_NOT_EXIST";
        case -16:
            return "RESERVATION_STEP_NOT_IDLE";
        case -17:
            return "RESERVATION_NOT_EXIST";
        case -18:
            return "RESERVATION_REQUEST_DATA_NOT_VALID";
        case -19:
            return "RESERVATION_NO_PERMISSION";
        case -20:
            return "RESERVATION_TOO_LONG";
        case -21:
            return "RESERVATION_WRONG_STATE";
        default:
            return "RESERVATION_UNKNOWN_ANSWER";
    }
}
