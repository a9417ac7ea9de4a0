#!/usr/bin/env bash
# Every program and library of the build tree has a RUNPATH (or RPATH) made
# only of real directories: an empty entry makes the loader look in the
# working directory, and the node runs these programs as root.
# Usage: runpath_test.sh BUILD_DIR
set -u
top=${1:?usage: runpath_test.sh BUILD_DIR}
checked=0
bad=0
while IFS= read -r -d '' f; do
    [[ $(head -c 4 "$f" 2>/dev/null | od -An -c | tr -d ' ') == '177ELF' ]] || continue
    checked=$((checked + 1))
    while IFS= read -r path; do
        case ":$path:" in
            *::*) echo "FAIL: $f: empty entry in [$path]"; bad=$((bad + 1)) ;;
        esac
        IFS=: read -ra parts <<< "$path"
        for p in "${parts[@]}"; do
            [[ -z $p || $p == /* || $p == \$ORIGIN* ]] && continue
            echo "FAIL: $f: relative entry '$p' in [$path]"
            bad=$((bad + 1))
        done
    done < <(readelf -d "$f" 2>/dev/null | sed -n 's/.*(R\(UN\)\{0,1\}PATH).*\[\(.*\)\]$/\2/p')
done < <(find "$top" -type f \( -perm -u+x -o -name '*.so' -o -name '*.so.*' \) -not -path '*/CMakeFiles/*' -print0)
if (( checked == 0 )); then
    echo "FAIL: no programs or libraries found under $top"
    exit 1
fi
(( bad == 0 )) || exit 1
echo "ok: $checked programs and libraries"
