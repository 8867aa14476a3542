#!/usr/bin/env bash
# Sets up the machine with what building and running need, builds the program and the
# command-line phone (build/vantoric, build/vantoric-phone), and starts the relay in the
# foreground with its state in ./state of the checkout. Extra arguments go to the relay (e.g.
# --no-backend).
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh run
./scripts/build.sh build -DVANTORIC_TESTS=OFF -DVANTORIC_PHONE=ON
./build/vantoric version
# The relay is not running yet: its warning that no relay serves the new keys is no news here.
./build/vantoric relay key --state "$PWD/state" 2> >(grep -v '^warning: no relay is serving' >&2)
exec ./build/vantoric relay --state "$PWD/state" "$@"
