"""The index of the cache's argument (src/name_cache.hpp) and the mutations that prove it
(scripts/cache_mutations.toml) name each other: every mutation stands in the row of the
check it removes, every row has a mutation, and every check a row names is in src/."""

import re
import tomllib
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
INDEX = ROOT / "src" / "name_cache.hpp"
MUTATIONS = ROOT / "scripts" / "cache_mutations.toml"

pytestmark = pytest.mark.skipif(not INDEX.exists(), reason="the sources are not beside the tests")

# A row: "//   what changes: what catches it (checks) [mutation, mutation]".
ROW = re.compile(r"^//   (?P<what>[^\[]+?) \((?P<checks>[^()]+)\) \[(?P<ids>[^\]]+)\]$")


def index_rows():
    text = INDEX.read_text()
    block = text.split("// index begins\n", 1)[1].split("// index ends\n", 1)[0]
    rows = []
    for line in block.splitlines():
        if line.startswith("//   --"):
            continue  # a heading
        match = ROW.match(line)
        assert match, f"not a row of the index: {line!r}"
        rows.append((match["what"], match["checks"].split(", "),
                     [id_.strip() for id_ in match["ids"].split(",")]))
    return rows


def mutation_ids():
    with open(MUTATIONS, "rb") as file:
        return [entry["id"] for entry in tomllib.load(file)["mutation"]]


def test_every_mutation_stands_in_one_row_and_every_row_has_one():
    rows = index_rows()
    in_rows = [id_ for _, _, ids in rows for id_ in ids]
    listed = mutation_ids()
    assert sorted(set(in_rows)) == sorted(in_rows), "a mutation stands in two rows"
    assert set(in_rows) == set(listed), {
        "in the index only": sorted(set(in_rows) - set(listed)),
        "in the list only": sorted(set(listed) - set(in_rows))}
    assert all(ids for _, _, ids in rows)


def test_every_check_a_row_names_is_in_the_sources():
    sources = "".join(path.read_text() for path in sorted((ROOT / "src").iterdir()))
    missing = sorted({check for _, checks, _ in index_rows() for check in checks
                      if not re.search(rf"\b{re.escape(check.removesuffix('.hpp'))}\b", sources)})
    assert not missing
