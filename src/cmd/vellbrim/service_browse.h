// Folder listings for the manager's "browse" command: only folders, each
// with a hint whether it holds folders of its own, and optionally the
// listings of the levels below, all bounded so that one answer stays small
// whatever the tree holds. Also the test for Hyper-V on this host.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "live/records.h"
#include "platform/winfs.h"

namespace vellbrim::cli {

// Most sub-folders in one listing; more set truncated.
inline constexpr size_t browseLimit = 400;
// Most names read from a folder to decide whether it holds folders.
inline constexpr size_t hasDirsScan = 200;
// Most listings carried in one prefetch.
inline constexpr size_t browsePrefetchListings = 60;
// Most bytes of a listing's JSON form, its prefetch included: every live
// post carries it, and a post must stay small enough for a slow link.
inline constexpr size_t browseBytes = 256 * 1024;

// The listing of path (the volumes when it is blank), with up to 60
// listings of the folders below when depth is 2 or more, within
// browseBytes: the root's entries are cut from the end to fit (truncated
// set), and a listing below that would not fit ends the prefetch. Never
// fails: a folder that cannot be read gives a listing with its error.
live::Browse BrowseDirectory(const std::string& path, int depth);
live::Browse browseOne(const std::string& path);

// path cleaned as a Windows path; anything longer than a drive root loses
// its trailing separators.
std::string cleanBrowsePath(std::string_view p);
// The folder above a cleaned path; empty for a drive or share root.
std::string browseParent(std::string_view p);
// Whether one of the first 200 names in dir is a folder (links followed);
// false when dir cannot be read.
bool containsDir(const std::string& dir);
// The text a listing shows for err.
std::string browseReason(const Error& err);

// Whether the Hyper-V management service is there: the service control
// manager and "vmms" both open with full access. Any failure is false.
bool hypervPresent();

// The folder reads, replaceable so that a test can refuse access even when
// it runs as root: at most limit names of a folder, and a path's
// attributes with links followed.
inline std::function<Result<std::vector<std::string>>(std::string_view, size_t)> browseReadDir =
    [](std::string_view path, size_t limit) { return platform::ListFolder(path, limit); };
inline std::function<Result<platform::FileAttributes>(std::string_view)> browseStat =
    platform::GetAttributes;

}  // namespace vellbrim::cli
