#pragma once
// Names compare without regard to ASCII case, and only ASCII case: bytes
// above 127 are left as they are, whatever the locale.
#include <string>
#include <string_view>

namespace resolver {

constexpr char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

inline std::string lowerAscii(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = lowerAscii(c);
    return out;
}

}  // namespace resolver
