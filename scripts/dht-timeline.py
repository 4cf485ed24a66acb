#!/usr/bin/python3
"""The timeline of one DHT operation on a kept end-to-end bench network.

    scripts/dht-timeline.py RUN_FOLDER ASKER KIND RECORD_KEY

RUN_FOLDER holds the nodes' logs (zantle_e2e_bench --keep-logs 1, its nodes started with
ZANTLE_E2E_NODE_DEBUG_TARGETS=fanout,dht); ASKER is the node that ran the operation (node-01);
KIND the question's name without its Q (SetValue, GetValue, InspectValue); RECORD_KEY the record
as the logs print it (BRS0:...). Prints, in ms from the operation's first question, each question
the asker sent and to whom, when each holder's handler took it and gave its answer, each answer
back at the asker, and the end of the fanout; with the control lines of the test node (dht-set,
dht-get) also when the operation started and ended.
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
    started = None
    op = {'SetValue': 'dht-set', 'GetValue': 'dht-get'}.get(kind)
    for t, target, text in entries(os.path.join(folder, asker + '.log')):
        if op and target == 'control' and text.startswith(f'{op} {key}') and text.endswith(' started'):
            # The operation's own start (its record key may carry the encryption key after the
            # key the DHT lines print): what it does before its first question shows before 0.
            started = t
            first = None
            events = [(t, f'{asker}: {op} started')]
        elif (op and started is not None and target == 'control' and text.startswith(f'{op} {key}')
              and text.endswith(' ended')):
            events.append((t, f'{asker}: {op} ended'))
            break
        elif target == 'dht' and text.startswith(asked):
            first = t if first is None else first
            events.append((t, f'{asker} asks {who(text)}'))
        elif first is not None and target == 'dht' and text.startswith(answered):
            events.append((t, f'{asker} has the answer of {who(text)}' + (' (+accept)' if '+accept' in text else '')))
        elif first is not None and target == 'fanout' and 'Finished FanoutQueue' in text:
            events.append((t, f'{asker}: fanout finished'))
            if started is None:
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
    summary(sorted(events), asker, first)


def summary(events, asker, first):
    """The operation in phases: before its first question, the questions until the fanout ended,
    and what followed; with how many questions it put out and how many of them left before the
    answer that ended the fanout came back."""
    ms = lambda a, b: f'{(b - a) * 1000:.3f} ms'
    mine = [(t, text) for t, text in events if text.startswith(asker)]
    asks = [t for t, text in mine if ' asks ' in text]
    finished = next((t for t, text in mine if text.endswith('fanout finished')), None)
    started = next((t for t, text in mine if text.endswith(' started')), None)
    ended = next((t for t, text in mine if text.endswith(' ended')), None)
    answers = [t for t, text in mine if ' has the answer of ' in text and (finished is None or t <= finished)]
    print(f'questions: {len(asks)}, answers before the fanout ended: {len(answers)}')
    if started is not None:
        print(f'  before the first question: {ms(started, first)}')
    if finished is not None:
        print(f'  first question to the end of the fanout: {ms(first, finished)}'
              + (f' (its last answer {ms(answers[-1], finished)} before)' if answers else ''))
    if finished is not None and ended is not None:
        print(f'  after the fanout: {ms(finished, ended)}')


if __name__ == '__main__':
    main()
