; Asks a running Tamber to close before its files are replaced or removed, and
; waits for it: every top-level window of the program's class gets WM_CLOSE
; (the program ends with its last window), and the program file must be free
; again. A program still running after the wait gets a retry box, or, in
; silent mode with nobody to answer it, ends the installer (exit status 2)
; before anything was touched.
;
; !insertmacro CLOSE_RUNNING_TAMBER "" (and "un." for the uninstaller) defines
; CloseRunningTamber; call it with $INSTDIR set.
!include "LogicLib.nsh"
!include "WinMessages.nsh"

; The program's window classes are this stem and a per-process suffix.
!define TAMBER_CLASS_STEM "Tamber.Window"
!define TAMBER_CLASS_STEM_LENGTH 13  ; the stem's length
; Quarter seconds to wait before giving up.
!define TAMBER_CLOSE_TICKS 60

!macro CLOSE_RUNNING_TAMBER un
; Posts WM_CLOSE to every window of the program; $R1 = how many there were.
Function ${un}AskTamberToClose
  Push $R0
  Push $R2
  StrCpy $R1 0
  StrCpy $R0 0
  ${Do}
    FindWindow $R0 "" "" 0 $R0
    ${If} $R0 = 0
      ${Break}
    ${EndIf}
    System::Call 'user32::GetClassNameW(p R0, w .R2, i ${NSIS_MAX_STRLEN}) i'
    StrCpy $R2 $R2 ${TAMBER_CLASS_STEM_LENGTH}
    ${If} $R2 S== "${TAMBER_CLASS_STEM}"
      IntOp $R1 $R1 + 1
      System::Call 'user32::PostMessageW(p R0, i ${WM_CLOSE}, p 0, p 0) i'
    ${EndIf}
  ${Loop}
  Pop $R2
  Pop $R0
FunctionEnd

; $R1 = 1 when the program file is absent or can be written, else 0.
Function ${un}TamberFileIsFree
  StrCpy $R1 1
  ${IfNot} ${FileExists} "$INSTDIR\Tamber.exe"
    Return
  ${EndIf}
  ClearErrors
  FileOpen $R2 "$INSTDIR\Tamber.exe" a
  ${If} ${Errors}
    StrCpy $R1 0
  ${Else}
    FileClose $R2
  ${EndIf}
FunctionEnd

Function ${un}CloseRunningTamber
  Push $R1
  Push $R2
  Push $R3
  ${Do}
    StrCpy $R3 0
    ${Do}
      Call ${un}AskTamberToClose
      ${If} $R1 = 0
        Call ${un}TamberFileIsFree
        ${If} $R1 = 1
          ${Break}
        ${EndIf}
      ${EndIf}
      IntOp $R3 $R3 + 1
      ${If} $R3 >= ${TAMBER_CLOSE_TICKS}
        ${Break}
      ${EndIf}
      Sleep 250
    ${Loop}
    ${If} $R3 < ${TAMBER_CLOSE_TICKS}
      ${Break}
    ${EndIf}
    ${IfNot} ${Silent}
      ; The buttons' labels follow Windows' own language, so the text names none.
      MessageBox MB_RETRYCANCEL|MB_ICONEXCLAMATION "Программа «Перемигалка» всё ещё запущена. Закрой её и попробуй ещё раз." IDRETRY retry
    ${EndIf}
    Abort "Программа «Перемигалка» всё ещё запущена."
    retry:
  ${Loop}
  Pop $R3
  Pop $R2
  Pop $R1
FunctionEnd
!macroend
