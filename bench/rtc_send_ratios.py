#!/usr/bin/python3
"""Per-round ratios of bench_rtc_send's JSON output: Track::sendMany's cost per
packet against each anchor's in the same round (repetition i against
repetition i), with their range, and the user and system shares per packet.

    bench/rtc_send_ratios.py rounds.json
"""

import json
import sys

SUBJECT = "BM_MixSendMany"


def main(path):
    with open(path) as file:
        runs = [run for run in json.load(file)["benchmarks"] if run.get("run_type") == "iteration"]
    rounds = {}
    for run in runs:
        name = run["name"].split("/iterations:")[0]
        rounds.setdefault(name, {})[run["repetition_index"]] = run
    if SUBJECT not in rounds:
        sys.exit(f"no {SUBJECT} rounds in {path} (did the link connect?)")
    subject = rounds[SUBJECT]
    for name, runs_of in sorted(rounds.items()):
        if name == SUBJECT:
            continue
        ratios = [subject[i]["s_per_packet"] / runs_of[i]["s_per_packet"]
                  for i in sorted(subject) if i in runs_of and "s_per_packet" in runs_of[i] and "s_per_packet" in subject[i]]
        if ratios:
            print(f"sendMany / {name:40} {' '.join(f'{r:.2f}' for r in ratios)}  range {min(ratios):.2f}-{max(ratios):.2f}")
    for name, runs_of in sorted(rounds.items()):
        shares = [(run.get("s_per_packet", float("nan")), run.get("user_s_per_packet", float("nan")),
                   run.get("system_s_per_packet", float("nan"))) for _, run in sorted(runs_of.items())]
        print(f"{name:42} us/packet (user+system): " +
              " ".join(f"{total * 1e6:.2f}({user * 1e6:.2f}+{system * 1e6:.2f})" for total, user, system in shares))


if __name__ == "__main__":
    main(sys.argv[1])
