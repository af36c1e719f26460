#pragma once

// The message parser. For now only the entry point the mail client calls; the header and body
// steps fill it in.

#include "platform/Component.h"
#include "platform/LineList.h"

class TclMessageParser : public plat::Component {
public:
    explicit TclMessageParser(plat::Component* owner = nullptr);

    // Parses the header lines of one message, optionally followed by an empty line and the body.
    virtual void ParseMessage(const plat::LineList& lines);

    const plat::LineList& Header() const { return FHeader; }

private:
    plat::LineList FHeader;
};
