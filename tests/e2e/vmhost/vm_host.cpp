#include "tests/e2e/vmhost/vm_host.h"

#include <unistd.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <sstream>

namespace quilban::tests::e2e {

namespace {

std::string vmhost_script() { return QUILBAN_VMHOST_SCRIPT; }

bool on_path(std::string const& program) { return run_program({"sh", "-c", "command -v " + program}).status == 0; }

}  // namespace

bool vm_hosts_supported(std::string* why) {
    std::string missing;
    if (::geteuid() != 0) missing = "root";
    for (char const* p : {"qemu-system-x86_64", "qemu-img", "debootstrap", "mkfs.ext4", "ssh", "ssh-keygen"}) {
        if (!on_path(p)) missing += (missing.empty() ? "" : ", ") + std::string(p);
    }
    if (why) *why = missing.empty() ? "" : "needs " + missing;
    return missing.empty();
}

std::unique_ptr<VmHost> VmHost::start(std::string const& name, std::vector<std::uint16_t> const& forwards,
                                      std::string* error) {
    static std::atomic<int> counter{0};
    std::unique_ptr<VmHost> vm(new VmHost());
    vm->name_ = name + "-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
    std::vector<std::string> argv{vmhost_script(), "start", vm->name_, "--owner", std::to_string(::getpid())};
    for (auto const p : forwards) {
        argv.push_back("--forward");
        argv.push_back(std::to_string(p));
    }
    RunResult const r = run_program(argv);
    vm->running_ = true;  // whatever happened, stop() tidies up
    if (r.status != 0) {
        if (error) *error = r.err.empty() ? r.out : r.err;
        return nullptr;
    }
    for (auto const& [key, value] : parse_key_values(r.out)) {
        if (key == "ssh_port") vm->ssh_port_ = static_cast<std::uint16_t>(std::stoi(value));
        if (key == "dir") vm->dir_ = value;
        if (key == "image_seconds") vm->image_seconds_ = std::stoi(value);
        if (key == "image_build_seconds") vm->image_build_seconds_ = std::stoi(value);
        if (key == "boot_seconds") vm->boot_seconds_ = std::stoi(value);
    }
    std::ifstream accounts(vm->dir_ + "/accounts");
    vm->accounts_ = parse_key_values(std::string(std::istreambuf_iterator<char>(accounts), {}));
    if (vm->ssh_port_ == 0 || vm->accounts_.empty()) {
        if (error) *error = "vmhost start printed no port or accounts: " + r.out;
        return nullptr;
    }
    return vm;
}

VmHost::~VmHost() { stop(); }

void VmHost::stop() {
    if (!running_) return;
    running_ = false;
    run_program({vmhost_script(), "stop", name_});
}

std::string VmHost::password(std::string const& user) const { return value_of(accounts_, user); }

std::string VmHost::host_key_path(std::string const& kind) const {
    return dir_ + "/keys/ssh_host_" + kind + "_key.pub";
}

int VmHost::reboot(std::string* error) {
    RunResult const r = run_program({vmhost_script(), "reboot", name_});
    auto const at = r.out.find("boot_seconds=");
    if (r.status != 0 || at == std::string::npos) {
        if (error) *error = r.err.empty() ? r.out : r.err;
        return -1;
    }
    return std::stoi(r.out.substr(at + 13));
}

RunResult VmHost::exec(std::vector<std::string> const& argv, std::string_view input) const {
    std::vector<std::string> full{vmhost_script(), "exec", name_};
    full.insert(full.end(), argv.begin(), argv.end());
    return run_program(full, input);
}

RunResult VmHost::sh(std::string const& script, std::string_view input) const {
    return exec({"sh", "-c", script}, input);
}

}  // namespace quilban::tests::e2e
