// The starter's transactions (see StarterCmds.h). Outbound ones write their
// request, read the answer and leave the status 0 on any failure, so that
// the common retry rule decides; inbound ones read their record, answer as
// their code says and hand the order to the job manager on the dispatcher,
// after the answer has gone out.
#include "StarterCmds.h"

#include <fcntl.h>
#include <rpc/xdr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "JobMgr.h"
#include "Starter.h"
#include "StatusMgr.h"
#include "config/SettingSource.h"
#include "fwork/NetProcess.h"
#include "log/Debug.h"
#include "model/Element.h"
#include "proc/UserCred.h"
#include "records/CkptParms.h"
#include "records/CmdParms.h"
#include "records/Credential.h"
#include "records/Job.h"
#include "records/Status.h"
#include "records/Step.h"
#include "store/FileTransfer.h"
#include "trans/BodiesCmAdmin.h"
#include "trans/BodiesSchedd.h"
#include "trans/BodiesStarter.h"
#include "trans/BodiesStarterChild.h"
#include "trans/BodiesStepData.h"
#include "trans/BodiesUserCommand.h"
#include "trans/MachineQueue.h"
#include "xdr/FileDesc.h"
#include "xdr/WqStream.h"

namespace {

// The prefix is empty until a step arrives, so messages logged by an idle prestarted starter begin
// with a blank.
const char* pfx() {
    return Starter::stepPrefix();
}

Starter* S() {
    return Starter::theStarter;
}

// An int answer in a record of its own.
int readAck(WqStream& s, int& v) {
    // Returns 1 with the answer in v, or 0 with v untouched when the answer cannot be decoded.
    // Skipping the rest of the record leaves the stream at the next one, which matters in
    // SendJobStep, where a job follows the answer.
    wq::AckBody ack;
    if (!wq::decode_body(s, ack)) return 0;
    v = ack.value;
    s.skiprecord();
    return 1;
}

// Returns the encoder's result, nonzero on success, so callers can test it directly; the peer
// reads the value with the counterpart of readAck.
int writeInt(WqStream& s, int v) {
    wq::AckBody ack(v);
    return wq::encode_body(s, ack);
}

}  // namespace

// ---- the retry rule ---------------------------------------------------------------

StarterOutboundTransaction::StarterOutboundTransaction(int code, int retryLimit, int dest)
    : OutboundTransAction(code, WQ_STREAM_SOCKET), retry_limit_(retryLimit) {
    // The receiving kind is read again later: SendJobStepOutboundTransaction picks its route flag
    // by it.
    setSendingKind(kKindStarter);
    setReceivingKind(dest);
}

// Logs one line and clears the status, which marks the exchange as failed. The line is cut at 1023
// characters. Callers pass errno as an argument, so it is read before the formatting and logging
// here can change it. The void result lets do_command write "return fail(...)".
void StarterOutboundTransaction::fail(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    char line[1024];
    std::vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    dprintfx(D_ALWAYS, "%s", line);
    setStatus(0);
}

// Counts one failure and decides between another attempt and giving up. With a limit of 3 and a
// count that starts at 0, failures 1 to 3 ask for a resend and the fourth gives up, so the request
// goes out at most four times.
int StarterOutboundTransaction::reInit(int) {
    ++retry_count_;
    const char* name = wq::trans_code_label(code());
    dprintfx(D_ALWAYS, "%s %s outbound transaction failed, retry_count=%d.\n", pfx(), name, retry_count_);
    if (retry_count_ <= retry_limit_) return REINIT_RESEND;
    MachineQueue* q = queue();
    String dest = q ? q->destination() : String("?");
    dprintfx(D_ALWAYS, "%s Failed to transmit %s outbound transaction to %s.\n", pfx(), name, dest.c_str());
    // A Unix-domain failure gets a result of its own because enqueueToStartd can still go over to
    // the stream port. The count returns to 0 so that the same transaction has its full number of
    // retries there.
    if (q && q->destinationKind() == MachineQueue::UNIX_PATH) {
        S()->transactionResult = Starter::kTxUnixFailed;
        retry_count_ = 0;
    } else {
        // Final failure: the queue was not a Unix-domain one, or the transaction has no queue at
        // all.
        S()->transactionResult = Starter::kTxFailed;
    }
    return REINIT_GIVE_UP;
}

// ---- SendJobStep (88) -----------------------------------------------------------------

SendJobStepOutboundTransaction::SendJobStepOutboundTransaction(Job** job, const String& step, int dest)
    : StarterOutboundTransaction(wq::TC_SendJobStep, 3, dest), job_(job), step_(step) {}

// The exchange has four parts: the step id goes out, an answer comes back, then the job itself,
// and last this side acknowledges the job. The caller's *job_ changes only once a complete job has
// arrived; every earlier return leaves it as it was.
void SendJobStepOutboundTransaction::do_command() {
    WqStream& s = *stream();
    dprintfx(D_ALWAYS, "%s Sending request for job step, %s.\n", pfx(), step_.c_str());
    wq::StarterStepBody req(wq::TC_SendJobStep);
    req.step = step_;
    if (!wq::encode_body(s, req))
        return fail("%s GetStep failed, could not send job step id, errno=%d.\n", pfx(), errno);
    int ans = 0;
    if (!readAck(s, ans)) return fail("%s Could not receive ack of step id from the Startd, errno=%d.\n", pfx(), errno);
    // A 0 is a proper answer that refuses the request, not a broken exchange. It is therefore
    // recorded in transactionResult at once, and the status is not cleared as fail() would do.
    if (ans == 0) {
        dprintfx(D_ALWAYS, "%s Request for job step from Startd failed.\n", pfx());
        S()->transactionResult = Starter::kTxFailed;
        return;
    }
    // The flag must be set before decoding, and it depends on which daemon answers: a schedule
    // daemon's job is routed with a different flag from a start daemon's.
    s.set_route_flag(receivingKind() == kKindSchedd ? wq::kSendJobStepRouteFlag : wq::kRouteJobToStarter);
    wq::StarterJobBody body;
    if (!wq::decode_body(s, body)) return fail("%s Could not receive job step from Startd.\n", pfx());
    s.skiprecord();
    // The decoded element may be missing or of another type; the cast gives null for both, and the
    // body is then freed as a whole.
    Job* j = dynamic_cast<Job*>(body.job);
    if (!j) {
        wq::free_body(body);
        return fail("%s Could not receive job step from Startd.\n", pfx());
    }
    // Ownership moves from the body to the caller's pointer. The job held there before is deleted
    // first, so *job_ must be null or a heap object that nothing else still uses.
    body.job = nullptr;
    delete *job_;
    *job_ = j;
    // The job is complete by now, so a lost acknowledgement is only logged and the job is kept.
    if (!writeInt(s, 1)) dprintfx(D_ALWAYS, "Job -.-.- could not send ack to Startd.\n");
}

// ---- AvailableStarter (129) -------------------------------------------------------------

AvailableStarterOutboundTransaction::AvailableStarterOutboundTransaction()
    : StarterOutboundTransaction(wq::TC_AvailableStarterCmd, 3, kKindStartd) {}

// A one-way message: no answer is read, so success means only that the pid could be written to the
// stream.
void AvailableStarterOutboundTransaction::do_command() {
    wq::AvailableStarterBody b;
    b.pid = static_cast<int>(::getpid());
    dprintfx(D_ALWAYS, "Sending starter pid %d.\n", b.pid);
    if (!wq::encode_body(*stream(), b)) fail(" could not send Starter Pid %d, errno=%d.\n", b.pid, errno);
}

// ---- SendExecutable (59) ------------------------------------------------------------------

GetExecutableOutboundTransaction::GetExecutableOutboundTransaction(JobMgr* mgr, const String& path, String* error)
    : StarterOutboundTransaction(wq::TC_SendExecutable, 3, kKindSchedd), mgr_(mgr), path_(path), error_(error) {}

// Sends the step id, waits for a nonzero answer, creates the target file as the owner, then copies
// the stream into it. The file is opened only after the schedule daemon has said that it has the
// executable, so a refusal leaves no empty file behind.
void GetExecutableOutboundTransaction::do_command() {
    WqStream& s = *stream();
    dprintfx(D_ALWAYS, "%s Sending request for executable to Schedd\n", pfx());
    wq::StepIdBody req(wq::TC_SendExecutable);
    req.step = mgr_->step()->id();
    if (!wq::encode_body(s, req))
        return fail("%s GetExecutable failed, could not send job step id to Schedd, errno=%d.\n", pfx(), errno);
    int ans = 0;
    if (!readAck(s, ans)) return fail("%s Could not receive ack of step id from the Schedd, errno=%d.\n", pfx(), errno);
    if (ans == 0)
        return fail("%s Schedd could not locate executable for step, %s.\n", pfx(), mgr_->step()->id().c_str());
    // The file is made by the owner, in the owner's run directory, and
    // never through a link that stands in its place. Only this thread takes
    // the owner's ids: the starter's other threads need not be stopped and
    // changed at each step in and out.
    int fd = -1;
    // The reason is copied inside the block, because the bracket's destructor changes the ids back
    // and may overwrite errno before the message is made.
    int err = 0;
    {
        EuidBracket as(mgr_->owner(), EuidBracket::kThread);
        if (as.ok()) {
            // O_EXCL makes the open fail when anything already has this name, including the
            // remains of an earlier attempt. That is why a failed transfer below must remove its
            // file. The mode 0775 is still reduced by the process's umask.
            fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0775);
            err = errno;
        } else {
            err = as.error();
        }
    }
    if (fd < 0) {
        if (error_)
            dprintfToBuf(*error_, D_NLS | D_NOHEADER, 1, 3, "%s: Cannot open file %s in mode %o. errno=%d [%s]\n",
                         S()->programName().c_str(), path_.c_str(), 65, err, std::strerror(err));
        // Marks a local open failure apart from a transfer failure, which clears only the status.
        // The caller's error text is filled only if a string was supplied.
        open_failed_ = 1;
        return fail("%s Cannot open %s for the executable.\n", pfx(), path_.c_str());
    }
    dprintfx(D_FILES, "%s Opened executable file, %s\n", pfx(), path_.c_str());
    FileDesc file(fd);
    NetFile nf(path_, &file);
    // Written out chunk by chunk: bounded by the limit on files and by the
    // free space of the run directory, not by the bound on a record.
    if (const SettingSource* settings = S()->machineSettings()) {
        // A limit of zero or less, or missing settings, sets no maximum here.
        const long long max = settings->getInt64(wq::setting::MAX_TRANSFER_FILE_SIZE);
        if (max > 0) nf.setMaxSize(max);
    }
    {
        // Finds the directory whose free space counts. "/run/s1/prog" gives "/run/s1", "prog"
        // gives ".", and "/prog" gives "/", since a slash at position 0 would otherwise leave an
        // empty name.
        const std::string where(path_.c_str());
        const size_t slash = where.rfind('/');
        nf.setSpaceCheck(String(slash == std::string::npos ? "." : where.substr(0, slash ? slash : 1).c_str()));
    }
    long long n = nf.receive(s);
    // The descriptor is closed before the result is judged, so both the success path and the
    // removal below deal with a closed file.
    file.close();
    if (n < 0) {
        // errno is copied first because the change of ids and the unlink can both overwrite it.
        int e = errno;
        // The partial file is removed under the owner's ids, the same ones that created it. If it
        // stayed, the next attempt would stop at the exclusive open with EEXIST.
        EuidBracket as(mgr_->owner(), EuidBracket::kThread);
        ::unlink(path_.c_str());
        return fail("%s Error receiving executable file, errno =%d.\n", pfx(), e);
    }
    s.skiprecord();
    dprintfx(D_ALWAYS, "%s Received executable file, received %lld bytes.\n", pfx(), n);
}

// ---- SendCredentials (81) ------------------------------------------------------------------

GetCredentialsOutboundTransaction::GetCredentialsOutboundTransaction(const String& step, Credential** out)
    : StarterOutboundTransaction(wq::TC_SendCredentials, 3, kKindSchedd), step_(step), out_(out) {}

// Unlike the executable request there is no separate answer: the reply to the step id is the
// credentials record itself. *out_ keeps its old value on every failure.
void GetCredentialsOutboundTransaction::do_command() {
    WqStream& s = *stream();
    dprintfx(D_ALWAYS, "%s Sending request for credentials to Schedd\n", step_.c_str());
    wq::StepIdBody req(wq::TC_SendCredentials);
    req.step = step_;
    if (!wq::encode_body(s, req))
        return fail("%s GetCredentials failed, could not send step id to Schedd, errno=%d.\n", pfx(), errno);
    // Turns the stream from writing to reading; the route flag for the reply is set before
    // anything is decoded.
    s.decode();
    s.set_route_flag(wq::kSendCredentialsRouteFlag);
    wq::CredentialsBody b;
    if (!wq::decode_body(s, b)) return fail("%s Error receiving credentials, errno =%d.\n", pfx(), errno);
    s.skiprecord();
    auto* c = dynamic_cast<Credential*>(b.credential);
    // The record was decoded but holds no credential. errno says nothing about that case, so
    // EPROTO is reported instead.
    if (!c) {
        wq::free_body(b);
        return fail("%s Error receiving credentials, errno =%d.\n", pfx(), EPROTO);
    }
    // The credential passes to the caller, and the one held there before is deleted, so *out_ must
    // be null or own its object.
    b.credential = nullptr;
    delete *out_;
    *out_ = c;
    dprintfx(D_FULLDEBUG, "%s Received credentials.\n", pfx());
    // The optional callback runs only on success, and only after *out_ holds the new credential,
    // so it may use the result.
    if (received_) received_(this);
}

// ---- JobStatus (63) --------------------------------------------------------------------------

StarterStatusOutboundTransaction::StarterStatusOutboundTransaction(Step* step, Status* status, const char* stateName)
    : StarterOutboundTransaction(wq::TC_JobStatus, 3, kKindStartd), step_id_(step->id()) {
    // Encodes the status now, in the constructor, and keeps the bytes. A retry therefore repeats
    // the same report even if the Status object has changed since then.
    dprintfx(D_STARTER, "%s Preparing step buffer to send %s status to Startd\n", pfx(), stateName);
    // The status that travels is the one of this moment.
    for (unsigned size = 64 * 1024; size <= wq::kMaxStarterStatusBuffer; size *= 4) {
        // Scratch space only: the encoder writes what it keeps, so it is
        // not cleared first (that was 64 KB of stores for every report).
        std::unique_ptr<char[]> buf(new char[size]);
        // A memory stream cannot grow, so an encoding that fails is tried again in a buffer four
        // times as large: 64 KB, 256 KB, 1 MB and so on up to the maximum. An encoder that fails
        // for another reason goes through the same sizes before it is given up.
        XDR x;
        xdrmem_create(&x, buf.get(), size, XDR_ENCODE);
        bool ok;
        unsigned used;
        {
            // The inner block ends the WqStream before xdr_destroy, since it works on the XDR
            // handle by pointer.
            WqStream ms(&x);
            // The flag packs three values into one word: the sender's kind from bit 28 up, the
            // receiver's kind from bit 24 up, and the transaction code in the low bits.
            ms.set_route_flag((kKindStarter << 28) | (kKindStartd << 24) | wq::TC_JobStatus);
            Element* e = status;
            ok = ms.route(e) != 0;
            used = xdr_getpos(&x);
        }
        xdr_destroy(&x);
        if (!ok) continue;
        // Only the bytes really used are kept, and the large scratch buffer goes at the end of the
        // pass. The destructor frees this array.
        buffer_.bytes = new char[used];
        buffer_.size = used;
        std::memcpy(buffer_.bytes, buf.get(), used);
        return;
    }
    dprintfx(D_ALWAYS, "%s Failed to buffer step.\n", pfx());
}

// Deleting a null pointer does nothing, so an object whose buffer was never filled needs no test.
StarterStatusOutboundTransaction::~StarterStatusOutboundTransaction() {
    delete[] buffer_.bytes;
}

// Sends the step id and the bytes encoded by the constructor, then waits for the answer. Either
// failure clears the status, which leads to a resend under the retry rule.
void StarterStatusOutboundTransaction::do_command() {
    WqStream& s = *stream();
    dprintfx(D_ALWAYS, "%s Sending status to Startd\n", pfx());
    wq::StarterStatusBody b;
    b.step = step_id_;
    b.status = buffer_;
    const char* failed = nullptr;
    if (!wq::encode_body(s, b, &failed)) {
        dprintfx(D_ALWAYS | D_NLS, 28, 50, "%1$s: 7846-424 Cannot send step %2$s.\n", S()->programName().c_str(),
                 step_id_.c_str());
        setStatus(0);
        return;
    }
    // The answer goes into a member instead of a local, so it is still there after the exchange.
    // Its value is not judged here; only a missing answer is a failure.
    if (!readAck(s, ack_)) {
        dprintfx(D_ALWAYS | D_NLS, 28, 53, "%1$s: 7846-427 Error receiving acknowledgement for step %2$s.\n",
                 S()->programName().c_str(), step_id_.c_str());
        setStatus(0);
    }
}

// ---- UserTasksTerminated (117) -----------------------------------------------------------------

UserTasksTerminatedOutboundTransaction::UserTasksTerminatedOutboundTransaction(const String& step)
    : StarterOutboundTransaction(wq::TC_UserTasksTerminatedTx, 10, kKindStartd), step_(step) {}

// Any answer that arrives counts as success, whatever its value. The limit of 10 allows eleven
// attempts, against four for the transactions with a limit of 3.
void UserTasksTerminatedOutboundTransaction::do_command() {
    WqStream& s = *stream();
    dprintfx(D_FULLDEBUG, "%s Sending UserTasksTerminatedTx to startd.\n", step_.c_str());
    wq::StarterStepBody b(wq::TC_UserTasksTerminatedTx);
    b.step = step_;
    if (!wq::encode_body(s, b)) return fail("%s Could not send step id to Startd, errno=%d.\n", pfx(), errno);
    int ans = 0;
    if (!readAck(s, ans)) fail("%s Could not receive ack of step id from the Startd, errno=%d.\n", pfx(), errno);
}

// ---- MasterTaskStarted (116) ------------------------------------------------------------

MasterTaskStartedOutboundTransaction::MasterTaskStartedOutboundTransaction(const String& step, int pid)
    : StarterOutboundTransaction(wq::TC_MasterTaskStartedCmd, 10, kKindStartd), step_(step), pid_(pid) {}

// Follows the same pattern as UserTasksTerminated: one record out, one answer back, and only its
// arrival matters.
void MasterTaskStartedOutboundTransaction::do_command() {
    WqStream& s = *stream();
    dprintfx(D_FULLDEBUG, "%s Sending MasterTaskStartedCmd to startd.\n", pfx());
    wq::MasterTaskStartedBody b;
    b.step = step_;
    b.pid = pid_;
    if (!wq::encode_body(s, b)) return fail("%s Could not send master_pid to startd, errno=%d.\n", pfx(), errno);
    int ans = 0;
    if (!readAck(s, ans)) fail("%s Could not receive ack of step id from the Startd, errno=%d.\n", pfx(), errno);
}

// ---- SwitchTableFailure (92) ----------------------------------------------------------------

SwitchTableFailureOutboundTransaction::SwitchTableFailureOutboundTransaction(const String& adapter,
                                                                             const std::vector<int>& windows)
    : StarterOutboundTransaction(wq::TC_SwitchTableFailureCmd, 10, kKindStartd), adapter_(adapter), windows_(windows) {}

void SwitchTableFailureOutboundTransaction::do_command() {
    WqStream& s = *stream();
    String ids;
    // Each number is followed by a blank, so windows 3 and 5 give "3 5 ", and an empty list gives
    // an empty text. The string serves the log only; the vector itself is what travels.
    for (int w : windows_) ids += String::format("%d ", w);
    dprintfx(D_ALWAYS, "%s Sending Switch Table error ( adapter %s, windows %s) to startd.\n", pfx(), adapter_.c_str(),
             ids.c_str());
    wq::SwitchTableFailureBody b;
    b.adapter = adapter_;
    b.windows = windows_;
    if (!wq::encode_body(s, b))
        return fail("%s: SwitchTableFailure, Could not send switch table failure (adapter %s) to startd, errno=%d.\n",
                    pfx(), adapter_.c_str(), errno);
    int ans = 0;
    if (!readAck(s, ans))
        fail(
            "%s: SwitchTableFailure, Could not receive switch table failure (adapter %s) acknowledgement from the "
            "Startd, errno=%d.\n",
            pfx(), adapter_.c_str(), errno);
}

// ---- CkptUpdate (93) to the start daemon --------------------------------------------------

StarterCkptUpdateOutboundTransaction::StarterCkptUpdateOutboundTransaction(CkptUpdateData* update)
    : StarterOutboundTransaction(wq::TC_CkptUpdate, 3, kKindStartd), update_(update) {
    // The reference keeps the update alive as long as this transaction exists, including between
    // retries. The destructor gives it back under the same label.
    if (update_) update_->get_ref("StarterCkptUpdateOutbound");
}

StarterCkptUpdateOutboundTransaction::~StarterCkptUpdateOutboundTransaction() {
    if (update_) update_->rel_ref("StarterCkptUpdateOutbound");
}

// Only a checkpoint request waits for an answer; the other events are finished once they are
// written.
void StarterCkptUpdateOutboundTransaction::do_command() {
    WqStream& s = *stream();
    dprintfx(D_CKPT, "%s Sending checkpoint %s update to Startd.\n", pfx(), update_->eventName());
    wq::CkptUpdateBody b;
    b.update = update_;
    const int sent = wq::encode_body(s, b);
    // The update is lent to the body just for the encoding. It is taken out again before either
    // way of returning, because it belongs to the holders of its references and not to the body.
    b.update = nullptr;
    if (!sent) return fail("%s Could not send checkpoint update to Startd, errno=%d.\n", pfx(), errno);
    if (update_->event != CkptUpdateData::REQUEST) return;
    int ans = 0;
    if (!readAck(s, ans))
        return fail("%s Could not receive the answer to the checkpoint request from the Startd, errno=%d.\n", pfx(),
                    errno);
    // Only an answer of exactly 1 grants the request; 0 or any other number is taken as a refusal.
    // When no answer can be read, reply keeps its earlier value.
    update_->reply = ans == 1 ? 1 : 0;
}

// ---- StarterFailure (87), from a child ------------------------------------------------------------

StartupFailureOutboundTransaction::StartupFailureOutboundTransaction(const String& text)
    : OutboundTransAction(wq::TC_StarterFailure, WQ_STREAM_SOCKET), text_(text) {
    // Both ends are starters: a child reports to its parent. The class derives directly from
    // OutboundTransAction, so the retry rule above and transactionResult have no part in it.
    setSendingKind(kKindStarter);
    setReceivingKind(kKindStarter);
}

void StartupFailureOutboundTransaction::do_command() {
    WqStream& s = *stream();
    dprintfx(D_ALWAYS, "%s Sending startup failure message to parent Starter.\n", pfx());
    wq::StarterFailureBody b;
    // This runs in the child, so getpid gives the child's pid, which the parent passes on to
    // childStartupFailure with the text.
    b.pid = static_cast<int>(::getpid());
    b.message = text_;
    const char* failed = nullptr;
    if (!wq::encode_body(s, b, &failed)) {
        dprintfx(D_ALWAYS, "%s Could not send startup error message to parent Starter, errno=%d.\n", pfx(), errno);
        setStatus(0);
        return;
    }
    int ans = -1;
    if (!readAck(s, ans)) {
        dprintfx(D_ALWAYS, "%s Could not receive acknowledgement from parent Starter, errno=%d.\n", pfx(), errno);
        setStatus(0);
    }
}

// ---- inbound: the start daemon's orders --------------------------------------------------------

namespace {

// Runs `f` with the job manager on the dispatcher once the handler is
// done; nothing when no job manager exists (an idle prestarted starter).
template <class F>
void toJobMgr(const char* what, F f) {
    // The job manager is looked up twice: now, so that an early order is logged and dropped, and
    // again when the work runs, because it may be gone by then. The work outlives the handler, so
    // f must hold copies of its data and no references to the handler's locals.
    if (!S()->jobMgr()) {
        dprintfx(D_ALWAYS, "%s %s received before a job step; ignored.\n", pfx(), what);
        return;
    }
    S()->post([f] {
        if (JobMgr* m = S()->jobMgr()) f(m);
    });
}

class JobStepInbound : public InboundTransAction {
public:
    using InboundTransAction::InboundTransAction;
    // Takes the job for a prestarted starter: decode it, acknowledge it, then post assignJob. The
    // status starts at 1 and is set back to 0 when the exchange breaks.
    void do_command() override {
        WqStream& s = *stream();
        dprintfx(D_STARTER, "%s Received JOB STEP command.\n", pfx());
        status_ = 1;
        // One starter serves one step. The unread job is skipped and answered with 0, and the
        // status stays 1 because the refusal is itself a complete exchange.
        if (S()->job()) {
            dprintfx(D_ALWAYS, "%s A job step for a starter that has one already is refused.\n", pfx());
            s.skiprecord();
            writeInt(s, 0);
            return;
        }
        s.set_route_flag(wq::kRouteJobStepToStarter);
        wq::StarterJobBody b;
        // Covers a failed decode as well as an element that is not a Job. Past this test the
        // static_cast below is known to fit.
        if (!wq::decode_body(s, b) || !dynamic_cast<Job*>(b.job)) {
            wq::free_body(b);
            dprintfx(D_ALWAYS, "%s Could not receive job step from Startd.\n", pfx());
            S()->transactionResult = Starter::kTxFailed;
            status_ = 0;
            return;
        }
        s.skiprecord();
        Job* j = static_cast<Job*>(b.job);
        b.job = nullptr;
        // If the acknowledgement cannot be sent, the job is deleted and never assigned, so the
        // starter remains free for another one.
        if (!writeInt(s, 1)) {
            dprintfx(D_ALWAYS, "Job -.-.- could not send ack to Startd.\n");
            delete j;
            status_ = 0;
            return;
        }
        // From here the raw pointer belongs to the posted work, which hands it to assignJob; this
        // handler must not use it again.
        S()->post([j] { S()->assignJob(j); });
    }
};

class JobLimitInbound : public InboundTransAction {
public:
    using InboundTransAction::InboundTransAction;
    // Sends no answer; the status turns 1 as soon as the limit is decoded, whether or not a job
    // manager exists to act on it.
    void do_command() override {
        dprintfx(D_STARTER, "%s Received JOB LIMIT command.\n", pfx());
        wq::JobLimitBody b;
        if (!wq::decode_body(*stream(), b)) {
            dprintfx(D_ALWAYS, "%s Could not receive limit, errno=%d.\n", pfx(), errno);
            return;
        }
        status_ = 1;
        int kind = b.limit_kind, res = b.resource;
        long long hard = b.hard, soft = b.soft;
        // The new values are stored before jobLimitExceeded runs, so it sees the limits that came
        // with this order. At most one limit matches; for another resource none is changed, but
        // the call is still made.
        toJobMgr("JobLimit", [kind, res, hard, soft](JobMgr* m) {
            StepVars& v = m->step()->stepVars();
            if (res == WqLimit::JOB_CPU) v.stepCpuLimit.set(hard, soft);
            if (res == WqLimit::WALL_CLOCK) v.wallClockLimit.set(hard, soft);
            if (res == WqLimit::CKPT_TIME) v.ckptTimeLimit.set(hard, soft);
            S()->jobLimitExceeded(kind);
        });
    }
};

class PingInbound : public InboundTransAction {
public:
    using InboundTransAction::InboundTransAction;
    // Needs no job manager, so an idle prestarted starter answers as well. The status is the
    // result of the write.
    void do_command() override { status_ = writeInt(*stream(), 1); }
};

template <int Code>
class OrderInbound : public InboundTransAction {
public:
    using InboundTransAction::InboundTransAction;
    // Serves the orders that carry no data: nothing is read and no answer is written. Code is a
    // template argument, so each instance always takes the same branch; a code without a case
    // would do nothing and still report success.
    void do_command() override {
        status_ = 1;
        switch (Code) {
            case wq::TC_InitiateExec:
                dprintfx(D_STARTER, "%s Received INITIATE EXECUTABLE command.\n", pfx());
                toJobMgr("InitiateExec", [](JobMgr* m) { m->initiateExecOrder(); });
                break;
            case wq::TC_CompleteJob:
                dprintfx(D_STARTER, "%s Received COMPLETE JOB command.\n", pfx());
                toJobMgr("CompleteJob", [](JobMgr* m) { m->completeOrder(); });
                break;
            case wq::TC_PreemptJob:
                dprintfx(D_STARTER, "%s Received PREEMPT JOB command.\n", pfx());
                toJobMgr("JobPreempt", [](JobMgr* m) { m->preemptOrder(); });
                break;
            case wq::TC_JobResume:
                dprintfx(D_STARTER, "%s Received UNPREEMPT JOB command.\n", pfx());
                toJobMgr("JobResume", [](JobMgr* m) { m->unpreemptOrder(); });
                break;
            default:
                break;
        }
    }
};

class SendJobInbound : public InboundTransAction {
public:
    using InboundTransAction::InboundTransAction;
    // Sends the whole job and then this process's pid as a second value. It reads the job manager
    // directly instead of posting work, because the reply has to go out on this connection before
    // the handler returns. The status becomes 1 only when both parts are written.
    void do_command() override {
        WqStream& s = *stream();
        dprintfx(D_STARTER, "%s Received SEND JOB command.\n", pfx());
        JobMgr* m = S()->jobMgr();
        if (!m) {
            dprintfx(D_ALWAYS, "%s SEND JOB received before a job step; ignored.\n", pfx());
            return;
        }
        s.set_route_flag(wq::kRouteJobFromStarter);
        wq::StarterJobBody b;
        b.job = m->job();
        if (!wq::encode_body(s, b)) {
            dprintfx(D_ALWAYS, "%s Could not route job, errno=%d.\n", pfx(), errno);
            return;
        }
        int pid = static_cast<int>(::getpid());
        if (!writeInt(s, pid)) {
            dprintfx(D_ALWAYS, "%s Could not route pid %d, errno=%d.\n", pfx(), pid, errno);
            return;
        }
        status_ = 1;
    }
};

class QueryJobInbound : public InboundTransAction {
public:
    using InboundTransAction::InboundTransAction;
    void do_command() override {
        WqStream& s = *stream();
        dprintfx(D_STARTER, "%s Received QUERY JOB command.\n", pfx());
        // Finishes the request's record, then turns the stream to writing for the reply.
        s.skiprecord();
        s.encode();
        if (JobMgr* m = S()->jobMgr()) {
            s.set_route_flag(0x5100001Fu);
            Element* e = m->queryJob();
            if (!s.route(e)) {
                dprintfx(D_ALWAYS, "%s Cannot send job to client, errno=%d.\n", pfx(), errno);
                return;
            }
        }
        // The integer element ends the reply. Without a job manager it is all the client gets, so
        // an idle starter answers with an empty list.
        Element* end = Element::allocate_int(9);
        int ok = s.route(end) && s.endofrecord(true);
        // Routing the element a second time in free mode releases it, after which the stream is
        // set back to writing. The outcome of the send was saved in ok beforehand, so this step
        // cannot hide a failure.
        s.free_mode();
        s.route(end);
        s.encode();
        if (!ok) {
            dprintfx(D_ALWAYS, "%s Cannot send ending integer indicator, errno=%d.\n", pfx(), errno);
            return;
        }
        status_ = 1;
    }
};

// ---- inbound: the step's own processes -----------------------------------------------------

class StartupFailureInbound : public InboundTransAction {
public:
    using InboundTransAction::InboundTransAction;
    // The parent's side of StartupFailureOutboundTransaction. The report is passed on only after
    // the acknowledgement went out; if that fails, it is dropped here.
    void do_command() override {
        WqStream& s = *stream();
        dprintfx(D_ALWAYS, "%s Receiving startup failure message from child starter.\n", pfx());
        wq::StarterFailureBody b;
        const char* failed = nullptr;
        if (!wq::decode_body(s, b, &failed)) {
            dprintfx(D_ALWAYS, "%s Could not receive startup error message from child Starter (%s), errno=%d.\n", pfx(),
                     failed ? failed : "?", errno);
            return;
        }
        s.skiprecord();
        if (!writeInt(s, 1)) {
            dprintfx(D_ALWAYS, "%s Could not send acknowledgement child Starter, errno=%d.\n", pfx(), errno);
            return;
        }
        status_ = 1;
        // The posted work runs after the body is gone, so the pid and the text are copied for it.
        int pid = b.pid;
        String text = b.message;
        dprintfx(D_FULLDEBUG, "%s Received startup failure message from child starter, pid=%d.\n", pfx(), pid);
        toJobMgr("StarterFailure", [pid, text](JobMgr* m) { m->childStartupFailure(pid, text); });
    }
};

class TaskPidsInbound : public InboundTransAction {
public:
    using InboundTransAction::InboundTransAction;
    void do_command() override {
        WqStream& s = *stream();
        dprintfx(D_ALWAYS, "%s Receiving task instance update from qtd.\n", pfx());
        wq::TaskPidsBody b;
        if (!wq::decode_body(s, b)) {
            dprintfx(D_ALWAYS, "%s Could not receive process id from qtd, errno=%d.\n", pfx(), errno);
            return;
        }
        s.skiprecord();
        if (!writeInt(s, 1)) {
            dprintfx(D_ALWAYS, "%s Could not send acknowledgement tp qtd, errno=%d.\n", pfx(), errno);
            return;
        }
        status_ = 1;
        std::vector<int> pids = b.pids;
        toJobMgr("TaskInstancePidsUpdate", [pids](JobMgr* m) {
            // The captured vector is const inside the lambda, while updateTaskPids is given a
            // pointer to modifiable ints; hence a second copy. An empty list is passed with a
            // count of 0.
            std::vector<int> copy = pids;
            m->updateTaskPids(copy.data(), static_cast<int>(copy.size()));
        });
    }
};

// CkptOrder (94) from the start daemon: the order record, acknowledged
// once read; the job manager carries it out on the dispatcher.
class CkptOrderInbound : public InboundTransAction {
public:
    using InboundTransAction::InboundTransAction;
    void do_command() override {
        WqStream& s = *stream();
        dprintfx(D_STARTER, "%s Received CHECKPOINT ORDER command.\n", pfx());
        wq::UserCommandBody b(wq::TC_CkptOrder);
        const char* failed = nullptr;
        if (!wq::decode_body(s, b, &failed) || !dynamic_cast<CkptParms*>(b.parms)) {
            dprintfx(D_ALWAYS, "%s Could not receive checkpoint order from Startd (%s), errno=%d.\n", pfx(),
                     failed ? failed : "not an order", errno);
            wq::free_body(b);
            return;
        }
        auto* got = static_cast<CkptParms*>(b.parms);
        // The fields move to an order of its own, because the decoded one is freed before the work
        // runs. A shared pointer is used since std::function needs a copyable capture. The order
        // ends with the last copy of that work.
        auto order = std::make_shared<CkptParms>();
        order->stepId = got->stepId;
        order->type = got->type;
        order->option = got->option;
        order->ckptTimeLimit = got->ckptTimeLimit;
        wq::free_body(b);
        s.skiprecord();
        if (!writeInt(s, 1)) {
            dprintfx(D_ALWAYS, "%s Could not send acknowledgement of the checkpoint order to Startd, errno=%d.\n",
                     pfx(), errno);
            return;
        }
        status_ = 1;
        // The sender already has its 1 at this point, so the acknowledgement says that the order
        // was read, not that it was carried out.
        toJobMgr("CkptOrder", [order](JobMgr* m) {
            // An order for another step than this starter's is not its.
            if (m->step() && order->stepId == m->step()->id())
                m->ckptOrder(order.get());
            else
                dprintfx(D_ALWAYS, "%s A checkpoint order for step %s is not this starter's; ignored.\n", pfx(),
                         order->stepId.c_str());
        });
    }
};

// A checkpoint report from inside the job (its own checkpoint): applied to
// the step on the dispatcher as the starter's own checkpoints are.
class StarterCkptUpdateData : public CkptUpdateData {
public:
    // START is only a starting value; CkptUpdateInbound overwrites it with the event of the
    // report.
    StarterCkptUpdateData() { event = START; }
    // The base class updates the step first, then the status manager saves the start data, and
    // last the start daemon is told. A REQUEST is not forwarded here, because requestCkpt puts
    // that question to the daemon itself.
    int processCkptStart(Step* step) override {
        const int rc = CkptUpdateData::processCkptStart(step);
        StatusMgr* sm = S()->jobMgr()->statusMgr();
        sm->saveCkptStartData();
        if (event != REQUEST) forward();
        return rc;
    }
    // Asks through the status manager and waits for the result, using the current time if the
    // report has none. On a refusal the step's progress marks are cleared, so it does not go on
    // looking like a step in the middle of a checkpoint.
    int requestCkpt(Step* step) override {
        String text;
        StatusMgr* sm = S()->jobMgr()->statusMgr();
        const bool ok = sm->requestCkpt(time ? time : static_cast<int>(::time(nullptr)), text);
        if (!ok) {
            step->editCkpt().ckptInProgress = 0;
            step->editCkpt().ckptStartTime = 0;
        }
        reply = ok ? 1 : 0;
        return reply;
    }
    // With no checkpoint of the starter's own running, the end is applied, saved and forwarded,
    // and any waiting action is enforced. While one is running, an END is forwarded and enforced
    // without touching the step's data, and any other event has no effect.
    int processCkptEnd(Step* step) override {
        JobMgr* m = S()->jobMgr();
        StatusMgr* sm = m->statusMgr();
        if (!sm->ckptStarterRunning()) {
            CkptUpdateData::processCkptEnd(step);
            sm->saveCkptEndData(endTime, returnCode);
        }
        if (!(sm->ckptStarterRunning() && event != END)) {
            forward();
            m->enforceActionAfterCkpt(returnCode, 0);
        }
        return 0;
    }
    // A checkpoint that did not start leaves no progress marks on the step. The action that
    // follows a checkpoint is still enforced, with -1 as the return code.
    int processCkptStartFail(Step* step) override {
        step->editCkpt().ckptInProgress = 0;
        step->editCkpt().ckptStartTime = 0;
        forward();
        S()->jobMgr()->enforceActionAfterCkpt(-1, 0);
        return 0;
    }

private:
    // The step id is filled in from this starter's own step; CkptUpdateInbound does not copy the
    // one in the report.
    void forward() {
        stepId = S()->jobMgr()->step()->id();
        S()->jobMgr()->statusMgr()->sendCkptUpdate(*this);
    }
};

// CkptUpdate (93) from a process of the step: a report of the job's own
// checkpoint. A request (event 0) gets the start daemon's answer back on
// the same connection.
class CkptUpdateInbound : public InboundTransAction {
public:
    using InboundTransAction::InboundTransAction;
    // The longest message of a report that is kept.
    static constexpr int kMaxMessage = 1024;
    void do_command() override {
        WqStream& s = *stream();
        dprintfx(D_STARTER, "%s Received CHECKPOINT UPDATE command.\n", pfx());
        wq::CkptUpdateBody b;
        const char* failed = nullptr;
        if (!wq::decode_body(s, b, &failed) || !dynamic_cast<CkptUpdateData*>(b.update)) {
            dprintfx(D_ALWAYS, "%s Could not receive checkpoint update (%s), errno=%d.\n", pfx(),
                     failed ? failed : "not an update", errno);
            wq::free_body(b);
            return;
        }
        auto* got = static_cast<CkptUpdateData*>(b.update);
        auto u = std::make_shared<StarterCkptUpdateData>();
        // This reference is never given back. It keeps the count from reaching zero when an
        // outbound transaction takes and releases its own, so the shared pointer alone decides
        // when the object ends.
        u->get_ref(nullptr);
        u->event = got->event;
        u->time = got->time;
        u->startTime = got->startTime;
        u->endTime = got->endTime;
        u->returnCode = got->returnCode;
        u->primaryError = got->primaryError;
        u->secondaryErrorHigh = got->secondaryErrorHigh;
        u->secondaryErrorLow = got->secondaryErrorLow;
        // A message of exactly 1024 characters is kept whole; a longer one loses everything after
        // that.
        u->message = got->message.length() > kMaxMessage ? got->message.substr(0, kMaxMessage) : got->message;
        wq::free_body(b);
        s.skiprecord();
        status_ = 1;
        if (!S()->jobMgr()) {
            dprintfx(D_ALWAYS, "%s CkptUpdate received before a job step; ignored.\n", pfx());
            // The sender of a request waits for an answer, so it gets a refusal even here. The
            // other events expect none.
            if (u->event == CkptUpdateData::REQUEST) writeInt(s, 0);
            return;
        }
        // Handlers run on the dispatcher, between the job manager's work:
        // the report is applied at once, and a request's answer (the start
        // daemon's, asked synchronously) goes back on this connection.
        JobMgr* m = S()->jobMgr();
        // This call completes before reply is read below. For a request that includes the exchange
        // with the start daemon, so the dispatcher is held until the daemon answers or the retries
        // run out.
        if (m->step()) u->processData(m->step());
        if (u->event != CkptUpdateData::REQUEST) return;
        const int reply = u->reply;
        dprintfx(D_CKPT, "%s Sending response (%d) for checkpoint request.\n", pfx(), reply);
        if (!writeInt(s, reply))
            dprintfx(D_ALWAYS, "%s Could not send the answer to the checkpoint request, errno=%d.\n", pfx(), errno);
    }
};

}  // namespace

// The same code can mean different things by direction: TC_SendJobStep arriving here asks this
// starter for its job, while SendJobStepOutboundTransaction uses it to fetch one. A job for a
// prestarted starter arrives as TC_JobStepCmd.
void registerStarterCommands(CommandTable& t) {
    using R = wq::SenderRole;
    // Only the start daemon (root, on this machine) sends on this listener:
    // nothing that a step's own process sends is served here.
    const CommandRow rows[] = {
        {wq::TC_QueryJobs, R::Daemon, &CommandDriver<QueryJobInbound>::run},
        {wq::TC_InitiateExec, R::Daemon, &CommandDriver<OrderInbound<wq::TC_InitiateExec>>::run},
        {wq::TC_Ping, R::Daemon, &CommandDriver<PingInbound>::run},
        {wq::TC_JobLimit, R::Daemon, &CommandDriver<JobLimitInbound>::run},
        {wq::TC_SendJobStep, R::Daemon, &CommandDriver<SendJobInbound>::run},
        {wq::TC_CompleteJob, R::Daemon, &CommandDriver<OrderInbound<wq::TC_CompleteJob>>::run},
        {wq::TC_CkptOrder, R::Daemon, &CommandDriver<CkptOrderInbound>::run},
        {wq::TC_PreemptJob, R::Daemon, &CommandDriver<OrderInbound<wq::TC_PreemptJob>>::run},
        {wq::TC_JobResume, R::Daemon, &CommandDriver<OrderInbound<wq::TC_JobResume>>::run},
        {wq::TC_JobStepCmd, R::Daemon, &CommandDriver<JobStepInbound>::run},
    };
    // The count is computed from the array, so a new row needs no other change.
    t.addRows(rows, sizeof rows / sizeof rows[0], "Starter");
}

// Keeps the children's codes in a separate table, so a code is served on this listener only if it
// has a row here. TC_CkptUpdate arrives from the job's processes, and
// StarterCkptUpdateOutboundTransaction sends the same code on to the start daemon.
void registerStepListenerCommands(CommandTable& t) {
    using R = wq::SenderRole;
    // Only the starter's own children report on this listener; what the
    // start daemon sends is not served here.
    const CommandRow rows[] = {
        {wq::TC_StarterFailure, R::Child, &CommandDriver<StartupFailureInbound>::run},
        {wq::TC_TaskInstancePidsUpdateCmd, R::Child, &CommandDriver<TaskPidsInbound>::run},
        // The job's own checkpoints: its processes run as the owner.
        {wq::TC_CkptUpdate, R::Child, &CommandDriver<CkptUpdateInbound>::run},
    };
    t.addRows(rows, sizeof rows / sizeof rows[0], "Starter step listener");
}
