"""Cases that once killed the interpreter, each run in a child interpreter so
that a crash fails its own case, not the whole session.

The children inherit the environment, so they take this run's route."""

import json
import pathlib
import subprocess
import sys


def outcomes_in_children(module, names):
    """{name: outcome} of `module.run_case(name)` for every name.  A case
    that ends its interpreter gets ["interpreter ended", exit status, the
    end of its error output], and the cases after it run on in a new child."""
    found, pending = {}, list(names)
    while pending:
        # What a case prints itself is kept out of the lines of outcomes.
        script = (f"import contextlib, io, json, {module} as cases\n"
                  f"for name in {pending!r}:\n"
                  "    with contextlib.redirect_stdout(io.StringIO()):\n"
                  "        outcome = cases.run_case(name)\n"
                  "    print(json.dumps([name, outcome]), flush=True)\n")
        done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=600,
                              cwd=pathlib.Path(__file__).parent)
        for line in done.stdout.splitlines():
            name, outcome = json.loads(line)
            found[name] = outcome
        pending = [name for name in pending if name not in found]
        if pending:
            found[pending.pop(0)] = ["interpreter ended", done.returncode, done.stderr[-1500:]]
    return found
