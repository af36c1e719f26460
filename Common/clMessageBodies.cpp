// The message bodies of unit clMessageParser: the body classes, their collection and the
// parser's body step.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <random>

#include "Common/clCharSetTranslator.h"
#include "Common/clMessageParser.h"

namespace {

// Adds 32 to the letters A to Z only, so "Q" (81) becomes "q" (113). Bytes above 127 and the
// current locale play no part, which leaves multi-byte text whole.
std::string Lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; });
    return s;
}

// Takes off blanks and tabs, not line ends. For a string of nothing but blanks the forward search
// stops at the end and the backward one at the beginning, so first < last fails and the result is
// empty.
std::string Trim(const std::string& s) {
    auto blank = [](char c) { return c == ' ' || c == '\t'; };
    auto first = std::find_if_not(s.begin(), s.end(), blank);
    auto last = std::find_if_not(s.rbegin(), s.rend(), blank).base();
    return first < last ? std::string(first, last) : std::string();
}

// The name after the last path or drive delimiter.
std::string ExtractFileName(const std::string& path) {
    // Both slashes and the colon count on any platform, since a name in a message may come from
    // another system: "C:\pics\a.png" gives "a.png". A path that ends in a delimiter gives an
    // empty name.
    std::size_t at = path.find_last_of("/\\:");
    return at == std::string::npos ? path : path.substr(at + 1);
}

// The text after the last ".", when no delimiter follows that "."; the case is kept.
std::string ExtractFileExt(const std::string& path) {
    // One search for the dot and the delimiters together settles the case: "a.tar.gz" stops at the
    // last dot and gives "gz", while "pics.old/readme" stops at the slash and gives an empty
    // extension.
    std::size_t at = path.find_last_of("./\\:");
    return at != std::string::npos && path[at] == '.' ? path.substr(at + 1) : std::string();
}

// With the error code argument, a path that cannot be examined counts as not existing instead of
// raising an exception. A directory is not a regular file and gives false.
bool NamesExistingFile(const std::string& name) {
    std::error_code error;
    return !name.empty() && std::filesystem::is_regular_file(name, error);
}

// Fifteen significant digits leave ten decimals after a five-digit day number, a step of about
// nine microseconds. Two calls closer together than that can give the same text, so callers add a
// random number.
std::string NowAsDayCount() {
    char text[32];
    std::snprintf(text, sizeof text, "%.15g", plat::Now());
    return text;
}

// The distribution includes both of its ends, hence limit - 1: RandomBelow(1000) gives 0 to 999.
// The limit must be at least 1.
int RandomBelow(int limit) {
    static std::mt19937 engine{std::random_device{}()};
    return std::uniform_int_distribution<int>(0, limit - 1)(engine);
}

// Gives each class info a plain function that makes its body. The result is an owning raw pointer,
// which TclMessageBodyClassInfo::Create puts into a unique_ptr at once.
template <typename Body> TclMessageBody* CreateBody(TclMessageBodies& owner) {
    return new Body(owner);
}

// The list is a local static, built on first use, so it exists whenever start-up code in any
// source file asks for it.
std::vector<TclMessageBodyClass>& BodyClassList() {
    static std::vector<TclMessageBodyClass> list;
    return list;
}

// Clears a flag when the scope ends, also by an exception.
struct FlagScope {
    // The scope only clears the flag; the caller turns it on itself. It does not restore an
    // earlier value, so a second scope on the same flag inside the first would end the first one's
    // effect early.
    bool& flag;
    ~FlagScope() { flag = false; }
};

} // namespace

// ---- Body classes and their registration ----

const TclMessageBodyClassInfo TclTextBody::ClassInfo{"TclTextBody", nullptr,
                                                     CreateBody<TclTextBody>};
const TclMessageBodyClassInfo TclAttachmentBody::ClassInfo{"TclAttachmentBody", nullptr,
                                                           CreateBody<TclAttachmentBody>};
// The attachment's class info stands here as the parent, in step with the C++ base class, so that
// InheritsFrom can treat an image as an attachment.
const TclMessageBodyClassInfo TclImageBody::ClassInfo{"TclImageBody", &TclAttachmentBody::ClassInfo,
                                                      CreateBody<TclImageBody>};
const TclMessageBodyClassInfo TclMultipartBody::ClassInfo{"TclMultipartBody", nullptr,
                                                          CreateBody<TclMultipartBody>};

namespace {
// Stored settings name body classes, so they are known from start-up on.
const bool kBodyClassesRegistered = [] {
    // Statics of one source file are initialized from top to bottom, so the four ClassInfo objects
    // above are ready when this runs. A new body class has to be added here too, or ReadItems will
    // not find it by its stored name.
    for (TclMessageBodyClass bodyClass : {&TclTextBody::ClassInfo, &TclAttachmentBody::ClassInfo,
                                          &TclMultipartBody::ClassInfo, &TclImageBody::ClassInfo}) {
        BodyClassList().push_back(bodyClass);
        plat::RegisterClass(*bodyClass);
    }
    return true;
}();
} // namespace

const std::vector<TclMessageBodyClass>& BodyClasses() {
    return BodyClassList();
}

// The unique_ptr owns the body until AddItem takes it over; the raw pointer stays valid because
// the collection keeps the object. Clear comes after construction, since a call from the base
// constructor would not reach the derived class and its defaults would be lost.
TclMessageBody* TclMessageBodyClassInfo::Create(TclMessageBodies& owner) const {
    std::unique_ptr<TclMessageBody> made(FCreate(owner));
    TclMessageBody* body = made.get();
    owner.AddItem(std::move(made));
    body->Clear();
    return body;
}

std::string GenerateImageID(const std::string& name) {
    return name + "@" + NowAsDayCount() + "." + std::to_string(RandomBelow(1000));
}

// ---- TclMessageBody ----

TclMessageBody::TclMessageBody(TclMessageBodies& owner)
    : FOwner(owner), FHeader(std::make_unique<plat::LineList>()),
      FEncoder(std::make_unique<TclEncoder>()) {
    // This handler and the progress handler below hold the address of the body, so a body must not
    // be moved or copied as an object. The collection keeps pointers, and its growth leaves the
    // bodies where they are.
    FHeader->OnChange = [this] { Changed(); };
    // Only the message's own parts report progress; nested ones have no number of their own.
    FEncoder->SetOnProgress([this](TclEncoder*, int percent) {
        if (!FOwner.IsNested()) {
            Parser().DoEncodingProgress(Index(), percent);
        }
    });
}

TclMessageBody::~TclMessageBody() = default;

TclMessageParser& TclMessageBody::Parser() const {
    return FOwner.Parser();
}

void TclMessageBody::Changed() {
    Parser().Changed();
}

// Writes and reports only a real difference, so Clear, Assign and the header parsers can set
// fields freely without raising a change for values that stay the same.
template <typename T> void TclMessageBody::Store(T& field, const T& value) {
    if (field != value) {
        field = value;
        Changed();
    }
}

void TclMessageBody::SetContentType(const std::string& value) {
    Store(FContentType, value);
}

void TclMessageBody::SetEncoding(TclEncodeMethod value) {
    Store(FEncoding, value);
}

// In a message of a single part, the message header alone states the encoding, so the parser's
// setting counts and FEncoding is passed over. In a multipart message or a nested collection each
// part has its own header, and FEncoding counts.
TclEncodeMethod TclMessageBody::GetEffectiveEncoding() const {
    return FOwner.IsNested() || Parser().IsMultipart() ? FEncoding : Parser().Encoding();
}

void TclMessageBody::Clear() {
    FHeader->Clear();
    SetContentType("text/plain");
    SetEncoding(cmNone);
}

void TclMessageBody::Assign(const plat::Persistent& source) {
    const auto* body = dynamic_cast<const TclMessageBody*>(&source);
    if (!body) {
        plat::Persistent::Assign(source);
        return;
    }
    if (body == this) {
        return;
    }
    FHeader->Assign(body->Header());
    SetContentType(body->ContentType());
    // The effective encoding is copied, not the field: the lone body of a base64 message may hold
    // cmNone itself, and its copy in a multipart message must still say base64.
    SetEncoding(body->GetEffectiveEncoding());
}

void TclMessageBody::ParseBodyHeader(const plat::LineList& lines,
                                     const TclHeaderFieldList& fields) {
    // The main value keeps its case: "Text/Plain ; charset=x" gives "Text/Plain". Without a
    // Content-Type field the type becomes empty, replacing the default that Clear had set.
    SetContentType(
        Trim(GetHeaderFieldMainValue(GetHeaderFieldValue(lines, fields, "Content-Type"))));
    const std::string transfer =
        Lower(Trim(GetHeaderFieldValue(lines, fields, "Content-Transfer-Encoding")));
    // The transfer encoding alone says how the data are written; no field means 7bit.
    SetEncoding(TransferEncodingMethod(transfer));
}

// The raw data were just written, so they are rewound before they are read. When
// GetDestinationStream gives null, the data are dropped and DataAdded is not called.
void TclMessageBody::DecodeData(plat::Stream& rawData) {
    std::unique_ptr<plat::Stream> destination = GetDestinationStream();
    rawData.SetPosition(0);
    if (!destination) {
        return;
    }
    try {
        FEncoder->Decode(rawData, *destination, GetEffectiveEncoding());
    } catch (const EclEncoderError&) {
        // Data that do not decode are kept as they came.
        destination->SetSize(0);
        destination->SetPosition(0);
        rawData.SetPosition(0);
        FEncoder->Decode(rawData, *destination, cmNone);
    }
    DataAdded(*destination);
}

// Rewinds the stream for the application's handler. An override may have read it to the end, as
// TclTextBody does before it calls this.
void TclMessageBody::DataAdded(plat::Stream& data) {
    data.SetPosition(0);
    Parser().DoDataAdded(this, data);
}

// ---- TclTextBody ----

TclTextBody::TclTextBody(TclMessageBodies& owner)
    : TclMessageBody(owner), FStrings(std::make_unique<plat::LineList>()) {
    FStrings->OnChange = [this] { Changed(); };
}

void TclTextBody::SetCharSet(const std::string& value) {
    Store(FCharSet, value);
}

void TclTextBody::Clear() {
    TclMessageBody::Clear();
    FStrings->Clear();
    SetCharSet("iso-8859-1");
}

// The text fields are copied only from another text body; the base call then takes header, type
// and encoding from a body of any class. Assigning a body to itself changes nothing.
void TclTextBody::Assign(const plat::Persistent& source) {
    if (const auto* text = dynamic_cast<const TclTextBody*>(&source); text && text != this) {
        FStrings->Assign(text->Strings());
        SetCharSet(text->CharSet());
    }
    TclMessageBody::Assign(source);
}

void TclTextBody::ParseBodyHeader(const plat::LineList& lines, const TclHeaderFieldList& fields) {
    TclMessageBody::ParseBodyHeader(lines, fields);
    // A part that names no charset gets an empty one in place of the default from Clear. When such
    // a body is sent, GetSourceStream falls back on the parser's charset.
    SetCharSet(
        GetHeaderFieldParameter(GetHeaderFieldValue(lines, fields, "Content-Type"), "charset"));
}

std::unique_ptr<plat::Stream> TclTextBody::GetDestinationStream() {
    return std::make_unique<plat::MemoryStream>();
}

void TclTextBody::DataAdded(plat::Stream& data) {
    data.SetPosition(0);
    const std::string text = data.ReadRest();
    // In a uuencoded message the parser's charset counts, whatever the body's own says; in any
    // other format the body's does.
    const std::string& charSet =
        Parser().MessageFormat() == mfUUencode ? Parser().CharSet() : FCharSet;
    // A NUL is a byte of the text like any other; the rest of the part stays.
    plat::LineList lines;
    // The whole text is translated before it is split, so bytes inside a multi-byte character are
    // not taken for line ends. False asks for local text; GetSourceStream passes true for the way
    // back. The lines are appended to those already in FStrings.
    lines.SetText(TclCharSetTranslator::TranslateString(charSet, false, text));
    FStrings->AddLines(lines);
    TclMessageBody::DataAdded(data);
}

// ---- TclAttachmentBody ----

void TclAttachmentBody::SetFileName(const std::string& value) {
    // A name counts as received while the parser is parsing or while Assign copies a received one.
    // The mark is compared along with the name, because the same name given later by the
    // application changes what GetSourceStream may do with it.
    const bool received = Parser().IsParsing() || FCopyingReceivedName;
    if (value == FFileName && received == FFileNameReceived) {
        return;
    }
    FFileName = value;
    FFileNameReceived = received;
    // Only a name the application gives is looked for on this machine.
    if (!received && NamesExistingFile(value)) {
        plat::FileStream file(value, plat::FileMode::OpenRead);
        SetEncoding(TclEncoder::GetPreferredEncoding(file));
    }
    Changed();
}

void TclAttachmentBody::Clear() {
    TclMessageBody::Clear();
    SetFileName("");
    // Comes after the base Clear, which sets "text/plain".
    SetContentType("application/octet-stream");
}

void TclAttachmentBody::Assign(const plat::Persistent& source) {
    if (const auto* attachment = dynamic_cast<const TclAttachmentBody*>(&source);
        attachment && attachment != this) {
        // The copied name takes over the source's mark for the length of this block. Without it,
        // the name of a received attachment would count as one given by the application, and a
        // file of that name on this machine would be opened to choose the encoding.
        FCopyingReceivedName = attachment->FileNameReceived();
        FlagScope copying{FCopyingReceivedName};
        SetFileName(attachment->FileName());
    }
    // Comes last so that the source's encoding and type replace those that SetFileName may have
    // derived from the name.
    TclMessageBody::Assign(source);
}

void TclAttachmentBody::ParseBodyHeader(const plat::LineList& lines,
                                        const TclHeaderFieldList& fields) {
    TclMessageBody::ParseBodyHeader(lines, fields);
    const std::string disposition = GetHeaderFieldValue(lines, fields, "Content-Disposition");
    std::string name = GetHeaderFieldParameterText(disposition, "filename", Parser().CharSet());
    // Some mailers name an attachment only on its type.
    if (name.empty()) {
        name = GetHeaderFieldParameterText(GetHeaderFieldValue(lines, fields, "Content-Type"),
                                           "name", Parser().CharSet());
    }
    // During parsing this marks the name as received, so no local file is looked for. An empty
    // name is set as well and takes the place of any earlier one.
    SetFileName(name);
}

std::unique_ptr<plat::Stream> TclAttachmentBody::GetDestinationStream() {
    std::unique_ptr<plat::Stream> stream;
    bool handled = false;
    // The application's handler supplies the stream, and only the stream counts here: if it stays
    // null, DecodeData drops the attachment's data.
    Parser().DoGetBodyStream(this, FFileName, stream, handled);
    return stream;
}

// ---- TclImageBody ----

void TclImageBody::SetImageID(const std::string& value) {
    Store(FImageID, value);
}

void TclImageBody::SetFileName(const std::string& value) {
    TclAttachmentBody::SetFileName(value);
    // Each call that changes or repeats a non-empty name draws a new ID and derives the type from
    // the extension: "pics/logo.png" gives "image/png". Code that has an ID or a type of its own
    // must therefore set it after the name.
    if (!FileName().empty()) {
        SetImageID(GenerateImageID(ExtractFileName(FileName())));
        SetContentType("image/" + ExtractFileExt(FileName()));
    }
}

void TclImageBody::Clear() {
    TclAttachmentBody::Clear();
    // Replaces the attachment's "application/octet-stream"; the type stays empty until a file name
    // or a header gives one.
    SetContentType("");
    SetImageID("");
    SetEncoding(cmMIMEBase64);
}

void TclImageBody::Assign(const plat::Persistent& source) {
    TclAttachmentBody::Assign(source);
    if (const auto* image = dynamic_cast<const TclImageBody*>(&source); image && image != this) {
        // Copying the name in the base call made a fresh ID. The source's ID is put back here, so
        // that text referring to the image by it still finds it.
        SetImageID(image->ImageID());
    }
}

void TclImageBody::ParseBodyHeader(const plat::LineList& lines, const TclHeaderFieldList& fields) {
    TclAttachmentBody::ParseBodyHeader(lines, fields);
    const std::string contentType = GetHeaderFieldValue(lines, fields, "Content-Type");
    // The type's name parameter, when there is one, names the image; otherwise the
    // disposition's file name stays.
    const std::string name = GetHeaderFieldParameterText(contentType, "name", Parser().CharSet());
    if (!name.empty()) {
        SetFileName(name);
    }
    // SetFileName has just derived a type and an ID from the name, so the header's own type and
    // Content-ID are stored after it.
    SetContentType(Trim(GetHeaderFieldMainValue(contentType)));
    std::string id = GetHeaderFieldValue(lines, fields, "Content-ID");
    // "<logo@x>" becomes "logo@x". Each bracket is taken off for itself, and the second test for
    // an empty ID is needed because a value of only "<" is empty by then.
    if (!id.empty() && id.front() == '<') {
        id.erase(0, 1);
    }
    if (!id.empty() && id.back() == '>') {
        id.pop_back();
    }
    SetImageID(id);
}

// ---- TclMultipartBody ----

TclMultipartBody::TclMultipartBody(TclMessageBodies& owner)
    : TclMessageBody(owner), FBodies(std::make_unique<TclMessageBodies>(owner.Parser(), true)),
      FInnerParser(std::make_unique<TclMessageParser>(nullptr)) {
    // FBodies holds the nested parts and reports to the outer parser. The inner parser keeps the
    // boundary and composes the nested lines from its own collection, so that collection has to be
    // filled from FBodies before BuildBodies runs.
    FInnerParser->FHoldsParts = true;
    // Nested parts reach the application through the outer parser's events.
    FInnerParser->OnGetBodyStream = [this](TclMessageParser*, TclMessageBody* body,
                                           const std::string& fileName,
                                           std::unique_ptr<plat::Stream>& stream, bool& handled) {
        Parser().DoGetBodyStream(body, fileName, stream, handled);
    };
    FInnerParser->OnDataAdded = [this](TclMessageParser*, TclMessageBody* body,
                                       plat::Stream& data) {
        data.SetPosition(0);
        Parser().DoDataAdded(body, data);
    };
}

TclMultipartBody::~TclMultipartBody() = default;

void TclMultipartBody::SetBodies(const TclMessageBodies& value) {
    FBodies->Assign(value);
}

void TclMultipartBody::SetContentSubType(const std::string& value) {
    Store(FContentSubType, value);
}

const std::string& TclMultipartBody::Boundary() const {
    return FInnerParser->Boundary();
}

// The inner parser is the only place where the boundary is kept, so Store cannot be used; the
// comparison and the notice to the outer parser are made by hand.
void TclMultipartBody::SetBoundary(const std::string& value) {
    if (value != FInnerParser->Boundary()) {
        FInnerParser->SetBoundary(value);
        Changed();
    }
}

void TclMultipartBody::Clear() {
    TclMessageBody::Clear();
    FBodies->Clear();
    SetContentType("multipart/mixed");
    SetContentSubType("");
    SetEncoding(cmNone);
    SetBoundary("");
}

void TclMultipartBody::Assign(const plat::Persistent& source) {
    if (const auto* multipart = dynamic_cast<const TclMultipartBody*>(&source);
        multipart && multipart != this) {
        FBodies->Assign(multipart->Bodies());
        SetBoundary(multipart->Boundary());
        SetContentSubType(multipart->ContentSubType());
    }
    TclMessageBody::Assign(source);
}

void TclMultipartBody::ParseBodyHeader(const plat::LineList& lines,
                                       const TclHeaderFieldList& fields) {
    TclMessageBody::ParseBodyHeader(lines, fields);
    const std::string contentType = GetHeaderFieldValue(lines, fields, "Content-Type");
    SetBoundary(GetHeaderFieldParameter(contentType, "boundary"));
    SetContentSubType(GetHeaderFieldParameter(contentType, "type"));
    // The lines of a multipart are parsed as they stand, so a transfer encoding in its header is
    // set aside; each nested part has its own.
    SetEncoding(cmNone);
}

std::unique_ptr<plat::Stream> TclMultipartBody::GetDestinationStream() {
    return std::make_unique<plat::MemoryStream>();
}

void TclMultipartBody::DataAdded(plat::Stream& data) {
    // Parsing hands a multipart its lines in place (FinishPart); this reads data that come
    // as a stream.
    data.SetPosition(0);
    plat::LineList lines;
    AddTextStr(lines, data.ReadRest());
    // ParseBodies appends to what the parser holds, so the parts of an earlier run go first. The
    // final Assign replaces FBodies with copies that belong to the outer parser's collection.
    FInnerParser->Bodies().Clear();
    FInnerParser->ParseBodies(lines);
    FBodies->Assign(FInnerParser->Bodies());
}

// ---- TclMessageBodies ----

TclMessageBodies::TclMessageBodies(TclMessageParser& parser, bool nested)
    : FParser(parser), FNested(nested) {}

TclMessageBodies::~TclMessageBodies() {
    Clear();
}

void TclMessageBodies::AddItem(std::unique_ptr<TclMessageBody> body) {
    // The count before the body is added is the position it is about to take.
    body->FIndex = Count();
    FItems.push_back(std::move(body));
    FParser.Changed();
}

TclMessageBody& TclMessageBodies::AddBody(TclMessageBodyClass bodyClass) {
    return *bodyClass->Create(*this);
}

TclTextBody& TclMessageBodies::AddText(const std::string& text) {
    auto& body = static_cast<TclTextBody&>(AddBody(&TclTextBody::ClassInfo));
    if (!text.empty()) {
        AddTextStr(body.Strings(), text);
    }
    return body;
}

void TclMessageBodies::Clear() {
    FItems.clear();
    FParser.Changed();
}

void TclMessageBodies::Assign(const plat::Persistent& source) {
    const auto* bodies = dynamic_cast<const TclMessageBodies*>(&source);
    if (!bodies) {
        plat::Persistent::Assign(source);
        return;
    }
    // Must come before Clear, which would otherwise delete the very bodies to be copied.
    if (bodies == this) {
        return;
    }
    Clear();
    for (const auto& body : bodies->FItems) {
        // Each copy is made with the class of its source and then filled. A multipart copies its
        // own collection in the same way, so the whole tree is duplicated and nothing is shared.
        AddBody(body->BodyClass()).Assign(*body);
    }
}

// ---- The parser's body step ----

namespace {
// The deepest level of bodies that stored settings can read back: each level is one list
// inside the parser's own object.
constexpr int kMaxBodyDepth = plat::Reader::kMaxDepth - 1;
} // namespace

// The flag tells SetFileName that names come from a message, and it is cleared even when a part
// throws. Parts are added to FBodies without emptying it first. The message's own parts are depth
// 1.
void TclMessageParser::ParseBodies(const plat::LineList& lines) {
    FlagScope parsing{FIsParsing};
    FIsParsing = true;
    ParseParts({lines, 0, lines.Count()}, FBoundary, *FBodies, 1);
}

void TclMessageParser::ParseParts(const TclPartLines& part, const std::string& boundary,
                                  TclMessageBodies& bodies, int depth) {
    if (!boundary.empty()) {
        ParseMultipartBodies(part, boundary, bodies, depth);
    } else {
        ParseSinglePartBody(part, bodies);
    }
}

// The lines up to the first empty one are the header and are passed over; that empty line creates
// the body. A message without an empty line gets no body, and the final flush then does nothing.
void TclMessageParser::ParseSinglePartBody(const TclPartLines& part, TclMessageBodies& bodies) {
    TclTextBody* body = nullptr;
    for (int i = part.Begin; i < part.End; ++i) {
        const std::string_view line = part.Lines[i];
        if (!body) {
            if (line.empty()) {
                body = &bodies.AddText("");
                // The message's own charset, when it names one, is the text's.
                if (!bodies.IsNested() && !FCharSet.empty()) {
                    body->SetCharSet(FCharSet);
                }
            }
            continue;
        }
        // BuildBodies ends a single part with an extra empty line, which is dropped here:
        // "Subject: x", "", "Hi", "" gives the data "Hi" and one line end. Empty lines further up
        // are kept.
        if (i == part.End - 1 && line.empty()) {
            continue;
        }
        AddBodyDataLine(line);
    }
    FlushBodyData(body);
}

namespace {

enum class Delimiter { None, Open, Close };

// A delimiter is a whole line: "--" and the boundary at its start, "--" after them for the
// closing one, then only blanks (RFC 2046 section 5.1.1); so "--b1" is not found in "--b10".
Delimiter DelimiterOf(std::string_view line, std::string_view open) {
    if (line.size() < open.size() || line.compare(0, open.size(), open) != 0) {
        return Delimiter::None;
    }
    std::size_t rest = open.size();
    // For "--b1" alone, rest equals the length of the line; comparing there is valid and sees an
    // empty text, so the line opens a part. "--b1--" followed by blanks closes, and "--b1x" is
    // ordinary text.
    const bool close = line.compare(rest, 2, "--") == 0;
    if (close) {
        rest += 2;
    }
    const bool blanksOnly = line.find_first_not_of(" \t", rest) == std::string_view::npos;
    return !blanksOnly ? Delimiter::None : close ? Delimiter::Close : Delimiter::Open;
}

} // namespace

void TclMessageParser::ParseMultipartBodies(const TclPartLines& part, const std::string& boundary,
                                            TclMessageBodies& bodies, int depth) {
    const std::string open = "--" + boundary;
    const plat::LineList& lines = part.Lines;
    TclMessageBody* body = nullptr;
    // A nested multipart parses its lines in place; every other part gathers its data.
    bool gather = false;
    int firstData = part.End;
    for (int i = part.Begin; i < part.End; ++i) {
        const std::string_view line = lines[i];
        const Delimiter delimiter = DelimiterOf(line, open);
        if (delimiter == Delimiter::None) {
            if (body && gather) {
                // The line end goes before each data line except the first, so the data end
                // without one: "Hi" and "there" are gathered as "Hi\r\nthere".
                if (i > firstData) {
                    FBodyDataStream->Write("\r\n", 2);
                }
                FBodyDataStream->WriteString(line);
            }
            continue;
        }
        // The line end before a boundary line belongs to the boundary, not to the data.
        if (body) {
            // A part without an empty line after its header still has firstData at part.End,
            // beyond this line; the smaller value then gives an empty range instead of a reversed
            // one.
            FinishPart(*body, {lines, std::min(firstData, i), i}, depth);
            body = nullptr;
        }
        // What follows the closing delimiter is the epilogue.
        if (delimiter == Delimiter::Close) {
            return;
        }
        // The part header ends at the first empty line, or where the next part begins.
        plat::LineList header;
        int next = i + 1;
        for (; next < part.End && !lines[next].empty() &&
               DelimiterOf(lines[next], open) == Delimiter::None;
             ++next) {
            header.Add(lines[next]);
        }
        body = CreatePartBody(header, bodies, depth);
        // From now on BuildBodies writes this header as it was received. Later changes to the
        // body's type or charset do not show in the composed message unless the header is cleared.
        body->Header().Assign(header);
        gather = dynamic_cast<TclMultipartBody*>(body) == nullptr;
        firstData = part.End;
        if (next < part.End && lines[next].empty()) {
            firstData = next + 1;
            i = next;
        } else {
            // The header ran into a delimiter or the end of the part. Stepping back by one lets
            // the loop's own increment land on that line, so the delimiter is seen and the next
            // part is not lost.
            i = next - 1;
        }
    }
    // The closing delimiter was missing, as in a message cut short; the last part then reaches to
    // the end of the lines.
    if (body) {
        FinishPart(*body, {lines, std::min(firstData, part.End), part.End}, depth);
    }
}

TclMessageBody* TclMessageParser::CreatePartBody(const plat::LineList& header,
                                                 TclMessageBodies& bodies, int depth) {
    TclHeaderFieldList fields;
    GetHeaderFieldList(0, header, fields);
    const std::string contentType =
        Trim(GetHeaderFieldMainValue(GetHeaderFieldValue(header, fields, "Content-Type")));
    const std::string disposition =
        Trim(GetHeaderFieldMainValue(GetHeaderFieldValue(header, fields, "Content-Disposition")));
    TclMessageBodyClass bodyClass = ChooseBodyClass(contentType, disposition);
    // A multipart deeper than stored settings can hold keeps its nested parts as its text.
    if (depth >= kMaxBodyDepth && bodyClass->InheritsFrom(TclMultipartBody::ClassInfo)) {
        bodyClass = &TclTextBody::ClassInfo;
    }
    TclMessageBody& body = bodies.AddBody(bodyClass);
    // Has to run before the part's data are handled: decoding needs the encoding and the charset,
    // and a multipart needs its boundary.
    body.ParseBodyHeader(header, fields);
    return &body;
}

void TclMessageParser::FinishPart(TclMessageBody& body, const TclPartLines& data, int depth) {
    if (auto* multipart = dynamic_cast<TclMultipartBody*>(&body)) {
        ParseParts(data, multipart->Boundary(), multipart->Bodies(), depth + 1);
    } else {
        FlushBodyData(&body);
    }
}

void TclMessageParser::AddBodyDataLine(std::string_view line) {
    FBodyDataStream->WriteString(line);
    FBodyDataStream->Write("\r\n", 2);
}

void TclMessageParser::FlushBodyData(TclMessageBody* body) {
    if (!body) {
        return;
    }
    // The stream is shared by the parts of the message. Emptying it from a destructor works also
    // when DecodeData throws, so the data of one part do not run into the next.
    struct Empty {
        plat::MemoryStream& stream;
        ~Empty() { stream.Clear(); }
    } empty{*FBodyDataStream};
    FBodyDataStream->SetPosition(0);
    body->DecodeData(*FBodyDataStream);
}

// ---- Composing ----

namespace {

// The Content-Transfer-Encoding of a method.
std::string TransferEncodingName(TclEncodeMethod method) {
    switch (method) {
    case cmMIMEQuotedPrintable:
        return "quoted-printable";
    case cmMIMEBase64:
        return "base64";
    case cmUUEncode:
        return "x-uuencode";
    default:
        return "7bit";
    }
}

std::string Quoted(const std::string& prefix, const std::string& value) {
    return prefix + "\"" + value + "\"";
}

void AddTransferEncodingField(plat::LineList& lines, const TclMessageBody& body) {
    AddHeaderField(lines, "Content-Transfer-Encoding",
                   TransferEncodingName(body.GetEffectiveEncoding()));
}

// A field of items; an encoded file name among them may fold, and each fold is a line of its
// own.
void AddFieldLines(plat::LineList& lines, std::span<const std::string> items,
                   const std::string& name) {
    plat::LineList field;
    AddHeaderArrayField(field, items, name, ";");
    for (const std::string& line : field.Lines()) {
        AddTextStr(lines, line);
    }
}

// Appends data as lines that give back exactly its bytes when joined with CR LF: a line end at
// the very end makes an empty last line, since the line end before a boundary is the
// boundary's.
void AddDataLines(plat::LineList& lines, const std::string& data) {
    if (data.empty()) {
        return;
    }
    lines.BeginUpdate();
    std::size_t start = 0;
    for (std::size_t at; (at = data.find_first_of("\r\n", start)) != std::string::npos;) {
        lines.Add(data.substr(start, at - start));
        // A CR LF pair is stepped over as one line end, a lone CR or LF by one character.
        // "a\r\nb\r\n" gives "a", "b" and an empty last line, while "a" gives just "a".
        start = at + (data.compare(at, 2, "\r\n") == 0 ? 2 : 1);
    }
    lines.Add(data.substr(start));
    lines.EndUpdate();
}

} // namespace

void TclMessageParser::GenerateBoundary() {
    // Boundaries made within the same few microseconds share their time; one that began
    // another ("...0.1" and "...0.12") would end the other's parts, so the number is drawn
    // again until it stands apart from the boundaries made lately.
    thread_local std::vector<std::string> recent;
    std::string boundary;
    auto overlaps = [&](const std::string& other) {
        return boundary.starts_with(other) || other.starts_with(boundary);
    };
    do {
        boundary = "----=_NextPart_" + NowAsDayCount() + "." + std::to_string(RandomBelow(1000));
    } while (std::any_of(recent.begin(), recent.end(), overlaps));
    // Keeps the latest 32 boundaries and drops the oldest first, so the list stays short in a
    // long-lived thread. Each thread has its own list and needs no lock.
    if (recent.size() >= 32) {
        recent.erase(recent.begin());
    }
    recent.push_back(boundary);
    SetBoundary(boundary);
}

void TclMessageParser::BuildBodies(plat::LineList& lines) {
    const bool multipart = IsMultipart();
    for (int i = 0; i < FBodies->Count(); ++i) {
        TclMessageBody& body = FBodies->Items(i);
        if (multipart) {
            lines.Add("--" + FBoundary);
            if (!body.Header().Empty()) {
                lines.AddLines(body.Header());
            } else {
                // Must come before EncodeData below: a nested multipart chooses its boundary while
                // writing its header, and its data must then use the same one.
                body.BuildHeader(lines);
            }
            lines.Add("");
            AddDataLines(lines, body.EncodeData()->DataString());
        } else {
            AddTextStr(lines, body.EncodeData()->DataString());
            lines.Add("");
        }
    }
    if (multipart) {
        lines.Add("--" + FBoundary + "--");
    }
}

// A body without a source stream gives an empty result. The result is rewound so that the caller
// can read it from the start.
std::unique_ptr<plat::MemoryStream> TclMessageBody::EncodeData() {
    auto result = std::make_unique<plat::MemoryStream>();
    if (std::unique_ptr<plat::Stream> source = GetSourceStream()) {
        // UUencoded data go between a "begin" and an "end" line, without which readers do
        // not find them.
        const bool uu = GetEffectiveEncoding() == cmUUEncode && source->Size() > 0;
        if (uu) {
            const auto* attachment = dynamic_cast<const TclAttachmentBody*>(this);
            const std::string name = attachment && !attachment->FileName().empty()
                                         ? ExtractFileName(attachment->FileName())
                                         : std::string("text.txt");
            result->WriteString("begin 644 " + name + "\r\n");
        }
        FEncoder->Encode(*source, *result, GetEffectiveEncoding());
        if (uu) {
            result->WriteString("end\r\n");
        }
    }
    result->SetPosition(0);
    return result;
}

void TclMessageBody::BuildHeader(plat::LineList&) {}

void TclTextBody::BuildHeader(plat::LineList& lines) {
    lines.AddLines(Header());
    // A stored header has just been copied whole and is final. Fields are built only when there is
    // none, which keeps a received part as it came.
    if (!Header().Empty()) {
        return;
    }
    if (!ContentType().empty() && !FCharSet.empty()) {
        const std::string items[] = {ContentType(), Quoted("charset=", FCharSet)};
        AddHeaderArrayField(lines, items, "Content-Type", ";");
    }
    AddTransferEncodingField(lines, *this);
}

std::unique_ptr<plat::Stream> TclTextBody::GetSourceStream() {
    std::string text = FStrings->Text();
    if (text.size() > 2) {
        // The two characters taken off are the line end after the last string, so the strings "A"
        // and "B" go out with one line end between them and none after.
        text.resize(text.size() - 2);
    }
    const std::string& charSet = FCharSet.empty() ? Parser().CharSet() : FCharSet;
    return std::make_unique<plat::MemoryStream>(
        TclCharSetTranslator::TranslateString(charSet, true, text));
}

// The path is removed, so local folder names do not go out with the message. The encoded name may
// contain folds, which is why it is written through AddFieldLines.
std::string TclAttachmentBody::EncodedFileName() const {
    return EncodeField(ExtractFileName(FFileName), Parser().CharSet(), Parser().Encoding());
}

void TclAttachmentBody::BuildTypeField(plat::LineList& lines) {
    if (!ContentType().empty() && !FFileName.empty()) {
        const std::string items[] = {ContentType(), Quoted("name=", EncodedFileName())};
        AddFieldLines(lines, items, "Content-Type");
    }
    AddTransferEncodingField(lines, *this);
}

void TclAttachmentBody::BuildHeader(plat::LineList& lines) {
    lines.AddLines(Header());
    if (!Header().Empty()) {
        return;
    }
    BuildTypeField(lines);
    if (!FFileName.empty()) {
        const std::string items[] = {"attachment", Quoted("filename=", EncodedFileName())};
        AddFieldLines(lines, items, "Content-Disposition");
    }
}

std::unique_ptr<plat::Stream> TclAttachmentBody::GetSourceStream() {
    // A received name says nothing about this machine's files; its data went to the
    // application when the message was parsed.
    if (FFileNameReceived) {
        throw plat::StreamError("The file name \"" + FFileName +
                                "\" came with a received message; no local file is read for it.");
    }
    return std::make_unique<plat::FileStream>(FFileName, plat::FileMode::OpenRead);
}

void TclImageBody::BuildHeader(plat::LineList& lines) {
    lines.AddLines(Header());
    if (!Header().Empty()) {
        return;
    }
    BuildTypeField(lines);
    if (!FileName().empty()) {
        // FImageID holds the bare ID: the angle brackets are added here and taken off again in
        // ParseBodyHeader.
        AddHeaderField(lines, "Content-ID",
                       "<" + EncodeField(FImageID, Parser().CharSet(), Parser().Encoding()) + ">");
    }
}

namespace {
// The boundary a stored part header names, so the nested boundary lines agree with it.
std::string StoredBoundary(const plat::LineList& header) {
    TclHeaderFieldList fields;
    GetHeaderFieldList(0, header, fields);
    return GetHeaderFieldParameter(GetHeaderFieldValue(header, fields, "Content-Type"), "boundary");
}
} // namespace

void TclMultipartBody::BuildHeader(plat::LineList& lines) {
    FInnerParser->Clear();
    FInnerParser->SetBodies(*FBodies);
    lines.AddLines(Header());
    if (Header().Empty()) {
        // Sets the new boundary in the inner parser, from where Boundary() reads it a few lines
        // below, so it must precede the item list.
        FInnerParser->GenerateBoundary();
        std::vector<std::string> items{ContentType()};
        if (!FContentSubType.empty()) {
            items.push_back(Quoted("type=", FContentSubType));
        }
        items.push_back(Quoted("boundary=", Boundary()));
        AddHeaderArrayField(lines, items, "Content-Type", ";");
    } else {
        FInnerParser->SetBoundary(StoredBoundary(Header()));
    }
    // BuildBodies adds one more empty line after this one. That second line stands before the
    // first nested delimiter and is skipped as preamble when the message is read.
    lines.Add("");
}

std::unique_ptr<plat::Stream> TclMultipartBody::GetSourceStream() {
    // The nested parts are those of Bodies, between the boundary the part header names (a
    // stored header is written as it is, without BuildHeader).
    FInnerParser->SetBodies(*FBodies);
    if (!Header().Empty()) {
        FInnerParser->SetBoundary(StoredBoundary(Header()));
    } else if (FInnerParser->Boundary().empty()) {
        FInnerParser->GenerateBoundary();
    }
    plat::LineList lines;
    FInnerParser->BuildBodies(lines);
    return std::make_unique<plat::MemoryStream>(lines.Text());
}

// ---- Stored settings ----

void TclMessageBodies::DefineProperties(plat::Filer& filer) {
    filer.DefineProperty(
        "Items", [this](plat::Reader& reader) { ReadItems(reader); },
        [this](plat::Writer& writer) { WriteItems(writer); }, Count() > 0);
}

// For each body the class name comes first, then whatever its WriteData writes. No count is
// stored; the list end marks the last body. A multipart writes a list of its own inside this one,
// so nesting of bodies becomes nesting of lists.
void TclMessageBodies::WriteItems(plat::Writer& writer) const {
    writer.WriteListBegin();
    for (const auto& body : FItems) {
        writer.WriteString(body->BodyClass()->ClassName());
        body->WriteData(writer);
    }
    writer.WriteListEnd();
}

void TclMessageBodies::ReadItems(plat::Reader& reader) {
    Clear();
    reader.ReadListBegin();
    while (!reader.EndOfList()) {
        const std::string name = reader.ReadString();
        // The name may belong to a registered class that is no body; the cast then gives null and
        // reading stops with an error before anything is created from it.
        const auto* bodyClass =
            dynamic_cast<const TclMessageBodyClassInfo*>(&plat::FindClass(name));
        if (!bodyClass) {
            throw plat::ReadError("Class " + name + " is not a body class.");
        }
        AddBody(bodyClass).ReadData(reader);
    }
    reader.ReadListEnd();
}

void TclMessageParser::DefineProperties(plat::Filer& filer) {
    plat::Component::DefineProperties(filer);
    filer.DefinePersistent("Bodies", *FBodies);
}

// Derived classes write their own fields first and then call this. ReadData must take the values
// in exactly the same order, as they carry no names.
void TclMessageBody::WriteData(plat::Writer& writer) {
    writer.WriteString(FHeader->Text());
    writer.WriteString(FContentType);
    writer.WriteInteger(GetEffectiveEncoding());
}

void TclMessageBody::ReadData(plat::Reader& reader) {
    FHeader->SetText(reader.ReadString());
    SetContentType(reader.ReadString());
    const std::int64_t encoding = reader.ReadInteger();
    // The check is made on the full 64-bit number, before the conversion to the enumeration, so a
    // damaged value cannot turn into a valid method by being cut short.
    if (encoding < cmNone || encoding > cmUUEncode) {
        throw plat::ReadError("Stored settings are damaged: " + std::to_string(encoding) +
                              " is no transfer encoding.");
    }
    SetEncoding(static_cast<TclEncodeMethod>(encoding));
}

void TclTextBody::WriteData(plat::Writer& writer) {
    writer.WriteString(FStrings->Text());
    writer.WriteString(FCharSet);
    TclMessageBody::WriteData(writer);
}

void TclTextBody::ReadData(plat::Reader& reader) {
    FStrings->SetText(reader.ReadString());
    SetCharSet(reader.ReadString());
    TclMessageBody::ReadData(reader);
}

void TclAttachmentBody::WriteData(plat::Writer& writer) {
    writer.WriteString(FFileName);
    TclMessageBody::WriteData(writer);
}

void TclAttachmentBody::ReadData(plat::Reader& reader) {
    SetFileName(reader.ReadString());
    // Comes after the name, because SetFileName may choose an encoding from the file or, for an
    // image, derive a type; the stored values then replace both.
    TclMessageBody::ReadData(reader);
}

// The boundary is not stored as a field. After reading, GetSourceStream takes it from the stored
// header, or makes a new one when that header is empty.
void TclMultipartBody::WriteData(plat::Writer& writer) {
    writer.WriteString(FContentSubType);
    FBodies->WriteItems(writer);
    TclMessageBody::WriteData(writer);
}

void TclMultipartBody::ReadData(plat::Reader& reader) {
    SetContentSubType(reader.ReadString());
    FBodies->ReadItems(reader);
    TclMessageBody::ReadData(reader);
}
