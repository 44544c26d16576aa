#pragma once
// The deploy commands' records, field order as the page and the writers use it.
#include <cstdint>
#include <string>

namespace quilban::desktop::deploy {

struct HostInput {
    std::string host;
    std::uint16_t port = 0;
};

struct HostKeyInfo {
    std::string host;
    std::uint16_t port = 0;
    std::string algorithm;
    std::string fingerprint;
};

struct DeployInput {
    std::string host;
    std::uint16_t sshPort = 0;
    std::uint16_t servicePort = 0;
    std::string username;
    std::string authKind;
    std::string password;
    std::string privateKey;
    std::string keyPassphrase;
    std::string sudoPassword;
    std::string expectedFingerprint;
    std::string deploymentToken;
};

struct DeployResult {
    std::string groupId;
    std::string title;
    std::string baseUrl;
    std::string tlsPin;
    std::string connectionLink;
    bool reachable = false;
    std::string serviceStatus;
};

// What the desktop program reads of a deployment token: the rest is the node's business.
struct DeploymentTokenInfo {
    std::string group_id;
    std::string title;
};

struct ProgressEvent {
    std::string stage;
    std::string message;
};

}  // namespace quilban::desktop::deploy
