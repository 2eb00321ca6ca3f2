; The Windows installer: per user, without administrator rights, into
; %LOCALAPPDATA%\Programs\Velkar. Built by `make windows-installer`; makensis
; gets VERSION, PUBLISHER, SOURCE (the folder with velkar.exe and velkar.com),
; ICON and OUTFILE from the build, and SYNC_KEY when the build names the sync
; server's public key (VELKAR_SYNC_KEY). /SYNCKEY=<key> on the installer's
; command line names it too; either is checked before anything is installed
; (a bad key ends a silent install with exit code 2 and makes an interactive
; one ask) and stored in config.json through `velkar set-key`, so that
; Velkar refuses series the key did not sign. /SERVER=<url> names the
; community's sync server: checked the same way before anything is
; installed (exit code 2 when silent) and stored through `velkar join`
; (with the key, when one is given). /ADDTOPATH puts the program
; folder on the user's PATH (the option "Add to PATH", off by default; an
; update keeps the choice made before).
; 64-bit like the program (and wine64 runs it without a 32-bit wine).
Target amd64-unicode
ManifestDPIAware true
RequestExecutionLevel user
SetCompressor /SOLID lzma

!include "MUI2.nsh"
!include "LogicLib.nsh"
!include "FileFunc.nsh"
!include "Sections.nsh"

!define UNINST_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Velkar"
!define RUN_KEY "Software\Microsoft\Windows\CurrentVersion\Run"
; The hidden window of a running Velkar's tray; WM_CLOSE asks it to end in order.
!define TRAY_CLASS "VelkarTrayWnd"

; Signed by the build when it names a certificate (scripts/sign-windows).
!ifdef SIGN_SCRIPT
!uninstfinalize '"${SIGN_SCRIPT}" "${SIGN_PKCS12}" "${SIGN_PASSWORD_FILE}" "%1"' = 0
!finalize '"${SIGN_SCRIPT}" "${SIGN_PKCS12}" "${SIGN_PASSWORD_FILE}" "%1"' = 0
!endif

Name "Velkar"
OutFile "${OUTFILE}"
InstallDir "$LOCALAPPDATA\Programs\Velkar"
InstallDirRegKey HKCU "${UNINST_KEY}" "InstallLocation"
BrandingText "Velkar ${VERSION}"

VIProductVersion "${VERSION}.0"
VIAddVersionKey /LANG=1033 "ProductName" "Velkar"
VIAddVersionKey /LANG=1033 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=1033 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=1033 "FileDescription" "Velkar installer"
VIAddVersionKey /LANG=1033 "CompanyName" "${PUBLISHER}"
VIAddVersionKey /LANG=1033 "LegalCopyright" "${PUBLISHER}"

!define MUI_ICON "${ICON}"
!define MUI_UNICON "${ICON}"
!define MUI_ABORTWARNING
!define MUI_FINISHPAGE_RUN "$INSTDIR\velkar.exe"
!define MUI_FINISHPAGE_RUN_TEXT "Start Velkar now"

!insertmacro MUI_PAGE_COMPONENTS
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "English"

; Asks a running Velkar to end through its own way out (as its tray menu's
; Quit does), then waits until it has: its window gone, its lock file
; removed. Never killed: it may be writing a file or its settings.
; Whether a Velkar was running when the installer began: a silent update
; starts it again at the end (an interactive one offers it on its last page).
Var WasRunning

!macro EndRunningVelkar un
Function ${un}EndRunningVelkar
  FindWindow $0 "${TRAY_CLASS}"
  ${If} $0 == 0
    Return
  ${EndIf}
  StrCpy $WasRunning 1
  DetailPrint "Ending the running Velkar..."
  SendMessage $0 ${WM_CLOSE} 0 0 /TIMEOUT=5000
  ; The server takes up to 5 s to end its requests; 20 s in all.
  StrCpy $1 0
  ${Do}
    Sleep 250
    IntOp $1 $1 + 1
    FindWindow $0 "${TRAY_CLASS}"
    ${If} $0 == 0
    ${AndIfNot} ${FileExists} "$TEMP\velkar.lock"
      ${Break}
    ${EndIf}
  ${LoopUntil} $1 >= 80
  ; The process ends right after it removed its lock; its files are free then.
  Sleep 500
FunctionEnd
!macroend
!insertmacro EndRunningVelkar ""
!insertmacro EndRunningVelkar "un."

Var SyncKey
Var SyncServer

Section "Velkar" SecMain
  SectionIn RO
  SetShellVarContext current
  Call EndRunningVelkar
  SetOutPath "$INSTDIR"
  File "${SOURCE}\velkar.exe"
  File "${SOURCE}\velkar.com"
  WriteUninstaller "$INSTDIR\uninstall.exe"

  CreateShortcut "$SMPROGRAMS\Velkar.lnk" "$INSTDIR\velkar.exe" "" "$INSTDIR\velkar.exe" 0

  ; The server and its key go in together: join keeps a key only with its server.
  ${If} $SyncServer != ""
    ${If} $SyncKey != ""
      nsExec::ExecToLog '"$INSTDIR\velkar.com" join "$SyncServer" --key "$SyncKey"'
    ${Else}
      nsExec::ExecToLog '"$INSTDIR\velkar.com" join "$SyncServer"'
    ${EndIf}
    Pop $0
    ${If} $0 != 0
      MessageBox MB_OK|MB_ICONEXCLAMATION "The sync server could not be stored ($0)." /SD IDOK
      SetErrorLevel 1
    ${EndIf}
  ${ElseIf} $SyncKey != ""
    nsExec::ExecToLog '"$INSTDIR\velkar.com" set-key "$SyncKey"'
    Pop $0
    ${If} $0 != 0
      MessageBox MB_OK|MB_ICONEXCLAMATION "The sync server's key could not be stored ($0)." /SD IDOK
    ${EndIf}
  ${EndIf}

  WriteRegStr HKCU "${UNINST_KEY}" "DisplayName" "Velkar"
  WriteRegStr HKCU "${UNINST_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINST_KEY}" "Publisher" "${PUBLISHER}"
  WriteRegStr HKCU "${UNINST_KEY}" "DisplayIcon" "$INSTDIR\velkar.exe,0"
  WriteRegStr HKCU "${UNINST_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINST_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKCU "${UNINST_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKCU "${UNINST_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINST_KEY}" "NoRepair" 1
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  WriteRegDWORD HKCU "${UNINST_KEY}" "EstimatedSize" "$0"
SectionEnd

; Velkar edits the user's PATH itself: NSIS's strings end at 1024
; characters, and a longer PATH would come back cut short.
Section /o "Add to PATH (type velkar in any console)" SecPath
  SetShellVarContext current
  nsExec::ExecToLog '"$INSTDIR\velkar.com" user-path add "$INSTDIR"'
  Pop $0
  ${If} $0 == 0
    WriteRegDWORD HKCU "${UNINST_KEY}" "AddedToPath" 1
  ${Else}
    MessageBox MB_OK|MB_ICONEXCLAMATION "The program folder could not be put on PATH ($0)." /SD IDOK
  ${EndIf}
SectionEnd

Section "-Last steps"
  SetShellVarContext current
  ; Chosen off (in an update after it was on): taken off PATH again.
  ${IfNot} ${SectionIsSelected} ${SecPath}
    ReadRegDWORD $0 HKCU "${UNINST_KEY}" "AddedToPath"
    ${If} $0 == 1
      nsExec::ExecToLog '"$INSTDIR\velkar.com" user-path remove "$INSTDIR"'
      Pop $0
      DeleteRegValue HKCU "${UNINST_KEY}" "AddedToPath"
    ${EndIf}
  ${EndIf}
  ${If} ${Silent}
  ${AndIf} $WasRunning == 1
    Exec '"$INSTDIR\velkar.exe"'
  ${EndIf}
SectionEnd

!insertmacro MUI_FUNCTION_DESCRIPTION_BEGIN
  !insertmacro MUI_DESCRIPTION_TEXT ${SecMain} "Velkar itself: velkar.exe for the tray and velkar.com for the console."
  !insertmacro MUI_DESCRIPTION_TEXT ${SecPath} "Puts the program folder on your PATH, so that velkar works in every console."
!insertmacro MUI_FUNCTION_DESCRIPTION_END

; A key that is no key would leave Velkar trusting whatever key the server
; shows first: it is checked, by the velkar.com about to be installed,
; before anything is.
Function CheckSyncKey
  InitPluginsDir
  SetOutPath "$PLUGINSDIR"
  File "${SOURCE}\velkar.com"
  nsExec::ExecToStack '"$PLUGINSDIR\velkar.com" check-key "$SyncKey"'
  Pop $0
  Pop $1
  Delete "$PLUGINSDIR\velkar.com"
  ${If} $0 == 0
    Return
  ${EndIf}
  ${If} ${Silent}
    SetErrorLevel 2
    Quit
  ${EndIf}
  MessageBox MB_YESNO|MB_ICONEXCLAMATION "The sync server's key given to this installer is not valid:$\r$\n$1$\r$\nInstall without it? Velkar then trusts the key the server shows first." IDYES withoutKey
  SetErrorLevel 2
  Quit
  withoutKey:
  StrCpy $SyncKey ""
FunctionEnd

; An address that is no sync server's would point Velkar nowhere: checked
; like the key, by the velkar.com about to be installed, before anything is.
Function CheckSyncServer
  InitPluginsDir
  SetOutPath "$PLUGINSDIR"
  File "${SOURCE}\velkar.com"
  nsExec::ExecToStack '"$PLUGINSDIR\velkar.com" check-server "$SyncServer"'
  Pop $0
  Pop $1
  Delete "$PLUGINSDIR\velkar.com"
  ${If} $0 == 0
    Return
  ${EndIf}
  ${If} ${Silent}
    SetErrorLevel 2
    Quit
  ${EndIf}
  MessageBox MB_YESNO|MB_ICONEXCLAMATION "The sync server's address given to this installer is not usable:$\r$\n$1$\r$\nInstall without it? Velkar then follows the server it followed before." IDYES withoutServer
  SetErrorLevel 2
  Quit
  withoutServer:
  StrCpy $SyncServer ""
FunctionEnd

; The value of /SERVER= in the parameters ($0) into $SyncServer: up to the
; next blank (an address holds none) or between quotes. ${GetOptions} would
; stop at the first "/", which every address has.
Function ServerOption
  Push $1
  Push $2
  Push $3
  StrCpy $SyncServer ""
  StrLen $3 $0
  StrCpy $1 0
  ${Do}
    ${If} $1 >= $3
      ${Break}
    ${EndIf}
    StrCpy $2 $0 8 $1
    ${If} $2 == "/SERVER="
      IntOp $2 $1 - 1
      StrCpy $2 $0 1 $2
      ${If} $1 == 0
      ${OrIf} $2 == " "
        IntOp $1 $1 + 8
        StrCpy $2 $0 1 $1
        ${If} $2 == '"'
          IntOp $1 $1 + 1
          ${Do}
            StrCpy $2 $0 1 $1
            ${If} $2 == '"'
            ${OrIf} $2 == ""
              ${Break}
            ${EndIf}
            StrCpy $SyncServer "$SyncServer$2"
            IntOp $1 $1 + 1
          ${Loop}
        ${Else}
          ${Do}
            StrCpy $2 $0 1 $1
            ${If} $2 == " "
            ${OrIf} $2 == ""
              ${Break}
            ${EndIf}
            StrCpy $SyncServer "$SyncServer$2"
            IntOp $1 $1 + 1
          ${Loop}
        ${EndIf}
        ${Break}
      ${EndIf}
    ${EndIf}
    IntOp $1 $1 + 1
  ${Loop}
  Pop $3
  Pop $2
  Pop $1
FunctionEnd

Function .onInit
  SetShellVarContext current
  ${GetParameters} $0
  Call ServerOption
  ClearErrors
  ${GetOptions} $0 "/SYNCKEY=" $SyncKey
!ifdef SYNC_KEY
  ${If} $SyncKey == ""
    StrCpy $SyncKey "${SYNC_KEY}"
  ${EndIf}
!endif
  ; On PATH when asked for, or when an earlier install put it there.
  ReadRegDWORD $1 HKCU "${UNINST_KEY}" "AddedToPath"
  ClearErrors
  ${GetOptions} $0 "/ADDTOPATH" $2
  ${IfNot} ${Errors}
  ${OrIf} $1 == 1
    !insertmacro SelectSection ${SecPath}
  ${EndIf}
  ${If} $SyncServer != ""
    Call CheckSyncServer
  ${EndIf}
  ${If} $SyncKey != ""
    Call CheckSyncKey
  ${EndIf}
FunctionEnd

Function un.onInit
  SetShellVarContext current
FunctionEnd

Section "Uninstall"
  SetShellVarContext current
  Call un.EndRunningVelkar

  ; Off PATH (a folder that is gone would stay there otherwise).
  nsExec::ExecToLog '"$INSTDIR\velkar.com" user-path remove "$INSTDIR"'
  Pop $0
  Delete "$INSTDIR\velkar.exe"
  Delete "$INSTDIR\velkar.com"
  Delete "$INSTDIR\uninstall.exe"
  Delete "$SMPROGRAMS\Velkar.lnk"

  ; Autostart as Velkar writes it, and the Startup-folder files of older versions.
  DeleteRegValue HKCU "${RUN_KEY}" "Velkar"
  Delete "$SMSTARTUP\Velkar.lnk"
  Delete "$SMSTARTUP\Velkar_Autostart.cmd"
  DeleteRegKey HKCU "${UNINST_KEY}"

  ; The settings (config.json, the digest cache, the log) stay unless the
  ; player says otherwise; a silent uninstall keeps them.
  ${If} ${FileExists} "$APPDATA\Velkar\*.*"
    MessageBox MB_YESNO|MB_ICONQUESTION "Keep your Velkar settings?$\r$\n($APPDATA\Velkar)" /SD IDYES IDYES keep
    RMDir /r "$APPDATA\Velkar"
    keep:
  ${EndIf}
  ; Last, so that the folder's going means the rest is done.
  RMDir "$INSTDIR"
SectionEnd
