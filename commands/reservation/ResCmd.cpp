// The reservation commands' shared start-up and messages (ResCmd.h).
#include "ResCmd.h"

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "CmdHelpers.h"
#include "api/WqCalls.h"
#include "api/WqQuery.h"
#include "log/Debug.h"

namespace rescmd {

namespace {
UsageFn g_usage = nullptr;
}  // namespace

void setUsage(UsageFn shortUsage) {
    g_usage = shortUsage;
}

void usageExit(int status) {
    if (g_usage) g_usage();
    cmd_exit(status);
}

void startup(int argc, char** argv, const char* name) {
    cmd_init(name, kCmdOut | kCmdNull);
    cmd_ascii_check(argc, argv);
    cmd_create_process(kCmdNull);
    std::shared_ptr<const ConfigSnapshot> config = cmd_config_check();
    cmd_locate(*config);
}

void missingArgument(const char* option) {
    dprintfx(kCmdMsg, 43, 27, "%1$s: 7831-872 The argument for the %2$s option is missing or missing a blank.\n",
             MyName, option);
    usageExit(1);
}

void noValue(const char* what, const char* option, bool article) {
    if (article)
        dprintfx(kCmdMsg, 43, 3, "%1$s: 7831-848 No %2$s was specified. A %3$s is required with the %4$s option.\n",
                 MyName, what, what, option);
    else
        dprintfx(kCmdMsg, 43, 3, "%1$s: 7831-848 No %2$s was specified. %3$s is required with the %4$s option.\n",
                 MyName, what, what, option);
    usageExit(1);
}

void incompatible(const char* option, const char* others) {
    dprintfx(kCmdMsg, 1, 31,
             "%1$s: 7831-039 The %2$s option is not compatible with any of the following options: %3$s.\n", MyName,
             option, others);
    usageExit(1);
}

void badTime() {
    dprintfx(kCmdMsg, 43, 1,
             "%1$s: 7831-846 Time is not specified or the time format is not valid. The time should be specified "
             "using the format:  [mm/dd[/[cc]yy] ]HH:MM\n",
             MyName);
    usageExit(1);
}

void emptyHosts(bool withUsage) {
    dprintfx(kCmdMsg, 14, 319,
             "%1$s: 7831-262 Encountered one or more errors while processing the list of host names.\n", MyName);
    if (withUsage) usageExit(1);
    cmd_exit(1);
}

void emptyUsers(bool withUsage) {
    dprintfx(kCmdMsg, 14, 320,
             "%1$s: 7831-263 Encountered one or more errors while processing the list of user names.\n", MyName);
    if (withUsage) usageExit(1);
    cmd_exit(1);
}

void emptyGroups(bool withUsage) {
    dprintfx(kCmdMsg, 43, 4,
             "%1$s: 7831-849 Encountered one or more errors while processing the list of group names.\n", MyName);
    if (withUsage) usageExit(1);
    cmd_exit(1);
}

bool missing(const char* word) {
    return !word || word[0] == '-';
}

bool isint(const char* text) {
    if (!text || !*text) return false;
    errno = 0;
    char* end = nullptr;
    const long v = std::strtol(text, &end, 10);
    return errno == 0 && end && *end == '\0' && v >= INT_MIN && v <= INT_MAX;
}

bool reportFailure(int rc, const char* call, const char* check) {
    int code = 0;
    wq_error(&code, 1);
    if (rc != -5) return false;
    dprintfx(kCmdMsg, 45, 29,
             "%1$s: 7831-874 %2$s returns %3$s. Please use %4$s to check whether the request has been granted.\n",
             MyName, (std::string(call) + "()").c_str(), reservation_rc(rc), check);
    return true;
}

}  // namespace rescmd
