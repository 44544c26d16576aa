#include "desktop/src/ssh/private_key.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include "common/crypto.h"
#include "common/encoding.h"
#include "common/text.h"
#include "desktop/src/ssh/putty_key.h"

namespace quilban::desktop::ssh {

KeyParts::~KeyParts() { OPENSSL_cleanse(private_fields.data(), private_fields.size()); }

namespace wire {

void put_u32(std::string& out, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xFF);
}

void put_string(std::string& out, std::string_view s) {
    put_u32(out, static_cast<std::uint32_t>(s.size()));
    out.append(s);
}

void put_mpint(std::string& out, std::string_view be) {
    while (!be.empty() && be.front() == '\0') be.remove_prefix(1);
    bool const pad = !be.empty() && (static_cast<unsigned char>(be.front()) & 0x80);
    put_u32(out, static_cast<std::uint32_t>(be.size() + (pad ? 1 : 0)));
    if (pad) out += '\0';
    out.append(be);
}

std::uint32_t Reader::u32() {
    if (rest.size() < 4) {
        ok = false;
        return 0;
    }
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(rest[i]);
    rest.remove_prefix(4);
    return v;
}

std::string_view Reader::string() {
    auto n = u32();
    if (!ok || n > rest.size()) {
        ok = false;
        return {};
    }
    auto s = rest.substr(0, n);
    rest.remove_prefix(n);
    return s;
}

}  // namespace wire

std::string openssh_private_key(KeyParts const& parts) {
    std::string priv;
    std::uint32_t check = 0;
    common::random_bytes(&check, sizeof check);
    wire::put_u32(priv, check);
    wire::put_u32(priv, check);
    wire::put_string(priv, parts.type);
    priv += parts.private_fields;
    wire::put_string(priv, parts.comment);
    for (char pad = 1; priv.size() % 8 != 0; ++pad) priv += pad;

    std::string blob = std::string("openssh-key-v1\0", 15);
    wire::put_string(blob, "none");
    wire::put_string(blob, "none");
    wire::put_string(blob, "");
    wire::put_u32(blob, 1);
    wire::put_string(blob, parts.public_blob);
    wire::put_string(blob, priv);
    OPENSSL_cleanse(priv.data(), priv.size());

    std::string b64 = common::base64_encode(blob, common::base64_std_padded());
    OPENSSL_cleanse(blob.data(), blob.size());
    std::string out = "-----BEGIN OPENSSH PRIVATE KEY-----\n";
    for (std::size_t i = 0; i < b64.size(); i += 70) out += b64.substr(i, 70) + "\n";
    out += "-----END OPENSSH PRIVATE KEY-----\n";
    OPENSSL_cleanse(b64.data(), b64.size());
    return out;
}

namespace {

struct BioFree {
    void operator()(BIO* b) const { BIO_free(b); }
};
struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct BnFree {
    void operator()(BIGNUM* b) const { BN_clear_free(b); }
};

std::string openssl_error(char const* fallback) {
    unsigned long e = ERR_peek_last_error();
    ERR_clear_error();
    if (e == 0) return fallback;
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    return buf;
}

struct Passphrase {
    std::optional<std::string_view> text;
};

int pem_passphrase(char* buf, int size, int, void* user) {
    auto const* p = static_cast<Passphrase const*>(user);
    if (!p->text || p->text->size() > static_cast<std::size_t>(size)) return -1;
    std::copy(p->text->begin(), p->text->end(), buf);
    return static_cast<int>(p->text->size());
}

std::optional<std::string> bn_param(EVP_PKEY* k, char const* name) {
    BIGNUM* raw = nullptr;
    if (EVP_PKEY_get_bn_param(k, name, &raw) != 1) return std::nullopt;
    std::unique_ptr<BIGNUM, BnFree> bn(raw);
    std::string out(static_cast<std::size_t>(BN_num_bytes(bn.get())), '\0');
    BN_bn2bin(bn.get(), reinterpret_cast<unsigned char*>(out.data()));
    return out;
}

std::string mpint(std::string_view be) {
    std::string o;
    wire::put_mpint(o, be);
    return o;
}

Result<KeyParts> parts_from_pkey(EVP_PKEY* k) {
    KeyParts parts;
    int const id = EVP_PKEY_get_base_id(k);
    if (id == EVP_PKEY_RSA) {
        auto n = bn_param(k, OSSL_PKEY_PARAM_RSA_N), e = bn_param(k, OSSL_PKEY_PARAM_RSA_E),
             d = bn_param(k, OSSL_PKEY_PARAM_RSA_D), p = bn_param(k, OSSL_PKEY_PARAM_RSA_FACTOR1),
             q = bn_param(k, OSSL_PKEY_PARAM_RSA_FACTOR2), iqmp = bn_param(k, OSSL_PKEY_PARAM_RSA_COEFFICIENT1);
        if (!n || !e || !d || !p || !q || !iqmp) return fail("RSA private key is incomplete");
        parts.type = "ssh-rsa";
        wire::put_string(parts.public_blob, parts.type);
        parts.public_blob += mpint(*e) + mpint(*n);
        for (auto const* v : {&n, &e, &d, &iqmp, &p, &q}) parts.private_fields += mpint(**v);
        for (auto* v : {&d, &p, &q, &iqmp}) OPENSSL_cleanse((*v)->data(), (*v)->size());
        return parts;
    }
    if (id == EVP_PKEY_ED25519) {
        unsigned char pub[32], priv[32];
        std::size_t pl = sizeof pub, sl = sizeof priv;
        if (EVP_PKEY_get_raw_public_key(k, pub, &pl) != 1 || EVP_PKEY_get_raw_private_key(k, priv, &sl) != 1 ||
            pl != 32 || sl != 32)
            return fail(openssl_error("Ed25519 private key is unusable"));
        std::string pk(reinterpret_cast<char*>(pub), 32);
        std::string both = std::string(reinterpret_cast<char*>(priv), 32) + pk;
        OPENSSL_cleanse(priv, sizeof priv);
        parts.type = "ssh-ed25519";
        wire::put_string(parts.public_blob, parts.type);
        wire::put_string(parts.public_blob, pk);
        wire::put_string(parts.private_fields, pk);
        wire::put_string(parts.private_fields, both);
        OPENSSL_cleanse(both.data(), both.size());
        return parts;
    }
    if (id == EVP_PKEY_EC) {
        char group[64] = {};
        std::size_t gl = 0;
        if (EVP_PKEY_get_utf8_string_param(k, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &gl) != 1)
            return fail(openssl_error("EC private key is unusable"));
        std::string g(group, gl), curve;
        if (g == "prime256v1" || g == "P-256")
            curve = "nistp256";
        else if (g == "secp384r1" || g == "P-384")
            curve = "nistp384";
        else if (g == "secp521r1" || g == "P-521")
            curve = "nistp521";
        else
            return fail("EC curve " + g + " is not usable for SSH");
        EVP_PKEY_set_utf8_string_param(k, OSSL_PKEY_PARAM_EC_POINT_CONVERSION_FORMAT, "uncompressed");
        unsigned char point[200];
        std::size_t ptl = 0;
        auto d = bn_param(k, OSSL_PKEY_PARAM_PRIV_KEY);
        if (EVP_PKEY_get_octet_string_param(k, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, point, sizeof point, &ptl) != 1 ||
            !d)
            return fail(openssl_error("EC private key is unusable"));
        std::string q(reinterpret_cast<char*>(point), ptl);
        parts.type = "ecdsa-sha2-" + curve;
        wire::put_string(parts.public_blob, parts.type);
        wire::put_string(parts.public_blob, curve);
        wire::put_string(parts.public_blob, q);
        wire::put_string(parts.private_fields, curve);
        wire::put_string(parts.private_fields, q);
        parts.private_fields += mpint(*d);
        OPENSSL_cleanse(d->data(), d->size());
        return parts;
    }
    return fail("Unsupported private key type");
}

Result<KeyPtr> import_openssh(std::string_view text, std::optional<std::string_view> passphrase) {
    std::string copy(text);
    std::string pass(passphrase.value_or(""));
    ssh_key raw = nullptr;
    int rc = ssh_pki_import_privkey_base64(copy.c_str(), passphrase ? pass.c_str() : nullptr, nullptr, nullptr, &raw);
    OPENSSL_cleanse(copy.data(), copy.size());
    OPENSSL_cleanse(pass.data(), pass.size());
    if (rc != SSH_OK || !raw) {
        return fail(passphrase ? "Failed to decode the OpenSSH private key: wrong passphrase or damaged key"
                               : "Failed to decode the OpenSSH private key: damaged key, or a passphrase is needed");
    }
    return KeyPtr(raw);
}

Result<KeyPtr> import_parts(KeyParts const& parts) {
    std::string text = openssh_private_key(parts);
    auto key = import_openssh(text, std::nullopt);
    OPENSSL_cleanse(text.data(), text.size());
    return key;
}

}  // namespace

Result<KeyPtr> decode_private_key(std::string_view text, std::optional<std::string_view> passphrase) {
    if (looks_like_putty_key(text)) {
        auto parts = read_putty_key(text, passphrase);
        if (!parts) return fail(parts.error());
        return import_parts(parts.value());
    }
    if (text.find("-----BEGIN OPENSSH PRIVATE KEY-----") != std::string_view::npos)
        return import_openssh(text, passphrase);

    ERR_clear_error();
    std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
    if (!bio) return fail(openssl_error("Failed to read the private key"));
    Passphrase pass{passphrase};
    std::unique_ptr<EVP_PKEY, PkeyFree> pkey(PEM_read_bio_PrivateKey(bio.get(), nullptr, pem_passphrase, &pass));
    if (!pkey) return fail(openssl_error("Failed to read the private key"));
    auto parts = parts_from_pkey(pkey.get());
    if (!parts) return fail(parts.error());
    return import_parts(parts.value());
}

}  // namespace quilban::desktop::ssh
