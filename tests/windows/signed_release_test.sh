#!/usr/bin/env bash
# The signing option end to end, with a throw-away self-signed certificate
# made here: velkar.exe and velkar.com staged and signed as the build does,
# the installer and its uninstaller signed by makensis, each signature
# checked by osslsigncode verify. The uninstaller exists only once the
# installer has run: it is installed (silently, under wine) into a folder
# of its own.
#   signed_release_test.sh SOURCE BUILD
set -euo pipefail
src=$1 build=$2
for tool in osslsigncode openssl makensis; do
  command -v $tool >/dev/null || { echo "SKIP: $tool is missing (scripts/bootstrap installs it)"; exit 0; }
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=Velkar test signing" \
  -keyout key.pem -out cert.pem 2>/dev/null
echo "throw-away password" > password
openssl pkcs12 -export -inkey key.pem -in cert.pem -passout file:password -out cert.p12

version=$(sed -n 's/^project(velkar VERSION \([0-9.]*\).*/\1/p' "$src/CMakeLists.txt")
cmake -DSTAGE="$work/stage" "-DFILES=$build/velkar.exe;$build/velkar.com" -DSIGN="$src/scripts/sign-windows" \
  -DPKCS12="$work/cert.p12" -DPASSWORD_FILE="$work/password" -P "$src/cmake/stage_release.cmake"
makensis -V1 -INPUTCHARSET UTF8 "-DVERSION=$version" -DPUBLISHER=Velkar "-DSOURCE=$work/stage" \
  "-DICON=$src/packaging/windows/velkar.ico" "-DOUTFILE=$work/setup.exe" -DSIGN_SCRIPT="$src/scripts/sign-windows" \
  -DSIGN_PKCS12="$work/cert.p12" -DSIGN_PASSWORD_FILE="$work/password" "$src/packaging/windows/installer.nsi" >/dev/null

"$src/scripts/wine-run" "$build/wineprefix" "$work/setup.exe" /S "/D=Z:${work//\//\\}\\installed" </dev/null >/dev/null 2>&1
status=0
for f in stage/velkar.exe stage/velkar.com setup.exe installed/uninstall.exe; do
  if [ -f "$f" ] && osslsigncode verify -CAfile cert.pem -in "$f" 2>&1 | grep -q "Signature verification: ok"; then
    echo "signed: $f"
  else
    echo "FAIL: $f is not signed by the test certificate"
    osslsigncode verify -CAfile cert.pem -in "$f" 2>&1 | tail -5 || true
    status=1
  fi
done
# The signed programs still run.
"$src/scripts/wine-run" "$build/wineprefix" "$work/installed/velkar.com" --version </dev/null | grep -q "velkar $version" ||
  { echo "FAIL: the signed velkar.com does not run"; status=1; }
# Without the option nothing is signed.
osslsigncode verify -in "$build/velkar.exe" >/dev/null 2>&1 && { echo "FAIL: an unsigned build is signed"; status=1; }
"$src/scripts/wine-run" "$build/wineprefix" "$work/installed/uninstall.exe" /S </dev/null >/dev/null 2>&1 || true
exit $status
