// The job environment: the variable lists the starter hands to the step's
// prologs, epilogs and tasks, the variables a user-environment prolog adds,
// and their copies in the step's status file (so that a recovery starter
// gives the epilogs the same environment).
//
// Who gets what:
//   prolog (root)           the system's WAVEQ_ variables
//   user-env prolog, tasks  base list, the job's own environment, the user
//   (the owner)             list (env lines, PWD), the system's variables
//   epilogs                 base list, the user list, the system's
//                           variables, the exit statuses
// A list for a program that runs as root never carries a variable the
// loader or a shell acts on (LD_*, IFS, ...), whatever its source.
#pragma once

#include <vector>

#include "base/String.h"

class Step;
class StatusFile;

class Environment {
public:
    // Status-file records of the saved lists.
    static constexpr int kUserRecord = 102;
    static constexpr int kPrologRecord = 103;
    // Most names of WAVEQ_PROCESSOR_LIST.
    static constexpr int kMaxProcessorList = 128;
    static constexpr const char* kBasePath = "PATH=/usr/sbin:/usr/bsd:/sbin:/usr/bin:/bin:/usr/bin/X11";

    // The values the system variables take that are not the step's.
    struct Site {
        String release;
        String commDir;
        int startdPort = 0;
        int nice = 0;
        int starterPid = 0;
        String stepType;  // "SERIAL" or "PARALLEL"
        // The step may be preempted and the cluster preempts (the gang
        // scheduler, or preemption switched on): the parallel environment
        // is told so.
        bool preemption = false;
    };

    void initEnv(Step* step);
    void initPrologEnv(Step* step, const Site& site, StatusFile* sf);
    void initResourceList(const std::vector<String>& hosts, StatusFile* sf);
    void initTaskEnv();

    std::vector<String> getPrologEnv() const;
    std::vector<String> getTaskEnv() const;
    // For the user-environment epilog (the owner): base, user list, system
    // variables, exit statuses; `pwd` receives the PWD entry's directory.
    // For the job epilog (root, asRoot): the same without the user list,
    // and nothing rootSafe refuses.
    std::vector<String> getEpilogEnv(bool asRoot, String* pwd = nullptr) const;

    void setPrologExitStatus(int status, StatusFile* sf);
    void setUePrologExitStatus(int status, StatusFile* sf);
    void setMasterExitStatus(int status, StatusFile* sf);

    // A definition "NAME=value" from the user-environment prolog.
    void addUserVar(const String& def, StatusFile* sf = nullptr);
    // The user list's entry for `name`, else the job's own; null when none.
    const String* findUserVar(const String& name) const;
    void setPwdVar(const String& dir);
    // The checkpoint variables: CHECKPOINT=yes; WAVEQ_CKPT_FILE, the
    // checkpoint path of a serial step (`path`); MP_CKPTFILE and
    // MP_CKPTDIR for a parallel step's environment. Each replaces the
    // job's own definition of the name.
    void setCkptState();
    void setCkptFile(const String& path);
    void changeCkptFile(const String& file, const String& dir);
    // Appends the seven lines of a restarted step's environment ("NAME=
    // value" and a newline each: the step, job name, class, account,
    // group, start daemon port and starter pid) to `buffer`; returns 7.
    int setRestartEnv(String& buffer) const;

    // Restores records 102 and 103 (a recovery starter). 0, or 1.
    int restore(StatusFile* sf);

    // Whether `entry` may reach a program that runs as root.
    static bool rootSafe(const String& entry);
    // An array of pointers into `list`, ending with null (owned by the
    // caller, the texts by `list`).
    static char** toArray(const std::vector<String>& list);

    const std::vector<String>& prologList() const { return prolog_; }
    const std::vector<String>& userList() const { return user_; }
    const std::vector<String>& exitList() const { return exit_; }

private:
    // Adds "name=value" to the system list, and to *saved when given.
    void add(const String& name, const String& value, std::vector<String>* saved);
    void setUserVar(const String& name, const String& value);

    std::vector<String> prolog_;
    std::vector<String> exit_;
    std::vector<String> user_;
    std::vector<String> base_;
    std::vector<String> job_env_;
};
