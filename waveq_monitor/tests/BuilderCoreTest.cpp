// The job builder's core without X: a file restored and written again
// parses to the same job, field by field through the library's records;
// the writer's lines, the expressions, the setters' checks, the task
// geometry check, and a malformed file refused with its file and line.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Builder.h"
#include "jcf/JobCommandFile.h"
#include "model/Context.h"
#include "model/Element.h"
#include "records/Credential.h"
#include "records/Job.h"

namespace {

using namespace xwq;
namespace fs = std::filesystem;

// A path that cannot be opened gives an empty string, the same as an empty file, because the
// iterator over a failed stream starts at its end.
std::string readFile(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Owns a fresh directory under /tmp for one test; the destructor removes it with everything in it,
// so a path from file() or path() is good only while the object lives.
class Dir {
public:
    Dir() {
        // mkdtemp replaces the six X in place, so the template has to be a writable array and not
        // a pointer to a literal.
        char t[] = "/tmp/bldtestXXXXXX";
        path_ = ::mkdtemp(t);
    }
    ~Dir() {
        // The error_code overload reports failure through ec instead of throwing, since an
        // exception leaving a destructor would end the whole test run.
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    std::string file(const std::string& name, const std::string& text) const {
        const std::string p = path_ + "/" + name;
        // The stream is a temporary: it is flushed and closed at the end of this statement, so the
        // text is on disk before the path is handed out.
        std::ofstream(p) << text;
        return p;
    }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// The messages the core says, as one text.
class Collect : public BuilderUi {
public:
    // Messages are appended as formatted, with nothing put between them. The tests search this
    // text for fragments, so it grows over the life of the object and is not cleared between
    // calls.
    void say(const Message& m) override { text += fillFormat(m.format, m.args); }
    // Error and information dialogs go to the same string as "form: text", so a test can check
    // which form a dialog names but not which of the two kinds it was.
    void errorDialog(const std::string& form, const std::string& t) override { dialogs += form + ": " + t + "\n"; }
    void infoDialog(const std::string& form, const std::string& t) override { dialogs += form + ": " + t + "\n"; }
    std::string text, dialogs;
};

// The common starting point: a BACKFILL scheduler and two clusters, "east" being the local one.
// Tests needing another setup change a copy, for instance the scheduler type, the local cluster
// name or the catalogue, before making their Builder.
BuilderConfig config() {
    BuilderConfig c;
    c.schedulerType = "BACKFILL";
    c.localClusterName = "east";
    c.clusterNames = {"east", "west"};
    c.resourceNames = {"ConsumableCpus", "ConsumableMemory", "ConsumableVirtualMemory", "licenses"};
    c.networks = {"sn_single", "sn_all", "ethernet", "sxa0"};
    c.hostName = "sub.example.com";
    c.userName = "alice";
    return c;
}

// ---- the job a text parses to, field by field

// Every field of a record, nested records by their field path.
void fieldsOf(Context& c, const std::string& prefix, std::map<std::string, std::string>& out) {
    // A record without a field table adds nothing to the map, not even its own name.
    const FieldTable* t = c.fields();
    if (!t) return;
    t->for_each([&](const FieldTable::Field& f) {
        Element* e = f.fetch(c);
        const std::string name = prefix + f.name;
        if (!e) {
            out[name] = "<none>";
            return;
        }
        if (e->type() == WQ_TYPE_CONTEXT) {
            fieldsOf(static_cast<Context&>(*e), name + ".", out);
        } else if (auto* a = dynamic_cast<ArrayElement*>(e); a && a->member_type() == WQ_TYPE_CONTEXT) {
            // The size gets a key of its own, so lists of different length differ even where a
            // member adds no fields. Members follow by index: the second record of a list "x"
            // under "job." has keys starting with "job.x[1].".
            out[name + ".size"] = std::to_string(a->size());
            for (int i = 0; i < a->size(); ++i)
                if (auto* r = dynamic_cast<Context*>(a->at(i)))
                    fieldsOf(*r, name + "[" + std::to_string(i) + "].", out);
        } else {
            // Everything else, arrays of plain values included, is compared as the text the
            // element gives of itself.
            String s;
            e->to_string(s);
            out[name] = s.c_str();
        }
        // Reached for every element that was fetched, after its text or its nested fields have
        // been copied into the map; the element must not be used past this point.
        e->deallocate();
    });
}

// A requirement's terms: the same conjunction in another order or with
// other blanks is the same requirement.
std::string terms(std::string text) {
    std::vector<std::string> parts;
    // Start of the current term; depth below counts open parentheses and braces, so only an "&&"
    // outside all of them separates terms.
    size_t at = 0;
    int depth = 0;
    // The loop runs one step past the last character on purpose: that extra step closes the final
    // term, which has no "&&" after it.
    for (size_t i = 0; i <= text.size(); ++i) {
        if (i < text.size() && (text[i] == '(' || text[i] == '{')) ++depth;
        if (i < text.size() && (text[i] == ')' || text[i] == '}')) --depth;
        if (i == text.size() || (depth == 0 && text.compare(i, 2, "&&") == 0)) {
            std::string p;
            // Blanks and parentheses are dropped, braces and quotes stay. "(B == 2) && (A == 1)"
            // gives the parts "B==2" and "A==1".
            for (char c : text.substr(at, i - at))
                if (c != ' ' && c != '(' && c != ')') p += c;
            parts.push_back(p);
            at = i + 2;
        }
    }
    // Sorting removes the order of the terms, so the example above ends as "A==1&&B==2&&". An
    // empty text has one empty part and becomes "&&".
    std::sort(parts.begin(), parts.end());
    std::string out;
    for (const std::string& p : parts) out += p + "&&";
    return out;
}

// What one parse yields, as plain strings: errors is filled only when ok is false, fields only
// when it is true.
struct Parsed {
    bool ok = false;
    std::string errors;
    std::map<std::string, std::string> fields;
};

// Runs the library's parser under fixed surroundings. Owner, hosts, job number, directory,
// environment and time are the same on each call, so two results can differ only through the text
// that was parsed.
Parsed parse(const std::string& text) {
    // The list ends with a null pointer, in the manner of environ, as no count is passed along
    // with it.
    static const char* const env[] = {"HOME=/home/alice", "PATH=/bin:/usr/bin", nullptr};
    // The options hold a pointer to this local, so it has to stay in scope for the whole parse;
    // the job is released before the function returns.
    Credential owner("alice", 1001, "staff", 50);
    JcfOptions o;
    o.owner = &owner;
    o.submitHost = "sub.example.com";
    o.scheddHost = "sched.example.com";
    o.jobNumber = 7;
    o.submitCwd = "/tmp";
    o.environment = env;
    o.now = 1167562800;
    o.checkFiles = false;
    o.umask = 022;
    Job* job = nullptr;
    JcfErrors errors;
    JcfInfo info;
    Parsed p;
    // The same name for both texts: a step without an executable runs the
    // file itself, whose name is then the same.
    if (jcf_parse_text(text, "job.cmd", o, &job, errors, &info) != 0) {
        p.errors = jcf_errors_text(errors).c_str();
        return p;
    }
    p.ok = true;
    // The job is flattened into strings here and its reference given up on the next line, so
    // nothing in the result points into the job.
    fieldsOf(*job, "job.", p.fields);
    job->rel_ref("test");
    // Requirements and preferences are brought to the normal form of terms(), because the builder
    // may write the same condition with other blanks or in another order. The key is lowered only
    // for the search, so any spelling of the field name matches, and the stored key keeps its
    // case.
    for (auto& [k, v] : p.fields) {
        std::string lk = k;
        std::transform(lk.begin(), lk.end(), lk.begin(), ::tolower);
        if (lk.find("requirements") != std::string::npos || lk.find("preferences") != std::string::npos) v = terms(v);
    }
    // The parser reports some things in JcfInfo beside the job record, such as cluster files and
    // the script. They get keys with the step's and the entry's index, for example
    // "info.step0.in1", so a lost second file appears as a missing key.
    for (size_t i = 0; i < info.steps.size(); ++i) {
        const JcfStepInfo& s = info.steps[i];
        const std::string pre = "info.step" + std::to_string(i) + ".";
        for (int j = 0; j < s.clusterInputFiles.size(); ++j)
            p.fields[pre + "in" + std::to_string(j)] = s.clusterInputFiles[j].c_str();
        for (int j = 0; j < s.clusterOutputFiles.size(); ++j)
            p.fields[pre + "out" + std::to_string(j)] = s.clusterOutputFiles[j].c_str();
        p.fields[pre + "envCopy"] = s.envCopy.c_str();
        p.fields[pre + "number"] = std::to_string(s.number);
        for (int j = 0; j < s.mcmAffinityOptions.size(); ++j)
            p.fields[pre + "mcm" + std::to_string(j)] = s.mcmAffinityOptions[j].c_str();
    }
    for (int j = 0; j < info.clusterList.size(); ++j)
        p.fields["info.cluster" + std::to_string(j)] = info.clusterList[j].c_str();
    p.fields["info.script"] = info.script.c_str();
    return p;
}

// The script part as the builder keeps it: lines neither empty nor comments.
std::string scriptOf(const std::string& script) {
    // A script "#!/bin/sh", an empty line and "echo done" comes out as "echo done" alone. The last
    // line gets a newline even if the input had none, so a missing final newline is no difference.
    std::string out;
    std::istringstream in(script);
    for (std::string l; std::getline(in, l);)
        if (!l.empty() && l[0] != '#') out += l + "\n";
    return out;
}

// The core check of the round trip: parse the text, restore it into a Builder, write it out, parse
// the result and compare both field maps. A failed ASSERT leaves only this function, so a caller's
// loop goes on with the next file, and the trace names the one that failed.
void expectRoundTrip(const std::string& name, const std::string& text) {
    SCOPED_TRACE(name);
    const Parsed before = parse(text);
    ASSERT_TRUE(before.ok) << before.errors;
    Dir d;
    const std::string path = d.file("in.cmd", text);
    Collect said;
    Builder b(config(), &said);
    ASSERT_TRUE(b.restore(path)) << said.text;
    const std::string written = b.jobText();
    const Parsed after = parse(written);
    ASSERT_TRUE(after.ok) << after.errors << "\n" << written;
    // Guards against a comparison that passes because the parse produced next to nothing to
    // compare.
    ASSERT_GT(before.fields.size(), 20u);
    for (const auto& [k, v] : before.fields) {
        auto it = after.fields.find(k);
        ASSERT_NE(it, after.fields.end()) << k << " is missing after the round trip\n" << written;
        // The script is compared through scriptOf, because the builder does not keep its empty
        // lines and comments and an exact comparison would fail on them.
        if (k == "info.script") {
            EXPECT_EQ(scriptOf(v), scriptOf(it->second)) << written;
            continue;
        }
        EXPECT_EQ(v, it->second) << "field " << k << " differs; the builder wrote:\n" << written;
    }
    // The loop above finds keys that were lost or changed; it cannot see keys that exist only
    // afterwards. With all the old keys found, equal sizes rule those out.
    EXPECT_EQ(before.fields.size(), after.fields.size());
}

TEST(BuilderRoundTrip, EverySampleFileParsesToTheSameJob) {
    int n = 0;
    for (const char* dir : {WQ_SAMPLES_DIR, WQ_JCF_FIXTURES}) {
        for (const auto& entry : fs::directory_iterator(dir)) {
            if (entry.path().extension() != ".cmd") continue;
            const std::string text = readFile(entry.path().string());
            // Every sample is a job on its own; a parser fixture that is
            // refused on purpose, or needs the configuration's classes, is
            // not.
            const Parsed p = parse(text);
            // The conversion to std::string makes this a comparison of contents; two char pointers
            // would be compared by address.
            if (std::string(dir) == WQ_SAMPLES_DIR) {
                ASSERT_TRUE(p.ok) << entry.path() << ": " << p.errors;
            }
            if (!p.ok) continue;
            expectRoundTrip(entry.path().string(), text);
            ++n;
        }
    }
    // Without a lower bound the test would pass on an empty directory, or if almost every fixture
    // were refused by the parser.
    EXPECT_GE(n, 10);
}

TEST(BuilderRoundTrip, FurtherJobsParseToTheSameJob) {
    // One entry for each group of keywords; the first member is the name shown on failure. In the
    // first entry the step "third" has no executable and so runs the command file itself, the case
    // for which parse() uses one file name for both texts.
    const std::vector<std::pair<const char*, std::string>> table = {
        {"steps and dependencies",
         "#!/bin/sh\n# @ job_name = chain\n# @ step_name = first\n# @ executable = /bin/true\n"
         "# @ notification = never\n# @ checkpoint = interval\n# @ restart = no\n# @ queue\n"
         "# @ step_name = second\n# @ dependency = (first == 0)\n# @ executable = /bin/false\n"
         "# @ arguments = -x 1\n# @ queue\n"
         "# @ step_name = third\n# @ dependency = (first == 0) && (second != CC_NOTRUN)\n"
         "# @ notification = error\n# @ hold = user\n# @ user_priority = 70\n# @ queue\necho done\n"},
        {"requirements and preferences",
         "# @ executable = /bin/date\n"
         "# @ requirements = (Memory >= 64) && (Arch == \"x86_64\") && (OpSys == \"Linux\")\n"
         "# @ preferences = (Disk >= 100) && (Machine == {\"n1\" \"n2\"} )\n# @ queue\n"},
        {"a requirement kept whole",
         "# @ executable = /bin/date\n"
         "# @ requirements = (Memory > 64) || (Machine == \"n1\")\n# @ queue\n"},
        {"limits",
         "# @ executable = /bin/date\n# @ cpu_limit = 1:00,30\n# @ data_limit = 2gb,1gb\n"
         "# @ core_limit = 0\n# @ file_limit = 100mb\n# @ stack_limit = unlimited\n# @ rss_limit = 512mb\n"
         "# @ job_cpu_limit = 2:00:00\n# @ wall_clock_limit = 3:00:00,2:30:00\n# @ queue\n"},
        {"parallel by nodes and tasks per node",
         "# @ job_type = parallel\n# @ executable = /bin/hostname\n# @ node = 2,4\n# @ tasks_per_node = 2\n"
         "# @ network.MPI = sn_single,not_shared,US,low\n# @ node_usage = not_shared\n# @ queue\n"},
        {"parallel by total tasks",
         "# @ job_type = parallel\n# @ executable = /bin/hostname\n# @ node = 2\n# @ total_tasks = 8\n"
         "# @ network.XCPI = sn_all,shared,IP\n# @ queue\n"},
        {"parallel by blocking",
         "# @ job_type = parallel\n# @ executable = /bin/hostname\n# @ blocking = 4\n"
         "# @ total_tasks = 8\n# @ queue\n"},
        {"parallel geometry",
         "# @ job_type = parallel\n# @ executable = /bin/hostname\n"
         "# @ task_geometry = {(0,2) (1,3) (4)}\n"
         "# @ network.MPI_XCPI = sn_single,shared,US,average,instances=2\n# @ queue\n"},
        {"cluster files",
         "# @ cluster_list = east west\n# @ executable = /bin/cat\n"
         "# @ cluster_input_file = /home/a/in1,/remote/in1\n# @ cluster_input_file = /home/a/in2,/remote/in2\n"
         "# @ cluster_output_file = /home/a/out,/remote/out\n# @ queue\n"},
        {"resources, environment and the rest",
         "# @ executable = /bin/env\n# @ resources = ConsumableCpus(2) ConsumableMemory(512 mb)\n"
         "# @ environment = COPY_ALL; !SECRET; ONE=1\n# @ env_copy = master\n# @ class = small\n"
         "# @ group = staff\n# @ account_no = 42\n# @ comment = a comment\n# @ shell = /bin/ksh\n"
         "# @ input = /dev/null\n# @ output = out.$(jobid)\n# @ error = err.$(jobid)\n"
         "# @ notify_user = bob@example.com\n# @ startdate = 01/15/2030 10:00\n# @ image_size = 2048\n"
         "# @ large_page = M\n# @ bulkxfer = yes\n# @ rset = rset_mcm_affinity\n"
         "# @ mcm_affinity_options = mcm_mem_pref mcm_flp_none mcm_accumulate\n# @ number = 3\n# @ queue\n"},
        {"a date alone", "# @ executable = /bin/date\n# @ startdate = 01/15/2030\n# @ queue\n"},
        {"checkpointing",
         "# @ executable = /bin/sleep\n# @ checkpoint = yes\n# @ ckpt_file = ck.$(jobid)\n"
         "# @ ckpt_dir = /tmp/ckpt\n# @ ckpt_time_limit = 10:00\n"
         "# @ restart_on_same_nodes = yes\n# @ queue\n"},
    };
    for (const auto& [name, text] : table) expectRoundTrip(name, text);
}

// ---- the writer

TEST(BuilderWriter, ASerialStepAtItsDefaults) {
    // The whole text is compared, so an extra keyword or a missing blank line fails. The
    // checkpoint line appears although no checkpoint was set, and the file ends in two empty lines
    // when there is no script.
    Builder b(config());
    b.setJobType(0);
    b.setExecutable("a.out");
    b.setNotification(1);
    EXPECT_EQ(b.jobText(),
              "#!/bin/ksh\n# @ job_type = serial\n# @ executable = a.out\n# @ notification = complete\n"
              "# @ checkpoint = no\n# @ queue\n\n\n");
}

TEST(BuilderWriter, LinesOfOneStep) {
    // set prepares a fresh builder, line is a fragment to look for in the text it writes, and
    // present tells whether that fragment must be there or must not.
    struct Case {
        const char* what;
        std::function<void(Builder&)> set;
        const char* line;
        bool present;
    };
    const std::vector<Case> cases = {
        {"date alone", [](Builder& b) { b.setStartDate("12/31/2006"); }, "# @ startdate = 12/31/2006\n", true},
        {"time alone", [](Builder& b) { b.setStartTime("10:00"); }, "# @ startdate = 10:00\n", true},
        {"nodes",
         [](Builder& b) {
             b.setJobType(1);
             b.setNodeModel(1);
             b.setMinNode("2");
             b.setMaxNode("4");
         },
         "# @ node = 2,4\n", true},
        {"no minimum",
         [](Builder& b) {
             b.setJobType(1);
             b.setNodeModel(1);
             b.setMaxNode("4");
         },
         "# @ node = ,4\n", true},
        {"model 2 writes the minimum only",
         [](Builder& b) {
             // The maximum is set here as well, yet under model 2 the line carries only "2"; the
             // same two values under model 1 give "2,4".
             b.setJobType(1);
             b.setNodeModel(2);
             b.setMinNode("2");
             b.setMaxNode("4");
         },
         "# @ node = 2\n", true},
        {"MPI with a level",
         [](Builder& b) {
             // The fields of a network line go by position: type, sharing, mode, level, instances.
             // Sharing was not set and stays empty between two commas; mode 1 is written as US and
             // class 0 as low.
             b.setJobType(1);
             b.setNet("MPI");
             b.setMpiNetType("fl_single");
             b.setNetMode1(1);
             b.setNetSClass1(0);
         },
         "# @ network.MPI = fl_single,,US,low\n", true},
        {"MPI with instances and IP",
         [](Builder& b) {
             // Mode 0 is written as IP. No level is set, so its place stays empty and the
             // instances still come fifth; dropping the empty field would move them into the
             // level's position.
             b.setJobType(1);
             b.setNet("MPI");
             b.setMpiNetType("fl_single");
             b.setNetMode1(0);
             b.setMpiInstances("max");
         },
         "# @ network.MPI = fl_single,,IP,,instances=max\n", true},
        {"XCPI under shared windows",
         [](Builder& b) {
             // The XCPI type is set, but with the shared setting on no XCPI line may appear. The
             // fragment has no "# @ " in front, so the keyword is caught wherever it stands.
             b.setJobType(1);
             b.setNet("XCPI");
             b.setXcpiNetType("sn_all");
             b.setNetMpiXcpi(1);
         },
         "network.XCPI", false},
        {"pvm3 writes no checkpoint",
         [](Builder& b) {
             b.setJobType(2);
             b.setCheckpoint(1);
             b.setCkptFile("/tmp/ck");
         },
         "checkpoint", false},
        {"priority 0 is written", [](Builder& b) { b.setPriority("0"); }, "# @ user_priority = 0\n", true},
    };
    for (const Case& c : cases) {
        // A new builder for each case keeps one case's settings out of the next one's text.
        Builder b(config());
        c.set(b);
        const std::string text = b.jobText();
        EXPECT_EQ(text.find(c.line) != std::string::npos, c.present) << c.what << ":\n" << text;
    }
    // Under the default scheduler no tasks_per_node and no network.
    BuilderConfig def = config();
    def.schedulerType = "WQ_DEFAULT";
    Builder b(def);
    b.setJobType(1);
    b.setNodeModel(1);
    b.setMinNode("2");
    b.setTasksPerNode("2");
    b.setNet("MPI");
    b.setMpiNetType("sn_single");
    const std::string t = b.jobText();
    // The node line is still written, which shows that the step is treated as parallel and that
    // the two absences below come from the scheduler type.
    EXPECT_NE(t.find("# @ node = 2\n"), std::string::npos);
    EXPECT_EQ(t.find("tasks_per_node"), std::string::npos);
    EXPECT_EQ(t.find("network"), std::string::npos);
}

TEST(BuilderWriter, TwoStepsTheJobNameOnceAndTheScriptAfter) {
    Builder b(config());
    b.setJobName("two");
    b.setExecutable("/bin/true");
    // The added step becomes the current one, so the setExecutable that follows changes the second
    // step and leaves "/bin/true" in the first.
    b.addStep();
    b.setExecutable("/bin/false");
    // The script is held by the first step, whichever step is current, though it is written after
    // the last queue line.
    b.first().scriptLines = {"echo one\n"};
    const std::string t = b.jobText();
    // The first newline ends the shell line, so the job name has to be the very next line. The
    // check after it compares the first and the last occurrence, which are equal only if there is
    // just one.
    EXPECT_EQ(t.find("# @ job_name = two\n"), t.find("\n") + 1);
    EXPECT_EQ(t.rfind("job_name"), t.find("job_name"));
    size_t q1 = t.find("# @ queue\n\n"), q2 = t.find("# @ queue\n\n", q1 + 1);
    ASSERT_NE(q2, std::string::npos);
    EXPECT_LT(t.find("/bin/false"), q2);
    // The tail is ten characters: a newline, the eight of "echo one", and a newline. Nothing may
    // follow the script.
    EXPECT_EQ(t.substr(t.size() - 10), "\necho one\n");
}

TEST(BuilderWriter, SaveIsWholeOrNothingAndCheckpointFilesAreExecutable) {
    Dir d;
    Collect said;
    Builder b(config(), &said);
    b.setExecutable("/bin/sleep");
    // Checkpointing is switched on because the mode checked below is that of a file with a
    // checkpoint.
    b.setCheckpoint(2);
    const std::string path = d.path() + "/job.cmd";
    ::umask(022);
    ASSERT_TRUE(b.saveJob(path, false));
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // Execute permission for all, less the umask: 0777 without 022 is 0755. The umask is set just
    // before the save because the expected value depends on it.
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    EXPECT_EQ(readFile(path), b.jobText());
    EXPECT_NE(said.text.find("File " + path + " was written."), std::string::npos);
    // Nothing but the file is left in the directory.
    EXPECT_EQ(std::distance(fs::directory_iterator(d.path()), fs::directory_iterator()), 1);

    // A file that cannot be written leaves the old one as it was.
    b.setExecutable("/bin/other");
    // Without write permission on the directory no new file can be made in it. The permission is
    // given back further down, as the Dir destructor could not remove the contents otherwise.
    ASSERT_EQ(::chmod(d.path().c_str(), 0500), 0);
    if (::access(d.path().c_str(), W_OK) != 0) {  // root writes anyway
        std::string why;
        EXPECT_FALSE(b.saveJob(path, false, &why));
        EXPECT_NE(said.dialogs.find("7846-101 Open failed for file " + path), std::string::npos);
        // The builder already holds "/bin/other", so finding it in the file would mean that the
        // refused save had touched the old contents.
        EXPECT_EQ(readFile(path).find("/bin/other"), std::string::npos);
    }
    ::chmod(d.path().c_str(), 0700);
    // A directory that does not exist: refused, nothing made.
    EXPECT_FALSE(b.saveJob(d.path() + "/no/such/job.cmd", false));
    EXPECT_NE(said.dialogs.find("7846-101"), std::string::npos);
}

// ---- expressions

TEST(BuilderExpressions, TermsOfTheAttributeFields) {
    BuilderStep s;
    // The operator and the quoting depend on the attribute: the architecture is a quoted name
    // compared with ==, memory a bare number compared with >=.
    s.req[kArch] = "x86";
    s.req[kMemory] = "512";
    // Requirements are joined with two blanks after "&&" and preferences, just below, with one.
    // The comparison is exact, so both spacings are fixed by this test.
    EXPECT_EQ(requirementText(s), "(Arch == \"x86\") &&  (Memory >= 512)");
    s.prf = s.req;
    EXPECT_EQ(preferenceText(s), "(Arch == \"x86\") && (Memory >= 512)");
    // Several words give one equality per word for Arch but a single braced set for Machine; Pool,
    // below, gives equalities with unquoted numbers.
    EXPECT_EQ(stringToSet("a b", "Arch"), "(Arch == \"a\") && (Arch == \"b\")");
    EXPECT_EQ(stringToSet("a b", "Machine"), "(Machine == {\"a\" \"b\"} )");
    EXPECT_EQ(stringToReqPref("1 2", "Pool"), "(Pool == 1) && (Pool == 2)");
    BuilderStep t;
    t.reqText = "x";
    // Free-form text is put in parentheses with a blank in front, while a step with neither fields
    // nor free text gives an empty string and not an empty pair of parentheses.
    EXPECT_EQ(requirementText(t), " (x)");
    EXPECT_EQ(requirementText(BuilderStep()), "");
    EXPECT_EQ(stripSet("{\"a\" \"b\"}"), "a b ");
}

TEST(BuilderExpressions, ReadBackIntoTheFieldsOrKeptWhole) {
    // Each requirement must end up either in its attribute's field or, unchanged, in the free-form
    // text. Repeated Arch terms, a term joined by "||" and an attribute without a field take the
    // second way, so that no condition is lost. Field values keep trailing blanks, as in "x86 ".
    struct Case {
        const char* requirement;
        int attr;           // -1: kept whole
        const char* value;  // the field's value, or the free-form text
    };
    const std::vector<Case> cases = {
        {"(Machine == {\"a\" \"b\"} )", kMachine, "a b  "},
        {"(Arch == \"x86\") && (Memory >= 512)", kArch, "x86 "},
        {"(WQ_Version >= \"3\")", -1, "(WQ_Version >= \"3\")"},
        {"(Arch == \"a\") && (Arch == \"b\")", -1, "(Arch == \"a\") && (Arch == \"b\")"},
        {"(Memory > 5) || (Disk >= 4)", -1, "(Memory > 5) || (Disk >= 4)"},
    };
    for (const Case& c : cases) {
        Dir d;
        const std::string p = d.file(
            "r.cmd", std::string("# @ executable = /bin/true\n# @ requirements = ") + c.requirement + "\n# @ queue\n");
        Builder b(config());
        ASSERT_TRUE(b.restore(p)) << c.requirement;
        if (c.attr < 0)
            EXPECT_EQ(b.step().reqText, c.value) << c.requirement;
        else
            EXPECT_EQ(b.step().req[c.attr], c.value) << c.requirement;
    }
}

// ---- setters

TEST(BuilderSetters, ChecksAndMessages) {
    Collect said;
    Builder b(config(), &said);
    b.setExecutable("x");
    // Empty input means different things to different setters: it clears the executable here, but
    // leaves the image size at "10" below.
    b.setExecutable("");
    EXPECT_EQ(b.step().executable, "");
    b.setImageSize("10");
    b.setImageSize("");
    EXPECT_EQ(b.step().imageSize, "10");
    // Zero is a real priority and must not be mistaken for "not set", which is -1 in a new step.
    b.setPriority("0");
    EXPECT_EQ(b.step().userPriority, 0);
    b.setPriority("5");
    // Input that is no number is refused with two messages, the second naming the value that stays
    // in force, 5. A number above the range is not refused but cut: 150 becomes 100.
    b.setPriority("abc");
    EXPECT_NE(said.text.find("7846-067 User priority, abc, is not valid."), std::string::npos);
    EXPECT_NE(said.text.find("7846-068 Previously set user priority value, 5, is used."), std::string::npos);
    b.setPriority("150");
    EXPECT_EQ(b.step().userPriority, 100);
    // The environment keyword is stored in lower case, whereas the instances keyword below keeps
    // the case it was typed in.
    b.setCopyEnv("ALL");
    EXPECT_EQ(b.step().envCopy, "all");
    b.setMpiInstances("MAX");
    EXPECT_EQ(b.step().mpi.instances, "MAX");
    // Cleared first, so that the flag seen after the next call can come only from the refused "0".
    b.foundErrors = false;
    b.setMpiInstances("0");
    EXPECT_TRUE(b.foundErrors);
    // The two names differ only in case and count as the same attribute given twice; the whole
    // text is refused and the field stays empty.
    b.setRequirement("(Adapter == \"a\") && (adapter == \"b\")");
    EXPECT_EQ(b.step().reqText, "");
    EXPECT_NE(said.text.find("7846-136"), std::string::npos);
    b.setJobType(1);
    b.setMinNode("2");
    b.setMaxNode("6");
    // Four tasks are fewer than the maximum of six nodes. This is told but not refused, so the new
    // value is stored all the same.
    b.setTotalTasks("4");
    EXPECT_NE(said.text.find("7846-098 The number of nodes (6) exceeds the number of tasks (4)."), std::string::npos);
    EXPECT_EQ(b.step().totalTasks, "4");
    // A long checkpoint path is told once a pass.
    const std::string dir(290, 'd');
    b.setCkptFile(dir);
    b.setCkptFile(dir);
    size_t first = said.dialogs.find("7846-103");
    ASSERT_NE(first, std::string::npos);
    // The second call with the same path must not add another dialog; the search starts behind the
    // first hit to prove it.
    EXPECT_EQ(said.dialogs.find("7846-103", first + 1), std::string::npos);
}

TEST(BuilderSetters, AnAddedStepInheritsItsChoices) {
    Builder b(config());
    b.setNotification(3);
    b.setCheckpoint(2);
    b.setRestart(1);
    b.setJobType(1);
    b.setPriority("7");
    // Notification, checkpoint, restart and job type are carried over to the new step. The
    // priority 7 is not, and starts again at -1.
    b.addStep();
    // stepNum() counts from 1, while go() and step() take an index from 0: step two here is
    // step(1) further down.
    EXPECT_EQ(b.stepNum(), 2);
    EXPECT_EQ(b.step().notification, 3);
    EXPECT_EQ(b.step().checkpoint, 2);
    EXPECT_EQ(b.step().restart, "yes");
    EXPECT_EQ(b.step().jobTypeCode, 1);
    EXPECT_EQ(b.step().userPriority, -1);
    // A new first step is serial and takes the job name and script.
    b.setJobName("j");
    b.first().scriptLines = {"echo\n"};
    b.go(0);
    // The old first step becomes step(1) and gives up its job name and script, since these belong
    // to whichever step is first.
    b.addFirstStep();
    EXPECT_EQ(b.stepCount(), 3);
    EXPECT_EQ(b.first().jobTypeCode, 0);
    EXPECT_EQ(b.first().jobName, "j");
    EXPECT_EQ(b.step(1).jobName, "");
    // After the deletion the first step must again have the name and the script, although the step
    // at index 1 had lost its name to the inserted one.
    b.deleteStep();
    EXPECT_EQ(b.stepCount(), 2);
    EXPECT_EQ(b.first().jobName, "j");
    EXPECT_EQ(b.first().scriptLines.size(), 1u);
}

TEST(BuilderSetters, TaskGeometry) {
    // Each text is paired with its result: 0 for accepted, otherwise the number of the message.
    // Task numbers may come in any order but must run from 0 without gap or repeat: "{(0,2) (1)}"
    // passes, "{(0,1) (3)}" lacks task 2 and gives 176, "{(0,1)(1)}" has task 1 twice and gives
    // 177. An empty text passes, while blanks alone give 166.
    const std::vector<std::pair<const char*, int>> cases = {
        {"{(0,1) (2)}", 0}, {"{(0,2) (1)}", 0}, {"", 0},          {"   ", 166},         {"(0)", 167},
        {"{(0)", 168},      {"{(0)} x", 169},   {"{((0))}", 170}, {"{0,1}", 171},       {"{(0}", 172},
        {"{}", 173},        {"{(,0)}", 174},    {"{(a)}", 175},   {"{(0,1) (3)}", 176}, {"{(0,1)(1)}", 177},
        {"{(0) x}", 178},
    };
    for (const auto& [text, reason] : cases) {
        Builder b(config());
        EXPECT_EQ(b.checkGeometry(text, true), reason) << text;
    }
}

// ---- restore

TEST(BuilderRestore, AMalformedFileIsRefusedWithFileAndLine) {
    Dir d;
    // The bad value stands on the second line, which is why the message is expected to start with
    // the path and ":2:".
    const std::string p = d.file("bad.cmd", "# @ executable = /bin/true\n# @ notification = sometimes\n# @ queue\n");
    Collect said;
    Builder b(config(), &said);
    // A value from before the restore, there to show that a refused file also clears what the
    // builder held.
    b.setExecutable("before");
    EXPECT_FALSE(b.restore(p));
    EXPECT_NE(said.text.find(p + ":2: notification: "), std::string::npos) << said.text;
    // One cleared step, usable: a file is written from it.
    EXPECT_EQ(b.stepCount(), 1);
    EXPECT_EQ(b.step().executable, "");
    b.setExecutable("/bin/date");
    EXPECT_TRUE(b.saveJob(d.path() + "/after.cmd", false));
    EXPECT_TRUE(parse(readFile(d.path() + "/after.cmd")).ok);
    // A file that cannot be opened.
    EXPECT_FALSE(b.restore(d.path() + "/missing.cmd"));
    EXPECT_NE(said.text.find("7846-131 Cannot open file"), std::string::npos);
}

TEST(BuilderRestore, KeywordsTheBuilderTellsAbout) {
    Dir d;
    BuilderConfig single = config();
    // Clearing the local name alone is enough to be treated as having a single cluster, even
    // though clusterNames still lists two. The cluster file keyword is then reported and its entry
    // dropped.
    single.localClusterName.clear();
    const std::string p =
        d.file("k.cmd",
               "# @ job_name = n\n# @ executable = /bin/true\n# @ checkpoint = user_initiated\n"
               "# @ cluster_input_file = /a,/b\n# @ rset = rset_mcm_affinity\n"
               "# @ mcm_affinity_options = mcm_mem_req mcm_flp_none\n# @ preferences = (LoadAvg < 0.5)\n# @ queue\n"
               "# @ executable = /bin/false\n# @ queue\n# @ executable = /bin/echo\n# @ queue\n");
    Collect said;
    Builder b(single, &said);
    ASSERT_TRUE(b.restore(p)) << said.text;
    EXPECT_EQ(b.stepCount(), 3);
    // After a restore the first step is the current one, however many steps were read.
    EXPECT_EQ(b.stepNum(), 1);
    EXPECT_EQ(b.first().jobName, "n");
    EXPECT_EQ(b.first().checkpoint, 1);
    EXPECT_NE(said.text.find("checkpoint = user_initiated is translated to yes."), std::string::npos);
    EXPECT_NE(said.text.find("Only one cluster is configured."), std::string::npos);
    EXPECT_TRUE(b.first().clusterInputFiles.empty());
    // The affinity options are held as codes, not words: mcm_mem_req is 0 and mcm_flp_none is 5.
    EXPECT_EQ(b.first().mcmMem, 0);
    EXPECT_EQ(b.first().mcmFlp, 5);
    // An attribute the forms do not know: kept whole, not lost.
    EXPECT_EQ(b.first().prfText, "(LoadAvg < 0.5)");
    EXPECT_EQ(b.step(2).executable, "/bin/echo");
}

TEST(BuilderRestore, ScriptLinesOutsideAsciiAreToldAndLeftOut) {
    Dir d;
    const std::string p =
        d.file("s.cmd", "#!/bin/sh\n# @ executable = /bin/true\n# @ queue\necho caf\xc3\xa9\necho plain\n");
    Collect said;
    Builder b(config(), &said);
    ASSERT_TRUE(b.restore(p)) << said.text;
    EXPECT_NE(said.text.find("7846-159 The input file contains non-ASCII characters,\n echo caf"), std::string::npos)
        << said.text;
    // A line with a byte outside ASCII does not make the restore fail; only that line is dropped.
    // The shell line is not counted among the script lines either, so one is left.
    ASSERT_EQ(b.first().scriptLines.size(), 1u);
    EXPECT_EQ(b.first().scriptLines[0], "echo plain\n");
}

TEST(BuilderFields, InputChecksAndMemoryUnits) {
    EXPECT_TRUE(asciiInsert("/home/u/a.out -x"));
    EXPECT_FALSE(asciiInsert("caf\xc3\xa9"));
    EXPECT_TRUE(unitInsert("512 mb"));
    // Typed input is accepted in lower case only, while unitValue below reads upper case too and
    // returns it lowered: " 2 GW" gives "gw".
    EXPECT_FALSE(unitInsert("512MB"));
    EXPECT_FALSE(unitInsert("5;x"));
    // There are two kinds of "no unit": a single blank when the text is just a number, and an
    // empty string when something follows the number that is not a known unit, such as "xb", "mbb"
    // or "m".
    const struct {
        const char* text;
        const char* unit;
    } units[] = {{"512 mb", "mb"}, {"512mb", "mb"}, {" 2 GW", "gw"}, {"7 b", "b"},    {"7 w", "w"},
                 {"512", " "},     {"512  ", " "},  {"512 xb", ""},  {"512 mbb", ""}, {"512 m", ""}};
    for (const auto& u : units) EXPECT_EQ(unitValue(u.text), u.unit) << u.text;
}

TEST(BuilderFields, RestoredResourcesShowTheirUnitsNormalised) {
    // Covers names in other case, blanks inside the parentheses, entries with no blank between
    // them, and a resource named twice. Names are returned as written, and the repeated one is
    // kept as an entry of its own.
    const auto f = resourceFields(
        "ConsumableCpus(2) consumablememory(512 MB) ConsumableVirtualMemory( 3 ) "
        "Licenses(4)ConsumableMemory(1 qq)");
    ASSERT_EQ(f.size(), 5u);
    EXPECT_EQ(f[0], (std::pair<std::string, std::string>{"ConsumableCpus", "2"}));
    EXPECT_EQ(f[1], (std::pair<std::string, std::string>{"consumablememory", "512mb"}));
    // A memory amount without a unit ends in a blank, matching the blank unitValue gives for it; a
    // plain count such as ConsumableCpus(2) has none.
    EXPECT_EQ(f[2], (std::pair<std::string, std::string>{"ConsumableVirtualMemory", "3 "}));
    EXPECT_EQ(f[3], (std::pair<std::string, std::string>{"Licenses", "4"}));
    // A unit the builder does not know is shown as written.
    EXPECT_EQ(f[4], (std::pair<std::string, std::string>{"ConsumableMemory", "1qq"}));
    EXPECT_TRUE(resourceFields("").empty());
    EXPECT_TRUE(resourceFields("  ").empty());
}

TEST(BuilderFields, TheFirstClusterFileEntryReachesTheWindow) {
    // Overrides only the one notification this test is about and logs each call, so the log shows
    // both the order of the events and the exact text passed on.
    struct Rows : BuilderUi {
        void clusterFileChanged(bool input, const std::string& entry) override {
            seen += (input ? "in " : "out ") + entry + "\n";
        }
        std::string seen;
    } rows;
    Builder b(config(), &rows);
    b.setClusterIn("");
    EXPECT_EQ(rows.seen, "") << "an empty field changes nothing";
    b.setClusterIn("/l/a,/r/a");
    // Pushed straight into the step, so it raises no notification. It is there to show that the
    // next setClusterIn replaces the first entry and leaves the second as it is.
    b.step().clusterInputFiles.push_back("/l/b,/r/b");
    b.setClusterIn("/l/c /r/c");
    b.setClusterOut("/r/o,/l/o");
    EXPECT_EQ(rows.seen, "in /l/a,/r/a\nin /l/c /r/c\nout /r/o,/l/o\n");
    EXPECT_EQ(b.step().clusterInputFiles, (std::vector<std::string>{"/l/c /r/c", "/l/b,/r/b"}));
    EXPECT_EQ(b.step().clusterOutputFiles, (std::vector<std::string>{"/r/o,/l/o"}));
}

TEST(BuilderFields, DialogTextsComeFromTheCatalogueWhenItHasThem) {
    BuilderConfig cfg = config();
    // Answers for a single message and returns null for the others, which makes the builder fall
    // back on its built-in text.
    cfg.catalogue = [](int set, int number) -> const char* {
        return set == 33 && number == 197 ? "Catalogued: minimum above maximum." : nullptr;
    };
    Collect said;
    Builder b(cfg, &said);
    b.setJobType(1);
    b.setNodeModel(1);
    b.setMaxNode("2");
    // The maximum of 2 is already set, so it is this minimum of 3 that brings up the dialog. The
    // catalogue's text is shown without a message number in front, unlike the built-in one checked
    // below.
    b.setMinNode("3");
    EXPECT_NE(said.dialogs.find("nodes: Catalogued: minimum above maximum.\n"), std::string::npos) << said.dialogs;
    // A text the catalogue lacks is the one given.
    b.setSawAll(false);
    EXPECT_NE(b.checkGeometry("(0)", false), 0);
    EXPECT_NE(said.dialogs.find("nodes: 7846-167 For Task Geometry"), std::string::npos) << said.dialogs;
}

TEST(BuilderFields, ConsumableResourcesAreTheMachineOnesThenTheFloatingOnesWithoutRdma) {
    BuilderConfig b;
    // "licenses" is in both lists and appears once, as a machine resource; "rdma" is left out in
    // either case. The two result vectors run in parallel, so the flag at index 2 belongs to
    // "tokens", the only floating one.
    setConsumableResources(b, {"ConsumableCpus", "rdma", "licenses"}, {"licenses", "RDMA", "tokens"});
    EXPECT_EQ(b.resourceNames, (std::vector<std::string>{"ConsumableCpus", "licenses", "tokens"}));
    EXPECT_EQ(b.resourceIsMachine, (std::vector<bool>{true, true, false}));
    // A second call replaces the earlier result instead of adding to it, so empty lists leave both
    // vectors empty.
    setConsumableResources(b, {}, {});
    EXPECT_TRUE(b.resourceNames.empty());
    EXPECT_TRUE(b.resourceIsMachine.empty());
}

}  // namespace
