// Diagnostic dumps of the step index for an administrator, written when
// print_btree_info or print_btree_info_cm is "true". Each file is made
// anew under the daemon's log directory (created exclusively, then moved
// over the old one), so nothing at that name, a link included, is ever
// written through.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "config/ConfigSnapshot.h"
#include "core/cm.h"
#include "log/Debug.h"
#include "reservations/Reservation.h"
#include "state/cmStep.h"

namespace {

bool dumps_wanted() {
    return param_has_value_ic("print_btree_info", "true") || param_has_value_ic("print_btree_info_cm", "true");
}

// A file written whole or not at all.
class DumpFile {
public:
    explicit DumpFile(const char* path) : path_(path), tmp_(std::string(path) + ".XXXXXX") {
        if (!*path) {
            dprintfx(D_ALWAYS, "No LOG directory: the dump is not written.\n");
            return;
        }
        fd_ = ::mkostemp(tmp_.data(), O_CLOEXEC);
        if (fd_ < 0) dprintfx(D_ALWAYS, "Cannot create the dump file %s: %s\n", path, std::strerror(errno));
    }
    ~DumpFile() {
        if (fd_ < 0) return;
        const bool ok = ok_ && ::close(fd_) == 0;
        if (ok && ::rename(tmp_.c_str(), path_.c_str()) == 0) return;
        dprintfx(D_ALWAYS, "Cannot write the dump file %s: %s\n", path_.c_str(), std::strerror(errno));
        ::unlink(tmp_.c_str());
    }
    DumpFile(const DumpFile&) = delete;
    DumpFile& operator=(const DumpFile&) = delete;
    void write(const String& text) {
        const char* p = text.c_str();
        size_t left = std::strlen(p);
        while (fd_ >= 0 && ok_ && left > 0) {
            const ssize_t n = ::write(fd_, p, left);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                ok_ = false;
                break;
            }
            p += n;
            left -= static_cast<size_t>(n);
        }
    }

private:
    String path_;
    std::string tmp_;
    int fd_ = -1;
    bool ok_ = true;
};

String step_text(cmStep* s) {
    String t = s->id() + " state=" + s->stateName() + " job_key=" + String(s->jobKey) + " machines=";
    for (int i = 0; i < s->run_mach_count; ++i) {
        if (i) t += ",";
        t += s->run_mach()[i] ? s->run_mach()[i]->name() : String("?");
    }
    return t;
}

}  // namespace

String cm::dump_path(const char* name) {
    std::optional<String> dir = param("LOG");
    if (!dir || dir->empty()) return String();
    return *dir + "/" + name;
}

void cm::print_cmReservation(const char* path) {
    if (!dumps_wanted()) return;
    DumpFile f(path);
    // The caller holds "Update Queues", which guards the reservation index.
    for (Reservation* x : reservations.all()) {
        f.write(static_cast<cmReservation*>(x)->to_string() + "\n");
        x->rel_ref("ReservationTable");
    }
}

void cm::print_cmStep(const char* path) {
    if (!dumps_wanted()) return;
    DumpFile f(path);
    // The caller holds "Update Queues", which guards the orphan list.
    orphanpath.for_each([&f](cmStep* s) { f.write("orphanpath: " + s->id() + "\n"); });
    f.write("\n\n");
    const char* fn = "void print_cmStep(char*)";
    TracedLock::write(global_steppath.lock(), fn, "global_steppath");
    BTreeManager<cmStep, String>::Path p(0, 5);
    for (void* e = global_steppath.cursor().locate_first(p); e; e = global_steppath.cursor().locate_next(p))
        f.write(step_text(static_cast<cmStep*>(e)) + "\n");
    TracedLock::release(global_steppath.lock(), fn, "global_steppath");
}
