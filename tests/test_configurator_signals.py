"""Signals and stops while the demo holds a real pseudo-terminal: every one
that would end the process, or stop it, gives the terminal back first."""

import os
import signal
import sys
import termios
import time

import pytest

from library_warnings import own_stderr
from pty_session import (
    ALT_OFF, ALT_ON, CANCEL_LINES, CURSOR_OFF, CURSOR_ON, Session, to_the_file_name_prompt)

PROMPTLY = 15  # seconds a signal may take to end the process
# Standard error in a file, so that what it says is seen once the terminal is gone.
TO_FILE = 'os.dup2(os.open("stderr.txt", os.O_WRONLY | os.O_CREAT, 0o600), 2)\n'
NOTED = 'lambda n, frame: open("noted.txt", "a").write("%d\\n" % n)'


def demo(folder, preamble):
    """The demo with SIGINT at its default, run as a program of the user's after `preamble`."""
    main = "import os, signal, sys\n%s\nfrom zylora.__main__ import main\nsys.exit(main())"
    return Session(folder, ["-c", main % preamble], sigint="default")


# The last two send first a signal the program set a disposition for, which stays in charge.
@pytest.mark.parametrize("first, preamble, then", [
    *[(None, "", signum) for signum in (signal.SIGQUIT, signal.SIGUSR1, signal.SIGALRM, signal.SIGRTMIN)],
    (signal.SIGUSR1, "signal.signal(signal.SIGUSR1, signal.SIG_IGN)", signal.SIGUSR2),
    (signal.SIGTSTP, "signal.signal(signal.SIGTSTP, %s)" % NOTED, signal.SIGALRM),
], ids=["SIGQUIT", "SIGUSR1", "SIGALRM", "SIGRTMIN", "usr1-ignored", "tstp-own-handler"])
def test_a_terminating_signal_gives_the_terminal_back_then_ends_by_it(tmp_path, first, preamble, then):
    with demo(tmp_path, TO_FILE + preamble) as session:
        session.wait_for(".encoder.0.attn")
        if first:
            session.child.kill(first)
            session.press("j")
            assert ".encoder  [ModuleList]" in session.highlighted()
            assert "noted" not in preamble or (tmp_path / "noted.txt").read_text() == "%d\n" % first
        session.child.kill(then)
        ended_by(session, then)
    assert own_stderr((tmp_path / "stderr.txt").read_text()) == ""
    assert {p.name for p in tmp_path.iterdir()} - {"noted.txt"} == {"stderr.txt"}


def ended_by(session, signum):
    assert session.finish(timeout=PROMPTLY) is None
    assert session.signalstatus == signum
    session.assert_terminal_restored()
    assert CANCEL_LINES[0] not in session.output and "Traceback" not in session.output


# A job-control shell that, unlike an interactive one, leaves the terminal's
# modes as a stopped job left them, and takes one command once the job stops.
JOB = 'set -m; "%s" -m zylora; read -r command; $command' % sys.executable


@pytest.mark.parametrize("where", ["waiting-for-a-key", "file-name-prompt"])
def test_a_stop_gives_the_terminal_back_and_a_continue_takes_it_again(tmp_path, where):
    with Session(tmp_path, ["--norc", "--noprofile", "-c", JOB], program="bash") as session:
        if where == "file-name-prompt":
            to_the_file_name_prompt(session)
            time.sleep(0.3)  # into the wait for the line
        else:
            session.wait_for(".encoder.0.attn")
        mode_in_force = termios.tcgetattr(session.child.child_fd)
        os.killpg(os.tcgetpgrp(session.child.child_fd), signal.SIGTSTP)
        session.wait_for_text("Stopped")
        session.settle()
        assert session.output.rindex("Stopped") > session.output.rfind(ALT_OFF) > session.output.rindex(ALT_ON)
        assert session.output.rfind(CURSOR_ON) > session.output.rindex(CURSOR_OFF)
        assert (1049 << 5) not in session.screen.mode and not session.screen.cursor.hidden
        assert termios.tcgetattr(session.child.child_fd) == session.mode_before
        frames = session.frames_drawn()
        session.send("fg\r")
        if where == "file-name-prompt":
            # fg names the job it continues; the prompt is written again after.
            session.wait_for_text("-m zylora\nConfig filename/path:")
            assert termios.tcgetattr(session.child.child_fd) == mode_in_force
            session.send("mine.json\r")
            assert session.finish() == 0
            assert (tmp_path / "mine.json").is_file()
            return
        session.await_frame(frames)
        assert session.output.rindex(ALT_ON) > session.output.rfind(ALT_OFF)
        assert (1049 << 5) in session.screen.mode and session.screen.cursor.hidden
        assert session.waiting_for_key() and ".embed  [Embedding]" in session.highlighted()
        # One key acts at once, without Enter.
        session.press("j")
        assert ".encoder  [ModuleList]" in session.highlighted()
        session.send("q")
        session.wait_for("Quit without configuring?")
        session.send("y")
        assert session.finish() == 0
        assert session.normal_screen_output().splitlines() == CANCEL_LINES


# A thread of the program's own sends them to itself once told to: a signal the
# system hands to it instead of the main thread must still end the wait for the line.
WITH_A_THREAD = """
import threading, time
def send():
    while not os.path.exists("go"):
        time.sleep(0.05)
    for signum in (signal.SIGINT, signal.SIGTERM):
        signal.pthread_kill(threading.get_ident(), signum)
threading.Thread(target=send, daemon=True).start()
"""


def test_interrupt_and_termination_at_the_file_name_prompt_end_it_at_once_by_the_termination(tmp_path):
    with demo(tmp_path, WITH_A_THREAD) as session:
        to_the_file_name_prompt(session)
        time.sleep(0.3)  # into the wait for the line
        (tmp_path / "go").touch()
        ended_by(session, signal.SIGTERM)
