// Malformed and hostile data through the decoders that card and file data reach.
#include "ansi-x9-62.h"
#include "authenticationframework.h"
#include "certificateextensionsdef.h"
#include "rfc3279.h"
#include "tr03111.h"

#include "scframework/framework-asn1/tests/asn1testbytes.h"
#include "scframework/framework-openssl-asn1/asn1tools.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

// Every block that the process takes from the C heap (operator new and the run
// time's own malloc calls alike) is counted, so that a decode that leaks shows in
// the normal test run. Sanitizer builds keep their own allocator and leak checker.
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define MD_SANITIZED_HEAP 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__) || defined(MD_SANITIZED_HEAP)
// Sanitizer run times bring their own malloc, and a second set of definitions here would take its
// place.
#define MD_COUNT_ALLOCATIONS 0
#else
#define MD_COUNT_ALLOCATIONS 1
#endif

namespace {
// Atomic because threads of the run time or of gtest may allocate too. The constant initializer
// puts the zero in place before dynamic initialization starts, so allocations made by earlier
// constructors are not wiped out.
std::atomic<long> g_liveBlocks{0};
} // namespace

#if MD_COUNT_ALLOCATIONS
extern "C" {
// glibc's own allocator entry points. The definitions below replace malloc and its relatives for
// the whole process, so they need these names to reach the real heap without calling themselves.
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);
void __libc_free(void*);

// The default operator new allocates through malloc, so C++ objects are counted here as well. Only
// a successful call counts, as a failed one leaves nothing to free.
void* malloc(size_t size)
{
    void* p = __libc_malloc(size);
    if (p)
        ++g_liveBlocks;
    return p;
}

// Overflow of count times size is left to glibc, which returns null for it, and null is not
// counted.
void* calloc(size_t count, size_t size)
{
    void* p = __libc_calloc(count, size);
    if (p)
        ++g_liveBlocks;
    return p;
}

void* realloc(void* old, size_t size)
{
    void* p = __libc_realloc(old, size);
    // The counter follows blocks, not bytes. A null old pointer makes this a malloc (+1), and size
    // 0 on a live block makes it a free in glibc (-1). Resizing or moving a block leaves one block
    // (0), and so does a failed growth, because the old block then stays valid.
    if (!old && p)
        ++g_liveBlocks;
    else if (old && size == 0)
        --g_liveBlocks;
    return p;
}

// glibc's free accepts blocks from memalign, so the one counter in free balances these too.
void* aligned_alloc(size_t alignment, size_t size)
{
    void* p = __libc_memalign(alignment, size);
    if (p)
        ++g_liveBlocks;
    return p;
}

// Reports failure through its return value, not through a null pointer, and leaves *out untouched
// in that case.
int posix_memalign(void** out, size_t alignment, size_t size)
{
    void* p = __libc_memalign(alignment, size);
    if (!p)
        return 12; // ENOMEM
    ++g_liveBlocks;
    *out = p;
    return 0;
}

void free(void* p)
{
    // free(nullptr) is legal and common. Counting it would push the balance below zero and hide a
    // real leak.
    if (p)
        --g_liveBlocks;
    __libc_free(p);
}
}
#endif

namespace {

using asn1test::unhex;
namespace af = scframework::asn1;
namespace x962 = scframework::ansi_x9_62;
namespace r3279 = scframework::rfc3279;
namespace tr = scframework::tr031xx;

// "ok" after a decode, a re-encoding and a copy, or "error <text>" for the
// decoding error.
template <typename T, int times = 1>
std::string decodeAs(const std::string& input)
{
    // Local to the call, so its destructor has run before the caller reads the block counter. What
    // the destructor does not release shows as a leak.
    T value;
    try {
        // With times = 2 the same object is decoded into again, so the second pass must release or
        // reuse what the first one left in it. The "_decoded_twice" cases rest on this.
        for (int i = 0; i < times; ++i)
            asn1test::decode(value, input);
        // Encoding and cloning walk the decoded value, so a member left half set by the decoder
        // would show here and not in some later user.
        asn1test::encode(value);
        std::unique_ptr<SNACC::AsnType> copy(value.Clone());
        return "ok";
    } catch (const SNACC::SnaccException& e) {
        // Only SNACC's exceptions become text. Another exception type leaves the function and
        // fails the test.
        return std::string("error ") + e.what();
    }
}

std::string oidText(const std::string& input)
{
    std::string dotted = scframework::decodeOid(std::vector<uint8_t>(input.begin(), input.end()));
    return dotted.empty() ? "error" : "ok " + dotted;
}

// One row of the table. The input is hex text that the test turns into bytes before it calls run.
// The name becomes part of the gtest name, so it must be unique and hold only letters, digits and
// underscores.
struct HostileCase {
    const char* name;
    std::function<std::string(const std::string&)> run;
    const char* input;
    std::string expected;
};

// gtest finds this by argument-dependent lookup and prints the case name in place of a byte dump
// of the struct.
void PrintTo(const HostileCase& c, std::ostream* os) { *os << c.name; }

class HostileInput : public ::testing::TestWithParam<HostileCase> {};

// Refused with the decoding error, no abort, and every allocation returned. The
// first run warms up what the run time keeps for the process; the second is counted.
TEST_P(HostileInput, RefusedWithoutLeak)
{
    // Converted ahead of the counted part, so this buffer, which lives to the end of the test,
    // does not enter the difference.
    const std::string input = unhex(GetParam().input);
    EXPECT_EQ(GetParam().run(input), GetParam().expected);
    const long before = g_liveBlocks.load();
    // The result goes into a bool because a failing EXPECT allocates its message, which would be
    // counted as a leak. The returned string is a temporary and is gone at the end of this
    // statement, before the counter is read again.
    const bool same = GetParam().run(input) == GetParam().expected;
    const long leaked = g_liveBlocks.load() - before;
    EXPECT_TRUE(same);
    // Where allocations are not counted, both readings are 0 and this holds trivially; the
    // sanitizer's leak checker does the work there.
    EXPECT_EQ(leaked, 0);
}

// Includes the "error " prefix that decodeAs puts before the exception text, so the decoder's own
// message starts at "length".
#define BEYOND "error length beyond the enclosing element"

// Example of a length past its parent: in 30 05 02 01 01 02 03 .. the SEQUENCE holds 5 octets. The
// first INTEGER uses 3 and the header 02 03 the other 2, so 0 remain for the 3 claimed, although
// the buffer goes on. Example of a wide length: 02 87 01 00 00 00 00 00 00 has seven length octets
// with the value 2^48, which would become 0 if cut to 32 bits. The "ok" rows keep the checks from
// refusing valid data.
INSTANTIATE_TEST_SUITE_P(
    Decoders, HostileInput,
    ::testing::Values(
        // Lengths larger than what the enclosing element holds.
        HostileCase{"oid_six_byte_length", oidText, "06 86 48 86 F7 0D 01 01 01", "error"},
        HostileCase{"oid_length_past_data", oidText, "06 05 2A 03", "error"},
        HostileCase{"oid_well_formed", oidText, "06 03 2A 03 04", "ok 1.2.3.4"},
        // The run time's text would give 9223372036854775807 for the third arc.
        HostileCase{"oid_arc_beyond_63_bits", oidText, "06 0C 2A 03 81 80 80 80 80 80 80 80 80 00", "error"},
        HostileCase{"oid_arc_of_63_bits", oidText, "06 0B 2A 03 FF FF FF FF FF FF FF FF 7F",
             "ok 1.2.3.9223372036854775807"},
        HostileCase{"certificate_serial_seven_byte_length", decodeAs<af::Certificate>,
             "30 10 30 0E A0 03 02 01 02 02 87 01 00 00 00 00 00 00", BEYOND},
        HostileCase{"crl_length_past_data", decodeAs<af::CertificateList>, "30 7A 30 64 02 86 01 01 E3 E3 E3 00", BEYOND},
        HostileCase{"crl_integer_six_byte_length", decodeAs<af::CertificateList>,
             "30 0A 30 08 02 86 01 01 E3 E3 E3 00", BEYOND},
        HostileCase{"ecparameters_field_oid_seven_byte_length", decodeAs<x962::ECParameters>,
             "30 10 02 01 01 30 0B 06 87 01 00 00 00 00 00 00 05 00", BEYOND},
        HostileCase{"ecdsa_sig_integer_eight_byte_length", decodeAs<r3279::ECDSA_Sig_Value>,
             "30 0D 02 88 01 00 00 00 00 00 00 00 02 01 01", BEYOND},
        // The second INTEGER fits in the buffer but not in its SEQUENCE.
        HostileCase{"ecdsa_sig_integer_past_its_sequence", decodeAs<r3279::ECDSA_Sig_Value>,
             "30 05 02 01 01 02 03 01 02 03 04 05", BEYOND},
        HostileCase{"ecdsa_sig_integer_indefinite", decodeAs<r3279::ECDSA_Sig_Value>, "30 08 02 80 01 00 00 02 01 01",
             "error indefinite length on primitive"},
        HostileCase{"pwd_flags_huge_length", decodeAs<tr::OptionalPwdData>, "30 0A 03 88 7F FF FF FF FF FF FF FF",
             BEYOND},
        HostileCase{"pwd_type_enumerated_huge_length", decodeAs<tr::OptionalPwdData>,
             "30 0E 03 01 00 83 88 01 00 00 00 00 00 00 00 00", BEYOND},
        HostileCase{"pwd_pad_char_huge_length", decodeAs<tr::OptionalPwdData>, "30 09 03 01 00 87 84 7F FF FF FF",
             BEYOND},
        HostileCase{"card_info_url_huge_length", decodeAs<tr::CardInfo>, "30 0B 06 03 2A 03 04 16 84 7F FF FF FF",
             BEYOND},
        HostileCase{"card_info_utf8_huge_length", decodeAs<tr::CardInfo>,
             "30 13 06 03 2A 03 04 16 04 68 74 74 70 A0 06 81 84 7F FF FF FF", BEYOND},
        HostileCase{"card_info_boolean_huge_length", decodeAs<tr::CardInfo>,
             "30 13 06 03 2A 03 04 16 04 68 74 74 70 A0 06 84 84 7F FF FF FF", BEYOND},
        HostileCase{"security_info_any_huge_length", decodeAs<tr::SecurityInfo>,
             "30 0B 06 03 2A 03 05 04 84 7F FF FF FF", BEYOND},
        HostileCase{"constructed_segment_past_its_string", decodeAs<tr::CardInfo>,
             "30 0E 06 03 2A 03 04 36 04 04 05 68 74 74 70 70", BEYOND},
        // Open types kept raw: the run time ends the process when it cannot copy one, so
        // they are read in full first (fuzz findings of asn1_names and asn1_security_infos).
        HostileCase{"other_name_value_past_data", decodeAs<af::GeneralName>, "A0 07 06 01 00 A1 80 24 05 27 00",
             "error indefinite length in an open type"},
        HostileCase{"security_info_any_indefinite_unterminated", decodeAs<tr::SecurityInfos>,
             "31 14 30 12 06 0A 04 0A 04 00 00 AA FF CF FF FD FB 80 FF 88 30 04 00 32",
             "error indefinite length in an open type"},
        HostileCase{"security_info_any_end_of_contents_in_definite", decodeAs<tr::SecurityInfo>,
             "30 0B 06 03 2A 03 05 30 04 02 00 00 00", "error end-of-contents in a definite length"},
        HostileCase{"security_info_any_indefinite_primitive", decodeAs<tr::SecurityInfo>,
             "30 09 06 03 2A 03 05 04 80 00 00", "error indefinite length in an open type"},
        HostileCase{"security_info_any_indefinite_nested", decodeAs<tr::SecurityInfo>,
             "30 10 06 03 2A 03 05 30 80 02 01 09 24 80 00 00 00 00", "error indefinite length in an open type"},
        HostileCase{"security_info_any_indefinite_constructed", decodeAs<tr::SecurityInfo>,
             "30 0C 06 03 2A 03 05 30 80 02 01 09 00 00", "error indefinite length in an open type"},
        // BIT STRING unused-bits octet.
        HostileCase{"bit_string_unused_bits_without_data", decodeAs<tr::OptionalPwdData>, "30 03 03 01 01",
             "error unused bits in an empty BIT STRING"},
        HostileCase{"bit_string_eight_unused_bits", decodeAs<tr::OptionalPwdData>, "30 04 03 02 08 FF",
             "error more than 7 unused bits in a BIT STRING"},
        HostileCase{"bit_string_without_unused_bits_octet", decodeAs<tr::OptionalPwdData>, "30 02 03 00",
             "error BIT STRING without its unused-bits octet"},
        HostileCase{"bit_string_empty", decodeAs<tr::OptionalPwdData>, "30 03 03 01 00", "ok"},
        // Decodes that used to leak.
        HostileCase{"pwd_flags_decoded", decodeAs<tr::OptionalPwdData>, "30 04 03 02 07 80", "ok"},
        HostileCase{"pwd_flags_decoded_twice", decodeAs<tr::OptionalPwdData, 2>, "30 04 03 02 07 80", "ok"},
        HostileCase{"pwd_flags_constructed_decoded_twice", decodeAs<tr::OptionalPwdData, 2>,
             "30 0A 23 08 03 02 00 41 03 02 04 F0", "ok"},
        HostileCase{"card_info_constructed_utf8", decodeAs<tr::CardInfo>,
             "30 12 06 03 2A 03 04 16 04 68 74 74 70 A0 05 A1 03 04 01 1C", "ok"},
        HostileCase{"security_info_unbound_open_type", decodeAs<tr::SecurityInfo>, "30 08 06 03 2A 03 05 02 01 09", "ok"},
        HostileCase{"security_info_unbound_open_type_decoded_twice", decodeAs<tr::SecurityInfo, 2>,
             "30 08 06 03 2A 03 05 02 01 09", "ok"},
        // rsaEncryption binds the open type to NULL.
        HostileCase{"security_info_bound_open_type", decodeAs<tr::SecurityInfo>,
             "30 0D 06 09 2A 86 48 86 F7 0D 01 01 01 05 00", "ok"},
        HostileCase{"security_info_bound_optional_open_type", decodeAs<tr::SecurityInfo>,
             "30 0F 06 09 2A 86 48 86 F7 0D 01 01 01 05 00 05 00", "ok"},
        HostileCase{"ecparameters_decoded_twice", decodeAs<x962::ECParameters, 2>,
             "30 24 02 01 01 30 0C 06 07 2A 86 48 CE 3D 01 01 02 01 17 30 06 04 01 01 04 01 02"
             " 04 03 04 01 05 02 01 0B 02 01 01",
             "ok"}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
