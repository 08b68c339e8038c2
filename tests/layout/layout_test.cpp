// The exported records seen from C match the plug-in's own view to the byte, and a list the plug-in built
// reads correctly from C.

#include <gtest/gtest.h>

#include <cstddef>

#include "doubles.h"
#include "host_state.h"
#include "layout_c.h"
#include "test_hooks.h"

namespace {

TEST(RecordLayout, CViewMatchesThePlugInsViewToTheByte) {
    c_layout c{};
    c_record_layout(&c);
    // Both views are held against a literal as well as each other's source, so a change to the
    // shared header that moves a field in C and C++ alike still fails.
    struct Row {
        const char *what;
        size_t from_c;
        size_t from_cpp;
        size_t fixed;
    };
    const Row rows[] = {
        {"sizeof list_head", c.list_head_size, sizeof(list_head), 16},
        {"list_head.next", c.next_offset, offsetof(list_head, next), 0},
        {"list_head.prev", c.prev_offset, offsetof(list_head, prev), 8},
        {"sizeof web_site", c.web_site_size, sizeof(web_site), 160},
        {"web_site.domain", c.domain_offset, offsetof(web_site, domain), 0},
        {"sizeof web_site.domain", c.domain_size, sizeof(web_site::domain), 128},
        {"web_site.dir_list", c.dir_list_offset, offsetof(web_site, dir_list), 128},
        {"web_site.site_link", c.site_link_offset, offsetof(web_site, site_link), 144},
        {"sizeof web_dir", c.web_dir_size, sizeof(web_dir), 272},
        {"web_dir.physical_path", c.physical_path_offset, offsetof(web_dir, physical_path), 0},
        {"sizeof web_dir.physical_path", c.physical_path_size, sizeof(web_dir::physical_path), 256},
        {"web_dir.dir_link", c.dir_link_offset, offsetof(web_dir, dir_link), 256},
    };
    // Two checks against the same number imply that the views agree, and show which side moved
    // when they don't.
    for (const Row &r : rows) {
        EXPECT_EQ(r.from_c, r.fixed) << r.what;
        EXPECT_EQ(r.from_cpp, r.fixed) << r.what;
    }
}

TEST(RecordLayout, CCallerWalksAListThePlugInBuilt) {
    dbl::reset();
    host_state_reset_for_tests();
    dbl::state().asset_documents[E_HOST_WEB_SITE] =
        R"({"list":[{"domain":"first","virtual_path_list":[{"physical_path":"a"},{"physical_path":"b"}]},)"
        R"({"domain":"second","virtual_path_list":[{"physical_path":"c"}]}]})";
    // Left uninitialised on purpose of the call below: it has to set both links before the walk
    // can start from head.next.
    list_head head;
    ASSERT_EQ(_get_web_site_list(&head, 600), 0);
    char text[64];
    int dirs = 0;
    EXPECT_EQ(c_walk_web_sites(&head, text, sizeof text, &dirs), 2);
    // The walk meets the sites in reverse document order, so "second" comes first; each name
    // brings its own ';', the last one included.
    EXPECT_STREQ(text, "second;first;");
    // Directories add up over both sites: two under "first" and one under "second", each with a
    // non-empty path.
    EXPECT_EQ(dirs, 3);
    EXPECT_EQ(_clean_weblist(&head), 0);
    // Cleaning must leave the head linked to itself, since the walk follows head.next and ends
    // only on returning to the head.
    EXPECT_EQ(c_walk_web_sites(&head, text, sizeof text, &dirs), 0);
    dbl::reset();
}

}  // namespace
