// The Linux transport opens libcurl when the first transport is made. An open that failed (here: a file
// name that is not there, standing in for an address-space limit at the first delivery) must not stay
// failed: the next attempt opens it again, and once open it stays, whatever happens to the name later.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "settings.h"
#include "transport.h"

namespace {

upload::Settings loopback_settings() {
    upload::Settings s;
    std::string why;
    s.url = "http://127.0.0.1:9/ingest";
    EXPECT_TRUE(upload::parse_url(s.url, &s.parts, &why)) << why;
    return s;
}

TEST(TransportLoad, ALibraryThatFailedToOpenIsOpenedAgainAtTheNextAttempt) {
    const upload::Settings s = loopback_settings();
    std::string error;
    upload::set_transport_library("libnox-no-such-curl.so.4");
    for (int attempt = 0; attempt < 2; ++attempt) {
        SCOPED_TRACE(attempt);
        error.clear();
        EXPECT_EQ(upload::make_transport(s, nullptr, &error), nullptr);
        EXPECT_NE(error.find("libcurl cannot be loaded"), std::string::npos) << error;
    }

    upload::set_transport_library("libcurl.so.4");
    error.clear();
    std::unique_ptr<upload::Transport> t = upload::make_transport(s, nullptr, &error);
    EXPECT_NE(t, nullptr) << error;

    // Open now: a name that no longer opens changes nothing.
    upload::set_transport_library("libnox-no-such-curl.so.4");
    error.clear();
    EXPECT_NE(upload::make_transport(s, nullptr, &error), nullptr) << error;
    upload::set_transport_library("libcurl.so.4");
}

}  // namespace
