#include "mail/clMailSocket.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>
#include <thread>
#include <utility>

#include <arpa/inet.h>

#include "Common/clMCUtils.h"

namespace {

using State = TclMailSocketState;

constexpr int kWriteChunk = 4096;
constexpr std::size_t kReadGather = 8192;
constexpr int kTerminateWaitMs = 10000;
constexpr int kHostEntrySize = 1024;
// After a command is out, the worker watches for the reply this long before it sleeps: a server
// on the same machine or close by answers within it, and on a virtual machine the wake-up from
// sleep made a serial scan on loopback 10-20 % slower.
constexpr std::chrono::microseconds kReplyWatch{150};
// Data that came later than this after the last write: the server is too far for a watch to
// catch its replies, and each watch would only burn the processor (200 µs a message of a
// serial scan at a 20 ms round trip). The next reply that comes this soon turns it back on.
constexpr std::chrono::microseconds kReplySoon{600};

// The errors a receive reports for a connection the peer or the network ended, which the
// socket's close notice reports as well.
bool EndedWithError(int error) {
    switch (error) {
    case plat::WSAECONNRESET:
    case plat::WSAECONNABORTED:
    case plat::WSAENETRESET:
    case plat::WSAETIMEDOUT:
    case plat::WSAEHOSTUNREACH:
    case plat::WSAENETUNREACH:
        return true;
    default:
        return false;
    }
}

} // namespace

std::string WinSockErrorText(std::int32_t code) {
    return plat::SocketErrorMessage(code);
}

std::string SocketErrorText(std::int32_t ErrorCode, std::int32_t ExErrorCode) {
    switch (ErrorCode) {
    case SOCKET_SUCCESS:
        return "Success";
    case SOCKET_NO_WINSOCK:
        return "WinSock is unavaliable on system";
    case SOCKET_CALL_FAILED:
        return "Unable to work with socket";
    case SOCKET_DISCONNECTED:
        return "Unexpected disconnect was detected.";
    case SOCKET_WINSOCK_ERROR:
        return "WinSock error";
    case SOCKET_SSL_ERROR:
        return "SSL Error(" + StatusText(ExErrorCode) + ")";
    case SOCKET_TIMEOUT:
        return "Timeout expired during waiting mail server response.";
    case SOCKET_NO_HOST:
        return "Unable to establish connection to specified host";
    default:
        return WinSockErrorText(ErrorCode);
    }
}

TclMailThreadWriteData::~TclMailThreadWriteData() {
    FreeBuffer(Buffer);
}

void TclMailReplyScanner::Start(bool multiLine) {
    FMultiLine = multiLine;
    FInStatus = true;
    FStart.clear();
    FLast = 0;
}

std::size_t TclMailReplyScanner::Feed(const char* bytes, std::size_t size) {
    constexpr std::uint64_t LineEnd = 0x0D0A;             // CR LF
    constexpr std::uint64_t Terminator = 0x0D0A2E0D0AULL; // CR LF "." CR LF
    constexpr std::uint64_t Last5 = 0xFFFFFFFFFFULL;
    std::size_t i = 0;
    for (; i < size && FInStatus; ++i) {
        FLast = (FLast << 8) | static_cast<unsigned char>(bytes[i]);
        if (FStart.size() < 3) {
            FStart += bytes[i];
        }
        if ((FLast & 0xFFFF) == LineEnd) {
            if (!FMultiLine || FStart != "+OK") {
                return i + 1;
            }
            // The status line's own line end may begin the terminator.
            FInStatus = false;
        }
    }
    // In the data only a line end can complete the terminator: the bytes between are skipped,
    // which was most of the time this scan took per header.
    auto take = [this, bytes](std::size_t from, std::size_t to) {
        for (std::size_t j = to - std::min<std::size_t>(to - from, 5); j < to; ++j) {
            FLast = (FLast << 8) | static_cast<unsigned char>(bytes[j]);
        }
    };
    while (i < size) {
        const void* found = std::memchr(bytes + i, '\n', size - i);
        if (found == nullptr) {
            take(i, size);
            return std::string::npos;
        }
        const std::size_t end = static_cast<const char*>(found) - bytes + 1;
        take(i, end);
        if ((FLast & Last5) == Terminator) {
            return end;
        }
        i = end;
    }
    return std::string::npos;
}

TclMailDataBlock::TclMailDataBlock(char* block, std::size_t size,
                                   std::shared_ptr<TclMailReadFlow> flow)
    : Block(block), Size(size), Flow(std::move(flow)) {
    if (Flow) {
        Flow->Posted(Size);
    }
}

TclMailDataBlock::~TclMailDataBlock() {
    FreeBuffer(Block);
    if (Flow) {
        Flow->Taken(Size);
    }
}

void TclMailReadFlow::Taken(std::size_t size) {
    // Whoever clears the held mark first resumes the reading; the worker checks again after
    // setting it, so one side always sees the other.
    if (FPosted.fetch_sub(size) - size <= PostedLimit && FHeld.exchange(false)) {
        plat::PostThreadMessage(FWorker, CL_THREAD_READ);
    }
}

bool TclMailReadFlow::Hold() {
    if (FPosted <= PostedLimit) {
        return false;
    }
    FHeld = true;
    return !(FPosted <= PostedLimit && FHeld.exchange(false));
}

// ---- The worker ----

TclMailSocketThreader::TclMailSocketThreader(TclMailSocket* owner)
    : FOwner(owner),
      FTerminateEvent(plat::Event::Kind::AutoReset, false,
                      "TerminateEvent" + std::to_string(reinterpret_cast<std::uintptr_t>(this))),
      FStartedEvent(std::make_unique<plat::Event>(plat::Event::Kind::AutoReset, false)),
      FReadFlow(std::make_shared<TclMailReadFlow>(ThreadID())) {
    Start();
}

void TclMailSocketThreader::AfterConstruction() {
    FStartedEvent->Wait(plat::Infinite);
    FStartedEvent.reset();
    FActive = false;
    FState = State::csClosed;
    if (!plat::SocketStartup()) {
        FErrorCode = SOCKET_NO_WINSOCK;
        FExErrorCode = 0;
        throw EclMailThreadSocketError(SOCKET_NO_WINSOCK, 0);
    }
    FSocketLibraryStarted = true;
    FSSPI = std::make_unique<TclMailSSPI>();
}

TclMailSocketThreader::~TclMailSocketThreader() {
    FTerminateEvent.Set();
    if (!WaitFor(kTerminateWaitMs)) {
        FWindowHandle.reset(); // the worker is stuck elsewhere by then
    }
    // The thread is gone before what it uses is released.
    Join();
    if (FSocketLibraryStarted) {
        plat::SocketCleanup();
    }
    FreeBuffer(FHostEntry);
    FreeBuffer(FTLSBuffer);
}

void TclMailSocketThreader::Execute() {
    plat::EnsureMessageQueue();
    FStartedEvent->Set();
    plat::Event* events[] = {&FTerminateEvent};
    try {
        for (;;) {
            // While the connection is being made, the connector's clock wakes the worker too.
            int timeout = FConnector ? FConnector->NextTickMs() : plat::Infinite;
            plat::WaitResult result = plat::MsgWaitForMultipleObjects(events, timeout);
            if (result.IsEvent(0)) {
                CloseConnection();
                FClosedEvent.Set();
                break;
            }
            if (result.kind == plat::WaitResult::Kind::Input) {
                DrainQueue();
            } else if (result.kind != plat::WaitResult::Kind::Timeout) {
                break;
            }
            // Only with the queue empty: an attempt it ends cannot have a notice queued then.
            if (FConnector && FState == State::csConnecting && !plat::HasMessage()) {
                Reported([this] { ConnectorSettled(FConnector->Tick()); });
            }
        }
    } catch (...) {
    }
    // Whatever ended the loop, the socket does not outlive the thread, and a Close waiting on
    // the owner thread must not hang.
    try {
        CloseConnection();
    } catch (...) {
    }
    FWindowHandle.reset();
    FClosedEvent.Set();
}

bool TclMailSocketThreader::Reported(const std::function<void()>& step) {
    try {
        step();
        return true;
    } catch (const EclMailThreadSocketError& e) {
        FErrorCode = e.ErrorCode;
        FExErrorCode = e.ExErrorCode;
        PostToOwner(CL_SOCKET_ERROR, static_cast<std::uintptr_t>(e.ErrorCode), e.ExErrorCode);
    } catch (const ESSPIException&) {
        FErrorCode = SOCKET_SSL_ERROR;
        FExErrorCode = FSSPI->LastStatus();
        PostToOwner(CL_SOCKET_ERROR, SOCKET_SSL_ERROR, FExErrorCode);
    } catch (...) {
        FErrorCode = SOCKET_WINSOCK_ERROR;
        PostToOwner(CL_SOCKET_ERROR, SOCKET_WINSOCK_ERROR, -1);
    }
    return false;
}

void TclMailSocketThreader::DrainQueue() {
    while (auto message = plat::TakeMessage()) {
        if (message->message == CL_THREAD_OPEN) {
            FPeerClosed = false;
        }
        // The peer's close stays reported until the next open: a write dropped after it must
        // not make the connection look healthy to the next command.
        if (!FPeerClosed) {
            FErrorCode = 0;
            FExErrorCode = 0;
        }
        if (!message->payload &&
            (message->message == CL_THREAD_OPEN || message->message == CL_THREAD_WRITE)) {
            continue; // a request without its record carries nothing to do
        }
        bool handled = Reported([&] {
            switch (message->message) {
            case CL_THREAD_OPEN:
                HandleOpen(static_cast<TclMailThreadOpenData&>(*message->payload));
                break;
            case CL_THREAD_WRITE:
                QueueWrite(std::move(message->payload));
                break;
            case CL_THREAD_CLOSE:
                CloseConnection();
                FClosedEvent.Set();
                break;
            case CL_THREAD_READ:
                if (FState == State::csConnected) {
                    HandleRead();
                }
                break;
            default:
                plat::DispatchMessage(*message);
                break;
            }
        });
        if (!handled) {
            return;
        }
    }
}

bool TclMailSocketThreader::CheckSocketError() {
    int error = plat::LastSocketError();
    if (error == plat::WSAEWOULDBLOCK) {
        return true;
    }
    CloseConnection();
    FClosedEvent.Set();
    FErrorCode = SOCKET_CALL_FAILED;
    FExErrorCode = error;
    throw EclMailThreadSocketError(SOCKET_CALL_FAILED, error);
}

void TclMailSocketThreader::HandleOpen(const TclMailThreadOpenData& data) {
    FNoticeWindow = data.OwnerWindow;
    if (FActive || FState == State::csConnecting) {
        return;
    }
    FReadFlow->Release();
    FServerName = data.HostName.empty() ? data.IPAddress : data.HostName;
    FTLSOnConnect = data.StartTLS;
    FPort = data.Port;
    FConnectTimeOutMs = data.ConnectTimeOutMs;
    FState = State::csConnecting;
    if (!FWindowHandle) {
        FWindowHandle =
            std::make_unique<plat::Window>([this](plat::Message& m) { WorkerWndProc(m); });
    }
    // The sockets are made per address once the addresses are known, each of its family.
    try {
        std::optional<plat::SocketAddress> literal;
        if (data.HostName.empty()) {
            literal = plat::SocketAddress::Parse(data.IPAddress);
        }
        // An address text the platform does not read as one goes to the resolver as well.
        const std::string& name =
            !data.HostName.empty() || literal ? data.HostName : data.IPAddress;
        if (!name.empty()) {
            if (!FHostEntry) {
                FHostEntry = AllocBuffer(kHostEntrySize);
                std::memset(FHostEntry, 0, kHostEntrySize);
            }
            FResolveTask = plat::AsyncGetHostByName(FWindowHandle->Handle(), CL_HOST_RESOLVED, name,
                                                    FHostEntry, kHostEntrySize);
            // A resolution that cannot even start fails now rather than at the time-out.
            if (FResolveTask == 0) {
                CheckSocketError();
            }
        } else if (literal) {
            FreeBuffer(FHostEntry);
            FHostEntry = nullptr;
            FLiteralAddress = *literal;
            plat::PostMessage(FWindowHandle->Handle(), CL_HOST_RESOLVED, 0, 0);
        } else {
            throw EclMailThreadSocketError(SOCKET_NO_HOST, 0);
        }
    } catch (...) {
        CloseConnection();
        FClosedEvent.Set();
        throw;
    }
}

void TclMailSocketThreader::HandleResolved(const plat::Message& message) {
    if (FState != State::csConnecting || message.wParam != FResolveTask) {
        return;
    }
    FResolveTask = 0;
    if (int error = plat::SelectError(message.lParam); error != 0) {
        CloseConnection();
        FClosedEvent.Set();
        FErrorCode = error;
        FExErrorCode = 0;
        throw EclMailThreadSocketError(error, 0);
    }
    std::vector<plat::SocketAddress> addresses =
        FHostEntry ? plat::HostAddresses(FHostEntry)
                   : std::vector<plat::SocketAddress>{FLiteralAddress};
    FConnector = std::make_unique<TclMailConnector>(FWindowHandle->Handle(), CL_SOCKET_EVENT,
                                                    plat::FD_READ | plat::FD_WRITE |
                                                        plat::FD_CONNECT | plat::FD_CLOSE,
                                                    FPort, FConnectTimeOutMs);
    ConnectorSettled(FConnector->Start(std::move(addresses)));
}

void TclMailSocketThreader::ConnectorSettled(TclMailConnector::Outcome outcome) {
    if (outcome == TclMailConnector::Outcome::Pending) {
        return;
    }
    int error = 0;
    if (outcome == TclMailConnector::Outcome::Connected) {
        FSocket = FConnector->TakeWinner();
    } else {
        error = FConnector->Error();
    }
    FConnector.reset();
    HandleConnect(error);
}

void TclMailSocketThreader::HandleConnect(int error) {
    if (error != 0) {
        CloseConnection();
        FClosedEvent.Set();
        FErrorCode = error;
        FExErrorCode = 0;
        throw EclMailThreadSocketError(error, 0);
    }
    FActive = true;
    FState = State::csConnected;
    FClosedEvent.Reset();
    if (FTLSOnConnect) {
        StartTLSOnConnect();
    }
}

void TclMailSocketThreader::StartTLSOnConnect() {
    try {
        StartTLS();
        return;
    } catch (const Exception&) {
    }
    // As a failed handshake step on receive: the connection goes, then the error is reported.
    std::int32_t status = FSSPI->LastStatus();
    CloseConnection();
    FClosedEvent.Set();
    FErrorCode = SOCKET_SSL_ERROR;
    FExErrorCode = status;
    throw EclMailThreadSocketError(SOCKET_SSL_ERROR, status);
}

// Waits until the socket takes data, together with a close request or termination, so a peer
// that does not read cannot keep the worker from them. False when the write must stop.
bool TclMailSocketThreader::WaitWritable() {
    plat::Event* events[] = {&FTerminateEvent};
    for (;;) {
        if (FState != State::csConnected) {
            return false;
        }
        auto wait =
            plat::WaitForDescriptor(FSocket, POLLOUT, events, CL_THREAD_CLOSE, plat::Infinite);
        switch (wait.outcome) {
        case plat::DescriptorWait::Outcome::Ready:
            return FState == State::csConnected;
        case plat::DescriptorWait::Outcome::Event:
            FTerminateEvent.Set(); // for the worker loop, which ends the thread
            return false;
        case plat::DescriptorWait::Outcome::StopMessage:
            return false; // the close request drops the unsent rest
        default:
            // Not a socket error: reported as any other failure of the worker, (7, -1).
            throw std::system_error(errno, std::generic_category(), "wait for writability");
        }
    }
}

void TclMailSocketThreader::HandleWrite(const TclMailThreadWriteData& data) {
    std::int32_t position = 0;
    while (position < data.Size) {
        if (FState != State::csConnected) {
            return; // the rest is dropped
        }
        int chunk = std::min(data.Size - position, kWriteChunk);
        // No pause before a send (nor after a receive): measured on loopback, a 1 ms sleep per
        // chunk made a line round trip 11 times slower and 64 MiB took 18 s instead of 0.1 s.
        // The send is tried before any wait: a socket that cannot take the chunk answers
        // would-block, and only then is the wait for writability worth its system call.
        int sent = plat::Send(FSocket, data.Buffer + position, chunk);
        if (sent == plat::SocketError) {
            CheckSocketError(); // raises for anything but would-block
            if (!WaitWritable()) {
                return;
            }
            continue;
        }
        position += sent;
    }
    if (!FWriteEnded) {
        FWriteEnded = std::chrono::steady_clock::now();
    }
    if (data.WatchReply && FRepliesComeSoon) {
        plat::PollBeforeSleeping(kReplyWatch);
    }
}

void TclMailSocketThreader::QueueWrite(std::unique_ptr<plat::Payload> payload) {
    // Behind what is held already, which keeps the order; sent at once when nothing waits.
    FHeldWrites.emplace_back(static_cast<TclMailThreadWriteData*>(payload.release()));
    SendHeldWrites();
}

bool TclMailSocketThreader::ScanReply(const char* bytes, std::size_t size) {
    // Bytes behind the reply's end came before the next command went out: no reply of the
    // server's, so the scan of the next reply starts with what follows that command.
    if (!FReplyDue || FReplyScan.Feed(bytes, size) == std::string::npos) {
        return false;
    }
    FReplyDue = false;
    // Before the queue is looked at again: a request posted quietly after this is woken for.
    FAwaitingReply = false;
    return true;
}

bool TclMailSocketThreader::SendHeldWrites() {
    bool sent = false;
    // Up to the next write that waits for a reply; those behind it wait with it.
    while (!FHeldWrites.empty() && !(FReplyDue && FHeldWrites.front()->AfterReply)) {
        std::unique_ptr<TclMailThreadWriteData> data = std::move(FHeldWrites.front());
        FHeldWrites.pop_front();
        HandleWrite(*data);
        sent = true;
        if (data->AfterReply) {
            FReplyScan.Start(data->MultiLine);
            FReplyDue = true;
            FAwaitingReply = true;
        }
    }
    return sent;
}

void TclMailSocketThreader::HandleRead() {
    // Not even a receive is made: that would ask for the next read notice.
    if (FReadFlow->Hold()) {
        return;
    }
    // One receive takes what is there, up to one delivery: asking for the count first cost a
    // system call per reply, and what does not fit comes with the next read notice.
    char* block = AllocBuffer(kReadGather);
    struct Release {
        char*& block;
        ~Release() { FreeBuffer(block); }
    } release{block};
    int got = plat::Recv(FSocket, block, static_cast<int>(kReadGather));
    if (got == plat::SocketError) {
        if (EndedWithError(plat::LastSocketError())) {
            // A reset that came before the bytes were read: a count would have said 0 and
            // left it to the close notice, which is what the peer's end reports here too.
            int error = plat::LastSocketError();
            HandlePeerClose();
            PostToOwner(CL_SOCKET_ERROR, SOCKET_WINSOCK_ERROR, error);
            return;
        }
        CheckSocketError(); // raises for anything but would-block, which delivers nothing
        return;
    }
    if (got == 0) {
        return; // the peer's end: its close notice follows
    }
    if (FWriteEnded) {
        FRepliesComeSoon = std::chrono::steady_clock::now() - *FWriteEnded <= kReplySoon;
        FWriteEnded.reset();
    }
    if (FUseTLS) {
        plat::QuickAck(FSocket); // a failure here costs speed only, never data
        TLSReceive(block, got);
        if (std::exchange(FTLSPeerClosed, false)) {
            // Nothing the server sends after its close notify counts: the session ends now,
            // not at the time-out of a reply that cannot come.
            HandlePeerClose();
            return;
        }
        if (std::exchange(FReplyEnded, false)) {
            SendHeldWrites();
        }
        return;
    }
    // A held command goes out first: it is what the link waits for, and it carries the
    // acknowledgement. What came in still reaches the owner before a failed send is reported.
    std::exception_ptr sendFailure;
    bool sent = false;
    if (ScanReply(block, static_cast<std::size_t>(got))) {
        try {
            sent = SendHeldWrites();
        } catch (...) {
            sendFailure = std::current_exception();
        }
    }
    // The block itself travels with the notice; no copy.
    auto address = reinterpret_cast<std::uintptr_t>(block);
    PostToOwner(CL_SOCKET_DATA, address, got,
                std::make_unique<TclMailDataBlock>(std::exchange(block, nullptr),
                                                   static_cast<std::size_t>(got), FReadFlow));
    if (sendFailure) {
        std::rethrow_exception(sendFailure);
    }
    // Else the acknowledgement goes now, not after the delay: a server that writes a reply in
    // two parts may hold the second back until the first is acknowledged. A failure here costs
    // speed only, never data.
    if (!sent && FState == State::csConnected) {
        plat::QuickAck(FSocket);
    }
}

void TclMailSocketThreader::HandlePeerClose() {
    CloseConnection();
    FPeerClosed = true;
    FErrorCode = SOCKET_DISCONNECTED;
    FExErrorCode = 0;
    PostToOwner(CL_SOCKET_DISCONNECTED, 0, 0);
    FClosedEvent.Set();
}

void TclMailSocketThreader::CloseConnection() {
    if (FState == State::csClosed || FState == State::csClosing) {
        return;
    }
    if (FUseTLS) {
        TLSClose();
    }
    FActive = false;
    FState = State::csClosing;
    FErrorCode = 0;
    FExErrorCode = 0;
    FHeldWrites.clear();
    FReplyDue = false;
    FAwaitingReply = false;
    FReplyEnded = false;
    FWriteEnded.reset();
    FRepliesComeSoon = true; // the next connection may be to a server near by
    FTLSPeerClosed = false;
    if (FSocket != plat::InvalidSocket) {
        plat::Shutdown(FSocket);
        plat::AsyncSelect(FSocket, FWindowHandle ? FWindowHandle->Handle() : 0, 0, 0);
    }
    // Pending events and a pending resolution result of this connection go with the window.
    FWindowHandle.reset();
    if (FSocket != plat::InvalidSocket) {
        plat::CloseSocket(FSocket);
    }
    FSocket = plat::InvalidSocket;
    FConnector.reset();
    FResolveTask = 0;
    FState = State::csClosed;
}

void TclMailSocketThreader::WorkerWndProc(plat::Message& message) {
    if (message.message == CL_HOST_RESOLVED) {
        HandleResolved(message);
        return;
    }
    if (message.message != CL_SOCKET_EVENT) {
        return;
    }
    int error = plat::SelectError(message.lParam);
    auto socket = static_cast<plat::SocketHandle>(message.wParam);
    if (plat::SelectEvent(message.lParam) == plat::FD_CONNECT) {
        if (FConnector && FState == State::csConnecting) {
            ConnectorSettled(FConnector->Connected(socket, error));
        }
        return;
    }
    if (socket != FSocket) {
        return; // an attempt that lost the race
    }
    switch (plat::SelectEvent(message.lParam)) {
    case plat::FD_READ:
        HandleRead();
        break;
    case plat::FD_WRITE:
        break; // each write waits for writability itself
    case plat::FD_CLOSE:
        HandlePeerClose();
        break;
    default:
        return;
    }
    if (error != 0) {
        PostToOwner(CL_SOCKET_ERROR, SOCKET_WINSOCK_ERROR, error);
    }
}

void TclMailSocketThreader::PostToOwner(unsigned message, std::uintptr_t wParam,
                                        std::intptr_t lParam,
                                        std::unique_ptr<plat::Payload> payload) {
    // Fails harmlessly when the owner window is gone; the payload then goes with the message.
    plat::PostMessage(FNoticeWindow, message, wParam, lParam, std::move(payload));
}

void TclMailSocketThreader::PostData(const char* bytes, std::int32_t size) {
    char* block = AllocBuffer(static_cast<std::size_t>(size));
    if (size > 0) {
        std::memcpy(block, bytes, static_cast<std::size_t>(size));
    }
    auto owned =
        std::make_unique<TclMailDataBlock>(block, static_cast<std::size_t>(size), FReadFlow);
    PostToOwner(CL_SOCKET_DATA, reinterpret_cast<std::uintptr_t>(block), size, std::move(owned));
}

void TclMailSocketThreader::PostRequest(unsigned message, std::unique_ptr<plat::Payload> payload,
                                        bool quietWhileAwaitingReply) {
    plat::Message request;
    request.message = message;
    request.wParam = reinterpret_cast<std::uintptr_t>(payload.get());
    request.payload = std::move(payload);
    auto post = [&] {
        return quietWhileAwaitingReply ? plat::PostThreadMessageQuietly(ThreadID(), request)
                                       : plat::PostThreadMessage(ThreadID(), request);
    };
    // Retried until the queue takes it; a worker that has ended takes nothing any more.
    while (!post()) {
        if (WaitFor(0)) {
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Read after the post: the worker clears the mark before it looks at its queue, so one of
    // the two sees the other. Waking a thread costs both sides, once a message.
    if (quietWhileAwaitingReply && !FAwaitingReply) {
        plat::WakeThread(ThreadID());
    }
}

void TclMailSocketThreader::PostWrite(const char* bytes, std::int32_t size, bool afterReply,
                                      bool multiLine, bool watchReply) {
    char* block = AllocBuffer(static_cast<std::size_t>(size));
    if (size > 0) {
        std::memcpy(block, bytes, static_cast<std::size_t>(size));
    }
    PostOwnedWrite(block, size, afterReply, multiLine, watchReply);
}

void TclMailSocketThreader::PostOwnedWrite(char* block, std::int32_t size, bool afterReply,
                                           bool multiLine, bool watchReply) {
    auto request = std::make_unique<TclMailThreadWriteData>(block, size);
    request->AfterReply = afterReply;
    request->MultiLine = multiLine;
    request->WatchReply = watchReply;
    PostRequest(CL_THREAD_WRITE, std::move(request), afterReply);
}

void TclMailSocketThreader::Write(const std::string& text, bool watchReply) {
    if (FUseTLS) {
        TLSWrite(text);
        return;
    }
    PostWrite(text.data(), static_cast<std::int32_t>(text.size()), false, false, watchReply);
}

void TclMailSocketThreader::WriteAfterReply(const std::string& text, bool multiLine) {
    // With TLS the records are made here, in the order of the writes, and the worker keeps
    // that order when it holds them.
    if (FUseTLS) {
        TLSWrite(text, true, multiLine);
        return;
    }
    PostWrite(text.data(), static_cast<std::int32_t>(text.size()), true, multiLine);
}

void TclMailSocketThreader::StartTLS() {
    FUseTLS = true;
    std::lock_guard lock(FTLSLock);
    FreeBuffer(FTLSBuffer);
    FTLSBufferSize = 0;
    FSSPI->SetTargetName(FServerName);
    FSSPI->OpenChannel();
    TLSHandshakeStep();
}

void TclMailSocketThreader::TLSWrite(const std::string& text, bool afterReply, bool multiLine) {
    std::lock_guard lock(FTLSLock);
    TLSWriteLocked(text, afterReply, multiLine);
}

void TclMailSocketThreader::TLSWriteLocked(const std::string& text, bool afterReply,
                                           bool multiLine) {
    if (FTLSStep == tsClosed) {
        // The connection is closed or closing, and whoever ended it reports that: dropped as a
        // plain write to a closed connection is. Reported as the channel's own failure, a
        // server that hung up without its close notify read as a broken channel.
        return;
    }
    if (FTLSStep == tsSendToken || FTLSStep == tsCloseToken) {
        // The held token goes out instead of the text.
        auto request = std::make_unique<TclMailThreadWriteData>(FTLSBuffer, FTLSBufferSize);
        FTLSBuffer = nullptr;
        FTLSBufferSize = 0;
        PostRequest(CL_THREAD_WRITE, std::move(request));
        return;
    }
    try {
        char* records = nullptr;
        std::int32_t size = 0;
        FSSPI->Encrypt(text.data(), static_cast<std::int32_t>(text.size()), size, records);
        PostOwnedWrite(records, size, afterReply, multiLine);
    } catch (const ESSPIException&) {
        PostToOwner(CL_SOCKET_ERROR, SOCKET_SSL_ERROR, FSSPI->LastStatus());
    }
}

void TclMailSocketThreader::TLSHandshakeStep() {
    FTLSStep = FSSPI->HandshakeStep(FTLSBuffer, FTLSBufferSize);
    switch (FTLSStep) {
    case tsSendToken:
        // The token that ends a handshake is not sent to a server that failed the check.
        if (FSSPI->HandshakeComplete() && !FSSPI->ServerAuthenticated()) {
            throw ESSPIException(StatusText(FSSPI->LastStatus()));
        }
        TLSWriteLocked({});
        FTLSStep = tsTokenSent;
        if (FSSPI->HandshakeComplete()) {
            FTLSStep = FSSPI->TakeRemainder(FTLSBuffer, FTLSBufferSize);
            TLSHandshakeDone();
        }
        break;
    case tsComplete:
    case tsCompleteWithData:
        if (!FSSPI->ServerAuthenticated()) {
            throw ESSPIException(StatusText(FSSPI->LastStatus()));
        }
        TLSHandshakeDone();
        break;
    case tsUnhandled:
        FreeBuffer(FTLSBuffer);
        FTLSBufferSize = 0;
        break;
    default: // tsNeedMore: the next bytes are appended to the held ones
        break;
    }
}

void TclMailSocketThreader::TLSHandshakeDone() {
    FErrorCode = 0;
    if (FTLSStep == tsComplete) {
        // The empty notice tells the mail component that the handshake is over.
        FreeBuffer(FTLSBuffer);
        FTLSBufferSize = 0;
        PostData(nullptr, 0);
        return;
    }
    TLSDecryptHeld(); // the server spoke right behind its last handshake record
}

void TclMailSocketThreader::TLSReceive(const char* bytes, std::int32_t size) {
    std::int32_t status = 0;
    try {
        std::lock_guard lock(FTLSLock);
        TLSReceiveLocked(bytes, size);
        return;
    } catch (const Exception&) {
        status = FSSPI->LastStatus();
    }
    // The channel is of no further use: the connection goes, then the error is reported.
    CloseConnection();
    FClosedEvent.Set();
    FErrorCode = SOCKET_SSL_ERROR;
    FExErrorCode = status;
    throw EclMailThreadSocketError(SOCKET_SSL_ERROR, status);
}

void TclMailSocketThreader::TLSReceiveLocked(const char* bytes, std::int32_t size) {
    switch (FTLSStep) {
    case tsComplete:
    case tsTokenSent:
        FreeBuffer(FTLSBuffer);
        FTLSBuffer = AllocBuffer(static_cast<std::size_t>(size));
        std::memcpy(FTLSBuffer, bytes, static_cast<std::size_t>(size));
        FTLSBufferSize = size;
        break;
    case tsNeedMore:
    case tsIncomplete:
        ResizeBuffer(FTLSBuffer, static_cast<std::size_t>(FTLSBufferSize + size));
        std::memcpy(FTLSBuffer + FTLSBufferSize, bytes, static_cast<std::size_t>(size));
        FTLSBufferSize += size;
        break;
    default: // nothing more is taken
        break;
    }
    if (FTLSStep == tsTokenSent || FTLSStep == tsNeedMore) {
        TLSHandshakeStep();
        return;
    }
    TLSDecryptHeld();
}

void TclMailSocketThreader::TLSDecryptHeld() {
    char* rest = nullptr;
    std::int32_t restSize = 0;
    FTLSStep = FSSPI->Decrypt(FTLSBuffer, FTLSBufferSize, restSize, rest);
    switch (FTLSStep) {
    case tsComplete:
        TLSDeliverHeld();
        break;
    case tsExpired:
        TLSDeliverHeld();
        FTLSPeerClosed = true; // acted on once the channel's lock is let go
        break;
    case tsDecryptedWithRest:
        TLSDeliverHeld();
        FTLSBuffer = rest;
        FTLSBufferSize = restSize;
        FTLSStep = tsIncomplete;
        break;
    case tsClosed:
        // The server asks for a new handshake, which we do not make. What came before the
        // request is still delivered.
        TLSDeliverHeld();
        throw Exception("rcReAuthNeeded");
    default: // tsIncomplete: the held bytes wait for the rest of their record
        break;
    }
}

void TclMailSocketThreader::TLSDeliverHeld() {
    // Records without data (session tickets) leave nothing: no empty notice for them.
    if (FTLSBufferSize > 0) {
        if (ScanReply(FTLSBuffer, static_cast<std::size_t>(FTLSBufferSize))) {
            FReplyEnded = true; // the held writes go once the channel's lock is let go
        }
        auto owned = std::make_unique<TclMailDataBlock>(
            FTLSBuffer, static_cast<std::size_t>(FTLSBufferSize), FReadFlow);
        PostToOwner(CL_SOCKET_DATA, reinterpret_cast<std::uintptr_t>(FTLSBuffer), FTLSBufferSize,
                    std::move(owned));
    } else {
        FreeBuffer(FTLSBuffer);
    }
    FTLSBuffer = nullptr;
    FTLSBufferSize = 0;
}

void TclMailSocketThreader::TLSClose() {
    std::lock_guard lock(FTLSLock);
    FreeBuffer(FTLSBuffer);
    FTLSBufferSize = 0;
    char* token = nullptr;
    std::int32_t size = 0;
    try {
        FTLSStep = FSSPI->CloseChannel(token, size);
        // Straight to the peer: the socket is shut down right after this.
        if (FTLSStep == tsCloseToken && FSocket != plat::InvalidSocket) {
            plat::Send(FSocket, token, size);
        }
    } catch (const Exception&) {
        // The connection is closed all the same.
    }
    FreeBuffer(token);
    FTLSStep = tsClosed;
}

// ---- The socket object ----

TclMailSocket::TclMailSocket() = default;

TclMailSocket::~TclMailSocket() {
    FThreader.reset();
    FOwnerWindow = 0;
    FWindowHandle.reset();
}

void TclMailSocket::Open(const std::string& hostName, const std::string& ipAddress,
                         std::uint16_t port) {
    OpenConnection(hostName, ipAddress, port, false);
}

void TclMailSocket::OpenTLS(const std::string& hostName, const std::string& ipAddress,
                            std::uint16_t port) {
    OpenConnection(hostName, ipAddress, port, true);
}

void TclMailSocket::OpenConnection(const std::string& hostName, const std::string& ipAddress,
                                   std::uint16_t port, bool startTLS) {
    if (!FThreader) {
        auto threader = std::make_unique<TclMailSocketThreader>(this);
        threader->AfterConstruction();
        FThreader = std::move(threader);
    }
    FOwnerWindow = 0;
    FWindowHandle.reset();
    FWindowHandle = std::make_unique<plat::Window>([this](plat::Message& m) { WndProc(m); });
    FOwnerWindow = FWindowHandle->Handle();
    FThreader->ClearForOpen();
    auto data = std::make_unique<TclMailThreadOpenData>();
    data->HostName = hostName;
    data->IPAddress = ipAddress;
    data->Port = port;
    data->OwnerWindow = FOwnerWindow;
    data->StartTLS = startTLS;
    data->ConnectTimeOutMs = FConnectTimeOutMs;
    FThreader->PostRequest(CL_THREAD_OPEN, std::move(data));
}

void TclMailSocket::Close() {
    if (!FThreader) {
        return;
    }
    // Waits for the request itself, not only for "no connection": a connect or a name
    // resolution in progress is cancelled before Close returns, so it cannot complete later.
    auto request = std::make_unique<TclMailThreadCloseData>();
    const std::shared_ptr<plat::Event> done = request->Done;
    FThreader->PostRequest(CL_THREAD_CLOSE, std::move(request));
    plat::Event* events[] = {done.get()};
    while (plat::MsgWaitForMultipleObjects(events, plat::Infinite).kind ==
           plat::WaitResult::Kind::Input) {
        plat::DispatchMessages();
    }
}

void TclMailSocket::WriteString(const std::string& text, bool watchReply) {
    if (FThreader) {
        FThreader->Write(text, watchReply);
    }
}

void TclMailSocket::WriteAfterReply(const std::string& text, bool multiLine) {
    if (FThreader) {
        FThreader->WriteAfterReply(text, multiLine);
    }
}

void TclMailSocket::StartTLS() {
    if (FThreader) {
        FThreader->StartTLS();
    }
}

bool TclMailSocket::Active() const {
    return FThreader && FThreader->Active();
}

plat::CertificateFacts TclMailSocket::PeerCertificate() const {
    return FThreader ? FThreader->PeerCertificate() : plat::CertificateFacts{};
}

std::int32_t TclMailSocket::ErrorCode() const {
    return FThreader ? FThreader->ErrorCode() : 0;
}

std::int32_t TclMailSocket::ExErrorCode() const {
    return FThreader ? FThreader->ExErrorCode() : 0;
}

void TclMailSocket::WndProc(plat::Message& message) {
    // A callback's exception is discarded; a data block goes with its message either way.
    try {
        switch (message.message) {
        case CL_SOCKET_DISCONNECTED:
            if (OnDisconnect) {
                OnDisconnect(this);
            }
            break;
        case CL_SOCKET_DATA:
            if (OnReadData) {
                OnReadData(this, std::string(reinterpret_cast<const char*>(message.wParam),
                                             static_cast<std::size_t>(message.lParam)));
            }
            break;
        case CL_SOCKET_ERROR:
            if (OnError) {
                OnError(this, static_cast<std::int32_t>(message.wParam),
                        static_cast<std::int32_t>(message.lParam));
            }
            break;
        default:
            break;
        }
    } catch (...) {
    }
}
