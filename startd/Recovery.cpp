// The steps a start daemon finds in its execute directory when it starts:
// each status file whose records decode and whose name is a valid step
// identifier is looked at; a torn one, or one whose starter is gone, goes
// to the terminated directory (StarterTable::reconstruct).
#include <dirent.h>
#include <signal.h>
#include <stdio.h>

#include <cstring>
#include <vector>

#include "ExecuteDir.h"
#include "StartdStep.h"
#include "StarterTable.h"
#include "util/Debug.h"
#include "util/StatusFile.h"

void StarterTable::reconstruct(const String& executeDir, const String& terminatedDir) {
    DIR* dir = ::opendir(executeDir.c_str());
    if (!dir) return;
    std::vector<String> names;
    const size_t prefix = std::strlen(StatusFile::kPrefix);
    while (struct dirent* e = ::readdir(dir))
        if (std::strncmp(e->d_name, StatusFile::kPrefix, prefix) == 0 && e->d_name[prefix] == '.')
            names.push_back(e->d_name);
    ::closedir(dir);
    for (const String& name : names) {
        const String stepId = name.c_str() + prefix + 1;
        const String path = executeDir + "/" + name;
        StatusFile f(executeDir, stepId);
        int pid = 0;
        int dispatch = 0;
        const bool whole = startd::valid_step_id(stepId) && f.restore(StartdStep::kRecDispatchTime, dispatch) == 0;
        if (whole) f.restore(StartdStep::kRecStarterPid, pid);
        if (whole && pid > 0 && ::kill(pid, 0) == 0) {
            dprintfx(D_ALWAYS, "Step %s: its starter %d still runs; the step is not taken back by this daemon.\n",
                     stepId.c_str(), pid);
            continue;
        }
        dprintfx(D_ALWAYS, "Step %s: the status file %s %s; it is moved to %s.\n", stepId.c_str(), path.c_str(),
                 whole ? "names no running starter" : "does not decode whole", terminatedDir.c_str());
        const String to = terminatedDir + "/" + name;
        if (::rename(path.c_str(), to.c_str()) != 0)
            dprintfx(D_ALWAYS, "Unable to rename %s to %s, errno = %d.\n", path.c_str(), to.c_str(), errno);
    }
}
