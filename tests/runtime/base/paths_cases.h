// What the agent root and "@" expansion tests expect on this OS: the same rules, spelled in the OS's own
// path forms (paths_cases_posix.cpp, paths_cases_windows.cpp).
#ifndef WYRBASE_TEST_PATHS_CASES_H
#define WYRBASE_TEST_PATHS_CASES_H

#include <string>
#include <vector>

namespace wyrtest {

// wyr_set_agent_root(in) makes the root `out`; an empty `out` means the call is refused (-1) and the root
// stays as it was.
struct RootCase {
    std::string in;
    std::string out;
};
std::vector<RootCase> root_cases();

// With the agent root `root`, dirutils_path_transform(in) gives `out`.
struct TransformCase {
    std::string root;
    std::string in;
    std::string out;
};
std::vector<TransformCase> transform_cases();

// An absolute, normalised root and what "@/abc" expands to under it.
std::string sample_root();
std::string sample_abc();

}  // namespace wyrtest

#endif
