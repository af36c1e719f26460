#include "platform/Messages.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <utility>

#include <sched.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "platform/Exception.h"

namespace plat {

namespace {

using Clock = std::chrono::steady_clock;

// An eventfd used as a flag that poll() can watch.
class Descriptor {
public:
    Descriptor() : FFd(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
        if (FFd < 0) {
            throw Exception(std::string("Cannot create a wake-up descriptor: ") +
                            std::strerror(errno));
        }
    }
    ~Descriptor() { close(FFd); }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;

    int Fd() const { return FFd; }
    void Raise() {
        std::uint64_t one = 1;
        [[maybe_unused]] ssize_t n = write(FFd, &one, sizeof one);
    }
    void Clear() {
        std::uint64_t value;
        [[maybe_unused]] ssize_t n = read(FFd, &value, sizeof value);
    }

private:
    int FFd;
};

struct Queue {
    std::mutex lock;
    std::deque<Message> messages;
    Descriptor wake;     // readable while messages is not empty, but for quiet ones alone
    bool raised = false; // wake is readable
    Descriptor signal;   // raised by events this thread waits on, and by a watched message
    unsigned watched = 0;

    // Caller holds lock.
    void Push(Message& message, bool quiet = false) {
        if (watched != 0 && message.message == watched) {
            signal.Raise();
        }
        messages.push_back(std::move(message));
        if (!quiet) {
            Raise();
        }
    }
    void Raise() {
        if (!raised && !messages.empty()) {
            wake.Raise();
            raised = true;
        }
    }
    void ClearIfEmpty() {
        if (raised && messages.empty()) {
            wake.Clear();
            raised = false;
        }
    }
    bool Has(unsigned number) {
        return std::any_of(messages.begin(), messages.end(),
                           [number](const Message& m) { return m.message == number; });
    }
};

struct WindowRecord {
    ThreadId thread;
    WindowProcedure procedure;
};

struct Registry {
    std::mutex lock;
    std::map<ThreadId, std::shared_ptr<Queue>> queues;
    std::map<WindowHandle, std::shared_ptr<WindowRecord>> windows;
    WindowHandle nextWindow = 1;
};

// Never destroyed: resolver threads may still post while the process exits.
Registry& Reg() {
    static Registry* registry = new Registry;
    return *registry;
}

std::atomic<ThreadId> gNextThreadId{1};
thread_local ThreadId tThreadId = 0;
// Set while a wait that returns for input hands its wait sources their ready descriptors: what
// they post to this thread is found by that wait at once, so waking the thread is wasted.
thread_local bool tSourcesReporting = false;

struct WaitFrame {
    std::optional<Clock::time_point> deadline;
    Clock::time_point pausedAt;
};

struct ThreadState {
    ThreadId id;
    std::shared_ptr<Queue> queue = std::make_shared<Queue>();
    std::vector<WaitFrame*> waits;
    WaitPump* pump = nullptr;
    std::vector<WaitSource*> sources;
    Clock::time_point pollUntil{}; // see PollBeforeSleeping
    Clock::time_point pumpedAt{};  // when the pump last ran

    explicit ThreadState(ThreadId thread) : id(thread) {
        std::lock_guard guard(Reg().lock);
        Reg().queues[id] = queue;
    }
    ~ThreadState() {
        std::shared_ptr<Queue> last;
        {
            std::lock_guard guard(Reg().lock);
            auto found = Reg().queues.find(id);
            if (found != Reg().queues.end()) {
                last = std::move(found->second);
                Reg().queues.erase(found);
            }
        }
        // The messages still queued (and what they own) go with the queue, outside the lock.
    }
};

thread_local std::unique_ptr<ThreadState> tState;

ThreadState& State() {
    if (!tState) {
        tState = std::make_unique<ThreadState>(CurrentThreadId());
    }
    return *tState;
}

// Keeps the stack of waits: an inner wait holds the time-out of the wait around it.
class FrameGuard {
public:
    FrameGuard(ThreadState& state, WaitFrame& frame) : FState(state) {
        if (!FState.waits.empty()) {
            FState.waits.back()->pausedAt = Clock::now();
        }
        FState.waits.push_back(&frame);
    }
    ~FrameGuard() {
        FState.waits.pop_back();
        if (!FState.waits.empty() && FState.waits.back()->deadline) {
            *FState.waits.back()->deadline += Clock::now() - FState.waits.back()->pausedAt;
        }
    }
    FrameGuard(const FrameGuard&) = delete;
    FrameGuard& operator=(const FrameGuard&) = delete;

private:
    ThreadState& FState;
};

int RemainingMs(const WaitFrame& frame) {
    if (!frame.deadline) {
        return Infinite;
    }
    auto left = *frame.deadline - Clock::now();
    if (left <= Clock::duration::zero()) {
        return 0;
    }
    // Rounded up, so a wait does not wake a fraction of a millisecond early and spin.
    return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
}

bool Expired(const WaitFrame& frame) {
    return frame.deadline && Clock::now() >= *frame.deadline;
}

template <class T> void EraseValue(std::vector<T>& list, T value) {
    list.erase(std::remove(list.begin(), list.end(), value), list.end());
}

} // namespace

struct Event::State {
    Kind kind;
    mutable std::mutex lock;
    bool signalled;
    std::vector<int> waiters; // signal descriptors of the threads waiting on the event

    bool TryTake() {
        std::lock_guard guard(lock);
        if (!signalled) {
            return false;
        }
        if (kind == Kind::AutoReset) {
            signalled = false;
        }
        return true;
    }
};

namespace {

// Registers a thread's signal descriptor with the events for the length of one blocking turn.
class WaiterGuard {
public:
    WaiterGuard(const std::vector<Event::State*>& states, int fd) : FStates(states), FFd(fd) {
        for (auto* state : FStates) {
            std::lock_guard guard(state->lock);
            state->waiters.push_back(FFd);
        }
    }
    ~WaiterGuard() {
        for (auto* state : FStates) {
            std::lock_guard guard(state->lock);
            auto it = std::find(state->waiters.begin(), state->waiters.end(), FFd);
            if (it != state->waiters.end()) {
                state->waiters.erase(it);
            }
        }
    }
    WaiterGuard(const WaiterGuard&) = delete;
    WaiterGuard& operator=(const WaiterGuard&) = delete;

private:
    const std::vector<Event::State*>& FStates;
    int FFd;
};

} // namespace

// Reaches the private state of the events for the waits below.
struct EventAccess {
    static std::vector<Event::State*> States(std::span<Event* const> events) {
        std::vector<Event::State*> states;
        states.reserve(events.size());
        for (Event* event : events) {
            states.push_back(event->FState.get());
        }
        return states;
    }
};

namespace {

int FirstSignalled(const std::vector<Event::State*>& states) {
    for (std::size_t i = 0; i < states.size(); ++i) {
        if (states[i]->TryTake()) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

bool QueueEmpty(Queue& queue) {
    std::lock_guard guard(queue.lock);
    return queue.messages.empty();
}

bool PollFailed(int result) {
    return result < 0 && errno != EINTR;
}

} // namespace

ThreadId CurrentThreadId() {
    if (tThreadId == 0) {
        tThreadId = gNextThreadId++;
    }
    return tThreadId;
}

namespace detail {
ThreadId NewThreadId() {
    return gNextThreadId++;
}
void AdoptThreadId(ThreadId id) {
    tThreadId = id;
}
} // namespace detail

void EnsureMessageQueue() {
    State();
}

namespace {

bool PostToThread(ThreadId thread, Message& message, bool quiet) {
    std::lock_guard guard(Reg().lock);
    auto found = Reg().queues.find(thread);
    if (found == Reg().queues.end()) {
        return false;
    }
    message.window = 0;
    std::lock_guard queueGuard(found->second->lock);
    found->second->Push(message, quiet);
    return true;
}

} // namespace

bool PostThreadMessage(ThreadId thread, Message& message) {
    return PostToThread(thread, message, false);
}

bool PostThreadMessageQuietly(ThreadId thread, Message& message) {
    return PostToThread(thread, message, true);
}

void WakeThread(ThreadId thread) {
    std::lock_guard guard(Reg().lock);
    auto found = Reg().queues.find(thread);
    if (found != Reg().queues.end()) {
        std::lock_guard queueGuard(found->second->lock);
        found->second->Raise();
    }
}

bool PostThreadMessage(ThreadId thread, unsigned message, std::uintptr_t wParam,
                       std::intptr_t lParam, std::unique_ptr<Payload> payload) {
    Message m{0, message, wParam, lParam, std::move(payload)};
    return PostThreadMessage(thread, m);
}

bool PostMessage(WindowHandle window, Message& message) {
    std::lock_guard guard(Reg().lock);
    auto record = Reg().windows.find(window);
    if (record == Reg().windows.end()) {
        return false;
    }
    auto queue = Reg().queues.find(record->second->thread);
    if (queue == Reg().queues.end()) {
        return false;
    }
    message.window = window;
    const bool quiet = tSourcesReporting && record->second->thread == tThreadId;
    std::lock_guard queueGuard(queue->second->lock);
    queue->second->Push(message, quiet);
    return true;
}

bool PostMessage(WindowHandle window, unsigned message, std::uintptr_t wParam, std::intptr_t lParam,
                 std::unique_ptr<Payload> payload) {
    Message m{0, message, wParam, lParam, std::move(payload)};
    return PostMessage(window, m);
}

bool HasMessage() {
    return !QueueEmpty(*State().queue);
}

bool HasMessage(unsigned message) {
    Queue& queue = *State().queue;
    std::lock_guard guard(queue.lock);
    return queue.Has(message);
}

std::optional<Message> TakeMessage() {
    Queue& queue = *State().queue;
    std::lock_guard guard(queue.lock);
    if (queue.messages.empty()) {
        return std::nullopt;
    }
    Message message = std::move(queue.messages.front());
    queue.messages.pop_front();
    queue.ClearIfEmpty();
    return message;
}

void DispatchMessage(Message& message) {
    if (message.window == 0) {
        return;
    }
    std::shared_ptr<WindowRecord> record;
    {
        std::lock_guard guard(Reg().lock);
        auto found = Reg().windows.find(message.window);
        if (found == Reg().windows.end()) {
            return;
        }
        record = found->second; // keeps the procedure alive if it destroys its own window
    }
    if (message.payload) {
        message.payload->Delivering();
    }
    record->procedure(message);
}

int DispatchMessages() {
    int count = 0;
    while (auto message = TakeMessage()) {
        DispatchMessage(*message);
        ++count;
    }
    return count;
}

int QueueDescriptor() {
    return State().queue->wake.Fd();
}

Window::Window(WindowProcedure procedure) : FThread(CurrentThreadId()) {
    EnsureMessageQueue();
    auto record = std::make_shared<WindowRecord>(WindowRecord{FThread, std::move(procedure)});
    std::lock_guard guard(Reg().lock);
    FHandle = Reg().nextWindow++;
    Reg().windows[FHandle] = std::move(record);
}

Window::~Window() {
    std::vector<Message> discarded; // freed outside the locks
    std::shared_ptr<WindowRecord> record;
    {
        std::lock_guard guard(Reg().lock);
        auto found = Reg().windows.find(FHandle);
        if (found != Reg().windows.end()) {
            record = std::move(found->second);
            Reg().windows.erase(found);
        }
        auto queue = Reg().queues.find(FThread);
        if (queue != Reg().queues.end()) {
            Queue& q = *queue->second;
            std::lock_guard queueGuard(q.lock);
            auto keep =
                std::stable_partition(q.messages.begin(), q.messages.end(),
                                      [this](const Message& m) { return m.window != FHandle; });
            std::move(keep, q.messages.end(), std::back_inserter(discarded));
            q.messages.erase(keep, q.messages.end());
            q.ClearIfEmpty();
        }
    }
}

Event::Event(Kind kind, bool signalled, std::string name)
    : FState(std::make_unique<State>()), FName(std::move(name)) {
    FState->kind = kind;
    FState->signalled = signalled;
}

Event::~Event() = default;

void Event::Set() {
    std::lock_guard guard(FState->lock);
    FState->signalled = true;
    for (int fd : FState->waiters) {
        std::uint64_t one = 1;
        [[maybe_unused]] ssize_t n = write(fd, &one, sizeof one);
    }
}

void Event::Reset() {
    std::lock_guard guard(FState->lock);
    FState->signalled = false;
}

bool Event::IsSet() const {
    std::lock_guard guard(FState->lock);
    return FState->signalled;
}

namespace {

// The blocking part shared by the waits: events, optionally the queue, optionally the pump and
// the wait sources, optionally one extra descriptor and one watched message number.
struct WaitRequest {
    std::span<Event* const> events;
    int timeoutMs = Infinite;
    bool wakeOnInput = false;
    bool full = false; // pump, wait sources and the wait stack
    int extraFd = -1;
    short extraEvents = 0;
    unsigned stopMessage = 0;
};

enum class Woken { Event, Input, Stop, Ready, Timeout, Failed };

struct WaitOutcome {
    Woken woken;
    int index = -1;
};

class WatchGuard {
public:
    WatchGuard(Queue& queue, unsigned message) : FQueue(queue), FActive(message != 0) {
        if (FActive) {
            std::lock_guard guard(FQueue.lock);
            FPrevious = FQueue.watched;
            FQueue.watched = message;
        }
    }
    ~WatchGuard() {
        if (FActive) {
            std::lock_guard guard(FQueue.lock);
            FQueue.watched = FPrevious;
        }
    }
    WatchGuard(const WatchGuard&) = delete;
    WatchGuard& operator=(const WatchGuard&) = delete;

private:
    Queue& FQueue;
    bool FActive;
    unsigned FPrevious = 0;
};

// The longest a thread with a pump goes without a turn of the toolkit's events while its waits
// keep returning at once.
constexpr auto kToolkitTurn = std::chrono::milliseconds(20);

// The poll of a wait without a pump: first without sleeping, for as long as the thread asked.
int PollOrSleep(ThreadState& ts, std::vector<pollfd>& fds, const WaitFrame& frame) {
    while (Clock::now() < ts.pollUntil) {
        int result = poll(fds.data(), fds.size(), 0);
        if (result != 0) {
            return result;
        }
        if (Expired(frame)) {
            return 0;
        }
        sched_yield(); // a thread waiting for this processor gets it
    }
    return poll(fds.data(), fds.size(), RemainingMs(frame));
}

WaitOutcome RunWait(const WaitRequest& request) {
    ThreadState& ts = State();
    Queue& queue = *ts.queue;
    auto states = EventAccess::States(request.events);
    WaitFrame frame;
    if (request.timeoutMs >= 0) {
        frame.deadline = Clock::now() + std::chrono::milliseconds(request.timeoutMs);
    }
    std::optional<FrameGuard> frameGuard;
    if (request.full) {
        frameGuard.emplace(ts, frame);
    }
    WatchGuard watch(queue, request.stopMessage);

    std::vector<pollfd> fds;
    std::vector<std::pair<WaitSource*, std::size_t>> sourceRanges;
    for (;;) {
        // Waits that would return at once (replies queued back to back) must still let the
        // toolkit serve its own events now and then: repaints, clicks, a screen reader's
        // queries. A wait that blocks serves them anyway.
        if (request.full && ts.pump && Clock::now() - ts.pumpedAt >= kToolkitTurn &&
            ((request.wakeOnInput && !QueueEmpty(queue)) ||
             std::any_of(request.events.begin(), request.events.end(),
                         [](Event* e) { return e->IsSet(); }))) {
            ts.pumpedAt = Clock::now();
            if (ts.pump->Block({}, 0) && request.wakeOnInput) {
                return {Woken::Input};
            }
        }
        if (int i = FirstSignalled(states); i >= 0) {
            return {Woken::Event, i};
        }
        if (request.wakeOnInput && !QueueEmpty(queue)) {
            return {Woken::Input};
        }
        if (request.stopMessage != 0) {
            std::lock_guard guard(queue.lock);
            if (queue.Has(request.stopMessage)) {
                return {Woken::Stop};
            }
        }
        if (Expired(frame)) {
            return {Woken::Timeout};
        }

        WaiterGuard waiter(states, queue.signal.Fd());
        if (int i = FirstSignalled(states); i >= 0) { // set before we registered
            return {Woken::Event, i};
        }
        fds.clear();
        sourceRanges.clear();
        fds.push_back({queue.signal.Fd(), POLLIN, 0});
        if (request.wakeOnInput) {
            fds.push_back({queue.wake.Fd(), POLLIN, 0});
        }
        std::size_t extraAt = fds.size();
        if (request.extraFd >= 0) {
            fds.push_back({request.extraFd, request.extraEvents, 0});
        }
        if (request.full) {
            for (WaitSource* source : ts.sources) {
                std::size_t from = fds.size();
                source->AddDescriptors(fds);
                sourceRanges.emplace_back(source, from);
            }
        }

        bool toolkitInput = false;
        int remaining = RemainingMs(frame);
        if (request.full && ts.pump) {
            toolkitInput = ts.pump->Block(fds, remaining);
            ts.pumpedAt = Clock::now();
            if (PollFailed(poll(fds.data(), fds.size(), 0))) {
                return {Woken::Failed};
            }
        } else if (PollFailed(PollOrSleep(ts, fds, frame))) {
            return {Woken::Failed};
        }
        if (fds[0].revents & POLLIN) {
            queue.signal.Clear();
        }

        // A toolkit's loop watches the queue's descriptor itself, so it must be raised there.
        tSourcesReporting = request.wakeOnInput && !ts.pump;
        struct Reported {
            ~Reported() { tSourcesReporting = false; }
        } reported;
        for (std::size_t r = 0; r < sourceRanges.size(); ++r) {
            std::size_t from = sourceRanges[r].second;
            std::size_t to = r + 1 < sourceRanges.size() ? sourceRanges[r + 1].second : fds.size();
            if (to > from) {
                sourceRanges[r].first->Ready(std::span(fds).subspan(from, to - from));
            }
        }
        if (request.extraFd >= 0 && fds[extraAt].revents != 0) {
            return {Woken::Ready};
        }
        if (toolkitInput && request.wakeOnInput) {
            if (int i = FirstSignalled(states); i >= 0) {
                return {Woken::Event, i};
            }
            return {Woken::Input};
        }
    }
}

} // namespace

bool Event::Wait(int timeoutMs) {
    Event* self = this;
    WaitRequest request;
    request.events = std::span<Event* const>(&self, 1);
    request.timeoutMs = timeoutMs;
    return RunWait(request).woken == Woken::Event;
}

void PollBeforeSleeping(std::chrono::microseconds span) {
    // With few processors the watching thread takes one from the peer it waits for (measured
    // with a server on the same machine: 1.3 times slower on two processors, faster on four).
    static const bool enoughProcessors = [] {
        cpu_set_t set;
        CPU_ZERO(&set);
        return sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) >= 4;
    }();
    if (enoughProcessors) {
        State().pollUntil = Clock::now() + span;
    }
}

WaitResult MsgWaitForMultipleObjects(std::span<Event* const> events, int timeoutMs,
                                     bool wakeOnInput) {
    WaitRequest request;
    request.events = events;
    request.timeoutMs = timeoutMs;
    request.wakeOnInput = wakeOnInput;
    request.full = true;
    WaitOutcome outcome = RunWait(request);
    switch (outcome.woken) {
    case Woken::Event:
        return WaitResult::Signalled(outcome.index);
    case Woken::Input:
        return WaitResult::Of(WaitResult::Kind::Input);
    case Woken::Timeout:
        return WaitResult::Of(WaitResult::Kind::Timeout);
    default:
        return WaitResult::Of(WaitResult::Kind::Failed);
    }
}

DescriptorWait WaitForDescriptor(int fd, short pollEvents, std::span<Event* const> events,
                                 unsigned stopMessage, int timeoutMs) {
    // A ready descriptor wins over a queued stop message: the stop is for a descriptor that
    // blocks, not for work that can go on at once.
    pollfd now{fd, pollEvents, 0};
    if (poll(&now, 1, 0) == 1) {
        return {DescriptorWait::Outcome::Ready};
    }
    WaitRequest request;
    request.events = events;
    request.timeoutMs = timeoutMs;
    request.extraFd = fd;
    request.extraEvents = pollEvents;
    request.stopMessage = stopMessage;
    WaitOutcome outcome = RunWait(request);
    using O = DescriptorWait::Outcome;
    switch (outcome.woken) {
    case Woken::Ready:
        return {O::Ready};
    case Woken::Event:
        return {O::Event, outcome.index};
    case Woken::Stop:
        return {O::StopMessage};
    case Woken::Timeout:
        return {O::Timeout};
    default:
        return {O::Failed};
    }
}

WaitPump* InstallWaitPump(WaitPump* pump) {
    return std::exchange(State().pump, pump);
}

void AddWaitSource(WaitSource* source) {
    State().sources.push_back(source);
}

void RemoveWaitSource(WaitSource* source) {
    EraseValue(State().sources, source);
}

} // namespace plat
