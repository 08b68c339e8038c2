// The web site list's conversion of an inventory document into the exported records (1,000 sites of 10
// directories each), beside a bare walk of the same document that touches the same members: the gap is
// what the records cost (allocation, bounded copies, linking, release).
// Run: build/<dir>/bench/bench_weblist

#include <benchmark/benchmark.h>

#include <string>

#include "web_site_list.h"

namespace {

constexpr int kSites = 1000;
constexpr int kDirsPerSite = 10;

cJSON *make_document() {
    cJSON *doc = cJSON_CreateObject();
    cJSON *list = cJSON_AddArrayToObject(doc, "list");
    for (int s = 0; s < kSites; s++) {
        cJSON *site = cJSON_CreateObject();
        const std::string domain = "site" + std::to_string(s) + ".example.com";
        cJSON_AddStringToObject(site, "domain", domain.c_str());
        cJSON_AddNumberToObject(site, "port", 443);
        cJSON *paths = cJSON_AddArrayToObject(site, "virtual_path_list");
        for (int d = 0; d < kDirsPerSite; d++) {
            cJSON *dir = cJSON_CreateObject();
            const std::string path =
                "C:\\inetpub\\wwwroot\\site" + std::to_string(s) + "\\app" + std::to_string(d);
            cJSON_AddStringToObject(dir, "virtual_path", ("/app" + std::to_string(d)).c_str());
            cJSON_AddStringToObject(dir, "physical_path", path.c_str());
            cJSON_AddItemToArray(paths, dir);
        }
        cJSON_AddItemToArray(list, site);
    }
    return doc;
}

void BM_ConvertWebSiteList(benchmark::State &state) {
    cJSON *doc = make_document();
    for (auto _ : state) {
        list_head head{&head, &head};
        const int r = deal_weblist_from_assetinfo(doc, &head);
        benchmark::DoNotOptimize(r);
        benchmark::DoNotOptimize(head.next);
        _clean_weblist(&head);
    }
    state.SetItemsProcessed(state.iterations() * kSites * (kDirsPerSite + 1));
    cJSON_Delete(doc);
}
BENCHMARK(BM_ConvertWebSiteList)->Unit(benchmark::kMicrosecond);

// The same members looked up the same way, with the texts' first bytes read, and nothing built.
void BM_BareWalk(benchmark::State &state) {
    cJSON *doc = make_document();
    for (auto _ : state) {
        size_t sum = 0;
        const cJSON *sites = cJSON_GetObjectItem(doc, "list");
        const int n = cJSON_GetArraySize(sites);
        const cJSON *site = sites->child;
        for (int i = 0; i < n; i++, site = site->next) {
            const cJSON *domain = cJSON_GetObjectItem(site, "domain");
            if (cJSON_IsString(domain)) sum += static_cast<unsigned char>(domain->valuestring[0]);
            const cJSON *paths = cJSON_GetObjectItem(site, "virtual_path_list");
            const int m = cJSON_GetArraySize(paths);
            const cJSON *dir = paths->child;
            for (int j = 0; j < m; j++, dir = dir->next) {
                const cJSON *path = cJSON_GetObjectItem(dir, "physical_path");
                if (cJSON_IsString(path)) sum += static_cast<unsigned char>(path->valuestring[0]);
            }
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * kSites * (kDirsPerSite + 1));
    cJSON_Delete(doc);
}
BENCHMARK(BM_BareWalk)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
