#pragma once

// Steps a progress bar at most once per frame of its screen. The bar repaints itself inside
// every change of its value that moves it by a pixel, which in a scan of a few thousand
// messages was a tenth of the window's work; what the user sees is the same at the screen's
// own rate. A step that comes too soon is shown by a timer at the next frame, and Flush shows
// the count at once (at the end of a pass, whatever ended it).

#include <QObject>
#include <QTimer>
#include <chrono>

class QProgressBar;

class TProgressPacer : public QObject {
public:
    explicit TProgressPacer(QProgressBar& bar);

    // Range 0 to maximum (at least 1), shown at 0 at once.
    void Start(int maximum);
    void Step();
    void Flush();

private:
    // The screen's frame, looked up once a pass: asking the screen cost more than the step.
    std::chrono::steady_clock::duration ScreenFrame() const;

    QProgressBar& FBar;
    QTimer FTimer;
    int FValue = 0;
    std::chrono::steady_clock::duration FFrame{};
    std::chrono::steady_clock::time_point FShown{};
};
