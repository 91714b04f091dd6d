#!/usr/bin/env bash
# Installs every Debian package that building, testing and running the tool need.
# Idempotent: when everything is already installed it prints nothing and
# touches nothing.
set -euo pipefail

PACKAGES=(
  # build
  build-essential cmake pkg-config clang libclang-rt-14-dev
  libwxgtk3.2-dev libftp-dev zlib1g-dev googletest libgtest-dev
  # quelvard-cli --json
  nlohmann-json3-dev
  # payload packaging
  tar gzip
  # tests: display, simulated device, network lab
  xvfb xauth x11-utils xdotool imagemagick
  python3 python3-pyftpdlib bubblewrap busybox-static iproute2 procps
  # benchmark peer
  curl
  # package checks
  lintian desktop-file-utils
  # the documents' checks (tests/docs)
  shellcheck git
  # the Ansible rollout (deploy/ansible); python3-apt for its apt tasks
  ansible ansible-lint python3-apt
  # the rollout's lab: a real SSH server per site computer, sudo for the role's install
  openssh-server openssh-client sudo
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
echo "setup: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
