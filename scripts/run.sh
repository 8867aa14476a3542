#!/usr/bin/env bash
# Sets up the machine, builds, and starts the relay in the foreground with its state in
# ./state of the checkout. Extra arguments go to the relay (e.g. --no-backend).
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
./scripts/build.sh build -DVANTORIC_TESTS=OFF
./build/vantoric version
./build/vantoric relay key --state "$PWD/state"
exec ./build/vantoric relay --state "$PWD/state" "$@"
