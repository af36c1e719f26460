/*
 * Checks how exceptions become error boxes, how message boxes answer keys, and how waits serve Qt
 * and the platform's message queue together. Tests that only inspect requests keep a BoxRecorder
 * on the stack; those that open a real box queue the key press first, because the call blocks
 * until the box closes. The pump tests queue messages or input, wait on an event, and judge the
 * wait by its result and duration. The caret's flash time and the terminated state belong to the
 * whole process, so the tests that change them put them back.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QElapsedTimer>
#include <QFontMetrics>
#include <QLineEdit>
#include <QPushButton>
#include <QStyleHints>
#include <QTest>
#include <atomic>
#include <thread>

#include "app/Toolkit.h"
#include "platform/Exception.h"
#include "platform/Messages.h"
#include "support/app_support.h"

using testsupport::BoxRecorder;
using testsupport::Soon;

namespace {

plat::WaitResult::Kind WaitOnce(plat::Event& event, int timeoutMs) {
    plat::Event* events[] = {&event};
    return plat::MsgWaitForMultipleObjects(events, timeoutMs).kind;
}

// Waits as a mail command does: every wake-up by input dispatches the queue and starts the
// time-out anew.
plat::WaitResult::Kind WaitLikeACommand(plat::Event& event, int timeoutMs) {
    for (;;) {
        // The full time-out is passed again each round, so the total wait can far exceed timeoutMs
        // while input keeps coming.
        plat::WaitResult::Kind kind = WaitOnce(event, timeoutMs);
        if (kind != plat::WaitResult::Kind::Input) {
            return kind;
        }
        plat::DispatchMessages();
    }
}

} // namespace

TEST(DefaultExceptionHandler, ShowsTheTextWithAFullStopAndIgnoresTheSilentAbort) {
    struct Case {
        std::function<void()> raise;
        std::vector<std::string> boxes;
    };
    // A full stop is added unless the text already ends in one or in a question mark, so an empty
    // text becomes a lone ".". A thrown value that is no std::exception has no text to show and
    // gets a fixed one.
    const Case cases[] = {
        {[] { throw Exception("Unable to write to /x/vantrel.ini"); },
         {"Unable to write to /x/vantrel.ini."}},
        {[] { throw Exception("Unexpected disconnect was detected."); },
         {"Unexpected disconnect was detected."}},
        {[] { throw std::runtime_error(""); }, {"."}},
        {[] { throw Exception("Is the Security setting right for this port?"); },
         {"Is the Security setting right for this port?"}},
        {[] { throw ui::Abort(); }, {}},
        {[] { throw 42; }, {"Unknown error."}},
    };
    for (const auto& c : cases) {
        // A fresh recorder for each case keeps the boxes of one out of the next one's comparison.
        BoxRecorder boxes;
        ui::RunGuarded(c.raise);
        EXPECT_EQ(boxes.Texts(), c.boxes);
        for (const auto& box : boxes.boxes) {
            EXPECT_EQ(box.kind, ui::BoxKind::Error);
            EXPECT_EQ(box.caption, "Vantrel");
        }
    }
}

TEST(DefaultExceptionHandler, GuardsSlotsOfSignalsWithArguments) {
    BoxRecorder boxes;
    QComboBox combo;
    combo.addItems({"0", "1"});
    int calls = 0;
    // Connected only after addItems, because filling an empty combo box selects its first item and
    // emits this signal too. The signal passes an index that the lambda does not take, so the
    // guard has to accept and drop it.
    QObject::connect(&combo, &QComboBox::currentIndexChanged, ui::Guarded([&] {
        ++calls;
        throw Exception("from a slot");
    }));
    combo.setCurrentIndex(1);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(boxes.Texts(), std::vector<std::string>{"from a slot."});
}

TEST(MessageBoxes, CarryTheirKindCaptionAndAnswer) {
    // Two answers serve three questions: ShowMessage uses none up, and the third Confirm, with no
    // answer left, returns false.
    BoxRecorder boxes({ui::BoxAnswer::Yes, ui::BoxAnswer::No});
    ui::ShowMessage("Completed.");
    EXPECT_TRUE(ui::Confirm("Sure ?"));
    EXPECT_FALSE(ui::Confirm("Sure ?"));
    EXPECT_FALSE(ui::Confirm("Unanswered ?"));
    ASSERT_EQ(boxes.boxes.size(), 4u);
    EXPECT_EQ(boxes.boxes[0].kind, ui::BoxKind::Information);
    EXPECT_EQ(boxes.boxes[0].caption, "Vantrel");
    EXPECT_EQ(boxes.boxes[1].kind, ui::BoxKind::Confirmation);
    EXPECT_EQ(boxes.boxes[1].caption, "Confirm");
}

TEST(MessageBoxes, TheRealConfirmationDefaultsToYesAndEscapeAnswersNo) {
    auto pressOn = [](int key) {
        // The key is copied, since the inner lambda runs inside the box's loop after pressOn has
        // returned.
        Soon([key] {
            QWidget* box = QApplication::activeModalWidget();
            ASSERT_NE(box, nullptr);
            EXPECT_EQ(box->windowTitle(), "Confirm");
            QTest::keyClick(box, Qt::Key(key));
        });
    };
    pressOn(Qt::Key_Return);
    EXPECT_TRUE(ui::Confirm("Are you sure ?"));
    pressOn(Qt::Key_Escape);
    EXPECT_FALSE(ui::Confirm("Are you sure ?"));
    // A question where Yes risks something: Enter answers No.
    pressOn(Qt::Key_Return);
    EXPECT_FALSE(ui::ConfirmNoByDefault("Send it in plain text?", ""));
}

TEST(MessageBoxes, AShortMessageLeavesRoomForTheWholeTitle) {
    for (const char* text : {"Completed.", "Stopped."}) {
        int width = 0, titleWidth = 0;
        // Measured while the box is open, because the widget can no longer be asked once
        // ShowMessage returns.
        Soon([&] {
            QWidget* box = QApplication::activeModalWidget();
            ASSERT_NE(box, nullptr);
            width = box->width();
            QFont bold = box->font();
            bold.setBold(true);
            titleWidth = QFontMetrics(bold).horizontalAdvance(box->windowTitle());
            QTest::keyClick(box, Qt::Key_Return);
        });
        ui::ShowMessage(text);
        // The caption in bold beside three title-bar buttons of 24 pixels, with margins.
        EXPECT_GE(width, titleWidth + 3 * 24 + 2 * 16) << text;
    }
}

TEST(Pump, EveryQtLoopDispatchesThePlatformQueue) {
    int received = 0;
    plat::Window target([&](plat::Message& message) { received += int(message.wParam); });
    // The values 1 and 2 add up to 3 only when both messages arrive, each once.
    plat::PostMessage(target.Handle(), 1000, 1);
    plat::PostMessage(target.Handle(), 1000, 2);
    EXPECT_TRUE(testsupport::ProcessUntil([&] { return received == 3; }));

    // An exception from a message's handler is shown, not thrown through Qt.
    BoxRecorder boxes;
    plat::Window failing([](plat::Message&) { throw Exception("handler failed"); });
    plat::PostMessage(failing.Handle(), 1000);
    EXPECT_TRUE(testsupport::ProcessUntil([&] { return !boxes.boxes.empty(); }));
    EXPECT_EQ(boxes.Texts(), std::vector<std::string>{"handler failed."});
}

TEST(Pump, AModalBoxLoopDispatchesThePlatformQueue) {
    bool dispatched = false;
    bool dispatchedInBox = false;
    plat::Window target([&](plat::Message&) {
        dispatched = true;
        // Noted inside the handler, since no modal widget is left to find after ShowMessage
        // returns.
        dispatchedInBox = QApplication::activeModalWidget() != nullptr;
    });
    // Posted from the event loop, so that the message is dispatched when the box is already up and
    // not before.
    Soon([&] { plat::PostMessage(target.Handle(), 1000); });
    // Answered once the message came through, however loaded the machine is.
    testsupport::When([&] { return dispatched; },
                      [] { QTest::keyClick(QApplication::activeModalWidget(), Qt::Key_Return); });
    ui::ShowMessage("Completed.");
    EXPECT_TRUE(dispatchedInBox);
}

TEST(Pump, AWaitEndsAtOnceOnAnEventFromAnotherThread) {
    plat::Event event(plat::Event::Kind::AutoReset, false);
    std::thread setter([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        event.Set();
    });
    QElapsedTimer clock;
    clock.start();
    // The checks up to the join are EXPECT, not ASSERT: returning early would destroy a joinable
    // thread, which terminates the program.
    EXPECT_EQ(WaitOnce(event, 5000), plat::WaitResult::Kind::Event);
    EXPECT_LT(clock.elapsed(), 1000);
    setter.join();
}

TEST(Pump, AClickIsHandledInsideAWaitAndCountsAsInput) {
    plat::Event never(plat::Event::Kind::ManualReset, false);
    QPushButton button("Stop");
    button.show();
    bool clicked = false;
    QObject::connect(&button, &QPushButton::clicked, [&] { clicked = true; });
    Soon([&] { QTest::mouseClick(&button, Qt::LeftButton); });
    QElapsedTimer clock;
    clock.start();
    EXPECT_EQ(WaitOnce(never, 5000), plat::WaitResult::Kind::Input);
    EXPECT_TRUE(clicked);
    EXPECT_LT(clock.elapsed(), 1000);
}

TEST(Pump, ABlinkingCaretDoesNotHoldOffTheTimeOut) {
    // A flash cycle of 60 ms toggles the caret about ten times within the 300 ms wait; if those
    // repaints counted as input, the wait would not end as a time-out.
    QGuiApplication::styleHints()->setCursorFlashTime(60);
    QLineEdit edit;
    edit.show();
    edit.activateWindow();
    edit.setFocus();
    plat::Event never(plat::Event::Kind::ManualReset, false);
    QElapsedTimer clock;
    clock.start();
    EXPECT_EQ(WaitOnce(never, 300), plat::WaitResult::Kind::Timeout);
    EXPECT_GE(clock.elapsed(), 290);
    EXPECT_LT(clock.elapsed(), 1500);
    QGuiApplication::styleHints()->setCursorFlashTime(1000);
}

TEST(Pump, MovingTheMouseOverTheWindowRestartsTheTimeOut) {
    QWidget window;
    window.resize(200, 100);
    window.show();
    plat::Event never(plat::Event::Kind::ManualReset, false);
    // The moves come 100 ms apart, inside the 250 ms time-out, and at/4 gives x = 25, 50, 75 and
    // 100, so each one really changes the position. The last restart at 400 ms puts the end near
    // 650 ms; without restarts it would come at 250 ms.
    for (int at : {100, 200, 300, 400}) {
        Soon([&window, at] { QTest::mouseMove(&window, QPoint(at / 4, 50)); }, at);
    }
    QElapsedTimer clock;
    clock.start();
    EXPECT_EQ(WaitLikeACommand(never, 250), plat::WaitResult::Kind::Timeout);
    EXPECT_GE(clock.elapsed(), 600) << "the last move came at 400 ms";
}

TEST(Pump, ANestedWaitIsWokenByTheMessagesQueuedBehindIt) {
    plat::Event inner(plat::Event::Kind::AutoReset, false);
    plat::Event outer(plat::Event::Kind::AutoReset, false);
    // Stays -1 if the first handler never finishes its wait, which the check for at least 0
    // catches.
    qint64 innerTook = -1;
    plat::Window target([&](plat::Message& message) {
        if (message.wParam == 1) { // the first message's handler waits for the second
            QElapsedTimer clock;
            clock.start();
            // The second message is already queued when this wait begins. The wait must notice it
            // and dispatch it from within the first handler, which sets inner; otherwise it would
            // run the full 3000 ms.
            WaitLikeACommand(inner, 3000);
            innerTook = clock.elapsed();
            outer.Set();
        } else {
            inner.Set();
        }
    });
    plat::PostMessage(target.Handle(), 1000, 1);
    plat::PostMessage(target.Handle(), 1000, 2);
    EXPECT_EQ(WaitLikeACommand(outer, 5000), plat::WaitResult::Kind::Event);
    EXPECT_GE(innerTook, 0);
    EXPECT_LT(innerTook, 1000);
}

TEST(Pump, TerminatingEndsEveryWaitOnTheStackWithTheSilentAbort) {
    ui::Application& application = *ui::Application::Instance();
    plat::Event never(plat::Event::Kind::ManualReset, false);
    std::vector<std::string> unwound;
    plat::Window target([&](plat::Message&) {
        // Only the outer wait is on the stack here; the handler's own starts below.
        EXPECT_EQ(application.WaitDepth(), 1);
        try {
            Soon([&] { application.Terminate(); });
            WaitLikeACommand(never, 5000);
        } catch (const ui::Abort&) {
            unwound.push_back("inner");
            // Passed on so that the abort also unwinds the outer wait, which the test expects to
            // throw.
            throw;
        }
    });
    Soon([&] { plat::PostMessage(target.Handle(), 1000); }); // dispatched inside the wait
    QElapsedTimer clock;
    clock.start();
    EXPECT_THROW(WaitLikeACommand(never, 5000), ui::Abort);
    EXPECT_LT(clock.elapsed(), 1000);
    EXPECT_EQ(unwound, std::vector<std::string>{"inner"});
    EXPECT_EQ(application.WaitDepth(), 0);
    EXPECT_THROW(WaitLikeACommand(never, 5000), ui::Abort) << "a wait that starts now ends at once";
    // Terminating also affects waits that start later, so the state is cleared for the tests that
    // follow.
    application.ClearTerminated();
    QCoreApplication::removePostedEvents(nullptr); // the quit meant for the main loop
    // With a time-out of zero, an ordinary Timeout shows that waits work again and no longer
    // throw.
    EXPECT_EQ(WaitLikeACommand(never, 0), plat::WaitResult::Kind::Timeout);
}
