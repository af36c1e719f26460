#include "app/main.h"

#include <QCloseEvent>
#include <QComboBox>
#include <QDateTime>
#include <QFontMetrics>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QLocale>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpressionValidator>
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <utility>

#include "app/MessageList.h"
#include "app/OAuthLogin.h"
#include "app/Profile.h"
#include "app/TimeText.h"
#include "app/Toolkit.h"
#include "platform/DateTime.h"
#include "platform/Paths.h"
#include "platform/Sockets.h"

namespace {

const char* const InProgressText = "Operation is in progress, press Stop to interrupt.";
// The items of the security drop-down, in their order.
struct SecurityChoice {
    const char* item;
    TclSecurityMode mode;
    int DefaultPort() const { return ::DefaultPort(mode); }
};
const SecurityChoice SecurityChoices[] = {
    {"TLS", TclSecurityMode::smImplicitTLS},
    {"STARTTLS", TclSecurityMode::smStartTLS},
    {"None (not encrypted)", TclSecurityMode::smNone},
};
constexpr int TlsChoice = 0;

// The items of the sign-in drop-down.
const char* const SignInItems[] = {"Password", "OAuth 2.0 (browser)"};
constexpr int PasswordSignIn = 0;
constexpr int OAuthSignInChoice = 1;

const SecurityChoice& ChoiceAt(int index) {
    return SecurityChoices[index >= 0 && index < int(std::size(SecurityChoices)) ? index
                                                                                 : TlsChoice];
}

int ChoiceOfMode(TclSecurityMode mode) {
    for (int i = 0; i < int(std::size(SecurityChoices)); ++i) {
        if (SecurityChoices[i].mode == mode) {
            return i;
        }
    }
    return TlsChoice;
}

// The port the box shows, or 0 when it holds no port from 1 to 65535.
int PortOfText(const QString& text) {
    bool ok = false;
    int port = text.toInt(&ok);
    return ok && port >= 1 && port <= 65535 ? port : 0;
}

QString FromText(const std::string& text) {
    return QString::fromStdString(text);
}
std::string ToText(const QString& text) {
    return text.toStdString();
}

} // namespace

std::string ProfileFileNameFor(const std::string& executable) {
    std::string beside = plat::ChangeFileExt(executable, ".ini");
    std::error_code error;
    if (std::filesystem::exists(beside, error) ||
        plat::FolderWritable(std::filesystem::path(executable).parent_path().string())) {
        return beside;
    }
    // An installed program in a system folder: the user's own configuration folder.
    return (std::filesystem::path(plat::UserConfigFolder()) / "vantrel" / "vantrel.ini").string();
}

std::string TMainForm::DefaultProfileFileName() {
    return ProfileFileNameFor(plat::ExecutableFileName());
}

TMainForm::TMainForm(std::string profileFileName)
    : QWidget(nullptr, Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::CustomizeWindowHint |
                           Qt::WindowTitleHint | Qt::WindowCloseButtonHint),
      clMessageParser(nullptr), clPOP3(nullptr), FProfileFileName(std::move(profileFileName)),
      FOAuth(std::make_unique<TOAuthSignIn>()) {
    CreateControls();
    ConnectHandlers();
    // The parser's stored settings of the form's description (each parse resets them anyway).
    clMessageParser.SetCharSet("iso-8859-1");
    clMessageParser.SetContentType("text/plain");
    clMessageParser.SetMessageFormat(mfNone);
    clMessageParser.SetEncoding(cmNone);
    clPOP3.SetMessageParser(&clMessageParser);
    UpdateCaption();
    ui::RunGuarded([this] { FormCreate(); });
}

TMainForm::~TMainForm() = default;

void TMainForm::CreateControls() {
    setFixedSize(475, 342);
    // The toolkit's sans font at the largest size whose widest label fits its column.
    QFont small = font();
    for (double size = 9.0; size > 5.0; size -= 0.5) {
        small.setPointSizeF(size);
        if (QFontMetrics(small).horizontalAdvance("Days to leave") <= 70) {
            break;
        }
    }
    setFont(small);

    auto label = [this](const char* text, int y) {
        auto* result = new QLabel(text, this);
        result->setGeometry(14, y + 3, 70, 16);
        return result;
    };
    auto edit = [this](int y, int width) {
        auto* result = new QLineEdit(this);
        result->setGeometry(86, y, width, 22);
        return result;
    };
    Label1 = label("Host", 8);
    Label2 = label("User", 34);
    Label3 = label("Password", 60);
    Label7 = label("Security", 86);
    Label8 = label("Port", 86);
    Label8->setGeometry(355, 89, 34, 16);
    Label9 = label("Sign-in", 112);
    Label6 = label("Msg Count", 138);
    Label4 = label("Days to leave", 164);
    Label5 = label("Msgs to leave", 192);
    edtHost = edit(8, 378);
    edtUser = edit(34, 378);
    edtPassword = edit(60, 378);
    edtPassword->setEchoMode(QLineEdit::Password);
    cbSecurity = new QComboBox(this);
    cbSecurity->setGeometry(86, 86, 160, 22);
    cbSecurity->setEditable(false);
    for (const SecurityChoice& choice : SecurityChoices) {
        cbSecurity->addItem(choice.item);
    }
    cbSecurity->setCurrentIndex(TlsChoice);
    edtPort = edit(86, 71);
    edtPort->move(393, 86);
    // Digits only, and only what can still become a port from 1 to 65535.
    edtPort->setValidator(new QRegularExpressionValidator(
        QRegularExpression("[1-9][0-9]{0,3}|[1-5][0-9]{4}|6[0-4][0-9]{3}|65[0-4][0-9]{2}|"
                           "655[0-2][0-9]|6553[0-5]"),
        edtPort));
    edtPort->setText(QString::number(ChoiceAt(TlsChoice).DefaultPort()));
    cbSignIn = new QComboBox(this);
    cbSignIn->setGeometry(86, 112, 160, 22);
    cbSignIn->setEditable(false);
    for (const char* item : SignInItems) {
        cbSignIn->addItem(item);
    }
    cbSignIn->setCurrentIndex(PasswordSignIn);
    edtMsgCount = edit(138, 71);
    edtMsgCount->setText("0");
    edtMsgCount->setEnabled(false);
    cbDays = new QComboBox(this);
    cbDays->setGeometry(86, 164, 71, 22);
    cbDays->setEditable(false);
    for (int days = 0; days <= MostDaysToLeave; ++days) {
        cbDays->addItem(QString::number(days));
    }
    cbDays->setCurrentIndex(1);
    lbMessages = new QListView(this);
    lbMessages->setGeometry(86, 192, 379, 97);
    lbMessages->setUniformItemSizes(true); // keeps long lists cheap to fill
    Messages = new TMessageListModel(lbMessages, lbMessages);
    lbMessages->setModel(Messages);

    auto button = [this](const char* text, int x, int width) {
        auto* result = new QPushButton(text, this);
        result->setGeometry(x, 296, width, 25);
        result->setAutoDefault(false);
        return result;
    };
    btnConnect = button("Connect", 14, 75);
    btnDisconnect = button("Disconnect", 93, 75);
    btnSaveProfile = button("Save Profile", 172, 75);
    btnClean = button("Clean Account", 251, 122);
    btnStop = button("Stop", 377, 75);
    ProgressBar = new QProgressBar(this);
    ProgressBar->setGeometry(0, 325, 475, 17);
    ProgressBar->setRange(0, 100);
    ProgressBar->setValue(0);
    ProgressBar->setTextVisible(false);
    FProgress = new TProgressPacer(*ProgressBar);

    // A screen reader names each control by its label; the bar has none on screen.
    const std::pair<QLabel*, QWidget*> labelled[] = {
        {Label1, edtHost},     {Label2, edtUser}, {Label3, edtPassword},
        {Label7, cbSecurity},  {Label8, edtPort}, {Label9, cbSignIn},
        {Label6, edtMsgCount}, {Label4, cbDays},  {Label5, lbMessages}};
    for (auto [caption, control] : labelled) {
        caption->setBuddy(control);
        control->setAccessibleName(caption->text());
    }
    ProgressBar->setAccessibleName("Progress");

    QWidget* order[] = {edtHost,        edtUser,  edtPassword, cbSecurity, edtPort,
                        cbSignIn,       cbDays,   lbMessages,  btnConnect, btnDisconnect,
                        btnSaveProfile, btnClean, btnStop};
    for (std::size_t i = 1; i < std::size(order); ++i) {
        setTabOrder(order[i - 1], order[i]);
    }
}

void TMainForm::ConnectHandlers() {
    auto bind = [this](QPushButton* button, void (TMainForm::*handler)()) {
        QObject::connect(button, &QPushButton::clicked, this,
                         ui::Guarded([this, handler] { (this->*handler)(); }));
    };
    bind(btnConnect, &TMainForm::btnConnectClick);
    bind(btnDisconnect, &TMainForm::btnDisconnectClick);
    bind(btnSaveProfile, &TMainForm::btnSaveProfileClick);
    bind(btnClean, &TMainForm::btnCleanClick);
    bind(btnStop, &TMainForm::btnStopClick);
    QObject::connect(cbSecurity, &QComboBox::currentIndexChanged, this,
                     [this](int index) { SecurityChanged(index); });
    QObject::connect(cbSignIn, &QComboBox::currentIndexChanged, this,
                     [this](int index) { SignInChanged(index); });
}

void TMainForm::SignInChanged(int index) {
    edtPassword->setEnabled(index != OAuthSignInChoice);
}

void TMainForm::SecurityChanged(int index) {
    if (PortOfText(edtPort->text()) == ChoiceAt(FSecurityIndex).DefaultPort()) {
        edtPort->setText(QString::number(ChoiceAt(index).DefaultPort()));
    }
    FSecurityIndex = index;
}

void TMainForm::closeEvent(QCloseEvent* event) {
    bool canClose = true;
    ui::RunGuarded([&] { FormCloseQuery(canClose); });
    ui::Application* application = ui::Application::Instance();
    if (canClose && application && application->WaitDepth() > 0) {
        // A command waits for the server: the window must outlive that wait. The waits end
        // with the silent abort, then the message loop ends and the window goes.
        application->Terminate();
        canClose = false;
    }
    event->setAccepted(canClose);
}

// ---- The commands ----

void TMainForm::FormCreate() {
    TProfile profile;
    std::exception_ptr failure;
    try {
        profile = LoadProfile(FProfileFileName);
    } catch (const EProfileError& error) {
        profile = error.Loaded(); // the boxes show what could be used; the box says why
        failure = std::current_exception();
    }
    edtHost->setText(FromText(profile.host));
    edtUser->setText(FromText(profile.user));
    edtPassword->setText(FromText(profile.password));
    FSecretsUnread = profile.secretsUnread;
    cbSecurity->setCurrentIndex(ChoiceOfMode(profile.security));
    edtPort->setText(QString::number(profile.port));
    cbDays->setCurrentIndex(profile.days >= 0 && profile.days < cbDays->count() ? profile.days
                                                                                : -1);
    cbSignIn->setCurrentIndex(profile.oauthSignIn ? OAuthSignInChoice : PasswordSignIn);
    // The kept sign-in belongs to the host and user it was saved with.
    FTokens = {};
    FTokens.refreshToken = profile.refreshToken;
    FTokenAccount = Account();
    FProfile = profile;
    if (failure) {
        std::rethrow_exception(failure);
    }
}

void TMainForm::btnSaveProfileClick() {
    TProfile profile = FProfile;
    profile.host = ToText(edtHost->text());
    profile.user = ToText(edtUser->text());
    profile.password = ToText(edtPassword->text());
    profile.security = ChoiceAt(cbSecurity->currentIndex()).mode;
    profile.port = PortOfText(edtPort->text());
    profile.days = cbDays->currentIndex();
    profile.oauthSignIn = cbSignIn->currentIndex() == OAuthSignInChoice;
    // Only the sign-in of the account in the boxes is kept.
    if (FTokenAccount == Account()) {
        profile.refreshToken = FTokens.refreshToken;
    }
    profile.secretsUnread = FSecretsUnread;
    SaveProfile(FProfileFileName, profile);
    FSecretsUnread = FSecretsUnread && (profile.password.empty() || profile.refreshToken.empty());
    FProfile = profile;
}

bool TMainForm::ConfirmUnencrypted(const std::string& host) {
    if (host.empty() || plat::IsThisMachine(host) || UnencryptedAllowed(FProfile, host)) {
        return true;
    }
    if (!ui::ConfirmNoByDefault(
            "The password will be sent without encryption to " + host +
                ", where anyone on the networks between can read it, and the mail too. Connect "
                "without encryption?",
            "Choose TLS or STARTTLS under Security if the server offers them. Once you answer "
            "Yes, this is not asked again for " +
                host + ".")) {
        return false;
    }
    AllowUnencrypted(FProfileFileName, FProfile, host);
    return true;
}

void TMainForm::btnConnectClick() {
    if (Busy()) {
        ui::ShowMessage(InProgressText);
        return;
    }
    const SecurityChoice& security = ChoiceAt(cbSecurity->currentIndex());
    // Blanks around a pasted name are no part of it.
    const QString host = edtHost->text().trimmed();
    // With OAuth no password goes out; what its sign-in needs is checked on its own.
    if (security.mode == TclSecurityMode::smNone && cbSignIn->currentIndex() != OAuthSignInChoice &&
        !ConfirmUnencrypted(ToText(host))) {
        return; // nothing changes, the session in hand included
    }
    // What the last scan saw no longer describes the session about to begin.
    Passes.Forget();
    if (clPOP3.Active()) {
        clPOP3.Close();
    }
    if (host.isEmpty()) {
        UpdateCaption(); // the session before is gone
        throw Exception("Enter the mail server's host name.");
    }
    const bool oauth = cbSignIn->currentIndex() == OAuthSignInChoice;
    clPOP3.SetServer(ToText(host));
    clPOP3.SetUserName(ToText(edtUser->text()));
    clPOP3.SetPassword(oauth ? std::string() : ToText(edtPassword->text()));
    if (PortOfText(edtPort->text()) == 0) {
        edtPort->setText(QString::number(security.DefaultPort())); // an emptied box
    }
    clPOP3.SetSecurityMode(security.mode);
    clPOP3.SetPort(PortOfText(edtPort->text()));
    try {
        if (oauth) {
            OpenWithOAuth();
        } else {
            clPOP3.SetAccessToken("");
            clPOP3.SetSASLMechanism("");
            clPOP3.Open(!clPOP3.UserName().empty());
        }
    } catch (const Exception&) {
        // A failed login has ended the session: the caption must not say otherwise.
        UpdateCaption();
        throw;
    }
    UpdateCaption();
    ScanMessages();
}

void TMainForm::btnDisconnectClick() {
    if (Busy()) {
        ui::ShowMessage(InProgressText);
        return;
    }
    clPOP3.Close();
    UpdateCaption();
}

void TMainForm::btnStopClick() {
    Passes.Stop();
    FOAuth->Stop();
}

std::string TMainForm::Account() const {
    return ToText(edtHost->text()).append(1, '\n').append(ToText(edtUser->text()));
}

void TMainForm::OpenWithOAuth() {
    // The token opens the mailbox the user names; the server checks that they match.
    if (edtUser->text().isEmpty()) {
        throw EOAuthError("Signing in with OAuth 2.0 needs the mailbox's user name (usually its "
                          "e-mail address): type it in the User box and press Connect again.");
    }
    TOAuthProvider provider;
    std::string problem;
    if (!OAuthProviderFor(ToText(edtHost->text()), LoadOAuthKeys(FProfileFileName),
                          FProfileFileName, provider, problem)) {
        throw EOAuthError(problem);
    }
    if (FTokenAccount != Account()) {
        FTokens = {};
        FTokenAccount = Account();
    }
    OpenWithAccessToken(clPOP3, provider.mechanism, [&](bool mustRenew) {
        AcquireAccessToken(provider, mustRenew);
        return FTokens.accessToken;
    });
}

void TMainForm::AcquireAccessToken(const TOAuthProvider& provider, bool mustRenew) {
    if (!mustRenew && FTokens.AccessUsable()) {
        return;
    }
    FTokens.accessToken.clear();
    // Waiting for the provider is like a pass: Stop ends it, nothing else starts meanwhile.
    struct SigningIn {
        explicit SigningIn(bool& flag) : FFlag(flag) { FFlag = true; }
        ~SigningIn() { FFlag = false; }
        bool& FFlag;
    } signingIn(FSigningIn);
    try {
        if (!FTokens.refreshToken.empty()) {
            try {
                KeepTokens(FOAuth->Refresh(provider, FTokens.refreshToken));
                return;
            } catch (const EOAuthRefreshRefused&) {
                FTokens = {}; // revoked or expired: the browser again
            }
        }
        KeepTokens(FOAuth->SignInWithBrowser(provider));
    } catch (const EOAuthStopped&) {
        UpdateCaption(); // the old session, if any, was closed before the sign-in
        ui::ShowMessage("Stopped.");
        throw ui::Abort();
    }
}

void TMainForm::KeepTokens(TOAuthTokens tokens) {
    const bool renewed = tokens.refreshToken != FTokens.refreshToken;
    FTokens = std::move(tokens);
    // A profile that keeps this account's sign-in keeps the new one at once: the old one may
    // be dead by now.
    if (renewed && !FTokens.refreshToken.empty()) {
        KeepRenewedRefreshToken(FProfileFileName, ToText(edtHost->text()), ToText(edtUser->text()),
                                FTokens.refreshToken);
    }
}

void TMainForm::FormCloseQuery(bool& canClose) {
    canClose = !Busy();
    if (Busy()) {
        ui::ShowMessage(InProgressText);
    }
}

void TMainForm::UpdateCaption() {
    setWindowTitle(clPOP3.Active() ? "Vantrel (Connected)" : "Vantrel");
}

// ---- The passes ----

int TMainForm::DaysToLeave() {
    // Read for every message of a scan: each item is its own number, so the box's text is not
    // copied and read.
    const int item = cbDays->currentIndex();
    return item >= 0 && item <= MostDaysToLeave ? item : 0;
}

std::string TMainForm::DateText(double date) const {
    return DateTimeText(date);
}

void TMainForm::ScanStarted() {
    Messages->Clear();
}

void TMainForm::Counted(int msgCount) {
    edtMsgCount->setText(QString::number(msgCount));
}

void TMainForm::ProgressStarted(int maximum) {
    FProgress->Start(maximum);
}

void TMainForm::ProgressStepped() {
    FProgress->Step();
}

void TMainForm::Examined(const TExaminedHeader& message) {
    if (message.kept) {
        Messages->Add(message.subject, message.date, message.index);
    }
}

void TMainForm::ListExamined(int index) {
    Passes.RecordExamined(index, true);
    Examined({index, true, clMessageParser.Subject(), clMessageParser.Date()});
}

void TMainForm::PassEnded(TPassEnd end) {
    Messages->Flush();
    FProgress->Flush();
    UpdateCaption(); // a second Stop shut the connection
    ui::ShowMessage(end == TPassEnd::peStopped ? "Stopped." : "Completed.");
}

namespace {
// The list and the bar show where a pass ended however it ended, an error included.
struct FlushOnExit {
    TMessageListModel& list;
    TProgressPacer& progress;
    ~FlushOnExit() {
        list.Flush();
        progress.Flush();
    }
};
} // namespace

void TMainForm::ScanMessages() {
    FlushOnExit flush{*Messages, *FProgress};
    Passes.Scan();
}

void TMainForm::btnCleanClick() {
    if (Busy()) {
        return;
    }
    if (!Passes.CanClean()) {
        ui::ShowMessage("There are no messages to delete, press Connect to refresh.");
        return;
    }
    if (!Passes.HasDeletion()) {
        // Nothing to decide: no question.
        const int count = Passes.MsgCount();
        ui::ShowMessage(count == 1 ? std::string("No message will be deleted; the message stays.")
                                   : "No message will be deleted; all " + std::to_string(count) +
                                         " stay.");
        return;
    }
    if (!ui::Confirm("Are you sure you want to delete mail messages permanently ?",
                     Passes.DeletionSummary(), [this] { return Passes.DeletionDetails(); })) {
        return;
    }
    FlushOnExit flush{*Messages, *FProgress};
    Passes.Clean();
}
