#!/usr/bin/env bash
# Installs the Debian 12 packages a fresh machine lacks; a machine that has
# them all never touches the network. Run with the packages as arguments
# (bash scripts/deps.sh PACKAGE...), or sourced for snv_need (as
# scripts/kernel-env.sh does). Messages go to stderr: the callers' stdout
# carries results.

snv_apt_updated=0

snv_installed() {
  [ "$(dpkg-query -W -f='${db:Status-Status}' "$1" 2>/dev/null)" = installed ]
}

# snv_need PACKAGE...: installs those not installed yet.
snv_need() {
  local missing=() pkg sudo=""
  for pkg in "$@"; do
    snv_installed "$pkg" || missing+=("$pkg")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  [ "$(id -u)" -eq 0 ] || sudo=sudo
  echo "installing: ${missing[*]}" >&2
  # Another script of the same run may be installing too: wait for its lock.
  if [ "$snv_apt_updated" -eq 0 ]; then
    $sudo apt-get -o DPkg::Lock::Timeout=900 update -qq >&2
    snv_apt_updated=1
  fi
  DEBIAN_FRONTEND=noninteractive $sudo apt-get -o DPkg::Lock::Timeout=900 install -y -qq \
    --no-install-recommends "${missing[@]}" >&2
}

if [ "${BASH_SOURCE[0]}" = "$0" ]; then
  set -euo pipefail
  snv_need "$@"
fi
