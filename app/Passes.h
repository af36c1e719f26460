#pragma once

// The two passes over the mailbox, the scan and the clean pass, apart from any window: what the
// scan examined and kept, what the clean pass deletes, and what the confirmation tells of it.
// Whoever runs them (the window, the command line) shows their course through TPassesView.

#include <cstdint>
#include <deque>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/TextStore.h"

class TclMessageParser;
class TclPOP3;

// How a pass ended without an error (an error leaves the pass as an exception).
enum class TPassEnd { peCompleted, peStopped };

// What the scan learnt of one examined message.
struct TExaminedMessage {
    int index;
    bool kept;
    std::string subject;
    double date;
};

// The same as the view hears of it while the scan runs: the subject is the parser's, valid
// during the call (most are never kept, so none is copied for it).
struct TExaminedHeader {
    int index;
    bool kept;
    std::string_view subject;
    double date;
};

class TPassesView {
public:
    virtual ~TPassesView() = default;

    // Read anew for every message: a change during the scan applies from the next one on.
    virtual int DaysToLeave() = 0;
    // The text of a date-time value in the confirmation's details lines.
    virtual std::string DateText(double date) const = 0;

    // A scan begins: what the last one listed is gone.
    virtual void ScanStarted() {}
    // The scan counted the messages (or was stopped while counting: the count it had before).
    virtual void Counted(int /*msgCount*/) {}
    virtual void ProgressStarted(int /*maximum*/) {}
    virtual void ProgressStepped() {}
    virtual void Examined(const TExaminedHeader& /*message*/) {}
    // The server confirmed the deletion mark of the message.
    virtual void Deleted(int /*index*/) {}
    virtual void PassEnded(TPassEnd /*end*/) {}
};

class TMailboxPasses {
public:
    // Known, not owned: the session, the parser it hands each header to, and the view.
    TMailboxPasses(TclPOP3& pop3, TclMessageParser& parser, TPassesView& view);

    // Forgets what the last scan saw: it no longer describes a session about to begin.
    void Forget();

    // Counts, fetches every header from the last message to the first and decides by age.
    // Nothing while a pass runs. A failing command ends the pass with its error; what was
    // examined until then stays.
    void Scan();

    // Whether there is anything a clean pass could work on.
    bool CanClean() const;
    // The confirmation's line of counts and sizes.
    std::string DeletionSummary() const;
    // One line per message the clean pass would delete, highest index first; made only when
    // they are read, since for a large mailbox they cost more than the question itself.
    std::string DeletionDetails() const;
    // The examined messages that were not kept, highest index first: what Clean deletes.
    std::vector<TExaminedMessage> Deletion() const;
    // Whether Deletion() holds any message, without copying them out.
    bool HasDeletion() const;
    // Marks the deletion for the server (it removes them at QUIT). Nothing while a pass runs.
    void Clean();

    // Ends the running pass after the message in hand; a server that holds that message gets
    // the time-out once more. Pressed again during the pass: the connection is shut at once.
    void Stop();

    bool Busy() const { return FBusy; }
    bool StopRequested() const { return FStopRequested; }
    int MsgCount() const { return FMsgCount; }
    // In the order examined; the subjects of kept messages are not kept (the list has them).
    std::vector<TExaminedMessage> Examined() const;
    // The sizes the server listed after the count, by index; empty when it gave none.
    const std::vector<std::int64_t>& Sizes() const { return FSizes; }
    // The indices the last scan examined run from FirstExamined() to MsgCount() - 1.
    int FirstExamined() const;

    // Records message `index` as examined, with the header now in the parser.
    void RecordExamined(int index, bool kept);

private:
    // What is kept of an examined message: 24 bytes, and the subject of one not kept.
    struct TRecord {
        double date;
        const char* subject;
        std::int32_t index;
        std::uint32_t subjectLength : 31;
        std::uint32_t kept : 1;
    };
    static TExaminedMessage Message(const TRecord& record);
    static std::string_view Subject(const TRecord& record) {
        return {record.subject, record.subjectLength};
    }
    // The records of Deletion(), highest index first.
    std::vector<const TRecord*> DeletionRecords() const;
    bool InDeletion(const TRecord& record, int firstExamined) const {
        return !record.kept && record.index >= firstExamined && record.index < FMsgCount;
    }
    void ExamineMessage(int n);
    void StartProgress();
    // Clears the busy flag on every way out of a pass.
    struct BusyScope {
        explicit BusyScope(bool& busy) : FFlag(busy) { FFlag = true; }
        ~BusyScope() { FFlag = false; }
        bool& FFlag;
    };

    TclPOP3& FPOP3;
    TclMessageParser& FParser;
    TPassesView& FView;
    int FMsgCount = 0;
    bool FBusy = false;
    bool FStopRequested = false;
    int FStopPresses = 0; // in the pass in hand
    // The lowest index the last scan examined; FMsgCount or more when it examined none.
    int FLowestExamined = 0;
    // In the order examined; in blocks, not one array that doubles, and the subjects back to
    // back, so a huge mailbox costs what it must (a scan may examine millions).
    std::deque<TRecord> FExamined;
    TTextStore FSubjects;
    std::vector<std::int64_t> FSizes;
};

// Whether a message dated `messageDate` is left on the server with `daysToLeave`, today being
// `today` (both local date-time values).
bool KeepMessage(double today, double messageDate, int daysToLeave);

// The octets of the messages at `indices` by `sizes`; false when one has no size or the sum
// passes what a real mailbox holds (a hostile list: the sum cannot overflow).
bool SumOctets(const std::vector<std::int64_t>& sizes, std::span<const int> indices,
               std::int64_t& octets);

// A size in octets in B, KB, MB or GB (1 KB = 1024 B), one decimal above bytes.
std::string SizeText(std::int64_t octets);
