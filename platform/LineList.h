#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace plat {

// An ordered list of text lines without line ends that tells its owner of every change.
// The lines share one text with an end offset each: a header of millions of short lines
// costs its text plus four bytes a line, not a string object a line.
class LineList {
public:
    LineList() = default;
    LineList(std::initializer_list<std::string> lines);
    LineList(const LineList& other) : FText(other.FText), FEnds(other.FEnds) {}
    LineList& operator=(const LineList& other) {
        Assign(other);
        return *this;
    }

    // Called after every change (once at the end of a BeginUpdate/EndUpdate bracket).
    std::function<void()> OnChange;

    int Count() const { return static_cast<int>(FEnds.size()); }
    bool Empty() const { return FEnds.empty(); }
    // Valid until the list next changes.
    std::string_view operator[](int index) const {
        const std::size_t i = static_cast<std::size_t>(index);
        if (index < 0 || i >= FEnds.size()) {
            OutOfRange();
        }
        const std::size_t start = Start(i);
        return std::string_view(FText.data() + start, FEnds[i] - start);
    }
    // A copy of the lines, for small lists.
    std::vector<std::string> Lines() const;

    void Set(int index, std::string_view line);
    int Add(std::string_view line);
    void Insert(int index, std::string_view line);
    void Delete(int index);
    void Clear();
    void Assign(const LineList& other);
    // Takes the other's lines instead of copying them; the other is left empty.
    void Assign(LineList&& other);
    void AddLines(const LineList& other);
    // Appends count lines of other from first on, with one change.
    void AddLines(const LineList& other, int first, int count);
    int IndexOf(std::string_view line) const;

    // Each line followed by CR LF.
    std::string Text() const;
    // Replaces the lines with text split at CR LF, LF or CR; a final line end adds no empty line.
    void SetText(const std::string& text);

    void BeginUpdate() { ++FUpdateCount; }
    void EndUpdate();

    bool operator==(const LineList& other) const {
        return FEnds == other.FEnds && FText == other.FText;
    }

private:
    void Changed();
    std::size_t Start(std::size_t index) const { return index ? FEnds[index - 1] : 0; }
    // Moves the ends of the lines from index on by delta bytes.
    void Shift(std::size_t index, std::ptrdiff_t delta);
    void CheckRoom(std::size_t added) const;
    [[noreturn]] static void OutOfRange();

    std::string FText;
    std::vector<std::uint32_t> FEnds;
    int FUpdateCount = 0;
    bool FPendingChange = false;
};

} // namespace plat
