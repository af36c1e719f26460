#pragma once

// The message parser: the header lines of an Internet message become its subject, sender,
// recipients, date, priority, charset, content type and transfer encoding; the bodies follow.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Common/clEncoder.h"
#include "Common/clMCUtils.h"
#include "platform/Component.h"
#include "platform/DateTime.h"
#include "platform/LineList.h"
#include "platform/Persistent.h"
#include "platform/Streams.h"

enum TclMessagePriority : std::uint8_t { mpLow, mpNormal, mpHigh };
enum TclMessageFormat : std::uint8_t { mfNone, mfMIME, mfUUencode };

class TclMessageParser;
class TclMessageBodies;
class TclMessageBody;

using TclGetBodyStreamEvent =
    std::function<void(TclMessageParser* sender, TclMessageBody* body, const std::string& fileName,
                       std::unique_ptr<plat::Stream>& stream, bool& handled)>;
using TclDataAddedEvent =
    std::function<void(TclMessageParser* sender, TclMessageBody* body, plat::Stream& data)>;
using TclBodyEncodingProgress =
    std::function<void(TclMessageParser* sender, int bodyNo, int percent)>;

// ---- Message bodies ----

// A body class as ChooseBodyClass names it and stored settings name it: its name, its parent
// class and how to make one in a collection.
class TclMessageBodyClassInfo : public plat::PersistentClass {
public:
    using Factory = TclMessageBody* (*)(TclMessageBodies& owner);
    TclMessageBodyClassInfo(std::string name, const TclMessageBodyClassInfo* parent, Factory create)
        : plat::PersistentClass(std::move(name), parent), FCreate(create) {}

    // Makes a body of this class, last in owner, with its class's defaults.
    TclMessageBody* Create(TclMessageBodies& owner) const;

private:
    Factory FCreate;
};
using TclMessageBodyClass = const TclMessageBodyClassInfo*;

// The registered body classes, in the order they were registered.
const std::vector<TclMessageBodyClass>& BodyClasses();

// name, "@", the current local date and time as a day count, ".", a random number below 1000.
std::string GenerateImageID(const std::string& name);

// The method of a Content-Transfer-Encoding given trimmed and in lower case; cmNone for 7bit,
// 8bit, binary, an empty or an unknown name.
TclEncodeMethod TransferEncodingMethod(const std::string& name);

// One part of a message. Bodies are made by their collection (AddBody, AddText), which owns
// them; a body never removes itself from it.
class TclMessageBody : public plat::Persistent {
public:
    explicit TclMessageBody(TclMessageBodies& owner);
    ~TclMessageBody() override;
    TclMessageBody(const TclMessageBody&) = delete;
    TclMessageBody& operator=(const TclMessageBody&) = delete;

    void Assign(const plat::Persistent& source) override;
    virtual TclMessageBodyClass BodyClass() const = 0;

    TclMessageBodies& Owner() const { return FOwner; }
    TclMessageParser& Parser() const;
    int Index() const { return FIndex; }

    plat::LineList& Header() { return *FHeader; }
    const plat::LineList& Header() const { return *FHeader; }
    void SetHeader(const plat::LineList& value) { FHeader->Assign(value); }
    const std::string& ContentType() const { return FContentType; }
    void SetContentType(const std::string& value);
    TclEncodeMethod Encoding() const { return FEncoding; }
    void SetEncoding(TclEncodeMethod value);
    TclEncoder& Encoder() { return *FEncoder; }

    // The body's own Encoding inside a multipart message, else the message's.
    TclEncodeMethod GetEffectiveEncoding() const;
    // Decodes a part's raw data into the destination stream and reports it; a decoding error
    // keeps the raw data instead.
    void DecodeData(plat::Stream& rawData);

    // Resets the fields to the class's defaults.
    virtual void Clear();
    // Takes ContentType and Encoding (and what the class adds) from a part header.
    virtual void ParseBodyHeader(const plat::LineList& lines, const TclHeaderFieldList& fields);

    // The body's content, transfer-encoded, in a new stream positioned at its start.
    std::unique_ptr<plat::MemoryStream> EncodeData();
    // Appends the part header: the stored Header lines, or fields made from the body's values
    // when there are none.
    virtual void BuildHeader(plat::LineList& lines);
    // The body's values in stored settings, the class's own before its parent's.
    virtual void ReadData(plat::Reader& reader);
    virtual void WriteData(plat::Writer& writer);

protected:
    // A new stream with the body's raw content, for composing.
    virtual std::unique_ptr<plat::Stream> GetSourceStream() = 0;
    // A new stream to receive decoded data, or none to drop it.
    virtual std::unique_ptr<plat::Stream> GetDestinationStream() = 0;
    // Reports the decoded data through the parser.
    virtual void DataAdded(plat::Stream& data);
    // Changes of the body's values notify the parser.
    void Changed();
    template <typename T> void Store(T& field, const T& value);

private:
    friend class TclMessageBodies;

    TclMessageBodies& FOwner;
    // Bodies leave their collection only all at once, so the place they were added at stays.
    int FIndex = -1;
    std::unique_ptr<plat::LineList> FHeader;
    std::string FContentType;
    TclEncodeMethod FEncoding = cmNone;
    std::unique_ptr<TclEncoder> FEncoder;
};

class TclTextBody : public TclMessageBody {
public:
    explicit TclTextBody(TclMessageBodies& owner);
    static const TclMessageBodyClassInfo ClassInfo;
    TclMessageBodyClass BodyClass() const override { return &ClassInfo; }

    void Assign(const plat::Persistent& source) override;
    void Clear() override;
    void ParseBodyHeader(const plat::LineList& lines, const TclHeaderFieldList& fields) override;

    const std::string& CharSet() const { return FCharSet; }
    void SetCharSet(const std::string& value);
    plat::LineList& Strings() { return *FStrings; }
    const plat::LineList& Strings() const { return *FStrings; }
    void SetStrings(const plat::LineList& value) { FStrings->Assign(value); }

    void BuildHeader(plat::LineList& lines) override;
    void ReadData(plat::Reader& reader) override;
    void WriteData(plat::Writer& writer) override;

protected:
    std::unique_ptr<plat::Stream> GetSourceStream() override;
    std::unique_ptr<plat::Stream> GetDestinationStream() override;
    void DataAdded(plat::Stream& data) override;

private:
    std::string FCharSet;
    std::unique_ptr<plat::LineList> FStrings;
};

class TclAttachmentBody : public TclMessageBody {
public:
    using TclMessageBody::TclMessageBody;
    static const TclMessageBodyClassInfo ClassInfo;
    TclMessageBodyClass BodyClass() const override { return &ClassInfo; }

    void Assign(const plat::Persistent& source) override;
    void Clear() override;
    void ParseBodyHeader(const plat::LineList& lines, const TclHeaderFieldList& fields) override;

    const std::string& FileName() const { return FFileName; }
    // A name the application sets that names an existing file also sets Encoding from the
    // file's content; names from a message being parsed are only stored.
    virtual void SetFileName(const std::string& value);
    // FileName came with a received message (also through a copy of such a body), so it names
    // no local file: it is never opened, neither for its encoding nor for composing.
    bool FileNameReceived() const { return FFileNameReceived; }

    void BuildHeader(plat::LineList& lines) override;
    void ReadData(plat::Reader& reader) override;
    void WriteData(plat::Writer& writer) override;

protected:
    // The file FileName names.
    std::unique_ptr<plat::Stream> GetSourceStream() override;
    std::unique_ptr<plat::Stream> GetDestinationStream() override;
    // The fields an attachment and an image share, when Header is empty.
    void BuildTypeField(plat::LineList& lines);
    // The file-name part of FileName as encoded words in the parser's charset.
    std::string EncodedFileName() const;

private:
    std::string FFileName;
    bool FFileNameReceived = false;
    // Set while Assign copies the name of a body whose name was received.
    bool FCopyingReceivedName = false;
};

class TclImageBody : public TclAttachmentBody {
public:
    using TclAttachmentBody::TclAttachmentBody;
    static const TclMessageBodyClassInfo ClassInfo;
    TclMessageBodyClass BodyClass() const override { return &ClassInfo; }

    void Assign(const plat::Persistent& source) override;
    void Clear() override;
    void ParseBodyHeader(const plat::LineList& lines, const TclHeaderFieldList& fields) override;
    // Also makes a new ImageID and the content type from the name's extension.
    void SetFileName(const std::string& value) override;

    const std::string& ImageID() const { return FImageID; }
    void SetImageID(const std::string& value);

    void BuildHeader(plat::LineList& lines) override;

private:
    std::string FImageID;
};

class TclMultipartBody : public TclMessageBody {
public:
    explicit TclMultipartBody(TclMessageBodies& owner);
    ~TclMultipartBody() override;
    static const TclMessageBodyClassInfo ClassInfo;
    TclMessageBodyClass BodyClass() const override { return &ClassInfo; }

    void Assign(const plat::Persistent& source) override;
    void Clear() override;
    void ParseBodyHeader(const plat::LineList& lines, const TclHeaderFieldList& fields) override;

    // Copies of the nested parts' bodies; its parser is the outer one.
    TclMessageBodies& Bodies() { return *FBodies; }
    const TclMessageBodies& Bodies() const { return *FBodies; }
    void SetBodies(const TclMessageBodies& value);
    // Parses the nested parts; its events go on to the outer parser.
    TclMessageParser& InnerParser() { return *FInnerParser; }
    const std::string& ContentSubType() const { return FContentSubType; }
    void SetContentSubType(const std::string& value);
    // The inner parser's boundary.
    const std::string& Boundary() const;
    void SetBoundary(const std::string& value);

    void BuildHeader(plat::LineList& lines) override;
    void ReadData(plat::Reader& reader) override;
    void WriteData(plat::Writer& writer) override;

protected:
    // The nested parts composed with the inner parser.
    std::unique_ptr<plat::Stream> GetSourceStream() override;
    std::unique_ptr<plat::Stream> GetDestinationStream() override;
    void DataAdded(plat::Stream& data) override;

private:
    std::unique_ptr<TclMessageBodies> FBodies;
    std::unique_ptr<TclMessageParser> FInnerParser;
    std::string FContentSubType;
};

// The bodies of one message, in the order they were added; owns them.
class TclMessageBodies : public plat::Persistent {
public:
    // nested: the collection holds the parts of a multipart body, whose parser is the outer one.
    explicit TclMessageBodies(TclMessageParser& parser, bool nested = false);
    ~TclMessageBodies() override;
    TclMessageBodies(const TclMessageBodies&) = delete;
    TclMessageBodies& operator=(const TclMessageBodies&) = delete;

    int Count() const { return static_cast<int>(FItems.size()); }
    TclMessageBody& Items(int index) const { return *FItems.at(static_cast<std::size_t>(index)); }
    TclMessageParser& Parser() const { return FParser; }
    // The parts of a multipart body: each has its own encoding, whatever the parser's.
    bool IsNested() const { return FNested; }

    TclMessageBody& AddBody(TclMessageBodyClass bodyClass);
    // A text body holding the lines of text.
    TclTextBody& AddText(const std::string& text);
    void Clear();
    void Assign(const plat::Persistent& source) override;

    // The stored property "Items": a list of class names, each followed by its body's values.
    void ReadItems(plat::Reader& reader);
    void WriteItems(plat::Writer& writer) const;

protected:
    void DefineProperties(plat::Filer& filer) override;

private:
    friend class TclMessageBodyClassInfo;
    friend class TclMessageBody;
    // Called as a body is made.
    void AddItem(std::unique_ptr<TclMessageBody> body);

    TclMessageParser& FParser;
    bool FNested;
    std::vector<std::unique_ptr<TclMessageBody>> FItems;
};

// ---- Message parser ----

class TclMessageParser : public plat::Component {
public:
    explicit TclMessageParser(plat::Component* owner = nullptr);
    ~TclMessageParser() override;

    // Parses the header lines of one message, optionally followed by an empty line and the
    // body lines. Fires OnChanged once.
    virtual void ParseMessage(const plat::LineList& lines);
    // The same for lines the caller has no more use for: Header takes its lines from them
    // instead of a copy, which halves what a huge header costs.
    void ParseMessage(plat::LineList&& lines);
    // Resets every property to its default and empties Bodies.
    void Clear();
    // Copies another parser's message; MailAgent and the handlers stay.
    void Assign(const plat::Persistent& source) override;

    void BeginUpdate();
    void EndUpdate();
    bool IsMultipart() const;
    // Appends the message body lines for Bodies: between boundary lines when IsMultipart.
    void BuildBodies(plat::LineList& lines);
    // A new Boundary from the current time and a random number.
    void GenerateBoundary();
    // Appends the lines from start up to the first empty line to destination and returns the
    // index of that empty line (of the last line when there is none; 0 when start is past the
    // end).
    int CopyHeaderLines(int start, const plat::LineList& lines, plat::LineList& destination) const;

    TclMessageBodies& Bodies() { return *FBodies; }
    const TclMessageBodies& Bodies() const { return *FBodies; }
    void SetBodies(const TclMessageBodies& value);
    const std::string& Subject() const { return FSubject; }
    void SetSubject(const std::string& value);
    const std::string& From() const { return FFrom; }
    void SetFrom(const std::string& value);
    plat::LineList& ToList() { return *FToList; }
    const plat::LineList& ToList() const { return *FToList; }
    void SetToList(const plat::LineList& value);
    plat::LineList& CCList() { return *FCCList; }
    const plat::LineList& CCList() const { return *FCCList; }
    void SetCCList(const plat::LineList& value);
    plat::LineList& BCCList() { return *FBCCList; }
    const plat::LineList& BCCList() const { return *FBCCList; }
    void SetBCCList(const plat::LineList& value);
    TclMessagePriority Priority() const { return FPriority; }
    void SetPriority(TclMessagePriority value);
    plat::DateTime Date() const { return FDate; }
    void SetDate(plat::DateTime value);
    const std::string& CharSet() const { return FCharSet; }
    void SetCharSet(const std::string& value);
    const std::string& ContentType() const { return FContentType; }
    void SetContentType(const std::string& value);
    const std::string& ContentSubType() const { return FContentSubType; }
    void SetContentSubType(const std::string& value);
    plat::LineList& Header() { return *FHeader; }
    const plat::LineList& Header() const { return *FHeader; }
    void SetHeader(const plat::LineList& value);
    TclMessageFormat MessageFormat() const { return FMessageFormat; }
    void SetMessageFormat(TclMessageFormat value);
    TclEncodeMethod Encoding() const { return FEncoding; }
    void SetEncoding(TclEncodeMethod value);
    const std::string& MailAgent() const { return FMailAgent; }
    void SetMailAgent(const std::string& value);

    // The multipart boundary of the message.
    const std::string& Boundary() const { return FBoundary; }
    void SetBoundary(const std::string& value);
    plat::MemoryStream& BodyDataStream() { return *FBodyDataStream; }
    bool IsParsing() const { return FIsParsing; }
    int UpdateCount() const { return FUpdateCount; }

    plat::NotifyEvent OnChanged;
    TclGetBodyStreamEvent OnGetBodyStream;
    TclDataAddedEvent OnDataAdded;
    TclBodyEncodingProgress OnEncodingProgress;

    // Silent while loading, destroying or designing and while an update is held.
    void Changed();

    virtual TclMessageBodyClass ChooseBodyClass(const std::string& contentType,
                                                const std::string& disposition);

protected:
    virtual void DoChanged();
    virtual void DoGetBodyStream(TclMessageBody* body, const std::string& fileName,
                                 std::unique_ptr<plat::Stream>& stream, bool& handled);
    virtual void DoDataAdded(TclMessageBody* body, plat::Stream& data);
    virtual void DoEncodingProgress(int bodyNo, int percent);
    void Loaded() override;
    // Bodies are kept in stored settings as "Bodies.Items".
    void DefineProperties(plat::Filer& filer) override;

    // Clear but the Date, which a parse sets from the header or at its end.
    void ClearAllButDate();
    void ParseHeader(const plat::LineList& lines);
    // ParseHeader without filling Header.
    void ParseHeaderFields(const plat::LineList& lines);
    // The body step: fills Bodies from the lines after the header.
    void ParseBodies(const plat::LineList& lines);

    // The lines from begin up to end, parsed into bodies: the parts between boundary lines of
    // boundary, or one text body when boundary is empty. depth is the nesting level of bodies,
    // 1 for Bodies itself. Nested multipart parts are parsed in place, from the same lines.
    struct TclPartLines {
        const plat::LineList& Lines;
        int Begin;
        int End;
    };
    void ParseParts(const TclPartLines& part, const std::string& boundary, TclMessageBodies& bodies,
                    int depth);
    void ParseSinglePartBody(const TclPartLines& part, TclMessageBodies& bodies);
    void ParseMultipartBodies(const TclPartLines& part, const std::string& boundary,
                              TclMessageBodies& bodies, int depth);
    // Makes the body of the part whose header lines are given, in bodies.
    TclMessageBody* CreatePartBody(const plat::LineList& header, TclMessageBodies& bodies,
                                   int depth);
    // Ends a part: a nested multipart parses its data lines, any other body decodes the data
    // gathered for it.
    void FinishPart(TclMessageBody& body, const TclPartLines& data, int depth);
    // Appends the line and CR LF to the part's raw data.
    void AddBodyDataLine(std::string_view line);
    void FlushBodyData(TclMessageBody* body);

private:
    friend class TclMessageBody;
    friend class TclMessageBodies;
    friend class TclAttachmentBody;
    friend class TclMultipartBody;

    std::unique_ptr<plat::LineList> NewList();
    template <typename T> void Store(T& field, const T& value);

    std::string FCharSet;
    std::string FSubject;
    TclMessagePriority FPriority = mpNormal;
    plat::DateTime FDate = 0;
    std::unique_ptr<TclMessageBodies> FBodies;
    std::unique_ptr<plat::LineList> FBCCList;
    std::unique_ptr<plat::LineList> FCCList;
    std::unique_ptr<plat::LineList> FHeader;
    std::unique_ptr<plat::LineList> FToList;
    std::string FFrom;
    TclMessageFormat FMessageFormat = mfNone;
    std::string FBoundary;
    TclEncodeMethod FEncoding = cmNone;
    int FUpdateCount = 0;
    std::unique_ptr<plat::MemoryStream> FBodyDataStream;
    bool FIsParsing = false;
    // Set by a parse for its clear: the Date it leaves, the current time, is taken only at the
    // end of the header step and only when the header's date does not replace it.
    bool FClearedDatePending = false;
    // The inner parser of a multipart body: its bodies are always parts between boundaries.
    bool FHoldsParts = false;
    std::string FContentType;
    std::string FContentSubType;
    std::string FMailAgent;
};
