"""The distributions built from this checkout: the wheel pip builds, an
install of it as a type checker sees it, the sdist, and the editable install.

Each test builds afresh, so the module here is always the one just built and
never the one this interpreter has imported. The builds run offline, without
build isolation: the build tools (scikit-build-core, CMake, Ninja) are the ones
the test extra installed beside this interpreter's pytest.
"""

import email.parser
import json
import os
import shutil
import subprocess
import sys
import sysconfig
import tarfile
import zipfile
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[1]
STUB = ROOT / "status-stubs" / "__init__.pyi"
# The import name is `status`; the package index's `status` is another project.
DISTRIBUTION = "kelmo-health-status"
PYTHON_TAG = "cp{}{}".format(*sys.version_info[:2])
# Where the test extra installed the build tools' commands (cmake, ninja).
TOOLS_BIN = sysconfig.get_path("scripts")
MODULE_FILE = "status" + sysconfig.get_config_var("EXT_SUFFIX")
# Left out of a copy of the checkout: what builds, tools and version control make.
NOT_SOURCE = shutil.ignore_patterns(
    ".git", ".venv*", "build", "dist", "__pycache__", "*.so", ".*_cache", ".hypothesis"
)


def run(args, **kwargs):
    result = subprocess.run(
        [str(arg) for arg in args], capture_output=True, text=True, timeout=600, **kwargs
    )
    assert result.returncode == 0, f"{args}\n{result.stdout}\n{result.stderr}"
    return result


def pip(command, *args):
    """This interpreter's pip, kept off the package index."""
    return run(
        [sys.executable, "-m", "pip", "--disable-pip-version-check", command, "--no-index", *args]
    )


def pip_build(command, *args):
    """`pip wheel` or `pip install` of a source tree or sdist, with the build tools
    installed beside this interpreter."""
    return pip(command, "--no-build-isolation", "--no-deps", *args)


def install_into(python, *args):
    """Install into the venv of `python`, which holds neither pip nor the build tools,
    whatever this environment holds."""
    return pip_build("install", "--prefix", python.parent.parent, "--ignore-installed", *args)


def make_venv(directory):
    """A new venv without pip (this interpreter's pip installs into it); its python."""
    run([sys.executable, "-m", "venv", "--without-pip", directory])
    return directory / ("Scripts" if os.name == "nt" else "bin") / "python"


def clean_env(venv_python=None):
    """os.environ without the variables that change a build or an import."""
    env = {
        key: value
        for key, value in os.environ.items()
        if not key.startswith(("KELMO_", "SKBUILD", "MYPY", "PYTHON", "PIP_"))
    }
    if venv_python is not None:
        env["PATH"] = os.pathsep.join([str(venv_python.parent), TOOLS_BIN, env.get("PATH", "")])
    return env


def dist_info(wheel):
    """The name of a wheel's .dist-info directory."""
    name, version = wheel.stem.split("-")[:2]
    return f"{name}-{version}.dist-info"


@pytest.fixture(scope="module")
def wheel(tmp_path_factory):
    directory = tmp_path_factory.mktemp("wheel")
    pip_build("wheel", "--wheel-dir", directory, ROOT)
    wheels = list(directory.glob("*.whl"))
    assert len(wheels) == 1, wheels
    return wheels[0]


def test_wheel_is_for_this_cpython_on_this_platform(wheel):
    name, version, python_tag, abi_tag, platform_tag = wheel.stem.split("-")
    assert (name, python_tag, abi_tag) == ("kelmo_health_status", PYTHON_TAG, PYTHON_TAG)
    assert platform_tag != "any"
    with zipfile.ZipFile(wheel) as archive:
        metadata = archive.read(f"{dist_info(wheel)}/WHEEL").decode()
    assert "Root-Is-Purelib: false" in metadata.splitlines()
    assert f"Tag: {PYTHON_TAG}-{PYTHON_TAG}-{platform_tag}" in metadata.splitlines()


def test_wheel_metadata_gives_the_distribution_name_and_the_license(wheel):
    with zipfile.ZipFile(wheel) as archive:
        metadata = email.parser.Parser().parsestr(
            archive.read(f"{dist_info(wheel)}/METADATA").decode()
        )
        license_text = archive.read(f"{dist_info(wheel)}/licenses/LICENSE")
    assert metadata["Name"] == DISTRIBUTION
    assert metadata["License-Expression"] == "MIT"
    assert metadata.get_all("License-File") == ["LICENSE"]
    assert license_text == (ROOT / "LICENSE").read_bytes()
    classifiers = metadata.get_all("Classifier")
    assert "Typing :: Typed" in classifiers
    assert f"Programming Language :: Python :: {sys.version_info[0]}.{sys.version_info[1]}" in (
        classifiers
    )


def test_wheel_holds_the_module_and_the_stubs_at_its_root(wheel):
    with zipfile.ZipFile(wheel) as archive:
        names = archive.namelist()
        assert {name.split("/")[0] for name in names} == {
            MODULE_FILE,
            "status-stubs",
            dist_info(wheel),
        }
        assert [name for name in names if name.startswith("status-stubs/")] == [
            "status-stubs/__init__.pyi"
        ]
        assert archive.read("status-stubs/__init__.pyi") == STUB.read_bytes()
        record = archive.read(f"{dist_info(wheel)}/RECORD").decode()
    recorded = {line.split(",")[0] for line in record.splitlines() if line}
    assert recorded == set(names)


INSTALLED_CHECK = """
reveal_type(status.calculate_health_status(100, 6))
status.calculate_health_status("10", 1)
"""


def test_installed_wheel_imports_and_its_stubs_are_found(wheel, tmp_path):
    python = make_venv(tmp_path / "venv")
    install_into(python, wheel)
    outside = tmp_path / "elsewhere"
    outside.mkdir()
    result = run(
        [
            python,
            "-c",
            "import importlib.metadata as metadata, json, status\n"
            "print(json.dumps([status.__file__, status.calculate_health_status(100, 6),"
            " metadata.packages_distributions().get('status')]))",
        ],
        cwd=outside,
        env=clean_env(),
    )
    module_file, health, distributions = json.loads(result.stdout)
    assert Path(module_file).name == MODULE_FILE
    assert Path(module_file).parent.name == "site-packages"
    assert health == "degraded"
    assert distributions == [DISTRIBUTION]

    # A type checker finds the stub-only package in site-packages by itself.
    check = outside / "check.py"
    check.write_text("import status\n" + INSTALLED_CHECK)
    (outside / "mypy.ini").write_text("[mypy]\n")
    mypy = subprocess.run(
        [
            sys.executable, "-m", "mypy", "--python-executable", str(python),
            "--config-file", "mypy.ini", "--no-incremental", "--cache-dir", os.devnull,
            "--strict", "--no-error-summary", "check.py",
        ],
        cwd=outside, env=clean_env(), capture_output=True, text=True, timeout=600,
    )
    if "No module named mypy" in mypy.stderr:
        pytest.skip("mypy is not installed")
    lines = mypy.stdout.splitlines()
    assert lines[0].replace("builtins.", "") == (
        'check.py:3: note: Revealed type is "status.HealthStatus"'
    ), mypy.stdout
    assert lines[1].startswith('check.py:4: error: Argument 1 to "calculate_health_status"')
    assert len(lines) == 2, mypy.stdout


def test_sdist_holds_the_sources_and_builds_a_wheel_with_the_stubs(tmp_path):
    result = run(
        [
            sys.executable,
            "-c",
            "import sys\n"
            "from scikit_build_core.build import build_sdist\n"
            "print(build_sdist(sys.argv[1]))",
            tmp_path,
        ],
        cwd=ROOT,
        env=clean_env(),
    )
    sdist = tmp_path / result.stdout.split()[-1]
    top = sdist.name.removesuffix(".tar.gz")
    with tarfile.open(sdist) as archive:
        names = {name.removeprefix(top + "/") for name in archive.getnames()}
    required = {
        "CMakeLists.txt", "pyproject.toml", "README.md", "LICENSE", "status-stubs/__init__.pyi"
    }
    required |= {f"src/{path.name}" for path in (ROOT / "src").iterdir()}
    assert required <= names
    assert not any(name.startswith(("build/", ".git/")) or name.endswith(".so") for name in names)

    wheels = tmp_path / "wheels"
    pip_build("wheel", "--wheel-dir", wheels, sdist)
    (wheel,) = wheels.glob("*.whl")
    with zipfile.ZipFile(wheel) as archive:
        assert archive.read("status-stubs/__init__.pyi") == STUB.read_bytes()
        assert MODULE_FILE in archive.namelist()


class EditableInstall:
    """An editable install of a copy of the checkout, into a venv of its own, and the
    first import from it.

    `import_status()` imports the module in a fresh interpreter of the venv, from a
    directory outside the copy, and reports what it imported. `edit(label)` gives the
    module a new docstring in the copy's sources, the first one followed by " (label)",
    and returns it.
    """

    def __init__(self, tmp_path):
        self.source = tmp_path / "source"
        shutil.copytree(ROOT, self.source, ignore=NOT_SOURCE)
        # This interpreter's build tools build the module; its imports in the venv
        # rebuild it with the cmake on their PATH.
        self.python = make_venv(tmp_path / "venv")
        install_into(
            self.python, "--editable", self.source,
            "--config-settings=editable.rebuild=true",
            "--config-settings=editable.verbose=false",
            "--config-settings=build-dir=build/{wheel_tag}",
        )
        (self.build_dir,) = (self.source / "build").iterdir()
        # What the build links; an import loads the copy that the install step made.
        self.built = self.build_dir / MODULE_FILE
        self.outside = tmp_path / "elsewhere"
        self.outside.mkdir()

        self.module_file, self.doc, self.health = self.import_status()
        # The docstring is defined as one C string literal, which reads as its JSON text;
        # the definition ends after it.
        self.literal = json.dumps(self.doc) + ";"
        (self.edited,) = [
            path for path in (self.source / "src").glob("*.cpp") if self.literal in path.read_text()
        ]
        self.original = self.edited.read_text()
        assert self.original.count(self.literal) == 1  # a guard: one definition is edited

    def import_status(self):
        probe = (
            "import json, status\n"
            "print(json.dumps([status.__file__, status.__doc__,"
            " status.calculate_health_status(100, 6)]))\n"
        )
        result = run([self.python, "-c", probe], cwd=self.outside, env=clean_env(self.python))
        return json.loads(result.stdout)

    def edit(self, label):
        new_doc = f"{self.doc} ({label})"
        self.edited.write_text(self.original.replace(self.literal, json.dumps(new_doc) + ";"))
        # One nanosecond newer than the module the last build linked: newer than every
        # object it was linked from, however coarse the file system's clock and however
        # soon after that build the edit comes, and not in the future.
        edited_at = self.built.stat().st_mtime_ns + 1
        os.utime(self.edited, ns=(edited_at, edited_at))
        return new_doc


def test_editable_install_rebuilds_on_import_and_installs_each_edit(tmp_path):
    editable = EditableInstall(tmp_path)
    module_file = Path(editable.module_file)
    assert module_file.name == MODULE_FILE
    assert module_file.is_relative_to(editable.build_dir)
    assert module_file != editable.built
    assert editable.health == "degraded"

    # Edits made back to back, each imported as soon as it is saved: the import builds
    # the edited module and imports it, not the module of the build before.
    for label in ["first edit", "second edit"]:
        new_doc = editable.edit(label)
        imported = editable.import_status()
        assert new_doc.encode() in editable.built.read_bytes()
        assert imported == [editable.module_file, new_doc, "degraded"]


def test_editable_install_installs_a_module_linked_within_a_second_of_the_last(tmp_path):
    editable = EditableInstall(tmp_path)
    new_doc = editable.edit("edit")
    # The edited module is linked by the build that an import runs, here run ahead of
    # the import; the installed module is then given the time it would have, had the
    # build before been linked in the same second. An install step that compares file
    # times takes the two for the same file, and the import would load the old module.
    run(["cmake", "--build", editable.build_dir], env=clean_env(editable.python))
    linked = editable.built.stat().st_mtime_ns
    installed_at = linked - linked % 10**9
    os.utime(editable.module_file, ns=(installed_at, installed_at))
    assert editable.import_status() == [editable.module_file, new_doc, "degraded"]
