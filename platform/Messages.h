#pragma once

// Per-thread message queues, message targets ("windows"), events and the combined wait.
//
// Queues. Every thread has at most one queue, created by its first EnsureMessageQueue(),
// TakeMessage(), HasMessage(), Window or wait. Messages posted to one queue (to the thread or to
// any window of the thread) come out in posting order. A posted message owns its Payload; the
// payload is freed when the message is destroyed: after its dispatch, or when it is discarded
// because its window was destroyed, its thread ended, or the post failed.
//
// Windows. A Window belongs to the thread that creates it; messages posted to its handle are
// queued on that thread and DispatchMessage() calls the window's procedure with them. Handles
// are never reused, so posting to a destroyed window fails safely (returns false). Destroying a
// window discards the messages still queued for it.
//
// The combined wait. MsgWaitForMultipleObjects(events, timeoutMs) returns the first of: an
// event signalled (auto-reset events are consumed), a message waiting in the calling thread's
// queue, or the time-out. It does not poll (but see PollBeforeSleeping): the thread sleeps in
// poll() on its queue's wake-up descriptor (readable for as long as any message is queued, but
// for quiet ones alone (see PostThreadMessageQuietly), so a nested wait started by a handler is
// still woken by the messages queued behind it), its signal descriptor (written by Event::Set
// of every event it waits on) and the descriptors of its wait sources (asynchronous sockets).
// The wait reports "input" whenever the queue is not empty; it takes no message.
//
// Nesting. Each thread keeps a stack of its waits. While an inner wait runs (started by a handler
// that an outer wait's pump ran), the outer wait's time-out is held: the time the inner wait takes
// is added to the outer's deadline, so the outer does not time out the moment the inner returns.
//
// Pumps. A thread whose toolkit has its own input (the Qt user-interface thread) installs a
// WaitPump with InstallWaitPump(). The wait then calls pump->Block(fds, timeoutMs) instead of
// blocking in poll() itself. Block must run the toolkit's event loop until one of fds is ready
// (POLLIN / POLLOUT as asked in each entry's events), timeoutMs has passed (Infinite: no limit),
// or it has handled toolkit input (a click, a key, mouse movement); it returns true in the last
// case, and the wait then reports "input" so the caller's loop turns and restarts its time-out.
// Block may be re-entered: a toolkit handler that it runs may start a nested wait. Returning
// early is always allowed; the wait checks its own deadline and calls Block again. A wait that
// would return at once calls Block(no descriptors, 0) first when the pump has not run for 20 ms,
// so the toolkit's events are served however busy the waits are.
// A toolkit main loop that should dispatch this thread's messages between waits can watch
// QueueDescriptor() for readability and call DispatchMessages().

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <poll.h>

namespace plat {

using ThreadId = std::uint64_t;
using WindowHandle = std::uint64_t; // 0 is no window
constexpr int Infinite = -1;

// Something a message owns: freed with the message, whether it is dispatched or discarded.
class Payload {
public:
    virtual ~Payload() = default;
    // Runs on the target's thread right before the message reaches its window procedure.
    virtual void Delivering() {}
};

struct Message {
    WindowHandle window = 0; // 0: a thread message
    unsigned message = 0;
    std::uintptr_t wParam = 0;
    std::intptr_t lParam = 0;
    std::unique_ptr<Payload> payload;
};

ThreadId CurrentThreadId();

// Makes sure the calling thread has a queue (what PeekMessage with PM_NOREMOVE does).
void EnsureMessageQueue();

// Posting fails (false) when the thread has no queue or the window no longer exists. The
// Message overloads move from `message` only on success, so a caller may retry; the others free
// the payload on failure.
bool PostThreadMessage(ThreadId thread, Message& message);
bool PostThreadMessage(ThreadId thread, unsigned message, std::uintptr_t wParam = 0,
                       std::intptr_t lParam = 0, std::unique_ptr<Payload> payload = nullptr);
// Queues a thread message without waking the thread: for a request it will find when it wakes
// for another reason (its waits do not block while the message is queued, and its queue's
// descriptor turns readable only with the next post that wakes it). WakeThread wakes it for
// what is queued.
bool PostThreadMessageQuietly(ThreadId thread, Message& message);
void WakeThread(ThreadId thread);
bool PostMessage(WindowHandle window, Message& message);
bool PostMessage(WindowHandle window, unsigned message, std::uintptr_t wParam = 0,
                 std::intptr_t lParam = 0, std::unique_ptr<Payload> payload = nullptr);

// The calling thread's queue.
bool HasMessage();
bool HasMessage(unsigned message); // one with this number is queued
std::optional<Message> TakeMessage();
// Calls the procedure of the message's window; a thread message or a message for a destroyed
// window is dropped. An exception from the procedure goes to the caller.
void DispatchMessage(Message& message);
// Takes and dispatches every queued message, including those posted meanwhile; returns the count.
int DispatchMessages();
// Readable while the calling thread's queue holds a message.
int QueueDescriptor();

using WindowProcedure = std::function<void(Message&)>;

// A message target on the thread that creates it. The destructor (any thread) discards the
// messages still queued for it.
class Window {
public:
    explicit Window(WindowProcedure procedure);
    ~Window();
    Window(const Window&) = delete;
    Window& operator=(const Window&) = delete;

    WindowHandle Handle() const { return FHandle; }
    ThreadId Thread() const { return FThread; }

private:
    WindowHandle FHandle;
    ThreadId FThread;
};

class Event {
public:
    enum class Kind { ManualReset, AutoReset };
    Event(Kind kind, bool signalled, std::string name = {});
    ~Event();
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;

    void Set();
    void Reset();
    bool IsSet() const;
    // Waits without taking messages; true when signalled (an auto-reset event is consumed).
    bool Wait(int timeoutMs);
    const std::string& Name() const { return FName; }

    struct State;

private:
    friend struct EventAccess;
    std::unique_ptr<State> FState;
    std::string FName;
};

struct WaitResult {
    enum class Kind { Event, Input, Timeout, Failed };
    Kind kind = Kind::Failed;
    int index = -1; // which event, for Kind::Event

    static WaitResult Signalled(int i) { return {Kind::Event, i}; }
    static WaitResult Of(Kind kind) { return {kind, -1}; }
    bool IsEvent(int i) const { return kind == Kind::Event && index == i; }
};

// See the top of this file. wakeOnInput false waits for the events alone.
WaitResult MsgWaitForMultipleObjects(std::span<Event* const> events, int timeoutMs,
                                     bool wakeOnInput = true);

// For `span` from now, the calling thread's waits (those without a pump) poll their descriptors
// without sleeping before they block, yielding the processor between polls. For a thread that
// has just asked a peer for something that comes back at once: on a virtual machine, waking a
// thread that sleeps costs a good part of a loopback round trip. Nothing changes when the
// process has fewer than four processors to run on.
void PollBeforeSleeping(std::chrono::microseconds span);

class WaitPump {
public:
    virtual ~WaitPump() = default;
    virtual bool Block(std::span<const pollfd> fds, int timeoutMs) = 0;
};

// For the calling thread; returns the pump installed before (nullptr for none).
WaitPump* InstallWaitPump(WaitPump* pump);

// A source of descriptors that the calling thread's waits watch, and turn into messages when
// ready (the asynchronous sockets). Used inside the platform layer. What a source posts to its
// own thread from a wait that returns for input is queued quietly: that wait reports it at once.
class WaitSource {
public:
    virtual ~WaitSource() = default;
    // Appends the descriptors to watch now; nothing when there is nothing to wait for.
    virtual void AddDescriptors(std::vector<pollfd>& fds) = 0;
    // Called after a wake-up with the entries it added (revents filled).
    virtual void Ready(std::span<const pollfd> fds) = 0;
};
void AddWaitSource(WaitSource* source);    // calling thread
void RemoveWaitSource(WaitSource* source); // calling thread

// Waits until `fd` is ready for `pollEvents`, one of `events` is signalled (an auto-reset event
// is consumed), a message numbered `stopMessage` (0: none) is queued for the calling thread, or
// the time-out. A descriptor that is ready at once is reported before anything else. Other
// queued messages do not end it. Runs no pump and no wait source: for a
// worker that blocks on one descriptor and must still take one kind of request.
struct DescriptorWait {
    enum class Outcome { Ready, Event, StopMessage, Timeout, Failed };
    Outcome outcome = Outcome::Failed;
    int index = -1; // which event, for Outcome::Event
};
DescriptorWait WaitForDescriptor(int fd, short pollEvents, std::span<Event* const> events,
                                 unsigned stopMessage, int timeoutMs);

namespace detail {
// For the thread class: a thread's id is fixed before it starts.
ThreadId NewThreadId();
void AdoptThreadId(ThreadId id);
} // namespace detail

} // namespace plat
