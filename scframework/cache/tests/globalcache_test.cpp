/*
 * Runs the cache's reader operations and checks them from three sides: the answer and outputs of
 * the call, the process copy that the fixture's Cache exposes, and the credential store read or
 * written directly. The single-cache behaviours are rows of a table, run in turn by one loop, each
 * with a cache and a reader name of its own. The rows share one fixture, so its clock, memory
 * protection and credential folders carry over from row to row. The last test puts two caches on
 * the same session and shows that a session record is replaced only over the one that is stored.
 */
#include "scframework/cache/globalcache.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "platform/credentials.h"
#include "platform/filemapping.h"
#include "scframework/cache/tests/cachetesting.h"

namespace scframework::cache {
namespace {

using platform::CredentialCall;

// Reaches the credential store without the cache, so that a row can plant an entry the cache has
// not listed, or show that an operation made no store call. The helpers are static because many
// rows are lambdas that capture nothing and so have no fixture object to call them on.
class GlobalCacheTest : public cachetest::CacheFixture {
 protected:
  // The store entry of a credential, written or read past the cache.
  static bool storeWrite(const std::string& target, const Bytes& blob) {
    CREDENTIALA c{};
    c.Type = CRED_TYPE_GENERIC;
    // The structure's pointers are not const, but CredWriteA only reads through them. Target and
    // blob belong to the caller and outlive the call.
    c.TargetName = const_cast<char*>(target.c_str());
    c.CredentialBlobSize = static_cast<DWORD>(blob.size());
    c.CredentialBlob = const_cast<uint8_t*>(blob.data());
    // Session persistence holds for entries that the cache added as persistent too: the row on
    // empty blobs adds PIN persistently, overwrites it here, and expects the cache to read this
    // later write.
    c.Persist = CRED_PERSIST_SESSION;
    return CredWriteA(&c, 0);
  }
  static unsigned storeCalls() {
    // The sum covers the whole test so far, earlier rows included, so only the difference between
    // two readings means anything.
    return platform::credentialCallCount(CredentialCall::Write) + platform::credentialCallCount(CredentialCall::Read) +
           platform::credentialCallCount(CredentialCall::Delete);
  }
};

// Five bytes do not fill a 16-byte block, so the length of the value and the size of its
// enciphered form must differ.
const Bytes kFive = {1, 2, 3, 4, 5};
// Preset into outputs to tell three outcomes apart: left alone (still 0xEE), emptied, or
// overwritten with a stored value. No row gets this byte stored.
const Bytes kSentinel = {0xEE};

// A reader's session record of the keys, closed, without counter and chaining value.
SmSessionValues smSession(int32_t encKind, Bytes encKey, int32_t macKind, Bytes macKey) {
  SmSessionValues session;
  session.encKeyKind = encKind;
  session.encKey = std::move(encKey);
  session.macKeyKind = macKind;
  session.macKey = std::move(macKey);
  return session;
}

// One row per behaviour; each runs on a fresh cache whose only initial reader is `reader`.
TEST_F(GlobalCacheTest, Operations) {
  // The text in row names the failing case in the test output. Lambdas capture this only where
  // they move the clock or switch the memory protection.
  const struct {
    const char* row;
    std::function<void(Cache& cache, const std::string& reader)> run;
  } rows[] = {
      {"an unknown reader answers 0xA0020002 and leaves the outputs",
       [](Cache& cache, const std::string&) {
         const std::string none = "Unknown Reader";
         Bytes out = kSentinel;
         // These start at 7 and not at 0, so that a call which zeroes its outputs before it looks
         // for the reader is caught by the checks at the end of the row.
         int32_t kind = 7, profile = 7;
         uint8_t flag = 7;
         EXPECT_EQ(cache.addData(none, "K", kFive), kCacheReaderUnknown);
         EXPECT_EQ(cache.updateData(none, "K", kFive), kCacheReaderUnknown);
         EXPECT_EQ(cache.getData(none, "K", out), kCacheReaderUnknown);
         EXPECT_EQ(cache.removeData(none, "K"), kCacheReaderUnknown);
         EXPECT_EQ(cache.removeReader(none), kCacheReaderUnknown);
         // For a known reader this call empties its output even when it fails, as a later row
         // shows. Here out must keep its byte, so the reader has to be checked before the output
         // is touched.
         EXPECT_EQ(cache.getCredential(none, "PIN", out), kCacheReaderUnknown);
         EXPECT_EQ(cache.addCredential(none, "PIN", kFive, false), kCacheReaderUnknown);
         EXPECT_EQ(cache.removeCredential(none, "PIN"), kCacheReaderUnknown);
         EXPECT_FALSE(cache.isCredentialSet(none, "PIN"));
         EXPECT_EQ(cache.getCardInfo(none, kind, profile, out), kCacheReaderUnknown);
         EXPECT_EQ(cache.getEnteringCredential(none, flag), kCacheReaderUnknown);
         SmSessionValues session;
         session.encKey = kSentinel;
         EXPECT_EQ(cache.getSMSession(none, session), kCacheReaderUnknown);
         EXPECT_EQ(session.encKey, kSentinel);
         EXPECT_EQ(cache.replaceSMSession(none, nullptr, session), kCacheReaderUnknown);
         EXPECT_EQ(cache.forgetReader(none), kCacheReaderUnknown);
         EXPECT_EQ(out, kSentinel);
         EXPECT_EQ(kind, 7);
         EXPECT_EQ(flag, 7);
       }},
      {"5 bytes are kept as 16 enciphered bytes and a check of 16, with length 5; empty stays empty",
       [](Cache& cache, const std::string& reader) {
         ASSERT_EQ(cache.addData(reader, "VIRTUAL_FILE_SYSTEM", kFive), kCacheSuccess);
         const ProtectedValue stored = cache.entry(reader).dataObjects.at("VIRTUAL_FILE_SYSTEM");
         // The 5 bytes take one 16-byte block, and the 16 bytes of check make it 32. The size no
         // longer tells where the value ends, so length has to be kept beside it.
         EXPECT_EQ(stored.bytes.size(), 32u);
         EXPECT_EQ(stored.length, 5);
         EXPECT_NE(Bytes(stored.bytes.begin(), stored.bytes.begin() + 5), kFive);
         Bytes out;
         EXPECT_EQ(cache.getData(reader, "VIRTUAL_FILE_SYSTEM", out), kCacheSuccess);
         EXPECT_EQ(out, kFive);
         ASSERT_EQ(cache.addData(reader, "EMPTY", {}), kCacheSuccess);
         // An empty value has neither a block nor a check, yet its key exists: getData answers
         // success with no bytes, whereas a missing key answers kCacheItemAbsent.
         EXPECT_TRUE(cache.entry(reader).dataObjects.at("EMPTY").bytes.empty());
         out = kSentinel;
         EXPECT_EQ(cache.getData(reader, "EMPTY", out), kCacheSuccess);
         EXPECT_TRUE(out.empty());
       }},
      {"addData replaces; updateData needs the key; an empty update removes",
       [](Cache& cache, const std::string& reader) {
         ASSERT_EQ(cache.addData(reader, "K", {1}), kCacheSuccess);
         ASSERT_EQ(cache.addData(reader, "K", {2}), kCacheSuccess);
         // The answer for a missing key depends on the value. With bytes it is a failed store;
         // with none the update counts as a removal and answers as removeData does. Neither may
         // create the key.
         EXPECT_EQ(cache.updateData(reader, "ABSENT", {3}), kCacheStoreFailure);
         EXPECT_EQ(cache.updateData(reader, "ABSENT", {}), kCacheItemAbsent);
         EXPECT_EQ(cache.entry(reader).dataObjects.count("ABSENT"), 0u);
         EXPECT_EQ(cache.updateData(reader, "K", {4}), kCacheSuccess);
         Bytes out;
         EXPECT_EQ(cache.getData(reader, "K", out), kCacheSuccess);
         EXPECT_EQ(out, Bytes({4}));
         EXPECT_EQ(cache.updateData(reader, "K", {}), kCacheSuccess);
         EXPECT_EQ(cache.getData(reader, "K", out), kCacheItemAbsent);
         EXPECT_EQ(cache.removeData(reader, "K"), kCacheItemAbsent);
       }},
      {"addDataUnlessMarked stores unless the mark holds a value",
       [](Cache& cache, const std::string& reader) {
         // Starts as true, so that false after the call shows that the call set it.
         bool marked = true;
         ASSERT_EQ(cache.addDataUnlessMarked(reader, "DO", "MARK", kFive, marked), kCacheSuccess);
         EXPECT_FALSE(marked) << "no mark";
         Bytes out;
         EXPECT_EQ(cache.getData(reader, "DO", out), kCacheSuccess);
         EXPECT_EQ(out, kFive);
         ASSERT_EQ(cache.addData(reader, "MARK", {}), kCacheSuccess);
         ASSERT_EQ(cache.addDataUnlessMarked(reader, "DO", "MARK", {7}, marked), kCacheSuccess);
         EXPECT_FALSE(marked) << "an empty mark is none";
         EXPECT_EQ(cache.getData(reader, "DO", out), kCacheSuccess);
         EXPECT_EQ(out, Bytes({7}));

         // DO still holds {7} from the step above. Without this removal the count below could not
         // tell a refused store from an old value.
         ASSERT_EQ(cache.removeData(reader, "DO"), kCacheSuccess);
         ASSERT_EQ(cache.addData(reader, "MARK", {1}), kCacheSuccess);
         // A mark that holds a value is not an error: the answer is success although nothing was
         // stored, and only marked tells the caller so.
         ASSERT_EQ(cache.addDataUnlessMarked(reader, "DO", "MARK", kFive, marked), kCacheSuccess);
         EXPECT_TRUE(marked);
         EXPECT_EQ(cache.entry(reader).dataObjects.count("DO"), 0u) << "nothing stored beside the mark";

         // marked is still true from the call before, so this shows that the flag is reset even
         // when the reader is unknown.
         EXPECT_EQ(cache.addDataUnlessMarked("Unknown Reader", "DO", "MARK", kFive, marked), kCacheReaderUnknown);
         EXPECT_FALSE(marked);
       }},
      {"removeReader keeps the PIN marks of the data objects and nothing else; forgetReader drops them too",
       [](Cache& cache, const std::string& reader) {
         const std::string mark = "!3F00!PIN!005FC10D";
         // The keys are near misses of each other: one has another word in the middle, and one
         // contains PIN! but no exclamation mark before it. Only the key with !PIN! inside may
         // survive removeReader.
         for (const std::string& key : {mark, std::string("!3F00!DO!005FC10D"), std::string("PIN!005FC10D"),
                                        std::string("VIRTUAL_FILE_SYSTEM")})
           ASSERT_EQ(cache.addData(reader, key, {1}), kCacheSuccess) << key;
         ASSERT_EQ(cache.removeReader(reader), kCacheSuccess);
         std::vector<std::string> keys;
         ASSERT_EQ(cache.getDataKeys(reader, keys), kCacheSuccess);
         EXPECT_EQ(keys, std::vector<std::string>{mark});
         Bytes out;
         EXPECT_EQ(cache.getData(reader, mark, out), kCacheSuccess);
         EXPECT_EQ(out, Bytes({1}));
         ASSERT_EQ(cache.forgetReader(reader), kCacheSuccess);
         keys.clear();
         // A forgotten reader still answers success here and not kCacheReaderUnknown, because its
         // entry stays in the process copy, merely without data objects.
         ASSERT_EQ(cache.getDataKeys(reader, keys), kCacheSuccess);
         EXPECT_TRUE(keys.empty());
       }},
      {"an empty credential id answers 0xA0020001 without a store call",
       [](Cache& cache, const std::string& reader) {
         const unsigned calls = storeCalls();
         const int64_t written = cache.getLastWriteTime();
         Bytes out = kSentinel;
         // With a value this would be a write and with none a deletion. The empty id has to be
         // turned away before either reaches the store.
         EXPECT_EQ(cache.addCredential(reader, "", kFive, true), kCacheItemAbsent);
         EXPECT_EQ(cache.addCredential(reader, "", {}, true), kCacheItemAbsent);
         EXPECT_EQ(cache.getCredential(reader, "", out), kCacheItemAbsent);
         EXPECT_EQ(cache.removeCredential(reader, ""), kCacheItemAbsent);
         EXPECT_FALSE(cache.isCredentialSet(reader, ""));
         EXPECT_EQ(storeCalls(), calls);
         EXPECT_EQ(out, kSentinel);
         EXPECT_EQ(cache.getLastWriteTime(), written);
       }},
      {"deleting a listed credential whose store entry is gone: 0xA0020000, listed again after a load",
       [](Cache& cache, const std::string& reader) {
         ASSERT_EQ(cache.addCredential(reader, "PIN", kFive, false), kCacheSuccess);
         EXPECT_TRUE(cache.isCredentialSet(reader, "PIN"));
         // The listing holds only the length, 5, and no bytes; the credential itself is in the
         // store alone.
         EXPECT_EQ(cache.entry(reader).credentials.at("PIN"), (ProtectedValue{{}, 5}));
         // Deletes the entry behind the cache's back, under the target name the cache uses: reader
         // name, underscore, id.
         ASSERT_TRUE(CredDeleteA((reader + "_PIN").c_str(), CRED_TYPE_GENERIC, 0));
         EXPECT_EQ(cache.addCredential(reader, "PIN", {}, false), kCacheStoreFailure);
         // entry() looks at the process copy without loading, so this check must come before the
         // next cache operation, which brings the listing back from storage.
         EXPECT_EQ(cache.entry(reader).credentials.count("PIN"), 0u);
         uint8_t flag = 0;
         ASSERT_EQ(cache.getEnteringCredential(reader, flag), kCacheSuccess);  // a load
         EXPECT_EQ(cache.entry(reader).credentials.count("PIN"), 1u);
         // Being listed is not enough: the id counts as set only if the store also has an entry
         // for it, and the next row adds that its blob must not be empty.
         EXPECT_FALSE(cache.isCredentialSet(reader, "PIN"));
       }},
      {"getCredential reads the store whether or not the id is listed; an empty blob is not set",
       [](Cache& cache, const std::string& reader) {
         ASSERT_TRUE(storeWrite(reader + "_UNLISTED", {7}));
         Bytes out;
         EXPECT_EQ(cache.getCredential(reader, "UNLISTED", out), kCacheSuccess);
         EXPECT_EQ(out, Bytes({7}));
         EXPECT_FALSE(cache.isCredentialSet(reader, "UNLISTED"));
         ASSERT_EQ(cache.addCredential(reader, "PIN", {1}, true), kCacheSuccess);
         ASSERT_TRUE(storeWrite(reader + "_PIN", {}));
         EXPECT_FALSE(cache.isCredentialSet(reader, "PIN"));
         EXPECT_EQ(cache.getCredential(reader, "PIN", out), kCacheItemAbsent);
       }},
      {"a persistent credential lands in the local-machine folder, a session one in the session's",
       [](Cache& cache, const std::string& reader) {
         ASSERT_EQ(cache.addCredential(reader, "PIN", {1}, true), kCacheSuccess);
         ASSERT_EQ(cache.addCredential(reader, "CAN", {2}, false), kCacheSuccess);
         // Looks for the credential's file on disk, so the result does not depend on what the
         // cache believes. The persistence chooses the folder.
         const auto file = [&](const char* id, DWORD persist) {
           return std::filesystem::exists(std::filesystem::path(platform::credentialFolder(persist)) /
                                          platform::credentialFileName(reader + "_" + id, CRED_TYPE_GENERIC));
         };
         EXPECT_TRUE(file("PIN", CRED_PERSIST_LOCAL_MACHINE));
         EXPECT_TRUE(file("CAN", CRED_PERSIST_SESSION));
         // The caller does not say how the credential was stored, so the removal has to find it in
         // the local-machine folder by itself.
         EXPECT_EQ(cache.removeCredential(reader, "PIN"), kCacheSuccess);
         EXPECT_FALSE(file("PIN", CRED_PERSIST_LOCAL_MACHINE));
         EXPECT_EQ(cache.removeCredential(reader, "PIN"), kCacheItemAbsent);
       }},
      {"a record put over the same record changes no field but renews the token and lastWriteTime",
       [this](Cache& cache, const std::string& reader) {
         const SmSessionValues session = smSession(3, Bytes(16, 1), 4, Bytes(16, 2));
         ASSERT_EQ(cache.replaceSMSession(reader, nullptr, session), kCacheSuccess);
         const Bytes token = cache.global().readerTokens.at(reader);
         // The clock stands still unless a test moves it. Without this step a second save would
         // carry the same time as the first and could not be seen.
         m_now += 50;
         ASSERT_EQ(cache.replaceSMSession(reader, &session, session), kCacheSuccess);
         // Old and new record are equal, so a save that was skipped because nothing had changed
         // would leave the token as it was and fail here.
         EXPECT_NE(cache.global().readerTokens.at(reader), token);
         EXPECT_EQ(cache.getLastWriteTime(), m_now);
         SmSessionValues read;
         ASSERT_EQ(cache.getSMSession(reader, read), kCacheSuccess);
         EXPECT_EQ(read, session);
       }},
      {"a record without keys takes both keys and their kinds out",
       [](Cache& cache, const std::string& reader) {
         const SmSessionValues session = smSession(3, Bytes(16, 1), 4, Bytes(16, 2));
         ASSERT_EQ(cache.replaceSMSession(reader, nullptr, session), kCacheSuccess);
         ASSERT_EQ(cache.replaceSMSession(reader, &session, SmSessionValues()), kCacheSuccess);
         // Starts as the full record, so that the empty one compared below can only come from the
         // call.
         SmSessionValues read = session;
         ASSERT_EQ(cache.getSMSession(reader, read), kCacheSuccess);
         EXPECT_EQ(read, SmSessionValues());
         EXPECT_EQ(cache.entry(reader).sm.active, 0);
       }},
      {"removeReader keeps the SM keys; forgetReader empties them and keeps the MAC chaining value",
       [](Cache& cache, const std::string& reader) {
         SmSessionValues session = smSession(3, Bytes(16, 1), 4, Bytes(16, 2));
         session.active = 1;
         session.sendSequenceCounter = {0, 1};
         session.macChainingValue = Bytes(16, 9);
         ASSERT_EQ(cache.replaceSMSession(reader, nullptr, session), kCacheSuccess);
         // Card data and a credential are set beside the session to show what removeReader does
         // clear: the card type returns to 0, the listing goes, and so does the store entry.
         ASSERT_EQ(cache.setCardInfo(reader, 5, 6, {1}), kCacheSuccess);
         ASSERT_EQ(cache.addCredential(reader, "PIN", {1}, false), kCacheSuccess);
         ASSERT_EQ(cache.removeReader(reader), kCacheSuccess);
         SmSessionValues read;
         ASSERT_EQ(cache.getSMSession(reader, read), kCacheSuccess);
         EXPECT_EQ(read.encKey, Bytes(16, 1));
         EXPECT_EQ(read.macKeyKind, 4);
         EXPECT_TRUE(cache.entry(reader).credentials.empty());
         EXPECT_EQ(cache.entry(reader).cardType, 0);
         Bytes blob;
         EXPECT_EQ(cache.getCredential(reader, "PIN", blob), kCacheItemAbsent) << "the store entry went with it";

         ASSERT_EQ(cache.forgetReader(reader), kCacheSuccess);
         // The token is gone but the entry is still in the process copy, which is why getSMSession
         // below goes on answering.
         EXPECT_EQ(cache.global().readerTokens.count(reader), 0u);
         ASSERT_EQ(cache.getSMSession(reader, read), kCacheSuccess);
         EXPECT_EQ(read.encKeyKind, 0);
         EXPECT_EQ(read.macKeyKind, 0);
         EXPECT_TRUE(read.encKey.empty());
         EXPECT_TRUE(read.macKey.empty());
         EXPECT_EQ(read.active, 0);
         EXPECT_TRUE(read.sendSequenceCounter.empty());
         // This value survives, so the record is not equal to SmSessionValues() after
         // forgetReader, and the fields have to be checked one by one.
         EXPECT_EQ(read.macChainingValue, Bytes(16, 9));
       }},
      {"getCredential empties its output; other failing calls leave theirs",
       [](Cache& cache, const std::string& reader) {
         Bytes out = kSentinel;
         EXPECT_EQ(cache.getCredential(reader, "NONE", out), kCacheItemAbsent);
         EXPECT_TRUE(out.empty());
         out = kSentinel;
         EXPECT_EQ(cache.getData(reader, "NONE", out), kCacheItemAbsent);
         EXPECT_EQ(out, kSentinel);
       }},
      {"a credential-store failure skips the saving tail",
       [this](Cache& cache, const std::string& reader) {
         ASSERT_EQ(cache.addCredential(reader, "PIN", {1}, false), kCacheSuccess);
         const Bytes token = cache.global().readerTokens.at(reader);
         const int64_t written = cache.getLastWriteTime();
         // Moves the clock so that a save would show in the last write time. Both operations fail
         // in the store, so time and token must stay as they were.
         m_now += 50;
         platform::scriptCredentialFailure(CredentialCall::Write, ERROR_ACCESS_DENIED);
         EXPECT_EQ(cache.addCredential(reader, "CAN", {2}, false), kCacheStoreFailure);
         platform::scriptCredentialFailure(CredentialCall::Delete, ERROR_ACCESS_DENIED);
         EXPECT_EQ(cache.removeCredential(reader, "PIN"), kCacheStoreFailure);
         EXPECT_EQ(cache.getLastWriteTime(), written);
         EXPECT_EQ(cache.global().readerTokens.at(reader), token);
         EXPECT_TRUE(cache.isCredentialSet(reader, "PIN")) << "listed again from storage";
         EXPECT_FALSE(cache.isCredentialSet(reader, "CAN"));
         // An empty value takes the listing out of the process copy whatever the deletion gave;
         // unsaved, the next load lists it again.
         platform::scriptCredentialFailure(CredentialCall::Delete, ERROR_ACCESS_DENIED);
         EXPECT_EQ(cache.addCredential(reader, "PIN", {}, false), kCacheStoreFailure);
         // The order of these three checks matters: first the process copy without the listing,
         // then isCredentialSet, which loads, and then the copy with the listing back.
         EXPECT_EQ(cache.entry(reader).credentials.count("PIN"), 0u);
         EXPECT_TRUE(cache.isCredentialSet(reader, "PIN")) << "listed again from storage";
         EXPECT_EQ(cache.entry(reader).credentials.count("PIN"), 1u);
       }},
      {"a value that cannot be protected is not stored",
       [this](Cache& cache, const std::string& reader) {
         m_protection.refuse = true;
         EXPECT_EQ(cache.addData(reader, "K", kFive), kCacheStoreFailure);
         EXPECT_EQ(cache.replaceSMSession(reader, nullptr, smSession(1, Bytes(16, 1), 2, {})), kCacheStoreFailure);
         // The fixture is shared by all rows, so a protection that still refused would make the
         // rows after this one fail.
         m_protection.refuse = false;
         EXPECT_EQ(cache.entry(reader).dataObjects.count("K"), 0u);
         // The kind is a plain number, but it must not be kept without its key: when protecting
         // fails, the whole record is refused.
         EXPECT_EQ(cache.entry(reader).sm.encKeyKind, 0);
       }},
      {"a record too large for its mapping is not written and the operation says so",
       [](Cache& cache, const std::string& reader) {
         // The fixture gives a reader's mapping 8192 bytes, so a value of 9000 cannot fit,
         // whatever else the record holds.
         EXPECT_EQ(cache.addData(reader, "BIG", Bytes(9000, 1)), kCacheStoreFailure);
         Bytes out;
         EXPECT_EQ(cache.getData(reader, "BIG", out), kCacheItemAbsent) << "the stored record holds";
         // Shows that the oversized value did not linger in the process copy, where it would make
         // this save too large as well.
         EXPECT_EQ(cache.addData(reader, "SMALL", {1}), kCacheSuccess);
       }},
      {"addReader of a registered reader does nothing; a new one is registered with an entry",
       [this](Cache& cache, const std::string& reader) {
         const Bytes token = cache.global().readerTokens.at(reader);
         const int64_t written = cache.getLastWriteTime();
         m_now += 50;
         EXPECT_EQ(cache.addReader(reader), kCacheSuccess);
         EXPECT_EQ(cache.global().readerTokens.at(reader), token);
         EXPECT_EQ(cache.getLastWriteTime(), written);
         const std::string other = reader + " Other";
         EXPECT_EQ(cache.addReader(other), kCacheSuccess);
         EXPECT_EQ(cache.global().readerTokens.count(other), 1u);
         EXPECT_EQ(cache.entry(other).valid, 1);
         EXPECT_EQ(cache.getLastWriteTime(), m_now);
         EXPECT_EQ(cache.forgetAllReaders(), kCacheSuccess);
         EXPECT_TRUE(cache.global().readerTokens.empty());
         Bytes out;
         // kCacheReaderUnknown would mean that the entry had gone with the token; kCacheItemAbsent
         // shows that only the key is missing.
         EXPECT_EQ(cache.getData(other, "K", out), kCacheItemAbsent) << "the entry stays in the process copy";
       }},
      {"removeCredentialFromAllReaders deletes the id of every reader that lists it",
       [](Cache& cache, const std::string& reader) {
         const std::string other = reader + " Other";
         ASSERT_EQ(cache.addReader(other), kCacheSuccess);
         ASSERT_EQ(cache.addCredential(reader, "PIN", {1}, false), kCacheSuccess);
         ASSERT_EQ(cache.addCredential(other, "PIN", {2}, false), kCacheSuccess);
         EXPECT_EQ(cache.removeCredentialFromAllReaders(""), kCacheItemAbsent);
         EXPECT_EQ(cache.removeCredentialFromAllReaders("PIN"), kCacheSuccess);
         EXPECT_FALSE(cache.isCredentialSet(reader, "PIN"));
         EXPECT_FALSE(cache.isCredentialSet(other, "PIN"));
       }},
  };
  int index = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.row);
    // Credential targets are built from the reader's name and their folders last for the whole
    // test, so the number keeps one row from finding what another left in the store.
    const std::string reader = "Reader " + std::to_string(index++);
    auto cache = makeCache({reader});
    // A failure here ends the whole test, whereas an ASSERT inside a row returns only from that
    // row's lambda and the loop goes on with the next.
    ASSERT_TRUE(cache->isValid());
    row.run(*cache, reader);
  }
}

// Two processes' copies of one reader's entry: the session record is replaced only over the
// record the caller expects, as the storage holds it, and only a save that took counts.
TEST_F(GlobalCacheTest, SessionRecordIsReplacedOnlyOverTheExpectedOne) {
  const std::string reader = "Session Reader";
  // Two caches in one process stand for two processes: each has its own process copy, and both
  // work on the storage of the same session.
  auto first = makeCache({reader});
  auto second = makeCache({reader});
  SmSessionValues opened;
  opened.active = 1;
  opened.encKeyKind = 3;
  opened.encKey = Bytes(16, 1);
  opened.macKeyKind = 15;
  opened.macKey = Bytes(32, 2);
  opened.sendSequenceCounter = Bytes(16, 0);
  opened.macChainingValue = Bytes(32, 0);
  ASSERT_EQ(first->replaceSMSession(reader, nullptr, opened), kCacheSuccess);
  SmSessionValues seen;
  ASSERT_EQ(second->getSMSession(reader, seen), kCacheSuccess);
  EXPECT_EQ(seen, opened);

  SmSessionValues moved = opened;
  // The last counter byte tells the records apart from here on: 0 in opened, 1 in moved and 2 in
  // behind.
  moved.sendSequenceCounter.back() = 1;
  ASSERT_EQ(first->replaceSMSession(reader, &opened, moved), kCacheSuccess);
  // The other copy still expects the record it read: refused, the stored one stays.
  SmSessionValues behind = opened;
  behind.sendSequenceCounter.back() = 2;
  // The second cache last loaded counter 0, which is also what it expects, so a comparison with
  // its own copy would pass. The refusal shows that the stored record, with counter 1, is the one
  // compared.
  EXPECT_EQ(second->replaceSMSession(reader, &seen, behind), kCacheRecordDiffers);
  ASSERT_EQ(first->getSMSession(reader, seen), kCacheSuccess);
  EXPECT_EQ(seen, moved);
  // A save that does not take is no replacement.
  for (int i = 0; i < 512; ++i) platform::scriptMappingFailure(platform::MappingCall::VirtualAlloc, ERROR_NOT_ENOUGH_MEMORY);
  // The expected record is the right one this time, so only the failed save can stop the
  // replacement, and the answer is kCacheStoreFailure and not kCacheRecordDiffers.
  EXPECT_EQ(second->replaceSMSession(reader, &moved, SmSessionValues()), kCacheStoreFailure);
  // The cache need not have used up all 512 scripted failures, and any left over could hit the
  // calls below.
  platform::clearMappingFailures();
  ASSERT_EQ(first->getSMSession(reader, seen), kCacheSuccess);
  EXPECT_EQ(seen, moved);
  // The empty record: nothing of the session left.
  ASSERT_EQ(second->replaceSMSession(reader, &moved, SmSessionValues()), kCacheSuccess);
  // Read through the first cache, which did not make the change, so the empty record must have
  // come from storage.
  ASSERT_EQ(first->getSMSession(reader, seen), kCacheSuccess);
  EXPECT_EQ(seen, SmSessionValues());
}

}  // namespace
}  // namespace scframework::cache
