// The job builder's X-free core: the steps the user composes (one record
// per job step), the setters that check and store every field, the job
// command file writer, the requirement and preference expressions and the
// restore of a file through the library's job command file parser. The
// Motif window drives it through the setters and learns of messages and
// dialogs through BuilderUi.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "MonitorMessages.h"

namespace xwq {

// The machine attributes of the requirement and preference forms, in the
// order their terms are written.
enum Attr {
    kArch,
    kOpSys,
    kDisk,
    kMemory,
    kLargePageMemory,
    kTotalMemory,
    kMachine,
    kFeature,
    kPool,
    kVersion,
    kConnectivity,
    kAttrCount
};
const char* attrName(int a);

// One network of a parallel step (MPI, XCPI or PVM).
struct BuilderNet {
    std::string name;  // "MPI", "XCPI", "PVM" when chosen
    std::string type, usage, mode, level, instances;
};

// One job step. Empty texts are "not set"; integers use -1 for "not set"
// where 0 is a value.
struct BuilderStep {
    int notification = 0;  // 0 always, 1 complete, 2 error, 3 never, 4 start
    int userPriority = -1;
    std::string executable, arguments, environment, input, output, error, initialdir;
    std::string requirements, preferences, submitHost;  // rebuilt before each write
    std::string notifyUser, jobName, stepName, dependency, shell, group, jobClass, comment;
    int number = 0;
    std::string accountNo;
    int minProcessors = -1, maxProcessors = -1;
    std::string parallelPath, ckptDir, ckptFile, restartFromCkpt, restartOnSameNodes;
    int largePage = 0;  // 0 not set, 1 Y, 2 M, 3 N
    std::string rset;
    int mcmAlloc = -1, mcmMem = -1, mcmFlp = -1;
    std::string ckptExecuteDir;
    std::array<std::string, kAttrCount> req, prf;
    std::string reqAdapter, reqText, prfAdapter, prfText;
    std::string startDate, startTime, hold, restart, machineOrder;
    int checkpoint = 0;  // 0 no, 1 yes, 2 interval
    std::string cpuLimit, fileLimit, stackLimit, rssLimit, dataLimit, coreLimit, jobCpuLimit, wallClockLimit;
    std::string jobType;
    int jobTypeCode = 0;  // 0 serial, 1 parallel, 2 pvm3
    std::string nodeUsage;
    int minNodes = -1, maxNodes = -1;
    std::string tasksPerNode, totalTasks, taskGeometry;
    int blockingKind = 0;  // 0 none, 2 an integer, 3 unlimited
    std::string blocking;
    int nodeModel = 0;  // 0 node, 1 with tasks_per_node, 2 with total_tasks, 3 blocking, 4 geometry
    BuilderNet mpi, xcpi, pvm;
    int mpiXcpi = 0;
    std::string resources, ckptTimeLimit, imageSize, bulkxfer, envCopy;
    std::string clusterList;  // the first step's only
    std::vector<std::string> clusterOutputFiles, clusterInputFiles;
    std::vector<std::string> scriptLines;  // the first step's only; each ends with a newline
};

// What the builder knows of the cluster and the user.
struct BuilderConfig {
    std::string schedulerType = "BACKFILL";
    std::string localClusterName;  // set: this cluster is part of a multicluster
    std::vector<std::string> clusterNames;
    int cpusPolicy = 0;
    std::vector<std::string> resourceNames;  // consumable resources
    std::vector<bool> resourceIsMachine;     // beside each: false for a floating resource
    std::vector<std::string> networks;       // adapter names and network types
    std::vector<std::string> groups, features, pools;
    std::string machineArch, machineOpsys, defaultClass;
    std::string userName;
    std::string hostName;  // this machine's official name
    std::function<std::string(const std::string& cls)> classCkptDir;
    Catalogue catalogue;  // the dialogs' texts; none: the texts as given
};

// What the core asks of the window; every call has a quiet default, so the
// core runs without one.
class BuilderUi {
public:
    virtual ~BuilderUi() = default;
    // A message for the messages pane.
    virtual void say(const Message&) {}
    // An error or information dialog on a form ("builder", "nodes", "ckpt",
    // "network", "preferences").
    virtual void errorDialog(const std::string& /*form*/, const std::string& /*text*/) {}
    virtual void infoDialog(const std::string& /*form*/, const std::string& /*text*/) {}
    // The MCM options button follows the step's rset.
    virtual void mcmSensitive(bool) {}
    // The checkpoint and restart rule after a checkpoint choice.
    virtual void manageCkpt() {}
    // A field of a form the setter emptied.
    virtual void clearField(const std::string& /*name*/) {}
    // The builder's Submit button names the job's clusters.
    virtual void submitCluster(const std::string& /*list*/) {}
    // The first entry of the shown step's cluster input (or output) files
    // changed: the cluster file window, when it exists, shows it in its
    // first row.
    virtual void clusterFileChanged(bool /*input*/, const std::string& /*entry*/) {}
};

class Builder {
public:
    explicit Builder(BuilderConfig config = {}, BuilderUi* ui = nullptr);

    BuilderConfig& config() { return config_; }
    const BuilderConfig& config() const { return config_; }
    void setUi(BuilderUi* ui) { ui_ = ui ? ui : &quiet_; }
    BuilderUi& ui() { return *ui_; }

    // ---- the steps
    int stepCount() const { return static_cast<int>(steps_.size()); }
    int stepNum() const { return cur_ + 1; }  // 1-based
    BuilderStep& step() { return *steps_[cur_]; }
    BuilderStep& step(int i) { return *steps_[i]; }  // 0-based
    const BuilderStep& step(int i) const { return *steps_[i]; }
    BuilderStep& first() { return *steps_[0]; }
    void go(int index) { cur_ = index; }
    // A step with the defaults and what it inherits from the shown one,
    // inserted after it and shown.
    void addStep();
    // A new serial first step, inheriting the old first step's choices;
    // the job name and the script move to it.
    void addFirstStep();
    // Removes the shown step (the job name and script move when it was the
    // first); the only step is reset instead.
    void deleteStep();
    // One step at its defaults, the first step's job type kept.
    void freshSteps();
    // The shown step at its defaults, job type kept, with the builder's
    // default choices (notification complete, checkpoint no).
    void clearStep();

    // ---- state of one pass over the fields
    bool foundErrors = false;
    bool sawNodes = false, sawBlockExceeds = false, sawNeedsTotal = false, sawNeedsBlocking = false,
         sawCkptLong = false, sawCkptMacro = false;
    void setSawAll(bool v) {
        sawNodes = sawBlockExceeds = sawNeedsTotal = sawNeedsBlocking = sawCkptLong = sawCkptMacro = v;
    }
    int foundAdapter = 0;
    bool convAdapter = false, convZksUser = false;

    // ---- setters of the shown step
    void setExecutable(const std::string& t) { setText(&BuilderStep::executable, t); }
    void setParameters(const std::string& t) { setText(&BuilderStep::arguments, t); }
    void setStdin(const std::string& t) { setText(&BuilderStep::input, t); }
    void setStdout(const std::string& t) { setText(&BuilderStep::output, t); }
    void setStderr(const std::string& t) { setText(&BuilderStep::error, t); }
    void setNotifyUser(const std::string& t) { setText(&BuilderStep::notifyUser, t); }
    void setStartDate(const std::string& t) { setText(&BuilderStep::startDate, t); }
    void setStartTime(const std::string& t) { setText(&BuilderStep::startTime, t); }
    void setClass(const std::string& t) { setText(&BuilderStep::jobClass, t); }
    void setHold(const std::string& t) { setText(&BuilderStep::hold, t); }
    void setAccountNo(const std::string& t) { setText(&BuilderStep::accountNo, t); }
    void setEnvironment(const std::string& t) { setText(&BuilderStep::environment, t); }
    void setShell(const std::string& t) { setText(&BuilderStep::shell, t); }
    void setGroup(const std::string& t) { setText(&BuilderStep::group, t); }
    void setStepName(const std::string& t) { setText(&BuilderStep::stepName, t); }
    void setDependency(const std::string& t) { setText(&BuilderStep::dependency, t); }
    void setComment(const std::string& t) { setText(&BuilderStep::comment, t); }
    void setParPath(const std::string& t) { setText(&BuilderStep::parallelPath, t); }
    void setResources(const std::string& t) { setText(&BuilderStep::resources, t); }
    void setCpuLimit(const std::string& t) { setText(&BuilderStep::cpuLimit, t); }
    void setFileLimit(const std::string& t) { setText(&BuilderStep::fileLimit, t); }
    void setCoreLimit(const std::string& t) { setText(&BuilderStep::coreLimit, t); }
    void setRssLimit(const std::string& t) { setText(&BuilderStep::rssLimit, t); }
    void setDataLimit(const std::string& t) { setText(&BuilderStep::dataLimit, t); }
    void setStackLimit(const std::string& t) { setText(&BuilderStep::stackLimit, t); }
    void setJobCpuLimit(const std::string& t) { setText(&BuilderStep::jobCpuLimit, t); }
    void setWallClockLimit(const std::string& t) { setText(&BuilderStep::wallClockLimit, t); }
    void setMpiNetType(const std::string& t) { setText(&BuilderStep::mpi, &BuilderNet::type, t); }
    void setXcpiNetType(const std::string& t) { setText(&BuilderStep::xcpi, &BuilderNet::type, t); }
    void setPvmNetType(const std::string& t) { setText(&BuilderStep::pvm, &BuilderNet::type, t); }
    void setCkptExecDir(const std::string& t) { setText(&BuilderStep::ckptExecuteDir, t); }
    void setCkptLimit(const std::string& t) { setText(&BuilderStep::ckptTimeLimit, t); }
    void setSubmitHost(const std::string& t) { setText(&BuilderStep::submitHost, t); }
    // The attribute fields keep the text as given (empty counts as unset).
    void setReqAttr(int a, const std::string& t) { step().req[a] = t; }
    void setPrfAttr(int a, const std::string& t) { step().prf[a] = t; }
    void setPrfAdapter(const std::string& t) { step().prfAdapter = t; }

    void setWorkdir(const std::string& t);
    void setPriority(const std::string& t);
    void setImageSize(const std::string& t);
    void setNumber(const std::string& t);
    void setBulkXfer(const std::string& t);
    void setCopyEnv(const std::string& t);
    void setNodeUsage(const std::string& t);
    void setRset(const std::string& t);
    void setLargePage(int code) { step().largePage = code; }
    void setJobType(int code);
    void setNotification(int code);
    void setCheckpoint(int code);
    void setRestart(int yes) { step().restart = yes ? "yes" : "no"; }
    void setRestartCkpt(int code);
    void setSameNodes(int code);
    void setMachineOrder(int code);
    void setNodeModel(int code) { step().nodeModel = code; }
    void setNetMpiXcpi(int flag) { step().mpiXcpi = flag; }
    void setBlocking(int kind);
    void setMcm(int code);
    void setNet(const std::string& name);
    void clearNet(const std::string& name);
    void setNetUsage1(int code);
    void setNetUsage(const std::string& toggle);
    void setNetMode1(int code);
    void setNetMode(const std::string& toggle);
    void setNetSClass1(int code);
    void setNetSClass(const std::string& toggle);
    void setMpiInstances(const std::string& t);
    void setXcpiInstances(const std::string& t);
    void setReqAdapter(const std::string& t);
    void setRequirement(const std::string& t);
    void setPreference(const std::string& t);
    void setMinProc(const std::string& t);
    void setMaxProc(const std::string& t);
    void setMinNode(const std::string& t);
    void setMaxNode(const std::string& t);
    void setTasksPerNode(const std::string& t);
    void setTotalTasks(const std::string& t);
    void setBlockingInteger(const std::string& t);
    void setTaskGeometry(const std::string& t);
    void setCkptFile(const std::string& t);
    void setCkptDir(const std::string& t);
    void setClusterOut(const std::string& t);
    void setClusterIn(const std::string& t);
    void setJobName(const std::string& t);
    void setCluster(const std::string& t);

    // Whether a network of the shown step is chosen.
    bool netSet() const;

    // ---- expressions (set before each write)
    // Rebuilds the shown step's requirements, preferences and submit host.
    void prepareStep();

    // ---- the file
    // The job command file of all steps.
    std::string jobText();
    // Writes it to `path`: to a new file beside it, every write checked,
    // renamed over `path` only when whole. False with the reason when it
    // could not be written (the dialog has been shown).
    bool saveJob(const std::string& path, bool forSubmit, std::string* why = nullptr);
    // Whether the last jobText() wrote checkpoint lines (the file is then
    // executable).
    bool wroteCkpt() const { return wroteCkpt_; }

    // Reads a job command file into the steps through the library's
    // parser: a refused file names every fault (file and line) in the
    // messages and leaves one cleared step. True when read.
    bool restore(const std::string& path);
    // The default file: only the first step, no script.
    bool restoreDefaults(const std::string& path);

    // Task geometry "{(0,1) (2)}": 0 when valid or empty (empty clears the
    // shown step's geometry), else the reason's message number (166-178);
    // not quiet shows the reason on the nodes form.
    int checkGeometry(const std::string& text, bool quiet);
    // A resources text "Name(value) ...": 0 when valid, -1 (reason said).
    int checkResources(const std::string& text);
    // A network statement's value into network kind 0 MPI, 1 XCPI, 3 PVM.
    void setNetwork(int kind, const std::string& value, const std::string& origin);

    // Messages.
    void say(int set, int number, const char* text, std::vector<std::string> args = {});
    void sayPlain(const std::string& text);

private:
    void setText(std::string BuilderStep::*f, const std::string& t) { step().*f = t; }
    void setText(BuilderNet BuilderStep::*n, std::string BuilderNet::*f, const std::string& t) { (step().*n).*f = t; }
    void dialog(const std::string& form, int set, int number, const char* text, std::vector<std::string> args = {});
    void checkCkptPath();
    bool restoreFile(const std::string& path, bool defaults);
    void restorePair(const std::string& keyword, const std::string& value, const std::string& path, bool& show,
                     bool defaults, bool& totalTasksSeen);
    void restoreRequirements(const std::string& value, const std::string& path, bool isReq);
    BuilderNet* netOf(const std::string& name);

    BuilderConfig config_;
    BuilderUi quiet_;
    BuilderUi* ui_;
    std::vector<std::unique_ptr<BuilderStep>> steps_;
    int cur_ = 0;
    bool wroteCkpt_ = false;
};

// ---- expressions, also used by the tests
// (Arch == "x86"), (Arch == "a") && (Arch == "b"), (Machine == {"a" "b"} ).
std::string stringToSet(const std::string& value, const std::string& name);
// (Pool == 1) && (Pool == 2).
std::string stringToReqPref(const std::string& value, const std::string& name);
std::string requirementText(const BuilderStep& s);
std::string preferenceText(const BuilderStep& s);
// {"a" "b"} -> "a b ".
std::string stripSet(const std::string& text);

// The leading decimal integer (optional sign; no digits reads 0).
long leadingInt(const std::string& t);

// ---- the input checks of the fields and the units of the memories

// Whether text typed or pasted into a field holds only ASCII.
bool asciiInsert(const std::string& text);
// Whether it holds only digits, blanks and the unit letters of a memory.
bool unitInsert(const std::string& text);
// The unit of "512 mb": "b", "w", or one of e, g, k, m, p, t followed by b
// or w, in lower case; a single blank when the value has no unit; empty
// when what follows the number is no unit.
std::string unitValue(const std::string& text);
// The resource fields a resources text fills, in order: each name and its
// value, a memory's number followed by its normalised unit (a unit the
// builder does not know is kept as written).
std::vector<std::pair<std::string, std::string>> resourceFields(const std::string& text);

}  // namespace xwq

namespace xwq {
// The builder's configuration from the configuration the monitor read:
// the scheduler, the clusters, the consumable resources, this host and
// this user.
BuilderConfig builderConfig(const std::string& userName);
// The consumable resources the builder offers: the machine resources, then
// the floating ones not already among them, "RDMA" left out of both.
void setConsumableResources(BuilderConfig& b, const std::vector<std::string>& machine,
                            const std::vector<std::string>& floating);
}  // namespace xwq
