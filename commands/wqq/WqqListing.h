// What wqq prints: the walk over the jobs a query returned, the summary
// counts, and the standard, long, custom and raw listings.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "WqqRecords.h"
#include "model/WqRecordNumbers.h"

class WqQuery;
class Context;

// Listing codes and query kinds.
enum WqqListing { WQQ_LONG = 1, WQQ_STANDARD = 2, WQQ_CUSTOM = 4, WQQ_RAW = 8 };
enum WqqQueryKind { WQQ_PLAIN = 1, WQQ_SCHEDD = 2, WQQ_ANALYSIS = 4, WQQ_WORKLOAD = 0x40 };

// Process-wide values of the command.
struct WqqState {
    int query_all_jobs = 1;
    int first_trip = 1;
    // The column heads of a standard listing read one job at a time, owed
    // until its answer has been read whole.
    bool header_due = false;
    // The summary's counts: of every answer since the start, and of the
    // answer being printed.
    struct Counts {
        int total = 0, waiting = 0, pending = 0, running = 0, held = 0, preempted = 0;
    };
    Counts all, answer;
    struct StatusLine {
        int key;
        int qSysprio;
        String row;
    };
    std::vector<StatusLine> query_status_lines;
};
WqqState& wqq_state();

// Categories of -f and -r.
struct WqqCategory {
    const char* name;
    int code;
    int headerNumber;
    const char* header;
    int width;
};
const WqqCategory* wqq_categories(int* count);
int CheckUserFormat(const char* name, const int* chosen, int count, int* code);

// The data filter of a query for `listing` of `kind` (with -f and -r, the
// chosen categories): the fields of each job and step that the listing
// and its summary read, so that the daemons send no others. Empty (every
// field) for the long listing.
std::vector<WQ_Specification> wqq_listing_fields(int listing, int kind, const int* codes = nullptr, int codeCount = 0);
// The data filter of -w: what names the running steps and their machines.
std::vector<WQ_Specification> wqq_workload_fields();

// The jobs of a query answer (the first is `first`; the query object gives
// the next ones), printed in `listing`.
void DisplayJobInfo(WqQuery* query, Context* first, int jobCount, const int* codes, int codeCount, int listing,
                    int kind);
// The standard listing of an answer read one job at a time, as
// DisplayJobInfo prints it: Begin before the answer, Collect for each job
// as it arrives (its steps counted, its rows kept for sorting; the
// column heads are owed from the first step on), then Display once the
// whole answer is read (heads, rows, summary), or Discard when it could not
// be read (nothing printed, as when no job was received).
void BeginStandardRows();
void CollectStandardRows(const _wqq_job* job, int kind);
void DisplayStandardRows(int kind);
void DiscardStandardRows();
// Prints the records of one job (the walk's body), for callers that hold
// the jobs themselves.
void DisplayJobRecords(_wqq_job* job, const int* codes, int codeCount, int listing, int kind);
// The summary line of the answer printed last, or (`all`) of every answer
// since the start: -x sums the schedule daemons' answers.
void DisplaySummary(bool all = false);
void DisplayQueryStatusLines();

void DisplayStepStandard(int part, const _wqq_step* step, int kind);
void DisplayStepLong(int part, const _wqq_step* step, int kind);
void Display_F_Format(int part, const _wqq_step* step, const int* codes, int count);
void Display_R_Format(const _wqq_step* step, const int* codes, int count);

// The reason the central manager holds the step back, ending with a newline.
String GetNegotiatorMessage(const _wqq_step* step);
// "%02d/%02d/%04d %02d:%02d" for form 1, else "%02d/%02d %02d:%02d" (local time).
const char* CreateTimeString(long long when, int form);
// The sort key of a standard row by the step's state.
int wqq_sort_key(const _wqq_step* step);
// The -x row's Job CPU: the step's user and system time in whole seconds
// as a duration, at most 13 characters; "none recorded" without usage.
std::string jobCpuText(const _wqq_step* step);
// The usage lines of the -x long listing: the starters' and the step's.
void display_rusage_starter(const _wqq_rusage& usage);
void display_rusage_step(const _wqq_rusage& usage);
// The job's cluster files in the long listing: one line for each input
// file, then one for each output file; nothing for a job without any.
void DisplayClusterFiles(const _wqq_job* job);
// The long listing's text builders. FormatAdapterRecord gives
// "(name,protocol,IP|US,window,Shared|Not Shared,<memory>M)", at most 128
// characters (a longer one is cut to 123 and "...)"), empty for none; it
// and FormatTaskInstance return a static text overwritten by the next
// call. FormatAdapterList joins records with ","; FormatCpuList appends
// "," and each CPU; FormatTaskInstance gives "machine:number", the
// instance's adapters after ":" joined with ",", then its CPUs;
// FormatAdapterReqList joins the requirements' texts with ",", a text
// longer than 1018 characters cut to 1019 and "...)".
const char* FormatAdapterRecord(const _wqq_adapter* adapter);
void FormatAdapterList(const std::vector<_wqq_adapter>& adapters, std::string& out);
void FormatCpuList(const std::vector<int>& cpus, std::string& out);
const char* FormatTaskInstance(const _wqq_task_inst* instance);
const char* FormatAdapterReqList(const std::vector<String>& requirements);
// The task whose needs stand for the step's: for a parallel step the first
// task of the first node that is not the master task, else the first task
// of the first node; null without one.
const _wqq_task* representativeTask(const _wqq_step* step);
// The step's consumable-resource text: the first node's resources, a blank,
// then the representative task's resources when it has any; none without
// a first node.
std::optional<std::string> step_consumable_resource_requirements(const _wqq_step* step);
