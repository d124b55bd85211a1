/*
 * Keeps the environment of a job step as separate lists of "NAME=value" strings and joins them
 * into the environments of the prolog, the tasks and the epilog. The init methods fill the base,
 * job and prolog lists; user variables and exit codes are added as the step proceeds. The getters
 * return fresh copies, and for programs run as root they filter out names that could steer the
 * loader, the C library or a shell. Selected entries are also written to the status file, from
 * which restore rebuilds the user and prolog lists.
 */
#include "Environment.h"

#include <strings.h>

#include <cstring>

#include "log/Debug.h"
#include "proc/StatusFile.h"
#include "records/Job.h"
#include "records/Step.h"
#include "records/Task.h"

namespace {

String nameOf(const String& entry) {
    int eq = entry.find('=');
    return eq < 0 ? entry : entry.substr(0, eq);
}

}  // namespace

// Judges the name alone, never the value: "LD_PRELOAD=x" fails by its prefix. An entry without "="
// is judged by its whole text.
bool Environment::rootSafe(const String& entry) {
    String n = nameOf(entry);
    // What the dynamic loader, the C library and the shells act on at start.
    static const char* const kExact[] = {"IFS",         "ENV",           "BASH_ENV",      "CDPATH",      "PS4",
                                         "SHELLOPTS",   "BASHOPTS",      "GLOBIGNORE",    "PYTHONPATH",  "PERL5LIB",
                                         "PERL5OPT",    "PYTHONSTARTUP", "GCONV_PATH",    "HOSTALIASES", "LOCALDOMAIN",
                                         "RES_OPTIONS", "TMPDIR",        "MALLOC_CHECK_", "NLSPATH",     "LOCPATH",
                                         "GETCONF_DIR", "PATH_LOCALE"};
    for (const char* e : kExact)
        if (n == e) return false;
    // These families are open-ended, so they are matched by prefix instead of being listed.
    if (n.startsWith("LD_") || n.startsWith("BASH_FUNC_") || n.startsWith("MALLOC_") || n.startsWith("GLIBC_"))
        return false;
    // An entry that begins with "=" has no name and is refused as well.
    return !n.empty();
}

// The array borrows the characters of the strings: the list must outlive it unchanged, and the
// caller frees the array alone, with delete[].
char** Environment::toArray(const std::vector<String>& list) {
    char** a = new char*[list.size() + 1];
    size_t i = 0;
    for (const String& s : list) a[i++] = const_cast<char*>(s.c_str());
    a[i] = nullptr;
    return a;
}

// Replaces the job's list; a null step leaves it empty. Entries without "=" or with nothing before
// it are dropped.
void Environment::initEnv(Step* step) {
    job_env_.clear();
    if (!step) return;
    const Vector<String>& env = step->stepVars().env;
    for (int i = 0; i < env.size(); ++i)
        if (env[i].find('=') > 0) job_env_.push_back(env[i]);
}

void Environment::add(const String& name, const String& value, std::vector<String>* saved) {
    String e = name + "=" + value;
    prolog_.push_back(e);
    if (saved) saved->push_back(e);
}

// Starts the prolog list afresh and needs a real step, unlike initEnv. Entries added with a null
// third argument, such as the port and the starter's process id, are not saved: they describe this
// starter and not the step.
void Environment::initPrologEnv(Step* step, const Site& site, StatusFile* sf) {
    prolog_.clear();
    StepVars& v = step->stepVars();
    Job* job = step->job();
    Task* master = step->masterTask();
    // A parallel step's master task travels only to its own machine; the
    // first task of the others is not one.
    if (master && step->isParallel() && !master->isMaster()) master = nullptr;
    // The entries a recovery starter needs go to the status file together.
    std::vector<String> saved;
    prolog_.push_back("WAVEQBATCH=yes");
    add("WAVEQ_ACTIVE", site.release, nullptr);
    add("WAVEQ_COMM_DIR", site.commDir, nullptr);
    add("WAVEQ_STEP_ID", step->id(), &saved);
    add("WAVEQ_JOB_NAME", job ? job->name() : String(), &saved);
    add("WAVEQ_STEP_NAME", step->name(), &saved);
    add("WAVEQ_STEP_OWNER", job && job->credential() ? job->credential()->uname() : String(), &saved);
    if (master) {
        add("WAVEQ_STEP_COMMAND", master->taskVars().executable, &saved);
        add("WAVEQ_STEP_ARGS", master->taskVars().execArgs, &saved);
    }
    add("WAVEQ_STEP_IN", v.inputFile, &saved);
    add("WAVEQ_STEP_OUT", v.outputFile, &saved);
    add("WAVEQ_STEP_ERR", v.errorFile, &saved);
    add("WAVEQ_STEP_INITDIR", v.initialDir, &saved);
    add("WAVEQ_STEP_CLASS", v.jobClass, &saved);
    add("WAVEQ_STEP_ACCT", v.account, &saved);
    add("WAVEQ_STEP_GROUP", v.group, &saved);
    add("WAVEQ_STEP_TYPE", site.stepType, &saved);
    add("WAVEQ_STARTD_PORT", String(site.startdPort), nullptr);
    add("WAVEQ_STEP_NICE", String(site.nice), nullptr);
    add("WAVEQ_PID", String(site.starterPid), nullptr);
    if (site.preemption) {
        dprintfx(D_FULLDEBUG, "Setting environment variable to enable preemption in ZRE.\n");
        prolog_.push_back("GANG_SCHEDULER=enabled");
    }
    if (sf) sf->save(kPrologRecord, saved);
}

void Environment::initResourceList(const std::vector<String>& hosts, StatusFile* sf) {
    // A longer host list is left out entirely, not cut short, so the variable is either complete
    // or absent.
    if (hosts.size() > static_cast<size_t>(kMaxProcessorList)) return;
    String list;
    // Each name is followed by a space, the last one too: hosts a and b give "a b ".
    for (const String& h : hosts) list += h + " ";
    add("WAVEQ_PROCESSOR_LIST", list, nullptr);
    if (sf) sf->save(kPrologRecord, prolog_.back());
}

void Environment::initTaskEnv() {
    base_ = {"USER=", "HOME=", kBasePath, "SHELL="};
}

std::vector<String> Environment::getPrologEnv() const {
    std::vector<String> out;
    for (const String& e : prolog_)
        if (rootSafe(e)) out.push_back(e);
    return out;
}

// Joins the lists in a fixed order without removing duplicates: a name present in two of them
// appears twice.
std::vector<String> Environment::getTaskEnv() const {
    std::vector<String> out = base_;
    out.insert(out.end(), job_env_.begin(), job_env_.end());
    out.insert(out.end(), user_.begin(), user_.end());
    out.insert(out.end(), prolog_.begin(), prolog_.end());
    return out;
}

// For root the user's variables are left out altogether and the base and prolog entries are
// filtered. The exit codes need no filter, as their names are fixed here and their values are
// numbers. pwd is written only for a non-root epilog whose user list holds a PWD entry, the last
// one winning; otherwise it keeps its value.
std::vector<String> Environment::getEpilogEnv(bool asRoot, String* pwd) const {
    std::vector<String> out;
    for (const String& e : base_)
        if (!asRoot || rootSafe(e)) out.push_back(e);
    if (!asRoot) {
        for (const String& e : user_) {
            if (e.length() >= 4 && strncasecmp(e.c_str(), "PWD=", 4) == 0 && pwd) *pwd = e.substr(4);
            out.push_back(e);
        }
    }
    for (const String& e : prolog_)
        if (!asRoot || rootSafe(e)) out.push_back(e);
    for (const String& e : exit_) out.push_back(e);
    return out;
}

// Saved under the prolog record, so after a restore the entry comes back in the prolog list. The
// epilog still receives it, since getEpilogEnv passes on both lists.
void Environment::setPrologExitStatus(int status, StatusFile* sf) {
    String e = "WAVEQ_PROLOG_EXIT_CODE=" + String(status);
    exit_.push_back(e);
    if (sf) sf->save(kPrologRecord, e);
}

void Environment::setUePrologExitStatus(int status, StatusFile* sf) {
    String e = "WAVEQ_USER_PROLOG_EXIT_CODE=" + String(status);
    exit_.push_back(e);
    if (sf) sf->save(kPrologRecord, e);
}

void Environment::setMasterExitStatus(int status, StatusFile* sf) {
    String e = "WAVEQ_JOB_STEP_EXIT_CODE=" + String(status);
    exit_.push_back(e);
    if (sf) sf->save(kPrologRecord, e);
}

void Environment::addUserVar(const String& def, StatusFile* sf) {
    user_.push_back(def);
    if (sf) sf->save(kUserRecord, def);
}

// User variables hide job variables of the same name. The "=" in the prefix keeps "PATH" from
// matching "PATHX=1". The pointer leads into a list and becomes invalid when that list grows.
const String* Environment::findUserVar(const String& name) const {
    String prefix = name + "=";
    for (const String& e : user_)
        if (e.startsWith(prefix.c_str())) return &e;
    for (const String& e : job_env_)
        if (e.startsWith(prefix.c_str())) return &e;
    return nullptr;
}

// Changes the first match in the order findUserVar searches, so a later lookup sees the new value;
// an unknown name is added to the user list. Nothing goes to the status file, unlike addUserVar.
void Environment::setUserVar(const String& name, const String& value) {
    String prefix = name + "=";
    for (String& e : user_)
        if (e.startsWith(prefix.c_str())) {
            e = prefix + value;
            return;
        }
    for (String& e : job_env_)
        if (e.startsWith(prefix.c_str())) {
            e = prefix + value;
            return;
        }
    user_.push_back(prefix + value);
}

void Environment::setPwdVar(const String& dir) {
    setUserVar("PWD", dir);
}

void Environment::setCkptState() {
    setUserVar("CHECKPOINT", "yes");
}

void Environment::setCkptFile(const String& path) {
    setUserVar("WAVEQ_CKPT_FILE", path);
}

void Environment::changeCkptFile(const String& file, const String& dir) {
    setUserVar("MP_CKPTFILE", file);
    setUserVar("MP_CKPTDIR", dir);
}

// Appends one line per name, in this order. A variable that is not set still gives its line, as
// "NAME=", so the number of lines is fixed.
int Environment::setRestartEnv(String& buffer) const {
    static const char* const names[] = {"WAVEQ_STEP_ID",    "WAVEQ_JOB_NAME",    "WAVEQ_STEP_CLASS", "WAVEQ_STEP_ACCT",
                                        "WAVEQ_STEP_GROUP", "WAVEQ_STARTD_PORT", "WAVEQ_PID"};
    for (const char* name : names) {
        String prefix = String(name) + "=";
        String line = prefix;
        for (const String& e : prolog_)
            if (e.startsWith(prefix.c_str())) {
                line = e;
                break;
            }
        buffer += line + "\n";
    }
    // Must equal the number of names above: restartDataText writes it into the header as the line
    // count.
    return 7;
}

// Returns 0 only if the prolog record was read. A missing user record is normal, as a step may
// have set no variables. If the prolog record fails, the user list has already been replaced while
// the prolog list keeps its contents.
int Environment::restore(StatusFile* sf) {
    if (!sf) return 1;
    std::vector<String> users;
    int rc = sf->restore(kUserRecord, users);
    if (rc != kSfOk && rc != kSfNoRecord) {
        dprintfx(D_ALWAYS, "Environment restore failed, return = %d\n", rc);
        return 1;
    }
    user_ = users;
    std::vector<String> prolog;
    rc = sf->restore(kPrologRecord, prolog);
    if (rc != kSfOk) {
        if (rc != kSfNoRecord) dprintfx(D_ALWAYS, "Prolog environment restore failed, return = %d\n", rc);
        return 1;
    }
    prolog_ = prolog;
    return 0;
}
