#pragma once

// `vantrel --trim` as a user runs it (header only: it needs the window's fixture): the built
// program, started without any display from a home folder of its own.

#include <cstdlib>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/fixed_zone.h"
#include "support/temp_folder.h"
#include "support/window_fixture.h"

namespace testsupport {

// The lines of the text, without their line ends.
inline std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t from = 0;
    for (std::size_t at; (at = text.find('\n', from)) != std::string::npos; from = at + 1) {
        lines.push_back(text.substr(from, at - from));
    }
    if (from < text.size()) {
        lines.push_back(text.substr(from));
    }
    return lines;
}

class TrimProgramTest : public WindowTest {
protected:
    // A session without a display: no DISPLAY, WAYLAND_DISPLAY or QT_QPA_PLATFORM, and Qt told to
    // report every plugin it loads; the test's zone and locale, so dates read the same.
    std::vector<std::string> Environment(std::vector<std::string> extra = {}) const {
        std::vector<std::string> env = {"HOME=" + home.Path().string(),
                                        "PATH=/usr/bin:/bin",
                                        "XDG_RUNTIME_DIR=" + home.Path().string(),
                                        "XDG_CONFIG_HOME=" + home.File("config"),
                                        "QT_DEBUG_PLUGINS=1",
                                        std::string("TZ=") + FixedZone::Name};
        for (const char* name : {"LANG", "LC_ALL", "LC_TIME", "LANGUAGE", "ASAN_OPTIONS"}) {
            if (const char* value = std::getenv(name)) {
                env.push_back(std::string(name) + "=" + value);
            }
        }
        for (const std::string& variable : extra) { // replaces one of the same name
            const std::string name = variable.substr(0, variable.find('=') + 1);
            std::erase_if(env, [&](const std::string& v) { return v.rfind(name, 0) == 0; });
            env.push_back(variable);
        }
        return env;
    }
    std::vector<std::string> Command(std::vector<std::string> options) const {
        options.insert(options.begin(), VANTREL_PROGRAM);
        return options;
    }
    ChildProcess::Result Run(std::vector<std::string> options,
                             std::vector<std::string> extraEnvironment = {}) const {
        return RunChild(Command(std::move(options)), Environment(std::move(extraEnvironment)));
    }

    TempFolder home{"vantrel-home"};
    FixedZone zone;
};

} // namespace testsupport
