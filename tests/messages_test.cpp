/*
 * Exercises per-thread message queues and the waits built on them: posts put messages into the
 * queue of a thread, a wait reports input without taking it, and TakeMessage with DispatchMessage
 * hands it to the window's procedure. Events, socket descriptors and an installable toolkit pump
 * take part in the same waits. The tests share the queue of the thread that runs them, so a
 * message left behind would end a later wait too early; this is why several finish by dispatching
 * what remains. Where time matters, the limits lie between the expected moment and the time-out,
 * so that a real wake-up can be told from an expired wait.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include "platform/Messages.h"
#include "platform/Thread.h"

using namespace plat;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// Counts how many payloads are alive.
struct Counted : Payload {
    // The counter is atomic because a payload can be freed on another thread, as when a thread
    // ends with messages still queued. It is held by reference and has to outlive every payload.
    explicit Counted(std::atomic<int>& alive) : FAlive(alive) { ++FAlive; }
    ~Counted() override { --FAlive; }
    std::atomic<int>& FAlive;
};

// Uses a clock that never jumps back. The cast drops fractions, so 29.9 ms counts as 29.
long long MsSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// With no events in the list the answer can only be input or a time-out. The message stays queued;
// the caller has to take it.
WaitResult WaitInput(int timeoutMs) {
    return MsgWaitForMultipleObjects({}, timeoutMs);
}

// Runs a thread that owns a queue and tells its id.
class QueueThread {
public:
    template <class F> explicit QueueThread(F body) {
        std::promise<ThreadId> id;
        auto ready = id.get_future();
        // body is copied into the thread, because it goes on running after this constructor has
        // returned.
        FThread = std::thread([&id, body]() mutable {
            // The queue is made before the id is handed out, so a post to Id() finds it however
            // early it comes.
            EnsureMessageQueue();
            id.set_value(CurrentThreadId());
            body();
        });
        FId = ready.get();
    }
    // Waits for the body to end, so once this object is gone the thread is finished. A body that
    // never returns would block here.
    ~QueueThread() { FThread.join(); }
    ThreadId Id() const { return FId; }

private:
    std::thread FThread;
    ThreadId FId;
};

} // namespace

TEST(Messages, EachSenderKeepsItsOrderAcrossThreadsAndWindows) {
    constexpr int kSenders = 4, kEach = 2000;
    std::vector<std::vector<std::intptr_t>> seen(kSenders);
    // The procedure runs inside DispatchMessage on the test's own thread, as does the loop that
    // stores thread messages, so seen needs no lock.
    Window window([&](Message& m) { seen[m.wParam].push_back(m.lParam); });
    ThreadId me = CurrentThreadId();
    WindowHandle handle = window.Handle();

    std::vector<std::thread> senders;
    for (int s = 0; s < kSenders; ++s) {
        senders.emplace_back([=] {
            for (int i = 0; i < kEach; ++i) {
                // Thread and window messages of one sender share one order.
                if (i % 2 == 0) {
                    // Even numbers go through the window and odd ones straight to the thread. Both
                    // land in the same list per sender, so any overtaking between the two ways
                    // shows up as a number out of place.
                    ASSERT_TRUE(PostMessage(handle, 1, s, i));
                } else {
                    ASSERT_TRUE(PostThreadMessage(me, 2, s, i));
                }
            }
        });
    }
    int total = 0;
    // A lost message would leave the total below 8000 for good. The deadline ends the loop then,
    // and the size check below fails instead of the test hanging.
    auto deadline = Clock::now() + 10s;
    while (total < kSenders * kEach && Clock::now() < deadline) {
        if (WaitInput(1000).kind != WaitResult::Kind::Input) {
            continue;
        }
        // One wake-up can stand for many queued messages, so the queue is emptied before the next
        // wait.
        while (auto m = TakeMessage()) {
            if (m->message == 2) {
                seen[m->wParam].push_back(m->lParam);
            } else {
                // Only messages for the window go through its procedure; those sent to the thread
                // have no window and are recorded directly above.
                DispatchMessage(*m);
            }
            ++total;
        }
    }
    for (auto& t : senders) {
        t.join();
    }
    for (int s = 0; s < kSenders; ++s) {
        // Has to stop the test on failure, since the loop below indexes up to kEach.
        ASSERT_EQ(seen[s].size(), std::size_t(kEach));
        for (int i = 0; i < kEach; ++i) {
            ASSERT_EQ(seen[s][i], i) << "sender " << s;
        }
    }
    EXPECT_FALSE(HasMessage());
}

TEST(Messages, DiscardedMessagesFreeWhatTheyOwn) {
    std::atomic<int> alive{0};
    auto window = std::make_unique<Window>([](Message&) {});
    WindowHandle handle = window->Handle();
    ASSERT_TRUE(PostMessage(handle, 7, 0, 0, std::make_unique<Counted>(alive)));
    // One payload belongs to a window message and one to a message of the thread itself, so the
    // two can be told apart when the window goes.
    ASSERT_TRUE(PostThreadMessage(CurrentThreadId(), 8, 0, 0, std::make_unique<Counted>(alive)));
    EXPECT_EQ(alive, 2);

    // Destroying the window takes its messages along and leaves the thread's own.
    window.reset();
    EXPECT_EQ(alive, 1);
    EXPECT_TRUE(HasMessage());
    EXPECT_FALSE(HasMessage(7));

    // A post to a window that is gone fails and frees the payload.
    EXPECT_FALSE(PostMessage(handle, 7, 0, 0, std::make_unique<Counted>(alive)));
    EXPECT_EQ(alive, 1);

    // A dispatched message frees its payload once it is dropped by the caller.
    auto m = TakeMessage();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->message, 8u);
    m.reset();
    EXPECT_EQ(alive, 0);
    EXPECT_FALSE(HasMessage());
    // The wake-up descriptor follows the queue: nothing queued, nothing to wake for.
    EXPECT_EQ(WaitInput(0).kind, WaitResult::Kind::Timeout);
}

TEST(Messages, AThreadThatEndsFreesItsQueue) {
    std::atomic<int> alive{0};
    std::promise<void> posted;
    // A shared future, because QueueThread copies its body and a plain future cannot be copied.
    auto go = posted.get_future().share();
    ThreadId id;
    {
        QueueThread worker([go] { go.wait(); });
        id = worker.Id();
        // The worker is still held at go.wait() and takes no messages, so this one is surely in
        // its queue when the thread ends.
        ASSERT_TRUE(PostThreadMessage(id, 1, 0, 0, std::make_unique<Counted>(alive)));
        EXPECT_EQ(alive, 1);
        posted.set_value();
    }
    // The block has ended and joined the worker, so its queue and the payload in it are already
    // gone.
    EXPECT_EQ(alive, 0);
    // This form takes a Message by reference. Unlike the form that is handed the payload itself,
    // which frees it when the post fails, it leaves the payload in place so that the caller can
    // try again.
    Message retry{0, 1, 0, 0, std::make_unique<Counted>(alive)};
    EXPECT_FALSE(PostThreadMessage(id, retry));
    EXPECT_TRUE(retry.payload) << "a refused post leaves the message to the caller";
}

TEST(Messages, DispatchReachesTheTargetAndLetsItsExceptionThrough) {
    std::vector<int> calls;
    Window a([&](Message& m) { calls.push_back(10 + int(m.message)); });
    Window b([&](Message& m) {
        calls.push_back(20 + int(m.message));
        if (m.message == 2) {
            throw std::runtime_error("from the procedure");
        }
    });
    PostMessage(a.Handle(), 1);
    // Has no window, so no procedure runs for it and no number for it appears in calls.
    PostThreadMessage(CurrentThreadId(), 5);
    PostMessage(b.Handle(), 1);
    PostMessage(b.Handle(), 2);
    EXPECT_THROW(DispatchMessages(), std::runtime_error);
    // The tens name the window and the ones the message: 11 from a, then 21 and 22 from b. The 22
    // is there because b records the call before it throws.
    EXPECT_EQ(calls, (std::vector<int>{11, 21, 22}));
}

TEST(Events, ManualAndAutoReset) {
    struct Case {
        Event::Kind kind;
        bool initial;
        bool firstWait, secondWait;
    } cases[] = {
        {Event::Kind::ManualReset, true, true, true},
        {Event::Kind::AutoReset, true, true, false},
        {Event::Kind::ManualReset, false, false, false},
        {Event::Kind::AutoReset, false, false, false},
    };
    for (const Case& c : cases) {
        Event e(c.kind, c.initial);
        // Wait(0) only looks and returns. For an auto-reset event a successful look uses up the
        // signal, so the second one fails; a manual-reset event answers both.
        EXPECT_EQ(e.Wait(0), c.firstWait);
        EXPECT_EQ(e.Wait(0), c.secondWait);
        e.Set();
        EXPECT_TRUE(e.IsSet());
        // Takes back a signal that no wait has used, for both kinds.
        e.Reset();
        EXPECT_FALSE(e.Wait(0));
    }
}

TEST(Events, ACrossThreadSignalWakesTheCombinedWaitAtOnce) {
    Event first(Event::Kind::AutoReset, false), second(Event::Kind::ManualReset, false);
    Event* events[] = {&first, &second};
    auto start = Clock::now();
    std::thread setter([&] {
        std::this_thread::sleep_for(20ms);
        second.Set();
    });
    WaitResult r = MsgWaitForMultipleObjects(events, 5000);
    setter.join();
    // The index is the place in the events array, so second is number 1.
    EXPECT_TRUE(r.IsEvent(1));
    // The signal comes after 20 ms and the time-out after 5000; 2000 separates the two with room
    // for a slow machine.
    EXPECT_LT(MsSince(start), 2000);
    EXPECT_TRUE(second.IsSet()) << "a manual-reset event stays set";

    // A post from another thread wakes it as input.
    start = Clock::now();
    ThreadId me = CurrentThreadId();
    std::thread poster([me] {
        std::this_thread::sleep_for(20ms);
        PostThreadMessage(me, 9);
    });
    // second is still set from before; without this the next wait would return for it and not for
    // the posted message.
    second.Reset();
    r = MsgWaitForMultipleObjects(events, 5000);
    poster.join();
    EXPECT_EQ(r.kind, WaitResult::Kind::Input);
    EXPECT_LT(MsSince(start), 2000);
    DispatchMessages();
}

// A quiet post does not wake a blocked wait, nor make the queue's descriptor readable; a wait
// that starts with it queued returns at once, and the next ordinary post or WakeThread wakes
// the thread for it.
TEST(Messages, AQuietPostWaitsForTheThreadToWakeForAnotherReason) {
    auto readable = [] {
        // A zero time-out makes poll a mere look at the descriptor, without blocking.
        pollfd entry{QueueDescriptor(), POLLIN, 0};
        return poll(&entry, 1, 0) == 1;
    };
    const ThreadId me = CurrentThreadId();
    EnsureMessageQueue();
    Message quiet;
    quiet.message = 7;
    ASSERT_TRUE(PostThreadMessageQuietly(me, quiet));
    EXPECT_FALSE(readable());
    // Nothing has signalled the descriptor, so the wait must look at the queue itself before it
    // blocks.
    EXPECT_EQ(WaitInput(1000).kind, WaitResult::Kind::Input) << "a wait sees what is queued";
    EXPECT_EQ(TakeMessage()->message, 7u);

    for (bool byWake : {false, true}) {
        SCOPED_TRACE(byWake ? "WakeThread" : "an ordinary post");
        std::atomic<bool> queued{false};
        std::thread poster([&] {
            Message m;
            m.message = 8;
            PostThreadMessageQuietly(me, m);
            queued = true;
            // Long enough to show the difference: had the quiet post woken the poll, it would end
            // near 0 ms and not near 200.
            std::this_thread::sleep_for(200ms);
            if (byWake) {
                WakeThread(me);
            } else {
                PostThreadMessage(me, 9);
            }
        });
        // Makes sure the quiet message is in the queue before the poll starts, so that it alone
        // fails to end it.
        while (!queued) {
            std::this_thread::yield();
        }
        // The wait blocks, as the message came after the look at the queue.
        pollfd entry{QueueDescriptor(), POLLIN, 0};
        auto start = Clock::now();
        // Polls the descriptor directly, because a wait on the queue would find message 8 there
        // and return at once.
        EXPECT_EQ(poll(&entry, 1, 5000), 1);
        // The start is read a little after the poster's sleep began, hence 150 and not 200.
        EXPECT_GE(MsSince(start), 150);
        poster.join();
        // The quiet message keeps its place: 8 comes out before the 9 that woke the thread.
        EXPECT_EQ(TakeMessage()->message, 8u);
        if (!byWake) {
            EXPECT_EQ(TakeMessage()->message, 9u);
        }
        EXPECT_FALSE(HasMessage());
        EXPECT_FALSE(readable()) << "cleared with the last message";
    }
}

TEST(Events, TheCombinedWaitTimesOutWhenNothingHappens) {
    Event e(Event::Kind::AutoReset, false);
    Event* events[] = {&e};
    for (int timeout : {0, 30}) {
        auto start = Clock::now();
        // The queue has to be empty here, or the wait would report input instead.
        EXPECT_EQ(MsgWaitForMultipleObjects(events, timeout).kind, WaitResult::Kind::Timeout);
        EXPECT_GE(MsSince(start), timeout);
    }
    EXPECT_FALSE(e.Wait(20));
}

// A thread that watches before it sleeps still wakes for what it waits on and keeps its
// time-out; once the span is over, its waits sleep again.
TEST(Events, AWaitThatPollsBeforeSleepingEndsAsAnyOtherAndThenSleeps) {
    // CPU time of this thread alone. Sleeping adds next to nothing to it and polling adds all the
    // time that passes, which is how the last check tells them apart.
    auto threadCpu = [] {
        timespec now{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
        return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
    };
    Event e(Event::Kind::AutoReset, false);
    Event* events[] = {&e};

    // The span is far longer than the three waits that follow, so all of them run while polling is
    // on.
    PollBeforeSleeping(10s);
    auto start = Clock::now();
    EXPECT_EQ(MsgWaitForMultipleObjects(events, 30).kind, WaitResult::Kind::Timeout);
    EXPECT_LT(MsSince(start), 2000) << "the time-out holds while the wait polls";
    std::thread setter([&] {
        std::this_thread::sleep_for(20ms);
        e.Set();
    });
    EXPECT_TRUE(MsgWaitForMultipleObjects(events, 5000).IsEvent(0));
    setter.join();
    PostThreadMessage(CurrentThreadId(), 9);
    // The event is auto-reset and was used up by the wait above, so only the posted message can
    // end this one.
    EXPECT_EQ(MsgWaitForMultipleObjects(events, 5000).kind, WaitResult::Kind::Input);
    DispatchMessages();

    PollBeforeSleeping(1ms);
    // Outlasts the new span of 1 ms, so polling is over before the CPU time is read.
    std::this_thread::sleep_for(5ms);
    auto cpu = threadCpu();
    EXPECT_EQ(MsgWaitForMultipleObjects(events, 200).kind, WaitResult::Kind::Timeout);
    // A wait that polled throughout would use about 200 ms of CPU; half of that is the limit.
    EXPECT_LT(threadCpu() - cpu, 100ms) << "the wait slept once the span was over";
}

TEST(Events, AnInnerWaitIsWokenByTheMessagesQueuedBehindItsHandler) {
    Event never(Event::Kind::ManualReset, false);
    Event* events[] = {&never};
    WaitResult inner;
    long long innerMs = -1;
    Window window([&](Message& m) {
        if (m.message == 1) {
            auto start = Clock::now();
            // Runs inside the handler of message 1 while message 2 is still queued. The event is
            // never set, so only that message can end the wait before its 3000 ms.
            inner = MsgWaitForMultipleObjects(events, 3000);
            innerMs = MsSince(start);
        }
    });
    PostMessage(window.Handle(), 1);
    PostMessage(window.Handle(), 2);
    ASSERT_EQ(WaitInput(1000).kind, WaitResult::Kind::Input);
    // Takes message 1 alone, so that 2 is left behind for the inner wait.
    auto m = TakeMessage();
    DispatchMessage(*m);
    EXPECT_EQ(inner.kind, WaitResult::Kind::Input);
    EXPECT_LT(innerMs, 1000);
    DispatchMessages();
}

namespace {

// A toolkit stand-in: records its calls and can simulate input or a nested wait.
struct FakePump : WaitPump {
    std::vector<int> timeouts;
    std::function<bool(std::span<const pollfd>, int)> onBlock;
    bool Block(std::span<const pollfd> fds, int timeoutMs) override {
        // Stored before onBlock runs, so onBlock sees its own call already counted; a size of 1
        // means the first call.
        timeouts.push_back(timeoutMs);
        // True tells the wait that the toolkit had input; false sends it back to look at its own
        // events and queue. onBlock must be set before a wait, as calling an empty function
        // throws.
        return onBlock(fds, timeoutMs);
    }
};

struct PumpInstalled {
    // Installing returns the pump that was there, and the destructor puts it back. Declare this
    // after the pump it installs, so that the pump is taken out before it is destroyed.
    explicit PumpInstalled(WaitPump* pump) : FPrevious(InstallWaitPump(pump)) {}
    ~PumpInstalled() { InstallWaitPump(FPrevious); }
    WaitPump* FPrevious;
};

} // namespace

TEST(WaitPump, BlocksInsteadOfTheWaitAndSeesEveryDescriptor) {
    Event e(Event::Kind::AutoReset, false);
    Event* events[] = {&e};
    FakePump pump;
    pump.onBlock = [](std::span<const pollfd> fds, int timeoutMs) {
        // The span is read-only and poll writes its results into the entries, so it works on a
        // copy. The wait does not need them: it finds the event by itself after the false.
        std::vector<pollfd> copy(fds.begin(), fds.end());
        poll(copy.data(), copy.size(), timeoutMs);
        return false;
    };
    PumpInstalled installed(&pump);
    std::thread setter([&] {
        std::this_thread::sleep_for(20ms);
        e.Set();
    });
    auto start = Clock::now();
    WaitResult r = MsgWaitForMultipleObjects(events, 5000);
    setter.join();
    EXPECT_TRUE(r.IsEvent(0));
    EXPECT_LT(MsSince(start), 2000);
    ASSERT_FALSE(pump.timeouts.empty());
    // Earlier turns may come with shorter times, so only the last one is checked.
    EXPECT_GT(pump.timeouts.back(), 4000) << "the blocking turn has the wait's time";
    // The plain event wait never runs the pump.
    pump.timeouts.clear();
    EXPECT_FALSE(e.Wait(10));
    EXPECT_TRUE(pump.timeouts.empty());
}

TEST(WaitPump, WaitsThatNeverBlockStillGiveTheToolkitItsTurns) {
    // Messages queued back to back, as replies during a busy pass: each wait returns at once.
    FakePump pump;
    pump.onBlock = [](std::span<const pollfd>, int) { return false; };
    PumpInstalled installed(&pump);
    Window window([](Message&) {});
    const auto start = Clock::now();
    while (MsSince(start) < 200) {
        // The message is queued before the wait starts, so the wait never has a reason to block.
        PostMessage(window.Handle(), 1);
        ASSERT_EQ(MsgWaitForMultipleObjects({}, 5000).kind, WaitResult::Kind::Input);
        DispatchMessages();
    }
    // About one turn per 20 ms, each without waiting; none without the turns.
    EXPECT_GE(pump.timeouts.size(), 4u);
    EXPECT_LE(pump.timeouts.size(), 40u);
    for (int timeout : pump.timeouts) {
        EXPECT_EQ(timeout, 0);
    }
}

TEST(WaitPump, ToolkitInputEndsTheWaitAsInput) {
    FakePump pump;
    // Claims toolkit input on each call while the queue itself is empty.
    pump.onBlock = [](std::span<const pollfd>, int) { return true; };
    PumpInstalled installed(&pump);
    EXPECT_EQ(WaitInput(5000).kind, WaitResult::Kind::Input);
    // Waiting for events alone ignores it and still honours the time-out.
    Event e(Event::Kind::AutoReset, false);
    Event* events[] = {&e};
    // The last argument leaves input out of the wait, so the pump's repeated true does not end it
    // and only the 20 ms do.
    EXPECT_EQ(MsgWaitForMultipleObjects(events, 20, false).kind, WaitResult::Kind::Timeout);
}

TEST(WaitPump, AnInnerWaitHoldsTheOuterTimeOut) {
    FakePump pump;
    int depth = 0;
    WaitResult inner;
    pump.onBlock = [&](std::span<const pollfd>, int timeoutMs) {
        // Only the first call of the outer wait starts the inner one. The inner wait's own calls
        // come with depth 1 and go on to the sleep below.
        if (depth == 0 && pump.timeouts.size() == 1) {
            // A toolkit handler starts a wait of its own that outlasts the outer time-out.
            ++depth;
            // Lasts 150 ms, longer than the 100 ms of the outer wait it interrupts.
            inner = WaitInput(150);
            --depth;
            return false;
        }
        if (depth == 0) {
            return true; // the next turn of the outer wait: some input
        }
        // Lets the inner wait's time really pass, so that it ends by its time-out.
        std::this_thread::sleep_for(std::chrono::milliseconds(timeoutMs));
        return false;
    };
    PumpInstalled installed(&pump);
    WaitResult outer = WaitInput(100);
    EXPECT_EQ(inner.kind, WaitResult::Kind::Timeout);
    EXPECT_EQ(outer.kind, WaitResult::Kind::Input)
        << "the outer wait timed out the moment the inner one returned";
    // Calls: outer, inner (one or more), outer again with time left.
    ASSERT_GE(pump.timeouts.size(), 3u);
    // The inner 150 ms are not charged to the outer 100. If they were, no time would be left for
    // this last turn.
    EXPECT_GT(pump.timeouts.back(), 50);
}

TEST(Descriptors, TheDescriptorWaitStopsOnlyForItsMessage) {
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    Event terminate(Event::Kind::AutoReset, false);
    Event* events[] = {&terminate};
    using O = DescriptorWait::Outcome;

    // Stays in the queue through both waits below, so the second must find its stop message behind
    // another one.
    PostThreadMessage(CurrentThreadId(), 5); // not the one it stops for
    EXPECT_EQ(WaitForDescriptor(pair[0], POLLIN, events, 3023, 20).outcome, O::Timeout);
    ThreadId me = CurrentThreadId();
    std::thread poster([me] {
        std::this_thread::sleep_for(20ms);
        PostThreadMessage(me, 3023);
    });
    auto start = Clock::now();
    EXPECT_EQ(WaitForDescriptor(pair[0], POLLIN, events, 3023, 5000).outcome, O::StopMessage);
    EXPECT_LT(MsSince(start), 2000);
    poster.join();
    // Clears what is still queued, so that no stop message ends the waits below.
    DispatchMessages();

    ASSERT_EQ(write(pair[1], "x", 1), 1);
    EXPECT_EQ(WaitForDescriptor(pair[0], POLLIN, events, 3023, 5000).outcome, O::Ready);
    terminate.Set();
    // Waits on the other end, which has nothing to read because the byte went to pair[0]; only the
    // event can end it.
    auto r = WaitForDescriptor(pair[1], POLLIN, events, 3023, 5000);
    EXPECT_EQ(r.outcome, O::Event);
    EXPECT_EQ(r.index, 0);
    close(pair[0]);
    close(pair[1]);
}

TEST(Threads, KnowTheirIdBeforeTheyRunAndReportTheirEnd) {
    struct Probe : Thread {
        std::promise<ThreadId> ran;
        Event release{Event::Kind::ManualReset, false};
        void Execute() override {
            ran.set_value(CurrentThreadId());
            release.Wait(Infinite);
            // An exception that leaves Execute goes no further: the thread ends normally and the
            // test goes on.
            throw std::runtime_error("discarded");
        }
        // Joins here because ran and release are destroyed right after this body, before the base
        // class destructor, and the thread still uses them.
        ~Probe() override { Join(); }
    } probe;
    // Read before Start and compared below with what the running thread says of itself.
    ThreadId id = probe.ThreadID();
    probe.Start();
    EXPECT_EQ(probe.ran.get_future().get(), id);
    // The thread is held at release, so this wait has to run out.
    EXPECT_FALSE(probe.WaitFor(10));
    probe.release.Set();
    EXPECT_TRUE(probe.WaitFor(2000));
}
