# The driver's own sources: built once for the host (linked against the
# simulated board) and once for the board image. hw/IoLib.cpp holds the
# board's port instructions and is only part of the image.
set(DRIVER_SOURCES
  core/DriverEntry.cpp
  core/FirmwareServices.cpp
  platform/PmTimer.cpp
  platform/BoardCtrl.cpp
  smbus/SmbusHost.cpp
  legacy/ResetRequest.cpp
  legacy/DmiArea.cpp
  legacy/LegacyIdStrings.cpp
  legacy/LanLinkPower.cpp
  legacy/DevicePresence.cpp
  legacy/BoardCtrlStatus.cpp
)
set(DRIVER_IMAGE_ONLY_SOURCES
  hw/IoLib.cpp
)
