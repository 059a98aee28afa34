#!/usr/bin/env bash
# The committed pictures are what scripts/make-pictures draws from art/logo-mark.svg, byte for byte.
#   pictures_test.sh SOURCE_DIR
set -euo pipefail
root="$1"
out="$(mktemp -d)"; trap 'rm -rf "$out"' EXIT
"$root/scripts/make-pictures" "$out"
status=0
for file in ui/assets/favicon.png ui/assets/logo-mark.png ui/assets/logo-mark.webp app/icons/32x32.png \
            app/icons/128x128.png app/icons/128x128@2x.png app/icons/icon.icns app/icons/icon.ico; do
  cmp -s "$out/$file" "$root/$file" || { echo "$file differs from what the drawing gives; run scripts/make-pictures"; status=1; }
done
exit $status
