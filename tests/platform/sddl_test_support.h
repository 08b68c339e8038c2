// Security descriptors and SIDs written in SDDL for the Windows platform tests: each is freed with the
// test that made it.
#ifndef NOX_SDDL_TEST_SUPPORT_H
#define NOX_SDDL_TEST_SUPPORT_H

#include <windows.h>
// After windows.h, which it builds on.
#include <sddl.h>

#include <gtest/gtest.h>

#include <string>

#include "nox_utf16.h"

namespace sddl_test {

inline std::string narrow(const std::wstring &w) {
    std::string s;
    nox::to_utf8(w, &s);
    return s;
}

// A security descriptor from SDDL.
struct Sd {
    PSECURITY_DESCRIPTOR sd = nullptr;
    explicit Sd(const std::wstring &sddl) {
        EXPECT_TRUE(
            ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd, nullptr))
            << narrow(sddl);
    }
    ~Sd() { LocalFree(sd); }
    Sd(const Sd &) = delete;
    Sd &operator=(const Sd &) = delete;
    PACL dacl() const {
        BOOL present = FALSE, defaulted = FALSE;
        PACL acl = nullptr;
        EXPECT_TRUE(GetSecurityDescriptorDacl(sd, &present, &acl, &defaulted));
        return present ? acl : nullptr;
    }
};

}  // namespace sddl_test

#endif
