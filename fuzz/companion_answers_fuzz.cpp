// The companion program's answers to a credential request through its pipe: the pipe reply (not
// looked at, but read with its length) and the credential-store entry it leaves, read back and
// taken away by the prompt.
//
// Input: one control byte (bit 0: a PACE password of type bits 1-3, else the pairing code; bit 4:
// the entry's file bytes as given, else the entry bytes written by the companion as the blob), a
// 16-bit length, that many entry bytes, then the pipe reply.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>

#include "fuzz/fuzzsupport.h"
#include "minidriver/cache/testing/recordingcachemanager.h"
#include "minidriver/sm/credentialrequest.h"
#include "platform/credentials.h"
#include "platform/testing/pipeserver.h"
#include "platform/testing/xorprotection.h"
#include "scframework/core/ipcmutex.h"
#include "scframework/iso7816/testing/scriptedapdustack.h"

namespace {

const std::string kReader = "Fuzz Reader 0";

struct Answer {
  std::mutex mutex;
  std::string target;
  bool raw = false;
  std::vector<std::uint8_t> file;  // raw: the entry's file as it lies in the store
  std::vector<std::uint8_t> blob;  // else the value the companion writes, as it does, with CredWriteA
  std::vector<std::uint8_t> reply;
};

Answer& answer() {
  static Answer* const instance = new Answer();
  return *instance;
}

struct Setup {
  std::filesystem::path root;
  platform::testing::PipeServer* server = nullptr;
  scframework::core::IPCMutex* mutex = nullptr;
  Setup() {
    root = std::filesystem::temp_directory_path() / ("md-companion-fuzz-" + std::to_string(getpid()));
    std::filesystem::create_directories(root / "machine");
    std::filesystem::permissions(root, std::filesystem::perms::owner_all);
    std::filesystem::permissions(root / "machine", std::filesystem::perms::owner_all);
    platform::setCredentialStoreRoots((root / "machine").string(), (root / "sessions").string());
    // The store's key of the run's own, whichever account runs it.
    platform::setMemoryProtection(new platform::testing::XorProtection);
    // The companion leaves its entry while it answers.
    server = new platform::testing::PipeServer("kelvaneui", [](const std::vector<std::uint8_t>&) {
      Answer& a = answer();
      std::lock_guard<std::mutex> lock(a.mutex);
      if (!a.raw) {
        CREDENTIALA c{};
        c.Type = CRED_TYPE_GENERIC;
        c.TargetName = const_cast<char*>(a.target.c_str());
        c.CredentialBlobSize = static_cast<DWORD>(a.blob.size());
        c.CredentialBlob = a.blob.data();
        c.Persist = CRED_PERSIST_LOCAL_MACHINE;
        CredWriteA(&c, 0);
        return std::optional<std::vector<std::uint8_t>>(a.reply);
      }
      const std::string path = platform::credentialFolder(CRED_PERSIST_LOCAL_MACHINE) + "/" +
                               platform::credentialFileName(a.target, CRED_TYPE_GENERIC);
      {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(a.file.data()), static_cast<std::streamsize>(a.file.size()));
      }
      chmod(path.c_str(), 0600);
      return std::optional<std::vector<std::uint8_t>>(a.reply);
    });
    mutex = new scframework::core::IPCMutex("Kelvane_SM_UI_Prompt_Mutex", 4000000u + static_cast<DWORD>(getpid()));
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Setup setup;
  fuzz::Reader input(data, size);
  const std::uint8_t control = input.byte();
  const bool pace = (control & 1) != 0;
  const int passwordType = (control >> 1) & 7;
  const bool raw = (control & 0x10) != 0;
  const std::vector<std::uint8_t> entry = input.take(input.word());
  const std::string name = kelvane::minidriver::paceCredentialName(passwordType);
  const std::string target = pace ? "PIPE_" + kReader + "_" + name : "PAIRING_CODE_" + kReader;
  {
    Answer& a = answer();
    std::lock_guard<std::mutex> lock(a.mutex);
    a.target = target;
    a.reply = input.rest();
    a.raw = raw;
    a.file = raw ? entry : std::vector<std::uint8_t>();
    a.blob = raw ? std::vector<std::uint8_t>() : entry;
  }

  static std::time_t now = 1000;
  now += 100;
  std::time_t last = 0;
  kelvane::minidriver::testing::RecordingCacheManager cache;
  scframework::iso7816::testing::ScriptedApduStack card;
  kelvane::minidriver::CredentialRequestHooks hooks;
  hooks.now = [] { return now; };
  kelvane::minidriver::CredentialRequest request({kReader, &cache, setup.mutex, &last}, hooks);
  std::vector<std::uint8_t> out;
  const bool found = pace ? request.promptPaceCredential(passwordType, out, &card) : request.promptPairingCode(out, &card);

  fuzz::check(found == !out.empty(), "the result says whether a secret came");
  std::vector<std::uint8_t> left;
  if (found) fuzz::check(!kelvane::minidriver::readGenericCredential(target, left), "a taken answer stays in the store");
  const bool replied = !answer().reply.empty();
  if (!raw) {
    const bool usable = replied && !entry.empty() && entry.size() <= CRED_MAX_CREDENTIAL_BLOB_SIZE;
    fuzz::check(found == usable, "a well-formed answer is taken exactly when it holds a value");
    if (found) fuzz::check(out == entry, "the answer comes back other than it was left");
  }
  kelvane::minidriver::deleteGenericCredential(target);
  fuzz::check(setup.mutex->lock(0), "the prompt mutex is free again");
  setup.mutex->unlock();
  return 0;
}
