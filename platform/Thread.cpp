/*
 * Runs Execute() on a std::thread under the id made in the constructor; Run catches whatever
 * escapes it, so FFinished is set on that path too.
 */
#include "platform/Thread.h"

namespace plat {

Thread::Thread() : FThreadId(detail::NewThreadId()) {}

Thread::~Thread() {
    Join();
}

void Thread::Start() {
    FThread = std::thread([this] { Run(); });
}

void Thread::Run() {
    detail::AdoptThreadId(FThreadId);
    try {
        Execute();
    } catch (...) {
    }
    FFinished.Set();
}

bool Thread::WaitFor(int timeoutMs) {
    return FFinished.Wait(timeoutMs);
}

void Thread::Join() {
    if (FThread.joinable()) {
        FThread.join();
    }
}

} // namespace plat
