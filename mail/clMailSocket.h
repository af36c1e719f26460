#pragma once

// The socket worker: one outgoing TCP connection driven from the owner thread (the thread that
// calls Open) without blocking it. Every socket call runs on the worker thread; requests go
// there as thread messages, results come back as messages to a hidden owner window, so the
// callbacks run on the owner thread while it dispatches its messages (in a wait of the mail
// component, in Close, or in the application's loop).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <netinet/in.h>

#include "mail/clMailConnector.h"
#include "mail/clMailSSPI.h"
#include "platform/Exception.h"
#include "platform/Messages.h"
#include "platform/Sockets.h"
#include "platform/Thread.h"

class TclMailSocket;

using TclMailThreadSocketReadEvent =
    std::function<void(TclMailSocket* Sender, const std::string& ABuffer)>;
using TclMailThreadSocketErrorEvent =
    std::function<void(TclMailSocket* Sender, std::int32_t ErrorCode, std::int32_t ExErrorCode)>;
using TclMailSocketNotifyEvent = std::function<void(TclMailSocket* Sender)>;

// Notices to the owner window.
constexpr unsigned CL_SOCKET_DISCONNECTED = 3001;
constexpr unsigned CL_SOCKET_DATA = 3002;  // wParam the block, lParam its length
constexpr unsigned CL_SOCKET_ERROR = 3004; // wParam ErrorCode, lParam ExErrorCode
// Requests to the worker thread.
constexpr unsigned CL_THREAD_OPEN = 3021;
constexpr unsigned CL_THREAD_WRITE = 3022;
constexpr unsigned CL_THREAD_CLOSE = 3023;
constexpr unsigned CL_THREAD_READ = 3026; // the owner has taken what held the reading back
// To the worker window.
constexpr unsigned CL_HOST_RESOLVED = 3024;
constexpr unsigned CL_SOCKET_EVENT = 3025;

// ErrorCode values of the worker; a Windows Sockets number stands for itself.
constexpr std::int32_t SOCKET_SUCCESS = 0;
constexpr std::int32_t SOCKET_NO_WINSOCK = 1;
constexpr std::int32_t SOCKET_CALL_FAILED = 2;
constexpr std::int32_t SOCKET_DISCONNECTED = 6;
constexpr std::int32_t SOCKET_WINSOCK_ERROR = 7;
constexpr std::int32_t SOCKET_SSL_ERROR = 8;
constexpr std::int32_t SOCKET_TIMEOUT = 9;
constexpr std::int32_t SOCKET_NO_HOST = 11;

// A failure of the worker: codes only, the text is made where it reaches the user.
class EclMailThreadSocketError : public Exception {
public:
    EclMailThreadSocketError(std::int32_t errorCode, std::int32_t exErrorCode)
        : Exception(""), ExErrorCode(exErrorCode), ErrorCode(errorCode) {}
    std::int32_t ExErrorCode;
    std::int32_t ErrorCode;
};

// The text of a worker error code and its detail.
std::string SocketErrorText(std::int32_t ErrorCode, std::int32_t ExErrorCode);
// The platform's text for a Windows Sockets error number.
std::string WinSockErrorText(std::int32_t code);

// An open request; freed with its message, whatever the outcome.
struct TclMailThreadOpenData : plat::Payload {
    std::string HostName;
    std::string IPAddress;
    std::uint16_t Port = 0;
    // The owner window of this connection: its notices go there and nowhere else.
    plat::WindowHandle OwnerWindow = 0;
    // The handshake starts as soon as the connection is made (a server that speaks TLS from
    // its first byte).
    bool StartTLS = false;
    // How long each of the host's addresses is given to accept the connection; 0: no limit.
    int ConnectTimeOutMs = 0;
};

// A write request around a heap block (may be null); block and record go with the message.
struct TclMailThreadWriteData : plat::Payload {
    TclMailThreadWriteData(char* buffer, std::int32_t size) : Buffer(buffer), Size(size) {}
    ~TclMailThreadWriteData() override;
    char* Buffer;
    std::int32_t Size;
    // A command sent only once the reply to the one before it is in (see WriteAfterReply).
    bool AfterReply = false;
    bool MultiLine = false;
    // A reply to this command is the next data to come: the worker may watch for it.
    bool WatchReply = true;
};

// Finds the end of one mail server reply in bytes fed as they arrive: a status line, and with
// multiLine one that begins "+OK" runs on to a line holding only ".".
class TclMailReplyScanner {
public:
    void Start(bool multiLine);
    // The count of bytes up to the reply's end, or npos while it goes on.
    std::size_t Feed(const char* bytes, std::size_t size);

private:
    bool FMultiLine = false;
    bool FInStatus = true;
    std::string FStart;      // the reply's first bytes, up to three
    std::uint64_t FLast = 0; // the last bytes seen, the newest lowest
};

// A close request. Freed once the worker has handled it (or could not take it), which tells the
// owner that a connection still being made is given up too.
struct TclMailThreadCloseData : plat::Payload {
    TclMailThreadCloseData()
        : Done(std::make_shared<plat::Event>(plat::Event::Kind::ManualReset, false)) {}
    ~TclMailThreadCloseData() override { Done->Set(); }
    std::shared_ptr<plat::Event> Done;
};

// Received bytes posted to the owner and not yet taken by it. While more than the limit are,
// the worker leaves the socket unread (the peer is held back by the connection's own window),
// so a server cannot fill the memory while the owner thread is busy; when enough is taken,
// the worker is asked to read again.
class TclMailReadFlow {
public:
    static constexpr std::size_t PostedLimit = std::size_t{1} << 20;

    explicit TclMailReadFlow(plat::ThreadId worker) : FWorker(worker) {}
    void Posted(std::size_t size) { FPosted += size; }
    // Wherever the notice is freed, dispatched or discarded.
    void Taken(std::size_t size);
    // Worker thread, before a read: true when the read must wait for the owner.
    bool Hold();
    // Worker thread: a new connection starts with nothing held.
    void Release() { FHeld = false; }

private:
    std::atomic<std::size_t> FPosted{0};
    std::atomic<bool> FHeld{false};
    plat::ThreadId FWorker;
};

// A heap block travelling with a data notice; released when the notice is gone.
struct TclMailDataBlock : plat::Payload {
    explicit TclMailDataBlock(char* block, std::size_t size = 0,
                              std::shared_ptr<TclMailReadFlow> flow = nullptr);
    ~TclMailDataBlock() override;
    char* Block;
    std::size_t Size;
    std::shared_ptr<TclMailReadFlow> Flow;
};

// Connection state of the worker.
enum class TclMailSocketState : std::uint8_t {
    csClosed = 0,
    csConnecting = 1,
    csConnected = 2,
    csClosing = 3
};

class TclMailSocketThreader final : public plat::Thread {
public:
    explicit TclMailSocketThreader(TclMailSocket* owner);
    ~TclMailSocketThreader() override;

    // Owner thread, right after construction: waits for the worker's queue and starts the
    // socket library; raises EclMailThreadSocketError (1, 0) when that fails.
    void AfterConstruction();

    // Owner thread.
    // quietWhileAwaitingReply: the worker is not woken for the request while it waits for a
    // reply to a command written after a reply; it finds the request when that reply comes.
    void PostRequest(unsigned message, std::unique_ptr<plat::Payload> payload = nullptr,
                     bool quietWhileAwaitingReply = false);
    void Write(const std::string& text, bool watchReply = true);
    void WriteAfterReply(const std::string& text, bool multiLine);
    void StartTLS();
    bool Active() const { return FActive; }
    plat::CertificateFacts PeerCertificate() const { return FSSPI->PeerCertificate(); }
    std::int32_t ErrorCode() const { return FErrorCode; }
    std::int32_t ExErrorCode() const { return FExErrorCode; }
    void ClearForOpen() {
        FUseTLS = false;
        FErrorCode = 0;
    }

protected:
    void Execute() override;

private:
    void DrainQueue();
    void HandleOpen(const TclMailThreadOpenData& data);
    void HandleResolved(const plat::Message& message);
    void HandleConnect(int error);
    // The connector's outcome: the winner becomes the connection, a failure ends the open.
    void ConnectorSettled(TclMailConnector::Outcome outcome);
    // Runs one step of the worker; a failure is reported to the owner. False when it failed.
    bool Reported(const std::function<void()>& step);
    void StartTLSOnConnect();
    void HandleWrite(const TclMailThreadWriteData& data);
    // A write request: sent now, or held behind the writes held before it and, for one sent
    // after a reply, behind the reply in hand.
    void QueueWrite(std::unique_ptr<plat::Payload> payload);
    // Worker thread: received bytes, decrypted ones with TLS; true when they end the reply the
    // held writes wait for.
    bool ScanReply(const char* bytes, std::size_t size);
    // True when a write went out.
    bool SendHeldWrites();
    bool WaitWritable();
    void HandleRead();
    void HandlePeerClose();
    void CloseConnection();
    bool CheckSocketError();
    void WorkerWndProc(plat::Message& message);
    void PostToOwner(unsigned message, std::uintptr_t wParam, std::intptr_t lParam,
                     std::unique_ptr<plat::Payload> payload = nullptr);
    void PostData(const char* bytes, std::int32_t size);
    void PostWrite(const char* bytes, std::int32_t size, bool afterReply = false,
                   bool multiLine = false, bool watchReply = true);
    // The same for a block allocated with AllocBuffer, which the request takes over.
    void PostOwnedWrite(char* block, std::int32_t size, bool afterReply, bool multiLine,
                        bool watchReply = true);

    // The TLS layer over the secure channel FSSPI. FTLSLock guards FTLSStep and the held bytes
    // FTLSBuffer/FTLSBufferSize, which the owner thread's writes and the worker's receive share.
    // Owner thread: encrypt, then post the write.
    void TLSWrite(const std::string& text, bool afterReply = false, bool multiLine = false);
    void TLSReceive(const char* bytes, std::int32_t size); // worker: decrypt, then deliver
    void TLSClose(); // worker, first step of the closing procedure
    // With FTLSLock held.
    void TLSWriteLocked(const std::string& text, bool afterReply = false, bool multiLine = false);
    void TLSReceiveLocked(const char* bytes, std::int32_t size);
    void TLSHandshakeStep();
    void TLSHandshakeDone();
    void TLSDecryptHeld();
    void TLSDeliverHeld();

    std::atomic<bool> FUseTLS{false};
    std::unique_ptr<TclMailSSPI> FSSPI;
    std::mutex FTLSLock;
    std::uint8_t FTLSStep = 0;
    char* FTLSBuffer = nullptr;
    std::int32_t FTLSBufferSize = 0;
    std::string FServerName;
    // Worker thread: the connection in hand starts TLS once it is made.
    bool FTLSOnConnect = false;
    std::atomic<std::int32_t> FErrorCode{0};
    std::atomic<std::int32_t> FExErrorCode{0};
    // The attempts to reach the host's addresses while the connection is being made.
    std::unique_ptr<TclMailConnector> FConnector;
    std::uint16_t FPort = 0;
    int FConnectTimeOutMs = 0;
    // The address of an open by address.
    plat::SocketAddress FLiteralAddress;
    char* FHostEntry = nullptr;
    plat::ResolveTask FResolveTask = 0;
    TclMailSocket* FOwner;
    // Worker thread: the owner window of the connection in hand. A notice of a connection that
    // ended is posted to that connection's window, never to the window of the next Open.
    std::atomic<plat::WindowHandle> FNoticeWindow{0};
    plat::SocketHandle FSocket = plat::InvalidSocket;
    std::unique_ptr<plat::Window> FWindowHandle;
    plat::Event FClosedEvent{plat::Event::Kind::ManualReset, true};
    plat::Event FTerminateEvent;
    std::unique_ptr<plat::Event> FStartedEvent;
    std::atomic<bool> FActive{false};
    std::atomic<TclMailSocketState> FState{TclMailSocketState::csClosed};
    // Worker thread: the peer closed the connection in hand; cleared by the next open request.
    bool FPeerClosed = false;
    // Worker thread: writes waiting, in the order they came, for the reply to a command sent
    // with WriteAfterReply (FReplyDue) to come in.
    std::deque<std::unique_ptr<TclMailThreadWriteData>> FHeldWrites;
    bool FReplyDue = false;
    // Worker thread: when the last write ended, while no data has come since; and whether the
    // data after a write came soon enough last time for a watch to catch it.
    std::optional<std::chrono::steady_clock::time_point> FWriteEnded;
    bool FRepliesComeSoon = true;
    // FReplyDue as the owner thread may read it (see PostRequest).
    std::atomic<bool> FAwaitingReply{false};
    bool FReplyEnded = false;    // set by the decrypting receive, acted on once it returns
    bool FTLSPeerClosed = false; // the same for the server's close notify
    TclMailReplyScanner FReplyScan;
    // Shared with the data notices, which may outlive the worker.
    std::shared_ptr<TclMailReadFlow> FReadFlow;
    bool FSocketLibraryStarted = false;
};

class TclMailSocket {
public:
    TclMailSocket();
    ~TclMailSocket();
    TclMailSocket(const TclMailSocket&) = delete;
    TclMailSocket& operator=(const TclMailSocket&) = delete;

    void Open(const std::string& hostName, const std::string& ipAddress, std::uint16_t port);
    // How long each of the host's addresses is given to accept a connection; 0: no limit.
    void SetConnectTimeOut(int milliseconds) { FConnectTimeOutMs = milliseconds; }
    // Open for a server that expects the TLS handshake first: the worker starts it as soon as
    // the connection is made, with no wait for anything from the server.
    void OpenTLS(const std::string& hostName, const std::string& ipAddress, std::uint16_t port);
    void Close();
    // watchReply false: the reply is not the next data to come (replies to earlier commands
    // are still on the way), so the worker does not watch for it.
    void WriteString(const std::string& text, bool watchReply = true);
    // Writes text once the reply to the command written this way before it is in, so that one
    // such command is on the link at a time, without a round trip through the owner thread in
    // between. A reply is a status line; with multiLine one beginning "+OK" ends with a line
    // holding only ".". Other writes keep their order with these.
    void WriteAfterReply(const std::string& text, bool multiLine);
    void StartTLS();
    bool Active() const;
    // The server's certificate of the last TLS handshake (empty before any).
    plat::CertificateFacts PeerCertificate() const;
    std::int32_t ErrorCode() const;
    std::int32_t ExErrorCode() const;

    TclMailSocketNotifyEvent OnDisconnect;
    TclMailThreadSocketReadEvent OnReadData;
    TclMailThreadSocketErrorEvent OnError;

    // The owner window the worker posts its notices to.
    plat::WindowHandle OwnerWindow() const { return FOwnerWindow; }

private:
    void OpenConnection(const std::string& hostName, const std::string& ipAddress,
                        std::uint16_t port, bool startTLS);
    void WndProc(plat::Message& message);

    std::unique_ptr<TclMailSocketThreader> FThreader;
    std::unique_ptr<plat::Window> FWindowHandle;
    std::atomic<plat::WindowHandle> FOwnerWindow{0};
    int FConnectTimeOutMs = 0;
};
