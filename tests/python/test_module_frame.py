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
