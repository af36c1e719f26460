#pragma once

// Shows a change at most once per frame of the screen: a change that comes sooner than a frame
// after the last one shown waits for a timer at the next frame, and Flush shows at once. What
// the user sees is the same at the screen's own rate; a scan of thousands of messages no
// longer repaints or relayouts for every one of them.

#include <QObject>
#include <QTimer>
#include <chrono>
#include <functional>

class QWidget;

class TFramePacer : public QObject {
public:
    // `show` puts the latest state on the screen; `shownOn` (may be null: the primary screen)
    // names the screen whose rate counts.
    TFramePacer(const QWidget* shownOn, std::function<void()> show);

    // Reads the screen's frame and counts it from now, dropping a change not yet shown.
    void Restart();
    // There is something new to show.
    void Changed();
    // Shows it now.
    void Flush();

private:
    // Looked up once a pass: asking the screen cost more than a step.
    std::chrono::steady_clock::duration ScreenFrame() const;

    const QWidget* FShownOn;
    std::function<void()> FShow;
    QTimer FTimer;
    std::chrono::steady_clock::duration FFrame{};
    std::chrono::steady_clock::time_point FShown{};
};
