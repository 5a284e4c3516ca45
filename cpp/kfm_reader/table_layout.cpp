#include "kfm_reader/table_layout.h"

namespace kfm {
namespace {

namespace fbs = zorvane::kfmx;
using flatbuffers::voffset_t;

// A vtable's header: its own size, then its table's size, each one voffset_t.
constexpr voffset_t kHeader = 2 * sizeof(voffset_t);

// A generated table type starts where its table does.
bool laid_out(const void* table) {
  if (table == nullptr) return true;
  const auto* start = static_cast<const uint8_t*>(table);
  const uint8_t* vtable = start - flatbuffers::ReadScalar<flatbuffers::soffset_t>(start);
  // The verifier checked the vtable's bytes up to its stated size.
  const auto vtable_size = flatbuffers::ReadScalar<voffset_t>(vtable);
  if (vtable_size < kHeader) return false;
  const auto table_size = flatbuffers::ReadScalar<voffset_t>(vtable + sizeof(voffset_t));
  if (table_size < sizeof(flatbuffers::soffset_t)) return false;
  for (size_t at = kHeader; at + sizeof(voffset_t) <= vtable_size; at += sizeof(voffset_t)) {
    const auto field = flatbuffers::ReadScalar<voffset_t>(vtable + at);
    if (field != 0 && (field < sizeof(flatbuffers::soffset_t) || field >= table_size)) return false;
  }
  return true;
}

template <class T>
bool all_laid_out(const flatbuffers::Vector<flatbuffers::Offset<T>>* tables) {
  if (tables == nullptr) return true;
  for (const T* table : *tables) {
    if (!laid_out(table)) return false;
  }
  return true;
}

}  // namespace

bool tables_laid_out(const fbs::Model& model) {
  if (!laid_out(&model) || !all_laid_out(model.meta()) || !all_laid_out(model.layers())) return false;
  if (model.layers() == nullptr) return true;
  for (const fbs::Layer* layer : *model.layers()) {
    if (!all_laid_out(layer->params())) return false;
  }
  return true;
}

}  // namespace kfm
