// Handles and the values of the file-open call (CreateFile), shared by the
// interfaces that open files, volumes and devices the Windows way.
#pragma once

#include <cstdint>

namespace vellbrim::platform {

// An opaque, non-zero handle.
using Handle = uint64_t;

// Access, sharing, creation and flag values of CreateFile.
inline constexpr uint32_t kGenericRead = 0x80000000;
inline constexpr uint32_t kGenericWrite = 0x40000000;
inline constexpr uint32_t kFileReadData = 0x1;
inline constexpr uint32_t kFileWriteData = 0x2;
inline constexpr uint32_t kFileReadAttributes = 0x80;
inline constexpr uint32_t kFileShareRead = 0x1;
inline constexpr uint32_t kFileShareWrite = 0x2;
inline constexpr uint32_t kFileShareDelete = 0x4;
inline constexpr uint32_t kOpenExisting = 3;
inline constexpr uint32_t kFileFlagBackupSemantics = 0x02000000;
inline constexpr uint32_t kFileFlagSequentialScan = 0x08000000;

}  // namespace vellbrim::platform
