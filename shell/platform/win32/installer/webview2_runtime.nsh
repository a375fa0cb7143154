; The WebView2 runtime's installed version, as the runtime's own installer
; registers it: per machine (64-bit Windows keeps it under WOW6432Node) or per
; user. A missing, empty or "0.0.0.0" version means no runtime: that is what
; a removed or broken runtime leaves behind.
;
; Defines WebView2RuntimeVersion (and un.WebView2RuntimeVersion with
; !insertmacro WEBVIEW2_RUNTIME_VERSION "un."): sets $0 to the version, or to
; "" when there is none.
!include "LogicLib.nsh"

; The runtime's client id, under which it registers its version.
!define WEBVIEW2_CLIENT "{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}"

!macro WEBVIEW2_RUNTIME_VERSION un
Function ${un}WebView2RuntimeVersion
  ReadRegStr $0 HKLM "SOFTWARE\WOW6432Node\Microsoft\EdgeUpdate\Clients\${WEBVIEW2_CLIENT}" "pv"
  ${If} $0 == ""
  ${OrIf} $0 == "0.0.0.0"
    ReadRegStr $0 HKCU "Software\Microsoft\EdgeUpdate\Clients\${WEBVIEW2_CLIENT}" "pv"
  ${EndIf}
  ${If} $0 == "0.0.0.0"
    StrCpy $0 ""
  ${EndIf}
FunctionEnd
!macroend
