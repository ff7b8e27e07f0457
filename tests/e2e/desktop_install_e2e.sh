#!/usr/bin/env bash
# Runs inside dbus-run-session with DISPLAY set: `cmake --install` into a temporary prefix, then
# the installed program as a user starts it. The layout of a packaged program; the packaged road
# (the backend from the resources, its data and env file in the user's data folder, never beside
# the executable); the env file naming the fake cloud at its second address gives a window that
# signs in and reaches the cloud with no page origin added for the test; a second user (another
# HOME) shares nothing with the first.
#   desktop_install_e2e.sh BUILD_DIR WORK_DIR
set -uo pipefail
build=$1
work=$2/install
mkdir -p "$work"
root=$(cd "$(dirname "$0")/../.." && pwd)
passed=0
failed=0
source "$root/tests/e2e/e2e_lib.sh"

prefix="$work/prefix"
cmake --install "$build" --prefix "$prefix" >"$work/install.log" 2>&1
rc=$?
check "cmake --install lays the program out in the prefix (exit $rc)" "[[ $rc -eq 0 ]]" || tail -5 "$work/install.log"
app_dir="$prefix/lib/halvo-phone"
res="$app_dir/bundled-resources"
check "the program, with the backend, the env template and the data seed among its resources" \
  "[[ -x '$app_dir/halvo-phone' && -x '$res/backend-bundle/main/main' && -f '$res/.env.electron' && -d '$res/data' ]]"
check "the backend's PDF module beside it, where it looks first" "[[ -f '$res/backend-bundle/main/libhalvo_pdf_ops.so' ]]"
check "the command on the path starts the program" "[[ \$(readlink -f '$prefix/bin/halvo-phone') == '$app_dir/halvo-phone' ]]"
entry="$prefix/share/applications/halvo-phone.desktop"
check "the desktop entry handles halvo-phone:// addresses with the installed command" \
  "grep -qx 'MimeType=x-scheme-handler/halvo-phone;' '$entry' && grep -qxF 'Exec=\"$prefix/bin/halvo-phone\" %u' '$entry' && desktop-file-validate '$entry'"
check "the icon is in the hicolor theme" "[[ -f '$prefix/share/icons/hicolor/256x256/apps/halvo-phone.png' ]]"
check "the interface is inside the program, not beside it" \
  "[[ -z \$(find '$prefix' -name 'index.html' -o -name '*.js' | head -1) ]]"
touch "$work/installed.stamp"

# The fake cloud, reached at its second address (a cloud, not a local database, for the backend).
cloud_dir="$root/tests/fakes/cloud"
(cd "$cloud_dir" && exec node --import tsx src/main.ts --port 0 >"$work/cloud.out" 2>"$work/cloud.err") &
cloud_pid=$!
wait_for "grep -q FAKE_CLOUD_PORT= '$work/cloud.out'" 30
cloud_port=$(sed -n 's/^FAKE_CLOUD_PORT=//p' "$work/cloud.out" | head -1)
cloud_env=$(cd "$cloud_dir" && node --import tsx local.ts env "$cloud_port")
# The user's account, organisation and team: the signed-in console reads them from the database.
(cd "$cloud_dir" && node --import tsx local.ts seed "$cloud_port")
check "the fake cloud answers at its second address" "[[ '$cloud_env' == *HALVO_SUPABASE_URL=http://127.0.0.2:* ]]"

fake_opener "$work"

# start NAME HOME [VAR=value...]: the installed command as the desktop starts it, with only the
# display, the session bus and a home of its own.
start() {
  local name=$1 home=$2
  shift 2
  port=$(free_port)
  mkdir -p "$home"
  env -i PATH="$work/bin:/usr/bin:/bin" HOME="$home" DISPLAY="$DISPLAY" \
    DBUS_SESSION_BUS_ADDRESS="${DBUS_SESSION_BUS_ADDRESS:-}" ASAN_OPTIONS="$ASAN_OPTIONS" \
    NO_AT_BRIDGE=1 GTK_A11Y=none HALVO_PHONE_BACKEND_PORT="$port" \
    HALVO_PHONE_TEST_INTERVALS="kill_grace=500" "$@" \
    "$prefix/bin/halvo-phone" >"$work/$name.out" 2>"$work/$name.err" &
  app=$!
}
stop() {
  kill -TERM "$app" 2>/dev/null
  wait_for "! kill -0 $app 2>/dev/null" 20 || kill -KILL "$app" 2>/dev/null
  wait "$app" 2>/dev/null
}
api() { curl -s --max-time 10 "$@"; }

# The first user: XDG_DATA_HOME set, the env file naming the cloud before the first start.
home1="$work/home1"
data1="$work/home1/xdg-data"
A1="$data1/com.halvo.phone"
mkdir -p "$A1"
printf '%s\n' "$cloud_env" >"$A1/.env"
start first "$home1" XDG_DATA_HOME="$data1" \
  HALVO_PHONE_TEST_PAGE_SCRIPTS="$root/tests/e2e/sign-in-probe.js:$root/tests/e2e/policy-probe.js"
check "the installed program starts its backend from the resources" \
  "wait_for \"grep -qF 'Backend started (PID' '$A1/backend-startup.log'\" 60 && grep -qF 'Found backend binary: \"$res/backend-bundle/main/main\"' '$A1/backend-startup.log'"
check "the backend answers on the program's port" "wait_for \"api -o /dev/null 'http://127.0.0.1:$port/'\" 60"
check "the backend's data folder is under XDG_DATA_HOME, not beside the executable" \
  "wait_for '[[ -f \"$A1/data/vexo.db\" ]]' 30 && grep -qF 'Data dir: \"$A1/data\"' '$A1/backend-startup.log' && [[ -z \$(find '$prefix' -newer '$work/installed.stamp' -print -quit) ]]"
check "the user's env file keeps its cloud and takes the template's keys, readable by the user only" \
  "grep -qx 'HALVO_CLIENT_ID=halvo-phone-desktop' '$A1/.env' && grep -q '^HALVO_SUPABASE_URL=http://127.0.0.2:' '$A1/.env' && [[ \$(stat -c %a '$A1/.env') == 600 ]]"
check "the sign-in screen shows and its button is pressed" \
  "wait_for \"grep -aqF 'interface mark signin:screen' '$work/first.err'\" 90"
check "the desktop's opener got the cloud's sign-in address" \
  "wait_for \"grep -q '^http://127.0.0.2:$cloud_port/oauth-vexo?' '$work/opened'\" 30"
location=$(curl -s -o /dev/null -w '%{redirect_url}' "$(grep -m1 "^http://127.0.0.2:$cloud_port/oauth-vexo?" "$work/opened")")
answer=$(api "http://127.0.0.1:$port/api/halvo/callback?${location#*\?}&format=json")
check "the callback signs the first user in" "[[ '$answer' == *'\"success\":true'* ]]"
check "the page shows the signed-in frame" "wait_for \"grep -aqF 'interface mark signin:signed-in' '$work/first.err'\" 60"
# The page's own requests carry its origin; the backend's carry none.
page_read_db() {
  curl -s "http://127.0.0.1:$cloud_port/__admin/log?path_prefix=/rest/v1/" | grep -qF '"origin":"halvo://localhost"'
}
check "the page reached the cloud's database at 127.0.0.2 itself" "wait_for page_read_db 30"
[[ $failed -gt 0 ]] && curl -s "http://127.0.0.1:$cloud_port/__admin/log" | node -e '
  let s = ""; process.stdin.on("data", (d) => (s += d)).on("end", () => {
    for (const e of JSON.parse(s).entries) console.log(e.method, e.path, e.headers.origin ?? "-", e.status);
  })' | sort | uniq -c | head -40
check "no page address was refused by the page policy" "! grep -aF '[policy] blocked' '$work/first.out' '$work/first.err'"
wid=$(xdotool search --onlyvisible --pid "$app" 2>/dev/null | head -1)
[[ -n "$wid" ]] && import -window "$wid" "$build/desktop-installed.png" 2>/dev/null
token1=$(sqlite3 "$A1/data/vexo.db" "SELECT value FROM appsetting WHERE key = 'halvo_access_token'" 2>/dev/null)
check "the first user's sign-in is stored in their own data folder" "[[ -n '$token1' ]]"
stop

# The second user: another HOME, no XDG_DATA_HOME.
home2="$work/home2"
A2="$home2/.local/share/com.halvo.phone"
start second "$home2"
check "a second user's program keeps its data in their own HOME" \
  "wait_for \"grep -qF 'Backend started (PID' '$A2/backend-startup.log'\" 60 && wait_for '[[ -f \"$A2/data/vexo.db\" ]]' 30"
token2=$(sqlite3 "$A2/data/vexo.db" "SELECT value FROM appsetting WHERE key = 'halvo_access_token'" 2>/dev/null)
check "the second user is not signed in and has the template's env file, not the first's" \
  "[[ -z '$token2' ]] && grep -qx 'HALVO_CLIENT_ID=halvo-phone-desktop' '$A2/.env' && ! grep -q 'HALVO_SUPABASE_URL' '$A2/.env'"
check "nothing was written into the installed program" "[[ -z \$(find '$prefix' -newer '$work/installed.stamp' -print -quit) ]]"
stop
kill "$cloud_pid" 2>/dev/null
wait "$cloud_pid" 2>/dev/null
if [[ $failed -gt 0 ]]; then echo "--- first.err"; grep -av '^\[Backend' "$work/first.err" | tail -n 30; tail -n 20 "$A1/backend-startup.log"; fi
echo "$passed passed, $failed failed"
[[ $failed -eq 0 ]]
