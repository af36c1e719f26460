#include "app/ProgressPacer.h"

#include <QProgressBar>
#include <algorithm>

TProgressPacer::TProgressPacer(QProgressBar& bar)
    : QObject(&bar), FBar(bar), FPacer(&bar, [this] { FBar.setValue(FValue); }) {}

void TProgressPacer::Start(int maximum) {
    FPacer.Restart();
    FValue = 0;
    // An empty range would make the bar show its endless busy animation.
    FBar.setMaximum(std::max(maximum, 1));
    FBar.setMinimum(0);
    FBar.setValue(0);
}

void TProgressPacer::Step() {
    ++FValue;
    FPacer.Changed();
}

void TProgressPacer::Flush() {
    FPacer.Flush();
}
