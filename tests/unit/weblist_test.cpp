// The exported web site list: its records, their order, every failure path releasing what was built
// (AddressSanitizer finds what is left), the release entry and the debug dump.

#include <cstring>
#include <thread>

#include "plugin_test.h"

namespace {

// Expected or observed content of one site record in plain C++ values, so that a linked list can
// be compared as a whole with EXPECT_EQ.
struct Site {
    std::string domain;
    std::vector<std::string> paths;
};

class WebListTest : public PluginTest {
  protected:
    // The allocation hook outlives a single test. Passing null here takes failing_alloc out again
    // even when an ASSERT ended the test early, before the base class cleans up.
    void TearDown() override {
        set_web_record_alloc_for_tests(nullptr);
        PluginTest::TearDown();
    }
    static void set_document(const std::string &json) {
        dbl::state().asset_documents[E_HOST_WEB_SITE] = json;
    }
    // Makes a JSON string literal by escaping only backslash and double quote, so C:\a1 goes into
    // the document as C:\\a1. Control characters would pass through unescaped and must not be used
    // in test texts.
    static std::string quoted(const std::string &text) {
        std::string out = "\"";
        for (const char ch : text) {
            if (ch == '\\' || ch == '"') out += '\\';
            out += ch;
        }
        return out + "\"";
    }
    // Builds the document text by hand. A site without paths still gets its array: {"b", {}}
    // becomes {"domain":"b","virtual_path_list":[]}, which is a valid site, whereas a missing
    // array makes the whole call fail.
    static void set_sites(const std::vector<Site> &sites) {
        std::string json = "{\"list\":[";
        for (size_t i = 0; i < sites.size(); i++) {
            // The std::string in the middle is needed: without it the + would join two plain char
            // pointers, which does not compile.
            json += (i > 0 ? "," : "") + std::string("{\"domain\":") + quoted(sites[i].domain) +
                    ",\"virtual_path_list\":[";
            for (size_t j = 0; j < sites[i].paths.size(); j++)
                json +=
                    (j > 0 ? "," : "") + std::string("{\"physical_path\":") + quoted(sites[i].paths[j]) + "}";
            json += "]}";
        }
        set_document(json + "]}");
    }
    // The list links point at the link field inside a record, not at its start. Stepping back 144
    // bytes gives the record, so this number pins the field's place in web_site and has to change
    // with the layout.
    static web_site *site_at(list_head *link) {
        return reinterpret_cast<web_site *>(reinterpret_cast<char *>(link) - 144);
    }
    // The same step back for a directory record, whose link lies 256 bytes in. That agrees with a
    // path of at most 255 characters plus its terminator standing in front of it.
    static web_dir *dir_at(list_head *link) {
        return reinterpret_cast<web_dir *>(reinterpret_cast<char *>(link) - 256);
    }
    // The sites walking next from the head, each with its directories walking next.
    static std::vector<Site> walk_next(list_head *head) {
        std::vector<Site> out;
        // The list is circular and the walk ends only on meeting the head's own address. An empty
        // list, whose head points at itself, therefore gives no turn at all.
        for (list_head *s = head->next; s != head; s = s->next) {
            Site site{site_at(s)->domain, {}};
            list_head *dirs = &site_at(s)->dir_list;
            for (list_head *d = dirs->next; d != dirs; d = d->next)
                site.paths.push_back(dir_at(d)->physical_path);
            out.push_back(site);
        }
        return out;
    }
    // Follows only the prev links, at both levels. Together with walk_next it shows that both
    // directions were linked, since an error in one of them would not show in the other walk.
    static std::vector<Site> walk_prev(list_head *head) {
        std::vector<Site> out;
        for (list_head *s = head->prev; s != head; s = s->prev) {
            Site site{site_at(s)->domain, {}};
            list_head *dirs = &site_at(s)->dir_list;
            for (list_head *d = dirs->prev; d != dirs; d = d->prev)
                site.paths.push_back(dir_at(d)->physical_path);
            out.push_back(site);
        }
        return out;
    }
    static bool empty(const list_head &head) { return head.next == &head && head.prev == &head; }
};

// EXPECT_EQ on vectors of Site needs this. The paths compare in order, so a reversed directory
// list counts as different.
bool operator==(const Site &a, const Site &b) {
    return a.domain == b.domain && a.paths == b.paths;
}
// GoogleTest calls this to show a Site in a failure message. It gives the number of directories,
// not their texts.
void PrintTo(const Site &s, std::ostream *os) {
    *os << s.domain << " [" << s.paths.size() << " dirs]";
}

// Each new record goes in right behind the head, for sites and for directories alike. Walking next
// therefore gives b before a and a2 before a1, while walking prev gives the order of the document.
TEST_F(WebListTest, NewestRecordComesFirstAndPrevGivesDocumentOrder) {
    set_sites({{"a.example", {"C:\\a1", "C:\\a2"}}, {"b.example", {"C:\\b1"}}});
    list_head head;
    // 77 is a value no other test uses, so finding it again in the recorded call shows that the
    // caller's limit was passed on.
    ASSERT_EQ(_get_web_site_list(&head, 77), 0);
    EXPECT_EQ(walk_next(&head),
              (std::vector<Site>{{"b.example", {"C:\\b1"}}, {"a.example", {"C:\\a2", "C:\\a1"}}}));
    EXPECT_EQ(walk_prev(&head),
              (std::vector<Site>{{"a.example", {"C:\\a1", "C:\\a2"}}, {"b.example", {"C:\\b1"}}}));
    // The links point at the link fields, and the list closes on the head.
    EXPECT_EQ(head.next->prev, &head);
    // With two sites the second step from the head is the last record, and its next must be the
    // head again.
    EXPECT_EQ(head.next->next->next, &head);
    // One fresh inventory, with the caller's time limit.
    ASSERT_EQ(dbl::state().asset_calls.size(), 1u);
    const dbl::AssetCall &call = dbl::state().asset_calls[0];
    EXPECT_EQ(call.type, E_HOST_WEB_SITE);
    EXPECT_TRUE(call.has_out);
    EXPECT_EQ(call.option, "<null>");
    EXPECT_EQ(call.time_limit, 77);
    EXPECT_EQ(call.five, 5);
    EXPECT_EQ(call.progress, &feed_keepalive);
    EXPECT_EQ(_clean_weblist(&head), 0);
    EXPECT_TRUE(empty(head));
}

TEST_F(WebListTest, ShapesThatSucceed) {
    struct Case {
        const char *name;
        std::string doc;
        std::vector<Site> expected;  // walking next
        std::vector<std::string> lines;
    };
    // Both texts are longer than their fields: 200 characters are cut to 127 and 300 to 255, and
    // the call still succeeds.
    const std::string long_domain(200, 'd');
    const std::string long_path(300, 'p');
    const Case cases[] = {
        {"empty directory array", R"({"list":[{"domain":"x","virtual_path_list":[]}]})", {{"x", {}}}, {}},
        {"no list", R"({"other":1})", {}, {"[deal_weblist_from_assetinfo] web_asset_info no list"}},
        {"empty list", R"({"list":[]})", {}, {}},
        {"non-text path skipped",
         R"({"list":[{"domain":"x","virtual_path_list":[{"physical_path":"p1"},{"physical_path":5},{},{"physical_path":"p4"}]}]})",
         {{"x", {"p4", "p1"}}},
         {"web dir get failed!", "web dir get failed!"}},
        {"long texts cut",
         R"({"list":[{"domain":")" + long_domain + R"(","virtual_path_list":[{"physical_path":")" +
             long_path + R"("}]}]})",
         {{std::string(127, 'd'), {std::string(255, 'p')}}},
         {}},
        {"other members ignored",
         R"({"list":[{"domain":"x","port":80,"virtual_path_list":[{"physical_path":"p","n":1}]}]})",
         {{"x", {"p"}}},
         {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one log, so it is emptied before each; otherwise the exact comparison
        // below would see the lines of earlier cases.
        dbl::state().logs.clear();
        set_document(c.doc);
        list_head head;
        EXPECT_EQ(_get_web_site_list(&head, 600), 0);
        EXPECT_EQ(walk_next(&head), c.expected);
        std::vector<std::string> lines = dbl::log_texts();
        // Stops the test before front() and begin() + 1 are used on an empty vector.
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.front(), "start coll web site list run");
        EXPECT_EQ(std::vector<std::string>(lines.begin() + 1, lines.end()), c.lines);
        _clean_weblist(&head);
    }
}

// In each case site a is valid and comes first, so a record already exists when the second site
// fails. The call must give up that record too and hand back an empty list instead of a partial
// one.
TEST_F(WebListTest, OneBadSiteSpoilsTheWholeList) {
    struct Case {
        const char *name;
        const char *doc;
        const char *line;
        int severity;
    };
    const Case cases[] = {
        {"no directory array",
         R"({"list":[{"domain":"a","virtual_path_list":[{"physical_path":"p"}]},{"domain":"b"}]})",
         "web dir arr get failed!", LOG_ERR},
        {"domain missing", R"({"list":[{"domain":"a","virtual_path_list":[]},{"virtual_path_list":[]}]})",
         "domain get failed!", LOG_ERR},
        {"domain not text",
         R"({"list":[{"domain":"a","virtual_path_list":[]},{"domain":7,"virtual_path_list":[]}]})",
         "domain get failed!", LOG_ERR},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        dbl::state().logs.clear();
        set_document(c.doc);
        list_head head;
        EXPECT_EQ(_get_web_site_list(&head, 600), -1);
        EXPECT_TRUE(empty(head));
        const auto lines = dbl::logs_with(c.line);
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].severity, c.severity);
    }
}

TEST_F(WebListTest, LibraryFailuresAndBadArguments) {
    dbl::state().asset_results[E_HOST_WEB_SITE] = -2;
    // Null links make the check below meaningful: the head can only be empty afterwards if the
    // failing call itself closed it on itself.
    list_head head{nullptr, nullptr};
    EXPECT_EQ(_get_web_site_list(&head, 600), -2);
    EXPECT_TRUE(empty(head));
    EXPECT_EQ(dbl::log_texts(), (std::vector<std::string>{"start coll web site list run",
                                                          "get_assetinfo HOST_WEB_SITE failed!"}));

    // Success without a document is a failure too, not an empty list.
    dbl::state().logs.clear();
    dbl::state().asset_results[E_HOST_WEB_SITE] = 0;
    set_document("");  // the doubles hand back no document for text that does not parse
    // The previous call left the head closed on itself, so it is zeroed again to show that this
    // failure path sets it up as well.
    memset(&head, 0, sizeof head);
    EXPECT_EQ(_get_web_site_list(&head, 600), -1);
    EXPECT_TRUE(empty(head));
    EXPECT_EQ(dbl::log_texts(), (std::vector<std::string>{"start coll web site list run",
                                                          "get_assetinfo HOST_WEB_SITE failed!"}));

    dbl::state().logs.clear();
    EXPECT_EQ(_get_web_site_list(nullptr, 600), -1);
    EXPECT_EQ(dbl::log_texts(),
              (std::vector<std::string>{"start coll web site list run",
                                        "_get_web_site_list params error, web_list is NULL"}));
    // Two calls came from the two failures above, so the call with a null head was turned down
    // before any inventory was asked for.
    EXPECT_EQ(dbl::state().asset_calls.size(), 2u);
}

TEST_F(WebListTest, WhateverTheHeadHeldIsIgnored) {
    set_sites({{"x", {"p"}}});
    list_head head;
    // Fills the links with an unusable bit pattern. The function must set them without following
    // them, which also means that a caller has to clean a filled list before using its head again.
    memset(&head, 0xab, sizeof head);
    ASSERT_EQ(_get_web_site_list(&head, 600), 0);
    EXPECT_EQ(walk_next(&head), (std::vector<Site>{{"x", {"p"}}}));
    _clean_weblist(&head);
}

TEST_F(WebListTest, CleanIsSafeOnNullEmptyAndTwice) {
    EXPECT_EQ(_clean_weblist(nullptr), 0);
    list_head head{&head, &head};
    EXPECT_EQ(_clean_weblist(&head), 0);
    EXPECT_TRUE(empty(head));
    set_sites({{"a", {"1", "2"}}, {"b", {}}});
    ASSERT_EQ(_get_web_site_list(&head, 600), 0);
    EXPECT_EQ(_clean_weblist(&head), 0);
    EXPECT_TRUE(empty(head));
    // The first clean closed the head on itself, so the second finds nothing to release and does
    // not reach the freed records.
    EXPECT_EQ(_clean_weblist(&head), 0);
    EXPECT_TRUE(empty(head));
}

// The nth allocation fails, for every n up to one past the records of the document: each failure before
// the end gives -1, an empty list and its one line; nothing stays allocated (AddressSanitizer).
std::atomic<int> alloc_calls{0};
std::atomic<int> alloc_fail_at{0};
// Counts from 1 and fails only the call whose number equals alloc_fail_at; later calls succeed
// again. With 0 no call fails.
void *failing_alloc(size_t size) {
    return ++alloc_calls == alloc_fail_at.load() ? nullptr : malloc(size);
}

TEST_F(WebListTest, EveryFailedAllocationReleasesWhatWasBuilt) {
    set_sites({{"a", {"1", "2"}}, {"b", {"3"}}, {"c", {}}});
    set_web_record_alloc_for_tests(failing_alloc);
    // Allocation order: site a, dir 1, dir 2, site b, dir 3, site c.
    const char *const lines[] = {"malloc web_site struct failed", "web dir struct malloc failed",
                                 "web dir struct malloc failed",  "malloc web_site struct failed",
                                 "web dir struct malloc failed",  "malloc web_site struct failed"};
    // The document makes six records, three sites and three directories, so n = 7 is the run in
    // which nothing fails. At n = 4, for example, site b fails after site a and its two
    // directories were built, and those three must be released.
    for (int n = 1; n <= 7; n++) {
        SCOPED_TRACE(n);
        dbl::state().logs.clear();
        // Both counters are set before each call, because n counts allocations from the start of
        // that call.
        alloc_calls.store(0);
        alloc_fail_at.store(n);
        list_head head;
        const int r = _get_web_site_list(&head, 600);
        if (n <= 6) {
            EXPECT_EQ(r, -1);
            EXPECT_TRUE(empty(head));
            const auto crit = dbl::logs_with(lines[n - 1]);
            ASSERT_EQ(crit.size(), 1u);
            EXPECT_EQ(crit[0].severity, LOG_CRIT);
        } else {
            EXPECT_EQ(r, 0);
            EXPECT_EQ(walk_next(&head).size(), 3u);
            _clean_weblist(&head);
        }
    }
}

// The dump goes by the next links, so the newest site and directory are printed first, with a
// separator after each site, including one without directories.
TEST_F(WebListTest, DumpPrintsEverySiteAndLeavesNothingAllocated) {
    set_sites({{"a", {"1", "2"}}, {"b", {}}});
    dump_web_site_list();
    EXPECT_EQ(dbl::log_texts(), (std::vector<std::string>{
                                    "start coll web site list run",
                                    "** b",
                                    "\n*****************\n\n",
                                    "** a",
                                    "**** 2",
                                    "**** 1",
                                    "\n*****************\n\n",
                                }));
    EXPECT_EQ(dbl::state().asset_calls.at(0).time_limit, 600);

    // A failed inventory prints nothing.
    dbl::state().logs.clear();
    dbl::state().asset_results[E_HOST_WEB_SITE] = -1;
    dump_web_site_list();
    EXPECT_EQ(dbl::log_texts(), (std::vector<std::string>{"start coll web site list run",
                                                          "get_assetinfo HOST_WEB_SITE failed!"}));
}

// Calls from several plug-ins' threads at once share nothing: each gets its own full list.
TEST_F(WebListTest, ConcurrentCallersEachGetTheirOwnList) {
    // Set before the threads start, which then only read the shared document.
    set_sites({{"a", {"1", "2"}}, {"b", {"3"}}});
    std::vector<std::thread> threads;
    std::atomic<int> good{0};
    for (int t = 0; t < 4; t++)
        threads.emplace_back([&] {
            for (int i = 0; i < 50; i++) {
                list_head head;
                // The threads only count good results, and the check follows after the join.
                // Cleaning also suits a failed call, because failure leaves an empty head.
                if (_get_web_site_list(&head, 600) == 0 && walk_next(&head).size() == 2) good++;
                _clean_weblist(&head);
            }
        });
    for (std::thread &t : threads) t.join();
    // Four threads with 50 calls each make 200, so one failed or short list is enough to miss it.
    EXPECT_EQ(good.load(), 200);
}

}  // namespace
