#!/usr/bin/env bash
# The main job: set-up and build, then encode a short demonstration file
# (varnek-demo.mp4 in the repository root) with the host program.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"

bash scripts/setup.sh

HOST="build/tools/varnek-encode"
if [[ ! -x "$HOST" ]]; then
  echo "demo: the host program $HOST is not part of this build yet; the library is built, nothing was encoded."
  exit 0
fi

# -y: a second run replaces the file of the first.
"$HOST" -y -o "$ROOT/varnek-demo.mp4"
echo "demo: wrote $ROOT/varnek-demo.mp4"
