#!/usr/bin/env bash
# Installs what is missing, builds, then starts the controller simulator and the suite stand-in
# with the sample device, and shows the DOVU device's channels live until you press q.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh
exec build/normal/bin/suitehost --sim build/normal/bin/dovusim tools/suitehost/dovu1.desc
