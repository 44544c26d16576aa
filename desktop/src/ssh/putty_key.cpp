#include "desktop/src/ssh/putty_key.h"

#include <argon2.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <charconv>
#include <map>
#include <string>
#include <vector>

#include "common/encoding.h"
#include "common/text.h"

namespace quilban::desktop::ssh {
namespace {

constexpr char kDamaged[] = "PuTTY key file is damaged";
constexpr char kWrongPassphrase[] = "PuTTY key file: wrong passphrase or damaged file (MAC mismatch)";

// Argon2 parameters come from the file; these bounds keep a hostile file from taking the
// machine's memory or minutes of work. PuTTY's own defaults are far below them.
constexpr std::uint32_t kMaxArgon2MemoryKiB = 1u << 20;  // 1 GiB
constexpr std::uint32_t kMaxArgon2Passes = 1000;
constexpr std::uint32_t kMaxArgon2Lanes = 64;

struct Wipe {
    std::string& s;
    ~Wipe() { OPENSSL_cleanse(s.data(), s.size()); }
};

struct File {
    int version = 0;
    std::string algorithm, encryption, comment;
    std::string public_blob, private_blob;  // private_blob as stored (encrypted or not)
    std::map<std::string, std::string> fields;
    std::string mac_hex;
};

std::optional<std::uint32_t> to_u32(std::string_view s) {
    std::uint32_t v = 0;
    auto r = std::from_chars(s.data(), s.data() + s.size(), v);
    if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
    return v;
}

std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        auto nl = text.find('\n');
        auto line = text.substr(0, nl);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    return lines;
}

Result<File> parse(std::string_view text) {
    File f;
    auto lines = split_lines(common::trim(text));
    std::size_t i = 0;
    auto header = [&](std::string_view line, std::string& key, std::string& value) {
        auto colon = line.find(": ");
        if (colon == std::string_view::npos) return false;
        key = std::string(line.substr(0, colon));
        value = std::string(line.substr(colon + 2));
        return true;
    };
    auto base64_block = [&](std::string const& count, std::string& out) {
        auto n = to_u32(count);
        if (!n || *n > lines.size() - i) return false;
        std::string joined;
        for (std::uint32_t k = 0; k < *n; ++k) joined += common::trim(lines[i++]);
        auto d = common::base64_decode(joined, common::base64_std_padded());
        if (!d.bytes) return false;
        out = std::move(*d.bytes);
        return true;
    };
    while (i < lines.size()) {
        std::string key, value;
        if (!header(lines[i++], key, value)) return fail(kDamaged);
        if (key == "PuTTY-User-Key-File-2" || key == "PuTTY-User-Key-File-3") {
            f.version = key.back() - '0';
            f.algorithm = value;
        } else if (key == "Public-Lines") {
            if (!base64_block(value, f.public_blob)) return fail(kDamaged);
        } else if (key == "Private-Lines") {
            if (!base64_block(value, f.private_blob)) return fail(kDamaged);
        } else if (key == "Private-MAC") {
            f.mac_hex = value;
        } else if (key == "Encryption") {
            f.encryption = value;
        } else if (key == "Comment") {
            f.comment = value;
        } else {
            f.fields[key] = value;
        }
    }
    if (f.version == 0) return fail("Not a PuTTY key file of version 2 or 3");
    if (f.public_blob.empty() || f.private_blob.empty() || f.mac_hex.empty()) return fail(kDamaged);
    return f;
}

std::string sha1(std::string_view a) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(a.data(), a.size(), md, &n, EVP_sha1(), nullptr);
    return std::string(reinterpret_cast<char*>(md), n);
}

std::string hmac(EVP_MD const* md, std::string_view key, std::string_view data) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    static unsigned char const empty = 0;
    HMAC(md, key.empty() ? static_cast<void const*>(&empty) : key.data(), static_cast<int>(key.size()),
         reinterpret_cast<unsigned char const*>(data.data()), data.size(), out, &n);
    return std::string(reinterpret_cast<char*>(out), n);
}

bool aes256_cbc_decrypt(std::string_view key, std::string_view iv, std::string& data) {
    if (data.size() % 16 != 0) return false;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    if (!ctx) return false;
    int n1 = 0, n2 = 0;
    bool ok = EVP_DecryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, reinterpret_cast<unsigned char const*>(key.data()),
                                 reinterpret_cast<unsigned char const*>(iv.data())) == 1 &&
              EVP_CIPHER_CTX_set_padding(ctx, 0) == 1;
    std::string out(data.size(), '\0');
    ok = ok &&
         EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &n1,
                           reinterpret_cast<unsigned char const*>(data.data()), static_cast<int>(data.size())) == 1;
    ok = ok && EVP_DecryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(out.data()) + n1, &n2) == 1;
    EVP_CIPHER_CTX_free(ctx);
    OPENSSL_cleanse(data.data(), data.size());
    data = std::move(out);
    return ok;
}

// The file's MAC: over its header fields, the public blob and the private blob in the clear.
std::string file_mac(File const& f, std::string_view priv, EVP_MD const* md, std::string_view key) {
    std::string data;
    wire::put_string(data, f.algorithm);
    wire::put_string(data, f.encryption);
    wire::put_string(data, f.comment);
    wire::put_string(data, f.public_blob);
    wire::put_string(data, priv);
    Wipe wipe{data};
    return hmac(md, key, data);
}

struct Secrets {
    std::string cipher_key, iv, mac_key;
    ~Secrets() {
        OPENSSL_cleanse(cipher_key.data(), cipher_key.size());
        OPENSSL_cleanse(mac_key.data(), mac_key.size());
    }
};

Result<Secrets> derive_v3(File const& f, std::string_view pass) {
    auto field = [&](char const* k) -> std::optional<std::string> {
        auto it = f.fields.find(k);
        if (it == f.fields.end()) return std::nullopt;
        return it->second;
    };
    auto kdf = field("Key-Derivation");
    argon2_type type;
    if (kdf == "Argon2id")
        type = Argon2_id;
    else if (kdf == "Argon2i")
        type = Argon2_i;
    else if (kdf == "Argon2d")
        type = Argon2_d;
    else
        return fail("PuTTY key file: unsupported key derivation");
    auto mem = to_u32(field("Argon2-Memory").value_or(""));
    auto passes = to_u32(field("Argon2-Passes").value_or(""));
    auto lanes = to_u32(field("Argon2-Parallelism").value_or(""));
    auto salt = common::hex_decode(field("Argon2-Salt").value_or(""));
    if (!mem || !passes || !lanes || !salt) return fail(kDamaged);
    if (*mem > kMaxArgon2MemoryKiB || *passes > kMaxArgon2Passes || *lanes > kMaxArgon2Lanes)
        return fail("PuTTY key file: key derivation parameters are out of range");
    std::string out(80, '\0');
    int rc = argon2_hash(*passes, *mem, *lanes, pass.data(), pass.size(), salt->data(), salt->size(), out.data(),
                         out.size(), nullptr, 0, type, ARGON2_VERSION_13);
    Wipe wipe{out};
    if (rc != ARGON2_OK) return fail(std::string("PuTTY key file: ") + argon2_error_message(rc));
    return Secrets{out.substr(0, 32), out.substr(32, 16), out.substr(48, 32)};
}

std::string padded_unsigned(std::string_view le, std::size_t n) {
    std::string s(le.substr(0, std::min(le.size(), n)));
    s.resize(n, '\0');
    return s;
}

// Turns PuTTY's private blob into the OpenSSH key format's private fields.
Result<KeyParts> to_parts(File const& f, std::string_view priv) {
    KeyParts parts{f.algorithm, f.public_blob, {}, f.comment};
    wire::Reader pub{f.public_blob};
    wire::Reader pr{priv};
    if (pub.string() != f.algorithm) return fail(kDamaged);
    std::string& o = parts.private_fields;
    if (f.algorithm == "ssh-rsa") {
        auto e = pub.string(), n = pub.string();
        auto d = pr.string(), p = pr.string(), q = pr.string(), iqmp = pr.string();
        if (!pub.ok || !pr.ok) return fail(kDamaged);
        for (auto v : {n, e, d, iqmp, p, q}) wire::put_string(o, v);  // already mpints
    } else if (f.algorithm == "ssh-ed25519") {
        auto pk = pub.string();
        auto sk = pr.string();
        if (!pub.ok || !pr.ok || pk.size() != 32 || sk.size() > 32) return fail(kDamaged);
        wire::put_string(o, pk);
        std::string both = padded_unsigned(sk, 32) + std::string(pk);
        wire::put_string(o, both);
        OPENSSL_cleanse(both.data(), both.size());
    } else if (f.algorithm.rfind("ecdsa-sha2-", 0) == 0) {
        auto curve = pub.string(), point = pub.string();
        auto d = pr.string();
        if (!pub.ok || !pr.ok) return fail(kDamaged);
        wire::put_string(o, curve);
        wire::put_string(o, point);
        wire::put_string(o, d);
    } else {
        return fail("PuTTY key file: unsupported key type " + f.algorithm);
    }
    return parts;
}

}  // namespace

bool looks_like_putty_key(std::string_view text) { return common::trim(text).substr(0, 20) == "PuTTY-User-Key-File-"; }

Result<KeyParts> read_putty_key(std::string_view text, std::optional<std::string_view> passphrase) {
    auto parsed = parse(text);
    if (!parsed) return fail(parsed.error());
    File& f = parsed.value();
    bool const encrypted = f.encryption == "aes256-cbc";
    if (!encrypted && f.encryption != "none") return fail("PuTTY key file: unsupported encryption " + f.encryption);
    if (encrypted && !passphrase) return fail("PuTTY key file is encrypted: a passphrase is needed");
    std::string_view const pass = encrypted ? *passphrase : std::string_view();

    std::string priv = f.private_blob;
    Wipe wipe{priv};
    std::string mac;
    if (f.version == 2) {
        std::string mac_key = sha1(std::string("putty-private-key-file-mac-key") + std::string(pass));
        Wipe wipe_mac{mac_key};
        if (encrypted) {
            std::string a = std::string("\0\0\0\0", 4) + std::string(pass);
            std::string b = std::string("\0\0\0\1", 4) + std::string(pass);
            std::string key = (sha1(a) + sha1(b)).substr(0, 32);
            Wipe w1{a}, w2{b}, w3{key};
            if (!aes256_cbc_decrypt(key, std::string(16, '\0'), priv)) return fail(kWrongPassphrase);
        }
        mac = file_mac(f, priv, EVP_sha1(), mac_key);
    } else {
        Secrets secrets;
        if (encrypted) {
            auto derived = derive_v3(f, pass);
            if (!derived) return fail(derived.error());
            secrets = std::move(derived.value());
            if (!aes256_cbc_decrypt(secrets.cipher_key, secrets.iv, priv)) return fail(kWrongPassphrase);
        }
        mac = file_mac(f, priv, EVP_sha256(), secrets.mac_key);
    }
    auto expected = common::hex_decode(f.mac_hex);
    if (!expected || expected->size() != mac.size() || CRYPTO_memcmp(expected->data(), mac.data(), mac.size()) != 0)
        return fail(encrypted ? kWrongPassphrase : kDamaged);
    return to_parts(f, priv);
}

}  // namespace quilban::desktop::ssh
