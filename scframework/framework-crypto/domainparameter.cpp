/*
 * Holds the built-in elliptic curves and checks curve parameters that come from elsewhere. The
 * text rows of kCurveRows are parsed once into BuiltInCurve entries, which feed two registries,
 * one keyed by name and one by OID, and the plain ECParameter objects that standardEcParameter
 * hands out. These tables are function-local statics, so whichever caller comes first builds them
 * and the order of static initialisation does not matter. validateEcParameter stands apart from
 * the tables: it runs cheap range checks first and ends with the scalar multiplication that proves
 * the generator's order.
 */
#include "scframework/framework-crypto/domainparameter.h"

#include <openssl/bn.h>

#include <memory>
#include <utility>
#include <vector>

namespace scframework::crypto {

// Stores the values without any check; validateEcParameter does the checking. Order and cofactor
// exist twice, here and inside the curve, and the two copies have to agree for validation to pass.
ECParameter::ECParameter(const ECCurve& curve, const ECPoint& generator, const BigInteger& order,
                         int32_t cofactor)
    : m_curve(curve), m_generator(generator), m_order(order), m_cofactor(cofactor) {}

// The order and cofactor go to the ECParameter base, so a named curve can be used wherever plain
// parameters are expected. Name, OID and key size are labels and are not compared with the curve's
// numbers.
NamedCurve::NamedCurve(std::string name, std::string oid, int32_t keySize, const ECCurve& curve,
                       ECPoint generator, BigInteger order, int32_t cofactor)
    : ECParameter(curve, generator, order, cofactor),
      m_name(std::move(name)),
      m_oid(std::move(oid)),
      m_keySize(keySize) {}

// The order is p, g, q. All three have the same type, so a caller that swaps g and q still
// compiles. Nothing is checked here.
DHParameter::DHParameter(const BigInteger& p, const BigInteger& g, const BigInteger& q)
    : m_p(p), m_g(g), m_q(q) {}

namespace {

// Published values: NIST curves from SEC 2 / FIPS 186-4 (a = p - 3), Brainpool curves from
// RFC 5639. Hexadecimal groups ending in h, read by the BigInteger text constructor.
struct CurveRow {
  // The exact key of the by-name registry. Matching is by whole string, so the spelling here
  // decides what a lookup finds.
  const char* name;
  const char* oid;
  // Size of the field in bits, not bytes. For secp521r1 it is 521, no multiple of 8, so a
  // conversion to bytes has to round up, to 66.
  int32_t keySize;
  // Selects the class built for the row: NistECCurve, which is given no a, or ECFpCurve, which
  // needs one. A row with false here must therefore have a non-null a.
  bool nist;
  const char* p;
  const char* a;  // null for the NIST curves
  const char* b;
  const char* gx;
  const char* gy;
  const char* n;
};

// The r1 and t1 rows of one Brainpool size share p and n and differ in a, b and the generator. The
// t1 rows have a = p - 3 as the NIST curves do (for brainpoolP256t1, p ends in 5377 and a in
// 5374), yet they spell a out because they are built through the general class. A new row needs a
// name and an OID not used before, or the registries keep the earlier row.
const CurveRow kCurveRows[] = {
    {"prime192v1", "1.2.840.10045.3.1.1", 192, true,
     /* p  */ "FFFFFFFF FFFFFFFF FFFFFFFF FFFFFFFE FFFFFFFF FFFFFFFFh",
     /* a  */ nullptr,
     /* b  */ "64210519 E59C80E7 0FA7E9AB 72243049 FEB8DEEC C146B9B1h",
     /* Gx */ "188DA80E B03090F6 7CBF20EB 43A18800 F4FF0AFD 82FF1012h",
     /* Gy */ "07192B95 FFC8DA78 631011ED 6B24CDD5 73F977A1 1E794811h",
     /* n  */ "FFFFFFFF FFFFFFFF FFFFFFFF 99DEF836 146BC9B1 B4D22831h",
    },
    {"secp224r1", "1.3.132.0.33", 224, true,
     /* p  */ "FFFFFFFF FFFFFFFF FFFFFFFF FFFFFFFF 00000000 00000000 00000001h",
     /* a  */ nullptr,
     /* b  */ "B4050A85 0C04B3AB F5413256 5044B0B7 D7BFD8BA 270B3943 2355FFB4h",
     /* Gx */ "B70E0CBD 6BB4BF7F 321390B9 4A03C1D3 56C21122 343280D6 115C1D21h",
     /* Gy */ "BD376388 B5F723FB 4C22DFE6 CD4375A0 5A074764 44D58199 85007E34h",
     /* n  */ "FFFFFFFF FFFFFFFF FFFFFFFF FFFF16A2 E0B8F03E 13DD2945 5C5C2A3Dh",
    },
    {"prime256v1", "1.2.840.10045.3.1.7", 256, true,
     /* p  */ "FFFFFFFF 00000001 00000000 00000000 00000000 FFFFFFFF FFFFFFFF FFFFFFFFh",
     /* a  */ nullptr,
     /* b  */ "5AC635D8 AA3A93E7 B3EBBD55 769886BC 651D06B0 CC53B0F6 3BCE3C3E 27D2604Bh",
     /* Gx */ "6B17D1F2 E12C4247 F8BCE6E5 63A440F2 77037D81 2DEB33A0 F4A13945 D898C296h",
     /* Gy */ "4FE342E2 FE1A7F9B 8EE7EB4A 7C0F9E16 2BCE3357 6B315ECE CBB64068 37BF51F5h",
     /* n  */ "FFFFFFFF 00000000 FFFFFFFF FFFFFFFF BCE6FAAD A7179E84 F3B9CAC2 FC632551h",
    },
    {"secp384r1", "1.3.132.0.34", 384, true,
     /* p  */ "FFFFFFFF FFFFFFFF FFFFFFFF FFFFFFFF FFFFFFFF FFFFFFFF FFFFFFFF FFFFFFFE FFFFFFFF 00000000 00000000 FFFFFFFFh",
     /* a  */ nullptr,
     /* b  */ "B3312FA7 E23EE7E4 988E056B E3F82D19 181D9C6E FE814112 0314088F 5013875A C656398D 8A2ED19D 2A85C8ED D3EC2AEFh",
     /* Gx */ "AA87CA22 BE8B0537 8EB1C71E F320AD74 6E1D3B62 8BA79B98 59F741E0 82542A38 5502F25D BF55296C 3A545E38 72760AB7h",
     /* Gy */ "3617DE4A 96262C6F 5D9E98BF 9292DC29 F8F41DBD 289A147C E9DA3113 B5F0B8C0 0A60B1CE 1D7E819D 7A431D7C 90EA0E5Fh",
     /* n  */ "FFFFFFFF FFFFFFFF FFFFFFFF FFFFFFFF FFFFFFFF FFFFFFFF C7634D81 F4372DDF 581A0DB2 48B0A77A ECEC196A CCC52973h",
    },
    {"secp521r1", "1.3.132.0.35", 521, true,
     /* p  */ "01FF FFFFFFFF FFFFFFFF FFFFFFFF FFFFFFFF FFFFFFFF FFFFFFFF FFFFFFFF FFFFFFFF FFFFFFFF FFFFFFFF FFFFFFFF FFFFFFFF FFFFFFFF FFFFFFFF FFFFFFFF FFFFFFFFh",
     /* a  */ nullptr,
     /* b  */ "0051 953EB961 8E1C9A1F 929A21A0 B68540EE A2DA725B 99B315F3 B8B48991 8EF109E1 56193951 EC7E937B 1652C0BD 3BB1BF07 3573DF88 3D2C34F1 EF451FD4 6B503F00h",
     /* Gx */ "00C6 858E06B7 0404E9CD 9E3ECB66 2395B442 9C648139 053FB521 F828AF60 6B4D3DBA A14B5E77 EFE75928 FE1DC127 A2FFA8DE 3348B3C1 856A429B F97E7E31 C2E5BD66h",
     /* Gy */ "0118 39296A78 9A3BC004 5C8A5FB4 2C7D1BD9 98F54449 579B4468 17AFBD17 273E662C 97EE7299 5EF42640 C550B901 3FAD0761 353C7086 A272C240 88BE9476 9FD16650h",
     /* n  */ "01FF FFFFFFFF FFFFFFFF FFFFFFFF FFFFFFFF FFFFFFFF FFFFFFFF FFFFFFFF FFFFFFFA 51868783 BF2F966B 7FCC0148 F709A5D0 3BB5C9B8 899C47AE BB6FB71E 91386409h",
    },
    {"brainpoolP160r1", "1.3.36.3.3.2.8.1.1.1", 160, false,
     /* p  */ "E95E4A5F 737059DC 60DFC7AD 95B3D813 9515620Fh",
     /* a  */ "340E7BE2 A280EB74 E2BE61BA DA745D97 E8F7C300h",
     /* b  */ "1E589A85 95423412 134FAA2D BDEC95C8 D8675E58h",
     /* Gx */ "BED5AF16 EA3F6A4F 62938C46 31EB5AF7 BDBCDBC3h",
     /* Gy */ "1667CB47 7A1A8EC3 38F94741 669C9763 16DA6321h",
     /* n  */ "E95E4A5F 737059DC 60DF5991 D4502940 9E60FC09h",
    },
    {"brainpoolP160t1", "1.3.36.3.3.2.8.1.1.2", 160, false,
     /* p  */ "E95E4A5F 737059DC 60DFC7AD 95B3D813 9515620Fh",
     /* a  */ "E95E4A5F 737059DC 60DFC7AD 95B3D813 9515620Ch",
     /* b  */ "7A556B6D AE535B7B 51ED2C4D 7DAA7A0B 5C55F380h",
     /* Gx */ "B199B13B 9B34EFC1 397E64BA EB05ACC2 65FF2378h",
     /* Gy */ "ADD6718B 7C7C1961 F0991B84 24437721 52C9E0ADh",
     /* n  */ "E95E4A5F 737059DC 60DF5991 D4502940 9E60FC09h",
    },
    {"brainpoolP192r1", "1.3.36.3.3.2.8.1.1.3", 192, false,
     /* p  */ "C302F41D 932A36CD A7A34630 93D18DB7 8FCE476D E1A86297h",
     /* a  */ "6A911740 76B1E0E1 9C39C031 FE8685C1 CAE040E5 C69A28EFh",
     /* b  */ "469A28EF 7C28CCA3 DC721D04 4F4496BC CA7EF414 6FBF25C9h",
     /* Gx */ "C0A0647E AAB6A487 53B033C5 6CB0F090 0A2F5C48 53375FD6h",
     /* Gy */ "14B69086 6ABD5BB8 8B5F4828 C1490002 E6773FA2 FA299B8Fh",
     /* n  */ "C302F41D 932A36CD A7A3462F 9E9E916B 5BE8F102 9AC4ACC1h",
    },
    {"brainpoolP192t1", "1.3.36.3.3.2.8.1.1.4", 192, false,
     /* p  */ "C302F41D 932A36CD A7A34630 93D18DB7 8FCE476D E1A86297h",
     /* a  */ "C302F41D 932A36CD A7A34630 93D18DB7 8FCE476D E1A86294h",
     /* b  */ "13D56FFA EC78681E 68F9DEB4 3B35BEC2 FB68542E 27897B79h",
     /* Gx */ "3AE9E58C 82F63C30 282E1FE7 BBF43FA7 2C446AF6 F4618129h",
     /* Gy */ "097E2C56 67C2223A 902AB5CA 449D0084 B7E5B3DE 7CCC01C9h",
     /* n  */ "C302F41D 932A36CD A7A3462F 9E9E916B 5BE8F102 9AC4ACC1h",
    },
    {"brainpoolP224r1", "1.3.36.3.3.2.8.1.1.5", 224, false,
     /* p  */ "D7C134AA 26436686 2A183025 75D1D787 B09F0757 97DA89F5 7EC8C0FFh",
     /* a  */ "68A5E62C A9CE6C1C 299803A6 C1530B51 4E182AD8 B0042A59 CAD29F43h",
     /* b  */ "2580F63C CFE44138 870713B1 A92369E3 3E2135D2 66DBB372 386C400Bh",
     /* Gx */ "0D9029AD 2C7E5CF4 340823B2 A87DC68C 9E4CE317 4C1E6EFD EE12C07Dh",
     /* Gy */ "58AA56F7 72C0726F 24C6B89E 4ECDAC24 354B9E99 CAA3F6D3 761402CDh",
     /* n  */ "D7C134AA 26436686 2A183025 75D0FB98 D116BC4B 6DDEBCA3 A5A7939Fh",
    },
    {"brainpoolP224t1", "1.3.36.3.3.2.8.1.1.6", 224, false,
     /* p  */ "D7C134AA 26436686 2A183025 75D1D787 B09F0757 97DA89F5 7EC8C0FFh",
     /* a  */ "D7C134AA 26436686 2A183025 75D1D787 B09F0757 97DA89F5 7EC8C0FCh",
     /* b  */ "4B337D93 4104CD7B EF271BF6 0CED1ED2 0DA14C08 B3BB64F1 8A60888Dh",
     /* Gx */ "6AB1E344 CE25FF38 96424E7F FE14762E CB49F892 8AC0C760 29B4D580h",
     /* Gy */ "0374E9F5 143E568C D23F3F4D 7C0D4B1E 41C8CC0D 1C6ABD5F 1A46DB4Ch",
     /* n  */ "D7C134AA 26436686 2A183025 75D0FB98 D116BC4B 6DDEBCA3 A5A7939Fh",
    },
    {"brainpoolP256r1", "1.3.36.3.3.2.8.1.1.7", 256, false,
     /* p  */ "A9FB57DB A1EEA9BC 3E660A90 9D838D72 6E3BF623 D5262028 2013481D 1F6E5377h",
     /* a  */ "7D5A0975 FC2C3057 EEF67530 417AFFE7 FB8055C1 26DC5C6C E94A4B44 F330B5D9h",
     /* b  */ "26DC5C6C E94A4B44 F330B5D9 BBD77CBF 95841629 5CF7E1CE 6BCCDC18 FF8C07B6h",
     /* Gx */ "8BD2AEB9 CB7E57CB 2C4B482F FC81B7AF B9DE27E1 E3BD23C2 3A4453BD 9ACE3262h",
     /* Gy */ "547EF835 C3DAC4FD 97F8461A 14611DC9 C2774513 2DED8E54 5C1D54C7 2F046997h",
     /* n  */ "A9FB57DB A1EEA9BC 3E660A90 9D838D71 8C397AA3 B561A6F7 901E0E82 974856A7h",
    },
    {"brainpoolP256t1", "1.3.36.3.3.2.8.1.1.8", 256, false,
     /* p  */ "A9FB57DB A1EEA9BC 3E660A90 9D838D72 6E3BF623 D5262028 2013481D 1F6E5377h",
     /* a  */ "A9FB57DB A1EEA9BC 3E660A90 9D838D72 6E3BF623 D5262028 2013481D 1F6E5374h",
     /* b  */ "662C61C4 30D84EA4 FE66A773 3D0B76B7 BF93EBC4 AF2F4925 6AE58101 FEE92B04h",
     /* Gx */ "A3E8EB3C C1CFE7B7 732213B2 3A656149 AFA142C4 7AAFBC2B 79A19156 2E1305F4h",
     /* Gy */ "2D996C82 3439C56D 7F7B22E1 4644417E 69BCB6DE 39D02700 1DABE8F3 5B25C9BEh",
     /* n  */ "A9FB57DB A1EEA9BC 3E660A90 9D838D71 8C397AA3 B561A6F7 901E0E82 974856A7h",
    },
    {"brainpoolP320r1", "1.3.36.3.3.2.8.1.1.9", 320, false,
     /* p  */ "D35E4720 36BC4FB7 E13C785E D201E065 F98FCFA6 F6F40DEF 4F92B9EC 7893EC28 FCD412B1 F1B32E27h",
     /* a  */ "3EE30B56 8FBAB0F8 83CCEBD4 6D3F3BB8 A2A73513 F5EB79DA 66190EB0 85FFA9F4 92F375A9 7D860EB4h",
     /* b  */ "52088394 9DFDBC42 D3AD1986 40688A6F E13F4134 9554B49A CC31DCCD 88453981 6F5EB4AC 8FB1F1A6h",
     /* Gx */ "43BD7E9A FB53D8B8 5289BCC4 8EE5BFE6 F20137D1 0A087EB6 E7871E2A 10A599C7 10AF8D0D 39E20611h",
     /* Gy */ "14FDD055 45EC1CC8 AB409324 7F77275E 0743FFED 117182EA A9C77877 AAAC6AC7 D35245D1 692E8EE1h",
     /* n  */ "D35E4720 36BC4FB7 E13C785E D201E065 F98FCFA5 B68F12A3 2D482EC7 EE8658E9 8691555B 44C59311h",
    },
    {"brainpoolP320t1", "1.3.36.3.3.2.8.1.1.10", 320, false,
     /* p  */ "D35E4720 36BC4FB7 E13C785E D201E065 F98FCFA6 F6F40DEF 4F92B9EC 7893EC28 FCD412B1 F1B32E27h",
     /* a  */ "D35E4720 36BC4FB7 E13C785E D201E065 F98FCFA6 F6F40DEF 4F92B9EC 7893EC28 FCD412B1 F1B32E24h",
     /* b  */ "A7F561E0 38EB1ED5 60B3D147 DB782013 064C19F2 7ED27C67 80AAF77F B8A547CE B5B4FEF4 22340353h",
     /* Gx */ "925BE9FB 01AFC6FB 4D3E7D49 90010F81 3408AB10 6C4F09CB 7EE07868 CC136FFF 3357F624 A21BED52h",
     /* Gy */ "63BA3A7A 27483EBF 6671DBEF 7ABB30EB EE084E58 A0B077AD 42A5A098 9D1EE71B 1B9BC045 5FB0D2C3h",
     /* n  */ "D35E4720 36BC4FB7 E13C785E D201E065 F98FCFA5 B68F12A3 2D482EC7 EE8658E9 8691555B 44C59311h",
    },
    {"brainpoolP384r1", "1.3.36.3.3.2.8.1.1.11", 384, false,
     /* p  */ "8CB91E82 A3386D28 0F5D6F7E 50E641DF 152F7109 ED5456B4 12B1DA19 7FB71123 ACD3A729 901D1A71 87470013 3107EC53h",
     /* a  */ "7BC382C6 3D8C150C 3C72080A CE05AFA0 C2BEA28E 4FB22787 139165EF BA91F90F 8AA5814A 503AD4EB 04A8C7DD 22CE2826h",
     /* b  */ "04A8C7DD 22CE2826 8B39B554 16F0447C 2FB77DE1 07DCD2A6 2E880EA5 3EEB62D5 7CB43902 95DBC994 3AB78696 FA504C11h",
     /* Gx */ "1D1C64F0 68CF45FF A2A63A81 B7C13F6B 8847A3E7 7EF14FE3 DB7FCAFE 0CBD10E8 E826E034 36D646AA EF87B2E2 47D4AF1Eh",
     /* Gy */ "8ABE1D75 20F9C2A4 5CB1EB8E 95CFD552 62B70B29 FEEC5864 E19C054F F9912928 0E464621 77918111 42820341 263C5315h",
     /* n  */ "8CB91E82 A3386D28 0F5D6F7E 50E641DF 152F7109 ED5456B3 1F166E6C AC0425A7 CF3AB6AF 6B7FC310 3B883202 E9046565h",
    },
    {"brainpoolP384t1", "1.3.36.3.3.2.8.1.1.12", 384, false,
     /* p  */ "8CB91E82 A3386D28 0F5D6F7E 50E641DF 152F7109 ED5456B4 12B1DA19 7FB71123 ACD3A729 901D1A71 87470013 3107EC53h",
     /* a  */ "8CB91E82 A3386D28 0F5D6F7E 50E641DF 152F7109 ED5456B4 12B1DA19 7FB71123 ACD3A729 901D1A71 87470013 3107EC50h",
     /* b  */ "7F519EAD A7BDA81B D826DBA6 47910F8C 4B9346ED 8CCDC64E 4B1ABD11 756DCE1D 2074AA26 3B88805C ED70355A 33B471EEh",
     /* Gx */ "18DE98B0 2DB9A306 F2AFCD72 35F72A81 9B80AB12 EBD65317 2476FECD 462AABFF C4FF191B 946A5F54 D8D0AA2F 418808CCh",
     /* Gy */ "25AB0569 62D30651 A114AFD2 755AD336 747F9347 5B7A1FCA 3B88F2B6 A208CCFE 46940858 4DC2B291 2675BF5B 9E582928h",
     /* n  */ "8CB91E82 A3386D28 0F5D6F7E 50E641DF 152F7109 ED5456B3 1F166E6C AC0425A7 CF3AB6AF 6B7FC310 3B883202 E9046565h",
    },
    {"brainpoolP512r1", "1.3.36.3.3.2.8.1.1.13", 512, false,
     /* p  */ "AADD9DB8 DBE9C48B 3FD4E6AE 33C9FC07 CB308DB3 B3C9D20E D6639CCA 70330871 7D4D9B00 9BC66842 AECDA12A E6A380E6 2881FF2F 2D82C685 28AA6056 583A48F3h",
     /* a  */ "7830A331 8B603B89 E2327145 AC234CC5 94CBDD8D 3DF91610 A83441CA EA9863BC 2DED5D5A A8253AA1 0A2EF1C9 8B9AC8B5 7F1117A7 2BF2C7B9 E7C1AC4D 77FC94CAh",
     /* b  */ "3DF91610 A83441CA EA9863BC 2DED5D5A A8253AA1 0A2EF1C9 8B9AC8B5 7F1117A7 2BF2C7B9 E7C1AC4D 77FC94CA DC083E67 984050B7 5EBAE5DD 2809BD63 8016F723h",
     /* Gx */ "81AEE4BD D82ED964 5A21322E 9C4C6A93 85ED9F70 B5D916C1 B43B62EE F4D0098E FF3B1F78 E2D0D48D 50D1687B 93B97D5F 7C6D5047 406A5E68 8B352209 BCB9F822h",
     /* Gy */ "7DDE385D 566332EC C0EABFA9 CF7822FD F209F700 24A57B1A A000C55B 881F8111 B2DCDE49 4A5F485E 5BCA4BD8 8A2763AE D1CA2B2F A8F05406 78CD1E0F 3AD80892h",
     /* n  */ "AADD9DB8 DBE9C48B 3FD4E6AE 33C9FC07 CB308DB3 B3C9D20E D6639CCA 70330870 553E5C41 4CA92619 41866119 7FAC1047 1DB1D381 085DDADD B5879682 9CA90069h",
    },
    {"brainpoolP512t1", "1.3.36.3.3.2.8.1.1.14", 512, false,
     /* p  */ "AADD9DB8 DBE9C48B 3FD4E6AE 33C9FC07 CB308DB3 B3C9D20E D6639CCA 70330871 7D4D9B00 9BC66842 AECDA12A E6A380E6 2881FF2F 2D82C685 28AA6056 583A48F3h",
     /* a  */ "AADD9DB8 DBE9C48B 3FD4E6AE 33C9FC07 CB308DB3 B3C9D20E D6639CCA 70330871 7D4D9B00 9BC66842 AECDA12A E6A380E6 2881FF2F 2D82C685 28AA6056 583A48F0h",
     /* b  */ "7CBBBCF9 441CFAB7 6E1890E4 6884EAE3 21F70C0B CB498152 7897504B EC3E36A6 2BCDFA23 04976540 F6450085 F2DAE145 C22553B4 65763689 180EA257 1867423Eh",
     /* Gx */ "640ECE5C 12788717 B9C1BA06 CBC2A6FE BA858424 58C56DDE 9DB1758D 39C0313D 82BA5173 5CDB3EA4 99AA77A7 D6943A64 F7A3F25F E26F06B5 1BAA2696 FA9035DAh",
     /* Gy */ "5B534BD5 95F5AF0F A2C89237 6C84ACE1 BB4E3019 B71634C0 1131159C AE03CEE9 D9932184 BEEF216B D71DF2DA DF86A627 306ECFF9 6DBB8BAC E198B61E 00F8B332h",
     /* n  */ "AADD9DB8 DBE9C48B 3FD4E6AE 33C9FC07 CB308DB3 B3C9D20E D6639CCA 70330870 553E5C41 4CA92619 41866119 7FAC1047 1DB1D381 085DDADD B5879682 9CA90069h",
    },
};

// One parsed row: the curve object with the two parameter sets built from it. The entry owns the
// curve, so it must outlive every use of the pointers and references taken from it.
struct BuiltInCurve {
  // Held on the heap so that the curve's address stays the same when the entry is moved into the
  // vector.
  std::unique_ptr<ECFpCurve> curve;
  NamedCurve named;
  // The same numbers as named but without name, OID and key size; standardEcParameter returns a
  // pointer to this member.
  ECParameter standard;
};

// Parses each row into numbers, builds the curve from them, then both parameter sets from the
// curve. Cofactor 1 is used for every row, so n is the number of points on the whole curve.
std::vector<BuiltInCurve> buildCurves() {
  std::vector<BuiltInCurve> curves;
  // Room for all rows at once, so entries are not moved again while the vector fills.
  curves.reserve(std::size(kCurveRows));
  for (const CurveRow& row : kCurveRows) {
    const BigInteger p(row.p);
    const BigInteger b(row.b);
    const BigInteger n(row.n);
    std::unique_ptr<ECFpCurve> curve;
    // Mind the argument order: NistECCurve takes p, n, b, while ECFpCurve takes p, a, b, n and the
    // cofactor. All of these numbers are BigIntegers, so a mix-up would compile. The null a of a
    // NIST row must not reach the BigInteger constructor.
    if (row.nist) curve = std::make_unique<NistECCurve>(p, n, b);
    else curve = std::make_unique<ECFpCurve>(p, BigInteger(row.a), b, n, 1);
    const ECPoint g(BigInteger(row.gx), BigInteger(row.gy));
    NamedCurve named(row.name, row.oid, row.keySize, *curve, g, n, 1);
    ECParameter standard(*curve, g, n, 1);
    // The move of curve has to come after named and standard are built, since both read *curve and
    // the pointer is empty afterwards. The curve object itself stays where it is.
    curves.push_back(BuiltInCurve{std::move(curve), std::move(named), std::move(standard)});
  }
  return curves;
}

const std::vector<BuiltInCurve>& builtInCurves() {
  // Built on the first call, under the language's guarantee that concurrent first calls wait for
  // one another. The vector is const, so the addresses of its entries hold until the process shuts
  // down.
  static const std::vector<BuiltInCurve> curves = buildCurves();
  return curves;
}

using Registry = std::map<std::string, NamedCurve>;

// Copies the named curves into a map keyed by OID or by name. Both maps hold the same 19 curves,
// since no name and no OID occurs twice in the rows. Calling builtInCurves from here makes the
// curves finish construction before the registry does, so at exit they are destroyed after it.
Registry buildRegistry(bool byOid) {
  Registry registry;
  for (const BuiltInCurve& entry : builtInCurves()) {
    const std::string& key = byOid ? entry.named.getOid() : entry.named.getName();
    registry.emplace(key, entry.named);  // an existing key is kept
  }
  return registry;
}

// Built while the library loads, after the curves they copy.
[[maybe_unused]] const bool kLoaded = (namedCurvesByName(), namedCurvesByOid(), true);

}  // namespace

const ECFpCurve& emptyPrimeFieldCurve() {
  // One shared object for all callers, created on first use, so a reference to it stays valid
  // however early in start-up it was taken.
  static const ECFpCurve empty;
  return empty;
}

// The reference is to a static map that does not change after it is built, so threads may read it
// together without a lock.
const std::map<std::string, NamedCurve>& namedCurvesByName() {
  static const Registry registry = buildRegistry(false);
  return registry;
}

const std::map<std::string, NamedCurve>& namedCurvesByOid() {
  static const Registry registry = buildRegistry(true);
  return registry;
}

// Tries the text as an OID first and then as a name; an OID is digits and dots, so the two cannot
// be confused. Both comparisons are exact: "1.2.840.10045.3.1.7" and "prime256v1" give the same
// curve, while "secp256r1" or "PRIME256V1" give nullopt. The result is a copy that the caller may
// keep.
std::optional<NamedCurve> namedCurveFromName(std::string text) {
  const Registry& byOid = namedCurvesByOid();
  if (auto it = byOid.find(text); it != byOid.end()) return it->second;
  const Registry& byName = namedCurvesByName();
  if (auto it = byName.find(text); it != byName.end()) return it->second;
  return std::nullopt;
}

// Searches by name only, so an OID gives null. The pointer leads into the static curve table: the
// caller must not delete it and may keep it while the program runs.
const ECParameter* standardEcParameter(const std::string& name) {
  for (const BuiltInCurve& entry : builtInCurves())
    if (entry.named.getName() == name) return &entry.standard;
  return nullptr;
}

namespace {

using Bn = std::unique_ptr<BIGNUM, decltype(&BN_free)>;

// Hands the value to OpenSSL's probabilistic test. A failed allocation counts as not prime, so
// trouble in here leads to a refusal and not to an accepted parameter.
bool isProbablePrime(const BigInteger& value) {
  // BN_bin2bn reads its bytes as an unsigned big-endian number, so a sign has to be dealt with
  // before the conversion.
  if (value.isNegative()) return false;
  const std::vector<uint8_t> bytes = bigIntegerToByteVector(value);
  Bn bn(BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), nullptr), &BN_free);
  if (!bn) return false;
  std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> ctx(BN_CTX_new(), &BN_CTX_free);
  if (!ctx) return false;
  // BN_check_prime gives 1 for a probable prime, 0 for a composite and -1 for an error, so a test
  // for non-zero would let errors through.
  return BN_check_prime(bn.get(), ctx.get(), nullptr) == 1;
}

// True for the reduced residues 0 to p - 1. The value p itself is refused although it is congruent
// to 0, which leaves one accepted form for each field element.
bool inField(const BigInteger& value, const BigInteger& p) {
  return !value.isNegative() && value.compare(p) < 0;
}

}  // namespace

// Returns true when the numbers describe a non-singular curve over a prime field with a generator
// of prime order n. The order of the checks matters: the range and primality tests come first
// because the later arithmetic relies on a valid p and on reduced a and b, and the costly
// multiplication comes last.
bool validateEcParameter(const ECParameter& parameter) {
  const ECCurve& numbers = parameter.getCurve();
  const BigInteger& p = numbers.getPrime();
  const BigInteger& n = parameter.getOrder();
  const int32_t h = parameter.getCofactor();
  const ECPoint& g = parameter.getGenerator();

  // The equation y^2 = x^3 + ax + b and its point formulas need a field of characteristic above 3.
  // The two comparisons also spare small and even values the primality test.
  if (p.compare(BigInteger(3)) <= 0 || p.isEven() || !isProbablePrime(p)) return false;
  if (!inField(numbers.getA(), p) || !inField(numbers.getB(), p)) return false;
  // 4a^3 + 27b^2 != 0 (mod p): the curve is not singular.
  const BigInteger& a = numbers.getA();
  const BigInteger& b = numbers.getB();
  // The intermediate mod keeps the products short. With p = 23, a = 20 and b = 2: a^2 mod p is 9,
  // 9 * 20 * 4 = 720, plus 27 * 4 = 108 gives 828 = 36 * 23, so the result is 0 and the curve is
  // refused. With a = b = 1 the sum is 31, which leaves 8, and the check passes.
  const BigInteger discriminant =
      a.multiply(a).mod(p).multiply(a).multiply(4).add(b.multiply(b).multiply(27)).mod(p);
  if (discriminant.isZero()) return false;
  // The curve member must carry the same order and cofactor as the parameter.
  if (!(numbers.getOrder() == n) || numbers.getCofactor() != h) return false;
  // With a prime n, a point other than infinity that n takes to infinity has order exactly n, and
  // the last check depends on that.
  if (n.compare(BigInteger(1)) <= 0 || !isProbablePrime(n)) return false;
  // Zero is allowed through, because it stands for a cofactor that was not given and is handled in
  // the next branch.
  if (h < 0) return false;
  const BigInteger pPlusOne = p.add(BigInteger(1));
  // The Hasse interval is 4 * sqrt(p) wide, so an n larger than that has at most one multiple
  // inside it and the cofactor is settled without being stated. For p = 23 the limit is 16 * 23 =
  // 368, so n = 7 with its square 49 is refused.
  if (h == 0) {
    // No cofactor given: n > 4 * sqrt(p), that is n^2 > 16p, fixes n as the large subgroup.
    if (n.multiply(n).compare(p.multiply(16)) <= 0) return false;
  } else {
    // Hasse: (h*n - (p + 1))^2 <= 4p.
    const BigInteger gap = n.multiply(BigInteger(h)).subtract(pPlusOne);
    // Squaring removes the sign of the gap and avoids a square root. For p = 23, n = 7 and h = 4
    // the gap is 28 - 24 = 4, and 16 <= 92 passes; with h = 1 it is -17, and 289 > 92 is refused.
    if (gap.multiply(gap).compare(p.multiply(4)) > 0) return false;
  }
  // Infinity has to be ruled out here, because n times infinity is infinity and would satisfy the
  // last check for any n.
  if (g.isInfinity() || !inField(g.getX(), p) || !inField(g.getY(), p)) return false;
  const ECFpCurve curve(numbers);
  // Has to precede the multiplication: the usual addition formulas do not involve b, so a point
  // off this curve would be multiplied on a different one and the result would say nothing about
  // this curve.
  if (!curve.isOnCurve(g)) return false;
  // Since n is prime and g is not infinity, reaching infinity proves that g has order n and not a
  // smaller one.
  return curve.multiply(n, g).isInfinity();
}

}  // namespace scframework::crypto
