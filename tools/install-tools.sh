#!/usr/bin/env bash
# Installs the system tools that `make bench` and `make check` need beyond
# `make test`, from Debian's packages, only when missing.  Arguments name what
# is needed:
#   valgrind    valgrind with callgrind.h (bench: instruction counts; check:
#               the memcheck smoke set)
#   sanitizers  gcc's AddressSanitizer and UBSan runtimes (libasan8, libubsan1:
#               g++-12 brings them)
set -euo pipefail
missing=""
for tool in "$@"; do
    case "$tool" in
    valgrind)
        { command -v valgrind >/dev/null 2>&1 && [ -f /usr/include/valgrind/callgrind.h ]; } \
            || missing="$missing valgrind"
        ;;
    sanitizers)
        { [ -e "$(g++ -print-file-name=libasan.so)" ] && [ -e "$(g++ -print-file-name=libubsan.so)" ]; } \
            || missing="$missing libasan8 libubsan1 g++-12"
        ;;
    *)
        echo "install-tools: unknown tool '$tool' (valgrind, sanitizers)" >&2
        exit 2
        ;;
    esac
done
[ -z "$missing" ] && exit 0
if ! command -v apt-get >/dev/null 2>&1; then
    echo "install-tools: needed:$missing (no apt-get here)" >&2
    exit 1
fi
if [ "$(id -u)" = 0 ]; then sudo=""; else sudo="sudo"; fi
echo "install-tools: installing$missing" >&2
$sudo apt-get update -qq >&2
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq $missing >&2
