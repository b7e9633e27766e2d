"""Named checks for the end-to-end test scripts: each prints ok or FAIL as it runs, and the
script ends with the closing count and the details of what failed."""


class Checks:
    def __init__(self):
        self.checks = 0
        self.failures = []

    def check(self, name, condition, detail=""):
        self.checks += 1
        print(("ok   " if condition else "FAIL ") + name)
        if not condition:
            self.failures.append(f"{name}: {detail}")
        return condition

    def finish(self):
        """Prints the closing count; returns the script's exit code."""
        print(f"{self.checks - len(self.failures)} passed, {len(self.failures)} failed")
        for failure in self.failures:
            print("  " + failure)
        return 1 if self.failures else 0
