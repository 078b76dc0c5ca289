#!/usr/bin/env bash
# Installs every Debian package the project needs to build, test and run. Idempotent: when all
# packages are present it prints nothing and changes nothing.
set -euo pipefail

packages=(
  # toolchain and tests
  g++ cmake make pkg-config clang-format-14 googletest libgtest-dev libgmock-dev
  # gRPC and Protocol Buffers, with the libraries under gRPC (their static archives are linked)
  libgrpc++-dev libgrpc-dev libabsl-dev libre2-dev libc-ares-dev protobuf-compiler-grpc libprotobuf-dev
  protobuf-compiler
  # Boost 1.81 (JSON comes separately)
  libboost1.81-all-dev libboost-json1.81-dev
  # logging, HTTP, cryptography
  libspdlog-dev libfmt-dev libcurl4-openssl-dev libssl-dev libengine-gost-openssl libbotan-2-dev
  # programs the module and its tests run
  tar gzip openssl procps e2fsprogs genisoimage util-linux
  # the benchmark's memory figures
  time
)

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$p")
done

[[ ${#missing[@]} -eq 0 ]] && exit 0

if [[ $(id -u) -ne 0 ]]; then
  sudo=sudo
else
  sudo=
fi
echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
