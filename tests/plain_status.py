"""Health status models for the indexing service."""

# status written as a plain Python module: the one rendering of it in Python. The
# tests' oracles take their statements from here (tests/oracle.py), the pydoc twin is
# this file loaded under the name status, and the benchmark imports it from its cached
# bytecode to measure the extension against, for calls and for the import alike. It
# needs nothing but the standard library.

import os
from enum import Enum


class HealthStatus(str, Enum):
    """Service health status.

    Determined by error rate during indexing:
    - healthy: error_rate <= degraded_threshold
    - degraded: degraded_threshold < error_rate <= unhealthy_threshold
    - unhealthy: error_rate > unhealthy_threshold

    Thresholds can be configured via environment variables:
    - KELMO_HEALTH_DEGRADED_THRESHOLD (default: 0.05 = 5%)
    - KELMO_HEALTH_UNHEALTHY_THRESHOLD (default: 0.20 = 20%)
    """

    HEALTHY = "healthy"
    DEGRADED = "degraded"
    UNHEALTHY = "unhealthy"


def _get_threshold(env_var: str, default: float) -> float:
    """Get threshold from environment variable with fallback."""
    value = os.environ.get(env_var)
    if value is None:
        return default
    try:
        return float(value)
    except ValueError:
        return default


DEGRADED_THRESHOLD = _get_threshold("KELMO_HEALTH_DEGRADED_THRESHOLD", 0.05)
UNHEALTHY_THRESHOLD = _get_threshold("KELMO_HEALTH_UNHEALTHY_THRESHOLD", 0.2)


def calculate_health_status(total_files: int, error_count: int) -> HealthStatus:
    """Calculate health status based on error rate.

    Args:
        total_files: Total number of files indexed or attempted.
        error_count: Number of files that failed to index.

    Returns:
        HealthStatus based on error rate thresholds.
    """
    if total_files == 0:
        return HealthStatus.HEALTHY
    error_rate = error_count / total_files
    if error_rate > UNHEALTHY_THRESHOLD:
        return HealthStatus.UNHEALTHY
    if error_rate > DEGRADED_THRESHOLD:
        return HealthStatus.DEGRADED
    return HealthStatus.HEALTHY


# The docstrings as status has them. CPython 3.13's compiler strips the indentation
# common to a docstring's lines after the first, and so also empties the line on
# which the closing quotes stand; status keeps its texts as written, which is what
# 3.12 compiles. Where the compiler stripped them, the four spaces go back before
# every line after the first that holds text, and before that last line. The helper
# names are deleted again: the namespace holds the names status binds, no others.
def _as_written(doc):
    first, *middle, last = doc.split("\n")
    return "\n".join([first, *("    " + line if line else line for line in middle), "    " + last])


for _documented in (HealthStatus, calculate_health_status):
    if not _documented.__doc__.endswith("\n    "):
        _documented.__doc__ = _as_written(_documented.__doc__)
del _documented, _as_written
