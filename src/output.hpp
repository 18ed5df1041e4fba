#pragma once
#include <string_view>

// Writes all of `text` to `fd` with as few write(2) calls as the kernel allows
// (one, for anything up to a pipe buffer), so that a line written by one task
// never interleaves with another task's line. Returns false if the write
// failed (a full disk, say); the caller decides whether that matters.
bool writeAll(int fd, std::string_view text);
