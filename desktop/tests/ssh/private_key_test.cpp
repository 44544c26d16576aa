// Private-key decoding against keys made by the tools owners actually use: ssh-keygen, OpenSSL
// and PuTTY's puttygen. Each decoded key must carry the same public key the tool reports.
#include <gtest/gtest.h>
#include <libssh/libssh.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "desktop/src/ssh/private_key.h"
#include "desktop/src/ssh/putty_key.h"
#include "tests/e2e/testhost/test_host.h"

namespace quilban::desktop::ssh {
namespace {
namespace fs = std::filesystem;
using tests::e2e::run_program;

class PrivateKeyTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new fs::path(fs::temp_directory_path() / ("quilban-keys-" + std::to_string(getpid())));
        fs::create_directories(*dir_);
        std::ofstream(*dir_ / "pass") << "correct horse";
        std::ofstream(*dir_ / "empty") << "";
    }
    static void TearDownTestSuite() {
        fs::remove_all(*dir_);
        delete dir_;
    }
    static std::string path(std::string const& name) { return (*dir_ / name).string(); }
    static std::string read(std::string const& name) {
        std::ifstream in(path(name), std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    static void sh(std::string const& script) {
        auto r = run_program({"sh", "-c", "cd " + dir_->string() + " && " + script});
        ASSERT_EQ(r.status, 0) << script << "\n" << r.err;
    }
    // The base64 part of an OpenSSH public key line.
    static std::string public_of(std::string const& line) {
        std::istringstream in(line);
        std::string type, b64;
        in >> type >> b64;
        return b64;
    }
    static std::string public_of_key(ssh_key key) {
        ssh_key pub = nullptr;
        EXPECT_EQ(ssh_pki_export_privkey_to_pubkey(key, &pub), SSH_OK);
        char* b64 = nullptr;
        EXPECT_EQ(ssh_pki_export_pubkey_base64(pub, &b64), SSH_OK);
        std::string out = b64 ? b64 : "";
        ssh_string_free_char(b64);
        ssh_key_free(pub);
        return out;
    }
    static fs::path* dir_;
};
fs::path* PrivateKeyTest::dir_ = nullptr;

struct KeyCase {
    char const* name;
    char const* make;        // shell commands writing `key` (and nothing else is assumed)
    char const* passphrase;  // nullptr: none
};

// Every format the deploy form accepts; `pub` is written from `key` by the tool itself.
KeyCase const kCases[] = {
    {"openssh_ed25519", "ssh-keygen -q -t ed25519 -N '' -f key", nullptr},
    {"openssh_ed25519_pass", "ssh-keygen -q -t ed25519 -N 'correct horse' -f key", "correct horse"},
    {"openssh_ecdsa", "ssh-keygen -q -t ecdsa -b 256 -N '' -f key", nullptr},
    {"openssh_ecdsa_pass", "ssh-keygen -q -t ecdsa -b 384 -N 'correct horse' -f key", "correct horse"},
    {"openssh_rsa", "ssh-keygen -q -t rsa -b 2048 -N '' -f key", nullptr},
    {"openssh_rsa_pass", "ssh-keygen -q -t rsa -b 2048 -N 'correct horse' -f key", "correct horse"},
    {"pem_rsa", "openssl genrsa -traditional -out key 2048", nullptr},
    {"pem_rsa_aes128", "openssl genrsa -traditional -aes128 -passout 'pass:correct horse' -out key 2048",
     "correct horse"},
    {"pem_ec", "openssl ecparam -name prime256v1 -genkey -noout -out key", nullptr},
    {"pem_ec_aes128",
     "openssl ecparam -name prime256v1 -genkey -noout | openssl ec -aes128 -passout 'pass:correct horse' -out key",
     "correct horse"},
    {"pkcs8_rsa", "openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out key", nullptr},
    {"pkcs8_ed25519", "openssl genpkey -algorithm ed25519 -out key", nullptr},
    {"pkcs8_ec_encrypted",
     "openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -aes-256-cbc -pass 'pass:correct horse' -out key",
     "correct horse"},
    {"pkcs8_ed25519_encrypted", "openssl genpkey -algorithm ed25519 -aes-256-cbc -pass 'pass:correct horse' -out key",
     "correct horse"},
    {"ppk2_ed25519", "ssh-keygen -q -t ed25519 -N '' -f src && puttygen src -O private --ppk-param version=2 -o key",
     nullptr},
    {"ppk2_rsa_pass",
     "ssh-keygen -q -t rsa -b 2048 -N '' -f src && puttygen src -O private --ppk-param version=2 --new-passphrase pass "
     "-o key",
     "correct horse"},
    {"ppk2_ecdsa_pass",
     "ssh-keygen -q -t ecdsa -N '' -f src && puttygen src -O private --ppk-param version=2 --new-passphrase pass -o "
     "key",
     "correct horse"},
    {"ppk3_ed25519", "ssh-keygen -q -t ed25519 -N '' -f src && puttygen src -O private -o key", nullptr},
    {"ppk3_ed25519_pass",
     "ssh-keygen -q -t ed25519 -N '' -f src && puttygen src -O private --new-passphrase pass -o key", "correct horse"},
    {"ppk3_rsa_pass",
     "ssh-keygen -q -t rsa -b 2048 -N '' -f src && puttygen src -O private --new-passphrase pass -o key",
     "correct horse"},
    {"ppk3_ecdsa", "ssh-keygen -q -t ecdsa -N '' -f src && puttygen src -O private -o key", nullptr},
    {"ppk3_argon2i_pass",
     "ssh-keygen -q -t ed25519 -N '' -f src && puttygen src -O private --ppk-param kdf=argon2i --new-passphrase pass "
     "-o key",
     "correct horse"},
};

TEST_F(PrivateKeyTest, DecodesEveryFormatToTheToolsPublicKey) {
    for (auto const& c : kCases) {
        SCOPED_TRACE(c.name);
        sh("rm -f key key.pub src src.pub && " + std::string(c.make));
        std::string const name = c.name;
        std::string pub_cmd =
            name.rfind("ppk", 0) == 0 ? "puttygen key -O public-openssh -o key.pub" : "ssh-keygen -y -f key > key.pub";
        if (c.passphrase && name.rfind("ppk", 0) == 0)
            pub_cmd += " --old-passphrase pass";
        else if (c.passphrase)
            pub_cmd = "ssh-keygen -y -P 'correct horse' -f key > key.pub";
        // ssh-keygen does not read PKCS#8 Ed25519 keys: the public blob is built from OpenSSL's.
        if (name.rfind("pkcs8_ed25519", 0) == 0)
            pub_cmd =
                "{ printf '\\000\\000\\000\\013ssh-ed25519\\000\\000\\000\\040'; openssl pkey -in key "
                "-passin 'pass:correct horse' -pubout -outform DER | tail -c 32; } | base64 -w0 | "
                "sed 's/^/ssh-ed25519 /' > key.pub";
        sh(pub_cmd);
        std::optional<std::string_view> pass;
        if (c.passphrase) pass = c.passphrase;
        auto key = decode_private_key(read("key"), pass);
        ASSERT_TRUE(key) << key.error();
        EXPECT_EQ(public_of_key(key->get()), public_of(read("key.pub")));
    }
}

TEST_F(PrivateKeyTest, WrongOrMissingPassphraseGivesTheDecodersText) {
    struct Case {
        char const* make;
        std::optional<std::string_view> pass;
        char const* text;  // a part of the failure text
    };
    Case const cases[] = {
        {"ssh-keygen -q -t ed25519 -N 'correct horse' -f key", "wrong", "wrong passphrase"},
        {"ssh-keygen -q -t ed25519 -N 'correct horse' -f key", std::nullopt, "passphrase is needed"},
        {"openssl genrsa -traditional -aes128 -passout 'pass:correct horse' -out key 2048", "wrong", "bad decrypt"},
        {"openssl genpkey -algorithm ed25519 -aes-256-cbc -pass 'pass:correct horse' -out key", "wrong",
         "cipherfinal error"},
        {"ssh-keygen -q -t ed25519 -N '' -f src && puttygen src -O private --ppk-param version=2 --new-passphrase pass "
         "-o key",
         "wrong", "wrong passphrase"},
        {"ssh-keygen -q -t ed25519 -N '' -f src && puttygen src -O private --new-passphrase pass -o key", "wrong",
         "wrong passphrase"},
        {"ssh-keygen -q -t ed25519 -N '' -f src && puttygen src -O private --new-passphrase pass -o key", std::nullopt,
         "passphrase is needed"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.make);
        sh("rm -f key key.pub src src.pub && " + std::string(c.make));
        auto key = decode_private_key(read("key"), c.pass);
        ASSERT_FALSE(key);
        EXPECT_NE(key.error().find(c.text), std::string::npos) << key.error();
    }
}

TEST_F(PrivateKeyTest, DamagedPuttyFileIsRefused) {
    sh("rm -f key src src.pub && ssh-keygen -q -t ed25519 -N '' -f src && puttygen src -O private -o key");
    std::string text = read("key");
    auto at = text.find("Comment: ");
    ASSERT_NE(at, std::string::npos);
    text.insert(at + 9, "x");  // the MAC covers the comment
    auto key = decode_private_key(text, std::nullopt);
    ASSERT_FALSE(key);
    EXPECT_EQ(key.error(), "PuTTY key file is damaged");
}

TEST(PuttyKeyLimits, HostileArgon2ParametersAreRefusedBeforeHashing) {
    std::string text =
        "PuTTY-User-Key-File-3: ssh-ed25519\nEncryption: aes256-cbc\nComment: x\nPublic-Lines: 1\n"
        "AAAAC3NzaC1lZDI1NTE5AAAAIGm2HGZ+5J4NGsmE0QuEUnOHZoNJ3Pc8J3ZozvS3HSkr\n"
        "Key-Derivation: Argon2id\nArgon2-Memory: 4294967295\nArgon2-Passes: 8\nArgon2-Parallelism: 1\n"
        "Argon2-Salt: 00112233\nPrivate-Lines: 1\nAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=\nPrivate-MAC: 00\n";
    auto key = decode_private_key(text, "pass");
    ASSERT_FALSE(key);
    EXPECT_EQ(key.error(), "PuTTY key file: key derivation parameters are out of range");
}

}  // namespace
}  // namespace quilban::desktop::ssh
