// The figures of the local machine that the start daemon reports: the
// one-minute load average, real and swap memory, the paging rates and the
// free space of a file system.
//
// Everything is read through one seam: a root directory under which
// "proc/loadavg", "proc/stat" and "proc/meminfo" are found ("/" for the
// daemon; tests point it at fixture files), and the time through Clock.
// The daemon keeps one sampler for the process (MachineSampler::process());
// its caller, the machine record, serialises its use under the machine lock.
//
// A sample is taken at most every half second; the previous sample stays
// beside the current one so that the paging rates can be computed. A failed
// reading leaves the current sample invalid: every memory figure is then 0
// until a reading succeeds.
#pragma once

#include <cstdint>

#include "base/String.h"

class MachineSampler {
public:
    explicit MachineSampler(String root = "/");

    // The sampler of this process, on the real "/proc".
    static MachineSampler& process();

    // Takes a new memory sample: 0 (also when skipped because the last one
    // began less than half a second ago), -1 on failure.
    int read_proc_fs();

    // Figures of the current sample, in KB (0 while it is invalid or the
    // value is negative); total_config_real_mem in MB, rounded.
    uint64_t calc_total_regular_real_mem() const;
    int64_t calc_total_config_real_mem() const;
    int64_t calc_free_real_mem() const;
    int64_t calc_total_virt_mem() const;
    int64_t calc_free_virt_mem() const;
    // Pages per second between the two samples; 0 at each function's first
    // call and while a sample is invalid; all ones when the interval runs
    // backwards or is empty.
    uint64_t calc_pages_paged_in();
    uint64_t calc_pages_paged_out();
    // Not measured on Linux.
    static int64_t calc_pages_freed() { return 0; }
    static int64_t calc_pages_scanned() { return 0; }
    static int64_t calc_large_page_figure() { return 0; }

    // The one-minute load average; -1.0 when it cannot be read.
    double calc_load_avg() const;
    // Free space (KB) of the file system that holds `path`; 50000 when the
    // query fails.
    static int64_t free_fs_blocks(const char* path);

    // The processor architecture and the operating system's name as uname
    // gives them ("x86_64", "Linux"); false (both empty) when it fails.
    static bool uname_platform(String& arch, String& opsys);

    // a - b in unsigned arithmetic: a wrapped counter still gives its increase.
    static uint32_t udiffx(uint32_t a, uint32_t b) { return a - b; }

    const String& root() const { return root_; }

private:
    struct Sample {
        int64_t total_real_mem = 0;
        int64_t free_real_mem = 0;
        int64_t total_virt_mem = 0;
        int64_t free_virt_mem = 0;
        uint32_t pages_swapped_in = 0;
        uint32_t pages_swapped_out = 0;
        int32_t sample_sec = 0;
        int32_t sample_usec = 0;
        int state = 0;  // -1 while filled or after a failed reading
    };
    String path(const char* name) const;
    static int64_t valid(const Sample* s, int64_t v) { return s->state == -1 || v < 0 ? 0 : v; }
    uint64_t rate(bool in, bool& first);

    String root_;
    Sample mem_[2];
    Sample* old_mem_ = &mem_[0];
    Sample* cur_mem_ = &mem_[1];
    bool first_in_ = true;
    bool first_out_ = true;
};

// Kilobytes to megabytes, rounded to the nearest (a remainder of 512 rounds up).
inline int64_t kb_to_mb(int64_t kb) {
    return kb / 1024 + (kb % 1024 >= 512 ? 1 : 0);
}
