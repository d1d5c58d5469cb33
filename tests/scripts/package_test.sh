#!/usr/bin/env bash
# The Debian package as a release makes it: a fresh release build of this
# source tree without the tests, `cpack -G DEB`, then the package's name,
# files and fields, the program inside it, its manual page and its bash
# completion. Only on a throwaway CI machine (root, and CI=true) is the
# package also installed with apt-get, tried and removed again: a test must
# not change a developer's system.
#
# Usage: package_test.sh RAPELLO_BIN RAPELLO_TESTBIN
# (both unused: the package is built from the source, as a release is)
set -u

for tool in cmake cpack dpkg dpkg-deb dpkg-shlibdeps file gzip nm readelf timeout; do
    if ! command -v "$tool" >/dev/null 2>&1; then
        echo "$tool is not installed: skipping"
        exit 77
    fi
done
source_dir="$(cd "$(dirname "$0")/../.." && pwd)"
version=$(sed -n 's/^project(rapello VERSION \([0-9.]*\).*/\1/p' "$source_dir/CMakeLists.txt")
arch=$(dpkg --print-architecture)
deb=rapello_${version}_${arch}.deb

work=$(mktemp -d)
installed_by_us=0
cleanup() {
    if [ "$installed_by_us" = 1 ]; then
        DEBIAN_FRONTEND=noninteractive timeout -k 10 120 apt-get remove -y -qq rapello >/dev/null 2>&1
    fi
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 143' TERM
trap 'exit 130' INT
failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}
# Runs a step with a time limit; its output is shown only when it fails.
step() {
    local name=$1 limit=$2
    shift 2
    if ! timeout -k 10 "$limit" "$@" >"$work/$name.log" 2>&1; then
        echo "FAIL: $name: $*"
        sed 's/^/    | /' "$work/$name.log" | tail -40
        exit 1
    fi
}

[ -n "$version" ] || { echo "FAIL: no version in CMakeLists.txt's project()"; exit 1; }

# ---- 1. build and package
build=$work/build
# The build scripts/run.sh makes, so that what it leaves installs.
step build 360 env RAPELLO_JOBS=2 bash "$source_dir/scripts/build-release.sh" "$build" \
    -DCMAKE_INSTALL_PREFIX=/usr
step cpack 120 bash -c 'cd "$1" && cpack -G DEB' cpack "$build"
if [ ! -f "$build/$deb" ]; then
    echo "FAIL: no $deb; the build directory holds:"
    ls "$build"/*.deb 2>&1 | sed 's/^/    | /'
    exit 1
fi

# ---- 2. files: the program, the manual page and the completion, nothing else
dpkg-deb -c "$build/$deb" >"$work/contents" || fail "dpkg-deb -c failed"
files=$(awk '$1 !~ /^d/ { print $6 }' "$work/contents" | sort | tr '\n' ' ')
expected="./usr/bin/rapello ./usr/share/bash-completion/completions/rapello ./usr/share/man/man1/rapello.1.gz "
if [ "$files" != "$expected" ] && [ "$files" != "${expected/rapello.1.gz/rapello.1}" ]; then
    fail "the package holds [$files], expected [$expected] (the page may be uncompressed)"
    sed 's/^/    | /' "$work/contents"
fi
grep -q '^-rwxr-xr-x root/root .* \./usr/bin/rapello$' "$work/contents" ||
    fail "usr/bin/rapello is not an executable owned by root"

# ---- 3. control fields
field() { dpkg-deb -f "$build/$deb" "$1"; }
[ "$(field Package)" = rapello ] || fail "Package is '$(field Package)'"
[ "$(field Version)" = "$version" ] || fail "Version is '$(field Version)', expected $version"
[ "$(field Architecture)" = "$arch" ] || fail "Architecture is '$(field Architecture)', expected $arch"
[ "$(field Section)" = net ] || fail "Section is '$(field Section)'"
[[ $(field Maintainer) == *"<maintainers@rapello.dev>"* ]] || fail "Maintainer is '$(field Maintainer)'"
depends=$(field Depends)
for lib in libc6 libcurl4 libssl; do
    [[ $depends == *"$lib"* ]] || fail "Depends does not name $lib: '$depends'"
done

# ---- 4a. `cmake --install` of that build: the files are there, and man finds the page
step cmake-install 60 cmake --install "$build" --prefix "$work/prefix"
for f in bin/rapello share/man/man1/rapello.1.gz share/bash-completion/completions/rapello; do
    [ -e "$work/prefix/$f" ] || fail "cmake --install left no $f"
done
if command -v man >/dev/null 2>&1; then
    MANPATH="$work/prefix/share/man" man -P cat rapello 2>/dev/null | grep -q 'ca-certificate' ||
        fail "man rapello does not show the installed page"
fi

# ---- 4. what the package holds works without installing it
root=$work/root
dpkg-deb -x "$build/$deb" "$root" || fail "dpkg-deb -x failed"
# Hardened as Debian's own packages are: a position-independent program,
# relocations read-only and bound at start, stack protection and the
# checked forms of the C library's string calls.
bin="$root/usr/bin/rapello"
[[ $(readelf -h "$bin") == *"DYN (Position-Independent Executable file)"* ]] ||
    fail "the packaged rapello is not a position-independent executable"
readelf -lW "$bin" | grep -q GNU_RELRO || fail "the packaged rapello has no RELRO segment"
readelf -d "$bin" | grep -q 'FLAGS.*BIND_NOW' || fail "the packaged rapello is not bound at start (no BIND_NOW)"
symbols=$(nm -D "$bin")
[[ $symbols == *__stack_chk_fail* ]] || fail "the packaged rapello has no stack protection"
[[ $symbols =~ __[a-z]+_chk ]] || fail "the packaged rapello calls no checked (fortified) functions"
got=$(timeout 10 "$root/usr/bin/rapello" -v </dev/null)
[ "$got" = "$version" ] || fail "the packaged rapello -v printed '$got', expected $version"
page=$root/usr/share/man/man1/rapello.1
if [ -f "$page.gz" ]; then
    gzip -dc "$page.gz" >"$work/page"
else
    cp "$page" "$work/page"
fi
cmp -s "$work/page" "$source_dir/doc/rapello.1" || fail "the packaged manual page is not doc/rapello.1"
if command -v groff >/dev/null 2>&1; then
    warnings=$(groff -man -Tutf8 -ww -z "$work/page" 2>&1)
    [ -z "$warnings" ] || fail "groff warns about the manual page: $warnings"
fi

# The completion offers exactly the long options the manual page names, the
# algorithms after --checksum, file names for PATH and nothing for URL (given
# in the pieces bash splits it into at ':').
complete_line() { # words of COMP_WORDS...; prints the offers, one a line
    (cd "$work/files" && bash --norc --noprofile -c '
        source "$1"; shift
        COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1))
        COMP_LINE="$*"; COMP_LINE=${COMP_LINE//" : "/:}; COMP_POINT=${#COMP_LINE}
        _rapello && printf "%s\n" "${COMPREPLY[@]}"' \
        complete "$root/usr/share/bash-completion/completions/rapello" "$@" | sort)
}
mkdir -p "$work/files" && touch "$work/files/data.iso"
documented=$(grep -oE '\\-\\-[a-z]([a-z]|\\-)*' "$work/page" | sed 's/\\//g' | sort -u)
offered=$(complete_line rapello -- | grep -- '^--')
[ "$offered" = "$documented" ] ||
    fail "completion offers [$(echo "$offered" | tr '\n' ' ')]," \
        "the manual page names [$(echo "$documented" | tr '\n' ' ')]"
offered=$(complete_line rapello --checksum '' | tr '\n' ' ')
[ "$offered" = "md5= sha-1= sha-256= sha-512= " ] || fail "after --checksum: [$offered]"
offered=$(complete_line rapello https : //example.com/a.iso d)
[ "$offered" = data.iso ] || fail "for PATH: [$offered], expected data.iso"
offered=$(complete_line rapello d)
[ -z "$offered" ] || fail "for URL: [$offered], expected nothing"

# ---- 5. installed, tried and removed: CI machines only
if [ "$(id -u)" -ne 0 ] || [ "${CI:-}" != true ]; then
    echo "install step skipped: it runs only as root with CI=true"
elif dpkg-query -W -f='${Status}' rapello 2>/dev/null | grep -q 'install ok installed'; then
    echo "install step skipped: rapello is installed already and stays as it is"
else
    export DEBIAN_FRONTEND=noninteractive
    installed_by_us=1
    step install 180 bash -c 'cd "$1" && apt-get install -y -qq --no-install-recommends "./$2"' \
        install "$build" "$deb"
    got=$(timeout 10 rapello -v </dev/null)
    [ "$got" = "$version" ] || fail "the installed rapello -v printed '$got', expected $version"
    [ "$(command -v rapello)" = /usr/bin/rapello ] || fail "rapello is '$(command -v rapello)'"
    got=$(timeout 30 man -w rapello 2>&1)
    [[ $got == /usr/share/man/man1/rapello.1* ]] || fail "man -w rapello: '$got'"
    step remove 120 apt-get remove -y -qq rapello
    installed_by_us=0
    ! dpkg-query -W -f='${Status}' rapello 2>/dev/null | grep -q 'ok installed' ||
        fail "rapello is still installed after apt-get remove"
    [ ! -e /usr/bin/rapello ] || fail "/usr/bin/rapello is still there after apt-get remove"
    echo "installed with apt-get, tried and removed"
fi

if [ "$failures" -gt 0 ]; then
    echo "$failures check(s) failed"
    exit 1
fi
echo "package: all checks passed ($deb)"
