#include "labels.hpp"

#include "list_text.hpp"
#include "quoted.hpp"

namespace {

bool isKey(std::string_view key) {
    if (key.empty() || key.size() > maxLabelKeyBytes || key == "quantile") return false;
    for (size_t i = 0; i < key.size(); ++i) {
        const char c = key[i];
        const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
        // A digit passes only after the first character: "a1" is a key, "1a" is not.
        if (!letter && !(i > 0 && c >= '0' && c <= '9')) return false;
    }
    return true;
}

bool isValue(std::string_view value) {
    if (value.size() > maxLabelValueBytes || !isUtf8(value)) return false;
    for (unsigned char c : value)
        if (c < 0x20 || c == 0x7f) return false;
    return true;
}

}  // namespace

std::optional<Labels> parseLabels(std::string_view text, std::string& error) {
    Labels labels;
    std::vector<std::string_view> pairs = listPieces(text);
    // A comma at the end closes the list.
    if (!pairs.empty() && pairs.back().empty()) pairs.pop_back();
    for (const std::string_view pair : pairs) {
        const size_t equals = pair.find('=');
        if (equals == std::string_view::npos) {
            error = quoted(pair) + " is no key=value";
            return std::nullopt;
        }
        const std::string_view key = pair.substr(0, equals), value = pair.substr(equals + 1);
        if (!isKey(key)) {
            error = quoted(key) + " is no label name (a letter or _, then letters, digits and _)";
            return std::nullopt;
        }
        if (!isValue(value)) {
            error = "the value of " + std::string(key) +
                    " is longer than 256 bytes, holds a control character or is no UTF-8";
            return std::nullopt;
        }
        if (!labels.emplace(key, value).second) {
            error = std::string(key) + " is given twice";
            return std::nullopt;
        }
        if (labels.size() > maxLabels) {
            error = "more than " + std::to_string(maxLabels) + " labels";
            return std::nullopt;
        }
    }
    return labels;
}
