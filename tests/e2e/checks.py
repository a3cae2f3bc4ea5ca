"""The end-to-end scripts' tally: every check counts, a failure prints what was seen,
and the summary line "N passed, N failed" gives the exit status."""

passed, failed = 0, []


def check(name, condition, detail=""):
    global passed
    if condition:
        passed += 1
    else:
        failed.append(name)
        print(f"FAIL {name}: {detail}"[:2000])


def summary():
    """Prints the counts; returns the exit status."""
    print(f"{passed} passed, {len(failed)} failed")
    return 1 if failed else 0
