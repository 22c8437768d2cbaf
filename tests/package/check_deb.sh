#!/usr/bin/env bash
# usage: check_deb.sh BUILD_DIR CMAKE
# Packs BUILD_DIR with CPack into a scratch folder, then checks the package
# from the outside: its files, its declared dependencies, and the program
# unpacked into a scratch root answering -h.
set -euo pipefail
build=$1
cpack=$(dirname "$2")/cpack

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
fail() { echo "package_deb: $*" >&2; exit 1; }

"$cpack" -G DEB --config "$build/CPackConfig.cmake" -B "$scratch/out" >"$scratch/cpack.log" 2>&1 ||
  { cat "$scratch/cpack.log" >&2; fail "cpack failed"; }
debs=("$scratch"/out/*.deb)
[[ ${#debs[@]} -eq 1 && -f ${debs[0]} ]] || fail "expected one .deb, got: ${debs[*]}"
deb=${debs[0]}

files=$(dpkg-deb -c "$deb" | awk '{print $6}')
for f in ./usr/bin/printer-discovery ./usr/share/man/man1/printer-discovery.1.gz; do
  grep -qx -- "$f" <<<"$files" || fail "$f is not in the package:"$'\n'"$files"
done
# Nothing but the program and its documentation: no demo server, no tests.
if grep -v -e '/$' -e '^./usr/bin/printer-discovery$' -e '^./usr/share/man/' <<<"$files" | grep -q .; then
  fail "unexpected files in the package:"$'\n'"$files"
fi

depends=$(dpkg-deb -f "$deb" Depends)
# Package names, without their version constraints.
declared=$(tr ',' '\n' <<<"$depends" | awk '{print $1}')
for lib in libc6 libssl3 libfmt9 libstdc++6; do
  grep -qxF "$lib" <<<"$declared" || fail "Depends lacks $lib: $depends"
done

dpkg -x "$deb" "$scratch/root"
set +e
"$scratch/root/usr/bin/printer-discovery" -h >"$scratch/stdout" 2>"$scratch/stderr"
code=$?
set -e
[[ $code -eq 2 ]] || fail "-h ended with $code, not 2"
[[ ! -s $scratch/stdout ]] || fail "-h wrote to standard output"
grep -q -- '-hardcodedServer' "$scratch/stderr" || fail "-h printed no usage: $(cat "$scratch/stderr")"
gzip -t "$scratch/root/usr/share/man/man1/printer-discovery.1.gz" || fail "manual page is not gzip"
echo "package_deb: $(basename "$deb") ok; Depends: $depends"
