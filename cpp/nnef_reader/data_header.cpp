#include "nnef_reader/data_header.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

#include "core/errors.h"

namespace zk::nnef_reader {
namespace {

constexpr size_t header_size = 128;
constexpr uint32_t most_rank = 8;

uint32_t field(const std::string& header, size_t offset) {
  uint32_t value = 0;
  std::memcpy(&value, header.data() + offset, sizeof value);
  return value;  // the format is little-endian, as this machine
}

}  // namespace

void require_data_of_header(const py::object& stream) {
  if (!stream.attr("seekable")().cast<bool>()) return;
  const std::string header = stream.attr("read")(header_size).cast<std::string>();
  stream.attr("seek")(0);
  if (header.size() < header_size) {
    raise_value_error("its header is cut short: the file holds " + std::to_string(header.size()) + " of the " +
                      std::to_string(header_size) + " bytes a data file's header takes");
  }
  const uint32_t rank = field(header, 8);
  if (rank > most_rank) return;
  unsigned __int128 bits = field(header, 44);
  std::string shape;
  for (uint32_t axis = 0; axis < rank; ++axis) {
    const uint32_t size = field(header, 12 + 4 * axis);
    // Past any file's bits the product only needs to stay past them: kept below 2^80,
    // so that the next size of 32 bits cannot wrap it.
    bits = std::min<unsigned __int128>(bits * size, static_cast<unsigned __int128>(1) << 80);
    shape += (axis ? ", " : "") + std::to_string(size);
  }
  const auto file_size = static_cast<uint64_t>(
      import("os").attr("fstat")(stream.attr("fileno")()).attr("st_size").cast<int64_t>());
  const uint64_t held = file_size > header_size ? file_size - header_size : 0;
  // A data length the file does not hold is the parser's to refuse, before it allocates.
  if (field(header, 4) != held || (bits + 7) / 8 <= held) return;
  raise_value_error("its header gives the shape [" + shape + "] of " + std::to_string(field(header, 44)) +
                    "-bit items, more than the " + std::to_string(held) + " bytes of data the file holds");
}

}  // namespace zk::nnef_reader
