#pragma once

// The base of the mail client components: connection settings, the socket worker it owns, the
// session state, and the command/reply engine every protocol command goes through (send one
// line, then wait for the reply while the thread keeps dispatching its messages).

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "mail/clConnectionErrors.h"
#include "mail/clMailSocket.h"
#include "platform/Component.h"
#include "platform/Exception.h"
#include "platform/Format.h"

namespace plat {
class Event;
}
class TclMessageParser;
class TclCustomMail;

enum class TclSessionState : std::uint8_t {
    stClosed,       // no connection; also the state at creation
    stReady,        // connected, the last reply is complete
    stWaiting,      // a connection or a reply is outstanding
    stSocketError,  // the socket worker reported an error
    stServerError,  // a reply line carried a code the wait did not expect
    stDisconnected, // the peer closed the connection
    stClosing,      // the connection is being shut down
    stCancelled,    // closed while a reply was outstanding; received data is discarded
};

// How a session is protected. smNone leaves it to UseSSL.
enum class TclSecurityMode : std::uint8_t {
    smNone,        // plain text, or UseSSL's secure channel after the plain greeting
    smImplicitTLS, // the handshake right after the TCP connection is made, then the greeting
    smStartTLS,    // the plain greeting, then the protocol's own command to start TLS
};

// The most a reply may hold: a server that sends more without completing its reply is broken
// or hostile, and the command ends before it can exhaust the client's memory.
constexpr std::size_t MaxReplyLength = std::size_t{64} << 20;
// The most a reply may hold before the login is complete: until then the server is trusted in
// nothing, and no greeting, capability list or login reply needs more.
constexpr std::size_t MaxPreLoginReplyLength = std::size_t{64} << 10;

// Seconds a wait may stay without any wake-up, 0 to 100.
using TTimeOut = std::uint8_t;
constexpr TTimeOut MaxTimeOut = 100;
// A reply may take this many TimeOut periods in all, however steadily its bytes trickle in.
constexpr int MaxReplyTimeOuts = 10;

using TclMailReadEvent = std::function<void(TclCustomMail* sender, const std::string& buffer)>;
using TclMailErrorEvent =
    std::function<void(TclCustomMail* sender, int errorCode, int exErrorCode)>;

// Every failure of a mail command. The text tells the user what went wrong; it is made from the
// session's error code unless no session is open.
class EclMailError : public Exception {
public:
    EclMailError(TclCustomMail* mail, const std::string& text);

    TclCustomMail* Mail() const { return FMail; }
    int ExErrorCode() const { return FExErrorCode; }
    int ErrorCode() const { return FErrorCode; }
    const std::string& LastReply() const { return FLastReply; }

private:
    TclCustomMail* FMail;
    int FExErrorCode = 0;
    int FErrorCode = 0;
    std::string FLastReply;
};

// A reply given up after InterruptReply: the connection has been shut as on a time-out.
class EclMailInterrupted : public EclMailError {
public:
    using EclMailError::EclMailError;
};

class TclCustomMail : public plat::Component {
public:
    explicit TclCustomMail(plat::Component* owner = nullptr);
    ~TclCustomMail() override;

    // ---- Settings; a setter notifies only when the value changes ----
    const std::string& Server() const { return FServer; }
    void SetServer(const std::string& value);
    int Port() const { return FPort; }
    void SetPort(int value);
    const std::string& UserName() const { return FUserName; }
    void SetUserName(const std::string& value);
    const std::string& Password() const { return FPassword; }
    void SetPassword(const std::string& value);
    TTimeOut TimeOut() const { return FTimeOut; }
    // Values above MaxTimeOut are taken as MaxTimeOut.
    void SetTimeOut(int value);
    bool UseSSL() const { return FUseSSL; }
    // Ignored while Active.
    void SetUseSSL(bool value);
    TclSecurityMode SecurityMode() const { return FSecurityMode; }
    // Ignored while Active.
    void SetSecurityMode(TclSecurityMode value);
    TclMessageParser* MessageParser() const { return FMessageParser; }
    void SetMessageParser(TclMessageParser* value);

    plat::NotifyEvent OnDisconnect;
    TclMailErrorEvent OnError;
    TclMailReadEvent OnReadData;
    plat::NotifyEvent OnChanged;

    // ---- Session ----
    // True while a TCP connection is established.
    bool Active() const;
    // Connects and logs in; nothing when already Active.
    void Open(bool useAPOP);
    // Logs out and shuts the connection; nothing when not Active.
    void Close();

    // The command/reply step: clears the reply text, sends the line, waits (close on time-out).
    void SendCommand(const std::string& command, std::initializer_list<int> expectedCodes);
    void SendCommandFmt(const std::string& format, std::initializer_list<plat::FormatArg> args,
                        std::initializer_list<int> expectedCodes);
    // Waits until a received line carries one of the codes, an error, the time-out (TimeOut
    // seconds without any wake-up) or the end of the component. Dispatches every message of the
    // thread meanwhile. With closeOnTimeout the connection is shut on a time-out; else it stays
    // open and the state stays stWaiting. If the component is destroyed by a handler run inside
    // the wait, the wait ends with plat::Abort, which shows nothing.
    void WaitForReply(std::initializer_list<int> expectedCodes, bool closeOnTimeout);
    // With UseSSL: starts the secure channel and waits for the codes; else nothing.
    void NegotiateTLS(std::initializer_list<int> expectedCodes);
    // The user gives up on the reply in hand: it is awaited at most TimeOut seconds from the
    // first call, whatever wakes the wait meanwhile; then the connection is shut and the wait
    // raises EclMailInterrupted. The next command is awaited as usual. atOnce: no more time,
    // for the reply in hand or, when none is awaited, the next one.
    void InterruptReply(bool atOnce = false);
    // Starts the secure channel on the open connection. One that cannot even start shuts the
    // connection and raises its error as an EclMailError.
    void StartSecureChannel();

    void RaiseError(const std::string& text);
    int SessionErrorCode() const;
    int SessionExErrorCode() const;
    void CheckSessionError();
    void CheckSocketActive();
    // A reply past ReplyLimit shuts the connection and raises, as a time-out does, while a
    // reply is awaited.
    void CheckReplyLength();
    // MaxReplyLength once the session is logged in, MaxPreLoginReplyLength before.
    std::size_t ReplyLimit() const;
    // Open has logged the session in.
    bool Authenticated() const { return FAuthenticated; }
    // A reply that arrived whole but says nothing the command can use: refused as the server's
    // error, so the connection stays usable.
    [[noreturn]] void RaiseReplyError(const std::string& text);

    TclSessionState SessionState() const { return FSessionState; }
    const std::string& HostName() const { return FHostName; }
    const std::string& IPAddress() const { return FIPAddress; }
    // Every byte received since the last command was sent.
    const std::string& ReplyText() const { return FReplyText; }
    const std::string& LastErrorReply() const { return FLastErrorReply; }
    TclMailSocket* MailSocket() const { return FMailSocket.get(); }
    // What an error text tells of the connection in hand.
    TclConnectionFacts ConnectionFacts() const;

    virtual std::string GetProtocolName();

protected:
    virtual int ParseReplyCode(const std::string& line);
    virtual void Login(bool useAPOP) = 0;
    virtual void Logout() = 0;
    virtual void OpenConnection();
    virtual void CloseConnection();
    virtual void AssignSocketEvents(TclMailSocket& socket);
    // Before any command goes out: the replies to commands sent ahead of the calls they belong
    // to are taken first, so that each command still reads its own reply.
    virtual void TakeRepliesAhead() {}

    virtual void DoDisconnect();
    virtual void DoError(int errorCode, int exErrorCode);
    virtual void DoReadData(const std::string& buffer);
    virtual void DoChanged();

    void Notification(plat::Component* component, plat::Operation operation) override;

    // The end of a session at destruction: cancels waits and closes an open session. The
    // concrete class calls it first in its destructor, while Logout is still its own.
    void DestroySession() noexcept;

    void SetSessionState(TclSessionState value);
    void SetConnected(bool value);
    void SendLine(const std::string& command);
    // Several command lines in one write, for commands sent ahead of their replies; see
    // TclMailSocket::WriteString for watchReply.
    void SendLines(std::span<const std::string> commands, bool watchReply = true);
    // Command lines each already ended by CR LF, made by the component itself (no line of it
    // comes from a setting), in one write.
    void SendText(const std::string& text, bool watchReply);
    // The write of SendLines and SendText once the session is checked.
    void WriteText(const std::string& text, bool watchReply);
    // Command lines each sent by the socket's worker once the reply before it is in (see
    // TclMailSocket::WriteAfterReply), for a server that takes one command at a time.
    void SendLinesAfterReplies(std::span<const std::string> commands, bool multiLine);
    // Ends a command whose reply was taken from gathered replies with the server's error:
    // as a "-ERR" line does in a wait, with reply as the last error reply.
    void RaiseRefusal(const std::string& reply);
    void SetExpectedCodes(std::initializer_list<int> codes);
    // Raises for a command that holds a line break.
    void CheckCommandLine(const std::string& command);
    bool IsExpectedCode(int code) const;
    // A new reply is awaited from now on: its time counts from here.
    void BeginReply();
    std::chrono::steady_clock::time_point ReplyDeadline() const;
    [[noreturn]] void RaiseReplyTimeout(bool closeOnTimeout);

    void HandleSocketRead(const std::string& buffer);
    void HandleSocketError(int errorCode, int exErrorCode);
    void HandleSocketDisconnect();

    std::string FServer;
    int FPort = 0;
    std::string FUserName;
    std::string FPassword;
    TTimeOut FTimeOut = 0;
    bool FUseSSL = false;
    TclSecurityMode FSecurityMode = TclSecurityMode::smNone;
    TclMessageParser* FMessageParser = nullptr;

    std::unique_ptr<TclMailSocket> FMailSocket;
    TclSessionState FSessionState = TclSessionState::stClosed;
    std::string FHostName;
    std::string FIPAddress;
    int FSocketErrorCode = 0;
    int FSocketExErrorCode = 0;
    std::string FLastErrorReply;
    std::array<int, 10> FExpectedCodes{};
    std::string FReplyText;
    // Where in the reply text the line begins whose end has not arrived yet; lines are
    // classified once complete.
    std::size_t FLineStart = 0;
    // While not empty, the reply in progress is a block of data that is complete when the
    // reply text ends with this terminator; its lines are data, not reply lines.
    std::string FReplyTerminator;
    // While set, the bytes received are the replies of commands sent ahead of them: they are
    // only gathered in the reply text, and every chunk ends the wait, so that the caller takes
    // the replies that are complete.
    bool FGatherReplies = false;
    bool FClosing = false;
    bool FTimedOut = false;
    // The session began: greeted, over TLS where asked for. Set by the protocol's open.
    bool FSessionStarted = false;
    // When the reply in hand began, and when InterruptReply gives up on it.
    std::chrono::steady_clock::time_point FReplyStart = std::chrono::steady_clock::now();
    std::optional<std::chrono::steady_clock::time_point> FInterruptAt;
    // InterruptReply(true) waits to end a reply; cleared when it did and by a new session.
    bool FInterruptNow = false;
    // Data past ReplyLimit arrived and was dropped; the wait ends with an error.
    bool FReplyTooLong = false;
    // The login of the session in hand is complete.
    bool FAuthenticated = false;
    // Shared with the waits on the stack, which may outlive the component.
    std::shared_ptr<plat::Event> FReplyEvent;
    std::shared_ptr<plat::Event> FCancelEvent;
    std::shared_ptr<bool> FDestroyed;

private:
    bool FSessionDestroyed = false;
};
