// wqq -s over a picture of a small cluster the test builds: each waiting
// step gets the analysis its reason calls for, compared line by line.
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "WqqAnalysis.h"
#include "WqqRecords.h"
#include "common/CmdFrame.h"
#include "records/Adapter.h"

namespace {

// getline drops the newline and adds no empty element after the last one, so "a\n\nb\n" becomes
// {"a", "", "b"} and an empty text becomes {}. An empty string in an expected vector is therefore
// a blank line that was really printed, while a missing newline at the very end of the output goes
// unnoticed.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::stringstream in(text);
    std::string l;
    while (std::getline(in, l)) out.push_back(l);
    return out;
}

// The name node1.7.0 is put together from the scheddHost, jobNumber and stepNumber that step()
// sets, so the two must be changed together.
const std::string kBanner = "==================== EVALUATIONS FOR JOB STEP node1.7.0 ====================";

// Tests fill the cluster `c` by hand and then analyse a step against it. The callbacks set in
// SetUp read `limits`, `startClasses` and `falseOn` at the moment they are called, so a test may
// change those maps at any point before the analysis. They capture `this`, which ties `c` to the
// fixture object that holds it.
class WqqAnalysisTest : public ::testing::Test {
public:
    static void SetUpTestSuite() {
        // The function-local static keeps the set-up to one run per process, even when gtest
        // repeats the suite and calls SetUpTestSuite again.
        static const bool ready = [] {
            // tzset makes the C library take up the changed TZ, so times are read as UTC whatever
            // zone the host is set to.
            setenv("TZ", "UTC", 1);
            tzset();
            cmd_init("wqq", kCmdOut | kCmdErr);
            return true;
        }();
        (void)ready;
    }
    // Machines are appended to c.all, so a second call on the same cluster would leave six of
    // them. The table tests that call SetUp again therefore assign a new WqqCluster to `c` first.
    void SetUp() override {
        job.owner = "alice";
        job.unixGroup = "staff";
        other.owner = "alice";
        for (const char* n : {"node1", "node2", "node3"}) {
            WqqMachInfo m;
            // The size before the push is the position the machine will get: 0, 1 and 2. The host
            // lists hold these numbers, so a test that copies machines has to renumber them.
            m.index = (int)c.all.size();
            m.name = n;
            m.state = "Idle";
            m.maxStarters = 2;
            m.machineMode = "general";
            m.runClasses.push_back({"small", 2, 0});
            c.all.push_back(m);
        }
        // -1 stands for "no limit" and is the answer for a name that has no entry. Zero is a real
        // limit, under which nothing may run, so the two must not be confused.
        c.limit = [this](int type, const String& name, int kind, int* value) {
            auto it = limits.find({type, std::string(name.c_str()), kind});
            *value = it == limits.end() ? -1 : it->second;
            return 0;
        };
        // Machines named in `falseOn` answer false for the expression text.
        c.startClass = [this](const String& cls, std::vector<std::pair<String, int>>& pairs) {
            auto it = startClasses.find(cls.c_str());
            // Returning false tells the caller that the class has no START_CLASS rule, and a class
            // without a rule passes on any machine.
            if (it == startClasses.end()) return false;
            pairs.clear();
            for (const auto& [n, l] : it->second) pairs.emplace_back(String(n.c_str()), l);
            return true;
        };
        // An expression is matched by its exact text and never evaluated. Text that is not in
        // `falseOn` gets an empty set from operator[] and so comes out true on each machine. The
        // text "BROKEN" returns -2 and leaves *result alone, which plays the part of an expression
        // that can not be parsed.
        c.eval = [this](const String& text, const WqqMachInfo& m, const _wqq_step&, int* result) {
            if (text == String("BROKEN")) return -2;
            *result = falseOn[std::string(text.c_str())].count(std::string(m.name.c_str())) ? 0 : 1;
            return 0;
        };
    }
    // The steps are deleted but `owned` keeps the old pointers. A test that calls TearDown itself
    // must clear `owned` afterwards, or gtest's own call at the end would delete the same steps a
    // second time.
    void TearDown() override {
        for (_wqq_step* s : owned) delete s;
    }

    // Builds the waiting step node1.7.0 with one node entry. The fixture owns it through `owned`,
    // so the pointer is good until TearDown and callers must not delete it. Minimum and maximum
    // get the same value; the blocking tests pass the total number of tasks through this argument.
    _wqq_step* step(int state = 0, const char* cls = "small", int nodeMin = 1, int type = 0) {
        auto* s = new _wqq_step;
        owned.push_back(s);
        s->scheddHost = "node1";
        s->jobNumber = 7;
        s->stepNumber = 0;
        s->state = state;
        s->jobClass = cls;
        s->group = "staff";
        s->type = type;
        // The step points at the fixture's `job` and does not copy it, so a changed owner or group
        // would show in the steps already made.
        s->job = &job;
        _wqq_node n;
        n.minimum = nodeMin;
        n.maximum = nodeMin;
        n.initiators = 1;
        n.requirements = "(Arch == \"x86_64\")";
        s->nodes.push_back(n);
        return s;
    }
    // A step of alice's running one task on `machine`.
    void running(const char* machine, const char* cls = "small", unsigned flags = 0) {
        // State 3 makes the step count as running. It comes from step(), so `owned` frees it as
        // well.
        _wqq_step* s = step(3, cls);
        // `other` is a different job with the same owner, so these steps count against alice's
        // limits without being part of the waiting step's job.
        s->job = &other;
        // Numbers start at 3 and grow with the active list: node1.3.0, node1.4.0 and so on. A
        // fifth running step would get 7, which is the number of the waiting step.
        s->jobNumber = 3 + (int)c.active.size();
        s->flags = flags;
        _wqq_task t;
        _wqq_task_inst i;
        i.machine = machine;
        t.instances.push_back(i);
        s->nodes[0].tasks.push_back(t);
        // The step is just listed here. addActiveSteps puts it on its machine, so running() has to
        // be called before that.
        c.active.push_back({String(("node1." + std::to_string(s->jobNumber) + ".0").c_str()), s});
    }
    // The step's task asks for `amount` of `name` per task.
    static void needs(_wqq_step* s, const char* name, unsigned long long amount) {
        // The amount is stored twice, as a number for the comparison and as text such as
        // "Tokens(1)" for the report. Further calls add to the numbers in the same first task, but
        // they replace the text, which then names the last resource alone.
        if (s->nodes[0].tasks.empty()) s->nodes[0].tasks.emplace_back();
        s->nodes[0].tasks[0].requirements.emplace_back(name, amount);
        s->nodes[0].tasks[0].resources = (std::string(name) + "(" + std::to_string(amount) + ")").c_str();
    }
    static void offers(WqqMachInfo& m, const char* name, long double total, long double available) {
        m.resources.push_back({name, total, available});
    }
    // The order of the calls matters. Running steps must be on their machines before free
    // initiators are counted, and the fabric host lists need both the adapter picture and the
    // chosen machines. A null `hosts` selects the whole cluster. The picture is rebuilt on each
    // call, so a test may change machines or adapters and analyse again.
    std::vector<std::string> analyse(_wqq_step* s, const std::vector<String>* hosts = nullptr) {
        c.addActiveSteps();
        c.computeInitiators();
        c.buildAdapterPicture();
        c.setHostList(hosts);
        c.buildFabricHostlists();
        // gtest allows one capture of stdout at a time, so the capture is opened as late as
        // possible and closed by GetCapturedStdout in the last statement.
        testing::internal::CaptureStdout();
        // 1000 is the present time of the analysis. Against it a reservation that starts at 5000
        // lies ahead, and a step deferred until 500 is already due.
        AnalyseStep(c, s, 1000, false);
        return lines(testing::internal::GetCapturedStdout());
    }

    WqqCluster c;
    _wqq_job job, other;
    std::vector<_wqq_step*> owned;
    std::map<std::tuple<int, std::string, int>, int> limits;
    std::map<std::string, std::set<std::string>> falseOn;
    std::map<std::string, std::vector<std::pair<std::string, int>>> startClasses;
};

// The table of waiting steps: how each is made and what it is told.
struct Case {
    const char* name;
    // `make` is a function and not a finished step because each round throws away the former steps
    // and machines. It runs after that reset and can change the cluster through the fixture it is
    // given.
    std::function<_wqq_step*(WqqAnalysisTest&)> make;
    std::vector<std::string> expected;
};

// The analysis stops at the first reason it finds, so an expected report also shows that the
// checks before it let the step pass. Cases that sit exactly on a limit use this: they add a
// requirement that is false everywhere and expect that later reason in place of the one under
// test.
TEST_F(WqqAnalysisTest, EachWaitingStepGetsItsReason) {
    const std::vector<Case> cases = {
        {"held step",
         [](WqqAnalysisTest& t) {
             _wqq_step* s = t.step(17);
             // State 17 is reported with the words for this flag. The analysis ends at once for
             // such a step, and neither classes nor machines are looked at.
             s->flags = WQQ_USER_HOLD;
             return s;
         },
         {"", kBanner, "", "The status of job step is : User Hold",
          "Since job step status is not Idle, Not Queued, or Deferred, no attempt has been made to determine why this "
          "job step has not been started."}},
        {"class no machine runs",
         [](WqqAnalysisTest& t) { return t.step(0, "nope"); },
         {"", kBanner, "", "The class of this job step is \"nope\".",
          "Total number of configured initiators of this class on all machines in the cluster: 0",
          "Minimum number of initiators of this class required by job step: 1",
          "The number of configured initiators of this class is not sufficient for this job step."}},
        {"user at maxjobs",
         [](WqqAnalysisTest& t) {
             // One step of alice is running and her limit is 1, so the count has reached the
             // limit. The class still has free initiators, which shows that it is the user's limit
             // that speaks.
             t.limits[{WQQ_STANZA_USER, "alice", WQQ_MAXJOBS}] = 1;
             t.running("node2");
             return t.step();
         },
         {"", kBanner, "", "This job step is associated with the Waveqor user \"alice\".",
          "The \"maxjobs\" limit of this user: 1",
          "The number of \"running\" job steps of this user is at the \"maxjobs\" limit."}},
        {"class maxjobs 0 with nothing running",
         [](WqqAnalysisTest& t) {
             // With nothing running the count is 0 and the limit is 0, and 0 already reaches 0. A
             // check that took zero for "no limit" would let this step through.
             t.limits[{WQQ_STANZA_CLASS, "small", WQQ_MAXJOBS}] = 0;
             return t.step();
         },
         {"", kBanner, "", "This job step is associated with the Waveqor class \"small\".",
          "The \"maxjobs\" limit of this class: 0",
          "The number of \"running\" job steps of this class is at the \"maxjobs\" limit."}},
        {"dependency not resolved",
         [](WqqAnalysisTest& t) {
             _wqq_step* s = t.step();
             // Two negotiator flags are set, but the report speaks of the dependency alone, so the
             // second flag must not hide the first or add a line.
             s->negotiatorFlags = WQQ_NEG_DEPENDENCY | WQQ_NEG_OTHER;
             s->dependency = "(step0 == 0)";
             return s;
         },
         {"", kBanner, "", "The status of job step is : Idle",
          "This job step has a dependency which is not yet resolved.",
          "The following dependency expression is associated with this job step: (step0 == 0)"}},
        {"requirement no machine matches",
         [](WqqAnalysisTest& t) {
             _wqq_step* s = t.step();
             s->nodes[0].requirements = "(Memory >= 999999)";
             t.falseOn["(Memory >= 999999)"] = {"node1", "node2", "node3"};
             return s;
         },
         {"", kBanner, "",
          "The requirements specified in the job command file can not be met by any host in the specified (or "
          "defaulted to) list of Waveqor hosts."}},
        {"executable larger than every execute directory",
         [](WqqAnalysisTest& t) {
             for (WqqMachInfo& m : t.c.all) m.disk = 100;
             // The largest directory has 499 KB and the executable needs 500, so the step fails by
             // one. The machine with the most space is last, which means the check has to go
             // through the whole list.
             t.c.all[2].disk = 499;
             _wqq_step* s = t.step();
             s->execSize = 500;
             return s;
         },
         {"", kBanner, "", "The size of the executable of this job step: 500 KB.",
          "No machine in the Waveqor cluster has enough disk space in the \"execute\" directory to support this job "
          "step."}},
        {"executable that fits one execute directory exactly",
         [](WqqAnalysisTest& t) {
             // Equal sizes fit: 500 KB free holds an executable of 500 KB. One such machine is
             // enough for the check to pass, and the false requirement below then gives the reason
             // that is reported.
             t.c.all[1].disk = 500;
             _wqq_step* s = t.step();
             s->execSize = 500;
             s->nodes[0].requirements = "(Memory >= 999999)";
             t.falseOn["(Memory >= 999999)"] = {"node1", "node2", "node3"};
             return s;
         },
         {"", kBanner, "",
          "The requirements specified in the job command file can not be met by any host in the specified (or "
          "defaulted to) list of Waveqor hosts."}},
        {"image size beyond every machine's paging space",
         [](WqqAnalysisTest& t) {
             for (WqqMachInfo& m : t.c.all) m.virtualMemory = 1000;
             _wqq_step* s = t.step();
             // 1001 KB against 1000 KB on each machine, again one more than there is.
             s->imageSize = 1001;
             return s;
         },
         {"", kBanner, "", "The effective value of \"image_size\" of this job step: 1001 KB.",
          "No machine in the Waveqor cluster can meet the image_size requirement of this job step."}},
        {"START_CLASS false on every machine under the backfill scheduler",
         [](WqqAnalysisTest& t) {
             t.c.backfill = true;
             // A class with no count on a machine does not take part.
             t.startClasses["small"] = {{"other", 0}, {"AllClasses", 1}};
             // One running step brings the AllClasses count on each machine to 1, and 1 < 1 is
             // false. If the pair with count 0 were used, it would be false on an empty machine
             // too.
             for (const char* m : {"node1", "node2", "node3"}) t.running(m);
             return t.step();
         },
         {"", kBanner, "",
          "This job step can not be started since the START_CLASS expression for class \"small\" evaluates to FALSE "
          "for all machines in the cluster."}},
        {"START_CLASS of the class's own count, one machine below it",
         [](WqqAnalysisTest& t) {
             t.c.backfill = true;
             // The rule reads small < 1. It is false on node1 and node2, which run one step each,
             // and true on node3, so START_CLASS is not the reason and the analysis goes on to the
             // requirements.
             t.startClasses["small"] = {{"small", 1}};
             t.running("node1");
             t.running("node2");
             _wqq_step* s = t.step();
             s->nodes[0].requirements = "(Memory >= 999999)";
             t.falseOn["(Memory >= 999999)"] = {"node1", "node2", "node3"};
             return s;
         },
         {"", kBanner, "",
          "The requirements specified in the job command file can not be met by any host in the specified (or "
          "defaulted to) list of Waveqor hosts."}},
        {"every machine down",

         [](WqqAnalysisTest& t) {
             // The initiators are still configured but none is available, so the report speaks of
             // available ones. A class that no machine has is told apart by the word "configured".
             for (WqqMachInfo& m : t.c.all) m.state = "Down";
             return t.step();
         },
         {"", kBanner, "", "The class of this job step is \"small\".",
          "Total number of available initiators of this class on all machines in the cluster: 0",
          "Minimum number of initiators of this class required by job step: 1",
          "The number of available initiators of this class is not sufficient for this job step."}},
        {"node = 5 on three machines",
         [](WqqAnalysisTest& t) {
             for (WqqMachInfo& m : t.c.all) m.runClasses[0].configured = 2;
             // Each of the three machines meets the requirements, so no machine is listed with a
             // reason. The step fails on the count alone, 3 against 5.
             return t.step(0, "small", 5, 1);
         },
         {"",
          "",
          kBanner,
          "",
          "SUMMARY",
          "",
          "This Waveqor cluster does not have sufficient resources at the present time to run this job step.",
          "",
          "ANALYSIS",
          "",
          "Basic Requirements :",
          "",
          "   Class : small",
          "   Machine : (Arch == \"x86_64\")",
          "",
          "Requirements of Node Type 0 :",
          "",
          "   Minimum Instance(s) : 5",
          "   Number of Initiator(s)/Task(s) : 1",
          "",
          "Status of machines in the Waveqor cluster:",
          "",
          "The machine(s) available for assignment can not meet the requirements of Node Type 0.",
          "Minimum machine instance(s) required: 5; Number of machine(s) meeting requirements: 3."}},
        {"a machine runs a not-shared step, another is drained",
         [](WqqAnalysisTest& t) {
             // node1 is closed by the not-shared step and node3 by its state. That leaves node2,
             // one machine where two are needed.
             t.running("node1", "small", WQQ_NODE_USAGE_3);
             t.c.all[2].state = "Drain";
             return t.step(0, "small", 2, 1);
         },
         {"",
          "",
          kBanner,
          "",
          "SUMMARY",
          "",
          "This Waveqor cluster does not have sufficient resources at the present time to run this job step.",
          "",
          "ANALYSIS",
          "",
          "Basic Requirements :",
          "",
          "   Class : small",
          "   Machine : (Arch == \"x86_64\")",
          "",
          "Requirements of Node Type 0 :",
          "",
          "   Minimum Instance(s) : 2",
          "   Number of Initiator(s)/Task(s) : 1",
          "",
          "Status of machines in the Waveqor cluster:",
          "",
          "The following machines are unable to meet the Basic Requirements.",
          "",
          "   node1 : A job step with the specification \"node_usage = not_shared\" is running on this machine.",
          "   node3 : The state of the Waveq_startd daemon on this machine is \"Drain\".",
          "",
          "The machine(s) available for assignment can not meet the requirements of Node Type 0.",
          "Minimum machine instance(s) required: 2; Number of machine(s) meeting requirements: 1."}},
        {"too little memory on every machine",
         [](WqqAnalysisTest& t) {
             t.c.scheduleBy = {"ConsumableMemory"};
             // The report gives the largest amount on any one machine, 1024, and not the sum of
             // 3072. A task runs on one machine, so its 2048 can not be put together from several.
             for (WqqMachInfo& m : t.c.all) offers(m, "ConsumableMemory", 1024, 1024);
             _wqq_step* s = t.step();
             needs(s, "ConsumableMemory", 2048);
             return s;
         },
         {"", kBanner, "", "This job step has the following machine consumable resource requirement:",
          "Resource name = ConsumableMemory; Resource requirement per task = 2048; Minimum number of tasks = 1",
          "The maximum values of consumable resource \"ConsumableMemory\" on all machines: Total = 1024; Available = "
          "1024",
          "The amount of available resource is not adequate to satisfy the requirement of this job step."}},
        {"a resource no machine has",
         [](WqqAnalysisTest& t) {
             // The name is scheduled by but neither a machine nor the floating list offers it,
             // which gives a message of its own and not an amount of 0.
             t.c.scheduleBy = {"Gpus"};
             _wqq_step* s = t.step();
             needs(s, "Gpus", 1);
             return s;
         },
         {"", kBanner, "", "This job step has the following machine consumable resource requirement:",
          "Resource name = Gpus; Resource requirement per task = 1; Minimum number of tasks = 1",
          "No machine in this Waveqor cluster is configured to support this consumable resource."}},
        {"too few floating licences",
         [](WqqAnalysisTest& t) {
             t.c.scheduleBy = {"Licenses"};
             // The numbers are the total, 3, and what is available, 1. The total would cover the 2
             // that are asked for, so it is the available amount that decides.
             t.c.floating = {{"Licenses", 3, 1}};
             _wqq_step* s = t.step();
             needs(s, "Licenses", 2);
             return s;
         },
         {"", kBanner, "", "This job step has the following floating consumable resource requirement:",
          "Resource name = Licenses; Resource requirement per task = 2; Minimum number of tasks = 1",
          "Current status of floating consumable resource \"Licenses\": Total = 3; Available = 1",
          "The amount of available resource is not adequate to satisfy the requirement of this job step."}},
        {"one machine short of a resource for a node's tasks",
         [](WqqAnalysisTest& t) {
             t.c.scheduleBy = {"Tokens"};
             // Two tasks on a machine with one token each need (2)*(1) = 2. node1 has 1 free and
             // fails, although its total of 3 would do; node2 and node3 have 3, which makes two
             // machines for three instances.
             offers(t.c.all[0], "Tokens", 3, 1);
             offers(t.c.all[1], "Tokens", 3, 3);
             offers(t.c.all[2], "Tokens", 3, 3);
             _wqq_step* s = t.step(0, "small", 3, 1);
             s->nodes[0].initiators = 2;
             needs(s, "Tokens", 1);
             return s;
         },
         {"",
          "",
          kBanner,
          "",
          "SUMMARY",
          "",
          "This Waveqor cluster does not have sufficient resources at the present time to run this job step.",
          "",
          "ANALYSIS",
          "",
          "Basic Requirements :",
          "",
          "   Class : small",
          "   Machine : (Arch == \"x86_64\")",
          "   Consumable Resource :  Tokens(1)",
          "",
          "Requirements of Node Type 0 :",
          "",
          "   Minimum Instance(s) : 3",
          "   Number of Initiator(s)/Task(s) : 2",
          "",
          "Status of machines in the Waveqor cluster:",
          "",
          "The following machine is unable to meet the requirements of Node Type 0.",
          "",
          "   node1 : Consumable resource limits of \"Tokens\" exceeded. Total = 3; Available = 1; Required = (2)*(1).",
          "",
          "The machine(s) available for assignment can not meet the requirements of Node Type 0.",
          "Minimum machine instance(s) required: 3; Number of machine(s) meeting requirements: 2."}},
        {"bound to a reservation not yet started",
         [](WqqAnalysisTest& t) {
             // State 0 is the one reported as WAITING. The step is bound to the reservation, so it
             // has to wait whatever the machines could offer.
             t.c.reservations = {{"node1.1.r", 0, 5000, 3600, "alice", {}, {}}};
             _wqq_step* s = t.step();
             s->reservationId = "node1.1.r";
             return s;
         },
         {"", kBanner, "",
          "The reservation ID of this job step is node1.1.r. The job step can not start since the state of this "
          "reservation is: WAITING."}},
        {"bound to a reservation the central manager does not know",
         [](WqqAnalysisTest& t) {
             _wqq_step* s = t.step();
             s->reservationId = "node1.9.r";
             return s;
         },
         {"", kBanner, "",
          "The reservation ID of this job step is node1.9.r. This reservation is not known to the Central Manager at "
          "the present time."}},
        {"asks for a reservation it may not use",
         [](WqqAnalysisTest& t) {
             // The reservation belongs to bob and lists the user carol and the group other. alice
             // of group staff matches none of them, so the request is refused before any machine
             // is looked at.
             t.c.reservations = {{"node1.1.r", 2, 0, 3600, "bob", {"carol"}, {"other"}}};
             _wqq_step* s = t.step();
             s->requestedReservationId = "node1.1.r";
             return s;
         },
         {"", kBanner, "",
          "The requested reservation ID of this job step is node1.1.r. However, the owner of this job step (alice) is "
          "not allowed to use this reservation."}},
        {"every machine reserved for others",
         [](WqqAnalysisTest& t) {
             // The first reservation is active and not shared, so it closes its machines to a step
             // without a reservation. The second one is waiting and starts at 1100. A step that
             // starts at 1000 and may take 3600 would still be there, so node3 is closed as well.
             t.c.reservations = {{"node1.1.r", 2, 0, 3600, "bob", {}, {}}, {"node1.2.r", 0, 1100, 600, "bob", {}, {}}};
             t.c.all[0].reservations = {"node1.1.r"};
             t.c.all[1].reservations = {"node1.1.r"};
             t.c.all[2].reservations = {"node1.2.r"};
             _wqq_step* s = t.step();
             s->limits.hard[7] = 3600;
             return s;
         },
         {"", kBanner, "",
          "All machines in the Waveqor cluster have one or more job reservations that are incompatible with this job "
          "step.",
          "", "node1 : Machine has an active not shared reservation (node1.1.r). Job step has no reservation.",
          "node2 : Machine has an active not shared reservation (node1.1.r). Job step has no reservation.",
          "node3 : Machine has a waiting reservation (node1.2.r) that is incompatible with this job step."}},
        {"a switch network on a cluster without switch adapters",
         [](WqqAnalysisTest& t) {
             _wqq_step* s = t.step();
             // SetUp gives the machines no adapters, so a requirement for sxa0 finds no switch
             // adapter anywhere.
             s->adapterReqs.push_back({"sxa0", "MPI", 1, 1, 1, 1});
             // This text is what the Network/Adapter line prints. The other cases leave it out,
             // and their reports have no such line.
             s->adapterRequirements.push_back("(sxa0,MPI,shared,US,AVERAGE,instances=1)");
             return s;
         },
         {"", kBanner, "", "SUMMARY", "",
          "This Waveqor cluster does not have sufficient resources at the present time to run this job step.", "",
          "ANALYSIS", "", "Basic Requirements :", "", "   Class : small", "   Machine : (Arch == \"x86_64\")",
          "   Network/Adapter : (sxa0,MPI,shared,US,AVERAGE,instances=1)", "",
          "Job step has switch adapter requirements. However, switch adapters are not defined on any target "
          "machines."}},
        {"a network no machine has",
         [](WqqAnalysisTest& t) {
             _wqq_step* s = t.step();
             s->adapterReqs.push_back({"myrinet", "MPI", 0, 1, 1, 1});
             return s;
         },
         {"", kBanner, "", "The network_type name \"myrinet\" is not configured for this Waveqor cluster."}},
        {"user space on a plain network",
         [](WqqAnalysisTest& t) {
             // The network type is known to the cluster, so the name check passes. Mode 1 is user
             // space, which this plain adapter does not support; the next case asks for the same
             // network with mode 0 and gets past this point.
             t.c.all[1].adapters.push_back({"eth0", "ethernet"});
             _wqq_step* s = t.step();
             s->adapterReqs.push_back({"ethernet", "MPI", 1, 1, 1, 1});
             return s;
         },
         {"", kBanner, "", "SUMMARY", "",
          "This Waveqor cluster does not have sufficient resources at the present time to run this job step.", "",
          "ANALYSIS", "", "Basic Requirements :", "", "   Class : small", "   Machine : (Arch == \"x86_64\")", "",
          "This job step has requested a network type = ethernet and an adapter mode = US.",
          "This combination of network type and adapter mode is not supported by any machine in the cluster."}},
        {"a network one machine of two needed has",
         [](WqqAnalysisTest& t) {
             // node2 alone has the network. The two others fail the basic requirements by name,
             // which leaves one machine for two instances.
             t.c.all[1].adapters.push_back({"eth0", "ethernet"});
             _wqq_step* s = t.step(0, "small", 2, 1);
             s->adapterReqs.push_back({"ethernet", "MPI", 0, 1, 1, 1});
             return s;
         },
         {"",
          "",
          kBanner,
          "",
          "SUMMARY",
          "",
          "This Waveqor cluster does not have sufficient resources at the present time to run this job step.",
          "",
          "ANALYSIS",
          "",
          "Basic Requirements :",
          "",
          "   Class : small",
          "   Machine : (Arch == \"x86_64\")",
          "",
          "Requirements of Node Type 0 :",
          "",
          "   Minimum Instance(s) : 2",
          "   Number of Initiator(s)/Task(s) : 1",
          "",
          "Status of machines in the Waveqor cluster:",
          "",
          "The following machines are unable to meet the Basic Requirements.",
          "",
          "   node1 : This machine does not support one of the adapter specifications requested by this job step.",
          "   node3 : This machine does not support one of the adapter specifications requested by this job step.",
          "",
          "The machine(s) available for assignment can not meet the requirements of Node Type 0.",
          "Minimum machine instance(s) required: 2; Number of machine(s) meeting requirements: 1."}},
        {"could start now",
         [](WqqAnalysisTest& t) { return t.step(); },
         {"", kBanner, "", "SUMMARY", "", "This Waveqor cluster has sufficient resources to run this job step.",
          "Dynamic constraints and other scheduling requirements may prevent the job step from running at the present "
          "time."}},
        {"deferred step whose start date has passed",
         [](WqqAnalysisTest& t) {
             _wqq_step* s = t.step(18);
             // The state is still Deferred, but 500 lies before the present time of 1000. The date
             // explains nothing any more and no other reason is found, so the general answer comes
             // out.
             s->holdUntil = 500;
             return s;
         },
         {"", kBanner, "", "The status of job step is : Deferred",
          "The wqq command is unable to determine the reason why this job step is in this state."}},
        {"requirement that does not parse",
         [](WqqAnalysisTest& t) {
             _wqq_step* s = t.step();
             // The evaluation fails with -2, which counts neither as true nor as false. Reporting
             // that no host meets the requirement would be wrong here, so the report admits that
             // it has no reason.
             s->nodes[0].requirements = "BROKEN";
             return s;
         },
         {"", kBanner, "", "The status of job step is : Idle",
          "The wqq command is unable to determine the reason why this job step is in this state."}},
    };
    // Each round starts from new machines, steps and maps. The first one repeats the SetUp that
    // gtest has already done, so the cases do not depend on their order.
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        TearDown();
        owned.clear();
        // A new cluster also turns the backfill scheduler off again, so START_CLASS rules that a
        // former case put into `startClasses` are not consulted.
        c = WqqCluster{};
        limits.clear();
        falseOn.clear();
        SetUp();
        _wqq_step* s = k.make(*this);
        EXPECT_EQ(analyse(s), k.expected);
    }
}

// Blocking steps: the machines' free initiators of the class are their
// capacities; node3 is left out unless a case names a third capacity.
struct BlockingCase {
    const char* name;
    const char* blocking;
    int total;
    // One number per machine, in order: the initiators of the class on node1, node2 and so on.
    std::vector<int> capacities;
    // Called when the machines have their capacities and the step exists, so it can overrule a
    // capacity. It is null when the case needs no change.
    std::function<void(WqqAnalysisTest&)> tweak;
    std::vector<std::string> expected;
};

TEST_F(WqqAnalysisTest, BlockingStepsAreDealtOutInBlocks) {
    // The opening that the failing cases have in common; `with` adds the part that differs, from
    // the Blocking line on.
    const std::vector<std::string> head = {
        "",
        "",
        kBanner,
        "",
        "SUMMARY",
        "",
        "This Waveqor cluster does not have sufficient resources at the present time "
        "to run this job step.",
        "",
        "ANALYSIS",
        "",
        "Basic Requirements :",
        "",
        "   Class : small",
        "   Machine : (Arch == \"x86_64\")"};
    auto with = [&](std::vector<std::string> tail) {
        std::vector<std::string> out = head;
        out.insert(out.end(), tail.begin(), tail.end());
        return out;
    };
    const std::vector<std::string> placed = {
        "",
        kBanner,
        "",
        "SUMMARY",
        "",
        "This Waveqor cluster has sufficient resources to run this job step.",
        "Dynamic constraints and other scheduling requirements may prevent the job step from running at the present "
        "time."};
    // Ten tasks in blocks of 4 are 4*2 + 2. With capacities 8 and 3 the first machine takes both
    // blocks and the second the remainder of 2, so the step is placed. With 5 and 5 each machine
    // takes one block and has one initiator left. The remainder has to go to a single machine, so
    // 1 + 1 does not help. With 3, 3 and 4 one block of the two fits.
    const std::vector<BlockingCase> cases = {
        {"blocks and remainder placed", "4", 10, {8, 3}, nullptr, placed},
        {"remainder fits no machine",
         "4",
         10,
         {5, 5},
         nullptr,
         with({"   Blocking : 4", "   Total Tasks : 10", "", "Status of machines in the Waveqor cluster:", "",
               "The following machine(s) can run some blocks of 4 task(s) of this job step:", "",
               "   node1 : Number of tasks = 4*1 + 1", "   node2 : Number of tasks = 4*1 + 1", "",
               "This job step has (10 = 4*2 + 2) task(s).",
               "The 2 \"remainder\" task(s) can not be assigned to the machines in the Waveqor cluster."})},
        {"too few machines hold a block",
         "4",
         10,
         {3, 3, 4},
         nullptr,
         with({"   Blocking : 4", "   Total Tasks : 10", "", "Status of machines in the Waveqor cluster:", "",
               "The following machine(s) can run some blocks of 4 task(s) of this job step:", "",
               "   node3 : Number of tasks = 4*1 + 0", "",
               "The following machine(s) can run some tasks of this job step:", "",
               "   node1 : Number of tasks = 4*0 + 3", "   node2 : Number of tasks = 4*0 + 3"})},
        {"no machine holds a block",
         "4",
         10,
         {3, 3, 3, 3},
         nullptr,
         with({"   Blocking : 4", "   Total Tasks : 10", "", "Status of machines in the Waveqor cluster:", "",
               "No machine in the Waveqor cluster can run a block of 4 task(s) of this job step.", "",
               "The following machine(s) can run some tasks of this job step:", "",
               "   node1 : Number of tasks = 4*0 + 3", "   node2 : Number of tasks = 4*0 + 3",
               "   node3 : Number of tasks = 4*0 + 3", "   node4 : Number of tasks = 4*0 + 3"})},
        {"machines that take no task say why",
         "2",
         4,
         {4, 2, 2},
         [](WqqAnalysisTest& t) {
             t.c.all[1].state = "Drain";
             t.falseOn["(Arch == \"x86_64\")"] = {"node3"};
             // The four tasks are two blocks of 2. With its listed capacity of 4 node1 would hold
             // both and the step would be placed, so it is cut to 2 and holds one. The two other
             // machines then have to explain themselves.
             t.c.all[0].runClasses[0].configured = 2;
         },
         with({"   Blocking : 2", "   Total Tasks : 4", "", "Status of machines in the Waveqor cluster:", "",
               "The following machine(s) can run some blocks of 2 task(s) of this job step:", "",
               "   node1 : Number of tasks = 2*1 + 0", "",
               "The following machine(s) can not run any task of this job step:", "",
               "   node2 : The state of Waveq_startd daemon is \"Drain\".",
               "   node3 : The requirements expression of the job step evaluates to FALSE."})},
        {"unlimited placed", "UNLIMITED", 2, {2, 0}, nullptr, placed},
        {"unlimited not placed",
         "UNLIMITED",
         3,
         {2, 2},
         [](WqqAnalysisTest& t) { t.falseOn["(Arch == \"x86_64\")"] = {"node2"}; },
         with({"   Blocking : UNLIMITED", "   Total Tasks : 3", "", "Status of machines in the Waveqor cluster:", "",
               "The following machine(s) can run some tasks of this job step:", "", "   node1 : Number of task(s) = 2",
               "", "The following machine(s) can not run any task of this job step:", "",
               "   node2 : The requirements expression of the job step evaluates to FALSE."})},
        {"fewer tasks than one block",
         "4",
         3,
         {4, 4},
         nullptr,
         {"", kBanner, "", "The status of job step is : Idle",
          "The wqq command is unable to determine the reason why this job step is in this state."}},
    };
    for (const BlockingCase& k : cases) {
        SCOPED_TRACE(k.name);
        TearDown();
        owned.clear();
        c = WqqCluster{};
        limits.clear();
        falseOn.clear();
        SetUp();
        // Two capacities drop node3. For more than two the three machines stay, and the loop below
        // appends copies of node1 until there is one machine per capacity.
        c.all.resize(k.capacities.size() > 2 ? 3 : 2, c.all[0]);
        while (c.all.size() < k.capacities.size()) c.all.push_back(c.all[0]);
        for (size_t i = 0; i < k.capacities.size(); ++i) {
            WqqMachInfo& m = c.all[i];
            // A copied machine still carries the index and name of node1. Both must be set anew,
            // since the index is how host lists refer to a machine.
            m.index = (int)i;
            m.name = ("node" + std::to_string(i + 1)).c_str();
            // -1 lifts the limit on starters, so the class count alone is the capacity. SetUp's
            // limit of 2 would cut a capacity of 8 down to 2.
            m.maxStarters = -1;
            m.runClasses[0].configured = k.capacities[i];
        }
        _wqq_step* s = step(0, "small", k.total, 1);
        s->blocking = k.blocking;
        if (k.tweak) k.tweak(*this);
        EXPECT_EQ(analyse(s), k.expected);
    }
}

TEST_F(WqqAnalysisTest, BlockingListsNameEachMachinesShare) {
    // Placed: two blocks on the first machine, the remainder on the second.
    c.all.resize(2);
    c.all[0].maxStarters = c.all[1].maxStarters = -1;
    // The ten tasks are 4*2 + 2. node1 takes two blocks with its 8 initiators, and node2 has 3 for
    // the remainder of 2.
    c.all[0].runClasses[0].configured = 8;
    c.all[1].runClasses[0].configured = 3;
    _wqq_step* s = step(0, "small", 10, 1);
    s->blocking = "4";
    analyse(s);
    // These lines stay after the analysis and are filled even for a step that can be placed, whose
    // printed report names no machine.
    const WqqAnalysisLines& L = wqq_analysis_lines();
    ASSERT_EQ(L.block.size(), 1u);
    EXPECT_EQ(std::string(L.block[0].c_str()), "node1 : Number of tasks = 4*2 + 0\n");
    ASSERT_EQ(L.someTask.size(), 1u);
    // The text gives what the machine could take, 3 tasks, and not the 2 tasks of the remainder
    // that it is dealt.
    EXPECT_EQ(std::string(L.someTask[0].c_str()), "node2 : Number of tasks = 4*0 + 3\n");
    EXPECT_TRUE(L.noTask.empty());
    EXPECT_TRUE(L.other.empty());
    // Each machine judged once, in the cluster's order.
    ASSERT_EQ(wqq_blocking_records().size(), 2u);
    EXPECT_EQ(wqq_blocking_records()[0].capacity, 8);
    EXPECT_EQ(wqq_blocking_records()[1].eligible, 1);
}

TEST_F(WqqAnalysisTest, BlockingReasonsAreJudgedAgainWhenReported) {
    c.all.resize(2);
    for (WqqMachInfo& m : c.all) m.maxStarters = -1;
    c.all[0].runClasses[0].configured = 4;
    c.all[1].runClasses[0].configured = 4;
    // The machine holds the reservation's ID alone; the record itself is in c.reservations. The
    // test later removes the record and leaves the ID in place.
    c.all[0].reservations.push_back("node1.5.r");
    WqqReservation r;
    r.id = "node1.5.r";
    r.state = 2;
    r.owner = "bob";
    c.reservations.push_back(r);
    // node2 has too little memory for one task.
    c.all[1].resources.push_back({"ConsumableMemory", 100, 10});
    // One task needs 64 and node2 has 10 available out of 100. CreateBlockingRecords is not given
    // this list, so it still calls node2 eligible; the shortage is found when the tasks are dealt
    // out.
    std::vector<WqqRequiredRes> machineReq = {{"ConsumableMemory", 64}};
    // The functions are called one by one here so that the cluster can be changed between judging
    // and reporting. The adapter calls are left out because the step has no adapter requirement.
    c.addActiveSteps();
    c.computeInitiators();
    c.setHostList(nullptr);
    _wqq_step* s = step(0, "small", 4, 1);
    s->blocking = "2";
    ASSERT_EQ(CreateBlockingRecords(c, s), 0);
    EXPECT_EQ(wqq_blocking_records()[0].reason, 23);
    EXPECT_EQ(wqq_blocking_records()[1].eligible, 1);
    // The reservation has ended by the time of the report.
    c.reservations.clear();
    // The lines are shared by the whole program, so they are emptied by hand when the functions
    // are called without AnalyseStep. Otherwise old lines would mix with new ones.
    wqq_analysis_lines() = WqqAnalysisLines{};
    // 0 means that the step was examined and not placed, as neither machine takes a task. -1 is
    // the answer for a step that can not be dealt out at all.
    EXPECT_EQ(PseudoAssignBlockingStep(c, s, 0, machineReq), 0);
    const WqqAnalysisLines& L = wqq_analysis_lines();
    ASSERT_EQ(L.noTask.size(), 2u);
    // node1 stays closed by the reason kept in its record. As the reservation can no longer be
    // found, the text is the general one and names no ID.
    EXPECT_EQ(std::string(L.noTask[0].c_str()),
              "node1 : Machine has an active reservation that is not compatible with this job step.\n");
    EXPECT_EQ(std::string(L.noTask[1].c_str()),
              "node2 : The amount of available consumable resources is insufficient.\n");
    // The dealing-out writes its own finding back: node2 was eligible before and now carries the
    // reason for too few resources.
    EXPECT_EQ(wqq_blocking_records()[1].reason, 8);
    EXPECT_TRUE(L.block.empty());

    // Over a host list the texts name the list.
    std::vector<String> hosts = {"node1", "node2"};
    c.setHostList(&hosts);
    wqq_analysis_lines() = WqqAnalysisLines{};
    testing::internal::CaptureStdout();
    Print_WQQDS_BlockingFailReport(c, s);
    std::vector<std::string> out = lines(testing::internal::GetCapturedStdout());
    // This must stop the test when it fails, since out.end() - 4 is undefined on a shorter vector.
    ASSERT_GE(out.size(), 4u);
    EXPECT_EQ(std::vector<std::string>(out.end() - 4, out.end()),
              (std::vector<std::string>{"", "Status of machines in specified host list:", "",
                                        "No machine in the specified host list can run a block of 2 task(s) of this "
                                        "job step."}));
    // A step not placed in blocks, or with a broken block size, cannot be
    // dealt out.
    s->blocking = "UNSPECIFIED";
    // The records built earlier are still there, but the step's own blocking text is read again,
    // so a word that is no block size or a number with a letter in front is refused.
    EXPECT_EQ(PseudoAssignBlockingStep(c, s, 0, {}), -1);
    s->blocking = "x4";
    EXPECT_EQ(PseudoAssignBlockingStep(c, s, 0, {}), -1);
    EXPECT_EQ(CreateBlockingRecords(c, nullptr), -1);
}

// What a machine offers against the step's image size, by algorithm and
// large-page use.
TEST_F(WqqAnalysisTest, ImageSizeIsHeldAgainstWhatTheAlgorithmCounts) {
    struct Row {
        const char* what;
        bool freePaging;
        int largePage;  // 0 N, 1 Y, 2 M
        long long virtualMemory, freeRealMemoryMb, largePageFree, largePageSize, image;
        int expected;
    };
    // Sizes are compared in KB, while real memory is given in MB and a large page in bytes. So
    // 1024 KB of paging space plus 1 MB is 2048 KB, and two pages of 1024 * 1024 bytes are 2048 KB
    // as well. Taking the three sources together gives 3072. Each limit is also tried with one
    // unit less, and a negative or unread amount adds nothing.
    const std::vector<Row> rows = {
        {"paging space alone, enough", false, 0, 2048, 0, 0, 0, 2048, 1},
        {"paging space alone, short", false, 0, 2047, 64, 0, 0, 2048, 0},
        {"paging space alone, negative counts as none", false, 0, -5, 0, 0, 0, 1, 0},
        {"large pages only under the other algorithm", false, 2, 1 << 20, 0, 100, 4096, 1, 0},
        {"paging plus free real memory", true, 0, 1024, 1, 0, 0, 2048, 1},
        {"paging plus free real memory, short", true, 0, 1023, 1, 0, 0, 2048, 0},
        {"an unread free real memory counts as none", true, 0, 1024, (1LL << 53) | 1, 0, 0, 2048, 0},
        {"large pages alone", true, 2, 1 << 20, 64, 2, 1024 * 1024, 2048, 1},
        {"large pages alone, short", true, 2, 1 << 20, 64, 1, 1024 * 1024, 2048, 0},
        {"paging, real memory and large pages", true, 1, 1024, 1, 1, 1024 * 1024, 3072, 1},
        {"negative large-page counts count as none", true, 1, 1024, 1, -1, 1024 * 1024, 3072, 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        // This switch picks the algorithm. Without it paging space alone counts, and a step with
        // large-page value 2 fails even for an image of 1 KB on a machine with plenty of paging
        // space.
        c.freePagingPlusRealMemory = r.freePaging;
        // The row works on a copy, so the amounts of one row do not reach the next and c.all[0]
        // stays as SetUp made it.
        WqqMachInfo m = c.all[0];
        m.virtualMemory = r.virtualMemory;
        m.freeRealMemory = r.freeRealMemoryMb;
        m.largePageFree = r.largePageFree;
        m.largePageSize = r.largePageSize;
        _wqq_step* s = step();
        s->largePage = r.largePage;
        s->imageSize = r.image;
        EXPECT_EQ(ImageSizeRequirementIsOK(c, &m, s), r.expected);
    }
    // A missing machine or step gives -1, which callers must keep apart from 0, the answer for an
    // image that does not fit.
    EXPECT_EQ(ImageSizeRequirementIsOK(c, nullptr, step()), -1);
    EXPECT_EQ(ImageSizeRequirementIsOK(c, &c.all[0], nullptr), -1);
}

TEST_F(WqqAnalysisTest, StartClassCountsOnlyUnderGangOrBackfill) {
    startClasses["small"] = {{"small", 1}};
    running("node1");
    c.addActiveSteps();
    // There are three answers: -1 when the rule is not applied, 0 for false and 1 for true.
    // Without the gang or backfill scheduler the answer is -1, although node1 already runs as many
    // steps as the rule allows.
    EXPECT_EQ(EvalStartClassExpr(c, "small", &c.all[0]), -1);
    c.backfill = true;
    // One step of the class runs on node1, so small < 1 is false there. node2 runs none and gets
    // 1, and so does the class "large", for which there is no rule.
    EXPECT_EQ(EvalStartClassExpr(c, "small", &c.all[0]), 0);
    EXPECT_EQ(EvalStartClassExpr(c, "small", &c.all[1]), 1);
    EXPECT_EQ(EvalStartClassExpr(c, "large", &c.all[0]), 1);
    EXPECT_EQ(EvalStartClassExpr(c, "small", nullptr), -1);
}

TEST_F(WqqAnalysisTest, HostListSelectsTheMachinesAndTheTexts) {
    // A name given twice enters the list once, and a name that no machine has is returned to the
    // caller instead of being dropped silently.
    std::vector<String> hosts = {"node2", "ghost", "node2"};
    c.all[1].state = "Down";
    std::vector<String> unknown = c.setHostList(&hosts);
    ASSERT_EQ(unknown.size(), 1u);
    EXPECT_EQ(std::string(unknown[0].c_str()), "ghost");
    // The list holds positions in c.all, so node2 is 1.
    EXPECT_EQ(c.hostlist, std::vector<int>({1}));
    // node1 and node3 are idle and could run the step, but they are not in the list. The count is
    // taken over node2 alone, which is down, and the text says so.
    std::vector<std::string> out = analyse(step(), &hosts);
    EXPECT_EQ(out, (std::vector<std::string>{
                       "", kBanner, "", "The class of this job step is \"small\".",
                       "Total number of available initiators of this class on machines in specified host list: 0",
                       "Minimum number of initiators of this class required by job step: 1",
                       "The number of available initiators of this class is not sufficient for this job step."}));
}

TEST_F(WqqAnalysisTest, InitiatorsCountTaskInstancesAndStarters) {
    running("node1");
    running("node1");
    // Two initiators are configured and a drained value of 1 leaves none available, so it is not
    // subtracted from the count: it closes the class on that machine.
    c.all[1].runClasses[0].drained = 1;
    c.all[2].maxStarters = -1;
    c.addActiveSteps();
    c.computeInitiators();
    // Both initiators of node1 are taken by the two running steps. The configured number next to
    // it must stay at 2, since the report for a class tells the two counts apart.
    EXPECT_EQ(c.all[0].classes[0].available, 0);
    EXPECT_EQ(c.all[0].classes[0].configured, 2);
    EXPECT_EQ(c.all[1].classes[0].available, 0);
    EXPECT_EQ(c.all[2].classes[0].available, 2);
    EXPECT_EQ(ActiveJobStepsOfUser(c, "alice"), 2);
    EXPECT_EQ(ActiveJobStepsOfClass(c, "small"), 2);
    // A task instance without a machine counts nowhere.
    running("");
    c = WqqCluster{};
}

TEST_F(WqqAnalysisTest, MachineClauseOfARequirementBecomesTrue) {
    String out;
    ASSERT_TRUE(ModifyMachineRequirement("Machine == machine.node2 && (Arch == \"x86_64\")", out));
    // The clause has 24 characters and is replaced by "(T)" and 21 blanks, which is 24 again. The
    // text after it therefore keeps its position.
    EXPECT_EQ(std::string(out.c_str()), "(T)" + std::string(21, ' ') + " && (Arch == \"x86_64\")");
    // False means that there was nothing to replace. A clause with != is left alone as well, since
    // making it true would not say the same as naming one machine.
    EXPECT_FALSE(ModifyMachineRequirement("(Arch == \"x86_64\")", out));
    EXPECT_FALSE(ModifyMachineRequirement("(Machine != machine.node2) && (x == 1)", out));
}

// ---- node resources, the step limit of enforcement, class rules ------------

const std::vector<std::string> kSufficient = {
    "",
    kBanner,
    "",
    "SUMMARY",
    "",
    "This Waveqor cluster has sufficient resources to run this job step.",
    "Dynamic constraints and other scheduling requirements may prevent the job step from running at the present "
    "time."};

// The first vector is taken by value, so a caller may pass the very vector that it assigns the
// result to.
std::vector<std::string> joined(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST_F(WqqAnalysisTest, NodeRequirementNoSingleMachineMeetsIsReported) {
    c.scheduleBy = {"ConsumableMemory"};
    for (WqqMachInfo& m : c.all) offers(m, "ConsumableMemory", 1024, 1024);
    _wqq_step* s = step();
    // Three machines together would hold it; no one machine does.
    s->nodes[0].requirementsOfNode = {{"ConsumableMemory", 2048}, {"Other", 0}};
    EXPECT_EQ(analyse(s),
              (std::vector<std::string>{"", kBanner, "",
                                        "This job step has the consumable resource requirement: ConsumableMemory(2048)",
                                        "No machine in the Waveqor cluster can meet this requirement."}));
    // A name off SCHEDULE_BY_RESOURCES takes no part.
    c.scheduleBy = {"ConsumableCpus"};
    EXPECT_EQ(analyse(s), kSufficient);
}

TEST_F(WqqAnalysisTest, NodeRequirementMachinesFailTheBasicPass) {
    c.scheduleBy = {"ConsumableMemory"};
    // node1 has 1024 in total but 512 available, so it fails a requirement of 1000. node2 has
    // enough, and node3 offers nothing of the name, which counts as a failure too.
    offers(c.all[0], "ConsumableMemory", 1024, 512);
    offers(c.all[1], "ConsumableMemory", 4096, 4096);
    // Three instances are asked for although one machine qualifies, so the step fails and the
    // lines on the other two are kept.
    _wqq_step* s = step(0, "small", 3, 1);
    s->nodes[0].requirementsOfNode = {{"ConsumableMemory", 1000}};
    analyse(s);
    const WqqAnalysisLines& L = wqq_analysis_lines();
    ASSERT_EQ(L.basicFail.size(), 2u);
    EXPECT_EQ(std::string(L.basicFail[0].c_str()),
              "node1 : Machine does not meet the consumable resource requirement: ConsumableMemory(1000)\n");
    EXPECT_EQ(std::string(L.basicFail[1].c_str()),
              "node3 : Machine does not meet the consumable resource requirement: ConsumableMemory(1000)\n");
    String text;
    // An amount of 0 asks for nothing, and the answer is -1 for "nothing to check", not 1 for a
    // machine that passes.
    EXPECT_EQ(MachineNodeResRequirementCheck(c.all[1], {{"ConsumableMemory", 0}}, text), -1);
}

TEST_F(WqqAnalysisTest, EveryMachineAtTheStepLimitOfEnforcement) {
    for (WqqMachInfo& m : c.all) {
        m.consumablesEnforced = true;
        // 64 running steps are already too many, since the limit is reached and one more can not
        // start. With 63 there is room for one.
        m.runningSteps = 64;
    }
    _wqq_step* s = step();
    // A cluster that enforces nothing has no such limit.
    EXPECT_EQ(analyse(s), kSufficient);
    // The flag of the cluster has to be set as well as that of the machine. Before this line the
    // same machines, at the same count, let the step through.
    c.consumablesEnforced = true;
    const std::string at =
        " : The maximum number of steps (64) that can be running when consumable resources are enforced has been "
        "exceeded.";
    EXPECT_EQ(analyse(s),
              (std::vector<std::string>{"", "", kBanner, "", "SUMMARY", "",
                                        "All machines in the Waveqor cluster have exceeded the maximum "
                                        "number of steps running when consumable resources are enforced.",
                                        "", "ANALYSIS", "", "   node1" + at, "   node2" + at, "   node3" + at}));
    // One machine below the limit (or not enforcing) passes the check, and
    // the others fail the basic pass with the same line.
    c.all[1].runningSteps = 63;
    // A step of one instance would simply be placed on node2. With three instances it fails, and
    // the reasons for node1 and node3 can be read from the lines.
    _wqq_step* two = step(0, "small", 3, 1);
    analyse(two);
    const WqqAnalysisLines& L = wqq_analysis_lines();
    ASSERT_EQ(L.basicFail.size(), 2u);
    EXPECT_EQ(std::string(L.basicFail[0].c_str()), "node1" + at + "\n");
}

TEST_F(WqqAnalysisTest, PreemptAndStartClassRulesOfTheClass) {
    c.preemptClass = [](const String& cls, std::vector<std::pair<String, int>>& names) {
        if (!(cls == String("small"))) return false;
        // The number after each name sorts the class into a group of the report: 0 goes under ALL
        // and 1 under ENOUGH. Names of one group keep their order.
        names = {{"low", 0}, {"mid", 1}, {"tiny", 0}};
        return true;
    };
    startClasses["small"] = {{"small", 2}, {"allclasses", 4}};
    _wqq_step* s = step();
    testing::internal::CaptureStdout();
    Print_WQQDS_PreemptClassStartClass(c, s);
    // Without the gang scheduler nothing is printed, even though both rules exist for the class.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    c.gang = true;
    testing::internal::CaptureStdout();
    Print_WQQDS_PreemptClassStartClass(c, s);
    EXPECT_EQ(lines(testing::internal::GetCapturedStdout()),
              (std::vector<std::string>{"   PREEMPT_CLASS[small] : ALL { \"low\" \"tiny\" } ENOUGH { \"mid\" } ",
                                        "   START_CLASS[small] : (small < 2) && (allclasses < 4)"}));
    testing::internal::CaptureStdout();
    // A class for which neither rule is found prints nothing at all, not even an empty heading.
    Print_WQQDS_PreemptClassStartClass(c, step(0, "other"));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST_F(WqqAnalysisTest, GangPreemptionDecidesWhatARunningStepBlocks) {
    running("node1", "low", WQQ_NODE_USAGE_3);
    running("node2", "low");
    running("node2", "high");
    c.addActiveSteps();
    c.computeInitiators();
    WqqMachInfo* n1 = &c.all[0];
    WqqMachInfo* n2 = &c.all[1];
    WqqMachInfo* n3 = &c.all[2];
    // The default scheduler preempts nothing for the analysis.
    EXPECT_EQ(MachineHasNotSharedRunningTask(c, "small", n1), 1);
    EXPECT_EQ(MachineHasActiveStepsAfterPreemption(c, "small", n2), 1);
    c.gang = true;
    // Under the gang scheduler without a rule nothing is preemptable.
    EXPECT_EQ(MachineHasNotSharedRunningTask(c, "small", n1), 1);
    // The rule lets the waiting class preempt "low". The not-shared step on node1 is of that
    // class, so it no longer blocks the machine, while "high" on node2 is not named and stays.
    c.preemptClass = [](const String&, std::vector<std::pair<String, int>>& names) {
        names = {{"low", 0}};
        return true;
    };
    EXPECT_EQ(MachineHasNotSharedRunningTask(c, "small", n1), 0);
    EXPECT_EQ(MachineHasActiveStepsAfterPreemption(c, "small", n1), 0);
    EXPECT_EQ(MachineHasActiveStepsAfterPreemption(c, "small", n2), 1);  // "high" stays
    EXPECT_EQ(MachineHasActiveStepsAfterPreemption(c, "small", n3), 0);
    EXPECT_EQ(MachineHasNotSharedRunningTask(c, "small", nullptr), -1);
}

// ---- adapters and fabrics ---------------------------------------------------

WqqAdapterInfo switchAdapter(const char* name, int fabric, int windows, int up = 1) {
    WqqAdapterInfo a;
    a.name = name;
    a.network = "sn";
    // 67 is the kind that WqqAdapterFromRecord gives to a switch adapter, so the objects made here
    // look like those made from a record.
    a.kind = 67;
    a.fabric = fabric;
    a.linksUp = {up};
    // Both counts start equal, which means that no window is in use. A test lowers the available
    // count to show an adapter that is partly taken.
    a.totalWindows = a.availableWindows = windows;
    return a;
}

WqqAdapterInfo aggregate(std::vector<WqqAdapterInfo> members) {
    WqqAdapterInfo a;
    a.name = "agg";
    // An aggregate adapter has no windows or fabric set here; those are in its members, one for
    // each fabric it reaches.
    a.kind = 95;
    a.members = std::move(members);
    return a;
}

// Mode 1 asks for user space and mode 0 for IP. Usage 1 is shared and 2 is not shared.
_wqq_adapter_req adapterReq(const char* network, int mode, int instances = 1, int usage = 1) {
    _wqq_adapter_req r;
    r.network = network;
    r.mode = mode;
    r.instances = instances;
    r.usage = usage;
    return r;
}

TEST_F(WqqAnalysisTest, FabricsAndWindowsOfTheMachinesAdapters) {
    // Of two adapters with one name on one fabric the first is kept, so node1 counts with 4
    // windows and the 9 of the second are ignored.
    c.all[0].adapterObjs = {switchAdapter("sn0", 0, 4), switchAdapter("sn0", 0, 9)};
    c.all[1].adapterObjs = {switchAdapter("sn0", 0, 4)};
    c.all[1].adapterObjs[0].availableWindows = 3;
    // The last argument says that the link is down. Fabric 1 still counts as one the cluster is
    // wired to, but node3 does not reach it, so its host list stays empty.
    c.all[2].adapterObjs = {switchAdapter("sn1", 1, 4, 0)};
    c.all[0].multilinkAdapters = {{"ml0", "multilink"}};
    c.buildAdapterPicture();
    c.setHostList(nullptr);
    c.buildFabricHostlists();
    EXPECT_FALSE(c.hasAggregateAdapter);
    EXPECT_EQ(c.fabricCount, 2);
    EXPECT_EQ(c.staticConnectivity, (std::vector<int>{1, 1}));
    EXPECT_EQ(c.fabricHostlist, (std::vector<std::vector<int>>{{0, 1}, {}}));
    // Two adapters of one name on a fabric count once.
    ASSERT_EQ(c.all[0].fabricAdapters[0].size(), 1u);
    EXPECT_TRUE(IsASwitchRequirement(c, "sn"));
    EXPECT_TRUE(IsASwitchRequirement(c, "sn0"));
    EXPECT_FALSE(IsASwitchRequirement(c, "ethernet"));
    // A multilink adapter serves a requirement of its name on its machine
    // only, and counts as an IP switch requirement.
    EXPECT_TRUE(IsAMultilinkRequirement(c, "ml0"));
    _wqq_step* ml = step();
    ml->adapterReqs = {adapterReq("ml0", 0, 1, 2)};
    EXPECT_TRUE(StepHasMultilinkRequirement(c, ml));
    EXPECT_EQ(NetworkTypeNamesOK(c, c.all[0], ml), 1);
    EXPECT_EQ(NetworkTypeNamesOK(c, c.all[1], ml), 0);
    WqqReqSwAdapterInfo mlInfo;
    ComputeSwitchRequirements(c, ml, mlInfo);
    // f[12] marks an IP requirement and f[13] one that is not shared. Usage 2 in the requirement
    // above sets both.
    EXPECT_EQ(mlInfo.f[12], 1);
    EXPECT_EQ(mlInfo.f[13], 1);

    WqqReqSwAdapter shared, notShared;
    // In this array f[0] to f[2] count shared windows by level, f[3] to f[5] not-shared ones, and
    // f[6] is their sum, which has to be kept in step by hand.
    shared.f[1] = 2;
    shared.f[6] = 2;
    notShared.f[4] = 1;
    notShared.f[6] = 1;
    // Four windows at two per task make 2 tasks. Without a requirement the answer is INT_MAX,
    // which limits nothing, and a fabric that the machine does not reach gives 0.
    EXPECT_EQ(TaskCountUserSpaceWindows(c, c.all[0], &shared, 0), 2);
    EXPECT_EQ(TaskCountUserSpaceWindows(c, c.all[0], nullptr, 0), INT_MAX);
    EXPECT_EQ(TaskCountUserSpaceWindows(c, c.all[2], &shared, 0), 0);
    EXPECT_EQ(TaskCountUserSpaceWindows(c, c.all[0], &shared, 5), 0);
    // Windows in use keep a not-shared step off, however many are free.
    EXPECT_EQ(TaskCountUserSpaceWindows(c, c.all[1], &notShared, 0), 0);
    EXPECT_EQ(TaskCountUserSpaceWindows(c, c.all[0], &notShared, 0), 4);
    // Without aggregate adapters memory never limits.
    EXPECT_EQ(TaskCountUserSpaceMemory(c, c.all[0], &shared, 0), INT_MAX);
    WqqReqSwAdapter ip;
    // f[7] asks for IP and f[8] makes it not shared. node1 qualifies and node2 does not, as a
    // window is in use there. Fabric 2 is beyond the two that exist, hence -1.
    ip.f[7] = ip.f[8] = 1;
    EXPECT_EQ(MachineCanMeetNonUserSpaceSwitchRequirement(c, c.all[0], &ip, 0), 1);
    EXPECT_EQ(MachineCanMeetNonUserSpaceSwitchRequirement(c, c.all[1], &ip, 0), 0);
    EXPECT_EQ(MachineCanMeetNonUserSpaceSwitchRequirement(c, c.all[0], &ip, 2), -1);
    EXPECT_EQ(MachineIsConnectedToFabric(c, c.all[2], 1), 0);
    EXPECT_EQ(MachineIsConnectedToFabric(c, c.all[0], 0), 1);
    EXPECT_EQ(MachineIsConnectedToFabric(c, c.all[0], -1), -1);
}

TEST_F(WqqAnalysisTest, SwitchRequirementSums) {
    _wqq_step* s = step();
    // Three requirements, one for each way of counting: user space on the striped name fl_all,
    // user space on the single name sxa0, and not-shared IP on the striped name sxas.
    s->adapterReqs = {adapterReq("fl_all", 1, 2), adapterReq("sxa0", 1, 3, 2), adapterReq("sxas", 0, 1, 2)};
    s->adapterReqs[0].level = 1;
    s->adapterReqs[1].level = 2;
    WqqReqSwAdapterInfo info;
    ASSERT_EQ(ComputeSwitchRequirements(c, s, info), 0);
    // The place is a base plus the level: 6 + 1 for striped shared windows and 3 + 2 for
    // not-shared ones that are not striped. IP requirements set marks and add no windows.
    EXPECT_EQ(info.f[7], 2);  // striped, shared, level 1
    EXPECT_EQ(info.f[5], 3);  // not striped, not shared, level 2
    EXPECT_EQ(info.f[14], 1);
    EXPECT_EQ(info.f[15], 1);
    EXPECT_EQ(info.f[12], 0);
    EXPECT_TRUE(StepHasStripedAdapterReq(info));
    WqqReqSwAdapter all, striped;
    // Despite the function's name, striped and other windows are added together here: 2 + 3 = 5 in
    // f[6]. The striped sum below leaves out the 3 of sxa0.
    ComputeNonStripedAdapterRequirements(info, all);
    EXPECT_EQ(all.f[1], 2);
    EXPECT_EQ(all.f[5], 3);
    EXPECT_EQ(all.f[6], 5);
    EXPECT_EQ(all.f[7], 1);
    EXPECT_EQ(all.f[8], 1);
    ComputeStripedAdapterRequirements(info, striped);
    EXPECT_EQ(striped.f[1], 2);
    EXPECT_EQ(striped.f[5], 0);
    EXPECT_EQ(striped.f[6], 2);
    EXPECT_EQ(striped.f[7], 1);
    // fl_all over IP only marks the striped IP requirement.
    s->adapterReqs = {adapterReq("fl_all", 0)};
    // The same `info` is filled a second time. The 2 in f[7] must be gone afterwards, so the
    // function starts from zero and does not add to what it finds.
    ComputeSwitchRequirements(c, s, info);
    EXPECT_EQ(info.f[14], 1);
    EXPECT_EQ(info.f[6] + info.f[7] + info.f[8], 0);
    EXPECT_TRUE(StepHas_sxa0_or_fl_single_Requirement(step()) == false);
    s->adapterReqs = {adapterReq("fl_single", 1)};
    EXPECT_TRUE(StepHas_sxa0_or_fl_single_Requirement(s));
}

TEST_F(WqqAnalysisTest, TooFewAdapterWindowsOnEveryFabric) {
    c.all[0].adapterObjs = {switchAdapter("sn0", 0, 4)};
    c.all[1].adapterObjs = {switchAdapter("sn0", 0, 4)};
    _wqq_step* s = step(0, "small", 2, 1);
    // A task needs five windows and each adapter has four, so no machine can serve even one task,
    // and the sum over the machines is 0 against 2. With four per task it is 1 + 1 = 2, which is
    // enough.
    s->adapterReqs = {adapterReq("sxa0", 1, 5)};
    EXPECT_EQ(analyse(s),
              (std::vector<std::string>{
                  "", kBanner, "", "SUMMARY", "",
                  "This Waveqor cluster does not have sufficient resources at the present time to run this job step.",
                  "", "ANALYSIS", "", "Basic Requirements :", "", "   Class : small",
                  "   Machine : (Arch == \"x86_64\")", "", "This job step has a minimum of 2 tasks.",
                  "The available adapter windows can support 0 tasks of this job step.",
                  "The available adapter windows of machines in the cluster are insufficient to meet the "
                  "requirement(s) of this job step."}));
    // Four windows a task on each: the step is placed on fabric 0.
    s->adapterReqs = {adapterReq("sxa0", 1, 4)};
    EXPECT_EQ(analyse(s), kSufficient);
}

const std::vector<std::string> kFailHead = {
    "",
    "",
    kBanner,
    "",
    "SUMMARY",
    "",
    "This Waveqor cluster does not have sufficient resources at the present time to run this job step.",
    "",
    "ANALYSIS",
    "",
    "Basic Requirements :",
    "",
    "   Class : small",
    "   Machine : (Arch == \"x86_64\")"};

std::vector<std::string> nodePart(int minimum) {
    return {"", "Requirements of Node Type 0 :", "", "   Minimum Instance(s) : " + std::to_string(minimum),
            "   Number of Initiator(s)/Task(s) : 1"};
}

TEST_F(WqqAnalysisTest, EachFabricIsTriedAndReported) {
    // node1 and node2 are on different fabrics and node3 on none. The step has to fit on one
    // fabric, so the two machines are not added up, and each fabric is reported with one machine
    // of the two needed.
    c.all[0].adapterObjs = {switchAdapter("sn0", 0, 4)};
    c.all[1].adapterObjs = {switchAdapter("sn1", 1, 4)};
    _wqq_step* s = step(0, "small", 2, 1);
    s->adapterReqs = {adapterReq("sxa0", 0)};
    std::vector<std::string> expected = joined(kFailHead, nodePart(2));
    for (int f = 0; f < 2; ++f)
        expected =
            joined(expected, {"", "Status of machines connected to switch fabric number " + std::to_string(f) + ":", "",
                              "The machine(s) available for assignment can not meet the requirements of Node "
                              "Type 0.",
                              "Minimum machine instance(s) required: 2; Number of machine(s) meeting "
                              "requirements: 1."});
    EXPECT_EQ(analyse(s), expected);
    // One machine a fabric suffices for a step of one instance; fabric 1
    // serves it when fabric 0's one machine cannot.
    c.all[0].state = "Down";
    _wqq_step* one = step(0, "small", 1, 1);
    one->adapterReqs = {adapterReq("sxa0", 0)};
    EXPECT_EQ(analyse(one), kSufficient);
}

TEST_F(WqqAnalysisTest, UserSpaceSingleFabricStepStopsAtFabricZero) {
    // Fabric 0 has no machine; fabric 1 could hold the step.
    c.all[0].adapterObjs = {switchAdapter("sn1", 1, 4)};
    c.all[1].adapterObjs = {switchAdapter("sn1", 1, 4)};
    _wqq_step* s = step();
    s->adapterReqs = {adapterReq("fl_single", 1)};
    // The report ends after the node's requirements, with no status of machines, since fabric 0
    // has none to list and fabric 1 is not tried.
    EXPECT_EQ(analyse(s), joined(kFailHead, nodePart(1)));
    // Over IP the step goes on to fabric 1.
    s->adapterReqs = {adapterReq("fl_single", 0)};
    EXPECT_EQ(analyse(s), kSufficient);
}

TEST_F(WqqAnalysisTest, StripedRequirementMustHoldOnEveryFabric) {
    for (int i = 0; i < 2; ++i)
        c.all[i].adapterObjs = {aggregate({switchAdapter("sn0", 0, 4), switchAdapter("sn1", 1, 4)})};
    _wqq_step* s = step(0, "small", 2, 1);
    s->adapterReqs = {adapterReq("sxas", 1)};
    EXPECT_EQ(analyse(s), kSufficient);

    // No window left on the second machine's fabric 1.
    c.all[1].adapterObjs[0].members[1].availableWindows = 0;
    EXPECT_EQ(analyse(s),
              joined(joined(kFailHead, nodePart(2)),
                     {"",
                      "Job step has \"striped\" switch adapter requirements. However, machines connected to switch "
                      "fabric number 1 can not meet these requirements.",
                      "", "Status of machines connected to switch fabric number 1:", "",
                      "The following machine is unable to meet the requirements of Node Type 0.", "",
                      "   node2 : Can not meet the user space switch adapter requirement(s) using fabric number 1 for "
                      "Node type 0. Insufficient adapter windows.",
                      "", "The machine(s) available for assignment can not meet the requirements of Node Type 0.",
                      "Minimum machine instance(s) required: 2; Number of machine(s) meeting requirements: 1."}));

    // A fabric the cluster is wired to that no analysed machine reaches.
    c.all[1].adapterObjs[0].members[1].availableWindows = 4;
    c.all[2].adapterObjs = {aggregate({switchAdapter("sn2", 2, 4, 0)})};
    EXPECT_EQ(analyse(s), (std::vector<std::string>{"", kBanner, "",
                                                    "Job step has \"striped\" switch adapter requirements. However, "
                                                    "the machines in the Waveqor cluster are not connected to switch "
                                                    "fabric number 2."}));
}

TEST_F(WqqAnalysisTest, BasicPassAndBlockingNameDiskAndImageSize) {
    c.all[1].disk = 10;
    c.all[2].virtualMemory = 10;
    for (int i = 0; i < 2; ++i) c.all[i].virtualMemory = 1000;
    c.all[0].disk = c.all[2].disk = 100;
    // Three instances make the step fail on node2's disk, 10 KB against 50, and on node3's paging
    // space, 10 KB against 20. node1 meets both.
    _wqq_step* s = step(0, "small", 3, 1);
    s->execSize = 50;
    s->imageSize = 20;
    analyse(s);
    {
        // The inner scope ends the use of these lines before the next analysis fills the same
        // shared object again.
        const WqqAnalysisLines& L = wqq_analysis_lines();
        ASSERT_EQ(L.basicFail.size(), 2u);
        EXPECT_EQ(std::string(L.basicFail[0].c_str()),
                  "node2 : The free disk space of Waveqor \"execute\" directory (= 10 KB) is less than the size of the "
                  "executable of this job step (= 50 KB).\n");
        EXPECT_EQ(std::string(L.basicFail[1].c_str()),
                  "node3 : This machine can not meet the \"image_size\" requirement (20 KB) of this job step.\n");
    }
    _wqq_step* b = step(0, "small", 3, 1);
    b->execSize = 50;
    b->imageSize = 20;
    b->blocking = "UNLIMITED";
    // Starters are unlimited, so node1 can take the 2 tasks its class allows. The step has 3, is
    // not placed, and the two others keep their reasons: 17 for the disk and 18 for the image
    // size.
    for (WqqMachInfo& m : c.all) m.maxStarters = -1;
    analyse(b);
    const WqqAnalysisLines& L = wqq_analysis_lines();
    ASSERT_EQ(L.noTask.size(), 2u);
    EXPECT_EQ(wqq_blocking_records()[1].reason, 17);
    EXPECT_EQ(wqq_blocking_records()[2].reason, 18);
    EXPECT_EQ(std::string(L.noTask[1].c_str()),
              "node3 : This machine can not meet the \"image_size\" requirement (20 KB) of this job step.\n");
}

TEST_F(WqqAnalysisTest, OlderAdapterMemoryCountSizesWindowsByTheStepsTasks) {
    WqqAdapterInfo member = switchAdapter("sn0", 0, 4);
    member.memory = 1000000;
    member.windowMemoryLow = 1000;
    member.windowMemoryHigh = 100000;
    member.totalMemory = 200000;
    member.memoryPerInstance = 500;
    c.all[0].adapterObjs = {aggregate({member})};
    // This fills fabricAdapters and the mark for aggregate adapters, and the memory count reads
    // both. It must follow the change of adapterObjs.
    c.buildAdapterPicture();
    _wqq_step* s = step(0, "small", 2, 1);
    s->nodes[0].tasks.emplace_back();
    s->nodes[0].tasks[0].instanceCount = 2;
    _wqq_task master;
    master.kind = 1;
    master.instanceCount = 1;
    s->nodes[0].tasks.push_back(master);
    // Two nodes with two task instances each make 4. The task of kind 1 is not counted, or the sum
    // would be 6 and the window sizes below would differ.
    EXPECT_EQ(ComputeMaxTasks(s), 4);
    // A window of level 1 takes min(max(1000, min(200000 / 4, 100000)),
    // max(500 * 4, 1000)) = 2000; one of the other level the lower bound.
    WqqReqSwAdapter req;
    req.f[1] = 2;
    req.f[6] = 2;
    // Two windows of 2000 make 4000 a task, so 1000000 serves 250 tasks. The extra window below
    // has the lower bound of 1000, which gives 5000 a task and 200 tasks.
    EXPECT_EQ(TaskCountUserSpaceMemoryLegacy(c, c.all[0], &req, s, 0), 1000000 / 4000);
    req.f[0] = 1;
    EXPECT_EQ(TaskCountUserSpaceMemoryLegacy(c, c.all[0], &req, s, 0), 1000000 / 5000);
    // Not-shared windows leave out an adapter with windows in use.
    c.all[0].fabricAdapters[0][0].available = 3;
    req.f[4] = 1;
    EXPECT_EQ(TaskCountUserSpaceMemoryLegacy(c, c.all[0], &req, s, 0), 0);
    EXPECT_EQ(TaskCountUserSpaceMemoryLegacy(c, c.all[0], nullptr, s, 0), INT_MAX);
    EXPECT_EQ(TaskCountUserSpaceMemoryLegacy(c, c.all[1], &req, s, 0), 0);
    // The memory count applies to clusters with aggregate adapters. When the mark is off it limits
    // nothing, even with the same adapter and requirement.
    c.hasAggregateAdapter = false;
    EXPECT_EQ(TaskCountUserSpaceMemoryLegacy(c, c.all[0], &req, s, 0), INT_MAX);
}

TEST_F(WqqAnalysisTest, AdapterRecordsBecomeSwitchMultilinkOrPlainAdapters) {
    struct Row {
        const char* network;
        int kind;
        int fabric;
        bool multilink;
    };
    // The network type decides alone, as the adapter name is en0 in each row. "Switch" and
    // "switch" are the same; other types get kind 66 and fabric -1, which stands for no fabric.
    for (const Row& r : {Row{"switch", 67, 0, false}, Row{"Switch", 67, 0, false}, Row{"multilink", 66, -1, true},
                         Row{"ethernet", 66, -1, false}}) {
        SCOPED_TRACE(r.network);
        WqAdapter a;
        a.setAdapterName("en0");
        a.setNetworkType(r.network);
        a.setWindows(4);
        WqqAdapterInfo info = WqqAdapterFromRecord(a);
        EXPECT_EQ(info.kind, r.kind);
        EXPECT_EQ(info.fabric, r.fabric);
        EXPECT_EQ(!info.multilink.empty(), r.multilink);
        // The record has four windows in each row. They are carried over for a switch adapter and
        // dropped for the rest, so a plain adapter can never seem to offer windows.
        EXPECT_EQ(info.totalWindows, r.kind == 67 ? 4 : 0);
        EXPECT_EQ(info.linksUp, r.kind == 67 ? std::vector<int>{1} : std::vector<int>{});
    }
}

TEST_F(WqqAnalysisTest, FailureReportTitlesByFabric) {
    c.all[0].adapterObjs = {switchAdapter("sn0", 0, 4)};
    c.all[1].adapterObjs = {switchAdapter("sn1", 1, 4)};
    // Without an adapter requirement one title covers every machine.
    _wqq_step* plain = step(0, "small", 4, 1);
    EXPECT_EQ(analyse(plain),
              joined(joined(kFailHead, nodePart(4)),
                     {"", "Status of machines in the Waveqor cluster:", "",
                      "The machine(s) available for assignment can not meet the requirements of Node Type 0.",
                      "Minimum machine instance(s) required: 4; Number of machine(s) meeting requirements: 3."}));
    // Blocks of 4 on machines of 3 initiators, fabric by fabric.
    for (WqqMachInfo& m : c.all) {
        m.maxStarters = -1;
        // Three initiators are fewer than a block of 4, so no machine can take a block, while each
        // could take 3 single tasks.
        m.runClasses[0].configured = 3;
    }
    _wqq_step* b = step(0, "small", 8, 1);
    b->blocking = "4";
    b->adapterReqs = {adapterReq("sxa0", 0)};
    std::vector<std::string> expected = joined(kFailHead, {"   Blocking : 4", "   Total Tasks : 8"});
    // node1 is on fabric 0 and node2 on fabric 1, hence the name from f + 1. node3 has the same
    // initiators but no adapter, so it appears under neither fabric.
    for (int f = 0; f < 2; ++f) {
        const std::string n = std::to_string(f);
        expected = joined(
            expected, {"", "Status of machines connected to switch fabric number " + n + ":", "",
                       "No machine connected to switch fabric " + n + " can run a block of 4 task(s) of this job step.",
                       "", "The following machine(s) can run some tasks of this job step:", "",
                       "   node" + std::to_string(f + 1) + " : Number of tasks = 4*0 + 3"});
    }
    EXPECT_EQ(analyse(b), expected);
}

}  // namespace
