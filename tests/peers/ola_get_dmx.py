#!/usr/bin/python3
# SPDX-License-Identifier: MIT
# Prints the levels olad holds for a universe, space-separated, through its
# RPC (on this namespace's loopback); exits non-zero when olad says no.
#   ola_get_dmx.py UNIVERSE
import sys

from ola.ClientWrapper import ClientWrapper

wrapper = ClientWrapper()
result = {"ok": False}


def got(status, universe, data):
    if status.Succeeded():
        result["ok"] = True
        print(" ".join(str(b) for b in data))
    else:
        print(status.message, file=sys.stderr)
    wrapper.Stop()


wrapper.Client().FetchDmx(int(sys.argv[1]), got)
wrapper.AddEvent(5000, wrapper.Stop)  # olad not answering: give up
wrapper.Run()
sys.exit(0 if result["ok"] else 1)
