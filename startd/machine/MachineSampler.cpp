// Reading the machine's figures from the system files under the sampler's
// root (see MachineSampler.h).
#include "machine/MachineSampler.h"

#include <sys/statvfs.h>
#include <sys/utsname.h>

#include <cstdio>
#include <cstring>

#include "log/Debug.h"
#include "thread/Clock.h"

namespace {

// The "/proc/meminfo" prefixes of the four memory fields, in field order;
// "SwapTotal" has no colon.
const char* const kMeminfoFields[] = {"MemTotal:", "MemFree:", "SwapTotal", "SwapFree:"};

// Tied to the %1023s in the sscanf calls: 1023 characters plus the terminating zero fill a label
// buffer exactly.
constexpr int kLineSize = 1024;
// Limits how far the search for the swap line goes in proc/stat.
constexpr int kMaxStatLines = 100;

// Closes the file on every way out, which the early returns of the readers rely on. `f` is null
// when the open failed, so callers test it first.
struct File {
    FILE* f;
    explicit File(const String& p) : f(std::fopen(p.c_str(), "r")) {}
    ~File() {
        if (f) std::fclose(f);
    }
};

}  // namespace

MachineSampler::MachineSampler(String root) : root_(std::move(root)) {}

MachineSampler& MachineSampler::process() {
    static MachineSampler sampler;
    return sampler;
}

// Adds a slash only where the root lacks one, so `name` must not begin with one. An empty root
// gives "/proc/stat" for "proc/stat".
String MachineSampler::path(const char* name) const {
    String p = root_;
    if (p.empty() || p[p.length() - 1] != '/') p += "/";
    return p + name;
}

// Takes a new sample into cur_mem_ and keeps the previous one in old_mem_ for rate(). Returns 0
// when done or when the last sample is too recent, and -1 when a file cannot be opened or a
// matched line cannot be parsed.
int MachineSampler::read_proc_fs() {
    static const char* const fn = "int read_proc_fs()";
    struct timeval now = Clock::time_of_day();
    const long long since = (static_cast<long long>(now.tv_sec) - cur_mem_->sample_sec) * 1000000LL +
                            (static_cast<long long>(now.tv_usec) - cur_mem_->sample_usec);
    // Samples closer than half a second are not taken: from 10.9 s to 11.3 s is 400000 us, so the
    // call leaves both samples as they are.
    if (since < 500000) return 0;

    // The two buffers trade places: the older one is reused for the new sample and the current one
    // becomes the old. The state is -1 until everything is read, so an early return leaves a
    // current sample that rate() refuses to use.
    Sample* s = old_mem_;
    s->sample_sec = static_cast<int32_t>(now.tv_sec);
    s->sample_usec = static_cast<int32_t>(now.tv_usec);
    s->state = -1;
    old_mem_ = cur_mem_;
    cur_mem_ = s;

    char line[kLineSize];
    char label[kLineSize];
    {
        File stat(path("proc/stat"));
        if (!stat.f) {
            dprintfx(D_ALWAYS, "%s: fopen of /proc/stat failed.\n", fn);
            return -1;
        }
        for (int n = 0; n < kMaxStatLines && std::fgets(line, sizeof line, stat.f); ++n) {
            if (std::strncmp(line, "swap", 4) != 0) continue;
            int in = 0;
            int out = 0;
            if (std::sscanf(line, "%1023s %d %d", label, &in, &out) < 3) return -1;
            s->pages_swapped_in = static_cast<uint32_t>(in);
            s->pages_swapped_out = static_cast<uint32_t>(out);
            break;
        }
    }
    File meminfo(path("proc/meminfo"));
    if (!meminfo.f) {
        dprintfx(D_ALWAYS, "%s: fopen of /proc/meminfo failed.\n", fn);
        return -1;
    }
    // In the same order as kMeminfoFields, because one index picks both the prefix and its
    // destination.
    int64_t* fields[] = {&s->total_real_mem, &s->free_real_mem, &s->total_virt_mem, &s->free_virt_mem};
    while (std::fgets(line, sizeof line, meminfo.f)) {
        for (size_t i = 0; i < 4; ++i) {
            if (std::strncmp(line, kMeminfoFields[i], std::strlen(kMeminfoFields[i])) != 0) continue;
            long long v = 0;
            // For a line "MemTotal: 16384 kB" the label takes the first word and v becomes 16384;
            // the unit is not read.
            if (std::sscanf(line, "%1023s %lld", label, &v) < 2) return -1;
            *fields[i] = v;
            break;
        }
    }
    // Set last, once both files have been read without an error.
    s->state = 0;
    dprintfx(D_LOAD,
             "%s: total_real_mem: %lld KB, free_real_mem: %lld KB, total_virt_mem: %lld KB, free_virt_mem: %lld KB\n",
             fn, static_cast<long long>(s->total_real_mem), static_cast<long long>(s->free_real_mem),
             static_cast<long long>(s->total_virt_mem), static_cast<long long>(s->free_virt_mem));
    return 0;
}

uint64_t MachineSampler::calc_total_regular_real_mem() const {
    return static_cast<uint64_t>(valid(cur_mem_, cur_mem_->total_real_mem));
}

// Reads the same field as calc_total_regular_real_mem(), but converts it to MB; the other memory
// figures are not converted.
int64_t MachineSampler::calc_total_config_real_mem() const {
    return kb_to_mb(valid(cur_mem_, cur_mem_->total_real_mem));
}

int64_t MachineSampler::calc_free_real_mem() const {
    return valid(cur_mem_, cur_mem_->free_real_mem);
}

int64_t MachineSampler::calc_total_virt_mem() const {
    return valid(cur_mem_, cur_mem_->total_virt_mem);
}

int64_t MachineSampler::calc_free_virt_mem() const {
    return valid(cur_mem_, cur_mem_->free_virt_mem);
}

// Swapped pages per second between the last two samples. `first` is the caller's own flag for its
// direction, so the first call each way returns 0. A result of ~0 means that the time between the
// samples was unusable.
uint64_t MachineSampler::rate(bool in, bool& first) {
    if (first) {
        first = false;
        return 0;
    }
    if (cur_mem_->state == -1 || old_mem_->state == -1) return 0;
    const long long seconds = static_cast<long long>(cur_mem_->sample_sec) - old_mem_->sample_sec;
    if (in) dprintfx(D_LOAD, "%s: seconds_incr=%d\n", "uint64_t calc_pages_paged_in()", static_cast<int>(seconds));
    if (seconds < 0) return ~0ULL;
    const uint32_t pages = in ? udiffx(cur_mem_->pages_swapped_in, old_mem_->pages_swapped_in)
                              : udiffx(cur_mem_->pages_swapped_out, old_mem_->pages_swapped_out);
    uint32_t r;
    // From 1000 seconds on, the microseconds are ignored and whole seconds divide: 5000 pages in
    // 2000 s give 2.
    if (seconds >= 1000) {
        r = static_cast<uint32_t>(pages / static_cast<uint64_t>(seconds));
    } else {
        // Samples at 10.5 s and 12.0 s differ by 2 whole seconds and -500000 us, so 1500000 us;
        // 300 pages then give 200 per second.
        const long long elapsed =
            seconds * 1000000LL + (static_cast<long long>(cur_mem_->sample_usec) - old_mem_->sample_usec);
        // Also keeps the division below from dividing by zero.
        if (elapsed <= 0) return ~0ULL;
        // At most 2^32 pages times 10^6 fits in 64 bits.
        r = static_cast<uint32_t>(static_cast<uint64_t>(pages) * 1000000u / static_cast<uint64_t>(elapsed));
    }
    if (in)
        dprintfx(D_LOAD, "virt_mem: Pages paged in from paging space per second = %u\n", r);
    else
        dprintfx(D_LOAD, "virt_mem: Pages paged out to paging space per second = %u\n", r);
    return r;
}

// Takes no sample itself: the rate changes only after read_proc_fs() has stored a new one.
uint64_t MachineSampler::calc_pages_paged_in() {
    return rate(true, first_in_);
}

uint64_t MachineSampler::calc_pages_paged_out() {
    return rate(false, first_out_);
}

// Reads the file on each call, independent of the samples. All three averages must parse, though
// only the first is returned; otherwise the result is -1.0.
double MachineSampler::calc_load_avg() const {
    File f(path("proc/loadavg"));
    if (!f.f) return -1.0;
    float one = 0;
    float five = 0;
    float fifteen = 0;
    if (std::fscanf(f.f, "%f %f %f", &one, &five, &fifteen) != 3) return -1.0;
    return one;
}

// Space available to unprivileged users, in KB: 1000 fragments of 4096 bytes give 4000. A null
// path or a failed call gives the fixed 50000, which a caller cannot tell from a real figure.
int64_t MachineSampler::free_fs_blocks(const char* p) {
    struct statvfs st;
    if (!p || ::statvfs(p, &st) != 0) return 50000;
    return static_cast<int64_t>(static_cast<unsigned long long>(st.f_bavail) * st.f_frsize / 1024);
}

// Both strings are emptied on failure, so no earlier value is left in them.
bool MachineSampler::uname_platform(String& arch, String& opsys) {
    struct utsname u {};
    if (::uname(&u) != 0) {
        arch = String();
        opsys = String();
        return false;
    }
    arch = u.machine;
    opsys = u.sysname;
    return true;
}
