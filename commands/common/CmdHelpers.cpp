// Command-line helpers shared by the command programs.

#include "CmdHelpers.h"

#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "CmdFrame.h"
#include "config/ConfigSnapshot.h"
#include "config/WqConfigRecords.h"
#include "log/Debug.h"

namespace {

constexpr uint64_t kMsg = 0x83;

// A word array of `slots` entries, all cleared; null when memory is out.
char** newWords(int slots) {
    // Zero filling gives the array its null end from the start, so FreeWords() can be called on it
    // before the first word is in, as the error paths below do.
    return static_cast<char**>(calloc(static_cast<size_t>(slots), sizeof(char*)));
}

// Appends `word` (taken over) to the array of `*slots` entries holding
// `*count` words, growing it when the null end would be overwritten.
bool appendWord(char*** words, int* count, int* slots, char* word) {
    // One slot is kept back for the null end. With 129 slots the 128th word still fits (127 + 1 is
    // below 129); the 129th finds 128 + 1 >= 129 and the array grows to 161 slots first.
    if (*count + 1 >= *slots) {
        int grown = *slots + kWordArrayGrowth;
        char** bigger = static_cast<char**>(realloc(*words, static_cast<size_t>(grown) * sizeof(char*)));
        // A failed realloc leaves the old block as it was, so *words stays valid and the caller
        // still has to free both the array and the word.
        if (bigger == nullptr) return false;
        // realloc does not clear what it adds; without this loop a grown list would have no null
        // end.
        for (int i = *count; i < grown; i++) bigger[i] = nullptr;
        *words = bigger;
        *slots = grown;
    }
    (*words)[(*count)++] = word;
    return true;
}

PROC_ID* newProcs(int slots) {
    return static_cast<PROC_ID*>(calloc(static_cast<size_t>(slots), sizeof(PROC_ID)));
}

// Works as appendWord() does, with cluster 0 as the end mark instead of null. The array takes over
// p.host only when this returns true; on false the caller must free it.
bool appendProc(PROC_ID** procs, int* count, int* slots, const PROC_ID& p) {
    if (*count + 1 >= *slots) {
        int grown = *slots + kWordArrayGrowth + 1;
        PROC_ID* bigger = static_cast<PROC_ID*>(realloc(*procs, static_cast<size_t>(grown) * sizeof(PROC_ID)));
        if (bigger == nullptr) return false;
        for (int i = *count; i < grown; i++) bigger[i] = PROC_ID{0, 0, nullptr};
        *procs = bigger;
        *slots = grown;
    }
    (*procs)[(*count)++] = p;
    return true;
}

void outOfMemoryMessage() {
    dprintfx(kMsg, 1, 9, "%1$s: 7831-010 Unable to allocate memory.\n", MyName);
}

// Copies words up to the next option or the end of the vector and moves the caller's pointer past
// each one copied. Null means that no word was left or that memory ran out; when the first word is
// already an option the result is an empty array instead. After a failure the pointer is not moved
// back.
char** collect(char*** cursor, int* count, bool hosts) {
    if (count) *count = 0;
    if (**cursor == nullptr) return nullptr;
    int slots = kWordArrayInitial + 1;
    int n = 0;
    char** words = newWords(slots);
    if (words == nullptr) {
        outOfMemoryMessage();
        return nullptr;
    }
    while (**cursor != nullptr && (**cursor)[0] != '-') {
        char* copy;
        if (hosts) {
            String h(**cursor);
            adjustHostName(h);
            copy = strdupx(h.c_str());
        } else {
            copy = strdupx(**cursor);
        }
        // On either failure the copy is not yet part of the array, so it is freed on its own; it
        // is null when strdupx() failed, which free() accepts.
        if (copy == nullptr || !appendWord(&words, &n, &slots, copy)) {
            free(copy);
            FreeWords(words);
            outOfMemoryMessage();
            if (count) *count = 0;
            return nullptr;
        }
        (*cursor)++;
    }
    if (count) *count = n;
    return words;
}

bool parseNumber(const char* s, size_t len, int* out) {
    // Nine digits fit an int whatever they are (999999999 is below 2147483647), while ten could
    // overflow v.
    if (len == 0 || len > 9) return false;
    int v = 0;
    for (size_t i = 0; i < len; i++) {
        if (!isdigit(static_cast<unsigned char>(s[i]))) return false;
        v = v * 10 + (s[i] - '0');
    }
    *out = v;
    return true;
}

// Returns 1 with an array ended by cluster 0, or 0 with *procs null. One bad word rejects the
// whole list and leaves the cursor on that word. Without stopAtOption, words with a leading dash
// are parsed as identifiers too, so GetProcs() runs to the end of the command line. No words at
// all is success with an empty array.
int getProcs(char*** cursor, PROC_ID** procs, int* count, bool stopAtOption) {
    if (count) *count = 0;
    int slots = kWordArrayInitial + 1;
    int n = 0;
    *procs = newProcs(slots);
    if (*procs == nullptr) {
        outOfMemoryMessage();
        return 0;
    }
    while (**cursor != nullptr && !(stopAtOption && (**cursor)[0] == '-')) {
        PROC_ID p;
        if (!ConvertToProcId(**cursor, &p)) {
            dprintfx(kMsg, 12, 8,
                     "%1$s: 7831-232 The format of character string specified \"%2$s\" is not valid for a Waveqor "
                     "job or job step.\n",
                     MyName, **cursor);
            FreeProcs(*procs);
            *procs = nullptr;
            return 0;
        }
        if (!appendProc(procs, &n, &slots, p)) {
            free(p.host);
            FreeProcs(*procs);
            *procs = nullptr;
            outOfMemoryMessage();
            return 0;
        }
        (*cursor)++;
    }
    if (count) *count = n;
    return 1;
}

}  // namespace

void FreeWords(char** words) {
    if (words == nullptr) return;
    for (char** w = words; *w; w++) free(*w);
    free(words);
}

void FreeProcs(PROC_ID* procs) {
    if (procs == nullptr) return;
    // The walk relies on no entry inside the list having cluster 0; ConvertToProcId() refuses job
    // numbers below 1, so it yields none.
    for (PROC_ID* p = procs; p->cluster != 0; p++) free(p->host);
    free(procs);
}

char** GetHosts(char*** cursor) {
    return collect(cursor, nullptr, true);
}
char** GetHosts2(char*** cursor, int* count) {
    return collect(cursor, count, true);
}
char** GetStrings(char*** cursor) {
    return collect(cursor, nullptr, false);
}
char** GetStrings2(char*** cursor, int* count) {
    return collect(cursor, count, false);
}

int GetProcs(char*** cursor, PROC_ID** procs) {
    return getProcs(cursor, procs, nullptr, false);
}
int GetProcs2(char*** cursor, PROC_ID** procs, int* count) {
    return getProcs(cursor, procs, count, true);
}

int CreateSteplistJoblist(char*** steps, char*** jobs, PROC_ID* procs) {
    int s, j;
    return CreateSteplistJoblist2(steps, jobs, procs, &s, &j);
}

// Sorts the identifiers into two texts lists, both to be freed with FreeWords(): proc -1 gives a
// job entry such as host.12, proc 0 or more a step entry such as host.12.0. Empty input and lack
// of memory both return 0, with null lists and zero counts.
int CreateSteplistJoblist2(char*** steps, char*** jobs, PROC_ID* procs, int* stepCount, int* jobCount) {
    *steps = nullptr;
    *jobs = nullptr;
    *stepCount = 0;
    *jobCount = 0;
    if (procs == nullptr || procs[0].cluster == 0) return 0;
    int sSlots = kWordArrayInitial + 1, jSlots = kWordArrayInitial + 1, sn = 0, jn = 0;
    char** sl = newWords(sSlots);
    char** jl = newWords(jSlots);
    if (sl == nullptr || jl == nullptr) {
        free(sl);
        free(jl);
        outOfMemoryMessage();
        return 0;
    }
    for (PROC_ID* p = procs; p->cluster != 0; p++) {
        // Such entries are passed over without a message, so the two counts can add up to less
        // than the input holds, and both lists can be empty although 1 is returned.
        if (p->cluster < 1 || p->host == nullptr || strlen(p->host) > kMaxProcHostLength) continue;
        String text;
        bool ok = true;
        if (p->proc == -1) {
            text = String::format("%s.%d", p->host, p->cluster);
            char* copy = strdupx(text.c_str());
            // The copy is tested first because a null stored in the array would end the list
            // early.
            ok = copy && appendWord(&jl, &jn, &jSlots, copy);
            if (!ok) free(copy);
        } else if (p->proc >= 0) {
            text = String::format("%s.%d.%d", p->host, p->cluster, p->proc);
            char* copy = strdupx(text.c_str());
            ok = copy && appendWord(&sl, &sn, &sSlots, copy);
            if (!ok) free(copy);
        }
        if (!ok) {
            FreeWords(sl);
            FreeWords(jl);
            outOfMemoryMessage();
            return 0;
        }
    }
    *steps = sl;
    *jobs = jl;
    *stepCount = sn;
    *jobCount = jn;
    return 1;
}

namespace {

// The first mention keeps its place, so a cluster named twice, or both by name and through "all",
// is listed once.
void addCluster(std::vector<String>& names, const String& name) {
    for (const String& n : names)
        if (strcmpx(n.c_str(), name.c_str()) == 0) return;
    names.push_back(name);
}

// "all": this cluster's own name, then every other cluster stanza that
// both sends and takes jobs (inbound and outbound hosts), in file order.
// Nothing without a local cluster stanza.
void addAllClusters(const WqCluster* cluster, std::vector<String>& names) {
    if (cluster == nullptr) return;
    RecordRef<WqClusterStanza> local = cluster->getMCluster();
    if (!local) return;
    addCluster(names, cluster->cluster_name());
    for (RecordRef<WqConfig>& r : WqConfigRecords::stanzas(StanzaType::Cluster)) {
        auto* c = dynamic_cast<WqClusterStanza*>(r.get());
        // The local stanza is left out here because its cluster name was added before the loop.
        if (c == nullptr || c == local.get() || c->local() != 0) continue;
        String name = c->getMyName();
        if (name == "default") continue;
        if (c->inbound_hosts().size() > 0 && c->outbound_hosts().size() > 0) addCluster(names, name);
    }
}

}  // namespace

void GetClusters(char*** cursor, const WqCluster* cluster, std::vector<String>& names) {
    while (**cursor != nullptr && (**cursor)[0] != '-') {
        const char* w = **cursor;
        // Blanks are trimmed before the reserved words are compared, so a quoted " all " still
        // counts as "all". The dash test above sees the word untrimmed.
        size_t b = 0, e = strlen(w);
        while (b < e && isspace(static_cast<unsigned char>(w[b]))) b++;
        while (e > b && isspace(static_cast<unsigned char>(w[e - 1]))) e--;
        String name(std::string(w + b, e - b).c_str());
        (*cursor)++;
        if (strcmpx(name.c_str(), "any") == 0) {
            dprintfx(D_ALWAYS | D_NOHEADER, "The reserved word \"%s\" is not a valid value for -X for this command.\n",
                     "any");
            exit(1);
        }
        if (strcmpx(name.c_str(), "all") == 0)
            addAllClusters(cluster, names);
        else
            addCluster(names, name);
    }
}

int nls_verify_string(const char* program, const char* word) {
    (void)program;
    if (word == nullptr) return 0;
    // The bytes are read as unsigned; where char is signed, those above 0x7f would be negative and
    // pass the test.
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(word); *p; p++)
        if (*p > 0x7f) return 1;
    return 0;
}

int NLS_CommandLineCheck(int argc, char** argv, const char* program) {
    for (int i = 0; i < argc && argv[i] != nullptr; i++) {
        int rc = nls_verify_string(program, argv[i]);
        if (rc != 0) return rc;
    }
    return 0;
}

// Splits the word at its dots and reads numbers from the right: node.a.12.3 is step 3 of job 12 on
// node.a, and node.12 has step -1, the whole job. *out is not touched until the word has passed
// the checks; out->host is then a new copy that the caller frees.
bool ConvertToProcId(const char* word, PROC_ID* out) {
    if (word == nullptr || *word == '\0' || strlen(word) > 1024) return false;
    // The numbers are the trailing all-digit parts; whatever stands before
    // them is the host, which may itself hold dots.
    std::string w(word);
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        size_t dot = w.find('.', start);
        parts.push_back(w.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
        if (dot == std::string::npos) break;
        start = dot + 1;
    }
    auto numeric = [](const std::string& s, int* v) { return parseNumber(s.data(), s.size(), v); };
    int a = 0, b = 0;
    size_t n = parts.size();
    std::string host;
    int job = 0, step = -1;
    // Two numeric parts at the end are taken as job and step before anything else is tried, so
    // n1.7.12 is host n1, job 7, step 12 and not job 12 on a host n1.7.
    if (n >= 2 && numeric(parts[n - 1], &b) && numeric(parts[n - 2], &a)) {
        // host.job.step, or job.step when nothing stands before.
        job = a;
        step = b;
        for (size_t i = 0; i + 2 < n; i++) host += (i ? "." : "") + parts[i];
        // A word such as .5.2 has an empty host part; it is refused rather than given the default
        // host.
        if (n > 2 && host.empty()) return false;
    } else if (numeric(parts[n - 1], &a)) {
        job = a;
        for (size_t i = 0; i + 1 < n; i++) host += (i ? "." : "") + parts[i];
        if (n > 1 && host.empty()) return false;
    } else {
        return false;
    }
    // Job number 0 is the end mark of PROC_ID arrays and would cut a list short.
    if (job < 1) return false;
    // A bare number is a job of the configured machine this command runs
    // as (several machines may share one host), else of the host.
    String h(!host.empty() ? String(host.c_str()) : !OfficialHostname.empty() ? OfficialHostname : local_host_name());
    adjustHostName(h);
    out->cluster = job;
    out->proc = step;
    out->host = strdupx(h.c_str());
    return out->host != nullptr;
}

void adjustHostName(String& host) {
    // Host names compare without regard to case; the system keeps them in
    // lower case.
    std::string s(host.c_str());
    // tolower() is defined only for unsigned char values and EOF; the cast keeps bytes above 0x7f
    // from reaching it as negative numbers.
    for (char& c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    host = String(s.c_str());
}

FILE* OpenCmFile(const char* dir, const char* mode) {
    if (dir == nullptr) return nullptr;
    String path = String::format("%s/%s", dir, kCmFileName);
    // A file created by this fopen() gets mode 0644 at most, whatever mask the caller runs with.
    // The mask belongs to the whole process, so it is put back at once.
    mode_t old = umask(022);
    FILE* f = fopen(path.c_str(), mode);
    umask(old);
    return f;
}

char* ReadCmRec(const char* dir) {
    FILE* f = OpenCmFile(dir, "rb");
    if (f == nullptr) return nullptr;
    char buf[kCmRecMax + 1];
    // At most 256 bytes are read, which leaves the last byte of buf for the null. A longer file is
    // cut without an error, an empty one gives an empty string, and the copy ends at the first
    // zero byte. The caller frees it.
    size_t n = fread(buf, 1, kCmRecMax, f);
    fclose(f);
    buf[n] = '\0';
    return strdupx(buf);
}
