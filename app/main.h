#pragma once

// The main window: the connection fields, the two passes over the mailbox and the profile.

#include <QWidget>
#include <memory>
#include <string>

#include "Common/clMessageParser.h"
#include "app/OAuthSignIn.h"
#include "app/Passes.h"
#include "app/Profile.h"
#include "app/ProgressPacer.h"
#include "app/TimeText.h"
#include "mail/clPOP3.h"

class QCloseEvent;
class QComboBox;
class QLabel;
class QLineEdit;
class QListView;
class TMessageListModel;
class QProgressBar;
class QPushButton;

class TMainForm : public QWidget, private TPassesView {
public:
    // The profile of ProfileFileNameFor unless the caller names another file.
    explicit TMainForm(std::string profileFileName = DefaultProfileFileName());
    ~TMainForm() override;

    static std::string DefaultProfileFileName();

    // The controls, in the order of the form's description.
    QLabel* Label1;
    QLabel* Label2;
    QLabel* Label3;
    QLabel* Label6;
    QLabel* Label4;
    QLabel* Label5;
    QLabel* Label7; // "Security"
    QLabel* Label8; // "Port"
    QLabel* Label9; // "Sign-in"
    QLineEdit* edtHost;
    QLineEdit* edtUser;
    QLineEdit* edtPassword;
    QComboBox* cbSecurity;
    QLineEdit* edtPort;
    QComboBox* cbSignIn;
    QLineEdit* edtMsgCount;
    QComboBox* cbDays;
    QListView* lbMessages;
    // The rows lbMessages shows: each listed message's line and, as Qt::UserRole, its index.
    TMessageListModel* Messages;
    QPushButton* btnConnect;
    QPushButton* btnDisconnect;
    QPushButton* btnSaveProfile;
    QPushButton* btnClean;
    QPushButton* btnStop;
    QProgressBar* ProgressBar;

    // Declared before clPOP3, so the component is destroyed first and never sees a dead parser.
    TclMessageParser clMessageParser;
    TclPOP3 clPOP3;
    // The passes over the session above; the window shows their course.
    TMailboxPasses Passes{clPOP3, clMessageParser, *this};

    // The handlers of the form's events.
    void FormCreate();
    void btnConnectClick();
    void btnDisconnectClick();
    void btnStopClick();
    void btnCleanClick();
    void btnSaveProfileClick();
    void FormCloseQuery(bool& canClose);

    void UpdateCaption();
    void ScanMessages();

    int MsgCount() const { return Passes.MsgCount(); }
    // A pass runs, or the sign-in waits for the provider.
    bool Busy() const { return Passes.Busy() || FSigningIn; }
    bool StopRequested() const { return Passes.StopRequested(); }
    const std::string& ProfileFileName() const { return FProfileFileName; }
    // The OAuth 2.0 sign-in, and the tokens it holds for the account in the boxes.
    TOAuthSignIn& OAuthSignIn() { return *FOAuth; }
    const TOAuthTokens& OAuthTokens() const { return FTokens; }

    // Records message `index` as examined, with the header in clMessageParser.
    void RecordExamined(int index) { Passes.RecordExamined(index, false); }
    // The same for a message the scan keeps: recorded and listed.
    void ListExamined(int index);

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void CreateControls();
    void ConnectHandlers();
    // A new security choice brings its default port, unless the user typed another port.
    void SecurityChanged(int index);
    // The first connection without encryption to a host elsewhere asks once; true to go on.
    bool ConfirmUnencrypted(const std::string& host);
    // OAuth needs no password: the box is off while it is chosen.
    void SignInChanged(int index);
    // The host and user the tokens belong to.
    std::string Account() const;
    // Connect's login with OAuth 2.0: a usable access token (refreshed or from the browser),
    // and one more try with a fresh token when the server refuses it.
    void OpenWithOAuth();
    // Makes FTokens hold a usable access token; mustRenew: the server refused the one held.
    void AcquireAccessToken(const TOAuthProvider& provider, bool mustRenew);
    void KeepTokens(TOAuthTokens tokens);

    // How the passes show their course: the list box, the count box, the bar and the boxes.
    int DaysToLeave() override;
    std::string DateText(double date) const override;
    void ScanStarted() override;
    void Counted(int msgCount) override;
    void ProgressStarted(int maximum) override;
    void ProgressStepped() override;
    void Examined(const TExaminedHeader& message) override;
    void PassEnded(TPassEnd end) override;

    // Steps ProgressBar at the screen's rate.
    TProgressPacer* FProgress = nullptr;
    std::string FProfileFileName;
    // What the profile keeps beyond the controls.
    TProfile FProfile;
    // The security choice whose default port the port box may still show.
    int FSecurityIndex = 0;
    std::unique_ptr<TOAuthSignIn> FOAuth;
    TOAuthTokens FTokens;
    std::string FTokenAccount;
    bool FSigningIn = false;
    // The stored secrets could not be read; while empty, Save leaves them as they are.
    bool FSecretsUnread = false;
};

// Where the profile of the program at `executable` lives: beside it when that file exists or its
// folder is open to the user, else in the user's configuration folder.
std::string ProfileFileNameFor(const std::string& executable);
