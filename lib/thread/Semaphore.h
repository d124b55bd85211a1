// Counting read/write locks. p() takes exclusively, pr() shared, v()
// releases one hold of either kind. A Semaphore created with count 0 starts
// taken, so a thread can wait in p() until another posts with v().
#pragma once

class Thread;
class SemInternal;

class SynchronizationEvent {
public:
    virtual ~SynchronizationEvent() = default;
    // Called by a Timer when it expires.
    virtual void post_ready() = 0;
};

class Semaphore : public SynchronizationEvent {
public:
    explicit Semaphore(int count = 1, int kind = 0);
    ~Semaphore() override;
    Semaphore(const Semaphore&) = delete;
    Semaphore& operator=(const Semaphore&) = delete;

    void post_ready() override { v(); }
    virtual void p();
    virtual void pr();
    virtual void v();
    virtual void v(Thread* t);

    SemInternal* internal() const { return impl_; }
    // State text and shared-holder count for lock trace messages.
    const char* state() const;
    int sharedLocks() const;
    // Free exclusive holds (1 free, 0 taken), for the records' lock traces.
    int value() const;

private:
    SemInternal* impl_;
};
