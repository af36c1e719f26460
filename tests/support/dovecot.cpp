/*
 * Runs a real Dovecot POP3 server out of a private temporary folder. The constructor lays out the
 * folder, the Maildir and the users file. Start then repeats TryStart, which picks fresh ports,
 * writes the configuration from them, forks the server into its own process group and polls for
 * the greeting. FPid carries the running state: positive after a successful fork, and -1 again
 * once Stop or an early exit has reaped the master. Messages and log lines pass through plain
 * files in the folder, so they can be added or read whether or not the server runs.
 */
#include "support/dovecot.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sstream>
#include <stdexcept>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utime.h>

extern char** environ;

namespace fs = std::filesystem;

namespace testsupport {

namespace {

// Dovecot's exit code when a listener cannot be bound.
constexpr int kExitPortInUse = 89;
// Bounds a single attempt, not the whole of Start: TryStart sets its deadline anew, and throws
// when it passes.
constexpr auto kStartLimit = std::chrono::seconds(10);

// A file that cannot be opened reads as empty text. ProcessGroupAlive relies on this when a
// process ends between the listing and the read, and LogText when no log has been written yet.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The closing chmod sets the mode exactly, where the umask would otherwise have its say.
void WriteFile(const std::string& path, const std::string& text, mode_t mode) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    // Tested after close, because buffered text may be written out only then and a full disk would
    // not show up earlier.
    if (!out) {
        throw std::runtime_error("cannot write " + path);
    }
    ::chmod(path.c_str(), mode);
}

std::string FindDovecot() {
    for (const char* candidate : {"/usr/sbin/dovecot", "/usr/local/sbin/dovecot"}) {
        if (::access(candidate, X_OK) == 0) {
            return candidate;
        }
    }
    throw std::runtime_error("dovecot not found (package dovecot-pop3d)");
}

// Uses lchown so that a symbolic link is changed itself and not its target. The iterator yields
// what lies below root but not root, hence the separate first call.
void ChownTree(const fs::path& root, uid_t uid, gid_t gid) {
    if (::lchown(root.c_str(), uid, gid) != 0) {
        throw std::runtime_error("chown " + root.string() + ": " + std::strerror(errno));
    }
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (::lchown(entry.path().c_str(), uid, gid) != 0) {
            throw std::runtime_error("chown " + entry.path().string() + ": " +
                                     std::strerror(errno));
        }
    }
}

// True once a "+OK" greeting line arrives on the port.
bool GreetingArrives(const std::string& host, std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    ::inet_pton(AF_INET, host.c_str(), &address.sin_addr);
    bool ok = false;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        std::string received;
        pollfd entry{fd, POLLIN, 0};
        // The greeting may arrive in pieces, so reading goes on until a line end. The 2000 ms
        // limit each wait, not their sum; a silent or closed connection ends the loop.
        while (received.find('\n') == std::string::npos && ::poll(&entry, 1, 2000) > 0) {
            char buffer[512];
            ssize_t count = ::recv(fd, buffer, sizeof buffer, 0);
            if (count <= 0) {
                break;
            }
            received.append(buffer, static_cast<std::size_t>(count));
        }
        // Searching backwards from position 0 can match at the very start alone, which makes this
        // a prefix test.
        ok = received.rfind("+OK", 0) == 0;
        if (ok) {
            // Leave politely so the server logs no aborted session.
            ::send(fd, "QUIT\r\n", 6, MSG_NOSIGNAL);
        }
    }
    ::close(fd);
    return ok;
}

} // namespace

// True while a process of the group runs (zombies, which hold no sockets, do not count).
bool ProcessGroupAlive(pid_t group) {
    // With the error code, a /proc that cannot be opened gives an empty listing and the answer
    // false instead of an exception.
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/proc", error)) {
        std::string stat = ReadFile(entry.path().string() + "/stat");
        // pid (comm) state ppid pgrp ...; comm may hold spaces and parentheses.
        std::size_t close = stat.rfind(')');
        // Entries that are not processes, such as /proc/meminfo, and processes gone since the
        // listing have no stat text and drop out here.
        if (close == std::string::npos) {
            continue;
        }
        // For "42 (a) b) S 1 40" the last parenthesis is the one after b, so the fields read S, 1
        // and 40: state, parent and process group.
        std::istringstream fields(stat.substr(close + 1));
        char state = 0;
        long parent = 0, processGroup = 0;
        if (fields >> state >> parent >> processGroup && processGroup == group && state != 'Z') {
            return true;
        }
    }
    return false;
}

// The zeroed address asks for port 0, which lets the kernel choose, and getsockname reads the
// choice back. The socket is closed before returning, so nothing reserves the port; TryStart
// reports a port lost in between as a failed attempt.
std::uint16_t FreeLoopbackPort() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        throw std::runtime_error("socket: " + std::string(std::strerror(errno)));
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ::close(fd);
        throw std::runtime_error("bind: " + std::string(std::strerror(errno)));
    }
    ::close(fd);
    return ntohs(address.sin_port);
}

// The Message-ID joins the date and a hash of the subject, so two messages that share both also
// share their ID, whatever their bodies.
std::string MakeMessage(const std::string& subject, std::time_t date, const std::string& body) {
    std::tm utc{};
    ::gmtime_r(&date, &utc);
    char when[64];
    // Date 0 gives "Thu, 01 Jan 1970 00:00:00 +0000" in the C locale; the fixed +0000 is right
    // because gmtime_r broke the time down in UTC.
    std::strftime(when, sizeof when, "%a, %d %b %Y %H:%M:%S +0000", &utc);
    return "From: Sender <sender@example.org>\n"
           "To: alice@example.org\n"
           "Subject: " +
           subject + "\nDate: " + when + "\nMessage-ID: <" + std::to_string(date) + "." +
           std::to_string(std::hash<std::string>{}(subject)) + "@example.org>\n\n" + body;
}

DovecotServer::DovecotServer() : DovecotServer(Options{}) {}

DovecotServer::DovecotServer(Options options) : FOptions(std::move(options)) {
    fs::path base = fs::temp_directory_path() / "vantrel-dovecot-XXXXXX";
    std::string pattern = base.string();
    // mkdtemp overwrites the X characters in place, so it needs a writable buffer, and the string
    // afterwards holds the real folder name.
    if (!::mkdtemp(pattern.data())) {
        throw std::runtime_error("mkdtemp: " + std::string(std::strerror(errno)));
    }
    FFolder = pattern;
    // The server's unprivileged processes must reach the users file and the run folder.
    ::chmod(FFolder.c_str(), 0755);
    fs::create_directories(FFolder + "/run");
    fs::create_directories(FFolder + "/state");
    for (const char* sub : {"cur", "new", "tmp"}) {
        fs::create_directories(MaildirPath() + "/" + sub);
    }
    if (::geteuid() == 0) {
        // Dovecot refuses uid 0 for mail; an unprivileged owner of the Maildir is needed.
        const passwd* nobody = ::getpwnam("nobody");
        FMailUid = nobody ? nobody->pw_uid : 65534;
        FMailGid = nobody ? nobody->pw_gid : 65534;
        // Has to follow the creation of the Maildir folders, or they would stay with root.
        // AddMessage changes the owner of later messages itself.
        ChownTree(FFolder + "/mail", FMailUid, FMailGid);
    } else {
        FMailUid = ::geteuid();
        FMailGid = ::getegid();
    }
    WriteFile(FFolder + "/users", FOptions.user + ":{PLAIN}" + FOptions.password + "\n", 0644);
}

DovecotServer::~DovecotServer() {
    // The server goes first, since it could still write into the folder during the removal. The
    // error code then keeps a failed removal from throwing out of the destructor.
    Stop();
    std::error_code ignored;
    fs::remove_all(FFolder, ignored);
}

std::string DovecotServer::MaildirPath() const {
    return FFolder + "/mail/" + FOptions.user + "/Maildir";
}

std::string DovecotServer::AddMessage(const std::string& content, std::time_t date) {
    // Named as a delivery names them: the seconds keep the order, and the microseconds vary as
    // real ones do. With a count in both places the server's file-name hash put most of a
    // 10,000-message box in a thousand buckets, and its every session spent seconds there.
    char name[64];
    // A count of 2 gives 1000000002, then M015838 (2 * 7919, padded to six digits), then the
    // process id. The leading number has a fixed width, so sorting the names as text keeps the
    // order of adding.
    std::snprintf(name, sizeof name, "%010d.M%06dP%d.vantrel", 1000000000 + FMessageCount,
                  FMessageCount * 7919 % 1000000, static_cast<int>(::getpid()));
    ++FMessageCount;
    // Written to tmp/ and moved, as a delivery would, so a running server never sees half of it.
    std::string temporary = MaildirPath() + "/tmp/" + name;
    std::string final = MaildirPath() + "/new/" + name;
    WriteFile(temporary, content, 0600);
    // Date 0 leaves the time of writing. The time is set before the move, so the server finds it
    // in place when the message appears in new/.
    if (date != 0) {
        utimbuf times{date, date};
        ::utime(temporary.c_str(), &times);
    }
    // A normal user already owns the file, so a failure matters for root alone: there a 0600 file
    // left with root would be closed to the mail user.
    if (::chown(temporary.c_str(), FMailUid, FMailGid) != 0 && ::geteuid() == 0) {
        throw std::runtime_error("chown " + temporary + ": " + std::strerror(errno));
    }
    fs::rename(temporary, final);
    return name;
}

std::vector<std::string> DovecotServer::MaildirFiles() const {
    std::vector<std::string> names;
    for (const char* sub : {"new", "cur"}) {
        std::error_code error;
        for (const auto& entry : fs::directory_iterator(MaildirPath() + "/" + sub, error)) {
            // The server appends ":2,<flags>" when it moves a message to cur/.
            std::string name = entry.path().filename().string();
            // "1000000000.M000000P7.vantrel:2,S" is cut back to the name AddMessage returned.
            // Without a colon, find gives npos and substr keeps the whole name.
            names.push_back(name.substr(0, name.find(':')));
        }
    }
    std::sort(names.begin(), names.end());
    return names;
}

std::string DovecotServer::LogText() const {
    return ReadFile(FFolder + "/log") + ReadFile(FFolder + "/stderr");
}

std::vector<std::string> DovecotServer::LoginLines(const std::string& user) const {
    std::vector<std::string> lines;
    std::istringstream log(ReadFile(FFolder + "/log"));
    for (std::string line; std::getline(log, line);) {
        // The closing bracket belongs to the pattern, so asking for "al" does not bring up the
        // logins of "alice".
        if (line.find("Login: user=<" + user + ">") != std::string::npos) {
            lines.push_back(line);
        }
    }
    return lines;
}

// Reads FPort and FTlsPort, so TryStart must have set both before the call. The file is written
// afresh on each attempt, as the ports change.
void DovecotServer::WriteConfig() const {
    const std::string& d = FFolder;
    std::ostringstream conf;
    conf << "base_dir = " << d << "/run\n"
         << "state_dir = " << d << "/state\n"
         << "log_path = " << d << "/log\n"
         << "protocols = pop3\n"
         << "listen = " << FOptions.address << (FOptions.ipv6 ? ", ::1" : "") << "\n"
         << "disable_plaintext_auth = no\n"
         << "auth_failure_delay = 0\n"
         << "first_valid_uid = 1\n"
         << "mail_location = maildir:~/Maildir\n";
    if (FOptions.oauth2IntrospectionUrl.empty()) {
        conf << "auth_mechanisms = plain login apop\n";
    } else {
        // Without post mode, the attributes and the authority every token login gets
        // "[SYS/TEMP]". The authority is copied where the unprivileged auth process reads it.
        WriteFile(d + "/oauth2-ca.crt", ReadFile(FOptions.oauth2CaFile), 0644);
        WriteFile(
            d + "/oauth2.conf",
            "introspection_mode = post\nintrospection_url = " + FOptions.oauth2IntrospectionUrl +
                "\nusername_attribute = username\nactive_attribute = active\n"
                "active_value = true\ntls_ca_cert_file = " +
                d + "/oauth2-ca.crt\n",
            0644);
        conf << "auth_mechanisms = plain login apop xoauth2 oauthbearer\n"
             << "passdb {\n  driver = oauth2\n  mechanisms = xoauth2 oauthbearer\n  args = " << d
             << "/oauth2.conf\n}\n";
    }
    // Dovecot puts the user name in place of %u. For alice the home is mail/alice in the folder,
    // and with ~/Maildir from mail_location that is the path MaildirPath builds; the two must stay
    // in step.
    conf << "passdb {\n  driver = passwd-file\n  args = scheme=PLAIN " << d << "/users\n}\n"
         << "userdb {\n  driver = static\n  args = uid=" << FMailUid << " gid=" << FMailGid
         << " home=" << d << "/mail/%u\n}\n";
    // TryStart tests the same pair before it picks FTlsPort. The conditions must agree, or the
    // pop3s listener would be written with port 0.
    bool tls = !FOptions.tlsCertFile.empty() && !FOptions.tlsKeyFile.empty();
    if (tls) {
        conf << "ssl = yes\n"
             << "ssl_cert = <" << FOptions.tlsCertFile << "\n"
             << "ssl_key = <" << FOptions.tlsKeyFile << "\n";
    } else {
        conf << "ssl = no\n";
    }
    // Naming the listeners replaces the default ports.
    conf << "service pop3-login {\n  inet_listener pop3 {\n    port = " << FPort << "\n  }\n";
    if (tls) {
        conf << "  inet_listener pop3s {\n    port = " << FTlsPort << "\n    ssl = yes\n  }\n";
    }
    // Changing the root directory takes root's rights, so for a normal user the setting is
    // emptied.
    if (::geteuid() != 0) {
        conf << "  chroot =\n";
    }
    conf << "}\n";
    // Without this every failed login costs seconds.
    conf << "service anvil {\n  unix_listener anvil-auth-penalty {\n    mode = 0\n  }\n";
    if (::geteuid() != 0) {
        conf << "  chroot =\n";
    }
    conf << "}\n";
    // Without root the server cannot switch to other accounts, so its internal and login users
    // become the one running the test, by number if the account has no name.
    if (::geteuid() != 0) {
        const passwd* me = ::getpwuid(::geteuid());
        std::string name = me ? me->pw_name : std::to_string(::geteuid());
        conf << "default_internal_user = " << name << "\n"
             << "default_login_user = " << name << "\n";
        if (const group* own = ::getgrgid(::getegid())) {
            conf << "default_internal_group = " << own->gr_name << "\n";
        }
    }
    // Comes last because in Dovecot a later setting replaces an earlier one of the same name,
    // which lets a test override the lines above.
    conf << FOptions.extraConfig << "\n";
    WriteFile(d + "/dovecot.conf", conf.str(), 0644);
}

// Returns false in one case, a port already taken, with failure set so that Start can try again on
// new ports. Other failures throw and so end Start's loop.
bool DovecotServer::TryStart(std::string& failure) {
    FPort = FreeLoopbackPort();
    FTlsPort = 0;
    if (!FOptions.tlsCertFile.empty() && !FOptions.tlsKeyFile.empty()) {
        // FreeLoopbackPort has released the first port by now, so the kernel may hand out the same
        // one again.
        do {
            FTlsPort = FreeLoopbackPort();
        } while (FTlsPort == FPort);
    }
    WriteConfig();

    std::string binary = FindDovecot();
    std::string config = FFolder + "/dovecot.conf";
    std::string output = FFolder + "/stderr";
    // -F keeps Dovecot in the foreground, so the forked pid is the master that waitpid and the
    // group kill need. The array is built before the fork, which leaves the child nothing but
    // plain system calls.
    std::vector<char*> argv{binary.data(), const_cast<char*>("-F"), const_cast<char*>("-c"),
                            config.data(), nullptr};
    int input = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    // Appending keeps the output of earlier attempts, so LogText shows them all after a failed
    // Start.
    int log = ::open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    pid_t parent = ::getpid();
    pid_t pid = ::fork();
    if (pid == 0) {
        // Its own process group, so that Stop ends the master and every child at once; and a
        // test process that dies without stopping the server takes the master along (its
        // children then exit by themselves).
        ::setpgid(0, 0);
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // If the parent died before prctl took effect, no signal will come any more. The parent id
        // then differs from the saved one, and the child leaves instead of running on alone.
        if (::getppid() != parent || input < 0 || log < 0) {
            ::_exit(127);
        }
        ::dup2(input, 0);
        ::dup2(log, 1);
        ::dup2(log, 2);
        ::execve(binary.c_str(), argv.data(), environ);
        ::_exit(127);
    }
    // Saved at once, since the close calls may overwrite errno before the message is made.
    int forkError = errno;
    ::close(input);
    ::close(log);
    if (pid < 0) {
        throw std::runtime_error("cannot start dovecot: " + std::string(std::strerror(forkError)));
    }
    ::setpgid(pid, pid);
    // The group is set on both sides of the fork because either may run first; from here on Stop
    // can signal -FPid.
    FPid = pid;

    auto deadline = std::chrono::steady_clock::now() + kStartLimit;
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        // Looking for an exit first spares waiting out the deadline. The child is reaped by this
        // call, so FPid is cleared, or Stop could signal an id that the system has given to
        // another process.
        if (::waitpid(FPid, &status, WNOHANG) == FPid) {
            FPid = -1;
            if (WIFEXITED(status) && WEXITSTATUS(status) == kExitPortInUse) {
                failure = "port in use";
                return false;
            }
            throw std::runtime_error("dovecot exited during start-up:\n" + LogText());
        }
        if (GreetingArrives(FOptions.address, FPort)) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Resets FPid as well, so after the throw Running() is false and Start can be called again.
    Stop();
    throw std::runtime_error("dovecot sent no greeting:\n" + LogText());
}

void DovecotServer::Start() {
    if (Running()) {
        return;
    }
    std::string failure;
    for (int attempt = 0; attempt < 20; ++attempt) {
        if (TryStart(failure)) {
            return;
        }
    }
    throw std::runtime_error("dovecot could not be started: " + failure + "\n" + LogText());
}

void DovecotServer::Stop() {
    if (FPid <= 0) {
        return;
    }
    // SIGTERM costs about a second; the group kill ends master and children at once.
    ::kill(-FPid, SIGKILL);
    ::kill(FPid, SIGKILL);
    int status = 0;
    // Goes on when a signal interrupts the wait, so the master is not left as a zombie.
    while (::waitpid(FPid, &status, 0) < 0 && errno == EINTR) {
    }
    // The children hold the listeners too: the port is free only when they are gone.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    // The server's children are not this process's own, so waitpid cannot collect them and /proc
    // is polled instead. FPid still names their group here, which is why it is cleared afterwards.
    while (ProcessGroupAlive(FPid) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    FPid = -1;
}

} // namespace testsupport
