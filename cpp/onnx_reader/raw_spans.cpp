/*
 * Walks the protobuf wire format of a serialised model to find where the graph field, each
 * initializer in it, and each initializer's name and raw_data lie. It can then rebuild the model's
 * bytes without those raw_data fields. Reader decodes one message's fields in turn, and its base
 * offset makes every Extent a position in the whole model. initializer_layout descends from model
 * to graph to each tensor through tensor_span. without_raw_data copies around those extents and
 * re-encodes the fields whose lengths shrink.
 */
#include "onnx_reader/raw_spans.h"

#include <cstdint>

namespace zk::onnx_reader {
namespace {

// Field numbers of the messages walked.
constexpr uint64_t kModelGraph = 7, kGraphInitializer = 5, kTensorName = 8, kTensorRawData = 9;
// Wire types are the low three bits of a key, and the rest is the field number: key 0x3A is field
// 7, the graph, with wire type 2.
constexpr uint64_t kVarint = 0, kFixed64 = 1, kDelimited = 2, kFixed32 = 5;

class Reader {
 public:
  Reader(std::string_view data, size_t base) : data_(data), base_(base) {}
  bool done() const { return position_ == data_.size(); }

  // Low groups come first, over at most ten bytes; nothing is returned when the data ends or a
  // tenth byte still sets its continuation bit.
  std::optional<uint64_t> varint() {
    uint64_t value = 0;
    for (int shift = 0; shift < 64 && position_ < data_.size(); shift += 7) {
      const auto byte = static_cast<uint8_t>(data_[position_++]);
      value |= uint64_t{byte & 0x7f} << shift;
      if ((byte & 0x80) == 0) return value;
    }
    return std::nullopt;
  }

  // The next field: its number, wire type and, for a delimited field, its
  // bytes and extent in the whole model. Nothing at the end or on anything malformed.
  struct Field {
    uint64_t number = 0, wire = 0;
    std::string_view bytes;
    Extent extent;
  };
  std::optional<Field> field() {
    const size_t key_position = position_;
    const auto key = varint();
    if (!key) return std::nullopt;
    Field found{*key >> 3, *key & 7, {}, {}};
    if (found.wire == kVarint) {
      if (!varint()) return std::nullopt;
    } else if (found.wire == kFixed64 || found.wire == kFixed32) {
      const size_t size = found.wire == kFixed64 ? 8 : 4;
      if (data_.size() - position_ < size) return std::nullopt;
      position_ += size;
    } else if (found.wire == kDelimited) {
      const auto size = varint();
      if (!size || *size > data_.size() - position_) return std::nullopt;
      found.bytes = data_.substr(position_, *size);
      found.extent = {base_ + key_position, base_ + position_, base_ + position_ + *size};
      position_ += *size;
    } else {
      // Group and unknown wire types give up rather than skip bytes of unknown length.
      return std::nullopt;
    }
    return found;
  }

 private:
  std::string_view data_;
  size_t base_;
  size_t position_ = 0;
};

std::optional<RawSpan> tensor_span(const Reader::Field& tensor) {
  RawSpan span{{}, tensor.extent, {}};
  bool named = false, raw = false;
  // Based at the tensor's bytes, so the name and raw_data extents are positions in the whole
  // model.
  Reader reader(tensor.bytes, tensor.extent.bytes);
  while (!reader.done()) {
    const auto field = reader.field();
    if (!field) return std::nullopt;
    if (field->number != kTensorName && field->number != kTensorRawData) continue;
    if (field->wire != kDelimited) return std::nullopt;
    // A repeated name or raw_data gives up instead of choosing one.
    bool& seen = field->number == kTensorName ? named : raw;
    if (seen) return std::nullopt;
    seen = true;
    if (field->number == kTensorName) {
      span.name = std::string(field->bytes);
    } else {
      // Without raw_data the raw extent stays all zero, which without_raw_data skips by its end of
      // 0.
      span.raw = field->extent;
    }
  }
  return span;
}

void append_varint(std::string& out, uint64_t value) {
  for (; value >= 0x80; value >>= 7) out.push_back(static_cast<char>((value & 0x7f) | 0x80));
  out.push_back(static_cast<char>(value));
}

void append_field(std::string& out, uint64_t number, std::string_view bytes) {
  append_varint(out, number << 3 | kDelimited);
  append_varint(out, bytes.size());
  out.append(bytes);
}

std::string_view between(std::string_view model, size_t begin, size_t end) { return model.substr(begin, end - begin); }

}  // namespace

std::optional<InitializerLayout> initializer_layout(std::string_view model) {
  std::optional<Reader::Field> graph;
  Reader reader(model, 0);
  while (!reader.done()) {
    const auto field = reader.field();
    if (!field) return std::nullopt;
    if (field->number != kModelGraph) continue;
    if (graph || field->wire != kDelimited) return std::nullopt;
    graph = field;
  }
  InitializerLayout layout;
  // No graph gives an empty layout, and its zero extent makes without_raw_data return the model as
  // it is.
  if (!graph) return layout;
  layout.graph = graph->extent;
  Reader graph_reader(graph->bytes, graph->extent.bytes);
  while (!graph_reader.done()) {
    const auto field = graph_reader.field();
    if (!field) return std::nullopt;
    if (field->number != kGraphInitializer) continue;
    if (field->wire != kDelimited) return std::nullopt;
    auto span = tensor_span(*field);
    if (!span) return std::nullopt;
    layout.initializers.push_back(std::move(*span));
  }
  return layout;
}

std::string without_raw_data(std::string_view model, const InitializerLayout& layout) {
  std::string graph;
  // A tensor at 100..150 with raw_data at 120..140 keeps 100..120 and 140..150 and is written
  // under a new key with length 30; spans must come in increasing order, as recorded.
  size_t copied = layout.graph.bytes;
  for (const RawSpan& span : layout.initializers) {
    if (span.raw.end == 0) continue;
    graph.append(between(model, copied, span.tensor.key));
    const std::string tensor = std::string(between(model, span.tensor.bytes, span.raw.key))
                                   .append(between(model, span.raw.end, span.tensor.end));
    append_field(graph, kGraphInitializer, tensor);
    copied = span.tensor.end;
  }
  graph.append(between(model, copied, layout.graph.end));
  // The graph field is written anew because its length changed.
  std::string out(model.substr(0, layout.graph.key));
  if (layout.graph.end != 0) append_field(out, kModelGraph, graph);
  out.append(model.substr(layout.graph.end));
  return out;
}

}  // namespace zk::onnx_reader
