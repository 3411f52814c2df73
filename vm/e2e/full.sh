#!/bin/sh
# SPDX-License-Identifier: GPL-2.0
# snvctl backup's program for the full image: SNAP IMAGE.
# The status also goes to a file, so that it is known apart from snvctl's.
snvctl copy "$1" "$2" && cmp "$1" "$2"
s=$?
echo $s >/tmp/full.status
exit $s
