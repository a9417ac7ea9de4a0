#!/bin/sh
# standins_test.sh SANDBOX STANDINS
#
# A program in a tree under /tmp (its build directory, say) runs under the
# stand-ins, finds the rest of its tree there, and has a /tmp of its own:
# the machine's files in /tmp stay out of its sight, and what it leaves
# there stays out of the machine's.
set -eu
sandbox=$1
standins=$2
tree=$(mktemp -d /tmp/pv-standins-test.XXXXXX)
trap 'rm -rf "$tree" "$tree.outside" "$tree.inside"' EXIT
mkdir -p "$tree/bin" "$tree/lib"
echo "data of the tree" >"$tree/lib/data"
: >"$tree.outside"
cat >"$tree/bin/probe" <<PROBE
#!/bin/sh
cat "$tree/lib/data"
[ ! -e "$tree.outside" ] || { echo "the machine's /tmp is in sight"; exit 1; }
: >"$tree.inside"
PROBE
chmod +x "$tree/bin/probe"
status=0
out=$("$sandbox" -d -p /opt/vok -p /opt/bin -p /opt/tyk -- "$standins" "$tree/bin/probe") ||
    status=$?
[ $status -ne 77 ] || exit 77
[ $status -eq 0 ] || { echo "standins_test: the program failed ($status): $out"; exit 1; }
[ "$out" = "data of the tree" ] || { echo "standins_test: unexpected output: $out"; exit 1; }
[ ! -e "$tree.inside" ] || { echo "standins_test: the run wrote into the machine's /tmp"; exit 1; }
echo "standins_test: passed"
