// Restoring the builder from a job command file. The file is read by the
// library's own parser, with its limits and its faults (file and line);
// only a file the parser accepts fills the steps, keyword by keyword
// through the setters. Nothing in the file is executed.
#include <errno.h>
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <sstream>

#include "Builder.h"
#include "config/Expr.h"
#include "jcf/JobCommandFile.h"
#include "records/Credential.h"
#include "records/Job.h"

namespace xwq {

namespace {

// Rebuilds the builder's steps from a job command file in two passes. The library's parser first
// accepts or refuses the whole file; then directives splits the accepted text into keyword and
// value pairs, and restorePair hands them one by one to the setters, which work on the shown step.
// A queue adds and shows the next step, so the order of the file decides where a value lands.
// Requirements, resources and networks have readers of their own. convAdapter and totalTasksSeen
// carry what an earlier keyword did to later ones.
std::string lowered(std::string t) {
    // std::tolower is undefined for negative values other than EOF, so a char above 0x7f must be
    // made unsigned first.
    for (char& c : t) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return t;
}
bool ieq(const std::string& a, const std::string& b) {
    return lowered(a) == lowered(b);
}
// Strips blanks and tabs, no other white space; a text made of nothing else comes back empty.
std::string trimmed(const std::string& s) {
    size_t a = 0, b = s.size();
    while (a < b && (s[a] == ' ' || s[a] == '\t')) ++a;
    while (b > a && (s[b - 1] == ' ' || s[b - 1] == '\t')) --b;
    return s.substr(a, b - a);
}

// The directives of a text the parser accepted, as keyword and value pairs
// in file order ("queue" with an empty value), split the way the parser
// splits them: "#", "@", the keyword, "=" and the value; a trailing
// backslash continues the directive in the next line.
std::vector<std::pair<std::string, std::string>> directives(const std::string& text) {
    std::vector<std::pair<std::string, std::string>> out;
    std::istringstream in(text);
    std::string line;
    auto strip = [](std::string& l) {
        // getline leaves the carriage return of a CRLF file on the line, where it would hide a
        // trailing backslash and end up in the value.
        if (!l.empty() && l.back() == '\r') l.pop_back();
    };
    while (std::getline(in, line)) {
        strip(line);
        size_t p = 0;
        while (p < line.size() && (line[p] == ' ' || line[p] == '\t')) ++p;
        size_t q = p + 1;
        while (q < line.size() && (line[q] == ' ' || line[q] == '\t')) ++q;
        // Blanks may stand before the "#" and between it and the "@". Lines of another form, such
        // as plain comments and script lines, are passed over.
        if (p >= line.size() || line[p] != '#' || q >= line.size() || line[q] != '@') continue;
        std::string body = line.substr(q + 1);
        // The loop runs again after each joined line, so a directive may span many lines. For
        // example "# @ arguments = a \" followed by "# b" becomes "arguments = a b".
        while (!trimmed(body).empty() && trimmed(body).back() == '\\') {
            body = trimmed(body);
            body.pop_back();
            body = trimmed(body);
            std::string more;
            // A backslash on the last line of the text has nothing to join; the directive is kept
            // without it.
            if (!std::getline(in, more)) break;
            strip(more);
            std::string m = trimmed(more);
            // A continuation line may repeat the "#" or the "#" and "@", or have neither; the
            // prefix must go or it would become part of the value.
            if (!m.empty() && m[0] == '#') {
                m = trimmed(m.substr(1));
                if (!m.empty() && m[0] == '@') m = m.substr(1);
            }
            body += ' ' + m;
        }
        const std::string b = trimmed(body);
        size_t k = 0;
        while (k < b.size() && b[k] != ' ' && b[k] != '\t' && b[k] != '=') ++k;
        const std::string word = b.substr(0, k);
        std::string rest = trimmed(b.substr(k));
        // One "=" is removed, so later ones stay in the value: "environment = A=1" gives the
        // keyword "environment" and the value "A=1".
        if (!rest.empty() && rest[0] == '=') rest = trimmed(rest.substr(1));
        out.emplace_back(word, rest);
    }
    return out;
}

// The submitter as the parser needs it: the user running the monitor.
Credential currentUser() {
    const uid_t uid = ::getuid();
    const gid_t gid = ::getgid();
    // The numeric ids stand in for the names when the user or group database has no entry, so the
    // credential has a name either way.
    std::string user = std::to_string(uid), grp = std::to_string(gid);
    if (const passwd* pw = ::getpwuid(uid)) user = pw->pw_name;
    if (const struct group* gr = ::getgrgid(gid)) grp = gr->gr_name;
    return Credential(user.c_str(), uid, grp.c_str(), gid);
}

// The position of a key is its Attr value, so this table must keep the order of the enum;
// attrIndex returns that position and -1 for other names. The keys are in lower case because the
// names are lowered before the lookup.
const char* const kAttrKeys[kAttrCount] = {"arch",    "opsys",   "disk", "memory",     "largepagememory", "totalmemory",
                                           "machine", "feature", "pool", "wq_version", "connectivity"};
int attrIndex(const std::string& lowerName) {
    for (int a = 0; a < kAttrCount; ++a)
        if (lowerName == kAttrKeys[a]) return a;
    return -1;
}
// The attributes whose field stands for a lower bound. "Memory >= 64" fits its field, while
// "Memory == 64" does not and makes restoreRequirements keep the whole expression.
bool expectsAtLeast(int a) {
    return a == kConnectivity || a == kDisk || a == kLargePageMemory || a == kMemory || a == kTotalMemory;
}

// A literal's text as the fields keep it: strings without their quotes,
// sets normalised, reals in %g.
std::string literalText(const ExprToken& t) {
    switch (t.value.kind()) {
        case ExprValue::Kind::Text:
            return t.value.textValue().c_str();
        case ExprValue::Kind::Float: {
            char buf[64];
            // %g drops trailing zeros and keeps six significant digits, so 2.50 becomes "2.5".
            std::snprintf(buf, sizeof buf, "%g", t.value.floatValue());
            return buf;
        }
        case ExprValue::Kind::List:
            // The set {"a" "b"} becomes "a b ", the form the attribute fields use.
            return stripSet(t.text.c_str());
        default:
            // Other literals, such as integers, keep the spelling they have in the file.
            return t.text.c_str();
    }
}

}  // namespace

bool Builder::restore(const std::string& path) {
    return restoreFile(path, false);
}
bool Builder::restoreDefaults(const std::string& path) {
    return restoreFile(path, true);
}

// With `defaults` set, the steps are not replaced: the shown one is cleared and filled up to the
// first queue, and the script is left alone. Otherwise the old steps are dropped before the file
// is parsed, so a refused file does not bring them back.
bool Builder::restoreFile(const std::string& path, bool defaults) {
    // Opening the file here tells an unreadable path apart from a faulty file. This return comes
    // before the steps are touched, so the user's work stays as it was.
    FILE* probe = std::fopen(path.c_str(), "r");
    if (!probe) {
        say(33, 210, "7846-131 Cannot open file %s errno=%d.  Using built-in defaults.\n",
            {path, std::to_string(errno)});
        return false;
    }
    std::fclose(probe);
    say(33, 116, "Setting Job Builder fields from %1$s.\n", {path});
    if (!defaults) freshSteps();
    clearStep();
    // The flags stay raised while the setters run for the file; both returns below lower them
    // again, and a new return must do the same.
    setSawAll(true);
    // Results of an earlier restore must not reach this one: a leftover convAdapter would make
    // restorePair ignore the network statements of the new file.
    foundAdapter = 0;
    convAdapter = convZksUser = false;

    // The library reads and checks the file; a refused file names every
    // fault with its file and line.
    const Credential owner = currentUser();
    JcfOptions options;
    // The options hold bare pointers to `owner` and to the host name, so both must live until the
    // parser has returned.
    options.owner = &owner;
    options.submitHost = config_.hostName.c_str();
    options.checkFiles = false;  // the files are the job's business when it is submitted
    Job* job = nullptr;
    JcfErrors errors;
    JcfInfo info;
    if (jcf_parse_file(path.c_str(), options, &job, errors, &info) != 0) {
        for (const JcfError& e : errors) sayPlain(std::string(e.text().c_str()) + "\n");
        setSawAll(false);
        return false;
    }
    // The steps are filled from the texts in `info`, not from the parsed job, so its reference is
    // given up at once.
    job->rel_ref("restore");
    // Script lines the builder cannot keep: those with characters outside
    // ASCII.
    {
        std::istringstream in(info.text.c_str());
        for (std::string l; std::getline(in, l);) {
            const std::string t = trimmed(l);
            // This pass only reports. Lines starting with "#" are not script lines and are
            // skipped; the lines named here are left out again when the script is collected below.
            if (!t.empty() && t[0] == '#') continue;
            bool ascii = true;
            for (char c : l) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
            if (!ascii)
                say(33, 238,
                    "7846-159 The input file contains non-ASCII characters,\n %1$s\nThis line will be ignored.\n", {l});
        }
    }

    // `show` stays true until the first queue, which limits the job name and the cluster list to
    // the first step. `totalTasksSeen` lets a later node or min_processors keyword pick the model
    // that goes with total_tasks.
    bool show = true, totalTasksSeen = false;
    for (const auto& [keyword, value] : directives(info.text.c_str())) {
        if (ieq(keyword, "queue")) {
            if (defaults) break;
            show = false;
            // The new step goes in after the shown one, inherits from it and becomes the shown
            // step, so the keywords that follow fill it.
            addStep();
            continue;
        }
        restorePair(keyword, value, path, show, defaults, totalTasksSeen);
    }
    // The parser refuses keywords after the last queue, so the step added
    // by the last one is empty.
    if (!defaults && stepCount() > 1) {
        // A file with two queues has made three steps by now, and the third is removed. With a
        // single step there was no queue, and deleteStep would reset that step and lose what was
        // read.
        go(stepCount() - 1);
        deleteStep();
    }
    go(0);
    if (!defaults) {
        // Empty lines, lines starting with "#" and lines with a byte outside ASCII are left out.
        // The newline that getline took off is put back, because scriptLines must end with one.
        std::vector<std::string> lines;
        std::istringstream in(info.script.c_str());
        for (std::string l; std::getline(in, l);)
            if (!l.empty() && l[0] != '#' &&
                std::all_of(l.begin(), l.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
                lines.push_back(l + "\n");
        first().scriptLines = lines;
    }
    setSawAll(false);
    return true;
}

// Stores one directive in the shown step. The table of plain keywords is tried first, then the
// keywords that need a translation or a check; each branch returns, so reaching the end means that
// the builder has no place for the keyword. `show` is read here and `totalTasksSeen` is set here,
// and both outlive the call.
void Builder::restorePair(const std::string& keyword, const std::string& value, const std::string& path, bool& show,
                          bool defaults, bool& totalTasksSeen) {
    (void)defaults;
    const std::string k = lowered(keyword);
    // The value keeps its case for paths and names; the lowered copy serves the comparisons with
    // fixed words.
    const std::string v = value;
    const std::string lv = lowered(v);
    // Two grades of scheduler: tasks_per_node and total_tasks need one other than WQ_DEFAULT,
    // while blocking and task_geometry need BACKFILL or GANG.
    const bool notDefault = !ieq(config_.schedulerType, "WQ_DEFAULT");
    const bool flexible = ieq(config_.schedulerType, "BACKFILL") || ieq(config_.schedulerType, "GANG");
    auto unsupportedBySched = [&](const char* kw) {
        say(33, 234,
            "7846-155  The %1$s keyword from your input file is not supported by the %2$s scheduler.  It is "
            "ignored.\n",
            {kw, config_.schedulerType});
    };
    using Setter = void (Builder::*)(const std::string&);
    // Keywords whose value goes unchanged to one setter. The names must be in lower case to match
    // `k`, and an entry here takes precedence over a branch further down.
    static const std::vector<std::pair<const char*, Setter>> plain = {
        {"executable", &Builder::setExecutable},
        {"arguments", &Builder::setParameters},
        {"input", &Builder::setStdin},
        {"output", &Builder::setStdout},
        {"error", &Builder::setStderr},
        {"initialdir", &Builder::setWorkdir},
        {"notify_user", &Builder::setNotifyUser},
        {"environment", &Builder::setEnvironment},
        {"shell", &Builder::setShell},
        {"user_priority", &Builder::setPriority},
        {"class", &Builder::setClass},
        {"image_size", &Builder::setImageSize},
        {"cpu_limit", &Builder::setCpuLimit},
        {"data_limit", &Builder::setDataLimit},
        {"core_limit", &Builder::setCoreLimit},
        {"file_limit", &Builder::setFileLimit},
        {"stack_limit", &Builder::setStackLimit},
        {"rss_limit", &Builder::setRssLimit},
        {"account_no", &Builder::setAccountNo},
        {"comment", &Builder::setComment},
        {"step_name", &Builder::setStepName},
        {"dependency", &Builder::setDependency},
        {"parallel_path", &Builder::setParPath},
        {"job_cpu_limit", &Builder::setJobCpuLimit},
        {"number", &Builder::setNumber},
        {"wall_clock_limit", &Builder::setWallClockLimit},
        {"ckpt_dir", &Builder::setCkptDir},
        {"ckpt_file", &Builder::setCkptFile},
        {"ckpt_time_limit", &Builder::setCkptLimit},
        {"ckpt_execute_dir", &Builder::setCkptExecDir},
    };
    for (const auto& [name, setter] : plain)
        if (k == name) {
            (this->*setter)(v);
            return;
        }
    // A choice of a radio row by its words; -1 when none matches.
    auto choice = [&](std::initializer_list<const char*> words) {
        int i = 0;
        for (const char* w : words) {
            if (lv == w) return i;
            ++i;
        }
        return -1;
    };
    if (k == "job_name" || k == "cluster_list") {
        // These belong to the job and not to a step, so after the first queue they are passed over
        // without a message.
        if (!show) return;
        if (k == "job_name")
            setJobName(v);
        else
            setCluster(v);
        return;
    }
    if (k == "notification") {
        int c = choice({"always", "complete", "error", "never", "start"});
        if (c < 0) {
            say(33, 211, "7846-132  %1$s is not a valid notification option. It is ignored.\n", {v});
            // The fallback is 1, complete, which is also the choice clearStep makes.
            c = 1;
        }
        setNotification(c);
        return;
    }
    if (k == "checkpoint") {
        int c = choice({"no", "yes", "interval"});
        if (c < 0) {
            // Two further words are accepted and mapped to the codes of "yes" and "interval", with
            // a message telling the user of the translation.
            if (lv == "user_initiated") {
                say(33, 281, "checkpoint = user_initiated is translated to yes.\n");
                c = 1;
            } else if (lv == "system_initiated") {
                say(33, 282, "checkpoint = system_initiated is translated to interval.\n");
                c = 2;
            } else {
                say(33, 212, "7846-133  %1$s is not a valid checkpoint option. It is ignored.\n", {v});
                c = 0;
            }
        }
        setCheckpoint(c);
        return;
    }
    if (k == "restart" || k == "restart_from_ckpt" || k == "restart_on_same_nodes") {
        int c = choice({"no", "yes"});
        if (c < 0) {
            if (k == "restart")
                say(33, 213, "7846-134  %1$s is not a valid Restart option. It is ignored.\n", {v});
            else if (k == "restart_from_ckpt")
                say(33, 283, "7846-196  %1$s is not a valid Start From Ckpt option. It is ignored.\n", {v});
            else
                say(33, 284, "7846-197  %1$s is not a valid Same Nodes option. It is ignored.\n", {v});
            // An unknown word is reported and then counts as "no".
            c = 0;
        }
        if (k == "restart")
            setRestart(c);
        else if (k == "restart_from_ckpt")
            setRestartCkpt(c);
        else
            setSameNodes(c);
        return;
    }
    if (k == "job_type") {
        // An unknown word falls back to this code, so the step keeps its type.
        const int before = step().jobTypeCode;
        int c = choice({"serial", "parallel"});
        if (c < 0) {
            say(33, 218, "7846-139  %1$s is not a valid job type option. It is ignored.\n", {v});
            c = before;
        }
        setJobType(c);
        // convAdapter means that an adapter requirement filled in a network earlier in the file;
        // the message is given when the step turns from another type to serial.
        if (convAdapter && c != before && c == 0)
            ui_->say(Message{kMsgDebug, 0, 0, "job_type=serial, network is ignored", {}});
        return;
    }
    if (k == "startdate") {
        // A date or a time alone is kept too, told apart by its ":", so
        // that a restored job starts when the file said.
        const size_t b = v.find(' ');
        const std::string a = b == std::string::npos ? v : v.substr(0, b);
        const std::string c = b == std::string::npos ? "" : trimmed(v.substr(b + 1));
        // "18:30" alone has a colon in its first word and becomes the time with an empty date.
        // When a date comes first, the second word becomes the time.
        if (a.find(':') != std::string::npos) {
            setStartTime(a);
            setStartDate(c);
        } else {
            setStartDate(a);
            setStartTime(c);
        }
        return;
    }
    if (k == "hold") {
        if (lv != "user" && lv != "system" && lv != "usersys") {
            say(33, 207, "7846-099 Hold, %1$s, is not valid.  It is ignored.\n", {v});
            return;
        }
        // The lowered word is stored, so "User" in the file becomes "user"; a word that is not
        // valid leaves the field as it was.
        setHold(lv);
        return;
    }
    if (k == "node_usage") {
        setNodeUsage(v);
        return;
    }
    if (k == "large_page") {
        // An empty value gives 0, not set, and -1 marks a word that matches none below. The codes
        // are those of BuilderStep::largePage: 1 yes, 2 mandatory, 3 no.
        int c = lv.empty() ? 0 : -1;
        if (lv == "n" || lv == "no") c = 3;
        if (lv == "y" || lv == "yes") c = 1;
        if (lv == "m" || lv == "mandatory") c = 2;
        if (c < 0) {
            say(33, 300, "7846-106 Large Page, %1$s, is not valid.  It is ignored.\n", {v});
            return;
        }
        setLargePage(c);
        return;
    }
    if (k == "bulkxfer") {
        setBulkXfer(v);
        return;
    }
    if (k == "env_copy") {
        setCopyEnv(v);
        return;
    }
    if (k == "group") {
        bool known = false;
        for (const std::string& g : config_.groups) known = known || g == v;
        // With no groups configured there is nothing to compare with, so no warning is given. An
        // unknown group is stored all the same, since the message asks the user to verify it.
        if (!known && !config_.groups.empty())
            say(33, 303,
                "7846-109 %1$s is not a configured %2$s name. Verify the %2$s statement before submitting the job.\n",
                {v, "group"});
        setGroup(v);
        return;
    }
    if (k == "requirements" || k == "preferences") {
        restoreRequirements(v, path, k == "requirements");
        return;
    }
    if (k == "min_processors" || k == "max_processors") {
        // The count goes into both the processor and the node fields. After total_tasks,
        // min_processors chooses model 2 and max_processors model 1; under WQ_DEFAULT the model is
        // 0.
        const bool min = k == "min_processors";
        if (min) {
            setMinProc(v);
            setMinNode(v);
        } else {
            setMaxProc(v);
            setMaxNode(v);
        }
        setNodeModel(!notDefault ? 0 : (min && totalTasksSeen) ? 2 : 1);
        return;
    }
    if (k == "node") {
        // "2,4" sets minimum 2 and maximum 4, "2" sets the minimum alone and ",4" the maximum
        // alone.
        const size_t c = v.find(',');
        const std::string lo = trimmed(v.substr(0, c));
        const std::string hi = c == std::string::npos ? "" : trimmed(v.substr(c + 1));
        if (!lo.empty()) setMinNode(lo);
        if (!hi.empty()) setMaxNode(hi);
        if (!lo.empty()) setNodeModel(!notDefault ? 0 : totalTasksSeen ? 2 : 1);
        // This comes after the choice for the minimum and overrides it: with a maximum the model
        // is 1 even when total_tasks was seen, or 0 under WQ_DEFAULT.
        if (!hi.empty()) setNodeModel(!notDefault ? 0 : 1);
        return;
    }
    if (k == "tasks_per_node") {
        if (!notDefault) return unsupportedBySched("tasks_per_node");
        setTasksPerNode(v);
        setNodeModel(1);
        return;
    }
    if (k == "total_tasks") {
        if (!notDefault) return unsupportedBySched("total_tasks");
        step().totalTasks = v;
        // A blocking keyword read earlier has already chosen model 3, which must stay. When
        // blocking comes after total_tasks it sets model 3 itself, so the two may stand in either
        // order.
        if (step().blockingKind == 0) setNodeModel(2);
        totalTasksSeen = true;
        return;
    }
    if (k == "blocking") {
        if (!flexible) return unsupportedBySched("blocking");
        // A first character that is a digit makes the value an integer blocking, kind 2, with its
        // text kept; "unlimited" is kind 3 and needs no text.
        if (!v.empty() && std::isdigit(static_cast<unsigned char>(v[0]))) {
            setBlocking(2);
            step().blocking = v;
        } else if (lv == "unlimited") {
            setBlocking(3);
        } else {
            say(33, 260, "7846-180 Blocking, %1$s, is not valid.  It is ignored.\n", {v});
            return;
        }
        setNodeModel(3);
        return;
    }
    if (k == "task_geometry") {
        if (!flexible) return unsupportedBySched("task_geometry");
        // The quiet check gives the reason as a return value and shows no dialog, so a bad
        // geometry produces the one message below and leaves the node model alone.
        if (checkGeometry(v, true) != 0) {
            say(33, 259, "7846-179  task_geometry, %1$s, is not valid.  It is ignored.\n", {v});
            return;
        }
        setTaskGeometry(v);
        setNodeModel(4);
        return;
    }
    if (k == "network.mpi" || k == "network.xcpi" || k == "network.mpi_xcpi") {
        // A network.mpi_xcpi statement sets the flag and is then stored as the MPI network.
        if (k == "network.mpi_xcpi") setNetMpiXcpi(1);
        if (convAdapter) {
            say(33, 237,
                "7846-158  The network statement in your input file is ignored because an Adapter Requirement was "
                "converted to a network statement.\n");
            return;
        }
        setNetwork(k == "network.xcpi" ? 1 : 0, v, path);
        return;
    }
    if (k == "resources") {
        // Without configured consumable resources the keyword is dropped before its syntax is
        // looked at.
        if (config_.resourceNames.empty()) {
            say(33, 268, "7846-188 The consumable resource %1$s is not defined.  It is ignored.\n", {v});
            return;
        }
        // checkResources has already said what is wrong; this message adds that the statement is
        // ignored. A name that is not configured does not fail the check, so such a text is still
        // stored.
        if (checkResources(v) != 0) {
            say(33, 263, "7846-183 The resources statement is not valid.  It is ignored.\n");
            return;
        }
        setResources(v);
        return;
    }
    if (k == "cluster_input_file" || k == "cluster_output_file") {
        if (config_.localClusterName.empty()) {
            say(33, 315, "Only one cluster is configured.\n");
            sayPlain(fillFormat("The %1$s keyword is ignored.\n", {keyword}));
            return;
        }
        (k == "cluster_input_file" ? step().clusterInputFiles : step().clusterOutputFiles).push_back(v);
        return;
    }
    if (k == "rset") {
        std::string r = v;
        // The two fixed words are stored in lower case; another value is kept as written.
        if (lv == "rset_mcm_affinity" || lv == "rset_consumable_cpus") r = lv;
        setRset(r);
        return;
    }
    if (k == "mcm_affinity_options") {
        // Each row holds options that exclude one another. The code for setMcm is row times three
        // plus column: "mcm_flp_pref" gives 1 * 3 + 1 = 4 and "mcm_accumulate" 2 * 3 + 1 = 7, so a
        // moved entry changes its code.
        static const char* const groups[3][3] = {{"mcm_mem_req", "mcm_mem_pref", "mcm_mem_none"},
                                                 {"mcm_flp_req", "mcm_flp_pref", "mcm_flp_none"},
                                                 {"mcm_distribute", "mcm_accumulate", nullptr}};
        std::string given[3];
        std::istringstream in(lv);
        for (std::string w; in >> w;)
            for (int g = 0; g < 3; ++g)
                for (int i = 0; i < 3; ++i) {
                    // The empty third place of the last row must be tested first, since a string
                    // cannot be compared with a null pointer.
                    if (!groups[g][i] || w != groups[g][i]) continue;
                    // The first option of a row wins; a later one, even the same word again, is
                    // reported and skipped.
                    if (!given[g].empty()) {
                        say(33, 316,
                            "The mcm affinity option %1$s is ignored because it cannot be used with the option "
                            "%2$s.\n",
                            {w, given[g]});
                        continue;
                    }
                    given[g] = w;
                    setMcm(g * 3 + i);
                }
        return;
    }
    say(33, 222, "7846-143 The \"%1$s\" keyword in %2$s is not supported by the job builder.\n", {keyword, path});
}

// Turns an expression into form fields when it is a plain conjunction of single terms, and
// otherwise keeps it whole as text. The postfix tokens are walked twice: the first walk decides
// without storing anything, so an expression that does not fit leaves no half-filled fields, and
// the second stores the terms.
void Builder::restoreRequirements(const std::string& value, const std::string& path, bool isReq) {
    auto invalid = [&] {
        if (isReq)
            say(33, 214, "7846-135  \"Requirements\" line in %1$s is not valid. It is ignored.\n", {path});
        else
            say(33, 217, "7846-138  \"Preferences\" line in %1$s is not valid. It is ignored.\n", {path});
    };
    // The scanner takes a whole statement, so the value is given a name and an "=" in front.
    const std::string stmt = std::string(isReq ? "REQUIREMENTS" : "PREFERENCES") + " = " + value;
    Expr* e = scan(stmt.c_str());
    if (!e) return invalid();
    const std::vector<ExprToken> tokens = expr_postfix(e);
    free_expr(e);

    // Classify: 0 every term one attribute in its expected relation, 4 a
    // valid expression kept whole, 16 an unknown attribute.
    int result = 0, adapters = 0;
    // The extra last place is for the adapter, which has no Attr value of its own and uses
    // kAttrCount as its index.
    bool seen[kAttrCount + 1] = {};
    for (size_t i = 0; i < tokens.size() && result == 0;) {
        const ExprToken& t = tokens[i];
        // In postfix the "&&" follows its operands and carries nothing for the forms. (Arch ==
        // "x86") && (Memory >= 64) reads as Arch, "x86", ==, Memory, 64, >=, &&, and passes with
        // result 0.
        if (t.kind == ExprToken::Kind::End || (t.kind == ExprToken::Kind::Operator && t.text == "&&")) {
            ++i;
            continue;
        }
        // A term must start with a name here; another operator, such as "||", ends the walk and
        // the expression is kept whole.
        if (t.kind != ExprToken::Kind::Name) {
            result = 4;
            break;
        }
        const std::string name = lowered(t.text.c_str());
        const int a = name == "adapter" ? kAttrCount : attrIndex(name);
        if (a < 0) {
            result = 16;
            break;
        }
        // Counted before the test for repeats, so that a second adapter brings the count to two
        // and is refused below instead of being kept as text.
        if (a == kAttrCount) ++adapters;
        if (seen[a]) {
            result = 4;
            break;
        }
        seen[a] = true;
        const char* rel = a < kAttrCount && expectsAtLeast(a) ? ">=" : "==";
        // The three tokens must be name, literal and the expected relation. The length is tested
        // first, so the two tokens ahead can be read.
        if (i + 2 >= tokens.size() || tokens[i + 1].kind != ExprToken::Kind::Literal ||
            tokens[i + 2].kind != ExprToken::Kind::Operator || tokens[i + 2].text != rel) {
            result = 4;
            break;
        }
        i += 3;
    }
    foundAdapter = adapters;
    // The adapter rules come before the result is used, because a line they refuse must not be
    // kept whole either.
    if (isReq && adapters > 1) {
        say(33, 215,
            "7846-136  Adapter can only occur once in a valid Requirements line.  The \"Requirements\" line is "
            "ignored.\n");
        return;
    }
    if (!isReq && adapters > 0) {
        say(33, 216,
            "7846-137  The \"Preference\" line in %1$s is ignored because Adapter Preferences are not valid.\n",
            {path});
        return;
    }
    // An attribute the forms have no field for is kept whole like any
    // other expression they cannot show: dropping it would change the job.
    if (result == 4 || result == 16) {
        // A kept expression would still hold its adapter term beside the network already chosen,
        // so the line is dropped.
        if (isReq && adapters == 1 && netSet()) {
            say(33, 232,
                "XEMSG153  The \"Requirements\" line is ignored because there is already a network keyword in the "
                "job cmd file.\n");
            return;
        }
        if (isReq)
            setRequirement(value);
        else
            setPreference(value);
        return;
    }
    // The walk above has proved that a literal and an operator follow each attribute name, so
    // skipping two more tokens reaches the end of the term.
    for (size_t i = 0; i + 2 < tokens.size(); ++i) {
        if (tokens[i].kind != ExprToken::Kind::Name) continue;
        const std::string name = lowered(tokens[i].text.c_str());
        const ExprToken& lit = tokens[i + 1];
        std::string text = literalText(lit);
        if (name == "adapter") {
            // The one adapter term of a requirement becomes a network choice.
            const std::string ad = lowered(text);
            // PVM steps, job type code 2, take the network into their PVM record; the other types
            // use MPI.
            BuilderNet& net = step().jobTypeCode == 2 ? step().pvm : step().mpi;
            const std::string netName = step().jobTypeCode == 2 ? "PVM" : "MPI";
            foundAdapter = 0;
            // A network that is already chosen wins over the adapter term; the remaining terms of
            // the line are still stored.
            if (!net.name.empty()) {
                say(33, 229,
                    "7846-150  The Adapter %1$s in the \"Requirements\" line is ignored because there is already a "
                    "network keyword in the job cmd file.\n",
                    {text});
                i += 2;
                continue;
            }
            // The adapter is recognised by the start of its lowered name and mapped to a device: a
            // name beginning with "ethernet" gives "en0". The device must then be among the
            // configured networks.
            std::string device;
            if (ad.rfind("zks_ip", 0) == 0) device = "sxa0";
            if (ad.rfind("ethernet", 0) == 0) device = "en0";
            if (ad.rfind("fddi", 0) == 0) device = "fi0";
            if (ad.rfind("tokenring", 0) == 0) device = "tr0";
            if (ad.rfind("fcs", 0) == 0) device = "fcs0";
            // This adapter gets no device and fills no network; two flags record that it was seen.
            if (ad.rfind("zks_user", 0) == 0) {
                foundAdapter = 1;
                convZksUser = true;
            } else if (device.empty()) {
                say(33, 230,
                    "7846-151  The Adapter %1$s in the \"Requirements\" line is ignored because it is not "
                    "recognized.\n",
                    {text});
            } else {
                bool configured = false;
                for (const std::string& n : config_.networks) configured = configured || n == device;
                if (configured) {
                    net.name = netName;
                    net.type = device;
                    net.mode = "IP";
                    // From here on restorePair ignores the MPI and XCPI network statements of the
                    // file, so the converted network is not overwritten.
                    convAdapter = true;
                    say(33, 113,
                        "The information in the Network window is generated from the Adapter %1$s in the "
                        "\"Requirements\" line.\n",
                        {text});
                } else {
                    say(33, 231,
                        "7846-152  The Adapter %1$s in the \"Requirements\" line is ignored because it is not "
                        "configured.\n",
                        {text});
                }
            }
            i += 2;
            continue;
        }
        const int a = attrIndex(name);
        if (a < 0) continue;
        // A Float literal means the version was written without quotes; as a number, 2.10 would
        // come out as "2.1".
        if (a == kVersion && lit.value.kind() == ExprValue::Kind::Float) {
            say(33, 239,
                "7846-160 The value for WQ_Version is not valid because it must be quoted in the input file.  It is "
                "ignored.\n");
            i += 2;
            continue;
        }
        // These fields hold words with a blank behind, so the single value "x86" is stored as "x86
        // ".
        if (a == kArch || a == kOpSys || a == kMachine || a == kFeature) text += " ";
        if (isReq)
            setReqAttr(a, text);
        else
            setPrfAttr(a, text);
        i += 2;
    }
}

// ---- resources and networks

int Builder::checkResources(const std::string& text) {
    // Scans the text from left to right as "Name(value)" entries. In "ConsumableMemory(512 mb)" it
    // takes the name, skips the "(", reads 512, passes over the unit and requires the ")". An
    // empty text is valid, and the first syntax fault ends the scan with -1.
    size_t i = 0;
    const size_t n = text.size();
    auto blanks = [&] {
        while (i < n && text[i] == ' ') ++i;
    };
    for (;;) {
        blanks();
        if (i >= n) return 0;
        if (!std::isalpha(static_cast<unsigned char>(text[i]))) {
            say(33, 271, "7846-191 Syntax error in resource requirement: %1$s.\n", {text.substr(i)});
            return -1;
        }
        const size_t s = i;
        while (i < n && text[i] != ' ' && text[i] != '(') ++i;
        const std::string name = text.substr(s, i - s);
        for (char c : name)
            if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') {
                say(33, 287, "7846-200 The string \"%1$s\" is not a valid consumable resource name.\n", {name});
                return -1;
            }
        // The name ran to the end of the text, so there is no value to read.
        if (i >= n || (text[i] != ' ' && text[i] != '(' && !std::isdigit(static_cast<unsigned char>(text[i])))) {
            say(33, 264, "7846-184 The resource requirement %1$s does not have a value.\n", {name});
            return -1;
        }
        while (i < n && (text[i] == '(' || text[i] == ' ')) ++i;
        const size_t d = i;
        while (i < n && std::isdigit(static_cast<unsigned char>(text[i]))) ++i;
        // No digit stands where the value should start, as in "Name()" or "Name(-5)"; signs are
        // not accepted.
        if (i == d) {
            say(33, 265, "7846-185 The resource requirement %1$s does not have a valid value: %2$s.\n", {name, "()"});
            return -1;
        }
        // strtol stops at the largest long when the digits overflow, so an oversized number still
        // counts as greater than zero.
        const long value = std::strtol(text.substr(d, i - d).c_str(), nullptr, 10);
        const bool memory = ieq(name, "ConsumableMemory") || ieq(name, "ConsumableVirtualMemory");
        // Zero is refused for the two memories, and for ConsumableCpus when the cluster has a CPU
        // policy set; for other resources it is valid.
        if ((ieq(name, "ConsumableCpus") && config_.cpusPolicy != 0) || memory) {
            if (value <= 0) {
                sayPlain(fillFormat("7846-186 The resource requirement %1$s must have a value greater than zero.\n",
                                    {name}));
                return -1;
            }
        }
        blanks();
        // Letters after the number are passed over for the memories without checking the unit. For
        // another resource they stay in place and the test for ")" fails.
        if (memory)
            while (i < n && std::isalpha(static_cast<unsigned char>(text[i]))) ++i;
        blanks();
        if (i >= n || text[i] != ')') {
            say(33, 267, "7846-187 The value of the resource requirement %1$s is not followed by a \")\".\n", {name});
            return -1;
        }
        ++i;
        bool configured = false;
        // An unknown name is reported but does not end the scan or change the result, so the
        // entries after it are checked too.
        for (const std::string& r : config_.resourceNames) configured = configured || ieq(r, name);
        if (!configured)
            say(33, 268, "7846-188 The consumable resource %1$s is not defined.  It is ignored.\n", {name});
    }
}

// Replaces one network of the shown step with what the statement says. The lowered value is split
// at its commas: the first part is the adapter or network type, and the following parts are
// recognised by how they begin, so usage, mode, level and instances may come in a different order.
void Builder::setNetwork(int kind, const std::string& value, const std::string& origin) {
    (void)origin;
    const char* name = kind == 0 ? "MPI" : kind == 1 ? "XCPI" : "PVM";
    std::vector<std::string> parts;
    {
        std::string p;
        for (char c : lowered(value)) {
            if (c == ',') {
                parts.push_back(p);
                p.clear();
            } else {
                p += c;
            }
        }
        // The last part has no comma after it and is added here; an empty value thus still gives
        // one part, and parts[0] exists.
        parts.push_back(p);
    }
    const std::string type = trimmed(parts[0]);
    // With no networks configured there is nothing to check against and the type passes. An
    // unknown type is reported but stored.
    bool configured = config_.networks.empty();
    for (const std::string& n : config_.networks) configured = configured || n == type;
    if (!configured)
        say(33, 220,
            "7846-141 %1$s is not a configured adapter name or network type. Verify the network statement before "
            "submitting the job.\n",
            {type});
    // The record is emptied before it is filled, so that nothing inherited or read earlier mixes
    // with this statement; the type must therefore be stored after the reset.
    BuilderNet* net = netOf(name);
    *net = BuilderNet();
    setNet(name);
    net->type = type;
    // Usage and mode go through the setters by toggle name, such as "*MPI_Shared".
    const std::string pre = std::string("*") + name + "_";
    // Up to four parts after the type are read, and later ones are dropped without a message. An
    // empty part, as in "en0,,ip", matches no word and is reported.
    for (size_t i = 1; i < parts.size() && i <= 4; ++i) {
        const std::string w = trimmed(parts[i]);
        if (w.rfind("not_shared", 0) == 0) {
            setNetUsage(pre + "Not_Shared");
        } else if (w.rfind("shared", 0) == 0) {
            setNetUsage(pre + "Shared");
        } else if (w.rfind("us", 0) == 0) {
            // A PVM statement accepts neither this mode nor a level or instances; such a part is
            // reported and the rest of the statement still counts.
            if (kind == 3)
                say(33, 236, "7846-157  Cannot set US Mode in a network.PVM statement. Mode is ignored.\n");
            else
                setNetMode(pre + "US");
        } else if (w.rfind("ip", 0) == 0) {
            setNetMode(pre + "IP");
        } else if (w.rfind("low", 0) == 0 || w.rfind("average", 0) == 0 || w.rfind("high", 0) == 0) {
            if (kind == 3) {
                say(33, 275, "7846-194  Cannot set communication level in a network.PVM statement. It is ignored.\n");
                continue;
            }
            const std::string lvl = w.rfind("low", 0) == 0 ? "Low" : w.rfind("average", 0) == 0 ? "Average" : "High";
            net->level = lvl;
        } else if (w.rfind("instances", 0) == 0) {
            if (kind == 3) {
                say(33, 301, "7846-107  Cannot set instances in a network.PVM statement. It is ignored.\n");
                continue;
            }
            const size_t eq = w.find('=');
            // "instances=2" passes "2" to the setter; without an "=" the setter gets an empty
            // text.
            const std::string n = eq == std::string::npos ? "" : trimmed(w.substr(eq + 1));
            if (kind == 0)
                setMpiInstances(n);
            else
                setXcpiInstances(n);
        } else {
            say(33, 276, "7846-142  %1$s is not a valid adapter usage, mode, level, or instance. It is ignored.\n",
                {w});
        }
    }
}

}  // namespace xwq
