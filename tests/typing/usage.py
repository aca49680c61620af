"""How the indexing service uses `status`, as a type checker sees it.

test_typing.py runs mypy --strict on this file. A trailing `# N: text` is a
revealed type mypy must print for that line (builtin types without their
`builtins.` prefix), `# E: text` an error; no other line may have an error.
"""

import enum
import os
from typing import assert_never, reveal_type

import status

result = status.calculate_health_status(100, 6)
reveal_type(result)  # N: Revealed type is "status.HealthStatus"
reveal_type(status.calculate_health_status(total_files=100, error_count=6))  # N: Revealed type is "status.HealthStatus"
reveal_type(status.calculate_health_status(100, error_count=6))  # N: Revealed type is "status.HealthStatus"

# A member is a str, and an enumeration member with a str value.
label: str = result
reveal_type(result.value)  # N: Revealed type is "str"
reveal_type(result.name)  # N: Revealed type is "str"
reveal_type(status.HealthStatus.DEGRADED)  # N: Revealed type is "Literal[status.HealthStatus.DEGRADED]?"
reveal_type(status.HealthStatus("degraded"))  # N: Revealed type is "status.HealthStatus"
reveal_type(status.HealthStatus["UNHEALTHY"])  # N: Revealed type is "status.HealthStatus"
members: list[status.HealthStatus] = list(status.HealthStatus)


def describe(health: status.HealthStatus) -> str:
    # The three members are all there is: the final branch is unreachable.
    if health is status.HealthStatus.HEALTHY:
        return "all files indexed"
    if health is status.HealthStatus.DEGRADED:
        return "some files failed"
    if health is status.HealthStatus.UNHEALTHY:
        return "many files failed"
    assert_never(health)


reveal_type(status.DEGRADED_THRESHOLD)  # N: Revealed type is "float"
reveal_type(status.UNHEALTHY_THRESHOLD)  # N: Revealed type is "float"
reveal_type(status._get_threshold("KELMO_HEALTH_DEGRADED_THRESHOLD", 0.05))  # N: Revealed type is "float"
status.UNHEALTHY_THRESHOLD = 0.5

# The module's own bindings of os and Enum are the real ones.
environ: os._Environ[str] = status.os.environ
base: type[enum.Enum] = status.Enum

# What a type checker rejects.
status.calculate_health_status("10", 1)  # E: Argument 1 to "calculate_health_status" has incompatible type "str"; expected "int"  [arg-type]
status.calculate_health_status(10)  # E: Missing positional argument "error_count" in call to "calculate_health_status"  [call-arg]
status.calculate_health_status(10, 1, error_rate=0)  # E: Unexpected keyword argument "error_rate" for "calculate_health_status"  [call-arg]
status.HealthStatus(b"healthy", "ascii")  # E: Too many arguments for "HealthStatus"  [call-arg]
status.HealthStatus.UNKNOWN  # E: "type[HealthStatus]" has no attribute "UNKNOWN"  [attr-defined]
status.DEGRADED_THRESHOLD = "5%"  # E: Incompatible types in assignment (expression has type "str", variable has type "float")  [assignment]
status._get_threshold(b"KELMO_HEALTH_DEGRADED_THRESHOLD", 0.05)  # E: Argument 1 to "_get_threshold" has incompatible type "bytes"; expected "str"  [arg-type]
