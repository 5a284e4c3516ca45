// Text that may come from a model file, made safe for a terminal.
#pragma once

#include <optional>
#include <string>

#include "core/python.h"

namespace zk {

// `text` (UTF-8) with every character Python does not count as printable
// written as its escape (\x1b, \t, \u2028), as Python's unicode_escape writes it.
std::string escaped(const std::string& text);

// `text` escaped, and when it prints longer than a line's name may, its first
// and last 100 characters around a mark of how many were cut.
std::string kept_short(const std::string& text);

// `size` bytes of a text field of a model file decoded as UTF-8; bytes that
// are not raise UnicodeDecodeError with a note naming `what`.
py::str model_text(const char* data, size_t size, const std::string& what);

// Where `size` bytes stop decoding as UTF-8, decoded strictly as Python decodes
// them: the offset of the first byte that does not, and Python's reason.
struct Undecodable {
  size_t at;
  std::string reason;
};
std::optional<Undecodable> undecodable(const char* data, size_t size);

}  // namespace zk
