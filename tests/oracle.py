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


class Twins:
    """A module and its oracle, rebound alike; the module's bindings are restored."""

    def __init__(self, module, monkeypatch):
        self.module = module
        self.oracle = make_oracle(module)
        self._monkeypatch = monkeypatch

    def bind(self, **names):
        for name, value in names.items():
            self._monkeypatch.setattr(self.module, name, value, raising=False)
            setattr(self.oracle, name, value)

    def unbind(self, *names):
        for name in names:
            self._monkeypatch.delattr(self.module, name)
            delattr(self.oracle, name)

    def call(self, *args, **kwargs):
        """Calls both; asserts they return the same object or raise alike."""
        got = outcome(self.module.calculate_health_status, *args, **kwargs)
        expected = outcome(self.oracle.calculate_health_status, *args, **kwargs)
        assert got == expected, (args, kwargs)
        return got
