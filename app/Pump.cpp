#include "app/Pump.h"

#include <QCoreApplication>
#include <QEvent>
#include <QSocketNotifier>
#include <QTimer>
#include <algorithm>

#include "app/Toolkit.h"

namespace ui {

struct QtWaitPump::Frame {
    std::vector<NotifierKey> watched;
    bool ready = false;
};

QtWaitPump::QtWaitPump(const bool& terminated) : FTerminated(terminated) {
    plat::EnsureMessageQueue();
    FQueueDescriptor = plat::QueueDescriptor();
    FQueueNotifier = std::make_unique<QSocketNotifier>(FQueueDescriptor, QSocketNotifier::Read);
    QObject::connect(FQueueNotifier.get(), &QSocketNotifier::activated, this,
                     [this] { QueueReady(); });
    FTimer.setSingleShot(true);
    FTimer.setTimerType(Qt::PreciseTimer);
    QObject::connect(&FTimer, &QTimer::timeout, this, [this] { ++FTimerFires; });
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

void QtWaitPump::NotifierActivated(NotifierKey key) {
    const Frame* top = FFrames.empty() ? nullptr : FFrames.back();
    if (top && std::find(top->watched.begin(), top->watched.end(), key) != top->watched.end()) {
        FFrames.back()->ready = true;
    }
    // Level-triggered: until the wait has taken what is ready, the descriptor would fire again.
    FNotifiers[key]->setEnabled(false);
}

// Only what the innermost wait watches is enabled; the others rest, so that a descriptor an
// outer wait watches does not fire while an inner one runs. Unchanged notifiers are not touched.
void QtWaitPump::EnableFor(const Frame* frame) {
    for (auto& [key, notifier] : FNotifiers) {
        bool wanted = frame && std::find(frame->watched.begin(), frame->watched.end(), key) !=
                                   frame->watched.end();
        if (notifier->isEnabled() != wanted) {
            notifier->setEnabled(wanted);
        }
    }
}

// One timer serves every wait: it is restarted only when it is not running or would fire
// later than this wait's time-out. Firing early is harmless: the wait checks its own deadline.
void QtWaitPump::ArmTimer(int timeoutMs) {
    if (timeoutMs <= 0) {
        return;
    }
    if (!FTimer.isActive() || FTimer.remainingTime() > timeoutMs) {
        FTimer.start(timeoutMs);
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
            if (!(entry.events & mask)) {
                continue;
            }
            NotifierKey key{entry.fd, static_cast<int>(type)};
            std::unique_ptr<QSocketNotifier>& notifier = FNotifiers[key];
            if (!notifier) {
                notifier = std::make_unique<QSocketNotifier>(entry.fd, type);
                QObject::connect(notifier.get(), &QSocketNotifier::activated, this,
                                 [this, key] { NotifierActivated(key); });
            }
            frame.watched.push_back(key);
        }
    }
    FFrames.push_back(&frame);
    EnableFor(&frame);
    struct Leave {
        QtWaitPump& pump;
        ~Leave() {
            pump.FFrames.pop_back();
            if (!pump.FFrames.empty()) {
                // The outer wait's descriptors fire again.
                pump.EnableFor(pump.FFrames.back());
            } else if (pump.FTerminated) {
                // The last wait has unwound: now the main loop may end.
                QMetaObject::invokeMethod(QCoreApplication::instance(), &QCoreApplication::quit,
                                          Qt::QueuedConnection);
            }
        }
    } leave{*this};

    ArmTimer(timeoutMs);
    const std::uint64_t fires = FTimerFires;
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
        if (frame.ready || FTimerFires != fires || timeoutMs == 0) {
            return false;
        }
    }
}

} // namespace ui
