#!/usr/bin/python3
"""The program's side of a message on a kept end-to-end bench run: its backend jobs, its delivery
lines and every DHT call it made, in one timeline.

    scripts/app-timeline.py APP_LOG T0 T1

APP_LOG is a program's log of a kept device-to-device run (zantle_e2e_bench --keep-logs 1, run with
ZANTLE_E2E_APP_LOG_LEVEL=debug so the program's DHT calls are traced); T0 and T1 are wall-clock
stamps (the bench prints each send's "sent" and "shown" stamps). Prints, in ms from T0, each
"zantle::" line between the two and each DHT call that started or ended between them: the call,
its record (the first characters of its key) and subkey, how long it took and when it ended. A
call's start is its end less its duration; calls that start in the same millisecond are paired
with their start lines in order.
"""
import re
import sys

STAMP = re.compile(r'^(\d+\.\d+) (\w+) (\S+) (.*)')
API = re.compile(r'^(RoutingContext::\w+)\[start=([0-9:.]+)(?: dur=([0-9.]+)(ms|s|us|µs))?\]\((.*)')
UNIT_MS = {'ms': 1.0, 's': 1000.0, 'us': 0.001, 'µs': 0.001}


def main():
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    log, t0, t1 = sys.argv[1], float(sys.argv[2]), float(sys.argv[3])
    starts = {}
    rows = []
    with open(log, errors='replace') as f:
        for line in f:
            m = STAMP.match(line)
            if not m:
                continue
            t = float(m.group(1))
            if t < t0 - 30:
                continue
            if t > t1 + 5:
                break
            target, text = m.group(3), m.group(4)
            if target == 'brisel_api':
                a = API.match(text)
                if not a:
                    continue
                label, started, dur, unit, rest = a.groups()
                if dur is None:
                    subkey = re.search(r'subkey: (\d+)', rest)
                    key = re.search(r'RecordKey\(([A-Za-z0-9_-]{6})', rest)
                    what = (key.group(1) if key else '') + ('#' + subkey.group(1) if subkey else '')
                    starts.setdefault((label, started), []).append((t, what))
                    continue
                ms = float(dur) * UNIT_MS[unit]
                waiting = starts.get((label, started))
                begun, what = waiting.pop(0) if waiting else (t - ms / 1000, '?')
                if t0 <= t <= t1 or t0 <= begun <= t1:
                    outcome = 'Ok' if 'ret: Ok' in rest else 'ERR ' + rest[:60]
                    rows.append((begun, f'  dht {label.split("::")[1]:<18} {what:<12} {ms:8.1f} ms, '
                                        f'ended at {(t - t0) * 1000:8.1f} {outcome}'))
            elif target.startswith('zantle::') and t0 <= t <= t1:
                rows.append((t, f'{target} {text[:150]}'))
    for t, row in sorted(rows):
        print(f'{(t - t0) * 1000:9.1f} {row}')


if __name__ == '__main__':
    main()
