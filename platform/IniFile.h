#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/Exception.h"

namespace plat {

// A value could not be written; the text names the file's full path.
class IniFileError : public Exception {
public:
    using Exception::Exception;
};

// The text of a settings file in memory, with the rules of the Windows profile functions:
// sections and keys match without regard to case, a value reads back without leading and
// trailing blanks and without one pair of enclosing quotation marks, at most MaxValueLength
// characters are read, and anything missing reads as the default. The first of repeated
// sections and keys counts; a UTF-8 byte-order mark at the start reads as nothing.
class IniText {
public:
    static constexpr std::size_t MaxValueLength = 2047;

    IniText() = default;
    explicit IniText(std::vector<std::string> lines);

    std::string ReadString(const std::string& section, const std::string& key,
                           const std::string& defaultValue) const;
    // As ReadString, without the length limit: for a value that is useless when cut, such as
    // protected data.
    std::string ReadWholeString(const std::string& section, const std::string& key,
                                const std::string& defaultValue) const;
    // "0x" or "0X" begins a hexadecimal value; anything that is not a whole number of 32 bits
    // gives the default.
    int ReadInteger(const std::string& section, const std::string& key, int defaultValue) const;

    // False, and nothing changed, when a name or the value holds a line break. A new section
    // goes to the end.
    bool WriteString(const std::string& section, const std::string& key, const std::string& value);
    // Removes the key's first line in the first section of that name.
    void DeleteKey(const std::string& section, const std::string& key);
    // Removes every line of the key in every section of that name: a hand-edited file may
    // repeat both, and reading sees only the first.
    void DeleteKeyEverywhere(const std::string& section, const std::string& key);

    // Each line followed by a line feed.
    std::string Text() const;

private:
    std::optional<std::string> FindValue(const std::string& section, const std::string& key) const;

    std::vector<std::string> FLines;
};

// A settings file read and written as IniText. Every call reads the file anew. Every change
// is one read, change and write of the whole file under a lock on its folder, so two processes
// changing it at once never mix their changes, and the file is replaced atomically (a new file
// in the same folder, synced, then renamed over it), so a crash or a full disk never leaves
// half a file behind.
class IniFile {
public:
    static constexpr std::size_t MaxValueLength = IniText::MaxValueLength;

    explicit IniFile(std::string fileName);

    // The full path of the file.
    const std::string& FileName() const { return FFileName; }

    // The whole file at one moment; a missing or unreadable file reads as empty.
    IniText Read() const;

    std::string ReadString(const std::string& section, const std::string& key,
                           const std::string& defaultValue) const;
    std::string ReadWholeString(const std::string& section, const std::string& key,
                                const std::string& defaultValue) const;
    int ReadInteger(const std::string& section, const std::string& key, int defaultValue) const;

    // Each raises IniFileError "Unable to write to <path>" when the file cannot be written. A
    // new file is readable only by its owner; an existing one keeps its mode. Through a link the
    // file it points to is replaced, not the link.
    void WriteString(const std::string& section, const std::string& key, const std::string& value);
    void WriteInteger(const std::string& section, const std::string& key, int value);
    // A missing file, section or key is left as it is.
    void DeleteKey(const std::string& section, const std::string& key);
    void DeleteKeyEverywhere(const std::string& section, const std::string& key);
    // Reads the file, lets `change` edit its text and writes the result, all while holding the
    // folder's lock; `change` may raise, and then nothing is written. An unchanged text is not
    // written. With `ownerOnly` the file is replaced readable and writable by its owner alone,
    // whatever its mode was.
    void Update(const std::function<void(IniText&)>& change, bool ownerOnly = false);

private:
    [[noreturn]] void RaiseWriteError() const;

    std::string FFileName;
};

// The integer of a profile value: "0x"/"0X" hexadecimal, else decimal with an optional sign;
// the default when the text is not a whole number that fits in 32 bits.
int ProfileStrToIntDef(const std::string& text, int defaultValue);

} // namespace plat
