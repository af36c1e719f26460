// The main of the window tests: Qt's offscreen platform (test discovery runs the program at
// build time too, with no display), one application object, and a watchdog that answers any
// modal box that bypassed the box seam so that no test can hang.

#include <QApplication>
#include <QDialog>
#include <QPointer>
#include <QTimer>
#include <cstdlib>
#include <gtest/gtest.h>

#include "app/Toolkit.h"

int main(int argc, char** argv) {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    testing::InitGoogleTest(&argc, argv);
    ui::Application application(argc, argv);
    QTimer watchdog;
    QPointer<QWidget> seen; // a box is answered only when it is still there a tick later
    QObject::connect(&watchdog, &QTimer::timeout, [&seen] {
        QWidget* modal = QApplication::activeModalWidget();
        if (!modal || modal != seen) {
            seen = modal;
            return;
        }
        ADD_FAILURE() << "a modal window bypassed the box seam: "
                      << modal->windowTitle().toStdString();
        if (auto* dialog = qobject_cast<QDialog*>(modal)) {
            dialog->reject();
        } else {
            modal->close();
        }
        seen = nullptr;
    });
    watchdog.start(200);
    return RUN_ALL_TESTS();
}
