// Central-manager failover and notices. The configured central-manager list
// is ordered: the first machine is the primary, the others alternates in
// order of preference. The active central manager's master sends
// heartbeats to the masters after it in the list; a stand-by alternate
// that hears nothing from every machine ahead of it for the time-out
// starts the central manager itself; when a machine ahead of an active
// alternate announces itself, the alternate stops its central manager and
// returns to stand-by. Every master keeps the name of the current central
// manager, tells its local schedule and start daemons, writes it to the
// host file "Waveq_CM" in the log directory, and answers its daemons when
// they lose the central manager (CMtimeout).
//
// Heartbeats (68), notices (67), requests (69) and retirements (70) are
// accepted only from the masters of the machines of the central-manager
// list, on authenticated connections: a stranger cannot make this machine
// start or stop a central manager. Heartbeats therefore travel as stream
// transactions (a datagram carries no credential).
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>

#include "DaemonProcess.h"
#include "Master.h"
#include "config/ConfigSnapshot.h"
#include "config/SemaphoreConfig.h"
#include "config/SettingSource.h"
#include "log/Debug.h"
#include "net/TransactionCodes.h"
#include "records/Machine.h"
#include "thread/Clock.h"
#include "trans/BodiesSchedd.h"
#include "trans/CommandDriver.h"
#include "trans/TransAction.h"
#include "xdr/WqStream.h"

namespace {

long now_seconds() {
    return static_cast<long>(Clock::now());
}

// An empty record of `code` to another master: heartbeat, request,
// retirement. Requests are not retried; the others are, a few times.
class MasterNoticeOut : public OutboundTransAction {
public:
    // The count is of resends, not of tries: with 3, reInit asks for a resend three times and
    // gives up on the fourth call, so the record goes out at most four times; with 0 the first
    // failure ends it.
    MasterNoticeOut(int code, int retries) : OutboundTransAction(code, WQ_STREAM_SOCKET), retries_(retries) {}
    void do_command() override {
        WqStream* s = stream();
        wq::EmptyBody body(code());
        if (code() == wq::TC_CMheartbeat)
            dprintfx(D_FULLDEBUG, "Sending heartbeat to %s.\n", getQueueMachineName().c_str());
        // A null stream counts as a failed send just like a failed encoding: both set status 0.
        setStatus(s && wq::encode_body(*s, body) ? 1 : 0);
    }
    int reInit(int) override {
        // The shutdown test comes before the count, so a master that is going down drops the
        // record even with resends left. With no master object the count alone decides.
        Master* m = Master::theMaster;
        if (m && m->shuttingDown()) return REINIT_GIVE_UP;
        return retries_-- > 0 ? REINIT_RESEND : REINIT_GIVE_UP;
    }

private:
    int retries_;
};

// CMnotify (67) with the current central manager's name, to masters and to
// the local schedule and start daemons; retried once, not while the
// master shuts down.
class CMnotifyStreamCommandOut : public OutboundTransAction {
public:
    explicit CMnotifyStreamCommandOut(const String& name) : OutboundTransAction(wq::TC_CMnotify, WQ_STREAM_SOCKET) {
        // The name is fixed here, when the notice is made. A resend encodes the same body_, so it
        // carries this name even if the master has switched to another central manager in the
        // meantime.
        body_.central_manager = name;
    }
    void do_command() override {
        WqStream* s = stream();
        if (!s || !wq::encode_body(*s, body_)) {
            dprintfx(D_ALWAYS, "MasterCmnotifyStreamCommandOut: Cannot send Central Manager Name.\n");
            setStatus(0);
        }
    }
    int reInit(int) override {
        Master* m = Master::theMaster;
        if (m && m->shuttingDown()) {
            dprintfx(D_ALWAYS, "%s: Shutdown in progress, transaction will not be retried.\n",
                     "virtual int CMnotifyStreamCommandOut::reInit(int)");
            return REINIT_GIVE_UP;
        }
        return retried_++ == 0 ? REINIT_RESEND : REINIT_GIVE_UP;
    }

private:
    wq::CMnotifyBody body_;
    int retried_ = 0;
};

// Takes over `t` in either case: it is handed to queueStreamMaster, or disposed of through
// drop_unsent when the machine is not known. Callers must not touch it afterwards. A result of 0
// stands for the unknown machine.
int queue_master(Master& m, const String& machine, OutboundTransAction* t) {
    WqMachine* target = Machine::find_machine(machine.c_str());
    if (!target) {
        wq::drop_unsent(t);
        return 0;
    }
    return m.queueStreamMaster(t, target);
}

// Gives a pointer into the machine's record, or a literal when there is no machine or its
// validation failed. Handlers that go on using the name copy it into a String first. The literal
// is meant to match no entry of the central-manager list, so from_cm_list turns such a sender
// away.
const char* sender_name(const Machine* m) {
    return m && !wq_validation_failed(m) ? m->name().c_str() : "(unknown)";
}

// The host file the commands read: the current central manager's name.
void write_cm_rec(const String& dir, const String& name) {
    // An empty directory is what log_directory gives when there are no machine settings; nothing
    // is written then, rather than a file in the root directory.
    if (dir.empty()) return;
    String path = dir + "/Waveq_CM";
    // The name is written to a second file and moved over the real one with rename, which replaces
    // it in one step. A command that reads at that moment sees the old name or the new one, not
    // half of one.
    String tmp = path + ".new";
    // O_NOFOLLOW makes the open fail when the temporary name is a symbolic link; the old host file
    // then stays as it is.
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) return;
    // At most 255 characters are written, without a newline at the end, so a reader must take the
    // whole file as the name.
    String text = name.length() > 255 ? name.substr(0, 255) : name;
    bool ok = ::write(fd, text.c_str(), text.length()) == static_cast<ssize_t>(text.length());
    // close stands first in the expression so that it runs even after a short or failed write. Its
    // own failure counts too, because some file systems report a write error only at close.
    ok = ::close(fd) == 0 && ok;
    if (ok)
        ::rename(tmp.c_str(), path.c_str());
    else
        ::unlink(tmp.c_str());
}

void remove_cm_rec(const String& dir) {
    if (!dir.empty()) ::unlink((dir + "/Waveq_CM").c_str());
}

String log_directory(Master& m) {
    // The settings may be missing, for instance when the configuration has no entry for this
    // machine; the empty result switches off both writing and removing of the host file.
    const SettingSource* s = m.machineSettings();
    return s ? s->getString(wq::setting::LOG) : String();
}

}  // namespace

// ---- the list -------------------------------------------------------------------

int Master::cmrIndex(const String& name) {
    // Reads cmr_list_ without locking, so the caller must hold failover_mutex_. The position is
    // also the preference: a smaller index goes first. If a name is listed twice, the first place
    // counts.
    for (size_t i = 0; i < cmr_list_.size(); ++i)
        if (cmr_list_[i].name == name) return static_cast<int>(i);
    return -1;
}

String Master::currentCM() {
    // Returns a copy made under the lock, since cm_notify or a failover may replace current_cm_ at
    // any moment.
    std::lock_guard<RankedMutex> g(failover_mutex_);
    return current_cm_;
}

// Sets up the failover state anew from the configuration: role, state, list and timer marks all
// change under one hold of failover_mutex_, so that no notice or check meets a half-filled list.
// It neither starts nor stops a central manager itself.
void Master::cmr_init() {
    std::shared_ptr<const ConfigSnapshot> snap = theConfig();
    std::vector<String> list = snap ? snap->centralManagers() : std::vector<String>();
    std::lock_guard<RankedMutex> g(failover_mutex_);
    cm_state_.store(CM_NONE);
    current_index_ = 0;
    own_index_ = 0;
    // Until a notice says otherwise, the first machine of the list is taken to be the current
    // central manager.
    current_cm_ = list.empty() ? String() : list.front();
    dprintfx(D_ALWAYS, "CentralManager = %s\n", current_cm_.c_str());
    // The old host file may name a central manager from before this reading. It stays absent until
    // changeLastKnownCM writes it again.
    remove_cm_rec(log_directory(*this));
    role_bits_ = 0;
    primary_ = 0;
    const String& me = machineName();
    const long now = now_seconds();
    if (!list.empty() && list.front() == me) {
        role_bits_ |= ROLE_PRIMARY;
        primary_ = 1;
        cm_state_.store(CM_ACTIVE);
        state_time_ = now;
        dprintfx(D_FULLDEBUG, "Primary CM machine is %s\n", me.c_str());
    } else {
        for (const String& n : list)
            if (n == me) {
                role_bits_ |= ROLE_ALTERNATE;
                dprintfx(D_FULLDEBUG, "%s is an alternate CM machine \n", me.c_str());
                break;
            }
        if (role_bits_ & ROLE_ALTERNATE) {
            // This record serves only to try the settings: an alternate that could not run the
            // central manager must not wait for a failover it cannot carry out. On failure the
            // role bit is cleared and the state stays CM_NONE, so the timer neither checks for
            // heartbeats nor sends them.
            std::shared_ptr<DaemonProcess> d = DaemonProcess::allocateDaemonProcess(CM);
            if (d->validate() < 0) {
                dprintfx(D_ALWAYS, "%s is unable to serve as alternate central manager\n", me.c_str());
                mail_to_admin("Waveqor Problem", "Machine is unable to serve as an alternate central manager", 5);
                role_bits_ &= ~ROLE_ALTERNATE;
            } else {
                cm_state_.store(CM_STANDBY);
                state_time_ = now;
            }
        }
    }
    cmr_list_.clear();
    for (const String& n : list) {
        // Every machine begins as alive with a heartbeat of now. A stand-by alternate therefore
        // waits a full time-out after this reading before it counts a machine as dead.
        cmr_list_.push_back(CmrEntry{n, now, 1});
        dprintfx(D_FULLDEBUG, "Adding machine %s to cmr_list\n", n.c_str());
    }
    // Must follow the filling of the list, since cmrIndex searches cmr_list_. A machine that is
    // not listed gets 0 instead of -1, so that own_index_ can be used as an index.
    int own = cmrIndex(me);
    own_index_ = own < 0 ? 0 : own;
    cmr_timer_.lastCheck = now;
    // With 0 as the last sending time, the first timer action in the active state sends heartbeats
    // at once.
    cmr_timer_.lastSent = 0;
}

void Master::updateCMRentry(int index) {
    // Needs failover_mutex_. An index outside the list changes nothing, which exit_CM_state relies
    // on when it is called without a successor. Otherwise the entry becomes the one check_on_cm
    // watches, with a fresh heartbeat.
    if (index < 0 || index >= static_cast<int>(cmr_list_.size())) return;
    current_index_ = index;
    cmr_list_[index].alive = 1;
    cmr_list_[index].heartbeat = now_seconds();
}

// ---- the timer ------------------------------------------------------------------

void CMRTimer::IntervalAction() {
    // Both tests below read the state anew. When check_on_cm makes this machine active, the second
    // test already sees CM_ACTIVE in the same call; enter_CM_state has set lastSent by then, which
    // keeps the heartbeats from going out twice.
    const long now = now_seconds();
    dprintfx(D_FULLDEBUG, "Entering %s at %ld.\n", "virtual void CMRTimer::IntervalAction()", now);
    if (master_.cmState() == Master::CM_STANDBY) {
        dprintfx(D_FULLDEBUG, "In stand-by state, Last heartbeat check was at %ld.\n", lastCheck.load());
        if (now - lastCheck >= master_.cmTimeout()) {
            dprintfx(D_FULLDEBUG, "Checking for heartbeat.\n");
            lastCheck = now;
            master_.check_on_cm(now);
        }
    }
    if (master_.cmState() == Master::CM_ACTIVE) {
        dprintfx(D_FULLDEBUG, "In active state, Last heartbeat was sent at %ld.\n", lastSent.load());
        if (now - lastSent >= master_.heartbeatInterval()) {
            dprintfx(D_FULLDEBUG, "Queuing heartbeats.\n");
            lastSent = now;
            // send_heartbeats walks cmr_list_ and leaves the locking to its caller; check_on_cm
            // above takes the same lock itself.
            std::lock_guard<RankedMutex> g(master_.failover_mutex_);
            master_.send_heartbeats();
        }
    }
}

// Goes down the list one machine per check. Say own_index_ is 2, the time-out 300 and both
// machines ahead silent since 1000. The check at 1300 marks both dead and moves current_index_
// from 0 to 1; the check at 1600 finds entry 1 dead and next to this machine, and takes over.
void Master::check_on_cm(long now) {
    std::lock_guard<RankedMutex> g(failover_mutex_);
    for (int i = 0; i < own_index_ && i < static_cast<int>(cmr_list_.size()); ++i)
        if (now - cmr_list_[i].heartbeat >= cm_timeout_.load()) cmr_list_[i].alive = 0;
    // Only the watched machine decides. While it is alive, a dead machine elsewhere in the list
    // has no effect here.
    if (current_index_ >= static_cast<int>(cmr_list_.size()) || cmr_list_[current_index_].alive) return;
    dprintfx(D_ALWAYS, "NOT receiving heartbeat from central manager %s\n", cmr_list_[current_index_].name.c_str());
    // No machine is left between the dead one and this one, so it is this machine's turn.
    if (current_index_ + 1 == own_index_)
        enter_CM_state();
    else
        ++current_index_;
}

// Called with failover_mutex_ held.
void Master::enter_CM_state() {
    dprintfx(D_ALWAYS, "Alternate central manager %s will become an active central manager\n", machineName().c_str());
    startCentralManager();
    // The name is changed before any heartbeat or notice goes out, because cm_request answers with
    // current_cm_ and a receiver accepts a notice only if it names its sender.
    changeLastKnownCM(machineName());
    // Makes this machine the watched entry. current_index_ is then above that of every machine
    // ahead.
    updateCMRentry(own_index_);
    // The settings are in seconds and the timer takes milliseconds: a heartbeat of 60 gives 60000.
    // From here on the timer runs at the pace of sending, not of checking.
    cmr_timer_.update_interval(heartbeat_.load() * 1000);
    cm_state_.store(CM_ACTIVE);
    state_time_ = now_seconds();
    // Counts the heartbeats sent just below as the regular ones, so the next are due a full
    // interval later.
    cmr_timer_.lastSent = state_time_;
    send_heartbeats();
    mail_to_admin("Waveqor Problem", "Central manager recovery took place", 20);
    schedd_timer_.update_interval(5000);
}

// Called with failover_mutex_ held (or from the reread before the list is
// read again).
void Master::exit_CM_state(int index) {
    dprintfx(D_ALWAYS, "Alternate central manager %s will return to stand-by state\n", machineName().c_str());
    // Tells the machine that takes over, so that it can restart its central manager (cm_retiring).
    // An index outside the list means there is no successor to tell.
    if (index >= 0 && index < static_cast<int>(cmr_list_.size())) {
        dprintfx(D_FULLDEBUG, "Master::exit_CM_state - about to send CM_RETIRING to %s\n",
                 cmr_list_[index].name.c_str());
        queue_master(*this, cmr_list_[index].name, new MasterNoticeOut(wq::TC_CMretiring, 3));
    }
    cm_state_.store(CM_STANDBY);
    state_time_ = now_seconds();
    // Puts the returning machine back under watch with a fresh heartbeat. Without this the entry
    // could still be marked dead, and the next check would start the central manager here again.
    updateCMRentry(index);
    stopCentralManager();
    // Starts a full time-out from now and sets the timer back to the pace of checking.
    cmr_timer_.lastCheck = state_time_;
    cmr_timer_.update_interval(cm_timeout_.load() * 1000);
    mail_to_admin("Waveqor Information", "Alternate central manager returned to stand-by state", 20);
    schedd_timer_.update_interval(0);
}

// ---- heartbeats and notices ---------------------------------------------------------

void Master::send_heartbeats() {
    // Needs failover_mutex_. Only the machines after this one are told, as they are the ones that
    // may have to take over from it.
    for (size_t i = own_index_ + 1; i < cmr_list_.size(); ++i)
        queue_master(*this, cmr_list_[i].name, new MasterNoticeOut(wq::TC_CMheartbeat, 1));
}

void Master::cm_heartbeat(const String& sender) {
    // Records the sign of life under the lock, but calls cm_notify after the block, since that
    // takes failover_mutex_ itself.
    bool notice = false;
    {
        std::lock_guard<RankedMutex> g(failover_mutex_);
        dprintfx(D_FULLDEBUG, "Received heartbeat from machine = %s\n", sender.c_str());
        int i = cmrIndex(sender);
        if (i < 0) return;
        // The old mark must be read before it is set. Only the change from dead to alive counts as
        // a notice, so the regular heartbeats of a living machine do not repeat the switch each
        // time.
        notice = !cmr_list_[i].alive;
        cmr_list_[i].alive = 1;
        cmr_list_[i].heartbeat = now_seconds();
    }
    // A heartbeat from a machine believed dead is its notice.
    if (notice) cm_notify(sender);
}

void Master::cm_notify(const String& name) {
    std::lock_guard<RankedMutex> g(failover_mutex_);
    dprintfx(D_ALWAYS, "Received CM_NOTIFY from machine = %s\n", name.c_str());
    // The primary yields to nobody, whatever the notice says.
    if (primary_) return;
    if (role_bits_ & ROLE_ALTERNATE) {
        int i = cmrIndex(name);
        if (i >= 0) {
            // A machine may take the role only from those behind it in the list. A notice from
            // this alternate itself or from a later one is dropped before the known name changes.
            if (i >= own_index_) return;
            // An active alternate gives up its role. One in stand-by only moves its watch back to
            // the better machine: when it watches entry 2 and entry 0 announces itself, it watches
            // entry 0 again.
            if (cm_state_.load() == CM_ACTIVE)
                exit_CM_state(i);
            else if (i < current_index_)
                updateCMRentry(i);
        }
    }
    changeLastKnownCM(name);
    sendLocalCMnotifications();
}

void Master::sendLocalCMnotifications() {
    // Reads current_cm_ without locking, so its callers hold failover_mutex_. Slots that are not
    // present are left out.
    String name = current_cm_;
    if (slotPresent(STARTD)) queueLocalDaemon(STARTD, new CMnotifyStreamCommandOut(name));
    if (slotPresent(SCHEDD)) queueLocalDaemon(SCHEDD, new CMnotifyStreamCommandOut(name));
}

void Master::sendCMnotifications() {
    std::lock_guard<RankedMutex> g(failover_mutex_);
    // Runs in three parts: the later machines of the list, the local daemons, then the configured
    // machines outside the list. The cmrIndex test in the last loop keeps list members from being
    // notified twice.
    const String name = current_cm_;
    for (size_t i = own_index_ + 1; i < cmr_list_.size(); ++i) {
        dprintfx(D_ALWAYS, "Notifying %s, that central manager is %s\n", cmr_list_[i].name.c_str(), name.c_str());
        queue_master(*this, cmr_list_[i].name, new CMnotifyStreamCommandOut(name));
    }
    sendLocalCMnotifications();
    std::shared_ptr<const ConfigSnapshot> snap = theConfig();
    if (!snap) return;
    for (const String& m : snap->machineNames()) {
        if (cmrIndex(m) >= 0) continue;
        dprintfx(D_ALWAYS, "Notifying %s, that central manager is %s\n", m.c_str(), name.c_str());
        queue_master(*this, m, new CMnotifyStreamCommandOut(name));
    }
}

// Needs failover_mutex_: it changes current_cm_, and two writers at once would use the same
// temporary host file.
void Master::changeLastKnownCM(const String& name) {
    setActiveCentralManager(name);
    current_cm_ = name;
    dprintfx(D_ALWAYS, "Switching central manager to %s\n", name.c_str());
    write_cm_rec(log_directory(*this), name);
}

void Master::cm_timeout(const String& name) {
    dprintfx(D_ALWAYS, "Received timeout on central manager \"%s\"\n", name.c_str());
    std::lock_guard<RankedMutex> g(failover_mutex_);
    // The daemon has lost a central manager that is no longer the current one. It only needs the
    // right name, so no other master is asked.
    if (name != current_cm_) {
        dprintfx(D_ALWAYS, "A daemon's central manager \"%s\" does not match master's \"%s\"\n", name.c_str(),
                 current_cm_.c_str());
        sendLocalCMnotifications();
        return;
    }
    if (cm_state_.load() == CM_ACTIVE) {
        dprintfx(D_ALWAYS, "This machine is an active central manager\n");
        if (slotPresent(CM)) {
            String text = String::format("A local Waveqor daemon was unable to connect to the central manager on %s.",
                                         machineName().c_str());
            dprintfx(D_ALWAYS, "%s\n", text.c_str());
            mail_to_admin("Waveqor Problem", text, 0);
            return;
        }
    }
    // Reached when the lost central manager is the known one and this machine does not run it. The
    // answer comes later as a CMnotify, from a master that is active.
    send_CM_requests();
}

void Master::send_CM_requests() {
    dprintfx(D_ALWAYS, "Sending CM_REQUEST to %d potential central managers\n", static_cast<int>(cmr_list_.size()));
    for (const CmrEntry& e : cmr_list_) {
        dprintfx(D_ALWAYS, "Sending central manager request to %s\n", e.name.c_str());
        queue_master(*this, e.name, new MasterNoticeOut(wq::TC_CMrequest, 0));
    }
}

void Master::cm_request(const String& sender) {
    std::lock_guard<RankedMutex> g(failover_mutex_);
    // Machines that are not active stay silent. The request goes to the whole list, so the active
    // one among them answers for itself.
    if (cm_state_.load() != CM_ACTIVE) return;
    queue_master(*this, sender, new CMnotifyStreamCommandOut(current_cm_));
}

void Master::cm_retiring(const String& sender) {
    dprintfx(D_ALWAYS, "Received CM_retiring from machine = %s\n", sender.c_str());
    long since;
    {
        std::lock_guard<RankedMutex> g(failover_mutex_);
        // The state and its age are read together under the lock; the lock is given up before the
        // central manager is stopped and started.
        if (cm_state_.load() != CM_ACTIVE) return;
        since = now_seconds() - state_time_;
    }
    // A central manager whose machine became active within the last heartbeat interval is not
    // recycled. With an interval of 60, a retirement 60 seconds after the change is ignored and
    // one after 61 seconds restarts it.
    if (since <= heartbeat_.load()) return;
    const SettingSource* s = machineSettings();
    dprintfx(D_ALWAYS, "Recycling %s due to retiring alternate central manager %s\n",
             s ? s->getString(wq::setting::NEGOTIATOR).c_str() : "", sender.c_str());
    stopCentralManager();
    startCentralManager();
}

// ---- inbound -----------------------------------------------------------------------

namespace master {

// Only masters of the machines of the central-manager list count.
bool from_cm_list(Master& m, const Machine* sender, const char* what) {
    String name = sender_name(sender);
    bool listed;
    {
        // The snapshot pointer is held through the loop, so a new configuration cannot free the
        // list being read. Without a configuration no sender is accepted.
        std::shared_ptr<const ConfigSnapshot> snap = m.theConfig();
        listed = false;
        if (snap)
            for (const String& n : snap->centralManagers()) listed = listed || n == name;
    }
    if (!listed)
        dprintfx(D_ALWAYS, "%s from %s is ignored: the machine is not in the central-manager list.\n", what,
                 name.c_str());
    return listed;
}

class CMheartbeatCommandIn : public InboundTransAction {
public:
    using InboundTransAction::InboundTransAction;
    void do_command() override {
        Master& m = *Master::theMaster;
        String sender = sender_name(machine());
        dprintfx(D_FULLDEBUG, "CMheartbeatCommandIn::do_command: Received CMheartbeat from machine = %s\n",
                 sender.c_str());
        wq::EmptyBody body(wq::TC_CMheartbeat);
        // The record is read before the sender is checked against the list. An ignored heartbeat
        // still ends with the status of its decoding, so it does not count as a failed
        // transaction.
        status_ = wq::decode_body(*stream(), body);
        if (status_ && from_cm_list(m, machine(), "A heartbeat")) m.cm_heartbeat(sender);
    }
};

class CMnotifyCommandIn : public InboundTransAction {
public:
    using InboundTransAction::InboundTransAction;
    void do_command() override {
        Master& m = *Master::theMaster;
        String sender = sender_name(machine());
        dprintfx(D_ALWAYS, "CMnotifyCommandIn::do_command: Received CMnotify from machine = %s\n", sender.c_str());
        status_ = 1;
        if (sender == m.machineName()) {
            // The local central manager announces itself (an empty record).
            stream()->skiprecord();
            dprintfx(D_ALWAYS,
                     "CMnotifyCommandIn::do_command: Notification received from local CM. Forwarding notifications "
                     "to the cluster.\n");
            // Runs before the body is decoded, because the local announcement carries no name; the
            // name sent on is current_cm_.
            m.sendCMnotifications();
            return;
        }
        wq::CMnotifyBody body;
        if (!wq::decode_body(*stream(), body)) {
            dprintfx(D_ALWAYS, "CM_NOTIFY: Cannot receive central manager name.\n");
            status_ = 0;
            return;
        }
        dprintfx(D_ALWAYS, "CM_NOTIFY: Received new central manager: %s\n", body.central_manager.c_str());
        if (!from_cm_list(m, machine(), "A central-manager notice")) return;
        // A master announces the central manager of its own machine: its
        // word about another machine does not count.
        if (body.central_manager != sender) {
            dprintfx(D_ALWAYS, "CM_NOTIFY: %s names %s, not itself; ignored.\n", sender.c_str(),
                     body.central_manager.c_str());
            return;
        }
        m.cm_notify(body.central_manager);
    }
};

class CMrequestCommandIn : public InboundTransAction {
public:
    using InboundTransAction::InboundTransAction;
    void do_command() override {
        Master& m = *Master::theMaster;
        String sender = sender_name(machine());
        dprintfx(D_ALWAYS, "CMrequestCommandIn::do_command: Received CM_request from machine = %s\n", sender.c_str());
        wq::EmptyBody body(wq::TC_CMrequest);
        status_ = wq::decode_body(*stream(), body);
        if (status_ && from_cm_list(m, machine(), "A central-manager request")) m.cm_request(sender);
    }
};

class CMretiringCommandIn : public InboundTransAction {
public:
    using InboundTransAction::InboundTransAction;
    void do_command() override {
        Master& m = *Master::theMaster;
        String sender = sender_name(machine());
        dprintfx(D_ALWAYS, "CMretiringCommand::do_command:Received CMretiring from machine = %s\n", sender.c_str());
        wq::EmptyBody body(wq::TC_CMretiring);
        status_ = wq::decode_body(*stream(), body);
        if (status_ && from_cm_list(m, machine(), "A retirement notice")) m.cm_retiring(sender);
    }
};

class CMtimeoutCommand : public InboundTransAction {
public:
    using InboundTransAction::InboundTransAction;
    void do_command() override {
        dprintfx(D_ALWAYS, "CMtimeoutCommand::do_command: Received CMtimeout from machine = %s\n",
                 sender_name(machine()));
        wq::CMtimeoutBody body;
        if (!wq::decode_body(*stream(), body)) {
            dprintfx(D_ALWAYS, "CM_TIMEOUT: Cannot receive central manager name.\n");
            status_ = 0;
            return;
        }
        status_ = 1;
        dprintfx(D_ALWAYS, "CM_TIMEOUT: Received timeout on central manager \"%s\"\n", body.central_manager.c_str());
        // Passes on the name the daemon lost, not that of the sender; cm_timeout compares it with
        // the master's own.
        Master::theMaster->cm_timeout(body.central_manager);
    }
};

// This function and the four after it each give out the driver of one class above as a plain
// CommandRun, so a caller needs no declaration of the class.
CommandRun heartbeat_handler() {
    return &CommandDriver<CMheartbeatCommandIn>::run;
}
CommandRun notify_handler() {
    return &CommandDriver<CMnotifyCommandIn>::run;
}
CommandRun request_handler() {
    return &CommandDriver<CMrequestCommandIn>::run;
}
CommandRun retiring_handler() {
    return &CommandDriver<CMretiringCommandIn>::run;
}
CommandRun timeout_handler() {
    return &CommandDriver<CMtimeoutCommand>::run;
}

}  // namespace master
