#include "app/Pump.h"

#include <QCoreApplication>
#include <QEvent>
#include <QSocketNotifier>
#include <QTimer>

#include "app/Toolkit.h"

namespace ui {

struct QtWaitPump::Frame {
    std::vector<std::unique_ptr<QSocketNotifier>> notifiers;
    std::vector<bool> fired;
    bool ready = false;
};

QtWaitPump::QtWaitPump(const bool& terminated) : FTerminated(terminated) {
    plat::EnsureMessageQueue();
    FQueueDescriptor = plat::QueueDescriptor();
    FQueueNotifier = std::make_unique<QSocketNotifier>(FQueueDescriptor, QSocketNotifier::Read);
    QObject::connect(FQueueNotifier.get(), &QSocketNotifier::activated, this,
                     [this] { QueueReady(); });
    QCoreApplication::instance()->installEventFilter(this);
    FPrevious = plat::InstallWaitPump(this);
}

QtWaitPump::~QtWaitPump() {
    plat::InstallWaitPump(FPrevious);
    if (QCoreApplication::instance()) {
        QCoreApplication::instance()->removeEventFilter(this);
    }
}

// The descriptor stays readable while any message is queued, so one message per activation
// is enough, and a handler that starts a nested wait is still woken by those behind it.
void QtWaitPump::QueueReady() {
    std::optional<plat::Message> message = plat::TakeMessage();
    if (!message) {
        return;
    }
    ++FTrafficCount;
    try {
        plat::DispatchMessage(*message);
    } catch (...) {
        HandleException();
    }
}

bool QtWaitPump::eventFilter(QObject* watched, QEvent* event) {
    switch (event->type()) {
    case QEvent::KeyPress:
    case QEvent::KeyRelease:
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseButtonDblClick:
    case QEvent::MouseMove:
    case QEvent::Wheel:
        ++FInputCount;
        break;
    default:
        break;
    }
    return QObject::eventFilter(watched, event);
}

void QtWaitPump::EnableFrame(Frame& frame, bool enable) {
    for (std::size_t i = 0; i < frame.notifiers.size(); ++i) {
        frame.notifiers[i]->setEnabled(enable && !frame.fired[i]);
    }
}

bool QtWaitPump::Block(std::span<const pollfd> fds, int timeoutMs) {
    if (FTerminated) {
        throw Abort();
    }
    Frame frame;
    for (const pollfd& entry : fds) {
        if (entry.fd == FQueueDescriptor || entry.fd < 0) {
            continue; // the queue's own notifier serves every loop
        }
        for (auto [mask, type] : {std::pair{POLLIN, QSocketNotifier::Read},
                                  std::pair{POLLOUT, QSocketNotifier::Write}}) {
            if (entry.events & mask) {
                auto notifier = std::make_unique<QSocketNotifier>(entry.fd, type);
                std::size_t index = frame.notifiers.size();
                QObject::connect(notifier.get(), &QSocketNotifier::activated, this,
                                 [&frame, index] {
                                     frame.ready = true;
                                     frame.fired[index] = true;
                                     frame.notifiers[index]->setEnabled(false);
                                 });
                frame.notifiers.push_back(std::move(notifier));
                frame.fired.push_back(false);
            }
        }
    }
    // An inner wait watches the same descriptors; the outer one's notifiers rest meanwhile.
    if (!FFrames.empty()) {
        EnableFrame(*FFrames.back(), false);
    }
    FFrames.push_back(&frame);
    struct Leave {
        QtWaitPump& pump;
        ~Leave() {
            pump.FFrames.pop_back();
            if (!pump.FFrames.empty()) {
                pump.EnableFrame(*pump.FFrames.back(), true);
            } else if (pump.FTerminated) {
                // The last wait has unwound: now the main loop may end.
                QMetaObject::invokeMethod(QCoreApplication::instance(), &QCoreApplication::quit,
                                          Qt::QueuedConnection);
            }
        }
    } leave{*this};

    bool timedOut = false;
    QTimer timer;
    if (timeoutMs > 0) {
        timer.setSingleShot(true);
        timer.setTimerType(Qt::PreciseTimer);
        QObject::connect(&timer, &QTimer::timeout, [&timedOut] { timedOut = true; });
        timer.start(timeoutMs);
    }
    const std::uint64_t input = FInputCount;
    const std::uint64_t traffic = FTrafficCount;
    for (;;) {
        QCoreApplication::processEvents(timeoutMs == 0 ? QEventLoop::AllEvents
                                                       : QEventLoop::WaitForMoreEvents);
        if (FTerminated) {
            throw Abort();
        }
        if (FInputCount != input || FTrafficCount != traffic) {
            return true;
        }
        if (frame.ready || timedOut || timeoutMs == 0) {
            return false;
        }
    }
}

} // namespace ui
