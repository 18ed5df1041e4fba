#include "quoted.hpp"

#include <cstdint>

namespace {

void appendQuotedRune(std::string& out, uint32_t rune, std::string_view raw) {
    static constexpr char hexDigits[] = "0123456789abcdef";
    auto hexEscape = [&](char kind, uint32_t value, int digits) {
        out += '\\';
        out += kind;
        for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += hexDigits[(value >> shift) & 0xF];
    };
    switch (rune) {
        case '\a': out += "\\a"; return;
        case '\b': out += "\\b"; return;
        case '\f': out += "\\f"; return;
        case '\n': out += "\\n"; return;
        case '\r': out += "\\r"; return;
        case '\t': out += "\\t"; return;
        case '\v': out += "\\v"; return;
        case '"': out += "\\\""; return;
        case '\\': out += "\\\\"; return;
        default: break;
    }
    if (rune >= 0x20 && rune < 0x7F) {
        out += static_cast<char>(rune);
        return;
    }
    if (rune < 0x20 || rune == 0x7F) {
        hexEscape('x', rune, 2);
        return;
    }
    bool printable = rune >= 0xA0 && rune != 0xAD && !(rune >= 0x2028 && rune <= 0x2029) &&
                     !(rune >= 0xFFF9 && rune <= 0xFFFB) && rune != 0xFEFF;
    if (printable) {
        out += raw;
        return;
    }
    if (rune < 0x10000)
        hexEscape('u', rune, 4);
    else
        hexEscape('U', rune, 8);
}

// Decodes one UTF-8 sequence at the front of `s`; returns its length, or 0
// for a byte that does not start a valid sequence.
size_t decodeUtf8(std::string_view s, uint32_t& rune) {
    auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
    unsigned char b0 = byte(0);
    if (b0 < 0x80) {
        rune = b0;
        return 1;
    }
    // 0x80 to 0xBF continue a sequence and cannot start one, and 0xC0 and 0xC1 could start nothing
    // but overlong forms, so these give 0.
    size_t length = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC2 ? 2 : 0;
    if (length == 0 || length > s.size() || b0 > 0xF4) return 0;
    uint32_t value = b0 & (0x7F >> length);
    for (size_t i = 1; i < length; ++i) {
        if ((byte(i) & 0xC0) != 0x80) return 0;
        value = (value << 6) | (byte(i) & 0x3F);
    }
    // The bytes E0 80 AF decode to 0x2F, below the 0x800 that three bytes start at, and are
    // refused as overlong.
    static constexpr uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (value < least[length] || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
    rune = value;
    return length;
}

}  // namespace

bool isUtf8(std::string_view text) {
    while (!text.empty()) {
        uint32_t rune = 0;
        const size_t length = decodeUtf8(text, rune);
        if (length == 0) return false;
        text.remove_prefix(length);
    }
    return true;
}

std::string quoted(std::string_view text) {
    std::string out = "\"";
    while (!text.empty()) {
        uint32_t rune = 0;
        size_t length = decodeUtf8(text, rune);
        if (length == 0) {
            static constexpr char hexDigits[] = "0123456789abcdef";
            auto b = static_cast<unsigned char>(text[0]);
            out += "\\x";
            out += hexDigits[b >> 4];
            out += hexDigits[b & 0xF];
            // One byte is dropped, so a valid sequence right after a bad byte is still decoded.
            text.remove_prefix(1);
            continue;
        }
        appendQuotedRune(out, rune, text.substr(0, length));
        text.remove_prefix(length);
    }
    out += '"';
    return out;
}

void appendShown(std::string& out, std::string_view text) {
    for (char c : text)
        if (c < 0x20 || c > 0x7E || c == '"' || c == '\\') {
            // Rare: only then is the text decoded.
            const std::string quotedText = quoted(text);
            // An escape is longer than the bytes it replaces, so a growth of two, the quotes,
            // means that nothing was escaped.
            if (quotedText.size() == text.size() + 2)
                out += text;
            else
                out += quotedText;
            return;
        }
    out += text;
}

std::string shown(std::string_view text) {
    std::string out;
    appendShown(out, text);
    return out;
}
