// The off-card certificate server and the counting proxy, fetched with curl.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include <unistd.h>

#include "tests/card/offcardserver.h"
#include "tests/card/pivobjects.h"

namespace vcard {
namespace {

// Fetches certificate files over HTTP with a curl child process and checks what comes back. A
// fetch yields curl's exit status, the HTTP status and the body; the body is then split into its
// entries, each a key reference followed by a certificate. The tests compare these with what the
// server object says it serves, and use the request counters of server and proxy to tell which of
// them a request reached.
struct Fetch {
    int exit = -1;         // curl's exit status
    std::string status;    // HTTP status code
    Bytes body;
};

Fetch curl(const std::string& url, const std::string& proxy = "") {
    const std::string out = ::testing::TempDir() + "vcard-offcard-" + std::to_string(::getpid()) + ".bin";
    // Calls in one process share this file name, so a leftover body would otherwise pass for the
    // result of a fetch that wrote nothing.
    std::remove(out.c_str());
    // The body goes to the file, which leaves only the status code of -w on standard output for
    // the pipe.
    std::string cmd = "curl -s -m 20 -o " + out + " -w '%{http_code}' ";
    // Without a proxy argument, one set in the environment is overridden too, so the request goes
    // straight to the server.
    cmd += proxy.empty() ? "--noproxy '*' " : "-x " + proxy + " ";
    cmd += "'" + url + "'";
    Fetch f;
    FILE* p = popen(cmd.c_str(), "r");
    char buf[16] = {};
    if (p) {
        std::size_t n = std::fread(buf, 1, sizeof buf - 1, p);
        f.status.assign(buf, n);
        int rc = pclose(p);
        // -1 when curl did not exit by itself, or when popen failed.
        f.exit = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    }
    std::ifstream in(out, std::ios::binary);
    // If curl wrote no file, the stream is at its end at once and the body stays empty.
    f.body.assign(std::istreambuf_iterator<char>(in), {});
    std::remove(out.c_str());
    return f;
}

// The entries of an off-card file: the value of each inner 30.
std::vector<Bytes> entriesOf(const Bytes& file) {
    std::vector<Bytes> out;
    std::optional<Tlv> outer = readTlv(file);
    // The outer object must fill the file exactly, so a body cut in half gives no entries.
    if (!outer || outer->tag != Bytes{0x30} || outer->totalSize != file.size()) return out;
    for (std::size_t off = outer->valueOffset; off < file.size();) {
        std::optional<Tlv> t = readTlv(file, off);
        // One unreadable entry discards those already collected.
        if (!t) return {};
        // valueOffset counts from the start of the file, not from off.
        out.emplace_back(file.begin() + static_cast<std::ptrdiff_t>(t->valueOffset),
                         file.begin() + static_cast<std::ptrdiff_t>(t->valueOffset + t->valueSize));
        off += t->totalSize;
    }
    return out;
}

TEST(OffCardServer, EntriesOfThePreset) {
    std::vector<OffCardEntry> entries = offCardEntries("history-kind3");
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].keyReference, 0x83);
    EXPECT_EQ(certificatePublicKeyInfo(entries[0].certificate), publicKeyInfo(fixtureKey("p256-b")));
    std::vector<Bytes> e = entriesOf(offCardFile(entries));
    ASSERT_EQ(e.size(), 1u);
    // The key reference as an INTEGER of one byte, 02 01 83; the certificate starts right after,
    // at index 3.
    EXPECT_EQ(toHex(Bytes(e[0].begin(), e[0].begin() + 3)), "02 01 83");
    EXPECT_EQ(Bytes(e[0].begin() + 3, e[0].end()), entries[0].certificate);
}

TEST(OffCardServer, EveryModeAsStated) {
    OffCardServer server(OffCardMode::Ok);
    // Taken in the Ok mode, as the full length against which the truncated body is measured.
    const Bytes file = server.body();
    struct Row {
        const char* name;
        OffCardMode mode;
        const char* status;
        int exit;
        std::size_t entries;  // SIZE_MAX: the body is no off-card file
        std::uint8_t lastReference;
    };
    // curl runs without -f, so 404 and 500 still exit with 0. The truncated answer has status 200,
    // as its header arrived whole, but curl exits with 18 for a partial body.
    const Row rows[] = {
        {"200", OffCardMode::Ok, "200", 0, 1, 0x83},
        {"404 with a body", OffCardMode::NotFound, "404", 0, SIZE_MAX, 0},
        {"500", OffCardMode::ServerError, "500", 0, SIZE_MAX, 0},
        {"slow", OffCardMode::Slow, "200", 0, 1, 0x83},
        {"truncated", OffCardMode::Truncated, "200", 18, SIZE_MAX, 0},
        {"21 entries", OffCardMode::TwentyOne, "200", 0, 21, 0x83},
        {"an entry shorter than 3 bytes", OffCardMode::ShortEntry, "200", 0, 2, 0x83},
        {"an entry for a slot with its certificate on the card", OffCardMode::OnCardSlot, "200", 0, 2, 0x9A},
        {"an entry for an empty slot", OffCardMode::EmptySlot, "200", 0, 2, 0x85},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        server.setMode(row.mode);
        Fetch f = curl(server.url());
        EXPECT_EQ(f.status, row.status);
        EXPECT_EQ(f.exit, row.exit);
        std::vector<Bytes> e = entriesOf(f.body);
        if (row.entries == SIZE_MAX) {
            EXPECT_TRUE(e.empty());
            if (row.mode == OffCardMode::NotFound) {
                EXPECT_FALSE(f.body.empty());
            }
            if (row.mode == OffCardMode::Truncated) {
                EXPECT_EQ(f.body.size(), file.size() / 2);
            }
            continue;
        }
        ASSERT_EQ(e.size(), row.entries);
        if (row.mode == OffCardMode::ShortEntry) {
            // The short entry comes first; the last one is complete, so its reference can be read
            // below.
            EXPECT_EQ(e[0].size(), 2u);
        }
        // Index 2 is the value byte after 02 01.
        EXPECT_EQ(e.back()[2], row.lastReference);
    }
    // One request for each of the nine rows; changing the mode does not restart the count.
    EXPECT_EQ(server.requests(), 9u);
}

TEST(OffCardServer, CountingProxyForwardsToLoopbackOnly) {
    OffCardServer server(OffCardMode::Ok);
    CountingProxy proxy;
    Fetch f = curl(server.url(), proxy.url());
    EXPECT_EQ(f.status, "200");
    EXPECT_EQ(f.body, server.body());
    f = curl("http://localhost:" + std::to_string(server.port()) + "/offcard.der", proxy.url());
    EXPECT_EQ(f.status, "200");
    EXPECT_EQ(proxy.requests(), 2u);
    EXPECT_EQ(server.requests(), 2u);
    // Another host is not reached.
    f = curl("http://192.0.2.1/offcard.der", proxy.url());
    // The proxy answers this itself: its own count rises to 3, while the server's stays at 2.
    EXPECT_EQ(f.status, "403");
    EXPECT_EQ(proxy.requests(), 3u);
    EXPECT_EQ(server.requests(), 2u);
}

}  // namespace
}  // namespace vcard
