// The starter's child processes: every program it runs for a step is one
// StarterProcess of a kind (below). The kind decides what the child does
// between fork and exec, which end callback of the job manager runs when
// it has ended, and its name in messages. The end is noticed by the
// library's reaper (on the signal thread) and handed to the dispatcher, so
// the job manager sees it between its other work.
#pragma once

#include <sys/types.h>

#include "base/String.h"
#include "proc/Process.h"

class JobMgr;
class Environment;
class StatusFile;
class TaskInstance;

class StarterProcess : public Process {
public:
    enum Kind {
        ZX_ACCT_START = 0,
        PROLOG = 1,
        UE_PROLOG = 2,
        CHECK_PRIV = 3,
        MASTER_TASK = 4,
        TASK = 5,
        EPILOG = 6,
        UE_EPILOG = 7,
        ZX_ACCT_STOP = 8,
        CKPT_STARTER = 9,
    };

    StarterProcess(int kind, JobMgr* mgr);
    ~StarterProcess() override;

    int kind() const { return kind_; }
    // The kind's name ("prolog", "program", ...); empty for kind 9.
    String name();
    static const char* kindName(int kind);
    JobMgr* jobMgr() const { return mgr_; }

    // Set when the child reported that it could not start its program;
    // such a child is no longer signalled.
    int startupFailed() const { return startup_failed_; }
    void setStartupFailed() { startup_failed_ = 1; }

    // The child's process id (-1 before it started).
    pid_t childPid() const { return pid(); }

    // SIGCONT first (unless sig is SIGCONT), then sig: to the child alone,
    // or to its whole process group when it leads one.
    int signalProcess(int sig);
    int signalProcessGroup(int sig);

    // The pipe for output the starter reads (kinds 2 and 9): 0, or -1.
    int initPipe();
    int pipeRead() const { return pipe_[0]; }
    int pipeWrite() const { return pipe_[1]; }
    void closePipe(int index);

    // Starts the child through fork: in the child `childSide` runs (it must
    // exec or _exit). 0, or -1 with errno.
    int forkChild(void (*childSide)(StarterProcess*));

    // Child of a spawned kind, before exec: the kind's set-up.
    int initialize() override;
    // Parent: the library has reaped the child.
    int terminated() override;
    // Parent, on the dispatcher: the end callback of the kind.
    virtual void ended();
    // Parent, on the dispatcher: the read end of the pipe is readable.
    virtual void readPipe() {}

protected:
    JobMgr* mgr_;
    int kind_;
    String name_;
    int startup_failed_ = 0;
    int pipe_[2] = {-1, -1};
};

// The user-environment prolog: its output lines "env NAME=value" add
// variables to the job's environment. It counts as ended once the process
// has ended and its output has been read to the end.
class PrologProcess : public StarterProcess {
public:
    static constexpr int kBufferSize = 1024;
    PrologProcess(JobMgr* mgr, Environment* env, StatusFile* sf);
    void ended() override;
    void readPipe() override;
    // Takes every whole line out of the buffer (exposed for tests).
    void consumeLines();
    char* buffer() { return buf_; }
    int& held() { return held_; }
    // The longest line the buffer takes; a longer one is cut with a log line.
    static constexpr int kMaxLine = kBufferSize - 1;

private:
    void apply(char* line);
    Environment* env_;
    StatusFile* sf_;
    char buf_[kBufferSize] = {};
    int held_ = 0;
    int pipe_ended_ = 0;
    int process_ended_ = 0;
    bool discarding_ = false;  // inside a line that was too long
};

// A task of the step (the master task is kind 4).
class TaskProcess : public StarterProcess {
public:
    TaskProcess(int kind, JobMgr* mgr, TaskInstance* instance);
    ~TaskProcess() override;
    TaskInstance* instance() const { return instance_; }
    // What a task of a parallel step was asked to run (empty for the
    // master task, which runs the step's executable).
    const String& command() const { return command_; }
    void setCommand(const String& c) { command_ = c; }
    // The task's checkpoint-restart id (-1 until known).
    int crid() const { return crid_; }
    void setCrid(int c) { crid_ = c; }

private:
    TaskInstance* instance_;
    String command_;
    int crid_ = -1;
};

// The checkpoint starter (wqckptstarter): it writes a result header of
// four native ints (return code, primary error, secondary error high and
// low words) and then free text to its pipe. It counts as ended once the
// process has ended and its output has been read to the end.
class CkptStarterProcess : public StarterProcess {
public:
    static constexpr int kHeaderBytes = 16;
    static constexpr int kReadBytes = 512;
    explicit CkptStarterProcess(JobMgr* mgr) : StarterProcess(CKPT_STARTER, mgr) {}
    void ended() override;
    void readPipe() override;
    // Takes `n` bytes of output (exposed for tests); 0 bytes or fewer is
    // the end of the output (with errno for -1).
    void take(const char* data, long n);
    int returnCode() const { return result_[0]; }
    int primaryError() const { return result_[1]; }
    int secondaryErrorHigh() const { return result_[2]; }
    int secondaryErrorLow() const { return result_[3]; }
    const String& message() const { return message_; }
    bool pipeEnded() const { return pipe_ended_ != 0; }

private:
    void endOfOutput();
    int header_[4] = {0, 0, 0, 0};
    int header_bytes_ = 0;
    int pipe_ended_ = 0;
    int process_ended_ = 0;
    int result_[4] = {0, 0, 0, 0};
    String message_;
};
