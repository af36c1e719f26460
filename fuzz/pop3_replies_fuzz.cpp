// What a POP3 server answers, as received chunks, through the component's reply handling: the
// line classification of each chunk, the reply text, the multi-line reply with its terminator
// and dot-stuffing, the STAT count, and the header handed to the parser. One session with a
// scripted peer serves every input; the chunks reach the component through its socket's read
// callback from messages queued on the thread, exactly as the socket's window would deliver
// them, and the wait dispatches them. Behind them a chunk of our own completes a reply still
// awaited, so every command must end in success or the server's refusal, the connection kept.
//
// Input: byte 0 picks the command (STAT, TOP, DELE); then chunks, each a length byte and that
// many bytes.
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <memory>
#include <string>

#include "Common/clMessageParser.h"
#include "mail/clPOP3.h"
#include "platform/Messages.h"
#include "support/scripted_server.h"

namespace {

struct Session {
    testsupport::ScriptedServer Peer;
    TclMessageParser Parser;
    TclPOP3 Pop3;
    std::deque<std::string> Chunks;
    bool Multiline = false; // the command's reply ends in a terminator line
    plat::Window Feeder{[this](plat::Message& message) {
        TclMailSocket* socket = Pop3.MailSocket();
        if (message.wParam == 0) {
            std::string chunk = std::move(Chunks.front());
            Chunks.pop_front();
            socket->OnReadData(socket, chunk);
        } else if (Pop3.SessionState() == TclSessionState::stWaiting) {
            // The line end first: a line the fuzzer left open counts only once it ends.
            socket->OnReadData(socket, "\r\n+OK\r\n.\r\n");
        } else if (Multiline && Pop3.SessionState() == TclSessionState::stReady &&
                   !Pop3.ReplyText().ends_with("\r\n.\r\n")) {
            // The status line came; the rest of the reply would be waited for.
            socket->OnReadData(socket, "\r\n.\r\n");
        }
    }};

    Session() {
        // Silent after the login: every reply comes from the fuzzer.
        testsupport::Capabilities(Peer.Send("+OK ready\r\n"))
            .Expect("USER u")
            .Send("+OK\r\n")
            .Expect("PASS p")
            .Send("+OK\r\n");
        Peer.Start();
        Pop3.SetServer(Peer.Host());
        Pop3.SetPort(Peer.Port());
        Pop3.SetUserName("u");
        Pop3.SetPassword("p");
        Pop3.SetTimeOut(5);
        Pop3.SetMessageParser(&Parser);
        Pop3.Open(false);
        if (!Pop3.Active())
            std::abort();
        // Every chunk is queued before the command: a wait with nothing left times out at once.
        Pop3.SetTimeOut(0);
    }

    void Queue(std::string chunk) {
        Chunks.push_back(std::move(chunk));
        plat::PostMessage(Feeder.Handle(), 1, 0);
    }
    void QueueEnd(bool multiline) {
        Multiline = multiline;
        plat::PostMessage(Feeder.Handle(), 1, 1);
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Never destroyed: the thread's message queue is gone before static objects are, and a
    // component cannot close its connection without it.
    static Session& session = *new Session;
    if (size == 0)
        return 0;
    const std::uint8_t command = data[0] % 3;
    for (std::size_t at = 1; at < size;) {
        const std::size_t length = std::min<std::size_t>(data[at], size - at - 1);
        session.Queue(std::string(reinterpret_cast<const char*>(data + at + 1), length));
        at += 1 + length;
    }
    session.QueueEnd(command == 1);

    TclPOP3& pop3 = session.Pop3;
    try {
        if (command == 0) {
            pop3.GetMessageCount();
        } else if (command == 1) {
            pop3.RetrieveHeader(0);
        } else {
            pop3.DeleteMessage(0);
        }
        if (pop3.SessionState() != TclSessionState::stReady)
            std::abort();
    } catch (const EclMailError& error) {
        // Only the server's refusal can end a command here, or a complete reply that holds
        // nothing the command can use; either leaves the connection usable.
        if (pop3.SessionState() != TclSessionState::stServerError ||
            !(error.Message().starts_with("The mail server return error message: ") ||
              error.Message() == "The mail server's reply is not valid."))
            std::abort();
    }
    // What the command left queued goes now, so that the next input starts afresh.
    plat::DispatchMessages();
    if (!pop3.Active() || !session.Chunks.empty() ||
        pop3.SessionState() == TclSessionState::stWaiting)
        std::abort();
    return 0;
}
