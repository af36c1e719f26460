/*
 * Runs one trim from the command line: it checks the profile, signs in, scans the mailbox and,
 * unless this is a dry run or nothing was selected, deletes the selection. RunTrim drives
 * TMailboxPasses, which calls back into TTrimView for the progress, the messages deleted and the
 * way a pass ended. A stop signal reaches the passes through TStopSignals or through the view's
 * own check after a message. Results go to standard output, progress and errors to standard error,
 * and the return value is the exit status.
 */
#include "app/Trim.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <optional>
#include <span>
#include <sstream>

#include <QCoreApplication>
#include <QTimer>

#include "Common/clMessageParser.h"
#include "app/OAuthLogin.h"
#include "app/OAuthSignIn.h"
#include "app/Passes.h"
#include "app/Profile.h"
#include "app/StopSignals.h"
#include "app/Toolkit.h"
#include "app/main.h"
#include "mail/clPOP3.h"
#include "platform/DateTime.h"
#include "platform/Sockets.h"

namespace {

const char* const StoppedText = "Stopped.";

// A session that knows whether the server answered its QUIT: only then are the deletions done.
class TTrimSession : public TclPOP3 {
public:
    using TclPOP3::TclPOP3;
    // If SendQuit throws, the exception leaves through RunTrim's handlers before any message is
    // entered as deleted.
    void Quit() {
        SendQuit();
        CloseConnection();
    }
};

// 10000 as "10,000".
std::string Grouped(int value) {
    const std::string digits = std::to_string(value);
    std::string out;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        // A comma goes before a digit when the digits from there on are a multiple of three: in
        // 1234 that is at i = 1, with three left. Meant for counts of zero and up.
        if (i > 0 && (digits.size() - i) % 3 == 0) {
            out += ',';
        }
        out += digits[i];
    }
    return out;
}

// "Scanning 1,234 of 10,000" on a terminal's standard error, a few times a second at most;
// nothing when standard error goes elsewhere.
class TProgressLine {
public:
    void Show(const char* verb, int done, int total) {
        if (!FTerminal) {
            return;
        }
        const auto now = std::chrono::steady_clock::now();
        // The first line after a Clear and the one that reaches the total are drawn at once; those
        // between wait for 100 ms to pass.
        if (FShown && done != total && now - FLast < std::chrono::milliseconds(100)) {
            return;
        }
        FLast = now;
        FShown = true;
        // Back to the first column, then erase to the end of the line, so a shorter text leaves no
        // tail of a longer one.
        std::fprintf(stderr, "\r\033[K%s %s of %s", verb, Grouped(done).c_str(),
                     Grouped(total).c_str());
        std::fflush(stderr);
    }
    void Clear() {
        // Does nothing unless a line is showing, so every way out may call it, even twice.
        if (FShown) {
            std::fputs("\r\033[K", stderr);
            std::fflush(stderr);
            FShown = false;
        }
    }

private:
    const bool FTerminal = ::isatty(STDERR_FILENO) == 1;
    bool FShown = false;
    std::chrono::steady_clock::time_point FLast;
};

class TTrimView : public TPassesView {
public:
    explicit TTrimView(int days) : FDays(days) {}

    int DaysToLeave() override { return FDays; }
    std::string DateText(double date) const override { return DateTimeText(date); }
    void ProgressStarted(int maximum) override {
        FScanned = 0;
        FMaximum = maximum;
    }
    void ProgressStepped() override {
        // Steps count only while scanning. During the clean pass Deleted draws the line, with the
        // number of selected messages as its total.
        if (!FCleaning) {
            Progress.Show("Scanning", ++FScanned, FMaximum);
        }
    }
    void Examined(const TExaminedHeader&) override { StopOnSignal(); }
    void Deleted(int index) override {
        // Recorded before the signal check, so a message whose deletion has just been reported
        // still counts when the pass stops here.
        deleted.push_back(index);
        Progress.Show("Deleting", static_cast<int>(deleted.size()), FToDelete);
        StopOnSignal();
    }
    void PassEnded(TPassEnd passEnd) override {
        end = passEnd;
        Progress.Clear();
    }

    void StartCleaning(int toDelete) {
        FCleaning = true;
        FToDelete = toDelete;
    }
    // A signal that came while no pass ran, or that a pass's start cleared, stops this pass.
    void StopOnSignal() {
        // The flag stays set once a signal came, so StopRequested keeps the following messages
        // from calling Stop again.
        if (passes && TStopSignals::Pending() && !passes->StopRequested()) {
            passes->Stop();
        }
    }

    // Set after construction, because the passes take the view in their own constructor. Until
    // then StopOnSignal does nothing.
    TMailboxPasses* passes = nullptr;
    TProgressLine Progress;
    TPassEnd end = TPassEnd::peCompleted;
    // Message indices in the order the clean pass reported them. They are marks only: RunTrim
    // turns them into deletions after QUIT.
    std::vector<int> deleted;

private:
    int FDays;
    int FScanned = 0;
    int FMaximum = 0;
    bool FCleaning = false;
    int FToDelete = 0;
};

// The text as JSON: control characters escaped, bytes that are no UTF-8 as U+FFFD.
std::string JsonString(const std::string& text) {
    std::string out = "\"";
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += char(c);
            ++i;
        } else if (c < 0x20 || c == 0x7f) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
            out += escaped;
            ++i;
        } else if (c < 0x80) {
            out += char(c);
            ++i;
        } else {
            // The lead byte gives the length of the sequence. Continuation bytes (0x80 to 0xbf)
            // and 0xc0 and 0xc1, which could only start overlong forms, give 0; 0xf5 and up lie
            // beyond Unicode. The size test keeps the loop below inside the text when a sequence
            // is cut off at its end.
            const std::size_t length = c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : c >= 0xc2 ? 2 : 0;
            bool valid = length != 0 && c < 0xf5 && i + length <= text.size();
            for (std::size_t k = 1; valid && k < length; ++k) {
                valid = (static_cast<unsigned char>(text[i + k]) & 0xc0) == 0x80;
            }
            if (valid && length == 3) { // no overlong forms, no surrogates
                const auto next = static_cast<unsigned char>(text[i + 1]);
                valid = !(c == 0xe0 && next < 0xa0) && !(c == 0xed && next >= 0xa0);
            } else if (valid && length == 4) {
                const auto next = static_cast<unsigned char>(text[i + 1]);
                // After 0xf0 a byte below 0x90 would be an overlong form; after 0xf4 one from 0x90
                // up would pass U+10FFFF.
                valid = !(c == 0xf0 && next < 0x90) && !(c == 0xf4 && next >= 0x90);
            }
            if (valid) {
                out.append(text, i, length);
                i += length;
            } else {
                // Only one byte is replaced and reading resumes at the next, so 0xc3 followed by
                // "(" gives the replacement character and then "(".
                out += "\\ufffd";
                ++i;
            }
        }
    }
    return out + '"';
}

// A date-time value as local ISO 8601.
std::string IsoDate(double value) {
    // The result has no zone suffix, and milliseconds are decoded but dropped:
    // "2024-03-05T07:08:09".
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, millisecond = 0;
    plat::DecodeDate(value, year, month, day);
    plat::DecodeTime(value, hour, minute, second, millisecond);
    char text[40];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d", year, month, day, hour,
                  minute, second);
    return text;
}

// What the report is made from. `selected` is what the scan chose, `deleted` the part of it that
// went; `deleted` stays empty in a dry run and when the connection closed before QUIT.
struct TOutcome {
    int days = 0;
    bool dryRun = true;
    bool stopped = false;
    std::vector<TExaminedMessage> selected;
    std::vector<TExaminedMessage> deleted;
};

// The octets of the messages, where the server's list gives them all.
std::optional<std::int64_t> Octets(const TMailboxPasses& passes, std::span<const int> indices) {
    std::int64_t octets = 0;
    // An unknown sum is nullopt, not 0, so that the JSON can say null and the text line can leave
    // the size out.
    return SumOctets(passes.Sizes(), indices, octets) ? std::optional(octets) : std::nullopt;
}

std::optional<std::int64_t> Octets(const TMailboxPasses& passes,
                                   const std::vector<TExaminedMessage>& messages) {
    std::vector<int> indices;
    indices.reserve(messages.size());
    for (const TExaminedMessage& message : messages) {
        indices.push_back(message.index);
    }
    return Octets(passes, indices);
}

std::string OctetsJson(std::optional<std::int64_t> octets) {
    return octets ? std::to_string(*octets) : "null";
}

std::string MessagesJson(const TMailboxPasses& passes,
                         const std::vector<TExaminedMessage>& messages) {
    std::string out = "[";
    for (const TExaminedMessage& message : messages) {
        // Only the opening bracket is there before the first message, so a length above 1 means
        // that a comma is due.
        out += out.size() > 1 ? "," : "";
        out += "{\"index\":" + std::to_string(message.index) +
               ",\"date\":" + JsonString(IsoDate(message.date)) +
               ",\"subject\":" + JsonString(message.subject) +
               ",\"octets\":" + OctetsJson(Octets(passes, std::span(&message.index, 1))) + "}";
    }
    return out + "]";
}

// `examined` leaves out the messages before FirstExamined: of 100 with a first of 40 it gives 60.
// `delete` and `stay` describe the selection and add up to `count`; after a dry or stopped run
// they still give the plan, while `deleted` lists what went.
void PrintJson(const TMailboxPasses& passes, const TOutcome& outcome) {
    const int count = passes.MsgCount();
    std::cout << "{\"days\":" << outcome.days << ",\"count\":" << count
              << ",\"examined\":" << count - passes.FirstExamined()
              << ",\"delete\":" << outcome.selected.size()
              << ",\"deleteOctets\":" << OctetsJson(Octets(passes, outcome.selected))
              << ",\"stay\":" << count - static_cast<int>(outcome.selected.size())
              << ",\"dryRun\":" << (outcome.dryRun ? "true" : "false")
              << ",\"stopped\":" << (outcome.stopped ? "true" : "false")
              << ",\"selected\":" << MessagesJson(passes, outcome.selected)
              << ",\"deleted\":" << MessagesJson(passes, outcome.deleted) << "}\n";
}

// "Deleted 3 messages (2.9 KB)."
std::string DeletedLine(const TMailboxPasses& passes,
                        const std::vector<TExaminedMessage>& deleted) {
    std::string line = "Deleted " + std::to_string(deleted.size()) +
                       (deleted.size() == 1 ? " message" : " messages");
    // The size is left out when nothing was deleted or the sum is unknown: "Deleted 0 messages."
    if (const auto octets = Octets(passes, deleted); !deleted.empty() && octets) {
        line += " (" + SizeText(*octets) + ")";
    }
    return line + ".";
}

// The error box's text on one line.
void PrintError(const std::string& text) {
    std::string line = ui::ErrorBoxText(text);
    for (char& c : line) {
        if (c == '\r' || c == '\n') {
            c = ' ';
        }
    }
    std::cerr << line << '\n';
}

// What mends a sign-in the command line cannot make; `profile` names the profile ("it").
std::string SignInFromTheWindow(const std::string& profile) {
    return "open " + profile +
           " in the Vantrel window, press Connect to sign in through the browser, then press "
           "Save Profile";
}

// Polls for a stop signal while Qt's loop waits for the sign-in server, which the platform's
// waits do not see.
class TSignInStopWatch {
public:
    // The timer's callback holds a reference to signIn, so the watch must be destroyed first;
    // RunTrim declares it after the sign-in for that. It fires only while a Qt event loop runs on
    // this thread.
    explicit TSignInStopWatch(TOAuthSignIn& signIn) {
        QObject::connect(&FTimer, &QTimer::timeout, [&signIn] {
            if (TStopSignals::Pending()) {
                signIn.Stop();
            }
        });
        FTimer.start(100);
    }

private:
    QTimer FTimer;
};

} // namespace

// A relative name is resolved against the current folder, so messages show the full path. If that
// fails, the name is used as it was given.
std::string CommandLineProfile(const TCommandLine& line) {
    const std::string name =
        line.profile.empty() ? TMainForm::DefaultProfileFileName() : line.profile;
    std::error_code error;
    const std::filesystem::path absolute = std::filesystem::absolute(name, error);
    return error ? name : absolute.string();
}

// Returns what keeps the profile from being used without a window, or an empty string when nothing
// does. The order matters: a missing file is told first, and a profile with OAuth returns before
// the password tests, which do not apply to it.
std::string ProfileProblem(const std::string& profileName, const TProfile& profile) {
    std::error_code missing;
    // The overload with an error code does not throw: a path that cannot be looked at is reported
    // like a missing one.
    if (!std::filesystem::is_regular_file(profileName, missing)) {
        return "There is no profile at " + profileName +
               ": open Vantrel, fill in the connection and press Save Profile";
    }
    if (profile.oauthSignIn) {
        // Only the window opens a browser: here the sign-in kept in the profile is all there is.
        if (profile.user.empty() || profile.refreshToken.empty()) {
            return "The profile " + profileName +
                   " holds no OAuth 2.0 sign-in that can be used here: " +
                   SignInFromTheWindow("it");
        }
        return {};
    }
    // A profile without a user name passes this test; RunTrim then calls Open with false.
    if (!profile.user.empty() && profile.password.empty()) {
        return "The profile " + profileName +
               " holds no password that can be used here: open it in the Vantrel window, type "
               "the password and press Save Profile";
    }
    // Nobody is here to agree to a password in clear text: only the window's Yes counts.
    if (profile.security == TclSecurityMode::smNone && !profile.password.empty() &&
        !plat::IsThisMachine(profile.host) && !UnencryptedAllowed(profile, profile.host)) {
        return "The profile " + profileName + " would send the password without encryption to " +
               profile.host +
               ": choose TLS or STARTTLS under Security in the Vantrel window and press Save "
               "Profile, or press Connect there once and answer Yes";
    }
    return {};
}

// Profile problems end the run before any connection is made. The locals below depend on their
// order: they are destroyed in reverse, so what others refer to is declared first.
int RunTrim(const TCommandLine& line) {
    TProfile profile;
    const std::string profileName = CommandLineProfile(line);
    TOAuthProvider provider;
    try {
        profile = LoadProfile(profileName);
        if (std::string problem = ProfileProblem(profileName, profile); !problem.empty()) {
            PrintError(problem);
            return esError;
        }
        // On success this also fills in provider, which the sign-in further down needs.
        if (std::string problem;
            profile.oauthSignIn && !OAuthProviderFor(profile.host, LoadOAuthKeys(profileName),
                                                     profileName, provider, problem)) {
            PrintError(problem);
            return esError;
        }
    } catch (const std::exception& error) {
        PrintError(error.what());
        return esError;
    }
    TOutcome outcome;
    // --days wins over the profile. A profile value outside 0 to MostDaysToLeave counts as 0, so
    // -1 becomes 0.
    outcome.days = line.days
                       ? *line.days
                       : (profile.days >= 0 && profile.days <= MostDaysToLeave ? profile.days : 0);
    outcome.dryRun = !line.yes;

    // Qt's network for the sign-in server, under a core application only: no display, no GUI
    // plugin. Declared before the session, whose token the sign-in gives.
    std::unique_ptr<QCoreApplication> core;
    // Gone after the sign-in below: the run ends only once its network thread has.
    struct NetworkEnd {
        bool used = false;
        ~NetworkEnd() {
            if (used) {
                // Runs after signIn is destroyed but while core, declared earlier, still exists.
                // Without OAuth nothing was started and the wait is skipped.
                TOAuthSignIn::AwaitNetworkEnd();
            }
        }
    } networkEnd;
    std::unique_ptr<TOAuthSignIn> signIn;
    std::unique_ptr<TSignInStopWatch> signInStopWatch;
    if (profile.oauthSignIn) {
        // Static because QCoreApplication keeps references to its arguments for as long as it
        // lives.
        static int argc = 1;
        static char name[] = "vantrel";
        static char* argv[] = {name, nullptr};
        core = std::make_unique<QCoreApplication>(argc, argv);
        signIn = std::make_unique<TOAuthSignIn>();
        networkEnd.used = true;
        signInStopWatch = std::make_unique<TSignInStopWatch>(*signIn);
    }
    // Declared before the session, so the session goes first and never sees a dead parser.
    TclMessageParser parser(nullptr);
    parser.SetCharSet("iso-8859-1");
    parser.SetContentType("text/plain");
    parser.SetMessageFormat(mfNone);
    parser.SetEncoding(cmNone);
    TTrimSession pop3(nullptr);
    pop3.SetMessageParser(&parser);
    TTrimView view(outcome.days);
    TMailboxPasses passes(pop3, parser, view);
    view.passes = &passes;
    // The callback refers to passes, so this comes after it and is destroyed before it. From here
    // a first signal stops the run in an orderly way.
    TStopSignals stopSignals([&] { passes.Stop(); });
    // The common end of a run stopped before the clean pass: the session is closed, the progress
    // line removed and the interrupted status returned.
    auto stopped = [&] {
        pop3.Close();
        view.Progress.Clear();
        std::cerr << StoppedText << '\n';
        return esInterrupted;
    };
    try {
        pop3.SetServer(profile.host);
        pop3.SetUserName(profile.user);
        pop3.SetPassword(profile.oauthSignIn ? std::string() : profile.password);
        pop3.SetSecurityMode(profile.security);
        pop3.SetPort(profile.port); // Load gives the mode's own where the profile names none
        if (profile.oauthSignIn) {
            // Lives outside the callback, so that a further call uses the renewed token and not
            // the one read from the profile.
            std::string refreshToken = profile.refreshToken;
            OpenWithAccessToken(pop3, provider.mechanism, [&](bool) {
                // Each run starts without an access token: every one comes from the refresh.
                TOAuthTokens tokens = signIn->Refresh(provider, refreshToken);
                // A provider may replace the refresh token as it is used, and the old one may then
                // be refused. The new one is therefore kept before the access token is handed
                // back, so a login that fails afterwards does not lose it.
                if (tokens.refreshToken != refreshToken) {
                    refreshToken = tokens.refreshToken;
                    KeepRenewedRefreshToken(profileName, profile.host, profile.user, refreshToken);
                }
                return tokens.accessToken;
            });
        } else {
            pop3.Open(!pop3.UserName().empty());
        }
        // Asks the signal flag and not the passes, since the start of a pass may clear an earlier
        // Stop.
        if (TStopSignals::Pending()) {
            return stopped();
        }
        passes.Scan();
        // A signal after the last message was examined leaves the pass completed but the flag set;
        // both are tested, so the clean pass does not start after it.
        if (view.end == TPassEnd::peStopped || TStopSignals::Pending()) {
            return stopped();
        }
        outcome.selected = passes.Deletion();
        if (!line.json) {
            std::cout << passes.DeletionSummary() << '\n';
            if (line.list && !outcome.selected.empty()) {
                std::cout << passes.DeletionDetails() << '\n';
            }
        }
        // With nothing selected, --yes ends here as well, with esDone. The JSON object is printed
        // in both cases, so a caller can count on one.
        if (outcome.dryRun || outcome.selected.empty()) {
            pop3.Close();
            if (line.json) {
                PrintJson(passes, outcome);
            } else if (!outcome.selected.empty()) {
                std::cout << "Nothing was deleted: add --yes to delete them.\n";
            }
            return esDone;
        }
        // Must come before Clean: it gives the view its total and switches the progress from
        // scanning to deleting.
        view.StartCleaning(static_cast<int>(outcome.selected.size()));
        passes.Clean();
        outcome.stopped = view.end == TPassEnd::peStopped;
        if (pop3.Active()) {
            pop3.Quit();
            // One flag per message in the mailbox, so the result follows the order of the
            // selection: with 2, 5 and 9 selected and 5 and 2 reported, it holds 2 and 5. The
            // indices must be below MsgCount.
            std::vector<bool> gone(static_cast<std::size_t>(passes.MsgCount()));
            for (int index : view.deleted) {
                gone[static_cast<std::size_t>(index)] = true;
            }
            for (const TExaminedMessage& message : outcome.selected) {
                if (gone[static_cast<std::size_t>(message.index)]) {
                    outcome.deleted.push_back(message);
                }
            }
        } // else a DELE given up on shut the connection: without QUIT nothing is deleted
        view.Progress.Clear();
        if (line.json) {
            PrintJson(passes, outcome);
        } else {
            std::cout << DeletedLine(passes, outcome.deleted) << '\n';
        }
        // A stopped clean pass still reports what it deleted; only the extra line and the exit
        // status tell it from a full one.
        if (outcome.stopped) {
            std::cerr << StoppedText << '\n';
            return esInterrupted;
        }
        return esDone;
    } catch (const EOAuthStopped&) {
        return stopped();
    } catch (const EOAuthRefreshRefused& error) {
        // The provider's no: a login refused, which only a new sign-in in the browser mends.
        PrintError(error.Refusal() + " To sign in again, " +
                   SignInFromTheWindow("the profile " + profileName));
        return esLoginRefused;
    } catch (const EclMailPOP3Error& error) {
        view.Progress.Clear();
        PrintError(error.what());
        pop3.Close();
        return esLoginRefused;
    } catch (const std::exception& error) {
        // The progress line goes first, or the error would be written on its end.
        view.Progress.Clear();
        PrintError(error.what());
        // As the window at its end: the session ends with QUIT, so marks made stand.
        pop3.Close();
        return esError;
    }
}
