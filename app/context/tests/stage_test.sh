#!/usr/bin/env bash
# The staged front end: ui/ copied as it is, app.js and style.css joined from the parts their order
# files list, config.js filled in; an unchanged file keeps its time, a file taken out of ui/ leaves
# the stage, and a wrong order file or a hand-made ui/app.js stops the build with a clear message.
#   stage_test.sh SOURCE_DIR
set -euo pipefail
script="$1/cmake/stage_ui.cmake"
work="$(mktemp -d)"; trap 'rm -rf "$work"' EXIT
ui="$work/ui"; parts="$work/parts"; out="$work/out"
mkdir -p "$ui/assets" "$parts/app" "$parts/style"
printf '<!doctype html>\n' > "$ui/index.html"
printf 'png' > "$ui/assets/old.png"
printf 'const a = 1;' > "$parts/app/one.js"          # no final line break
printf "const b = [a, ';'];\n" > "$parts/app/two.js"   # a semicolon inside a string stays as it is
printf 'body { margin: 0 }\n' > "$parts/style/base.css"
printf '# the app\n\napp/one.js\n  app/two.js  \n' > "$parts/app.js.order"
printf 'style/base.css\n' > "$parts/style.css.order"
printf "v = '@BRINDLEMOOR_VERSION@' + '@BRINDLEMOOR_HOSTED_BACKEND_ORIGIN@';\n" > "$parts/config.js.in"

stage() {
  cmake -DSTAGE_UI=1 -DUI_DIR="$ui" -DPARTS_DIR="$parts" -DOUT_DIR="$out" -DSTAMP="$work/stamp" \
    -DBRINDLEMOOR_VERSION=1.2.3 -DBRINDLEMOOR_HOSTED_BACKEND_ORIGIN=https://example.org -P "$script"
}
expect() {  # expect FILE TEXT
  [ "$(cat "$1")" = "$2" ] || { echo "$1 holds:"; cat "$1"; echo "wanted:"; echo "$2"; exit 1; }
}

stage >/dev/null
expect "$out/app.js" "$(printf '// ---- app/one.js\nconst a = 1;\n// ---- app/two.js\nconst b = [a, \x27;\x27];')"
expect "$out/style.css" "$(printf '/* ---- style/base.css */\nbody { margin: 0 }')"
expect "$out/config.js" "v = '1.2.3' + 'https://example.org';"
cmp -s "$ui/index.html" "$out/index.html" && cmp -s "$ui/assets/old.png" "$out/assets/old.png" || { echo "ui/ was not copied"; exit 1; }

touch -d '2001-01-01' "$out/app.js" "$out/index.html"
rm "$ui/assets/old.png"
stage >/dev/null
[ "$(stat -c %Y "$out/app.js")" = "$(date -d 2001-01-01 +%s)" ] || { echo "an unchanged app.js was written again"; exit 1; }
[ "$(stat -c %Y "$out/index.html")" = "$(date -d 2001-01-01 +%s)" ] || { echo "an unchanged index.html was copied again"; exit 1; }
[ ! -e "$out/assets/old.png" ] || { echo "a file taken out of ui/ stayed on the stage"; exit 1; }

fails_with() {  # fails_with TEXT
  local log; if log="$(stage 2>&1)"; then echo "staging should have failed with: $1"; exit 1; fi
  # A here-string, not a pipe: under pipefail a writer that grep -q no longer reads dies of SIGPIPE.
  grep -qF -- "$1" <<< "$(tr -s ' \n' ' ' <<< "$log")" || { echo "no \"$1\" in:"; echo "$log"; exit 1; }
}
printf 'app/one.js\napp/three.js\n' > "$parts/app.js.order"
fails_with "app.js.order lists app/three.js, which is not a file"
printf 'app/one.js\napp/one.js\n' > "$parts/app.js.order"
fails_with "app.js.order lists app/one.js twice"
printf 'const a = 2;\n' > "$parts/app/three.js"
printf 'app/one.js\napp/three.js\n' > "$parts/app.js.order"
fails_with "The joined app.js does not parse"
[ ! -e "$out/app.js" ] || { echo "an app.js that does not parse stayed on the stage"; exit 1; }
printf 'app/one.js\n' > "$parts/app.js.order"
printf 'stale' > "$ui/app.js"
fails_with "ui/app.js is built from ui-parts/"
echo "stage ok"
