// Errors whose message says where in a model file they arose, keeping the
// class a failed look-up or decoding raises: a caller that prints str(error)
// reads the place, one that reads args or the codec's fields finds them as before.
#pragma once

#include <cstddef>
#include <string>

#include "core/python.h"

namespace zk {

// KeyError (zorvane.rt.errors.PlacedKeyError) whose args are `key` alone and
// whose message is `message`.
[[noreturn]] void raise_placed_key_error(py::handle key, const std::string& message);

// `size` bytes of a text field of a model file decoded as UTF-8; bytes that
// are not raise UnicodeDecodeError (PlacedDecodeError) with the codec's fields
// and the message "WHAT is not UTF-8 text (byte 0xNN at position N: REASON)".
py::str placed_model_text(const char* data, size_t size, const std::string& what);

}  // namespace zk
