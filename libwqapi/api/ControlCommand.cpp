// The control command's object (api/ControlCommand.h): the Control
// transaction to a master or a schedule daemon over one authenticated
// connection, and the settings the control command reads.
#include "api/ControlCommand.h"

#include <unistd.h>

#include <memory>

#include "api/ApiProcess.h"
#include "api/WqQuery.h"
#include "config/ConfigSnapshot.h"
#include "config/SettingKeys.h"
#include "config/WqConfigRecords.h"
#include "internal/DaemonConnect.h"
#include "log/Debug.h"
#include "net/TransactionCodes.h"
#include "records/CmdParms.h"
#include "records/Credential.h"
#include "records/RunPolicy.h"
#include "trans/BodiesMaster.h"
#include "trans/BodiesSchedd.h"
#include "trans/TransAction.h"
#include "xdr/WqStream.h"

namespace {

std::shared_ptr<const ConfigSnapshot> config() {
    ApiProcess* p = ApiProcess::theApiProcess;
    return p ? p->theConfig() : nullptr;
}

}  // namespace

ControlCommand::ControlCommand(const char* program) : program_(program ? program : "") {
    ApiProcess::create(1);
    std::shared_ptr<const ConfigSnapshot> snap = config();
    stamp_ = snap ? snap->generation() : 0;
}

void ControlCommand::refreshConfig() {
    if (stamp_ != 0) return;
    ApiProcess* p = ApiProcess::theApiProcess;
    std::shared_ptr<const ConfigSnapshot> old = config();
    if (!p || !old) return;
    ReadOptions options;
    options.hostName = p->hostName();
    ConfigErrors errors;
    // A file with faults keeps the reading the command began with.
    if (WqConfigRecords::reread(options, errors)) p->init_params();
    std::shared_ptr<const ConfigSnapshot> now = config();
    stamp_ = now ? now->generation() : 0;
    dprintfx(D_FULLDEBUG, "%s: the configuration was read again (generation %d).\n", program_.c_str(), stamp_);
}

namespace {

// The classes a machine's start daemon runs: its CLASS setting, or every
// class of the administration file and No_Class when it names none.
std::vector<String> machine_classes(const ConfigSnapshot& snap, const char* machine) {
    std::vector<String> out;
    const std::vector<String> words = snap.machineSettings(machine).getList(wq::setting::CLASS);
    if (words.empty()) {
        for (const Stanza* st : snap.stanzas(StanzaType::Class))
            if (st->name() != "default") out.push_back(st->name());
        out.push_back("No_Class");
        return out;
    }
    for (const WqRunclass& c : WqRunpolicy::parse_classes(words)) out.push_back(c.name);
    return out;
}

bool listed(const std::vector<String>& names, const String& name) {
    for (const String& n : names)
        if (n == name) return true;
    return false;
}

}  // namespace

int ControlCommand::verifyClasses(const CtlParms* parms, bool resume, const char* host) {
    std::shared_ptr<const ConfigSnapshot> snap = config();
    if (!snap) return -2;
    if (!parms || parms->classes.size() == 0) {
        dprintfx(D_ALWAYS | D_NOHEADER, "%s: No class was named.\n", program_.c_str());
        return -1;
    }
    // A resume of one machine knows the classes of that machine; otherwise
    // a class any machine runs is good.
    std::vector<String> known;
    const bool one = resume && host && *host;
    if (one) {
        known = machine_classes(*snap, host);
    } else {
        for (const String& m : snap->machineNames())
            for (const String& c : machine_classes(*snap, m.c_str()))
                if (!listed(known, c)) known.push_back(c);
    }
    int rc = 1;
    for (int i = 0; i < parms->classes.size(); ++i) {
        const String& c = parms->classes[i];
        if (listed(known, c)) continue;
        if (one)
            dprintfx(D_ALWAYS | D_NOHEADER, "%s: The class %s is not configured on %s.\n", program_.c_str(), c.c_str(),
                     host);
        else
            dprintfx(D_ALWAYS | D_NOHEADER, "%s: The class %s is not configured in this cluster.\n", program_.c_str(),
                     c.c_str());
        rc = 0;
    }
    return rc;
}

ControlCommand::~ControlCommand() = default;

int ControlCommand::verifyConfig() {
    std::shared_ptr<const ConfigSnapshot> snap = config();
    if (!snap) return -1;
    const std::vector<String> admins = snap->cluster().getList(wq::setting::WAVEQ_ADMIN);
    if (admins.empty()) return -2;
    // By uid, as the daemons judge it: a name is only a way to a uid.
    const uid_t me = ::getuid();
    for (const String& a : admins) {
        const long uid = wq::lookup_uid(a.c_str());
        if (uid >= 0 && static_cast<uid_t>(uid) == me) return 0;
    }
    return -3;
}

int ControlCommand::sendTransaction(CtlParms* parms, int daemon, const char* host) {
    error_ = String();
    reply_ = NO_REPLY;
    if (!parms || (daemon != WQ_MASTER && daemon != WQ_SCHEDD)) {
        error_ = "no record or no such daemon";
        return 0;
    }
    refreshConfig();
    std::unique_ptr<WqStream> stream(wq::connect_daemon(daemon, host, error_));
    if (!stream) {
        dprintfx(D_FULLDEBUG, "%s: cannot reach the daemon: %s\n", program_.c_str(), error_.c_str());
        return 0;
    }
    WqStream& s = *stream;
    std::unique_ptr<Credential> self(Credential::fromProcess());
    parms->text = self ? self->uname() : String();
    if (parms->numbers.size() == 0) parms->numbers.insert(static_cast<int>(::getpid()));

    unsigned flag = static_cast<unsigned>(wq::TC_Control);
    int version = wq::kProtocolVersion;
    s.encode();
    s.set_route_flag(flag);
    wq::ControlBody body(wq::TC_Control);
    body.parms = parms;
    const bool sent = wq::route_trans_header(s, flag, version) && wq::encode_body(s, body);
    body.parms = nullptr;
    if (!sent) {
        error_ = "the request could not be sent";
        return 0;
    }
    wq::AckBody answer;
    if (!wq::decode_body(s, answer)) {
        error_ = "the daemon did not answer";
        return 0;
    }
    unsigned none = 0;
    s.encode();
    if (wq::route_trans_header(s, none, version)) s.endofrecord(true);
    // The master answers 0 (accepted) or -1 (no administrator); the schedule
    // daemon 1 (done) or 0 (refused).
    const bool accepted = daemon == WQ_MASTER ? answer.value == 0 : answer.value == 1;
    reply_ = accepted ? ACCEPTED : NOT_ADMINISTRATOR;
    return 1;
}

String ControlCommand::localHost() const {
    ApiProcess* p = ApiProcess::theApiProcess;
    return p ? p->hostName() : String();
}

std::vector<String> ControlCommand::machineNames() const {
    std::shared_ptr<const ConfigSnapshot> snap = config();
    return snap ? snap->machineNames() : std::vector<String>();
}

bool ControlCommand::configuredMachine(const char* host, String& name) const {
    std::shared_ptr<const ConfigSnapshot> snap = config();
    if (!snap || !host || !*host) return false;
    const Stanza* st = snap->find_stanza(host, StanzaType::Machine);
    if (!st) return false;
    for (const String& m : snap->machineNames())
        if (m == st->name()) {
            name = m;
            return true;
        }
    return false;
}

String ControlCommand::masterPath() const {
    std::shared_ptr<const ConfigSnapshot> snap = config();
    return snap ? snap->machineSettings(localHost().c_str()).getString(wq::setting::MASTER) : String();
}

String ControlCommand::scheddPath() const {
    std::shared_ptr<const ConfigSnapshot> snap = config();
    return snap ? snap->machineSettings(localHost().c_str()).getString(wq::setting::SCHEDD) : String();
}

String ControlCommand::coreDir() const {
    std::shared_ptr<const ConfigSnapshot> snap = config();
    return snap ? snap->machineSettings(localHost().c_str()).getString(wq::setting::MASTER_COREDIR) : String();
}

bool ControlCommand::machineAuthentication() const {
    std::shared_ptr<const ConfigSnapshot> snap = config();
    return snap && snap->cluster().getBool(wq::setting::MACHINE_AUTHENTICATE);
}
