"""How one converted random graph compares with its reference runtime.

Outcomes: "right" (every output within a tolerance relative to its magnitude), "refused" (an
error tools/convert.py ends in one line; a bare key or index that names nothing is marked so),
"wrong" (numbers or shape differ, the file's layers contradict each other, or the campaign fed an
input in another shape than the file holds), "unchecked" (a layer the tests' evaluator cannot
run), "crash" (any other exception; the forked runner adds signals and timeouts).

Every ONNX graph is also converted with its nodes listed in other valid orders (each node still after
the nodes that make its inputs): one model must give one outcome, and a refusal one line (in_orders).
"""
import contextlib
import io
import random
import re
import sys
from pathlib import Path

import numpy as np

ROOT = Path(__file__).resolve().parents[1]
sys.path[:0] = [str(ROOT / "tools"), str(ROOT / "tests"), str(ROOT / "tests" / "e2e")]

import convert  # noqa: E402
from forked_runs import forked_runs  # noqa: E402
from kfm_eval import FedShapeError, evaluate  # noqa: E402
from node_lists import listed, valid_order  # noqa: E402
from onnx_node_suite import TO_NHWC, is_clear  # noqa: E402
from zorvane_kfm.model_writer import ZorvaneExporter  # noqa: E402


def reference(run, *arguments):
    """The reference runtime's output, or the outcome of a graph it does not run (the generator's fault)."""
    try:
        return run(*arguments)
    except Exception as error:  # noqa: BLE001 - any failure of the reference makes the graph invalid
        return {"outcome": "invalid", "detail": "%s: %s" % (type(error).__name__, str(error)[:200])}


def convert_model(path, printed=None, **reader_options):
    """The KFM bytes and the import graph of a model file, as the convert command makes them; what
    the conversion prints goes to `printed` (a text stream) or nowhere."""
    with contextlib.redirect_stdout(printed or io.StringIO()):
        graph, inputs, outputs = convert.import_model(str(path), **reader_options)
        exporter = ZorvaneExporter(convert.ExportGraph(graph, inputs, outputs), name="case")
        return exporter.run(), graph, outputs


def refusal(error):
    """The refusal's line, its names and numbers left out, so that alike refusals count as one kind."""
    line = convert.failure_line(error)[len("Cannot convert: "):]
    return re.sub(r"\d+", "N", re.sub(r"'[^']*'|\"[^\"]*\"", "'...'", line))[:160]


def converted_or_outcome(path, printed=None, **reader_options):
    """(kfm bytes, graph, outputs) or the outcome that ends the case."""
    try:
        return convert_model(path, printed, **reader_options)
    except convert.REFUSALS as error:
        named = "" if is_clear(error) else "naming nothing: "
        return {"outcome": "refused", "detail": named + refusal(error), "line": convert.failure_line(error)[:400]}


def model_input(graph):
    """The name of the import graph's one model input."""
    return next(name for name, record in graph.nodes(data=True) if record.get("op") == "external")


def evaluated(kfm_bytes, feeds):
    """The file's outputs, or the outcome that ends the case."""
    try:
        return evaluate(kfm_bytes, feeds)
    except FedShapeError as error:
        return {"outcome": "wrong", "detail": "the campaign's feed, not the file: %s" % error}
    except NotImplementedError as error:
        return {"outcome": "unchecked", "detail": str(error)[:200]}
    except (AssertionError, ValueError, IndexError) as error:
        return {"outcome": "wrong", "detail": "the file's layers contradict each other: %s" % str(error)[:300]}


def difference(actual, expected, layouts, steps=0.0):
    """None when `actual` matches `expected` in one of the layouts the converter may hand it over in
    (functions of the expected array), else what differs. `steps` widens the tolerance by that much
    of an absolute amount (one step of a quantized grid)."""
    actual = np.asarray(actual, np.float64)
    seen = []
    for layout in layouts:
        wanted = np.asarray(layout(np.asarray(expected)), np.float64)
        if actual.shape != wanted.shape:
            seen.append("shape %s, expected %s" % (list(actual.shape), list(wanted.shape)))
            continue
        finite = np.abs(wanted[np.isfinite(wanted)])  # an infinite value must match exactly
        tolerance = 1e-5 + 1e-4 * (finite.max() if finite.size else 0) + steps
        if np.allclose(actual, wanted, rtol=1e-4, atol=tolerance, equal_nan=True):
            return None
        off = np.nanmax(np.abs(actual - wanted)) if wanted.size else 0
        seen.append("off by up to %.3g on outputs of up to %.3g" % (off, np.nanmax(np.abs(wanted))))
    return seen[0] if len(set(seen)) == 1 else " / ".join(seen)


def as_is(value):
    return value


def channels_last(value):
    return np.transpose(value, TO_NHWC) if np.ndim(value) == 4 else value


# Draws of another valid order before a graph counts as having only its own.
ORDER_DRAWS = 20


def other_orders(model, seed, count):
    """The model listed in up to `count` valid orders other than its own, each distinct, drawn from `seed`."""
    nodes = list(model.graph.node)
    pick = random.Random("valid orders %s" % seed)
    seen, models = {tuple(id(node) for node in nodes)}, []
    for _ in range(count * ORDER_DRAWS):
        order = valid_order(nodes, pick)
        if tuple(id(node) for node in order) not in seen:
            seen.add(tuple(id(node) for node in order))
            models.append(listed(model, order))
        if len(models) == count:
            break
    return models


def ordered(model, task):
    """The model as the task lists it: as drawn, or (task "order" k, a number from 1) in the k-th of
    other_orders drawn from the task's seed; None where the edges allow fewer others."""
    if task.get("order", "listed") == "listed":
        return model
    others = other_orders(model, task["seed"], task["order"])
    return others[-1] if len(others) == task["order"] else None


ONE_ORDER = {"outcome": "one order", "detail": "the edges allow no other valid order"}


def order_folder(task, order):
    """The folder a task writes its files into in one order: the two orders of a graph may run at once."""
    folder = Path(task["folder"]) / order
    folder.mkdir(exist_ok=True)
    return str(folder)


def seen_alike(result, task):
    """What must be the same in every order: the outcome, and the line of a refusal (its folder left out)."""
    line = result.get("detail", "").replace(task["folder"], "") if result["outcome"] == "refused" else ""
    return result["outcome"], line


def in_orders(function, tasks, orders=1, jobs=2, timeout=60):
    """(task, result) of `function` for each task as listed, the result holding under "other_order" the
    result of the same graph in `orders` other valid orders: the first that differs, else the first
    (`function` lists its model through ordered)."""
    names = ["listed"] + list(range(1, orders + 1))
    every = [dict(task, order=order, folder=order_folder(task, str(order))) for task in tasks for order in names]
    found = {(task["seed"], task["order"]): (task, result)
             for task, result in forked_runs(function, every, jobs=jobs, timeout=timeout)}
    for task in tasks:
        listed_task, first = found[(task["seed"], "listed")]
        others = [found[(task["seed"], order)] for order in names[1:]]
        drawn = [(other_task, other) for other_task, other in others if other["outcome"] != "one order"]
        alike = seen_alike(first, listed_task)
        differing = [other for other_task, other in drawn if seen_alike(other, other_task) != alike]
        shown = differing or [other for _, other in drawn] or [others[0][1]]
        yield task, dict(first, other_order=shown[0], orders_alike=not differing)


def orders_differ(result):
    """Whether a result of in_orders has another outcome, or another line, in another valid order."""
    return not result.get("orders_alike", True)


def order_line(seed, result):
    """How the two orders of a graph differ, in one line."""
    other = result["other_order"]
    return "    orders differ %s: listed %s (%s); other order %s (%s)" % (
        seed, result["outcome"], result.get("detail", "")[:160], other["outcome"], other.get("detail", "")[:160])
