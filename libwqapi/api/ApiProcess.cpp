// The process object of the command programs.
#include "api/ApiProcess.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

#include "api/WqError.h"
#include "config/ConfigSnapshot.h"
#include "config/WqConfigRecords.h"
#include "log/Debug.h"
#include "net/Auth.h"
#include "records/Machine.h"
#include "trans/MachineQueue.h"
#include "trans/TransAction.h"

ApiProcess* ApiProcess::theApiProcess = nullptr;

namespace {

// Reads the configuration files and installs their records; null when all
// went well (or there is no file), else the faults.
WqError* read_configuration(const String& machine) {
    String path = default_config_path();
    struct stat st;
    if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) return nullptr;
    ReadOptions options;
    options.hostName = machine;
    ConfigErrors errors;
    if (WqConfigRecords::reread(options, errors)) return nullptr;
    auto* e = new WqError;
    const char* program = dprintf_command();
    for (const ConfigError& c : errors)
        e->addText(WqError::ERROR, String::format("%s: %s", program ? program : "", c.text().c_str()));
    if (errors.empty())
        e->addText(WqError::ERROR, String::format("%s: The configuration file %s cannot be read.",
                                                  program ? program : "", path.c_str()));
    return e;
}

}  // namespace

ApiProcess::ApiProcess(int mode) : WqSingleNetProcess(mode) {}

ApiProcess::~ApiProcess() {
    if (theApiProcess == this) theApiProcess = nullptr;
}

ApiProcess* ApiProcess::create(int mode) {
    if (theApiProcess) return theApiProcess;
    auto* p = new ApiProcess(mode);
    if (WqError* e = read_configuration(p->machine_name_)) {
        // Not deleted: the framework's destructor logs its shutdown, which
        // a command's user must not see. The caller ends the process.
        static ApiProcess* refused = nullptr;
        refused = p;
        (void)refused;
        throw e;
    }
    p->init_params();
    theApiProcess = p;
    return p;
}

void ApiProcess::init_params() {
    std::shared_ptr<const ConfigSnapshot> snap = theConfig();
    std::atomic_store(&config_, snap);
    if (snap) {
        // The configured name of this machine (an alias or a full name finds
        // its stanza's name).
        if (const Stanza* mine = snap->find_stanza(machine_name_.c_str(), StanzaType::Machine))
            machine_name_ = mine->name();
        my_machine_ = WqConfigRecords::find_machine(machine_name_.c_str());
        // The daemons run as root or as the administrator: a server that
        // proves another uid is not one of them.
        std::vector<String> admins = snap->cluster().getList(wq::setting::WAVEQ_ADMIN);
        if (admins.empty())
            wq::auth_set_daemon_uid(-1);
        else
            wq::auth_set_daemon_uid_lookup(&wq::lookup_uid, admins.front());
    }
    // Connections go out from this machine's configured address, so the
    // daemons see which machine is asking.
    bind_address_ = my_machine_ ? my_machine_->address() : String();
    MachineQueue::setLocalAddress(bind_address_);
    const char* env = std::getenv("WAVEQ_MUNGE_SOCKET");
    if (env && *env) {
        wq::auth_set_munge_socket(String(env));
    } else if (const SettingSource* s = machineSettings()) {
        wq::auth_set_munge_socket(s->getString(wq::setting::MUNGE_SOCKET));
    }
}

int ApiProcess::machineInt(const char* keyword, int dflt) const {
    const SettingSource* s = machineSettings();
    return s ? s->getInt(keyword) : dflt;
}
