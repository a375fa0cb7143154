; The Windows installer, tamber-setup.exe: a per-user install (no
; administrator rights) of Tamber.exe and the WebView2 loader into the user's
; programs folder, a Start-menu shortcut, an entry in the list of installed
; apps, an uninstaller, and (unless declined) a start at sign-in. /S installs
; and uninstalls without a question; with /S, /AUTOSTART=0 declines the start
; at sign-in and /AUTOSTART=1 (the default) keeps it. A running Tamber is
; asked to close first.
;
; Built by CMake (target tamber_installer) with
;   makensis -INPUTCHARSET UTF8 -DSTAGE_DIR=... -DOUTFILE=... -DVERSION=... -DICON=... tamber.nsi
Unicode true
; The 64-bit stubs: the program is 64-bit, and so must its installer be to
; write where a 64-bit program looks.
Target amd64-unicode
SetCompressor /SOLID lzma
RequestExecutionLevel user

!include "LogicLib.nsh"
!include "FileFunc.nsh"
!include "nsDialogs.nsh"
!addincludedir "${__FILEDIR__}"
!include "webview2_runtime.nsh"
!include "close_running.nsh"
!include "shortcut_app_id.nsh"

; A Russian program speaks Russian from its first window on: the installer's
; and the uninstaller's own buttons, pages and messages come from NSIS's
; Russian language file, and every text of ours is Russian too.
LoadLanguageFile "${NSISDIR}\Contrib\Language files\Russian.nlf"

!define APP_ID "app.tamber.widget"
!define DISPLAY_NAME "Перемигалка"
!define COMPANY "Tamber"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\${APP_ID}"
; The user's programs started at sign-in, and our entry there.
!define RUN_KEY "Software\Microsoft\Windows\CurrentVersion\Run"
!define RUN_VALUE "Tamber"

!insertmacro WEBVIEW2_RUNTIME_VERSION ""
!insertmacro CLOSE_RUNNING_TAMBER ""
!insertmacro CLOSE_RUNNING_TAMBER "un."

; "1" to start at sign-in, "0" not to.
Var Autostart
Var AutostartBox

Name "${DISPLAY_NAME}"
OutFile "${OUTFILE}"
Icon "${ICON}"
UninstallIcon "${ICON}"
InstallDir "$LOCALAPPDATA\Programs\Tamber"
; An update goes where the earlier install is, wherever the user put it
; (/D still overrides), so there is never a second copy nor a second entry.
InstallDirRegKey HKCU "${UNINSTALL_KEY}" "InstallLocation"

; NSIS's Russian sentences put the program's name where Russian declines it
; ("Программа установит Перемигалка ..."); ours keep it in the nominative,
; in quotes after the word it names.
Caption "Установка программы «${DISPLAY_NAME}»"
UninstallCaption "Удаление программы «${DISPLAY_NAME}»"
DirText "Программа «${DISPLAY_NAME}» будет установлена в эту папку. Чтобы выбрать другую, нажмите «Обзор...». $_CLICK" \
    "Папка установки" "Обзор..." "Папка для программы «${DISPLAY_NAME}»:"
UninstallText "Программа «${DISPLAY_NAME}» будет удалена с этого компьютера. $_CLICK" "Удаление из:"
BrandingText "${DISPLAY_NAME} ${VERSION}"
ShowInstDetails nevershow
ShowUninstDetails nevershow

VIProductVersion "${VERSION}.0"
VIAddVersionKey /LANG=${LANG_RUSSIAN} "ProductName" "${DISPLAY_NAME}"
VIAddVersionKey /LANG=${LANG_RUSSIAN} "CompanyName" "${COMPANY}"
VIAddVersionKey /LANG=${LANG_RUSSIAN} "FileDescription" "${DISPLAY_NAME} — установка"
VIAddVersionKey /LANG=${LANG_RUSSIAN} "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=${LANG_RUSSIAN} "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=${LANG_RUSSIAN} "LegalCopyright" "© ${COMPANY}"

Page directory
Page custom AutostartPage AutostartPageLeave
Page instfiles
UninstPage uninstConfirm
UninstPage instfiles

Function .onInit
  SetShellVarContext current
  ; A first install starts at sign-in unless declined; an update keeps what
  ; the user has (the Run value there or not), unless /AUTOSTART says otherwise.
  StrCpy $Autostart 1
  ClearErrors
  ReadRegStr $R0 HKCU "${UNINSTALL_KEY}" "InstallLocation"
  ${IfNot} ${Errors}
    ClearErrors
    ReadRegStr $R0 HKCU "${RUN_KEY}" "${RUN_VALUE}"
    ${If} ${Errors}
      StrCpy $Autostart 0
    ${EndIf}
  ${EndIf}
  ${GetParameters} $R0
  ClearErrors
  ${GetOptions} $R0 "/AUTOSTART=" $R1
  ${IfNot} ${Errors}
    ${If} $R1 == "0"
    ${OrIf} $R1 == "1"
      StrCpy $Autostart $R1
    ${Else}
      ; A typo must not quietly pick one for the user.
      MessageBox MB_OK|MB_ICONSTOP "/AUTOSTART принимает 0 или 1." /SD IDOK
      SetErrorLevel 2
      Quit
    ${EndIf}
  ${EndIf}
FunctionEnd

Function AutostartPage
  nsDialogs::Create 1018
  Pop $0
  ${If} $0 == error
    Abort
  ${EndIf}
  ${NSD_CreateCheckbox} 0 0 100% 12u "Запускать при входе в Windows"
  Pop $AutostartBox
  ${If} $Autostart == 1
    ${NSD_Check} $AutostartBox
  ${EndIf}
  nsDialogs::Show
FunctionEnd

Function AutostartPageLeave
  ${NSD_GetState} $AutostartBox $0
  ${If} $0 == ${BST_CHECKED}
    StrCpy $Autostart 1
  ${Else}
    StrCpy $Autostart 0
  ${EndIf}
FunctionEnd

Function un.onInit
  SetShellVarContext current
FunctionEnd

Section "Install"
  Call CloseRunningTamber
  SetOutPath "$INSTDIR"
  File "${STAGE_DIR}\Tamber.exe"
  File "${STAGE_DIR}\WebView2Loader.dll"
  WriteUninstaller "$INSTDIR\uninstall.exe"
  CreateShortcut "$SMPROGRAMS\${DISPLAY_NAME}.lnk" "$INSTDIR\Tamber.exe" "" "$INSTDIR\Tamber.exe" 0
  ; Without the id the shortcut still starts the program; the taskbar then
  ; groups by the program's path instead.
  Push "$SMPROGRAMS\${DISPLAY_NAME}.lnk"
  Push "${APP_ID}"
  Call SetShortcutAppId
  Pop $0
  DetailPrint "application id on the shortcut: $0"

  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "${DISPLAY_NAME}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "${COMPANY}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\Tamber.exe,0"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1

  ; An update follows the choice made now (kept from before, unless changed).
  ${If} $Autostart == 1
    WriteRegStr HKCU "${RUN_KEY}" "${RUN_VALUE}" '"$INSTDIR\Tamber.exe"'
  ${Else}
    DeleteRegValue HKCU "${RUN_KEY}" "${RUN_VALUE}"
  ${EndIf}

  ; The program shows nothing without the WebView2 runtime (built into
  ; Windows 11 and most of Windows 10). Say so once, rather than leave a
  ; shortcut that seems to do nothing; the installer itself downloads nothing.
  Call WebView2RuntimeVersion
  ${If} $0 == ""
  ${AndIfNot} ${Silent}
    MessageBox MB_OK|MB_ICONINFORMATION "Для работы нужен Microsoft Edge WebView2 Runtime. Его можно установить с https://go.microsoft.com/fwlink/p/?LinkId=2124703"
  ${EndIf}
SectionEnd

Section "Uninstall"
  Call un.CloseRunningTamber
  DeleteRegValue HKCU "${RUN_KEY}" "${RUN_VALUE}"
  Delete "$SMPROGRAMS\${DISPLAY_NAME}.lnk"
  Delete "$INSTDIR\Tamber.exe"
  Delete "$INSTDIR\WebView2Loader.dll"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"
  ; The room session in the web view's profile stays: reinstalling finds it again.
SectionEnd
