#pragma once

// The main window under test (header only: it needs Qt): a fresh profile folder, the key of
// the per-user protection kept in it, every box recorded, and the controls driven by input
// events as a user would.

#include <QComboBox>
#include <QLineEdit>
#include <QListView>
#include <QPushButton>
#include <QTest>
#include <gtest/gtest.h>
#include <memory>
#include <string>

#include "app/MessageList.h"
#include "app/main.h"
#include "platform/DataProtection.h"
#include "support/app_support.h"
#include "support/temp_folder.h"

namespace testsupport {

class WindowTest : public ::testing::Test {
protected:
    WindowTest() { plat::SetUserKeyFolderForTesting(KeyFolder()); }
    ~WindowTest() override {
        form.reset();
        plat::SetUserKeyFolderForTesting("");
    }

    std::string ProfileName() const { return folder.File("vantrel.ini"); }
    std::string KeyFolder() const { return folder.File("keys"); }

    TMainForm& OpenForm() {
        form = std::make_unique<TMainForm>(ProfileName());
        form->show();
        return *form;
    }

    static void Click(QPushButton* button) { QTest::mouseClick(button, Qt::LeftButton); }
    static void Type(QLineEdit* edit, const std::string& text) {
        edit->clear();
        for (QChar c : QString::fromStdString(text)) {
            if (c.unicode() < 128) {
                QTest::keyClick(edit, char(c.unicode()));
            } else { // no key code for it: the typed text alone, as an input method sends it
                QTest::sendKeyEvent(QTest::Click, edit, Qt::Key_unknown, QString(c),
                                    Qt::NoModifier);
            }
        }
    }
    // Fills in the connection and presses Connect.
    void ConnectTo(const std::string& host, int port, const std::string& user,
                   const std::string& password, const char* security = "None (not encrypted)") {
        Type(form->edtHost, host);
        Type(form->edtUser, user);
        Type(form->edtPassword, password);
        form->cbSecurity->setCurrentText(security);
        Type(form->edtPort, std::to_string(port));
        Click(form->btnConnect);
    }
    std::string Caption() const { return form->windowTitle().toStdString(); }
    std::vector<std::string> ListLines() const;
    std::vector<int> ListIndices() const;

    TempFolder folder{"vantrel-window"};
    BoxRecorder boxes;
    std::unique_ptr<TMainForm> form;
};

inline std::vector<std::string> WindowTest::ListLines() const {
    std::vector<std::string> lines;
    const QAbstractItemModel& rows = *form->lbMessages->model();
    for (int row = 0; row < rows.rowCount(); ++row) {
        lines.push_back(rows.index(row, 0).data().toString().toStdString());
    }
    return lines;
}

inline std::vector<int> WindowTest::ListIndices() const {
    std::vector<int> indices;
    const QAbstractItemModel& rows = *form->lbMessages->model();
    for (int row = 0; row < rows.rowCount(); ++row) {
        indices.push_back(rows.index(row, 0).data(Qt::UserRole).toInt());
    }
    return indices;
}

// The rows the window's list shows.
inline int ListCount(const TMainForm& form) {
    return form.lbMessages->model()->rowCount();
}

} // namespace testsupport
