// The spool files of a job: executable i ("job%06d.ickpt.i", one per step,
// in step order), the job command file ("job%06d.jcf") and the checkpoint
// file of the step at position i ("job%06d.ckpt.i"), all named by the job
// queue key.
//
// A file being received is written without a name in the spool directory
// and linked under its name once complete, its write-back started (where
// the file system cannot, or where an ended job's emptied file serves
// (SpoolReuse.h), under its name with ".tmp" appended, renamed). The job's files and the
// directory are flushed together, by flushArrivedFiles, after the last file
// of a reception is in place and before the job is stored and the submitter
// told; so the spool name of a stored job always stands for a whole file
// (also after a crash), and the files of a job that a crash caught before
// it was stored are removed at start-up like any file no stored job owns.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "config/SettingSource.h"
#include "core/KxDaemon.h"
#include "core/ScheddJob.h"
#include "core/ScheddStep.h"
#include "intake/SpoolFlush.h"
#include "intake/SpoolReuse.h"
#include "intake/SpoolShare.h"
#include "log/Debug.h"
#include "records/Job.h"
#include "records/Step.h"
#include "store/FileTransfer.h"
#include "store/SpoolFiles.h"
#include "xdr/FileDesc.h"
#include "xdr/WqStream.h"

namespace {

bool exists(const String& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

// The job queue key of a spool file name ("job<digits>.ickpt.<digits>",
// "job<digits>.jcf", "job<digits>.ckpt.<digits>", each maybe with ".tmp"):
// the key, with `temp` telling the ".tmp" form; -1 for any other name.
long spool_key(const char* name, bool& temp) {
    if (std::strncmp(name, "job", 3) != 0) return -1;
    const char* p = name + 3;
    const char* digits = p;
    while (*p >= '0' && *p <= '9') ++p;
    if (p - digits < 6 || p - digits > 10) return -1;
    long key = std::strtol(digits, nullptr, 10);
    std::string rest(p);
    temp = rest.size() > 4 && rest.compare(rest.size() - 4, 4, ".tmp") == 0;
    if (temp) rest.resize(rest.size() - 4);
    auto indexed = [&](const char* prefix) {
        size_t n = std::strlen(prefix);
        if (rest.compare(0, n, prefix) != 0 || rest.size() == n) return false;
        for (size_t i = n; i < rest.size(); ++i)
            if (rest[i] < '0' || rest[i] > '9') return false;
        return true;
    };
    if (rest == ".jcf" || indexed(".ickpt.") || indexed(".ckpt.")) return key;
    return -1;
}

// The kinds of spares (SpoolReuse::keep).
constexpr const char* kExecutableKind = "executable";
constexpr const char* kJcfKind = "job command file";

// A file to receive into: an ended job's file of that kind where one is kept
// (`tempName` becomes its name), else a new one, made ahead when one is
// ready (SpoolReuse.h).
FileDesc* receiving(const String& spool, String& tempName, const char* kind) {
    SpoolReuse& pool = SpoolReuse::instance();
    if (FileDesc* fd = pool.take(spool, SpoolFiles::kFileMode, tempName, kind)) return fd;
    if (FileDesc* fd = pool.takeUnnamed(spool, SpoolFiles::kFileMode)) return fd;
    return SpoolFiles::createReceiving(spool, tempName);
}

// Writes a file received into memory to `fd`, from its current position.
bool write_held(FileDesc* fd, const std::vector<char>& bytes) {
    if (bytes.empty()) return true;
    return fd->write(bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
}

// An ended job's executable or job command file leaves its name; the file
// is kept for a later arrival when it can be.
void removeEnded(const String& spool, const String& path, const char* kind) {
    if (!SpoolReuse::instance().keep(spool, path, kind)) ::unlink(path.c_str());
}

}  // namespace

FileDesc* KxDaemon::initReceiveSubmitExecutable(int key, int index, String& tempName, String& finalName) {
    finalName = SpoolFiles::executableName(spoolDirectory(), key, index);
    tempName = SpoolFiles::executableTempName(spoolDirectory(), key, index);
    dprintfx(D_FULLDEBUG, "(VEVEZO)initReceiveSubmitExecutable: fname =%s job_number = %d\n", finalName.c_str(), key);
    return receiving(spoolDirectory(), tempName, kExecutableKind);
}

FileDesc* KxDaemon::initReceiveSubmitUsersJCF(int key, String& name, String* tempName) {
    name = SpoolFiles::jcfName(spoolDirectory(), key);
    dprintfx(D_FULLDEBUG, "(VEVEZO) initReceiveSubmitUsersJCF: fname =%s job_number= %d\n", name.c_str(), key);
    String temp = SpoolFiles::jcfTempName(spoolDirectory(), key);
    FileDesc* fd = receiving(spoolDirectory(), temp, kJcfKind);
    if (tempName) *tempName = temp;
    return fd;
}

void KxDaemon::boundSpoolFile(NetFile& file) const {
    const SettingSource* settings = machineSettings();
    long long max = settings ? settings->getInt64(wq::setting::MAX_TRANSFER_FILE_SIZE) : 0;
    if (max > 0) file.setMaxSize(max);
    file.setSpaceCheck(spoolDirectory());
}

int KxDaemon::receiveSubmitExecutables(WqStream& s, Job* job) {
    if (!job) return 0;
    const int count = job->stepCount();
    const int key = job->queueKey();
    std::vector<String> received;
    bool ok = count > 0;
    for (int i = 0; ok && i < count; ++i) {
        String tempName, finalName;
        FileDesc* fd = initReceiveSubmitExecutable(key, i, tempName, finalName);
        if (!fd) {
            ok = false;
            break;
        }
        if (i > 0) s.skiprecord();
        NetFile file(finalName, fd);
        boundSpoolFile(file);
        // Digested as it comes, and held in memory when small, to be
        // compared with the shared copy of its content (SpoolShare.h).
        SpoolShare::Digest digest;
        std::vector<char> held;
        file.setObserver(&digest);
        file.setHold(&held, SpoolShare::kHeldBytes);
        long long bytes = file.receive(s);
        if (bytes < 0) {
            dprintfx(D_ALWAYS, "RECEIVE_EXECUTABLES: Error receiving file %s. errno = %d\n", tempName.c_str(), errno);
            // The rest of the file is not read: the refusal goes out now and
            // the conversation ends with it.
            s.abandon_input();
            delete fd;
            ::unlink(tempName.c_str());
            ok = false;
            break;
        }
        const std::string hex = digest.hex();
        const String shareTemp = SpoolFiles::executableTempName(spoolDirectory(), key, i);
        if (file.held()) {
            struct stat st;
            if (::fstat(fd->fd(), &st) == 0 &&
                SpoolShare::instance().adopt(spoolDirectory(), st, held, hex, finalName, shareTemp)) {
                // Its bytes are in the spool already: the file taken for
                // them is not written.
                SpoolReuse::instance().giveBack(spoolDirectory(), fd, st.st_nlink == 0 ? String() : tempName,
                                                SpoolFiles::kFileMode, kExecutableKind);
                dprintfx(D_FULLDEBUG, "RECEIVE_EXECUTABLES: Received file %s, %lld bytes read, a shared copy.\n",
                         finalName.c_str(), bytes);
                received.push_back(finalName);
                continue;
            }
            if (!write_held(fd, held)) {
                dprintfx(D_ALWAYS, "RECEIVE_EXECUTABLES: Cannot write file %s. errno = %d\n", tempName.c_str(), errno);
                delete fd;
                ::unlink(tempName.c_str());
                ok = false;
                break;
            }
        }
        if (SpoolFiles::settleReceived(fd, tempName, finalName) != 0) {
            dprintfx(D_ALWAYS, "RECEIVE_EXECUTABLES: Cannot rename %s to %s. errno = %d.\n", tempName.c_str(),
                     finalName.c_str(), errno);
            ok = false;
            break;
        }
        dprintfx(D_FULLDEBUG, "RECEIVE_EXECUTABLES: Received file %s, %lld bytes read.\n", finalName.c_str(), bytes);
        // Stored once with the other jobs' identical executables (SpoolShare.h).
        SpoolShare::instance().share(spoolDirectory(), finalName, shareTemp, hex);
        received.push_back(finalName);
    }
    if (!ok) {
        for (const String& name : received)
            if (SpoolShare::instance().release(spoolDirectory(), name) == 0) ::unlink(name.c_str());
        return 0;
    }
    return 1;
}

int KxDaemon::receiveSubmitUsersJCF(WqStream& s, Job* job) {
    static const char* const who = "int KxDaemon::receiveSubmitUsersJCF(WqStream&, Job*)";
    if (!job) return 0;
    String name, tempName;
    FileDesc* fd = initReceiveSubmitUsersJCF(job->queueKey(), name, &tempName);
    if (!fd) return 0;
    NetFile file(name, fd);
    boundSpoolFile(file);
    if (file.receive(s) < 0) {
        dprintfx(D_ALWAYS, "%s: Error receiving file %s. errno = %d\n", who, name.c_str(), errno);
        s.abandon_input();
        delete fd;
        ::unlink(tempName.c_str());
        return 0;
    }
    if (SpoolFiles::settleReceived(fd, tempName, name) != 0) {
        dprintfx(D_ALWAYS, "%s: Error receiving file %s. errno = %d\n", who, name.c_str(), errno);
        ::unlink(name.c_str());
        return 0;
    }
    return 1;
}

int KxDaemon::flushArrivedFiles(Job* job) {
    static const char* const who = "int KxDaemon::flushArrivedFiles(Job*)";
    if (!job) return 0;
    const String& spool = spoolDirectory();
    const int key = job->queueKey();
    std::vector<std::string> files;
    for (int i = 0; i < job->stepCount(); ++i) files.emplace_back(SpoolFiles::executableName(spool, key, i).c_str());
    String jcf = SpoolFiles::jcfName(spool, key);
    if (exists(jcf)) files.emplace_back(jcf.c_str());
    std::vector<int> errors;
    // Shared with the jobs arriving at the same time (SpoolFlush.h).
    const int dirError = SpoolFlush::instance().flush(files, spool.c_str(), errors);
    int ok = 1;
    for (size_t i = 0; i < files.size(); ++i) {
        if (errors[i] == 0) continue;
        dprintfx(D_ALWAYS, "%s: Cannot flush %s of job %s. errno = %d.\n", who, files[i].c_str(), job->id().c_str(),
                 errors[i]);
        ok = 0;
    }
    if (dirError != 0) {
        dprintfx(D_ALWAYS, "%s: Cannot flush %s of job %s. errno = %d.\n", who, spool.c_str(), job->id().c_str(),
                 dirError);
        ok = 0;
    }
    return ok;
}

int KxDaemon::syncSpoolDirectory() {
    String probe = spoolDirectory() + "/.";
    if (SpoolFiles::syncParentDir(probe.c_str()) == 0) return 1;
    dprintfx(D_ALWAYS, "%s: Cannot flush the spool directory %s. errno = %d.\n", "int KxDaemon::syncSpoolDirectory()",
             spoolDirectory().c_str(), errno);
    return 0;
}

void KxDaemon::clearSpoolDirectory(Job* job) {
    static const char* const who = "void KxDaemon::clearSpoolDirectory(Job*)";
    if (!job) return;
    const String& spool = spoolDirectory();
    const int key = job->queueKey();
    const String jobId = job->id();
    for (int i = 0; i < job->stepCount(); ++i) {
        Step* st = job->step(i);
        // A starter reads the executable under the shared lock: it is not
        // removed beneath it. A step no longer filed has no reader.
        ScheddStep* ss = st ? findStep(st, who) : nullptr;
        if (ss) ss->lockExecutable(who);
        String ckpt = SpoolFiles::checkpointName(spool, key, i);
        if (exists(ckpt)) {
            dprintfx(D_ALWAYS, "CLEAR_SPOOL: Step %s.%d removing checkpoint file %s.\n", jobId.c_str(), i,
                     ckpt.c_str());
            ::unlink(ckpt.c_str());
        }
        String exe = SpoolFiles::executableName(spool, key, i);
        if (exists(exe)) {
            dprintfx(D_FULLDEBUG, "CLEAR_SPOOL: Step %s.%d removing executable %s.\n", jobId.c_str(), i, exe.c_str());
            // A shared executable loses this job's name only (SpoolShare.h).
            if (SpoolShare::instance().release(spool, exe) == 0) removeEnded(spool, exe, kExecutableKind);
        }
        if (ss) {
            ss->unlockExecutable(who);
            ss->rel_stepRef(who);
        }
    }
    String jcf = SpoolFiles::jcfName(spool, key);
    if (exists(jcf)) {
        dprintfx(D_FULLDEBUG, "CLEAR_SPOOL: Job %s removing user's JCF %s.\n", jobId.c_str(), jcf.c_str());
        removeEnded(spool, jcf, kJcfKind);
    }
    if (auto* kx = dynamic_cast<KxJob*>(job)) {
        String error;
        kx->deleteClusterFiles(error);
    }
}

int KxDaemon::sweepSpoolDirectory(const std::set<int>& keys) {
    static const char* const who = "int KxDaemon::sweepSpoolDirectory(const std::set<int>&)";
    DIR* dir = ::opendir(spoolDirectory().c_str());
    if (!dir) {
        dprintfx(D_ALWAYS, "%s: Cannot read the spool directory %s. errno = %d.\n", who, spoolDirectory().c_str(),
                 errno);
        return 0;
    }
    std::vector<String> doomed;
    // The spares a stopped daemon kept go too (SpoolReuse.h).
    SpoolReuse::instance().forget(spoolDirectory());
    int spares = 0;
    while (dirent* e = ::readdir(dir)) {
        if (SpoolReuse::isSpareName(e->d_name)) {
            String path = spoolDirectory() + "/" + e->d_name;
            if (::unlink(path.c_str()) == 0) ++spares;
            continue;
        }
        bool temp = false;
        long key = spool_key(e->d_name, temp);
        if (key < 0 || (!temp && keys.count(static_cast<int>(key)) != 0)) continue;
        doomed.push_back(String(e->d_name));
    }
    ::closedir(dir);
    for (const String& name : doomed) {
        String path = spoolDirectory() + "/" + name;
        if (::unlink(path.c_str()) != 0) {
            dprintfx(D_ALWAYS, "%s: Cannot remove %s. errno = %d.\n", who, path.c_str(), errno);
            continue;
        }
        dprintfx(D_ALWAYS, "%s: Removed %s: %s.\n", who, path.c_str(),
                 name.length() > 4 && std::strcmp(name.c_str() + name.length() - 4, ".tmp") == 0
                     ? "a file whose reception never ended"
                     : "no stored job owns it");
    }
    if (spares > 0) dprintfx(D_FULLDEBUG, "%s: Removed %d emptied spool files kept for reuse.\n", who, spares);
    // With the files no job owns gone, so are the shared copies only they
    // named (SpoolShare.h).
    const int shared = SpoolShare::instance().sweep(spoolDirectory());
    if (shared > 0) dprintfx(D_FULLDEBUG, "%s: Removed %d shared executables no job names.\n", who, shared);
    if (!doomed.empty() || spares > 0) syncSpoolDirectory();
    return static_cast<int>(doomed.size());
}
