#include "hyperv/scripts.h"

#include <string>

namespace vellbrim::hyperv::scripts {

namespace {

// A reference point as ListReferencePoints and the kept one of a removal
// give it.
constexpr char kRefPointRecord[] = R"PS(function RefPointRecord($rp) {
  $t = $null
  try { $t = [Management.ManagementDateTimeConverter]::ToDateTime($rp.CreationTime).ToUniversalTime().ToString('o') } catch { $t = $null }
  [ordered]@{
    WmiPath = [string]$rp.__PATH
    InstanceId = [string]$rp.InstanceID
    ElementName = [string]$rp.ElementName
    CreationTime = $t
    Type = [int]$rp.ReferencePointType
    RctIds = @($rp.ResilientChangeTrackingIdentifiers)
  }
})PS";

// The merge watch of both removal methods: Watch-Merge polls the attached
// disks every 2 s until no differencing file outside the parents is left,
// the wait is used up, or $stopEarly (given the stopwatch) says to stop;
// Write-MergeResult writes the outcome.
constexpr char kMergeWatch[] = R"PS(function Watch-Merge($parents, $readDisks, $sw, $waitSec, $stopEarly) {
  $w = @{ Merged = $false; Active = @(); Leaked = @(); Note = '' }
  while ($true) {
    $w.Active = @(& $readDisks)
    $w.Leaked = @($w.Active | Where-Object { $_ -match '\.avhdx?$' -and $parents -notcontains $_.ToLowerInvariant() })
    if ($w.Leaked.Count -eq 0) { $w.Merged = $true; break }
    if ($sw.Elapsed.TotalSeconds -ge $waitSec) { break }
    if ($stopEarly -ne $null) {
      $w.Note = [string](& $stopEarly $sw)
      if ($w.Note -ne '') { break }
    }
    Start-Sleep -Seconds 2
  }
  $w
}
function Write-MergeResult($verified, $w, $sw, $notes, $refPoint) {
  ConvertTo-Json -Compress -Depth 4 -InputObject ([ordered]@{
    Verified = $verified
    Merged = $w.Merged
    ActiveDisks = @($w.Active)
    Leaked = @($w.Leaked)
    Seconds = [math]::Round($sw.Elapsed.TotalSeconds, 1)
    Note = (@($notes | Where-Object { $_ }) -join '; ')
    ReferencePoint = $refPoint
  })
})PS";

}  // namespace

// The refusal marker's throw stands on a line of its own: the runner's
// error carries the failing line, and no other failure may match it.
const std::string_view kCreateRecoveryCheckpoint = R"PS(# CreateRecoveryCheckpoint
$vm = Get-WmiObject -Namespace $ns -Class Msvm_ComputerSystem | Where-Object { $_.Name -eq $id } | Select-Object -First 1
if ($vm -eq $null) { throw "VM $id not found" }
$svc = Get-WmiObject -Namespace $ns -Class Msvm_VirtualSystemSnapshotService | Select-Object -First 1
$class = [wmiclass]"\\.\$($ns):Msvm_VirtualSystemSnapshotSettingData"
$settings = $class.CreateInstance()
$settings.ConsistencyLevel = [uint16]$cl
$settings.GuestBackupType = [uint16]$gbt
$settings.IgnoreNonSnapshottableDisks = $true
$r = $svc.CreateSnapshot($vm, $settings.GetText(2), 32768)
$rv = $r.ReturnValue
if ($rv -ne 0 -and $rv -ne 4096) {
  throw "CHECKPOINT_REJECTED_BEFORE_JOB: $rv"
}
$job = Wait-WmiJob $r 'CreateSnapshot'
$snap = $null
if ($r.ResultingSnapshot) {
  $snap = [wmi]$r.ResultingSnapshot
} elseif ($job -ne $null) {
  $snap = @($job.GetRelated('Msvm_VirtualSystemSettingData')) | Select-Object -First 1
}
if ($snap -eq $null) { throw 'checkpoint created but could not be located' }
$disks = @(foreach ($s in @($snap.GetRelated('Msvm_StorageAllocationSettingData'))) {
  if ($s.ResourceType -eq 31 -and $s.HostResource) { [string]$s.HostResource[0] }
})
ConvertTo-Json -Compress -InputObject ([ordered]@{
  WmiPath = [string]$snap.__PATH
  InstanceId = [string]$snap.InstanceID
  VmId = [string]$snap.VirtualSystemIdentifier
  DiskPaths = @($disks)
}))PS";

const std::string_view kGuestVSSStatus = R"PS(# GuestVSSStatus
$c = Get-WmiObject -Namespace $ns -Class Msvm_VssComponent | Where-Object { $_.SystemName -eq $id } | Select-Object -First 1
if ($c -eq $null) {
  $out = [ordered]@{ Present = $false; Enabled = $false; OK = $false; Status = '' }
} else {
  $ops = @($c.OperationalStatus)
  $out = [ordered]@{
    Present = $true
    Enabled = ($c.EnabledState -eq 2)
    OK = ($ops.Count -ge 1 -and $ops[0] -eq 2)
    Status = (@($c.StatusDescriptions) -join '; ')
  }
}
ConvertTo-Json -Compress -InputObject $out)PS";

const std::string_view kVSSUnsupportedSince = R"PS(# VSSUnsupportedSince
$from = [DateTimeOffset]::FromUnixTimeSeconds([int64]$since).LocalDateTime
$n = 0
try {
  $filter = @{ LogName = 'Microsoft-Windows-Hyper-V-VMMS-Admin'; Id = 10130; StartTime = $from }
  $n = @(Get-WinEvent -FilterHashtable $filter -ErrorAction Stop).Count
} catch { $n = 0 }
ConvertTo-Json -Compress -InputObject ($n -gt 0))PS";

const std::string_view kListRecoveryCheckpoints = R"PS(# ListRecoveryCheckpoints
$now = Get-Date
$all = Get-WmiObject -Namespace $ns -Class Msvm_VirtualSystemSettingData
$list = @(foreach ($s in @($all | Where-Object { $_.VirtualSystemType -eq 'Microsoft:Hyper-V:Snapshot:Recovery' -and $_.VirtualSystemIdentifier -eq $id })) {
  $t = [Management.ManagementDateTimeConverter]::ToDateTime($s.CreationTime)
  [ordered]@{
    WmiPath = [string]$s.__PATH
    InstanceId = [string]$s.InstanceID
    Name = [string]$s.ElementName
    CreationTime = $t.ToString('o')
    AgeHours = [double]($now - $t).TotalHours
  }
})
ConvertTo-Json -Compress -InputObject @($list))PS";

const std::string kListReferencePointsText = std::string(R"PS(# ListReferencePoints
)PS") + kRefPointRecord + R"PS(
$all = Get-WmiObject -Namespace $ns -Class Msvm_VirtualSystemReferencePoint
$list = @(foreach ($rp in @($all | Where-Object { $_.VirtualSystemIdentifier -eq $id })) { RefPointRecord $rp })
ConvertTo-Json -Compress -Depth 4 -InputObject @($list))PS";
const std::string_view kListReferencePoints = kListReferencePointsText;

const std::string_view kDestroyReferencePoint = R"PS(# DestroyReferencePoint
$svc = Get-WmiObject -Namespace $ns -Class Msvm_VirtualSystemReferencePointService | Select-Object -First 1
$r = $svc.DestroyReferencePoint($p)
$null = Wait-WmiJob $r 'DestroyReferencePoint'
ConvertTo-Json -Compress -InputObject $true)PS";

// Both removal methods read the parents first, remove, then watch the
// merge; the WMI method's stopwatch starts after the removal, the cmdlet's
// before it.
const std::string kDeleteViaWMIText = std::string(R"PS(# DeleteViaWMI
)PS") + kRefPointRecord + "\n" + kMergeWatch + R"PS(
$waitSec = [int]$wait
$svc = Get-WmiObject -Namespace $ns -Class Msvm_VirtualSystemSnapshotService | Select-Object -First 1
$snap = [wmi]$p
$vmId = [string]$snap.VirtualSystemIdentifier
$parents = @()
try {
  $parents = @(foreach ($s in @($snap.GetRelated('Msvm_StorageAllocationSettingData'))) {
    if ($s.ResourceType -eq 31 -and $s.HostResource) { ([string]$s.HostResource[0]).ToLowerInvariant() }
  })
} catch { $parents = @() }
$notes = @()
$refPoint = $null
function Get-RefPoints {
  @(Get-WmiObject -Namespace $ns -Class Msvm_VirtualSystemReferencePoint | Where-Object { $_.VirtualSystemIdentifier -eq $vmId })
}
if ($mode -eq 'reference_point' -or $mode -eq 'reference_point_keep') {
  $before = @{}
  foreach ($rp in Get-RefPoints) { $before[[string]$rp.InstanceID] = $true }
  $r = $svc.ConvertToReferencePoint($snap.__PATH)
  $job = Wait-WmiJob $r 'ConvertToReferencePoint'
  $located = $null
  if ($r.ResultingReferencePoint) {
    $located = [wmi]$r.ResultingReferencePoint
  }
  if ($located -eq $null -and $job -ne $null) {
    $located = @($job.GetRelated('Msvm_VirtualSystemReferencePoint')) | Select-Object -First 1
  }
  if ($located -eq $null) {
    $located = Get-RefPoints | Where-Object { -not $before.ContainsKey([string]$_.InstanceID) } |
      Sort-Object { [Management.ManagementDateTimeConverter]::ToDateTime($_.CreationTime) } -Descending |
      Select-Object -First 1
  }
  if ($mode -eq 'reference_point_keep') {
    if ($located -ne $null) { $refPoint = RefPointRecord $located } else { $notes += 'reference point not located' }
  } elseif ($located -ne $null) {
    try {
      $rps = Get-WmiObject -Namespace $ns -Class Msvm_VirtualSystemReferencePointService | Select-Object -First 1
      $d = $rps.DestroyReferencePoint($located.__PATH)
      $null = Wait-WmiJob $d 'DestroyReferencePoint'
    } catch {
      $notes += "reference point left in place: $($_.Exception.Message)"
    }
  } else {
    $notes += 'reference point not located; left in place'
  }
} else {
  $r = $svc.DestroySnapshot($snap.__PATH)
  $null = Wait-WmiJob $r 'DestroySnapshot'
}
$vm = Get-WmiObject -Namespace $ns -Class Msvm_ComputerSystem | Where-Object { $_.Name -eq $vmId } | Select-Object -First 1
$readDisks = {
  $realized = @($vm.GetRelated('Msvm_VirtualSystemSettingData') | Where-Object { $_.VirtualSystemType -eq 'Microsoft:Hyper-V:System:Realized' }) | Select-Object -First 1
  if ($realized -ne $null) {
    foreach ($s in @($realized.GetRelated('Msvm_StorageAllocationSettingData'))) {
      if ($s.ResourceType -eq 31 -and $s.HostResource) { [string]$s.HostResource[0] }
    }
  }
}
$noJob = {
  param($sw)
  $jobs = -1
  try { $jobs = @($vm.GetRelated('Msvm_ConcreteJob') | Where-Object { $_.JobState -eq 3 -or $_.JobState -eq 4 }).Count } catch { $jobs = -1 }
  if ($sw.Elapsed.TotalSeconds -ge 30 -and $jobs -eq 0) { 'no merge job running for the VM; merge appears queued, not in progress' }
}
$sw = [Diagnostics.Stopwatch]::StartNew()
$verified = ($parents.Count -gt 0 -and $vm -ne $null)
$w = @{ Merged = $false; Active = @(); Leaked = @(); Note = '' }
if ($verified) {
  $w = Watch-Merge $parents $readDisks $sw $waitSec $noJob
  $notes += $w.Note
} else {
  $notes += 'checkpoint disks unknown; merge not verified'
}
Write-MergeResult $verified $w $sw $notes $refPoint)PS";
const std::string_view kDeleteViaWMI = kDeleteViaWMIText;

const std::string kDeleteViaCmdletText = std::string(R"PS(# DeleteViaCmdlet
)PS") + kMergeWatch + R"PS(
$waitSec = [int]$wait
$vm = Get-VM -Id $vmId
$snap = @(Get-VMSnapshot -VM $vm | Where-Object { $_.Id.ToString() -eq $snapId }) | Select-Object -First 1
if ($snap -eq $null) { throw "checkpoint $snapId is not listed on VM $vmId" }
$parents = @(foreach ($d in @(Get-VMHardDiskDrive -VM $vm)) {
  if ($d.Path) {
    try {
      $pp = [string](Get-VHD -Path $d.Path).ParentPath
      if ($pp -ne '') { $pp.ToLowerInvariant() }
    } catch { }
  }
})
$sw = [Diagnostics.Stopwatch]::StartNew()
Remove-VMSnapshot -VMSnapshot $snap -Confirm:$false -ErrorAction Stop
$gone = $false
while ($sw.Elapsed.TotalSeconds -lt 120) {
  $still = @(Get-VMSnapshot -VM $vm | Where-Object { $_.Id.ToString() -eq $snapId })
  if ($still.Count -eq 0) { $gone = $true; break }
  Start-Sleep -Seconds 1
}
if (-not $gone) { throw "Remove-VMSnapshot returned but checkpoint $snapId is still listed after 120 s" }
$readDisks = { foreach ($d in @(Get-VMHardDiskDrive -VM $vm)) { if ($d.Path) { [string]$d.Path } } }
$notes = @()
$verified = ($parents.Count -gt 0)
$w = @{ Merged = $false; Active = @(); Leaked = @(); Note = '' }
if ($verified) {
  $w = Watch-Merge $parents $readDisks $sw $waitSec $null
} else {
  $notes += 'checkpoint disks unknown; merge not verified'
}
Write-MergeResult $verified $w $sw $notes $null)PS";
const std::string_view kDeleteViaCmdlet = kDeleteViaCmdletText;

const std::string_view kSnapshotListed = R"PS(# SnapshotListed
$vm = Get-VM -Id $vmId
$found = @(Get-VMSnapshot -VM $vm | Where-Object { $_.Id.ToString() -eq $snapId }).Count -gt 0
ConvertTo-Json -Compress -InputObject ([ordered]@{ Found = $found }))PS";

}  // namespace vellbrim::hyperv::scripts
