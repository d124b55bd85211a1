// Spare status files. Making a new inode is the dearest part of a step's
// files on a busy file system (the allocator searches the inode bitmaps
// around the ones freed recently), and every step makes one for its status
// file and frees it when its schedule daemon has its files removed. So the
// status file of a step that is over, once no process can write it any
// more, is emptied and kept in the spare directory (<execute>/spare, mode
// 0700), and the next step's status file is a spare renamed into place
// (never over an existing file) instead of a new file.
//
// A spare is an empty regular file of this daemon's user with one link,
// made by this daemon as a status file (mode 0600). At most kMax are kept;
// beyond them a status file is removed as before. A spare directory that
// cannot be used only means that every status file is made anew.
#pragma once

#include <mutex>
#include <vector>

#include "base/String.h"

namespace startd {

class SpareFiles {
public:
    static constexpr int kMax = 64;
    static constexpr const char* kDirName = "spare";

    SpareFiles() = default;
    ~SpareFiles();
    SpareFiles(const SpareFiles&) = delete;
    SpareFiles& operator=(const SpareFiles&) = delete;

    // Makes or opens the directory `dir` (a real directory of this user,
    // made with mode 0700, that no one else may enter) and takes the spares
    // in it, emptied (a crash inside keep() can leave one with content).
    // Any other entry (a name that is no number, a link, a file of another
    // mode, owner or link count) is removed; a directory is left. False when
    // the directory cannot be used.
    bool open(const String& dir);

    // Moves a spare to `path` unless something is there. 1 a spare is
    // there now (empty, not yet opened), 0 no spare could be had (the
    // caller makes the file), -1 `path` exists already (EEXIST).
    int take(const String& path);

    // Keeps the file at `path` as a spare: the caller vouches that no
    // process holds it open for writing. True when it was taken (emptied,
    // gone from `path`), false when the caller must remove it itself.
    bool keep(const String& path);

    // Spares on hand.
    int count() const;

private:
    // Empties the entry `name` of the spare directory; false when it is no
    // spare (it is then removed).
    bool empty_entry(const char* name);

    mutable std::mutex m_;
    int dirfd_ = -1;
    std::vector<String> free_;
    // Spares being emptied: they count toward kMax already.
    int pending_ = 0;
    // The file system refused an exclusive rename: no more spares.
    bool unusable_ = false;
    unsigned next_ = 0;
};

// Whether no process runs with the pid `pid` any more (a zombie still
// counts as running). A pid of 0 or less is never known gone; a pid taken
// again by another process only makes this answer "no".
bool process_gone(int pid);

}  // namespace startd
