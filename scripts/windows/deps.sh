#!/usr/bin/env bash
# Builds the libraries the Windows programs link, as static libraries for x86-64 Windows, from
# Debian's own source packages (the versions the Linux build links), with Debian's mingw-w64.
#   scripts/windows/deps.sh            build what is missing, then print the prefix
#   scripts/windows/deps.sh --prefix   print the prefix only (builds nothing)
#   scripts/windows/deps.sh --check    build what is missing, then test every library under Wine
# The prefix lies outside the checkout, in a cache folder keyed by this script, its patches, the
# compiler and the source versions; a second run with the prefix present only prints it.
#   CORVANE_WINDOWS_DEPS  cache folder (default ${XDG_CACHE_HOME:-$HOME/.cache}/corvane-windows-deps)
#   JOBS                  parallel build jobs (default: the number of processors)
# Needs: scripts/setup.sh windows. Sources come through apt from the machine's own Debian entries,
# turned into deb-src entries in a private apt configuration (the system's apt state is not touched).
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
self="$here/$(basename "${BASH_SOURCE[0]}")"
HOST=x86_64-w64-mingw32
JOBS=${JOBS:-$(nproc)}
root=${CORVANE_WINDOWS_DEPS:-${XDG_CACHE_HOME:-$HOME/.cache}/corvane-windows-deps}

mode=build check=0
for arg in "$@"; do
  case "$arg" in
    --prefix) mode=prefix ;;
    --check) check=1 ;;
    -h | --help) sed -n '2,12p' "$self" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "deps.sh: unknown option '$arg' (--prefix, --check)" >&2; exit 2 ;;
  esac
done

say() { echo "deps.sh: $*" >&2; }
die() { say "$*"; exit 1; }

# ---- What is built, in order -------------------------------------------------------------------
# name, the Debian binary package whose version the Linux build links (its source is fetched), and
# the group: the console tool's libraries come first, so they are usable while the video ones build.
LIBS=(
  "zlib zlib1g-dev core"
  "fftw libfftw3-dev core"
  "fmt libfmt-dev core"
  "flac libflac-dev core"
  "tbb libtbb-dev core"
  "png libpng-dev core"
  "jpeg libturbojpeg0-dev core"
  "freetype libfreetype-dev core"
  "x264 libx264-dev video"
  "ffmpeg libavcodec-dev video"
  "glfw libglfw3-dev window"
  "rtmidi librtmidi-dev window"
  "stb libstb-dev window"
  "imgui libimgui-dev window"
)

for tool in "$HOST-gcc-posix" "$HOST-g++-posix" cmake ninja make nasm pkg-config dpkg-source flock; do
  command -v "$tool" >/dev/null 2>&1 || die "'$tool' is missing: run scripts/setup.sh windows"
done

# The source package and version behind each binary package: the version apt would install (the
# one setup.sh gives the Linux build), else the installed one. Read from the local apt state only,
# through a private package cache (the system's may be switched off, and rebuilding it for every
# call takes seconds).
mkdir -p "$root"
apt_cache=(apt-cache -o "Dir::Cache::pkgcache=$root/pkgcache.bin" -o "Dir::Cache::srcpkgcache=")
declare -A SRC VER
bins=()
for entry in "${LIBS[@]}"; do read -r name bin group <<<"$entry"; bins+=("$bin"); done
declare -A candidate
while read -r bin ver; do candidate[$bin]=$ver; done < <("${apt_cache[@]}" policy "${bins[@]}" 2>/dev/null |
  awk '/^[^ ]/ {sub(":$", "", $1); bin = $1} /^  Candidate:/ {print bin, $2}')
shows=()
for bin in "${bins[@]}"; do
  ver=${candidate[$bin]:-}
  [ -n "$ver" ] && [ "$ver" != "(none)" ] && shows+=("$bin=$ver")
done
declare -A from_index
if [ ${#shows[@]} -gt 0 ]; then
  # Source: NAME, or Source: NAME (VERSION) when it differs from the binary's.
  while read -r bin src srcver; do from_index[$bin]="$src $srcver"; done < <("${apt_cache[@]}" show "${shows[@]}" |
    awk '/^Package:/ {bin = $2; src = $2; sv = ""} /^Source:/ {src = $2; sv = $3}
         /^Version:/ {ver = $2} /^$/ && bin != "" {gsub(/[()]/, "", sv); print bin, src, (sv == "" ? ver : sv); bin = ""}
         END {if (bin != "") {gsub(/[()]/, "", sv); print bin, src, (sv == "" ? ver : sv)}}')
fi
versions=""
for entry in "${LIBS[@]}"; do
  read -r name bin group <<<"$entry"
  if [ -n "${from_index[$bin]:-}" ]; then
    read -r SRC[$name] VER[$name] <<<"${from_index[$bin]}"
  elif dpkg-query -W "$bin" >/dev/null 2>&1; then
    read -r SRC[$name] VER[$name] < <(dpkg-query -W -f='${source:Package} ${source:Version}\n' "$bin")
  else
    die "apt knows no version of $bin: run apt-get update (or scripts/setup.sh windows) first"
  fi
  versions+="$name ${SRC[$name]} ${VER[$name]}"$'\n'
done

compiler=$("$HOST-g++-posix" --version | head -n1)
# The key covers what decides the libraries' bits (the list, the flags and each library's recipe),
# not how the run is ordered or reported: a change to those keeps a built prefix.
recipe() { sed -n '/^# ---- What is built/,/^# ---- One run at a time/p; /^# ---- Building/,/^# ---- Checks/p' "$self"; }
key=$( { recipe; [ -d "$here/patches" ] && find "$here/patches" -type f -print0 | sort -z | xargs -0r cat
         echo "$compiler"; printf '%s' "$versions"; } | sha256sum | cut -c1-16)
prefix="$root/$key"

if [ "$mode" = prefix ]; then
  echo "$prefix"
  exit 0
fi

# ---- One run at a time; a finished prefix is only printed ----------------------------------------
done_mark="$prefix/.complete"
warn_fallbacks() {
  local line
  while IFS= read -r line; do
    say "warning: the Windows programs link $line, older than the Linux build's"
  done < <(cat "$prefix/FALLBACKS" 2>/dev/null)
}
if [ -f "$done_mark" ] && [ "$check" = 0 ]; then
  warn_fallbacks
  echo "$prefix"
  exit 0
fi
exec 9>"$root/.lock"
if ! flock -n 9; then
  say "another run is building in $root; waiting for it"
  flock 9
fi
if [ -f "$done_mark" ] && [ "$check" = 0 ]; then
  echo "$prefix"
  exit 0
fi
work="$root/work-$key"
mkdir -p "$prefix" "$work"

# ---- Sources: deb-src entries derived from the machine's own apt sources ------------------------
# Every enabled deb entry (deb822 .sources files and one-line .list files) is copied as deb-src
# into a private apt configuration in the work folder, with its own lists and caches.
apt_dir="$work/apt"
apt_opts=(
  -o "Dir::Etc::sourcelist=$apt_dir/sources.list"
  -o "Dir::Etc::sourceparts=$apt_dir/sources.list.d"
  -o "Dir::State::Lists=$apt_dir/lists"
  -o "Dir::Cache=$apt_dir/cache"
  -o "Dir::Cache::pkgcache=" -o "Dir::Cache::srcpkgcache="
  -o "Acquire::Languages=none"
  -o "APT::Sandbox::User=$(id -un)"
)
fetch_sources() {
  local etc
  etc=$(apt-config shell etc Dir::Etc/d | sed -n "s/^etc='\(.*\)'$/\1/p")
  etc=${etc%/}
  rm -rf "$apt_dir"
  mkdir -p "$apt_dir/sources.list.d" "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial"
  : >"$apt_dir/sources.list"
  local f
  for f in "$etc/sources.list" "$etc"/sources.list.d/*.list; do
    [ -f "$f" ] || continue
    sed -n 's/^[[:space:]]*deb\([[:space:]]\)/deb-src\1/p' "$f" >>"$apt_dir/sources.list"
  done
  for f in "$etc"/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    # Stanzas whose Types hold "deb", not switched off, with Types set to deb-src alone.
    awk 'function flush() { if (keep && !off) printf "%s\n", text; text = ""; keep = 0; off = 0 }
         /^[[:space:]]*#/ {next}
         /^[[:space:]]*$/ {flush(); next}
         /^Types:/ {for (i = 2; i <= NF; i++) if ($i == "deb") keep = 1; text = text "Types: deb-src\n"; next}
         /^Enabled:[[:space:]]*no/ {off = 1}
         {text = text $0 "\n"}
         END {flush()}' "$f" >"$apt_dir/sources.list.d/$(basename "$f")"
  done
  if ! grep -qs '^deb-src\|^Types: deb-src' "$apt_dir/sources.list" "$apt_dir"/sources.list.d/*; then
    die "no Debian source entry could be derived from $etc/sources.list{,.d}"
  fi
  say "fetching the source index (deb-src entries derived from $etc)"
  apt-get "${apt_opts[@]}" -qq update >&2 || die "apt-get update of the derived deb-src entries failed"
  local name src ver v got tries
  # Only the sources of what is still to be built (a prefix seeded with some libraries fetches
  # the others' alone).
  for name in "$@"; do
    src=${SRC[$name]} ver=${VER[$name]}
    [ -f "$work/$name.dir" ] && continue
    mkdir -p "$work/src-$name"
    # The wanted version first; where its files cannot be fetched (an archive that lists a
    # security update it does not serve), the newest older one, with a warning.
    tries=("$ver")
    while read -r v; do
      [ "$v" != "$ver" ] && dpkg --compare-versions "$v" lt "$ver" && tries+=("$v")
    done < <(apt-cache "${apt_opts[@]}" showsrc --only-source "$src" 2>/dev/null |
      awk '/^Version:/ {print $2}' | sort -u | sort -rV)
    got=""
    for v in "${tries[@]}"; do
      say "fetching $src $v"
      rm -rf "$work/src-$name" && mkdir -p "$work/src-$name"
      if (cd "$work/src-$name" && apt-get "${apt_opts[@]}" -qq source --only-source "$src=$v") \
        >"$work/log-fetch-$name.txt" 2>&1; then
        got=$v
        break
      fi
      say "could not fetch $src $v: $(grep -m1 '^E:' "$work/log-fetch-$name.txt" || tail -n1 "$work/log-fetch-$name.txt")"
    done
    [ -n "$got" ] || die "no source of $src could be fetched (apt-get source $src=$ver)"
    [ "$got" = "$ver" ] || say "warning: built $src from $got, not $ver (which could not be fetched)"
    echo "$src $got" >"$work/$name.version"
    find "$work/src-$name" -mindepth 1 -maxdepth 1 -type d >"$work/$name.dir.new"
    [ "$(wc -l <"$work/$name.dir.new")" = 1 ] || die "apt-get source $src gave no single source folder"
    mv "$work/$name.dir.new" "$work/$name.dir"
  done
}

# ---- Building ------------------------------------------------------------------------------------
# Only the prefix's own pkg-config files are seen, never the Linux system's.
export PKG_CONFIG_LIBDIR="$prefix/lib/pkgconfig"
unset PKG_CONFIG_PATH PKG_CONFIG_SYSROOT_DIR
# Nor the host's search paths for headers and libraries.
unset CPATH C_INCLUDE_PATH CPLUS_INCLUDE_PATH LIBRARY_PATH
export CC="$HOST-gcc-posix" CXX="$HOST-g++-posix" AR="$HOST-ar" RANLIB="$HOST-ranlib" \
  STRIP="$HOST-strip" NM="$HOST-nm" RC="$HOST-windres" WINDRES="$HOST-windres"
# Optimised as Debian builds them (-O2), without debugging information (it would triple the prefix).
export CFLAGS="-O2" CXXFLAGS="-O2" CPPFLAGS="-I$prefix/include" LDFLAGS="-L$prefix/lib"

write_toolchain() { # FILE
  cat >"$1" <<TOOLCHAIN
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER $CC)
set(CMAKE_CXX_COMPILER $CXX)
set(CMAKE_RC_COMPILER $RC)
set(CMAKE_FIND_ROOT_PATH "$prefix;/usr/$HOST")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
TOOLCHAIN
}
toolchain="$work/toolchain.cmake"
write_toolchain "$toolchain"

# Everything in the prefix is static, so what pkg-config keeps for static links only is what every
# link needs: Libs.private and Requires.private join Libs and Requires, and a plain
# `pkg-config --libs` (CMake's pkg_check_modules too) gives the whole link line.
flatten_pkgconfig() {
  local pc tmp
  for pc in "$prefix"/lib/pkgconfig/*.pc; do
    [ -f "$pc" ] && [ ! -L "$pc" ] || continue
    tmp="$pc.$BASHPID" # (the FFTW build flattens beside the others)
    awk '/^Libs.private:/ {sub(/^Libs.private:[ \t]*/, ""); lp = lp " " $0; next}
         /^Requires.private:/ {sub(/^Requires.private:[ \t]*/, ""); if ($0 != "") rp = rp (rp == "" ? "" : ", ") $0; next}
         {line[++n] = $0}
         END {for (i = 1; i <= n; i++) {
                l = line[i]
                if (l ~ /^Libs:/) l = l lp
                if (l ~ /^Requires:/ && rp != "") {l = l (l ~ /^Requires:[ \t]*$/ ? " " : ", ") rp; rp = ""}
                print l}
              if (rp != "") print "Requires: " rp}' "$pc" >"$tmp"
    # The POSIX-threads compiler links winpthread by itself (statically, in a -static link), while a
    # -lpthread here turns, through CMake's pkg_check_modules, into the path of its DLL's import
    # library: out with it.
    sed -i '/^Libs/s/[[:space:]]-lpthread\b//g' "$tmp"
    mv "$tmp" "$pc"
  done
}

srcdir() { cat "$work/$1.dir"; }
log() { echo "$work/log-$1.txt"; }

cmake_lib() { # NAME SOURCE-FOLDER CMAKE-OPTION...
  local name=$1 src=$2
  shift 2
  cmake -S "$src" -B "$work/build-$name" -G Ninja -Wno-dev \
    -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_C_FLAGS_RELEASE="-O2 -DNDEBUG" -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" \
    -DCMAKE_INSTALL_PREFIX="$prefix" \
    -DBUILD_SHARED_LIBS=OFF -DBUILD_TESTING=OFF "$@"
  cmake --build "$work/build-$name" -j "$JOBS"
  cmake --install "$work/build-$name"
}

build_zlib() {
  cd "$(srcdir zlib)"
  CHOST=$HOST ./configure --static --prefix="$prefix"
  make -j "$JOBS" libz.a
  make install
}

build_fmt() {
  cmake_lib fmt "$(srcdir fmt)" -DFMT_DOC=OFF -DFMT_TEST=OFF -DFMT_INSTALL=ON
}

build_flac() {
  cmake_lib flac "$(srcdir flac)" -DWITH_OGG=OFF -DBUILD_CXXLIBS=ON -DBUILD_PROGRAMS=OFF \
    -DBUILD_EXAMPLES=OFF -DBUILD_DOCS=OFF -DINSTALL_MANPAGES=OFF -DWITH_STACK_PROTECTOR=OFF
  # A static libFLAC is only linkable when its headers are told so (else they ask for the DLL's
  # imports); the CMake targets carry FLAC__NO_DLL, the pkg-config files get it here.
  sed -i 's/^Cflags: .*/& -DFLAC__NO_DLL/' "$prefix/lib/pkgconfig/flac.pc" "$prefix/lib/pkgconfig/flac++.pc"
}

build_fftw() {
  # Double and single precision, with the SIMD kernels Debian's amd64 build has, side by side.
  # Its configure runs long and alone, so it builds beside the others (see the run below), and
  # installs into a stage of its own that is copied into the prefix when it is done.
  local src precision
  src=$(srcdir fftw)
  for precision in double single; do
    (
      local dir="$work/build-fftw-$precision" flags=(--enable-sse2 --enable-avx)
      [ "$precision" = single ] && flags=(--enable-single --enable-sse --enable-avx)
      mkdir -p "$dir" && cd "$dir"
      "$src/configure" --host="$HOST" --prefix="$prefix" --enable-static --disable-shared \
        --with-our-malloc --disable-dependency-tracking --disable-fortran --disable-doc --disable-threads "${flags[@]}"
      make -j "$JOBS"
      make install DESTDIR="$work/stage-fftw"
    ) >"$work/log-fftw-$precision.txt" 2>&1 &
  done
  local failed=0 pid
  for pid in $(jobs -p); do wait "$pid" || failed=1; done
  cat "$work/log-fftw-double.txt" "$work/log-fftw-single.txt"
  [ "$failed" = 0 ] || return 1
  # Its autotools build installs CMake files that include one it never installs (so does
  # Debian's): the project finds FFTW through pkg-config.
  rm -rf "$work/stage-fftw$prefix/lib/cmake/fftw3"
  cp -a "$work/stage-fftw$prefix/." "$prefix/"
}

build_tbb() {
  # oneTBB advises against static builds (several copies of its scheduler in one process); these
  # programs link it once, into the executable. Its scalable allocator comes too: the programs'
  # C++ allocations go to it (melvark-core/platform/heap_windows.cpp).
  cmake_lib tbb "$(srcdir tbb)" -DTBB_TEST=OFF -DTBB_EXAMPLES=OFF -DTBB_STRICT=OFF \
    -DTBBMALLOC_BUILD=ON -DTBBMALLOC_PROXY_BUILD=OFF -DTBB_DISABLE_HWLOC_AUTOMATIC_SEARCH=ON \
    -DTBB_ENABLE_IPO=OFF
}

build_png() {
  cmake_lib png "$(srcdir png)" -DPNG_SHARED=OFF -DPNG_STATIC=ON -DPNG_TESTS=OFF \
    -DPNG_EXECUTABLES=OFF -DSKIP_INSTALL_PROGRAMS=ON
}

build_jpeg() {
  cmake_lib jpeg "$(srcdir jpeg)" -DENABLE_SHARED=OFF -DENABLE_STATIC=ON -DWITH_TURBOJPEG=ON \
    -DWITH_JAVA=OFF -DREQUIRE_SIMD=ON -DCMAKE_ASM_NASM_COMPILER=nasm
}

build_freetype() {
  cmake_lib freetype "$(srcdir freetype)" -DFT_REQUIRE_ZLIB=ON -DFT_DISABLE_BZIP2=ON \
    -DFT_DISABLE_PNG=ON -DFT_DISABLE_HARFBUZZ=ON -DFT_DISABLE_BROTLI=ON
}

build_x264() {
  cd "$(srcdir x264)"
  ./configure --host="$HOST" --cross-prefix="$HOST-" --prefix="$prefix" --enable-static \
    --disable-cli --bit-depth=8 --disable-opencl --disable-avs --disable-swscale --disable-lavf \
    --disable-ffms --disable-gpac --disable-lsmash
  make -j "$JOBS"
  make install
}

build_ffmpeg() {
  # Only what the video maker uses: H.264 through libx264, FFmpeg's AAC encoder and its decoder
  # (the video maker decodes its own sound again to measure the true peak), the MP4 muxer writing
  # to a file. No programs, devices, filters, network, or libraries found on the machine.
  local dir="$work/build-ffmpeg"
  mkdir -p "$dir" && cd "$dir"
  "$(srcdir ffmpeg)/configure" --prefix="$prefix" --enable-cross-compile --target-os=mingw32 \
    --arch=x86_64 --cross-prefix="$HOST-" --cc="$CC" --cxx="$CXX" \
    --pkg-config=pkg-config --pkg-config-flags=--static --extra-cflags="-I$prefix/include" \
    --extra-ldflags="-L$prefix/lib" --enable-static --disable-shared --disable-debug \
    --disable-programs --disable-doc --disable-network --disable-autodetect --disable-everything \
    --disable-avdevice --disable-avfilter --disable-swscale --disable-swresample --disable-postproc \
    --enable-w32threads --enable-gpl --enable-libx264 --enable-encoder=libx264,aac \
    --enable-decoder=aac --enable-muxer=mp4 --enable-protocol=file
  make -j "$JOBS"
  make install
}

build_glfw() {
  cmake_lib glfw "$(srcdir glfw)" -DGLFW_BUILD_EXAMPLES=OFF -DGLFW_BUILD_TESTS=OFF \
    -DGLFW_BUILD_DOCS=OFF -DGLFW_INSTALL=ON
}

build_rtmidi() {
  cmake_lib rtmidi "$(srcdir rtmidi)" -DRTMIDI_API_WINMM=ON -DRTMIDI_API_JACK=OFF \
    -DRTMIDI_BUILD_TESTING=OFF
  # Its CMake target links winmm, its pkg-config file does not say so.
  sed -i '/^Libs:/s/$/ -lwinmm/' "$prefix/lib/pkgconfig/rtmidi.pc"
}

build_stb() {
  # Debian's own makefile, its static library and headers only: each piece compiled once with its
  # implementation (Dear ImGui's font rasteriser and rectangle packer, the PNG reader and writer).
  cd "$(srcdir stb)"
  local vars=(CC="$CC" AR="$AR" CFLAGS="-O2 -fwrapv" PREFIX="$prefix" LIBDIR=lib INCLUDEDIR=include/stb)
  make -j "$JOBS" "${vars[@]}" libstb.a stb.pc
  make "${vars[@]}" install-static install-header
}

build_imgui() {
  # Debian's own makefile, with its stb pieces taken from libstb as Debian's build does; the
  # library holds the GLFW and OpenGL 3 back ends beside the core (so does Debian's), not the
  # other back ends, whose systems Windows programs here do not use.
  cd "$(srcdir imgui)"
  local vars=(CXX="$CXX" AR="$AR" CXXFLAGS="-O2" PREFIX="$prefix" LIBDIR=lib INCLUDEDIR=include/imgui
    VERSION="${VER[imgui]%%+*}" LIBS=glfw3
    SRCS="imgui.cpp imgui_demo.cpp imgui_draw.cpp imgui_tables.cpp imgui_widgets.cpp
      misc/cpp/imgui_stdlib.cpp backends/imgui_impl_glfw.cpp backends/imgui_impl_opengl3.cpp")
  make -j "$JOBS" "${vars[@]}" libimgui.a imgui.pc
  make "${vars[@]}" install-static install-header
  # The back ends in the library call GLFW and load OpenGL from Windows' own opengl32; their
  # headers are found as on Linux, by name alone.
  sed -i 's/^Requires:.*/Requires: stb, glfw3/; s/^Libs:.*/& -lopengl32 -lgdi32/
    s|^Cflags:.*|& -I${includedir}/backends|' "$prefix/lib/pkgconfig/imgui.pc"
}

# ---- Checks: every library linked into a small program that runs under Wine ---------------------
run_checks() {
  local wine=/usr/lib/wine/wine64 dir="$work/check" font=/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf
  command -v wine >/dev/null 2>&1 && wine=$(command -v wine)
  [ -x "$wine" ] || die "Wine is missing: run scripts/setup.sh windows"
  [ -f "$font" ] || die "$font is missing (fonts-dejavu-core)"
  local lib bad=0
  for lib in "$prefix"/lib/*.a; do
    # Every member's format, read whole (an early exit of the reader would break the pipe).
    if ! "$HOST-objdump" -f "$lib" |
      awk '/file format/ {n++; if ($NF != "pe-x86-64") bad = 1} END {exit bad || n == 0}'; then
      say "$lib holds objects that are not x86-64 Windows ones"
      bad=1
    fi
  done
  [ "$bad" = 0 ] || die "the prefix holds foreign objects"
  say "every library in $prefix/lib is x86-64 Windows ($(ls "$prefix"/lib/*.a | wc -l) archives)"
  rm -rf "$dir" && mkdir -p "$dir"
  write_toolchain "$dir/toolchain.cmake"
  cmake -S "$here/deps-check" -B "$dir" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$dir/toolchain.cmake" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_CROSSCOMPILING_EMULATOR="$wine" -DCHECK_FONT="$font" \
    -DCHECK_VIDEO_OUT="$dir/check.mp4" >"$dir/configure.txt" 2>&1 ||
    { cat "$dir/configure.txt" >&2; die "the check programs do not configure"; }
  cmake --build "$dir" -j "$JOBS" >"$dir/build.txt" 2>&1 ||
    { tail -n 60 "$dir/build.txt" >&2; die "the check programs do not build"; }
  local exe dlls
  for exe in "$dir"/*.exe; do
    dlls=$("$HOST-objdump" -p "$exe" | awk '/DLL Name:/ {print tolower($3)}' | sort -u | tr '\n' ' ')
    say "$(basename "$exe") needs only: $dlls"
  done
  # A Wine prefix of its own, thrown away afterwards.
  local wineprefix
  wineprefix=$(mktemp -d "${TMPDIR:-/tmp}/corvane-deps-wine.XXXXXX")
  local status=0
  WINEPREFIX="$wineprefix" WINEDEBUG=-all ctest --test-dir "$dir" -V >"$dir/ctest.txt" 2>&1 || status=1
  grep -E '^[0-9]+: [A-Za-z]|tests passed|\*\*\*' "$dir/ctest.txt" |
    grep -v ': Test command:\|: Working Directory:\|: Environment variables:\|: Test timeout\|: wine: \|: ALSA lib ' >&2 ||
    true
  WINEPREFIX="$wineprefix" "$(dirname "$wine")/wineserver" -k 2>/dev/null || true
  rm -rf "$wineprefix"
  [ "$status" = 0 ] || die "a check program failed under Wine (see above)"
  if command -v ffprobe >/dev/null 2>&1; then
    local probe
    probe=$(ffprobe -v error -count_frames -show_entries stream=codec_name,nb_read_frames -of csv=p=0 "$dir/check.mp4")
    say "ffprobe: $(echo "$probe" | tr '\n' ' ')"
    grep -qx 'h264,10' <<<"$probe" && grep -q '^aac,' <<<"$probe" ||
      die "the check video is not 10 frames of H.264 with AAC"
    cp "$dir/check.mp4" "${TMPDIR:-/tmp}/corvane-deps-check.mp4"
    say "the check video, to look at: ${TMPDIR:-/tmp}/corvane-deps-check.mp4"
  else
    say "ffprobe is missing: the check video was not probed"
  fi
  say "all checks passed"
}

# ---- The run -----------------------------------------------------------------------------------
build_one() { # NAME: one library into the prefix, its output in its log (never call it in a condition)
  local name=$1 t=$SECONDS status
  say "building $name ($(cat "$work/$name.version"))"
  # A subshell of its own, outside any condition, so that errexit holds inside the build; in the
  # work folder, so that nothing relative lands in the current one.
  set +e
  (set -e; cd "$work"; "build_$name") >"$(log "$name")" 2>&1
  status=$?
  set -e
  if [ "$status" != 0 ]; then
    tail -n 40 "$(log "$name")" >&2
    die "building $name failed; its log: $(log "$name")"
  fi
  flatten_pkgconfig
  cp "$work/$name.version" "$prefix/.built/$name"
  say "built $name in $((SECONDS - t)) s"
}

# A build left running in the background when this script stops is stopped with it.
background=""
stop_background() {
  local pid=$1 child
  for child in $(ps -o pid= --ppid "$pid" 2>/dev/null); do stop_background "$child"; done
  kill "$pid" 2>/dev/null || true
}
trap '[ -z "$background" ] || stop_background "$background"' EXIT

mkdir -p "$prefix/.built"
pending=()
for entry in "${LIBS[@]}"; do
  name=${entry%% *}
  [ -f "$prefix/.built/$name" ] || pending+=("$name")
done
if [ ${#pending[@]} -gt 0 ]; then
  say "building into $prefix (${pending[*]}; $JOBS jobs)"
  for name in "${pending[@]}"; do [ -f "$work/$name.dir" ] || { fetch_sources "${pending[@]}"; break; }; done
  started=$SECONDS
  # FFTW is the longest (its configure alone runs for minutes on one processor, then two
  # precisions of codelets): it starts first and builds beside every other library, which need
  # nothing of it, so that none waits for it.
  if [ ! -f "$prefix/.built/fftw" ]; then
    build_one fftw &
    background=$!
  fi
  for group in core video window; do
    for entry in "${LIBS[@]}"; do
      read -r name bin in_group <<<"$entry"
      [ "$in_group" = "$group" ] && [ "$name" != fftw ] && [ ! -f "$prefix/.built/$name" ] || continue
      build_one "$name"
    done
  done
  if [ -n "$background" ]; then
    wait "$background" || { background=""; exit 1; }
    background=""
  fi
  # The processor time of every build (for the time on fewer processors): the children's line of
  # the shell's own times (written from this shell, not a subshell, which would have its own).
  times >"$work/times.txt"
  say "all built in $((SECONDS - started)) s; processor time (user, system) $(sed -n 2p "$work/times.txt")"
fi
# Programs (libjpeg-turbo's tools, the *-config scripts), libtool archives, manual pages and
# documents are of no use to a link.
rm -rf "$prefix/bin" "$prefix/share/man" "$prefix/share/doc" "$prefix/share/info" "$prefix/share/ffmpeg"
rm -f "$prefix"/lib/*.la
# The prefix names no absolute path of its own, so that it can be moved or restored from a cache
# elsewhere: pkg-config files find it from their own folder, CMake export files from _IMPORT_PREFIX.
relocate() {
  local file
  for file in "$prefix"/lib/pkgconfig/*.pc; do
    [ -L "$file" ] || sed -i "s|$prefix|\${pcfiledir}/../..|g" "$file"
  done
  while IFS= read -r file; do
    if grep -q '_IMPORT_PREFIX' "$file"; then sed -i "s|$prefix|\${_IMPORT_PREFIX}|g" "$file"; fi
  done < <(grep -rlF "$prefix" "$prefix/lib" --include='*.cmake' || true)
  # (FFmpeg's libraries keep their configure line as a string, which names it harmlessly.)
  if grep -rIlF "$prefix" "$prefix/lib" "$prefix/include" "$prefix/share" 2>/dev/null; then
    die "these files still name $prefix"
  fi
}
relocate
for entry in "${LIBS[@]}"; do
  name=${entry%% *}
  echo "$name $(cat "$prefix/.built/$name")"
done >"$prefix/VERSIONS"
# A library built from an older source than the Linux build links (its archive did not serve the
# wanted one, often a security update): kept in the prefix as FALLBACKS, so that every run, the
# Windows build's last lines and the programs' version details repeat it.
for entry in "${LIBS[@]}"; do
  name=${entry%% *}
  read -r src got <"$prefix/.built/$name"
  [ "$got" = "${VER[$name]}" ] || echo "$src $got (wanted ${VER[$name]})"
done >"$prefix/FALLBACKS"
touch "$done_mark"
[ "$check" = 0 ] || run_checks
rm -rf "$work"
warn_fallbacks
echo "$prefix"
