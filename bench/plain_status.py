"""Health status models for the indexing service."""

# The whole of status written as a plain Python module: the reference the benchmark
# measures the extension against, for calls and for the import alike.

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
