#include "scframework/opacity/smpivencapsulationlayer.h"

#include <gtest/gtest.h>

#include <memory>
#include <utility>
#include <vector>

#include "scframework/iso7816/tests/smtest.h"

namespace {

namespace crypto = scframework::crypto;
namespace smtest = scframework::iso7816::smtest;
using scframework::iso7816::CommandApdu;
using scframework::iso7816::CommandApduBuffer;
using scframework::iso7816::ResponseApdu;
using scframework::iso7816::ResponseApduBuffer;
using scframework::iso7816::SmBytes;
using scframework::opacity::SmPivEncapsulationLayer;
using smtest::aesCmac;
using smtest::aesRun;
using smtest::AesCard;
using smtest::Bytes;
using smtest::concat;
using smtest::hex;
using smtest::hexOf;

// The card side of SP 800-73-4 Part 2 secure messaging, straight on EVP and CMAC: the C-MAC
// chain (the whole C-MAC of the last command) and the R-MAC chain (16 zero bytes for the first
// answer, then the whole R-MAC of the answer before) kept apart.
class PivSmCard {
 public:
  // The three keys may be of 16 or 32 bytes; counter and chains are 16 bytes in both cases, since
  // they follow the AES block and not the key.
  PivSmCard(Bytes enc, Bytes mac, Bytes rmac) : kEnc(std::move(enc)), kMac(std::move(mac)), kRmac(std::move(rmac)) {}

  // 87 01 ‖ cryptogram when there are data, 97 01 00 only with an Le, 8E; always Le 00.
  Bytes protectedCommand(const Bytes& plainHeader, const Bytes& data, std::uint64_t ne) {
    // Adds one to the big-endian counter from its last byte, carrying on only while a byte wraps
    // to zero: 00 FF becomes 01 00. It counts before use, so the first command runs under 1.
    for (std::size_t i = ssc.size(); i-- > 0;)
      if (++ssc[i] != 0) break;
    // The secure-messaging bits are set before the MAC is computed, so the MAC covers the class
    // byte as it is sent.
    const Bytes header = {static_cast<std::uint8_t>(plainHeader[0] | 0x0C), plainHeader[1], plainHeader[2],
                          plainHeader[3]};
    Bytes body;
    if (!data.empty()) {
      // The IV is the counter encrypted as a single block with the encryption key. Each command
      // therefore gets its own IV, without one being sent.
      const Bytes iv = aesRun(kEnc, true, true, {}, ssc);
      body = AesCard::tlv(0x87, concat({{0x01}, aesRun(kEnc, false, true, iv, AesCard::pad(data))}));
    }
    // Only zero or not zero matters here: an Ne of 16, 256 or 65536 gives the same 97 01 00.
    if (ne != 0) body = concat({body, {0x97, 0x01, 0x00}});
    // The MAC runs over the previous whole C-MAC, the padded header and the data objects. All 16
    // bytes are kept for the next command although only 8 are sent, so a chain continued from the
    // sent half would break at the next command.
    mcv = aesCmac(kMac, concat({mcv, AesCard::pad(header), body}));
    // Lc adds 10 for 8E 08 and the eight MAC bytes. For the five bytes of kGetData: padded to 16,
    // with 01 in front 17, as object 87 11 it is 19 bytes, with 97 01 00 22, so Lc is 32. Being
    // one byte, it holds for bodies of up to 245 bytes.
    Bytes out = concat({header, {static_cast<std::uint8_t>(body.size() + 10)}, body, {0x8E, 0x08},
                        Bytes(mcv.begin(), mcv.begin() + 8), {0x00}});
    return out;
  }

  // The answer uses the counter of its command, not a new one. Setting the first byte to 80 keeps
  // its IV apart from the IV of the command, which has the same counter.
  Bytes responseIv() const {
    Bytes input = ssc;
    input[0] = 0x80;
    return aesRun(kEnc, true, true, {}, input);
  }

  // Protected data (no status word appended); the R-MAC becomes the next R-MAC chaining value.
  Bytes respond(const Bytes& plain, std::uint16_t sw) {
    // An answer without data has no 87 object at all, only status and MAC. The call has to follow
    // protectedCommand(), whose counter goes into the IV.
    const Bytes object =
        plain.empty() ? Bytes()
                      : AesCard::tlv(0x87, concat({{0x01}, aesRun(kEnc, false, true, responseIv(), AesCard::pad(plain))}));
    const Bytes status = {0x99, 0x02, static_cast<std::uint8_t>(sw >> 8), static_cast<std::uint8_t>(sw)};
    // The status is under the MAC, so the one in 99 can be relied on where the outer status word
    // cannot. The chain moves on with each call, even if the test then drops or spoils the answer.
    rmcv = aesCmac(kRmac, concat({rmcv, object, status}));
    return concat({object, status, {0x8E, 0x08}, Bytes(rmcv.begin(), rmcv.begin() + 8)});
  }

  // Open to the tests, which read the keys to equip a layer and the chains to compare them with
  // those of the layer.
  Bytes kEnc, kMac, kRmac;
  Bytes ssc = Bytes(16, 0);
  Bytes mcv = Bytes(16, 0);
  Bytes rmcv = Bytes(16, 0);
};

std::unique_ptr<ResponseApdu> reply(const Bytes& data, std::uint16_t sw) {
  return std::make_unique<ResponseApduBuffer>(Bytes(data), sw, false);
}

// The order of the members matters: the layer takes a pointer to next, and open() reads the keys
// of card, so both must be constructed before the layer is set up.
struct Channel {
  explicit Channel(std::size_t keyBytes = 16)
      : card(Bytes(keyBytes, 0x11), Bytes(keyBytes, 0x22), Bytes(keyBytes, 0x33)), layer(&next) {
    open(layer);
  }
  // Another layer over the same card and keys, as another process would hold them.
  void open(SmPivEncapsulationLayer& l) {
    // The key length alone picks the algorithms: 16 bytes means AES-128, any other length AES-256
    // for both cipher and MACs.
    const std::size_t keyBytes = card.kEnc.size();
    const std::int32_t cipher = keyBytes == 16 ? crypto::CIPHER_KEY_AES128 : crypto::CIPHER_KEY_AES256;
    const std::int32_t mac = keyBytes == 16 ? crypto::MAC_AES128_CMAC : crypto::MAC_AES256_CMAC;
    l.openChannel();
    l.setSessionKeys(smtest::makeCipher(cipher, card.kEnc), smtest::makeMac(mac, card.kMac));
    l.setResponseMac(smtest::makeMac(mac, card.kRmac));
  }
  PivSmCard card;
  smtest::AnsweringNext next;
  SmPivEncapsulationLayer layer;
};

// P1 and P2 are fixed to 3F FF, so the header given to the card model must carry them too. Empty
// data leaves the data field unset, and an ne of 0 means no Le.
CommandApduBuffer command(std::uint8_t ins, const Bytes& data, std::uint64_t ne) {
  CommandApduBuffer c;
  c.setIns(ins);
  c.setP1(0x3F);
  c.setP2(0xFF);
  if (!data.empty()) c.setData(SmBytes(data));
  c.setNe(ne);
  return c;
}

// The session record stored for the reader, replaced whole as the shared cache does it.
struct StoredParameters {
  using Record = scframework::iso7816::SmSessionRecord;
  using Replace = scframework::iso7816::SmReplace;
  // Builds a record from the present fields. The keys are those of a Channel with 16-byte keys and
  // appear only while keyed is set, so a record of an ended session carries none.
  Record current() const {
    Record record;
    if (keyed) {
      record.cipherKind = 2;
      record.cipherKey = SmBytes(Bytes(16, 0x11));
      record.macKind = 15;
      record.macKey = SmBytes(Bytes(16, 0x22));
      record.responseMacKey = SmBytes(Bytes(16, 0x33));
    }
    record.open = open;
    record.counter = SmBytes(counter);
    record.chaining = SmBytes(chaining);
    return record;
  }
  // Both callbacks hold a pointer to this object, so it must stay in place as long as a layer may
  // call them.
  scframework::iso7816::SmSessionStore store() {
    return {[this](Record& record) {
              record = current();
              return true;
            },
            [this](const Record* expected, const Record& next) {
              // Compare and replace: with an expected record, the change is made only if the store
              // still holds exactly that one; otherwise nothing is touched. Without one, the
              // record is replaced in any case. Only replacements that took place count in stores.
              if (expected != nullptr && !scframework::iso7816::SmSharedSession::sameRecord(*expected, current()))
                return Replace::kDiffers;
              keyed = !next.cipherKey.empty();
              open = next.open;
              counter = next.counter.toVector();
              chaining = next.chaining.toVector();
              ++stores;
              return Replace::kReplaced;
            }};
  }
  // The layer runs the stored session from its start on.
  void share(SmPivEncapsulationLayer& layer) {
    layer.setSessionStore(store());
    // The layer adopts a keyed session at counter zero with zero chains, whatever the store holds.
    // The keyed flag is raised only while that record is built, so a test can put a stale or
    // malformed state into the store and have the layer meet it at its next command.
    const bool wasKeyed = keyed;
    keyed = true;
    Record start = current();
    keyed = wasKeyed;
    start.open = true;
    start.counter = SmBytes(Bytes(16, 0));
    start.chaining = SmBytes(Bytes(32, 0));
    layer.sharedSession().adopt(std::move(start));
  }
  // A session just opened: counter and both chains at their start.
  bool keyed = true;
  bool open = true;
  // The chaining value is two chains in one: 16 bytes of C-MAC, then 16 bytes of R-MAC.
  Bytes counter = Bytes(16, 0), chaining = Bytes(32, 0);
  int stores = 0;
};

using Answer = SmPivEncapsulationLayer::Answer;
const Bytes kGetData = hex("5C 03 5F C1 05");
const Bytes kPlainAnswer = hex("53 0A 00 11 22 33 44 55 66 77 88 99");

// The protected answers over the standard's two chains: each row runs `before` good exchanges,
// then the card answers the row's exchange as the row says.
TEST(SmPivEncapsulationLayer, ProtectedAnswers) {
  struct Row {
    const char* name;
    int before;
    bool otherLayer;  // the row's exchange goes through a second layer continuing the stored session
    // The card's answer (data, status word) to the row's exchange; last is the previous answer.
    std::function<std::pair<Bytes, std::uint16_t>(PivSmCard&, const std::pair<Bytes, std::uint16_t>& last)> card;
    std::uint16_t sw;  // what the caller gets
    bool plainData;    // with the plain answer's data
    Answer answer;
    bool activeAfter;
  };
  // Builds a correct answer from the current state of the card and ignores the previous one.
  const auto good = [](PivSmCard& c, const std::pair<Bytes, std::uint16_t>&) {
    return std::make_pair(c.respond(kPlainAnswer, 0x9000), std::uint16_t{0x9000});
  };
  // The status word is captured by value, as the returned function outlives this call. It leaves
  // the R-MAC chain of the card alone.
  const auto bare = [](std::uint16_t sw) {
    return [sw](PivSmCard&, const std::pair<Bytes, std::uint16_t>&) { return std::make_pair(Bytes(), sw); };
  };
  // In the protected error rows the outer status word is 9000 while the real one is inside the 99
  // object: the caller must get 63C2 or 6A82, and the session goes on, because the answer itself
  // verified.
  const std::vector<Row> rows = {
      {"first response", 0, false, good, 0x9000, true, Answer::kVerified, true},
      {"third response", 2, false, good, 0x9000, true, Answer::kVerified, true},
      {"protected error status", 1, false,
       [](PivSmCard& c, const auto&) { return std::make_pair(c.respond({}, 0x63C2), std::uint16_t{0x9000}); }, 0x63C2,
       false, Answer::kVerified, true},
      {"stored session continued by another layer", 2, true, good, 0x9000, true, Answer::kVerified, true},
      {"protected 6A82", 1, false,
       [](PivSmCard& c, const auto&) { return std::make_pair(c.respond({}, 0x6A82), std::uint16_t{0x9000}); }, 0x6A82,
       false, Answer::kVerified, true},
      // A plain status is never the command's: 6988 without data, the session ended. The card's
      // plain secure-messaging errors say it did not run the command.
      {"bare 9000", 1, false, bare(0x9000), 0x6988, false, Answer::kRefused, false},
      {"plain 6882", 1, false, bare(0x6882), 0x6988, false, Answer::kSmError, false},
      {"plain 6982", 1, false, bare(0x6982), 0x6988, false, Answer::kSmError, false},
      {"plain 6987", 1, false, bare(0x6987), 0x6988, false, Answer::kSmError, false},
      {"plain 6988", 1, false, bare(0x6988), 0x6988, false, Answer::kSmError, false},
      // Any other plain status: refused, the card may have run the command.
      {"bare 63C0", 1, false, bare(0x63C0), 0x6988, false, Answer::kRefused, false},
      {"bare 63C2", 1, false, bare(0x63C2), 0x6988, false, Answer::kRefused, false},
      {"bare 6983", 1, false, bare(0x6983), 0x6988, false, Answer::kRefused, false},
      {"plain 6A82", 1, false, bare(0x6A82), 0x6988, false, Answer::kRefused, false},
      {"plain 6A88", 1, false, bare(0x6A88), 0x6988, false, Answer::kRefused, false},
      {"plain 6D00", 1, false, bare(0x6D00), 0x6988, false, Answer::kRefused, false},
      {"plain 6A82 with data", 1, false,
       [](PivSmCard&, const auto&) { return std::make_pair(kPlainAnswer, std::uint16_t{0x6A82}); }, 0x6988, false,
       Answer::kRefused, false},
      {"replayed answer", 1, false, [](PivSmCard&, const auto& last) { return last; }, 0x6988, false, Answer::kRefused,
       false},
      {"wrong R-MAC", 1, false,
       [](PivSmCard& c, const auto&) {
         // The last byte belongs to the R-MAC in 8E, so flipping one bit spoils the MAC and leaves
         // the form of the answer intact.
         Bytes data = c.respond(kPlainAnswer, 0x9000);
         data.back() ^= 1;
         return std::make_pair(data, std::uint16_t{0x9000});
       },
       0x6988, false, Answer::kRefused, false},
      {"R-MAC chained over the C-MAC", 1, false,
       [](PivSmCard& c, const auto&) {
         // Well formed and made with the right key, but chained over the last C-MAC. It must fail
         // only because the two chains are kept apart.
         const Bytes status = hex("99 02 90 00");
         const Bytes mac = aesCmac(c.kRmac, concat({c.mcv, status}));
         return std::make_pair(concat({status, {0x8E, 0x08}, Bytes(mac.begin(), mac.begin() + 8)}),
                               std::uint16_t{0x9000});
       },
       0x6988, false, Answer::kRefused, false},
  };
  for (const std::size_t keyBytes : {std::size_t{16}, std::size_t{32}})
  for (const Row& row : rows) {
    // The name and key length go into each failure message, as all rows share the same checks.
    SCOPED_TRACE(::testing::Message() << row.name << ", AES-" << keyBytes * 8);
    Channel channel(keyBytes);
    StoredParameters stored;
    stored.share(channel.layer);
    std::pair<Bytes, std::uint16_t> last;
    // The transport callback refers to this variable, so assigning another function to it later
    // changes how the card answers without installing a new callback.
    std::function<std::pair<Bytes, std::uint16_t>(PivSmCard&, const std::pair<Bytes, std::uint16_t>&)> answer = good;
    channel.next.answer = [&](const CommandApdu&, std::unique_ptr<ResponseApdu>& response, bool) {
      // The previous answer is passed in before last is overwritten; this is what the replay row
      // sends again.
      last = answer(channel.card, last);
      response = reply(last.first, last.second);
      return DWORD{0};
    };
    for (int i = 0; i < row.before; ++i) {
      // Comes before transmit: it moves the counter and C-MAC chain of the card on, and the answer
      // built during transmit needs them.
      const Bytes expected = channel.card.protectedCommand(hex("00 CB 3F FF"), kGetData, 256);
      std::unique_ptr<ResponseApdu> response;
      ASSERT_EQ(channel.layer.transmit(command(0xCB, kGetData, 256), response, false), 0u);
      ASSERT_EQ(hexOf(channel.next.sent.back()), hexOf(expected));
      ASSERT_EQ(response->getSw(), 0x9000);
    }

    SmPivEncapsulationLayer second(&channel.next);
    SmPivEncapsulationLayer& layer = row.otherLayer ? second : channel.layer;
    if (row.otherLayer) {
      // The second layer starts with a counter of zero, while the store is at 2 after two
      // exchanges. The command can match the expected one, counter 3, only if the layer takes
      // counter and chains from the store first.
      channel.open(second);
      stored.share(second);
    }
    // From here on the card answers as the row says; the exchanges above were all good ones.
    answer = row.card;
    const Bytes expected = channel.card.protectedCommand(hex("00 CB 3F FF"), kGetData, 256);
    std::unique_ptr<ResponseApdu> response;
    ASSERT_EQ(layer.transmit(command(0xCB, kGetData, 256), response, false), 0u);
    EXPECT_EQ(hexOf(channel.next.sent.back()), hexOf(expected));
    ASSERT_TRUE(response);
    // The refused rows expect 6988 whatever the card sent, so even a bare 9000 does not reach the
    // caller as success.
    EXPECT_EQ(response->getSw(), row.sw);
    EXPECT_EQ(hexOf(response->getData()), row.plainData ? hexOf(kPlainAnswer) : "");
    EXPECT_EQ(layer.lastAnswer(), row.answer);
    EXPECT_EQ(layer.isSecureMessagingActive(), row.activeAfter);
    // A continuing session must agree with the card in both chains, in the layer as well as in the
    // store; otherwise the next command would fail although this one passed.
    if (row.activeAfter) {
      EXPECT_EQ(hexOf(layer.getMacChainingValue()), hexOf(channel.card.mcv));
      EXPECT_EQ(hexOf(layer.getResponseMacChainingValue()), hexOf(channel.card.rmcv));
      // Both chains are stored for the reader, the response chain after the C-MAC chain.
      EXPECT_EQ(hexOf(stored.chaining), hexOf(concat({channel.card.mcv, channel.card.rmcv})));
      EXPECT_EQ(hexOf(stored.counter), hexOf(channel.card.ssc));
    } else {
      // A session the answer ended is ended for the reader too, its keys gone.
      EXPECT_FALSE(stored.open);
      EXPECT_TRUE(stored.counter.empty());
      EXPECT_TRUE(stored.chaining.empty());
      EXPECT_EQ(hexOf(layer.getResponseMacChainingValue()), std::string(32, '0'));
    }
  }
}

// The store is outside input: a shared session continues only from a counter of 16 bytes and
// both chains (also when the cache cleared the open flag and kept them). Anything else ends it
// before anything is sent; a session that is not shared neither reads nor writes the store.
TEST(SmPivEncapsulationLayer, StoredStateOfAnotherFormEndsASharedSession) {
  // Asks only for the judgement on a record. The layer has nothing to transmit to, which is enough
  // as nothing is sent.
  const auto continuable = [](bool open, std::size_t counter, std::size_t chaining) {
    StoredParameters stored;
    stored.open = open;
    stored.counter = Bytes(counter, 0);
    stored.chaining = Bytes(chaining, 0);
    return SmPivEncapsulationLayer(nullptr).sharedSession().isContinuable(stored.current());
  };
  // The good form, so that the refusals below come from what each row changes.
  EXPECT_TRUE(continuable(true, 16, 32));
  struct Row {
    const char* name;
    bool open;
    std::size_t counter, chaining;
  };
  // Both lengths are exact: 31 bytes of chains are too few, and 48 are refused as well, though
  // they would contain two whole chains.
  for (const Row& row : {Row{"ended", false, 0, 0}, Row{"no counter", true, 0, 32}, Row{"no chains", true, 16, 0},
                         Row{"the C-MAC chain alone", true, 16, 16}, Row{"31 bytes of chains", true, 16, 31},
                         Row{"48 bytes of chains", true, 16, 48}, Row{"a counter of 8 bytes", true, 8, 32}}) {
    SCOPED_TRACE(row.name);
    EXPECT_FALSE(continuable(row.open, row.counter, row.chaining));
    for (const bool shared : {true, false}) {
      Channel channel;
      StoredParameters stored;
      stored.open = row.open;
      // Filled with AA and not zero: a layer that took its state from the store would send a
      // visibly different command.
      stored.counter = Bytes(row.counter, 0xAA);
      stored.chaining = Bytes(row.chaining, 0xAA);
      // Setting the store alone does not share the session; share() also adopts a record. The
      // second case must therefore run from the layer's own state.
      if (shared)
        stored.share(channel.layer);
      else
        channel.layer.setSessionStore(stored.store());
      std::vector<std::pair<Answer, bool>> ended;
      // Collects each call, so that the test can tell one end of the session from none or from a
      // repeated one.
      channel.layer.setSessionEndHandler([&](Answer why, bool wasShared) { ended.emplace_back(why, wasShared); });
      channel.next.answer = [&](const CommandApdu&, std::unique_ptr<ResponseApdu>& response, bool) {
        response = reply(channel.card.respond(kPlainAnswer, 0x9000), 0x9000);
        return DWORD{0};
      };
      // Compared only in the unshared case. In the shared one nothing may be sent, and the card
      // model is simply left a command ahead.
      const Bytes expected = channel.card.protectedCommand(hex("00 CB 3F FF"), kGetData, 256);
      std::unique_ptr<ResponseApdu> response;
      ASSERT_EQ(channel.layer.transmit(command(0xCB, kGetData, 256), response, false), 0u);
      ASSERT_TRUE(response);
      if (shared) {
        EXPECT_TRUE(channel.next.sent.empty());
        EXPECT_EQ(response->getSw(), 0x6988);
        EXPECT_EQ(channel.layer.lastAnswer(), Answer::kSessionGone);
        EXPECT_FALSE(channel.layer.isSecureMessagingActive());
        // The malformed record is left as it was found: ending the session on this side does not
        // write to the store.
        EXPECT_EQ(stored.stores, 0);
        ASSERT_EQ(ended.size(), 1u);
        EXPECT_EQ(ended[0].first, Answer::kSessionGone);
      } else {
        EXPECT_EQ(hexOf(channel.next.sent.back()), hexOf(expected));
        EXPECT_EQ(response->getSw(), 0x9000);
        EXPECT_EQ(stored.stores, 0);
        EXPECT_TRUE(ended.empty());
      }
    }
  }
}

// The protected command form: 97 01 00 only with an Le, a one-byte Le 00 at the end, whatever
// the plain Ne.
TEST(SmPivEncapsulationLayer, ProtectedCommandForm) {
  struct Row {
    std::uint8_t ins;
    Bytes data;
    std::uint64_t ne;
  };
  // The rows cover data without Le, data with three sizes of Ne, and neither. Eight data bytes
  // without Le give a 19-byte object and Lc 29; with neither, the body is empty and Lc is 10 for
  // the MAC alone.
  for (const Row& row : {Row{0x20, hex("31 32 33 34 35 36 37 38"), 0}, Row{0xCB, kGetData, 256},
                         Row{0xCB, kGetData, 65536}, Row{0xCB, kGetData, 16}, Row{0x87, {}, 0}}) {
    SCOPED_TRACE(::testing::Message() << std::hex << int(row.ins) << " Ne " << std::dec << row.ne);
    Channel channel;
    channel.next.answer = [&](const CommandApdu& c, std::unique_ptr<ResponseApdu>& response, bool) {
      // The protected command asks for 256 even where the plain one had no Le, because the
      // protected answer carries at least status and MAC.
      EXPECT_EQ(c.getNe(), 256u);
      response = reply(channel.card.respond({}, 0x9000), 0x9000);
      return DWORD{0};
    };
    const Bytes expected = channel.card.protectedCommand({0x00, row.ins, 0x3F, 0xFF}, row.data, row.ne);
    std::unique_ptr<ResponseApdu> response;
    ASSERT_EQ(channel.layer.transmit(command(row.ins, row.data, row.ne), response, false), 0u);
    EXPECT_EQ(hexOf(channel.next.sent.back()), hexOf(expected));
    EXPECT_EQ(response->getSw(), 0x9000);
  }
}

// Wraps into protected data of a chosen length, so that the chaining rule can be checked at its
// exact bounds.
class FixedLengthLayer : public SmPivEncapsulationLayer {
 public:
  using SmPivEncapsulationLayer::SmPivEncapsulationLayer;
  // Ignores the data of the command and encrypts nothing. Byte i is i modulo 256, so that the
  // pieces can be joined again and checked for gaps, repeats and order.
  std::unique_ptr<CommandApdu> wrapCommand(const CommandApdu& command) override {
    auto wrapped = std::make_unique<CommandApduBuffer>();
    wrapped->setCla(static_cast<std::uint8_t>(command.getCla() | 0x0C));
    wrapped->setIns(command.getIns());
    Bytes data(protectedBytes);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i);
    wrapped->setData(SmBytes(data));
    // Above 255 bytes the wrapped command has an extended Ne. The chaining has to turn this into a
    // short 256 in the last piece, which the table checks.
    wrapped->setNe(protectedBytes > 255 ? 65536 : 256);
    return wrapped;
  }
  // To be set before transmit(); it is read anew at each wrapping.
  std::size_t protectedBytes = 0;
};

// Has no response MAC, as the chaining tests get only plain answers. open() can be called again to
// start a new session after one has ended.
struct ChainingChannel {
  ChainingChannel() : layer(&next) { open(); }
  void open() {
    layer.activate();
    layer.setSessionKeys(smtest::makeCipher(crypto::CIPHER_KEY_AES128, Bytes(16, 1)),
                         smtest::makeMac(crypto::MAC_AES128_CMAC, Bytes(16, 2)));
  }
  smtest::AnsweringNext next;
  FixedLengthLayer layer;
};

// CLA, Lc and Le of each command sent: "1C/255/-" style.
struct Piece {
  // Bit 10 marks a piece with more to follow: 1C for those, 0C for the last or only one.
  std::uint8_t cla;
  std::size_t nc;
  std::uint64_t ne;
  bool inTransaction;
};

// Each piece but the last carries 255 bytes: 975 is three times 255 and 210. At 255 the command
// still goes in one piece, at 256 a second one carries a single byte, and 510 makes two full
// pieces without an empty third.
TEST(SmPivEncapsulationLayer, ChainingTable) {
  struct Row {
    std::uint8_t ins;
    DWORD protocol;
    std::size_t protectedBytes;
    std::vector<Piece> pieces;
  };
  // SP 800-73-4 Part 2 figure 4: Le 00 in the last piece only.
  const std::vector<Row> rows = {
      {0x87, 2, 975, {{0x1C, 255, 0, true}, {0x1C, 255, 0, true}, {0x1C, 255, 0, true}, {0x0C, 210, 256, false}}},
      {0x87, 2, 256, {{0x1C, 255, 0, true}, {0x0C, 1, 256, false}}},
      {0x87, 2, 255, {{0x0C, 255, 256, false}}},
      {0xDB, 1, 510, {{0x1C, 255, 0, true}, {0x0C, 255, 256, false}}},
      {0xDB, 1, 223, {{0x0C, 223, 256, false}}},
      {0x24, 2, 300, {{0x1C, 255, 0, true}, {0x0C, 45, 256, false}}},
      {0xCA, 1, 1200,
       {{0x1C, 255, 0, true}, {0x1C, 255, 0, true}, {0x1C, 255, 0, true}, {0x1C, 255, 0, true},
        {0x0C, 180, 256, false}}},
  };
  for (const Row& row : rows) {
    // PC/SC numbers the protocols 1 for T=0 and 2 for T=1, hence the subtraction.
    SCOPED_TRACE(::testing::Message() << std::hex << int(row.ins) << " T=" << row.protocol - 1 << " "
                                      << std::dec << row.protectedBytes);
    ChainingChannel channel;
    channel.next.setProtocol(row.protocol);
    channel.layer.protectedBytes = row.protectedBytes;
    std::vector<Piece> seen;
    Bytes joined;
    channel.next.answer = [&](const CommandApdu& c, std::unique_ptr<ResponseApdu>& response, bool inTransaction) {
      // Recorded inside the callback, because the transaction flag is seen only there.
      seen.push_back({c.getCla(), static_cast<std::size_t>(c.getNc()), c.getNe(), inTransaction});
      Bytes data(static_cast<std::size_t>(c.getNc()));
      c.writeData(data.data());
      joined = concat({joined, data});
      // The pieces before the last are answered 9000 in plain; the last here with a plain error.
      response = reply({}, (c.getCla() & 0x10) != 0 ? 0x9000 : 0x6A80);
      return DWORD{0};
    };
    std::unique_ptr<ResponseApdu> response;
    // The single data byte is a filler. The length that counts is protectedBytes, and the
    // instruction comes from the row.
    ASSERT_EQ(channel.layer.transmit(command(row.ins, Bytes(1, 0), 0), response, false), 0u);
    ASSERT_EQ(seen.size(), row.pieces.size());
    for (std::size_t i = 0; i < seen.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(seen[i].cla, row.pieces[i].cla);
      EXPECT_EQ(seen[i].nc, row.pieces[i].nc);
      EXPECT_EQ(seen[i].ne, row.pieces[i].ne);
      EXPECT_EQ(seen[i].inTransaction, row.pieces[i].inTransaction);
    }
    EXPECT_EQ(joined.size(), row.protectedBytes);
    // Stops at the first wrong byte, as one lost or repeated byte would make nearly all later ones
    // fail too.
    for (std::size_t i = 0; i < joined.size(); ++i) ASSERT_EQ(joined[i], static_cast<std::uint8_t>(i));
    // A plain status to the last piece is no answer to the command.
    ASSERT_TRUE(response);
    EXPECT_EQ(response->getSw(), 0x6988);
    EXPECT_EQ(channel.layer.lastAnswer(), Answer::kRefused);
  }
}

// Covers two ways for a chain to break, a status other than 9000 from the card and an error of the
// transport. Either must stop further pieces and end the session; they differ in the return value
// and in lastAnswer().
TEST(SmPivEncapsulationLayer, FailingPieceEndsTheChain) {
  ChainingChannel channel;
  channel.next.setProtocol(2);
  channel.layer.protectedBytes = 975;
  channel.next.answer = [&](const CommandApdu&, std::unique_ptr<ResponseApdu>& response, bool) {
    // The command is already recorded when the callback runs, so a size of 2 means the second
    // piece. Of the four pieces that 975 bytes need, two are never sent.
    response = reply({}, channel.next.sent.size() == 2 ? 0x6A80 : 0x9000);
    return DWORD{0};
  };
  std::unique_ptr<ResponseApdu> response;
  ASSERT_EQ(channel.layer.transmit(command(0x87, Bytes(1, 0), 0), response, false), 0u);
  EXPECT_EQ(channel.next.sent.size(), 2u);
  // Judged as any plain answer to the command: not its status.
  ASSERT_TRUE(response);
  EXPECT_EQ(response->getSw(), 0x6988);
  EXPECT_EQ(channel.layer.lastAnswer(), Answer::kRefused);
  EXPECT_FALSE(channel.layer.isSecureMessagingActive());

  channel.open();
  // Cleared so that the counts below start with the new session.
  channel.next.sent.clear();
  channel.next.answer = [](const CommandApdu&, std::unique_ptr<ResponseApdu>&, bool) {
    return static_cast<DWORD>(SCARD_W_REMOVED_CARD);
  };
  // A transport error is handed to the caller as the return value, unlike a refused answer, where
  // transmit() returns 0 and the response says 6988.
  EXPECT_EQ(channel.layer.transmit(command(0x87, Bytes(1, 0), 0), response, false),
            static_cast<DWORD>(SCARD_W_REMOVED_CARD));
  EXPECT_EQ(channel.next.sent.size(), 1u);
  EXPECT_EQ(channel.layer.lastAnswer(), Answer::kCut);
  EXPECT_FALSE(channel.layer.isSecureMessagingActive());

  // Without a session the next command goes through plain: its answer is none of the channel's,
  // and the cut of the ended session is not told as its own.
  channel.next.answer = [](const CommandApdu&, std::unique_ptr<ResponseApdu>& response, bool) {
    response = reply({}, 0x9000);
    return DWORD{0};
  };
  ASSERT_EQ(channel.layer.transmit(command(0xCB, Bytes(5, 0x5C), 256), response, false), 0u);
  // One command from the cut chain and this one, sent whole.
  ASSERT_EQ(channel.next.sent.size(), 2u);
  // The wrapping of this layer sets these bits, so finding them clear shows that the command was
  // not wrapped.
  EXPECT_EQ(channel.next.sent.back()[0] & 0x0C, 0);
  EXPECT_EQ(channel.layer.lastAnswer(), Answer::kNone);
}

TEST(SmPivEncapsulationLayer, GetResponseGathering) {
  Channel channel;
  const Bytes plain(40, 0x42);
  Bytes protectedAnswer;
  std::vector<Bytes> getResponses;
  std::vector<bool> getResponseHidden;
  std::vector<bool> getResponseInTransaction;
  DWORD getResponseResult = 0;
  channel.next.answer = [&](const CommandApdu& c, std::unique_ptr<ResponseApdu>& response, bool inTransaction) {
    if (c.getIns() != 0xC0) {
      // The 40 plain bytes become 48 padded, 51 as object 87, and 65 with status and MAC. The
      // first 49 go out with 6110 and the last 16 wait for GET RESPONSE. The cut falls two bytes
      // before the end of the cryptogram, so neither part can be read alone.
      protectedAnswer = channel.card.respond(plain, 0x9000);
      response = reply(Bytes(protectedAnswer.begin(), protectedAnswer.end() - 16), 0x6110);
      return DWORD{0};
    }
    getResponses.push_back(channel.next.sent.back());
    getResponseHidden.push_back(c.hidesResponse());
    getResponseInTransaction.push_back(inTransaction);
    // Checked after the request was recorded, so a later failure still leaves its trace in the
    // lists.
    if (getResponseResult != 0) return getResponseResult;
    response = reply(Bytes(protectedAnswer.end() - 16, protectedAnswer.end()), 0x9000);
    return DWORD{0};
  };
  CommandApduBuffer getData = command(0xCB, hex("5C 03 5F C1 05"), 256);
  getData.setHideResponse(true);
  // The result is not needed, only its effect on the card: without this call the card would answer
  // under counter 0 while the layer is at 1, and the answer would not decrypt.
  channel.card.protectedCommand(hex("00 CB 3F FF"), hex("5C 03 5F C1 05"), 256);
  std::unique_ptr<ResponseApdu> response;
  ASSERT_EQ(channel.layer.transmit(getData, response, false), 0u);
  ASSERT_EQ(getResponses.size(), 1u);
  // Le is the 10 of 6110, and the class byte is 00: GET RESPONSE itself goes out unprotected.
  EXPECT_EQ(hexOf(getResponses[0]), "00C0000010");
  // The wish of the caller to hide the response has to carry over, as the rest of the same answer
  // comes back here.
  EXPECT_TRUE(getResponseHidden[0]);
  EXPECT_TRUE(getResponseInTransaction[0]);
  ASSERT_TRUE(response);
  EXPECT_EQ(response->getSw(), 0x9000);
  EXPECT_EQ(hexOf(response->getData()), hexOf(plain));

  // A GET RESPONSE cut in the transport ends the session: the card's answer moved its chain on.
  getResponseResult = static_cast<DWORD>(SCARD_W_REMOVED_CARD);
  // The card model is not moved on for this second command; that does no harm, as the transport
  // fails before there is an answer to verify.
  EXPECT_EQ(channel.layer.transmit(getData, response, false), getResponseResult);
  EXPECT_FALSE(response);
  EXPECT_EQ(channel.layer.lastAnswer(), Answer::kCut);
  EXPECT_FALSE(channel.layer.isSecureMessagingActive());
}

// 61 00 asks for 256 bytes in the short form (SP 800-73-4 Part 2 figure 7), whatever the plain
// command's Ne; a card that keeps answering 61xx is cut off.
TEST(SmPivEncapsulationLayer, GatheringBounds) {
  for (const std::uint64_t ne : {std::uint64_t{0}, std::uint64_t{65536}}) {
    SCOPED_TRACE(ne);
    Channel channel;
    unsigned rounds = 0;
    channel.next.answer = [&](const CommandApdu& c, std::unique_ptr<ResponseApdu>& response, bool) {
      if (c.getIns() == 0xC0) {
        ++rounds;
        EXPECT_EQ(hexOf(channel.next.sent.back()), "00C0000000");
      }
      // Each answer brings one byte and announces more, so only the limit on rounds can end the
      // loop.
      response = reply(Bytes(1, 0), 0x6100);
      return DWORD{0};
    };
    std::unique_ptr<ResponseApdu> response;
    // Reported as a transport error and not as 6988, since no complete answer exists that could be
    // judged.
    EXPECT_EQ(channel.layer.transmit(command(0xDB, Bytes(4, 1), ne), response, false),
              static_cast<DWORD>(SCARD_E_COMM_DATA_LOST));
    EXPECT_EQ(rounds, SmPivEncapsulationLayer::kMaxGetResponseRounds);
  }
}

TEST(SmPivEncapsulationLayer, MissingResponseMacAndReset) {
  Channel channel;
  const Bytes plain = hex("53 02 01 02");
  channel.next.answer = [&](const CommandApdu&, std::unique_ptr<ResponseApdu>& response, bool) {
    response = reply(channel.card.respond(plain, 0x9000), 0x9000);
    return DWORD{0};
  };
  // Without a response MAC nothing protected is accepted.
  std::unique_ptr<ResponseApdu> response;
  // The card answers correctly below; the answer is refused only because the layer cannot check
  // it.
  channel.layer.setResponseMac(nullptr);
  // Keeps the counter of the card level with the layer, so that the missing MAC is the only
  // difference.
  channel.card.protectedCommand(hex("00 CB 3F FF"), {}, 256);
  ASSERT_EQ(channel.layer.transmit(command(0xCB, {}, 256), response, false), 0u);
  EXPECT_EQ(response->getSw(), 0x6988);
  EXPECT_FALSE(response->hasData());
  EXPECT_FALSE(channel.layer.isSecureMessagingActive());

  // A shared session that is reset is taken out of the store: no counter, no chains.
  channel.open(channel.layer);
  StoredParameters stored;
  stored.share(channel.layer);
  channel.layer.resetSession();
  EXPECT_FALSE(channel.layer.isSecureMessagingActive());
  EXPECT_FALSE(channel.layer.isShared());
  // Thirty-two hex digits, that is 16 zero bytes: reset clears the counter, both chains and the IV
  // input alike.
  EXPECT_EQ(hexOf(channel.layer.getSendSequenceCounter()), std::string(32, '0'));
  EXPECT_EQ(hexOf(channel.layer.getMacChainingValue()), std::string(32, '0'));
  EXPECT_EQ(hexOf(channel.layer.getResponseMacChainingValue()), std::string(32, '0'));
  EXPECT_EQ(hexOf(channel.layer.getResponseIvInput()), std::string(32, '0'));
  // Exactly one write, that of the reset: joining the session through share() stores nothing.
  EXPECT_EQ(stored.stores, 1);
  EXPECT_FALSE(stored.open || stored.keyed);
  EXPECT_TRUE(stored.counter.empty() && stored.chaining.empty());

  // A new channel starts again at 00 ... 01 with zero chaining values.
  PivSmCard fresh(channel.card.kEnc, channel.card.kMac, channel.card.kRmac);
  // The old card model has moved on, so a new one with the same keys takes its place. The layer
  // must match it from the first command, which shows that nothing of the old session is left.
  channel.open(channel.layer);
  channel.next.answer = [&](const CommandApdu&, std::unique_ptr<ResponseApdu>& r, bool) {
    r = reply(fresh.respond(plain, 0x9000), 0x9000);
    return DWORD{0};
  };
  const Bytes expected = fresh.protectedCommand(hex("00 CB 3F FF"), {}, 256);
  ASSERT_EQ(channel.layer.transmit(command(0xCB, {}, 256), response, false), 0u);
  EXPECT_EQ(hexOf(channel.next.sent.back()), hexOf(expected));
  EXPECT_EQ(hexOf(response->getData()), hexOf(plain));
}

}  // namespace

namespace {

// Unlike the ISO form, the response IV is derived with two-key triple DES too: E(K, 80 ‖ SSC[1..7]).
TEST(SmPivEncapsulationLayer, ResponseIvDerivedForTwoKeyTripleDes) {
  // One 16-byte key serves both encryption and MAC, as the test is about the IV and not about
  // keeping keys apart.
  const Bytes key = hex("979EC13B1CBFE9DCD01AB0FED307EAE5");
  smtest::AnsweringNext next;
  SmPivEncapsulationLayer layer(&next);
  layer.activate();
  layer.setSessionKeys(smtest::makeCipher(crypto::CIPHER_KEY_TDES112, key), smtest::makeMac(crypto::MAC_ISO9797_ALG3, key));
  layer.setResponseMac(smtest::makeMac(crypto::MAC_ISO9797_ALG3, key));
  const Bytes plain = hex("53 03 01 02 03");
  next.answer = [&](const CommandApdu&, std::unique_ptr<ResponseApdu>& response, bool) {
    // Encrypts whole blocks directly on EVP. Padding is off because the caller pads by hand, and
    // so the update call already yields all the output and no final call is needed.
    auto run = [&](const EVP_CIPHER* algorithm, const Bytes& iv, const Bytes& input) {
      EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
      Bytes out(input.size() + 8);
      int n = 0;
      EVP_EncryptInit_ex(ctx, algorithm, nullptr, key.data(), iv.empty() ? nullptr : iv.data());
      EVP_CIPHER_CTX_set_padding(ctx, 0);
      EVP_EncryptUpdate(ctx, out.data(), &n, input.data(), static_cast<int>(input.size()));
      EVP_CIPHER_CTX_free(ctx);
      out.resize(static_cast<std::size_t>(n));
      return out;
    };
    // The counter is 8 bytes here, one DES block. It is 1 for the first command, and its first
    // byte is replaced by 80.
    const Bytes iv = run(EVP_des_ede_ecb(), {}, hex("80 00 00 00 00 00 00 01"));
    // The five plain bytes and 80 make six; two zero bytes fill the block of eight.
    Bytes padded = concat({plain, {0x80}});
    while (padded.size() % 8 != 0) padded.push_back(0);
    const Bytes object = AesCard::tlv(0x87, concat({{0x01}, run(EVP_des_ede_cbc(), iv, padded)}));
    const Bytes status = hex("99 02 90 00");
    // No card model exists for this cipher, so the chaining value is read from the layer itself.
    // The test thus proves the IV and the decryption, not the chain.
    const SmBytes mac = smtest::makeMac(crypto::MAC_ISO9797_ALG3, key)
                            ->digest(SmBytes(concat({layer.getResponseMacChainingValue().toVector(), object, status})));
    response = reply(concat({object, status, {0x8E, 0x08}, Bytes(mac.data(), mac.data() + 8)}), 0x9000);
    return DWORD{0};
  };
  std::unique_ptr<ResponseApdu> response;
  ASSERT_EQ(layer.transmit(command(0xCB, hex("5C 03 5F C1 05"), 256), response, false), 0u);
  EXPECT_EQ(response->getSw(), 0x9000);
  EXPECT_EQ(hexOf(response->getData()), hexOf(plain));
}

}  // namespace
