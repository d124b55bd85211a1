// What wqctl makes of its keyword and which programs it runs: the keyword
// words into an operation code with its classes, machines or event name,
// and the argument vectors of a master start, a version run and the purge
// program. No shell ever sees a host name or a path.
#pragma once

#include <string>
#include <vector>

namespace wqctl {

// The operation codes (1 to 15 are the master's control operations).
enum Code {
    kStart = 0,
    kStop = 1,
    kRecycle = 2,
    kReconfig = 3,
    kDrain = 4,
    kDrainStartd = 5,
    kDrainSchedd = 6,
    kDrainClasses = 7,
    kFlush = 8,
    kPurge = 9,
    kSuspend = 10,
    kResume = 11,
    kResumeStartd = 12,
    kResumeSchedd = 13,
    kResumeClasses = 14,
    kCapture = 15,
    kVersion = 16,
    kPurgeSchedd = 17,
    kStartDrained = 18,
};

// Results of parse_keyword besides success.
enum { kNoMachines = -1, kBadKeyword = -2, kNoEvent = -3 };

struct Keyword {
    int code = -1;
    std::vector<std::string> classes;   // drain/resume startd <classes>
    std::vector<std::string> machines;  // purge <machines>
    std::string event;                  // capture <event>
};

// 0 with `out` filled, else kNoMachines, kBadKeyword or kNoEvent.
int parse_keyword(const std::vector<std::string>& words, Keyword& out);

// Whether the code goes to the master daemon as a control operation.
bool master_operation(int code);

struct StartOptions {
    bool quiet = false;
    bool drained = false;
    std::string coreDir;  // the master's core directory ("" none)
};

// The master's own argument vector for a start of this machine, or the
// remote shell's for a start of `host`.
std::vector<std::string> start_argv(const std::string& master, const StartOptions& o, bool local,
                                    const std::string& host);
std::vector<std::string> version_argv(const std::string& master, bool local, const std::string& host);
// The purge program beside the schedule daemon's program.
std::vector<std::string> purge_schedd_argv(const std::string& scheddPath, const std::string& host);

inline constexpr const char* kRemoteShell = "/usr/bin/rsh";

}  // namespace wqctl
