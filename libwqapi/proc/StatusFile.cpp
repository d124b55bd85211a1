// The step's status file and usage file (see proc/StatusFile.h).
#include "proc/StatusFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "internal/RecordFile.h"
#include "log/Debug.h"

namespace {

using recordfile::get32;
using recordfile::get64;
using recordfile::put32;
using recordfile::put64;

// Gives "dir/prefix.id" without doubling a slash that dir already ends with. An empty dir gives a
// path relative to the working directory.
String join(const String& dir, const char* prefix, const String& id) {
    String p = dir;
    if (!p.empty() && !p.endsWith("/")) p += "/";
    p += prefix;
    p += ".";
    p += id;
    return p;
}

// The 18 fields of struct rusage and our trailing word, each 64 bits.
constexpr size_t kRusageBytes = 19 * 8;

// Nine digits is the limit because 999999999 still fits a 32-bit int, while a ten-digit number may
// not.
bool all_digits(const String& s) {
    if (s.empty() || s.length() > 9) return false;
    for (int i = 0; i < s.length(); ++i)
        if (s[i] < '0' || s[i] > '9') return false;
    return true;
}

}  // namespace

// Appends 152 bytes. The order of the values is the file format: getRusage() picks them by index,
// so a change here must be made there too and makes existing files read wrongly.
void StatusFile::putRusage(std::vector<char>& out, const Rusage& r) {
    const struct rusage& u = r.usage;
    const long long v[19] = {(long long)u.ru_utime.tv_sec,
                             (long long)u.ru_utime.tv_usec,
                             (long long)u.ru_stime.tv_sec,
                             (long long)u.ru_stime.tv_usec,
                             u.ru_maxrss,
                             u.ru_ixrss,
                             u.ru_idrss,
                             u.ru_isrss,
                             u.ru_minflt,
                             u.ru_majflt,
                             u.ru_nswap,
                             u.ru_inblock,
                             u.ru_oublock,
                             u.ru_msgsnd,
                             u.ru_msgrcv,
                             u.ru_nsignals,
                             u.ru_nvcsw,
                             u.ru_nivcsw,
                             r.word};
    // Each value is widened to 64 bits with its sign, so a negative one comes back unchanged from
    // getRusage().
    for (long long x : v) put64(out, static_cast<uint64_t>(x));
}

bool StatusFile::getRusage(const char* p, size_t len, Rusage& r) {
    if (len != kRusageBytes) return false;
    long long v[19];
    for (int i = 0; i < 19; ++i) v[i] = static_cast<long long>(get64(p + 8 * i));
    // Filled apart and copied at the end.
    Rusage o;
    struct rusage& u = o.usage;
    u.ru_utime.tv_sec = v[0];
    u.ru_utime.tv_usec = v[1];
    u.ru_stime.tv_sec = v[2];
    u.ru_stime.tv_usec = v[3];
    long* rest[] = {&u.ru_maxrss, &u.ru_ixrss,    &u.ru_idrss,   &u.ru_isrss,   &u.ru_minflt,
                    &u.ru_majflt, &u.ru_nswap,    &u.ru_inblock, &u.ru_oublock, &u.ru_msgsnd,
                    &u.ru_msgrcv, &u.ru_nsignals, &u.ru_nvcsw,   &u.ru_nivcsw};
    // Here v[4] is ru_maxrss and v[17] is ru_nivcsw, which leaves v[18] for the trailing word.
    for (int i = 0; i < 14; ++i) *rest[i] = static_cast<long>(v[4 + i]);
    o.word = static_cast<int>(v[18]);
    r = o;
    return true;
}

// ------------------------------------------------------------ StatusFile

StatusFile::StatusFile(const String& directory, const String& stepId)
    : path_(join(directory, kPrefix, stepId)), stepId_(stepId) {
    parseName();
}

// Takes the step id back out of the file name. A name without the expected prefix leaves the id
// empty, but the path is kept, so the file operations still work on it.
StatusFile::StatusFile(const String& path) : path_(path) {
    int slash = path.rfind('/');
    String base = slash >= 0 ? path.substr(slash + 1) : path;
    String prefix = String(kPrefix) + ".";
    stepId_ = base.startsWith(prefix.c_str()) ? base.substr(prefix.length()) : String();
    parseName();
}

StatusFile::~StatusFile() {
    close();
}

// Splits from the right: "a.b.12.3" gives step 3, job 12 and host "a.b". When the id doesn't have
// this form, host and numbers all keep their initial values, as nothing is assigned before every
// check has passed.
void StatusFile::parseName() {
    // "<host>.<job>.<step>": the host may hold dots, the numbers do not.
    int last = stepId_.rfind('.');
    // This turns away both an id without a dot (-1) and one with nothing before the dot (0).
    if (last <= 0) return;
    String step = stepId_.substr(last + 1);
    String rest = stepId_.substr(0, last);
    int prev = rest.rfind('.');
    if (prev <= 0) return;
    String job = rest.substr(prev + 1);
    if (!all_digits(step) || !all_digits(job)) return;
    host_ = rest.substr(0, prev);
    jobNumber_ = job.toInt(-1);
    stepNumber_ = step.toInt(-1);
}

int StatusFile::create() {
    std::lock_guard<std::mutex> g(m_);
    // O_EXCL makes the test for an existing file and the creation one step, so of two creators
    // just one succeeds and the other gets kSfExists with the file untouched.
    int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        if (errno == EEXIST) return kSfExists;
        dprintfx(D_ALWAYS, "Cannot create status file %s, errno = %d [%s]\n", path_.c_str(), errno, strerror(errno));
        return kSfIoError;
    }
    // The object may still hold a descriptor of an earlier file under this path; later appends
    // must go to the new one.
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
    return kSfOk;
}

// Any failure of stat counts as absent, including a directory that can't be searched.
int StatusFile::fileExists() const {
    struct stat st;
    return ::stat(path_.c_str(), &st) == 0 ? 1 : 0;
}

// A file that is already gone counts as success. The descriptor is dropped first, since a kept one
// would let later appends go into the unlinked file; now they fail in openForAppend().
int StatusFile::remove() {
    std::lock_guard<std::mutex> g(m_);
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (::unlink(path_.c_str()) == 0 || errno == ENOENT) return kSfOk;
    dprintfx(D_ALWAYS, "Cannot remove status file %s, errno = %d [%s]\n", path_.c_str(), errno, strerror(errno));
    return kSfIoError;
}

void StatusFile::close() {
    std::lock_guard<std::mutex> g(m_);
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

// The caller must hold m_. The descriptor is kept in fd_ for the following appends until close(),
// remove() or create() replaces it.
int StatusFile::openForAppend() {
    if (fd_ >= 0) return fd_;
    // Never created here: a status file that is gone (moved to the
    // terminated directory, removed) must not come back by a late write.
    fd_ = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    return fd_;
}

int StatusFile::append(int record, uint16_t type, const std::vector<char>& payload) {
    // readAll() passes the same limit to parse(), so a larger record could be written but would be
    // skipped on every read.
    if (payload.size() > kMaxPayload) return kSfTooLarge;
    return appendBytes(record, recordfile::encode(record, type, payload));
}

// Every save ends here, with one frame or several in bytes; record serves only the log message.
// The mutex guards fd_ among threads sharing this object, and the file lock in append_locked()
// keeps out writers with other descriptors.
int StatusFile::appendBytes(int record, const std::vector<char>& bytes) {
    std::lock_guard<std::mutex> g(m_);
    int fd = openForAppend();
    if (fd < 0 || recordfile::append_locked(fd, bytes) != 0) {
        // Logging may change errno, so it is saved for the message and put back for the caller.
        int e = errno;
        dprintfx(D_ALWAYS, "Cannot write record %d to status file %s, errno = %d [%s]\n", record, path_.c_str(), e,
                 strerror(e));
        errno = e;
        return kSfIoError;
    }
    return kSfOk;
}

// The overload chosen here fixes the type stored in the file. A number saved as int is kInt and
// can't be restored into a long long, which asks for kInt64 and returns kSfWrongType.
int StatusFile::save(int record, int value) {
    return save(Batch().add(record, value));
}

int StatusFile::save(int record, long long value) {
    return save(Batch().add(record, value));
}

int StatusFile::save(int record, const String& text) {
    return save(Batch().add(record, text));
}

int StatusFile::save(int record, const Rusage& usage) {
    std::vector<char> p;
    putRusage(p, usage);
    return append(record, kRusage, p);
}

int StatusFile::save(int record, int first, int second) {
    return save(Batch().add(record, first, second));
}

// Writes one kText record per text, all with the same number and in a single locked append, so
// records of other writers don't fall between them. A text above the limit is left out and
// reported as kSfTooLarge, while the others are still written.
int StatusFile::save(int record, const std::vector<String>& texts) {
    std::vector<char> bytes;
    size_t total = 0;
    // The first pass only adds up the frame sizes, so that the buffer is allocated once.
    for (const String& t : texts)
        if (static_cast<size_t>(t.length()) <= kMaxPayload) total += recordfile::kHeaderSize + t.length();
    bytes.reserve(total);
    int rc = kSfOk;
    for (const String& t : texts) {
        if (static_cast<size_t>(t.length()) > kMaxPayload) {
            rc = kSfTooLarge;
            continue;
        }
        recordfile::encode_into(bytes, record, kText, t.c_str(), static_cast<size_t>(t.length()));
    }
    // With nothing to write the file isn't even opened: no texts at all give kSfOk, only oversized
    // ones give kSfTooLarge.
    if (bytes.empty()) return rc;
    int wrc = appendBytes(record, bytes);
    // A failed write outranks the report of an oversized text.
    return wrc != kSfOk ? wrc : rc;
}

// Stored as one pair, the current state first and the previous one second; restoreState() depends
// on that order.
int StatusFile::saveState(const Status& status) {
    return save(kStatusStateRecord, status.state(), status.prevState());
}

// Encodes the record into the batch's buffer at once; nothing reaches the file before save().
// Returning the batch lets calls be chained.
StatusFile::Batch& StatusFile::Batch::add(int record, int value) {
    std::vector<char> p;
    put32(p, static_cast<uint32_t>(value));
    // The first record's number stands for the whole batch in the log if the write fails, so it
    // has to be noted before any bytes are added.
    if (bytes_.empty()) first_ = record;
    recordfile::encode_into(bytes_, record, kInt, p.data(), p.size());
    return *this;
}

StatusFile::Batch& StatusFile::Batch::add(int record, long long value) {
    std::vector<char> p;
    put64(p, static_cast<uint64_t>(value));
    if (bytes_.empty()) first_ = record;
    recordfile::encode_into(bytes_, record, kInt64, p.data(), p.size());
    return *this;
}

StatusFile::Batch& StatusFile::Batch::add(int record, const String& text) {
    if (static_cast<size_t>(text.length()) > kMaxPayload) {
        // The text is dropped and only the flag remembers it; the other records stay in the batch,
        // and save() reports kSfTooLarge after writing them.
        too_large_ = true;
        return *this;
    }
    if (bytes_.empty()) first_ = record;
    recordfile::encode_into(bytes_, record, kText, text.c_str(), static_cast<size_t>(text.length()));
    return *this;
}

StatusFile::Batch& StatusFile::Batch::add(int record, int first, int second) {
    std::vector<char> p;
    put32(p, static_cast<uint32_t>(first));
    put32(p, static_cast<uint32_t>(second));
    if (bytes_.empty()) first_ = record;
    recordfile::encode_into(bytes_, record, kIntPair, p.data(), p.size());
    return *this;
}

StatusFile::Batch& StatusFile::Batch::addState(const Status& status) {
    return add(kStatusStateRecord, status.state(), status.prevState());
}

// The batch goes out in one locked append. It isn't emptied, so saving it a second time appends
// the same records again.
int StatusFile::save(const Batch& batch) {
    const int rc = batch.too_large_ ? kSfTooLarge : kSfOk;
    if (batch.bytes_.empty()) return rc;
    const int wrc = appendBytes(batch.first_, batch.bytes_);
    return wrc != kSfOk ? wrc : rc;
}

// Returns the intact records in file order. Torn bytes are not a failure, they are only counted;
// skipped is set only when the read succeeds. A file that can't be opened gives kSfIoError without
// a log line.
int StatusFile::readAll(std::vector<Record>& out, size_t* skipped) const {
    out.clear();
    // A descriptor of its own: reading needs no lock, a torn or growing
    // tail is simply not taken.
    int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return kSfIoError;
    std::vector<char> bytes;
    int rc = recordfile::read_file(fd, kMaxFileSize, bytes);
    // Taken before close, which may overwrite errno.
    int e = errno;
    ::close(fd);
    if (rc != 0) {
        dprintfx(D_ALWAYS, "Cannot read status file %s, errno = %d [%s]\n", path_.c_str(), e, strerror(e));
        return kSfIoError;
    }
    std::vector<recordfile::Frame> frames;
    size_t skip = 0;
    recordfile::parse(bytes, kMaxPayload, frames, &skip);
    if (skip && dprintf_flag_is_set(D_FILES))
        dprintfx(D_FILES, "Status file %s: %zu bytes of torn records skipped\n", path_.c_str(), skip);
    if (skipped) *skipped = skip;
    out.reserve(frames.size());
    for (auto& f : frames) {
        Record r;
        r.number = f.number;
        r.type = f.type;
        r.payload = std::move(f.payload);
        out.push_back(std::move(r));
    }
    return kSfOk;
}

// Records are only ever appended, so the newest one with the number holds the valid value and the
// search runs backwards. Each call reads and parses the whole file again.
int StatusFile::last(int record, uint16_t type, Record& out) const {
    std::vector<Record> all;
    int rc = readAll(all);
    if (rc != kSfOk) return rc;
    for (auto it = all.rbegin(); it != all.rend(); ++it) {
        if (it->number != record) continue;
        // The newest record decides: if its type differs, an older one of the right type is not
        // used instead, as that value would be out of date.
        if (it->type != type) return kSfWrongType;
        out = std::move(*it);
        return kSfOk;
    }
    return kSfNoRecord;
}

int StatusFile::restore(int record, int& value) const {
    Record r;
    int rc = last(record, kInt, r);
    if (rc != kSfOk) return rc;
    // The CRC proves the bytes are as written, not that they have this length; without the test
    // get32() could read past a short payload.
    if (r.payload.size() != 4) return kSfWrongType;
    value = static_cast<int>(get32(r.payload.data()));
    return kSfOk;
}

int StatusFile::restore(int record, long long& value) const {
    Record r;
    int rc = last(record, kInt64, r);
    if (rc != kSfOk) return rc;
    if (r.payload.size() != 8) return kSfWrongType;
    value = static_cast<long long>(get64(r.payload.data()));
    return kSfOk;
}

int StatusFile::restore(int record, String& text) const {
    Record r;
    int rc = last(record, kText, r);
    if (rc != kSfOk) return rc;
    // The length is passed along because the payload carries no terminating zero.
    text = String(r.payload.data(), static_cast<int>(r.payload.size()));
    return kSfOk;
}

int StatusFile::restore(int record, Rusage& usage) const {
    Record r;
    int rc = last(record, kRusage, r);
    if (rc != kSfOk) return rc;
    // A payload of the wrong length leaves usage as it was, because getRusage() assigns its result
    // only at the end.
    return getRusage(r.payload.data(), r.payload.size(), usage) ? kSfOk : kSfWrongType;
}

int StatusFile::restore(int record, int& first, int& second) const {
    Record r;
    int rc = last(record, kIntPair, r);
    if (rc != kSfOk) return rc;
    if (r.payload.size() != 8) return kSfWrongType;
    first = static_cast<int>(get32(r.payload.data()));
    second = static_cast<int>(get32(r.payload.data() + 4));
    return kSfOk;
}

// Collects every record with the number instead of the last one, so lists from separate saves join
// up: saving {a, b} and later {c} restores a, b, c. One record of another type fails the whole
// call. The caller's list is replaced only on success.
int StatusFile::restore(int record, std::vector<String>& texts) const {
    std::vector<Record> all;
    int rc = readAll(all);
    if (rc != kSfOk) return rc;
    std::vector<String> out;
    for (const Record& r : all) {
        if (r.number != record) continue;
        if (r.type != kText) return kSfWrongType;
        out.emplace_back(r.payload.data(), static_cast<int>(r.payload.size()));
    }
    if (out.empty()) return kSfNoRecord;
    texts = std::move(out);
    return kSfOk;
}

// Reads the same records as the two-int overload but keeps them all: after saving (1, 2) and (3,
// 4) this gives both pairs, the other only 3 and 4.
int StatusFile::restore(int record, std::vector<std::pair<int, int>>& pairs) const {
    std::vector<Record> all;
    int rc = readAll(all);
    if (rc != kSfOk) return rc;
    std::vector<std::pair<int, int>> out;
    for (const Record& r : all) {
        if (r.number != record) continue;
        if (r.type != kIntPair || r.payload.size() != 8) return kSfWrongType;
        out.emplace_back(static_cast<int>(get32(r.payload.data())), static_cast<int>(get32(r.payload.data() + 4)));
    }
    if (out.empty()) return kSfNoRecord;
    pairs = std::move(out);
    return kSfOk;
}

int StatusFile::restoreState(Status& status) const {
    int state = 0, prev = 0;
    // Both codes are read before status is touched, so a failed restore leaves it unchanged.
    int rc = restore(kStatusStateRecord, state, prev);
    if (rc != kSfOk) return rc;
    // state(code) keeps the old code as the previous one: set the previous
    // code first, then the code.
    status.state(prev);
    status.state(state);
    return kSfOk;
}

// ------------------------------------------------------------- UsageFile

namespace {

constexpr int kUsageEventRecord = 1;
constexpr uint16_t kUsageEventType = 6;
// The writer cuts longer names to this many bytes and the reader refuses anything above it.
// Lowering it would make events already stored with longer names unreadable.
constexpr uint32_t kMaxUsageName = 256;

// The payload is the name length, the name, the time and two usages of 152 bytes. A name of 5
// bytes gives 4 + 5 + 4 + 304 = 317 bytes; decode_event() checks for exactly this sum.
std::vector<char> encode_event(const UsageEvent& e) {
    std::vector<char> p;
    uint32_t n = static_cast<uint32_t>(e.name.length());
    if (n > kMaxUsageName) n = kMaxUsageName;
    put32(p, n);
    p.insert(p.end(), e.name.c_str(), e.name.c_str() + n);
    put32(p, static_cast<uint32_t>(e.time));
    StatusFile::putRusage(p, e.job);
    StatusFile::putRusage(p, e.starter);
    return recordfile::encode(kUsageEventRecord, kUsageEventType, p);
}

bool decode_event(const recordfile::Frame& f, UsageEvent& e) {
    if (f.number != kUsageEventRecord || f.type != kUsageEventType) return false;
    const std::vector<char>& p = f.payload;
    if (p.size() < 4) return false;
    uint32_t n = get32(p.data());
    // The stored length is bounded first, then the total must match exactly, so all the reads
    // below stay inside the payload.
    if (n > kMaxUsageName || p.size() != 4 + n + 4 + 2 * kRusageBytes) return false;
    const char* q = p.data() + 4;
    e.name = String(q, static_cast<int>(n));
    q += n;
    e.time = static_cast<int>(get32(q));
    q += 4;
    return StatusFile::getRusage(q, kRusageBytes, e.job) &&
           StatusFile::getRusage(q + kRusageBytes, kRusageBytes, e.starter);
}

// Takes no file lock, unlike append_locked(): fileWrite() uses it on a temporary file that gets
// its real name only afterwards.
int write_all(int fd, const std::vector<char>& bytes) {
    const char* p = bytes.data();
    size_t left = bytes.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return -1;
        p += n;
        left -= static_cast<size_t>(n);
    }
    return 0;
}

}  // namespace

bool UsageEvent::operator==(const UsageEvent& o) const {
    return name == o.name && time == o.time && job == o.job && starter == o.starter;
}

UsageFile::UsageFile(const String& directory, const String& stepId) : path_(join(directory, kPrefix, stepId)) {}

int UsageFile::fileExists() const {
    struct stat st;
    return ::stat(path_.c_str(), &st) == 0 ? 1 : 0;
}

int UsageFile::remove() {
    if (::unlink(path_.c_str()) == 0 || errno == ENOENT) return kSfOk;
    dprintfx(D_ALWAYS, "Cannot remove usage file %s, errno = %d [%s]\n", path_.c_str(), errno, strerror(errno));
    return kSfIoError;
}

// Replaces the whole content by writing a second file and renaming it over the old one, so a
// reader opens either the old events or the full new set. An empty list leaves an empty file. Too
// many events are refused before the disk is touched.
int UsageFile::fileWrite(const std::vector<UsageEvent>& events) {
    std::lock_guard<std::mutex> g(m_);
    if (events.size() > kMaxEvents) return kSfTooLarge;
    std::vector<char> bytes;
    for (const UsageEvent& e : events) {
        std::vector<char> one = encode_event(e);
        bytes.insert(bytes.end(), one.begin(), one.end());
    }
    // The process id keeps two processes from writing the same temporary file. It lies beside the
    // target because rename can't cross file systems.
    String tmp = path_ + ".new." + String(static_cast<int>(getpid()));
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || write_all(fd, bytes) != 0) {
        // Saved first, since close and unlink may change errno before it is logged.
        int e = errno;
        if (fd >= 0) ::close(fd);
        ::unlink(tmp.c_str());
        dprintfx(D_ALWAYS, "Cannot write usage file %s, errno = %d [%s]\n", path_.c_str(), e, strerror(e));
        return kSfIoError;
    }
    ::close(fd);
    if (::rename(tmp.c_str(), path_.c_str()) != 0) {
        int e = errno;
        ::unlink(tmp.c_str());
        dprintfx(D_ALWAYS, "Cannot rename %s to %s, errno = %d [%s]\n", tmp.c_str(), path_.c_str(), e, strerror(e));
        return kSfIoError;
    }
    return kSfOk;
}

// Creates the file if needed, unlike an append to the status file. It is opened anew for each
// event because fileWrite() puts another file under the name, and a descriptor kept from before
// would still write to the replaced one.
int UsageFile::append(const UsageEvent& event) {
    std::lock_guard<std::mutex> g(m_);
    int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0 || recordfile::append_locked(fd, encode_event(event)) != 0) {
        int e = errno;
        if (fd >= 0) ::close(fd);
        dprintfx(D_ALWAYS, "Cannot append to usage file %s, errno = %d [%s]\n", path_.c_str(), e, strerror(e));
        return kSfIoError;
    }
    ::close(fd);
    return kSfOk;
}

// Replaces events only on success. An absent file is an I/O error here, not an empty list.
int UsageFile::fileRead(std::vector<UsageEvent>& events) const {
    int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return kSfIoError;
    std::vector<char> bytes;
    int rc = recordfile::read_file(fd, StatusFile::kMaxFileSize, bytes);
    ::close(fd);
    if (rc != 0) return kSfIoError;
    std::vector<recordfile::Frame> frames;
    recordfile::parse(bytes, StatusFile::kMaxPayload, frames, nullptr);
    std::vector<UsageEvent> out;
    for (const auto& f : frames) {
        UsageEvent e;
        // Frames that are intact but don't decode as a usage event are passed over without a
        // report.
        if (decode_event(f, e)) out.push_back(std::move(e));
        // Appending has no such limit, so a file may hold more events; the earliest kMaxEvents are
        // the ones returned.
        if (out.size() >= kMaxEvents) break;
    }
    events = std::move(out);
    return kSfOk;
}
