/*
 * Gives Winsock-style socket calls and error codes on top of POSIX sockets. AsyncSelect records in
 * a per-thread table which events a window wants; the thread's wait polls those descriptors and
 * Ready turns the results into posted messages. Posting a notice disarms it, and Recv, BytesToRead
 * or a Send that would block arms it again, so the table and these calls have to run on the same
 * thread. Host names are resolved on a detached thread whose answer travels as a message payload
 * and is written to the caller's buffer on delivery. Failing calls return SocketError and leave
 * their code in a thread-local variable.
 */
#include "platform/Sockets.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace plat {

namespace {

struct ErrnoPair {
    int wsa;
    int error;
};

// Searched in both directions, and the first matching row wins, so row order matters. ENFILE
// becomes WSAEMFILE, but the text for WSAEMFILE is that of EMFILE because its row comes first;
// likewise WSAECONNRESET is described by ECONNRESET, not EPIPE.
constexpr ErrnoPair kErrnoTable[] = {
    {WSAEINTR, EINTR},
    {WSAEBADF, EBADF},
    {WSAEACCES, EACCES},
    {WSAEFAULT, EFAULT},
    {WSAEINVAL, EINVAL},
    {WSAEMFILE, EMFILE},
    {WSAEMFILE, ENFILE},
    {WSAEWOULDBLOCK, EWOULDBLOCK},
    {WSAEWOULDBLOCK, EAGAIN},
    {WSAEWOULDBLOCK, EINPROGRESS}, // a non-blocking connect under way
    {WSAEALREADY, EALREADY},
    {WSAENOTSOCK, ENOTSOCK},
    {WSAEDESTADDRREQ, EDESTADDRREQ},
    {WSAEMSGSIZE, EMSGSIZE},
    {WSAEPROTOTYPE, EPROTOTYPE},
    {WSAENOPROTOOPT, ENOPROTOOPT},
    {WSAEPROTONOSUPPORT, EPROTONOSUPPORT},
    {WSAESOCKTNOSUPPORT, ESOCKTNOSUPPORT},
    {WSAEOPNOTSUPP, EOPNOTSUPP},
    {WSAEPFNOSUPPORT, EPFNOSUPPORT},
    {WSAEAFNOSUPPORT, EAFNOSUPPORT},
    {WSAEADDRINUSE, EADDRINUSE},
    {WSAEADDRNOTAVAIL, EADDRNOTAVAIL},
    {WSAENETDOWN, ENETDOWN},
    {WSAENETUNREACH, ENETUNREACH},
    {WSAENETRESET, ENETRESET},
    {WSAECONNABORTED, ECONNABORTED},
    {WSAECONNRESET, ECONNRESET},
    {WSAECONNRESET, EPIPE}, // a send after the peer reset the connection
    {WSAENOBUFS, ENOBUFS},
    {WSAENOBUFS, ENOMEM},
    {WSAEISCONN, EISCONN},
    {WSAENOTCONN, ENOTCONN},
    {WSAESHUTDOWN, ESHUTDOWN},
    {WSAETOOMANYREFS, ETOOMANYREFS},
    {WSAETIMEDOUT, ETIMEDOUT},
    {WSAECONNREFUSED, ECONNREFUSED},
    {WSAELOOP, ELOOP},
    {WSAENAMETOOLONG, ENAMETOOLONG},
    {WSAEHOSTDOWN, EHOSTDOWN},
    {WSAEHOSTUNREACH, EHOSTUNREACH},
};

constexpr ErrnoPair kResolverTable[] = {
    {WSAHOST_NOT_FOUND, EAI_NONAME},
    {WSATRY_AGAIN, EAI_AGAIN},
    {WSANO_RECOVERY, EAI_FAIL},
    {WSANO_DATA, EAI_NODATA},
};

// Successful calls leave this untouched, so it means something only right after a call that
// reported failure on the same thread.
thread_local int tLastError = 0;

int Fail(int error) {
    tLastError = error;
    return SocketError;
}

// Has to run before any other library call that could overwrite errno.
int FailErrno() {
    return Fail(ErrorFromErrno(errno));
}

std::atomic<bool> gFailStartup{false};
std::atomic<int> gStartups{0};

// ---- Asynchronous notices: one table per thread, watched by that thread's waits ----

struct Registration {
    WindowHandle window = 0;
    unsigned message = 0;
    int events = 0; // what was asked for
    int armed = 0;  // what may be posted now
    // Set by Connect and cleared by the first poll result, whether the attempt succeeded or
    // failed.
    bool connecting = false;
    bool connected = false; // a socket is watched only once its connection was started
};

// Reading SO_ERROR also clears it, so a second call for the same failure would answer 0. When
// getsockopt itself fails, its own errno is reported instead.
int SocketErrorOf(SocketHandle socket) {
    int error = 0;
    socklen_t length = sizeof error;
    if (getsockopt(socket, SOL_SOCKET, SO_ERROR, &error, &length) != 0) {
        error = errno;
    }
    return error == 0 ? 0 : ErrorFromErrno(error);
}

int BytesWaiting(SocketHandle socket) {
    int waiting = 0;
    if (ioctl(socket, FIONREAD, &waiting) != 0) {
        waiting = 0;
    }
    return waiting;
}

// Each event is a one-shot: Post takes it out of armed, and the matching socket call puts it back.
// The table registers its own address as a wait source, so it must stay in place for its whole
// life.
class SelectTable : public WaitSource {
public:
    SelectTable() { AddWaitSource(this); }
    ~SelectTable() override { RemoveWaitSource(this); }

    std::map<SocketHandle, Registration> registrations;

    Registration* Find(SocketHandle socket) {
        auto found = registrations.find(socket);
        return found == registrations.end() ? nullptr : &found->second;
    }

    // Masking with events keeps a notice nobody asked for from being armed: with events FD_READ
    // and FD_CLOSE, re-arming FD_WRITE changes nothing. A socket without a registration is
    // ignored, so callers need not check first.
    void Rearm(SocketHandle socket, int event) {
        if (Registration* r = Find(socket)) {
            r->armed |= r->events & event;
        }
    }

    void AddDescriptors(std::vector<pollfd>& fds) override {
        for (auto& [socket, r] : registrations) {
            short wanted = 0;
            if (!r.connecting && !r.connected) {
                continue; // an unconnected socket reports a hang-up that means nothing
            }
            if (r.connecting) {
                // A non-blocking connect reports its end as writability, on failure as well as on
                // success; Handle then asks the socket which it was.
                wanted = POLLOUT;
            } else {
                // The close is looked for only while no read notice is outstanding, so that
                // the bytes before it are read first and a pending byte does not spin the wait.
                if (r.armed & FD_READ) {
                    wanted |= POLLIN | POLLRDHUP;
                } else if (!(r.events & FD_READ) && (r.armed & FD_CLOSE)) {
                    wanted |= POLLRDHUP;
                }
                if (r.armed & FD_WRITE) {
                    wanted |= POLLOUT;
                }
            }
            // poll reports errors and hang-ups even for an entry that requests nothing, so a
            // socket with nothing armed is left out to keep it from waking the wait again and
            // again.
            if (wanted != 0) {
                fds.push_back({socket, wanted, 0});
            }
        }
    }

    void Ready(std::span<const pollfd> fds) override {
        for (const pollfd& entry : fds) {
            Registration* r = Find(entry.fd);
            if (r && entry.revents != 0) {
                Handle(entry.fd, *r, entry.revents);
            }
        }
    }

private:
    // Disarming limits each event to one notice until the program reacts to it. The message
    // carries the socket as its first parameter and the event and error packed in the second.
    void Post(SocketHandle socket, Registration& r, int event, int error) {
        r.armed &= ~event;
        PostMessage(r.window, r.message, static_cast<std::uintptr_t>(socket),
                    MakeSelectReply(event, error));
    }

    // Turns one poll result into notices. A connection under way is settled first, then errors,
    // then reading and closing, and writing last; the end of the connection clears armed and
    // returns early, so no write notice follows it.
    void Handle(SocketHandle socket, Registration& r, short revents) {
        if (r.connecting) {
            r.connecting = false;
            int error = SocketErrorOf(socket);
            r.connected = error == 0;
            if (r.armed & FD_CONNECT) {
                Post(socket, r, FD_CONNECT, error);
            }
            // After a failure connected stays false too, so the wait ignores the socket until
            // Connect is called again. After a success the first write notice follows the connect
            // notice, since a new connection can normally be written to at once.
            if (error != 0) {
                r.armed = 0;
            } else if (r.armed & FD_WRITE) {
                Post(socket, r, FD_WRITE, 0);
            }
            return;
        }
        if (revents & POLLERR) {
            // What the peer sent before it reset the connection is read before the reset is
            // reported (reading the error now would also clear it).
            if (BytesWaiting(socket) > 0) {
                if (r.armed & FD_READ) {
                    Post(socket, r, FD_READ, 0);
                }
                return;
            }
            int error = SocketErrorOf(socket);
            if (r.armed & FD_CLOSE) {
                // SO_ERROR may already have been cleared; the close is then still reported as a
                // reset, not as an orderly end with error 0.
                Post(socket, r, FD_CLOSE, error == 0 ? WSAECONNRESET : error);
            }
            r.armed = 0;
            return;
        }
        if ((revents & POLLIN) && !(revents & (POLLRDHUP | POLLHUP))) {
            // Readable without a hang-up: there are bytes, no need to count them.
            if (r.armed & FD_READ) {
                Post(socket, r, FD_READ, 0);
            }
        } else if (revents & (POLLIN | POLLRDHUP | POLLHUP)) {
            // Holds the close back until the data is read. If the peer sends 5 bytes and closes,
            // the count is 5 and FD_READ is posted; Recv takes them and re-arms reading, the next
            // poll counts 0, and FD_CLOSE goes out with error 0.
            if (BytesWaiting(socket) > 0) {
                if (r.armed & FD_READ) {
                    Post(socket, r, FD_READ, 0);
                }
            } else {
                char byte;
                if (recv(socket, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0 ||
                    (revents & (POLLRDHUP | POLLHUP))) {
                    if (r.armed & FD_CLOSE) {
                        Post(socket, r, FD_CLOSE, 0);
                    }
                    // A later Recv may arm FD_READ again; the next poll then comes back here,
                    // finds FD_CLOSE disarmed and clears armed without a second close notice.
                    r.armed = 0;
                    return;
                }
            }
        }
        // An idle connection is nearly always writable, so this would fire on every wait if
        // FD_WRITE stayed armed; only a Send that would block arms it again.
        if ((revents & POLLOUT) && (r.armed & FD_WRITE)) {
            Post(socket, r, FD_WRITE, 0);
        }
    }
};

thread_local std::unique_ptr<SelectTable> tSelect;

// Created on a thread's first use. A registration is visible only to the thread that made it: Recv
// or CloseSocket on another thread finds nothing there to re-arm or remove.
SelectTable& Table() {
    if (!tSelect) {
        tSelect = std::make_unique<SelectTable>();
    }
    return *tSelect;
}

// ---- Name resolution ----

std::mutex gResolverLock;
// Guarded by gResolverLock; empty means SystemResolve is used.
NameResolver gResolver;

// Appends the addresses in the order getaddrinfo gives them and returns 0 or a WSA code. A lookup
// that succeeds without any IPv4 or IPv6 address counts as WSANO_DATA.
int SystemResolve(const std::string& name, std::vector<SocketAddress>& addresses) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Without a socket type, getaddrinfo would list the same address once for each type.
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_ADDRCONFIG; // no IPv6 address where the machine has no IPv6 route
    addrinfo* result = nullptr;
    int status = getaddrinfo(name.c_str(), nullptr, &hints, &result);
    if (status == EAI_NONAME || status == EAI_NODATA || status == EAI_ADDRFAMILY) {
        // A machine without any address but loopback still reaches "localhost".
        hints.ai_flags = 0;
        status = getaddrinfo(name.c_str(), nullptr, &hints, &result);
    }
    if (status != 0) {
        return ErrorFromResolver(status);
    }
    for (addrinfo* a = result; a; a = a->ai_next) {
        if (a->ai_family == AF_INET) {
            addresses.push_back(SocketAddress::IPv4(
                reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr.s_addr));
        } else if (a->ai_family == AF_INET6) {
            const auto* v6 = reinterpret_cast<const sockaddr_in6*>(a->ai_addr);
            SocketAddress address = SocketAddress::IPv6(v6->sin6_addr, v6->sin6_scope_id);
            // Equality includes the scope, so one link-local address reachable through two
            // interfaces is kept twice.
            if (std::find(addresses.begin(), addresses.end(), address) == addresses.end()) {
                addresses.push_back(address);
            }
        }
    }
    freeaddrinfo(result);
    return addresses.empty() ? WSANO_DATA : 0;
}

// Host entry layout in the caller's buffer: a 32-bit count, then that many entries of a 16-bit
// family, a 32-bit IPv6 scope and 16 address bytes (4 for IPv4).
constexpr std::size_t kEntrySize = 2 + 4 + 16;

// Carries the result from the resolver thread and fills the caller's buffer only on delivery. The
// buffer is not owned, so it has to stay valid until the message has been taken.
class HostEntryPayload : public Payload {
public:
    HostEntryPayload(char* buffer, int length, std::vector<SocketAddress> addresses)
        : FBuffer(buffer), FLength(length), FAddresses(std::move(addresses)) {}

    void Delivering() override {
        if (!FBuffer || FLength < 4) {
            return;
        }
        std::memset(FBuffer, 0, FLength);
        std::uint32_t count = 0;
        // Addresses beyond the room are dropped. With 100 bytes, (100 - 4) / 22 gives 4 entries
        // and the last 8 bytes stay zero.
        std::size_t room = (FLength - 4) / kEntrySize;
        for (const SocketAddress& address : FAddresses) {
            if (count == room) {
                break;
            }
            char* entry = FBuffer + 4 + kEntrySize * count;
            auto family = static_cast<std::uint16_t>(address.Family());
            // Entries are packed without alignment: the second starts at byte 26, with its scope
            // at 28 and its address at 32. Copying bytes avoids misaligned access.
            std::memcpy(entry, &family, 2);
            if (family == AF_INET6) {
                const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address.Get());
                std::memcpy(entry + 2, &v6->sin6_scope_id, 4);
                std::memcpy(entry + 6, &v6->sin6_addr, 16);
            } else {
                const auto* v4 = reinterpret_cast<const sockaddr_in*>(address.Get());
                // The address stays in network order; the scope and the 12 remaining bytes keep
                // the zeros of the memset.
                std::memcpy(entry + 6, &v4->sin_addr, 4);
            }
            ++count;
        }
        std::memcpy(FBuffer, &count, 4);
    }

private:
    char* FBuffer;
    int FLength;
    std::vector<SocketAddress> FAddresses;
};

// Starts at 1 because AsyncGetHostByName returns 0 for failure.
std::atomic<ResolveTask> gNextTask{1};

} // namespace

int ErrorFromErrno(int error) {
    if (error == 0) {
        return 0;
    }
    for (const ErrnoPair& p : kErrnoTable) {
        if (p.error == error) {
            return p.wsa;
        }
    }
    // An errno without a row still gives a distinct nonzero code: EIO, 5 on Linux, becomes 10005.
    return 10000 + error;
}

// For EAI_SYSTEM the real cause is in errno, so this must be called straight after getaddrinfo.
// Results without a row count as WSANO_RECOVERY.
int ErrorFromResolver(int gaiResult) {
    if (gaiResult == 0) {
        return 0;
    }
    if (gaiResult == EAI_SYSTEM) {
        return ErrorFromErrno(errno);
    }
    if (gaiResult == EAI_MEMORY) {
        return WSAENOBUFS;
    }
    for (const ErrnoPair& p : kResolverTable) {
        if (p.error == gaiResult) {
            return p.wsa;
        }
    }
    return WSANO_RECOVERY;
}

// Maps the code back to a system error and takes the system's text for it. Resolver codes are
// looked up first because their texts come from gai_strerror, not strerror.
std::string SocketErrorMessage(int error) {
    if (error == 0) {
        return std::strerror(0);
    }
    for (const ErrnoPair& p : kResolverTable) {
        if (p.wsa == error) {
            return gai_strerror(p.error);
        }
    }
    for (const ErrnoPair& p : kErrnoTable) {
        if (p.wsa == error) {
            return std::strerror(p.error);
        }
    }
    if (error == WSASYSNOTREADY) {
        return "The network subsystem is unavailable";
    }
    return "Unknown error " + std::to_string(error);
}

int LastSocketError() {
    return tLastError;
}
void SetLastSocketError(int error) {
    tLastError = error;
}

// A refused startup is not counted, so only a successful one should be paired with SocketCleanup.
bool SocketStartup() {
    if (gFailStartup) {
        tLastError = WSASYSNOTREADY;
        return false;
    }
    ++gStartups;
    return true;
}

void SocketCleanup() {
    --gStartups;
}

void FailSocketStartupForTesting(bool fail) {
    gFailStartup = fail;
}

// The address is expected in network order but the port in host order.
SocketAddress SocketAddress::IPv4(std::uint32_t networkOrder, std::uint16_t port) {
    SocketAddress result;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&result.FStorage);
    v4->sin_family = AF_INET;
    v4->sin_addr.s_addr = networkOrder;
    v4->sin_port = htons(port);
    return result;
}

SocketAddress SocketAddress::IPv6(const in6_addr& address, std::uint32_t scope) {
    SocketAddress result;
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&result.FStorage);
    v6->sin6_family = AF_INET6;
    v6->sin6_addr = address;
    v6->sin6_scope_id = scope;
    return result;
}

// Any family other than AF_INET6 gets the IPv4 wildcard.
SocketAddress SocketAddress::Any(int family) {
    if (family != AF_INET6) {
        return IPv4(htonl(INADDR_ANY));
    }
    return IPv6(in6addr_any);
}

std::optional<SocketAddress> SocketAddress::Parse(const std::string& text) {
    in_addr v4{};
    if (inet_pton(AF_INET, text.c_str(), &v4) == 1) {
        return IPv4(v4.s_addr);
    }
    std::string bare = text;
    if (bare.size() > 2 && bare.front() == '[' && bare.back() == ']') {
        bare = bare.substr(1, bare.size() - 2);
    }
    in6_addr v6{};
    if (inet_pton(AF_INET6, bare.c_str(), &v6) != 1) {
        return std::nullopt;
    }
    return IPv6(v6);
}

void SocketAddress::SetPort(std::uint16_t port) {
    if (Family() == AF_INET6) {
        reinterpret_cast<sockaddr_in6*>(&FStorage)->sin6_port = htons(port);
    } else {
        reinterpret_cast<sockaddr_in*>(&FStorage)->sin_port = htons(port);
    }
}

// bind and connect need the size of the actual family's structure, not that of the storage behind
// it.
socklen_t SocketAddress::Length() const {
    return Family() == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
}

// Gives the bare address, without port, scope or brackets.
std::string SocketAddress::Text() const {
    char text[INET6_ADDRSTRLEN] = {};
    const void* bytes =
        Family() == AF_INET6
            ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(&FStorage)->sin6_addr)
            : &reinterpret_cast<const sockaddr_in*>(&FStorage)->sin_addr;
    inet_ntop(Family() == AF_INET6 ? AF_INET6 : AF_INET, bytes, text, sizeof text);
    return text;
}

bool SocketAddress::operator==(const SocketAddress& other) const {
    return Family() == other.Family() && std::memcmp(Get(), other.Get(), Length()) == 0;
}

namespace {

// Changes ASCII letters only, so the result does not depend on the locale.
std::string Lower(std::string text) {
    for (char& c : text) {
        c = c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
    }
    return text;
}

bool IsLoopback(const SocketAddress& address) {
    if (address.Family() == AF_INET) {
        auto v4 = ntohl(reinterpret_cast<const sockaddr_in*>(address.Get())->sin_addr.s_addr);
        return (v4 >> 24) == 127;
    }
    const in6_addr& v6 = reinterpret_cast<const sockaddr_in6*>(address.Get())->sin6_addr;
    if (IN6_IS_ADDR_V4MAPPED(&v6)) {
        return v6.s6_addr[12] == 127;
    }
    return IN6_IS_ADDR_LOOPBACK(&v6);
}

// Compares address bytes only, ignoring port and scope. When the interfaces cannot be listed the
// answer is false.
bool IsInterfaceAddress(const SocketAddress& address) {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) {
        return false;
    }
    bool found = false;
    for (ifaddrs* entry = list; entry && !found; entry = entry->ifa_next) {
        const sockaddr* own = entry->ifa_addr;
        // An interface entry may have no address at all, so the null check comes before the family
        // is read.
        if (!own || own->sa_family != address.Family()) {
            continue;
        }
        found = own->sa_family == AF_INET
                    ? reinterpret_cast<const sockaddr_in*>(own)->sin_addr.s_addr ==
                          reinterpret_cast<const sockaddr_in*>(address.Get())->sin_addr.s_addr
                    : std::memcmp(&reinterpret_cast<const sockaddr_in6*>(own)->sin6_addr,
                                  &reinterpret_cast<const sockaddr_in6*>(address.Get())->sin6_addr,
                                  sizeof(in6_addr)) == 0;
    }
    freeifaddrs(list);
    return found;
}

} // namespace

// Answers without resolving anything: a name that merely resolves to this machine gives false
// unless it is the machine's own host name, "localhost" or a name below it such as
// "api.localhost".
bool IsThisMachine(const std::string& host) {
    if (std::optional<SocketAddress> address = SocketAddress::Parse(host)) {
        return IsLoopback(*address) || IsInterfaceAddress(*address);
    }
    std::string name = Lower(host);
    if (!name.empty() && name.back() == '.') {
        name.pop_back(); // the root's dot
    }
    char own[256] = {};
    if (gethostname(own, sizeof own - 1) == 0 && own[0] != '\0' && name == Lower(own)) {
        return true;
    }
    return name == "localhost" || name.ends_with(".localhost");
}

// The socket starts out blocking, and AsyncSelect switches it over. Close-on-exec keeps it from
// leaking into programs this process starts.
SocketHandle Socket(int family) {
    SocketHandle s = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) {
        FailErrno();
        return InvalidSocket;
    }
    return s;
}

int Bind(SocketHandle socket, const SocketAddress& address) {
    if (bind(socket, address.Get(), address.Length()) != 0) {
        return FailErrno();
    }
    return 0;
}

// Without a registration this is a plain connect returning 0 or SocketError. With one, the usual
// answer is SocketError with WSAEWOULDBLOCK, even when the connection was made at once, and the
// outcome arrives as a message.
int Connect(SocketHandle socket, const SocketAddress& address) {
    int result = connect(socket, address.Get(), address.Length());
    Registration* r = Table().Find(socket);
    if (!r) {
        return result == 0 ? 0 : FailErrno();
    }
    // An asynchronous socket answers would-block and tells the outcome as FD_CONNECT.
    int error = result == 0 ? 0 : ErrorFromErrno(errno);
    if (error == WSAEWOULDBLOCK || error == 0) {
        r->connecting = true;
        return Fail(WSAEWOULDBLOCK);
    }
    // An immediate failure, such as an unreachable network, leaves nothing for poll to report, so
    // the notice is posted here. A caller that did not ask for FD_CONNECT gets the error directly.
    if (r->armed & FD_CONNECT) {
        r->armed = 0;
        PostMessage(r->window, r->message, static_cast<std::uintptr_t>(socket),
                    MakeSelectReply(FD_CONNECT, error));
        return Fail(WSAEWOULDBLOCK);
    }
    return Fail(error);
}

// May accept fewer bytes than given. If 600 of 1000 are taken it returns 600 without arming a
// write notice; the caller sends the rest until a call would block, and only then does FD_WRITE
// follow.
int Send(SocketHandle socket, const char* data, int length) {
    // MSG_NOSIGNAL turns a write to a closed connection into EPIPE, reported as WSAECONNRESET,
    // where SIGPIPE would by default end the process.
    ssize_t sent = send(socket, data, static_cast<std::size_t>(length), MSG_NOSIGNAL);
    if (sent < 0) {
        int error = FailErrno();
        if (tLastError == WSAEWOULDBLOCK) {
            Table().Rearm(socket, FD_WRITE);
        }
        return error;
    }
    return static_cast<int>(sent);
}

int Recv(SocketHandle socket, char* buffer, int length) {
    // Armed whatever the read returns, so bytes left over by a small buffer bring another FD_READ
    // at the next wait.
    Table().Rearm(socket, FD_READ);
    ssize_t received = recv(socket, buffer, static_cast<std::size_t>(length), 0);
    if (received < 0) {
        return FailErrno();
    }
    return static_cast<int>(received);
}

namespace {

int SetTcpFlag(SocketHandle socket, int option) {
    int on = 1;
    if (setsockopt(socket, IPPROTO_TCP, option, &on, sizeof on) != 0) {
        return FailErrno();
    }
    return 0;
}

} // namespace

// On Linux the option is not permanent, as the kernel may return to delayed acknowledgements, so
// one call does not settle it for the connection's life. Where the option does not exist, this
// succeeds without effect.
int QuickAck(SocketHandle socket) {
#ifdef TCP_QUICKACK
    return SetTcpFlag(socket, TCP_QUICKACK);
#else
    (void)socket;
    return 0;
#endif
}

int NoDelay(SocketHandle socket) {
    return SetTcpFlag(socket, TCP_NODELAY);
}

// Re-arms the read notice just as Recv does, so a caller that only counts the bytes is told of
// them again. On failure count is 0.
int BytesToRead(SocketHandle socket, unsigned long& count) {
    Table().Rearm(socket, FD_READ);
    int waiting = 0;
    if (ioctl(socket, FIONREAD, &waiting) != 0) {
        count = 0;
        return FailErrno();
    }
    count = static_cast<unsigned long>(waiting);
    return 0;
}

// Ends both directions but keeps the descriptor and its registration; CloseSocket releases them.
int Shutdown(SocketHandle socket) {
    if (shutdown(socket, SHUT_RDWR) != 0) {
        return FailErrno();
    }
    return 0;
}

int CloseSocket(SocketHandle socket) {
    // Erased before the close because the system may hand the same number to the next socket,
    // which would otherwise inherit this registration.
    Table().registrations.erase(socket);
    if (close(socket) != 0) {
        return FailErrno();
    }
    return 0;
}

// A later call replaces the earlier window, message and events and arms all of them anew. Passing
// 0 for both message and events ends the notices, but the socket stays non-blocking.
int AsyncSelect(SocketHandle socket, WindowHandle window, unsigned message, int events) {
    SelectTable& table = Table();
    if (message == 0 && events == 0) {
        table.registrations.erase(socket);
        return 0;
    }
    int flags = fcntl(socket, F_GETFL);
    if (flags < 0 || fcntl(socket, F_SETFL, flags | O_NONBLOCK) != 0) {
        return FailErrno();
    }
    Registration& r = table.registrations[socket];
    r.window = window;
    r.message = message;
    r.events = events;
    r.armed = events;
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    // A socket that is already connected, for instance an accepted one, never passes through
    // Connect, so its state is asked for here; otherwise the wait would skip it. A connecting flag
    // already set is left alone.
    r.connected = getpeername(socket, reinterpret_cast<sockaddr*>(&peer), &length) == 0;
    return 0;
}

std::uint32_t InetAddr(const std::string& dotted) {
    in_addr address{};
    if (inet_pton(AF_INET, dotted.c_str(), &address) != 1) {
        return INADDR_NONE;
    }
    return address.s_addr;
}

// Returns a nonzero task number that comes back as the message's first parameter, or 0 with the
// last error set when the lookup could not start. The buffer must outlive the delivery of the
// message.
ResolveTask AsyncGetHostByName(WindowHandle window, unsigned message, const std::string& name,
                               char* buffer, int bufferLength) {
    if (!buffer || bufferLength < HostEntrySize) {
        SetLastSocketError(WSAEINVAL);
        return 0;
    }
    NameResolver resolver;
    {
        std::lock_guard guard(gResolverLock);
        // Copied under the lock and called outside it, so a slow lookup does not hold up others.
        resolver = gResolver;
    }
    if (!resolver) {
        resolver = SystemResolve;
    }
    ResolveTask task = gNextTask++;
    try {
        // The lambda copies the name and the resolver because it can outlive this call; for the
        // buffer only the pointer is copied.
        std::thread([=] {
            std::vector<SocketAddress> addresses;
            int error = resolver(name, addresses);
            if (error != 0) {
                // Addresses gathered before a failure are discarded, so the buffer then gets a
                // count of 0.
                addresses.clear();
            }
            // Fails harmlessly when the window is gone; the buffer is then not touched.
            PostMessage(
                window, message, task, MakeSelectReply(0, error),
                std::make_unique<HostEntryPayload>(buffer, bufferLength, std::move(addresses)));
        }).detach();
    } catch (const std::system_error&) {
        SetLastSocketError(WSAENOBUFS);
        return 0;
    }
    return task;
}

// Reads back what HostEntryPayload wrote, so it is meaningful only after the message was
// delivered. The buffer must hold at least HostEntrySize bytes.
std::vector<SocketAddress> HostAddresses(const char* buffer) {
    std::uint32_t count = 0;
    std::memcpy(&count, buffer, 4);
    // Keeps the loop within HostEntrySize bytes whatever the count says; entries a larger buffer
    // holds beyond that are not returned.
    count = std::min<std::uint32_t>(count, (HostEntrySize - 4) / kEntrySize);
    std::vector<SocketAddress> addresses;
    for (std::uint32_t i = 0; i < count; ++i) {
        const char* entry = buffer + 4 + kEntrySize * i;
        std::uint16_t family = 0;
        std::memcpy(&family, entry, 2);
        if (family == AF_INET6) {
            std::uint32_t scope = 0;
            in6_addr v6{};
            std::memcpy(&scope, entry + 2, 4);
            std::memcpy(&v6, entry + 6, 16);
            addresses.push_back(SocketAddress::IPv6(v6, scope));
        } else {
            std::uint32_t v4 = 0;
            std::memcpy(&v4, entry + 6, 4);
            addresses.push_back(SocketAddress::IPv4(v4));
        }
    }
    return addresses;
}

// An empty resolver brings SystemResolve back. Lookups already started keep the copy they took.
void SetNameResolverForTesting(NameResolver resolver) {
    std::lock_guard guard(gResolverLock);
    gResolver = std::move(resolver);
}

} // namespace plat
