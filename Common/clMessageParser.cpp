/*
 * Turns the header lines of a mail message into the fields of a parser object and reports changes
 * to them through one event. A parse runs in a fixed order inside an update scope: clear the old
 * message, index and read the header fields, then hand the same lines to the body step. Setters
 * and lists end in Changed, which stays silent while the update count is above zero, so a whole
 * parse, clear or copy is reported when the outermost scope ends. The header step sets the charset
 * before it decodes names and the subject, and it also settles the date, which falls back to the
 * current time.
 */
#include "Common/clMessageParser.h"

#include <algorithm>

#include "Common/clMCUtils.h"

namespace {

// Works on ASCII only and ignores the locale, so bytes of multi-byte characters pass unchanged.
// 'Q' is 81, and 81 - 65 + 97 gives 113, 'q'.
char LowerAscii(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string Lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), LowerAscii);
    return s;
}

bool SameText(const std::string& a, const char* b) {
    return Lower(a) == Lower(b);
}

std::string TrimBlanks(const std::string& s) {
    // The cast matters where char is signed: a byte such as 0xC3 would be negative there, count as
    // blank and be cut from the ends of non-ASCII text.
    auto blank = [](char c) { return static_cast<unsigned char>(c) <= 32; };
    auto first = std::find_if_not(s.begin(), s.end(), blank);
    auto last = std::find_if_not(s.rbegin(), s.rend(), blank).base();
    // For a string of blanks only, first is the end and last is the beginning, so this test yields
    // an empty string instead of an inverted range.
    return first < last ? std::string(first, last) : std::string();
}

// Runs EndUpdate when the scope ends, also by an exception.
class UpdateScope {
public:
    explicit UpdateScope(TclMessageParser& parser) : FParser(parser) { FParser.BeginUpdate(); }
    ~UpdateScope() { FParser.EndUpdate(); }
    // A copy would call EndUpdate a second time for a single BeginUpdate and release an update
    // that an outer scope still holds.
    UpdateScope(const UpdateScope&) = delete;
    UpdateScope& operator=(const UpdateScope&) = delete;

private:
    TclMessageParser& FParser;
};

constexpr const char* DefaultMailAgent = "Ombrivale v 3.4";

} // namespace

// ---- Message parser ----

TclMessageParser::TclMessageParser(plat::Component* owner)
    : plat::Component(owner), FBodyDataStream(std::make_unique<plat::MemoryStream>()),
      FMailAgent(DefaultMailAgent) {
    FBodies = std::make_unique<TclMessageBodies>(*this);
    FBCCList = NewList();
    FCCList = NewList();
    FToList = NewList();
    FHeader = NewList();
    // Must come last, because it works on the lists and bodies made above. No handler can be
    // attached yet, so its notification reaches nobody.
    Clear();
}

TclMessageParser::~TclMessageParser() {
    Destroying();
    // The lists' handlers and the bodies refer back to this parser, so they are released here,
    // while its other fields still exist.
    FHeader.reset();
    FToList.reset();
    FCCList.reset();
    FBCCList.reset();
    FBodies.reset();
    FBodyDataStream.reset();
}

std::unique_ptr<plat::LineList> TclMessageParser::NewList() {
    auto list = std::make_unique<plat::LineList>();
    // Edits made directly on a list, for example through ToList(), are reported like those made by
    // a setter. The handler captures this, so a list must not outlive its parser.
    list->OnChange = [this] { Changed(); };
    return list;
}

template <typename T> void TclMessageParser::Store(T& field, const T& value) {
    // Setting an equal value does nothing, so it causes no notification.
    if (field != value) {
        field = value;
        Changed();
    }
}

void TclMessageParser::SetBodies(const TclMessageBodies& value) {
    FBodies->Assign(value);
}
void TclMessageParser::SetSubject(const std::string& value) {
    Store(FSubject, value);
}
void TclMessageParser::SetFrom(const std::string& value) {
    Store(FFrom, value);
}
// Copies the lines into the existing list object, so references obtained from ToList() stay valid.
// The CC, BCC and Header setters work the same way.
void TclMessageParser::SetToList(const plat::LineList& value) {
    FToList->Assign(value);
}
void TclMessageParser::SetCCList(const plat::LineList& value) {
    FCCList->Assign(value);
}
void TclMessageParser::SetBCCList(const plat::LineList& value) {
    FBCCList->Assign(value);
}
void TclMessageParser::SetPriority(TclMessagePriority value) {
    Store(FPriority, value);
}
void TclMessageParser::SetDate(plat::DateTime value) {
    Store(FDate, value);
}
void TclMessageParser::SetCharSet(const std::string& value) {
    Store(FCharSet, value);
}
void TclMessageParser::SetContentType(const std::string& value) {
    Store(FContentType, value);
}
void TclMessageParser::SetContentSubType(const std::string& value) {
    Store(FContentSubType, value);
}
void TclMessageParser::SetHeader(const plat::LineList& value) {
    FHeader->Assign(value);
}
void TclMessageParser::SetMessageFormat(TclMessageFormat value) {
    Store(FMessageFormat, value);
}
void TclMessageParser::SetEncoding(TclEncodeMethod value) {
    Store(FEncoding, value);
}
void TclMessageParser::SetMailAgent(const std::string& value) {
    Store(FMailAgent, value);
}
void TclMessageParser::SetBoundary(const std::string& value) {
    Store(FBoundary, value);
}

void TclMessageParser::BeginUpdate() {
    ++FUpdateCount;
}

void TclMessageParser::EndUpdate() {
    if (FUpdateCount > 0) {
        --FUpdateCount;
    }
    // Called at each level; Changed itself drops the call while an outer update is held. Clear
    // raises the count to 1 and ClearAllButDate to 2: the inner end, back at 1, is silent, and the
    // outer one, at 0, notifies. It notifies even if no value differs.
    Changed();
}

void TclMessageParser::Changed() {
    const plat::ComponentState& state = State();
    // A change dropped here is not remembered. EndUpdate and Loaded make up for it by calling
    // Changed themselves.
    if (state.csLoading || state.csDestroying || state.csDesigning || FUpdateCount != 0) {
        return;
    }
    DoChanged();
}

void TclMessageParser::Loaded() {
    plat::Component::Loaded();
    Changed();
}

void TclMessageParser::DoChanged() {
    if (OnChanged) {
        OnChanged(this);
    }
}

void TclMessageParser::DoGetBodyStream(TclMessageBody* body, const std::string& fileName,
                                       std::unique_ptr<plat::Stream>& stream, bool& handled) {
    // Without a handler, stream and handled keep the values the caller gave them, so the caller
    // must set both beforehand.
    if (OnGetBodyStream) {
        OnGetBodyStream(this, body, fileName, stream, handled);
    }
}

void TclMessageParser::DoDataAdded(TclMessageBody* body, plat::Stream& data) {
    if (OnDataAdded) {
        OnDataAdded(this, body, data);
    }
}

void TclMessageParser::DoEncodingProgress(int bodyNo, int percent) {
    if (OnEncodingProgress) {
        OnEncodingProgress(this, bodyNo, percent);
    }
}

void TclMessageParser::Clear() {
    UpdateScope update(*this);
    ClearAllButDate();
    SetDate(plat::Now());
}

void TclMessageParser::ClearAllButDate() {
    // Holds its own update because the parse and Clear both call it; nested in theirs, it adds no
    // notification.
    UpdateScope update(*this);
    SetSubject("");
    SetFrom("");
    FToList->Clear();
    FCCList->Clear();
    FBCCList->Clear();
    SetPriority(mpNormal);
    SetCharSet("iso-8859-1");
    SetContentType("text/plain");
    SetContentSubType("");
    FHeader->Clear();
    SetMessageFormat(mfNone);
    SetEncoding(cmNone);
    SetBoundary("");
    SetMailAgent(DefaultMailAgent);
    FBodies->Clear();
}

void TclMessageParser::Assign(const plat::Persistent& source) {
    UpdateScope update(*this);
    const auto* parser = dynamic_cast<const TclMessageParser*>(&source);
    // A source of another kind is left to the base class, and none of the message fields are
    // touched.
    if (!parser) {
        plat::Component::Assign(source);
        return;
    }
    if (parser == this) {
        return;
    }
    SetSubject(parser->Subject());
    SetFrom(parser->From());
    SetToList(parser->ToList());
    SetCCList(parser->CCList());
    SetBCCList(parser->BCCList());
    SetPriority(parser->Priority());
    SetDate(parser->Date());
    SetCharSet(parser->CharSet());
    SetBodies(parser->Bodies());
    SetHeader(parser->Header());
    SetMessageFormat(parser->MessageFormat());
    SetEncoding(parser->Encoding());
    SetBoundary(parser->Boundary());
    SetContentType(parser->ContentType());
    SetContentSubType(parser->ContentSubType());
}

bool TclMessageParser::IsMultipart() const {
    // A boundary counts on its own only while FIsParsing is set. At other times a message with one
    // body is single-part even if Boundary still has a value.
    return FHoldsParts || FBodies->Count() > 1 || (FIsParsing && !FBoundary.empty());
}

int TclMessageParser::CopyHeaderLines(int start, const plat::LineList& lines,
                                      plat::LineList& destination) const {
    start = std::max(start, 0);
    if (start >= lines.Count()) {
        return 0;
    }
    int end = start;
    while (end < lines.Count() && !lines[end].empty()) {
        ++end;
    }
    // One copy of the header's text instead of a line at a time.
    destination.AddLines(lines, start, end - start);
    // For the lines "A: 1", "B: 2", "", "text" and start 0, two lines are copied and 2 is
    // returned. With only the first two lines, both are copied but 1 is returned, so the result is
    // not a count of copied lines.
    return end < lines.Count() ? end : lines.Count() - 1;
}

TclMessageBodyClass TclMessageParser::ChooseBodyClass(const std::string& contentType,
                                                      const std::string& disposition) {
    std::string type = Lower(contentType);
    if (type.starts_with("multipart/")) {
        return &TclMultipartBody::ClassInfo;
    }
    // Tested before the disposition, so an image sent as an attachment still becomes an image
    // body.
    if (type.starts_with("image/")) {
        return &TclImageBody::ClassInfo;
    }
    // Only text is read as text; other data are a file, named or not.
    if (Lower(disposition) == "attachment" || (!type.empty() && !type.starts_with("text/"))) {
        return &TclAttachmentBody::ClassInfo;
    }
    return &TclTextBody::ClassInfo;
}

TclEncodeMethod TransferEncodingMethod(const std::string& name) {
    if (name == "quoted-printable") {
        return cmMIMEQuotedPrintable;
    }
    if (name == "base64") {
        return cmMIMEBase64;
    }
    const bool uu = name == "x-uuencode" || name == "uuencode" || name == "x-uue" || name == "uue";
    return uu ? cmUUEncode : cmNone;
}

void TclMessageParser::ParseMessage(const plat::LineList& lines) {
    UpdateScope update(*this);
    // Must be set before the header step, which takes the current time as the date if the flag is
    // still set at its end.
    FClearedDatePending = true;
    // The header step relies on this reset: CopyHeaderLines appends to FHeader, and the priority
    // fields are read only while the priority is mpNormal.
    ClearAllButDate();
    ParseHeader(lines);
    ParseBodies(lines);
}

void TclMessageParser::ParseMessage(plat::LineList&& lines) {
    UpdateScope update(*this);
    FClearedDatePending = true;
    ClearAllButDate();
    ParseHeaderFields(lines);
    // Has to run before the lines are cut below, since the body lines are still in the same list.
    ParseBodies(lines);
    // The header's lines are those up to the first empty one: the rest goes, the list stays.
    const int end = lines.IndexOf("");
    if (end >= 0) {
        lines.BeginUpdate();
        while (lines.Count() > end) {
            lines.Delete(lines.Count() - 1);
        }
        lines.EndUpdate();
    }
    FHeader->Assign(std::move(lines));
}

void TclMessageParser::ParseHeader(const plat::LineList& lines) {
    ParseHeaderFields(lines);
    CopyHeaderLines(0, lines, *FHeader);
}

namespace {

// The fields the parse reads, in the order of ParsedFields; only these are indexed, so the
// index stays small for any header.
enum TclParsedField : std::uint8_t {
    pfContentType,
    pfMIMEVersion,
    pfContentTransferEncoding,
    pfFrom,
    pfTo,
    pfCc,
    pfBcc,
    pfSubject,
    pfDate,
    pfImportance,
    pfXPriority,
    pfXMSMailPriority,
    // Not a field but the number of them; it sizes ParsedFields and the index array, so it must
    // stay last.
    pfCount
};

// The position links a name to its enumerator: pfSubject is 7 and entry 7 is "Subject". A name
// left out would still compile and shift or empty the entries after it, so change both lists
// together.
constexpr std::string_view ParsedFields[pfCount] = {
    "Content-Type", "MIME-Version", "Content-Transfer-Encoding",
    "From",         "To",           "Cc",
    "Bcc",          "Subject",      "Date",
    "Importance",   "X-Priority",   "X-MSMail-Priority",
};

struct PriorityField {
    TclParsedField Field;
    const char* Low;
    const char* High;
};

// The order is the precedence, as the first field that gives a low or high priority wins.
constexpr PriorityField PriorityFields[] = {
    {pfImportance, "Low", "High"},
    {pfXPriority, "5", "1"},
    {pfXMSMailPriority, "Low", "High"},
};

// Cuts a recipient field at the commas that separate addresses: not those inside a quoted
// display name, an address in angle brackets or a comment. A comma at the very end adds no
// item; an empty item between two commas stays. Each item is a view of value.
template <typename Item> void SplitAddressList(std::string_view value, Item&& item) {
    if (value.empty()) {
        return;
    }
    std::size_t start = 0;
    bool any = false;
    bool quoted = false;
    bool inAngle = false;
    int comment = 0;
    for (std::size_t i = 0; i < value.size(); ++i) {
        const char c = value[i];
        // Tested first, so commas, brackets and parentheses inside quotes are plain text. In "B,
        // A",C the comma at 2 is skipped and the one at 6 cuts, giving "B, A" with its quotes,
        // then C. Blanks around items are kept.
        if (quoted) {
            if (c == '\\' && i + 1 < value.size()) {
                // Skips the escaped character, so \" does not end the quoted name.
                ++i;
            } else if (c == '"') {
                quoted = false;
            }
        } else if (c == '"') {
            quoted = true;
        } else if (c == '(') {
            // A depth and not a flag, because comments can nest; commas separate again only when
            // the outermost one closes.
            ++comment;
        } else if (c == ')' && comment > 0) {
            --comment;
        } else if (c == '<' && comment == 0) {
            inAngle = true;
        } else if (c == '>' && comment == 0) {
            inAngle = false;
        } else if (c == ',' && !inAngle && comment == 0) {
            item(value.substr(start, i - start));
            any = true;
            start = i + 1;
        }
    }
    // After "a," start equals the size, so no empty item follows; after "a,b" the rest, "b", is
    // passed on here.
    if (start < value.size() || !any) {
        item(value.substr(start));
    }
}

} // namespace

void TclMessageParser::ParseHeaderFields(const plat::LineList& lines) {
    struct ParsingScope {
        bool& Flag;
        // Resets the flag on each way out, also when a decoding step throws.
        ~ParsingScope() { Flag = false; }
    } parsing{FIsParsing};
    FIsParsing = true;
    // The date Clear leaves a parse, the current time, taken here at the end of the header step
    // and only when no date is read below; also when a step throws.
    struct ClearedDateScope {
        TclMessageParser& Parser;
        ~ClearedDateScope() {
            if (Parser.FClearedDatePending) {
                Parser.FClearedDatePending = false;
                // Writes the field directly, so no OnChanged handler runs from this destructor;
                // the update scope of ParseMessage reports the change.
                Parser.FDate = plat::Now();
            }
        }
    } clearedDate{*this};

    int at[pfCount];
    IndexHeaderFields(0, lines, ParsedFields, at);
    auto value = [&](TclParsedField field) { return GetHeaderFieldValueAt(lines, at[field]); };

    std::string contentType = value(pfContentType);
    // Either field is enough for mfMIME. A message with neither is taken as mfUUencode, so mfNone
    // does not remain after this step.
    SetMessageFormat(!contentType.empty() || !value(pfMIMEVersion).empty() ? mfMIME : mfUUencode);
    SetContentType(GetHeaderFieldMainValue(contentType));
    auto parameter = [&](const char* name) {
        return contentType.empty() ? std::string() : GetHeaderFieldParameter(contentType, name);
    };
    SetContentSubType(parameter("type"));
    SetBoundary(parameter("boundary"));
    // Must precede the decoding of the sender, recipients and subject, which are given FCharSet.
    // Without a Content-Type the charset becomes empty here, replacing the default set by the
    // clear.
    SetCharSet(parameter("charset"));

    // The method lookup compares exactly, so blanks and case are removed first: " Base64" becomes
    // "base64" and gives cmMIMEBase64.
    SetEncoding(TransferEncodingMethod(Lower(TrimBlanks(value(pfContentTransferEncoding)))));

    SetFrom(DecodeAddress(value(pfFrom), FCharSet));

    plat::LineList* recipients[] = {FToList.get(), FCCList.get(), FBCCList.get()};
    const TclParsedField recipientFields[] = {pfTo, pfCc, pfBcc};
    std::string address;
    for (int i = 0; i < 3; ++i) {
        // Decoded into a list of their own: replacing lines in place moves all that follow.
        // Its buffers are the last parse's, so a parse of the same shape allocates none.
        plat::LineList& decoded = *recipients[i];
        // Kept in a named string for the whole split, because the items are views into it.
        const std::string text = value(recipientFields[i]);
        decoded.BeginUpdate();
        decoded.Clear();
        SplitAddressList(text, [&](std::string_view item) {
            address.assign(item);
            decoded.Add(DecodeAddress(address, FCharSet));
        });
        decoded.EndUpdate();
    }

    SetSubject(DecodeField(value(pfSubject), FCharSet));

    // An unreadable date leaves the time of the parse. The common form holds no encoded word and
    // no byte outside ASCII, so it needs no decoding.
    const std::string date = value(pfDate);
    try {
        plat::DateTime written = 0;
        if (!ParseCommonMailDate(date, written)) {
            written = ParseAnyMailDate(DecodeField(date, FCharSet));
        }
        // Reached only once a date was read. If decoding or parsing throws, the flag stays set and
        // clearedDate stores the current time.
        FClearedDatePending = false;
        SetDate(written);
    } catch (const std::exception&) {
    }

    for (const PriorityField& field : PriorityFields) {
        std::string text = value(field.Field);
        // Once a field has set a priority, the later ones are ignored. Importance "Normal" matches
        // neither text, so X-Priority "1" after it still gives mpHigh.
        if (FPriority != mpNormal || text.empty()) {
            continue;
        }
        if (SameText(text, field.Low)) {
            SetPriority(mpLow);
        } else if (SameText(text, field.High)) {
            SetPriority(mpHigh);
        }
    }
}
