#pragma once

// Helpers of the window tests (header only: they need Qt, the shared support library does not).

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTimer>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "app/Toolkit.h"

namespace testsupport {

// Answers and records every box while it lives. Confirmations are answered from the queue
// given, then No; `onBox` runs for every box before it is answered.
class BoxRecorder {
public:
    explicit BoxRecorder(std::deque<ui::BoxAnswer> answers = {}) : FAnswers(std::move(answers)) {
        FPrevious = ui::SetBoxHandler([this](const ui::BoxRequest& request) {
            boxes.push_back(request);
            if (onBox) {
                onBox(request);
            }
            if (request.kind != ui::BoxKind::Confirmation) {
                return ui::BoxAnswer::Ok;
            }
            if (FAnswers.empty()) {
                return ui::BoxAnswer::No;
            }
            ui::BoxAnswer answer = FAnswers.front();
            FAnswers.pop_front();
            return answer;
        });
    }
    ~BoxRecorder() { ui::SetBoxHandler(std::move(FPrevious)); }
    BoxRecorder(const BoxRecorder&) = delete;
    BoxRecorder& operator=(const BoxRecorder&) = delete;

    std::vector<std::string> Texts() const {
        std::vector<std::string> texts;
        for (const auto& box : boxes) {
            texts.push_back(box.text);
        }
        return texts;
    }
    void Answer(ui::BoxAnswer answer) { FAnswers.push_back(answer); }

    std::vector<ui::BoxRequest> boxes;
    std::function<void(const ui::BoxRequest&)> onBox;

private:
    std::deque<ui::BoxAnswer> FAnswers;
    ui::BoxHandler FPrevious;
};

// Runs Qt's loop until `done` holds or `limitMs` passed; returns whether it holds.
inline bool ProcessUntil(const std::function<bool()>& done, int limitMs = 5000) {
    QElapsedTimer clock;
    clock.start();
    while (!done() && clock.elapsed() < limitMs) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return done();
}

// Runs `action` from Qt's loop as soon as it turns, i.e. inside the wait that is about to start.
inline void Soon(std::function<void()> action, int delayMs = 0) {
    QTimer::singleShot(delayMs, QCoreApplication::instance(), std::move(action));
}

} // namespace testsupport
