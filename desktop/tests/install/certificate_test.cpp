// The certificate and key, parsed back with OpenSSL and checked element by element.
#include "desktop/src/install/certificate.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <string>
#include <vector>

#include "common/crypto.h"
#include "common/encoding.h"
#include "tests/e2e/testhost/test_host.h"

namespace quilban::desktop::install {
namespace {

template <class T, void (*Free)(T*)>
struct Deleter {
    void operator()(T* p) const { Free(p); }
};
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using P8Ptr = std::unique_ptr<PKCS8_PRIV_KEY_INFO, Deleter<PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free>>;

// The DER inside a PEM text, after checking the layout: CR LF after every line, 64-character
// base64 lines (the last may be shorter), the begin and end lines naming `label`.
std::string der_of_pem(std::string const& pem, std::string const& label) {
    std::vector<std::string> lines;
    std::size_t at = 0;
    while (at < pem.size()) {
        auto const crlf = pem.find("\r\n", at);
        if (crlf == std::string::npos) {
            ADD_FAILURE() << "text after the last CR LF";
            return {};
        }
        lines.push_back(pem.substr(at, crlf - at));
        at = crlf + 2;
    }
    EXPECT_GE(lines.size(), 3u);
    if (lines.size() < 3) return {};
    EXPECT_EQ(lines.front(), "-----BEGIN " + label + "-----");
    EXPECT_EQ(lines.back(), "-----END " + label + "-----");
    std::string b64;
    for (std::size_t i = 1; i + 1 < lines.size(); ++i) {
        EXPECT_EQ(lines[i].find('\n'), std::string::npos);
        if (i + 2 < lines.size()) {
            EXPECT_EQ(lines[i].size(), 64u) << "line " << i;
        } else {
            EXPECT_LE(lines[i].size(), 64u);
        }
        EXPECT_GT(lines[i].size(), 0u);
        b64 += lines[i];
    }
    auto const der = common::base64_decode(b64, common::base64_std_padded());
    EXPECT_TRUE(der.bytes.has_value());
    return der.bytes.value_or("");
}

X509Ptr parse_cert(std::string const& der) {
    auto const* p = reinterpret_cast<unsigned char const*>(der.data());
    X509Ptr x(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    EXPECT_TRUE(x);
    EXPECT_EQ(p, reinterpret_cast<unsigned char const*>(der.data()) + der.size()) << "bytes after the certificate";
    return x;
}

std::string string_of(ASN1_STRING const* s) {
    return std::string(reinterpret_cast<char const*>(ASN1_STRING_get0_data(s)),
                       static_cast<std::size_t>(ASN1_STRING_length(s)));
}

std::string public_point(X509* x) {
    X509_PUBKEY* pub = X509_get_X509_PUBKEY(x);
    ASN1_OBJECT* alg = nullptr;
    unsigned char const* pk = nullptr;
    int pklen = 0;
    X509_ALGOR* pa = nullptr;
    EXPECT_EQ(X509_PUBKEY_get0_param(&alg, &pk, &pklen, &pa, pub), 1);
    EXPECT_EQ(OBJ_obj2nid(alg), NID_X9_62_id_ecPublicKey);
    int ptype = 0;
    void const* pval = nullptr;
    X509_ALGOR_get0(nullptr, &ptype, &pval, pa);
    EXPECT_EQ(ptype, V_ASN1_OBJECT) << "the curve must be named";
    if (ptype == V_ASN1_OBJECT) { EXPECT_EQ(OBJ_obj2nid(static_cast<ASN1_OBJECT const*>(pval)), NID_X9_62_prime256v1); }
    return std::string(reinterpret_cast<char const*>(pk), static_cast<std::size_t>(pklen));
}

std::string serial_of(X509* x) {
    BIGNUM* bn = ASN1_INTEGER_to_BN(X509_get0_serialNumber(x), nullptr);
    std::string out(static_cast<std::size_t>(BN_num_bytes(bn)), '\0');
    BN_bn2bin(bn, reinterpret_cast<unsigned char*>(out.data()));
    BN_free(bn);
    return out;
}

struct SanCase {
    std::string address;
    std::string cn;     // the trimmed address
    int type;           // GEN_IPADD or GEN_DNS
    std::string value;  // the name's bytes
    std::string label;  // the test.s name
};

class CertificateProfile : public ::testing::TestWithParam<SanCase> {};

TEST_P(CertificateProfile, EveryElement) {
    SanCase const& c = GetParam();
    auto pair = self_signed_certificate(c.address);
    ASSERT_TRUE(pair) << pair.error();
    std::string const cert_der = der_of_pem(pair->cert_pem, "CERTIFICATE");
    std::string const key_der = der_of_pem(pair->key_pem, "PRIVATE KEY");
    X509Ptr x = parse_cert(cert_der);
    ASSERT_TRUE(x);

    EXPECT_EQ(X509_get_version(x.get()), X509_VERSION_3);

    // Key: P-256 with the point uncompressed.
    std::string const point = public_point(x.get());
    ASSERT_EQ(point.size(), 65u);
    EXPECT_EQ(static_cast<unsigned char>(point[0]), 0x04);

    // Serial: the first 20 bytes of the point's SHA-256, top bit cleared, as a positive INTEGER.
    std::string expected = common::sha256_bytes(point).substr(0, 20);
    expected[0] = static_cast<char>(expected[0] & 0x7f);
    while (!expected.empty() && expected[0] == 0) expected.erase(0, 1);
    EXPECT_EQ(serial_of(x.get()), expected);
    EXPECT_EQ(ASN1_STRING_type(X509_get0_serialNumber(x.get())), V_ASN1_INTEGER);

    // Signature: ecdsa-with-SHA256 without parameters, outside and inside the signed part.
    ASN1_BIT_STRING const* sig = nullptr;
    X509_ALGOR const* outer = nullptr;
    X509_get0_signature(&sig, &outer, x.get());
    for (X509_ALGOR const* alg : {outer, X509_get0_tbs_sigalg(x.get())}) {
        ASN1_OBJECT const* obj = nullptr;
        int ptype = 0;
        X509_ALGOR_get0(&obj, &ptype, nullptr, alg);
        EXPECT_EQ(OBJ_obj2nid(obj), NID_ecdsa_with_SHA256);
        EXPECT_EQ(ptype, V_ASN1_UNDEF) << "parameters must be absent";
    }
    PkeyPtr cert_key(X509_get_pubkey(x.get()));
    EXPECT_EQ(X509_verify(x.get(), cert_key.get()), 1) << "signed with its own key";

    // Names: subject = issuer = CN then O, one per RDN, both UTF8String.
    X509_NAME* subject = X509_get_subject_name(x.get());
    EXPECT_EQ(X509_NAME_cmp(subject, X509_get_issuer_name(x.get())), 0);
    ASSERT_EQ(X509_NAME_entry_count(subject), 2);
    struct Rdn {
        int nid;
        std::string value;
    } const rdns[] = {{NID_commonName, c.cn}, {NID_organizationName, "Sandrilo self-host"}};
    for (int i = 0; i < 2; ++i) {
        X509_NAME_ENTRY* e = X509_NAME_get_entry(subject, i);
        EXPECT_EQ(OBJ_obj2nid(X509_NAME_ENTRY_get_object(e)), rdns[i].nid);
        EXPECT_EQ(X509_NAME_ENTRY_set(e), i) << "each attribute in its own RDN";
        ASN1_STRING const* v = X509_NAME_ENTRY_get_data(e);
        EXPECT_EQ(ASN1_STRING_type(v), V_ASN1_UTF8STRING);
        EXPECT_EQ(string_of(v), rdns[i].value);
    }

    // Validity: UTCTime 1975 and GeneralizedTime 4096, to the second.
    ASN1_TIME const* nb = X509_get0_notBefore(x.get());
    ASN1_TIME const* na = X509_get0_notAfter(x.get());
    EXPECT_EQ(ASN1_STRING_type(nb), V_ASN1_UTCTIME);
    EXPECT_EQ(string_of(nb), "750101000000Z");
    EXPECT_EQ(ASN1_STRING_type(na), V_ASN1_GENERALIZEDTIME);
    EXPECT_EQ(string_of(na), "40960101000000Z");

    // Exactly one extension: a non-critical subjectAltName with one name.
    ASSERT_EQ(X509_get_ext_count(x.get()), 1);
    X509_EXTENSION* ext = X509_get_ext(x.get(), 0);
    EXPECT_EQ(OBJ_obj2nid(X509_EXTENSION_get_object(ext)), NID_subject_alt_name);
    EXPECT_EQ(X509_EXTENSION_get_critical(ext), 0);
    auto* names = static_cast<GENERAL_NAMES*>(X509V3_EXT_d2i(ext));
    ASSERT_NE(names, nullptr);
    ASSERT_EQ(sk_GENERAL_NAME_num(names), 1);
    int type = 0;
    auto* value = static_cast<ASN1_STRING*>(GENERAL_NAME_get0_value(sk_GENERAL_NAME_value(names, 0), &type));
    EXPECT_EQ(type, c.type);
    EXPECT_EQ(string_of(value), c.value);
    GENERAL_NAMES_free(names);

    // Key: unencrypted PKCS #8 v1, id-ecPublicKey on prime256v1, an ECPrivateKey v1 with the
    // 32-byte scalar and the public point but no curve parameters: 138 bytes in all.
    EXPECT_EQ(key_der.size(), 138u);
    auto const* kp = reinterpret_cast<unsigned char const*>(key_der.data());
    P8Ptr p8(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &kp, static_cast<long>(key_der.size())));
    ASSERT_TRUE(p8);
    ASN1_OBJECT const* key_alg = nullptr;
    unsigned char const* inner = nullptr;
    int inner_len = 0;
    X509_ALGOR const* key_algor = nullptr;
    ASSERT_EQ(PKCS8_pkey_get0(&key_alg, &inner, &inner_len, &key_algor, p8.get()), 1);
    EXPECT_EQ(OBJ_obj2nid(key_alg), NID_X9_62_id_ecPublicKey);
    int kptype = 0;
    void const* kpval = nullptr;
    X509_ALGOR_get0(nullptr, &kptype, &kpval, key_algor);
    ASSERT_EQ(kptype, V_ASN1_OBJECT);
    EXPECT_EQ(OBJ_obj2nid(static_cast<ASN1_OBJECT const*>(kpval)), NID_X9_62_prime256v1);
    // SEQUENCE (long form length), then the version: INTEGER 0, which is PKCS #8 v1.
    EXPECT_EQ(key_der.substr(0, 6), std::string("\x30\x81\x87\x02\x01\x00", 6));
    // ECPrivateKey: SEQUENCE { INTEGER 1, OCTET STRING (32), [1] BIT STRING (point) }.
    std::string const ec(reinterpret_cast<char const*>(inner), static_cast<std::size_t>(inner_len));
    ASSERT_EQ(ec.size(), 109u);
    EXPECT_EQ(ec.substr(0, 7), std::string("\x30\x6b\x02\x01\x01\x04\x20", 7));
    EXPECT_EQ(ec.substr(39, 5), std::string("\xa1\x44\x03\x42\x00", 5)) << "[1] public key, no [0] parameters";
    EXPECT_EQ(ec.substr(44), point);

    kp = reinterpret_cast<unsigned char const*>(key_der.data());
    PkeyPtr key(d2i_AutoPrivateKey(nullptr, &kp, static_cast<long>(key_der.size())));
    ASSERT_TRUE(key);
    EXPECT_EQ(X509_check_private_key(x.get(), key.get()), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Names, CertificateProfile,
    ::testing::Values(SanCase{"192.0.2.7", "192.0.2.7", GEN_IPADD, std::string("\xc0\x00\x02\x07", 4), "Ipv4"},
                      SanCase{" \t127.0.0.1\n", "127.0.0.1", GEN_IPADD, std::string("\x7f\x00\x00\x01", 4),
                              "Ipv4Blanks"},
                      SanCase{"2001:db8::1", "2001:db8::1", GEN_IPADD,
                              std::string("\x20\x01\x0d\xb8\0\0\0\0\0\0\0\0\0\0\0\x01", 16), "Ipv6"},
                      SanCase{"node.example.org ", "node.example.org", GEN_DNS, "node.example.org", "HostName"},
                      SanCase{"999.1.1.1", "999.1.1.1", GEN_DNS, "999.1.1.1", "DottedName"}),
    [](::testing::TestParamInfo<SanCase> const& info) { return info.param.label; });

TEST(Certificate, LongHostNameFitsTheName) {
    // Longer than X.520's 64-character bound on commonName, as a 253-byte host name may be.
    std::string const host = std::string(60, 'a') + "." + std::string(60, 'b') + ".example.org";
    auto pair = self_signed_certificate(host);
    ASSERT_TRUE(pair) << pair.error();
    X509Ptr x = parse_cert(der_of_pem(pair->cert_pem, "CERTIFICATE"));
    ASSERT_TRUE(x);
    EXPECT_EQ(string_of(X509_NAME_ENTRY_get_data(X509_NAME_get_entry(X509_get_subject_name(x.get()), 0))), host);
}

TEST(Certificate, EachCallMakesANewKey) {
    auto a = self_signed_certificate("192.0.2.7");
    auto b = self_signed_certificate("192.0.2.7");
    ASSERT_TRUE(a && b);
    EXPECT_NE(a->key_pem, b->key_pem);
    EXPECT_NE(a->cert_pem, b->cert_pem);
    X509Ptr xa = parse_cert(der_of_pem(a->cert_pem, "CERTIFICATE"));
    X509Ptr xb = parse_cert(der_of_pem(b->cert_pem, "CERTIFICATE"));
    ASSERT_TRUE(xa && xb);
    EXPECT_NE(serial_of(xa.get()), serial_of(xb.get()));
    EXPECT_NE(public_point(xa.get()), public_point(xb.get()));
}

TEST(Certificate, RefusesWhatCannotBeAName) {
    for (std::string_view address : {"", "   ", "пример.рф"}) {
        auto r = self_signed_certificate(address);
        EXPECT_FALSE(r) << address;
        EXPECT_FALSE(r.error().empty());
    }
}

TEST(Certificate, PinMatchesOpenssl) {
    auto pair = self_signed_certificate("192.0.2.7");
    ASSERT_TRUE(pair);
    std::string const pin = common::sha256_hex(der_of_pem(pair->cert_pem, "CERTIFICATE"));
    auto const r = tests::e2e::run_program({"sh", "-c", "openssl x509 -outform der | sha256sum"}, pair->cert_pem);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, pin + "  -\n");
}

TEST(Certificate, PemLayout) {
    std::string const pem = pem_encode("CERTIFICATE", std::string(100, '\x01'));
    std::string const line = common::base64_encode(std::string(48, '\x01'), common::base64_std_padded());
    ASSERT_EQ(line.size(), 64u);
    std::string const tail = common::base64_encode(std::string(4, '\x01'), common::base64_std_padded());
    EXPECT_EQ(pem, "-----BEGIN CERTIFICATE-----\r\n" + line + "\r\n" + line + "\r\n" + tail + "\r\n" +
                       "-----END CERTIFICATE-----\r\n");
}

}  // namespace
}  // namespace quilban::desktop::install
