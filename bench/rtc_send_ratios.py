#!/usr/bin/python3
"""Per-round ratios of bench_rtc_send's JSON output: Track::sendMany's cost per
packet against each anchor's in the same round (repetition i against
repetition i), with their range and median, and the user and system shares
per packet. The first line is the like-with-like pair (see the bench's
header): sendMany to a paused viewer against the anchor to a socket nobody
reads; the other ratios compare different receivers.

    bench/rtc_send_ratios.py rounds.json
"""

import json
import statistics
import sys

SUBJECT = "BM_MixSendMany"
LIKE_WITH_LIKE = ("BM_MixSendMany/viewer_reads:0", "BM_MixProtectThenSegmented/reader:0")


def ratios(subject, anchor):
    return [subject[i]["s_per_packet"] / anchor[i]["s_per_packet"]
            for i in sorted(subject) if i in anchor and "s_per_packet" in anchor[i] and "s_per_packet" in subject[i]]


def show(subject_name, anchor_name, values):
    if values:
        print(f"{subject_name:30} / {anchor_name:38} {' '.join(f'{r:.2f}' for r in values)}  "
              f"range {min(values):.2f}-{max(values):.2f}  p50 {statistics.median(values):.2f}")


def main(path):
    with open(path) as file:
        runs = [run for run in json.load(file)["benchmarks"] if run.get("run_type") == "iteration"]
    rounds = {}
    for run in runs:
        name = run["name"].split("/iterations:")[0]
        rounds.setdefault(name, {})[run["repetition_index"]] = run
    subjects = sorted(name for name in rounds if name.startswith(SUBJECT))
    if not subjects:
        sys.exit(f"no {SUBJECT} rounds in {path} (did the link connect?)")
    subject, anchor = LIKE_WITH_LIKE
    if subject in rounds and anchor in rounds:
        show(subject, anchor, ratios(rounds[subject], rounds[anchor]))
    for subject in subjects:
        for name, runs_of in sorted(rounds.items()):
            if name.startswith(SUBJECT) or (subject, name) == LIKE_WITH_LIKE:
                continue
            show(subject, name, ratios(rounds[subject], runs_of))
    for name, runs_of in sorted(rounds.items()):
        shares = [(run.get("s_per_packet", float("nan")), run.get("user_s_per_packet", float("nan")),
                   run.get("system_s_per_packet", float("nan"))) for _, run in sorted(runs_of.items())]
        print(f"{name:42} us/packet (user+system): " +
              " ".join(f"{total * 1e6:.2f}({user * 1e6:.2f}+{system * 1e6:.2f})" for total, user, system in shares))


if __name__ == "__main__":
    main(sys.argv[1])
