#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Checks and tables for bench/e2e/run.

  report.py check LOADGEN_OUTPUT FINAL_FRAMES
      Prints "ok" when the receiver ended on the last frame of every sender,
      "stale" when it did not (details on stderr), "na" when its final state
      could not be read or nothing was sent.
  report.py table RESULTS_CSV
      Prints the medians over runs per receiver and flood, with the CPU time
      per packet as ratios to the floor and to olad, each ratio taken within
      one run (absolute times on these machines mislead; ratios do not), and
      the window's wake-ups per second for the windowed node.
  report.py latency LATENCY_OUTPUT...
      Prints the medians over runs of the latency tool's percentiles, per
      receiver (the files are named latency-RECEIVER-runN.txt).
  report.py handover RATE PROBE_OUTPUT...
      Prints the medians over runs of the node's hand-over wait (kernel
      receive time to output handed to the library), per receiver (files
      handover-RECEIVER-runN.txt, written by the node's probe), against the
      goal of a p99 under 1 ms.
"""
import collections
import csv
import os
import re
import statistics
import sys


def parse_kv(line):
    fields = {}
    for part in line.split()[1:]:
        key, _, value = part.partition('=')
        fields[key] = value
    return fields


def frame_seq(hex_frame):
    return int(hex_frame[:8], 16) if len(hex_frame) >= 10 else -1


def check(loadgen_path, final_path):
    senders = []
    with open(loadgen_path) as f:
        for line in f:
            if line.startswith('sender '):
                s = parse_kv(line)
                if int(s['sent']) > 0:
                    senders.append(s)
    finals = []
    with open(final_path) as f:
        for line in f:
            if line.startswith('frame '):
                finals.append(parse_kv(line))
    if not senders or not finals:
        return 'na'
    problems = []
    checked = 0
    by_src = {fr['src']: fr['hex'] for fr in finals}
    for s in senders:
        if s['from'] in by_src:
            checked += 1
            got = by_src[s['from']]
            if got != s['frame']:
                problems.append('source %s ends on frame %d, last sent %s' %
                                (s['from'], frame_seq(got), s['last_seq']))
    merged = [fr['hex'] for fr in finals if fr['src'] == '*']
    if merged:
        # Merged outputs: the highest of the senders' last frames, slot by
        # slot (with one sender that is its last frame).
        frames = [bytes.fromhex(s['frame']) for s in senders]
        want = bytes(max(v) for v in zip(*frames)).hex()
    for index, got in enumerate(merged):
        checked += 1
        if got != want:
            diff = sum(1 for i in range(0, len(want), 2) if got[i:i + 2] != want[i:i + 2])
            problems.append('merged output %d differs from the last frames in %d of 512 slots '
                            '(ends on frame %d; last sent %s)' %
                            (index + 1, diff, frame_seq(got),
                             ', '.join(s['last_seq'] for s in senders)))
    if checked == 0:
        return 'na'
    for p in problems:
        print('e2e: %s' % p, file=sys.stderr)
    return 'stale' if problems else 'ok'


def label(scenario):
    """"2x100000" -> "2x100k", "1x400000:3" -> "1x400k/3s"."""
    senders, _, rest = scenario.partition('x')
    rate, _, secs = rest.partition(':')
    if rate.isdigit() and int(rate) % 1000 == 0:
        rate = '%dk' % (int(rate) // 1000)
    return '%sx%s%s' % (senders, rate, '/%ss' % secs if secs else '')


# The node's shapes, and those whose main thread is a window's.
NODES = ('veltrane', 'veltrane-viewer', 'veltrane-offscreen', 'veltraned', 'veltraned-1out')
WINDOWED = ('veltrane', 'veltrane-viewer', 'veltrane-offscreen')
# The viewer redraws every 10 ms while shown: its own wake-ups.
VIEWER_PASSES_PER_S = 100
WAKEUPS_HIDDEN_MAX = 70


def median(values):
    values = [v for v in values if v is not None]
    return statistics.median(values) if values else None


def fmt(value, pattern):
    return '-' if value is None else format(value, pattern)


def summarize(rows):
    """Medians per (receiver, scenario), and per receiver for the idle spell."""
    runs = sorted(set(int(r['run']) for r in rows))
    cell = {(int(r['run']), r['receiver'], r['scenario']): r for r in rows}

    def cpu_per_packet(r):
        taken = int(r['taken'])
        return int(r['cpu_ns']) / taken if taken > 0 else None

    def us_to_ms(value):
        return int(value) / 1000 if int(value) >= 0 else None

    summary = {}
    idle = {}
    for (receiver, scenario) in dict.fromkeys((r['receiver'], r['scenario']) for r in rows):
        cells = [c for c in (cell.get((run, receiver, scenario)) for run in runs) if c]
        if scenario == 'idle':
            idle[receiver] = {
                'cpu_pct': median([100.0 * int(c['cpu_ns']) / (float(c['seconds']) * 1e9)
                                   for c in cells]),
                'rss_mb': median([int(c['hwm_kb']) / 1024 for c in cells]),
                'wake': median([int(c.get('main_runs') or 0) / float(c['seconds'])
                                for c in cells]) if receiver in WINDOWED else None}
            continue
        m = collections.defaultdict(list)
        ok = checked = 0
        for c in cells:
            run = int(c['run'])
            sent = int(c['sent'])
            rate = float(c['send_rate'])
            taken = int(c['taken'])
            m['offered'].append(rate)
            m['taken_rate'].append(taken * rate / sent if sent else 0)
            m['lost'].append(100.0 * (sent - taken) / sent if sent else None)
            m['rcvbuf'].append(100.0 * int(c['rcvbuf_errors']) / sent if sent else None)
            own = cpu_per_packet(c)
            m['cpu'].append(own)
            for base in ('floor', 'olad'):
                other = cell.get((run, base, scenario))
                theirs = cpu_per_packet(other) if other else None
                m['x_' + base].append(own / theirs if own and theirs else None)
            m['p50'].append(us_to_ms(c['poll_p50_us']))
            m['pmax'].append(us_to_ms(c['poll_max_us']))
            m['plost'].append(int(c['poll_sent']) - int(c['poll_answered']))
            m['rss'].append(int(c['hwm_kb']) / 1024)
            # Wake-ups over the flood's own duration (first to last send):
            # those of the settling after it count too, so this errs high.
            seconds = sent / rate if sent and rate else None
            if receiver in WINDOWED and seconds:
                m['wake'].append(int(c.get('main_runs') or 0) / seconds)
            if receiver in WINDOWED and taken > 0 and c.get('main_cpu_ns'):
                m['window_ns'].append(int(c['main_cpu_ns']) / taken)
            if seconds and int(c.get('xserver_cpu_ns') or 0) > 0:
                m['xserver_pct'].append(100.0 * int(c['xserver_cpu_ns']) / (seconds * 1e9))
            if c['latest'] != 'na':
                checked += 1
                ok += c['latest'] == 'ok'
        entry = {key: median(values) for key, values in m.items()}
        entry.setdefault('wake', None)
        entry.setdefault('xserver_pct', None)
        entry.setdefault('window_ns', None)
        entry['latest'] = '%d/%d' % (ok, checked) if checked else 'n/a'
        entry['latest_all_ok'] = checked > 0 and ok == checked
        summary[(receiver, scenario)] = entry
    return runs, summary, idle


# The node's goals under load, checked for each of its shapes that ran.
def targets(summary, idle, receiver):
    if not any(r == receiver for r, _ in summary):
        return []
    lines = ['Targets for %s:' % receiver]

    def verdict(name, good, figure):
        lines.append('  %-4s %s: %s' % ('ok' if good else 'MISS', name, figure))

    held = summary.get((receiver, '1x400000:3'))
    if held:
        verdict('latest state kept at 400k/s for 3 s', held['latest_all_ok'],
                'latest %s, %s%% of datagrams lost' % (held['latest'], fmt(held['lost'], '.2f')))
    flat = [e['taken_rate'] for (r, sc), e in summary.items() if r == receiver and 'max' in sc]
    if flat:
        best = max(v for v in flat if v is not None)
        verdict('at least 500k/s taken flat out', best >= 500_000, '%.0f/s' % best)
    for sc in ('1x1000', '1x10000', '1x50000', '1x100000'):
        e = summary.get((receiver, sc))
        if e and e['x_floor'] is not None:
            verdict('CPU per packet at most 1.15x the floor at %s' % label(sc),
                    e['x_floor'] <= 1.15, '%.2fx' % e['x_floor'])
        if e and e['x_olad'] is not None:
            verdict('CPU per packet below olad\'s at %s' % label(sc),
                    e['x_olad'] < 1.0, '%.2fx' % e['x_olad'])
    e = summary.get((receiver, '1x100000'))
    if e and e['wake'] is not None:
        most = WAKEUPS_HIDDEN_MAX
        if receiver == 'veltrane-viewer':
            most += VIEWER_PASSES_PER_S
        verdict('window woken at most %d times a second at 100k/s' % most, e['wake'] <= most,
                '%.0f/s' % e['wake'])
    # Flat out every receiver overflows its queue, polls included: judged on
    # the fixed-rate floods.
    fixed = [e for (r, sc), e in summary.items() if r == receiver and 'max' not in sc]
    worst = [e['pmax'] for e in fixed if e['pmax'] is not None]
    lost = sum(e['plost'] or 0 for e in fixed)
    if worst:
        verdict('ArtPoll answered within 50 ms during fixed-rate floods',
                max(worst) <= 50 and lost == 0,
                'longest wait %.2f ms (median over runs), %d poll(s) unanswered' %
                (max(worst), lost))
    if receiver in idle:
        verdict('idle CPU below 0.5% of a core', idle[receiver]['cpu_pct'] < 0.5,
                '%.3f%%' % idle[receiver]['cpu_pct'])
    return lines


def table(csv_path):
    with open(csv_path) as f:
        rows = list(csv.DictReader(f))
    if not rows:
        print('no results')
        return
    runs, summary, idle = summarize(rows)
    receivers = list(dict.fromkeys(r['receiver'] for r in rows))
    scenarios = list(dict.fromkeys(r['scenario'] for r in rows if r['scenario'] != 'idle'))

    row_format = '%-10s %-18s %9s %9s %7s %7s %6s %8s %7s %7s %7s %8s %8s %6s %7s'
    out = ['End-to-end floods: medians of %d run(s); ratios of CPU per packet are taken '
           'within each run' % len(runs), '']
    header = row_format % ('flood', 'receiver', 'offered/s', 'taken/s', 'lost%', 'rcvbuf%',
                           'latest', 'cpu ns/p', 'x floor', 'x olad', 'wake/s', 'poll p50',
                           'poll max',
                           'p.lost', 'RSS MB')
    out += [header, '-' * len(header)]
    for scenario in scenarios:
        for receiver in receivers:
            e = summary.get((receiver, scenario))
            if e is None:
                continue
            out.append(row_format % (
                label(scenario), receiver, fmt(e['offered'], '.0f'), fmt(e['taken_rate'], '.0f'),
                fmt(e['lost'], '.2f'), fmt(e['rcvbuf'], '.2f'), e['latest'], fmt(e['cpu'], '.0f'),
                fmt(e['x_floor'], '.2f'), fmt(e['x_olad'], '.2f'), fmt(e['wake'], '.0f'),
                fmt(e['p50'], '.2f'),
                fmt(e['pmax'], '.2f'), fmt(e['plost'], '.0f'), fmt(e['rss'], '.1f')))
        out.append('')
    out.append('Idle: ' + '; '.join(
        '%s %.3f%% of a core, RSS %.1f MB%s' %
        (r, v['cpu_pct'], v['rss_mb'],
         '' if v['wake'] is None else ', window woken %.1f/s' % v['wake'])
        for r, v in idle.items()))
    xserver = ['%s %s %.1f%%' % (r, label(sc), e['xserver_pct'])
               for (r, sc), e in summary.items() if e['xserver_pct'] is not None]
    if xserver:
        out.append('The X server\'s own CPU during the floods (% of a core, not in cpu ns/p): ' +
                   ', '.join(xserver))
    window = ['%s %s %.0f' % (r, label(sc), e['window_ns'])
              for (r, sc), e in summary.items() if e['window_ns'] is not None]
    if window:
        out.append('Of cpu ns/p, the window\'s thread (the main thread): ' + ', '.join(window))
    for receiver in receivers:
        if receiver in NODES:
            out += targets(summary, idle, receiver)
    # The nanosecond clock (threads' schedstat) is what /proc/PID/stat gives
    # as utime+stime in 10 ms ticks; they part only when threads come and go
    # during a flood (schedstat forgets a thread that ended). Say so.
    apart = [r for r in rows
             if abs(int(r['cpu_ticks']) * 10_000_000 - int(r['cpu_ns'])) >
             max(20_000_000, 0.1 * int(r['cpu_ns']))]
    if apart:
        out.append('Note: for %d flood(s) the CPU time of /proc/PID/stat differs from the '
                   'threads\' schedstat by more than 20 ms and 10%%: %s' %
                   (len(apart), ', '.join('%s run %s %s' % (r['receiver'], r['run'],
                                                             r['scenario']) for r in apart[:5])))
    out.append('Columns: offered/s and taken/s are datagrams per second sent and read by the '
               'receiver (UDP InDatagrams); lost% = not read, rcvbuf% = dropped at the full '
               'receive buffer; latest = runs whose final output equalled the last frame of '
               'every sender; cpu ns/p = receiver CPU time per datagram read (utime+stime, '
               'read at nanosecond precision from the threads\' schedstat); '
               'wake/s = how often the window\'s thread (the main thread) was switched in per '
               'second of flood (its schedstat; the windowed node only); '
               'poll p50/max in ms from ArtPoll to ArtPollReply during the flood; p.lost = '
               'polls unanswered within 1 s; RSS MB = VmHWM during the flood.')
    print('\n'.join(out))


def latency(paths):
    """Medians over runs of the latency tool's percentiles, per receiver."""
    runs = collections.defaultdict(list)
    for path in paths:
        match = re.match(r'latency-(.+)-run\d+\.txt$', os.path.basename(path))
        receiver = match.group(1) if match else 'veltrane'
        try:
            with open(path) as f:
                for line in f:
                    if line.startswith('latency '):
                        kv = parse_kv(line)
                        if int(kv.get('n', '0')) > 0:
                            runs[receiver].append(kv)
        except OSError:
            pass
    for receiver, found in runs.items():
        def med(key):
            return median([int(r[key]) / 1000.0 for r in found])
        missed = sum(int(r.get('missed', '0')) for r in found)
        print('Latency (%s, one frame at a time: datagram sent -> output line of the first '
              'device changed), medians of %d run(s): p50 %.2f ms, p99 %.2f ms, max %.2f ms; '
              '%d frame(s) per run, %d never showed' %
              (receiver, len(found), med('p50_us'), med('p99_us'), med('max_us'),
               int(found[0]['n']), missed))


def handover(rate, paths):
    """Medians over runs of the node's hand-over wait, per receiver."""
    runs = collections.defaultdict(list)
    for path in paths:
        match = re.match(r'handover-(.+)-run\d+\.txt$', os.path.basename(path))
        if not match:
            continue
        kv = {}
        try:
            with open(path) as f:
                for line in f:
                    parts = line.split()
                    if len(parts) == 2:
                        kv[parts[0]] = float(parts[1])
        except OSError:
            continue
        if kv.get('count', 0) > 0:
            runs[match.group(1)].append(kv)
    for receiver, found in sorted(runs.items()):
        def med(key):
            return median([r[key] for r in found])
        p99 = med('p99_us')
        print('Hand-over wait (%s, %s datagrams/s: kernel receive time -> output handed to the '
              'library), medians of %d run(s): p50 %d us, p99 %d us, p99.9 %d us, max %.0f us '
              '(%d datagrams a run)  %s p99 under 1 ms' %
              (receiver, rate, len(found), med('p50_us'), p99, med('p999_us'), med('max_us'),
               int(med('count')), 'ok  ' if p99 < 1000 else 'MISS'))


def main(argv):
    if len(argv) == 4 and argv[1] == 'check':
        print(check(argv[2], argv[3]))
        return 0
    if len(argv) == 3 and argv[1] == 'table':
        table(argv[2])
        return 0
    if len(argv) >= 2 and argv[1] == 'latency':
        latency(argv[2:])
        return 0
    if len(argv) >= 3 and argv[1] == 'handover':
        handover(argv[2], argv[3:])
        return 0
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == '__main__':
    sys.exit(main(sys.argv))
