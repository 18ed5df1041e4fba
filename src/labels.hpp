#pragma once
// RESOLVLOAD_LABELS: "key=value,…", copied into a run's record so that a
// fleet's merge can tell its runs apart by pod, node, zone or anything
// else the deployment knows.
#include <map>
#include <optional>
#include <string>
#include <string_view>

using Labels = std::map<std::string, std::string, std::less<>>;

inline constexpr size_t maxLabels = 32;
inline constexpr size_t maxLabelKeyBytes = 64;
inline constexpr size_t maxLabelValueBytes = 256;

// Pure: the labels of `text` (empty for none), or nothing with what is
// wrong in `error`. A key is a letter or '_' and then letters, digits and
// '_' (so that it is a metric label's name too, "quantile" excepted); a
// value is any text without ',' or control characters, empty allowed; no
// key twice.
std::optional<Labels> parseLabels(std::string_view text, std::string& error);
