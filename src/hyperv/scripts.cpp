/*
 * Holds the script text that lists, describes, locates, dates, imports and creates VMs. The record
 * kGetVM writes has the shape kCreateVM reads back under info, and disks are matched throughout by
 * a type:number:location key such as SCSI:0:1. Input comes from variables set before the body
 * runs; kGetConfigFiles and kProvenanceOf also read $ns, the WMI namespace. No body sets
 * $ErrorActionPreference, so whether a non-terminating cmdlet error stops the script or reaches a
 * catch block depends on what runs before it.
 */
#include "hyperv/scripts.h"

namespace vellbrim::hyperv::scripts {

// The outer @() keeps the result a list for zero or one VM, and -InputObject passes it whole.
// Piping it instead would unroll it, so one VM would come out as a bare object and none as no
// output, where this gives [{...}] and []. State goes through ToString because ConvertTo-Json
// would write the enum as a number.
const std::string_view kListVMs = R"PS(# ListVMs
$vms = @(foreach ($vm in @(Get-VM)) {
  [ordered]@{
    Name = [string]$vm.Name
    Id = $vm.Id.ToString()
    State = $vm.State.ToString()
    Generation = [int]$vm.Generation
    Version = [string]$vm.Version
  }
})
ConvertTo-Json -Compress -InputObject @($vms))PS";

// Firmware is read for generation 2 alone, so SecureBoot stays null on generation 1; a failed TPM
// query counts as no TPM. Chain holds a disk's parents, nearest first, without the disk: c on b on
// a gives [b, a]. The walk stops at a path already seen, compared in lower case, or when a 65th
// parent would be added. Such stops and Get-VHD failures go into ChainError beside the parents
// found so far, so one broken disk does not hide the others. Depth 6 is needed because the default
// of 2 would flatten Chain into text.
const std::string_view kGetVM = R"PS(# GetVM
$maxChain = 64
$vm = Get-VM -Id $id
$fw = $null
if ($vm.Generation -eq 2) { $fw = Get-VMFirmware -VM $vm }
$tpm = $false
try { $tpm = [bool](Get-VMSecurity -VM $vm).TpmEnabled } catch { $tpm = $false }
$firstBoot = $null
if ($fw -ne $null -and $fw.BootOrder) {
  foreach ($b in $fw.BootOrder) {
    if ($b.Device -ne $null -and $b.Device.GetType().Name -eq 'HardDiskDrive') {
      $d = $b.Device
      $firstBoot = "$($d.ControllerType):$($d.ControllerNumber):$($d.ControllerLocation)"
      break
    }
  }
}
$disks = @(foreach ($d in @(Get-VMHardDiskDrive -VM $vm)) {
  $p = [string]$d.Path
  $chain = @()
  $chainError = ''
  if ($p -ne '') {
    $seen = @{}
    $seen[$p.ToLowerInvariant()] = $true
    $cur = ''
    try {
      $cur = [string](Get-VHD -Path $p).ParentPath
    } catch {
      $chainError = "Get-VHD $p : $($_.Exception.Message)"
      $cur = ''
    }
    while ($cur -ne '') {
      if ($seen.ContainsKey($cur.ToLowerInvariant())) {
        $chainError = "the differencing chain loops back to $cur"
        break
      }
      if ($chain.Count -ge $maxChain) {
        $chainError = "the differencing chain is deeper than $maxChain levels"
        break
      }
      $seen[$cur.ToLowerInvariant()] = $true
      $chain += $cur
      try {
        $cur = [string](Get-VHD -Path $cur).ParentPath
      } catch {
        $chainError = "Get-VHD $cur : $($_.Exception.Message)"
        break
      }
    }
  }
  [ordered]@{
    ControllerType = $d.ControllerType.ToString()
    ControllerNumber = [int]$d.ControllerNumber
    ControllerLocation = [int]$d.ControllerLocation
    Path = $p
    Chain = @($chain)
    ChainError = $chainError
  }
})
$nics = @(foreach ($n in @(Get-VMNetworkAdapter -VM $vm)) {
  $vlan = Get-VMNetworkAdapterVlan -VMNetworkAdapter $n
  [ordered]@{
    Name = [string]$n.Name
    SwitchName = [string]$n.SwitchName
    MacAddress = [string]$n.MacAddress
    DynamicMac = [bool]$n.DynamicMacAddressEnabled
    VlanMode = [string]$vlan.OperationMode
    VlanId = [int]$vlan.AccessVlanId
  }
})
$secureBoot = $null
$secureBootTemplate = $null
if ($fw -ne $null) {
  $secureBoot = $fw.SecureBoot.ToString()
  $secureBootTemplate = [string]$fw.SecureBootTemplate
}
$info = [ordered]@{
  Name = [string]$vm.Name
  Id = $vm.Id.ToString()
  State = $vm.State.ToString()
  Generation = [int]$vm.Generation
  Version = [string]$vm.Version
  ProcessorCount = [int]$vm.ProcessorCount
  MemoryStartup = [uint64]$vm.MemoryStartup
  DynamicMemory = [bool]$vm.DynamicMemoryEnabled
  MemoryMinimum = [uint64]$vm.MemoryMinimum
  MemoryMaximum = [uint64]$vm.MemoryMaximum
  Notes = [string]$vm.Notes
  Path = [string]$vm.Path
  SecureBoot = $secureBoot
  SecureBootTemplate = $secureBootTemplate
  TpmEnabled = $tpm
  FirstBootDisk = $firstBoot
  Disks = @($disks)
  Nics = @($nics)
}
ConvertTo-Json -Depth 6 -Compress -InputObject $info)PS";

// The realized filter selects the VM's current settings, since checkpoints have setting data of
// the same class. An absent VM, absent settings or an empty root throws before a path is built
// from nothing. Both paths are only composed, not tested: a root of D:\r gives D:\r\Virtual
// Machines\<id>.vmgs even for a VM without guest state, so the caller must check for existence.
const std::string_view kGetConfigFiles = R"PS(# GetConfigFiles
$cs = Get-CimInstance -Namespace $ns -ClassName Msvm_ComputerSystem |
  Where-Object { $_.Name -eq $id } | Select-Object -First 1
if ($cs -eq $null) { throw "VM $id not found" }
$vssd = Get-CimAssociatedInstance -InputObject $cs -ResultClassName Msvm_VirtualSystemSettingData |
  Where-Object { $_.VirtualSystemType -like '*Realized*' } | Select-Object -First 1
if ($vssd -eq $null) { throw "VM $id has no realized setting data" }
if ([string]::IsNullOrEmpty($vssd.ConfigurationDataRoot)) { throw "VM $id has no ConfigurationDataRoot" }
$dir = Join-Path $vssd.ConfigurationDataRoot 'Virtual Machines'
$files = [ordered]@{
  vmcx = Join-Path $dir "$($id).vmcx"
  vmgs = Join-Path $dir "$($id).vmgs"
}
ConvertTo-Json -Compress -InputObject $files)PS";

// Each time is gathered in its own try block and becomes an empty string on failure, so one
// unreadable source does not lose the rest. Get-VM stands outside them, so its failure is not
// disguised as an empty time. The creation time falls back to the realized WMI settings when the
// cmdlet gives none. Get-WmiObject returns times as DMTF text, which is why the converter is
// needed; all times end up in UTC in the round-trip format.
const std::string_view kProvenanceOf = R"PS(# ProvenanceOf
$boot = ''
try {
  $os = Get-WmiObject -Class Win32_OperatingSystem
  $boot = [Management.ManagementDateTimeConverter]::ToDateTime($os.LastBootUpTime).ToUniversalTime().ToString('o')
} catch { $boot = '' }
$vmms = ''
try {
  $proc = Get-Process -Name vmms | Select-Object -First 1
  if ($proc -ne $null) { $vmms = $proc.StartTime.ToUniversalTime().ToString('o') }
} catch { $vmms = '' }
$vm = Get-VM -Id $id
$created = ''
try {
  if ($vm.CreationTime) { $created = $vm.CreationTime.ToUniversalTime().ToString('o') }
} catch { $created = '' }
if ($created -eq '') {
  try {
    $vssd = Get-WmiObject -Namespace $ns -Class Msvm_VirtualSystemSettingData |
      Where-Object { $_.VirtualSystemIdentifier -eq $id -and $_.VirtualSystemType -eq 'Microsoft:Hyper-V:System:Realized' } |
      Select-Object -First 1
    if ($vssd -ne $null -and $vssd.CreationTime) {
      $created = [Management.ManagementDateTimeConverter]::ToDateTime($vssd.CreationTime).ToUniversalTime().ToString('o')
    }
  } catch { $created = '' }
}
$prov = [ordered]@{
  boot = $boot
  vmms = $vmms
  vm_id = $vm.Id.ToString()
  vm_created = $created
}
ConvertTo-Json -Compress -InputObject $prov)PS";

// The order matters: positions are noted before the drives are removed, the report is edited and
// compared again so that detached disks no longer count as incompatibilities, and only then is the
// VM imported. The leading comma keeps each position a triple instead of flattening it. A position
// without a file in $disks is skipped. Controllers are added until the index exists: SCSI:1:0 with
// one controller adds one more. Flags arrive as text, hence the comparison with 'True'. A
// generation 2 VM without a File boot entry gets its first disk as boot device.
const std::string_view kImportVM = R"PS(# ImportVM
$vmcx = Get-ChildItem -LiteralPath $stage -Recurse -File -Filter '*.vmcx' | Select-Object -First 1
if ($vmcx -eq $null) { throw "no .vmcx in $stage" }
$map = $disks | ConvertFrom-Json
$vhdDir = Join-Path $dest '_import-vhd'
$report = Compare-VM -Path $vmcx.FullName -Copy -GenerateNewId -VirtualMachinePath $dest `
  -SnapshotFilePath $dest -SmartPagingFilePath $dest -VhdDestinationPath $vhdDir
# The export names the disks of the VM that was backed up: keep only their
# positions and never touch the files.
$positions = @(foreach ($d in @(Get-VMHardDiskDrive -VM $report.VM)) {
  ,@($d.ControllerType.ToString(), [int]$d.ControllerNumber, [int]$d.ControllerLocation)
})
Get-VMHardDiskDrive -VM $report.VM | Remove-VMHardDiskDrive
foreach ($n in @(Get-VMNetworkAdapter -VM $report.VM)) {
  if (-not ($connect -ieq 'True')) { Disconnect-VMNetworkAdapter -VMNetworkAdapter $n }
  if (-not ($keepMac -ieq 'True') -and -not $n.DynamicMacAddressEnabled) {
    Set-VMNetworkAdapter -VMNetworkAdapter $n -DynamicMacAddress
  }
}
$report = Compare-VM -CompatibilityReport $report
if (@($report.Incompatibilities).Count -gt 0) {
  $msg = (@($report.Incompatibilities) | ForEach-Object { "$($_.MessageId): $($_.Message)" }) -join '; '
  throw "import incompatibilities: $msg"
}
$vm = Import-VM -CompatibilityReport $report
Rename-VM -VM $vm -NewName $name
foreach ($pos in $positions) {
  $key = "$($pos[0]):$($pos[1]):$($pos[2])"
  $file = $null
  if ($map -ne $null -and $map.PSObject.Properties.Name -contains $key) { $file = [string]$map.$key }
  if ([string]::IsNullOrEmpty($file)) { continue }
  if ($pos[0] -eq 'SCSI') {
    while (@(Get-VMScsiController -VM $vm).Count -le $pos[1]) { Add-VMScsiController -VM $vm }
  }
  Add-VMHardDiskDrive -VM $vm -ControllerType $pos[0] -ControllerNumber $pos[1] `
    -ControllerLocation $pos[2] -Path $file
}
if ($vm.Generation -eq 2) {
  $fw = Get-VMFirmware -VM $vm
  $fileEntries = @($fw.BootOrder | Where-Object { $_.BootType.ToString() -eq 'File' })
  if ($fileEntries.Count -eq 0) {
    $hd = Get-VMHardDiskDrive -VM $vm | Select-Object -First 1
    if ($hd -ne $null) { Set-VMFirmware -VM $vm -FirstBootDevice $hd }
  }
}
try {
  if (Test-Path -LiteralPath $vhdDir) { Remove-Item -LiteralPath $vhdDir -Recurse -Force }
} catch { }
ConvertTo-Json -Compress -InputObject $vm.Id.ToString())PS";

// The adapter New-VM adds is removed first, so only recorded ones remain. A switch name goes
// through SwitchMap, and an adapter whose switch this host lacks stays disconnected instead of
// failing the creation. Disks without a restored path are skipped. They must be attached before
// the firmware step, which splits FirstBootDisk, say SCSI:0:1, and looks for the drive at that
// position. A SecureBoot value other than On or Off leaves the default. The key protector has to
// exist before the TPM can be enabled.
const std::string_view kCreateVM = R"PS(# CreateVM
$doc = $json | ConvertFrom-Json
$info = $doc.info
$opt = $doc.opt
$vm = New-VM -Name $opt.Name -Generation $info.Generation -MemoryStartupBytes $info.MemoryStartup `
  -NoVHD -Path $opt.Path
Set-VMProcessor -VM $vm -Count $info.ProcessorCount
if ($info.DynamicMemory) {
  Set-VMMemory -VM $vm -DynamicMemoryEnabled $true -MinimumBytes $info.MemoryMinimum `
    -MaximumBytes $info.MemoryMaximum -StartupBytes $info.MemoryStartup
}
if (-not [string]::IsNullOrEmpty($info.Notes)) { Set-VM -VM $vm -Notes $info.Notes }
Get-VMNetworkAdapter -VM $vm | Remove-VMNetworkAdapter
$switches = @(Get-VMSwitch | ForEach-Object { $_.Name })
foreach ($n in @($info.Nics)) {
  $sw = [string]$n.SwitchName
  if ($opt.SwitchMap -ne $null -and $opt.SwitchMap.PSObject.Properties.Name -contains $sw) {
    $sw = [string]$opt.SwitchMap.$sw
  }
  $a = Add-VMNetworkAdapter -VM $vm -Name $n.Name -Passthru
  if ($opt.Connect -and $sw -ne '' -and $switches -contains $sw) {
    Connect-VMNetworkAdapter -VMNetworkAdapter $a -SwitchName $sw
  }
  if ($opt.KeepMAC -and -not $n.DynamicMac) {
    Set-VMNetworkAdapter -VMNetworkAdapter $a -StaticMacAddress $n.MacAddress
  }
  if ([string]$n.VlanMode -eq 'Access' -and [int]$n.VlanId -ne 0) {
    Set-VMNetworkAdapterVlan -VMNetworkAdapter $a -Access -VlanId $n.VlanId
  }
}
foreach ($d in @($info.Disks)) {
  $key = "$($d.ControllerType):$($d.ControllerNumber):$($d.ControllerLocation)"
  $file = $null
  if ($opt.DiskPaths -ne $null -and $opt.DiskPaths.PSObject.Properties.Name -contains $key) {
    $file = [string]$opt.DiskPaths.$key
  }
  if ([string]::IsNullOrEmpty($file)) { continue }
  if ($d.ControllerType -eq 'SCSI') {
    while (@(Get-VMScsiController -VM $vm).Count -le $d.ControllerNumber) { Add-VMScsiController -VM $vm }
  }
  Add-VMHardDiskDrive -VM $vm -ControllerType $d.ControllerType -ControllerNumber $d.ControllerNumber `
    -ControllerLocation $d.ControllerLocation -Path $file
}
if ($info.Generation -eq 2) {
  if ($info.SecureBoot -eq 'On') {
    if (-not [string]::IsNullOrEmpty($info.SecureBootTemplate)) {
      Set-VMFirmware -VM $vm -EnableSecureBoot On -SecureBootTemplate $info.SecureBootTemplate
    } else {
      Set-VMFirmware -VM $vm -EnableSecureBoot On
    }
  } elseif ($info.SecureBoot -eq 'Off') {
    Set-VMFirmware -VM $vm -EnableSecureBoot Off
  }
  if (-not [string]::IsNullOrEmpty($info.FirstBootDisk)) {
    $parts = $info.FirstBootDisk.Split(':')
    $hd = Get-VMHardDiskDrive -VM $vm | Where-Object {
      $_.ControllerType.ToString() -eq $parts[0] -and $_.ControllerNumber -eq [int]$parts[1] -and
      $_.ControllerLocation -eq [int]$parts[2]
    } | Select-Object -First 1
    if ($hd -ne $null) { Set-VMFirmware -VM $vm -FirstBootDevice $hd }
  }
  if ($info.TpmEnabled) {
    Set-VMKeyProtector -VM $vm -NewLocalKeyProtector
    Enable-VMTPM -VM $vm
  }
}
ConvertTo-Json -Compress -InputObject $vm.Id.ToString())PS";

}  // namespace vellbrim::hyperv::scripts
