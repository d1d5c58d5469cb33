#!/usr/bin/env bash
# Cross-compiles a static rapello.exe for 64-bit Windows on Debian, with
# MinGW-w64 (posix threads), and wine to run it here.
#
#   scripts/build-windows.sh [--deps-only] [extra cmake arguments for rapello]
#
# 1. installs the Debian packages it needs (as root, when missing);
# 2. downloads the Debian source packages of OpenSSL, curl and googletest
#    with apt, through a source list and package lists of the build's own
#    (the machine's apt configuration and state are left as they are);
# 3. builds them static into $RAPELLO_WINDOWS_DEPS/prefix;
# 4. makes a wine prefix, $WINEPREFIX or $RAPELLO_WINDOWS_BUILD/wineprefix;
# 5. unless --deps-only: configures and builds rapello in
#    $RAPELLO_WINDOWS_BUILD/rapello, extra arguments going to its cmake.
#
# RAPELLO_WINDOWS_BUILD defaults to build-windows at the top of the work tree,
# RAPELLO_WINDOWS_DEPS to its deps folder; a deps folder outside the work tree
# serves every clone on the machine. A second run downloads and rebuilds
# nothing that a stamp says is done with the same source version and options.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
out=${RAPELLO_WINDOWS_BUILD:-$root/build-windows}
deps_only=0
cmake_args=()
for arg in "$@"; do
  case $arg in
    --deps-only) deps_only=1 ;;
    -h|--help) sed -n '2,18p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) cmake_args+=("$arg") ;;
  esac
done
mkdir -p "$out"
out=$(cd "$out" && pwd)
deps=${RAPELLO_WINDOWS_DEPS:-$out/deps}
mkdir -p "$deps"
deps=$(cd "$deps" && pwd)

toolchain=$root/cmake/mingw-w64-x86_64.cmake
triple=x86_64-w64-mingw32
prefix=$deps/prefix
stamps=$deps/stamps
jobs=$(nproc)
export DEBIAN_FRONTEND=noninteractive

step_start=0
begin() { step_name=$1; step_start=$(date +%s); echo "== $step_name ..."; }
end() { echo "== $step_name: $(( $(date +%s) - step_start )) s"; }
# A step is done when its stamp holds the same signature (source version and
# options) as now.
done_already() { [ -f "$stamps/$1" ] && [ "$(cat "$stamps/$1")" = "$2" ]; }
mark_done() { mkdir -p "$stamps"; printf '%s' "$2" > "$stamps/$1"; }

# ---------------------------------------------------------------- packages
packages=(g++-mingw-w64-x86-64-posix wine wine64 cmake make ninja-build perl dpkg-dev tmux nginx-light)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "build-windows: missing packages: ${missing[*]} (run as root, or install them with apt-get)" >&2
    exit 1
  fi
  begin "packages (${missing[*]})"
  # Another apt may be at work: wait for its locks, ten minutes at most.
  for try in $(seq 60); do
    if apt-get update -qq 2>"$deps/apt-update.err"; then break; fi
    if ! grep -q 'Could not get lock' "$deps/apt-update.err" || [ "$try" -eq 60 ]; then
      cat "$deps/apt-update.err" >&2; exit 1
    fi
    sleep 10
  done
  apt-get install -y -qq --no-install-recommends -o DPkg::Lock::Timeout=600 "${missing[@]}" >/dev/null
  end
fi
# Debian's wine64 keeps its loader out of PATH.
wine64=$(command -v wine64 || true)
[ -n "$wine64" ] || wine64=/usr/lib/wine/wine64
if ! "$wine64" --version >/dev/null; then
  echo "build-windows: $wine64 does not start" >&2
  exit 1
fi
wineserver=$(dirname "$wine64")/wineserver
[ -x "$wineserver" ] || wineserver=$(command -v wineserver)

# ----------------------------------------------------------------- sources
# apt with a source list, package lists and cache of the build's own.
apt_dir=$deps/apt
sources=$deps/sources
dl=$sources/dl
apt_opts=(-q -o "Dir::Etc::sourcelist=$apt_dir/debian-src.sources"
          -o "Dir::Etc::sourceparts=$apt_dir/parts.d"
          -o "Dir::State::Lists=$apt_dir/lists"
          -o "Dir::Cache=$apt_dir/cache"
          -o "APT::Sandbox::User=root")
apt_ready=0
apt_prepare() {
  [ $apt_ready -eq 1 ] && return
  mkdir -p "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial" "$apt_dir/parts.d"
  local machine=${RAPELLO_APT_SOURCES:-/etc/apt/sources.list.d/debian.sources}
  if [ -f "$machine" ]; then
    # deb822 stanzas: the same archives, suites and keys, for source packages.
    sed -E 's/^Types:.*/Types: deb-src/' "$machine" > "$apt_dir/debian-src.sources"
  elif [ -f /etc/apt/sources.list ]; then
    apt_opts[2]="Dir::Etc::sourcelist=$apt_dir/debian-src.list"
    sed -n -E 's/^deb[[:space:]]+/deb-src /p' /etc/apt/sources.list > "$apt_dir/debian-src.list"
  else
    echo "build-windows: no apt source entry found to copy" >&2
    exit 1
  fi
  apt-get "${apt_opts[@]}" update >"$apt_dir/update.log" 2>&1 || { cat "$apt_dir/update.log" >&2; exit 1; }
  apt_ready=1
}

# The .dsc of a source package in the download folder, the newest if several.
dsc_of() { find "$dl" -maxdepth 1 -name "${1}_*.dsc" 2>/dev/null | sort -V | tail -n 1; }

# Removes what a failed download of a package left: of its files, only the
# .dsc and those the .dsc names stay.
prune() {
  local dsc keep f
  dsc=$(dsc_of "$1")
  keep=$(basename "$dsc"; awk '/^Files:/ {f = 1; next} /^[^ ]/ {f = 0} f {print $3}' "$dsc")
  for f in "$dl/$1"_*; do
    grep -qxF "$(basename "$f")" <<<"$keep" || rm -f "$f"
  done
}

# Downloads a source package unless it is there already. A version whose
# files the archive no longer serves is passed over for the next older one.
fetch() {
  local pkg=$1
  [ -n "$(dsc_of "$pkg")" ] && return
  apt_prepare
  mkdir -p "$dl"
  local log=$apt_dir/source-$pkg.log
  if (cd "$dl" && apt-get "${apt_opts[@]}" source --download-only "$pkg") >"$log" 2>&1; then
    return
  fi
  local v
  for v in $(apt-cache "${apt_opts[@]}" showsrc --only-source "$pkg" | sed -n 's/^Version: //p' | sort -rV -u); do
    if (cd "$dl" && apt-get "${apt_opts[@]}" source --download-only "$pkg=$v") >>"$log" 2>&1; then
      echo "   $pkg: newest version not served, took $v"
      prune "$pkg"
      return
    fi
  done
  cat "$log" >&2
  echo "build-windows: could not download the source package $pkg" >&2
  exit 1
}

# Unpacks a downloaded source package (Debian's patches applied) into
# $sources/<name>_<version>, unless it is there; prints that folder.
unpack() {
  local dsc dir
  dsc=$(dsc_of "$1")
  dir=$sources/$(basename "$dsc" .dsc)
  if [ ! -f "$dir/.unpacked" ]; then
    rm -rf "$dir"
    dpkg-source -q -x --no-check "$dsc" "$dir" >"$sources/unpack-$1.log" 2>&1 \
      || { cat "$sources/unpack-$1.log" >&2; exit 1; }
    # dpkg-source leaves copies of the tarballs beside the tree.
    find "$sources" -maxdepth 1 -type f -name "${1}_*.tar.*" -delete
    touch "$dir/.unpacked"
  fi
  echo "$dir"
}

begin sources
for pkg in openssl curl googletest; do fetch "$pkg"; done
openssl_src=$(unpack openssl)
curl_src=$(unpack curl)
googletest_src=$(unpack googletest)
end

# ----------------------------------------------------------------- OpenSSL
# Only libcrypto and libssl, static. What is turned off is what libcurl and
# rapello never reach: TLS 1.2 and 1.3 with the default ciphers stay. No
# configuration file is loaded at start (its compiled-in directory would be a
# path of this machine).
openssl_opts=(mingw64 no-shared no-module no-tests
              no-autoload-config no-engine no-dynamic-engine no-comp
              no-ssl3 no-dtls no-srtp no-sctp no-srp no-nextprotoneg
              no-aria no-bf no-camellia no-cast no-des no-dsa no-gost no-idea
              no-md4 no-mdc2 no-ocb no-rc2 no-rc4 no-rmd160 no-scrypt no-seed
              no-siphash no-sm2 no-sm3 no-sm4 no-whirlpool
              no-cms no-ts no-cmp no-rfc3779 no-ct no-ocsp no-ec2m no-siv no-dso
              no-ui-console no-legacy)
openssl_sig="$(basename "$openssl_src") ${openssl_opts[*]}"
if done_already openssl "$openssl_sig"; then
  echo "== openssl: cached"
else
  begin openssl
  build=$deps/build/openssl
  rm -rf "$build"; mkdir -p "$build"
  (cd "$build" &&
   "$openssl_src/Configure" "${openssl_opts[@]}" --cross-compile-prefix=$triple- \
       --prefix="$prefix" --libdir=lib --openssldir="$prefix/ssl" >configure.log 2>&1 &&
   make -j"$jobs" build_libs >make.log 2>&1 &&
   make install_dev >install.log 2>&1) \
    || { tail -n 40 "$build"/*.log >&2; exit 1; }
  mark_done openssl "$openssl_sig"
  end
fi

# Configures, builds and installs a CMake library into the prefix:
# cmake_lib NAME SOURCE [cmake arguments].
cmake_lib() {
  local name=$1 src=$2
  shift 2
  local build=$deps/build/$name
  rm -rf "$build"
  { cmake -G Ninja -S "$src" -B "$build" -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
      -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_INSTALL_PREFIX="$prefix" "$@" &&
    cmake --build "$build" -j "$jobs" &&
    cmake --install "$build"; } >"$deps/$name.log" 2>&1 \
    || { tail -n 60 "$deps/$name.log" >&2; echo "build-windows: $name failed" >&2; return 1; }
}

# -------------------------------------------------------------- googletest
# Built in the background while libcurl's feature checks, one at a time,
# leave a core free.
gtest_opts=(-DCMAKE_BUILD_TYPE=Release -DBUILD_SHARED_LIBS=OFF -DBUILD_GMOCK=ON
            -DINSTALL_GTEST=ON -Dgtest_disable_pthreads=OFF)
gtest_sig="$(basename "$googletest_src") ${gtest_opts[*]}"
gtest_pid=
if done_already googletest "$gtest_sig"; then
  echo "== googletest: cached"
else
  begin googletest
  (cmake_lib googletest "$googletest_src" "${gtest_opts[@]}" && mark_done googletest "$gtest_sig" && end) &
  gtest_pid=$!
fi

# ----------------------------------------------------------------- libcurl
# Static, OpenSSL, HTTP and HTTPS only, nothing optional from outside, no
# default trust anchors (rapello brings its own).
curl_opts=(-DCMAKE_BUILD_TYPE=Release -DBUILD_SHARED_LIBS=OFF -DBUILD_CURL_EXE=OFF
           -DBUILD_TESTING=OFF -DENABLE_MANUAL=OFF -DCURL_WERROR=OFF -DPICKY_COMPILER=OFF
           -DHTTP_ONLY=ON -DCURL_DISABLE_LDAP=ON -DCURL_DISABLE_LDAPS=ON
           -DCURL_USE_OPENSSL=ON -DOPENSSL_ROOT_DIR="$prefix" -DCURL_USE_SCHANNEL=OFF
           -DCURL_WINDOWS_SSPI=OFF -DCURL_DISABLE_OPENSSL_AUTO_LOAD_CONFIG=ON
           -DCURL_CA_BUNDLE=none -DCURL_CA_PATH=none
           -DUSE_LIBIDN2=OFF -DUSE_WIN32_IDN=OFF -DCURL_USE_LIBPSL=OFF
           -DCURL_USE_LIBSSH2=OFF -DCURL_USE_LIBSSH=OFF -DCURL_USE_GSSAPI=OFF
           -DCURL_ZLIB=OFF -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF -DUSE_NGHTTP2=OFF
           -DENABLE_ARES=OFF -DENABLE_UNIX_SOCKETS=OFF)
curl_sig="$(basename "$curl_src") ${curl_opts[*]} | $openssl_sig"
if done_already curl "$curl_sig"; then
  echo "== curl: cached"
else
  begin curl
  if ! cmake_lib curl "$curl_src" "${curl_opts[@]}"; then
    [ -z "$gtest_pid" ] || wait "$gtest_pid" || true
    exit 1
  fi
  mark_done curl "$curl_sig"
  end
fi

if [ -n "$gtest_pid" ] && ! wait "$gtest_pid"; then
  exit 1
fi

# -------------------------------------------------------------- wine prefix
# A prefix of the build's own; its first start is the slow one.
export WINEPREFIX=${WINEPREFIX:-$out/wineprefix}
export WINEDEBUG=${WINEDEBUG:--all}
# No .NET or HTML engine: console programs need neither, and without this
# wine would ask to download them.
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=}
if [ -f "$WINEPREFIX/system.reg" ]; then
  echo "== wine prefix: cached ($WINEPREFIX)"
else
  begin "wine prefix"
  mkdir -p "$(dirname "$WINEPREFIX")"
  timeout 300 "$wine64" wineboot --init >"$deps/wineboot.log" 2>&1 \
    || { cat "$deps/wineboot.log" >&2; exit 1; }
  timeout 60 "$wineserver" -w
  end
fi

echo "== libraries in $prefix"
if [ $deps_only -eq 1 ]; then
  exit 0
fi

# ----------------------------------------------------------------- rapello
begin rapello
cmake -S "$root" -B "$out/rapello" -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
  -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_BUILD_TYPE=Release "${cmake_args[@]}"
cmake --build "$out/rapello" -j "$jobs"
end
echo "$out/rapello/rapello.exe"
