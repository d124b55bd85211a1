// Switch adapters that fail. A switch table that cannot be used makes the
// machine unfit for parallel steps: the administrators get one mail (until
// a resume), the site's ACTION_ON_SWITCH_TABLE_ERROR program runs (from its
// words as an argument vector, never through a shell), and with
// DRAIN_ON_SWITCH_TABLE_ERROR the daemon drains itself, marking the drain as
// the error's own; with RESUME_ON_SWITCH_TABLE_ERROR_CLEAR such a drain, and
// only such a drain, ends when no failed adapter is left. The failed
// adapters are kept in a list whose windows every poll tries to restore;
// each reconfiguration takes off those that no longer fail.
#include <errno.h>

#include <memory>

#include "config/ConfigSnapshot.h"
#include "config/SettingSource.h"
#include "core/Startd.h"
#include "log/Debug.h"
#include "machine/SwitchTables.h"
#include "proc/Mailer.h"
#include "proc/Process.h"

namespace {

// Reads one cluster setting from the configuration in force now. Without a configuration the
// answer is false, so the drain and resume settings count as off. The local shared_ptr keeps the
// snapshot alive while it is read.
bool cluster_bool(const Startd& d, SettingKey<SettingType::Bool> key) {
    std::shared_ptr<const ConfigSnapshot> cfg = d.theConfig();
    return cfg && cfg->cluster().getBool(key);
}

}  // namespace

// Splits the configured action at blanks and tabs. Quotes and backslashes get no special
// treatment, so an argument cannot contain a blank. An empty result tells handleSWTBLerror not to
// run anything.
std::vector<String> Startd::switchTableActionArgv(const String& action) {
    std::vector<String> argv;
    String word;
    // The loop goes one past the last character: the terminating '\0' there ends the last word
    // like a blank would. Without it "/a/b -x" would give only "/a/b".
    for (int i = 0; i <= action.length(); ++i) {
        const char c = action[i];
        if (c == '\0' || c == ' ' || c == '\t') {
            // Runs of blanks make empty words, which are dropped, so argv[0][0] below always has a
            // character to look at.
            if (!word.empty()) argv.push_back(word);
            word = String();
        } else {
            word += c;
        }
    }
    if (!argv.empty() && argv[0][0] != '/') argv.clear();
    return argv;
}

// Lists the adapter once, compared by pointer, so one adapter must be represented by one object. A
// repeated failure still goes on to handleSWTBLerror, whose own flag decides whether anything is
// done.
void Startd::switchAdapterFailure(const std::shared_ptr<startd::SwitchAdapter>& adapter) {
    if (!adapter) return;
    {
        std::lock_guard<RankedMutex> g(bad_adapters_mutex_);
        bool listed = false;
        for (const auto& a : bad_adapters_) listed = listed || a == adapter;
        if (!listed) bad_adapters_.push_back(adapter);
    }
    // Called after the list's lock is released, since it may send mail and start a program.
    handleSWTBLerror(adapter);
}

void Startd::switchAdapterRecovery(const std::shared_ptr<startd::SwitchAdapter>& adapter) {
    if (adapter) {
        std::lock_guard<RankedMutex> g(bad_adapters_mutex_);
        for (auto it = bad_adapters_.begin(); it != bad_adapters_.end(); ++it)
            if (*it == adapter) {
                // The erase invalidates the iterator, so the loop must stop here. One removal is
                // enough because switchAdapterFailure never lists an adapter twice.
                bad_adapters_.erase(it);
                break;
            }
        // Other adapters still fail, so a drain has to stay.
        if (!bad_adapters_.empty()) return;
    }
    resumeOnAdapterRecovery();
}

std::vector<std::shared_ptr<startd::SwitchAdapter>> Startd::badAdapters() const {
    // The copy lets callers walk the list without the lock, and its shared pointers keep the
    // adapters alive if they are taken off meanwhile.
    std::lock_guard<RankedMutex> g(bad_adapters_mutex_);
    return bad_adapters_;
}

// A null adapter, as reviewWindows passes, skips the mail, but the action and the drain still
// follow.
void Startd::handleSWTBLerror(const std::shared_ptr<startd::SwitchAdapter>& adapter) {
    // Test and set are one atomic step, so of several threads reporting at once only one gets
    // past. The flag covers mail, action and drain together.
    if (swtbl_error_handled_.exchange(true)) return;
    if (adapter) swtblErrorMail(*adapter);
    std::shared_ptr<const ConfigSnapshot> cfg = theConfig();
    const String action = cfg ? cfg->cluster().getString(wq::setting::ACTION_ON_SWITCH_TABLE_ERROR) : String();
    if (!action.empty()) {
        dprintfx(D_ALWAYS, "Executing action_on_switch_table_error: \"%s\"\n", action.c_str());
        std::vector<String> argv = switchTableActionArgv(action);
        if (argv.empty()) {
            dprintfx(D_ALWAYS, "ACTION_ON_SWITCH_TABLE_ERROR \"%s\" does not begin with an absolute path; not run.\n",
                     action.c_str());
        } else {
            SpawnOptions opts;
            opts.path = argv[0];
            opts.argv = argv;
            opts.processGroup = 1;
            opts.noHooks = true;
            // Its end is not waited for: a deleted Process is still reaped.
            auto* p = new Process();
            if (p->spawn(opts) != 0)
                dprintfx(D_ALWAYS, "ACTION_ON_SWITCH_TABLE_ERROR %s cannot be started: errno %d.\n", argv[0].c_str(),
                         errno);
            delete p;
        }
    }
    if (cluster_bool(*this, wq::setting::DRAIN_ON_SWITCH_TABLE_ERROR)) drainOnSwitchTableError();
}

void Startd::drainOnSwitchTableError() {
    dprintfx(D_ALWAYS, "Got DRAIN command due to switch table unload error.\n");
    StarterTable& t = starterTable();
    // An existing drain is left as it is. Adding SWITCH_DRAIN to an administrator's drain would
    // let adapter recovery end it.
    if (t.flags() & StarterTable::DRAIN) {
        dprintfx(D_STARTD, "Already drained. DRAIN command ignored.\n");
        return;
    }
    t.setFlag(StarterTable::DRAIN | StarterTable::SWITCH_DRAIN);
    dprintfx(D_STARTD, "STARTD_DRAINED_ON_SWITCH_TABLE_ERROR.\n");
    t.cleanPrestarters();
    requestReport();
}

void Startd::resumeOnAdapterRecovery() {
    StarterTable& t = starterTable();
    dprintfx(D_STARTD, "Called StarterTable::resumeStartdOnAdapterRecovery. Global_Status=%d\n", t.flags());
    if (!cluster_bool(*this, wq::setting::RESUME_ON_SWITCH_TABLE_ERROR_CLEAR)) return;
    // The flags must equal this pair exactly. With FLUSH or SUSPEND also set, or with DRAIN alone
    // after an administrator's order, nothing is resumed.
    if (t.flags() != (StarterTable::DRAIN | StarterTable::SWITCH_DRAIN)) return;
    dprintfx(D_STARTD, "Resume Startd on Adapter Recovery.\n");
    t.clearFlag(StarterTable::DRAIN | StarterTable::SWITCH_DRAIN);
    // Lets the next switch table error be reported and acted on again.
    clearErrorsReported();
    t.postPrestarters(2);
    requestReport();
}

void Startd::restoreWindows() {
    // Walks a copy, so no list lock is held during the adapters' work. An adapter stays listed
    // even when its windows came back; reviewWindows takes it off.
    for (const auto& a : badAdapters()) a->restoreWindows();
}

void Startd::reviewWindows() {
    std::vector<std::shared_ptr<startd::SwitchAdapter>> working;
    bool left;
    {
        std::lock_guard<RankedMutex> g(bad_adapters_mutex_);
        for (auto it = bad_adapters_.begin(); it != bad_adapters_.end();) {
            // failing() may take the adapter's own lock while the list's lock is held. An adapter
            // must therefore never call back into this list with its own lock held.
            if (!(*it)->failing()) {
                working.push_back(*it);
                it = bad_adapters_.erase(it);
            } else {
                ++it;
            }
        }
        // With A and C working and B failing, A and C are taken off and left is true, so no resume
        // is tried.
        left = !bad_adapters_.empty();
    }
    for (const auto& a : working) a->resetBadWindows();
    if (left)
        handleSWTBLerror(nullptr);
    else
        resumeOnAdapterRecovery();
}

void Startd::swtblErrorMail(const startd::SwitchAdapter& adapter) {
    std::shared_ptr<const ConfigSnapshot> config = theConfig();
    String to;
    if (config)
        for (const String& a : config->cluster().getList(wq::setting::WAVEQ_ADMIN)) to += a + " ";
    if (to.empty()) {
        dprintfx(D_ALWAYS, "%s: No administrators to tell of the switch table error (WAVEQ_ADMIN).\n", myName());
        return;
    }
    // The mail goes out before handleSWTBLerror drains, so it announces the drain from the
    // setting, not from the starter table's flags.
    const bool drain = cluster_bool(*this, wq::setting::DRAIN_ON_SWITCH_TABLE_ERROR);
    dprintfx(D_STARTD, "Reporting Switch Table failure to administrators.\n");
    LocalMailer mail;
    mail.initialize(to, String(), "Waveqor Problem");
    mail.append_line("Error unloading the switch table on \"%s\"\n", machineName().c_str());
    if (drain)
        mail.append_line("The %s daemon on \"%s\" is being drained.\n", programName().c_str(), machineName().c_str());
    if (adapter.isType(startd::SwitchAdapter::kTypeSwitchFabric)) {
        mail.append_line("The switch fabric adapter %s could not use some of its windows. See the switch",
                         adapter.name().c_str());
        mail.append_line("fabric's diagnostics guide for how to find the windows' state and free them.\n");
    } else {
        mail.append_line("The switch adapter %s could not use some of its windows. See the switch",
                         adapter.name().c_str());
        mail.append_line("adapter's diagnostics guide for how to find the windows' state and free them.\n");
    }
    if (drain)
        mail.append_line(
            "Once the switch table problem has been corrected the startd \ncan be resumed using the command \"wqctl -h "
            "<host> resume startd\".");
    mail.send();
}
