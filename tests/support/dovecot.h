#pragma once

// A real POP3 server for the tests: Dovecot run in the foreground from a temporary folder,
// listening on 127.0.0.1 at a free port, with one passwd-file user and a Maildir that the test
// fills. Works as root (the mail belongs to an unprivileged user) and as a normal user.
//
//     testsupport::DovecotServer server;           // user "alice", password "secret"
//     server.AddMessage(testsupport::MakeMessage("Hello", date));
//     server.Start();                              // returns once the greeting arrived
//     pop3.SetServer(server.Host()); pop3.SetPort(server.Port());
//     ...
//     EXPECT_EQ(server.MaildirFiles().size(), 0u); // after DELE and QUIT
//
// The server is stopped (by its process group id) and the folder removed by Stop() or the
// destructor. It also ends when the thread that started it ends (a test process that dies
// leaves no server behind), so start it from a thread that outlives it, such as the main one.

#include <cstdint>
#include <ctime>
#include <string>
#include <sys/types.h>
#include <vector>

namespace testsupport {

class DovecotServer {
public:
    struct Options {
        std::string user = "alice";
        std::string password = "secret";
        // Both set: an implicit-TLS listener (pop3s) on a second free port, and STLS on the
        // plain one. PEM files given by the test.
        std::string tlsCertFile;
        std::string tlsKeyFile;
        // Set: XOAUTH2 and OAUTHBEARER are offered, and an oauth2 password database checks
        // their tokens at this introspection URL (Basic credentials in it, POST), trusting
        // the authority in oauth2CaFile.
        std::string oauth2IntrospectionUrl;
        std::string oauth2CaFile;
        // Extra lines appended to the configuration as they are.
        std::string extraConfig;
        // The loopback address to listen on. Any but 127.0.0.1 makes a client on this machine
        // (which connects from 127.0.0.1) look remote, as on a network.
        std::string address = "127.0.0.1";
        // Also listen on ::1, at the same ports.
        bool ipv6 = false;
    };

    DovecotServer();
    explicit DovecotServer(Options options);
    ~DovecotServer();
    DovecotServer(const DovecotServer&) = delete;
    DovecotServer& operator=(const DovecotServer&) = delete;

    // Puts one message into the Maildir (new/), its file time set to date; returns its name.
    // Messages are listed by the server in the order they were added. Works before and after
    // Start (a running server sees the message at its next login).
    std::string AddMessage(const std::string& content, std::time_t date = 0);

    // Starts the server and waits for its greeting; throws std::runtime_error (with the
    // server's log) when it does not come up.
    void Start();
    // Kills the server; the folder stays until destruction. Safe to call twice.
    void Stop();
    bool Running() const { return FPid > 0; }

    std::string Host() const { return FOptions.address; }
    std::uint16_t Port() const { return FPort; }
    // The implicit-TLS port, 0 without TLS files.
    std::uint16_t TlsPort() const { return FTlsPort; }
    const std::string& User() const { return FOptions.user; }
    const std::string& Password() const { return FOptions.password; }
    const std::string& Folder() const { return FFolder; }
    pid_t Pid() const { return FPid; }

    // Names (as AddMessage returned them) of the messages still in the Maildir, sorted.
    std::vector<std::string> MaildirFiles() const;
    // The server's log, for failure messages.
    std::string LogText() const;
    // The log's lines of the logins of user, in order; each tells how the client came in
    // (", TLS," for a session over TLS).
    std::vector<std::string> LoginLines(const std::string& user) const;

private:
    std::string MaildirPath() const;
    void WriteConfig() const;
    bool TryStart(std::string& failure);

    Options FOptions;
    std::string FFolder;
    uid_t FMailUid = 0;
    gid_t FMailGid = 0;
    pid_t FPid = -1;
    std::uint16_t FPort = 0;
    std::uint16_t FTlsPort = 0;
    int FMessageCount = 0;
};

// A small RFC 822 message with the given subject and Date (written in UTC), LF line ends.
std::string MakeMessage(const std::string& subject, std::time_t date,
                        const std::string& body = "Hello.\n");

// True while a process of the group runs (zombies, which hold no sockets, do not count).
bool ProcessGroupAlive(pid_t group);

// A free TCP port on 127.0.0.1 at the moment of the call.
std::uint16_t FreeLoopbackPort();

} // namespace testsupport
