; Gives a shortcut the program's application id, so that the taskbar shows a
; pinned shortcut and the running program as one button (the program sets
; the same id for itself at start). The shortcut's property store, reached
; through the System plug-in: no plug-in of its own is needed.
;
;   Push "C:\...\Перемигалка.lnk"
;   Push "app.tamber.widget"
;   Call SetShortcutAppId
;   Pop $0   ; "ok", or the step that failed and its HRESULT
!include "LogicLib.nsh"

!define CLSID_ShellLink "{00021401-0000-0000-C000-000000000046}"
!define IID_IShellLinkW "{000214F9-0000-0000-C000-000000000046}"
!define IID_IPersistFile "{0000010B-0000-0000-C000-000000000046}"
!define IID_IPropertyStore "{886D8EEB-8CF2-4446-8D02-CDBA1DBDCF99}"
!define FMTID_AppUserModel "{9F4C2855-9F79-4B39-A8D0-E1D42DE1D5F3}"
!define PID_AppUserModel_ID 5
!define VT_LPWSTR 31

Function SetShortcutAppId
  Exch $R1  ; the id
  Exch
  Exch $R0  ; the shortcut
  Push $R2
  Push $R3
  Push $R4
  Push $R5
  Push $R6
  Push $R7
  Push $R9
  StrCpy $R9 "ok"
  System::Call 'ole32::CoCreateInstance(g "${CLSID_ShellLink}", p 0, i 1, g "${IID_IShellLinkW}", *p .R2) i .R5'
  ${If} $R5 != 0
    StrCpy $R9 "create $R5"
  ${Else}
    ; IUnknown::QueryInterface is slot 0, Release slot 2.
    System::Call '$R2->0(g "${IID_IPersistFile}", *p .R3) i .R5'
    ${If} $R5 != 0
      StrCpy $R9 "persist $R5"
    ${Else}
      ; IPersistFile::Load (slot 5), read and write.
      System::Call '$R3->5(w R0, i 2) i .R5'
      ${If} $R5 != 0
        StrCpy $R9 "load $R5"
      ${Else}
        System::Call '$R2->0(g "${IID_IPropertyStore}", *p .R4) i .R5'
        ${If} $R5 != 0
          StrCpy $R9 "property store $R5"
        ${Else}
          ; PROPERTYKEY {fmtid, pid}; PROPVARIANT {vt, three reserved words,
          ; the string's address}. SetValue copies what it is given.
          System::Call '*(g "${FMTID_AppUserModel}", i ${PID_AppUserModel_ID}) p .R6'
          System::Call '*(&i2 ${VT_LPWSTR}, &i2 0, &i2 0, &i2 0, w R1, p 0) p .R5'
          ; IPropertyStore::SetValue (slot 6), then Commit (slot 7).
          System::Call '$R4->6(p R6, p R5) i .R7'
          System::Free $R6
          System::Free $R5
          ${If} $R7 != 0
            StrCpy $R9 "set $R7"
          ${Else}
            System::Call '$R4->7() i .R5'
            ${If} $R5 != 0
              StrCpy $R9 "commit $R5"
            ${Else}
              ; IPersistFile::Save (slot 6) back to the same file.
              System::Call '$R3->6(w R0, i 1) i .R5'
              ${If} $R5 != 0
                StrCpy $R9 "save $R5"
              ${EndIf}
            ${EndIf}
          ${EndIf}
          System::Call '$R4->2()'
        ${EndIf}
      ${EndIf}
      System::Call '$R3->2()'
    ${EndIf}
    System::Call '$R2->2()'
  ${EndIf}
  StrCpy $R0 $R9
  Pop $R9
  Pop $R7
  Pop $R6
  Pop $R5
  Pop $R4
  Pop $R3
  Pop $R2
  Pop $R1
  Exch $R0
FunctionEnd
