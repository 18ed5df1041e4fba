#pragma once
// A file read whole, in bounded memory, as its reader's input.
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

// The text of the file at `path`, or nothing where it is missing or
// unreadable. Only a regular file is read, opened without waiting (a FIFO
// nobody writes would otherwise hold the reader for ever) and read no
// further than `cap` bytes (a device such as /dev/zero would otherwise fill
// memory); anything else is taken as unreadable, with a line in `warnings`.
std::optional<std::string> readBoundedFile(const std::string& path, size_t cap, std::vector<std::string>& warnings);

// Why the file at `path` could not be had, after readBoundedFile gave
// nothing: its first warning, or why it cannot be opened ("No such file or
// directory").
std::string unreadableReason(const std::string& path, const std::vector<std::string>& warnings);
