; The Windows installer: per user, without administrator rights, into
; %LOCALAPPDATA%\Programs\Velkar. Built by `make windows-installer`; makensis
; gets VERSION, PUBLISHER, SOURCE (the folder with velkar.exe and velkar.com),
; ICON and OUTFILE from the build, and SYNC_KEY when the build names the sync
; server's public key (VELKAR_SYNC_KEY). /SYNCKEY=<key> on the installer's
; command line names it too; either is stored in config.json through
; `velkar set-key`, so that Velkar refuses series the key did not sign.
; 64-bit like the program (and wine64 runs it without a 32-bit wine).
Target amd64-unicode
ManifestDPIAware true
RequestExecutionLevel user
SetCompressor /SOLID lzma

!include "MUI2.nsh"
!include "LogicLib.nsh"
!include "FileFunc.nsh"

!define UNINST_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Velkar"
!define RUN_KEY "Software\Microsoft\Windows\CurrentVersion\Run"
; The hidden window of a running Velkar's tray; WM_CLOSE asks it to end in order.
!define TRAY_CLASS "VelkarTrayWnd"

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

!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "English"

; Asks a running Velkar to end through its own way out (as its tray menu's
; Quit does), then waits until it has: its window gone, its lock file
; removed. Never killed: it may be writing a file or its settings.
!macro EndRunningVelkar un
Function ${un}EndRunningVelkar
  FindWindow $0 "${TRAY_CLASS}"
  ${If} $0 == 0
    Return
  ${EndIf}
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

Function .onInit
  SetShellVarContext current
  ${GetParameters} $0
  ClearErrors
  ${GetOptions} $0 "/SYNCKEY=" $SyncKey
!ifdef SYNC_KEY
  ${If} $SyncKey == ""
    StrCpy $SyncKey "${SYNC_KEY}"
  ${EndIf}
!endif
FunctionEnd

Section "Velkar" SecMain
  SetShellVarContext current
  Call EndRunningVelkar
  SetOutPath "$INSTDIR"
  File "${SOURCE}\velkar.exe"
  File "${SOURCE}\velkar.com"
  WriteUninstaller "$INSTDIR\uninstall.exe"

  CreateShortcut "$SMPROGRAMS\Velkar.lnk" "$INSTDIR\velkar.exe" "" "$INSTDIR\velkar.exe" 0

  ${If} $SyncKey != ""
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

Function un.onInit
  SetShellVarContext current
FunctionEnd

Section "Uninstall"
  SetShellVarContext current
  Call un.EndRunningVelkar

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
