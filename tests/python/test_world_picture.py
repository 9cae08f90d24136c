"""The simulator's top-down picture of its world and of the base's path."""
import cv2
import numpy
import pytest

from app_support import enable_controller, registered

WORLD = {"clock": {"factor": 0},
         "world": {"bounds": [-5, -5, 5, 5], "walls": [[3, -1, 3, 1]],
                   "obstacles": [[-2, 2, 0.5]]}}
PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"
PATH_BGR = (200, 90, 20)
BASE_BGR = (40, 160, 40)


def picture(sim, path, width=200, height=150):
    result = sim.command("world_png %d %d %s" % (width, height, path))
    assert result["file"] == str(path)
    with open(path, "rb") as f:
        data = f.read()
    assert data.startswith(PNG_SIGNATURE) and len(data) == result["bytes"]
    image = cv2.imdecode(numpy.frombuffer(data, numpy.uint8), cv2.IMREAD_COLOR)
    assert image.shape == (height, width, 3)
    return image, result


def where(image, bgr):
    """The pixels of exactly this colour, as (rows, columns)."""
    return numpy.nonzero(numpy.all(image == numpy.array(bgr, numpy.uint8), axis=2))


@pytest.mark.parametrize("robot_bridge_config", [WORLD])
def test_a_moved_base_leaves_its_path(robot_bridge, domain_id, tmp_path):
    before, result = picture(robot_bridge, tmp_path / "before.png")
    assert result["path_poses"] == 1
    assert len(where(before, PATH_BGR)[0]) == 0
    assert len(where(before, (40, 40, 220))[0]) > 0  # the obstacle
    assert len(where(before, (40, 110, 170))[0]) > 0  # the wall
    start_rows, start_cols = where(before, BASE_BGR)

    with registered("picture_app", domain_id) as app:
        nav = enable_controller(app, "navigation")
        nav.navigate_to_coordinate(2.0, 0.0)
        robot_bridge.wait_for("nav_goal")
        robot_bridge.clock("step", 5000)
        assert robot_bridge.status()["robot"]["pose"]["x"] == pytest.approx(2.0)
        del nav

    # Any name is written as it is, whatever its extension says.
    after, result = picture(robot_bridge, tmp_path / "after picture.img")
    assert result["path_poses"] == 81  # the start and each 2.5 cm navigation step
    rows, cols = where(after, PATH_BGR)
    assert len(cols) > 0
    # Two metres east of the start (of the ten the picture spans, margins
    # aside), on the same row: the path lies between.
    end_rows, end_cols = where(after, BASE_BGR)
    shift = end_cols.mean() - start_cols.mean()
    assert 0.1 * after.shape[1] < shift <= 0.2 * after.shape[1]
    assert end_rows.mean() == pytest.approx(start_rows.mean(), abs=1)
    assert cols.min() >= start_cols.min() and cols.max() <= end_cols.max()
    assert numpy.abs(rows - start_rows.mean()).max() <= 2


@pytest.mark.parametrize("size", [(640, 480), (16, 4096)])
def test_the_picture_has_the_size_asked_for(robot_bridge, tmp_path, size):
    picture(robot_bridge, tmp_path / "world.png", *size)


@pytest.mark.parametrize("line, text", [
    ("world_png 15 100 x.png", "WIDTH"),
    ("world_png 100 4097 x.png", "HEIGHT"),
    ("world_png 100 100", "FILE missing"),
    ("world_png 100 100 /nonexistent/dir/x.png", "cannot write '/nonexistent/dir/x.png'"),
])
def test_world_png_refusals(robot_bridge, line, text):
    seq = robot_bridge.send(line)
    with pytest.raises(AssertionError, match=text):
        robot_bridge.answer(seq)
