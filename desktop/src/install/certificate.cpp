#include "desktop/src/install/certificate.h"

#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

#include "common/crypto.h"
#include "common/encoding.h"
#include "common/text.h"
#include "desktop/src/install/ip_text.h"

namespace quilban::desktop::install {

namespace {

template <class T, void (*Free)(T*)>
struct Deleter {
    void operator()(T* p) const { Free(p); }
};
template <class T, void (*Free)(T*)>
using Owned = std::unique_ptr<T, Deleter<T, Free>>;

using Pkey = Owned<EVP_PKEY, EVP_PKEY_free>;
using Cert = Owned<X509, X509_free>;
using Name = Owned<X509_NAME, X509_NAME_free>;
using Time = Owned<ASN1_TIME, ASN1_STRING_free>;
using Integer = Owned<ASN1_INTEGER, ASN1_INTEGER_free>;
using Bignum = Owned<BIGNUM, BN_free>;
using Names = Owned<GENERAL_NAMES, GENERAL_NAMES_free>;
using Pkcs8 = Owned<PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free>;

// The generator's own text for the last failure, as the deploy shows it.
std::string openssl_error(std::string_view what) {
    unsigned long const code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) return std::string(what);
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    return std::string(what) + ": " + buf;
}

bool add_utf8_entry(X509_NAME* name, int nid, std::string_view value) {
    // The type given directly (not an MBSTRING_ flag) keeps it UTF8String whatever the library's
    // string mask says, and does not apply the 64-character bound that would refuse long names.
    return X509_NAME_add_entry_by_NID(name, nid, V_ASN1_UTF8STRING,
                                      reinterpret_cast<unsigned char const*>(value.data()),
                                      static_cast<int>(value.size()), -1, 0) == 1;
}

Time make_time(char const* text) {
    Time t(ASN1_TIME_new());
    if (t && ASN1_TIME_set_string(t.get(), text) != 1) t.reset();
    return t;
}

std::string der_of(X509* cert) {
    int const n = i2d_X509(cert, nullptr);
    if (n <= 0) return {};
    std::string out(static_cast<std::size_t>(n), '\0');
    auto* p = reinterpret_cast<unsigned char*>(out.data());
    i2d_X509(cert, &p);
    return out;
}

}  // namespace

std::string pem_encode(std::string_view label, std::string_view der) {
    std::string const b64 = common::base64_encode(der, common::base64_std_padded());
    std::string out = "-----BEGIN " + std::string(label) + "-----\r\n";
    for (std::size_t i = 0; i < b64.size(); i += 64) {
        out.append(b64, i, 64);
        out += "\r\n";
    }
    out += "-----END " + std::string(label) + "-----\r\n";
    return out;
}

Result<TlsKeyPair> self_signed_certificate(std::string_view address) {
    ERR_clear_error();
    std::string_view const a = common::trim(address);
    if (a.empty()) return fail("certificate subject alternative name is empty");

    Names sans(sk_GENERAL_NAME_new_null());
    if (!sans) return fail(openssl_error("cannot make the subject alternative name"));
    {
        GENERAL_NAME* gn = GENERAL_NAME_new();
        if (!gn) return fail(openssl_error("cannot make the subject alternative name"));
        if (auto const ip = parse_ip_text(a)) {
            ASN1_OCTET_STRING* octets = ASN1_OCTET_STRING_new();
            if (!octets || ASN1_OCTET_STRING_set(octets, reinterpret_cast<unsigned char const*>(ip->data()),
                                                 static_cast<int>(ip->size())) != 1) {
                ASN1_OCTET_STRING_free(octets);
                GENERAL_NAME_free(gn);
                return fail(openssl_error("cannot make the subject alternative name"));
            }
            GENERAL_NAME_set0_value(gn, GEN_IPADD, octets);
        } else {
            for (unsigned char c : a) {
                if (c >= 0x80) {
                    GENERAL_NAME_free(gn);
                    return fail("invalid DNS name: not ASCII: " + std::string(a));
                }
            }
            ASN1_IA5STRING* dns = ASN1_IA5STRING_new();
            if (!dns || ASN1_STRING_set(dns, a.data(), static_cast<int>(a.size())) != 1) {
                ASN1_IA5STRING_free(dns);
                GENERAL_NAME_free(gn);
                return fail(openssl_error("cannot make the subject alternative name"));
            }
            GENERAL_NAME_set0_value(gn, GEN_DNS, dns);
        }
        if (sk_GENERAL_NAME_push(sans.get(), gn) <= 0) {
            GENERAL_NAME_free(gn);
            return fail(openssl_error("cannot make the subject alternative name"));
        }
    }

    // The key comes from the library's default random source, which the operating system seeds.
    Pkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    if (!key) return fail(openssl_error("cannot generate the P-256 key"));

    unsigned char point[65];
    std::size_t point_len = 0;
    if (EVP_PKEY_set_utf8_string_param(key.get(), OSSL_PKEY_PARAM_EC_POINT_CONVERSION_FORMAT, "uncompressed") != 1 ||
        EVP_PKEY_get_octet_string_param(key.get(), OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point, &point_len) != 1 ||
        point_len != 65 || point[0] != 0x04) {
        return fail(openssl_error("cannot read the public point"));
    }

    // Serial: the point's digest, cut to 20 bytes and kept positive.
    auto digest = common::sha256(std::string_view(reinterpret_cast<char const*>(point), point_len));
    digest[0] &= 0x7f;
    Bignum serial_bn(BN_bin2bn(digest.data(), 20, nullptr));
    Integer serial(serial_bn ? BN_to_ASN1_INTEGER(serial_bn.get(), nullptr) : nullptr);
    if (!serial) return fail(openssl_error("cannot make the serial number"));

    Name name(X509_NAME_new());
    if (!name || !add_utf8_entry(name.get(), NID_commonName, a) ||
        !add_utf8_entry(name.get(), NID_organizationName, "Sandrilo self-host")) {
        return fail(openssl_error("cannot make the certificate name"));
    }

    // RFC 5280: UTCTime through 2049, GeneralizedTime from 2050; the text's length picks the type.
    Time not_before = make_time("750101000000Z");
    Time not_after = make_time("40960101000000Z");
    if (!not_before || !not_after) return fail(openssl_error("cannot make the validity"));

    Cert cert(X509_new());
    if (!cert || X509_set_version(cert.get(), X509_VERSION_3) != 1 ||
        X509_set_serialNumber(cert.get(), serial.get()) != 1 || X509_set_subject_name(cert.get(), name.get()) != 1 ||
        X509_set_issuer_name(cert.get(), name.get()) != 1 || X509_set1_notBefore(cert.get(), not_before.get()) != 1 ||
        X509_set1_notAfter(cert.get(), not_after.get()) != 1 || X509_set_pubkey(cert.get(), key.get()) != 1 ||
        X509_add1_ext_i2d(cert.get(), NID_subject_alt_name, sans.get(), 0, X509V3_ADD_DEFAULT) != 1) {
        return fail(openssl_error("cannot build the certificate"));
    }
    if (X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0) return fail(openssl_error("cannot sign the certificate"));

    std::string const cert_der = der_of(cert.get());
    if (cert_der.empty()) return fail(openssl_error("cannot encode the certificate"));

    Pkcs8 p8(EVP_PKEY2PKCS8(key.get()));
    if (!p8) return fail(openssl_error("cannot encode the private key"));
    int const key_len = i2d_PKCS8_PRIV_KEY_INFO(p8.get(), nullptr);
    if (key_len <= 0) return fail(openssl_error("cannot encode the private key"));
    std::string key_der(static_cast<std::size_t>(key_len), '\0');
    auto* kp = reinterpret_cast<unsigned char*>(key_der.data());
    i2d_PKCS8_PRIV_KEY_INFO(p8.get(), &kp);

    TlsKeyPair pair{pem_encode("CERTIFICATE", cert_der), pem_encode("PRIVATE KEY", key_der)};
    // The key's DER held the private scalar; do not leave it in freed memory.
    OPENSSL_cleanse(key_der.data(), key_der.size());
    return pair;
}

}  // namespace quilban::desktop::install
