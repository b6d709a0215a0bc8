#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""Prints the current 512 values of an olad universe as one hex line.

olad has no command-line reader of a universe's values; its RPC GetDmx is the
only way to see what it ended on. Usage: ola_fetch.py UNIVERSE (run it in the
namespace where olad runs: the RPC port is 127.0.0.1:9010 there).
"""
import sys

from ola.ClientWrapper import ClientWrapper


def main():
    universe = int(sys.argv[1])
    wrapper = ClientWrapper()
    result = {}

    def done(status, _universe, data):
        result['ok'] = status.Succeeded()
        result['message'] = status.message
        result['data'] = bytes(data)
        wrapper.Stop()

    wrapper.AddEvent(5000, wrapper.Stop)  # never wait for ever
    wrapper.Client().FetchDmx(universe, done)
    wrapper.Run()
    if not result.get('ok'):
        print('ola_fetch: GetDmx failed: %s' % result.get('message', 'no answer'),
              file=sys.stderr)
        return 1
    data = result['data'][:512].ljust(512, b'\0')
    print(data.hex())
    return 0


if __name__ == '__main__':
    sys.exit(main())
