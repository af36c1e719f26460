// The progress bar stepped at the screen's rate: every step counts, the bar shows at most one
// value a frame, and the count is shown at the next frame or at once when flushed.
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QProgressBar>
#include <QTest>

#include "app/ProgressPacer.h"

namespace {

TEST(ProgressPacer, ShowsAtMostOneValueAFrameAndEveryStepInTheEnd) {
    QProgressBar bar;
    bar.show();
    TProgressPacer pacer(bar);
    int changes = 0;
    QObject::connect(&bar, &QProgressBar::valueChanged, [&] { ++changes; });
    pacer.Start(5000);
    EXPECT_EQ(bar.value(), 0);
    EXPECT_EQ(bar.maximum(), 5000);
    QElapsedTimer clock;
    clock.start();
    for (int i = 0; i < 4000; ++i) {
        pacer.Step();
    }
    // 60 frames a second at most; generously, one per millisecond the loop took and one more.
    EXPECT_LE(changes, clock.elapsed() + 1);
    // A step too soon for its frame is shown at the next one.
    QTRY_COMPARE_WITH_TIMEOUT(bar.value(), 4000, 1000);
    pacer.Step();
    pacer.Flush();
    EXPECT_EQ(bar.value(), 4001) << "flushed at once";
}

TEST(ProgressPacer, AStartShowsZeroAtOnceAndDropsAPendingStep) {
    QProgressBar bar;
    TProgressPacer pacer(bar);
    pacer.Start(10);
    pacer.Step();
    pacer.Step(); // within the frame of the first: pending
    pacer.Start(0);
    EXPECT_EQ(bar.value(), 0);
    EXPECT_EQ(bar.maximum(), 1) << "an empty range would show the busy animation";
    QTest::qWait(50);
    EXPECT_EQ(bar.value(), 0);
}

} // namespace
