"""The type stubs: what mypy makes of a caller's code, stubtest's comparison
of the stubs with the module as it runs, and the stubs' docstrings, which are
the module's own (an editor shows a stub's docstring, not the module's).

Both tools read the checkout's status-stubs/__init__.pyi through MYPYPATH, so
the stubs under test are these whether the module is installed from a wheel or
in editable mode (whose import hook a type checker doesn't see). Every run is
hermetic: an empty config file, no cache, a scratch working directory.
"""

import ast
import io
import os
import re
import subprocess
import sys
import tokenize
from pathlib import Path

import pytest

import status
from harness import TESTS

pytest.importorskip("mypy", reason="mypy is not installed")

STUB = TESTS.parent / "status-stubs" / "__init__.pyi"
USAGE = TESTS / "typing" / "usage.py"


def run_tool(tmp_path, module, args, stub=None):
    """Run `python -m module *args` against the stubs (or the text `stub`)."""
    stubs = tmp_path / "stubs"
    stubs.mkdir(exist_ok=True)
    (stubs / "status.pyi").write_text(STUB.read_text() if stub is None else stub)
    config = tmp_path / "mypy.ini"
    config.write_text("[mypy]\n")
    env = {key: value for key, value in os.environ.items() if not key.startswith("MYPY")}
    env["MYPYPATH"] = str(stubs)
    config_option = "--mypy-config-file" if module == "mypy.stubtest" else "--config-file"
    return subprocess.run(
        [sys.executable, "-m", module, config_option, str(config), *args],
        cwd=tmp_path,
        env=env,
        capture_output=True,
        text=True,
        timeout=600,
    )


# ---------------------------------------------------------------------------
# mypy on a caller's code
# ---------------------------------------------------------------------------

MARKER = re.compile(r"#\s*(?P<kind>[NE]): (?P<text>.+)$")
MYPY_LINE = re.compile(r"^(?P<path>.+?):(?P<line>\d+): (?P<severity>error|note): (?P<text>.+)$")
SEVERITY = {"N": "note", "E": "error"}


def expected_messages():
    """The (line, severity, text) of every `# N:` and `# E:` comment in usage.py."""
    expected = []
    source = io.StringIO(USAGE.read_text())
    for token in tokenize.generate_tokens(source.readline):
        if token.type == tokenize.COMMENT:
            marker = MARKER.match(token.string)
            if marker:
                severity = SEVERITY[marker["kind"]]
                expected.append((token.start[0], severity, marker["text"].strip()))
    return expected


def reported_messages(output):
    """Every error, and every revealed type, that mypy printed.

    mypy 1.x writes builtin types as `builtins.str`, later versions as `str`;
    the prefix is dropped. Other notes (such as where a callee is defined)
    are left out.
    """
    reported = []
    for line in output.splitlines():
        match = MYPY_LINE.match(line)
        if match is None:
            continue
        text = re.sub(r"\bbuiltins\.", "", match["text"].strip())
        if match["severity"] == "note" and not text.startswith("Revealed type is "):
            continue
        where = int(match["line"]) if Path(match["path"]).name == USAGE.name else match["path"]
        reported.append((where, match["severity"], text))
    return reported


def test_usage_gives_exactly_the_expected_types_and_errors(tmp_path):
    expected = expected_messages()
    # Guards of the fixture: usage.py's markers were read, of both kinds.
    assert any(severity == "error" for _, severity, _ in expected)
    assert any(severity == "note" for _, severity, _ in expected)

    result = run_tool(
        tmp_path,
        "mypy",
        [
            "--strict",
            "--no-incremental",
            "--cache-dir",
            os.devnull,
            "--no-color-output",
            "--no-pretty",
            "--no-error-summary",
            str(USAGE),
        ],
    )
    assert result.returncode == 1, result.stdout + result.stderr
    reported = reported_messages(result.stdout)
    missing = [message for message in expected if message not in reported]
    unexpected = [message for message in reported if message not in expected]
    assert (missing, unexpected) == ([], []), result.stdout


# ---------------------------------------------------------------------------
# stubtest: the stubs against the module
# ---------------------------------------------------------------------------


def test_stubtest_finds_no_difference(tmp_path):
    result = run_tool(tmp_path, "mypy.stubtest", ["status"])
    assert result.returncode == 0, result.stdout + result.stderr
    assert "Success: no issues found in 1 module" in result.stdout


# Each fault is a change to the stubs that makes them disagree with the
# module. stubtest must report it, and nothing else, under the name given;
# the signature cases hold only while it reads the module functions' real
# signatures (it skips a callable whose signature can't be read).
STUB_FAULTS = [
    pytest.param(
        "error_count: int) -> HealthStatus",
        "errors: int) -> HealthStatus",
        "status.calculate_health_status",
        id="renamed-parameter",
    ),
    pytest.param(
        "env_var: str, default: float",
        "env_var: str, /, default: float",
        "status._get_threshold",
        id="positional-only-parameter",
    ),
    pytest.param(
        "error_count: int) -> HealthStatus",
        "error_count: int = ...) -> HealthStatus",
        "status.calculate_health_status",
        id="parameter-with-default",
    ),
    pytest.param(
        "UNHEALTHY_THRESHOLD: float",
        "UNHEALTHY_THRESHOLD: str",
        "status.UNHEALTHY_THRESHOLD",
        id="threshold-type",
    ),
    pytest.param(
        '    UNHEALTHY = "unhealthy"\n',
        "",
        "status.HealthStatus.UNHEALTHY",
        id="missing-member",
    ),
]


@pytest.mark.parametrize(("original", "replacement", "name"), STUB_FAULTS)
def test_stubtest_reports_a_stub_that_disagrees(tmp_path, original, replacement, name):
    text = STUB.read_text()
    assert text.count(original) == 1  # a guard of the fixture: the fault is made once
    result = run_tool(
        tmp_path, "mypy.stubtest", ["--concise", "status"], stub=text.replace(original, replacement)
    )
    assert result.returncode == 1, result.stdout + result.stderr
    reported = {line.split(" ", 1)[0] for line in result.stdout.splitlines() if line}
    assert reported == {name}, result.stdout


# ---------------------------------------------------------------------------
# The stubs' docstrings
# ---------------------------------------------------------------------------

# The module itself (None) and what it defines itself: its class and its functions.
OWN_NAMES = [None] + [
    name for name, value in vars(status).items() if getattr(value, "__module__", None) == "status"
]


def stub_docstring(name):
    """The docstring of the stub module (name None) or of the stub's top-level class or
    function `name`, exactly as written. The module keeps its texts as written too, with
    their indentation, where a 3.13 compiler would strip that from a docstring in
    source; the parsed literal is the same on every version."""
    tree = ast.parse(STUB.read_text())
    if name is None:
        return ast.get_docstring(tree, clean=False)
    (node,) = [
        node for node in tree.body
        if isinstance(node, (ast.ClassDef, ast.FunctionDef)) and node.name == name
    ]
    return ast.get_docstring(node, clean=False)


@pytest.mark.parametrize("name", OWN_NAMES, ids=lambda name: name or "module")
def test_stub_docstring_is_the_module_s_own(name):
    documented = status if name is None else getattr(status, name)
    assert documented.__doc__  # a guard of the fixture: the module has a text to compare
    assert stub_docstring(name) == documented.__doc__
