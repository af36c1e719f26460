#pragma once

// The pump: lets every Qt loop on the user-interface thread (the main loop, a modal box's loop,
// a nested wait) dispatch the platform layer's message queue, and lets the platform layer's
// waits on that thread run Qt's event processing instead of blocking by themselves.

#include <QObject>
#include <QTimer>
#include <cstdint>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "platform/Messages.h"

class QSocketNotifier;

namespace ui {

class QtWaitPump : public QObject, public plat::WaitPump {
public:
    // Installs itself on the calling thread; `terminated` is read before every turn of a wait.
    explicit QtWaitPump(const bool& terminated);
    ~QtWaitPump() override;

    // Runs Qt's loop until one of fds is ready, the time-out passes, or the queue's traffic or
    // the user's input (keyboard, mouse) was handled (true). Raises the silent abort when the
    // program is shutting down. The toolkit's own timers and repaints do not end it: a blinking
    // caret would otherwise keep a silent server's command waiting forever.
    bool Block(std::span<const pollfd> fds, int timeoutMs) override;

    int Depth() const { return static_cast<int>(FFrames.size()); }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    struct Frame;
    using NotifierKey = std::pair<int, int>; // descriptor, QSocketNotifier::Type
    void QueueReady();
    void NotifierActivated(NotifierKey key);
    void EnableFor(const Frame* frame);
    void ArmTimer(int timeoutMs);

    const bool& FTerminated;
    plat::WaitPump* FPrevious = nullptr;
    int FQueueDescriptor = -1;
    // One notifier per descriptor and thread: two on one descriptor break Qt's dispatcher.
    std::unique_ptr<QSocketNotifier> FQueueNotifier;
    std::uint64_t FInputCount = 0;
    std::uint64_t FTrafficCount = 0;
    std::vector<Frame*> FFrames;
    // Made once and kept: a scan waits thousands of times, and building a notifier and a timer
    // for every wait cost more than the wait's own work.
    std::map<NotifierKey, std::unique_ptr<QSocketNotifier>> FNotifiers;
    QTimer FTimer;
    std::uint64_t FTimerFires = 0;
};

} // namespace ui
