/*
 * Limits how often FShow runs: Changed calls it at once when a frame has passed since the last
 * show, and otherwise starts one timer that ends in Flush, which later changes in that frame
 * share.
 */
#include "app/FramePacer.h"

#include <QGuiApplication>
#include <QScreen>
#include <QWidget>
#include <algorithm>

TFramePacer::TFramePacer(const QWidget* shownOn, std::function<void()> show)
    : FShownOn(shownOn), FShow(std::move(show)) {
    FTimer.setSingleShot(true);
    FTimer.setTimerType(Qt::PreciseTimer);
    connect(&FTimer, &QTimer::timeout, this, &TFramePacer::Flush);
    FFrame = ScreenFrame();
}

std::chrono::steady_clock::duration TFramePacer::ScreenFrame() const {
    const QScreen* screen = FShownOn ? FShownOn->screen() : QGuiApplication::primaryScreen();
    const double hertz = screen && screen->refreshRate() > 0 ? screen->refreshRate() : 60.0;
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(1.0 / std::clamp(hertz, 1.0, 1000.0)));
}

void TFramePacer::Restart() {
    FTimer.stop();
    FFrame = ScreenFrame();
    FShown = std::chrono::steady_clock::now();
}

void TFramePacer::Changed() {
    const auto since = std::chrono::steady_clock::now() - FShown;
    if (since >= FFrame) {
        Flush();
    } else if (!FTimer.isActive()) {
        // Rounded up, or the timer could fire within the frame: at 60 Hz, 5 ms after a show, 11.67
        // ms are left and it waits 12.
        FTimer.start(std::chrono::ceil<std::chrono::milliseconds>(FFrame - since));
    }
}

void TFramePacer::Flush() {
    FTimer.stop();
    FShow();
    // Taken after FShow returns, so a slow show does not use up the next frame.
    FShown = std::chrono::steady_clock::now();
}
