/* The live source: inventories the machine the library runs on, one collector per asset type. The Linux
 * collectors read the host's files (/proc, /etc, the package database) under a host root, "/" unless a
 * test points it at a copy of those files; the Windows collectors ask the system through its own interfaces
 * and read IIS's configuration and the sites' folders under the same host root. */
#ifndef AC_LIVE_SOURCE_H
#define AC_LIVE_SOURCE_H

#include <memory>
#include <string>

#include "asset_source.h"

namespace asset_collection {

// The live host, read under the host root current at each collection.
std::shared_ptr<const AssetSource> make_live_source();

// The folder that stands for "/" to the live collectors: "" for the real root, else an absolute path
// without a trailing separator. Set by asset_collection_set_host_root; read on every collection.
std::string host_root();
void set_host_root(std::string root);

}  // namespace asset_collection

#endif
