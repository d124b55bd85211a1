// Daemon log files: the settings read from the configuration, the log
// printer with its size cap, and reading the tail of a log.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "internal/PutText.h"
#include "log/Printer.h"

namespace {

// Longer names are refused by configure before any keyword is built from them.
constexpr int kMaxNameLength = 64;  // a daemon's keyword stem
constexpr mode_t kLogMode = 0644;

// Truncation has to come from O_TRUNC, since fdopen with "a" never empties a file. O_APPEND makes
// each write land at the current end, even when another process writes to the same file.
FILE* openLog(const char* path, bool truncate) {
    int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | (truncate ? O_TRUNC : 0), kLogMode);
    if (fd < 0) return nullptr;
    FILE* fp = fdopen(fd, "a");
    if (!fp) ::close(fd);
    return fp;
}

// Accepts only a whole word from the two lists. On false, *on is left as it was, so the caller
// keeps its own default.
bool parseSwitch(const String& value, bool* on) {
    static const char* const yes[] = {"true", "yes", "on", "1"};
    static const char* const no[] = {"false", "no", "off", "0"};
    for (const char* y : yes) {
        if (stricmp(value.c_str(), y) == 0) {
            *on = true;
            return true;
        }
    }
    for (const char* n : no) {
        if (stricmp(value.c_str(), n) == 0) {
            *on = false;
            return true;
        }
    }
    return false;
}

void addProblem(String* problems, const String& line) {
    if (!problems) return;
    *problems += line;
    *problems += '\n';
}

// Reads at most `budget` bytes from the end of `path` and keeps its last
// `lines` lines. Sets `whole` when the text starts at the file's start.
bool tailOf(const char* path, int lines, long long budget, String& out, int* found, bool* whole) {
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st;
    // The tail is found from st_size and an offset, which only a regular file supports.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return false;
    }
    *found = 0;
    out.clear();
    if (lines <= 0) {
        ::close(fd);
        *whole = true;
        return true;
    }
    long long size = st.st_size;
    long long take = size < budget ? size : budget;
    String buf;
    if (take > 0) {
        char* data = new char[take];
        // Reads the last `take` bytes: with size 1000 and budget 300 it starts at offset 700. The
        // int cast below holds because readLogTail caps the budget at INT_MAX / 2.
        ssize_t got = pread(fd, data, static_cast<size_t>(take), size - take);
        if (got > 0) buf.append(data, static_cast<int>(got));
        delete[] data;
    }
    ::close(fd);
    *whole = take == size;

    // Walk back over `lines` line ends; a final line end closes the last
    // line and is not counted as the start of another.
    int end = buf.length();
    int pos = end;
    if (pos > 0 && buf[pos - 1] == '\n') --pos;
    int count = 0;
    int start = 0;
    bool complete = false;
    // Example: "a\nb\nc\n" with lines = 2 starts at pos 5. The line end at index 3 makes count 1,
    // the one at index 1 makes it 2, so start is 2 and "b\nc\n" is kept.
    while (pos > 0) {
        if (buf[pos - 1] == '\n') {
            if (++count == lines) {
                start = pos;
                complete = true;
                break;
            }
        }
        --pos;
    }
    if (!complete) {
        if (*whole) {
            start = 0;
            if (end > 0) ++count;  // the first line has no line end before it
        } else {
            // The first line read is cut; it is not shown.
            int nl = buf.find('\n');
            // Without any line end the whole piece belongs to one cut line, so nothing is kept and
            // count stays 0.
            start = nl < 0 ? end : nl + 1;
        }
    }
    if (count > lines) count = lines;
    out = buf.substr(start);
    *found = count;
    return true;
}

}  // namespace

// ---- settings

bool parseLogSize(const char* text, long long* bytes) {
    // Takes digits, at most one unit letter and surrounding blanks: "10m" gives 10485760, while
    // "10MB" and "-1" are refused. *bytes is written only on success.
    if (!text) return false;
    while (*text == ' ' || *text == '\t') ++text;
    if (*text < '0' || *text > '9') return false;
    long long v = 0;
    const long long limit = 1LL << 62;
    while (*text >= '0' && *text <= '9') {
        int digit = *text - '0';
        // Tested before the multiplication, so v never passes 2^62 and cannot overflow.
        if (v > (limit - digit) / 10) return false;
        v = v * 10 + digit;
        ++text;
    }
    long long unit = 1;
    switch (*text) {
        case 'k':
        case 'K':
            unit = 1024LL;
            ++text;
            break;
        case 'm':
        case 'M':
            unit = 1024LL * 1024;
            ++text;
            break;
        case 'g':
        case 'G':
            unit = 1024LL * 1024 * 1024;
            ++text;
            break;
        default:
            break;
    }
    while (*text == ' ' || *text == '\t') ++text;
    if (*text) return false;
    // The same bound for the unit: with 'g', limit / unit is 2^32, the largest count accepted.
    if (v > limit / unit) return false;
    *bytes = v * unit;
    return true;
}

// Only the log path is required; the other settings fall back to a default, and a bad value adds a
// line to `problems` without failing the call. When the path is missing, `name` has already been
// replaced but the remaining fields keep their earlier values.
bool DaemonLog::configure(const char* daemon, const Lookup& lookup, String* problems) {
    if (!daemon || !*daemon || std::strlen(daemon) > kMaxNameLength || !lookup) return false;
    name = daemon;
    String value;

    String key = String::format("%s_LOG", daemon);
    if (!lookup(key.c_str(), value) || value.strip().empty()) {
        addProblem(problems, key + " is not set");
        return false;
    }
    path = value;

    key = String::format("%s_DEBUG", daemon);
    // The configured word is or-ed onto D_ALWAYS, so no setting can turn that off. Known names
    // count even beside unknown ones: "D_JOB foo" gives 0x8001 and one problem line.
    debugFlags = D_ALWAYS;
    value.clear();
    if (lookup(key.c_str(), value)) {
        uint64_t word = 0;
        String unknown;
        if (dprintf_parse_flags(value.c_str(), &word, &unknown) > 0)
            addProblem(problems, key + ": unknown debug categories: " + unknown);
        debugFlags |= word;
    }

    key = String::format("MAX_%s_LOG", daemon);
    maxSize = kDefaultMaxSize;
    value.clear();
    if (lookup(key.c_str(), value)) {
        long long bytes = 0;
        if (parseLogSize(value.strip().c_str(), &bytes))
            maxSize = bytes;
        else
            addProblem(problems, key + ": not a size: \"" + value + "\"; using " + String(kDefaultMaxSize));
    }

    key = String::format("TRUNC_%s_LOG_ON_OPEN", daemon);
    truncOnOpen = false;
    value.clear();
    if (lookup(key.c_str(), value)) {
        bool on = false;
        if (parseSwitch(value.strip(), &on))
            truncOnOpen = on;
        else
            addProblem(problems, key + ": not true or false: \"" + value + "\"; using false");
    }
    return true;
}

// The pid is taken at each call, so a forked child gets a name of its own, such as path ".4321".
String DaemonLog::fileName() const {
    if (!withPid || path.empty()) return path;
    return path + "." + String(static_cast<long>(getpid()));
}

// ---- the log printer

PrinterToLog::PrinterToLog(const char* name, long long maxSize, bool truncOnOpen)
    : PrinterToFile(nullptr, name, 1, true), maxSize_(maxSize < 0 ? 0 : maxSize), truncOnOpen_(truncOnOpen) {}

// The new file is opened before the old one is closed, so on failure logging goes on into the old
// file. The size starts from what the file already holds, so the cap covers text of earlier runs.
int PrinterToLog::open(char* path) {
    if (!path || !*path) return -1;
    std::lock_guard<std::mutex> g(*lock());
    FILE* fp = openLog(path, truncOnOpen_);
    if (!fp) return -1;
    struct stat st;
    long long size = fstat(fileno(fp), &st) == 0 ? st.st_size : 0;
    if (fp_) std::fclose(fp_);
    fp_ = fp;
    path_ = path;
    size_ = size;
    return 0;
}

// The caller must hold lock() and have fp_ open. The flush puts buffered text into the file before
// it is renamed. An existing ".old" is replaced, so one earlier file is kept at most.
void PrinterToLog::rotate() {
    std::fflush(fp_);
    String old = path_ + ".old";
    if (::rename(path_.c_str(), old.c_str()) == 0) {
        FILE* fresh = openLog(path_.c_str(), true);
        if (fresh) {
            std::fclose(fp_);
            fp_ = fresh;
            size_ = 0;
        }
        // Without a fresh file the text goes on into the renamed one.
        return;
    }
    // The file cannot be renamed: start it again rather than let it grow
    // without bound, and say so at its top.
    int err = errno;
    // The error of rename was saved first because this open may change errno.
    FILE* fresh = openLog(path_.c_str(), true);
    if (!fresh) return;
    std::fclose(fp_);
    fp_ = fresh;
    size_ = 0;
    int n = std::fprintf(fp_, "Log could not be renamed to %s (errno %d); started again.\n", old.c_str(), err);
    if (n > 0) size_ += n;
}

// Takes ownership of `text` and deletes it on every path, also when disabled or without a file.
// Returns 0 for null or disabled, -1 without an open file, else the result of put_text.
int PrinterToLog::dprintfx(String* text) {
    if (!text) return 0;
    int n = 0;
    if (!disabled_.load()) {
        std::lock_guard<std::mutex> g(*lock());
        if (!fp_) {
            n = -1;
        } else {
            // A cap of 0 means no limit. With a cap of 100 and size 90, a text of 20 rotates
            // first. An empty file is not rotated, so a text longer than the cap is still written
            // whole.
            if (maxSize_ > 0 && size_ > 0 && size_ + text->length() > maxSize_) rotate();
            n = put_text(fp_, *text);
            std::fflush(fp_);
            if (n > 0) size_ += n;
        }
    }
    delete text;
    return n;
}

// Holding the lock throughout keeps rotate from switching files during the copy. The text is read
// through a second descriptor because fp_ is open for writing only.
int PrinterToLog::dcopy(char* dest) {
    if (!dest) return -1;
    std::lock_guard<std::mutex> g(*lock());
    if (!fp_) return -1;
    std::fflush(fp_);
    int in = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return -1;
    int out = ::open(dest, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kLogMode);
    if (out < 0) {
        ::close(in);
        return -1;
    }
    char buf[65536];
    int rc = 0;
    for (;;) {
        ssize_t got = ::read(in, buf, sizeof buf);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            if (got < 0) rc = -1;
            break;
        }
        // write may take only part of the buffer, so the rest is offered again from `off`.
        for (ssize_t off = 0; off < got;) {
            ssize_t w = ::write(out, buf + off, static_cast<size_t>(got - off));
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) {
                rc = -1;
                break;
            }
            off += w;
        }
        if (rc) break;
    }
    ::close(in);
    // An error in writing may be reported only at close, so it also fails the copy.
    if (::close(out) != 0) rc = -1;
    return rc;
}

long long PrinterToLog::maxSize() const {
    std::lock_guard<std::mutex> g(*lock());
    return maxSize_;
}

void PrinterToLog::setMaxSize(long long bytes) {
    std::lock_guard<std::mutex> g(*lock());
    maxSize_ = bytes < 0 ? 0 : bytes;
}

// Takes effect at the next open; the file in use is not touched.
void PrinterToLog::setTruncOnOpen(bool on) {
    std::lock_guard<std::mutex> g(*lock());
    truncOnOpen_ = on;
}

long long PrinterToLog::size() const {
    std::lock_guard<std::mutex> g(*lock());
    return size_;
}

// ---- the tail of a log

bool readLogTail(const char* path, int lines, String& out, long long maxBytes) {
    out.clear();
    if (!path || maxBytes <= 0) return false;
    if (maxBytes > INT_MAX / 2) maxBytes = INT_MAX / 2;
    String current;
    int found = 0;
    bool whole = false;
    bool haveCurrent = tailOf(path, lines > 0 ? lines : 0, maxBytes, current, &found, &whole);
    // With no lines wanted, the result only tells whether the file could be opened as a regular
    // file.
    if (lines <= 0) {
        out.clear();
        return haveCurrent;
    }
    String earlier;
    bool haveEarlier = false;
    long long left = maxBytes - current.length();
    // The ".old" file is read only when the current log is missing or was read from its start and
    // fell short; otherwise lines between the two would be skipped. With 10 lines wanted and 4
    // found, it supplies up to 6, within the bytes left.
    if ((!haveCurrent || (whole && found < lines)) && left > 0) {
        String old = String(path) + ".old";
        int foundOld = 0;
        bool wholeOld = false;
        haveEarlier = tailOf(old.c_str(), lines - found, left, earlier, &foundOld, &wholeOld);
        // Without this line end, the last earlier line would run into the first current one.
        if (haveEarlier && !earlier.empty() && !earlier.endsWith("\n")) earlier += '\n';
    }
    if (!haveCurrent && !haveEarlier) return false;
    out = earlier;
    out += current;
    return true;
}
