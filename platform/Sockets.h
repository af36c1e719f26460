#pragma once

// TCP sockets in the manner of Windows Sockets 1.1's asynchronous mode, on POSIX sockets.
//
// Errors. Every call that fails returns SocketError (or InvalidSocket, or 0 for a task) and
// leaves a Windows Sockets error number (10000 + the classic value) for LastSocketError() on the
// calling thread. errno values and resolver results are mapped by ErrorFromErrno and
// ErrorFromResolver; SocketErrorMessage gives this platform's text for a number.
//
// Asynchronous mode. AsyncSelect(socket, window, message, events) makes the socket non-blocking
// and has the calling thread's waits (MsgWaitForMultipleObjects) turn its readiness into
// `message` posted to `window` (a window of the calling thread): wParam the socket, lParam the
// event in the low 16 bits and an error number in the high 16 bits. Each event is posted once and
// then not again until it is re-enabled: FD_READ by Recv or BytesToRead, FD_WRITE by a Send that
// would block, FD_CONNECT and FD_CLOSE never (once per connection). FD_CLOSE is posted only when
// no received byte is left to read, so a peer's last bytes arrive before its close, orderly or
// reset. A non-blocking Connect answers WSAEWOULDBLOCK and its outcome comes as FD_CONNECT (with
// the error of a refused connection), followed by FD_WRITE when it succeeded. AsyncSelect with
// message 0 and no events, and CloseSocket, end the notices. All calls for one socket are made on
// the thread that registered it.
//
// Name resolution. AsyncGetHostByName resolves a name to its IPv6 and IPv4 addresses on a thread
// of its own and posts `message`
// to `window` with wParam the task handle and lParam the error number in the high 16 bits. The
// host entry is written into the caller's buffer on the window's thread just before the message
// is dispatched, so a resolution whose window is gone writes nothing and posts nothing.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <netinet/in.h>
#include <sys/socket.h>

#include "platform/Messages.h"

namespace plat {

using SocketHandle = int;
constexpr SocketHandle InvalidSocket = -1;
constexpr int SocketError = -1;

// Event bits of AsyncSelect.
constexpr int FD_READ = 0x01;
constexpr int FD_WRITE = 0x02;
constexpr int FD_OOB = 0x04;
constexpr int FD_ACCEPT = 0x08;
constexpr int FD_CONNECT = 0x10;
constexpr int FD_CLOSE = 0x20;

// Windows Sockets error numbers.
constexpr int WSAEINTR = 10004;
constexpr int WSAEBADF = 10009;
constexpr int WSAEACCES = 10013;
constexpr int WSAEFAULT = 10014;
constexpr int WSAEINVAL = 10022;
constexpr int WSAEMFILE = 10024;
constexpr int WSAEWOULDBLOCK = 10035;
constexpr int WSAEINPROGRESS = 10036;
constexpr int WSAEALREADY = 10037;
constexpr int WSAENOTSOCK = 10038;
constexpr int WSAEDESTADDRREQ = 10039;
constexpr int WSAEMSGSIZE = 10040;
constexpr int WSAEPROTOTYPE = 10041;
constexpr int WSAENOPROTOOPT = 10042;
constexpr int WSAEPROTONOSUPPORT = 10043;
constexpr int WSAESOCKTNOSUPPORT = 10044;
constexpr int WSAEOPNOTSUPP = 10045;
constexpr int WSAEPFNOSUPPORT = 10046;
constexpr int WSAEAFNOSUPPORT = 10047;
constexpr int WSAEADDRINUSE = 10048;
constexpr int WSAEADDRNOTAVAIL = 10049;
constexpr int WSAENETDOWN = 10050;
constexpr int WSAENETUNREACH = 10051;
constexpr int WSAENETRESET = 10052;
constexpr int WSAECONNABORTED = 10053;
constexpr int WSAECONNRESET = 10054;
constexpr int WSAENOBUFS = 10055;
constexpr int WSAEISCONN = 10056;
constexpr int WSAENOTCONN = 10057;
constexpr int WSAESHUTDOWN = 10058;
constexpr int WSAETOOMANYREFS = 10059;
constexpr int WSAETIMEDOUT = 10060;
constexpr int WSAECONNREFUSED = 10061;
constexpr int WSAELOOP = 10062;
constexpr int WSAENAMETOOLONG = 10063;
constexpr int WSAEHOSTDOWN = 10064;
constexpr int WSAEHOSTUNREACH = 10065;
constexpr int WSASYSNOTREADY = 10091;
constexpr int WSAHOST_NOT_FOUND = 11001;
constexpr int WSATRY_AGAIN = 11002;
constexpr int WSANO_RECOVERY = 11003;
constexpr int WSANO_DATA = 11004;

int ErrorFromErrno(int error);
int ErrorFromResolver(int gaiResult); // a getaddrinfo result (EAI_SYSTEM reads errno)
// The platform's text for a Windows Sockets number (strerror / gai_strerror of what it maps to);
// "Unknown error N" for a number the platform has no text for.
std::string SocketErrorMessage(int error);

int LastSocketError();
void SetLastSocketError(int error);

// The socket library's start-up and clean-up, counted. Startup fails with WSASYSNOTREADY
// while FailSocketStartupForTesting(true) is in force.
bool SocketStartup();
void SocketCleanup();
void FailSocketStartupForTesting(bool fail);

// An IPv4 or IPv6 address with a port, in the form bind and connect take.
class SocketAddress {
public:
    SocketAddress() = default;
    static SocketAddress IPv4(std::uint32_t networkOrder, std::uint16_t port = 0);
    static SocketAddress IPv6(const in6_addr& address, std::uint32_t scope = 0);
    // The address of the family on any interface, port 0.
    static SocketAddress Any(int family);
    // A numeric IPv4 or IPv6 address; an IPv6 one may stand in brackets ("[::1]"). Nothing for
    // a host name or anything else.
    static std::optional<SocketAddress> Parse(const std::string& text);

    int Family() const { return FStorage.ss_family; }
    void SetPort(std::uint16_t port);
    const sockaddr* Get() const { return reinterpret_cast<const sockaddr*>(&FStorage); }
    socklen_t Length() const;
    // Numeric, an IPv6 address without brackets.
    std::string Text() const;
    bool operator==(const SocketAddress& other) const;

private:
    sockaddr_storage FStorage{};
};

// Whether a host as typed is this machine, without asking a resolver: "localhost" and its
// subdomains, this machine's name, loopback addresses and the addresses of its interfaces.
bool IsThisMachine(const std::string& host);

// A stream socket of the family, AF_INET or AF_INET6.
SocketHandle Socket(int family = AF_INET);
int Bind(SocketHandle socket, const SocketAddress& address);
int Connect(SocketHandle socket, const SocketAddress& address);
int Send(SocketHandle socket, const char* data, int length);
int Recv(SocketHandle socket, char* buffer, int length);
// The count of bytes waiting to be read (ioctl FIONREAD).
int BytesToRead(SocketHandle socket, unsigned long& count);
// Acknowledges what has arrived at once instead of after the delayed-acknowledgement timer,
// so a peer with Nagle's algorithm on sends the rest of a reply without waiting. The kernel
// drops the mode again on its own, so it is set anew after every read that returned data.
int QuickAck(SocketHandle socket);
// Sends every write at once. With Nagle's algorithm a command written while the one before it
// is unacknowledged waits for that acknowledgement, which a server delays while it works.
int NoDelay(SocketHandle socket);
int Shutdown(SocketHandle socket); // both directions
int CloseSocket(SocketHandle socket);
int AsyncSelect(SocketHandle socket, WindowHandle window, unsigned message, int events);
// A dotted IPv4 address in network byte order; INADDR_NONE when it is not one.
std::uint32_t InetAddr(const std::string& dotted);

// lParam of an asynchronous notice.
constexpr int SelectEvent(std::intptr_t lParam) {
    return static_cast<int>(lParam & 0xFFFF);
}
constexpr int SelectError(std::intptr_t lParam) {
    return static_cast<int>((lParam >> 16) & 0xFFFF);
}
constexpr std::intptr_t MakeSelectReply(int event, int error) {
    return static_cast<std::intptr_t>((error << 16) | (event & 0xFFFF));
}

using ResolveTask = std::uintptr_t;
// The size a host entry buffer needs at least.
constexpr int HostEntrySize = 1024;
ResolveTask AsyncGetHostByName(WindowHandle window, unsigned message, const std::string& name,
                               char* buffer, int bufferLength);
// The addresses of a filled host entry, IPv6 and IPv4, in the resolver's order, port 0.
std::vector<SocketAddress> HostAddresses(const char* buffer);

// Replaces the system resolver (for tests): answers a Windows Sockets error number, 0 with the
// addresses. An empty function restores the system's.
using NameResolver = std::function<int(const std::string& name, std::vector<SocketAddress>&)>;
void SetNameResolverForTesting(NameResolver resolver);

} // namespace plat
