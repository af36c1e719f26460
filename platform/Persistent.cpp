/*
 * Stores objects as tagged binary values in a stream and reads them back, and keeps a process-wide
 * table of class descriptions by name. An object lists its properties in DefineProperties, and the
 * same list serves both ways: Writer runs through it once and writes what has data, while Reader
 * runs through it once per stored name and the entry of that name takes the value. The two
 * callbacks of a property must therefore handle the same values in the same order. The registry is
 * guarded by its own lock; Reader and Writer keep their state in members and have none.
 */
#include "platform/Persistent.h"

#include <cstdlib>
#include <cxxabi.h>
#include <map>
#include <memory>
#include <mutex>
#include <typeinfo>

namespace plat {

namespace {

constexpr char kSignature[4] = {'V', 'T', 'C', 'S'};
constexpr std::uint8_t kVersion = 1;

const char* KindText(int kind) {
    switch (kind) {
    case vaNull:
        return "the end of a list";
    case vaList:
        return "a list";
    case vaInt64:
        return "an integer";
    case vaString:
        return "a string";
    case vaFalse:
    case vaTrue:
        return "a Boolean";
    case vaPropName:
        return "a property name";
    default:
        return "an unknown kind of value";
    }
}

// Holds pointers, not copies, so a description must outlive its registration. std::less<> lets
// GetClass search with a string_view without building a string.
struct Registry {
    std::mutex lock;
    std::map<std::string, const PersistentClass*, std::less<>> classes;
};

// Puts a text back when the scope ends, also when an error leaves it.
struct RestoreText {
    std::string& text;
    // Members are set in the order declared, so this copies the text before the scope changes it.
    std::string saved = text;
    ~RestoreText() { text = std::move(saved); }
};

// Made on first use, so classes can be registered while other static objects are still being
// constructed.
Registry& TheRegistry() {
    static Registry registry;
    return registry;
}

} // namespace

// ---- Persistent ----

bool PersistentClass::InheritsFrom(const PersistentClass& ancestor) const {
    // Starts with the class itself, so a class counts as inheriting from itself; descriptions are
    // compared by address, not by name.
    for (const PersistentClass* c = this; c; c = c->FParent) {
        if (c == &ancestor) {
            return true;
        }
    }
    return false;
}

// Hands over to the source; a class that knows the other side overrides this or AssignTo. Reaching
// the base AssignTo means that neither did, so it throws.
void Persistent::Assign(const Persistent& source) {
    source.AssignTo(*this);
}

void Persistent::AssignTo(Persistent& destination) const {
    throw ConvertError("Cannot assign a " + ClassName() + " to a " + destination.ClassName());
}

std::string Persistent::ClassName() const {
    const char* mangled = typeid(*this).name();
    int status = 0;
    // __cxa_demangle allocates with malloc, so the result is released with free; when it fails,
    // the mangled name is returned.
    std::unique_ptr<char, void (*)(void*)> name(
        abi::__cxa_demangle(mangled, nullptr, nullptr, &status), std::free);
    return status == 0 && name ? std::string(name.get()) : std::string(mangled);
}

void Persistent::DefineProperties(Filer&) {}

// ---- Class registry ----

void RegisterClass(const PersistentClass& persistentClass) {
    Registry& registry = TheRegistry();
    std::lock_guard guard(registry.lock);
    // emplace leaves an existing entry alone, so a clash raises the error without disturbing the
    // first registration.
    auto [at, added] = registry.classes.emplace(persistentClass.ClassName(), &persistentClass);
    if (!added && at->second != &persistentClass) {
        throw FilerError("A class named " + persistentClass.ClassName() + " already exists.");
    }
}

void UnRegisterClass(const PersistentClass& persistentClass) {
    Registry& registry = TheRegistry();
    std::lock_guard guard(registry.lock);
    auto at = registry.classes.find(persistentClass.ClassName());
    // A description that lost a name clash must not remove the one registered under that name.
    if (at != registry.classes.end() && at->second == &persistentClass) {
        registry.classes.erase(at);
    }
}

const PersistentClass* GetClass(std::string_view name) {
    Registry& registry = TheRegistry();
    std::lock_guard guard(registry.lock);
    auto at = registry.classes.find(name);
    return at == registry.classes.end() ? nullptr : at->second;
}

const PersistentClass& FindClass(std::string_view name) {
    const PersistentClass* found = GetClass(name);
    if (!found) {
        throw ClassNotFound("Class " + std::string(name) + " not found.");
    }
    return *found;
}

// ---- Writer ----

Writer::Writer(Stream& stream) : FStream(stream) {
    FStream.Write(kSignature, sizeof kSignature);
    FStream.Write(&kVersion, 1);
}

void Writer::WriteKind(ValueKind kind) {
    FStream.Write(&kind, 1);
}

void Writer::WriteSized(ValueKind kind, std::string_view bytes) {
    if (bytes.size() > UINT32_MAX) {
        throw FilerError("A value is too long to be stored.");
    }
    const auto size = static_cast<std::uint32_t>(bytes.size());
    // The length goes out low byte first whatever the machine: 300 bytes, 0x012C, give 2C 01 00 00
    // after the kind.
    const unsigned char head[5] = {
        kind, static_cast<unsigned char>(size), static_cast<unsigned char>(size >> 8),
        static_cast<unsigned char>(size >> 16), static_cast<unsigned char>(size >> 24)};
    FStream.Write(head, sizeof head);
    FStream.Write(bytes.data(), bytes.size());
}

void Writer::WriteListBegin() {
    WriteKind(vaList);
}
void Writer::WriteListEnd() {
    WriteKind(vaNull);
}
void Writer::WriteString(std::string_view value) {
    WriteSized(vaString, value);
}
void Writer::WritePropName(std::string_view name) {
    WriteSized(vaPropName, name);
}
void Writer::WriteBoolean(bool value) {
    WriteKind(value ? vaTrue : vaFalse);
}

void Writer::WriteInteger(std::int64_t value) {
    unsigned char bytes[9] = {vaInt64};
    // Shifting is done on the unsigned form, which keeps the two's complement bits: -2 is stored
    // as FE followed by seven FF.
    const auto bits = static_cast<std::uint64_t>(value);
    for (int i = 0; i < 8; ++i) {
        bytes[1 + i] = static_cast<unsigned char>(bits >> (8 * i));
    }
    FStream.Write(bytes, sizeof bytes);
}

void Writer::WriteProperties(Persistent& object) {
    object.DefineProperties(*this);
    WriteKind(vaNull);
}

void Writer::DefineProperty(const std::string& name, const ReaderProc&, const WriterProc& writeData,
                            bool hasData) {
    // A property without data leaves no trace, so on reading the object keeps the value it already
    // has.
    if (hasData && writeData) {
        WritePropName(FPropPath + name);
        writeData(*this);
    }
}

void Writer::DefinePersistent(const std::string& name, Persistent& nested) {
    RestoreText restore{FPropPath};
    // Prefixes add up: Size inside Font is stored as Font.Size. The old prefix comes back at the
    // end for the properties that follow.
    FPropPath += name + ".";
    nested.DefineProperties(*this);
}

// ---- Reader ----

Reader::Reader(Stream& stream) : FStream(stream) {
    char signature[sizeof kSignature];
    std::uint8_t version = 0;
    // Checked first so that a stream too short for these five bytes is reported as an unknown
    // format, not as one that ends early.
    if (FStream.Size() - FStream.Position() < static_cast<std::int64_t>(sizeof signature + 1)) {
        throw ReadError("Stored settings are not in a known format.");
    }
    ReadBytes(signature, sizeof signature);
    ReadBytes(&version, 1);
    if (std::string_view(signature, sizeof signature) !=
        std::string_view(kSignature, sizeof kSignature)) {
        throw ReadError("Stored settings are not in a known format.");
    }
    if (version != kVersion) {
        throw ReadError("Stored settings of version " + std::to_string(version) +
                        " cannot be read.");
    }
}

void Reader::Damaged(const std::string& what) {
    throw ReadError("Stored settings are damaged at byte " + std::to_string(FStream.Position()) +
                    ": " + what + ".");
}

void Reader::ReadBytes(void* buffer, std::size_t count) {
    const std::int64_t left = FStream.Size() - FStream.Position();
    if (left < 0 || static_cast<std::uint64_t>(left) < count ||
        FStream.Read(buffer, count) != count) {
        throw ReadError("Stored settings end too early, at byte " +
                        std::to_string(FStream.Position()) + ".");
    }
}

ValueKind Reader::NextValue() {
    std::uint8_t kind = 0;
    ReadBytes(&kind, 1);
    // Steps back so that the byte stays unread. This needs a stream that can seek, and it makes
    // Damaged report the position of the offending byte.
    FStream.Seek(-1, SeekOrigin::Current);
    if (kind > vaPropName) {
        Damaged("unknown kind of value " + std::to_string(kind));
    }
    return static_cast<ValueKind>(kind);
}

void Reader::Expect(ValueKind kind) {
    ValueKind found = NextValue();
    if (found != kind) {
        Damaged(std::string(KindText(kind)) + " was expected, " + KindText(found) + " found");
    }
    FStream.Seek(1, SeekOrigin::Current);
}

void Reader::Enter() {
    // Lists and objects share the count. Level 64 is accepted; the 65th is refused and the count
    // put back.
    if (++FDepth > kMaxDepth) {
        --FDepth;
        Damaged("nested too deeply");
    }
}

void Reader::ReadListBegin() {
    Expect(vaList);
    Enter();
}

void Reader::ReadListEnd() {
    Expect(vaNull);
    if (FDepth > 0) {
        --FDepth;
    }
}

std::string Reader::ReadSized(ValueKind kind) {
    Expect(kind);
    unsigned char size[4];
    ReadBytes(size, sizeof size);
    const std::uint32_t length = std::uint32_t{size[0]} | (std::uint32_t{size[1]} << 8) |
                                 (std::uint32_t{size[2]} << 16) | (std::uint32_t{size[3]} << 24);
    // Checked before any memory is taken, so a damaged length cannot ask for gigabytes.
    const std::int64_t left = FStream.Size() - FStream.Position();
    if (left < 0 || static_cast<std::uint64_t>(left) < length) {
        throw ReadError("Stored settings end too early: a value of " + std::to_string(length) +
                        " bytes at byte " + std::to_string(FStream.Position()) + ".");
    }
    std::string value(length, '\0');
    ReadBytes(value.data(), length);
    return value;
}

std::string Reader::ReadString() {
    return ReadSized(vaString);
}
std::string Reader::ReadPropName() {
    return ReadSized(vaPropName);
}

std::int64_t Reader::ReadInteger() {
    Expect(vaInt64);
    unsigned char bytes[8];
    ReadBytes(bytes, sizeof bytes);
    std::uint64_t bits = 0;
    for (int i = 7; i >= 0; --i) {
        bits = (bits << 8) | bytes[i];
    }
    return static_cast<std::int64_t>(bits);
}

bool Reader::ReadBoolean() {
    // The value is the kind byte itself, so two kinds are acceptable and Expect, which takes one,
    // does not fit.
    ValueKind found = NextValue();
    if (found != vaFalse && found != vaTrue) {
        Damaged(std::string("a Boolean was expected, ") + KindText(found) + " found");
    }
    FStream.Seek(1, SeekOrigin::Current);
    return found == vaTrue;
}

void Reader::ReadProperties(Persistent& object) {
    Enter();
    while (!EndOfList()) {
        // Each name starts a fresh pass over the object's properties, so the stored order need not
        // match the defined one.
        const std::string name = ReadPropName();
        FPropName = name;
        FPropFound = false;
        object.DefineProperties(*this);
        if (!FPropFound) {
            throw ReadError("Stored property \"" + name + "\" of " + object.ClassName() +
                            " does not exist.");
        }
    }
    Expect(vaNull);
    --FDepth;
}

void Reader::DefineProperty(const std::string& name, const ReaderProc& readData, const WriterProc&,
                            bool) {
    if (FPropFound || name != FPropName) {
        return;
    }
    if (!readData) {
        throw ReadError("Stored property \"" + name + "\" cannot be read.");
    }
    // Found before reading, so that a nested read of other properties starts afresh.
    FPropFound = true;
    {
        // A nested ReadProperties overwrites the name and the flag, so both are set again
        // afterwards for the rest of this pass.
        RestoreText restore{FPropName};
        readData(*this);
    }
    FPropFound = true;
}

void Reader::DefinePersistent(const std::string& name, Persistent& nested) {
    // The dot belongs to the prefix, so Font does not claim FontSize. Font.Size goes on as Size; a
    // name the nested object does not define leaves the flag false, which ReadProperties reports.
    const std::string prefix = name + ".";
    if (FPropFound || FPropName.compare(0, prefix.size(), prefix) != 0) {
        return;
    }
    RestoreText restore{FPropName};
    FPropName.erase(0, prefix.size());
    nested.DefineProperties(*this);
}

} // namespace plat
