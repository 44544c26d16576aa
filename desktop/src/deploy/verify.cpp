#include "desktop/src/deploy/verify.h"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include <chrono>
#include <memory>

#include "common/crypto.h"
#include "common/encoding.h"
#include "common/text.h"
#include "desktop/src/deploy/flow.h"
#include "desktop/src/install/ip_text.h"
#include "desktop/src/net/http_client.h"
#include "desktop/src/record/record.h"

namespace quilban::desktop::deploy {
using common::trim;

Result<std::string> read_remote_certificate(ssh::Session& session, std::string const& path, std::size_t limit) {
    auto r = ssh::exec_command(session, "cat " + path, std::nullopt);
    if (!r) return fail(r.error());
    if (r->exit_status != 0) return fail("Не удалось прочитать сертификат: " + std::string(trim(r->error_output)));
    if (r->standard_output.size() > limit) return fail("Файл сертификата на сервере слишком большой");
    return std::move(r->standard_output);
}

Result<std::string> certificate_pin(std::string_view pem) {
    struct BioFree {
        void operator()(BIO* b) const { BIO_free(b); }
    };
    ERR_clear_error();
    std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    if (!bio) return fail("Сертификат на сервере пуст");
    for (;;) {
        char* name = nullptr;
        char* header = nullptr;
        unsigned char* data = nullptr;
        long len = 0;
        if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) {
            unsigned long e = ERR_peek_last_error();
            ERR_clear_error();
            if (e == 0 || ERR_GET_REASON(e) == PEM_R_NO_START_LINE) return fail("Сертификат на сервере пуст");
            char buf[256];
            ERR_error_string_n(e, buf, sizeof buf);
            return fail(buf);
        }
        bool const cert = std::string_view(name) == "CERTIFICATE";
        std::string pin =
            cert ? common::sha256_hex(std::string_view(reinterpret_cast<char*>(data), std::size_t(len))) : "";
        OPENSSL_free(name);
        OPENSSL_free(header);
        OPENSSL_free(data);
        if (cert) return pin;
    }
}

std::string base_url(std::string_view host, std::uint16_t port) {
    auto const h = trim(host);
    std::string const shown = install::is_ipv6_text(h) ? "[" + std::string(h) + "]" : std::string(h);
    return "https://" + shown + ":" + std::to_string(port);
}

Result<std::string> build_connection_link(std::string_view group_id, std::string_view base, std::string_view pin) {
    auto parsed = boost::urls::parse_uri("sandrilo://selfhost/connect");
    if (!parsed) return fail(parsed.error().message());
    boost::urls::url link(*parsed);
    link.set_encoded_query("group=" + common::form_url_encode(group_id) + "&base=" + common::form_url_encode(base) +
                           "&pin=" + common::form_url_encode(pin));
    return std::string(link.buffer());
}

bool probe_health(std::string const& base, std::string const& cert_pem) {
    net::ClientOptions options;
    options.connect_timeout = std::chrono::seconds(8);
    options.total_timeout = std::chrono::seconds(12);
    options.extra_root_pem = cert_pem;
    auto client = net::HttpClient::make(std::move(options));
    if (!client) return false;
    auto response = client->get(base + "/health");
    return response && response->status >= 200 && response->status <= 299;
}

std::string service_status(std::string_view output) {
    std::string out;
    for (char c : trim(after_output_marker(output))) {
        if (c == '\n')
            out += " / ";
        else
            out += c;
    }
    return out;
}

std::string write_deploy_result(DeployResult const& r) {
    return record::ObjectWriter()
        .field("groupId", r.groupId)
        .field("title", r.title)
        .field("baseUrl", r.baseUrl)
        .field("tlsPin", r.tlsPin)
        .field("connectionLink", r.connectionLink)
        .field("reachable", r.reachable)
        .field("serviceStatus", r.serviceStatus)
        .finish();
}

Result<DeployResult> verify_deploy(ssh::Session& session, EventSink const& app, DeployInput const& input,
                                   DeploymentTokenInfo const& token) {
    emit_progress(app, "verify", "Проверка сервиса и сертификата");
    auto service = ssh::run_checked(session,
                                    "echo quilban-output && systemctl is-active quilban-group-node.service && "
                                    "systemctl is-enabled quilban-group-node.service");
    if (!service) return fail(service.error());
    auto cert = read_remote_certificate(session, "/etc/quilban-group/tls.crt", kCertificateLimit);
    if (!cert) return fail(cert.error());
    auto pin = certificate_pin(cert.value());
    if (!pin) return fail(pin.error());
    auto base = base_url(input.host, input.servicePort);
    auto link = build_connection_link(token.group_id, base, pin.value());
    if (!link) return fail(link.error());
    bool const reachable = probe_health(base, cert.value());
    ssh::disconnect(session, 11, "deployment complete", "en");
    emit_progress(app, "done",
                  reachable ? "Self-host группа доступна извне" : "Сервис запущен; внешний порт требует проверки");
    return DeployResult{token.group_id,
                        token.title,
                        base,
                        std::move(pin.value()),
                        std::move(link.value()),
                        reachable,
                        service_status(service->standard_output)};
}

}  // namespace quilban::desktop::deploy
