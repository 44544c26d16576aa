// Wall time of a whole deploy to a test host, beside OpenSSH's own client doing the same work on
// one multiplexed connection: the platform check, four uploads through "cat >", the install
// script through "sh -s", the service check, the certificate read and the HTTPS probe.
// Run by hand as root: bench_deploy [rounds]   (goal: at most 1.15 times OpenSSH)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <boost/json/parse.hpp>
#include <unistd.h>

#include "common/crypto.h"
#include "common/encoding.h"
#include "desktop/src/deploy/commands.h"
#include "desktop/src/deploy/flow.h"
#include "desktop/src/install/certificate.h"
#include "desktop/src/install/install_script.h"
#include "desktop/tests/account/signed_in.h"
#include "tests/e2e/testhost/test_host.h"

using namespace quilban;
using Clock = std::chrono::steady_clock;
using tests::e2e::run_program;

namespace {

std::string token(std::string const& group) {
    std::string const text =
        R"({"v":1,"group_id":")" + group +
        R"(","title":"Bench","owner":{"display_name":"Owner","username":"o","avatar_url":""},"secret":")" +
        common::base64_encode(common::random_bytes(32), common::base64_url_raw()) + "\"}";
    return common::base64_encode(text, common::base64_url_raw());
}

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

double ours(desktop::account::SessionPass const& pass, tests::e2e::TestHost& host, std::uint16_t service_port) {
    auto info = desktop::deploy::inspect_host(pass, {"127.0.0.1", host.port()});
    if (!info) throw std::runtime_error(info.error());
    std::string fp(boost::json::parse(info.value()).at("fingerprint").as_string());
    desktop::deploy::DeployInput in{"127.0.0.1",
                                    host.port(),
                                    service_port,
                                    "root",
                                    "password",
                                    host.password("root"),
                                    "",
                                    "",
                                    "",
                                    fp,
                                    token(common::uuid_v4())};
    auto t = Clock::now();
    auto r = desktop::deploy::deploy({}, pass, in);
    double s = seconds_since(t);
    if (!r) throw std::runtime_error(r.error());
    return s;
}

double openssh(tests::e2e::TestHost& host, std::uint16_t service_port, std::string const& dir) {
    std::string const u = common::uuid_v4();
    auto const paths = desktop::deploy::make_deploy_paths(u);
    auto pair = desktop::install::self_signed_certificate("127.0.0.1");
    std::string const script =
        desktop::install::install_script("127.0.0.1", service_port, paths.node, paths.token, paths.cert, paths.key);
    auto node = desktop::deploy::node_build(desktop::deploy::NodeArch::amd64);
    auto write = [&](std::string const& name, std::string_view bytes) {
        std::ofstream(dir + "/" + name, std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
    };
    write("node", node);
    write("token", token(common::uuid_v4()));
    write("cert", pair->cert_pem);
    write("key", pair->key_pem);
    write("script", script);
    write("pw", host.password("root"));
    std::string const ssh = "ssh -q -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o ControlPath=" + dir +
                            "/cm -p " + std::to_string(host.port()) + " root@127.0.0.1 ";
    // One line per step of the deploy.
    // clang-format off
    std::string const steps =
        "set -e; cd " + dir + "; "
        "sshpass -f pw " + ssh + "-o ControlMaster=yes -o ControlPersist=60 -fN; " +
        ssh + "'uname -s && uname -m' >/dev/null; " +
        ssh + "'umask 077; cat > " + paths.node + " && chmod 700 " + paths.node + "' < node; " +
        ssh + "'umask 077; cat > " + paths.token + " && chmod 600 " + paths.token + "' < token; " +
        ssh + "'umask 077; cat > " + paths.cert + " && chmod 600 " + paths.cert + "' < cert; " +
        ssh + "'umask 077; cat > " + paths.key + " && chmod 600 " + paths.key + "' < key; " +
        ssh + "'sh -s' < script >/dev/null; " +
        ssh + "'systemctl is-active quilban-group-node.service && systemctl is-enabled quilban-group-node.service' >/dev/null; " +
        ssh + "'cat /etc/quilban-group/tls.crt' > served.crt; "
        "curl -s -o /dev/null --connect-timeout 8 -m 12 --cacert served.crt https://127.0.0.1:" + std::to_string(service_port) + "/health || true; " +
        ssh + "-O exit 2>/dev/null || true";
    // clang-format on
    auto t = Clock::now();
    auto r = run_program({"sh", "-c", steps});
    double s = seconds_since(t);
    if (r.status != 0) throw std::runtime_error("openssh run failed: " + r.err);
    return s;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    int const rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    std::string error;
    auto host = tests::e2e::TestHost::start("bench-deploy", {}, &error);
    if (!host) {
        std::fprintf(stderr, "no test host: %s\n", error.c_str());
        return 1;
    }
    std::string const dir = "/tmp/quilban-bench-" + std::to_string(getpid());
    run_program({"mkdir", "-p", "-m", "700", dir});
    auto const pass = desktop::test_support::signed_in();
    std::vector<double> a, b;
    try {
        for (int i = 0; i < rounds; ++i) {
            a.push_back(ours(pass, *host, 7443));
            b.push_back(openssh(*host, 7443, dir));
            std::printf("round %d: quilban %.2f s, openssh %.2f s\n", i + 1, a.back(), b.back());
        }
    } catch (std::exception const& e) {
        std::fprintf(stderr, "%s\n", e.what());
        run_program({"rm", "-rf", dir});
        return 1;
    }
    run_program({"rm", "-rf", dir});
    std::printf("median: quilban %.2f s, openssh %.2f s, ratio %.3f (goal <= 1.15)\n", median(a), median(b),
                median(a) / median(b));
    return 0;
}
