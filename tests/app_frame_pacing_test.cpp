// The progress bar and the message list at the screen's rate: every step and every row counts,
// the view learns of at most one change a frame, and the latest is shown at the next frame or
// at once when flushed.
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QListView>
#include <QProgressBar>
#include <QSignalSpy>
#include <QTest>

#include "app/MessageList.h"
#include "app/ProgressPacer.h"
#include "app/TimeText.h"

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

TEST(MessageList, NewRowsReachTheViewAtMostOnceAFrameAndAllOfThemInTheEnd) {
    QListView view;
    TMessageListModel list(nullptr, &view);
    view.setModel(&list);
    view.show();
    QSignalSpy inserted(&list, &QAbstractItemModel::rowsInserted);
    QElapsedTimer clock;
    clock.start();
    for (int i = 0; i < 4000; ++i) {
        list.Add("Subject " + std::to_string(i), 40000.5 + i, i);
    }
    EXPECT_LE(inserted.count(), clock.elapsed() + 1);
    QTRY_COMPARE_WITH_TIMEOUT(list.rowCount(), 4000, 1000);
    const QModelIndex last = list.index(3999);
    EXPECT_EQ(list.data(last).toString().toStdString(), MessageLine("Subject 3999", 43999.5));
    EXPECT_EQ(list.data(last, Qt::UserRole).toInt(), 3999);

    list.Add("One more", 40000, 4000);
    list.Flush();
    EXPECT_EQ(list.rowCount(), 4001) << "flushed at once";
    EXPECT_EQ(list.data(list.index(4000)).toString().toStdString(), MessageLine("One more", 40000));
    list.Add("Pending", 40000, 4001);
    list.Clear();
    QTest::qWait(50);
    EXPECT_EQ(list.rowCount(), 0) << "a clear drops a row not yet shown";
}

} // namespace
