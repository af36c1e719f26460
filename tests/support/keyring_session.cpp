/*
 * Runs a private D-Bus session with a chosen secret service in it and talks to it through files in
 * the home folder. The constructor writes the bus configuration, starts the shell script under
 * dbus-run-session and waits for the file "address"; the destructor creates "stop", on which the
 * script ends the service and itself. Startup trouble is kept in FProblem and not thrown, so
 * callers have to look at it before they use Environment.
 */
#include "support/keyring_session.h"

#include <chrono>
#include <filesystem>
#include <thread>

#include "support/temp_folder.h"

namespace fs = std::filesystem;

namespace testsupport {

namespace {

// Runs inside the bus session: $1 the home, $2 the mode, $3 the silent service. Starts what the
// mode asks for, waits until its name is on the bus, hands out the bus's address, and ends
// everything once the test leaves a file named "stop".
const char* const SessionScript = R"(
home=$1; mode=$2; silent=$3
has_service() {
    dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
        org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q true
}
case $mode in
unlocked) printf '%s' vantrel-test-password |
              gnome-keyring-daemon --foreground --unlock --components=secrets >"$home/daemon.log" 2>&1 &
          service=$! ;;
locked)   gnome-keyring-daemon --foreground --components=secrets >"$home/daemon.log" 2>&1 </dev/null &
          service=$! ;;
silent)   "$silent" >"$home/daemon.log" 2>&1 &
          service=$! ;;
esac
if [ -n "$service" ]; then
    tries=0
    until has_service; do
        tries=$((tries + 1)); [ $tries -gt 400 ] && break
        sleep 0.05
    done
fi
echo "$DBUS_SESSION_BUS_ADDRESS" >"$home/address.new" && mv "$home/address.new" "$home/address"
while [ ! -e "$home/stop" ]; do sleep 0.05; done
[ -n "$service" ] && kill $service && wait $service
rm -f "$home/stop" "$home/address"
)";

// The constructor replaces %RUN% with the run folder, where the bus then creates its socket.
const char* const BusConfig = R"(<!DOCTYPE busconfig PUBLIC
 "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=%RUN%</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";

// The words must match the case labels in SessionScript. "none" matches no label, so no service
// starts and the script hands out the address at once.
const char* ModeName(KeyringSession::Mode mode) {
    switch (mode) {
    case KeyringSession::Mode::Unlocked:
        return "unlocked";
    case KeyringSession::Mode::Locked:
        return "locked";
    case KeyringSession::Mode::NoService:
        return "none";
    case KeyringSession::Mode::Silent:
        return "silent";
    }
    return "none";
}

} // namespace

KeyringSession::KeyringSession(std::string home, Mode mode, const std::string& silentService)
    : FHome(std::move(home)) {
    const std::string run = FHome + "/run";
    fs::create_directories(run);
    fs::create_directories(FHome + "/.local/share");
    fs::create_directories(FHome + "/.config");
    // The folder also serves as XDG_RUNTIME_DIR, which by the XDG specification must be open to
    // its owner alone.
    fs::permissions(run, fs::perms::owner_all);
    std::string config = BusConfig;
    config.replace(config.find("%RUN%"), 5, run);
    WriteFile(FHome + "/bus.conf", config);
    std::vector<std::string> env = Environment();
    // Depends on Environment() listing the bus address first; FAddress is still empty here.
    env.erase(env.begin()); // the session makes its own bus address
    // With sh -c the argument after the script becomes $0, so "sh" fills that place and the home,
    // mode and silent service arrive as $1 to $3.
    FSession = std::make_unique<ChildProcess>(
        std::vector<std::string>{"/usr/bin/dbus-run-session",
                                 "--config-file=" + FHome + "/bus.conf", "--", "/bin/sh", "-c",
                                 SessionScript, "sh", FHome, ModeName(mode), silentService},
        EnvironmentWith(env));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // The script renames the finished file into place, so once it exists it is complete. Its own
    // wait for a service ends after 400 sleeps of 0.05 s, about 20 s, which fits within these 30.
    while (!fs::exists(FHome + "/address") && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!fs::exists(FHome + "/address")) {
        FProblem = "the session bus did not start";
        return;
    }
    FAddress = ReadFile(FHome + "/address");
    // echo ended the address with a newline, which must not get into the environment variable.
    while (!FAddress.empty() && FAddress.back() == '\n') {
        FAddress.pop_back();
    }
    if (FAddress.empty()) {
        FProblem = "the session bus gave no address";
    }
}

KeyringSession::~KeyringSession() {
    WriteFile(FHome + "/stop", "");
    FSession->Wait(std::chrono::seconds(20));
}

std::vector<std::string> KeyringSession::Environment() const {
    return {"DBUS_SESSION_BUS_ADDRESS=" + FAddress,
            "HOME=" + FHome,
            "XDG_RUNTIME_DIR=" + FHome + "/run",
            "XDG_DATA_HOME=" + FHome + "/.local/share",
            "XDG_CONFIG_HOME=" + FHome + "/.config",
            "XDG_CACHE_HOME=" + FHome + "/.cache",
            "DISPLAY=",
            "WAYLAND_DISPLAY="};
}

} // namespace testsupport
