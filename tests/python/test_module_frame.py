"""The module's own attributes: version and the logging functions' signatures."""
import pytest

import tovi

DOC = "returnsame's docstring"


def test_version():
    assert tovi.__version__ == "0.7.0rc1"
    assert isinstance(tovi.__version__, str)


def test_docstrings():
    assert DOC in tovi._log.__doc__
    assert DOC not in (tovi._init_logger.__doc__ or "")


@pytest.mark.parametrize("args, kwargs, error", [
    ((-1, "App", "m"), {}, OverflowError),          # severity is unsigned 32-bit
    ((1 << 32, "App", "m"), {}, OverflowError),
    (("2", "App", "m"), {}, TypeError),
    ((2, "App"), {}, TypeError),                    # msg has no default
    ((2, "App", "m"), {"plain": True}, TypeError),  # the keyword is plain_cout
    ((2, "App", "m", True, 1), {}, TypeError),
])
def test_log_refuses_bad_arguments(args, kwargs, error):
    with pytest.raises(error):
        tovi._log(*args, **kwargs)


def test_init_logger_takes_nothing():
    with pytest.raises(TypeError):
        tovi._init_logger(1)


CONTROLLER_CLASSES = ["MotionController", "LidarController", "SensorsController",
                      "CamerasController", "CommunicationController", "NavigationController",
                      "ArmsController", "InteractionsController"]


def test_names_come_in_the_order_of_the_binding_table():
    names = [n for n in vars(tovi) if not n.startswith("__") or n == "__version__"]
    exceptions = [n for n in names if isinstance(getattr(tovi, n), type)
                  and issubclass(getattr(tovi, n), BaseException)]
    assert len(exceptions) == 44 and exceptions[0] == "ToviException"
    controllers = [n for n in names if n.endswith("Controller")]
    # The controller classes in their order, and nothing of the test programs' fixtures.
    assert controllers == CONTROLLER_CLASSES
    assert names == (["__version__", "_init_logger", "_log"] + exceptions +
                     ["ToviApp", "_register_app", "_register_comm_server_mode",
                      "_deregister_comm_server_mode"] + controllers)
