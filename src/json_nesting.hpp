#pragma once
// How deep JSON text nests, read in pieces cut anywhere: brackets and
// braces inside strings are looked past.
#include <algorithm>
#include <string_view>

struct JsonNesting {
    int depth = 0;    // now
    int deepest = 0;  // so far
    bool inString = false;
    bool escaped = false;

    void feed(std::string_view text) {
        for (char c : text) {
            if (inString) {
                if (escaped)
                    escaped = false;
                else if (c == '\\')
                    escaped = true;
                else if (c == '"')
                    inString = false;
            } else if (c == '"') {
                inString = true;
            } else if (c == '[' || c == '{') {
                deepest = std::max(deepest, ++depth);
            } else if (c == ']' || c == '}') {
                --depth;
            }
        }
    }
};
