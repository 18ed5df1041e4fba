#pragma once
// JSON as the programs write it: on one line, any byte that is no UTF-8
// (a label, a name, a file's path from outside) written as U+FFFD, so that
// text never stops a record, a page or a finding being written.
#include <string>

template <typename Json>
std::string jsonText(const Json& value) {
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}
