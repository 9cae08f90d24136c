"""The model of the type descriptions and what the generators take from it."""
import os
import shutil
import subprocess
import sys

import pytest

REPO = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
DDS_DIR = os.path.join(REPO, "dds_interface")
sys.path.insert(0, os.path.join(DDS_DIR, "codegen"))
sys.dont_write_bytecode = True

import generate  # noqa: E402
import type_model  # noqa: E402

EXTRA_MSG = "struct Extra_Point\n    float64 x\n\nstruct Extra\n    Extra_Point where\n"
EXTRA_SRV = ("enum ExtraKind\n    NONE 0\n\n"
             "struct ExtraReq\n    ExtraKind kind\n\nstruct ExtraResp\n    bool ok\n")


@pytest.fixture
def descriptions(tmp_path):
    """A copy of the descriptions that a test may extend."""
    for folder in type_model.SOURCE_DIRS:
        os.makedirs(tmp_path / folder)
        for name in os.listdir(os.path.join(DDS_DIR, folder)):
            if name.endswith(".types"):
                shutil.copy(os.path.join(DDS_DIR, folder, name), tmp_path / folder)
    return tmp_path


def test_the_model_names_the_types_of_the_endpoints():
    model = type_model.load(DDS_DIR)
    assert "Twist" in model.messages and "ArmPoseGoal" in model.messages
    # Held only inside another type: no topic carries them, no endpoint exists.
    assert "Vector3" not in model.messages and "ArmPoseGoal_Vector3" not in model.messages
    assert model.services == ["CameraStreamingEnable", "CommMsg", "CommRequest", "EnableService",
                              "RegisterApp", "TestService"]


def test_a_new_type_reaches_every_generated_list(descriptions):
    (descriptions / "msg" / "Extra.types").write_text(EXTRA_MSG)
    (descriptions / "srv" / "Extra.types").write_text(EXTRA_SRV)

    lists = generate.render(str(descriptions))[generate.TYPE_LISTS]
    assert "X(ExtraPubSubType)" in lists
    assert "X(Extra_PointPubSubType)" not in lists
    assert "X(ExtraReqPubSubType, ExtraRespPubSubType)" in lists

    out = descriptions / "sample_json.hpp"
    generator = os.path.join(REPO, "robot_bridge_sim", "codegen", "gen_sample_json.py")
    subprocess.run([sys.executable, generator, str(out), str(descriptions)], check=True)
    text = out.read_text()
    assert 'if (name == "Extra") return f(TypeTag<ExtraPubSubType>{}), true;' in text
    assert ('if (name == "Extra") return f(ServiceTag<ExtraReqPubSubType, ExtraRespPubSubType>{})'
            in text)
    assert "void from_json(const robot_bridge_sim::Json& j, ExtraKind& v)" in text


@pytest.mark.parametrize("folder, text, message", [
    ("srv", "struct OddReq\n    bool a\n", "a service declares OddResp"),
    ("msg", "struct Twist\n    bool a\n", "Twist already declared in"),
    ("msg", "struct Odd\n    Vector3 v\n", "unknown type 'Vector3'"),
    ("msg", "enum OddKind\n    ONE 1\nstruct Odd\n    OddKind k\n",
     "needs an enumerator of value 0"),
    ("msg", "enum OddKind\n    NONE 0\n", "declares no struct"),
    ("msg", "struct Odd\n    Vector3[] v\n", "unsupported sequence element"),
])
def test_a_bad_description_is_refused_with_its_place(descriptions, folder, text, message):
    (descriptions / folder / "Odd.types").write_text(text)
    with pytest.raises(type_model.DescriptionError, match="Odd.types") as error:
        type_model.load(str(descriptions))
    assert message in str(error.value)
