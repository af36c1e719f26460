#pragma once

#include <optional>
#include <string>

#include "platform/Exception.h"

namespace plat {

// A value could not be written; the text names the file's full path.
class IniFileError : public Exception {
public:
    using Exception::Exception;
};

// A settings file of sections and "key=value" lines, with the rules of the Windows profile
// functions: sections and keys match without regard to case, a value reads back without
// leading and trailing blanks and without one pair of enclosing quotation marks, at most
// MaxValueLength characters are read, and anything missing reads as the default. The first of
// repeated sections and keys counts; a UTF-8 byte-order mark at the start reads as nothing. Every
// call reads the file anew; every write replaces it atomically (a temporary file in the same
// folder, then a rename), so a crash or a full disk never leaves half a file behind.
class IniFile {
public:
    static constexpr std::size_t MaxValueLength = 2047;

    explicit IniFile(std::string fileName);

    // The full path of the file.
    const std::string& FileName() const { return FFileName; }

    std::string ReadString(const std::string& section, const std::string& key,
                           const std::string& defaultValue) const;
    // As ReadString, without the length limit: for a value that is useless when cut, such as
    // protected data.
    std::string ReadWholeString(const std::string& section, const std::string& key,
                                const std::string& defaultValue) const;
    // "0x" or "0X" begins a hexadecimal value; anything that is not a whole number of 32 bits
    // gives the default.
    int ReadInteger(const std::string& section, const std::string& key, int defaultValue) const;

    // Raise IniFileError "Unable to write to <path>" when the file cannot be written. A new
    // file is readable only by its owner; a new section goes to the end of the file.
    void WriteString(const std::string& section, const std::string& key, const std::string& value);
    void WriteInteger(const std::string& section, const std::string& key, int value);
    // Removes the key; a missing file, section or key is left as it is.
    void DeleteKey(const std::string& section, const std::string& key);
    // Removes every line of the key in every section of that name: a hand-edited file may
    // repeat both, and reading sees only the first.
    void DeleteKeyEverywhere(const std::string& section, const std::string& key);

private:
    std::optional<std::string> FindValue(const std::string& section, const std::string& key) const;
    [[noreturn]] void RaiseWriteError() const;
    void Replace(const std::string& content) const;

    std::string FFileName;
};

// The integer of a profile value: "0x"/"0X" hexadecimal, else decimal with an optional sign;
// the default when the text is not a whole number that fits in 32 bits.
int ProfileStrToIntDef(const std::string& text, int defaultValue);

} // namespace plat
