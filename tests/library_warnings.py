"""What our code wrote to standard error, without the warnings that installed
libraries print as they are imported: torch, where numpy is missing, warns
"Failed to initialize NumPy" on import, before anything of ours runs."""

import re

# A warning as Python's warnings module prints it: "file:line: Category:
# message" on one line, then the source line indented by two spaces when the
# file can be read.
WARNING = re.compile(r"(?P<file>[^\n]*?):\d+: \w*Warning: [^\n]*\n(?:  [^\n]*\n)?")
# The top-level package of a file installed in an environment.
INSTALLED = re.compile(r"[/\\](?:site|dist)-packages[/\\](?P<package>[^/\\]+)[/\\]")


def from_a_library(filename):
    """Whether filename lies in an installed package other than ours."""
    installed = INSTALLED.search(filename)
    return installed is not None and installed["package"] != "zylora"


def own_stderr(text):
    """text without the library warnings it starts with; lines ending in "\\n".

    Only a leading run is taken: a library warns on import, before our code
    writes anything, so whatever follows our first line is compared whole."""
    while True:
        warning = WARNING.match(text)
        if warning is None or not from_a_library(warning["file"]):
            return text
        text = text[warning.end():]
