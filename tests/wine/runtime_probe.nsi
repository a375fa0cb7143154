; Writes what the installer's runtime check finds, as [VERSION], to
; runtime.txt beside itself. Built by check_runtime_version.py with
;   makensis -DOUTFILE=... -DINSTALLER_DIR=<the installer's folder> runtime_probe.nsi
Unicode true
Target amd64-unicode
RequestExecutionLevel user
SilentInstall silent
OutFile "${OUTFILE}"
!addincludedir "${INSTALLER_DIR}"
!include "webview2_runtime.nsh"
!insertmacro WEBVIEW2_RUNTIME_VERSION ""

Section
  Call WebView2RuntimeVersion
  FileOpen $1 "$EXEDIR\runtime.txt" w
  FileWrite $1 "[$0]"
  FileClose $1
SectionEnd
