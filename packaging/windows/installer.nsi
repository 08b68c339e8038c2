; The Windows installer of the host state agent: programs in %ProgramFiles%\Host State Agent, the data root
; (etc, var) in %ProgramData%\Host State Agent, the service HostStateAgent, a Programs and Features entry.
; Built by make-installer.sh with /DVERSION=x.y.z /DSTAGE=<installed tree> /DLOGCONF=<log.conf>
; /DOUTFILE=<setup.exe>.
;
;   setup.exe /S                   install or upgrade silently (an upgrade keeps the data root and settings)
;   uninstall.exe /S [/PURGE]      stop and remove the service and the programs; /PURGE removes the data
;                                  root too
;
; Exit status of setup.exe: 0 installed and started; 3 the service could not be registered; 4 the service
; did not start; 5 an upgrade whose kept settings fail the new agent's check (installed and started all the
; same, see CheckKeptSettings).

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
; The agent's Event Log message for a warning line (agent_messages.mc: MSG_AGENT_WARNING, "%1").
!define MSG_AGENT_WARNING 0x80000005
!define EVENTLOG_WARNING_TYPE 2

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
Var Upgrade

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
  StrCpy $Upgrade 0
  ${If} ${FileExists} "$INSTDIR\host-state-agent.exe"
    StrCpy $Upgrade 1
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
  ${If} $Upgrade == 1
    Call CheckKeptSettings
  ${EndIf}
  nsExec::ExecToLog '"$SYSDIR\net.exe" start ${SERVICE}'
  Pop $0
  ${If} $0 != 0
    DetailPrint "The service ${SERVICE} did not start ($0); see the Event Log and $DataRoot\var\log."
    SetErrorLevel 4
  ${EndIf}
SectionEnd

; An upgrade keeps the settings of the data root as they are, so the new programs read them before the
; service starts again: host-state-agent --check-config reads every settings file of $DataRoot\etc as the
; new agent will. Settings that fail the check stay as they are (an upgrade never rewrites a file an
; operator wrote); the installer says so, with the problems the check printed (their first 1,024
; characters: the check run by hand shows them all), in its details, in $DataRoot\var\log\setup.log and as
; a warning of the HostStateAgent source in the Event Log, and exits 5.
; The service starts all the same, as its own start refuses nothing: the agent goes on taking the inventory
; into its outbox and reports each bad setting as an error in the Event Log (a bad upload.conf holds only
; delivery, dropping nothing, until the file is fixed), where a stopped service would leave the host
; without its inventory and say nothing more.
Function CheckKeptSettings
  nsExec::ExecToStack '"$INSTDIR\host-state-agent.exe" --check-config --root "$DataRoot"'
  Pop $0
  Pop $1
  ${If} $0 == 0
    DetailPrint "The kept settings in $DataRoot\etc pass the check of host-state-agent ${VERSION}."
    Return
  ${EndIf}
  ${If} $0 == "error"
  ${OrIf} $0 == "timeout"
    DetailPrint "The kept settings in $DataRoot\etc could not be checked ($0)."
    Return
  ${EndIf}
  ; The check's output without its last line end.
  ${Do}
    StrCpy $4 $1 1 -1
    ${If} $4 != "$\n"
    ${AndIf} $4 != "$\r"
      ${ExitDo}
    ${EndIf}
    StrCpy $1 $1 -1
  ${Loop}
  StrCpy $2 "Upgrade to ${VERSION}: the settings in $DataRoot\etc fail the new agent's check; they are kept as they are and the service starts with them:"
  StrCpy $3 "Correct them, then run: $\"$INSTDIR\host-state-agent.exe$\" --check-config --root $\"$DataRoot$\""
  DetailPrint "$2"
  DetailPrint "$1"
  DetailPrint "$3"
  ; The installer's own log in the data root, kept across upgrades.
  ${GetTime} "" "L" $4 $5 $6 $7 $8 $9 $R0
  StrCpy $R1 "$6-$5-$4 $8:$9:$R0"
  ClearErrors
  FileOpen $R0 "$DataRoot\var\log\setup.log" a
  ${IfNot} ${Errors}
    FileSeek $R0 0 END
    FileWrite $R0 "$R1 $2$\r$\n$1$\r$\n$3$\r$\n"
    FileClose $R0
  ${EndIf}
  ; The Event Log, through the agent's own source (registered again just before): one warning entry.
  StrCpy $R1 "$2$\r$\n$1$\r$\n$3"
  System::Call 'advapi32::RegisterEventSourceW(p 0, w "${SERVICE}") p .R2'
  ${If} $R2 != 0
    System::Call '*(&w1025 R1) p .R3'
    System::Call '*(p R3) p .R4'
    System::Call 'advapi32::ReportEventW(p R2, i ${EVENTLOG_WARNING_TYPE}, i 0, i ${MSG_AGENT_WARNING}, p 0, i 1, i 0, p R4, p 0)'
    System::Free $R4
    System::Free $R3
    System::Call 'advapi32::DeregisterEventSource(p R2)'
  ${EndIf}
  SetErrorLevel 5
FunctionEnd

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
