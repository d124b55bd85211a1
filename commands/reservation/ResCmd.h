// What the reservation commands (wqmkres, wqchres, wqrmres, wqbind,
// wqqres) share: the start-up, the option messages and the reporting of a
// reservation call's result.
#pragma once

#include "CmdFrame.h"

namespace rescmd {

// Printers (output and null), the ASCII check, the process object, the
// configuration check and the start-up hook; exits on any failure.
void startup(int argc, char** argv, const char* name);

// The short usage of the command, installed by startup's caller.
void setUsage(UsageFn shortUsage);
[[noreturn]] void usageExit(int status);

// 7831-872: the argument of `option` is missing; usage, status 1.
[[noreturn]] void missingArgument(const char* option);
// 7831-848 naming the missing `what` (and, with `article`, the "A %s"
// variant); usage, status 1.
[[noreturn]] void noValue(const char* what, const char* option, bool article);
// 7831-039: `option` after one of `others`; usage, status 1.
[[noreturn]] void incompatible(const char* option, const char* others);
// 7831-846 (usage, status 1).
[[noreturn]] void badTime();
// 7831-262, 7831-263, 7831-849: a list that yielded nothing; status 1
// (with the usage when `withUsage`).
[[noreturn]] void emptyHosts(bool withUsage);
[[noreturn]] void emptyUsers(bool withUsage);
[[noreturn]] void emptyGroups(bool withUsage);

// Whether a word is absent or an option.
bool missing(const char* word);
// Whether the text is a (signed) decimal integer that fits an int.
bool isint(const char* text);

// After a failed call: the library's messages (wq_error), then, for -5,
// 7831-874 naming `call` and `check`. Returns true when it printed the
// -5 message (the caller prints nothing more).
bool reportFailure(int rc, const char* call, const char* check);

}  // namespace rescmd
