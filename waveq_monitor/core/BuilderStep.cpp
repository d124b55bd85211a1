// The builder's steps and the setters that check and store their fields.
#include <limits.h>
#include <stdlib.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>

#include "Builder.h"

namespace xwq {

namespace {

// Takes its argument by value and changes that copy. The cast to unsigned char is needed because
// std::tolower is undefined for negative values, which a plain char can hold for bytes above 127.
std::string lowered(std::string t) {
    for (char& c : t) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return t;
}
bool ieq(const std::string& a, const std::string& b) {
    return lowered(a) == lowered(b);
}

// The words of a requirement text, split at blanks and parentheses.
int adapterWords(const std::string& t) {
    // Counts whole words that equal "adapter" in either case, so (Arch == "R6000") && (Adapter ==
    // "x") gives 1 and "Adapters" gives 0. The closing end() outside the loop handles a last word
    // that no separator follows; empty words between two separators match nothing.
    int n = 0;
    std::string w;
    auto end = [&] {
        if (ieq(w, "adapter")) ++n;
        w.clear();
    };
    for (char c : t) {
        if (c == ' ' || c == '\t' || c == '(' || c == ')')
            end();
        else
            w += c;
    }
    end();
    return n;
}

// The part of a toggle name after its first '_' (up to a blank).
std::string afterUnderscore(const std::string& toggle) {
    // Cuts at the first underscore only, so "MPI_not_shared" yields "not_shared" with its own
    // underscore kept. A name without an underscore yields an empty text.
    size_t u = toggle.find('_');
    if (u == std::string::npos) return "";
    std::string rest = toggle.substr(u + 1);
    size_t b = rest.find(' ');
    return b == std::string::npos ? rest : rest.substr(0, b);
}
std::string beforeUnderscore(const std::string& toggle) {
    // Leading asterisks are dropped before the cut, so "*MPI_shared" yields "MPI", a name that
    // netOf can match.
    std::string t = toggle;
    while (!t.empty() && t[0] == '*') t.erase(0, 1);
    size_t u = t.find('_');
    return u == std::string::npos ? t : t.substr(0, u);
}

}  // namespace

// The names are found by position, so their order has to match the attribute numbers. A number
// outside the table gives an empty text rather than a null pointer.
const char* attrName(int a) {
    static const char* const names[kAttrCount] = {"Arch",        "OpSys",   "Disk",    "Memory", "LargePageMemory",
                                                  "TotalMemory", "Machine", "Feature", "Pool",   "WQ_Version",
                                                  "Connectivity"};
    return a >= 0 && a < kAttrCount ? names[a] : "";
}

// Reads as far as the digits go: "12abc" gives 12, while "abc" and an empty text give 0. Callers
// therefore can't tell a typed zero from a text without a number unless they look at the text
// themselves, as setPriority does.
long leadingInt(const std::string& t) {
    return std::strtol(t.c_str(), nullptr, 10);
}

// A null ui is replaced by the builder's own quiet_, so the other methods call ui_ without a null
// check. One step is created at once, because the setters write to the current step and need one
// to exist.
Builder::Builder(BuilderConfig config, BuilderUi* ui) : config_(std::move(config)), ui_(ui ? ui : &quiet_) {
    steps_.push_back(std::make_unique<BuilderStep>());
}

void Builder::say(int set, int number, const char* text, std::vector<std::string> args) {
    ui_->say(catalogued(set, number, text, std::move(args)));
}
void Builder::sayPlain(const std::string& text) {
    ui_->say(plain(text));
}
// Unlike say, which passes on the message number and arguments, this looks up the text in the
// configured catalogue and fills in the arguments before the ui gets it.
void Builder::dialog(const std::string& form, int set, int number, const char* text, std::vector<std::string> args) {
    ui_->errorDialog(form, fillFormat(catalogueText(config_.catalogue, set, number, text), args));
}

// ---- the steps

void Builder::addStep() {
    // The new step goes right behind the current one and becomes current: with cur_ at 0 and two
    // steps, it lands at index 1 and the old second step moves to 2. It inherits just the values
    // copied here; the rest start at their defaults.
    const BuilderStep& from = step();
    auto s = std::make_unique<BuilderStep>();
    s->notification = from.notification;
    s->checkpoint = from.checkpoint;
    s->restart = from.restart;
    s->restartFromCkpt = from.restartFromCkpt;
    s->restartOnSameNodes = from.restartOnSameNodes;
    s->jobTypeCode = from.jobTypeCode;
    s->jobType = from.jobType;
    steps_.insert(steps_.begin() + cur_ + 1, std::move(s));
    ++cur_;
}

void Builder::addFirstStep() {
    // The reference stays good across the insert below, since the vector holds pointers and only
    // those move, not the steps themselves.
    BuilderStep& old = first();
    auto s = std::make_unique<BuilderStep>();
    s->notification = old.notification;
    s->checkpoint = old.checkpoint;
    s->restart = old.restart;
    s->restartFromCkpt = old.restartFromCkpt;
    s->restartOnSameNodes = old.restartOnSameNodes;
    // The script lines and the job name belong to whichever step is first, so they move to the new
    // one. The explicit clear matters because a moved-from string or vector has no guaranteed
    // content.
    s->scriptLines = std::move(old.scriptLines);
    old.scriptLines.clear();
    s->jobName = std::move(old.jobName);
    old.jobName.clear();
    steps_.insert(steps_.begin(), std::move(s));
    cur_ = 0;
}

void Builder::deleteStep() {
    // The list must not become empty, so deleting the only step replaces it with a fresh one that
    // keeps the job type.
    if (steps_.size() == 1) {
        freshSteps();
        return;
    }
    // When the first step goes, its script lines and job name pass to the step that takes its
    // place. cur_ stays 0 and so points at that successor.
    if (cur_ == 0) {
        BuilderStep& next = *steps_[1];
        next.scriptLines = std::move(steps_[0]->scriptLines);
        next.jobName = std::move(steps_[0]->jobName);
        steps_.erase(steps_.begin());
        return;
    }
    // Any later step leaves the step before it as the current one: deleting index 2 of three steps
    // makes index 1 current, which keeps cur_ inside the list.
    steps_.erase(steps_.begin() + cur_);
    --cur_;
}

void Builder::freshSteps() {
    // Has to be read before the clear, which destroys the step that holds it. Likewise cur_ must
    // be 0 before setJobType runs, because that writes to the current step.
    const int code = first().jobTypeCode;
    steps_.clear();
    steps_.push_back(std::make_unique<BuilderStep>());
    cur_ = 0;
    setJobType(code);
}

// Resets the step in place: the values to keep are copied out, the object is overwritten with a
// default step, and the copies are put back. The reference s stays valid, and the job type is
// restored through setJobType so that code and name agree.
void Builder::clearStep() {
    BuilderStep& s = step();
    const int code = s.jobTypeCode;
    std::string jobName = s.jobName, clusterList = s.clusterList;
    std::vector<std::string> script = s.scriptLines;
    s = BuilderStep();
    // Job-wide values are not the step's to clear.
    s.jobName = jobName;
    s.clusterList = clusterList;
    s.scriptLines = script;
    setJobType(code);
    setNotification(1);
    s.checkpoint = 0;
    s.restartFromCkpt.clear();
    s.restartOnSameNodes.clear();
    s.blockingKind = 0;
    s.nodeModel = 0;
}

// ---- setters with checks

void Builder::setWorkdir(const std::string& t) {
    if (t.empty()) {
        step().initialdir.clear();
        return;
    }
    // realpath makes the path absolute and resolves links, but fails when the path can't be
    // resolved, for example because it doesn't exist here. In that case the text is kept as typed.
    // The buffer must hold PATH_MAX bytes.
    char real[PATH_MAX];
    step().initialdir = ::realpath(t.c_str(), real) ? std::string(real) : t;
}

void Builder::setPriority(const std::string& t) {
    if (t.empty()) return;
    const long n = leadingInt(t);
    bool bad = n < 0;
    // A result of 0 may mean a real zero or no number at all. Only blanks, signs and zeros pass,
    // so "0" and "+00" are accepted and "abc" is refused.
    if (n == 0)
        for (char c : t)
            if (c != ' ' && c != '+' && c != '-' && c != '0') bad = true;
    if (bad) {
        say(33, 175, "7846-067 User priority, %1$s, is not valid.  It is ignored.\n", {t});
        // A negative stored priority means none was set. A bad entry counts as an error only then;
        // otherwise the earlier value simply stays in force.
        if (step().userPriority >= 0)
            say(33, 176, "7846-068 Previously set user priority value, %1$ld, is used.\n",
                {std::to_string(step().userPriority)});
        else
            foundErrors = true;
        return;
    }
    // Too large a value is lowered rather than refused: "150" stores 100 and doesn't set
    // foundErrors.
    if (n > 100) {
        say(33, 177, "7846-069 The maximum value for user priority, 100, is used instead of %1$s\n", {t});
        step().userPriority = 100;
        return;
    }
    step().userPriority = static_cast<int>(n);
}

void Builder::setImageSize(const std::string& t) {
    if (!t.empty()) step().imageSize = t;
}

void Builder::setNumber(const std::string& t) {
    if (!t.empty()) step().number = static_cast<int>(leadingInt(t));
}

void Builder::setBulkXfer(const std::string& t) {
    // The comparison and the stored value are both in lower case, so "YES" is kept as "yes". An
    // empty text is accepted and removes the option.
    const std::string v = lowered(t);
    if (!v.empty() && v != "yes" && v != "no") {
        say(33, 309, "7846-125 %1$s is not a valid Bulk Transfer option. It is ignored.\n", {t});
        return;
    }
    step().bulkxfer = v;
}

void Builder::setCopyEnv(const std::string& t) {
    const std::string v = lowered(t);
    if (!v.empty() && v != "all" && v != "master") {
        say(33, 310, "7846-126 %1$s is not a valid Copy Environment option. It is ignored.\n", {t});
        return;
    }
    step().envCopy = v;
}

void Builder::setNodeUsage(const std::string& t) {
    const std::string v = lowered(t);
    if (!v.empty() && v != "shared" && v != "not_shared" && v != "slice_not_shared") {
        say(33, 205, "7846-097 Node Usage, %1$s, is not valid.  It is ignored.\n", {t});
        // A wrong node usage marks the input as faulty, whereas a wrong bulk transfer or copy
        // environment option is only reported.
        foundErrors = true;
        return;
    }
    step().nodeUsage = v;
}

void Builder::setRset(const std::string& t) {
    step().rset = t;
    // Runs on every change, so the ui learns both when the MCM affinity set is chosen and when it
    // is given up.
    ui_->mcmSensitive(ieq(t, "rset_mcm_affinity"));
}

void Builder::setJobType(int code) {
    static const char* const names[] = {"serial", "parallel", "pvm3"};
    // A code outside 0 to 2 is still stored but leaves the type name as it was. Code 2, "pvm3", is
    // the one that makes netSet look at the PVM network.
    if (code >= 0 && code <= 2) step().jobType = names[code];
    step().jobTypeCode = code;
}

void Builder::setNotification(int code) {
    if (code >= 0 && code <= 4) step().notification = code;
}

void Builder::setCheckpoint(int code) {
    // The value is stored before the ui is told to bring its checkpoint controls up to date.
    step().checkpoint = code;
    ui_->manageCkpt();
}

void Builder::setRestartCkpt(int code) {
    // Three states are kept as text: -1 gives an empty value for "not set", 0 gives "no" and other
    // codes give "yes".
    step().restartFromCkpt = code == -1 ? "" : code ? "yes" : "no";
    ui_->manageCkpt();
}

void Builder::setSameNodes(int code) {
    step().restartOnSameNodes = code == -1 ? "" : code ? "yes" : "no";
}

void Builder::setMachineOrder(int code) {
    static const char* const names[] = {"Machprio", "cpus", "NULL"};
    // Codes start at 1 while the table starts at 0, so 2 selects "cpus". Other codes change
    // nothing.
    if (code >= 1 && code <= 3) step().machineOrder = names[code - 1];
}

void Builder::setBlocking(int kind) {
    // Kind 1 is stored as 0, the same value clearStep uses. Kinds 2 and 3 are stored as they are,
    // and kind 2 is the one for which setBlockingInteger demands a value.
    if (kind == 1)
        step().blockingKind = 0;
    else if (kind == 2 || kind == 3)
        step().blockingKind = kind;
}

// One run of codes serves three independent fields, and the code is stored without subtracting the
// start of its range: 4 sets mcmFlp to 4 and leaves the other two alone.
void Builder::setMcm(int code) {
    if (code >= 0 && code <= 2)
        step().mcmMem = code;
    else if (code >= 3 && code <= 5)
        step().mcmFlp = code;
    else if (code == 6 || code == 7)
        step().mcmAlloc = code;
}

// Returns a pointer into the current step, so it must not be kept across a change or removal of
// steps. The match is case-sensitive, and an unknown name gives nullptr, which callers have to
// test.
BuilderNet* Builder::netOf(const std::string& name) {
    if (name == "MPI") return &step().mpi;
    if (name == "XCPI") return &step().xcpi;
    if (name == "PVM") return &step().pvm;
    return nullptr;
}

void Builder::setNet(const std::string& name) {
    // An empty name switches off all three networks but clears only their names; usage, mode and
    // the other settings remain.
    if (name.empty()) {
        step().mpi.name.clear();
        step().xcpi.name.clear();
        step().pvm.name.clear();
        return;
    }
    if (BuilderNet* n = netOf(name)) n->name = name;
}

void Builder::clearNet(const std::string& name) {
    if (BuilderNet* n = netOf(name)) n->name.clear();
}

// Which networks count depends on the job type: a PVM job looks at pvm alone, other jobs at mpi
// and xcpi. The adapter checks rely on this answer, so the same step can give another result after
// setJobType.
bool Builder::netSet() const {
    const BuilderStep& s = *steps_[cur_];
    if (s.jobTypeCode == 2) return !s.pvm.name.empty();
    return !s.mpi.name.empty() || !s.xcpi.name.empty();
}

void Builder::setNetUsage1(int code) {
    BuilderNet* nets[] = {&step().mpi, &step().xcpi, &step().pvm};
    if (code < 0 || code > 5) return;
    // Each network owns two neighbouring codes, the even one for shared use. Code 3 gives index 1,
    // xcpi, and remainder 1, "not_shared".
    nets[code / 2]->usage = code % 2 ? "not_shared" : "shared";
}

void Builder::setNetUsage(const std::string& toggle) {
    if (BuilderNet* n = netOf(beforeUnderscore(toggle))) n->usage = afterUnderscore(toggle);
}

void Builder::setNetMode1(int code) {
    // By the pairing below, code 5 would be PVM with mode US, which isn't offered. It is turned
    // away here with a debug message, leaving 4, PVM with IP, as the highest usable code.
    if (code == 5) {
        ui_->say(Message{kMsgDebug, 0, 0, "Cannot set US Mode for network.PVM", {}});
        return;
    }
    BuilderNet* nets[] = {&step().mpi, &step().xcpi, &step().pvm};
    if (code < 0 || code > 4) return;
    nets[code / 2]->mode = code % 2 ? "US" : "IP";
}

void Builder::setNetMode(const std::string& toggle) {
    if (BuilderNet* n = netOf(beforeUnderscore(toggle))) n->mode = afterUnderscore(toggle);
}

void Builder::setNetSClass1(int code) {
    static const char* const levels[] = {"low", "average", "high"};
    // Three levels per network, for mpi and xcpi only: code 4 picks xcpi, and 4 % 3 = 1 picks
    // "average".
    if (code < 0 || code > 5) return;
    (code < 3 ? step().mpi : step().xcpi).level = levels[code % 3];
}

void Builder::setNetSClass(const std::string& toggle) {
    BuilderNet* n = netOf(beforeUnderscore(toggle));
    if (!n) return;
    n->level = afterUnderscore(toggle);
    if (!n->mode.empty() && !ieq(n->mode, "US"))
        say(33, 277, "7846-195  Cannot set communication level with a communication mode of IP. It is ignored.\n");
}

namespace {
// Accepts "max" in either case or a text that starts with a number of at least 1. "0" and "abc"
// both read as 0 and are refused.
bool instancesOk(const std::string& t) {
    return ieq(t, "max") || leadingInt(t) >= 1;
}
}  // namespace

void Builder::setMpiInstances(const std::string& t) {
    if (t.empty()) return;
    if (!instancesOk(t)) {
        say(33, 302, "7846-108 Instances, %1$s, is not valid.  It is ignored.\n", {t});
        foundErrors = true;
        return;
    }
    step().mpi.instances = t;
}

void Builder::setXcpiInstances(const std::string& t) {
    if (t.empty()) return;
    if (!instancesOk(t)) {
        say(33, 302, "7846-108 Instances, %1$s, is not valid.  It is ignored.\n", {t});
        foundErrors = true;
        return;
    }
    step().xcpi.instances = t;
}

void Builder::setReqAdapter(const std::string& t) {
    // An adapter requirement and a network exclude each other. A refused entry leaves the stored
    // value untouched, and an empty text passes so that the requirement can be removed at any
    // time.
    if (!t.empty() && netSet()) {
        ui_->clearField("Adapter");
        ui_->errorDialog("network", "Adapter Requirement cannot be used because Network is already set.");
        return;
    }
    step().reqAdapter = t;
}

void Builder::setRequirement(const std::string& t) {
    // The count is kept in a member, not a local, so it outlives this call. Both refusals below
    // also drop the earlier requirement text, so no old text stays behind a rejected one.
    foundAdapter = adapterWords(t);
    if (foundAdapter > 1) {
        say(33, 215,
            "7846-136  Adapter can only occur once in a valid Requirements line.  The Requirements line is "
            "ignored.\n");
        step().reqText.clear();
        return;
    }
    if (foundAdapter == 1 && netSet()) {
        dialog("builder", 33, 233, "7846-154  Cannot set both Adapter Requirement and Network.");
        step().reqText.clear();
        return;
    }
    step().reqText = t;
}

void Builder::setPreference(const std::string& t) {
    // Cleared before the check, so a refused preference leaves none at all rather than the
    // previous one.
    step().prfText.clear();
    if (adapterWords(t) > 0) {
        dialog("preferences", 34, 209, "7846-130 Adapter preference is not supported.  It is ignored.");
        return;
    }
    step().prfText = t;
}

void Builder::setMinProc(const std::string& t) {
    if (t.empty()) {
        // -1 stands for "not given", which differs from a number the user typed.
        step().minProcessors = -1;
        return;
    }
    const long n = leadingInt(t);
    if (n >= 1) {
        step().minProcessors = static_cast<int>(n);
        return;
    }
    if (n == 0) ui_->clearField("min_processors");
    say(33, 203, "7846-095 Minimum number of processors, %1$s, is not valid.  It is ignored.\n", {t});
    foundErrors = true;
}

void Builder::setMaxProc(const std::string& t) {
    if (t.empty()) {
        step().maxProcessors = -1;
        return;
    }
    const long n = leadingInt(t);
    if (n >= 1) {
        step().maxProcessors = static_cast<int>(n);
        return;
    }
    if (n == 0) {
        ui_->clearField("max_processors");
        step().maxProcessors = 0;
    }
    say(33, 204, "7846-096 Maximum number of processors, %1$s, is not valid.  It is ignored.\n", {t});
    foundErrors = true;
}

void Builder::setMinNode(const std::string& t) {
    BuilderStep& s = step();
    if (t.empty()) {
        s.minNodes = -1;
        return;
    }
    const long n = leadingInt(t);
    if (n < 1) {
        if (n == 0) s.minNodes = 0;
        say(33, 199, "7846-091 Minimum number of nodes, %1$s, is not valid.  It is ignored.\n", {t});
        foundErrors = true;
        return;
    }
    // The two limits are compared only under node model 1 and when the maximum is already set.
    // With a maximum of 4, a minimum of 6 conflicts and 4 passes. sawNodes, shared with
    // setMaxNode, limits the dialog to one showing, while foundErrors is set on each conflict.
    if (s.nodeModel == 1 && s.maxNodes > 0 && s.maxNodes < n) {
        if (!sawNodes) dialog("nodes", 33, 197, "7846-089 Min # of Nodes must be less than Max # of Nodes.");
        sawNodes = true;
        foundErrors = true;
    }
    s.minNodes = static_cast<int>(n);
}

void Builder::setMaxNode(const std::string& t) {
    BuilderStep& s = step();
    if (t.empty()) {
        s.maxNodes = -1;
        return;
    }
    const long n = leadingInt(t);
    if (n < 1) {
        if (n == 0) s.maxNodes = 0;
        say(33, 200, "7846-092 Maximum number of nodes, %1$s, is not valid.  It is ignored.\n", {t});
        foundErrors = true;
        return;
    }
    if (s.nodeModel == 1 && s.minNodes > 0 && n < s.minNodes) {
        if (!sawNodes) dialog("nodes", 33, 197, "7846-089 Min # of Nodes must be less than Max # of Nodes.");
        sawNodes = true;
        foundErrors = true;
    }
    s.maxNodes = static_cast<int>(n);
}

void Builder::setTasksPerNode(const std::string& t) {
    if (t.empty()) {
        step().tasksPerNode.clear();
        return;
    }
    const long n = leadingInt(t);
    if (n < 1) {
        say(33, 201, "7846-093 Tasks Per Node, %1$s, is not valid.  It is ignored.\n", {t});
        if (n == 0) step().tasksPerNode = t;
        foundErrors = true;
        return;
    }
    step().tasksPerNode = t;
}

void Builder::setTotalTasks(const std::string& t) {
    BuilderStep& s = step();
    if (t.empty()) {
        s.totalTasks.clear();
        // Under node model 3 blocking needs a total, so removing the total is an error.
        // sawNeedsTotal is shared with setBlockingInteger, so whichever notices first reports it
        // and the other stays silent.
        if (s.nodeModel == 3 && !sawNeedsTotal) {
            dialog("nodes", 33, 262, "7846-182 When %1$s is specified, %2$s must also be specified.",
                   {"Blocking", "Total Tasks"});
            foundErrors = true;
            sawNeedsTotal = true;
        }
        return;
    }
    const long n = leadingInt(t);
    if (n < 1) {
        say(33, 202, "7846-094 Total Tasks, %1$s, is not valid.  It is ignored.\n", {t});
        if (n == 0) s.totalTasks = t;
        foundErrors = true;
        return;
    }
    s.totalTasks = t;
    // A block can't be larger than the whole job: blocking 8 with 4 total tasks is an error, 4
    // with 4 is fine. The total is already stored at this point, so later checks see it.
    if (s.nodeModel == 3 && !s.blocking.empty() && leadingInt(s.blocking) > n) {
        if (!sawBlockExceeds)
            dialog("nodes", 33, 261, "7846-181 The value for blocking (%1$d) exceeds the number of tasks (%2$s).",
                   {std::to_string(leadingInt(s.blocking)), t});
        foundErrors = true;
        sawBlockExceeds = true;
        return;
    }
    long nodes = 0;
    // Picks the largest node count that the limits name, since each node needs a task. With
    // minimum 2 and maximum 5, nodes is 5, so 4 total tasks are too few. With neither limit given
    // there is nothing to compare.
    if (s.maxNodes >= 0)
        nodes = std::max<long>(s.maxNodes, s.minNodes >= 0 ? s.minNodes : 1);
    else if (s.minNodes >= 0)
        nodes = s.minNodes;
    else
        return;
    if (n < nodes) {
        say(33, 206, "7846-098 The number of nodes (%1$d) exceeds the number of tasks (%2$s).\n",
            {std::to_string(nodes), t});
        foundErrors = true;
    }
}

void Builder::setBlockingInteger(const std::string& t) {
    BuilderStep& s = step();
    if (t.empty()) {
        if (s.blockingKind == 2 && !sawNeedsBlocking) {
            dialog("nodes", 33, 272, "7846-192 A value is required for Blocking Integer.");
            foundErrors = true;
            sawNeedsBlocking = true;
        }
        s.blocking.clear();
        return;
    }
    // Stored before the comparison with the total, the mirror image of the check in setTotalTasks.
    // The two fields can thus be filled in either order and the second one triggers the check.
    s.blocking = t;
    if (!s.totalTasks.empty()) {
        if (leadingInt(s.totalTasks) >= leadingInt(t)) return;
        if (!sawBlockExceeds) {
            dialog("nodes", 33, 261, "7846-181 The value for blocking (%1$d) exceeds the number of tasks (%2$s).",
                   {std::to_string(leadingInt(t)), s.totalTasks});
            foundErrors = true;
        }
        sawBlockExceeds = true;
        return;
    }
    if (!sawNeedsTotal) {
        dialog("nodes", 33, 262, "7846-182 When %1$s is specified, %2$s must also be specified.",
               {"Blocking", "Total Tasks"});
        foundErrors = true;
    }
    sawNeedsTotal = true;
}

void Builder::setTaskGeometry(const std::string& t) {
    // The new text replaces the old only if it parses. An empty text counts as valid, and
    // checkGeometry clears the field for it.
    if (checkGeometry(t, false) == 0) step().taskGeometry = t;
}

void Builder::setCkptFile(const std::string& t) {
    // The field must be stored first, because checkCkptPath builds the path from the step's
    // fields. The directory setter runs the same check, as either part can make the path too long.
    step().ckptFile = t;
    if (!t.empty()) checkCkptPath();
}

void Builder::setCkptDir(const std::string& t) {
    step().ckptDir = t;
    if (!t.empty()) checkCkptPath();
}

void Builder::checkCkptPath() {
    const BuilderStep& s = step();
    if (s.ckptFile.empty()) return;
    std::string path;
    if (s.ckptFile[0] == '/') {
        path = s.ckptFile;
    } else {
        std::string dir = s.ckptDir;
        if (!dir.empty() && dir.back() != '/') dir += '/';
        // A directory that isn't absolute is placed under the class's checkpoint directory or, if
        // that is empty, under the initial directory. With initial directory "/u/a", directory
        // "run" and file "ck", the result is "/u/a/run/ck".
        if (dir.empty() || dir[0] != '/') {
            std::string base = config_.classCkptDir ? config_.classCkptDir(s.jobClass) : "";
            if (base.empty()) base = s.initialdir;
            if (!base.empty() && base.back() != '/') base += '/';
            dir = base + dir;
        }
        path = dir + s.ckptFile;
    }
    // A path with macros may still grow, so it is reported from 246 characters on. A path of 250
    // characters without a macro passes, because the plain limit is 255. Each kind has its own
    // flag so that its dialog appears once.
    if (path.find("$(") != std::string::npos && path.size() > 245) {
        if (!sawCkptMacro)
            ui_->infoDialog("ckpt", fillFormat("The length of the ckpt file full path name may exceed 255 characters "
                                               "after macros are expanded: %1$s.",
                                               {path}));
        sawCkptMacro = true;
        foundErrors = true;
    } else if (path.size() > 255) {
        if (!sawCkptLong)
            dialog("ckpt", 33, 291,
                   "7846-103 The length of the ckpt file full path name exceeds 255 "
                   "characters: %1$s.",
                   {path});
        sawCkptLong = true;
        foundErrors = true;
    }
}

void Builder::setClusterOut(const std::string& t) {
    if (t.empty()) return;
    // Only the first entry is set or replaced; further entries in the list stay. The flag passed
    // to the ui is false for output files and true for input files.
    std::vector<std::string>& v = step().clusterOutputFiles;
    if (v.empty())
        v.push_back(t);
    else
        v[0] = t;
    ui_->clusterFileChanged(false, t);
}

void Builder::setClusterIn(const std::string& t) {
    if (t.empty()) return;
    std::vector<std::string>& v = step().clusterInputFiles;
    if (v.empty())
        v.push_back(t);
    else
        v[0] = t;
    ui_->clusterFileChanged(true, t);
}

void Builder::setJobName(const std::string& t) {
    // The name is kept on the first step, whichever step is current. This test must come before
    // the assignment, or the message would always speak of resetting.
    if (first().jobName.empty())
        say(33, 101, "Setting Job Name to %1$s\n", {t});
    else
        say(33, 100, "Resetting Job Name to %1$s\n", {t});
    first().jobName = t;
}

void Builder::setCluster(const std::string& t) {
    first().clusterList = t;
    ui_->submitCluster(t);
    say(33, 312, "Setting cluster list to %1$s\n", {t});
}

// ---- task geometry

int Builder::checkGeometry(const std::string& text, bool quiet) {
    // Returns 0 for a valid geometry, otherwise the reason number from 166 to 178. The reason also
    // selects the text and the catalogue number: 176 gives index 10 and number 256, so the order
    // of the texts must not change. In quiet mode only the return value tells of the failure.
    auto fail = [&](int reason, long largest = 0) {
        static const char* const texts[] = {
            "7846-166 For Task Geometry, task ID(s) have to be specified.",
            "7846-167 For Task Geometry, the expression must start with a \"{\".",
            "7846-168 For Task Geometry, the expression must end with a \"}\".",
            "7846-169 For Task Geometry, extra character(s) are found after \"}\".",
            "7846-170 For Task Geometry, left parenthesis cannot be nested.",
            "7846-171 For Task Geometry, expected \"(\", but another character is encountered.",
            "7846-172 For Task Geometry, \"(\" is encountered without a corresponding \")\".",
            "7846-173 For Task Geometry, task ID(s) have to be specified within parentheses.",
            "7846-174 For Task Geometry, the specification of task ID(s) within the parentheses is not valid.",
            "7846-175 For Task Geometry, a task ID has to be an unsigned integer.",
            "7846-176 For Task Geometry, the range of task IDs (0 - %1$d) is not complete.",
            "7846-177 For Task Geometry, duplicate task IDs are specified.",
            "7846-178 For Task Geometry, a non-blank character is found between \")\" and \"}\"."};
        if (!quiet) {
            dialog("nodes", 33, 246 + (reason - 166), texts[reason - 166], {std::to_string(largest)});
            foundErrors = true;
        }
        return reason;
    };
    if (text.empty()) {
        step().taskGeometry.clear();
        return 0;
    }
    size_t p = 0;
    while (p < text.size() && text[p] == ' ') ++p;
    if (p >= text.size()) return fail(166);
    if (text[p] != '{') return fail(167);
    const size_t close = text.find('}', p);
    if (close == std::string::npos) return fail(168);
    for (size_t i = close + 1; i < text.size(); ++i)
        if (text[i] != ' ') return fail(169);
    // The text between the braces: "{(0,1)(2)}" leaves "(0,1)(2)". Everything after the first
    // closing brace has already been checked to be blank.
    const std::string in = text.substr(p + 1, close - p - 1);
    bool open = false;
    int groups = 0, ids = 0;
    // The first pass checks the nesting and counts. Each comma or closing parenthesis ends one
    // task ID, so "(0,1)(2)" gives 2 groups and 3 ids. The second pass below needs that total
    // before it can judge a single ID.
    for (char c : in) {
        if (c == '(') {
            if (open) return fail(170);
            open = true;
            ++groups;
        } else if (c == ')' || c == ',') {
            if (!open) return fail(171);
            ++ids;
            if (c == ')') open = false;
        }
    }
    if (open) return fail(172);
    if (groups == 0 || ids == 0) return fail(173);
    // With N ids, each has to be below N and unused so far. N different numbers below N must be
    // exactly 0 to N-1, so no separate search for gaps is needed.
    std::vector<bool> seen(static_cast<size_t>(ids), false);
    long largest = 0;
    size_t i = 0;
    for (int g = 0; g < groups; ++g) {
        while (i < in.size() && in[i] == ' ') ++i;
        if (i >= in.size() || in[i] != '(') return fail(173);
        ++i;
        for (;;) {
            while (i < in.size() && in[i] == ' ') ++i;
            std::string id;
            while (i < in.size() && in[i] != ',' && in[i] != ')' && in[i] != ' ') id += in[i++];
            while (i < in.size() && in[i] == ' ') ++i;
            if (id.empty()) return fail(174);
            // Checked before the conversion, so a sign is refused and n can't be negative when it
            // is used as an index.
            for (char c : id)
                if (!std::isdigit(static_cast<unsigned char>(c))) return fail(175);
            const long n = std::strtol(id.c_str(), nullptr, 10);
            // Keeps the index into seen within bounds. For "(0,1)(3)" ids is 3, so 3 fails here
            // and is reported as the largest ID. A number too big for long is caught too, since
            // strtol then returns the highest long.
            if (n >= ids) return fail(176, std::max(largest, n));
            largest = std::max(largest, n);
            if (seen[static_cast<size_t>(n)]) return fail(177);
            seen[static_cast<size_t>(n)] = true;
            if (i >= in.size()) return fail(174);
            // A closing parenthesis ends the group and the outer loop goes on to the next one;
            // after a comma another ID is read.
            if (in[i++] == ')') break;
        }
    }
    for (; i < in.size(); ++i)
        if (in[i] != ' ') return fail(178);
    return 0;
}

}  // namespace xwq

namespace xwq {

// Tells whether the text is pure 7-bit ASCII. The bytes of a multi-byte UTF-8 character are all
// 0x80 or above, so such text is refused; an empty text passes.
bool asciiInsert(const std::string& text) {
    for (char c : text)
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    return true;
}

// Looks at single characters only, digits, blanks and the lower-case letters that units are made
// of, and not at their order. "bb 3" passes here, while unitValue judges the unit as a whole.
bool unitInsert(const std::string& text) {
    for (char c : text)
        if (!std::isdigit(static_cast<unsigned char>(c)) && c != ' ' && !std::strchr("begkmptw", c)) return false;
    return true;
}

// Has three kinds of result: a single blank when no unit follows the number, an empty text for an
// unknown unit, and otherwise the unit in lower case. "12" gives " ", "12 MB" gives "mb" and "12
// xb" gives "". Words after the unit are not looked at.
std::string unitValue(const std::string& text) {
    size_t i = 0;
    const size_t n = text.size();
    while (i < n && text[i] == ' ') ++i;
    while (i < n && std::isdigit(static_cast<unsigned char>(text[i]))) ++i;
    while (i < n && text[i] == ' ') ++i;
    if (i >= n) return " ";
    std::string unit;
    while (i < n && text[i] != ' ') unit += static_cast<char>(std::tolower(static_cast<unsigned char>(text[i++])));
    if (unit == "b" || unit == "w") return unit;
    if (unit.size() == 2 && std::strchr("egkmpt", unit[0]) && (unit[1] == 'b' || unit[1] == 'w')) return unit;
    return "";
}

// Splits a text such as "ConsumableCpus(2) ConsumableMemory(100 MB)" into name and value pairs,
// here "2" and "100mb".
std::vector<std::pair<std::string, std::string>> resourceFields(const std::string& text) {
    std::vector<std::pair<std::string, std::string>> fields;
    size_t i = 0;
    const size_t n = text.size();
    auto blanks = [&] {
        while (i < n && text[i] == ' ') ++i;
    };
    for (;;) {
        blanks();
        // Reading stops at the first field that doesn't start with a letter, and the fields found
        // so far are returned. Since a name takes at least one letter, every round moves forward
        // and the loop must end.
        if (i >= n || !std::isalpha(static_cast<unsigned char>(text[i]))) return fields;
        const size_t s = i;
        while (i < n && text[i] != ' ' && text[i] != '(') ++i;
        std::string name = text.substr(s, i - s);
        while (i < n && (text[i] == '(' || text[i] == ' ')) ++i;
        const size_t d = i;
        while (i < n && std::isdigit(static_cast<unsigned char>(text[i]))) ++i;
        std::string value = text.substr(d, i - d);
        // Only the two memory resources carry a unit; for other names the value is just the
        // digits.
        if (strcasecmp(name.c_str(), "ConsumableMemory") == 0 ||
            strcasecmp(name.c_str(), "ConsumableVirtualMemory") == 0) {
            blanks();
            const size_t u = i;
            while (i < n && text[i] != ' ' && text[i] != ')' && !std::isdigit(static_cast<unsigned char>(text[i]))) ++i;
            const std::string written = text.substr(u, i - u);
            const std::string unit = unitValue(value + " " + written);
            // A known unit is added in lower case, and an unknown one as it was typed, so "100 xx"
            // becomes "100xx" and isn't lost. Without a unit, the blank from unitValue is what
            // gets added.
            value += unit.empty() ? written : unit;
        }
        while (i < n && text[i] != ')') ++i;
        // Steps over the closing parenthesis if there is one; when it is missing, the text is used
        // up and the field is still returned.
        if (i < n) ++i;
        fields.emplace_back(std::move(name), std::move(value));
    }
}

}  // namespace xwq
