// A binary module's description file (INF), as a platform build reads it
// to place a driver in a firmware volume: [Defines] names the module
// (BASE_NAME, FILE_GUID, MODULE_TYPE, VERSION_STRING, INF_VERSION) and
// [Binaries.X64] lists the files it is made of, TYPE|PATH, paths relative
// to the INF's folder. Only what a DXE driver's firmware file needs is
// read: one PE32 and one DXE_DEPEX binary.
#pragma once

#include "tools/fvtool/FvParse.h"

#include <string>

namespace fv {

struct ModuleInf {
  std::string inf_version;
  std::string base_name;
  Guid file_guid{};
  std::string module_type;  // DXE_DRIVER or DXE_RUNTIME_DRIVER
  std::string version_string;
  std::string pe32;       // as written, '/' separated
  std::string dxe_depex;  // as written, '/' separated
};

// The module described by TEXT. FvError with one line ("line 7: ...", or
// what is missing) for anything malformed, a key given twice, a module
// type other than a DXE driver's, a binary type fvtool does not place, an
// absolute path or a macro.
ModuleInf ParseInf(const std::string& text);

// The DRIVER file the module describes: BuildDriverFile with FILE_GUID,
// the depex and the image, and BASE_NAME as the user-interface name. The
// image's subsystem must be the module type's (boot-service driver 11 for
// DXE_DRIVER, runtime driver 12 for DXE_RUNTIME_DRIVER).
Bytes BuildModuleFile(const ModuleInf& inf, const Bytes& pe32, const Bytes& depex);

}  // namespace fv
