"""Health status models for the indexing service."""

import os as os
from enum import Enum as Enum
from typing import Self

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

    # The enumeration's metaclass gives every enumeration Enum.__new__ as its own, so
    # HealthStatus(...) takes the one value to look up, not str's arguments. With a
    # __new__ of its own declared, mypy no longer infers `value` from the members.
    def __new__(cls, value: object) -> Self: ...
    @property
    def value(self) -> str: ...

DEGRADED_THRESHOLD: float
UNHEALTHY_THRESHOLD: float

def _get_threshold(env_var: str, default: float) -> float:
    """Get threshold from environment variable with fallback."""

def calculate_health_status(total_files: int, error_count: int) -> HealthStatus:
    """Calculate health status based on error rate.

    Args:
        total_files: Total number of files indexed or attempted.
        error_count: Number of files that failed to index.

    Returns:
        HealthStatus based on error rate thresholds.
    """
