#pragma once

// Steps a progress bar at most once per frame of its screen. The bar repaints itself inside
// every change of its value that moves it by a pixel, which in a scan of a few thousand
// messages was a tenth of the window's work. Flush shows the count at once (at the end of a
// pass, whatever ended it).

#include <QObject>

#include "app/FramePacer.h"

class QProgressBar;

class TProgressPacer : public QObject {
public:
    explicit TProgressPacer(QProgressBar& bar);

    // Range 0 to maximum (at least 1), shown at 0 at once.
    void Start(int maximum);
    void Step();
    void Flush();

private:
    QProgressBar& FBar;
    int FValue = 0;
    TFramePacer FPacer;
};
