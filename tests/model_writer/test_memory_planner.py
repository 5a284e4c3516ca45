import numpy as np
import pytest

from zorvane_kfm.model_writer import ZorvaneExporter
from conftest import ExportGraph

SUMMARY = [
    "Used Greedy Planning",
    "Max Blocks: 12",
    "Min Blocks: 8",
    "Current Blocks: 8",
    "Memory Saved: 33.33",
    "Percent Above Min: 0.00",
]


def chain(length=3, shape=(1, 32, 32), **record):
    names = [chr(ord("a") + i) for i in range(length)] if length <= 26 else ["n%d" % i for i in range(length)]
    graph = ExportGraph(inputs=names[:1], outputs=names[-1:])
    graph.add(names[0], "external", shape, **record)
    for previous, name in zip(names, names[1:]):
        graph.add(name, "relu", shape, input=previous, **record)
    return graph


def plan(graph, opt_map=True, save_map=None, save_layers=(), block_size=1024):
    exporter = ZorvaneExporter(graph, "m")
    saved = list(save_layers)
    count = exporter.memory_map(graph.dz_nx_graph, block_size, opt_map, save_map, saved)
    assert saved == list(save_layers)
    return count


def blocks(graph):
    return {name: record.get("block") for name, record in graph.dz_nx_graph.nodes(data=True)}


@pytest.mark.parametrize(
    "opt_map, count, expected_blocks, lines",
    [(True, 8, {"a": 1, "b": 5, "c": 1}, SUMMARY), (False, 12, {"a": 1, "b": 5, "c": 9}, [])],
)
def test_worked_chain(capsys, opt_map, count, expected_blocks, lines):
    graph = chain()
    assert plan(graph, opt_map) == count
    assert blocks(graph) == expected_blocks
    assert capsys.readouterr().out.splitlines() == lines


@pytest.mark.parametrize(
    "shape, datatype, expected",
    [
        ([1, 256], "float32", 1),
        ([1, 257], "float32", 2),
        ([1, 1024], "int8", 1),
        ([1, 1025], "uint8", 2),
        ([1, 512], "int16", 2),
        ([1, 256], None, 1),
        ([], None, 1),
        # 64-bit activations take eight bytes an element.
        ([1, 256], "float64", 2),
        ([1, 128], "int64", 1),
    ],
)
def test_block_counts(capsys, shape, datatype, expected):
    graph = ExportGraph(inputs=["x"], outputs=["x"])
    record = {} if datatype is None else {"datatype": np.dtype(datatype)}
    graph.add("x", "external", shape, **record)
    assert plan(graph) == expected
    assert "Max Blocks: %d" % expected in capsys.readouterr().out


@pytest.mark.parametrize("shape, notes", [
    ([1, 0, 3], ["its tensor is empty: the output shape [1, 0, 3] holds no values"]),
    ([1, -1], []),
])
def test_non_positive_shape_is_refused(shape, notes):
    graph = chain()
    graph.add("bad", "relu", shape, input="c")
    with pytest.raises(ValueError) as error:
        plan(graph)
    assert str(error.value) == (
        "Found negative value for output shape in node bad. Check that you are using the correct default shape."
    )
    assert getattr(error.value, "__notes__", []) == notes
    assert blocks(graph) == {"a": None, "b": None, "c": None, "bad": None}


def test_overflowing_shape_is_refused():
    graph = chain()
    graph.add("huge", "relu", [1 << 40, 1 << 30], input="c")
    with pytest.raises(ValueError, match="^Output shape of node huge is too large to plan$"):
        plan(graph)


@pytest.mark.parametrize("extra, offset", [(4, 1), (5, 2)])
def test_offset_blocks_count_every_node(extra, offset):
    graph = chain(shape=(1, 256))
    for i in range(extra):
        graph.add("k%d" % i, "constant", [1])
    plan(graph)
    assert blocks(graph)["a"] == offset


def test_saved_reshape_keeps_its_source_live(capsys):
    graph = chain(shape=(1, 256))
    graph.add("r", "reshape", [256], input="a")
    graph.add("r2", "reshape", [1, 256], input="r")
    plan(graph, save_layers=["r2", "nowhere"])
    out = capsys.readouterr().out.splitlines()
    assert out[0] == "WARNING: specified saved layer 'nowhere' is not in graph"
    # a stays live at every step: b and c can never reuse its block.
    assert "Min Blocks: 3" in out and "Current Blocks: 3" in out
    assert "block" not in graph.dz_nx_graph.nodes["r"]


def test_output_reshape_keeps_its_source_to_the_end(capsys):
    graph = chain(shape=(1, 256))
    graph.add("r", "reshape", [256], input="a")
    graph.orig_outputs = ["c", "r"]
    plan(graph)
    assert "Min Blocks: 3" in capsys.readouterr().out.splitlines()


def test_only_constants(capsys):
    graph = ExportGraph()
    graph.add("k", "constant", [4]).add("cp", "copy", [4], input="k", target="k")
    assert plan(graph) == 0
    assert blocks(graph) == {"k": None, "cp": None}
    assert capsys.readouterr().out.splitlines() == [
        "Used Greedy Planning",
        "Max Blocks: 0",
        "Min Blocks: 0",
        "Current Blocks: 0",
        "Memory Saved: 0.00",
        "Percent Above Min: 0.00",
    ]


def test_concat_listing_a_layer_twice(capsys):
    graph = chain(length=2, shape=(1, 256))
    graph.add("cat", "concat", [2, 256], values=["b", "b", "a"])
    graph.orig_outputs = ["cat"]
    plan(graph)
    # cat (2 blocks), b and a: b counted once.
    assert "Min Blocks: 4" in capsys.readouterr().out.splitlines()


def exporter_alone():
    return ZorvaneExporter(ExportGraph(), "m")


@pytest.mark.parametrize(
    "strategy, steps, counts, total, starts",
    [
        ("greedy_step_map", [["a"], ["b", "a"], ["c", "b"]], {"a": 4, "b": 4, "c": 4}, 12, {"a": 0, "b": 4, "c": 0}),
        ("largest_first_map", [["a"], ["b", "a"], ["c", "b"]], {"a": 4, "b": 4, "c": 4}, 12, {"a": 0, "b": 4, "c": 8}),
        ("greedy_step_map", [["x", "y"]], {"x": 3, "y": 3}, 6, {"x": 0, "y": 3}),
        # One layer per pass from the single range; equal counts keep step order.
        ("greedy_step_map", [["u", "v", "p", "q"]], {"u": 2, "v": 3, "p": 5, "q": 2}, 12,
         {"p": 0, "v": 5, "u": 8, "q": 10}),
        ("largest_first_map", [["big"], ["big", "s"], ["s"]], {"s": 1, "big": 5}, 6, {"big": 0, "s": 5}),
        ("greedy_step_map", [], {}, 0, {}),
        ("largest_first_map", [], {}, 0, {}),
    ],
)
def test_strategies(strategy, steps, counts, total, starts):
    result = getattr(exporter_alone(), strategy)(steps, counts, total)
    assert result == starts
    assert steps == steps and counts == counts


def test_greedy_takes_one_layer_per_range_and_pass():
    # At the second step w is carved out, leaving (0, 1) and (4, 20): the first
    # range takes q, since p does not fit, and the second takes p in the same pass.
    steps = [["z", "w"], ["w", "p", "q"]]
    starts = exporter_alone().greedy_step_map(steps, {"z": 2, "w": 2, "p": 5, "q": 2}, 20)
    assert starts == {"z": 0, "w": 2, "q": 0, "p": 4}


@pytest.mark.parametrize("strategy", ["greedy_step_map", "largest_first_map"])
def test_strategies_refuse_unknown_names(strategy):
    with pytest.raises(KeyError):
        getattr(exporter_alone(), strategy)([["ghost"]], {}, 4)


@pytest.mark.parametrize("strategy", ["greedy_step_map", "largest_first_map"])
@pytest.mark.parametrize("count", [0, -3])
def test_strategies_refuse_empty_buffers(strategy, count):
    with pytest.raises(ValueError, match="^Block count of layer b is below 1$"):
        getattr(exporter_alone(), strategy)([["a", "b"]], {"a": 2, "b": count}, 4)


@pytest.mark.parametrize("strategy", ["greedy_step_map", "largest_first_map"])
def test_strategies_never_overlap_live_layers(strategy):
    rng = np.random.default_rng(5)
    names = ["l%d" % i for i in range(60)]
    counts = {name: int(rng.integers(1, 9)) for name in names}
    spans = {name: (i, i + int(rng.integers(1, 6))) for i, name in enumerate(names)}
    steps = [[n for n in names if spans[n][0] <= step <= spans[n][1]] for step in range(66)]
    starts = getattr(exporter_alone(), strategy)(steps, counts, sum(counts.values()))
    for step in steps:
        cells = [b for name in step for b in range(starts[name], starts[name] + counts[name])]
        assert len(cells) == len(set(cells))


def carve(ranges, start, count):
    end = start + count - 1
    for i, (first, last) in enumerate(ranges):
        if first <= start and end <= last:
            ranges[i:i + 1] = [r for r in ((first, start - 1), (end + 1, last)) if r[0] <= r[1]]
            return


def reference_greedy(steps, counts, total):
    starts, waiting = {}, set()
    for step in steps:
        ranges = [(0, max([total] + [starts[n] + counts[n] for n in starts]))]
        for name in step:
            if name in starts:
                carve(ranges, starts[name], counts[name])
        unmapped = [n for n in step if n not in starts and n not in waiting]
        waiting.update(unmapped)
        while unmapped:
            kept = []
            for first, last in list(ranges):
                fitting = [n for n in unmapped if counts[n] <= last - first + 1]
                if not fitting:
                    kept.append((first, last))
                    continue
                chosen = max(fitting, key=lambda n: (counts[n], -unmapped.index(n)))
                starts[chosen] = first
                unmapped.remove(chosen)
                if first + counts[chosen] <= last:
                    kept.append((first + counts[chosen], last))
            ranges = kept
    return starts


def reference_largest_first(steps, counts, total):
    starts = {}
    for name in sorted(counts, key=lambda n: -counts[n]):
        end = max([total] + [starts[n] + counts[n] for n in starts])
        held, candidates = [], set()
        for step in steps:
            if name not in step:
                continue
            ranges = [(0, end)]
            for other in step:
                if other in starts:
                    carve(ranges, starts[other], counts[other])
            held.append(ranges)
            candidates.update(first for first, last in ranges if last - first + 1 > counts[name])
        fits = [p for p in sorted(candidates)
                if all(any(f <= p and p + counts[name] - 1 <= l for f, l in r) for r in held)]
        starts[name] = fits[0] if fits else max([0] + [starts[n] + counts[n] for n in starts])
    return starts


@pytest.mark.parametrize("seed", range(40))
def test_strategies_match_the_step_by_step_rules(seed):
    # Few distinct counts make ties and ranges exactly as large as a layer, whose
    # handling differs between the strategies.
    rng = np.random.default_rng(seed)
    layers = int(rng.integers(1, 40))
    names = ["l%d" % i for i in range(layers)]
    counts = {name: int(rng.choice([1, 2, 2, 3, 4, 4, 8, 13])) for name in names}
    spans = {}
    for i, name in enumerate(names):
        first = i if rng.random() < 0.85 else int(rng.integers(0, i + 1))
        spans[name] = (first, first + int(rng.integers(0, 4) if rng.random() < 0.7 else rng.integers(0, layers)))
    steps = []
    for step in range(max(last for _, last in spans.values()) + 1):
        live = [name for name in names if spans[name][0] <= step <= spans[name][1]]
        steps.append([live[i] for i in rng.permutation(len(live))])
    total = sum(counts.values()) - (int(rng.integers(0, 8)) if seed % 5 == 0 else 0)
    exporter = exporter_alone()
    assert exporter.greedy_step_map(steps, counts, total) == reference_greedy(steps, counts, total)
    assert exporter.largest_first_map(steps, counts, total) == reference_largest_first(steps, counts, total)
