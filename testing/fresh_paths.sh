# Sourced by testing/sandbox and testing/cluster/cluster, inside a private
# mount namespace: fresh directories at fixed paths, and private writable
# copies of directories, with nothing made on the machine's file system.
#
# fresh_paths SCRATCH [-w DIR]... [--] PATH...
#   Mounts a fresh tmpfs at every PATH (absolute). A PATH that does not
#   exist needs a place to be made in: mkdir on the real file system would
#   leave a trace outside, so its nearest existing ancestor first gets a
#   writable overlay whose layers lie in SCRATCH (a directory on a tmpfs of
#   the caller's). Every DIR (-w) gets such an overlay too, and is a mount
#   point of its own afterwards. Returns 1 on an error and 77 when the
#   kernel refuses an overlay to an ordinary user; either way the reason is
#   one line on standard error.

# Shortest first: a mount made later on an ancestor of an earlier one would
# hide it, and the real directory would show through again.
_fresh_by_depth() { printf '%s\n' "$@" | awk '{ print length($0) "\t" $0 }' | sort -n | uniq | cut -f2-; }

fresh_paths() {
    local scratch=$1 p a o err layer=0
    shift
    local writable=() paths=() overlays=() ancestors=()
    while [[ $# -gt 0 ]]; do
        case "$1" in
        -w) writable+=("$(realpath -m "$2")"); shift 2 ;;
        --) shift; break ;;
        *) break ;;
        esac
    done
    for p in "$@"; do
        [[ "$p" == /* ]] || { echo "sandbox: $p is not an absolute path" >&2; return 1; }
        paths+=("$(realpath -m "$p")")
    done
    ancestors=("${writable[@]}")
    for p in "${paths[@]}"; do
        [[ -d "$p" ]] && continue
        a=$(dirname "$p")
        while [[ ! -d "$a" ]]; do a=$(dirname "$a"); done
        ancestors+=("$a")
    done
    # Every overlay goes before any tmpfs, for the same reason.
    if [[ ${#ancestors[@]} -gt 0 ]]; then
        while IFS= read -r a; do
            local inside=0
            for o in "${overlays[@]}"; do
                [[ "$a" == "$o" || "$a" == "$o"/* ]] && inside=1
            done
            if [[ $inside -eq 1 ]]; then
                continue
            fi
            layer=$((layer + 1))
            mkdir -p "$scratch/$layer/upper" "$scratch/$layer/work"
            if ! err=$(mount -t overlay pv-sandbox \
                -o "lowerdir=$a,upperdir=$scratch/$layer/upper,workdir=$scratch/$layer/work" "$a" 2>&1) ||
                ! err=$(_fresh_writable "$a" 2>&1); then
                err=${err%%$'\n'*}
                if _fresh_in_userns; then
                    echo "sandbox: the kernel refuses a writable overlay on $a to an ordinary user ($err); skipped" >&2
                    return 77
                fi
                echo "sandbox: no overlay on $a: $err" >&2
                return 1
            fi
            overlays+=("$a")
        done < <(_fresh_by_depth "${ancestors[@]}")
    fi
    # A private copy inside an overlay of an ancestor is one already; it is
    # bound onto itself so that it shows as a mount point of its own.
    for a in "${writable[@]}"; do
        awk -v p="$a" '$5 == p { found = 1 } END { exit !found }' /proc/self/mountinfo ||
            mount --bind "$a" "$a" || return 1
    done
    if [[ ${#paths[@]} -gt 0 ]]; then
        while IFS= read -r p; do
            mkdir -p "$p" && mount -t tmpfs pv-sandbox "$p" || return 1
        done < <(_fresh_by_depth "${paths[@]}")
    fi
    return 0
}

# Whether the overlay on $1 takes a new entry (some kernels mount one for an
# ordinary user but refuse every change in it).
_fresh_writable() {
    local probe
    probe=$(mktemp -d "$1/.pv-sandbox-probe.XXXXXX") && rmdir "$probe"
}

# Whether this runs in a user namespace (an ordinary user's sandbox): the
# first one maps every id to itself.
_fresh_in_userns() { ! grep -qE '^ *0 +0 +4294967295$' /proc/self/uid_map; }
