// The site programs of multicluster work at the schedule daemon: the
// cluster user mapper and its result applied to a remote job's credential,
// and the account validation of a job's steps. The programs run as the
// administrator (the first name of WAVEQ_ADMIN) from an argument vector
// (cluster/SiteExits.h); a name the mapper gives is only used once this
// machine knows it as a user.
#include <strings.h>

#include <memory>

#include "cluster/MultiCluster.h"
#include "cluster/SiteExits.h"
#include "config/ConfigSnapshot.h"
#include "config/SettingKeys.h"
#include "config/SettingSource.h"
#include "config/WqConfigRecords.h"
#include "core/KxDaemon.h"
#include "core/ScheddJob.h"
#include "log/Debug.h"
#include "proc/UserCred.h"
#include "records/Credential.h"
#include "records/Job.h"
#include "records/Step.h"
#include "records/StepVars.h"

namespace {

// The administrator the site programs run as; false when WAVEQ_ADMIN names
// no user of this machine (the program is then not run).
bool exit_identity(const ConfigSnapshot* cfg, UserIdentity& who) {
    if (!cfg) return false;
    std::vector<String> admins = cfg->cluster().getList(wq::setting::WAVEQ_ADMIN);
    // Only the first name counts: if it is unknown here, later names in the list are not tried.
    // who is to be used only when this returns true.
    return !admins.empty() && lookupUser(admins[0].c_str(), who) == 0;
}

// The machine's own setting wins over the cluster's as soon as it is present, even when its text
// is empty. With neither a machine setting nor a configuration the result is empty, which the
// callers treat as no program configured.
String setting_text(const SettingSource* machine, const ConfigSnapshot* cfg, SettingKey<SettingType::String> key) {
    if (machine && machine->has(key)) return machine->getString(key);
    return cfg ? cfg->cluster().getString(key) : String();
}

}  // namespace

// Only runs the mapper and reports; the job's credential is not touched here. The result code,
// mapped name and message are what mapUserCredential takes to act on. Without an administrator the
// result is -1 with a message, which mapUserCredential would turn into an error.
int KxDaemon::userMapperProcess(String& user, String& cluster, String& mapped, String& message) {
    // The shared pointer keeps this snapshot alive until the call returns, even if another
    // configuration is installed while the program runs.
    std::shared_ptr<const ConfigSnapshot> cfg = theConfig();
    const String program = setting_text(machineSettings(), cfg.get(), wq::setting::CLUSTER_USER_MAPPER);
    UserIdentity who;
    if (!exit_identity(cfg.get(), who)) {
        message = String::format(
            "User mapping was requested for user name %s on cluster %s, but no administrator (WAVEQ_ADMIN) is "
            "known to run the user mapper installation exit as.\n",
            user.c_str(), cluster.c_str());
        dprintfx(D_ALWAYS, "%s", message.c_str());
        return -1;
    }
    dprintfx(D_FULLDEBUG, "(VEVEZO) userMapperProcess: Invoking user mapper installation exit: %s \n", program.c_str());
    return wq::mc::map_user(program, user, cluster, &who, mapped, message);
}

// Returns null when the job may go on, otherwise a new String with the reason, which the caller
// has to delete. Result code 0 uses the mapped name, 1 keeps the submitting credential, and any
// other value fails with the mapper's message. The job's credential is replaced only on the paths
// that return null.
String* KxDaemon::mapUserCredential(ScheddJob* sj, int rc, String mapped, String message) {
    static const char* const kName = "String* KxDaemon::mapUserCredential(ScheddJob*, int, String, String)";
    Job* job = sj ? sj->job() : nullptr;
    if (!job) return new String("No job to map the user of.\n");
    std::shared_ptr<const ConfigSnapshot> cfg = theConfig();
    const String program = setting_text(machineSettings(), cfg.get(), wq::setting::CLUSTER_USER_MAPPER);
    // setCredential takes its own reference before it gives the old one up.
    auto submitted = [&] {
        // A job without a submitting credential keeps the one it has.
        if (Credential* c = job->submittingCredential()) job->setCredential(c);
    };
    // Tested before rc, so without a configured mapper the result code and the mapped name play no
    // part.
    if (program.empty()) {
        submitted();
        return nullptr;
    }
    if (rc == 1) {
        dprintfx(D_FULLDEBUG, "(VEVEZO) %s: User mapper rc = %d, using submitting credential for job\n", kName, rc);
        submitted();
        return nullptr;
    }
    if (rc != 0) return new String(message);
    dprintfx(D_FULLDEBUG, "(VEVEZO) %s: mapped user name is %s, message is %s, rc = %d\n", kName, mapped.c_str(),
             message.c_str(), rc);
    // The mapped name must be a user of this machine; never root, whatever
    // the program said.
    UserIdentity u;
    // Root is recognised by the uid found, not by the name, so another account name with uid 0 is
    // refused as well. The empty name is tested first and never looked up.
    if (mapped.empty() || lookupUser(mapped.c_str(), u) != 0 || u.uid == 0) {
        return new String(String::format("Mapped user name %s, for job %s, is not a valid user on cluster %s.\n",
                                         mapped.c_str(), sj->id().c_str(), wq::mc::local_cluster().c_str()));
    }
    String group;
    GroupInfo gi;
    // A gid without a name is no error: the group name stays empty and the credential still
    // carries the gid.
    if (UserDb::current().groupByGid(u.gid, gi) == 0) group = gi.name;
    // Built from the account record that was looked up, not from the mapper's text; the
    // supplementary groups come from the same record.
    auto* c = new Credential(u.name, u.uid, group, u.gid);
    Vector<int> groups;
    for (gid_t g : u.groups) groups.insert(static_cast<int>(g));
    c->setGroups(groups);
    job->setCredential(c);
    return nullptr;
}

// Checks one account for one user; zero means accepted, anything else is a failure for
// checkAccountValidation. Without an administrator it returns -1 and fills text itself, and as no
// program ran, the retcode 1 and errno 0 in that message are fixed values.
int KxDaemon::acctValidationProcess(const char* command, const char* program, const char* user, const char* group,
                                    const char* account, const char* accountList, String& text) {
    std::shared_ptr<const ConfigSnapshot> cfg = theConfig();
    UserIdentity who;
    if (!exit_identity(cfg.get(), who)) {
        text =
            String::format("%s: 7831-036 Unable to to invoke %s, retcode = %d, errno = %d.\n", command, program, 1, 0);
        return -1;
    }
    dprintfx(D_FULLDEBUG, "(VEVEZO) acctValidationProcess: Invoking ACCT_VALIDATION installation exit: %s \n", program);
    return wq::mc::validate_account(command, String(program), String(user), String(group), String(account),
                                    String(accountList), &who, text);
}

// Returns 0 when validation is not asked for or every step passes, and 1 otherwise. It is asked
// for when the ACCT list contains A_VALIDATE in any letter case.
int KxDaemon::checkAccountValidation(Job* job, String& text) {
    std::shared_ptr<const ConfigSnapshot> cfg = theConfig();
    bool asked = false;
    if (cfg)
        for (const String& w : cfg->cluster().getList(wq::setting::ACCT))
            if (strcasecmp(w.c_str(), "A_VALIDATE") == 0) asked = true;
    if (!asked) {
        dprintfx(D_FULLDEBUG,
                 "(VEVEZO) checkAccountValidation: Account validation is not requested for this machine.\n");
        return 0;
    }
    const char* command = "wqsubmit";
    dprintfx(D_FULLDEBUG, "(VEVEZO) checkAccountValidation: Account validation will be performed for this machine.\n");
    const String program = setting_text(machineSettings(), cfg.get(), wq::setting::ACCT_VALIDATION);
    dprintfx(D_FULLDEBUG, "(VEVEZO) checkAccountValidation: account_command = %s\n", program.c_str());
    // Asking for validation without naming a program is an error, not a pass.
    if (program.empty()) {
        text = String::format("%s: 7831-130 The \"%s\" is required in the configuration file\n", command,
                              "ACCT_VALIDATION");
        return 1;
    }
    // Fails without setting text, unlike the missing program above.
    if (!job) return 1;
    Credential* cred = job->credential();
    const String user = cred ? cred->uname() : String();
    const String group = cred ? cred->gname() : String();
    String list;
    // Joins the accounts of the user's stanza with single blanks, so the entries a1 and a2 become
    // "a1 a2". A user without a stanza gets an empty list.
    if (RecordRef<WqUserStanza> st = WqConfigRecords::find_user(user.c_str()))
        for (const String& a : st->settings().getList(wq::setting::ACCOUNT)) list += (list.empty() ? "" : " ") + a;
    dprintfx(D_FULLDEBUG, "(VEVEZO) checkAccountValidation: job %s user stanza %s has account_list = %s\n",
             job->id().c_str(), user.c_str(), list.empty() ? "none" : list.c_str());
    // The program receives the word "none" in place of an empty list, and likewise for a step
    // without an account below.
    if (list.empty()) list = "none";
    int failed = 0;
    for (int i = 0; i < job->stepCount(); ++i) {
        Step* s = job->step(i);
        if (!s) continue;
        String account(s->stepVars().account.c_str());
        dprintfx(D_FULLDEBUG, "(VEVEZO) checkAccountValidation: account_number = %s\n", account.c_str());
        if (account.empty()) account = "none";
        // A failure does not stop the loop: the remaining steps are validated too, and each
        // failure is logged as it happens, since all calls share the one text. A later success
        // does not reset failed.
        if (acctValidationProcess(command, program.c_str(), user.c_str(), group.c_str(), account.c_str(), list.c_str(),
                                  text) != 0) {
            dprintfx(D_ALWAYS, "(VEVEZO) checkAccountValidation: %s\n", text.c_str());
            failed = 1;
        }
    }
    return failed;
}
