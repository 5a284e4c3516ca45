"""The TFLite road of the random-graph campaign: a graph of bench/random_tflite_graphs.py against
LiteRT, and the cut of a wrong one down to its first wrong tensor."""
import re
from pathlib import Path

import graph_outcomes as outcomes
import random_tflite_graphs
from graph_outcomes import reference


def tflite_case(task):
    seed, folder = task["seed"], Path(task["folder"])
    built = random_tflite_graphs.graph(seed)
    result = tflite_check(built, folder / ("%s.tflite" % seed))
    if result["outcome"] in ("wrong", "crash"):
        result["reduced"] = tflite_reduced(seed, folder).lines
        off = re.match(r"off by up to (\d+) on", result["detail"])
        if built.lines[0] == "int8" and off and int(off.group(1)) <= INT8_DRIFT:
            result["known"] = "int8 drift: a few steps beyond the slack (one operator alone is within one step)"
    return result


# Steps of an int8 output's grid past which a difference is no longer counted as drift.
INT8_DRIFT = 8


def tflite_reduced(seed, folder):
    """The graph cut at the first tensor whose value is already wrong (or crashes), or the graph itself."""
    for cut in random_tflite_graphs.cuts(seed):
        built = random_tflite_graphs.graph(seed, cut)
        try:
            result = tflite_check(built, folder / ("%s_cut.tflite" % seed))
        except Exception:  # noqa: BLE001 - a crash of the cut graph is what is looked for
            return built
        if result["outcome"] in ("wrong", "crash"):
            return built
    return random_tflite_graphs.graph(seed)


def tflite_check(built, path):
    """The outcome of one TFLite model written at `path`, against LiteRT."""
    path.write_bytes(built.model)
    expected = reference(random_tflite_graphs.litert_output, built.model, built.x)
    if isinstance(expected, dict):
        return expected
    made = outcomes.converted_or_outcome(path)
    path.unlink()
    if isinstance(made, dict):
        return made
    kfm, graph, outputs = made
    actual = outcomes.evaluated(kfm, {outcomes.model_input(graph): built.x})
    if "outcome" in actual:
        return actual
    result = next(iter(actual.values()))
    wrong = outcomes.difference(result, expected, [outcomes.as_is], built.slack)
    return {"outcome": "wrong", "detail": wrong} if wrong else {"outcome": "right"}
