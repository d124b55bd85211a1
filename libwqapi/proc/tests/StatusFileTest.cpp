// The step's status and usage files: typed records, names, torn data, and
// two processes appending to one file.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <limits>
#include <map>

#include "ProcTestUtil.h"
#include "gtest/gtest.h"
#include "proc/Process.h"
#include "proc/StatusFile.h"

namespace {

// Gives -1 when stat fails, so a missing file can be told from an empty one, which gives 0.
off_t file_size(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

// Mode "ab" puts the bytes at the end whatever is already there, and the explicit size lets bytes
// that hold NULs through. ASSERT_NE returns from this helper alone, which is why it must return
// void; the calling test carries on after such a failure.
void append_bytes(const std::string& path, const std::string& bytes) {
    FILE* f = fopen(path.c_str(), "ab");
    ASSERT_NE(f, nullptr);
    fwrite(bytes.data(), 1, bytes.size(), f);
    fclose(f);
}

// Only the user time's seconds depend on the seed: seed 1 gives 11 s, seed 2 gives 12 s, so two
// samples differ in one field. The other values are picked to show a lossy round trip: 999999 is
// the largest valid microsecond count, 1L << 40 would become 0 if cut to 32 bits, and the word is
// negative.
Rusage sample_usage(int seed) {
    Rusage r;
    r.usage.ru_utime.tv_sec = 10 + seed;
    r.usage.ru_utime.tv_usec = 999999;
    r.usage.ru_stime.tv_sec = 3;
    r.usage.ru_stime.tv_usec = 5;
    r.usage.ru_maxrss = 1L << 40;
    r.usage.ru_minflt = 17;
    r.usage.ru_nivcsw = 99;
    r.word = -4;
    return r;
}

}  // namespace

// The host may hold dots itself, so the job and step numbers are the last two parts of the name:
// "node1.example.com.12.3" splits into host "node1.example.com", job 12 and step 3.
TEST(StatusFile, NamesAndStepIdParts) {
    struct Case {
        const char* path;
        // Stays filled even when the id doesn't split. "host.12" has no numeric job part, so the
        // host comes back empty and both numbers are -1, yet the step id is still "host.12". Only
        // a file name without the job_status prefix leaves the id empty too.
        const char* stepId;
        const char* host;
        int job, step;
    } cases[] = {
        {"/var/exec/job_status.node1.example.com.12.3", "node1.example.com.12.3", "node1.example.com", 12, 3},
        {"job_status.h.0.0", "h.0.0", "h", 0, 0},
        {"/x/job_status.host.12", "host.12", "", -1, -1},
        {"/x/job_status.host.a.3", "host.a.3", "", -1, -1},
        {"/x/other.host.1.2", "", "", -1, -1},
    };
    for (const auto& c : cases) {
        StatusFile f{String(c.path)};
        EXPECT_STREQ(f.stepId().c_str(), c.stepId) << c.path;
        EXPECT_STREQ(f.scheddHost().c_str(), c.host) << c.path;
        EXPECT_EQ(f.jobNumber(), c.job) << c.path;
        EXPECT_EQ(f.stepNumber(), c.step) << c.path;
    }
    // The two-argument form builds the path from a directory and a step id, where the form above
    // takes the path apart. Both must agree on the parts.
    StatusFile g("/var/exec", "m.example.com.5.1");
    EXPECT_STREQ(g.path().c_str(), "/var/exec/job_status.m.example.com.5.1");
    EXPECT_EQ(g.jobNumber(), 5);
    // A slash at the end of the directory must not be doubled in the path.
    UsageFile u("/var/exec/", "m.example.com.5.1");
    EXPECT_STREQ(u.path().c_str(), "/var/exec/job_usage.m.example.com.5.1");
}

// Walks one file through its whole life. Saving and restoring don't make the file; create() has to
// come first.
TEST(StatusFile, CreateExistsRemove) {
    TempDir d;
    StatusFile f(d.path().c_str(), "h.1.0");
    EXPECT_EQ(f.fileExists(), 0);
    // No file yet: a write fails and makes none.
    EXPECT_EQ(f.save(6, 42), kSfIoError);
    EXPECT_EQ(f.fileExists(), 0);
    EXPECT_EQ(f.create(), kSfOk);
    EXPECT_EQ(f.fileExists(), 1);
    struct stat st;
    ASSERT_EQ(::stat(f.path().c_str(), &st), 0);
    // Only the owner may read or write. The comparison is exact, so any extra group or other bit
    // fails it as well.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    StatusFile again(d.path().c_str(), "h.1.0");
    // A second create() reports the existing file through a code of its own instead of taking it
    // over, so a caller can tell a fresh file from one left by an earlier run.
    EXPECT_EQ(again.create(), kSfExists);
    int v = 0;
    // The file exists but is empty, which is kSfNoRecord; once the file is removed the same call
    // gives kSfIoError. Callers can therefore tell "not saved yet" from "no file".
    EXPECT_EQ(f.restore(6, v), kSfNoRecord);
    EXPECT_EQ(f.remove(), kSfOk);
    EXPECT_EQ(f.fileExists(), 0);
    // Removing a file that is already gone counts as success, so cleanup may run twice.
    EXPECT_EQ(f.remove(), kSfOk);
    EXPECT_EQ(f.restore(6, v), kSfIoError);
    StatusFile nodir("/nonexistent/dir", "h.1.0");
    EXPECT_EQ(nodir.create(), kSfIoError);
}

// The overload of save() fixes the type a record is written with, and restore() must be called
// with a matching target. A record number may be saved many times: a single target gets the last
// value, a vector gets them all in the order saved.
TEST(StatusFile, EveryTypeRoundTripsAndTheLastValueWins) {
    TempDir d;
    StatusFile f(d.path().c_str(), "h.2.0");
    ASSERT_EQ(f.create(), kSfOk);
    // The largest long long shows any narrowing to int on the way to the file or back.
    const long long big = std::numeric_limits<long long>::max();
    EXPECT_EQ(f.save(105, String("class_a")), kSfOk);
    EXPECT_EQ(f.save(0, 1234), kSfOk);
    EXPECT_EQ(f.save(14, big), kSfOk);
    EXPECT_EQ(f.save(15, -5LL), kSfOk);
    EXPECT_EQ(f.save(2, sample_usage(1)), kSfOk);
    EXPECT_EQ(f.save(104, 3, 77), kSfOk);
    EXPECT_EQ(f.save(104, 4, 78), kSfOk);
    EXPECT_EQ(f.save(6, 100), kSfOk);
    EXPECT_EQ(f.save(6, 200), kSfOk);  // a later pid replaces the first
    // String is built from a plain C string here, so the text ends at the embedded NUL: what is
    // saved is "text with\nnewline and " with its trailing space. The newline is part of the value
    // and must not end the record.
    EXPECT_EQ(f.save(101, String("text with\nnewline and \0 nothing")), kSfOk);
    EXPECT_EQ(f.save(103, String("A=1")), kSfOk);
    // An empty text is still a record. It must come back as the middle one of three entries, not
    // be dropped.
    EXPECT_EQ(f.save(103, String("")), kSfOk);
    EXPECT_EQ(f.save(103, String("C=3")), kSfOk);

    // A second object (another process, in effect) reads it all back.
    StatusFile r{f.path()};
    String s;
    int i = 0, a = 0, b = 0;
    long long ll = 0;
    Rusage u;
    EXPECT_EQ(r.restore(105, s), kSfOk);
    EXPECT_STREQ(s.c_str(), "class_a");
    EXPECT_EQ(r.restore(0, i), kSfOk);
    EXPECT_EQ(i, 1234);
    EXPECT_EQ(r.restore(14, ll), kSfOk);
    EXPECT_EQ(ll, big);
    EXPECT_EQ(r.restore(15, ll), kSfOk);
    EXPECT_EQ(ll, -5);
    EXPECT_EQ(r.restore(2, u), kSfOk);
    EXPECT_TRUE(u == sample_usage(1));
    // Record 104 was saved as (3, 77) and then (4, 78). The plain form yields only the later pair,
    // and the vector form below yields both.
    EXPECT_EQ(r.restore(104, a, b), kSfOk);
    EXPECT_EQ(a, 4);
    EXPECT_EQ(b, 78);
    std::vector<std::pair<int, int>> pairs;
    EXPECT_EQ(r.restore(104, pairs), kSfOk);
    EXPECT_EQ(pairs, (std::vector<std::pair<int, int>>{{3, 77}, {4, 78}}));
    EXPECT_EQ(r.restore(6, i), kSfOk);
    EXPECT_EQ(i, 200);
    EXPECT_EQ(r.restore(101, s), kSfOk);
    EXPECT_STREQ(s.c_str(), "text with\nnewline and ");
    std::vector<String> texts;
    EXPECT_EQ(r.restore(103, texts), kSfOk);
    ASSERT_EQ(texts.size(), 3u);
    EXPECT_STREQ(texts[0].c_str(), "A=1");
    EXPECT_STREQ(texts[1].c_str(), "");
    EXPECT_STREQ(texts[2].c_str(), "C=3");

    // Absent records and wrong types leave the target alone.
    i = -1;
    // Number 24 was not saved in this file, so i must keep the -1 set just before.
    EXPECT_EQ(r.restore(24, i), kSfNoRecord);
    EXPECT_EQ(i, -1);
    EXPECT_EQ(r.restore(102, texts), kSfNoRecord);
    EXPECT_EQ(texts.size(), 3u);
    // Record 105 holds a text. The type is checked before the target is written, which is why i is
    // still -1 at the end of the test.
    EXPECT_EQ(r.restore(105, i), kSfWrongType);
    EXPECT_EQ(r.restore(0, s), kSfWrongType);
    // An int record is not widened into a long long: the types must match exactly, even where the
    // value would fit.
    EXPECT_EQ(r.restore(0, ll), kSfWrongType);
    EXPECT_EQ(r.restore(0, u), kSfWrongType);
    EXPECT_EQ(r.restore(6, texts), kSfWrongType);
    EXPECT_EQ(i, -1);
}

// Sets only RUNNING, yet expects the restored object to report START_ACCEPTED as its previous
// state. A change to how Status tracks its previous state, or to what saveState() writes, shows up
// here.
TEST(StatusFile, StatusStateRecord) {
    TempDir d;
    StatusFile f(d.path().c_str(), "h.3.0");
    ASSERT_EQ(f.create(), kSfOk);
    Status st;
    st.state(Status::RUNNING);
    EXPECT_EQ(f.saveState(st), kSfOk);
    Status back;
    EXPECT_EQ(f.restoreState(back), kSfOk);
    EXPECT_EQ(back.state(), Status::RUNNING);
    EXPECT_EQ(back.prevState(), Status::START_ACCEPTED);
}

TEST(StatusFile, OversizedValueIsRefused) {
    TempDir d;
    StatusFile f(d.path().c_str(), "h.4.0");
    ASSERT_EQ(f.create(), kSfOk);
    // One byte over the limit, the smallest payload that must be refused.
    std::string h(StatusFile::kMaxPayload + 1, 'x');
    String huge(h.c_str());
    EXPECT_EQ(f.save(101, huge), kSfTooLarge);
    // Refusal happens before any byte is written, so not even the start of a record lands in the
    // file. A size of 0 also shows that the file is still there, as a missing one would give -1.
    EXPECT_EQ(file_size(f.path().c_str()), 0);
}

// Texts saved together make the very bytes saving them one by one makes; an
// oversized entry is left out in both ways and the rest still written.
TEST(StatusFile, TextsSavedTogetherMatchOneByOne) {
    // Just over the limit, so one entry of this text is refused while its neighbours are kept.
    std::string big(StatusFile::kMaxPayload + 1, 'x');
    struct Case {
        std::vector<String> texts;
        // What the save of the whole list returns. kSfTooLarge here doesn't mean that nothing was
        // written: of "A=1", the big text and "C=3", the first and last are in the file.
        int rc;
    } cases[] = {
        {{}, kSfOk},
        {{String("A=1")}, kSfOk},
        {{String("A=1"), String(""), String("WAVEQ_STEP_ID=h.1.0"), String("with\nnewline")}, kSfOk},
        {{String("A=1"), String(big.c_str()), String("C=3")}, kSfTooLarge},
        {{String(big.c_str())}, kSfTooLarge},
    };
    int n = 0;
    for (const auto& c : cases) {
        TempDir d;
        // Both files of a case share n as their step number; the increment on the second line
        // moves on to the next case.
        StatusFile one(d.path().c_str(), ("h.7." + std::to_string(n)).c_str());
        StatusFile all(d.path().c_str(), ("h.8." + std::to_string(n++)).c_str());
        ASSERT_EQ(one.create(), kSfOk);
        ASSERT_EQ(all.create(), kSfOk);
        // Each file starts with the same record, so the texts are appended to existing content,
        // and an empty list must leave that content as it was.
        ASSERT_EQ(one.save(5, 9), kSfOk);
        ASSERT_EQ(all.save(5, 9), kSfOk);
        // The results are not checked, because the oversized text makes its own save fail while
        // the later ones go on.
        for (const String& t : c.texts) one.save(103, t);
        EXPECT_EQ(all.save(103, c.texts), c.rc);
        // Reads a whole file as raw bytes. A file that can't be opened gives an empty string,
        // which would make two missing files look equal; the create() checks above rule that out.
        auto bytes = [](const String& path) {
            std::string out;
            FILE* f = fopen(path.c_str(), "rb");
            if (!f) return out;
            char buf[4096];
            size_t k;
            while ((k = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, k);
            fclose(f);
            return out;
        };
        EXPECT_EQ(bytes(all.path()), bytes(one.path())) << c.texts.size();
        std::vector<String> back;
        int rrc = all.restore(103, back);
        size_t kept = 0;
        // Counts the texts within the limit, a text of exactly kMaxPayload bytes included. With
        // "A=1", the big text and "C=3" the count is 2; with the big text alone it is 0, and then
        // restore() has to report kSfNoRecord.
        for (const String& t : c.texts) kept += static_cast<size_t>(t.length()) <= StatusFile::kMaxPayload ? 1 : 0;
        EXPECT_EQ(rrc, kept ? kSfOk : kSfNoRecord);
        EXPECT_EQ(back.size(), kept);
    }
}

// A file that is gone is not made again by texts saved together.
TEST(StatusFile, TextsSavedTogetherToAMissingFileFail) {
    TempDir d;
    StatusFile f(d.path().c_str(), "h.9.0");
    // Both texts would fit, so the missing file is the only reason for the failure.
    EXPECT_EQ(f.save(103, std::vector<String>{String("A=1"), String("B=2")}), kSfIoError);
    EXPECT_EQ(f.fileExists(), 0);
}

// Records of every kind saved in one batch make the very bytes saving them
// one by one makes; an oversized text is left out, the rest still written;
// a batch makes no file that is gone.
TEST(StatusFile, RecordsSavedInABatchMatchOneByOne) {
    const String big(std::string(StatusFile::kMaxPayload + 1, 'x').c_str());
    Status st;
    st.state(Status::RUNNING);
    // One record: its kind, number and values.
    struct Op {
        // Selects the overload in the switch below, and with it the type the record is written
        // with.
        char kind;  // i int, l long long, t text, p pair, s state
        int record;
        // Narrowed to int for kinds i and p, whose test values all fit. Kind l passes it whole,
        // and its 0x7fffffffffffffff is the largest long long. Kinds t and s ignore it.
        long long value;
        String text;
    };
    struct Case {
        std::vector<Op> ops;
        int rc;
    } cases[] = {
        {{}, kSfOk},
        {{{'i', 6, 4242, ""}}, kSfOk},
        {{{'t', 105, 0, "small"},
          {'i', 0, 1001, ""},
          {'l', 15, 0x7fffffffffffffffLL, ""},
          {'p', 3, 77, ""},
          {'s', 0, 0, ""},
          {'t', 101, 0, "with\nnewline"}},
         kSfOk},
        {{{'i', 6, 1, ""}, {'t', 105, 0, big}, {'i', 24, 2, ""}}, kSfTooLarge},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(n);
        TempDir d;
        StatusFile one(d.path().c_str(), ("h.5." + std::to_string(n)).c_str());
        StatusFile all(d.path().c_str(), ("h.6." + std::to_string(n++)).c_str());
        ASSERT_EQ(one.create(), kSfOk);
        ASSERT_EQ(all.create(), kSfOk);
        // Collects the same operations in the same order as the single saves into the other file.
        // Nothing reaches the file until save(b).
        StatusFile::Batch b;
        for (const Op& o : c.ops) {
            switch (o.kind) {
                case 'i':
                    // The cast matters: without it the long long overload would be chosen and the
                    // record would be written with another type.
                    one.save(o.record, static_cast<int>(o.value));
                    b.add(o.record, static_cast<int>(o.value));
                    break;
                case 'l':
                    one.save(o.record, o.value);
                    b.add(o.record, o.value);
                    break;
                case 't':
                    one.save(o.record, o.text);
                    b.add(o.record, o.text);
                    break;
                case 'p':
                    // Here value is the first half of the pair and the second is fixed, so {'p',
                    // 3, 77, ""} saves (77, 78) as record 3.
                    one.save(o.record, static_cast<int>(o.value), 78);
                    b.add(o.record, static_cast<int>(o.value), 78);
                    break;
                default:
                    // The state has no record number of its own in the table: number, value and
                    // text of the operation are all ignored, and both ways save the one st made
                    // above.
                    one.saveState(st);
                    b.addState(st);
                    break;
            }
        }
        // The batch carries the refusal of an oversized text through to this result. In the last
        // case records 6 and 24 are still written although the code is kSfTooLarge.
        EXPECT_EQ(all.save(b), c.rc);
        std::vector<StatusFile::Record> mine, theirs;
        // For the case without operations both files are empty, and reading an empty file is a
        // success with no records, not an error.
        ASSERT_EQ(all.readAll(mine), kSfOk);
        ASSERT_EQ(one.readAll(theirs), kSfOk);
        // Has to stop the test on a difference, as the loop below indexes both lists by the size
        // of one.
        ASSERT_EQ(mine.size(), theirs.size());
        for (size_t i = 0; i < mine.size(); ++i) {
            EXPECT_EQ(mine[i].number, theirs[i].number);
            EXPECT_EQ(mine[i].type, theirs[i].type);
            EXPECT_EQ(mine[i].payload, theirs[i].payload);
        }
    }
    TempDir d;
    StatusFile gone(d.path().c_str(), "h.9.1");
    // add() returns the batch, so a temporary can be filled and saved in one expression.
    EXPECT_EQ(gone.save(StatusFile::Batch().add(6, 1).add(24, 2)), kSfIoError);
    EXPECT_EQ(gone.fileExists(), 0);
}

// A crash mid-write leaves part of a record; a later writer appends after
// it. Every sound record on either side is read, the torn bytes skipped.
TEST(StatusFile, TornTailAndTornMiddleAreSkipped) {
    TempDir d;
    StatusFile f(d.path().c_str(), "h.5.0");
    ASSERT_EQ(f.create(), kSfOk);
    ASSERT_EQ(f.save(8, 1), kSfOk);
    ASSERT_EQ(f.save(9, 1), kSfOk);
    // The size after two whole records marks where the third begins, so the cut below lands inside
    // the third and leaves the first two untouched.
    off_t good = file_size(f.path().c_str());
    ASSERT_EQ(f.save(6, 555), kSfOk);
    off_t full = file_size(f.path().c_str());
    // Cut the last record in half: the torn tail.
    ASSERT_EQ(truncate(f.path().c_str(), good + (full - good) / 2), 0);
    std::vector<StatusFile::Record> recs;
    size_t skipped = 0;
    ASSERT_EQ(f.readAll(recs, &skipped), kSfOk);
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_EQ(recs[0].number, 8);
    EXPECT_EQ(recs[1].number, 9);
    // The bytes that remain of the cut record are all that is skipped, so the count equals the
    // half that truncate() kept.
    EXPECT_EQ(skipped, static_cast<size_t>((full - good) / 2));
    int pid = 0;
    // Half a record counts as no record: the caller sees neither a partial value nor an I/O error.
    EXPECT_EQ(f.restore(6, pid), kSfNoRecord);

    // A new writer appends after the torn piece, and some garbage follows.
    StatusFile later{f.path()};
    ASSERT_EQ(later.save(6, 777), kSfOk);
    // The length of 15 is needed because the literal holds NULs: 8 bytes up to and including \x06,
    // then the 7 of "garbage". Without it the string would end after "WQSR".
    append_bytes(f.path().c_str(), std::string("WQSR\0\0\0\x06garbage", 15));
    ASSERT_EQ(later.save(7, 1), kSfOk);
    ASSERT_EQ(f.readAll(recs, &skipped), kSfOk);
    // Records 8, 9, 6 and 7, in file order. The vector still held two entries from the first read,
    // so a count of 4 also shows that readAll() replaces its contents instead of adding to them.
    ASSERT_EQ(recs.size(), 4u);
    EXPECT_EQ(recs[2].number, 6);
    EXPECT_EQ(recs[3].number, 7);
    EXPECT_EQ(f.restore(6, pid), kSfOk);
    EXPECT_EQ(pid, 777);

    // A flipped payload byte fails its checksum: that record alone goes.
    std::string path = f.path().c_str();
    int fd = ::open(path.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    char c;
    // Offset 20 holds because record 8 is the first in the file and 20 bytes come before its
    // payload. A change to the record layout must change this number too.
    ASSERT_EQ(pread(fd, &c, 1, 20), 1);  // first payload byte of record 8
    // Exclusive-or with a single bit always gives a different byte, whatever the payload was.
    c ^= 0x40;
    ASSERT_EQ(pwrite(fd, &c, 1, 20), 1);
    ::close(fd);
    ASSERT_EQ(f.readAll(recs), kSfOk);
    // Four records less the damaged one. The reader finds the start of record 9 again after it, so
    // one bad record doesn't cost the rest.
    ASSERT_EQ(recs.size(), 3u);
    EXPECT_EQ(recs[0].number, 9);
}

TEST(StatusFile, WritesFollowAFileMovedAway) {
    TempDir d;
    // The target directory lies inside the same temporary directory, so rename() stays within one
    // file system and the file keeps its identity.
    ASSERT_EQ(mkdir(d.file("terminated").c_str(), 0700), 0);
    StatusFile f(d.path().c_str(), "h.6.0");
    ASSERT_EQ(f.create(), kSfOk);
    ASSERT_EQ(f.save(6, 1), kSfOk);
    std::string moved = d.file("terminated/job_status.h.6.0");
    ASSERT_EQ(rename(f.path().c_str(), moved.c_str()), 0);
    // The old path is gone by now, yet the save must succeed and land in the moved file, as writes
    // through a descriptor opened before the rename do. Opening the path anew for each save would
    // fail here.
    EXPECT_EQ(f.save(6, 2), kSfOk);
    EXPECT_EQ(f.fileExists(), 0);  // not made again where it was
    StatusFile m{String(moved.c_str())};
    int v = 0;
    EXPECT_EQ(m.restore(6, v), kSfOk);
    EXPECT_EQ(v, 2);
}

// Two processes (the start daemon and the starter, in effect) append to one
// file at once: every record of both arrives whole, each writer's in order.
TEST(StatusFile, TwoProcessesAppendingLoseNoRecord) {
    TempDir d;
    StatusFile f(d.path().c_str(), "h.7.0");
    ASSERT_EQ(f.create(), kSfOk);
    constexpr int kCount = 3000;
    Process w1, w2;
    SpawnOptions o;
    o.path = PROC_TEST_APPENDER;
    // The helper program gets its own path, the status file, a writer number and a record count.
    // Only the writer number changes for the second process.
    o.argv = {o.path, f.path(), String("1"), String(kCount)};
    ASSERT_EQ(w1.spawn(o), 0);
    o.argv[2] = "2";
    ASSERT_EQ(w2.spawn(o), 0);
    // This process writes as well, meanwhile.
    for (int i = 0; i < kCount; ++i) ASSERT_EQ(f.save(7, 0, i), kSfOk);
    EXPECT_EQ(w1.wait(), 0);
    EXPECT_EQ(w2.wait(), 0);

    std::vector<StatusFile::Record> recs;
    // Starts at a value other than 0, so the check below fails if readAll() leaves it unset.
    size_t skipped = 99;
    ASSERT_EQ(f.readAll(recs, &skipped), kSfOk);
    EXPECT_EQ(skipped, 0u);
    // Three writers with 3000 records each make 9000.
    EXPECT_EQ(recs.size(), static_cast<size_t>(3 * kCount));
    std::vector<std::pair<int, int>> pairs;
    ASSERT_EQ(f.restore(7, pairs), kSfOk);
    std::map<int, int> next;
    // The writers may interleave in any way, so each one's sequence is followed on its own. A new
    // map entry starts at 0, the first number of each writer. If writer 1's record 1 were lost,
    // its 2 would meet an expected 1 and fail.
    for (auto [writer, seq] : pairs) {
        ASSERT_EQ(seq, next[writer]) << "writer " << writer;
        next[writer] = seq + 1;
    }
    // The loop can't notice records missing from the end of a sequence; these totals do. Writer 0
    // is this process.
    EXPECT_EQ(next[0], kCount);
    EXPECT_EQ(next[1], kCount);
    EXPECT_EQ(next[2], kCount);
}

// Unlike StatusFile, a usage file needs no create(): fileWrite() makes it. Reading before that is
// an I/O error.
TEST(UsageFile, WriteReadAppendReplace) {
    TempDir d;
    UsageFile u(d.path().c_str(), "h.8.0");
    std::vector<UsageEvent> got;
    EXPECT_EQ(u.fileRead(got), kSfIoError);
    std::vector<UsageEvent> evs(2);
    evs[0].name = "started";
    evs[0].time = 1000;
    evs[0].job = sample_usage(1);
    evs[1].name = "vacated";
    evs[1].time = 2000;
    // The first event fills job and the second fills starter, with different samples, so swapping
    // the two fields or the two events would break the comparison.
    evs[1].starter = sample_usage(2);
    ASSERT_EQ(u.fileWrite(evs), kSfOk);
    ASSERT_EQ(u.fileRead(got), kSfOk);
    EXPECT_EQ(got, evs);
    UsageEvent third;
    third.name = "completed";
    third.time = 3000;
    ASSERT_EQ(u.append(third), kSfOk);
    ASSERT_EQ(u.fileRead(got), kSfOk);
    // The third event comes after the two already there, and got holds three entries rather than
    // five, so fileRead() replaces the contents of its vector.
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[2], third);
    // A rewrite replaces everything, and leaves no temporary file.
    ASSERT_EQ(u.fileWrite({third}), kSfOk);
    ASSERT_EQ(u.fileRead(got), kSfOk);
    EXPECT_EQ(got, std::vector<UsageEvent>{third});
    int entries = 0;
    // Counts the regular files in the directory. A temporary file left beside the usage file would
    // make it 2.
    for (auto& e : std::filesystem::directory_iterator(d.path())) entries += e.is_regular_file() ? 1 : 0;
    EXPECT_EQ(entries, 1);
    EXPECT_EQ(u.remove(), kSfOk);
    EXPECT_EQ(u.fileExists(), 0);
}
