#include "app/Toolkit.h"

#include <QAbstractButton>
#include <QApplication>
#include <QFontMetrics>
#include <QGridLayout>
#include <QGuiApplication>
#include <QIcon>
#include <QMessageBox>
#include <QScreen>
#include <cstdio>
#include <cstdlib>
#include <utility>
#include <vector>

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

// Room beside a box's caption for the title bar's buttons and margins.
constexpr int MinimumTitleBarRoom = 160;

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
    if (request.details) {
        // The button needs a text to appear; the real one is made as it is pressed, before
        // the box shows it.
        box.setDetailedText(QStringLiteral(" "));
        for (QAbstractButton* button : box.buttons()) {
            if (box.buttonRole(button) == QMessageBox::ActionRole) {
                QObject::connect(button, &QAbstractButton::pressed, &box,
                                 Guarded([&box, &request, made = false]() mutable {
                                     if (!std::exchange(made, true)) {
                                         box.setDetailedText(
                                             QString::fromStdString(request.details()));
                                     }
                                 }));
            }
        }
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
        box.setDefaultButton(request.noByDefault ? QMessageBox::No : QMessageBox::Yes);
        box.setEscapeButton(QMessageBox::No);
        break;
    }
    // A short text such as "Completed." makes a box narrower than its title bar needs: the
    // caption and the window manager's buttons.
    if (auto* grid = qobject_cast<QGridLayout*>(box.layout())) {
        // Title bars commonly use a bold font a size larger than the dialog's.
        QFont titleFont = box.font();
        titleFont.setBold(true);
        titleFont.setPointSizeF(titleFont.pointSizeF() * 1.25);
        const int titleWidth = QFontMetrics(titleFont).horizontalAdvance(box.windowTitle());
        grid->addItem(new QSpacerItem(titleWidth + MinimumTitleBarRoom, 0, QSizePolicy::Minimum,
                                      QSizePolicy::Fixed),
                      grid->rowCount(), 0, 1, grid->columnCount());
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

bool Confirm(const std::string& text, const std::string& informative,
             std::function<std::string()> details) {
    return !ShuttingDown() && ShowBox({BoxKind::Confirmation, "Confirm", text, informative,
                                       std::move(details)}) == BoxAnswer::Yes;
}

bool ConfirmNoByDefault(const std::string& text, const std::string& informative) {
    return !ShuttingDown() &&
           ShowBox({BoxKind::Confirmation, "Confirm", text, informative, {}, true}) ==
               BoxAnswer::Yes;
}

std::string ErrorBoxText(std::string text) {
    // A text that ends in a question already has its end.
    if (text.empty() || (text.back() != '.' && text.back() != '?')) {
        text += '.';
    }
    return text;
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
        ShowErrorBox(ErrorBoxText(std::move(text)));
    } catch (...) {
        // Nothing may leave the handler: Qt's loop cannot carry an exception.
    }
}

const char* const NoGraphicalSessionText =
    "Vantrel needs a graphical session: no X11 or Wayland display could be opened.\n";

namespace {

// While Qt starts: a display that cannot be opened ends the program with one line instead of
// Qt's abort; the other messages wait until the start is over, so a failed start says nothing
// else.
struct StartMessage {
    QtMsgType type;
    QString text;
};
std::vector<StartMessage> HeldStartMessages;

void StartMessageHandler(QtMsgType type, const QMessageLogContext&, const QString& text) {
    if (type == QtFatalMsg) {
        std::fputs(NoGraphicalSessionText, stderr);
        std::_Exit(1);
    }
    HeldStartMessages.push_back({type, text});
}

} // namespace

Application* Application::FInstance = nullptr;

Application::Application(int& argc, char** argv) {
    // The program takes no options: Qt sees the program's name only.
    static int qtArgc = 1;
    static char* qtArgv[] = {argc > 0 ? argv[0] : const_cast<char*>("vantrel"), nullptr};
    QtMessageHandler previous = qInstallMessageHandler(StartMessageHandler);
    FApp = std::make_unique<QApplication>(qtArgc, qtArgv);
    qInstallMessageHandler(previous);
    for (const StartMessage& message : HeldStartMessages) {
        qt_message_output(message.type, QMessageLogContext(), message.text);
    }
    HeldStartMessages.clear();
    FApp->setApplicationName(QString::fromStdString(FTitle));
    // The desktop entry and the icon theme know the program by this name.
    FApp->setDesktopFileName("vantrel");
    FApp->setWindowIcon(QIcon(":/vantrel.svg"));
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
