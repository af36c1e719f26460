#include "platform/LineList.h"

#include <algorithm>
#include <stdexcept>

namespace plat {

void LineList::Changed() {
    if (FUpdateCount > 0) {
        FPendingChange = true;
        return;
    }
    if (OnChange) {
        OnChange();
    }
}

void LineList::EndUpdate() {
    if (FUpdateCount > 0 && --FUpdateCount == 0 && FPendingChange) {
        FPendingChange = false;
        Changed();
    }
}

void LineList::Set(int index, std::string line) {
    FLines.at(static_cast<std::size_t>(index)) = std::move(line);
    Changed();
}

int LineList::Add(std::string line) {
    FLines.push_back(std::move(line));
    Changed();
    return Count() - 1;
}

void LineList::Insert(int index, std::string line) {
    if (index < 0 || index > Count()) {
        throw std::out_of_range("LineList::Insert");
    }
    FLines.insert(FLines.begin() + index, std::move(line));
    Changed();
}

void LineList::Delete(int index) {
    if (index < 0 || index >= Count()) {
        throw std::out_of_range("LineList::Delete");
    }
    FLines.erase(FLines.begin() + index);
    Changed();
}

void LineList::Clear() {
    if (FLines.empty()) {
        return;
    }
    FLines.clear();
    Changed();
}

void LineList::Assign(const LineList& other) {
    if (this == &other) {
        return;
    }
    FLines = other.FLines;
    Changed();
}

void LineList::Assign(LineList&& other) {
    if (this == &other) {
        return;
    }
    FLines = std::move(other.FLines);
    other.FLines.clear();
    Changed();
    other.Changed();
}

void LineList::AddLines(const LineList& other) {
    std::vector<std::string> copy = other.FLines;
    FLines.insert(FLines.end(), std::make_move_iterator(copy.begin()),
                  std::make_move_iterator(copy.end()));
    Changed();
}

int LineList::IndexOf(const std::string& line) const {
    auto it = std::find(FLines.begin(), FLines.end(), line);
    return it == FLines.end() ? -1 : static_cast<int>(it - FLines.begin());
}

std::string LineList::Text() const {
    std::size_t size = 0;
    for (const auto& line : FLines) {
        size += line.size() + 2;
    }
    std::string text;
    text.reserve(size);
    for (const auto& line : FLines) {
        text += line;
        text += "\r\n";
    }
    return text;
}

void LineList::SetText(const std::string& text) {
    // Counted first: a text of millions of short lines must not leave the list with room for
    // as many again.
    std::size_t count = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\n' || (text[i] == '\r' && (i + 1 == text.size() || text[i + 1] != '\n'))) {
            ++count;
        }
    }
    std::vector<std::string> lines;
    lines.reserve(count + 1);
    std::size_t start = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        char c = text[i];
        if (c == '\r' || c == '\n') {
            lines.emplace_back(text, start, i - start);
            if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
                ++i;
            }
            start = ++i;
        } else {
            ++i;
        }
    }
    if (start < text.size()) {
        lines.emplace_back(text, start, std::string::npos);
    }
    FLines = std::move(lines);
    Changed();
}

} // namespace plat
