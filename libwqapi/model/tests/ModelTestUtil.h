// Memory streams, a log capture and fixture records for the model tests.
#pragma once

#include <rpc/xdr.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "model/Context.h"

// An XDR memory buffer written through a WqStream.
class EncodeBuffer {
public:
    explicit EncodeBuffer(size_t capacity = 1 << 16);
    ~EncodeBuffer();
    WqStream& stream() { return *stream_; }
    std::vector<uint8_t> bytes() const;

private:
    std::vector<char> buf_;
    XDR xdr_;
    std::unique_ptr<WqStream> stream_;
};

// Bytes read back through a WqStream.
class DecodeBuffer {
public:
    explicit DecodeBuffer(const std::vector<uint8_t>& bytes);
    ~DecodeBuffer();
    WqStream& stream() { return *stream_; }
    // True when every byte was read.
    bool consumed() const;

private:
    std::vector<char> buf_;
    XDR xdr_;
    std::unique_ptr<WqStream> stream_;
};

// Words and texts of golden byte strings.
void put_word(std::vector<uint8_t>& out, uint32_t w);
void put_text(std::vector<uint8_t>& out, const std::string& s);  // XDR string form

// ---- fixture records ------------------------------------------------------

// Kinds and field numbers of the fixtures (outside the system's ranges).
constexpr int kTestMachine = 1001;
constexpr int kTestStep = 1002;
constexpr int kTestJob = 1003;
constexpr int kTestNested = 1004;
constexpr int kTestUnknown = 1010;  // no factory is ever registered for it
constexpr int kSpecMachineName = 60201;
constexpr int kSpecStepId = 60101;
constexpr int kSpecStepMachine = 60102;
constexpr int kSpecJobNumber = 60001;
constexpr int kSpecJobName = 60002;
constexpr int kSpecJobBig = 60003;
constexpr int kSpecJobLoad = 60004;
constexpr int kSpecJobHosts = 60005;
constexpr int kSpecJobPools = 60006;
constexpr int kSpecJobSteps = 60007;
constexpr int kSpecJobMachine = 60008;
constexpr int kSpecJobStartdOnly = 60009;
constexpr int kSpecJobSizes = 60010;
constexpr int kSpecDaemonWord = 60020;
constexpr int kSpecNewerInt = 60050;
constexpr int kSpecNewerRecord = 60051;
constexpr int kSpecNewerList = 60052;
constexpr int kSpecNewerRecords = 60053;
constexpr int kSpecNewerUnknowns = 60054;
constexpr int kSpecNestedChild = 60301;

// Counts live fixture records, so tests see leaks and deletions.
extern std::atomic<int> g_live_records;

class TestMachine : public Context {
public:
    TestMachine() { ++g_live_records; }
    ~TestMachine() override { --g_live_records; }
    int sub_type() const override { return kTestMachine; }
    const FieldTable* fields() const override;
    static TestMachine* allocate() { return new TestMachine; }
    static AllocFcn<TestMachine> _allocFcn;

    String name;
};

class TestStep : public Context {
public:
    TestStep() { ++g_live_records; }
    ~TestStep() override { --g_live_records; }
    int sub_type() const override { return kTestStep; }
    const FieldTable* fields() const override;
    static TestStep* allocate() { return new TestStep; }
    static AllocFcn<TestStep> _allocFcn;

    String id;
    ContextRef<TestMachine> machine;
};

// The "library" job record.
class TestJob : public Context {
public:
    TestJob() : hosts(0, 5), pools(0, 5), sizes(0, 5) { ++g_live_records; }
    ~TestJob() override { --g_live_records; }
    int sub_type() const override { return kTestJob; }
    // The table as a static, so that subclasses name it as their parent.
    static const FieldTable* table();
    const FieldTable* fields() const override { return table(); }
    static TestJob* allocate() { return new TestJob; }
    static AllocFcn<TestJob> _allocFcn;

    int number = 0;
    String name;
    long long big = 0;
    double load = 0;
    Vector<String> hosts;
    Vector<int> pools;
    Vector<long long> sizes;
    ContextVector<TestStep> steps;
    ContextRef<TestMachine> machine;
    int startdOnly = 0;  // routed only to receiver kind 4
};

// A daemon's own job: one more word, routed only on streams stamped
// 0x26000000 and taken through fetch and insert.
class DaemonJob : public TestJob {
public:
    static TestJob* create() { return new DaemonJob; }
    int encode(WqStream& s) override;
    Element* fetch(WQ_Specification spec) override;
    using Context::fetch;
    int insert(WQ_Specification spec, Element* e) override;

    long long word = 0;
};

// A daemon's own step.
class DaemonStep : public TestStep {
public:
    static TestStep* create() { return new DaemonStep; }
};

// A record kind nobody decodes.
class UnknownRecord : public Context {
public:
    UnknownRecord() { ++g_live_records; }
    ~UnknownRecord() override { --g_live_records; }
    int sub_type() const override { return kTestUnknown; }
    const FieldTable* fields() const override;
    String text;
    Vector<String> list;
};

// A newer peer's job: the same kind with fields the older decoder lacks.
class NewerJob : public TestJob {
public:
    NewerJob() : extraList(0, 5) {}
    const FieldTable* fields() const override;
    int extraInt = 0;
    ContextRef<UnknownRecord> extraRecord;
    Vector<String> extraList;
    ContextVector<TestStep> extraSteps;
    ContextVector<UnknownRecord> extraUnknowns;
};

// A record that can hold another of its kind, for nesting limits.
class TestNested : public Context {
public:
    TestNested() { ++g_live_records; }
    ~TestNested() override { --g_live_records; }
    int sub_type() const override { return kTestNested; }
    const FieldTable* fields() const override;
    static TestNested* allocate() { return new TestNested; }
    static AllocFcn<TestNested> _allocFcn;
    ContextRef<TestNested> child;
};

// A job with two steps (one on a machine), lists and every scalar set.
TestJob* make_sample_job();
