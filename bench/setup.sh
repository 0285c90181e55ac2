#!/bin/sh
# Installs what the benchmarks need beyond the build tools: valgrind, whose
# callgrind counts the instructions of each fast operation.
set -e
if command -v valgrind >/dev/null 2>&1 && [ -f /usr/include/valgrind/callgrind.h ]; then
    exit 0
fi
if [ "$(id -u)" -ne 0 ]; then
    echo "bench/setup.sh: valgrind is missing; install it (apt-get install valgrind) as root" >&2
    exit 1
fi
apt-get update -qq
DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends valgrind >/dev/null
