/* The live source on Windows: hands each asset type to its collector, which reads the system through the
 * platform's own interfaces (system_api()) and the host's files under the host root chosen at the time of
 * the call. */
#include "live_source.h"
#include "windows_host.h"

namespace asset_collection {
namespace {

class LiveSource final : public AssetSource {
  public:
    int collect(int32_t type, CollectLevel level, CollectContext &ctx, cJSON **out) const override {
        const live::WindowsApi &api = live::system_api();
        switch (type) {
            case E_HOST_INFO:
                return live::collect_host_info(api, ctx, out);
            case E_HOST_STATUS:
                return live::collect_host_status(api, ctx, out);
            case E_HOST_PROCESS:
                return live::collect_processes(api, level, ctx, out);
            case E_HOST_USER:
                return live::collect_users(api, ctx, out);
            case E_HOST_PORT_LISTENING:
                return live::collect_ports(api, ctx, out);
            case E_HOST_SOFTWARE:
                return live::collect_software(api, ctx, out);
            case E_HOST_DATABASE:
            case E_HOST_WEB_SERVICE:
            case E_HOST_WEB_SITE:
            case E_HOST_WEB_FRAME:
            case E_HOST_WEB_APP:
                return live::collect_services(type, api, live::HostFiles(host_root()), ctx, out);
            case E_HOST_IP:
                return live::collect_host_ip(api, ctx, out);
            case E_IP_LIST:
                return live::collect_ip_list(api, ctx, out);
            default:  // HOST_CRON (the plug-in never asks on Windows) and PROC_TYPE: not inventoried
                return -2;
        }
    }
};

}  // namespace

std::shared_ptr<const AssetSource> make_live_source() {
    return std::make_shared<const LiveSource>();
}

}  // namespace asset_collection
