/*
 * Google Test cases for the core of a batch-queue monitor: they check the commands it would run,
 * the rows it selects, sorts and prints, and the messages it writes. Many cases build rows and
 * rights with the small helpers below, call a function that returns a plan or a text, and compare
 * the result without running anything. Other cases do start children through the command runner,
 * read their pipes to the end and reap them, so they need a POSIX system with a shell. The list of
 * awkward words is shared by the cases that check how values travel into argument vectors. The
 * configuration reread comes last because it leaves process-wide state behind.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>

#include <map>
#include <memory>
#include <set>

#include "CommandRunner.h"
#include "JobQueryParms.h"
#include "MonitorAdmin.h"
#include "MonitorCommands.h"
#include "MonitorMessages.h"
#include "MonitorQuery.h"
#include "MonitorText.h"
#include "config/ConfigError.h"
#include "config/ConfigSnapshot.h"

using namespace xwq;

namespace {

// The step name starts as the step number in text, so host.job.step and host.job.name agree until
// a test sets another name. The class is fixed to "small", which the class administrator tests
// rely on. Fields not set here keep the defaults of JobRow, so a test that depends on one of them
// has to set it itself.
JobRow job(const std::string& host, int number, int step, const std::string& owner, int state = kStepIdle) {
    JobRow r;
    r.scheddHost = host;
    r.job = number;
    r.step = step;
    r.owner = owner;
    r.stepName = std::to_string(step);
    r.state = state;
    r.jobClass = "small";
    return r;
}

// Rights are passed in as a value, so no test depends on the account that runs it. Class and group
// rights are not set here; a test fills them by hand or through addStanzaRights.
UserRights user(const std::string& login, bool admin = false) {
    UserRights u;
    u.login = login;
    u.admin = admin;
    return u;
}

// The values a user or a peer could put into a command line to make a
// shell do something else.
const std::vector<std::string> kHostile = {
    "a b", "it's", "\"quoted\"", "x; rm -rf /", "$(touch /tmp/pwned)", "`id`", "line1\nline2", "-h", "*", "",
};

}  // namespace

// Whole vectors are compared, so the order counts as well as the content: program, options, value,
// then one host.job.step for each row in the order selected. A priority with a sign is an
// adjustment and stands alone, as in wqprio +5; one without a sign follows -p, as in wqprio -p 50.
// Release has no program of its own and is wqhold with -r.
TEST(MonitorCommands, JobActionsPutEachStepInOneArgument) {
    const std::vector<JobRow> sel = {job("node1.example", 5, 0, "ann"), job("node1.example", 5, 1, "ann")};
    struct Case {
        JobOp op;
        std::string value;
        Argv want;
    } cases[] = {
        {JobOp::Cancel, "", {"wqcancel", "node1.example.5.0", "node1.example.5.1"}},
        {JobOp::Hold, "", {"wqhold", "node1.example.5.0", "node1.example.5.1"}},
        {JobOp::Release, "", {"wqhold", "-r", "node1.example.5.0", "node1.example.5.1"}},
        {JobOp::Priority, "+5", {"wqprio", "+5", "node1.example.5.0", "node1.example.5.1"}},
        {JobOp::Priority, "50", {"wqprio", "-p", "50", "node1.example.5.0", "node1.example.5.1"}},
    };
    // The empty cluster name in these calls means that no -X may appear in any of the expected
    // vectors.
    for (const Case& c : cases) {
        CommandPlan p = jobCommand(c.op, c.value, sel, user("ann"), "");
        ASSERT_EQ(p.commands.size(), 1u);
        EXPECT_EQ(p.commands[0], c.want);
        EXPECT_TRUE(p.messages.empty());
    }
    // With a cluster, the -X pair comes ahead of the step identifiers, which stay last because the
    // command takes any number of them.
    CommandPlan x = jobCommand(JobOp::Cancel, "", sel, user("ann"), "c1");
    ASSERT_EQ(x.commands.size(), 1u);
    EXPECT_EQ(x.commands[0], (Argv{"wqcancel", "-X", "c1", "node1.example.5.0", "node1.example.5.1"}));
}

// The same text is used as priority value, host name and cluster name at once, so an argument that
// was split, joined or dropped would change the size of the vector or shift a neighbour out of its
// place.
TEST(MonitorCommands, HostileValuesStaySingleArguments) {
    for (const std::string& v : kHostile) {
        JobRow r = job(v, 7, 0, "ann");
        const std::string clusterName = v.empty() ? "c1" : v;  // empty names no cluster
        CommandPlan p = jobCommand(JobOp::Priority, v, {r}, user("ann"), clusterName);
        ASSERT_EQ(p.commands.size(), 1u) << v;
        const Argv& a = p.commands[0];
        // wqprio, the value (after -p unless it starts with a sign), -X,
        // the cluster, the step: the hostile text never splits or joins.
        const bool relative = !v.empty() && (v[0] == '+' || v[0] == '-');
        // The index of -X. For "-h" the value counts as signed, giving wqprio, -h, -X, -h, -h.7.0:
        // base 2 and five arguments. For "a b" there is a -p in front of the value, so base is 3
        // and there are six.
        const size_t base = relative ? 2 : 3;
        ASSERT_EQ(a.size(), base + 3) << v;
        EXPECT_EQ(a[base - 1], v);
        EXPECT_EQ(a[base], "-X");
        EXPECT_EQ(a[base + 1], clusterName);
        EXPECT_EQ(a[base + 2], v + ".7.0");

        // The list also holds the empty word, and it must still come out as an argument here:
        // dropping it would make drain the value of -h.
        CommandPlan m = machineCommand(MachineOp::Drain, {v}, user("root", true));
        ASSERT_EQ(m.commands.size(), 1u);
        EXPECT_EQ(m.commands[0], (Argv{"wqctl", "-h", v, "drain"}));
        CommandPlan d = machineDetails({v}, "");
        EXPECT_EQ(d.commands[0], (Argv{"wqstatus", "-l", v}));
    }
}

// The arguments go to a real printf, whose brackets show where the argument began and ended. The
// empty word has to come back as [] and the word with a line break inside a single pair.
TEST(MonitorCommands, RunnerPassesHostileArgumentsUnchanged) {
    for (const std::string& v : kHostile) {
        // Starts at -1, which Linux does not decode as a normal exit, so the check after the call
        // passes only if the call stored a status.
        int status = -1;
        const std::string out = runAndCollect({"printf", "[%s]", v}, &status);
        EXPECT_EQ(out, "[" + v + "]");
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    // A program that cannot be executed is reported in two ways: the collected output names its
    // path, and the exit status is 127, the value shells use for a command not found. The status
    // starts at 0 here so that an untouched variable fails the check.
    int status = 0;
    const std::string out = runAndCollect({"/nonexistent/wqcancel", "x"}, &status);
    EXPECT_NE(out.find("/nonexistent/wqcancel"), std::string::npos);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 127);
}

// Reads a descriptor to its end.
std::string drain(int fd) {
    std::string all;
    char buf[4096];
    // Zero from read is the end of the pipe and stops the loop. An interrupted read is tried
    // again, and another error ends the loop with what has arrived so far. The end comes only when
    // the last writer has closed its side, so this blocks as long as the child, or a process it
    // started, still holds the pipe.
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) != 0;) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        all.append(buf, static_cast<size_t>(n));
    }
    // The descriptor is closed here, so a caller may drain each pipe once and must not use or
    // close the descriptor afterwards.
    close(fd);
    return all;
}

// The monitor's commands go through /bin/sh; every word quoted by
// shellLine reaches the command unchanged, whatever it holds.
TEST(CommandRunner, TheShellPassesEveryQuotedWordUnchanged) {
    std::vector<std::string> words = kHostile;
    // These add words the shell would expand or interpret if they were bare: a home directory, a
    // variable, a pattern, a backslash. The percent sign in 50% is harmless to printf because the
    // word is an argument and not the format. A few words repeat ones in the shared list, which
    // only runs them twice.
    words.insert(words.end(), {"", "it's", "a b", "~root", "$HOME", "*", "-x", "50%", "a=b", "\\"});
    for (const std::string& v : words) {
        std::vector<Message> failures;
        ShellChild c = spawnShell(shellLine({"printf", "[%s]", v}), &failures);
        ASSERT_GT(c.pid, 0);
        EXPECT_TRUE(failures.empty());
        // Output is read to its end before the error pipe is touched. That works because these
        // children write little; a child that filled the error pipe first would block, and this
        // read would then wait for it.
        EXPECT_EQ(drain(c.out), "[" + v + "]") << v;
        EXPECT_EQ(drain(c.err), "");
        const int st = reapChild(c.pid);
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    }
    // Words without special characters stay bare. The second argument is appended without quotes,
    // since the shell has to read it as a redirection; it must therefore be fixed text and not a
    // value from a user or a peer.
    EXPECT_EQ(shellLine({"wqq", "-s", "h.1.0"}, "2>/dev/null"), "wqq -s h.1.0 2>/dev/null");
    EXPECT_EQ(shellWord("a b"), "'a b'");
    // Nothing can be escaped inside single quotes, so the word is closed, a quote with a backslash
    // follows, and the quotes open again: it's becomes 'it'\''s'.
    EXPECT_EQ(shellWord("it's"), "'it'\\''s'");
}

// Standard output and standard error come on pipes of their own, and the
// child holds no descriptor of the monitor's beyond them.
TEST(CommandRunner, OutputAndErrorsComeApartAndNoOtherDescriptorIsInherited) {
    // Without close-on-exec this descriptor would pass into the child unless spawnShell sees to
    // it, so a leak shows as this number in the listing of /proc/self/fd.
    const int kept = open("/dev/null", O_RDONLY);  // not close-on-exec
    // Descriptors 0 to 2 must be open already in the test process. Otherwise open would return one
    // of them, which the child has for good reasons, and the check on the listing would mean
    // nothing.
    ASSERT_GE(kept, 3);
    std::vector<Message> failures;
    ShellChild c = spawnShell("echo out; echo err >&2; ls /proc/self/fd", &failures);
    ASSERT_GT(c.pid, 0);
    const std::string out = drain(c.out);
    EXPECT_EQ(drain(c.err), "err\n");
    // The first line is the word written by echo. The listing starts behind its line end, and each
    // name in it is one descriptor number.
    std::istringstream fds(out.substr(out.find('\n') + 1));
    std::set<std::string> open_;
    for (std::string f; fds >> f;) open_.insert(f);
    EXPECT_EQ(out.substr(0, 4), "out\n");
    // 0, 1, 2, and the one ls opened itself to read the directory.
    EXPECT_EQ(open_.count(std::to_string(kept)), 0u) << out;
    EXPECT_LE(open_.size(), 4u) << out;
    reapChild(c.pid);
    close(kept);
}

// The shell itself starts, so the process id is valid. That the command could not run is seen only
// later: nothing on the output pipe, the shell's own complaint on the error pipe, and status 127.
// A caller that looked at the process id alone would take this for success.
TEST(CommandRunner, ACommandThatCannotRunSaysSoOnItsErrorPipe) {
    std::vector<Message> failures;
    ShellChild c = spawnShell(shellLine({"/nonexistent/wqcancel", "x"}), &failures);
    ASSERT_GT(c.pid, 0);
    EXPECT_EQ(drain(c.out), "");
    EXPECT_NE(drain(c.err).find("/nonexistent/wqcancel"), std::string::npos);
    const int st = reapChild(c.pid);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 127);
}

// Move: one command per selected row, without the cluster option, for
// administrators only; the target list leaves out this cluster.
TEST(MonitorCommands, MoveRunsOncePerSelectedRow) {
    // Both rows are steps of job 5, and the command names the job without a step. The two commands
    // are therefore equal, host1.5 each time: rows are not merged by job.
    const std::vector<JobRow> sel = {job("host1", 5, 0, "ann"), job("host1", 5, 1, "ann")};
    CommandPlan p = moveCommand("c2", sel, user("root", true));
    ASSERT_EQ(p.commands.size(), 2u);
    for (const Argv& a : p.commands) EXPECT_EQ(a, (Argv{"wqmovejob", "-C", "c2", "-j", "host1.5"}));
    EXPECT_EQ(shellLine(p.commands[0]), "wqmovejob -C c2 -j host1.5");
    // Owning the steps does not help here. The user owns both rows and still gets no command, only
    // messages, the first of which says that administrator rights are missing.
    CommandPlan refused = moveCommand("c2", sel, user("ann"));
    EXPECT_TRUE(refused.commands.empty());
    ASSERT_EQ(refused.messages.size(), 2u);
    EXPECT_EQ(refused.messages[0].rfind("7846-080 You are not a Waveqor Administrator.", 0), 0u);
    // The own cluster is recognised whatever its case: C2 is left out for "c2". The others keep
    // their order.
    EXPECT_EQ(moveTargets({"c1", "C2", "c3"}, "c2"), (std::vector<std::string>{"c1", "c3"}));
}

// The redirection is kept in a field of the plan and not among the arguments, because shellLine
// would quote it there and hand it to wqq as a word. The host option goes in front of -s, which is
// followed by the steps.
TEST(MonitorCommands, StatusReportWithAHostDropsItsErrors) {
    const std::vector<JobRow> sel = {job("h", 1, 0, "ann")};
    CommandPlan p = jobStatusReport(sel, "node2");
    ASSERT_EQ(p.commands.size(), 1u);
    EXPECT_EQ(shellLine(p.commands[0], p.redirect), "wqq -h node2 -s h.1.0 2>/dev/null");
    CommandPlan q = jobStatusReport(sel);
    EXPECT_EQ(shellLine(q.commands[0], q.redirect), "wqq -s h.1.0 2>/dev/null");
}

// A full administrator passes the class-or-group-administrator check too.
TEST(MonitorCommands, AnAdministratorPassesEveryKind) {
    // One list is passed to all four checks, so its being empty at the end shows that none of them
    // added a message.
    std::vector<std::string> messages;
    for (Access k : {Access::Owner, Access::Admin, Access::OwnerOrAdmin, Access::ClassOrGroupAdmin})
        EXPECT_TRUE(mayAct(user("root", true), job("h", 1, 0, "ann"), k, messages));
    EXPECT_TRUE(messages.empty());
}

// A refused row is left out and the rest still go in one command. Of jobs 1, 2 and 3 the second
// belongs to someone else, so the command names 1 and 3 and two messages come with it: 7846-052
// first, then 7846-081.
TEST(MonitorCommands, AccessChecksLeaveOutOthersJobs) {
    const std::vector<JobRow> sel = {job("h", 1, 0, "ann"), job("h", 2, 0, "bob"), job("h", 3, 0, "ann")};
    CommandPlan p = jobCommand(JobOp::Cancel, "", sel, user("ann"), "");
    ASSERT_EQ(p.commands.size(), 1u);
    EXPECT_EQ(p.commands[0], (Argv{"wqcancel", "h.1.0", "h.3.0"}));
    ASSERT_EQ(p.messages.size(), 2u);
    EXPECT_NE(p.messages[0].find("7846-052"), std::string::npos);
    EXPECT_NE(p.messages[1].find("7846-081"), std::string::npos);

    // When no row is left there must be no command at all, since one without a step would be run
    // with nothing to act on. The last message then is 7846-083.
    CommandPlan none = jobCommand(JobOp::Cancel, "", {sel[1]}, user("ann"), "");
    EXPECT_TRUE(none.commands.empty());
    EXPECT_NE(none.messages.back().find("7846-083"), std::string::npos);

    // A class administrator may cancel in the class; an administrator may
    // act on anyone's job; a system hold is for administrators only.
    UserRights classAdmin = user("cat");
    // The helper puts each row into class small, so this one entry is what lets the user cancel a
    // job that belongs to someone else, without being a full administrator.
    classAdmin.adminClasses = {"small"};
    EXPECT_EQ(jobCommand(JobOp::Cancel, "", {sel[1]}, classAdmin, "").commands.size(), 1u);
    EXPECT_EQ(jobCommand(JobOp::Hold, "", {sel[1]}, user("root", true), "").commands.size(), 1u);
    CommandPlan sys = jobCommand(JobOp::SystemHold, "", {sel[0]}, user("ann"), "");
    EXPECT_TRUE(sys.commands.empty());
    EXPECT_NE(sys.messages[0].find("7846-080"), std::string::npos);

    // Rights on machines are checked once for the call and not for each machine: two machines give
    // one message.
    CommandPlan m = machineCommand(MachineOp::Resume, {"n1", "n2"}, user("ann"));
    EXPECT_TRUE(m.commands.empty());
    ASSERT_EQ(m.messages.size(), 1u);
    EXPECT_NE(m.messages[0].find("7846-059"), std::string::npos);
}

// The cluster changes the form as well as adding -X: with it the machines follow -h, and without
// it they come directly after -l.
TEST(MonitorCommands, MachineDetailsNameTheClusterOnlyWhenSet) {
    EXPECT_EQ(machineDetails({"node1"}, "c1").commands[0], (Argv{"wqstatus", "-l", "-X", "c1", "-h", "node1"}));
    EXPECT_EQ(machineDetails({"node1"}, "").commands[0], (Argv{"wqstatus", "-l", "node1"}));
    EXPECT_EQ(displayLine({"wqq", "-l", "a b", "it's"}), "wqq -l 'a b' 'it'\\''s'");
}

// Hold flags outrank the state number: state 0 reads I, but H, S or HS once flags are set. State
// 17 without flags reads H, yet with 0x08 alone it reads S. For state 3 the checkpoint flag gives
// CK and the suspended flag SU in place of R. Numbers without a text, such as 99 and -1, give a
// question mark, so the cell is never left empty for them.
TEST(MonitorText, StateTexts) {
    struct Case {
        int state, hold;
        bool ckpt;
        const char* want;
        bool suspended = false;
    } cases[] = {
        {0, 0, false, "I"},  {0, kUserHold, false, "H"}, {0, kSystemHold, false, "S"}, {0, 0x18, false, "HS"},
        {17, 0, false, "H"}, {17, 0x18, false, "HS"},    {17, 0x08, false, "S"},       {3, 0, false, "R"},
        {3, 0, true, "CK"},  {4, 0, false, "CP"},        {12, 0, false, "CA"},         {22, 0, false, "MP"},
        {99, 0, false, "?"}, {-1, 0, false, "?"},        {3, 0, false, "SU", true},
    };
    for (const Case& c : cases) {
        JobRow r;
        r.state = c.state;
        r.holdFlags = c.hold;
        r.checkpointing = c.ckpt;
        r.suspended = c.suspended;
        EXPECT_EQ(jobStateText(r), c.want) << c.state << " " << c.hold;
    }
    EXPECT_EQ(machineStateText("draining"), "Drning");
    EXPECT_EQ(machineStateText("Running"), "Run");
    // The backslashes keep the question marks from forming a trigraph: two of them before a
    // closing parenthesis would be read as a bracket by a compiler that still honours trigraphs.
    EXPECT_EQ(machineStateText("whatever"), "(\?\?\?)");
    EXPECT_EQ(machineStateText(""), "(\?\?\?)");
}

TEST(MonitorText, IdentifierCellShortensHostThenCuts) {
    // With its number, this identifier is 17 + 5 = 22 characters long, so it fits in 24 columns
    // uncut and gets two blanks behind it.
    JobRow r = job("node1.example.com", 12, 0, "ann");
    r.stepName = "0";
    EXPECT_EQ(jobIdCell(r, 24), "node1.example.com.12.0  ");
    r.scheddHost = "averyveryverylonghostname.example.com";
    r.stepName = "stepnamelong";
    // Host part first (still too long), then both cut with a mark.
    const std::string cell = jobIdCell(r, 24);
    EXPECT_EQ(cell.size(), 24u);
    // The cut cell adds up to the width: 17 letters of the host and a mark, a dot, then four
    // letters of the step name and a mark, which makes 18 + 1 + 5 = 24.
    EXPECT_EQ(cell, "averyveryverylong-.step-");
    r.scheddHost = "n1";
    r.stepName = "0";
    EXPECT_EQ(jobIdCell(r, 10).size(), 24u);  // at least 24 wide
}

// The lists are plain text, so a row lines up with its heading only if both are built from the
// same widths and come out equally long. With the default widths the identifier takes the first 24
// columns, and the heading of the owner starts behind it.
TEST(MonitorText, RowsAndHeadingsLineUp) {
    JobColumns c;
    JobRow r = job("node1", 3, 0, "ann", kStepRunning);
    r.firstMachine = "node1.example.com";
    r.priority = 50;
    const std::string row = jobRowText(r, c);
    const std::string head = jobHeading(c);
    EXPECT_EQ(row.size(), head.size());
    EXPECT_EQ(row.substr(0, 24), "node1.3.0               ");
    // The machine was given with its domain, and the row shows the short name padded with blanks.
    EXPECT_NE(row.find(" R  50  small        node1      "), std::string::npos) << row;
    EXPECT_EQ(head.substr(24, 11), " Owner     ");

    MachineColumns mc;
    MachineRow m;
    m.name = "node1";
    m.scheddState = "Avail";
    m.startdState = "Running";
    m.startdRunning = 1;
    m.loadAverage = 0.5;
    m.keyboardIdle = 123456;
    m.arch = "x86_64";
    m.opsys = "Linux";
    const std::string mrow = machineRowText(m, mc);
    EXPECT_EQ(mrow.size(), machineHeading(mc).size());
    EXPECT_NE(mrow.find(" Run   "), std::string::npos) << mrow;
    // The load is written with two decimals. The idle time of 123456 does not fit its four columns
    // and shows as 9999, because a longer number would push what follows it out of line.
    EXPECT_NE(mrow.find(" 0.50 9999"), std::string::npos) << mrow;
}

// Every column of the job list shown: each cell in its place, in the
// width of its heading, the blank cells blank.
TEST(MonitorText, EveryJobColumnLinesUpWithItsHeading) {
    JobColumns c;
    // Each definition holds a pointer to its width member in JobColumns, so the loop reaches each
    // column without naming it. A width of 0 means hidden; such a column is opened to 14, or to
    // the length of its label if that is longer, so no label is cut.
    for (const auto& d : jobColumnDefs())
        if (c.*(d.width) == 0) c.*(d.width) = std::max(14, static_cast<int>(strlen(d.label)));
    JobRow r = job("node1", 3, 0, "ann", kStepRunning);
    r.jobName = "runner";
    r.firstMachine = "node1";
    r.group = "staff";
    r.stepType = "Serial";
    r.hostCount = 1;
    r.account = "acct7";
    r.unixGroup = "users";
    r.imageSizeBytes = 4096;
    r.reservationId = "node1.7.r";
    r.dispatchTime = r.startTime = 1000000;
    const std::string head = jobHeading(c);
    const std::string row = jobRowText(r, c);
    EXPECT_EQ(row.size(), head.size()) << "\n" << head << "\n" << row;
    for (const auto& d : jobColumnDefs()) EXPECT_NE(head.find(d.label), std::string::npos) << d.label;
    // Where each heading starts, its cell starts.
    auto cellUnder = [&](const std::string& label) {
        // The slice runs from the blank before the label to the first character of the next
        // heading. For the last column there is no next heading; the search gives npos, the count
        // becomes huge, and substr stops at the end of the row. Under a right-justified heading
        // the slice starts just before the label, which is where a right-justified value ends.
        const size_t at = head.find(" " + label);
        return row.substr(at, head.find_first_not_of(' ', at + 1 + label.size()) - at);
    };
    EXPECT_NE(cellUnder("Job Name").find(" runner"), std::string::npos);
    EXPECT_NE(cellUnder("Type").find(" Serial"), std::string::npos);
    EXPECT_NE(cellUnder("Acct#").find(" acct7"), std::string::npos);
    EXPECT_NE(cellUnder("UnixGrp").find(" users"), std::string::npos);
    EXPECT_NE(row.find("           1 "), std::string::npos) << "#H right-justified";
    EXPECT_NE(row.find("        4096 "), std::string::npos) << "SZ right-justified";
    EXPECT_NE(row.find(" node1.7.r"), std::string::npos);
    // #H, #W, RC and SZ headings are right-justified.
    EXPECT_NE(head.find("            #H"), std::string::npos) << head;
    EXPECT_NE(head.find("            RC"), std::string::npos) << head;
    // Not yet completed: no completion date, no return code, no windows.
    EXPECT_EQ(cellUnder("RC").find_first_not_of(' '), std::string::npos) << row;
    EXPECT_EQ(cellUnder("Completed").find_first_not_of(' '), std::string::npos) << row;
    EXPECT_EQ(cellUnder("#W").find_first_not_of(' '), std::string::npos) << row;
    r.completionTime = 2000000;
    r.completionCode = 0;
    // Once a completion time is set, a return code of 0 is printed as a digit. A blank cell thus
    // means that the step has not ended, and not that it ended well.
    EXPECT_NE(jobRowText(r, c).find("             0"), std::string::npos);
    // A checkpointing step shows CK.
    r.checkpointing = true;
    EXPECT_EQ(jobStateText(r), "CK");
    // A label longer than its width is kept and said.
    c.owner = 3;
    const std::vector<std::string> notes = labelWidthNotes("xwaveq", c, MachineColumns());
    // The note is about the label alone and names both the width and the setting that caused it.
    // The loop above gave hidden columns room for their labels, and the owner column was narrowed
    // here on purpose.
    ASSERT_FALSE(notes.empty());
    EXPECT_EQ(notes[0], "xwaveq: The length of label Owner is shortened to 3 (job_owner_len).\n");
}

TEST(MonitorText, EveryMachineColumnLinesUpWithItsHeading) {
    MachineColumns c;
    // As in the job list, each column is reached through its member pointer and hidden ones are
    // opened, here to 13 or the length of the label.
    for (const auto& d : machineColumnDefs())
        if (c.*(d.width) == 0) c.*(d.width) = std::max(13, static_cast<int>(strlen(d.label)));
    MachineRow m;
    m.name = "node1";
    m.cpus = 4;
    m.scheddState = "Avail";
    m.startdState = "Idle";
    m.maxValue = 8;
    // More than 32 bits can hold; the row has to show all twelve digits.
    m.freeDisk = 123456789012LL;
    m.memory = 2048;
    m.swap = 1024;
    m.customMetric = 7;
    m.localCluster = "alpha";
    const std::string head = machineHeading(c);
    const std::string row = machineRowText(m, c);
    EXPECT_EQ(row.size(), head.size()) << "\n" << head << "\n" << row;
    for (const auto& d : machineColumnDefs()) EXPECT_NE(head.find(d.label), std::string::npos) << d.label;
    EXPECT_NE(row.find(" 123456789012"), std::string::npos) << row;
    EXPECT_NE(row.find(" alpha"), std::string::npos) << row;
    // Act, LdAvg and Idle headings are left-justified; ScA right.
    EXPECT_NE(head.find(" Act "), std::string::npos) << head;
    EXPECT_NE(head.find(" LdAvg "), std::string::npos) << head;
    EXPECT_NE(head.find("           ScA"), std::string::npos) << head;
    // ScA and StA say whether the daemons are up; #W is blank.
    EXPECT_NE(row.find("             1"), std::string::npos) << row;
    // A number that is not known must leave a blank cell, so -1 may not appear anywhere in the
    // row.
    EXPECT_EQ(row.find("-1"), std::string::npos) << row;
}

// A configured machine that did not report shows as Down, among the down
// machines and in the whole list only.
TEST(MonitorQuery, MachinesThatDidNotReportAreMadeUpAsDown) {
    std::vector<MachineRow> rows(1);
    rows[0].name = "node1";
    rows[0].startdState = "Idle";
    // Names are compared without regard to case: NODE1 is the machine that already reported, so
    // only node2 is added. It goes behind the rows that were there, which stay as they are.
    addMadeUpMachines(rows, {"NODE1", "node2"});
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[1].name, "node2");
    EXPECT_EQ(rows[1].startdState, "Down");
    EXPECT_EQ(rows[1].scheddState, "Down");
    EXPECT_EQ(rows[1].arch, "(Unknown)");
    EXPECT_TRUE(machineSelected(rows[1], 1, ""));
    EXPECT_TRUE(machineSelected(rows[1], 8, ""));
    // Code 0 takes a draining machine, as a later test shows, but not one that is down. A made-up
    // row therefore does not appear there, although code 8 lists it.
    EXPECT_FALSE(machineSelected(rows[1], 0, ""));
    EXPECT_FALSE(machineSelected(rows[1], 7, ""));
}

// Two idle steps: a favoured one first, then the larger dispatch order.
TEST(MonitorText, DispatchOrderPutsFavouredThenLargerOrderFirst) {
    std::vector<JobRow> rows = {job("h", 1, 0, "a", 0), job("h", 2, 0, "a", 0), job("h", 3, 0, "a", 0),
                                job("h", 4, 0, "a", kStepRunning)};
    rows[0].dispatchOrder = 5;
    rows[1].dispatchOrder = 9;
    rows[2].dispatchOrder = 1;
    // Job 3 has the smallest dispatch order, 1, and would come last among the idle steps. The flag
    // alone lifts it above the orders 9 and 5. The running job 4 stays ahead of them all, although
    // no order was set for it, which gives 4, 3, 2, 1.
    rows[2].holdFlags = kFavoured;
    sortJobs(rows, kSortDispatch, kSortNone);
    EXPECT_EQ(rows[0].job, 4);
    EXPECT_EQ(rows[1].job, 3);
    EXPECT_EQ(rows[2].job, 2);
    EXPECT_EQ(rows[3].job, 1);
}

TEST(MonitorText, SortKeysAndOrders) {
    // Two words can name the same key: state and startd both give 8. The case of the word does not
    // matter, and an unknown word gives -1, which a caller must check before using it as a key.
    EXPECT_EQ(sortKeyFromWord("state"), 8);
    EXPECT_EQ(sortKeyFromWord("startd"), 8);
    EXPECT_EQ(sortKeyFromWord("DISPATCH"), 18);
    EXPECT_EQ(sortKeyFromWord("bogus"), -1);
    EXPECT_EQ(filterFromWord("all_jobs"), 9);
    EXPECT_EQ(filterFromWord("all_by_group"), 12);

    std::vector<JobRow> rows = {job("h", 1, 0, "zed", 0), job("h", 2, 0, "ann", 3), job("h", 3, 0, "ann", 17)};
    rows[0].priority = 10;
    rows[1].priority = 70;
    rows[2].priority = 30;
    // The secondary key decides only among equal owners, and priority sorts upwards: jobs 2 and 3
    // share an owner, so 30 comes before 70, and the last owner follows.
    sortJobs(rows, kSortName, kSortPriority);
    EXPECT_EQ(rows[0].job, 3);
    EXPECT_EQ(rows[1].job, 2);
    EXPECT_EQ(rows[2].job, 1);
    sortJobs(rows, kSortDispatch, kSortNone);  // running first, held last
    EXPECT_EQ(rows[0].job, 2);
    EXPECT_EQ(rows[2].job, 3);
    // The rows still stand as the dispatch sort left them, so job 2 in front shows that a key
    // without meaning for jobs moves nothing.
    sortJobs(rows, kSortArch, kSortNone);  // no job order: unchanged
    EXPECT_EQ(rows[0].job, 2);

    std::vector<MachineRow> ms(3);
    ms[0].name = "Beta";
    ms[1].name = "alpha";
    ms[2].name = "gamma";
    ms[0].loadAverage = 2;
    ms[1].loadAverage = 3;
    ms[2].loadAverage = 1;
    // The case of names is ignored. A plain byte comparison would put Beta before alpha, since
    // capitals come first in ASCII.
    sortMachines(ms, kSortName, kSortNone);
    EXPECT_EQ(ms[0].name, "alpha");
    EXPECT_EQ(ms[1].name, "Beta");
    sortMachines(ms, kSortLdavg, kSortNone);
    EXPECT_EQ(ms[0].name, "gamma");
}

// 200 characters at a limit of 80 arrive as 80, 80 and 40, and then comes the short line, four in
// all. The line end at the very end of the text does not start a fifth, empty line.
TEST(CommandRunner, LongLinesArriveAsSeveral) {
    const std::string line(200, 'x');
    const auto lines = splitLines(line + "\nshort\n", 80);
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0].size(), 80u);
    EXPECT_EQ(lines[2].size(), 40u);
    EXPECT_EQ(lines[3], "short");
}

TEST(MonitorText, JobAndMachineSelections) {
    JobRow run = job("node1.example", 1, 0, "ann", kStepRunning);
    run.group = "chem";
    JobRow idle = job("node2.example", 2, 0, "bob", kStepIdle);
    idle.group = "phys";
    JobRow pending = job("node2.example", 3, 0, "ann", 1);  // placed, not yet running
    // Each row of the table gives a selection code, its text and the expected answer for the three
    // steps. Text in parentheses is a regular expression, other text a list of whole names. The
    // pending step counts with the idle ones, and its group is not set, so a selection by group
    // passes it over.
    struct Case {
        int code;
        std::string text;
        bool run, idle, pending;
    } cases[] = {
        {kAllJobs, "", true, true, true},
        {kAllRunning, "", true, false, false},
        {kAllIdle, "", false, true, true},
        {kAllByUser, "ann", true, false, true},
        {kAllByUser, "carl ann", true, false, true},
        {kAllByUser, "an", false, false, false},  // names are whole words
        {kRunningByUser, "ann", true, false, false},
        {kIdleByUser, "ann bob", false, true, true},
        {kAllByHost, "(^node2)", false, true, true},
        {kRunningByHost, "(example$)", true, false, false},
        {kAllByGroup, "phys", false, true, false},
        {kAllByUser, "([unclosed)", false, false, false},  // a bad pattern matches nothing
    };
    for (const Case& c : cases) {
        EXPECT_EQ(jobSelected(run, c.code, c.text), c.run) << c.code << " " << c.text;
        EXPECT_EQ(jobSelected(idle, c.code, c.text), c.idle) << c.code << " " << c.text;
        EXPECT_EQ(jobSelected(pending, c.code, c.text), c.pending) << c.code << " " << c.text;
    }

    MachineRow m;
    m.startdState = "Draining";
    m.opsys = "Linux";
    m.arch = "x86_64";
    // A draining machine belongs to several selections at once: codes 0, 2, 5 and 6 take it, codes
    // 1 and 7 do not. Codes 9 and 10 ignore the state and compare the text with the operating
    // system and the architecture.
    EXPECT_TRUE(machineSelected(m, 5, ""));
    EXPECT_TRUE(machineSelected(m, 6, ""));
    EXPECT_FALSE(machineSelected(m, 7, ""));
    EXPECT_FALSE(machineSelected(m, 1, ""));
    EXPECT_TRUE(machineSelected(m, 2, ""));
    EXPECT_TRUE(machineSelected(m, 9, "Linux"));
    EXPECT_FALSE(machineSelected(m, 10, "ppc64"));
    EXPECT_TRUE(machineSelected(m, 0, ""));
}

TEST(MonitorRights, ClassAndGroupAdministratorsFromTheStanzas) {
    // The first text is the configuration and the second the administration file, both held in
    // memory. Parse problems go to the error list, and a null snapshot would make the later calls
    // meaningless, which is why it is asserted first.
    ConfigErrors errors;
    auto config = ConfigSnapshot::fromText("ADMIN_FILE = adm\n",
                                           "small: type = class\n admin = ann carl\n"
                                           "big: type = class\n admin = bob\n"
                                           "chem: type = group\n admin = ann\n"
                                           "phys: type = group\n",
                                           ReadOptions{}, errors);
    ASSERT_NE(config, nullptr);
    UserRights ann = user("ann");
    // The names of class and group stanzas are added to the rights when their admin list holds the
    // login. The group without such a list gives nobody a right, and a login named nowhere is left
    // with two empty lists.
    addStanzaRights(ann, *config);
    EXPECT_EQ(ann.adminClasses, (std::vector<std::string>{"small"}));
    EXPECT_EQ(ann.adminGroups, (std::vector<std::string>{"chem"}));
    UserRights dora = user("dora");
    addStanzaRights(dora, *config);
    EXPECT_TRUE(dora.adminClasses.empty());
    EXPECT_TRUE(dora.adminGroups.empty());

    // A class administrator cancels another user's job in her class, not
    // in another class.
    JobRow inSmall = job("h", 1, 0, "bob");
    JobRow inBig = job("h", 2, 0, "bob");
    inBig.jobClass = "big";
    // Both jobs belong to another user. The first has class small from the helper and is allowed
    // through the stanza; the second was moved to class big, whose administrator is someone else,
    // so it is left out.
    CommandPlan p = jobCommand(JobOp::Cancel, "", {inSmall, inBig}, ann, "");
    ASSERT_EQ(p.commands.size(), 1u);
    EXPECT_EQ(p.commands[0], (Argv{"wqcancel", "h.1.0"}));
}

// Without an administration file, or without a central manager in it, the
// monitor does not start, and says which.
TEST(MonitorConfig, NoAdministrationFileOrCentralManagerStopsTheMonitor) {
    // All three texts parse, so the snapshot exists each time: whether the monitor can start is a
    // separate question that configProblem answers with a message or with an empty string. The
    // first text lacks both the file setting and a central manager, and the message about the file
    // is the one given.
    ConfigErrors errors;
    auto none =
        ConfigSnapshot::fromText("SCHEDULER_TYPE = BACKFILL\n", "node1: type = machine\n", ReadOptions{}, errors);
    ASSERT_NE(none, nullptr);
    EXPECT_EQ(configProblem(*none), "7846-039 No ADMIN_FILE specified in Waveq_config.  Cannot start xwaveq.\n");
    auto noCm = ConfigSnapshot::fromText("ADMIN_FILE = adm\n", "node1: type = machine\n", ReadOptions{}, errors);
    ASSERT_NE(noCm, nullptr);
    EXPECT_EQ(configProblem(*noCm), "7846-041 Can not get configuration information.  xwaveq cannot continue\n");
    auto good = ConfigSnapshot::fromText("ADMIN_FILE = adm\n", "node1: type = machine\n central_manager = true\n",
                                         ReadOptions{}, errors);
    ASSERT_NE(good, nullptr);
    EXPECT_EQ(configProblem(*good), "");
}

TEST(MonitorRights, DefaultGroupFromTheUserStanza) {
    ConfigErrors errors;
    auto config = ConfigSnapshot::fromText("ADMIN_FILE = adm\n",
                                           "default: type = user\n default_group = general\n"
                                           "ann: type = user\n default_group = chem\n"
                                           "bob: type = user\n default_group = UNIX_GROUP\n"
                                           "carl: type = user\n default_group = unix_group\n"
                                           "chem: type = group\n general: type = group\n",
                                           ReadOptions{}, errors);
    ASSERT_NE(config, nullptr);
    std::vector<std::string> asked;
    // The lookup of the system group is passed in as a function, so the test fixes the answers and
    // records who was asked. Only one login gets a group; for others the answer is empty.
    auto unix = [&](const std::string& login) {
        asked.push_back(login);
        return login == "bob" ? std::string("staff") : std::string();
    };
    EXPECT_EQ(defaultGroup(*config, "ann", unix), "chem");
    // A login without a stanza takes the group of the default stanza. A stanza that says
    // unix_group, in either case, hands the question to the lookup, and its answer is final: when
    // it is empty the result is empty and does not fall back to "general".
    EXPECT_EQ(defaultGroup(*config, "dora", unix), "general");
    EXPECT_EQ(defaultGroup(*config, "bob", unix), "staff");
    EXPECT_EQ(defaultGroup(*config, "carl", unix), "");
    // The lookup ran once for each of the two users whose stanza asks for it and not for the
    // others, so no needless search of the system's accounts is made.
    EXPECT_EQ(asked, (std::vector<std::string>{"bob", "carl"}));
    // This asks the real accounts of the machine, and expects a system such as Linux where the
    // primary group of root has the same name.
    EXPECT_EQ(primaryGroupOf("root"), "root");
    EXPECT_EQ(primaryGroupOf("no such user; $(id)"), "");
}

TEST(CommandRunner, AChildThatClosedItsOutputIsNotWaitedFor) {
    std::string error;
    // An exec with redirections alone changes the shell's own output and error, which closes its
    // last hold on the pipe while the shell goes on sleeping for two seconds. End of output and
    // end of the process thus fall apart, and a caller may not take the one for the other.
    Child c = spawnCommand({"sh", "-c", "exec >/dev/null 2>&1; sleep 2"}, &error);
    ASSERT_GT(c.pid, 0) << error;
    char b;
    EXPECT_EQ(read(c.out, &b, 1), 0);  // the output is closed at once
    close(c.out);
    EXPECT_FALSE(reapIfEnded(c.pid));  // still running: no wait
    // Now the wait is wanted: reapChild blocks for the rest of the sleep and collects the status.
    EXPECT_NE(reapChild(c.pid), -1);
    // The process was collected by the line before, so there is no child left to find. That must
    // count as ended, or a caller polling this function would go on for ever.
    EXPECT_TRUE(reapIfEnded(c.pid));  // gone
}

TEST(MonitorText, ShowSortTexts) {
    EXPECT_EQ(jobSortTexts(kSortName, kSortNone),
              (std::vector<std::string>{"Job Sort - Primary:  job owner\n", "Job Sort - Secondary:  no sort\n"}));
    EXPECT_EQ(jobSortTexts(kSortNone, kSortDispatch),
              (std::vector<std::string>{"Job Sort - no sort\n", "Job Sort - Secondary:  dispatch order\n"}));
    // A key that has no job order is shown with its number, so an odd setting can be recognised,
    // and -1, no key at all, reads none.
    EXPECT_EQ(jobSortTexts(kSortArch, -1),
              (std::vector<std::string>{"Job Sort - Primary:  unknown 11\n", "Job Sort - Secondary:  none\n"}));
}

TEST(MonitorText, WidthsBelowTheirMinimumsAreRaised) {
    JobColumns j;
    MachineColumns m;
    EXPECT_TRUE(enforceMinimumWidths("xwaveq", j, m).empty());  // the defaults are valid
    // Zero hides some columns but not the identifier, which is raised from 0 to 24. The submit
    // column at 5 is too narrow and becomes 11, while at 0 it is taken as hidden and left alone,
    // as the second call shows. The widths are changed in place and one message is returned for
    // each change.
    j.id = 0;
    j.submitted = 5;
    m.name = 3;
    const std::vector<std::string> said = enforceMinimumWidths("xwaveq", j, m);
    EXPECT_EQ(j.id, 24);
    EXPECT_EQ(j.submitted, 11);
    EXPECT_EQ(m.name, 8);
    ASSERT_EQ(said.size(), 3u);
    EXPECT_EQ(said[0], "xwaveq: 7846-038 value of jobid_len is not valid, resetting from 0 to 24.\n");
    j.submitted = 0;  // hidden: no minimum
    EXPECT_TRUE(enforceMinimumWidths("xwaveq", j, m).empty());
    EXPECT_EQ(j.submitted, 0);
    // A hidden column stays out of the heading and the row.
    j.owner = 0;
    JobRow r = job("h", 1, 0, "ann");
    EXPECT_EQ(jobRowText(r, j).find("ann"), std::string::npos);
    EXPECT_EQ(jobHeading(j).find("Owner"), std::string::npos);
}

// Empty fields leave no trace in the command: with nothing filled in it is the bare program name.
// The order of the options is fixed by the builder and not by the order in which the fields were
// set.
TEST(MonitorAccounting, ReportFieldsBecomeSummaryArguments) {
    ReportFields none;
    EXPECT_EQ(reportCommand(none).argv, Argv{"wqsummary"});
    EXPECT_EQ(reportCommand(none).outputFile, "");
    ReportFields f;
    f.format = 1;
    f.start = "01/01/2005";
    f.startTo = "01/31/2005";
    f.user = "alice";
    f.section = "week";
    // The input field is a list split at blanks, so leading and double blanks produce no empty
    // arguments. The output path is one value and keeps its blank; it is returned beside the
    // arguments and not among them, which leaves writing the file to the caller.
    f.input = " /var/h1  /var/h2 ";
    f.output = "/tmp/report out";
    ReportCommand c = reportCommand(f);
    EXPECT_EQ(c.argv, (Argv{"wqsummary", "-l", "-s", "01/01/2005", "to", "01/31/2005", "-u", "alice", "-d", "week",
                            "/var/h1", "/var/h2"}));
    EXPECT_EQ(c.outputFile, "/tmp/report out");
    f.format = 2;
    // The word "to" appears only when a range has an upper end. Without it the start date stands
    // alone, while the end date, which now has one, reads -e first to second.
    f.startTo.clear();
    f.end = "02/01/2005";
    f.endTo = "02/02/2005";
    EXPECT_EQ(reportCommand(f).argv, (Argv{"wqsummary", "-l", "-x", "-s", "01/01/2005", "-e", "02/01/2005", "to",
                                           "02/02/2005", "-u", "alice", "-d", "week", "/var/h1", "/var/h2"}));
    // Whatever a field holds stays the one value of its option.
    for (const std::string& v : kHostile) {
        if (v.empty()) continue;
        ReportFields h;
        h.user = h.jobClass = h.group = h.unixGroup = h.host = h.job = h.type = v;
        const Argv a = reportCommand(h).argv;
        // Seven fields give seven pairs of option and value behind the program name, 1 + 14 = 15.
        // The values therefore sit at the even places 2 to 14, which the loop walks through.
        ASSERT_EQ(a.size(), 15u) << v;
        for (size_t i = 2; i < a.size(); i += 2) EXPECT_EQ(a[i], v);
    }
}

// Menu choices must match a whole entry, and the empty string is none of them. The two sizes pin
// the length of the menus, so an entry added to either list has to be added here too.
TEST(MonitorAccounting, ChoicesAndCollection) {
    EXPECT_TRUE(isChoice(reportSections(), "week"));
    EXPECT_FALSE(isChoice(reportSections(), "fortnight"));
    EXPECT_FALSE(isChoice(reportSections(), ""));
    EXPECT_TRUE(isChoice(reportTypes(), "throughput"));
    EXPECT_EQ(reportSections().size(), 11u);
    EXPECT_EQ(reportTypes().size(), 6u);
    // Each part appears only when there is something for it: -R on request, -h with one or more
    // machines, -d with a directory. With no machines there is no -h left without a value.
    EXPECT_EQ(collectCommand({"m1", "m2"}, "", false), (Argv{"wqacctmrg", "-h", "m1", "m2"}));
    EXPECT_EQ(collectCommand({"m1"}, "/a dir", false), (Argv{"wqacctmrg", "-h", "m1", "-d", "/a dir"}));
    EXPECT_EQ(collectCommand({}, "", true), (Argv{"wqacctmrg", "-R"}));
    EXPECT_EQ(collectCommand({"x; reboot"}, "$(id)", true),
              (Argv{"wqacctmrg", "-R", "-h", "x; reboot", "-d", "$(id)"}));
}

TEST(MonitorAdmin, ClassesOfTheSelectedMachines) {
    const std::vector<std::vector<RunClass>> m = {
        {{"small", false}, {"big", true}, {"small", false}},
        {{"big", false}, {"night", true}, {"small", false}},
    };
    // The second argument picks the entries whose flag is equal to it. Each class is listed once,
    // in the order first met over all machines. The class big has the flag on one machine and not
    // on the other, so it appears in both lists.
    EXPECT_EQ(classesFor(m, false), (std::vector<std::string>{"small", "big"}));
    EXPECT_EQ(classesFor(m, true), (std::vector<std::string>{"big", "night"}));
    EXPECT_TRUE(classesFor({}, false).empty());

    // Each machine gets a command of its own, and the entered classes are split at blanks and
    // repeated in each of them.
    CommandPlan p = classCommand(false, {"n1", "n2"}, " small  big ", user("root", true));
    ASSERT_EQ(p.commands.size(), 2u);
    EXPECT_EQ(p.commands[0], (Argv{"wqctl", "-h", "n1", "drain", "startd", "small", "big"}));
    EXPECT_EQ(p.commands[1], (Argv{"wqctl", "-h", "n2", "drain", "startd", "small", "big"}));
    p = classCommand(true, {"n1"}, "allclasses", user("root", true));
    EXPECT_EQ(p.commands.at(0), (Argv{"wqctl", "-h", "n1", "resume", "startd", "allclasses"}));
    // Entered words stay words: no shell reads them.
    p = classCommand(true, {"n 1;x"}, "a;b $(id)", user("root", true));
    EXPECT_EQ(p.commands.at(0), (Argv{"wqctl", "-h", "n 1;x", "resume", "startd", "a;b", "$(id)"}));
    p = classCommand(false, {"n1", "n2"}, "small", user("alice"));
    EXPECT_TRUE(p.commands.empty());
    ASSERT_EQ(p.messages.size(), 1u);
    EXPECT_EQ(p.messages[0].rfind("7846-059", 0), 0u);
    // In contrast to the drain and resume commands, the class entered for a capture is not split:
    // "a b" stays one argument, and even an empty entry keeps its place.
    for (const std::string& v : kHostile) {
        p = captureCommand({"n1"}, v, user("root", true));
        EXPECT_EQ(p.commands.at(0), (Argv{"wqctl", "-h", "n1", "capture", v}));
    }
}

TEST(MonitorAdmin, FindingTheCentralManager) {
    ClusterPlaces p;
    // Takes the place of the network probe: it answers yes for the hosts in the set and ignores
    // its second argument. The set is copied into the returned function, which is called after the
    // parameter of the outer one is gone.
    auto only = [](std::set<std::string> up) { return [up](const std::string& h, int) { return up.count(h) > 0; }; };
    EXPECT_EQ(findCentralManager(p, "", only({})),
              (std::vector<std::string>{"7846-077 Cannot find a central manager\n"}));
    p.centralManagers = {"cm1", "cm2"};
    struct Case {
        std::string connected;
        std::set<std::string> up;
        std::vector<std::string> said;
    };
    // The first configured manager is tried before the connected one counts: in the fourth case
    // cm1 answers and is named although the connection was to cm2. Only when cm1 is silent and the
    // connected host is the configured alternate do the two lines about the alternate appear. With
    // nobody connected and nobody answering, the message names where the manager is defined.
    const Case cases[] = {
        {"cm1", {"cm1", "cm2"}, {"Central manager is running on cm1.\n"}},
        {"cm2",
         {"cm2"},
         {"The Central Manager is defined on cm1, but is unusable\n",
          "Alternate Central Manager is serving from cm2\n"}},
        // Answering, but not a configured one: nothing to say.
        {"cmX", {"cmX"}, {}},
        {"cm2", {"cm1"}, {"Central manager is running on cm1.\n"}},
        {"", {}, {"XEMSG076 Central manager is defined on cm1. Cannot connect to Waveqor Central Manager.\n"}},
    };
    for (const Case& c : cases) EXPECT_EQ(findCentralManager(p, c.connected, only(c.up)), c.said) << c.connected;

    // Each question has its own answer for a list or name that is not filled in, so the user is
    // told something instead of seeing an empty pane.
    EXPECT_EQ(findScheddHosts(p), (std::vector<std::string>{"Cannot find any machines running a Schedd host.\n"}));
    p.scheddHosts = {"s1", "s2"};
    EXPECT_EQ(findScheddHosts(p),
              (std::vector<std::string>{"Waveqor Schedd hosts are defined on\n", "\ts1\n", "\ts2\n"}));
    EXPECT_EQ(findScheduler(p), (std::vector<std::string>{"Cannot determine which scheduler is in use.\n"}));
    p.scheduler = "BACKFILL";
    EXPECT_EQ(findScheduler(p), (std::vector<std::string>{"The BACKFILL scheduler is in use.\n"}));
    // A name that does not resolve gives -1 at once.
    EXPECT_EQ(connectTo("no-such-host.invalid", 9), -1);
    EXPECT_EQ(connectTo("", 9), -1);
}

TEST(MonitorText, MachineSortAndSelectionTexts) {
    EXPECT_EQ(machineSortTexts(kSortName, kSortNone),
              (std::vector<std::string>{"Machine Sort - Primary:  name \n", "Machine Sort - Secondary:  No sort \n"}));
    EXPECT_EQ(machineSortTexts(kSortNone, kSortLdavg),
              (std::vector<std::string>{"Machine Sort - not sort\n", "Machine Sort - Secondary:  load average \n"}));
    EXPECT_EQ(machineSortTexts(-1, -1),
              (std::vector<std::string>{"Machine Sort - Primary:  none \n", "Machine Sort - Secondary:  none \n"}));
    // A number without a text is reported differently by the two lines: the primary line shows the
    // bare number and the secondary puts "unknown" before it. The trailing blank before each line
    // end is part of the expected text as well.
    EXPECT_EQ(machineSortTexts(3, 4),
              (std::vector<std::string>{"Machine Sort - Primary:  3 \n", "Machine Sort - Secondary:  unknown 4 \n"}));
    EXPECT_EQ(machineSelectionText(8, "", ""), "All Machines are displayed\n");
    EXPECT_EQ(machineSelectionText(9, "Linux", ""), "Machines with the Linux operating system are displayed\n");
    EXPECT_EQ(machineSelectionText(10, "", "x86_64"), "Machines with x86_64 Architecture are displayed\n");
    EXPECT_EQ(machineSelectionText(5, "", ""), "All Drained Machines are displayed\n");
    // An unknown code gives an empty text, not a guess.
    EXPECT_EQ(machineSelectionText(42, "", ""), "");
}

TEST(MonitorUserCommands, IdentifiersReachTheSiteCommandAsParameters) {
    // The setting becomes a piece of the shell line: nothing for the default, a redirection for
    // "none" or a file name. The word window passes through unchanged, as it is no redirection but
    // a wish about where the output goes.
    EXPECT_EQ(userOutputValue(""), "");
    EXPECT_EQ(userOutputValue("stdout"), "");
    EXPECT_EQ(userOutputValue("window"), "window");
    EXPECT_EQ(userOutputValue("none"), ">/dev/null ");
    EXPECT_EQ(userOutputValue("/tmp/o"), "> /tmp/o ");
    UserCommand u = userCommand("echo", {"h.1.0", "h.2.0"}, "");
    EXPECT_FALSE(u.window);
    // With sh -c, the word after the script becomes $0 and the following ones $1 onwards. The
    // quoted "$@" expands to one word for each identifier, so the identifiers reach the command as
    // data and are never part of the script that the shell parses. Only the site's own command
    // text is.
    EXPECT_EQ(u.argv, (Argv{"/bin/sh", "-c", "echo \"$@\" 2>&1 ", "xwaveq", "h.1.0", "h.2.0"}));
    EXPECT_TRUE(userCommand("echo", {}, "WINDOW").window);
    EXPECT_EQ(userCommand("date", {}, "").argv, (Argv{"/bin/sh", "-c", "date 2>&1 ", "xwaveq"}));
    // Run for real: each hostile identifier arrives as one parameter and
    // runs nothing.
    std::vector<std::string> ids;
    for (const std::string& v : kHostile)
        if (!v.empty()) ids.push_back(v);
    int status = -1;
    // printf uses its format again until the arguments run out, so a single run prints one bracket
    // pair for each identifier, in order. A word that had been split or expanded would change the
    // number or content of the pairs.
    const std::string out = runAndCollect(userCommand("printf '[%s]'", ids, "").argv, &status);
    std::string want;
    for (const std::string& v : ids) want += "[" + v + "]";
    EXPECT_EQ(out, want);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(MonitorAdmin, PurgeStartAndDetailCommands) {
    const UserRights root = user("root", true);
    // The host that does the purge follows -h, and the machines to be purged come last, each as
    // its own argument. An empty list gives a message and no command, because a purge without
    // names would say nothing about its target.
    CommandPlan p = purgeCommand("sched 1", {"m1", "m;2"}, root);
    EXPECT_EQ(p.commands.at(0), (Argv{"wqctl", "-h", "sched 1", "purge", "m1", "m;2"}));
    p = purgeCommand("s", {}, root);
    EXPECT_TRUE(p.commands.empty());
    EXPECT_EQ(p.messages.at(0).rfind("7846-062", 0), 0u);
    p = purgeCommand("s", {"m1"}, user("alice"));
    EXPECT_TRUE(p.commands.empty());
    EXPECT_EQ(p.messages.at(0).rfind("7846-059", 0), 0u);
    p = startDrainedCommand({"m1", "m2"}, root);
    ASSERT_EQ(p.commands.size(), 2u);
    EXPECT_EQ(p.commands[1], (Argv{"wqctl", "-h", "m2", "start", "drained"}));
    EXPECT_EQ(allMachinesCommand(true), (Argv{"wqctl", "-g", "start"}));
    EXPECT_EQ(allMachinesCommand(false), (Argv{"wqctl", "-g", "stop"}));

    struct Case {
        MachineInfo what;
        std::string cluster;
        std::vector<Argv> commands;
    };
    const std::vector<std::string> two = {"m1", "$(id)"};
    // The shape depends on the question. For most rows a cluster turns the list into -X and -h
    // options. Floating resources belong to the cluster and not to machines, so the selection is
    // ignored there. The version is asked from each machine in turn, which takes one wqctl command
    // for each.
    const Case cases[] = {
        {MachineInfo::Adapters, "", {{"wqstatus", "-a", "m1", "$(id)"}}},
        {MachineInfo::Adapters, "east", {{"wqstatus", "-a", "-X", "east", "-h", "m1", "$(id)"}}},
        {MachineInfo::Mcms, "", {{"wqstatus", "-M", "m1", "$(id)"}}},
        {MachineInfo::FloatingResources, "", {{"wqstatus", "-F"}}},
        {MachineInfo::FloatingResources, "east", {{"wqstatus", "-F", "-X", "east"}}},
        {MachineInfo::Resources, "", {{"wqstatus", "-R", "m1", "$(id)"}}},
        {MachineInfo::Version, "", {{"wqctl", "-h", "m1", "version"}, {"wqctl", "-h", "$(id)", "version"}}},
    };
    for (const Case& c : cases) EXPECT_EQ(machineInfo(c.what, two, c.cluster).commands, c.commands);
    // With no machine selected the -h is left out too, since it would stand without a value.
    EXPECT_EQ(machineInfo(MachineInfo::Resources, {}, "east").commands,
              (std::vector<Argv>{{"wqstatus", "-R", "-X", "east"}}));
}

TEST(MonitorJobCommands, ModifyFavorAndReportsOfTheSelectedSteps) {
    const std::vector<JobRow> rows = {job("h1", 1, 0, "alice"), job("h1", 2, 0, "bob")};
    // The value is taken as it is, the empty word included, and stays the argument behind its
    // option. Of the two rows only the one the user owns is changed; the other is refused in the
    // first message.
    for (const std::string& v : kHostile) {
        CommandPlan p = modifyCommand("-C", v, rows, user("alice"), "");
        ASSERT_EQ(p.commands.size(), 1u) << v;
        EXPECT_EQ(p.commands[0], (Argv{"wqmodify", "-C", v, "h1.1.0"}));
        EXPECT_EQ(p.messages.at(0).rfind("7846-052", 0), 0u);
    }
    // Unlike a cancel or a hold, a change is sent as one command for each step: two rows, two
    // commands, and the cluster option repeated in both.
    CommandPlan p = modifyCommand("-W", "+10", rows, user("root", true), "east");
    ASSERT_EQ(p.commands.size(), 2u);
    EXPECT_EQ(p.commands[1], (Argv{"wqmodify", "-W", "+10", "-X", "east", "h1.2.0"}));

    // The first argument turns the order round: true adds -u and takes the favour back. Favouring
    // is for administrators only, so the owner of one of the rows still gets no command, and an
    // empty selection gives none to an administrator either.
    p = favorJobCommand(false, rows, user("root", true));
    EXPECT_EQ(p.commands.at(0), (Argv{"wqfavorjob", "-q", "h1.1.0", "h1.2.0"}));
    EXPECT_EQ(p.messages.at(0), "Favoring jobs:\n");
    p = favorJobCommand(true, rows, user("root", true));
    EXPECT_EQ(p.commands.at(0), (Argv{"wqfavorjob", "-q", "-u", "h1.1.0", "h1.2.0"}));
    p = favorJobCommand(false, rows, user("alice"));
    EXPECT_TRUE(p.commands.empty());
    EXPECT_TRUE(favorJobCommand(false, {}, user("root", true)).commands.empty());

    // The entered names are split at blanks, and a word such as $(id) is just another name. An
    // entry without any name runs nothing and says so, since the command would otherwise have no
    // one to act on.
    p = favorUserCommand(false, " alice  $(id) ", user("root", true));
    EXPECT_EQ(p.commands.at(0), (Argv{"wqfavoruser", "-q", "alice", "$(id)"}));
    p = favorUserCommand(true, "", user("root", true));
    EXPECT_TRUE(p.commands.empty());
    EXPECT_EQ(p.messages.at(0), "No user specified.  Order user not performed\n");
    EXPECT_EQ(favorUserCommand(false, "alice", user("alice")).messages.at(0).rfind("7846-057", 0), 0u);

    EXPECT_EQ(jobExtended(false, rows).commands.at(0), (Argv{"wqq", "-x", "h1.1.0", "h1.2.0"}));
    EXPECT_EQ(jobExtended(true, rows).commands.at(0), (Argv{"wqq", "-x", "-l", "h1.1.0", "h1.2.0"}));
    EXPECT_EQ(jobStatusReport(rows).commands.at(0), (Argv{"wqq", "-s", "h1.1.0", "h1.2.0"}));
}

TEST(MonitorJobCommands, PreemptEntriesActOnEachStepForAdministratorsOnly) {
    const UserRights root = user("root", true);
    struct Case {
        PreemptOp op;
        Argv base;
        bool perStep;
    };
    // The last member tells which of two shapes is expected. The wqpreempt entries are run once
    // for each step, while the wqmodify entries name all steps in one command.
    const std::vector<Case> cases = {
        {PreemptOp::Preempt, {"wqpreempt"}, true},
        {PreemptOp::Resume, {"wqpreempt", "-r"}, true},
        {PreemptOp::BySuspend, {"wqpreempt", "-m", "su"}, true},
        {PreemptOp::ByVacate, {"wqpreempt", "-m", "vc"}, true},
        {PreemptOp::ByRemove, {"wqpreempt", "-m", "rm"}, true},
        {PreemptOp::BySystemHold, {"wqpreempt", "-m", "sh"}, true},
        {PreemptOp::ByUserHold, {"wqpreempt", "-m", "uh"}, true},
        {PreemptOp::PreventGang, {"wqmodify", "-x", "99"}, false},
        {PreemptOp::AllowGang, {"wqmodify", "-x", "1"}, false},
        {PreemptOp::Prevent, {"wqmodify", "-p", "nopreempt"}, false},
        {PreemptOp::Allow, {"wqmodify", "-p", "preempt"}, false},
    };
    for (const std::string& v : kHostile) {
        const std::vector<JobRow> rows = {job(v, 3, 0, "ann", kStepRunning), job("h2", 4, 1, "bob", kStepRunning)};
        const std::string clusterName = v.empty() ? "c1" : v;
        for (const Case& c : cases) {
            CommandPlan p = preemptCommand(c.op, rows, root, clusterName);
            // The expected vector is put together from the base, the cluster option and the first
            // step. In the per-step shape it is complete as it is; in the other the second step is
            // appended to it.
            Argv first = c.base;
            first.insert(first.end(), {"-X", clusterName, v + ".3.0"});
            if (c.perStep) {
                ASSERT_EQ(p.commands.size(), 2u) << v;
                EXPECT_EQ(p.commands[0], first);
                Argv second = c.base;
                second.insert(second.end(), {"-X", clusterName, "h2.4.1"});
                EXPECT_EQ(p.commands[1], second);
            } else {
                ASSERT_EQ(p.commands.size(), 1u) << v;
                first.push_back("h2.4.1");
                EXPECT_EQ(p.commands[0], first);
            }
            // Not an administrator: nothing runs, each step is refused.
            CommandPlan refused = preemptCommand(c.op, rows, user("ann"), "");
            EXPECT_TRUE(refused.commands.empty());
            ASSERT_FALSE(refused.messages.empty());
            EXPECT_EQ(refused.messages[0].rfind("7846-080", 0), 0u);
        }
    }
    EXPECT_EQ(preemptCommand(PreemptOp::Preempt, {job("h1", 1, 0, "ann")}, root, "").commands.at(0),
              (Argv{"wqpreempt", "h1.1.0"}));
    // An empty selection gives no command even to an administrator.
    EXPECT_TRUE(preemptCommand(PreemptOp::Allow, {}, root, "").commands.empty());

    // Unbind: the owner's steps only, all in one command.
    const std::vector<JobRow> mixed = {job("h1", 1, 0, "alice"), job("h1", 2, 0, "bob")};
    CommandPlan u = unbindCommand(mixed, user("alice"), "");
    ASSERT_EQ(u.commands.size(), 1u);
    EXPECT_EQ(u.commands[0], (Argv{"wqbind", "-r", "h1.1.0"}));
    EXPECT_EQ(u.messages.at(0).rfind("7846-052", 0), 0u);
    EXPECT_EQ(unbindCommand(mixed, root, "east").commands.at(0),
              (Argv{"wqbind", "-r", "-X", "east", "h1.1.0", "h1.2.0"}));
}

// Each cluster gets a monitor of its own, started with the same further options and a place
// computed from its position. From x 10 and y 40 the windows land at 110, 41 and 210, 66: each is
// 100 to the right of the one before and 25 lower, so no title is hidden. The position follows the
// options passed on, and without clusters nothing is started.
TEST(MonitorLaunch, EachClusterFurtherRightAndDown) {
    Geometry g;
    g.width = 800;
    g.height = 600;
    g.x = 10;
    g.y = 40;
    const std::vector<Argv> cmds = launchCommands("xwaveq", {"east", "we st"}, {"-debug", "-xrm", "*a: b"}, g);
    ASSERT_EQ(cmds.size(), 2u);
    EXPECT_EQ(cmds[0], (Argv{"xwaveq", "-X", "east", "-debug", "-xrm", "*a: b", "-geometry", "800x600+110+41"}));
    EXPECT_EQ(cmds[1], (Argv{"xwaveq", "-X", "we st", "-debug", "-xrm", "*a: b", "-geometry", "800x600+210+66"}));
    EXPECT_TRUE(launchCommands("xwaveq_so", {}, {}, g).empty());
}

namespace {

// A catalogue holding only the entries given.
Catalogue fakeCatalogue(std::map<std::pair<int, int>, std::string> entries) {
    // The map is shared and not copied with the function, so copies of the catalogue give pointers
    // into the same strings. Those pointers stay valid as long as one copy of the function is
    // alive.
    auto kept = std::make_shared<std::map<std::pair<int, int>, std::string>>(std::move(entries));
    // A null pointer says that there is no such entry, which is how the message code knows to use
    // its own text.
    return [kept](int set, int number) -> const char* {
        auto it = kept->find({set, number});
        return it == kept->end() ? nullptr : it->second.c_str();
    };
}

}  // namespace

// Two questions are asked of each message: whether the current debug flags let it through, and
// whether it carries a stamp. A hidden message has no stamp either, so the caller may print both
// parts without looking twice. The time is passed in, which keeps the result the same on each run.
TEST(MonitorMessages, DebugFlagsDecideWhatIsPrintedAndWhetherItHasAStamp) {
    const time_t now = 1700000000;
    struct Row {
        uint64_t msg, debug;
        bool shown, stamped;
    };
    const Row rows[] = {
        {kMsgCatalogue, kStartDebugFlags, true, true},
        {kMsgCatalogueNoStamp, kStartDebugFlags, true, false},
        {kMsgPlain, kStartDebugFlags, true, true},
        {kMsgPlainNoStamp, kStartDebugFlags, true, false},
        {kMsgDebug, kStartDebugFlags, false, false},
        {kMsgDebug, kStartDebugFlags | kDFullDebug, true, true},
        // D_ALWAYS switched off: the ordinary messages go.
        {kMsgPlain, kDFiles, false, false},
        {kMsgCatalogue, kDFiles, false, false},
        // D_NOHEADER on: no message has a stamp.
        {kMsgPlain, kStartDebugFlags | kDNoHeader, true, false},
        {kMsgCatalogue, kStartDebugFlags | kDNoHeader, true, false},
    };
    for (const Row& r : rows) {
        Message m = plain("hello\n");
        m.flags = r.msg;
        const Printed p = printMessage(m, r.debug, {}, now);
        EXPECT_EQ(p.shown, r.shown) << std::hex << r.msg << " " << r.debug;
        EXPECT_EQ(!p.stamp.empty(), r.stamped) << std::hex << r.msg << " " << r.debug;
        if (r.shown) {
            EXPECT_EQ(p.text, "hello\n");
        }
    }
    const Printed p = printMessage(plain("x\n"), kStartDebugFlags, {}, now);
    // The stamp includes the blank that separates it from the text, hence one more than the stamp
    // width. Its default form has a slash behind the first two characters.
    EXPECT_EQ(p.stamp, timeStamp(kDefaultStampFormat, now) + " ");
    EXPECT_EQ(p.stamp.size(), kStampWidth + 1);
    EXPECT_EQ(p.stamp[2], '/');
}

TEST(MonitorMessages, CatalogueTextByNumberWithTheGivenTextAsDefault) {
    const time_t now = 1700000000;
    // Besides the message, the catalogue holds an entry at set 32, number 1, which is the format
    // of the stamp itself. A translated catalogue can thus change both the words and the look of
    // the time.
    const Catalogue cat = fakeCatalogue({{{33, 6}, "Job refresh every %1$s s\n"}, {{32, 1}, "[%H]"}});
    // The values are kept as text, so the same "90" fits the %d of the built-in format and the
    // %1$s of the catalogue entry.
    const Message m = catalogued(33, 6, "Setting Job Status timeout to %d seconds\n", {"90"});
    Printed p = printMessage(m, kStartDebugFlags, cat, now);
    EXPECT_EQ(p.text, "Job refresh every 90 s\n");
    EXPECT_EQ(p.stamp, timeStamp("[%H]", now) + " ");
    // No such entry, or no catalogue: the given text and the default stamp.
    p = printMessage(catalogued(33, 7, "Cancelling Automatic Host Status Refresh\n"), kStartDebugFlags, cat, now);
    EXPECT_EQ(p.text, "Cancelling Automatic Host Status Refresh\n");
    p = printMessage(m, kStartDebugFlags, {}, now);
    EXPECT_EQ(p.text, "Setting Job Status timeout to 90 seconds\n");
    EXPECT_EQ(p.stamp, timeStamp(kDefaultStampFormat, now) + " ");
    // A plain message never reads the catalogue, even for its stamp.
    p = printMessage(plain("plain %s\n"), kStartDebugFlags, cat, now);
    EXPECT_EQ(p.text, "plain \n");
    EXPECT_EQ(p.stamp, timeStamp(kDefaultStampFormat, now) + " ");
}

// The formats may come from a catalogue and need not agree with the values, so they are filled in
// here by hand and never passed to printf with the values behind them. Width, padding and
// precision are still obeyed: 42 in %5d gets three blanks and 7 in %03d two zeros. A value that is
// missing counts as empty, and a lone percent sign at the end stays.
TEST(MonitorMessages, FormatsTakeValuesAsTextOnly) {
    struct Row {
        const char* format;
        std::vector<std::string> args;
        const char* out;
    };
    const Row rows[] = {
        {"%1$s: 7831-005 Open failed for file %2$s, errno = %3$ld\n",
         {"xwaveq", "/tmp/a", "2"},
         "xwaveq: 7831-005 Open failed for file /tmp/a, errno = 2\n"},
        {"%2$s then %1$s", {"a", "b"}, "b then a"},
        {"[%5d|%-4s|%03d|%%]", {"42", "ab", "7"}, "[   42|ab  |007|%]"},
        // A value that looks like a format stays text.
        {"host %s.", {"%s%n$(rm -rf /)"}, "host %s%n$(rm -rf /)."},
        {"missing %s and %d.", {}, "missing  and ."},
        {"cut %.3s", {"abcdef"}, "cut abc"},
        {"ends with %", {}, "ends with %"},
    };
    for (const Row& r : rows) EXPECT_EQ(fillFormat(r.format, r.args), r.out) << r.format;
    // A message beyond the formatting buffer is cut, not overrun.
    const Printed p = printMessage(plain(std::string(kMessageBuffer * 2, 'x')), kStartDebugFlags, {}, 0);
    EXPECT_EQ(p.text.size(), kMessageBuffer - 1);
}

TEST(MonitorMessages, PaneLimitDropsUpToTheFirstLineEndAfterTheNewLength) {
    // 100 characters kept, a 30-character message: everything up to and
    // including the first line end at or after character 30 goes.
    std::string pane;
    for (int i = 0; i < 9; ++i) pane += "line " + std::to_string(i) + " xxxx\n";  // 12 each: 108
    // Cuts the text back to eight whole lines of 12, with line ends at 11, 23, 35 and so on.
    pane.resize(96);
    // 96 + 30 is over the limit of 100, so something has to go. The search starts at the length of
    // the new message, 30, and finds the line end at 35; with it 36 characters are dropped, and
    // the pane goes on starting with a whole line.
    EXPECT_EQ(paneDropCount(pane, 30, 100), 36u);  // the line end at 35
    EXPECT_EQ(paneDropCount(pane, 4, 100), 0u);    // 100 fits
    EXPECT_EQ(paneDropCount(pane, 30, 0), 0u);     // no limit
    // Without a line end there is nowhere to cut, so the text stays although it is over the limit.
    EXPECT_EQ(paneDropCount("no line end at all", 30, 10), 0u);
    // The start is the message length and not the excess: 8 + 4 is 7 over the limit of 5, and from
    // 7 on there is no line end, yet 6 characters go, because the search began at 4.
    EXPECT_EQ(paneDropCount("ab\ncd\nef", 4, 5), 6u);  // the first line end at or after 4 is at 5
}

TEST(MonitorMessages, DebugToggleSaysWhatItDoesBeforeChanging) {
    uint64_t flags = kStartDebugFlags;
    // The flag word is changed through the reference, and the returned message tells which way it
    // went. Calling it twice with the same bit restores the word.
    Message m = toggleDebug(flags, kDGuiDebug);
    EXPECT_EQ(m.format, "Setting debug flag\n");
    EXPECT_EQ(m.flags, kMsgPlain);
    EXPECT_EQ(flags, kStartDebugFlags | kDGuiDebug);
    m = toggleDebug(flags, kDGuiDebug);
    EXPECT_EQ(m.format, "Unsetting debug flag\n");
    EXPECT_EQ(flags, kStartDebugFlags);
    // Takes away the one flag that lets ordinary messages through, leaving only kDFiles of the
    // start flags. The monitor can thus be made silent, and the same entry brings the messages
    // back.
    m = toggleDebug(flags, kDAlways);
    EXPECT_EQ(m.format, "Unsetting debug flag\n");
    EXPECT_EQ(flags, kDFiles);
    // The menu's eleven entries, each with its own bit.
    std::set<uint64_t> bits;
    for (const DebugEntry& e : debugEntries()) bits.insert(e.bits);
    EXPECT_EQ(bits.size(), 11u);
    EXPECT_EQ(debugEntries().front().bits, kDAlways);
    EXPECT_EQ(debugEntries().back().bits, kDGuiDebug);
}

// An interval below 60 is raised, and the user is told of the minimum first and the resulting
// value second. With the kDGuiDebug flag 30 is taken as entered. Zero is no short interval but
// switches the refresh off, so the minimum is not applied to it. The text may end in a line end,
// as it comes from an entry field.
TEST(MonitorMessages, RefreshIntervalsHaveAMinimumUnlessGuiDebug) {
    struct Row {
        const char* text;
        bool jobs;
        uint64_t flags;
        int seconds;
        std::vector<std::string> said;
    };
    const Row rows[] = {
        {"30",
         true,
         kStartDebugFlags,
         60,
         {"Automatic refresh is set to the minimum timeout value, 60 seconds.\n",
          "Setting Job Status timeout to 60 seconds\n"}},
        {"30", true, kStartDebugFlags | kDGuiDebug, 30, {"Setting Job Status timeout to 30 seconds\n"}},
        {"120\n", false, kStartDebugFlags, 120, {"Setting Host Status timeout to 120 seconds\n"}},
        {"0", true, kStartDebugFlags, 0, {"Cancelling Automatic Job Status Refresh\n"}},
        {"0", false, kStartDebugFlags, 0, {"Cancelling Automatic Host Status Refresh\n"}},
        // Not a number: 0, which cancels.
        {"soon", true, kStartDebugFlags, 0, {"Cancelling Automatic Job Status Refresh\n"}},
    };
    for (const Row& r : rows) {
        const RefreshChange c = refreshInterval(r.text, r.jobs, r.flags);
        EXPECT_EQ(c.seconds, r.seconds) << r.text;
        std::vector<std::string> said;
        // Printed without a catalogue, so the comparison is with the built-in texts and does not
        // depend on what is installed.
        for (const Message& m : c.messages) said.push_back(printMessage(m, kStartDebugFlags, {}, 0).text);
        EXPECT_EQ(said, r.said) << r.text;
        for (const Message& m : c.messages) EXPECT_EQ(m.set, 33);
    }
}

TEST(MonitorMessages, RestartAndReservationsRunProgramsNotShellLines) {
    // A trailing _so is taken off the program name, the directory stays, and -debug is added. When
    // the own path is not known, the bare name is left for the search path to find.
    EXPECT_EQ(restartCommand("/opt/wq/bin/xwaveq_so"), (Argv{"/opt/wq/bin/xwaveq", "-debug"}));
    EXPECT_EQ(restartCommand(""), (Argv{"xwaveq", "-debug"}));
    ReservationStart r = reservationStart("");
    EXPECT_TRUE(r.argv.empty());
    EXPECT_EQ(r.message.format, "Cannot start Reservations window because java was not found.\n");
    // The path is one element of the vector, blanks and semicolons included, so it can only name a
    // program and cannot carry arguments. With an empty path the vector is empty, which a caller
    // must check before starting anything.
    r = reservationStart("/opt/site/res tool; rm -rf $HOME");
    EXPECT_EQ(r.argv, (Argv{"/opt/site/res tool; rm -rf $HOME"}));
    EXPECT_EQ(r.message.format, "Starting Reservations Window.\n");
}

TEST(MonitorJobWindow, ResourceUseAndBindTakeEachValueAsOneArgument) {
    const std::vector<JobRow> none;
    // With no step selected the host is ignored, and the command asks about the jobs in general.
    CommandPlan p = resourceUseCommand(none, "ignored");
    EXPECT_EQ(p.commands, (std::vector<Argv>{{"wqq", "-w"}}));
    const std::vector<JobRow> two = {job("h1.example", 3, 0, "alice"), job("h2", 4, 1, "bob")};
    p = resourceUseCommand(two, "");
    EXPECT_EQ(p.commands, (std::vector<Argv>{{"wqq", "-w", "h1.example.3.0", "h2.4.1"}}));
    for (const std::string& host : kHostile) {
        if (host.empty()) continue;  // no host: one command for all
        p = resourceUseCommand(two, host);
        // A host changes the grouping: it belongs to one step, so each step gets its own command,
        // while without a host one command names them all.
        EXPECT_EQ(p.commands, (std::vector<Argv>{{"wqq", "-w", "h1.example.3.0", "-h", host},
                                                 {"wqq", "-w", "h2.4.1", "-h", host}}));
    }
    for (const std::string& id : kHostile) {
        // The identifier is the value of -R even when it is empty; if it were left out, the step
        // would be taken for the reservation.
        p = bindCommand(id, two, user("alice"), "");
        ASSERT_EQ(p.commands.size(), 1u) << id;
        // Only the owner's step; bob's is refused with its message.
        EXPECT_EQ(p.commands[0], (Argv{"wqbind", "-R", id, "h1.example.3.0"}));
        EXPECT_FALSE(p.messages.empty());
    }
    p = bindCommand("r.1.r", two, user("root", true), "east");
    EXPECT_EQ(p.commands, (std::vector<Argv>{{"wqbind", "-R", "r.1.r", "-X", "east", "h1.example.3.0", "h2.4.1"}}));
    p = bindCommand("r.1.r", two, user("carol"), "");
    EXPECT_TRUE(p.commands.empty());
}

TEST(MonitorJobWindow, BindOffersOnlyReservationsStepsMayStillJoin) {
    struct Case {
        std::vector<ReservationRow> rows;
        std::vector<std::string> ids;
    };
    // The third and fourth members of a row say that reading the state or the identifier failed.
    // Such a row is skipped whatever its other members hold, so one bad reservation does not hide
    // the good ones behind it.
    const std::vector<Case> cases = {
        // Waiting, setup, active and shared ones stay; cancelled and
        // complete ones go.
        {{{"h.1.r", 0}, {"h.2.r", 1}, {"h.3.r", 2}, {"h.4.r", 3}, {"h.5.r", 4}, {"h.6.r", 5}, {"h.7.r", 6}},
         {"h.1.r", "h.2.r", "h.3.r", "h.4.r", "h.7.r"}},
        // An unreadable state or identifier skips that reservation only.
        {{{"h.1.r", 0, true, false}, {"", 2, false, true}, {"h.3.r", 2}}, {"h.3.r"}},
    };
    for (const Case& k : cases) {
        const BindChoices c = bindChoices(true, k.rows);
        EXPECT_EQ(c.ids, k.ids);
        EXPECT_TRUE(c.message.empty());
    }
    // The skipped rows leave a debug line each, in row order, which tells which of the two could
    // not be read.
    BindChoices c = bindChoices(true, {{"h.1.r", 0, true, false}, {"", 2, false, true}});
    EXPECT_EQ(c.debug, (std::vector<std::string>{"JobBind: rc = -1 trying to get reservation status.\n",
                                                 "JobBind: rc = -1 trying to get reservation ID.\n"}));

    // Nothing left, or nothing received: a message instead of a box.
    for (const std::vector<ReservationRow>& rows :
         {std::vector<ReservationRow>{}, std::vector<ReservationRow>{{"h.5.r", 4}, {"h.6.r", 5}}}) {
        c = bindChoices(true, rows);
        EXPECT_TRUE(c.ids.empty());
        EXPECT_EQ(c.message, "There are no reservations to bind jobs to.\n");
    }
    // False means that the query itself failed. The row passed along must be ignored, and the
    // message is an error instead of the plain statement that there is nothing to choose.
    c = bindChoices(false, {{"h.1.r", 0}});
    EXPECT_TRUE(c.ids.empty());
    EXPECT_EQ(c.message, "7846-124 Error receiving reservation data.\n");

    // Long identifiers are shortened to the list's 24 columns, keeping
    // their reservation and step part.
    c = bindChoices(true, {{"averyveryverylonghost.domain.example.com.123.r", 0}});
    ASSERT_EQ(c.ids.size(), 1u);
    EXPECT_LE(c.ids[0].size(), 24u);
    EXPECT_NE(c.ids[0].find(".123.r"), std::string::npos) << c.ids[0];

    // Whatever an identifier holds, the chosen one is one argument.
    for (const std::string& id : kHostile) {
        c = bindChoices(true, {{id, 0}});
        ASSERT_EQ(c.ids.size(), 1u) << id;
        // The command takes the identifier as the list shows it, after any shortening, because
        // that is the text the user picks.
        const CommandPlan p = bindCommand(c.ids[0], {job("h1", 3, 0, "alice")}, user("alice"), "");
        ASSERT_EQ(p.commands.size(), 1u);
        EXPECT_EQ(p.commands[0], (Argv{"wqbind", "-R", c.ids[0], "h1.3.0"}));
    }
}

TEST(MonitorJobWindow, JobIdSelectionNamesStepsJobsAndStepNames) {
    JobRow r = job("h1.example", 12, 2, "alice");
    r.stepName = "post";
    struct Row {
        const char* ids;
        bool selected;
    };
    // A step is named by host.job.step, by host.job for the whole job, or by host.job.name. Words
    // are compared whole: h1.example.1 is no match for job 12, pos none for post, and a trailing
    // semicolon spoils the word. One matching word in the list is enough.
    const Row rows[] = {
        {"h1.example.12.2", true},     {"h1.example.12", true},      {"h1.example.12.post", true},
        {"x.1 h1.example.12.2", true}, {"  h1.example.12  ", true},  {"h1.example.12.1", false},
        {"h1.example.1", false},       {"h1.example.12.pos", false}, {"", false},
        {"h1.example.12.2;", false},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(jobIdSelected(r, row.ids), row.selected) << row.ids;
        // The general selection with the code for identifiers must give the same answer as the
        // direct call, so the two cannot drift apart.
        EXPECT_EQ(jobSelected(r, kByJobId, row.ids), row.selected) << row.ids;
    }
}

TEST(MonitorMachineWindow, StartRunsTheMasterProgramHereAndThroughRshElsewhere) {
    const std::vector<std::string> ms = {"Here.Example", "node2", "-oProxy", "a b;$(x)"};
    // The local machine is recognised without regard to case and runs the program directly; the
    // others go through rsh with the name as one argument. A name that starts with a dash gets
    // neither a command nor a message here, since rsh would read it as an option.
    CommandPlan p = startCommand(ms, "/opt/wq/bin/Waveq_master", "here.example", user("root", true));
    EXPECT_EQ(p.commands, (std::vector<Argv>{{"/opt/wq/bin/Waveq_master"},
                                             {"rsh", "node2", "-n", "/opt/wq/bin/Waveq_master"},
                                             {"rsh", "a b;$(x)", "-n", "/opt/wq/bin/Waveq_master"}}));
    EXPECT_EQ(p.messages,
              (std::vector<std::string>{"Restarting Waveqor on Here.Example\n", "Restarting Waveqor on node2\n",
                                        "Restarting Waveqor on a b;$(x)\n"}));
    p = startCommand(ms, "", "here.example", user("root", true));
    EXPECT_TRUE(p.commands.empty());
    // Without a program path one message is given for each machine, the one with the dash
    // included, and nothing runs. Missing rights, in contrast, are reported once for the whole
    // call.
    EXPECT_EQ(p.messages.size(), ms.size());
    EXPECT_EQ(p.messages[0], "7846-060 Can not find name of executable for Waveq_master in config file.\n");
    p = startCommand(ms, "/opt/wq/bin/Waveq_master", "here.example", user("alice"));
    EXPECT_TRUE(p.commands.empty());
    EXPECT_EQ(
        p.messages,
        (std::vector<std::string>{"7846-059 Only the Waveqor administrator may issue Waveqor control commands\n"}));
    EXPECT_EQ(clusterStatusCommand(), (Argv{"wqstatus", "-X", "all"}));
    EXPECT_EQ(clusterConfigCommand(""), (Argv{"wqstatus", "-C"}));
    // The names of several clusters stay together as the one value of -X.
    EXPECT_EQ(clusterConfigCommand("east west"), (Argv{"wqstatus", "-C", "-X", "east west"}));
}

TEST(MonitorMessages, HelpTextsComeFromEitherCatalogueOrSayTheyAreMissing) {
    const Catalogue user = fakeCatalogue({{{35, 3}, "  Actions\nWhat the Actions menu does."}});
    const Catalogue c = fakeCatalogue({{{35, 4}, "Refresh\nC text."}});
    // The first catalogue is asked before the second, both in set 35, and a fixed sentence is used
    // when neither has the panel. The text comes back unchanged, with the blanks at its start.
    EXPECT_EQ(helpText(user, c, 3), "  Actions\nWhat the Actions menu does.");
    EXPECT_EQ(helpText(user, c, 4), "Refresh\nC text.");
    EXPECT_EQ(helpText(user, c, 5), "The help panel is not available.");
    EXPECT_EQ(helpText({}, {}, 1), "The help panel is not available.");
    // The title takes the first line of the panel without its leading blanks, so the panel text
    // has to begin with its heading. The fallback sentence has no second line and becomes the
    // title whole.
    EXPECT_EQ(helpTitle("xwaveq", user, helpText(user, c, 3)), "xwaveq Help: Actions");
    EXPECT_EQ(helpTitle("xwaveq", {}, "The help panel is not available."),
              "xwaveq Help: The help panel is not available.");
}

TEST(MonitorMessages, DceNoticeOnlyForAUserWhoIsNoAdministratorUnderDce) {
    // The notice needs the first flag set and the second clear. An empty principal is no reason to
    // leave it out; the name is then simply missing from the sentence, which is why two blanks
    // stand together in the expected text.
    EXPECT_TRUE(dceAdminNotice(false, false, "p", "g").empty());
    EXPECT_TRUE(dceAdminNotice(true, true, "p", "g").empty());
    const std::vector<Message> m = dceAdminNotice(true, false, "", "wqadmins");
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0].number, 278);
    EXPECT_EQ(printMessage(m[0], kStartDebugFlags, {}, 0).text,
              "DCE principal  is not a member of DCE group wqadmins. Administrative options will be disabled.\n");
}

// Last in this file: it makes the process object the other tests run
// without.
TEST(MonitorConfig, RereadMakesTheChangedFilesTheOnesRead) {
    // mkdtemp writes the final name over the six X characters, so this has to be a writable array
    // and not a pointer to a literal.
    char dir[] = "/tmp/xwqcfgXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string path = std::string(dir) + "/Waveq_config";
    // Replaces the whole file, so each call sets the complete configuration. An assertion that
    // fails in here leaves only the lambda, and the test goes on with the old content.
    auto write = [&](const std::string& text) {
        FILE* f = fopen(path.c_str(), "w");
        ASSERT_NE(f, nullptr);
        fputs(text.c_str(), f);
        fclose(f);
    };
    const std::string admin = std::string(dir) + "/Waveq_admin";
    {
        FILE* f = fopen(admin.c_str(), "w");
        ASSERT_NE(f, nullptr);
        fputs("node1: type = machine\n central_manager = true\n", f);
        fclose(f);
    }
    // Must be set before the process object is made, since this is how the start finds the file
    // written here.
    setenv("WAVEQ_CONFIG", path.c_str(), 1);
    std::string why;
    write("ADMIN_FILE = " + admin + "\nSCHEDULER_TYPE = BACKFILL\nMASTER = /opt/one/waveq_master\n");
    // Creates the process-wide object that clusterPlaces, masterPath and rereadMonitorConfig work
    // on. The error text is shown if it fails, as nothing after it would make sense.
    ASSERT_TRUE(startMonitorProcess("xwqtest", &why)) << why;
    EXPECT_EQ(clusterPlaces().scheduler, "BACKFILL");
    EXPECT_EQ(masterPath(), "/opt/one/waveq_master");

    write("ADMIN_FILE = " + admin + "\nSCHEDULER_TYPE = API\nMASTER = /opt/two/waveq_master\n");
    // Not read until asked.
    EXPECT_EQ(masterPath(), "/opt/one/waveq_master");
    // Only a reread that succeeds replaces the configuration, and then both the scheduler and the
    // program path change together.
    ASSERT_TRUE(rereadMonitorConfig(&why)) << why;
    EXPECT_EQ(clusterPlaces().scheduler, "API");
    EXPECT_EQ(masterPath(), "/opt/two/waveq_master");

    // Files that cannot be read leave the last good configuration.
    write("SCHEDULER_TYPE = NO_SUCH_SCHEDULER\nthis is not a setting\n");
    // The return value says that the reread failed, and the reason is given for the user. The path
    // from the second file is still the one served, so a running monitor survives a file that is
    // broken while someone edits it.
    EXPECT_FALSE(rereadMonitorConfig(&why));
    EXPECT_FALSE(why.empty());
    EXPECT_EQ(masterPath(), "/opt/two/waveq_master");

    unsetenv("WAVEQ_CONFIG");
    // The files have to go first, because rmdir removes only an empty directory.
    std::remove(path.c_str());
    std::remove(admin.c_str());
    rmdir(dir);
}

namespace {

std::vector<std::string> wordsOf(const QueryRequest& r) {
    return r.words;
}

}  // namespace

TEST(JobQueryParmsTest, UserNamesGoToTheDaemonAnExpressionIsFilteredHere) {
    JobQuerySelection sel;
    // Plain names are sent along, so the daemon picks the users and only the state remains to be
    // checked here. An expression in parentheses cannot be sent: then all jobs are asked for and
    // keptAfterQuery looks at owner and state.
    ASSERT_TRUE(parseQueryParms(sel, kIdleByUser, "ann bob", {}, {}));
    EXPECT_EQ(sel.parms.flags, kParmsUsers);
    std::vector<QueryRequest> req = queryRequests(sel);
    ASSERT_EQ(req.size(), 1u);
    EXPECT_EQ(req[0].flags, kParmsUsers);
    EXPECT_EQ(wordsOf(req[0]), (std::vector<std::string>{"ann", "bob"}));
    // The daemon chose the users: the code keeps the idle steps alone.
    EXPECT_TRUE(keptAfterQuery(job("n1", 1, 0, "ann"), sel));
    EXPECT_FALSE(keptAfterQuery(job("n1", 1, 0, "ann", kStepRunning), sel));

    ASSERT_TRUE(parseQueryParms(sel, kIdleByUser, "(^a)", {}, {}));
    EXPECT_EQ(sel.parms.flags, kParmsAll);
    // The same selection object is used again, so the names of the earlier call must be gone. Left
    // behind, they would narrow a request that is meant to bring all jobs.
    EXPECT_TRUE(sel.parms.users.empty());
    req = queryRequests(sel);
    ASSERT_EQ(req.size(), 1u);
    EXPECT_EQ(req[0].flags, kParmsAll);
    EXPECT_TRUE(req[0].words.empty());
    EXPECT_TRUE(keptAfterQuery(job("n1", 1, 0, "ann"), sel));
    EXPECT_FALSE(keptAfterQuery(job("n1", 1, 0, "bob"), sel));
    EXPECT_FALSE(keptAfterQuery(job("n1", 1, 0, "ann", kStepRunning), sel));

    // Blanks alone name no user, and the parse fails instead of asking for everyone.
    EXPECT_FALSE(parseQueryParms(sel, kAllByUser, "  ", {}, {}));
}

TEST(JobQueryParmsTest, GroupNamesBecomeOneExpression) {
    JobQuerySelection sel;
    // Groups are not sent to the daemon, so the flags ask for all jobs. The names are joined into
    // one expression in which each is anchored at both ends: g1 and g2 match, g12 and xg1 do not,
    // and neither does a job without a group.
    ASSERT_TRUE(parseQueryParms(sel, kAllByGroup, "g1 g2", {}, {}));
    EXPECT_EQ(sel.parms.flags, kParmsAll);
    EXPECT_EQ(sel.groupCompare, "(^g1$|^g2$)");
    JobRow r = job("n1", 1, 0, "ann");
    for (const auto& [group, kept] : std::vector<std::pair<std::string, bool>>{
             {"g1", true}, {"g2", true}, {"g12", false}, {"xg1", false}, {"", false}}) {
        r.group = group;
        EXPECT_EQ(keptAfterQuery(r, sel), kept) << group;
    }
    // An expression typed by the user is kept as it is, without added anchors, so g9 matches (^g).
    // The code for running jobs is a further condition: the same row is dropped while idle and
    // kept once it runs.
    ASSERT_TRUE(parseQueryParms(sel, kRunningByGroup, "(^g)", {}, {}));
    EXPECT_EQ(sel.groupCompare, "(^g)");
    r.group = "g9";
    EXPECT_FALSE(keptAfterQuery(r, sel));
    r.state = kStepRunning;
    EXPECT_TRUE(keptAfterQuery(r, sel));
}

TEST(JobQueryParmsTest, MachinesGoToTheDaemonAnExpressionMatchesTheKnownMachines) {
    JobQuerySelection sel;
    const std::vector<std::string> machines = {"node1.example", "node2.example", "other"};
    // The names are looked up in the list of known machines without regard to case, and the
    // request carries the spelling from that list: Node1.Example goes out as node1.example.
    ASSERT_TRUE(parseQueryParms(sel, kAllByHost, "Node1.Example other", machines, {}));
    EXPECT_EQ(sel.parms.flags, kParmsHosts);
    std::vector<QueryRequest> req = queryRequests(sel);
    ASSERT_EQ(req.size(), 1u);
    EXPECT_EQ(req[0].flags, kParmsHosts);
    EXPECT_EQ(wordsOf(req[0]), (std::vector<std::string>{"node1.example", "other"}));

    // The daemon is given names and no expression, so the pattern is matched against the known
    // machines here and replaced by the two it fits.
    ASSERT_TRUE(parseQueryParms(sel, kRunningByHost, "(^node)", machines, {}));
    EXPECT_EQ(sel.parms.hosts, (std::vector<std::string>{"node1.example", "node2.example"}));
    EXPECT_FALSE(keptAfterQuery(job("node1.example", 1, 0, "ann"), sel));
    EXPECT_TRUE(keptAfterQuery(job("node1.example", 1, 0, "ann", kStepRunning), sel));

    // An expression that matches no machine selects no job: no request at
    // all, whatever the selection before asked for.
    ASSERT_TRUE(parseQueryParms(sel, kAllByUser, "ann", machines, {}));
    ASSERT_TRUE(parseQueryParms(sel, kAllByHost, "(^nomatch)", machines, {}));
    // The parse succeeds although nothing was selected. No flag and no request is a valid answer
    // that means an empty list, and differs from the false returned for input that cannot be used.
    EXPECT_EQ(sel.parms.flags, 0);
    EXPECT_TRUE(sel.parms.users.empty());
    EXPECT_TRUE(queryRequests(sel).empty());
}

TEST(JobQueryParmsTest, StepNamesBecomeStepNumbersOfTheShownList) {
    JobRow first = job("node1", 12, 0, "ann");
    first.stepName = "first";
    JobRow other = job("node1", 13, 1, "ann");
    other.stepName = "second";
    const std::vector<JobRow> shown = {first, other};
    struct Case {
        std::string text, converted;
    } cases[] = {
        {"node1.12.first", "node1.12.0 "},
        {"node1.12.second", ""},  // no record of job 12 under that name
        {"node1.12.3", "node1.12.3 "},
        {"node1.12", "node1.12 "},
        {"a.b.node1.13.second  node1.12.first", "a.b.node1.13.1 node1.12.0 "},
        {"node1.12.nosuch", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(convertStepname(c.text, shown), c.converted) << c.text;
}

TEST(JobQueryParmsTest, IdentifiersAskForTheirJobsAndSteps) {
    JobRow first = job("node1", 12, 0, "ann");
    first.stepName = "first";
    JobQuerySelection sel;
    // The three words show the three forms: a step name that is turned into its number, a whole
    // job, and a step. Host names come out in lower case.
    ASSERT_TRUE(parseQueryParms(sel, kByJobId, "node1.12.first Node2.7 node1.5.2", {}, {first}));
    EXPECT_EQ(sel.parms.flags, kParmsSteps);
    ASSERT_EQ(sel.parms.steps.size(), 3u);
    EXPECT_EQ(sel.parms.steps[1].host, "node2");
    EXPECT_EQ(sel.parms.steps[1].job, 7);
    // A step of -1 marks a whole job, and queryRequests sorts the entries by it.
    EXPECT_EQ(sel.parms.steps[1].step, -1);
    EXPECT_EQ(sel.procstring, (std::vector<std::string>{"node1.12.0", "node2.7", "node1.5.2"}));
    const std::vector<QueryRequest> req = queryRequests(sel);
    // One request cannot mix whole jobs with single steps, so the entries are split in two, jobs
    // first. The list in procstring keeps the order that was typed, which is what the user is
    // shown.
    ASSERT_EQ(req.size(), 2u);
    EXPECT_EQ(req[0].flags, 2);  // whole jobs
    EXPECT_EQ(wordsOf(req[0]), (std::vector<std::string>{"node2.7"}));
    EXPECT_EQ(req[1].flags, kParmsSteps);
    EXPECT_EQ(wordsOf(req[1]), (std::vector<std::string>{"node1.12.0", "node1.5.2"}));
    EXPECT_EQ(selectedStepLines(sel), (std::vector<std::string>{"   node1.12.0\n", "   node2.7\n", "   node1.5.2\n"}));
    // Identifiers keep every state.
    EXPECT_TRUE(keptAfterQuery(job("node1", 5, 2, "bob", kStepRunning), sel));

    // A word that is no identifier, or nothing left after the step names
    // were looked up, selects nothing usable.
    EXPECT_FALSE(parseQueryParms(sel, kByJobId, "node1.x.y", {}, {first}));
    EXPECT_FALSE(parseQueryParms(sel, kByJobId, "-j", {}, {first}));
}

TEST(JobQueryParmsTest, EveryOtherCodeAsksForAllJobs) {
    JobQuerySelection sel;
    // Fills the selection with a user name first, so that the loop can show that the next parse
    // clears it.
    ASSERT_TRUE(parseQueryParms(sel, kAllByUser, "ann", {}, {}));
    for (int code : {kAllRunning, kAllIdle, kAllJobs}) {
        ASSERT_TRUE(parseQueryParms(sel, code, "", {}, {}));
        EXPECT_EQ(sel.parms.flags, kParmsAll);
        EXPECT_TRUE(sel.parms.users.empty());
        // The code alone decides what is kept here: running jobs are left out only for the idle
        // code and the others only for the running code, while the code for all jobs keeps both.
        const bool running = code != kAllIdle, idle = code != kAllRunning;
        EXPECT_EQ(keptAfterQuery(job("n1", 1, 0, "x", kStepRunning), sel), running) << code;
        EXPECT_EQ(keptAfterQuery(job("n1", 1, 0, "x"), sel), idle) << code;
        // Pending counts as not running.
        EXPECT_EQ(keptAfterQuery(job("n1", 1, 0, "x", 1), sel), idle) << code;
    }
}
