/*
 * Runs the secure messaging layer between plain commands and a simulated next layer, and checks
 * both the bytes sent down and the response handed up. AesBench joins the layer, that next layer
 * and a card-side model holding the same keys. Where a valid answer is needed, the card builds the
 * protected command first and its answer second, reply loads the answer, and then the plain
 * command is transmitted; this order keeps both counters in step. Other tests place session
 * records in a memory store to see when a session is continued, taken over, refused or removed.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "scframework/iso7816/testing/memorysessionstore.h"
#include "scframework/iso7816/testing/smteststack.h"
#include "scframework/iso7816/tests/smtest.h"

namespace {

using namespace scframework::iso7816;
using namespace scframework::iso7816::smtest;
using scframework::iso7816::apdutest::command;
using scframework::iso7816::testing::MemorySessionStore;
using scframework::iso7816::testing::ScriptedApduStack;
namespace crypto = scframework::crypto;

// The layer and the card model are given the same pair, one key for enciphering and one for the
// MAC. The two keys of a pair differ, so a mix-up of them would show in the bytes compared.
const Bytes kAes128Enc = hex("000102030405060708090A0B0C0D0E0F");
const Bytes kAes128Mac = hex("F0E1D2C3B4A5968778695A4B3C2D1E0F");
const Bytes kAes256Enc = hex("603DEB1015CA71BE2B73AEF0857D77811F352C073B6108D72D9810A30914DFF4");
const Bytes kAes256Mac = hex("8E73B0F7DA0E6452C810F32B809079E562F8EAD2522C6B7B3B6108D72D9810A3");

// Gives n reproducible bytes that differ from their neighbours, so a shifted or dropped byte shows
// up. The values start 01, 08, 0F and wrap modulo 256; since 7 is odd, the pattern repeats only
// after 256 bytes.
Bytes counting(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 7 + 1);
  return b;
}

Bytes dataOf(const ResponseApdu& response) { return response.getData().toVector(); }

// A layer over the answering next layer, active with AES keys of the given length.
struct AesBench {
  // The layer is activated before it has keys, and setSessionKeys then starts the counter at zero,
  // where the card model starts too. Cipher, MAC and card must get keys of the same length, hence
  // the one flag for all of them.
  explicit AesBench(bool aes256 = false)
      : layer(&next), card(aes256 ? kAes256Enc : kAes128Enc, aes256 ? kAes256Mac : kAes128Mac) {
    layer.activate();
    layer.setSessionKeys(makeCipher(aes256 ? crypto::CIPHER_KEY_AES256 : crypto::CIPHER_KEY_AES128,
                                    aes256 ? kAes256Enc : kAes128Enc),
                         makeMac(aes256 ? crypto::MAC_AES256_CMAC : crypto::MAC_AES128_CMAC,
                                 aes256 ? kAes256Mac : kAes128Mac));
  }
  // The next command is answered with these response bytes (status word last).
  void reply(const Bytes& bytes, DWORD result = 0) {
    // The bytes are captured by value because callers pass temporaries that are gone when transmit
    // runs the lambda. The answer stays in place until the next reply, so a second transmit would
    // get the same bytes again.
    next.answer = [bytes, result](const CommandApdu& c, std::unique_ptr<ResponseApdu>& response, bool) {
      // At least two bytes are required, since the last two are cut off as the status word. With
      // 41 42 90 00 the data are 41 42; with 90 00 alone they are empty.
      Bytes data(bytes.begin(), bytes.end() - 2);
      // The status word is big-endian: 90 00 gives 0x90 << 8 | 0x00, which is 0x9000.
      const std::uint16_t sw = static_cast<std::uint16_t>(bytes[bytes.size() - 2] << 8 | bytes.back());
      response = std::make_unique<ResponseApduBuffer>(std::move(data), sw, c.hidesResponse());
      return result;
    };
  }
  // Members are built in the order of declaration, so next has to stand before layer, which
  // receives its address in the constructor. It is also destroyed after the layer for the same
  // reason.
  AnsweringNext next;
  SmIsoEncapsulationLayer layer;
  AesCard card;
};

TEST(SmEncapsulationLayer, InactiveLayerPassesEverythingThrough) {
  // A failing transport result is tried as well as success, because an inactive layer must not
  // interpret either: result, transaction flag and both objects have to go through as they are.
  for (const DWORD result : {DWORD(0), static_cast<DWORD>(SCARD_W_UNRESPONSIVE_CARD)}) {
    for (const bool inTransaction : {false, true}) {
      AnsweringNext next;
      SmIsoEncapsulationLayer layer(&next);
      const ResponseApdu* given = nullptr;
      next.answer = [&](const CommandApdu&, std::unique_ptr<ResponseApdu>& response, bool) {
        response = std::make_unique<ResponseApduBuffer>(hex("0102"), 0x6A82, false);
        // The address is noted before the object goes up, so that the comparison below can tell
        // the same response from an equal copy.
        given = response.get();
        return result;
      };
      const CommandApduBuffer plain = command("00A4040C", hex("A000000308"), 0);
      std::unique_ptr<ResponseApdu> response;
      EXPECT_EQ(layer.transmit(plain, response, inTransaction), result);
      EXPECT_FALSE(layer.isSecureMessagingActive());
      EXPECT_EQ(next.lastCommand, &plain) << "the very command object";
      EXPECT_EQ(next.lastInTransaction, inTransaction);
      EXPECT_EQ(response.get(), given) << "the very response object";
    }
  }
}

// ICAO Doc 9303 Part 11 (8th edition), appendix D.4 "Secure messaging": two-key triple DES,
// SSC 88 70 22 12 0C 06 C2 26 after BAC; SELECT EF.COM, then READ BINARY of its first 4 bytes.
TEST(SmIsoEncapsulationLayer, IcaoDoc9303WorkedExample) {
  // The script holds the whole exchange, so the layer has to produce these exact bytes. In the
  // first command Lc 15 is 21 bytes: 11 for the 87 object with its 8-byte cryptogram and 10 for
  // the 8E object with its MAC.
  ScriptedApduStack next;
  next.expect("0CA4020C158709016375432908C044F68E08BF8B92D635FF24F800", "9942385050ADB0938F334234B560F306");
  next.expect("0CB000000D9701048E08ED6705417E96BA5500", "87ED96F5587564C23A7DE5BC07D07C954660D42BBBB7F49A6CE56A");

  SmIsoEncapsulationLayer layer(&next);
  layer.activate();
  // Setting the keys leaves the counter at zero. The scripted MACs fit only the counter of the
  // example, which therefore has to reach the layer through the store below.
  layer.setSessionKeys(makeCipher(crypto::CIPHER_KEY_TDES112, hex("979EC13B1CBFE9DCD01AB0FED307EAE5")),
                       makeMac(crypto::MAC_ISO9797_ALG3, hex("F1CB1F1FB5ADF208806B89DC579DC1F8")));
  // A store that holds the session at the counter after BAC.
  MemorySessionStore inStore;
  // The record must be in the store before share is called, and share must come after the keys are
  // set; otherwise the new keys would put the counter back to zero.
  inStore.record = MemorySessionStore::named(SmBytes(hex("887022120C06C226")));
  inStore.share(layer);

  std::unique_ptr<ResponseApdu> response;
  ASSERT_EQ(layer.transmit(command("00A4020C", hex("011E"), 0), response, false), 0u);
  ASSERT_TRUE(response);
  EXPECT_EQ(response->getSw(), 0x9000);
  // The answer to SELECT carries just the 99 and 8E objects. Both are consumed by the unwrapping,
  // so nothing is left to count as data.
  EXPECT_FALSE(response->hasData());

  ASSERT_EQ(layer.transmit(command("00B00000", {}, 4), response, false), 0u);
  ASSERT_TRUE(response);
  EXPECT_EQ(response->getSw(), 0x9000);
  // The 8-byte cryptogram holds four data bytes and the padding 80 00 00 00, which has to be gone
  // here.
  EXPECT_EQ(dataOf(*response), hex("60145F01"));

  // The message calls front() on the mismatches, which is evaluated only when the expectation
  // fails, that is when the list has an entry.
  EXPECT_TRUE(next.mismatches().empty()) << next.mismatches().front();
  // Each command's step stores the counter of its answer before the command goes out.
  std::vector<std::string> stored;
  // The counter moves once for the command and once for the answer. From ...C226 the first command
  // uses ...C227 and its answer ...C228; the second exchange uses ...C229 and ...C22A, so the
  // records hold ...C228 and ...C22A.
  for (const SmSessionRecord& record : inStore.written)
    stored.push_back(hexOf(record.counter) + (record.open ? " open" : "") + (record.chaining.empty() ? "" : " chaining"));
  EXPECT_EQ(stored, (std::vector<std::string>{"887022120C06C228 open", "887022120C06C22A open"}));
}

// Commands against the card side on EVP: the protected form sent, the response unwrapped.
TEST(SmIsoEncapsulationLayer, AesCommandsAgainstTheCardSide) {
  struct Row {
    const char* name;
    std::string header;
    Bytes data;
    std::uint64_t ne;
    std::string shows;  // what the protected data must contain, in hexadecimal
  };
  // The lengths follow from padding to 16-byte blocks. 20 bytes become 32, and the indicator 01
  // makes 33, hence 87 21 01. With an odd INS there is no indicator: 300 bytes become 304, hence
  // 85 82 01 30, and 4 + 304 + 10 for the MAC object gives the extended Lc 01 3E. In the chained
  // row 16 bytes also grow to 32, because the marker always needs room; 35 + 10 gives Lc 2D.
  const Row rows[] = {
      {"even INS: 87 01 and the cryptogram", "00D63FFF", counting(20), 0, "872101"},
      {"odd INS: 85 without indicator", "00B10000", counting(5), 256, "8510"},
      {"Ne 256: 97 01 00", "00B00000", {}, 256, "970100"},
      {"Ne 300: 97 02 01 2C, extended", "00B00000", {}, 300, "9702012C"},
      {"Ne 65536: 97 02 00 00", "00B00000", {}, 65536, "97020000"},
      {"no data, no Le: 97 01 00, Le 00", "00200080", {}, 0, "9701008E08"},
      {"protected data over 255 bytes: extended (DB is odd)", "00DB3FFF", counting(300), 0, "0CDB3FFF00013E85820130"},
      {"a chained CLA keeps its bit", "10D63FFF", counting(16), 0, "1CD63FFF2D872101"},
  };
  for (const bool aes256 : {false, true}) {
    for (const Row& row : rows) {
      const std::string name = std::string(aes256 ? "AES-256 " : "AES-128 ") + row.name;
      AesBench bench(aes256);
      // The card has to build the command before the answer, because both use up a counter value
      // and the MACs depend on it. Swapping this line with the next would give an answer the layer
      // refuses.
      const Bytes expected = bench.card.protectedCommand(hex(row.header), row.data, row.ne);
      const Bytes answer = bench.card.respondWithData(hex("4142"), 0x9000);
      bench.reply(answer);
      std::unique_ptr<ResponseApdu> response;
      ASSERT_EQ(bench.layer.transmit(command(row.header, row.data, row.ne), response, true), 0u) << name;
      ASSERT_EQ(bench.next.sent.size(), 1u) << name;
      EXPECT_EQ(hexOf(bench.next.sent[0]), hexOf(expected)) << name;
      // The comparison above shows that layer and card agree; this one ties the form to a constant
      // written out by hand, so an error shared by both sides would still be noticed.
      EXPECT_NE(hexOf(bench.next.sent[0]).find(row.shows), std::string::npos) << name;
      EXPECT_TRUE(bench.next.lastInTransaction) << name;
      ASSERT_TRUE(response) << name;
      EXPECT_EQ(response->getSw(), 0x9000) << name;
      EXPECT_EQ(hexOf(dataOf(*response)), "4142") << name;
      // Both sides have now counted the command and the answer. A difference here would make the
      // next exchange fail, even though this one succeeded.
      EXPECT_EQ(hexOf(bench.layer.getSendSequenceCounter()), hexOf(bench.card.ssc)) << name;
    }
  }
}

TEST(SmIsoEncapsulationLayer, ResponseForms) {
  struct Row {
    const char* name;
    // A function and not finished bytes, because the answer depends on the card's counter and must
    // be built by the card of the row's own bench, after that card has counted the command.
    std::function<Bytes(AesCard&)> response;
    std::uint16_t sw;
    std::string data;
  };
  // The two length rows cover the longer length fields. 130 bytes pad to 144 and give 145 with the
  // indicator, hence 81 91; 300 bytes pad to 304 and give 305, hence 82 01 31. In the last row 41
  // 80 00 is padded to 41 80 00 80 00 and so on, so removal has to stop at the first 80 found from
  // the end.
  const Row rows[] = {
      {"status and MAC only: no data", [](AesCard& c) { return c.respond(nullptr, 0x9000); }, 0x9000, ""},
      {"85 without indicator",
       [](AesCard& c) {
         return c.respond([](const AesCard& k) { return AesCard::tlv(0x85, k.encipher(AesCard::pad(hex("4142")))); },
                          0x9000);
       },
       0x9000, "4142"},
      {"the card's status word inside 99 is the result", [](AesCard& c) { return c.respondWithData(hex("01"), 0x6282); },
       0x6282, "01"},
      {"long response with 82 length",
       [](AesCard& c) { return c.respondWithData(counting(300), 0x9000); }, 0x9000, hexOf(counting(300))},
      {"81 length", [](AesCard& c) { return c.respondWithData(counting(130), 0x9000); }, 0x9000, hexOf(counting(130))},
      {"plain data ending in 80 00: only the last marker goes",
       [](AesCard& c) { return c.respondWithData(hex("418000"), 0x9000); }, 0x9000, "418000"},
  };
  for (const Row& row : rows) {
    AesBench bench;
    // The returned bytes are not needed here. The call is made to move the card's counter past the
    // command, so that the answer is built under the value the layer expects.
    bench.card.protectedCommand(hex("00CA0101"), {}, 256);
    bench.reply(row.response(bench.card));
    std::unique_ptr<ResponseApdu> response;
    CommandApduBuffer plain = command("00CA0101", {}, 256);
    // The bench copies this flag from the protected command to the raw response, so finding it on
    // the unwrapped response shows that it survived both directions.
    plain.setHideResponse(true);
    ASSERT_EQ(bench.layer.transmit(plain, response, false), 0u) << row.name;
    ASSERT_TRUE(response) << row.name;
    EXPECT_EQ(response->getSw(), row.sw) << row.name;
    EXPECT_EQ(hexOf(dataOf(*response)), row.data) << row.name;
    EXPECT_TRUE(response->isHidden()) << row.name << ": the masking flag of the received response";
  }
}

// Every fault of the protected form: 6988 without data, masking off, result 0, counter advanced.
TEST(SmIsoEncapsulationLayer, ResponseFaults) {
  const auto encipher = [](const AesCard& k, const Bytes& padded) { return k.encipher(padded); };
  struct Row {
    const char* name;
    std::function<Bytes(AesCard&)> response;
  };
  // There are two kinds of rows. Those built inside respond carry a valid MAC over the faulty
  // object, so the MAC alone cannot reject them and the form itself has to be checked. The others
  // spoil a finished answer or are too short to be one.
  const Row rows[] = {
      {"87 value starting 02",
       [&](AesCard& c) {
         // The indicator 01 announces padding with the 80 marker. Here the cryptogram is sound and
         // the MAC holds, so 02 in the first position is the sole reason for the refusal.
         return c.respond([&](const AesCard& k) { return AesCard::tlv(0x87, concat({{0x02}, encipher(k, AesCard::pad({0x41}))})); },
                          0x9000);
       }},
      {"length byte 83", [](AesCard& c) { return c.respond([](const AesCard&) { return hex("8783000011") ; }, 0x9000); }},
      {"length byte 84", [](AesCard& c) { return c.respond([](const AesCard&) { return hex("878400000011"); }, 0x9000); }},
      {"15-byte cryptogram",
       [](AesCard& c) { return c.respond([](const AesCard&) { return concat({hex("871001"), Bytes(15, 0x5A)}); }, 0x9000); }},
      {"87 01 01: empty cryptogram", [](AesCard& c) { return c.respond([](const AesCard&) { return hex("870101"); }, 0x9000); }},
      {"87 00: no indicator", [](AesCard& c) { return c.respond([](const AesCard&) { return hex("8700"); }, 0x9000); }},
      {"85 00: empty cryptogram", [](AesCard& c) { return c.respond([](const AesCard&) { return hex("8500"); }, 0x9000); }},
      {"object runs past the end",
       [](AesCard& c) {
         Bytes r = c.respondWithData(hex("4142"), 0x9000);
         // Byte 1 is the length of the 87 object, 11 for the indicator and one block. As 7F it
         // claims 127 bytes, far more than the answer has.
         r[1] = 0x7F;
         return r;
       }},
      {"81 length cut off", [](AesCard&) { return hex("87819000"); }},
      {"13 bytes after the cryptogram",
       [](AesCard& c) {
         Bytes r = c.respondWithData(hex("4142"), 0x9000);
         // A complete tail is 14 bytes: 99 02 with the status, which is 4, and 8E 08 with the MAC,
         // which is 10. Removing the byte before the plain status word leaves 13.
         r.erase(r.end() - 3);  // one MAC byte less
         return r;
       }},
      {"15 bytes after the cryptogram",
       [](AesCard& c) {
         Bytes r = c.respondWithData(hex("4142"), 0x9000);
         // The extra byte goes in front of the plain status word, which has to stay last because
         // reply splits it off there. The tail becomes 15 bytes.
         r.insert(r.end() - 2, 0x00);
         return r;
       }},
      {"99 03",
       [](AesCard& c) {
         Bytes r = c.respondWithData(hex("4142"), 0x9000);
         // Counted from the end: 2 bytes of plain status word, 8 of MAC, 2 for 8E 08 and 2 of
         // inner status make 14, so the length of 99 is the fifteenth.
         r[r.size() - 15] = 0x03;  // the length of 99: before SW, 8E 08, the MAC and the status word
         return r;
       }},
      {"8E 07",
       [](AesCard& c) {
         Bytes r = c.respond(nullptr, 0x9000);
         // Without data the answer starts 99 02 90 00 8E 08, so index 5 is the length of the MAC
         // object.
         r[5] = 0x07;
         return r;
       }},
      {"other tag in place of 99",
       [](AesCard& c) {
         Bytes r = c.respond(nullptr, 0x9000);
         r[0] = 0x98;
         return r;
       }},
      {"one MAC byte changed",
       [](AesCard& c) {
         Bytes r = c.respondWithData(hex("4142"), 0x9000);
         // This is the last MAC byte, just before the plain status word. A single changed bit
         // there is enough, so the whole MAC has to be compared and not just its start.
         r[r.size() - 3] ^= 0x01;
         return r;
       }},
      {"status word changed under the MAC",
       [](AesCard& c) {
         Bytes r = c.respond(nullptr, 0x9000);
         // Index 3 is the low byte of the status inside 99. It now reads 9001 while the MAC was
         // made over 9000, so the protected status cannot be altered on the way.
         r[3] = 0x01;
         return r;
       }},
      {"no 80 marker",
       [&](AesCard& c) {
         // Two data bytes and 14 zeros fill one block, so deciphering works, but the search from
         // the end meets 42 where the marker 80 should stand.
         return c.respond([&](const AesCard& k) { return AesCard::tlv(0x87, concat({{0x01}, encipher(k, concat({hex("4142"), Bytes(14, 0)}))})); },
                          0x9000);
       }},
      {"all zero",
       [&](AesCard& c) {
         // Here the search from the end finds nothing but zeros and must stop at the start of the
         // block instead of running past it.
         return c.respond([&](const AesCard& k) { return AesCard::tlv(0x87, concat({{0x01}, encipher(k, Bytes(16, 0))})); },
                          0x9000);
       }},
      {"a lone tag", [](AesCard&) { return hex("879000"); }},
      {"data without any object", [](AesCard&) { return hex("419000"); }},
  };
  for (const Row& row : rows) {
    // Each row needs a bench of its own, since the refusal ends the session and a used layer would
    // no longer protect the command.
    AesBench bench;
    bench.card.protectedCommand(hex("00CA0101"), {}, 256);
    bench.reply(row.response(bench.card));
    CommandApduBuffer plain = command("00CA0101", {}, 256);
    // Masking is asked for so that its absence below means something: the 6988 is made by the
    // layer and holds nothing to hide, so it does not inherit the flag.
    plain.setHideResponse(true);
    std::unique_ptr<ResponseApdu> response;
    ASSERT_EQ(bench.layer.transmit(plain, response, false), 0u) << row.name;
    ASSERT_TRUE(response) << row.name;
    EXPECT_EQ(response->getSw(), 0x6988) << row.name;
    EXPECT_FALSE(response->hasData()) << row.name;
    EXPECT_FALSE(response->isHidden()) << row.name;
    // The session ends with the refused answer: no command goes under its counters again.
    EXPECT_FALSE(bench.layer.isSecureMessagingActive()) << row.name;
    EXPECT_EQ(bench.layer.lastAnswer(), SmIsoEncapsulationLayer::Answer::kRefused) << row.name;
  }
}

// A plain answer that claims the command ran (9000, 61xx, a warning) proves nothing: 6988 goes
// up without data, and the session has ended.
TEST(SmEncapsulationLayer, PlainSuccessIsRefused) {
  for (const char* reply : {"9000", "6110", "63C2", "6283"}) {
    SCOPED_TRACE(reply);
    AesBench bench;
    // The card model is not involved, because the answer has no protection to compute and its
    // counter is not compared afterwards.
    bench.reply(hex(reply));
    std::unique_ptr<ResponseApdu> response;
    // The result is 0 although the answer is refused, since the transport worked. A caller has to
    // look at the status word to learn that the command was not confirmed.
    EXPECT_EQ(bench.layer.transmit(command("00200080", hex("3132333435363738"), 0), response, false), 0u);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->getSw(), 0x6988);
    EXPECT_FALSE(response->hasData());
    EXPECT_FALSE(bench.layer.isSecureMessagingActive());
    EXPECT_EQ(bench.layer.lastAnswer(), SmIsoEncapsulationLayer::Answer::kRefused);
  }
}

// Answers that are not protected ones: a plain status never comes up as the command's status.
// The card's plain secure-messaging errors (it did not run the command) and every other plain
// status come up as 6988 without data, told apart by the last answer; an exchange cut in the
// transport returns what came with its result. The session has ended in each (the card ends its
// own at an error in secure messaging; after a cut exchange the counters no longer agree).
TEST(SmEncapsulationLayer, PlainAnswersAreNeverTheCommandsStatus) {
  using Answer = SmIsoEncapsulationLayer::Answer;
  struct Row {
    const char* name;
    Bytes reply;
    DWORD result;
    Answer answer;
    Bytes data;  // what comes up
    std::uint16_t sw;
  };
  // In the rows with result 0 the caller sees the same 6988, so lastAnswer and lastPlainStatus are
  // the way to find the cause. The cut exchange differs: its data and 9000 do come up, so the
  // caller must check the result before it believes the status word.
  const Row rows[] = {
      {"the card's own 6988 with data", hex("01026988"), 0, Answer::kSmError, {}, 0x6988},
      {"the card's own 6987", hex("6987"), 0, Answer::kSmError, {}, 0x6988},
      {"plain 6982: no session keys", hex("6982"), 0, Answer::kSmError, {}, 0x6988},
      {"plain 6882: secure messaging not supported", hex("6882"), 0, Answer::kSmError, {}, 0x6988},
      {"plain 6A88: no such reference", hex("6A88"), 0, Answer::kRefused, {}, 0x6988},
      {"plain 6A82: not found", hex("6A82"), 0, Answer::kRefused, {}, 0x6988},
      {"plain 63C0: blocked", hex("63C0"), 0, Answer::kRefused, {}, 0x6988},
      {"plain 6983: blocked", hex("6983"), 0, Answer::kRefused, {}, 0x6988},
      {"plain 6A82 with data that do not unwrap", hex("01026A82"), 0, Answer::kRefused, {}, 0x6988},
      {"transport failure with a response", hex("0102039000"), static_cast<DWORD>(SCARD_W_UNRESPONSIVE_CARD),
       Answer::kCut, hex("010203"), 0x9000},
  };
  for (const Row& row : rows) {
    AesBench bench;
    bench.reply(row.reply, row.result);
    std::unique_ptr<ResponseApdu> response;
    EXPECT_EQ(bench.layer.transmit(command("00CA0101", {}, 256), response, false), row.result) << row.name;
    ASSERT_TRUE(response) << row.name;
    EXPECT_EQ(dataOf(*response), row.data) << row.name;
    EXPECT_EQ(response->getSw(), row.sw) << row.name;
    EXPECT_FALSE(bench.layer.isSecureMessagingActive()) << row.name;
    EXPECT_EQ(bench.layer.lastAnswer(), row.answer) << row.name;
    // The status is put together again from the last two reply bytes, so 63 C0 becomes 0x63C0. It
    // is the value the card sent, which differs from the 6988 that most of these rows hand up.
    const std::uint16_t plainSw = static_cast<std::uint16_t>(row.reply[row.reply.size() - 2] << 8 | row.reply.back());
    // After a cut exchange no plain status is kept, because an answer that came with a transport
    // error is not a statement of the card.
    EXPECT_EQ(bench.layer.lastPlainStatus(), row.answer == Answer::kCut ? 0 : plainSw) << row.name;
  }
}

TEST(SmIsoEncapsulationLayer, CryptogramOfWholeDesBlocksUnderAesIsAFault) {
  AesBench bench;
  bench.card.protectedCommand(hex("00CA0101"), {}, 256);
  // A multiple of 8 that is not one of the AES block: the MAC holds, the cryptogram is no
  // cryptogram of this cipher (the ICAO example above deciphers whole DES blocks).
  bench.reply(bench.card.respond([](const AesCard&) { return concat({hex("871901"), Bytes(24, 0x33)}); }, 0x9000));
  std::unique_ptr<ResponseApdu> response;
  // A cipher given half a block could well throw. The length 19 is 25 bytes, the indicator and 24
  // of cryptogram, and 24 is one and a half AES blocks, so the layer has to answer 6988 itself and
  // let no exception out.
  EXPECT_NO_THROW(EXPECT_EQ(bench.layer.transmit(command("00CA0101", {}, 256), response, false), 0u));
  ASSERT_NE(response, nullptr);
  EXPECT_EQ(response->getSw(), 0x6988);
  EXPECT_FALSE(response->hasData());
}

TEST(SmEncapsulationLayer, CounterIncrement) {
  struct Row {
    std::string before;
    std::string after;
  };
  // The counter is big-endian and keeps its length: the carry runs from the last byte to the
  // front, as 01 FF FF becomes 02 00 00. A counter of all FF wraps to zero without growing, and an
  // empty one is left empty.
  const Row rows[] = {
      {"FFFFFFFFFFFFFFFF", "0000000000000000"},
      {"FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF", "00000000000000000000000000000000"},
      {"00000000000000FF", "0000000000000100"},
      {"887022120C06C226", "887022120C06C227"},
      {"01FFFF", "020000"},
      {"", ""},
  };
  for (const Row& row : rows) {
    SmBytes counter(hex(row.before));
    incrementCounter(counter);
    EXPECT_EQ(hexOf(counter), row.after) << row.before;
  }
}

TEST(SmEncapsulationLayer, SessionKeysAndReset) {
  AesBench bench;
  bench.card.protectedCommand(hex("00CA0101"), {}, 256);
  bench.reply(bench.card.respond(nullptr, 0x9000));
  std::unique_ptr<ResponseApdu> response;
  ASSERT_EQ(bench.layer.transmit(command("00CA0101", {}, 256), response, false), 0u);
  ASSERT_EQ(response->getSw(), 0x9000);
  // One exchange takes the counter from 0 to 2, one step for the command and one for the answer.
  // It is a 16-byte value, so 30 zeros and 02 make the 32 digits.
  EXPECT_EQ(hexOf(bench.layer.getSendSequenceCounter()), std::string(30, '0') + "02");

  {
    SCOPED_TRACE("new keys on an active layer: still active, zero counter of the new IV length");
    SmIsoEncapsulationLayer layer(&bench.next);
    layer.activate();
    layer.setSessionKeys(makeCipher(crypto::CIPHER_KEY_TDES112, counting(16)), makeMac(crypto::MAC_ISO9797_ALG3, counting(16)));
    // The counter is as long as a cipher block: 8 bytes or 16 digits for triple DES, and 16 bytes
    // or 32 digits for AES below. Replacing the keys therefore has to resize it as well as clear
    // it.
    EXPECT_EQ(hexOf(layer.getSendSequenceCounter()), std::string(16, '0'));
    layer.setSessionKeys(makeCipher(crypto::CIPHER_KEY_AES128, kAes128Enc), makeMac(crypto::MAC_AES128_CMAC, kAes128Mac));
    EXPECT_TRUE(layer.isSecureMessagingActive());
    EXPECT_EQ(hexOf(layer.getSendSequenceCounter()), std::string(32, '0'));
  }

  // A shared session that is reset is taken out of the store: no keys, no flag, no counter.
  MemorySessionStore inStore;
  // The record carries the counter the layer has reached, so that sharing an already running
  // session continues it and does not end it before the reset is called.
  inStore.record = MemorySessionStore::named(bench.layer.getSendSequenceCounter());
  inStore.share(bench.layer);
  bench.layer.resetSession();
  EXPECT_FALSE(bench.layer.isSecureMessagingActive());
  // Sharing writes nothing here; the single write is the one made by the reset, and it leaves an
  // empty record.
  ASSERT_EQ(inStore.written.size(), 1u);
  EXPECT_TRUE(SmSharedSession::sameRecord(inStore.record, SmSessionRecord()));

  {
    SCOPED_TRACE("the keys survive the reset: a new session on them starts at counter 1");
    bench.layer.activate();
    // A new card model starts at counter zero with the same keys. The command it expects can match
    // the layer's only if the reset cleared the counter and kept the keys.
    AesCard fresh(kAes128Enc, kAes128Mac);
    const Bytes expected = fresh.protectedCommand(hex("00CA0101"), {}, 256);
    bench.reply(fresh.respond(nullptr, 0x9000));
    ASSERT_EQ(bench.layer.transmit(command("00CA0101", {}, 256), response, false), 0u);
    // This next layer has served the earlier exchange too, so the latest command is the last entry
    // and not the first.
    EXPECT_EQ(hexOf(bench.next.sent.back()), hexOf(expected));
    EXPECT_EQ(response->getSw(), 0x9000);
  }
}

// A stored record the shared session cannot continue from (a counter of another length, one
// behind the layer's, other keys) is never continued: nothing is sent, the session ends, and
// only a record of its own keys is taken out of the store.
TEST(SmIsoEncapsulationLayer, StoredRecordThatDoesNotContinueTheSessionEndsIt) {
  struct Row {
    const char* name;
    std::string counter;
    bool otherKeys;
    bool takenOut;
  };
  // The layer first joins the store at counter 4. The rows are chosen around it: 2 lies behind,
  // while 8 lies ahead and would do by its counter, so in the last row the other key alone causes
  // the refusal.
  const std::string start = std::string(30, '0') + "04";
  for (const Row& row : {Row{"a counter of another length", "0102030405", false, true},
                         Row{"a counter behind the layer's", std::string(30, '0') + "02", false, true},
                         Row{"another session's keys", std::string(30, '0') + "08", true, false}}) {
    SCOPED_TRACE(row.name);
    AesBench bench;
    MemorySessionStore inStore;
    inStore.record = MemorySessionStore::named(SmBytes(hex(start)));
    inStore.share(bench.layer);
    // The record is changed after share, as another user of the store would do it. Changed
    // earlier, it would be taken as the starting state and there would be nothing to contradict
    // it.
    inStore.record.counter = SmBytes(hex(row.counter));
    if (row.otherKeys) inStore.record.cipherKey = SmBytes(Bytes(16, 0x44));
    bench.reply(bench.card.respond(nullptr, 0x9000));
    std::unique_ptr<ResponseApdu> response;
    ASSERT_EQ(bench.layer.transmit(command("00CA0101", {}, 256), response, false), 0u);
    // The stored record has to be examined before the command is protected. A command sent first
    // would already have used a counter value that may belong to someone else.
    EXPECT_TRUE(bench.next.sent.empty());
    ASSERT_TRUE(response);
    EXPECT_EQ(response->getSw(), 0x6988);
    EXPECT_FALSE(bench.layer.isSecureMessagingActive());
    // Equality with an empty record means that the entry was removed. A record with other keys has
    // to stay, since it belongs to a session this layer does not own.
    EXPECT_EQ(SmSharedSession::sameRecord(inStore.record, SmSessionRecord()), row.takenOut);
  }
}

// The store holds one session after another, each taken over in turn: a stack never takes back
// a session of keys it ran, however many it ran since, and still takes over those it never ran.
TEST(SmSharedSession, KeysRunBeforeAreNeverTakenBack) {
  MemorySessionStore inStore;
  SmSharedSession session(SmRecordForm{});
  session.setStore(inStore.store());
  const auto sessionOf = [](unsigned n) {
    SmSessionRecord record = MemorySessionStore::named(SmBytes(Bytes(16, 0x00)));
    // The number is written into the first four key bytes, lowest byte first, so each n gives its
    // own key: 2000 is 0x7D0 and becomes D0 07 00 00. The key has to be at least four bytes long.
    for (unsigned i = 0; i < 4; ++i) record.cipherKey[i] = static_cast<unsigned char>(n >> (8 * i));
    return record;
  };
  // The callback accepts whatever it is offered, so a refusal further down comes from the
  // session's memory of used keys and not from a failed installation.
  const auto install = [](const SmSessionRecord&) { return true; };
  constexpr unsigned kSessions = 2000;
  for (unsigned n = 0; n < kSessions; ++n) {
    inStore.record = sessionOf(n);
    ASSERT_EQ(session.takeOver(install), SmSharedSession::TakeOver::kTaken) << n;
  }
  // The session taken last is ended too, so that kSessions - 1 is refused as a past session and
  // not handled as the current one.
  session.end(false);
  // The picks cover the oldest entries, the middle and the newest, so a memory that forgets old
  // keys or is slow to note the latest would show.
  for (const unsigned n : {0u, 1u, 4u, 5u, kSessions / 2, kSessions - 1}) {
    SCOPED_TRACE(n);
    inStore.record = sessionOf(n);
    // Keys are recognised whatever the counter says. A higher counter must not make an old session
    // look like a new one.
    inStore.record.counter[15] = 0x40;  // whatever its state
    EXPECT_EQ(session.takeOver(install), SmSharedSession::TakeOver::kRefused);
    EXPECT_TRUE(SmSharedSession::sameRecord(inStore.record, SmSessionRecord())) << "taken out of the store";
  }
  // The opposite check: after 2000 remembered keys, 100 unknown ones still have to be accepted,
  // which a memory that refuses too freely would fail.
  for (unsigned n = kSessions; n < kSessions + 100; ++n) {
    inStore.record = sessionOf(n);
    EXPECT_EQ(session.takeOver(install), SmSharedSession::TakeOver::kTaken) << n;
  }
}

// A stack that ran 50,000 key sets of its own (some published and then left behind as it went
// on in private) takes over each fresh session another process's stack publishes and leaves it in
// the store, and never takes back a key set it ran, however long ago.
TEST(SmSharedSession, LongRunLeavesOtherSessionsInTheStore) {
  MemorySessionStore inStore;
  SmSharedSession first(SmRecordForm{});
  SmSharedSession other(SmRecordForm{});
  // Both sessions work on the same store, which is how two processes meet: what other publishes is
  // what first finds.
  first.setStore(inStore.store());
  other.setStore(inStore.store());
  const auto sessionOf = [](unsigned n, unsigned char process) {
    SmSessionRecord record = MemorySessionStore::named(SmBytes(Bytes(16, 0x00)));
    for (unsigned i = 0; i < 4; ++i) record.cipherKey[i] = static_cast<unsigned char>(n >> (8 * i));
    // The fifth byte separates the two processes. Without it, session 5 of one would have the same
    // key as session 5 of the other and would be refused as already run.
    record.cipherKey[4] = process;
    return record;
  };
  unsigned installs = 0;
  // The comma expression counts the call and then returns true. The count shows whether keys were
  // ever offered for installation, even when takeOver reports something else.
  const auto install = [&installs](const SmSessionRecord&) { return ++installs, true; };

  constexpr unsigned kOwn = 50000;
  constexpr unsigned kLeftBehind = 1000;  // one session in so many stays in the store, stale
  unsigned takenBack = 0;
  for (unsigned n = 0; n < kOwn; ++n) {
    first.begin(sessionOf(n, 1));
    // At n = 0, 1000, 2000 and so on the session is published and then continued privately. Its
    // record stays in the store and grows stale while the stack runs other keys.
    if (n % kLeftBehind == 0) {
      ASSERT_TRUE(first.publish(SmBytes(Bytes(16, 0x00)), SmBytes()));
      first.keepPrivate();
    }
    // At n = 999 the record left at n = 0 is 999 key sets old. It has to be recognised and
    // removed, so the store is empty before the next one is published at n = 1000.
    if (n % kLeftBehind == kLeftBehind - 1) {
      // The store holds a session this stack left behind, or nothing: never one to take back.
      if (first.takeOver(install) == SmSharedSession::TakeOver::kTaken) ++takenBack;
      EXPECT_TRUE(SmSharedSession::sameRecord(inStore.record, SmSessionRecord())) << n;
    }
    // The store keeps a list of the records written to it, and nothing here reads that list, so it
    // is emptied to keep the long run small.
    inStore.written.clear();
  }
  EXPECT_EQ(takenBack, 0u);
  EXPECT_EQ(installs, 0u);

  constexpr unsigned kOthers = 2000;
  unsigned takenOut = 0;
  for (unsigned n = 0; n < kOthers; ++n) {
    other.begin(sessionOf(n, 2));
    ASSERT_TRUE(other.publish(SmBytes(Bytes(16, 0x00)), SmBytes()));
    // A copy is taken before takeOver, because takeOver may change the store and the comparison
    // needs the record as it was published.
    const SmSessionRecord published = inStore.record;
    // Two things count as a failure: a fresh session that is not taken, and one that is taken but
    // whose record is removed or changed, which would deprive the other process of it.
    if (first.takeOver(install) != SmSharedSession::TakeOver::kTaken ||
        !SmSharedSession::sameRecord(inStore.record, published))
      ++takenOut;
    inStore.written.clear();
  }
  EXPECT_EQ(takenOut, 0u) << "of " << kOthers << " fresh sessions of another process";
  first.end(false);

  // The first entry is a session this stack began itself; the other three were begun by the other
  // process and taken over. Both ways of running a key set must be remembered.
  for (const SmSessionRecord& ran : {sessionOf(kOwn - 1, 1), sessionOf(0, 2), sessionOf(kOthers / 2, 2),
                                     sessionOf(kOthers - 1, 2)}) {
    inStore.record = ran;
    inStore.record.counter[15] = 0x40;
    EXPECT_EQ(first.takeOver(install), SmSharedSession::TakeOver::kRefused);
    EXPECT_TRUE(SmSharedSession::sameRecord(inStore.record, SmSessionRecord())) << "taken out of the store";
  }
}

TEST(SmEncapsulationLayer, ActiveWithoutKeysSendsNothing) {
  AnsweringNext next;
  SmIsoEncapsulationLayer layer(&next);
  layer.activate();
  std::unique_ptr<ResponseApdu> response;
  // Active without keys is a misuse by the caller, so it is reported as a logic_error and not as a
  // status word. The empty list below shows that the command is not sent in plain form instead.
  EXPECT_THROW(layer.transmit(command("00CA0101", {}, 256), response, false), std::logic_error);
  EXPECT_TRUE(next.sent.empty());
}

TEST(SmIsoEncapsulationLayer, MaskingFlagsCarriedToTheProtectedCommand) {
  for (const bool hide : {false, true}) {
    AesBench bench;
    // A plain 9000 is refused and ends the session, but that does not matter here: the protected
    // command has been recorded by then, and its flags are all that is examined.
    bench.reply(hex("9000"));
    CommandApduBuffer plain = command("00200080", hex("31323334FFFFFFFF"), 0);
    plain.setHideData(hide);
    plain.setHideResponse(hide);
    std::unique_ptr<ResponseApdu> response;
    bench.layer.transmit(plain, response, false);
    ASSERT_EQ(bench.next.sent.size(), 1u);
    // The protected command is a new object, so the flags have to be copied to it. If they were
    // lost, a log further down could show a PIN command unmasked.
    EXPECT_EQ(bench.next.hideData.back(), hide);
    EXPECT_EQ(bench.next.hideResponse.back(), hide);
  }
}

// Switching secure messaging off and on leaves the channel and its counter as they were; the
// switches nest, so the channel comes back with the outermost enable only.
TEST(SmStackLayer, SuspendAndResume) {
  struct Row {
    const char* name;
    std::string switches;  // d: disable, e: enable, then one command
    bool protectedSend;
  };
  // The nesting behaves like a depth that does not go below zero. For dde it runs 1, 2, 1 and
  // stays off; for ddee it returns to 0. In eed the two enables leave it at 0, so the disable
  // still takes effect.
  const Row rows[] = {
      {"none", "", true},
      {"suspended", "d", false},
      {"suspended and resumed", "de", true},
      {"nested: inner resume keeps it off", "dde", false},
      {"nested: outer resume turns it on", "ddee", true},
      {"an enable without a disable changes nothing", "e", true},
      {"a spare enable does not pre-pay a later disable", "eed", false},
  };
  for (const Row& row : rows) {
    AesBench bench;
    scframework::iso7816::testing::LayeredSmStack stack(&bench.next, &bench.layer);
    // One protected exchange comes first, so the counter stands at 2 and not at its starting
    // value. A switch that restarted the channel would then be noticed.
    bench.card.protectedCommand(hex("00CA0101"), {}, 256);
    bench.reply(bench.card.respond(nullptr, 0x9000));
    std::unique_ptr<ResponseApdu> response;
    ASSERT_EQ(stack.transmit(command("00CA0101", {}, 256), response, false), 0u) << row.name;
    for (const char c : row.switches) c == 'd' ? stack.disableSecureMessaging() : stack.enableSecureMessaging();

    // While suspended, the command goes out as it is and the card model is not called, so its
    // counter stands still like the layer's. Ne 256 is the single Le byte 00 at the end.
    const Bytes expected = row.protectedSend ? bench.card.protectedCommand(hex("00CA0102"), {}, 256) : hex("00CA010200");
    bench.reply(row.protectedSend ? bench.card.respondWithData(hex("0A"), 0x9000) : hex("0A9000"));
    ASSERT_EQ(stack.transmit(command("00CA0102", {}, 256), response, false), 0u) << row.name;
    EXPECT_EQ(hexOf(bench.next.sent.back()), hexOf(expected)) << row.name;
    EXPECT_EQ(hexOf(dataOf(*response)), "0A") << row.name;
    // Enabled and active are separate states: enabled tells whether the next command is protected,
    // active whether the channel exists. Suspending changes the first and must leave the second.
    EXPECT_EQ(stack.isSecureMessagingEnabled(), row.protectedSend) << row.name;
    EXPECT_TRUE(stack.isSecureMessagingActive()) << row.name << ": the channel stays open";
    EXPECT_EQ(hexOf(bench.layer.getSendSequenceCounter()), hexOf(bench.card.ssc)) << row.name;
  }
}

}  // namespace
