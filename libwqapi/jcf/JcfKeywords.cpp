// The keyword table of the job command file.
#include "internal/JcfKeywords.h"

#include <algorithm>
#include <array>

#include "internal/JcfValues.h"

namespace jcf {

namespace {

// The rows must stand in the numeric order of Kw, because keyword_def() uses the enumerator itself
// as the row number. The flags steer the parser: kJobWide keywords must precede the first queue,
// kInherited ones are copied into the next step's draft, kMulti ones keep each repeat, kEmptyOk
// ones may have an empty value, kParallel ones are refused in a serial step and kPvm ones are
// refused whatever their value.
constexpr KeywordDef kKeywords[] = {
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
    {"tracker", Kw::Tracker, kEmptyOk},
    {"queue", Kw::Queue, 0},
};
// This compares the number of rows with the number of keywords and says nothing about their order,
// so a new row must also be put at its enumerator's position.
static_assert(sizeof(kKeywords) / sizeof(kKeywords[0]) == kKeywordCount, "one entry per keyword");

// The longest keyword a lookup considers.
constexpr size_t kMaxKeyword = 32;
constexpr size_t kCount = static_cast<size_t>(kKeywordCount);

// Folds ASCII letters only and ignores the locale, so the compile-time index and a lookup at run
// time fold a name in the same way.
constexpr char fold(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// The keywords in lower case, sorted, each with its row: built by the
// compiler, so a command that reads one file spends nothing on a table.
struct NameIndex {
    // Holds its own lower-case copy because names in kKeywords may carry capitals, as "Cpu_Limit"
    // does. The text is bounded by length, not by a NUL. The row number leads back to kKeywords,
    // since sorting loses the original position.
    struct Entry {
        char text[kMaxKeyword];
        size_t length;
        size_t row;
        constexpr std::string_view name() const { return std::string_view(text, length); }
    };
    std::array<Entry, kCount> entries;
};

// A throw reached while a constant is being evaluated stops the build, so both throws below are
// build-time checks and cannot happen in a running program.
constexpr NameIndex kByName = [] {
    NameIndex x{};
    for (size_t i = 0; i < kCount; ++i) {
        const std::string_view name(kKeywords[i].name);
        if (name.size() > kMaxKeyword) throw "a keyword is longer than a lookup considers";
        for (size_t k = 0; k < name.size(); ++k) x.entries[i].text[k] = fold(name[k]);
        x.entries[i].length = name.size();
        x.entries[i].row = i;
    }
    // Sorting is what makes the binary search in find_keyword() valid. It also puts equal names
    // side by side, so the loop after it needs to compare neighbours only.
    std::sort(x.entries.begin(), x.entries.end(),
              [](const NameIndex::Entry& a, const NameIndex::Entry& b) { return a.name() < b.name(); });
    for (size_t i = 1; i < kCount; ++i)
        if (x.entries[i - 1].name() == x.entries[i].name()) throw "two keywords differ only in case";
    return x;
}();

}  // namespace

// Looks a word up without regard to case: "CPU_LIMIT" is folded to "cpu_limit", found in the
// sorted index, and its row gives the "Cpu_Limit" entry of kKeywords. An unknown or empty word
// gives null; the result points into the static table and is never freed.
const KeywordDef* find_keyword(std::string_view word) {
    // Must come before the copy, since the buffer holds just kMaxKeyword characters.
    if (word.size() > kMaxKeyword) return nullptr;
    char text[kMaxKeyword];
    for (size_t k = 0; k < word.size(); ++k) text[k] = fold(word[k]);
    const std::string_view key(text, word.size());
    auto it = std::lower_bound(kByName.entries.begin(), kByName.entries.end(), key,
                               [](const NameIndex::Entry& e, std::string_view k) { return e.name() < k; });
    // The search returns the first name not below the key, which need not be equal: "nod" lands on
    // "node". Without the comparison, an abbreviation would pass as a keyword.
    if (it == kByName.entries.end() || it->name() != key) return nullptr;
    return &kKeywords[it->row];
}

// Does no range check: kw must be a real keyword, below kKeywordCount.
const KeywordDef& keyword_def(Kw kw) {
    return kKeywords[static_cast<int>(kw)];
}

}  // namespace jcf
