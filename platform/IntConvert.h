#pragma once

#include <string_view>

namespace plat {

// The integer conversion the system uses for numbers in protocol text: the whole text must be
// an optional sign followed by decimal digits, within the 32-bit signed range.
bool TryStrToInt(std::string_view text, int& value);
int StrToIntDef(std::string_view text, int defaultValue);

} // namespace plat
