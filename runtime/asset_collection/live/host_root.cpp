/* Where the live collectors find the host's files. A test replaces the root while other threads may be
 * collecting, so it is kept behind a lock and handed out as a copy. */
#include <mutex>
#include <string>
#include <utility>

#include "live_source.h"

namespace asset_collection {
namespace {

struct RootState {
    std::mutex mutex;
    std::string root;  // "" is the real "/"
};

RootState &state() {
    static RootState *s = new RootState;  // never released: collections may run while the process exits
    return *s;
}

}  // namespace

std::string host_root() {
    RootState &s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.root;
}

void set_host_root(std::string root) {
    RootState &s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.root = std::move(root);
}

}  // namespace asset_collection
