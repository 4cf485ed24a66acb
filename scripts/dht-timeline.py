#!/usr/bin/python3
"""The timeline of one DHT operation on a kept end-to-end bench network.

    scripts/dht-timeline.py RUN_FOLDER ASKER KIND RECORD_KEY

RUN_FOLDER holds the nodes' logs (zantle_e2e_bench --keep-logs 1, its nodes started with
ZANTLE_E2E_NODE_DEBUG_TARGETS=fanout,dht); ASKER is the node that ran the operation (node-01);
KIND the question's name without its Q (SetValue, GetValue, InspectValue); RECORD_KEY the record
as the logs print it (BRS0:...). Prints, in ms from the operation's first question, each question
the asker sent and to whom, when each holder's handler took it and gave its answer, each answer
back at the asker, and the end of the fanout.
"""
import os
import re
import sys

STAMP = re.compile(r'^(\d+\.\d+) (\w+) (\S+) (.*)')
NODE_ID = re.compile(r'NodeId\(([A-Za-z0-9_-]+)\)')


def node_names(folder):
    """Each node's id (as the logs print it) -> the node's name."""
    names = {}
    for f in sorted(os.listdir(folder)):
        if not f.endswith('.log'):
            continue
        with open(os.path.join(folder, f), errors='replace') as log:
            for line in log:
                m = re.search(r'Node Ids: \[[A-Z0-9]+:([A-Za-z0-9_-]+)', line)
                if m:
                    names[m.group(1)] = f[:-4]
                    break
    return names


def entries(path):
    """(time, target, text with its continuation lines) of each stamped line."""
    out = []
    with open(path, errors='replace') as log:
        for line in log:
            m = STAMP.match(line)
            if m:
                out.append([float(m.group(1)), m.group(3), m.group(4)])
            elif out:
                out[-1][2] += ' ' + line.strip()
    return out


def main():
    if len(sys.argv) != 5:
        sys.exit(__doc__)
    folder, asker, kind, key = sys.argv[1:]
    names = node_names(folder)
    who = lambda text: next((names.get(i, i[:8]) for i in NODE_ID.findall(text)), '?')
    asked = f'OUT ==> {kind}Q({key} '
    answered = f'OUT <== {kind}A({key} '
    events = []
    first = None
    for t, target, text in entries(os.path.join(folder, asker + '.log')):
        if target == 'dht' and text.startswith(asked):
            first = t if first is None else first
            events.append((t, f'{asker} asks {who(text)}'))
        elif first is not None and target == 'dht' and text.startswith(answered):
            events.append((t, f'{asker} has the answer of {who(text)}' + (' (+accept)' if '+accept' in text else '')))
        elif first is not None and target == 'fanout' and 'Finished FanoutQueue' in text:
            events.append((t, f'{asker}: fanout finished'))
            break
    if first is None:
        sys.exit(f'{asker} sent no {kind}Q for {key}')
    end = max(t for t, _ in events)
    taken = f'IN <=== {kind}Q({key} '
    given = f'IN ===> {kind}A({key} '
    for f in sorted(os.listdir(folder)):
        if not f.endswith('.log') or f[:-4] == asker:
            continue
        for t, target, text in entries(os.path.join(folder, f)):
            if t < first or t > end + 0.05:
                continue
            if target == 'dht' and text.startswith(taken):
                events.append((t, f'  {f[:-4]} takes the question'))
            elif target == 'dht' and text.startswith(given):
                events.append((t, f'  {f[:-4]} gives its answer'))
    for t, text in sorted(events):
        print(f'{(t - first) * 1000:9.3f} ms  {text}')


if __name__ == '__main__':
    main()
