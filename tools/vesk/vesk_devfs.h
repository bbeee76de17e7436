// The development stack on the Linux file-system driver: 'vesk dev up --fs
// PATH' runs zvekfs (which serves the same driver port) instead of the
// reference driver and mounts it over PATH; 'dev down' stops it, which
// unmounts. The demo uses it to show the two views of one file.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace CLI {
class App;
}

namespace vesk {

// Folders to mount the file-system driver over; empty: the reference driver.
std::vector<std::string>& DevFsMounts();
// The zvekfs executable, found like the other peers; empty when missing.
std::string FindFsDriver();
// Adds --fs PATH (repeatable) to 'dev up'.
void AddDevFsOption(CLI::App* up);
// Whether this process may mount (root, /dev/fuse, zvekfs built).
bool CanMountFs();
// Whether `folder` is a mount point now.
bool IsMountPoint(const std::string& folder);

// The demo's step on a mounted folder: an encrypted file read by an
// untrusted cat (the header) and by a trusted one (the plain text).
void DemoTwoViews(const std::string& folder, const std::function<void(const std::string&)>& step,
                  const std::function<void(bool, const std::string&)>& check);

}  // namespace vesk
