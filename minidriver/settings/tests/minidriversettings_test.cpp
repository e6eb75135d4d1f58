/*
 * Checks where MinidriverSettings takes a value from: the policy key, the card key, the
 * kelvane.cfg file or a default, with the sources that count differing by setting. The fixture
 * swaps in an in-memory registry, fixed UI languages and a temporary folder; write() fills the
 * registry, make() writes the file and builds the settings from it, and kGetters calls getters by
 * name so that tables of rows can drive them. The later tests hold one settings object while the
 * registry, the file or the card name changes, to show which of these it follows.
 */
#include "minidriver/settings/minidriversettings.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <variant>

#include "platform/registry.h"
#include "platform/uilanguage.h"
#include "platform/winerror.h"

namespace {

using kelvane::minidriver::ConfigurationLoader;
using kelvane::minidriver::MinidriverSettings;
using Services = std::vector<std::pair<std::string, std::string>>;
using Result = std::variant<bool, DWORD, int, std::u16string, std::string, Services>;
using Data = std::variant<DWORD, std::u16string, std::vector<std::u16string>>;

enum class Where { Policy, Card };
struct Write {
  Where where;
  std::u16string name;
  Data data;
};

// Ends in the card name that make() passes to the settings; under another name the card values
// would go unread.
const std::u16string kCardKey = u"SOFTWARE\\Microsoft\\Cryptography\\Calais\\SmartCards\\Test Card";
const std::u16string kPolicyKey = u"SOFTWARE\\Policies\\Corvath\\Kelvane";

// Builds a pair from one name: GETTER(LogLevel) gives the text LogLevel and a lambda that calls
// getLogLevel(). The lambda returns a Result, so getters of different types fit in one map.
#define GETTER(name) {#name, [](const MinidriverSettings& s) -> Result { return s.get##name(); }}
const std::map<std::string, std::function<Result(const MinidriverSettings&)>> kGetters = {
    GETTER(AllowUI), GETTER(BioDeviceCaptureTimeout), GETTER(CardReconnectAllowed), GETTER(CertificationMode),
    GETTER(CheckCardModification), GETTER(CredentialDisplayMode), GETTER(CredentialSMEntryTimeout),
    GETTER(CredentialSMRequestInterval), GETTER(DisableDeprecatedCryptographicAlgorithms),
    GETTER(DisableGetUIDForContactlessDetection), GETTER(DisableKeyHistoryCreation), GETTER(DisableKeyHistoryUpdate),
    GETTER(DisableKeyTypeConstraint), GETTER(DisableMSRootManagement), GETTER(DisableOffCardCertificate),
    GETTER(DisableSignatureOnCardHash), GETTER(DisableSM), GETTER(EnableBiometric), GETTER(EnableCache),
    GETTER(EnableCredentialCache), GETTER(EnableCredentialSMCache), GETTER(EnableDataCache), GETTER(EnableForceSM),
    GETTER(EnablePinPad), GETTER(EnableSSO), GETTER(EnableVirtualFileSystem), GETTER(IgnoreAttestationKey),
    GETTER(IgnoreCardAuthenticationKey), GETTER(IgnoreFullSignatureKey), GETTER(IgnoreKeySpareContainer),
    GETTER(Language), GETTER(LanguageFile), GETTER(LogLevel), GETTER(LogPath), GETTER(MinidriverCacheMode),
    GETTER(OpacityTrustedRootsFile), GETTER(PaceDomainParameter), GETTER(PinCachePolicy),
    GETTER(PinPadReauthenticationAfterChangePin), GETTER(PinPadTimeoutDelay), GETTER(PinPolicy), GETTER(PinTimeout),
    GETTER(SerialNumberFormat),
    GETTER(SerialNumberOrigin), GETTER(ServiceAsUserApp), GETTER(SMMode), GETTER(SubstitutePinWithBio),
    GETTER(TurnOffRootCertificatePropagation), GETTER(UseGuidAsContainerName), GETTER(UseNistDefaultKeyType),
};
#undef GETTER

// Registry text is UTF-16 with the low byte first: U+00E9 becomes E9 00. The two zero bytes at the
// end are the terminator, so an empty text still takes two bytes.
std::vector<BYTE> wideBytes(const std::u16string& text) {
  std::vector<BYTE> bytes;
  for (char16_t c : text) {
    bytes.push_back(static_cast<BYTE>(c & 0xFF));
    bytes.push_back(static_cast<BYTE>(c >> 8));
  }
  bytes.insert(bytes.end(), {0, 0});
  return bytes;
}

// Marks the kind of value in failure messages: 5u is a DWORD and code 5 an int, so a mismatch in
// kind shows even where the numbers agree.
std::string describe(const Result& r) {
  struct {
    std::string operator()(bool b) { return b ? "true" : "false"; }
    std::string operator()(DWORD d) { return std::to_string(d) + "u"; }
    std::string operator()(int i) { return "code " + std::to_string(i); }
    std::string operator()(const std::u16string& s) { return "u\"" + std::string(s.begin(), s.end()) + "\""; }
    std::string operator()(const std::string& s) { return "\"" + s + "\""; }
    std::string operator()(const Services& list) {
      std::string out = "[";
      for (const auto& [file, sha] : list) out += "(" + file + "," + sha + ")";
      return out + "]";
    }
  } visitor;
  return std::visit(visitor, r);
}

class MinidriverSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::setRegistryStore(platform::makeMemoryRegistryStore());
    // Pinned so that the language of the machine running the tests cannot decide a result;
    // PKCS11_LANG is cleared for the same reason.
    platform::setUiLanguages(0x0409, 0x0409);
    unsetenv("PKCS11_LANG");
    char pattern[] = "/tmp/md_settings_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    m_folder = pattern;
  }
  void TearDown() override {
    platform::setRegistryStore(nullptr);
    platform::resetUiLanguages();
    unsetenv("PKCS11_LANG");
    std::filesystem::remove_all(m_folder);
  }

  // An empty body removes the file that an earlier row may have left, so only the registry and the
  // defaults remain. The stream is a temporary that closes at the end of its statement, so the
  // text is written out before load() reads the folder.
  std::unique_ptr<MinidriverSettings> make(const std::string& settingsBody) {
    if (!settingsBody.empty()) std::ofstream(m_folder + "/kelvane.cfg") << "<Settings>" << settingsBody << "</Settings>";
    else std::filesystem::remove(m_folder + "/kelvane.cfg");
    return std::make_unique<MinidriverSettings>(u"Test Card", ConfigurationLoader::getInstance().load({m_folder}));
  }

  // Creating a key that exists just opens it, so several values can be written to one key in turn.
  // The card key is that of Test Card, whatever name the settings hold at the time.
  void write(const Write& w) {
    HKEY key = nullptr;
    const std::u16string& path = w.where == Where::Policy ? kPolicyKey : kCardKey;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    DWORD type = REG_DWORD;
    std::vector<BYTE> bytes;
    if (auto* n = std::get_if<DWORD>(&w.data)) {
      // A DWORD is stored low byte first: 0x0102 gives 02 01 00 00.
      bytes = {static_cast<BYTE>(*n), static_cast<BYTE>(*n >> 8), static_cast<BYTE>(*n >> 16),
               static_cast<BYTE>(*n >> 24)};
    } else if (auto* t = std::get_if<std::u16string>(&w.data)) {
      type = REG_SZ;
      bytes = wideBytes(*t);
    } else {
      type = REG_MULTI_SZ;
      // The list a, b becomes a 0 b 0 0: wideBytes ends each entry, and the extra zero character
      // after the loop ends the list.
      for (const auto& s : std::get<std::vector<std::u16string>>(w.data)) {
        auto b = wideBytes(s);
        bytes.insert(bytes.end(), b.begin(), b.end());
      }
      bytes.insert(bytes.end(), {0, 0});
    }
    ASSERT_EQ(RegSetValueExW(key, w.name.c_str(), 0, type, bytes.data(), static_cast<DWORD>(bytes.size())),
              ERROR_SUCCESS);
    RegCloseKey(key);
  }

  // at() throws for a name that is not in the table, so a misspelt row fails instead of passing
  // unnoticed.
  Result get(const MinidriverSettings& settings, const std::string& getter) { return kGetters.at(getter)(settings); }

  std::string m_folder;
};

struct Case {
  const char* name;
  // Written in order into a fresh store. A text may be stored where a number is read: "7" is
  // stored as 37 00 00 00 and comes back as 0x37.
  std::vector<Write> registry;
  // Numbers are parsed from the start of the text: "  45x" gives 45, "abc" gives 0, and
  // "2147483648", one above the largest int, gives 0, while "-1" comes back as 0xFFFFFFFF. A flag
  // is true for the word true in mixed case as well, but "1" and " true " with blanks are false.
  std::string xml;  // the body of <Settings>; empty: no file
  std::string getter;
  // The kind counts as well as the value: DWORD{0}, int 0 and false are unequal as Results.
  Result expected;
  // Null leaves the variable unset. A known name is accepted in lower case too (fr_fr gives 1); an
  // unknown one such as xx_XX falls through to the card key's language.
  const char* pkcs11Lang = nullptr;
  // Absent means 0x0409. An unknown language under the card key falls through to this one. An
  // empty value there skips the file as well: with IT_IT in the file, 0x0419 still decides and
  // gives 9.
  std::optional<LANGID> userLanguage = std::nullopt;
  // Counts when the user's language has no name: 0x0405 has none, so 0x0416 decides and gives 6.
  // With 0x0406 here neither has one, and the result is 0.
  std::optional<LANGID> systemLanguage = std::nullopt;
};

// Inserts the text unescaped, so a < or & in it would break the XML.
std::string prop(const char* name, const char* text) {
  return std::string("<Property Name=\"") + name + "\">" + text + "</Property>";
}

// Certification mode overrides other settings (PinPolicy 5 reads as 0), a disabled cache gates the
// data, credential and SM caches, and PIN substitution needs biometrics. Where a setting reads
// both keys, the policy key wins over the card key, and the file comes after the registry. Some
// settings ignore a key: EnableSSO and PinCachePolicy are not taken from the card key. Zero is not
// treated alike either: LogLevel 0 counts as absent, while PinCachePolicy 0 is kept.
TEST_F(MinidriverSettingsTest, SourcesCouplingsAndParsing) {
  const auto P = Where::Policy;
  const auto C = Where::Card;
  using L = std::vector<std::u16string>;
  // Shared by the rows about services. A policy list hides this entry even when no item of the
  // list is usable, as with a.exe and b.exe, which have no separator.
  const std::string services =
      "<Collection Name=\"ServiceAsUserApp\"><S>" + prop("FileName", "xml.exe") + prop("SHA", "xx") + "</S></Collection>";
  // In a service list a leading separator adds no piece: ";b.exe;22" has two and is kept,
  // "a.exe;1;2" has three and is dropped. U+00E9 is narrowed in two ways: to the UTF-8 bytes C3 A9
  // in a service name, to the single byte E9 in the language file's path. The file can also use a
  // name of its own, such as VirtualFileEnabled for EnableVirtualFileSystem.
  const std::vector<Case> cases = {
      {"certification mode forces root management", {{C, u"CertificationMode", 1u}, {C, u"DisableMSRootManagement", 0u}},
       "", "DisableMSRootManagement", true},
      {"certification mode forces propagation off",
       {{C, u"CertificationMode", 1u}, {C, u"TurnOffRootCertificatePropagation", 0u}}, "",
       "TurnOffRootCertificatePropagation", true},
      {"certification mode clears the PIN policy", {{C, u"CertificationMode", 1u}, {C, u"PinPolicy", 5u}}, "",
       "PinPolicy", DWORD{0}},
      {"certification mode from the file", {{C, u"PinPolicy", 5u}}, prop("CertificationMode", "true"), "PinPolicy",
       DWORD{0}},
      {"PIN policy without certification mode", {{C, u"PinPolicy", 5u}}, "", "PinPolicy", DWORD{5}},
      {"cache off gates the data cache", {{C, u"EnableCache", 0u}, {C, u"EnableDataCache", 1u}}, "", "EnableDataCache",
       false},
      {"cache off gates the credential cache", {}, prop("EnableCache", "false"), "EnableCredentialCache", false},
      {"cache off gates the SM cache", {{C, u"EnableCache", 0u}}, "", "EnableCredentialSMCache", false},
      {"data cache on its own", {{C, u"EnableDataCache", 0u}}, "", "EnableDataCache", false},
      {"log level 0 in policy counts as absent", {{P, u"LogLevel", 0u}, {C, u"LogLevel", 5u}}, "", "LogLevel",
       DWORD{5}},
      {"log level 0 everywhere falls to the file", {{P, u"LogLevel", 0u}, {C, u"LogLevel", 0u}}, prop("LogLevel", "4"),
       "LogLevel", DWORD{4}},
      {"log level from the policy first", {{P, u"LogLevel", 6u}, {C, u"LogLevel", 5u}}, "", "LogLevel", DWORD{6}},
      {"SSO under the card key is ignored", {{C, u"EnableSSO", 1u}}, "", "EnableSSO", false},
      {"SSO under the card key, file value applies", {{C, u"EnableSSO", 0u}}, prop("EnableSSO", "true"), "EnableSSO",
       true},
      {"PIN cache policy 0 is kept", {{P, u"PinCachePolicy", 0u}}, "", "PinCachePolicy", DWORD{0}},
      {"PIN cache policy default", {{C, u"PinCachePolicy", 0u}}, "", "PinCachePolicy", DWORD{3}},
      {"biometric policy 0 beats the card's 1", {{P, u"EnableBiometric", 0u}, {C, u"EnableBiometric", 1u}}, "",
       "EnableBiometric", false},
      {"biometric from the card", {{C, u"EnableBiometric", 1u}}, "", "EnableBiometric", true},
      {"AllowUI FALSE", {}, prop("AllowUI", "FALSE"), "AllowUI", false},
      {"AllowUI 1 is false", {}, prop("AllowUI", "1"), "AllowUI", false},
      {"AllowUI mixed-case TRUE", {}, prop("AllowUI", "tRuE"), "AllowUI", true},
      {"AllowUI registry 0 wins over the default", {{C, u"AllowUI", 0u}}, "", "AllowUI", false},
      {"EnableCache with blanks is false", {}, prop("EnableCache", " true "), "EnableCache", false},
      {"PIN-pad timeout of letters", {}, prop("PinPadTimeoutDelay", "abc"), "PinPadTimeoutDelay", DWORD{0}},
      {"PIN-pad timeout with blanks and a letter", {}, prop("PinPadTimeoutDelay", "  45x"), "PinPadTimeoutDelay",
       DWORD{45}},
      {"PIN-pad timeout default", {}, "", "PinPadTimeoutDelay", DWORD{30}},
      {"negative file number is handed out unsigned", {}, prop("PinTimeout", "-1"), "PinTimeout", DWORD{0xFFFFFFFF}},
      {"number beyond 32 bits", {}, prop("PinTimeout", "2147483648"), "PinTimeout", DWORD{0}},
      {"substitution without biometrics", {{C, u"SubstitutePinWithBio", 1u}}, "", "SubstitutePinWithBio", false},
      {"substitution with biometrics", {{C, u"SubstitutePinWithBio", 1u}, {P, u"EnableBiometric", 1u}}, "",
       "SubstitutePinWithBio", true},
      {"services: no separator gives none and hides the file's", {{P, u"ServiceAsUserApp", L{u"a.exe", u"b.exe"}}},
       services, "ServiceAsUserApp", Services{}},
      {"services: three pieces dropped, leading separator kept",
       {{P, u"ServiceAsUserApp", L{u"a.exe;1;2", u";b.exe;22", u"c\u00e9.exe;33"}}}, "", "ServiceAsUserApp",
       Services{{"b.exe", "22"}, {"c\xc3\xa9.exe", "33"}}},
      {"services from the file", {}, services, "ServiceAsUserApp", Services{{"xml.exe", "xx"}}},
      {"services under the card key are ignored", {{C, u"ServiceAsUserApp", L{u"a.exe;1"}}}, services,
       "ServiceAsUserApp", Services{{"xml.exe", "xx"}}},
      {"PKCS11_LANG in lower case", {}, "", "Language", 1, "fr_fr"},
      {"unknown PKCS11_LANG falls to the card's language", {{C, u"Language", u"DE_DE"}}, "", "Language", 2, "xx_XX"},
      {"file language", {}, prop("Language", "IT_IT"), "Language", 3},
      {"empty card language skips the file", {{C, u"Language", u""}}, prop("Language", "IT_IT"), "Language", 9, nullptr,
       0x0419},
      {"unknown card language falls to the UI", {{C, u"Language", u"Klingon"}}, "", "Language", 12, nullptr, 0x0411},
      {"UI language without a name falls to the system's", {}, "", "Language", 6, nullptr, 0x0405, 0x0416},
      {"no UI language name at all", {}, "", "Language", 0, nullptr, 0x0405, 0x0406},
      {"Portuguese of Portugal", {}, "", "Language", 5, nullptr, 0x0816},
      {"Arabic of Morocco only", {}, "", "Language", 0, nullptr, 0x0401, 0x0405},
      {"log path from the card when the policy's is empty", {{P, u"LogPath", u""}, {C, u"LogPath", u"C:\\Logs"}}, "",
       "LogPath", std::u16string(u"C:\\Logs")},
      {"log path from the file", {}, prop("LogPath", "/var/log/md"), "LogPath", std::u16string(u"/var/log/md")},
      {"language file narrowed", {{C, u"LanguageFile", u"C:\\t\u00e9xt.json"}}, "", "LanguageFile",
       std::string("C:\\t\xe9xt.json")},
      {"registry name of the NIST key type", {{C, u"useNistDefaultKeyType", 1u}}, "", "UseNistDefaultKeyType", true},
      {"file name of the NIST key type", {}, prop("UseNistDefaultKeyType", "true"), "UseNistDefaultKeyType", true},
      {"file name of the virtual file system", {}, prop("VirtualFileEnabled", "false"), "EnableVirtualFileSystem",
       false},
      {"registry name is not the file's", {}, prop("EnableVirtualFileSystem", "false"), "EnableVirtualFileSystem", true},
      {"serial number format PAN", {}, prop("SerialNumberFormat", "PAN"), "SerialNumberFormat", 1},
      {"serial number format in lower case", {}, prop("SerialNumberFormat", "pan"), "SerialNumberFormat", 0},
      {"serial number format with a trailing blank", {}, prop("SerialNumberFormat", "CPLC "), "SerialNumberFormat", 0},
      {"serial number format only in the file", {{C, u"SerialNumberFormat", u"Binary"}}, "", "SerialNumberFormat", 0},
      {"serial number origin CIAInfo", {}, prop("SerialNumberOrigin", "CIAInfo"), "SerialNumberOrigin", 3},
      {"PACE domain parameter default", {{C, u"PaceDomainParameter", 1u}}, "", "PaceDomainParameter", DWORD{255}},
      {"SM mode from the card", {{C, u"SMMode", u"OPACITY"}}, prop("SMMode", "PACE"), "SMMode", 2},
      {"SM mode from the file", {}, prop("SMMode", "SCP07"), "SMMode", 5},
      {"a text value read as a number", {{C, u"CredentialDisplayMode", u"7"}}, "", "CredentialDisplayMode",
       DWORD{0x37}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh store for each row, so that values written by the previous one cannot answer.
    platform::setRegistryStore(platform::makeMemoryRegistryStore());
    for (const auto& w : c.registry) write(w);
    if (c.pkcs11Lang) setenv("PKCS11_LANG", c.pkcs11Lang, 1);
    else unsetenv("PKCS11_LANG");
    platform::setUiLanguages(c.userLanguage.value_or(0x0409), c.systemLanguage.value_or(0x0409));
    // Built last, so the row holds whether a source is read at construction or by the getter.
    auto settings = make(c.xml);
    Result got = get(*settings, c.getter);
    EXPECT_TRUE(got == c.expected) << c.getter << ": got " << describe(got) << ", expected " << describe(c.expected);
  }
}

// Each registry value set only under the policy key, then only under the card key.
TEST_F(MinidriverSettingsTest, EachSettingReadsItsOwnKeys) {
  enum Src { C, P, PC };
  struct Row {
    const char* getter;
    // The registry's name for the value, which can differ from the getter's: useNistDefaultKeyType
    // starts in lower case.
    std::u16string value;
    Src source;
    Data data;
    Result whenRead;
    Result byDefault;
  };
  // In each row the value read differs from the default, such as 77 for numbers and the opposite
  // for flags, so a key that is wrongly ignored or wrongly read shows up.
  const std::vector<Row> rows = {
      {"AllowUI", u"AllowUI", C, 0u, false, true},
      {"BioDeviceCaptureTimeout", u"BioDeviceCaptureTimeout", C, 77u, DWORD{77}, DWORD{0}},
      {"CardReconnectAllowed", u"CardReconnectAllowed", C, 1u, true, false},
      {"CertificationMode", u"CertificationMode", C, 1u, true, false},
      {"CheckCardModification", u"CheckCardModification", C, 1u, true, false},
      {"CredentialDisplayMode", u"CredentialDisplayMode", C, 77u, DWORD{77}, DWORD{1}},
      {"CredentialSMEntryTimeout", u"CredentialSMEntryTimeout", C, 77u, DWORD{77}, DWORD{60}},
      {"CredentialSMRequestInterval", u"CredentialSMRequestInterval", C, 77u, DWORD{77}, DWORD{10}},
      {"DisableDeprecatedCryptographicAlgorithms", u"DisableDeprecatedCryptographicAlgorithms", C, 1u, true, false},
      {"DisableGetUIDForContactlessDetection", u"DisableGetUIDForContactlessDetection", P, 1u, true, false},
      {"DisableKeyHistoryCreation", u"DisableKeyHistoryCreation", C, 1u, true, false},
      {"DisableKeyHistoryUpdate", u"DisableKeyHistoryUpdate", C, 1u, true, false},
      {"DisableKeyTypeConstraint", u"DisableKeyTypeConstraint", C, 1u, true, false},
      {"DisableMSRootManagement", u"DisableMSRootManagement", C, 1u, true, false},
      {"DisableOffCardCertificate", u"DisableOffCardCertificate", C, 1u, true, false},
      {"DisableSignatureOnCardHash", u"DisableSignatureOnCardHash", C, 1u, true, false},
      {"DisableSM", u"DisableSM", C, 1u, true, false},
      {"EnableBiometric", u"EnableBiometric", PC, 1u, true, false},
      {"EnableCache", u"EnableCache", C, 0u, false, true},
      {"EnableCredentialCache", u"EnableCredentialCache", C, 0u, false, true},
      {"EnableCredentialSMCache", u"EnableCredentialSMCache", C, 0u, false, true},
      {"EnableDataCache", u"EnableDataCache", C, 0u, false, true},
      {"EnableForceSM", u"EnableForceSM", C, 1u, true, false},
      {"EnablePinPad", u"EnablePinPad", C, 1u, true, false},
      {"EnableSSO", u"EnableSSO", P, 1u, true, false},
      {"EnableVirtualFileSystem", u"EnableVirtualFileSystem", C, 0u, false, true},
      {"IgnoreAttestationKey", u"IgnoreAttestationKey", C, 0u, false, true},
      {"IgnoreCardAuthenticationKey", u"IgnoreCardAuthenticationKey", C, 1u, true, false},
      {"IgnoreFullSignatureKey", u"IgnoreFullSignatureKey", C, 1u, true, false},
      {"IgnoreKeySpareContainer", u"IgnoreKeySpareContainer", C, 1u, true, false},
      {"LanguageFile", u"LanguageFile", C, u"x.json", std::string("x.json"), std::string()},
      {"LogLevel", u"LogLevel", PC, 77u, DWORD{77}, DWORD{0}},
      {"LogPath", u"LogPath", PC, u"/tmp/l", std::u16string(u"/tmp/l"), std::u16string()},
      {"MinidriverCacheMode", u"MinidriverCacheMode", C, 77u, DWORD{77}, DWORD{3}},
      {"OpacityTrustedRootsFile", u"OpacityTrustedRootsFile", C, u"/etc/roots.pem", std::string("/etc/roots.pem"),
       std::string()},
      {"PinCachePolicy", u"PinCachePolicy", P, 77u, DWORD{77}, DWORD{3}},
      {"PinPadReauthenticationAfterChangePin", u"PinPadReauthenticationAfterChangePin", C, 0u, false, true},
      {"PinPadTimeoutDelay", u"PinPadTimeoutDelay", C, 77u, DWORD{77}, DWORD{30}},
      {"PinPolicy", u"PinPolicy", C, 77u, DWORD{77}, DWORD{0}},
      {"PinTimeout", u"PinTimeout", C, 77u, DWORD{77}, DWORD{0}},
      {"ServiceAsUserApp", u"ServiceAsUserApp", P, std::vector<std::u16string>{u"a.exe;1"}, Services{{"a.exe", "1"}},
       Services{}},
      {"SMMode", u"SMMode", C, u"ISO", 1, 0},
      {"TurnOffRootCertificatePropagation", u"TurnOffRootCertificatePropagation", C, 1u, true, false},
      {"UseGuidAsContainerName", u"UseGuidAsContainerName", C, 1u, true, false},
      {"UseNistDefaultKeyType", u"useNistDefaultKeyType", C, 1u, true, false},
  };
  for (const auto& row : rows) {
    for (Where where : {Where::Policy, Where::Card}) {
      SCOPED_TRACE(std::string(row.getter) + (where == Where::Policy ? " under the policy key" : " under the card key"));
      platform::setRegistryStore(platform::makeMemoryRegistryStore());
      write({where, row.value, row.data});
      // Apart from PC, the two comparisons must agree. For a card-only setting, source == P is
      // false: under the card key false == false gives true and whenRead is expected; under the
      // policy key false == true gives false and byDefault is expected.
      bool read = row.source == PC || (row.source == P) == (where == Where::Policy);
      // No file exists here, so what remains after the registry is the built-in default.
      Result got = get(*make(""), row.getter);
      const Result& expected = read ? row.whenRead : row.byDefault;
      EXPECT_TRUE(got == expected) << "got " << describe(got) << ", expected " << describe(expected);
    }
  }
}

// A number and a text setting, each read from the policy key, then the card key, then the file:
// the values a test writes (v1..v3 to the registry, the file's own) and how each reads back.
struct KeptSetting {
  const char* getter;
  std::u16string name;
  const char* fileValue;
  Data v1, v2, v3;
  // These lines must stand for the same values as v1 and v2, since r1 and r2 are what the tests
  // expect after writing them.
  const char* regLine1;  // the .reg lines of the card key's values v1 and v2 in a registry file
  const char* regLine2;
  // All four differ within a row, so a wrong answer also tells which source it came from.
  Result fromFile, r1, r2, r3;
};

const std::vector<KeptSetting>& keptSettings() {
  static const std::vector<KeptSetting> rows = {
      {"LogLevel", u"LogLevel", "1", 3u, 5u, 6u, "\"LogLevel\"=dword:00000003", "\"LogLevel\"=dword:00000005",
       DWORD{1}, DWORD{3}, DWORD{5}, DWORD{6}},
      {"LogPath", u"LogPath", "/file", u"/three", u"/five", u"/six", "\"LogPath\"=\"/three\"", "\"LogPath\"=\"/five\"",
       std::u16string(u"/file"), std::u16string(u"/three"), std::u16string(u"/five"), std::u16string(u"/six")},
  };
  return rows;
}

void expectRead(const MinidriverSettings& settings, const KeptSetting& row, const Result& expected) {
  const Result got = kGetters.at(row.getter)(settings);
  EXPECT_TRUE(got == expected) << "got " << describe(got) << ", expected " << describe(expected);
}

// One settings object serves a whole row, so a changed answer can only come from reading the
// registry again. For LogLevel the answers run 1 from the file, 5 from the card key, 6 from the
// policy key, and 5 again once the policy key is deleted.
TEST_F(MinidriverSettingsTest, EveryCallReadsTheRegistryAfresh) {
  for (const KeptSetting& row : keptSettings()) {
    SCOPED_TRACE(row.getter);
    platform::setRegistryStore(platform::makeMemoryRegistryStore());
    auto settings = make(prop(row.getter, row.fileValue));
    expectRead(*settings, row, row.fromFile);
    write({Where::Card, row.name, row.v2});
    expectRead(*settings, row, row.r2);
    write({Where::Policy, row.name, row.v3});
    expectRead(*settings, row, row.r3);
    EXPECT_EQ(RegDeleteKeyW(HKEY_LOCAL_MACHINE, kPolicyKey.c_str()), ERROR_SUCCESS);
    expectRead(*settings, row, row.r2);
  }
  // The file is read once: changing it later changes nothing.
  auto settings = make(prop("LogLevel", "4"));
  // The new file sets PinTimeout to 9, yet the object still answers the default 0, because the
  // file it was built from held only LogLevel.
  std::ofstream(m_folder + "/kelvane.cfg") << "<Settings>" << prop("PinTimeout", "9") << "</Settings>";
  EXPECT_EQ(settings->getPinTimeout(), 0u);
}

// The values kept between calls still follow the registry file: a rewrite from outside, a write
// through another store of the same file, a re-key.
TEST_F(MinidriverSettingsTest, KeptValuesFollowTheRegistryFileAndTheCardName) {
  const std::string file = m_folder + "/registry.reg";
  for (const KeptSetting& row : keptSettings()) {
    SCOPED_TRACE(row.getter);
    // Writes a whole new file and renames it over the old one, so a reader finds either the old or
    // the new content. The stream is closed at the end of its statement, before the rename.
    auto writeFile = [&](const char* line) {
      const std::string temp = file + ".new";
      std::ofstream(temp) << "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Cryptography\\Calais\\SmartCards\\Test Card]\n"
                          << line << "\n";
      std::rename(temp.c_str(), file.c_str());
    };
    writeFile(row.regLine1);
    const auto store = platform::makeFileRegistryStore(file);
    platform::setRegistryStore(store);
    auto settings = make(prop(row.getter, row.fileValue));
    expectRead(*settings, row, row.r1);
    expectRead(*settings, row, row.r1);
    // For LogLevel the old and new lines have the same length, 00000003 against 00000005, so the
    // file size alone does not reveal the change.
    writeFile(row.regLine2);
    expectRead(*settings, row, row.r2);
    // Another process's write: a store of its own over the same file.
    platform::setRegistryStore(platform::makeFileRegistryStore(file));
    write({Where::Card, row.name, row.v3});
    // This store did not make the write itself; a read through it must still find v3 in the file.
    platform::setRegistryStore(store);
    expectRead(*settings, row, row.r3);
    // Other Card has no key, so the value falls back to kelvane.cfg. Returning to the old name
    // must bring r3 again, with nothing left over from the other card.
    settings->setCardName(u"Other Card");
    expectRead(*settings, row, row.fromFile);
    settings->setCardName(u"Test Card");
    expectRead(*settings, row, row.r3);
    std::filesystem::remove(file);
    expectRead(*settings, row, row.fromFile);
  }
}

TEST_F(MinidriverSettingsTest, ANewCardNameWithoutKeyFallsBackToTheFile) {
  write({Where::Card, u"EnablePinPad", 1u});
  write({Where::Card, u"PinPadTimeoutDelay", 90u});
  auto settings = make(prop("PinPadTimeoutDelay", "45"));
  EXPECT_TRUE(settings->getEnablePinPad());
  EXPECT_EQ(settings->getPinPadTimeoutDelay(), 90u);
  // No key exists for this name: EnablePinPad goes to its default false, and the timeout goes from
  // the card's 90 to the file's 45, not to the default 30.
  settings->setCardName(u"Unknown Card");
  EXPECT_EQ(settings->cardKeyPath(), u"SOFTWARE\\Microsoft\\Cryptography\\Calais\\SmartCards\\Unknown Card");
  EXPECT_FALSE(settings->getEnablePinPad());
  EXPECT_EQ(settings->getPinPadTimeoutDelay(), 45u);
  EXPECT_TRUE(settings->getAllowUI());
  settings->setCardName(u"Test Card");
  EXPECT_TRUE(settings->getEnablePinPad());
}

TEST(LanguageNames, IdentifiersToNames) {
  // The low ten bits are the language, the rest the region: 0x0416 and 0x0816 share language 0x16
  // but give PT_BR and PT_PT. The two English and the two French entries share one name each,
  // while Arabic gets a name for 0x1801 and not for 0x0401. An identifier without a name, 0
  // included, gives an empty string.
  const std::vector<std::pair<LANGID, const char*>> cases = {
      {0x0409, "EN_US"}, {0x0809, "EN_US"}, {0x040C, "FR_FR"}, {0x0C0C, "FR_FR"}, {0x0407, "DE_DE"},
      {0x0410, "IT_IT"}, {0x0C0A, "ES_ES"}, {0x0416, "PT_BR"}, {0x0816, "PT_PT"}, {0x0413, "NL_NL"},
      {0x0437, "KA_GE"}, {0x0418, "RO_RO"}, {0x0419, "RU_RU"}, {0x0425, "ET_EE"}, {0x0415, "PL_PL"},
      {0x0411, "JA_JP"}, {0x1801, "AR_MA"}, {0x0401, ""},      {0x0456, "GL_ES"}, {0x0856, ""},
      {0x0403, "CA_ES"}, {0x0803, ""},      {0x042B, ""},      {0x0000, ""},
  };
  for (const auto& [id, name] : cases) EXPECT_EQ(MinidriverSettings::languageNameFromLangId(id), name) << std::hex << id;
}

}  // namespace
