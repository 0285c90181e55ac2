#!/usr/bin/env bash
# Installs what `make check` needs beyond `make test`, from Debian's packages
# when missing: gcc's sanitizer runtimes (libasan8, libubsan1: g++-12 brings
# them) and valgrind.
set -euo pipefail
missing=""
[ -e "$(g++ -print-file-name=libasan.so)" ] && [ -e "$(g++ -print-file-name=libubsan.so)" ] \
    || missing="$missing libasan8 libubsan1 g++-12"
command -v valgrind >/dev/null 2>&1 || missing="$missing valgrind"
[ -z "$missing" ] && exit 0
if ! command -v apt-get >/dev/null 2>&1; then
    echo "install-check-tools: needed:$missing (no apt-get here)" >&2
    exit 1
fi
if [ "$(id -u)" = 0 ]; then sudo=""; else sudo="sudo"; fi
echo "install-check-tools: installing$missing" >&2
$sudo apt-get update -qq >&2
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq $missing >&2
