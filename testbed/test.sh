#!/usr/bin/env bash
# Runs the testbed's own Go tests.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
export GO111MODULE=off GOPATH="$here:/usr/share/gocode" GOCACHE="${GOCACHE:-$here/../build/gocache}"
if ! ls "$here"/src/testbed >/dev/null 2>&1; then echo "no testbed packages"; exit 0; fi
go test -count=1 testbed/...
