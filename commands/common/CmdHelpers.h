// Turning the words of a command line into the lists the commands hand to
// the library: host names, plain words, job and step identifiers, the step
// and job lists in text form and the cluster names of -X; the ASCII check of
// the command line and the reader of the central-manager host file.
//
// Every function works through a cursor: the address of the caller's
// pointer to the current word. A function that consumes words leaves the
// pointer at the first word it did not take (or at the vector's null end).
#pragma once

#include <cstdio>
#include <vector>

#include "base/String.h"

class WqCluster;

// Word arrays start with room for this many words (plus the null end) and
// grow by kWordArrayGrowth at a time.
inline constexpr int kWordArrayInitial = 128;
inline constexpr int kWordArrayGrowth = 32;
// Longest host name an identifier may carry into a step or job list.
inline constexpr size_t kMaxProcHostLength = 255;
// Most bytes read from the central-manager host file.
inline constexpr size_t kCmRecMax = 256;
inline constexpr const char* kCmFileName = "Waveq_CM";

// One job or step identifier; a job number of 0 ends an array of them.
struct PROC_ID {
    int cluster = 0;       // job number
    int proc = -1;         // step number, -1 for the whole job
    char* host = nullptr;  // schedule daemon host (owned by the array)
};

// Releases a word array and its words.
void FreeWords(char** words);
// Releases a PROC_ID array and its host texts.
void FreeProcs(PROC_ID* procs);

char** GetHosts(char*** cursor);
char** GetHosts2(char*** cursor, int* count);
char** GetStrings(char*** cursor);
char** GetStrings2(char*** cursor, int* count);

int GetProcs(char*** cursor, PROC_ID** procs);
int GetProcs2(char*** cursor, PROC_ID** procs, int* count);

int CreateSteplistJoblist(char*** steps, char*** jobs, PROC_ID* procs);
int CreateSteplistJoblist2(char*** steps, char*** jobs, PROC_ID* procs, int* stepCount, int* jobCount);

// Cluster names for -X; ends the process (status 1) on the word "any".
void GetClusters(char*** cursor, const WqCluster* cluster, std::vector<String>& names);

// 0 when every word (the program's own path included) is plain ASCII.
int NLS_CommandLineCheck(int argc, char** argv, const char* program);
// 0 when `word` holds only ASCII characters.
int nls_verify_string(const char* program, const char* word);

// Parses host.job.step, host.job, job.step or job; the host defaults to
// the configured machine the command runs as (OfficialHostname), or to
// this host before that is known. Returns false for anything else.
bool ConvertToProcId(const char* word, PROC_ID* out);
// Completes a host name in place to the form the system uses.
void adjustHostName(String& host);

FILE* OpenCmFile(const char* dir, const char* mode);
// The host file's content as read (at most kCmRecMax bytes), or null.
char* ReadCmRec(const char* dir);
