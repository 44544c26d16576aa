#pragma once
// A virtual test machine (see README.md beside this file) from a C++ test: booted on construction
// through the vmhost script, owned by the test process (qemu ends if the test is killed) and
// stopped by the destructor.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tests/e2e/testhost/test_host.h"

namespace quilban::tests::e2e {

// Whether this machine can boot test machines: root, with qemu, qemu-img, debootstrap and the
// OpenSSH client. Sets `why` to what is missing.
bool vm_hosts_supported(std::string* why = nullptr);

class VmHost {
public:
    // `name` is made unique with the test's pid. Each of `forwards` is a loopback port of this
    // machine that reaches the same port inside the guest. Builds the image first when the
    // cache has none for the recipe. Gives nothing and sets `error` when the machine did not
    // come up.
    static std::unique_ptr<VmHost> start(std::string const& name, std::vector<std::uint16_t> const& forwards,
                                         std::string* error = nullptr);
    ~VmHost();
    VmHost(VmHost const&) = delete;
    VmHost& operator=(VmHost const&) = delete;

    std::uint16_t ssh_port() const { return ssh_port_; }
    std::string const& dir() const { return dir_; }
    // "root" or "sudoask", drawn fresh for this boot.
    std::string password(std::string const& user) const;
    // The guest's public host key file for "ed25519", "ecdsa" or "rsa".
    std::string host_key_path(std::string const& kind) const;
    // Seconds the image step took at this start (long only when it built the image), what the
    // cached image's build took, and the boot up to a working root login.
    int image_seconds() const { return image_seconds_; }
    int image_build_seconds() const { return image_build_seconds_; }
    int boot_seconds() const { return boot_seconds_; }

    // Runs a program as root on the guest, over SSH with this boot's own key.
    RunResult exec(std::vector<std::string> const& argv, std::string_view input = {}) const;
    // Runs `script` with sh -c as root on the guest.
    RunResult sh(std::string const& script, std::string_view input = {}) const;

    // Reboots the guest (same disk, same passwords and keys) and waits until a login reaches the
    // new boot. Gives the seconds that took, or -1 with `error` set.
    int reboot(std::string* error = nullptr);

    // Ends the machine now; the destructor does nothing afterwards.
    void stop();

private:
    VmHost() = default;
    std::string name_;
    std::string dir_;
    std::uint16_t ssh_port_ = 0;
    int image_seconds_ = 0;
    int image_build_seconds_ = 0;
    int boot_seconds_ = 0;
    KeyValues accounts_;
    bool running_ = false;
};

}  // namespace quilban::tests::e2e
