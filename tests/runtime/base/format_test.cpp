// Bounded formatting: the Windows-style sized conversions on this OS, the C flags around them,
// truncation at every buffer size, and formats the C library must never see.

#include <float.h>
#include <gtest/gtest.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "wyr_runtime.h"

namespace {

// Runs str_snprintf and wyr_vasprintf against fixed texts, against small or missing buffers and
// against the C library's own vsnprintf. Tests with a table keep each call as a callable, and one
// loop supplies the buffer and checks both the text and the return value. The allocating formatter
// takes a va_list, so two variadic helpers stand between the tests and it. Texts it returns belong
// to the caller and are released with free.
struct FormatCase {
    const char *name;
    // Holds the whole call, because the rows pass different numbers and types of arguments, which
    // a plain data field could not keep.
    std::function<int(char *, size_t)> format;
    const char *expected;
};

TEST(FormatTest, ConversionsMatchTheirCMeaning) {
    // Arguments are given the exact width their conversion reads, as a mismatch would be
    // undefined. In "char sizes" only the low bits survive: 257 - 256 is 1 and 70000 - 65536 is
    // 4464. The "size_t" row expects a 64-bit size_t.
    const FormatCase cases[] = {
        {"I64u zero", [](char *b, size_t n) { return str_snprintf(b, n, "%I64u", uint64_t{0}); }, "0"},
        {"I64u max", [](char *b, size_t n) { return str_snprintf(b, n, "%I64u", UINT64_MAX); },
         "18446744073709551615"},
        {"I64d min", [](char *b, size_t n) { return str_snprintf(b, n, "%I64d", INT64_MIN); },
         "-9223372036854775808"},
        {"I64x", [](char *b, size_t n) { return str_snprintf(b, n, "%I64x", uint64_t{0xdeadbeefcafebabe}); },
         "deadbeefcafebabe"},
        {"I64X", [](char *b, size_t n) { return str_snprintf(b, n, "%I64X", uint64_t{0xdeadbeefcafebabe}); },
         "DEADBEEFCAFEBABE"},
        {"zero-padded width", [](char *b, size_t n) { return str_snprintf(b, n, "%020I64u", uint64_t{42}); },
         "00000000000000000042"},
        {"left-aligned", [](char *b, size_t n) { return str_snprintf(b, n, "[%-6I32u]", uint32_t{7}); },
         "[7     ]"},
        {"star width", [](char *b, size_t n) { return str_snprintf(b, n, "[%*I64d]", 5, int64_t{-3}); },
         "[   -3]"},
        {"alternate hex", [](char *b, size_t n) { return str_snprintf(b, n, "%#I32x", uint32_t{255}); },
         "0xff"},
        {"I32u max", [](char *b, size_t n) { return str_snprintf(b, n, "%I32u", UINT32_MAX); }, "4294967295"},
        {"I32d", [](char *b, size_t n) { return str_snprintf(b, n, "%I32d", int32_t{-5}); }, "-5"},
        {"I32X", [](char *b, size_t n) { return str_snprintf(b, n, "%I32X", uint32_t{0xabc}); }, "ABC"},
        {"pointer-sized I", [](char *b, size_t n) { return str_snprintf(b, n, "%Iu", size_t{123}); }, "123"},
        {"mixed with C conversions",
         [](char *b, size_t n) {
             // The %% takes no argument, so 50 goes to %d and 1.5 to %.2f; 1 shifted left by 40 is
             // 1099511627776. If the 64-bit value were read at the wrong width, the arguments
             // after it could be misread too.
             return str_snprintf(b, n, "%s=%I64u (%d%%) %.2f", "seq", uint64_t{1} << 40, 50, 1.5);
         },
         "seq=1099511627776 (50%) 1.50"},
        {"precision on text", [](char *b, size_t n) { return str_snprintf(b, n, "[%5.3s]", "abcdef"); },
         "[  abc]"},
        {"long long", [](char *b, size_t n) { return str_snprintf(b, n, "%lld", -1LL); }, "-1"},
        {"unsigned long long max", [](char *b, size_t n) { return str_snprintf(b, n, "%llu", ~0ULL); },
         "18446744073709551615"},
        {"size_t", [](char *b, size_t n) { return str_snprintf(b, n, "%zu", SIZE_MAX); },
         "18446744073709551615"},
        {"long double", [](char *b, size_t n) { return str_snprintf(b, n, "%.2Lf", 2.5L); }, "2.50"},
        {"time text form",
         [](char *b, size_t n) {
             // The last argument is a long because %03ld reads one; the others are plain ints.
             return str_snprintf(b, n, "%04d-%02d-%02dT%02d:%02d:%02d.%03ldZ", 2026, 1, 2, 3, 4, 5, 6L);
         },
         "2026-01-02T03:04:05.006Z"},
        {"percent kept", [](char *b, size_t n) { return str_snprintf(b, n, "100%%"); }, "100%"},
        // Formats with nothing to translate go to the C library as they are: every flag, width,
        // precision and length modifier must still be read as it is written.
        {"flags together", [](char *b, size_t n) { return str_snprintf(b, n, "[%-+6d|% 05d]", 42, 7); },
         "[+42   | 0007]"},
        {"star width and precision",
         [](char *b, size_t n) { return str_snprintf(b, n, "[%*.*f|%.*s]", 7, 2, 3.14159, 2, "abc"); },
         "[   3.14|ab]"},
        {"char sizes", [](char *b, size_t n) { return str_snprintf(b, n, "%hhu %hd", 257, 70000); },
         "1 4464"},
        {"wide text", [](char *b, size_t n) { return str_snprintf(b, n, "%ls/%lc", L"ab", L'c'); }, "ab/c"},
    };
    for (const FormatCase &c : cases) {
        char buf[128];
        const int n = c.format(buf, sizeof buf);
        EXPECT_STREQ(buf, c.expected) << c.name;
        // The result counts the characters stored, without the terminating zero.
        EXPECT_EQ(n, static_cast<int>(strlen(c.expected))) << c.name;
    }
}

// Conversions the C library must not be handed end the formatting: the rest stays literal text and no
// argument is read, so a broken format can neither write through an argument nor misread one.
TEST(FormatTest, UnsafeOrUnfinishedConversionsStayLiteral) {
    char buf[64];
    // A working %n would store 1 here, the count of characters before it, so finding 7 afterwards
    // proves that nothing was written.
    int written = 7;
    // The expected 7 is the length of the literal text. The %d after the refused %n is not
    // converted either, so the 5 goes unused.
    EXPECT_EQ(str_snprintf(buf, sizeof buf, "a%nb %d", &written, 5), 7);
    EXPECT_STREQ(buf, "a%nb %d");
    EXPECT_EQ(written, 7);

    // Conversions ahead of the refused one are still carried out: "%d %y %s" prints the 1, stops
    // at %y and leaves %s as text although an argument for it was passed. In "%%%n" the first pair
    // becomes one percent sign and the rest stays, giving "%%n".
    const FormatCase cases[] = {
        {"trailing percent", [](char *b, size_t n) { return str_snprintf(b, n, "abc%"); }, "abc%"},
        {"unfinished I64", [](char *b, size_t n) { return str_snprintf(b, n, "x%I64"); }, "x%I64"},
        {"unfinished I6", [](char *b, size_t n) { return str_snprintf(b, n, "x%I6"); }, "x%I6"},
        {"unfinished width", [](char *b, size_t n) { return str_snprintf(b, n, "x%08"); }, "x%08"},
        {"unknown conversion", [](char *b, size_t n) { return str_snprintf(b, n, "%d %y %s", 1, "no"); },
         "1 %y %s"},
        {"I64 on a text conversion", [](char *b, size_t n) { return str_snprintf(b, n, "%I64s", "no"); },
         "%I64s"},
        {"positional argument", [](char *b, size_t n) { return str_snprintf(b, n, "%1$d", 3); }, "%1$d"},
        {"write-back with a size", [](char *b, size_t n) { return str_snprintf(b, n, "ok %hhn!", nullptr); },
         "ok %hhn!"},
        {"short text", [](char *b, size_t n) { return str_snprintf(b, n, "%d %hs", 1, "no"); }, "1 %hs"},
        {"unfinished after a size", [](char *b, size_t n) { return str_snprintf(b, n, "%d%ll", 2); }, "2%ll"},
        {"after a literal percent", [](char *b, size_t n) { return str_snprintf(b, n, "%%%n", nullptr); },
         "%%n"},
    };
    for (const FormatCase &c : cases) {
        char out[64];
        const int n = c.format(out, sizeof out);
        EXPECT_STREQ(out, c.expected) << c.name;
        // The literal tail counts in the result as well: "x%I64" returns 5.
        EXPECT_EQ(n, static_cast<int>(strlen(c.expected))) << c.name;
    }
}

TEST(FormatTest, TruncatesAtEverySizeAndAlwaysTerminates) {
    const std::string full = "seq 18446744073709551615 %";
    // The full text has 26 characters, so size 27 is the first that holds it with its terminator.
    // The loop goes on to 28 to cover a buffer with a byte to spare.
    for (size_t size = 1; size <= full.size() + 2; ++size) {
        char buf[64];
        // The filler makes a write beyond the given size visible, and keeps a missing terminator
        // from being hidden by a zero already there.
        memset(buf, '#', sizeof buf);
        const int n = str_snprintf(buf, size, "seq %I64u %%", UINT64_MAX);
        // One byte is kept for the terminator: size 10 stores the 9 characters "seq 18446". Unlike
        // snprintf, the function returns this stored length and not the length the full text would
        // have had.
        const size_t stored = size - 1 < full.size() ? size - 1 : full.size();
        EXPECT_EQ(n, static_cast<int>(stored)) << "size " << size;
        EXPECT_EQ(std::string(buf, stored), full.substr(0, stored)) << "size " << size;
        EXPECT_EQ(buf[stored], '\0') << "size " << size;
        // The index is at most 28, well inside the 64-byte array, so the check itself stays in
        // bounds.
        EXPECT_EQ(buf[size], '#') << "wrote past the buffer at size " << size;
    }
}

TEST(FormatTest, RefusesNullOrEmptyBuffers) {
    char buf[4] = {'#', '#', '#', '#'};
    // With size 0 there is no room even for a terminator, so the call must fail without touching
    // the buffer.
    EXPECT_EQ(str_snprintf(buf, 0, "abc"), -1);
    EXPECT_EQ(buf[0], '#');
    EXPECT_EQ(str_snprintf(nullptr, 4, "abc"), -1);
    EXPECT_EQ(str_snprintf(buf, sizeof buf, nullptr), -1);
    EXPECT_EQ(buf[0], '#');
}

// Wraps wyr_vasprintf so that tests can pass plain arguments. The caller frees the result, which
// is null for a null format.
char *vas(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    char *text = wyr_vasprintf(fmt, ap);
    va_end(ap);
    return text;
}

TEST(FormatTest, AllocatingFormatReturnsTheWholeText) {
    const std::string big(100000, 'z');
    char *text = vas("<%s|%I64u>", big.c_str(), uint64_t{9});
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(std::string(text), "<" + big + "|9>");
    free(text);

    // An empty format still yields an allocated empty string, which keeps it distinct from the
    // null result below.
    text = vas("");
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, "");
    free(text);

    EXPECT_EQ(vas(nullptr), nullptr);
}

// Formats the same arguments twice, through vsnprintf into reference and through wyr_vasprintf
// into the returned text, which the caller frees. The format must stay the last named parameter,
// since va_start names it and may not be given a reference.
char *vas_reference_pair(std::string &reference, const char *fmt, ...) {
    va_list ap, again;
    va_start(ap, fmt);
    // The copy is taken before either formatter runs, because a va_list cannot be used again once
    // vsnprintf has read from it.
    va_copy(again, ap);
    // Must exceed the longest reference text, or vsnprintf would cut it and the comparison would
    // fail. The "wide width" row needs 3000 + 1 + 2000 + 1 = 5002 characters.
    char ref[16384];
    vsnprintf(ref, sizeof ref, fmt, again);
    va_end(again);
    reference = ref;
    char *text = wyr_vasprintf(fmt, ap);
    va_end(ap);
    return text;
}

// The allocating formatter sizes its buffer from the arguments before formatting; every conversion must
// still come out exactly as the C library writes it, and a text given with a precision is read no further.
TEST(FormatTest, AllocatingFormatAgreesWithTheCLibrary) {
    // There is no terminating zero, so measuring this text without regard to the precision would
    // read past the array. With precision 3 the result is "[abc]".
    const char unterminated[6] = {'a', 'b', 'c', 'd', 'e', 'f'};
    const std::string wide(3000, 'w');
    const struct {
        const char *name;
        // Fills the string it is given with the C library's text and returns the allocated one. A
        // negative star width means left alignment, so -6 with 42 gives "[42    ]".
        std::function<char *(std::string &)> run;
    } cases[] = {
        {"precision-bounded text",
         [&](std::string &r) { return vas_reference_pair(r, "[%.*s]", 3, unterminated); }},
        {"negative star width", [](std::string &r) { return vas_reference_pair(r, "[%*d]", -6, 42); }},
        {"largest double",
         [](std::string &r) { return vas_reference_pair(r, "%f|%e|%g", DBL_MAX, DBL_MAX, 1e-300); }},
        {"largest long double", [](std::string &r) { return vas_reference_pair(r, "%.3Lf", LDBL_MAX); }},
        {"wide width", [](std::string &r) { return vas_reference_pair(r, "%3000d|%-2000s|", 7, "x"); }},
        {"long text", [&](std::string &r) { return vas_reference_pair(r, "%s%c%p", wide.c_str(), 'c', &r); }},
        {"every integer size",
         [](std::string &r) {
             // Types narrower than int are promoted when passed, and the length modifier narrows
             // them again. The alternate octal form of the largest value takes 23 characters, a
             // leading 0 and 22 digits, more than its decimal or hex form.
             return vas_reference_pair(r, "%hhd %hd %ld %lld %jd %zu %td %#llo %#llx", 'a', short{-2}, -3L,
                                       -4LL, intmax_t{-5}, size_t{6}, ptrdiff_t{-7}, ~0ULL, ~0ULL);
         }},
    };
    for (const auto &c : cases) {
        std::string reference;
        char *text = c.run(reference);
        ASSERT_NE(text, nullptr) << c.name;
        EXPECT_EQ(std::string(text), reference) << c.name;
        free(text);
    }
}

}  // namespace
