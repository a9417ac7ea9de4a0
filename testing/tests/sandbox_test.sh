#!/usr/bin/env bash
# Proves that the sandbox hides the real paths and that nothing written inside
# appears outside.
set -u
sandbox=$1
fail=0
# The fixed paths of the system and the test paths of this script: on a
# machine where none of them exist the sandbox must work the same.
hidden=(/var/pv /var/adm /var/dov /var/zo /usr/sbin/pavo /usr/sbin/dovctl /usr/lib/nls /etc/opt/vok
        /opt/tyk /usr/pv-sandbox-test)
if [[ "${2:-}" == --hidden ]]; then
    # Inside a private mount namespace of root's: the parents get overlays
    # whose upper layers (on a tmpfs) hide those paths; nothing reaches the
    # machine.
    layers=$3
    mount -t tmpfs sandbox-test "$layers"
    for d in /var /usr /etc /opt; do
        [[ -d "$d" ]] || continue
        n=${d//\//_}
        mkdir -p "$layers/$n/u" "$layers/$n/w"
        mount -t overlay sandbox-test -o "lowerdir=$d,upperdir=$layers/$n/u,workdir=$layers/$n/w" "$d"
    done
    rm -rf "${hidden[@]}"
    echo "(again, on a machine without ${hidden[*]})"
fi
check() { if ! eval "$2"; then echo "FAIL: $1"; fail=1; else echo "ok: $1"; fi; }
# An ordinary user's sandbox printed x, or said in its one line that the
# kernel refuses it an overlay (a skip, not a failure).
user_check() {
    case "$out" in
    *"the kernel refuses"*) echo "skip: $1: $out" ;;
    *) check "$1" '[ "$out" = x ]' ;;
    esac
}

mine=$(mktemp -d)
trap 'rm -rf "$mine"' EXIT
echo outside >"$mine/kept"
before=$(ls -a /var /usr /usr/sbin /usr/lib /opt /etc 2>/dev/null | md5sum)

out=$("$sandbox" -p "$mine" -p "$mine/new/deep" -- sh -c '
    for d in /var/pv /var/adm/ffdc /usr/sbin/pavo /usr/lib/nls/msg /var/dov "$0/new/deep"; do
        [ -d "$d" ] && [ -z "$(ls -A "$d")" ] || { echo "not empty or missing: $d"; exit 1; }
        echo probe >"$d/probe" || exit 1
    done
    [ ! -e "$0/kept" ] || { echo "real content visible"; exit 1; }
    [ "$PV_SANDBOXED" = 1 ] || exit 1
    echo inside-ok' "$mine")
check "paths are fresh and writable inside" '[ "$out" = inside-ok ]'
check "files written inside do not appear outside" \
    '[ ! -e /var/pv/probe ] && [ ! -e /usr/sbin/pavo/probe ] && [ ! -e /usr/lib/nls/msg/probe ]'
check "existing content outside is untouched" '[ "$(cat "$mine/kept")" = outside ] && [ ! -e "$mine/probe" ] && [ ! -e "$mine/new" ]'
check "no directories were created outside" '[ "$(ls -a /var /usr /usr/sbin /usr/lib /opt /etc 2>/dev/null | md5sum)" = "$before" ]'
# An existing path and a missing one with a common ancestor: the overlay that
# makes room for the missing one must not hide the mount on the existing one.
two=$(mktemp -d)
trap 'rm -rf "$mine" "$two"' EXIT
mkdir "$two/have" && echo real >"$two/have/file"
out=$("$sandbox" -p "$two/have" -p "$two/missing/deep" -- sh -c \
    '[ -z "$(ls -A "$0/have")" ] && [ -d "$0/missing/deep" ] && echo fresh' "$two")
check "a mount for a missing path hides no other" '[ "$out" = fresh ] && [ ! -e "$two/missing" ]'
# Without -d the process tree and the network are the machine's.
out=$("$sandbox" sh -c '[ "$PPID" != 1 ] && [ "$(ls /proc | grep -c "^[0-9]")" -gt 1 ] && echo shared')
check "without -d no process namespace" '[ "$out" = shared ]'
# What daemons need (-d): their own process tree with the sandbox as its init,
# System V objects, ports, and the "hub" service.
marker=300.$$
out=$("$sandbox" -d sh -c '
    [ "$PPID" = 1 ] || { echo "parent is not process 1"; exit 1; }
    [ "$(ls /proc | grep -c "^[0-9]")" -lt 10 ] || { echo "outside processes visible"; exit 1; }
    getent services hub/tcp >/dev/null && getent services hub/udp >/dev/null || { echo "no hub"; exit 1; }
    ipcmk -Q >/dev/null && [ "$(ipcs -q | grep -c "^0x")" = 1 ] || { echo "queue"; exit 1; }
    if command -v ip >/dev/null; then ip link show lo | grep -q "UP" || { echo "lo down"; exit 1; }; fi
    echo probe >"/usr/sbin/pv-probe.$0" || { echo "/usr/sbin not writable"; exit 1; }
    setsid sleep "$0" </dev/null >/dev/null 2>&1 &
    echo daemon-ok' "$marker" 2>&1)
check "private process, IPC and network namespaces with the hub service" '[ "$out" = daemon-ok ]'
check "a program installed in /usr/sbin stays inside" '[ ! -e "/usr/sbin/pv-probe.$marker" ]'
# Whether a process runs the command line "sleep MARKER" (arguments joined).
sleeping() {
    local f
    for f in /proc/[0-9]*/cmdline; do
        [ "$( { tr -d '\0' <"$f"; } 2>/dev/null)" = "sleep$marker" ] && return 0
    done
    return 1
}
check "nothing started inside outlives the sandbox" '! sleeping'
check "the real services file is untouched" '! grep -q "12347/" /etc/services'
# The node's system log: a private /dev, where /dev/log can be made and the
# devices still work, and an empty private /etc/syslog.conf.
if [ "$(id -u)" -eq 0 ]; then
    had_conf=$([ -e /etc/syslog.conf ] && cat /etc/syslog.conf || echo none)
    out=$("$sandbox" -d sh -c '[ ! -s /etc/syslog.conf ] && echo "*.* /x" >/etc/syslog.conf &&
        : >/dev/log.pv-probe && [ -e /dev/log.pv-probe ] && echo x >/dev/null &&
        head -c 1 /dev/zero | wc -c')
    check "a private /dev and /etc/syslog.conf" '[ "$out" = 1 ] && [ ! -e /dev/log.pv-probe ] &&
        [ "$([ -e /etc/syslog.conf ] && cat /etc/syslog.conf || echo none)" = "$had_conf" ]'
fi
# A path missing under /usr takes an overlay of /usr: the private /usr/sbin
# of daemons stays a mount point of its own, where a node installs the
# controller's command.
out=$("$sandbox" -d -p /usr/pv-sandbox-test/deep sh -c \
    'awk '"'"'$5 == "/usr/sbin" { f = 1 } END { exit !f }'"'"' /proc/self/mountinfo && [ -d /usr/pv-sandbox-test/deep ] &&
     echo x >/usr/sbin/pv-probe && echo own')
check "a private /usr/sbin is a mount point of its own" '[ "$out" = own ] && [ ! -e /usr/pv-sandbox-test ] && [ ! -e /usr/sbin/pv-probe ]'
check "exit status passes through" '! "$sandbox" false'
check "bad usage is refused" '! "$sandbox" -p relative true 2>/dev/null'
if [ "$(id -u)" -eq 0 ] && id nobody >/dev/null 2>&1 && command -v setpriv >/dev/null; then
    out=$(setpriv --reuid=nobody --regid=nogroup --clear-groups "$sandbox" sh -c 'echo x >/var/pv/probe && cat /var/pv/probe' 2>&1)
    user_check "works for an ordinary user"
    out=$(setpriv --reuid=nobody --regid=nogroup --clear-groups "$sandbox" -d sh -c '[ "$PPID" = 1 ] && getent services hub >/dev/null && echo x >/var/dov/probe && cat /var/dov/probe' 2>&1)
    user_check "works for an ordinary user with -d"
fi
# Last, the same checks where the fixed paths never existed. Overlays stack
# two deep at most: on a machine whose /var or /usr is an overlay already,
# the hiding overlay leaves the sandbox none.
stacked=$(findmnt -n -o FSTYPE -T /var; findmnt -n -o FSTYPE -T /usr)
if [[ "${2:-}" != --hidden && $(id -u) -eq 0 && "$stacked" == *overlay* ]]; then
    echo "skip: again where the fixed paths never existed: /var or /usr is an overlay already"
elif [[ "${2:-}" != --hidden && $(id -u) -eq 0 ]]; then
    layers=$(mktemp -d)
    unshare --mount --propagation private "$0" "$sandbox" --hidden "$layers" || fail=1
    rmdir "$layers"
fi
exit $fail
