// wqctl's keyword table and argument vectors (WqctlPlan.h).
#include "WqctlPlan.h"

namespace wqctl {

namespace {

// "drain" or "resume" with what follows: both daemons, one of them, or the
// start daemon's classes ("allclasses" for every class).
int parse_drain_resume(const std::vector<std::string>& w, bool drain, Keyword& out) {
    const int both = drain ? kDrain : kResume;
    const int startd = drain ? kDrainStartd : kResumeStartd;
    const int schedd = drain ? kDrainSchedd : kResumeSchedd;
    const int classes = drain ? kDrainClasses : kResumeClasses;
    if (w.size() == 1) {
        out.code = both;
        return 0;
    }
    if (w[1] == "schedd" && w.size() == 2) {
        out.code = schedd;
        return 0;
    }
    if (w[1] != "startd") return kBadKeyword;
    if (w.size() == 2) {
        out.code = startd;
        return 0;
    }
    out.code = classes;
    out.classes.assign(w.begin() + 2, w.end());
    // "allclasses" stands alone.
    if (out.classes.front() == "allclasses" && out.classes.size() != 1) return kBadKeyword;
    return 0;
}

}  // namespace

int parse_keyword(const std::vector<std::string>& w, Keyword& out) {
    out = Keyword();
    if (w.empty()) return kBadKeyword;
    struct Plain {
        const char* word;
        int code;
    };
    static constexpr Plain kPlain[] = {
        {"version", kVersion}, {"stop", kStop},       {"recycle", kRecycle},         {"reconfig", kReconfig},
        {"flush", kFlush},     {"suspend", kSuspend}, {"purgeschedd", kPurgeSchedd},
    };
    const std::string& k = w[0];
    for (const Plain& p : kPlain)
        if (k == p.word) {
            if (w.size() != 1) return kBadKeyword;
            out.code = p.code;
            return 0;
        }
    if (k == "start") {
        if (w.size() == 1) {
            out.code = kStart;
            return 0;
        }
        if (w.size() == 2 && w[1] == "drained") {
            out.code = kStartDrained;
            return 0;
        }
        return kBadKeyword;
    }
    if (k == "drain" || k == "resume") return parse_drain_resume(w, k == "drain", out);
    if (k == "purge") {
        if (w.size() == 1) return kNoMachines;
        out.code = kPurge;
        out.machines.assign(w.begin() + 1, w.end());
        return 0;
    }
    if (k == "capture") {
        if (w.size() == 1) return kNoEvent;
        if (w.size() != 2) return kBadKeyword;
        out.code = kCapture;
        out.event = w[1];
        return 0;
    }
    return kBadKeyword;
}

bool master_operation(int code) {
    return code >= kStop && code <= kCapture && code != kPurge;
}

namespace {

void add_start_options(std::vector<std::string>& v, const StartOptions& o) {
    if (o.quiet) v.push_back("-q");
    if (o.drained) v.push_back("-d");
    // Cores in /tmp are the default: no option for it.
    if (!o.coreDir.empty() && o.coreDir != "/tmp") {
        v.push_back("-C");
        v.push_back(o.coreDir);
    }
}

std::vector<std::string> remote(const std::string& host) {
    // The host is a configured machine's name (checked before), never an
    // option of the shell.
    return {kRemoteShell, host, "-n"};
}

}  // namespace

std::vector<std::string> start_argv(const std::string& master, const StartOptions& o, bool local,
                                    const std::string& host) {
    std::vector<std::string> v = local ? std::vector<std::string>{} : remote(host);
    v.push_back(master);
    add_start_options(v, o);
    return v;
}

std::vector<std::string> version_argv(const std::string& master, bool local, const std::string& host) {
    std::vector<std::string> v = local ? std::vector<std::string>{} : remote(host);
    v.push_back(master);
    v.push_back("-V");
    return v;
}

std::vector<std::string> purge_schedd_argv(const std::string& scheddPath, const std::string& host) {
    const size_t slash = scheddPath.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : scheddPath.substr(0, slash);
    return {dir + "/wqpurgeschedd", "-h", host};
}

}  // namespace wqctl
