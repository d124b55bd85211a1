#include "JobQueryParms.h"

#include <regex.h>
#include <cctype>
#include <cstdlib>

#include "common/CmdHelpers.h"

namespace xwq {

namespace {

std::vector<std::string> words(const std::string& text) {
    std::vector<std::string> out;
    size_t at = 0;
    while (at < text.size()) {
        const size_t start = text.find_first_not_of(" \t\n", at);
        if (start == std::string::npos) break;
        const size_t end = std::min(text.find_first_of(" \t\n", start), text.size());
        out.push_back(text.substr(start, end - start));
        at = end;
    }
    return out;
}

// 0 on a match, REG_NOMATCH without one, another code when the pattern
// cannot be used.
int expressionMatch(const std::string& value, const std::string& pattern) {
    regex_t re;
    const int rc = regcomp(&re, pattern.c_str(), REG_EXTENDED | REG_NOSUB);
    if (rc != 0) return rc;
    const int hit = regexec(&re, value.c_str(), 0, nullptr, 0);
    regfree(&re);
    return hit;
}

// A name as an expression that matches only itself.
std::string literal(const std::string& name) {
    std::string out;
    for (char c : name) {
        if (std::string("\\^$.|?*+()[]{}").find(c) != std::string::npos) out += '\\';
        out += c;
    }
    return out;
}

// Runs one of the library's word readers over `list`; its words, or none.
template <class Reader>
std::vector<std::string> readWords(const std::vector<std::string>& list, Reader reader) {
    std::vector<char*> argv;
    for (const std::string& w : list) argv.push_back(const_cast<char*>(w.c_str()));
    argv.push_back(nullptr);
    char** cursor = argv.data();
    char** got = reader(&cursor);
    std::vector<std::string> out;
    for (char** w = got; w && *w; ++w) out.emplace_back(*w);
    FreeWords(got);
    return out;
}

bool byUser(int code) {
    return code >= 0 && code <= 2;
}
bool byHost(int code) {
    return code >= 3 && code <= 5;
}
bool byGroup(int code) {
    return code >= 10 && code <= 12;
}

}  // namespace

std::string convertStepname(const std::string& text, const std::vector<JobRow>& shown) {
    std::string out;
    for (const std::string& w : words(text)) {
        const size_t dot = w.rfind('.');
        const std::string last = dot == std::string::npos ? w : w.substr(dot + 1);
        if (!last.empty() && isdigit(static_cast<unsigned char>(last[0]))) {
            out += w + " ";
            continue;
        }
        if (dot == std::string::npos) continue;
        const std::string rest = w.substr(0, dot);
        const size_t jobDot = rest.rfind('.');
        const int job = atoi(rest.c_str() + (jobDot == std::string::npos ? 0 : jobDot + 1));
        for (const JobRow& r : shown)
            if (r.job == job && r.stepName == last) {
                out += rest + "." + std::to_string(r.step) + " ";
                break;
            }
    }
    return out;
}

bool parseQueryParms(JobQuerySelection& sel, int code, const std::string& text,
                     const std::vector<std::string>& machines, const std::vector<JobRow>& shown,
                     std::vector<std::string>* messages) {
    auto say = [&](const std::string& m) {
        if (messages) messages->push_back(m);
    };
    QuParms& p = sel.parms;
    p.steps.clear();
    sel.procstring.clear();
    sel.code = code;
    if (byUser(code)) {
        p.users.clear();
        p.hosts.clear();
        if (!text.empty() && text[0] == '(') {
            sel.userExpression = text;
            p.flags = kParmsAll;
            return true;
        }
        sel.userExpression.clear();
        p.users = words(text);
        if (p.users.empty()) return false;
        p.flags = kParmsUsers;
        return true;
    }
    if (byHost(code)) {
        p.hosts.clear();
        std::vector<std::string> list;
        if (!text.empty() && text[0] == '(') {
            for (const std::string& m : machines) {
                const int rc = expressionMatch(m, text);
                if (rc == 0) {
                    list.push_back(m);
                } else if (rc != REG_NOMATCH) {
                    say("7846-044 Error returned on reg expr match.\n");
                    break;
                }
            }
            // An expression that matches no machine selects no job.
            if (list.empty()) {
                p.users.clear();
                p.flags = 0;
                return true;
            }
        } else {
            list = words(text);
        }
        p.hosts = readWords(list, [](char*** c) { return GetHosts(c); });
        if (p.hosts.empty()) return false;
        p.users.clear();
        p.flags = kParmsHosts;
        return true;
    }
    if (code == 6) {
        p.users.clear();
        p.hosts.clear();
        const std::vector<std::string> ids = words(convertStepname(text, shown));
        std::vector<char*> argv;
        for (const std::string& w : ids) argv.push_back(const_cast<char*>(w.c_str()));
        argv.push_back(nullptr);
        char** cursor = argv.data();
        PROC_ID* procs = nullptr;
        if (!GetProcs(&cursor, &procs)) return false;
        for (PROC_ID* q = procs; q && q->cluster != 0; ++q) {
            p.steps.push_back({q->cluster, q->proc, q->host});
            sel.procstring.push_back(q->proc < 0 ? std::string(q->host) + "." + std::to_string(q->cluster)
                                                 : std::string(q->host) + "." + std::to_string(q->cluster) + "." +
                                                       std::to_string(q->proc));
        }
        FreeProcs(procs);
        if (p.steps.empty()) return false;
        p.flags = kParmsSteps;
        return true;
    }
    p.users.clear();
    p.hosts.clear();
    p.flags = kParmsAll;
    if (byGroup(code)) {
        if (!text.empty() && text[0] == '(') {
            sel.groupCompare = text;
        } else {
            std::string e;
            for (const std::string& g : words(text)) e += (e.empty() ? "" : "|") + ("^" + literal(g) + "$");
            sel.groupCompare = "(" + e + ")";
        }
    }
    return true;
}

std::vector<QueryRequest> queryRequests(const JobQuerySelection& sel) {
    const QuParms& p = sel.parms;
    std::vector<QueryRequest> out;
    if (p.flags == 0) return out;
    if (p.flags == kParmsSteps) {
        // Whole jobs go by job identifier, single steps by step identifier.
        QueryRequest jobs{2, {}}, steps{kParmsSteps, {}};
        for (size_t i = 0; i < p.steps.size() && i < sel.procstring.size(); ++i)
            (p.steps[i].step < 0 ? jobs : steps).words.push_back(sel.procstring[i]);
        if (!jobs.words.empty()) out.push_back(jobs);
        if (!steps.words.empty()) out.push_back(steps);
    } else if (p.flags == kParmsUsers) {
        out.push_back({kParmsUsers, p.users});
    } else if (p.flags == kParmsHosts) {
        out.push_back({kParmsHosts, p.hosts});
    } else {
        out.push_back({p.flags, {}});
    }
    return out;
}

bool keptAfterQuery(const JobRow& r, const JobQuerySelection& sel) {
    const int c = sel.code;
    if (byUser(c) && !sel.userExpression.empty() && expressionMatch(r.owner, sel.userExpression) != 0) return false;
    if (byGroup(c) && expressionMatch(r.group, sel.groupCompare) != 0) return false;
    const bool running = r.state == kStepRunning;
    if ((c == 0 || c == 3 || c == 7 || c == 10) && !running) return false;
    if ((c == 1 || c == 4 || c == 8 || c == 11) && running) return false;
    return true;
}

std::vector<std::string> selectedStepLines(const JobQuerySelection& sel) {
    std::vector<std::string> out;
    for (const StepTriple& t : sel.parms.steps)
        out.push_back("   " + t.host + "." + std::to_string(t.job) +
                      (t.step < 0 ? std::string() : "." + std::to_string(t.step)) + "\n");
    return out;
}

}  // namespace xwq
