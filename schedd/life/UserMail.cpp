// Telling a job's owner of a step's events: the step's tracker program when
// it names one, otherwise mail (for every event but the start). The mail
// goes through the configured mail program with an argument vector (never
// a shell); texts from the job or from machines are appended as literal
// text, never used as a format.
#include <cstring>
#include <ctime>
#include <memory>

#include "cluster/MultiCluster.h"
#include "core/KxDaemon.h"
#include "core/ScheddStep.h"
#include "core/SerialLanes.h"
#include "log/Debug.h"
#include "proc/Mailer.h"
#include "records/Credential.h"
#include "records/Job.h"
#include "records/Machine.h"
#include "records/Status.h"
#include "records/Step.h"
#include "records/StepVars.h"
#include "records/Task.h"

namespace {

constexpr int kMailSet = 20;

// A catalogued line of set 20, formatted with its default text when the
// catalogue lacks it, appended as literal text.
template <class... Args>
void line(Mailer& m, int number, const char* text, Args... args) {
    String buf;
    dprintfToBuf(buf, D_NLS | D_NOHEADER, kMailSet, number, text, args...);
    m.append_line("%s", buf.c_str());
}

String dateText(long long when) {
    char buf[64];
    time_t t = static_cast<time_t>(when);
    if (!ctime_r(&t, buf)) return String("\n");
    return String(buf);
}

// The header lines: the step with its master task's executable and
// arguments, or the interactive header (`interactiveHeader` false: none).
void header(ScheddStep* ss, Mailer& m, bool interactiveHeader, const char* stepText) {
    Step* s = ss->getStep();
    if (Task* t = s->masterTask()) {
        line(m, 1, stepText, s->id().c_str());
        line(m, 10, "\tExecutable: %s\n", t->taskVars().executable.c_str());
        line(m, 11, "\tExecutable arguments: %s\n", t->taskVars().execArgs.c_str());
    } else if (interactiveHeader) {
        line(m, 44, "\nInteractive Waveqor Job Step: %s\n", s->id().c_str());
    }
}

}  // namespace

void KxDaemon::notifyUser(ScheddStep* ss, MailId kind, int state) {
    Step* s = ss ? ss->getStep() : nullptr;
    if (!s) return;
    Job* j = s->job();
    if (j && j->isInteractive()) return;
    const bool tracker = s->tracker.length() > 0;
    if (state == Step::RUNNING) {
        if (tracker) invokeTracker(ss, state);
        return;
    }
    switch (state) {
        case Step::COMPLETED:
        case Step::REJECTED:
        case Step::REMOVED:
        case Step::VACATED:
        case Step::NOT_RUN:
            break;
        default:
            return;
    }
    if (tracker) {
        invokeTracker(ss, state);
        return;
    }
    if (ss->hasStepFlag(ScheddStep::STEP_REMOVED_NOT_RUNNING) || ss->hasStepFlag(ScheddStep::STEP_PURGED) ||
        s->mode() == Step::NQS)
        return;
    sendMail(ss, kind, state);
}

void KxDaemon::sendMail(ScheddStep* ss, MailId kind, int state) {
    Step* s = ss->getStep();
    dprintfx(D_SCHEDD, "sendMail : Step %s with MailId %d, state %d, and completion code %#.8x\n", s->id().c_str(),
             static_cast<int>(kind), state, static_cast<unsigned>(s->completionCode));
    bool error = false;
    for (int i = 0; i < ss->machineCount() && !error; ++i) {
        Status* st = ss->machineStatusAt(i);
        if (st && st->messageLevel() > 1) error = true;
    }
    const bool limitKind = kind == MAIL_NONRESTARTABLE || kind == MAIL_MAX_REJECTS;
    bool send = false;
    switch (s->stepVars().notification) {
        case StepVars::NOTIFY_ALWAYS:
            send = true;
            break;
        case StepVars::NOTIFY_ERROR:
            send = limitKind || (state == Step::COMPLETED && (s->completionCode & 0x7f) != 0) ||
                   state == Step::NOT_RUN || error;
            break;
        case StepVars::NOTIFY_COMPLETE:
            send = limitKind || state == Step::COMPLETED || state == Step::NOT_RUN || error;
            break;
        default:
            break;
    }
    if (!send) return;
    Job* j = s->job();
    // Composed here, under the step's lock; delivered on the mail lanes,
    // since the mail program takes a while to run (its failure is logged
    // there).
    auto held = std::make_shared<LocalMailer>();
    LocalMailer& mailer = *held;
    const String subject = j ? j->name() : String();
    const String& notify = s->stepVars().notifyUser;
    if (notify.length() == 0) {
        Credential* c = j ? j->credential() : nullptr;
        mailer.initialize(c ? c->uname() : String(), j ? j->submitHost() : String(), subject);
    } else {
        mailer.initialize(notify, String(), subject);
    }
    switch (kind) {
        case MAIL_NONRESTARTABLE:
            mailCompleteNonrestartable(ss, mailer);
            break;
        case MAIL_COMPLETION:
            mailJobCompletion(ss, mailer);
            break;
        case MAIL_NOT_RUNNABLE:
            mailJobNotRunnable(ss, mailer);
            break;
        case MAIL_MAX_REJECTS:
            mailJobMaxRejects(ss, mailer, state);
            break;
        default:
            return;
    }
    // A job that came from another cluster: its owner is a user of the
    // cluster it was submitted in, and the mail goes there (a full address
    // the job names is mailed from here).
    if (j && j->hasClusterInfo() && !j->submittingCluster.empty() && j->submittingCluster != wq::mc::local_cluster() &&
        std::strchr(notify.c_str(), '@') == nullptr) {
        String to = notify;
        String host;
        if (to.length() == 0) {
            Credential* c = j->submittingCredential() ? j->submittingCredential() : j->credential();
            to = c ? c->uname() : String();
            host = j->submitHost();
        }
        sendRemoteMail(to, host, subject, mailer.body(), j->submittingCluster, j->id());
        return;
    }
    mailLanes().post(s->id().c_str(), [held] { held->send(); });
}

void KxDaemon::mailFormatTime(Mailer& m, const char* label, int seconds) {
    if (seconds < 0) seconds = 0;
    m.append_line("%25s %3d %02d:%02d:%02d\n", label, seconds / 86400, seconds % 86400 / 3600, seconds % 3600 / 60,
                  seconds % 60);
}

void KxDaemon::mailJobCompletion(ScheddStep* ss, Mailer& m) {
    Step* s = ss->getStep();
    Job* j = s->job();
    header(ss, m, true, "\nWaveqor Job Step: %s\n");
    for (int i = 0; i < ss->machineCount(); ++i) {
        Status* st = ss->machineStatusAt(i);
        WqMachine* mach = ss->machineAt(i);
        if (!st || st->messages().size() == 0) continue;
        line(m, 29, "\tState for machine: %s\n", mach ? mach->name().c_str() : "");
        for (int k = 0; k < st->messages().size(); ++k) m.append_line("\t%s\n", st->messages()[k].c_str());
    }
    line(m, 30, "This job step was dispatched to run %d time(s).\n", ss->dispatchCount);
    line(m, 31, "This job step was rejected by Starter %d time(s).\n", ss->reject_count);
    const long long submitted = j ? j->queueTime() : 0;
    line(m, 13, "Submitted at: %s", dateText(submitted).c_str());
    if (s->dispatchTime != 0) line(m, 14, "Started at: %s", dateText(s->dispatchTime).c_str());
    if (s->state() == Step::REMOVE_PENDING) {
        // Nobody is named when no one is known (a limit of the step's own,
        // for one): the line without a name, never an empty one.
        if (ss->messageText.empty())
            line(m, 24, "The job step was canceled at: %s\n", dateText(s->completionDate).c_str());
        else
            line(m, 47, "The job step was canceled by %s at: %s\n", ss->messageText.c_str(),
                 dateText(s->completionDate).c_str());
        ss->messageText = String();
    }
    if (s->completionDate != 0) {
        // completeStep mails before the step takes its final state in
        // memory; the store holds it as Completed by then.
        if (s->state() == Step::COMPLETED || s->prevState() == Step::COMPLETED)
            line(m, 15, "Completed at: %s", dateText(s->completionDate).c_str());
        else
            line(m, 16, "Exited at: %s", dateText(s->completionDate).c_str());
        String label;
        dprintfToBuf(label, D_NLS | D_NOHEADER, kMailSet, 17, "Real Time:");
        mailFormatTime(m, label.c_str(), static_cast<int>(s->completionDate - submitted));
    }
    // The usage totals: the sums of what the machines reported, in whole
    // seconds.
    long user = 0, sys = 0, starterUser = 0, starterSys = 0;
    for (int i = 0; i < ss->machineCount(); ++i) {
        Status* st = ss->machineStatusAt(i);
        if (!st) continue;
        user += st->rusage().usage.ru_utime.tv_sec;
        sys += st->rusage().usage.ru_stime.tv_sec;
        starterUser += st->starterRusage().usage.ru_utime.tv_sec;
        starterSys += st->starterRusage().usage.ru_stime.tv_sec;
    }
    const int lines[][2] = {{18, static_cast<int>(user)},       {19, static_cast<int>(sys)},
                            {20, static_cast<int>(user + sys)}, {21, static_cast<int>(starterUser)},
                            {22, static_cast<int>(starterSys)}, {23, static_cast<int>(starterUser + starterSys)}};
    const char* labels[] = {"Job Step User Time:", "Job Step System Time:", "Total Job Step Time:",
                            "Starter User Time:",  "Starter System Time:",  "Total Starter Time:"};
    for (int k = 0; k < 6; ++k) {
        String label;
        dprintfToBuf(label, D_NLS | D_NOHEADER, kMailSet, lines[k][0], "%s", labels[k]);
        mailFormatTime(m, label.c_str(), lines[k][1]);
        if (k == 2 || k == 5) m.append_line("%s", "\n");
    }
}

void KxDaemon::mailCompleteNonrestartable(ScheddStep* ss, Mailer& m) {
    if (ss->machineCount() > 0) {
        Status* st = ss->machineStatusAt(0);
        if (!st) {
            WqMachine* first = ss->machineAt(0);
            st = first ? ss->getStep()->statusOf(first) : nullptr;
            if (st) ss->setMachineStatus(0, st);
        }
        if (st) {
            if (st->exitStatus() == 0) st->exitStatus(ss->getStep()->completionCode);
            st->setMessage(String("Non restartable completion state."), 2);
        }
    }
    mailJobCompletion(ss, m);
}

void KxDaemon::mailJobNotRunnable(ScheddStep* ss, Mailer& m) {
    header(ss, m, false, "\nWaveqor Job step: %s\n");
    m.append_line("%s", "\n");
    m.append_line("%s", ss->messageText.c_str());
}

void KxDaemon::mailJobMaxRejects(ScheddStep* ss, Mailer& m, int state) {
    Step* s = ss->getStep();
    header(ss, m, true, "\nWaveqor Job Step: %s\n");
    const char* program = dprintf_command();
    const bool systemHold = rejectHoldType() == 1;
    if (state == Step::REMOVED)
        line(m, 48, "%s: Step %s has been canceled because it has been rejected %d time(s).\n", program,
             s->id().c_str(), ss->reject_count);
    else if (systemHold)
        line(m, 54, "%s: Step %s has been put on system hold because it has been rejected %d time(s).\n", program,
             s->id().c_str(), ss->reject_count);
    else
        line(m, 49, "%s: Step %s has been put on user hold because it has been rejected %d time(s).\n", program,
             s->id().c_str(), ss->reject_count);
    if (Status* st = ss->machineStatusAt(ss->rejectMachine()); st && st->messages().size() > 0) {
        line(m, 12, "\nThe reason for the rejection is:\n\t%s", st->messages()[0].c_str());
        for (int k = 1; k < st->messages().size(); ++k) m.append_line("\t%s", st->messages()[k].c_str());
        m.append_line("%s", "\n");
    }
    const String now = dateText(time(nullptr));
    if (state == Step::REMOVED) {
        line(m, 24, "The job step was canceled at: %s\n", dateText(s->completionDate).c_str());
        line(m, 26, "Please resubmit the job.\n");
    } else if (systemHold) {
        line(m, 43, "\nThe job step was put on system hold at: %s\n", now.c_str());
        line(m, 27, "Use wqhold to release the job.\n");
    } else {
        line(m, 25, "\nThe job step was put on user hold at: %s\n", now.c_str());
        line(m, 27, "Use wqhold to release the job.\n");
    }
    line(m, 28, "Or contact your System Administrator.\n");
}
