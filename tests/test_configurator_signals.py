"""Signals and stops while the demo holds a real pseudo-terminal: every one
that would end the process, or stop it, gives the terminal back first."""

import ctypes
import os
import signal
import sys
import termios
import time

import pytest

from pty_session import (
    ALT_OFF, ALT_ON, CANCEL_LINES, CLEAR, CURSOR_OFF, CURSOR_ON, Session, pid_of_runner,
    process_state, runner_session, send, to_the_file_name_prompt, wait_until_stopped)

# How long a signal may take to end the process or to have it drawn again.
PROMPTLY = 15

DEFAULT = "signal.signal(signal.%s, signal.SIG_DFL)"


def terminating_cases():
    """(signal, preamble): each ends the process by default. SIGPIPE and
    SIGXFSZ the interpreter ignores from its start, so the program sets them
    back to the default first, as command-line tools do."""
    names = ["SIGQUIT", "SIGUSR1", "SIGUSR2", "SIGALRM", "SIGVTALRM", "SIGPROF", "SIGXCPU",
             "SIGIO", "SIGPWR", "SIGSTKFLT"]
    cases = [pytest.param(getattr(signal, n), "", id=n) for n in names if hasattr(signal, n)]
    cases += [pytest.param(getattr(signal, n), DEFAULT % n, id=n + "-set-to-default")
              for n in ("SIGPIPE", "SIGXFSZ")]
    cases += [pytest.param(signal.SIGRTMIN, "", id="SIGRTMIN"),
              pytest.param(signal.SIGRTMAX, "", id="SIGRTMAX")]
    return cases


def ended_by(session, folder, signum):
    assert session.finish(timeout=PROMPTLY) is None
    assert session.signalstatus == signum
    session.assert_terminal_restored()
    assert CANCEL_LINES[0] not in session.output
    assert "Traceback" not in session.output
    assert (folder / "stderr.txt").read_text() == ""
    left = {"pid.txt", "runner.py", "stderr.txt"} | {"noted.txt"} & {p.name for p in folder.iterdir()}
    assert sorted(p.name for p in folder.iterdir()) == sorted(left)


@pytest.mark.parametrize("signum, preamble", terminating_cases())
def test_a_terminating_signal_gives_the_terminal_back_then_ends_by_it(tmp_path, signum, preamble):
    session = runner_session(tmp_path, preamble)
    try:
        session.wait_for(".encoder.0.attn")
        session.child.kill(signum)
        ended_by(session, tmp_path, signum)
    finally:
        if session.child.isalive():
            session.child.terminate(force=True)


NOTE = """
def noted(signum, frame):
    with open("noted.txt", "a") as f:
        f.write("%d\\n" % signum)
"""

# A library may set a disposition below the interpreter, which then still
# reports the default.
IGNORED_BELOW = """
import ctypes
libc = ctypes.CDLL(None)
libc.signal.argtypes = [ctypes.c_int, ctypes.c_void_p]
libc.signal(signal.%s, ctypes.c_void_p(1))  # SIG_IGN
"""


@pytest.mark.parametrize("first, preamble, then", [
    (signal.SIGUSR1, "signal.signal(signal.SIGUSR1, signal.SIG_IGN)", signal.SIGUSR2),
    (signal.SIGUSR1, NOTE + "signal.signal(signal.SIGUSR1, noted)", signal.SIGQUIT),
    (signal.SIGTSTP, NOTE + "signal.signal(signal.SIGTSTP, noted)", signal.SIGALRM),
    (signal.SIGCONT, NOTE + "signal.signal(signal.SIGCONT, noted)", signal.SIGUSR1),
    (signal.SIGPROF, IGNORED_BELOW % "SIGPROF", signal.SIGVTALRM),
], ids=["usr1-ignored", "usr1-own-handler", "tstp-own-handler", "cont-own-handler",
        "prof-ignored-in-c"])
def test_a_disposition_the_program_set_stays_in_charge(tmp_path, first, preamble, then):
    session = runner_session(tmp_path, preamble)
    try:
        session.wait_for(".encoder.0.attn")
        session.child.kill(first)
        session.press("j")
        assert ".encoder  [ModuleList]" in session.highlighted()
        if "noted" in preamble:
            assert (tmp_path / "noted.txt").read_text() == "%d\n" % first
        # Signals the program left at their default are still taken care of.
        session.child.kill(then)
        ended_by(session, tmp_path, then)
    finally:
        if session.child.isalive():
            session.child.terminate(force=True)


def the_terminal_is_given_back(session):
    assert session.output.rfind(ALT_OFF) > session.output.rindex(ALT_ON)
    assert session.output.rfind(CURSOR_ON) > session.output.rindex(CURSOR_OFF)
    assert (1049 << 5) not in session.screen.mode
    assert not session.screen.cursor.hidden


def the_terminal_is_taken_again(session):
    assert session.output.rindex(ALT_ON) > session.output.rfind(ALT_OFF)
    assert (1049 << 5) in session.screen.mode
    assert session.screen.cursor.hidden
    assert session.waiting_for_key()


def wait_for_the_prompt_again(session, shown_before):
    deadline = time.monotonic() + PROMPTLY
    while session.output.count("Config filename/path: ") == shown_before:
        if time.monotonic() > deadline:
            pytest.fail("the prompt was not shown again:\n" + session.text())
        session.settle(0.05)


@pytest.mark.parametrize("where", ["waiting-for-a-key", "in-an-editor", "file-name-prompt"])
def test_a_stop_gives_the_terminal_back_and_a_continue_takes_it_again(tmp_path, where):
    session = runner_session(tmp_path, as_job=True, stderr_to_file=False)
    try:
        pid = pid_of_runner(tmp_path)
        if where == "file-name-prompt":
            to_the_file_name_prompt(session)
            time.sleep(0.3)  # into the wait for the line
        else:
            session.wait_for(".encoder.0.attn")
        if where == "in-an-editor":
            session.type_keys("\t", "\r")
            session.down_until(r"\bmax_dendrites =")
            session.press("\r")
            assert "Edit max_dendrites" in session.text()
        mode_in_force = termios.tcgetattr(session.child.child_fd)
        prompts = session.output.count("Config filename/path: ")

        os.kill(pid, signal.SIGTSTP)
        wait_until_stopped(session, pid)
        session.settle()
        the_terminal_is_given_back(session)
        assert termios.tcgetattr(session.child.child_fd) == session.mode_before

        frames = session.frames_drawn()
        os.kill(pid, signal.SIGCONT)
        if where == "file-name-prompt":
            wait_for_the_prompt_again(session, prompts)
            assert session.text().rstrip().endswith("Config filename/path:")
            assert termios.tcgetattr(session.child.child_fd) == mode_in_force
            session.send("mine.json\r")
            assert session.finish() == 0
            assert (tmp_path / "status.txt").read_text() == "0"
            assert (tmp_path / "mine.json").is_file()
            return
        session.await_frame(frames, timeout=PROMPTLY)
        the_terminal_is_taken_again(session)
        next_row = ".encoder  [ModuleList]"
        if where == "in-an-editor":
            assert "Edit max_dendrites" in session.text()
            session.press("\x1b")
            next_row = "zyl_forward_function ="
        # One key acts at once, without Enter.
        session.press("j")
        assert next_row in session.highlighted()
        session.send("q")
        session.wait_for("Quit without configuring?")
        session.send("y")
        assert session.finish() == 0
        assert (tmp_path / "status.txt").read_text() == "0"
        session.assert_terminal_restored()
        assert session.normal_screen_output().splitlines() == CANCEL_LINES
    finally:
        if session.child.isalive():
            session.child.terminate(force=True)


@pytest.fixture
def shell(tmp_path):
    """An interactive bash with job control (no start-up files, no line
    editing) in the pseudo-terminal, at its prompt in tmp_path."""
    s = Session(tmp_path, ["--norc", "--noprofile", "--noediting", "-i"], program="/bin/bash",
                extra_env={"PS1": "jobs$ "})
    s.wait_for_text("jobs$")
    yield s
    if s.child.isalive():
        s.child.terminate(force=True)


@pytest.mark.parametrize("stop", [signal.SIGTSTP, signal.SIGSTOP], ids=["tstp", "stop"])
def test_a_job_stopped_from_outside_comes_back_whole_with_fg(shell, tmp_path, stop):
    (tmp_path / "runner.py").write_text(
        "import os, sys\nopen('pid.txt', 'w').write(str(os.getpid()))\n"
        "from zylora.__main__ import main\nsys.exit(main())\n")
    shell.send("%s runner.py\r" % sys.executable)
    shell.wait_for(".encoder.0.attn")
    pid = pid_of_runner(tmp_path)

    os.kill(pid, stop)
    shell.wait_for_text("Stopped")
    shell.wait_for_text("jobs$")
    shell.settle()
    if stop == signal.SIGTSTP:
        # The shell's prompt is on the normal screen, with the cursor shown.
        the_terminal_is_given_back(shell)
        assert shell.output.rindex("Stopped") > shell.output.rindex(ALT_OFF)

    frames = shell.frames_drawn()
    shell.send("fg\r")
    shell.await_frame(frames, timeout=PROMPTLY)
    the_terminal_is_taken_again(shell)
    assert shell.output.rindex(CLEAR) > shell.output.rindex("fg")
    assert ".embed  [Embedding]" in shell.highlighted()
    shell.press("j")
    assert ".encoder  [ModuleList]" in shell.highlighted()
    shell.send("q")
    shell.wait_for("Quit without configuring?")
    shell.send("y")
    shell.wait_for_text(CANCEL_LINES[0])


def tgkill(pid, tid, signum):
    libc = ctypes.CDLL(None, use_errno=True)
    if not hasattr(libc, "tgkill"):
        pytest.skip("no tgkill in this C library")
    if libc.tgkill(pid, tid, signum) != 0:
        raise OSError(ctypes.get_errno(), os.strerror(ctypes.get_errno()))


# A thread of the program's own, waiting: a signal the system hands to it
# instead of the main thread must still end the wait for the line.
WITH_A_THREAD = """
import threading
def wait(ready):
    with open("thread.txt", "w") as f:
        f.write(str(threading.get_native_id()))
    ready.wait()
threading.Thread(target=wait, args=(threading.Event(),), daemon=True).start()
"""


@pytest.mark.parametrize("how", ["together-1", "together-2", "together-3", "together-4", "on-another-thread"])
def test_interrupt_and_termination_at_the_file_name_prompt_end_it_at_once_by_the_termination(
        tmp_path, how):
    session = runner_session(tmp_path, WITH_A_THREAD, stderr_to_file=False)
    try:
        to_the_file_name_prompt(session)
        time.sleep(0.3)  # into the wait for the line
        if how == "on-another-thread":
            tid = int((tmp_path / "thread.txt").read_text())
            for signum in (signal.SIGINT, signal.SIGTERM):
                tgkill(session.child.pid, tid, signum)
        else:
            send(session.child, (signal.SIGINT, signal.SIGTERM), 0)
        assert session.finish(timeout=PROMPTLY) is None
        assert session.signalstatus == signal.SIGTERM
        session.assert_terminal_restored()
        assert "Traceback" not in session.output
        assert CANCEL_LINES[0] not in session.output
    finally:
        if session.child.isalive():
            session.child.terminate(force=True)
