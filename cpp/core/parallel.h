// Plain C++ work over buffers spread across a few threads.
#pragma once

#include <cstddef>
#include <functional>

namespace zk {

// Calls work(part) for every part in [0, parts), on up to four threads, the
// caller's among them, with the GIL released: the work touches no Python object.
void in_parallel(size_t parts, const std::function<void(size_t)>& work);

}  // namespace zk
