#!/usr/bin/env bash
# usage: check_deb.sh BUILD_DIR CMAKE MANPAGE
# Packs BUILD_DIR with CPack into a scratch folder, then checks the package
# from the outside: its files, its declared dependencies, its changelog, the
# program unpacked into a scratch root answering -h and running a proxy
# script in its worker, and lintian's verdict (no error, no warning); and the
# manual page MANPAGE under mandoc's lint.
# Without lintian or mandoc the other checks still run and the test ends
# skipped (exit code 77), naming what is missing.
set -euo pipefail
build=$1
cpack=$(dirname "$2")/cpack
manpage=$3

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
fail() { echo "package_deb: $*" >&2; exit 1; }

"$cpack" -G DEB --config "$build/CPackConfig.cmake" -B "$scratch/out" >"$scratch/cpack.log" 2>&1 ||
  { cat "$scratch/cpack.log" >&2; fail "cpack failed"; }
debs=("$scratch"/out/*.deb)
[[ ${#debs[@]} -eq 1 && -f ${debs[0]} ]] || fail "expected one .deb, got: ${debs[*]}"
deb=${debs[0]}

doc=./usr/share/doc/printer-discovery
worker=./usr/libexec/printer-discovery/printer-discovery-pac
files=$(dpkg-deb -c "$deb" | awk '{print $6}')
for f in ./usr/bin/printer-discovery ./usr/bin/printer-discovery-diagnose $worker \
  ./usr/share/man/man1/printer-discovery.1.gz ./usr/share/man/man1/printer-discovery-diagnose.1.gz \
  $doc/copyright $doc/changelog.gz; do
  grep -qx -- "$f" <<<"$files" || fail "$f is not in the package:"$'\n'"$files"
done
# Nothing but the program, its diagnosis, its proxy-script worker and their
# documentation: no demo server, no tests.
if grep -v -e '/$' -e '^./usr/bin/printer-discovery$' -e '^./usr/bin/printer-discovery-diagnose$' \
  -e "^$worker\$" -e '^./usr/share/man/' \
  -e "^$doc/" <<<"$files" | grep -q .; then
  fail "unexpected files in the package:"$'\n'"$files"
fi

depends=$(dpkg-deb -f "$deb" Depends)
# Package names, without their version constraints.
declared=$(tr ',' '\n' <<<"$depends" | awk '{print $1}')
for lib in libc6 libssl3 libfmt9 libstdc++6 libseccomp2; do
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
set +e
"$scratch/root/usr/bin/printer-discovery-diagnose" -h >"$scratch/stdout" 2>"$scratch/stderr"
code=$?
set -e
[[ $code -eq 2 ]] || fail "the diagnosis's -h ended with $code, not 2"
grep -q -- '-json' "$scratch/stderr" || fail "the diagnosis's -h printed no usage"

# The unpacked program finds its worker from its own folder and runs a proxy
# script there: a KDE setting naming a script file that names a proxy. The
# request goes to a port on loopback where nothing listens.
mkdir -p "$scratch/config"
printf 'function FindProxyForURL(url, host) { return "PROXY 127.0.0.1:9"; }\n' > "$scratch/p.pac"
printf '[Proxy Settings]\nProxyType=2\nProxy Config Script=file://%s\n' "$scratch/p.pac" \
  > "$scratch/config/kioslaverc"
(cd "$scratch" && env -i XDG_CURRENT_DESKTOP=KDE XDG_CONFIG_HOME="$scratch/config" \
  "$scratch/root/usr/bin/printer-discovery" -zklog.dev -command getURL -printer p \
  -serverName 127.0.0.1:1 -logFile "$scratch/script.log") || true
grep -q 'detected proxy settings "http://127.0.0.1:9"' "$scratch/script.log" ||
  fail "the unpacked program did not run its proxy script:"$'\n'"$(cat "$scratch/script.log")"

# The changelog's latest entry is the version being packaged: a version
# raised in CMakeLists.txt without an entry of its own fails here.
version=$(dpkg-deb -f "$deb" Version)
entry=$(gzip -dc "$scratch/root/$doc/changelog.gz" | head -n 1)
[[ $entry == "printer-discovery ($version) "* ]] ||
  fail "the changelog's latest entry is not version $version: $entry"

missing=()
if command -v lintian >/dev/null; then
  # The Debian profile and no personal configuration (which could suppress
  # tags) wherever this runs; exit status 2 on any error or warning
  # (overrides shipped in the package count as fixed).
  lintian --no-cfg --no-user-dirs --profile debian --fail-on error,warning "$deb" \
    >"$scratch/lintian.log" 2>&1 ||
    fail "lintian reports errors or warnings:"$'\n'"$(cat "$scratch/lintian.log")"
else
  missing+=(lintian)
fi
if command -v mandoc >/dev/null; then
  # Warnings and errors; style suggestions do not fail the test.
  for page in "$manpage" "$(dirname "$manpage")/printer-discovery-diagnose.1"; do
    lint=$(mandoc -Tlint -W warning "$page" 2>&1) && [[ -z $lint ]] ||
      fail "mandoc finds faults in the manual page $page:"$'\n'"$lint"
  done
else
  missing+=(mandoc)
fi
if ((${#missing[@]})); then
  echo "package_deb: not checked, ${missing[*]} missing (scripts/setup installs them)" >&2
  exit 77
fi
echo "package_deb: $(basename "$deb") ok; Depends: $depends"
