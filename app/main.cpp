#include "app/main.h"

#include <QCloseEvent>
#include <QComboBox>
#include <QDateTime>
#include <QFontMetrics>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QLocale>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpressionValidator>
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <optional>
#include <vector>

#include "Common/clEncoder.h"
#include "app/Toolkit.h"
#include "platform/DataProtection.h"
#include "platform/DateTime.h"
#include "platform/IniFile.h"
#include "platform/Paths.h"

namespace {

const char* const InProgressText = "Operation is in progress, press Stop to interrupt.";
const char* const ConnectionSection = "connection";
const char* const ConfigSection = "config";

// The items of the security drop-down, in their order, with their profile values and ports.
struct SecurityChoice {
    const char* item;
    const char* profileValue;
    TclSecurityMode mode;
    int defaultPort;
};
const SecurityChoice SecurityChoices[] = {
    {"TLS", "tls", TclSecurityMode::smImplicitTLS, 995},
    {"STARTTLS", "starttls", TclSecurityMode::smStartTLS, 110},
    {"None (not encrypted)", "none", TclSecurityMode::smNone, 110},
};
constexpr int TlsChoice = 0;
constexpr int NoneChoice = 2;

const SecurityChoice& ChoiceAt(int index) {
    return SecurityChoices[index >= 0 && index < int(std::size(SecurityChoices)) ? index
                                                                                 : TlsChoice];
}

// A profile value names its choice in any letter case; an unknown one gives TLS, the safe form.
int ChoiceOfProfileValue(const std::string& value) {
    for (int i = 0; i < int(std::size(SecurityChoices)); ++i) {
        if (QString::fromStdString(value).compare(SecurityChoices[i].profileValue,
                                                  Qt::CaseInsensitive) == 0) {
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

// The password as one line of base64 of its protected form.
std::string ProtectPassword(const std::string& password) {
    std::string encoded;
    TclEncoder().EncodeString(plat::DataProtection::ForCurrentUser().Protect(password), encoded,
                              cmMIMEBase64, true);
    return encoded;
}

// False for a value made by another user, on another machine, or damaged.
bool UnprotectPassword(const std::string& encoded, std::string& password) {
    try {
        std::string bytes;
        TclEncoder().DecodeString(encoded, bytes, cmMIMEBase64, true);
        return plat::DataProtection::ForCurrentUser().Unprotect(bytes, password);
    } catch (const std::exception&) {
        return false;
    }
}

// An exact half goes to the even neighbour.
std::int64_t RoundHalfEven(double value) {
    double lower = std::floor(value);
    double fraction = value - lower;
    auto result = static_cast<std::int64_t>(lower);
    if (fraction > 0.5 || (fraction == 0.5 && result % 2 != 0)) {
        ++result;
    }
    return result;
}

// The locale's long time format without its time zone name.
QString LongTimeFormat(const QLocale& locale) {
    QString format = locale.timeFormat(QLocale::LongFormat);
    QString result;
    bool quoted = false;
    for (QChar c : format) {
        if (c == u'\'') {
            quoted = !quoted;
        }
        if (quoted || c != u't') {
            result += c;
        }
    }
    return result.simplified();
}

} // namespace

bool KeepMessage(double today, double messageDate, int daysToLeave) {
    // Far outside any calendar: no day to count from, so never kept.
    if (!std::isfinite(messageDate) || std::fabs(messageDate) > 1e12 || !std::isfinite(today)) {
        return false;
    }
    return RoundHalfEven(today) - RoundHalfEven(messageDate) + 1 < std::int64_t(daysToLeave);
}

std::string DateTimeText(double value) {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, millisecond = 0;
    plat::DecodeDate(value, year, month, day);
    plat::DecodeTime(value, hour, minute, second, millisecond);
    // The system's locale is asked for its formats on every call, which was a quarter of a
    // scan's work on this thread; the formats are kept per locale, and the day's text for the
    // day before, which most messages in a mailbox share with their neighbour.
    struct Formats {
        QLocale locale;
        QString time;
        QDate day;
        QString dayText;
    };
    static thread_local std::optional<Formats> kept;
    QLocale locale;
    if (!kept || kept->locale != locale) {
        kept = Formats{locale, LongTimeFormat(locale), {}, {}};
    }
    const QDate date(year, month, day);
    if (!date.isValid() || date != kept->day) {
        kept->day = date;
        kept->dayText = locale.toString(date, QLocale::ShortFormat);
    }
    QString text = kept->dayText;
    if (hour != 0 || minute != 0 || second != 0 || millisecond != 0) {
        text += u' ';
        text += locale.toString(QTime(hour, minute, second, millisecond), kept->time);
    }
    return ToText(text);
}

std::string MessageLine(const std::string& subject, double date) {
    return subject + "; " + DateTimeText(date);
}

std::string SizeText(std::int64_t octets) {
    if (octets < 1024) {
        return std::to_string(octets) + " B";
    }
    static const char* const units[] = {"KB", "MB", "GB"};
    double value = double(octets) / 1024;
    std::size_t unit = 0;
    // 1023.96 KB would read "1024.0 KB": that is the next unit.
    while (value >= 1023.95 && unit + 1 < std::size(units)) {
        value /= 1024;
        ++unit;
    }
    char text[48];
    std::snprintf(text, sizeof text, "%.1f %s", value, units[unit]);
    return text;
}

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
      clMessageParser(nullptr), clPOP3(nullptr), FProfileFileName(std::move(profileFileName)) {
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
    setFixedSize(475, 316);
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
    Label6 = label("Msg Count", 112);
    Label4 = label("Days to leave", 138);
    Label5 = label("Msgs to leave", 166);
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
    edtPort->setText(QString::number(ChoiceAt(TlsChoice).defaultPort));
    edtMsgCount = edit(112, 71);
    edtMsgCount->setText("0");
    edtMsgCount->setEnabled(false);
    cbDays = new QComboBox(this);
    cbDays->setGeometry(86, 138, 71, 22);
    cbDays->setEditable(false);
    for (const char* item : {"0", "1", "2", "3", "4", "5"}) {
        cbDays->addItem(item);
    }
    cbDays->setCurrentIndex(1);
    lbMessages = new QListWidget(this);
    lbMessages->setGeometry(86, 166, 379, 97);
    lbMessages->setUniformItemSizes(true); // keeps long lists cheap to fill

    auto button = [this](const char* text, int x, int width) {
        auto* result = new QPushButton(text, this);
        result->setGeometry(x, 270, width, 25);
        result->setAutoDefault(false);
        return result;
    };
    btnConnect = button("Connect", 14, 75);
    btnDisconnect = button("Disconnect", 93, 75);
    btnSaveProfile = button("Save Profile", 172, 75);
    btnClean = button("Clean Account", 251, 122);
    btnStop = button("Stop", 377, 75);
    ProgressBar = new QProgressBar(this);
    ProgressBar->setGeometry(0, 299, 475, 17);
    ProgressBar->setRange(0, 100);
    ProgressBar->setValue(0);
    ProgressBar->setTextVisible(false);

    QWidget* order[] = {edtHost,    edtUser,    edtPassword,   cbSecurity,     edtPort,  cbDays,
                        lbMessages, btnConnect, btnDisconnect, btnSaveProfile, btnClean, btnStop};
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
}

void TMainForm::SecurityChanged(int index) {
    if (PortOfText(edtPort->text()) == ChoiceAt(FSecurityIndex).defaultPort) {
        edtPort->setText(QString::number(ChoiceAt(index).defaultPort));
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
    plat::IniFile profile(FProfileFileName);
    edtHost->setText(FromText(profile.ReadString(ConnectionSection, "host", "")));
    edtUser->setText(FromText(profile.ReadString(ConnectionSection, "user", "")));
    // Whole: a long password's protected form outgrows the limit of an ordinary value.
    std::string protectedPassword =
        profile.ReadWholeString(ConnectionSection, "protectedpassword", "");
    std::string password;
    if (protectedPassword.empty()) {
        password = profile.ReadString(ConnectionSection, "password", "");
    } else if (!UnprotectPassword(protectedPassword, password)) {
        password.clear(); // another user's or machine's profile: start without a password
    }
    edtPassword->setText(FromText(password));
    // Without any profile the safe form; a profile written before the choice existed kept its
    // sessions in plain text, and so it stays, shown in the drop-down.
    int security = TlsChoice;
    if (std::filesystem::exists(FProfileFileName)) {
        std::string value = profile.ReadString(ConnectionSection, "security", "");
        security = value.empty() ? NoneChoice : ChoiceOfProfileValue(value);
    }
    cbSecurity->setCurrentIndex(security);
    int port = PortOfText(FromText(profile.ReadString(ConnectionSection, "port", "")));
    edtPort->setText(QString::number(port != 0 ? port : ChoiceAt(security).defaultPort));
    int days = profile.ReadInteger(ConfigSection, "days", 0);
    cbDays->setCurrentIndex(days >= 0 && days < cbDays->count() ? days : -1);
}

void TMainForm::btnSaveProfileClick() {
    // The configuration folder may not exist yet; private like the profile. Should that fail,
    // writing the first value names the file.
    plat::CreateFolders(std::filesystem::path(FProfileFileName).parent_path().string(), 0700);
    plat::IniFile profile(FProfileFileName);
    profile.WriteString(ConnectionSection, "host", ToText(edtHost->text()));
    profile.WriteString(ConnectionSection, "user", ToText(edtUser->text()));
    profile.WriteString(ConnectionSection, "security",
                        ChoiceAt(cbSecurity->currentIndex()).profileValue);
    profile.WriteString(ConnectionSection, "port", ToText(edtPort->text()));
    profile.WriteString(ConnectionSection, "protectedpassword",
                        ProtectPassword(ToText(edtPassword->text())));
    // No plain copy stays behind, also where hand edits repeated the key or the section.
    profile.DeleteKeyEverywhere(ConnectionSection, "password");
    profile.WriteInteger(ConfigSection, "days", cbDays->currentIndex());
}

void TMainForm::btnConnectClick() {
    if (FBusy) {
        ui::ShowMessage(InProgressText);
        return;
    }
    // What the last scan saw no longer describes the session about to begin.
    FLowestExamined = std::numeric_limits<int>::max();
    FExamined.clear();
    FSizes.clear();
    if (clPOP3.Active()) {
        clPOP3.Close();
    }
    // Blanks around a pasted name are no part of it.
    const QString host = edtHost->text().trimmed();
    if (host.isEmpty()) {
        throw Exception("Enter the mail server's host name.");
    }
    clPOP3.SetServer(ToText(host));
    clPOP3.SetUserName(ToText(edtUser->text()));
    clPOP3.SetPassword(ToText(edtPassword->text()));
    const SecurityChoice& security = ChoiceAt(cbSecurity->currentIndex());
    if (PortOfText(edtPort->text()) == 0) {
        edtPort->setText(QString::number(security.defaultPort)); // an emptied box
    }
    clPOP3.SetSecurityMode(security.mode);
    clPOP3.SetPort(PortOfText(edtPort->text()));
    clPOP3.Open(!clPOP3.UserName().empty());
    UpdateCaption();
    ScanMessages();
}

void TMainForm::btnDisconnectClick() {
    if (FBusy) {
        ui::ShowMessage(InProgressText);
        return;
    }
    clPOP3.Close();
    UpdateCaption();
}

void TMainForm::btnStopClick() {
    FStopRequested = true;
    if (FBusy) {
        // A server that never completes the message in hand must not hold the pass: it gets
        // the time-out once more, and no later click or reply byte extends that.
        clPOP3.InterruptReply();
    }
}

void TMainForm::FormCloseQuery(bool& canClose) {
    canClose = !FBusy;
    if (FBusy) {
        ui::ShowMessage(InProgressText);
    }
}

void TMainForm::UpdateCaption() {
    setWindowTitle(clPOP3.Active() ? "Vantrel (Connected)" : "Vantrel");
}

// ---- The passes ----

int TMainForm::DaysToLeave() const {
    bool ok = false;
    int days = cbDays->currentText().toInt(&ok);
    return ok ? days : 0;
}

void TMainForm::StartProgress() {
    // An empty range would make Qt's bar show its endless busy animation.
    ProgressBar->setMaximum(std::max(FMsgCount, 1));
    ProgressBar->setMinimum(0);
    ProgressBar->setValue(0);
}

void TMainForm::StepProgress() {
    ProgressBar->setValue(ProgressBar->value() + 1);
}

void TMainForm::ScanMessages() {
    if (FBusy) {
        return;
    }
    BusyScope busy(FBusy);
    lbMessages->clear();
    FLowestExamined = std::numeric_limits<int>::max();
    FExamined.clear();
    FSizes.clear();
    try {
        FMsgCount = clPOP3.GetMessageCount();
        FLowestExamined = FMsgCount;
        if (FMsgCount > 0) {
            clPOP3.GetMessageSizes(FSizes); // a server that refuses gives the counts alone
        }
    } catch (const EclMailInterrupted&) {
        // Stop gave up on the server before any message was examined.
        edtMsgCount->setText(QString::number(FMsgCount));
        ui::ShowMessage("Stopped.");
        return;
    }
    StartProgress();
    FStopRequested = false;
    edtMsgCount->setText(QString::number(FMsgCount));
    if (FMsgCount > 0) {
        try {
            // From the last message to the first, each handed over once its header is parsed.
            clPOP3.RetrieveHeaders(FMsgCount - 1, 0, clPOP3.MessageParser(),
                                   [this](int n, const std::string&) {
                                       ExamineMessage(n);
                                       return !FStopRequested;
                                   });
        } catch (const EclMailInterrupted&) {
            // Stop gave up on the message in hand: it was not examined
        }
    }
    ui::ShowMessage(FStopRequested ? "Stopped." : "Completed.");
}

void TMainForm::ExamineMessage(int n) {
    int days = DaysToLeave(); // read anew: a change during the pass applies from here on
    double today = std::floor(plat::Now());
    if (KeepMessage(today, clMessageParser.Date(), days)) {
        auto* item = new QListWidgetItem(
            FromText(MessageLine(clMessageParser.Subject(), clMessageParser.Date())));
        item->setData(Qt::UserRole, n);
        lbMessages->addItem(item);
    }
    RecordExamined(n);
    FLowestExamined = n;
    StepProgress();
}

void TMainForm::btnCleanClick() {
    if (FBusy) {
        return;
    }
    if (!clPOP3.Active() || FMsgCount == 0) {
        ui::ShowMessage("There are no messages to delete, press Connect to refresh.");
        return;
    }
    std::vector<bool> listed = ListedIndices();
    std::string summary, details;
    DescribeDeletion(listed, summary, details);
    if (!ui::Confirm("Are you sure you want to delete mail messages permanently ?", summary,
                     details)) {
        return;
    }
    BusyScope busy(FBusy);
    StartProgress();
    FStopRequested = false;
    // Only what the last scan examined and did not list is deleted. A scan ended by Stop or an
    // error never reached the indices below FirstExamined(): the list says nothing about them,
    // so they stay on the server, and the pass does not walk them (a count may be huge).
    const int first = FirstExamined();
    std::vector<int> doomed;
    for (int n = FMsgCount - 1; n >= first; --n) {
        if (!listed[static_cast<std::size_t>(n - first)]) {
            doomed.push_back(n);
        }
    }
    // The bar steps once per message, from the last down; Stop is looked at after each step.
    int n = FMsgCount - 1;
    auto stepDownTo = [&](int until) {
        for (; n > until; --n) {
            StepProgress();
            if (FStopRequested) {
                return false;
            }
        }
        return true;
    };
    std::size_t next = 0;
    try {
        if (stepDownTo(doomed.empty() ? first - 1 : doomed.front())) {
            clPOP3.DeleteMessages(doomed, [&](int index, const std::string&) {
                ++next;
                // The deleted message's step, then those of the kept ones down to the next one.
                return stepDownTo(index - 1) &&
                       stepDownTo(next < doomed.size() ? doomed[next] : first - 1);
            });
        }
    } catch (const EclMailInterrupted&) {
        // Stop gave up on the server; without QUIT no mark is kept
    }
    ui::ShowMessage(FStopRequested ? "Stopped." : "Completed.");
}

void TMainForm::RecordExamined(int index) {
    FExamined.push_back({index, clMessageParser.Subject(), clMessageParser.Date()});
}

// One look at the list, so a pass stays linear however long the list is.
std::vector<bool> TMainForm::ListedIndices() const {
    const int first = FirstExamined();
    std::vector<bool> listed(static_cast<std::size_t>(std::max(FMsgCount - first, 0)), false);
    for (int row = 0; row < lbMessages->count(); ++row) {
        int index = lbMessages->item(row)->data(Qt::UserRole).toInt();
        if (index >= first && index < FMsgCount) {
            listed[static_cast<std::size_t>(index - first)] = true;
        }
    }
    return listed;
}

namespace {

std::string Count(int count, const char* one, const char* many) {
    return std::to_string(count) + ' ' + (count == 1 ? one : many);
}

} // namespace

void TMainForm::DescribeDeletion(const std::vector<bool>& listed, std::string& summary,
                                 std::string& details) const {
    // The clean pass deletes exactly the examined messages without a line in the list.
    std::vector<const ExaminedMessage*> deleted;
    for (const ExaminedMessage& message : FExamined) {
        if (message.index >= FirstExamined() && message.index < FMsgCount &&
            !listed[static_cast<std::size_t>(message.index - FirstExamined())]) {
            deleted.push_back(&message);
        }
    }
    std::stable_sort(deleted.begin(), deleted.end(),
                     [](auto* a, auto* b) { return a->index > b->index; });
    std::int64_t octets = 0;
    bool sized = !FSizes.empty();
    details.clear();
    for (const ExaminedMessage* message : deleted) {
        auto at = static_cast<std::size_t>(message->index);
        if (at >= FSizes.size() || FSizes[at] < 0) {
            sized = false;
        } else {
            octets += FSizes[at];
        }
        details += MessageLine(message->subject, message->date) + '\n';
    }
    if (!details.empty()) {
        details.pop_back();
    }
    const int count = static_cast<int>(deleted.size());
    const int stay = FMsgCount - count;
    summary = std::to_string(count) + " of " + Count(FMsgCount, "message", "messages");
    if (sized) {
        summary += " (" + SizeText(octets) + ")";
    }
    summary += " will be deleted; " + std::to_string(stay) + (stay == 1 ? " stays." : " stay.");
    const int unexamined = FirstExamined();
    if (unexamined > 0) {
        summary += " The scan did not examine " + Count(unexamined, "message", "messages") +
                   (unexamined == 1 ? "; it is left alone." : "; they are left alone.");
    }
}
