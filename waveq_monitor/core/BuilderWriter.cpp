// The job command file as the builder writes it, and the requirement and
// preference expressions built from the per-attribute fields.
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <sstream>

#include "Builder.h"

namespace xwq {

namespace {

// Works on its own copy of the text. The cast to unsigned char is needed because tolower is
// undefined for negative values, which a plain char can hold for bytes above 127.
std::string lowered(std::string t) {
    for (char& c : t) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return t;
}
bool ieq(const std::string& a, const std::string& b) {
    return lowered(a) == lowered(b);
}

// Splits on any run of whitespace, so a blank value gives an empty list and never an empty word.
std::vector<std::string> words(const std::string& t) {
    std::vector<std::string> out;
    std::istringstream in(t);
    for (std::string w; in >> w;) out.push_back(w);
    return out;
}

}  // namespace

// ---- expressions

std::string stringToSet(const std::string& value, const std::string& name) {
    const std::vector<std::string> w = words(value);
    if (w.empty()) return "";
    // A lone word with no space takes the plain form: R6000 for Arch gives (Arch == "R6000"). A
    // lone word with a space beside it goes on to the forms below, which use the split word and so
    // drop the space.
    if (w.size() == 1 && value.find(' ') == std::string::npos) return "(" + name + " == \"" + value + "\")";
    std::string t;
    // Several machines become one set: "a b" gives (Machine == {"a" "b"} ). stripSet turns such a
    // set back into plain words.
    if (ieq(name, "Machine")) {
        t = "(" + name + " == {";
        for (size_t i = 0; i < w.size(); ++i) t += (i ? " \"" : "\"") + w[i] + "\"";
        return t + "} )";
    }
    // Other names get one quoted comparison per word, and all must hold: "x y" for Feature gives
    // (Feature == "x") && (Feature == "y").
    for (size_t i = 0; i < w.size(); ++i) t += (i ? " && " : "") + ("(" + name + " == \"" + w[i] + "\")");
    return t;
}

// Same joining as stringToSet, but the words stay unquoted so that they compare as numbers: 3 for
// Pool gives (Pool == 3). A blank value gives an empty string.
std::string stringToReqPref(const std::string& value, const std::string& name) {
    std::string t;
    const std::vector<std::string> w = words(value);
    for (size_t i = 0; i < w.size(); ++i) t += (i ? " && " : "") + ("(" + name + " == " + w[i] + ")");
    return t;
}

namespace {

// Walks the attributes by index, so the order of the terms follows the attribute numbering and not
// the order in which the fields were filled.
std::string expression(const std::array<std::string, kAttrCount>& f, const std::string& text, bool isReq) {
    std::string out;
    // The joining " && " is added only between two real terms. A blank field that yields an empty
    // term therefore leaves no dangling operator.
    auto add = [&](const std::string& term) {
        if (term.empty()) return;
        if (!out.empty()) out += " && ";
        out += term;
    };
    const char* lead = isReq ? " (" : "(";
    for (int a = 0; a < kAttrCount; ++a) {
        const std::string& v = f[a];
        if (v.empty()) continue;
        switch (a) {
            case kArch:
            case kOpSys:
            case kMachine:
            case kFeature:
                add(stringToSet(v, attrName(a)));
                break;
            case kDisk:
            case kMemory:
            case kLargePageMemory:
            case kTotalMemory:
                add(std::string(lead) + attrName(a) + " >= " + v + ")");
                break;
            case kPool:
                add(stringToReqPref(v, "Pool"));
                break;
            case kVersion:
                // A requirement accepts the given version or a later one, while a preference asks
                // for exactly that version.
                add(std::string(" (WQ_Version ") + (isReq ? ">=" : "==") + " \"" + v + "\")");
                break;
            case kConnectivity:
                add(" (Connectivity >= " + v + ")");
                break;
            default:
                break;
        }
    }
    // The free text comes last and in its own parentheses, so an || inside it cannot regroup the
    // terms before it.
    if (!text.empty()) add(std::string(lead) + text + ")");
    return out;
}

}  // namespace

std::string requirementText(const BuilderStep& s) {
    return expression(s.req, s.reqText, true);
}
std::string preferenceText(const BuilderStep& s) {
    return expression(s.prf, s.prfText, false);
}

// Turns a set back into editable words: braces and quotes become spaces, leading spaces go, and
// each inner run shrinks to one. {"a" "b"} comes out as "a b " with one space at the end.
std::string stripSet(const std::string& text) {
    std::string t = text;
    for (char& c : t)
        if (c == '{' || c == '}' || c == '"') c = ' ';
    std::string out;
    size_t i = 0;
    while (i < t.size() && t[i] == ' ') ++i;
    bool blank = false;
    for (; i < t.size(); ++i) {
        if (t[i] == ' ') {
            blank = true;
            continue;
        }
        if (blank) out += ' ';
        blank = false;
        out += t[i];
    }
    // The trailing space matters to stringToSet: "a " for Machine is written as a set again, while
    // "a" would take the plain form.
    if (blank) out += ' ';
    return out;
}

// Rebuilds both expressions of the current step from its fields, so text put straight into
// requirements or preferences is overwritten here.
void Builder::prepareStep() {
    BuilderStep& s = step();
    s.requirements = requirementText(s);
    s.preferences = preferenceText(s);
    setSubmitHost(config_.hostName);
}

// ---- the file

namespace {

// The tail of a network value from its usage, mode, level and instances.
std::string netTail(const BuilderNet& n) {
    // The level is written only for mode US, matched in any case; the mode itself is written as it
    // was typed.
    const bool us = ieq(n.mode, "US");
    std::string t;
    // With instances present the positions are fixed, so an empty level still keeps its comma:
    // usage shared, mode IP and 2 instances give ",shared,IP,,instances=2".
    if (!n.instances.empty()) {
        t += "," + n.usage + "," + n.mode + ",";
        if (us && !n.level.empty()) t += n.level;
        t += ",instances=" + n.instances;
    } else if (us && !n.level.empty()) {
        t += "," + n.usage + "," + n.mode + "," + n.level;
    } else if (!n.mode.empty()) {
        t += "," + n.usage + "," + n.mode;
    } else if (!n.usage.empty()) {
        t += "," + n.usage;
    }
    return t;
}

}  // namespace

std::string Builder::jobText() {
    std::string o = "#!/bin/ksh\n";
    // An empty value drops the whole line, which is how unset text fields stay out of the file.
    auto line = [&](const char* kw, const std::string& v) {
        if (!v.empty()) o += std::string("# @ ") + kw + " = " + v + "\n";
    };
    const BuilderStep& f = first();
    line("job_name", f.jobName);
    line("cluster_list", f.clusterList);
    const std::string sched = config_.schedulerType;
    const bool notDefault = !ieq(sched, "WQ_DEFAULT");
    const bool flexible = ieq(sched, "BACKFILL") || ieq(sched, "GANG");
    // prepareStep and step() work on the current step, so the loop moves cur_ and puts it back
    // afterwards. An early return from the loop would leave another step selected.
    const int keep = cur_;
    // Cleared for each run, since saveJob reads it after this call to choose the file mode.
    wroteCkpt_ = false;
    for (int i = 0; i < stepCount(); ++i) {
        cur_ = i;
        // Must run before the requirements and preferences lines below, which write what it has
        // just built.
        prepareStep();
        const BuilderStep& s = step();
        line("job_type", s.jobType);
        line("executable", s.executable);
        line("arguments", s.arguments);
        line("input", s.input);
        line("output", s.output);
        line("error", s.error);
        for (const std::string& c : s.clusterOutputFiles) line("cluster_output_file", c);
        for (const std::string& c : s.clusterInputFiles) line("cluster_input_file", c);
        line("initialdir", s.initialdir);
        line("notify_user", s.notifyUser);
        if (!s.startDate.empty() || !s.startTime.empty()) {
            o += "# @ startdate =";
            if (!s.startDate.empty()) o += " " + s.startDate;
            if (!s.startTime.empty()) o += " " + s.startTime;
            o += "\n";
        }
        // A negative priority means unset, so 0 is a real value and is written.
        if (s.userPriority >= 0) line("user_priority", std::to_string(s.userPriority));
        line("image_size", s.imageSize);
        line("class", s.jobClass);
        line("hold", s.hold);
        line("account_no", s.accountNo);
        line("environment", s.environment);
        line("env_copy", s.envCopy);
        line("shell", s.shell);
        line("group", s.group);
        line("step_name", s.stepName);
        line("dependency", s.dependency);
        if (s.number != 0) line("number", std::to_string(s.number));
        line("comment", s.comment);
        static const char* const notes[] = {"always", "complete", "error", "never", "start"};
        // The range test guards the table index as well; a value outside it writes no line.
        if (s.notification >= 0 && s.notification <= 4) line("notification", notes[s.notification]);
        static const char* const ckpts[] = {"no", "yes", "interval"};
        if (s.jobTypeCode != 2 && s.checkpoint >= 0 && s.checkpoint <= 2) line("checkpoint", ckpts[s.checkpoint]);
        if (s.jobTypeCode != 2) line("restart_from_ckpt", s.restartFromCkpt);
        line("restart", s.restart);
        line("restart_on_same_nodes", s.restartOnSameNodes);
        line("requirements", s.requirements);
        line("preferences", s.preferences);
        line("Cpu_Limit", s.cpuLimit);
        line("Core_Limit", s.coreLimit);
        line("Data_Limit", s.dataLimit);
        line("File_Limit", s.fileLimit);
        line("Stack_Limit", s.stackLimit);
        line("Rss_Limit", s.rssLimit);
        line("job_cpu_limit", s.jobCpuLimit);
        line("wall_clock_limit", s.wallClockLimit);
        line("node_usage", s.nodeUsage);
        line("resources", s.resources);
        if (s.jobTypeCode == 2) {
            if (s.minProcessors >= 0) line("min_processors", std::to_string(s.minProcessors));
            if (s.maxProcessors >= 0) line("max_processors", std::to_string(s.maxProcessors));
            line("parallel_path", s.parallelPath);
            if (s.pvm.name == "PVM") {
                o += "# @ network.PVM = " + s.pvm.type;
                if (!s.pvm.usage.empty())
                    o += "," + s.pvm.usage;
                else if (!s.pvm.mode.empty())
                    o += ",";
                // An empty usage keeps its place when a mode follows, giving type,,mode.
                if (!s.pvm.mode.empty()) o += "," + s.pvm.mode;
                o += "\n";
            }
        }
        if (s.jobTypeCode == 1) {
            auto nodeLine = [&] {
                std::string n;
                // Minimum 2 and maximum 4 give "2,4", a maximum alone gives ",4", and neither
                // gives no line.
                if (s.minNodes >= 0) n = std::to_string(s.minNodes);
                if (s.maxNodes >= 0) n += "," + std::to_string(s.maxNodes);
                if (!n.empty()) o += "# @ node = " + n + "\n";
            };
            switch (s.nodeModel) {
                case 1:
                    nodeLine();
                    if (notDefault) line("tasks_per_node", s.tasksPerNode);
                    break;
                case 2:
                    if (s.minNodes >= 0) line("node", std::to_string(s.minNodes));
                    if (notDefault) line("total_tasks", s.totalTasks);
                    break;
                case 3:
                    if (flexible) {
                        if (s.blockingKind == 2) line("blocking", s.blocking);
                        if (s.blockingKind >= 3) line("blocking", "unlimited");
                    }
                    if (notDefault) line("total_tasks", s.totalTasks);
                    break;
                case 4:
                    if (flexible) line("task_geometry", s.taskGeometry);
                    break;
                default:
                    nodeLine();
                    break;
            }
            if (notDefault) {
                if (ieq(s.mpi.name, "MPI"))
                    o += std::string("# @ ") + (s.mpiXcpi ? "network.MPI_XCPI" : "network.MPI") + " = " + s.mpi.type +
                         netTail(s.mpi) + "\n";
                // One MPI_XCPI line stands for both protocols, so a separate XCPI line is written
                // only when they are not combined.
                if (!s.mpiXcpi && s.xcpi.name == "XCPI")
                    o += "# @ network.XCPI = " + s.xcpi.type + netTail(s.xcpi) + "\n";
            }
        }
        // The checkpoint fields are written whenever they are set, so that
        // a restored file keeps them; a checkpointing step makes the file
        // executable.
        if (s.jobTypeCode != 2) {
            line("ckpt_file", s.ckptFile);
            line("ckpt_dir", s.ckptDir);
            line("ckpt_execute_dir", s.ckptExecuteDir);
            line("ckpt_time_limit", s.ckptTimeLimit);
            // One such step is enough: the flag is never cleared inside the loop.
            if (s.checkpoint != 0 || ieq(s.restartFromCkpt, "yes")) wroteCkpt_ = true;
        }
        static const char* const pages[] = {"", "Y", "M", "N"};
        if (s.largePage >= 1 && s.largePage <= 3) line("large_page", pages[s.largePage]);
        line("bulkxfer", s.bulkxfer);
        if (!s.rset.empty()) {
            line("rset", s.rset);
            // The three choices share one numbering: 0 to 2 for memory, 3 to 5 for flp, 6 and 7
            // for allocation, with -1 for unset. Hence the minus 3 below: 4 picks mcm_flp_pref.
            if (ieq(s.rset, "rset_mcm_affinity") && (s.mcmMem != -1 || s.mcmFlp != -1 || s.mcmAlloc != -1)) {
                static const char* const mem[] = {" mcm_mem_req", " mcm_mem_pref", " mcm_mem_none"};
                static const char* const flp[] = {" mcm_flp_req", " mcm_flp_pref", " mcm_flp_none"};
                o += "# @ mcm_affinity_options =";
                if (s.mcmMem >= 0 && s.mcmMem <= 2) o += mem[s.mcmMem];
                if (s.mcmFlp >= 3 && s.mcmFlp <= 5) o += flp[s.mcmFlp - 3];
                if (s.mcmAlloc == 6) o += " mcm_distribute";
                if (s.mcmAlloc == 7) o += " mcm_accumulate";
                o += "\n";
            }
        }
        o += "# @ queue\n\n";
    }
    cur_ = keep;
    o += "\n";
    // Script lines come from the first step and are appended as they are, so each must carry its
    // own newline.
    for (const std::string& l : first().scriptLines) o += l;
    return o;
}

namespace {

bool writeAll(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        // write may take only part of the text, so the loop goes on from what is done. An
        // interrupted call is retried; a return of 0 counts as failure, which also prevents an
        // endless loop.
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

bool Builder::saveJob(const std::string& path, bool forSubmit, std::string* why) {
    auto failed = [&](int number, const char* text, std::vector<std::string> args) {
        const std::string t = fillFormat(text, args);
        ui_->errorDialog("builder", t);
        if (why) *why = t;
        (void)number;
        return false;
    };
    if (path.empty()) return failed(289, "7846-101 Open failed for file %1$s, errno = %2$d.", {path, "2"});
    const BuilderStep& f = first();
    // This check reports and sets foundErrors but does not stop the save.
    if (ieq(f.restartFromCkpt, "yes") && f.ckptFile.empty()) {
        ui_->errorDialog("ckpt", fillFormat("7846-182 When %1$s is specified, %2$s must also be specified.",
                                            {"Restart From Ckpt", "Ckpt File"}));
        foundErrors = true;
    }
    // Must come before the mode is computed, because building the text sets wroteCkpt_.
    const std::string text = jobText();
    // The mask can be read only by setting it, so it is put back at once.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    // A new file beside the target, renamed over it only once whole: a
    // failed write never leaves a cut job file behind.
    std::string tmpl = path + ".XXXXXX";
    // mkstemp replaces the X characters in place and needs a writable, terminated buffer;
    // afterwards name holds the real temporary path.
    std::vector<char> name(tmpl.begin(), tmpl.end());
    name.push_back('\0');
    const int fd = ::mkstemp(name.data());
    if (fd < 0) return failed(289, "7846-101 Open failed for file %1$s, errno = %2$d.", {path, std::to_string(errno)});
    // mkstemp creates the file for its owner only, so the usual mode is worked out by hand: with
    // mask 022, 0777 becomes 0755 and 0666 becomes 0644.
    const mode_t mode = (wroteCkpt_ ? 0777 : 0666) & ~mask;
    // The data is synced before the rename, so the target name does not come to point at unwritten
    // contents.
    bool ok = ::fchmod(fd, mode) == 0 && writeAll(fd, text) && ::fsync(fd) == 0;
    const int err = errno;
    // close stands first so that it runs even after an earlier failure, and its own error also
    // blocks the rename.
    ok = ::close(fd) == 0 && ok;
    if (ok && ::rename(name.data(), path.c_str()) != 0) ok = false;
    if (!ok) {
        ::unlink(name.data());
        (void)err;
        return failed(290, "7846-102 Unable to write to file %1$s.", {path});
    }
    if (!forSubmit) say(33, 102, "File %s was written.\n", {path});
    return true;
}

}  // namespace xwq
