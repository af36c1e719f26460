#include "mail/clPOP3.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>
#include <exception>
#include <utility>

#include "Common/clMCUtils.h"
#include "Common/clMessageParser.h"
#include "platform/IntConvert.h"
#include "platform/LineList.h"

namespace {

const char* const LoginRejected = "Your user name or password was rejected";
const char* const NoStartTLS = "The mail server does not offer STARTTLS.";
// Before the handshake of STARTTLS anyone on the path may have written the server's words.
const char* const RefusedBeforeTLS =
    "The mail server refused the connection before it could be secured. Try again later, or "
    "check the server name and the security setting.";
const char* const PasswordNeedsTLS =
    "This mail server takes a password only over an encrypted connection, and no password was "
    "sent. Choose TLS or STARTTLS under Security and connect again.";
const char* const LoginDelayed =
    "The mail server takes no new login yet; it said \"%s\". This does not mean that %s is "
    "wrong: wait a few minutes, then connect again.";
const char* const MailboxInUse =
    "The mailbox is in use by another session; the server said \"%s\". This does not mean that "
    "%s is wrong: close any other mail program that reads this mailbox, or wait a few minutes, "
    "then connect again.";
const char* const ServerTroubleTemporary =
    "The mail server has a temporary problem; it said \"%s\". This does not mean that %s is "
    "wrong: connect again later.";
const char* const ServerTroublePermanent =
    "The mail server has a problem of its own; it said \"%s\". This does not mean that %s is "
    "wrong: tell the server's administrator.";
const char* const TokenRefusedText =
    "The mail server refused the access token (status: %s; it said \"%s\"). Sign in again; if "
    "the server keeps refusing, check that POP3 access is turned on for this account.";
const char* const NoTokenMechanism =
    "The mail server does not offer sign-in with an access token (SASL XOAUTH2 or OAUTHBEARER). "
    "Sign in with the password instead, or check the server's name.";
const char* const NoAccessToken = "Sign-in with %s needs an access token, and none was given.";
const char* const UnknownMechanism =
    "The sign-in mechanism \"%s\" is not one this program speaks: choose PLAIN, XOAUTH2 or "
    "OAUTHBEARER.";
const char* const ResponseTooLong =
    "%s too long to send to the mail server (%d characters in base64; servers take fewer than "
    "8192). %s";
// An AUTH line with its CR LF carries the initial response only up to this length (RFC 5034).
constexpr std::size_t MaxAuthLine = 255;
// The end of a multi-line reply.
const std::string MultiLineTerminator = "\r\n.\r\n";
// Greeting wait over a secure channel: a server that expects the handshake first says nothing.
constexpr TTimeOut SSLGreetingTimeOut = 4;

std::string LowerCase(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// Every CR LF ".." becomes CR LF ".", scanning left to right, in place: a huge reply is not
// held twice.
void UndoDotStuffing(std::string& text) {
    std::size_t found = text.find("\r\n..");
    if (found == std::string::npos) {
        return;
    }
    std::size_t to = found;
    std::size_t from = found;
    while (found != std::string::npos) {
        // Up to and including the first dot of the pair.
        const std::size_t keep = found + 3 - from;
        std::memmove(&text[to], &text[from], keep);
        to += keep;
        from = found + 4;
        found = text.find("\r\n..", from);
    }
    std::memmove(&text[to], &text[from], text.size() - from);
    text.resize(to + text.size() - from);
}

// The commands of a pass, up to thousands in a window.
constexpr const char* HeaderCommand = "TOP %d 0";
constexpr const char* DeleteCommand = "DELE %d";

// Appends format with its "%d" replaced by number, and CR LF: the commands of a window are
// written straight into one text, without the general formatter or a string apiece, which
// together cost more than the server's time for a DELE. A number holds no line break.
void AppendNumbered(std::string& text, std::string_view format, int number) {
    const std::size_t hole = format.find("%d");
    char digits[16];
    const char* end = std::to_chars(digits, std::end(digits), number).ptr;
    text.append(format.substr(0, hole))
        .append(std::string_view(digits, end))
        .append(format.substr(hole + 2))
        .append("\r\n");
}

} // namespace

TclCustomPOP3::TclCustomPOP3(plat::Component* owner) : TclCustomMail(owner) {
    SetPort(110);
    SetTimeOut(60);
    SetUseSSL(false);
}

TclCustomPOP3::~TclCustomPOP3() {
    DestroySession();
}

std::string TclCustomPOP3::GetProtocolName() {
    return "POP3";
}

int TclCustomPOP3::ParseReplyCode(const std::string& line) {
    if (line.starts_with("+OK")) {
        return 1;
    }
    // The server's challenge within AUTH; elsewhere such a line means nothing.
    if (FAuthenticating && (line == "+" || line.starts_with("+ "))) {
        return 4;
    }
    if (line.starts_with("-ERR")) {
        return 2;
    }
    return line == "." ? 3 : 0;
}

// ---- Connecting ----

void TclCustomPOP3::SetAccessToken(const std::string& value) {
    if (FAccessToken != value) {
        FAccessToken = value;
        DoChanged();
    }
}

void TclCustomPOP3::SetSASLMechanism(const std::string& value) {
    if (FSASLMechanism != value) {
        FSASLMechanism = value;
        DoChanged();
    }
}

bool TclCustomPOP3::Encrypted() const {
    return FSecurityMode != TclSecurityMode::smNone || FUseSSL;
}

void TclCustomPOP3::OpenConnection() {
    // What a server announced holds for its connection only.
    FCapabilities.clear();
    FCapabilitiesAfterLogin = false;
    FLinkMeasure = {};
    ReadGreeting();
    try {
        // Over the channel when there is one: what came before it is not to be trusted.
        ReadCapabilities();
    } catch (const plat::Abort&) {
        throw; // the component is gone
    } catch (...) {
        Close();
        throw;
    }
}

void TclCustomPOP3::ReadGreeting() {
    if (FSecurityMode != TclSecurityMode::smNone) {
        ReadSecureGreeting();
    } else {
        ReadPlainGreeting();
    }
}

void TclCustomPOP3::ReadPlainGreeting() {
    const TTimeOut remembered = FTimeOut;
    std::shared_ptr<bool> destroyed = FDestroyed;
    if (FUseSSL) {
        FTimeOut = SSLGreetingTimeOut;
    }
    try {
        TclCustomMail::OpenConnection();
        WaitForReply({1}, !FUseSSL);
        ExtractTimeStamp();
        FTimeOut = remembered;
    } catch (const EclMailError& error) {
        FTimeOut = remembered;
        // With TLS a silent plain greeting is normal: the handshake follows.
        if (!(error.ErrorCode() == 9 && FUseSSL && Active())) {
            Close();
            throw;
        }
    } catch (const plat::Abort&) {
        if (!*destroyed) {
            FTimeOut = remembered;
        }
        throw;
    } catch (...) {
        FTimeOut = remembered;
        Close();
        throw;
    }
    if (Active() && FUseSSL) {
        NegotiateTLS({1});
    }
    FSessionStarted = true;
}

void TclCustomPOP3::ReadSecureGreeting() {
    // With implicit TLS the connection is made with the handshake, and the greeting comes over
    // the channel; with STARTTLS it comes in plain text. Its time stamp counts either way.
    const bool startTLS = FSecurityMode == TclSecurityMode::smStartTLS;
    try {
        TclCustomMail::OpenConnection();
        try {
            WaitForReply({1}, true);
        } catch (const EclMailError& error) {
            if (startTLS) {
                RaiseIfUnauthenticatedReply(error);
            }
            throw;
        }
        ExtractTimeStamp();
        if (startTLS) {
            StartTLSSession();
        }
        FSessionStarted = true;
    } catch (const plat::Abort&) {
        throw; // the component is gone
    } catch (...) {
        Close();
        throw;
    }
}

void TclCustomPOP3::RaiseIfUnauthenticatedReply(const EclMailError& error) {
    if (error.ErrorCode() != 10) {
        return;
    }
    FLastErrorReply.clear();
    EclMailError own(this, RefusedBeforeTLS);
    own.SetMessage(RefusedBeforeTLS);
    throw own;
}

void TclCustomPOP3::StartTLSSession() {
    bool accepted = false;
    try {
        ReadCapabilities();
        if (HasCapability("STLS")) {
            try {
                SendCommand("STLS", {1});
                accepted = true;
            } catch (const EclMailError&) {
                if (!ServerRefused()) {
                    throw; // no answer: what went wrong is the error
                }
            }
        }
    } catch (const EclMailError& error) {
        RaiseIfUnauthenticatedReply(error);
        throw;
    }
    if (!accepted) {
        // Nothing of the login may travel in plain text.
        Close();
        EclMailError error(this, NoStartTLS);
        error.SetMessage(NoStartTLS);
        throw error;
    }
    FCapabilities.clear();
    StartSecureChannel();
    // The handshake's end is an empty delivery, which completes a wait without codes.
    WaitForReply({}, true);
}

void TclCustomPOP3::ExtractTimeStamp() {
    FTimeStamp.clear();
    std::size_t open = FReplyText.find('<');
    std::size_t close = FReplyText.find('>');
    if (open != std::string::npos && close != std::string::npos && close > open) {
        FTimeStamp = FReplyText.substr(open, close - open + 1);
    }
}

// ---- Logging in ----

void TclCustomPOP3::Login(bool useAPOP) {
    try {
        const TclSASLMechanism forced = SASLMechanismOfName(FSASLMechanism);
        if (!FSASLMechanism.empty() && forced == TclSASLMechanism::saNone) {
            throw EclMailPOP3Error(plat::Format(UnknownMechanism, {FSASLMechanism}));
        }
        if (IsTokenMechanism(forced) ||
            (forced == TclSASLMechanism::saNone && !FAccessToken.empty())) {
            LoginWithToken(forced);
        } else if (forced == TclSASLMechanism::saPlain) {
            LoginWithPassword(TclSASLMechanism::saPlain);
        } else if (useAPOP && !Encrypted() && !FTimeStamp.empty()) {
            // Inside TLS the digest adds nothing, and costs a refusal where APOP is not set up.
            if (!LoginWithApop()) {
                LoginAfterApop();
            }
        } else {
            LoginWithPassword(ChoosePasswordLogin());
        }
    } catch (const EclMailPOP3Error&) {
        // Nothing more can be done on the session: the server may count each further command
        // against the user, and a connection left open says "connected" to nobody's benefit.
        try {
            Close();
        } catch (const EclMailError&) {
        }
        throw;
    }
}

TclSASLMechanism TclCustomPOP3::ChoosePasswordLogin() const {
    // saNone stands for USER and PASS: where the server announced nothing, or announced USER,
    // and also where it lists neither and offers no better way, since many take USER anyway.
    if (FCapabilities.empty() || HasCapability("USER")) {
        return TclSASLMechanism::saNone;
    }
    if (OffersSASL(TclSASLMechanism::saPlain)) {
        return TclSASLMechanism::saPlain;
    }
    if (!Encrypted() && HasCapability("STLS")) {
        throw EclMailPOP3Error(PasswordNeedsTLS);
    }
    return TclSASLMechanism::saNone;
}

void TclCustomPOP3::LoginWithPassword(TclSASLMechanism mechanism) {
    try {
        SendPasswordLogin(mechanism);
    } catch (const EclMailError& error) {
        RaiseLoginError(error);
    }
}

void TclCustomPOP3::SendPasswordLogin(TclSASLMechanism mechanism) {
    if (mechanism == TclSASLMechanism::saPlain) {
        SendAuth(mechanism, FPassword);
        return;
    }
    SendLoginCommands({plat::Format("USER %s", {FUserName}), plat::Format("PASS %s", {FPassword})});
}

bool TclCustomPOP3::LoginWithApop() {
    try {
        SendAPOP();
        return true;
    } catch (const EclMailError& error) {
        // No answer came: the session is in no state for another try. A busy server is no
        // reason for one either.
        if (!ServerRefused() || TemporaryRefusal()) {
            RaiseLoginError(error);
        }
    }
    // Refused: many servers put a time stamp in the greeting although no user has an APOP
    // secret, and take the password the usual way.
    return false;
}

namespace {
// The server's close, seen as such or as the reset that a write after it meets.
bool LineDropped(const EclMailError& error) {
    return error.ErrorCode() == SOCKET_DISCONNECTED ||
           ((error.ErrorCode() == SOCKET_CALL_FAILED ||
             error.ErrorCode() == SOCKET_WINSOCK_ERROR) &&
            (error.ExErrorCode() == plat::WSAECONNRESET ||
             error.ExErrorCode() == plat::WSAECONNABORTED));
}
} // namespace

void TclCustomPOP3::LoginAfterApop() {
    if (Active()) {
        try {
            SendPasswordLogin(ChoosePasswordLogin());
            return;
        } catch (const EclMailError& error) {
            // A server that drops the line after a refusal may not have been seen doing so
            // before the next command went out.
            if (Active() || !FReplyText.empty() || !LineDropped(error)) {
                RaiseLoginError(error);
            }
        }
    }
    // The server closed the connection after the refusal: once more on a new one.
    OpenConnection();
    LoginWithPassword(ChoosePasswordLogin());
}

void TclCustomPOP3::LoginWithToken(TclSASLMechanism forced) {
    const TclSASLMechanism mechanism =
        forced != TclSASLMechanism::saNone ? forced : ChooseTokenMechanism();
    if (FAccessToken.empty()) {
        throw EclMailPOP3Error(plat::Format(NoAccessToken, {SASLMechanismName(mechanism)}));
    }
    try {
        SendAuth(mechanism, FAccessToken);
    } catch (const EclMailError& error) {
        RaiseLoginError(error, true);
    }
}

TclSASLMechanism TclCustomPOP3::ChooseTokenMechanism() const {
    // XOAUTH2 first: the providers that take tokens over POP3 know it best.
    for (TclSASLMechanism mechanism :
         {TclSASLMechanism::saXOAuth2, TclSASLMechanism::saOAuthBearer}) {
        if (OffersSASL(mechanism)) {
            return mechanism;
        }
    }
    throw EclMailPOP3Error(NoTokenMechanism);
}

std::string TclCustomPOP3::GetAPOPDigest() const {
    return FTimeStamp.empty() ? std::string() : MD5HexDigest(FTimeStamp + FPassword);
}

void TclCustomPOP3::SendAPOP() {
    SendLoginCommands({plat::Format("APOP %s %s", {FUserName, GetAPOPDigest()})});
}

void TclCustomPOP3::SendLoginCommands(const std::vector<std::string>& commands) {
    TakeRepliesAhead(); // what an earlier try left
    if (!FCountWithLogin || !HasCapability("PIPELINING")) {
        for (const std::string& command : commands) {
            SendCommand(command, {1});
        }
        return;
    }
    std::vector<std::string> batch = commands;
    for (const char* command : {"CAPA", "STAT", "LIST"}) {
        batch.emplace_back(command);
    }
    FReplyText.clear();
    FReplyTerminator.clear();
    FAheadText.clear();
    FAheadFrom = 0;
    BeginReply();
    SendLines(batch);
    for (std::size_t i = 0; i < commands.size(); ++i) {
        FAhead.push_back({TAheadKind::akLogin, false, true});
    }
    FAhead.push_back({TAheadKind::akCapa, true, true});
    FAhead.push_back({TAheadKind::akStat, false, true});
    FAhead.push_back({TAheadKind::akList, true, true});
    FGatherReplies = true;
    for (std::size_t i = 0; i < commands.size(); ++i) {
        TakeAheadUpTo(TAheadKind::akLogin);
        if (!FReplyText.starts_with("+OK")) {
            // Nothing sent behind a refused login counts.
            for (TAheadReply& ahead : FAhead) {
                ahead.used = false;
            }
            RaiseRefusal(FReplyText.substr(0, FReplyText.find("\r\n")));
        }
    }
}

bool TclCustomPOP3::TakeAheadUpTo(std::optional<TAheadKind> kind) {
    if (kind && std::none_of(FAhead.begin(), FAhead.end(),
                             [&](const TAheadReply& ahead) { return ahead.kind == *kind; })) {
        return false; // taken already, or never sent
    }
    while (!FAhead.empty()) {
        const TAheadReply ahead = FAhead.front();
        const std::string reply = TakeAheadReply(ahead.multiLine);
        if (!ahead.used) {
            continue;
        }
        if (ahead.kind == TAheadKind::akCapa) {
            // What the server announces once the user is known decides (RFC 2449).
            FCapabilitiesAfterLogin = true;
            FCapabilities.clear();
            if (reply.starts_with("+OK")) {
                std::string lines = reply;
                CutMultiLineReply(lines);
                ApplyCapabilities(lines);
            }
        }
        if (kind && ahead.kind == *kind) {
            return true;
        }
    }
    return false;
}

std::string TclCustomPOP3::TakeAheadReply(bool multiLine) {
    std::shared_ptr<bool> destroyed = FDestroyed;
    JoinAhead();
    TclMailReplyScanner framing;
    framing.Start(multiLine);
    // A reply that is in whole is cut from the gathered bytes by an offset: dropping thousands
    // of replies copies each once, not all behind it each time.
    const std::size_t inHand =
        framing.Feed(FAheadText.data() + FAheadFrom, FAheadText.size() - FAheadFrom);
    if (inHand != std::string::npos) {
        FReplyText.assign(FAheadText, FAheadFrom, inHand);
        FAheadFrom += inHand;
        if (FAheadFrom > FAheadText.size() / 2) {
            FAheadText.erase(0, FAheadFrom);
            FAheadFrom = 0;
        }
        return HandOutAhead();
    }
    // The rest is still to come: it is gathered in the reply text, whose length is bounded.
    FReplyText.assign(FAheadText, FAheadFrom);
    FAheadText.clear();
    FAheadFrom = 0;
    std::size_t scanned = FReplyText.size();
    try {
        for (;;) {
            const std::size_t end =
                framing.Feed(FReplyText.data() + scanned, FReplyText.size() - scanned);
            if (end != std::string::npos) {
                FAheadText = FReplyText.substr(scanned + end);
                FReplyText.resize(scanned + end);
                break;
            }
            scanned = FReplyText.size();
            // Gathering: every chunk ends the wait; the reply's length is bounded as any.
            WaitForReply({}, true);
            if (FSessionState != TclSessionState::stReady) {
                CheckSocketActive();
                RaiseError("Windows socket error.");
            }
        }
    } catch (...) {
        if (!*destroyed) {
            DropRepliesAhead();
        }
        throw;
    }
    return HandOutAhead();
}

const std::string& TclCustomPOP3::HandOutAhead() {
    FAhead.pop_front();
    FAheadHandedOut = FReplyText.size();
    if (FAhead.empty()) {
        // Anything behind the last reply ahead answers nothing.
        DropRepliesAhead();
    }
    BeginReply();
    return FReplyText;
}

void TclCustomPOP3::JoinAhead() {
    FAheadText.append(FReplyText, std::min(FAheadHandedOut, FReplyText.size()));
    FReplyText.clear();
    FAheadHandedOut = 0;
}

void TclCustomPOP3::SendHeadersAhead() {
    if (!FCapabilitiesAfterLogin || !HasCapability("PIPELINING") || FMessageCount <= 0) {
        return;
    }
    std::string batch;
    int commands = 0;
    for (int i = 0; i < std::min(FMessageCount, FirstHeaderWindow); ++i) {
        const std::size_t end = batch.size();
        AppendNumbered(batch, HeaderCommand, FMessageCount - i);
        // The window's cap on command bytes in flight holds for these too.
        if (batch.size() > TclPipelineWindow::MaxCommandBytes) {
            batch.resize(end);
            break;
        }
        ++commands;
    }
    // Not SendText: the replies ahead, LIST's among them, stay where they are.
    CheckSocketActive();
    WriteText(batch, true);
    for (int i = 0; i < commands; ++i) {
        FAhead.push_back({TAheadKind::akTop, true, true});
    }
    FGatherReplies = true;
    FHeadersAheadFirst = FMessageCount - 1;
    FHeadersAheadSent = std::chrono::steady_clock::now();
}

int TclCustomPOP3::TakeOverHeadersAhead(int count, const std::function<int(int)>& indexAt,
                                        TclPipelineWindow& window) {
    const int ahead = static_cast<int>(FAhead.size());
    bool ours = ahead > 0 && ahead <= count &&
                std::all_of(FAhead.begin(), FAhead.end(), [](const TAheadReply& reply) {
                    return reply.kind == TAheadKind::akTop;
                });
    for (int i = 0; ours && i < ahead; ++i) {
        ours = indexAt(i) == FHeadersAheadFirst - i;
    }
    if (!ours) {
        TakeRepliesAhead();
        FReplyText.clear();
        return 0;
    }
    // What came of their replies is the start of the window's text.
    JoinAhead();
    FReplyText.assign(FAheadText, FAheadFrom);
    std::string command;
    for (int i = 0; i < ahead; ++i) {
        command.clear();
        AppendNumbered(command, HeaderCommand, indexAt(i) + 1);
        window.Sent(command.size(), FHeadersAheadSent);
    }
    FAhead.clear();
    FAheadText.clear();
    FAheadFrom = 0;
    return ahead;
}

void TclCustomPOP3::DropRepliesAhead() {
    FAhead.clear();
    FAheadText.clear();
    FAheadFrom = 0;
    FAheadHandedOut = 0;
    FGatherReplies = false;
}

void TclCustomPOP3::TakeRepliesAhead() {
    if (!FAhead.empty()) {
        TakeAheadUpTo(std::nullopt);
    }
}

void TclCustomPOP3::SendAuth(TclSASLMechanism mechanism, const std::string& secret) {
    const std::string name = SASLMechanismName(mechanism);
    const std::string response = SASLEncode(SASLInitialResponse(mechanism, FUserName, secret));
    if (response.size() >= MaxSASLResponseLength) {
        const bool token = IsTokenMechanism(mechanism);
        throw EclMailPOP3Error(plat::Format(
            ResponseTooLong, {token ? "The access token is" : "The user name and password are",
                              static_cast<int>(response.size()),
                              token ? "Sign in again to get a new token." : "Check them."}));
    }
    FTokenStatus.clear();
    std::shared_ptr<bool> destroyed = FDestroyed;
    struct Exchange {
        bool& running;
        std::shared_ptr<bool> destroyed;
        ~Exchange() {
            if (!*destroyed) {
                running = false;
            }
        }
    } exchange{FAuthenticating, destroyed};
    FAuthenticating = true;

    // An empty initial response is written "=" on the AUTH line.
    const std::string line = "AUTH " + name + " " + (response.empty() ? "=" : response);
    if (line.size() + 2 <= MaxAuthLine) {
        SendCommand(line, {1, 4});
    } else {
        SendCommand("AUTH " + name, {4});
        SendCommand(response, {1, 4});
    }
    if (!ContinuationReceived()) {
        return;
    }
    // A challenge after the whole response: for a token, the server's error as base64 JSON.
    if (IsTokenMechanism(mechanism)) {
        const std::string challenge = FReplyText.substr(0, FReplyText.find_first_of("\r\n"));
        FTokenStatus = SASLErrorStatus(SASLDecode(challenge.size() > 2 ? challenge.substr(2) : ""));
    }
    bool cancelled = false;
    const std::string answer = SASLAnswerToChallenge(mechanism, cancelled);
    // The server ends the exchange with its reply; a further challenge is no reply.
    SendCommand(cancelled ? answer : SASLEncode(answer), {1});
}

bool TclCustomPOP3::ContinuationReceived() const {
    return FReplyText.starts_with("+ ") || FReplyText.starts_with("+\r") ||
           FReplyText.starts_with("+\n");
}

bool TclCustomPOP3::ServerRefused() {
    // Also when the server closed the connection right behind its answer, which the wait may
    // have seen first.
    return ParseReplyCode(FReplyText) == 2;
}

namespace {
// The line of the server's refusal, or the first line when none begins with -ERR.
std::string RefusalLine(const std::string& reply) {
    std::size_t start = 0;
    for (std::size_t at = 0; at < reply.size();) {
        std::size_t end = reply.find_first_of("\r\n", at);
        if (reply.compare(at, 4, "-ERR") == 0) {
            start = at;
            break;
        }
        if (end == std::string::npos) {
            break;
        }
        at = end + 1;
    }
    std::size_t end = reply.find_first_of("\r\n", start);
    return reply.substr(start, end == std::string::npos ? std::string::npos : end - start);
}
} // namespace

std::string TclCustomPOP3::RefusalCode() const {
    // "-ERR [CODE] text" (RFC 2449 RESP-CODES)
    const std::string line = RefusalLine(FReplyText);
    if (!line.starts_with("-ERR")) {
        return {};
    }
    std::size_t open = line.find_first_not_of(' ', 4);
    if (open == std::string::npos || line[open] != '[') {
        return {};
    }
    std::size_t close = line.find(']', open);
    if (close == std::string::npos) {
        return {};
    }
    std::string code = line.substr(open + 1, close - open - 1);
    std::transform(code.begin(), code.end(), code.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return code;
}

bool TclCustomPOP3::TemporaryRefusal() const {
    const std::string code = RefusalCode();
    return code == "LOGIN-DELAY" || code == "IN-USE" || code.starts_with("SYS/");
}

void TclCustomPOP3::RaiseLoginError(const EclMailError& error, bool tokenLogin) {
    // When no answer came, what went wrong. A command the server accepted before the
    // connection went is no refusal either.
    const bool accepted =
        ParseReplyCode(FReplyText.substr(0, FReplyText.find_first_of("\r\n"))) == 1;
    if (error.ErrorCode() != 0 && (FReplyText.empty() || accepted) &&
        LowerCase(error.Message()).find("-err access denied") == std::string::npos) {
        throw EclMailPOP3Error(error.Message());
    }
    // The server's refusal: what it said, and whether the credentials are the cause.
    const std::string said = RefusalLine(FReplyText);
    const std::string code = RefusalCode();
    const char* const notTheCause = tokenLogin ? "the sign-in" : "the password";
    if (code == "LOGIN-DELAY") {
        throw EclMailPOP3Error(plat::Format(LoginDelayed, {said, notTheCause}));
    }
    if (code == "IN-USE") {
        throw EclMailPOP3Error(plat::Format(MailboxInUse, {said, notTheCause}));
    }
    if (code == "SYS/TEMP") {
        throw EclMailPOP3Error(plat::Format(ServerTroubleTemporary, {said, notTheCause}));
    }
    if (code.starts_with("SYS/")) {
        throw EclMailPOP3Error(plat::Format(ServerTroublePermanent, {said, notTheCause}));
    }
    if (tokenLogin) {
        const std::string status = FTokenStatus.empty() ? "none given" : FTokenStatus;
        throw EclMailPOP3Error(plat::Format(TokenRefusedText, {status, said}), true, FTokenStatus);
    }
    throw EclMailPOP3Error(LoginRejected);
}

// ---- Logging out ----

void TclCustomPOP3::Logout() {
    if (FSessionState == TclSessionState::stClosed || FSessionState == TclSessionState::stWaiting) {
        // The reply awaited is abandoned; data still arriving is discarded.
        SetSessionState(TclSessionState::stCancelled);
        return;
    }
    SetSessionState(TclSessionState::stReady);
    // QUIT goes at once; the replies still to come for commands sent ahead are not waited for.
    DropRepliesAhead();
    try {
        SendQuit();
    } catch (const EclMailError&) {
        // The connection is shut next in any case.
    }
}

void TclCustomPOP3::SendQuit() {
    std::shared_ptr<bool> destroyed = FDestroyed;
    FClosing = true;
    try {
        SendCommand("QUIT", {1});
    } catch (...) {
        if (!*destroyed) {
            FClosing = false;
        }
        throw;
    }
    FClosing = false;
}

// ---- Commands ----

int TclCustomPOP3::GetMessageCount() {
    if (TakeAheadUpTo(TAheadKind::akStat)) {
        if (!FReplyText.starts_with("+OK")) {
            RaiseRefusal(FReplyText.substr(0, FReplyText.find("\r\n")));
        }
        SetSessionState(TclSessionState::stReady);
        ParseStatReply();
        // The scan's first headers need not wait for the list's reply.
        SendHeadersAhead();
        return FMessageCount;
    }
    SendCommand("STAT", {1});
    ParseStatReply();
    return FMessageCount;
}

void TclCustomPOP3::ParseStatReply() {
    // "+OK count size": any further word makes the reply unreadable.
    if (CountWords(FReplyText, " ") != 3) {
        FMessageCount = 0;
        return;
    }
    int count = 0;
    if (plat::TryStrToInt(GetNthWord(2, FReplyText, " "), count) && count >= 0) {
        FMessageCount = count;
        return;
    }
    // The server's answer holds no count: a negative one, or one past 32 bits, would run the
    // passes through every integer. As after a refused STAT, the last count stays. (A session
    // closed meanwhile gave no answer to judge.)
    if (FSessionState == TclSessionState::stReady) {
        RaiseReplyError("The mail server's reply is not valid.");
    }
    FMessageCount = 0;
}

void TclCustomPOP3::RetrieveHeader(int index) {
    RetrieveHeader(index, FMessageParser);
}

void TclCustomPOP3::RetrieveHeader(int index, TclMessageParser* parser) {
    FCurrentIndex = index;
    SendCommandFmt("TOP %d 0", {index + 1}, {1});
    ReadMultiLineReply();
    if (Active()) {
        SetSessionState(TclSessionState::stReady);
    }
    if (parser) {
        plat::LineList lines;
        lines.SetText(FReplyText);
        parser->ParseMessage(std::move(lines));
    }
}

void TclCustomPOP3::ReadMultiLineReply() {
    if (!FReplyText.ends_with(MultiLineTerminator)) {
        std::shared_ptr<bool> destroyed = FDestroyed;
        FReplyTerminator = MultiLineTerminator;
        try {
            WaitForReply({3}, true);
        } catch (...) {
            if (!*destroyed) {
                FReplyTerminator.clear();
            }
            throw;
        }
        FReplyTerminator.clear();
    }
    CutMultiLineReply(FReplyText);
}

void TclCustomPOP3::CutMultiLineReply(std::string& text) {
    UndoDotStuffing(text);
    bool complete = text.ends_with(MultiLineTerminator);
    std::size_t statusEnd = text.find("\r\n");
    if (complete && statusEnd == text.size() - MultiLineTerminator.size()) {
        // Status line and terminator only: the header is empty.
        text.clear();
        return;
    }
    if (complete) {
        text.erase(text.size() - MultiLineTerminator.size());
    }
    if (statusEnd != std::string::npos) {
        text.erase(0, statusEnd + 2);
    } else if (!text.empty()) {
        text.erase(0, 1);
    }
}

std::string TclCustomPOP3::HeaderOfReply(std::string_view reply) {
    // What CutMultiLineReply leaves of a complete reply, in one pass: the data lines from the
    // status line's end on, a stuffed dot taken off each line, without the terminator.
    const std::size_t statusEnd = reply.find("\r\n");
    if (statusEnd == std::string_view::npos ||
        statusEnd + MultiLineTerminator.size() >= reply.size()) {
        return {}; // status line and terminator only
    }
    // From the status line's CR LF on, so that a stuffed first line is found as any other.
    std::string header(reply.substr(statusEnd));
    UndoDotStuffing(header);
    // The status line's line end before, the terminator behind.
    header.erase(header.size() - MultiLineTerminator.size());
    header.erase(0, 2);
    return header;
}

void TclCustomPOP3::DeleteMessage(int index) {
    FCurrentIndex = index;
    SendCommandFmt("DELE %d", {index + 1}, {1});
}

void TclCustomPOP3::ReadCapabilities() {
    FCapabilities.clear();
    if (!SendRefusableMultiLineCommand("CAPA")) {
        return;
    }
    ApplyCapabilities(FReplyText);
}

void TclCustomPOP3::ApplyCapabilities(const std::string& text) {
    plat::LineList lines;
    lines.SetText(text);
    for (int i = 0; i < lines.Count(); ++i) {
        if (!lines[i].empty()) {
            FCapabilities.emplace_back(lines[i]);
        }
    }
}

bool TclCustomPOP3::HasCapability(std::string_view name) const {
    const std::string wanted = LowerCase(std::string(name));
    return std::any_of(FCapabilities.begin(), FCapabilities.end(), [&](const std::string& line) {
        return LowerCase(line.substr(0, line.find(' '))) == wanted;
    });
}

bool TclCustomPOP3::OffersSASL(TclSASLMechanism mechanism) const {
    if (mechanism == TclSASLMechanism::saNone) {
        return false;
    }
    for (const std::string& line : FCapabilities) {
        const int words = CountWords(line, " ");
        if (words < 2 || LowerCase(GetNthWord(1, line, " ")) != "sasl") {
            continue;
        }
        for (int i = 2; i <= words; ++i) {
            if (SASLMechanismOfName(GetNthWord(i, line, " ")) == mechanism) {
                return true;
            }
        }
    }
    return false;
}

bool TclCustomPOP3::GetMessageSizes(std::vector<std::int64_t>& sizes) {
    sizes.clear();
    // A refusal is an answer here, not an error: the sizes are only an extra.
    if (TakeAheadUpTo(TAheadKind::akList)) {
        if (!FReplyText.starts_with("+OK")) {
            return false;
        }
        std::string lines = FReplyText;
        CutMultiLineReply(lines);
        ParseListReply(lines, sizes);
        return true;
    }
    if (!SendRefusableMultiLineCommand("LIST")) {
        return false;
    }
    ParseListReply(FReplyText, sizes);
    return true;
}

bool TclCustomPOP3::SendRefusableMultiLineCommand(const std::string& command) {
    SendCommand(command, {1, 2});
    if (!FReplyText.starts_with("+OK")) {
        return false;
    }
    ReadMultiLineReply();
    if (Active()) {
        SetSessionState(TclSessionState::stReady);
    }
    return true;
}

namespace {

// Calls take(line) for every line of text, split at CR LF, CR or LF, without copying it.
template <class F> void ForEachLine(std::string_view text, F&& take) {
    while (!text.empty()) {
        const std::size_t end = text.find_first_of("\r\n");
        take(text.substr(0, end));
        if (end == std::string_view::npos) {
            return;
        }
        const std::size_t next =
            end + (text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n' ? 2 : 1);
        text.remove_prefix(next);
    }
}

// The message number and size of one LIST line, or false when it holds none.
bool ListEntry(std::string_view line, int& number, std::int64_t& size) {
    auto word = [&line]() {
        const std::size_t start = std::min(line.find_first_not_of(' '), line.size());
        line.remove_prefix(start);
        const std::size_t end = std::min(line.find(' '), line.size());
        std::string_view found = line.substr(0, end);
        line.remove_prefix(end);
        return found;
    };
    const std::string_view first = word();
    const std::string_view second = word();
    if (second.empty()) {
        return false;
    }
    number = plat::StrToIntDef(std::string(first), 0);
    auto [end, error] = std::from_chars(second.data(), second.data() + second.size(), size);
    return error == std::errc() && end == second.data() + second.size() && size >= 0;
}

} // namespace

void TclCustomPOP3::ParseListReply(const std::string& text,
                                   std::vector<std::int64_t>& sizes) const {
    // Only counted messages get a place, each once, and no more places than the reply has
    // lines: a hostile count, number or flood of entries cannot make the table outgrow what
    // arrived, and the table is made once at its size. The reply is read where it lies.
    std::size_t lines = 0;
    ForEachLine(text, [&](std::string_view) { ++lines; });
    const std::size_t places = std::min(lines, static_cast<std::size_t>(FMessageCount));
    auto accepted = [places](int number) {
        return number >= 1 && static_cast<std::size_t>(number) <= places;
    };
    std::size_t highest = 0;
    ForEachLine(text, [&](std::string_view line) {
        int number = 0;
        std::int64_t size = 0;
        if (ListEntry(line, number, size) && accepted(number)) {
            highest = std::max(highest, static_cast<std::size_t>(number));
        }
    });
    std::vector<std::int64_t>(highest, -1).swap(sizes); // no room left from an earlier table
    // The first entry of a message stands; entries past the count of messages are ignored.
    std::size_t taken = 0;
    ForEachLine(text, [&](std::string_view line) {
        int number = 0;
        std::int64_t size = 0;
        if (taken < places && ListEntry(line, number, size) && accepted(number) &&
            sizes[static_cast<std::size_t>(number - 1)] < 0) {
            sizes[static_cast<std::size_t>(number - 1)] = size;
            ++taken;
        }
    });
}

// ---- Commands ahead of their replies (RFC 2449 PIPELINING) ----

bool TclCustomPOP3::CanPipeline() {
    TakeAheadUpTo(TAheadKind::akCapa);
    if (!FCapabilitiesAfterLogin) {
        // A server may announce more once the user is known (RFC 2449).
        ReadCapabilities();
        FCapabilitiesAfterLogin = true;
    }
    return HasCapability("PIPELINING");
}

void TclCustomPOP3::RetrieveHeaders(int first, int last, TclMessageParser* parser,
                                    const TclMessageReplyEvent& onHeader) {
    const int step = last < first ? -1 : 1;
    const int count = (last - first) * step + 1;
    auto indexAt = [first, step](int i) { return first + i * step; };
    // Without PIPELINING the next command waits in the socket's worker, which sends it the
    // moment the reply before it is in: one command on the link at a time, and none of the
    // round trips waits for this thread. A TOP changes nothing, so one asked for before a stop
    // or an error is read and dropped as in a window.
    const bool pipelined = CanPipeline();
    TclPipelineWindow window(pipelined ? InitialWindow : 2, pipelined, FLinkMeasure,
                             pipelined ? FirstHeaderWindow : 0);
    RunPipeline(count, indexAt, HeaderCommand, true, window, !pipelined,
                [&](int index, std::string_view reply) {
                    const std::string header = HeaderOfReply(reply);
                    if (parser) {
                        plat::LineList lines;
                        lines.SetText(header);
                        parser->ParseMessage(std::move(lines));
                    }
                    return onHeader(index, header);
                });
}

void TclCustomPOP3::DeleteMessages(std::span<const int> indexes,
                                   const TclMessageReplyEvent& onDeleted) {
    if (indexes.empty()) {
        return;
    }
    auto indexAt = [indexes](int i) { return indexes[static_cast<std::size_t>(i)]; };
    const int count = static_cast<int>(indexes.size());
    if (!CanPipeline()) {
        for (int i = 0; i < count; ++i) {
            DeleteMessage(indexAt(i));
            if (!onDeleted(indexAt(i), FReplyText)) {
                return;
            }
        }
        return;
    }
    // The first window holds every deletion the caps let through: there is nothing to learn
    // before sending them. The scan's measure sizes the windows after it.
    TclPipelineWindow window(InitialWindow, true, FLinkMeasure, count);
    RunPipeline(
        count, indexAt, DeleteCommand, false, window, false,
        [&](int index, std::string_view reply) { return onDeleted(index, std::string(reply)); });
}

void TclCustomPOP3::RunPipeline(int count, const std::function<int(int)>& indexAt,
                                const char* format, bool multiLine, TclPipelineWindow& window,
                                bool oneOnTheLink, const TclGatheredReplyEvent& take) {
    if (count <= 0) {
        return;
    }
    FLargestWindow = 0;
    std::shared_ptr<bool> destroyed = FDestroyed;
    const int takenOver = multiLine ? TakeOverHeadersAhead(count, indexAt, window) : 0;
    if (!multiLine) {
        TakeRepliesAhead();
        FReplyText.clear();
    }
    FReplyTerminator.clear();
    BeginReply();
    FGatherReplies = true;
    struct Gathering {
        TclCustomPOP3& pop3;
        std::shared_ptr<bool> destroyed;
        TclPipelineWindow& window;
        ~Gathering() {
            if (!*destroyed) {
                pop3.FGatherReplies = false;
                // Kept also when the pass ends early: the link is the same.
                if (window.Measure().RoundTrip.count() > 0) {
                    pop3.FLinkMeasure = window.Measure();
                }
            }
        }
    } gathering{*this, destroyed, window};

    // The socket's worker finds the ends of replies by the same rule, which keeps the two in
    // step when it sends a command once the reply before it is in.
    TclMailReplyScanner framing;
    framing.Start(multiLine);
    std::size_t scanned = 0; // bytes of the first reply already fed to the framing
    std::string batch;
    std::vector<std::string> lines; // the batch one command at a time, for oneOnTheLink
    bool refused = false;
    std::string refusal;              // the status line of the first error reply
    std::exception_ptr callerFailure; // what take raised, passed on once the replies are read
    int sent = takenOver;
    int taken = 0;
    bool stopped = false;
    for (;;) {
        const TclPipelineWindow::Clock::time_point turn = TclPipelineWindow::Clock::now();
        // Every complete reply first, so that the free places are filled in one write. Taken
        // replies are cut off once per turn, not one by one from the front of the buffer.
        std::size_t consumed = 0;
        while (taken < sent) {
            const std::size_t from = consumed + scanned;
            const std::size_t end =
                framing.Feed(FReplyText.data() + from, FReplyText.size() - from);
            if (end == std::string::npos) {
                scanned = FReplyText.size() - consumed;
                break;
            }
            // A view: the text stays in place until the turn's replies are cut off together.
            const std::string_view reply(FReplyText.data() + consumed, scanned + end);
            consumed += scanned + end;
            scanned = 0;
            framing.Start(multiLine);
            const int index = indexAt(taken++);
            window.Taken(turn);
            if (stopped) {
                continue; // asked for before the stop: read and dropped
            }
            FCurrentIndex = index;
            if (!reply.starts_with("+OK")) {
                refused = true;
                refusal = std::string(reply.substr(0, reply.find("\r\n")));
                stopped = true;
                continue;
            }
            try {
                stopped = !take(index, reply);
            } catch (...) {
                callerFailure = std::current_exception();
                stopped = true;
            }
            if (!stopped) {
                // The next reply has its own time; after a stop, the one in hand is the limit.
                BeginReply();
            }
        }
        FReplyText.erase(0, consumed);
        if (taken == count || (stopped && taken == sent)) {
            break;
        }
        batch.clear();
        lines.clear();
        const int before = sent;
        const TclPipelineWindow::Clock::time_point sendTime = TclPipelineWindow::Clock::now();
        while (!stopped && sent < count) {
            const std::size_t end = batch.size();
            AppendNumbered(batch, format, indexAt(sent) + 1);
            const std::size_t bytes = batch.size() - end;
            if (!window.MaySend(bytes, FReplyText.size())) {
                batch.resize(end);
                break;
            }
            window.Sent(bytes, sendTime);
            if (oneOnTheLink) {
                lines.emplace_back(batch, end, bytes - 2); // without its CR LF
            }
            ++sent;
        }
        FLargestWindow = std::max(FLargestWindow, window.InFlight());
        if (!batch.empty()) {
            if (oneOnTheLink) {
                SendLinesAfterReplies(lines, multiLine);
            } else {
                // Behind replies still on the way, the batch's own are not the next to come.
                SendText(batch, window.InFlight() == sent - before);
            }
        }
        WaitForReply({}, true);
        if (FSessionState != TclSessionState::stReady) {
            // The session was shut or cancelled meanwhile, without an error of its own.
            CheckSocketActive();
            return;
        }
    }
    FGatherReplies = false;
    if (Active()) {
        SetSessionState(TclSessionState::stReady);
    }
    if (callerFailure) {
        std::rethrow_exception(callerFailure);
    }
    if (refused) {
        RaiseRefusal(refusal);
    }
}
