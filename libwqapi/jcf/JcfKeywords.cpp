// The keyword table of the job command file.
#include "JcfKeywords.h"

#include <string>
#include <unordered_map>

#include "JcfValues.h"

namespace jcf {

namespace {

const KeywordDef kKeywords[] = {
    {"job_name", Kw::JobName, kJobWide},
    {"cluster_list", Kw::ClusterList, kJobWide},
    {"job_type", Kw::JobType, kInherited},
    {"executable", Kw::Executable, kEmptyOk},
    {"arguments", Kw::Arguments, kEmptyOk},
    {"input", Kw::Input, kEmptyOk},
    {"output", Kw::Output, kEmptyOk},
    {"error", Kw::Error, kEmptyOk},
    {"cluster_output_file", Kw::ClusterOutputFile, kMulti},
    {"cluster_input_file", Kw::ClusterInputFile, kMulti},
    {"initialdir", Kw::InitialDir, kEmptyOk},
    {"notify_user", Kw::NotifyUser, kEmptyOk},
    {"startdate", Kw::StartDate, 0},
    {"user_priority", Kw::UserPriority, 0},
    {"image_size", Kw::ImageSize, 0},
    {"class", Kw::Class, 0},
    {"hold", Kw::Hold, 0},
    {"account_no", Kw::AccountNo, kEmptyOk},
    {"environment", Kw::Environment, kEmptyOk},
    {"env_copy", Kw::EnvCopy, 0},
    {"shell", Kw::Shell, kEmptyOk},
    {"group", Kw::Group, 0},
    {"step_name", Kw::StepName, 0},
    {"dependency", Kw::Dependency, kEmptyOk},
    {"number", Kw::Number, 0},
    {"comment", Kw::Comment, kEmptyOk},
    {"notification", Kw::Notification, kInherited},
    {"checkpoint", Kw::Checkpoint, kInherited},
    {"restart_from_ckpt", Kw::RestartFromCkpt, kInherited},
    {"restart", Kw::Restart, kInherited},
    {"restart_on_same_nodes", Kw::RestartOnSameNodes, kInherited},
    {"requirements", Kw::Requirements, kEmptyOk},
    {"preferences", Kw::Preferences, kEmptyOk},
    {"Cpu_Limit", Kw::CpuLimit, 0},
    {"Core_Limit", Kw::CoreLimit, 0},
    {"Data_Limit", Kw::DataLimit, 0},
    {"File_Limit", Kw::FileLimit, 0},
    {"Stack_Limit", Kw::StackLimit, 0},
    {"Rss_Limit", Kw::RssLimit, 0},
    {"job_cpu_limit", Kw::JobCpuLimit, 0},
    {"wall_clock_limit", Kw::WallClockLimit, 0},
    {"node_usage", Kw::NodeUsage, 0},
    {"resources", Kw::Resources, 0},
    {"min_processors", Kw::MinProcessors, kParallel},
    {"max_processors", Kw::MaxProcessors, kParallel},
    {"parallel_path", Kw::ParallelPath, kPvm},
    {"network.PVM", Kw::NetworkPvm, kPvm},
    {"node", Kw::Node, kParallel},
    {"tasks_per_node", Kw::TasksPerNode, kParallel},
    {"total_tasks", Kw::TotalTasks, kParallel},
    {"blocking", Kw::Blocking, kParallel},
    {"task_geometry", Kw::TaskGeometry, kParallel},
    {"network.MPI", Kw::NetworkMpi, kParallel},
    {"network.MPI_XCPI", Kw::NetworkMpiXcpi, kParallel},
    {"network.XCPI", Kw::NetworkXcpi, kParallel},
    {"ckpt_file", Kw::CkptFile, 0},
    {"ckpt_dir", Kw::CkptDir, 0},
    {"ckpt_execute_dir", Kw::CkptExecuteDir, 0},
    {"ckpt_time_limit", Kw::CkptTimeLimit, 0},
    {"large_page", Kw::LargePage, 0},
    {"bulkxfer", Kw::Bulkxfer, 0},
    {"rset", Kw::Rset, 0},
    {"mcm_affinity_options", Kw::McmAffinityOptions, 0},
    {"queue", Kw::Queue, 0},
};
static_assert(sizeof(kKeywords) / sizeof(kKeywords[0]) == kKeywordCount, "one entry per keyword");

const std::unordered_map<std::string, const KeywordDef*>& byName() {
    static const auto* map = [] {
        auto* m = new std::unordered_map<std::string, const KeywordDef*>;
        for (const KeywordDef& d : kKeywords) (*m)[lower(d.name)] = &d;
        return m;
    }();
    return *map;
}

}  // namespace

const KeywordDef* find_keyword(std::string_view word) {
    if (word.size() > 32) return nullptr;
    auto it = byName().find(lower(word));
    return it == byName().end() ? nullptr : it->second;
}

const KeywordDef& keyword_def(Kw kw) {
    return kKeywords[static_cast<int>(kw)];
}

}  // namespace jcf
