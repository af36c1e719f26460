#pragma once

// The message parser: the header lines of an Internet message become its subject, sender,
// recipients, date, priority, charset, content type and transfer encoding; the bodies follow.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Common/clEncoder.h"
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

// A body class as ChooseBodyClass names it: its name and how to make one in a collection.
struct TclMessageBodyClassInfo {
    const char* Name;
    TclMessageBody* (*Create)(TclMessageBodies& owner);
};
using TclMessageBodyClass = const TclMessageBodyClassInfo*;

// One part of a message. A body adds itself to its collection, which owns it.
class TclMessageBody : public plat::Persistent {
public:
    explicit TclMessageBody(TclMessageBodies& owner);
    TclMessageBody(const TclMessageBody&) = delete;
    TclMessageBody& operator=(const TclMessageBody&) = delete;

    void Assign(const plat::Persistent& source) override;
    virtual TclMessageBodyClass BodyClass() const = 0;

    TclMessageBodies& Owner() const { return FOwner; }

private:
    TclMessageBodies& FOwner;
};

// The four body classes; their fields and their share of the body step are still to come.
class TclTextBody : public TclMessageBody {
public:
    using TclMessageBody::TclMessageBody;
    static const TclMessageBodyClassInfo ClassInfo;
    TclMessageBodyClass BodyClass() const override { return &ClassInfo; }
};

class TclAttachmentBody : public TclMessageBody {
public:
    using TclMessageBody::TclMessageBody;
    static const TclMessageBodyClassInfo ClassInfo;
    TclMessageBodyClass BodyClass() const override { return &ClassInfo; }
};

class TclImageBody : public TclAttachmentBody {
public:
    using TclAttachmentBody::TclAttachmentBody;
    static const TclMessageBodyClassInfo ClassInfo;
    TclMessageBodyClass BodyClass() const override { return &ClassInfo; }
};

class TclMultipartBody : public TclMessageBody {
public:
    using TclMessageBody::TclMessageBody;
    static const TclMessageBodyClassInfo ClassInfo;
    TclMessageBodyClass BodyClass() const override { return &ClassInfo; }
};

// The bodies of one message, in the order they were added; owns them.
class TclMessageBodies : public plat::Persistent {
public:
    explicit TclMessageBodies(TclMessageParser& parser);
    ~TclMessageBodies() override;
    TclMessageBodies(const TclMessageBodies&) = delete;
    TclMessageBodies& operator=(const TclMessageBodies&) = delete;

    int Count() const { return static_cast<int>(FItems.size()); }
    TclMessageBody& Items(int index) const { return *FItems.at(static_cast<std::size_t>(index)); }
    TclMessageParser& Parser() const { return FParser; }

    TclMessageBody& AddBody(TclMessageBodyClass bodyClass);
    void Clear();
    void Assign(const plat::Persistent& source) override;

private:
    friend class TclMessageBody;
    // Called by the body's constructor.
    void AddItem(TclMessageBody* body);

    TclMessageParser& FParser;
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
    // Resets every property to its default and empties Bodies.
    void Clear();
    // Copies another parser's message; MailAgent and the handlers stay.
    void Assign(const plat::Persistent& source) override;

    void BeginUpdate();
    void EndUpdate();
    bool IsMultipart() const;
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

    void ParseHeader(const plat::LineList& lines);
    // The body step: fills Bodies from the lines after the header.
    void ParseBodies(const plat::LineList& lines);

private:
    friend class TclMessageBody;
    friend class TclMessageBodies;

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
    std::string FContentType;
    std::string FContentSubType;
    std::string FMailAgent;
};
