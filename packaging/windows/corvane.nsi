; The Windows installer of Corvane, built with makensis (Debian's nsis) by
; scripts/windows/installer.sh from a staging folder:
;   STAGE\corvane-cli.exe, STAGE\Corvane.exe (when built), STAGE\help\index.html,
;   STAGE\Corvane.vst3\... (the plug-in bundle)
;   makensis -DSTAGE=<folder> -DOUTFILE=<installer.exe> -DVERSION=<x.y.z> corvane.nsi
; It installs the programs and the user guide into Program Files\Quorline\Corvane, the plug-in
; into the common VST3 folder, records the program folder in the registry (HKLM
; Software\Quorline\Corvane, value Path: the plug-in opens the user guide from there), adds a
; Start-menu entry and an uninstaller. The uninstaller removes exactly what was installed: the
; user's presets and recordings (Documents\Corvane) and settings (AppData\Roaming\Quorline) are
; never touched. /S installs and uninstalls silently.
; A 64-bit installer: Corvane runs on 64-bit Windows only (and Wine without its 32-bit part runs it).
Target amd64-unicode
SetCompressor /SOLID lzma
RequestExecutionLevel admin

!ifndef STAGE
  !error "STAGE (the staging folder) is not given"
!endif
!ifndef OUTFILE
  !define OUTFILE "Corvane-setup.exe"
!endif
!ifndef VERSION
  !error "VERSION (the project's, from CMakeLists.txt) is not given"
!endif

!include "LogicLib.nsh"
!include "x64.nsh"

!define KEY "Software\Quorline\Corvane"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Corvane"
!define BUNDLE "$COMMONFILES64\VST3\Corvane.vst3"
!define MENU "$SMPROGRAMS\Corvane"

Name "Corvane"
OutFile "${OUTFILE}"
InstallDir "$PROGRAMFILES64\Quorline\Corvane"
BrandingText "Quorline Corvane ${VERSION}"
ShowInstDetails show
ShowUninstDetails show

Page directory
Page instfiles
UninstPage uninstConfirm
UninstPage instfiles

Function .onInit
  ${IfNot} ${RunningX64}
    MessageBox MB_OK|MB_ICONSTOP "Corvane needs 64-bit Windows." /SD IDOK
    Abort
  ${EndIf}
  SetRegView 64
  ; The folder of an earlier installation, so that an update replaces it in place.
  ReadRegStr $0 HKLM "${KEY}" "Path"
  ${If} $0 != ""
    StrCpy $INSTDIR $0
  ${EndIf}
FunctionEnd

Function un.onInit
  SetRegView 64
FunctionEnd

Section "Corvane"
  SetShellVarContext all
  SetOutPath "$INSTDIR"
  File "${STAGE}\corvane-cli.exe"
!if /FileExists "${STAGE}\Corvane.exe"
  File "${STAGE}\Corvane.exe"
!endif
  ; The programs' licence and the notices of the code and fonts they carry (the About box names them).
  File "${STAGE}\LICENSE.txt"
  File "${STAGE}\THIRD-PARTY-NOTICES.txt"
  SetOutPath "$INSTDIR\help"
  File "${STAGE}\help\index.html"

  ; The plug-in bundle, where VST3 hosts on Windows look for plug-ins.
  SetOutPath "${BUNDLE}\Contents\x86_64-win"
  File "${STAGE}\Corvane.vst3\Contents\x86_64-win\Corvane.vst3"
  SetOutPath "${BUNDLE}\Contents\Resources"
  File "${STAGE}\LICENSE.txt"
  File "${STAGE}\THIRD-PARTY-NOTICES.txt"
  SetOutPath "${BUNDLE}\Contents\Resources\help"
  File "${STAGE}\Corvane.vst3\Contents\Resources\help\index.html"

  WriteRegStr HKLM "${KEY}" "Path" "$INSTDIR"

  SetOutPath "$INSTDIR"
  CreateDirectory "${MENU}"
!if /FileExists "${STAGE}\Corvane.exe"
  CreateShortcut "${MENU}\Corvane.lnk" "$INSTDIR\Corvane.exe"
!endif
  CreateShortcut "${MENU}\Corvane user guide.lnk" "$INSTDIR\help\index.html"
  CreateShortcut "${MENU}\Uninstall Corvane.lnk" "$INSTDIR\uninstall.exe"

  WriteUninstaller "$INSTDIR\uninstall.exe"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "Corvane"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "Publisher" "Quorline"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1
SectionEnd

; Only what the installer put down is removed, file by file; a folder goes only when it is left
; empty, so nothing the user keeps there is lost.
Section "Uninstall"
  SetShellVarContext all
  Delete "$INSTDIR\corvane-cli.exe"
  Delete "$INSTDIR\Corvane.exe"
  Delete "$INSTDIR\LICENSE.txt"
  Delete "$INSTDIR\THIRD-PARTY-NOTICES.txt"
  Delete "$INSTDIR\help\index.html"
  RMDir "$INSTDIR\help"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
  RMDir "$PROGRAMFILES64\Quorline"

  Delete "${BUNDLE}\Contents\x86_64-win\Corvane.vst3"
  RMDir "${BUNDLE}\Contents\x86_64-win"
  Delete "${BUNDLE}\Contents\Resources\LICENSE.txt"
  Delete "${BUNDLE}\Contents\Resources\THIRD-PARTY-NOTICES.txt"
  Delete "${BUNDLE}\Contents\Resources\help\index.html"
  RMDir "${BUNDLE}\Contents\Resources\help"
  RMDir "${BUNDLE}\Contents\Resources"
  RMDir "${BUNDLE}\Contents"
  RMDir "${BUNDLE}"

  Delete "${MENU}\Corvane.lnk"
  Delete "${MENU}\Corvane user guide.lnk"
  Delete "${MENU}\Uninstall Corvane.lnk"
  RMDir "${MENU}"

  DeleteRegValue HKLM "${KEY}" "Path"
  DeleteRegKey /ifempty HKLM "${KEY}"
  DeleteRegKey /ifempty HKLM "Software\Quorline"
  DeleteRegKey HKLM "${UNINSTALL_KEY}"
SectionEnd
