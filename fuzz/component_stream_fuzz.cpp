// Stored settings from outside through the component-stream reader, into objects shaped like a
// parser's stored bodies: a list of items, each a registered class name followed by the values
// of its class and its parents, one class holding a nested list of its own; beside the list a
// string, a Boolean and a nested object's integer. Reading must end in the object or in one of
// the reader's errors; what was read, written out again, must read back the same.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "platform/Persistent.h"

using plat::Reader;
using plat::Writer;

namespace {

// Builds a Store from arbitrary bytes, writes it out and reads it back, aborting if the two
// objects differ. Reading starts in ReadProperties, which uses the callbacks from
// DefineProperties; the item list then looks up each stored class name, creates that item and lets
// it read its own values, recursing for nested lists. Values inside an item are told apart by
// order alone, so every ReadData must mirror its WriteData. The item classes must be registered
// before the first read.
struct Item;

struct ItemClass : plat::PersistentClass {
    using plat::PersistentClass::PersistentClass;
    virtual std::unique_ptr<Item> Create() const = 0;
};

// A list of items stored as class names, each followed by the item's values.
struct Items {
    // Item is still incomplete here, so the methods that use its members are defined further down.
    // The list owns its items.
    std::vector<std::unique_ptr<Item>> List;
    void Read(Reader& reader);
    void Write(Writer& writer) const;
    bool operator==(const Items& other) const;
};

struct Item {
    virtual ~Item() = default;
    virtual const ItemClass& Class() const = 0;
    std::string Header;
    std::int64_t Encoding = 0;
    virtual void ReadData(Reader& reader) {
        Header = reader.ReadString();
        Encoding = reader.ReadInteger();
    }
    virtual void WriteData(Writer& writer) const {
        writer.WriteString(Header);
        writer.WriteInteger(Encoding);
    }
    // Each item class has a single descriptor object, so comparing addresses tells whether both
    // items have the same class. Overrides call this first and compare their own fields only when
    // it returns true.
    virtual bool Equals(const Item& other) const {
        return &Class() == &other.Class() && Header == other.Header && Encoding == other.Encoding;
    }
};

template <class T> struct ClassOf : ItemClass {
    using ItemClass::ItemClass;
    std::unique_ptr<Item> Create() const override { return std::make_unique<T>(); }
};

struct TextItem;
struct NestedItem;
// Declared ahead because the items' Class methods return them, and defined after the items because
// Create needs the complete type.
extern const ClassOf<TextItem> kTextClass;
extern const ClassOf<NestedItem> kNestedClass;

// Its own values before its parent's.
struct TextItem : Item {
    std::string Text;
    bool Flag = false;
    const ItemClass& Class() const override { return kTextClass; }
    void ReadData(Reader& reader) override {
        Text = reader.ReadString();
        Flag = reader.ReadBoolean();
        Item::ReadData(reader);
    }
    void WriteData(Writer& writer) const override {
        writer.WriteString(Text);
        writer.WriteBoolean(Flag);
        Item::WriteData(writer);
    }
    bool Equals(const Item& other) const override {
        const auto& text = static_cast<const TextItem&>(other);
        return Item::Equals(other) && Text == text.Text && Flag == text.Flag;
    }
};

struct NestedItem : Item {
    std::string SubType;
    Items Inner;
    const ItemClass& Class() const override { return kNestedClass; }
    // A nested item is stored as its class name, SubType, the whole inner list with its begin and
    // end marks, then Header and Encoding. The inner list may hold nested items again, so the
    // depth of recursion follows the input.
    void ReadData(Reader& reader) override {
        SubType = reader.ReadString();
        Inner.Read(reader);
        Item::ReadData(reader);
    }
    void WriteData(Writer& writer) const override {
        writer.WriteString(SubType);
        Inner.Write(writer);
        Item::WriteData(writer);
    }
    bool Equals(const Item& other) const override {
        const auto& nested = static_cast<const NestedItem&>(other);
        return Item::Equals(other) && SubType == nested.SubType && Inner == nested.Inner;
    }
};

const ClassOf<TextItem> kTextClass("TextItem", nullptr);
const ClassOf<NestedItem> kNestedClass("NestedItem", &kTextClass);

void Items::Read(Reader& reader) {
    // Clearing first makes a repeated read replace the list instead of adding to it.
    List.clear();
    reader.ReadListBegin();
    while (!reader.EndOfList()) {
        const auto* itemClass =
            dynamic_cast<const ItemClass*>(&plat::FindClass(reader.ReadString()));
        if (!itemClass)
            std::abort(); // only item classes are registered
        // The item joins the list before its values are read. If reading throws, the half-filled
        // item is still owned here and goes away with the discarded Store.
        List.push_back(itemClass->Create());
        List.back()->ReadData(reader);
    }
    reader.ReadListEnd();
}

void Items::Write(Writer& writer) const {
    writer.WriteListBegin();
    for (const auto& item : List) {
        writer.WriteString(item->Class().ClassName());
        item->WriteData(writer);
    }
    writer.WriteListEnd();
}

bool Items::operator==(const Items& other) const {
    // Equal sizes must be established first, since the loop indexes both lists with the same i.
    if (List.size() != other.List.size())
        return false;
    for (std::size_t i = 0; i < List.size(); ++i)
        if (!List[i]->Equals(*other.List[i]))
            return false;
    return true;
}

struct Counter : plat::Persistent {
    std::int64_t Count = 0;

protected:
    void DefineProperties(plat::Filer& filer) override {
        // The last argument is true only when the value differs from its initializer. A zero Count
        // can be left out because a new object already holds zero, so the round trip still
        // compares equal.
        filer.DefineProperty(
            "Count", [this](Reader& r) { Count = r.ReadInteger(); },
            [this](Writer& w) { w.WriteInteger(Count); }, Count != 0);
    }
};

struct Store : plat::Persistent {
    Items Bodies;
    std::string Title;
    bool Flag = false;
    Counter Inner;

    bool operator==(const Store& other) const {
        return Bodies == other.Bodies && Title == other.Title && Flag == other.Flag &&
               Inner.Count == other.Inner.Count;
    }

protected:
    void DefineProperties(plat::Filer& filer) override {
        filer.DefineProperty(
            "Items", [this](Reader& r) { Bodies.Read(r); }, [this](Writer& w) { Bodies.Write(w); },
            !Bodies.List.empty());
        filer.DefineProperty(
            "Title", [this](Reader& r) { Title = r.ReadString(); },
            [this](Writer& w) { w.WriteString(Title); }, !Title.empty());
        filer.DefineProperty(
            "Flag", [this](Reader& r) { Flag = r.ReadBoolean(); },
            [this](Writer& w) { w.WriteBoolean(Flag); }, Flag);
        filer.DefinePersistent("Inner", Inner);
    }
};

// The stored object, or nothing when the reader refused the stream.
std::unique_ptr<Store> Read(plat::MemoryStream& stream) {
    auto store = std::make_unique<Store>();
    // Only the reader's own errors count as a refusal. Any other exception leaves this function
    // and the fuzz target, and so shows up as a finding.
    try {
        Reader reader(stream);
        reader.ReadProperties(*store);
    } catch (const plat::FilerError&) {
        return nullptr;
    }
    return store;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The fuzzer calls this function many times in one process; the static initializer registers
    // the classes on the first call only.
    static const bool registered = [] {
        plat::RegisterClass(kTextClass);
        plat::RegisterClass(kNestedClass);
        return true;
    }();
    (void)registered;
    // The explicit size keeps zero bytes in the input instead of ending the string at the first
    // one.
    plat::MemoryStream stream(std::string(reinterpret_cast<const char*>(data), size));
    const std::unique_ptr<Store> read = Read(stream);
    // A refused input is a normal outcome, so it ends the run without an abort.
    if (!read)
        return 0;
    plat::MemoryStream again;
    {
        Writer writer(again);
        writer.WriteProperties(*read);
    }
    // Writing leaves the position at the end, where the second read would find no data.
    again.SetPosition(0);
    const std::unique_ptr<Store> back = Read(again);
    // The reader must accept what the writer produced, yield an equal object and consume it to the
    // last byte. The original input is not held to that last rule, so bytes after its object are
    // ignored.
    if (!back || !(*back == *read) || again.Position() != again.Size())
        std::abort();
    return 0;
}
