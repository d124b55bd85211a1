// The keywords of the job command file and how the reader treats each.
#pragma once

#include <string_view>

namespace jcf {

enum class Kw : int {
    JobName,
    ClusterList,
    JobType,
    Executable,
    Arguments,
    Input,
    Output,
    Error,
    ClusterOutputFile,
    ClusterInputFile,
    InitialDir,
    NotifyUser,
    StartDate,
    UserPriority,
    ImageSize,
    Class,
    Hold,
    AccountNo,
    Environment,
    EnvCopy,
    Shell,
    Group,
    StepName,
    Dependency,
    Number,
    Comment,
    Notification,
    Checkpoint,
    RestartFromCkpt,
    Restart,
    RestartOnSameNodes,
    Requirements,
    Preferences,
    CpuLimit,
    CoreLimit,
    DataLimit,
    FileLimit,
    StackLimit,
    RssLimit,
    JobCpuLimit,
    WallClockLimit,
    NodeUsage,
    Resources,
    MinProcessors,
    MaxProcessors,
    ParallelPath,
    NetworkPvm,
    Node,
    TasksPerNode,
    TotalTasks,
    Blocking,
    TaskGeometry,
    NetworkMpi,
    NetworkMpiXcpi,
    NetworkXcpi,
    CkptFile,
    CkptDir,
    CkptExecuteDir,
    CkptTimeLimit,
    LargePage,
    Bulkxfer,
    Rset,
    McmAffinityOptions,
    Tracker,
    Queue,
    Count
};
inline constexpr int kKeywordCount = static_cast<int>(Kw::Count);

enum KwFlag : unsigned {
    kJobWide = 1u << 0,    // the whole job's; only before the first queue
    kMulti = 1u << 1,      // every line counts, not just the last
    kInherited = 1u << 2,  // a step starts with the previous step's value
    kParallel = 1u << 3,   // only in a parallel step
    kEmptyOk = 1u << 4,    // an empty value means "not given"
    kPvm = 1u << 5,        // belongs to PVM3, which this edition refuses
};

struct KeywordDef {
    const char* name;  // the spelling the monitor writes
    Kw kw;
    unsigned flags;
};

// The keyword `word` (case ignored), or null.
const KeywordDef* find_keyword(std::string_view word);
const KeywordDef& keyword_def(Kw kw);

}  // namespace jcf
