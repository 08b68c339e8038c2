; The Windows installer of the host state agent: programs in %ProgramFiles%\Host State Agent, the data root
; (etc, var) in %ProgramData%\Host State Agent, the service HostStateAgent, a Programs and Features entry.
; Built by make-installer.sh with /DVERSION=x.y.z /DSTAGE=<installed tree> /DLOGCONF=<log.conf>
; /DOUTFILE=<setup.exe>.
;
;   setup.exe /S                   install or upgrade silently (an upgrade keeps the data root and settings)
;   uninstall.exe /S [/PURGE]      stop and remove the service and the programs; /PURGE removes the data
;                                  root too

Unicode true
Target amd64-unicode
SetCompressor /SOLID lzma
RequestExecutionLevel admin

!include FileFunc.nsh
!include LogicLib.nsh

!define PRODUCT "Host State Agent"
!define SERVICE "HostStateAgent"
!define PUBLISHER "Nox"
!define UNINST_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\HostStateAgent"

Name "${PRODUCT} ${VERSION}"
OutFile "${OUTFILE}"
InstallDir "$PROGRAMFILES64\${PRODUCT}"
ShowInstDetails show
ShowUninstDetails show

Page directory
Page instfiles
UninstPage uninstConfirm
UninstPage instfiles

Var DataRoot

Function .onInit
  SetRegView 64
  SetShellVarContext all
  ; All users' application data: %ProgramData%.
  StrCpy $DataRoot "$APPDATA\${PRODUCT}"
  ; An upgrade goes where the installed version is, and keeps its data root.
  ReadRegStr $0 HKLM "${UNINST_KEY}" "InstallLocation"
  ${If} $0 != ""
    StrCpy $INSTDIR $0
  ${EndIf}
  ReadRegStr $0 HKLM "${UNINST_KEY}" "DataRoot"
  ${If} $0 != ""
    StrCpy $DataRoot $0
  ${EndIf}
FunctionEnd

Section "Install"
  ; A running agent stops first: its stop stores the sequence number and the outbox position, and its
  ; program files are free to be replaced.
  ${If} ${FileExists} "$INSTDIR\host-state-agent.exe"
    nsExec::ExecToLog '"$SYSDIR\net.exe" stop ${SERVICE}'
    Pop $0
  ${EndIf}

  SetOutPath "$INSTDIR"
  File "${STAGE}\bin\*.exe"
  File "${STAGE}\bin\*.dll"
  SetOutPath "$INSTDIR\share"
  File /r "${STAGE}\share\*.*"

  ; The data root: examples replaced, settings never overwritten. Its DACL is protected: SYSTEM (the
  ; service's account) and Administrators only, inherited by everything below it; the agent checks and
  ; sets the folders it makes itself.
  CreateDirectory "$DataRoot\var"
  nsExec::ExecToLog '"$SYSDIR\icacls.exe" "$DataRoot" /inheritance:r /grant:r *S-1-5-18:(OI)(CI)F *S-1-5-32-544:(OI)(CI)F'
  Pop $0
  ${If} $0 != 0
    DetailPrint "The data root's access could not be limited ($0)."
  ${EndIf}
  SetOutPath "$DataRoot\etc"
  File "${STAGE}\etc\*.example"
  ${IfNot} ${FileExists} "$DataRoot\etc\log.conf"
    File "/oname=log.conf" "${LOGCONF}"
  ${EndIf}
  SetOutPath "$INSTDIR"

  WriteUninstaller "$INSTDIR\uninstall.exe"
  WriteRegStr HKLM "${UNINST_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKLM "${UNINST_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKLM "${UNINST_KEY}" "Publisher" "${PUBLISHER}"
  WriteRegStr HKLM "${UNINST_KEY}" "DisplayIcon" "$INSTDIR\host-state-agent.exe"
  WriteRegStr HKLM "${UNINST_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${UNINST_KEY}" "DataRoot" "$DataRoot"
  WriteRegStr HKLM "${UNINST_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKLM "${UNINST_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKLM "${UNINST_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINST_KEY}" "NoRepair" 1
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  WriteRegDWORD HKLM "${UNINST_KEY}" "EstimatedSize" $0

  ; Registered (or brought up to this version) by the agent itself, then started.
  nsExec::ExecToLog '"$INSTDIR\host-state-agent.exe" --install-service --root "$DataRoot"'
  Pop $0
  ${If} $0 != 0
    DetailPrint "The service ${SERVICE} could not be registered ($0)."
    SetErrorLevel 3
    Abort
  ${EndIf}
  nsExec::ExecToLog '"$SYSDIR\net.exe" start ${SERVICE}'
  Pop $0
  ${If} $0 != 0
    DetailPrint "The service ${SERVICE} did not start ($0); see the Event Log and $DataRoot\var\log."
    SetErrorLevel 4
  ${EndIf}
SectionEnd

Function un.onInit
  SetRegView 64
  SetShellVarContext all
  StrCpy $DataRoot "$APPDATA\${PRODUCT}"
  ReadRegStr $0 HKLM "${UNINST_KEY}" "DataRoot"
  ${If} $0 != ""
    StrCpy $DataRoot $0
  ${EndIf}
FunctionEnd

Section "Uninstall"
  ; The service stops (storing the sequence number) and is removed, with its Event Log source.
  nsExec::ExecToLog '"$INSTDIR\host-state-agent.exe" --uninstall-service'
  Pop $0

  ; Only what the installer put there.
  Delete "$INSTDIR\*.exe"
  Delete "$INSTDIR\*.dll"
  RMDir /r "$INSTDIR\share"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
  DeleteRegKey HKLM "${UNINST_KEY}"

  ${GetParameters} $0
  ClearErrors
  ${GetOptions} $0 "/PURGE" $1
  ${IfNot} ${Errors}
    RMDir /r "$DataRoot"
  ${EndIf}
SectionEnd
