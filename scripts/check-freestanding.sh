#!/usr/bin/env bash
# Every symbol the freestanding module objects need from outside must be one
# the kernel provides: the platform layer (kapi_*) or the kernel's own string
# and formatting routines. Anything else (operator new, __cxa_*, a C++ library
# function) would not link into the kernel.
set -euo pipefail
[ $# -gt 0 ] || { echo "usage: $0 OBJECT..." >&2; exit 2; }
defined=$(nm --defined-only -j "$@" 2>/dev/null | sort -u)
undefined=$(nm -u -j "$@" | sort -u)
allowed='^(kapi_[A-Za-z0-9_]+|memset|memcpy|memmove|memcmp|strlen|strnlen|strncmp|snprintf|__fentry__)$'
bad=$(comm -23 <(echo "$undefined") <(echo "$defined") | grep -vE "$allowed" || true)
if [ -n "$bad" ]; then
  echo "freestanding objects need symbols the kernel does not provide:"
  echo "$bad"
  exit 1
fi
echo "freestanding objects: $# files, all outside symbols provided by the platform layer"
