#include "mail/clMC.h"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <optional>
#include <string_view>
#include <vector>

#include "Common/clMCUtils.h"
#include "Common/clMessageParser.h"
#include "mail/clMailSocket.h"
#include "platform/Messages.h"

namespace {

using Clock = std::chrono::steady_clock;

// Raised by CheckSessionError for a cancelled session: ends the wait as if the reply had come.
class ESessionCancelled : public Exception {
public:
    ESessionCancelled() : Exception("Operation aborted") {}
};

// Leading and trailing blanks and control characters removed.
std::string Trim(std::string_view text) {
    auto blank = [](char c) { return static_cast<unsigned char>(c) <= ' '; };
    while (!text.empty() && blank(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && blank(text.back())) {
        text.remove_suffix(1);
    }
    return std::string(text);
}

// The lines of one chunk: CR LF, CR and LF each end a line, the text after the last line end is
// a line of its own, and a zero byte ends its line.
std::vector<std::string> SplitChunk(std::string_view chunk) {
    std::vector<std::string> lines;
    std::size_t position = 0;
    while (position < chunk.size()) {
        std::size_t end = chunk.find_first_of("\r\n", position);
        if (end == std::string_view::npos) {
            lines.emplace_back(chunk.substr(position));
            break;
        }
        lines.emplace_back(chunk.substr(position, end - position));
        position =
            end + (chunk[end] == '\r' && end + 1 < chunk.size() && chunk[end + 1] == '\n' ? 2 : 1);
    }
    for (std::string& line : lines) {
        line.erase(std::min(line.find('\0'), line.size()));
    }
    return lines;
}

// Where the text's complete lines end: after its last LF, or after a last CR that something
// follows; a CR at the very end may be the first half of a CR LF.
std::size_t CompleteLinesEnd(std::string_view text) {
    std::size_t last = text.find_last_of("\r\n");
    if (last == std::string_view::npos) {
        return 0;
    }
    if (text[last] == '\r' && last + 1 == text.size()) {
        if (last == 0) {
            return 0;
        }
        std::size_t before = text.find_last_of("\r\n", last - 1);
        return before == std::string_view::npos ? 0 : before + 1;
    }
    return last + 1;
}

} // namespace

// ---- EclMailError ----

EclMailError::EclMailError(TclCustomMail* mail, const std::string& text)
    : Exception(text), FMail(mail) {
    if (mail->SessionState() == TclSessionState::stClosed) {
        FErrorCode = 2;
        return;
    }
    FErrorCode = mail->SessionErrorCode();
    FExErrorCode = mail->SessionExErrorCode();
    FLastReply = mail->LastErrorReply();
    switch (FErrorCode) {
    case 0:
        SetMessage({});
        break;
    case 10:
        SetMessage(text + FLastReply);
        break;
    default:
        SetMessage(ConnectionErrorText(mail->ConnectionFacts(), FErrorCode, FExErrorCode));
        break;
    }
}

// ---- Construction and destruction ----

TclCustomMail::TclCustomMail(plat::Component* owner)
    : plat::Component(owner),
      FReplyEvent(std::make_shared<plat::Event>(plat::Event::Kind::AutoReset, false)),
      FCancelEvent(std::make_shared<plat::Event>(plat::Event::Kind::ManualReset, false)),
      FDestroyed(std::make_shared<bool>(false)) {
    FMailSocket = std::make_unique<TclMailSocket>();
    AssignSocketEvents(*FMailSocket);
    SetSessionState(TclSessionState::stClosed);
    SetUseSSL(false);
}

TclCustomMail::~TclCustomMail() {
    if (!FSessionDestroyed) {
        // Logout is gone with the derived class: shut the connection without QUIT.
        Destroying();
        FCancelEvent->Set();
        try {
            SetConnected(false);
        } catch (...) {
        }
    }
    // The socket goes before the rest so that no callback reaches a half-destroyed component.
    FMailSocket.reset();
    *FDestroyed = true;
}

void TclCustomMail::DestroySession() noexcept {
    if (FSessionDestroyed) {
        return;
    }
    FSessionDestroyed = true;
    Destroying();
    // Ends a wait in progress at its next turn, and every later wait (the QUIT below) at once.
    FCancelEvent->Set();
    if (FSessionState != TclSessionState::stClosed && FSessionState != TclSessionState::stWaiting) {
        try {
            Close();
        } catch (...) {
            // Nothing can be reported from a destructor; the socket is freed next anyway.
        }
    }
}

// ---- Settings ----

void TclCustomMail::SetServer(const std::string& value) {
    if (FServer == value) {
        return;
    }
    FServer = value;
    if (IsIPAddress(FServer)) {
        FIPAddress = FServer;
        FHostName.clear();
    } else if (auto address = plat::SocketAddress::Parse(FServer)) {
        FIPAddress = address->Text(); // an IPv6 address, also one typed in brackets
        FHostName.clear();
    } else {
        FHostName = FServer;
        FIPAddress.clear();
    }
    DoChanged();
}

void TclCustomMail::SetPort(int value) {
    if (FPort != value) {
        FPort = value;
        DoChanged();
    }
}

void TclCustomMail::SetUserName(const std::string& value) {
    if (FUserName != value) {
        FUserName = value;
        DoChanged();
    }
}

void TclCustomMail::SetPassword(const std::string& value) {
    if (FPassword != value) {
        FPassword = value;
        DoChanged();
    }
}

void TclCustomMail::SetTimeOut(int value) {
    auto timeOut = static_cast<TTimeOut>(std::clamp(value, 0, static_cast<int>(MaxTimeOut)));
    if (FTimeOut != timeOut) {
        FTimeOut = timeOut;
        DoChanged();
    }
}

void TclCustomMail::SetUseSSL(bool value) {
    if (Active() || FUseSSL == value) {
        return;
    }
    FUseSSL = value;
    DoChanged();
}

void TclCustomMail::SetSecurityMode(TclSecurityMode value) {
    if (Active() || FSecurityMode == value) {
        return;
    }
    FSecurityMode = value;
    DoChanged();
}

void TclCustomMail::SetMessageParser(TclMessageParser* value) {
    if (FMessageParser == value) {
        return;
    }
    if (FMessageParser) {
        FMessageParser->RemoveFreeNotification(this);
    }
    FMessageParser = value;
    if (FMessageParser) {
        FMessageParser->FreeNotification(this);
    }
}

void TclCustomMail::Notification(plat::Component* component, plat::Operation operation) {
    plat::Component::Notification(component, operation);
    if (operation == plat::Operation::opRemove && component == FMessageParser) {
        FMessageParser = nullptr;
    }
}

// ---- Notifications ----

void TclCustomMail::DoDisconnect() {
    if (OnDisconnect) {
        OnDisconnect(this);
    }
}

void TclCustomMail::DoError(int errorCode, int exErrorCode) {
    if (OnError) {
        OnError(this, errorCode, exErrorCode);
    }
}

void TclCustomMail::DoReadData(const std::string& buffer) {
    if (OnReadData) {
        OnReadData(this, buffer);
    }
}

void TclCustomMail::DoChanged() {
    if (OnChanged) {
        OnChanged(this);
    }
}

// ---- Session ----

int TclCustomMail::ParseReplyCode(const std::string&) {
    return 0;
}

std::string TclCustomMail::GetProtocolName() {
    return "Unknown";
}

bool TclCustomMail::Active() const {
    return FMailSocket && FMailSocket->Active();
}

void TclCustomMail::Open(bool useAPOP) {
    if (!Active()) {
        OpenConnection();
        Login(useAPOP);
        FAuthenticated = Active();
    }
}

void TclCustomMail::Close() {
    if (Active()) {
        Logout();
        CloseConnection();
    } else if (FMailSocket) {
        // A connection still being made is given up; the session's state is left alone.
        FMailSocket->Close();
    }
}

void TclCustomMail::OpenConnection() {
    FReplyEvent->Reset();
    FClosing = false;
    FReplyTooLong = false;
    FAuthenticated = false;
    // A fresh session: what an earlier one left unread must not count as part of the greeting.
    FReplyText.clear();
    FSessionStarted = false;
    FInterruptNow = false;
    FLineStart = 0;
    BeginReply();
    SetConnected(true);
}

TclConnectionFacts TclCustomMail::ConnectionFacts() const {
    TclConnectionFacts facts;
    facts.Server = FServer;
    facts.Port = FPort;
    facts.TimeOut = FTimeOut;
    facts.Connected = Active();
    facts.Started = FSessionStarted;
    facts.ImplicitTLS = FSecurityMode == TclSecurityMode::smImplicitTLS;
    if (FMailSocket) {
        facts.Certificate = FMailSocket->PeerCertificate();
    }
    facts.Now = std::time(nullptr);
    return facts;
}

void TclCustomMail::CloseConnection() {
    SetConnected(false);
}

void TclCustomMail::AssignSocketEvents(TclMailSocket& socket) {
    socket.OnReadData = [this](TclMailSocket*, const std::string& buffer) {
        HandleSocketRead(buffer);
    };
    socket.OnError = [this](TclMailSocket*, int errorCode, int exErrorCode) {
        HandleSocketError(errorCode, exErrorCode);
    };
    socket.OnDisconnect = [this](TclMailSocket*) { HandleSocketDisconnect(); };
}

void TclCustomMail::SetSessionState(TclSessionState value) {
    if (FSessionState == TclSessionState::stWaiting && value != TclSessionState::stWaiting) {
        FReplyEvent->Set();
    }
    FSessionState = value;
}

void TclCustomMail::SetConnected(bool value) {
    try {
        if (value) {
            if (!FMailSocket->Active()) {
                SetSessionState(TclSessionState::stWaiting);
                auto port = static_cast<std::uint16_t>(FPort);
                FMailSocket->SetConnectTimeOut(int{FTimeOut} * 1000);
                if (FSecurityMode == TclSecurityMode::smImplicitTLS) {
                    FMailSocket->OpenTLS(FHostName, FIPAddress, port);
                } else {
                    FMailSocket->Open(FHostName, FIPAddress, port);
                }
            }
        } else {
            if (FMailSocket->Active()) {
                SetSessionState(TclSessionState::stClosing);
            }
            // Also when not Active: a connect or a name resolution in progress is cancelled,
            // so that it cannot complete later behind the session's back.
            FMailSocket->Close();
            SetSessionState(TclSessionState::stClosed);
        }
    } catch (const EclMailThreadSocketError&) {
        RaiseError("Windows socket error.");
    }
}

void TclCustomMail::SendLine(const std::string& command) {
    SendLines(std::span(&command, 1));
}

void TclCustomMail::CheckCommandLine(const std::string& command) {
    // A setting such as the user name goes into the line as it is: a line end in it would
    // smuggle in a command of its own.
    if (command.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
        EclMailError error(this, {});
        error.SetMessage("A mail command may not contain a line break.");
        throw error;
    }
}

void TclCustomMail::SendLines(std::span<const std::string> commands, bool watchReply) {
    TakeRepliesAhead();
    CheckSocketActive();
    std::string text;
    std::size_t size = 0;
    for (const std::string& command : commands) {
        size += command.size() + 2;
    }
    text.reserve(size);
    for (const std::string& command : commands) {
        CheckCommandLine(command);
        text += command;
        text += "\r\n";
    }
    WriteText(text, watchReply);
}

void TclCustomMail::SendText(const std::string& text, bool watchReply) {
    TakeRepliesAhead();
    CheckSocketActive();
    WriteText(text, watchReply);
}

void TclCustomMail::WriteText(const std::string& text, bool watchReply) {
    try {
        FMailSocket->WriteString(text, watchReply);
    } catch (const EclMailThreadSocketError&) {
        SetConnected(false);
        RaiseError("Windows socket error.");
    }
}

void TclCustomMail::SendLinesAfterReplies(std::span<const std::string> commands, bool multiLine) {
    TakeRepliesAhead();
    CheckSocketActive();
    for (const std::string& command : commands) {
        CheckCommandLine(command);
    }
    try {
        for (const std::string& command : commands) {
            FMailSocket->WriteAfterReply(command + "\r\n", multiLine);
        }
    } catch (const EclMailThreadSocketError&) {
        SetConnected(false);
        RaiseError("Windows socket error.");
    }
}

void TclCustomMail::RaiseRefusal(const std::string& reply) {
    FLastErrorReply = Trim(reply);
    SetSessionState(TclSessionState::stServerError);
    RaiseError("The mail server return error message: ");
}

void TclCustomMail::SendCommand(const std::string& command,
                                std::initializer_list<int> expectedCodes) {
    TakeRepliesAhead();
    FReplyText.clear();
    FLineStart = 0;
    // The reply to a command is a status line, also when the command is sent from a handler
    // while the rest of a multi-line reply is awaited.
    FReplyTerminator.clear();
    BeginReply();
    SendLine(command);
    WaitForReply(expectedCodes, true);
}

void TclCustomMail::SendCommandFmt(const std::string& format,
                                   std::initializer_list<plat::FormatArg> args,
                                   std::initializer_list<int> expectedCodes) {
    SendCommand(plat::Format(format, args), expectedCodes);
}

void TclCustomMail::SetExpectedCodes(std::initializer_list<int> codes) {
    FExpectedCodes.fill(0);
    std::size_t count = std::min(codes.size(), FExpectedCodes.size() - 1);
    std::copy_n(codes.begin(), count, FExpectedCodes.begin());
}

bool TclCustomMail::IsExpectedCode(int code) const {
    for (int expected : FExpectedCodes) {
        if (expected == 0) {
            return false;
        }
        if (expected == code) {
            return true;
        }
    }
    return false;
}

void TclCustomMail::WaitForReply(std::initializer_list<int> expectedCodes, bool closeOnTimeout) {
    SetExpectedCodes(expectedCodes);
    if (FSessionState == TclSessionState::stCancelled) {
        return;
    }
    SetSessionState(TclSessionState::stWaiting);
    FTimedOut = false;
    // Only what happens from now on ends this wait: an error that ended the previous wait left
    // the event signalled.
    FReplyEvent->Reset();
    // Data that overflowed between commands: the connection cannot be trusted any more.
    CheckReplyLength();

    // Copies: a handler run by the wait may destroy the component.
    std::shared_ptr<plat::Event> replyEvent = FReplyEvent;
    std::shared_ptr<plat::Event> cancelEvent = FCancelEvent;
    std::shared_ptr<bool> destroyed = FDestroyed;
    plat::Event* const events[] = {replyEvent.get(), cancelEvent.get()};
    auto leaveIfDestroyed = [&destroyed] {
        if (*destroyed) {
            throw plat::Abort();
        }
    };
    try {
        for (;;) {
            // Each turn may last TimeOut, but never past the reply's deadline.
            auto left =
                std::chrono::ceil<std::chrono::milliseconds>(ReplyDeadline() - Clock::now());
            int turnMs = static_cast<int>(
                std::clamp<std::int64_t>(left.count(), 0, std::int64_t{FTimeOut} * 1000));
            plat::WaitResult result = plat::MsgWaitForMultipleObjects(events, turnMs);
            leaveIfDestroyed();
            switch (result.kind) {
            case plat::WaitResult::Kind::Event:
                CheckReplyLength();
                CheckSessionError();
                return;
            case plat::WaitResult::Kind::Input:
                plat::DispatchMessages();
                leaveIfDestroyed();
                CheckReplyLength();
                CheckSessionError();
                break;
            case plat::WaitResult::Kind::Timeout:
                RaiseReplyTimeout(closeOnTimeout);
            default:
                CheckSessionError();
                break;
            }
            // Wake-ups restart the turn, not the reply's time.
            if (FSessionState == TclSessionState::stWaiting && Clock::now() >= ReplyDeadline()) {
                RaiseReplyTimeout(closeOnTimeout);
            }
        }
    } catch (const EclMailError&) {
        throw;
    } catch (const EclMailThreadSocketError& error) {
        leaveIfDestroyed();
        SetConnected(false);
        RaiseError(error.Message());
    } catch (const Exception&) {
        // The silent abort of a cancelled session, or any other platform error: the wait is over.
        leaveIfDestroyed();
    }
}

void TclCustomMail::NegotiateTLS(std::initializer_list<int> expectedCodes) {
    if (FUseSSL) {
        BeginReply();
        StartSecureChannel();
        WaitForReply(expectedCodes, true);
    }
}

void TclCustomMail::BeginReply() {
    FReplyStart = Clock::now();
    FInterruptAt.reset();
    if (FInterruptNow) {
        FInterruptAt = FReplyStart;
    }
}

void TclCustomMail::InterruptReply(bool atOnce) {
    if (atOnce) {
        FInterruptNow = true;
        FInterruptAt = Clock::now();
        return;
    }
    // A second request does not lengthen the first one's time.
    if (!FInterruptAt) {
        FInterruptAt = Clock::now() + std::chrono::seconds(FTimeOut);
    }
}

std::chrono::steady_clock::time_point TclCustomMail::ReplyDeadline() const {
    auto deadline = FReplyStart + std::chrono::seconds(MaxReplyTimeOuts * int{FTimeOut});
    return FInterruptAt ? std::min(deadline, *FInterruptAt) : deadline;
}

void TclCustomMail::RaiseReplyTimeout(bool closeOnTimeout) {
    const char* const text = "Timeout expired during waiting mail server response.";
    // Before the session began, the time-out says what did not come; known only while open.
    std::optional<std::string> opening;
    if (!FSessionStarted) {
        opening = ConnectTimeoutText(ConnectionFacts());
    }
    if (FInterruptAt) {
        FInterruptNow = false;
        SetConnected(false);
        throw EclMailInterrupted(this, text);
    }
    if (closeOnTimeout) {
        SetConnected(false);
    } else {
        FTimedOut = true;
    }
    // What RaiseError does here: the state is closed or the time-out is the session's error.
    EclMailError error(this, text);
    if (opening) {
        error.SetMessage(*opening);
    }
    throw error;
}

void TclCustomMail::StartSecureChannel() {
    try {
        FMailSocket->StartTLS();
    } catch (const ESSPIException& error) {
        // The connection cannot go on in the clear: shut it, and tell what the channel said in
        // the words of every other failure of the channel.
        SetConnected(false);
        RaiseError("The secure connection to the mail server " + ServerAndPort(FServer, FPort) +
                   " could not be made (" + error.Message() + ").");
    }
}

// ---- Receiving ----

void TclCustomMail::HandleSocketRead(const std::string& buffer) {
    if (FSessionState == TclSessionState::stCancelled) {
        FReplyText.clear();
        FLineStart = 0;
    } else if (FReplyTooLong || FReplyText.size() > ReplyLimit() ||
               buffer.size() > ReplyLimit() - FReplyText.size()) {
        // Dropped, so that memory stays bounded; the wait shuts the connection.
        FReplyTooLong = true;
        if (FSessionState == TclSessionState::stWaiting) {
            FReplyEvent->Set();
        }
    } else {
        FReplyText += buffer;
        if (FGatherReplies) {
            if (!buffer.empty()) {
                SetSessionState(TclSessionState::stReady);
            }
        } else if (!FReplyTerminator.empty()) {
            // Data lines are no reply lines; only the terminator ends the block.
            if (FReplyText.ends_with(FReplyTerminator)) {
                SetSessionState(TclSessionState::stReady);
            }
        } else {
            // A line counts once its end has arrived: a reply written in many pieces is read
            // whole, time stamp and all. Only the new bytes (and a CR just before them) can end
            // a line, so a line that never ends costs no rescanning.
            const std::size_t before = FReplyText.size() - buffer.size();
            FLineStart = std::min(FLineStart, before);
            const std::size_t from = std::max(FLineStart, before == 0 ? 0 : before - 1);
            const std::string_view text(FReplyText);
            const std::size_t end = from + CompleteLinesEnd(text.substr(from));
            std::string_view complete;
            if (end > from) {
                complete = text.substr(FLineStart, end - FLineStart);
                FLineStart = end;
            }
            int code = 0;
            // A piece with no text before a zero byte, where no code is awaited.
            if (FExpectedCodes[0] == 0 && (buffer.empty() || buffer.front() == '\0')) {
                SetSessionState(TclSessionState::stReady);
            } else {
                // Gathered over pieces, a zero byte ends its own line only: one in an earlier
                // piece must not hide the lines that later pieces complete.
                for (const std::string& line : SplitChunk(complete)) {
                    code = ParseReplyCode(line);
                    if (IsExpectedCode(code)) {
                        SetSessionState(TclSessionState::stReady);
                        break;
                    }
                }
            }
            if (FSessionState == TclSessionState::stWaiting && code != 0) {
                FLastErrorReply = Trim(complete);
                SetSessionState(TclSessionState::stServerError);
            }
        }
    }
    DoReadData(buffer);
}

void TclCustomMail::HandleSocketError(int errorCode, int exErrorCode) {
    if (errorCode != 0) {
        SetSessionState(TclSessionState::stSocketError);
        FSocketErrorCode = errorCode;
        FSocketExErrorCode = exErrorCode;
    }
    DoError(errorCode, exErrorCode);
}

void TclCustomMail::HandleSocketDisconnect() {
    SetSessionState(TclSessionState::stDisconnected);
    DoDisconnect();
}

// ---- Errors ----

int TclCustomMail::SessionErrorCode() const {
    if (FTimedOut) {
        return 9;
    }
    if (FSessionState == TclSessionState::stServerError) {
        return 10;
    }
    if (FSessionState == TclSessionState::stSocketError) {
        return FSocketErrorCode;
    }
    return FMailSocket ? FMailSocket->ErrorCode() : 0;
}

int TclCustomMail::SessionExErrorCode() const {
    if (FTimedOut) {
        return 0;
    }
    if (FSessionState == TclSessionState::stSocketError) {
        return FSocketExErrorCode;
    }
    return FMailSocket ? FMailSocket->ExErrorCode() : 0;
}

void TclCustomMail::CheckSessionError() {
    if (SessionErrorCode() == 0) {
        return;
    }
    switch (FSessionState) {
    case TclSessionState::stSocketError:
        RaiseError("Windows socket error.");
        break;
    case TclSessionState::stServerError:
    case TclSessionState::stClosing:
        RaiseError("The mail server return error message: ");
        break;
    case TclSessionState::stDisconnected:
        if (!FClosing) {
            RaiseError("Unexpected disconnect was detected.");
        }
        break;
    case TclSessionState::stCancelled:
        throw ESessionCancelled();
    default:
        break;
    }
}

void TclCustomMail::RaiseError(const std::string& text) {
    if (FSessionState == TclSessionState::stClosed || FSessionState == TclSessionState::stClosing ||
        FSessionState == TclSessionState::stCancelled || SessionErrorCode() != 0) {
        throw EclMailError(this, text);
    }
}

void TclCustomMail::CheckReplyLength() {
    // A reply that completed before the overflow stands; the next command learns of it.
    if (!FReplyTooLong || FSessionState != TclSessionState::stWaiting) {
        return;
    }
    // Still marked while the close dispatches what arrives meanwhile, which is dropped.
    SetConnected(false);
    FReplyTooLong = false;
    // What came of the reply is of no use, and a login error must not take it for an answer.
    FReplyText.clear();
    FReplyText.shrink_to_fit();
    RaiseError("The mail server's reply is too long.");
}

std::size_t TclCustomMail::ReplyLimit() const {
    return FAuthenticated ? MaxReplyLength : MaxPreLoginReplyLength;
}

void TclCustomMail::RaiseReplyError(const std::string& text) {
    FLastErrorReply = Trim(FReplyText);
    SetSessionState(TclSessionState::stServerError);
    EclMailError error(this, text);
    error.SetMessage(text);
    throw error;
}

void TclCustomMail::CheckSocketActive() {
    if (!Active()) {
        RaiseError("The Socket component is not active.");
    }
}
