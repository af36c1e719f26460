/*
 * Plays a user at the main window: types, chooses and clicks, then compares the caption, the
 * fields, the recorded message boxes and the command lines that a scripted POP3 server or a real
 * Dovecot received. A server's script is complete before Start, and Start comes before ConnectTo,
 * which returns after the login and its scan are over; what has to happen in between is registered
 * beforehand with When or Soon. The profile tests in the second half write a file, open the window
 * on it, save, and open a new window to prove what the file carries over.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QAccessible>
#include <QApplication>
#include <QComboBox>
#include <QElapsedTimer>
#include <QLabel>
#include <QListView>
#include <QProgressBar>
#include <QTimer>
#include <filesystem>
#include <functional>
#include <sys/wait.h>
#include <unistd.h>

#include "Common/clEncoder.h"
#include "Common/clMCUtils.h"
#include "platform/IniFile.h"
#include "platform/Paths.h"
#include "platform/Sockets.h"
#include "support/dovecot.h"
#include "support/loopback_peer.h"
#include "support/scripted_server.h"
#include "support/test_certificates.h"
#include "support/window_fixture.h"

using testing::ElementsAre;
using testing::IsEmpty;
using testsupport::HasReceived;
using testsupport::ScriptedServer;
using testsupport::Soon;
using testsupport::When;
using testsupport::WindowTest;

namespace {

// The whole box text expected for a refused command; the running-pass test expects it once each
// for Connect, Disconnect and close.
const std::string InProgress = "Operation is in progress, press Stop to interrupt.";

// A session that logs in with USER and PASS and finds an empty mailbox.
ScriptedServer& EmptyMailboxLogin(ScriptedServer& server, const std::string& user,
                                  const std::string& password) {
    // Appends to the caller's script and returns that same server, so the caller can chain QUIT or
    // Disconnect for what follows the login. With 0 messages in the reply to STAT there is no LIST
    // or TOP to script. An empty user still expects the line "USER " with its blank.
    return testsupport::Capabilities(server.Send("+OK ready\r\n"))
        .Expect("USER " + user)
        .Send("+OK\r\n")
        .Expect("PASS " + password)
        .Send("+OK logged in\r\n")
        .Expect("STAT")
        .Send("+OK 0 0\r\n");
}

} // namespace

// Adds nothing to the fixture; it gives the window tests a suite name apart from Profile. The form
// and boxes they use come from WindowTest.
class MainWindow : public WindowTest {};

// Pins the layout partly by fixed pixels, partly by relations between controls. A row added or
// moved therefore needs changes in several places: the window height, the steps of 26 between
// rows, the order of the labels and the focus chain.
TEST_F(MainWindow, HasTheControlsOfItsDescription) {
    TMainForm& window = OpenForm();
    EXPECT_EQ(window.size(), QSize(475, 342)) << "two rows taller: Security and Port, Sign-in";
    EXPECT_EQ(window.minimumSize(), window.maximumSize()) << "fixed size";
    EXPECT_EQ(Caption(), "Vantrel");
    // Listed from top to bottom, because the loop below compares each y with the one before.
    // Label8 is left out: it stands to the right of the Security drop-down, so the x of 14 cannot
    // hold for it.
    std::vector<std::pair<QLabel*, const char*>> labels = {
        {window.Label1, "Host"},          {window.Label2, "User"},
        {window.Label3, "Password"},      {window.Label7, "Security"},
        {window.Label9, "Sign-in"},       {window.Label6, "Msg Count"},
        {window.Label4, "Days to leave"}, {window.Label5, "Msgs to leave"}};
    // Starts below 0, so that a first label at y 0 would still count as lower than the one before.
    int lastY = -1;
    for (auto [label, text] : labels) {
        EXPECT_EQ(label->text().toStdString(), text);
        EXPECT_EQ(label->x(), 14);
        EXPECT_GT(label->y(), lastY) << text << " stands below the one before";
        lastY = label->y();
    }
    // The port box is not in this column: it is aligned by its right edge, checked further down.
    for (QWidget* input : std::initializer_list<QWidget*>{
             window.edtHost, window.edtUser, window.edtPassword, window.cbSecurity, window.cbSignIn,
             window.edtMsgCount, window.cbDays, window.lbMessages}) {
        EXPECT_EQ(input->x(), 86);
    }
    // The new row below Password: the drop-down at the left, the port box at the right edge of
    // the text boxes; everything below moved down by exactly that row.
    EXPECT_EQ(window.cbSecurity->y(), window.edtPassword->y() + 26);
    EXPECT_EQ(window.edtPort->y(), window.cbSecurity->y());
    // QRect::right() is x + width - 1. A host box at 86 with a width of 378 ends at 463, so a port
    // box of 71 with the same right edge starts at 393.
    EXPECT_EQ(window.edtPort->geometry().right(), window.edtHost->geometry().right());
    EXPECT_EQ(window.edtPort->width(), 71);
    EXPECT_LE(window.cbSecurity->geometry().right(), window.Label8->x());
    EXPECT_EQ(window.cbSignIn->y(), window.cbSecurity->y() + 26);
    EXPECT_EQ(window.edtMsgCount->y(), window.cbSignIn->y() + 26);
    EXPECT_EQ(window.Label8->text(), "Port");
    // Each label stands beside the control it names.
    std::vector<std::pair<QLabel*, QWidget*>> rows = {
        {window.Label1, window.edtHost},     {window.Label2, window.edtUser},
        {window.Label3, window.edtPassword}, {window.Label6, window.edtMsgCount},
        {window.Label4, window.cbDays},      {window.Label5, window.lbMessages},
        {window.Label7, window.cbSecurity},  {window.Label8, window.edtPort},
        {window.Label9, window.cbSignIn}};
    for (auto [label, control] : rows) {
        EXPECT_LE(label->geometry().right(), control->x()) << label->text().toStdString();
        EXPECT_GE(label->y(), control->y()) << label->text().toStdString();
        // The label's top must lie within the first 24 pixels of its control, or within its height
        // if that is less. The message list is 97 high; without the cap a label beside its last
        // line would pass.
        EXPECT_LT(label->y(), control->y() + std::min(control->height(), 24))
            << label->text().toStdString();
    }
    for (QWidget* wide :
         {static_cast<QWidget*>(window.edtHost), static_cast<QWidget*>(window.edtUser),
          static_cast<QWidget*>(window.edtPassword)}) {
        EXPECT_EQ(wide->width(), 378);
    }
    EXPECT_EQ(window.edtMsgCount->width(), 71);
    EXPECT_EQ(window.cbDays->width(), 71);
    EXPECT_FALSE(window.windowFlags() &
                 (Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint))
        << "a dialog border: no minimise or maximise box";
    EXPECT_EQ(window.lbMessages->size(), QSize(379, 97));
    EXPECT_EQ(window.edtPassword->echoMode(), QLineEdit::Password);
    EXPECT_FALSE(window.edtMsgCount->isEnabled());
    EXPECT_EQ(window.edtMsgCount->text(), "0");
    EXPECT_FALSE(window.cbDays->isEditable());
    // Reads the drop-down back in full, so an extra, missing or reordered item fails the one
    // comparison that follows.
    QStringList items;
    for (int i = 0; i < window.cbDays->count(); ++i) {
        items << window.cbDays->itemText(i);
    }
    EXPECT_EQ(items, QStringList({"0", "1", "2", "3", "4", "5"}));
    EXPECT_FALSE(window.cbSecurity->isEditable());
    // The same list serves three drop-downs; without emptying it the days would stand in front of
    // the security items.
    items.clear();
    for (int i = 0; i < window.cbSecurity->count(); ++i) {
        items << window.cbSecurity->itemText(i);
    }
    EXPECT_EQ(items, QStringList({"TLS", "STARTTLS", "None (not encrypted)"}));
    EXPECT_FALSE(window.cbSignIn->isEditable());
    items.clear();
    for (int i = 0; i < window.cbSignIn->count(); ++i) {
        items << window.cbSignIn->itemText(i);
    }
    EXPECT_EQ(items, QStringList({"Password", "OAuth 2.0 (browser)"}));
    EXPECT_EQ(window.cbSignIn->currentText(), "Password");
    EXPECT_TRUE(window.edtPassword->isEnabled());
    // Tab goes through the new row between Password and the days.
    EXPECT_EQ(window.edtPassword->nextInFocusChain(), window.cbSecurity);
    EXPECT_EQ(window.cbSecurity->nextInFocusChain(), window.edtPort);
    EXPECT_EQ(window.edtPort->nextInFocusChain(), window.cbSignIn);
    EXPECT_EQ(window.cbSignIn->nextInFocusChain(), window.cbDays);
    std::vector<std::pair<QPushButton*, const char*>> buttons = {
        {window.btnConnect, "Connect"},
        {window.btnDisconnect, "Disconnect"},
        {window.btnSaveProfile, "Save Profile"},
        {window.btnClean, "Clean Account"},
        {window.btnStop, "Stop"}};
    int lastX = -1;
    for (auto [button, text] : buttons) {
        EXPECT_EQ(button->text().toStdString(), text);
        EXPECT_GT(button->x(), lastX);
        EXPECT_LE(button->geometry().bottom(), window.ProgressBar->y());
        lastX = button->x();
    }
    EXPECT_EQ(window.btnClean->width(), 122);
    // The bar's top of 325 plus its height of 17 gives 342, the window's height, and its width is
    // the window's 475. A change to the window size has to be repeated here.
    EXPECT_EQ(window.ProgressBar->geometry(), QRect(0, 325, 475, 17)) << "along the bottom edge";
    // The component still has port 110 and no SSL at this point, although a window without a
    // profile shows TLS and 995 in its boxes: opening the window does not hand the choice on to
    // clPOP3.
    EXPECT_EQ(window.clPOP3.Port(), 110);
    EXPECT_EQ(window.clPOP3.TimeOut(), 60);
    EXPECT_FALSE(window.clPOP3.UseSSL());
    EXPECT_EQ(window.clPOP3.MessageParser(), &window.clMessageParser);
    EXPECT_FALSE(window.windowIcon().pixmap(32, 32).isNull()) << "the program's own icon";

    // Anyone can look at the layout: build/screenshots/main-window.png.
    std::filesystem::path folder =
        std::filesystem::path(plat::ExecutableFileName()).parent_path().parent_path() /
        "screenshots";
    // The two parent_path calls climb from the executable to the parent of its folder, so a
    // program at build/tests/x writes to build/screenshots. The call accepts a folder left by an
    // earlier run. The local name hides the fixture's own folder in the rest of this test.
    std::filesystem::create_directories(folder);
    EXPECT_TRUE(window.grab().save(QString::fromStdString((folder / "main-window.png").string())));
}

// One window goes through all the steps, and each starts from what the last one left. A port equal
// to the default of the current security moves with the next choice, any other stays: 2995
// survives the change to STARTTLS, while 110 typed under STARTTLS becomes 995 with TLS.
TEST_F(MainWindow, ThePortFollowsTheSecurityUntilTheUserTypesOne) {
    OpenForm();
    struct Step {
        const char* choose; // a security item, or nullptr to type
        const char* type;
        const char* port; // what the box shows afterwards
    };
    // The order of the rows matters, since a row's port depends on the rows above it. Typing
    // replaces the old text and is judged character by character: in 65536 the last 6 would pass
    // the upper limit and is refused, which leaves 6553, and x9y9 loses its letters.
    const Step steps[] = {
        {"STARTTLS", nullptr, "110"},
        {"TLS", nullptr, "995"},
        {"None (not encrypted)", nullptr, "110"},
        {"TLS", nullptr, "995"},
        {nullptr, "2995", "2995"},
        {"STARTTLS", nullptr, "2995"}, // typed: it stays
        {nullptr, "110", "110"},
        {"TLS", nullptr, "995"}, // STARTTLS's default again: it follows
        // Digits only, 1 to 65535.
        {nullptr, "0", ""},
        {nullptr, "x9y9", "99"},
        {nullptr, "65536", "6553"},
        {nullptr, "65535", "65535"},
    };
    for (const Step& step : steps) {
        if (step.choose) {
            form->cbSecurity->setCurrentText(step.choose);
            // On a drop-down that cannot be edited, setCurrentText ignores a text that is not in
            // the list. The assert stops a misspelt choice from testing the previous one again.
            ASSERT_EQ(form->cbSecurity->currentText().toStdString(), step.choose);
        } else {
            Type(form->edtPort, step.type);
        }
        EXPECT_EQ(form->edtPort->text().toStdString(), step.port)
            << (step.choose ? step.choose : step.type);
    }
}

// One server takes all three logins; only the choice and the port change, and STARTTLS shares its
// port with plain text. Each round empties the recorded boxes first and disconnects last, so
// nothing from one round can satisfy the checks of the next.
TEST_F(MainWindow, ConnectsAndScansWithEachSecurityChoice) {
    const auto& certificates = testsupport::TestCertificates::Get();
    testsupport::DovecotServer::Options options;
    options.tlsCertFile = certificates.Good.CertFile;
    options.tlsKeyFile = certificates.Good.KeyFile;
    testsupport::DovecotServer server(options);
    server.AddMessage(testsupport::MakeMessage("Kept", ::time(nullptr)));
    server.Start();
    const std::pair<const char*, int> choices[] = {
        {"TLS", server.TlsPort()},
        {"STARTTLS", server.Port()},
        {"None (not encrypted)", server.Port()},
    };
    OpenForm();
    // The message is dated now, so with two days to leave it is recent enough for the list, which
    // each round expects to hold one line.
    form->cbDays->setCurrentIndex(2);
    for (const auto& [choice, port] : choices) {
        SCOPED_TRACE(choice);
        boxes.boxes.clear();
        // The certificate names "localhost": the host as typed is what is checked.
        ConnectTo("localhost", port, server.User(), server.Password(), choice);
        EXPECT_EQ(Caption(), "Vantrel (Connected)");
        EXPECT_EQ(form->edtMsgCount->text(), "1");
        // An assert, because the next line reads the first entry and an empty list has none.
        ASSERT_EQ(ListLines().size(), 1u);
        EXPECT_TRUE(ListLines()[0].starts_with("Kept; "));
        EXPECT_THAT(boxes.Texts(), ElementsAre("Completed.")) << server.LogText();
        Click(form->btnDisconnect);
    }
    // The server's record of the three logins: over TLS twice, then in plain text.
    std::vector<std::string> logins = server.LoginLines("alice");
    ASSERT_EQ(logins.size(), 3u) << server.LogText();
    // Caption, count and box are the same for all three choices, so the server's log is what tells
    // an encrypted login from a plain one. The lines come in the order of the choices above.
    EXPECT_THAT(logins[0], testing::HasSubstr(", TLS,"));
    EXPECT_THAT(logins[1], testing::HasSubstr(", TLS,"));
    EXPECT_THAT(logins[2], testing::Not(testing::HasSubstr(", TLS,")));
}

// The greeting carries no stamp in angle brackets and the user is empty, so the login goes by
// USER, with nothing after the blank, and PASS.
TEST_F(MainWindow, AnEmptyUserNameLogsInWithUserAndPass) {
    ScriptedServer server;
    EmptyMailboxLogin(server, "", "secret").Expect("QUIT").Send("+OK bye\r\n");
    server.Start();
    OpenForm();
    ConnectTo(server.Host(), server.Port(), "", "secret");
    EXPECT_EQ(Caption(), "Vantrel (Connected)");
    EXPECT_EQ(form->edtMsgCount->text(), "0");
    EXPECT_THAT(boxes.Texts(), ElementsAre("Completed."));
    Click(form->btnDisconnect);
    EXPECT_EQ(Caption(), "Vantrel");
    // Waits until the script has been played to its end, QUIT included. Read earlier, the list of
    // problems could be empty simply because the last exchange was still to come.
    EXPECT_TRUE(server.WaitFinished());
    EXPECT_THAT(server.Problems(), IsEmpty());
}

// The stamp in the greeting makes APOP possible: the client sends the user and the MD5 digest of
// the stamp directly followed by the password, so the password itself is not on the line. The
// expected digest matches only when the typed umlaut in the password was hashed as its two UTF-8
// bytes.
TEST_F(MainWindow, AUserNameLogsInWithApopAndTypedTextArrivesAsUtf8) {
    const std::string stamp = "<1896.697170952@dbc.mtview.ca.us>";
    // A hex escape in C++ takes in every hex digit that follows it. These two literals work
    // because r and s are not hex digits; another name may need the literal split after the
    // escape.
    const std::string user = "j\xc3\xbcrgen";   // "jürgen" typed
    const std::string password = "p\xc3\xa4ss"; // "päss"
    ScriptedServer server;
    testsupport::Capabilities(server.Send("+OK POP3 server ready " + stamp + "\r\n"))
        .Expect("APOP " + user + " " + MD5HexDigest(stamp + password))
        .Send("+OK maildrop has 0 messages\r\n")
        .Expect("STAT")
        .Send("+OK 0 0\r\n");
    server.Start();
    OpenForm();
    ConnectTo(server.Host(), server.Port(), user, password);
    // The component must hold the same UTF-8 bytes that went out in the APOP line.
    EXPECT_EQ(form->clPOP3.UserName(), user);
    EXPECT_EQ(Caption(), "Vantrel (Connected)");
    EXPECT_THAT(boxes.Texts(), ElementsAre("Completed."));
    EXPECT_THAT(server.Problems(), IsEmpty());
}

// Unlike the scripted test above, this one pins no command lines: login, count and scan have to
// work with the dialogue Dovecot itself speaks. Its log is printed when the boxes differ.
TEST_F(MainWindow, LogsInWithApopAtTheRealServer) {
    testsupport::DovecotServer server;
    server.AddMessage(testsupport::MakeMessage("One", ::time(nullptr)));
    server.Start();
    OpenForm();
    ConnectTo(server.Host(), server.Port(), server.User(), server.Password());
    EXPECT_EQ(Caption(), "Vantrel (Connected)");
    EXPECT_EQ(form->edtMsgCount->text(), "1");
    EXPECT_THAT(boxes.Texts(), ElementsAre("Completed.")) << server.LogText();
}

// The script holds two sessions, with Disconnect marking the end of the first, so the second
// greeting waits for a new connection. QUIT has to stand before the second CAPA in the received
// lines: the old session is closed before the new login starts.
TEST_F(MainWindow, ConnectWhileConnectedEndsTheOldSessionFirst) {
    ScriptedServer server;
    EmptyMailboxLogin(server, "", "a").Expect("QUIT").Send("+OK bye\r\n").Disconnect();
    EmptyMailboxLogin(server, "", "a");
    server.Start();
    OpenForm();
    ConnectTo(server.Host(), server.Port(), "", "a");
    // The fields still hold the values ConnectTo typed, so this click repeats the same login.
    Click(form->btnConnect);
    EXPECT_EQ(server.Connections(), 2);
    EXPECT_THAT(server.Received(), ElementsAre("CAPA", "USER ", "PASS a", "STAT", "QUIT", "CAPA",
                                               "USER ", "PASS a", "STAT"));
    EXPECT_THAT(boxes.Texts(), ElementsAre("Completed.", "Completed."));
    EXPECT_THAT(server.Problems(), IsEmpty());
}

// Four user actions land in the 400 ms before the reply to TOP 2 0. Connect, Disconnect and
// closing the window are refused with one box each, and Stop ends the scan, which makes three
// refusals and one "Stopped.". Messages are asked for from the highest number down.
TEST_F(MainWindow, CommandsDuringARunningPassAreRefusedAndStopEndsIt) {
    ScriptedServer server;
    testsupport::Capabilities(server.Send("+OK ready\r\n"))
        .Expect("USER ")
        .Send("+OK\r\n")
        .Expect("PASS x")
        .Send("+OK\r\n")
        .Expect("STAT")
        .Send("+OK 2 200\r\n")
        .Expect("LIST")
        .Send("+OK\r\n1 100\r\n2 100\r\n.\r\n")
        .Expect("CAPA")
        .Send("-ERR unknown command\r\n")
        .Expect("TOP 2 0")
        .Pause(std::chrono::milliseconds(400))
        .Send("+OK\r\nSubject: Two\r\n\r\n.\r\n")
        .Expect("TOP 1 0") // asked for before the stop: read and dropped
        .Send("+OK\r\nSubject: One\r\n\r\n.\r\n");
    server.Start();
    OpenForm();
    // Clicks landing while the scan waits for the reply of TOP.
    When(HasReceived(server, "TOP 2 0"), [&] {
        // Stop has to come last: the other three are refused because the pass is still running
        // when they arrive.
        Click(form->btnConnect);
        Click(form->btnDisconnect);
        form->close();
        Click(form->btnStop);
    });
    // Returns once the pass is over, so the handler above must be registered first; it runs while
    // the scan waits inside this call.
    ConnectTo(server.Host(), server.Port(), "", "x");
    EXPECT_THAT(boxes.Texts(), ElementsAre(InProgress, InProgress, InProgress, "Stopped."));
    EXPECT_TRUE(form->isVisible());
    EXPECT_EQ(Caption(), "Vantrel (Connected)");
    // Stop ends the scan and keeps the session. That is why the reply to TOP 1 0, already asked
    // for, must still be read: left on the connection, it would be taken for the answer to the
    // next command.
    EXPECT_TRUE(form->clPOP3.Active());
    EXPECT_EQ(form->edtMsgCount->text(), "2");
    EXPECT_THAT(server.Received(), ElementsAre("CAPA", "USER ", "PASS x", "STAT", "LIST", "CAPA",
                                               "TOP 2 0", "TOP 1 0"));
    EXPECT_FALSE(form->Busy());
}

// Covers a login the server refuses and hosts that are blank. In each case one error box appears,
// the caption loses its "(Connected)" and the count stays 0.
TEST_F(MainWindow, AFailedConnectShowsTheErrorClearsTheCaptionAndScansNothing) {
    ScriptedServer server;
    // The refused login ends the session with QUIT at once.
    testsupport::Capabilities(server.Send("+OK ready\r\n"))
        .Expect("USER ")
        .Send("-ERR no such user\r\n")
        .Expect("QUIT")
        .Send("+OK bye\r\n");
    server.Start();
    struct Case {
        std::string host;
        std::string error;
    };
    // The script holds a single session, used up by the first case. The two blank hosts must fail
    // before any connection is made, which the received lines at the end confirm: they show one
    // login attempt.
    const Case cases[] = {
        {server.Host(), "Your user name or password was rejected."},
        {"", "Enter the mail server's host name."},
        {"  ", "Enter the mail server's host name."},
    };
    OpenForm();
    for (const auto& c : cases) {
        boxes.boxes.clear();
        // Puts a stale caption in place, so the check below proves that a failed connect resets it
        // and does not merely find the title the window started with.
        form->setWindowTitle("Vantrel (Connected)");
        ConnectTo(c.host, server.Port(), "", "");
        EXPECT_EQ(Caption(), "Vantrel") << c.host;
        EXPECT_FALSE(form->clPOP3.Active());
        ASSERT_EQ(boxes.boxes.size(), 1u) << c.host;
        EXPECT_EQ(boxes.boxes[0].kind, ui::BoxKind::Error);
        EXPECT_EQ(boxes.boxes[0].text, c.error);
        EXPECT_EQ(form->edtMsgCount->text(), "0");
    }
    EXPECT_TRUE(server.WaitFinished());
    EXPECT_THAT(server.Received(), ElementsAre("CAPA", "USER ", "QUIT")) << "no PASS, no STAT";
}

// The reply to PASS begins with -ERR just as a refused user does in the test above, but its
// [LOGIN-DELAY] code must lead to another text: the server's own words and the advice to wait, not
// the claim that the name or password was rejected. The session still ends with QUIT.
TEST_F(MainWindow, ALoginTooSoonAfterTheLastSaysSoAndEndsTheSession) {
    ScriptedServer server;
    testsupport::Capabilities(server.Send("+OK ready\r\n"))
        .Expect("USER ")
        .Send("+OK\r\n")
        .Expect("PASS x")
        .Send("-ERR [LOGIN-DELAY] Minimum time between mail checks violation\r\n")
        .Expect("QUIT")
        .Send("+OK bye\r\n");
    server.Start();
    OpenForm();
    form->setWindowTitle("Vantrel (Connected)");
    ConnectTo(server.Host(), server.Port(), "", "x");
    ASSERT_EQ(boxes.boxes.size(), 1u);
    EXPECT_EQ(boxes.boxes[0].kind, ui::BoxKind::Error);
    EXPECT_EQ(boxes.boxes[0].text,
              "The mail server takes no new login yet; it said \"-ERR [LOGIN-DELAY] Minimum time "
              "between mail checks violation\". This does not mean that the password is wrong: "
              "wait a few minutes, then connect again.");
    EXPECT_EQ(Caption(), "Vantrel");
    EXPECT_TRUE(server.WaitFinished());
    EXPECT_THAT(server.Received(), ElementsAre("CAPA", "USER ", "PASS x", "QUIT"));
}

TEST_F(MainWindow, ConnectionErrorsNameTheServerAndWhatToCheck) {
    const testsupport::RefusingPort refusing;
    ScriptedServer plain; // a plain POP3 server: it greets, then waits
    plain.Send("+OK ready\r\n").WaitForClose();
    plain.Start();
    // The ports are known only at run time, so the expected texts have to be put together from
    // them.
    const std::string refused = std::to_string(refusing.Port());
    const std::string plainPort = std::to_string(plain.Port());
    struct Case {
        std::string host;
        int port;
        const char* security;
        std::string box;
    } cases[] = {
        {"127.0.0.1", refusing.Port(), "None (not encrypted)",
         "The mail server 127.0.0.1:" + refused +
             " refused the connection. Check the host name and the port (Connection refused)."},
        {"[::1]", refusing.Port(), "STARTTLS",
         "The mail server [::1]:" + refused +
             " refused the connection. Check the host name and the port (Connection refused)."},
        {" 127.0.0.1 ", plain.Port(), "TLS",
         "The mail server 127.0.0.1:" + plainPort +
             " did not answer with TLS. Is the Security setting right for this port?"},
        {"nowhere.example.test", 995, "TLS",
         "The mail server nowhere.example.test:995 could not be found. Check the host name and "
         "the network connection (" +
             WinSockErrorText(plat::WSAHOST_NOT_FOUND) + ")."},
    };
    // Makes the unknown name fail at once and without a network. The numeric hosts still reach
    // their ports, so they do not depend on this resolver.
    plat::SetNameResolverForTesting([](const std::string&, std::vector<plat::SocketAddress>&) {
        return plat::WSAHOST_NOT_FOUND;
    });
    OpenForm();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host);
        boxes.boxes.clear();
        ConnectTo(c.host, c.port, "", "", c.security);
        ASSERT_EQ(boxes.boxes.size(), 1u);
        EXPECT_EQ(boxes.boxes[0].kind, ui::BoxKind::Error);
        EXPECT_EQ(boxes.boxes[0].text, c.box);
        EXPECT_EQ(Caption(), "Vantrel");
    }
    // The replacement is not tied to the window or the fixture, so it is taken out here, before
    // other tests look up names.
    plat::SetNameResolverForTesting({});
}

TEST_F(MainWindow, APasswordInPlainTextToAnotherMachineIsConfirmedOnceForThatHost) {
    plat::SetNameResolverForTesting([](const std::string&, std::vector<plat::SocketAddress>& out) {
        out = {*plat::SocketAddress::Parse("127.0.0.1")};
        return 0;
    });
    ScriptedServer server;
    EmptyMailboxLogin(server, "", "a").Expect("QUIT").Send("+OK bye\r\n").Disconnect();
    EmptyMailboxLogin(server, "", "a");
    server.Start();
    const std::string question =
        "The password will be sent without encryption to pop.example.test, where anyone on the "
        "networks between can read it, and the mail too. Connect without encryption?";
    OpenForm();
    // No changes nothing; Yes connects, and is kept once the profile is saved.
    boxes.Answer(ui::BoxAnswer::No);
    // Answers are used in the order they are queued: No goes to ConnectTo, Yes to the click on
    // Connect after it.
    boxes.Answer(ui::BoxAnswer::Yes);
    ConnectTo("pop.example.test", server.Port(), "", "a");
    // No connection at all, so the question comes before the server is contacted and not just
    // before the password.
    EXPECT_EQ(server.Connections(), 0);
    EXPECT_EQ(Caption(), "Vantrel");
    Click(form->btnConnect);
    EXPECT_EQ(Caption(), "Vantrel (Connected)");
    // The question answered with No, the same question answered with Yes, then the end of the
    // scan. The assert covers the three indexes used below.
    ASSERT_EQ(boxes.boxes.size(), 3u);
    for (int i : {0, 1}) {
        EXPECT_EQ(boxes.boxes[i].kind, ui::BoxKind::Confirmation);
        EXPECT_EQ(boxes.boxes[i].text, question);
        EXPECT_TRUE(boxes.boxes[i].noByDefault) << "Enter keeps the password at home";
    }
    EXPECT_EQ(boxes.boxes[2].text, "Completed.");
    EXPECT_FALSE(std::filesystem::exists(ProfileName())) << "a profile never saved stays unmade";
    Click(form->btnSaveProfile);
    // The accepted host is kept under a key of its own, and this entry is what spares the next
    // window the question.
    EXPECT_EQ(plat::IniFile(ProfileName()).ReadString("connection", "unencrypted", ""),
              "pop.example.test");

    // The next window asks no more, for the name in any case; another host would be asked.
    boxes.boxes.clear();
    // Destroying the window ends the first session with the QUIT the script expects. The window
    // opened next knows of the consent only through the saved file.
    form.reset();
    OpenForm();
    ConnectTo("POP.example.TEST", server.Port(), "", "a");
    EXPECT_THAT(boxes.Texts(), ElementsAre("Completed."));
    EXPECT_EQ(server.Connections(), 2);
    EXPECT_TRUE(form->clPOP3.Active());
    // No answer is queued for this question, and it counts as declined. It is asked before the old
    // session is ended; in the other order, declining would cost the user the connection they had.
    ConnectTo("other.example.test", server.Port(), "", "a");
    EXPECT_EQ(boxes.boxes.back().kind, ui::BoxKind::Confirmation);
    EXPECT_TRUE(form->clPOP3.Active()) << "declined: the session in hand stays";
    EXPECT_THAT(server.Problems(), IsEmpty());
    plat::SetNameResolverForTesting({});
}

// What a screen reader hears, through Qt's accessibility interface.
std::string AccessibleText(QObject* object, QAccessible::Text kind = QAccessible::Name) {
    // An object without an accessibility interface gives "(none)", so the comparison fails with a
    // readable text instead of following a null pointer.
    QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(object);
    return accessible ? accessible->text(kind).toStdString() : "(none)";
}

// Checks the names at rest first, then the values in the middle of a scan, when a screen reader
// must still get answers from a busy window.
TEST_F(MainWindow, EveryControlHasAnAccessibleNameAndIsReadDuringAPass) {
    TMainForm& window = OpenForm();
    const std::pair<QWidget*, const char*> named[] = {
        {window.edtHost, "Host"},
        {window.edtUser, "User"},
        {window.edtPassword, "Password"},
        {window.cbSecurity, "Security"},
        {window.edtPort, "Port"},
        {window.cbSignIn, "Sign-in"},
        {window.edtMsgCount, "Msg Count"},
        {window.cbDays, "Days to leave"},
        {window.lbMessages, "Msgs to leave"},
        {window.btnConnect, "Connect"},
        {window.btnClean, "Clean Account"},
        {window.btnStop, "Stop"},
        {window.ProgressBar, "Progress"},
    };
    for (auto [control, name] : named) {
        SCOPED_TRACE(name);
        QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(control);
        ASSERT_NE(accessible, nullptr);
        // A drop-down speaks its current choice as its name, so for it the comparison is with its
        // own value; the label text is checked through the relation below.
        if (qobject_cast<QComboBox*>(control)) {
            // On this platform a drop-down's name is its choice; its label comes by relation.
            EXPECT_EQ(AccessibleText(control), AccessibleText(control, QAccessible::Value));
        } else {
            EXPECT_EQ(AccessibleText(control), name);
        }
        // Buttons and the bar carry no label; the list's reader takes its name alone.
        if (qobject_cast<QPushButton*>(control) || control == window.ProgressBar ||
            control == window.lbMessages) {
            continue;
        }
        // The relation leads from the control to the label that names it. Exactly one is expected,
        // so a control tied to no label or to two fails here.
        auto labels = accessible->relations(QAccessible::Label);
        ASSERT_EQ(labels.size(), 1);
        EXPECT_EQ(labels[0].first->text(QAccessible::Name).toStdString(), name);
    }

    // In the middle of a scan the window answers, with what it shows at that moment.
    ScriptedServer server;
    testsupport::Capabilities(server.Send("+OK ready\r\n"))
        .Expect("USER ")
        .Send("+OK\r\n")
        .Expect("PASS x")
        .Send("+OK\r\n")
        .Expect("STAT")
        .Send("+OK 3 300\r\n")
        .Expect("LIST")
        .Send("+OK\r\n.\r\n")
        .Expect("CAPA")
        .Send("-ERR\r\n")
        .Expect("TOP 3 0")
        .Send("+OK\r\nSubject: Three\r\nDate: Tue, 01 Jan 2030 10:00:00 +0000\r\n\r\n.\r\n")
        .Expect("TOP 2 0")
        .Pause(std::chrono::milliseconds(300))
        .Send("+OK\r\nSubject: Two\r\n\r\n.\r\n")
        .Expect("TOP 1 0")
        .Send("+OK\r\nSubject: One\r\n\r\n.\r\n");
    server.Start();
    // The checks on the busy window stand inside a handler. If its condition never came true they
    // would be skipped without a failure, and this flag, tested at the end, shows that they ran.
    bool answered = false;
    // The bar shows a step at its screen's next frame.
    auto secondAsked = HasReceived(server, "TOP 2 0");
    // Both conditions are needed: the server may receive TOP 2 0 before the bar has drawn the step
    // for message 3. The script's pause of 300 ms keeps the scan waiting while the bar catches up.
    When([&] { return secondAsked() && form->ProgressBar->value() == 1; },
         [&] {
             EXPECT_TRUE(form->Busy());
             EXPECT_EQ(AccessibleText(form->edtMsgCount, QAccessible::Value), "3");
             QAccessibleValueInterface* bar =
                 QAccessible::queryAccessibleInterface(form->ProgressBar)->valueInterface();
             ASSERT_NE(bar, nullptr);
             EXPECT_EQ(bar->currentValue().toInt(), 1);
             EXPECT_EQ(bar->maximumValue().toInt(), 3);
             // The list's one line so far, as its reader says it.
             QAccessibleInterface* list = QAccessible::queryAccessibleInterface(form->lbMessages);
             // Message 3 has been read and listed, and the replies for 2 and 1 are still to come,
             // so there is exactly one line and the bar stands at 1 of 3.
             ASSERT_EQ(list->childCount(), 1);
             EXPECT_EQ(list->child(0)->text(QAccessible::Name).toStdString(), ListLines()[0]);
             answered = true;
         });
    // Chosen before connecting, because ConnectTo runs the scan. With five days to leave, the
    // message dated 2030 is recent enough for the list.
    form->cbDays->setCurrentIndex(5);
    ConnectTo(server.Host(), server.Port(), "", "x");
    EXPECT_TRUE(answered);
    EXPECT_THAT(boxes.Texts(), ElementsAre("Completed."));
}

// Without a session the title reads "Vantrel" anyway, so a stale one is set by hand to give the
// click something to change. No box may appear.
TEST_F(MainWindow, DisconnectWhenNotConnectedOnlySetsTheCaption) {
    OpenForm();
    form->setWindowTitle("Vantrel (Connected)");
    Click(form->btnDisconnect);
    EXPECT_EQ(Caption(), "Vantrel");
    EXPECT_THAT(boxes.Texts(), IsEmpty());
}

// Two loops are nested here: the program's own, started by Run, and the wait inside Connect.
// Closing the window during the inner wait must unwind that wait first and then end the outer loop
// with code 0, long before the server's silence of 3000 ms is over.
TEST_F(MainWindow, ClosingWhileConnectWaitsEndsTheProgramPromptlyAndQuietly) {
    ScriptedServer server; // accepts and stays silent: Connect waits for the greeting
    server.Pause(std::chrono::milliseconds(3000));
    server.Start();
    OpenForm();
    ui::Application& application = *ui::Application::Instance();
    // Holds whether the window was still visible right after close(). Connect is still on the
    // stack at that moment and uses the window, so the window must not go away under it.
    bool closeRefused = false;
    Soon([&] {
        // Inside the wait for the greeting the user closes the window; the program's message
        // loop must then end by itself, with the window still there until after it.
        Soon(
            [&] {
                form->close();
                closeRefused = form->isVisible();
            },
            50);
        // Blocks in the wait for the greeting, and the inner Soon fires 50 ms into it. That is why
        // the close is scheduled before this call; placed after it, the close would come too late.
        ConnectTo(server.Host(), server.Port(), "", "x");
        EXPECT_EQ(application.WaitDepth(), 0) << "every wait has unwound";
        EXPECT_TRUE(application.Terminated());
    });
    QTimer guard; // a test must not hang when the loop does not end
    guard.setSingleShot(true);
    // The guard ends the loop with code 1, so the check for 0 below fails even though Run has
    // returned.
    QObject::connect(&guard, &QTimer::timeout, [] { QCoreApplication::exit(1); });
    guard.start(3000);
    QElapsedTimer clock;
    clock.start();
    EXPECT_EQ(application.Run(), 0);
    // The limit of 1500 ms lies well under the server's pause of 3000, so a wait that merely runs
    // until the server speaks or leaves does not pass.
    EXPECT_LT(clock.elapsed(), 1500);
    EXPECT_TRUE(closeRefused) << "the window outlives the wait";
    EXPECT_FALSE(application.Terminated()) << "after the loop, teardown waits as usual";
    EXPECT_THAT(boxes.Texts(), IsEmpty());
    EXPECT_THAT(server.Received(), IsEmpty()) << "no command after the close";
    EXPECT_EQ(Caption(), "Vantrel");
    form.reset(); // the component ends its session, as at the program's end
}

// Disconnect is not refused at this stage, unlike during a scan. It closes the session while the
// login still waits for its greeting, so Connect fails with one error box and no scan follows. The
// 400 ms pause leaves the time for the click, since the component is active as soon as the
// connection stands.
TEST_F(MainWindow, DisconnectDuringTheGreetingEndsThatSessionAndTheLoginFails) {
    ScriptedServer server;
    server.Pause(std::chrono::milliseconds(400)).Send("+OK late\r\n");
    server.Start();
    OpenForm();
    // Connected, and Connect waits for the greeting.
    When([&] { return form->clPOP3.Active(); }, [&] { Click(form->btnDisconnect); });
    ConnectTo(server.Host(), server.Port(), "", "x");
    ASSERT_EQ(boxes.boxes.size(), 1u);
    EXPECT_EQ(boxes.boxes[0].kind, ui::BoxKind::Error);
    EXPECT_EQ(boxes.boxes[0].text, "The Socket component is not active.");
    EXPECT_EQ(Caption(), "Vantrel");
    EXPECT_FALSE(form->clPOP3.Active());
    EXPECT_EQ(form->edtMsgCount->text(), "0") << "no scan";
}

// No Disconnect is clicked, so the QUIT the server receives can come only from destroying the
// window.
TEST_F(MainWindow, DestroyingTheWindowEndsTheSessionWithQuit) {
    ScriptedServer server;
    EmptyMailboxLogin(server, "", "x").Expect("QUIT");
    server.Start();
    OpenForm();
    ConnectTo(server.Host(), server.Port(), "", "x");
    ASSERT_EQ(Caption(), "Vantrel (Connected)");
    form.reset();
    EXPECT_TRUE(server.WaitFinished());
    EXPECT_THAT(server.Problems(), IsEmpty());
    EXPECT_EQ(server.Received().back(), "QUIT");
}

// ---- The profile ----

class Profile : public WindowTest {
protected:
    // Call it before OpenForm: the window takes its values from the file when it is opened.
    void WriteProfile(const std::string& text) { testsupport::WriteFile(ProfileName(), text); }
    // Builds a value for the protectedpassword line: the password is protected with the key in
    // keyFolder, the user id and the machine id, then encoded as Base64. With KeyFolder() the
    // window can open the result; another folder brings another key, and the password stays
    // unreadable for it.
    std::string ProtectedFor(const std::string& keyFolder, const std::string& password) {
        std::string encoded;
        TclEncoder().EncodeString(
            plat::DataProtection(keyFolder, std::to_string(::getuid()), MachineId())
                .Protect(password),
            encoded, cmMIMEBase64, true);
        return encoded;
    }
    // The id is passed to DataProtection as it stands, so the line feed and blanks at the end of
    // the file are cut. It has to equal the id the window uses, or the values made by ProtectedFor
    // would not open.
    static std::string MachineId() {
        std::string id = testsupport::ReadFile("/etc/machine-id");
        while (!id.empty() && (id.back() == '\n' || id.back() == ' ')) {
            id.pop_back();
        }
        return id;
    }
};

// No file means TLS on port 995. This differs from a file that exists but has no security line,
// which is read as plain text on 110. Opening the window alone must not create the file.
TEST_F(Profile, WithoutAFileTheWindowStartsEmptyAndWritesNothing) {
    OpenForm();
    EXPECT_EQ(form->edtHost->text(), "");
    EXPECT_EQ(form->edtUser->text(), "");
    EXPECT_EQ(form->edtPassword->text(), "");
    EXPECT_EQ(form->cbDays->currentText(), "0");
    EXPECT_EQ(form->cbSecurity->currentText(), "TLS");
    EXPECT_EQ(form->edtPort->text(), "995");
    EXPECT_FALSE(std::filesystem::exists(ProfileName()));
    EXPECT_THAT(boxes.Texts(), IsEmpty());
}

// Reads a profile with a plain password, saves it and opens it again. The saved file is matched as
// a whole, so the order of the keys and the section for the days are pinned along with the values.
TEST_F(Profile, SaveWritesEveryValueAndAPlainPasswordIsUpgraded) {
    // The blanks and quotes are deliberate: the host loses both and the user its blanks, and Save
    // then writes the bare values.
    WriteProfile("[connection]\nhost=  \"mail.example.org\"  \nuser=   bob  \npassword=plain\n");
    OpenForm();
    EXPECT_EQ(form->edtHost->text(), "mail.example.org");
    EXPECT_EQ(form->edtUser->text(), "bob");
    EXPECT_EQ(form->edtPassword->text(), "plain");
    form->cbDays->setCurrentIndex(3);
    Click(form->btnSaveProfile);
    EXPECT_THAT(boxes.Texts(), IsEmpty());
    std::string text = testsupport::ReadFile(ProfileName());
    EXPECT_EQ(text.find("password=plain"), std::string::npos) << text;
    EXPECT_EQ(text.find("plain"), std::string::npos) << "no plain copy anywhere";
    // A profile from before the security choice keeps its plain sessions, now written down.
    EXPECT_THAT(text, testing::MatchesRegex("\\[connection\\]\nhost=mail.example.org\nuser=bob\n"
                                            "security=none\nport=110\n"
                                            "protectedpassword=[A-Za-z0-9+/=]+\nsignin=password\n"
                                            "\\[config\\]\ndays=3\n"));
    // A new window has just the file to go by, so this proves that the protected form turns back
    // into the password.
    form.reset();
    OpenForm();
    EXPECT_EQ(form->edtPassword->text(), "plain");
    EXPECT_EQ(form->cbDays->currentText(), "3");
}

// Whatever a hand edit repeated, the window shows the first values and Save leaves no plain
// password anywhere in the file.
TEST_F(Profile, SaveLeavesNoPlainPasswordWhateverHandEditsTheFileHolds) {
    struct Case {
        const char* name;
        std::string text;
    };
    // Section and key names count without regard to case, so "[Connection]" and "PASSWORD ="
    // repeat entries from above them. Their password must go from the file too, although the
    // window showed the first one.
    const Case cases[] = {
        {"two password lines", "[connection]\nhost=h\nuser=u\npassword=first\npassword=second\n"},
        {"two connection sections",
         "[connection]\nhost=h\nuser=u\npassword=first\n[config]\ndays=2\n"
         "[Connection]\nhost=other\nPASSWORD = second\n"},
        {"a byte-order mark", "\xEF\xBB\xBF[connection]\nhost=h\nuser=u\npassword=first\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WriteProfile(c.text);
        OpenForm();
        EXPECT_EQ(form->edtHost->text(), "h");
        EXPECT_EQ(form->edtUser->text(), "u");
        EXPECT_EQ(form->edtPassword->text(), "first");
        Click(form->btnSaveProfile);
        EXPECT_THAT(boxes.Texts(), IsEmpty());
        std::string text = testsupport::ReadFile(ProfileName());
        EXPECT_EQ(text.find("first"), std::string::npos) << text;
        EXPECT_EQ(text.find("second"), std::string::npos) << text;
        // Only [config] may be added, when the file had none.
        auto sections = std::count(c.text.begin(), c.text.end(), '[') +
                        (c.text.find("[config]") == std::string::npos ? 1 : 0);
        // With two connection sections the file has three brackets and already holds [config], so
        // 3 + 0 are expected; the other two files give 1 + 1 = 2. Save thus keeps the repeated
        // section and removes only the password from it.
        EXPECT_EQ(std::count(text.begin(), text.end(), '['), sections) << text;
        // Opens the saved file afresh: the first host must still win over the repeated one, and
        // the protected password must give back "first".
        form.reset();
        OpenForm();
        EXPECT_EQ(form->edtHost->text(), "h");
        EXPECT_EQ(form->edtPassword->text(), "first");
    }
}

// A long password's protected form outgrows the limit of an ordinary value; it is read whole.
TEST_F(Profile, ALongPasswordIsReadBackWhole) {
    std::string password;
    // The loop ends by length, not by i. The characters run through the 94 printable ones from '!'
    // to '~' and start over, so a piece lost or moved on the way would show up in the comparison.
    for (int i = 0; password.size() < 3000; ++i) {
        password += static_cast<char>('!' + i % 94);
    }
    OpenForm();
    form->edtPassword->setText(QString::fromStdString(password));
    Click(form->btnSaveProfile);
    EXPECT_THAT(boxes.Texts(), IsEmpty());
    // Base64 turns 3 bytes into 4 characters, so 3000 bytes take at least 4000 in the file. A
    // smaller file would mean that the password had been cut on saving.
    EXPECT_GT(testsupport::ReadFile(ProfileName()).size(), 4000u);
    form.reset();
    OpenForm();
    EXPECT_EQ(form->edtPassword->text().toStdString(), password);
}

TEST_F(Profile, APasswordProtectedForAnotherUserIsLeftOut) {
    // Well formed but made with the key of another folder, as if the line came from someone else's
    // profile.
    const std::string other = ProtectedFor(folder.File("other-keys"), "theirs");
    // Keeps ten characters of a real value between a changed beginning and an added ending, so
    // most of the protected data is gone.
    const std::string damaged = "AQ" + ProtectedFor(KeyFolder(), "mine").substr(2, 10) + "==";
    for (const std::string& value : {other, damaged, std::string("not base64 at all!")}) {
        // A plain password stands beside each bad value on purpose. Once a protected password is
        // present and cannot be read, the box stays empty and the plain line is not used in its
        // place; the other settings are still read.
        WriteProfile("[connection]\nhost=h\nuser=u\nprotectedpassword=" + value +
                     "\npassword=plain\n[config]\ndays=2\n");
        OpenForm();
        EXPECT_EQ(form->edtHost->text(), "h");
        EXPECT_EQ(form->edtUser->text(), "u");
        EXPECT_EQ(form->edtPassword->text(), "") << value;
        EXPECT_EQ(form->cbDays->currentText(), "2");
        EXPECT_THAT(boxes.Texts(), IsEmpty());
    }
    // The counter-check: a value from the same helper with the window's own key opens, so the
    // empty boxes above are due to the bad values.
    WriteProfile("[connection]\nprotectedpassword=" + ProtectedFor(KeyFolder(), "mine") + "\n");
    OpenForm();
    EXPECT_EQ(form->edtPassword->text(), "mine");
}

TEST_F(Profile, SecurityAndPortAreReadWithTheirDefaults) {
    struct Case {
        const char* connection; // the lines of the section
        const char* security;
        const char* port;
    };
    // A missing security line means plain text, an unknown one means TLS, and the names are read
    // in either case. A port that is not a number from 1 to 65535 gives way to the default of the
    // security: -5 under STARTTLS becomes 110, 65536 under TLS becomes 995.
    const Case cases[] = {
        // A file from before the choice: plain text on 110, shown so.
        {"host=h\n", "None (not encrypted)", "110"},
        {"host=h\nport=2110\n", "None (not encrypted)", "2110"},
        {"security=starttls\nport=2110\n", "STARTTLS", "2110"},
        {"security=STARTTLS\n", "STARTTLS", "110"},
        {"security=tls\n", "TLS", "995"},
        {"security=none\nport=65535\n", "None (not encrypted)", "65535"},
        {"security=tls\nport=0\n", "TLS", "995"},
        {"security=tls\nport=65536\n", "TLS", "995"},
        {"security=starttls\nport=-5\n", "STARTTLS", "110"},
        {"security=starttls\nport=word\n", "STARTTLS", "110"},
        // A value this program never writes: the safe form, not plain text.
        {"security=ssl3\n", "TLS", "995"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.connection);
        WriteProfile(std::string("[connection]\n") + c.connection);
        OpenForm();
        EXPECT_EQ(form->cbSecurity->currentText().toStdString(), c.security);
        EXPECT_EQ(form->edtPort->text().toStdString(), c.port);
    }
}

// No password is typed here, and the pattern still asks for at least one character after
// "protectedpassword=": an empty password is saved in protected form as well.
TEST_F(Profile, SecurityAndPortAreSavedAfterTheUserAndReadBack) {
    OpenForm();
    Type(form->edtHost, "mail.example.org");
    Type(form->edtUser, "bob");
    form->cbSecurity->setCurrentText("STARTTLS");
    Type(form->edtPort, "2110");
    Click(form->btnSaveProfile);
    EXPECT_THAT(testsupport::ReadFile(ProfileName()),
                testing::MatchesRegex("\\[connection\\]\nhost=mail.example.org\nuser=bob\n"
                                      "security=starttls\nport=2110\n"
                                      "protectedpassword=[A-Za-z0-9+/=]+\nsignin=password\n"
                                      "\\[config\\]\ndays=0\n"));
    form.reset();
    OpenForm();
    EXPECT_EQ(form->cbSecurity->currentText(), "STARTTLS");
    EXPECT_EQ(form->edtPort->text(), "2110");
}

TEST_F(Profile, DaysOutsideTheListLeaveNoSelection) {
    struct Case {
        const char* days;
        int position;
    };
    // The value selects a position in a list of 0 to 5. A number outside it, such as 7 or -1,
    // leaves nothing selected; text that is no number counts as 0, and 0x5 is read as hexadecimal.
    const Case cases[] = {{"7", -1}, {"-1", -1}, {"word", 0}, {"0x5", 5}, {"4", 4}};
    for (const auto& c : cases) {
        WriteProfile(std::string("[config]\ndays=") + c.days + "\n");
        OpenForm();
        EXPECT_EQ(form->cbDays->currentIndex(), c.position) << c.days;
    }
    // No selection is saved as -1.
    WriteProfile("[config]\ndays=7\n");
    OpenForm();
    Click(form->btnSaveProfile);
    // The saved -1 lies outside the list as well, so by the table above the next window again
    // opens without a selection.
    EXPECT_NE(testsupport::ReadFile(ProfileName()).find("days=-1\n"), std::string::npos);
}

TEST_F(Profile, ANewFileIsPrivateAndAReadOnlyFolderNamesThePath) {
    OpenForm();
    Type(form->edtHost, "h");
    Click(form->btnSaveProfile);
    // The mask keeps the read, write and execute bits of owner, group and others. What must remain
    // is mode 0600, so no other user can read the saved profile.
    EXPECT_EQ(std::filesystem::status(ProfileName()).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

    // Root may write anywhere but in a folder like /proc; anyone else gets a read-only folder.
    std::string readOnly;
    // The folder made for an ordinary user has mode 0500: it can be entered and listed, but no
    // file can be created in it. Root is not held back by such a mode and therefore gets a path
    // under /proc.
    if (::geteuid() == 0) {
        readOnly = "/proc/vantrel.ini";
    } else {
        std::filesystem::create_directory(folder.File("ro"));
        readOnly = folder.File("ro/vantrel.ini");
        std::filesystem::permissions(folder.File("ro"), std::filesystem::perms::owner_read |
                                                            std::filesystem::perms::owner_exec);
    }
    // Built directly instead of through OpenForm, because this window needs a profile path other
    // than ProfileName().
    form = std::make_unique<TMainForm>(readOnly);
    Type(form->edtHost, "h");
    Click(form->btnSaveProfile);
    ASSERT_EQ(boxes.boxes.size(), 1u);
    EXPECT_EQ(boxes.boxes[0].kind, ui::BoxKind::Error);
    EXPECT_EQ(boxes.boxes[0].text, "Unable to write to " + readOnly + ".");
}

namespace {

// What `rule` returns when run by a user without special rights: root may write anywhere, so
// as root the rule runs in a child process that has become the user nobody.
std::string AsOrdinaryUser(const std::function<std::string()>& rule) {
    // An ordinary user needs no child process, so the rule runs right here.
    if (::geteuid() != 0) {
        return rule();
    }
    // The child has its own copy of memory, so its result must come back through a pipe. For the
    // same reason a failed check inside the rule would not reach this process; the rule returns a
    // string and the caller compares it.
    int fds[2];
    if (::pipe(fds) != 0) {
        return "pipe failed";
    }
    pid_t child = ::fork();
    if (child == 0) {
        ::close(fds[0]);
        // The group is changed first, because after setuid the process no longer has the right to
        // change it. If either call fails, the text "no setuid" comes back; it matches no expected
        // path, so the test fails and does not judge the rule as root.
        std::string result = (::setgid(65534) == 0 && ::setuid(65534) == 0) ? rule() : "no setuid";
        // The child leaves through _exit right after this, which skips the exit handlers and the
        // buffered output copied from the parent. A short write is turned into exit code 1.
        ssize_t written = ::write(fds[1], result.data(), result.size());
        ::_exit(written == ssize_t(result.size()) ? 0 : 1);
    }
    ::close(fds[1]);
    std::string result;
    char buffer[512];
    // read returns 0 only when all write ends are closed, so the parent closes its own before this
    // loop; otherwise it would wait forever. Reading comes before waitpid because a child with a
    // long result would block on a full pipe and not end.
    for (ssize_t got; (got = ::read(fds[0], buffer, sizeof buffer)) > 0;) {
        result.append(buffer, std::size_t(got));
    }
    ::close(fds[0]);
    ::waitpid(child, nullptr, 0);
    return result;
}

} // namespace

// Tries the rule for the profile's place: beside the program if that folder can be written to or
// already holds the file, otherwise under XDG_CONFIG_HOME, or under .config in HOME when that
// variable is unset or relative.
TEST_F(Profile, LivesBesideTheProgramUnlessItsFolderIsClosedToTheUser) {
    namespace fs = std::filesystem;
    const fs::perms open = fs::perms::all;
    const fs::perms closed = fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                             fs::perms::group_exec | fs::perms::others_read |
                             fs::perms::others_exec;
    // Mode 0755: the owner must still be able to create the folders of the cases in here, and the
    // user nobody must be able to pass through to them.
    fs::permissions(folder.Path(), closed | fs::perms::owner_write); // others may look in
    const std::string config = folder.File("config");
    struct Case {
        const char* name;
        fs::perms perms;
        bool profileThere;
        const char* xdgConfigHome; // nullptr: unset
        std::string expected;      // relative to the test's folder
    };
    // "XDG" stands for the config folder, whose path is known only at run time. "/elsewhere" is
    // set in the first two cases to show that the variable does not matter while the program's own
    // folder serves.
    const Case cases[] = {
        {"open", open, false, "/elsewhere", "open/vantrel.ini"},
        {"closed-with-file", closed, true, "/elsewhere", "closed-with-file/vantrel.ini"},
        {"closed", closed, false, nullptr, "home/.config/vantrel/vantrel.ini"},
        {"closed-xdg", closed, false, "XDG", "config/vantrel/vantrel.ini"},
        {"closed-relative-xdg", closed, false, "relative/config",
         "home/.config/vantrel/vantrel.ini"},
    };
    const char* savedHome = std::getenv("HOME");
    // Copied at once, because the setenv below may invalidate the pointer that getenv returned.
    const std::string home = savedHome ? savedHome : "";
    ::setenv("HOME", folder.File("home").c_str(), 1);
    for (const auto& c : cases) {
        const std::string bin = folder.File(c.name);
        fs::create_directory(bin);
        // The file must be written before the next step closes the folder, since an ordinary user
        // could not create it afterwards.
        if (c.profileThere) {
            testsupport::WriteFile(bin + "/vantrel.ini", "[connection]\n");
        }
        fs::permissions(bin, c.perms);
        if (!c.xdgConfigHome) {
            ::unsetenv("XDG_CONFIG_HOME");
        } else {
            ::setenv("XDG_CONFIG_HOME",
                     std::string(c.xdgConfigHome) == "XDG" ? config.c_str() : c.xdgConfigHome, 1);
        }
        // The rule reads the environment set just above; when it runs in a child process, fork has
        // copied these variables along.
        EXPECT_EQ(AsOrdinaryUser([&] { return ProfileFileNameFor(bin + "/vantrel"); }),
                  folder.File(c.expected))
            << c.name;
        // An ordinary user cannot delete a file from a folder closed to writing, so the folder is
        // opened again for the clean-up.
        fs::permissions(bin, open);
    }
    ::unsetenv("XDG_CONFIG_HOME");
    ::setenv("HOME", home.c_str(), 1);
}

// The path given to the window lies two folders deep, and the test creates neither; the first save
// has to. The profile's own folder must then have mode 0700.
TEST_F(Profile, TheFirstSaveCreatesAPrivateConfigurationFolder) {
    namespace fs = std::filesystem;
    const std::string file = folder.File("config/vantrel/vantrel.ini");
    form = std::make_unique<TMainForm>(file);
    Type(form->edtHost, "h");
    Click(form->btnSaveProfile);
    EXPECT_THAT(boxes.Texts(), IsEmpty());
    EXPECT_EQ(fs::status(folder.File("config/vantrel")).permissions() & fs::perms::all,
              fs::perms::owner_all);
    EXPECT_NE(testsupport::ReadFile(file).find("host=h\n"), std::string::npos);
    // A folder that exists keeps its mode.
    fs::permissions(folder.File("config/vantrel"),
                    fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    // The mode was widened to 0750 by hand before this second save. It must survive, so the
    // private mode belongs to creating the folder and is not applied again on each save.
    Click(form->btnSaveProfile);
    EXPECT_EQ(fs::status(folder.File("config/vantrel")).permissions() & fs::perms::all,
              fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}
