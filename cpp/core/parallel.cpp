/*
 * Runs numbered parts of work on up to four threads, each taking the next index from a shared
 * atomic counter so every part runs exactly once.
 */
#include "core/parallel.h"

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "core/python.h"

namespace zk {

void in_parallel(size_t parts, const std::function<void(size_t)>& work) {
  const size_t threads = std::min<size_t>({parts, 4, std::max(1u, std::thread::hardware_concurrency())});
  if (threads <= 1) {
    for (size_t part = 0; part < parts; ++part) work(part);
    return;
  }
  std::atomic<size_t> next{0};
  const auto run = [&] {
    for (size_t part; (part = next.fetch_add(1)) < parts;) work(part);
  };
  // The GIL is released only on the threaded path; a single thread runs the parts holding it.
  const py::gil_scoped_release released;
  std::vector<std::thread> helpers;
  for (size_t i = 1; i < threads; ++i) helpers.emplace_back(run);
  run();
  for (auto& helper : helpers) helper.join();
}

}  // namespace zk
