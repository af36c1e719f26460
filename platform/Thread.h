#pragma once

#include <memory>
#include <thread>

#include "platform/Messages.h"

namespace plat {

// A thread running Execute(). Its id (for PostThreadMessage) is known before it starts. The
// destructor waits for the thread to end; a derived class whose members Execute uses must call
// Join() in its own destructor.
class Thread {
public:
    Thread();
    virtual ~Thread();
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;

    void Start();
    // True when the thread has ended (it may still be unwinding its thread-locals).
    bool WaitFor(int timeoutMs);
    void Join();
    ThreadId ThreadID() const { return FThreadId; }

protected:
    // An exception escaping Execute is discarded.
    virtual void Execute() = 0;

private:
    void Run();

    ThreadId FThreadId;
    Event FFinished{Event::Kind::ManualReset, false};
    std::thread FThread;
};

} // namespace plat
