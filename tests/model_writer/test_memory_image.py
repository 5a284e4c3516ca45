import io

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


def test_file_object_is_drawn_into_as_png(capsys):
    drawn = io.BytesIO()
    assert plan(chain(), save_map=drawn) == 8
    assert drawn.getvalue().startswith(PNG_SIGNATURE)
    assert capsys.readouterr().out.splitlines()[-2:] == ["Saving Map...", "Saved"]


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


@pytest.fixture
def shown(monkeypatch):
    shown = {}
    original = matplotlib.axes.Axes.imshow

    def record(self, image, **options):
        shown.update(image=np.array(image), **options)
        return original(self, image, **options)

    monkeypatch.setattr(matplotlib.axes.Axes, "imshow", record)
    return shown


def test_raster_shows_each_live_layer_as_a_bar(tmp_path, shown):
    plan(chain(), save_map=str(tmp_path))
    image = shown["image"]
    assert image.shape == (8, 3, 3)  # blocks, steps, colour
    assert shown["aspect"] == "auto" and list(shown["extent"]) == [0, 3, 8, 0]
    a, b, c = image[0, 0], image[4, 1], image[0, 2]
    assert len({tuple(a), tuple(b), tuple(c)}) == 3
    assert all(20 <= value <= 254 for colour in (a, b, c) for value in colour)
    expected = {0: {range(0, 4): a}, 1: {range(0, 4): a, range(4, 8): b}, 2: {range(0, 4): c, range(4, 8): b}}
    for step, bars in expected.items():
        painted = np.zeros(8, bool)
        for rows, colour in bars.items():
            assert (image[rows.start:rows.stop, step] == colour).all()
            painted[rows.start:rows.stop] = True
        assert not image[~painted, step].any()


def test_tall_plan_draws_several_blocks_to_a_row(tmp_path, shown):
    # 16 Mi float32 entries are 65536 blocks a layer: 131072 blocks in all,
    # drawn 32 to a row.
    assert plan(chain(shape=(1, 1 << 24)), save_map=str(tmp_path)) == 131072
    image = shown["image"]
    assert image.shape == (4096, 3, 3)
    assert list(shown["extent"]) == [0, 3, 131072, 0]
    a, b, c = image[0, 0], image[2048, 1], image[0, 2]
    assert not image[2048:, 0].any() and (image[:2048, 0] == a).all()
    assert (image[:2048, 1] == a).all() and (image[2048:, 1] == b).all()
    assert (image[:2048, 2] == c).all() and (image[2048:, 2] == b).all()
