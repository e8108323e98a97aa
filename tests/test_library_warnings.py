"""A warning that a library prints on import is not ours: the tests that
compare standard error set it aside, and it leaves the configurator alone."""

import pytest

from library_warnings import own_stderr
from pty_session import ALT_ON, CANCEL_LINES, Session

TORCH = ("/env/lib/python3.11/site-packages/torch/_subclasses/functional_tensor.py:368: UserWarning: "
         "Failed to initialize NumPy: No module named 'numpy' (Triggered internally at "
         "/__w/pytorch/pytorch/torch/csrc/utils/tensor_numpy.cpp:84.)\n"
         '  cpu = _conversion_method_template(device=torch.device("cpu"))\n')
OURS = "Configuration cancelled.\n"


@pytest.mark.parametrize("text, kept", [
    (TORCH + OURS, OURS),
    (TORCH, ""),
    (TORCH + "/usr/lib/python3/dist-packages/other/__init__.py:3: DeprecationWarning: old\n" + OURS, OURS),
    (OURS, OURS),
    ("", ""),
], ids=["before-ours", "alone", "two-then-ours", "ours-alone", "nothing"])
def test_library_warnings_before_our_text_are_set_aside(text, kept):
    assert own_stderr(text) == kept


@pytest.mark.parametrize("text", [
    "/env/lib/python3.11/site-packages/zylora/zylsetup.py:10: UserWarning: ours\n  warn()\n" + OURS,
    "/home/user/train.py:5: UserWarning: the user's\n  warn()\n" + OURS,
    OURS + TORCH,
    "/env/lib/python3.11/site-packages/torch/x.py:1: Failed to initialize NumPy\n" + OURS,
], ids=["our-package-installed", "outside-any-package", "after-ours", "not-a-warning"])
def test_what_is_not_a_library_warning_on_import_is_kept(text):
    assert own_stderr(text) == text


NOISY_LIBRARY = 'import warnings\nwarnings.warn("Failed to initialize NumPy: No module named \'numpy\'")\n'
RUNNER = """
import os, sys
sys.path.insert(0, os.path.abspath("site-packages"))
import noisy
from zylora.__main__ import main
sys.exit(main())
"""


def test_a_library_warning_before_the_first_frame_leaves_the_session_alone(tmp_path):
    library = tmp_path / "site-packages" / "noisy"
    library.mkdir(parents=True)
    (library / "__init__.py").write_text(NOISY_LIBRARY)
    (tmp_path / "runner.py").write_text(RUNNER)
    with Session(tmp_path, ["runner.py"]) as session:
        session.wait_for(".encoder.0.attn")
        assert session.text().split("\n")[0].startswith("[ Targets │ Run settings ]")
        session.send("q")
        session.wait_for("Quit without configuring?")
        session.send("y")
        assert session.finish() == 0
    session.assert_terminal_restored()
    assert session.normal_screen_output().splitlines() == CANCEL_LINES
    before_the_screen = session.output[:session.output.index(ALT_ON)].replace("\r\n", "\n")
    assert "UserWarning: Failed to initialize NumPy" in before_the_screen
    assert own_stderr(before_the_screen) == ""
