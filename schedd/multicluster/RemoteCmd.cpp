// Commands between clusters (RemoteCmd.h): the relay of a command of this
// cluster, the execution of another cluster's command here, and the way
// back of their outcomes.
#include "multicluster/RemoteCmd.h"

#include <chrono>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "cluster/BodiesRemoteCmd.h"
#include "cluster/MultiCluster.h"
#include "config/ConfigSnapshot.h"
#include "config/SettingKeys.h"
#include "config/SettingSource.h"
#include "config/WqConfigRecords.h"
#include "core/KxDaemon.h"
#include "log/Debug.h"
#include "model/WqRecordNumbers.h"
#include "multicluster/Multicluster.h"
#include "multicluster/RemoteModify.h"
#include "multicluster/RemoteQuery.h"
#include "net/PeerIdentity.h"
#include "net/TransactionCodes.h"
#include "proc/UserCred.h"
#include "records/CmdParms.h"
#include "records/Machine.h"
#include "thread/Thread.h"
#include "trans/BodiesMoveJob.h"
#include "trans/BodiesSchedd.h"
#include "trans/BodiesUserCommand.h"
#include "trans/QueryReturnData.h"
#include "trans/ReturnData.h"
#include "xdr/WqStream.h"

namespace {

// Relays commands between clusters and brings their outcomes back. RemoteCmdInboundTransaction
// takes a local command, notes where it waits and starts a run_relay thread, which offers it to
// the other cluster's inbound daemons. There ScheddRemoteCmdInboundTransaction checks the sending
// cluster, maps the users and hands the command on by its kind. Outcomes go through
// return_to_command or pass_back to RemoteReturnInboundTransaction in the command's own cluster,
// which delivers them only to places in the table of waiting commands. Slow exchanges run in
// threads that own their arguments, so the inbound transactions need not wait for them.
constexpr const char* kCmd = "RemoteCmd";
// Attempts on each inbound schedule daemon, and on the way back.
constexpr int kAttempts = 4;

// Pauses between attempts: 1, 2, 4 seconds.
void pause_before(int attempt) {
    // Attempt 0 starts at once, and attempts 1, 2 and 3 wait 1<<0, 1<<1 and 1<<2 seconds, 7 in
    // all. The calling thread sleeps, so this belongs only in the threads started here and not in
    // a transaction.
    if (attempt > 0) std::this_thread::sleep_for(std::chrono::seconds(1 << (attempt - 1)));
}

// The user the connection authenticated; empty when it has none here.
String connection_user(const PeerIdentity* id) {
    // A uid counts only when the connection was authenticated. A uid without a user on this
    // machine also gives an empty name, which RemoteCmdInbound refuses.
    if (!id || !id->authenticated) return String();
    UserIdentity u;
    return lookupUser(id->uid, u) == 0 ? u.name : String();
}

// The gate for commands that leave this cluster. Each kind listed here has a branch in
// ScheddRemoteCmdInboundTransaction::do_command, so a new kind has to be added in both places.
bool relayable_kind(int kind) {
    return kind == WQ_TYPE_HOLD_PARMS || kind == WQ_TYPE_CANCEL_PARMS || kind == WQ_TYPE_PRIO_PARMS ||
           kind == WQ_TYPE_MODIFY_PARMS || kind == WQ_TYPE_QUERY_PARMS || kind == WQ_TYPE_CKPT_PARMS;
}

// A mapper set for this machine wins over the cluster's. An empty result means that names are
// taken over unmapped, and it is also the result when there is no daemon object; map_one relies on
// that when it uses the daemon.
String mapper_program() {
    KxDaemon* d = KxDaemon::theKxDaemon;
    if (!d) return String();
    const SettingSource* machine = d->machineSettings();
    if (machine && machine->has(wq::setting::CLUSTER_USER_MAPPER))
        return machine->getString(wq::setting::CLUSTER_USER_MAPPER);
    std::shared_ptr<const ConfigSnapshot> cfg = d->theConfig();
    return cfg ? cfg->cluster().getString(wq::setting::CLUSTER_USER_MAPPER) : String();
}

// Maps a user of `cluster` to a user of this one: 0 with the name in
// `out`, -1 with the text for the command in `why`. Without a mapper the
// name stays; either way it must be a user of this machine and not root.
int map_one(const String& user, const String& cluster, String& out, String& why) {
    String mapped = user;
    if (!mapper_program().empty()) {
        String u = user, c = cluster, message;
        // Cleared so that a mapper which succeeds without giving a name cannot let the original
        // name through; the empty name is refused below.
        mapped = String();
        const int rc = KxDaemon::theKxDaemon->userMapperProcess(u, c, mapped, message);
        dprintfx(D_FULLDEBUG,
                 "(VEVEZO) ScheddRemoteCmdInboundTransaction::RemoteCmdUserMapper: user name is %s, mapped user name "
                 "is %s, message is %s, rc = %d\n",
                 user.c_str(), mapped.c_str(), message.c_str(), rc);
        // Both 0 and 1 count as success; any other code refuses the user, even if a name was
        // given.
        if (rc != 0 && rc != 1) {
            why = String::format("%s: ScheddRemoteCmdInbound::do_command: User mapper failed in %s.\n", kCmd,
                                 wq::mc::local_cluster().c_str());
            return -1;
        }
    }
    UserIdentity u;
    // Root is recognised by uid 0 and not by name, so another account with that uid is refused as
    // well. This check also covers names that no mapper touched.
    if (mapped.empty() || lookupUser(mapped.c_str(), u) != 0 || u.uid == 0) {
        why = String::format("Mapped user name %s is not a valid user in %s. User Mapping failed.\n", mapped.c_str(),
                             wq::mc::local_cluster().c_str());
        dprintfx(D_ALWAYS, "%s", why.c_str());
        return -1;
    }
    out = mapped;
    return 0;
}

// Maps all names or none: the list is replaced only after the last one has succeeded. An empty
// list passes unchanged. On failure the reason given by map_one is replaced with a text about the
// list.
int map_list(Vector<String>& users, const String& cluster, String& why) {
    Vector<String> copy;
    for (int i = 0; i < users.size(); ++i) {
        String mapped;
        if (map_one(users[i], cluster, mapped, why) != 0) {
            why = String::format("%s: ScheddRemoteCmdInbound::do_command: User list mapper failed in %s.\n", kCmd,
                                 wq::mc::local_cluster().c_str());
            return -1;
        }
        copy.insert(mapped);
    }
    users = copy;
    return 0;
}

// ---- the relay of a command of this cluster ----------------------------------------

struct Relay {
    // The thread owns the command, the routing and the target list through this record, so the
    // inbound transaction may end while the relay is still trying.
    std::unique_ptr<CmdParms> parms;
    std::unique_ptr<RemoteCmdParms> remote;
    std::vector<String> targets;
};

// Tries the targets in their order, up to kAttempts times each, and stops at the first daemon that
// answers, whether it accepts or refuses. With two unreachable targets that makes eight attempts
// and 14 seconds of pauses, besides the time of the exchanges.
void run_relay(void* arg) {
    std::unique_ptr<Relay> r(static_cast<Relay*>(arg));
    const String cluster = r->remote->remoteCluster;
    for (const String& target : r->targets) {
        for (int attempt = 0; attempt < kAttempts; ++attempt) {
            pause_before(attempt);
            wq::RemoteCmdBody body(wq::TC_ScheddRemoteCmd);
            body.parms = r->parms.get();
            body.remote = r->remote.get();
            wq::AckBody ack(-1);
            String why;
            const int answered = wq::exchange_with_cluster(cluster, target, wq::TC_ScheddRemoteCmd, body, ack, &why);
            // The body only borrows both records. They are taken out after each exchange because
            // the Relay owns them and the next attempt sends them again.
            body.parms = nullptr;
            body.remote = nullptr;
            if (!answered) {
                dprintfx(D_ALWAYS, "(VEVEZO)RemoteCmdOutbound: Cannot send the command to %s of cluster %s: %s.\n",
                         target.c_str(), cluster.c_str(), why.c_str());
                // Only an exchange without an answer is repeated. A refusal is final and is not
                // tried on the next target.
                continue;
            }
            if (ack.value == 0) return;  // its outcome comes back as return data
            dprintfx(D_ALWAYS,
                     "(VEVEZO) RemoteCmdOutbound: Received ack %d indicating an error from the remote inbound "
                     "Schedd.\n",
                     ack.value);
            const char* me = KxDaemon::theKxDaemon ? KxDaemon::theKxDaemon->myName() : "";
            const String text =
                ack.value == 2 ? String::format(
                                     "%s: 7831-258 Remote Schedd %s is not configured as an inbound_hosts for this "
                                     "cluster.\n",
                                     kCmd, me)
                               : String::format("%s: Error occured processing remote command in this cluster.\n", kCmd);
            remotecmd::return_to_command(*r->remote, -2, text);
            return;
        }
        dprintfx(D_ALWAYS,
                 "(VEVEZO)RemoteCmdOutbound: Tried to send remote command to the remote inbound Schedd %d times. "
                 "Giving up.\n",
                 kAttempts);
    }
    // Reached only when no target answered in any of its attempts.
    remotecmd::return_to_command(
        *r->remote, -2,
        String::format("%s: Failed to connect to remote inbound schedd in %s.\n", kCmd, cluster.c_str()));
}

// ---- the way back to another cluster ------------------------------------------------

struct Return {
    // Holds one reference, taken in return_to_command or handed over by the caller of pass_back.
    ReturnData* data = nullptr;
    String cluster;
    String schedd;
    // Releases the reference both when the thread ends and when the thread could not be started
    // and the record is deleted by its creator.
    ~Return() {
        if (data) data->rel_ref("remotecmd::Return");
    }
};

// Owns the record from its first line. After the last failed attempt the outcome is only logged:
// the command lives in the other cluster, and this was the way to reach it.
void run_return(void* arg) {
    std::unique_ptr<Return> r(static_cast<Return*>(arg));
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        pause_before(attempt);
        String why;
        if (wq::send_return_data_to_cluster(*r->data, r->cluster, r->schedd, &why)) return;
        dprintfx(D_ALWAYS, "(VEVEZO) Cannot send return data to %s of cluster %s: %s.\n", r->schedd.c_str(),
                 r->cluster.c_str(), why.c_str());
    }
    dprintfx(D_ALWAYS, "(VEVEZO) Return data for the command of cluster %s given up after %d attempts.\n",
             r->cluster.c_str(), kAttempts);
}

// When this returns false, fn does not run and arg still belongs to the caller, who has to delete
// it. After true the thread owns arg, which may already be gone.
bool start_thread(void (*fn)(void*), void* arg, const char* name) {
    return Thread::start(Thread::default_attrs, fn, arg, 0, name) > 0;
}

// ---- the commands this daemon relayed, and who gave them -----------------------------

// How long a relayed command's outcomes are passed on to it.
constexpr auto kWaitingFor = std::chrono::minutes(15);

// A uid of -1 stands for no user. The end time is on the steady clock, so a change of the system
// time neither shortens nor extends the wait.
struct Waiting {
    long uid = -1;
    std::chrono::steady_clock::time_point until;
};

// Shared by inbound transactions, which add and look up entries, and by relay threads, which look
// them up. The mutex has to be held for each access to byPlace.
struct WaitingCommands {
    std::mutex mutex;
    std::map<std::string, Waiting> byPlace;  // "host:port"
};

// Never destroyed: delivery threads may still ask while the process ends.
WaitingCommands& waiting_commands() {
    // The initialisation of a local static is thread safe, so the first callers may arrive at the
    // same time.
    static auto* w = new WaitingCommands;
    return *w;
}

// Host "hostA" and port 5001 give "hostA:5001". Hosts are compared as text, so an outcome must
// bring back the same spelling that was noted for the command.
std::string place(const String& host, int port) {
    return std::string(host.c_str()) + ":" + std::to_string(port);
}

// Has to run before any outcome of the command can arrive, since deliver_to_waiting drops data for
// a place it does not find. A second command at the same place replaces the user and starts a new
// waiting time.
void note_waiting(const String& host, int port, long uid) {
    WaitingCommands& w = waiting_commands();
    std::lock_guard<std::mutex> g(w.mutex);
    const auto now = std::chrono::steady_clock::now();
    // Expired entries are cleared on each addition, which keeps the table from growing without a
    // separate timer. erase returns the next iterator, so the loop goes on correctly after a
    // removal.
    for (auto it = w.byPlace.begin(); it != w.byPlace.end();)
        it = it->second.until < now ? w.byPlace.erase(it) : std::next(it);
    w.byPlace[place(host, port)] = Waiting{uid, now + kWaitingFor};
}

// The user of the command this daemon relayed that waits at host:port; -1
// when none does.
long waiting_uid(const String& host, int port) {
    WaitingCommands& w = waiting_commands();
    std::lock_guard<std::mutex> g(w.mutex);
    auto it = w.byPlace.find(place(host, port));
    // An expired entry counts as absent at once and is removed by a later note_waiting. A found
    // entry stays in the table, so one command can receive several pieces of return data, such as
    // a notice of delivery and then a result.
    if (it == w.byPlace.end() || it->second.until < std::chrono::steady_clock::now()) return -1;
    return it->second.uid;
}

// The data and the user they are meant for, owned by the delivery thread. The reference in data is
// released by the destructor.
struct Delivery {
    ReturnData* data = nullptr;
    long uid = -1;
    ~Delivery() {
        if (data) data->rel_ref("remotecmd::Delivery");
    }
};

// Each attempt hands over the uid noted for the command, so that the data are meant for that
// user's process and not for whoever holds the port by then. Giving up is only logged.
void run_delivery(void* arg) {
    std::unique_ptr<Delivery> d(static_cast<Delivery*>(arg));
    String why;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        pause_before(attempt);
        if (wq::deliver_return_data(*d->data, d->uid, &why)) return;
    }
    dprintfx(D_ALWAYS, "(VEVEZO) Return data for the command at %s port %d could not be delivered: %s.\n",
             d->data->destHostname.c_str(), d->data->socketPort, why.c_str());
}

// Passes the record (the caller's reference stays the caller's) to the
// command this daemon relayed that waits where it says; 0 when no such
// command waits.
int deliver_to_waiting(ReturnData& data) {
    // The uid comes from this daemon's own table and not from the record, so a record from another
    // cluster cannot choose whose process is reached.
    const long uid = waiting_uid(data.destHostname, data.socketPort);
    if (uid < 0) {
        dprintfx(D_ALWAYS, "(VEVEZO) No command relayed by this Schedd waits at %s port %d; return data dropped.\n",
                 data.destHostname.c_str(), data.socketPort);
        return 0;
    }
    auto* d = new Delivery;
    // Taken before the thread starts, because the caller may release its own reference while the
    // delivery is still running.
    data.get_ref("remotecmd::Delivery");
    d->data = &data;
    d->uid = uid;
    // 1 means that the delivery has started, not that the command has received the data.
    if (start_thread(&run_delivery, d, "RemoteReturnData")) return 1;
    // Gives back the reference taken above; the caller's own is untouched.
    delete d;
    return 0;
}

}  // namespace

namespace remotecmd {

// Takes one of two ways. A command of this cluster, or one whose localCluster is empty, is looked
// up in the table and served directly; any other goes by thread to the daemon named in
// localSchedd. The result 1 only means that a thread was started, and 0 that the text reaches
// nobody.
int return_to_command(const RemoteCmdParms& remote, int rc, const String& text) {
    if (remote.localCluster.empty() || wq::mc::is_local_cluster(remote.localCluster)) {
        auto* data = new ReturnData;
        // Held across deliver_to_waiting, which takes a second reference for its thread. When no
        // command waits, the release below is the last one.
        data->get_ref("remotecmd::return_to_command");
        data->rc = rc;
        data->destHostname = remote.origHost;
        data->socketPort = remote.socketPort;
        // TC_CkptOrder is kept and any other origin becomes TC_RemoteCmd.
        // RemoteReturnInboundTransaction passes both codes on to the waiting command.
        data->cmd = remote.origCmd == wq::TC_CkptOrder ? wq::TC_CkptOrder : wq::TC_RemoteCmd;
        data->flags = 1;
        data->messages = text;
        const int queued = deliver_to_waiting(*data);
        data->rel_ref("remotecmd::return_to_command");
        return queued;
    }
    auto* r = new Return;
    r->data = new ReturnData;
    r->data->get_ref("remotecmd::Return");
    r->data->rc = rc;
    r->data->destHostname = remote.origHost;
    r->data->socketPort = remote.socketPort;
    r->data->cmd = remote.origCmd == wq::TC_CkptOrder ? wq::TC_CkptOrder : wq::TC_RemoteCmd;
    r->data->type = 0;
    r->data->flags = 1;
    r->data->messages = text;
    r->cluster = remote.localCluster;
    r->schedd = remote.localSchedd;
    // Once the thread has started, r belongs to it and must not be touched here.
    if (start_thread(&run_return, r, "RemoteReturn")) return 1;
    delete r;
    return 0;
}

void note_waiting_command(const String& host, int port, long uid) {
    // Silently ignores a place at which nothing can wait: no host, or a port outside 1 to 65535. A
    // negative uid is refused because waiting_uid uses -1 for "no command".
    if (host.empty() || port <= 0 || port > 65535 || uid < 0) return;
    note_waiting(host, port, uid);
}

// Takes over the caller's reference to data, also when it returns 0: deleting r releases it. 1
// means the sending thread has started.
int pass_back(ReturnData* data, const String& cluster, const String& schedd) {
    auto* r = new Return;
    r->data = data;
    r->cluster = cluster;
    r->schedd = schedd;
    if (start_thread(&run_return, r, "RemoteReturn")) return 1;
    delete r;
    return 0;
}

// Gives the first configured outbound name that means this machine, in the spelling of the
// configuration. The other cluster compares localSchedd as text with its own list, so another name
// for the same host might not be recognised there. Empty means that this daemon is no outbound
// daemon for the cluster.
String my_gateway_word(const String& cluster) {
    std::vector<String> mine;
    if (wq::mc::local_outbound_schedds(cluster, mine) == 0)
        for (const String& w : mine)
            if (mc::is_me(w)) return w;
    return String();
}

}  // namespace remotecmd

// ---- RemoteCmd (135) ------------------------------------------------------------------

void RemoteCmdInboundTransaction::do_command() {
    // Acknowledges first and relays afterwards. The ack tells the command only whether its request
    // was accepted; later failures and results reach it as return data at the place noted here.
    WqStream* s = stream();
    if (!s) return;
    wq::RemoteCmdBody body(wq::TC_RemoteCmd);
    s->decode();
    const bool read = wq::decode_body(*s, body) != 0;
    // Both records get an owner before anything is checked, so whatever was decoded is freed on
    // every return, even after an incomplete read. The body's pointers are cleared to leave a
    // single owner.
    std::unique_ptr<Element> parmsOwned(body.parms);
    std::unique_ptr<Element> remoteOwned(body.remote);
    body.parms = body.remote = nullptr;
    auto* parms = dynamic_cast<CmdParms*>(parmsOwned.get());
    auto* remote = dynamic_cast<RemoteCmdParms*>(remoteOwned.get());
    // Who gives the command is who the connection proved.
    const String user = connection_user(s->peer_identity());
    int ack = 0;
    // Comes first in the chain because the later branches read parms. The kind is checked here, so
    // an unsupported command is refused before any other cluster is contacted.
    if (!read || !parms || !remote || !relayable_kind(parms->sub_type())) {
        dprintfx(D_ALWAYS, "(VEVEZO)RemoteCmdInbound: Cannot receive command parameters.\n");
        ack = -1;
    } else if (!wq::mc::enabled()) {
        // Nothing to relay to: the command hears it at once.
        dprintfx(D_ALWAYS, "(VEVEZO)RemoteCmdInbound: This cluster works with no other cluster.\n");
        ack = -1;
    } else if (user.empty() || (!parms->text.empty() && parms->text != user)) {
        dprintfx(D_ALWAYS, "(VEVEZO)RemoteCmdInbound: The command names user %s, the connection is user %s.\n",
                 parms->text.c_str(), user.c_str());
        ack = -1;
    }
    dprintfx(D_FULLDEBUG, "(VEVEZO)RemoteCmdInbound: send ack back to command process. ack = %d\n", ack);
    s->encode();
    wq::AckBody answer(ack);
    status_ = wq::encode_body(*s, answer);
    if (!status_) dprintfx(D_ALWAYS, "(VEVEZO)RemoteCmdInbound: Error sending ack to command process.\n");
    if (ack != 0) return;
    // The command counts as taken from here on, even if the ack could not be written.
    status_ = 1;

    // A name in the record was only allowed to agree with the connection's user. An empty one is
    // filled in here, so the other cluster receives a name.
    parms->text = user;
    // Return data go where the command connected from, in this cluster, and
    // only to a process of its user.
    const PeerIdentity* id = s->peer_identity();
    remote->origHost = id ? id->address : String();
    note_waiting(remote->origHost, remote->socketPort, static_cast<long>(id->uid));
    // return_to_command compares this with the local cluster to choose direct delivery. It and the
    // noted place must therefore be set before the first failure reported below.
    remote->localCluster = wq::mc::local_cluster();
    dprintfx(D_FULLDEBUG, "(VEVEZO)RemoteCmdInbound: get remoteCluster = %s.\n", remote->remoteCluster.c_str());

    std::vector<String> targets;
    if (!wq::mc::is_remote_cluster(remote->remoteCluster) ||
        wq::mc::remote_inbound_schedds(remote->remoteCluster, targets) != 0 || targets.empty()) {
        // An unknown cluster, a failed lookup and an empty target list are all reported with this
        // text.
        remotecmd::return_to_command(*remote, -2,
                                     String::format("%s: 7831-259 No inbound_hosts are configured for the remote "
                                                    "cluster \"%s\".\n",
                                                    kCmd, remote->remoteCluster.c_str()));
        return;
    }
    // Names the daemon to which the other cluster sends the outcomes. Without a name the command
    // is refused, since its results would have no way back.
    remote->localSchedd = remotecmd::my_gateway_word(remote->remoteCluster);
    if (remote->localSchedd.empty()) {
        remotecmd::return_to_command(
            *remote, -2,
            String::format("%s: This schedule daemon is no outbound schedule daemon for cluster %s.\n", kCmd,
                           remote->remoteCluster.c_str()));
        return;
    }
    dprintfx(D_FULLDEBUG, "(VEVEZO)RemoteCmdInbound: got remote inboundScheddList = %s.\n", targets.front().c_str());
    auto* relay = new Relay;
    // The dynamic_casts above have proved both types. From here relay owns the records, and parms
    // and remote must not be used once the thread runs.
    relay->parms.reset(static_cast<CmdParms*>(parmsOwned.release()));
    relay->remote.reset(static_cast<RemoteCmdParms*>(remoteOwned.release()));
    relay->targets = std::move(targets);
    // If the thread does not start, relay is still owned here: its routing carries the failure
    // text back, and only then is it deleted.
    if (!start_thread(&run_relay, relay, "RemoteCmdOutbound")) {
        remotecmd::return_to_command(
            *relay->remote, -2, String::format("%s: Error occured processing remote command in this cluster.\n", kCmd));
        delete relay;
    }
}

// ---- ScheddRemoteCmd (142) ------------------------------------------------------------

namespace {

// Shared by both validateFailure methods. It reads nothing from the stream and only logs the
// refusal, with "?" in place of the address when no peer is known.
int refuse_unproved(WqStream* s, const char* what) {
    const PeerIdentity* id = s ? s->peer_identity() : nullptr;
    dprintfx(D_ALWAYS,
             "(VEVEZO) %s from %s refused: only a schedule daemon of another cluster, over TLS, may send it; its "
             "record is not read.\n",
             what, id ? id->address.c_str() : "?");
    return 1;
}

}  // namespace

int ScheddRemoteCmdInboundTransaction::validateFailure() {
    status_ = 0;
    return refuse_unproved(stream(), "ScheddRemoteCmd");
}

int RemoteReturnInboundTransaction::validateFailure() {
    status_ = 0;
    return refuse_unproved(stream(), "RemoteReturn");
}

void ScheddRemoteCmdInboundTransaction::do_command() {
    // Checks who relays the command, acknowledges, fixes the way back, maps the user and then
    // hands the command on by kind. Ack 0 means accepted, -1 an unusable or wrongly attributed
    // record, and 2 a machine that is not set up as inbound for that cluster. After ack 0,
    // refusals travel as return data with rc -9.
    WqStream* s = stream();
    if (!s) return;
    wq::RemoteCmdBody body(wq::TC_ScheddRemoteCmd);
    s->decode();
    const bool read = wq::decode_body(*s, body) != 0;
    // Owners from the start, so every early return below frees the records. Each branch that hands
    // a record on has to release it from here first.
    std::unique_ptr<Element> parmsOwned(body.parms);
    std::unique_ptr<Element> remoteOwned(body.remote);
    body.parms = body.remote = nullptr;
    auto* parms = dynamic_cast<CmdParms*>(parmsOwned.get());
    auto* remote = dynamic_cast<RemoteCmdParms*>(remoteOwned.get());
    const PeerIdentity* id = s->peer_identity();
    // The cluster is the one whose key the handshake proved.
    const String from = id && id->method == PeerIdentity::kTls ? id->cluster : String();
    KxDaemon* d = KxDaemon::theKxDaemon;
    WqMachine* me = d ? d->myMachine() : nullptr;
    int ack = 0;
    // An empty cluster name means the peer was not proved by TLS, and it is refused here. The null
    // checks must precede the next branch, which reads remote.
    if (!read || !parms || !remote || from.empty()) {
        dprintfx(D_ALWAYS, "(VEVEZO)ScheddRemoteCmdInbound: Cannot receive command parameters.\n");
        ack = -1;
    } else if (remote->localCluster != from) {
        // Outcomes are sent to localCluster, so a daemon may speak only for its own cluster and
        // cannot direct them to a third one.
        dprintfx(D_ALWAYS, "(VEVEZO)ScheddRemoteCmdInbound: A schedule daemon of cluster %s relays a command of %s.\n",
                 from.c_str(), remote->localCluster.c_str());
        ack = -1;
    } else if (!wq::mc::enabled() || !me || !wq::mc::am_inbound(me->name(), from)) {
        dprintfx(D_ALWAYS,
                 "(VEVEZO) ScheddRemoteCmdInbound: This machine %s is not configured to receive remote command from "
                 "cluster %s\n",
                 me ? me->name().c_str() : "", from.c_str());
        ack = 2;
    }
    dprintfx(D_FULLDEBUG, "(VEVEZO)ScheddRemoteCmdInbound: Send ack = %d\n", ack);
    s->encode();
    wq::AckBody answer(ack);
    status_ = wq::encode_body(*s, answer);
    if (!status_) dprintfx(D_ALWAYS, "(VEVEZO) ScheddRemoteCmdInbound: Error sending ack to outbound Schedd.\n");
    if (ack != 0) return;
    status_ = 1;

    // Outcomes go back to a schedule daemon the sending cluster's stanza
    // names: the one the record names, else the peer itself.
    std::vector<String> theirs;
    // If the lookup gives no names, nothing matches below and the name in the record is not kept.
    wq::mc::remote_schedds(from, theirs);
    bool named = false;
    for (const String& w : theirs) named = named || w == remote->localSchedd;
    if (!named) {
        String word;
        for (const String& w : theirs) {
            WqMachine* m = WqConfigRecords::find_machine(w.c_str());
            // The peer is matched by its address, either written directly in the configuration or
            // as the address of a known machine. If several names match, the last one stands.
            if (w == id->address || (m && m->address() == id->address)) word = w;
        }
        remote->localSchedd = word;
    }
    remote->remoteSchedd = me->name();

    String why;
    String mapped;
    // Must come before any use of the command, as parms->text still holds a name of the other
    // cluster. The localSchedd set above is already needed to send this refusal.
    if (map_one(parms->text, from, mapped, why) != 0) {
        remotecmd::return_to_command(*remote, -9, why);
        return;
    }
    parms->text = mapped;
    parms->markRelayed();
    if (parms->sub_type() == WQ_TYPE_CKPT_PARMS) {
        // Checkpoint orders go to the job's schedule daemon instead of the central manager.
        // relay_ckpt owns both records from here and reports every further outcome itself.
        remotecmd::relay_ckpt(static_cast<CmdParms*>(parmsOwned.release()),
                              static_cast<RemoteCmdParms*>(remoteOwned.release()));
        return;
    }
    int code = 0;
    if (auto* h = dynamic_cast<WqHoldParms*>(parms)) {
        // A relayed request of a schedule daemon of this cluster is no
        // word another cluster may give.
        h->origin = 0;
        // Without the mapping, a name in the list would mean whichever user of this cluster
        // happens to have the same name.
        if (map_list(h->users, from, why) != 0) {
            remotecmd::return_to_command(*remote, -9, why);
            return;
        }
        code = wq::TC_Hold;
    } else if (auto* c = dynamic_cast<WqCancelParms*>(parms)) {
        // As for hold, the listed users belong to the other cluster until they are mapped.
        if (map_list(c->users, from, why) != 0) {
            remotecmd::return_to_command(*remote, -9, why);
            return;
        }
        code = wq::TC_Remove;
    } else if (dynamic_cast<WqPrioParms*>(parms)) {
        code = wq::TC_Prio;
    } else if (auto* m = dynamic_cast<WqModifyParms*>(parms)) {
        dprintfx(D_FULLDEBUG,
                 "(VEVEZO) ScheddRemoteCmdInbound::do_command: Sending ModifyCmdOutboundTransaction to CM "
                 "for modify request.\n");
        // m already points to the record, and the transaction built below takes it over. The
        // release keeps it from being freed a second time when this method ends.
        parmsOwned.release();
        if (!d->queueNegotiator(
                new ModifyCmdOutboundTransaction(m, static_cast<RemoteCmdParms*>(remoteOwned.release()))))
            dprintfx(D_ALWAYS,
                     "(VEVEZO) ScheddRemoteCmdInbound: The command could not be queued to the central manager.\n");
        return;
    } else if (auto* q = dynamic_cast<QueryParms*>(parms)) {
        // A job query names users of the other cluster.
        if (remote->origCmd == wq::TC_QueryJobs && map_list(q->users, from, why) != 0) {
            // Only a job query has its user list mapped; for other queries the list is left as it
            // came.
            remotecmd::return_to_command(*remote, -9, why);
            return;
        }
        // Both records change owner here, so neither parms nor remote may be used afterwards.
        remotequery::dispatch(static_cast<QueryParms*>(parmsOwned.release()),
                              static_cast<RemoteCmdParms*>(remoteOwned.release()));
        return;
    } else {
        dprintfx(D_ALWAYS, "(VEVEZO)ScheddRemoteCmdInbound: Error receiving the subtype = %d.\n", parms->sub_type());
        return;
    }
    dprintfx(D_FULLDEBUG, "(VEVEZO) ScheddRemoteCmdInbound::do_command: Sending UserCmdOutboundTransaction to CM.\n");
    // Hold, cancel and priority commands share this transaction and differ only in the code chosen
    // above. It takes both records and frees them in its destructor.
    auto* t = new UserCmdOutboundTransaction(code, static_cast<CmdParms*>(parmsOwned.release()),
                                             static_cast<RemoteCmdParms*>(remoteOwned.release()));
    if (!d->queueNegotiator(t))
        dprintfx(D_ALWAYS,
                 "(VEVEZO) ScheddRemoteCmdInbound: The command could not be queued to the central manager.\n");
}

// ---- to the central manager -----------------------------------------------------------

UserCmdOutboundTransaction::UserCmdOutboundTransaction(int code, CmdParms* parms, RemoteCmdParms* remote)
    : OutboundTransAction(code, WQ_STREAM_SOCKET), parms_(parms), remote_(remote) {}

// Owns both records for its whole life, because do_command may run again after a failure and
// reInit still needs the routing.
UserCmdOutboundTransaction::~UserCmdOutboundTransaction() {
    delete parms_;
    delete remote_;
}

void UserCmdOutboundTransaction::do_command() {
    WqStream* s = stream();
    wq::UserCommandBody body(code());
    body.parms = parms_;
    // Without a stream, sent is 0 and the method returns below, so the later decode has a valid
    // stream.
    const int sent = s ? wq::encode_body(*s, body) : 0;
    // The destructor deletes parms_, and a resend uses it again, so the body must not keep the
    // pointer.
    body.parms = nullptr;
    if (!sent) {
        dprintfx(D_ALWAYS, "(VEVEZO)UserCmdOutbound: Cannot send parameters to CM.\n");
        setStatus(0);
        return;
    }
    wq::AckBody ack(-1);
    if (!wq::decode_body(*s, ack)) {
        dprintfx(D_ALWAYS,
                 "(VEVEZO)UserCmdOutbound: Cannot receive acknowledgement from central manager.  Willretry. \n");
        setStatus(0);
        return;
    }
    dprintfx(D_FULLDEBUG, "(VEVEZO) UserCmdOutboundTransaction::do_command: Received ack = %d.\n", ack.value);
    // Tells the command that the central manager has answered. The value of the ack is only logged
    // and does not change this text or the rc of 1.
    remotecmd::return_to_command(
        *remote_, 1,
        String::format("%s: Remote command has been sent to CM in %s.\n", kCmd, remote_->remoteCluster.c_str()));
}

int UserCmdOutboundTransaction::reInit(int) {
    // The count rises with each failure. Up to kRetryLimit the command is sent again; one failure
    // more ends it, and the command hears so with rc -9.
    if (++retries_ <= kRetryLimit) return REINIT_RESEND;
    dprintfx(D_ALWAYS, "(VEVEZO)UserCmdOutbound: Tried to send remote request to CM %d times. Giving up.\n", retries_);
    remotecmd::return_to_command(*remote_, -9,
                                 String::format("%s: Failed to send remote command to the central manager in %s.\n",
                                                kCmd, remote_->remoteCluster.c_str()));
    return REINIT_GIVE_UP;
}

// ---- RemoteReturn (136) ---------------------------------------------------------------

void RemoteReturnInboundTransaction::do_command() {
    // Takes return data from another cluster and acknowledges them before passing them on. Ack 1
    // confirms the receipt, 0 that no usable record was read; a failed delivery afterwards is not
    // told to the sender.
    WqStream* s = stream();
    if (!s) return;
    wq::ReturnDataBody body;
    s->decode();
    const bool read = wq::decode_body(*s, body) != 0;
    auto* data = dynamic_cast<ReturnData*>(body.data);
    if (!read || !data) {
        dprintfx(D_ALWAYS, "(VEVEZO) %s: Cannot returnData object.\n", __PRETTY_FUNCTION__);
        // Frees a record of the wrong type or an incomplete one before the refusal is sent.
        wq::free_body(body);
        s->encode();
        wq::AckBody answer(0);
        status_ = wq::encode_body(*s, answer);
        return;
    }
    // Ends the body's hold on the record, which from here lives by the reference taken next.
    body.data = nullptr;
    data->get_ref("RemoteReturnInboundTransaction");
    dprintfx(D_FULLDEBUG,
             "(VEVEZO) ReturnData data members: rc = %d, desthostname = %s socketport = %d type = %d, cmd = %d flags "
             "= %d timestamp = %d\nmessages = %s\n",
             data->rc, data->destHostname.c_str(), data->socketPort, data->type, data->cmd, data->flags,
             data->timestamp, data->messages.c_str());
    s->encode();
    wq::AckBody answer(1);
    status_ = wq::encode_body(*s, answer);
    if (!status_) dprintfx(D_ALWAYS, "(VEVEZO) %s: Error sending ack %d.\n", __PRETTY_FUNCTION__, 1);
    // The data are in hand even if the ack was not sent, so they are still passed on below.
    status_ = 1;
    // Only to a command this daemon relayed, where it waits.
    if (data->cmd == wq::TC_RemoteCmd || wq::is_query_return_data(*data)) {
        dprintfx(D_FULLDEBUG, "(VEVEZO) %s: Sending return data to host %s.\n", __PRETTY_FUNCTION__,
                 data->destHostname.c_str());
        // The result can be ignored, because deliver_to_waiting logs by itself that no command
        // waits at that place.
        deliver_to_waiting(*data);
    } else if (data->cmd == wq::TC_CkptOrder) {
        // A relayed checkpoint's outcome, for the command waiting for it.
        deliver_to_waiting(*data);
    } else if (data->cmd == wq::TC_MoveJob && data->flags == 1 && KxDaemon::theKxDaemon) {
        // The answer to a move: the cluster is the one the handshake proved,
        // and only the job's destination may end it here.
        const PeerIdentity* id = s->peer_identity();
        // Stays empty when the peer was not proved by TLS, and moveAnswered then gets no cluster
        // name. A move answer is for the daemon itself and does not go through the table of
        // waiting commands.
        const String from = id && id->method == PeerIdentity::kTls ? id->cluster : String();
        KxDaemon::theKxDaemon->moveAnswered(*data, from);
    } else if (deliver_to_waiting(*data) == 0) {
        // A submitted job's return data, for a command whose job this
        // daemon sent; anything else is dropped.
        dprintfx(D_ALWAYS, "(VEVEZO) %s: Return data for command %d is not this Schedd's to pass on.\n",
                 __PRETTY_FUNCTION__, data->cmd);
    }
    // Ends this method's hold. A delivery thread started above has its own reference, so the
    // record lasts until that thread is done; otherwise it goes here.
    data->rel_ref("RemoteReturnInboundTransaction");
}
