#pragma once

// The POP3 client (RFC 1939) on the command/reply engine: greeting with the APOP time stamp,
// capabilities, STLS, login with APOP, USER and PASS or AUTH (RFC 5034), QUIT, the message count
// (STAT), a message's header (TOP) handed to the message parser, and DELE. Message indexes count
// from 0.

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "mail/clMC.h"
#include "mail/clPipelineWindow.h"
#include "mail/clSASL.h"

// A login that did not succeed.
class EclMailPOP3Error : public Exception {
public:
    using Exception::Exception;
    EclMailPOP3Error(std::string message, bool tokenRefused, std::string tokenStatus)
        : Exception(std::move(message)), FTokenRefused(tokenRefused),
          FTokenStatus(std::move(tokenStatus)) {}

    // The server refused the access token: the caller may get a fresh one and try once more.
    bool TokenRefused() const { return FTokenRefused; }
    // The "status" of the server's JSON error for the refused token ("invalid_token", "400"),
    // empty when it sent none.
    const std::string& TokenStatus() const { return FTokenStatus; }

private:
    bool FTokenRefused = false;
    std::string FTokenStatus;
};

// Told of one message's reply (its header, or the status line of a DELE); false stops.
using TclMessageReplyEvent = std::function<bool(int index, const std::string& text)>;
// The same inside the component, with a complete reply as it arrived.
using TclGatheredReplyEvent = std::function<bool(int index, std::string_view reply)>;

class TclCustomPOP3 : public TclCustomMail {
public:
    explicit TclCustomPOP3(plat::Component* owner = nullptr);
    ~TclCustomPOP3() override;

    int GetMessageCount();
    // Fetches the header of message index and hands it to MessageParser (or to parser; none:
    // the header stays in ReplyText).
    void RetrieveHeader(int index);
    void RetrieveHeader(int index, TclMessageParser* parser);
    // Marks the message for deletion; the server removes it when the session ends with QUIT.
    void DeleteMessage(int index);
    // Fetches the headers of the messages from first to last (counting down when last is the
    // lower) and hands each in that order to parser (none: no parse) and then to onHeader,
    // one message at a time. When the server announced PIPELINING, commands go out ahead of
    // the replies, as many as the link carries (see TclPipelineWindow); otherwise one at a
    // time, each as soon as the reply before it is in.
    // onHeader returning false stops: no further command is sent, and the replies already
    // asked for are read and dropped, not parsed. An error reply ends the operation at that
    // message with EclMailError, once the replies behind it have been read.
    void RetrieveHeaders(int first, int last, TclMessageParser* parser,
                         const TclMessageReplyEvent& onHeader);
    // Marks the messages for deletion in the given order, ahead of the replies when the server
    // announced PIPELINING; onDeleted is told of each confirmed one and stops the operation by
    // returning false. Errors end it as in RetrieveHeaders. Every index given is one the
    // caller means to delete, so the first window holds all of them that the caps let through.
    void DeleteMessages(std::span<const int> indexes, const TclMessageReplyEvent& onDeleted);

    // The commands in flight before the link is measured, and the fewest a pass keeps: what a
    // server answering 50,000 headers a second delivers in a 20 ms round trip. With 256, a
    // scan of 1,000 headers at 20 ms took a round trip more than one sending them all at once.
    static constexpr int InitialWindow = 1024;
    // The scan's first window, sent as soon as the count is known, as far as the cap on command
    // bytes lets it (TclPipelineWindow::MaxCommandBytes: 5,000 TOP commands up to message
    // 99,999). At a 100 ms round trip a scan of 10,000 headers lost a round trip growing from
    // 1,024, and from 3,072 the third window still did; the cost is the replies to drop after an
    // early Stop, a few tens of ms of the server's work on loopback.
    static constexpr int FirstHeaderWindow = 5000;
    // What the last pass with commands ahead of their replies measured on this connection.
    const TclLinkMeasure& LinkMeasure() const { return FLinkMeasure; }
    // The most commands that were in flight at once in the last such pass.
    int LargestWindow() const { return FLargestWindow; }
    // When set and the server announced PIPELINING before the login, the login commands go out
    // together with CAPA, STAT and LIST, whose replies the next CanPipeline (see
    // RetrieveHeaders), GetMessageCount and GetMessageSizes then take: one round trip for all.
    // For a caller that counts and lists right after Open; any other command takes and drops
    // them first.
    void SetCountWithLogin(bool value) { FCountWithLogin = value; }
    bool CountWithLogin() const { return FCountWithLogin; }
    // Asks the server what it supports (CAPA, RFC 2449). A server that does not know the
    // command answers -ERR and is taken to announce nothing.
    void ReadCapabilities();
    // True when a capability line begins with the word name, in any letter case.
    bool HasCapability(std::string_view name) const;
    // True when the SASL capability line lists the mechanism.
    bool OffersSASL(TclSASLMechanism mechanism) const;
    const std::vector<std::string>& Capabilities() const { return FCapabilities; }
    // The size in octets of the messages the last STAT counted (LIST), by index; -1 or past the
    // end where the reply gives none. False, with no sizes, when the server refuses the command.
    bool GetMessageSizes(std::vector<std::int64_t>& sizes);

    std::string GetProtocolName() override;

    // Not empty: the login is SASL XOAUTH2 or OAUTHBEARER with UserName and this token, and no
    // password goes out.
    void SetAccessToken(const std::string& value);
    const std::string& GetAccessToken() const { return FAccessToken; }
    // Empty: the mechanism follows from the token and the server's SASL capability; else
    // "PLAIN" (with the password), "XOAUTH2" or "OAUTHBEARER" (with the token), in any letter
    // case, used whatever CAPA says.
    void SetSASLMechanism(const std::string& value);
    const std::string& GetSASLMechanism() const { return FSASLMechanism; }

    int MessageCount() const { return FMessageCount; }
    int CurrentIndex() const { return FCurrentIndex; }
    const std::string& TimeStamp() const { return FTimeStamp; }

protected:
    int ParseReplyCode(const std::string& line) override;
    void Login(bool useAPOP) override;
    void Logout() override;
    void OpenConnection() override;

    // The steps of a session's start, in order.
    // The greeting, over the secure channel when the SecurityMode or UseSSL asks for it.
    void ReadGreeting();
    void ReadPlainGreeting();
    // With implicit TLS the greeting comes over the channel; with STARTTLS in plain text.
    void ReadSecureGreeting();
    // CAPA, STLS and the handshake; a server that does not offer STLS ends the session.
    void StartTLSSession();
    // For a reply read before the handshake of STARTTLS: an error that carries the server's
    // text is raised again with the program's own, as that text is not authenticated.
    void RaiseIfUnauthenticatedReply(const EclMailError& error);
    void ExtractTimeStamp();
    // Under TLS, from either mode or UseSSL.
    bool Encrypted() const;

    // The login's mechanisms, each raising EclMailError as its commands fail.
    std::string GetAPOPDigest() const;
    void SendAPOP();
    // The login commands, each raising as SendCommand does for its reply; with CAPA, STAT and
    // LIST behind them in the same write when SetCountWithLogin asks for it.
    void SendLoginCommands(const std::vector<std::string>& commands);
    // What a reply sent ahead is for.
    enum class TAheadKind : std::uint8_t { akLogin, akCapa, akStat, akList, akTop };
    struct TAheadReply {
        TAheadKind kind;
        bool multiLine;
        bool used; // false: read and dropped (after a failed login)
    };
    // Takes the replies ahead in order up to the first of `kind` that is used, which is then in
    // ReplyText; false when there is none. CAPA's is applied when passed. Errors of the wait end
    // every reply ahead.
    bool TakeAheadUpTo(std::optional<TAheadKind> kind);
    // The next reply ahead, whole, from what was gathered and what comes.
    std::string TakeAheadReply(bool multiLine);
    // TakeAheadReply's end: the reply in ReplyText is handed out.
    const std::string& HandOutAhead();
    // The bytes gathered beyond the reply last handed out, into FAheadText: what it held, then
    // what came into ReplyText since that reply.
    void JoinAhead();
    void DropRepliesAhead();
    // Once the count sent with the login is read: the first window of TOP commands for the
    // scan from the last message down, which RetrieveHeaders takes over when it asks for them.
    void SendHeadersAhead();
    // RunPipeline's start: the headers sent ahead become the first commands of its window when
    // they are its first ones; else every reply ahead is taken first. The count taken over.
    int TakeOverHeadersAhead(int count, const std::function<int(int)>& indexAt,
                             TclPipelineWindow& window);
    void TakeRepliesAhead() override;
    // The capability lines of a CAPA reply without its status line and terminator.
    void ApplyCapabilities(const std::string& text);
    // AUTH with the mechanism's initial response: on the AUTH line when the line stays within
    // 255 octets, else after the server's "+ ". A challenge after it is answered as the
    // mechanism requires, and the server's final reply read.
    void SendAuth(TclSASLMechanism mechanism, const std::string& secret);
    // The AUTH exchange reached the server's continuation ("+" and a challenge).
    bool ContinuationReceived() const;

    // The choice of mechanism and its errors in the user's words.
    // With a password: USER and PASS where the server takes them, else AUTH PLAIN. The server's
    // capabilities decide; one that lists neither but offers STLS on an open line gets no
    // password at all.
    TclSASLMechanism ChoosePasswordLogin() const;
    void LoginWithPassword(TclSASLMechanism mechanism);
    void SendPasswordLogin(TclSASLMechanism mechanism);
    // APOP where the session is not encrypted and the greeting had a time stamp. False when the
    // server refused it for this user, so that the password login may follow.
    bool LoginWithApop();
    // The password login after a refused APOP, on a new connection when the server closed it.
    void LoginAfterApop();
    // XOAUTH2 or OAUTHBEARER with the access token.
    void LoginWithToken(TclSASLMechanism forced);
    TclSASLMechanism ChooseTokenMechanism() const;
    // The reply to the last command begins with -ERR.
    bool ServerRefused();
    // The RFC 3206 response code of the server's refusal ("AUTH", "SYS/TEMP"), upper case.
    std::string RefusalCode() const;
    // A refusal that no other attempt can mend now: the server is busy, not the password wrong.
    bool TemporaryRefusal() const;
    void SendQuit();
    void ParseStatReply();
    void ReadMultiLineReply();
    // A command with a multi-line answer that a server may refuse; true with the lines in
    // ReplyText when it answered +OK.
    bool SendRefusableMultiLineCommand(const std::string& command);
    void ParseListReply(const std::string& text, std::vector<std::int64_t>& sizes) const;
    // The multi-line reply in text without its status line, terminator and dot-stuffing.
    static void CutMultiLineReply(std::string& text);
    // The same for a complete reply that begins with +OK, copied once.
    static std::string HeaderOfReply(std::string_view reply);
    // Reads the capabilities once a session, after login; true when commands may be pipelined.
    bool CanPipeline();
    // Sends format with index + 1 for indexAt(0 .. count - 1), as far ahead of the replies as
    // window allows, and hands each complete reply to take in order (see RetrieveHeaders).
    // With oneOnTheLink the commands asked for wait in the socket's worker until the reply
    // before each is in.
    void RunPipeline(int count, const std::function<int(int)>& indexAt, const char* format,
                     bool multiLine, TclPipelineWindow& window, bool oneOnTheLink,
                     const TclGatheredReplyEvent& take);
    // The error of a failed login command: the server's refusal in the user's words, or, when
    // no answer came, what went wrong.
    [[noreturn]] void RaiseLoginError(const EclMailError& error, bool tokenLogin = false);

    int FMessageCount = 0;
    int FCurrentIndex = -1;
    std::string FTimeStamp;
    std::string FAccessToken;
    std::string FSASLMechanism;
    // While set, an AUTH exchange runs and "+ " lines are the server's challenges.
    bool FAuthenticating = false;
    // The status from the server's JSON error in the last AUTH with a token.
    std::string FTokenStatus;
    // The capability lines of the last CAPA reply on this connection, without line ends.
    std::vector<std::string> FCapabilities;
    // CAPA was asked after login on this connection.
    bool FCapabilitiesAfterLogin = false;
    TclLinkMeasure FLinkMeasure;
    int FLargestWindow = 0;
    bool FCountWithLogin = false;
    // The replies still to come for commands sent ahead, in order, and the bytes gathered
    // beyond the last one taken.
    std::deque<TAheadReply> FAhead;
    // From FAheadFrom on: what came before is taken.
    std::string FAheadText;
    std::size_t FAheadFrom = 0;
    // The length of the reply ahead last handed out in ReplyText.
    std::size_t FAheadHandedOut = 0;
    // The index of the first header sent ahead, and when.
    int FHeadersAheadFirst = -1;
    std::chrono::steady_clock::time_point FHeadersAheadSent{};
};

// The POP3 component the window holds.
class TclPOP3 : public TclCustomPOP3 {
public:
    using TclCustomPOP3::TclCustomPOP3;
};
