#pragma once

// The main window: the connection fields, the two passes over the mailbox and the profile.

#include <QWidget>
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "Common/clMessageParser.h"
#include "mail/clPOP3.h"

class QCloseEvent;
class QComboBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QProgressBar;
class QPushButton;

class TMainForm : public QWidget {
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
    QLineEdit* edtHost;
    QLineEdit* edtUser;
    QLineEdit* edtPassword;
    QComboBox* cbSecurity;
    QLineEdit* edtPort;
    QLineEdit* edtMsgCount;
    QComboBox* cbDays;
    QListWidget* lbMessages;
    QPushButton* btnConnect;
    QPushButton* btnDisconnect;
    QPushButton* btnSaveProfile;
    QPushButton* btnClean;
    QPushButton* btnStop;
    QProgressBar* ProgressBar;

    // Declared before clPOP3, so the component is destroyed first and never sees a dead parser.
    TclMessageParser clMessageParser;
    TclPOP3 clPOP3;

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

    int MsgCount() const { return FMsgCount; }
    bool Busy() const { return FBusy; }
    bool StopRequested() const { return FStopRequested; }
    const std::string& ProfileFileName() const { return FProfileFileName; }

    // What the scan learnt of one examined message, kept for the confirmation of Clean Account.
    struct ExaminedMessage {
        int index;
        std::string subject;
        double date;
    };
    // Called by the scan for every message it examined, with the header in clMessageParser.
    void RecordExamined(int index);

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void CreateControls();
    void ConnectHandlers();
    int DaysToLeave() const;
    // A new security choice brings its default port, unless the user typed another port.
    void SecurityChanged(int index);
    void StartProgress();
    void StepProgress();
    // The indices the last scan examined run from FirstExamined() to FMsgCount - 1.
    int FirstExamined() const { return std::min(FLowestExamined, FMsgCount); }
    // For each examined index, from FirstExamined() on, whether a line of the list carries it.
    std::vector<bool> ListedIndices() const;
    // The confirmation's line of counts and sizes, and one line per message it would delete.
    void DescribeDeletion(const std::vector<bool>& listed, std::string& summary,
                          std::string& details) const;
    // The scan's work on message n once its header is parsed: the age test, the list, the bar.
    void ExamineMessage(int n);
    // Clears the busy flag on every way out of a pass.
    struct BusyScope {
        explicit BusyScope(bool& busy) : FFlag(busy) { FFlag = true; }
        ~BusyScope() { FFlag = false; }
        bool& FFlag;
    };

    int FMsgCount = 0;
    bool FBusy = false;
    bool FStopRequested = false;
    // The lowest index the last scan examined; FMsgCount or more when it examined none.
    int FLowestExamined = 0;
    // The examined messages of the last scan in the order examined, and the sizes the server
    // listed after the count (by index; empty when it gave none).
    std::vector<ExaminedMessage> FExamined;
    std::vector<std::int64_t> FSizes;
    std::string FProfileFileName;
    // The security choice whose default port the port box may still show.
    int FSecurityIndex = 0;
    // The stored password could not be read; an empty box then leaves it as it is.
    bool FPasswordUnread = false;
};

// Whether a message dated `messageDate` is left on the server with `daysToLeave`, today being
// `today` (both local date-time values).
bool KeepMessage(double today, double messageDate, int daysToLeave);

// The user's locale's short date, a blank and its long time without a zone name; no time at
// exactly midnight.
std::string DateTimeText(double value);

// Where the profile of the program at `executable` lives: beside it when that file exists or its
// folder is open to the user, else in the user's configuration folder.
std::string ProfileFileNameFor(const std::string& executable);

// A list line: the subject, "; " and the date-time text.
std::string MessageLine(const std::string& subject, double date);

// A size in octets in B, KB, MB or GB (1 KB = 1024 B), one decimal above bytes.
std::string SizeText(std::int64_t octets);
