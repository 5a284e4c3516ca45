#include "model_writer/memory_image.h"

#include <array>
#include <set>

#include "core/array.h"
#include "core/say.h"

namespace zk {
namespace {

using Colour = std::array<uint8_t, 3>;

// One distinct colour per layer, in order of first appearance, from a private
// generator seeded with 3: the same plan always gets the same picture and the
// caller's global random state is left alone.
std::vector<Colour> layer_colours(const planner::Steps& steps, size_t layer_count) {
  py::object generator = numpy().attr("random").attr("RandomState")(3);
  std::vector<Colour> colours(layer_count);
  std::vector<bool> coloured(layer_count, false);
  std::set<Colour> used;
  for (const auto& step : steps) {
    for (int id : step) {
      if (coloured[id]) continue;
      Colour colour;
      do {
        const auto drawn = generator.attr("randint")(20, 255, 3).cast<std::vector<int>>();
        colour = {uint8_t(drawn[0]), uint8_t(drawn[1]), uint8_t(drawn[2])};
      } while (used.count(colour) != 0);
      used.insert(colour);
      colours[id] = colour;
      coloured[id] = true;
    }
  }
  return colours;
}

// (block, step, colour): a row per block, a column per step.
py::array_t<uint8_t> plan_raster(const planner::Steps& steps, const std::vector<int64_t>& blocks,
                                 const std::vector<int64_t>& starts, int64_t block_count,
                                 const std::vector<Colour>& colours) {
  const auto step_count = static_cast<py::ssize_t>(steps.size());
  py::array_t<uint8_t> raster({static_cast<py::ssize_t>(block_count), step_count, py::ssize_t(3)});
  auto cells = raster.mutable_unchecked<3>();
  std::fill(raster.mutable_data(), raster.mutable_data() + raster.size(), uint8_t(0));
  for (py::ssize_t step = 0; step < step_count; ++step) {
    for (int id : steps[step]) {
      for (int64_t block = starts[id]; block < starts[id] + blocks[id] && block < block_count; ++block) {
        for (int channel = 0; channel < 3; ++channel) cells(block, step, channel) = colours[id][channel];
      }
    }
  }
  return raster;
}

py::object image_path(const py::object& save_map) {
  py::module_ path = import("os.path");
  if (path.attr("isdir")(save_map).cast<bool>()) return path.attr("join")(save_map, "mem_map.png");
  return save_map;
}

}  // namespace

void draw_memory_map(const std::vector<std::string>& names, const planner::Steps& steps,
                     const std::vector<int64_t>& blocks, const std::vector<int64_t>& starts, int64_t block_count,
                     const py::object& save_map) {
  py::module_ pyplot = import("matplotlib.pyplot");
  say("Saving Map...");
  if (names.size() > kMaxDrawnLayers) {
    say("Too many layers to generate the memory map image");
    return;
  }
  const auto raster = plan_raster(steps, blocks, starts, block_count, layer_colours(steps, names.size()));
  py::tuple figure_and_axes = pyplot.attr("subplots")(py::arg("figsize") = py::make_tuple(8, 8));
  py::object figure = figure_and_axes[0], axes = figure_and_axes[1];
  try {
    axes.attr("set_xlabel")("Time Step");
    axes.attr("set_ylabel")("Kilobytes");
    const py::object path = image_path(save_map);
    if (raster.size() != 0) {
      axes.attr("imshow")(raster, py::arg("aspect") = "auto",
                          py::arg("extent") = py::make_tuple(0, steps.size(), block_count, 0));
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
