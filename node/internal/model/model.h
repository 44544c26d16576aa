#pragma once
// The records the node's API speaks, in declaration order, which is also the order of their JSON
// keys. They carry no behaviour: the store fills them and the API writes them with WriteJSON.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "node/internal/model/json_writer.h"

namespace quilban::node::model {

struct Group {
    std::string ID;
    std::string Title;
    std::string OwnerMemberID;
    Time CreatedAt{};
};

struct Member {
    std::string ID;
    std::string GroupID;
    std::string DisplayName;
    std::string Username;   // omitted when empty
    std::string AvatarURL;  // omitted when empty
    std::string Role;       // "owner" or "member"
    Time CreatedAt{};
};

struct OwnerProfile {
    std::string DisplayName;
    std::string Username;   // omitted when empty
    std::string AvatarURL;  // omitted when empty
};

// Read only (from the deployment token), never written.
struct DeploymentToken {
    std::int64_t Version = 0;
    std::string GroupID;
    std::string Title;
    OwnerProfile Owner;
    std::string Secret;
};

struct SessionTokens {
    std::string AccessToken;
    std::string RefreshToken;
    Time AccessExpiresAt{};
    Time RefreshExpiresAt{};
};

struct AuthResult {
    std::string NodeID;
    model::Group Group;
    model::Member Member;
    SessionTokens Tokens;
};

struct NodeInfo {
    std::string NodeID;
    std::string Version;
    bool Provisioned = false;
    Time Now{};
};

struct File {
    std::string ID;
    std::string GroupID;
    std::string Name;
    std::string Mime;
    std::int64_t Size = 0;
    Time CreatedAt{};
};

struct Message {
    std::string ID;
    std::string ClientID;
    std::string GroupID;
    model::Member Sender;
    std::string Kind;                 // "text", "image" or "file"
    std::string Text;                 // omitted when empty
    std::optional<model::File> File;  // omitted when the message has no file
    Time CreatedAt{};
};

struct Invite {
    std::string ID;
    std::string GroupID;
    std::string Code;  // only in the answer that creates the invite; omitted when empty
    std::int64_t MaxUses = 0;
    std::int64_t Uses = 0;
    std::optional<Time> ExpiresAt;  // omitted when the invite never expires
    Time CreatedAt{};
};

struct InvitePreview {
    std::string NodeID;
    model::Group Group;
    std::int64_t MaxUses = 0;
    std::int64_t Uses = 0;
    std::optional<Time> ExpiresAt;
};

struct Event {
    std::string ID;
    std::string Type;
    std::string NodeID;
    std::string GroupID;
    std::string Payload;  // an encoded JSON value; empty is written as null
    Time CreatedAt{};
};

void WriteJSON(JSONWriter& w, Group const& v);
void WriteJSON(JSONWriter& w, Member const& v);
void WriteJSON(JSONWriter& w, OwnerProfile const& v);
void WriteJSON(JSONWriter& w, SessionTokens const& v);
void WriteJSON(JSONWriter& w, AuthResult const& v);
void WriteJSON(JSONWriter& w, NodeInfo const& v);
void WriteJSON(JSONWriter& w, File const& v);
void WriteJSON(JSONWriter& w, Message const& v);
void WriteJSON(JSONWriter& w, Invite const& v);
void WriteJSON(JSONWriter& w, InvitePreview const& v);
void WriteJSON(JSONWriter& w, Event const& v);

// A message as WriteJSON reads it, its texts borrowed: lets a page be written straight from the
// database's rows, without a record of its own for each message. WriteJSON of a Message writes
// through it, so both give the same text.
struct MemberView {
    std::string_view ID, GroupID, DisplayName, Username, AvatarURL, Role;
    Time CreatedAt{};
};
struct FileView {
    std::string_view ID, GroupID, Name, Mime;
    std::int64_t Size = 0;
    Time CreatedAt{};
};
struct MessageView {
    std::string_view ID, ClientID, GroupID;
    MemberView Sender;
    std::string_view Kind, Text;
    std::optional<FileView> File;
    Time CreatedAt{};
};
void WriteJSON(JSONWriter& w, MessageView const& v);

// About how many bytes WriteJSON writes for v, so that a page of messages can be written into
// one buffer of the right size: exact up to the escapes (which only add) for millisecond times.
std::size_t JSONSizeHint(Message const& v);

// The compact JSON of one record, without a trailing newline.
template <class T>
std::string ToJSON(T const& v) {
    JSONWriter w;
    WriteJSON(w, v);
    return w.Take();
}

}  // namespace quilban::node::model
