// Printers: the Printer with its categories, catalogue, header and counted
// references; the default printer of the process; the file printers.
#include "log/Printer.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>

#include "internal/PutText.h"

namespace {

// The default printer. g_everSet stays false until a program first chooses
// one; until then the start-up printer on standard error stands in.
std::mutex g_defLock;
Printer* g_default = nullptr;
bool g_everSet = false;

Printer* startupPrinter() {
    // Never deleted: logging must keep working while the process exits. Its
    // own reference keeps its count above zero.
    static Printer* p = [] {
        auto* q = new Printer(new PrinterToStderr(), D_ALWAYS);
        q->get_ref();
        return q;
    }();
    return p;
}

// Categories that change how a line is printed rather than naming a subject.
constexpr uint64_t kModifiers = D_NOHEADER | D_NLS;

// The categories of the default printer, for the test of mayPrint that takes
// no lock: 0 when it prints nothing. Written under g_defLock only, so a
// change of the default and a change of its categories cannot cross.
std::atomic<uint64_t> g_defMask{D_ALWAYS};

bool word_takes(uint64_t word, uint64_t flags) {
    if (!word) return false;
    if (flags & D_ALWAYS) return true;
    return (flags & word & ~kModifiers) != 0;
}

// WQ_LOG_MS=1 in a program's environment adds milliseconds to its line
// stamps: a timeline across daemons, for measuring where a job's time goes.
bool milliseconds_in_stamps() {
    static const bool on = [] {
        const char* v = std::getenv("WQ_LOG_MS");
        return v && v[0] == '1' && v[1] == '\0';
    }();
    return on;
}

// The local time of a line's second, formatted: the last one a thread
// made is kept, so that the lines of one second share one conversion.
size_t second_stamp(time_t now, char* out, size_t size) {
    thread_local time_t t_second = -1;
    thread_local char t_stamp[32];
    thread_local size_t t_length = 0;
    if (now != t_second) {
        struct tm tmv;
        localtime_r(&now, &tmv);
        t_length = std::strftime(t_stamp, sizeof t_stamp, "%m/%d/%Y %H:%M:%S", &tmv);
        t_second = t_length > 0 ? now : -1;
    }
    if (t_length >= size) return 0;
    std::memcpy(out, t_stamp, t_length);
    return t_length;
}

// Appends fmt formatted with ap: one pass into a buffer on the stack for a
// line of common length; a longer one (a command's block of rows) is
// formatted once more into a buffer of the length the first pass gave.
void append_formatted(String& out, const char* fmt, va_list ap) {
    if (!fmt) return;
    // A text and a newline, the commands' row line, is copied as it is: a
    // row may be a whole block of a listing.
    if (std::strcmp(fmt, "%1$s\n") == 0 || std::strcmp(fmt, "%s\n") == 0) {
        va_list copy;
        va_copy(copy, ap);
        const char* text = va_arg(copy, const char*);
        va_end(copy);
        if (!text) text = "(null)";
        out.append(text, static_cast<int>(std::strlen(text)));
        out.append("\n", 1);
        return;
    }
    char buf[1024];
    va_list copy;
    va_copy(copy, ap);
    const int n = std::vsnprintf(buf, sizeof buf, fmt, copy);
    va_end(copy);
    if (n < 0) return;
    if (n < static_cast<int>(sizeof buf)) {
        out.append(buf, n);
    } else {
        std::unique_ptr<char[]> big(new char[static_cast<size_t>(n) + 1]);
        const int m = std::vsnprintf(big.get(), static_cast<size_t>(n) + 1, fmt, ap);
        if (m > 0) out.append(big.get(), m < n ? m : n);
    }
}

}  // namespace

// ---- PrinterToFile

PrinterToFile::PrinterToFile(FILE* fp, const char* name, int withLock, bool ownsFile)
    : name_(name ? name : ""), fp_(fp), lock_(withLock ? new std::mutex : nullptr), ownsFile_(ownsFile) {}

PrinterToFile::~PrinterToFile() {
    if (ownsFile_ && fp_) std::fclose(fp_);
    delete lock_;
}

int PrinterToFile::open(char* path) {
    if (!path) return -1;
    FILE* fp = std::fopen(path, "ae");
    if (!fp) return -1;
    std::unique_lock<std::mutex> hold;
    if (lock_) hold = std::unique_lock<std::mutex>(*lock_);
    if (ownsFile_ && fp_) std::fclose(fp_);
    fp_ = fp;
    ownsFile_ = true;
    path_ = path;
    return 0;
}

int PrinterToFile::write(const String& text) {
    if (disabled_.load()) return 0;
    std::unique_lock<std::mutex> hold;
    if (lock_) hold = std::unique_lock<std::mutex>(*lock_);
    if (!fp_) return -1;
    int n = put_text(fp_, text);
    std::fflush(fp_);
    return n;
}

int PrinterToFile::dprintfx(String* text) {
    if (!text) return 0;
    int n = write(*text);
    delete text;
    return n;
}

// ---- Printer

Printer::Printer(PrinterObj* obj, uint64_t flags) : flags_(flags), prefix_(" "), obj_(obj) {}

Printer::~Printer() {
    delete obj_;
}

void Printer::setDefPrinter(Printer* p) {
    if (p) p->get_ref();
    Printer* old;
    {
        std::lock_guard<std::mutex> g(g_defLock);
        old = g_default;
        g_default = p;
        g_everSet = true;
        if (p)
            p->publish();
        else
            g_defMask.store(0, std::memory_order_relaxed);
    }
    // Released outside the lock: the release may delete the printer.
    if (old) old->rel_ref();
}

Printer* Printer::getDefPrinter() {
    std::lock_guard<std::mutex> g(g_defLock);
    return g_everSet ? g_default : startupPrinter();
}

Printer* Printer::holdDefPrinter() {
    std::lock_guard<std::mutex> g(g_defLock);
    Printer* p = g_everSet ? g_default : startupPrinter();
    if (p) p->get_ref();
    return p;
}

bool Printer::mayPrint(uint64_t flags) {
    return word_takes(g_defMask.load(std::memory_order_relaxed), flags);
}

void Printer::publish() const {
    // Under g_defLock (the callers take it).
    if (this != (g_everSet ? g_default : startupPrinter())) return;
    g_defMask.store(disabled_.load() ? 0 : flags_.load(), std::memory_order_relaxed);
}

void Printer::setDebugFlags(uint64_t flags) {
    flags_.store(flags, std::memory_order_relaxed);
    std::lock_guard<std::mutex> g(g_defLock);
    publish();
}

int Printer::get_ref() {
    return refs_.up();
}

int Printer::rel_ref() {
    // More releases than references: the printer may already be gone and
    // any further output could land anywhere, so the fault is not logged.
    int n = refs_.downUnlogged("a printer", "(released more often than referenced)");
    if (n == 0) delete this;
    return n;
}

int Printer::refCount() const {
    return refs_.value();
}

int Printer::catalog(const char* name, const char* program, int flag) {
    if (program) dprintf_set_command(program);
    std::shared_ptr<const Catalog> cat(Catalog::open(name, flag));
    std::lock_guard<std::mutex> g(stateLock_);
    catalog_ = cat;
    return cat ? 0 : -1;
}

nl_catd Printer::catd() const {
    std::lock_guard<std::mutex> g(stateLock_);
    return catalog_ ? catalog_->descriptor() : reinterpret_cast<nl_catd>(-1);
}

std::shared_ptr<const Catalog> Printer::getCatalog() const {
    std::lock_guard<std::mutex> g(stateLock_);
    return catalog_;
}

void Printer::shareCatalog(const Printer& from) {
    // The other printer's lock first, then this one's: never both at once.
    std::shared_ptr<const Catalog> cat = from.getCatalog();
    std::lock_guard<std::mutex> g(stateLock_);
    catalog_ = std::move(cat);
}

void Printer::enablePrint(int on) {
    {
        std::lock_guard<std::mutex> g(stateLock_);
        uint64_t now = flags_.load();
        if (!on) {
            if (now) {
                keptFlags_ = now;
                flags_.store(0);
            }
        } else if (!now) {
            flags_.store(keptFlags_ ? keptFlags_ : D_ALWAYS);
        }
    }
    // After the state lock, which is taken alone.
    std::lock_guard<std::mutex> d(g_defLock);
    publish();
}

void Printer::disablePrint() {
    disabled_.store(true);
    {
        std::lock_guard<std::mutex> d(g_defLock);
        publish();
    }
    std::lock_guard<std::mutex> g(writeLock_);
    if (obj_) obj_->disablePrint();
}

bool Printer::isEnabled(uint64_t flags) const {
    if (disabled_.load(std::memory_order_relaxed)) return false;
    return word_takes(flags_.load(std::memory_order_relaxed), flags);
}

void Printer::setPrefix(const char* prefix) {
    std::lock_guard<std::mutex> g(stateLock_);
    prefix_ = prefix ? prefix : "";
}

String Printer::header() const {
    return lineHeader(0);
}

String Printer::lineHeader(uint64_t flags) const {
    if (flags & D_NOHEADER) return String();
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    char stamp[40];
    size_t n = second_stamp(ts.tv_sec, stamp, sizeof stamp);
    if (milliseconds_in_stamps() && n > 0 && n + 5 < sizeof stamp)
        n += static_cast<size_t>(
            std::snprintf(stamp + n, sizeof stamp - n, ".%03d", static_cast<int>(ts.tv_nsec / 1000000)));
    String out(stamp, static_cast<int>(n));
    std::lock_guard<std::mutex> g(stateLock_);
    out += prefix_;
    return out;
}

void Printer::setPrinterObj(PrinterObj* obj) {
    PrinterObj* old;
    {
        std::lock_guard<std::mutex> g(writeLock_);
        old = obj_;
        obj_ = obj;
    }
    if (old != obj) delete old;
}

PrinterObj* Printer::printerObj() const {
    std::lock_guard<std::mutex> g(writeLock_);
    return obj_;
}

String Printer::vformat(uint64_t flags, const char* fmt, va_list ap) const {
    String line = lineHeader(flags);
    append_formatted(line, fmt, ap);
    return line;
}

String Printer::vformat(uint64_t flags, int set, int number, const char* fmt, va_list ap) const {
    std::shared_ptr<const Catalog> cat = getCatalog();
    const char* text = Catalog::choose(cat.get(), set, number, fmt);
    String line = lineHeader(flags);
    if (text) {
        append_formatted(line, text, ap);
    } else {
        line += String::format("%s: no text for message set %d, number %d\n", dprintf_command(), set, number);
    }
    return line;
}

int Printer::write(const String& text) {
    return hand(new String(text));
}

namespace {

// What this thread holds (HeldLines): the printer, with a reference of its
// own, and its lines.
struct Held {
    int depth = 0;
    Printer* printer = nullptr;
    String text;
};

Held& held() {
    thread_local Held h;
    return h;
}

}  // namespace

HeldLines::HeldLines() {
    ++held().depth;
}

HeldLines::~HeldLines() {
    Held& h = held();
    if (--h.depth == 0) release();
}

void HeldLines::release() {
    Held& h = held();
    Printer* p = h.printer;
    if (!p) return;
    h.printer = nullptr;
    if (!h.text.empty()) {
        auto* text = new String(h.text);
        h.text = String();
        p->handNow(text);
    }
    p->rel_ref();
}

int Printer::hand(String* line) {
    Held& h = held();
    // Only a counted printer is held on to: its reference keeps it while
    // it holds the lines, even when it stops being the default meanwhile.
    // A line for another printer than the one holding goes out at once.
    if (h.depth > 0 && line && (h.printer == this || (!h.printer && refCount() > 0))) {
        if (!h.printer) {
            get_ref();
            h.printer = this;
        }
        const int n = line->length();
        h.text += *line;
        delete line;
        return n;
    }
    return handNow(line);
}

int Printer::handNow(String* line) {
    // The whole text goes to the object in one call under the write lock, so
    // texts of different threads never mix.
    std::lock_guard<std::mutex> g(writeLock_);
    if (!obj_) {
        delete line;
        return 0;
    }
    return obj_->dprintfx(line);
}

// The formatted line is handed on as it is, not copied (as write does).
int Printer::vprint(uint64_t flags, const char* fmt, va_list ap) {
    if (!isEnabled(flags)) return 0;
    return hand(new String(vformat(flags, fmt, ap)));
}

int Printer::vprint(uint64_t flags, int set, int number, const char* fmt, va_list ap) {
    if (!isEnabled(flags)) return 0;
    return hand(new String(vformat(flags, set, number, fmt, ap)));
}

int Printer::print(uint64_t flags, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int n = vprint(flags, fmt, ap);
    va_end(ap);
    return n;
}

int Printer::print(uint64_t flags, int set, int number, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int n = vprint(flags, set, number, fmt, ap);
    va_end(ap);
    return n;
}

void Printer::flushPrint() {
    // A fatal error flushes before it ends the process: what this thread
    // holds goes out first.
    if (held().printer == this) HeldLines::release();
    std::lock_guard<std::mutex> g(writeLock_);
    if (!obj_) return;
    obj_->flushPrint();
    if (FILE* fp = obj_->get_fp()) std::fflush(fp);
}

// ---- WqPrinter

int WqPrinter::initialize(int kind, const DaemonLog& log) {
    if (kind != 1) return -1;
    String file = log.fileName();
    if (file.empty()) return -1;
    // Called at start-up and at a reconfiguration, by one thread. A
    // reconfiguration that keeps the file keeps it open (and does not
    // truncate it again); only the cap changes.
    auto* current = dynamic_cast<PrinterToLog*>(printerObj());
    if (current && file == current->path()) {
        current->setMaxSize(log.maxSize);
        current->setTruncOnOpen(log.truncOnOpen);
    } else {
        auto* p = new PrinterToLog(log.name.c_str(), log.maxSize, log.truncOnOpen);
        if (p->open(const_cast<char*>(file.c_str())) != 0) {
            delete p;
            return -1;
        }
        setPrinterObj(p);
    }
    setDebugFlags(log.debugFlags | D_ALWAYS);
    setPrefix(log.program.empty() ? " " : (String(" ") + log.program + " ").c_str());
    if (!getCatalog()) catalog("waveq.cat", log.program.empty() ? nullptr : log.program.c_str(), 0);
    return 0;
}
