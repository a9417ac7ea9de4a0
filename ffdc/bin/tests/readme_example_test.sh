#!/usr/bin/env bash
# readme_example_test.sh README BIN_DIR
#
# Runs the script example of the ffdc README exactly as it is written there
# (the indented block that begins with "#!/bin/sh"), with the commands of
# BIN_DIR installed where the example names them. Runs under
# `testing/sandbox -d`: the fixed paths and the network are the sandbox's.
set -euo pipefail

readme=$1
bin=$2
if [[ -z "${PV_SANDBOXED:-}" ]]; then
    echo "readme_example_test: run under testing/sandbox -d" >&2
    exit 2
fi

fail() {
    echo "readme_example_test: $*" >&2
    exit 1
}

# The example, its indentation removed: from the "#!/bin/sh" line to the
# first line that is neither indented nor empty. It is demo.sh, under the
# name it gives itself.
dir=$(mktemp -d /tmp/readme_example.XXXXXX)
trap 'rm -rf "$dir"' EXIT
script=$dir/demo.sh
awk '
    /^    #!\/bin\/sh$/ && !done { inside = 1 }
    inside && /^[^ ]/ { inside = 0; done = 1 }
    inside { sub(/^    /, ""); print }
' "$readme" >"$script"
[[ -s "$script" ]] || fail "no example beginning with #!/bin/sh in $readme"
chmod 0755 "$script"

# The commands where the example runs them, and the folders they write.
mkdir -p /usr/sbin/pavo/bin /var/adm/ffdc/stacks /var/adm/ffdc/dumps
for c in "$bin"/ffdc_*; do
    if [[ -f "$c" && -x "$c" ]]; then install -m 0755 "$c" /usr/sbin/pavo/bin/; fi
done
[[ -x /usr/sbin/pavo/bin/ffdc_pushstack ]] || fail "no ffdc commands in $bin"

# A failure identifier names the node by an Ethernet adapter's address: the
# sandbox's own network gets one, on a link that reaches nowhere.
ip link add eth0 type veth peer name eth0peer
ip addr add 192.0.2.1/24 dev eth0
ip link set eth0peer up
ip link set eth0 up

status=0
(cd "$dir" && ./demo.sh) >"$dir/out" 2>"$dir/err" || status=$?
if [[ $status -ne 0 ]]; then
    cat "$dir/out" "$dir/err" >&2
    fail "the example ended with status $status"
fi
# The report of the incident the example recorded, in its own stack, under
# the script's name.
grep -q ' demo\.sh  *the disk failed$' "$dir/out" || {
    cat "$dir/out" "$dir/err" >&2
    fail "the report does not show the example's incident"
}
stacks=(/var/adm/ffdc/stacks/*)
[[ ${#stacks[@]} -eq 1 && -f "${stacks[0]}" ]] || fail "not one stack file: ${stacks[*]}"
echo "the README's example ran: $(grep -c . "$script") lines"
