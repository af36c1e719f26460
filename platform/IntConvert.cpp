/*
 * Parses a decimal integer strictly through std::from_chars, and the defaulting form turns a
 * failed parse into the caller's fallback.
 */
#include "platform/IntConvert.h"

#include <charconv>

namespace plat {

bool TryStrToInt(std::string_view text, int& value) {
    // from_chars takes a minus sign but not a plus sign.
    if (text.size() > 1 && text.front() == '+' && text[1] != '-') {
        text.remove_prefix(1);
    }
    int result = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), result);
    // "12x" parses as 12 but stops at the x, so it fails; value is written only on success.
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) {
        return false;
    }
    value = result;
    return true;
}

int StrToIntDef(std::string_view text, int defaultValue) {
    int value = 0;
    return TryStrToInt(text, value) ? value : defaultValue;
}

} // namespace plat
