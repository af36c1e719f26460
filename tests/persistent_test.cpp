/*
 * Checks the stored form of objects: typed values written to a memory stream by a Writer and read
 * back by a Reader, and the class registry that turns stored class names into objects. A test bag
 * holds items of two classes, a title and a nested counter. Its DefineProperties serves both
 * directions: storing calls the write lambdas, loading the read lambdas. Items travel as a class
 * name and their values, so loading looks each name up in the registry, creates the item and lets
 * it read itself. The classes must therefore be registered before a bag with items is loaded,
 * which the fixture sees to.
 */
#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <vector>

#include "platform/Persistent.h"

using plat::FilerError;
using plat::MemoryStream;
using plat::Persistent;
using plat::PersistentClass;
using plat::Reader;
using plat::ReadError;
using plat::Writer;

// A small family of classes stored the way a collection stores its items: a list of class
// names, each followed by the item's own values.
struct ItemClass;

struct TTestItem : Persistent {
    std::string text;
    std::int64_t number = 0;
    virtual const ItemClass& Class() const;
    // The values go out bare, without names or a count, so ReadData has to take them in this same
    // order. Swapped, the reader would meet a string where it wants an integer and raise a
    // ReadError.
    virtual void WriteData(Writer& writer) const {
        writer.WriteString(text);
        writer.WriteInteger(number);
    }
    virtual void ReadData(Reader& reader) {
        text = reader.ReadString();
        number = reader.ReadInteger();
    }
    virtual bool Equals(const TTestItem& other) const {
        // The class name is compared too, so a plain item does not equal a flag item that has the
        // same text and number.
        return ClassName() == other.ClassName() && text == other.text && number == other.number;
    }
};

struct TTestFlagItem : TTestItem {
    bool flag = false;
    const ItemClass& Class() const override;
    // The flag goes before the inherited values, and ReadData takes it first for the same reason.
    void WriteData(Writer& writer) const override {
        writer.WriteBoolean(flag);
        TTestItem::WriteData(writer);
    }
    void ReadData(Reader& reader) override {
        flag = reader.ReadBoolean();
        TTestItem::ReadData(reader);
    }
    bool Equals(const TTestItem& other) const override {
        // The cast gives null for an item that is no flag item, and the comparison is then false.
        auto* f = dynamic_cast<const TTestFlagItem*>(&other);
        return f && f->flag == flag && TTestItem::Equals(other);
    }
};

// Adds a factory to the registry's class description. The registry hands out PersistentClass
// references, so ReadItems casts back to this type to reach Create.
struct ItemClass : PersistentClass {
    using PersistentClass::PersistentClass;
    virtual std::unique_ptr<TTestItem> Create() const = 0;
};

template <class T> struct ItemClassOf : ItemClass {
    using ItemClass::ItemClass;
    std::unique_ptr<TTestItem> Create() const override { return std::make_unique<T>(); }
};

const ItemClassOf<TTestItem> kItemClass("TTestItem", nullptr);
// The second argument is the parent class, which is what InheritsFrom follows. The registry gives
// back the address of these very objects, so they have to live as long as they are registered.
const ItemClassOf<TTestFlagItem> kFlagItemClass("TTestFlagItem", &kItemClass);

// Defined down here because kItemClass needs the complete item type, while the item's own
// declaration knows ItemClass by name alone.
const ItemClass& TTestItem::Class() const {
    return kItemClass;
}
const ItemClass& TTestFlagItem::Class() const {
    return kFlagItemClass;
}

struct TTestCounter : Persistent {
    std::int64_t count = 0;

protected:
    void DefineProperties(plat::Filer& filer) override {
        // The last argument says whether there is anything to store. A count of 0 is left out, so
        // loading such a store keeps whatever count the target already had.
        filer.DefineProperty(
            "Count", [this](Reader& r) { count = r.ReadInteger(); },
            [this](Writer& w) { w.WriteInteger(count); }, count != 0);
    }
};

struct TTestBag : Persistent {
    std::vector<std::unique_ptr<TTestItem>> items;
    std::string title;
    TTestCounter counter;

    // No item count is stored; the list end marker tells ReadItems where to stop.
    void WriteItems(Writer& writer) const {
        writer.WriteListBegin();
        for (const auto& item : items) {
            writer.WriteString(item->Class().ClassName());
            item->WriteData(writer);
        }
        writer.WriteListEnd();
    }
    void ReadItems(Reader& reader) {
        // Loading replaces the items. If an error comes midway, the old ones are gone and those
        // read so far stay in the bag.
        items.clear();
        reader.ReadListBegin();
        while (!reader.EndOfList()) {
            // Throws ClassNotFound for an unregistered name, before anything is added for that
            // item.
            const auto& found = plat::FindClass(reader.ReadString());
            auto* itemClass = dynamic_cast<const ItemClass*>(&found);
            // On failure this returns from ReadItems alone; the caller goes on reading from the
            // middle of the list.
            ASSERT_NE(itemClass, nullptr);
            items.push_back(itemClass->Create());
            // The item is already in the bag when it reads its values, so an error here leaves it
            // there partly filled.
            items.back()->ReadData(reader);
        }
        reader.ReadListEnd();
    }

protected:
    void DefineProperties(plat::Filer& filer) override {
        filer.DefineProperty(
            "Items", [this](Reader& r) { ReadItems(r); }, [this](Writer& w) { WriteItems(w); },
            !items.empty());
        filer.DefineProperty(
            "Title", [this](Reader& r) { title = r.ReadString(); },
            [this](Writer& w) { w.WriteString(title); }, !title.empty());
        // The nested object's properties are stored under a joined name, here "Counter.Count".
        filer.DefinePersistent("Counter", counter);
    }
};

namespace {

// Registers both item classes for each test and takes them out again, so that no registration
// carries over. TearDown may meet a class that the test has already unregistered.
class Registered : public ::testing::Test {
protected:
    void SetUp() override {
        plat::RegisterClass(kItemClass);
        plat::RegisterClass(kFlagItemClass);
    }
    void TearDown() override {
        plat::UnRegisterClass(kItemClass);
        plat::UnRegisterClass(kFlagItemClass);
    }

    static TTestBag FullBag() {
        TTestBag bag;
        auto item = std::make_unique<TTestItem>();
        item->text = "first";
        item->number = -7;
        bag.items.push_back(std::move(item));
        auto flagged = std::make_unique<TTestFlagItem>();
        // The explicit length keeps the zero byte: 3 + 1 + 3 + 2 = 9 bytes. Without it the string
        // would end after "bin".
        flagged->text = std::string("bin\0ary\r\n", 9);
        flagged->number = std::numeric_limits<std::int64_t>::max();
        flagged->flag = true;
        bag.items.push_back(std::move(flagged));
        bag.title = "a bag";
        bag.counter.count = 3;
        return bag;
    }

    static std::string Stored(TTestBag& bag) {
        MemoryStream stream;
        Writer writer(stream);
        writer.WriteProperties(bag);
        return stream.DataString();
    }

    static void Load(const std::string& bytes, TTestBag& bag) {
        MemoryStream stream(bytes);
        // The constructor reads the signature and version, so it can throw before the bag is
        // touched.
        Reader reader(stream);
        reader.ReadProperties(bag);
    }

    static void ExpectEqual(const TTestBag& a, const TTestBag& b) {
        // Must be an ASSERT: the loop indexes both lists by the size of the first.
        ASSERT_EQ(a.items.size(), b.items.size());
        for (std::size_t i = 0; i < a.items.size(); ++i) {
            EXPECT_TRUE(a.items[i]->Equals(*b.items[i])) << i;
        }
        EXPECT_EQ(a.title, b.title);
        EXPECT_EQ(a.counter.count, b.counter.count);
    }
};

} // namespace

TEST(ComponentStream, ValuesReadBackInOrderWithTheirKinds) {
    MemoryStream stream;
    {
        Writer writer(stream);
        writer.WriteListBegin();
        writer.WriteString("");
        // Too long for a 16-bit length, which ends at 65535.
        writer.WriteString(std::string(100000, 'x'));
        writer.WriteInteger(std::numeric_limits<std::int64_t>::min());
        writer.WriteInteger(-1);
        writer.WriteBoolean(false);
        writer.WriteListBegin();
        writer.WriteListEnd();
        writer.WritePropName("Name");
        writer.WriteListEnd();
    }
    // Writing leaves the position at the end of the data.
    stream.SetPosition(0);
    Reader reader(stream);
    // NextValue looks at the kind without consuming it; ReadListBegin still finds the list.
    EXPECT_EQ(reader.NextValue(), plat::vaList);
    reader.ReadListBegin();
    EXPECT_FALSE(reader.EndOfList());
    EXPECT_EQ(reader.ReadString(), "");
    EXPECT_EQ(reader.ReadString(), std::string(100000, 'x'));
    EXPECT_EQ(reader.ReadInteger(), std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(reader.ReadInteger(), -1);
    EXPECT_FALSE(reader.ReadBoolean());
    reader.ReadListBegin();
    EXPECT_TRUE(reader.EndOfList());
    // EndOfList does not consume the marker either, so even an empty list needs this call.
    reader.ReadListEnd();
    EXPECT_EQ(reader.NextValue(), plat::vaPropName);
    EXPECT_EQ(reader.ReadPropName(), "Name");
    reader.ReadListEnd();
    EXPECT_EQ(stream.Position(), stream.Size());
    EXPECT_THROW(reader.NextValue(), ReadError);
}

TEST(ComponentStream, EveryReadChecksTheKindOfValue) {
    using Write = std::function<void(Writer&)>;
    using Read = std::function<void(Reader&)>;
    struct Case {
        const char* name;
        Write write;
        Read read;
    };
    const Case cases[] = {
        {"string as integer", [](Writer& w) { w.WriteString("12"); },
         [](Reader& r) { r.ReadInteger(); }},
        {"integer as string", [](Writer& w) { w.WriteInteger(12); },
         [](Reader& r) { r.ReadString(); }},
        {"string as property name", [](Writer& w) { w.WriteString("Items"); },
         [](Reader& r) { r.ReadPropName(); }},
        {"list end as string", [](Writer& w) { w.WriteListEnd(); },
         [](Reader& r) { r.ReadString(); }},
        {"integer as Boolean", [](Writer& w) { w.WriteInteger(1); },
         [](Reader& r) { r.ReadBoolean(); }},
        {"string as list", [](Writer& w) { w.WriteString("x"); },
         [](Reader& r) { r.ReadListBegin(); }},
        {"list as list end", [](Writer& w) { w.WriteListBegin(); },
         [](Reader& r) { r.ReadListEnd(); }},
    };
    for (const auto& c : cases) {
        MemoryStream stream;
        {
            Writer writer(stream);
            c.write(writer);
        }
        stream.SetPosition(0);
        Reader reader(stream);
        try {
            c.read(reader);
            ADD_FAILURE() << c.name << ": no error";
        } catch (const ReadError& e) {
            EXPECT_NE(std::string(e.what()).find("was expected"), std::string::npos)
                << c.name << ": " << e.what();
        }
    }
}

TEST(ComponentStream, ReaderRefusesUnknownFormatsAndVersions) {
    struct Case {
        std::string bytes;
        std::string message;
    };
    const Case cases[] = {
        {"", "Stored settings are not in a known format."},
        {"VTCS", "Stored settings are not in a known format."},
        {"XTCS\x01", "Stored settings are not in a known format."},
        {"VTCS\x02", "Stored settings of version 2 cannot be read."},
    };
    for (const auto& c : cases) {
        MemoryStream stream(c.bytes);
        try {
            Reader reader(stream);
            ADD_FAILURE() << "accepted " << c.bytes;
        } catch (const ReadError& e) {
            EXPECT_EQ(e.what(), c.message);
        }
    }
    // Four signature bytes, version 1 and one kind byte make 6. The header is accepted, and the
    // error comes when the unknown kind is met.
    MemoryStream unknownKind(std::string("VTCS\x01\x07", 6));
    Reader reader(unknownKind);
    EXPECT_THROW(reader.NextValue(), ReadError);
}

TEST_F(Registered, PropertiesWithDataRoundTripIncludingNestedObjects) {
    TTestBag bag = FullBag();
    const std::string stored = Stored(bag);
    EXPECT_NE(stored.find("Counter.Count"), std::string::npos);
    TTestBag back;
    back.items.push_back(std::make_unique<TTestItem>()); // replaced, not added to
    Load(stored, back);
    ExpectEqual(bag, back);

    // Nothing to keep: only the signature and the end marker.
    TTestBag empty;
    // Four signature bytes, the version and a zero byte; the explicit length of 6 keeps that last
    // zero.
    EXPECT_EQ(Stored(empty), std::string("VTCS\x01\x00", 6));
    TTestBag untouched = FullBag();
    // Properties missing from the store leave the target's values alone, so the full bag stays
    // full.
    Load(Stored(empty), untouched);
    ExpectEqual(FullBag(), untouched);
}

TEST_F(Registered, UnknownPropertiesAndClassesStopWithAnErrorNamingThem) {
    MemoryStream stream;
    {
        Writer writer(stream);
        writer.WritePropName("Colour");
        writer.WriteString("red");
        writer.WriteListEnd();
    }
    TTestBag bag;
    try {
        Load(stream.DataString(), bag);
        ADD_FAILURE() << "no error";
    } catch (const ReadError& e) {
        EXPECT_STREQ(e.what(), "Stored property \"Colour\" of TTestBag does not exist.");
    }

    TTestBag source = FullBag();
    std::string stored = Stored(source);
    // Rename the second item's class to one that is not registered.
    const std::string flagName = "TTestFlagItem";
    const std::string missing = "TTestLostItem";
    // Both names have 13 characters, so the length stored before the name still holds and the
    // lookup is what fails.
    stored.replace(stored.find(flagName), flagName.size(), missing);
    TTestBag partial;
    try {
        Load(stored, partial);
        ADD_FAILURE() << "no error";
    } catch (const plat::ClassNotFound& e) {
        EXPECT_STREQ(e.what(), "Class TTestLostItem not found.");
    }
    ASSERT_EQ(partial.items.size(), 1u);
    EXPECT_TRUE(partial.items[0]->Equals(*source.items[0]));
}

TEST_F(Registered, TruncatedOrDamagedStreamsRaiseAndNeverReadOutOfBounds) {
    TTestBag bag = FullBag();
    const std::string stored = Stored(bag);
    // Even a store short of nothing but its end marker has to be refused.
    for (std::size_t length = 0; length < stored.size(); ++length) {
        TTestBag back;
        EXPECT_THROW(Load(stored.substr(0, length), back), FilerError) << length;
    }
    // Any byte changed: read or refused, never anything else.
    for (std::size_t at = 0; at < stored.size(); ++at) {
        // Flips the lowest bit, the highest bit and all bits in turn. Some damage still loads,
        // such as a changed letter in the title, so no error is demanded; an exception of another
        // type would fail the test.
        for (unsigned char flip : {0x01, 0x80, 0xFF}) {
            std::string damaged = stored;
            damaged[at] = static_cast<char>(damaged[at] ^ flip);
            TTestBag back;
            try {
                Load(damaged, back);
            } catch (const FilerError&) {
            }
        }
    }
    // A length that claims more than is left is refused before anything is allocated.
    std::string huge = stored;
    const std::size_t title = huge.find("a bag");
    // The four bytes before the title's text are its length; all ones make it claim far more than
    // the stream holds.
    for (std::size_t i = title - 4; i < title; ++i) {
        huge[i] = '\xFF';
    }
    TTestBag back;
    try {
        Load(huge, back);
        ADD_FAILURE() << "no error";
    } catch (const ReadError& e) {
        EXPECT_NE(std::string(e.what()).find("end too early"), std::string::npos) << e.what();
    }
}

TEST(ComponentStream, DeepNestingIsRefusedBeforeTheStackRunsOut) {
    MemoryStream stream;
    {
        Writer writer(stream);
        for (int i = 0; i < 10000; ++i) {
            writer.WriteListBegin();
        }
    }
    stream.SetPosition(0);
    Reader reader(stream);
    // Recurses once per open list, so the call depth follows the data and the reader has to end
    // it.
    std::function<void()> readList = [&] {
        reader.ReadListBegin();
        while (!reader.EndOfList()) {
            readList();
        }
        reader.ReadListEnd();
    };
    try {
        readList();
        FAIL() << "no error";
    } catch (const ReadError& e) {
        EXPECT_NE(std::string(e.what()).find("nested too deeply"), std::string::npos);
    }
}

TEST_F(Registered, ClassRegistry) {
    EXPECT_EQ(plat::GetClass("TTestItem"), &kItemClass);
    EXPECT_EQ(&plat::FindClass("TTestFlagItem"), &kFlagItemClass);
    EXPECT_EQ(plat::GetClass("TTestNothing"), nullptr);
    EXPECT_THROW(plat::FindClass("TTestNothing"), plat::ClassNotFound);
    EXPECT_TRUE(kFlagItemClass.InheritsFrom(kItemClass));
    EXPECT_FALSE(kItemClass.InheritsFrom(kFlagItemClass));

    // The same class again is fine; another under a taken name is not.
    plat::RegisterClass(kItemClass);
    // Same name but another object: the registry tells classes apart by address, not by name.
    const ItemClassOf<TTestItem> impostor("TTestItem", nullptr);
    EXPECT_THROW(plat::RegisterClass(impostor), FilerError);
    // Unregistering a class that was refused must not remove the one that holds the name.
    plat::UnRegisterClass(impostor);
    EXPECT_EQ(plat::GetClass("TTestItem"), &kItemClass);
    // One call is enough although the class was registered twice; registrations are not counted.
    plat::UnRegisterClass(kItemClass);
    EXPECT_EQ(plat::GetClass("TTestItem"), nullptr);
}

TEST(Persistent, AssigningAnUnknownSourceRaisesAConversionError) {
    TTestItem item;
    TTestBag bag;
    try {
        // The message names the source first and the target second. Neither class is registered
        // here, so the names do not depend on the registry.
        bag.Assign(item);
        FAIL() << "no error";
    } catch (const plat::ConvertError& e) {
        EXPECT_STREQ(e.what(), "Cannot assign a TTestItem to a TTestBag");
    }
}
