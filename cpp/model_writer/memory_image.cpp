#include "model_writer/memory_image.h"

#include <algorithm>
#include <array>
#include <set>

#include "core/array.h"
#include "core/files.h"
#include "core/say.h"

namespace zk {
namespace {

using Colour = std::array<uint8_t, 3>;

// One distinct colour per layer, in order of first appearance, from a private
// generator seeded with 3: the same plan always gets the same picture and the
// caller's global random state is left alone.
std::vector<Colour> layer_colours(const planner::Lifetimes& lifetimes, size_t layer_count) {
  py::object generator = numpy().attr("random").attr("RandomState")(3);
  std::vector<Colour> colours(layer_count);
  std::set<Colour> used;
  for (int id : lifetimes.arrivals) {
    Colour colour;
    do {
      const auto drawn = generator.attr("randint")(20, 255, 3).cast<std::vector<int>>();
      colour = {uint8_t(drawn[0]), uint8_t(drawn[1]), uint8_t(drawn[2])};
    } while (used.count(colour) != 0);
    used.insert(colour);
    colours[id] = colour;
  }
  return colours;
}

// (row, step, colour): a column per step and a row per block, or per run of
// `scale` blocks when the plan has more blocks than rows.
py::array_t<uint8_t> plan_raster(const planner::Lifetimes& lifetimes, const std::vector<int64_t>& blocks,
                                 const std::vector<int64_t>& starts, int64_t block_count,
                                 const std::vector<Colour>& colours) {
  const int64_t scale = (block_count + kMaxDrawnRows - 1) / kMaxDrawnRows;
  const int64_t rows = scale == 0 ? 0 : (block_count + scale - 1) / scale;
  py::array_t<uint8_t> raster({static_cast<py::ssize_t>(rows), py::ssize_t(lifetimes.step_count), py::ssize_t(3)});
  auto cells = raster.mutable_unchecked<3>();
  std::fill(raster.mutable_data(), raster.mutable_data() + raster.size(), uint8_t(0));
  for (int id : lifetimes.arrivals) {
    const int64_t end = std::min(starts[id] + blocks[id], block_count);
    for (int step = lifetimes.first[id]; step <= lifetimes.last[id]; ++step) {
      for (int64_t row = starts[id] / scale; row * scale < end; ++row) {
        for (int channel = 0; channel < 3; ++channel) cells(row, step, channel) = colours[id][channel];
      }
    }
  }
  return raster;
}

// A file object is drawn into as it is; a folder, in any path form, gets mem_map.png.
py::object image_path(const py::object& save_map) {
  py::module_ path = import("os.path");
  if (is_path(save_map) && path.attr("isdir")(save_map).cast<bool>()) {
    return path.attr("join")(given_path(save_map), "mem_map.png");
  }
  return save_map;
}

}  // namespace

void draw_memory_map(const std::vector<std::string>& names, const planner::Lifetimes& lifetimes,
                     const std::vector<int64_t>& blocks, const std::vector<int64_t>& starts, int64_t block_count,
                     const py::object& save_map) {
  py::module_ pyplot = import("matplotlib.pyplot");
  say("Saving Map...");
  if (names.size() > kMaxDrawnLayers) {
    say("Too many layers to generate the memory map image");
    return;
  }
  const auto raster = plan_raster(lifetimes, blocks, starts, block_count, layer_colours(lifetimes, names.size()));
  py::tuple figure_and_axes = pyplot.attr("subplots")(py::arg("figsize") = py::make_tuple(8, 8));
  py::object figure = figure_and_axes[0], axes = figure_and_axes[1];
  try {
    axes.attr("set_xlabel")("Time Step");
    axes.attr("set_ylabel")("Kilobytes");
    const py::object path = image_path(save_map);
    if (raster.size() != 0) {
      axes.attr("imshow")(raster, py::arg("aspect") = "auto",
                          py::arg("extent") = py::make_tuple(0, lifetimes.step_count, block_count, 0));
    }
    figure.attr("savefig")(path);
  } catch (...) {
    pyplot.attr("close")(figure);
    throw;
  }
  pyplot.attr("close")(figure);
  say("Saved");
}

}  // namespace zk
