// Queries given in another cluster, answered here, and the multicluster
// query (RemoteQuery.h). Each forwarded query is an outbound transaction on
// the queue of the daemon it asks; its answer, or the failures of every
// attempt once it gives up, goes back as one return data record.
#include "multicluster/RemoteQuery.h"

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "api/WqQuery.h"
#include "cluster/BodiesRemoteCmd.h"
#include "cluster/MultiCluster.h"
#include "cluster/SiteExits.h"
#include "config/ConfigSnapshot.h"
#include "config/SettingKeys.h"
#include "config/SettingSource.h"
#include "config/WqConfigRecords.h"
#include "core/KxDaemon.h"
#include "log/Debug.h"
#include "multicluster/RemoteCmd.h"
#include "net/TransactionCodes.h"
#include "proc/Process.h"
#include "proc/UserCred.h"
#include "records/CmdParms.h"
#include "records/Machine.h"
#include "thread/Event.h"
#include "thread/Thread.h"
#include "trans/BodiesClassQuery.h"
#include "trans/BodiesMoveJob.h"
#include "trans/BodiesQuery.h"
#include "trans/BodiesSchedd.h"
#include "trans/MachineQueue.h"
#include "trans/QueryReturnData.h"
#include "xdr/FileDesc.h"
#include "xdr/WqStream.h"

namespace {

// Answers queries relayed from another cluster. dispatch() picks the path by the original command
// code: a wqq child process run on the calling thread, this daemon's own configuration, or a
// transaction queued to the central manager or a schedule daemon. Once made, a transaction owns
// the relayed record and one reference to the query; do_command() sends, decodes and replies,
// while reInit() counts failures and replies when the limit is passed. Records handed to
// send_back() leave on a thread of their own, so their retries hold up no queue.
// mcluster_records() feeds both the local answer and write_mcluster_answer(), the serving side of
// the multicluster query.
constexpr const char* kCmd = "RemoteCmd";
// Attempts to hand the answer to the relaying schedule daemon.
constexpr int kReturnAttempts = 4;
// The most of each of the query command's outputs that goes back.
constexpr size_t kMaxOutput = 256 * 1024;

// The wait doubles from one second: attempt 0 starts at once, and attempts 1, 2 and 3 wait 1, 2
// and 4 seconds, so run_return() keeps trying for at least 7 seconds.
void pause_before(int attempt) {
    if (attempt > 0) std::this_thread::sleep_for(std::chrono::seconds(1 << (attempt - 1)));
}

// ---- the way back ----------------------------------------------------------------------

struct Return {
    // One reference, taken by send_back() and given back by the destructor. Deleting the Return is
    // therefore all it takes to let the record go, whether or not a thread ever ran.
    ReturnData* data = nullptr;
    String cluster;
    String schedd;
    ~Return() {
        if (data) data->rel_ref("remotequery::Return");
    }
};

void run_return(void* arg) {
    // The thread owns the Return from here on: the return after a successful send and the way out
    // after the last failure both free it.
    std::unique_ptr<Return> r(static_cast<Return*>(arg));
    for (int attempt = 0; attempt < kReturnAttempts; ++attempt) {
        pause_before(attempt);
        // Fresh for each attempt, so that a log line gives the reason of that attempt alone.
        String why;
        if (wq::send_return_data_to_cluster(*r->data, r->cluster, r->schedd, &why)) return;
        dprintfx(D_ALWAYS, "(VEVEZO) Cannot send the query's return data to %s of cluster %s: %s.\n", r->schedd.c_str(),
                 r->cluster.c_str(), why.c_str());
    }
    dprintfx(D_ALWAYS, "(VEVEZO) Return data of the query for cluster %s given up after %d attempts.\n",
             r->cluster.c_str(), kReturnAttempts);
}

// The base fields every answer of a forwarded query carries.
void address(ReturnData& d, const RemoteCmdParms& r, int rc) {
    // The values are copied now, so a transaction must have settled its rc_ before it calls this.
    // The message text is left to the caller.
    d.rc = rc;
    d.flags = 1;
    d.type = 0;
    d.destHostname = r.origHost;
    d.socketPort = r.socketPort;
}

// The schedule daemon queue of a machine of this cluster; null when there
// is none. The caller gives the queue's reference back.
MachineQueue* schedd_queue(const String& host, WqMachine*& m) {
    // m is set in every case and is null when the host is empty or unknown. A known machine
    // without a schedule daemon port still gives a null queue, so callers test the queue and not
    // m; a queue that is not null means that m is set too.
    KxDaemon* d = KxDaemon::theKxDaemon;
    m = host.empty() ? nullptr : Machine::find_machine(host.c_str());
    const int port = d && m ? d->daemonPortOn(m->name(), wq::Program::Schedd) : 0;
    return port > 0 ? MachineQueue::forTarget(m->name().c_str(), port, WQ_STREAM_SOCKET, m) : nullptr;
}

// Names are compared as well as pointers, so that two records of one machine still count as the
// same. False when the daemon or its own machine record is not there.
bool is_this_machine(const WqMachine* m) {
    KxDaemon* d = KxDaemon::theKxDaemon;
    WqMachine* me = d ? d->myMachine() : nullptr;
    return m && me && (m == me || m->name() == me->name());
}

// ---- the forwarded queries -------------------------------------------------------------

// One relayed query on its way to the daemon that answers it. Holds both
// records; every failure's text is kept for the reply.
class RemoteQueryOutbound : public OutboundTransAction {
public:
    // Takes over remote outright, but takes no reference to parms itself: the caller must have
    // taken the one that the destructor gives back. limit counts resends, so 3 allows four
    // attempts and 5 allows six.
    RemoteQueryOutbound(int code, int limit, QueryParms* parms, RemoteCmdParms* remote)
        : OutboundTransAction(code, WQ_STREAM_SOCKET), parms_(parms), remote_(remote), limit_(limit) {}
    ~RemoteQueryOutbound() override {
        if (parms_) parms_->rel_ref("RemoteQueryOutbound");
        delete remote_;
    }

protected:
    // Writes the query record (codes other than 141) and ends the request.
    bool sendRequest(const char* what) {
        WqStream* s = stream();
        // Without a stream no text is kept; the attempt just counts as failed.
        if (!s) return false;
        if (code() == wq::TC_QueryMClusterCmd) {
            // The multicluster query is the header alone.
            std::unique_ptr<wq::TransBody> none = wq::make_body(code());
            if (none && wq::encode_body(*s, *none)) return true;
            report(String::format("%s:%s: Error sending endofrecord. Will Retry.\n", header().c_str(), what));
            return false;
        }
        wq::QueryRequestBody body(code());
        // Borrowed for the encoding only and detached before the result is looked at, since a
        // resend needs the same record.
        body.parms = parms_;
        const char* failed = nullptr;
        const int sent = wq::encode_body(*s, body, &failed);
        body.parms = nullptr;
        if (sent) return true;
        // encode_body names the item it failed on, which tells a failure at the closing mark of
        // the record from one in the parameters.
        if (failed && std::string(failed) == wq::kEndOfRecordItem)
            report(String::format("%s:%s: Error sending endofrecord. Will Retry.\n", header().c_str(), what));
        else
            report(String::format("%s:%s: Cannot send parameters to %s. Will Retry.\n", header().c_str(), what,
                                  code() == wq::TC_QueryMClusterCmd ? "Schedd" : "CM"));
        return false;
    }

    // errors_ is not cleared between attempts, so the reply of a later attempt that succeeds still
    // lists the earlier failures. The text is logged through "%s" so that a percent sign within it
    // is not read as a format.
    void report(const String& text) {
        dprintfx(D_ALWAYS, "%s", text.c_str());
        errors_ += text;
    }
    String header() const { return remotequery::debug_header(*remote_); }

    // The reply: the caller's record, addressed, with every failure text.
    void reply(ReturnData& d) {
        // The failures are appended, so any text the caller has already put into the record stays
        // in front.
        address(d, *remote_, rc_);
        d.messages += errors_;
        remotequery::send_back(d, *remote_);
    }

    // The retry decision of the status queries: after the limit, an empty
    // record of the class with every failure text.
    int giveUp(ReturnData* empty, const char* what, const char* whom) {
        // Takes charge of `empty` either way: a resend deletes it unused, giving up sends it. With
        // a limit of 5, failures 1 to 5 resend; the sixth makes retries_ 6, which is the number
        // the text shows.
        if (++retries_ <= limit_) {
            delete empty;
            return REINIT_RESEND;
        }
        // An attempt that failed without setting a code, for instance while sending, leaves 0
        // here, which would read as success, so -9 takes its place. A -5 set by a failed decode is
        // kept.
        if (rc_ == 0) rc_ = -9;
        // This reference spans the send: send_back() takes its own for the thread, and the release
        // below drops only this one.
        empty->get_ref("RemoteQueryOutbound");
        const String text = String::format("%s:%s: Tried to send remote request to %s %d times. Giving up.\n",
                                           header().c_str(), what, whom, retries_);
        dprintfx(D_ALWAYS, "%s", text.c_str());
        address(*empty, *remote_, rc_);
        // The final text comes first, followed by the failures of the single attempts in the order
        // they happened.
        empty->messages = text + errors_;
        remotequery::send_back(*empty, *remote_);
        empty->rel_ref("RemoteQueryOutbound");
        return REINIT_GIVE_UP;
    }

    QueryParms* parms_;
    RemoteCmdParms* remote_;
    int retries_ = 0;
    int limit_;
    // Set back to 0 at the start of each do_command(), so it tells of the last attempt that ran,
    // whereas errors_ gathers over all of them.
    int rc_ = 0;
    String errors_;
};

// The job query (31) to the central manager or to a schedule daemon.
class QueryRemoteJobOutboundTransaction : public RemoteQueryOutbound {
public:
    // Three resends, against five for the other queries.
    QueryRemoteJobOutboundTransaction(QueryParms* p, RemoteCmdParms* r)
        : RemoteQueryOutbound(wq::TC_QueryJobs, 3, p, r) {}

    void do_command() override {
        const char* fn = "virtual void QueryRemoteJobOutboundTransaction::do_command()";
        rc_ = 0;
        dprintfx(D_FULLDEBUG, "(VEVEZO) %s: Sending remote query job request to CM or Schedd.\n", fn);
        WqStream* s = stream();
        // This query does not go through sendRequest() or report(): a failed exchange is logged
        // and sets -5 but adds nothing to errors_, and the answer on giving up holds only the text
        // made in reInit().
        wq::QueryRequestBody body(code());
        body.parms = parms_;
        const int sent = s ? wq::encode_body(*s, body) : 0;
        body.parms = nullptr;
        if (!sent) {
            rc_ = -5;
            dprintfx(D_ALWAYS, "(VEVEZO) %s: Cannot send cmdparm to CM or Schedd.\n", fn);
            setStatus(0);
            return;
        }
        wq::QueryAnswerBody answer;
        // Tied to the answer before the decoding starts, so that the early return after a failed
        // decode is covered as well as the normal end.
        wq::BodyFree freed(answer);
        // Has to be set after the request is out and before the answer is decoded; each kind of
        // query sets a flag of its own at this point.
        s->set_route_flag(wq::kQueryJobsRouteFlag);
        if (!wq::decode_body(*s, answer)) {
            rc_ = -5;
            dprintfx(D_ALWAYS, "(VEVEZO) %s: Cannot receive data from CM or Schedd.\n", fn);
            setStatus(0);
            return;
        }
        auto* data = new QJobReturnData;
        data->get_ref("QueryRemoteJobOutboundTransaction");
        // An object that is no Job is passed over without an error, since the cast then gives
        // null.
        for (Element* e : answer.objects)
            if (auto* j = dynamic_cast<Job*>(e)) {
                dprintfx(D_FULLDEBUG, "(VEVEZO) %s: Received Job %s.\n", fn, j->name().c_str());
                data->jobs.insert(j);
            }
        data->cmd = remote_->origCmd;
        address(*data, *remote_, rc_);
        remotequery::send_back(*data, *remote_);
        data->rel_ref("QueryRemoteJobOutboundTransaction");
    }

    int reInit(int) override {
        if (++retries_ <= limit_) return REINIT_RESEND;
        // No job record was decoded, yet the answer is still of the job query's own class, with an
        // empty job list and the reason in its messages.
        auto* data = new QJobReturnData;
        data->get_ref("QueryRemoteJobOutboundTransaction");
        const String text = String::format(
            "%s: %s: Tried to send remote request %d times. Giving up.\n", header().c_str(),
            "virtual OutboundTransAction::_reinit_rc QueryRemoteJobOutboundTransaction::reInit(int)", retries_);
        dprintfx(D_ALWAYS, "%s", text.c_str());
        address(*data, *remote_, rc_);
        data->messages = text;
        remotequery::send_back(*data, *remote_);
        data->rel_ref("QueryRemoteJobOutboundTransaction");
        return REINIT_GIVE_UP;
    }
};

// The cluster (18) and machine (32) queries: records, then the ending
// integer, in one record.
template <class Reply, int Code>
class QueryRecordsOutbound : public RemoteQueryOutbound {
public:
    // One template serves both queries: Code selects the request, the route flag and the names in
    // the messages, while Reply selects the record class and, through the overloads of add(), the
    // kind of object put into it.
    QueryRecordsOutbound(QueryParms* p, RemoteCmdParms* r) : RemoteQueryOutbound(Code, 5, p, r) {}

    void do_command() override {
        rc_ = 0;
        dprintfx(D_FULLDEBUG, "(VEVEZO)%s::do_command: Sending query %s request to CM.\n", name(), noun());
        if (!sendRequest(shortName())) {
            setStatus(0);
            return;
        }
        // Not null here: sendRequest() has already returned false for a missing stream.
        WqStream* s = stream();
        wq::QueryAnswerBody answer;
        wq::BodyFree freed(answer);
        s->set_route_flag(Code == wq::TC_QueryClusters ? wq::kQueryClustersRouteFlag : wq::kQueryMachinesRouteFlag);
        if (!wq::decode_body(*s, answer)) {
            // Stays set for giveUp() if this was the last attempt; a resend starts again from 0.
            rc_ = -5;
            report(String::format("%s:%s: %s object route from CM failed. Will retry.\n", header().c_str(), shortName(),
                                  Code == wq::TC_QueryClusters ? "Cluster" : "Machine"));
            setStatus(0);
            return;
        }
        auto* data = new Reply;
        data->get_ref("QueryRecordsOutbound");
        for (Element* e : answer.objects) add(*data, e);
        reply(*data);
        data->rel_ref("QueryRecordsOutbound");
    }

    // A new empty Reply is made at each failure and giveUp() deletes it when it resends. A query
    // that fails for good thus still ends in a record of the class that a successful one would
    // have sent.
    int reInit(int) override { return giveUp(new Reply, shortName(), "CM"); }

private:
    static const char* name() {
        return Code == wq::TC_QueryClusters ? "QueryClustersCmdOutboundTransaction"
                                            : "QueryMachinesCmdOutboundTransaction";
    }
    static const char* shortName() {
        return Code == wq::TC_QueryClusters ? "QueryClustersCmdOutbound" : "QueryMachinesCmdOutbound";
    }
    static const char* noun() { return Code == wq::TC_QueryClusters ? "cluster" : "machines"; }
    // The overload is chosen at compile time by the type of the reply. An object of another kind
    // is left out silently.
    static void add(QclusterReturnData& d, Element* e) {
        if (auto* c = dynamic_cast<WqCluster*>(e)) d.clusters.insert(c);
    }
    static void add(QmachineReturnData& d, Element* e) {
        if (auto* m = dynamic_cast<WqMachine*>(e)) d.machines.insert(m);
    }
};

using QueryClustersCmdOutboundTransaction = QueryRecordsOutbound<QclusterReturnData, wq::TC_QueryClusters>;
using QueryMachinesCmdOutboundTransaction = QueryRecordsOutbound<QmachineReturnData, wq::TC_QueryMachines>;

// The class query (119): the central manager's four lists, then the
// classes of this daemon's configuration.
class QueryClassesCmdOutboundTransaction : public RemoteQueryOutbound {
public:
    QueryClassesCmdOutboundTransaction(QueryParms* p, RemoteCmdParms* r)
        : RemoteQueryOutbound(wq::TC_QueryClasses, 5, p, r) {}

    void do_command() override {
        rc_ = 0;
        dprintfx(D_FULLDEBUG,
                 "(VEVEZO)QueryClassesCmdOutboundTransaction::do_command: Sending query classes request to CM.\n");
        if (!sendRequest("QueryClassesCmdOutboundTransaction::do_command")) {
            setStatus(0);
            return;
        }
        WqStream* s = stream();
        wq::ClassSlotsAnswer answer;
        s->set_route_flag(wq::kQueryClassesRouteFlag);
        const char* failed = nullptr;
        if (!wq::decode_body(*s, answer, &failed)) {
            rc_ = -5;
            // The name of the failed item tells which list broke off. The searches run in the
            // order max, free, const, and a name with none of these, or no name at all, is
            // reported as the class names. A name containing "free", for example, gives "Class
            // free slots route from CM failed".
            const std::string f = failed ? failed : "";
            const char* which = f.find("max") != std::string::npos     ? "Class maximum slots"
                                : f.find("free") != std::string::npos  ? "Class free slots"
                                : f.find("const") != std::string::npos ? "Class constraints"
                                                                       : "Class names";
            report(
                String::format("%s:QueryClassesCmdOutboundTransaction::do_command: %s route from CM failed. Will "
                               "Retry.\n",
                               header().c_str(), which));
            setStatus(0);
            return;
        }
        auto* data = new QclassReturnData;
        data->get_ref("QueryClassesCmdOutboundTransaction");
        // The reply is filled only after the whole answer has been decoded, so a list that broke
        // off is never sent on in part.
        for (const String& n : answer.names) data->classNames.insert(n);
        for (int v : answer.maximum) data->maximumSlots.insert(v);
        for (int v : answer.free) data->freeSlots.insert(v);
        for (int v : answer.constraints) data->constraints.insert(v);
        // The configuration's classes, in its order; each keeps a reference.
        for (RecordRef<WqConfig>& r : WqConfigRecords::stanzas(StanzaType::Class)) {
            // Name and stanza are inserted together and only after the cast has been checked, so
            // that configClassNames and configClasses stay in step.
            auto* c = dynamic_cast<WqClassStanza*>(r.get());
            if (!c) continue;
            data->configClassNames.insert(c->getMyName());
            data->configClasses.insert(c);
        }
        reply(*data);
        data->rel_ref("QueryClassesCmdOutboundTransaction");
    }

    int reInit(int) override {
        if (++retries_ <= limit_) return REINIT_RESEND;
        if (rc_ == 0) rc_ = -9;
        const String text = String::format(
            "%s:QueryClassesCmdOutboundTransaction::reInit: Tried to send remote request to CM %d times. Giving "
            "up.\n",
            header().c_str(), retries_);
        dprintfx(D_ALWAYS, "%s", text.c_str());
        // Unlike giveUp(), this makes no QclassReturnData: the code and the text go through
        // return_to_command(), with the earlier failures first and the final text last.
        remotecmd::return_to_command(*remote_, rc_, errors_ + text);
        return REINIT_GIVE_UP;
    }
};

// The multicluster query (141) to another schedule daemon of this cluster.
class QueryMClusterCmdOutboundTransaction : public RemoteQueryOutbound {
public:
    QueryMClusterCmdOutboundTransaction(QueryParms* p, RemoteCmdParms* r)
        : RemoteQueryOutbound(wq::TC_QueryMClusterCmd, 5, p, r) {}

    void do_command() override {
        rc_ = 0;
        dprintfx(D_FULLDEBUG,
                 "(VEVEZO)QueryMClusterCmdOutboundTransaction::do_command: Sending query mcluster request to "
                 "Schedd.\n");
        if (!sendRequest("QueryMClusterCmdOutbound")) {
            setStatus(0);
            return;
        }
        WqStream* s = stream();
        wq::AckBody count(-1);
        // The count comes in a record of its own, ahead of the stanzas. Failing to skip to the
        // next record is as bad as failing to read the count, since the stanzas could not be read
        // from there.
        if (!wq::decode_body(*s, count) || !s->skiprecord()) {
            report(
                String::format("%s:QueryMClusterCmdOutbound: Cannot receive acknowledgement from Schedd. Will Retry.\n",
                               header().c_str()));
            setStatus(0);
            return;
        }
        auto* data = new QMclusterReturnData;
        data->get_ref("QueryMClusterCmdOutboundTransaction");
        // A negative count is a complete answer, not a broken exchange: the status is left alone,
        // nothing is resent, and the reply carries -5 with the text. Zero gives an empty list with
        // rc 0, and only a positive count leads to reading stanzas.
        if (count.value < 0) {
            rc_ = -5;
            report(String::format(
                "%s:QueryMClusterCmdOutbound: Bad ack (<0) received when reading MCluster objects from Schedd.\n",
                header().c_str()));
        } else if (count.value > 0) {
            wq::MclusterRecordsBody records;
            // The body must know the count before it is decoded: after an ack of 3, it expects
            // three stanzas.
            records.expected = count.value;
            if (!wq::decode_body(*s, records)) {
                report(String::format(
                    "%s:QueryMClusterCmdOutbound: MCluster object fast path route from Schedd failed. Will retry.\n",
                    header().c_str()));
                // The reply begun for this attempt is dropped; the next attempt starts a new one,
                // so no stanzas of two attempts can mix.
                data->rel_ref("QueryMClusterCmdOutboundTransaction");
                setStatus(0);
                return;
            }
            for (Element*& e : records.records)
                if (auto* c = dynamic_cast<WqClusterStanza*>(e)) data->mclusters.insert(c);
            // Only after the loop, which still reads the stanzas through the body.
            wq::free_body(records);
        }
        reply(*data);
        data->rel_ref("QueryMClusterCmdOutboundTransaction");
    }

    int reInit(int) override { return giveUp(new QMclusterReturnData, "QueryMClusterCmdOutbound", "Schedd"); }
};

// The answer to a multicluster query for this schedule daemon itself.
void answer_mcluster_here(const RemoteCmdParms& r) {
    auto* data = new QMclusterReturnData;
    data->get_ref("remotequery::answer_mcluster_here");
    std::vector<WqClusterStanza*> stanzas;
    remotequery::mcluster_records(stanzas);
    for (WqClusterStanza* c : stanzas) {
        data->mclusters.insert(c);
        // Gives back the reference that mcluster_records() took for its caller, once the stanza is
        // in the reply.
        c->rel_ref("remotequery::mcluster_records");
    }
    // An empty list, as when multicluster is switched off, still goes out with rc 0, so the
    // waiting command gets an answer either way.
    address(*data, r, 0);
    remotequery::send_back(*data, r);
    data->rel_ref("remotequery::answer_mcluster_here");
}

// ---- the why-not-started analysis ---------------------------------------------------

// The query command as the administrator (or as this process).
class AnalysisProcess : public Process {
public:
    // The identity is copied, so the caller's record need not outlive the constructor. A null
    // pointer means that no switch is wanted.
    explicit AnalysisProcess(const UserIdentity* who) : switch_(who != nullptr) {
        if (who) who_ = *who;
    }
    // Credentials are changed only when an identity was given and its uid is not already the
    // effective one; otherwise 0 is returned without a call to setpcred.
    int initialize() override { return switch_ && who_.uid != ::geteuid() ? setpcred(who_) : 0; }

private:
    UserIdentity who_;
    bool switch_;
};

// Reads both pipes until both end, so that the child never blocks on
// either; each kept up to kMaxOutput bytes.
void drain(FileDesc* out, FileDesc* err, std::string& outText, std::string& errText) {
    // A pipe that is missing counts as ended from the start; with both missing the loop does not
    // run at all.
    bool outOpen = out != nullptr, errOpen = err != nullptr;
    char buf[8192];
    while (outOpen || errOpen) {
        // poll() skips an entry with a negative descriptor, so an ended pipe keeps its slot and
        // index 0 remains the output, index 1 the error output.
        pollfd p[2] = {{outOpen ? out->fd() : -1, POLLIN, 0}, {errOpen ? err->fd() : -1, POLLIN, 0}};
        // There is no time limit: the caller is held until every process that has the write ends
        // open has closed them or ended.
        if (::poll(p, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            bool& open = i == 0 ? outOpen : errOpen;
            FileDesc* f = i == 0 ? out : err;
            std::string& text = i == 0 ? outText : errText;
            // A hangup is read as well, because data may still be waiting in the pipe; once it is
            // used up, read() returns 0 and that side is closed.
            if (!open || !(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            const ssize_t n = ::read(f->fd(), buf, sizeof buf);
            // Beyond the limit the bytes are still read but thrown away, for a pipe left full
            // would block the child. With 262000 bytes held and 8192 read, only 144 are added,
            // which makes 262144.
            if (n <= 0)
                open = false;
            else if (text.size() < kMaxOutput)
                text.append(buf, std::min(static_cast<size_t>(n), kMaxOutput - text.size()));
        }
    }
}

// The machine's own setting wins over the cluster's. The result is empty when there is no
// configuration to ask.
String setting_text(const KxDaemon* d, SettingKey<SettingType::String> key) {
    const SettingSource* machine = d ? d->machineSettings() : nullptr;
    if (machine && machine->has(key)) return machine->getString(key);
    std::shared_ptr<const ConfigSnapshot> cfg = d ? d->theConfig() : nullptr;
    return cfg ? cfg->cluster().getString(key) : String();
}

}  // namespace

// Returns 0 once the command has run, whatever its own exit code was; -1 when the program fails
// its check, 1 when no administrator account is found or the start fails, and 2 when a word begins
// with a dash. In those three cases output holds the reason. The call blocks until the child has
// ended.
int KxDaemon::wqqsProcess(String& stepList, String& cluster, String& output) {
    dprintfx(D_FULLDEBUG, "(VEVEZO) wqqsProcess entered with cluster = \"%s\" and step list = \"%s\"\n",
             cluster.c_str(), stepList.c_str());
    const String program = setting_text(this, wq::setting::BIN) + "/wqq";
    // For the messages only; the child is started from the path and the argument list below.
    const String line = program + " -s " + stepList;
    std::vector<String> argv{program, String("-s")};
    const std::string words = stepList.c_str();
    // Splits at single blanks and drops the empty words between them: "a.1  b.2 " gives the words
    // a.1, an empty one and b.2, so the arguments become the program, -s, a.1 and b.2.
    for (size_t b = 0; b < words.size();) {
        const size_t e = words.find(' ', b);
        const std::string w = words.substr(b, e == std::string::npos ? std::string::npos : e - b);
        if (!w.empty()) {
            // The words name jobs and steps; none may be taken for an option.
            if (w[0] == '-') {
                output = String::format(
                    "(VEVEZO) wqqsProcess: The word \"%s\" of the remote wqq -s request names no job or step. The wqq "
                    "-s failed for remote node in cluster %s.\n",
                    w.c_str(), cluster.c_str());
                dprintfx(D_ALWAYS, "%s", output.c_str());
                return 2;
            }
            argv.emplace_back(w.c_str());
        }
        if (e == std::string::npos) break;
        b = e + 1;
    }
    if (wq::mc::check_exit_program(program) != 0) {
        // Saved at once, before building the message can change it.
        const int e = errno;
        char buf[128];
        output = String::format(
            "(VEVEZO) wqqsProcess: Cannot access Waveqor wqq binary %s. wqq -s failed for remote node in cluster %s, "
            "errno=%d [%s].\n",
            program.c_str(), cluster.c_str(), e, ::strerror_r(e, buf, sizeof buf));
        dprintfx(D_ALWAYS, "%s", output.c_str());
        return -1;
    }
    UserIdentity who;
    std::shared_ptr<const ConfigSnapshot> cfg = theConfig();
    std::vector<String> admins = cfg ? cfg->cluster().getList(wq::setting::WAVEQ_ADMIN) : std::vector<String>();
    // Only the first administrator in the list is looked up; if that fails, the later ones are not
    // tried.
    const bool asAdmin = !admins.empty() && lookupUser(admins[0].c_str(), who) == 0;
    SpawnOptions o;
    o.path = program;
    o.argv = argv;
    // The command finds this daemon's configuration, machine and MUNGE
    // socket as the daemon does.
    for (const char* name : {"WAVEQ_CONFIG", "WAVEQ_MACHINE", "WAVEQ_MUNGE_SOCKET"})
        if (const char* v = std::getenv(name)) o.env.push_back(String::format("%s=%s", name, v));
    // The child gets no input of the daemon's and cannot wait for any.
    o.stdio[0] = SpawnOptions::kNull;
    o.stdio[1] = SpawnOptions::kPipe;
    o.stdio[2] = SpawnOptions::kPipe;
    dprintfx(D_FULLDEBUG, "(VEVEZO) wqqsProcess: Invoking wqq as a child process: %s\n", line.c_str());
    auto p = std::make_unique<AnalysisProcess>(asAdmin ? &who : nullptr);
    Event ended;
    FileDesc* pipes[3] = {nullptr, nullptr, nullptr};
    // Without an administrator account the test ends before spawn(), so the command is not run
    // under the daemon's own identity. For the same reason wait() is called below only if spawn()
    // was.
    if (!asAdmin || p->spawn(o, &ended, pipes) != 0) {
        for (FileDesc* f : pipes) delete f;
        if (asAdmin) p->wait();
        output = String::format("%s was requested on cluster %s, but an error occured invoking the wqq binary.\n",
                                line.c_str(), cluster.c_str());
        dprintfx(D_ALWAYS, "%s", output.c_str());
        return 1;
    }
    std::string outText, errText;
    // Must come before wait(): a child with more output than a pipe can hold would otherwise never
    // end, and the wait with it.
    drain(pipes[1], pipes[2], outText, errText);
    for (FileDesc* f : pipes) delete f;
    const int status = p->wait();
    // The two streams were gathered apart, so all of the error output follows all of the normal
    // output, whatever order they were written in.
    output += outText.c_str();
    output += errText.c_str();
    // The status is taken apart the usual way: 0x0200 means exit code 2 with no signal, while 9 in
    // the low seven bits means ended by signal 9. It is logged and not returned.
    dprintfx(D_FULLDEBUG, "(VEVEZO) \"%s\" completed, termsig = %d, coredump = %d, retcode = %d\n", line.c_str(),
             status & 0x7f, status & 0x80, (status >> 8) & 0xff);
    return 0;
}

namespace remotequery {

String debug_header(const RemoteCmdParms& r) {
    if (r.targetHost.empty())
        return String::format(
            "(VEVEZO)[Cmd=%d][OrigHost=%s]->[LocalCluster=%s][Schedd=%s]->[RemoteCluster=%s][Schedd=%s]", r.origCmd,
            r.origHost.c_str(), r.localCluster.c_str(), r.localSchedd.c_str(), r.remoteCluster.c_str(),
            r.remoteSchedd.c_str());
    return String::format(
        "(VEVEZO)[Cmd=%d][OrigHost=%s]->[LocalCluster=%s][Schedd=%s]->[RemoteCluster=%s][Schedd=%s]->[TargetHost=%s]",
        r.origCmd, r.origHost.c_str(), r.localCluster.c_str(), r.localSchedd.c_str(), r.remoteCluster.c_str(),
        r.remoteSchedd.c_str(), r.targetHost.c_str());
}

void send_back(ReturnData& data, const RemoteCmdParms& r) {
    auto* ret = new Return;
    // This reference belongs to the Return, so the caller may release its own as soon as
    // send_back() is back. The thread may be reading the record by then, so it must not be changed
    // after the call.
    data.get_ref("remotequery::Return");
    ret->data = &data;
    // Copied because the relayed record may be freed along with its transaction before the thread
    // has finished.
    ret->cluster = r.localCluster;
    ret->schedd = r.localSchedd;
    // From a successful start on, run_return() owns ret and nothing here may touch it. If no
    // thread starts, it is still ours, and deleting it drops the reference just taken.
    if (Thread::start(Thread::default_attrs, &run_return, ret, 0, "RemoteQueryReturn") > 0) return;
    dprintfx(D_ALWAYS, "(VEVEZO) No thread to send the query's return data to cluster %s.\n", r.localCluster.c_str());
    delete ret;
}

void mcluster_records(std::vector<WqClusterStanza*>& out) {
    // The list is empty when multicluster is off or this cluster has no stanza of its own.
    // Otherwise the local stanza comes first, and each entry carries a reference that the caller
    // must give back.
    if (!wq::mc::enabled()) return;
    RecordRef<WqCluster> cluster = WqConfigRecords::cluster();
    RecordRef<WqClusterStanza> local = cluster ? cluster->getMCluster() : RecordRef<WqClusterStanza>();
    if (!local) return;
    local->get_ref("remotequery::mcluster_records");
    out.push_back(local.get());
    for (RecordRef<WqConfig>& r : WqConfigRecords::stanzas(StanzaType::Cluster)) {
        auto* c = dynamic_cast<WqClusterStanza*>(r.get());
        // The local cluster is matched by pointer and by name, so that it is not listed twice.
        // With stanzas A (local), a default one and B, the result is A, B.
        if (!c || c == local.get() || c->isDefault() || c->getMyName() == local->getMyName()) continue;
        // Needed because the references held by the stanza list end with the loop, while the
        // caller goes on using the pointer.
        c->get_ref("remotequery::mcluster_records");
        out.push_back(c);
    }
}

int write_mcluster_answer(WqStream& s) {
    std::vector<WqClusterStanza*> stanzas;
    mcluster_records(stanzas);
    wq::MclusterRecordsBody records;
    for (WqClusterStanza* c : stanzas) records.records.push_back(c);
    // The same number is sent ahead as the ack, and the asking side sizes its reading by it, so it
    // must match the records that follow.
    records.expected = static_cast<int>(stanzas.size());
    int ok = KxDaemon::send_ack(s, records.expected);
    if (ok < 1) {
        dprintfx(D_ALWAYS, "RES: KxDaemon::queryMCLusterCommand: Error sending ack\n");
    } else {
        // The records' own record comes in every case, empty without
        // stanzas, so a reader always finds the answer's end.
        ok = wq::encode_body(s, records);
        if (!ok) dprintfx(D_ALWAYS, "RES: KxDaemon::queryMCLusterCommand: Cannot send the cluster records.\n");
    }
    records.records.clear();  // the stanzas are ours, not the body's
    for (WqClusterStanza* c : stanzas) c->rel_ref("remotequery::mcluster_records");
    // Here ok is the result of the ack if that failed, else that of the records; both are brought
    // down to 1 or 0.
    return ok > 0 ? 1 : 0;
}

void dispatch(QueryParms* parms, RemoteCmdParms* remote) {
    KxDaemon* d = KxDaemon::theKxDaemon;
    // Takes over the relayed record. It is freed on every return unless release() has passed it to
    // a transaction.
    std::unique_ptr<RemoteCmdParms> r(remote);
    parms->get_ref("RemoteQueryOutbound");
    // From here the transaction made below holds both; until then, this.
    auto drop = [&] {
        // Only for paths on which no transaction was made, because a transaction's destructor
        // gives back this same reference. The relayed record needs nothing here, as r frees it.
        parms->rel_ref("RemoteQueryOutbound");
        parms = nullptr;
    };
    // Built now, since r is empty once it has been released and the later messages still need the
    // text.
    const String head = debug_header(*r);
    switch (r->origCmd) {
        case wq::TC_QueryJobs: {
            if (parms->flags & QUERY_WHY_NOT) {
                String steps;
                // Both lists end up in one string, each name followed by a blank: list6 with a.1
                // and ids with b.2 give "a.1 b.2 ", which wqqsProcess() splits again.
                for (int i = 0; i < parms->list6.size(); ++i) steps += parms->list6[i] + " ";
                for (int i = 0; i < parms->ids.size(); ++i) steps += parms->ids[i] + " ";
                dprintfx(D_FULLDEBUG, "(VEVEZO) %s:ScheddRemoteCmdInbound::do_command: QueryJobsCmd: wqq -s %s\n",
                         head.c_str(), steps.c_str());
                String output;
                String cluster = r->remoteCluster;
                // Runs on this thread until the child is done, unlike the other queries, which are
                // only queued here. Code and text go back whether or not it worked.
                const int rc = d->wqqsProcess(steps, cluster, output);
                dprintfx(D_FULLDEBUG,
                         "(VEVEZO)ScheddRemoteCmdInboundTransaction::QueryJobsCmd: send wqq -s output to the local "
                         "inboundSchedd. OrigHostName = %s, SocketPort = %d, cluster name = %s\n",
                         r->origHost.c_str(), r->socketPort, r->localCluster.c_str());
                remotecmd::return_to_command(*r, rc, output);
                drop();
                return;
            }
            const String target = r->targetHost;
            // No host named means that the whole cluster is asked through its central manager;
            // otherwise only the schedule daemon of that host.
            if (target.empty()) {
                dprintfx(D_FULLDEBUG,
                         "(VEVEZO) %s:ScheddRemoteCmdInbound::do_command: QueryJobsCmd: Sending "
                         "QueryRemoteJobOutboundTransaction to CM.\n",
                         head.c_str());
                auto* t = new QueryRemoteJobOutboundTransaction(parms, r.release());
                if (!d->queueNegotiator(t))
                    dprintfx(D_ALWAYS, "(VEVEZO) %s: The job query could not be queued to the central manager.\n",
                             head.c_str());
                return;
            }
            WqMachine* m = nullptr;
            MachineQueue* q = schedd_queue(target, m);
            // Null for an unknown host and also for a known one without a schedule daemon port;
            // both are answered with -3.
            if (!q) {
                // No schedule daemon of that name here: nothing to ask.
                remotecmd::return_to_command(
                    *r, -3,
                    String::format("%s:ScheddRemoteCmdInbound::do_command: QueryJobsCmd: Host %s could not be found "
                                   "in cluster %s.\n",
                                   head.c_str(), target.c_str(), r->remoteCluster.c_str()));
                drop();
                return;
            }
            dprintfx(D_FULLDEBUG,
                     "(VEVEZO) %s:ScheddRemoteCmdInbound::do_command: QueryJobsCmd: Sending "
                     "QueryRemoteJobOutboundTransaction to Schedd on %s.\n",
                     head.c_str(), m->name().c_str());
            q->enQueue(new QueryRemoteJobOutboundTransaction(parms, r.release()), m);
            // Gives back the reference that schedd_queue() obtained, now that the transaction has
            // been queued.
            q->rel_ref(nullptr);
            return;
        }
        case wq::TC_QueryClusters:
        case wq::TC_QueryMachines:
        case wq::TC_QueryClasses: {
            // These three always go to the central manager; a target host in the record plays no
            // part in the choice.
            RemoteQueryOutbound* t = nullptr;
            if (r->origCmd == wq::TC_QueryClusters) {
                dprintfx(D_FULLDEBUG,
                         "%s:ScheddRemoteCmdInbound::do_command: QueryClustersCmd: Sending "
                         "QueryClustersCmdOutboundTransaction to CM for status request.\n",
                         head.c_str());
                t = new QueryClustersCmdOutboundTransaction(parms, r.release());
            } else if (r->origCmd == wq::TC_QueryMachines) {
                dprintfx(D_FULLDEBUG,
                         "%s:ScheddRemoteCmdInbound::do_command: QueryMachinesCmd: Sending "
                         "QueryMachinesCmdOutboundTransaction to CM for status request.\n",
                         head.c_str());
                t = new QueryMachinesCmdOutboundTransaction(parms, r.release());
            } else {
                dprintfx(D_FULLDEBUG,
                         "%s:ScheddRemoteCmdInbound::do_command: QueryClassesCmd: Sending "
                         "QueryClassesCmdOutboundTransaction to CM.\n",
                         head.c_str());
                t = new QueryClassesCmdOutboundTransaction(parms, r.release());
            }
            if (!d->queueNegotiator(t))
                dprintfx(D_ALWAYS, "(VEVEZO) %s: The query could not be queued to the central manager.\n",
                         head.c_str());
            return;
        }
        case wq::TC_QueryMClusterCmd: {
            // An empty target host stands for this machine, which leads to the local answer below.
            WqMachine* target = r->targetHost.empty() ? d->myMachine() : Machine::find_machine(r->targetHost.c_str());
            if (!target) {
                // The refusal is sent as this query's own record class with an empty list, rc -3
                // and the reason as its message.
                auto* data = new QMclusterReturnData;
                data->get_ref("remotequery::dispatch");
                const String text = String::format(
                    "%s:ScheddRemoteCmdInbound::do_command: QueryMClusterCmd: Host %s could not be found in cluster "
                    "%s.\n",
                    head.c_str(), r->targetHost.c_str(), r->remoteCluster.c_str());
                dprintfx(D_FULLDEBUG, "%s\n", text.c_str());
                address(*data, *r, -3);
                data->messages = text;
                send_back(*data, *r);
                data->rel_ref("remotequery::dispatch");
                drop();
                return;
            }
            dprintfx(D_FULLDEBUG,
                     "%s:ScheddRemoteCmdInbound::do_command: QueryMClusterCmd: Sending "
                     "QueryMClusterCmdOutboundTransaction to Schedd for status request.\n",
                     head.c_str());
            // Has to be tested before a queue is looked up, or the daemon would send the query to
            // itself.
            if (is_this_machine(target)) {
                // This daemon answers from its own configuration.
                answer_mcluster_here(*r);
                drop();
                return;
            }
            WqMachine* m = nullptr;
            // The machine may be known and still have no schedule daemon port, so a failure here
            // is answered apart from the unknown host above.
            MachineQueue* q = schedd_queue(target->name(), m);
            if (!q) {
                remotecmd::return_to_command(
                    *r, -3,
                    String::format("%s:ScheddRemoteCmdInbound::do_command: QueryMClusterCmd: No schedule daemon of "
                                   "host %s can be reached in cluster %s.\n",
                                   head.c_str(), target->name().c_str(), r->remoteCluster.c_str()));
                drop();
                return;
            }
            q->enQueue(new QueryMClusterCmdOutboundTransaction(parms, r.release()), m);
            q->rel_ref(nullptr);
            return;
        }
        default:
            dprintfx(D_FULLDEBUG, "%s:ScheddRemoteCmdInbound::do_command: Error receiving the query orig cmd.\n",
                     head.c_str());
            drop();
            return;
    }
}

}  // namespace remotequery
