/* The live source on Linux: hands each asset type to its collector over a view of the host root chosen
 * at the time of the call. */
#include "linux_host.h"
#include "live_source.h"

namespace asset_collection {
namespace {

class LiveSource final : public AssetSource {
  public:
    int collect(int32_t type, CollectLevel level, CollectContext &ctx, cJSON **out) const override {
        const live::HostView host(host_root());
        switch (type) {
            case E_HOST_INFO:
                return live::collect_host_info(host, ctx, out);
            case E_HOST_STATUS:
                return live::collect_host_status(host, ctx, out);
            case E_HOST_PROCESS:
                return live::collect_processes(host, level, ctx, out);
            case E_HOST_USER:
                return live::collect_users(host, ctx, out);
            case E_HOST_PORT_LISTENING:
                return live::collect_ports(host, ctx, out);
            case E_HOST_SOFTWARE:
                return live::collect_software(host, ctx, out);
            case E_HOST_DATABASE:
            case E_HOST_WEB_SERVICE:
            case E_HOST_WEB_SITE:
            case E_HOST_WEB_FRAME:
            case E_HOST_WEB_APP:
                return live::collect_services(type, host, ctx, out);
            case E_HOST_IP:
                return live::collect_host_ip(host, ctx, out);
            case E_IP_LIST:
                return live::collect_ip_list(host, ctx, out);
            default:  // HOST_CRON (the plug-in never asks) and PROC_TYPE: not inventoried
                return -2;
        }
    }
};

}  // namespace

std::shared_ptr<const AssetSource> make_live_source() {
    return std::make_shared<const LiveSource>();
}

}  // namespace asset_collection
