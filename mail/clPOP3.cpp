#include "mail/clPOP3.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <exception>

#include "Common/clMCUtils.h"
#include "Common/clMessageParser.h"
#include "platform/IntConvert.h"
#include "platform/LineList.h"

namespace {

const char* const LoginRejected = "Your user name or password was rejected";
const char* const NoStartTLS = "The mail server does not offer STARTTLS.";
// The end of a multi-line reply.
const std::string MultiLineTerminator = "\r\n.\r\n";
// Greeting wait over a secure channel: a server that expects the handshake first says nothing.
constexpr TTimeOut SSLGreetingTimeOut = 4;

std::string LowerCase(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// Every CR LF ".." becomes CR LF ".", scanning left to right.
std::string UndoDotStuffing(const std::string& text) {
    std::string result;
    result.reserve(text.size());
    std::size_t position = 0;
    for (;;) {
        std::size_t found = text.find("\r\n..", position);
        if (found == std::string::npos) {
            result.append(text, position);
            return result;
        }
        result.append(text, position, found - position + 3);
        position = found + 4;
    }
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
    if (line.starts_with("-ERR")) {
        return 2;
    }
    return line == "." ? 3 : 0;
}

// ---- Connecting and logging in ----

void TclCustomPOP3::OpenConnection() {
    // What a server announced holds for its connection only.
    FCapabilities.clear();
    FCapabilitiesAfterLogin = false;
    if (FSecurityMode != TclSecurityMode::smNone) {
        OpenSecureConnection();
        return;
    }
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

void TclCustomPOP3::OpenSecureConnection() {
    // With implicit TLS the connection is made with the handshake, and the greeting comes over
    // the channel; with STARTTLS it comes in plain text. Its time stamp counts either way.
    try {
        TclCustomMail::OpenConnection();
        WaitForReply({1}, true);
        ExtractTimeStamp();
        if (FSecurityMode == TclSecurityMode::smStartTLS) {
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

void TclCustomPOP3::StartTLSSession() {
    ReadCapabilities();
    bool accepted = false;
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
    if (!accepted) {
        // Nothing of the login may travel in plain text.
        Close();
        EclMailError error(this, NoStartTLS);
        error.SetMessage(NoStartTLS);
        throw error;
    }
    // What the server said before the channel is not to be trusted behind it.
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

std::string TclCustomPOP3::GetAPOPDigest() const {
    return FTimeStamp.empty() ? std::string() : MD5HexDigest(FTimeStamp + FPassword);
}

void TclCustomPOP3::Login(bool useAPOP) {
    // APOP without the server's time stamp has no digest that any server could accept.
    if (useAPOP && !FTimeStamp.empty()) {
        try {
            SendAPOP();
            return;
        } catch (const EclMailError& error) {
            if (!ServerRefused()) {
                // No answer came: the session is in no state for another try.
                if (!FUseSSL) {
                    Close();
                }
                RaiseLoginError(error, LoginRejected);
            }
        }
        // Refused: many servers put a time stamp in the greeting although no user has an APOP
        // secret, and take the password with USER and PASS.
        LoginWithUserAfterApop();
        return;
    }
    LoginWithUser();
}

bool TclCustomPOP3::ServerRefused() {
    // Also when the server closed the connection right behind its answer, which the wait may
    // have seen first.
    return ParseReplyCode(FReplyText) == 2;
}

void TclCustomPOP3::LoginWithUser() {
    try {
        SendUser();
        SendPass();
    } catch (const EclMailError& error) {
        RaiseLoginError(error, LoginRejected);
    }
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

void TclCustomPOP3::LoginWithUserAfterApop() {
    if (Active()) {
        try {
            SendUser();
            SendPass();
            return;
        } catch (const EclMailError& error) {
            // A server that drops the line after a refusal may not have been seen doing so
            // before USER went out.
            if (Active() || !FReplyText.empty() || !LineDropped(error)) {
                RaiseLoginError(error, LoginRejected);
            }
        }
    }
    // The server closed the connection after the refusal: once more on a new one.
    OpenConnection();
    LoginWithUser();
}

void TclCustomPOP3::SendAPOP() {
    SendCommandFmt("APOP %s %s", {FUserName, GetAPOPDigest()}, {1});
}

void TclCustomPOP3::SendUser() {
    SendCommandFmt("USER %s", {FUserName}, {1});
}

void TclCustomPOP3::SendPass() {
    SendCommandFmt("PASS %s", {FPassword}, {1});
}

void TclCustomPOP3::RaiseLoginError(const EclMailError& error, const std::string& text) {
    // When the server answered, the user learns only that the login was refused; when no
    // answer came, what went wrong.
    // A command the server accepted before the connection went is no refusal either.
    const bool accepted =
        ParseReplyCode(FReplyText.substr(0, FReplyText.find_first_of("\r\n"))) == 1;
    std::string message = text;
    if (error.ErrorCode() != 0 && (FReplyText.empty() || accepted) &&
        LowerCase(error.Message()).find("-err access denied") == std::string::npos) {
        message = error.Message();
    }
    throw EclMailPOP3Error(message);
}

// ---- Logging out ----

void TclCustomPOP3::Logout() {
    if (FSessionState == TclSessionState::stClosed || FSessionState == TclSessionState::stWaiting) {
        // The reply awaited is abandoned; data still arriving is discarded.
        SetSessionState(TclSessionState::stCancelled);
        return;
    }
    SetSessionState(TclSessionState::stReady);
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
        parser->ParseMessage(lines);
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
    text = UndoDotStuffing(text);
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

void TclCustomPOP3::DeleteMessage(int index) {
    FCurrentIndex = index;
    SendCommandFmt("DELE %d", {index + 1}, {1});
}

void TclCustomPOP3::ReadCapabilities() {
    FCapabilities.clear();
    if (!SendRefusableMultiLineCommand("CAPA")) {
        return;
    }
    plat::LineList lines;
    lines.SetText(FReplyText);
    for (int i = 0; i < lines.Count(); ++i) {
        if (!lines[i].empty()) {
            FCapabilities.push_back(lines[i]);
        }
    }
}

bool TclCustomPOP3::HasCapability(std::string_view name) const {
    const std::string wanted = LowerCase(std::string(name));
    return std::any_of(FCapabilities.begin(), FCapabilities.end(), [&](const std::string& line) {
        return LowerCase(line.substr(0, line.find(' '))) == wanted;
    });
}

bool TclCustomPOP3::GetMessageSizes(std::vector<std::int64_t>& sizes) {
    sizes.clear();
    // A refusal is an answer here, not an error: the sizes are only an extra.
    if (!SendRefusableMultiLineCommand("LIST")) {
        return false;
    }
    ParseListReply(sizes);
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

void TclCustomPOP3::ParseListReply(std::vector<std::int64_t>& sizes) const {
    // Only counted messages get a place, and no more places than the reply has bytes: a hostile
    // count or number cannot make the table outgrow what arrived.
    plat::LineList lines;
    lines.SetText(FReplyText);
    for (int i = 0; i < lines.Count(); ++i) {
        const std::string& line = lines[i];
        if (CountWords(line, " ") < 2) {
            continue;
        }
        int number = plat::StrToIntDef(GetNthWord(1, line, " "), 0);
        std::string word = GetNthWord(2, line, " ");
        std::int64_t size = -1;
        auto [end, error] = std::from_chars(word.data(), word.data() + word.size(), size);
        if (error != std::errc() || end != word.data() + word.size()) {
            size = -1;
        }
        if (number >= 1 && number <= FMessageCount && size >= 0 &&
            static_cast<std::size_t>(number) <= FReplyText.size()) {
            if (sizes.size() < static_cast<std::size_t>(number)) {
                sizes.resize(static_cast<std::size_t>(number), -1);
            }
            sizes[static_cast<std::size_t>(number - 1)] = size;
        }
    }
}

// ---- Commands ahead of their replies (RFC 2449 PIPELINING) ----

bool TclCustomPOP3::CanPipeline() {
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
    RunPipeline(count, indexAt, "TOP %d 0", true, pipelined ? HeaderWindow : 2, !pipelined,
                [&](int index, const std::string& reply) {
                    std::string header = reply;
                    CutMultiLineReply(header);
                    if (parser) {
                        plat::LineList lines;
                        lines.SetText(header);
                        parser->ParseMessage(lines);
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
    RunPipeline(count, indexAt, "DELE %d", false, DeleteWindow, false, onDeleted);
}

void TclCustomPOP3::RunPipeline(int count, const std::function<int(int)>& indexAt,
                                const char* format, bool multiLine, int window, bool oneOnTheLink,
                                const TclMessageReplyEvent& take) {
    if (count <= 0) {
        return;
    }
    std::shared_ptr<bool> destroyed = FDestroyed;
    FReplyText.clear();
    FReplyTerminator.clear();
    BeginReply();
    FGatherReplies = true;
    struct Gathering {
        TclCustomPOP3& pop3;
        std::shared_ptr<bool> destroyed;
        ~Gathering() {
            if (!*destroyed) {
                pop3.FGatherReplies = false;
            }
        }
    } gathering{*this, destroyed};

    // The socket's worker finds the ends of replies by the same rule, which keeps the two in
    // step when it sends a command once the reply before it is in.
    TclMailReplyScanner framing;
    framing.Start(multiLine);
    std::size_t scanned = 0; // bytes of the first reply already fed to the framing
    std::vector<std::string> batch;
    bool refused = false;
    std::string refusal;              // the status line of the first error reply
    std::exception_ptr callerFailure; // what take raised, passed on once the replies are read
    int sent = 0;
    int taken = 0;
    bool stopped = false;
    for (;;) {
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
            std::string reply = FReplyText.substr(consumed, scanned + end);
            consumed += scanned + end;
            scanned = 0;
            framing.Start(multiLine);
            const int index = indexAt(taken++);
            if (stopped) {
                continue; // asked for before the stop: read and dropped
            }
            FCurrentIndex = index;
            if (!reply.starts_with("+OK")) {
                refused = true;
                refusal = reply.substr(0, reply.find("\r\n"));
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
        while (!stopped && sent < count && sent - taken < window &&
               FReplyText.size() <= PipelineBufferLimit) {
            batch.push_back(plat::Format(format, {indexAt(sent) + 1}));
            ++sent;
        }
        if (!batch.empty()) {
            if (oneOnTheLink) {
                SendLinesAfterReplies(batch, multiLine);
            } else {
                SendLines(batch);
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
