#include "SerialMgr.h"

#include <signal.h>
#include <unistd.h>

#include "Starter.h"
#include "StarterProcess.h"
#include "log/Debug.h"
#include "proc/Mailer.h"
#include "records/Credential.h"
#include "records/Job.h"
#include "records/Machine.h"
#include "records/Step.h"
#include "records/Task.h"

void SerialMgr::initMasterTask() {
    int pid = static_cast<int>(::getpid());
    updateTaskPids(&pid, 1);
    JobMgr::initMasterTask();
}

void SerialMgr::updateTaskPids(int* pids, int count) {
    Task* t = masterTask();
    TaskInstance* ti = t ? t->instances()[0] : nullptr;
    if (ti && count > 0) ti->setPid(pids[0]);
}

void SerialMgr::terminateTasks(int sig) {
    for (StarterProcess* p : processList()) {
        if (p->kind() != StarterProcess::MASTER_TASK) continue;
        dprintfx(D_ALWAYS, "%s Sending signal %d to the serial process (%d).\n", Starter::stepPrefix(), sig,
                 static_cast<int>(p->pid()));
        p->signalProcessGroup(SIGCONT);
        p->signalProcessGroup(sig);
        return;
    }
}

void SerialMgr::setCkptVars() {
    StepVars& v = step()->stepVars();
    if (v.checkpoint == StepVars::CHECKPOINT_NO) return;
    environment().setCkptState();
    // The tag the checkpoint files are named after (without the generation).
    String tag;
    int generation = -1;
    if (setCkptFileTag(tag, generation) == 0) environment().setCkptFile(tag);
}

void SerialMgr::sendStartupMail() {
    LocalMailer mail;
    startupMailHead(mail, "NonParallel");
    WqMachine* me = Starter::theStarter->myMachine();
    mail.append_line("%18s %s", "Machine Name:", Starter::theStarter->machineName().c_str());
    mail.append_line("%18s %s", "Architecture:", me ? me->architecture().c_str() : "");
    mail.append_line("%18s %s", "Operating System:", me ? me->opsys().c_str() : "");
    mail.send();
}
