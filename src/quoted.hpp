#pragma once
// Text shown so that it cannot break the line it is shown in.
#include <string>
#include <string_view>

// Text between double quotes, with backslash escapes for quotes, backslashes
// and anything not printable, as option errors show a value.
std::string quoted(std::string_view text);

// Whether `text` is UTF-8 throughout: text that is not cannot be a record's
// as it is.
bool isUtf8(std::string_view text);

// Appends `text` as it is when quoting would change nothing in it but the
// quotes around it, and quoted otherwise: a name with a line break, a
// control character or bytes that are no UTF-8 cannot start a line of its
// own or pass for other output.
void appendShown(std::string& out, std::string_view text);
// The same, as a text of its own: for a label, a name or a key from a file
// or a record, wherever a line shows it.
std::string shown(std::string_view text);
