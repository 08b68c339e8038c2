/* The web documents as both OSes build them from their site records: which members a site entry has in each
 * form, every text from a configuration or a folder shown through one rule, and the frameworks and
 * applications found once per folder against a scripted view of the folders. */
#include <gtest/gtest.h>

#include <cctype>
#include <map>
#include <string>
#include <vector>

#include "ac_internal.h"
#include "json_ptr.h"
#include "live/web_documents.h"
#include "nox_test_support.h"

namespace {

using namespace asset_collection;
using namespace asset_collection::live;

using nox_test::list_of;
using nox_test::member;
using nox_test::number_of;
using nox_test::text_of;

std::vector<std::string> names_of(const cJSON *o) {
    std::vector<std::string> names;
    for (const cJSON *m = o->child; m != nullptr; m = m->next) names.push_back(m->string);
    return names;
}

// A site whose every text from its configuration carries control characters, and one UTF-8 letter that
// stays as it is.
SiteRecord raw_site() {
    SiteRecord s;
    s.name = "Caf\xC3\xA9\tSite";
    s.domain = "shop\x01.example";
    s.aliases = {"www\x7f.example"};
    s.port = 8443;
    s.protocol = "https";
    s.web_service = "IIS";
    s.config_file = "C:\\conf\r\napplicationHost.config";
    s.site_id = "7\x1f";
    s.bindings = {{"https", "192.0.2.7\x02", 8443, "shop\x03.example"}};
    s.paths = {{"/a\x04", "D:\\www\\a\x05"}};
    return s;
}

TEST(WebDocuments, SiteEntriesHaveTheMembersOfTheirFormAndShowEachTextThroughOneRule) {
    const struct {
        SiteFields fields;
        std::vector<std::string> members;
    } forms[] = {
        {SiteFields::kCommon,
         {"name", "domain", "aliases", "port", "protocol", "web_service", "config_file",
          "virtual_path_list"}},
        {SiteFields::kWithIis,
         {"name", "domain", "aliases", "port", "protocol", "web_service", "config_file", "site_id",
          "bindings", "virtual_path_list"}},
    };
    for (const auto &form : forms) {
        SCOPED_TRACE(form.fields == SiteFields::kCommon ? "common" : "with IIS");
        cJSON *out = nullptr;
        ASSERT_EQ(site_document({raw_site()}, form.fields, false, &out), 0);
        const nox::json_ptr doc(out);
        ASSERT_EQ(list_of(doc.get()).size(), 1u);
        const cJSON *e = list_of(doc.get())[0];
        EXPECT_EQ(names_of(e), form.members);
        EXPECT_EQ(text_of(e, "name"), "Caf\xC3\xA9 Site");
        EXPECT_EQ(text_of(e, "domain"), "shop .example");
        ASSERT_EQ(cJSON_GetArraySize(member(e, "aliases")), 1);
        EXPECT_STREQ(cJSON_GetArrayItem(member(e, "aliases"), 0)->valuestring, "www .example");
        EXPECT_EQ(number_of(e, "port"), 8443);
        EXPECT_EQ(text_of(e, "config_file"), "C:\\conf  applicationHost.config");
        const cJSON *path = cJSON_GetArrayItem(member(e, "virtual_path_list"), 0);
        EXPECT_EQ(text_of(path, "virtual_path"), "/a ");
        EXPECT_EQ(text_of(path, "physical_path"), "D:\\www\\a ");
        if (form.fields == SiteFields::kWithIis) {
            EXPECT_EQ(text_of(e, "site_id"), "7 ");
            const cJSON *b = cJSON_GetArrayItem(member(e, "bindings"), 0);
            EXPECT_EQ(names_of(b), (std::vector<std::string>{"protocol", "address", "port", "host"}));
            EXPECT_EQ(text_of(b, "address"), "192.0.2.7 ");
            EXPECT_EQ(text_of(b, "host"), "shop .example");
        }
    }
    cJSON *out = nullptr;
    EXPECT_EQ(site_document({}, SiteFields::kCommon, false, &out), -2);
    EXPECT_EQ(out, nullptr);
}

TEST(WebDocuments, AReaderSiteTakesItsDomainAsItsNameAndItsSchemeFromTls) {
    WebSite w;
    w.web_service = "nginx";
    w.domain = "api.example";
    w.aliases = {"www.api.example"};
    w.port = 443;
    w.https = true;
    w.config_file = "/etc/nginx/sites-enabled/api";
    w.paths = {{"/", "/srv/api"}};
    const SiteRecord r = site_record(w);
    EXPECT_EQ(r.name, "api.example");
    EXPECT_EQ(r.domain, "api.example");
    EXPECT_EQ(r.aliases, w.aliases);
    EXPECT_EQ(r.port, 443u);
    EXPECT_EQ(r.protocol, "https");
    EXPECT_EQ(r.config_file, w.config_file);
    EXPECT_EQ(r.site_id, "");
    EXPECT_TRUE(r.bindings.empty());
    ASSERT_EQ(r.paths.size(), 1u);
    EXPECT_EQ(r.paths[0].physical_path, "/srv/api");
    w.https = false;
    EXPECT_EQ(site_record(w).protocol, "http");
}

// Folders as a script says: where each marker is found from a folder, its version, and names told apart
// without case (as on Windows).
class ScriptedFolders : public SiteFolders {
  public:
    std::map<std::string, std::string> homes;     // folder + "|" + marker name -> home
    std::map<std::string, std::string> versions;  // home + "|" + marker name -> version
    std::string folder_of(const std::string &p) const override { return p == "not searched" ? "" : p; }
    std::string marker_home(const std::string &dir, const Marker &m) const override {
        const auto it = homes.find(dir + "|" + m.name);
        return it == homes.end() ? std::string() : it->second;
    }
    std::string marker_version(const std::string &home, const Marker &m) const override {
        const auto it = versions.find(home + "|" + m.name);
        return it == versions.end() ? std::string() : it->second;
    }
    std::string folder_key(const std::string &home) const override {
        std::string k = home;
        for (char &c : k) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return k;
    }
};

TEST(WebDocuments, MarkersAreFoundOncePerFolderAndApplicationsNameTheirFramework) {
    ScriptedFolders folders;
    folders.homes = {{"C:\\Sites\\Blog|Laravel", "C:\\Sites"},
                     {"c:\\sites\\blog2|Laravel", "c:\\sites"},  // the same folder in other case
                     {"C:\\Sites\\Blog|WordPress", "C:\\Sites\\Blog\x01"},
                     {"not searched|Django", "C:\\never"}};
    folders.versions = {{"C:\\Sites|Laravel", "11.0.3"}, {"C:\\Sites\\Blog\x01|WordPress", "6.5\x02"}};
    SiteRecord a;
    a.domain = "blog\t.example";
    a.web_service = "IIS";
    a.paths = {{"/", "C:\\Sites\\Blog"}, {"/x", "not searched"}};
    SiteRecord b = a;
    b.domain = "other.example";
    b.paths = {{"/", "c:\\sites\\blog2"}};
    // The document of one walk, or null with the result when there is none.
    const auto walk = [&](bool apps, const std::vector<SiteRecord> &sites, bool truncated, int want) {
        CollectContext ctx(apps ? "HOST_WEB_APP" : "HOST_WEB_FRAME", nullptr, 0);
        Pacer pace(ctx);
        cJSON *out = nullptr;
        EXPECT_EQ(marker_document(apps, sites, folders, pace, truncated, &out), want);
        return nox::json_ptr(out);
    };
    const nox::json_ptr frames_doc = walk(false, {a, b}, false, 0);
    ASSERT_TRUE(frames_doc);
    const auto frames = list_of(frames_doc.get());
    ASSERT_EQ(frames.size(), 1u) << "the second site's folder is the first's, in other case";
    EXPECT_EQ(names_of(frames[0]),
              (std::vector<std::string>{"name", "version", "language", "web_service", "site", "path"}));
    EXPECT_EQ(text_of(frames[0], "name"), "Laravel");
    EXPECT_EQ(text_of(frames[0], "version"), "11.0.3");
    EXPECT_EQ(text_of(frames[0], "language"), "PHP");
    EXPECT_EQ(text_of(frames[0], "site"), "blog .example");
    EXPECT_EQ(text_of(frames[0], "path"), "C:\\Sites");

    const nox::json_ptr apps_doc = walk(true, {a, b}, true, 0);
    ASSERT_TRUE(apps_doc);
    EXPECT_TRUE(cJSON_IsTrue(member(apps_doc.get(), "truncated")));
    const auto apps = list_of(apps_doc.get());
    ASSERT_EQ(apps.size(), 1u);
    EXPECT_EQ(names_of(apps[0]), (std::vector<std::string>{"name", "version", "web_service", "site",
                                                           "virtual_path", "path", "frame"}));
    EXPECT_EQ(text_of(apps[0], "name"), "WordPress");
    EXPECT_EQ(text_of(apps[0], "version"), "6.5 ");
    EXPECT_EQ(text_of(apps[0], "path"), "C:\\Sites\\Blog ");
    EXPECT_EQ(text_of(apps[0], "frame"), "Laravel");

    SiteRecord bare = a;
    bare.paths = {{"/", "C:\\empty"}};
    EXPECT_FALSE(walk(true, {bare}, false, -2));
}

}  // namespace
