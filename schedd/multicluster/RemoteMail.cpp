// Mail between clusters (RemoteMail.h) and the daemon's sendRemoteMail.
#include "multicluster/RemoteMail.h"

#include <pwd.h>

#include <cstring>
#include <memory>
#include <vector>

#include "cluster/MultiCluster.h"
#include "config/ConfigSnapshot.h"
#include "config/SettingKeys.h"
#include "config/WqConfigRecords.h"
#include "core/KxDaemon.h"
#include "core/ScheddJob.h"
#include "log/Debug.h"
#include "multicluster/Multicluster.h"
#include "net/PeerIdentity.h"
#include "net/RefusalLog.h"
#include "net/TransactionCodes.h"
#include "proc/Mailer.h"
#include "records/Machine.h"
#include "trans/BodiesSchedd.h"
#include "trans/MachineQueue.h"
#include "xdr/WqStream.h"

namespace {

const char* const kRemote = "virtual void RemoteMailInboundTransaction::do_command()";
const char* const kForward = "virtual void ForwardMailInboundTransaction::do_command()";

// A host word names a configured machine of this cluster (empty: no
// host); a machine this daemon only heard from is none.
bool host_of_this_cluster(const String& host) {
    return host.empty() || WqConfigRecords::find_machine(host.c_str()) != nullptr;
}

// "schedd.number": the job was made by a schedule daemon of this cluster.
bool job_of_this_cluster(const String& job) {
    const char* s = job.c_str();
    // The last dot is the one that counts, because a schedule daemon's name may hold dots itself:
    // "a.b.17" gives "a.b", which is then looked up. A job with no dot, or with nothing before it,
    // belongs to no daemon here.
    const char* dot = std::strrchr(s, '.');
    if (!dot || dot == s) return false;
    const String schedd = job.substr(0, static_cast<int>(dot - s));
    return WqConfigRecords::find_machine(schedd.c_str()) != nullptr;
}

// Hands the mail to one fixed address, without a gateway list, so reInit has no other daemon to
// turn to once the retries are used up. 1 means queued, not delivered; an empty address or a port
// of 0 or less gives 0 before any queue is looked up.
int queue_mail(int code, const wq::MailBody& mail, const String& address, int port) {
    if (address.empty() || port <= 0) return 0;
    MachineQueue* q = MachineQueue::forTarget(address.c_str(), port, WQ_STREAM_SOCKET);
    if (!q) return 0;
    const int queued = q->enQueue(new MailOutboundTransaction(code, mail), nullptr);
    q->rel_ref(nullptr);
    return queued != 0 ? 1 : 0;
}

// RemoteMail to the schedule daemons of the mail's cluster, the first
// first.
int send_to_cluster(const wq::MailBody& mail) {
    String why;
    // When no gateway is found, the list is empty and `why` carries the reason into the log line.
    std::vector<mc::Gateway> targets = mc::gateways(mail.cluster, why, true);
    if (targets.empty()) {
        dprintfx(D_ALWAYS, "(VEVEZO) Mail for %s of cluster %s is not sent: %s.\n", mail.user.c_str(),
                 mail.cluster.c_str(), why.c_str());
        return 0;
    }
    auto* t = new MailOutboundTransaction(wq::TC_RemoteMailCmd, mail, std::move(targets));
    // The reference is held across queueOn, since the queue may be finished with the transaction
    // before this function is. One transaction serves the whole gateway list: only the first is
    // queued here, and reInit moves on to the later ones.
    t->get_ref("send_to_cluster");
    const bool queued = t->queueOn(0);
    t->rel_ref("send_to_cluster");
    return queued ? 1 : 0;
}

}  // namespace

// Mail takes one of three ways: straight to the local mailer, to a gateway of the other cluster
// when this daemon is outbound, or to an outbound schedule daemon of this cluster, whose
// ForwardMailInboundTransaction sends it on.
void KxDaemon::sendRemoteMail(const String& user, const String& host, const String& subject, const String& text,
                              const String& cluster, const String& jobId) {
    dprintfx(D_FULLDEBUG, "(VEVEZO) %s: Input - user = %s submitHost = %s subject = %s.\n",
             "void KxDaemon::sendRemoteMail()", user.c_str(), host.c_str(), subject.c_str());
    if (user.empty()) {
        dprintfx(D_ALWAYS, "(VEVEZO) %s: No user to mail about \"%s\".\n", myName(), subject.c_str());
        return;
    }
    // An empty cluster means this one. RemoteMailInboundTransaction relies on that: it passes an
    // empty cluster, so mail that came in from another cluster is delivered here and not sent out
    // again.
    if (!cluster.empty() && cluster != mc::local_cluster()) {
        wq::MailBody mail;
        mail.cluster = cluster;
        mail.user = user;
        mail.submitHost = host;
        mail.subject = subject;
        mail.message = text;
        mail.job = jobId;
        if (mc::i_am_outbound()) {
            mail.code = wq::TC_RemoteMailCmd;
            send_to_cluster(mail);
            return;
        }
        mail.code = wq::TC_ForwardMailCmd;
        std::vector<String> outbound;
        if (wq::mc::local_outbound_schedds(cluster, outbound) != 0 || outbound.empty()) {
            dprintfx(D_ALWAYS, "(VEVEZO) Mail for %s of cluster %s is not sent: no outbound schedule daemon.\n",
                     user.c_str(), cluster.c_str());
            return;
        }
        WqMachine* m = Machine::find_machine(outbound[0].c_str());
        // The configured name stands in for the address when the machine is not known or has no
        // address recorded.
        const String address = m && !m->address().empty() ? m->address() : outbound[0];
        queue_mail(wq::TC_ForwardMailCmd, mail, address, daemonPortOn(outbound[0], wq::Program::Schedd));
        return;
    }
    LocalMailer mailer;
    mailer.initialize(user, host, subject);
    // The text goes in as an argument, not as the format, because it may come from another cluster
    // and a percent sign in it must be mailed as it stands.
    mailer.append_line("%s", text.c_str());
    mailer.send();
}

// The last step for mail that reInit gives up on: the administrators get the original subject and
// text, under a title that names the user, host and cluster.
void KxDaemon::sendLocalMailAdmin(const String& cluster, const String& user, const String& host, const String& subject,
                                  const String& text) {
    std::shared_ptr<const ConfigSnapshot> cfg = theConfig();
    String recipients;
    // Without a configuration the list is empty. Names are joined with a blank after each, so "a"
    // and "b" become "a b ".
    for (const String& a : cfg ? cfg->cluster().getList(wq::setting::WAVEQ_ADMIN) : std::vector<String>())
        recipients += a + " ";
    const String title = String::format("Remote mail failed for user %s@%s from cluster %s", user.c_str(), host.c_str(),
                                        cluster.c_str());
    dprintfx(D_ALWAYS, "(VEVEZO) %s; the administrators are told.\n", title.c_str());
    // The log line above is written first, so the failure leaves a trace even when no
    // administrator is configured.
    if (recipients.empty()) return;
    LocalMailer mailer;
    mailer.initialize(recipients, String(), title);
    mailer.append_line("%s", title.c_str());
    mailer.append_line("\n");
    mailer.append_line("%s", subject.c_str());
    mailer.append_line("%s", text.c_str());
    mailer.send();
}

// ---- RemoteMail (139) ---------------------------------------------------------------

RemoteMailInboundTransaction::~RemoteMailInboundTransaction() = default;

// A sender in another cluster can fail the general check of machines and still be a proper
// gateway. do_command makes its own check of the peer's identity before it decodes anything, so it
// can be run from here too.
int RemoteMailInboundTransaction::validateFailure() {
    do_command();
    return 1;
}

void RemoteMailInboundTransaction::do_command() {
    WqStream& s = *stream();
    KxDaemon* d = KxDaemon::theKxDaemon;
    const PeerIdentity* peer = s.peer_identity();
    String why;
    // The sending cluster is taken from the identity of the connection, not from the mail record,
    // which has not been read yet. An empty result means the peer is no gateway, and `why` tells
    // the reason.
    const String from = mc::gateway_cluster_of(peer, why);
    if (from.empty()) {
        const String addr = peer ? peer->address : String();
        log_refusal(addr.c_str(),
                    "%s: RemoteMail (code 139) from %s refused before its record is read: %s; the connection is "
                    "closed.\n",
                    kRemote, addr.c_str(), why.c_str());
        setStatus(0);
        return;
    }
    dprintfx(D_FULLDEBUG, "(VEVEZO) RemoteMailInboundTransaction: Receiving RemoteMailCmd.\n");
    wq::MailBody mail(wq::TC_RemoteMailCmd);
    s.decode();
    // A record read only in part is no mail: it is neither acknowledged
    // nor acted on, and the sender, hearing nothing, sends it whole again.
    if (!wq::decode_body(s, mail)) {
        dprintfx(D_ALWAYS,
                 "(VEVEZO) %s: A mail from cluster %s could not be read whole; it is not acknowledged and nothing is "
                 "mailed.\n",
                 kRemote, from.c_str());
        setStatus(0);
        return;
    }
    // The acknowledgement says only that the record was read whole. It goes out before the checks
    // below, so mail they refuse is still acknowledged and the sender does not send it again.
    setStatus(1);
    if (!KxDaemon::send_ack(s, 1))
        dprintfx(D_ALWAYS, "(VEVEZO) RemoteMailInboundTransaction: Error sending ack to remote inbound Schedd.\n");
    // Mail from another cluster goes only to a user of this cluster about a
    // job of this cluster, at one of its hosts.
    struct passwd pw {};
    struct passwd* pp = nullptr;
    std::vector<char> buf(16384);
    // getpwnam_r returns 0 for an unknown name as well and then leaves `pp` null, so both are
    // tested. A lookup that fails, for instance because the buffer is too small, counts as an
    // unknown user.
    const bool known =
        !mail.user.empty() && getpwnam_r(mail.user.c_str(), &pw, buf.data(), buf.size(), &pp) == 0 && pp != nullptr;
    if (!known || !job_of_this_cluster(mail.job) || !host_of_this_cluster(mail.submitHost)) {
        log_refusal(from.c_str(),
                    "%s: Mail from cluster %s for %s at %s about job %s refused: not a user, job and host of this "
                    "cluster; nothing is mailed.\n",
                    kRemote, from.c_str(), mail.user.c_str(), mail.submitHost.c_str(), mail.job.c_str());
        return;
    }
    dprintfx(D_ALWAYS, "(VEVEZO) %s: Mail from cluster %s for %s about job %s.\n", kRemote, from.c_str(),
             mail.user.c_str(), mail.job.c_str());
    if (d) d->sendRemoteMail(mail.user, mail.submitHost, mail.subject, mail.message, String(), mail.job);
}

// ---- ForwardMail (149) --------------------------------------------------------------

ForwardMailInboundTransaction::~ForwardMailInboundTransaction() = default;

// Receives the mail that sendRemoteMail hands over on a daemon that is not outbound, and sends it
// out again as RemoteMail.
void ForwardMailInboundTransaction::do_command() {
    WqStream& s = *stream();
    dprintfx(D_FULLDEBUG, "%s: Receiving ForwardMailCmd.\n", kForward);
    wq::MailBody mail(wq::TC_ForwardMailCmd);
    s.decode();
    // As for RemoteMail: a record read only in part is not acknowledged
    // and nothing is forwarded.
    if (!wq::decode_body(s, mail)) {
        dprintfx(D_ALWAYS,
                 "%s: A mail to forward could not be read whole; it is not acknowledged and nothing is sent.\n",
                 kForward);
        setStatus(0);
        return;
    }
    setStatus(1);
    if (!KxDaemon::send_ack(s, 1)) dprintfx(D_ALWAYS, "%s: Error sending ack to remote inbound Schedd.\n", kForward);
    String why;
    // Mail for this cluster, or for none, stops here and does not circle between daemons. The
    // gateways are looked up last, after the cheaper tests.
    if (!mc::i_am_outbound() || mail.cluster.empty() || mail.cluster == mc::local_cluster() ||
        mc::inbound_gateways(mail.cluster, why).empty()) {
        dprintfx(D_ALWAYS, "%s: Mail for %s of cluster %s is not forwarded: this daemon sends nothing there.\n",
                 kForward, mail.user.c_str(), mail.cluster.c_str());
        return;
    }
    mail.code = wq::TC_RemoteMailCmd;
    send_to_cluster(mail);
}

// ---- the sender ---------------------------------------------------------------------

MailOutboundTransaction::MailOutboundTransaction(int code, const wq::MailBody& mail, std::vector<mc::Gateway> targets)
    : OutboundTransAction(code, WQ_STREAM_SOCKET), mail_(mail), targets_(std::move(targets)) {
    // The copy's code is set to that of the transaction, whatever the caller left in the record,
    // so the two agree.
    mail_.code = code;
    setSendingKind(2);
    setReceivingKind(2);
    dprintfx(D_FULLDEBUG, "(VEVEZO) RemoteMailOutboundTransaction: user = %s, submitHost = %s and subject = %s\n",
             mail_.user.c_str(), mail_.submitHost.c_str(), mail_.subject.c_str());
}

MailOutboundTransaction::~MailOutboundTransaction() = default;

void MailOutboundTransaction::do_command() {
    WqStream* s = stream();
    wq::AckBody ack(0);
    // The order is the protocol: send the record, wait for the acknowledgement, then skip to the
    // end of its record. The value of the acknowledgement is not examined, since a receiver that
    // could not read the mail sends none.
    if (!s || !wq::encode_body(*s, mail_) || !wq::decode_body(*s, ack) || !s->skiprecord()) {
        dprintfx(D_ALWAYS, "(VEVEZO) Mail for %s of cluster %s could not be handed to %s.\n", mail_.user.c_str(),
                 mail_.cluster.c_str(), getQueueMachineName().c_str());
        setStatus(0);
        return;
    }
    setStatus(1);
}

bool MailOutboundTransaction::queueOn(size_t index) {
    if (index >= targets_.size()) return false;
    // Both fields are set before enQueue, because the queue may run the transaction from then on.
    // Resetting the count gives each gateway its full number of tries.
    index_ = index;
    retries_ = 0;
    // Between clusters over TLS only, as jobs travel.
    MachineQueue* q = mc::peer_queue(targets_[index]);
    if (!q) return false;
    const int queued = q->enQueue(this, nullptr);
    q->rel_ref(nullptr);
    return queued != 0;
}

int MailOutboundTransaction::reInit(int) {
    // With a limit of 3, for example, the first three failures resend to the same daemon; the
    // fourth makes the count 4 and falls through, so four tries were made.
    if (++retries_ <= kRetryLimit) return REINIT_RESEND;
    if (!targets_.empty()) {
        // Logged before queueOn, which changes both the index and the count. Past the last gateway
        // queueOn returns before touching either, so the final log line still shows the tries made
        // there.
        dprintfx(D_ALWAYS, "(VEVEZO) Mail for %s of cluster %s could not be handed to Schedd %s after %d tries.\n",
                 mail_.user.c_str(), mail_.cluster.c_str(), targets_[index_].host.c_str(), retries_);
        // The next schedule daemon has a queue of its own; this one lets
        // the mail go.
        if (queueOn(index_ + 1)) return REINIT_GIVE_UP;
    }
    dprintfx(D_ALWAYS, "(VEVEZO) Mail for %s of cluster %s is given up after %d tries.\n", mail_.user.c_str(),
             mail_.cluster.c_str(), retries_);
    if (KxDaemon* d = KxDaemon::theKxDaemon)
        d->sendLocalMailAdmin(mail_.cluster, mail_.user, mail_.submitHost, mail_.subject, mail_.message);
    return REINIT_GIVE_UP;
}
