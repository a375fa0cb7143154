#!/usr/bin/env bash
# Restores the WebView2 SDK (NuGet package Microsoft.Web.WebView2) at the
# version pinned in webview2_sdk/, with its content hash checked against the
# lock file, into BUILD_DIR/nuget. Nothing of it lands in the source tree.
#
# Usage: restore_webview2_sdk.sh BUILD_DIR
# Prints the package folder; does nothing but print it when already restored.
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
build="$(mkdir -p "$1" && cd "$1" && pwd)"
version="$(sed -n 's/.*Include="Microsoft.Web.WebView2" Version="\[\([0-9.]*\)\]".*/\1/p' \
  "$here/webview2_sdk/webview2_sdk.csproj")"
[ -n "$version" ] || { echo "restore_webview2_sdk.sh: no pinned version" >&2; exit 1; }
package="$build/nuget/microsoft.web.webview2/$version"

if [ ! -f "$package/build/native/include/WebView2.h" ] || \
   [ ! -f "$package/build/native/x64/WebView2Loader.dll" ]; then
  command -v dotnet >/dev/null 2>&1 || {
    echo "restore_webview2_sdk.sh: the .NET SDK's dotnet client is needed to restore the WebView2 SDK" >&2
    exit 1
  }
  work="$build/nuget-restore"
  rm -rf "$work"
  mkdir -p "$work"
  # The project restores where it stands; keep its obj/ out of the source tree.
  cp "$here/webview2_sdk/webview2_sdk.csproj" "$here/webview2_sdk/packages.lock.json" "$work/"
  export DOTNET_CLI_TELEMETRY_OPTOUT=1 DOTNET_NOLOGO=1 DOTNET_SKIP_FIRST_TIME_EXPERIENCE=1
  if ! dotnet restore "$work/webview2_sdk.csproj" --locked-mode --packages "$build/nuget" \
      >"$work/restore.log" 2>&1; then
    cat "$work/restore.log" >&2
    echo "restore_webview2_sdk.sh: restoring Microsoft.Web.WebView2 $version failed" >&2
    exit 1
  fi
fi
echo "$package"
