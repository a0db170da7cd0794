// The install script that the automatic switch stages and runs as the system account. It
// is the program's own data, written out verbatim for each attempt.
#include "host/service/sysauto.h"

namespace quor::service {
namespace {

// The order of the steps matters. -Check leaves before the folder's permissions change. The launch
// probe runs before the service is made and the per-user task is disabled, so a refusal (exit 2)
// leaves that task in place. The old quor-host.up is deleted before the start, and only one
// written after it counts as success (exit 0). A failed start, or no such file within WaitSeconds,
// 60 by default, goes to Undo-Switch, which removes the service and, without -Dev, gives the
// folder back and restarts the task. The ps1 delimiter lets the text hold quotes and brackets
// unescaped.
constexpr std::string_view kScript = R"ps1(# install-service.ps1: switches this PC to system mode. Locks the agent's folder down,
# asks the system account's launch probe whether the agent can start in the session with
# the screen, creates the service, hands over from the per-user task and waits for the
# new agent to reach the server; on any failure after the hand-over the task comes back.
param(
  [switch]$Dev,
  [switch]$Uninstall,
  [string]$Dest = "",
  [string]$ServiceName = "",
  [string]$DevSignal = "ws://127.0.0.1:8787",
  [string]$DevTokenFile = "",
  [string]$DevDeviceName = "QUOR (dev service)",
  [int]$WaitSeconds = 60,
  [string]$Account = "",
  [switch]$Check
)
$ErrorActionPreference = "Stop"
if (-not $Dest) { if ($Dev) { $Dest = "C:\quor-remote-dev" } else { $Dest = "C:\quor-remote" } }
if (-not $ServiceName) { if ($Dev) { $ServiceName = "QuorRemoteDev" } else { $ServiceName = "QuorRemote" } }
$TaskName = "quor-remote-host"
$Sys32 = Join-Path $env:SystemRoot "System32"

# Runs a native program; its error stream becomes text instead of stopping the script.
function Invoke-Native([string]$Exe, [string[]]$ArgList) {
  $out = & $Exe @ArgList 2>&1 | ForEach-Object { "$_" }
  [pscustomobject]@{ Code = $LASTEXITCODE; Text = ($out -join "`n") }
}

$me = [Security.Principal.WindowsPrincipal][Security.Principal.WindowsIdentity]::GetCurrent()
if (-not $me.IsInRole([Security.Principal.WindowsBuiltInRole]::Administrator)) {
  throw "Run this from an elevated PowerShell (Run as administrator). Creating a service needs it, and so does locking down $Dest."
}

if (-not $Account) {
  $Account = (Get-CimInstance Win32_ComputerSystem).UserName
  if (-not $Account) { $Account = [Security.Principal.WindowsIdentity]::GetCurrent().Name }
}
try {
  $AccountSid = (New-Object Security.Principal.NTAccount($Account)).Translate([Security.Principal.SecurityIdentifier])
} catch {
  throw "Cannot find the account $Account on this PC."
}
$SidSystem = New-Object Security.Principal.SecurityIdentifier("S-1-5-18")
$SidAdmins = New-Object Security.Principal.SecurityIdentifier("S-1-5-32-544")
$SidUsers = New-Object Security.Principal.SecurityIdentifier("S-1-5-32-545")

function Remove-OldService {
  $svc = Get-Service -Name $ServiceName -ErrorAction SilentlyContinue
  if (-not $svc) { return }
  if ($svc.Status -ne "Stopped") { Stop-Service -Name $ServiceName -Force -ErrorAction SilentlyContinue }
  $until = (Get-Date).AddSeconds(30)
  while ((Get-Service -Name $ServiceName).Status -ne "Stopped" -and (Get-Date) -lt $until) { Start-Sleep -Milliseconds 500 }
  Invoke-Native (Join-Path $Sys32 "sc.exe") @("delete", $ServiceName) | Out-Null
}

function Rule($Sid, $Rights, [switch]$Inherit) {
  $flags = if ($Inherit) { "ContainerInherit,ObjectInherit" } else { "None" }
  New-Object Security.AccessControl.FileSystemAccessRule($Sid, $Rights, $flags, "None", "Allow")
}

function Give-FolderBack {
  $acl = New-Object Security.AccessControl.DirectorySecurity
  $acl.SetAccessRuleProtection($true, $false)
  foreach ($sid in @($SidSystem, $SidAdmins, $AccountSid)) { $acl.AddAccessRule((Rule $sid "FullControl" -Inherit)) }
  Set-Acl -Path $Dest -AclObject $acl
}

function Restore-Task {
  Invoke-Native (Join-Path $Sys32 "schtasks.exe") @("/Change", "/TN", $TaskName, "/ENABLE") | Out-Null
  Invoke-Native (Join-Path $Sys32 "schtasks.exe") @("/Run", "/TN", $TaskName) | Out-Null
}

if ($Uninstall) {
  Remove-OldService
  if (-not $Dev) { Restore-Task; Give-FolderBack }
  exit 0
}

# Files.
if ($Dev) {
  New-Item -ItemType Directory -Force -Path $Dest | Out-Null
  foreach ($f in @("quor-host.exe", "quor-host-console.exe")) {
    for ($i = 0; $i -lt 20; $i++) {
      try { Copy-Item -Force (Join-Path $PSScriptRoot $f) (Join-Path $Dest $f); break } catch { Start-Sleep -Milliseconds 250 }
    }
  }
  $token = if ($DevTokenFile) { (Get-Content -Raw $DevTokenFile).Trim() } else { "" }
  $share = Join-Path $Dest "share"
  New-Item -ItemType Directory -Force -Path $share | Out-Null
  $cfg = [ordered]@{
    signal = $DevSignal; token = $token; ffmpeg = (Join-Path $Dest "ffmpeg\bin\ffmpeg.exe"); monitor = 0; quality = "hi";
    audio = $false; clipboard = $false; files = $true; shareRoots = @($share); incoming = (Join-Path $Dest "incoming");
    deviceId = "dev-service"; deviceName = $DevDeviceName
  }
  [IO.File]::WriteAllText((Join-Path $Dest "quor-host.json"), ($cfg | ConvertTo-Json), (New-Object Text.UTF8Encoding($false)))
} else {
  foreach ($f in @("quor-host.exe", "quor-host.json")) {
    if (-not (Test-Path (Join-Path $Dest $f))) { throw "No agent installed at $Dest (missing $f). Run scripts\install-quor.ps1 first." }
  }
}
$Exe = Join-Path $Dest "quor-host.exe"
$Console = Join-Path $Dest "quor-host-console.exe"
if (-not (Test-Path $Console)) { $Console = $Exe }
$Config = Join-Path $Dest "quor-host.json"

# The build must know system mode.
$state = Invoke-Native $Console @("-desktopstate")
$state.Text
if ($state.Code -ne 0 -and $state.Code -ne 1) {
  throw "The agent's -desktopstate failed (exit $($state.Code)). This build has no system mode; copy the new one in first."
}

# The launch verdict: the system account's own probe, through a one-shot task.
function Get-LaunchVerdict {
  $probeTask = "QuorLaunchProbe"
  $out = Join-Path $Dest "launchprobe.txt"
  $cmd = Join-Path $Dest "launchprobe.cmd"
  Remove-Item -Force -ErrorAction SilentlyContinue $out
  Set-Content -Path $cmd -Encoding ASCII -Value "@echo off`r`n`"$Console`" -launchprobe > `"$out`" 2>&1"
  $start = (Get-Date).AddHours(1).ToString("HH:mm")
  $result = [pscustomobject]@{ Ran = $false; Verdict = "" }
  try {
    Invoke-Native (Join-Path $Sys32 "schtasks.exe") @("/Create", "/TN", $probeTask, "/RU", "SYSTEM", "/SC", "ONCE", "/ST", $start, "/RL", "HIGHEST", "/TR", "`"$cmd`"", "/F") | Out-Null
    Invoke-Native (Join-Path $Sys32 "schtasks.exe") @("/Run", "/TN", $probeTask) | Out-Null
    $until = (Get-Date).AddSeconds(90)
    while ((Get-Date) -lt $until) {
      if (Test-Path $out) {
        $result.Ran = $true
        $line = Get-Content $out | Where-Object { $_ -cmatch "^VERDICT: " } | Select-Object -First 1
        if ($line) { $result.Verdict = $line; break }
      }
      Start-Sleep -Milliseconds 500
    }
  } finally {
    Invoke-Native (Join-Path $Sys32 "schtasks.exe") @("/Delete", "/TN", $probeTask, "/F") | Out-Null
    Remove-Item -Force -ErrorAction SilentlyContinue $cmd
  }
  $result
}

if ($Check) {
  $v = Get-LaunchVerdict
  $v.Verdict
  "CHECK DONE as {0}: account {1}, desktop state {2}, probe ran {3}, verdict given {4}; no service, task or permission was changed" -f `
    [Security.Principal.WindowsIdentity]::GetCurrent().Name, $Account, $state.Code, $v.Ran, [bool]$v.Verdict
  exit 0
}

# Lock the folder down, by SID.
New-Item -ItemType Directory -Force -Path (Join-Path $Dest "incoming") | Out-Null
foreach ($f in @("quor-host.log", "quor-service.log", "capacity.json")) {
  $p = Join-Path $Dest $f
  if (-not (Test-Path $p)) { New-Item -ItemType File -Path $p | Out-Null }
}
$acl = New-Object Security.AccessControl.DirectorySecurity
$acl.SetAccessRuleProtection($true, $false)
$acl.AddAccessRule((Rule $SidSystem "FullControl" -Inherit))
$acl.AddAccessRule((Rule $SidAdmins "FullControl" -Inherit))
$acl.AddAccessRule((Rule $AccountSid "ReadAndExecute" -Inherit))
# Users may open the folder and run its programs, nothing more: the configuration, the
# identity and the state files hold the device's token and private key.
$acl.AddAccessRule((Rule $SidUsers "ReadAndExecute"))
$acl.SetOwner($SidAdmins)
Set-Acl -Path $Dest -AclObject $acl
Get-ChildItem -Force -File $Dest | Where-Object { $_.Extension -in @(".exe", ".dll") } | ForEach-Object {
  $a = Get-Acl $_.FullName
  $a.AddAccessRule((New-Object Security.AccessControl.FileSystemAccessRule($SidUsers, "ReadAndExecute", "Allow")))
  Set-Acl -Path $_.FullName -AclObject $a
}
$inc = Get-Acl (Join-Path $Dest "incoming")
$inc.AddAccessRule((Rule $AccountSid "Modify" -Inherit))
Set-Acl -Path (Join-Path $Dest "incoming") -AclObject $inc
foreach ($f in @("quor-host.log", "quor-service.log", "capacity.json")) {
  $p = Join-Path $Dest $f
  $a = Get-Acl $p
  $a.AddAccessRule((New-Object Security.AccessControl.FileSystemAccessRule($AccountSid, "Modify", "Allow")))
  Set-Acl -Path $p -AclObject $a
}
Get-ChildItem -Recurse -Force $Dest | ForEach-Object {
  $a = Get-Acl $_.FullName; $a.SetOwner($SidAdmins); Set-Acl -Path $_.FullName -AclObject $a
}
$check = Get-Acl $Dest
$owner = (New-Object Security.Principal.NTAccount($check.Owner)).Translate([Security.Principal.SecurityIdentifier])
if ($owner -ne $SidAdmins -and $owner -ne $SidSystem) { throw "The owner of $Dest is $($check.Owner), not Administrators or SYSTEM." }
if (-not $check.AreAccessRulesProtected) { throw "$Dest still inherits its permissions." }
foreach ($r in $check.Access) {
  if ($r.AccessControlType -ne "Allow") { continue }
  $sid = $r.IdentityReference.Translate([Security.Principal.SecurityIdentifier])
  if ($sid -eq $SidSystem -or $sid -eq $SidAdmins) { continue }
  if ($sid -eq $SidUsers -and $r.InheritanceFlags -ne "None") { throw "Users would read everything in $Dest." }
  $bad = [Security.AccessControl.FileSystemRights]"FullControl,Modify,Write"
  if (($r.FileSystemRights -band $bad) -ne 0) { throw "$($r.IdentityReference) may change $Dest ($($r.FileSystemRights))." }
}

# The system account's verdict.
$v = Get-LaunchVerdict
if ($v.Verdict -eq "VERDICT: system mode can start here") {
  "The system account can start the agent in the session with the screen."
} elseif ($v.Verdict -and -not $v.Verdict.StartsWith("VERDICT: inconclusive")) {
  "Windows refused every documented way of starting the agent in the session with the screen:"
  $v.Verdict
  if (-not $Dev) { Give-FolderBack }
  exit 2
} else {
  "The launch probe could not tell; going on."
}

# The service.
Remove-OldService
$bin = "`"$Exe`" -service -service-name $ServiceName -config `"$Config`""
$display = if ($Dev) { "Halvoran remote support (dev)" } else { "Halvoran remote support" }
New-Service -Name $ServiceName -BinaryPathName $bin -StartupType Automatic -DisplayName $display `
  -Description "Starts the Halvoran agent in the session that has the screen, so an administrator prompt can be answered remotely. Does not show the lock screen." | Out-Null
$fail = Invoke-Native (Join-Path $Sys32 "sc.exe") @("failure", $ServiceName, "reset=", "86400", "actions=", "restart/5000/restart/30000/restart/60000")
if ($fail.Code -ne 0) { "Recovery actions were not set: $($fail.Text)" }
$flag = Invoke-Native (Join-Path $Sys32 "sc.exe") @("failureflag", $ServiceName, "1")
if ($flag.Code -ne 0) { "The failure-actions flag was not set: $($flag.Text)" }

function Undo-Switch {
  $log = Join-Path $Dest "quor-service.log"
  if (Test-Path $log) { Get-Content $log -Tail 20 }
  $agentLog = Join-Path $Dest "quor-host.log"
  if (Test-Path $agentLog) { Get-Content $agentLog -Tail 20 }
  Remove-OldService
  if (-not $Dev) { Give-FolderBack; Restore-Task }
  throw "System mode did not come up; see the log above."
}

# Hand over.
if (-not $Dev) {
  Invoke-Native (Join-Path $Sys32 "schtasks.exe") @("/Change", "/TN", $TaskName, "/DISABLE") | Out-Null
  Invoke-Native (Join-Path $Sys32 "schtasks.exe") @("/End", "/TN", $TaskName) | Out-Null
  Get-Process -Name "quor-host" -ErrorAction SilentlyContinue | Stop-Process -Force -ErrorAction SilentlyContinue
}

# Prove it.
$mark = Join-Path $Dest "quor-host.up"
Remove-Item -Force -ErrorAction SilentlyContinue $mark
$started = Get-Date
try { Start-Service -Name $ServiceName } catch { "The service did not start: $_"; Undo-Switch }
$until = $started.AddSeconds($WaitSeconds)
while ((Get-Date) -lt $until) {
  if ((Test-Path $mark) -and (Get-Item $mark).LastWriteTime -gt $started) {
    "System mode is on: the agent reached the server at $((Get-Item $mark).LastWriteTime.ToString('o')). The lock screen and sign-in screen stay refused."
    $log = Join-Path $Dest "quor-service.log"
    if (Test-Path $log) { Get-Content $log -Tail 8 }
    exit 0
  }
  Start-Sleep -Milliseconds 500
}
Undo-Switch
)ps1";

}  // namespace

// The view points into the program's own literal, so it stays valid for the whole run and needs no
// freeing. Its size leaves out the closing zero, so write it by size.
std::string_view installServiceScript() { return kScript; }

}  // namespace quor::service
