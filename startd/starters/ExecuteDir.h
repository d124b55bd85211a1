// The execute directory and its "terminated" directory, and the check of
// step identifiers that arrive from the network: no path inside the
// execute directory is built from an identifier that has not passed it.
// The start-up scan that removes what no step accounts for, and the
// removal of a step's directory; neither follows a link. Also the
// environment the starters inherit.
#pragma once

#include <functional>
#include <vector>

#include "base/String.h"

class UsageFile;

namespace startd {

// Whether `id` has the syntax of this system's step identifiers: a host
// name (letters, digits, '-', '.' and '_', beginning with a letter or
// digit), then a job number and a step number, each after a '.'. Nothing
// else: no '/', no empty component, at most 320 characters.
bool valid_step_id(const String& id);

// `dir` + "/" + `prefix` + `id`, or "" (logged with `who`) when the
// identifier is not valid.
String step_path(const String& dir, const char* prefix, const String& id, const char* who);

// Whether something may be at `path`: false only when it is certainly not
// there (ENOENT). A removal or move of a file that most steps never have
// asks first: a failed unlink or rename still takes its directories' locks
// (a rename between two directories even the file system's own), which the
// other steps' files wait for.
bool may_exist(const String& path);

// Removes the usage file unless it is certainly not there.
void remove_usage_file(UsageFile&& file);

// Makes `dir` with `mode` when it does not exist; an existing one must be a
// real directory (not a link). 0, or -1 with the reason in `why`.
int ensure_directory(const String& dir, unsigned mode, String* why);

// The environment the daemon and its starters run with: every entry that
// begins with "PATH" gains ":/etc:/usr/etc"; without one,
// "PATH=/bin:/usr/bin:/usr/ucb:/etc:/usr/etc" is added at the end.
std::vector<String> extended_environment(const std::vector<String>& env);

// Removes the directory `executeDir`/`stepId` that the step's starter made
// (the staged executable and whatever the step left there) with all it
// holds. Nothing outside it is touched: no link is followed and no other
// file system is entered. 1 removed, 0 there was none, -1 it (or part of
// it) could not be removed (logged).
int remove_step_directory(const String& executeDir, const String& stepId);

// The same once the step's starter `starterPid` (0 or less when not known)
// no longer runs: at once when it has ended, else from a waiting thread
// when it ends, so that a starter still finishing never loses its
// directory. A second request for a step already waiting is ignored.
void remove_step_directory_after(const String& executeDir, const String& stepId, int starterPid);

// The step directories of `executeDir` that no status file there names
// (their steps ended; the order to remove them did not come before the last
// daemon ended): each one last changed before `before` (a time; 0: any) is
// removed as remove_step_directory does, unless its name is in `keep`. The
// terminated directory and every other entry stay. The directories removed.
int remove_stray_step_directories(const String& executeDir, long before, const std::vector<String>& keep = {});

// What the start-up scan of the execute directory does with one entry,
// judged by its name and kind (a link is neither a directory nor a regular
// file; nothing is followed). `hasStatus(stepId)` tells whether the
// execute directory holds a regular status file of that step.
enum class EntryKind { Directory, RegularFile, Other };
enum class ExecuteEntry { Keep, RemoveFile, RemoveDirectory };
ExecuteEntry execute_entry(const char* name, EntryKind kind, const std::function<bool(const String&)>& hasStatus);

// The start-up scan, before any step arrives: a step's status file stays
// (its step is rebuilt from it), and with it its usage file and its
// directory; the terminated and spare directories (SpareFiles.h) and files
// named "core" stay; every
// other entry is removed as execute_entry says (a directory as
// remove_step_directory removes one, a link as a link). The entries
// removed, or -1 with errno set when the directory cannot be opened.
int cleanup_execute_dir(const String& executeDir);

}  // namespace startd
