#include "app/Toolkit.h"

#include <QApplication>
#include <QGuiApplication>
#include <QMessageBox>
#include <QScreen>

#include "app/Pump.h"

namespace ui {

namespace {

BoxHandler& CurrentBoxHandler() {
    static BoxHandler handler;
    return handler;
}

bool ShuttingDown() {
    // Commands unwinding at the end of the program show nothing.
    return Application::Instance() && Application::Instance()->Terminated();
}

BoxAnswer ShowBox(const BoxRequest& request) {
    if (CurrentBoxHandler()) {
        return CurrentBoxHandler()(request);
    }
    QMessageBox box;
    box.setWindowTitle(QString::fromStdString(request.caption));
    box.setText(QString::fromStdString(request.text));
    if (!request.informative.empty()) {
        box.setInformativeText(QString::fromStdString(request.informative));
    }
    if (!request.details.empty()) {
        box.setDetailedText(QString::fromStdString(request.details));
    }
    box.setWindowModality(Qt::ApplicationModal);
    switch (request.kind) {
    case BoxKind::Information:
        box.setIcon(QMessageBox::NoIcon);
        box.setStandardButtons(QMessageBox::Ok);
        break;
    case BoxKind::Error:
        box.setIcon(QMessageBox::Critical);
        box.setStandardButtons(QMessageBox::Ok);
        break;
    case BoxKind::Confirmation:
        box.setIcon(QMessageBox::Question);
        box.setStandardButtons(QMessageBox::Yes | QMessageBox::No);
        box.setDefaultButton(QMessageBox::Yes);
        box.setEscapeButton(QMessageBox::No);
        break;
    }
    box.adjustSize();
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
        box.move(screen->availableGeometry().center() - box.rect().center());
    }
    int result = box.exec();
    if (request.kind != BoxKind::Confirmation) {
        return BoxAnswer::Ok;
    }
    // Closing the box counts as No.
    return result == QMessageBox::Yes ? BoxAnswer::Yes : BoxAnswer::No;
}

} // namespace

BoxHandler SetBoxHandler(BoxHandler handler) {
    BoxHandler previous = std::move(CurrentBoxHandler());
    CurrentBoxHandler() = std::move(handler);
    return previous;
}

std::string ApplicationTitle() {
    return Application::Instance() ? Application::Instance()->Title() : "Vantrel";
}

void ShowMessage(const std::string& text) {
    if (!ShuttingDown()) {
        ShowBox({BoxKind::Information, ApplicationTitle(), text});
    }
}

void ShowErrorBox(const std::string& text) {
    if (!ShuttingDown()) {
        ShowBox({BoxKind::Error, ApplicationTitle(), text});
    }
}

bool Confirm(const std::string& text) {
    return Confirm(text, {}, {});
}

bool Confirm(const std::string& text, const std::string& informative, const std::string& details) {
    return !ShuttingDown() && ShowBox({BoxKind::Confirmation, "Confirm", text, informative,
                                       details}) == BoxAnswer::Yes;
}

void HandleException() noexcept {
    try {
        std::string text;
        try {
            throw;
        } catch (const Abort&) {
            return;
        } catch (const std::exception& error) {
            text = error.what();
        } catch (...) {
            text = "Unknown error";
        }
        if (text.empty() || text.back() != '.') {
            text += '.';
        }
        ShowErrorBox(text);
    } catch (...) {
        // Nothing may leave the handler: Qt's loop cannot carry an exception.
    }
}

Application* Application::FInstance = nullptr;

Application::Application(int& argc, char** argv) {
    // The program takes no options: Qt sees the program's name only.
    static int qtArgc = 1;
    static char* qtArgv[] = {argc > 0 ? argv[0] : const_cast<char*>("vantrel"), nullptr};
    FApp = std::make_unique<QApplication>(qtArgc, qtArgv);
    FApp->setApplicationName(QString::fromStdString(FTitle));
    FPump = std::make_unique<QtWaitPump>(FTerminated);
    FInstance = this;
}

Application::~Application() {
    FInstance = nullptr;
    FPump.reset();
}

int Application::Run() {
    int result = FApp->exec();
    // The loop has ended: what runs now (the window's teardown, where the component ends its
    // session) may wait again as usual.
    FTerminated = false;
    return result;
}

void Application::Terminate() {
    FTerminated = true;
    if (WaitDepth() == 0) {
        QCoreApplication::quit();
    }
    // Otherwise the pump raises the silent abort in every wait and ends the loop after the last.
}

int Application::WaitDepth() const {
    return FPump->Depth();
}

} // namespace ui
