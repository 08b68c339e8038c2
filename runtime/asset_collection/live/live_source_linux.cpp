/* The live source on Linux: hands each asset type to its collector over a view of the host root chosen
 * at the time of the call. */
#include "linux_host.h"
#include "live_source.h"

namespace asset_collection {
namespace {

class live_source final : public asset_source {
  public:
    int collect(int32_t type, collect_level level, collect_context &ctx, cJSON **out) const override {
        const live::host_view host(host_root());
        switch (type) {
            case 1:
                return live::collect_host_info(host, ctx, out);
            case 2:
                return live::collect_host_status(host, ctx, out);
            case 3:
                return live::collect_processes(host, level, ctx, out);
            case 4:
                return live::collect_users(host, ctx, out);
            case 5:
                return live::collect_ports(host, ctx, out);
            case 7:
                return live::collect_software(host, ctx, out);
            case 8:
            case 9:
            case 10:
            case 11:
            case 12:
                return live::collect_services(type, host, ctx, out);
            case 13:
                return live::collect_host_ip(host, ctx, out);
            case 14:
                return live::collect_ip_list(host, ctx, out);
            default:  // HOST_CRON (the plug-in never asks) and PROC_TYPE: not inventoried
                return -2;
        }
    }
};

}  // namespace

std::shared_ptr<const asset_source> make_live_source() {
    return std::make_shared<const live_source>();
}

}  // namespace asset_collection
