/*
 * Keeps lines as one joined text plus a list of end offsets, where a line begins at the end of the
 * one before it. Edits check that the text still fits 32-bit offsets, change the text, bring the
 * offsets of that line and later ones into step, and then report through Changed. Bulk loading
 * builds a fresh text and offset list aside and swaps both in at the end. Text and offsets must
 * change together: the last offset equals the text's size.
 */
#include "platform/LineList.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <limits>
#include <stdexcept>

namespace plat {

LineList::LineList(std::initializer_list<std::string> lines) {
    for (const std::string& line : lines) {
        CheckRoom(line.size());
        FText += line;
        FEnds.push_back(static_cast<std::uint32_t>(FText.size()));
    }
}

void LineList::Changed() {
    // Inside a bracket the change is only remembered, so many edits reach the handler as one call.
    if (FUpdateCount > 0) {
        FPendingChange = true;
        return;
    }
    if (OnChange) {
        OnChange();
    }
}

void LineList::EndUpdate() {
    // Brackets nest: only the outermost end reports, and only if something changed. An end without
    // a begin is ignored, so the count never goes below zero.
    if (FUpdateCount > 0 && --FUpdateCount == 0 && FPendingChange) {
        FPendingChange = false;
        Changed();
    }
}

void LineList::CheckRoom(std::size_t added) const {
    // Offsets are 32 bits wide. Subtracting on this side avoids overflow, since the text's size is
    // already within the limit. Called before the text is touched, so a throw leaves the list as
    // it was.
    if (added > std::numeric_limits<std::uint32_t>::max() - FText.size()) {
        throw std::length_error("LineList");
    }
}

void LineList::Shift(std::size_t index, std::ptrdiff_t delta) {
    for (std::size_t i = index; i < FEnds.size(); ++i) {
        FEnds[i] = static_cast<std::uint32_t>(static_cast<std::ptrdiff_t>(FEnds[i]) + delta);
    }
}

void LineList::OutOfRange() {
    throw std::out_of_range("LineList::operator[]");
}

std::vector<std::string> LineList::Lines() const {
    std::vector<std::string> lines;
    lines.reserve(FEnds.size());
    for (int i = 0; i < Count(); ++i) {
        lines.emplace_back((*this)[i]);
    }
    return lines;
}

void LineList::Set(int index, std::string_view line) {
    // The index operator also does the range check, so a bad index throws before anything changes.
    const std::string_view old = (*this)[index];
    if (line.size() > old.size()) {
        CheckRoom(line.size() - old.size());
    }
    const std::size_t i = static_cast<std::size_t>(index);
    const std::size_t start = Start(i);
    const std::size_t oldSize = old.size();
    // The new line may be a view into this list's own text.
    const std::string copy(line);
    FText.replace(start, oldSize, copy);
    Shift(i, static_cast<std::ptrdiff_t>(copy.size()) - static_cast<std::ptrdiff_t>(oldSize));
    Changed();
}

int LineList::Add(std::string_view line) {
    CheckRoom(line.size());
    const char* text = FText.data();
    // Tests whether the line is a view into this list's own text. std::less orders unrelated
    // pointers reliably, which the built-in operators do not promise.
    if (std::less_equal<const char*>{}(text, line.data()) &&
        std::less<const char*>{}(line.data(), text + FText.size())) {
        const std::string copy(line);
        FText += copy;
    } else {
        FText += line;
    }
    FEnds.push_back(static_cast<std::uint32_t>(FText.size()));
    Changed();
    return Count() - 1;
}

void LineList::Insert(int index, std::string_view line) {
    // An index equal to Count() is allowed and appends.
    if (index < 0 || index > Count()) {
        throw std::out_of_range("LineList::Insert");
    }
    CheckRoom(line.size());
    const std::size_t i = static_cast<std::size_t>(index);
    const std::size_t start = Start(i);
    const std::string copy(line);
    FText.insert(start, copy);
    // The new line enters with zero length, its end at its start, and Shift then grows it and
    // moves the later ones. Inserting "x" at 1 into ends 2, 4 gives 2, 2, 4 and then 2, 3, 5.
    FEnds.insert(FEnds.begin() + index, static_cast<std::uint32_t>(start));
    Shift(i, static_cast<std::ptrdiff_t>(copy.size()));
    Changed();
}

void LineList::Delete(int index) {
    if (index < 0 || index >= Count()) {
        throw std::out_of_range("LineList::Delete");
    }
    const std::size_t i = static_cast<std::size_t>(index);
    const std::size_t start = Start(i);
    const std::size_t size = FEnds[i] - start;
    FText.erase(start, size);
    FEnds.erase(FEnds.begin() + index);
    // The erased entry is gone, so index i now names the line that followed it.
    Shift(i, -static_cast<std::ptrdiff_t>(size));
    Changed();
}

void LineList::Clear() {
    // Tests the ends, not the text: a list holding only empty lines has no text but still counts
    // as filled.
    if (FEnds.empty()) {
        return;
    }
    FText.clear();
    FEnds.clear();
    Changed();
}

void LineList::Assign(const LineList& other) {
    if (this == &other) {
        return;
    }
    FText = other.FText;
    FEnds = other.FEnds;
    Changed();
}

void LineList::Assign(LineList&& other) {
    if (this == &other) {
        return;
    }
    FText = std::move(other.FText);
    FEnds = std::move(other.FEnds);
    // A moved-from string or vector has unspecified contents, so both are cleared to keep the
    // other list consistent before its own handler runs.
    other.FText.clear();
    other.FEnds.clear();
    Changed();
    other.Changed();
}

void LineList::AddLines(const LineList& other) {
    AddLines(other, 0, other.Count());
}

void LineList::AddLines(const LineList& other, int first, int count) {
    // Comparing count with the remaining lines avoids the overflow that first + count could cause.
    if (first < 0 || count < 0 || count > other.Count() - first) {
        throw std::out_of_range("LineList::AddLines");
    }
    if (count == 0) {
        return;
    }
    const std::size_t begin = other.Start(static_cast<std::size_t>(first));
    const std::size_t end = other.FEnds[static_cast<std::size_t>(first + count - 1)];
    CheckRoom(end - begin);
    if (this == &other) {
        // Copied apart first: this list's text and ends move as it grows.
        LineList part;
        part.AddLines(other, first, count);
        AddLines(part, 0, count);
        return;
    }
    // The distance between a byte's place in the other text and here. With 10 bytes here and the
    // range beginning at 4, it is 6, so an end of 7 becomes 13. It is signed because it may be
    // negative.
    const auto shift = static_cast<std::int64_t>(FText.size()) - static_cast<std::int64_t>(begin);
    FText.append(other.FText, begin, end - begin);
    FEnds.reserve(FEnds.size() + static_cast<std::size_t>(count));
    for (int i = first; i < first + count; ++i) {
        FEnds.push_back(
            static_cast<std::uint32_t>(other.FEnds[static_cast<std::size_t>(i)] + shift));
    }
    Changed();
}

int LineList::IndexOf(std::string_view line) const {
    for (int i = 0; i < Count(); ++i) {
        if ((*this)[i] == line) {
            return i;
        }
    }
    return -1;
}

std::string LineList::Text() const {
    std::string text;
    // The exact final size: the joined text plus two bytes of line end for each line.
    text.reserve(FText.size() + 2 * FEnds.size());
    std::size_t start = 0;
    for (std::uint32_t end : FEnds) {
        text.append(FText, start, end - start);
        text += "\r\n";
        start = end;
    }
    return text;
}

namespace {

// The first c in [from, end), or end.
const char* Find(const char* from, const char* end, char c) {
    const void* found = std::memchr(from, c, static_cast<std::size_t>(end - from));
    return found ? static_cast<const char*>(found) : end;
}

} // namespace

void LineList::SetText(const std::string& text) {
    const char* const begin = text.data();
    const char* const end = begin + text.size();
    // Counted first, so that both parts are allocated once at their final size. Line ends are
    // found by memchr, which reads many bytes at a time.
    std::size_t feeds = 0;
    std::size_t returns = 0;
    std::size_t pairs = 0;
    for (const char* p = Find(begin, end, '\n'); p != end; p = Find(p + 1, end, '\n')) {
        ++feeds;
    }
    for (const char* p = Find(begin, end, '\r'); p != end; p = Find(p + 1, end, '\r')) {
        ++returns;
        // A CR LF pair was counted both as a feed and as a return, but ends only one line.
        pairs += p + 1 != end && p[1] == '\n' ? 1 : 0;
    }
    std::string kept;
    kept.reserve(text.size() - feeds - returns);
    std::vector<std::uint32_t> ends;
    // The extra one is for a last line without a line end: "a\r\nb" has 1 feed, 1 return and 1
    // pair, giving 2.
    ends.reserve(feeds + returns - pairs + 1);
    auto addLine = [&](const char* from, const char* to) {
        const auto size = static_cast<std::size_t>(to - from);
        if (size > std::numeric_limits<std::uint32_t>::max() - kept.size()) {
            throw std::length_error("LineList");
        }
        kept.append(from, size);
        ends.push_back(static_cast<std::uint32_t>(kept.size()));
    };
    // The next CR and the next LF at or after p, each searched again only once passed.
    const char* cr = Find(begin, end, '\r');
    const char* lf = Find(begin, end, '\n');
    for (const char* p = begin; p != end;) {
        // A text with only LF leaves cr at the end after one search, so the scan stays linear
        // instead of looking for a CR again on each line.
        if (cr < p) {
            cr = Find(p, end, '\r');
        }
        if (lf < p) {
            lf = Find(p, end, '\n');
        }
        const char* lineEnd = std::min(cr, lf);
        addLine(p, lineEnd);
        if (lineEnd == end) {
            break;
        }
        // Steps over CR LF as one line end. If that reaches the end of the text the loop stops, so
        // no empty line is added.
        p = lineEnd + (*lineEnd == '\r' && lineEnd + 1 != end && lineEnd[1] == '\n' ? 2 : 1);
    }
    // The members are replaced only here, so a length error thrown while building leaves the old
    // lines in place.
    FText = std::move(kept);
    FEnds = std::move(ends);
    Changed();
}

} // namespace plat
