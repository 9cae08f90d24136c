"""The exception types of the module and the translation of C++ exceptions.

The C++ classes are thrown through the test-only module tovi_test_hooks; the
translators that turn them into Python errors are those that importing tovi
registered.
"""
import os
import sys

import pytest

import tovi

sys.path.insert(0, os.path.join(
    os.environ.get("TOVI_BUILD_DIR", os.path.join(os.path.dirname(__file__), "..", "..", "build")),
    "python-test-tools"))
import tovi_test_hooks as hooks  # noqa: E402

# Every type and the base of its Python type.
TREE = {
    "ToviException": "Exception",
    "ToviAbortException": "ToviException",
    "ToviApplicationException": "ToviException",
    "ToviInvalidAppNameException": "ToviApplicationException",
    "ToviCommServerModeException": "ToviApplicationException",
    "ToviValueException": "ToviException",
    "ToviInvalidNumericRange": "ToviValueException",
    "ToviInvalidRGBRange": "ToviValueException",
    "ToviInvalidHSVRange": "ToviValueException",
    "ToviControllerException": "ToviException",
    "ToviListenerException": "ToviControllerException",
    "ToviListenerAlreadyCreated": "ToviListenerException",
    "ToviListenerUnknown": "ToviListenerException",
    "ToviInvalidCallback": "ToviListenerException",
    "ToviArmsException": "ToviControllerException",
    "ToviArmsJointsPosition": "ToviArmsException",
    "ToviArmsInvalidPose": "ToviArmsException",
    "ToviArmsNoJointData": "ToviArmsException",
    "ToviArmsNotValidArmName": "ToviArmsException",
    "ToviArmsNotValidJointName": "ToviArmsException",
    "ToviArmsNotMoving": "ToviArmsException",
    "ToviArmsOutOfRange": "ToviArmsException",
    "ToviCamerasException": "ToviControllerException",
    "ToviInvalidCameraName": "ToviCamerasException",
    "ToviCameraNotEnabled": "ToviCamerasException",
    "ToviLidarException": "ToviControllerException",
    "ToviMotionException": "ToviControllerException",
    "ToviSensorsException": "ToviControllerException",
    "ToviSensorsUnknownPath": "ToviSensorsException",
    "ToviSensorsIncompatiblePath": "ToviSensorsException",
    "ToviSensorsInvalidPath": "ToviSensorsException",
    "ToviSensorsInvalidColorName": "ToviSensorsException",
    "ToviCommunicationException": "ToviException",
    "ToviNotInCommServerMode": "ToviCommunicationException",
    "ToviInCommServerMode": "ToviCommunicationException",
    "ToviCommNotRegisteredApp": "ToviCommunicationException",
    "ToviCommCommandAlreadyRegistered": "ToviCommunicationException",
    "ToviCommNotRegisteredCommand": "ToviCommunicationException",
    "ToviNavigationException": "ToviException",
    "ToviNavigationInProgress": "ToviNavigationException",
    "ToviNavigationNotInProgress": "ToviNavigationException",
    "ToviInteractionsException": "ToviException",
    "ToviInteractionsUnknownGroup": "ToviInteractionsException",
    "ToviInteractionsNotValidID": "ToviInteractionsException",
}


def ancestors(name):
    """The type's own name and every family above it, up to ToviException."""
    chain = []
    while name != "Exception":
        chain.append(name)
        name = TREE[name]
    return chain


def test_module_holds_exactly_these_exception_types():
    found = {n for n, v in vars(tovi).items()
             if isinstance(v, type) and issubclass(v, BaseException)}
    assert found == set(TREE)


@pytest.mark.parametrize("name", TREE)
def test_type_name_module_and_base(name):
    cls = getattr(tovi, name)
    assert cls.__name__ == name
    assert cls.__module__ == "tovi"
    base = Exception if TREE[name] == "Exception" else getattr(tovi, TREE[name])
    assert cls.__bases__ == (base,)


@pytest.mark.parametrize("name", TREE)
def test_thrown_class_reaches_python_as_its_type(name):
    message = "Controller '%s' not recognized." % name
    with pytest.raises(Exception) as info:
        hooks.throw_tovi(name, message)
    assert type(info.value) is getattr(tovi, name)
    assert str(info.value) == message
    assert info.value.args == (message,)
    # Caught by its own families and nothing else.
    families = {n for n in TREE if isinstance(info.value, getattr(tovi, n))}
    assert families == set(ancestors(name))


def test_except_by_family():
    caught = []
    for family in ("ToviListenerException", "ToviControllerException", "ToviException"):
        try:
            hooks.throw_tovi("ToviListenerUnknown", "Listener 'x' unknown")
        except getattr(tovi, family) as e:
            caught.append(str(e))
    assert caught == ["Listener 'x' unknown"] * 3

    # Siblings stay apart, also where the navigation controller raises an arms error.
    with pytest.raises(tovi.ToviArmsNoJointData):
        try:
            hooks.throw_tovi("ToviArmsNoJointData", "no data")
        except (tovi.ToviNavigationException, tovi.ToviCommunicationException):
            pytest.fail("caught by an unrelated family")


@pytest.mark.parametrize("message", ["", "ünïcødé \u2713", "two\nlines", "x" * 100_000])
def test_message_is_kept_whole(message):
    with pytest.raises(tovi.ToviException) as info:
        hooks.throw_tovi("ToviException", message)
    assert type(info.value) is tovi.ToviException
    assert str(info.value) == message


@pytest.mark.parametrize("kind, text", [
    ("runtime_error", "json parse error at byte 3"),
    ("logic_error", "type must be number, but is string"),
    ("plain", "plain std::exception"),
])
def test_standard_exception_becomes_runtime_error(kind, text):
    with pytest.raises(RuntimeError) as info:
        hooks.throw_std(kind, text)
    assert type(info.value) is RuntimeError
    assert str(info.value) == text
    assert not isinstance(info.value, tovi.ToviException)
