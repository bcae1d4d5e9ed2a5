; The Windows installer of Corvath Lumora (NSIS 3). tools/windows-installer.sh makes it from the
; deployed folder:  makensis -DVERSION=x.y.z -DDEPLOY=<folder> -DLISTS=<folder> -DOUTFILE=<exe> corvath-lumora.nsi
; It installs into Program Files, adds a Start-menu entry with the program's icon and an entry in
; "Apps & features", and its uninstaller removes exactly the files it installed: the operator's
; data in %LOCALAPPDATA%\CorvathLumora (settings, contacts, logs) is never touched.
; A 64-bit installer: the program is 64-bit, and a 32-bit installer cannot run where Windows'
; 32-bit layer is missing (a wine without wine32).
Target amd64-unicode
!include "x64.nsh"
!include "MUI2.nsh"

!define PRODUCT "Corvath Lumora"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\CorvathLumora"

Name "${PRODUCT} ${VERSION}"
OutFile "${OUTFILE}"
InstallDir "$PROGRAMFILES64\${PRODUCT}"
InstallDirRegKey HKLM "Software\CorvathLumora" "InstallDir"
RequestExecutionLevel admin
SetCompressor /SOLID lzma

!define MUI_ICON "${DEPLOY}/ft8dunmarrow.ico"
!define MUI_UNICON "${DEPLOY}/ft8dunmarrow.ico"
!define MUI_FINISHPAGE_RUN "$INSTDIR\corvath-lumora.exe"
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "English"

Function .onInit
  ${IfNot} ${RunningX64}
    MessageBox MB_ICONSTOP "${PRODUCT} needs 64-bit Windows."
    Abort
  ${EndIf}
  SetRegView 64
  ; Installed for every user of the computer (Program Files), so the Start-menu entry is too.
  SetShellVarContext all
FunctionEnd

Function un.onInit
  SetRegView 64
  SetShellVarContext all
FunctionEnd

Section "Install"
  SetOutPath "$INSTDIR"
  !include "${LISTS}/install-files.nsh"
  WriteUninstaller "$INSTDIR\uninstall.exe"

  CreateDirectory "$SMPROGRAMS\${PRODUCT}"
  CreateShortcut "$SMPROGRAMS\${PRODUCT}\${PRODUCT}.lnk" "$INSTDIR\corvath-lumora.exe" "" "$INSTDIR\ft8dunmarrow.ico" 0

  WriteRegStr HKLM "Software\CorvathLumora" "InstallDir" "$INSTDIR"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\ft8dunmarrow.ico"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1
SectionEnd

Section "Uninstall"
  ; Only what the installer put there, file by file, then the folders if they are empty: a file the
  ; operator added to the program's folder, and everything under %LOCALAPPDATA%, stays.
  !include "${LISTS}/uninstall-files.nsh"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
  Delete "$SMPROGRAMS\${PRODUCT}\${PRODUCT}.lnk"
  RMDir "$SMPROGRAMS\${PRODUCT}"
  DeleteRegKey HKLM "${UNINSTALL_KEY}"
  DeleteRegKey HKLM "Software\CorvathLumora"
SectionEnd
