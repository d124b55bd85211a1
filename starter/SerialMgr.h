// The job manager of a serial step: one master task, started by the
// starter as soon as the set-up is complete. Every recovery start (-r)
// uses it too, whatever the step's type.
#pragma once

#include "JobMgr.h"

class SerialMgr : public JobMgr {
public:
    explicit SerialMgr(Job* job) : JobMgr(job) {}
    const char* jobType() override { return "SERIAL"; }
    void sendStartupMail() override;
    void initMasterTask() override;
    void updateTaskPids(int* pids, int count) override;
    void terminateTasks(int sig) override;
    void setCkptVars() override;
    void ckptOrder(CkptParms* parms) override;
    void softCkptLimitExceeded() override;
    // The checkpoint program's end continues the chain while it runs.
    int taskCompletes() override;
    String setRestartData() override;
    // "WAVEQENVC ", the count of lines as four digits and a blank, then the
    // lines of Environment::setRestartEnv.
    static String restartDataText(const Environment& env);
};
