#include "app/Toolkit.h"
#include "app/main.h"
#include "platform/Process.h"

int main(int argc, char** argv) {
    // Before anything can hold the password: it stays in this process for the whole session.
    plat::MakeProcessUndumpable();
    ui::Application application(argc, argv);
    int result = 0;
    {
        TMainForm form;
        form.show();
        result = application.Run();
    } // the window goes before the application object: its component ends the session
    return result;
}
