#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The end-to-end verdicts: "ended on the last frame" and the ratio columns."""
import csv
import importlib.util
import io
import os
import tempfile
import unittest
from contextlib import redirect_stderr, redirect_stdout

HERE = os.path.dirname(os.path.abspath(__file__))
MODULE_SOURCE = importlib.util.spec_from_file_location(
    'report', os.path.join(HERE, '..', '..', 'bench', 'e2e', 'report.py'))
report = importlib.util.module_from_spec(MODULE_SOURCE)
MODULE_SOURCE.loader.exec_module(report)


def frame(seq, sender):
    """As the load generator fills it: number, sender, then a moving ramp."""
    data = bytearray(seq.to_bytes(4, 'big')) + bytes([sender])
    base = (seq + 37 * sender) & 0xFF
    data += bytes((base + i) & 0xFF for i in range(5, 512))
    return bytes(data)


def loadgen_output(*senders):
    lines = []
    for sender_id, address, last_seq in senders:
        lines.append('sender id=%d from=%s sent=%d errors=0 seconds=1.000 rate=1000 '
                     'first_seq=1 last_seq=%d frame=%s' %
                     (sender_id, address, 0 if last_seq is None else last_seq,
                      last_seq or 0, frame(last_seq or 0, sender_id).hex()))
    lines.append('total sent=1 seconds=1.000 rate=1000')
    return '\n'.join(lines) + '\n'


class CheckTest(unittest.TestCase):
    A = (1, '2.16.0.2', 5000)
    B = (2, '2.16.0.3', 4990)

    def verdict(self, loadgen, finals):
        with tempfile.TemporaryDirectory() as d:
            lg = os.path.join(d, 'lg')
            fin = os.path.join(d, 'fin')
            with open(lg, 'w') as f:
                f.write(loadgen)
            with open(fin, 'w') as f:
                f.write(''.join('frame src=%s hex=%s\n' % (src, data.hex())
                                for src, data in finals))
            with redirect_stderr(io.StringIO()):
                return report.check(lg, fin)

    def test_cases(self):
        htp = bytes(max(a, b) for a, b in zip(frame(5000, 1), frame(4990, 2)))
        cases = [
            ('one sender, its last frame', [self.A], [('2.16.0.2', frame(5000, 1))], 'ok'),
            ('one sender, one frame earlier', [self.A], [('2.16.0.2', frame(4999, 1))],
             'stale'),
            ('one sender, merged output is its last frame', [self.A],
             [('*', frame(5000, 1))], 'ok'),
            ('two senders, each source slot on its last frame', [self.A, self.B],
             [('2.16.0.2', frame(5000, 1)), ('2.16.0.3', frame(4990, 2))], 'ok'),
            ('two senders, one slot stale', [self.A, self.B],
             [('2.16.0.2', frame(5000, 1)), ('2.16.0.3', frame(4989, 2))], 'stale'),
            ('two senders, merged output is the highest of both', [self.A, self.B],
             [('*', htp)], 'ok'),
            ('two senders, merged output is only the latest sender', [self.A, self.B],
             [('*', frame(5000, 1))], 'stale'),
            ('four merged outputs, all on the last frame', [self.A],
             [('*', frame(5000, 1))] * 4, 'ok'),
            ('four merged outputs, the third one behind', [self.A],
             [('*', frame(5000, 1))] * 2 + [('*', frame(4999, 1)), ('*', frame(5000, 1))],
             'stale'),
            ('final state unreadable', [self.A], [], 'na'),
            ('frames of other sources only', [self.A], [('2.16.0.9', frame(5000, 1))], 'na'),
            ('nothing sent', [(1, '2.16.0.2', None)], [('2.16.0.2', frame(0, 1))], 'na'),
        ]
        for name, senders, finals, want in cases:
            with self.subTest(name):
                self.assertEqual(self.verdict(loadgen_output(*senders), finals), want)


class TableTest(unittest.TestCase):
    def test_ratio_is_the_median_of_per_run_ratios(self):
        # Per run olad/floor = 3, 1, 3: the median ratio is 3, while the ratio
        # of the medians (300 / 150) would be 2.
        rows = []
        for run, floor_ns, olad_ns in ((1, 100, 300), (2, 200, 200), (3, 150, 450)):
            for receiver, ns in (('floor', floor_ns), ('olad', olad_ns)):
                rows.append({'run': run, 'receiver': receiver, 'scenario': '1x1000',
                             'senders': 1, 'rate': 1000, 'seconds': 1, 'sent': 1000,
                             'send_rate': 1000, 'taken': 1000, 'rcvbuf_errors': 0,
                             'cpu_ns': ns * 1000, 'cpu_ticks': 0, 'hwm_kb': 2048,
                             'poll_sent': 10, 'poll_answered': 10, 'poll_p50_us': 150,
                             'poll_p99_us': 300, 'poll_max_us': 300, 'latest': 'ok'})
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, 'results.csv')
            with open(path, 'w', newline='') as f:
                w = csv.DictWriter(f, fieldnames=list(rows[0]))
                w.writeheader()
                w.writerows(rows)
            out = io.StringIO()
            with redirect_stdout(out):
                report.table(path)
        olad = [l for l in out.getvalue().splitlines() if l.split()[1:2] == ['olad']]
        self.assertEqual(len(olad), 1)
        fields = olad[0].split()
        # flood receiver offered taken lost rcvbuf latest cpu x-floor x-olad ...
        self.assertEqual(fields[6], '3/3')
        self.assertEqual(fields[7], '300')
        self.assertEqual(fields[8], '3.00')
        self.assertEqual(fields[9], '1.00')


if __name__ == '__main__':
    unittest.main()
