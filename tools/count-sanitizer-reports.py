"""Counts the sanitizer reports of a run (tools/sanitize-run.sh).

Reports of Python processes are ours to answer for: any one fails the run,
and so does a leak check that did not finish (LeakSanitizer's tracer dying
leaves a report of its own), since a leak in that process would pass unseen.
Reports of other executables that inherited the runtime (compilers, cmake,
ninja started by the tests) are listed but not counted: they are not built
with the sanitizers and run none of our code.
"""

import json
import os
import re
import sys

directory = sys.argv[1]
ours, others, tracer_crashes = [], [], []
TRACER_CRASH = re.compile(
    r"^Tracer caught signal \d+:.*\n==\w+==\d+==LeakSanitizer has encountered a fatal error\.", re.M
)
for name in sorted(os.listdir(directory)):
    match = re.match(r"report\.(.+)\.(\d+)$", name)
    executable = match.group(1) if match else name
    with open(os.path.join(directory, name), encoding="utf-8", errors="replace") as stream:
        text = stream.read()
    if TRACER_CRASH.search(text) and executable.startswith("python"):
        tracer_crashes.append(name)
    kinds = re.findall(r"ERROR: (\w+Sanitizer): ([\w-]+)|runtime error: ", text)
    summary_line = re.search(r"^SUMMARY: (.*)$|^(.*runtime error: .*|.*CHECK failed.*)$", text, re.M)
    caller = re.search(r"^\s+#1 0x[0-9a-f]+ in (\S+ \S+)", text, re.M)
    first = summary_line.group(summary_line.lastindex).strip() if summary_line else text.strip()[:200]
    if caller:
        first += f" (first caller: {caller.group(1)})"
    entry = {"file": name, "executable": executable, "reports": max(1, len(kinds)), "first line": first}
    (ours if executable.startswith("python") else others).append(entry)

summary = {
    "python processes with reports": len(ours),
    "reports": sum(e["reports"] for e in ours),
    "other executables with reports (not counted)": sorted({e["executable"] for e in others}),
    "python reports": [{"file": e["file"], "first line": e["first line"]} for e in ours],
    "leak checks not finished (tracer crashed)": tracer_crashes,
}
with open(os.path.join(directory, "..", "summary.json"), "w", encoding="utf-8") as stream:
    json.dump(summary, stream, indent=1)
print("sanitizer reports from Python processes:", summary["reports"])
if others:
    print(
        "ignored (uninstrumented tools):", ", ".join(summary["other executables with reports (not counted)"])
    )
if tracer_crashes:
    print("leak checks not finished (LeakSanitizer's tracer crashed):", ", ".join(tracer_crashes))
for entry in ours:
    print("---", entry["file"])
    with open(os.path.join(directory, entry["file"]), encoding="utf-8", errors="replace") as stream:
        print(stream.read()[:4000])
sys.exit(1 if ours else 0)
