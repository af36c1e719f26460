#include "Common/clMessageParser.h"

TclMessageParser::TclMessageParser(plat::Component* owner) : plat::Component(owner) {}

void TclMessageParser::ParseMessage(const plat::LineList& lines) {
    FHeader.Assign(lines);
}
