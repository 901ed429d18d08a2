; The Windows installer, built by scripts/package.sh with makensis. Defines given by it:
;   VERSION (1.0.0.4), PRODUCT (the version block's product name), OUTFILE,
;   X86DIR (folder holding Morvik.dll, morvikhost.exe, scansim.exe of the 32-bit build),
;   X64DIR (the same for the 64-bit build; left out when there is none), CFG, README.
; Layout: $INSTDIR\x86\ (and $INSTDIR\x64\ on 64-bit Windows when the package has it), each
; with the DLL and the tools; Morvik.cfg, ReadMe.txt and Uninstall.exe in $INSTDIR. The add-in
; of either bitness reads that Morvik.cfg (the folder above its DLL) for every host program
; that has none beside its .exe.
; Each DLL is registered with the regsvr32 of its own bitness: a 32-bit DLL given to the
; 64-bit regsvr32 (or the reverse) is the classic way an add-in "does not work".
Unicode true
!include LogicLib.nsh
!include x64.nsh

!ifndef VERSION | PRODUCT | OUTFILE | X86DIR | CFG | README
  !error "scripts/package.sh gives VERSION, PRODUCT, OUTFILE, X86DIR, CFG and README"
!endif

!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Morvik"
!define PRODUCT_KEY "Software\Morvik"

Name "${PRODUCT} ${VERSION}"
OutFile "${OUTFILE}"
InstallDir "$PROGRAMFILES\Morvik"
; A second install (or an update) goes where the first one went.
InstallDirRegKey HKLM "${PRODUCT_KEY}" "InstallDir"
RequestExecutionLevel admin
SetCompressor /SOLID lzma
VIProductVersion "${VERSION}"
VIAddVersionKey /LANG=1033 "ProductName" "${PRODUCT}"
VIAddVersionKey /LANG=1033 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=1033 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=1033 "FileDescription" "${PRODUCT} setup"

Page directory
Page instfiles
UninstPage uninstConfirm
UninstPage instfiles

Var regsvr32

; On 64-bit Windows the folder holds 64-bit files too: Program Files, not Program Files (x86).
; An earlier installation's folder (InstallDirRegKey) wins.
Function .onInit
  ${If} ${RunningX64}
  ${AndIf} $INSTDIR == "$PROGRAMFILES\Morvik"
    StrCpy $INSTDIR "$PROGRAMFILES64\Morvik"
  ${EndIf}
FunctionEnd

; The 32-bit regsvr32: SysWOW64 on 64-bit Windows (this installer is a 32-bit program, so its
; $SYSDIR already points there), System32 on 32-bit Windows.
!macro Register32 dll options
  StrCpy $regsvr32 "$SYSDIR\regsvr32.exe"
  ExecWait '"$regsvr32" /s ${options} "${dll}"' $0
!macroend

; The 64-bit regsvr32: this 32-bit process sees System32 only with the file-system
; redirection switched off.
!macro Register64 dll options
  ${DisableX64FSRedirection}
  ExecWait '"$WINDIR\System32\regsvr32.exe" /s ${options} "${dll}"' $0
  ${EnableX64FSRedirection}
!macroend

Section "Morvik"
  SetShellVarContext all
  ; An earlier installation (this or an older version): unregister its DLLs first, so that
  ; nothing stays registered under a path this installation does not own.
  ReadRegStr $1 HKLM "${PRODUCT_KEY}" "InstallDir"
  ${If} $1 != ""
    ${If} ${FileExists} "$1\x86\Morvik.dll"
      !insertmacro Register32 "$1\x86\Morvik.dll" "/u"
    ${EndIf}
    ${If} ${RunningX64}
    ${AndIf} ${FileExists} "$1\x64\Morvik.dll"
      !insertmacro Register64 "$1\x64\Morvik.dll" "/u"
    ${EndIf}
  ${EndIf}

  ; Versions up to 1.0.0.4 put a sample Morvik.cfg into x86\ and x64\, which no add-in read.
  ; Beside the DLL it would now be read before the installation's own file: it is kept, under
  ; a name nobody reads, so that nothing changes for the hosts.
  ${IfNot} ${FileExists} "$INSTDIR\Morvik.cfg"
    ${If} ${FileExists} "$INSTDIR\x86\Morvik.cfg"
      Rename "$INSTDIR\x86\Morvik.cfg" "$INSTDIR\x86\Morvik.cfg.old"
    ${EndIf}
    ${If} ${FileExists} "$INSTDIR\x64\Morvik.cfg"
      Rename "$INSTDIR\x64\Morvik.cfg" "$INSTDIR\x64\Morvik.cfg.old"
    ${EndIf}
  ${EndIf}
  ; One Morvik.cfg for both bitnesses; an edited one survives a reinstall and an update.
  SetOutPath "$INSTDIR"
  SetOverwrite off
  File "/oname=Morvik.cfg" "${CFG}"
  SetOverwrite on

  SetOutPath "$INSTDIR\x86"
  File "${X86DIR}\Morvik.dll"
  File "${X86DIR}\morvikhost.exe"
  File "${X86DIR}\scansim.exe"
  !insertmacro Register32 "$INSTDIR\x86\Morvik.dll" ""
  ${If} $0 != 0
    DetailPrint "regsvr32 failed ($0) for $INSTDIR\x86\Morvik.dll"
    SetErrorLevel 3
  ${EndIf}

!ifdef X64DIR
  ${If} ${RunningX64}
    SetOutPath "$INSTDIR\x64"
    File "${X64DIR}\Morvik.dll"
    File "${X64DIR}\morvikhost.exe"
    File "${X64DIR}\scansim.exe"
    !insertmacro Register64 "$INSTDIR\x64\Morvik.dll" ""
    ${If} $0 != 0
      DetailPrint "regsvr32 failed ($0) for $INSTDIR\x64\Morvik.dll"
      SetErrorLevel 3
    ${EndIf}
  ${EndIf}
!endif

  SetOutPath "$INSTDIR"
  File "/oname=ReadMe.txt" "${README}"
  WriteUninstaller "$INSTDIR\Uninstall.exe"
  WriteRegStr HKLM "${PRODUCT_KEY}" "InstallDir" "$INSTDIR"
  WriteRegStr HKLM "${PRODUCT_KEY}" "Version" "${VERSION}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "Publisher" "Morvik"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\Uninstall.exe"'
  WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\Uninstall.exe" /S'
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1
SectionEnd

; Removes what the installer put there, and only that: a Morvik.log written by the test tool,
; a Morvik.cfg.old of an older version, or any file of the user's, keeps its folder.
Section "Uninstall"
  SetShellVarContext all
  ${If} ${FileExists} "$INSTDIR\x86\Morvik.dll"
    !insertmacro Register32 "$INSTDIR\x86\Morvik.dll" "/u"
  ${EndIf}
  ${If} ${RunningX64}
  ${AndIf} ${FileExists} "$INSTDIR\x64\Morvik.dll"
    !insertmacro Register64 "$INSTDIR\x64\Morvik.dll" "/u"
  ${EndIf}
  !macro RemoveFolder dir
    Delete "${dir}\Morvik.dll"
    Delete "${dir}\morvikhost.exe"
    Delete "${dir}\scansim.exe"
    RMDir "${dir}"
  !macroend
  !insertmacro RemoveFolder "$INSTDIR\x86"
  !insertmacro RemoveFolder "$INSTDIR\x64"
  Delete "$INSTDIR\Morvik.cfg"
  Delete "$INSTDIR\ReadMe.txt"
  Delete "$INSTDIR\Uninstall.exe"
  RMDir "$INSTDIR"
  DeleteRegKey HKLM "${UNINSTALL_KEY}"
  DeleteRegKey HKLM "${PRODUCT_KEY}"
SectionEnd
