// The main of the benchmarks that drive the window: Qt offscreen, the password keys in a
// folder of the run's own.
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "app/Toolkit.h"
#include "platform/DataProtection.h"
#include "support/temp_folder.h"

int main(int argc, char** argv) {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    testsupport::TempFolder keys{"vantrel-bench-keys"};
    plat::SetUserKeyFolderForTesting(keys.File("keys"));
    ui::Application application(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
