"""The oracle of the classification tests: the same function body as plain Python.

make_oracle(module) gives a plain module that runs calculate_health_status's body with
the module's own HealthStatus and thresholds, so that the interpreter itself says what
every call should return or raise.
"""

import types

BODY = """
def calculate_health_status(total_files: int, error_count: int) -> HealthStatus:
    if total_files == 0:
        return HealthStatus.HEALTHY
    error_rate = error_count / total_files
    if error_rate > UNHEALTHY_THRESHOLD:
        return HealthStatus.UNHEALTHY
    if error_rate > DEGRADED_THRESHOLD:
        return HealthStatus.DEGRADED
    return HealthStatus.HEALTHY
"""

NAMES = ("HealthStatus", "DEGRADED_THRESHOLD", "UNHEALTHY_THRESHOLD")


def make_oracle(module):
    oracle = types.ModuleType(module.__name__ + "_oracle")
    for name in NAMES:
        setattr(oracle, name, getattr(module, name))
    exec(BODY, vars(oracle))
    return oracle


class Returned:
    type = None

    def __init__(self, value):
        self.value = value

    def __eq__(self, other):
        return isinstance(other, Returned) and self.value is other.value

    def __repr__(self):
        return f"Returned({self.value!r})"


class Raised:
    def __init__(self, error):
        self.type = type(error)
        self.message = str(error)

    def __eq__(self, other):
        return isinstance(other, Raised) and (self.type, self.message) == (
            other.type,
            other.message,
        )

    def __repr__(self):
        return f"Raised({self.type.__name__}: {self.message!r})"


def outcome(function, *args, **kwargs):
    """What a call gives: Returned(the object) or Raised(its exception's type and text)."""
    try:
        return Returned(function(*args, **kwargs))
    except Exception as error:
        return Raised(error)
