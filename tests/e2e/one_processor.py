#!/usr/bin/env python3
"""Runs a command held to the first processor this process may run on.

Taken from the affinity mask rather than a fixed number, so a run already held to other processors
(a CI runner's own pinning, a container) keeps to its own.
"""
import os
import sys

allowed = sorted(os.sched_getaffinity(0))
os.sched_setaffinity(0, allowed[:1])
os.execvp(sys.argv[1], sys.argv[1:])
