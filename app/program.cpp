#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/CommandLine.h"
#include "app/Toolkit.h"
#include "app/main.h"
#include "platform/Process.h"

namespace {

bool Set(const char* name) {
    const char* value = std::getenv(name);
    return value && *value;
}

} // namespace

int main(int argc, char** argv) {
    // Before anything can hold the password: it stays in this process for the whole session.
    plat::MakeProcessUndumpable();
    // Options run without the window, and without a display.
    if (argc > 1) {
        return RunCommandLine(std::vector<std::string>(argv + 1, argv + argc));
    }
    // Without a display Qt would abort with a page of advice; one line says what is missing. A
    // platform named outright (such as offscreen) is the caller's choice.
    if (!Set("DISPLAY") && !Set("WAYLAND_DISPLAY") && !Set("QT_QPA_PLATFORM")) {
        std::fputs(ui::NoGraphicalSessionText, stderr);
        return 1;
    }
    ui::Application application(argc, argv);
    int result = 0;
    {
        TMainForm form;
        form.show();
        result = application.Run();
    } // the window goes before the application object: its component ends the session
    return result;
}
