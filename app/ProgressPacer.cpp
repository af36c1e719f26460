#include "app/ProgressPacer.h"

#include <QProgressBar>
#include <QScreen>
#include <algorithm>

TProgressPacer::TProgressPacer(QProgressBar& bar) : QObject(&bar), FBar(bar) {
    FTimer.setSingleShot(true);
    FTimer.setTimerType(Qt::PreciseTimer);
    connect(&FTimer, &QTimer::timeout, this, &TProgressPacer::Flush);
}

std::chrono::steady_clock::duration TProgressPacer::ScreenFrame() const {
    const QScreen* screen = FBar.screen();
    const double hertz = screen && screen->refreshRate() > 0 ? screen->refreshRate() : 60.0;
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(1.0 / std::clamp(hertz, 1.0, 1000.0)));
}

void TProgressPacer::Start(int maximum) {
    FTimer.stop();
    FValue = 0;
    FFrame = ScreenFrame();
    // An empty range would make the bar show its endless busy animation.
    FBar.setMaximum(std::max(maximum, 1));
    FBar.setMinimum(0);
    FBar.setValue(0);
    FShown = std::chrono::steady_clock::now();
}

void TProgressPacer::Step() {
    ++FValue;
    const auto since = std::chrono::steady_clock::now() - FShown;
    if (since >= FFrame) {
        Flush();
    } else if (!FTimer.isActive()) {
        FTimer.start(std::chrono::ceil<std::chrono::milliseconds>(FFrame - since));
    }
}

void TProgressPacer::Flush() {
    FTimer.stop();
    FBar.setValue(FValue);
    FShown = std::chrono::steady_clock::now();
}
