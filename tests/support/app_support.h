#pragma once

// Helpers of the window tests (header only: they need Qt, the shared support library does not).

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTimer>
#include <algorithm>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "app/Toolkit.h"
#include "support/scripted_server.h"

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

// Runs `action` once from Qt's loop when `condition` first holds (checked every few ms for at
// most `limitMs`), so a click lands inside the wait it is meant for however slow the machine is.
inline void When(std::function<bool()> condition, std::function<void()> action,
                 int limitMs = 10000) {
    auto* timer = new QTimer(QCoreApplication::instance());
    auto* clock = new QElapsedTimer;
    clock->start();
    timer->setInterval(2);
    QObject::connect(
        timer, &QTimer::timeout,
        [timer, clock, condition = std::move(condition), action = std::move(action), limitMs] {
            const bool ready = condition();
            if (!ready && clock->elapsed() < limitMs) {
                return;
            }
            timer->stop();
            timer->deleteLater();
            delete clock;
            if (ready) {
                action();
            }
        });
    timer->start();
}

// A condition for When: the server has received `line`, so the client now waits for its reply.
inline std::function<bool()> HasReceived(const ScriptedServer& server, std::string line) {
    return [&server, line = std::move(line)] {
        const auto received = server.Received();
        return std::find(received.begin(), received.end(), line) != received.end();
    };
}

} // namespace testsupport
