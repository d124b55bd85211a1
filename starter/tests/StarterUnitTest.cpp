// The starter's parts that need no processes: the job environment and what
// reaches a program that runs as root, the user-environment prolog's
// "env" lines, and the privilege check's refusals.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "Environment.h"
#include "JobMgr.h"
#include "ParallelMgr.h"
#include "SerialMgr.h"
#include "StarterCmds.h"
#include "StarterProcess.h"
#include "fwork/NetProcess.h"
#include "jcf/JobCommandFile.h"
#include "records/Credential.h"
#include "records/Job.h"
#include "records/Node.h"
#include "records/Step.h"
#include "records/StepVars.h"
#include "records/Task.h"
#include "trans/BodiesStarter.h"
#include "xdr/FileDesc.h"
#include "xdr/WqStream.h"

namespace {

bool has(const std::vector<String>& l, const char* e) {
    for (const String& s : l)
        if (s == e) return true;
    return false;
}

bool hasName(const std::vector<String>& l, const char* n) {
    String p = String(n) + "=";
    for (const String& s : l)
        if (s.startsWith(p.c_str())) return true;
    return false;
}

}  // namespace

TEST(StarterEnvironment, ProgramsThatRunAsRootGetNoLoaderOrShellControlVariables) {
    struct Case {
        const char* entry;
        bool safe;
    } const cases[] = {
        {"WAVEQ_STEP_ID=a.1.0", true},
        {"PATH=/bin", true},
        {"LD_PRELOAD=/tmp/x.so", false},
        {"LD_LIBRARY_PATH=/tmp", false},
        {"IFS= ", false},
        {"BASH_ENV=/tmp/x", false},
        {"ENV=/tmp/x", false},
        {"BASH_FUNC_x%%=() { :; }", false},
        {"GCONV_PATH=/tmp", false},
        {"UEVAR=x", true},
        {"=x", false},
    };
    for (const Case& c : cases) EXPECT_EQ(Environment::rootSafe(c.entry), c.safe) << c.entry;
}

TEST(StarterEnvironment, TheRootEpilogGetsNothingTheUserEnvironmentPrologAdded) {
    Environment env;
    env.initTaskEnv();
    env.addUserVar("UEVAR=1");
    env.addUserVar("LD_PRELOAD=/tmp/x.so");
    env.setPwdVar("/home/u");
    env.setMasterExitStatus(768, nullptr);
    String pwd;
    std::vector<String> user = env.getEpilogEnv(false, &pwd);
    EXPECT_TRUE(has(user, "UEVAR=1"));
    EXPECT_TRUE(has(user, "WAVEQ_JOB_STEP_EXIT_CODE=768"));
    EXPECT_EQ(pwd, "/home/u");
    std::vector<String> root = env.getEpilogEnv(true);
    EXPECT_FALSE(hasName(root, "UEVAR"));
    EXPECT_FALSE(hasName(root, "LD_PRELOAD"));
    EXPECT_FALSE(hasName(root, "PWD"));
    EXPECT_TRUE(has(root, "WAVEQ_JOB_STEP_EXIT_CODE=768"));
    // The task gets the user list.
    EXPECT_TRUE(has(env.getTaskEnv(), "UEVAR=1"));
}

TEST(StarterEnvironment, PwdReplacesTheJobsOwnDefinitionAndTheProcessorListHasItsBound) {
    Environment env;
    env.initTaskEnv();
    env.setPwdVar("/a");
    env.setPwdVar("/b");
    int pwds = 0;
    for (const String& e : env.getTaskEnv()) pwds += e.startsWith("PWD=") ? 1 : 0;
    EXPECT_EQ(pwds, 1);
    EXPECT_TRUE(has(env.getTaskEnv(), "PWD=/b"));
    std::vector<String> hosts(128, String("m"));
    env.initResourceList(hosts, nullptr);
    EXPECT_TRUE(hasName(env.getPrologEnv(), "WAVEQ_PROCESSOR_LIST"));
    Environment more;
    more.initResourceList(std::vector<String>(129, String("m")), nullptr);
    EXPECT_FALSE(hasName(more.getPrologEnv(), "WAVEQ_PROCESSOR_LIST"));
}

// A step the cluster may preempt tells the parallel environment so; the
// step type is the job manager's.
TEST(StarterEnvironment, APreemptableStepGetsTheGangEntryAndItsType) {
    for (bool preemption : {false, true}) {
        Step* step = new Step;
        step->get_ref("test");
        step->setStepVars(new StepVars);
        step->setMode(Step::PARALLEL);
        auto* node = new Node;
        auto* task = new Task;
        task->setParallelType(Task::PARALLEL);
        task->taskVars().executable = "/bin/true";
        node->addTask(task);
        step->addNode(node);
        Environment env;
        Environment::Site site;
        site.stepType = "PARALLEL";
        site.preemption = preemption;
        env.initPrologEnv(step, site, nullptr);
        EXPECT_EQ(has(env.getPrologEnv(), "GANG_SCHEDULER=enabled"), preemption);
        EXPECT_TRUE(has(env.getTaskEnv(), "WAVEQ_STEP_TYPE=PARALLEL"));
        // No master task here: no command of it either.
        EXPECT_FALSE(hasName(env.getPrologEnv(), "WAVEQ_STEP_COMMAND"));
        step->rel_ref("test");
    }
}

TEST(StarterPrologOutput, EnvLinesAddDefinitionsAndOthersAreRefused) {
    Environment env;
    PrologProcess p(nullptr, &env, nullptr);
    const char* text = "env A=1\nenv  B = 2\nenvC=3\nset D=4\nenv E=x y z\n";
    std::strcpy(p.buffer(), text);
    p.held() = static_cast<int>(std::strlen(text));
    p.consumeLines();
    const std::vector<String>& u = env.userList();
    ASSERT_EQ(u.size(), 3u);
    EXPECT_EQ(u[0], "A=1");
    EXPECT_EQ(u[1], "=3");
    EXPECT_EQ(u[2], "E=x y z");
}

TEST(StarterPrologOutput, ALineSplitAcrossReadsAndALineLongerThanTheBuffer) {
    Environment env;
    PrologProcess p(nullptr, &env, nullptr);
    std::strcpy(p.buffer(), "env A=");
    p.held() = 6;
    p.consumeLines();
    EXPECT_TRUE(env.userList().empty());
    std::strcpy(p.buffer() + p.held(), "1\n");
    p.held() += 2;
    p.consumeLines();
    ASSERT_EQ(env.userList().size(), 1u);
    EXPECT_EQ(env.userList()[0], "A=1");
    // A line that fills the buffer is cut; its tail is skipped and the next
    // line is read again.
    std::memset(p.buffer(), 'x', PrologProcess::kMaxLine);
    std::memcpy(p.buffer(), "env L=", 6);
    p.held() = PrologProcess::kMaxLine;
    p.consumeLines();
    EXPECT_EQ(p.held(), 0);
    std::strcpy(p.buffer(), "tail of the long line\nenv B=2\n");
    p.held() = static_cast<int>(std::strlen(p.buffer()));
    p.consumeLines();
    ASSERT_EQ(env.userList().size(), 2u);
    EXPECT_EQ(env.userList()[1], "B=2");
}

namespace {

int runCheckPriv(const std::vector<std::string>& args, std::string* out = nullptr) {
    std::string cmd = CHECKPRIV_PATH;
    for (const std::string& a : args) cmd += " '" + a + "'";
    cmd += " 2>&1";
    FILE* f = popen(cmd.c_str(), "r");
    if (!f) return -1;
    char buf[256];
    std::string text;
    while (fgets(buf, sizeof buf, f)) text += buf;
    int st = pclose(f);
    if (out) *out = text;
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

}  // namespace

TEST(StarterCheckPriv, HasNoOptionThatSkipsTheCheckAndRefusesToCheckAsRoot) {
    std::string out;
    EXPECT_EQ(runCheckPriv({"-v"}, &out), 0);
    EXPECT_NE(out.find("wqcheckpriv"), std::string::npos);
    // "-v" among the file names is a file name, not the banner.
    int rc = runCheckPriv({"/tmp", "-v", "/dev/null", "/dev/null"}, &out);
    EXPECT_NE(rc, 0);
    EXPECT_EQ(runCheckPriv({"/tmp", "/dev/null"}), 2);
    if (geteuid() == 0) {
        EXPECT_EQ(runCheckPriv({"/tmp", "/dev/null", "/dev/null", "/dev/null"}, &out), 2);
        EXPECT_NE(out.find("runs only as the owner"), std::string::npos) << out;
    }
}

// The task starts through the step's shell with its program and words as
// the shell's arguments: a word the shell would read (quotes, $, ;) reaches
// the program as it was written.
TEST(StarterTaskCommand, TheShellExecsTheProgramWithItsWordsAsArguments) {
    struct Case {
        const char* shell;
        const char* first;
        const char* text;
    } const cases[] = {
        {"", "/bin/sh", "exec \"$0\" \"$@\""},
        {"/bin/bash", "/bin/bash", "exec \"$0\" \"$@\""},
        {"/bin/tcsh", "/bin/tcsh", "exec $argv:q"},
    };
    for (const Case& c : cases) {
        std::vector<String> argv = JobMgr::shellCommand(c.shell, "/bin/echo", {"a b", "$HOME"});
        ASSERT_EQ(argv.size(), 6u) << c.shell;
        EXPECT_EQ(argv[0], c.first);
        EXPECT_EQ(argv[1], "-c");
        EXPECT_EQ(argv[2], c.text);
        EXPECT_EQ(argv[3], "/bin/echo");
        EXPECT_EQ(argv[4], "a b");
        EXPECT_EQ(argv[5], "$HOME");
    }

    // Run through /bin/sh: each word arrives whole and unread.
    const std::vector<String> words = {"%s|\\n", "a b", "$HOME", "`id`", "x;touch /tmp/wq-shell-word", "'q'", ""};
    std::vector<String> argv = JobMgr::shellCommand("", "/usr/bin/printf", words);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], 1);
        close(fds[0]);
        std::vector<char*> a;
        for (String& w : argv) a.push_back(const_cast<char*>(w.c_str()));
        a.push_back(nullptr);
        execv(a[0], a.data());
        _exit(127);
    }
    close(fds[1]);
    std::string out;
    char buf[256];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    int st = 0;
    waitpid(pid, &st, 0);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    EXPECT_EQ(out, "a b|\n$HOME|\n`id`|\nx;touch /tmp/wq-shell-word|\n'q'|\n|\n");
}

// Every code the table handles has its body declared in the catalogue, so
// that both ends and the test peer read and write it the same way.
TEST(StarterCommandTable, EveryHandledCodeHasACataloguedBody) {
    CommandTable table(wq::Program::Starter);
    registerStarterCommands(table);
    ASSERT_GT(table.registered(), 0);
    const CommandTable* t = &table;
    EXPECT_EQ(wq::handled_codes_without_body(*t), std::vector<int>{});
}

// A task start request on a handed-over connection: its bytes (the task
// id, then the command, in one record; without the id for a start of
// every ready task), read back whole, and a command past its bound refused.
TEST(StarterTaskStart, TheRequestsBytesRoundTripAndItsCommandIsBounded) {
    auto word = [](uint32_t v) {
        std::string b(4, '\0');
        for (int i = 0; i < 4; ++i) b[i] = static_cast<char>((v >> (24 - 8 * i)) & 0xff);
        return b;
    };
    struct Case {
        bool withTask;
        std::string golden;
    } const cases[] = {
        {true, word(0x80000000u | 12) + word(3) + word(3) + std::string("a b\0", 4)},
        {false, word(0x80000000u | 8) + word(3) + std::string("a b\0", 4)},
    };
    for (const Case& c : cases) {
        int sv[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        {
            WqStream out(new FileDesc(sv[0]));
            wq::TaskStartBody b(c.withTask);
            b.task = 3;
            b.command = "a b";
            ASSERT_TRUE(wq::encode_body(out, b));
            std::string got(c.golden.size(), '\0');
            ASSERT_EQ(::read(sv[1], got.data(), got.size()), static_cast<ssize_t>(got.size()));
            EXPECT_EQ(got, c.golden) << c.withTask;
        }
        ::close(sv[1]);
        {
            // The same bytes read back on another connection.
            int back[2];
            ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, back), 0);
            ASSERT_EQ(::write(back[1], c.golden.data(), c.golden.size()), static_cast<ssize_t>(c.golden.size()));
            ::close(back[1]);
            auto* d = new FileDesc(back[0]);
            d->set_timeout(5000);
            WqStream s(d);
            wq::TaskStartBody b(c.withTask);
            ASSERT_TRUE(wq::decode_body(s, b));
            EXPECT_EQ(b.task, c.withTask ? 3 : -1);
            EXPECT_EQ(std::string(b.command.c_str()), "a b");
            // Nothing is left of the record.
            EXPECT_TRUE(s.skiprecord());
            int more = 0;
            EXPECT_FALSE(s.route(more));
        }
    }
    // A command one byte past the bound is refused.
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    std::string cmd(wq::TaskStartBody::kMaxCommand + 1, 'x');
    std::string body =
        word(1) + word(static_cast<uint32_t>(cmd.size())) + cmd + std::string((4 - cmd.size() % 4) % 4, '\0');
    std::string rec = word(0x80000000u | static_cast<uint32_t>(body.size())) + body;
    std::thread writer([&] {
        (void)!::write(sv[1], rec.data(), rec.size());
        ::close(sv[1]);
    });
    auto* d = new FileDesc(sv[0]);
    d->set_timeout(5000);
    WqStream s(d);
    wq::TaskStartBody b(true);
    const char* failed = nullptr;
    EXPECT_FALSE(wq::decode_body(s, b, &failed));
    EXPECT_STREQ(failed, "command");
    writer.join();
}

// The sample parallel job parses to a parallel step of three machines with
// a master task and two tasks on each, run by the master script beside it.
TEST(StarterSamples, TheParallelSampleIsAStepOfThreeMachinesWithTwoTasksEach) {
    const std::string dir = SAMPLES_DIR;
    Credential owner("alice", 1001, "staff", 100);
    JcfOptions options;
    options.owner = &owner;
    options.submitCwd = dir.c_str();
    options.checkFiles = false;
    Job* job = nullptr;
    JcfErrors errors;
    ASSERT_EQ(jcf_parse_file((dir + "/parallel.cmd").c_str(), options, &job, errors), 0)
        << jcf_errors_text(errors).c_str();
    Step* st = job->step(0);
    ASSERT_NE(st, nullptr);
    EXPECT_TRUE(st->isParallel());
    ASSERT_EQ(st->nodeCount(), 1);
    Node* n = st->nodes()[0];
    EXPECT_EQ(n->minInstances(), 3);
    EXPECT_EQ(n->maxInstances(), 3);
    ASSERT_NE(st->masterTask(), nullptr);
    EXPECT_TRUE(st->masterTask()->isMaster());
    EXPECT_EQ(n->initiatorCount(0), 2);
    EXPECT_EQ(std::string(st->masterTask()->taskVars().executable.c_str()), dir + "/parallel-master.sh");
    EXPECT_EQ(::access((dir + "/parallel-master.sh").c_str(), X_OK), 0);
    job->rel_ref("jcf_parse");
}

// ---- checkpoints ---------------------------------------------------------------------------

// Checkpoint names from the job command file stay in their directory and
// never hold a line end.
TEST(StarterCkptNames, NamesThatClimbOutOrHoldANewlineAreRefused) {
    struct Case {
        const char* dir;
        const char* file;
        bool safe;
    } const cases[] = {
        {"", "state", true},
        {"/home/u/ckpt", "state", true},
        {"ckpt", "sub/state", true},
        {"", "/home/u/state", true},
        {"/home/u/ckpt", "/etc/state", false},
        {"/home/u/ckpt", "../state", false},
        {"/home/u/ckpt", "a/../../state", false},
        {"/home/u/../v", "state", false},
        {"..", "state", false},
        {"/home/u", "", false},
        {"/home/u", "st\nate", false},
        {"/home/u\n/x", "state", false},
        {"/home/u", "..state", true},
    };
    for (const Case& c : cases) {
        String why;
        EXPECT_EQ(JobMgr::ckptNamesSafe(c.dir, c.file, why), c.safe) << c.dir << " " << c.file;
        EXPECT_EQ(why.empty(), c.safe) << why.c_str();
    }
}

// The checkpoint program's result: the header's words as far as they
// arrived (the errors only for a failure), the text after them, and -1
// when nothing came.
TEST(StarterCkptResult, TheHeaderIsTakenAsFarAsItArrived) {
    struct Case {
        std::vector<int> words;
        const char* text;
        int split;  // bytes in the first read (0: all at once)
        int rc, primary, high, low;
    } const cases[] = {
        {{}, "", 0, -1, 0, 0, 0},
        {{0}, "", 0, 0, 0, 0, 0},
        {{5}, "", 0, 5, 0, 0, 0},
        {{0, 7, 8, 9}, "done", 0, 0, 0, 0, 0},
        {{-1, 4, 1, 2}, "limit", 3, -1, 4, 1, 2},
        {{-1, 3}, "", 5, -1, 3, 0, 0},
    };
    for (const Case& c : cases) {
        CkptStarterProcess p(nullptr);
        std::string bytes(reinterpret_cast<const char*>(c.words.data()), c.words.size() * sizeof(int));
        bytes += c.text;
        if (c.split > 0 && c.split < static_cast<int>(bytes.size())) {
            p.take(bytes.data(), c.split);
            p.take(bytes.data() + c.split, static_cast<long>(bytes.size()) - c.split);
        } else if (!bytes.empty()) {
            p.take(bytes.data(), static_cast<long>(bytes.size()));
        }
        EXPECT_FALSE(p.pipeEnded());
        p.take(nullptr, 0);
        EXPECT_TRUE(p.pipeEnded());
        EXPECT_EQ(p.returnCode(), c.rc);
        EXPECT_EQ(p.primaryError(), c.primary);
        EXPECT_EQ(p.secondaryErrorHigh(), c.high);
        EXPECT_EQ(p.secondaryErrorLow(), c.low);
        EXPECT_STREQ(p.message().c_str(), c.text);
    }
}

// Two generations: with none yet the first is 0, then 1, then 0 again;
// a link in a generation's place is no checkpoint file.
TEST(StarterCkptNames, TheNewestGenerationDecidesTheNextAndALinkIsNoFile) {
    char tmpl[] = "/tmp/wq-ckpt-gen-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string tag = std::string(tmpl) + "/state";
    EXPECT_EQ(JobMgr::ckptGeneration(tag.c_str(), nullptr), -1);
    ASSERT_EQ(symlink("/etc/passwd", (tag + ".0").c_str()), 0);
    EXPECT_EQ(JobMgr::ckptGeneration(tag.c_str(), nullptr), -1);
    unlink((tag + ".0").c_str());
    auto write = [&](int g, int mtime) {
        std::string f = tag + "." + std::to_string(g);
        int fd = open(f.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        close(fd);
        struct timespec t[2] = {{mtime, 0}, {mtime, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, f.c_str(), t, 0), 0);
    };
    write(0, 1000);
    EXPECT_EQ(JobMgr::ckptGeneration(tag.c_str(), nullptr), 0);
    write(1, 2000);
    EXPECT_EQ(JobMgr::ckptGeneration(tag.c_str(), nullptr), 1);
    write(0, 3000);
    EXPECT_EQ(JobMgr::ckptGeneration(tag.c_str(), nullptr), 0);
    unlink((tag + ".0").c_str());
    unlink((tag + ".1").c_str());
    rmdir(tmpl);
}

namespace {

// A restarted step's environment: class "small", group "g1", start daemon
// port 9611, starter pid 42.
void restartEnv(Environment& env, const char* stepType) {
    Step* step = new Step;
    step->get_ref("test");
    auto* v = new StepVars;
    v->jobClass = "small";
    v->group = "g1";
    step->setStepVars(v);
    Environment::Site site;
    site.startdPort = 9611;
    site.starterPid = 42;
    site.stepType = stepType;
    env.initPrologEnv(step, site, nullptr);
    step->rel_ref("test");
}

int lineCount(const std::string& t) {
    int lines = 0;
    for (char c : t) lines += c == '\n' ? 1 : 0;
    return lines;
}

}  // namespace

// The restart data: the prefix, the count of lines in four digits, then
// the seven lines, an empty account included.
TEST(StarterCkptRestart, TheRestartDataCountsItsSevenLines) {
    Environment env;
    restartEnv(env, "SERIAL");
    String text = SerialMgr::restartDataText(env);
    const std::string t = text.c_str();
    EXPECT_EQ(t.substr(0, 15), "WAVEQENVC 0007 ");
    EXPECT_NE(t.find("\nWAVEQ_STEP_ACCT=\n"), std::string::npos) << t;
    EXPECT_NE(t.find("WAVEQ_STEP_CLASS=small\n"), std::string::npos) << t;
    EXPECT_NE(t.find("WAVEQ_STARTD_PORT=9611\n"), std::string::npos) << t;
    EXPECT_NE(t.find("WAVEQ_PID=42\n"), std::string::npos) << t;
    EXPECT_EQ(lineCount(t), 7);
}

// A parallel step's restart data: "ENVC ", the count, the seven lines
// (and MP_CHILD_RESTART_SLEEP's entry), a blank, RESTART_SLEEP with
// MP_ZRE_RESTART_SLEEP's value, and "BATCH 1 " unless the job is
// interactive.
TEST(StarterCkptRestart, TheParallelRestartDataCarriesTheSleepsAndTheBatchMark) {
    struct Case {
        const char* name;
        std::vector<const char*> vars;
        bool interactive;
        const char* head;
        const char* tail;
        int lines;
    };
    const Case cases[] = {
        {"neither sleep", {}, false, "ENVC 0007 ", "WAVEQ_PID=42\n BATCH 1 ", 7},
        {"interactive", {}, true, "ENVC 0007 ", "WAVEQ_PID=42\n ", 7},
        {"both sleeps",
         {"MP_CHILD_RESTART_SLEEP=3", "MP_ZRE_RESTART_SLEEP=5"},
         false,
         "ENVC 0008 ",
         "WAVEQ_PID=42\nMP_CHILD_RESTART_SLEEP=3\n RESTART_SLEEP 5 BATCH 1 ",
         8},
        {"the parallel environment's sleep only",
         {"MP_ZRE_RESTART_SLEEP=10"},
         true,
         "ENVC 0007 ",
         "WAVEQ_PID=42\n RESTART_SLEEP 10 ",
         7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Environment env;
        restartEnv(env, "PARALLEL");
        for (const char* def : c.vars) env.addUserVar(def);
        const std::string t = ParallelMgr::restartDataText(env, c.interactive).c_str();
        EXPECT_EQ(t.substr(0, 10), c.head) << t;
        const std::string tail = c.tail;
        EXPECT_TRUE(t.size() >= tail.size() && t.compare(t.size() - tail.size(), tail.size(), tail) == 0) << t;
        EXPECT_NE(t.find("WAVEQ_STEP_CLASS=small\n"), std::string::npos) << t;
        EXPECT_EQ(lineCount(t), c.lines) << t;
    }
}

namespace {

// Runs the checkpoint program with `args`; its result words and text.
bool runCkptStarter(const std::vector<std::string>& args, std::vector<int>& words, std::string& text) {
    int p[2];
    if (pipe(p) != 0) return false;
    pid_t pid = fork();
    if (pid == 0) {
        dup2(p[1], 1);
        close(p[0]);
        std::vector<char*> a = {const_cast<char*>(CKPTSTARTER_PATH)};
        for (const std::string& s : args) a.push_back(const_cast<char*>(s.c_str()));
        a.push_back(nullptr);
        execv(a[0], a.data());
        _exit(121);
    }
    close(p[1]);
    std::string out;
    char buf[256];
    ssize_t n;
    while ((n = read(p[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    close(p[0]);
    int st = 0;
    waitpid(pid, &st, 0);
    if (!WIFEXITED(st) || WEXITSTATUS(st) != 0 || out.size() < 16) return false;
    words.assign(4, 0);
    std::memcpy(words.data(), out.data(), 16);
    text = out.substr(16);
    return true;
}

}  // namespace

// The checkpoint program writes the file whole beside its name and puts it
// in place; "terminate" ends the task's process group; a task it cannot
// reach or a relative name is a failure with its reason, and nothing is
// written through a link at the file's own name.
TEST(StarterCkptProgram, WritesTheFileWholeEndsTheTaskWhenToldAndRefusesWhatItCannotDo) {
    char tmpl[] = "/tmp/wq-ckpt-prog-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    pid_t task = fork();
    if (task == 0) {
        setpgid(0, 0);
        execl("/bin/sleep", "sleep", "300", static_cast<char*>(nullptr));
        _exit(1);
    }
    ASSERT_GT(task, 0);
    setpgid(task, task);
    std::vector<int> w;
    std::string text;
    const std::string file = dir + "/state.0";
    // A link planted at the file's name is replaced, not written through.
    const std::string victim = dir + "/victim";
    {
        int fd = open(victim.c_str(), O_WRONLY | O_CREAT, 0600);
        close(fd);
    }
    ASSERT_EQ(symlink(victim.c_str(), file.c_str()), 0);
    ASSERT_TRUE(
        runCkptStarter({file, dir + "/state.err", dir + "/state.1", "continue", std::to_string(task)}, w, text));
    EXPECT_EQ(w[0], 0) << text;
    struct stat st;
    ASSERT_EQ(lstat(file.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    ASSERT_EQ(stat(victim.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 0);
    EXPECT_EQ(kill(task, 0), 0);
    // Failures: a relative name, a task that is not there, a bad flag.
    struct Bad {
        std::vector<std::string> args;
        int primary;
    } const bad[] = {
        {{"state.0", "e", "o", "continue", std::to_string(task)}, 1},
        {{file, "e", "o", "continue", "999999999"}, 2},
        {{file, "e", "o", "sideways", std::to_string(task)}, 1},
        {{dir + "/nodir/state.0", "e", "o", "continue", std::to_string(task)}, 3},
    };
    for (const Bad& b : bad) {
        ASSERT_TRUE(runCkptStarter(b.args, w, text));
        EXPECT_EQ(w[0], -1) << text;
        EXPECT_EQ(w[1], b.primary) << text;
        EXPECT_NE(text.find("wqckptstarter:"), std::string::npos);
    }
    ASSERT_TRUE(
        runCkptStarter({file, dir + "/state.err", dir + "/state.1", "terminate", std::to_string(task)}, w, text));
    EXPECT_EQ(w[0], 0) << text;
    int status = 0;
    ASSERT_EQ(waitpid(task, &status, 0), task);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
    unlink(file.c_str());
    unlink(victim.c_str());
    rmdir(tmpl);
}
