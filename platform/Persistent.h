#pragma once

// Objects that can copy each other and keep their values in stored settings: the persistent
// base class, the class registry that lets stored settings name a class, and the reader and
// writer of the stored form.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "platform/Exception.h"
#include "platform/Streams.h"

namespace plat {

class FilerError : public StreamError {
public:
    using StreamError::StreamError;
};

// Stored settings that cannot be read: damaged, truncated, or naming what does not exist.
class ReadError : public FilerError {
public:
    using FilerError::FilerError;
};

class ClassNotFound : public FilerError {
public:
    using FilerError::FilerError;
};

// Describes a class that stored settings can name. Subclasses add what creating an object of
// the class needs (its owner, for instance).
class PersistentClass {
public:
    PersistentClass(std::string name, const PersistentClass* parent)
        : FName(std::move(name)), FParent(parent) {}
    virtual ~PersistentClass() = default;
    PersistentClass(const PersistentClass&) = delete;
    PersistentClass& operator=(const PersistentClass&) = delete;

    const std::string& ClassName() const { return FName; }
    const PersistentClass* ClassParent() const { return FParent; }
    bool InheritsFrom(const PersistentClass& ancestor) const;

private:
    std::string FName;
    const PersistentClass* FParent;
};

class Filer;

// Base of objects whose content can be copied from another object of a class they know, and
// that can keep values in stored settings.
class Persistent {
public:
    virtual ~Persistent() = default;

    // Copies source into this object. The base asks source to copy itself into this object,
    // and raises ConvertError when neither side knows the other.
    virtual void Assign(const Persistent& source);

    // The class name as shown in messages.
    std::string ClassName() const;

protected:
    virtual void AssignTo(Persistent& destination) const;
    // Names the properties kept in stored settings beyond the published ones.
    virtual void DefineProperties(Filer& filer);

    friend class Filer;
    friend class Reader;
    friend class Writer;
};

// ---- Class registry ----

// Registering a second description under a registered name raises FilerError; registering
// the same one again does nothing.
void RegisterClass(const PersistentClass& persistentClass);
void UnRegisterClass(const PersistentClass& persistentClass);
// nullptr when no class of that name is registered.
const PersistentClass* GetClass(std::string_view name);
// ClassNotFound, naming the class, when it is not registered.
const PersistentClass& FindClass(std::string_view name);

// ---- Stored form ----

// Kinds of the values in the stored form; the byte values are part of the format.
enum ValueKind : std::uint8_t {
    vaNull = 0, // end of a list or of an object's properties
    vaList = 1,
    vaInt64 = 2,
    vaString = 3,
    vaFalse = 4,
    vaTrue = 5,
    vaPropName = 6,
};

class Reader;
class Writer;

// What DefineProperties talks to: a reader looks for the property it has just read the name
// of, a writer writes every property that has data.
class Filer {
public:
    using ReaderProc = std::function<void(Reader&)>;
    using WriterProc = std::function<void(Writer&)>;

    virtual ~Filer() = default;

    virtual void DefineProperty(const std::string& name, const ReaderProc& readData,
                                const WriterProc& writeData, bool hasData) = 0;
    // A persistent object held by the one being filed; its properties are filed under
    // "name." followed by their own names.
    virtual void DefinePersistent(const std::string& name, Persistent& nested) = 0;
};

class Writer : public Filer {
public:
    // Starts the stream with the format's signature and version.
    explicit Writer(Stream& stream);

    void WriteListBegin();
    void WriteListEnd();
    void WriteString(std::string_view value);
    void WriteInteger(std::int64_t value);
    void WriteBoolean(bool value);
    void WritePropName(std::string_view name);
    // Every property the object defines and has data for, then the end marker.
    void WriteProperties(Persistent& object);

    void DefineProperty(const std::string& name, const ReaderProc& readData,
                        const WriterProc& writeData, bool hasData) override;
    void DefinePersistent(const std::string& name, Persistent& nested) override;

private:
    void WriteKind(ValueKind kind);
    void WriteSized(ValueKind kind, std::string_view bytes);

    Stream& FStream;
    std::string FPropPath;
};

class Reader : public Filer {
public:
    // Raises ReadError unless the stream starts with the signature and a version it knows.
    explicit Reader(Stream& stream);

    // The kind of the next value, without reading it.
    ValueKind NextValue();
    bool EndOfList() { return NextValue() == vaNull; }

    void ReadListBegin();
    void ReadListEnd();
    std::string ReadString();
    std::int64_t ReadInteger();
    bool ReadBoolean();
    std::string ReadPropName();
    // Reads properties up to the end marker, each through the object's DefineProperties; a
    // property the object does not define raises ReadError.
    void ReadProperties(Persistent& object);

    void DefineProperty(const std::string& name, const ReaderProc& readData,
                        const WriterProc& writeData, bool hasData) override;
    void DefinePersistent(const std::string& name, Persistent& nested) override;

    // Deeper nesting of lists and objects is taken for damage.
    static constexpr int kMaxDepth = 64;

private:
    void Expect(ValueKind kind);
    std::string ReadSized(ValueKind kind);
    void ReadBytes(void* buffer, std::size_t count);
    [[noreturn]] void Damaged(const std::string& what);
    void Enter();

    Stream& FStream;
    int FDepth = 0;
    std::string FPropName;
    bool FPropFound = false;
};

} // namespace plat
