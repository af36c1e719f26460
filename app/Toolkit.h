#pragma once

// The small window toolkit the program runs on: the application object with its default
// exception handler, message boxes, and the guard every event handler runs in. Qt never sees
// an exception: an exception thrown through its event loop is undefined behaviour.

#include <concepts>
#include <exception>
#include <functional>
#include <memory>
#include <string>

#include "platform/Exception.h"

class QApplication;
class QWidget;

namespace ui {

// The silent abort: ends the command in progress without a box (the platform's; it is no
// Exception, so that no mail command mistakes it for the end of its own wait and carries on).
using Abort = plat::Abort;

// ---- Message boxes ----

enum class BoxKind { Information, Error, Confirmation };
enum class BoxAnswer { Ok, Yes, No };

struct BoxRequest {
    BoxKind kind;
    std::string caption;
    std::string text;
    // A line under the text, and the lines the box shows behind its details button. These are
    // made when the user opens them: a long list must not delay the question.
    std::string informative = {};
    std::function<std::string()> details = {};
    // A confirmation whose Enter answers No: for a question where Yes risks something.
    bool noByDefault = false;
};

// Replaces how boxes are shown (tests answer and record them); returns the handler before.
// An empty handler shows real modal boxes.
using BoxHandler = std::function<BoxAnswer(const BoxRequest&)>;
BoxHandler SetBoxHandler(BoxHandler handler);

// Modal, centred on the screen, the application's title, no icon, OK.
void ShowMessage(const std::string& text);
// Modal, centred, the application's title, an error icon, OK.
void ShowErrorBox(const std::string& text);
// Caption "Confirm", a question icon, Yes (the default) and No (also Escape and closing).
bool Confirm(const std::string& text);
// The same with a line under the question and details the user can open.
bool Confirm(const std::string& text, const std::string& informative,
             std::function<std::string()> details);
// The same with No as the default button.
bool ConfirmNoByDefault(const std::string& text, const std::string& informative);

// ---- The default exception handler ----

// An error's text as the error box shows it: a full stop added when it has none.
std::string ErrorBoxText(std::string text);

// Call inside a catch block: shows the current exception in the error box (a full stop added
// when its text has none); the silent abort shows nothing.
void HandleException() noexcept;

// Runs `handler` inside the default exception handler.
template <class F>
requires std::invocable<F&>
void RunGuarded(F&& handler) noexcept {
    try {
        handler();
    } catch (...) {
        HandleException();
    }
}

// A slot for Qt that runs `handler` inside the default exception handler.
template <class F>
requires std::invocable<F&>
auto Guarded(F handler) {
    return [handler = std::move(handler)]() mutable { RunGuarded(handler); };
}

// ---- The application object ----

// What the program says on standard error, before it exits with status 1, when it finds no
// display to show its window on.
extern const char* const NoGraphicalSessionText;

class QtWaitPump;

// One per program, on the user-interface thread: the Qt application, the program's title, the
// pump that lets the platform layer's waits run Qt's loop, and the shutdown flag.
class Application {
public:
    Application(int& argc, char** argv);
    ~Application();
    Application(const Application&) = delete;
    Application& operator=(const Application&) = delete;

    static Application* Instance() { return FInstance; }
    const std::string& Title() const { return FTitle; }

    // Runs the message loop until the main window closes or Terminate ends it; returns the exit
    // code.
    int Run();

    // The user asked to end the program while a command waits for the server: every wait on
    // the stack ends with the silent abort, then the message loop ends.
    void Terminate();
    bool Terminated() const { return FTerminated; }
    // Tests go on after a test ended the program this way.
    void ClearTerminated() { FTerminated = false; }
    // How many platform waits are on the stack.
    int WaitDepth() const;

private:
    static Application* FInstance;
    std::unique_ptr<QApplication> FApp;
    std::unique_ptr<QtWaitPump> FPump;
    std::string FTitle = "Vantrel";
    bool FTerminated = false;
};

// The program's title when there is no application object (as in a bare test).
std::string ApplicationTitle();

} // namespace ui
