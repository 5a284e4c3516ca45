import matplotlib

matplotlib.use("Agg")

import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402
import pytest  # noqa: E402

from test_memory_planner import chain, plan  # noqa: E402

PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"


@pytest.mark.parametrize("opt_map", [True, False])
def test_folder_gets_mem_map_png(tmp_path, capsys, opt_map):
    plan(chain(), opt_map=opt_map, save_map=str(tmp_path))
    image = tmp_path / "mem_map.png"
    assert image.read_bytes().startswith(PNG_SIGNATURE)
    assert capsys.readouterr().out.splitlines()[-2:] == ["Saving Map...", "Saved"]
    assert plt.imread(image).shape[2] in (3, 4)


def test_other_path_is_used_as_given(tmp_path):
    target = tmp_path / "plan.png"
    assert plan(chain(), save_map=str(target)) == 8
    assert target.read_bytes().startswith(PNG_SIGNATURE)


def test_same_plan_same_picture_and_no_side_effects(tmp_path):
    np.random.seed(11)
    expected_draw = np.random.random()
    np.random.seed(11)
    figures = plt.get_fignums()
    first, second = tmp_path / "one.png", tmp_path / "two.png"
    plan(chain(), save_map=str(first))
    plan(chain(), save_map=str(second))
    assert first.read_bytes() == second.read_bytes()
    assert plt.get_fignums() == figures
    assert np.random.random() == expected_draw


@pytest.mark.parametrize("length, drawn", [(768, True), (769, False)])
def test_layer_limit(tmp_path, capsys, length, drawn):
    graph = chain(length=length, shape=(1, 256))
    assert plan(graph, save_map=str(tmp_path)) == 2
    out = capsys.readouterr().out.splitlines()
    assert (tmp_path / "mem_map.png").exists() == drawn
    tail = ["Saving Map...", "Saved"] if drawn else ["Saving Map...", "Too many layers to generate the memory map image"]
    assert out[-2:] == tail
    assert graph.dz_nx_graph.nodes["n0"]["block"] == 97


def test_unwritable_path_fails_after_blocks_are_stored(tmp_path):
    graph = chain()
    with pytest.raises(OSError):
        plan(graph, save_map=str(tmp_path / "missing" / "plan.png"))
    assert graph.dz_nx_graph.nodes["a"]["block"] == 1
    assert plt.get_fignums() == []
