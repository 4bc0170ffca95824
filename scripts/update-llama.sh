#!/usr/bin/env bash
# Moves our llama.cpp patches to another version of the pinned npm package (by default the newest
# the registry has), builds it, builds Kestrive against it and runs the kernel and engine tests, so
# that updating the pin is this command, a review and a full test run.
#
#   scripts/update-llama.sh [--write] [VERSION]
#   scripts/update-llama.sh --continue [--write] [VERSION]   once a patch that stopped it is mended
#
# Everything goes to build-llama-VERSION/, made afresh by each run but a --continue:
#   llama.cpp.lock   the candidate lock: the package, VERSION and the registry's sha512 for it
#   patches/         the patches, each refreshed against VERSION's source
#   src/             VERSION's source as a git repository, a commit for each patch applied; a patch
#                    that does not apply even by a 3-way merge is left there in conflict, to mend
#   current-pin/     the pinned version's source with the patches committed in turn, whose blobs
#                    the 3-way merges start from
#   build/           Kestrive built against that llama.cpp, where the tests ran
# With --write, the lock and the patches are copied over third_party's once every test passed,
# for review with git diff. llama.cpp is built by scripts/llama.sh (KESTRIVE_CACHE, KESTRIVE_BUILD_JOBS);
# KESTRIVE_LLAMA_LOCK and KESTRIVE_LLAMA_PATCHES stand in for third_party's lock and patches here as
# they do there, to try a few of the patches alone, say.
set -euo pipefail
say() { echo "update-llama: $*" >&2; }
die() { say "error: $*"; exit 1; }
usage="usage: scripts/update-llama.sh [--continue] [--write] [VERSION]"

write=false resume=false version=
for arg in "$@"; do
    case $arg in
        --write) write=true ;;
        --continue) resume=true ;;
        -h | --help) echo "$usage"; exit 0 ;;
        -*) die "$usage" ;;
        *) [[ -z $version ]] || die "$usage"; version=$arg ;;
    esac
done

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
scripts/packages.sh git openssl cmake ninja-build g++ nlohmann-json3-dev libgtest-dev libgmock-dev python3
# npm may come with a Node.js from elsewhere, which Debian's npm conflicts with.
command -v npm >/dev/null || scripts/packages.sh npm
jobs=${KESTRIVE_BUILD_JOBS:-$(nproc)}

pin=${KESTRIVE_LLAMA_LOCK:-$root/third_party/llama.cpp.lock}
patches_dir=${KESTRIVE_LLAMA_PATCHES:-$root/third_party/llama.cpp-patches}
pinned() { sed -n "s/^$1=//p" "$pin"; }
package=$(pinned package) pinned_version=$(pinned version) pinned_sha512=$(pinned sha512)
[[ -n $version ]] || version=$(npm view "$package" version) || die "npm could not say $package's newest version"
# The version names a folder below: a version number and nothing else.
[[ $version =~ ^[0-9]+\.[0-9]+\.[0-9]+(-[0-9A-Za-z.]+)?$ ]] || die "'$version' is not a version number: $usage"
integrity=$(npm view "$package@$version" dist.integrity) || die "npm knows no $package@$version"
[[ $integrity == sha512-?* ]] || die "the registry gives no sha512 for $package@$version (it gives '$integrity')"
sha512=${integrity#sha512-}
if [[ $version == "$pinned_version" && $sha512 != "$pinned_sha512" ]]; then
    die "the registry's sha512 for $package@$version is not the one pinned in $pin: $sha512"
fi

work=$root/build-llama-$version
lock=$work/llama.cpp.lock
patches=()
for patch in "$patches_dir"/*.patch; do [[ -f $patch ]] && patches+=("$patch"); done
((${#patches[@]})) || die "no patches in $patches_dir"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# One identity for the commits, whoever runs this: they are scaffolding, never pushed anywhere.
in_git() { git -C "$1" -c user.name=update-llama -c user.email=update-llama@localhost -c advice.detachedHead=false "${@:2}"; }
src() { in_git "$work/src" "$@"; }
commit() { in_git "$1" add -A && in_git "$1" commit -q --allow-empty -m "$2"; }
# A patch file is its explanation, then git's diff: the explanation stays as the diff is refreshed.
explanation() { awk '/^diff --git /{exit} {print}' "$1"; }

if $resume; then
    [[ -d $work/src && -f $lock ]] || die "nothing to continue for $version: run scripts/update-llama.sh $version first"
else
    rm -rf "$work"
    mkdir -p "$work/patches"
    { grep '^#' "$pin"; printf 'package=%s\nversion=%s\nsha512=%s\n' "$package" "$version" "$sha512"; } >"$lock"
    cp "${patches[@]}" "$work/patches/"
    say "the candidate lock is $lock"
    # llama.sh checks the tarball against the lock, so against the registry's sha512, before it unpacks it.
    KESTRIVE_LLAMA_LOCK=$lock scripts/llama.sh --pristine-source "$work/src"
    src switch -q -c patched
    src tag pristine
fi

# The bundle holds one squashed commit and no history, so the blobs a patch's index lines name
# (the source it was written against, with the patches before it) are not in it. They are made
# here: the pinned source with each patch committed in turn, whose diffs name blobs src then holds.
current_pin() {
    local dir=$work/current-pin name patch
    if [[ ! -d $dir/src ]]; then
        rm -rf "$dir"
        mkdir -p "$dir"
        say "getting the pinned $package@$pinned_version, from which the 3-way merges start"
        scripts/llama.sh --pristine-source "$dir/src"
        for patch in "${patches[@]}"; do
            name=$(basename "$patch")
            in_git "$dir/src" apply "$patch" || die "$name does not apply to the pinned $pinned_version either"
            commit "$dir/src" "$name"
            in_git "$dir/src" diff --full-index HEAD~1 HEAD >"$dir/$name"
        done
    fi
    src fetch -q "$dir/src" HEAD:refs/current-pin
}

# Which hunks of a patch do not apply as they are, by file, tried on a copy of src at HEAD.
rejected_hunks() {
    src worktree add -q --detach "$tmp/rejects" HEAD
    in_git "$tmp/rejects" apply --reject "$1" >/dev/null 2>&1 || true
    (cd "$tmp/rejects" && find . -name '*.rej' | sort | while read -r rej; do
        grep '^@@' "$rej" | sed "s|^|    ${rej#./}: |; s|\.rej: |: |"
    done)
    src worktree remove --force "$tmp/rejects"
}

conflicts() {
    local file
    src diff --name-only --diff-filter=U | while read -r file; do
        echo "    $work/src/$file, lines $(grep -n '^<<<<<<<' "$work/src/$file" | cut -d: -f1 | paste -sd' ')"
    done
}

# A patch mended by hand is committed as it stands, once nothing of a conflict is left in it. It is
# checked before anything is staged, which would lose the merge's sides (git checkout --ours, --theirs).
mended() {
    local name=$1 changed left
    changed=$({ src diff --name-only HEAD; src ls-files --others --exclude-standard; } | sort -u)
    [[ -n $changed ]] || die "$work/src holds no change for $name: mend it there first"
    left=$(grep -E '\.(rej|orig)$' <<<"$changed" || true)
    [[ -z $left ]] || die "remove what git apply left beside the source first: $left"
    left=$(cd "$work/src" && while read -r file; do
        [[ -f $file ]] && grep -qE '^(<<<<<<<|>>>>>>>)( |$)' "$file" && echo "$file"
    done <<<"$changed" || true)
    [[ -z $left ]] || die "$name still has conflict markers in: $left"
    commit "$work/src" "$name"
}

declare -A how
applied=$(src log --format=%s pristine..HEAD)
for patch in "${patches[@]}"; do
    name=$(basename "$patch")
    if grep -qxF "$name" <<<"$applied"; then
        how[$name]="applied before this --continue"
        continue
    fi
    if $resume; then
        mended "$name"
        how[$name]="mended by hand"
        resume=false
    elif src apply "$patch" 2>"$tmp/apply.err"; then
        commit "$work/src" "$name"
        how[$name]="applied as it is"
    else
        say "$name does not apply as it is ($(sed -n 's/^error: //p' "$tmp/apply.err" | head -n 1)); trying a 3-way merge"
        current_pin
        if src apply -3 "$work/current-pin/$name" 2>"$tmp/merge.err" && [[ -z $(src diff --name-only --diff-filter=U) ]]; then
            commit "$work/src" "$name"
            how[$name]="applied by a 3-way merge"
        else
            say "$name does not apply to $version, even by a 3-way merge. Its hunks that do not apply as they are:"
            rejected_hunks "$patch" >&2
            if [[ -n $(src diff --name-only --diff-filter=U) ]]; then
                say "the merge is left in conflict, at the markers of:"
                conflicts >&2
            else
                sed 's/^/    /' "$tmp/merge.err" >&2
                src apply --reject "$patch" 2>/dev/null || true
                say "git could not merge it; what applies is applied in $work/src and the rest is in its .rej files"
            fi
            say "the patches before it are committed there. Mend $name in $work/src (its explanation is"
            say "the head of $patch), then run: scripts/update-llama.sh --continue $version"
            exit 1
        fi
    fi
    { explanation "$patch"; src diff HEAD~1 HEAD; } >"$work/patches/$name"
done

# A patch whose diff differs from the old one in where it lands and nothing else.
moved() { sed -E 's/^index [0-9a-f]+\.\.[0-9a-f]+/index/; s/^@@ -[0-9,]+ \+[0-9,]+ @@/@@/' "$1"; }
say "the patches on $package@$version:"
for patch in "${patches[@]}"; do
    name=$(basename "$patch")
    refreshed=$work/patches/$name
    if cmp -s "$patch" "$refreshed"; then
        change="the same file"
    elif cmp -s <(moved "$patch") <(moved "$refreshed"); then
        change="refreshed: only its line numbers and blob names moved"
    else
        change="refreshed: $({ git diff --no-index --numstat "$patch" "$refreshed" || true; } | awk '{print $1 " lines in, " $2 " out"}')"
    fi
    say "  $name: ${how[$name]}; $change"
done

say "building llama.cpp $version with them"
prefix=$(KESTRIVE_LLAMA_LOCK=$lock KESTRIVE_LLAMA_PATCHES=$work/patches scripts/llama.sh)
build=$work/build
rm -rf "$build"
say "building Kestrive's engine tests against $prefix (log: $build/build.log)"
mkdir -p "$build"
{ cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_PREFIX_PATH="$prefix" &&
    mapfile -t targets < <(ninja -C "$build" -t targets all | sed -n 's/^\(kestrive_engine_tests[a-z0-9_]*\): phony$/\1/p') &&
    cmake --build "$build" -j "$jobs" --target "${targets[@]}"; } >"$build/build.log" 2>&1 ||
    { grep -A 20 -m 3 '^FAILED: ' "$build/build.log" >&2 || tail -n 40 "$build/build.log" >&2; die "the build failed: $build/build.log"; }

# Our kernels checked bit for bit against ggml's on every build of them this CPU runs (the
# portable ones unprefixed, the others prefixed by their name), then the rest of tests/engine,
# which runs the tiny model on the portable kernels.
kernel_tests='^([a-z0-9]+\.)?(AttentionKernels\.|SharedStepsTest\.|[A-Za-z]+/RowsAlikeProducts\.)'
failed=()
run_tests() {  # WHAT ctest's selection...
    local what=$1
    shift
    say "running $what"
    ctest --test-dir "$build" --output-on-failure -j "$jobs" "$@" >&2 || failed+=("$what")
    # A test that did not run has not passed.
    python3 scripts/tests_not_run.py "$build" >&2 || failed+=("$what (some did not run)")
}
run_tests "the kernel tests" -R "$kernel_tests"
run_tests "the other engine tests" -L engine -E "$kernel_tests"
((${#failed[@]} == 0)) || die "failed on $version: ${failed[*]} (build and logs: $build)"

say "every kernel and engine test passed on $package@$version"
if $write; then
    cp "$lock" "$pin"
    cp "$work"/patches/*.patch "$patches_dir/"
    say "the lock and the refreshed patches are in $pin and $patches_dir: review them with git diff,"
    say "then run every test with scripts/test.sh"
else
    say "one step left: cp $lock $pin"
    say "  and the refreshed patches: cp $work/patches/*.patch $patches_dir/"
    say "  (or run again with --write), then review them with git diff and run scripts/test.sh"
fi
