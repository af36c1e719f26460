#include "Common/clMCUtils.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <optional>

#include <openssl/evp.h>

#include "Common/clCharSetTranslator.h"
#include "platform/Exception.h"
#include "platform/IntConvert.h"

// ---- Heap blocks ----

namespace {
[[noreturn]] void HeapFailure() {
    throw plat::AssertionFailed("clMCUtils");
}
} // namespace

char* AllocBuffer(std::size_t size) {
    if (size == 0) {
        return nullptr;
    }
    auto* block = static_cast<char*>(std::malloc(size));
    if (!block) {
        HeapFailure();
    }
    return block;
}

void FreeBuffer(char*& block) {
    if (block) {
        std::free(block);
        block = nullptr;
    }
}

void ResizeBuffer(char*& block, std::size_t size) {
    if (!block) {
        block = AllocBuffer(size);
        return;
    }
    // realloc to 0 would free the block; a resized block stays a block.
    auto* resized = static_cast<char*>(std::realloc(block, size == 0 ? 1 : size));
    if (!resized) {
        HeapFailure();
    }
    block = resized;
}

// ---- Words, address test, digest ----

namespace {

bool IsDelimiter(char c, std::string_view delimiters) {
    return delimiters.find(c) != std::string_view::npos;
}

bool WordBeginsAt(std::size_t i, std::string_view text, std::string_view delimiters) {
    return !IsDelimiter(text[i], delimiters) && (i == 0 || IsDelimiter(text[i - 1], delimiters));
}

} // namespace

int WordStart(int n, std::string_view text, std::string_view delimiters) {
    int count = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (WordBeginsAt(i, text, delimiters) && ++count == n) {
            return static_cast<int>(i) + 1;
        }
    }
    return 0;
}

int CountWords(std::string_view text, std::string_view delimiters) {
    int count = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        count += WordBeginsAt(i, text, delimiters) ? 1 : 0;
    }
    return count;
}

std::string GetNthWord(int n, std::string_view text, std::string_view delimiters) {
    int start = WordStart(n, text, delimiters);
    if (start == 0) {
        return {};
    }
    std::string_view rest = text.substr(static_cast<std::size_t>(start - 1));
    return std::string(rest.substr(0, rest.find_first_of(delimiters)));
}

bool IsIPAddress(std::string_view text) {
    if (CountWords(text, ".") != 4) {
        return false;
    }
    for (int n = 4; n >= 1; --n) {
        int value = 0;
        if (!plat::TryStrToInt(GetNthWord(n, text, "."), value) || value < 0 || value > 255) {
            return false;
        }
    }
    return true;
}

std::string MD5HexDigest(std::string_view text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(text.data(), text.size(), digest, &length, EVP_md5(), nullptr) != 1) {
        throw Exception("MD5 digest unavailable");
    }
    static const char hex[] = "0123456789abcdef";
    std::string result;
    result.reserve(length * 2);
    for (unsigned int i = 0; i < length; ++i) {
        result += hex[digest[i] >> 4];
        result += hex[digest[i] & 0x0F];
    }
    return result;
}

// ---- Header fields ----

namespace {
namespace fields {

bool IsTrimmed(char c) {
    return static_cast<unsigned char>(c) <= 32;
}

char Lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

char Upper(char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

std::string LowerCase(std::string s) {
    for (char& c : s) {
        c = Lower(c);
    }
    return s;
}

bool SameText(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                              [](char x, char y) { return Lower(x) == Lower(y); });
}

bool IsContinuation(std::string_view line) {
    return !line.empty() && (line[0] == ' ' || line[0] == '\t');
}

std::string_view TrimView(std::string_view s) {
    while (!s.empty() && IsTrimmed(s.front())) {
        s.remove_prefix(1);
    }
    while (!s.empty() && IsTrimmed(s.back())) {
        s.remove_suffix(1);
    }
    return s;
}

// A backslash makes the next character literal; an unescaped double quote becomes a blank.
std::string Unquote(std::string_view source) {
    std::string result;
    result.reserve(source.size());
    for (std::size_t i = 0; i < source.size(); ++i) {
        if (source[i] == '\\') {
            if (++i < source.size()) {
                result += source[i];
            }
        } else {
            result += source[i] == '"' ? ' ' : source[i];
        }
    }
    return result;
}

bool IsLinearWhiteSpace(std::string_view s) {
    return std::all_of(s.begin(), s.end(),
                       [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; });
}

// Splits at CR LF, CR or LF; a line end at the very end adds no empty line.
plat::LineList SplitLines(const std::string& text) {
    plat::LineList lines;
    lines.SetText(text);
    return lines;
}

std::string Replace(const std::string& s, char from, const char* to) {
    std::string result;
    result.reserve(s.size());
    for (char c : s) {
        if (c == from) {
            result += to;
        } else {
            result += c;
        }
    }
    return result;
}

// Base64 as RFC 2045 writes it: only the alphabet, then at most two "=" that fill the last
// group. Missing padding is forgiven; anything else would decode into garbage.
bool IsBase64Text(std::string_view text) {
    std::size_t data = text.find('=');
    data = data == std::string_view::npos ? text.size() : data;
    const std::size_t padding = text.size() - data;
    const bool alphabet = std::all_of(text.begin(), text.begin() + data, [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
               c == '+' || c == '/';
    });
    return alphabet && data % 4 != 1 && padding <= 2 &&
           text.find_first_not_of('=', data) == std::string_view::npos &&
           (padding == 0 || text.size() % 4 == 0);
}

// Decodes the text of one encoded word into its bytes; false when it cannot be decoded. A
// base64 text holding a "?" is none (RFC 2047 section 5): so a word that fails is never read
// again from inside, where the next "=?" would start.
bool DecodeWordBytes(char letter, std::string_view text, std::string& bytes) {
    TclEncodeMethod method = EncodingLetterToMethod(std::string(1, letter));
    if (method == cmNone || (method == cmMIMEBase64 && !IsBase64Text(text))) {
        return false;
    }
    try {
        TclEncoder encoder;
        encoder.DecodeString(method == cmMIMEQuotedPrintable ? Replace(std::string(text), '_', " ")
                                                             : std::string(text),
                             bytes, method, false);
    } catch (const std::exception&) {
        return false;
    }
    return true;
}

// The bytes of encoded words in local text. An RFC 2231 language suffix (utf-8*en) is not part
// of the charset name.
std::string TranslateWords(std::string_view charSet, const std::string& bytes) {
    return TclCharSetTranslator::TranslateString(std::string(charSet.substr(0, charSet.find('*'))),
                                                 false, bytes);
}

const std::array<std::string, 12> MonthNames = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
const std::array<std::string, 12> FullMonthNames = {
    "January", "February", "March",     "April",   "May",      "June",
    "July",    "August",   "September", "October", "November", "December"};

const std::array<std::string, 14> DayNames = {
    "Mon",    "Tue",     "Wed",       "Thu",      "Fri",    "Sat",      "Sun",
    "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday", "Sunday"};

// The zone names of RFC 5322 section 4.3 with their hours, and UTC; military letters and other
// names count as 0, as "-0000" does.
struct NamedZone {
    const char* Name;
    int Hours;
};
constexpr NamedZone NamedZones[] = {{"UT", 0},   {"UTC", 0},  {"GMT", 0},  {"Z", 0},
                                    {"EST", -5}, {"EDT", -4}, {"CST", -6}, {"CDT", -5},
                                    {"MST", -7}, {"MDT", -6}, {"PST", -8}, {"PDT", -7}};

// A date without its comments (nested ones too; one left open runs to the end), with every run
// of folding white space (and other control characters) made one blank, none at the ends and
// none around the colons of the time.
std::string CleanDate(std::string_view text) {
    // The result is never longer than the text: a blank is put only for what was dropped.
    std::string result(text.size(), '\0');
    std::size_t length = 0;
    int depth = 0;
    bool blank = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (depth > 0) {
            if (c == '\\') {
                ++i;
            } else if (c == '(') {
                ++depth;
            } else if (c == ')') {
                --depth;
            }
        } else if (c == '(') {
            depth = 1;
            blank = true; // a comment separates what stands around it
        } else if (IsTrimmed(c)) {
            blank = true;
        } else {
            if (blank && length > 0 && c != ':' && result[length - 1] != ':') {
                result[length++] = ' ';
            }
            blank = false;
            result[length++] = c;
        }
    }
    result.resize(length);
    return result;
}

int MonthNumber(const std::string& name) {
    int index = IndexOfText(name, MonthNames);
    return (index >= 0 ? index : IndexOfText(name, FullMonthNames)) + 1;
}

int ReadNumber(const std::string& text) {
    if (text.empty() || text.size() > 9 ||
        !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        throw plat::ConvertError("'" + text + "' is not a valid integer value");
    }
    return std::stoi(text);
}

// Hours and minutes, optionally seconds, separated by colons; as seconds of the day.
int ReadTime(const std::string& text) {
    int parts[3] = {0, 0, 0};
    int count = 0;
    std::size_t start = 0;
    bool valid = true;
    while (valid) {
        std::size_t colon = text.find(':', start);
        std::string part = text.substr(start, colon == std::string::npos ? colon : colon - start);
        valid = count < 3 && !part.empty() && part.size() <= 2 &&
                std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; });
        if (valid) {
            parts[count++] = std::stoi(part);
        }
        if (colon == std::string::npos) {
            break;
        }
        start = colon + 1;
    }
    if (!valid || count < 2 || parts[0] > 23 || parts[1] > 59 || parts[2] > 60) {
        throw plat::ConvertError("'" + text + "' is not a valid time");
    }
    // A leap second is read as the next minute's first second.
    return parts[0] * 3600 + parts[1] * 60 + parts[2];
}

// The time of day, with "AM" or "PM" after it when the clock has 12 hours.
double ReadClock(const std::string& time, std::string& rest) {
    int seconds = ReadTime(time);
    std::string marker = rest.substr(0, rest.find(' '));
    const bool pm = SameText(marker, "PM");
    if (pm || SameText(marker, "AM")) {
        rest.erase(0, std::min(marker.size() + 1, rest.size()));
        const int hour = seconds / 3600;
        if (pm && hour < 12) {
            seconds += 12 * 3600;
        } else if (!pm && hour == 12) {
            seconds -= 12 * 3600;
        }
    }
    if (seconds == 24 * 3600) {
        return 1.0; // 23:59:60
    }
    return plat::EncodeTime(seconds / 3600, seconds / 60 % 60, seconds % 60, 0);
}

// Cuts the text before the first blank off source. With lastPart, a text without a blank is
// taken whole, so the last part of a date is read also when nothing follows it.
bool TakePart(std::string& source, std::string& part, bool lastPart) {
    std::size_t blank = source.find(' ');
    if (blank != std::string::npos) {
        part = source.substr(0, blank);
        source.erase(0, blank + 1);
        return true;
    }
    if (lastPart && !source.empty()) {
        part = std::move(source);
        source.clear();
        return true;
    }
    return false;
}

// Two-digit years 00 to 49 are 2000 to 2049 and 50 to 99 are 1950 to 1999; a three-digit
// year counts from 1900 (RFC 5322 section 4.3).
int FullYear(const std::string& text) {
    int year = ReadNumber(text);
    if (text.size() <= 2) {
        return year + (year < 50 ? 2000 : 1900);
    }
    return text.size() == 3 ? year + 1900 : year;
}

// A numeric zone's offset from UTC as a fraction of a day; both date readers take it from
// here, so that they agree to the last bit.
double ZoneOffset(bool west, int hours, int minutes) {
    const double offset = (hours * 60 + minutes) / 1440.0;
    return west ? -offset : offset;
}

} // namespace fields
} // namespace

namespace {

// The name of the field a line begins, without the blanks before its colon (RFC 5322 section
// 4.5); false for a continuation line and a line without a colon.
bool FieldNameOf(std::string_view line, std::string_view& name) {
    if (fields::IsContinuation(line)) {
        return false;
    }
    // A name is short: a plain loop finds its colon sooner than a call to search for it.
    std::size_t colon = 0;
    while (colon < line.size() && line[colon] != ':') {
        ++colon;
    }
    if (colon == line.size()) {
        return false;
    }
    name = line.substr(0, colon);
    while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) {
        name.remove_suffix(1);
    }
    return true;
}

} // namespace

void GetHeaderFieldList(int startFrom, const plat::LineList& source,
                        TclHeaderFieldList& fieldList) {
    // Nothing is reserved: a header of millions of short lines would take an entry per line.
    for (int i = std::max(startFrom, 0); i < source.Count(); ++i) {
        const std::string_view line = source[i];
        if (line.empty()) {
            break;
        }
        std::string_view name;
        if (FieldNameOf(line, name)) {
            fieldList.push_back({fields::LowerCase(std::string(name)), i});
        }
    }
}

void IndexHeaderFields(int startFrom, const plat::LineList& source,
                       std::span<const std::string_view> names, std::span<int> at) {
    std::fill(at.begin(), at.end(), -1);
    std::size_t missing = std::min(names.size(), at.size());
    for (int i = std::max(startFrom, 0); missing > 0 && i < source.Count(); ++i) {
        const std::string_view line = source[i];
        if (line.empty()) {
            break;
        }
        std::string_view name;
        if (!FieldNameOf(line, name)) {
            continue;
        }
        const char first = name.empty() ? '\0' : fields::Lower(name[0]);
        for (std::size_t k = 0; k < names.size() && k < at.size(); ++k) {
            if (at[k] < 0 && name.size() == names[k].size() &&
                first == fields::Lower(names[k][0]) && fields::SameText(name, names[k])) {
                at[k] = i;
                --missing;
                break;
            }
        }
    }
}

std::string GetHeaderFieldValue(const plat::LineList& source, const TclHeaderFieldList& fieldList,
                                const std::string& name) {
    auto found = std::find_if(fieldList.begin(), fieldList.end(), [&](const TclHeaderFieldInfo& f) {
        return fields::SameText(f.Name, name);
    });
    if (found == fieldList.end()) {
        return {};
    }
    return GetHeaderFieldValueAt(source, found->LineIndex);
}

std::string GetHeaderFieldValueAt(const plat::LineList& source, int lineIndex) {
    if (lineIndex < 0 || lineIndex >= source.Count()) {
        return {};
    }
    std::string_view line = source[lineIndex];
    std::string_view first = line.substr(std::min(line.find(':') + 1, line.size()), 1000);
    while (!first.empty() && fields::IsTrimmed(first.front())) {
        first.remove_prefix(1);
    }
    std::string result(first);
    for (int i = lineIndex + 1; i < source.Count() && fields::IsContinuation(source[i]); ++i) {
        std::string_view piece = fields::TrimView(source[i]);
        if (piece.empty()) {
            continue;
        }
        // Unfolding keeps the word break that the fold stood for.
        if (!result.empty()) {
            result.resize(fields::TrimView(result).size());
            result += ' ';
        }
        result += piece;
    }
    return result;
}

namespace {

// Where lowered first stands in text read in lower case, or npos; no lower-cased copy is made.
std::size_t FindLowered(std::string_view text, std::string_view lowered) {
    for (std::size_t i = 0; lowered.size() <= text.size() && i <= text.size() - lowered.size();
         ++i) {
        std::size_t k = 0;
        while (k < lowered.size() && fields::Lower(text[i + k]) == lowered[k]) {
            ++k;
        }
        if (k == lowered.size()) {
            return i;
        }
    }
    return std::string_view::npos;
}

} // namespace

std::string GetHeaderFieldValueItem(const std::string& source, const std::string& item,
                                    const std::string& terminator) {
    std::size_t start = 0;
    if (!item.empty() || source.empty()) {
        std::size_t found = FindLowered(source, item);
        if (found == std::string::npos) {
            return {};
        }
        start = found + item.size();
    }
    const std::string_view taken =
        std::string_view(source).substr(std::min(start, source.size()), 1000);
    std::size_t end = FindLowered(taken, terminator);
    return end == std::string::npos ? std::string() : std::string(taken.substr(0, end));
}

std::string GetHeaderFieldMainValue(const std::string& source) {
    std::string result = GetHeaderFieldValueItem(source, "", ";");
    return result.empty() && !source.empty() ? source : result;
}

namespace {
namespace params {

// Calls visit(name, value, closed) for each parameter after the main value until it returns
// true; a quoted value without its closing quote (closed false) ends the walk.
template <typename Visit> void Walk(const std::string& source, Visit&& visit) {
    std::string quoted;
    std::size_t pos = source.find(';');
    while (pos != std::string::npos && pos < source.size()) {
        ++pos; // past the ";"
        std::size_t nameEnd = pos;
        while (nameEnd < source.size() && source[nameEnd] != '=' && source[nameEnd] != ';') {
            ++nameEnd;
        }
        if (nameEnd == source.size() || source[nameEnd] == ';') {
            pos = nameEnd; // a parameter without a value
            continue;
        }
        std::string_view name =
            fields::TrimView(std::string_view(source).substr(pos, nameEnd - pos));
        std::size_t i = nameEnd + 1;
        while (i < source.size() && (source[i] == ' ' || source[i] == '\t')) {
            ++i;
        }
        std::string_view value;
        bool closed = true;
        if (i < source.size() && source[i] == '"') {
            closed = false;
            quoted.clear();
            for (++i; i < source.size(); ++i) {
                if (source[i] == '\\' && i + 1 < source.size()) {
                    quoted += source[++i];
                } else if (source[i] == '"') {
                    closed = true;
                    ++i;
                    break;
                } else {
                    quoted += source[i];
                }
            }
            value = quoted;
        } else {
            std::size_t begin = i;
            while (i < source.size() && source[i] != ';' && !fields::IsTrimmed(source[i])) {
                ++i;
            }
            value = std::string_view(source).substr(begin, i - begin);
        }
        if (visit(name, value, closed) || !closed) {
            return;
        }
        pos = source.find(';', i);
    }
}

int HexDigit(char c) {
    return c >= '0' && c <= '9'   ? c - '0'
           : c >= 'A' && c <= 'F' ? c - 'A' + 10
           : c >= 'a' && c <= 'f' ? c - 'a' + 10
                                  : -1;
}

// %XX gives that byte; a "%" without two hex digits stays as it is.
void AppendPercentDecoded(std::string& out, std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        int high = text[i] == '%' && i + 2 < text.size() ? HexDigit(text[i + 1]) : -1;
        int low = high >= 0 ? HexDigit(text[i + 2]) : -1;
        if (low >= 0) {
            out += static_cast<char>(high * 16 + low);
            i += 2;
        } else {
            out += text[i];
        }
    }
}

// The charset of charset'language'text, and the text after it; without both apostrophes the
// whole value is text in no named charset.
std::string_view SplitCharSet(std::string_view value, std::string& charSet) {
    std::size_t first = value.find('\'');
    std::size_t second = first == std::string_view::npos ? first : value.find('\'', first + 1);
    if (second == std::string_view::npos) {
        return value;
    }
    charSet = std::string(value.substr(0, first));
    return value.substr(second + 1);
}

// One piece of a value split over name*0, name*1, ...; encoded for name*N*.
struct Section {
    int Number;
    bool Encoded;
    std::string Value;
};

// A value split into sections is read from section 0 up to the first one missing; only an
// encoded section 0 names a charset.
std::string JoinSections(std::vector<Section>& sections) {
    std::stable_sort(sections.begin(), sections.end(),
                     [](const Section& a, const Section& b) { return a.Number < b.Number; });
    std::string charSet;
    std::string bytes;
    int next = 0;
    for (const Section& section : sections) {
        if (section.Number != next) {
            if (section.Number < next) {
                continue; // a repeated number: the first one counts
            }
            break;
        }
        std::string_view text = section.Value;
        if (section.Encoded && next == 0) {
            text = SplitCharSet(text, charSet);
        }
        if (section.Encoded) {
            AppendPercentDecoded(bytes, text);
        } else {
            bytes += text;
        }
        ++next;
    }
    return charSet.empty() ? bytes : TclCharSetTranslator::TranslateString(charSet, false, bytes);
}

// The section number of a name such as filename*2 or filename*2* (given without the base name
// and its "*"), or -1.
int SectionNumber(std::string_view suffix, bool& encoded) {
    encoded = !suffix.empty() && suffix.back() == '*';
    if (encoded) {
        suffix.remove_suffix(1);
    }
    if (suffix.empty() || suffix.size() > 4 ||
        !std::all_of(suffix.begin(), suffix.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return -1;
    }
    int number = 0;
    for (char c : suffix) {
        number = number * 10 + (c - '0');
    }
    return number;
}

struct ParameterValue {
    std::string Text;
    bool Extended = false; // written as name*= or name*0..., so already translated
};

// Extended forms come first: a plain value beside them is a fallback for readers without them.
ParameterValue Find(const std::string& source, const std::string& name) {
    std::optional<std::string> plain;
    std::optional<std::string> single;
    std::vector<Section> sections;
    // Without a "*" anywhere the first plain value is the answer.
    const bool mayBeExtended = source.find('*') != std::string::npos;
    Walk(source, [&](std::string_view found, std::string_view value, bool closed) {
        if (fields::SameText(found, name)) {
            if (!plain) {
                plain = closed ? std::string(value) : std::string();
            }
            return !mayBeExtended;
        }
        if (found.size() > name.size() && found[name.size()] == '*' &&
            fields::SameText(found.substr(0, name.size()), name) && closed) {
            std::string_view suffix = found.substr(name.size() + 1);
            bool encoded = false;
            if (suffix.empty()) {
                if (!single) {
                    single = std::string(value);
                }
            } else if (int number = SectionNumber(suffix, encoded); number >= 0) {
                sections.push_back({number, encoded, std::string(value)});
            }
        }
        return false;
    });
    if (single) {
        std::vector<Section> one{{0, true, std::move(*single)}};
        return {JoinSections(one), true};
    }
    if (!sections.empty() && std::any_of(sections.begin(), sections.end(),
                                         [](const Section& s) { return s.Number == 0; })) {
        return {JoinSections(sections), true};
    }
    return {std::move(plain).value_or(std::string()), false};
}

} // namespace params
} // namespace

std::string GetHeaderFieldParameter(const std::string& source, const std::string& name) {
    return params::Find(source, name).Text;
}

std::string GetHeaderFieldParameterText(const std::string& source, const std::string& name,
                                        const std::string& charSet) {
    params::ParameterValue value = params::Find(source, name);
    return value.Extended ? std::move(value.Text) : DecodeField(value.Text, charSet);
}

void AddHeaderField(plat::LineList& source, const std::string& name, const std::string& value) {
    if (!value.empty()) {
        source.Add(name + ": " + value);
    }
}

void AddHeaderListField(plat::LineList& source, const plat::LineList& items,
                        const std::string& name, const std::string& separator) {
    int count = items.Count();
    if (count == 0) {
        return;
    }
    AddHeaderField(source, name, std::string(items[0]) + (count > 1 ? separator : std::string()));
    for (int i = 1; i < count; ++i) {
        source.Add('\t' + std::string(items[i]) + (i < count - 1 ? separator : std::string()));
    }
}

void AddHeaderArrayField(plat::LineList& source, std::span<const std::string> items,
                         const std::string& name, const std::string& separator) {
    plat::LineList list;
    for (const std::string& item : items) {
        list.Add(item);
    }
    AddHeaderListField(source, list, name, separator);
}

void AddTextStr(plat::LineList& source, const std::string& text) {
    source.BeginUpdate();
    source.AddLines(fields::SplitLines(text.substr(0, text.find('\0'))));
    source.EndUpdate();
}

namespace {

// What a byte takes in a "Q" word: only letters, digits and !*+-/ stand as themselves, so the
// word is safe in a phrase and inside a quoted parameter too (RFC 2047 section 5).
bool QLiteral(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           std::string_view("!*+-/ ").find(static_cast<char>(c)) != std::string_view::npos;
}

std::size_t QLength(std::string_view bytes) {
    std::size_t length = 0;
    for (unsigned char c : bytes) {
        length += QLiteral(c) ? 1 : 3;
    }
    return length;
}

std::string QText(std::string_view bytes) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string text;
    for (unsigned char c : bytes) {
        if (c == ' ') {
            text += '_';
        } else if (QLiteral(c)) {
            text += static_cast<char>(c);
        } else {
            text += {'=', kHex[c >> 4], kHex[c & 15]};
        }
    }
    return text;
}

// The bytes of one character: a UTF-8 sequence stays whole, since a word must hold whole
// characters; other charsets are taken byte by byte.
std::size_t CharacterLength(std::string_view text, std::size_t at, bool utf8) {
    std::size_t end = at + 1;
    while (utf8 && end < text.size() && end - at < 4 &&
           (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) {
        ++end;
    }
    return end - at;
}

} // namespace

std::string EncodeField(const std::string& value, const std::string& charSet,
                        TclEncodeMethod encoding) {
    if (value.empty()) {
        return {};
    }
    if (encoding == cmUUEncode) {
        return TclCharSetTranslator::TranslateString(charSet, true, value);
    }
    TclEncodeMethod method = TclEncoder::GetPreferredEncoding(value);
    if (method == cmNone || charSet.empty()) {
        return value;
    }
    const std::string text = TclCharSetTranslator::TranslateString(charSet, true, value);
    const bool base64 = method == cmMIMEBase64;
    const std::string prefix = "=?" + charSet + (base64 ? "?B?" : "?Q?");
    // An encoded word is at most 75 characters; a word always takes one character, also when
    // a long charset name leaves no room.
    const std::size_t room = prefix.size() + 2 < 75 ? 75 - prefix.size() - 2 : 0;
    auto encodedLength = [&](std::string_view bytes) {
        return base64 ? (bytes.size() + 2) / 3 * 4 : QLength(bytes);
    };
    const bool utf8 = fields::SameText(charSet, "utf-8") || fields::SameText(charSet, "utf8");
    std::string result;
    TclEncoder encoder;
    for (std::size_t start = 0; start < text.size();) {
        std::size_t end = start + CharacterLength(text, start, utf8);
        while (end < text.size()) {
            std::size_t next = end + CharacterLength(text, end, utf8);
            if (encodedLength(std::string_view(text).substr(start, next - start)) > room) {
                break;
            }
            end = next;
        }
        const std::string chunk = text.substr(start, end - start);
        std::string encoded;
        if (base64) {
            encoder.EncodeString(chunk, encoded, cmMIMEBase64, true);
        } else {
            encoded = QText(chunk);
        }
        // Words after the first go on continuation lines of the folded field.
        if (!result.empty()) {
            result += "\r\n ";
        }
        result += prefix + encoded + "?=";
        start = end;
    }
    return result;
}

std::string DecodeField(const std::string& value, const std::string& charSet) {
    const std::string_view text(value);
    std::string result;
    bool decoded = false;
    bool afterWord = false; // the text read last was a decoded word
    std::size_t start = 0;
    // The first "?=" after the last encoding letter seen. Later words begin further on, so it is
    // theirs too until they pass it: a value of many unclosed words is searched once.
    std::size_t end = 0;
    bool endKnown = false;
    std::string bytes;
    std::string pending; // bytes of the last words, not yet translated
    std::string_view pendingCharSet;
    char pendingLetter = '\0';
    auto flush = [&] {
        if (pendingLetter != '\0') {
            result += fields::TranslateWords(pendingCharSet, pending);
            pending.clear();
            pendingLetter = '\0';
        }
    };
    std::size_t p = value.find("=?");
    while (p != std::string::npos) {
        std::string_view between = text.substr(start, p - start);
        std::size_t q1 = value.find('?', p + 3);
        // The encoding is one letter between two "?".
        bool shaped = q1 != std::string::npos && q1 + 2 < value.size() && value[q1 + 1] != '?' &&
                      value[q1 + 2] == '?';
        if (shaped && (!endKnown || (end != std::string::npos && end < q1 + 3))) {
            end = value.find("?=", q1 + 3);
            endKnown = true;
        }
        if (!shaped || end == std::string::npos) {
            flush();
            result += between;
            start = p;
            break;
        }
        const std::string_view wordCharSet = text.substr(p + 2, q1 - p - 2);
        const char letter = fields::Upper(value[q1 + 1]);
        bytes.clear();
        if (fields::DecodeWordBytes(letter, text.substr(q1 + 3, end - q1 - 3), bytes)) {
            // Blanks that only separate two encoded words are not part of the text.
            const bool adjacent = afterWord && fields::IsLinearWhiteSpace(between);
            // Mailers split a character over words of one charset and encoding: their bytes
            // are joined before they are translated.
            if (!adjacent || letter != pendingLetter ||
                !fields::SameText(wordCharSet, pendingCharSet)) {
                flush();
                if (!adjacent) {
                    result += between;
                }
                pendingCharSet = wordCharSet;
                pendingLetter = letter;
            }
            pending += bytes;
            decoded = true;
            afterWord = true;
            start = end + 2;
        } else {
            flush();
            result += between;
            result += "=?";
            afterWord = false;
            start = p + 2;
        }
        p = value.find("=?", start);
    }
    flush();
    const bool ascii = std::all_of(value.begin(), value.end(),
                                   [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (!decoded) {
        // Header text is ASCII, which every charset of the table keeps as it is; a charset that
        // does not (UTF-16, UTF-32, EBCDIC) would garble it, and a garbled Date reads as 0.
        return ascii ? value : TclCharSetTranslator::TranslateString(charSet, false, value);
    }
    result.append(value, start, std::string::npos);
    // The text around the words stays as received, but what is not UTF-8 there becomes U+FFFD.
    return ascii ? result : TclCharSetTranslator::TranslateString("UTF-8", false, result);
}

TclEncodeMethod EncodingLetterToMethod(const std::string& letter) {
    char c = letter.empty() ? '\0' : fields::Upper(letter[0]);
    return c == 'B' ? cmMIMEBase64 : c == 'Q' ? cmMIMEQuotedPrintable : cmNone;
}

std::string DecodeAddress(const std::string& address, const std::string& charSet) {
    // A bare address has no name to decode (SplitAddress finds neither "<" nor "(").
    if (std::none_of(address.begin(), address.end(), [](char c) { return c == '<' || c == '('; })) {
        return address;
    }
    std::string name;
    std::string email;
    if (SplitAddress(address, name, email)) {
        return FormatAddress(DecodeField(name, charSet), email);
    }
    return address;
}

namespace {

// The first c outside a quoted string, or npos; a quote left open quotes nothing.
std::size_t FindUnquoted(std::string_view text, char c) {
    bool quoted = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (quoted && text[i] == '\\') {
            ++i;
        } else if (text[i] == '"') {
            quoted = !quoted;
        } else if (!quoted && text[i] == c) {
            return i;
        }
    }
    return quoted ? text.find(c) : std::string_view::npos;
}

bool HoldsAt(std::string_view text) {
    return text.find('@') != std::string_view::npos;
}

} // namespace

bool SplitAddress(const std::string& source, std::string& name, std::string& address) {
    std::string_view text(source);
    std::size_t open = FindUnquoted(text, '<');
    const bool angle = open != std::string_view::npos;
    if (!angle) {
        open = FindUnquoted(text, '(');
    }
    if (open == std::string::npos) {
        name = source;
        address = source;
        return false;
    }
    std::string_view namePart = fields::TrimView(text.substr(0, open));
    // A comment runs to the last ")", so one may hold parentheses.
    std::size_t end = angle ? text.find('>', open + 1) : text.rfind(')');
    if (end == std::string::npos || end < open) {
        std::string newName(namePart);
        address = source;
        name = std::move(newName);
        return false;
    }
    std::string_view inside = fields::TrimView(text.substr(open + 1, end - open - 1));
    if (angle && inside.starts_with('@') && inside.find(':') != std::string_view::npos) {
        inside = inside.substr(inside.find(':') + 1); // an obsolete route: @a.example,@b.example:
    } else if (!angle && !(HoldsAt(inside) && !HoldsAt(namePart))) {
        // "harley@example.org (Robert Harley)": the address, then its owner's name.
        std::swap(namePart, inside);
    }
    std::string newAddress(inside);
    std::string newName = fields::Unquote(namePart);
    std::string_view trimmed = fields::TrimView(newName);
    if (trimmed.size() > 1 && trimmed.front() == '\'' && trimmed.back() == '\'') {
        trimmed = trimmed.substr(1, trimmed.size() - 2);
    }
    // Cut to the trimmed part in place: trimmed views newName itself.
    const auto from = static_cast<std::size_t>(trimmed.data() - newName.data());
    newName.erase(from + trimmed.size());
    newName.erase(0, from);
    name = std::move(newName);
    address = std::move(newAddress);
    return true;
}

std::string UnquoteText(const std::string& source) {
    return fields::Unquote(source);
}

std::string QuoteDisplayName(const std::string& name) {
    static const std::string specials = "\"()\\";
    std::string result;
    if (CountCharsInSet(name, specials) > 0) {
        result.reserve(name.size() + 8);
        result += '"';
        for (char c : name) {
            if (specials.find(c) != std::string::npos) {
                result += '\\';
            }
            result += c;
        }
        result += '"';
    } else {
        result = name;
    }
    if (result.find(' ') != std::string::npos && result.front() != '"' && result.back() != '"') {
        result.insert(result.begin(), '"');
        result += '"';
    }
    return result;
}

std::string FormatAddress(const std::string& name, const std::string& address) {
    if (name.empty() || name == address) {
        return address;
    }
    std::string result = QuoteDisplayName(name);
    result.reserve(result.size() + address.size() + 3);
    result += " <";
    result += address;
    result += '>';
    return result;
}

int PosFrom(const std::string& pattern, const std::string& source, int start) {
    if (start < 1 || static_cast<std::size_t>(start) > source.size()) {
        return 0;
    }
    std::size_t found = source.find(pattern, static_cast<std::size_t>(start - 1));
    return found == std::string::npos ? 0 : static_cast<int>(found) + 1;
}

int CountCharsInSet(const std::string& source, const std::string& charSet) {
    // The set is a handful of characters: compared in a loop, not searched for every one.
    return static_cast<int>(std::count_if(source.begin(), source.end(), [&](char c) {
        return std::find(charSet.begin(), charSet.end(), c) != charSet.end();
    }));
}

namespace {
namespace common {

// A cursor over the common form that fails at the first character out of shape.
struct Reader {
    std::string_view Text;
    std::size_t At = 0;
    bool Good = true;

    bool Take(char c) {
        Good = Good && At < Text.size() && Text[At] == c;
        At += Good ? 1 : 0;
        return Good;
    }
    // Exactly count digits (at least min of them when count is larger), as a number.
    int Digits(std::size_t min, std::size_t count) {
        int value = 0;
        std::size_t taken = 0;
        while (Good && taken < count && At < Text.size() && Text[At] >= '0' && Text[At] <= '9') {
            value = value * 10 + (Text[At++] - '0');
            ++taken;
        }
        Good = Good && taken >= min;
        return value;
    }
    // One of the names, three letters of any case; its index, or -1. The letters are compared
    // at once, lower-cased into one number.
    template <std::size_t N> int Name(const std::array<std::string, N>& names) {
        auto key = [](std::string_view word) {
            return static_cast<std::uint32_t>(static_cast<unsigned char>(fields::Lower(word[0]))) |
                   static_cast<std::uint32_t>(static_cast<unsigned char>(fields::Lower(word[1])))
                       << 8 |
                   static_cast<std::uint32_t>(static_cast<unsigned char>(fields::Lower(word[2])))
                       << 16;
        };
        if (Good && At + 3 <= Text.size()) {
            const std::uint32_t word = key(Text.substr(At, 3));
            for (std::size_t i = 0; i < N; ++i) {
                if (names[i].size() == 3 && key(names[i]) == word) {
                    At += 3;
                    return static_cast<int>(i);
                }
            }
        }
        Good = false;
        return -1;
    }
};

// A comment that the full reader drops whole: printable ASCII without parentheses, backslashes
// (nothing nests or is escaped) or "=" (no encoded word that decoding would change).
bool IsPlainComment(std::string_view text) {
    return text.size() >= 2 && text.front() == '(' && text.back() == ')' &&
           std::all_of(text.begin() + 1, text.end() - 1, [](char c) {
               return c >= ' ' && c <= '~' && c != '(' && c != ')' && c != '\\' && c != '=';
           });
}

} // namespace common
} // namespace

bool ParseCommonMailDate(std::string_view source, plat::DateTime& result) {
    common::Reader in{source};
    if (source.size() > 3 && source[3] == ',') {
        in.Name(fields::DayNames);
        in.Take(',');
        in.Take(' ');
    }
    const int day = in.Digits(1, 2);
    in.Take(' ');
    const int month = in.Name(fields::MonthNames) + 1;
    in.Take(' ');
    const int year = in.Digits(4, 4);
    in.Take(' ');
    const int hour = in.Digits(2, 2);
    in.Take(':');
    const int minute = in.Digits(2, 2);
    in.Take(':');
    const int second = in.Digits(2, 2);
    in.Take(' ');
    const bool west = in.At < source.size() && source[in.At] == '-';
    if (!west) {
        in.Take('+');
    } else {
        in.Take('-');
    }
    const int zoneHours = in.Digits(2, 2);
    const int zoneMinutes = in.Digits(2, 2);
    plat::DateTime date = 0;
    // The rest may only be a comment after a blank; anything else is for the full reader, and so
    // are the values it reads otherwise (a leap second) or rejects.
    if (!in.Good || hour > 23 || minute > 59 || second > 59 || zoneHours > 23 || zoneMinutes > 59 ||
        !plat::TryEncodeDate(year, month, day, date)) {
        return false;
    }
    const std::string_view rest = source.substr(in.At);
    if (!rest.empty() &&
        !(rest.size() > 1 && rest[0] == ' ' && common::IsPlainComment(rest.substr(1)))) {
        return false;
    }
    // The same sums as the full reader's, so the value is the same to the last bit.
    const plat::DateTime written = date + plat::EncodeTime(hour, minute, second, 0);
    result = UTCToLocalDateTime(written - fields::ZoneOffset(west, zoneHours, zoneMinutes));
    return true;
}

plat::DateTime ParseMailDate(const std::string& source) {
    plat::DateTime result = 0;
    return ParseCommonMailDate(source, result) ? result : ParseAnyMailDate(source);
}

plat::DateTime ParseAnyMailDate(const std::string& source) {
    // Comments go first, so that a comma or a parenthesis in one is not read as part of the date.
    std::string text = fields::CleanDate(source);
    std::size_t comma = text.find(',');
    if (comma != std::string::npos) {
        // The day name goes with its comma and the blank after it.
        text.erase(0, comma + (comma + 1 < text.size() && text[comma + 1] == ' ' ? 2 : 1));
    } else if (std::size_t blank = text.find(' ');
               blank != std::string::npos &&
               IndexOfText(text.substr(0, blank), fields::DayNames) >= 0) {
        text.erase(0, blank + 1);
    }
    std::string part;
    int day = 0;
    int month = 0;
    // The month may come before the day, as in "Nov 01 02" and in the asctime form.
    if (fields::TakePart(text, part, false)) {
        month = fields::MonthNumber(part);
        if (month != 0) {
            day = fields::TakePart(text, part, false) ? fields::ReadNumber(part) : 0;
        } else {
            day = fields::ReadNumber(part);
            month = fields::TakePart(text, part, false) ? fields::MonthNumber(part) : 0;
        }
    }
    // The asctime form ("Thu Dec  4 16:00:00 2008") has its time before its year.
    const bool timeFirst =
        month != 0 && text.substr(0, text.find(' ')).find(':') != std::string::npos;
    double time = 0;
    std::string zone; // date(1) writes the zone before the year
    if (timeFirst && fields::TakePart(text, part, true)) {
        time = fields::ReadClock(part, text);
        if (!text.empty() && !std::isdigit(static_cast<unsigned char>(text[0]))) {
            fields::TakePart(text, zone, false);
        }
    }
    // A date that ends with its year or with its time is still read to its end.
    int year = 0;
    if (fields::TakePart(text, part, month != 0)) {
        year = fields::FullYear(part);
    }
    if (!timeFirst && fields::TakePart(text, part, year != 0)) {
        time = fields::ReadClock(part, text);
    }
    if (year == 0 || month == 0 || day == 0) {
        return 0;
    }
    const plat::DateTime written = plat::EncodeDate(year, month, day) + time;
    if (zone.empty()) {
        zone = std::move(text);
    }
    // ctime() writes local time and names no zone.
    if (timeFirst && zone.empty()) {
        return written;
    }
    return UTCToLocalDateTime(written - ParseTimeZoneOffset(zone));
}

double ParseTimeZoneOffset(const std::string& source) {
    std::string zone = fields::CleanDate(source);
    zone.erase(std::min(zone.find(' '), zone.size())); // what follows the zone
    // "GMT+0100" and "UTC-05:00" name the offset from UTC after the name.
    if (std::size_t sign = zone.find_first_of("+-");
        sign != std::string::npos && sign > 0 &&
        (fields::SameText(zone.substr(0, sign), "GMT") ||
         fields::SameText(zone.substr(0, sign), "UTC") ||
         fields::SameText(zone.substr(0, sign), "UT"))) {
        zone.erase(0, sign);
    }
    if (zone.size() == 6 && zone[3] == ':') {
        zone.erase(3, 1); // "+01:00"
    }
    if (zone.size() == 5 && (zone[0] == '+' || zone[0] == '-')) {
        int hours = fields::ReadNumber(zone.substr(1, 2));
        int minutes = fields::ReadNumber(zone.substr(3, 2));
        if (hours > 23 || minutes > 59) {
            throw plat::ConvertError("'" + zone + "' is not a valid time zone");
        }
        return fields::ZoneOffset(zone[0] == '-', hours, minutes);
    }
    for (const fields::NamedZone& named : fields::NamedZones) {
        if (fields::SameText(zone, named.Name)) {
            return named.Hours / 24.0;
        }
    }
    return 0;
}

plat::DateTime UTCToLocalDateTime(plat::DateTime value) {
    return plat::UTCToLocal(value);
}

int IndexOfText(const std::string& text, std::span<const std::string> names) {
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (fields::SameText(text, names[i])) {
            return static_cast<int>(i);
        }
    }
    return -1;
}
