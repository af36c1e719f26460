#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace plat {

// An ordered list of text lines without line ends that tells its owner of every change.
class LineList {
public:
    LineList() = default;
    LineList(std::initializer_list<std::string> lines) : FLines(lines) {}
    LineList(const LineList& other) : FLines(other.FLines) {}
    LineList& operator=(const LineList& other) {
        Assign(other);
        return *this;
    }

    // Called after every change (once at the end of a BeginUpdate/EndUpdate bracket).
    std::function<void()> OnChange;

    int Count() const { return static_cast<int>(FLines.size()); }
    bool Empty() const { return FLines.empty(); }
    const std::string& operator[](int index) const {
        return FLines.at(static_cast<std::size_t>(index));
    }
    const std::vector<std::string>& Lines() const { return FLines; }

    void Set(int index, std::string line);
    int Add(std::string line);
    void Insert(int index, std::string line);
    void Delete(int index);
    void Clear();
    void Assign(const LineList& other);
    // Takes the other's lines instead of copying them; the other is left empty.
    void Assign(LineList&& other);
    void AddLines(const LineList& other);
    int IndexOf(const std::string& line) const;

    // Each line followed by CR LF.
    std::string Text() const;
    // Replaces the lines with text split at CR LF, LF or CR; a final line end adds no empty line.
    void SetText(const std::string& text);

    void BeginUpdate() { ++FUpdateCount; }
    void EndUpdate();

    bool operator==(const LineList& other) const { return FLines == other.FLines; }

private:
    void Changed();

    std::vector<std::string> FLines;
    int FUpdateCount = 0;
    bool FPendingChange = false;
};

} // namespace plat
