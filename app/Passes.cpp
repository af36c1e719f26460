#include "app/Passes.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

#include "Common/clMessageParser.h"
#include "mail/clPOP3.h"
#include "platform/DateTime.h"

namespace {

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

// No real mailbox holds this much (1 PiB): a sum past it says the server's sizes are made up.
constexpr std::int64_t MaxMailboxOctets = std::int64_t{1} << 50;

std::string Count(int count, const char* one, const char* many) {
    return std::to_string(count) + ' ' + (count == 1 ? one : many);
}

} // namespace

bool KeepMessage(double today, double messageDate, int daysToLeave) {
    // Far outside any calendar: no day to count from, so never kept.
    if (!std::isfinite(messageDate) || std::fabs(messageDate) > 1e12 || !std::isfinite(today)) {
        return false;
    }
    return RoundHalfEven(today) - RoundHalfEven(messageDate) + 1 < std::int64_t(daysToLeave);
}

bool SumOctets(const std::vector<std::int64_t>& sizes, std::span<const int> indices,
               std::int64_t& octets) {
    octets = 0;
    for (int index : indices) {
        const auto at = static_cast<std::size_t>(index);
        // Summed only as far as a real mailbox goes, so a hostile list cannot overflow it.
        if (index < 0 || at >= sizes.size() || sizes[at] < 0 ||
            sizes[at] > MaxMailboxOctets - octets) {
            return false;
        }
        octets += sizes[at];
    }
    return true;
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

TMailboxPasses::TMailboxPasses(TclPOP3& pop3, TclMessageParser& parser, TPassesView& view)
    : FPOP3(pop3), FParser(parser), FView(view) {
    // The scan that follows every login counts and lists first: where the server takes
    // commands ahead of their replies, those go out with the login.
    FPOP3.SetCountWithLogin(true);
}

void TMailboxPasses::Forget() {
    FLowestExamined = std::numeric_limits<int>::max();
    FExamined.clear();
    FExamined.shrink_to_fit();
    FSubjects.Clear();
    FSizes.clear();
    FSizes.shrink_to_fit();
}

int TMailboxPasses::FirstExamined() const {
    return std::min(FLowestExamined, FMsgCount);
}

void TMailboxPasses::StartProgress() {
    FView.ProgressStarted(FMsgCount);
}

void TMailboxPasses::Scan() {
    if (FBusy) {
        return;
    }
    BusyScope busy(FBusy);
    FStopPresses = 0;
    FView.ScanStarted();
    Forget();
    try {
        FMsgCount = FPOP3.GetMessageCount();
        FLowestExamined = FMsgCount;
        if (FMsgCount > 0) {
            FPOP3.GetMessageSizes(FSizes); // a server that refuses gives the counts alone
        }
    } catch (const EclMailInterrupted&) {
        // Stop gave up on the server before any message was examined.
        FView.Counted(FMsgCount);
        FView.PassEnded(TPassEnd::peStopped);
        return;
    }
    StartProgress();
    FStopRequested = false;
    FView.Counted(FMsgCount);
    if (FMsgCount > 0) {
        try {
            // From the last message to the first, each handed over once its header is parsed.
            FPOP3.RetrieveHeaders(FMsgCount - 1, 0, &FParser, [this](int n, const std::string&) {
                ExamineMessage(n);
                return !FStopRequested;
            });
        } catch (const EclMailInterrupted&) {
            // Stop gave up on the message in hand: it was not examined
        }
    }
    FView.PassEnded(FStopRequested ? TPassEnd::peStopped : TPassEnd::peCompleted);
}

void TMailboxPasses::ExamineMessage(int n) {
    const int days = FView.DaysToLeave();
    const double today = std::floor(plat::Now());
    const bool kept = KeepMessage(today, FParser.Date(), days);
    RecordExamined(n, kept);
    FLowestExamined = n;
    FView.Examined({n, kept, FParser.Subject(), FParser.Date()});
    FView.ProgressStepped();
}

void TMailboxPasses::RecordExamined(int index, bool kept) {
    // Only the confirmation's details need a subject, and they name only what goes.
    constexpr std::size_t longest = (std::uint32_t{1} << 31) - 1;
    const std::string_view subject =
        kept ? std::string_view()
             : FSubjects.Add(std::string_view(FParser.Subject()).substr(0, longest));
    FExamined.push_back({FParser.Date(), subject.data(), index,
                         static_cast<std::uint32_t>(subject.size()), kept ? 1u : 0u});
}

TExaminedMessage TMailboxPasses::Message(const TRecord& record) {
    return {record.index, record.kept != 0, std::string(Subject(record)), record.date};
}

std::vector<TExaminedMessage> TMailboxPasses::Examined() const {
    std::vector<TExaminedMessage> examined;
    examined.reserve(FExamined.size());
    for (const TRecord& record : FExamined) {
        examined.push_back(Message(record));
    }
    return examined;
}

bool TMailboxPasses::CanClean() const {
    return FPOP3.Active() && FMsgCount > 0;
}

std::vector<const TMailboxPasses::TRecord*> TMailboxPasses::DeletionRecords() const {
    // Only what the last scan examined and did not keep. A scan ended by Stop or an error never
    // reached the indices below FirstExamined(): nothing is known of them, so they stay.
    const int first = FirstExamined();
    std::vector<const TRecord*> deleted;
    for (const TRecord& record : FExamined) {
        if (InDeletion(record, first)) {
            deleted.push_back(&record);
        }
    }
    auto higher = [](auto* a, auto* b) { return a->index > b->index; };
    // A scan counts down, so the records mostly come in order already.
    if (!std::is_sorted(deleted.begin(), deleted.end(), higher)) {
        std::stable_sort(deleted.begin(), deleted.end(), higher);
    }
    return deleted;
}

bool TMailboxPasses::HasDeletion() const {
    const int first = FirstExamined();
    return std::any_of(FExamined.begin(), FExamined.end(),
                       [&](const TRecord& record) { return InDeletion(record, first); });
}

std::vector<TExaminedMessage> TMailboxPasses::Deletion() const {
    std::vector<TExaminedMessage> deleted;
    for (const TRecord* record : DeletionRecords()) {
        deleted.push_back(Message(*record));
    }
    return deleted;
}

std::string TMailboxPasses::DeletionDetails() const {
    std::string details;
    for (const TRecord* record : DeletionRecords()) {
        details += Subject(*record);
        // 0 is what the parser leaves for a header without a readable date: no day to show.
        details += "; ";
        details += record->date == 0 ? std::string("(no date)") : FView.DateText(record->date);
        details += '\n';
    }
    if (!details.empty()) {
        details.pop_back();
    }
    return details;
}

std::string TMailboxPasses::DeletionSummary() const {
    const std::vector<const TRecord*> deleted = DeletionRecords();
    std::vector<int> indices;
    indices.reserve(deleted.size());
    for (const TRecord* record : deleted) {
        indices.push_back(record->index);
    }
    std::int64_t octets = 0;
    const bool sized = !FSizes.empty() && SumOctets(FSizes, indices, octets);
    const int count = static_cast<int>(deleted.size());
    const int stay = FMsgCount - count;
    std::string summary = std::to_string(count) + " of " + Count(FMsgCount, "message", "messages");
    if (sized) {
        summary += " (" + SizeText(octets) + ")";
    }
    summary += " will be deleted; " + std::to_string(stay) + (stay == 1 ? " stays." : " stay.");
    const int unexamined = FirstExamined();
    if (unexamined > 0) {
        summary += " The scan did not examine " + Count(unexamined, "message", "messages") +
                   (unexamined == 1 ? "; it is left alone." : "; they are left alone.");
    }
    return summary;
}

void TMailboxPasses::Clean() {
    if (FBusy) {
        return;
    }
    BusyScope busy(FBusy);
    FStopPresses = 0;
    StartProgress();
    FStopRequested = false;
    const int first = FirstExamined();
    std::vector<int> doomed;
    for (const TRecord* record : DeletionRecords()) {
        doomed.push_back(record->index);
    }
    // The bar steps once per message, from the last down; Stop is looked at after each step.
    // The pass does not walk below the examined ones (a count may be huge).
    int n = FMsgCount - 1;
    auto stepDownTo = [&](int until) {
        for (; n > until; --n) {
            FView.ProgressStepped();
            if (FStopRequested) {
                return false;
            }
        }
        return true;
    };
    std::size_t next = 0;
    try {
        if (stepDownTo(doomed.empty() ? first - 1 : doomed.front())) {
            FPOP3.DeleteMessages(doomed, [&](int index, const std::string&) {
                ++next;
                FView.Deleted(index);
                // The deleted message's step, then those of the kept ones down to the next one.
                return stepDownTo(index - 1) &&
                       stepDownTo(next < doomed.size() ? doomed[next] : first - 1);
            });
        }
    } catch (const EclMailInterrupted&) {
        // Stop gave up on the server; without QUIT no mark is kept
    }
    FView.PassEnded(FStopRequested ? TPassEnd::peStopped : TPassEnd::peCompleted);
}

void TMailboxPasses::Stop() {
    FStopRequested = true;
    if (FBusy) {
        // A server that never completes the message in hand must not hold the pass: it gets
        // the time-out once more, and no reply byte extends that; a user who presses again
        // does not want to wait even that long.
        FPOP3.InterruptReply(++FStopPresses > 1);
    }
}
