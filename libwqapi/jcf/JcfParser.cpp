// The job command file parser: reads the directives of every step, checks
// each value and the step as a whole, and builds the Job only when the file
// has no fault at all.
//
// Reading is two-staged. The line pass sorts lines into script lines and
// directives and keeps each step's keyword values with their lines; at each
// "# @ queue" the step pass turns the values into a Step (checking them in
// an order that lets later values use earlier ones in macros). Faults are
// collected, never thrown, so one run reports every bad line.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/ConfigSnapshot.h"
#include "config/Expr.h"
#include "config/SchedulerKind.h"
#include "internal/JcfKeywords.h"
#include "internal/JcfValues.h"
#include "jcf/JobCommandFile.h"
#include "log/Debug.h"
#include "records/Credential.h"
#include "records/Job.h"
#include "records/Node.h"
#include "records/Step.h"
#include "records/Task.h"

#ifndef WQ_JCF_RELEASE
// A build may define its own release text; this is the fallback, used in the message that refuses
// PVM keywords.
#define WQ_JCF_RELEASE "1.0.0"
#endif

// POSIX leaves it to the program to declare this variable. It is the environment used when the
// options bring none.
extern char** environ;

using namespace jcf;

String JcfError::text() const {
    String t = file;
    if (line > 0) t += String::format(":%d", line);
    t += ": ";
    if (!keyword.empty()) t += keyword + ": ";
    t += message;
    return t;
}

String jcf_errors_text(const JcfErrors& errors) {
    String out;
    for (const JcfError& e : errors) {
        out += e.text();
        out += "\n";
    }
    return out;
}

namespace {

// Most lines of one repeatable keyword (cluster files) in a step.
constexpr size_t kMaxRepeats = 1000;

// The executable's size is kept in kilobytes, the unit of the free space a
// machine reports for its execute directory; a part of a kilobyte counts
// as a whole one.
long long size_in_kb(long long bytes) {
    // Adding 1023 before dividing rounds up: 1 byte gives 1, 1024 bytes give 1 and 1025 bytes give
    // 2. Zero or a negative size gives 0.
    return bytes <= 0 ? 0 : (bytes + 1023) / 1024;
}

// Scheduler types by their index in SCHEDULER_TYPE's choices.
constexpr int kSchedGang = static_cast<int>(wq::SchedulerKind::Gang);
constexpr int kSchedBackfill = static_cast<int>(wq::SchedulerKind::Backfill);
constexpr int kSchedDefault = static_cast<int>(wq::SchedulerKind::HoldAndDefer);

// One value of one keyword. The text is kept unexpanded, because its macros can be replaced only
// when the step they belong to is being built.
struct Entry {
    std::string value;
    std::string written;  // the keyword as written
    int line = 0;
    bool inherited = false;  // carried over from the step before: its faults were reported there
};

// The keywords gathered since the last queue statement, in one list per keyword indexed by Kw. A
// keyword without kMulti has at most one entry. Inherited entries do not set firstLine, so a draft
// holding nothing else does not count as the start of another step.
struct Draft {
    std::array<std::vector<Entry>, kKeywordCount> values;
    int firstLine = 0;  // the first line of this step's own keywords; 0 when none
};

// A built step with what the Job does not take from it directly: the name later steps are compared
// with, the environment text that assemble() stores in the job, and the info handed back to the
// caller.
struct StepOut {
    ContextRef<Step> step;
    JcfStepInfo info;
    std::string name;
    std::string envText;
};

// A dependency or requirement naming a step that is not an earlier one;
// told apart (later step, unknown step) once every step is known.
struct PendingName {
    int stepIndex;
    std::string name;
    std::string keyword;
    int line;
};

// Cuts at the first dot: "n1.site.org" gives "n1", and a name without a dot is returned whole.
std::string shortHost(const std::string& h) {
    size_t dot = h.find('.');
    return dot == std::string::npos ? h : h.substr(0, dot);
}

bool contains(const std::vector<String>& list, const String& word) {
    for (const String& w : list)
        if (w == word) return true;
    return false;
}

// The smaller of two limits, where a negative number means no limit: minLimit(-1, 5) is 5, and
// minLimit(7, 5) is 5 too. A plain minimum would let "no limit" win as the lowest number.
long long minLimit(long long a, long long b) {
    if (a < 0) return b;
    if (b < 0) return a;
    return a < b ? a : b;
}

// Parses one file and is used for one run() only, since its flags and drafts are not reset. It
// keeps a view of the text and references to the options and the error list, so all three must
// outlive it.
class Parser {
public:
    Parser(std::string_view text, const char* name, const JcfOptions& o, JcfErrors& errors)
        : text_(text), name_(name ? name : "stdin"), o_(o), errors_(errors) {}

    int run(Job** job, JcfInfo* info);

private:
    // The one place where the parser adds to the error list. It marks the run as failed even when
    // the list is full and the message itself is dropped.
    void error(int line, std::string_view keyword, const std::string& message);
    // A fault of a value; one inherited from the step before was already told.
    bool bad(const Entry& e, const std::string& message) {
        // The run fails even for an inherited fault that is not told again. The result is always
        // false, so a caller can report and return in one statement.
        failed_ = true;
        if (!e.inherited) error(e.line, e.written, message);
        return false;
    }
    // Counts what the caller's list already held before this run as well, because the list is
    // shared.
    bool full() const { return static_cast<int>(errors_.size()) >= kJcfMaxErrors; }

    // run() calls these in a fixed order: setup() fills the context the others read, lines() feeds
    // directive() and queue(), finish() needs the complete list of steps, and assemble() may run
    // only when nothing has failed.
    bool setup();
    void lines();
    void directive(int line, const std::string& body);
    void queue(int line);
    void finish();
    Job* assemble();

    // The value that counts for a keyword, which is the last entry. An empty value is treated as
    // no value at all, so "output =" brings back the default, and callers may read the first
    // character of a result without testing for an empty string.
    const Entry* get(const Draft& d, Kw k) const {
        const std::vector<Entry>& v = d.values[static_cast<int>(k)];
        return v.empty() || v.back().value.empty() ? nullptr : &v.back();
    }
    bool expand(const Entry& e, std::string& out);
    bool pathValue(const Draft& d, Kw k, std::string& out, const char* dflt);
    bool buildStep(const Draft& d, int queueLine, StepOut& out);
    bool shape(const Draft& d, int queueLine, Step& step, StepVars& vars, const TaskVars& exec,
               const std::vector<ResourceSpec>& resources);
    bool checkClass(const Entry& e, const std::string& cls, const std::string& group);
    bool checkGroup(const Entry& e, const std::string& group);
    bool scanExpr(const Entry& e, const char* name, int stepIndex, bool dependency, std::string& text);
    void limits(const Draft& d, const std::string& cls, Step& step, StepVars& v);
    std::string pvmMessage() const;

    std::string_view text_;
    std::string name_;
    const JcfOptions& o_;
    JcfErrors& errors_;
    // This flag, not the length of the error list, decides whether a Job is built: inherited
    // faults and names still waiting in pending_ set it without adding an error.
    bool failed_ = false;
    bool truncated_ = false;
    // A macro naming the job's number or schedule daemon stayed as written.
    bool identityLeft_ = false;

    time_t now_ = 0;
    std::string cwd_;
    std::string submitHost_;
    std::string jcfPath_;  // absolute path of the file, the default executable
    const char* const* environ_ = nullptr;
    // Stays -1 when there is no configuration. The scheduler is then unknown, and the checks in
    // shape() that depend on it let the step pass.
    int scheduler_ = -1;

    std::string script_;
    std::string jobName_;
    std::vector<String> clusterList_;
    Draft draft_;
    // Holds earlier steps only while a step is being built, so its size is the index of the
    // current one. Steps that failed are in it too.
    std::vector<std::unique_ptr<StepOut>> steps_;
    std::vector<PendingName> pending_;
    bool stopped_ = false;  // too many steps: the rest of the file is not read

    // The step being built, for the macros.
    std::string macroStep_, macroClass_, macroExec_;
    int macroStepId_ = 0;
};

void Parser::error(int line, std::string_view keyword, const std::string& message) {
    failed_ = true;
    if (full()) {
        truncated_ = true;
        return;
    }
    JcfError e;
    e.file = name_.c_str();
    e.line = line;
    e.keyword = std::string(keyword).c_str();
    e.message = message.c_str();
    if (o_.report) dprintfx(D_ALWAYS, "%s\n", e.text().c_str());
    errors_.push_back(std::move(e));
}

// Formats the message into a buffer instead of printing it, so that it can become the text of an
// ordinary fault. The line ends are cut because the error listing adds its own.
std::string Parser::pvmMessage() const {
    String buf;
    dprintfToBuf(buf, D_ALWAYS | D_NOHEADER, 26, 148, "%1$s: 7831-618 Version %2$s of Waveqor does not support %3$s.\n",
                 dprintf_command(), WQ_JCF_RELEASE, "PVM3");
    std::string m = buf.c_str();
    while (!m.empty() && m.back() == '\n') m.pop_back();
    return m;
}

// Collects what the rest of the run relies on: owner, time, environment, directory and host. The
// owner is tested first because the macros and the class and group checks use it without a test of
// their own.
bool Parser::setup() {
    if (!o_.owner) {
        error(0, "", "the submitter's identity is not known");
        return false;
    }
    // The time is read once and kept, so that the start date, the choice of the deferred state and
    // the job's queue time all agree.
    now_ = o_.now ? o_.now : time(nullptr);
    environ_ = o_.environment ? o_.environment : environ;
    if (!o_.submitCwd.empty()) {
        cwd_ = o_.submitCwd.c_str();
    } else {
        char buf[PATH_MAX];
        if (!getcwd(buf, sizeof buf)) {
            error(0, "", std::string("the current directory is not known: ") + strerror(errno));
            return false;
        }
        cwd_ = buf;
    }
    submitHost_ = o_.submitHost.empty() ? local_host_name().c_str() : o_.submitHost.c_str();
    // For standard input the path stays empty, and $(executable) in a step without its own
    // executable then stays as written. A relative name is joined to the submit directory: "a.cmd"
    // in "/home/u" gives "/home/u/a.cmd".
    if (name_ != "stdin") jcfPath_ = name_[0] == '/' ? name_ : cwd_ + "/" + name_;
    if (o_.config) scheduler_ = o_.config->cluster().getChoice(wq::setting::SCHEDULER_TYPE);
    return true;
}

// Returns 0 with a Job, or -1 with *job null and at least one fault marked. Size and NUL are
// tested before anything is parsed, and a file failing either test gets that single error.
int Parser::run(Job** job, JcfInfo* info) {
    *job = nullptr;
    if (!setup()) return -1;
    if (text_.size() > o_.maxFileSize) {
        error(0, "", "the file is larger than " + std::to_string(o_.maxFileSize) + " bytes");
        return -1;
    }
    size_t nul = text_.find('\0');
    if (nul != std::string_view::npos) {
        int line = 1 + static_cast<int>(std::count(text_.begin(), text_.begin() + static_cast<long>(nul), '\n'));
        error(line, "", "the file holds a NUL byte: it is not a text file");
        return -1;
    }
    // The caller's list may hold earlier errors. Remembering its length keeps them out of the
    // sorting below and shows whether this run added any.
    size_t before = errors_.size();
    lines();
    finish();
    // Can be needed because bad() keeps silent about inherited values while still failing the run.
    if (failed_ && errors_.size() == before) error(0, "", "the file was refused");  // never refuse without a word
    if (failed_) {
        // In line order, whichever pass found them; the file's own faults first.
        std::stable_sort(errors_.begin() + static_cast<long>(before), errors_.end(),
                         [](const JcfError& a, const JcfError& b) { return a.line < b.line; });
        // Comes after the sorting, so that the remark stands on the error the user reads last.
        if (truncated_ && !errors_.empty()) errors_.back().message += " (further faults are not listed)";
        steps_.clear();
        return -1;
    }
    *job = assemble();
    // The info is filled only on success, and before steps_ is cleared, since the step details are
    // copied from there.
    if (info) {
        info->text = String(text_.data(), static_cast<int>(text_.size()));
        info->script = script_.c_str();
        info->clusterList = Vector<String>();
        for (const String& c : clusterList_) info->clusterList.insert(c);
        info->steps.clear();
        for (auto& s : steps_) info->steps.push_back(s->info);
        info->identityLeft = identityLeft_;
    }
    steps_.clear();
    return 0;
}

// Splits the text into script lines and directives. Errors do not stop it: it goes on until the
// text ends, the error list is full or queue() has set stopped_.
void Parser::lines() {
    size_t pos = 0;
    int lineNo = 0;
    // Takes one line without its line end and counts it. A last line without a newline is still
    // returned, while a newline at the very end does not give an extra empty line. A carriage
    // return before the newline is dropped, so files with CRLF ends read alike.
    auto next = [&](std::string_view& out) {
        if (pos >= text_.size()) return false;
        size_t nl = text_.find('\n', pos);
        size_t end = nl == std::string_view::npos ? text_.size() : nl;
        out = text_.substr(pos, end - pos);
        pos = nl == std::string_view::npos ? text_.size() : nl + 1;
        ++lineNo;
        if (!out.empty() && out.back() == '\r') out.remove_suffix(1);
        return true;
    };
    // Reports against the line just read, so for a continued directive the error names the long
    // line itself and not the directive's first line.
    auto tooLong = [&](std::string_view l) {
        if (static_cast<long>(l.size()) <= o_.maxLineLength) return false;
        error(lineNo, "", "the line is longer than " + std::to_string(o_.maxLineLength) + " characters");
        return true;
    };
    std::string_view line;
    while (!stopped_ && next(line)) {
        // Once no further error can be stored, reading on would tell the user nothing new.
        if (full()) {
            truncated_ = true;
            break;
        }
        if (tooLong(line)) continue;
        size_t p = 0;
        while (p < line.size() && (line[p] == ' ' || line[p] == '\t')) ++p;
        // A directive is "#", any blanks, then "@", with blanks allowed before the "#" as well. In
        // "  #  @ queue" p becomes 2 and q becomes 5, and the body starts at index 6. The tests
        // below check p before q is used, so a blank line is safely taken as script.
        size_t q = p + 1;
        while (q < line.size() && (line[q] == ' ' || line[q] == '\t')) ++q;
        if (p >= line.size() || line[p] != '#' || q >= line.size() || line[q] != '@') {
            // Only lines that are not directives reach the script text. Each one gets a newline,
            // the last line of the file included.
            script_.append(line.data(), line.size());
            script_ += '\n';
            continue;
        }
        // Errors and keyword entries of a continued directive carry the number of its first line,
        // while lineNo moves on with each line read.
        int first = lineNo;
        std::string body(line.substr(q + 1));
        // A directive ending in a backslash goes on in the next line, whose
        // own "#" and "@" are dropped.
        bool broken = false;
        // Each round drops the backslash and joins the next line with a blank. "# @ arguments = a
        // \" followed by "# @ b" gives "arguments = a  b". The loop then tests the joined text
        // again, so a directive may span any number of lines within the length limit.
        while (!trim(body).empty() && trim(body).back() == '\\') {
            body = std::string(trim(body));
            body.pop_back();
            body = std::string(trim(body));
            std::string_view more;
            if (!next(more)) {
                error(first, "", "the directive is continued past the end of the file");
                broken = true;
                break;
            }
            if (tooLong(more)) {
                broken = true;
                break;
            }
            std::string_view m = trim(more);
            if (!m.empty() && m[0] == '#') {
                m = trim(m.substr(1));
                if (!m.empty() && m[0] == '@') m = m.substr(1);
            }
            body += ' ';
            body.append(m.data(), m.size());
            // Each line has passed its own test, but the sum may still be too long. Checking in
            // every round also keeps the joined text from growing without bound.
            if (static_cast<long>(body.size()) > o_.maxLineLength) {
                error(first, "", "the directive is longer than " + std::to_string(o_.maxLineLength) + " characters");
                broken = true;
                break;
            }
        }
        // A directive whose continuation failed already has its error, so it is dropped whole; its
        // partial text would only cause a second one.
        if (!broken) directive(first, body);
    }
}

// Splits one directive into keyword and value, checks what can be told without the rest of the
// step, and stores the value in the draft. Only job_name, cluster_list and queue take effect at
// once.
void Parser::directive(int line, const std::string& body) {
    for (char c : body) {
        unsigned char u = static_cast<unsigned char>(c);
        // The character is looked at as unsigned, since a plain char may be negative for bytes
        // above 0x7f and would then be judged by the wrong test. A tab is the one control
        // character allowed, and UTF-8 text beyond ASCII is refused.
        if ((u < 0x20 && c != '\t') || u >= 0x7f) {
            error(line, "", "the directive holds a character that is not printable ASCII");
            return;
        }
    }
    std::string_view b = trim(body);
    size_t k = 0;
    while (k < b.size() && b[k] != ' ' && b[k] != '\t' && b[k] != '=') ++k;
    // The keyword ends at a blank or at "=", so "class=a" and "class = a" both give the word
    // "class" with the rest starting at "=".
    std::string_view word = b.substr(0, k);
    std::string_view rest = trim(b.substr(k));
    if (word.empty()) {
        error(line, "",
              rest.empty() ? "the directive names no keyword" : "the directive names no keyword before \"=\"");
        return;
    }
    const KeywordDef* def = find_keyword(word);
    if (!def) {
        error(line, word, "this is not a job command file keyword");
        return;
    }
    // Handled before the "=" is asked for, because queue is the one keyword that stands alone.
    if (def->kw == Kw::Queue) {
        if (!rest.empty()) {
            error(line, word, "queue takes no value");
            return;
        }
        queue(line);
        return;
    }
    if (rest.empty() || rest[0] != '=') {
        error(line, word, "the keyword must be followed by \"=\" and its value");
        return;
    }
    std::string_view value = trim(rest.substr(1));
    // Tested before the empty value, so that a PVM keyword gets the message about PVM and not one
    // about its value.
    if (def->flags & kPvm) {
        error(line, word, pvmMessage());
        return;
    }
    if (value.empty() && !(def->flags & kEmptyOk)) {
        error(line, word, "the keyword has no value");
        return;
    }
    // queue() adds a step even when it is faulty, so this test holds from the first accepted queue
    // statement on.
    if ((def->flags & kJobWide) && !steps_.empty()) {
        error(line, word, "the keyword is the whole job's and must stand before the first queue statement");
        return;
    }
    Entry e{std::string(value), std::string(word), line, false};
    // Expanded here and not at a queue statement, so $(job_name) is ready for the first step. No
    // step exists yet: $(stepid) gives 0, $(step_name) gives nothing, and $(class) and
    // $(executable) stay as written. An earlier job_name is what $(job_name) refers to in a later
    // one.
    if (def->kw == Kw::JobName) {
        // A value as any other: its macros are replaced, and one that is
        // not a macro of the file is an error, not a part of the name.
        std::string name;
        if (!expand(e, name)) return;
        jobName_ = std::move(name);
        if (jobName_.size() > 1024) error(line, word, "the job name is longer than 1024 characters");
        return;
    }
    if (def->kw == Kw::ClusterList) {
        // A later cluster_list replaces the earlier one. Names may be separated by commas or
        // blanks, so "a, b" gives a and b, and doubled separators add no empty names.
        clusterList_.clear();
        std::string v = e.value;
        std::replace(v.begin(), v.end(), ',', ' ');
        size_t i = 0;
        while (i < v.size()) {
            while (i < v.size() && (v[i] == ' ' || v[i] == '\t')) ++i;
            size_t s = i;
            while (i < v.size() && v[i] != ' ' && v[i] != '\t') ++i;
            if (i > s) clusterList_.push_back(String(v.c_str() + s, static_cast<int>(i - s)));
        }
        bool any = false;
        for (const String& c : clusterList_) any = any || stricmp(c.c_str(), "any") == 0;
        if (any && clusterList_.size() > 1) error(line, word, "the reserved word any cannot stand with cluster names");
        return;
    }
    // Reached by step keywords only. finish() uses this line to tell that keywords were left over
    // after the last queue statement.
    if (draft_.firstLine == 0) draft_.firstLine = line;
    std::vector<Entry>& slot = draft_.values[static_cast<int>(def->kw)];
    // The last of several equal keywords wins, and it also takes the place of a value inherited
    // from the step before. Keywords with kMulti skip this and keep the earlier entries.
    if (!(def->flags & kMulti)) slot.clear();
    if (slot.size() >= kMaxRepeats) {
        error(line, word, "the keyword is given more than " + std::to_string(kMaxRepeats) + " times in one step");
        return;
    }
    slot.push_back(std::move(e));
}

// Turns the draft into a step and prepares the next draft. Having too many steps ends the reading
// through stopped_, so the limit is reported just once.
void Parser::queue(int line) {
    if (static_cast<int>(steps_.size()) >= o_.maxSteps) {
        error(line, "queue", "the job has more than " + std::to_string(o_.maxSteps) + " steps");
        stopped_ = true;
        return;
    }
    auto out = std::make_unique<StepOut>();
    bool ok = buildStep(draft_, line, *out);
    if (!ok) failed_ = true;
    // The next step starts from the defaults and the inherited keywords.
    Draft next;
    for (int k = 0; k < kKeywordCount; ++k) {
        if (!(keyword_def(static_cast<Kw>(k)).flags & kInherited)) continue;
        // The entries are copied rather than moved, and the copy is marked as inherited. If
        // "job_type = foo" stands before three queue statements, the fault is told for the first
        // step only, while all three fail.
        next.values[k] = draft_.values[k];
        for (Entry& e : next.values[k]) e.inherited = true;
    }
    draft_ = std::move(next);
    // Must follow buildStep(), which takes the size of steps_ as its index. A faulty step is added
    // as well, so that later steps keep their numbers and can still refer to its name.
    steps_.push_back(std::move(out));
}

// Runs after the last line, when the list of steps is complete. It reports the leftovers no queue
// statement claimed and settles the step names that could not be judged earlier.
void Parser::finish() {
    // Not done after too many steps, since keywords left there are a result of the early stop.
    if (!stopped_ && draft_.firstLine != 0) {
        int line = draft_.firstLine;
        std::string kw;
        // The draft records only the line, so the keyword is searched for by that line. If a later
        // directive replaced the entry, nothing matches and the error gives the line alone.
        for (const auto& v : draft_.values)
            for (const Entry& e : v)
                if (!e.inherited && e.line == line) kw = e.written;
        error(line, kw, "the keyword comes after the last queue statement and belongs to no step");
    }
    // Said only when nothing else has failed, so that a file with other faults does not get this
    // one on top.
    if (steps_.empty() && !failed_) error(0, "", "the file has no \"# @ queue\" statement: it describes no job step");
    // The run was marked as failed when a name was put here; this loop only finds the fitting
    // message. For step 1, a name found at index 1 names itself, one found at index 3 comes later,
    // and -1 means it is unknown.
    for (const PendingName& p : pending_) {
        int found = -1;
        for (size_t i = 0; i < steps_.size(); ++i)
            if (iequals(steps_[i]->name, p.name)) found = static_cast<int>(i);
        if (found == p.stepIndex)
            error(p.line, p.keyword, "the step cannot name itself (" + p.name + ")");
        else if (found > p.stepIndex)
            error(p.line, p.keyword, "step " + p.name + " comes after this step; only earlier steps can be named");
        else
            error(p.line, p.keyword, "there is no step named " + p.name + " before this step");
    }
}

// ---- values of one step --------------------------------------------------

bool Parser::expand(const Entry& e, std::string& out) {
    // Replaces the macros in a single pass, so text put in by a macro is not searched for further
    // macros. With job number 12, "out.$(jobid).$(stepid)" in step 1 becomes "out.12.1". On a
    // fault, out is left untouched.
    const std::string& v = e.value;
    std::string r;
    size_t i = 0;
    while (i < v.size()) {
        // A "$" without "(" after it is ordinary text and is copied as it stands.
        if (v[i] != '$' || i + 1 >= v.size() || v[i + 1] != '(') {
            r += v[i++];
            continue;
        }
        size_t close = v.find(')', i + 2);
        if (close == std::string::npos) return bad(e, "a macro \"$(\" is not closed by \")\"");
        std::string name = lower(std::string_view(v).substr(i + 2, close - i - 2));
        // Two results are kept apart: an unknown name is a fault, while a known macro that has no
        // value yet stays in the text as written.
        std::optional<std::string> val;
        bool known = true;
        std::string sched = o_.scheddHost.c_str();
        if (name == "host") {
            val = shortHost(submitHost_);
        } else if (name == "hostname") {
            val = submitHost_;
        } else if (name == "domain") {
            size_t dot = submitHost_.find('.');
            val = dot == std::string::npos ? std::string() : submitHost_.substr(dot + 1);
        } else if (name == "user") {
            val = o_.owner->uname().c_str();
        } else if (name == "jobid" || name == "cluster") {
            // Without a job number the macro is left in place and the caller is told through
            // identityLeft. The schedd macros below do the same when the host is not known.
            if (o_.jobNumber >= 0) val = std::to_string(o_.jobNumber);
            identityLeft_ = identityLeft_ || !val;
        } else if (name == "stepid" || name == "process") {
            val = std::to_string(macroStepId_);
        } else if (name == "job_name") {
            if (!jobName_.empty()) val = jobName_;
        } else if (name == "step_name") {
            val = macroStep_;
        } else if (name == "class") {
            if (!macroClass_.empty()) val = macroClass_;
        } else if (name == "schedd_host") {
            if (!sched.empty()) val = shortHost(sched);
            identityLeft_ = identityLeft_ || !val;
        } else if (name == "schedd_hostname") {
            if (!sched.empty()) val = sched;
            identityLeft_ = identityLeft_ || !val;
        } else if (name == "executable") {
            if (!macroExec_.empty()) val = macroExec_;
        } else if (name == "base_executable") {
            // When there is no slash, rfind gives npos, and adding 1 wraps to 0, so the whole name
            // is taken. For "/bin/ls" the slash is at 4 and the result is "ls".
            if (!macroExec_.empty()) val = macroExec_.substr(macroExec_.rfind('/') + 1);
        } else {
            known = false;
        }
        if (!known) return bad(e, "$(" + name + ") is not a macro of the job command file");
        r += val ? *val : v.substr(i, close - i + 1);
        i = close + 1;
        // A short value can name the same long macro many times, so the length is tested after
        // each replacement and not only at the end.
        if (static_cast<long>(r.size()) > o_.maxLineLength)
            return bad(e,
                       "the value is longer than " + std::to_string(o_.maxLineLength) + " characters with its macros");
    }
    out = std::move(r);
    return true;
}

// Gives the default for a missing or empty value. If a macro is faulty it returns false and leaves
// out as it was.
bool Parser::pathValue(const Draft& d, Kw k, std::string& out, const char* dflt) {
    const Entry* e = get(d, k);
    if (!e) {
        out = dflt;
        return true;
    }
    return expand(*e, out);
}

// Checks that the class is configured and that both the owner and the chosen group may use it. An
// empty include list admits everyone, and the exclude list wins over the include list: a user on
// both is refused. Without a configuration, any class is accepted.
bool Parser::checkClass(const Entry& e, const std::string& cls, const std::string& group) {
    const ConfigSnapshot* c = o_.config;
    if (!c || cls == "No_Class") return true;
    const Stanza* st = c->find_stanza(cls.c_str(), StanzaType::Class);
    if (!st) return bad(e, "class " + cls + " is not a configured class");
    const String& user = o_.owner->uname();
    std::vector<String> inc = st->getList(wq::setting::INCLUDE_USERS), exc = st->getList(wq::setting::EXCLUDE_USERS);
    if ((!inc.empty() && !contains(inc, user)) || contains(exc, user))
        return bad(e, "user " + std::string(user.c_str()) + " may not use class " + cls);
    std::vector<String> incg = st->getList(wq::setting::INCLUDE_GROUPS),
                        excg = st->getList(wq::setting::EXCLUDE_GROUPS);
    String g(group.c_str());
    if ((!incg.empty() && !contains(incg, g)) || contains(excg, g))
        return bad(e, "group " + group + " may not use class " + cls);
    return true;
}

// Uses the same include and exclude rule as checkClass(), applied to the owner as a member of the
// group.
bool Parser::checkGroup(const Entry& e, const std::string& group) {
    const ConfigSnapshot* c = o_.config;
    if (!c || group == "No_Group") return true;
    const Stanza* st = c->find_stanza(group.c_str(), StanzaType::Group);
    if (!st) return bad(e, "group " + group + " is not a configured group");
    const String& user = o_.owner->uname();
    std::vector<String> inc = st->getList(wq::setting::INCLUDE_USERS), exc = st->getList(wq::setting::EXCLUDE_USERS);
    if ((!inc.empty() && !contains(inc, user)) || contains(exc, user))
        return bad(e, "user " + std::string(user.c_str()) + " is not a member of group " + group);
    return true;
}

// Checks an expression and the steps it names, and gives back the value's own text. In a
// dependency each name is a step; elsewhere only names of the form "machine.<step>" are, so
// "Machine.s1" refers to step s1 and other names are skipped.
bool Parser::scanExpr(const Entry& e, const char* name, int stepIndex, bool dependency, std::string& text) {
    // scan() is given a whole statement, so the keyword and "=" are put in front of the value.
    // That added part is not stored in text.
    std::string stmt = std::string(name) + " = " + e.value;
    String why;
    Expr* x = scan(stmt.c_str(), &why);
    if (!x) return bad(e, "the expression is not valid: " + std::string(why.c_str()));
    bool ok = true;
    for (const ExprToken& t : expr_postfix(x)) {
        if (t.kind != ExprToken::Kind::Name) continue;
        std::string n = t.text.c_str();
        std::string stepName;
        if (dependency) {
            stepName = n;
        } else if (n.size() > 8 && iequals(std::string_view(n).substr(0, 8), "machine.")) {
            stepName = n.substr(8);
        } else {
            continue;
        }
        bool earlier = false;
        for (int i = 0; i < stepIndex; ++i)
            earlier = earlier || iequals(steps_[static_cast<size_t>(i)]->name, stepName);
        if (!earlier && !e.inherited) {
            // A name that is no earlier step may be a later one, which cannot be told yet. The
            // step fails at once, but the message is left to finish().
            pending_.push_back({stepIndex, stepName, e.written, e.line});
            failed_ = true;
            ok = false;
        }
    }
    // The expression belongs to this method once scan() has succeeded, so it is freed on the one
    // path that follows; a failed scan returned earlier with nothing to free.
    free_expr(x);
    text = e.value;
    return ok;
}

// Sets one of the step's limits; the limits are of several types, so the
// table below names each by its setter.
using LimitSetter = void (*)(StepVars&, long long hard, long long soft);
template <auto M>
void setLimit(StepVars& v, long long hard, long long soft) {
    (v.*M).set(hard, soft);
}

// Works out each limit from the step's own value, the class and, for the wall clock, the class
// default. It returns nothing: a faulty value fails the run through bad().
void Parser::limits(const Draft& d, const std::string& cls, Step& step, StepVars& v) {
    struct Row {
        Kw kw;
        bool time;
        const char* classKeyword;
        LimitSetter eff;
        LimitSetter orig;
        unsigned flag;
    };
    // A null orig means that the user's value is not kept apart from the effective one, and flag 0
    // means that no step flag records it. Both are tested before use.
    static constexpr Row rows[] = {
        {Kw::CpuLimit, true, "cpu_limit", &setLimit<&StepVars::cpuLimit>, &setLimit<&StepVars::origCpuLimit>,
         CPU_LIMIT_USER},
        {Kw::CoreLimit, false, "core_limit", &setLimit<&StepVars::coreLimit>, &setLimit<&StepVars::origCoreLimit>,
         CORE_LIMIT_USER},
        {Kw::DataLimit, false, "data_limit", &setLimit<&StepVars::dataLimit>, &setLimit<&StepVars::origDataLimit>,
         DATA_LIMIT_USER},
        {Kw::FileLimit, false, "file_limit", &setLimit<&StepVars::fileLimit>, &setLimit<&StepVars::origFileLimit>,
         FILE_LIMIT_USER},
        {Kw::StackLimit, false, "stack_limit", &setLimit<&StepVars::stackLimit>, &setLimit<&StepVars::origStackLimit>,
         STACK_LIMIT_USER},
        {Kw::RssLimit, false, "rss_limit", &setLimit<&StepVars::rssLimit>, &setLimit<&StepVars::origRssLimit>,
         RSS_LIMIT_USER},
        {Kw::JobCpuLimit, true, "job_cpu_limit", &setLimit<&StepVars::stepCpuLimit>, nullptr, 0},
        {Kw::WallClockLimit, true, "wall_clock_limit", &setLimit<&StepVars::wallClockLimit>,
         &setLimit<&StepVars::origWallClockLimit>, 0},
        {Kw::CkptTimeLimit, true, "ckpt_time_limit", &setLimit<&StepVars::ckptTimeLimit>, nullptr, 0},
    };
    const Stanza* st = o_.config ? &o_.config->find_stanza_or_default(cls.c_str(), StanzaType::Class) : nullptr;
    auto classLimit = [&](const char* kw, bool time, LimitPair& out) {
        if (!st) return false;
        // A class value that is missing, empty or not readable counts as no class limit, and the
        // reason is dropped, so a user's file is not blamed for it.
        std::optional<String> text = st->value(kw);
        if (!text || text->empty()) return false;
        std::string why;
        return parseLimit(trim(text->c_str()), time, out, why);  // a bad class value is the configuration's fault
    };
    for (const Row& r : rows) {
        LimitPair user, cl, def;
        bool haveUser = false;
        if (const Entry* e = get(d, r.kw)) {
            std::string why;
            if (!parseLimit(e->value, r.time, user, why)) {
                bad(*e, why);
                continue;
            }
            haveUser = true;
        }
        bool haveClass = classLimit(r.classKeyword, r.time, cl);
        LimitPair eff;
        // The step's own value comes first, then def_wall_clock_limit for the wall clock, then the
        // class limit. The user's figures are stored before they are capped, so the original
        // request stays known.
        if (haveUser) {
            eff = user;
            if (r.orig) r.orig(v, user.hard, user.soft);
            if (r.flag) step.setFlag(r.flag);
        } else if (r.kw == Kw::WallClockLimit && classLimit("def_wall_clock_limit", true, def)) {
            eff = def;
            v.defaultWallClockLimit.set(def.hard, def.soft);
        } else if (haveClass) {
            eff = cl;
        }
        if (haveClass) {
            // The class limit caps whichever value was chosen. A request of hard 100 and soft 80
            // in a class with hard 60 and soft 50 becomes 60 and 50, while the stored original
            // remains 100 and 80.
            eff.hard = minLimit(eff.hard, cl.hard);
            eff.soft = minLimit(eff.soft, cl.soft);
        }
        // Comes after both caps, so that the soft limit never ends above the hard one. A soft
        // limit below 0 takes the hard limit's value.
        eff.soft = minLimit(eff.soft, eff.hard);
        r.eff(v, eff.hard, eff.soft);
    }
}

// Builds one step in an order that matters: name, group, class, directory and executable set the
// macro values used by the later keywords. Most faults do not end it, so one pass reports as many
// as it can. The final state is the first that fits: not queued with a dependency, held, deferred
// for a future start date, else idle.
bool Parser::buildStep(const Draft& d, int queueLine, StepOut& out) {
    const int index = static_cast<int>(steps_.size());
    bool ok = true;
    // bad() stands before "&& ok" so that it is called even when the step has already failed. The
    // other way round, only the first fault would be reported.
    auto fail = [&](const Entry& e, const std::string& m) { ok = bad(e, m) && ok; };
    Step* step = Step::_allocFcn();
    out.step.reset(step);
    StepVars& v = step->stepVars();
    step->setNumber(index);

    // Job type first: it decides which keywords the step may hold.
    bool parallel = false;
    // A missing job_type means serial. So does a faulty one, which means that the parallel
    // keywords of such a step are reported as well.
    if (const Entry* e = get(d, Kw::JobType)) {
        if (iequals(e->value, "parallel")) {
            parallel = true;
        } else if (iequals(e->value, "pvm3")) {
            fail(*e, pvmMessage());
        } else if (!iequals(e->value, "serial")) {
            fail(*e, "\"" + e->value + "\" is not a job type (serial or parallel)");
        }
    }
    step->setMode(parallel ? Step::PARALLEL : Step::SERIAL);
    if (parallel) step->setFlag(JOB_PARALLEL);
    if (!parallel) {
        // Goes by the table's flag, so a new keyword marked kParallel is covered here without
        // further code.
        for (int k = 0; k < kKeywordCount; ++k) {
            if (!(keyword_def(static_cast<Kw>(k)).flags & kParallel)) continue;
            if (const Entry* e = get(d, static_cast<Kw>(k)))
                fail(*e, "the keyword is valid only in a parallel job step");
        }
    }

    // Step name, unique in the job.
    out.name = std::to_string(index);
    // A step without step_name is called by its index, such as "0" for the first. A refused name
    // leaves that default in place, and the check for duplicates ignores case.
    if (const Entry* e = get(d, Kw::StepName)) {
        bool dup = false;
        for (auto& s : steps_) dup = dup || iequals(s->name, e->value);
        if (!isStepName(e->value))
            fail(*e, "\"" + e->value + "\" is not a step name (a letter or '_', then letters, digits and '_')");
        else if (dup)
            fail(*e, "another step of the job is already named " + e->value);
        else
            out.name = e->value;
    }
    step->setName(out.name.c_str());
    macroStep_ = out.name;
    macroStepId_ = index;

    // Class and group: the file's, else the owner's defaults.
    const Stanza* userStanza =
        o_.config ? &o_.config->find_stanza_or_default(o_.owner->uname().c_str(), StanzaType::User) : nullptr;
    // The group is settled before the class because checkClass() needs it. It starts as
    // "No_Group", may be replaced by the owner's default, where "Unix_Group" stands for the
    // owner's login group, and last by the file's own value, the only one that goes through
    // checkGroup().
    std::string group = "No_Group";
    if (userStanza) {
        String g = userStanza->getString(wq::setting::DEFAULT_GROUP);
        if (!g.empty()) group = g.c_str();
        if (stricmp(group.c_str(), "Unix_Group") == 0) group = o_.owner->gname().c_str();
    }
    if (const Entry* e = get(d, Kw::Group)) {
        if (!isPlainName(e->value))
            fail(*e, "\"" + e->value + "\" is not a group name");
        else if (checkGroup(*e, e->value))
            group = e->value;
        else
            ok = false;
    }
    // Of the owner's default classes the first one is used, and the file's own class replaces it
    // once it has passed checkClass().
    std::string cls = "No_Class";
    if (userStanza) {
        std::vector<String> dc = userStanza->getList(wq::setting::DEFAULT_CLASS);
        if (!dc.empty()) cls = dc[0].c_str();
    }
    if (const Entry* e = get(d, Kw::Class)) {
        if (!isPlainName(e->value))
            fail(*e, "\"" + e->value + "\" is not a class name");
        else if (checkClass(*e, e->value, group))
            cls = e->value;
        else
            ok = false;
    }
    v.jobClass = cls.c_str();
    v.group = group.c_str();
    macroClass_ = cls;

    // What runs, and where.
    std::string initialDir = cwd_;
    if (const Entry* e = get(d, Kw::InitialDir)) {
        std::string dir;
        if (expand(*e, dir)) {
            // A relative directory is taken from the submit directory, not from the initial
            // directory of an earlier step.
            initialDir = dir[0] == '/' ? dir : cwd_ + "/" + dir;
            struct stat sb {};
            // With checkFiles off the paths are accepted unseen, as they may belong to another
            // machine.
            if (o_.checkFiles && (stat(initialDir.c_str(), &sb) != 0 || !S_ISDIR(sb.st_mode)))
                fail(*e, "the initial directory " + initialDir + " is not a directory");
        } else {
            ok = false;
        }
    }
    v.initialDir = initialDir.c_str();

    TaskVars exec;
    // Cleared before the executable is expanded, so that $(executable) inside its own value does
    // not pick up the program of the step before.
    macroExec_.clear();
    if (const Entry* e = get(d, Kw::Executable)) {
        std::string path;
        if (expand(*e, path)) {
            if (path[0] != '/') path = cwd_ + "/" + path;
            struct stat sb {};
            if (o_.checkFiles && (stat(path.c_str(), &sb) != 0 || !S_ISREG(sb.st_mode)))
                fail(*e, "the executable " + path + " is not a file");
            else if (o_.checkFiles)
                exec.execSize = size_in_kb(sb.st_size);
            exec.executable = path.c_str();
            macroExec_ = path;
        } else {
            ok = false;
        }
    } else {
        // Without an executable the job command file itself is run. Its size is that of the text
        // already read, so no file has to be looked at.
        out.info.executableIsJcf = true;
        exec.executable = jcfPath_.c_str();
        exec.execSize = size_in_kb(static_cast<long long>(text_.size()));
        macroExec_ = jcfPath_;
    }
    if (const Entry* e = get(d, Kw::Arguments)) {
        std::string args;
        if (expand(*e, args))
            exec.execArgs = args.c_str();
        else
            ok = false;
    }
    std::string in, outFile, err;
    // The call stands before "&& ok" on purpose: if it came second, an earlier fault would skip it
    // and leave the file name empty and its macros unchecked.
    ok = pathValue(d, Kw::Input, in, "/dev/null") && ok;
    ok = pathValue(d, Kw::Output, outFile, "/dev/null") && ok;
    ok = pathValue(d, Kw::Error, err, "/dev/null") && ok;
    v.inputFile = in.c_str();
    v.outputFile = outFile.c_str();
    v.errorFile = err.c_str();
    if (const Entry* e = get(d, Kw::Shell)) {
        // The first character can be read without a test, because get() does not return an empty
        // value.
        if (e->value[0] != '/')
            fail(*e, "the shell " + e->value + " is not a full path name");
        else
            v.shell = e->value.c_str();
    }
    // The program run at the step's start and end instead of mail: its
    // path, then one text given to it whole as its second argument.
    if (const Entry* e = get(d, Kw::Tracker)) {
        std::string value;
        if (!expand(*e, value)) {
            ok = false;
        } else if (!value.empty()) {
            // With "/home/u" as the submit directory, "note.sh  a b" gives the program
            // "/home/u/note.sh" and the arguments "a b". Blanks between the two are dropped, those
            // inside the arguments stay. Without arguments, rest is npos and the text is empty.
            const size_t end = value.find_first_of(" \t");
            std::string program = value.substr(0, end);
            const size_t rest = end == std::string::npos ? end : value.find_first_not_of(" \t", end);
            if (program[0] != '/') program = cwd_ + "/" + program;
            step->tracker = program.c_str();
            step->trackerArgs = rest == std::string::npos ? "" : value.substr(rest).c_str();
        }
    }

    // Mail, hold, time, priority and the plain texts.
    v.notification = StepVars::NOTIFY_COMPLETE;
    if (const Entry* e = get(d, Kw::Notification)) {
        // The position of the matched word picks the code, so the two lists must keep the same
        // order and length. The other word lists in this method that have a code table beside them
        // work the same way.
        static const std::vector<const char*> words = {"always", "error", "start", "never", "complete"};
        static const int codes[] = {StepVars::NOTIFY_ALWAYS, StepVars::NOTIFY_ERROR, StepVars::NOTIFY_START,
                                    StepVars::NOTIFY_NEVER, StepVars::NOTIFY_COMPLETE};
        int i = 0;
        std::string why;
        if (parseChoice(e->value, words, i, why))
            v.notification = codes[i];
        else
            fail(*e, why);
    }
    if (const Entry* e = get(d, Kw::NotifyUser)) v.notifyUser = e->value.c_str();
    if (const Entry* e = get(d, Kw::Hold)) {
        static const std::vector<const char*> words = {"user", "system", "usersys"};
        int i = 0;
        std::string why;
        if (parseChoice(e->value, words, i, why)) {
            v.hold = i == 0 ? StepVars::USER_HOLD : i == 1 ? StepVars::SYSTEM_HOLD : StepVars::USERSYS_HOLD;
            // The index is 0 for user, 1 for system and 2 for usersys, so "not 1" covers user and
            // usersys, and "not 0" covers system and usersys. The value usersys thus sets both
            // flags.
            if (i != 1) step->setFlag(USER_HOLD);
            if (i != 0) step->setFlag(SYSTEM_HOLD);
        } else {
            fail(*e, why);
        }
    }
    if (const Entry* e = get(d, Kw::StartDate)) {
        long long when = 0;
        std::string why;
        // The value is read against now_, the same moment the step's state is decided by further
        // down.
        if (parseStartDate(e->value, now_, when, why))
            v.startDate = static_cast<int>(when);
        else
            fail(*e, why);
    }
    if (const Entry* e = get(d, Kw::UserPriority)) {
        long long p = 0;
        std::string why;
        if (parseInt(e->value, 0, 100, p, why)) {
            v.userPriority = static_cast<int>(p);
        } else {
            fail(*e, why);
        }
    }
    // Set outside the test, so that a step without user_priority carries the same default in both
    // places.
    step->prio = v.userPriority;
    if (const Entry* e = get(d, Kw::ImageSize)) {
        long long bytes = 0;
        std::string why;
        // The size is kept in whole kilobytes, rounded up, and must fit an int: the largest is
        // 2147483647 kb, one below 2048 gb. An empty reason means that the value was readable but
        // out of range, which selects the message.
        if (!parseSizeValue(e->value, 1024, bytes, why) || bytes <= 0 ||
            (bytes + 1023) / 1024 > static_cast<long long>(INT_MAX))
            fail(*e, why.empty() ? "the image size must be above 0 and below 2048 gb" : why);
        else
            v.imageSize = static_cast<int>((bytes + 1023) / 1024);
    }
    if (const Entry* e = get(d, Kw::AccountNo)) v.account = e->value.c_str();
    if (const Entry* e = get(d, Kw::Comment)) {
        std::string c;
        if (expand(*e, c))
            v.comment = c.c_str();
        else
            ok = false;
    }
    if (const Entry* e = get(d, Kw::Number)) {
        long long n = 0;
        std::string why;
        if (parseInt(e->value, 0, INT_MAX, n, why))
            out.info.number = static_cast<int>(n);
        else
            fail(*e, why);
    }
    if (const Entry* e = get(d, Kw::Environment)) {
        std::vector<std::string> env;
        std::string why;
        // Both forms are kept: the text as written, for the step and for the job's environment
        // list, and the entries worked out from it with environ_.
        if (parseEnvironment(e->value, environ_, env, why)) {
            v.environment = e->value.c_str();
            out.envText = e->value;
            for (const std::string& x : env) v.env.insert(x.c_str());
        } else {
            fail(*e, why);
        }
    }
    if (const Entry* e = get(d, Kw::EnvCopy)) {
        static const std::vector<const char*> words = {"all", "master"};
        int i = 0;
        std::string why;
        if (parseChoice(e->value, words, i, why))
            out.info.envCopy = words[static_cast<size_t>(i)];
        else
            fail(*e, why);
    }

    // Checkpointing and restart.
    if (const Entry* e = get(d, Kw::Checkpoint)) {
        static const std::vector<const char*> words = {"no", "yes", "interval", "user_initiated", "system_initiated"};
        static const int codes[] = {StepVars::CHECKPOINT_NO, StepVars::CHECKPOINT_YES, kJcfCheckpointInterval,
                                    StepVars::USER_INITIATED, StepVars::SYSTEM_INITIATED};
        int i = 0;
        std::string why;
        if (parseChoice(e->value, words, i, why))
            v.checkpoint = codes[i];
        else
            fail(*e, why);
    }
    // A step may be restarted unless it says otherwise, so this bit is set before the loop, where
    // "restart = no" clears it again.
    v.stepFlags |= StepVars::RESTART;
    struct Flag {
        Kw kw;
        int bit;
    };
    for (const Flag& f : {Flag{Kw::Restart, StepVars::RESTART}, Flag{Kw::RestartFromCkpt, StepVars::RESTART_FROM_CKPT},
                          Flag{Kw::RestartOnSameNodes, StepVars::RESTART_ON_SAME_NODES}}) {
        const Entry* e = get(d, f.kw);
        if (!e) continue;
        bool yes = false;
        std::string why;
        if (!parseYesNo(e->value, yes, why)) {
            fail(*e, why);
            continue;
        }
        // Changes just the one bit, so the three keywords do not disturb each other's settings.
        v.stepFlags = yes ? (v.stepFlags | f.bit) : (v.stepFlags & ~f.bit);
    }
    std::string ckptFile, ckptDir;
    // Asked before the path is read, so that a keyword not given leaves the step's own default
    // instead of an empty text.
    if (get(d, Kw::CkptFile)) {
        ok = pathValue(d, Kw::CkptFile, ckptFile, "") && ok;
        v.ckptFile = ckptFile.c_str();
    }
    if (get(d, Kw::CkptDir)) {
        ok = pathValue(d, Kw::CkptDir, ckptDir, "") && ok;
        v.ckptDir = ckptDir.c_str();
    }
    if (get(d, Kw::CkptExecuteDir)) {
        std::string x;
        ok = pathValue(d, Kw::CkptExecuteDir, x, "") && ok;
        v.editCkpt().ckptExecuteDir = x.c_str();
        v.editCkpt().ckptExecDirSrc = 2;
    }
    // Must follow both the flags and ckpt_file, since it compares the two. It calls error()
    // directly, because bad() would say nothing about an inherited value.
    if (const Entry* e = get(d, Kw::RestartFromCkpt)) {
        // The value may be the step before's, where it was fine: then the
        // fault is this step's and is told at its queue line.
        if (v.restartFromCkpt() && ckptFile.empty()) {
            ok = false;
            error(e->inherited ? queueLine : e->line, e->written,
                  std::string("restart_from_ckpt = yes needs ckpt_file, the checkpoint to restart from") +
                      (e->inherited ? " (restart_from_ckpt is carried over from the step before)" : ""));
        }
    }

    // Expressions.
    std::string req, pref;
    // The checked texts wait in req and pref until shape() has created the nodes they are set on.
    if (const Entry* e = get(d, Kw::Requirements)) ok = scanExpr(*e, "REQUIREMENTS", index, false, req) && ok;
    if (const Entry* e = get(d, Kw::Preferences)) ok = scanExpr(*e, "PREFERENCES", index, false, pref) && ok;
    if (const Entry* e = get(d, Kw::Dependency)) {
        std::string dep;
        if (scanExpr(*e, "DEPENDENCY", index, true, dep)) {
            step->dependency = dep.c_str();
            // This flag decides the state at the end of the method: a step with a dependency is
            // not queued, whatever its hold or start date.
            step->setFlag(DEPENDENT_STEP);
        } else {
            ok = false;
        }
    }

    limits(d, cls, *step, v);

    // Machine use.
    if (const Entry* e = get(d, Kw::NodeUsage)) {
        static const std::vector<const char*> words = {"shared", "not_shared", "slice_not_shared"};
        static const int codes[] = {Step::SHARED, Step::NOT_SHARED, Step::SLICE_NOT_SHARED};
        int i = 0;
        std::string why;
        if (parseChoice(e->value, words, i, why)) {
            step->sharing = codes[i];
            v.nodeUsage = codes[i];
            // Set only when "shared" was asked for by name; a step without node_usage does not get
            // the flag.
            if (i == 0) step->setFlag(NODE_USAGE_SHARED);
        } else {
            fail(*e, why);
        }
    }
    if (const Entry* e = get(d, Kw::LargePage)) {
        std::string l = lower(e->value);
        if (l == "y" || l == "yes")
            v.largePage = 1;
        else if (l == "m" || l == "mandatory")
            v.largePage = 2;
        else if (l == "n" || l == "no")
            v.largePage = 0;
        else
            fail(*e, "\"" + e->value + "\" is not one of yes, mandatory, no (or Y, M, N)");
    }
    if (const Entry* e = get(d, Kw::Bulkxfer)) {
        bool yes = false;
        std::string why;
        if (!parseYesNo(e->value, yes, why)) {
            fail(*e, why);
        } else if (yes) {
            v.bulkXfer = 1;
            step->setFlag(BULKXFER);
        }
    }
    bool mcmRset = false;
    if (const Entry* e = get(d, Kw::Rset)) {
        // The two reserved names are stored in lower case, however they were written, while
        // another rset name keeps its spelling.
        if (iequals(e->value, "rset_mcm_affinity") || iequals(e->value, "rset_consumable_cpus")) {
            mcmRset = iequals(e->value, "rset_mcm_affinity");
            v.rset = lower(e->value).c_str();
        } else if (isPlainName(e->value)) {
            v.rset = e->value.c_str();
        } else {
            fail(*e, "\"" + e->value + "\" is not an rset name");
        }
    }
    if (const Entry* e = get(d, Kw::McmAffinityOptions)) {
        if (!mcmRset) {
            fail(*e, "mcm_affinity_options needs rset = rset_mcm_affinity");
        } else {
            // Each row is a set of options that exclude one another, so at most one word per row
            // is accepted. With "mcm_mem_req mcm_mem_pref" the second word is refused, and the
            // message names the first.
            static const char* const groups[3][3] = {{"mcm_mem_req", "mcm_mem_pref", "mcm_mem_none"},
                                                     {"mcm_flp_req", "mcm_flp_pref", "mcm_flp_none"},
                                                     {"mcm_distribute", "mcm_accumulate", nullptr}};
            std::string taken[3];
            std::string w;
            // The added blank ends the last word, so the loop needs no extra step after it.
            std::string val = e->value + " ";
            for (char c : val) {
                if (c != ' ' && c != '\t') {
                    w += c;
                    continue;
                }
                if (w.empty()) continue;
                int g = -1;
                for (int gi = 0; gi < 3; ++gi)
                    for (int wi = 0; wi < 3; ++wi)
                        if (groups[gi][wi] && iequals(w, groups[gi][wi])) g = gi;
                if (g < 0) {
                    fail(*e, "\"" + w + "\" is not an mcm affinity option");
                } else if (!taken[g].empty()) {
                    fail(*e, "the mcm affinity option " + w + " cannot be used with the option " + taken[g]);
                } else {
                    taken[g] = lower(w);
                    out.info.mcmAffinityOptions.insert(taken[g].c_str());
                }
                w.clear();
            }
            std::string words;
            // Joins the words in the order of the rows, not as written: "mcm_distribute
            // mcm_mem_req" is stored as "mcm_mem_req mcm_distribute".
            for (const std::string& t : taken) {
                if (t.empty()) continue;
                if (!words.empty()) words += ' ';
                words += t;
            }
            v.mcmAffinityOptions = words.c_str();
        }
    }
    std::vector<ResourceSpec> resources;
    if (const Entry* e = get(d, Kw::Resources)) {
        std::string why;
        if (!parseResources(e->value, resources, why)) {
            fail(*e, why);
        } else if (o_.config && !o_.config->stanzas(StanzaType::Machine).empty()) {
            std::vector<std::string> known;
            for (const Stanza* m : o_.config->stanzas(StanzaType::Machine))
                for (const String& r : m->getList(wq::setting::RESOURCES)) {
                    std::string s = r.c_str();
                    // Takes the name in front of the count: "lic(4)" gives "lic". Without a
                    // parenthesis, find() returns npos and the whole text is taken.
                    known.push_back(s.substr(0, s.find('(')));
                }
            // The cluster's floating resources belong to no machine.
            for (const String& r : o_.config->cluster().getList(wq::setting::FLOATING_RESOURCES)) {
                std::string s = r.c_str();
                known.push_back(s.substr(0, s.find('(')));
            }
            for (const ResourceSpec& r : resources) {
                bool found = false;
                for (const std::string& k : known) found = found || iequals(k, r.name);
                if (!found)
                    fail(*e, "the consumable resource " + r.name + " is not defined on any machine nor in the cluster");
            }
        }
    }
    // cluster_input_file and cluster_output_file: "local_file,remote_file".
    auto filePairs = [&](Kw kw, Vector<String>& into) {
        // Goes through the whole list instead of using get(), because these keywords may be
        // repeated and each line is a pair of its own.
        for (const Entry& e : d.values[static_cast<int>(kw)]) {
            std::string x;
            if (!expand(e, x)) {
                ok = false;
                continue;
            }
            size_t comma = x.find(',');
            // Both sides of the first comma must hold more than blanks: "a,b" is accepted, while
            // "a" and "a, " are refused. The pair is stored as one text with its macros replaced.
            if (comma == std::string::npos || trim(std::string_view(x).substr(0, comma)).empty() ||
                trim(std::string_view(x).substr(comma + 1)).empty())
                fail(e, "\"" + e.value + "\" is not of the form local_file,remote_file");
            else
                into.insert(x.c_str());
        }
    };
    filePairs(Kw::ClusterInputFile, out.info.clusterInputFiles);
    filePairs(Kw::ClusterOutputFile, out.info.clusterOutputFiles);

    // Nodes and tasks.
    {
        // The nodes exist only after this call, so requirements and preferences are set
        // afterwards. If shape() gives up early there are no nodes and the loop does nothing.
        ok = shape(d, queueLine, *step, v, exec, resources) && ok;
        for (int i = 0; i < step->nodeCount(); ++i) {
            step->nodes()[i]->setRequirements(req.c_str());
            step->nodes()[i]->setPreferences(pref.c_str());
        }
    }

    // The state the step is submitted in.
    if (step->hasFlag(DEPENDENT_STEP))
        step->setState(Step::NOT_QUEUED);
    else if (v.hold != StepVars::NO_HOLD)
        step->setState(Step::HOLD);
    else if (v.startDate > now_)
        step->setState(Step::DEFERRED);
    else
        step->setState(Step::IDLE);
    return ok;
}

// Turns the node and task keywords into a list of Shapes, checks the total, and only then creates
// the nodes. It returns at the first fault in most cases, as the remaining keywords make sense
// only together.
bool Parser::shape(const Draft& d, int queueLine, Step& step, StepVars& vars, const TaskVars& exec,
                   const std::vector<ResourceSpec>& resources) {
    bool ok = true;
    auto fail = [&](const Entry& e, const std::string& m) { ok = bad(e, m) && ok; };
    // Each task gets its own copy of what to run. The master task is given no consumable
    // resources, so they are not counted for it on top of the working tasks.
    auto newTask = [&](int type, int count) {
        auto* t = new Task;
        t->setParallelType(type);
        t->setNumTasks(count);
        t->taskVars().executable = exec.executable;
        t->taskVars().execArgs = exec.execArgs;
        t->taskVars().execSize = exec.execSize;
        if (type != Task::MASTER)
            for (const ResourceSpec& r : resources) t->addResourceReq(r.name.c_str(), r.amount);
        return t;
    };
    // One Shape becomes one Node: min and max are how many instances of it are wanted, and tasks
    // is the number of tasks on each instance.
    struct Shape {
        int min, max, tasks;
    };
    std::vector<Shape> nodes;

    if (!step.isParallel()) {
        nodes.push_back({1, 1, 1});
    } else {
        const Entry* node = get(d, Kw::Node);
        const Entry* tpn = get(d, Kw::TasksPerNode);
        const Entry* total = get(d, Kw::TotalTasks);
        const Entry* blocking = get(d, Kw::Blocking);
        const Entry* geometry = get(d, Kw::TaskGeometry);
        const Entry* minp = get(d, Kw::MinProcessors);
        const Entry* maxp = get(d, Kw::MaxProcessors);
        std::string why;
        auto count = [&](const Entry* e, long long& n) {
            if (!parseInt(e->value, 1, INT_MAX, n, why)) {
                fail(*e, why);
                return false;
            }
            return true;
        };
        // Reports the first conflicting pair only and returns true, so the caller can leave at
        // once.
        auto conflict = [&](const Entry* a, std::initializer_list<const Entry*> others) {
            for (const Entry* o : others)
                if (a && o) {
                    fail(*a, "the keyword cannot be combined with " + o->written);
                    return true;
                }
            return false;
        };
        // An unknown scheduler counts as flexible, so that a file parsed without a configuration
        // is not refused for it.
        bool flexible = scheduler_ < 0 || scheduler_ == kSchedBackfill || scheduler_ == kSchedGang;
        if (geometry) {
            if (conflict(geometry, {node, tpn, total, blocking, minp, maxp})) return false;
            if (!flexible) return bad(*geometry, "task_geometry needs the BACKFILL or GANG scheduler");
            std::vector<std::vector<int>> groups;
            if (!parseTaskGeometry(geometry->value, groups, why)) return bad(*geometry, why);
            // Each group becomes a node of its own that is wanted once. Groups of two tasks and
            // one task give the Shapes {1, 1, 2} and {1, 1, 1}.
            for (const auto& g : groups) nodes.push_back({1, 1, static_cast<int>(g.size())});
            step.taskGeometry = geometry->value.c_str();
        } else if (blocking) {
            if (conflict(blocking, {node, tpn, minp, maxp})) return false;
            if (!flexible) return bad(*blocking, "blocking needs the BACKFILL or GANG scheduler");
            if (!total) return bad(*blocking, "blocking needs total_tasks");
            long long t = 0, b = 0;
            if (!count(total, t)) return false;
            if (iequals(blocking->value, "unlimited")) {
                vars.blocking = 1;
            } else if (parseInt(blocking->value, 1, INT_MAX, b, why)) {
                // A block larger than the whole step could never be filled. With total_tasks 10 a
                // factor of 4 is accepted, giving the Shape {10, 10, 1}, and 12 is refused.
                if (b > t)
                    return bad(*blocking, "the blocking factor " + std::to_string(b) + " exceeds total_tasks " +
                                              std::to_string(t));
                vars.blocking = kJcfBlockingByFactor;
                vars.blockingFactor = static_cast<int>(b);
            } else {
                return bad(*blocking, "\"" + blocking->value + "\" is neither unlimited nor a number of at least 1");
            }
            // Placement shapes a blocked step: its one node counts tasks.
            nodes.push_back({static_cast<int>(t), static_cast<int>(t), 1});
        } else if (minp || maxp) {
            if (conflict(minp ? minp : maxp, {node, tpn, total})) return false;
            // A missing minimum counts as 1, and a missing maximum equals the minimum. The two can
            // cross only when max_processors was given, so the error below can rely on its entry.
            long long lo = 1, hi = 0;
            if (minp && !count(minp, lo)) return false;
            if (maxp && !count(maxp, hi)) return false;
            if (!maxp) hi = lo;
            if (lo > hi) return bad(*maxp, "max_processors is below min_processors");
            nodes.push_back({static_cast<int>(lo), static_cast<int>(hi), 1});
        } else {
            int nmin = 1, nmax = 1;
            if (node && !parseNode(node->value, nmin, nmax, why)) return bad(*node, why);
            if (tpn && total) {
                conflict(tpn, {total});
                return false;
            }
            if (total) {
                long long t = 0;
                if (!count(total, t)) return false;
                // The range has two different ends only when node was given, so its entry exists
                // here. An even split needs one fixed number of nodes.
                if (nmin != nmax) return bad(*node, "with total_tasks the number of nodes must be a single number");
                if (t < nmin)
                    return bad(*total, "the number of nodes (" + std::to_string(nmin) +
                                           ") exceeds the number of tasks (" + std::to_string(t) + ")");
                // Spread the tasks evenly: the first nodes take one more.
                int q = static_cast<int>(t / nmin), r = static_cast<int>(t % nmin);
                if (r > 0) nodes.push_back({r, r, q + 1});
                nodes.push_back({nmin - r, nmin - r, q});
            } else {
                long long per = 1;
                if (tpn && !count(tpn, per)) return false;
                // Multiplied as long long, as the product of two ints may not fit an int. The
                // limit lets the counts below be narrowed to int.
                if (static_cast<long long>(nmax) * per > INT_MAX)
                    return bad(tpn ? *tpn : *node,
                               "the step would have more than " + std::to_string(INT_MAX) + " tasks");
                nodes.push_back({nmin, nmax, static_cast<int>(per)});
            }
        }
        // Networks.
        const Entry* nets[] = {get(d, Kw::NetworkMpi), get(d, Kw::NetworkXcpi), get(d, Kw::NetworkMpiXcpi)};
        static const char* const comm[] = {"MPI", "XCPI", "MPI_XCPI"};
        if (nets[2] && (nets[0] || nets[1]))
            return bad(*nets[2], "network.MPI_XCPI cannot be combined with " + (nets[0] ? nets[0] : nets[1])->written);
        int given = 0;
        for (int i = 0; i < 3; ++i) {
            if (!nets[i]) continue;
            // Counts the statements as they come, so the second one is reported. With an unknown
            // scheduler the limit does not apply.
            if (++given > 1 && scheduler_ == kSchedDefault)
                return bad(*nets[i], "the default scheduler does not support more than one network statement");
            NetworkSpec n;
            if (!parseNetwork(nets[i]->value, n, why)) return bad(*nets[i], why);
            step.adapterReqs().insert(
                new AdapterReq(n.type.c_str(), comm[i], n.sharing, n.subsystem, n.level, n.instances));
        }
    }
    // Uses the largest number of instances of each Shape and is done before any node is created.
    // The sum may come from several keywords, so the fault is placed on the queue line.
    long long tasks = 0;
    for (const Shape& s : nodes) tasks += static_cast<long long>(s.max) * s.tasks;
    if (tasks > INT_MAX) {
        failed_ = true;
        error(queueLine, "queue", "the step has more than " + std::to_string(INT_MAX) + " tasks");
        return false;
    }
    for (size_t i = 0; i < nodes.size(); ++i) {
        auto* n = new Node;
        n->setIndex(static_cast<int>(i));
        n->setInstances(nodes[i].min, nodes[i].max);
        if (!step.isParallel()) {
            n->addTask(newTask(Task::UNSPECIFIED, 1));
        } else {
            // The first node of a parallel step holds one master task besides its parallel tasks;
            // that one is not part of the sum above.
            if (i == 0) n->addTask(newTask(Task::MASTER, 1));
            n->addTask(newTask(Task::PARALLEL, nodes[i].tasks));
        }
        step.addNode(n);
    }
    return ok;
}

// This process's file creation mask, read without changing it (another
// thread may be creating files meanwhile). The line is near the top of the
// status file: one read into the stack finds it, without a stdio buffer.
int processUmask() {
    const int fd = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        char text[512];
        ssize_t n;
        do n = ::read(fd, text, sizeof text - 1);
        while (n < 0 && errno == EINTR);
        ::close(fd);
        if (n > 0) {
            text[n] = '\0';
            // The leading newline makes the match start at the beginning of a line, so the word
            // inside another line is not taken. The array's size includes its NUL, hence the "- 1"
            // when it is skipped.
            constexpr char kKey[] = "\nUmask:";
            if (const char* at = std::strstr(text, kKey)) {
                char* end = nullptr;
                // The mask is written in octal: "0022" read with base 8 gives 18, which is 022.
                // The end pointer shows whether there were digits at all and whether the number
                // ran to the end of its line.
                const unsigned long m = std::strtoul(at + sizeof kKey - 1, &end, 8);
                if (end != at + sizeof kKey - 1 && (*end == '\n' || *end == '\0')) return static_cast<int>(m & 0777);
            }
        }
    }
    // The fallback when the status file gives no mask: umask() can report the old value only by
    // setting a new one, so it is set and put back at once.
    const mode_t m = ::umask(022);
    ::umask(m);
    return static_cast<int>(m & 0777);
}

// Called only when no fault was found, so it checks nothing more. It fills the Job from the
// options and the finished steps.
Job* Parser::assemble() {
    auto* job = new Job;
    // The name of this reference must match the one used to release it, as wqparseM() does when
    // its caller wants no Job.
    job->get_ref("jcf_parse");
    job->setNumber(o_.jobNumber > 0 ? o_.jobNumber : 0);
    job->setName(jobName_.c_str());
    job->setScheddHost(o_.scheddHost);
    job->setSubmitHost(submitHost_.c_str());
    job->setQueueTime(static_cast<long long>(now_));
    job->setJobType(Job::BATCH);
    auto* cred = new Credential(o_.owner->uname(), o_.owner->uid(), o_.owner->gname(), o_.owner->gid());
    cred->setGroups(o_.owner->groups());
    job->setCredential(cred);
    // The mask is the same for all steps, so the process is asked at most once, and not at all
    // when the options bring a mask.
    const int mask = o_.umask >= 0 ? 0 : processUmask();
    for (size_t i = 0; i < steps_.size(); ++i) {
        Step* s = steps_[i]->step.get();
        // One text is added per step, even an empty one, so that the step's index is also the
        // index of its environment.
        job->environments().insert(steps_[i]->envText.c_str());
        s->stepVars().envIndex = static_cast<int>(i);
        // The job's files are created as the submitter would create them.
        s->umask = o_.umask >= 0 ? (o_.umask & 0777) : mask;
        job->addClusterFiles(steps_[i]->info.clusterInputFiles, steps_[i]->info.clusterOutputFiles);
        job->addStep(s);
    }
    return job;
}

// Reads a descriptor to its end, in pieces. The limit is tested before each piece is added, so out
// never grows past it, even for a pipe whose size is not known beforehand. A read interrupted by a
// signal is repeated.
bool readAll(int fd, size_t limit, std::string& out, std::string& why) {
    out.clear();
    char buf[65536];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            why = std::string("read failed: ") + strerror(errno);
            return false;
        }
        if (n == 0) return true;
        if (out.size() + static_cast<size_t>(n) > limit) {
            why = "the file is larger than " + std::to_string(limit) + " bytes";
            return false;
        }
        out.append(buf, static_cast<size_t>(n));
    }
}

}  // namespace

// The text must stay valid during the call, as the parser only keeps a view of it. A null name is
// shown as "stdin" in the errors.
int jcf_parse_text(std::string_view text, const char* name, const JcfOptions& options, Job** job, JcfErrors& errors,
                   JcfInfo* info) {
    Job* dummy = nullptr;
    Parser p(text, name, options, errors);
    return p.run(job ? job : &dummy, info);
}

int jcf_parse_file(const char* path, const JcfOptions& options, Job** job, JcfErrors& errors, JcfInfo* info) {
    if (job) *job = nullptr;
    // Reports a file that could not be read, before there is a Parser to do so. The error has no
    // line or keyword, and the result is always -1, to be returned directly.
    auto fault = [&](const char* file, const std::string& what) {
        JcfError e;
        e.file = file;
        e.message = what.c_str();
        if (options.report) dprintfx(D_ALWAYS, "%s\n", e.text().c_str());
        errors.push_back(std::move(e));
        return -1;
    };
    std::string text, why;
    // No path or "-" means standard input. Its descriptor is left open, as it was not opened here.
    if (!path || strcmp(path, "-") == 0) {
        if (!readAll(0, options.maxFileSize, text, why)) return fault("stdin", why);
        return jcf_parse_text(text, "stdin", options, job, errors, info);
    }
    // O_NONBLOCK keeps the open from waiting for a writer when the path is a FIFO, and O_NOCTTY
    // keeps a terminal from becoming the controlling one. Both are then turned away by the test
    // for a regular file.
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return fault(path, std::string("cannot open the file: ") + strerror(errno));
    struct stat sb {};
    // Asks about the open descriptor and not the path, so the file tested is the one that is read,
    // even if the path is changed meanwhile.
    if (fstat(fd, &sb) != 0 || !S_ISREG(sb.st_mode)) {
        close(fd);
        return fault(path, "this is not a regular file");
    }
    // Spares reading a file that is plainly too large. readAll() applies the limit again, since
    // the file may grow after this test.
    if (static_cast<unsigned long long>(sb.st_size) > options.maxFileSize) {
        close(fd);
        return fault(path, "the file is larger than " + std::to_string(options.maxFileSize) + " bytes");
    }
    bool read_ok = readAll(fd, options.maxFileSize, text, why);
    close(fd);
    if (!read_ok) return fault(path, why);
    return jcf_parse_text(text, path, options, job, errors, info);
}

// Parses a file for the user of the current process, prints the errors to stderr and returns 0 or
// 1. The parameters without names are not used.
int wqparseM(const char* file, Job** job, const char*, const char*, int, const char*, int job_number,
             const char* schedd_host, const ConfigSnapshot* config, JcfErrors* errors, int, const char* submit_cwd,
             int remote_submission) {
    if (job) *job = nullptr;
    // The options keep only a plain pointer to this identity, so it has to live until the parsing
    // is done.
    std::unique_ptr<Credential> self(Credential::fromProcess());
    JcfOptions o;
    o.config = config;
    o.owner = self.get();
    o.jobNumber = job_number;
    if (schedd_host) o.scheddHost = schedd_host;
    if (submit_cwd) o.submitCwd = submit_cwd;
    // A remote submission leaves out the checks of directories and executables, as their paths
    // need not exist here.
    o.checkFiles = remote_submission == 0;
    JcfErrors local;
    JcfErrors& errs = errors ? *errors : local;
    // Only errors added by this call are printed; those already in the caller's list are skipped.
    size_t before = errs.size();
    Job* out = nullptr;
    int rc = jcf_parse_file(file, o, &out, errs);
    for (size_t i = before; i < errs.size(); ++i) fprintf(stderr, "%s\n", errs[i].text().c_str());
    // The caller takes over the Job with its "jcf_parse" reference. If no place for it was given,
    // that reference is released here, since nobody else could do it.
    if (job)
        *job = out;
    else if (out)
        out->rel_ref("jcf_parse");
    return rc == 0 ? 0 : 1;
}
