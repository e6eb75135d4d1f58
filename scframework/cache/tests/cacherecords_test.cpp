/*
 * Pins the byte form of the cache records and the rules for reading them back. Expected bytes are
 * built by hand with RecordBytes, or spelled out, and compared with what encodeRecord gives;
 * decoding then has to return the same entry or throw. The fixture swaps in an XOR memory
 * protection for each test, so enciphered bytes can be predicted and the key changed at will. The
 * later tests damage records on purpose: cut short, with huge lengths, or half overwritten by
 * another sealed record.
 */
#include "scframework/cache/cacherecords.h"

#include <cereal/details/helpers.hpp>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <optional>
#include <stdexcept>

#include "platform/memprotect.h"
#include "platform/winerror.h"
#include "scframework/cache/tests/cachetesting.h"

namespace scframework::cache {
namespace {

using cachetest::XorProtection;

// Little-endian pieces of a record written by hand.
struct RecordBytes {
  Bytes bytes;
  RecordBytes& u8(uint8_t v) {
    bytes.push_back(v);
    return *this;
  }
  RecordBytes& i32(int32_t v) { return little(static_cast<uint32_t>(v), 4); }
  RecordBytes& i64(int64_t v) { return little(static_cast<uint64_t>(v), 8); }
  // Lengths of strings and byte strings and counts of maps share this one form, eight bytes wide
  // whatever the value.
  RecordBytes& length(uint64_t v) { return little(v, 8); }
  RecordBytes& raw(const Bytes& v) {
    bytes.insert(bytes.end(), v.begin(), v.end());
    return *this;
  }
  // The characters follow their length with no terminator, so "R 0" takes 8 + 3 = 11 bytes.
  RecordBytes& text(const std::string& v) {
    length(v.size());
    bytes.insert(bytes.end(), v.begin(), v.end());
    return *this;
  }
  RecordBytes& bytestring(const Bytes& v) { return length(v.size()).raw(v); }
  // The int32 after the byte string is the clear length, not the stored one: 16 stored bytes take
  // 8 + 16 + 4 = 28 bytes here.
  RecordBytes& value(const ProtectedValue& v) { return bytestring(v.bytes).i32(v.length); }

 private:
  RecordBytes& little(uint64_t v, int width) {
    // Lowest byte first whatever the host's byte order: i32(5) appends 05 00 00 00. Signed values
    // are cast to unsigned of the same width beforehand, so -1 as an i32 gives four FF bytes.
    for (int i = 0; i < width; ++i) bytes.push_back(static_cast<uint8_t>(v >> (8 * i)));
    return *this;
  }
};

// The protection is a setting of the whole process, so TearDown puts the previous one back before
// m_protection is destroyed; otherwise later tests would be left with a dangling pointer.
class CacheRecords : public ::testing::Test {
 protected:
  void SetUp() override { m_previous = platform::setMemoryProtection(&m_protection); }
  void TearDown() override { platform::setMemoryProtection(m_previous); }
  XorProtection m_protection;
  platform::MemoryProtection* m_previous = nullptr;
};

// The 45 bytes are 4 + 8 for the two fixed fields, 8 for the count, 8 + 1 for the name and 8 + 8
// for the token.
TEST_F(CacheRecords, GlobalEntryWithOneReaderIs45Bytes) {
  GlobalEntry entry;
  entry.initialised = 1;
  entry.readerTokens["A"] = Bytes(8, 0);
  const Bytes expected = {0x01, 0x00, 0x00, 0x00,                          // initialised
                          0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // lastWriteTime
                          0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // count
                          0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // name length
                          0x41,                                            // "A"
                          0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // token length
                          0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
  EXPECT_EQ(encodeRecord(entry), expected);
  const GlobalEntry decoded = decodeRecord<GlobalEntry>(expected);
  EXPECT_EQ(decoded.initialised, 1);
  EXPECT_EQ(decoded.readerTokens, entry.readerTokens);
}

// A new section holds only zeros and has no marker of its own, so zeros must decode as an entry
// that is not initialised or not valid. The 20 bytes are 4 + 8 + 8; in the reader entry's 110,
// each empty string, byte string and map still costs its eight-byte length or count.
TEST_F(CacheRecords, EmptyRecordsAreZeroBytesAndAZeroMappingDecodesAsEmpty) {
  EXPECT_EQ(encodeRecord(GlobalEntry()), Bytes(20, 0));
  EXPECT_EQ(encodeRecord(SsoEntry()), Bytes(20, 0));
  EXPECT_EQ(encodeRecord(ReaderEntry()), Bytes(110, 0));

  const Bytes mapping(4096, 0);  // a fresh section
  EXPECT_EQ(decodeRecord<GlobalEntry>(mapping).initialised, 0);
  EXPECT_EQ(decodeRecord<SsoEntry>(mapping).initialised, 0);
  const ReaderEntry reader = decodeRecord<ReaderEntry>(mapping);
  EXPECT_EQ(reader.valid, 0);
  EXPECT_TRUE(reader.readerName.empty());
  EXPECT_TRUE(reader.dataObjects.empty());
  EXPECT_EQ(decodeRecord<ReaderEntry>(Bytes(110, 0)).valid, 0);
}

// The check of a value, computed here on its own: the first half of HMAC-SHA-256 under the
// account's key for it, over the binding, the clear length (int32) and the enciphered bytes.
Bytes expectedCheck(const std::string& binding, int32_t length, const Bytes& enciphered) {
  unsigned char key[platform::kAtRestKeyBytes];
  EXPECT_TRUE(platform::atRestKey("kelvane cache value check", key));
  Bytes input(binding.begin(), binding.end());
  // The length goes in as four bytes, lowest first, so the result does not depend on the byte
  // order of the host.
  for (int i = 0; i < 4; ++i) input.push_back(static_cast<uint8_t>(static_cast<uint32_t>(length) >> (8 * i)));
  input.insert(input.end(), enciphered.begin(), enciphered.end());
  unsigned char mac[32];
  unsigned int size = 0;
  HMAC(EVP_sha256(), key, sizeof key, input.data(), input.size(), mac, &size);
  // HMAC-SHA-256 gives 32 bytes, of which the stored check keeps the first 16.
  return Bytes(mac, mac + 16);
}

TEST_F(CacheRecords, ProtectedValueIsItsEncipheredBytesAndCheckThenItsClearLength) {
  const Bytes clear = {1, 2, 3, 4, 5};
  const std::string binding = valueBinding({"sso", "k"});
  // Each part is preceded by its length in four bytes, so this binding has 4 + 3 + 4 + 1 = 12
  // bytes. The count is passed to the string because the literal holds zero bytes, at which it
  // would otherwise end.
  EXPECT_EQ(binding, std::string("\x03\0\0\0sso\x01\0\0\0k", 12));
  const ProtectedValue value = ProtectedValue::protect(clear, binding);
  // The record is deciphered by other processes than the one that wrote it, which the
  // cross-process flag allows.
  EXPECT_EQ(m_protection.lastFlags, static_cast<DWORD>(CRYPTPROTECTMEMORY_CROSS_PROCESS));
  // Five clear bytes are filled up with zeros to one block of 16 before enciphering. Under the XOR
  // with 0xA5 the first becomes 0xA4 and each filler byte 0xA5.
  Bytes enciphered = {1, 2, 3, 4, 5, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  for (auto& b : enciphered) b ^= 0xA5;
  Bytes sealed = enciphered;
  const Bytes check = expectedCheck(binding, 5, enciphered);
  sealed.insert(sealed.end(), check.begin(), check.end());
  ASSERT_EQ(value.bytes, sealed);
  EXPECT_EQ(value.length, 5);
  EXPECT_EQ(value.reveal(binding), clear);

  SsoEntry entry;
  entry.ssoCredentials["k"] = value;
  // The 32 stored bytes are the 16 enciphered ones and the 16 of the check; the 5 after them tells
  // reveal how much of the block is data.
  const Bytes expected = RecordBytes().i32(0).i64(0).length(1).text("k").length(32).raw(sealed).i32(5).bytes;
  EXPECT_EQ(encodeRecord(entry), expected);
  EXPECT_EQ(decodeRecord<SsoEntry>(expected).ssoCredentials.at("k").reveal(binding), clear);

  // Empty data is stored as no bytes at all, without block or check, and reveals as empty again.
  EXPECT_TRUE(ProtectedValue::protect({}, binding).bytes.empty());
  EXPECT_TRUE(ProtectedValue{}.reveal(binding).empty());
  m_protection.refuse = true;
  EXPECT_THROW(ProtectedValue::protect(clear, binding), std::runtime_error) << "never kept in clear";
}

// Only a value that checks for its binding under the caller's key is deciphered; every other
// one throws (and the caches read it as absent).
TEST_F(CacheRecords, RevealsOnlyAValueThatChecksForItsBindingAndKey) {
  const std::string binding = valueBinding({"reader", "R", "data", "A"});
  const ProtectedValue written = ProtectedValue::protect({9, 8, 7}, binding);
  ASSERT_EQ(written.reveal(binding), (Bytes{9, 8, 7}));
  // Each row changes one thing in a fresh copy of the value or of the binding. The value holds 16
  // enciphered bytes and a check of 16, which is where resize(16) and the erase of the first 16
  // cut it.
  const struct {
    const char* row;
    std::function<void(ProtectedValue&, std::string&)> change;
  } rows[] = {
      {"another name", [](ProtectedValue&, std::string& b) { b = valueBinding({"reader", "R", "data", "B"}); }},
      {"another record", [](ProtectedValue&, std::string& b) { b = valueBinding({"reader", "S", "data", "A"}); }},
      {"parts that join alike", [](ProtectedValue&, std::string& b) { b = valueBinding({"reader", "R", "dataA"}); }},
      {"a longer length", [](ProtectedValue& v, std::string&) { v.length = 4; }},
      {"a length beyond the bytes", [](ProtectedValue& v, std::string&) { v.length = 1000; }},
      {"a negative length", [](ProtectedValue& v, std::string&) { v.length = -1; }},
      {"no length", [](ProtectedValue& v, std::string&) { v.length = 0; }},
      {"an enciphered byte changed", [](ProtectedValue& v, std::string&) { v.bytes[0] ^= 1; }},
      {"a check byte changed", [](ProtectedValue& v, std::string&) { v.bytes.back() ^= 1; }},
      {"no check", [](ProtectedValue& v, std::string&) { v.bytes.resize(16); }},
      {"not whole blocks", [](ProtectedValue& v, std::string&) { v.bytes.pop_back(); }},
      {"only the check", [](ProtectedValue& v, std::string&) { v.bytes.erase(v.bytes.begin(), v.bytes.begin() + 16); }},
  };
  // The length of 4 still lies inside the block of 16, so it cannot be told from the sizes; it
  // fails because the clear length is part of what the check covers. "dataA" fails because the
  // binding holds the length of each part, though the letters joined are the same.
  for (const auto& row : rows) {
    ProtectedValue value = written;
    std::string asked = binding;
    row.change(value, asked);
    EXPECT_THROW(value.reveal(asked), std::runtime_error) << row.row;
  }
  m_protection.pattern = 0x3C;
  EXPECT_THROW(written.reveal(binding), std::runtime_error) << "under another key";
  // The checks follow the key as it changes, and back: each is the HMAC under the key of its time.
  for (const uint8_t pattern : {0x3C, 0xA5, 0x3C, 0xA5}) {
    m_protection.pattern = pattern;
    const ProtectedValue mine = ProtectedValue::protect({9, 8, 7}, binding);
    const Bytes enciphered(mine.bytes.begin(), mine.bytes.end() - 16);
    EXPECT_EQ(Bytes(mine.bytes.end() - 16, mine.bytes.end()), expectedCheck(binding, 3, enciphered)) << int{pattern};
    EXPECT_EQ(mine.reveal(binding), (Bytes{9, 8, 7})) << int{pattern};
    if (pattern == 0xA5) {
      EXPECT_EQ(written.reveal(binding), (Bytes{9, 8, 7}));
    } else {
      EXPECT_THROW(written.reveal(binding), std::runtime_error) << int{pattern};
    }
  }
  // The loop ended on 0xA5, where written had just been revealed, so this throw comes from the
  // refusal alone.
  m_protection.refuseCrossProcess = true;
  EXPECT_THROW(written.reveal(binding), std::runtime_error) << "without a key";
}

// A reader entry with a distinct value in every field, and its bytes in table order.
ReaderEntry sampleReader() {
  ReaderEntry entry;
  entry.valid = 1;
  // The four secure messaging values differ in both fill byte and length, so two fields swapped in
  // the encoding would show. None carries a real check: they serve for encoding and comparing, not
  // for reveal.
  entry.readerName = "R 0";
  entry.cardType = 2;
  entry.cardProfile = 3;
  entry.cardInfo = {0xC1};
  entry.sm.active = 1;
  entry.sm.encKeyKind = 4;
  entry.sm.encKey = {Bytes(16, 0xE1), 16};
  entry.sm.macKeyKind = 5;
  entry.sm.macKey = {Bytes(16, 0xE2), 15};
  entry.sm.sendSequenceCounter = {Bytes(16, 0xE3), 8};
  entry.sm.macChainingValue = {Bytes(16, 0xE4), 1};
  entry.enteringCredential = 1;
  entry.lastUpdate = {0x10, 0x20};
  entry.dataObjects["VIRTUAL_FILE_SYSTEM"] = {Bytes(32, 0xD0), 20};
  // No bytes with a length of 6: the encoding does not tie the two together and must carry both as
  // they are.
  entry.credentials["PIN"] = {Bytes(), 6};
  return entry;
}

Bytes sampleReaderBytes() {
  // Written out by hand rather than taken from encodeRecord, so a change of order or width in the
  // encoder shows up as a difference. The whole comes to 274 bytes, on which the offsets in a
  // later test rely.
  return RecordBytes()
      .i32(1)
      .text("R 0")
      .i32(2)
      .i32(3)
      .bytestring({0xC1})
      .u8(1)
      .i32(4)  // the key kind right before its key
      .value({Bytes(16, 0xE1), 16})
      .i32(5)
      .value({Bytes(16, 0xE2), 15})
      .value({Bytes(16, 0xE3), 8})
      .value({Bytes(16, 0xE4), 1})
      .u8(1)
      .bytestring({0x10, 0x20})
      .length(1)
      .text("VIRTUAL_FILE_SYSTEM")
      .value({Bytes(32, 0xD0), 20})
      .length(1)
      .text("PIN")
      .length(0)  // credentials: an empty byte string before the length
      .i32(6)
      .bytes;
}

// The final encoding of the decoded entry covers the fields not compared one by one: any that
// decoding lost or moved would change the bytes.
TEST_F(CacheRecords, ReaderEntryFieldsInTableOrder) {
  const Bytes expected = sampleReaderBytes();
  EXPECT_EQ(encodeRecord(sampleReader()), expected);
  const ReaderEntry decoded = decodeRecord<ReaderEntry>(expected);
  EXPECT_EQ(decoded.readerName, "R 0");
  EXPECT_EQ(decoded.sm.encKeyKind, 4);
  EXPECT_EQ(decoded.sm.macKey.length, 15);
  EXPECT_EQ(decoded.credentials.at("PIN").length, 6);
  EXPECT_TRUE(decoded.credentials.at("PIN").bytes.empty());
  EXPECT_EQ(encodeRecord(decoded), expected);
}

// A section is larger than its record, so decoding must stop at the record's own end and ignore
// what follows.
TEST_F(CacheRecords, ARecordCutShortFailsAndTrailingBytesDoNotMatter) {
  GlobalEntry global;
  global.initialised = 1;
  global.lastWriteTime = 1700000000000;
  global.readerTokens["R 0"] = Bytes(8, 0x77);
  SsoEntry sso;
  sso.initialised = 1;
  sso.ssoCredentials["S-1-5-18_card"] = {Bytes(16, 0x33), 4};
  const struct {
    const char* row;
    Bytes record;
    std::function<Bytes(const Bytes&)> recode;  // decode, then encode again
  } rows[] = {
      {"global", encodeRecord(global), [](const Bytes& b) { return encodeRecord(decodeRecord<GlobalEntry>(b)); }},
      {"reader", sampleReaderBytes(), [](const Bytes& b) { return encodeRecord(decodeRecord<ReaderEntry>(b)); }},
      {"sso", encodeRecord(sso), [](const Bytes& b) { return encodeRecord(decodeRecord<SsoEntry>(b)); }},
  };
  for (const auto& row : rows) {
    // Zeros are what normally follows a record; the FF bytes show that the tail is not taken for
    // further lengths or entries. Encoding again must give the record without its tail.
    for (const Bytes& tail : {Bytes(100, 0), Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}}) {
      Bytes longer = row.record;
      longer.insert(longer.end(), tail.begin(), tail.end());
      EXPECT_EQ(row.recode(longer), row.record) << row.row;
    }
    // Every shorter prefix is tried, the empty one included. Each must throw cereal's exception
    // rather than give an entry with default values in its missing fields.
    for (std::size_t cut = 0; cut < row.record.size(); ++cut)
      EXPECT_THROW(row.recode(Bytes(row.record.begin(), row.record.begin() + cut)), cereal::Exception)
          << row.row << " cut at " << cut;
  }
}

// The count of two is honoured and both pairs are read, but the second "A" does not replace the
// first, so the map ends with one token of 01 bytes.
TEST_F(CacheRecords, AKeyListedTwiceKeepsItsFirstValue) {
  const Bytes record = RecordBytes()
                           .i32(1)
                           .i64(0)
                           .length(2)
                           .text("A")
                           .bytestring(Bytes(8, 0x01))
                           .text("A")
                           .bytestring(Bytes(8, 0x02))
                           .bytes;
  const GlobalEntry entry = decodeRecord<GlobalEntry>(record);
  ASSERT_EQ(entry.readerTokens.size(), 1u);
  EXPECT_EQ(entry.readerTokens.at("A"), Bytes(8, 0x01));
}

TEST_F(CacheRecords, LengthsAndCountsBeyondTheBytesLeftAreRefusedBeforeAllocating) {
  // Offsets of 64-bit lengths and counts in the sample reader entry.
  const struct {
    const char* row;
    std::size_t offset;
  } rows[] = {
      {"reader name", 4},
      {"card info", 23},
      {"enc key bytes", 37},
      {"last update", 154},
      {"data-object count", 164},
      {"data-object key", 172},
      {"data-object value", 199},
      {"credential count", 243},
      {"credential key", 251},
      {"credential bytes", 262},
  };
  const Bytes record = sampleReaderBytes();
  ASSERT_EQ(record.size(), 274u);
  // Ties the offsets to the sample: when its fields change, the test stops here instead of
  // damaging the wrong bytes below.
  ASSERT_EQ(record[172], 19) << "the key length of VIRTUAL_FILE_SYSTEM";
  Bytes padded = record;
  padded.resize(record.size() + 64, 0);
  // 2^63, and the whole buffer: both more than the bytes left after the length.
  for (const uint64_t huge : {uint64_t{1} << 63, uint64_t{padded.size()}}) {
    for (const auto& row : rows) {
      Bytes damaged = padded;
      for (int i = 0; i < 8; ++i) damaged[row.offset + i] = static_cast<uint8_t>(huge >> (8 * i));
      // cereal::Exception derives from std::runtime_error, so its handler has to come first; the
      // empty body is the expected outcome.
      try {
        decodeRecord<ReaderEntry>(damaged);
        ADD_FAILURE() << row.row << " decoded";
      } catch (const cereal::Exception&) {
      } catch (const std::exception& e) {
        ADD_FAILURE() << row.row << ": " << e.what();  // bad_alloc or length_error: allocated first
      }
    }
  }
  // The same for a map count, here with no bytes at all after it.
  Bytes global = RecordBytes().i32(1).i64(0).length(uint64_t{1} << 63).bytes;
  EXPECT_THROW(decodeRecord<GlobalEntry>(global), cereal::Exception);
}

// A reader's record as its section holds it: the record as encoded, then the seal, SHA-256 over
// the form's tag and the record's bytes.
TEST_F(CacheRecords, ASealedReaderRecordIsTheRecordThenItsSeal) {
  const Bytes record = sampleReaderBytes();
  const Bytes sealed = sealedRecord(sampleReader());
  ASSERT_EQ(sealed.size(), record.size() + kRecordSealBytes);
  EXPECT_EQ(Bytes(sealed.begin(), sealed.begin() + static_cast<std::ptrdiff_t>(record.size())), record);
  // sizeof counts the terminating zero, so that byte is part of what the digest covers.
  constexpr char kTag[] = "kelvane reader record, sealed, 1";
  Bytes input(kTag, kTag + sizeof kTag);
  input.insert(input.end(), record.begin(), record.end());
  unsigned char digest[32];
  unsigned int size = 0;
  ASSERT_EQ(EVP_Digest(input.data(), input.size(), digest, &size, EVP_sha256(), nullptr), 1);
  EXPECT_EQ(Bytes(sealed.end() - 32, sealed.end()), Bytes(digest, digest + 32));
  EXPECT_EQ(sealRecordBytes(record), sealed);

  // Zeros after the seal stand for the rest of a section. The used length must be 274 + 32 = 306,
  // without those 100 bytes.
  Bytes section = sealed;
  section.resize(sealed.size() + 100, 0);
  std::size_t used = 0;
  EXPECT_EQ(decodeSealedRecord(section.data(), section.size(), &used), sampleReader());
  EXPECT_EQ(used, sealed.size());
  // Of another form: the bare record (zeros after it), or cut inside its seal.
  section = record;
  section.resize(record.size() + 100, 0);
  EXPECT_THROW(decodeSealedRecord(section.data(), section.size()), cereal::Exception);
  EXPECT_THROW(decodeSealedRecord(sealed.data(), sealed.size() - 1), cereal::Exception);
}

// A copy of one session's sealed record over another's that stopped at any byte, forwards or
// backwards, over a record as long, a longer or a shorter one, reads only where it left one of
// them whole, as that one; anything else does not read.
TEST_F(CacheRecords, ACopyOfOneRecordOverAnotherThatStoppedAnywhereReadsOnlyWhole) {
  // Gives a record whose keys, counter and chaining value all depend on the arguments, so a
  // mixture of two sessions equals neither. The data size alone sets the length: 48 bytes make a
  // sealed record of 402, 400 make 754, and 0 drops the whole object and leaves 315.
  const auto session = [](uint8_t keys, uint8_t counter, std::size_t data) {
    ReaderEntry entry = sampleReader();
    entry.sm.encKey = {Bytes(32, keys), 16};
    entry.sm.macKey = {Bytes(48, static_cast<uint8_t>(keys + 1)), 32};
    Bytes ssc(32, 0);
    ssc[15] = counter;
    entry.sm.sendSequenceCounter = {ssc, 16};
    entry.sm.macChainingValue = {Bytes(32, static_cast<uint8_t>(counter + 0x40)), 16};
    if (data == 0) entry.dataObjects.clear();
    else entry.dataObjects["VIRTUAL_FILE_SYSTEM"] = {Bytes(data, 0xD0), static_cast<int32_t>(data)};
    return entry;
  };
  const ReaderEntry older = session(0xA0, 9, 48);
  const struct {
    const char* row;
    ReaderEntry written;
  } rows[] = {
      {"as long", session(0xB0, 2, 48)},
      {"longer", session(0xB0, 2, 400)},
      {"shorter", session(0xB0, 2, 0)},
  };
  const Bytes before = sealedRecord(older);
  for (const auto& row : rows) {
    const Bytes written = sealedRecord(row.written);
    for (const bool backwards : {false, true}) {
      int wrong = 0;
      // Both ends are included: stopping at 0 and at the full size are the copy not begun and the
      // copy finished.
      for (std::size_t at = 0; at <= written.size(); ++at) {
        const Bytes section = cachetest::tornCopy(before, written, at, backwards);
        const auto startsWith = [&section](const Bytes& record) {
          return std::equal(record.begin(), record.end(), section.begin());
        };
        // Stays empty when decoding throws, which tells a refused record from one that was read.
        std::optional<ReaderEntry> read;
        try {
          read = decodeSealedRecord(section.data(), section.size());
        } catch (const cereal::Exception&) {
        }
        // What to expect is taken from the section's bytes and not from the stopping point. The
        // records share their first 45 bytes, up to the contents of encKey, so a stop soon after
        // the start can still leave the older one whole.
        const bool right = startsWith(written)  ? read == row.written
                           : startsWith(before) ? read == older
                                                : !read.has_value();
        // Only the first wrong stop of a direction is reported in full, since a broken seal could
        // fail at hundreds of them; the others are just counted for the check after the loop.
        if (!right && wrong++ == 0)
          ADD_FAILURE() << row.row << (backwards ? ", backwards" : ", forwards") << ", stopped at byte " << at;
      }
      EXPECT_EQ(wrong, 0) << row.row << (backwards ? ", backwards" : ", forwards");
    }
  }
}

}  // namespace
}  // namespace scframework::cache
