#include "app/Toolkit.h"
#include "app/main.h"

int main(int argc, char** argv) {
    ui::Application application(argc, argv);
    int result = 0;
    {
        TMainForm form;
        form.show();
        result = application.Run();
    } // the window goes before the application object: its component ends the session
    return result;
}
