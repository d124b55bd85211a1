// The step and reservation trees written to text files for diagnosis, at
// SIGHUP when print_btree_info_schedd is "true" (any case). The files are
// "SCHEDD.WqReservation" and "SCHEDD.WqStep" in the daemon's LOG directory,
// never a fixed name in a directory others may write to: each dump is
// written to a new file created exclusively with mode 0600 beside it and
// then renamed over the old one, so nothing planted at the name (a link
// included) is written through. An empty tree leaves the old file as it
// is. A dump that cannot be written is logged; the daemon goes on.
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "config/ConfigSnapshot.h"
#include "config/SettingSource.h"
#include "core/KxDaemon.h"
#include "core/ScheddRecords.h"
#include "core/ScheddStep.h"
#include "log/Debug.h"
#include "records/Machine.h"
#include "records/Reservation.h"
#include "records/Status.h"
#include "records/Step.h"
#include "store/HistoryFile.h"

namespace {

const char* const kPrintRes = "void KxDaemon::print_Reservation(char*)";
const char* const kPrintStep = "void KxDaemon::print_Step(char*)";

bool dumps_wanted() {
    return param_has_value_ic("print_btree_info_schedd", "true");
}

// Writes `text` whole to `path` through a fresh 0600 file beside it.
void replace_file(const std::string& path, const std::string& text) {
    std::string temp = path + ".XXXXXX";
    int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) {
        dprintfx(D_ALWAYS, "Cannot create a dump file beside %s: %s\n", path.c_str(), std::strerror(errno));
        return;
    }
    bool ok = ::fchmod(fd, 0600) == 0;
    for (size_t done = 0; ok && done < text.size();) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0)
            ok = false;
        else
            done += static_cast<size_t>(n);
    }
    ok = ::close(fd) == 0 && ok;
    if (ok && ::rename(temp.c_str(), path.c_str()) == 0) return;
    dprintfx(D_ALWAYS, "Cannot write the dump file %s: %s\n", path.c_str(), std::strerror(errno));
    ::unlink(temp.c_str());
}

std::string step_text(ScheddStep* ss) {
    Step* s = ss->getStep();
    std::string t = std::string("Step ") + ss->getStepId().c_str() + "\n";
    if (!s) return t;
    t += std::string("\tstate = ") + s->stateName() + "\n";
    t += "\tdispatch time = " + std::to_string(s->dispatchTime) + "\n";
    t += "\tcompletion code = " + std::to_string(s->completionCode) + "\n";
    for (int i = 0; i < ss->machineCount(); ++i) {
        WqMachine* m = ss->machineAt(i);
        Status* st = m ? s->statusOf(m) : nullptr;
        t += std::string("\tmachine ") + (m ? m->name().c_str() : "(unknown)") + " status " +
             (st ? st->stateName() : "none") + "\n";
    }
    return t;
}

}  // namespace

std::string KxDaemon::dumpPath(const char* name) {
    const SettingSource* s = machineSettings();
    String dir = s ? s->getString(wq::setting::LOG) : String();
    if (dir.empty()) return std::string();
    return std::string(dir.c_str()) + "/" + name;
}

void KxDaemon::print_Reservation(const char* name) {
    if (!dumps_wanted()) return;
    const std::string path = dumpPath(name);
    std::string text;
    int n = 0;
    const std::string who = std::string("RES: ") + kPrintRes;
    schedd_read_lock(globalScheddReservationTreeLock, who.c_str(), "globalScheddReservationTreeLock");
    BTreePath& tree = trees().globalScheddReservationTreePath;
    BT_Path::Stack path_(0, 5);
    for (void* e = tree.locate_first(path_); e; e = tree.locate_next(path_), ++n) {
        auto* r = static_cast<Reservation*>(e);
        text += ReservationHistoryFile::reservationHistoryText(*r).c_str();
        text += "\n\n";
    }
    schedd_unlock(globalScheddReservationTreeLock, who.c_str(), "globalScheddReservationTreeLock");
    if (n == 0) return;
    if (path.empty()) {
        dprintfx(D_ALWAYS, "No LOG directory: the reservation dump is not written.\n");
        return;
    }
    replace_file(path, text);
}

void KxDaemon::print_Step(const char* name) {
    if (!dumps_wanted()) return;
    const std::string path = dumpPath(name);
    std::string text;
    int n = 0;
    schedd_read_lock(globalScheddTreeLock, kPrintStep, "globalScheddTreeLock");
    BTreePath& tree = trees().ScheddStepTreePath;
    BT_Path::Stack path_(0, 5);
    for (void* e = tree.locate_first(path_); e; e = tree.locate_next(path_), ++n)
        text += step_text(static_cast<ScheddStep*>(e));
    schedd_unlock(globalScheddTreeLock, kPrintStep, "globalScheddTreeLock");
    if (n == 0) return;
    if (path.empty()) {
        dprintfx(D_ALWAYS, "No LOG directory: the step dump is not written.\n");
        return;
    }
    replace_file(path, text);
}
