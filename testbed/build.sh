#!/usr/bin/env bash
# Builds every testbed program into the directory given as $1.
set -euo pipefail
out=${1:?usage: build.sh OUTDIR}
here=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$out"
export GO111MODULE=off GOPATH="$here:/usr/share/gocode" GOFLAGS=-mod=mod GOCACHE="${GOCACHE:-$here/../build/gocache}"
unset GOFLAGS
for d in "$here"/src/testbed/cmd/*/; do
  [ -d "$d" ] || continue
  # A program directory without sources yet (work in progress) is skipped.
  ls "$d"*.go >/dev/null 2>&1 || continue
  name=$(basename "$d")
  go build -o "$out/$name" "testbed/cmd/$name"
done
